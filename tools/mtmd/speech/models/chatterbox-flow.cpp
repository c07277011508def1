// The chatterbox flow pass: the token encoder with relative-position self-attention, the
// flow-matching loop over a one-level causal U-Net estimator unrolled into the graph (with
// classifier-free guidance on the 10-step schedule) and the F0 predictor over the mel frames.
#include "models.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t k_head = 64;
// The relative-position tables the sub-context fills are this wide whatever the encoder's width;
// each layer's position projection maps them to the encoder's width.
constexpr int64_t k_pos_width = 512;
// The widths of the other inputs the sub-context fills: mel channels (of the prompt frames and the
// noise), the timestep embedding and the speaker vector.
constexpr int64_t k_mel = 80;
constexpr int64_t k_temb_width = 320;
constexpr int64_t k_xvec_width = 192;
// The encoder's input scale, the square root of its 512-wide model.
constexpr float k_xscale = 22.627417f;
// The guidance weights of the conditioned and the unconditioned estimate.
constexpr float k_cfg_cond = 1.7f;
constexpr float k_cfg_uncond = -0.7f;
constexpr double k_half_pi = 1.5707963267948966;

}   // namespace

nabla_tensor * mtmd_graph_chatterbox::conformer_layer(nabla_tensor * x, const mtmd_conformer_block & l,
                                                      nabla_tensor * pos) {
    const int64_t D = x->ne[0];
    const int64_t L = x->ne[1];
    const int64_t H = D / k_head;
    if (l.pos_w->ne[0] != pos->ne[0] || l.pos_w->ne[1] != D) {
        throw std::runtime_error("chatterbox: a position projection does not map " + std::to_string(pos->ne[0]) +
                                 "-wide position rows to the encoder's width");
    }
    nabla_tensor * h = layer_norm(x, l.norm_mha_w, l.norm_mha_b);
    nabla_tensor * q = nabla_reshape_3d(ctx0, linear(h, l.q_w, l.q_b), k_head, H, L);
    nabla_tensor * k = nabla_reshape_3d(ctx0, linear(h, l.k_w, l.k_b), k_head, H, L);
    nabla_tensor * v = nabla_reshape_3d(ctx0, linear(h, l.v_w, l.v_b), k_head, H, L);
    nabla_tensor * p = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, l.pos_w, pos), k_head, H, 2 * L - 1);
    nabla_tensor * q_u = nabla_add(ctx0, q, nabla_reshape_3d(ctx0, l.pos_bias_u, k_head, H, 1));
    nabla_tensor * q_v = nabla_add(ctx0, q, nabla_reshape_3d(ctx0, l.pos_bias_v, k_head, H, 1));

    // bd [2L - 1, L, H]: query i's row holds relative positions L - 1 down to -(L - 1). Key j of
    // query i wants position i - j, entry L - 1 - i + j of the row: a view whose rows step by
    // 2L - 2 entries from offset L - 1 reads exactly those.
    nabla_tensor * bd = nabla_mul_mat(ctx0, nabla_permute(ctx0, p, 0, 2, 1, 3), nabla_permute(ctx0, q_v, 0, 2, 1, 3));
    if (L > 1) {
        const size_t es = nabla_element_size(bd);
        bd = nabla_cont(ctx0,
                        nabla_view_3d(ctx0, bd, L, L, H, (size_t) (2 * L - 2) * es, bd->nb[2], (size_t) (L - 1) * es));
    }
    nabla_tensor * att = attention(q_u, k, v, bd);
    x = nabla_add(ctx0, x, linear(att, l.out_w, l.out_b));

    h = layer_norm(x, l.norm_ff_w, l.norm_ff_b);
    h = linear(nabla_silu(ctx0, linear(h, l.ff1_w, l.ff1_b)), l.ff2_w, l.ff2_b);
    return nabla_add(ctx0, x, h);
}

nabla_tensor * mtmd_graph_chatterbox::causal_block(nabla_tensor * x, const mtmd_conv_block & b) {
    x = conv(x, b.conv0_w, b.conv0_b, (int) (b.conv0_w->ne[0] - 1), 0);
    x = layer_norm(x, b.conv2_w, b.conv2_b);
    return nabla_mul(ctx0, x, nabla_tanh(ctx0, nabla_softplus(ctx0, x)));
}

// e is the time embedding after its Mish, which every resnet of a step shares.
nabla_tensor * mtmd_graph_chatterbox::unet_stage(nabla_tensor * x, const mtmd_unet_stage & s, nabla_tensor * e) {
    const mtmd_resnet_block & r = s.resnet;
    nabla_tensor * h = causal_block(x, r.block1);
    h = nabla_add(ctx0, h, linear(e, r.mlp_w, r.mlp_b));
    h = causal_block(h, r.block2);
    x = nabla_add(ctx0, h, conv(x, r.res_conv_w, r.res_conv_b, 0, 0));
    for (const mtmd_basic_transformer_block & t : s.transformers) {
        const int64_t T = x->ne[1];
        const int64_t H = t.to_q_w->ne[1] / k_head;
        h = layer_norm(x, t.norm1_w, t.norm1_b);
        nabla_tensor * q = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, t.to_q_w, h), k_head, H, T);
        nabla_tensor * k = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, t.to_k_w, h), k_head, H, T);
        nabla_tensor * v = nabla_reshape_3d(ctx0, nabla_mul_mat(ctx0, t.to_v_w, h), k_head, H, T);
        x = nabla_add(ctx0, x, linear(attention(q, k, v, nullptr), t.to_out_w, t.to_out_b));
        h = layer_norm(x, t.norm3_w, t.norm3_b);
        h = linear(nabla_gelu_erf(ctx0, linear(h, t.ff_proj_w, t.ff_proj_b)), t.ff_out_w, t.ff_out_b);
        x = nabla_add(ctx0, x, h);
    }
    return x;
}

nabla_tensor * mtmd_graph_chatterbox::estimator(nabla_tensor * x, nabla_tensor * e) {
    const mtmd_unet_stage & down_blk = model.chatterbox_est_down_block;
    const mtmd_unet_stage & up_blk = model.chatterbox_est_up_block;
    nabla_tensor * skip = unet_stage(x, down_blk, e);
    nabla_tensor * h = conv(skip, down_blk.sampler_w, down_blk.sampler_b, (int) (down_blk.sampler_w->ne[0] - 1), 0);
    for (const mtmd_unet_stage & m : model.chatterbox_est_mid_blocks) {
        h = unet_stage(h, m, e);
    }
    h = unet_stage(nabla_concat(ctx0, h, skip, 0), up_blk, e);
    h = conv(h, up_blk.sampler_w, up_blk.sampler_b, (int) (up_blk.sampler_w->ne[0] - 1), 0);
    h = causal_block(h, model.chatterbox_est_final_block);
    return conv(h, weight("a.gen.est.final_proj.weight"), weight("a.gen.est.final_proj.bias"), 0, 0);
}

nabla_cgraph * mtmd_graph_chatterbox::build_flow() {
    const int64_t n = n_tokens;
    const int64_t T = 2 * n;
    if (n < 1 || n_prompt_frames < 1 || n_prompt_frames >= T) {
        throw std::runtime_error("chatterbox: a flow pass needs tokens and fewer prompt frames than mel frames (" +
                                 std::to_string(n) + " tokens, " + std::to_string(n_prompt_frames) + " prompt frames)");
    }
    nabla_tensor * table = weight("a.gen.flow.input_embedding.weight");
    nabla_tensor * tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n);
    nabla_set_name(tokens, "inp_tokens");
    nabla_set_input(tokens);

    // 1. embedding, linear, layer norm, scale
    nabla_tensor * x = nabla_get_rows(ctx0, table, tokens);
    x = linear(x, weight("a.gen.fenc.embed.out.0.weight"), weight("a.gen.fenc.embed.out.0.bias"));
    x = layer_norm(x, weight("a.gen.fenc.embed.out.1.weight"), weight("a.gen.fenc.embed.out.1.bias"));
    x = nabla_scale(ctx0, x, k_xscale);
    nabla_set_name(x, "fenc_embd");
    const int64_t D = x->ne[0];
    if (D % k_head != 0) {
        throw std::runtime_error("chatterbox: the encoder's width is no whole number of heads");
    }

    // 2. pre-lookahead: three frames of look-ahead, then two of look-back
    nabla_tensor * y = conv(x, weight("a.gen.fenc.pre_lookahead_layer.conv1.weight"),
                            weight("a.gen.fenc.pre_lookahead_layer.conv1.bias"), 0, 3);
    y = nabla_leaky_relu(ctx0, y, 0.01f, false);
    y = conv(y, weight("a.gen.fenc.pre_lookahead_layer.conv2.weight"),
             weight("a.gen.fenc.pre_lookahead_layer.conv2.bias"), 2, 0);
    if (y->ne[1] != n || y->ne[0] != D) {
        throw std::runtime_error("chatterbox: the pre-lookahead layer changes the frames");
    }
    x = nabla_add(ctx0, x, y);
    nabla_set_name(x, "fenc_pre_lookahead");

    // 3. encoder layers
    nabla_tensor * pos1 = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, k_pos_width, 2 * n - 1);
    nabla_set_name(pos1, "inp_pos1");
    nabla_set_input(pos1);
    for (size_t i = 0; i < model.chatterbox_fenc_encoders.size(); ++i) {
        x = conformer_layer(x, model.chatterbox_fenc_encoders[i], pos1);
        set_tensor_name_il(x, "fenc_enc", (int) i);
    }

    // 4. every frame twice, four frames of look-back, convolution
    x = nabla_repeat(ctx0, nabla_reshape_3d(ctx0, x, D, 1, n), nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, D, 2, n));
    x = nabla_reshape_2d(ctx0, x, D, T);
    x = conv(x, weight("a.gen.fenc.up_layer.conv.weight"), weight("a.gen.fenc.up_layer.conv.bias"), 4, 0);
    if (x->ne[1] != T || x->ne[0] != D) {
        throw std::runtime_error("chatterbox: the up-sampling layer changes the frames");
    }
    nabla_set_name(x, "fenc_upsample");
    x = linear(x, weight("a.gen.fenc.up_embed.out.0.weight"), weight("a.gen.fenc.up_embed.out.0.bias"));
    x = layer_norm(x, weight("a.gen.fenc.up_embed.out.1.weight"), weight("a.gen.fenc.up_embed.out.1.bias"));
    x = nabla_scale(ctx0, x, k_xscale);

    // 5. up-sampled encoder layers, final norm, projection to mel channels
    nabla_tensor * pos2 = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, k_pos_width, 2 * T - 1);
    nabla_set_name(pos2, "inp_pos2");
    nabla_set_input(pos2);
    for (size_t i = 0; i < model.chatterbox_fenc_up_encoders.size(); ++i) {
        x = conformer_layer(x, model.chatterbox_fenc_up_encoders[i], pos2);
        set_tensor_name_il(x, "fenc_up_enc", (int) i);
    }
    x = layer_norm(x, weight("a.gen.fenc.after_norm.weight"), weight("a.gen.fenc.after_norm.bias"));
    nabla_tensor * mu = linear(x, weight("a.gen.flow.encoder_proj.weight"), weight("a.gen.flow.encoder_proj.bias"));
    nabla_set_name(mu, "flow_mu");
    const int64_t M = mu->ne[0];
    nabla_tensor * spk_w = weight("a.gen.flow.spk_embed_affine_layer.weight");
    nabla_tensor * temb_w1 = weight("a.gen.est.time_mlp.linear_1.weight");
    if (M != k_mel || spk_w->ne[0] != k_xvec_width || temb_w1->ne[0] != k_temb_width) {
        throw std::runtime_error("chatterbox: the flow takes " + std::to_string(k_mel) + " mel channels, " +
                                 std::to_string(k_xvec_width) + "-value speaker vectors and " +
                                 std::to_string(k_temb_width) + "-wide timestep embeddings");
    }

    // 6. schedule
    const auto mixer_it = model.named_tensors.find("a.gen.est.time_embed_mixer.weight");
    nabla_tensor * mixer = mixer_it != model.named_tensors.end() ? mixer_it->second : nullptr;
    const int S = mixer != nullptr ? 2 : 10;
    std::vector<double> t((size_t) S + 1);
    for (int i = 0; i <= S; ++i) {
        t[(size_t) i] = (double) i / S;
        if (S == 10) {
            t[(size_t) i] = 1.0 - std::cos(t[(size_t) i] * k_half_pi);
        }
    }

    // 7. conditions: the prompt's frames then zeros; the unit speaker vector through its affine layer
    nabla_tensor * prompt = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, M, n_prompt_frames);
    nabla_set_name(prompt, "inp_prompt_feat");
    nabla_set_input(prompt);
    nabla_tensor * cond = nabla_pad_ext(ctx0, prompt, 0, 0, 0, (int) (T - n_prompt_frames), 0, 0, 0, 0);
    nabla_tensor * xvec = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, spk_w->ne[0]);
    nabla_set_name(xvec, "inp_xvec");
    nabla_set_input(xvec);
    // a zero vector stays zero rather than becoming a division by zero
    nabla_tensor * norm = nabla_sqrt(ctx0, nabla_sum(ctx0, nabla_sqr(ctx0, xvec)));
    norm = nabla_clamp(ctx0, norm, 1e-12f, FLT_MAX);
    nabla_tensor * spk = linear(nabla_div(ctx0, xvec, norm), spk_w, weight("a.gen.flow.spk_embed_affine_layer.bias"));
    spk = nabla_repeat(ctx0, nabla_reshape_2d(ctx0, spk, M, 1), mu);
    // the conditions after x, and the zeros that stand for them unconditioned
    nabla_tensor * conds = nabla_concat(ctx0, nabla_concat(ctx0, mu, spk, 0), cond, 0);
    const int n_cond = (int) conds->ne[0];

    // 8. the flow-matching loop
    nabla_tensor * temb = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, temb_w1->ne[0], S + 1);
    nabla_set_name(temb, "inp_temb");
    nabla_set_input(temb);
    std::vector<nabla_tensor *> time_mlp((size_t) S + 1, nullptr);
    const auto time_row = [&](int i) {
        nabla_tensor *& r = time_mlp[(size_t) i];
        if (r == nullptr) {
            r = nabla_view_1d(ctx0, temb, temb->ne[0], (size_t) i * temb->nb[1]);
            r = linear(r, temb_w1, weight("a.gen.est.time_mlp.linear_1.bias"));
            r = linear(nabla_silu(ctx0, r), weight("a.gen.est.time_mlp.linear_2.weight"),
                       weight("a.gen.est.time_mlp.linear_2.bias"));
        }
        return r;
    };
    nabla_tensor * noise = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, M, T);
    nabla_set_name(noise, "inp_noise");
    nabla_set_input(noise);
    x = noise;
    for (int i = 0; i < S; ++i) {
        nabla_tensor * e = time_row(i);
        if (mixer != nullptr) {
            e = nabla_mul_mat(ctx0, mixer, nabla_concat(ctx0, e, time_row(i + 1), 0));
        }
        e = nabla_mul(ctx0, e, nabla_tanh(ctx0, nabla_softplus(ctx0, e)));
        nabla_tensor * v = estimator(nabla_concat(ctx0, x, conds, 0), e);
        if (S == 10) {
            nabla_tensor * vu = estimator(nabla_pad_ext(ctx0, x, 0, n_cond, 0, 0, 0, 0, 0, 0), e);
            v = nabla_add(ctx0, nabla_scale(ctx0, v, k_cfg_cond), nabla_scale(ctx0, vu, k_cfg_uncond));
        }
        x = nabla_add(ctx0, x, nabla_scale(ctx0, v, (float) (t[(size_t) i + 1] - t[(size_t) i])));
        set_tensor_name_il(x, "cfm_step", i);
    }

    // 9. the generated frames
    nabla_tensor * mel =
        nabla_cont(ctx0, nabla_view_2d(ctx0, x, M, T - n_prompt_frames, x->nb[1], (size_t) n_prompt_frames * x->nb[1]));
    nabla_set_name(mel, "out_mel");
    nabla_set_output(mel);
    nabla_graph_expand(gf, mel);

    // 10. F0 from the generated frames
    nabla_tensor * f = mel;
    for (const auto & wb : model.chatterbox_hift_f0_condnet) {
        f = nabla_elu(ctx0, conv(f, wb.first, wb.second, 1, 1));
    }
    f = nabla_abs(ctx0, linear(f, weight("a.gen.hift.f0_predictor.classifier.weight"),
                               weight("a.gen.hift.f0_predictor.classifier.bias")));
    f = nabla_cont(ctx0, f);
    nabla_set_name(f, "out_f0");
    nabla_set_output(f);
    nabla_graph_expand(gf, f);
    return gf;
}
