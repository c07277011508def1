// Fixed per-token logit offsets, on the CPU and in the graph.
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <map>

namespace {
// Adds fixed offsets to the logits of chosen tokens, either by writing into the candidate array or
// by adding nodes to the sampling graph. Init filters the caller's list down to ids inside the
// vocabulary, and the rest of the code indexes by token on the strength of that. The CPU route
// tries each id at its own index first and scans only for the entries that miss. The graph route
// needs a fixed order: backend apply creates two input tensors, set-input fills them from
// graph_bias, and the clear step forgets them before another graph is built.
struct logit_bias_state : tarn_sampler_backend_base {
    int32_t n_vocab;
    std::vector<tarn_logit_bias> logit_bias;   // the init list in its order, tokens inside the vocabulary
    std::vector<tarn_logit_bias> to_search;    // apply: entries not found at their id's index

    // apply: the bias of the first entry of to_search per token, indexed by token
    std::vector<float> search_bias;
    // Holds 1 while a token has a value in search_bias. Apply takes its marks back before it
    // returns, so all of them are 0 between calls.
    std::vector<uint8_t> search_mark;

    // the graph adds one bias per distinct token: the sum of its entries
    std::vector<tarn_logit_bias> graph_bias;
    // The two inputs are either both null or both set, and they are made at most once between two
    // clear calls.
    nabla_tensor * inp_logit_bias = nullptr;
    nabla_tensor * inp_logit_idxs = nullptr;

    logit_bias_state(int32_t n_vocab, std::vector<tarn_logit_bias> list) :
        tarn_sampler_backend_base("logit-bias"), n_vocab(n_vocab), logit_bias(std::move(list)) {
        // A new map entry starts at 0, so the entries 7:+1.5 and 7:-0.5 end as one sum of 1.0. The
        // map also leaves graph_bias in ascending token order.
        std::map<tarn_token, float> sums;
        for (const auto & lb : logit_bias) {
            sums[lb.token] += lb.bias;
        }
        for (const auto & s : sums) {
            graph_bias.push_back({s.first, s.second});
        }
    }
};
}

static logit_bias_state * logit_bias_of(const tarn_sampler * smpl) { return (logit_bias_state *) smpl->ctx; }

static const char * logit_bias_name(const tarn_sampler * smpl) { return logit_bias_of(smpl)->get_name(); }

static void logit_bias_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    logit_bias_state * st = logit_bias_of(smpl);
    if (st->logit_bias.empty()) {
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    st->to_search.clear();
    // the usual full vocabulary in id order: direct indexing
    for (const auto & lb : st->logit_bias) {
        // The id test makes the shortcut valid for any array. In a row cut to the ids 9, 4, 2,
        // token 2 sits at index 2 and is updated here, while 9 lies past the end and goes to the
        // search.
        if (lb.token >= 0 && (size_t) lb.token < cur_p->size && d[lb.token].id == lb.token) {
            d[lb.token].logit += lb.bias;
        } else {
            st->to_search.push_back(lb);
        }
    }
    if (st->to_search.empty()) {
        return;
    }
    // These tables are as long as the vocabulary, so they are allocated only when a search is
    // first needed and then kept for later calls.
    if (st->search_mark.empty()) {
        st->search_bias.assign(st->n_vocab, 0.0f);
        st->search_mark.assign(st->n_vocab, 0);
    }
    for (const auto & lb : st->to_search) {
        if (!st->search_mark[lb.token]) {
            st->search_mark[lb.token] = 1;
            st->search_bias[lb.token] = lb.bias;
        }
    }
    // One pass over the candidates serves the whole list, however long it is. The range test comes
    // first because the candidate's id is used as an index.
    for (size_t i = 0; i < cur_p->size; ++i) {
        const tarn_token id = d[i].id;
        if (id >= 0 && id < st->n_vocab && st->search_mark[id]) {
            d[i].logit += st->search_bias[id];
        }
    }
    // Clearing just the marks that were set costs the length of the list, not of the vocabulary. A
    // mark left behind would add an old bias in a later call; search_bias may keep old values
    // because it is read only under a mark.
    for (const auto & lb : st->to_search) {
        st->search_mark[lb.token] = 0;
    }
}

static tarn_sampler * logit_bias_clone(const tarn_sampler * smpl) {
    const logit_bias_state * st = logit_bias_of(smpl);
    // The stored list is already filtered, so init drops nothing here. An empty list gives the
    // no-op sampler rather than another state of this type.
    return tarn_sampler_init_logit_bias(st->n_vocab, (int32_t) st->logit_bias.size(), st->logit_bias.data());
}

static void logit_bias_free(tarn_sampler * smpl) { delete logit_bias_of(smpl); }

static bool logit_bias_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t, uint32_t) {
    return logit_bias_of(smpl)->init_as(true);
}

static void logit_bias_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                     tarn_sampler_graph_data * data) {
    logit_bias_state * sctx = logit_bias_of(smpl);
    if (sctx->graph_bias.empty()) {
        return;
    }
    const int64_t n_bias = (int64_t) sctx->graph_bias.size();
    // A second apply before the clear step reuses the same tensors, so one upload serves all the
    // rows built into the graph.
    if (sctx->inp_logit_bias == nullptr) {
        NABLA_ASSERT(sctx->inp_logit_idxs == nullptr);
        sctx->inp_logit_bias = tarn_graph_named(nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 1, n_bias), "logit_bias");
        sctx->inp_logit_idxs = tarn_graph_named(nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, n_bias), "logit_idxs");
        nabla_set_input(sctx->inp_logit_bias);
        nabla_set_input(sctx->inp_logit_idxs);
    }
    nabla_tensor * logits = tarn_graph_flat(ctx, data->logits);
    nabla_tensor * bias;
    if (data->candidates != nullptr) {
        // An earlier sampler shortened or reordered the row: the biases sit at vocabulary ids, so
        // they go into a table of the whole vocabulary that the candidates pick from.
        nabla_tensor * table = nabla_fill(ctx, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 1, sctx->n_vocab), 0.0f);
        table = nabla_set_rows(ctx, table, sctx->inp_logit_bias, sctx->inp_logit_idxs);
        bias = nabla_get_rows(ctx, table, tarn_graph_flat(ctx, data->candidates));
    } else {
        // Without candidates the position in the row is the token id, so the biases can go
        // straight to their ids in a zero row as long as logits.
        nabla_tensor * zeros = nabla_fill(ctx, logits, 0.0f);
        bias = nabla_set_rows(ctx, tarn_graph_column(ctx, zeros), sctx->inp_logit_bias, sctx->inp_logit_idxs);
    }
    data->logits = nabla_add(ctx, logits, tarn_graph_flat(ctx, bias));
}

static void logit_bias_backend_set_input(tarn_sampler * smpl) {
    logit_bias_state * sctx = logit_bias_of(smpl);
    if (sctx->graph_bias.empty()) {
        return;
    }
    NABLA_ASSERT(sctx->inp_logit_bias != nullptr);
    NABLA_ASSERT(sctx->inp_logit_idxs != nullptr);
    // Both arrays follow the order of graph_bias, so bias i belongs to index i. graph_bias does
    // not change after construction, so the vectors are as long as the tensors made from its size.
    std::vector<float> biases;
    std::vector<int32_t> tokens;
    for (const auto & lb : sctx->graph_bias) {
        NABLA_ASSERT(lb.token >= 0 && lb.token < (int32_t) sctx->n_vocab);
        biases.push_back(lb.bias);
        tokens.push_back(lb.token);
    }
    nabla_backend_tensor_set(sctx->inp_logit_bias, biases.data(), 0, nabla_nbytes(sctx->inp_logit_bias));
    nabla_backend_tensor_set(sctx->inp_logit_idxs, tokens.data(), 0, nabla_nbytes(sctx->inp_logit_idxs));
}

static void logit_bias_backend_clear_inputs(tarn_sampler * smpl) {
    logit_bias_state * sctx = logit_bias_of(smpl);
    sctx->inp_logit_bias = nullptr;
    sctx->inp_logit_idxs = nullptr;
}

static const tarn_sampler_i logit_bias_i = {
    logit_bias_name,
    nullptr,
    logit_bias_apply,
    nullptr,
    logit_bias_clone,
    logit_bias_free,
    logit_bias_backend_init,
    nullptr,
    logit_bias_backend_apply,
    logit_bias_backend_set_input,
    logit_bias_backend_clear_inputs,
    tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias, const tarn_logit_bias * logit_bias) {
    // Returning here means the list pointer is not read when the count is zero or negative.
    if (n_logit_bias <= 0) {
        return tarn_sampler_init_noop("?logit-bias");
    }
    // the list comes from a request: a token outside the vocabulary would be written outside the row
    std::vector<tarn_logit_bias> list;
    int32_t n_dropped = 0;
    for (int32_t i = 0; i < n_logit_bias; ++i) {
        if (logit_bias[i].token >= 0 && logit_bias[i].token < n_vocab) {
            list.push_back(logit_bias[i]);
        } else {
            n_dropped++;
        }
    }
    if (n_dropped > 0) {
        TARN_LOG_WARN("%s: ignoring %d logit bias entries with tokens outside the vocabulary of %d tokens\n", __func__,
                      n_dropped, n_vocab);
    }
    // If every entry was dropped the state holds an empty list, and both apply routes and
    // set-input return early on it.
    return tarn_sampler_init(&logit_bias_i, new logit_bias_state(n_vocab, std::move(list)));
}
