/*
 * Runs several drafters behind one handle. Initialization builds the requested ones in a fixed
 * order, which is also the order in which they are consulted. In each round the caller fills in a
 * sequence's request, the draft pass offers the open requests to one drafter after another, and
 * curr_impl records who served each sequence, so that the later accept call credits that drafter
 * and informs the rest. The remaining functions compute draft length limits and synthetic
 * acceptance rates, which initialization turns into conditional probabilities per position.
 */
#include "speculative.h"

#include "base/log.h"
#include "nabla.h"
#include "speculative-dflash.h"
#include "speculative-draft.h"
#include "speculative-eagle3.h"
#include "speculative-inkling2.h"
#include "speculative-mtp.h"
#include "speculative-ngram.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Adds the elapsed microseconds to an accumulator; free when timing is off.
struct scoped_timer {
    int64_t * acc;
    int64_t t0;
    explicit scoped_timer(bool on, int64_t & target) : acc(on ? &target : nullptr), t0(on ? nabla_time_us() : 0) {}
    // Runs at scope exit, also when the timed call throws. The callers open an extra block around
    // the timed call to end the measurement there.
    ~scoped_timer() {
        if (acc) {
            *acc += nabla_time_us() - t0;
        }
    }
};

// The block drafter the draft model's DFlash kind calls for; `requested` is the one type of the
// family asked for (draft-dflash accepts any kind). Throws std::runtime_error when the model is not
// a block draft model or is of another kind than the one requested.
std::unique_ptr<common_speculative_impl> make_dflash_impl(const common_speculative_params & params, int32_t n_seq,
                                                          common_speculative_type requested) {
    // Needs a non-null draft context; common_speculative_init checks that before it calls.
    const tarn_model * model_dft = tarn_get_model(params.draft.ctx_dft);
    char msg[256];
    common_speculative_type mapped;
    // Kinds 2 and 4 share one requested type although the second switch builds different classes
    // for them.
    switch (tarn_model_dflash_kind(model_dft)) {
        case 0: mapped = COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH; break;
        case 1: mapped = COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2; break;
        case 2:
        case 4: mapped = COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK; break;
        case 3: mapped = COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR; break;
        default:
            snprintf(msg, sizeof(msg), "--spec-type %s requires a DFlash draft model",
                     common_speculative_type_to_name(requested));
            throw std::runtime_error(msg);
    }
    // Example: a kind 1 model requested as draft-dspark throws and the message names the dflash2
    // type, while the same model requested as draft-dflash passes and gets the dflash2 drafter.
    if (requested != COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH && requested != mapped) {
        snprintf(msg, sizeof(msg), "--spec-type %s does not match the draft model: use %s",
                 common_speculative_type_to_name(requested), common_speculative_type_to_name(mapped));
        throw std::runtime_error(msg);
    }
    // The first switch has already thrown for unknown kinds, so the default branch here is reached
    // by kind 4 alone. A new kind must be added to both switches.
    switch (tarn_model_dflash_kind(model_dft)) {
        case 0: return std::make_unique<common_speculative_impl_draft_dflash>(params, n_seq);
        case 1: return std::make_unique<common_speculative_impl_draft_dflash2>(params, n_seq);
        case 2: return std::make_unique<common_speculative_impl_draft_dspark>(params, n_seq);
        case 3: {
            char buf[33];
            const int32_t n = tarn_model_meta_val_str(model_dft, "lilicorr.candidate_topk", buf, sizeof(buf));
            // A negative result from the metadata lookup gives k = 0, and so does text that does
            // not start with a number.
            const int32_t k = n >= 0 ? (int32_t) std::strtol(buf, nullptr, 10) : 0;
            return std::make_unique<common_speculative_impl_draft_lilicorr>(params, n_seq, k);
        }
        default: return std::make_unique<common_speculative_impl_inkling2_dspark>(params, n_seq);
    }
}

std::string format_fixed(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

}   // namespace

common_speculative * common_speculative_init(const common_speculative_params & params, uint32_t n_seq) {
    // One bit per type value from 0 to 12. Duplicates in the list collapse into one drafter, and
    // values outside the range are ignored, since bitset::set would throw for them. A new type
    // value needs a larger bitset and range.
    std::bitset<13> requested;
    for (const auto t : params.types) {
        if (t >= 0 && t <= 12) {
            requested.set((size_t) t);
        }
    }
    // Counts distinct block drafter types, so the same type listed twice is still accepted.
    const int n_dflash = (int) requested[4] + (int) requested[5] + (int) requested[6] + (int) requested[7];
    if (n_dflash > 1) {
        throw std::runtime_error("draft-dflash, draft-dflash2, draft-dspark and draft-lilicorr cannot be combined");
    }

    // The push order below decides who is asked first: the n-gram drafters get the first try at
    // every request, and the drafters that need a draft context serve what is left.
    std::vector<std::unique_ptr<common_speculative_impl>> impls;
    const int32_t ns = (int32_t) n_seq;
    if (requested[COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE]) {
        impls.push_back(std::make_unique<common_speculative_impl_ngram_simple>(params, ns));
    }
    if (requested[COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K]) {
        const common_ngram_map cfg((uint16_t) params.ngram_map_k_size_n, (uint16_t) params.ngram_map_k_size_m, true,
                                   (uint16_t) params.ngram_map_k_min_hits);
        impls.push_back(std::make_unique<common_speculative_impl_ngram_map_k>(cfg, ns));
    }
    // Uses the same drafter class as the previous type, with its own sizes and the opposite flag.
    // Both can be active together, each with its own maps.
    if (requested[COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V]) {
        const common_ngram_map cfg((uint16_t) params.ngram_map_k4v_size_n, (uint16_t) params.ngram_map_k4v_size_m,
                                   false, (uint16_t) params.ngram_map_k4v_min_hits);
        impls.push_back(std::make_unique<common_speculative_impl_ngram_map_k>(cfg, ns));
    }
    if (requested[COMMON_SPECULATIVE_TYPE_NGRAM_MOD]) {
        impls.push_back(std::make_unique<common_speculative_impl_ngram_mod>(params, ns));
    }
    if (requested[COMMON_SPECULATIVE_TYPE_NGRAM_CACHE]) {
        impls.push_back(std::make_unique<common_speculative_impl_ngram_cache>(params, ns));
    }
    // Without a draft context, the model-based types are skipped silently instead of failing. If
    // nothing else was requested, the list stays empty and the result is null.
    if (requested[COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE] && params.draft.ctx_dft != nullptr) {
        impls.push_back(std::make_unique<common_speculative_impl_draft_simple>(params, ns));
    }
    if (requested[COMMON_SPECULATIVE_TYPE_DRAFT_MTP] && params.draft.ctx_dft != nullptr) {
        impls.push_back(std::make_unique<common_speculative_impl_draft_mtp>(params, ns));
    }
    if (requested[COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3] && params.draft.ctx_dft != nullptr) {
        impls.push_back(std::make_unique<common_speculative_impl_draft_eagle3>(params, ns));
    }
    if (n_dflash == 1 && params.draft.ctx_dft != nullptr) {
        common_speculative_type family = COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH;
        // Exactly one of the four bits is set here, so the order of this list does not affect the
        // result.
        for (const common_speculative_type t :
             {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK,
              COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR}) {
            if (requested[t]) {
                family = t;
            }
        }
        std::unique_ptr<common_speculative_impl> impl = make_dflash_impl(params, ns, family);
        if (impl) {
            impls.push_back(std::move(impl));
        }
    }

    // A null handle is a normal outcome: begin, process, draft, accept and the state functions all
    // accept it and do nothing.
    if (impls.empty()) {
        LOG_TRC("no implementations specified for speculative decoding\n");
        return nullptr;
    }

    if (params.draft.sampling && params.draft.p_min > 0.0f) {
        for (const auto & impl : impls) {
            // The comparison relies on the enum placing the model-based types below the n-gram
            // ones. One matching drafter is enough for the warning, hence the break.
            if (impl->type != COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK &&
                impl->type < COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE) {
                LOG_WRN("%s: --spec-draft-p-min %.2f stops sampled drafts early, consider setting it to 0 with "
                        "--spec-draft-sampling probabilistic\n",
                        "common_speculative_init", params.draft.p_min);
                break;
            }
        }
    }

    // Owned by a unique_ptr until the end because common_speculative_synth_rates below can throw;
    // the drafters are then destroyed with it.
    std::unique_ptr<common_speculative> spec(new common_speculative());
    spec->dparams.resize(n_seq);
    spec->impls = std::move(impls);
    // Sized once, like dparams, because both are indexed by sequence id.
    spec->curr_impl.assign(n_seq, nullptr);

    // L is the limit the parameters promise, M the one the built drafters have. Rates are made for
    // M, as no draft position beyond it needs one.
    const int32_t L = common_speculative_params_n_max(params);
    const int32_t M = common_speculative_n_max(spec.get());
    const std::vector<double> rates = common_speculative_synth_rates(params, M);
    double prev = 1.0;
    double mean = 1.0;
    std::string rates_text;
    for (const double u : rates) {
        // Turns the probability of reaching a position into the probability of accepting it once
        // the previous one was accepted. Rates 0.8, 0.4, 0.2 become 0.8, 0.5, 0.5, and the mean
        // length is 1 + 0.8 + 0.4 + 0.2 = 2.4. After a rate of 0 the remaining entries are 0,
        // which avoids a division by zero.
        spec->synth_accept.push_back(prev > 0 ? u / prev : 0.0);
        char buf[32];
        snprintf(buf, sizeof(buf), "%.6g", u);
        rates_text += (rates_text.empty() ? "" : ", ") + std::string(buf);
        mean += u;
        prev = u;
    }
    if (!spec->synth_accept.empty()) {
        LOG_WRN("synthetic speculative acceptance is enabled for benchmarking; generated output is not valid\n");
        if (L != M) {
            LOG_WRN("synthetic acceptance draft limit was reduced from %d to %d by the initialized speculative "
                    "implementations\n",
                    L, M);
        }
        LOG_INF("synthetic acceptance: n_max = %zu, mean length = %.6f, rates = [%s]\n", spec->synth_accept.size(),
                mean, rates_text.c_str());
    }
    return spec.release();
}

void common_speculative_free(common_speculative * spec) {
    if (spec == nullptr) {
        return;
    }
    spec->synth_accept.clear();
    // These are raw pointers into impls, so they go before the drafters they point to.
    spec->curr_impl.clear();
    // Resetting one by one fixes the destruction order, which std::vector::clear leaves
    // unspecified.
    for (auto & impl : spec->impls) {
        impl.reset();   // in list order
    }
    spec->impls.clear();
    spec->dparams.clear();
    delete spec;
}

// Every drafter receives the prompt, because any of them may be asked to draft for this sequence
// later.
void common_speculative_begin(common_speculative * spec, tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    if (spec == nullptr) {
        return;
    }
    for (auto & impl : spec->impls) {
        {
            scoped_timer timer(impl->timing, impl->t_begin_us);
            impl->begin(seq_id, prompt);
        }
        impl->n_call_begin++;
    }
}

// Stops at the first drafter that fails, so those after it do not see the batch. A null handle
// reports success, which lets callers go on without speculation.
bool common_speculative_process(common_speculative * spec, const common_batch & batch) {
    if (spec == nullptr) {
        return true;
    }
    for (auto & impl : spec->impls) {
        if (!impl->process(batch)) {
            return false;
        }
    }
    return true;
}

// The reference points into dparams, which initialization sizes once, so it stays usable until the
// handle is freed.
common_speculative_request & common_speculative_seq_params(common_speculative * spec, tarn_seq_id seq_id) {
    NABLA_ASSERT(spec);
    NABLA_ASSERT(seq_id < (tarn_seq_id) spec->dparams.size());
    return spec->dparams[seq_id];
}

// Offers the open requests to the drafters in list order. With two open sequences, if the first
// drafter fills only sequence 0, that request is closed, n_drafting becomes 1, and the next
// drafter works on sequence 1 alone.
void common_speculative_draft(common_speculative * spec) {
    if (spec == nullptr) {
        return;
    }
    bool any = false;
    for (const auto & dp : spec->dparams) {
        // A leftover result would be taken for the output of the first drafter. The result pointer
        // is read for open requests only, so idle sequences may leave it null.
        NABLA_ASSERT(!dp.drafting || dp.result->empty());
        any = any || dp.drafting;
    }
    if (!any) {
        return;
    }
    for (auto & impl : spec->impls) {
        {
            scoped_timer timer(impl->timing, impl->t_draft_us);
            impl->draft(spec->dparams);
        }
        impl->n_call_draft++;

        size_t n_drafting = 0;
        for (size_t i = 0; i < spec->dparams.size(); ++i) {
            auto & dp = spec->dparams[i];
            // The test order keeps closed requests from touching their result pointer. An open
            // request with an empty result is counted and left for the next drafter.
            if (!dp.drafting || dp.result->empty()) {
                n_drafting += dp.drafting;
                continue;
            }
            // Clearing the flag is what makes later drafters skip this sequence and keep its
            // tokens.
            dp.drafting = false;
            // probs runs parallel to the tokens, so both are cut to the same length. This comes
            // before the counters, which therefore include only the tokens that are kept.
            if (dp.n_max > 0 && (int32_t) dp.result->size() > dp.n_max) {
                LOG_DBG("truncating draft to %d tokens\n", dp.n_max);
                dp.result->resize((size_t) dp.n_max);
                if (dp.probs != nullptr && !dp.probs->empty()) {
                    dp.probs->resize((size_t) dp.n_max);
                }
            }
            LOG_DBG("called impl %s, hist size = %zu, call_count = %zu, gen = %zu\n",
                    common_speculative_type_to_name(impl->type), dp.prompt ? dp.prompt->size() : (size_t) 0,
                    (size_t) impl->n_call_draft, dp.result->size());
            // Stays set until another drafter serves this sequence; common_speculative_accept uses
            // it to credit the acceptance.
            spec->curr_impl[i] = impl.get();
            impl->n_gen_drafts++;
            impl->n_gen_tokens += dp.result->size();
        }
        // Once every request is served, the remaining drafters are neither called nor counted.
        if (n_drafting == 0) {
            break;
        }
    }
    // Closes the requests nobody could serve, so the caller has to set drafting again for each
    // pass.
    for (auto & dp : spec->dparams) {
        dp.drafting = false;
    }
}

void common_speculative_accept(common_speculative * spec, tarn_seq_id seq_id, uint16_t n_accepted) {
    if (spec == nullptr) {
        return;
    }
    NABLA_ASSERT(seq_id >= 0 && seq_id < (tarn_seq_id) spec->curr_impl.size());
    common_speculative_impl * p = spec->curr_impl[seq_id];
    // Nothing has been drafted for this sequence yet, so there can be no accepted tokens either.
    if (p == nullptr) {
        NABLA_ASSERT(n_accepted == 0);
        return;
    }
    {
        scoped_timer timer(p->timing, p->t_accept_us);
        if (p->n_acc_per_pos.size() < n_accepted) {
            p->n_acc_per_pos.resize(n_accepted, 0);
        }
        // Each accepted prefix adds one to all its positions: drafts with 3 and then 1 accepted
        // tokens leave {2, 1, 1}.
        for (uint16_t i = 0; i < n_accepted; ++i) {
            p->n_acc_per_pos[i]++;
        }
        if (n_accepted > 0) {
            p->n_acc_drafts++;
            p->n_acc_tokens += n_accepted;
        }
        p->accept(seq_id, n_accepted, false);
        p->n_call_accept++;
    }
    // The others are told as well, so that they can follow the sequence, but their counters and
    // timers stay untouched.
    for (auto & impl : spec->impls) {
        if (impl.get() != p) {
            impl->accept(seq_id, n_accepted, true);
        }
    }
}

// The first drafter that reports saved state ends the search, so the buffer holds the state of one
// drafter at most as far as the return value tells.
bool common_speculative_save_state(common_speculative * spec, tarn_seq_id seq_id, std::vector<uint8_t> & out) {
    if (spec == nullptr) {
        return false;
    }
    for (auto & impl : spec->impls) {
        if (impl->save_state(seq_id, out)) {
            return true;
        }
    }
    return false;
}

void common_speculative_restore_state(common_speculative * spec, tarn_seq_id seq_id,
                                      const std::vector<uint8_t> & data) {
    if (spec == nullptr) {
        return;
    }
    // The front adds no mark saying who wrote the data, so it is handed to every drafter.
    for (auto & impl : spec->impls) {
        impl->restore_state(seq_id, data);
    }
}

void common_speculative_print_stats(const common_speculative * spec) {
    if (spec == nullptr || common_log_threshold() < LOG_LEVEL_TRACE) {
        return;
    }
    for (const auto & impl : spec->impls) {
        std::string acc;
        // Guards the divisions below; a drafter without verified drafts prints no acceptance
        // figures.
        if (impl->n_call_accept > 0) {
            const double calls = (double) impl->n_call_accept;
            // The added 1 stands for the token each verification yields besides the accepted ones:
            // 30 accepted tokens over 20 calls print 2.50.
            acc = ", #mean acc len = " + format_fixed((double) impl->n_acc_tokens / calls + 1.0, 2) +
                  ", #acc rate/pos = (";
            for (size_t i = 0; i < impl->n_acc_per_pos.size(); ++i) {
                acc += (i > 0 ? ", " : "") + format_fixed((double) impl->n_acc_per_pos[i] / calls, 3);
            }
            acc += ")";
        }
        std::string dur;
        if (impl->timing) {
            dur = ", dur(b,g,a) = " + format_fixed(impl->t_begin_us / 1000.0, 3) + ", " +
                  format_fixed(impl->t_draft_us / 1000.0, 3) + ", " + format_fixed(impl->t_accept_us / 1000.0, 3) +
                  " ms";
        }
        // Width and precision are both 12, so the function name is cut to "common_specu" to keep
        // the columns aligned.
        LOG_TRC("spec %12.*s: statistics %16s: #calls(b,g,a) = %4zu %6zu %6zu, #gen drafts = %6zu, #acc drafts = %5zu, "
                "#gen tokens = %6zu, #acc tokens = %5zu%s%s\n",
                12, "common_speculative_print_stats", common_speculative_type_to_name(impl->type),
                (size_t) impl->n_call_begin, (size_t) impl->n_call_draft, (size_t) impl->n_call_accept,
                (size_t) impl->n_gen_drafts, (size_t) impl->n_acc_drafts, (size_t) impl->n_gen_tokens,
                (size_t) impl->n_acc_tokens, acc.c_str(), dur.c_str());
    }
}

// Drafters without a limit count as 0 here and do not raise the result; a null handle gives 0.
int32_t common_speculative_n_max(const common_speculative * spec) {
    int32_t best = 0;
    if (spec != nullptr) {
        for (const auto & impl : spec->impls) {
            best = std::max(best, std::max(impl->n_max, 0));
        }
    }
    return best;
}

// Works from the parameters alone, before any drafter exists. Model-based types count even without
// a draft context, so the result can exceed common_speculative_n_max. With a draft n_max of 16 and
// a simple n-gram size_m of 48 it returns 48.
int32_t common_speculative_params_n_max(const common_speculative_params & params) {
    int32_t best = 0;
    for (const auto t : params.types) {
        int32_t v = 0;
        if (t >= 1 && t <= 7) {
            v = std::max(params.draft.n_max, 0);
        } else if (t == COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE) {
            v = params.ngram_simple_size_m;
        } else if (t == COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K) {
            v = params.ngram_map_k_size_m;
        } else if (t == COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V) {
            v = params.ngram_map_k4v_size_m;
        } else if (t == COMMON_SPECULATIVE_TYPE_NGRAM_MOD) {
            v = std::max(params.ngram_mod_n_max, 0);
        } else if (t == COMMON_SPECULATIVE_TYPE_NGRAM_CACHE) {
            v = 8;
        }
        best = std::max(best, v);
    }
    return best;
}

std::pair<int32_t, int32_t> common_speculative_batch_limits(int32_t n_batch, int32_t n_seq, int32_t n_draft) {
    // Each sequence needs one row more than its draft, for the last sampled token. With n_batch
    // 2048, 4 sequences and drafts of 16 the result is {68, 17}; with n_batch 32 it is {32, 17}.
    // The 64-bit product cannot overflow before it is clamped.
    const int64_t d = (int64_t) std::max(n_draft, 0) + 1;
    return {(int32_t) std::min<int64_t>((int64_t) n_seq * d, n_batch), (int32_t) std::min<int64_t>(d, n_batch)};
}

std::vector<double> & common_speculative_synth_accept(common_speculative * spec) {
    NABLA_ASSERT(spec);
    return spec->synth_accept;
}

std::vector<double> common_speculative_synth_rates(const common_speculative_params & params, int32_t n) {
    // Exactly -1 means unset; any other length switches synthetic acceptance on and is validated
    // below.
    const bool has_len = params.synth_len != -1.0;
    const bool has_rates = !params.synth_rates.empty();
    if (has_len && has_rates) {
        throw std::invalid_argument("synthetic acceptance length and rates are mutually exclusive");
    }
    if (!has_len && !has_rates) {
        return {};
    }
    if (n <= 0) {
        throw std::invalid_argument("synthetic acceptance requires at least one speculative token");
    }
    char msg[128];
    if (has_rates) {
        if (params.synth_rates.size() != (size_t) n) {
            snprintf(msg, sizeof(msg), "synthetic acceptance rates must contain %d values, got %zu", n,
                     params.synth_rates.size());
            throw std::invalid_argument(msg);
        }
        for (size_t i = 0; i < params.synth_rates.size(); ++i) {
            const double r = params.synth_rates[i];
            // The finite check is needed for NaN, which would pass both range comparisons.
            if (!std::isfinite(r) || r < 0.0 || r > 1.0) {
                throw std::invalid_argument("synthetic acceptance rates must be finite and within [0, 1]");
            }
            // A position is reached only through the one before it, so its rate cannot be higher.
            // This also keeps the conditional values in common_speculative_init at 1 or below.
            if (i > 0 && r > params.synth_rates[i - 1]) {
                throw std::invalid_argument("synthetic acceptance rates must be monotonically non-increasing");
            }
        }
        return params.synth_rates;
    }
    const double len = params.synth_len;
    // The length is 1 plus the sum of n rates between 0 and 1, which gives the bounds 1 and n + 1.
    if (!std::isfinite(len) || len < 1.0 || len > n + 1.0) {
        snprintf(msg, sizeof(msg), "synthetic acceptance length must be finite and within [1, %.0f]", n + 1.0);
        throw std::invalid_argument(msg);
    }
    double c;
    // Both ends are set directly because the bisection would only come close to 0 and 1.
    if (len == n + 1.0) {
        c = 1.0;
    } else if (len == 1.0) {
        c = 0.0;
    } else {
        // Finds c such that c + c^2 + ... + c^n equals len - 1; the sum grows with c, so halving
        // the interval works. For n = 2 and len = 1.75 the first midpoint 0.5 gives 0.75, which is
        // not too small, so hi becomes 0.5 and lo climbs towards it. After 32 steps the interval
        // is 2^-32 wide.
        double lo = 0.0, hi = 1.0;
        for (int step = 0; step < 32; ++step) {
            const double mid = (lo + hi) * 0.5;
            double s = 0.0, pw = 1.0;
            for (int32_t i = 0; i < n; ++i) {
                pw *= mid;
                s += pw;
            }
            if (len - 1.0 > s) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        c = (lo + hi) * 0.5;
    }
    std::vector<double> rates((size_t) n);
    double pw = 1.0;
    // Position i gets c^(i + 1), so the conditional acceptance is the same c everywhere: c = 0.5
    // and n = 2 give 0.5 and 0.25.
    for (int32_t i = 0; i < n; ++i) {
        pw *= c;
        rates[(size_t) i] = pw;
    }
    return rates;
}
