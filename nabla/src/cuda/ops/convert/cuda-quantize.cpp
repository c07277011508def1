// The activation quantizers' launchers: the plan's checks and geometry, then the instance it names.
#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "cuda-quantize-kernels.h"

// Template arguments must be compile-time constants, so the run-time layout and flag select one of
// six instantiations here. Any other layout gives a null pointer, and the launchers below call the
// result without testing it, so the plan has to carry one of the three enum values. A new layout
// needs its own case with both bcast forms.
nabla_cuda_quantize_mmq_q8_1_fn nabla_cuda_quantize_mmq_q8_1_instance(int layout, bool bcast) {
    switch (layout) {
        case MMQ_Q8_1_DS_LAYOUT_D4:
            return bcast ? nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_D4, true>
                         : nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_D4, false>;
        case MMQ_Q8_1_DS_LAYOUT_DS4:
            return bcast ? nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_DS4, true>
                         : nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_DS4, false>;
        case MMQ_Q8_1_DS_LAYOUT_D2S6:
            return bcast ? nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_D2S6, true>
                         : nabla_cuda_quantize_mmq_q8_1_launch<MMQ_Q8_1_DS_LAYOUT_D2S6, false>;
        default: return nullptr;
    }
}

// Takes no layout because the mxfp4 launch is specialised on the broadcast flag alone.
nabla_cuda_quantize_mxfp4_fn nabla_cuda_quantize_mxfp4_instance(bool bcast) {
    return bcast ? nabla_cuda_quantize_mxfp4_launch<true> : nabla_cuda_quantize_mxfp4_launch<false>;
}

// Two independent flags make four instantiations, with bcast as the first template argument and
// aligned as the second. Both are plain bools, so swapping them would still compile and pick the
// wrong kernel.
nabla_cuda_quantize_nvfp4_fn nabla_cuda_quantize_nvfp4_instance(bool bcast, bool aligned) {
    if (bcast) {
        return aligned ? nabla_cuda_quantize_nvfp4_launch<true, true> : nabla_cuda_quantize_nvfp4_launch<true, false>;
    }
    return aligned ? nabla_cuda_quantize_nvfp4_launch<false, true> : nabla_cuda_quantize_nvfp4_launch<false, false>;
}

// Only D4 and DS4 have a few-column launch. D2S6 gives null like an unknown value, so a layout
// that is valid for the tile blocks is not automatically valid here.
nabla_cuda_quantize_few_fn nabla_cuda_quantize_few_instance(int layout) {
    switch (layout) {
        case MMQ_Q8_1_DS_LAYOUT_D4: return nabla_cuda_quantize_few_launch<MMQ_Q8_1_DS_LAYOUT_D4>;
        case MMQ_Q8_1_DS_LAYOUT_DS4: return nabla_cuda_quantize_few_launch<MMQ_Q8_1_DS_LAYOUT_DS4>;
        default: return nullptr;
    }
}

// Accepts the same two layouts as the plain few-column selector, but the launch behind it has a
// different signature with ids and tile descriptors, hence the separate function type.
nabla_cuda_quantize_few_id_fn nabla_cuda_quantize_few_id_instance(int layout) {
    switch (layout) {
        case MMQ_Q8_1_DS_LAYOUT_D4: return nabla_cuda_quantize_few_id_launch<MMQ_Q8_1_DS_LAYOUT_D4>;
        case MMQ_Q8_1_DS_LAYOUT_DS4: return nabla_cuda_quantize_few_id_launch<MMQ_Q8_1_DS_LAYOUT_DS4>;
        default: return nullptr;
    }
}

void nabla_cuda_quantize_q8_1(const float * x, void * vy, int64_t ne00, int64_t s01, int64_t s02, int64_t s03,
                              int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream) {
    // The plan is built first because its checks are fatal, so bad extents stop here before any
    // work is enqueued. ne2 and ne3 go only to the plan; the launch receives them through the
    // geometry it returns.
    const nabla_cuda_quantize_plan p = nabla_cuda_plan_quantize_q8_1(ne0, ne1, ne2, ne3);
    nabla_cuda_quantize_q8_1_launch(p, x, vy, ne00, s01, s02, s03, ne0, (uint32_t) ne1, stream);
}

void nabla_cuda_quantize_mmq_q8_1(const float * x, const int32_t * ids, void * vy, nabla_type type_src0, int64_t ne00,
                                  int64_t s01, int64_t s02, int64_t s03, int64_t ne0, int64_t ne1, int64_t ne2,
                                  int64_t ne3, cudaStream_t stream) {
    const nabla_cuda_quantize_plan p = nabla_cuda_plan_quantize_mmq_q8_1(type_src0, ne00, ne0, ne1, ne2, ne3);
    // The layout comes from the plan, which is given the weight type, so the caller never chooses
    // it. The 0 after ne2 is the n_expert_used slot, which the broadcast form fills.
    nabla_cuda_quantize_mmq_q8_1_instance(p.layout, false)(p, x, ids, vy, ne00, s01, s02, s03, ne0, (uint32_t) ne1,
                                                           (uint32_t) ne2, 0, stream);
}

void nabla_cuda_quantize_mmq_q8_1_bcast(const float * x, const int32_t * ids, void * vy, nabla_type type_src0,
                                        int64_t ne00, int64_t s02, int64_t ne0, int64_t n_tokens, int64_t ne1,
                                        int64_t n_expert_used, cudaStream_t stream) {
    // The plan is given n_tokens while the launch gets ne1, since each source row is quantized
    // once but stored several times. With 8 tokens and 2 experts used, the plan sees 8 and the
    // launch sees ne1 = 16 and n_expert_used = 2.
    const nabla_cuda_quantize_plan p = nabla_cuda_plan_quantize_mmq_q8_1_bcast(type_src0, ne00, ne0, n_tokens);
    // A token has a single row, so s01 and s03 are 0, ne2 is 1, and s02 alone steps from token to
    // token.
    nabla_cuda_quantize_mmq_q8_1_instance(p.layout, true)(p, x, ids, vy, ne00, 0, s02, 0, ne0, (uint32_t) ne1, 1,
                                                          (uint32_t) n_expert_used, stream);
}

void nabla_cuda_quantize_mmq_fp4(const float * x, const int32_t * ids, void * vy, float * scale, nabla_type type_src0,
                                 bool aligned, int64_t ne00, int64_t s01, int64_t s02, int64_t s03, int64_t ne0,
                                 int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream) {
    // The plan only learns whether a scale buffer was given, not its address.
    const nabla_cuda_quantize_plan p =
        nabla_cuda_plan_quantize_mmq_fp4(type_src0, scale != nullptr, aligned, ne00, ne0, ne1, ne2, ne3);
    // The plan decides between the two fp4 styles. Only the nvfp4 launch takes the scale pointer,
    // and its instance follows p.aligned, the plan's answer, rather than the aligned argument.
    if (p.nvfp4) {
        nabla_cuda_quantize_nvfp4_instance(false, p.aligned)(p, x, ids, vy, scale, ne00, s01, s02, s03, ne0, ne1, ne2,
                                                             0, stream);
        return;
    }
    nabla_cuda_quantize_mxfp4_instance(false)(p, x, ids, vy, ne00, s01, s02, s03, ne0, (uint32_t) ne1, (uint32_t) ne2,
                                              0, stream);
}

void nabla_cuda_quantize_mmq_fp4_bcast(const float * x, const int32_t * ids, void * vy, float * scale,
                                       nabla_type type_src0, bool aligned, int64_t ne00, int64_t s02, int64_t ne0,
                                       int64_t n_tokens, int64_t ne1, int64_t n_expert_used, cudaStream_t stream) {
    // As in the q8_1 broadcast, the plan counts tokens and the launch counts stored columns.
    const nabla_cuda_quantize_plan p =
        nabla_cuda_plan_quantize_mmq_fp4_bcast(type_src0, scale != nullptr, aligned, ne00, ne0, n_tokens);
    if (p.nvfp4) {
        // Zero s01 and s03 and an ne2 of 1 describe one row per token, for both fp4 styles.
        nabla_cuda_quantize_nvfp4_instance(true, p.aligned)(p, x, ids, vy, scale, ne00, 0, s02, 0, ne0, ne1, 1,
                                                            (uint32_t) n_expert_used, stream);
        return;
    }
    nabla_cuda_quantize_mxfp4_instance(true)(p, x, ids, vy, ne00, 0, s02, 0, ne0, (uint32_t) ne1, 1,
                                             (uint32_t) n_expert_used, stream);
}

void nabla_cuda_quantize_mmq_few_q8_1(const float * x, void * vy, int layout, int64_t ne00, int64_t s01, int64_t s02,
                                      int64_t s03, int64_t ne1, int64_t ne2, int64_t ne3, cudaStream_t stream) {
    // The caller names the layout here instead of a weight type, and it passes through the plan's
    // checks before it selects an instance.
    const nabla_cuda_quantize_plan p = nabla_cuda_plan_quantize_mmq_few_q8_1(layout, ne00, ne1, ne2, ne3);
    nabla_cuda_quantize_few_instance(p.layout)(p, x, vy, ne00, s01, s02, s03, (uint32_t) ne1, (uint32_t) ne2, stream);
}

void nabla_cuda_quantize_mmq_few_id_q8_1(const float * x, const int32_t * ids, void * vy, int32_t * tiles, int layout,
                                         int64_t ne00, int64_t s01, int64_t s02, int64_t ne11, int64_t n_experts,
                                         int64_t n_expert_used, int64_t n_tokens, int64_t s_ids, int64_t max_tiles,
                                         cudaStream_t stream) {
    // The shared memory size belongs to the device current on the calling thread, so that must be
    // the device the stream runs on; otherwise the plan would be sized for the wrong hardware.
    const size_t smpb = nabla_cuda_info().devices[nabla_cuda_get_device()].smpb;
    const nabla_cuda_quantize_plan p =
        nabla_cuda_plan_quantize_mmq_few_id_q8_1(layout, ne00, n_experts, n_expert_used, n_tokens, smpb);
    // max_tiles and ne11 are not part of the plan's input, so the plan cannot check them; they
    // reach the launch directly.
    nabla_cuda_quantize_few_id_instance(p.layout)(p, x, ids, vy, tiles, ne00, s01, s02, (uint32_t) ne11,
                                                  (uint32_t) n_experts, (uint32_t) n_expert_used, s_ids,
                                                  (uint32_t) max_tiles, stream);
}
