// libFuzzer target for slot state files, read back as the slot restore action does: the sequence
// state with its prompt-tokens record, then the checkpoint and draft appendices where the previous
// section ended, into slots of a server context over the toy decoder. The first byte picks
// whether the rest follows a real first section saved at start-up (so that the appendices are
// reached) or is the whole file. A damaged file is refused or skipped; nothing may crash.
#include "fuzz-common.h"
#include "server-decoder-kit.h"
#include "engine/slots/server-slot-files.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct fixture {
    tarn_test::server_decoder_kit kit{2, true};
    std::string path;
    std::vector<uint8_t> section1;

    fixture() {
        kit.srv->params_base.ctx_checkpoints = 4;
        const std::string dir = fuzz::temp_dir("fuzz-slot-file");
        path = dir + "/slot.bin";
        // section 1 as the save action writes it: the sequence state with the tokens record
        server_slot & s = kit.slot(0);
        if (tarn_test::server_decoder_kit::feed(s, {3, 17, 5, 29, 8}).empty()) {
            abort();
        }
        const std::vector<uint8_t> blob = server_tokens_state_write(s.prompt.tokens);
        std::vector<tarn_token> words(blob.size() / 4);
        memcpy(words.data(), blob.data(), words.size() * 4);
        if (tarn_state_seq_save_file(s.ctx_tgt, path.c_str(), s.id, words.data(), words.size()) == 0) {
            abort();
        }
        std::ifstream in(path, std::ios::binary);
        section1.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fixture & f = fuzz::once<fixture>();
    {
        std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
        if (data[0] & 1) {
            out.write((const char *) f.section1.data(), (std::streamsize) f.section1.size());
        }
        out.write((const char *) data + 1, (std::streamsize)(size - 1));
    }
    // the steps of the restore action: the record's size, the state, the tokens record and its checks
    server_slot & s = f.kit.slot(1);
    size_t count = 0;
    if (tarn_state_seq_load_file(s.ctx_tgt, f.path.c_str(), s.id, nullptr, 0, &count) == 0) {
        return 0;
    }
    std::vector<tarn_token> words(std::max<size_t>(count, 1));
    const uint64_t n0 = tarn_state_seq_load_file(s.ctx_tgt, f.path.c_str(), s.id, words.data(), words.size(), &count);
    if (n0 == 0) {
        return 0;
    }
    words.resize(count);
    try {
        server_tokens tokens = server_tokens_state_read(words, false);
        if ((int64_t) server_tokens_size(tokens) > (int64_t) s.n_ctx || !server_tokens_validate(tokens, s.ctx_tgt)) {
            return 0;
        }
        s.prompt.clear();
        s.prompt.tokens = std::move(tokens);
    } catch (const std::exception &) {
        return 0;   // the restore action refuses a tokens record it cannot read
    }
    const uint64_t n1 = load_slot_checkpoints(*f.kit.srv, f.path, n0, s);
    (void) load_slot_draft(*f.kit.srv, f.path, n0 + n1, s);
    return 0;
}
