#pragma once
// The decisions of TOP_K as plain host functions, and the radix selection's key, digit walk and
// state written once for the device and the host.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Threads per block of the radix kernels and the digit width.
#define NABLA_CUDA_TOP_K_RADIX_THREADS 256
#define NABLA_CUDA_TOP_K_RADIX_BINS    256
// Blocks a row is spread over at most, and the columns one block starts from.
#define NABLA_CUDA_TOP_K_RADIX_MAX_BLOCKS 64
#define NABLA_CUDA_TOP_K_RADIX_BLOCK_COLS 1024

enum class nabla_cuda_top_k_path {
    shared_sort,   // each row sorted in shared memory, first k indices copied out
    device_sort,   // one row of at most 4096 columns through the device-wide sort
    radix,         // four 8-bit histogram passes and a gather
};

struct nabla_cuda_top_k_plan {
    nabla_cuda_top_k_path path;
    int64_t ncols;
    int64_t nrows;
    int k;
    int iter_nrows;       // rows of one chunk of temporary memory
    int blocks_per_row;   // radix
    int64_t chunk;        // radix: columns per block, a multiple of 256
};

// TOP_K of dst on a device with nsm multiprocessors and smpb bytes of shared memory per block;
// fatal unless source 0 is contiguous f32 and dst i32.
nabla_cuda_top_k_plan nabla_cuda_plan_top_k(const nabla_tensor * dst, int nsm, size_t smpb);

// The columns [begin, end) that radix block `part` of a row covers (empty past the row).
struct nabla_cuda_col_range {
    int64_t begin, end;
};
nabla_cuda_col_range nabla_cuda_top_k_radix_block_cols(const nabla_cuda_top_k_plan & p, int part);

// Per-row state of the radix selection (128 bytes).
struct top_k_radix_state {
    uint32_t prefix;      // digits of the k-th largest key decided so far, in place
    uint32_t mask;        // 0xFF per decided digit
    int32_t remaining;    // indices still to come from keys equal to the decided prefix
    uint32_t out_count;   // next free position for keys strictly above the threshold
    uint8_t rest[112];
};
static_assert(sizeof(top_k_radix_state) == 128, "radix state is 128 bytes a row");

// The unsigned key of a float that orders like it: non-negative values get the sign bit set,
// negative values have every bit inverted (NaN with a clear sign above +inf, with a set sign below
// -inf). -0 takes the key of +0: the two are equal values, whose ties go to the lower index like
// any other.
NABLA_HOST_DEVICE inline uint32_t nabla_cuda_radix_key(float v) {
    uint32_t b;
#if defined(__CUDA_ARCH__)
    b = __float_as_uint(v);
#else
    std::memcpy(&b, &v, sizeof(b));
#endif
    b = b == 0x80000000u ? 0u : b;
    const uint32_t m = (uint32_t) ((int32_t) b >> 31) | 0x80000000u;
    return b ^ m;
}

// One digit of the walk: over the bins from 255 down, the first whose count reaches rem (bin 0
// when the walk gets there); rem drops by the counts of the bins above it.
struct nabla_cuda_radix_digit {
    uint32_t digit;
    int32_t remaining;
};
NABLA_HOST_DEVICE inline nabla_cuda_radix_digit nabla_cuda_radix_pick_digit(const uint32_t * hist, int32_t rem) {
    for (int b = NABLA_CUDA_TOP_K_RADIX_BINS - 1; b > 0; --b) {
        if ((uint32_t) rem <= hist[b]) {
            return {(uint32_t) b, rem};
        }
        rem -= (int32_t) hist[b];
    }
    return {0u, rem};
}

// What the select pass stores after the digit of shift is known.
NABLA_HOST_DEVICE inline void nabla_cuda_radix_state_step(top_k_radix_state & s, const uint32_t * hist, int shift) {
    const nabla_cuda_radix_digit d = nabla_cuda_radix_pick_digit(hist, s.remaining);
    s.prefix |= d.digit << shift;
    s.mask |= 0xFFu << shift;
    s.remaining = d.remaining;
}
