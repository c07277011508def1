// The streaming lfm3a audio encoder: a causal stride-2 subsampler whose three strided convolutions
// carry their last input frame between steps, then layers that are either gated short
// convolutions (carrying their last kernel - 1 frames) or rotary attention over a sliding window
// of the past (carrying the keys and values of the last window - 1 frames), then a projector.
#pragma once

#include "encoders/blocks/mtmd-graph-stream-states.h"
#include "encoders/blocks/mtmd-graph.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <vector>

// "pos" [1, 1], "ds0" [1, n_mel], "ds1" and "ds2" [1, channels x bins] of the inputs of the second
// and third strided convolutions, then per layer "conv_<il>" [kernel - 1, n_embd] for a
// short-convolution layer or "k_<il>" and "v_<il>" [projection rows, window - 1]. Empty for a model
// without its subsampler.
std::vector<mtmd_state_slot> lfm3a_state_layout(const mtmd_hparams & hparams, const mtmd_model & model);

class mtmd_graph_lfm3a : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;

private:
    mtmd_stream_states states;
    nabla_tensor * positions = nullptr;
    nabla_tensor * attn_mask = nullptr;
};
