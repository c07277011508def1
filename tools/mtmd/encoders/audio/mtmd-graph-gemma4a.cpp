/*
 * Builds the graph for one step of a streaming audio encoder, whose memory between steps lives in
 * named states. gemma4a_state_layout fixes the slots, build() declares them first, and the stem,
 * chunked_attention and conv_module then each read a slot, put its history before the new frames
 * and store the new tail. build() also sets n_chunks, pad, pos_emb and kq_mask, which
 * chunked_attention reads, so they must be ready before the layer loop. The layout and the layer
 * loop decide by the same two predicates which parts a layer has.
 */
#include "mtmd-graph-gemma4a.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

#include <cmath>
#include <string>

namespace {

constexpr int64_t k_chunk = 12;    // query frames per chunk
constexpr int64_t k_left = 12;     // frames before a chunk that it may see
// Has to stay k_left + k_chunk: the last chunk's window then ends exactly at the end of the
// history plus the padded frames.
constexpr int64_t k_window = 24;   // key frames of one chunk: its left context and itself
constexpr int64_t k_rel = 13;      // relative distances 0 .. 12
constexpr float k_soft_cap = 50.0f;
constexpr float k_eps = 1e-6f;

// Used both for declaring the slots and for building the layer; a condition changed in one place
// alone would make the graph ask for a slot that was not declared.
bool has_attention(const mtmd_layer & l) { return l.q_w && l.k_w && l.v_w && l.o_w; }
bool has_conv_module(const mtmd_layer & l) { return l.conv_pw1_w && l.conv_dw_w && l.conv_pw2_w; }

std::string layer_name(const char * prefix, int il) { return prefix + std::to_string(il); }

}   // namespace

std::vector<mtmd_state_slot> gemma4a_state_layout(const mtmd_hparams & hparams, const mtmd_model & model) {
    const int64_t n_mel = hparams.n_mel_bins;
    // a model without its stem has no graph to stream through
    if (n_mel <= 0 || model.a_conv1d_w[0] == nullptr) {
        return {};
    }
    std::vector<mtmd_state_slot> slots;
    slots.push_back({"pos", 1, 1, false});
    slots.push_back({"sscp_0", n_mel, 1, false});
    // The width is what the first convolution leaves of the mel bins, for example (128 - 1) / 2 +
    // 1 = 64, and the second size is that convolution's number of output channels.
    slots.push_back({"sscp_1", (n_mel - 1) / 2 + 1, model.a_conv1d_w[0]->ne[3], false});
    for (int il = 0; il < (int) model.layers.size(); ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        if (has_attention(l)) {
            slots.push_back({layer_name("k_", il), l.k_w->ne[1], k_left, false});
            slots.push_back({layer_name("v_", il), l.v_w->ne[1], k_left, false});
        }
        if (has_conv_module(l)) {
            // a kernel of one frame has no history to carry
            NABLA_ASSERT(l.conv_dw_w->ne[0] >= 2);
            // Time comes first in this slot, unlike in the key and value slots, because
            // conv_module joins it to a tensor of shape [frames, channels].
            slots.push_back({layer_name("conv_", il), l.conv_dw_w->ne[0] - 1, l.conv_dw_w->ne[1], false});
        }
    }
    return slots;
}

// Routes the projections made through build_mm to the clamped product. The relative-position
// projection in chunked_attention calls nabla_mul_mat directly and so is not clamped.
nabla_tensor * mtmd_graph_gemma4a::build_mm(nabla_tensor * w, nabla_tensor * x) const {
    return mtmd_build_mm_clamped(ctx0, model, w, x);
}

// A null w drops only the learned scale; x is still normalised. Callers that want no norm at all
// have to test the weight themselves, as half_ffn does for post_norm.
nabla_tensor * mtmd_graph_gemma4a::rms(nabla_tensor * x, nabla_tensor * w) const {
    x = nabla_rms_norm(ctx0, x, k_eps);
    return w ? nabla_mul(ctx0, x, w) : x;
}

// A layer without either projection passes x through unchanged. The post norm acts on the branch
// before it is halved and added, not on the sum.
nabla_tensor * mtmd_graph_gemma4a::half_ffn(nabla_tensor * x, nabla_tensor * norm, nabla_tensor * up,
                                            nabla_tensor * down, nabla_tensor * post_norm, int il) {
    if (!up || !down) {
        return x;
    }
    nabla_tensor * h = build_ffn(rms(x, norm), up, nullptr, nullptr, nullptr, down, nullptr, FFN_SILU, il);
    if (post_norm) {
        h = rms(h, post_norm);
    }
    return nabla_add(ctx0, x, nabla_scale(ctx0, h, 0.5f));
}

nabla_tensor * mtmd_graph_gemma4a::chunked_attention(const mtmd_layer & l, nabla_tensor * x, int il, int64_t n_tok) {
    const int64_t D = d_head;
    const int64_t H = n_head;
    const int64_t C = n_chunks;
    nabla_tensor * y = rms(x, l.attn_pre_norm_w ? l.attn_pre_norm_w : l.ln_1_w);
    nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(l.q_w, y), D, H, n_tok);
    nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(l.k_w, y), D, H, n_tok);
    nabla_tensor * v = nabla_reshape_3d(ctx0, build_mm(l.v_w, y), D, H, n_tok);

    const float ln2 = std::log(2.0f);
    // The usual 1 / sqrt(D) is applied to the queries here, together with a factor 1 / ln 2, so
    // the scores are not divided again later. For D = 64 the factor is 1 / (8 * 0.693), about
    // 0.18.
    q = nabla_scale(ctx0, q, 1.0f / (std::sqrt((float) D) * ln2));
    if (l.per_dim_scale_w) {
        q = nabla_mul(ctx0, q, l.per_dim_scale_w);
    }
    // The factor is about 1.313 / 0.693 = 1.89. Keys are scaled before windows() stores them, so
    // the carried keys already contain it and must not be scaled a second time.
    k = nabla_scale(ctx0, k, std::log1p(std::exp(1.0f)) / ln2);
    if (l.per_dim_k_scale_w) {
        k = nabla_mul(ctx0, k, l.per_dim_k_scale_w);
    }

    // queries [D, 12, C, H]: the step's frames filled up to whole chunks
    nabla_tensor * qc = nabla_pad(ctx0, q, 0, 0, (int) pad, 0);
    qc = nabla_reshape_4d(ctx0, qc, D, H, k_chunk, C);
    qc = nabla_cont(ctx0, nabla_permute(ctx0, qc, 0, 3, 1, 2));

    // the carried 12 frames, then the new ones; chunk j's window is frames 12j .. 12j + 23
    const auto windows = [&](nabla_tensor * t, const std::string & name) {
        nabla_tensor * s = nabla_reshape_3d(ctx0, states.in(name), D, H, k_left);
        nabla_tensor * c = nabla_reshape_2d(ctx0, nabla_concat(ctx0, s, t, 2), D * H, k_left + n_tok);
        // The tail is taken from history and new frames together, so a short step still leaves 12:
        // with 5 new frames, 7 old ones stay. It is taken before the padding below, which keeps
        // filler frames out of the next step's history.
        states.put(name, nabla_reshape_2d(ctx0, mtmd_last_frames(ctx0, c, k_left), D * H, k_left));
        c = nabla_pad(ctx0, c, 0, (int) pad, 0, 0);
        // The windows are 24 frames long but start 12 apart, so neighbouring ones overlap in
        // memory. The permuted copies below give each chunk its own keys and values.
        return nabla_view_4d(ctx0, c, D, H, k_window, C, c->nb[0] * D, c->nb[1], c->nb[1] * k_chunk, 0);
    };
    nabla_tensor * kw = nabla_cont(ctx0, nabla_permute(ctx0, windows(k, layer_name("k_", il)), 0, 3, 1, 2));
    nabla_tensor * vw = nabla_cont(ctx0, nabla_permute(ctx0, windows(v, layer_name("v_", il)), 1, 3, 0, 2));

    nabla_tensor * scores = nabla_mul_mat(ctx0, kw, qc);   // [24, 12, C, H]
    if (l.attn_k_rel_w) {
        nabla_tensor * r = nabla_mul_mat(ctx0, l.attn_k_rel_w, pos_emb);
        r = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, r, D, H, k_rel), 0, 2, 1, 3));
        // The chunks are joined into one run of 12 * C queries per head, because the 13 distance
        // embeddings are the same for each chunk.
        nabla_tensor * rel = nabla_mul_mat(ctx0, r, nabla_reshape_3d(ctx0, qc, D, k_chunk * C, H));
        // rows of 25 read as rows of 24 shift row t by t: slot s of query t gets distance s - t
        rel = nabla_pad(ctx0, nabla_reshape_4d(ctx0, rel, k_rel, k_chunk, C, H), (int) (k_window - k_rel + 1), 0, 0, 0);
        // Query t starts at 25 * t = 24 * t + t, which is slot t of row t. For t = 3 that is 75 =
        // 3 * 24 + 3. Column 12, distance 0, lands on slot 12 + t, the query's own frame. The last
        // query ends at 11 * 25 + 12 = 287, so cutting 300 values to 288 drops padding alone.
        rel = nabla_reshape_3d(ctx0, rel, (k_window + 1) * k_chunk, C, H);
        rel = nabla_view_3d(ctx0, rel, k_window * k_chunk, C, H, rel->nb[1], rel->nb[2], 0);
        rel = nabla_reshape_4d(ctx0, nabla_cont(ctx0, rel), k_window, k_chunk, C, H);
        set_tensor_name_il(rel, "attn_rel_logits", il);
        scores = nabla_add(ctx0, scores, rel);
    }
    // Bends the scores smoothly into the range -50 to 50: 10 becomes about 9.87 and 200 about
    // 49.97.
    scores = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, scores, 1.0f / k_soft_cap)), k_soft_cap);
    // The mask is added after the soft cap; before it, a large negative entry would be squeezed to
    // about -50 and no longer shut a slot out fully.
    nabla_tensor * probs = nabla_soft_max(ctx0, nabla_add(ctx0, scores, kq_mask));

    nabla_tensor * out = nabla_mul_mat(ctx0, vw, probs);   // [D, 12, C, H]
    out = nabla_cont(ctx0, nabla_permute(ctx0, out, 0, 2, 3, 1));
    out = nabla_reshape_2d(ctx0, out, D * H, k_chunk * C);
    // The queries were filled up to whole chunks; the rows of the filler frames are cut so that
    // the result fits the residual add.
    if (pad > 0) {
        out = nabla_view_2d(ctx0, out, D * H, n_tok, out->nb[1], 0);
    }
    out = build_mm(l.o_w, out);
    if (l.o_b) {
        out = nabla_add(ctx0, out, l.o_b);
    }
    if (l.attn_post_norm) {
        out = rms(out, l.attn_post_norm);
    }
    set_tensor_name_il(out, "attn_out", il);
    return out;
}

// Returns the branch alone; build() adds it to x. The doubled projection is split into values and
// gates, as two halves of each row.
nabla_tensor * mtmd_graph_gemma4a::conv_module(const mtmd_layer & l, nabla_tensor * x, int il) {
    nabla_tensor * p = build_mm(l.conv_pw1_w, rms(x, l.norm_conv_w));
    const int64_t ch = p->ne[0] / 2;
    const int64_t n = p->ne[1];
    nabla_tensor * a = nabla_view_2d(ctx0, p, ch, n, p->nb[1], 0);
    nabla_tensor * g = nabla_view_2d(ctx0, p, ch, n, p->nb[1], (size_t) ch * p->nb[0]);
    p = nabla_mul(ctx0, nabla_cont(ctx0, a), nabla_sigmoid(ctx0, nabla_cont(ctx0, g)));
    p = nabla_cont(ctx0, nabla_transpose(ctx0, p));   // [n, ch]

    const std::string name = layer_name("conv_", il);
    const int64_t keep = l.conv_dw_w->ne[0] - 1;
    // Only past frames are put in front and nothing behind, so an output frame does not depend on
    // later ones. With kernel - 1 old frames, n new ones give n outputs.
    p = nabla_concat(ctx0, states.in(name), p, 0);
    // The last keep frames of the joined run start at frame n. With a kernel of 5 and 2 new
    // frames, frames 2 to 5 of 6 are kept, so 2 of the old ones stay for the next step.
    nabla_tensor * tail = nabla_view_2d(ctx0, p, keep, ch, p->nb[1], (size_t) n * p->nb[0]);
    states.put(name, nabla_cont(ctx0, tail));
    p = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, p, keep + n, ch, 1), l.conv_dw_w);
    p = nabla_reshape_2d(ctx0, p, ch, n);
    if (l.conv_dw_b) {
        p = nabla_add(ctx0, p, l.conv_dw_b);
    }
    if (l.conv_norm_w) {
        p = rms(p, l.conv_norm_w);
    }
    p = build_mm(l.conv_pw2_w, nabla_silu(ctx0, p));
    set_tensor_name_il(p, "conv_out", il);
    return p;
}

nabla_cgraph * mtmd_graph_gemma4a::build() {
    // The slots have to exist before the stem reads the first of them.
    states.declare(ctx0, gemma4a_state_layout(hparams, model));

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, inp, inp->ne[0], inp->ne[1])));
    x = nabla_reshape_3d(ctx0, x, x->ne[0], x->ne[1], 1);   // [n_mel, n_frames, 1]

    // each stem convolution sees the last frame of the previous step before its new frames
    for (int b = 0; b < 2; ++b) {
        const std::string name = "sscp_" + std::to_string(b);
        nabla_tensor * s = nabla_reshape_3d(ctx0, states.in(name), x->ne[0], 1, x->ne[2]);
        nabla_tensor * l = nabla_concat(ctx0, s, x, 1);
        states.put(name, nabla_reshape_2d(ctx0, mtmd_last_frames(ctx0, l, 1), l->ne[0], l->ne[2]));
        // Time is padded by hand with the carried frame in front and one zero frame behind, so the
        // convolution pads only the mel axis. The zero frame is added after the state was stored
        // and is not carried on.
        nabla_tensor * y = nabla_pad(ctx0, l, 0, 1, 0, 0);
        y = nabla_conv_2d(ctx0, model.a_conv1d_w[(size_t) b], y, 2, 2, 1, 0, 1, 1);
        if (model.a_conv1d_b[(size_t) b]) {
            nabla_tensor * bias = model.a_conv1d_b[(size_t) b];
            y = nabla_add(ctx0, y, nabla_reshape_3d(ctx0, bias, 1, 1, bias->ne[0]));
        }
        if (model.a_conv1d_norm_w[(size_t) b]) {
            // The norm works along the first dimension, so channels move there and back again:
            // each mel and time position is normalised over its channels.
            y = nabla_cont(ctx0, nabla_permute(ctx0, y, 1, 2, 0, 3));
            y = nabla_mul(ctx0, nabla_norm(ctx0, y, k_eps), model.a_conv1d_norm_w[(size_t) b]);
            y = nabla_cont(ctx0, nabla_permute(ctx0, y, 2, 0, 1, 3));
        }
        x = nabla_relu(ctx0, y);
        set_tensor_name_il(x, "sscp_out", b);
    }

    // [width, T, channels] -> [channels * width, T]
    const int64_t n_tok = x->ne[1];
    x = nabla_cont(ctx0, nabla_permute(ctx0, x, 1, 2, 0, 3));
    x = nabla_reshape_2d(ctx0, x, x->ne[0] * x->ne[1], n_tok);
    x = build_mm(model.a_input_proj_w, x);
    if (model.a_input_proj_b) {
        x = nabla_add(ctx0, x, model.a_input_proj_b);
    }
    nabla_set_name(x, "inp_proj");

    // The counter advances by frames after the stem, not by mel frames.
    states.put("pos", nabla_scale_bias(ctx0, states.in("pos"), 1.0f, (float) n_tok));

    n_chunks = (n_tok + k_chunk - 1) / k_chunk;
    // Fills the last chunk: 30 frames give 3 chunks and 11 - 41 % 12 = 6 filler frames, while 24
    // give 2 chunks and 11 - 35 % 12 = 0.
    pad = k_chunk - 1 - (n_tok + k_chunk - 1) % k_chunk;
    pos_emb = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, (int64_t) n_head * d_head, k_rel);
    nabla_set_name(pos_emb, "pos_emb");
    nabla_set_input(pos_emb);
    kq_mask = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, k_window, k_chunk, n_chunks);
    nabla_set_name(kq_mask, "kq_mask");
    nabla_set_input(kq_mask);
    // both are filled for every step, also when no layer reads them
    nabla_graph_expand(gf, pos_emb);
    nabla_graph_expand(gf, kq_mask);

    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & l = model.layers[(size_t) il];
        x = half_ffn(x, l.ffn_norm_w, l.ff_up_w, l.ff_down_w, l.ff_post_norm, il);
        if (has_attention(l)) {
            x = nabla_add(ctx0, x, chunked_attention(l, x, il, n_tok));
        }
        if (has_conv_module(l)) {
            x = nabla_add(ctx0, x, conv_module(l, x, il));
        }
        x = half_ffn(x, l.ffn_norm_1_w, l.ffn_up_1_w, l.ffn_down_1_w, l.ffn_post_norm_1_w, il);
        if (l.ln_2_w) {
            x = rms(x, l.ln_2_w);
        }
        set_tensor_name_il(x, "layer_out", il);
    }

    if (model.a_pre_encode_out_w) {
        x = build_mm(model.a_pre_encode_out_w, x);
        if (model.a_pre_encode_out_b) {
            x = nabla_add(ctx0, x, model.a_pre_encode_out_b);
        }
    }
    x = rms(x, model.mm_soft_emb_norm_w);
    if (model.mm_input_proj_w) {
        x = build_mm(model.mm_input_proj_w, x);
    }
    nabla_set_name(x, "projected");

    // The stored tails and the counter do not feed the projected output, so expanding x alone
    // would leave state updates out of the graph.
    states.expand(gf);
    nabla_graph_expand(gf, x);
    return gf;
}
