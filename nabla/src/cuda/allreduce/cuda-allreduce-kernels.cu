#include "cuda-allreduce-elem.h"
#include "cuda-allreduce-kernels.h"

#include <cstring>

namespace {

template <typename W> struct alignas(16) ar_group { W v[nabla_cuda_ar_group<W>::n]; };

// One element the peer wrote, read past the caches.
template <typename W> __device__ W load_peer(const W * p) {
    W w;
    if constexpr (sizeof(W) == 4) {
        const float f = __ldcv(reinterpret_cast<const float *>(p));
        memcpy(&w, &f, sizeof(w));
    } else {
        const unsigned short u = __ldcv(reinterpret_cast<const unsigned short *>(p));
        memcpy(&w, &u, sizeof(w));
    }
    return w;
}

}   // namespace

// Publishes src on the wire in this GPU's staging, meets the peer through the arrival cells (one
// 64-byte word per block: block b of each side waits only for the peer's block b, which published
// the same elements) and adds the peer's values in place.
template <typename T, typename W>
__global__ void nabla_cuda_ar_kernel(const T * src, T * dst, W * own, const W * peer, int n, int * own_cell,
                                     int * peer_cell, int sequence) {
    using E = nabla_cuda_ar_elem<T, W>;
    constexpr int G = nabla_cuda_ar_group<W>::n;
    const int groups = n / G;
    const int first = blockIdx.x * blockDim.x + threadIdx.x;
    const int stride = gridDim.x * blockDim.x;

    for (int g = first; g < groups; g += stride) {
        ar_group<W> pack;
#pragma unroll
        for (int j = 0; j < G; ++j) {
            pack.v[j] = E::to_wire(src[g * G + j]);
        }
        *reinterpret_cast<ar_group<W> *>(own + g * G) = pack;
    }
    if (blockIdx.x == 0) {
        for (int k = groups * G + threadIdx.x; k < n; k += blockDim.x) {
            own[k] = E::to_wire(src[k]);
        }
    }
    __threadfence_system();
    __syncthreads();

    if (threadIdx.x == 0) {
        volatile int * mine = own_cell + blockIdx.x * NABLA_CUDA_AR_CELL_WORD_STRIDE;
        volatile int * theirs = peer_cell + blockIdx.x * NABLA_CUDA_AR_CELL_WORD_STRIDE;
        *mine = sequence;
        __threadfence_system();
        while (*theirs != sequence) {
            __nanosleep(100);
        }
    }
    __syncthreads();
    __threadfence_system();

    // the peer wrote these bytes from another device: read past the caches
    for (int g = first; g < groups; g += stride) {
        const uint4 raw = __ldcv(reinterpret_cast<const uint4 *>(peer + g * G));
        ar_group<W> pack;
        memcpy(&pack, &raw, sizeof(pack));
#pragma unroll
        for (int j = 0; j < G; ++j) {
            dst[g * G + j] = E::sum(src[g * G + j], pack.v[j]);
        }
    }
    if (blockIdx.x == 0) {
        for (int k = groups * G + threadIdx.x; k < n; k += blockDim.x) {
            dst[k] = E::sum(src[k], load_peer(peer + k));
        }
    }
}

template <typename T, typename S> __global__ void nabla_cuda_ar_add_kernel(T * dst, const S * src, int n) {
    for (int k = blockIdx.x * blockDim.x + threadIdx.x; k < n; k += gridDim.x * blockDim.x) {
        dst[k] = nabla_cuda_ar_elem<T, S>::sum(dst[k], src[k]);
    }
}

namespace {

template <typename T, typename W>
void launch_exchange(dim3 grid, dim3 block, const nabla_cuda_ar_kernel_args & a, cudaStream_t stream) {
    nabla_cuda_ar_kernel<T, W><<<grid, block, 0, stream>>>((const T *) a.data, (T *) a.data, (W *) a.own_stage,
                                                           (const W *) a.peer_stage, a.n, a.own_cell, a.peer_cell,
                                                           a.sequence);
}

template <typename T, typename S>
void launch_add(dim3 grid, dim3 block, const nabla_cuda_ar_add_args & a, cudaStream_t stream) {
    nabla_cuda_ar_add_kernel<T, S><<<grid, block, 0, stream>>>((T *) a.dst, (const S *) a.src, a.n);
}

}   // namespace

void nabla_cuda_ar_launch_kernel(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_kernel_args & a,
                                 cudaStream_t stream) {
    switch (t) {
        case nabla_cuda_ar_transport::f32: launch_exchange<float, float>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::f32_as_bf16: launch_exchange<float, nv_bfloat16>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::f16: launch_exchange<half, half>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::bf16: launch_exchange<nv_bfloat16, nv_bfloat16>(grid, block, a, stream); break;
    }
}

void nabla_cuda_ar_launch_add(nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_add_args & a,
                              cudaStream_t stream) {
    switch (t) {
        case nabla_cuda_ar_transport::f32: launch_add<float, float>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::f32_as_bf16: launch_add<float, nv_bfloat16>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::f16: launch_add<half, half>(grid, block, a, stream); break;
        case nabla_cuda_ar_transport::bf16: launch_add<nv_bfloat16, nv_bfloat16>(grid, block, a, stream); break;
    }
}
