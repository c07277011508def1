// The block drafters that differ from the plain one in how a block is read: DSpark (chained
// positions, an optional confidence stop), DFlash2 (a selector lattice, greedy or sampled) and
// LiLiCorr (a scorer lattice fed with the draft's kept hidden row).
#include "base/log.h"
#include "nabla.h"
#include "sampling/sampling.h"
#include "speculative-dflash.h"
#include "speculative-draft.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// `found` must not be null here, as it is written unconditionally. A missing key yields empty
// text, so only the flag tells it apart from an empty value.
std::string meta_text(const tarn_model * model, const char * key, bool * found) {
    char buf[256];
    const int32_t n = tarn_model_meta_val_str(model, key, buf, sizeof(buf));
    *found = n >= 0;
    return n >= 0 ? std::string(buf) : std::string();
}

// The n_min rule of the lattice drafters: a short draft is dropped with its candidates.
void drop_short(common_speculative_request & dp, int32_t n_min, bool probabilistic) {
    // With n_min = 3, a walk that stopped after 2 tokens leaves an empty draft. The candidates are
    // cleared only in probabilistic mode because the walk was not given the list otherwise.
    if ((int32_t) dp.result->size() < n_min) {
        dp.result->clear();
        if (probabilistic && dp.probs != nullptr) {
            dp.probs->clear();
        }
    }
}

// Runs the filled draft blocks and returns the lattice rows the draft context hands out, or null
// (after a warning) when there are none or the decode fails; a context that decodes but hands out
// no lattice is a broken head (`missing` is the abort's text).
const float * decode_for_lattice(common_speculative_impl_draft_dflash & drafter, const char * missing) {
    // An empty batch, when no sequence is drafting, also ends here but without a warning.
    if (!drafter.decode_blocks()) {
        return nullptr;
    }
    const float * lattice = tarn_get_embeddings_nextn(drafter.params.ctx_dft);
    if (lattice == nullptr) {
        nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", missing);
    }
    return lattice;
}

}   // namespace

// ---- DSpark ----

common_speculative_impl_draft_dspark::common_speculative_impl_draft_dspark(const common_speculative_params & config,
                                                                           int32_t n_seq) :
    common_speculative_impl_draft_dflash(config, n_seq, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK) {
    // The base constructor used above does not call init, so the metadata can still decide the
    // block limit passed to it below.
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    bool found = false;
    const std::string anchor = meta_text(model_dft, "dflash.sample_from_anchor", &found);
    if (found) {
        sample_from_anchor = anchor == "true";
    }
    const std::string conf = meta_text(model_dft, "dflash.has_confidence_head", &found);
    // Only a key that is present and not "true" is refused; a draft without the key is accepted
    // even with p_min above 0.
    if (params.p_min > 0.0f && found && conf != "true") {
        throw std::runtime_error("DSpark draft has no confidence head: please set --spec-draft-p-min 0");
    }
    LOG_INF("%s: - sample_from_anchor=%s\n", "common_speculative_impl_draft_dspark",
            sample_from_anchor ? "true" : "false");
    // With anchor sampling the entry of the last token yields a draft token too: a block size of 8
    // allows 8 tokens, without it 7.
    init({sample_from_anchor ? block_size : block_size - 1, true, true, true});
}

void common_speculative_impl_draft_dspark::draft(std::vector<common_speculative_request> & dparams) {
    // For n_max = 4 this is 4 entries with anchor sampling, read at offsets 0 to 3, or 5 entries
    // without it, read at offsets 1 to 4.
    const int32_t n_entries = sample_from_anchor ? params.n_max : params.n_max + 1;
    const std::vector<int32_t> start = fill_blocks(dparams, n_entries, true);
    if (!decode_blocks()) {
        return;
    }
    const int32_t skip = sample_from_anchor ? 0 : 1;   // without anchor sampling its output is never read
    for (int32_t s = 0; s < n_seq; s++) {
        if (start[(size_t) s] < 0) {
            continue;
        }
        common_speculative_request & dp = dparams[(size_t) s];
        std::vector<std::vector<tarn_token_candidate>> * probs = dp.probs;
        // The candidate list is hidden from the take call and put back after the loop, since the
        // request belongs to the caller.
        dp.probs = nullptr;
        for (int32_t j = 0; j < params.n_max; j++) {
            const int32_t idx = start[(size_t) s] + j + skip;
            if (params.p_min > 0.0f) {
                // The first value of the position's row is compared with p_min. A null row skips
                // the test, and a low value ends the draft but keeps the tokens taken before it.
                const float * conf = tarn_get_embeddings_nextn_ith(params.ctx_dft, idx);
                if (conf != nullptr && conf[0] < params.p_min) {
                    break;
                }
            }
            // the confidence, not the sampler's probability, decides: p_min is not applied here
            if (!common_speculative_draft_take(smpls[(size_t) s], params.ctx_dft, idx, dp, 0.0f, s, j, true)) {
                break;
            }
        }
        dp.probs = probs;
        if (!dp.result->empty() && (int32_t) dp.result->size() < params.n_min) {
            dp.result->clear();
        }
    }
}

// ---- DFlash2 ----

common_speculative_impl_draft_dflash2::common_speculative_impl_draft_dflash2(const common_speculative_params & config,
                                                                             int32_t n_seq) :
    common_speculative_impl_draft_dflash(config, n_seq, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2) {
    selector_top_k = tarn_model_selector_top_k(tarn_get_model(params.ctx_dft));
    rngs.resize((size_t) n_seq);
    init({block_size - 1, false, true, false});
}

// The all-ones 64-bit value cannot equal a 32-bit seed, so the next probabilistic draft must
// reseed. A restarted sequence with an ordinary fixed seed therefore repeats its random stream.
// This happens before the base call, which returns early on an empty prompt.
void common_speculative_impl_draft_dflash2::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    if (seq_id >= 0 && seq_id < n_seq) {
        rngs[(size_t) seq_id].seed = ~(uint64_t) 0;
    }
    common_speculative_impl_draft_dflash::begin(seq_id, prompt);
}

void common_speculative_impl_draft_dflash2::draft(std::vector<common_speculative_request> & dparams) {
    // No outputs are requested because the tokens come from the lattice rows, not from a sampler.
    // The extra entry is the last accepted token; the walk starts one row after it.
    const std::vector<int32_t> start = fill_blocks(dparams, params.n_max + 1, false);
    const float * lattice = decode_for_lattice(*this, "lattice && \"DFlash2 selector produced no lattice\"");
    if (lattice == nullptr) {
        return;
    }
    for (int32_t s = 0; s < n_seq; s++) {
        if (start[(size_t) s] < 0) {
            continue;
        }
        common_speculative_request & dp = dparams[(size_t) s];
        const bool probabilistic = params.sampling && dp.probs != nullptr;
        // The greedy walk keeps a temperature of 1, so p_min is then compared with the plain
        // softmax of the scores.
        float T = 1.0f;
        if (probabilistic) {
            T = dp.temperature;
            common_speculative_lattice_reseed(rngs[(size_t) s], dp.seed);
        }
        // The lattice has one row per batch entry, so a sequence's rows begin at its start index.
        // With n_max = 4, the second drafting sequence starts at row 5.
        common_speculative_lattice_walk(lattice + (int64_t) start[(size_t) s] * n_embd_dft, n_embd_dft, selector_top_k,
                                        params.n_max, params.p_min, probabilistic, T,
                                        probabilistic ? &rngs[(size_t) s].rng : nullptr, *dp.result,
                                        probabilistic ? dp.probs : nullptr);
        drop_short(dp, params.n_min, probabilistic);
    }
}

// ---- LiLiCorr ----

common_speculative_impl_draft_lilicorr::common_speculative_impl_draft_lilicorr(const common_speculative_params & config,
                                                                               int32_t n_seq, int32_t candidate_topk) :
    common_speculative_impl_draft_dflash(config, n_seq, COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR),
    candidate_topk(candidate_topk) {
    // Checked before the ring is allocated; with no candidates the walk would return at once and
    // no draft could ever be made.
    if (candidate_topk <= 0) {
        throw std::runtime_error("LiLiCorr draft has no candidates: lilicorr.candidate_topk must be positive");
    }
    // Allocating the ring is also what makes process() keep hidden rows, because it skips that
    // step while the stride is 0. The sizes it needs were set by the base constructor.
    init_ring();
    init({block_size - 1, false, false, false});
}

void common_speculative_impl_draft_lilicorr::draft(std::vector<common_speculative_request> & dparams) {
    batch->clear();
    std::vector<int32_t> start((size_t) n_seq, -1);
    for (int32_t s = 0; s < n_seq && s < (int32_t) dparams.size(); s++) {
        const common_speculative_request & dp = dparams[(size_t) s];
        // the kept row is the one of position n_past - 1: there is none before the first token
        if (!dp.drafting || dp.n_past < 1) {
            continue;
        }
        common_sampler_reset(smpls[(size_t) s]);
        start[(size_t) s] = (int32_t) batch->size();
        // One kept row is attached to every entry of the block. process() must have covered
        // position n_past - 1 before this, or the slot holds another position's row or zeros. The
        // checks above keep the pointer from being null.
        const tarn_embd_view state{ring_row(s, dp.n_past - 1), 1, (uint64_t) n_embd_dft};
        // The whole block is decoded whatever n_max is, and the walk reads only part of it: with a
        // block size of 8 and n_max = 3, 8 rows are computed and rows 1 to 3 are used. init() caps
        // n_max at block_size - 1, so the last row read exists.
        for (int32_t j = 0; j < block_size; j++) {
            const int32_t idx = batch->add_token(j == 0 ? dp.id_last : mask_token_id, dp.n_past + j, s, false);
            batch->attach_b(idx, state);
        }
    }
    const float * lattice = decode_for_lattice(*this, "lattice && \"LiliCorr scorer produced no lattice\"");
    if (lattice == nullptr) {
        return;
    }
    for (int32_t s = 0; s < n_seq; s++) {
        if (start[(size_t) s] < 0) {
            continue;
        }
        common_speculative_request & dp = dparams[(size_t) s];
        // This drafter is greedy only: without a generator or candidate list, a request's seed,
        // temperature and probs play no part.
        common_speculative_lattice_walk(lattice + (int64_t) start[(size_t) s] * n_embd_dft, n_embd_dft, candidate_topk,
                                        params.n_max, params.p_min, false, 1.0f, nullptr, *dp.result, nullptr);
        drop_short(dp, params.n_min, false);
    }
}
