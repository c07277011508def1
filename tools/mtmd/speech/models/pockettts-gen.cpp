/*
 * Builds the graphs that turn a backbone state into a latent frame, latent frames into samples,
 * and reference audio into a speaker projection. A step integrates a small flow network from noise
 * to a latent, scores the end of speech and embeds the latent as the graph's last node. Decoding
 * undoes the latent normalisation and runs a streaming decoder whose carried state is described by
 * the layout function here. The layout's slot sizes follow from the weights' kernel sizes and the
 * strides, so the two have to change together.
 */
#include "models.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <string>

namespace {

// The flow network's layer norms.
constexpr float k_flow_eps = 1e-6f;
// The time embedders' own norm.
constexpr float k_time_eps = 1e-5f;

// Rows [i d, (i + 1) d) of a column m [k d, 1].
nabla_tensor * part(nabla_context * ctx0, nabla_tensor * m, int64_t d, int64_t i) {
    // The offset is in bytes: with d = 512, part 2 starts at element 1024. No data is copied, so m
    // must be contiguous.
    return nabla_view_2d(ctx0, m, d, 1, m->nb[1], (size_t) (i * d) * nabla_element_size(m));
}

}   // namespace

// Lists the tensors the decoder carries from one chunk to the next. A model without the upsampling
// weight has no decoder here and gets an empty list.
std::vector<mtmd_state_slot> mtmd_state_layout_pockettts_gen(const mtmd_hparams & hparams, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    if (model.upsample_w == nullptr) {
        return slots;
    }
    const mtmd_seanet & sn = model.seanet;
    {
        // the decoder's stages under the name the check reports
        const struct { const std::vector<mtmd_seanet_block> & stages; } seanet = {sn.blocks};
        NABLA_ASSERT(!model.gen_tfm_layers.empty());
        NABLA_ASSERT((int) seanet.stages.size() >= hparams.seanet_n_stage);
    }
    NABLA_ASSERT((int) hparams.seanet_ratios.size() >= hparams.seanet_n_stage);
    NABLA_ASSERT(hparams.mimi_tfm_context > 1 && hparams.mimi_downsample > 0);
    mtmd_state_layout_add_tfm_stream(slots, model.gen_tfm_layers, hparams.mimi_tfm_context);
    // A transposed convolution spills kernel minus stride steps into the next chunk: a kernel of
    // 32 with stride 16 carries 16 steps for each output channel.
    mtmd_state_layout_add(slots, "up", model.upsample_w->ne[0] - hparams.mimi_downsample, model.upsample_w->ne[2]);
    // A causal convolution needs the last kernel - 1 input steps, so a kernel of 7 keeps 6 for
    // each input channel.
    mtmd_state_layout_add(slots, "dec_in", sn.conv_in_w->ne[0] - 1, sn.conv_in_w->ne[1]);
    const int N = hparams.seanet_n_stage;
    for (int i = 0; i < N; ++i) {
        const mtmd_seanet_block & b = sn.blocks[(size_t) i];
        // The ratios are read backwards: with N = 3, stage 0 takes ratio 2 and stage 2 takes ratio
        // 0.
        mtmd_state_layout_add(slots, "dec_up_" + std::to_string(i),
                              b.scale_conv_w->ne[0] - hparams.seanet_ratios[(size_t) (N - 1 - i)],
                              b.scale_conv_w->ne[1]);
        mtmd_state_layout_add(slots, "dec_res_" + std::to_string(i), b.res_conv1_w->ne[0] - 1, b.res_conv1_w->ne[1]);
    }
    mtmd_state_layout_add(slots, "dec_out", sn.conv_out_w->ne[0] - 1, sn.conv_out_w->ne[1]);
    return slots;
}

// Maps a scalar time to an embedding: cosines and sines of the scaled frequencies, a two-layer
// network, then division by the standard deviation and a learned gain.
nabla_tensor * mtmd_graph::build_time_embed(const mtmd_flow_time_embedder & e, float t) const {
    nabla_tensor * a = nabla_scale(ctx0, e.freqs, t);
    nabla_tensor * u = nabla_concat(ctx0, nabla_cos(ctx0, a), nabla_sin(ctx0, a), 0);
    u = nabla_reshape_2d(ctx0, u, nabla_nelements(u), 1);
    nabla_tensor * g = nabla_add(ctx0, build_mm(e.up_w, u), e.up_b);
    g = nabla_add(ctx0, build_mm(e.down_w, nabla_silu(ctx0, g)), e.down_b);
    // the unbiased variance around the mean, dividing g itself (not centred)
    const int64_t d = g->ne[0];
    nabla_tensor * c = nabla_sub(ctx0, g, nabla_mean(ctx0, g));
    // The mean of squares divides by d, so d / (d - 1) corrects it; with d = 4 the factor is 4/3.
    // For d = 1 the divisor is held at 1, and the added epsilon keeps the root above zero.
    nabla_tensor * v = nabla_scale_bias(ctx0, nabla_mean(ctx0, nabla_sqr(ctx0, c)),
                                        (float) ((double) d / (double) (d > 1 ? d - 1 : 1)), k_time_eps);
    g = nabla_div(ctx0, g, nabla_sqrt(ctx0, v));
    return nabla_mul(ctx0, g, e.norm);
}

// Predicts the velocity of latent x between times s and t under condition c. The condition and the
// averaged time embeddings are summed once, and that sum steers each residual block through its
// own projection.
nabla_tensor * mtmd_graph::build_flow_net(nabla_tensor * c, nabla_tensor * x, float s, float t) const {
    NABLA_ASSERT(!model.flow_blocks.empty() && model.flow_time_embedders.size() == 2);
    const int64_t d = model.flow_blocks[0].norm_w->ne[0];
    nabla_tensor * r = nabla_add(ctx0, build_mm(model.flow_input_proj_w, x), model.flow_input_proj_b);
    nabla_tensor * e = nabla_add(ctx0, build_time_embed(model.flow_time_embedders[0], s),
                                 build_time_embed(model.flow_time_embedders[1], t));
    e = nabla_scale(ctx0, e, 0.5f);   // one over the number of time embedders
    nabla_tensor * y = nabla_add(ctx0, e, nabla_add(ctx0, build_mm(model.flow_cond_embd_w, c), model.flow_cond_embd_b));
    nabla_set_name(y, "flow_cond");
    nabla_tensor * sy = nabla_silu(ctx0, y);

    // n (scale + 1) + shift
    const auto modulate = [&](nabla_tensor * n, nabla_tensor * shift, nabla_tensor * scale) {
        return nabla_add(ctx0, nabla_add(ctx0, nabla_mul(ctx0, n, scale), n), shift);
    };
    for (size_t i = 0; i < model.flow_blocks.size(); ++i) {
        const mtmd_flow_block & b = model.flow_blocks[i];
        // The projection holds three parts of d values: shift, scale and the gate applied to the
        // block's output. A gate of zero would pass r through unchanged.
        nabla_tensor * m = nabla_add(ctx0, build_mm(b.ada_w, sy), b.ada_b);
        nabla_tensor * n = nabla_add(ctx0, nabla_mul(ctx0, nabla_norm(ctx0, r, k_flow_eps), b.norm_w), b.norm_b);
        n = modulate(n, part(ctx0, m, d, 0), part(ctx0, m, d, 1));
        nabla_tensor * f = nabla_add(ctx0, build_mm(b.up_w, n), b.up_b);
        f = nabla_add(ctx0, build_mm(b.down_w, nabla_silu(ctx0, f)), b.down_b);
        r = nabla_add(ctx0, r, nabla_mul(ctx0, part(ctx0, m, d, 2), f));
        set_tensor_name_il(r, "flow_blk", (int) i);
    }
    // The last modulation has only shift and scale, and its norm has no learned weight or bias.
    nabla_tensor * m = nabla_add(ctx0, build_mm(model.flow_final_ada_w, sy), model.flow_final_ada_b);
    nabla_tensor * n = modulate(nabla_norm(ctx0, r, k_flow_eps), part(ctx0, m, d, 0), part(ctx0, m, d, 1));
    return nabla_add(ctx0, build_mm(model.flow_final_proj_w, n), model.flow_final_proj_b);
}

void mtmd_graph_pockettts_gen::build_flow_step() {
    NABLA_ASSERT(n_step > 0);
    const int64_t n_back = model.input_linear_w->ne[1];
    const int64_t n_latent = model.input_linear_w->ne[0];
    nabla_tensor * raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_back);
    nabla_set_name(raw, "inp_raw");
    nabla_set_input(raw);
    nabla_tensor * h = nabla_reshape_2d(ctx0, raw, n_back, 1);

    // The score depends on the backbone state alone, not on the noise, and leaves the graph as a
    // raw linear output.
    nabla_tensor * eos = nabla_add(ctx0, build_mm(model.out_eos_w, h), model.out_eos_b);
    nabla_set_name(eos, "out_eos_score");
    nabla_set_output(eos);
    nabla_graph_expand(gf, eos);

    nabla_tensor * x = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_latent, 1);
    nabla_set_name(x, "inp_noise");
    nabla_set_input(x);
    // Euler steps over time 0 to 1. With n_step = 4, dt is 0.25 and the network is asked about (0,
    // 0.25), (0.25, 0.5), (0.5, 0.75) and (0.75, 1).
    const float dt = 1.0f / (float) n_step;
    for (int32_t i = 0; i < n_step; ++i) {
        nabla_tensor * v = build_flow_net(h, x, (float) i * dt, (float) (i + 1) * dt);
        x = nabla_add(ctx0, x, nabla_scale(ctx0, v, dt));
    }
    nabla_set_name(x, "out_feats");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);

    // last: the sub-context reads the step's embedding from the graph's last node
    nabla_tensor * embd = build_mm(model.input_linear_w, x);
    nabla_set_name(embd, "gen_embd");
    nabla_set_output(embd);
    nabla_graph_expand(gf, embd);
}

void mtmd_graph_pockettts_gen::build_mimi_decode() {
    NABLA_ASSERT(n_frames > 0);
    const int64_t n_latent = model.input_linear_w->ne[0];
    nabla_tensor * feats = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_latent, n_frames);
    nabla_set_name(feats, "inp_feats");
    nabla_set_input(feats);
    // the latents are generated normalised: back to the codec's scale per channel
    nabla_tensor * x = nabla_add(ctx0, nabla_mul(ctx0, feats, model.emb_std), model.emb_mean);
    x = build_mm(model.quant_out_w, x);
    nabla_set_name(x, "quant_out");

    // The state inputs are declared before the decoder is built and the outputs are added after
    // it, since they come from tensors the decoder creates.
    mtmd_graph_pockettts_seanet seanet(*this);
    seanet.build_state_inputs(mtmd_state_layout_pockettts_gen(hparams, model));
    nabla_tensor * y = seanet.build_mimi_decoder(x, n_head, eps);
    seanet.build_state_outputs(gf);
    y = nabla_reshape_1d(ctx0, nabla_cont(ctx0, y), nabla_nelements(y));
    y = nabla_clamp(ctx0, y, -1.0f, 1.0f);
    nabla_set_name(y, "out_audio");
    nabla_set_output(y);
    nabla_graph_expand(gf, y);
}

// The encoder's settings are stored in the graph object before build() hands that object to the
// seanet builder.
mtmd_graph_pockettts_spkenc::mtmd_graph_pockettts_spkenc(mtmd_subctx & subctx, const mtmd_image_f32 & img,
                                                         int32_t n_heads, float norm_eps, float rope_base) :
    mtmd_graph(subctx, img) {
    n_head = n_heads;
    eps = norm_eps;
    mimi_rope_base = rope_base;
    mimi_rope_mode = 0;       // normal rotation
    mimi_ffn_op = FFN_GELU;   // tanh approximation
}

nabla_cgraph * mtmd_graph_pockettts_spkenc::build() {
    nabla_tensor * raw = build_inp_raw(1);
    nabla_tensor * x = nabla_reshape_2d(ctx0, raw, nabla_nelements(raw), 1);
    mtmd_graph_pockettts_seanet seanet(*this);
    nabla_tensor * y = build_mimi_encoder(seanet, x, model.layers);
    // The encoder's result is time-major; the projection works along the first dimension, so
    // channels are moved there.
    y = nabla_cont(ctx0, nabla_transpose(ctx0, y));
    nabla_tensor * proj = build_mm(model.speaker_proj_w, y);
    nabla_set_name(proj, "spk_proj");
    nabla_graph_expand(gf, proj);
    return gf;
}

// Any process other than STEP builds the decoder graph.
nabla_cgraph * mtmd_graph_pockettts_gen::build() {
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_STEP) {
        build_flow_step();
    } else {
        build_mimi_decode();
    }
    return gf;
}
