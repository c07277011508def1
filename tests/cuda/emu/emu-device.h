#pragma once
// What an emulated unit is compiled with (included before its first line): CUDA's keywords,
// built-in variables, barriers, warp collectives, atomics and intrinsics for the host compiler.
// Results are those the CUDA documentation gives: exact where it is exact (conversions, integer
// intrinsics, IEEE operations); the approximate functions (__expf, __fdividef, rsqrtf, ...) return
// the correctly rounded or C library value, which lies within their documented error.
#include "emu-runtime.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

#define NABLA_CUDA_EMU 1
// The kernels' device branches are the ones that run (an asm statement among them sits in a wrapper
// with a host branch under NABLA_CUDA_EMU), as on the emulated device of compute capability 8.9;
// the toolkit's headers above took their host paths. A program whose kernels only an older device
// runs compiles them for that device's architecture (NABLA_EMU_CUDA_ARCH).
#ifndef NABLA_EMU_CUDA_ARCH
#define NABLA_EMU_CUDA_ARCH 890
#endif
#define __CUDA_ARCH__ NABLA_EMU_CUDA_ARCH
// the list a stub kernel's message names: the emulated device's own
#define NABLA_CUDA_ARCH_TEXT "890 (host emulator)"
// and so are the parts of the shared headers written for nvcc only
#define __CUDACC__ 1

// A unit built with flush-to-zero (-ftz=true, --use_fast_math) says so with NABLA_EMU_UNIT_FTZ=1.
#ifndef NABLA_EMU_UNIT_FTZ
#define NABLA_EMU_UNIT_FTZ 0
#endif

#undef __global__
#undef __device__
#undef __host__
#undef __shared__
#undef __constant__
#undef __managed__
#undef __forceinline__
#undef __launch_bounds__
#undef __grid_constant__
#define __global__
#define __device__
#define __host__
#define __managed__
#define __constant__
#define __grid_constant__
#define __forceinline__ inline
#define __launch_bounds__(...)
// Static shared memory: one variable per kernel instance, all in one section that every block
// starts with poisoned (so a read before any write shows); blocks live at once (a cooperative
// launch) each keep their own copy of the section, swapped in when one of its threads runs.
#define __shared__ static __attribute__((section("nabla_emu_shared")))
// Dynamic shared memory, exactly the launch's bytes in an allocation of their own.
#define NABLA_EMU_DYNAMIC_SHARED(T, name) T * const name = (T *) ::nabla_emu::dynamic_shared()

#undef threadIdx
#undef blockIdx
#undef blockDim
#undef gridDim
#undef warpSize
#define threadIdx (::nabla_emu::thread_idx())
#define blockIdx  (::nabla_emu::block_idx())
#define blockDim  (::nabla_emu::block_dim())
#define gridDim   (::nabla_emu::grid_dim())
#define warpSize  32

#define NABLA_EMU_CHEVRON(...) ::nabla_emu::chevron(NABLA_EMU_UNIT_FTZ != 0, __FILE__, __LINE__, __VA_ARGS__)

// Barriers.
#define __syncthreads()        ((void) ::nabla_emu::barrier(::nabla_emu::bar::sync, 1, __FILE__, __LINE__))
#define __syncthreads_count(p) ::nabla_emu::barrier(::nabla_emu::bar::count, (p) != 0, __FILE__, __LINE__)
#define __syncthreads_and(p)   ::nabla_emu::barrier(::nabla_emu::bar::all, (p) != 0, __FILE__, __LINE__)
#define __syncthreads_or(p)    ::nabla_emu::barrier(::nabla_emu::bar::any, (p) != 0, __FILE__, __LINE__)
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::nabla_emu::collective(::nabla_emu::coll::syncwarp, mask, 0, 0, 32);
}
// Cooperative groups: the kernels use only the grid-wide sync, and the toolkit's header would take
// its device paths here, so it is replaced by this.
#define _COOPERATIVE_GROUPS_H_
namespace cooperative_groups {
struct grid_group {
    void sync() const { ::nabla_emu::grid_sync(); }
};
inline grid_group this_grid() { return {}; }
}   // namespace cooperative_groups
#define cudaLaunchCooperativeKernel(kernel, ...) \
    ::nabla_emu::cooperative_launch(NABLA_EMU_UNIT_FTZ != 0, __FILE__, __LINE__, kernel, __VA_ARGS__)
inline void __threadfence() {}
inline void __threadfence_block() {}
// the only fence that matters here: between the host threads of two emulated devices
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
[[noreturn]] inline void __trap() { ::nabla_emu::trap("__trap"); }
// a spin on another device's flag gives that device's host thread its turn
inline void __nanosleep(unsigned) { std::this_thread::yield(); }

// Warp collectives over values of up to 8 bytes.
namespace nabla_emu {
template <typename T> uint64_t bits_of(const T & v) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "a shuffled value fits 8 bytes");
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}
template <typename T> T value_of(uint64_t b) {
    T v;
    std::memcpy(&v, &b, sizeof(T));
    return v;
}
template <typename T> T shuffle(coll kind, unsigned mask, T v, int arg, int width) {
    return value_of<T>(collective(kind, mask, bits_of(v), arg, width));
}
}   // namespace nabla_emu

template <typename T> T __shfl_sync(unsigned mask, T v, int src, int width = 32) {
    return ::nabla_emu::shuffle(::nabla_emu::coll::shfl_idx, mask, v, src, width);
}
template <typename T> T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::nabla_emu::shuffle(::nabla_emu::coll::shfl_up, mask, v, (int) delta, width);
}
template <typename T> T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32) {
    return ::nabla_emu::shuffle(::nabla_emu::coll::shfl_down, mask, v, (int) delta, width);
}
template <typename T> T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32) {
    return ::nabla_emu::shuffle(::nabla_emu::coll::shfl_xor, mask, v, lane_mask, width);
}
inline unsigned __ballot_sync(unsigned mask, int p) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::ballot, mask, p != 0, 0, 32);
}
inline int __any_sync(unsigned mask, int p) {
    return (int) ::nabla_emu::collective(::nabla_emu::coll::any, mask, p != 0, 0, 32);
}
inline int __all_sync(unsigned mask, int p) {
    return (int) ::nabla_emu::collective(::nabla_emu::coll::all, mask, p != 0, 0, 32);
}
inline unsigned __activemask() { return ::nabla_emu::active_mask(); }
template <typename T> unsigned __match_any_sync(unsigned mask, T v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::match_any, mask, ::nabla_emu::bits_of(v), 0, 32);
}
inline unsigned __reduce_add_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_add, mask, v, 0, 32);
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_min, mask, v, 0, 32);
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_max, mask, v, 0, 32);
}
inline int __reduce_add_sync(unsigned mask, int v) {
    return (int) ::nabla_emu::collective(::nabla_emu::coll::reduce_add, mask, (uint32_t) v, 0, 32);
}
inline int __reduce_min_sync(unsigned mask, int v) {
    return (int) ::nabla_emu::collective(::nabla_emu::coll::reduce_min_signed, mask, (uint32_t) v, 0, 32);
}
inline int __reduce_max_sync(unsigned mask, int v) {
    return (int) ::nabla_emu::collective(::nabla_emu::coll::reduce_max_signed, mask, (uint32_t) v, 0, 32);
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_and, mask, v, 0, 32);
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_or, mask, v, 0, 32);
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned v) {
    return (unsigned) ::nabla_emu::collective(::nabla_emu::coll::reduce_xor, mask, v, 0, 32);
}

// Atomics: fibers switch only at barriers and collectives, so a read-modify-write is indivisible.
template <typename T> inline T nabla_emu_atomic_add(T * p, T v) {
    const T old = *p;
    *p = old + v;
    return old;
}
inline int atomicAdd(int * p, int v) { return nabla_emu_atomic_add(p, v); }
inline unsigned atomicAdd(unsigned * p, unsigned v) { return nabla_emu_atomic_add(p, v); }
inline unsigned long long atomicAdd(unsigned long long * p, unsigned long long v) { return nabla_emu_atomic_add(p, v); }
inline float atomicAdd(float * p, float v) { return nabla_emu_atomic_add(p, v); }
inline double atomicAdd(double * p, double v) { return nabla_emu_atomic_add(p, v); }
inline __half atomicAdd(__half * p, __half v) {
    const __half old = *p;
    *p = __float2half_rn(__half2float(old) + __half2float(v));
    return old;
}
inline __nv_bfloat16 atomicAdd(__nv_bfloat16 * p, __nv_bfloat16 v) {
    const __nv_bfloat16 old = *p;
    *p = __float2bfloat16_rn(__bfloat162float(old) + __bfloat162float(v));
    return old;
}
template <typename T> inline T atomicMax(T * p, T v) {
    const T old = *p;
    *p = std::max(old, v);
    return old;
}
template <typename T> inline T atomicMin(T * p, T v) {
    const T old = *p;
    *p = std::min(old, v);
    return old;
}
template <typename T> inline T atomicExch(T * p, T v) {
    const T old = *p;
    *p = v;
    return old;
}
template <typename T> inline T atomicCAS(T * p, T compare, T v) {
    const T old = *p;
    if (old == compare) {
        *p = v;
    }
    return old;
}
template <typename T> inline T atomicOr(T * p, T v) {
    const T old = *p;
    *p = old | v;
    return old;
}
template <typename T> inline T atomicAnd(T * p, T v) {
    const T old = *p;
    *p = old & v;
    return old;
}
template <typename T> inline T atomicSub(T * p, T v) {
    const T old = *p;
    *p = old - v;
    return old;
}

// Reinterpretations and integer intrinsics (exact).
inline int __float_as_int(float x) { return ::nabla_emu::value_of<int>(::nabla_emu::bits_of(x)); }
inline unsigned __float_as_uint(float x) { return ::nabla_emu::value_of<unsigned>(::nabla_emu::bits_of(x)); }
inline float __int_as_float(int x) { return ::nabla_emu::value_of<float>(::nabla_emu::bits_of(x)); }
inline float __uint_as_float(unsigned x) { return ::nabla_emu::value_of<float>(::nabla_emu::bits_of(x)); }
inline long long __double_as_longlong(double x) { return ::nabla_emu::value_of<long long>(::nabla_emu::bits_of(x)); }
inline double __longlong_as_double(long long x) { return ::nabla_emu::value_of<double>(::nabla_emu::bits_of(x)); }
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned) x); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long) x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
    unsigned r = 0;
    for (int i = 0; i < 32; ++i) {
        r |= ((x >> i) & 1u) << (31 - i);
    }
    return r;
}
inline unsigned __umulhi(unsigned a, unsigned b) { return (unsigned) (((uint64_t) a * b) >> 32); }
inline int __mulhi(int a, int b) { return (int) (((int64_t) a * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
    return (unsigned long long) (((unsigned __int128) a * b) >> 64);
}
inline int __mul24(int a, int b) { return (int) ((int64_t) (a << 8 >> 8) * (b << 8 >> 8)); }
inline unsigned __umul24(unsigned a, unsigned b) { return (a & 0xffffffu) * (b & 0xffffffu); }
// Byte i of the result is byte selector nibble i of the pair (y:x).
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
    const uint64_t v = ((uint64_t) y << 32) | x;
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned sel = (s >> (4 * i)) & 7u;
        r |= (unsigned) ((v >> (8 * sel)) & 0xffu) << (8 * i);
    }
    return r;
}
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
    const uint64_t v = ((uint64_t) hi << 32) | lo;
    return (unsigned) ((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
    const uint64_t v = ((uint64_t) hi << 32) | lo;
    return (unsigned) (v >> (shift & 31));
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
    const uint64_t v = ((uint64_t) hi << 32) | lo;
    return (unsigned) ((v << std::min(shift, 32u)) >> 32);
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
    const uint64_t v = ((uint64_t) hi << 32) | lo;
    return (unsigned) (v >> std::min(shift, 32u));
}
// Four signed (or unsigned) byte products summed into c.
inline int __dp4a(int a, int b, int c) {
    for (int i = 0; i < 4; ++i) {
        c += (int) (int8_t) (a >> (8 * i)) * (int) (int8_t) (b >> (8 * i));
    }
    return c;
}
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
    for (int i = 0; i < 4; ++i) {
        c += ((a >> (8 * i)) & 0xffu) * ((b >> (8 * i)) & 0xffu);
    }
    return c;
}
inline int __vabsdiffs4(int a, int b) {
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = std::abs((int) (int8_t) (a >> (8 * i)) - (int) (int8_t) (b >> (8 * i)));
        r |= (unsigned) (d & 0xff) << (8 * i);
    }
    return (int) r;
}
inline int __vsub4(int a, int b) {
    unsigned r = 0;
    for (int i = 0; i < 4; ++i) {
        r |= ((((unsigned) a >> (8 * i)) - ((unsigned) b >> (8 * i))) & 0xffu) << (8 * i);
    }
    return (int) r;
}
template <typename T> inline T __ldg(const T * p) { return *p; }
// A load past the caches, of a value another device (host thread) writes: an acquire of its bytes.
template <typename T> inline T __ldcv(const T * p) {
    std::atomic_thread_fence(std::memory_order_acquire);
    T v;
    std::memcpy(&v, (const void *) p, sizeof(T));
    return v;
}

// Float intrinsics: the rounded forms are IEEE operations; the approximate ones return the C
// library's value (within the documented error of the device instruction).
inline float __fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return exp10f(x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __powf(float a, float b) { return powf(a, b); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline void __sincosf(float x, float * s, float * c) {
    *s = sinf(x);
    *c = cosf(x);
}
inline float __tanhf(float x) { return tanhf(x); }
inline float __saturatef(float x) { return x != x ? 0.0f : std::min(1.0f, std::max(0.0f, x)); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frsqrt_rn(float x) { return (float) (1.0 / std::sqrt((double) x)); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __fmaf_rz(float a, float b, float c) { return fmaf(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }
inline float rsqrtf(float x) { return (float) (1.0 / std::sqrt((double) x)); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float rcbrtf(float x) { return 1.0f / cbrtf(x); }
inline float normcdff(float x) { return 0.5f * erfcf(-x / sqrtf(2.0f)); }
inline float exp10f_emu(float x) { return exp10f(x); }
inline int __float2int_rn(float x) { return (int) nearbyintf(x); }
inline int __float2int_rz(float x) { return (int) x; }
inline int __float2int_rd(float x) { return (int) floorf(x); }
inline int __float2int_ru(float x) { return (int) ceilf(x); }
inline unsigned __float2uint_rn(float x) { return (unsigned) nearbyintf(x); }
inline float __int2float_rn(int x) { return (float) x; }
inline float __uint2float_rn(unsigned x) { return (float) x; }
inline long long __float2ll_rn(float x) { return (long long) nearbyintf(x); }
inline long long __float2ll_rz(float x) { return (long long) x; }
inline float __ll2float_rn(long long x) { return (float) x; }
using std::max;
using std::min;
inline int max(int a, int b) { return std::max(a, b); }
inline int min(int a, int b) { return std::min(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline float min(float a, float b) { return fminf(a, b); }

// The runtime's kernel-typed form of the attribute call (nvcc's headers declare it for CUDA sources).
template <typename... P> inline cudaError_t cudaFuncSetAttribute(void (*kernel)(P...), cudaFuncAttribute attr, int v) {
    return ::cudaFuncSetAttribute((const void *) kernel, attr, v);
}
#include "emu-mma.h"
