// The chatterbox generator's graphs but the flow pass: the pass selection, the stub, the HiFT
// vocoder and the speech tokenizer, and the blocks the passes share.
#include "models.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// The head width of every attention of the generator.
constexpr int64_t k_head = 64;

// The dilations of a residual stack's units, by unit index mod 3.
constexpr int k_stack_dilation[3] = {1, 3, 5};

}   // namespace

// Each build method here only wires a graph: it creates its named input tensors, chains operations
// on them, names and marks an output, and expands that into gf. The selector picks one graph by
// gen_process, and a value without a case of its own gets the stub. Between operations data is
// kept as [channels, frames], which the shared linear, norm and convolution helpers rely on;
// attention instead takes its inputs split into heads of 64. Shape or weight problems caught by
// the explicit checks throw while the graph is being built, before anything is computed.
nabla_cgraph * mtmd_graph_chatterbox::build() {
    switch (gen_process) {
        case MTMD_SUBCTX_GEN_PROCESS_MEL: return build_flow();
        case MTMD_SUBCTX_GEN_PROCESS_VOCODER: return build_vocoder();
        case MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE: return build_tokenizer();
        default: return build_stub();
    }
}

// A name that is registered with a null tensor counts as missing too, so callers can use the
// result unchecked. Optional tensors must be looked up directly in named_tensors, since this
// throws.
nabla_tensor * mtmd_graph_chatterbox::weight(const char * name) const {
    const auto it = model.named_tensors.find(name);
    if (it == model.named_tensors.end() || it->second == nullptr) {
        throw std::runtime_error(std::string("chatterbox: missing tensor ") + name);
    }
    return it->second;
}

// The weight goes first in the product: w->ne[0] must equal the channels of x, and w->ne[1]
// becomes the new channel count. Frames are untouched, and a null b means no bias.
nabla_tensor * mtmd_graph_chatterbox::linear(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b) const {
    nabla_tensor * y = nabla_mul_mat(ctx0, w, x);
    return b != nullptr ? nabla_add(ctx0, y, b) : y;
}

// Normalizes over axis 0, so each frame is scaled by its own channels only. Weight and bias are
// independent, and either may be null.
nabla_tensor * mtmd_graph_chatterbox::layer_norm(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b) const {
    x = nabla_norm(ctx0, x, 1e-5f);
    x = w != nullptr ? nabla_mul(ctx0, x, w) : x;
    return b != nullptr ? nabla_add(ctx0, x, b) : x;
}

nabla_tensor * mtmd_graph_chatterbox::conv(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int lpad, int rpad,
                                           int stride, int dilation) const {
    int pad = lpad;
    // The convolution takes one padding value for both sides, so unequal sides are padded with
    // explicit zeros along the frame axis first. The pad must then drop to 0, or the frames would
    // be padded twice.
    if (lpad != rpad) {
        x = nabla_pad_ext(ctx0, x, 0, 0, lpad, rpad, 0, 0, 0, 0);
        pad = 0;
    }
    // Frames the dilated kernel covers: a kernel of 3 at dilation 5 spans 5 * 2 + 1 = 11. With 5
    // frames of padding on each side, a single input frame is just enough.
    const int64_t span = (int64_t) dilation * (w->ne[0] - 1) + 1;
    if (x->ne[1] + 2 * pad < span) {
        throw std::runtime_error("chatterbox: " + std::to_string(x->ne[1]) + " frames are too few for a kernel of " +
                                 std::to_string(w->ne[0]));
    }
    nabla_tensor * y = conv_1d(w, x, stride, pad, dilation);
    return b != nullptr ? nabla_add(ctx0, y, b) : y;
}

// Takes q, k and v as [64, heads, frames] and returns [64 * heads, T_q]. There is no mask, so
// every query sees every key.
nabla_tensor * mtmd_graph_chatterbox::attention(nabla_tensor * q, nabla_tensor * k, nabla_tensor * v,
                                                nabla_tensor * bias) const {
    // contiguous heads let the product stream whole rows
    nabla_tensor * kq = nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, k, 0, 2, 1, 3)),
                                      nabla_cont(ctx0, nabla_permute(ctx0, q, 0, 2, 1, 3)));
    // The bias must have the shape of the raw scores, [T_k, T_q, heads]. It is added before the
    // scaling below, so callers pass it unscaled.
    if (bias != nullptr) {
        kq = nabla_add(ctx0, kq, bias);
    }
    // 0.125 is 1 / sqrt(64), tied to the head width; another width needs another factor.
    kq = nabla_soft_max_ext(ctx0, kq, nullptr, 0.125f, 0.0f);
    nabla_tensor * vt = nabla_cont(ctx0, nabla_permute(ctx0, v, 1, 2, 0, 3));   // [T_k, 64, heads]
    nabla_tensor * out = nabla_mul_mat(ctx0, vt, kq);                           // [64, T_q, heads]
    out = nabla_permute(ctx0, out, 0, 2, 1, 3);
    return nabla_cont_2d(ctx0, out, out->ne[0] * out->ne[1], out->ne[2]);
}

nabla_tensor * mtmd_graph_chatterbox::snake_stack(nabla_tensor * x,
                                                  const std::vector<mtmd_snake_resblock_unit> & units) {
    // Computes t + sin²(alpha * t) / alpha, so alpha must not be zero.
    const auto snake = [&](nabla_tensor * t, nabla_tensor * alpha) {
        nabla_tensor * s = nabla_sqr(ctx0, nabla_sin(ctx0, nabla_mul(ctx0, t, alpha)));
        return nabla_add(ctx0, t, nabla_div(ctx0, s, alpha));
    };
    for (size_t j = 0; j < units.size(); ++j) {
        const mtmd_snake_resblock_unit & u = units[j];
        const int d = k_stack_dilation[j % 3];
        // Half the dilated reach on each side keeps the frame count for odd kernels, which the
        // residual add needs: kernel 3 at dilation 5 pads 5, and T + 10 - 11 + 1 = T.
        const int p1 = d * (int) ((u.conv1_w->ne[0] - 1) / 2);
        const int p2 = (int) ((u.conv2_w->ne[0] - 1) / 2);
        nabla_tensor * y = snake(x, u.act1_alpha);
        y = conv(y, u.conv1_w, u.conv1_b, p1, p1, 1, d);
        y = snake(y, u.act2_alpha);
        y = conv(y, u.conv2_w, u.conv2_b, p2, p2);
        x = nabla_add(ctx0, x, y);
    }
    return x;
}

// The duplicate gives the output a tensor of its own, so the input is not marked as both ends of
// the graph.
nabla_cgraph * mtmd_graph_chatterbox::build_stub() {
    nabla_tensor * inp = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, 1);
    nabla_set_name(inp, "inp_stub");
    nabla_set_input(inp);
    nabla_tensor * out = nabla_dup(ctx0, inp);
    nabla_set_name(out, "out_stub");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}

nabla_cgraph * mtmd_graph_chatterbox::build_vocoder() {
    nabla_tensor * conv_pre_w = weight("a.gen.hift.conv_pre.weight");
    const std::vector<mtmd_hift_stage> & stages = model.chatterbox_hift_stages;
    if (stages.empty() || n_mel_frames < 1 || n_stft_frames < 1) {
        throw std::runtime_error("chatterbox: the vocoder needs stages, mel frames and source frames");
    }
    nabla_tensor * mel = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, conv_pre_w->ne[1], n_mel_frames);
    nabla_set_name(mel, "inp_mel");
    nabla_set_input(mel);
    // Every stage reads this same tensor, so all source_down_w kernels must take the channel count
    // of the first one.
    nabla_tensor * sstft = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, stages[0].source_down_w->ne[1], n_stft_frames);
    nabla_set_name(sstft, "inp_sstft");
    nabla_set_input(sstft);

    nabla_tensor * x = conv(mel, conv_pre_w, weight("a.gen.hift.conv_pre.bias"), 3, 3);
    for (size_t i = 0; i < stages.size(); ++i) {
        const mtmd_hift_stage & st = stages[i];
        x = nabla_leaky_relu(ctx0, x, 0.1f, false);
        // the transposed convolution: one product into columns, folded back over time
        const int64_t K = st.up_w->ne[0];
        const int64_t oc = st.up_w->ne[1];
        // The stride is half the kernel and the cut trims the overlap at both ends. For K = 16
        // that is stride 8 and cut 4, so T frames become (T - 1) * 8 + 16 - 8 = 8T.
        const int stride = (int) std::max<int64_t>(1, K / 2);
        const int cut = (int) ((K - K / 2) / 2);
        nabla_tensor * wt =
            nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, st.up_w, K * oc, st.up_w->ne[2])));
        nabla_tensor * y = nabla_col2im_1d(ctx0, nabla_mul_mat(ctx0, wt, x), stride, (int) oc, cut);   // [T, oc]
        // Time is still axis 0 here, so the reflection adds one frame at the front; this has to
        // come before the transpose.
        if (i + 1 == stages.size()) {
            y = nabla_pad_reflect_1d(ctx0, y, 1, 0);
        }
        x = nabla_add(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, y)), st.up_b);

        const int64_t Ks = st.source_down_w->ne[0];
        // Mirrors the up-sampling: Ks = 16 gives stride 8 and padding 4, so 801 source frames
        // become 100. A kernel of 1 keeps the source rate.
        const int s_stride = Ks < 2 ? 1 : (int) (Ks / 2);
        const int s_pad = Ks < 2 ? 0 : (int) (Ks / 4);
        nabla_tensor * s = conv(sstft, st.source_down_w, st.source_down_b, s_pad, s_pad, s_stride);
        s = snake_stack(s, st.source_resblock);
        // The two paths can differ by some frames, so the longer one loses its tail. The views
        // keep the original row stride and copy nothing.
        const int64_t n = std::min(x->ne[1], s->ne[1]);
        if (x->ne[1] != n) {
            x = nabla_view_2d(ctx0, x, x->ne[0], n, x->nb[1], 0);
        }
        if (s->ne[1] != n) {
            s = nabla_view_2d(ctx0, s, s->ne[0], n, s->nb[1], 0);
        }
        x = nabla_add(ctx0, x, s);

        // The stacks run in parallel on the same x rather than in sequence. The factor below is a
        // fixed third, so the result is their mean only with three stacks.
        nabla_tensor * sum = nullptr;
        for (const std::vector<mtmd_snake_resblock_unit> & rb : st.resblocks) {
            nabla_tensor * r = snake_stack(x, rb);
            sum = sum == nullptr ? r : nabla_add(ctx0, sum, r);
        }
        if (sum != nullptr) {
            x = nabla_scale(ctx0, sum, 0.33333334f);
        }
    }
    x = nabla_leaky_relu(ctx0, x, 0.01f, false);
    x = conv(x, weight("a.gen.hift.conv_post.weight"), weight("a.gen.hift.conv_post.bias"), 3, 3);
    x = nabla_cont(ctx0, x);
    nabla_set_name(x, "out_spec");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    return gf;
}

nabla_cgraph * mtmd_graph_chatterbox::build_tokenizer() {
    const int64_t a = img.nx();
    const int64_t n_bins = img.ny();
    if (a < 1 || n_bins < 1) {
        throw std::runtime_error("chatterbox: the tokenizer needs log-mel frames");
    }
    nabla_tensor * raw = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, a, n_bins);
    nabla_set_name(raw, "inp_raw");
    nabla_set_input(raw);
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, raw));   // [bins, a]
    x = nabla_gelu_erf(ctx0,
                       conv(x, weight("a.s3tok.encoder.conv1.weight"), weight("a.s3tok.encoder.conv1.bias"), 1, 1, 2));
    x = nabla_gelu_erf(ctx0,
                       conv(x, weight("a.s3tok.encoder.conv2.weight"), weight("a.s3tok.encoder.conv2.bias"), 1, 1, 2));
    // Both convolutions have stride 2, so T is about a quarter of the input: with kernels of 3,
    // 100 frames become 50, then 25. The positions are counted in these reduced frames.
    const int64_t C = x->ne[0];
    const int64_t T = x->ne[1];
    if (C % k_head != 0) {
        throw std::runtime_error("chatterbox: the tokenizer's width is no whole number of heads");
    }
    const int64_t H = C / k_head;
    nabla_tensor * pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, T);
    nabla_set_name(pos, "inp_pos");
    nabla_set_input(pos);

    // Splits into heads and rotates by position. Only queries and keys go through it; values stay
    // unrotated.
    const auto rope = [&](nabla_tensor * t) {
        return nabla_rope_ext(ctx0, nabla_reshape_3d(ctx0, t, k_head, H, T), pos, nullptr, (int) k_head,
                              NABLA_ROPE_TYPE_NEOX, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    for (const mtmd_s3tok_block & b : model.chatterbox_s3tok_blocks) {
        nabla_tensor * h = layer_norm(x, b.attn_ln_w, b.attn_ln_b);
        nabla_tensor * q = linear(h, b.attn_query_w, b.attn_query_b);
        nabla_tensor * k = linear(h, b.attn_key_w, nullptr);
        nabla_tensor * v = linear(h, b.attn_value_w, b.attn_value_b);

        // the memory: v plus its depthwise convolution along time, over float columns
        nabla_tensor * fw = b.attn_fsmn_block_w;
        const int64_t Kf = fw->ne[0];
        // One kernel per channel: channels sit on the outermost axis, so the product pairs each
        // with its own kernel. Kf must be odd to keep T frames, as the reshape of the product
        // requires.
        fw = nabla_reshape_3d(ctx0, fw, Kf, 1, nabla_nelements(fw) / Kf);
        nabla_tensor * vt = nabla_cont(ctx0, nabla_transpose(ctx0, v));   // [T, C]
        nabla_tensor * cols = nabla_im2col(ctx0, fw, nabla_reshape_3d(ctx0, vt, T, 1, C), 1, 0, (int) ((Kf - 1) / 2), 0,
                                           1, 0, false, NABLA_TYPE_F32);   // [Kf, T, C]
        nabla_tensor * dw = nabla_reshape_2d(ctx0, nabla_mul_mat(ctx0, cols, fw), T, C);
        nabla_tensor * memory = nabla_add(ctx0, v, nabla_cont(ctx0, nabla_transpose(ctx0, dw)));

        nabla_tensor * att = attention(rope(q), rope(k), nabla_reshape_3d(ctx0, v, k_head, H, T), nullptr);
        att = linear(att, b.attn_out_w, b.attn_out_b);
        // The memory joins the residual directly, bypassing the attention's output projection.
        x = nabla_add(ctx0, x, nabla_add(ctx0, att, memory));

        h = layer_norm(x, b.mlp_ln_w, b.mlp_ln_b);
        h = linear(nabla_gelu_erf(ctx0, linear(h, b.mlp_0_w, b.mlp_0_b)), b.mlp_2_w, b.mlp_2_b);
        x = nabla_add(ctx0, x, h);
    }
    // The output holds continuous values between -1 and 1 for each frame; rounding them to token
    // codes is not part of this graph.
    x = nabla_tanh(ctx0, linear(x, weight("a.s3tok.quantizer._codebook.project_down.weight"),
                                weight("a.s3tok.quantizer._codebook.project_down.bias")));
    nabla_set_name(x, "out_fsq");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    return gf;
}
