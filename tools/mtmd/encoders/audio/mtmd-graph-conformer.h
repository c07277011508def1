// The conformer block the conformer audio encoders share (half-step feed-forward, self-attention,
// gated depthwise-convolution module, second half-step feed-forward, final norm) and the encoder of
// lfm2a and d1omni_a: an 8x convolutional subsampler, attention over the whole sequence with
// content and position biases over a sinusoidal relative-position table, and an MLP projector with
// a residual second MLP for d1omni_a.
#pragma once

#include "encoders/blocks/mtmd-graph.h"

#include <functional>

// The attention of one block over its normed input [n_embd, T]; the result is [n_embd, T].
using mtmd_conformer_attn_fn = std::function<nabla_tensor *(nabla_tensor * y, const mtmd_layer & layer, int il)>;
// Names a step's tensor; steps are "ffn1_norm", "ffn1_out", "ffn1_residual", "attn_norm",
// "attn_out", "conv_norm", "conv_pw1", "conv_glu", "conv_dw", "conv_bn_silu", "conv_pw2",
// "ffn2_norm", "ffn2_out", "ffn2_residual" and "layer_out".
using mtmd_conformer_namer = std::function<void(nabla_tensor * t, const char * step, int il)>;

// One conformer block over x [n_embd, T]: norms with norm_eps, conv_pad zero frames on each side of
// the depthwise convolution (its kernel must be 2 * conv_pad + 1), biases added where the layer has them.
nabla_tensor * mtmd_build_conformer_block(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, int il,
                                          float norm_eps, int64_t conv_pad, const mtmd_conformer_attn_fn & attn,
                                          const mtmd_conformer_namer & name);

class mtmd_graph_conformer : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};
