/*
 * Links kernel shapes to the functions that run them and prepares what those functions launch. A
 * static table of shapes is turned, on the first lookup, into a dense array addressed by head pair
 * and column counts. The dispatch picks a shape for the current device, looks its function up and
 * calls it. The remaining helpers choose the kernel variant and launch arguments, refuse variants
 * without a body, and raise a kernel's shared-memory limit once per device. The raise call and the
 * long-KV test go through process-wide atomic hooks.
 */
#include "cuda-fattn-mma-cases.h"

#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "cuda-fattn-mma-config.h"
#include "cuda-fattn-mma-layout.h"
#include "cuda-fattn-select.h"

#include <array>
#include <cuda_runtime_api.h>

namespace {

// The shape is written twice in each row, once as data and once as template arguments. The two
// must agree, because the lookup trusts the data and nothing compares it with the function.
struct case_row {
    nabla_cuda_fattn_mma_shape shape;
    nabla_cuda_fattn_mma_case_fn fn;
};

// The cases linked into this build. A shape joins with its kernels (plain and soft cap, and the
// sparse kernel where it has one); until then the support answer sends its nodes elsewhere.
const case_row k_cases[] = {
    // eight columns: 8 query positions of one head, 4 of two heads
    {{40, 40, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 8, 1>},
    {{64, 64, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 8, 1>},
    {{72, 72, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 8, 1>},
    {{80, 80, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 8, 1>},
    {{96, 96, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 8, 1>},
    {{112, 112, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 8, 1>},
    {{128, 128, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 8, 1>},
    {{256, 256, 8, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 8, 1>},
    {{40, 40, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 4, 2>},
    {{64, 64, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 4, 2>},
    {{72, 72, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 4, 2>},
    {{80, 80, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 4, 2>},
    {{96, 96, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 4, 2>},
    {{112, 112, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 4, 2>},
    {{128, 128, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 4, 2>},
    {{256, 256, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 4, 2>},
    {{512, 512, 4, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 4, 2>},
    // eight columns: 2 query positions of four heads, one of eight
    {{40, 40, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 2, 4>},
    {{64, 64, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 2, 4>},
    {{72, 72, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 2, 4>},
    {{80, 80, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 2, 4>},
    {{96, 96, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 2, 4>},
    {{112, 112, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 2, 4>},
    {{128, 128, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 2, 4>},
    {{256, 256, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 2, 4>},
    {{512, 512, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 2, 4>},
    {{576, 512, 2, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 2, 4>},
    {{40, 40, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 1, 8>},
    {{64, 64, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 1, 8>},
    {{72, 72, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 1, 8>},
    {{80, 80, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 1, 8>},
    {{96, 96, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 1, 8>},
    {{112, 112, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 1, 8>},
    {{128, 128, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 1, 8>},
    {{192, 128, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 1, 8>},
    {{256, 256, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 1, 8>},
    {{512, 512, 1, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 1, 8>},
    // sixteen columns: 16 positions of one head, 8 of two, 4 of four, 2 of eight
    {{40, 40, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 16, 1>},
    {{64, 64, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 16, 1>},
    {{72, 72, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 16, 1>},
    {{80, 80, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 16, 1>},
    {{96, 96, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 16, 1>},
    {{112, 112, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 16, 1>},
    {{128, 128, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 16, 1>},
    {{256, 256, 16, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 16, 1>},
    {{40, 40, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 8, 2>},
    {{64, 64, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 8, 2>},
    {{72, 72, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 8, 2>},
    {{80, 80, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 8, 2>},
    {{96, 96, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 8, 2>},
    {{112, 112, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 8, 2>},
    {{128, 128, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 8, 2>},
    {{256, 256, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 8, 2>},
    {{512, 512, 8, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 8, 2>},
    {{40, 40, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 4, 4>},
    {{64, 64, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 4, 4>},
    {{72, 72, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 4, 4>},
    {{80, 80, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 4, 4>},
    {{96, 96, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 4, 4>},
    {{112, 112, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 4, 4>},
    {{128, 128, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 4, 4>},
    {{256, 256, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 4, 4>},
    {{512, 512, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 4, 4>},
    {{576, 512, 4, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 4, 4>},
    {{40, 40, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 2, 8>},
    {{64, 64, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 2, 8>},
    {{72, 72, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 2, 8>},
    {{80, 80, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 2, 8>},
    {{96, 96, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 2, 8>},
    {{112, 112, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 2, 8>},
    {{128, 128, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 2, 8>},
    {{192, 128, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 2, 8>},
    {{256, 256, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 2, 8>},
    {{512, 512, 2, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 2, 8>},
    // thirty-two columns: 32 positions of one head
    {{40, 40, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 32, 1>},
    {{64, 64, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 32, 1>},
    {{72, 72, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 32, 1>},
    {{80, 80, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 32, 1>},
    {{96, 96, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 32, 1>},
    {{112, 112, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 32, 1>},
    {{128, 128, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 32, 1>},
    {{256, 256, 32, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 32, 1>},
    // thirty-two columns: 16 positions of two heads, 8 of four, 4 of eight
    {{40, 40, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 16, 2>},
    {{64, 64, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 16, 2>},
    {{72, 72, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 16, 2>},
    {{80, 80, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 16, 2>},
    {{96, 96, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 16, 2>},
    {{112, 112, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 16, 2>},
    {{128, 128, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 16, 2>},
    {{256, 256, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 16, 2>},
    {{512, 512, 16, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 16, 2>},
    {{40, 40, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 8, 4>},
    {{64, 64, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 8, 4>},
    {{72, 72, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 8, 4>},
    {{80, 80, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 8, 4>},
    {{96, 96, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 8, 4>},
    {{112, 112, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 8, 4>},
    {{128, 128, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 8, 4>},
    {{256, 256, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 8, 4>},
    {{512, 512, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 8, 4>},
    {{576, 512, 8, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 8, 4>},
    {{40, 40, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 4, 8>},
    {{64, 64, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 4, 8>},
    {{72, 72, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 4, 8>},
    {{80, 80, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 4, 8>},
    {{96, 96, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 4, 8>},
    {{112, 112, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 4, 8>},
    {{128, 128, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 4, 8>},
    {{192, 128, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 4, 8>},
    {{256, 256, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 4, 8>},
    {{512, 512, 4, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 4, 8>},
    // sixty-four columns: 64 positions of one head, 32 of two, 16 of four, 8 of eight (8.0 and newer)
    {{40, 40, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 64, 1>},
    {{64, 64, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 64, 1>},
    {{72, 72, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 64, 1>},
    {{80, 80, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 64, 1>},
    {{96, 96, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 64, 1>},
    {{112, 112, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 64, 1>},
    {{128, 128, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 64, 1>},
    {{256, 256, 64, 1}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 64, 1>},
    {{40, 40, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 32, 2>},
    {{64, 64, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 32, 2>},
    {{72, 72, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 32, 2>},
    {{80, 80, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 32, 2>},
    {{96, 96, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 32, 2>},
    {{112, 112, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 32, 2>},
    {{128, 128, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 32, 2>},
    {{256, 256, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 32, 2>},
    {{512, 512, 32, 2}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 32, 2>},
    {{40, 40, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 16, 4>},
    {{64, 64, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 16, 4>},
    {{72, 72, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 16, 4>},
    {{80, 80, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 16, 4>},
    {{96, 96, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 16, 4>},
    {{112, 112, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 16, 4>},
    {{128, 128, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 16, 4>},
    {{256, 256, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 16, 4>},
    {{512, 512, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 16, 4>},
    {{576, 512, 16, 4}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 16, 4>},
    {{40, 40, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<40, 40, 8, 8>},
    {{64, 64, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<64, 64, 8, 8>},
    {{72, 72, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<72, 72, 8, 8>},
    {{80, 80, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<80, 80, 8, 8>},
    {{96, 96, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<96, 96, 8, 8>},
    {{112, 112, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<112, 112, 8, 8>},
    {{128, 128, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<128, 128, 8, 8>},
    {{192, 128, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 8, 8>},
    {{256, 256, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<256, 256, 8, 8>},
    {{512, 512, 8, 8}, nabla_cuda_flash_attn_ext_mma_f16_case<512, 512, 8, 8>},
    // the wide head pairs over 16 and 32 packed heads: 576/512 (V read from the K rows, the
    // sparse kernel with one query row of 16 heads), 320/256, and the dispatch's 192/128
    {{576, 512, 1, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 1, 16>},
    {{576, 512, 2, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 2, 16>},
    {{576, 512, 4, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 4, 16>},
    {{576, 512, 1, 32}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 1, 32>},
    {{576, 512, 2, 32}, nabla_cuda_flash_attn_ext_mma_f16_case<576, 512, 2, 32>},
    {{320, 256, 1, 32}, nabla_cuda_flash_attn_ext_mma_f16_case<320, 256, 1, 32>},
    {{320, 256, 2, 32}, nabla_cuda_flash_attn_ext_mma_f16_case<320, 256, 2, 32>},
    {{192, 128, 1, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 1, 16>},
    {{192, 128, 2, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 2, 16>},
    {{192, 128, 4, 16}, nabla_cuda_flash_attn_ext_mma_f16_case<192, 128, 4, 16>},
    {{0, 0, 0, 0}, nullptr},   // end of the table
};
// The subtraction leaves out the closing row of zeros. That row has no slot, so counting it would
// trip the assertion that builds the index.
constexpr int n_cases = (int) (sizeof(k_cases) / sizeof(k_cases[0])) - 1;

// The table indexed by shape: the support answer looks a case up for every attention node of a
// graph, so the lookup is a switch and two bit counts, not a walk over every row.
constexpr int k_pairs = 12;
// The limits count exponents, not columns: 64 is 2^6, so the exponents 0 to 6 need seven places,
// and 32 is 2^5, so the second count needs six. Larger column counts need a higher limit here
// before a row can be added.
constexpr int k_ncols1_logs = 7;   // 1 .. 64
constexpr int k_ncols2_logs = 6;   // 1 .. 32

// The returned numbers must run from 0 to k_pairs - 1 without repeats, since they select a block
// of the index. A new head pair needs a case here and a larger k_pairs. Each dkq accepts a single
// dv: 192 with 128 gives 7, while 192 with 192 gives -1.
int pair_slot(int dkq, int dv) {
    switch (dkq) {
        case 40: return dv == 40 ? 0 : -1;
        case 64: return dv == 64 ? 1 : -1;
        case 72: return dv == 72 ? 2 : -1;
        case 80: return dv == 80 ? 3 : -1;
        case 96: return dv == 96 ? 4 : -1;
        case 112: return dv == 112 ? 5 : -1;
        case 128: return dv == 128 ? 6 : -1;
        case 192: return dv == 128 ? 7 : -1;
        case 256: return dv == 256 ? 8 : -1;
        case 320: return dv == 256 ? 9 : -1;
        case 512: return dv == 512 ? 10 : -1;
        case 576: return dv == 512 ? 11 : -1;
        default: return -1;
    }
}

// log2 of a power of two below 2^limit, or -1.
int exact_log2(int n, int limit) {
    // Clearing the lowest set bit leaves zero only for a power of two: 16 & 15 is 0, but 12 & 11
    // is 8. Zero has to be turned away first because __builtin_ctz is undefined for it.
    if (n <= 0 || (n & (n - 1)) != 0) {
        return -1;
    }
    // The count of trailing zeros is the exponent. With a limit of 6, 32 gives 5 and is accepted,
    // while 64 gives 6 and is refused.
    const int l = __builtin_ctz((unsigned) n);
    return l < limit ? l : -1;
}

// Flattens a shape to one number, with the head pair outermost and ncols2 varying fastest; -1
// means the index has no place for the shape.
int shape_slot(nabla_cuda_fattn_mma_shape s) {
    const int p = pair_slot(s.dkq, s.dv);
    const int l1 = exact_log2(s.ncols1, k_ncols1_logs);
    const int l2 = exact_log2(s.ncols2, k_ncols2_logs);
    // A -1 must not reach the formula, where it could land on a valid slot of another shape: pair
    // 1 with l1 = -1 and l2 = 0 would give (7 - 1) * 6 = 36, which is pair 0 with 64 columns of
    // one head.
    if (p < 0 || l1 < 0 || l2 < 0) {
        return -1;
    }
    // For 128/128 with 16 x 2 columns the parts are 6, 4 and 1, giving (6 * 7 + 4) * 6 + 1 = 277.
    // The largest parts, 11, 6 and 5, give 503, the last of the 504 entries.
    return (p * k_ncols1_logs + l1) * k_ncols2_logs + l2;
}

using case_index = std::array<nabla_cuda_fattn_mma_case_fn, k_pairs * k_ncols1_logs * k_ncols2_logs>;

// The index is built by the first caller and only read afterwards. Initialization of a
// function-local static is thread-safe in C++, so concurrent first lookups need no lock of their
// own.
const case_index & cases_by_shape() {
    static const case_index index = [] {
        // The empty braces set every entry to null, which is how a shape that fits the index but
        // has no row is reported as not linked.
        case_index a{};
        for (int i = 0; i < n_cases; ++i) {
            const int slot = shape_slot(k_cases[i].shape);
            // A row whose shape has no slot, or a second row for the same shape, stops the process
            // at the first lookup instead of silently replacing a case. The range test comes first
            // so that a[slot] is not read with -1.
            NABLA_ASSERT(slot >= 0 && a[slot] == nullptr);
            a[slot] = k_cases[i].fn;
        }
        return a;
    }();
    return index;
}

// The default raise: cudaFuncSetAttribute takes an untyped function pointer, hence the cast. It
// has no device parameter and acts on the device that is current for the calling thread.
cudaError_t set_max_dynamic_smem(nabla_cuda_fattn_kernel_t kernel, int nbytes) {
    return cudaFuncSetAttribute(reinterpret_cast<const void *>(kernel), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                nbytes);
}

// Both hooks start with the real implementations and are atomic so that a swap can happen while
// other threads load them. They are called without a null check, so a replacement must be a
// callable function.
std::atomic<nabla_cuda_fattn_smem_raise_fn> raise_hook{set_max_dynamic_smem};
std::atomic<nabla_cuda_fattn_long_kv_fn> long_kv_hook{nabla_cuda_fattn_long_kv_applies_in};

}   // namespace

// Null covers two situations: a shape outside the index, such as 320/320, and one with a slot but
// no row, such as 320/256 with 4 x 8 columns. Callers need not tell them apart.
nabla_cuda_fattn_mma_case_fn nabla_cuda_fattn_mma_case_of(nabla_cuda_fattn_mma_shape s) {
    const int slot = shape_slot(s);
    return slot < 0 ? nullptr : cases_by_shape()[slot];
}

int nabla_cuda_fattn_mma_case_count() { return n_cases; }

// The bound is n_cases rather than the array size, so the closing row is never handed out as a
// shape.
nabla_cuda_fattn_mma_shape nabla_cuda_fattn_mma_case_shape(int i) {
    NABLA_ASSERT(i >= 0 && i < n_cases);
    return k_cases[i].shape;
}

// The device's cc is looked up from the current device, so the caller must have made the node's
// device current beforehand. The same context then goes to the case function, which does the
// launch.
void nabla_cuda_fattn_mma_dispatch(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const int cc = nabla_cuda_info().devices[nabla_cuda_get_device()].cc;
    const nabla_cuda_fattn_mma_pick pick = nabla_cuda_fattn_mma_pick_of(dst, cc);
    // The stop is handled before pick.shape is used, since the shape counts only when the pick is
    // ok.
    if (!pick.ok()) {
        nabla_cuda_fattn_stop_now(pick.stop);
    }
    const nabla_cuda_fattn_mma_shape s = pick.shape;
    const nabla_cuda_fattn_mma_case_fn fn = nabla_cuda_fattn_mma_case_of(s);
    // A successful pick does not prove that the shape is linked: the pick comes from the node and
    // cc, not from the table. Aborting with the shape's numbers shows which row is absent and
    // avoids a call through null.
    if (fn == nullptr) {
        NABLA_ABORT("no tensor-core flash-attention case built for %d/%d with %d x %d columns", s.dkq, s.dv, s.ncols1,
                    s.ncols2);
    }
    fn(ctx, dst);
}

// Device facts, architecture list and has_sparse all come in as arguments, and the current device
// is not queried here. The choice can therefore be worked out for a device description other than
// the current one, apart from what the hook itself may do.
nabla_cuda_fattn_mma_case_choice nabla_cuda_fattn_mma_case_choice_in(nabla_cuda_fattn_mma_shape s,
                                                                     const nabla_tensor * dst, int cc, int warp_size,
                                                                     bool has_sparse, nabla_cuda_arch_list archs) {
    // The launch configuration depends on the shape, cc, warp size and architectures but not on
    // the variant, so all three variants get the same warp count and shared-memory total.
    const nabla_cuda_fattn_mma_launch l =
        nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, cc, warp_size, archs);
    const float logit_softcap = nabla_get_op_params_f32(dst, 2);
    nabla_cuda_fattn_mma_case_choice c = {};
    c.variant = logit_softcap != 0.0f ? nabla_cuda_fattn_mma_variant::softcap : nabla_cuda_fattn_mma_variant::plain;
    // The order of the tests matters: the hook runs only for a node without a soft cap on a shape
    // that owns a sparse kernel. Moving it forward would change the number of calls a counting
    // hook sees. A soft cap thus wins over sparse even when the long-KV rule would hold.
    if (c.variant == nabla_cuda_fattn_mma_variant::plain && has_sparse &&
        long_kv_hook.load()(cc, archs, dst, s.ncols1, s.ncols2)) {
        c.variant = nabla_cuda_fattn_mma_variant::sparse;
    }
    const bool sparse = c.variant == nabla_cuda_fattn_mma_variant::sparse;
    c.needs.nwarps = l.nwarps;
    c.needs.nbytes_shared = l.nbytes_shared_total;
    c.needs.nbatch_fa = l.cfg.kv_tile;
    // Both flags must agree with the allocation size, which reserves room for K and V copies
    // whenever the selection answers NABLA_CUDA_FATTN_KERNEL_MMA_F16. Asking here for a copy that
    // was not reserved there would place it beyond the node's allocation.
    c.needs.need_f16_K = true;
    c.needs.need_f16_V = true;
    c.needs.stream_k = true;
    c.needs.use_sparse = sparse;
    c.needs.warp_size = warp_size;
    // The sparse variant drops the two-stage setting even if the launch configuration asks for it;
    // plain and soft-cap launches take it over unchanged.
    c.needs.two_stage = l.two_stage && !sparse;
    return c;
}

// Plain and sparse ask the same question, as only the soft cap is passed on. The check looks at
// the head pair alone; the column counts serve the message.
void nabla_cuda_fattn_mma_require_body(nabla_cuda_fattn_mma_shape s, nabla_cuda_fattn_mma_variant v) {
    if (!fattn_mma_has_body(s.dkq, s.dv, v == nabla_cuda_fattn_mma_variant::softcap)) {
        NABLA_ABORT("flash_attn_ext_f16 has no soft-capped kernel for %d/%d with %d x %d columns", s.dkq, s.dv,
                    s.ncols1, s.ncols2);
    }
}

// The hook is given no device, so the device argument must be the one that is current, or the flag
// would be set for a device whose limit was not raised. The size is cast to int and must fit. Once
// the flag is set, nbytes is ignored: a first call with 1000 followed by one with 2000 leaves the
// limit at 1000, so a slot needs one fixed size per device.
void nabla_cuda_fattn_mma_raise_once(nabla_cuda_fattn_mma_kernel_slot & slot, int device, size_t nbytes, bool softcap) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    std::atomic<bool> & raised = slot.raised[device];
    // The acquire load pairs with the release store at the end, so a thread that sees true also
    // sees the raise as finished. Later launches pay for this one load only.
    if (raised.load(std::memory_order_acquire)) {
        return;
    }
    // two threads may both get here for a first launch; raising twice to the same size is harmless
    const cudaError_t err = raise_hook.load()(slot.kernel, (int) nbytes);
    if (err != cudaSuccess) {
        // The text is only for the error report and is not what ran: the failing call is whatever
        // function the hook holds, so this string has to be kept up by hand.
        static const char * const stmt = "cudaFuncSetAttribute(reinterpret_cast<fattn_kernel_ptr_t>(fattn_kernel), "
                                         "cudaFuncAttributeMaxDynamicSharedMemorySize, nbytes_shared_total)";
        // The two calls look identical but __LINE__ expands to a different number in each, which
        // is how a report tells a soft-cap kernel from the others. Merging them would lose that.
        if (softcap) {
            nabla_cuda_error(stmt, "nabla_cuda_flash_attn_ext_mma_f16_case", __FILE__, __LINE__,
                             cudaGetErrorString(err));
        }
        nabla_cuda_error(stmt, "nabla_cuda_flash_attn_ext_mma_f16_case", __FILE__, __LINE__, cudaGetErrorString(err));
    }
    // Set only after the raise has gone through. Setting it earlier would let another thread
    // launch with the old limit still in force.
    raised.store(true, std::memory_order_release);
}

// The exchange swaps and reads the old hook in one atomic step, so a caller can keep the result
// and put it back later. The hook is shared by all slots, but a slot already marked as raised on a
// device no longer reaches it there.
nabla_cuda_fattn_smem_raise_fn nabla_cuda_fattn_mma_set_raise_hook(nabla_cuda_fattn_smem_raise_fn fn) {
    return raise_hook.exchange(fn);
}

// Replaces the test for every shape and thread at once, until the returned function is set again.
// Unlike the raise, its answer is not remembered, so a new hook takes effect with the next choice
// that reaches it.
nabla_cuda_fattn_long_kv_fn nabla_cuda_fattn_mma_set_long_kv_hook(nabla_cuda_fattn_long_kv_fn fn) {
    return long_kv_hook.exchange(fn);
}
