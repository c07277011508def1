// fish_s2's speaker and codec encoder graph: causal convolutions, two transformer stacks and the
// residual quantizer whose codebooks match the codec decoder, with the backbone rows of the codes.
#include "models.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds the graph that encodes a reference clip into one code sequence per codebook and into the
// backbone rows made from those codes. Samples pass through causal convolutions that shorten time,
// a first transformer stack, two more downsampling blocks and a second stack; the resulting latent
// is then quantized codebook by codebook, each working on what the earlier ones left over. Tensors
// stay channel first, [C, T], throughout. The clip length must divide evenly by the stride at each
// convolution, or building throws.
void require(bool ok, const std::string & what) {
    if (!ok) {
        throw std::runtime_error("fish_s2_spkenc: " + what);
    }
}

// Zeros before x [C, T] along time: [C, n + T].
nabla_tensor * pad_front(nabla_context * ctx, nabla_tensor * x, int64_t n) {
    if (n <= 0) {
        return x;
    }
    // The zeros go in front and none behind, which is what keeps the convolutions below causal.
    nabla_tensor * z = nabla_fill(ctx, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, x->ne[0], n), 0.0f);
    return nabla_concat(ctx, z, x, 1);
}

}   // namespace

// Computes x + beta * sin(alpha * x)^2. Both parameters are flattened to one value per channel so
// that they broadcast over time; beta is multiplied as stored, with no division by alpha.
nabla_tensor * mtmd_graph_fish_s2_spkenc::snake(nabla_tensor * x, const mtmd_snake & s) const {
    nabla_tensor * a = nabla_reshape_1d(ctx0, s.alpha, nabla_nelements(s.alpha));
    nabla_tensor * b = nabla_reshape_1d(ctx0, s.beta, nabla_nelements(s.beta));
    return nabla_add(ctx0, x, nabla_mul(ctx0, nabla_sqr(ctx0, nabla_sin(ctx0, nabla_mul(ctx0, x, a))), b));
}

// Convolves without a convolution operator: s consecutive steps are folded into one column of s *
// C values, then each of the K taps becomes a matrix product over a shifted view and the products
// are summed. The weight is therefore [s * C, C_out, K], and a plain kernel of s * K steps is
// covered by K taps.
nabla_tensor * mtmd_graph_fish_s2_spkenc::conv1d_causal(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b,
                                                        int stride, int dilation) const {
    const int64_t C = x->ne[0];
    const int64_t K = w->ne[2];
    const int64_t s = stride;
    require(s >= 1 && w->ne[0] == s * C, "a convolution whose input width does not match");
    // The padding is a multiple of s, so it does not change the remainder tested next. The copy
    // makes x contiguous, which the reshape needs when K is 1 and nothing is padded.
    x = pad_front(ctx0, nabla_cont(ctx0, x), s * (K - 1) * dilation);
    require(x->ne[1] % s == 0, "a clip whose length is not a multiple of the strides");
    if (s > 1) {
        x = nabla_reshape_2d(ctx0, x, s * C, x->ne[1] / s);
    }
    // This comes out as T / s. With T = 8, s = 2, K = 2 and dilation 1, two zeros give 10 steps,
    // folded into 5 columns, less 1 leaves 4.
    const int64_t t_out = x->ne[1] - (int64_t) dilation * (K - 1);
    nabla_tensor * y = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        nabla_tensor * taps = nabla_view_2d(ctx0, w, w->ne[0], w->ne[1], w->nb[1], (size_t) i * w->nb[2]);
        // Tap i reads i * dilation columns later than tap 0, so the last tap sees the current
        // column and the earlier taps see the past.
        nabla_tensor * frames = nabla_view_2d(ctx0, x, x->ne[0], t_out, x->nb[1], (size_t) (i * dilation) * x->nb[1]);
        nabla_tensor * p = build_mm(taps, frames);
        y = y == nullptr ? p : nabla_add(ctx0, y, p);
    }
    return b != nullptr ? nabla_add(ctx0, y, b) : y;
}

// A residual block at constant length and width: a causal depthwise convolution, a layer norm, two
// pointwise products with a GELU between them, and a per-channel gamma on the result. The
// downsampling itself is done by the caller's strided convolution before this runs.
nabla_tensor * mtmd_graph_fish_s2_spkenc::down_block(nabla_tensor * x, const mtmd_codec_up_block & block) const {
    const int64_t C = x->ne[0];
    const int64_t T = x->ne[1];
    nabla_tensor * dw = block.dwconv_w;
    const int64_t K = dw->ne[1];
    require(dw->ne[0] == C, "a depthwise kernel of another width");
    // K - 1 leading zeros keep T steps in the output, which the residual sum at the end relies on.
    nabla_tensor * xp = pad_front(ctx0, x, K - 1);
    nabla_tensor * y = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        nabla_tensor * frames = nabla_view_2d(ctx0, xp, C, T, xp->nb[1], (size_t) i * xp->nb[1]);
        // One weight per channel for this tap, so the product broadcasts over time and channels
        // never mix here.
        nabla_tensor * tap = nabla_view_1d(ctx0, dw, C, (size_t) i * dw->nb[1]);
        nabla_tensor * p = nabla_mul(ctx0, frames, tap);
        y = y == nullptr ? p : nabla_add(ctx0, y, p);
    }
    y = nabla_add(ctx0, y, block.dwconv_b);
    y = build_norm(y, block.norm_w, block.norm_b, NORM_TYPE_NORMAL, 1e-6f, -1);
    y = nabla_gelu_erf(ctx0, nabla_add(ctx0, build_mm(block.pw1_w, y), block.pw1_b));
    y = nabla_add(ctx0, build_mm(block.pw2_w, y), block.pw2_b);
    return nabla_add(ctx0, x, nabla_mul(ctx0, y, block.gamma));
}

// Runs layers first to end - 1 over the whole clip, reusing the codec decoder's streaming layer
// with an empty past. Both stacks draw from the same model.layers array, so the ranges given by
// the caller must not overlap.
nabla_tensor * fish_s2_spkenc_tfm_stack(const mtmd_graph & g, nabla_tensor * x, int first, int end, int W,
                                        nabla_tensor * norm_w) {
    nabla_context * ctx0 = g.ctx0;
    mtmd_graph_qwen3tts_gen::code2wav c2w(g);
    require(end <= (int) g.model.layers.size() && first < end && g.model.layers[0].k_w != nullptr,
            "fewer transformer layers than the stacks take");
    const int64_t kv_w = g.model.layers[0].k_w->ne[1];
    const auto zeros = [&](int64_t ne0, int64_t ne1) {
        return nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, ne0, ne1), 0.0f);
    };
    // Position zero and W - 1 zero rows of keys and values per layer stand for the history before
    // the clip; a window of 128 takes 127 rows. The state keys carry the absolute layer index,
    // which is also what the layer call receives.
    c2w.state_in["tfm_pos"] = zeros(1, 1);
    for (int i = first; i < end; ++i) {
        c2w.state_in["tfm_k_" + std::to_string(i)] = zeros(kv_w, W - 1);
        c2w.state_in["tfm_v_" + std::to_string(i)] = zeros(kv_w, W - 1);
    }
    for (int i = first; i < end; ++i) {
        x = c2w.tfm_layer_stream(x, g.model.layers[(size_t) i], i, W);
    }
    return nabla_mul(ctx0, nabla_rms_norm(ctx0, x, g.hparams.codec_tfm_eps), norm_w);
}

// One quantizer step, used for the later codebooks as well as the first. The residual is projected
// and scaled to unit length, the best match in the search table gives the code, and that code's
// row in the decoder table is subtracted from r. Because r is updated through the reference, the
// calls must follow codebook order.
nabla_tensor * fish_s2_spkenc_rvq_first(const mtmd_graph & g, nabla_tensor * in_proj_w, nabla_tensor * in_proj_b,
                                        nabla_tensor * search, nabla_tensor * decoder, nabla_tensor *& r) {
    nabla_context * ctx0 = g.ctx0;
    nabla_tensor * p = nabla_add(ctx0, g.build_mm(in_proj_w, r), in_proj_b);
    p = nabla_l2_norm(ctx0, p, 1e-12f);
    nabla_tensor * code = nabla_argmax(ctx0, g.build_mm(search, p));
    r = nabla_sub(ctx0, r, nabla_get_rows(ctx0, decoder, code));
    return code;
}

nabla_cgraph * mtmd_graph_fish_s2_spkenc::build() {
    const mtmd_model & m = model;
    require(m.dac_entry_w != nullptr && m.dac_post_conv_w != nullptr && m.codec_convnext_blocks.size() == 2 &&
                m.code_embd != nullptr && m.code_out_embd != nullptr && m.post_ln_w != nullptr &&
                m.codec_tfm_output_norm != nullptr,
            "missing encoder tensors");
    // At least two codebooks are required: the quantizers after the first are stored as K - 1
    // slices, and the drama3 branch below reads codes[1].
    const int64_t K = m.code_embd->ne[2];
    require(K >= 2 && m.enc_rvq_rest_codebook->ne[2] >= K - 1 && m.rvq_rest_codebook->ne[2] >= K - 1 &&
                m.rvq_rest_in_proj_w->ne[2] >= K - 1,
            "fewer quantizers than codebooks");

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * x = nabla_reshape_2d(ctx0, inp, 1, nabla_nelements(inp));
    x = conv1d_causal(x, m.dac_entry_w, m.dac_entry_b, 1, 1);
    for (const mtmd_dac_block & blk : m.dac_blocks) {
        for (size_t r = 0; r < blk.res_units.size(); ++r) {
            const mtmd_dac_res_unit & u = blk.res_units[r];
            nabla_tensor * y = snake(x, u.act1);
            y = conv1d_causal(y, u.conv1_w, u.conv1_b, 1, mtmd_code2wav_dilation(r));
            y = snake(y, u.act2);
            y = conv1d_causal(y, u.conv2_w, u.conv2_b, 1, 1);
            x = nabla_add(ctx0, x, y);
        }
        // The stride is not stored but follows from the weight: an input width of 128 over 64
        // channels means stride 2. A width that does not divide evenly is rejected inside
        // conv1d_causal.
        x = conv1d_causal(snake(x, blk.snake), blk.conv_w, blk.conv_b, (int) (blk.conv_w->ne[0] / x->ne[0]), 1);
    }
    x = fish_s2_spkenc_tfm_stack(*this, x, 0, 4, 512, m.post_ln_w);
    mtmd_snake post;
    post.alpha = m.dac_post_snake_alpha;
    post.beta = m.dac_post_snake_beta;
    x = conv1d_causal(snake(x, post), m.dac_post_conv_w, m.dac_post_conv_b, 1, 1);
    nabla_set_name(x, "codec_enc");
    for (const mtmd_codec_up_block & blk : m.codec_convnext_blocks) {
        x = down_block(conv1d_causal(x, blk.conv_w, blk.conv_b, (int) (blk.conv_w->ne[0] / x->ne[0]), 1), blk);
    }
    x = fish_s2_spkenc_tfm_stack(*this, x, 4, 12, 128, m.codec_tfm_output_norm);
    nabla_set_name(x, "codec_latent");

    nabla_tensor * r = x;
    std::vector<nabla_tensor *> codes;
    codes.push_back(fish_s2_spkenc_rvq_first(*this, m.rvq_first_in_proj_w, m.rvq_first_in_proj_b,
                                             m.enc_rvq_first_codebook, m.rvq_first_codebook, r));
    // Codebook q uses slice q - 1 of the shared tensors, since the first quantizer has tensors of
    // its own.
    for (int64_t q = 1; q < K; ++q) {
        nabla_tensor * b = nabla_view_1d(ctx0, m.rvq_rest_in_proj_b, m.rvq_rest_in_proj_b->ne[0],
                                         (size_t) (q - 1) * m.rvq_rest_in_proj_b->nb[1]);
        codes.push_back(fish_s2_spkenc_rvq_first(*this, mtmd_table_slice(ctx0, m.rvq_rest_in_proj_w, q - 1), b,
                                                 mtmd_table_slice(ctx0, m.enc_rvq_rest_codebook, q - 1),
                                                 mtmd_table_slice(ctx0, m.rvq_rest_codebook, q - 1), r));
    }
    for (size_t q = 0; q < codes.size(); ++q) {
        nabla_set_name(codes[q], ("out_ref_code_" + std::to_string(q)).c_str());
        nabla_set_output(codes[q]);
        nabla_graph_expand(gf, codes[q]);
    }

    const bool drama3 = hparams.gen_spkenc_for_drama3 != 0;
    nabla_tensor * rows = nabla_get_rows(ctx0, m.code_out_embd, codes[0]);
    const int64_t n_tables = drama3 ? 1 : K;
    // For drama3 the sum takes table 1 with the second code alone; otherwise it takes each of the
    // K tables with its own code.
    for (int64_t q = drama3 ? 1 : 0; q < (drama3 ? 2 : K); ++q) {
        rows = nabla_add(ctx0, rows, nabla_get_rows(ctx0, mtmd_table_slice(ctx0, m.code_embd, q), codes[(size_t) q]));
    }
    // The divisor counts the rows added, including the one from code_out_embd: drama3 has two,
    // giving about 0.707, while K = 3 has four, giving 0.5. The non-drama3 case is the same sum
    // build_code_gen forms for a generated frame.
    rows = nabla_scale(ctx0, rows, 1.0f / std::sqrt((float) (n_tables + 1)));
    nabla_set_name(rows, "spk_rows");
    nabla_set_output(rows);
    nabla_graph_expand(gf, rows);
    return gf;
}
