// The minimax_music3 generator: the depth decoder that completes one frame of codes from the
// backbone's hidden rows (with guidance when a second row is given), the condition projection of
// a window's frames, one velocity evaluation of the latent flow transformer, and the stereo VAE.
#include "models.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int64_t k_latent = 128;     // latent values per VAE frame
constexpr int64_t k_flow_head = 64;   // flow transformer head width
// Half of the head width: the other 32 dimensions of a head pass through the rotation unchanged.
constexpr int k_flow_rot = 32;        // rotated dimensions of a flow head
constexpr float k_flow_eps = 1e-5f;   // the flow blocks' layer norms
constexpr float k_flow_rope_base = 10000.0f;

// For tensors the graph cannot do without: at() throws when the name is absent, while named_opt
// returns null for the caller to test.
nabla_tensor * named(const mtmd_model & model, const std::string & name) { return model.named_tensors.at(name); }

nabla_tensor * named_opt(const mtmd_model & model, const std::string & name) {
    const auto it = model.named_tensors.find(name);
    return it == model.named_tensors.end() ? nullptr : it->second;
}

}   // namespace

// Rows are scaled by 1.8375 and then by 1.875, rounded down. One row gives 3.445, so 3 frames; 100
// rows give 344. The floor of 1 means that zero rows still yield one frame.
int32_t music3_vae_frames(int32_t n_rows) {
    const double r = std::floor((double) n_rows * 44100.0 / 24000.0 * 960.0 / 512.0);
    return (int32_t) std::max(1.0, r);
}

// One graph is built per process value. The builders that return nothing write into gf, which is
// returned here.
nabla_cgraph * mtmd_graph_music3_gen::build() {
    switch (process) {
        case MTMD_SUBCTX_GEN_PROCESS_STEP: build_codes(); return gf;
        case MTMD_SUBCTX_GEN_PROCESS_GEN_WAV: return build_stereo_wav();
        case MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX: build_condition(); return gf;
        case MTMD_SUBCTX_GEN_PROCESS_FLOW_T: build_flow_step(); return gf;
        default: NABLA_ABORT("minimax_music3: unsupported gen process");
    }
}

nabla_tensor * mtmd_graph_music3_gen::project_in(nabla_tensor * x) const {
    nabla_tensor * y = build_mm(model.code_proj_in_w, x);
    if (nabla_tensor * b = named_opt(model, "a.gen.code.proj_in.bias")) {
        y = nabla_add(ctx0, y, b);
    }
    return y;
}

// Completes a frame from code 0 by predicting K more codes, one per loop pass. There is no
// key/value cache: each pass runs the transformer again over the whole sequence so far, which
// grows by one embedding per pass. Outputs are the K + 1 codes, a condition vector and the scaled
// embedding sum.
void mtmd_graph_music3_gen::build_codes() {
    const int64_t E = n_embd;
    const int64_t B = n_rows;
    const int64_t K = model.code_head->ne[2];
    const bool sampled = temperature > 0.0f;

    nabla_tensor * feats = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, E, B);
    nabla_set_name(feats, "inp_feats");
    nabla_set_input(feats);
    nabla_tensor * code0 = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
    nabla_set_name(code0, "inp_code0");
    nabla_set_input(code0);
    nabla_tensor * rand = nullptr;
    // One draw per predicted code. The input exists only when sampling, so a caller must not look
    // for inp_rand at temperature 0.
    if (sampled && K > 0) {
        rand = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, K);
        nabla_set_name(rand, "inp_rand");
        nabla_set_input(rand);
    }

    nabla_tensor * e0 = nabla_get_rows(ctx0, model.code_out_embd, code0);   // [E, 1]
    // Running sum of the unprojected code embeddings, which becomes the last node.
    nabla_tensor * r = e0;
    // the sequence of every batch row: its projected hidden row, then the projected code embeddings
    const auto per_row = [&](nabla_tensor * col) {   // [E, 1] -> [E, 1, B]
        nabla_tensor * c = nabla_reshape_3d(ctx0, col, E, 1, 1);
        return B == 1 ? c : nabla_repeat(ctx0, c, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, E, 1, B));
    };
    nabla_tensor * s = nabla_reshape_3d(ctx0, project_in(feats), E, 1, B);
    s = nabla_concat(ctx0, s, per_row(project_in(e0)), 1);

    // Only batch row 0 feeds the condition vector; the second row serves guidance alone.
    std::vector<nabla_tensor *> hidden = {nabla_view_2d(ctx0, feats, E, 1, feats->nb[1], 0)};
    nabla_tensor * codes = code0;
    mtmd_graph_qwen3tts_gen::code_gen cg(*this);
    cg.top_k = 50;
    // A top_p of 1 skips the nucleus branch of sample(), leaving the top 50 candidates.
    cg.top_p = 1.0f;
    // i is the sequence length of the pass and c the index of the head and embedding table. With K
    // = 7, i runs from 2 (hidden row and code 0) to 8, and c from 0 to 6.
    for (int64_t i = 2; i <= K + 1; ++i) {
        const int64_t c = i - 2;
        nabla_tensor * ones = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, i, i), 1.0f);
        // The logarithm turns the ones into 0 and the zeros above the diagonal into minus
        // infinity, which removes later positions from the softmax.
        nabla_tensor * mask = nabla_log(ctx0, nabla_tri(ctx0, ones, 2));   // 0 on and below the diagonal
        if (flash_attn_type == 1) {
            mask = nabla_cast(ctx0, mask, NABLA_TYPE_F16);
        }
        nabla_tensor * pos = nabla_view_2d(ctx0, model.position_embeddings, E, i, model.position_embeddings->nb[1], 0);
        build_vit_opts opts;
        opts.kq_mask = mask;
        nabla_tensor * out =
            build_vit(s, i, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos, nullptr, opts);   // [E, i, B]
        // The last position of each batch row: the offset selects position i - 1 and the stride
        // nb[2] steps from one batch row to the next.
        nabla_tensor * h = nabla_view_2d(ctx0, out, E, B, out->nb[2], (size_t) (i - 1) * out->nb[1]);
        hidden.push_back(nabla_view_2d(ctx0, out, E, 1, out->nb[1], (size_t) (i - 1) * out->nb[1]));

        nabla_tensor * logits = build_mm(mtmd_table_slice(ctx0, model.code_head, c), h);   // [V, B]
        if (B == 2) {
            // Guidance moves from the second row's logits towards the first's: u + (l0 - u) *
            // cfg_scale. With l0 = 2, u = 1 and a scale of 3 the result is 4; a scale of 1 gives
            // l0 back.
            nabla_tensor * l0 = nabla_view_1d(ctx0, logits, logits->ne[0], 0);
            nabla_tensor * u = nabla_view_1d(ctx0, logits, logits->ne[0], logits->nb[1]);
            logits = nabla_add(ctx0, u, nabla_scale(ctx0, nabla_sub(ctx0, l0, u), cfg_scale));
        }
        // The reshape to a single row holds only for a batch of 1, or of 2 after the merge above.
        logits = nabla_reshape_2d(ctx0, nabla_cont(ctx0, logits), logits->ne[0], 1);
        nabla_tensor * code = nullptr;
        if (sampled) {
            nabla_tensor * uc = nabla_view_1d(ctx0, rand, 1, (size_t) c * rand->nb[0]);
            code = cg.sample(nabla_scale(ctx0, logits, 1.0f / temperature), uc);
        } else {
            code = nabla_argmax(ctx0, logits);
        }
        code = nabla_reshape_1d(ctx0, code, 1);
        codes = nabla_concat(ctx0, codes, code, 0);
        nabla_tensor * e = nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_embd, c), code);   // [E, 1]
        r = nabla_add(ctx0, r, e);
        // The last pass, i = K + 1, appends nothing because no pass follows to read it. The same
        // code goes to both batch rows, so they differ only in their hidden row.
        if (i - 1 < K) {
            s = nabla_concat(ctx0, s, per_row(project_in(e)), 1);
        }
    }

    nabla_tensor * out_codes = nabla_cont(ctx0, codes);
    nabla_set_name(out_codes, "out_codes");
    nabla_set_output(out_codes);
    nabla_graph_expand(gf, out_codes);

    // the condition vector: the hidden rows mixed by the learned layer weights
    nabla_tensor * rows = hidden[0];
    for (size_t j = 1; j < hidden.size(); ++j) {
        rows = nabla_concat(ctx0, rows, hidden[j], 1);   // [E, K + 1]
    }
    // There is one weight for the input hidden row and one for the last position of each of the K
    // passes, so the tensor must hold K + 1 values.
    nabla_tensor * layer_w = nabla_reshape_2d(ctx0, named(model, "a.gen.cond.layer_w"), K + 1, 1);
    nabla_tensor * cond = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, rows)), layer_w);   // [E, 1]
    nabla_set_name(cond, "out_feats");
    nabla_set_output(cond);
    nabla_graph_expand(gf, cond);

    // read as the graph's last node
    nabla_tensor * next = nabla_scale(ctx0, r, 1.0f / std::sqrt((float) (K + 1)));
    nabla_set_name(next, "gen_audio_out");
    nabla_graph_expand(gf, next);
}

// Convolves the hidden rows along time, then stretches the result to VAE frames by gathering rows
// through inp_idx.
void mtmd_graph_music3_gen::build_condition() {
    const int64_t E = n_embd;
    nabla_tensor * feats = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, E, n_rows);
    nabla_set_name(feats, "inp_feats");
    nabla_set_input(feats);
    // One source row per VAE frame, filled in by the caller. Values must lie in 0..n_rows - 1;
    // repeating one holds that row over several frames.
    nabla_tensor * idx = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_vae_frames);
    nabla_set_name(idx, "inp_idx");
    nabla_set_input(idx);
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, feats));   // [n_rows, E]
    nabla_tensor * y = build_conv1d(x, named(model, "a.gen.cond.proj.weight"), named(model, "a.gen.cond.proj.bias"), 1);
    y = nabla_cont(ctx0, nabla_transpose(ctx0, y));   // [Cc, n_rows]
    nabla_tensor * out = nabla_get_rows(ctx0, y, idx);
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
}

// Evaluates the velocity for two copies of the window in one batch and merges them by guidance.
// The transformer sees one extra leading time token, which is cut off again before the output
// projection.
void mtmd_graph_music3_gen::build_flow_step() {
    nabla_tensor * pre = named(model, "a.gen.flow.pre.weight");
    const int64_t P = pre->ne[0];
    const int64_t R = n_rows;
    nabla_tensor * feats = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, P, R, 2);
    nabla_set_name(feats, "inp_feats");
    nabla_set_input(feats);
    nabla_tensor * t = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
    nabla_set_name(t, "inp_t");
    nabla_set_input(t);

    // The projection is added to its own input, so the weight must map P values to P values.
    nabla_tensor * x = nabla_add(ctx0, feats, build_mm(pre, feats));
    x = build_mm(named(model, "a.gen.flow.proj_in.weight"), x);   // [D, R, 2]
    const int64_t D = x->ne[0];

    // the time token in front of both copies
    nabla_tensor * f = nabla_mul(ctx0, named(model, "a.gen.flow.time_freq"), t);
    // Cosines come first, then sines, so the vector is twice as long as the frequency table;
    // time_in is trained on that order.
    nabla_tensor * e = nabla_concat(ctx0, nabla_cos(ctx0, f), nabla_sin(ctx0, f), 0);
    e = nabla_add(ctx0, build_mm(named(model, "a.gen.flow.time_in.weight"), e),
                  named(model, "a.gen.flow.time_in.bias"));
    e = nabla_silu(ctx0, e);
    e = nabla_add(ctx0, build_mm(named(model, "a.gen.flow.time_out.weight"), e),
                  named(model, "a.gen.flow.time_out.bias"));
    // Both copies are at the same time t, and the concatenation needs the token in each of them.
    e = nabla_repeat(ctx0, nabla_reshape_3d(ctx0, e, D, 1, 1), nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, D, 1, 2));
    x = nabla_concat(ctx0, e, x, 1);   // [D, R + 1, 2]
    const int64_t T = R + 1;

    nabla_tensor * pos = nabla_cast(ctx0, nabla_arange(ctx0, 0.0f, (float) T, 1.0f), NABLA_TYPE_I32);
    // D must be a multiple of 64 for the reshapes below; D = 512 would give 8 heads.
    const int64_t H = D / k_flow_head;
    const auto rope = [&](nabla_tensor * y) {
        return nabla_rope_ext(ctx0, y, pos, nullptr, k_flow_rot, NABLA_ROPE_TYPE_NEOX, 0, k_flow_rope_base, 1.0f, 0.0f,
                              1.0f, 0.0f, 0.0f);
    };
    const auto linear = [&](nabla_tensor * w, nabla_tensor * b, nabla_tensor * y) {
        y = build_mm(w, y);
        return b != nullptr ? nabla_add(ctx0, y, b) : y;
    };
    for (size_t il = 0; il < model.music3_flow_layers.size(); ++il) {
        const mtmd_layer & l = model.music3_flow_layers[il];
        nabla_tensor * y = build_norm(x, l.ln_1_w, l.ln_1_b, NORM_TYPE_NORMAL, k_flow_eps, (int) il);
        nabla_tensor * q = nabla_reshape_4d(ctx0, linear(l.q_w, l.q_b, y), k_flow_head, H, T, 2);
        nabla_tensor * k = nabla_reshape_4d(ctx0, linear(l.k_w, l.k_b, y), k_flow_head, H, T, 2);
        nabla_tensor * v = nabla_reshape_4d(ctx0, linear(l.v_w, l.v_b, y), k_flow_head, H, T, 2);
        // No mask is given, so a frame attends to earlier and later frames and to the time token.
        // The two copies sit in the fourth dimension and do not see each other.
        nabla_tensor * a =
            build_attn(l.o_w, l.o_b, rope(q), rope(k), v, nullptr, 1.0f / std::sqrt((float) k_flow_head), (int) il);
        x = nabla_add(ctx0, x, nabla_reshape_3d(ctx0, a, D, T, 2));
        y = build_norm(x, l.ln_2_w, l.ln_2_b, NORM_TYPE_NORMAL, k_flow_eps, (int) il);
        y = build_ffn(y, l.ff_up_w, l.ff_up_b, l.ff_gate_w, l.ff_gate_b, l.ff_down_w, l.ff_down_b, FFN_SILU, (int) il);
        x = nabla_add(ctx0, x, y);
    }

    // without the time token
    x = nabla_cont(ctx0, nabla_view_3d(ctx0, x, D, R, 2, x->nb[1], x->nb[2], x->nb[1]));
    nabla_tensor * z = build_mm(named(model, "a.gen.flow.proj_out.weight"), x);   // [128, R, 2]
    z = nabla_add(ctx0, z, build_mm(named(model, "a.gen.flow.post.weight"), z));
    nabla_tensor * z0 = nabla_view_2d(ctx0, z, k_latent, R, z->nb[1], 0);
    nabla_tensor * z1 = nabla_view_2d(ctx0, z, k_latent, R, z->nb[1], z->nb[2]);
    // Copy 0 is the guided direction and copy 1 the base: a scale of 1 returns z0 and a scale of 0
    // returns z1.
    nabla_tensor * out = nabla_add(ctx0, z1, nabla_scale(ctx0, nabla_sub(ctx0, z0, z1), cfg_scale));
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
}
