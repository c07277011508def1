/*
 * Encodes one chunk of raw samples into projected embeddings and hands back the state for the next
 * chunk. The layout function fixes the names and sizes of the carried tensors; build makes an
 * input for each slot, and causal_pad looks them up by name while the rows are built, appending
 * the successors to state_out. These leave the graph as outputs named after the same slots, so
 * feeding each one back as its state_in continues the stream. state_out is appended to and not
 * cleared, so build is meant to run once per object.
 */
#include "mtmd-graph-vibevoice.h"

#include "image/mtmd-image.h"
#include "base/mtmd-log.h"

namespace {

std::string conv_name(int row, size_t j) { return mtmd_string_format("e%d_conv_%d", row, (int) j); }
std::string dw_name(int row, size_t k) { return mtmd_string_format("e%d_dw_%d", row, (int) k); }

int64_t conv_stride(const mtmd_hparams & hp, size_t j) {
    // The convolution after the last stage has no entry in the stride list and runs at stride 1.
    return j < hp.audio_patch_sizes.size() ? hp.audio_patch_sizes[j] : 1;
}

}   // namespace

std::vector<mtmd_state_slot> vibevoice_state_layout(const mtmd_hparams & hparams, const mtmd_model & model) {
    const size_t n_stage = hparams.audio_patch_sizes.size();
    NABLA_ASSERT(model.cnx_encoders.size() == 2);
    std::vector<mtmd_state_slot> slots;
    slots.push_back({"pos", 1, 1, false});
    for (int r = 0; r < 2; ++r) {
        const mtmd_cnx_encoder & enc = model.cnx_encoders[(size_t) r];
        NABLA_ASSERT(enc.conv_w.size() == n_stage + 1);
        for (size_t j = 0; j <= n_stage; ++j) {
            const nabla_tensor * w = enc.conv_w[j];
            const int64_t s = conv_stride(hparams, j);
            // a kernel shorter than its stride would skip input the state cannot carry
            NABLA_ASSERT(w->ne[0] >= s);
            // Kernel minus stride rows in front make T inputs yield exactly T / stride outputs:
            // kernel 10, stride 5 and 20 inputs carry 5 rows, and (25 - 10) / 5 + 1 = 4. Kernel
            // equal to stride gives a slot of zero rows.
            slots.push_back({conv_name(r, j), w->ne[0] - s, w->ne[1], false});
        }
        for (size_t k = 0; k < enc.layers.size(); ++k) {
            const nabla_tensor * dw = enc.layers[k].dw_w;
            // k counts blocks through the whole row, not per stage, matching the counter in
            // row_encoder.
            slots.push_back({dw_name(r, k), dw->ne[0] - 1, dw->ne[1], false});
        }
    }
    return slots;
}

nabla_tensor * mtmd_graph_vibevoice_asr::causal_pad(const std::string & name, nabla_tensor * x) {
    nabla_tensor * st = state_in.at(name);
    const int64_t rows = st->ne[0];
    NABLA_ASSERT(st->ne[1] == x->ne[1]);
    if (rows == 0) {
        // nothing to carry: the new state is the empty input itself, copied to keep its own name
        state_out.emplace_back(name, nabla_cont(ctx0, st));
        return nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x);
    }
    nabla_tensor * cat = nabla_concat(ctx0, st, x, 0);
    const int64_t n = cat->ne[0];
    // The tail is cut from the joined tensor, not from x, so a chunk shorter than the state works
    // too: with 6 state rows and 2 new ones, 4 old rows stay.
    nabla_tensor * tail = nabla_view_2d(ctx0, cat, rows, cat->ne[1], cat->nb[1], (size_t) (n - rows) * cat->nb[0]);
    state_out.emplace_back(name, nabla_cont(ctx0, tail));
    return cat;
}

nabla_tensor * mtmd_graph_vibevoice_asr::row_encoder(int row, nabla_tensor * x) {
    const mtmd_cnx_encoder & enc = model.cnx_encoders[(size_t) row];
    const size_t n_stage = hparams.audio_patch_sizes.size();
    // Runs on across stages, since the blocks of a row lie in one list.
    size_t k = 0;
    for (size_t j = 0; j < n_stage; ++j) {
        nabla_tensor * padded = causal_pad(conv_name(row, j), x);
        // No padding is asked for here because causal_pad has already put the past in front; no
        // output sees later samples.
        nabla_tensor * cur = nabla_conv_1d(ctx0, enc.conv_w[j], padded, (int) conv_stride(hparams, j), 0, 1);
        cur = nabla_add(ctx0, cur, nabla_reshape_2d(ctx0, enc.conv_b[j], 1, enc.conv_b[j]->ne[0]));
        cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
        set_tensor_name_il(cur, "stage_in", (int) j);

        const int32_t depth = hparams.audio_depths[j];
        for (int32_t d = 0; d < depth; ++d, ++k) {
            NABLA_ASSERT(k < enc.layers.size());
            const mtmd_layer & l = enc.layers[k];
            nabla_tensor * h = build_norm(cur, l.ln_1_w, nullptr, NORM_TYPE_RMS, eps, (int) k);
            // The norm works on [C, T] and the convolution on [T, C], hence the transpose;
            // nabla_ssm_conv returns [C, T] again, ready for the residual.
            h = causal_pad(dw_name(row, k), nabla_transpose(ctx0, h));
            h = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, h, h->ne[0], h->ne[1], 1), l.dw_w);
            h = nabla_reshape_2d(ctx0, h, h->ne[0], h->ne[1]);
            h = nabla_mul(ctx0, nabla_add(ctx0, h, l.dw_b), l.ls_1);
            cur = nabla_add(ctx0, cur, h);

            h = build_norm(cur, l.ln_2_w, nullptr, NORM_TYPE_RMS, eps, (int) k);
            h = build_ffn(h, l.ff_up_w, l.ff_up_b, nullptr, nullptr, l.ff_down_w, l.ff_down_b, FFN_GELU_ERF, (int) k);
            cur = nabla_add(ctx0, cur, nabla_mul(ctx0, h, l.ls_2));
            set_tensor_name_il(cur, "block_out", (int) k);
        }
        // Back to time first, the layout the next convolution and its state use.
        x = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    }
    nabla_tensor * padded = causal_pad(conv_name(row, n_stage), x);
    nabla_tensor * cur = nabla_conv_1d(ctx0, enc.conv_w[n_stage], padded, 1, 0, 1);
    cur = nabla_add(ctx0, cur, nabla_reshape_2d(ctx0, enc.conv_b[n_stage], 1, enc.conv_b[n_stage]->ne[0]));
    return nabla_cont(ctx0, nabla_transpose(ctx0, cur));
}

nabla_cgraph * mtmd_graph_vibevoice_asr::build() {
    const int64_t hop = mtmd_checked_dims_product(hparams);
    const int64_t n_frames = img.nx() / hop;
    const int64_t n_ctx = img.audio_n_ctx / hop;
    // Whole multiples of hop let the strides divide without remainder, and at least one frame must
    // remain once the context is dropped.
    NABLA_ASSERT(img.nx() % hop == 0 && img.audio_n_ctx % hop == 0 && n_ctx < n_frames);

    for (const mtmd_state_slot & s : vibevoice_state_layout(hparams, model)) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_set_name(t, ("state_in_" + s.name).c_str());
        nabla_set_input(t);
        state_in[s.name] = t;
    }
    // Advances by all frames of the chunk, those of the leading context included.
    state_out.emplace_back("pos", nabla_scale_bias(ctx0, state_in.at("pos"), 1.0f, (float) n_frames));

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * x = nabla_reshape_2d(ctx0, inp, img.nx(), 1);
    nabla_tensor * lat[2];
    for (int r = 0; r < 2; ++r) {
        nabla_tensor * y = row_encoder(r, x);
        // Context frames pass through the convolutions and their states but are not returned: 10
        // frames with 2 of context keep the last 8.
        y = nabla_view_2d(ctx0, y, y->ne[0], n_frames - n_ctx, y->nb[1], (size_t) n_ctx * y->nb[1]);
        nabla_set_name(y, r == 0 ? "acoustic_latents" : "semantic_latents");
        lat[r] = y;
    }

    nabla_tensor * a = nabla_add(ctx0, build_mm(model.mm_0_w, lat[0]), model.mm_0_b);
    a = nabla_mul(ctx0, nabla_rms_norm(ctx0, a, 1e-6f), model.mm_norm_pre_w);
    a = nabla_add(ctx0, build_mm(model.mm_1_w, a), model.mm_1_b);
    nabla_tensor * s = nabla_add(ctx0, build_mm(model.mm_2_w, lat[1]), model.mm_2_b);
    s = nabla_mul(ctx0, nabla_rms_norm(ctx0, s, 1e-6f), model.mm_norm_mid_w);
    s = nabla_add(ctx0, build_mm(model.mm_3_w, s), model.mm_3_b);
    nabla_tensor * cur = nabla_add(ctx0, a, s);
    nabla_set_name(cur, "projected");

    // The projection does not depend on the new states, so each must be expanded into the graph
    // itself or it would not be computed.
    for (const auto & o : state_out) {
        nabla_set_name(o.second, ("state_out_" + o.first).c_str());
        nabla_set_output(o.second);
        nabla_graph_expand(gf, o.second);
    }
    nabla_graph_expand(gf, cur);
    return gf;
}
