// What the fusion matcher (fusion/cuda-fusion.cpp, cuda-mm-fusion.cpp) reaches beside the graph in
// a build without the CUDA backend: the product families' decisions, the broadcast chains' record,
// and the launch switch's entries. The programs that link the matcher run its match step with
// decisions of their own and take each run's kernel through its own plan; an entry of the switch
// is never called, and the backend's decisions or a broadcast chain are never asked about (the
// padded-view test answers for the programs' weights). They are weak, so that a program's or the
// library's own definitions take their place.
#include "backend/cuda-mul-mat.h"
#include "mmq/cuda-mmq-front.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/elementwise/cuda-binbcast-threads.h"
#include "ops/elementwise/cuda-binbcast.h"
#include "ops/elementwise/cuda-concat-store.h"
#include "ops/elementwise/cuda-snake.h"
#include "ops/elementwise/cuda-unary.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/model/cuda-loop-ctrl.h"
#include "ops/norm-rope/cuda-norm.h"
#include "ops/norm-rope/cuda-rope.h"
#include "ops/recurrent/cuda-gdn.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/recurrent/cuda-ssm.h"
#include "ops/routing/cuda-topk-moe.h"
#include "ops/softmax/cuda-fused-ew.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Shared end of the stubs that must not run. Because it is [[noreturn]], a stub that promises a
// reference, a bool, an enum or a whole tensor can end in this call without making up a return
// value, and the compiler does not complain of a missing return. The argument is the stub's own
// name as a string literal, so a new stub copied from a neighbour needs its text changed too, or
// the message points at the wrong function.
[[noreturn]] void not_linked(const char * what) {
    // The text goes to stderr, which is unbuffered by the C standard library's rules, so the name
    // is already out when the abort below ends the process; abort itself need not flush buffered
    // streams.
    std::fprintf(stderr, "%s is not linked into this emulator program\n", what);
    // Stopping here, instead of returning, keeps a test from going on with a result no kernel
    // computed. No destructors or atexit handlers run.
    std::abort();
}

}   // namespace

// the product families' decisions
__attribute__((weak)) const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_get() {
    // The result is a reference, so returning would need a real object behind it; ending in the
    // reporter avoids building a table of decisions that nobody made.
    not_linked("nabla_cuda_mm_family_tests_get");
}
// the programs' weights are whole tensors of host buffers of their own, never padded views
__attribute__((weak)) bool nabla_cuda_mm_src0_padded_view(const nabla_tensor *) { return false; }
// Unlike the padded-view answer above, no precision would be a neutral one here: whatever value
// came back would be taken as a decision. So the stub stops.
__attribute__((weak)) nabla_prec nabla_cuda_mmq_get_prec_env() { not_linked("nabla_cuda_mmq_get_prec_env"); }
// The parameter types have to match the header's declaration exactly. C++ puts them into the
// symbol name, so a changed type here would define a separate overload and leave the declared
// function without this fallback.
__attribute__((weak)) bool nabla_cuda_mmq_wave_efficient_on(nabla_type, int32_t, int64_t, int64_t, int64_t,
                                                            const nabla_cuda_device_entry &, nabla_prec,
                                                            nabla_cuda_arch_list) {
    // Both true and false would steer the caller, so neither is returned.
    not_linked("nabla_cuda_mmq_wave_efficient_on");
}
// A yes or no about one type; returning false would silently drop a fusion and true would claim
// one, so it stops like the query before it.
__attribute__((weak)) bool nabla_cuda_mmq_fuses_gate(nabla_type) { not_linked("nabla_cuda_mmq_fuses_gate"); }

// the broadcast chains' record
__attribute__((weak)) nabla_tensor nabla_cuda_fused_binbcast_record(nabla_tensor * const *, int) {
    // The record is returned by value, and a zeroed tensor could pass for a real one further on,
    // so nothing is returned.
    not_linked("nabla_cuda_fused_binbcast_record");
}

// the launch switch's entries
__attribute__((weak)) void nabla_cuda_mul_mat_vec_f(nabla_backend_cuda_context &, const nabla_tensor *,
                                                    const nabla_tensor *, const nabla_tensor *, nabla_tensor *,
                                                    const nabla_cuda_mm_fusion_args_host *) {
    // The arguments stay unnamed throughout these entries: none is read, so null pointers or empty
    // tensors make no difference, and no unused-parameter warning arises.
    not_linked("nabla_cuda_mul_mat_vec_f");
}
// Same parameter list as the _f entry above; only the function name tells the two symbols apart,
// and the printed name tells which one was reached.
__attribute__((weak)) void nabla_cuda_mul_mat_vec_q(nabla_backend_cuda_context &, const nabla_tensor *,
                                                    const nabla_tensor *, const nabla_tensor *, nabla_tensor *,
                                                    const nabla_cuda_mm_fusion_args_host *) {
    not_linked("nabla_cuda_mul_mat_vec_q");
}
__attribute__((weak)) void nabla_cuda_mul_mat_q(nabla_backend_cuda_context &, const nabla_tensor *,
                                                const nabla_tensor *, const nabla_tensor *, nabla_tensor *,
                                                const nabla_cuda_mm_fusion_args_host *) {
    not_linked("nabla_cuda_mul_mat_q");
}
// This product entry returns a bool where the _q ones return void, so a caller can act on its
// answer; aborting gives it none.
__attribute__((weak)) bool nabla_cuda_mul_mat_fp8(nabla_backend_cuda_context &, const nabla_tensor *,
                                                  const nabla_tensor *, nabla_tensor *, const nabla_tensor *) {
    not_linked("nabla_cuda_mul_mat_fp8");
}
__attribute__((weak)) void nabla_cuda_op_clip_rows(nabla_backend_cuda_context &, const nabla_tensor *,
                                                   const nabla_tensor *, const nabla_tensor *, float, float, float,
                                                   float, nabla_tensor *) {
    not_linked("nabla_cuda_op_clip_rows");
}
__attribute__((weak)) void nabla_cuda_op_concat_store(nabla_backend_cuda_context &, const nabla_tensor *, int, int,
                                                      nabla_tensor *) {
    not_linked("nabla_cuda_op_concat_store");
}
__attribute__((weak)) void nabla_cuda_op_conv_res_fused(nabla_backend_cuda_context &, const nabla_tensor *,
                                                        const nabla_tensor *, float, float, nabla_tensor *, bool) {
    not_linked("nabla_cuda_op_conv_res_fused");
}
// The const on a pointed-to tensor is part of the signature. Here the first tensor is mutable and
// the next two are const, and the order must stay as declared.
__attribute__((weak)) void nabla_cuda_op_dsv4_hc_post(nabla_backend_cuda_context &, nabla_tensor *,
                                                      const nabla_tensor *, const nabla_tensor *) {
    not_linked("nabla_cuda_op_dsv4_hc_post");
}
__attribute__((weak)) void nabla_cuda_op_fused_norm_scale(nabla_backend_cuda_context &, nabla_tensor *,
                                                          nabla_tensor *) {
    not_linked("nabla_cuda_op_fused_norm_scale");
}
__attribute__((weak)) void nabla_cuda_op_fused_rms_norm_mul(nabla_backend_cuda_context &, nabla_tensor *,
                                                            nabla_tensor *) {
    not_linked("nabla_cuda_op_fused_rms_norm_mul");
}
__attribute__((weak)) void nabla_cuda_op_fused_rms_norm_mul_add(nabla_backend_cuda_context &, nabla_tensor *,
                                                                nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_fused_rms_norm_mul_add");
}
__attribute__((weak)) void nabla_cuda_op_fused_rms_norm_mul_rope(nabla_backend_cuda_context &, nabla_tensor *,
                                                                 nabla_tensor *, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_fused_rms_norm_mul_rope");
}
__attribute__((weak)) void nabla_cuda_op_fused_sqr(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_fused_sqr");
}
// Seven const tensors come before the one mutable tensor; dropping or adding one would give a
// different symbol.
__attribute__((weak)) void nabla_cuda_op_loop_ctrl(nabla_backend_cuda_context &, const nabla_tensor *,
                                                   const nabla_tensor *, const nabla_tensor *, const nabla_tensor *,
                                                   const nabla_tensor *, const nabla_tensor *, const nabla_tensor *,
                                                   nabla_tensor *) {
    not_linked("nabla_cuda_op_loop_ctrl");
}
__attribute__((weak)) void nabla_cuda_op_norm(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *,
                                              nabla_tensor *) {
    not_linked("nabla_cuda_op_norm");
}
__attribute__((weak)) void nabla_cuda_op_rope_fused(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_rope_fused");
}
__attribute__((weak)) void nabla_cuda_op_situ(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *,
                                              float, float, float, float, float, float, float, float, nabla_tensor *) {
    not_linked("nabla_cuda_op_situ");
}
__attribute__((weak)) void nabla_cuda_op_snake(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *,
                                               const nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_snake");
}
__attribute__((weak)) void nabla_cuda_op_softcap(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_softcap");
}
__attribute__((weak)) void nabla_cuda_op_ssm_conv(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *,
                                                  nabla_tensor *) {
    not_linked("nabla_cuda_op_ssm_conv");
}
// The state destination comes by const reference, and its type is taken from the included header;
// the stub never looks inside it.
__attribute__((weak)) void nabla_cuda_op_ssm_scan_fused(nabla_backend_cuda_context &, nabla_tensor *,
                                                        const nabla_cuda_ssm_state_dst &) {
    not_linked("nabla_cuda_op_ssm_scan_fused");
}
__attribute__((weak)) void nabla_cuda_op_gated_delta_net_fused(nabla_backend_cuda_context &, nabla_tensor *,
                                                               const nabla_cuda_gdn_state_dst &) {
    not_linked("nabla_cuda_op_gated_delta_net_fused");
}
__attribute__((weak)) void nabla_cuda_op_topk_moe(nabla_backend_cuda_context &, const nabla_tensor *, nabla_tensor *,
                                                  nabla_tensor *, const nabla_tensor *, const nabla_tensor *,
                                                  const nabla_tensor *, const nabla_cuda_topk_moe_pattern &) {
    not_linked("nabla_cuda_op_topk_moe");
}
__attribute__((weak)) void nabla_cuda_op_unary_mul(nabla_backend_cuda_context &, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_unary_mul");
}
// A full specialization of a function template is an ordinary function, not an inline one. Without
// the weak attribute, another definition of the same specialization in the program would be a
// duplicate symbol at link time.
template <>
__attribute__((weak)) void nabla_cuda_op_fused_binbcast<nabla_cuda_bcast::op_add>(nabla_backend_cuda_context &,
                                                                                  nabla_tensor *, int) {
    // The message leaves out the operator, so op_add and op_mul print the same text; a stack trace
    // shows which of them was called.
    not_linked("nabla_cuda_op_fused_binbcast");
}
// op_mul needs its own definition, since the op_add specialization above covers that one operator
// alone.
template <>
__attribute__((weak)) void nabla_cuda_op_fused_binbcast<nabla_cuda_bcast::op_mul>(nabla_backend_cuda_context &,
                                                                                  nabla_tensor *, int) {
    not_linked("nabla_cuda_op_fused_binbcast");
}
// When the matcher's code gains a call to another entry, a stub of this form is needed for it
// here, or a program that links the matcher without the real definition fails with an undefined
// symbol.
__attribute__((weak)) void nabla_cuda_op_moe_weighted_reduction(nabla_backend_cuda_context &, nabla_tensor *,
                                                                nabla_tensor *, nabla_tensor *, nabla_tensor *) {
    not_linked("nabla_cuda_op_moe_weighted_reduction");
}
