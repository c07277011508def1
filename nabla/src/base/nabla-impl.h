#pragma once
// Internal helpers shared by the tensor library's sources: the context record, tensor creation,
// operation-parameter words, logging shorthands, inline half/bfloat conversions and hash-set bits.

#include "nabla.h"
#include "nabla-quant-blocks.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// logging shorthands
// ---------------------------------------------------------------------------------------------

#define NABLA_LOG(...)       nabla_log_internal(NABLA_LOG_LEVEL_NONE,  __VA_ARGS__)
#define NABLA_LOG_INFO(...)  nabla_log_internal(NABLA_LOG_LEVEL_INFO,  __VA_ARGS__)
#define NABLA_LOG_WARN(...)  nabla_log_internal(NABLA_LOG_LEVEL_WARN,  __VA_ARGS__)
#define NABLA_LOG_ERROR(...) nabla_log_internal(NABLA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define NABLA_LOG_DEBUG(...) nabla_log_internal(NABLA_LOG_LEVEL_DEBUG, __VA_ARGS__)

// A check of an operation's operands (b may be null): a failure names them to the thread's abort
// hook and reports like NABLA_ASSERT.
#define NABLA_ASSERT_OPERANDS(x, a, b)                                                     \
    do {                                                                                   \
        if (NABLA_UNLIKELY(!(x))) {                                                        \
            nabla_abort_operands(__FILE__, __LINE__, a, b, "NABLA_ASSERT(%s) failed", #x); \
        }                                                                                  \
    } while (0)

// ---------------------------------------------------------------------------------------------
// context record
// ---------------------------------------------------------------------------------------------

struct nabla_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int32_t n_objects;

    struct nabla_object * objects_begin;
    struct nabla_object * objects_end;
};

// Training state; only its release is handled by the tensor library.
struct nabla_opt_context {
    nabla_backend_buffer_t buf_static;
    nabla_backend_buffer_t buf_cpu;
    struct nabla_context * ctx_static;
    struct nabla_context * ctx_cpu;
    struct nabla_context * ctx_compute;
    void * arrays[3];   // heap arrays owned by the record (released with free)
};

// Places an object header and payload in the pool; null (with a warning) when it does not fit.
struct nabla_object * nabla_new_object(struct nabla_context * ctx, enum nabla_object_type type, size_t size);

// The one tensor creation path: nb may be null (dense strides), view_src may be null.
struct nabla_tensor * nabla_new_tensor_impl(struct nabla_context * ctx, enum nabla_type type, int n_dims,
                                            const int64_t * ne, const size_t * nb,
                                            struct nabla_tensor * view_src, size_t view_offs);

// ---------------------------------------------------------------------------------------------
// operation parameter words
// ---------------------------------------------------------------------------------------------

static inline void nabla_set_op_params(struct nabla_tensor * tensor, const void * params, size_t params_size) {
    NABLA_ASSERT(tensor != NULL);
    NABLA_ASSERT(params_size <= NABLA_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t nabla_get_op_params_i32(const struct nabla_tensor * tensor, uint32_t i) {
    assert(i < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline float nabla_get_op_params_f32(const struct nabla_tensor * tensor, uint32_t i) {
    assert(i < NABLA_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void nabla_set_op_params_i32(struct nabla_tensor * tensor, uint32_t i, int32_t value) {
    assert(i < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline void nabla_set_op_params_f32(struct nabla_tensor * tensor, uint32_t i, float value) {
    assert(i < NABLA_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// A pointer-sized value occupies two consecutive words, low half first.
static inline void nabla_set_op_params_ptr(struct nabla_tensor * tensor, uint32_t i, const void * ptr) {
    assert(i + 1 < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    uint64_t v = (uint64_t) (uintptr_t) ptr;
    tensor->op_params[i]     = (int32_t) (uint32_t) (v & 0xFFFFFFFFu);
    tensor->op_params[i + 1] = (int32_t) (uint32_t) (v >> 32);
}

static inline void * nabla_get_op_params_ptr(const struct nabla_tensor * tensor, uint32_t i) {
    assert(i + 1 < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    uint64_t v = (uint64_t) (uint32_t) tensor->op_params[i] | ((uint64_t) (uint32_t) tensor->op_params[i + 1] << 32);
    return (void *) (uintptr_t) v;
}

// An unsigned 64-bit value in two consecutive words, low word first (the VIEW offset).
static inline void nabla_set_op_params_u64(struct nabla_tensor * tensor, uint32_t i, uint64_t v) {
    assert(i + 1 < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i]     = (int32_t) (uint32_t) (v & 0xFFFFFFFFu);
    tensor->op_params[i + 1] = (int32_t) (uint32_t) (v >> 32);
}

static inline uint64_t nabla_get_op_params_u64(const struct nabla_tensor * tensor, uint32_t i) {
    assert(i + 1 < NABLA_MAX_OP_PARAMS / sizeof(int32_t));
    return (uint64_t) (uint32_t) tensor->op_params[i] | ((uint64_t) (uint32_t) tensor->op_params[i + 1] << 32);
}

// ---------------------------------------------------------------------------------------------
// half / bfloat conversions (inline forms of the exported converters; same results)
// ---------------------------------------------------------------------------------------------

static inline float nabla_compute_fp16_to_fp32(nabla_fp16_t h) {
    const uint32_t w     = (uint32_t) h << 16;
    const uint32_t sign  = w & 0x80000000u;
    const uint32_t two_w = w + w;

    const uint32_t exp_offset = 0xE0u << 23;   // 0x70000000
    const float exp_scale = nabla_bits_to_fp32(0x07800000u);   // 2^-112
    const float normalized = nabla_bits_to_fp32((two_w >> 4) + exp_offset) * exp_scale;

    const uint32_t magic_mask   = 126u << 23;  // 0x3F000000
    const float    magic_bias   = 0.5f;
    const float denormalized = nabla_bits_to_fp32((two_w >> 17) | magic_mask) - magic_bias;

    const uint32_t denormalized_cutoff = 1u << 27;   // 0x08000000
    const uint32_t result =
        sign | (two_w < denormalized_cutoff ? nabla_fp32_to_bits(denormalized) : nabla_fp32_to_bits(normalized));
    return nabla_bits_to_fp32(result);
}

static inline nabla_fp16_t nabla_compute_fp32_to_fp16(float f) {
    const float scale_to_inf = nabla_bits_to_fp32(0x77800000u);    // 2^112
    const float scale_to_zero = nabla_bits_to_fp32(0x08800000u);   // 2^-110
    float base = (fabsf(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w = nabla_fp32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign   = w & 0x80000000u;
    uint32_t bias = shl1_w & 0xFF000000u;
    if (bias < 0x71000000u) {
        bias = 0x71000000u;
    }

    base = nabla_bits_to_fp32((bias >> 1) + 0x07800000u) + base;
    const uint32_t bits = nabla_fp32_to_bits(base);
    const uint32_t exp_bits      = (bits >> 13) & 0x00007C00u;
    const uint32_t mantissa_bits = bits & 0x00000FFFu;
    const uint32_t nonsign       = exp_bits + mantissa_bits;
    return (nabla_fp16_t) ((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : nonsign));
}

static inline float nabla_compute_bf16_to_fp32(nabla_bf16_t h) { return nabla_bits_to_fp32((uint32_t) h.bits << 16); }

static inline nabla_bf16_t nabla_compute_fp32_to_bf16(float f) {
    nabla_bf16_t h;
    const uint32_t w = nabla_fp32_to_bits(f);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) {   // NaN: keep it, force quiet
        h.bits = (uint16_t) ((w >> 16) | 64);
        return h;
    }
    h.bits = (uint16_t) ((w + (0x7FFFu + ((w >> 16) & 1))) >> 16);
    return h;
}

#if defined(__AVX2__)
// Eight floats' bits to eight bfloat16 patterns, each exactly nabla_compute_fp32_to_bf16.
static inline __m128i nabla_compute_fp32_to_bf16_x8(__m256i w) {
    const __m256i hi = _mm256_srli_epi32(w, 16);
    // rounded: (w + 0x7FFF + ((w >> 16) & 1)) >> 16, in wrapping 32-bit arithmetic
    const __m256i odd = _mm256_and_si256(hi, _mm256_set1_epi32(1));
    const __m256i rounded =
        _mm256_srli_epi32(_mm256_add_epi32(w, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), odd)), 16);
    // NaN: (w >> 16) | 0x40
    const __m256i nan_val = _mm256_or_si256(hi, _mm256_set1_epi32(0x40));
    const __m256i is_nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
    const __m256i r = _mm256_blendv_epi8(rounded, nan_val, is_nan);
    // every lane is within 0 .. 0xFFFF, so the saturating pack is exact
    return _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
}
#endif

#define NABLA_FP16_TO_FP32(x) nabla_compute_fp16_to_fp32(x)
#define NABLA_FP32_TO_FP16(x) nabla_compute_fp32_to_fp16(x)

// Same element type, extents and byte strides: the two tensors' bytes can be copied as one block.
static inline bool nabla_are_same_layout(const struct nabla_tensor * a, const struct nabla_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < NABLA_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// dot products in index order (same bits on every path that uses them)
// ---------------------------------------------------------------------------------------------

// Sum of x[i] * y[i] in single precision, strictly in index order.
static inline float nabla_dot_f32_in_order(int64_t n, const float * x, const float * y) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

// Sum of x[i] * y[i] accumulated in double (products in single precision), in index order.
static inline double nabla_dot_f32_in_order_f64(int64_t n, const float * x, const float * y) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (double) (x[i] * y[i]);
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------
// hash-set bits
// ---------------------------------------------------------------------------------------------

static inline size_t nabla_bitset_size(size_t n) {
    return (n + 31) / 32;
}

static inline bool nabla_bitset_get(const uint32_t * bitset, size_t i) {
    return (bitset[i >> 5] & (1u << (i & 31))) != 0;
}

static inline void nabla_bitset_set(uint32_t * bitset, size_t i) {
    bitset[i >> 5] |= (1u << (i & 31));
}

static inline void nabla_bitset_clear(uint32_t * bitset, size_t i) {
    bitset[i >> 5] &= ~(1u << (i & 31));
}

static inline size_t nabla_hash(const struct nabla_tensor * p) {
    // tensors in a pool are 16-byte aligned: the low 4 bits carry no information
    return (size_t) (uintptr_t) p >> 4;
}

static inline bool nabla_hash_contains(const struct nabla_hash_set * hash_set, const struct nabla_tensor * key) {
    const size_t i = nabla_hash_find(hash_set, key);
    return i != NABLA_HASHSET_FULL && nabla_bitset_get(hash_set->used, i);
}

// Returns the slot of key, inserting it when absent; aborts when the set is full.
static inline size_t nabla_hash_find_or_insert(struct nabla_hash_set * hash_set, struct nabla_tensor * key) {
    const size_t i = nabla_hash_find(hash_set, key);
    NABLA_ASSERT(i != NABLA_HASHSET_FULL);
    nabla_bitset_set(hash_set->used, i);
    hash_set->keys[i] = key;
    return i;
}

#ifdef __cplusplus
}
#endif
