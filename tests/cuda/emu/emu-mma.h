#pragma once
// The tensor-core and matrix-load instructions on the emulator (included by emu-device.h): each
// is a warp collective over all 32 lanes. A lane's registers reach the others through shuffles,
// every lane rebuilds the whole operands from the instruction's fragment layout and computes its
// own share of the result. The 8-bit layouts are the project's own (mmq/cuda-mmq-mma.h); the
// 16-bit and tf32 ones are those of the PTX ISA (lane l, g = l / 4, t = l mod 4), as
// ptx/cuda-ptx-mma.cuh documents them.
//
// Integer products are exact (int32 sums that wrap as the instruction's do). Float products: each
// product of two f16, bf16 or tf32 values is exact in f32; they are added onto the accumulator in
// f32 one at a time in increasing k, the order the emulator states (the ISA gives none).
//
// cp.async: the copy happens at the wait (wait_all, or wait_group once at most n groups are
// younger), so a read of the destination before the wait sees the old bytes.
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>

namespace nabla_emu {

void mma_m16n8k32_s8(int (&c)[4], const int (&a)[4], const int (&b)[2]);
void mma_m16n8k16_s8(int (&c)[4], int a0, int a1, int b);
void mma_m8n8k16_s8(int (&c)[2], int a, int b);
void mma_m16n8k16_f16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1);
void mma_m16n8k16_f16_f16(uint32_t (&d)[2], const uint32_t (&a)[4], uint32_t b0, uint32_t b1);
void mma_m16n8k16_bf16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1);
void mma_m16n8k8_tf32_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1);
// nmat matrices (1, 2 or 4) of 8x8 16-bit values; p is this lane's row address.
void ldmatrix(uint32_t * r, int nmat, const void * p, bool trans);
uint32_t movmatrix_trans(uint32_t x);
void cp_async(void * smem, const void * gmem, int bytes);
void cp_async_commit();
void cp_async_wait_group(int n);
void cp_async_wait_all();

}   // namespace nabla_emu
