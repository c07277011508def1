// Kokoro's stage graphs: the text encoder convolutions, the AdaIN-conditioned F0 and N predictor,
// and the decoder with its harmonic-plus-noise upsampling generator.
#include "models.h"
#include "loader/mtmd-model.h"

#include "nabla.h"

#include <stdexcept>

namespace {

// Builds one of three graphs by stage: token ids to text rows, frame rows to the F0 and N curves,
// or aligned text with those curves and the harmonic spectrum to the output spectrum. Weights are
// looked up by name, and probing for names decides how many layers a loop runs and whether a block
// upsamples. The convolution helpers work time first, [T, C], while graph inputs and outputs with
// several channels are channel first, so transposes mark the borders. Lengths must agree wherever
// branches are added or concatenated, which fixes the paddings and strides used here.
constexpr float KOKORO_EPS = 1e-5f;

std::string num(const std::string & a, int i, const char * b = "") { return a + std::to_string(i) + b; }

}   // namespace

// For tensors a graph cannot do without: an absent or null entry throws with its name. Optional
// ones are tested with kokoro_has_tensor first.
nabla_tensor * kokoro_tensor(const mtmd_model & model, const std::string & name) {
    const auto it = model.named_tensors.find(name);
    if (it == model.named_tensors.end() || it->second == nullptr) {
        throw std::runtime_error("kokoro: missing tensor " + name);
    }
    return it->second;
}

// Drives the layer loops and the optional branches, so a gap in the numbering ends a loop early
// without an error.
bool kokoro_has_tensor(const mtmd_model & model, const std::string & name) {
    const auto it = model.named_tensors.find(name);
    return it != model.named_tensors.end() && it->second != nullptr;
}

nabla_cgraph * mtmd_graph_kokoro::build() {
    switch (stage) {
        case 0: return build_text();
        case 1: return build_predictor();
        case 2: return build_decoder();
        default: NABLA_ABORT("invalid kokoro stage");
    }
}

// Takes x as [T, C_in] and returns [T', C_out]. The input is unfolded into one column of k * C_in
// values per output step, and the convolution is then a single matrix product with the flattened
// weight. T' is (T + 2 * padding - dilation * (k - 1) - 1) / stride + 1, rounded down before the 1
// is added.
nabla_tensor * mtmd_graph_kokoro::kokoro_conv1d(const std::string & prefix, nabla_tensor * x, int stride, int padding,
                                                int dilation) {
    nabla_tensor * w = kokoro_tensor(model, prefix + ".weight");
    // [K, C_in, C_out]; a trailing width of 1 does not count as a dimension, so read all three
    const int64_t k = w->ne[0];
    const int64_t c_in = w->ne[1];
    const int64_t c_out = w->ne[2];
    // columns kept in f32 (the library's convolution would round them to f16)
    nabla_tensor * cols =
        nabla_im2col(ctx0, w, nabla_cont(ctx0, x), stride, 0, padding, 0, dilation, 0, false, NABLA_TYPE_F32);
    cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
    nabla_tensor * y = build_mm(nabla_reshape_2d(ctx0, w, k * c_in, c_out), cols);   // [C_out, T']
    // The bias has one value per output channel, so it is added while y is still channel first and
    // broadcasts over time; the transpose comes after.
    if (kokoro_has_tensor(model, prefix + ".bias")) {
        y = nabla_add(ctx0, y, kokoro_tensor(model, prefix + ".bias"));
    }
    return nabla_cont(ctx0, nabla_transpose(ctx0, y));
}

// Merges two [T, C] tensors into [2T, C] in the order a0, b0, a1, b1. A new leading axis of size 1
// is joined to size 2, and flattening it into time places the pairs side by side.
nabla_tensor * mtmd_graph_kokoro::interleave(nabla_tensor * a, nabla_tensor * b) {
    const int64_t t = a->ne[0];
    const int64_t c = a->ne[1];
    nabla_tensor * a3 = nabla_reshape_3d(ctx0, nabla_cont(ctx0, a), 1, t, c);
    nabla_tensor * b3 = nabla_reshape_3d(ctx0, nabla_cont(ctx0, b), 1, t, c);
    return nabla_reshape_2d(ctx0, nabla_cont(ctx0, nabla_concat(ctx0, a3, b3, 0)), 2 * t, c);
}

// Normalizes each channel over time, then applies (1 + gamma) * n + beta with both taken from the
// style. The projection yields 2C values, gamma first and beta after it.
nabla_tensor * mtmd_graph_kokoro::build_adain(const std::string & prefix, nabla_tensor * x, nabla_tensor * style) {
    const int64_t c = x->ne[1];
    nabla_tensor * h = nabla_add(ctx0, build_mm(kokoro_tensor(model, prefix + ".fc.weight"), style),
                                 kokoro_tensor(model, prefix + ".fc.bias"));
    // Shaped [1, C] so that one value per channel broadcasts along the time axis of x.
    nabla_tensor * gamma = nabla_view_2d(ctx0, h, 1, c, nabla_element_size(h), 0);
    nabla_tensor * beta = nabla_view_2d(ctx0, h, 1, c, nabla_element_size(h), (size_t) c * nabla_element_size(h));
    // each channel normalised over time: the norm runs along dimension 0
    nabla_tensor * n = nabla_norm(ctx0, nabla_cont(ctx0, x), KOKORO_EPS);
    return nabla_add(ctx0, nabla_add(ctx0, n, nabla_mul(ctx0, n, nabla_cont(ctx0, gamma))), nabla_cont(ctx0, beta));
}

// Two rounds of style norm, leaky ReLU and convolution, added to a shortcut. With upsample both
// paths double their length, by the transposed convolution on the main path and by repeating steps
// on the shortcut, so the sum still lines up.
nabla_tensor * mtmd_graph_kokoro::build_adain_resblock(const std::string & prefix, nabla_tensor * x,
                                                       nabla_tensor * style, bool upsample) {
    nabla_tensor * r = nabla_leaky_relu(ctx0, build_adain(prefix + ".norm1", x, style), 0.2f, false);
    if (upsample) {
        // depthwise transposed convolution, kernel 3, stride 2, padding 1, output padding 1
        nabla_tensor * pw = kokoro_tensor(model, prefix + ".pool.weight");
        const int64_t t = r->ne[0];
        const int64_t c = r->ne[1];
        const size_t es = nabla_element_size(pw);
        // Tap k is a run of c consecutive values, one per channel, so the pool weight must hold
        // its three taps one after another.
        auto tap = [&](int k) { return nabla_view_2d(ctx0, pw, 1, c, es, (size_t) k * c * es); };
        // With stride 2 and padding 1, output step 2i gets r[i] times tap 1 alone.
        nabla_tensor * even = nabla_mul(ctx0, r, tap(1));
        // r shifted one step earlier, with a zero after the last step
        nabla_tensor * next = nabla_pad_ext(ctx0, nabla_view_2d(ctx0, r, t - 1, c, r->nb[1], nabla_element_size(r)), 0,
                                            1, 0, 0, 0, 0, 0, 0);
        // Output step 2i + 1 gets r[i] times tap 2 plus r[i + 1] times tap 0. Two input steps thus
        // give r0*w1, r0*w2 + r1*w0, r1*w1 and r1*w2.
        nabla_tensor * odd = nabla_add(ctx0, nabla_mul(ctx0, r, tap(2)), nabla_mul(ctx0, next, tap(0)));
        r = interleave(even, odd);
        nabla_tensor * pb = kokoro_tensor(model, prefix + ".pool.bias");
        r = nabla_add(ctx0, r, nabla_reshape_2d(ctx0, pb, 1, c));
    }
    // Padding 1 keeps the length for a kernel of 3, as the sum with the shortcut needs.
    r = kokoro_conv1d(prefix + ".conv1", r, 1, 1, 1);
    r = nabla_leaky_relu(ctx0, build_adain(prefix + ".norm2", r, style), 0.2f, false);
    r = kokoro_conv1d(prefix + ".conv2", r, 1, 1, 1);
    // Interleaving x with itself repeats each step twice, which is nearest-neighbour upsampling.
    nabla_tensor * s = upsample ? interleave(x, x) : x;
    // The 1x1 convolution matches the shortcut's channels to the main path. Without it the block
    // must keep its channel count.
    if (kokoro_has_tensor(model, prefix + ".conv1x1.weight")) {
        s = kokoro_conv1d(prefix + ".conv1x1", s, 1, 0, 1);
    }
    // Scales by 1 / sqrt(2), because two branches were added.
    return nabla_scale(ctx0, nabla_add(ctx0, r, s), 0.70710677f);
}

// Computes y + sin(a * y)^2 / a with one a per channel, shaped [1, C] to match the time-first
// layout.
nabla_tensor * mtmd_graph_kokoro::snake(nabla_tensor * y, const std::string & alpha) {
    nabla_tensor * a = kokoro_tensor(model, alpha);
    a = nabla_reshape_2d(ctx0, a, 1, nabla_nelements(a));
    nabla_tensor * s = nabla_sin(ctx0, nabla_mul(ctx0, y, a));
    return nabla_add(ctx0, y, nabla_div(ctx0, nabla_mul(ctx0, s, s), a));
}

// Three residual passes in sequence, each starting from the previous sum, with dilations 1, 3 and
// 5 on the first convolution and 1 on the second.
nabla_tensor * mtmd_graph_kokoro::build_snake_resblock(const std::string & prefix, nabla_tensor * x,
                                                       nabla_tensor * style) {
    static const int dil[3] = {1, 3, 5};
    for (int j = 0; j < 3; ++j) {
        const int64_t k = kokoro_tensor(model, num(prefix + ".convs1.", j, ".weight"))->ne[0];
        nabla_tensor * y = build_adain(num(prefix + ".adain1.", j), x, style);
        y = snake(y, num(prefix + ".alpha1.", j));
        // For an odd kernel this padding keeps the length: k = 3 with dilation 5 pads 5 on each
        // side and loses 10 steps to the kernel's reach.
        y = kokoro_conv1d(num(prefix + ".convs1.", j), y, 1, (int) (dil[j] * (k - 1) / 2), dil[j]);
        y = build_adain(num(prefix + ".adain2.", j), y, style);
        y = snake(y, num(prefix + ".alpha2.", j));
        y = kokoro_conv1d(num(prefix + ".convs2.", j), y, 1, (int) ((k - 1) / 2), 1);
        x = nabla_add(ctx0, y, x);
    }
    return x;
}

// Embeds the tokens and runs as many convolution layers as the model has. The output keeps one row
// per token, the layout kokoro_predict_durations reads as its text argument.
nabla_cgraph * mtmd_graph_kokoro::build_text() {
    nabla_tensor * ids = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_tokens, 1);
    nabla_set_name(ids, "inp_tokens");
    nabla_set_input(ids);
    nabla_tensor * x = nabla_get_rows(ctx0, kokoro_tensor(model, "a.gen.text.embedding.weight"),
                                      nabla_reshape_1d(ctx0, ids, n_tokens));   // [C, T]
    for (int i = 0; kokoro_has_tensor(model, num("a.gen.text.cnn.", i, ".0.weight")); ++i) {
        const std::string p = num("a.gen.text.cnn.", i);
        const int64_t k = kokoro_tensor(model, p + ".0.weight")->ne[0];
        x = kokoro_conv1d(p + ".0", nabla_cont(ctx0, nabla_transpose(ctx0, x)), 1, (int) ((k - 1) / 2), 1);
        x = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // [C, T]
        // Transposing back before this step matters: the norm runs along dimension 0, which is now
        // the channels of one token, unlike the norm over time in build_adain.
        x = nabla_norm(ctx0, x, KOKORO_EPS);
        x = nabla_add(ctx0, nabla_mul(ctx0, x, kokoro_tensor(model, p + ".1.gamma")),
                      kokoro_tensor(model, p + ".1.beta"));
        x = nabla_leaky_relu(ctx0, x, 0.2f, false);
    }
    x = nabla_cont(ctx0, x);
    nabla_set_name(x, "out_text");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    return gf;
}

// Runs two branches of the same shape over the frame rows, one for F0 and one for N. They share
// the input and the style but no weights, and each ends as a flat curve.
nabla_cgraph * mtmd_graph_kokoro::build_predictor() {
    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 512, n_frames);
    nabla_set_name(inp, "inp_x");
    nabla_set_input(inp);
    nabla_tensor * style = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 128, 1);
    nabla_set_name(style, "inp_style");
    nabla_set_input(style);
    nabla_tensor * st = nabla_reshape_1d(ctx0, style, 128);
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, inp));   // [F, 512]
    for (const char * branch : {"F0", "N"}) {
        nabla_tensor * y = x;
        for (int i = 0; i < 3; ++i) {
            const std::string p = num(std::string("a.gen.pred.") + branch + ".", i);
            // A block doubles the time axis when it has a pool weight. The decoder expects two
            // values per frame, so one of the three blocks in each branch has to do so.
            y = build_adain_resblock(p, y, st, kokoro_has_tensor(model, p + ".pool.weight"));
        }
        y = kokoro_conv1d(std::string("a.gen.pred.") + branch + "_proj", y, 1, 0, 1);
        y = nabla_reshape_1d(ctx0, nabla_cont(ctx0, y), nabla_nelements(y));
        nabla_set_name(y, std::string(branch) == "F0" ? "out_f0" : "out_n");
        nabla_set_output(y);
        nabla_graph_expand(gf, y);
    }
    return gf;
}

// Joins the aligned text, the two curves and the style into a spectrum of 22 values per step. The
// harmonic input is mixed in at each upsampling stage, so n_har has to fit the length the stages
// reach.
nabla_cgraph * mtmd_graph_kokoro::build_decoder() {
    auto input = [&](const char * name, int64_t ne0, int64_t ne1) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, ne0, ne1);
        nabla_set_name(t, name);
        nabla_set_input(t);
        return t;
    };
    nabla_tensor * inp_asr = input("inp_asr", 512, n_frames);
    nabla_tensor * inp_f0 = input("inp_f0", 2 * (int64_t) n_frames, 1);
    nabla_tensor * inp_n = input("inp_n", 2 * (int64_t) n_frames, 1);
    nabla_tensor * inp_har = input("inp_har", 22, n_har);
    nabla_tensor * st = nabla_reshape_1d(ctx0, input("inp_style", 128, 1), 128);
    const std::string d = "a.gen.dec.";
    nabla_tensor * asr = nabla_cont(ctx0, nabla_transpose(ctx0, inp_asr));   // [F, 512]
    nabla_tensor * har = nabla_cont(ctx0, nabla_transpose(ctx0, inp_har));   // [n_har, 22]
    // Stride 2 brings the curves from two values per frame down to one, so they can be joined with
    // the text along the channels.
    nabla_tensor * f0 = kokoro_conv1d(d + "F0_conv", inp_f0, 2, 1, 1);
    nabla_tensor * n = kokoro_conv1d(d + "N_conv", inp_n, 2, 1, 1);
    nabla_tensor * x = nabla_concat(ctx0, nabla_concat(ctx0, asr, f0, 1), n, 1);
    x = build_adain_resblock(d + "encode", x, st, false);
    nabla_tensor * asr_res = kokoro_conv1d(d + "asr_res.0", asr, 1, 0, 1);
    for (int i = 0; kokoro_has_tensor(model, num(d + "decode.", i, ".conv1.weight")); ++i) {
        const std::string p = num(d + "decode.", i);
        // The text shortcut and both curves are joined again before each block and stay at frame
        // length, so a block that upsamples can only be the last one.
        x = nabla_concat(ctx0, nabla_concat(ctx0, nabla_concat(ctx0, x, asr_res, 1), f0, 1), n, 1);
        x = build_adain_resblock(p, x, st, kokoro_has_tensor(model, p + ".pool.weight"));
    }

    const std::string g = d + "generator.";
    int n_up = 0;
    // Counted ahead of the loop because the last stage needs an extra step.
    while (kokoro_has_tensor(model, num(g + "ups.", n_up, ".weight"))) {
        ++n_up;
    }
    for (int u = 0; u < n_up; ++u) {
        nabla_tensor * w = kokoro_tensor(model, num(g + "ups.", u, ".weight"));
        const int64_t k_up = w->ne[0];
        x = nabla_leaky_relu(ctx0, x, 0.1f, false);

        const int64_t k_n = kokoro_tensor(model, num(g + "noise_convs.", u, ".weight"))->ne[0];
        // Stride and padding follow from the kernel: 12 gives stride 6 and padding 3, turning 1201
        // harmonic rows into 200 steps, while a kernel of 1 keeps the length.
        const int s_n = k_n >= 2 ? (int) (k_n / 2) : 1;
        const int p_n = k_n >= 2 ? (s_n + 1) / 2 : 0;
        nabla_tensor * source = kokoro_conv1d(num(g + "noise_convs.", u), har, s_n, p_n, 1);
        source = build_snake_resblock(num(g + "noise_res.", u), source, st);

        // transposed convolution as a product and a fold, in f32: weight [K, C_out, C_in]
        const int64_t c_out = w->ne[1];
        // Worked out from the element count, so the result does not depend on how many dimensions
        // the stored weight reports.
        const int64_t c_in = nabla_nelements(w) / (k_up * c_out);
        const int stride = (int) (k_up / 2);
        nabla_tensor * wt = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, w, k_up * c_out, c_in)));
        nabla_tensor * cols = build_mm(wt, nabla_cont(ctx0, nabla_transpose(ctx0, x)));   // [K C_out, T]
        // Each column holds k_up steps for each output channel, and overlapping columns are
        // summed. A kernel of 20 gives stride 10 and padding 5, so T steps become (T - 1) * 10 +
        // 20 - 10 = 10T.
        x = nabla_col2im_1d(ctx0, cols, stride, (int) c_out, (int) (k_up / 4));
        x = nabla_add(ctx0, x, nabla_reshape_2d(ctx0, kokoro_tensor(model, num(g + "ups.", u, ".bias")), 1, c_out));
        if (u == n_up - 1) {
            // The harmonic rows include one more than a whole multiple of the frames, so the last
            // stage gains one reflected step in front, for example 1200 to 1201, before the source
            // is added.
            x = nabla_pad_reflect_1d(ctx0, x, 1, 0);
        }
        x = nabla_add(ctx0, x, source);
        nabla_tensor * sum = nullptr;
        // Each stage owns three consecutive residual blocks, numbers 3u to 3u + 2. They all read
        // the same x, and their outputs are averaged.
        for (int k = 3 * u; k < 3 * u + 3; ++k) {
            nabla_tensor * r = build_snake_resblock(num(g + "resblocks.", k), x, st);
            sum = sum ? nabla_add(ctx0, sum, r) : r;
        }
        x = nabla_scale(ctx0, sum, 0.33333334f);
    }
    // The slope here is 0.01, not the 0.1 used inside the stages.
    x = nabla_leaky_relu(ctx0, x, 0.01f, false);
    x = kokoro_conv1d(g + "conv_post", x, 1, 3, 1);
    // Channel first again, so that the 22 values of one step lie together in memory, as
    // kokoro_istft reads them: 11 log magnitudes, then 11 phase values.
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // [22, S]
    nabla_set_name(x, "out_spec");
    nabla_set_output(x);
    nabla_graph_expand(gf, x);
    return gf;
}
