// moshi's graphs: the streaming mimi encoder of the audio side (samples to split-RVQ codes and
// their backbone embeddings, the codec state carried between chunks), and the generation side's
// depformer step, code embedding and streaming mimi decode.
#include "models.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// Samples of one codec frame: the SEANet strides 4 x 5 x 6 x 8 and the downsampling by 2.
constexpr int64_t n_samples_per_frame = 1920;
// The mimi decoder's transformer.
constexpr int k_dec_heads = 8;
constexpr float k_dec_eps = 1e-5f;

// A one-element I32 index holding v.
nabla_tensor * index_const(nabla_context * ctx0, int64_t v) {
    // The range [v, v + 1) with step 1 yields exactly one float, which the cast turns into an
    // index usable by get_rows. The detour through float is exact for integers up to 2^24.
    return nabla_cast(ctx0, nabla_arange(ctx0, (float) v, (float) (v + 1), 1.0f), NABLA_TYPE_I32);
}

}   // namespace

// Sizes the left context that each causal convolution carries from one chunk to the next, and adds
// the transformer's stream state. build() looks these slots up by name, so a name changed here
// must change where it is read as well. A model without the encoder weights gets an empty layout.
std::vector<mtmd_state_slot> mtmd_state_layout_moshi(const mtmd_hparams & hparams, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    const mtmd_seanet & sn = model.seanet;
    const int N = hparams.seanet_n_stage;
    if (sn.conv_in_w == nullptr || model.codec_downsample_w == nullptr || model.layers.empty()) {
        return slots;
    }
    // Both vectors are indexed up to N below, so a short one has to stop here.
    NABLA_ASSERT((int) sn.blocks.size() >= N && (int) hparams.seanet_ratios.size() >= N);
    NABLA_ASSERT(hparams.mimi_tfm_context > 1 && hparams.mimi_downsample > 0);
    mtmd_state_layout_add_tfm_stream(slots, model.layers, hparams.mimi_tfm_context);
    mtmd_state_layout_add(slots, "enc_in", sn.conv_in_w->ne[0] - 1, sn.conv_in_w->ne[1]);
    for (int i = 0; i < N; ++i) {
        const mtmd_seanet_block & b = sn.blocks[(size_t) i];
        mtmd_state_layout_add(slots, "enc_res_" + std::to_string(i), b.res_conv1_w->ne[0] - 1, b.res_conv1_w->ne[1]);
        // A strided convolution needs kernel minus stride samples of history: a kernel of 8 at
        // stride 4 keeps 4. The convolutions with stride 1 keep kernel minus 1 by the same rule.
        // Ratio i must therefore belong to block i.
        mtmd_state_layout_add(slots, "enc_down_" + std::to_string(i),
                              b.scale_conv_w->ne[0] - hparams.seanet_ratios[(size_t) i], b.scale_conv_w->ne[1]);
    }
    mtmd_state_layout_add(slots, "enc_out", sn.conv_out_w->ne[0] - 1, sn.conv_out_w->ne[1]);
    mtmd_state_layout_add(slots, "down", model.codec_downsample_w->ne[0] - hparams.mimi_downsample,
                          model.codec_downsample_w->ne[1]);
    return slots;
}

// ---- audio side -----------------------------------------------------------------------------------

nabla_cgraph * mtmd_graph_moshi::build() {
    nabla_tensor * raw = build_inp_raw(1);
    nabla_tensor * cur = nabla_reshape_2d(ctx0, raw, nabla_nelements(raw), 1);
    // Only whole codec frames are accepted, since a partial one would not divide evenly through
    // the strides. 3840 samples give n_frames = 2.
    NABLA_ASSERT(cur->ne[0] % n_samples_per_frame == 0);
    const int64_t n_frames = cur->ne[0] / n_samples_per_frame;

    mtmd_graph_pockettts_seanet seanet(*this);
    // The state inputs must exist before any streaming op, because "pos" and "down" are fetched
    // from state_in below.
    seanet.build_state_inputs(mtmd_state_layout_moshi(hparams, model));
    nabla_tensor * p = seanet.state_in.at("pos");

    nabla_tensor * h = seanet.encode(cur);
    nabla_set_name(h, "mimi_enc");
    // The convolutions work on (time, C) and the transformer on (C, time), hence a transpose on
    // either side of tfm_stream.
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    h = seanet.tfm_stream(h, model.layers, n_head, eps);
    nabla_set_name(h, "mimi_enc_tfm");
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));   // (frames, C)

    // at the stream start the downsampling's left context is the first frame repeated, as the
    // whole-clip encoder pads; later chunks keep their true history
    nabla_tensor * down = seanet.state_in.at("down");
    // One element per row with the row stride kept picks time step 0 of every channel, giving (1,
    // C).
    nabla_tensor * first = nabla_cont(ctx0, nabla_view_2d(ctx0, h, 1, h->ne[1], h->nb[1], 0));
    nabla_tensor * rep = nabla_repeat_4d(ctx0, first, down->ne[0], h->ne[1], 1, 1);
    // This is step(0.5 - pos): position 0 gives step(0.5) = 1, while position 1 or later gives a
    // negative argument and so 0. The choice is made by arithmetic, so the same graph serves the
    // first chunk and the later ones.
    nabla_tensor * at_start = nabla_step(ctx0, nabla_scale_bias(ctx0, p, -1.0f, 0.5f));
    // The repeated frame is added, not swapped in, so the incoming "down" state must be zeros at
    // position 0. The entry has to be replaced before conv1d_stream reads it by name.
    seanet.state_in["down"] = nabla_add(ctx0, down, nabla_mul(ctx0, rep, at_start));

    h = seanet.conv1d_stream(h, model.codec_downsample_w, nullptr, hparams.mimi_downsample, 1, false, "down");
    nabla_set_name(h, "mimi_downsample");
    // Comes after the downsampling, the last op that carries state, so that its new history is
    // among the outputs.
    seanet.build_state_outputs(gf);

    nabla_tensor * g = nabla_cont(ctx0, nabla_transpose(ctx0, h));   // (C, F)
    NABLA_ASSERT(g->ne[1] == n_frames);
    // Both projections start from the same latent g: the first codebook and the remaining ones are
    // quantised as two separate groups, and the second group does not see the residual of the
    // first.
    const std::vector<nabla_tensor *> codes =
        build_rvq_encode(ctx0, build_mm(model.rvq_first_in_proj_w, g), model.rvq_first_codebook,
                         build_mm(model.rvq_rest_in_proj_w, g), model.rvq_rest_codebook);
    nabla_tensor * tables = model.mm_a_code_embd;
    const int64_t n_q = tables->ne[2];
    // Every codebook needs its own embedding table, as codes[i] is looked up in slice i.
    NABLA_ASSERT((int64_t) codes.size() == n_q);
    const int64_t n_out = tables->ne[0];
    const int64_t rows = tables->ne[1];

    nabla_tensor * embd = nullptr;    // (n_embd, n_q, F)
    nabla_tensor * extra = nullptr;   // (n_embd, n_q, 1): each table's last row
    for (int64_t i = 0; i < n_q; ++i) {
        set_tensor_name_il(codes[(size_t) i], "in_code", (int) i);
        nabla_tensor * t = mtmd_table_slice(ctx0, tables, i);
        nabla_tensor * e = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, t, codes[(size_t) i]), n_out, 1, n_frames);
        // Row rows - 1 is fetched once per table and does not depend on the audio.
        nabla_tensor * x = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, t, index_const(ctx0, rows - 1)), n_out, 1, 1);
        embd = embd == nullptr ? e : nabla_concat(ctx0, embd, e, 1);
        extra = extra == nullptr ? x : nabla_concat(ctx0, extra, x, 1);
    }
    // The last rows are appended as one more frame behind the real ones. With 8 codebooks and 2
    // frames the result has 24 rows: 0 to 7 for frame 0, 8 to 15 for frame 1, and 16 to 23 for the
    // last rows. A reader must not count that final group as audio.
    nabla_tensor * all = nabla_cont(ctx0, nabla_concat(ctx0, embd, extra, 2));
    all = nabla_reshape_2d(ctx0, all, n_out, n_q * (n_frames + 1));
    nabla_set_name(all, "moshi_in_embd");
    nabla_graph_expand(gf, all);
    return gf;
}

// ---- generation side ------------------------------------------------------------------------------

nabla_tensor * mtmd_graph_moshi_gen::build_depformer(nabla_tensor * x, int64_t m, std::vector<nabla_tensor *> & k_list,
                                                     std::vector<nabla_tensor *> & v_list) const {
    // Runs one depformer step on a single column x. k_list and v_list need one entry per layer,
    // null before the first step, and the same lists must be passed to every later step of the
    // frame.
    const int64_t hd = x->ne[0] / n_head;
    // Each projection weight stacks several matrices along its third dimension, and m selects the
    // one for this step. The norms below are not sliced and are shared by all steps.
    const auto proj = [&](nabla_tensor * w, nabla_tensor * in) { return build_mm(mtmd_table_slice(ctx0, w, m), in); };
    for (size_t il = 0; il < model.layers.size(); ++il) {
        const mtmd_layer & layer = model.layers[il];
        nabla_tensor * n = build_norm(x, layer.ln_1_w, nullptr, NORM_TYPE_RMS, eps, (int) il);
        nabla_tensor * q = proj(layer.q_w, n);
        nabla_tensor * k = proj(layer.k_w, n);
        nabla_tensor * v = proj(layer.v_w, n);
        // The key/value cache lives inside the graph: each step appends one column, so after the
        // third step a layer holds 3. This length grows with the step and not with m, which can
        // repeat.
        k_list[il] = k_list[il] == nullptr ? k : nabla_concat(ctx0, k_list[il], k, 1);
        v_list[il] = v_list[il] == nullptr ? v : nabla_concat(ctx0, v_list[il], v, 1);
        const int64_t steps = k_list[il]->ne[1];
        // No mask is needed, because the cache holds only earlier steps and the current one. The
        // output weight is passed as null since it depends on m and is applied on the result.
        nabla_tensor * a = build_attn(nullptr, nullptr, nabla_reshape_4d(ctx0, q, hd, n_head, 1, 1),
                                      nabla_reshape_4d(ctx0, k_list[il], hd, n_head, steps, 1),
                                      nabla_reshape_4d(ctx0, v_list[il], hd, n_head, steps, 1), nullptr,
                                      1.0f / std::sqrt((float) hd), (int) il);
        x = nabla_add(ctx0, x, proj(layer.o_w, a));
        n = build_norm(x, layer.ln_2_w, nullptr, NORM_TYPE_RMS, eps, (int) il);
        // Gated feed-forward: the SiLU of one projection scales the other elementwise.
        nabla_tensor * f = nabla_mul(ctx0, nabla_silu(ctx0, proj(layer.ff_gate_w, n)), proj(layer.ff_up_w, n));
        x = nabla_add(ctx0, x, proj(layer.ff_down_w, f));
    }
    return x;
}

// Sums one embedding per codebook into a single column. Entry i is looked up in table i, so the
// order of codes matters; the list must not be empty, and each entry must hold one code, or the
// final reshape fails.
nabla_tensor * mtmd_graph_moshi_gen::embed_codes(const std::vector<nabla_tensor *> & codes) const {
    nabla_tensor * sum = nullptr;
    for (size_t i = 0; i < codes.size(); ++i) {
        nabla_tensor * e = nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_out_embd, (int64_t) i), codes[i]);
        sum = sum == nullptr ? e : nabla_add(ctx0, sum, e);
    }
    return nabla_reshape_2d(ctx0, sum, sum->ne[0], 1);
}

// Unrolls the sampling of one whole frame into a single graph: step j produces code j from the
// backbone state and the code before it. The codes are then embedded into one vector.
void mtmd_graph_moshi_gen::build_step() {
    const int64_t n_q = model.code_head->ne[2];
    const int64_t n_in = model.code_proj_in_w->ne[2];
    const int64_t n_back = model.code_proj_in_w->ne[0];
    nabla_tensor * raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_back);
    nabla_set_name(raw, "inp_raw");
    nabla_set_input(raw);
    nabla_tensor * h = nabla_reshape_2d(ctx0, raw, n_back, 1);
    // This token only seeds step 0 and is not among the output codes.
    nabla_tensor * code0 = mtmd_new_i32_input(ctx0, "inp_code0", 1);
    // One random number per codebook is supplied from outside, so the graph itself stays
    // deterministic.
    nabla_tensor * rnd = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_q);
    nabla_set_name(rnd, "inp_rand");
    nabla_set_input(rnd);

    mtmd_graph_qwen3tts_gen::code_gen cg(*this);
    cg.top_k = top_k;
    cg.top_p = 1.0f;
    // Fresh caches for every graph: the depformer carries nothing from one frame to the next.
    std::vector<nabla_tensor *> k_list(model.layers.size(), nullptr);
    std::vector<nabla_tensor *> v_list(model.layers.size(), nullptr);
    // zeros rather than an unwritten tensor: every entry is replaced before it is read
    nabla_tensor * c =
        nabla_cast(ctx0, nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_q), 0.0f), NABLA_TYPE_I32);
    std::vector<nabla_tensor *> sampled;
    for (int64_t j = 0; j < n_q; ++j) {
        // Step j embeds the code of codebook j - 1 with table j - 1, while step 0 has a separate
        // table for code0.
        nabla_tensor * e = j == 0
                               ? nabla_get_rows(ctx0, model.code_tok_embd, code0)
                               : nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_embd, j - 1), sampled.back());
        // There can be fewer weight sets than codebooks, in which case the last set serves the
        // remaining steps. With n_in = 11 and n_q = 16, steps 10 to 15 all use set 10. The output
        // heads are not shared and stay indexed by j.
        const int64_t m = std::min(j, n_in - 1);
        nabla_tensor * x = nabla_add(ctx0, build_mm(mtmd_table_slice(ctx0, model.code_proj_in_w, m), h), e);
        x = build_depformer(x, m, k_list, v_list);
        nabla_tensor * logits = build_mm(mtmd_table_slice(ctx0, model.code_head, j), x);
        set_tensor_name_il(logits, "dep_logits", (int) j);
        nabla_tensor * code = nullptr;
        // Zero or negative temperature means greedy choice, which also keeps the division below
        // away from zero.
        if (temperature <= 0.0f) {
            code = nabla_argmax(ctx0, logits);
        } else {
            if (temperature != 1.0f) {
                logits = nabla_scale(ctx0, logits, 1.0f / temperature);
            }
            code = cg.sample(logits, mtmd_list_at(ctx0, rnd, j));
        }
        // The code is written into entry j and read back from the updated tensor, so the next step
        // depends on that write. c must be reassigned each time for the final output to contain
        // all the codes.
        c = cg.cache_set(c, j, code);
        sampled.push_back(mtmd_list_at(ctx0, c, j));
    }
    nabla_tensor * out_codes = nabla_cont(ctx0, c);
    nabla_set_name(out_codes, "out_codes");
    nabla_set_output(out_codes);
    nabla_graph_expand(gf, out_codes);

    nabla_tensor * embd = embed_codes(sampled);
    nabla_set_name(embd, "gen_audio_out");
    nabla_graph_expand(gf, embd);
}

// Embeds codes given by the caller without running the depformer. The result has the same name and
// shape as in build_step, so it can be read the same way.
void mtmd_graph_moshi_gen::build_embed() {
    const int64_t n_q = model.code_out_embd->ne[2];
    nabla_tensor * inp = mtmd_new_i32_input(ctx0, "inp_codes", n_q);
    std::vector<nabla_tensor *> codes;
    for (int64_t i = 0; i < n_q; ++i) {
        codes.push_back(mtmd_list_at(ctx0, inp, i));
    }
    nabla_tensor * embd = embed_codes(codes);
    nabla_set_name(embd, "gen_audio_out");
    nabla_graph_expand(gf, embd);
}

void mtmd_graph_moshi_gen::build_mimi_decode() {
    NABLA_ASSERT(n_frames > 0);
    const int64_t n_q = model.code_head->ne[2];
    // Codes are laid out codebook by codebook, with all frames of codebook 0 first. With 2 frames,
    // codebook 3 at frame 1 is element 3 * 2 + 1 = 7.
    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_frames, n_q);
    nabla_set_name(inp, "inp_codes");
    nabla_set_input(inp);
    const auto row = [&](int64_t i) { return nabla_view_1d(ctx0, inp, n_frames, (size_t) i * inp->nb[1]); };
    nabla_tensor * s = nullptr;
    // Codebook 0 has its own table, so codebook i of the rest sits in slice i - 1. Residual
    // codebooks are summed before their common projection.
    for (int64_t i = 1; i < n_q; ++i) {
        nabla_tensor * e = nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.rvq_rest_codebook, i - 1), row(i));
        s = s == nullptr ? e : nabla_add(ctx0, s, e);
    }
    nabla_tensor * r = build_mm(model.rvq_first_out_proj_w, nabla_get_rows(ctx0, model.rvq_first_codebook, row(0)));
    // With a single codebook there is no rest to add.
    if (s != nullptr) {
        r = nabla_add(ctx0, r, build_mm(model.rvq_rest_out_proj_w, s));
    }
    nabla_set_name(r, "rvq_decode");

    mtmd_graph_pockettts_seanet seanet(*this);
    // The decoder has its own state layout, different from the one the encoder uses above.
    seanet.build_state_inputs(mtmd_state_layout_pockettts_gen(hparams, model));
    nabla_tensor * y = seanet.build_mimi_decoder(r, k_dec_heads, k_dec_eps);
    seanet.build_state_outputs(gf);
    y = nabla_reshape_1d(ctx0, nabla_cont(ctx0, y), nabla_nelements(y));
    nabla_set_name(y, "out_audio");
    nabla_set_output(y);
    nabla_graph_expand(gf, y);
}

nabla_cgraph * mtmd_graph_moshi_gen::build() {
    // Waveform decoding is tested first, so embed_only has no effect in that mode.
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
        build_mimi_decode();
    } else if (embed_only) {
        build_embed();
    } else {
        build_step();
    }
    return gf;
}
