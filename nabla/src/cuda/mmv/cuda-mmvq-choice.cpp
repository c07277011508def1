// How far the quantized matrix-vector path serves: column limits of plain products by weight type
// and compute capability, and the token limit of expert products.
#include "cuda-mm-paths.h"
#include "cuda-mmvq-params.h"

namespace {

// Columns a plain product may have, tuned per device generation (cc compared for equality).
int column_limit(nabla_type type, int cc) {
    const int k = type - NABLA_TYPE_Q2_K;   // q2_K .. q6_K
    if (k < 0 || k > 4) {
        return MMVQ_MAX_BATCH_SIZE;
    }
    static const int limits[][5] = {
        {4, 6, 5, 6, 7},   // 700
        {1, 1, 1, 1, 1},   // 870
        {4, 6, 8, 8, 8},   // 890
        {5, 5, 5, 6, 7},   // 1200
        {6, 8, 8, 8, 8},   // 1210
    };
    switch (cc) {
        case 700: return limits[0][k];
        case 870: return limits[1][k];
        case 890: return limits[2][k];
        case 1200: return limits[3][k];
        case 1210: return limits[4][k];
        default: return MMVQ_MAX_BATCH_SIZE;
    }
}

}   // namespace

// Quantized types without a matrix-vector case (q8_1, q8_K, tq1_0, tq2_0, mxfp8) are declined: the
// entry could not take them.
bool nabla_cuda_should_use_mmvq(nabla_type type, int cc, int64_t ne11) {
    if (!nabla_is_quantized(type) || !nabla_cuda_mmvq_has_case(type)) {
        return false;
    }
    return ne11 <= column_limit(type, cc);
}

int get_mmvq_mmid_max_batch(nabla_type type, int cc) {
    return nabla_cuda_mmvq_mmid_max_batch_in(type, cc, nabla_cuda_compiled_archs());
}
