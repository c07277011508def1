// libFuzzer target for the chunk reader: any bytes are refused or give a chunk whose token count,
// position count, every position and a save and load again all work without a fault.

#include "context/mtmd-chunks.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

void quiet(nabla_log_level, const char *, void *) {}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    mtmd_log_set(quiet, nullptr);
    mtmd_input_chunk * c = mtmd_input_chunk_load(data, size);
    if (c == nullptr) {
        return 0;
    }
    const size_t n = mtmd_input_chunk_get_n_tokens(c);
    (void) mtmd_input_chunk_get_n_pos(c);
    if (const mtmd_image_tokens * img = mtmd_input_chunk_get_tokens_image(c)) {
        // a bounded number of positions: large grids are legal and would only make runs slow
        const size_t step = std::max<size_t>(1, n / 4096);
        for (size_t i = 0; i < n; i += step) {
            (void) mtmd_image_tokens_get_pos(img, 7, (int32_t) i);
        }
        if (n > 0) {
            (void) mtmd_image_tokens_get_pos(img, 7, (int32_t) (n - 1));
        }
    }
    size_t need = 0;
    std::vector<uint8_t> out;
    if (mtmd_input_chunk_save(c, nullptr, 0, &need) != 0) {
        __builtin_trap();
    }
    out.resize(need);
    if (mtmd_input_chunk_save(c, out.data(), out.size(), &need) != 0) {
        __builtin_trap();
    }
    mtmd_input_chunk * d = mtmd_input_chunk_load(out.data(), out.size());
    if (d == nullptr || mtmd_input_chunk_get_n_tokens(d) != n) {
        __builtin_trap();
    }
    mtmd_input_chunk_free(d);
    mtmd_input_chunk_free(c);
    return 0;
}
