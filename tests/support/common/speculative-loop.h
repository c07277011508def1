#pragma once
// A small speculative generation loop over a target context and the speculative front: draft,
// decode the target with every sequence's last token and drafts, verify, accept, and remove the
// rejected positions from the target and draft memories. Also the plain greedy run it is compared
// with. Header-only; the including test links the common library.
#include "base/common-batch.h"
#include "sampling/sampling.h"
#include "speculative/speculative.h"
#include "tarn.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_test {

struct speculative_loop_stats {
    std::vector<std::vector<tarn_token>> tokens;   // per sequence, exactly n_gen
    uint64_t n_drafted = 0;
    uint64_t n_accepted = 0;
    double min_margin = 1e30;   // smallest top-2 logit gap of the target's choices (plain run)
    bool ok = true;             // false when a decode failed

    double acceptance() const { return n_drafted == 0 ? 0.0 : (double) n_accepted / (double) n_drafted; }
};

inline tarn_token speculative_loop_argmax(const float * row, int32_t n_vocab, double * margin) {
    int32_t best = 0;
    for (int32_t i = 1; i < n_vocab; i++) {
        if (row[i] > row[best]) {
            best = i;
        }
    }
    double second = -1e30;
    for (int32_t i = 0; i < n_vocab; i++) {
        if (i != best && row[i] > second) {
            second = row[i];
        }
    }
    if (margin != nullptr) {
        *margin = std::min(*margin, (double) row[best] - second);
    }
    return best;
}

inline int32_t speculative_loop_n_vocab(tarn_context * ctx) {
    return tarn_vocab_n_tokens(tarn_model_get_vocab(tarn_get_model(ctx)));
}

// Decodes the prompts of all sequences (sequence s at positions 0..), one output per sequence at
// its last prompt token, and mirrors the batch to the drafters when spec is set. Returns the
// batch index of each sequence's output, or an empty list when the decode failed.
inline std::vector<int32_t> speculative_loop_prompts(tarn_context * ctx, common_speculative * spec,
                                                     const std::vector<std::vector<tarn_token>> & prompts) {
    common_batch b(ctx);
    std::vector<int32_t> out;
    for (size_t s = 0; s < prompts.size(); s++) {
        for (size_t i = 0; i < prompts[s].size(); i++) {
            const bool last = i + 1 == prompts[s].size();
            const int32_t idx = b.add_token(prompts[s][i], (tarn_pos) i, (tarn_seq_id) s, last);
            if (last) {
                out.push_back(idx);
            }
        }
    }
    if (tarn_process(ctx, 1, b.get_sub_batch(0, (int32_t) b.size())) != 0) {
        return {};
    }
    if (spec != nullptr && !common_speculative_process(spec, b)) {
        return {};
    }
    return out;
}

// Plain greedy generation of n_gen tokens per sequence, all sequences in one batch per step.
inline speculative_loop_stats speculative_loop_plain(tarn_context * ctx,
                                                     const std::vector<std::vector<tarn_token>> & prompts,
                                                     int32_t n_gen) {
    speculative_loop_stats st;
    const int32_t n_vocab = speculative_loop_n_vocab(ctx);
    const size_t n_seq = prompts.size();
    st.tokens.assign(n_seq, {});
    std::vector<int32_t> outs = speculative_loop_prompts(ctx, nullptr, prompts);
    if (outs.empty()) {
        st.ok = false;
        return st;
    }
    for (size_t s = 0; s < n_seq; s++) {
        st.tokens[s].push_back(speculative_loop_argmax(tarn_get_logits_ith(ctx, outs[s]), n_vocab, &st.min_margin));
    }
    common_batch b(ctx);
    for (int32_t g = 1; g < n_gen; g++) {
        b.clear();
        for (size_t s = 0; s < n_seq; s++) {
            b.add_token(st.tokens[s].back(), (tarn_pos) (prompts[s].size() + st.tokens[s].size() - 1), (tarn_seq_id) s,
                        true);
        }
        if (tarn_process(ctx, 1, b.get_sub_batch(0, (int32_t) b.size())) != 0) {
            st.ok = false;
            return st;
        }
        for (size_t s = 0; s < n_seq; s++) {
            st.tokens[s].push_back(
                speculative_loop_argmax(tarn_get_logits_ith(ctx, (int32_t) s), n_vocab, &st.min_margin));
        }
    }
    return st;
}

struct speculative_loop_options {
    int32_t n_gen = 64;
    // Probabilistic verification with these target samplers (one per sequence, with draft
    // candidate arrays requested); greedy exact matching against the argmax when empty.
    std::vector<common_sampler *> samplers;
    float temperature = 1.0f;
    uint32_t seed = 42;
};

// Speculative generation through the front; ctx_dft (may be null) is the draft memory kept level.
inline speculative_loop_stats speculative_loop_run(tarn_context * ctx_tgt, tarn_context * ctx_dft,
                                                   common_speculative * spec,
                                                   const std::vector<std::vector<tarn_token>> & prompts,
                                                   const speculative_loop_options & opt = {}) {
    speculative_loop_stats st;
    const int32_t n_vocab = speculative_loop_n_vocab(ctx_tgt);
    const size_t n_seq = prompts.size();
    const bool prob = !opt.samplers.empty();
    const common_context_pair pair(ctx_tgt, ctx_dft);
    st.tokens.assign(n_seq, {});

    for (size_t s = 0; s < n_seq; s++) {
        common_speculative_begin(spec, (tarn_seq_id) s, prompts[s]);
    }
    std::vector<int32_t> outs = speculative_loop_prompts(ctx_tgt, spec, prompts);
    if (outs.empty()) {
        st.ok = false;
        return st;
    }
    std::vector<tarn_token> id_last(n_seq);
    std::vector<tarn_pos> n_past(n_seq);
    for (size_t s = 0; s < n_seq; s++) {
        id_last[s] = prob ? common_sampler_sample(opt.samplers[s], ctx_tgt, outs[s])
                          : speculative_loop_argmax(tarn_get_logits_ith(ctx_tgt, outs[s]), n_vocab, nullptr);
        if (prob) {
            common_sampler_accept(opt.samplers[s], id_last[s], true);
        }
        st.tokens[s].push_back(id_last[s]);
        n_past[s] = (tarn_pos) prompts[s].size();
    }

    std::vector<std::vector<tarn_token>> drafts(n_seq);
    std::vector<std::vector<std::vector<tarn_token_candidate>>> probs(n_seq);
    common_batch b(ctx_tgt);
    auto done = [&](size_t s) { return (int32_t) st.tokens[s].size() >= opt.n_gen; };
    while (true) {
        bool any = false;
        for (size_t s = 0; s < n_seq; s++) {
            common_speculative_request & r = common_speculative_seq_params(spec, (tarn_seq_id) s);
            drafts[s].clear();
            probs[s].clear();
            r.drafting = !done(s);
            any = any || r.drafting;
            r.n_max = -1;
            r.n_past = n_past[s];
            r.id_last = id_last[s];
            r.prompt = &st.tokens[s];
            r.result = &drafts[s];
            r.probs = prob ? &probs[s] : nullptr;
            r.temperature = opt.temperature;
            r.seed = opt.seed;
        }
        if (!any) {
            break;
        }
        common_speculative_draft(spec);

        // the drafters' own positions past the last kept token go before the target batch is mirrored
        if (ctx_dft != nullptr) {
            for (size_t s = 0; s < n_seq; s++) {
                common_context_seq_rm(ctx_dft, (tarn_seq_id) s, n_past[s], -1);
            }
        }
        b.clear();
        std::vector<std::vector<int32_t>> idxs(n_seq);
        for (size_t s = 0; s < n_seq; s++) {
            if (done(s)) {
                drafts[s].clear();
                continue;
            }
            idxs[s].push_back(b.add_token(id_last[s], n_past[s], (tarn_seq_id) s, true));
            for (size_t i = 0; i < drafts[s].size(); i++) {
                idxs[s].push_back(b.add_token(drafts[s][i], n_past[s] + 1 + (tarn_pos) i, (tarn_seq_id) s, true));
            }
        }
        if (tarn_process(ctx_tgt, 1, b.get_sub_batch(0, (int32_t) b.size())) != 0 ||
            !common_speculative_process(spec, b)) {
            st.ok = false;
            return st;
        }
        for (size_t s = 0; s < n_seq; s++) {
            if (idxs[s].empty()) {
                continue;
            }
            std::vector<tarn_token> ids;
            if (prob) {
                ids = common_sampler_sample_drafts_probs(opt.samplers[s], ctx_tgt, idxs[s], drafts[s], probs[s]);
            } else {
                for (size_t i = 0; i < idxs[s].size(); i++) {
                    const tarn_token t =
                        speculative_loop_argmax(tarn_get_logits_ith(ctx_tgt, idxs[s][i]), n_vocab, nullptr);
                    ids.push_back(t);
                    if (i >= drafts[s].size() || drafts[s][i] != t) {
                        break;
                    }
                }
            }
            const uint16_t n_acc = (uint16_t) (ids.size() - 1);
            st.n_drafted += drafts[s].size();
            st.n_accepted += n_acc;
            common_speculative_accept(spec, (tarn_seq_id) s, n_acc);
            for (tarn_token t : ids) {
                st.tokens[s].push_back(t);
            }
            id_last[s] = ids.back();
            n_past[s] += (tarn_pos) ids.size();
            pair.seq_rm((tarn_seq_id) s, n_past[s], -1);
        }
    }
    for (auto & t : st.tokens) {
        t.resize((size_t) opt.n_gen);
    }
    return st;
}

// The contexts the drafter tests run on: 256 cells, 64-row batches, F32 caches, no flash
// attention, two threads; other: the context the new one shares its memory with, or null.
inline tarn_context_params speculative_loop_context_params(uint32_t n_seq, tarn_context * other = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 256;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_other = other;
    return p;
}

}   // namespace tarn_test
