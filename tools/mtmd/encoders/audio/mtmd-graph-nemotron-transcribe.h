// The nemotron_transcribe window encoder: a transformer over the normalised mel frames, a speaker
// transformer over the raw frames behind the carried speaker context, a head estimating each
// speaker's activity per frame, and the fusion of that activity into the speech features.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

struct mtmd_subctx_enc_state;

// Speaker-context rows a window graph assumes when it has no state to count them from: the
// compressed cache and the recent-frame buffer the long-audio driver carries.
constexpr int64_t NEMOTRON_SPK_CACHE_ROWS = 188;
constexpr int64_t NEMOTRON_SPK_FIFO_ROWS = 40;

class mtmd_graph_nemotron_transcribe : public mtmd_graph {
public:
    mtmd_graph_nemotron_transcribe(mtmd_subctx & subctx, const mtmd_image_f32 & img,
                                   mtmd_subctx_enc_state * enc_state) :
        mtmd_graph(subctx, img),
        enc_state(enc_state) {}
    nabla_cgraph * build() override;

    // The previous speaker context "spk_prev" comes from here; null (a reservation) assumes the
    // full cache and buffer.
    mtmd_subctx_enc_state * const enc_state;

private:
    // x [S, n] over positions of n entries -> [S, n]
    nabla_tensor * build_spk_transformer(nabla_tensor * x, nabla_tensor * positions) const;
};
