#pragma once
// The CUDA backend's PAD_REFLECT_1D (dimension 0 padded on both sides with the row's mirror image,
// the edge element not repeated) and ROLL (a cyclic shift in each of the four dimensions), F32.
// The plans are host functions; the index maps one thread applies are written once for the device
// and the host.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "core/cuda-fastdiv.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <stdint.h>

#include <vector>

// The most blocks one reflect-padding launch puts along grid x.
#define NABLA_CUDA_PAD_REFLECT_MAX_GRID_X 16777215u

// One launch of the reflect padding: blocks [offset, offset + blocks) of the flat block index.
struct nabla_cuda_pad_reflect_launch {
    uint32_t offset;
    uint32_t blocks;
};

// What the kernel reads besides the pointers and the block offset, in its parameter order.
struct nabla_cuda_pad_reflect_args {
    int64_t ne0, ne00;    // destination and source row lengths
    uint3 ne01_fd;        // fast-division triple of the row count ne01
    int64_t ne02, ne03;   // grid y and z
    uint64_t nb0[4];      // source byte strides
    uint64_t nb[4];       // destination byte strides
    int p0, p1;
};

struct nabla_cuda_pad_reflect_plan {
    nabla_cuda_pad_reflect_args args;
    uint64_t nblocks;   // ne01 * ceil(ne0 / 256)
    std::vector<nabla_cuda_pad_reflect_launch> launches;
};

// The launches covering nblocks blocks once each, at most NABLA_CUDA_PAD_REFLECT_MAX_GRID_X apiece.
std::vector<nabla_cuda_pad_reflect_launch> nabla_cuda_pad_reflect_split(uint32_t nblocks);

// Fatal on other types than F32 ("src0->type == NABLA_TYPE_F32", "dst->type == NABLA_TYPE_F32"), a
// row count the fast division does not take, a destination row of another length than ne00 + p0 +
// p1 ("ne0 == ne00 + p0 + p1") and more blocks than 32 bits count ("nblocks <= UINT32_MAX").
// Whether the planners below take a PAD_REFLECT_1D or ROLL node: f32 in and out; a reflection whose
// rows are the source's plus both pads in at most 2^32 - 1 blocks; a roll of the source's shape in
// at most 2^31 - 1 blocks.
bool nabla_cuda_pad_roll_supported(const nabla_tensor * node);
nabla_cuda_pad_reflect_plan nabla_cuda_plan_pad_reflect_1d(const nabla_tensor * dst);

// The source column of destination column i0: the mirror image about the first and the last
// element, neither repeated.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_pad_reflect_column(int64_t i0, int64_t ne00, int p0) {
    const int64_t r = i0 - p0;
    if (r < 0) {
        return -r;
    }
    if (r < ne00) {
        return r;
    }
    return 2 * (ne00 - 1) - r;
}

// What thread t of block (bx, by, bz) of one launch with the given block offset does: block bx +
// offset walks the rows ne01 first, the 256-wide tiles of dimension 0 second.
NABLA_HOST_DEVICE inline void nabla_cuda_pad_reflect_thread(const char * src, char * dst,
                                                            const nabla_cuda_pad_reflect_args & p, uint32_t bx,
                                                            uint32_t by, uint32_t bz, uint32_t t, uint32_t block_dim,
                                                            uint32_t offset) {
    const uint32_t b = bx + offset;
    const uint32_t tile = nabla_cuda_fastdiv(b, p.ne01_fd);
    const uint32_t i1 = b - tile * p.ne01_fd.z;
    const int64_t i0 = (int64_t) tile * block_dim + t;
    const int64_t i2 = by, i3 = bz;
    if (i0 >= p.ne0 || i1 >= p.ne01_fd.z || i2 >= p.ne02 || i3 >= p.ne03) {
        return;
    }
    const int64_t col = nabla_cuda_pad_reflect_column(i0, p.ne00, p.p0);
    const float * in = (const float *) (src + col * p.nb0[0] + i1 * p.nb0[1] + i2 * p.nb0[2] + i3 * p.nb0[3]);
    float * out = (float *) (dst + i0 * p.nb[0] + i1 * p.nb[1] + i2 * p.nb[2] + i3 * p.nb[3]);
#if defined(__CUDA_ARCH__)
    *out = __ldg(in);
#else
    *out = *in;
#endif
}

struct nabla_cuda_roll_plan {
    int64_t ne[4];     // sizes (source and destination)
    uint64_t nb0[4];   // source byte strides
    int s[4];          // shifts
    int64_t n;         // elements
    dim3 grid;         // ceil(n / 256) blocks of 256 threads
};

// Fatal unless the source is F32 ("dst->src[0]->type == NABLA_TYPE_F32") of the destination's
// shape ("nabla_are_same_shape(dst->src[0], dst)"), and unless the block count fits grid x
// ("blocks <= INT32_MAX").
nabla_cuda_roll_plan nabla_cuda_plan_roll(const nabla_tensor * dst);

// The source index of destination index i in a dimension of n under shift s (-n < s < n).
NABLA_HOST_DEVICE inline int64_t nabla_cuda_roll_wrap(int64_t i, int s, int64_t n) {
    int64_t d = i - s;
    if (d < 0) {
        d += n;
    } else if (d >= n) {
        d -= n;
    }
    return d;
}

// What the thread of flat destination index idx does; nothing at idx >= n.
NABLA_HOST_DEVICE inline void nabla_cuda_roll_thread(const float * src, float * dst, int64_t idx,
                                                     const nabla_cuda_roll_plan & p) {
    if (idx >= p.n) {
        return;
    }
    const int64_t i0 = idx % p.ne[0];
    const int64_t i1 = (idx / p.ne[0]) % p.ne[1];
    const int64_t i2 = (idx / (p.ne[0] * p.ne[1])) % p.ne[2];
    const int64_t i3 = (idx / (p.ne[0] * p.ne[1] * p.ne[2])) % p.ne[3];
    const int64_t d0 = nabla_cuda_roll_wrap(i0, p.s[0], p.ne[0]);
    const int64_t d1 = nabla_cuda_roll_wrap(i1, p.s[1], p.ne[1]);
    const int64_t d2 = nabla_cuda_roll_wrap(i2, p.s[2], p.ne[2]);
    const int64_t d3 = nabla_cuda_roll_wrap(i3, p.s[3], p.ne[3]);
    const int64_t at = (int64_t) ((d0 * p.nb0[0] + d1 * p.nb0[1] + d2 * p.nb0[2] + d3 * p.nb0[3]) / 4);
#if defined(__CUDA_ARCH__)
    dst[idx] = __ldg(src + at);
#else
    dst[idx] = src[at];
#endif
}

// The launchers (pad-reflect.cu, roll.cu).
void pad_reflect_1d_f32_cuda(const void * src, void * dst, const nabla_cuda_pad_reflect_plan & p, cudaStream_t stream);
void roll_f32_cuda(const float * src, float * dst, const nabla_cuda_roll_plan & p, cudaStream_t stream);
const void * nabla_cuda_pad_reflect_kernel();
const void * nabla_cuda_roll_kernel();

void nabla_cuda_op_pad_reflect_1d(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_roll(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
