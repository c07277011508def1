// Selectors steered by feedback from their own choices: mirostat, mirostat v2 and adaptive-p.
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cmath>

// Keeps the first k candidates of a sorted array: k below 1 or not a number keeps one.
static void keep_first(tarn_candidate_array * cur_p, float k) {
    size_t kk;
    // The test is negated so that NaN, which fails every comparison, lands here with the values
    // below 1. An empty array stays empty through the min at the end.
    if (!(k >= 1.0f)) {
        kk = 1;
    } else if (k >= (float) cur_p->size) {
        // This case comes before the cast because converting an infinite or too large float to
        // size_t is undefined.
        kk = cur_p->size;
    } else {
        // The fraction is cut off: a k of 3.7 with 10 candidates keeps 3.
        kk = (size_t) k;
    }
    cur_p->size = std::min(cur_p->size, kk);
}

// ---- mirostat ----

static tarn_sampler_mirostat * mirostat_of(const tarn_sampler * smpl) { return (tarn_sampler_mirostat *) smpl->ctx; }
static tarn_sampler_mirostat_v2 * mirostat_v2_of(const tarn_sampler * smpl) {
    return (tarn_sampler_mirostat_v2 *) smpl->ctx;
}

static const char * mirostat_name(const tarn_sampler *) { return "mirostat"; }

static void mirostat_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_mirostat * st = mirostat_of(smpl);
    // The slope below compares neighbours and keep_first cuts a prefix, so both need the
    // candidates in falling order of probability.
    tarn_sampler_softmax(cur_p, true);
    const tarn_token_candidate * d = cur_p->data;

    // Zipf exponent from the leading candidates; m <= 0 wraps to a huge count, leaving size - 1
    const size_t n_terms = (size_t) ((int64_t) st->m - 1);
    // These sums give the least-squares slope through the origin of log probability drop against
    // log rank step. If probability falls as 1 / rank^s, each b equals s * t and the quotient is
    // s.
    float sum_tb = 0.0f;
    float sum_tt = 0.0f;
    for (size_t i = 0; i < n_terms && i < cur_p->size - 1; ++i) {
        const float t = logf(float(i + 2) / float(i + 1));
        const float b = logf(d[i].prob / d[i + 1].prob);
        sum_tb += t * b;
        sum_tt += t * t;
    }
    // A single candidate leaves both sums at 0, and 0 / 0 is NaN. That passes through the formula
    // below into keep_first, which then keeps one.
    const float s_hat = sum_tb / sum_tt;
    const float eps = s_hat - 1.0f;
    // With s_hat 2, mu 10 and a vocabulary of 32000, eps is 1 and k is the square root of 1024 /
    // (1 - 1/32000), just over 32, so 32 candidates stay. A larger mu keeps more.
    const float k = powf((powf(2.0f, st->mu) * eps) / (1.0f - powf((float) st->n_vocab, -eps)), 1.0f / s_hat);
    keep_first(cur_p, k);
    // The probabilities have to be spread over the survivors again, since both the draw and the
    // surprise below use them.
    tarn_sampler_softmax(cur_p, true);

    const int idx = tarn_sample_dist(cur_p, st->rng);
    cur_p->selected = idx;
    const float surprise = -log2f(cur_p->data[idx].prob);
    // The limit moves against the error. With tau 5, eta 0.1 and mu 10, a pick of probability 0.25
    // has a surprise of 2, so mu rises to 10.3 and the next cut is looser; a surprise above tau
    // lowers mu.
    st->mu = st->mu - st->eta * (surprise - st->tau);
}

static void mirostat_reset(tarn_sampler * smpl) {
    tarn_sampler_mirostat * st = mirostat_of(smpl);
    // This is the value init starts with, so a reset sampler begins with the same limit as a new
    // one.
    st->mu = 2.0f * st->tau;
    st->seed_cur = tarn_rng_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

static tarn_sampler * mirostat_clone(const tarn_sampler * smpl) {
    const tarn_sampler_mirostat * src = mirostat_of(smpl);
    tarn_sampler * result = tarn_sampler_init_mirostat(src->n_vocab, src->seed, src->tau, src->eta, src->m);
    tarn_sampler_mirostat * dst = mirostat_of(result);
    // Init starts mu and the generator afresh. Copying both over lets the clone draw on from the
    // source's current position.
    dst->mu = src->mu;
    dst->rng = src->rng;
    return result;
}

static void mirostat_free(tarn_sampler * smpl) { delete mirostat_of(smpl); }

// There is no accept entry: apply learns from its own draw, so mu moves even if the caller goes on
// with another token.
static const tarn_sampler_i mirostat_i = {
    mirostat_name, nullptr, mirostat_apply, mirostat_reset, mirostat_clone, mirostat_free,
    nullptr,       nullptr, nullptr,        nullptr,        nullptr,        nullptr,
};

tarn_sampler * tarn_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m) {
    const uint32_t seed_cur = tarn_rng_seed(seed);
    // The values are positional and must stay in the order of the struct's fields. One resolved
    // seed goes to both seed_cur and the generator, so the reported seed is the one in use.
    return tarn_sampler_init(&mirostat_i, new tarn_sampler_mirostat{n_vocab, seed, seed_cur, tau, eta, m, 2.0f * tau,
                                                                    std::mt19937(seed_cur)});
}

// ---- mirostat v2 ----

static const char * mirostat_v2_name(const tarn_sampler *) { return "mirostat-v2"; }

static void mirostat_v2_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_mirostat_v2 * st = mirostat_v2_of(smpl);
    tarn_sampler_softmax(cur_p, true);
    size_t n = 0;
    // Surprise is -log2 of the probability, so a mu of 10 stops at the first candidate below
    // 1/1024. The falling order makes this prefix hold every candidate within the limit.
    while (n < cur_p->size && !(-log2f(cur_p->data[n].prob) > st->mu)) {
        n++;
    }
    // mu can sink below the surprise of even the top candidate; one is kept so that there is
    // something to draw.
    cur_p->size = std::max<size_t>(n, 1);
    tarn_sampler_softmax(cur_p, true);

    const int idx = tarn_sample_dist(cur_p, st->rng);
    cur_p->selected = idx;
    // The surprise comes from the renormalised probabilities. A pick that was left alone has
    // probability 1 and surprise 0, so it raises mu by eta * tau and loosens the next cut.
    st->mu = st->mu - st->eta * (-log2f(cur_p->data[idx].prob) - st->tau);
}

static void mirostat_v2_reset(tarn_sampler * smpl) {
    tarn_sampler_mirostat_v2 * st = mirostat_v2_of(smpl);
    st->mu = 2.0f * st->tau;
    st->seed_cur = tarn_rng_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

static tarn_sampler * mirostat_v2_clone(const tarn_sampler * smpl) {
    const tarn_sampler_mirostat_v2 * src = mirostat_v2_of(smpl);
    tarn_sampler * result = tarn_sampler_init_mirostat_v2(src->seed, src->tau, src->eta);
    tarn_sampler_mirostat_v2 * dst = mirostat_v2_of(result);
    dst->mu = src->mu;
    dst->rng = src->rng;
    return result;
}

static void mirostat_v2_free(tarn_sampler * smpl) { delete mirostat_v2_of(smpl); }

static const tarn_sampler_i mirostat_v2_i = {
    mirostat_v2_name, nullptr, mirostat_v2_apply, mirostat_v2_reset, mirostat_v2_clone, mirostat_v2_free,
    nullptr,          nullptr, nullptr,           nullptr,           nullptr,           nullptr,
};

tarn_sampler * tarn_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta) {
    const uint32_t seed_cur = tarn_rng_seed(seed);
    return tarn_sampler_init(
        &mirostat_v2_i, new tarn_sampler_mirostat_v2{seed, seed_cur, tau, eta, 2.0f * tau, std::mt19937(seed_cur)});
}

uint32_t tarn_sampler_mirostat_seed(const tarn_sampler * smpl) {
    // ctx is untyped, so the address of the interface table tells which struct it may be cast to.
    if (smpl->iface == &mirostat_i) {
        return mirostat_of(smpl)->seed_cur;
    }
    if (smpl->iface == &mirostat_v2_i) {
        return mirostat_v2_of(smpl)->seed_cur;
    }
    return TARN_DEFAULT_SEED;
}

// ---- adaptive-p ----

static tarn_sampler_adaptive_p * adaptive_p_of(const tarn_sampler * smpl) {
    return (tarn_sampler_adaptive_p *) smpl->ctx;
}

static const char * adaptive_p_name(const tarn_sampler *) { return "adaptive-p"; }

static void adaptive_p_accept(tarn_sampler * smpl, tarn_token token) {
    tarn_sampler_adaptive_p * ctx = adaptive_p_of(smpl);
    // A match folds the probability the pick had before reshaping into both running sums. With
    // decay 0.9, sums of 5 and 10 and a probability of 0.3, they become 4.8 and 10, an average of
    // 0.48.
    if (token == ctx->pending_token_id) {
        NABLA_ASSERT(ctx->pending_token_id != TARN_TOKEN_NULL);
        NABLA_ASSERT(ctx->pending_token_idx != -1);
        ctx->ema_sum = ctx->decay * ctx->ema_sum + ctx->orig_probs[ctx->pending_token_idx];
        ctx->ema_weight = ctx->decay * ctx->ema_weight + 1.0f;
    }
    // a token other than the pending one overrode the choice: the averages stay
    ctx->pending_token_id = TARN_TOKEN_NULL;
    // Forgetting the pick makes each choice count at most once, even if the same token is accepted
    // again before the next apply.
    ctx->pending_token_idx = -1;
}

static void adaptive_p_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_adaptive_p * st = adaptive_p_of(smpl);
    tarn_sampler_softmax(cur_p, false);
    // A negative target turns the shaping off: this is a plain draw, and it records no pick for
    // accept to learn from.
    if (st->target < 0.0f) {
        cur_p->selected = tarn_sample_dist(cur_p, st->rng);
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    // The copy is taken before the logits are rewritten. pending_token_idx indexes it later, so
    // the candidates must keep their order until the draw, hence softmax without a sort.
    st->orig_probs.resize(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        st->orig_probs[i] = d[i].prob;
    }

    const float t = std::min(std::max(st->target, 0.0f), 1.0f);
    // The aim moves as far to the other side of the target as the average has strayed: target 0.5
    // with average 0.48 gives 0.52. A weight of zero would divide by zero, so the target itself is
    // used then.
    float adapted = st->ema_weight == 0.0f ? t : 2.0f * t - st->ema_sum / st->ema_weight;
    adapted = std::min(std::max(adapted, 0.0f), 1.0f);

    // peak 5 where the probability equals adapted; quadratic near it, about linear far from it
    for (size_t i = 0; i < cur_p->size; ++i) {
        // The formula would give an already excluded candidate a finite logit and make it drawable
        // again.
        if (d[i].logit == -INFINITY) {
            continue;
        }
        // A probability 0.3 away from adapted gives a dist of 1 and a logit of 5 - 10 / 2 = 0.
        const float dist = fabsf((d[i].prob - adapted) * 3.3333333f);
        d[i].logit = 5.0f - (dist * 10.0f * dist) / (dist + 1.0f);
    }
    tarn_sampler_softmax(cur_p, false);

    const int idx = tarn_sample_dist(cur_p, st->rng);
    cur_p->selected = idx;
    st->pending_token_id = d[idx].id;
    st->pending_token_idx = idx;
}

static void adaptive_p_reset(tarn_sampler * smpl) {
    tarn_sampler_adaptive_p * st = adaptive_p_of(smpl);
    st->pending_token_id = TARN_TOKEN_NULL;
    st->pending_token_idx = -1;
    // These are the values the sums settle at when every accepted probability equals the target;
    // with decay 0.9 the weight is 10, and 0.9 * 10 + 1 is 10 again. The average therefore starts
    // at the target.
    st->ema_sum = st->target / (1.0f - st->decay);
    st->ema_weight = 1.0f / (1.0f - st->decay);
    st->seed_cur = tarn_rng_seed(st->seed);
    st->rng.seed(st->seed_cur);
}

static tarn_sampler * adaptive_p_clone(const tarn_sampler * smpl) {
    const tarn_sampler_adaptive_p * src = adaptive_p_of(smpl);
    tarn_sampler * result = tarn_sampler_init_adaptive_p(src->target, src->decay, src->seed);
    tarn_sampler_adaptive_p * dst = adaptive_p_of(result);
    dst->ema_sum = src->ema_sum;
    dst->ema_weight = src->ema_weight;
    // The array goes along with the pending pick that indexes it, so a clone made between apply
    // and accept can still take in that probability.
    dst->orig_probs = src->orig_probs;
    dst->pending_token_id = src->pending_token_id;
    dst->pending_token_idx = src->pending_token_idx;
    return result;
}

static void adaptive_p_free(tarn_sampler * smpl) { delete adaptive_p_of(smpl); }

static const tarn_sampler_i adaptive_p_i = {
    adaptive_p_name, adaptive_p_accept, adaptive_p_apply, adaptive_p_reset, adaptive_p_clone, adaptive_p_free,
    nullptr,         nullptr,           nullptr,          nullptr,          nullptr,          nullptr,
};

tarn_sampler * tarn_sampler_init_adaptive_p(float target, float decay, uint32_t seed) {
    // Reset divides by 1 - decay. The cap keeps that divisor at about 0.01 or more and the weight
    // at about 100 or less.
    decay = std::min(std::max(decay, 0.0f), 0.99f);
    return tarn_sampler_init(&adaptive_p_i, new tarn_sampler_adaptive_p(target, decay, seed));
}
