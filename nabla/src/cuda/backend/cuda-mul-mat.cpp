/*
 * Chooses how a matrix product runs and dispatches it. Two selectors ask a table of family tests
 * in a fixed order and return a path without launching anything. Expert products that no family
 * accepts take the gather fallback: pairs of token and expert are sorted by expert, their
 * activation rows are gathered into a packed buffer, each expert's share is multiplied through the
 * ordinary dispatcher, and the results are scattered back. Gather and scatter must use index
 * arrays from the same sort, or results land in the wrong rows.
 */
#include "cuda-mul-mat.h"

#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "mmf/cuda-cublas.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/norm-rope/cuda-fwht.h"
#include "ops/rows/cuda-getrows.h"

#include <cstring>
#include <utility>

namespace {

// F32 weights whose node has precision 5 are kept away from the mmf family in both selectors; the
// other tests still get their turn.
bool f32_exact(const nabla_tensor * src0, const nabla_tensor * dst) {
    return src0->type == NABLA_TYPE_F32 && nabla_get_op_prec(dst) == 5;
}

}   // namespace

// With a one-row src0 the result is 1 x ne11; here the same data is described as one column of
// ne11 values, the result of src1 as matrix times src0 as vector. For ne11 = 16 and 4-byte
// elements, ne starts {16, 1} and the outer strides are 64 bytes. This holds only for a packed dst
// with ne[2] = ne[3] = 1, which the selector checks.
nabla_tensor nabla_cuda_mm_swapped_dst(const nabla_tensor * dst, int64_t ne11) {
    nabla_tensor d = *dst;
    d.ne[0] = ne11;
    d.ne[1] = 1;
    d.nb[1] = d.nb[2] = d.nb[3] = d.nb[0] * (size_t) ne11;
    return d;
}

const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_get() {
    static const nabla_cuda_mm_family_tests tests = {
        nabla_cuda_should_use_mmvf, nabla_cuda_should_use_mmf, nabla_cuda_should_use_mmq_few,
        nabla_cuda_should_use_mmvq, get_mmvq_mmid_max_batch,   nabla_cuda_should_use_mmq,
    };
    return tests;
}

// True when src0 is a view in a compute buffer whose allocation size there differs from its own
// byte count. The null test comes first because the buffer queries after it need a buffer. The
// selector sends such weights to cuBLAS whatever their type.
bool nabla_cuda_mm_src0_padded_view(const nabla_tensor * src0) {
    return src0->buffer != nullptr &&
           nabla_backend_buffer_get_usage(src0->buffer) == NABLA_BACKEND_BUFFER_USAGE_COMPUTE &&
           nabla_backend_buffer_get_alloc_size(src0->buffer, src0) != nabla_nbytes(src0) && src0->view_src != nullptr;
}

nabla_cuda_mm_path nabla_cuda_mul_mat_path(const nabla_tensor * src0, const nabla_tensor * src1,
                                           const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                           const nabla_cuda_mm_family_tests & tests) {
    const int cc = dev.cc;
    const int warp_size = dev.warp_size;
    const int64_t ne11 = src1->ne[1];
    const bool own_kernels =
        src1->type == NABLA_TYPE_F32 && dst->type == NABLA_TYPE_F32 && !nabla_cuda_mm_src0_padded_view(src0);
    if (!own_kernels) {
        return nabla_cuda_mm_path::cublas;
    }
    // The order of the tests is their priority: the first family that accepts wins, so moving a
    // test changes which kernel runs wherever two families accept the same product.
    if (tests.mmvf(src0, cc, warp_size, ne11)) {
        return nabla_cuda_mm_path::mmvf;
    }
    // One row times many columns equals src1 as matrix times src0 as vector, so the test is asked
    // about src1 with one column. Contiguity is required because nabla_cuda_mm_swapped_dst
    // rebuilds the strides as packed.
    if (src0->ne[1] == 1 && ne11 > 8 && dst->ne[2] == 1 && dst->ne[3] == 1 && src0->type == NABLA_TYPE_F32 &&
        nabla_is_contiguous(src0) && nabla_is_contiguous(src1) && nabla_is_contiguous(dst) &&
        tests.mmvf(src1, cc, warp_size, 1)) {
        return nabla_cuda_mm_path::mmvf_swapped;
    }
    if (!f32_exact(src0, dst) && tests.mmf(src0->type, cc, warp_size, src0->ne, src0->nb, src1->nb, ne11, false)) {
        return nabla_cuda_mm_path::mmf;
    }
    if (tests.mmq_few(src0, src1, nullptr, cc)) {
        return nabla_cuda_mm_path::mmq_few;
    }
    if (tests.mmvq(src0->type, cc, ne11)) {
        return nabla_cuda_mm_path::mmvq;
    }
    if (tests.mmq(src0->type, cc, ne11, 0)) {
        return nabla_cuda_mm_path::mmq;
    }
    if (src0->type == NABLA_TYPE_F8_E4M3) {
        return nabla_cuda_mm_path::fp8;
    }
    return nabla_cuda_mm_path::cublas;
}

nabla_cuda_mm_id_path nabla_cuda_mul_mat_id_path(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                                 const nabla_cuda_mm_family_tests & tests) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * ids = dst->src[2];
    const int cc = dev.cc;
    const int64_t n_tokens = dst->ne[2];
    const int64_t n_experts = src0->ne[2];
    if (tests.mmq_few(src0, src1, ids, cc)) {
        return nabla_cuda_mm_id_path::mmq_few;
    }
    // With 4 tokens, quantized weights take mmvq if the batch limit for their type is at least 4.
    // If it is lower, or with more than 8 tokens, mmq and mmf are asked next, and gather takes
    // what is left.
    if (n_tokens <= 8) {
        // float weights other than fp8 reach the matrix-vector kernels only through the fallback
        if (nabla_is_quantized(src0->type)) {
            if (n_tokens <= tests.mmvq_mmid_max_batch(src0->type, cc)) {
                return nabla_cuda_mm_id_path::mmvq;
            }
        } else if (src0->type == NABLA_TYPE_F8_E4M3) {
            if (tests.mmvf(src0, cc, dev.warp_size, n_tokens)) {
                return nabla_cuda_mm_id_path::mmvf;
            }
        }
    }
    if (tests.mmq(src0->type, cc, n_tokens, n_experts)) {
        return nabla_cuda_mm_id_path::mmq;
    }
    if (!f32_exact(src0, dst) &&
        tests.mmf(src0->type, cc, dev.warp_size, src0->ne, src0->nb, src1->nb, n_tokens, true)) {
        return nabla_cuda_mm_id_path::mmf;
    }
    return nabla_cuda_mm_id_path::gather;
}

bool nabla_cuda_mul_mat_id_needs_sync_on(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                                         const nabla_cuda_mm_family_tests & tests) {
    // Types that the dispatcher asserts against are answered with true before the selector is
    // asked. For the rest, only gather needs the host, which must read the pairs per expert back
    // to know the shape of each product.
    if (dst->src[1]->type != NABLA_TYPE_F32 || dst->type != NABLA_TYPE_F32) {
        return true;
    }
    return nabla_cuda_mul_mat_id_path(dst, dev, tests) == nabla_cuda_mm_id_path::gather;
}

bool nabla_cuda_mul_mat_id_needs_sync(const nabla_tensor * dst, int cc) {
    // Works on a copy, so that the caller's cc decides the answer without changing the shared
    // device table.
    nabla_cuda_device_entry dev = nabla_cuda_info().devices[nabla_cuda_get_device()];
    dev.cc = cc;
    return nabla_cuda_mul_mat_id_needs_sync_on(dst, dev);
}

// Picks the type the activation rows are gathered into. F32 keeps the backend's own kernels open
// to the per-expert products, since nabla_cuda_mul_mat_path requires F32 activations; F16, kept
// where fast FP16 is available, sends those products to cuBLAS.
nabla_type nabla_cuda_mm_id_gather_type(nabla_type src0_type, int cc) {
    if (nabla_is_quantized(src0_type) || src0_type == NABLA_TYPE_F8_E4M3 ||
        (src0_type == NABLA_TYPE_F16 && !nabla_cuda_fast_fp16_available(cc))) {
        return NABLA_TYPE_F32;
    }
    return src0_type;
}

// Lists the pairs expert by expert, scanning all ids once per expert, so one expert's pairs stay
// in token order. ids_to_sorted holds the src1 row for each sorted place, ids_from_sorted the
// sorted place of each pair. With 3 experts, ids {2,0} for token 0 and {0,1} for token 1, and ne11
// = sis1 = 1, they become {0,1,1,0} and {3,0,1,2}, and tokens_per_expert is {2,1,1}.
nabla_cuda_mm_ids_sorted nabla_cuda_mm_ids_sort_host(const void * ids_host, size_t nb0, size_t nb1, int64_t n_experts,
                                                     int64_t n_tokens, int64_t n_expert_used, int64_t ne11,
                                                     int64_t sis1) {
    const int64_t ne02 = n_experts;
    const int64_t ne_get_rows = n_expert_used * n_tokens;
    NABLA_ASSERT(sis1 > 0);
    nabla_cuda_mm_ids_sorted out;
    std::vector<int32_t> & ids_to_sorted_host = out.ids_to_sorted;
    ids_to_sorted_host.reserve((size_t) ne_get_rows);
    out.ids_from_sorted.assign((size_t) ne_get_rows, 0);
    out.tokens_per_expert.assign((size_t) ne02, 0);
    const char * base = (const char *) ids_host;
    for (int64_t e = 0; e < ne02; ++e) {
        for (int64_t i12 = 0; i12 < n_tokens; ++i12) {
            for (int64_t iex = 0; iex < n_expert_used; ++iex) {
                const int32_t expert_to_use = *(const int32_t *) (base + i12 * nb1 + iex * nb0);
                // An id out of range would match no pass of the outer loop, and its pair would be
                // missing from the order.
                NABLA_ASSERT(expert_to_use >= 0 && expert_to_use < ne02);
                if (expert_to_use != e) {
                    continue;
                }
                // The size before the push below is the place the pair is about to take, so the
                // two statements cannot be swapped. The remainder by ne11 lets all slots share one
                // row when ne11 is 1. With sis1 = 4 and ne11 = 2, token 3 and slot 1 give row 3 *
                // 4 + 1 = 13.
                out.ids_from_sorted[(size_t) (i12 * n_expert_used + iex)] = (int32_t) ids_to_sorted_host.size();
                // the activation row through src1's own matrix stride, also when it is padded
                ids_to_sorted_host.push_back((int32_t) (i12 * sis1 + iex % ne11));
                out.tokens_per_expert[(size_t) e] += 1;
            }
        }
    }
    NABLA_ASSERT(ids_to_sorted_host.size() == size_t(ne_get_rows));
    return out;
}

// Cuts the sorted buffers into one product per expert that has pairs. Each slice starts where the
// sizes before it end, so the loop must follow the expert order of the sort. With counts {2,0,1},
// ne10 = 4 and F32, expert 0 reads from byte 0 and expert 2 from byte 32; expert 1 gets no slice.
std::vector<nabla_cuda_mm_id_slice> nabla_cuda_mm_id_slices(const nabla_tensor * dst, nabla_type t,
                                                            const std::vector<int32_t> & tokens_per_expert,
                                                            void * src1_sorted, void * dst_sorted) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const size_t ts = nabla_type_size(t);
    std::vector<nabla_cuda_mm_id_slice> slices;
    size_t offset_src1 = 0;
    size_t offset_dst = 0;
    for (size_t e = 0; e < tokens_per_expert.size(); ++e) {
        const int64_t n = tokens_per_expert[e];
        if (n == 0) {
            continue;
        }
        nabla_cuda_mm_id_slice s;
        s.expert = (int64_t) e;

        // The weights are not copied: the slice is a view of the expert's matrix, e * nb[2] bytes
        // into src0. Setting view_src also makes it subject to nabla_cuda_mm_src0_padded_view.
        s.src0 = *src0;
        s.src0.ne[2] = 1;
        s.src0.nb[3] = s.src0.nb[2];
        s.src0.op = NABLA_OP_VIEW;
        s.src0.view_src = (nabla_tensor *) src0;
        s.src0.data = (char *) src0->data + e * src0->nb[2];

        // Starts from an empty record, so no operation or source of src1 comes along. The strides
        // are packed whatever padding src1 has, because the rows now lie in the gathered buffer.
        s.src1 = nabla_tensor{};
        s.src1.buffer = src1->buffer;
        s.src1.type = t;
        s.src1.ne[0] = ne10;
        s.src1.ne[1] = n;
        s.src1.ne[2] = 1;
        s.src1.ne[3] = 1;
        s.src1.nb[0] = ts;
        s.src1.nb[1] = (size_t) ne10 * ts;
        s.src1.nb[2] = s.src1.nb[3] = s.src1.nb[1] * (size_t) n;
        s.src1.data = (char *) src1_sorted + offset_src1;

        s.dst = nabla_tensor{};
        s.dst.buffer = dst->buffer;
        s.dst.op = NABLA_OP_MUL_MAT;
        std::memcpy(s.dst.op_params, dst->op_params, sizeof(dst->op_params));
        s.dst.type = NABLA_TYPE_F32;
        s.dst.ne[0] = ne0;
        s.dst.ne[1] = n;
        s.dst.ne[2] = 1;
        s.dst.ne[3] = 1;
        s.dst.nb[0] = sizeof(float);
        s.dst.nb[1] = sizeof(float) * (size_t) ne0;
        s.dst.nb[2] = s.dst.nb[3] = s.dst.nb[1] * (size_t) n;
        s.dst.data = (char *) dst_sorted + offset_dst;

        offset_src1 += s.src1.nb[2];
        offset_dst += s.dst.nb[2];
        slices.push_back(s);
    }
    return slices;
}

void nabla_cuda_mul_mat(nabla_backend_cuda_context & ctx, const nabla_tensor * src0, const nabla_tensor * src1,
                        nabla_tensor * dst) {
    // If the transform returns false, the product goes on to the ordinary path choice.
    if (nabla_cuda_mul_mat_fwht_applies(dst) && nabla_cuda_mul_mat_fwht(ctx, src1, dst)) {
        return;
    }
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    switch (nabla_cuda_mul_mat_path(src0, src1, dst, dev)) {
        case nabla_cuda_mm_path::mmvf: nabla_cuda_mul_mat_vec_f(ctx, src0, src1, nullptr, dst, nullptr); return;
        case nabla_cuda_mm_path::mmvf_swapped: {
            nabla_tensor d = nabla_cuda_mm_swapped_dst(dst, src1->ne[1]);
            nabla_cuda_mul_mat_vec_f(ctx, src1, src0, nullptr, &d, nullptr);
            return;
        }
        case nabla_cuda_mm_path::mmf: nabla_cuda_mul_mat_f(ctx, src0, src1, nullptr, dst); return;
        case nabla_cuda_mm_path::mmq_few: nabla_cuda_mul_mat_q_few(ctx, src0, src1, nullptr, dst); return;
        case nabla_cuda_mm_path::mmvq: nabla_cuda_mul_mat_vec_q(ctx, src0, src1, nullptr, dst, nullptr); return;
        case nabla_cuda_mm_path::mmq: nabla_cuda_mul_mat_q(ctx, src0, src1, nullptr, dst, nullptr); return;
        case nabla_cuda_mm_path::fp8:
            // A false return leaves the product to the cuBLAS call after the switch.
            if (nabla_cuda_mul_mat_fp8(ctx, src0, src1, dst, nullptr)) {
                return;
            }
            break;
        case nabla_cuda_mm_path::cublas: break;
    }
    nabla_cuda_mul_mat_cublas(ctx, src0, src1, dst);
}

void nabla_cuda_mul_mat_id(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * ids = dst->src[2];
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[nabla_cuda_get_device()];
    switch (nabla_cuda_mul_mat_id_path(dst, dev)) {
        case nabla_cuda_mm_id_path::mmq_few: nabla_cuda_mul_mat_q_few(ctx, src0, src1, ids, dst); return;
        case nabla_cuda_mm_id_path::mmvq: nabla_cuda_mul_mat_vec_q(ctx, src0, src1, ids, dst, nullptr); return;
        case nabla_cuda_mm_id_path::mmvf: nabla_cuda_mul_mat_vec_f(ctx, src0, src1, ids, dst, nullptr); return;
        case nabla_cuda_mm_id_path::mmq: nabla_cuda_mul_mat_q(ctx, src0, src1, ids, dst, nullptr); return;
        case nabla_cuda_mm_id_path::mmf: nabla_cuda_mul_mat_f(ctx, src0, src1, ids, dst); return;
        case nabla_cuda_mm_id_path::gather: break;
    }

    // The expert-gather fallback: one product per expert over its gathered activation rows.
    const int cc = dev.cc;
    const size_t nb11 = src1->nb[1];
    const size_t nb12 = src1->nb[2];
    const size_t nb1 = dst->nb[1];
    const size_t nb2 = dst->nb[2];
    NABLA_ASSERT(nabla_cuda_mul_mat_id_needs_sync(dst, cc));
    // Gather and scatter address rows by index, so a matrix stride must be a whole number of rows.
    // With nb11 = 64 and nb12 = 256, sis1 is 4, even if each matrix has only 2 rows.
    NABLA_ASSERT(nb12 % nb11 == 0);
    NABLA_ASSERT(nb2 % nb1 == 0);

    cudaStream_t stream = ctx.stream();
    const int64_t ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne0 = dst->ne[0];
    const int64_t n_expert_used = dst->ne[1];
    const int64_t n_tokens = dst->ne[2];
    const int64_t ne_get_rows = n_expert_used * n_tokens;
    const int64_t sis1 = (int64_t) (nb12 / nb11);
    const nabla_type t = nabla_cuda_mm_id_gather_type(src0->type, cc);

    nabla_cuda_pool & pool = ctx.pool();
    // One allocation holds both index arrays back to back, the gather's in the first half and the
    // scatter's in the second; the host branch relies on this to upload them in one copy.
    nabla_cuda_pool_alloc<int32_t> ids_buf_dev(pool, 2 * (size_t) ne_get_rows);
    int32_t * ids_to_sorted = ids_buf_dev.ptr;
    int32_t * ids_from_sorted = ids_buf_dev.ptr + ne_get_rows;
    nabla_cuda_pool_alloc<char> src1_sorted(pool, (size_t) (ne10 * ne_get_rows) * nabla_type_size(t));
    nabla_cuda_pool_alloc<float> dst_sorted(pool, (size_t) (ne0 * ne_get_rows));
    std::vector<int32_t> tokens_per_expert((size_t) ne02, 0);

    // The device sort is given only a row stride for ids, counted in int32 values, so ids must be
    // packed along the first dimension. Other layouts take the host sort, which honours both
    // strides.
    if (ids->type == NABLA_TYPE_I32 && ids->nb[0] == nabla_type_size(ids->type) &&
        nabla_cuda_mm_ids_use_counting_sort(ne02, n_tokens, n_expert_used)) {
        nabla_cuda_pool_alloc<int32_t> ids_dst(pool, (size_t) ne_get_rows);
        nabla_cuda_pool_alloc<int32_t> expert_bounds_dev(pool, (size_t) ne02 + 1);
        const int64_t si1 = (int64_t) (ids->nb[1] / nabla_type_size(ids->type));
        NABLA_ASSERT(sis1 > 0);
        nabla_cuda_mm_ids_counting_sort(pool, (const int32_t *) ids->data, ids_to_sorted, ids_dst.ptr,
                                        expert_bounds_dev.ptr, ne02, n_tokens, n_expert_used, ne11, si1, sis1, false,
                                        stream);
        CUDA_CHECK(cudaGetLastError());
        // The bounds are running totals with one entry more than there are experts: {0,2,2,3}
        // gives the counts {2,0,1}. The copy is asynchronous, so the stream is waited for before
        // the host reads them.
        std::vector<int32_t> expert_bounds_host((size_t) ne02 + 1);
        // clang-format off
        CUDA_CHECK(cudaMemcpyAsync(expert_bounds_host.data(), expert_bounds_dev.ptr, (ne02 + 1)*sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
        // clang-format on
        CUDA_CHECK(cudaStreamSynchronize(stream));
        NABLA_ASSERT(expert_bounds_host[ne02] == ne_get_rows);
        NABLA_ASSERT(expert_bounds_host[0] == 0);
        for (int64_t e = 0; e < ne02; ++e) {
            tokens_per_expert[(size_t) e] = expert_bounds_host[(size_t) e + 1] - expert_bounds_host[(size_t) e];
        }
        // The scatter needs the sorted place of each pair, the inverse of the permutation left in
        // ids_dst.
        nabla_cuda_mm_ids_invert(ids_dst.ptr, ids_from_sorted, ne_get_rows, stream);
        CUDA_CHECK(cudaGetLastError());
    } else {
        std::vector<char> ids_host(nabla_nbytes(ids));
        CUDA_CHECK(cudaMemcpyAsync(ids_host.data(), ids->data, nabla_nbytes(ids), cudaMemcpyDeviceToHost, stream));
        CUDA_CHECK(cudaStreamSynchronize(stream));
        nabla_cuda_mm_ids_sorted sorted = nabla_cuda_mm_ids_sort_host(ids_host.data(), ids->nb[0], ids->nb[1], ne02,
                                                                      n_tokens, n_expert_used, ne11, sis1);
        // Appending the second array matches the layout of ids_buf_dev. This host vector ends with
        // the branch, so the upload is waited for before leaving it.
        std::vector<int32_t> ids_to_sorted_host = std::move(sorted.ids_to_sorted);
        ids_to_sorted_host.insert(ids_to_sorted_host.end(), sorted.ids_from_sorted.begin(),
                                  sorted.ids_from_sorted.end());
        // clang-format off
        CUDA_CHECK(cudaMemcpyAsync(ids_buf_dev.ptr, ids_to_sorted_host.data(), 2*ne_get_rows*sizeof(int32_t), cudaMemcpyHostToDevice, stream));
        // clang-format on
        CUDA_CHECK(cudaStreamSynchronize(stream));
        tokens_per_expert = std::move(sorted.tokens_per_expert);
    }

    const nabla_cuda_get_rows_call gather =
        nabla_cuda_mm_id_gather_call(src1, ids_to_sorted, src1_sorted.ptr, t, ne_get_rows);
    get_rows_cuda(gather.src0, gather.src0_type, (const int32_t *) gather.src1, gather.dst, gather.dst_type,
                  gather.ne00, gather.nb01, gather.nb02, gather.nb03, gather.ne10, gather.ne11, gather.ne12,
                  gather.nb10, gather.nb11, gather.nb12, gather.nb1, gather.nb2, gather.nb3, stream);
    CUDA_CHECK(cudaGetLastError());

    // Each product passes through the ordinary dispatcher with its pair count as ne11, so two
    // experts of one node can take different paths.
    for (nabla_cuda_mm_id_slice & s :
         nabla_cuda_mm_id_slices(dst, t, tokens_per_expert, src1_sorted.ptr, dst_sorted.ptr)) {
        nabla_cuda_mul_mat(ctx, &s.src0, &s.src1, &s.dst);
        CUDA_CHECK(cudaGetLastError());
    }

    // Row j of the result is read from row ids_from_sorted[j] of dst_sorted, which returns each
    // product to its token and slot: with {3,0,1,2}, the first result row comes from sorted row 3.
    const nabla_cuda_get_rows_call scatter = nabla_cuda_mm_id_scatter_call(dst, dst_sorted.ptr, ids_from_sorted);
    get_rows_cuda(scatter.src0, scatter.src0_type, (const int32_t *) scatter.src1, scatter.dst, scatter.dst_type,
                  scatter.ne00, scatter.nb01, scatter.nb02, scatter.nb03, scatter.ne10, scatter.ne11, scatter.ne12,
                  scatter.nb10, scatter.nb11, scatter.nb12, scatter.nb1, scatter.nb2, scatter.nb3, stream);
}
