#pragma once
// The vector flash-attention cases this build carries, found by head size and K/V types. A case
// is one (head size, unit) pair; a unit reads one K/V type pair in place, except the f16 unit,
// which also takes F32 on either side through half-precision copies the launcher makes.
#include "nabla.h"

#include <cstdint>

struct nabla_cuda_fattn_vec_case {
    int64_t head_size;   // 64, 128 or 256, the same for K and V
    nabla_type type;     // the K and V type the unit's kernels read
    bool need_f16_K;     // what the case asks the launcher to convert
    bool need_f16_V;
};

// The case for (head size, K type, V type), null when the build has none (another head size or
// type, or two different types other than an F16/F32 mixture).
const nabla_cuda_fattn_vec_case * nabla_cuda_fattn_vec_get_case(int64_t head_size, nabla_type K, nabla_type V);

// The unit pairs as the feature list reports them ("FA_QUANTS"), e.g. "q4_0-q4_0,...".
const char * nabla_cuda_fattn_vec_quants();
