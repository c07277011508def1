// The FP8 product's activation quantization: partial maxima of |x| per block, their maximum in
// one block, then one thread per element writing its e4m3 code densely in src1's element order.
#include "mmf/cuda-fp8.h"
#include "core/cuda-block-reduce.cuh"

namespace {

__device__ inline float fp8_src_at(const fp8_abs_src & s, int64_t i) {
    const int64_t i0 = i % s.ne10;
    int64_t r = i / s.ne10;
    const int64_t i1 = r % s.ne11;
    r /= s.ne11;
    const int64_t i2 = r % s.ne12;
    const int64_t i3 = r / s.ne12;
    return s.src[i0 + i1 * s.s11 + i2 * s.s12 + i3 * s.s13];
}

__global__ void fp8_amax_partials(const fp8_abs_src s, const int64_t n, float * __restrict__ partials) {
    __shared__ float buf[32];
    float amax = 0.0f;
    for (int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x; i < n; i += (int64_t) gridDim.x * blockDim.x) {
        amax = fmaxf(amax, fabsf(fp8_src_at(s, i)));
    }
    amax = nabla_cuda_block_max<256>(amax, buf);
    if (threadIdx.x == 0) {
        partials[blockIdx.x] = amax;
    }
}

__global__ void fp8_amax_final(const float * __restrict__ partials, const int64_t nparts, float * __restrict__ amax) {
    __shared__ float buf[32];
    float v = 0.0f;
    for (int64_t i = threadIdx.x; i < nparts; i += blockDim.x) {
        v = fmaxf(v, partials[i]);
    }
    v = nabla_cuda_block_max<256>(v, buf);
    if (threadIdx.x == 0) {
        *amax = v;
    }
}

__global__ void quantize_fp8_e4m3(const fp8_abs_src s, uint8_t * __restrict__ q, const float * __restrict__ amax,
                                  float * __restrict__ scale_out, const int64_t n) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const float scale = nabla_cuda_fp8_scale(*amax);
    if (i == 0) {
        *scale_out = scale;
    }
    if (i < n) {
        q[i] = nabla_cuda_fp8_quantize_elem(fp8_src_at(s, i), scale);
    }
}

}   // namespace

void nabla_cuda_fp8_quantize_launch(const fp8_abs_src & src, const nabla_cuda_fp8_plan & p, float * partials,
                                    float * amax, float * scale, uint8_t * q, cudaStream_t stream) {
    fp8_amax_partials<<<(uint32_t) p.nparts, 256, 0, stream>>>(src, p.nelements, partials);
    fp8_amax_final<<<1, 256, 0, stream>>>(partials, p.nparts, amax);
    quantize_fp8_e4m3<<<(uint32_t) p.nblocks, 256, 0, stream>>>(src, q, amax, scale, p.nelements);
}
