// Selection and truncation samplers: greedy, dist, top-k, top-p, min-p (on the CPU and in the
// graph), typical and top-n-sigma (CPU only).
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

// ---- greedy ----

namespace {
// Picks one candidate or cuts the set down, on a candidate array and, for five of the samplers,
// also as graph nodes. The graph forms pass logits and candidates along as parallel rows;
// candidates is null as long as a row position equals its token id. Cut entries either leave the
// row or stay with a logit of minus infinity, so the selectors must cope with both. Only dist
// carries results from call to call: two random generators whose positions have to follow the
// accepted tokens. Settings that would cut nothing become a no-op sampler at init.
struct greedy_state : tarn_sampler_backend_base {
    greedy_state() : tarn_sampler_backend_base("greedy") {}
};
}

static const char * greedy_name(const tarn_sampler * smpl) { return ((greedy_state *) smpl->ctx)->get_name(); }

static void greedy_apply(tarn_sampler *, tarn_candidate_array * cur_p) {
    NABLA_ASSERT(cur_p->size > 0);
    size_t best = 0;
    // The comparison is strict, so among equal logits the lowest index wins.
    for (size_t i = 1; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit > cur_p->data[best].logit) {
            best = i;
        }
    }
    cur_p->selected = (int64_t) best;
}

static void greedy_reset(tarn_sampler *) {}
static tarn_sampler * greedy_clone(const tarn_sampler *) { return tarn_sampler_init_greedy(); }
static void greedy_free(tarn_sampler * smpl) { delete (greedy_state *) smpl->ctx; }
static bool greedy_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((greedy_state *) smpl->ctx)->init(smpl, buft);
}

static void greedy_backend_apply(tarn_sampler *, nabla_context * ctx, nabla_cgraph *, tarn_sampler_graph_data * data) {
    nabla_tensor * idx = tarn_graph_named(nabla_argmax(ctx, tarn_graph_flat(ctx, data->logits)), "greedy_argmax");
    // argmax gives a position in the row. Candidates left by an earlier sampler turn it into a
    // token id; without them the position already is the id.
    if (data->candidates != nullptr) {
        data->sampled = tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, data->candidates), idx),
                                         "greedy_sampled_token");
    } else {
        data->sampled = idx;
    }
}

static const tarn_sampler_i greedy_i = {
    greedy_name,         nullptr, greedy_apply,         greedy_reset, greedy_clone, greedy_free,
    greedy_backend_init, nullptr, greedy_backend_apply, nullptr,      nullptr,      tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_greedy(void) { return tarn_sampler_init(&greedy_i, new greedy_state()); }

// ---- dist ----

static tarn_sampler_dist * dist_of(const tarn_sampler * smpl) { return (tarn_sampler_dist *) smpl->ctx; }

static const char * dist_name(const tarn_sampler * smpl) { return dist_of(smpl)->get_name(); }

static void dist_accept(tarn_sampler * smpl, tarn_token) {
    tarn_sampler_dist * st = dist_of(smpl);
    // The graph may draw for outputs whose tokens are never accepted, so accept replays one draw
    // on rng per token. After 4 graph draws and 2 accepted tokens, rng stands 2 draws further on.
    // Without graph draws nothing is replayed, because dist_apply has moved rng itself.
    if (st->separate_backend_rng && st->n_accept_draws < st->n_backend_draws) {
        tarn_rng_uniform(st->rng);
        st->n_accept_draws++;
    }
}

static void dist_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_dist * st = dist_of(smpl);
    if (cur_p->size == 0) {
        // An empty array has no choice to report, and it uses up no draw.
        cur_p->selected = -1;
        return;
    }
    cur_p->selected = 0;
    if (cur_p->size == 1) {
        // one draw per token whatever the array holds, so the random sequence stays aligned
        tarn_rng_uniform(st->rng);
        cur_p->data[0].prob = 1.0f;
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    // Subtracting the largest logit puts each exponential between 0 and 1, so none of them
    // overflows.
    const float max_l = cur_p->sorted ? d[0].logit : tarn_candidates_max_logit(cur_p);
    double sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = expf(d[i].logit - max_l);
        d[i].prob = p;
        sum += p;
    }
    // Scaling the draw by the sum saves a normalising pass before the search. Weights 1, 0.5, 0.5
    // sum to 2, a draw of 0.6 gives 1.2, and the running sum of 1.5 picks index 1.
    const double target = tarn_rng_uniform(st->rng) * sum;
    double running = 0.0;
    bool found = false;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (!found) {
            // This adds the raw weight, so it must come before the division below. The loop goes
            // on after the pick only to normalise the remaining entries.
            running += d[i].prob;
            if (running >= target) {
                cur_p->selected = (int64_t) i;
                found = true;
            }
        }
        d[i].prob = (float) (d[i].prob / sum);
    }
    if (!found) {
        // A NaN among the weights makes every comparison with the target false; the last candidate
        // is then the choice.
        cur_p->selected = (int64_t) cur_p->size - 1;
    }
}

static void dist_reset(tarn_sampler * smpl) {
    tarn_sampler_dist * st = dist_of(smpl);
    st->seed_cur = tarn_rng_seed(st->seed);
    st->rng.seed(st->seed_cur);
    // Both generators restart at the same point; otherwise the draws of the graph would differ
    // from those accept replays on rng.
    st->rng_backend = st->rng;
    st->n_backend_draws = 0;
    st->n_accept_draws = 0;
}

// separate_backend_rng and the graph inputs stay out of this. A clone takes the flag over itself,
// while dist_copy leaves dst's own flag in place.
static void dist_copy_state(const tarn_sampler_dist * src, tarn_sampler_dist * dst) {
    dst->seed_cur = src->seed_cur;
    dst->rng = src->rng;
    dst->rng_backend = src->rng_backend;
    dst->n_backend_draws = src->n_backend_draws;
    dst->n_accept_draws = src->n_accept_draws;
}

static tarn_sampler * dist_clone(const tarn_sampler * smpl) {
    const tarn_sampler_dist * src = dist_of(smpl);
    tarn_sampler * result = tarn_sampler_init_dist(src->seed);
    tarn_sampler_dist * dst = dist_of(result);
    dist_copy_state(src, dst);
    dst->separate_backend_rng = src->separate_backend_rng;
    return result;
}

static void dist_free(tarn_sampler * smpl) { delete dist_of(smpl); }

static void dist_copy(const tarn_sampler * src, tarn_sampler * dst) { dist_copy_state(dist_of(src), dist_of(dst)); }

static bool dist_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    tarn_sampler_dist * st = dist_of(smpl);
    const bool ok = st->init(smpl, buft);
    // With several outputs per sequence in one graph, draws run ahead of acceptance and go to
    // rng_backend. With one output the graph draws from rng directly, and accept adds nothing.
    st->separate_backend_rng = n_outputs_max_per_seq > 1;
    st->rng_backend = st->rng;
    st->n_backend_draws = 0;
    st->n_accept_draws = 0;
    return ok;
}

static void dist_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                               tarn_sampler_graph_data * data) {
    tarn_sampler_dist * st = dist_of(smpl);
    nabla_tensor * uniform = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1);
    // Each apply call adds one uniform, numbered by its place in the list. Set-input draws for
    // them in that same order.
    nabla_format_name(uniform, "uniform_%zu", st->inp_uniforms.size());
    nabla_set_input(uniform);
    st->inp_uniforms.push_back(uniform);

    nabla_tensor * logits = tarn_graph_flat(ctx, data->logits);
    const int64_t n = nabla_nelements(logits);
    nabla_tensor * probs = tarn_graph_named(nabla_soft_max(ctx, logits), "dist_probs");
    nabla_tensor * cdf = tarn_graph_named(nabla_cumsum(ctx, probs), "dist_cumsum");
    // The mask is 1 where the cumulative sum exceeds the draw. That sum never falls, so the ones
    // fill the end of the row: probabilities 0.1, 0.2, 0.3, 0.4 and a draw of 0.5 give 0, 0, 1, 1.
    nabla_tensor * mask =
        tarn_graph_named(nabla_step(ctx, tarn_graph_named(nabla_sub(ctx, cdf, uniform), "dist_cumsum")), "dist_mask");

    // Rounding can leave the whole cumulative sum at or below u; the entries from the last one
    // with a probability above zero onwards then count as reached, so the choice is never an
    // entry an earlier sampler excluded.
    nabla_tensor * nonzero = tarn_graph_named(nabla_step(ctx, probs), "dist_nonzero");
    nabla_tensor * nonzero_cum = tarn_graph_named(nabla_cumsum(ctx, nonzero), "dist_nonzero_cumsum");
    nabla_tensor * nonzero_n = tarn_graph_named(nabla_sum(ctx, nonzero), "dist_nonzero_count");
    // The bias of 0.5 moves a difference of 0 above zero and leaves -1 below it. Probabilities
    // 0.5, 0.5, 0, 0 give cumulative counts 1, 2, 2, 2; less the total of 2 and plus the bias they
    // are -0.5, 0.5, 0.5, 0.5, so the tail is 0, 1, 1, 1.
    nabla_tensor * tail = nabla_scale_bias(ctx, nabla_sub(ctx, nonzero_cum, nonzero_n), 1.0f, 0.5f);
    tail = tarn_graph_named(nabla_step(ctx, tail), "dist_tail");
    // This is a logical or. Where both masks are set the sum is 2, and the step brings it back to
    // 1 so that the entry is counted once.
    mask = tarn_graph_named(nabla_step(ctx, nabla_add(ctx, mask, tail)), "dist_mask_tail");

    nabla_tensor * count = tarn_graph_named(nabla_sum(ctx, mask), "dist_index_f32");
    // The first 1 stands at n minus the number of ones, 4 - 2 = 2 in the example of the mask. The
    // clamp keeps that index between 0 and n - 1.
    count = nabla_clamp(ctx, count, 1.0f, (float) n);
    nabla_tensor * idx = nabla_scale_bias(ctx, count, -1.0f, (float) n);
    idx = tarn_graph_named(nabla_cast(ctx, idx, NABLA_TYPE_I32), "dist_index_i32");

    if (data->candidates != nullptr) {
        data->sampled =
            tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, data->candidates), idx), "dist_sampled_token");
    } else {
        data->sampled = idx;
    }
    // The probabilities keep the order of the row, so they line up with candidates when there are
    // any.
    data->probs = probs;
}

static void dist_backend_set_input(tarn_sampler * smpl) {
    tarn_sampler_dist * sctx = dist_of(smpl);
    NABLA_ASSERT(!sctx->inp_uniforms.empty());
    for (nabla_tensor * inp_uniform : sctx->inp_uniforms) {
        NABLA_ASSERT(inp_uniform != nullptr);
        double u;
        if (sctx->separate_backend_rng) {
            u = tarn_rng_uniform(sctx->rng_backend);
            sctx->n_backend_draws++;
        } else {
            u = tarn_rng_uniform(sctx->rng);
        }
        // A double just below 1 can round to 1.0f, which the cumulative sum may never exceed; the
        // tail mask covers that case.
        const float uf = (float) u;
        nabla_backend_tensor_set(inp_uniform, &uf, 0, sizeof(uf));
    }
}

// Without this the list would still hold tensors of an earlier graph, and the next set-input would
// write to them.
static void dist_backend_clear_inputs(tarn_sampler * smpl) { dist_of(smpl)->inp_uniforms.clear(); }

const tarn_sampler_i tarn_sampler_dist_i = {
    dist_name,
    dist_accept,
    dist_apply,
    dist_reset,
    dist_clone,
    dist_free,
    dist_backend_init,
    nullptr,
    dist_backend_apply,
    dist_backend_set_input,
    dist_backend_clear_inputs,
    dist_copy,
};

tarn_sampler * tarn_sampler_init_dist(uint32_t seed) {
    return tarn_sampler_init(&tarn_sampler_dist_i, new tarn_sampler_dist(seed));
}

uint32_t tarn_sampler_dist_seed(const tarn_sampler * smpl) { return dist_of(smpl)->seed_cur; }

void tarn_sampler_dist_new_batch(tarn_sampler * smpl) {
    tarn_sampler_dist * st = dist_of(smpl);
    if (st->separate_backend_rng) {
        // Draws made for tokens that were not accepted are discarded: the graph's generator
        // returns to where accept has brought rng. This has to happen before set-input fills a new
        // batch, or the graph would go on from the abandoned draws.
        st->rng_backend = st->rng;
        st->n_backend_draws = 0;
        st->n_accept_draws = 0;
    }
}

// ---- top-k ----

namespace {
struct top_k_state : tarn_sampler_backend_base {
    int32_t k;
    explicit top_k_state(int32_t k) : tarn_sampler_backend_base("top-k"), k(k) {}
};
}

static const char * top_k_name(const tarn_sampler * smpl) { return ((top_k_state *) smpl->ctx)->get_name(); }

static void top_k_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const int32_t k = ((top_k_state *) smpl->ctx)->k;
    if (k <= 0 || cur_p->size == 0) {
        return;
    }
    const int32_t kk = std::min<int64_t>(k, (int64_t) cur_p->size);
    // A sorted array only needs shortening. Otherwise just the first kk places are put in order,
    // which is all that survives the cut.
    if (!cur_p->sorted) {
        tarn_candidates_partial_sort_inplace(cur_p, kk);
    }
    cur_p->size = kk;
}

static tarn_sampler * top_k_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init_top_k(((top_k_state *) smpl->ctx)->k);
}
static void top_k_free(tarn_sampler * smpl) { delete (top_k_state *) smpl->ctx; }
static bool top_k_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((top_k_state *) smpl->ctx)->init(smpl, buft);
}

static void top_k_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                tarn_sampler_graph_data * data) {
    nabla_tensor * logits = tarn_graph_flat(ctx, data->logits);
    // the device operation needs k <= n: a shorter row keeps all its entries
    const int k = (int) std::min<int64_t>(((top_k_state *) smpl->ctx)->k, nabla_nelements(logits));
    nabla_tensor * top = nabla_top_k(ctx, logits, k);
    // highest logit first, as the CPU top-k leaves them: a later dist draw then lands on the same
    // token as the CPU chain with the same seed
    nabla_tensor * top_logits = tarn_graph_flat(ctx, nabla_get_rows(ctx, tarn_graph_column(ctx, logits), top));
    nabla_tensor * order = nabla_argsort(ctx, top_logits, NABLA_SORT_ORDER_DESC);
    // order indexes into top, so this step turns it back into positions in the row. Logits 1, 5, 3
    // with k 2 give the positions 1, 2 and the new row 5, 3.
    nabla_tensor * idx =
        tarn_graph_named(tarn_graph_flat(ctx, nabla_get_rows(ctx, tarn_graph_column(ctx, top), order)), "top_k");
    // The positions refer to the row as it arrived, so existing ids are gathered through them. The
    // logits below use the same idx, which keeps candidate i with logit i.
    if (data->candidates != nullptr) {
        data->candidates =
            tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, data->candidates), idx), "top_k_candidates");
    } else {
        data->candidates = idx;
    }
    data->logits = tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, logits), idx), "top_k_rows");
}

static const tarn_sampler_i top_k_i = {
    top_k_name,         nullptr, top_k_apply,         nullptr, top_k_clone, top_k_free,
    top_k_backend_init, nullptr, top_k_backend_apply, nullptr, nullptr,     tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_top_k(int32_t k) {
    if (k <= 0) {
        return tarn_sampler_init_noop("?top-k");
    }
    return tarn_sampler_init(&top_k_i, new top_k_state(k));
}

// ---- top-p ----

namespace {
struct top_p_state : tarn_sampler_backend_base {
    float p;
    // The fewest candidates top_p_apply leaves if the array has that many; 0 and 1 act alike.
    size_t min_keep;
    std::vector<tarn_token_candidate> buf;   // kept between calls: the bucket sort's output
    top_p_state(float p, size_t min_keep) : tarn_sampler_backend_base("top-p"), p(p), min_keep(min_keep) {}
};
}

static const char * top_p_name(const tarn_sampler * smpl) { return ((top_p_state *) smpl->ctx)->get_name(); }

static void top_p_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    top_p_state * st = (top_p_state *) smpl->ctx;
    if (st->p >= 1.0f) {
        return;
    }
    // The probabilities are set before the sort so that they travel with their candidates into the
    // sorted order.
    tarn_sampler_softmax(cur_p, false);

    // large unsorted arrays: most of the mass usually lies in the top 256
    const tarn_token_candidate * pdata = cur_p->data;
    bool use_buf = false;
    size_t k = cur_p->size;
    if (!cur_p->sorted) {
        if (cur_p->size > 1024) {
            tarn_candidates_partial_sort(cur_p, 256, st->buf);
            pdata = st->buf.data();
            use_buf = true;
            k = 256;
        } else {
            tarn_candidates_partial_sort_inplace(cur_p, (int) cur_p->size);
        }
    }

    float cum = 0.0f;
    // This stands if rounding keeps the sum below p to the end: nothing is cut then.
    size_t keep = cur_p->size;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cum += pdata[i].prob;
        // The candidate that reaches p is kept too. With p 0.9 and probabilities 0.5, 0.3, 0.15,
        // 0.05 the third brings the sum to 0.95, so 3 stay.
        if (cum >= st->p && i + 1 >= st->min_keep) {
            keep = i + 1;
            break;
        }
        if (use_buf && i + 1 == k) {
            // the top 256 were not enough: order all of them
            tarn_candidates_partial_sort(cur_p, (int) cur_p->size, st->buf);
            // The running sum carries over, since a full sort has the same probabilities in its
            // first 256 places. The pointer is fetched again because the buffer may have moved
            // when it grew.
            pdata = st->buf.data();
            k = cur_p->size;
        }
    }

    if (use_buf) {
        // The array itself is still in its old order. Only the kept prefix is replaced, and the
        // new size cuts off the rest.
        std::copy(st->buf.begin(), st->buf.begin() + keep, cur_p->data);
        cur_p->sorted = true;
    }
    cur_p->size = keep;
}

static tarn_sampler * top_p_clone(const tarn_sampler * smpl) {
    const top_p_state * st = (const top_p_state *) smpl->ctx;
    // The clone gets an empty buf; nothing in it matters between calls.
    return tarn_sampler_init_top_p(st->p, st->min_keep);
}
static void top_p_free(tarn_sampler * smpl) { delete (top_p_state *) smpl->ctx; }
static bool top_p_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((top_p_state *) smpl->ctx)->init(smpl, buft);
}

static void top_p_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                tarn_sampler_graph_data * data) {
    const float p = ((top_p_state *) smpl->ctx)->p;
    // later samplers see the row flattened; the sort needs exactly one row
    nabla_tensor * a = tarn_graph_flat(ctx, data->logits);
    NABLA_ASSERT(nabla_nrows(a) == 1);
    nabla_tensor * logits = a;
    const int64_t n = nabla_nelements(logits);

    // Logits, probabilities and candidates are all gathered by this one order, so they stay
    // parallel and the row leaves here sorted.
    nabla_tensor * order = tarn_graph_named(nabla_argsort(ctx, logits, NABLA_SORT_ORDER_DESC), "top_p_sorted_idx");
    nabla_tensor * sorted =
        tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, logits), order), "top_p_sorted_logits");
    sorted = tarn_graph_flat(ctx, sorted);
    nabla_tensor * probs = tarn_graph_named(nabla_soft_max(ctx, sorted), "top_p_softmax");
    if (data->candidates != nullptr) {
        data->candidates =
            tarn_graph_named(nabla_get_rows(ctx, tarn_graph_column(ctx, data->candidates), order), "top_p_candidates");
    } else {
        data->candidates = tarn_graph_named(order, "top_p_candidates");
    }

    nabla_tensor * cdf = tarn_graph_named(nabla_cumsum(ctx, probs), "top_p_cdf");
    nabla_tensor * s = tarn_graph_named(nabla_scale_bias(ctx, cdf, -1.0f, p), "top_p_cdf_scaled");
    nabla_tensor * mask = tarn_graph_named(nabla_step(ctx, s), "top_p_mask");   // 1 where cdf < p

    // the first entry whose cdf reaches p survives too
    nabla_tensor * idx = tarn_graph_named(nabla_sum(ctx, mask), "top_p_index_f32");
    // The number of ones is also the position of the first entry that reaches p: with p 0.9 and
    // sums 0.5, 0.8, 0.95, 1 it is 2. If rounding leaves every sum below p the count is n, and the
    // clamp stops the write below from leaving the row.
    idx = nabla_clamp(ctx, idx, 0.0f, (float) (n - 1));
    // Multiplying by 0 and adding 1 gives a one-element tensor holding 1, the value written into
    // the mask at that position.
    nabla_tensor * ones = tarn_graph_named(nabla_scale_bias(ctx, idx, 0.0f, 1.0f), "top_p_ones");
    nabla_tensor * idx_i32 = nabla_cast(ctx, idx, NABLA_TYPE_I32);
    mask = nabla_set_rows(ctx, tarn_graph_column(ctx, mask), nabla_reshape_2d(ctx, ones, 1, 1), idx_i32);

    // The logarithm turns 1 into 0 and 0 into minus infinity. Cut entries thus end with
    // probability 0 while the row keeps its length, which must not depend on values known only at
    // run time.
    nabla_tensor * bias = tarn_graph_named(nabla_log(ctx, mask), "top_p_bias");
    data->logits = tarn_graph_named(nabla_add(ctx, sorted, tarn_graph_flat(ctx, bias)), "top_p_logits");
}

static const tarn_sampler_i top_p_i = {
    top_p_name,         nullptr, top_p_apply,         nullptr, top_p_clone, top_p_free,
    top_p_backend_init, nullptr, top_p_backend_apply, nullptr, nullptr,     tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_top_p(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return tarn_sampler_init_noop("?top-p");
    }
    return tarn_sampler_init(&top_p_i, new top_p_state(p, min_keep));
}

// ---- min-p ----

namespace {
struct min_p_state : tarn_sampler_backend_base {
    float p;
    size_t min_keep;
    min_p_state(float p, size_t min_keep) : tarn_sampler_backend_base("min-p"), p(p), min_keep(min_keep) {}
};
}

static const char * min_p_name(const tarn_sampler * smpl) { return ((min_p_state *) smpl->ctx)->get_name(); }

static void min_p_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const min_p_state * st = (const min_p_state *) smpl->ctx;
    if (st->p <= 0.0f || cur_p->size == 0) {
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    if (!cur_p->sorted) {
        // unsorted: filter in array order without sorting when enough pass
        const float max_l = std::max(std::numeric_limits<float>::lowest(), tarn_candidates_max_logit(cur_p));
        // A probability of at least p times the largest is the same as a logit of at least the
        // maximum plus ln p, so no softmax is needed. With p 0.1 and a top logit of 5 the
        // threshold is about 2.70.
        const float threshold = max_l + logf(st->p);
        size_t n_pass = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            n_pass += d[i].logit >= threshold;
        }
        // A p above 1 puts the threshold over the maximum, and then nothing passes. That case and
        // the one with too few survivors go on to the sorted branch, which keeps at least one.
        if (n_pass > 0 && n_pass >= st->min_keep) {
            size_t j = 0;
            for (size_t i = 0; i < cur_p->size; ++i) {
                if (d[i].logit >= threshold) {
                    // j never runs ahead of i, so only entries already tested are overwritten. The
                    // survivors keep their order.
                    d[j++] = d[i];
                }
            }
            cur_p->size = j;
            return;
        }
        tarn_candidates_partial_sort_inplace(cur_p, (int) cur_p->size);
    }
    const float threshold = d[0].logit + logf(st->p);
    // Starting at 1 keeps the top candidate whatever p is. Entries below the threshold still count
    // until min_keep is met: with min_keep 3 and one candidate over the threshold, three stay.
    size_t i = 1;
    for (; i < cur_p->size; ++i) {
        if (d[i].logit < threshold && i >= st->min_keep) {
            break;
        }
    }
    cur_p->size = i;
}

static tarn_sampler * min_p_clone(const tarn_sampler * smpl) {
    const min_p_state * st = (const min_p_state *) smpl->ctx;
    return tarn_sampler_init_min_p(st->p, st->min_keep);
}
static void min_p_free(tarn_sampler * smpl) { delete (min_p_state *) smpl->ctx; }
static bool min_p_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t) {
    return ((min_p_state *) smpl->ctx)->init(smpl, buft);
}

static void min_p_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph *,
                                tarn_sampler_graph_data * data) {
    const float p = ((min_p_state *) smpl->ctx)->p;
    nabla_tensor * logits = tarn_graph_flat(ctx, data->logits);
    nabla_tensor * idx = tarn_graph_named(nabla_argmax(ctx, logits), "max_idx");
    nabla_tensor * rows = tarn_graph_named(tarn_graph_column(ctx, logits), "logits_rows");
    nabla_tensor * max_l = tarn_graph_named(nabla_get_rows(ctx, rows, idx), "max_logit");
    // Zero and negative p end as the no-op sampler in init, so logf does not see them.
    nabla_tensor * threshold = tarn_graph_named(nabla_scale_bias(ctx, max_l, 1.0f, logf(p)), "min_p_threshold");

    // Keep logits >= threshold, as the CPU form does: drop where threshold - logit > 0 (the sign of a
    // float difference is exact), so p = 1 still keeps the maximum.
    nabla_tensor * diff = nabla_sub(ctx, logits, threshold);
    nabla_tensor * below = nabla_step(ctx, nabla_scale(ctx, diff, -1.0f));
    nabla_tensor * mask = tarn_graph_named(nabla_scale_bias(ctx, below, -1.0f, 1.0f), "min_p_mask");
    // The bias is 0 where an entry is kept and minus infinity where it is dropped: a threshold of
    // 2.7 with logits 5 and 2 gives 0 and minus infinity. Length and order stay, so candidates
    // needs no change.
    nabla_tensor * bias = tarn_graph_named(nabla_log(ctx, mask), "min_p_bias");
    data->logits = tarn_graph_named(nabla_add(ctx, logits, bias), "min_p_logits");
}

static const tarn_sampler_i min_p_i = {
    min_p_name,         nullptr, min_p_apply,         nullptr, min_p_clone, min_p_free,
    min_p_backend_init, nullptr, min_p_backend_apply, nullptr, nullptr,     tarn_sampler_copy_noop,
};

tarn_sampler * tarn_sampler_init_min_p(float p, size_t min_keep) {
    if (p <= 0.0f) {
        return tarn_sampler_init_noop("?min-p");
    }
    return tarn_sampler_init(&min_p_i, new min_p_state(p, min_keep));
}

// ---- typical ----

namespace {
struct typical_state {
    float p;
    size_t min_keep;
};
}

static const char * typical_name(const tarn_sampler *) { return "typical"; }

static void typical_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const typical_state * st = (const typical_state *) smpl->ctx;
    if (st->p >= 1.0f) {
        return;
    }
    tarn_sampler_softmax(cur_p, true);
    const tarn_token_candidate * d = cur_p->data;

    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // For a probability of 0 the product would be 0 times infinity, a NaN that would spoil the
        // whole sum.
        if (d[i].prob > 0.0f) {
            entropy += -d[i].prob * logf(d[i].prob);
        }
    }
    std::vector<float> score(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        // The score is the distance between a token's surprise and the entropy. Probabilities 0.4,
        // 0.2, 0.2, 0.2 have an entropy of about 1.33; the first scores 0.42 and the others 0.28,
        // so the likeliest token comes last. A probability of 0 scores infinity and sorts to the
        // end.
        score[i] = fabsf(-logf(d[i].prob) - entropy);
    }
    std::vector<size_t> order(cur_p->size);
    // Indices are sorted instead of candidates, so that score can still be looked up by the
    // original position.
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] < score[b]; });

    float cum = 0.0f;
    size_t keep = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
        cum += d[order[i]].prob;
        // In the example above p 0.5 is passed at 0.6, which keeps the three tokens of 0.2.
        // min_keep 0 is tested apart because min_keep - 1 would wrap to the largest size_t and the
        // cut would never come.
        if (cum > st->p && (st->min_keep == 0 || i >= st->min_keep - 1)) {
            keep = i + 1;
            break;
        }
    }
    // d points into the array being rewritten, so gathering in place would overwrite candidates
    // that are still to be read.
    std::vector<tarn_token_candidate> kept(keep);
    for (size_t i = 0; i < keep; ++i) {
        kept[i] = d[order[i]];
    }
    std::copy(kept.begin(), kept.end(), cur_p->data);
    cur_p->size = keep;
    // The survivors now stand in order of score, not of logit.
    cur_p->sorted = false;
}

static tarn_sampler * typical_clone(const tarn_sampler * smpl) {
    const typical_state * st = (const typical_state *) smpl->ctx;
    return tarn_sampler_init_typical(st->p, st->min_keep);
}
static void typical_free(tarn_sampler * smpl) { delete (typical_state *) smpl->ctx; }

static const tarn_sampler_i typical_i = {
    typical_name, nullptr, typical_apply, nullptr, typical_clone, typical_free,
    nullptr,      nullptr, nullptr,       nullptr, nullptr,       nullptr,
};

tarn_sampler * tarn_sampler_init_typical(float p, size_t min_keep) {
    if (p >= 1.0f) {
        return tarn_sampler_init_noop("?typical");
    }
    return tarn_sampler_init(&typical_i, new typical_state{p, min_keep});
}

// ---- top-n-sigma ----

namespace {
struct top_n_sigma_state {
    float n;
};
}

static const char * top_n_sigma_name(const tarn_sampler *) { return "top-n-sigma"; }

static void top_n_sigma_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    const float n = ((const top_n_sigma_state *) smpl->ctx)->n;
    if (n <= 0.0f || cur_p->size <= 1) {
        return;
    }
    tarn_token_candidate * d = cur_p->data;
    float max_l = d[0].logit;
    float sum = 0.0f;
    size_t count = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Excluded candidates would make the mean and the spread infinite, so they are left out
        // here and in the second pass.
        if (d[i].logit != -INFINITY) {
            max_l = std::max(max_l, d[i].logit);
            sum += d[i].logit;
            count++;
        }
    }
    const float mean = count > 0 ? sum / count : 0.0f;
    float acc = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (d[i].logit != -INFINITY) {
            acc += (float) std::pow((double) d[i].logit - mean, 2.0);
        }
    }
    const float std_dev = count > 0 ? sqrtf(acc / count) : 0.0f;
    // Logits 4, 2, 0 have a mean of 2 and a deviation of about 1.63, so n 1 cuts at about 2.37 and
    // leaves only the 4. With a positive n the cut is not above the maximum, so the best candidate
    // stays.
    const float cut = max_l - n * std_dev;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (d[i].logit < cut) {
            // Candidates are excluded in place and the size stays as it was. In a sorted array
            // those below the cut form the tail, so the order still holds.
            d[i].logit = -INFINITY;
        }
    }
}

static tarn_sampler * top_n_sigma_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init_top_n_sigma(((const top_n_sigma_state *) smpl->ctx)->n);
}
static void top_n_sigma_free(tarn_sampler * smpl) { delete (top_n_sigma_state *) smpl->ctx; }

static const tarn_sampler_i top_n_sigma_i = {
    top_n_sigma_name, nullptr, top_n_sigma_apply, nullptr, top_n_sigma_clone, top_n_sigma_free,
    nullptr,          nullptr, nullptr,           nullptr, nullptr,           nullptr,
};

tarn_sampler * tarn_sampler_init_top_n_sigma(float n) {
    if (n <= 0.0f) {
        return tarn_sampler_init_noop("?top-n-sigma");
    }
    return tarn_sampler_init(&top_n_sigma_i, new top_n_sigma_state{n});
}
