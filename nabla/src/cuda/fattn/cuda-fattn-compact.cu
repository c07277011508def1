// The sparse path's mask compaction: per query row, the list of key positions its mask leaves open.
#include "cuda-fattn-launch.cuh"

void nabla_cuda_flash_attn_ext_compact_mask(const nabla_tensor * mask, int * lists, int * counts, int64_t ne01,
                                            int ncols1, int64_t n_kv_max, cudaStream_t stream) {
    const nabla_cuda_fattn_compact_plan plan = nabla_cuda_fattn_compact_plan_of(mask, ne01, ncols1);
    const nabla_cuda_launch_params lp = {plan.grid, dim3(256, 1, 1), 0, stream};
    const auto kernel = ncols1 == 1       ? flash_attn_mask_to_sparse_indices<1, false>
                        : plan.need_check ? flash_attn_mask_to_sparse_indices<8, true>
                                          : flash_attn_mask_to_sparse_indices<8, false>;
    nabla_cuda_kernel_launch(kernel, lp, (const half *) mask->data, lists, counts, (int) mask->ne[0], (int) ne01,
                             (int) n_kv_max, (long long) (mask->nb[1] / 2), (long long) (mask->nb[3] / 2));
    CUDA_CHECK(cudaGetLastError());
}
