// Fused CUSTOM operations of the RWKV layers, each one node for a chain of small element-wise
// nodes (every node costs a team barrier when decoding one token): the decays, RWKV-7's value
// residual, the keys its recurrence reads and its output with the per-head norm, the bonus term
// and the gate; the channel-mix's squared ReLU and RWKV-6's gated channel-mix output.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

namespace {

// An operand of E x T elements in one contiguous run (its shape may split the rows into heads).
bool rows_fit(const struct nabla_tensor * t, int64_t E, int64_t T) {
    // Only the element count is compared, so an operand split into heads passes as well as a plain
    // E x T one. The kernels index the data as one flat float array, which is why contiguity is
    // required here.
    return t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t) && nabla_nelements(t) == E * T;
}

// One float per column, shared by all rows: the kernels index such an operand by column only,
// never by token.
bool vec_fits(const struct nabla_tensor * t, int64_t E) {
    return t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t) && nabla_nelements(t) == E;
}

const float * f32(const struct nabla_tensor * t) { return (const float *) t->data; }

}   // namespace

// ---------------------------------------------------------------------------------------------
// keys
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_rwkv7_keys(struct nabla_context * ctx, struct nabla_tensor * k, struct nabla_tensor * k_k,
                                       struct nabla_tensor * k_a, struct nabla_tensor * a_lora,
                                       struct nabla_tensor * a0, int64_t head_size) {
    // The first operand sets E through ne[0], so it must carry the full row width. The other row
    // operands are checked by element count and may be split into heads.
    const int64_t E = k->ne[0];
    // All higher dimensions collapse into T. The guard avoids a division by zero for an empty
    // tensor, which then gets T = 0.
    const int64_t T = nabla_nelements(k) / (E > 0 ? E : 1);
    NABLA_ASSERT(head_size > 0 && E % head_size == 0);
    NABLA_ASSERT(rows_fit(k, E, T) && rows_fit(a_lora, E, T));
    NABLA_ASSERT(vec_fits(k_k, E) && vec_fits(k_a, E) && vec_fits(a0, E));
    // The order is a contract with the compute function, which picks its operands by src index.
    struct nabla_tensor * args[5] = {k, k_k, k_a, a_lora, a0};
    // One node returns three E x T planes along ne[2]: the adjusted key, the negated unit removal
    // key, and the unit removal key times the sigmoid rate. The head size travels as the pointer's
    // value, so there is no user-data memory to keep alive until the graph runs.
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 3, 1, args, 5, nabla_rwkv7_keys_compute, -1,
                           (void *) (uintptr_t) head_size);
}

// The work unit is one head of one token, because the norm spans exactly one head. Units do not
// depend on each other and write disjoint ranges, so the threads need no barrier inside the
// kernel.
void nabla_rwkv7_keys_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const int64_t hs = (int64_t) (uintptr_t) userdata;
    const int64_t E = dst->ne[0], T = dst->ne[1];
    const int64_t H = E / hs;
    const float * k = f32(dst->src[0]);
    const float * kk_w = f32(dst->src[1]);
    const float * ka_w = f32(dst->src[2]);
    const float * al = f32(dst->src[3]);
    const float * a0 = f32(dst->src[4]);
    float * out_k = (float *) dst->data;
    float * out_nk = out_k + E * T;
    float * out_b = out_nk + E * T;

    const int64_t units = T * H;
    // Multiplying before dividing spreads the remainder and leaves no gap between neighbours: 10
    // units on 4 threads give the ranges 0-2, 2-5, 5-7 and 7-10, upper ends excluded.
    for (int64_t u = (int64_t) ith * units / nth; u < (int64_t) (ith + 1) * units / nth; ++u) {
        const int64_t t = u / H, h = u % H;
        // With E = 8 and heads of 4 there are H = 2 heads, so u = 5 is token 2, head 1, and starts
        // at element 2 * 8 + 4 = 20.
        const int64_t o = t * E + h * hs;
        // removal key: k * k_k, unit length per head
        double sum = 0.0;
        for (int64_t i = 0; i < hs; ++i) {
            const float v = k[o + i] * kk_w[h * hs + i];
            // The second plane serves as scratch for the raw products until the head's norm is
            // known; the next loop reads each one before overwriting it with the final value.
            out_nk[o + i] = v;
            sum += (double) v * (double) v;
        }
        // The floor keeps an all-zero head finite: its products stay 0 instead of becoming NaN.
        // Raw products (3, 4) sum to 25, so scale is 0.2 and the unit key is (0.6, 0.8).
        const float scale = 1.0f / fmaxf(sqrtf((float) sum), 1e-12f);
        for (int64_t i = 0; i < hs; ++i) {
            const int64_t c = h * hs + i;
            // Sigmoid of the per-token term plus the per-column base, so the rate lies between 0
            // and 1.
            const float a = 1.0f / (1.0f + expf(-(al[o + i] + a0[c])));
            const float kk = out_nk[o + i] * scale;
            const float ka = k[o + i] * ka_w[c];
            // Equals k * (1 + k_a * (a - 1)): a rate of 1 leaves the key alone, a rate of 0
            // removes the full k_a share. With k = 2, k_a = 0.5 and a = 0.25, ka is 1 and the
            // result is 2 + 0.25 - 1 = 1.25.
            out_k[o + i] = k[o + i] + (a * ka - ka);
            out_nk[o + i] = -kk;
            out_b[o + i] = kk * a;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// output
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_rwkv7_output(struct nabla_context * ctx, struct nabla_tensor * y, struct nabla_tensor * r,
                                         struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * r_k,
                                         struct nabla_tensor * ln_w, struct nabla_tensor * ln_b,
                                         struct nabla_tensor * g, int64_t head_size, float eps) {
    // As in the keys node, y must have the full row width in ne[0].
    const int64_t E = y->ne[0];
    const int64_t T = nabla_nelements(y) / (E > 0 ? E : 1);
    NABLA_ASSERT(head_size > 0 && E % head_size == 0);
    NABLA_ASSERT(rows_fit(y, E, T) && rows_fit(r, E, T) && rows_fit(k, E, T) && rows_fit(v, E, T));
    NABLA_ASSERT(vec_fits(r_k, E));
    // Weight and bias come together or not at all, since a single flag tells the kernel about
    // both.
    NABLA_ASSERT((ln_w == nullptr) == (ln_b == nullptr));
    NABLA_ASSERT(ln_w == nullptr || (vec_fits(ln_w, E) && vec_fits(ln_b, E)));
    NABLA_ASSERT(g == nullptr || rows_fit(g, E, T));
    // A larger head size would spill into the flag bits of the packed word.
    NABLA_ASSERT(head_size < (1 << 20));

    struct nabla_tensor * args[8] = {y, r, k, v, r_k, nullptr, nullptr, nullptr};
    int n_args = 5;
    // Optional operands are appended without gaps, so the slot of g depends on whether the norm is
    // present: 7 with it, 5 without.
    if (ln_w != nullptr) {
        args[n_args++] = ln_w;
        args[n_args++] = ln_b;
    }
    if (g != nullptr) {
        args[n_args++] = g;
    }
    // head size in the low 20 bits, the flags above it, eps in the high word
    static_assert(sizeof(uintptr_t) == 8, "the user-data word holds 64 bits");
    // The bit pattern is copied, not converted: a cast to an integer would turn a small eps such
    // as 1e-5 into 0.
    uint32_t eps_bits;
    memcpy(&eps_bits, &eps, sizeof(eps_bits));
    // A head size of 64 with both flags set gives the low word 0x300040. Any change to this layout
    // must be mirrored in the unpacking of the compute function.
    const uint64_t word = (uint64_t) head_size | (ln_w != nullptr ? 1ull << 20 : 0) | (g != nullptr ? 1ull << 21 : 0) |
                          ((uint64_t) eps_bits << 32);
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 1, 1, args, n_args, nabla_rwkv7_output_compute, -1,
                           (void *) (uintptr_t) word);
}

// For each head of each token the steps are: normalise y if a norm is given, add the bonus term,
// then apply the gate. The bonus is therefore gated but not normalised.
void nabla_rwkv7_output_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const uint64_t word = (uint64_t) (uintptr_t) userdata;
    const int64_t hs = (int64_t) (word & ((1u << 20) - 1));
    const bool has_ln = (word & (1ull << 20)) != 0;
    const bool has_g = (word & (1ull << 21)) != 0;
    const uint32_t eps_bits = (uint32_t) (word >> 32);
    float eps;
    memcpy(&eps, &eps_bits, sizeof(eps));

    const int64_t E = dst->ne[0], T = dst->ne[1];
    const int64_t H = E / hs;
    const float * y = f32(dst->src[0]);
    const float * r = f32(dst->src[1]);
    const float * k = f32(dst->src[2]);
    const float * v = f32(dst->src[3]);
    const float * rk = f32(dst->src[4]);
    const float * lw = has_ln ? f32(dst->src[5]) : nullptr;
    const float * lb = has_ln ? f32(dst->src[6]) : nullptr;
    // Must follow the packing order of the builder, where the gate comes after the optional weight
    // and bias.
    const float * g = has_g ? f32(dst->src[has_ln ? 7 : 5]) : nullptr;
    float * out = (float *) dst->data;

    const int64_t units = T * H;
    for (int64_t u = (int64_t) ith * units / nth; u < (int64_t) (ith + 1) * units / nth; ++u) {
        const int64_t t = u / H, h = u % H;
        const int64_t o = t * E + h * hs;
        float mean = 0.0f, scale = 1.0f;
        if (has_ln) {
            double s = 0.0;
            for (int64_t i = 0; i < hs; ++i) {
                s += (double) y[o + i];
            }
            // Mean and squared deviations are accumulated in double, then narrowed to float.
            mean = (float) (s / (double) hs);
            double q = 0.0;
            for (int64_t i = 0; i < hs; ++i) {
                const double d = (double) y[o + i] - (double) mean;
                q += d * d;
            }
            // Population variance (divided by hs, not hs - 1), with eps inside the root so that a
            // constant head does not divide by zero. For y = (1, 3) the mean is 2 and the variance
            // 1, giving about (-1, 1) before weight and bias.
            scale = 1.0f / sqrtf((float) (q / (double) hs) + eps);
        }
        // bonus: the head's values scaled by its receptance-key agreement
        float bonus = 0.0f;
        for (int64_t i = 0; i < hs; ++i) {
            // A weighted dot product over the head yields one scalar, so it has to be complete
            // before any output of the head is written.
            bonus += k[o + i] * r[o + i] * rk[h * hs + i];
        }
        for (int64_t i = 0; i < hs; ++i) {
            const int64_t c = h * hs + i;
            float x = y[o + i];
            if (has_ln) {
                x = (x - mean) * scale * lw[c] + lb[c];
            }
            x += v[o + i] * bonus;
            out[o + i] = has_g ? x * g[o + i] : x;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// decays and the value residual
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_rwkv_decay(struct nabla_context * ctx, struct nabla_tensor * w_lora,
                                       struct nabla_tensor * w0, enum nabla_rwkv_decay_kind kind) {
    const int64_t E = w_lora->ne[0];
    const int64_t T = nabla_nelements(w_lora) / (E > 0 ? E : 1);
    NABLA_ASSERT(rows_fit(w_lora, E, T) && vec_fits(w0, E));
    // The kernel tests only for the sigmoid kind and treats everything else as the double
    // exponential, so an unknown kind has to be stopped here.
    NABLA_ASSERT(kind == NABLA_RWKV_DECAY_EXP_EXP || kind == NABLA_RWKV_DECAY_SIGMOID);
    struct nabla_tensor * args[2] = {w_lora, w0};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 1, 1, args, 2, nabla_rwkv_decay_compute, -1,
                           (void *) (uintptr_t) kind);
}

void nabla_rwkv_decay_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const bool sig = (uintptr_t) userdata == (uintptr_t) NABLA_RWKV_DECAY_SIGMOID;
    const int64_t E = dst->ne[0], n = nabla_nelements(dst);
    const float * x = f32(dst->src[0]);
    const float * w0 = f32(dst->src[1]);
    float * y = (float *) dst->data;
    for (int64_t i = n * ith / nth; i < n * (ith + 1) / nth; ++i) {
        // A thread's range may begin in the middle of a row, hence the column is taken from the
        // flat index: with E = 4, element 10 uses w0[2].
        const float u = x[i] + w0[i % E];
        if (sig) {
            // The sigmoid bounds the exponent, so the decay stays between about 0.545 and 1; u = 0
            // gives about 0.738.
            y[i] = expf(-0.606531f * (1.0f / (1.0f + expf(-u))));
        } else {
            // The inner exponential is never negative, which keeps the decay between 0 and 1. A
            // larger u decays faster: u = 0 gives about 0.368.
            y[i] = expf(-expf(u));
        }
    }
}

struct nabla_tensor * nabla_rwkv7_value_mix(struct nabla_context * ctx, struct nabla_tensor * v,
                                            struct nabla_tensor * v_first, struct nabla_tensor * v_lora,
                                            struct nabla_tensor * v0) {
    const int64_t E = v->ne[0];
    const int64_t T = nabla_nelements(v) / (E > 0 ? E : 1);
    NABLA_ASSERT(rows_fit(v, E, T) && rows_fit(v_first, E, T) && rows_fit(v_lora, E, T) && vec_fits(v0, E));
    struct nabla_tensor * args[4] = {v, v_first, v_lora, v0};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 1, 1, args, 4, nabla_rwkv7_value_mix_compute, -1, nullptr);
}

// Element-wise, so the flat element range is split among the threads without regard to rows.
void nabla_rwkv7_value_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    (void) userdata;
    const int64_t E = dst->ne[0], n = nabla_nelements(dst);
    const float * v = f32(dst->src[0]);
    const float * vf = f32(dst->src[1]);
    const float * vl = f32(dst->src[2]);
    const float * v0 = f32(dst->src[3]);
    float * y = (float *) dst->data;
    for (int64_t i = n * ith / nth; i < n * (ith + 1) / nth; ++i) {
        const float m = 1.0f / (1.0f + expf(-(vl[i] + v0[i % E])));
        // Interpolates from v at m = 0 to the first operand's counterpart vf at m = 1: v = 2, vf =
        // 6 and m = 0.25 give 3.
        y[i] = v[i] + (vf[i] - v[i]) * m;
    }
}

// ---------------------------------------------------------------------------------------------
// channel-mix
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_rwkv_relu_sqr(struct nabla_context * ctx, struct nabla_tensor * x) {
    const int64_t E = x->ne[0];
    const int64_t T = nabla_nelements(x) / (E > 0 ? E : 1);
    NABLA_ASSERT(rows_fit(x, E, T));
    struct nabla_tensor * args[1] = {x};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 1, 1, args, 1, nabla_rwkv_relu_sqr_compute, -1, nullptr);
}

void nabla_rwkv_relu_sqr_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    (void) userdata;
    const int64_t n = nabla_nelements(dst);
    const float * x = f32(dst->src[0]);
    float * y = (float *) dst->data;
    // whole cache lines per thread
    const int64_t blocks = (n + 15) / 16;
    // Ranges are cut in steps of 16 floats (64 bytes), and the last one is clipped to n. For n =
    // 40 there are 3 blocks, so two threads take 0-16 and 16-40.
    const int64_t i0 = std::min(n, blocks * ith / nth * 16), i1 = std::min(n, blocks * (ith + 1) / nth * 16);
    for (int64_t i = i0; i < i1; ++i) {
        // The comparison is false for NaN, so a NaN input yields 0 here rather than spreading.
        const float r = x[i] > 0.0f ? x[i] : 0.0f;
        y[i] = r * r;
    }
}

struct nabla_tensor * nabla_rwkv6_channel_out(struct nabla_context * ctx, struct nabla_tensor * r,
                                              struct nabla_tensor * val, struct nabla_tensor * res, float scale) {
    const int64_t E = val->ne[0];
    const int64_t T = nabla_nelements(val) / (E > 0 ? E : 1);
    NABLA_ASSERT(rows_fit(r, E, T) && rows_fit(val, E, T) && rows_fit(res, E, T));
    struct nabla_tensor * args[3] = {r, val, res};
    uint32_t bits;
    // The float's bits ride in the user-data pointer, and the kernel restores them the same way.
    memcpy(&bits, &scale, sizeof(bits));
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, 1, 1, args, 3, nabla_rwkv6_channel_out_compute, -1,
                           (void *) (uintptr_t) bits);
}

void nabla_rwkv6_channel_out_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const uint32_t bits = (uint32_t) (uintptr_t) userdata;
    float scale;
    memcpy(&scale, &bits, sizeof(scale));
    const int64_t n = nabla_nelements(dst);
    const float * r = f32(dst->src[0]);
    const float * v = f32(dst->src[1]);
    const float * x = f32(dst->src[2]);
    float * y = (float *) dst->data;
    for (int64_t i = n * ith / nth; i < n * (ith + 1) / nth; ++i) {
        const float g = 1.0f / (expf(-r[i]) + 1.0f);
        // The gate applies to val alone; res is added ungated, and the scale then covers the sum.
        // With r = 0, val = 4, res = 1 and scale = 0.5 the result is (0.5 * 4 + 1) * 0.5 = 1.5.
        const float o = g * v[i] + x[i];
        y[i] = scale == 1.0f ? o : o * scale;
    }
}
