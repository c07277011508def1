// The activation quantizers' checks, instances and launch shapes. Every check is fatal, in the
// order the launchers make them; the texts are the conditions as written here.
#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "core/cuda-fastdiv.h"
#include "cuda-quantize.h"

namespace {

// Rounds up: 600 values at 256 per block give 3 blocks, the last partly filled.
uint32_t blocks_of(int64_t n, int64_t per) { return (uint32_t) ((n + per - 1) / per); }

}   // namespace

// The layout fixes the 16 header bytes before each 128 codes. D4 holds four f32 scales, one per 32
// values; DS4 replaces each with an f16 scale and an f16 scaled sum. A weight type not listed is
// fatal, so a new type needs an entry here.
int nabla_cuda_mmq_q8_1_layout(nabla_type type_src0) {
    switch (type_src0) {
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_Q6_K:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_NVFP4:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0: return MMQ_Q8_1_DS_LAYOUT_D4;
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: return MMQ_Q8_1_DS_LAYOUT_DS4;
        // Two f16 scales, one per 64 values, and six f16 sums of 16 values fill the 16 bytes; the
        // sums of the last two groups are not stored.
        case NABLA_TYPE_Q2_K: return MMQ_Q8_1_DS_LAYOUT_D2S6;
        default: NABLA_ABORT("fatal error");
    }
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_q8_1(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    NABLA_ASSERT(ne0 % QK8_1 == 0);
    nabla_cuda_quantize_plan p;
    // The grid's z folds dimensions 2 and 3 into one index, and this is the precomputed divisor
    // for splitting it again.
    p.ne2_fd = nabla_cuda_fastdiv_init((uint64_t) ne2);
    p.grid = dim3(blocks_of(ne0, 256), (uint32_t) ne1, (uint32_t) (ne2 * ne3));
    p.block = dim3(256, 1, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_q8_1(nabla_type type_src0, int64_t ne00, int64_t ne0, int64_t ne1,
                                                           int64_t ne2, int64_t ne3) {
    NABLA_ASSERT(ne00 % 4 == 0);
    NABLA_ASSERT(ne0 % QK8_1_MMQ == 0);
    nabla_cuda_quantize_plan p;
    p.layout = nabla_cuda_mmq_q8_1_layout(type_src0);
    // One thread group takes one column and four 128-value chunks, 32 threads to a chunk and four
    // values to a thread. A padded row of 1152 values has 9 chunks and needs 3 groups, so the
    // output is sized for 12 chunks per column.
    p.grid = dim3((uint32_t) ne1, blocks_of(ne0, 4 * QK8_1_MMQ), (uint32_t) (ne2 * ne3));
    p.block = dim3(128, 1, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_q8_1_bcast(nabla_type type_src0, int64_t ne00, int64_t ne0,
                                                                 int64_t n_tokens) {
    // Tokens take the place of columns in a single plane, so the checks and layout choice stay
    // shared.
    nabla_cuda_quantize_plan p = nabla_cuda_plan_quantize_mmq_q8_1(type_src0, ne00, ne0, n_tokens, 1, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_fp4(nabla_type type_src0, bool scale, bool aligned, int64_t ne00,
                                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    NABLA_ASSERT(type_src0 == NABLA_TYPE_MXFP4 || type_src0 == NABLA_TYPE_NVFP4);
    NABLA_ASSERT(ne0 > 0);
    nabla_cuda_quantize_plan p;
    if (type_src0 == NABLA_TYPE_NVFP4) {
        // NVFP4 needs somewhere to write the row scales; MXFP4 stores its exponents in the blocks
        // and skips this check.
        NABLA_ASSERT(scale);
        NABLA_ASSERT(ne00 % QK_NVFP4 == 0);
        p.nvfp4 = true;
        p.aligned = aligned;
        // One thread group covers a whole row, with no split along ne0, because each scale byte
        // depends on the maximum of the full row.
        p.grid = dim3((uint32_t) ne1, (uint32_t) (ne2 * ne3), 1);
        p.block = dim3(128, 1, 1);
        return p;
    }
    NABLA_ASSERT(ne0 % (2 * QK_MXFP4) == 0);
    // The 32 by 8 threads take two values each, so a group covers 512 values, or two 256-value
    // blocks.
    p.grid = dim3((uint32_t) ne1, blocks_of(ne0, 512), (uint32_t) (ne2 * ne3));
    p.block = dim3(32, 8, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_fp4_bcast(nabla_type type_src0, bool scale, bool aligned,
                                                                int64_t ne00, int64_t ne0, int64_t n_tokens) {
    NABLA_ASSERT(ne0 > 0);
    nabla_cuda_quantize_plan p;
    if (type_src0 == NABLA_TYPE_NVFP4) {
        NABLA_ASSERT(scale);
        NABLA_ASSERT(ne00 % QK_NVFP4 == 0);
        p.nvfp4 = true;
        p.aligned = aligned;
        p.grid = dim3((uint32_t) n_tokens, 1, 1);
        p.block = dim3(128, 1, 1);
        return p;
    }
    // Tested after the NVFP4 branch, so any type other than the two fp4 ones stops here.
    NABLA_ASSERT(type_src0 == NABLA_TYPE_MXFP4);
    p.grid = dim3((uint32_t) n_tokens, blocks_of(ne0, 512), 1);
    p.block = dim3(32, 8, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_few_q8_1(int layout, int64_t ne00, int64_t ne1, int64_t ne2,
                                                               int64_t ne3) {
    NABLA_ASSERT(ne00 % QK_K == 0);
    if (layout != MMQ_Q8_1_DS_LAYOUT_D4 && layout != MMQ_Q8_1_DS_LAYOUT_DS4) {
        NABLA_ABORT("fatal error");
    }
    nabla_cuda_quantize_plan p;
    p.layout = layout;
    // Output blocks hold 8 columns, so the column count is rounded up: 5 columns launch 8 groups
    // in x, and the unused columns have groups too.
    p.grid = dim3((uint32_t) ((ne1 + 7) / 8 * 8), blocks_of(ne00, 512), (uint32_t) (ne2 * ne3));
    p.block = dim3(128, 1, 1);
    return p;
}

nabla_cuda_quantize_plan nabla_cuda_plan_quantize_mmq_few_id_q8_1(int layout, int64_t ne00, int64_t n_experts,
                                                                  int64_t n_expert_used, int64_t n_tokens,
                                                                  size_t smpb) {
    NABLA_ASSERT(ne00 % QK_K == 0);
    // The tokens of an expert are kept as bits of one 32-bit mask.
    NABLA_ASSERT(n_tokens <= 32);
    // Two 32-bit words per expert, matching the mask and first-tile arrays of
    // nabla_cuda_few_id_first_tiles, plus one more word: 128 experts need 1028 bytes.
    const size_t nbytes_shared = 8 * (size_t) n_experts + 4;
    if (!(nbytes_shared <= smpb)) {
        // The limit arrives as a parameter, so the text is spelled out by hand to name the device
        // property behind it.
        NABLA_ABORT("NABLA_ASSERT(%s) failed",
                    "nbytes_shared <= nabla_cuda_info().devices[nabla_cuda_get_device()].smpb");
    }
    if (layout != MMQ_Q8_1_DS_LAYOUT_D4 && layout != MMQ_Q8_1_DS_LAYOUT_DS4) {
        NABLA_ABORT("fatal error");
    }
    nabla_cuda_quantize_plan p;
    p.layout = layout;
    p.nbytes_shared = nbytes_shared;
    // One group column per token and expert slot pair: 4 tokens with 2 experts each give 8.
    p.grid = dim3((uint32_t) (n_expert_used * n_tokens), blocks_of(ne00, 512), 1);
    p.block = dim3(128, 1, 1);
    return p;
}
