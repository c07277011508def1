// The mimi codec's blocks: SEANet convolutions and stacks, the streaming and whole-clip transformers,
// the encoder and streaming decoder, and the nearest-code and split residual quantizer searches.
#include "models.h"

#include <cmath>
#include <string>

namespace {

// Adds the codec's nodes to a compute graph; nothing is computed while these functions run. The
// two convolution builders serve both modes: with a slot name they take the left context or
// overlap from state_in and append what the next chunk needs to state_out, with an empty name they
// treat the input as a whole clip. A streaming caller therefore declares the state inputs first,
// builds the blocks, and expands the state outputs last. Convolutions and transformers want
// opposite axis orders, so the mimi encoder and decoder transpose between them. The quantizer
// searches at the end keep no state.
std::string indexed(const char * prefix, size_t i) { return prefix + std::to_string(i); }

// Frames [from, from + n) of x (T, C), as a view.
nabla_tensor * frames(nabla_context * ctx0, nabla_tensor * x, int64_t from, int64_t n) {
    // The row stride stays that of x, so a view shorter than x is not contiguous; callers that
    // store or reshape it wrap it in nabla_cont first.
    return nabla_view_2d(ctx0, x, n, x->ne[1], x->nb[1], (size_t) from * x->nb[0]);
}

// Frame `at` of x (T, C) repeated n times: (n, C).
nabla_tensor * repeat_frame(nabla_context * ctx0, nabla_tensor * x, int64_t at, int64_t n) {
    nabla_tensor * f = nabla_cont(ctx0, frames(ctx0, x, at, 1));
    return nabla_repeat_4d(ctx0, f, n, x->ne[1], 1, 1);
}

// The bias becomes (1, C) so that it broadcasts over time, which needs exactly one value per
// channel of y; a null bias returns y itself.
nabla_tensor * add_bias(nabla_context * ctx0, nabla_tensor * y, nabla_tensor * b) {
    return b != nullptr ? nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, y->ne[1])) : y;
}

}   // namespace

// Blocks fetch their state only through here, so the names they pass must match the layout given
// to build_state_inputs exactly.
nabla_tensor * mtmd_graph_pockettts_seanet::slot(const std::string & name) const {
    return mtmd_state_input(state_in, name);
}

// Filling state_in is also what switches encode and decode to streaming, so this has to run before
// any block is built.
void mtmd_graph_pockettts_seanet::build_state_inputs(const std::vector<mtmd_state_slot> & layout) {
    mtmd_declare_state_inputs(ctx0, layout, state_in);
}

// state_out grows while the blocks are being built, so call this after the last of them; a state
// appended later would not be expanded into the graph.
void mtmd_graph_pockettts_seanet::build_state_outputs(nabla_cgraph * graph) const {
    mtmd_expand_state_outputs(graph, state_out);
}

// With an empty name the clip is padded on both sides; with a name the carried frames replace the
// left padding and nothing is added on the right. In a stream, t a multiple of the stride gives t
// / stride frames: k = 8, stride 4 and t = 8 make 4 + 8 = 12 frames, hence (12 - 8) / 4 + 1 = 2
// outputs.
nabla_tensor * mtmd_graph_pockettts_seanet::conv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                          int stride, int dilation, bool replicate,
                                                          const std::string & name) {
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    const int64_t t = x->ne[0];
    const int64_t s = stride;
    // A window spans dilation * (k - 1) + 1 frames and stride of them are new, so the rest is left
    // context: k = 8, stride 4, dilation 1 gives 4, and k = 7, stride 1 gives 6. A negative value
    // would mean that windows skip input frames, which the assertion rejects.
    const int64_t pad = (int64_t) dilation * (k - 1) - s + 1;
    NABLA_ASSERT(s > 0 && pad >= 0);
    // A kernel without left context, such as k = 1 at stride 1, takes the other branch even when
    // it has a name: it reads no slot and writes none.
    if (!name.empty() && pad > 0) {
        // the carried frames are the left context; a partial last window waits for the next chunk
        x = nabla_concat(ctx0, slot(name), x, 0);
        // x now holds pad + t frames, so the pad frames from index t on are its last ones, even
        // when the chunk is shorter than the context and some of them come from the old state.
        state_out.emplace_back(name, nabla_cont(ctx0, frames(ctx0, x, t, pad)));
    } else {
        // right padding that completes the last window: ceil(T / s) frames out
        const int64_t extra = s * ((t - 1) / s + 1) - t;
        if (replicate && pad > 0) {
            // Both edge frames are taken from the unpadded input, because x is reassigned to the
            // left-padded signal before the right side is added.
            nabla_tensor * src = x;
            x = nabla_concat(ctx0, repeat_frame(ctx0, src, 0, pad), src, 0);
            if (extra > 0) {
                x = replicate_right ? nabla_concat(ctx0, x, repeat_frame(ctx0, src, t - 1, extra), 0)
                                    : nabla_pad_ext(ctx0, x, 0, (int) extra, 0, 0, 0, 0, 0, 0);
            }
        } else if (pad > 0 || extra > 0) {
            x = nabla_pad_ext(ctx0, x, (int) pad, (int) extra, 0, 0, 0, 0, 0, 0);
        }
    }
    nabla_tensor * y = nullptr;
    if (use_im2col) {
        // Each column holds the k * c_in inputs of one output frame, so the convolution becomes a
        // single matrix product with the flattened kernel.
        nabla_tensor * cols = nabla_im2col(ctx0, w, x, stride, 0, 0, 0, dilation, 0, false, NABLA_TYPE_F32);
        cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
        nabla_tensor * w2 = nabla_reshape_2d(ctx0, w, k * c_in, c_out);
        if (w2->type != NABLA_TYPE_F32) {
            w2 = nabla_cast(ctx0, w2, NABLA_TYPE_F32);
        }
        // the columns as the left side give the time-major (T', C_out) without a transpose
        y = nabla_mul_mat(ctx0, cols, w2);
    } else {
        y = nabla_conv_1d(ctx0, w, x, stride, 0, dilation);
        y = nabla_reshape_2d(ctx0, y, y->ne[0], y->ne[1]);
    }
    return add_bias(ctx0, y, b);
}

// Every input frame is spread over K output frames and the pieces are added at steps of the
// stride. For T = 3, stride 4 and K = 8 the full result has 16 frames: 12 are returned and the
// last 4 still lack the contribution of the next chunk, so a stream carries them and a whole clip
// drops them.
nabla_tensor * mtmd_graph_pockettts_seanet::convtr1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                            int stride, const std::string & name) {
    const int64_t k = w->ne[0];
    const int64_t t = x->ne[0];
    int64_t c_out = 0;
    nabla_tensor * cols = nullptr;   // (K C_out, T), tap k of channel c at k + K c
    // A weight (K, 1, C) with C above 1 is taken as depthwise. The inner dimension of 1 turns the
    // product into an outer product per channel, each tap times each frame.
    if (w->ne[1] == 1 && w->ne[2] > 1) {
        const int64_t c = w->ne[2];
        nabla_tensor * taps = nabla_mul_mat(ctx0, nabla_reshape_3d(ctx0, w, 1, k, c),
                                            nabla_reshape_3d(ctx0, nabla_cont(ctx0, x), 1, t, c));   // (K, T, C)
        // The permutation gives (K, C, T), so flattening the first two axes yields the same column
        // layout as the dense branch and both can share the overlap-add.
        cols = nabla_reshape_2d(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, taps, 0, 2, 1, 3)), k * c, t);
        c_out = c;
    } else {
        c_out = w->ne[1];
        const int64_t c_in = w->ne[2];
        // The product sums over the first axis, so both the weight and the signal are turned to
        // have C_in there.
        nabla_tensor * wt = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, w, k * c_out, c_in)));
        cols = nabla_mul_mat(ctx0, wt, nabla_cont(ctx0, nabla_transpose(ctx0, x)));
    }
    nabla_tensor * full = nabla_col2im_1d(ctx0, cols, stride, (int) c_out, 0);   // ((T - 1) s + K, C_out)
    const int64_t len = t * stride;
    nabla_tensor * y = nullptr;
    // With stride equal to K neighbouring pieces do not overlap, so no slot is read or written
    // even for a named stream.
    if (!name.empty() && stride != k) {
        const int64_t overlap = k - stride;
        // the carried overlap covers the head of this chunk only
        NABLA_ASSERT(overlap > 0 && overlap <= len);
        nabla_tensor * head = nabla_add(ctx0, frames(ctx0, full, 0, overlap), slot(name));
        y = overlap < len ? nabla_concat(ctx0, head, frames(ctx0, full, overlap, len - overlap), 0) : head;
        // The tail is taken before the bias is added. The next chunk adds its own bias to these
        // frames, so storing them with it would count it twice.
        state_out.emplace_back(name, nabla_cont(ctx0, frames(ctx0, full, len, overlap)));
    } else {
        y = nabla_cont(ctx0, frames(ctx0, full, 0, len));
    }
    return add_bias(ctx0, y, b);
}

// At stride 1 the first convolution returns as many frames as it gets, in both modes, so h lines
// up with x for the final sum.
nabla_tensor * mtmd_graph_pockettts_seanet::res_block(nabla_tensor * x, const mtmd_seanet_block & stage, int dilation,
                                                      const std::string & name) {
    nabla_tensor * h =
        conv1d_stream(nabla_elu(ctx0, x), stage.res_conv1_w, stage.res_conv1_b, 1, dilation, false, name);
    // kernel 1: no left context
    h = conv1d_stream(nabla_elu(ctx0, h), stage.res_conv2_w, stage.res_conv2_b, 1, 1, false, "");
    return nabla_add(ctx0, x, h);
}

nabla_tensor * mtmd_graph_pockettts_seanet::encode(nabla_tensor * x) {
    const mtmd_seanet & sn = model.seanet;
    const int n_stage = hparams.seanet_n_stage;
    NABLA_ASSERT((int) sn.blocks.size() >= n_stage && (int) hparams.seanet_ratios.size() >= n_stage);
    // An empty name is what selects whole-clip padding in the convolutions, so a single stack
    // definition serves both modes.
    const auto name = [&](const std::string & n) { return streaming() ? n : std::string(); };
    nabla_tensor * h = conv1d_stream(x, sn.conv_in_w, sn.conv_in_b, 1, 1, false, name("enc_in"));
    nabla_set_name(h, "seanet_enc_in");
    for (int i = 0; i < n_stage; ++i) {
        const mtmd_seanet_block & blk = sn.blocks[(size_t) i];
        // The residual block runs at the stage's input rate, before the strided convolution
        // divides the frame count by this stage's ratio.
        h = res_block(h, blk, 1, name(indexed("enc_res_", (size_t) i)));
        h = conv1d_stream(nabla_elu(ctx0, h), blk.scale_conv_w, blk.scale_conv_b, hparams.seanet_ratios[(size_t) i], 1,
                          false, name(indexed("enc_down_", (size_t) i)));
        set_tensor_name_il(h, "seanet_enc_stage", i);
    }
    h = conv1d_stream(nabla_elu(ctx0, h), sn.conv_out_w, sn.conv_out_b, 1, 1, false, name("enc_out"));
    nabla_set_name(h, "seanet_enc_out");
    return h;
}

nabla_tensor * mtmd_graph_pockettts_seanet::decode(nabla_tensor * x) {
    const mtmd_seanet & sn = model.seanet;
    const int n_stage = hparams.seanet_n_stage;
    NABLA_ASSERT((int) sn.blocks.size() >= n_stage && (int) hparams.seanet_ratios.size() >= n_stage);
    const auto name = [&](const std::string & n) { return streaming() ? n : std::string(); };
    nabla_tensor * h = conv1d_stream(x, sn.conv_in_w, sn.conv_in_b, 1, 1, false, name("dec_in"));
    nabla_set_name(h, "seanet_dec_in");
    for (int i = 0; i < n_stage; ++i) {
        const mtmd_seanet_block & blk = sn.blocks[(size_t) i];
        // The ratios are listed in encoder order, so the decoder reads them backwards while its
        // blocks are indexed in running order: with four stages, block 0 upsamples by ratio 3 and
        // block 3 by ratio 0.
        const int r = hparams.seanet_ratios[(size_t) (n_stage - 1 - i)];
        h = convtr1d_stream(nabla_elu(ctx0, h), blk.scale_conv_w, blk.scale_conv_b, r,
                            name(indexed("dec_up_", (size_t) i)));
        h = res_block(h, blk, 1, name(indexed("dec_res_", (size_t) i)));
        set_tensor_name_il(h, "seanet_dec_stage", i);
    }
    h = conv1d_stream(nabla_elu(ctx0, h), sn.conv_out_w, sn.conv_out_b, 1, 1, false, name("dec_out"));
    nabla_set_name(h, "seanet_dec_out");
    return h;
}

// The names and sizes must agree with what tfm_stream reads and writes. The list of layers must
// not be empty, as the width of the first one is used for all.
void mtmd_state_layout_add_tfm_stream(std::vector<mtmd_state_slot> & layout, const std::vector<mtmd_layer> & layers,
                                      int32_t context) {
    mtmd_state_layout_add(layout, "pos", 1, 1);
    const int64_t width = layers[0].q_w->ne[1];
    for (size_t i = 0; i < layers.size(); ++i) {
        mtmd_state_layout_add(layout, "tfm_k_" + std::to_string(i), width, context - 1);
        mtmd_state_layout_add(layout, "tfm_v_" + std::to_string(i), width, context - 1);
    }
}

// Each layer attends over the carried rows followed by the rows of this chunk, under one mask
// shared by all layers. The channel count must be a multiple of n_heads, and the carried rows must
// be as wide as x.
nabla_tensor * mtmd_graph_pockettts_seanet::tfm_stream(nabla_tensor * x, const std::vector<mtmd_layer> & layers,
                                                       int n_heads, float norm_eps) {
    const int64_t c = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t hd = c / n_heads;
    const int64_t win = hparams.mimi_tfm_context;
    const int64_t hist = win - 1;
    const int64_t n_kv = hist + t;

    nabla_tensor * p = slot("pos");
    // Positions count from the start of the stream, not of the chunk, so that new keys are rotated
    // consistently with those already in the state.
    nabla_tensor * pos = nabla_cast(
        ctx0, nabla_add(ctx0, nabla_arange(ctx0, 0.0f, (float) t, 1.0f), nabla_reshape_1d(ctx0, p, 1)), NABLA_TYPE_I32);
    // The position advances once per chunk, outside the layer loop, since all layers see the same
    // frames.
    state_out.emplace_back("pos", nabla_scale_bias(ctx0, p, 1.0f, (float) t));

    // key slot k holds frame p - H + k, query t is slot H + t: inside the window, causal, and filled
    nabla_tensor * kk = nabla_repeat_4d(
        ctx0, nabla_reshape_2d(ctx0, nabla_arange(ctx0, 0.0f, (float) n_kv, 1.0f), n_kv, 1), n_kv, t, 1, 1);
    nabla_tensor * qq =
        nabla_repeat_4d(ctx0, nabla_reshape_2d(ctx0, nabla_arange(ctx0, 0.0f, (float) t, 1.0f), 1, t), n_kv, t, 1, 1);
    // The distance is the query's slot minus the key's slot: 0 is the frame itself, negative
    // values lie in the future. The half offsets below keep these whole numbers off the step's
    // threshold, so the bounds are inclusive: 0 to win - 1.
    nabla_tensor * dist = nabla_sub(ctx0, nabla_scale_bias(ctx0, qq, 1.0f, (float) hist), kk);
    nabla_tensor * in_window = nabla_step(ctx0, nabla_scale_bias(ctx0, dist, -1.0f, (float) win - 0.5f));
    nabla_tensor * causal = nabla_step(ctx0, nabla_scale_bias(ctx0, dist, 1.0f, 0.5f));
    // Slots from before the stream began hold no real frame and must be hidden. With win = 4, p =
    // 1 and t = 2, only slots k >= 2 pass, so query 0 (frame 1) sees slots 2 and 3, which are
    // frames 0 and 1.
    nabla_tensor * filled = nabla_step(ctx0, nabla_scale_bias(ctx0, nabla_add(ctx0, kk, p), 1.0f, 0.5f - (float) hist));
    // The product is 1 where all three conditions hold and 0 elsewhere; its logarithm gives the 0
    // or minus infinity that is added to the attention scores.
    nabla_tensor * mask = nabla_log(ctx0, nabla_mul(ctx0, nabla_mul(ctx0, in_window, causal), filled));
    mask = nabla_reshape_4d(ctx0, mask, n_kv, t, 1, 1);
    if (flash_attn_type == 1) {
        mask = nabla_cast(ctx0, mask, NABLA_TYPE_F16);
    }

    for (size_t il = 0; il < layers.size(); ++il) {
        const mtmd_layer & layer = layers[il];
        nabla_tensor * n = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, norm_eps, (int) il);
        nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(layer.q_w, n), hd, n_heads, t);
        nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, n), hd, n_heads, t);
        nabla_tensor * v = build_mm(layer.v_w, n);
        q = nabla_rope_ext(ctx0, q, pos, nullptr, (int) hd, 0, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        k = nabla_rope_ext(ctx0, k, pos, nullptr, (int) hd, 0, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);

        const std::string kn = indexed("tfm_k_", il);
        const std::string vn = indexed("tfm_v_", il);
        // The keys are stored after rotation by their absolute position, so carried rows are used
        // as they are in later chunks.
        nabla_tensor * k_all = nabla_concat(ctx0, slot(kn), nabla_reshape_2d(ctx0, k, c, t), 1);
        nabla_tensor * v_all = nabla_concat(ctx0, slot(vn), v, 1);
        // Skipping the first t of the hist + t rows leaves the latest hist: with hist = 3 and t =
        // 2, rows 2 to 4. This also holds when the chunk is longer than the history.
        state_out.emplace_back(
            kn, nabla_cont(ctx0, nabla_view_2d(ctx0, k_all, c, hist, k_all->nb[1], (size_t) t * k_all->nb[1])));
        state_out.emplace_back(
            vn, nabla_cont(ctx0, nabla_view_2d(ctx0, v_all, c, hist, v_all->nb[1], (size_t) t * v_all->nb[1])));

        nabla_tensor * a = build_attn(layer.o_w, nullptr, nabla_reshape_4d(ctx0, q, hd, n_heads, t, 1),
                                      nabla_reshape_4d(ctx0, k_all, hd, n_heads, n_kv, 1),
                                      nabla_reshape_4d(ctx0, v_all, hd, n_heads, n_kv, 1), mask,
                                      1.0f / std::sqrt((float) hd), (int) il);
        // The attention and feed-forward outputs are each scaled by a learned factor, ls_1 and
        // ls_2, before they join the residual path.
        nabla_tensor * h = nabla_add(ctx0, x, nabla_mul(ctx0, a, layer.ls_1));
        nabla_tensor * m = build_norm(h, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, norm_eps, (int) il);
        m = build_mm(layer.ff_down_w, nabla_gelu(ctx0, build_mm(layer.ff_up_w, m)));
        x = nabla_add(ctx0, h, nabla_mul(ctx0, m, layer.ls_2));
    }
    return x;
}

// This path works only as a stream, since the slot lookup also fails when no state inputs were
// declared. The transformer runs after the upsampling, so its window and the carried "pos" count
// upsampled frames: a chunk of T input frames advances the position by T * mimi_downsample.
nabla_tensor * mtmd_graph_pockettts_seanet::build_mimi_decoder(nabla_tensor * x, int n_heads, float norm_eps) {
    // a model without the upsampling has no "up" slot: refused before its weight is read
    (void) slot("up");
    nabla_tensor * h = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    h = convtr1d_stream(h, model.upsample_w, nullptr, hparams.mimi_downsample, "up");
    nabla_set_name(h, "mimi_upsample");
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    h = tfm_stream(h, model.gen_tfm_layers, n_heads, norm_eps);
    nabla_set_name(h, "mimi_dec_tfm");
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    return decode(h);
}

// The whole-clip counterpart of a tfm_stream layer: keys and values come from x alone, and the
// caller's mask alone decides which frames each one may see. Rotation mode, rotation base, epsilon
// and the form of GELU come from the graph's members.
nabla_tensor * mtmd_graph::build_mimi_tfm_layer(nabla_tensor * x, const mtmd_layer & layer, nabla_tensor * positions,
                                                nabla_tensor * mask, int il) const {
    const int64_t c = x->ne[0];
    const int64_t t = x->ne[1];
    const int64_t hd = c / n_head;
    nabla_tensor * n = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
    nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(layer.q_w, n), hd, n_head, t);
    nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, n), hd, n_head, t);
    nabla_tensor * v = nabla_reshape_3d(ctx0, build_mm(layer.v_w, n), hd, n_head, t);
    q = nabla_rope_ext(ctx0, q, positions, nullptr, (int) hd, mimi_rope_mode, 0, mimi_rope_base, 1.0f, 0.0f, 1.0f, 0.0f,
                       0.0f);
    k = nabla_rope_ext(ctx0, k, positions, nullptr, (int) hd, mimi_rope_mode, 0, mimi_rope_base, 1.0f, 0.0f, 1.0f, 0.0f,
                       0.0f);
    nabla_tensor * a = build_attn(layer.o_w, nullptr, nabla_reshape_4d(ctx0, q, hd, n_head, t, 1),
                                  nabla_reshape_4d(ctx0, k, hd, n_head, t, 1),
                                  nabla_reshape_4d(ctx0, v, hd, n_head, t, 1), mask, 1.0f / std::sqrt((float) hd), il);
    nabla_tensor * h = nabla_add(ctx0, x, nabla_mul(ctx0, a, layer.ls_1));
    nabla_tensor * m = build_norm(h, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
    m = build_mm(layer.ff_up_w, m);
    m = mimi_ffn_op == FFN_GELU_ERF ? nabla_gelu_erf(ctx0, m) : nabla_gelu(ctx0, m);
    m = build_mm(layer.ff_down_w, m);
    return nabla_add(ctx0, h, nabla_mul(ctx0, m, layer.ls_2));
}

// The clip passes through the SEANet stack, the transformer at that stack's frame rate, and a
// strided convolution. Pass a seanet without state inputs, because encode would otherwise look for
// its streaming slots.
nabla_tensor * mtmd_graph::build_mimi_encoder(mtmd_graph_pockettts_seanet & seanet, nabla_tensor * x,
                                              const std::vector<mtmd_layer> & layers) const {
    nabla_tensor * h = seanet.encode(x);
    nabla_set_name(h, "mimi_enc");
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    const int64_t t = h->ne[1];
    // The length is known only once the SEANet output exists. The positions are declared here as
    // an input without values, so they have to be filled before the graph is computed.
    nabla_tensor * pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, t);
    nabla_set_name(pos, "inp_pos");
    nabla_set_input(pos);
    nabla_tensor * mask = build_inp_mask(t, t);
    for (size_t il = 0; il < layers.size(); ++il) {
        h = build_mimi_tfm_layer(h, layers[il], pos, mask, (int) il);
    }
    nabla_set_name(h, "mimi_enc_tfm");
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    // The empty name selects whole-clip padding, so t frames become t / mimi_downsample rounded
    // up. The left context repeats the first frame; the right side is zeros unless replicate_right
    // is set.
    h = seanet.conv1d_stream(h, model.codec_downsample_w, nullptr, hparams.mimi_downsample, 1, true, "");
    nabla_set_name(h, "mimi_downsample");
    return h;
}

// With one-dimensional rows 1 and 4 and a frame of 3, the scores are 2 * 3 - 1 = 5 and 2 * 12 - 16
// = 8, so row 1 wins, matching the distances 2 and 1.
nabla_tensor * build_vq_nearest(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * codebook) {
    const int64_t n = codebook->ne[1];
    nabla_tensor * cb = codebook->type == NABLA_TYPE_F32 ? codebook : nabla_cast(ctx0, codebook, NABLA_TYPE_F32);
    // the nearest row maximises 2 c.x - |c|^2, the frame's own norm being common to all rows
    nabla_tensor * dots = nabla_mul_mat(ctx0, cb, x);   // (N, T)
    // The squared norms are reshaped to (N, 1) so that each row's norm is subtracted from its
    // score in every frame.
    nabla_tensor * norms = nabla_reshape_2d(ctx0, nabla_sum_rows(ctx0, nabla_sqr(ctx0, cb)), n, 1);
    nabla_tensor * scores = nabla_sub(ctx0, nabla_scale_bias(ctx0, dots, 2.0f, 0.0f), norms);
    return nabla_argmax(ctx0, scores);
}

// The two inputs are searched independently: code 0 is not subtracted from x_rest. Within the rest
// each stage depends on the code before it, so the order of the slices matters. Without any slices
// the result is code 0 alone.
std::vector<nabla_tensor *> build_rvq_encode(nabla_context * ctx0, nabla_tensor * x_first,
                                             nabla_tensor * codebook_first, nabla_tensor * x_rest,
                                             nabla_tensor * codebooks_rest) {
    std::vector<nabla_tensor *> codes;
    codes.push_back(build_vq_nearest(ctx0, x_first, codebook_first));
    const int64_t n_rest = codebooks_rest->ne[2];
    nabla_tensor * r = x_rest;
    for (int64_t j = 0; j < n_rest; ++j) {
        nabla_tensor * cb = nabla_view_2d(ctx0, codebooks_rest, codebooks_rest->ne[0], codebooks_rest->ne[1],
                                          codebooks_rest->nb[1], (size_t) j * codebooks_rest->nb[2]);
        nabla_tensor * code = build_vq_nearest(ctx0, r, cb);
        codes.push_back(code);
        // Each stage leaves what its row did not explain: a value of 5 matched by a row of 4
        // passes 1 on. No stage follows the last one, so its remainder is not built.
        if (j + 1 < n_rest) {
            r = nabla_sub(ctx0, r, nabla_get_rows(ctx0, cb, code));
        }
    }
    return codes;
}
