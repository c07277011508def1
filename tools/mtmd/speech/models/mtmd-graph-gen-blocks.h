// Blocks of the generation stacks that streaming encoders share: one pre-norm layer around a token
// mixer, rotary attention with optional remembered keys and values, the gated short convolution,
// the stateful mixer that picks one of the two by the layer's weights and records the frames the
// next step needs, and the streaming stride-2 subsampling convolution.
#pragma once

#include "encoders/blocks/mtmd-graph-stream-states.h"
#include "encoders/blocks/mtmd-graph.h"

#include <functional>
#include <string>

// The token mixing of one layer: the normalised layer input [width, n_tok] -> the same shape.
using mtmd_mixer_fn = std::function<nabla_tensor *(nabla_tensor *)>;

// x + a, then + the gated SiLU feed-forward, each behind an RMS norm (ln_1_w, ln_2_w), with the
// post-norms the layer has; a is the mixer of the normalised input.
nabla_tensor * build_gen_layer(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, float eps, int il,
                               const mtmd_mixer_fn & mixer);

// Rotary attention with per-head Q and K norms (head width q_norm ne[0], NEOX rotation by
// positions). Past keys and values [d x n_head_kv, n_past], when given, come before the new ones;
// k_out and v_out, when given, receive the keys and values attended to. An attn_gate_w gates the
// heads by sigmoid before the output projection. kq_mask may be null (everything visible).
nabla_tensor * build_gen_attn(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, int n_head,
                              int n_head_kv, float eps, float rope_base, int il, nabla_tensor * positions,
                              nabla_tensor * kq_mask, nabla_tensor * past_k, nabla_tensor * past_v,
                              nabla_tensor ** k_out, nabla_tensor ** v_out);

// The gated causal short convolution over x [width, n_tok] after state [s, width]; new_state
// receives the last s gated frames.
nabla_tensor * build_gen_shortconv(const mtmd_graph & g, nabla_tensor * x, const mtmd_layer & layer, int il,
                                   nabla_tensor * state, nabla_tensor ** new_state);

// What a stateful mixer reads besides the layer: the step's states, the attention's sizes, the
// positions and mask of the step, the n_past remembered frames and the n_tok new ones.
struct mtmd_gen_window {
    mtmd_stream_states * states = nullptr;
    int n_head = 0;
    int n_head_kv = 0;
    float eps = 0.0f;
    float rope_base = 0.0f;
    nabla_tensor * positions = nullptr;
    nabla_tensor * kq_mask = nullptr;
    int64_t n_past = 0;
    int64_t n_tok = 0;
};

// A layer with conv_dw_w: the short convolution with state "conv_<il>"; otherwise attention after
// the states "k_<il>" and "v_<il>", whose last n_past columns become the new states. A state the
// step lacks throws std::out_of_range "invalid map<K, T> key".
nabla_tensor * build_gen_mixer(const mtmd_graph & g, const mtmd_layer & layer, int il, const mtmd_gen_window & w,
                               nabla_tensor * x);

// x [T, F, channels] after the frame saved in state `slot` ([1, F x channels], replaced by the
// last frame of that sequence), one zero frame behind, through a stride-2 convolution over time
// and frequency (frequency padded by one on both sides; depthwise when asked) plus the bias b.
nabla_tensor * build_stream_subsample(const mtmd_graph & g, mtmd_stream_states & states, nabla_tensor * x,
                                      const std::string & slot, nabla_tensor * w, nabla_tensor * b, bool depthwise);
