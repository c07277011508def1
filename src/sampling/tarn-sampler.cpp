// The sampler object and its public operations, the no-op sampler, the chain, the candidate-array
// helpers and the random-number helpers shared by the samplers.
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

// ---- sampler object ----

tarn_sampler * tarn_sampler_init(const tarn_sampler_i * iface, void * ctx) { return new tarn_sampler{iface, ctx}; }

// A null sampler and one without an interface table both yield the literal "(null)". The name slot
// is mandatory: it is called without a null test, unlike accept, reset and copy.
const char * tarn_sampler_get_name(const tarn_sampler * smpl) {
    if (smpl == nullptr || smpl->iface == nullptr) {
        return "(null)";
    }
    return smpl->iface->name(smpl);
}

void tarn_sampler_accept(tarn_sampler * smpl, tarn_token token) {
    if (smpl != nullptr && smpl->iface->accept != nullptr) {
        smpl->iface->accept(smpl, token);
    }
}

void tarn_sampler_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    if (smpl == nullptr) {
        return;
    }
    // apply is the one operation here whose slot may not be empty: a missing accept or reset is
    // passed over, a missing apply fails the assertion.
    NABLA_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, cur_p);
}

void tarn_sampler_reset(tarn_sampler * smpl) {
    if (smpl != nullptr && smpl->iface->reset != nullptr) {
        smpl->iface->reset(smpl);
    }
}

tarn_sampler * tarn_sampler_clone(const tarn_sampler * smpl) {
    if (smpl == nullptr) {
        return nullptr;
    }
    if (smpl->iface->clone != nullptr) {
        return smpl->iface->clone(smpl);
    }
    // Without a clone slot only a sampler with no state can be duplicated, by sharing its
    // interface table. Sharing a non-null ctx would leave two samplers owning one state, so that
    // case aborts.
    if (smpl->ctx != nullptr) {
        NABLA_ABORT("the sampler does not support cloning");
    }
    return tarn_sampler_init(smpl->iface, nullptr);
}

// Copy of one pair of samplers of the same type: the copy slot, or a clone whose state moves into dst.
static void tarn_sampler_copy_pair(const tarn_sampler * src, tarn_sampler * dst) {
    // The copy slot and the state move below both treat the two ctx pointers as the same type,
    // which only an identical interface table guarantees.
    if (src->iface != dst->iface) {
        NABLA_ABORT("tarn_sampler_copy: cannot copy between different sampler types");
    }
    if (src->iface->copy != nullptr) {
        src->iface->copy(src, dst);
        return;
    }
    // The clone is taken before dst gives up its state. The dst object itself stays at its
    // address, so a chain entry that points to it remains valid.
    tarn_sampler * tmp = tarn_sampler_clone(src);
    if (dst->iface->free != nullptr) {
        dst->iface->free(dst);
    }
    dst->ctx = tmp->ctx;
    // The state now belongs to dst, so only the temporary shell is deleted; running its free slot
    // would release what dst has just received.
    tmp->ctx = nullptr;
    delete tmp;
}

void tarn_sampler_copy(const tarn_sampler * src, tarn_sampler * dst) {
    if (src == nullptr || dst == nullptr || src == dst) {
        return;
    }
    tarn_sampler_copy_pair(src, dst);
}

void tarn_sampler_free(tarn_sampler * smpl) {
    if (smpl == nullptr) {
        return;
    }
    // The free slot releases only what ctx holds. The sampler object is deleted here, so a slot
    // that also deleted it would cause a double delete.
    if (smpl->iface != nullptr && smpl->iface->free != nullptr) {
        smpl->iface->free(smpl);
    }
    delete smpl;
}

// ---- no-op sampler ----

namespace {
// The name is borrowed: a clone passes on the same pointer, and noop_free deletes the struct but
// not the text.
struct noop_state {
    const char * name;
};
}

static const char * noop_name(const tarn_sampler * smpl) { return ((const noop_state *) smpl->ctx)->name; }
static void noop_apply(tarn_sampler *, tarn_candidate_array *) {}
static void noop_reset(tarn_sampler *) {}
static tarn_sampler * noop_clone(const tarn_sampler * smpl) {
    return tarn_sampler_init_noop(((const noop_state *) smpl->ctx)->name);
}
static void noop_free(tarn_sampler * smpl) { delete (noop_state *) smpl->ctx; }
// A disabled sampler never ends a chain's backend run.
static bool noop_backend_init(tarn_sampler *, nabla_backend_buffer_type_t, uint32_t) { return true; }
// The backend hooks add nothing to the graph, so the next member of a chain finds the graph data
// just as the previous one left it.
static void noop_backend_accept(tarn_sampler *, nabla_context *, nabla_cgraph *, nabla_tensor *) {}
static void noop_backend_apply(tarn_sampler *, nabla_context *, nabla_cgraph *, tarn_sampler_graph_data *) {}
static void noop_backend_set_input(tarn_sampler *) {}

// No accept: a chain skips the member on every accepted token.
static const tarn_sampler_i tarn_sampler_noop_i = {
    noop_name, nullptr,           noop_apply,          noop_reset,         noop_clone,
    noop_free, noop_backend_init, noop_backend_accept, noop_backend_apply, noop_backend_set_input,
    nullptr,   // backend_clear_inputs
    nullptr,   // copy
};

tarn_sampler * tarn_sampler_init_noop(const char * name) {
    return tarn_sampler_init(&tarn_sampler_noop_i, new noop_state{name});
}

// ---- chain ----

namespace {
// Adds the elapsed microseconds to an accumulator when it ends; reads no clock when disabled.
struct sampler_timer {
    // Held by reference, so the accumulator must outlive the timer. In the chain methods it is a
    // field of the chain, and the timer ends with the method.
    int64_t & acc;
    int64_t t_start;
    sampler_timer(int64_t & acc, bool disabled) : acc(acc), t_start(disabled ? -1 : nabla_time_us()) {}
    ~sampler_timer() {
        if (t_start != -1) {
            acc += nabla_time_us() - t_start;
        }
    }
};
}

// The cast also drops const and reads ctx as chain state, so callers must already know that the
// sampler is a chain.
static tarn_sampler_chain * chain_of(const tarn_sampler * smpl) { return (tarn_sampler_chain *) smpl->ctx; }

static const char * chain_name(const tarn_sampler *) { return "chain"; }

static void chain_accept(tarn_sampler * smpl, tarn_token token) {
    tarn_sampler_chain * chain = chain_of(smpl);
    sampler_timer timer(chain->t_sample_us, chain->no_perf);
    // Every member sees the token, including those that ran in the graph. The call goes through
    // the pointer stored by tarn_sampler_chain_add, so changing a member's interface table
    // afterwards has no effect here.
    for (auto & e : chain->samplers) {
        if (e.accept != nullptr) {
            e.accept(e.sampler, token);
        }
    }
    // Counted even with no_perf set; that flag only stops the clock.
    chain->n_sample++;
}

static void chain_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_chain * chain = chain_of(smpl);
    sampler_timer timer(chain->t_sample_us, chain->no_perf);
    // the backend prefix already ran in the graph
    bool skipping = chain->is_init;
    // With backend flags true, true, false, only the third member runs here. Before backend
    // initialisation skipping starts out false and all members run on the CPU.
    for (auto & e : chain->samplers) {
        if (skipping && e.is_backend) {
            continue;
        }
        skipping = false;
        if (e.sampler != nullptr && e.sampler->iface->apply != nullptr) {
            e.sampler->iface->apply(e.sampler, cur_p);
        }
    }
}

// Resets the members only: the timing and call counters, the backend flags and is_init keep their
// values.
static void chain_reset(tarn_sampler * smpl) {
    for (auto & e : chain_of(smpl)->samplers) {
        tarn_sampler_reset(e.sampler);
    }
}

// The copy takes over no_perf and cloned members, in order. Its counters start at zero and its
// backend flags at false, so it needs a backend initialisation of its own before it can run in a
// graph.
static tarn_sampler * chain_clone(const tarn_sampler * smpl) {
    const tarn_sampler_chain * src = chain_of(smpl);
    tarn_sampler * result = tarn_sampler_chain_init({src->no_perf});
    for (const auto & e : src->samplers) {
        tarn_sampler_chain_add(result, tarn_sampler_clone(e.sampler));
    }
    return result;
}

// The chain owns its members, so a sampler added to one must not be freed separately or added to a
// second one. Null members are harmless, since tarn_sampler_free ignores them.
static void chain_free(tarn_sampler * smpl) {
    tarn_sampler_chain * chain = chain_of(smpl);
    for (auto & e : chain->samplers) {
        tarn_sampler_free(e.sampler);
    }
    delete chain;
}

bool tarn_sampler_chain_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft,
                                     uint32_t n_outputs_max_per_seq) {
    tarn_sampler_chain * chain = chain_of(smpl);
    if (chain->is_init) {
        NABLA_ABORT("tarn_sampler_chain_backend_init() called twice");
    }
    // Set before the probe, because chain_backend_apply aborts while this is false. From here on
    // chain_apply also skips the flagged members.
    chain->is_init = true;

    bool ok = true;
    // The flagged members always form a prefix: after the first refusal ok stays false and later
    // members are not even asked. Answers yes, yes, no give flags true, true, false, false for
    // four members. The function then returns false, yet the first two still run in the graph.
    for (auto & e : chain->samplers) {
        if (ok) {
            tarn_sampler * s = e.sampler;
            ok = s != nullptr && s->iface->backend_init != nullptr &&
                 s->iface->backend_init(s, buft, n_outputs_max_per_seq);
        }
        e.is_backend = ok;
    }

    // measure the backend part: the probe row without candidates runs every backend entry
    auto probe = tarn_sampler_backend_probe(smpl, false);
    int32_t n_tensors = 0;
    for (nabla_tensor * t = nabla_get_first_tensor(probe.first); t != nullptr;
         t = nabla_get_next_tensor(probe.first, t)) {
        n_tensors++;
    }
    // A tensor created in the context need not be a node of the graph, so the larger count is
    // kept: 40 tensors and 35 nodes store 40.
    chain->n_graph_nodes = std::max(n_tensors, (int32_t) nabla_graph_n_nodes(probe.second));
    // The probe's context belongs to this function and is released only after both counts have
    // been read.
    nabla_free(probe.first);
    return ok;
}

static bool chain_backend_init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq) {
    return tarn_sampler_chain_backend_init(smpl, buft, n_outputs_max_per_seq);
}

static void chain_backend_accept(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph * gf, nabla_tensor * token) {
    for (auto & e : chain_of(smpl)->samplers) {
        if (!e.is_backend) {
            break;
        }
        // No null test on the member is needed: backend initialisation flags only entries whose
        // sampler is non-null. The other backend loops rely on this too.
        if (e.sampler->iface->backend_accept != nullptr) {
            e.sampler->iface->backend_accept(e.sampler, ctx, gf, token);
        }
    }
}

static void chain_backend_apply(tarn_sampler * smpl, nabla_context * ctx, nabla_cgraph * gf,
                                tarn_sampler_graph_data * data) {
    tarn_sampler_chain * chain = chain_of(smpl);
    // Without this test a missing initialisation would go unnoticed: all flags would still be
    // false and the loop would add nothing to the graph.
    if (!chain->is_init) {
        NABLA_ABORT("tarn_sampler_chain_backend_init() not called");
    }
    // Members are applied in chain order to the same data object, so each one works on what its
    // predecessors left there.
    for (auto & e : chain->samplers) {
        if (!e.is_backend) {
            break;
        }
        if (e.sampler->iface->backend_apply != nullptr) {
            e.sampler->iface->backend_apply(e.sampler, ctx, gf, data);
        }
    }
}

static void chain_backend_set_input(tarn_sampler * smpl) {
    // Before initialisation the first entry is unflagged and the loop ends at once, so this needs
    // no is_init test.
    for (auto & e : chain_of(smpl)->samplers) {
        if (!e.is_backend) {
            break;
        }
        if (e.sampler->iface->backend_set_input != nullptr) {
            e.sampler->iface->backend_set_input(e.sampler);
        }
    }
}

static void chain_backend_clear_inputs(tarn_sampler * smpl) {
    for (auto & e : chain_of(smpl)->samplers) {
        if (!e.is_backend) {
            break;
        }
        if (e.sampler->iface->backend_clear_inputs != nullptr) {
            e.sampler->iface->backend_clear_inputs(e.sampler);
        }
    }
}

static void chain_copy(const tarn_sampler * src, tarn_sampler * dst) {
    const tarn_sampler_chain * src_chain = chain_of(src);
    tarn_sampler_chain * dst_chain = chain_of(dst);
    // Members are paired by position, so both chains must have the same length and, as
    // tarn_sampler_copy_pair enforces, the same type at each place.
    NABLA_ASSERT(src_chain->samplers.size() == dst_chain->samplers.size());
    for (size_t i = 0; i < src_chain->samplers.size(); i++) {
        const tarn_sampler * s = src_chain->samplers[i].sampler;
        tarn_sampler * d = dst_chain->samplers[i].sampler;
        if (s != nullptr && d != nullptr && s != d) {
            tarn_sampler_copy_pair(s, d);
        }
    }
    // is_init, the backend flags and n_graph_nodes are left out on purpose of the copied set: they
    // describe dst's own backend setup, which the copy must not disturb.
    dst_chain->no_perf = src_chain->no_perf;
    dst_chain->t_sample_us = src_chain->t_sample_us;
    dst_chain->n_sample = src_chain->n_sample;
}

// The address of this table doubles as the type tag of a chain: tarn_sampler_chain_get,
// tarn_sampler_get_seed and the backend helpers compare against it before reading ctx as a chain.
const tarn_sampler_i tarn_sampler_chain_i = {
    chain_name,
    chain_accept,
    chain_apply,
    chain_reset,
    chain_clone,
    chain_free,
    chain_backend_init,
    chain_backend_accept,
    chain_backend_apply,
    chain_backend_set_input,
    chain_backend_clear_inputs,
    chain_copy,
};

tarn_sampler * tarn_sampler_chain_init(tarn_sampler_chain_params params) {
    // Prepares the clock before any sampler_timer of this chain can read it.
    nabla_time_init();
    tarn_sampler_chain * chain = new tarn_sampler_chain();
    chain->no_perf = params.no_perf;
    return tarn_sampler_init(&tarn_sampler_chain_i, chain);
}

// Passes ownership of smpl to the chain. The new entry is not flagged as backend, so a member
// added after backend initialisation runs on the CPU. A null smpl still takes up an index and is
// skipped by accept and apply.
void tarn_sampler_chain_add(tarn_sampler * chain, tarn_sampler * smpl) {
    chain_of(chain)->samplers.push_back(
        {false, smpl, smpl != nullptr && smpl->iface != nullptr ? smpl->iface->accept : nullptr});
}

// Index -1 returns the chain itself; a non-chain or an index out of range gives null. The returned
// member still belongs to the chain.
tarn_sampler * tarn_sampler_chain_get(tarn_sampler * chain, int32_t i) {
    if (chain == nullptr || chain->iface != &tarn_sampler_chain_i) {
        return nullptr;
    }
    if (i == -1) {
        return chain;
    }
    const tarn_sampler_chain * c = chain_of(chain);
    if (i < 0 || (size_t) i >= c->samplers.size()) {
        return nullptr;
    }
    return c->samplers[i].sampler;
}

int tarn_sampler_chain_n(const tarn_sampler * chain) { return (int) chain_of(chain)->samplers.size(); }

uint32_t tarn_sampler_get_seed(const tarn_sampler * smpl) {
    if (smpl == nullptr || smpl->iface == nullptr) {
        return TARN_DEFAULT_SEED;
    }
    if (smpl->iface == &tarn_sampler_chain_i) {
        const auto & samplers = chain_of(smpl)->samplers;
        // Searched from the end, so the last seeded member decides: seeds 7 and 42 in that order
        // report 42. A member reporting TARN_DEFAULT_SEED counts as unseeded, and a nested chain
        // is searched by the recursion.
        for (auto it = samplers.rbegin(); it != samplers.rend(); ++it) {
            const uint32_t seed = tarn_sampler_get_seed(it->sampler);
            if (seed != TARN_DEFAULT_SEED) {
                return seed;
            }
        }
        return TARN_DEFAULT_SEED;
    }
    if (smpl->iface == &tarn_sampler_dist_i) {
        return tarn_sampler_dist_seed(smpl);
    }
    return tarn_sampler_mirostat_seed(smpl);
}

int32_t tarn_sampler_chain_graph_nodes(const tarn_sampler * sampler) {
    NABLA_ASSERT(sampler != nullptr);
    NABLA_ASSERT(sampler->iface == &tarn_sampler_chain_i);
    const tarn_sampler_chain * chain = chain_of(sampler);
    // The count is measured during backend initialisation; before that the field holds only its
    // initial 0.
    NABLA_ASSERT(chain->is_init);
    return chain->n_graph_nodes;
}

// Walks the backend prefix, going down into nested chains, and acts on dist samplers alone; other
// types are left as they are.
void tarn_sampler_backend_new_batch(tarn_sampler * sampler) {
    NABLA_ASSERT(sampler != nullptr);
    if (sampler->iface == &tarn_sampler_chain_i) {
        for (auto & e : chain_of(sampler)->samplers) {
            if (!e.is_backend) {
                break;
            }
            tarn_sampler_backend_new_batch(e.sampler);
        }
    } else if (sampler->iface == &tarn_sampler_dist_i) {
        tarn_sampler_dist_new_batch(sampler);
    }
}

// ---- candidate arrays ----

// Equal logits go by id, so that every sort (a partial one, the bucket one, a full one) gives one
// order: a draw for a seed cannot depend on how a sort happens to leave ties.
static bool candidate_greater(const tarn_token_candidate & a, const tarn_token_candidate & b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

void tarn_sampler_softmax(tarn_candidate_array * cur_p, bool do_sort) {
    NABLA_ASSERT(cur_p->size > 0);
    if (do_sort && !cur_p->sorted) {
        tarn_candidates_partial_sort_inplace(cur_p, (int) cur_p->size);
    }
    // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow for finite
    // logits and the sum is at least 1. Logits 2 and 1 give 1 and 0.368, then 0.731 and 0.269. A
    // set sorted flag is taken at its word: the first logit must really be the largest.
    const float max_l = cur_p->sorted ? cur_p->data[0].logit : tarn_candidates_max_logit(cur_p);
    float sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].prob = p;
        sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].prob /= sum;
    }
}

float tarn_candidates_max_logit(const tarn_candidate_array * cur_p) {
    const tarn_token_candidate * d = cur_p->data;
    const size_t n = cur_p->size;
    // the maximum does not depend on the order of comparisons, so four chains run side by side
    float m0 = d[0].logit, m1 = m0, m2 = m0, m3 = m0;
    // Entry 0 already seeds all four maxima. With n = 6 the unrolled loop covers entries 1 to 4
    // and the tail loop entry 5.
    size_t i = 1;
    for (; i + 4 <= n; i += 4) {
        m0 = std::max(m0, d[i + 0].logit);
        m1 = std::max(m1, d[i + 1].logit);
        m2 = std::max(m2, d[i + 2].logit);
        m3 = std::max(m3, d[i + 3].logit);
    }
    for (; i < n; ++i) {
        m0 = std::max(m0, d[i].logit);
    }
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

void tarn_candidates_partial_sort_inplace(tarn_candidate_array * cur_p, int n) {
    NABLA_ASSERT(n > 0 && (size_t) n <= cur_p->size);
    if (n <= 128) {
        std::partial_sort(cur_p->data, cur_p->data + n, cur_p->data + cur_p->size, candidate_greater);
    } else {
        std::vector<tarn_token_candidate> tmp;
        tarn_candidates_partial_sort(cur_p, n, tmp);
        // tmp can hold more than n entries, but only the first n are in order. The copy overwrites
        // the front of the array, so what lies beyond n afterwards is not the set of remaining
        // candidates.
        std::copy(tmp.data(), tmp.data() + n, cur_p->data);
    }
    cur_p->size = n;
    cur_p->sorted = true;
}

// Bucket of a logit: 128 buckets over [-10, 10], everything outside in the end buckets.
static inline int candidate_bucket(float logit) {
    // branch-free clamp: logits near the bucket edges would make branches unpredictable;
    // maxss returns its second operand for a NaN, so NaN lands in bucket 0
    const __m128 v = _mm_set_ss(6.4f * logit + 64.0f);
    const __m128 c = _mm_min_ss(_mm_max_ss(v, _mm_setzero_ps()), _mm_set_ss(127.0f));
    // The value is not negative here, so truncation rounds down. Logit 0 gives 64, 1 gives 70.4
    // and so bucket 70, and 15 gives 160, clamped to 127. A larger logit never lands in a lower
    // bucket, which is why sorting bucket by bucket yields a global order.
    return _mm_cvttss_si32(c);
}

void tarn_candidates_partial_sort(const tarn_candidate_array * cur_p, int npartial,
                                  std::vector<tarn_token_candidate> & out) {
    NABLA_ASSERT(npartial > 0 && (size_t) npartial <= cur_p->size);
    constexpr int n_buckets = 128;

    const size_t n = cur_p->size;
    const tarn_token_candidate * d = cur_p->data;
    // four histograms: runs of candidates in one bucket would otherwise serialise on one counter
    int histo4[4][n_buckets] = {{0}};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        histo4[0][candidate_bucket(d[i + 0].logit)]++;
        histo4[1][candidate_bucket(d[i + 1].logit)]++;
        histo4[2][candidate_bucket(d[i + 2].logit)]++;
        histo4[3][candidate_bucket(d[i + 3].logit)]++;
    }
    for (; i < n; ++i) {
        histo4[0][candidate_bucket(d[i].logit)]++;
    }
    int histo[n_buckets];
    for (int j = 0; j < n_buckets; ++j) {
        histo[j] = histo4[0][j] + histo4[1][j] + histo4[2][j] + histo4[3][j];
    }

    int nhave = 0;
    int ib = n_buckets - 1;
    // Finds the lowest bucket still needed. With npartial = 200 and 50, 90 and 100 candidates in
    // buckets 127, 126 and 125, nhave reaches 240 and ib stops at 125.
    for (; ib >= 0; --ib) {
        nhave += histo[ib];
        if (nhave >= npartial) {
            break;
        }
    }
    ib = std::max(ib, 0);

    out.resize(nhave);
    // each bucket from the top down to ib gets a contiguous region, in that order
    tarn_token_candidate * region[n_buckets];
    tarn_token_candidate * ptr = out.data();
    for (int j = n_buckets - 1; j >= ib; --j) {
        region[j] = ptr;
        ptr += histo[j];
    }
    // This pass must compute the same bucket as the counting pass, since each region is exactly as
    // long as its count. Candidates below bucket ib are dropped.
    for (size_t k = 0; k < n; ++k) {
        const int j = candidate_bucket(d[k].logit);
        if (j >= ib) {
            *region[j]++ = d[k];
        }
    }

    ptr = out.data();
    int ndone = 0;
    for (int j = n_buckets - 1; j > ib; --j) {
        std::sort(ptr, ptr + histo[j], candidate_greater);
        ptr += histo[j];
        ndone += histo[j];
    }
    // Only part of the cut-off bucket is needed: in the example above 140 are done, so the best 60
    // of its 100 go in order. The entries of out past npartial stay unordered.
    std::partial_sort(ptr, ptr + (npartial - ndone), ptr + histo[ib], candidate_greater);
}

void tarn_sampler_temp_impl(tarn_candidate_array * cur_p, float temperature) {
    if (cur_p->size == 0) {
        return;
    }
    // The losers stay in the array with a logit of minus infinity; size does not change. Logits 1,
    // 3, 3 become -inf, 3, -inf, because the comparison is strict.
    if (temperature <= 0.0f) {
        // the first of equal maxima survives
        size_t best = 0;
        for (size_t i = 1; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit > cur_p->data[best].logit) {
                cur_p->data[best].logit = -INFINITY;
                best = i;
            } else {
                cur_p->data[i].logit = -INFINITY;
            }
        }
        return;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Dividing by a positive number keeps the order, so the sorted flag stays true if it was.
        cur_p->data[i].logit /= temperature;
    }
}

// ---- random numbers ----

uint32_t tarn_rng_seed(uint32_t seed) {
    if (seed == TARN_DEFAULT_SEED) {
        return std::random_device()();
    }
    return seed;
}

double tarn_rng_uniform(std::mt19937 & rng) {
    // Two separate statements fix which output is a and which is b. Each call advances the
    // generator by two outputs, which code replaying draws has to match.
    const uint64_t a = rng();
    const uint64_t b = rng();
    // b supplies the upper 32 bits and a the lower 21. The 64-bit type keeps the shift from losing
    // bits, and the largest sum, 2^53 - 1, is exact in a double, so the result stays below 1.
    return (double) ((b << 21) + (a >> 11)) * 0x1p-53;
}

int tarn_sample_dist(const tarn_candidate_array * cur_p, std::mt19937 & rng) {
    // An empty array is treated as one candidate of weight 1: the generator still advances and the
    // result is 0, which the caller must not use as an index into the array.
    const size_t n = std::max<size_t>(cur_p->size, 1);
    std::vector<double> c(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        c[i] = cur_p->size == 0 ? 1.0 : (double) cur_p->data[i].prob;
        sum += c[i];
    }
    // The weights need not add up to 1: 1, 1, 2 become 0.25, 0.25, 0.5.
    if (sum != 1.0) {
        for (auto & w : c) {
            w /= sum;
        }
    }
    for (size_t i = 1; i < n; ++i) {
        c[i] += c[i - 1];
    }
    const double u = tarn_rng_uniform(rng);
    // Picks the first cumulative weight that reaches u: with 0.5, 0.8, 1.0 and u = 0.65 that is
    // index 1. The last entry is not compared but is the fallback, so a total rounded slightly
    // below u still gives a valid index.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (c[i] >= u) {
            return (int) i;
        }
    }
    return (int) n - 1;
}
