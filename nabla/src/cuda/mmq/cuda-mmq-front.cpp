/*
 * Decides whether a matrix product with quantized weights takes the tiled integer path, and runs
 * it when it does. The pure parts come first: type, device and precision rules, then a plan that
 * turns tensors and a device entry into tile width, buffer sizes and quantizer choice, all without
 * queuing work. The entry at the end follows that plan: it clears weight padding, builds the
 * expert tiles when ids are given, quantizes the activations into a pool buffer, fills the kernel
 * arguments and calls the instance found by weight type and precision. Those steps share one
 * stream, and the precision resolved in the plan must serve the quantizer, the strides and the
 * instance alike.
 */
#include "cuda-mmq-front.h"

#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "cuda-mmq-config.h"
#include "cuda-mmq-entry.h"
#include "cuda-mmq-plan.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/routing/cuda-mm-ids.h"
#include "ops/convert/cuda-quantize.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Rounds up for a >= 0 and b > 0: ceil_div(4000, 512) = 4511 / 512 = 8. A zero b divides by zero,
// so callers check their divisor first.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A missing scale passes. A present one needs nvfp4 weights and contiguous floats: one value per
// expert (src0->ne[2]) with ids, exactly one without.
void check_scale(const nabla_tensor * scale, const nabla_tensor * src0, const nabla_tensor * ids) {
    NABLA_ASSERT(!scale || (src0->type == NABLA_TYPE_NVFP4 && scale->type == NABLA_TYPE_F32 &&
                            nabla_is_contiguous(scale) && nabla_nelements(scale) == (ids ? src0->ne[2] : 1)));
}

// The key is the pair (type, prec). The two fp4 types have a row for each precision, the others a
// Q8 row alone, which is why nabla_cuda_mmq_entry_of maps the precision before it searches.
struct entry_row {
    nabla_type type;
    nabla_prec prec;
    nabla_cuda_mmq_entry_fn fn;
};

// The instance units of this build; a weight type gains its row with its unit.
const entry_row entry_rows[] = {
    {NABLA_TYPE_Q4_0, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q4_0>},
    {NABLA_TYPE_Q4_1, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q4_1>},
    {NABLA_TYPE_Q1_0, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q1_0>},
    {NABLA_TYPE_Q2_0, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q2_0>},
    {NABLA_TYPE_IQ2_XXS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ2_XXS>},
    {NABLA_TYPE_IQ2_XS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ2_XS>},
    {NABLA_TYPE_IQ2_S, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ2_S>},
    {NABLA_TYPE_IQ1_M, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ1_M>},
    {NABLA_TYPE_Q2_K, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q2_K>},
    {NABLA_TYPE_Q3_K, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q3_K>},
    {NABLA_TYPE_Q6_K, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q6_K>},
    {NABLA_TYPE_IQ3_XXS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ3_XXS>},
    {NABLA_TYPE_IQ4_NL, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ4_NL>},
    {NABLA_TYPE_IQ3_S, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ3_S>},
    {NABLA_TYPE_IQ4_XS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ4_XS>},
    {NABLA_TYPE_IQ1_S, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ1_S>},
    {NABLA_TYPE_IQ1_XS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ1_XS>},
    {NABLA_TYPE_IQ1_XXS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ1_XXS>},
    {NABLA_TYPE_IQ1_XXXS, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_IQ1_XXXS>},
    {NABLA_TYPE_MXFP4, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_MXFP4, NABLA_PREC_Q8>},
    {NABLA_TYPE_MXFP4, NABLA_PREC_Q4, &mmq_type_entry<NABLA_TYPE_MXFP4, NABLA_PREC_Q4>},
    {NABLA_TYPE_NVFP4, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_NVFP4, NABLA_PREC_Q8>},
    {NABLA_TYPE_NVFP4, NABLA_PREC_Q4, &mmq_type_entry<NABLA_TYPE_NVFP4, NABLA_PREC_Q4>},
    {NABLA_TYPE_Q5_0, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q5_0>},
    {NABLA_TYPE_Q5_1, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q5_1>},
    {NABLA_TYPE_Q8_0, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q8_0>},
    {NABLA_TYPE_Q4_K, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q4_K>},
    {NABLA_TYPE_Q5_K, NABLA_PREC_Q8, &mmq_type_entry<NABLA_TYPE_Q5_K>},
};

}   // namespace

// Gives the allocated bytes behind a tensor's data, or a null address and n = 0 when there is
// nothing to clear. With 1000 data bytes in an allocation of 1128, at is data + 1000 and n is 128.
// Tensors without a buffer, or in one not marked for compute, are left alone.
void nabla_cuda_mmq_tail_to_clear(const nabla_tensor * t, void ** at, size_t * n) {
    *at = nullptr;
    *n = 0;
    if (t->buffer == nullptr || nabla_backend_buffer_get_usage(t->buffer) != NABLA_BACKEND_BUFFER_USAGE_COMPUTE) {
        return;
    }
    const size_t size_data = nabla_nbytes(t);
    const size_t size_alloc = nabla_backend_buffer_get_alloc_size(t->buffer, t);
    if (size_alloc > size_data) {
        // data + size_data is the start of the padding only if the data has no gaps and the tensor
        // owns its allocation; for a view those bytes could belong to its parent.
        NABLA_ASSERT(nabla_is_contiguously_allocated(t));
        NABLA_ASSERT(!t->view_src);
        *at = (char *) t->data + size_data;
        *n = size_alloc - size_data;
    }
}

// Lists the same 26 types as entry_rows. A new weight type needs both: the row to be launched and
// the case here to pass the path rule.
bool nabla_cuda_mmq_type_served(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0:
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q2_K:
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_NVFP4: return true;
        default: return false;
    }
}

// The path rule as a function of plain values, so it can be asked for any device and arch list.
// The tests are ordered: type and shared memory (48 KiB at least) can refuse outright, then tensor
// cores accept, and what remains is decided by the compiled arch, the column count and whether
// there are experts. n_experts <= 0 means a plain product.
bool nabla_cuda_mmq_rule_in(nabla_type type, int cc, int64_t ne11, int64_t n_experts, size_t smpbo,
                            nabla_cuda_arch_list archs) {
    if (!nabla_cuda_mmq_type_served(type)) {
        return false;
    }
    if (smpbo < 49152) {
        return false;
    }
    // An iq1_m product with 128 or more plain columns drops out of this branch and is refused
    // below: it has no experts, and ne11 is not under 64.
    if (turing_mma_available_in(cc, archs)) {
        // iq1_m's tiles lose to cuBLAS on wide plain products
        if (!(type == NABLA_TYPE_IQ1_M && n_experts <= 0 && ne11 >= 128)) {
            return true;
        }
    }
    // This is the newest compiled code the device can run, not the device's own cc. A cc 750
    // device with nothing newer than 520 in the list gets a = 520 and takes this path for expert
    // products alone.
    const int a = nabla_cuda_highest_arch_in(cc, archs);
    if (a < 610) {
        return cc >= 600 && n_experts > 0;
    }
    if (cc >= 0x100000) {
        return false;   // other vendors' devices: never discovered by this backend
    }
    if (cc < 700) {
        return true;
    }
    // Reached with cc 700 or more and no accepted tensor-core case: 63 plain columns take the
    // path, 64 do not, while an expert batch takes it at any width.
    if (ne11 < 64) {
        return true;
    }
    return n_experts > 0;
}

// Asks for the Q8 entry because every served type has one, fp4 types included; the Q4 rows are an
// extra that precision resolution may pick later.
bool nabla_cuda_should_use_mmq_on(nabla_type type, int cc, int64_t ne11, int64_t n_experts, size_t smpbo) {
    return nabla_cuda_mmq_entry_of(type, NABLA_PREC_Q8) != nullptr &&
           nabla_cuda_mmq_rule_in(type, cc, ne11, n_experts, smpbo, nabla_cuda_compiled_archs());
}

// The shared memory comes from the current device while cc comes from the caller, so cc must
// describe that same device.
bool nabla_cuda_should_use_mmq(nabla_type type, int cc, int64_t ne11, int64_t n_experts) {
    const nabla_cuda_device_info & info = nabla_cuda_info();
    // Without this test the index below would reach into an empty device list.
    if (info.device_count <= 0) {
        return false;
    }
    return nabla_cuda_should_use_mmq_on(type, cc, ne11, n_experts, info.devices[nabla_cuda_get_device()].smpbo);
}

// Case does not matter. Unset and "auto" both give UNDEFINED, which leaves the choice to the
// request and the device; an unknown word does the same after a warning, so a typo never stops a
// run.
nabla_prec nabla_cuda_mmq_parse_prec(const char * value) {
    if (value == nullptr) {
        return NABLA_PREC_UNDEFINED;
    }
    std::string v(value);
    for (char & c : v) {
        // tolower is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        c = (char) std::tolower((unsigned char) c);
    }
    if (v == "q4") {
        return NABLA_PREC_Q4;
    }
    if (v == "q8") {
        return NABLA_PREC_Q8;
    }
    if (v != "auto") {
        NABLA_LOG_WARN("%s: Unknown value for NABLA_CUDA_MMQ_PREC: '%s'. Available: 'q4', 'q8', 'auto'.\n",
                       "nabla_cuda_mmq_get_prec_env", v.c_str());
    }
    return NABLA_PREC_UNDEFINED;
}

nabla_prec nabla_cuda_mmq_get_prec_env() { return nabla_cuda_mmq_parse_prec(getenv("NABLA_CUDA_MMQ_PREC")); }

// The environment value beats the request. Q8 is final, while Q4 and UNDEFINED are treated alike:
// Q4 for fp4 weights where the device and the compiled code support it, otherwise Q8. So a Q4
// request may quietly become Q8, and the result is never UNDEFINED.
nabla_prec nabla_cuda_mmq_resolve_prec_with(nabla_type type, int32_t requested, int cc, nabla_prec env,
                                            nabla_cuda_arch_list archs) {
    const int32_t prec = env != NABLA_PREC_UNDEFINED ? (int32_t) env : requested;
    NABLA_ASSERT(prec == NABLA_PREC_UNDEFINED || prec == NABLA_PREC_Q8 || prec == NABLA_PREC_Q4);
    if (prec == NABLA_PREC_Q8) {
        return NABLA_PREC_Q8;
    }
    const bool fp4_weights = type == NABLA_TYPE_MXFP4 || type == NABLA_TYPE_NVFP4;
    // the 4-bit-activation instances have bodies only in the 12.x code, which fp4_mma_available_in
    // asks the list for
    return fp4_weights && fp4_mma_available_in(cc, archs) ? NABLA_PREC_Q4 : NABLA_PREC_Q8;
}

nabla_prec nabla_cuda_mmq_resolve_prec(nabla_type type, int32_t requested, int cc) {
    static std::once_flag once;
    static nabla_prec env = NABLA_PREC_UNDEFINED;
    // The variable is read once, under call_once for concurrent callers; changing it after the
    // first call has no effect here.
    std::call_once(once, [] { env = nabla_cuda_mmq_get_prec_env(); });
    return nabla_cuda_mmq_resolve_prec_with(type, requested, cc, env, nabla_cuda_compiled_archs());
}

// Whether the tiles fill the multiprocessors to at least 90 percent over whole waves. With J = 64,
// h = 64 and 132 multiprocessors, 4096 rows by 512 columns give 8 * 64 = 512 tiles in 4 waves of
// 132, 528 slots, 96 percent: true. With 192 columns it is 192 tiles in 264 slots, 72 percent:
// false.
bool nabla_cuda_mmq_wave_efficient_on(nabla_type type, int32_t requested, int64_t nrows, int64_t ncols, int64_t nbatch,
                                      const nabla_cuda_device_entry & dev, nabla_prec env, nabla_cuda_arch_list archs) {
    const nabla_prec p = nabla_cuda_mmq_resolve_prec_with(type, requested, dev.cc, env, archs);
    const int J = nabla_cuda_mmq_get_j_best_in(type, ncols, false, dev.cc, dev.smpbo, p, nullptr, archs);
    // J = 0 means no tile width is available, and a multiprocessor count of 0 would divide by zero
    // below.
    if (J == 0 || dev.nsm <= 0) {
        return false;
    }
    const nabla_cuda_mmq_config cfg = mmq_get_config_in(type, J, false, dev.cc, p, archs);
    const int64_t h = cfg.mmq_y / 2;
    if (h <= 0) {
        return false;
    }
    const int64_t ntiles = ceil_div(ncols, J) * ceil_div(nrows, h) * nbatch;
    const int64_t slots = ceil_div(ntiles, dev.nsm) * dev.nsm;
    // An empty product has no slots and counts as not efficient, which also keeps the division
    // defined.
    return slots > 0 && 100 * ntiles / slots >= 90;
}

// device indexes the list unchecked, so it must be a valid device number.
bool nabla_cuda_mmq_wave_efficient(nabla_type type, int32_t requested, int64_t nrows, int64_t ncols, int64_t nbatch,
                                   int device) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[device];
    static std::once_flag once;
    static nabla_prec env = NABLA_PREC_UNDEFINED;
    std::call_once(once, [] { env = nabla_cuda_mmq_get_prec_env(); });
    return nabla_cuda_mmq_wave_efficient_on(type, requested, nrows, ncols, nbatch, dev, env,
                                            nabla_cuda_compiled_archs());
}

// Checks a host fusion and reduces it to the raw pointers and values the kernels take. No fusion
// gives the default struct. A fusion without a gate must bring an x_scale, since nothing else
// would be fused; biases are fatal in either form.
nabla_cuda_mm_fusion_args_device nabla_cuda_mmq_fusion_of(const nabla_cuda_mm_fusion_args_host * fusion,
                                                          const nabla_tensor * src0, const nabla_tensor * ids) {
    nabla_cuda_mm_fusion_args_device d;
    if (fusion == nullptr) {
        return d;
    }
    NABLA_ASSERT(!fusion->x_bias && !fusion->gate_bias);
    check_scale(fusion->x_scale, src0, ids);
    check_scale(fusion->gate_scale, src0, ids);
    if (fusion->gate) {
        const nabla_tensor * gate = fusion->gate;
        // Both scales or neither: comparing the negations compares presence, not the pointers.
        NABLA_ASSERT(!fusion->x_scale == !fusion->gate_scale);
        // The kernel arguments carry just a data pointer for the gate, with src0's type and
        // strides standing for both tensors, so any difference in layout would read wrong rows.
        NABLA_ASSERT(gate->type == src0->type && nabla_are_same_shape(gate, src0) && nabla_are_same_stride(gate, src0));
        d.gate = gate->data;
        d.gate_scale = fusion->gate_scale ? (const float *) fusion->gate_scale->data : nullptr;
        d.glu_op = (int32_t) fusion->glu_op;
        d.glu_param = fusion->glu_param;
    } else {
        NABLA_ASSERT(!fusion->gate_scale && fusion->x_scale);
    }
    d.x_scale = fusion->x_scale ? (const float *) fusion->x_scale->data : nullptr;
    return d;
}

// Computes what the launch needs from tensors and dev, with no device work. Order matters inside:
// the precision is resolved before the width, and the width before the padding, tile counts and
// buffer size. The checks are fatal, so callers must have chosen this path already.
nabla_cuda_mmq_front_plan nabla_cuda_mmq_plan_front(const nabla_tensor * src0, const nabla_tensor * src1,
                                                    const nabla_tensor * ids, const nabla_tensor * dst,
                                                    const nabla_cuda_mm_fusion_args_host * fusion,
                                                    const nabla_cuda_device_entry & dev, nabla_prec env,
                                                    nabla_cuda_arch_list archs) {
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!ids || ids->type == NABLA_TYPE_I32);
    // Called for its checks; the result is dropped because the entry keeps its own copy.
    if (fusion) {
        (void) nabla_cuda_mmq_fusion_of(fusion, src0, ids);
    }
    const size_t ts_src0 = nabla_type_size(src0->type);
    const size_t ts_src1 = nabla_type_size(src1->type);
    const size_t ts_dst = nabla_type_size(dst->type);
    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0], nb0 = dst->nb[0];
    NABLA_ASSERT(nb00 == ts_src0);
    NABLA_ASSERT(nb10 == ts_src1);
    NABLA_ASSERT(nb0 == ts_dst);
    NABLA_ASSERT(!ids || ids->nb[0] == nabla_type_size(ids->type));

    nabla_cuda_mmq_front_plan p;
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // 4000 values become 4096. The multiple of 512 also keeps the byte and word divisions by 256,
    // 512 and 1024 further down exact.
    p.ne10_padded = ceil_div(ne10, 512) * 512;
    p.fallback = src0->ne[1] % 128 != 0;
    const int32_t requested = fusion ? fusion->prec_src1 : nabla_get_src_prec(dst, 1);
    p.prec = nabla_cuda_mmq_resolve_prec_with(src0->type, requested, dev.cc, env, archs);

    const int64_t n_expert_used = ids ? ids->ne[0] : 0;
    // With ids the width is chosen for the average number of routed columns per expert: 512 tokens
    // with 8 of 64 experts each give 4096 / 64 = 64 columns.
    p.n_for_width = ids ? ceil_div(ne12 * n_expert_used, src0->ne[2]) : ne11;
    p.J_best = nabla_cuda_mmq_get_j_best_in(src0->type, p.n_for_width, p.fallback, dev.cc, dev.smpbo, p.prec,
                                            &p.nthreads, archs);
    const int J_best = p.J_best;
    // J_best is 0 when no width fits, and it divides the column counts below.
    NABLA_ASSERT(J_best > 0);
    const size_t step = 4 * (size_t) p.nthreads;
    // One tile width of quantized blocks, rounded up to a multiple of 4 * nthreads bytes, and at
    // least the slack for this width. For J = 48 and 256 threads, 6912 bytes become 7168.
    p.pad_y = (J_best * (size_t) 144 + step - 1) / step * step;
    const size_t slack = nabla_cuda_mmq_y_slack_bytes(J_best);
    p.pad_y = p.pad_y > slack ? p.pad_y : slack;

    // Strides in floats, as the quantizers take them.
    p.s11 = (int64_t) (src1->nb[1] / ts_src1);
    p.s12 = (int64_t) (src1->nb[2] / ts_src1);
    p.s13 = (int64_t) (src1->nb[3] / ts_src1);
    const bool q4 = p.prec == NABLA_PREC_Q4;
    // Base address and all strides must be multiples of 32, or some column would start unaligned.
    // Only the fp4 quantizers receive this flag.
    p.aligned =
        (uintptr_t) src1->data % 32 == 0 && src1->nb[1] % 32 == 0 && src1->nb[2] % 32 == 0 && src1->nb[3] % 32 == 0;

    if (!ids) {
        p.ntj = ceil_div(dst->ne[1], J_best);
        p.ncols_y = ne11 * ne12 * ne13;
        p.quantizer = q4 ? nabla_cuda_mmq_quantizer::fp4 : nabla_cuda_mmq_quantizer::q8_1;
    } else {
        NABLA_ASSERT(ne13 == 1);
        // The token stride must be a whole number of column strides, because sis1 below counts it
        // in columns.
        NABLA_ASSERT(src1->nb[2] % src1->nb[1] == 0);
        NABLA_ASSERT(dst->nb[2] % dst->nb[1] == 0);
        const int64_t ne1 = dst->ne[1];
        NABLA_ASSERT(ne1 == n_expert_used);
        p.ncols_y = n_expert_used * ne12;
        p.ids_src1_entries = p.ncols_y;
        p.ids_dst_entries = nabla_cuda_mmq_ids_dst_entries(p.ncols_y, J_best);
        // An upper bound on the tiles: full ones plus at most one partial tile per expert. 4096
        // routed columns with J = 64 and 64 experts give 64 + 64 = 128.
        p.ntiles = (int64_t) (int32_t) ((p.ncols_y + J_best - 1) / J_best + src0->ne[2]);
        p.ntj = p.ntiles;
        // Each token has one activation column that several experts use, so a broadcast quantizer
        // is chosen, which is told the used-expert count.
        p.broadcast = ne11 == 1 && n_expert_used > 1;
        NABLA_ASSERT(ids->nb[0] == nabla_element_size(ids));
        p.si1 = (int64_t) (ids->nb[1] / nabla_element_size(ids));
        p.sis1 = (int64_t) (src1->nb[2] / src1->nb[1]);
        if (q4) {
            p.quantizer = p.broadcast ? nabla_cuda_mmq_quantizer::fp4_bcast : nabla_cuda_mmq_quantizer::fp4;
        } else {
            p.quantizer = p.broadcast ? nabla_cuda_mmq_quantizer::q8_1_bcast : nabla_cuda_mmq_quantizer::q8_1;
        }
    }
    // 144 bytes hold 128 values in q8_1 and 256 in the 4-bit form. 512 columns of 4096 values take
    // 2359296 bytes, or 1179648 with Q4, plus the padding.
    p.y_bytes = (size_t) p.ncols_y * (size_t) p.ne10_padded * 144 / (q4 ? 256 : 128) + p.pad_y;
    if (q4 && src0->type == NABLA_TYPE_NVFP4) {
        p.y_scales_floats = (size_t) p.ncols_y;
    }
    return p;
}

// Turns the plan and tensors into kernel arguments: weight strides in blocks, dst strides in
// floats, y strides in 32-bit words. With ids the routed columns form one flat list, so y has a
// single channel and sample, and the tile pointers are passed; without ids they are null.
nabla_cuda_mmq_args nabla_cuda_mmq_fill_args(const nabla_cuda_mmq_front_plan & plan, const nabla_tensor * src0,
                                             const nabla_tensor * src1, const nabla_tensor * ids,
                                             const nabla_tensor * dst, const nabla_cuda_mm_fusion_args_device & fusion,
                                             const void * y, const int32_t * ids_dst,
                                             const nabla_cuda_mm_id_tile_spec * tile_specs, const float * y_scales) {
    const uint64_t ts_src0 = nabla_type_size(src0->type);
    const uint64_t ts_dst = nabla_type_size(dst->type);
    // 144 bytes per 128 values is 144 words per 512, so 4096 values take 1152 words, or 576 with
    // Q4. It must match the layout the quantizer wrote.
    const int64_t words_per_row = plan.ne10_padded * 144 / (plan.prec == NABLA_PREC_Q4 ? 1024 : 512);
    nabla_cuda_mmq_args a;
    a.x = (const char *) src0->data;
    a.type_x = src0->type;
    a.y = (const int *) y;
    a.ids_dst = ids ? ids_dst : nullptr;
    a.tile_specs = ids ? tile_specs : nullptr;
    a.dst = (float *) dst->data;
    a.y_scales = y_scales;
    a.ncols_x = src0->ne[0];
    a.nrows_x = src0->ne[1];
    a.ncols_dst = ids ? plan.ncols_y : dst->ne[1];
    a.stride_row_x = (int64_t) ((uint64_t) src0->nb[1] / ts_src0);
    a.ncols_y = ids ? plan.ncols_y : src1->ne[1];
    a.stride_col_dst = (int64_t) ((uint64_t) dst->nb[1] / ts_dst);
    a.nchannels_x = src0->ne[2];
    a.nchannels_y = ids ? 1 : src1->ne[2];
    a.stride_channel_x = (int64_t) ((uint64_t) src0->nb[2] / ts_src0);
    a.stride_channel_y = src1->ne[1] * words_per_row;
    a.stride_channel_dst = (int64_t) ((uint64_t) dst->nb[2] / ts_dst);
    a.nsamples_x = src0->ne[3];
    a.nsamples_y = ids ? 1 : src1->ne[3];
    a.stride_sample_x = (int64_t) ((uint64_t) src0->nb[3] / ts_src0);
    a.stride_sample_y = a.stride_channel_y * src1->ne[2];
    a.stride_sample_dst = (int64_t) ((uint64_t) dst->nb[3] / ts_dst);
    a.ntj = plan.ntj;
    a.J_best = plan.J_best;
    a.fusion = fusion;
    return a;
}

// Any precision but Q4 on fp4 weights searches for the Q8 row, so UNDEFINED is accepted too. Null
// means the type has no row.
nabla_cuda_mmq_entry_fn nabla_cuda_mmq_entry_of(nabla_type type, nabla_prec prec) {
    const bool fp4_weights = type == NABLA_TYPE_MXFP4 || type == NABLA_TYPE_NVFP4;
    const nabla_prec want = fp4_weights && prec == NABLA_PREC_Q4 ? NABLA_PREC_Q4 : NABLA_PREC_Q8;
    for (const entry_row & r : entry_rows) {
        if (r.type == type && r.prec == want) {
            return r.fn;
        }
    }
    return nullptr;
}

// The launcher table's answer: the types with gate-fused instances in this build.
bool nabla_cuda_mmq_fuses_gate(nabla_type type) { return nabla_cuda_mmq_gated_launcher(type, 8) != nullptr; }

void nabla_cuda_mmq_type_switch(nabla_backend_cuda_context & ctx, const nabla_cuda_mmq_args & args, cudaStream_t stream,
                                nabla_prec prec) {
    const nabla_cuda_mmq_entry_fn fn = nabla_cuda_mmq_entry_of(args.type_x, prec);
    if (fn == nullptr) {
        NABLA_ABORT("fatal error");
    }
    fn(ctx, args, stream);
}

// ids null means a plain product, fusion null an unfused one. The call queues work on the
// context's stream and does not wait for it.
void nabla_cuda_mul_mat_q(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                          const nabla_tensor * ids, nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion) {
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!ids || ids->type == NABLA_TYPE_I32);
    const nabla_cuda_mm_fusion_args_device fusion_dev = nabla_cuda_mmq_fusion_of(fusion, src0, ids);
    cudaStream_t stream = ctx.stream();
    const int id = nabla_cuda_get_device();
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[id];
    static std::once_flag once;
    static nabla_prec env = NABLA_PREC_UNDEFINED;
    std::call_once(once, [] { env = nabla_cuda_mmq_get_prec_env(); });
    const nabla_cuda_mmq_front_plan p =
        nabla_cuda_mmq_plan_front(src0, src1, ids, dst, fusion, dev, env, nabla_cuda_compiled_archs());

    // A fused gate is read like the weights, so its padding is cleared as well.
    const nabla_tensor * padded[2] = {src0, fusion ? fusion->gate : nullptr};
    for (const nabla_tensor * t : padded) {
        if (t == nullptr) {
            continue;
        }
        void * at;
        size_t n;
        nabla_cuda_mmq_tail_to_clear(t, &at, &n);
        if (n > 0) {
            // Queued on the same stream as the product, so the zeros are in place before the
            // kernels run.
            const cudaError_t err = cudaMemsetAsync(at, 0, n, stream);
            if (err != cudaSuccess) {
                nabla_cuda_error("cudaMemsetAsync((char *) t->data + size_data, 0, size_alloc - size_data, stream)",
                                 "nabla_cuda_mul_mat_q", __FILE__, __LINE__, cudaGetErrorString(err));
            }
        }
    }

    // A kernel launch returns no status of its own; its error is picked up here, right after the
    // helper or quantizer that launched it.
    auto check_last = [] {
        const cudaError_t err = cudaGetLastError();
        if (err != cudaSuccess) {
            nabla_cuda_error("cudaGetLastError()", "nabla_cuda_mul_mat_q", __FILE__, __LINE__, cudaGetErrorString(err));
        }
    };

    nabla_cuda_pool & pool = ctx.pool(id);
    // declared in the reverse order of release: ids_src1, ids_dst, tile_specs, y, y_scales
    nabla_cuda_pool_alloc<int32_t> ids_src1(pool);
    nabla_cuda_pool_alloc<int32_t> ids_dst(pool);
    nabla_cuda_pool_alloc<nabla_cuda_mm_id_tile_spec> tile_specs(pool);
    nabla_cuda_pool_alloc<char> y(pool);
    nabla_cuda_pool_alloc<float> y_scales(pool);
    const float * x = (const float *) src1->data;
    const int64_t ne10 = src1->ne[0];
    if (ids) {
        ids_src1.alloc((size_t) p.ids_src1_entries);
        ids_dst.alloc((size_t) p.ids_dst_entries);
        tile_specs.alloc((size_t) p.ntiles);
        // Must precede the quantizer, which reads ids_src1 to find the source column of each
        // routed one, while ids_dst and tile_specs go to the product.
        nabla_cuda_launch_mm_ids_helper(pool, (const int32_t *) ids->data, ids_src1.get(), ids_dst.get(),
                                        tile_specs.get(), src0->ne[2], src1->ne[2], ids->ne[0], src1->ne[1], p.J_best,
                                        p.si1, p.sis1, p.broadcast, stream);
        check_last();
    }
    y.alloc(p.y_bytes);
    if (p.y_scales_floats > 0) {
        y_scales.alloc(p.y_scales_floats);
    }
    const int32_t * rows = ids ? ids_src1.get() : nullptr;
    const int64_t ne1q = ids ? p.ncols_y : src1->ne[1];
    const int64_t ne2q = ids ? 1 : src1->ne[2];
    const int64_t ne3q = ids ? 1 : src1->ne[3];
    // The broadcast forms take no column stride s11, as a token has one column there; they get the
    // token and used-expert counts instead.
    switch (p.quantizer) {
        case nabla_cuda_mmq_quantizer::fp4:
            nabla_cuda_quantize_mmq_fp4(x, rows, y.get(), y_scales.get(), src0->type, p.aligned, ne10, p.s11, p.s12,
                                        p.s13, p.ne10_padded, ne1q, ne2q, ne3q, stream);
            break;
        case nabla_cuda_mmq_quantizer::fp4_bcast:
            nabla_cuda_quantize_mmq_fp4_bcast(x, rows, y.get(), y_scales.get(), src0->type, p.aligned, ne10, p.s12,
                                              p.ne10_padded, src1->ne[2], p.ncols_y, ids->ne[0], stream);
            break;
        case nabla_cuda_mmq_quantizer::q8_1:
            nabla_cuda_quantize_mmq_q8_1(x, rows, y.get(), src0->type, ne10, p.s11, p.s12, p.s13, p.ne10_padded, ne1q,
                                         ne2q, ne3q, stream);
            break;
        case nabla_cuda_mmq_quantizer::q8_1_bcast:
            nabla_cuda_quantize_mmq_q8_1_bcast(x, rows, y.get(), src0->type, ne10, p.s12, p.ne10_padded, src1->ne[2],
                                               p.ncols_y, ids->ne[0], stream);
            break;
    }
    check_last();
    const nabla_cuda_mmq_args args = nabla_cuda_mmq_fill_args(p, src0, src1, ids, dst, fusion_dev, y.get(),
                                                              ids_dst.get(), tile_specs.get(), y_scales.get());
    // p.prec has to be the precision y was quantized with: the instance reads y by that layout.
    nabla_cuda_mmq_type_switch(ctx, args, stream, p.prec);
}
