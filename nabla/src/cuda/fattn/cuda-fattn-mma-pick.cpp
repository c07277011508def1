/*
 * Chooses the kernel shape for a flash-attention node: the head sizes, the query positions per
 * block (ncols1) and the heads packed per block (ncols2). The node is read once into a pick_node,
 * the Q head size selects a pick function, that function derives ncols2 from the ratio of Q to K
 * heads, and the ladder then derives ncols1 from the query count and the device. A condition that
 * fails is returned as a pick holding its place and text, so nothing aborts here. The list of
 * compiled shapes at the end is kept by hand and must cover what the ladder returns for the listed
 * head sizes.
 */
#include "cuda-fattn-mma-pick.h"

#include "base/nabla-impl.h"
#include "cuda-fattn-select.h"

#include <cstdint>

namespace {

struct pick_node {
    const nabla_tensor * dst;
    const nabla_tensor * Q;
    const nabla_tensor * K;
    const nabla_tensor * V;
    const nabla_tensor * mask;
    // Set only for the extended op, where its ne[0] replaces K's row count in the packing test.
    const nabla_tensor * kv_rows;
    int64_t P;   // query positions
    float max_bias;
    int cc;
    nabla_cuda_arch_list archs;
    bool turing_mma;   // Turing tensor cores or newer
    bool turing;       // a Turing device: highest compiled architecture 750
};

pick_node read_node(const nabla_tensor * dst, int cc, nabla_cuda_arch_list archs) {
    pick_node n = {};
    n.dst = dst;
    n.Q = dst->src[0];
    n.K = dst->src[1];
    n.V = dst->src[2];
    n.mask = dst->src[3];
    n.kv_rows = dst->op == NABLA_OP_FLASH_ATTN_EXT ? dst->src[5] : nullptr;
    n.P = n.Q->ne[1];
    n.max_bias = nabla_get_op_params_f32(dst, 1);
    n.cc = cc;
    n.archs = archs;
    // as turing_mma_available, with the architecture looked up once
    const int highest = nabla_cuda_highest_arch_in(cc, archs);
    // Both flags are false for codes from 0x100000 up. They follow the highest compiled
    // architecture, so the column limit for Turing depends on the code that will run.
    n.turing_mma = cc < 0x100000 && highest >= 750;
    n.turing = cc < 0x100000 && highest == 750;
    return n;
}

// Meaningful only once heads_divide holds: 32 Q heads over 8 K heads give 4, while 30 over 8 would
// truncate to 3.
int gqa_ratio(const pick_node & n) { return (int32_t) (uint32_t) (uint64_t) (n.Q->ne[2] / n.K->ne[2]); }

bool heads_divide(const pick_node & n) { return n.Q->ne[2] % n.K->ne[2] == 0; }

// A missing tensor and a quantized type pass whatever their strides.
bool strides_16(const nabla_tensor * t) {
    // the strides first: the type's traits are a call away
    return t == nullptr || (t->nb[1] % 16 == 0 && t->nb[2] % 16 == 0 && t->nb[3] % 16 == 0) ||
           nabla_is_quantized(t->type);
}

// Heads that share a K/V head go into one block: one mask slice for all, no ALiBi, whole 256-row
// KV steps and 16-byte strides of the rows loaded unquantized.
bool use_gqa_opt(const pick_node & n) {
    const int64_t n_kv = n.kv_rows != nullptr ? n.kv_rows->ne[0] : n.K->ne[1];
    return n.mask != nullptr && n.mask->ne[2] == 1 && n.max_bias == 0.0f && n_kv % 256 == 0 && strides_16(n.Q) &&
           strides_16(n.K) && strides_16(n.V) && strides_16(n.mask);
}

// The wide head pairs need the packing with only the mask and bias conditions.
bool packs_wide(const pick_node & n) { return n.mask != nullptr && n.max_bias == 0.0f; }

bool long_kv(const pick_node & n, int ncols1, int ncols2) {
    return nabla_cuda_fattn_long_kv_applies_in(n.cc, n.archs, n.dst, ncols1, ncols2);
}

nabla_cuda_fattn_mma_pick picked(int dkq, int dv, int ncols1, int ncols2) {
    return {{dkq, dv, ncols1, ncols2}, {nullptr, 0, nullptr, false}};
}

// An assertion with its text, or "fatal error" for a null text.
nabla_cuda_fattn_mma_pick stop(int line, const char * assert_text) {
    // The line comes from the caller, so the pick names the check that failed. The zero shape
    // matches no compiled kernel, and the last flag tells an assertion from a plain fatal error.
    return {{0, 0, 0, 0}, {__FILE__, line, assert_text ? assert_text : "fatal error", assert_text != nullptr}};
}

// Returns ncols1 for a fixed ncols2 (c2), or 0 if the head shape has no rungs for it. Rungs are
// tried from the smallest up and the first that holds all P query positions wins; a larger P gets
// the top rung and is split into several tiles. The n.turing tests cap ncols1 * c2 at 32 columns,
// since the 7.5 code has no 64-column kernel.
int ladder(const pick_node & n, int dkq, int dv, int c2) {
    const int64_t P = n.P;
    if (dkq == 256 && dv == 256 && c2 == 8) {
        // The long-KV rule counts only up to 4 positions here, whereas the 512/512 and 576/512
        // cases apply it at any P.
        if ((P <= 4 && long_kv(n, 1, 8)) || (n.turing_mma && P <= 1)) {
            return 1;
        }
        return P <= 2 ? 2 : P <= 4 || n.turing ? 4 : 8;
    }
    if (dkq == 512 && dv == 512 && c2 == 8) {
        if (long_kv(n, 1, 8) || (n.turing_mma && P <= 1)) {
            return 1;
        }
        return P <= 2 ? 2 : P <= 4 || n.turing ? 4 : 8;
    }
    if (dkq == 576 && dv == 512 && c2 == 16) {
        if (long_kv(n, 1, 16) || P <= 1) {
            return 1;
        }
        return P <= 2 || n.turing ? 2 : 4;
    }
    if (dkq == 192 && dv == 128 && c2 == 16) {
        return P <= 1 ? 1 : P <= 2 || n.turing ? 2 : 4;
    }
    if (c2 == 32 && ((dkq == 320 && dv == 256) || (dkq == 576 && dv == 512))) {
        return P <= 1 || n.turing ? 1 : 2;
    }
    const bool generic = (dkq == dv && dkq <= 128 && c2 <= 8) || (dkq == 256 && dv == 256 && c2 <= 4) ||
                         (dkq == 512 && dv == 512 && (c2 == 2 || c2 == 4)) || (dkq == 576 && dv == 512 && c2 == 4) ||
                         (dkq == 192 && dv == 128 && c2 == 8);
    // Rejects counts such as 3 that pass the c2 <= 8 test, so the divisions below are exact.
    if (!generic || (c2 != 1 && c2 != 2 && c2 != 4 && c2 != 8)) {
        return 0;
    }
    // These rungs give 8, 16, 32 or 64 columns in total. With c2 = 4, P = 2 gives 2 on Turing
    // cores or newer, P = 3 gives 4, P = 8 gives 8, and P = 9 gives 16, or 8 on a Turing device.
    if (n.turing_mma && P <= 8 / c2) {
        return 8 / c2;
    }
    if (P <= 16 / c2) {
        return 16 / c2;
    }
    return P <= 32 / c2 || n.turing ? 32 / c2 : 64 / c2;
}

nabla_cuda_fattn_mma_pick with_ladder(const pick_node & n, int dkq, int dv, int c2) {
    return picked(dkq, dv, ladder(n, dkq, dv, c2), c2);
}

// DV = DKQ of 40 to 128 and 256: ncols2 from the GQA ratio, 1 without packing.
nabla_cuda_fattn_mma_pick pick_ncols2(const pick_node & n, int dkq) {
    const bool opt = use_gqa_opt(n);
    if (!heads_divide(n)) {
        return stop(__LINE__, "Q->ne[2] % K->ne[2] == 0");
    }
    const int ratio = gqa_ratio(n);
    // The ratio is rounded up to a packing: 3 takes 4. Above 8 it stays at 8, so 12 heads are
    // spread over two head groups.
    const int c2 = !opt ? 1 : ratio > 4 ? 8 : ratio > 2 ? 4 : ratio == 2 ? 2 : 1;
    return with_ladder(n, dkq, dkq, c2);
}

// 512/512 is built for packed heads only.
nabla_cuda_fattn_mma_pick pick_ncols2_512(const pick_node & n) {
    const bool opt = use_gqa_opt(n);
    if (!heads_divide(n)) {
        return stop(__LINE__, "Q->ne[2] % K->ne[2] == 0");
    }
    const int ratio = gqa_ratio(n);
    // There is no unpacked 512/512 shape to fall back on, so a ratio of 1 or a failed packing
    // condition stops.
    if (!opt || ratio <= 1) {
        return stop(__LINE__, nullptr);
    }
    return with_ladder(n, 512, 512, ratio > 4 ? 8 : ratio > 2 ? 4 : 2);
}

nabla_cuda_fattn_mma_pick pick_192(const pick_node & n) {
    if (!packs_wide(n)) {
        return stop(__LINE__, "use_gqa_opt");
    }
    if (!heads_divide(n)) {
        return stop(__LINE__, "Q->ne[2] % K->ne[2] == 0");
    }
    const int ratio = gqa_ratio(n);
    // Multiples of 16 must be tested first, as they are multiples of 8 too: 32 packs by 16, 24 by
    // 8, and 12 stops.
    if (ratio % 16 == 0) {
        return with_ladder(n, 192, 128, 16);
    }
    if (ratio % 8 != 0) {
        return stop(__LINE__, "gqa_ratio % 8 == 0");
    }
    return with_ladder(n, 192, 128, 8);
}

nabla_cuda_fattn_mma_pick pick_320(const pick_node & n) {
    if (!packs_wide(n)) {
        return stop(__LINE__, "use_gqa_opt");
    }
    if (!heads_divide(n)) {
        return stop(__LINE__, "Q->ne[2] % K->ne[2] == 0");
    }
    // 32 is the only packing for 320/256, so a ratio of 64 passes and 16 stops.
    if (gqa_ratio(n) % 32 != 0) {
        return stop(__LINE__, "gqa_ratio % 32 == 0");
    }
    return with_ladder(n, 320, 256, 32);
}

nabla_cuda_fattn_mma_pick pick_576(const pick_node & n) {
    if (!packs_wide(n)) {
        return stop(__LINE__, "use_gqa_opt");
    }
    if (!heads_divide(n)) {
        return stop(__LINE__, "Q->ne[2] % K->ne[2] == 0");
    }
    const int ratio = gqa_ratio(n);
    const int64_t P = n.P;
    const int64_t n_k = n.K->ne[1];
    const int cc = n.cc;
    int c2 = 0;
    // A ratio of 20 takes two head groups at 16, five at 4 or one at 32. Few query positions
    // favour the wide packings; below 890 the choice between 16 and 32 also depends on the number
    // of K rows.
    if (ratio == 20) {
        // 20 heads fill neither 16 nor 4 evenly: the best packing depends on the device
        if (cc >= 1210) {
            c2 = P <= 8 ? 16 : 4;
        } else if (cc >= 1200) {
            c2 = P > 4 ? 4 : n_k >= 65536 ? 16 : 4;
        } else if (cc >= 890) {
            c2 = P <= 4 ? 16 : 4;
        } else {
            c2 = P > 4 ? 4 : n_k <= 16384 ? 16 : 32;
        }
    } else {
        // Any other ratio that is not a multiple of 16 packs by 4, so 6 heads take two groups.
        c2 = ratio % 16 == 0 ? 16 : 4;
    }
    return with_ladder(n, 576, 512, c2);
}

}   // namespace

nabla_cuda_fattn_mma_pick nabla_cuda_fattn_mma_pick_in(const nabla_tensor * dst, int cc, nabla_cuda_arch_list archs) {
    const pick_node n = read_node(dst, cc, archs);
    const int64_t dkq = n.Q->ne[0];
    const int64_t dv = n.V->ne[0];
    // Q's head size selects the case and V's must be its partner, which is smaller for 192, 320
    // and 576. A mismatch or an unlisted size returns a stop.
    switch (dkq) {
        case 40: return dv == 40 ? pick_ncols2(n, 40) : stop(__LINE__, "V->ne[0] == 40");
        case 64: return dv == 64 ? pick_ncols2(n, 64) : stop(__LINE__, "V->ne[0] == 64");
        case 72: return dv == 72 ? pick_ncols2(n, 72) : stop(__LINE__, "V->ne[0] == 72");
        case 80: return dv == 80 ? pick_ncols2(n, 80) : stop(__LINE__, "V->ne[0] == 80");
        case 96: return dv == 96 ? pick_ncols2(n, 96) : stop(__LINE__, "V->ne[0] == 96");
        case 112: return dv == 112 ? pick_ncols2(n, 112) : stop(__LINE__, "V->ne[0] == 112");
        case 128: return dv == 128 ? pick_ncols2(n, 128) : stop(__LINE__, "V->ne[0] == 128");
        case 192: return dv == 128 ? pick_192(n) : stop(__LINE__, "V->ne[0] == 128");
        case 256: return dv == 256 ? pick_ncols2(n, 256) : stop(__LINE__, "V->ne[0] == 256");
        case 320: return dv == 256 ? pick_320(n) : stop(__LINE__, "V->ne[0] == 256");
        case 512: return dv == 512 ? pick_ncols2_512(n) : stop(__LINE__, "V->ne[0] == 512");
        case 576: return dv == 512 ? pick_576(n) : stop(__LINE__, "V->ne[0] == 512");
        default: return stop(__LINE__, nullptr);
    }
}

nabla_cuda_fattn_mma_pick nabla_cuda_fattn_mma_pick_of(const nabla_tensor * dst, int cc) {
    return nabla_cuda_fattn_mma_pick_in(dst, cc, nabla_cuda_compiled_archs());
}

// Runs the ladder alone for a shape the caller has fixed: no head or packing condition is checked,
// and 0 means no rung.
int nabla_cuda_fattn_mma_pick_ncols1_in(int dkq, int dv, int ncols2, const nabla_tensor * dst, int cc,
                                        nabla_cuda_arch_list archs) {
    return ladder(read_node(dst, cc, archs), dkq, dv, ncols2);
}

// A new ladder rung needs its entry here. An ncols1 of 0 is in no list, so a failed ladder is
// refused.
bool nabla_cuda_fattn_mma_shape_compiled(nabla_cuda_fattn_mma_shape s) {
    const int c1 = s.ncols1;
    const auto any_of = [c1](int a, int b, int c, int d) { return c1 == a || c1 == b || c1 == c || c1 == d; };
    const bool small = s.dkq == s.dv && (s.dkq == 40 || s.dkq == 64 || s.dkq == 72 || s.dkq == 80 || s.dkq == 96 ||
                                         s.dkq == 112 || s.dkq == 128 || s.dkq == 256);
    if (small) {
        switch (s.ncols2) {
            case 1: return any_of(8, 16, 32, 64);
            case 2: return any_of(4, 8, 16, 32);
            case 4: return any_of(2, 4, 8, 16);
            case 8: return any_of(1, 2, 4, 8);
            default: return false;
        }
    }
    if (s.dkq == 192 && s.dv == 128) {
        // The repeated 4 only fills the fourth argument: 4 x 16 already makes 64 columns.
        return (s.ncols2 == 8 && any_of(1, 2, 4, 8)) || (s.ncols2 == 16 && any_of(1, 2, 4, 4));
    }
    if (s.dkq == 320 && s.dv == 256) {
        return s.ncols2 == 32 && (c1 == 1 || c1 == 2);
    }
    if (s.dkq == 512 && s.dv == 512) {
        return (s.ncols2 == 2 && any_of(4, 8, 16, 32)) || (s.ncols2 == 4 && any_of(2, 4, 8, 16)) ||
               (s.ncols2 == 8 && any_of(1, 2, 4, 8));
    }
    if (s.dkq == 576 && s.dv == 512) {
        return (s.ncols2 == 4 && any_of(2, 4, 8, 16)) || (s.ncols2 == 16 && any_of(1, 2, 4, 4)) ||
               (s.ncols2 == 32 && (c1 == 1 || c1 == 2));
    }
    return false;
}
