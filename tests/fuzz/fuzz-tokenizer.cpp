// libFuzzer target for tokenizer input text: the first byte picks one of three small vocabularies
// (SPM with byte tokens, byte-level BPE, word pieces, each with control tokens) and whether special
// tokens are added and parsed; the rest is the text, tokenized, then turned back into pieces and
// detokenized. Every id must lie inside the vocabulary; nothing may crash.
#include "base/common-tokens.h"
#include "fuzz-common.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct fixture {
    std::vector<std::unique_ptr<tarn_vocab>> vocabs;

    fixture() {
        for (int kind = 0; kind < 3; kind++) {
            vocabs.push_back(fuzz::make_vocab(kind));
        }
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const tarn_vocab * vocab = fuzz::once<fixture>().vocabs[data[0] % 3].get();
    const bool add_special = (data[0] & 0x10) != 0;
    const bool parse_special = (data[0] & 0x20) != 0;
    const std::string text((const char *) data + 1, size - 1);

    const std::vector<tarn_token> ids = common_text_to_tokens(vocab, text, add_special, parse_special);
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    for (tarn_token id : ids) {
        if (id < 0 || id >= n_vocab) {
            abort();
        }
        (void) common_token_to_text(vocab, id, (data[0] & 0x40) != 0);
    }
    (void) common_tokens_to_text(vocab, ids, (data[0] & 0x40) != 0);
    return 0;
}
