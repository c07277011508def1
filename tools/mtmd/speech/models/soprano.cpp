/*
 * Turns feature frames into a waveform in two stages: a graph that predicts a complex spectrum,
 * and a CPU routine that inverts it. The graph stretches the frames in time, passes them through
 * an input layer and residual depthwise blocks, and converts the head's log magnitudes and phases
 * to real and imaginary parts. Its output stores these pairs bin by bin and frame by frame, which
 * is the layout the inverse transform reads. Both stages take the number of bins from the width of
 * the same output head, so the two must use the same model.
 */
#include "audio/mtmd-audio-fft.h"
#include "models.h"
#include "loader/mtmd-model.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace {

// A name that is absent from the table makes at() throw instead of handing a null tensor to the
// graph.
nabla_tensor * named(const mtmd_model & model, const std::string & name) { return model.named_tensors.at(name); }

std::string blk(int il, const char * part) {
    char buf[96];
    snprintf(buf, sizeof(buf), "a.gen.wav.up.blk.%d.%s", il, part);
    return buf;
}

}   // namespace

nabla_cgraph * mtmd_graph_soprano::build() {
    nabla_tensor * in_w = named(model, "a.gen.wav.input.weight");
    // The input layer is either a convolution kernel (K, C_in, C) or a plain matrix (C_in, C),
    // which puts the input width on a different axis.
    const int64_t c_in = in_w->ne[nabla_n_dims(in_w) == 3 ? 1 : 0];
    const int64_t t = n_frames;
    // Three new frames go between each pair of neighbours, so the length is 4 * (t - 1) + 1: 10
    // frames become 37.
    const int64_t t_out = 4 * t - 3;

    nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, c_in, t);
    nabla_set_name(inp, "inp_feats");
    nabla_set_input(inp);

    // time-major for the stretch: the first and last frames stay, the rest is linear in between
    nabla_tensor * x = nabla_cont(ctx0, nabla_transpose(ctx0, inp));
    x = nabla_interpolate(ctx0, x, t_out, c_in, 1, 1, NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ALIGN_CORNERS);

    if (nabla_n_dims(in_w) == 3) {
        // columns kept in f32 (the library's convolution would round them to f16); the product
        // gives the channel-major C x T' directly
        nabla_tensor * cols =
            nabla_im2col(ctx0, in_w, x, 1, 0, (int) (in_w->ne[0] / 2), 0, 1, 0, false, NABLA_TYPE_F32);
        cols = nabla_reshape_2d(ctx0, cols, cols->ne[0], cols->ne[1]);
        x = build_mm(nabla_reshape_2d(ctx0, in_w, in_w->ne[0] * in_w->ne[1], in_w->ne[2]), cols);
    } else {
        x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
        x = build_mm(in_w, x);
    }
    x = nabla_add(ctx0, x, named(model, "a.gen.wav.input.bias"));
    x = build_norm(x, named(model, "a.gen.wav.norm.weight"), named(model, "a.gen.wav.norm.bias"), NORM_TYPE_NORMAL, eps,
                   -1);

    // The depthwise convolution mixes along time and the two products mix channels. The result is
    // scaled by gamma and added to x, so its shape must match that of x.
    for (int il = 0; il < n_layer; il++) {
        nabla_tensor * dw = named(model, blk(il, "dwconv.weight"));
        const int64_t k = dw->ne[0];
        // The reshape gives the kernel the (K, 1, C) form, whether or not a unit axis was stored
        // with it.
        dw = nabla_reshape_3d(ctx0, dw, k, 1, nabla_nelements(dw) / k);
        // The convolution wants time first, while the norm and the products want channels first,
        // hence the transposes on both sides.
        nabla_tensor * h = nabla_cont(ctx0, nabla_transpose(ctx0, x));
        h = nabla_conv_1d_dw(ctx0, dw, h, 1, (int) (k / 2), 1);
        h = nabla_reshape_2d(ctx0, h, h->ne[0], nabla_nelements(h) / h->ne[0]);
        h = nabla_cont(ctx0, nabla_transpose(ctx0, h));
        h = nabla_add(ctx0, h, named(model, blk(il, "dwconv.bias")));
        h = build_norm(h, named(model, blk(il, "norm.weight")), named(model, blk(il, "norm.bias")), NORM_TYPE_NORMAL,
                       eps, il);
        h = nabla_add(ctx0, build_mm(named(model, blk(il, "pw1.weight")), h), named(model, blk(il, "pw1.bias")));
        h = nabla_gelu_erf(ctx0, h);
        h = nabla_add(ctx0, build_mm(named(model, blk(il, "pw2.weight")), h), named(model, blk(il, "pw2.bias")));
        h = nabla_mul(ctx0, h, named(model, blk(il, "gamma")));
        x = nabla_add(ctx0, x, h);
        set_tensor_name_il(x, "vocos_block", il);
    }

    x = build_norm(x, named(model, "a.gen.wav.output_norm.weight"), named(model, "a.gen.wav.output_norm.bias"),
                   NORM_TYPE_NORMAL, eps, -1);
    nabla_tensor * y =
        nabla_add(ctx0, build_mm(named(model, "a.gen.wav.output.weight"), x), named(model, "a.gen.wav.output.bias"));
    nabla_set_name(y, "vocos_head");

    // The first half of each head column holds log magnitudes, the second half phases.
    const int64_t n_bins = y->ne[0] / 2;
    nabla_tensor * mag = nabla_cont(ctx0, nabla_view_2d(ctx0, y, n_bins, t_out, y->nb[1], 0));
    // The cap at 100 limits what a large log magnitude can do after exp.
    mag = nabla_clamp(ctx0, nabla_exp(ctx0, mag), 0.0f, 100.0f);
    nabla_tensor * phase =
        nabla_cont(ctx0, nabla_view_2d(ctx0, y, n_bins, t_out, y->nb[1], (size_t) n_bins * nabla_element_size(y)));
    nabla_tensor * re = nabla_reshape_3d(ctx0, nabla_mul(ctx0, mag, nabla_cos(ctx0, phase)), 1, n_bins, t_out);
    nabla_tensor * im = nabla_reshape_3d(ctx0, nabla_mul(ctx0, mag, nabla_sin(ctx0, phase)), 1, n_bins, t_out);
    // Joining along the axis of size 1 interleaves the parts as (2, n_bins, t_out).
    nabla_tensor * out = nabla_concat(ctx0, re, im, 0);
    nabla_set_name(out, "out_audio");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    return gf;
}

// Inverts the frames in order with one shared stft state, so they must be passed in time order and
// the flush must come last. The transform size follows from the bins: a head of 2050 outputs has
// 1025 bins and n_fft = 2048. Unusable sizes leave out empty.
void mtmd_soprano_istft(const mtmd_model & model, const std::vector<float> & spectrum, std::vector<float> & out) {
    out.clear();
    const nabla_tensor * head = named(model, "a.gen.wav.output.weight");
    const int64_t n_bins = head->ne[1] / 2;
    const int hop = model.hparams.audio_hop_len;
    const int n_fft = (int) (2 * n_bins - 2);
    if (n_bins < 2 || hop <= 0 || hop > n_fft) {
        return;
    }
    mtmd_stft stft;
    mtmd_stft_init(stft, n_fft, hop);
    const size_t frame = (size_t) (2 * n_bins);
    // The division ignores an incomplete frame at the end.
    const size_t n_frames = spectrum.size() / frame;
    for (size_t f = 0; f < n_frames; f++) {
        const std::vector<float> chunk = mtmd_istft_frame(stft, spectrum.data() + f * frame);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    const std::vector<float> tail = mtmd_istft_flush(stft);
    out.insert(out.end(), tail.begin(), tail.end());
    // the frame steps dropped (n_fft - hop) / 2 samples; with this half hop the whole centring pad
    // of the forward transform is gone
    const size_t drop = std::min(out.size(), (size_t) (hop / 2));
    out.erase(out.begin(), out.begin() + (std::ptrdiff_t) drop);
    // Fixes the length at hop samples per step between frames, cutting or zero-filling as needed;
    // a single frame therefore gives no audio.
    out.resize(n_frames > 0 ? (size_t) hop * (n_frames - 1) : 0, 0.0f);
}
