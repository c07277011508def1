// Qwen3-TTS's generator graph with its two sub-builders: the in-graph code predictor step kit
// (code_gen) and the streaming codec decoder (code2wav), and the decoder's state layout.
#include "models.h"
#include "nabla-custom.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A weight the decoder cannot go without; a model lacking it is refused while building.
nabla_tensor * need(nabla_tensor * t, const char * what) {
    if (t == nullptr) {
        throw std::runtime_error(std::string("qwen3tts: missing tensor ") + what);
    }
    return t;
}

// The layout and the decoder both form slot names with this, for example "tfm_k_3". They must
// agree, as the decoder looks its state up by name.
std::string num_name(const char * prefix, size_t i, const char * suffix = "") {
    return prefix + std::to_string(i) + suffix;
}

// Channels of a (K, 1, C) or (K, C) depthwise kernel.
int64_t dw_channels(const nabla_tensor * w) { return nabla_nelements(w) / w->ne[0]; }

}   // namespace

// Dilation of residual unit j inside a decoder block. The assertion limits a block to three units,
// and both the layout and decode() call this so that history length and convolution match.
int32_t mtmd_code2wav_dilation(size_t j) {
    static const int32_t dilations[3] = {1, 3, 9};
    NABLA_ASSERT(j < 3);
    return dilations[j];
}

// Lists the state carried between chunks, with one slot per causal convolution,
// transposed-convolution tail and attention cache. Convolution slots are (steps, channels), while
// attention slots are (width, rows), with time on the second dimension. build() creates an input
// for each slot, so a slot missing here makes the lookup by name in the decoder throw.
std::vector<mtmd_state_slot> mtmd_state_layout_code2wav(const mtmd_hparams & hparams, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    if (model.dac_entry_w == nullptr) {
        return slots;
    }
    mtmd_state_layout_add(slots, "tfm_pos", 1, 1);
    if (!model.codec_tfm_layers.empty()) {
        // At least one head, so that the division below cannot be by zero.
        const int64_t n_head = std::max(1, hparams.codec_tfm_n_head);
        const int64_t d_head = model.codec_tfm_layers[0].q_w->ne[1] / n_head;
        const int64_t width = d_head * hparams.codec_tfm_n_head_kv;
        // A step attends to itself and to the context - 1 steps before it, so only those are kept.
        // A context of 0 or 1 keeps no rows.
        const int64_t rows = std::max(0, hparams.codec_tfm_context - 1);
        for (size_t i = 0; i < model.codec_tfm_layers.size(); ++i) {
            mtmd_state_layout_add(slots, num_name("tfm_k_", i), width, rows);
            mtmd_state_layout_add(slots, num_name("tfm_v_", i), width, rows);
        }
    }
    if (model.codec_pre_conv_w != nullptr) {
        mtmd_state_layout_add(slots, "pre_conv", model.codec_pre_conv_w->ne[0] - 1, model.codec_pre_conv_w->ne[1]);
    }
    for (size_t j = 0; j < model.codec_convnext_blocks.size(); ++j) {
        const nabla_tensor * dw = model.codec_convnext_blocks[j].dwconv_w;
        // Only the depthwise convolution of an upsampling block has a slot; its transposed
        // convolution carries nothing over.
        mtmd_state_layout_add(slots, num_name("up", j, "_dwconv"), dw->ne[0] - 1, dw_channels(dw));
    }
    mtmd_state_layout_add(slots, "dac_entry", model.dac_entry_w->ne[0] - 1, model.dac_entry_w->ne[1]);
    for (size_t i = 0; i < model.dac_blocks.size(); ++i) {
        const mtmd_dac_block & b = model.dac_blocks[i];
        // the overlap of a transposed convolution of stride K / 2 is K - K / 2 steps, which is
        // K / 2 for the even kernels of real models and one more for an odd one
        const int64_t k = b.conv_w->ne[0];
        // For a kernel of 16 the stride is 8 and the tail 8 steps; for a kernel of 7 the stride is
        // 3 and the tail 4.
        mtmd_state_layout_add(slots, num_name("dac", i, "_tail"), k - k / 2, b.conv_w->ne[1]);
        for (size_t j = 0; j < b.res_units.size(); ++j) {
            const nabla_tensor * c1 = b.res_units[j].conv1_w;
            // With a kernel of 7 the three units keep 6, 18 and 54 steps. The second convolution
            // of a unit has no slot because its kernel is 1.
            mtmd_state_layout_add(slots, "dac" + std::to_string(i) + "_res" + std::to_string(j),
                                  mtmd_code2wav_dilation(j) * (c1->ne[0] - 1), c1->ne[1]);
        }
    }
    if (model.dac_post_conv_w != nullptr) {
        mtmd_state_layout_add(slots, "dac_post_conv", model.dac_post_conv_w->ne[0] - 1, model.dac_post_conv_w->ne[1]);
    }
    return slots;
}

// The layout for a codec transformer that mixes layer kinds: a layer with a depthwise convolution
// keeps kernel - 1 input steps, and an attention layer keeps its projected keys and values. A
// layer with neither adds no slot, so slot numbers follow the layer index and may have gaps.
std::vector<mtmd_state_slot> mtmd_state_layout_lfm3a_gen(const mtmd_hparams & hparams, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    if (model.codec_tfm_layers.empty()) {
        return slots;
    }
    mtmd_state_layout_add(slots, "pos", 1, 1);
    const int64_t rows = std::max(0, hparams.codec_tfm_context - 1);
    for (size_t i = 0; i < model.codec_tfm_layers.size(); ++i) {
        const mtmd_layer & l = model.codec_tfm_layers[i];
        if (l.conv_dw_w != nullptr) {
            mtmd_state_layout_add(slots, num_name("conv_", i), l.conv_dw_w->ne[0] - 1, hparams.codec_tfm_n_embd);
        } else if (l.k_w != nullptr && l.v_w != nullptr) {
            mtmd_state_layout_add(slots, num_name("k_", i), l.k_w->ne[1], rows);
            mtmd_state_layout_add(slots, num_name("v_", i), l.v_w->ne[1], rows);
        }
    }
    return slots;
}

// ---- code_gen ----------------------------------------------------------------------------------

nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::const_i32(nabla_tensor * t, float v) const {
    // Makes a constant inside the graph, without another input to fill, by multiplying one element
    // of an existing tensor by 0 and adding v. That element must be finite, since zero times
    // infinity is not a number.
    nabla_tensor * x = nabla_view_1d(ctx0, t, 1, 0);
    if (x->type != NABLA_TYPE_F32) {
        x = nabla_cast(ctx0, x, NABLA_TYPE_F32);
    }
    return nabla_cast(ctx0, nabla_scale_bias(ctx0, x, 0.0f, v), NABLA_TYPE_I32);
}

// Returns a new tensor equal to cache with row row_idx replaced by x; the old tensor stays as it
// was. Callers must carry on with the returned tensor or the write is lost.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::cache_set(nabla_tensor * cache, int64_t row_idx,
                                                            nabla_tensor * x) const {
    const int64_t w = cache->ne[0];
    const int64_t n_cache = cache->ne[1];
    NABLA_ASSERT(row_idx >= 0 && row_idx < n_cache);
    // the new row goes last, then a gather puts it in place: no write into a graph tensor
    nabla_tensor * ext = nabla_concat(ctx0, cache, nabla_reshape_2d(ctx0, x, w, 1), 1);
    // The gather list is built as head, new row, tail. With 4 rows and row_idx = 1 it is 0, 4, 2,
    // 3, where 4 is the row appended above. The head is left out for the first row and the tail
    // for the last, as either would be an empty range.
    nabla_tensor * idx = const_i32(cache, (float) n_cache);
    if (row_idx > 0) {
        nabla_tensor * head = nabla_cast(ctx0, nabla_arange(ctx0, 0.0f, (float) row_idx, 1.0f), NABLA_TYPE_I32);
        idx = nabla_concat(ctx0, head, idx, 0);
    }
    if (row_idx < n_cache - 1) {
        nabla_tensor * tail =
            nabla_cast(ctx0, nabla_arange(ctx0, (float) (row_idx + 1), (float) n_cache, 1.0f), NABLA_TYPE_I32);
        idx = nabla_concat(ctx0, idx, tail, 0);
    }
    nabla_tensor * out = nabla_get_rows(ctx0, ext, idx);
    nabla_set_name(out, "cache_set_out");
    return out;
}

// Attention mask for the single query at row r over a cache of n rows: 0 for columns 0..r and
// minus infinity after them. With n = 4 and r = 1 it is 0, 0, -inf, -inf. This hides the rows that
// are still zero filled.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::causal_mask_row(int64_t n, int64_t r) const {
    NABLA_ASSERT(r >= 0 && r < n);
    nabla_tensor * ones = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n, n), 1.0f);
    nabla_tensor * lower = nabla_tri(ctx0, ones, 2);   // row k keeps columns 0..k
    nabla_tensor * row = nabla_view_1d(ctx0, lower, n, (size_t) r * lower->nb[1]);
    nabla_tensor * mask = nabla_reshape_4d(ctx0, nabla_log(ctx0, row), n, 1, 1, 1);
    return flash_attn_type == 1 ? nabla_cast(ctx0, mask, NABLA_TYPE_F16) : mask;
}

// Draws one token by inverting the cumulative distribution at u, which is expected in [0, 1).
// Top-k and top-p first narrow the candidates, and q records which vocabulary index each remaining
// position stands for. The work is done with graph operations, so the next code can depend on the
// draw within the same graph.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::sample(nabla_tensor * logits, nabla_tensor * u) const {
    const int64_t n = nabla_nelements(logits);
    nabla_tensor * p = nabla_reshape_1d(ctx0, logits, n);
    nabla_tensor * q = nullptr;   // sorted or kept position -> vocabulary index
    if (top_k > 0 && top_k < n) {
        // largest first, so that the draw's order does not depend on the selection's
        q = nabla_cont(ctx0, nabla_argsort_top_k(ctx0, p, top_k));
        // Gathering works on rows, so the logits are viewed as n rows of one value each and
        // flattened again afterwards.
        p = nabla_reshape_1d(ctx0, nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, p, 1, n), q), top_k);
        nabla_set_name(p, "sample_top_k_logits");
    }
    if (top_p < 1.0f) {
        const int64_t m = nabla_nelements(p);
        nabla_tensor * r = nabla_argsort(ctx0, p, NABLA_SORT_ORDER_DESC);
        nabla_tensor * s = nabla_reshape_1d(ctx0, nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, p, 1, m), r), m);
        if (q != nullptr) {
            // r indexes the top-k list at this point; looking it up in q turns it into vocabulary
            // indices.
            r = nabla_reshape_1d(ctx0, nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, q, 1, m), r), m);
        }
        nabla_tensor * c = nabla_cumsum(ctx0, nabla_soft_max(ctx0, s));
        // Marks the sums still below top_p. For sorted probabilities 0.5, 0.3, 0.2 and top_p = 0.7
        // the sums are 0.5, 0.8, 1.0, so only position 0 is marked and j becomes 1.
        nabla_tensor * keep = nabla_step(ctx0, nabla_scale_bias(ctx0, c, -1.0f, top_p));
        // the sums grow along the sorted order, so the kept positions are 0..j-1; keeping 0..j
        // adds the first position that reaches top_p
        nabla_tensor * j = nabla_clamp(ctx0, nabla_sum(ctx0, keep), 0.0f, (float) (m - 1));
        nabla_tensor * pos = nabla_arange(ctx0, 0.0f, (float) m, 1.0f);
        // Keeps positions up to and including j; the half avoids a comparison of equal floats. In
        // the example, positions 0 and 1 stay. Since j is at least 0, the best candidate survives
        // even with a top_p of 0.
        keep = nabla_step(ctx0, nabla_add(ctx0, nabla_scale_bias(ctx0, pos, -1.0f, 0.5f), j));
        // Dropped candidates get minus infinity, so the softmax below gives them zero and spreads
        // their share over the rest.
        p = nabla_add(ctx0, s, nabla_log(ctx0, keep));
        nabla_set_name(p, "sample_top_p_logits");
        q = r;
    }
    const int64_t len = nabla_nelements(p);
    nabla_tensor * cdf = nabla_cumsum(ctx0, nabla_soft_max(ctx0, p));
    nabla_set_name(cdf, "sample_cdf");
    // With probabilities 0.5, 0.3, 0.2 and u = 0.6, the sums 0.5, 0.8, 1.0 have two above u, so
    // the position is 3 - 2 = 1.
    nabla_tensor * above = nabla_step(ctx0, nabla_sub(ctx0, cdf, u));
    // the count of sums not above u; when rounding leaves the last sum at or below u the count
    // would be one past the candidates, so it is held at the last one
    nabla_tensor * at = nabla_scale_bias(ctx0, nabla_sum(ctx0, above), -1.0f, (float) len);
    at = nabla_cast(ctx0, nabla_clamp(ctx0, at, 0.0f, (float) (len - 1)), NABLA_TYPE_I32);
    nabla_tensor * id = at;
    // Without top-k or top-p the position already is the vocabulary index.
    if (q != nullptr) {
        id = nabla_reshape_1d(ctx0, nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, q, 1, len), at), 1);
    }
    nabla_set_name(id, "sample_token_id");
    return id;
}

// Runs one transformer layer for a single token. Its key and value are written at row_idx, then
// its query attends over the whole fixed-size cache under the mask. k_cache and v_cache are
// references because cache_set returns new tensors, which the next call has to read.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::cached_layer(nabla_tensor * x, const mtmd_layer & layer,
                                                               nabla_tensor * pos, nabla_tensor * mask,
                                                               nabla_tensor *& k_cache, nabla_tensor *& v_cache,
                                                               int64_t n_cache, int64_t row_idx, int il) const {
    const int64_t h_q = n_head;
    const int64_t h_kv = n_head_kv;
    const int64_t d = layer.q_w->ne[1] / h_q;
    nabla_tensor * h = build_norm(x, layer.ln_1_w, nullptr, NORM_TYPE_RMS, eps, il);
    nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(layer.q_w, h), d, h_q, 1);
    nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, h), d, h_kv, 1);
    nabla_tensor * v = build_mm(layer.v_w, h);
    if (layer.q_norm != nullptr) {
        q = nabla_mul(ctx0, nabla_rms_norm(ctx0, q, eps), layer.q_norm);
    }
    if (layer.k_norm != nullptr) {
        k = nabla_mul(ctx0, nabla_rms_norm(ctx0, k, eps), layer.k_norm);
    }
    const float theta = hparams.rope_theta;
    // Query and key are rotated before the key is cached, so stored keys already carry their own
    // position and are not rotated again by later steps.
    q = nabla_rope_ext(ctx0, q, pos, nullptr, (int) d, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    k = nabla_rope_ext(ctx0, k, pos, nullptr, (int) d, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    k_cache = cache_set(k_cache, row_idx, nabla_reshape_2d(ctx0, k, d * h_kv, 1));
    v_cache = cache_set(v_cache, row_idx, v);
    nabla_tensor * kk = nabla_reshape_4d(ctx0, k_cache, d, h_kv, n_cache, 1);
    nabla_tensor * vv = nabla_reshape_4d(ctx0, v_cache, d, h_kv, n_cache, 1);
    nabla_tensor * a = build_attn(layer.o_w, layer.o_b, nabla_reshape_4d(ctx0, q, d, h_q, 1, 1), kk, vv, mask,
                                  1.0f / std::sqrt((float) d), il);
    nabla_tensor * x1 = nabla_add(ctx0, x, a);
    nabla_tensor * f = build_norm(x1, layer.ln_2_w, nullptr, NORM_TYPE_RMS, eps, il);
    nabla_tensor * g = nabla_silu(ctx0, build_mm(layer.ff_gate_w, f));
    nabla_tensor * m = build_mm(layer.ff_down_w, nabla_mul(ctx0, g, build_mm(layer.ff_up_w, f)));
    return nabla_add(ctx0, x1, m);
}

// Brings a backbone-sized vector to the predictor's width. Without a projection weight the two
// widths must already be equal, as x is returned unchanged.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::project_in(nabla_tensor * x) const {
    if (model.code_proj_in_w == nullptr) {
        return x;
    }
    x = build_mm(model.code_proj_in_w, x);
    return model.code_proj_in_b != nullptr ? nabla_add(ctx0, x, model.code_proj_in_b) : x;
}

// Fills cache rows 0 and 1 and predicts code 1 into row 1 of codes. It must run once before
// step(), which relies on both rows; row 0 of codes is left to the caller.
void mtmd_graph_qwen3tts_gen::code_gen::prefill(std::vector<nabla_tensor *> & k_cache,
                                                std::vector<nabla_tensor *> & v_cache, nabla_tensor *& codes,
                                                nabla_tensor * hidden, nabla_tensor * code0_embd,
                                                nabla_tensor * u0) const {
    NABLA_ASSERT(k_cache.size() == model.layers.size());
    NABLA_ASSERT(v_cache.size() == model.layers.size());
    const int64_t n_cache = k_cache[0]->ne[1];
    // row 0: the hidden state; only its cache writes matter
    nabla_tensor * h = project_in(hidden);
    // Row 0 sees only itself. The hidden state's output is dropped, yet running it through the
    // layers is needed: row 1 attends to the keys and values it leaves behind.
    nabla_tensor * mask = causal_mask_row(n_cache, 0);
    nabla_tensor * pos = const_i32(k_cache[0], 0.0f);
    for (size_t il = 0; il < model.layers.size(); ++il) {
        h = cached_layer(h, model.layers[il], pos, mask, k_cache[il], v_cache[il], n_cache, 0, (int) il);
    }
    // row 1: code 0's embedding, whose output predicts code 1
    nabla_tensor * e = project_in(code0_embd);
    mask = causal_mask_row(n_cache, 1);
    pos = const_i32(k_cache[0], 1.0f);
    for (size_t il = 0; il < model.layers.size(); ++il) {
        e = cached_layer(e, model.layers[il], pos, mask, k_cache[il], v_cache[il], n_cache, 1, (int) il);
    }
    e = build_norm(e, model.code_output_norm, nullptr, NORM_TYPE_RMS, eps, -1);
    // Head 0 belongs to code 1, as code 0 comes in from outside and has no head here.
    nabla_tensor * logits = build_mm(mtmd_table_slice(ctx0, model.code_head, 0), e);
    codes = cache_set(codes, 1, sample(logits, u0));
}

// Predicts one further code from the previous one and returns the updated code table. Step 1
// embeds code 1 with table 0, runs at position 2, applies head 1 and stores code 2 in row 2. Steps
// must go in ascending order, since each reads the code and the cache rows left by those before
// it.
nabla_tensor * mtmd_graph_qwen3tts_gen::code_gen::step(std::vector<nabla_tensor *> & k_cache,
                                                       std::vector<nabla_tensor *> & v_cache, nabla_tensor * codes,
                                                       nabla_tensor * u, int step_idx) const {
    const int64_t n_acoustic = model.code_head->ne[2];
    // The upper bound keeps r = step_idx + 1 within the n_acoustic + 1 rows of the caches; step 0
    // is the work of prefill().
    NABLA_ASSERT(step_idx >= 1 && step_idx < n_acoustic);
    NABLA_ASSERT(k_cache.size() == model.layers.size());
    NABLA_ASSERT(v_cache.size() == model.layers.size());
    const int64_t n_cache = k_cache[0]->ne[1];
    nabla_tensor * x = nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_embd, step_idx - 1),
                                      mtmd_list_at(ctx0, codes, step_idx));
    set_tensor_name_il(x, "step_embd_in", step_idx);
    x = project_in(x);
    set_tensor_name_il(x, "step_proj_in", step_idx);
    // Row 0 is the hidden state, so the embedding of code s sits at row s + 1.
    const int64_t r = step_idx + 1;
    nabla_tensor * mask = causal_mask_row(n_cache, r);
    nabla_tensor * pos = const_i32(k_cache[0], (float) r);
    for (size_t il = 0; il < model.layers.size(); ++il) {
        x = cached_layer(x, model.layers[il], pos, mask, k_cache[il], v_cache[il], n_cache, r, (int) il);
        set_tensor_name_il(x, "step_layer_out", (int) il);
    }
    x = build_norm(x, model.code_output_norm, nullptr, NORM_TYPE_RMS, eps, -1);
    nabla_tensor * logits = build_mm(mtmd_table_slice(ctx0, model.code_head, step_idx), x);
    set_tensor_name_il(logits, "step_logits", step_idx);
    nabla_tensor * sampled = sample(logits, u);
    set_tensor_name_il(sampled, "step_sampled", step_idx);
    return cache_set(codes, r, sampled);
}

// ---- code2wav ----------------------------------------------------------------------------------

nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::conv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                                int dilation, const std::string & name) {
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    // Steps of past input the first output needs. A kernel of 7 with dilation 3 needs 18, so 10
    // new steps become 28, and the unpadded convolution gives back exactly 10.
    const int64_t hist = (int64_t) dilation * (k - 1);
    const int64_t t = x->ne[0];
    if (hist > 0) {
        // Joining the saved input in front takes the place of padding and makes chunked output
        // continue the previous chunk. The lookup throws if the layout has no slot of this name.
        x = nabla_concat(ctx0, state_in.at(name), x, 0);
    }
    if (k > 1 && x->type == NABLA_TYPE_F32) {
        // the history and input channel-major, then the product over overlapping windows
        nabla_tensor * xc = nabla_cont(ctx0, nabla_transpose(ctx0, x));
        nabla_tensor * w_cm = mtmd_conv1d_weight_cm(ctx0, w);
        nabla_tensor * y =
            dilation == 1 ? mtmd_conv1d_cm(ctx0, xc, w_cm, k) : mtmd_conv1d_cm_dilated(ctx0, xc, w_cm, k, dilation);
        if (b != nullptr) {
            y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c_out));
        }
        if (hist > 0) {
            // The last hist steps of history and input together. Starting at t also works for a
            // chunk shorter than the history: with hist = 18 and t = 10, the 8 newest old steps
            // are kept before the 10 new ones.
            state_out.emplace_back(
                name, nabla_cont(ctx0, nabla_view_2d(ctx0, x, hist, c_in, x->nb[1], (size_t) t * x->nb[0])));
        }
        return y;
    }
    // columns kept in f32 (the library's convolution rounds them to f16); a kernel of 1 has the
    // channel-major input itself as its columns
    nabla_tensor * cols = nullptr;
    // With a kernel of 1 a window is a single time step, so no window extraction is needed.
    if (k == 1 && x->type == NABLA_TYPE_F32) {
        cols = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    } else {
        cols = nabla_im2col(ctx0, w, x, 1, 0, 0, 0, dilation, 0, false, NABLA_TYPE_F32);
        cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    }
    // the columns as the product's left side give the time-major (T, C_out) without a transpose
    nabla_tensor * w2 = nabla_reshape_2d(ctx0, w, k * c_in, c_out);
    if (w2->type != NABLA_TYPE_F32) {
        w2 = nabla_cast(ctx0, w2, NABLA_TYPE_F32);
    }
    nabla_tensor * y = nabla_mul_mat(ctx0, cols, w2);
    if (b != nullptr) {
        y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c_out));
    }
    if (hist > 0) {
        state_out.emplace_back(name,
                               nabla_cont(ctx0, nabla_view_2d(ctx0, x, hist, c_in, x->nb[1], (size_t) t * x->nb[0])));
    }
    return y;
}

nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::dwconv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                                  const std::string & name, int dilation) {
    // Same history scheme as conv1d_stream, but each channel is filtered by its own kernel, so the
    // channel count stays as it is.
    const int64_t k = w->ne[0];
    const int64_t c = dw_channels(w);
    const int64_t hist = (int64_t) dilation * (k - 1);
    const int64_t t = x->ne[0];
    if (hist > 0) {
        x = nabla_concat(ctx0, state_in.at(name), x, 0);
    }
    // Drops the middle dimension of a (K, 1, C) kernel, so both accepted weight shapes continue as
    // (K, C).
    nabla_tensor * wk = nabla_reshape_2d(ctx0, w, k, c);
    if (wk->type != NABLA_TYPE_F32) {
        wk = nabla_cast(ctx0, wk, NABLA_TYPE_F32);
    }
    // each tap a shifted run of the history and input times its per-channel weight, summed in tap
    // order, all taps in one node
    nabla_tensor * y = nabla_conv_1d_dw_taps(ctx0, x, wk, dilation);
    if (b != nullptr) {
        y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c));
    }
    if (hist > 0) {
        state_out.emplace_back(name,
                               nabla_cont(ctx0, nabla_view_2d(ctx0, x, hist, c, x->nb[1], (size_t) t * x->nb[0])));
    }
    return y;
}

// Streaming transposed convolution: each input step adds a kernel-long patch, with patches a
// stride apart. The last k - stride steps are incomplete until the next chunk adds its patches, so
// they are held back as state rather than returned.
nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::convtr1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                                  int stride, const std::string & name) {
    const int64_t k = w->ne[0];
    const int64_t c_out = w->ne[1];
    const int64_t c_in = w->ne[2];
    const int64_t t = x->ne[0];
    const int64_t e = k - stride;
    // Puts the input channels first, so that the product with a time step gives that step's patch
    // for all output channels, K values each.
    nabla_tensor * wt = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, w, k * c_out, c_in)));
    nabla_tensor * xt = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    nabla_tensor * cols = build_mm(wt, xt);                                      // (K x C_out, T)
    nabla_tensor * full = nabla_col2im_1d(ctx0, cols, stride, (int) c_out, 0);   // (sT + e, C_out)
    nabla_tensor * y = full;
    const int64_t st = (int64_t) stride * t;
    // With a kernel of 16, stride 8 and 4 input steps, full has 40 steps. The first 8 get the
    // saved tail, the next 24 pass as they are, giving 32 = 8 * 4, and the last 8 become the new
    // state.
    if (e > 0) {
        nabla_tensor * head = nabla_view_2d(ctx0, full, e, c_out, full->nb[1], 0);
        head = nabla_add(ctx0, head, state_in.at(name));
        if (st > e) {
            nabla_tensor * mid = nabla_view_2d(ctx0, full, st - e, c_out, full->nb[1], (size_t) e * full->nb[0]);
            y = nabla_concat(ctx0, head, mid, 0);
        } else {
            y = head;
        }
        state_out.emplace_back(
            name, nabla_cont(ctx0, nabla_view_2d(ctx0, full, e, c_out, full->nb[1], (size_t) st * full->nb[0])));
    }
    // The bias is added after the tail was taken from full. A tail with bias in it would count the
    // bias twice when added to the next chunk's head.
    if (b != nullptr) {
        y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, b, 1, c_out));
    }
    return y;
}

nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::snake(nabla_tensor * x, nabla_tensor * alpha,
                                                        nabla_tensor * beta) const {
    return mtmd_build_snake(ctx0, gf, x, alpha, beta);
}

// Two activations and convolutions around a skip connection. The sum works because conv1d_stream
// returns as many steps as it was given, whatever the dilation.
nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::res_unit(nabla_tensor * x, const mtmd_dac_res_unit & unit,
                                                           int dilation, const std::string & name) {
    nabla_tensor * r = snake(x, unit.act1.alpha, unit.act1.beta);
    r = conv1d_stream(r, unit.conv1_w, unit.conv1_b, dilation, name);
    r = snake(r, unit.act2.alpha, unit.act2.beta);
    r = conv1d_stream(r, unit.conv2_w, unit.conv2_b, 1, name + "_pw");   // kernel 1: no state
    return nabla_add(ctx0, x, r);
}

// A residual block: a depthwise convolution over time, then a norm and two linear layers over
// channels, scaled by the learned gamma. The two transposes switch between time-major for the
// convolution and channel-major for the rest.
nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::upsample_block(nabla_tensor * x, const mtmd_codec_up_block & block,
                                                                 const std::string & prefix) {
    nabla_tensor * y = dwconv1d_stream(x, block.dwconv_w, block.dwconv_b, prefix + "_dwconv", 1);
    y = nabla_cont(ctx0, nabla_transpose(ctx0, y));
    y = build_norm(y, block.norm_w, block.norm_b, NORM_TYPE_NORMAL, 1e-6f, -1);
    y = nabla_add(ctx0, build_mm(block.pw1_w, y), block.pw1_b);
    y = gelu_erf ? nabla_gelu_erf(ctx0, y) : nabla_gelu(ctx0, y);
    y = nabla_add(ctx0, build_mm(block.pw2_w, y), block.pw2_b);
    y = nabla_mul(ctx0, y, block.gamma);
    y = nabla_cont(ctx0, nabla_transpose(ctx0, y));
    return nabla_add(ctx0, x, y);
}

// Runs one codec transformer layer over a chunk of t steps, with the previous window - 1 keys and
// values put in front. Keys are indexed 0..l - 1 and the chunk's queries sit at j..j + t - 1 on
// the same scale, so a fixed graph shape serves the first chunk as well as later ones.
nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::tfm_layer_stream(nabla_tensor * x, const mtmd_layer & layer, int il,
                                                                   int window) {
    // A window below 1 selects the model's context. Another window would have to match the cache
    // slots, which the layout sizes at context - 1 rows.
    const int64_t w_len = window >= 1 ? window : hparams.codec_tfm_context;
    const int64_t h_q = hparams.codec_tfm_n_head;
    const int64_t h_kv = hparams.codec_tfm_n_head_kv;
    const int64_t d = layer.q_w->ne[1] / h_q;
    const int64_t t = x->ne[1];
    const int64_t j = w_len - 1;
    const int64_t l = j + t;
    const float ceps = hparams.codec_tfm_eps;

    nabla_tensor * h = build_norm(x, layer.ln_1_w, nullptr, NORM_TYPE_RMS, ceps, il);
    nabla_tensor * q = nabla_reshape_3d(ctx0, build_mm(layer.q_w, h), d, h_q, t);
    nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, h), d, h_kv, t);
    nabla_tensor * v = build_mm(layer.v_w, h);

    nabla_tensor * p = nabla_reshape_1d(ctx0, state_in.at("tfm_pos"), 1);
    // Rotary positions continue from the count of steps already decoded, so a key keeps the same
    // position whichever chunk it was computed in.
    nabla_tensor * pos =
        nabla_cast(ctx0, nabla_add(ctx0, nabla_arange(ctx0, 0.0f, (float) t, 1.0f), p), NABLA_TYPE_I32);
    const float theta = hparams.codec_tfm_rope_theta;
    q = nabla_rope_ext(ctx0, q, pos, nullptr, (int) d, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    k = nabla_rope_ext(ctx0, k, pos, nullptr, (int) d, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // The step count is shared by the layers, so only the first one advances it; the others still
    // read the incoming value through state_in.
    if (il == 0) {
        state_out.emplace_back("tfm_pos", nabla_scale_bias(ctx0, state_in.at("tfm_pos"), 1.0f, (float) t));
    }
    const std::string kn = num_name("tfm_k_", (size_t) il);
    const std::string vn = num_name("tfm_v_", (size_t) il);
    nabla_tensor * k_all = nabla_concat(ctx0, state_in.at(kn), nabla_reshape_2d(ctx0, k, d * h_kv, t), 1);
    nabla_tensor * v_all = nabla_concat(ctx0, state_in.at(vn), v, 1);
    // Keeps the newest j rows of cache and chunk together, dropping the t oldest.
    state_out.emplace_back(
        kn, nabla_cont(ctx0, nabla_view_2d(ctx0, k_all, d * h_kv, j, k_all->nb[1], (size_t) t * k_all->nb[1])));
    state_out.emplace_back(
        vn, nabla_cont(ctx0, nabla_view_2d(ctx0, v_all, d * h_kv, j, v_all->nb[1], (size_t) t * v_all->nb[1])));

    // key k and query t (absolute J + t): causal, inside the window, and a real earlier step
    nabla_tensor * kk =
        nabla_repeat_4d(ctx0, nabla_reshape_2d(ctx0, nabla_arange(ctx0, 0.0f, (float) l, 1.0f), l, 1), l, t, 1, 1);
    nabla_tensor * qq = nabla_repeat_4d(
        ctx0, nabla_reshape_2d(ctx0, nabla_arange(ctx0, (float) j, (float) (j + t), 1.0f), 1, t), l, t, 1, 1);
    nabla_tensor * diff = nabla_sub(ctx0, qq, kk);
    // True for a key at or before the query. The half again turns an equality of floats into a
    // clear sign.
    nabla_tensor * s1 = nabla_step(ctx0, nabla_scale_bias(ctx0, diff, 1.0f, 0.5f));
    // True while the query is at most w_len - 1 steps ahead of the key, so a window of 4 sees the
    // step itself and three earlier ones.
    nabla_tensor * s2 = nabla_step(ctx0, nabla_scale_bias(ctx0, diff, -1.0f, (float) w_len - 0.5f));
    // Key k stands for absolute step k + p - j, which must not be negative. With j = 3 and p = 1,
    // keys 0 and 1 give -2 and -1 and are masked, while key 2 is the one real earlier step. This
    // keeps the initial contents of the cache out of the first chunks.
    nabla_tensor * s3 = nabla_step(ctx0, nabla_scale_bias(ctx0, nabla_add(ctx0, kk, p), 1.0f, 0.5f - (float) j));
    nabla_tensor * mask = nabla_log(ctx0, nabla_mul(ctx0, nabla_mul(ctx0, s1, s2), s3));
    mask = nabla_reshape_4d(ctx0, mask, l, t, 1, 1);
    if (flash_attn_type == 1) {
        mask = nabla_cast(ctx0, mask, NABLA_TYPE_F16);
    }
    nabla_tensor * a = build_attn(layer.o_w, nullptr, nabla_reshape_4d(ctx0, q, d, h_q, t, 1),
                                  nabla_reshape_4d(ctx0, k_all, d, h_kv, l, 1),
                                  nabla_reshape_4d(ctx0, v_all, d, h_kv, l, 1), mask, 1.0f / std::sqrt((float) d), il);
    if (layer.ls_1 != nullptr) {
        a = nabla_mul(ctx0, a, layer.ls_1);
    }
    nabla_tensor * x1 = nabla_add(ctx0, x, a);
    nabla_tensor * f = build_norm(x1, layer.ln_2_w, nullptr, NORM_TYPE_RMS, ceps, il);
    nabla_tensor * g = nabla_silu(ctx0, build_mm(layer.ff_gate_w, f));
    nabla_tensor * m = build_mm(layer.ff_down_w, nabla_mul(ctx0, g, build_mm(layer.ff_up_w, f)));
    if (layer.ls_2 != nullptr) {
        m = nabla_mul(ctx0, m, layer.ls_2);
    }
    return nabla_add(ctx0, x1, m);
}

// Turns a chunk of codes (T, code rows) into samples: codebook lookup, optional convolution,
// transformer, upsampling blocks and the final convolution blocks. The layers read state_in, which
// must be filled beforehand, and append to state_out, so one object serves one decode() call.
nabla_tensor * mtmd_graph_qwen3tts_gen::code2wav::decode(nabla_tensor * codes) {
    const int64_t t = codes->ne[0];
    nabla_tensor * first = need(model.rvq_first_codebook, "a.gen.wav.quant.first.codebook.weight");
    nabla_tensor * rest = need(model.rvq_rest_codebook, "a.gen.wav.quant.rest.codebook.weight");
    nabla_tensor * row0 = nabla_view_1d(ctx0, codes, t, 0);
    nabla_tensor * h = build_mm(need(model.rvq_first_out_proj_w, "a.gen.wav.quant.first.out_proj.weight"),
                                nabla_get_rows(ctx0, first, row0));
    const int64_t n_rest = rest->ne[2];
    // Row 0 goes to the first codebook and rows 1..n_rest to the others; with 15 further
    // codebooks, 16 rows are needed. Surplus rows are ignored.
    if (codes->ne[1] < n_rest + 1) {
        throw std::runtime_error("qwen3tts: fewer code rows than codebooks");
    }
    nabla_tensor * sum = nullptr;
    for (int64_t g = 1; g <= n_rest; ++g) {
        nabla_tensor * row = nabla_view_1d(ctx0, codes, t, (size_t) g * codes->nb[1]);
        nabla_tensor * e = nabla_get_rows(ctx0, mtmd_table_slice(ctx0, rest, g - 1), row);
        // The remaining codebooks are summed before their shared output projection, so that
        // projection runs once; the first codebook has a projection of its own.
        sum = sum == nullptr ? e : nabla_add(ctx0, sum, e);
    }
    if (sum != nullptr) {
        h = nabla_add(ctx0, h, build_mm(need(model.rvq_rest_out_proj_w, "a.gen.wav.quant.rest.out_proj.weight"), sum));
    }
    nabla_set_name(h, "wav_quant_hidden");

    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, h));
    if (model.codec_pre_conv_w != nullptr) {
        x = conv1d_stream(x, model.codec_pre_conv_w, model.codec_pre_conv_b, 1, "pre_conv");
        nabla_set_name(x, "wav_pre_conv_out");
    }

    // Channels go first for the transformer's linear layers, and time goes first again for the
    // convolutions after it.
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    x = build_mm(need(model.codec_tfm_in_proj_w, "a.gen.wav.tfm.in_proj.weight"), x);
    if (model.codec_tfm_in_proj_b != nullptr) {
        x = nabla_add(ctx0, x, model.codec_tfm_in_proj_b);
    }
    for (size_t il = 0; il < model.codec_tfm_layers.size(); ++il) {
        x = tfm_layer_stream(x, model.codec_tfm_layers[il], (int) il, 0);
    }
    x = build_norm(x, model.codec_tfm_output_norm, nullptr, NORM_TYPE_RMS, hparams.codec_tfm_eps, -1);
    x = build_mm(need(model.codec_tfm_out_proj_w, "a.gen.wav.tfm.out_proj.weight"), x);
    if (model.codec_tfm_out_proj_b != nullptr) {
        x = nabla_add(ctx0, x, model.codec_tfm_out_proj_b);
    }
    nabla_set_name(x, "wav_tfm_out");

    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    for (size_t jb = 0; jb < model.codec_convnext_blocks.size(); ++jb) {
        const mtmd_codec_up_block & blk = model.codec_convnext_blocks[jb];
        // The layout has no slot for this convolution, and state is read as soon as the kernel is
        // longer than the stride, so the kernel has to be 2 to match the stride of 2.
        x = convtr1d_stream(x, blk.conv_w, blk.conv_b, 2, "");
        x = upsample_block(x, blk, num_name("up", jb));
        set_tensor_name_il(x, "wav_upsample_out", (int) jb);
    }
    x = conv1d_stream(x, need(model.dac_entry_w, "a.gen.wav.dac.entry.weight"), model.dac_entry_b, 1, "dac_entry");
    nabla_set_name(x, "wav_dac_entry_out");
    for (size_t i = 0; i < model.dac_blocks.size(); ++i) {
        const mtmd_dac_block & blk = model.dac_blocks[i];
        // Half the kernel, the same rule by which the layout sizes the block's tail; changing one
        // alone would make the state's shape wrong.
        const int stride = (int) (blk.conv_w->ne[0] / 2);
        x = snake(x, blk.snake.alpha, blk.snake.beta);
        x = convtr1d_stream(x, blk.conv_w, blk.conv_b, stride, num_name("dac", i, "_tail"));
        for (size_t ju = 0; ju < blk.res_units.size(); ++ju) {
            x = res_unit(x, blk.res_units[ju], mtmd_code2wav_dilation(ju),
                         "dac" + std::to_string(i) + "_res" + std::to_string(ju));
        }
        set_tensor_name_il(x, "wav_dac_block_out", (int) i);
    }
    x = snake(x, need(model.dac_post_snake_alpha, "a.gen.wav.dac.post_snake.alpha"),
              need(model.dac_post_snake_beta, "a.gen.wav.dac.post_snake.beta"));
    x = conv1d_stream(x, need(model.dac_post_conv_w, "a.gen.wav.dac.post_conv.weight"), model.dac_post_conv_b, 1,
                      "dac_post_conv");
    // Samples are limited to the range -1 to 1 before they leave the graph.
    x = nabla_clamp(ctx0, x, -1.0f, 1.0f);
    x = nabla_reshape_1d(ctx0, x, nabla_nelements(x));
    nabla_set_name(x, "wav_audio_out");
    return x;
}

// ---- the generator graph ----------------------------------------------------------------------

nabla_cgraph * mtmd_graph_qwen3tts_gen::build_ref_codes() {
    // Encodes reference audio into codes and also sums their embeddings into one row per frame.
    // The codes and the summed rows are separate outputs, with the rows as the last node.
    if (model.ref_quant_rest_codebook == nullptr) {
        throw std::runtime_error("qwen3tts: the reference-code encoder is not available");
    }
    nabla_tensor * raw = build_inp_raw(1);
    nabla_tensor * x = nabla_reshape_2d(ctx0, raw, raw->ne[0], raw->ne[1]);
    // the encoder's transformer has its own settings, not the code predictor's
    mtmd_graph_pockettts_seanet sn(*this);
    // These values are set on the builder after it is constructed from this graph, so they must
    // stay ahead of build_mimi_encoder, which works from the builder.
    sn.use_im2col = true;
    sn.replicate_right = true;
    sn.n_head = 8;
    sn.eps = 1e-5f;
    sn.mimi_rope_base = 10000.0f;
    sn.mimi_rope_mode = NABLA_ROPE_TYPE_NEOX;
    sn.mimi_ffn_op = FFN_GELU_ERF;
    nabla_tensor * h = sn.build_mimi_encoder(sn, x, model.ref_enc_layers);
    h = nabla_cont(ctx0, nabla_transpose(ctx0, h));   // (C, frames)
    const std::vector<nabla_tensor *> codes =
        build_rvq_encode(ctx0, build_mm(model.ref_quant_first_in_proj, h), model.ref_quant_first_codebook,
                         build_mm(model.ref_quant_rest_in_proj, h), model.ref_quant_rest_codebook);
    // The first code uses the backbone's table, and code g uses slice g - 1 of the shared table.
    // build() sums a generated frame the same way, so reference frames and generated frames share
    // one embedding form.
    nabla_tensor * rows = nabla_get_rows(ctx0, model.code_out_embd, codes[0]);
    for (size_t g = 1; g < codes.size(); ++g) {
        rows = nabla_add(ctx0, rows,
                         nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_embd, (int64_t) g - 1), codes[g]));
    }
    for (size_t g = 0; g < codes.size(); ++g) {
        nabla_set_name(codes[g], num_name("out_ref_code_", g).c_str());
        nabla_set_output(codes[g]);
        nabla_graph_expand(gf, codes[g]);
    }
    nabla_set_name(rows, "out_ref_rows");
    nabla_set_output(rows);
    nabla_graph_expand(gf, rows);
    return gf;
}

// Builds the code predictor and the codec decoder into one graph for both the step and the
// decoding process, and picks the branch to expand at the end. Reference encoding has a graph of
// its own.
nabla_cgraph * mtmd_graph_qwen3tts_gen::build() {
    if (gen_process == MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE) {
        return build_ref_codes();
    }
    NABLA_ASSERT(n_batch == 1);
    if (gen_process != MTMD_SUBCTX_GEN_PROCESS_STEP && gen_process != MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
        NABLA_ABORT("unknown gen_process");
    }
    if (model.layers.empty()) {
        throw std::runtime_error("qwen3tts: the code predictor has no layers");
    }

    // code prediction
    nabla_tensor * inp_raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_mmproj_embd);
    nabla_set_name(inp_raw, "inp_raw");
    nabla_set_input(inp_raw);
    nabla_tensor * inp_code0 = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
    nabla_set_name(inp_code0, "inp_code0");
    nabla_set_input(inp_code0);
    nabla_tensor * code0_embd = nabla_get_rows(ctx0, model.code_out_embd, inp_code0);
    nabla_set_name(code0_embd, "code0_embd");

    const int64_t n_acoustic = model.code_head->ne[2];
    // Row 0 of the caches holds the hidden state and the last step writes row n_acoustic, hence
    // one row more than there are predicted codes. The code table has the same length because it
    // starts with code 0: 15 predicted codes need 16 rows in each.
    const int64_t n_cache = n_acoustic + 1;
    const int64_t d = model.layers[0].q_w->ne[1] / std::max(1, n_head);
    std::vector<nabla_tensor *> k_cache;
    std::vector<nabla_tensor *> v_cache;
    for (size_t il = 0; il < model.layers.size(); ++il) {
        // The zeros in rows not yet written are hidden by the causal mask. They also give
        // const_i32 a finite element to build its constants from.
        k_cache.push_back(nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, d * n_head_kv, n_cache), 0.0f));
        v_cache.push_back(nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, d * n_head_kv, n_cache), 0.0f));
    }
    code_gen cg(*this);
    cg.top_k = top_k;
    cg.top_p = top_p;
    // zeros rather than an unwritten tensor: every row is replaced before it is read
    nabla_tensor * codes =
        nabla_cast(ctx0, nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_cache), 0.0f), NABLA_TYPE_I32);
    codes = cg.cache_set(codes, 0, inp_code0);
    const auto rand_input = [&](int64_t k) {
        nabla_tensor * u = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
        nabla_format_name(u, "inp_rand_%d", (int) k);
        nabla_set_input(u);
        return u;
    };
    // prefill takes draw 0 and predicts code 1; the loop takes draws 1 to n_acoustic - 1 for the
    // others. That makes n_acoustic draws in total, each an input of its own.
    cg.prefill(k_cache, v_cache, codes, inp_raw, code0_embd, rand_input(0));
    for (int64_t s = 1; s < n_acoustic; ++s) {
        codes = cg.step(k_cache, v_cache, codes, rand_input(s), (int) s);
    }
    nabla_tensor * out_codes = nabla_cont(ctx0, codes);
    nabla_set_name(out_codes, "out_codes");
    nabla_set_output(out_codes);
    // The next backbone input is the sum of the frame's embeddings: code 0 from the backbone's
    // table, code i from slice i - 1.
    nabla_tensor * next = code0_embd;
    for (int64_t i = 1; i <= n_acoustic; ++i) {
        next = nabla_add(
            ctx0, next,
            nabla_get_rows(ctx0, mtmd_table_slice(ctx0, model.code_embd, i - 1), mtmd_list_at(ctx0, codes, i)));
    }
    next = nabla_reshape_2d(ctx0, next, next->ne[0], 1);
    nabla_set_name(next, "gen_audio_out");
    nabla_set_output(next);

    // codec decoding of one chunk
    nabla_tensor * inp_codes = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, hparams.codec_tfm_context, n_cache);
    nabla_set_name(inp_codes, "inp_codes");
    nabla_set_input(inp_codes);
    code2wav c2w(*this);
    // The inputs come straight from the layout, so the decoder finds a tensor of the right shape
    // under each listed name. This has to finish before decode() is called.
    for (const mtmd_state_slot & s : mtmd_state_layout_code2wav(hparams, model)) {
        nabla_tensor * in = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, s.ne0, s.ne1);
        nabla_set_name(in, ("state_in_" + s.name).c_str());
        nabla_set_input(in);
        c2w.state_in[s.name] = in;
    }
    nabla_tensor * audio = c2w.decode(inp_codes);
    nabla_set_name(audio, "out_audio");
    nabla_set_output(audio);
    for (auto & so : c2w.state_out) {
        // A slot keeps its name behind the prefixes state_in_ and state_out_, which lets a caller
        // pair an output with the input of the following chunk.
        nabla_set_name(so.second, ("state_out_" + so.first).c_str());
        nabla_set_output(so.second);
    }

    // Index 0 selects the code outputs and index 1 the audio, so the pairs below must keep that
    // order.
    const int sel = gen_process == MTMD_SUBCTX_GEN_PROCESS_STEP ? 0 : 1;
    nabla_tensor * pair[2] = {out_codes, audio};
    nabla_graph_expand_select(gf, pair, 2, sel);
    for (auto & so : c2w.state_out) {
        // A state output has no counterpart in the step process, so out_codes, already selected
        // above, stands in at index 0.
        nabla_tensor * alt[2] = {out_codes, so.second};
        nabla_graph_expand_select(gf, alt, 2, sel);
    }
    nabla_tensor * last[2] = {next, audio};
    // Expanded last, so that the result to read sits at the end of the graph: the next embedding
    // for a step, the audio for decoding.
    nabla_graph_expand_select(gf, last, 2, sel);
    return gf;
}
