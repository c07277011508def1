// The infill sampler of fill-in-the-middle completion: stops when end-of-generation tokens are
// likely enough, merges candidates whose texts are prefixes of one another (one continuation's
// probability is not split across tokenizations) and keeps the clearly preferred candidates.
#include "tarn-sampler.h"
#include "tarn-sampler-vocab.h"

#include "base/tarn-impl.h"

#include <cmath>
#include <cstring>

namespace {
struct infill_state {
    const tarn_vocab * vocab;   // referenced: must outlive the sampler
    std::vector<char> buf0;
    std::vector<char> buf1;

    explicit infill_state(const tarn_vocab * vocab) : vocab(vocab), buf0(512), buf1(512) {}
};
}

static infill_state * infill_of(const tarn_sampler * smpl) { return (infill_state *) smpl->ctx; }

static const char * infill_name(const tarn_sampler *) { return "infill"; }

// The token's text (special tokens empty) in buf, grown when too small; returns its length.
static int32_t infill_piece(const tarn_vocab * vocab, tarn_token token, std::vector<char> & buf) {
    int32_t n = tarn_token_to_piece(vocab, token, buf.data(), (int32_t) buf.size(), 0, false);
    if (n < 0) {
        buf.resize((size_t) -n);
        n = tarn_token_to_piece(vocab, token, buf.data(), (int32_t) buf.size(), 0, false);
    }
    return n;
}

// Keeps, in order, the end-of-generation candidates and those with prob >= threshold; returns the
// kept non-end-of-generation count and the kept probability sum.
static void infill_keep(const tarn_vocab * vocab, tarn_candidate_array * cur_p, float threshold, size_t & n_non_eog,
                        float & sum) {
    size_t n = 0;
    n_non_eog = 0;
    sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const bool eog = tarn_vocab_is_eog(vocab, cur_p->data[i].id);
        if (eog || cur_p->data[i].prob >= threshold) {
            cur_p->data[n++] = cur_p->data[i];
            n_non_eog += eog ? 0 : 1;
            sum += cur_p->data[i].prob;
        }
    }
    cur_p->size = n;
}

static void infill_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    infill_state * st = infill_of(smpl);
    const tarn_vocab * vocab = st->vocab;
    tarn_sampler_softmax(cur_p, true);
    tarn_token_candidate * d = cur_p->data;

    float p_eog = 0.0f;
    float p_txt = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (tarn_vocab_is_eog(vocab, d[i].id)) {
            p_eog += d[i].prob;
        } else {
            p_txt += d[i].prob;
        }
    }

    // the model wants to stop: only the end-of-generation candidates stay
    if (3.0f * p_eog * (float) cur_p->size > p_txt) {
        size_t n = 0;
        float sum = 0.0f;
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (tarn_vocab_is_eog(vocab, d[i].id)) {
                d[n++] = d[i];
                sum += d[i].prob;
            }
        }
        cur_p->size = n;
        for (size_t i = 0; i < n; ++i) {
            d[i].prob /= sum;
        }
        return;
    }

    // a text that is a prefix of another: the less probable of the two gives its mass away
    for (size_t i0 = 0; i0 < cur_p->size; ++i0) {
        if (d[i0].logit == -INFINITY) {
            continue;
        }
        const int32_t len0 = infill_piece(vocab, d[i0].id, st->buf0);
        for (size_t i1 = 0; i1 < cur_p->size && d[i0].logit != -INFINITY; ++i1) {
            if (i1 == i0 || d[i1].logit == -INFINITY) {
                continue;
            }
            if (len0 <= 0) {
                break;   // an empty text never starts a merge
            }
            const int32_t len1 = infill_piece(vocab, d[i1].id, st->buf1);
            if (len0 <= len1 && memcmp(st->buf0.data(), st->buf1.data(), (size_t) len0) == 0) {
                size_t dst = i0, src = i1;
                if (d[i1].prob > d[i0].prob) {
                    dst = i1;
                    src = i0;
                }
                d[dst].prob += d[src].prob;
                d[src].logit = -INFINITY;
                d[src].prob = 0.0f;
            }
        }
    }

    // No survivor: fall back to end of turn, else end of sequence. Without either (a vocabulary
    // that has no such token), the most probable candidate after the merge stands in, so a real
    // token is always handed on.
    size_t best = 0;
    for (size_t i = 1; i < cur_p->size; ++i) {
        if (d[i].prob > d[best].prob) {
            best = i;
        }
    }
    const tarn_token fallback_text = d[best].id;

    size_t n_non_eog = 0;
    float sum = 0.0f;
    infill_keep(vocab, cur_p, 0.2f, n_non_eog, sum);
    if (n_non_eog == 0) {
        tarn_token id = tarn_vocab_eot(vocab);
        if (id == TARN_TOKEN_NULL) {
            id = tarn_vocab_eos(vocab);
        }
        if (id == TARN_TOKEN_NULL) {
            id = fallback_text;
        }
        cur_p->size = 1;
        d[0].id = id;
        d[0].logit = 1.0f;
        NABLA_ASSERT(cur_p->data[0].id != TARN_TOKEN_NULL);
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        d[i].prob /= sum;
    }

    const float thold = (float) (1.0 / (double) (n_non_eog + 1));
    infill_keep(vocab, cur_p, thold, n_non_eog, sum);
    for (size_t i = 0; i < cur_p->size; ++i) {
        d[i].prob /= sum;
    }
}

static tarn_sampler * infill_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init_infill(infill_of(smpl)->vocab);
}

static void infill_free(tarn_sampler * smpl) { delete infill_of(smpl); }

static const tarn_sampler_i infill_i = {
    infill_name, nullptr, infill_apply, nullptr, infill_clone, infill_free,
    nullptr,     nullptr, nullptr,      nullptr, nullptr,      nullptr,
};

tarn_sampler * tarn_sampler_init_infill(const tarn_vocab * vocab) {
    return tarn_sampler_init(&infill_i, new infill_state(vocab));
}
