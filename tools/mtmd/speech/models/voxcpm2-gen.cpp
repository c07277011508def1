// voxcpm2's generator graphs: the flow-matching patch generator with guidance, the local encoder
// that turns patches into backbone rows, the residual input with its stop head, the streaming
// AudioVAE decoder and its state layout; and the host-side flow schedule and time embedding.
#include "models.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "nabla-custom.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int64_t k_latent = 64;    // values of one latent frame
constexpr int64_t k_frames = 4;     // latent frames of one patch
constexpr int64_t k_head = 128;     // attention head size of both transformers
constexpr int64_t k_dit_len = 11;   // the two condition rows, the time row, 4 condition and 4 latent frames
constexpr int64_t k_enc_len = 5;    // the special token and the patch's 4 frames

const char * const k_vae = "a.gen.vae";
// Output rows up to which a kernel-1 convolution, or a transposed convolution's product, runs as
// the channel-major node rather than the blocked product.
constexpr int64_t k_pointwise_node_max = 128;

// Channels of a (K, 1, C) or (K, C) depthwise kernel.
int64_t dw_channels(const nabla_tensor * w) { return nabla_nelements(w) / w->ne[0]; }

const nabla_tensor * find_named(const mtmd_model & model, const std::string & name) {
    const auto it = model.named_tensors.find(name);
    return it == model.named_tensors.end() ? nullptr : it->second;
}

// The AudioVAE decoder's streaming blocks over channel-major signals (C, T): every convolution
// reads its input as laid out, histories are read where they lie, and the carried histories and
// overlaps are the last columns of a signal. States are (C, steps).
struct vae_stream {
    nabla_context * ctx0;
    nabla_cgraph * gf;
    std::map<std::string, nabla_tensor *> state_in;
    std::vector<std::pair<std::string, nabla_tensor *>> state_out;

    // The last h columns of the history followed by x, as the next call's history.
    void keep_tail(const std::string & name, nabla_tensor * hist, nabla_tensor * x) {
        const int64_t h = hist->ne[1];
        const int64_t t = x->ne[1];
        nabla_tensor * src = t >= h ? x : nabla_concat(ctx0, hist, x, 1);
        const int64_t n = src->ne[1];
        state_out.emplace_back(
            name, nabla_cont(ctx0, nabla_view_2d(ctx0, src, src->ne[0], h, src->nb[1], (size_t) (n - h) * src->nb[1])));
    }
    nabla_tensor * snake(nabla_tensor * x, nabla_tensor * alpha, nabla_tensor * beta) const {
        // alpha and beta of one value per channel broadcast along size 0 as they are
        nabla_tensor * s = nabla_sqr(ctx0, nabla_sin(ctx0, nabla_mul(ctx0, x, alpha)));
        return nabla_add(ctx0, x, nabla_mul(ctx0, s, beta));
    }
    // Causal depthwise convolution with weight (K, 1, C) and bias after the state `name`.
    nabla_tensor * dwconv(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, const std::string & name,
                          int dilation) {
        const int64_t k = w->ne[0];
        nabla_tensor * wk = nabla_reshape_2d(ctx0, w, k, dw_channels(w));
        if (wk->type != NABLA_TYPE_F32) {
            wk = nabla_cast(ctx0, wk, NABLA_TYPE_F32);
        }
        nabla_tensor * hist = k > 1 ? state_in.at(name) : nullptr;
        nabla_tensor * y = nabla_conv_1d_dw_taps_cm(ctx0, x, hist, wk, b, dilation);
        if (hist != nullptr) {
            keep_tail(name, hist, x);
        }
        return y;
    }
    // Kernel-1 convolution with weight (1, C_in, C_out), no state, plus res when given.
    nabla_tensor * pointwise(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, const std::string & name,
                             nabla_tensor * res = nullptr) const {
        if (w->ne[0] != 1) {
            state_in.at(name);   // a longer kernel would need a history: no slot, std::out_of_range
        }
        nabla_tensor * w2 = nabla_reshape_2d(ctx0, w, w->ne[1], w->ne[2]);
        if (w2->type != NABLA_TYPE_F32) {
            w2 = nabla_cast(ctx0, w2, NABLA_TYPE_F32);
        }
        if (w2->ne[1] <= k_pointwise_node_max && nabla_conv_1d_pointwise_cm_vectorized(w2->ne[1])) {
            // few channels over a long signal: a blocked product's tiles would be mostly sums of lanes
            return nabla_conv_1d_pointwise_cm(ctx0, x, w2, b, res);
        }
        nabla_tensor * y = nabla_mul_mat(ctx0, w2, x);   // (C_out, T)
        y = b != nullptr ? nabla_add(ctx0, y, b) : y;
        return res != nullptr ? nabla_add(ctx0, res, y) : y;
    }
    // Causal convolution with weight (K, C_in, C_out) after the state `name`, time-major (T, C_out)
    // out: the product reads each output time's K input columns as one overlapping row.
    nabla_tensor * conv(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, const std::string & name) {
        const int64_t k = w->ne[0];
        nabla_tensor * xs = x;
        if (k > 1) {
            nabla_tensor * hist = state_in.at(name);
            xs = nabla_concat(ctx0, hist, x, 1);
            keep_tail(name, hist, x);
        }
        nabla_tensor * y = mtmd_conv1d_cm(ctx0, xs, mtmd_conv1d_weight_cm(ctx0, w), k);
        return b != nullptr ? nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, b->ne[0])) : y;
    }
    // Transposed convolution of stride s with its weight laid out (C_in, C_out x K) tap-major, the
    // overlap of K - s steps carried in the state `name`.
    nabla_tensor * convtr(nabla_tensor * x, nabla_tensor * w_t, nabla_tensor * b, int64_t k, int64_t c_out, int stride,
                          const std::string & name) {
        // (K C_out, T); few rows over a long signal as the kernel-1 node
        const int64_t rows = w_t->ne[1];
        nabla_tensor * cols = rows <= k_pointwise_node_max && nabla_conv_1d_pointwise_cm_vectorized(rows)
                                  ? nabla_conv_1d_pointwise_cm(ctx0, x, w_t, nullptr, nullptr)
                                  : nabla_mul_mat(ctx0, w_t, x);
        nabla_tensor * hist = k > stride ? state_in.at(name) : nullptr;
        nabla_tensor * full = nabla_conv_transpose_1d_fold_cm(ctx0, cols, hist, b, c_out, stride);
        const int64_t st = (int64_t) stride * x->ne[1];
        if (hist != nullptr) {
            state_out.emplace_back(name, nabla_cont(ctx0, nabla_view_2d(ctx0, full, c_out, k - stride, full->nb[1],
                                                                        (size_t) st * full->nb[1])));
        }
        return nabla_view_2d(ctx0, full, c_out, st, full->nb[1], 0);
    }
};

}   // namespace

std::vector<float> voxcpm2_flow_schedule(int32_t n_steps) {
    if (n_steps <= 0) {
        return {1.0f};   // no step: the start alone, without dividing by zero
    }
    std::vector<float> t((size_t) n_steps + 1);
    const double pi = std::acos(-1.0);
    for (int32_t i = 0; i <= n_steps; ++i) {
        const double x = 1.0 - (double) i / (double) n_steps;
        t[(size_t) i] = (float) (std::cos(x * pi / 2.0) + x - 1.0 + x);
    }
    return t;
}

std::vector<float> voxcpm2_time_embedding(int32_t n_steps, int32_t width) {
    const std::vector<float> t = voxcpm2_flow_schedule(n_steps);
    const int32_t h = width / 2;
    std::vector<float> rows((size_t) std::max(0, n_steps) * (size_t) std::max(0, width), 0.0f);
    for (int32_t i = 0; i < n_steps; ++i) {
        float * row = rows.data() + (size_t) i * (size_t) width;
        for (int32_t c = 0; c < h; ++c) {
            // a single frequency (h = 1) divides by zero in the exponent; its rate is 1
            const double f = h > 1 ? std::exp(-std::log(10000.0) * (double) c / (double) (h - 1)) : 1.0;
            const double a = f * ((double) t[(size_t) i] * 1000.0);
            row[c] = (float) std::sin(a);
            row[h + c] = (float) std::cos(a);
        }
    }
    return rows;
}

int32_t voxcpm2_first_flow_step(int32_t n_steps) {
    return std::max(1, (int32_t) std::floor(0.04 * (double) (n_steps + 1)));
}

std::vector<mtmd_state_slot> mtmd_state_layout_voxcpm2_vae(const mtmd_hparams &, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    const std::string v = k_vae;
    const nabla_tensor * in_dw = find_named(model, v + ".conv_in_dw.weight");
    const nabla_tensor * out = find_named(model, v + ".conv_out.weight");
    if (in_dw == nullptr || out == nullptr) {
        return slots;
    }
    mtmd_state_layout_add(slots, "in_dw", in_dw->ne[0] - 1, dw_channels(in_dw));
    for (size_t i = 0; i < model.voxcpm2_vae_blocks.size(); ++i) {
        const mtmd_snake_vae_block & b = model.voxcpm2_vae_blocks[i];
        const std::string up = "up" + std::to_string(i);
        // the overlap a transposed convolution of stride K / 2 carries: K / 2 steps for the even
        // kernels of real models, one more for an odd one, as the decoder block writes it
        const int64_t k = b.up_w->ne[0];
        mtmd_state_layout_add(slots, up, k - k / 2, b.up_w->ne[1]);
        for (size_t j = 0; j < b.res_units.size(); ++j) {
            const nabla_tensor * c1 = b.res_units[j].conv1_w;
            mtmd_state_layout_add(slots, up + "_res" + std::to_string(j), mtmd_code2wav_dilation(j) * (c1->ne[0] - 1),
                                  dw_channels(c1));
        }
    }
    mtmd_state_layout_add(slots, "out", out->ne[0] - 1, out->ne[1]);
    return slots;
}

nabla_tensor * mtmd_graph_voxcpm2_gen::weight(const std::string & name) const { return model.named_tensors.at(name); }

nabla_tensor * mtmd_graph_voxcpm2_gen::linear(nabla_tensor * x, const std::string & prefix) const {
    nabla_tensor * y = build_mm(weight(prefix + ".weight"), x);
    const auto b = model.named_tensors.find(prefix + ".bias");
    return b == model.named_tensors.end() ? y : nabla_add(ctx0, y, b->second);
}

nabla_tensor * mtmd_graph_voxcpm2_gen::input(const char * name, nabla_type type, int64_t ne0, int64_t ne1) const {
    // positions are vectors for the rotation; everything else keeps its row count
    nabla_tensor * t =
        type == NABLA_TYPE_I32 ? nabla_new_tensor_1d(ctx0, type, ne0) : nabla_new_tensor_2d(ctx0, type, ne0, ne1);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

nabla_tensor * mtmd_graph_voxcpm2_gen::build_transformer(nabla_tensor * x, const std::vector<mtmd_layer> & layers,
                                                         nabla_tensor * final_norm, nabla_tensor * pos) {
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    nabla_tensor * factors = weight("a.gen.rope_factors");
    const float scale = 1.0f / std::sqrt((float) k_head);
    for (size_t l = 0; l < layers.size(); ++l) {
        const mtmd_layer & layer = layers[l];
        const int il = (int) l;
        nabla_tensor * a = build_norm(x, layer.ln_1_w, nullptr, NORM_TYPE_RMS, eps, il);
        nabla_tensor * q = nabla_reshape_4d(ctx0, build_mm(layer.q_w, a), k_head, n_head, T, B);
        nabla_tensor * k = nabla_reshape_4d(ctx0, build_mm(layer.k_w, a), k_head, n_head_kv, T, B);
        nabla_tensor * v = nabla_reshape_4d(ctx0, build_mm(layer.v_w, a), k_head, n_head_kv, T, B);
        q = nabla_rope_ext(ctx0, q, pos, factors, (int) k_head, NABLA_ROPE_TYPE_NEOX, 32768, 10000.0f, 1.0f, 0.0f, 1.0f,
                           0.0f, 0.0f);
        k = nabla_rope_ext(ctx0, k, pos, factors, (int) k_head, NABLA_ROPE_TYPE_NEOX, 32768, 10000.0f, 1.0f, 0.0f, 1.0f,
                           0.0f, 0.0f);
        nabla_tensor * att = build_attn(layer.o_w, nullptr, q, k, v, nullptr, scale, il);
        x = nabla_add(ctx0, x, nabla_reshape_3d(ctx0, att, D, T, B));
        nabla_tensor * b = build_norm(x, layer.ln_2_w, nullptr, NORM_TYPE_RMS, eps, il);
        b = build_ffn(b, layer.ff_up_w, nullptr, layer.ff_gate_w, nullptr, layer.ff_down_w, nullptr, FFN_SILU, il);
        x = nabla_add(ctx0, x, b);
        set_tensor_name_il(x, "layer_out", il);
    }
    return build_norm(x, final_norm, nullptr, NORM_TYPE_RMS, eps, -1);
}

nabla_tensor * mtmd_graph_voxcpm2_gen::build_local_encoder(nabla_tensor * patches, int64_t n_patches) {
    nabla_tensor * e = linear(patches, "a.gen.enc.in_proj");
    const int64_t D = e->ne[0];
    e = nabla_reshape_3d(ctx0, e, D, k_frames, n_patches);
    nabla_tensor * tok = nabla_reshape_3d(ctx0, weight("a.gen.enc.special_token"), D, 1, 1);
    tok = nabla_repeat(ctx0, tok, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, D, 1, n_patches));
    nabla_tensor * seq = nabla_concat(ctx0, tok, e, 1);   // (D, 5, n)
    if (pos_enc == nullptr) {
        pos_enc = input("inp_pos_enc", NABLA_TYPE_I32, k_enc_len);
    }
    nabla_tensor * y = build_transformer(seq, model.voxcpm2_enc_layers, weight("a.gen.enc.post_ln.weight"), pos_enc);
    y = nabla_cont(ctx0, nabla_view_2d(ctx0, y, D, n_patches, y->nb[2], 0));
    nabla_set_name(y, "loc_enc_out");
    return linear(y, "a.gen.enc_to_lm");
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build_local_encoder_graph() {
    nabla_tensor * feats = input("inp_feats", NABLA_TYPE_F32, k_latent, k_frames * n);
    nabla_tensor * out = build_local_encoder(feats, n);
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build_res_input() {
    const int64_t H = weight("a.gen.fusion.bias")->ne[0];
    nabla_tensor * h = input("inp_raw", NABLA_TYPE_F32, H, n);
    nabla_tensor * f = nullptr;
    if (has_inputs) {
        f = input("inp_feats", NABLA_TYPE_F32, H, n);
        // a scalar quantizer of 19 levels per channel, -9 .. 9 over 9
        nabla_tensor * z = nabla_tanh(ctx0, linear(h, "a.gen.fsq.in"));
        z = nabla_scale(ctx0, nabla_round(ctx0, nabla_scale(ctx0, z, 9.0f)), 0.11111111f);
        h = linear(z, "a.gen.fsq.out");
    } else {
        f = nabla_scale(ctx0, h, 0.0f);
    }
    if (n == 1) {
        nabla_tensor * s = build_mm(weight("a.gen.stop_head.weight"), nabla_silu(ctx0, linear(h, "a.gen.stop_proj")));
        nabla_tensor * score = nabla_sub(ctx0, nabla_view_1d(ctx0, s, 1, s->nb[0]), nabla_view_1d(ctx0, s, 1, 0));
        nabla_set_name(score, "out_eos_score");
        nabla_set_output(score);
        nabla_graph_expand(gf, score);
    }
    nabla_tensor * r = linear(nabla_concat(ctx0, h, f, 0), "a.gen.fusion");
    nabla_tensor * out = nabla_concat(ctx0, r, h, 1);
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build_flow() {
    const int64_t H = weight("a.gen.fusion.bias")->ne[0];
    const int64_t D = weight("a.gen.dit.in_proj.bias")->ne[0];
    const int32_t N = flow_steps;
    nabla_tensor * raw = input("inp_raw", NABLA_TYPE_F32, H, 2);
    nabla_tensor * cond = input("inp_cond", NABLA_TYPE_F32, k_latent, k_frames);
    nabla_tensor * noise = input("inp_noise", NABLA_TYPE_F32, k_latent, k_frames);
    nabla_tensor * temb = input("inp_temb", NABLA_TYPE_F32, D, std::max(1, N));
    nabla_tensor * pos_dit = input("inp_pos_dit", NABLA_TYPE_I32, k_dit_len);
    pos_enc = input("inp_pos_enc", NABLA_TYPE_I32, k_enc_len);

    nabla_tensor * m_lm = linear(nabla_view_2d(ctx0, raw, H, 1, raw->nb[1], 0), "a.gen.lm_to_dit");
    nabla_tensor * m_res = linear(nabla_view_2d(ctx0, raw, H, 1, raw->nb[1], raw->nb[1]), "a.gen.res_to_dit");
    nabla_tensor * M = nabla_concat(ctx0, m_lm, m_res, 1);   // (D, 2)
    nabla_tensor * Z = nabla_scale(ctx0, M, 0.0f);
    nabla_tensor * T = linear(nabla_silu(ctx0, linear(temb, "a.gen.dit.time_mlp.0")), "a.gen.dit.time_mlp.1");
    nabla_tensor * C = linear(cond, "a.gen.dit.cond_proj");   // (D, 4)

    const std::vector<float> t = voxcpm2_flow_schedule(N);
    nabla_tensor * x = noise;
    for (int32_t i = voxcpm2_first_flow_step(N); i < N; ++i) {
        nabla_tensor * X = linear(x, "a.gen.dit.in_proj");
        nabla_tensor * Ti = nabla_view_2d(ctx0, T, D, 1, T->nb[1], (size_t) i * T->nb[1]);
        nabla_tensor * J = nabla_concat(ctx0, nabla_concat(ctx0, Ti, C, 1), X, 1);   // (D, 9)
        nabla_tensor * seq = nabla_concat(ctx0, nabla_reshape_3d(ctx0, nabla_concat(ctx0, M, J, 1), D, k_dit_len, 1),
                                          nabla_reshape_3d(ctx0, nabla_concat(ctx0, Z, J, 1), D, k_dit_len, 1), 2);
        nabla_tensor * y = build_transformer(seq, model.layers, model.post_ln_w, pos_dit);
        y = nabla_cont(ctx0, nabla_view_3d(ctx0, y, D, k_frames, 2, y->nb[1], y->nb[2], 7 * y->nb[1]));
        nabla_tensor * v = linear(y, "a.gen.dit.out_proj");   // (64, 4, 2)
        nabla_tensor * vc = nabla_view_2d(ctx0, v, k_latent, k_frames, v->nb[1], 0);
        nabla_tensor * vu = nabla_view_2d(ctx0, v, k_latent, k_frames, v->nb[1], v->nb[2]);
        // guidance along the unconditional velocity's direction
        nabla_tensor * s = nabla_div(ctx0, nabla_sum(ctx0, nabla_mul(ctx0, vc, vu)),
                                     nabla_scale_bias(ctx0, nabla_sum(ctx0, nabla_mul(ctx0, vu, vu)), 1.0f, 1e-8f));
        nabla_tensor * su = nabla_mul(ctx0, nabla_cont(ctx0, vu), s);
        nabla_tensor * g = nabla_add(ctx0, su, nabla_scale(ctx0, nabla_sub(ctx0, vc, su), cfg_scale));
        set_tensor_name_il(g, "flow_velocity", i);
        x = nabla_add(ctx0, x, nabla_scale(ctx0, g, t[(size_t) i + 1] - t[(size_t) i]));
    }
    NABLA_ASSERT(x != noise && "voxcpm2: not enough flow steps");
    nabla_set_name(x, "out_feats");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    nabla_tensor * row = build_local_encoder(x, 1);
    nabla_graph_expand(gf, row);
    return gf;
}

nabla_tensor * mtmd_graph_voxcpm2_gen::up_weight(size_t i) const {
    if (i < model.voxcpm2_vae_up_t.size()) {
        return model.voxcpm2_vae_up_t[i];   // laid out once at load
    }
    nabla_tensor * w = model.voxcpm2_vae_blocks[i].up_w;
    nabla_tensor * f = w->type == NABLA_TYPE_F32 ? w : nabla_cast(ctx0, w, NABLA_TYPE_F32);
    f = nabla_cont(ctx0, nabla_permute(ctx0, f, 2, 1, 0, 3));
    return nabla_reshape_2d(ctx0, f, w->ne[2], w->ne[0] * w->ne[1]);
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build_audio_vae() {
    if (model.voxcpm2_vae_on_device) {
        // weights on a device: the graph of the library's own operations, which devices compute
        return build_audio_vae_time_major();
    }
    // the latents arrive channel-major (64, 4n), and the decoder keeps that layout throughout
    nabla_tensor * x = input("inp_feats", NABLA_TYPE_F32, k_latent, k_frames * n);
    vae_stream st{ctx0, gf, {}, {}};
    for (const mtmd_state_slot & s : mtmd_state_layout_voxcpm2_vae(hparams, model)) {
        // a slot's (time steps, channels) values are held channel-major: time steps as columns
        st.state_in[s.name] =
            nabla_reshape_2d(ctx0, input(("state_in_" + s.name).c_str(), NABLA_TYPE_F32, s.ne0, s.ne1), s.ne1, s.ne0);
    }
    const std::string v = k_vae;
    x = st.dwconv(x, weight(v + ".conv_in_dw.weight"), weight(v + ".conv_in_dw.bias"), "in_dw", 1);
    x = st.pointwise(x, weight(v + ".conv_in.weight"), weight(v + ".conv_in.bias"), "conv_in");
    for (size_t i = 0; i < model.voxcpm2_vae_blocks.size(); ++i) {
        const mtmd_snake_vae_block & b = model.voxcpm2_vae_blocks[i];
        const std::string up = "up" + std::to_string(i);
        x = nabla_add(ctx0, nabla_mul(ctx0, x, model.voxcpm2_vae_sr_scale[i]), model.voxcpm2_vae_sr_bias[i]);
        x = st.snake(x, b.snake.alpha, b.snake.beta);
        x = st.convtr(x, up_weight(i), b.up_b, b.up_w->ne[0], b.up_w->ne[1], (int) (b.up_w->ne[0] / 2), up);
        for (size_t j = 0; j < b.res_units.size(); ++j) {
            const mtmd_snake_res_unit & u = b.res_units[j];
            nabla_tensor * r = st.snake(x, u.snake1.alpha, u.snake1.beta);
            r = st.dwconv(r, u.conv1_w, u.conv1_b, up + "_res" + std::to_string(j), mtmd_code2wav_dilation(j));
            r = st.snake(r, u.snake2.alpha, u.snake2.beta);
            x = st.pointwise(r, u.conv2_w, u.conv2_b, up + "_res" + std::to_string(j) + "_pw", x);
        }
        set_tensor_name_il(x, "vae_block", (int) i);
    }
    x = st.snake(x, weight(v + ".post_snake.alpha"), weight(v + ".post_snake.beta"));
    x = st.conv(x, weight(v + ".conv_out.weight"), weight(v + ".conv_out.bias"), "out");   // (T, 1)
    x = nabla_tanh(ctx0, nabla_reshape_1d(ctx0, x, nabla_nelements(x)));
    nabla_set_name(x, "out_audio");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    for (auto & so : st.state_out) {
        nabla_tensor * t = nabla_reshape_2d(ctx0, so.second, so.second->ne[1], so.second->ne[0]);
        nabla_set_name(t, ("state_out_" + so.first).c_str());
        nabla_set_output(t);
        nabla_graph_expand(gf, t);
    }
    return gf;
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build_audio_vae_time_major() {
    nabla_tensor * feats = input("inp_feats", NABLA_TYPE_F32, k_latent, k_frames * n);
    mtmd_graph_qwen3tts_gen::code2wav c2w(*this);
    for (const mtmd_state_slot & s : mtmd_state_layout_voxcpm2_vae(hparams, model)) {
        c2w.state_in[s.name] = input(("state_in_" + s.name).c_str(), NABLA_TYPE_F32, s.ne0, s.ne1);
    }
    const std::string v = k_vae;
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, feats));   // (4n, 64)
    x = c2w.dwconv1d_stream(x, weight(v + ".conv_in_dw.weight"), weight(v + ".conv_in_dw.bias"), "in_dw", 1);
    x = c2w.conv1d_stream(x, weight(v + ".conv_in.weight"), weight(v + ".conv_in.bias"), 1, "conv_in");
    for (size_t i = 0; i < model.voxcpm2_vae_blocks.size(); ++i) {
        const mtmd_snake_vae_block & b = model.voxcpm2_vae_blocks[i];
        const std::string up = "up" + std::to_string(i);
        const int64_t C = x->ne[1];
        x = nabla_add(ctx0, nabla_mul(ctx0, x, nabla_reshape_2d(ctx0, model.voxcpm2_vae_sr_scale[i], 1, C)),
                      nabla_reshape_2d(ctx0, model.voxcpm2_vae_sr_bias[i], 1, C));
        x = c2w.snake(x, b.snake.alpha, b.snake.beta);
        x = c2w.convtr1d_stream(x, b.up_w, b.up_b, (int) (b.up_w->ne[0] / 2), up);
        for (size_t j = 0; j < b.res_units.size(); ++j) {
            const mtmd_snake_res_unit & u = b.res_units[j];
            const std::string name = up + "_res" + std::to_string(j);
            nabla_tensor * r = c2w.snake(x, u.snake1.alpha, u.snake1.beta);
            r = c2w.dwconv1d_stream(r, u.conv1_w, u.conv1_b, name, mtmd_code2wav_dilation(j));
            r = c2w.snake(r, u.snake2.alpha, u.snake2.beta);
            r = c2w.conv1d_stream(r, u.conv2_w, u.conv2_b, 1, name + "_pw");
            x = nabla_add(ctx0, x, r);
        }
        set_tensor_name_il(x, "vae_block", (int) i);
    }
    x = c2w.snake(x, weight(v + ".post_snake.alpha"), weight(v + ".post_snake.beta"));
    x = c2w.conv1d_stream(x, weight(v + ".conv_out.weight"), weight(v + ".conv_out.bias"), 1, "out");
    x = nabla_tanh(ctx0, nabla_reshape_1d(ctx0, x, nabla_nelements(x)));
    nabla_set_name(x, "out_audio");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    for (auto & so : c2w.state_out) {
        nabla_set_name(so.second, ("state_out_" + so.first).c_str());
        nabla_set_output(so.second);
        nabla_graph_expand(gf, so.second);
    }
    return gf;
}

nabla_cgraph * mtmd_graph_voxcpm2_gen::build() {
    switch (gen_process) {
        case MTMD_SUBCTX_GEN_PROCESS_STEP: return build_flow();
        case MTMD_SUBCTX_GEN_PROCESS_GEN_WAV: return build_audio_vae();
        case MTMD_SUBCTX_GEN_PROCESS_LATENT_IN: return build_local_encoder_graph();
        case MTMD_SUBCTX_GEN_PROCESS_FEATS_IN: return build_res_input();
        default: NABLA_ABORT("voxcpm2: unknown gen_process");
    }
}
