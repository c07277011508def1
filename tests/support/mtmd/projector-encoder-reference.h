#pragma once
// Helpers the encoder tests share besides the layer loop: half-precision rounding and the CPU's
// table GELU, pixels half precision holds, the relative error and peak of an output, a log-mel
// clip's batch, transposes, the pixel shuffle, a position table resampled through channel planes
// and the conformers' convolution subsampler; all in double precision.
#include "image/mtmd-image.h"
#include "projector-graph-env.h"
#include "projector-reference.h"
#include "test-support.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarn_test {

inline double half(double x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) x)); }

// The tanh GELU as the CPU computes it: a half-precision table indexed by the half of its input.
inline double gelu_table(double x) {
    if (x <= -10.0) {
        return 0.0;
    }
    if (x >= 10.0) {
        return x;
    }
    return half(proj_ref::gelu_tanh(half(x)));
}

// Pixels that half precision holds exactly, so a convolution's half-precision columns lose nothing.
inline std::vector<float> pixels(size_t n, uint64_t seed) {
    std::vector<float> v = random_uniform(n, -1.0f, 1.0f, seed);
    for (float & x : v) {
        x = (float) half(x);
    }
    return v;
}

// The largest difference over the largest reference magnitude (at least 1).
inline double rel_err(const std::vector<float> & got, const proj_ref::vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// The largest magnitude of a reference: a comparison is only as strong as the values are large.
inline double max_magnitude(const proj_ref::vecd & v) {
    double m = 0.0;
    for (const double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

// Every value rounded to half precision, as a convolution's columns hold its input.
inline proj_ref::vecd half_rounded(proj_ref::vecd x) {
    for (double & v : x) {
        v = half(v);
    }
    return x;
}

// One clip of log-mel frames [n_frames, n_mel] (frames fastest) as encode takes it.
inline mtmd_image_f32_batch mel_clip_batch(const std::vector<float> & frames, int64_t n_frames, int64_t n_mel) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int32_t) n_frames;
    e.size_y = (int32_t) n_mel;
    e.buf = frames;
    b.entries.push_back(e);
    return b;
}

// n pictures of nx x ny, each from three channel planes, frame after frame, interleaved as the
// encoders take them; no planes give black pictures.
inline mtmd_image_f32_batch planar_batch(int nx, int ny, const std::vector<float> & planes, int n = 1) {
    const size_t plane = (size_t) nx * (size_t) ny;
    mtmd_image_f32_batch batch;
    for (int i = 0; i < n; ++i) {
        mtmd_image_f32 img;
        img.size_x = nx;
        img.size_y = ny;
        img.buf.resize(plane * 3);
        for (size_t p = 0; p < plane; ++p) {
            for (size_t ch = 0; ch < 3; ++ch) {
                img.buf[p * 3 + ch] = planes.empty() ? 0.0f : planes[(size_t) i * plane * 3 + ch * plane + p];
            }
        }
        batch.entries.push_back(img);
    }
    return batch;
}

// x [n0, n1] -> [n1, n0]
inline proj_ref::vecd transpose(const proj_ref::vecd & x, int64_t n0, int64_t n1) {
    proj_ref::vecd y(x.size());
    for (int64_t i1 = 0; i1 < n1; ++i1) {
        for (int64_t i0 = 0; i0 < n0; ++i0) {
            y[(size_t) (i0 * n1 + i1)] = x[(size_t) (i1 * n0 + i0)];
        }
    }
    return y;
}

// Rows of C over a gx x gy grid (x fastest) -> s x s neighbourhoods joined into rows of C*s*s, the
// grid padded with zeros up to multiples of s; neighbour (dx, dy) fills columns C * (dx + s * dy).
inline proj_ref::vecd pixel_shuffle(const proj_ref::vecd & x, int64_t C, int64_t gx, int64_t gy, int64_t s) {
    const int64_t ox = (gx + s - 1) / s;
    const int64_t oy = (gy + s - 1) / s;
    proj_ref::vecd y((size_t) (C * s * s * ox * oy), 0.0);
    for (int64_t h = 0; h < gy; ++h) {
        for (int64_t w = 0; w < gx; ++w) {
            for (int64_t c = 0; c < C; ++c) {
                const int64_t row = w / s + ox * (h / s);
                const int64_t col = c + C * (w % s) + C * s * (h % s);
                y[(size_t) (row * C * s * s + col)] = x[(size_t) ((h * gx + w) * C + c)];
            }
        }
    }
    return y;
}

// A position table of rows of C over a w x h grid resampled to gx x gy through channel planes:
// bilinear (antialiased or not) or bicubic.
inline proj_ref::vecd resized_grid(const proj_ref::vecd & table, int64_t C, int64_t w, int64_t h, int64_t gx,
                                   int64_t gy, proj_ref::interp_kind kind, bool antialias) {
    const proj_ref::vecd planes = transpose(table, C, w * h);
    const proj_ref::vecd out = antialias ? proj_ref::interpolate_antialias(planes, w, h, gx, gy)
                                         : proj_ref::interpolate(planes, w, h, gx, gy, kind);
    return transpose(out, gx * gy, C);
}

// The conformers' subsampler over mel frames raw [n_frames, n_mel] (frames fastest): a 3x3
// stride-2 convolution a.conv1d.0 from one channel to C, then twice (stages 2 and 5) a depthwise
// 3x3 stride-2 convolution with a pointwise one behind it (stage + 1), every convolution with its
// bias and the pointwise ones with a ReLU, as the first. The input is rounded to half precision as
// the convolutions' columns hold it, the pointwise inputs too when half_pointwise. Frames
// [T, C * F] out (channel-major rows), with T and F the frames and bins left.
inline proj_ref::vecd conformer_subsample(const projector_weights & W, const proj_ref::vecd & raw, int64_t n_frames,
                                          int64_t n_mel, int64_t C, bool half_pointwise, int64_t & T, int64_t & F) {
    using proj_ref::vecd;
    const auto bias = [](vecd & y, const vecd & b, int64_t plane) {
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] += b[i / (size_t) plane];
        }
    };
    const auto relu = [](vecd x) { return proj_ref::map(std::move(x), [](double v) { return std::max(v, 0.0); }); };
    // depthwise 3x3, stride 2, padding 1 over [w, h, C]
    const auto dw = [C](const vecd & x, int64_t w, int64_t h, const vecd & k, int64_t & ow, int64_t & oh) {
        ow = (w - 1) / 2 + 1;
        oh = (h - 1) / 2 + 1;
        vecd y((size_t) (ow * oh * C), 0.0);
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t oy = 0; oy < oh; ++oy) {
                for (int64_t ox = 0; ox < ow; ++ox) {
                    double acc = 0.0;
                    for (int64_t ky = 0; ky < 3; ++ky) {
                        for (int64_t kx = 0; kx < 3; ++kx) {
                            const int64_t iy = 2 * oy - 1 + ky;
                            const int64_t ix = 2 * ox - 1 + kx;
                            if (iy >= 0 && iy < h && ix >= 0 && ix < w) {
                                acc += k[(size_t) ((c * 3 + ky) * 3 + kx)] * x[(size_t) ((c * h + iy) * w + ix)];
                            }
                        }
                    }
                    y[(size_t) ((c * oh + oy) * ow + ox)] = acc;
                }
            }
        }
        return y;
    };
    int64_t w = n_mel;
    int64_t h = n_frames;
    vecd y = proj_ref::conv_2d(half_rounded(transpose(raw, n_frames, n_mel)), w, h, 1, 1, W.w("a.conv1d.0.weight"), 3,
                               3, C, 2, 2, 1, 1, 1, 1);
    w = proj_ref::conv_out_size(w, 3, 2, 1, 1);
    h = proj_ref::conv_out_size(h, 3, 2, 1, 1);
    bias(y, W.w("a.conv1d.0.bias"), w * h);
    y = relu(y);
    for (const int stage : {2, 5}) {
        int64_t ow = 0;
        int64_t oh = 0;
        y = dw(y, w, h, W.w("a.conv1d." + std::to_string(stage) + ".weight"), ow, oh);
        w = ow;
        h = oh;
        bias(y, W.w("a.conv1d." + std::to_string(stage) + ".bias"), w * h);
        const std::string pw = "a.conv1d." + std::to_string(stage + 1);
        y = proj_ref::conv_2d(half_pointwise ? half_rounded(y) : y, w, h, C, 1, W.w(pw + ".weight"), 1, 1, C, 1, 1, 0,
                              0, 1, 1);
        bias(y, W.w(pw + ".bias"), w * h);
        y = relu(y);
    }
    T = h;
    F = w;
    vecd x((size_t) (T * F * C));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t i = 0; i < F; ++i) {
                x[(size_t) ((t * C + c) * F + i)] = y[(size_t) ((c * T + t) * F + i)];
            }
        }
    }
    return x;
}

}   // namespace tarn_test
