/*
 * Finds the vector flash-attention case for a head size and a K/V type pair in a table built once,
 * on first use. A hit is a pointer into that static table, so callers never free it and equal
 * requests get the same address. The feature text is made from the same unit list, so a unit added
 * there appears in both.
 */
#include "cuda-fattn-vec-cases.h"

#include <string>

namespace {

// The units in the order the feature list names them; the f16 unit converts, the others read
// their blocks directly.
const nabla_type k_units[] = {NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3};
const int64_t k_head_sizes[] = {64, 128, 256};

constexpr int n_units = sizeof(k_units) / sizeof(k_units[0]);
constexpr int n_heads = sizeof(k_head_sizes) / sizeof(k_head_sizes[0]);

struct case_table {
    nabla_cuda_fattn_vec_case cases[n_units][n_heads];

    case_table() {
        for (int u = 0; u < n_units; ++u) {
            const bool f16 = k_units[u] == NABLA_TYPE_F16;
            for (int h = 0; h < n_heads; ++h) {
                // The flags follow the unit, not the node: they are set for F16 even when K and V
                // already are F16.
                cases[u][h] = {k_head_sizes[h], k_units[u], f16, f16};
            }
        }
    }
};

const case_table & table() {
    static const case_table t;
    return t;
}

}   // namespace

const nabla_cuda_fattn_vec_case * nabla_cuda_fattn_vec_get_case(int64_t head_size, nabla_type K, nabla_type V) {
    // F32 runs in the f16 unit on half-precision copies
    K = K == NABLA_TYPE_F32 ? NABLA_TYPE_F16 : K;
    V = V == NABLA_TYPE_F32 ? NABLA_TYPE_F16 : V;
    // An F32 K with an F16 V is equal by now and passes; Q8_0 with F16 is refused.
    if (K != V) {
        return nullptr;
    }
    for (int u = 0; u < n_units; ++u) {
        if (k_units[u] != K) {
            continue;
        }
        for (int h = 0; h < n_heads; ++h) {
            if (k_head_sizes[h] == head_size) {
                return &table().cases[u][h];
            }
        }
    }
    return nullptr;
}

const char * nabla_cuda_fattn_vec_quants() {
    static const std::string text = [] {
        std::string s;
        for (nabla_type t : k_units) {
            s += (s.empty() ? "" : ",") + std::string(nabla_type_name(t)) + "-" + nabla_type_name(t);
        }
        return s;
    }();
    return text.c_str();
}
