// The mask-tile classifier of the banded tensor-core kernel.
#include "cuda-fattn-banded-mma.cuh"

__global__ void __launch_bounds__(256)
    flash_attn_ext_banded_mma_tile_flags(const char * mask, uint8_t * flags, const int64_t n_q, const int64_t n_kv,
                                         const int q_tile, const int64_t mask_ne2, const uint64_t nbm1,
                                         const uint64_t nbm2, const uint64_t nbm3) {
    constexpr int KT = NABLA_CUDA_BANDED_KV_TILE;
    const int64_t kt = blockIdx.x, qt = blockIdx.y, z = blockIdx.z;
    const char * m = mask + (z % mask_ne2) * nbm2 + (z / mask_ne2) * nbm3;
    const int64_t i0 = qt * q_tile, j0 = kt * KT;
    const int64_t ni = n_q - i0 < q_tile ? n_q - i0 : q_tile;
    const int64_t nj = n_kv - j0 < KT ? n_kv - j0 : KT;
    bool all_masked = true, all_zero = true;
    for (int64_t idx = threadIdx.x; idx < ni * nj; idx += blockDim.x) {
        const int64_t i = i0 + idx / nj, j = j0 + idx % nj;
        const float v = nabla_cuda_banded_load(m + i * nbm1 + 2 * j, NABLA_TYPE_F16);
        all_masked = all_masked && v == -INFINITY;
        all_zero = all_zero && v == 0.0f;
    }
    all_masked = __syncthreads_and(all_masked);
    all_zero = __syncthreads_and(all_zero);
    if (threadIdx.x == 0) {
        const uint8_t f = all_masked ? NABLA_CUDA_BANDED_TILE_MASKED
                          : all_zero ? NABLA_CUDA_BANDED_TILE_ZERO
                                     : NABLA_CUDA_BANDED_TILE_MIXED;
        flags[(z * gridDim.y + qt) * gridDim.x + kt] = f;
    }
}

void nabla_cuda_banded_tile_flags_start(const nabla_cuda_banded_flag_args & a, nabla_cuda_banded_dim grid,
                                        cudaStream_t stream) {
    const dim3 g((unsigned) grid.x, (unsigned) grid.y, (unsigned) grid.z);
    flash_attn_ext_banded_mma_tile_flags<<<g, 256, 0, stream>>>(a.mask, a.flags, a.n_q, a.n_kv, a.q_tile, a.mask_ne2,
                                                                a.mask_nb[1], a.mask_nb[2], a.mask_nb[3]);
}
