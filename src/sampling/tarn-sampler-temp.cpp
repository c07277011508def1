// Temperature samplers: fixed temperature and entropy-based dynamic temperature (on the CPU and in
// the graph), and xtc, which sometimes removes the most probable candidates (CPU only).
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cmath>

// Graph form of a fixed temperature; temperature <= 0 shortens the row to its first maximum.
static void temp_backend_impl(nabla_context * ctx, tarn_sampler_graph_data * data, float temp) {
    if (temp <= 0.0f) {
        // The row is flattened first, so the argmax runs over every logit and yields a single
        // index whatever shape the logits arrived in.
        nabla_tensor * logits = nabla_reshape_1d(ctx, data->logits, nabla_nelements(data->logits));
        const int64_t n = nabla_nelements(logits);
        nabla_tensor * idx = tarn_graph_named(nabla_argmax(ctx, logits), "temp_max_idx");
        // The argmax gives a position in the row, not a token. If earlier samplers narrowed the
        // row, candidates maps positions to tokens, so the entry at that position is picked.
        // Without candidates, position and token id coincide and the index itself becomes the
        // candidate list.
        if (data->candidates != nullptr) {
            nabla_tensor * cands = nabla_reshape_2d(ctx, data->candidates, 1, nabla_nelements(data->candidates));
            data->candidates = nabla_get_rows(ctx, cands, idx);
        } else {
            data->candidates = idx;
        }
        // Viewed as n rows of one value, the logits let get_rows pick a single element. Logits and
        // candidates both shrink to one entry by the same index and so stay aligned.
        data->logits = nabla_get_rows(ctx, nabla_reshape_2d(ctx, logits, 1, n), idx);
        return;
    }
    // Dividing by the temperature scales the gaps between logits: at 0.5 a gap of 1 becomes 2 and
    // the distribution sharpens, at 2 it becomes 0.5 and flattens.
    data->logits = nabla_scale(ctx, data->logits, 1.0f / temp);
}

// ---- temp ----

namespace {
struct temp_state : tarn_sampler_backend_base {
    float temp;
    explicit temp_state(float temp) : tarn_sampler_backend_base("temp"), temp(temp) {}
};
}

static const char * temp_name(const tarn_sampler * smpl) { return ((temp_state *) smpl->ctx)->get_name(); }
static void temp_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_temp_impl(cur_p, ((temp_state *) smpl->ctx)->temp);
}
static tarn_sampler * temp_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init_temp(((temp_state *) smpl->ctx)->temp);
}
static void temp_free(tarn_sampler * smpl) { delete (temp_state *) smpl->ctx; }
static bool temp_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((temp_state *) smpl->ctx)->init(smpl, buft);
}
static void temp_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                               tarn_sampler_graph_data * data) {
    temp_backend_impl(ctx, data, ((temp_state *) smpl->ctx)->temp);
}

static const tarn_sampler_i temp_i = {
    temp_name,         nullptr, temp_apply,         nullptr, temp_clone, temp_free,
    temp_backend_init, nullptr, temp_backend_apply, nullptr, nullptr,    tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_temp(float t) {
    // Division by 1 changes no logit, so a no-op sampler takes the place of a real one.
    if (t == 1.0f) {
        return tarn_sampler_init_noop("?temp");
    }
    return tarn_sampler_init(&temp_i, new temp_state(t));
}

// ---- temp-ext ----

namespace {
struct temp_ext_state : tarn_sampler_backend_base {
    float temp;
    float delta;
    float exponent;
    temp_ext_state(float temp, float delta, float exponent) :
        tarn_sampler_backend_base("temp-ext"), temp(temp), delta(delta), exponent(exponent) {}
};
}

static const char * temp_ext_name(const tarn_sampler * smpl) { return ((temp_ext_state *) smpl->ctx)->get_name(); }

static void temp_ext_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const temp_ext_state * st = (const temp_ext_state *) smpl->ctx;
    // Written as a negation so that a NaN delta also takes the fixed-temperature path.
    if (!(st->delta > 0.0f)) {
        tarn_sampler_temp_impl(cur_p, st->temp);
        return;
    }
    // With one candidate the maximum entropy is ln 1 = 0, and the normalisation below would divide
    // by zero.
    if (cur_p->size <= 1) {
        return;
    }
    // The range is temp plus or minus delta, cut off at zero: 0.8 with delta 0.5 gives 0.3 to 1.3,
    // while 0.3 with delta 0.5 gives 0 to 0.8.
    const float min_temp = std::max(0.0f, st->temp - st->delta);
    const float max_temp = st->temp + st->delta;
    // This is ln(size), the entropy of a uniform distribution and so the largest possible; for 4
    // candidates it is about 1.386.
    const float max_entropy = -logf(1.0f / cur_p->size);

    tarn_sampler_softmax(cur_p, true);
    tarn_token_candidate * d = cur_p->data;
    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // A probability of zero contributes nothing to entropy, but computing 0 * log(0) would
        // give NaN and spoil the sum.
        if (d[i].prob > 0.0f) {
            entropy -= d[i].prob * logf(d[i].prob);
        }
    }
    // Low entropy, meaning a confident model, lands near min_temp and high entropy near max_temp.
    // Probabilities 0.5, 0.5, 0, 0 have entropy 0.693, half of the maximum; over the range 0.3 to
    // 1.3, exponent 1 gives 0.8 and exponent 2 gives 0.3 + 0.25 = 0.55.
    const float dyn_temp = min_temp + (max_temp - min_temp) * powf(entropy / max_entropy, st->exponent);
    tarn_sampler_temp_impl(cur_p, dyn_temp);

    // probabilities of the new logits; the array is sorted, so the first logit is the maximum
    const double max_l = d[0].logit;
    double sum = 0.0;
    // Scaling the logits made the earlier probabilities stale. Subtracting the maximum keeps each
    // exponent at or below zero, so exp cannot overflow: logits 2 and 1 give 1 and 0.368, which
    // normalise to 0.731 and 0.269.
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double p = exp((double) d[i].logit - max_l);
        d[i].prob = (float) p;
        sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        d[i].prob = (float) (d[i].prob / sum);
    }
}

static tarn_sampler * temp_ext_clone(const tarn_sampler * smpl) {
    const temp_ext_state * st = (const temp_ext_state *) smpl->ctx;
    return tarn_sampler_init_temp_ext(st->temp, st->delta, st->exponent);
}
static void temp_ext_free(tarn_sampler * smpl) { delete (temp_ext_state *) smpl->ctx; }
static bool temp_ext_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((temp_ext_state *) smpl->ctx)->init(smpl, buft);
}

static void temp_ext_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                   tarn_sampler_graph_data * data) {
    const temp_ext_state * st = (const temp_ext_state *) smpl->ctx;
    if (st->delta <= 0.0f || st->temp <= 0.0f) {
        temp_backend_impl(ctx, data, st->temp);
        return;
    }
    const int64_t n = nabla_nelements(data->logits);
    if (n <= 1) {
        // a single entry has no entropy to normalise (1 / ln 1); it stays as it is, as on the CPU
        return;
    }
    // These bounds and ln_n are plain numbers fixed while the graph is built; only the entropy,
    // and so the final temperature, depends on the logits at run time.
    const float min_temp = std::max(0.0f, st->temp - st->delta);
    const float max_temp = st->temp + st->delta;
    const float ln_n = logf((float) n);

    nabla_tensor * logits = nabla_reshape_1d(ctx, data->logits, n);
    nabla_tensor * probs = tarn_graph_named(nabla_soft_max(ctx, logits), "temp_ext_softmax_probs");
    // The lower bound keeps the logarithm finite. A zero probability then adds only about 2.3e-9
    // to the entropy, and since there are at least two entries, the entropy stays above zero for
    // the second logarithm below.
    nabla_tensor * clamped = tarn_graph_named(nabla_clamp(ctx, probs, 1e-10f, 1.0f), "temp_ext_probs_clamped");
    nabla_tensor * logp = tarn_graph_named(nabla_log(ctx, clamped), "temp_ext_log_probs");
    nabla_tensor * plogp = tarn_graph_named(nabla_mul(ctx, clamped, logp), "temp_ext_p_log_p");
    nabla_tensor * sum = tarn_graph_named(nabla_sum(ctx, plogp), "temp_ext_sum_p_log_p");
    nabla_tensor * entropy = tarn_graph_named(nabla_scale(ctx, sum, -1.0f), "temp_ext_entropy");

    nabla_tensor * norm = tarn_graph_named(nabla_scale(ctx, entropy, 1.0f / ln_n), "temp_ext_norm_entropy");
    // The power is built as exp(exponent * ln(x)): for x = 0.5 and exponent 2, -0.693 doubles to
    // -1.386, whose exp is 0.25.
    nabla_tensor * log_norm = tarn_graph_named(nabla_log(ctx, norm), "temp_ext_log_norm_entropy");
    nabla_tensor * scaled = tarn_graph_named(nabla_scale(ctx, log_norm, st->exponent), "temp_ext_scaled_log");
    nabla_tensor * pw = tarn_graph_named(nabla_exp(ctx, scaled), "temp_ext_pow_entropy");
    nabla_tensor * dyn_temp =
        tarn_graph_named(nabla_scale_bias(ctx, pw, max_temp - min_temp, min_temp), "temp_ext_dyn_temp");

    // The one-element temperature is broadcast over the row. No entry is dropped or moved, so
    // candidates needs no change.
    data->logits = tarn_graph_named(nabla_div(ctx, logits, dyn_temp), "temp_ext_scaled_logits");
}

static const tarn_sampler_i temp_ext_i = {
    temp_ext_name,         nullptr, temp_ext_apply,         nullptr, temp_ext_clone, temp_ext_free,
    temp_ext_backend_init, nullptr, temp_ext_backend_apply, nullptr, nullptr,        tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_temp_ext(float t, float delta, float exponent) {
    // A temperature of 1 is a no-op only without a delta; with a positive delta the temperature
    // still varies around 1.
    if (t == 1.0f && delta <= 0.0f) {
        return tarn_sampler_init_noop("?temp-ext");
    }
    return tarn_sampler_init(&temp_ext_i, new temp_ext_state(t, delta, exponent));
}

// ---- xtc ----

namespace {
// The seed is kept next to the generator because reset and clone need it after the generator has
// advanced.
struct xtc_state {
    float probability;
    float threshold;
    size_t min_keep;
    uint32_t seed;
    std::mt19937 rng;
    xtc_state(float p, float t, size_t min_keep, uint32_t seed) :
        probability(p), threshold(t), min_keep(min_keep), seed(seed), rng(tarn_rng_seed(seed)) {}
};
}

static const char * xtc_name(const tarn_sampler *) { return "xtc"; }

static void xtc_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    xtc_state * st = (xtc_state *) smpl->ctx;
    // Above 0.5 at most one candidate can reach the threshold, and removal needs two. Returning
    // before the draw leaves the generator untouched.
    if (st->probability <= 0.0f || st->threshold > 0.5f || cur_p->size < 2) {
        return;
    }
    // one generator output per decision: 24 random bits
    const float chance = (float) (st->rng() >> 8) * 0x1p-24f;
    // The draw lies in [0, 1), so a probability of 1 never returns here.
    if (chance > st->probability) {
        return;
    }
    // The scan below stops at the first candidate under the threshold, which is right only in
    // descending order.
    tarn_sampler_softmax(cur_p, true);

    size_t pos_last = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].prob >= st->threshold) {
            pos_last = i;
        } else {
            break;
        }
    }
    // pos_last marks the least probable candidate that reaches the threshold; it stays and those
    // before it go. With 0.4, 0.3, 0.2, 0.1 and threshold 0.15 it is 2, leaving 0.2 and 0.1. Zero
    // means one or none qualified. If too few would remain, as here with min_keep 3, nothing is
    // removed at all.
    if (cur_p->size - pos_last >= st->min_keep && pos_last > 0) {
        // Candidates are dropped by moving the start of the view, without copying. The remaining
        // probabilities are not renormalised.
        cur_p->data += pos_last;
        cur_p->size -= pos_last;
    }
}

static void xtc_reset(tarn_sampler * smpl) {
    xtc_state * st = (xtc_state *) smpl->ctx;
    st->rng.seed(tarn_rng_seed(st->seed));
}

static tarn_sampler * xtc_clone(const tarn_sampler * smpl) {
    const xtc_state * st = (const xtc_state *) smpl->ctx;
    // The new sampler starts with a freshly seeded generator; copying the source's generator
    // afterwards makes the clone continue with the same draws.
    tarn_sampler * result = tarn_sampler_init_xtc(st->probability, st->threshold, st->min_keep, st->seed);
    // a disabled source never reaches here (it is the no-op), so the result is an xtc sampler
    ((xtc_state *) result->ctx)->rng = st->rng;
    return result;
}

static void xtc_free(tarn_sampler * smpl) { delete (xtc_state *) smpl->ctx; }

static const tarn_sampler_i xtc_i = {
    xtc_name, nullptr, xtc_apply, xtc_reset, xtc_clone, xtc_free, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

tarn_sampler * tarn_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed) {
    // The same limits as in xtc_apply, tested here so that a sampler that could never remove
    // anything becomes a no-op.
    if (p <= 0.0f || t > 0.5f) {
        return tarn_sampler_init_noop("?xtc");
    }
    return tarn_sampler_init(&xtc_i, new xtc_state(p, t, min_keep, seed));
}
