// The whisper-style audio encoders: a two-convolution stem over the log-mel frames and a
// transformer, for whole clips (ultravox, qwen2a, glma, higgs_audio, voxtral, meralion,
// musicflamingo) and, streaming, for the newest frames of a live stream against a key/value ring
// kept in the stream's encoder state (voxtral_rt).
#pragma once

#include "encoders/blocks/mtmd-graph.h"

struct mtmd_subctx_enc_state;

class mtmd_graph_whisper_enc : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// One chunk of 2 * n_new + 2 frames. With a state, the chunk's keys and values go into the state's
// ring; without one (reservation, warm-up) the caches are inputs of n_new + window slots.
class mtmd_graph_voxtral_rt : public mtmd_graph {
public:
    mtmd_graph_voxtral_rt(mtmd_subctx & subctx, const mtmd_image_f32 & img, mtmd_subctx_enc_state * enc_state) :
        mtmd_graph(subctx, img), enc_state(enc_state) {}
    nabla_cgraph * build() override;

    mtmd_subctx_enc_state * const enc_state;
};
