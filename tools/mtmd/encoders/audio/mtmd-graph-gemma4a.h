// The streaming gemma4a audio encoder: each step takes only the new mel frames of a stream and
// carries, as named states, the last input frame of both stem convolutions, the keys and values of
// every attention layer's last 12 frames, every convolution module's history and a frame counter.
// The layers are macaron conformer blocks with chunked local attention (12-frame chunks seeing
// themselves and the 12 frames before), relative-position logits and a logit soft-cap.
#pragma once

#include "encoders/blocks/mtmd-graph-stream-states.h"
#include "encoders/blocks/mtmd-graph.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <vector>

// "pos" [1, 1], "sscp_0" [n_mel, 1], "sscp_1" [(n_mel - 1) / 2 + 1, first stem channels], then per
// layer "k_<il>" and "v_<il>" [projection rows, 12] when it has attention and "conv_<il>"
// [kernel - 1, channels] when it has a convolution module. Empty for a model without its stem.
std::vector<mtmd_state_slot> gemma4a_state_layout(const mtmd_hparams & hparams, const mtmd_model & model);

class mtmd_graph_gemma4a : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
    nabla_tensor * build_mm(nabla_tensor * w, nabla_tensor * x) const override;

private:
    // x [width, n_tok] -> the layer's attention output of the same shape
    nabla_tensor * chunked_attention(const mtmd_layer & l, nabla_tensor * x, int il, int64_t n_tok);
    // x [width, n_tok] -> the convolution module's output of the same shape
    nabla_tensor * conv_module(const mtmd_layer & l, nabla_tensor * x, int il);
    // x + 1/2 of the feed-forward half through up and down, with its norms when present
    nabla_tensor * half_ffn(nabla_tensor * x, nabla_tensor * norm, nabla_tensor * up, nabla_tensor * down,
                            nabla_tensor * post_norm, int il);
    nabla_tensor * rms(nabla_tensor * x, nabla_tensor * w) const;

    mtmd_stream_states states;
    nabla_tensor * pos_emb = nullptr;
    nabla_tensor * kq_mask = nullptr;
    int64_t n_chunks = 0;
    int64_t pad = 0;
};
