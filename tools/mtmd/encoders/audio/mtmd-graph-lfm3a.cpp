/*
 * Builds the graph of one streaming step. The layout function lists the tensors that survive
 * between steps, and build() declares that list before the subsampler and the layers ask for their
 * slots by name. Mel frames shrink in time and frequency, become one row per token, pass the
 * layers and leave through the projector. Slot names and sizes here must agree with what build()
 * and its helpers request, so a change to one needs the same change in the other.
 */
#include "mtmd-graph-lfm3a.h"

#include "speech/models/mtmd-graph-gen-blocks.h"

namespace {

std::string layer_name(const char * prefix, int il) { return prefix + std::to_string(il); }

// Bins along frequency after a stride-2 convolution padded by one on both sides.
int64_t strided_bins(int64_t bins, const nabla_tensor * w) { return (bins + 2 - w->ne[1]) / 2 + 1; }

// Shapes a bias of C values as [1, 1, C], so the addition spreads one value per channel over all
// frames and bins.
nabla_tensor * channel_bias(nabla_context * ctx0, nabla_tensor * b) {
    return nabla_reshape_3d(ctx0, b, 1, 1, b->ne[0]);
}

}   // namespace

std::vector<mtmd_state_slot> lfm3a_state_layout(const mtmd_hparams & hparams, const mtmd_model & model) {
    const int64_t n_mel = hparams.n_mel_bins;
    // The window counts the current frame too, so only window - 1 past frames are kept.
    const int64_t keep = (int64_t) hparams.attn_window_size - 1;
    const auto & w = model.conv1d_w;
    // a model without its subsampler has no graph to stream through
    if (n_mel <= 0 || !w[0] || !w[2] || !w[3] || !w[5]) {
        return {};
    }
    // the frames each strided convolution sees: the channels and bins its input really has
    const int64_t f1 = strided_bins(n_mel, w[0]);
    // The inner call halves the bins with padding; w[3] then runs unpadded and loses its kernel
    // height minus one. With 128 bins and kernels of 3, f1 is 64, the second stride gives 32, and
    // f2 is 32 - 3 + 1 = 30.
    const int64_t f2 = strided_bins(f1, w[2]) - w[3]->ne[1] + 1;
    std::vector<mtmd_state_slot> slots;
    slots.push_back({"pos", 1, 1, false});
    slots.push_back({"ds0", 1, n_mel, false});
    slots.push_back({"ds1", 1, w[0]->ne[3] * f1, false});
    slots.push_back({"ds2", 1, w[3]->ne[3] * f2, false});
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        // The presence of a depthwise kernel decides the kind of layer, and with it which slots
        // exist.
        if (l.conv_dw_w) {
            // A kernel of one tap would ask for a slot of zero frames.
            NABLA_ASSERT(l.conv_dw_w->ne[0] >= 2);
            slots.push_back({layer_name("conv_", il), l.conv_dw_w->ne[0] - 1, hparams.n_embd, false});
        } else {
            NABLA_ASSERT(keep >= 1);
            slots.push_back({layer_name("k_", il), l.k_w->ne[1], keep, false});
            slots.push_back({layer_name("v_", il), l.v_w->ne[1], keep, false});
        }
    }
    return slots;
}

nabla_cgraph * mtmd_graph_lfm3a::build() {
    states.declare(ctx0, lfm3a_state_layout(hparams, model));
    const auto & w = model.conv1d_w;
    const auto & b = model.conv1d_b;

    nabla_tensor * x = build_inp_raw(1);   // [T, n_mel, 1, 1]
    x = nabla_silu(ctx0, build_stream_subsample(*this, states, x, "ds0", w[0], b[0], false));
    x = build_stream_subsample(*this, states, x, "ds1", w[2], b[2], true);
    x = nabla_silu(ctx0,
                   nabla_add(ctx0, nabla_conv_2d_direct(ctx0, w[3], x, 1, 1, 0, 0, 1, 1), channel_bias(ctx0, b[3])));
    x = build_stream_subsample(*this, states, x, "ds2", w[5], b[5], true);
    x = nabla_silu(ctx0,
                   nabla_add(ctx0, nabla_conv_2d_direct(ctx0, w[6], x, 1, 1, 0, 0, 1, 1), channel_bias(ctx0, b[6])));
    nabla_set_name(x, "downsample.conv");

    const int64_t n_tok = x->ne[0];
    // Channels and bins merge into one feature axis, and the transpose then puts features
    // innermost, as the matrix product needs.
    x = nabla_reshape_2d(ctx0, x, n_tok, x->ne[1] * x->ne[2]);
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    x = nabla_add(ctx0, build_mm(model.pre_encode_out_w, x), model.pre_encode_out_b);
    nabla_set_name(x, "downsample.out");

    positions = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tok);
    nabla_set_name(positions, "positions");
    nabla_set_input(positions);
    // The counter advances by the tokens of this step: a stored 8 becomes 12 after a step of 4.
    states.put("pos", nabla_scale_bias(ctx0, states.in("pos"), 1.0f, (float) n_tok));
    // Keys are the kept past plus the new tokens, queries only the new ones: a window of 16 and 4
    // tokens give 19 by 4.
    attn_mask = build_inp_mask((int64_t) hparams.attn_window_size - 1 + n_tok, n_tok, 0);
    // both are filled for every step, also when no layer reads them
    nabla_graph_expand(gf, positions);
    nabla_graph_expand(gf, attn_mask);

    mtmd_gen_window win;
    win.states = &states;
    win.n_head = n_head;
    win.n_head_kv = n_head_kv;
    win.eps = eps;
    win.rope_base = hparams.rope_theta;
    win.positions = positions;
    win.kq_mask = attn_mask;
    // Must equal the frame count of the "k_" and "v_" slots in the layout.
    win.n_past = (int64_t) hparams.attn_window_size - 1;
    win.n_tok = n_tok;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        x = build_gen_layer(*this, x, l, eps, il,
                            [&](nabla_tensor * y) { return build_gen_mixer(*this, l, il, win, y); });
    }

    x = build_norm(x, model.post_ln_w, nullptr, NORM_TYPE_RMS, eps, -1);
    nabla_set_name(x, "embedding_norm");
    x = build_norm(x, model.mm_0_w, model.mm_0_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    x = build_ffn(x, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_3_w, model.mm_3_b, FFN_GELU_ERF, -1);
    nabla_set_name(x, "projected");

    // The new position counter feeds no node of x, so expanding x alone would not reach it.
    states.expand(gf);
    nabla_graph_expand(gf, x);
    return gf;
}
