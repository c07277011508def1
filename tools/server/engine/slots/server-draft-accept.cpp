// Draft verification by replay and by synthetic acceptance probabilities.
#include "server-draft-accept.h"

#include "nabla.h"

#include <cstdint>

std::vector<tarn_token> accept_draft_all(common_sampler * smpl, tarn_context * ctx, const std::vector<int32_t> & idxs,
                                         const std::vector<tarn_token> & draft) {
    if (idxs.size() != draft.size() + 1) {
        NABLA_ABORT("idxs.size() == draft.size() + 1");
    }
    std::vector<tarn_token> out;
    out.reserve(idxs.size());
    for (size_t i = 0; i < draft.size(); i++) {
        // the sample is dropped: it only keeps the sampler's state in step with a normal run
        (void) common_sampler_sample(smpl, ctx, idxs[i], false);
        common_sampler_accept(smpl, draft[i], true);
        out.push_back(draft[i]);
    }
    const tarn_token id = common_sampler_sample(smpl, ctx, idxs[draft.size()], false);
    common_sampler_accept(smpl, id, true);
    out.push_back(id);
    return out;
}

namespace {

// 53 random bits from two 32-bit draws: a uniform double in [0, 1).
double draw_uniform(std::mt19937 & rng) {
    const uint64_t a = rng();
    const uint64_t b = rng();
    return (double) ((a >> 11) + (b << 21)) * (1.0 / 9007199254740992.0);
}

}   // namespace

std::vector<tarn_token> accept_draft_stochastic(common_sampler * smpl, tarn_context * ctx,
                                                const std::vector<int32_t> & idxs,
                                                const std::vector<tarn_token> & draft,
                                                const std::vector<double> & synth_probs, std::mt19937 & rng,
                                                bool accept_all) {
    if (idxs.size() != draft.size() + 1) {
        NABLA_ABORT("idxs.size() == draft.size() + 1");
    }
    if (synth_probs.size() < draft.size()) {
        NABLA_ABORT("synth_probs.size() >= draft.size()");
    }
    const tarn_vocab * vocab = tarn_model_get_vocab(tarn_get_model(ctx));
    std::vector<tarn_token> out;
    out.reserve(idxs.size());
    for (size_t i = 0; i < draft.size(); i++) {
        const tarn_token id = common_sampler_sample(smpl, ctx, idxs[i], false);
        if (accept_all) {
            // synthetic acceptance keeps draft tokens away from the grammar; the replay's last
            // token closes the round as a sampled token would
            common_sampler_accept(smpl, draft[i], i + 1 == draft.size());
            out.push_back(draft[i]);
            continue;
        }
        const double u = draw_uniform(rng);
        if (synth_probs[i] > u && !tarn_vocab_is_eog(vocab, draft[i])) {
            common_sampler_accept(smpl, draft[i], false);
            out.push_back(draft[i]);
            continue;
        }
        common_sampler_accept(smpl, id, true);
        out.push_back(id);
        return out;
    }
    const tarn_token id = common_sampler_sample(smpl, ctx, idxs[draft.size()], false);
    common_sampler_accept(smpl, id, true);
    out.push_back(id);
    return out;
}
