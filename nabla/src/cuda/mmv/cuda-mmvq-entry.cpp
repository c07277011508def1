/*
 * Turns one quantized matrix-vector product over tensors into device work: it checks the operands,
 * fills a kernel request, quantizes the float activations to q8_1 and queues the kernel. Planning
 * is kept apart from acting: nabla_cuda_mmvq_plan_entry only computes pointers, sizes and strides,
 * and nabla_cuda_mul_mat_vec_q_with then carries the plan out through an ops interface. The clear,
 * the quantization and the kernel go to one stream in that order, since the kernel reads what the
 * first two write. Passing ids selects the expert layout, in which dimensions 1 and 2 of the
 * activations and the result swap roles.
 */
#include "cuda-mmvq-entry.h"

#include "cuda-mm-paths.h"
#include "cuda-mmvq-kernels.h"
#include "cuda-q8-1-rows.h"

#include "base/nabla-impl.h"

#include <climits>

namespace {

// Counts and strides reach the kernels in 32 bits; one that does not fit would wrap.
int32_t narrow_i32(int64_t v, const char * name) {
    if (v > INT32_MAX || v < INT32_MIN) {
        NABLA_ABORT("NABLA_ASSERT(%s <= INT32_MAX) failed", name);
    }
    return (int32_t) v;
}

// Needs a request named r in scope. The field name is turned into text so that an abort tells
// which count or stride did not fit.
#define MMVQ_NARROW(field, value) r.field = narrow_i32((int64_t) (value), #field)

// Aborts on a fusion the kernels cannot compute. It runs before the device copy of the fusion
// arguments is made, and fusion must not be null.
void check_fusion(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                  const nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion, int cc) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne2 = dst->ne[2];
    const size_t nb01 = src0->nb[1];
    // With ids, dimension 2 of the result counts tokens, and the limit depends on the weight type
    // and the device's compute capability. Without ids, a fused product may have one result column
    // only.
    NABLA_ASSERT(!ids || dst->ne[2] <= get_mmvq_mmid_max_batch(src0->type, cc));
    NABLA_ASSERT(ids || dst->ne[1] == 1);
    NABLA_ASSERT((fusion->x_scale == nullptr && fusion->gate_scale == nullptr) || src0->type == NABLA_TYPE_NVFP4);
    if (fusion->shared_up) {
        NABLA_ASSERT(ids && fusion->gate && fusion->shared_gate && fusion->shared_dst);
        // The shared expert runs with expert index 0 and the bias offset of expert 0, so a bias or
        // scale given here would be applied to it as if it were that expert.
        NABLA_ASSERT(!fusion->x_bias && !fusion->gate_bias && !fusion->x_scale && !fusion->gate_scale);
        NABLA_ASSERT(ne11 == 1 && ne03 == 1 && ne13 == 1);
        NABLA_ASSERT(fusion->shared_up->type == src0->type && fusion->shared_gate->type == src0->type);
        NABLA_ASSERT(nabla_are_same_shape(fusion->shared_up, fusion->shared_gate));
        NABLA_ASSERT(nabla_is_contiguous(fusion->shared_up) && nabla_is_contiguous(fusion->shared_gate));
        NABLA_ASSERT(fusion->shared_up->ne[0] == ne00 && fusion->shared_up->ne[1] == ne01);
        // The kernels step through the shared weights with the row stride of src0, so both must
        // have the same bytes per row.
        NABLA_ASSERT(fusion->shared_up->nb[1] == nb01 && nabla_is_matrix(fusion->shared_up));
        NABLA_ASSERT(fusion->shared_dst->type == NABLA_TYPE_F32 && nabla_is_contiguous(fusion->shared_dst));
        NABLA_ASSERT(fusion->shared_dst->ne[0] == ne0 && fusion->shared_dst->ne[1] == ne2);
    }
    nabla_cuda_mm_fusion_check_operands(fusion, src0, ids, dst);
    // The epilogues compute these units only; any other would be stored as the plain product.
    NABLA_ASSERT(!fusion->gate || nabla_cuda_mm_fusion_glu_supported(fusion->glu_op));
}

}   // namespace

// Computes everything the launch needs without touching the device. The address of the quantized
// activations is still unknown at this point, so the caller fills it in after allocating.
nabla_cuda_mmvq_entry_plan nabla_cuda_mmvq_plan_entry(const nabla_tensor * src0, const nabla_tensor * src1,
                                                      const nabla_tensor * ids, const nabla_tensor * dst,
                                                      const nabla_cuda_mm_fusion_args_host * fusion, int cc) {
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(!ids || ids->type == NABLA_TYPE_I32);

    const size_t ts_src0 = nabla_type_size(src0->type);
    const size_t ts_src1 = nabla_type_size(src1->type);
    const size_t ts_dst = nabla_type_size(dst->type);
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // Elements must be packed within a row: the strides below are byte strides divided by the
    // element size, and the kernels index blocks and floats directly.
    NABLA_ASSERT(nb00 == ts_src0);
    NABLA_ASSERT(nb10 == ts_src1);
    NABLA_ASSERT(nb0 == ts_dst);
    NABLA_ASSERT(!ids || ids->nb[0] == nabla_type_size(ids->type));
    // This token limit holds for any product with ids; check_fusion adds its own limit for fused
    // ones.
    NABLA_ASSERT(!ids || ne12 <= MMVQ_MAX_BATCH_SIZE);

    nabla_cuda_mmvq_entry_plan plan;
    nabla_cuda_mmvq_request & r = plan.request;
    r.fusion = nabla_cuda_mm_fusion_device_of(nullptr);
    if (fusion) {
        check_fusion(src0, src1, ids, dst, fusion, cc);
        r.fusion = nabla_cuda_mm_fusion_device_of(fusion);
        if (fusion->shared_up) {
            nabla_cuda_mm_fusion_set_shared(r.fusion, *fusion, ts_dst);
        }
    }

    // Kernels read whole weight blocks up to the padded row end: in a compute buffer the bytes past
    // the data may hold what an earlier tensor left there.
    if (src0->buffer != nullptr && nabla_backend_buffer_get_usage(src0->buffer) == NABLA_BACKEND_BUFFER_USAGE_COMPUTE) {
        const size_t size_data = nabla_nbytes(src0);
        const size_t size_alloc = nabla_backend_buffer_get_alloc_size(src0->buffer, src0);
        if (size_alloc > size_data) {
            // The tail is taken to start right after the data, which holds only for a contiguous
            // allocation. In a view, those bytes could belong to the parent tensor and clearing
            // them would destroy its values.
            NABLA_ASSERT(nabla_is_contiguously_allocated(src0));
            NABLA_ASSERT(!src0->view_src);
            plan.clear_at = (char *) src0->data + size_data;
            plan.clear_bytes = size_alloc - size_data;
        }
    }

    // Rounds the row length up to a multiple of 512: 1000 values become 1024, which is 32 q8_1
    // blocks. At 36 bytes per 32 values such a row takes 1152 bytes. Multiplying before dividing
    // loses nothing, as the padded length is a multiple of 32.
    const int64_t ne10_padded = (ne10 + 511) / 512 * 512;
    plan.q8_1_bytes = (size_t) ((uint64_t) ne10_padded * (uint64_t) ne13 * (uint64_t) ne12 * (uint64_t) ne11 * 36 / 32);
    plan.quantize = {(const float *) src1->data,
                     ne10,
                     (int64_t) (nb11 / ts_src1),
                     (int64_t) (nb12 / ts_src1),
                     (int64_t) (nb13 / ts_src1),
                     ne10_padded,
                     ne11,
                     ne12,
                     ne13};

    // Strides of the quantized activations count q8_1 blocks, not bytes, because the kernels add
    // them to a block_q8_1 pointer.
    const int64_t s11q = ne10_padded / 32;
    const int64_t s12q = s11q * ne11;
    r.vx = src0->data;
    r.type = src0->type;
    r.ids = ids ? (const int32_t *) ids->data : nullptr;
    r.dst = (float *) dst->data;
    MMVQ_NARROW(ncols_x, ne00);
    MMVQ_NARROW(nrows_x, ne01);
    // With ids the columns are tokens and the channels are expert slots. A result of shape 4096 x
    // 8 x 32 gives 32 columns and 8 channels with ids, but 8 columns and 32 channels without. The
    // column and channel strides below must swap along with the counts.
    MMVQ_NARROW(ncols_dst, ids ? ne2 : ne1);
    // Weight strides count blocks; the kernels multiply them by the block size to get back to
    // bytes.
    MMVQ_NARROW(stride_row_x, nb01 / ts_src0);
    MMVQ_NARROW(stride_col_y, ids ? s12q : s11q);
    MMVQ_NARROW(stride_col_dst, (ids ? nb2 : nb1) / ts_dst);
    MMVQ_NARROW(nchannels_x, ne02);
    MMVQ_NARROW(nchannels_y, ids ? ne11 : ne12);
    MMVQ_NARROW(nchannels_dst, ids ? ne1 : ne2);
    MMVQ_NARROW(stride_channel_x, nb02 / ts_src0);
    MMVQ_NARROW(stride_channel_y, ids ? s11q : s12q);
    MMVQ_NARROW(stride_channel_dst, (ids ? nb1 : nb2) / ts_dst);
    MMVQ_NARROW(nsamples_x, ne03);
    MMVQ_NARROW(nsamples_dst, ne3);
    MMVQ_NARROW(stride_sample_x, nb03 / ts_src0);
    MMVQ_NARROW(stride_sample_y, s12q * ne12);
    MMVQ_NARROW(stride_sample_dst, nb3 / ts_dst);
    // Counted in ids, not bytes: the expert of token t in slot c is read at t * ids_stride + c.
    MMVQ_NARROW(ids_stride, ids ? ids->nb[1] / nabla_type_size(ids->type) : 0);
    return plan;
}

// Both plans are made before any device work, so a failed check there aborts with nothing queued.
void nabla_cuda_mul_mat_vec_q_with(nabla_cuda_mmvq_device_ops & ops, const nabla_cuda_device_entry & dev,
                                   nabla_cuda_arch_list archs, const nabla_tensor * src0, const nabla_tensor * src1,
                                   const nabla_tensor * ids, nabla_tensor * dst,
                                   const nabla_cuda_mm_fusion_args_host * fusion) {
    nabla_cuda_mmvq_entry_plan plan = nabla_cuda_mmvq_plan_entry(src0, src1, ids, dst, fusion, dev.cc);
    nabla_cuda_mmvq_launch_plan launch = nabla_cuda_mmvq_plan_launch(plan.request, dev, archs);
    const cudaStream_t stream = ops.stream();
    if (plan.clear_bytes > 0) {
        // Must come before the kernel on the same stream, or the kernel could read stale bytes in
        // the padding of the last row.
        ops.clear(plan.clear_at, plan.clear_bytes, stream);
    }
    // This object must stay in scope until queue has been called, since the quantization writes
    // its memory and the kernel reads it.
    nabla_cuda_pool_alloc<char> q8_1(ops.pool(), plan.q8_1_bytes);
    ops.quantize_q8_1(plan.quantize, q8_1.get(), stream);
    launch.args.vy = q8_1.get();
    ops.queue(launch, stream);
}

namespace {

// Carries out the device steps on a real backend context. It keeps only a reference, so the
// context must outlive it.
struct runtime_ops final : nabla_cuda_mmvq_device_ops {
    nabla_backend_cuda_context & ctx;

    explicit runtime_ops(nabla_backend_cuda_context & ctx) : ctx(ctx) {}

    cudaStream_t stream() override { return ctx.stream(); }

    nabla_cuda_pool & pool() override { return ctx.pool(); }

    void clear(void * at, size_t n, cudaStream_t stream) override {
        const cudaError_t err = cudaMemsetAsync(at, 0, n, stream);
        if (err != cudaSuccess) {
            nabla_cuda_error("cudaMemsetAsync((char *) src0->data + size_data, 0, size_alloc - size_data, stream)",
                             "nabla_cuda_mul_mat_vec_q", __FILE__, __LINE__, cudaGetErrorString(err));
        }
    }

    void quantize_q8_1(const nabla_cuda_q8_1_request & q, void * vy, cudaStream_t stream) override {
        nabla_cuda_quantize_q8_1(q.x, vy, q.ne00, q.s01, q.s02, q.s03, q.ne0, q.ne1, q.ne2, q.ne3, stream);
    }

    void queue(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t stream) override {
        const nabla_cuda_mmvq_launch_fn fn = nabla_cuda_mmvq_launcher(plan.key);
        // A key without a launcher aborts here instead of leaving dst unwritten.
        NABLA_ASSERT(fn != nullptr);
        fn(plan, stream);
    }
};

}   // namespace

void nabla_cuda_mul_mat_vec_q(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * ids, nabla_tensor * dst,
                              const nabla_cuda_mm_fusion_args_host * fusion) {
    runtime_ops ops(ctx);
    // Limits and kernel choice follow the currently selected CUDA device, so the device of ctx
    // must be the current one when this is called.
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[nabla_cuda_get_device()];
    nabla_cuda_mul_mat_vec_q_with(ops, dev, nabla_cuda_compiled_archs(), src0, src1, ids, dst, fusion);
}
