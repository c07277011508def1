/*
 * Drafts a block of tokens per sequence by decoding the last accepted token followed by mask
 * tokens, then turning positions 1 and up into proposals. Each draft needs the ring row of the
 * position just before n_past, which the base class keeps. When sampling can run on the device,
 * the tokens are read straight from the decode and taken or dropped as a whole. Otherwise the
 * block's hidden rows are copied out, and a head is stepped once per drafted token for all waiting
 * sequences together, each step feeding on the previous output. The random stream of a sequence
 * advances only with a proposal that was taken.
 */
#include "speculative-inkling2.h"

#include "base/log.h"
#include "sampling/sampling.h"
#include "speculative-draft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

// A negative request means no limit of its own: with n_max 8, a request of -1 or 12 gives 8, 3
// gives 3, and 0 stays 0.
int32_t common_speculative_inkling2_request_n(int32_t req_n_max, int32_t n_max) {
    return req_n_max >= 0 && req_n_max < n_max ? req_n_max : n_max;
}

bool common_speculative_inkling2_probs_valid(const float * w, int32_t n_vocab, tarn_token t) {
    if (w == nullptr || t < 0 || t >= n_vocab) {
        return false;
    }
    // Summed in double so that rounding over a large vocabulary stays well inside the 1e-3
    // tolerance. An infinite weight passes the sign test but fails the sum.
    double sum = 0.0;
    for (int32_t k = 0; k < n_vocab; k++) {
        if (!(w[k] >= 0.0f)) {   // NaN fails too
            return false;
        }
        sum += (double) w[k];
    }
    // The drawn token must have weight above zero, since a token its own distribution rules out
    // cannot have been sampled from it.
    return std::fabs(sum - 1.0) <= 1e-3 && w[t] > 0.0f;
}

// Returns the index of the first bad token or distribution, or -1 when all n hold. The entries of
// probs are read only when probabilistic is set, so they may be null for greedy drafts.
int32_t common_speculative_inkling2_first_invalid(const tarn_token * tokens, const float * const * probs, int32_t n,
                                                  int32_t n_vocab, bool probabilistic) {
    for (int32_t j = 0; j < n; j++) {
        const tarn_token t = tokens[j];
        if (t < 0 || t >= n_vocab) {
            return j;
        }
        if (probabilistic && !common_speculative_inkling2_probs_valid(probs[j], n_vocab, t)) {
            return j;
        }
    }
    return -1;
}

// All or nothing: one bad position empties the result and its distributions, and rng keeps its old
// state. On success the tokens and, if probabilistic, one full-vocabulary candidate list per token
// are appended, keeping both lists aligned.
bool common_speculative_inkling2_take_proposal(const tarn_token * tokens, const float * const * probs, int32_t n,
                                               int32_t n_vocab, bool probabilistic, const std::mt19937 & stream,
                                               std::mt19937 * rng, tarn_seq_id s, common_speculative_request & dp) {
    if (common_speculative_inkling2_first_invalid(tokens, probs, n, n_vocab, probabilistic) >= 0) {
        LOG_WRN("%s: invalid Inkling2 proposal block for sequence %d\n", "draft", (int) s);
        dp.result->clear();
        if (dp.probs != nullptr) {
            dp.probs->clear();
        }
        return false;
    }
    dp.result->insert(dp.result->end(), tokens, tokens + n);
    if (probabilistic) {
        for (int32_t j = 0; j < n; j++) {
            std::vector<tarn_token_candidate> c((size_t) n_vocab);
            for (int32_t k = 0; k < n_vocab; k++) {
                c[(size_t) k] = {k, 0.0f, probs[j][k]};
            }
            dp.probs->push_back(std::move(c));
        }
        // The caller drew from a copy; committing it here means a rejected block consumes no
        // random numbers.
        if (rng != nullptr) {
            *rng = stream;
        }
    }
    return true;
}

// Fills n + 1 floats: the temperature, then one random value per drafted position. The floor keeps
// the temperature above zero.
void common_speculative_inkling2_guide_random(float * g, float temperature, int32_t n, std::mt19937 & rng) {
    g[0] = std::max(temperature, std::numeric_limits<float>::min());
    for (int32_t j = 0; j < n; j++) {
        // Dropping 8 of the 32 bits leaves at most 16777215, which a float holds exactly; larger
        // integers could be rounded.
        g[1 + j] = (float) ((uint32_t) rng() >> 8);
    }
}

common_speculative_impl_inkling2_dspark::common_speculative_impl_inkling2_dspark(
    const common_speculative_params & config, int32_t n_seq) :
    common_speculative_impl_draft_dflash(config, n_seq, COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK) {
    rngs.resize((size_t) n_seq);
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    const tarn_model * model_tgt = tarn_get_model(params.ctx_tgt);
    // A missing key gives a negative length and counts as not false, so the metadata has to state
    // the value explicitly.
    char anchor[16];
    const bool anchor_false =
        tarn_model_meta_val_str(model_dft, "dflash.sample_from_anchor", anchor, sizeof(anchor)) >= 0 &&
        std::string(anchor) == "false";
    // the block is read from position 1 on, and the last feature must be the target's final state
    if (!anchor_false || causal || n_embd_dft != n_embd_tgt ||
        target_layers[n_target_layers - 1] != (int32_t) tarn_model_n_layer(model_tgt)) {
        throw std::runtime_error("invalid Inkling2 DSpark target or attention configuration");
    }
    if (params.p_min > 0.0f) {
        throw std::runtime_error("Inkling2 DSpark has no confidence head: please set --spec-draft-p-min 0");
    }
    // decode_block submits the block as a single sub-batch, so it has to fit both limits whole.
    if ((int64_t) tarn_n_ubatch(params.ctx_dft) < block_size || (int64_t) tarn_n_batch(params.ctx_dft) < block_size) {
        throw std::runtime_error("Inkling2 DSpark requires a draft batch and ubatch of at least one block");
    }
    init_ring();
    // Position 0 holds the known token, which leaves block_size - 1 positions to draft from.
    init({block_size - 1, false, true, false});
}

void common_speculative_impl_inkling2_dspark::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    common_speculative_impl_draft_dflash::begin(seq_id, prompt);
    if (seq_id < 0 || seq_id >= n_seq) {
        return;
    }
    // Discards what the previous prompt left behind. NaN compares unequal to any value, itself
    // included, so the stored temperature cannot match that of a later request.
    rngs[(size_t) seq_id].seed = ~(uint64_t) 0;
    if ((size_t) seq_id < smpl_params.size()) {
        smpl_params[(size_t) seq_id].temp = std::numeric_limits<float>::quiet_NaN();
    }
}

// Returns the number of tokens to draft, or 0 when the sequence must sit this round out. A nonzero
// result also guarantees that the ring row of n_past - 1 is present, which draft() reads without
// checking again.
int32_t common_speculative_impl_inkling2_dspark::draft_size(tarn_seq_id s,
                                                            const common_speculative_request & dp) const {
    if (s < 0 || s >= n_seq || dp.n_past <= 0 || ring_stride <= 0) {
        return 0;
    }
    // The whole block is decoded even for a short request: n_past 4090 with a block of 8 needs
    // 4098 positions and is refused in a context of 4096.
    if ((int64_t) dp.n_past + block_size > (int64_t) tarn_n_ctx_seq(params.ctx_dft)) {
        return 0;
    }
    // Each sequence owns ring_stride slots, reused in turn. With stride 8, sequence 1 and n_past
    // 11, position 10 lands in slot 8 + 2 = 10; the stored position tells whether that slot still
    // holds it.
    const int64_t slot = (int64_t) s * ring_stride + (int64_t) (dp.n_past - 1) % ring_stride;
    if (ring_pos[(size_t) slot] != dp.n_past - 1) {
        return 0;   // the draft's memory lags behind the target
    }
    const int32_t n = common_speculative_inkling2_request_n(dp.n_max, params.n_max);
    return n > 0 && n >= params.n_min ? n : 0;
}

// The last bound comes from the guide's layout: n + 1 floats must fit in the two rows after the
// kept one, hence n < 2 * n_embd_dft.
bool common_speculative_impl_inkling2_dspark::on_device(int32_t n) const {
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(params.ctx_dft)));
    return params.backend_sampling && n_vocab >= 2 && n_vocab <= (1 << 23) && n < 2 * n_embd_dft;
}

// Outputs are requested only for positions 1 to n on the device path, so n has to stay below
// block_size. The same guide row is attached to each token of the block.
bool common_speculative_impl_inkling2_dspark::decode_block(tarn_seq_id s, const common_speculative_request & dp,
                                                           int32_t n, bool device, const std::vector<float> & guide) {
    batch->clear();
    for (int32_t j = 0; j < block_size; j++) {
        const int32_t idx =
            batch->add_token(j == 0 ? dp.id_last : mask_token_id, dp.n_past + j, s, device && j >= 1 && j <= n);
        if (device) {
            batch->attach_b(idx, tarn_embd_view{guide.data(), 1, (uint64_t) guide.size()});
        }
    }
    // a token outside the vocabulary (no mask token, say) would end the process in the batch
    const int32_t rc =
        batch->check(params.ctx_dft) ? tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, block_size)) : -1;
    if (rc != 0) {
        LOG_WRN("%s: draft block decode failed for sequence %d\n", "draft", (int) s);
        return false;
    }
    return true;
}

void common_speculative_impl_inkling2_dspark::draft(std::vector<common_speculative_request> & dparams) {
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(model_dft));
    const int64_t a = n_embd_dft;
    const size_t row_bytes = (size_t) a * sizeof(float);

    // the head path's work of one sequence
    struct head_work {
        tarn_seq_id s;
        int32_t n;
        std::vector<float> rows;    // the block's hidden rows of positions 1 .. n
        std::vector<float> state;   // [previous head output ; current block row ; row of n_past - 1]
    };
    // Collected first and stepped later, so that the head runs once per step for many sequences
    // instead of once per sequence.
    std::vector<head_work> work;

    for (int32_t s = 0; s < n_seq && s < (int32_t) dparams.size(); s++) {
        common_speculative_request & dp = dparams[(size_t) s];
        if (!dp.drafting || dp.n_past <= 0) {
            continue;
        }
        const int32_t n = draft_size(s, dp);
        if (n == 0) {
            continue;
        }
        const bool probabilistic = params.sampling && dp.probs != nullptr && dp.temperature > 0.0f;
        const bool device = on_device(n);
        const float * kept = ring_row(s, dp.n_past - 1);

        std::vector<float> guide;
        std::mt19937 stream;
        if (device) {
            // Layout is the kept row, the temperature, n random values, then zeros. With a = 4 and
            // n = 3, floats 0-3 are the row, 4 the temperature, 5-7 random and 8-11 zero. A greedy
            // draft leaves everything after the row at zero.
            guide.assign((size_t) (3 * a), 0.0f);
            std::memcpy(guide.data(), kept, row_bytes);
            if (probabilistic) {
                common_speculative_lattice_reseed(rngs[(size_t) s], dp.seed);
                stream = rngs[(size_t) s].rng;   // advanced only when the proposal holds
                common_speculative_inkling2_guide_random(guide.data() + a, dp.temperature, n, stream);
            }
        }
        if (!decode_block(s, dp, n, device, guide)) {
            continue;
        }

        if (device) {
            std::vector<tarn_token> tokens((size_t) n);
            std::vector<const float *> probs((size_t) n, nullptr);
            for (int32_t j = 1; j <= n; j++) {
                tokens[(size_t) j - 1] = tarn_get_sampled_token_ith(params.ctx_dft, j);
                // A distribution that does not cover the full vocabulary leaves the pointer null,
                // which makes the validation reject the block.
                if (probabilistic && (int32_t) tarn_get_sampled_probs_count_ith(params.ctx_dft, j) == n_vocab) {
                    probs[(size_t) j - 1] = tarn_get_sampled_probs_ith(params.ctx_dft, j);
                }
            }
            common_speculative_inkling2_take_proposal(tokens.data(), probs.data(), n, n_vocab, probabilistic, stream,
                                                      &rngs[(size_t) s].rng, s, dp);
            continue;
        }

        head_work w;
        w.s = s;
        w.n = n;
        w.rows.resize((size_t) n * (size_t) a);
        bool rows_ok = true;
        // The rows are copied because the next sequence decodes on the same context before the
        // head gets to use them.
        for (int32_t j = 1; j <= n && rows_ok; j++) {
            const float * h = tarn_get_embeddings_nextn_ith(params.ctx_dft, j);
            rows_ok = h != nullptr;
            if (rows_ok) {
                std::memcpy(w.rows.data() + (size_t) (j - 1) * (size_t) a, h, row_bytes);
            }
        }
        if (!rows_ok) {
            continue;
        }
        // The first third stays zero for step 0, when there is no earlier head output; the last
        // third stays fixed for the whole draft.
        w.state.assign((size_t) (3 * a), 0.0f);
        std::memcpy(w.state.data() + 2 * a, kept, row_bytes);
        common_speculative_draft_sampler_update(smpls, smpl_params, model_dft, s, probabilistic ? dp.temperature : 0.0f,
                                                dp.seed, 0);
        work.push_back(std::move(w));
    }
    if (work.empty()) {
        return;
    }

    // the head's steps: every sequence's step b in one encode pass (chunked to the batch)
    const int32_t chunk =
        std::max<int32_t>(1, (int32_t) std::min(tarn_n_ubatch(params.ctx_dft), tarn_n_batch(params.ctx_dft)));
    std::vector<size_t> members;
    // Step b yields token b of each sequence still drafting. Sequences with a smaller n drop out,
    // and the loop ends once none is left.
    for (int32_t b = 0; b < params.n_max; b++) {
        batch->clear();
        members.clear();
        for (size_t r = 0; r < work.size(); r++) {
            head_work & w = work[r];
            if (b >= w.n) {
                continue;
            }
            const common_speculative_request & dp = dparams[(size_t) w.s];
            // Only the middle third is replaced here; the first was written after the previous
            // step's sampling.
            std::memcpy(w.state.data() + a, w.rows.data() + (size_t) b * (size_t) a, row_bytes);
            const tarn_token tok = b == 0 ? dp.id_last : dp.result->back();
            const int32_t idx = batch->add_token(tok, dp.n_past + block_size, w.s, true);
            // The view points into w.state, which stays in place because work no longer grows.
            batch->attach_b(idx, tarn_embd_view{w.state.data(), 1, (uint64_t) w.state.size()});
            // Maps a batch index back to its work entry, as the two diverge once a sequence has
            // dropped out.
            members.push_back(r);
        }
        if (members.empty()) {
            break;
        }
        // Ten members with a chunk of 4 run as 4, 4 and 2. Output indices restart at 0 in each
        // chunk, so the member is found at off + i.
        for (int32_t off = 0; off < (int32_t) members.size(); off += chunk) {
            const int32_t m = std::min<int32_t>(chunk, (int32_t) members.size() - off);
            if (tarn_process(params.ctx_dft, 0, batch->get_sub_batch(off, m)) != 0) {
                LOG_WRN("%s: draft head encode failed\n", "draft");
                for (int32_t i = 0; i < m; i++) {
                    // Ends these sequences at the b tokens they already have; other chunks carry
                    // on.
                    work[members[(size_t) (off + i)]].n = b;
                }
                continue;
            }
            for (int32_t i = 0; i < m; i++) {
                head_work & w = work[members[(size_t) (off + i)]];
                common_speculative_request & dp = dparams[(size_t) w.s];
                common_sampler * smpl = smpls[(size_t) w.s];
                const tarn_token t = common_sampler_sample(smpl, params.ctx_dft, i, true);
                dp.result->push_back(t);
                if (params.sampling && dp.probs != nullptr && dp.temperature > 0.0f) {
                    // The candidates are copied out now because the sampler is used again for this
                    // sequence's next token.
                    const tarn_candidate_array * cands = common_sampler_get_candidates(smpl, false);
                    dp.probs->emplace_back(cands->data, cands->data + cands->size);
                }
                common_sampler_accept(smpl, t, true);
                const float * next = tarn_get_embeddings_nextn_ith(params.ctx_dft, i);
                if (next != nullptr) {
                    std::memcpy(w.state.data(), next, row_bytes);
                }
            }
        }
    }
    // A failed encode can leave a draft shorter than draft_size() promised: with n_min 3, a
    // failure at step 2 leaves two tokens, and both are dropped.
    for (const head_work & w : work) {
        common_speculative_request & dp = dparams[(size_t) w.s];
        if ((int32_t) dp.result->size() < params.n_min) {
            dp.result->clear();
            if (dp.probs != nullptr) {
                dp.probs->clear();
            }
        }
    }
}
