// drama3's generator graph: the codebook tower with its in-place history, the codec decoder that
// drama3 and fish_s2 share, and drama3's generation state layout.
#include "models.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-backend.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Rows in each key and value slot, and so the number of frames one generation can hold:
// build_code_gen asserts that the position stays below it.
constexpr int32_t n_pos_max = mtmd_drama3_tower_rows;
// Rotary positions turn just the first 64 values of each head, so a head must be at least that
// wide; build_code_gen checks this.
constexpr int k_rope_dims = 64;
constexpr float k_rope_base = 10000000.0f;

void require(bool ok, const std::string & what) {
    if (!ok) {
        throw std::runtime_error("drama3: " + what);
    }
}

nabla_tensor * rms(nabla_context * ctx, nabla_tensor * x, nabla_tensor * w, float eps) {
    return nabla_mul(ctx, nabla_rms_norm(ctx, x, eps), w);
}

}   // namespace

// The order is a contract with build_code_gen, which finds slots by index: the position first,
// then the keys and values of layer i at 1 + 2i and 2 + 2i, then the codec decoder's slots. A
// skipped layer would shift those after it.
std::vector<mtmd_state_slot> mtmd_state_layout_drama3_gen(const mtmd_hparams & hparams, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    mtmd_state_layout_add(slots, "tower_pos", 1, 1, true);
    for (size_t i = 0; i < model.layers.size(); ++i) {
        const mtmd_layer & l = model.layers[i];
        if (l.k_w == nullptr || l.v_w == nullptr) {
            continue;   // the loader refuses such a file; a layout is never built for one
        }
        mtmd_state_layout_add(slots, "tower_k_" + std::to_string(i), l.k_w->ne[1], n_pos_max, true);
        mtmd_state_layout_add(slots, "tower_v_" + std::to_string(i), l.v_w->ne[1], n_pos_max, true);
    }
    for (const mtmd_state_slot & s : mtmd_state_layout_code2wav(hparams, model)) {
        slots.push_back(s);
    }
    return slots;
}

// Runs one layer for one frame. It joins the code's embedding with the hidden state from the layer
// below, attends over the layer's own history, applies a gated feed-forward step and returns the
// normalised result, which serves both as the next layer's h and as the input of a code head. As a
// side effect the frame's key and value are written into k_slot and v_slot.
nabla_tensor * mtmd_graph_drama3_gen::tower_layer(nabla_tensor * h, int il, nabla_tensor * code, nabla_tensor * scale0,
                                                  nabla_tensor * extra, nabla_tensor * pos_t, nabla_tensor * k_slot,
                                                  nabla_tensor * v_slot, int64_t pos) {
    const mtmd_layer & layer = model.layers[(size_t) il];
    const mtmd_mtp_block & b = model.code_mtp_blocks[(size_t) il];
    const int64_t h_q = n_head;
    const int64_t h_kv = n_head_kv;
    const int64_t d = layer.q_w->ne[1] / h_q;
    const int64_t kv_w = layer.k_w->ne[1];

    nabla_tensor * e = nabla_mul(ctx0, nabla_get_rows(ctx0, b.embd, code), scale0);
    if (extra != nullptr) {
        e = nabla_add(ctx0, e, extra);
    }
    // The embedding half comes first because the input columns of eh_proj fix this order.
    nabla_tensor * pair = nabla_concat(ctx0, rms(ctx0, e, b.enorm, eps), rms(ctx0, h, b.hnorm, eps), 0);
    nabla_tensor * x = build_mm(b.eh_proj, pair);

    nabla_tensor * a = rms(ctx0, x, layer.ln_1_w, eps);
    nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(layer.q_w, a), d, h_q, 1);
    nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, a), d, h_kv, 1);
    nabla_tensor * v = build_mm(layer.v_w, a);
    nabla_tensor * g = build_mm(layer.attn_gate_w, a);
    // Keys are normalised and rotated before they are stored, so old rows need no further work
    // when a later frame reads them.
    q = rms(ctx0, q, layer.q_norm, eps);
    k = rms(ctx0, k, layer.k_norm, eps);
    q = nabla_rope_ext(ctx0, q, pos_t, nullptr, k_rope_dims, 0, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    k = nabla_rope_ext(ctx0, k, pos_t, nullptr, k_rope_dims, 0, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    // the new row goes into the slot itself; the keys are the slot's first pos + 1 rows, read where
    // they lie, so a frame never copies the history
    nabla_tensor * k_all = nabla_set_rows(ctx0, k_slot, nabla_reshape_2d(ctx0, k, kv_w, 1), pos_t);
    nabla_tensor * v_all = nabla_set_rows(ctx0, v_slot, nabla_reshape_2d(ctx0, v, kv_w, 1), pos_t);
    nabla_graph_expand(gf, k_all);
    nabla_graph_expand(gf, v_all);
    // pos sizes the views when the graph is built, while pos_t picks the row when it runs. The two
    // must agree, or the new row lands outside the rows that are read or leaves a stale one among
    // them.
    const int64_t n = pos + 1;
    const size_t row = k_slot->nb[1];
    // The views start from the result of the row write, not from the slot, which makes the write
    // come before the read. Heads lie side by side in a row, so with d = 64 head 2 begins 128
    // floats in, and stepping a whole row moves to the next frame.
    nabla_tensor * keys = nabla_view_3d(ctx0, k_all, d, n, h_kv, row, (size_t) d * k_slot->nb[0], 0);
    nabla_tensor * vals = nabla_view_3d(ctx0, v_all, d, n, h_kv, v_slot->nb[1], (size_t) d * v_slot->nb[0], 0);
    nabla_tensor * qq = nabla_permute(ctx0, nabla_reshape_4d(ctx0, q, d, h_q, 1, 1), 0, 2, 1, 3);
    const float scale = 1.0f / std::sqrt((float) d);
    nabla_tensor * att = nullptr;
    if (flash_attn_type != 0) {
        att = nabla_flash_attn_ext(ctx0, qq, keys, vals, nullptr, scale, 0.0f, 0.0f);
        nabla_set_op_prec(att, 10);
        att = nabla_reshape_2d(ctx0, att, d * h_q, 1);
    } else {
        // flash attention turned off: scores, soft-max and the weighted values as products (the
        // values' transposed copy of the history is what the fused attention avoids)
        nabla_tensor * kq = nabla_soft_max_ext(ctx0, nabla_mul_mat(ctx0, keys, qq), nullptr, scale, 0.0f);
        nabla_tensor * vt = nabla_cont(ctx0, nabla_permute(ctx0, vals, 1, 0, 2, 3));   // [n, d, h_kv]
        att = nabla_reshape_2d(ctx0, nabla_mul_mat(ctx0, vt, kq), d * h_q, 1);
    }
    set_tensor_name_il(att, "kqv_out", il);

    x = nabla_add(ctx0, x, build_mm(layer.o_w, nabla_mul(ctx0, att, nabla_sigmoid(ctx0, g))));
    nabla_tensor * f = rms(ctx0, x, layer.ln_2_w, eps);
    nabla_tensor * m = nabla_mul(ctx0, nabla_silu(ctx0, build_mm(layer.ff_gate_w, f)), build_mm(layer.ff_up_w, f));
    x = nabla_add(ctx0, x, build_mm(layer.ff_down_w, m));
    x = rms(ctx0, x, b.out_norm, eps);
    set_tensor_name_il(x, "tower_out", il);
    return x;
}

// Builds the graph for one frame: codebook 0 is given, and the last n_heads layers each settle one
// further codebook, whose code feeds the next layer, so the layers depend on each other in order.
// Running the graph also changes the generation state, since it adds a history row and advances
// the position, so it must run once per frame.
nabla_cgraph * mtmd_graph_drama3_gen::build_code_gen() {
    nabla_tensor * table = model.code_embd;
    nabla_tensor * head = model.code_head;
    require(table != nullptr && head != nullptr && model.code_out_embd != nullptr, "missing code tables");
    const int64_t D = table->ne[0];
    const int64_t V = table->ne[1];
    const int64_t K = table->ne[2];
    const int64_t n_in = head->ne[0];
    const int64_t n_heads = head->ne[2];
    const int64_t n_lay = (int64_t) model.layers.size();
    // K of at least 3 leaves inp_extra one entry or more, n_heads < K keeps the writes at j + 1
    // inside codes, and n_heads <= n_lay keeps first from going negative.
    require(K >= 3 && head->ne[1] == V && n_heads >= 1 && n_heads < K && n_heads <= n_lay,
            "code heads that do not fit the codebooks or the layers");
    require(model.code_mtp_blocks.size() == model.layers.size(), "tower layers without their blocks");
    for (const mtmd_layer & l : model.layers) {
        // tower_layer reshapes and views by these widths without checks of its own. For example, 8
        // query heads and 2 key heads with d = 64 need q_w to give 512 values, and k_w and v_w
        // 128.
        require(l.q_w != nullptr && l.q_w->ne[1] % n_head == 0 && l.q_w->ne[1] / n_head >= k_rope_dims &&
                    l.k_w != nullptr && l.k_w->ne[1] == (l.q_w->ne[1] / n_head) * n_head_kv && l.v_w != nullptr &&
                    l.v_w->ne[1] == l.k_w->ne[1] && l.q_norm != nullptr && l.k_norm != nullptr,
                "tower attention of unexpected widths");
    }

    // the state: the generation state's slots, written in place; none for a reservation graph
    const std::vector<mtmd_state_slot> layout = mtmd_state_layout_drama3_gen(hparams, model);
    std::vector<nabla_tensor *> slots;
    int64_t pos = 0;
    if (gen_state != nullptr) {
        NABLA_ASSERT(gen_state->tensors.size() >= (size_t) (1 + 2 * n_lay));
        float value = 0.0f;
        // The position is read while building, so the previous frame's graph must have finished
        // before this one is built. It is stored as a float, which is exact for whole numbers up
        // to 2^24.
        nabla_backend_tensor_get(gen_state->tensors[0], &value, 0, sizeof(value));
        NABLA_ASSERT(value >= 0.0f);
        pos = (int64_t) value;
        NABLA_ASSERT(pos < n_pos_max);
        slots.assign(gen_state->tensors.begin(), gen_state->tensors.begin() + 1 + 2 * n_lay);
    } else {
        for (const mtmd_state_slot & s : layout) {
            if (!s.tower) {
                continue;
            }
            nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
            nabla_set_name(t, ("state_in_" + s.name).c_str());
            nabla_set_input(t);
            slots.push_back(t);
        }
    }

    const auto input = [&](const char * name, nabla_type type, int64_t n) {
        nabla_tensor * t = nabla_new_tensor_1d(ctx0, type, n);
        nabla_set_name(t, name);
        nabla_set_input(t);
        return t;
    };
    nabla_tensor * inp_raw = input("inp_raw", NABLA_TYPE_F32, n_in);
    nabla_tensor * inp_code0 = input("inp_code0", NABLA_TYPE_I32, 1);
    // Holds rows of the joined table, so a code needs its codebook's offset: with V = 1024, code 5
    // of codebook 2 is row 2 * 1024 + 5 = 2053.
    nabla_tensor * inp_extra = input("inp_extra", NABLA_TYPE_I32, K - 2);
    nabla_tensor * inp_scale = input("inp_scale", NABLA_TYPE_F32, 2);
    nabla_tensor * inp_pos = input("inp_pos", NABLA_TYPE_I32, 1);
    // A frame count of 2 is used as a switch here: the codes are then taken from inp_force instead
    // of being sampled, and inp_rand does not exist in the graph.
    const bool forced = n_frames == 2;
    nabla_tensor * inp_force = forced ? input("inp_force", NABLA_TYPE_I32, n_heads) : nullptr;
    nabla_tensor * inp_rand = forced ? nullptr : input("inp_rand", NABLA_TYPE_F32, n_heads);

    nabla_tensor * scale0 = mtmd_list_at(ctx0, inp_scale, 0);
    nabla_tensor * scale1 = mtmd_list_at(ctx0, inp_scale, 1);

    // the preceding frame's codebooks 2 .. K-1, one gather over the tables as one matrix
    nabla_tensor * all_rows = nabla_reshape_2d(ctx0, table, D, V * K);
    nabla_tensor * extra = nabla_get_rows(ctx0, all_rows, inp_extra);   // [D, K - 2]
    extra = nabla_sum_rows(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, extra)));
    extra = nabla_mul(ctx0, nabla_reshape_2d(ctx0, extra, D, 1), scale1);
    nabla_set_name(extra, "tower_extra");

    mtmd_graph_qwen3tts_gen::code_gen cg(*this);
    cg.top_k = top_k;
    cg.top_p = top_p;
    // Starts with zeros, so codebooks above n_heads, which no layer fills, come out as 0.
    nabla_tensor * codes =
        nabla_cast(ctx0, nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, K), 0.0f), NABLA_TYPE_I32);
    codes = cg.cache_set(codes, 0, inp_code0);

    nabla_tensor * h = nabla_reshape_2d(ctx0, inp_raw, n_in, 1);
    nabla_tensor * p = inp_code0;
    // With 10 layers and 8 heads first is 2: layers 0 to 2 read codebook 0, layer 2 settles
    // codebook 1, layer 3 reads it, and layer 9 settles codebook 8.
    const int64_t first = n_lay - n_heads;
    for (int64_t i = 0; i < n_lay; ++i) {
        h = tower_layer(h, (int) i, p, scale0, i == 0 ? extra : nullptr, inp_pos, slots[(size_t) (1 + 2 * i)],
                        slots[(size_t) (2 + 2 * i)], pos);
        if (i < first) {
            continue;
        }
        const int64_t j = i - first;
        if (forced) {
            p = mtmd_list_at(ctx0, inp_force, j);
        } else {
            nabla_tensor * logits = build_mm(mtmd_table_slice(ctx0, head, j), h);
            // A temperature of 0 or below leaves the logits as they are, which avoids a division
            // by zero.
            if (temperature > 0.0f && temperature != 1.0f) {
                logits = nabla_scale(ctx0, logits, 1.0f / temperature);
            }
            p = cg.sample(logits, mtmd_list_at(ctx0, inp_rand, j));
        }
        codes = cg.cache_set(codes, j + 1, p);
    }

    nabla_tensor * tower_pos = slots[0];
    // Adds 1 to the position in the slot itself; the next build reads it to find its row.
    nabla_graph_expand(gf, nabla_cpy(ctx0, nabla_scale_bias(ctx0, tower_pos, 1.0f, 1.0f), tower_pos));

    nabla_tensor * out_codes = nabla_cont(ctx0, codes);
    nabla_set_name(out_codes, "out_codes");
    nabla_set_output(out_codes);
    nabla_graph_expand(gf, out_codes);

    // Code 1 indexes the slice of its own codebook, so it needs no offset, unlike inp_extra. The
    // factor 1 / sqrt(2), about 0.707, keeps the sum of two unrelated vectors of equal size near
    // the size of one.
    nabla_tensor * next =
        nabla_add(ctx0, nabla_get_rows(ctx0, model.code_out_embd, inp_code0),
                  nabla_get_rows(ctx0, mtmd_table_slice(ctx0, table, 1), mtmd_list_at(ctx0, codes, 1)));
    next = nabla_reshape_2d(ctx0, nabla_scale(ctx0, next, 1.0f / std::sqrt(2.0f)), D, 1);
    nabla_set_name(next, "gen_audio_out");
    nabla_set_output(next);
    nabla_graph_expand(gf, next);
    return gf;
}

// Turns n_frames of codes into audio samples. The codebook vectors are summed, pass through
// transformer layers and are then upsampled by convolution stages. What a stage must remember goes
// in as state_in_ inputs and comes out as state_out_ outputs, so the caller has to carry the
// outputs over to the next call, unlike the tower's slots, which are written in place.
nabla_cgraph * mtmd_graph_drama3_gen::build_codec_decoder() {
    require(n_frames >= 1, "the codec decoder needs a whole frame of codes");
    require(model.code_embd != nullptr && model.rvq_first_codebook != nullptr && model.rvq_rest_codebook != nullptr &&
                model.dac_entry_w != nullptr,
            "missing codec decoder tensors");
    const int64_t K = model.code_embd->ne[2];
    nabla_tensor * rest = model.rvq_rest_codebook;
    require(rest->ne[2] >= K - 1 && rest->ne[0] == model.rvq_first_codebook->ne[0],
            "codec codebooks that do not match the code tables");

    nabla_tensor * codes = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_frames, K);
    nabla_set_name(codes, "inp_codes");
    nabla_set_input(codes);
    mtmd_graph_qwen3tts_gen::code2wav c2w(*this);
    const std::vector<mtmd_state_slot> layout = mtmd_state_layout_code2wav(hparams, model);
    for (const mtmd_state_slot & s : layout) {
        nabla_tensor * in = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_set_name(in, ("state_in_" + s.name).c_str());
        nabla_set_input(in);
        c2w.state_in[s.name] = in;
    }

    const auto row_of = [&](int64_t k) { return nabla_view_1d(ctx0, codes, n_frames, (size_t) k * codes->nb[1]); };
    nabla_tensor * x = nabla_get_rows(ctx0, model.rvq_first_codebook, row_of(0));
    for (int64_t k = 1; k < K; ++k) {
        // Codebook 0 has its own table, so codebook k sits at slice k - 1 of the rest.
        x = nabla_add(ctx0, x, nabla_get_rows(ctx0, mtmd_table_slice(ctx0, rest, k - 1), row_of(k)));
    }
    nabla_set_name(x, "wav_quant_hidden");
    for (size_t il = 0; il < model.codec_tfm_layers.size(); ++il) {
        x = c2w.tfm_layer_stream(x, model.codec_tfm_layers[il], (int) il, 0);
    }
    x = build_norm(x, model.codec_tfm_output_norm, nullptr, NORM_TYPE_RMS, hparams.codec_tfm_eps, -1);
    nabla_set_name(x, "wav_tfm_out");
    // The transformer works on [channels, frames], while the convolution stages take time first.
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));

    for (size_t i = 0; i < model.codec_convnext_blocks.size(); ++i) {
        const mtmd_codec_up_block & blk = model.codec_convnext_blocks[i];
        x = c2w.convtr1d_stream(x, blk.conv_w, blk.conv_b, 2, "");
        x = c2w.upsample_block(x, blk, "up" + std::to_string(i));
    }
    x = c2w.conv1d_stream(x, model.dac_entry_w, model.dac_entry_b, 1, "dac_entry");
    for (size_t j = 0; j < model.dac_blocks.size(); ++j) {
        const mtmd_dac_block & blk = model.dac_blocks[j];
        const std::string name = "dac" + std::to_string(j);
        x = c2w.snake(x, blk.snake.alpha, blk.snake.beta);
        // The upsampling factor is half the kernel length, so a kernel of 16 gives a factor of 8.
        x = c2w.convtr1d_stream(x, blk.conv_w, blk.conv_b, (int) (blk.conv_w->ne[0] / 2), name + "_tail");
        for (size_t r = 0; r < blk.res_units.size(); ++r) {
            x = c2w.res_unit(x, blk.res_units[r], mtmd_code2wav_dilation(r), name + "_res" + std::to_string(r));
        }
    }
    x = c2w.snake(x, model.dac_post_snake_alpha, model.dac_post_snake_beta);
    x = c2w.conv1d_stream(x, model.dac_post_conv_w, model.dac_post_conv_b, 1, "dac_post_conv");
    x = nabla_tanh(ctx0, nabla_reshape_1d(ctx0, x, nabla_nelements(x)));
    nabla_set_name(x, "out_audio");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);

    // a slot of the shared layout that this decoder has no stage for (the pre-convolution's, when
    // the file holds one) keeps its value, so that every slot has its output
    for (const mtmd_state_slot & s : layout) {
        bool produced = false;
        for (const auto & so : c2w.state_out) {
            produced = produced || so.first == s.name;
        }
        if (!produced) {
            // The copy gives the output its own tensor; naming the input directly would replace
            // its state_in_ name.
            c2w.state_out.emplace_back(s.name, nabla_cont(ctx0, c2w.state_in.at(s.name)));
        }
    }
    for (const auto & so : c2w.state_out) {
        nabla_set_name(so.second, ("state_out_" + so.first).c_str());
        nabla_set_output(so.second);
        nabla_graph_expand(gf, so.second);
    }
    return gf;
}

nabla_cgraph * mtmd_graph_drama3_gen::build() {
    // Any process value other than the one for audio builds the code graph.
    return process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ? build_codec_decoder() : build_code_gen();
}
