// Repetition penalties over a window of recent tokens: repeat factor, frequency and presence terms,
// on the CPU and in the graph.
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <unordered_map>

namespace {
// Adjusts the logits of tokens found among the last penalty_last_n accepted ones. Accepting a
// token updates a ring buffer and a count per distinct token together, and both the CPU and the
// graph route read only the counts. The graph is built with a fixed number of token slots before
// their contents are known, so set-input fills them later and pads the unused ones. Backend apply
// must therefore run before set-input, and after the clear step set-input does nothing until apply
// has made new inputs.
struct penalties_state : tarn_sampler_backend_base {
    int32_t n_vocab;
    int32_t penalty_last_n;
    float penalty_repeat;
    float penalty_freq;
    float penalty_present;

    tarn_ring_buffer history;
    // exactly the tokens of history, each with its number of occurrences (at least 1)
    std::unordered_map<tarn_token, int32_t> token_counts;

    // backend part: the inputs of the current sampling graph
    nabla_tensor * inp_token_ids = nullptr;
    nabla_tensor * inp_counts = nullptr;
    int32_t n_max = 0;
    bool has_candidates = false;
    // Host copies of the two inputs, n_max entries long once backend apply has run. Slot i of one
    // belongs with slot i of the other.
    std::vector<int32_t> token_ids;
    std::vector<int32_t> counts;

    penalties_state(int32_t n_vocab, int32_t last_n, float repeat, float freq, float present) :
        tarn_sampler_backend_base("penalties"), n_vocab(n_vocab), penalty_last_n(last_n), penalty_repeat(repeat),
        penalty_freq(freq), penalty_present(present), history(last_n) {}

    bool neutral() const {
        return penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f);
    }
};
}

static penalties_state * penalties_of(const tarn_sampler * smpl) { return (penalties_state *) smpl->ctx; }

static const char * penalties_name(const tarn_sampler * smpl) { return penalties_of(smpl)->get_name(); }

static void penalties_accept(tarn_sampler * smpl, tarn_token token) {
    penalties_state * st = penalties_of(smpl);
    if (st->penalty_last_n == 0) {
        return;
    }
    // Counting the new token before dropping the oldest keeps the entry alive when both are the
    // same id. With a window of 2 and history 5, 7, accepting 5 takes its count from 1 to 2 and
    // back to 1.
    st->token_counts[token]++;
    if (st->history.size >= (size_t) st->penalty_last_n) {
        // The oldest token must be read before push_back takes its place. The lookup below cannot
        // miss, because each token in history has an entry.
        const tarn_token old = st->history.front();
        auto it = st->token_counts.find(old);
        // An entry at 0 has to go: the CPU route takes a key's presence as "seen" and would still
        // apply the repeat factor to it.
        if (--it->second == 0) {
            st->token_counts.erase(it);
        }
    }
    st->history.push_back(token);
}

static inline void penalise(const penalties_state * st, tarn_token_candidate & c, int32_t count) {
    // A repeat factor above 1 should lower either sign, and dividing a negative logit would raise
    // it. With repeat 2, frequency 0.5, presence 1 and a count of 3, a logit of 4 becomes 2 - 2.5
    // = -0.5, and -1 becomes -2 - 2.5 = -4.5.
    if (c.logit <= 0.0f) {
        c.logit *= st->penalty_repeat;
    } else {
        c.logit /= st->penalty_repeat;
    }
    c.logit -= (float) count * st->penalty_freq + (float) (count > 0 ? 1 : 0) * st->penalty_present;
}

static void penalties_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const penalties_state * st = penalties_of(smpl);
    if (st->neutral()) {
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    // Counts may be applied by direct indexing only if each index equals its id. The size test
    // turns away shortened arrays without a scan.
    bool id_order = cur_p->size == (size_t) st->n_vocab;
    for (size_t i = 0; id_order && i < cur_p->size; ++i) {
        id_order = d[i].id == (tarn_token) i;
    }
    if (id_order) {
        // the usual full vocabulary in id order: one update per distinct recent token
        for (const auto & tc : st->token_counts) {
            // Accept does not check the range of a token, so an id from the counts may lie outside
            // the row.
            if (tc.first >= 0 && (size_t) tc.first < cur_p->size) {
                penalise(st, d[tc.first], tc.second);
            }
        }
    } else {
        for (size_t i = 0; i < cur_p->size; ++i) {
            auto it = st->token_counts.find(d[i].id);
            if (it != st->token_counts.end()) {
                penalise(st, d[i], it->second);
            }
        }
    }
    // A penalised logit may now be smaller than those after it, so later samplers must not rely on
    // an earlier sort.
    cur_p->sorted = false;
}

static void penalties_reset(tarn_sampler * smpl) {
    penalties_state * st = penalties_of(smpl);
    // Both are cleared together, since accept relies on the counts covering exactly the tokens in
    // history.
    st->history.clear();
    st->token_counts.clear();
}

static tarn_sampler * penalties_clone(const tarn_sampler * smpl) {
    const penalties_state * src = penalties_of(smpl);
    // Init returned this type for the same settings before and nothing here changes them, so the
    // result is not the no-op sampler and the cast below holds.
    tarn_sampler * result = tarn_sampler_init_penalties(src->n_vocab, src->penalty_last_n, src->penalty_repeat,
                                                        src->penalty_freq, src->penalty_present);
    penalties_state * dst = penalties_of(result);
    dst->history = src->history;
    dst->token_counts = src->token_counts;
    return result;
}

static void penalties_free(tarn_sampler * smpl) { delete penalties_of(smpl); }

static void penalties_copy(const tarn_sampler * src, tarn_sampler * dst) {
    // Only the moving state is copied; dst keeps its own settings. The two windows need equal
    // lengths, because accept compares the copied history with dst's penalty_last_n.
    penalties_of(dst)->history = penalties_of(src)->history;
    penalties_of(dst)->token_counts = penalties_of(src)->token_counts;
}

static bool penalties_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft,
                                   uint32_t n_outputs_max_per_seq) {
    penalties_state * st = penalties_of(smpl);
    // the counts of later outputs of one sequence would depend on tokens not yet accepted
    if (n_outputs_max_per_seq > 1) {
        return st->init_as(false);
    }
    return st->init(smpl, buft);
}

static void penalties_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                    tarn_sampler_graph_data * data) {
    penalties_state * sctx = penalties_of(smpl);
    if (sctx->neutral()) {
        return;
    }
    NABLA_ASSERT(sctx->n_vocab > 0);
    sctx->has_candidates = data->candidates != nullptr;
    // The window holds at most penalty_last_n distinct tokens, and at most n_vocab of them lie in
    // the vocabulary, so this many slots are enough. A window of 64 over a large vocabulary gives
    // 64 slots.
    sctx->n_max = std::min(sctx->n_vocab, sctx->penalty_last_n);
    const int32_t n_max = sctx->n_max;

    sctx->inp_token_ids = tarn_graph_named(nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, n_max), "penalties_token_ids");
    sctx->inp_counts = tarn_graph_named(nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, n_max), "penalties_counts");
    nabla_set_input(sctx->inp_token_ids);
    nabla_set_input(sctx->inp_counts);
    // Sizing the host arrays here lets set-input write by index. The settings are fixed, so a
    // later graph finds them at the right length.
    if (sctx->token_ids.size() != (size_t) n_max) {
        sctx->token_ids.resize(n_max, 0);
        sctx->counts.resize(n_max, 0);
    }

    nabla_tensor * logits = tarn_graph_flat(ctx, data->logits);
    const int64_t n = nabla_nelements(logits);
    nabla_tensor * counts = nabla_cast(ctx, sctx->inp_counts, NABLA_TYPE_F32);
    nabla_tensor * x;
    if (sctx->has_candidates) {
        nabla_tensor * cand = tarn_graph_flat(ctx, data->candidates);
        const int64_t n_candidates = nabla_nelements(cand);
        NABLA_ASSERT(n_candidates == nabla_nelements(logits));
        // counts of the whole vocabulary, gathered by the candidates
        nabla_tensor * table = nabla_fill(ctx, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 1, sctx->n_vocab), 0.0f);
        table = nabla_set_rows(ctx, table, nabla_reshape_2d(ctx, counts, 1, n_max), sctx->inp_token_ids);
        // Reading the table by candidate id lines the counts up with the logits, so the arithmetic
        // below is the same for both forms.
        counts = tarn_graph_flat(ctx, nabla_get_rows(ctx, table, cand));
        x = logits;
    } else {
        // Only the rows of the listed tokens are taken out; they are penalised and written back at
        // the end, and the other logits pass through unchanged.
        x = tarn_graph_flat(ctx, nabla_get_rows(ctx, nabla_reshape_2d(ctx, logits, 1, n), sctx->inp_token_ids));
    }

    // Masks of 1 and 0 take the place of the branches in penalise: present is 1 where the count is
    // above 0.
    nabla_tensor * present = nabla_step(ctx, counts);
    nabla_tensor * ones = nabla_fill(ctx, present, 1.0f);
    nabla_tensor * absent = nabla_sub(ctx, ones, present);
    if (sctx->penalty_repeat != 1.0f) {
        nabla_tensor * pos = nabla_step(ctx, x);
        nabla_tensor * nonpos = nabla_sub(ctx, ones, pos);
        nabla_tensor * factor = nabla_add(ctx, nabla_scale(ctx, pos, 1.0f / sctx->penalty_repeat),
                                          nabla_scale(ctx, nonpos, sctx->penalty_repeat));
        // Entries with a count of 0 get the factor 0 + 1. With repeat 2, a counted logit of 4 has
        // factor 0.5 and a counted -1 has factor 2.
        factor = nabla_add(ctx, nabla_mul(ctx, factor, present), absent);
        x = nabla_mul(ctx, x, factor);
    }
    if (sctx->penalty_freq != 0.0f) {
        // This comes after the repeat factor, as in penalise; otherwise the factor would scale the
        // subtracted terms too.
        x = nabla_sub(ctx, x, nabla_scale(ctx, counts, sctx->penalty_freq));
    }
    if (sctx->penalty_present != 0.0f) {
        x = nabla_sub(ctx, x, nabla_scale(ctx, present, sctx->penalty_present));
    }

    if (sctx->has_candidates) {
        data->logits = x;
    } else {
        // The padding slots all carry one id and its unchanged logit, so writing that row several
        // times gives the same result in any order.
        nabla_tensor * row = nabla_set_rows(ctx, nabla_reshape_2d(ctx, logits, 1, n),
                                            nabla_reshape_2d(ctx, x, 1, n_max), sctx->inp_token_ids);
        data->logits = tarn_graph_flat(ctx, row);
    }
}

static void penalties_backend_set_input(tarn_sampler * smpl) {
    penalties_state * sctx = penalties_of(smpl);
    // Backend apply adds no inputs for neutral settings, and the clear step nulls them; either way
    // there is nothing to fill.
    if (sctx->inp_token_ids == nullptr || sctx->inp_counts == nullptr || sctx->n_max <= 0 || sctx->n_vocab <= 0 ||
        sctx->neutral()) {
        return;
    }
    int32_t n_active = 0;
    for (const auto & tc : sctx->token_counts) {
        // a token outside the vocabulary has no row to penalise; writing it would leave the row
        if (tc.first < 0 || tc.first >= sctx->n_vocab) {
            continue;
        }
        // This holds because the keys are distinct, lie inside the vocabulary here, and are no
        // more than the tokens in the window.
        NABLA_ASSERT(n_active < sctx->n_max);
        sctx->token_ids[n_active] = tc.first;
        sctx->counts[n_active] = tc.second;
        n_active++;
    }
    // inputs independent of the hash map's order
    std::vector<std::pair<int32_t, int32_t>> pairs(n_active);
    for (int32_t i = 0; i < n_active; ++i) {
        pairs[i] = {sctx->token_ids[i], sctx->counts[i]};
    }
    // The filler search below also depends on ascending ids.
    std::sort(pairs.begin(), pairs.end());
    for (int32_t i = 0; i < n_active; ++i) {
        sctx->token_ids[i] = pairs[i].first;
        sctx->counts[i] = pairs[i].second;
    }
    if (n_active < sctx->n_max) {
        // the smallest unused id: a count of 0 leaves its logit as it was
        int32_t filler = 0;
        // The walk stops at the first gap: active ids 0, 1, 3 give filler 2. An active id as
        // filler would write its old logit over the penalised one.
        for (const auto & p : pairs) {
            if (p.first != filler) {
                break;
            }
            filler++;
        }
        // n_active is below n_max, and n_max is at most n_vocab, so at least one id of the
        // vocabulary is unused.
        NABLA_ASSERT(filler < sctx->n_vocab);
        for (int32_t i = n_active; i < sctx->n_max; ++i) {
            sctx->token_ids[i] = filler;
            sctx->counts[i] = 0;
        }
    }
    // All n_max slots are sent, padding included, because the length of the tensors was fixed when
    // the graph was built.
    nabla_backend_tensor_set(sctx->inp_token_ids, sctx->token_ids.data(), 0, sctx->n_max * sizeof(int32_t));
    nabla_backend_tensor_set(sctx->inp_counts, sctx->counts.data(), 0, sctx->n_max * sizeof(int32_t));
}

static void penalties_backend_clear_inputs(tarn_sampler * smpl) {
    penalties_state * sctx = penalties_of(smpl);
    sctx->inp_token_ids = nullptr;
    sctx->inp_counts = nullptr;
}

static const tarn_sampler_i penalties_i = {
    penalties_name,
    penalties_accept,
    penalties_apply,
    penalties_reset,
    penalties_clone,
    penalties_free,
    penalties_backend_init,
    nullptr,
    penalties_backend_apply,
    penalties_backend_set_input,
    penalties_backend_clear_inputs,
    penalties_copy,
};

tarn_sampler * tarn_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n, float penalty_repeat,
                                           float penalty_freq, float penalty_present) {
    // A negative window counts as none. The state needs a length of zero or more, since accept
    // casts it to size_t.
    penalty_last_n = std::max(penalty_last_n, 0);
    if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return tarn_sampler_init_noop("?penalties");
    }
    return tarn_sampler_init(
        &penalties_i, new penalties_state(n_vocab, penalty_last_n, penalty_repeat, penalty_freq, penalty_present));
}
