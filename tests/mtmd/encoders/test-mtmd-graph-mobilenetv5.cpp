// The gemma3nv convolutional encoder, encoded through a sub-context and run alone, against a
// double-precision forward pass of its stem, blocks, fusion, pooling and projection.
#include "encoders/vision/mtmd-graph-mobilenetv5.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Must equal the channel count that the fusion's projection produces, as encoder_file sets n_embd
// from it. The last death test breaks that equality on purpose with 12 channels.
const int64_t E = 16;   // encoder width
const int64_t D = 24;   // output width
const int64_t X = 24;   // fusion expansion width
// Every GELU reads and writes half precision, so a value the float graph leaves near a rounding
// edge lands one half step from the reference's; over a dozen chained blocks these steps add up to
// about 1e-3 of the output (a misplaced pixel of padding moves it by more than 0.5).
const double k_encoder_tolerance = 3e-3;

// An image [W, H, C, N], element ((n*C + c)*H + y)*W + x.
struct fmap {
    vecd v;
    int64_t W, H, C, N;
    // x varies fastest, then y, channel and image. In a 16 x 16 map, (x 1, y 0, channel 2, image
    // 0) is element (2 * 16 + 0) * 16 + 1 = 513. There is no bounds check, so callers keep their
    // coordinates inside the map.
    double & at(int64_t x, int64_t y, int64_t c, int64_t n) { return v[(size_t) (((n * C + c) * H + y) * W + x)]; }
    double at(int64_t x, int64_t y, int64_t c, int64_t n) const { return v[(size_t) (((n * C + c) * H + y) * W + x)]; }
};

fmap zeros(int64_t W, int64_t H, int64_t C, int64_t N) { return {vecd((size_t) (W * H * C * N), 0.0), W, H, C, N}; }

// l0 and r0 are the columns added left and right, l1 and r1 the rows added above and below. The
// border keeps the zeros it was created with, and the picture is copied in shifted by (l0, l1).
fmap padded(const fmap & m, int64_t l0, int64_t r0, int64_t l1, int64_t r1) {
    fmap out = zeros(m.W + l0 + r0, m.H + l1 + r1, m.C, m.N);
    for (int64_t n = 0; n < m.N; ++n) {
        for (int64_t c = 0; c < m.C; ++c) {
            for (int64_t y = 0; y < m.H; ++y) {
                for (int64_t x = 0; x < m.W; ++x) {
                    out.at(x + l0, y + l1, c, n) = m.at(x, y, c, n);
                }
            }
        }
    }
    return out;
}

// Padding for ceil(n / s) outputs, the smaller half before, as TensorFlow's "same".
fmap same(const fmap & m, int64_t k, int64_t s) {
    // For k = 3 and s = 2, a side of 61 needs (31 - 1) * 2 + 3 - 61 = 2 pixels and a side of 62
    // needs 1. The clamp matters when the stride exceeds the kernel: k = 1, s = 2, n = 4 would
    // give -1.
    const auto total = [&](int64_t n) { return std::max<int64_t>(0, ((n + s - 1) / s - 1) * s + k - n); };
    const int64_t pw = total(m.W);
    const int64_t ph = total(m.H);
    // An odd total puts the extra pixel after: for 62 nothing goes before and one pixel after.
    // Putting it before would shift the sampling points of all later strided steps.
    return padded(m, pw / 2, pw - pw / 2, ph / 2, ph - ph / 2);
}

// p pads both ends alike, so callers that need the uneven padding run same() first and pass p = 0.
// The kernel is square and carries no bias; the stem adds its own afterwards.
fmap conv(const fmap & m, const vecd & w, int64_t k, int64_t oc, int s, int p) {
    const int64_t ow = proj_ref::conv_out_size(m.W, k, s, p, 1);
    const int64_t oh = proj_ref::conv_out_size(m.H, k, s, p, 1);
    return {proj_ref::conv_2d(m.v, m.W, m.H, m.C, m.N, w, k, k, oc, s, s, p, p, 1, 1), ow, oh, oc, m.N};
}

// Depthwise: kernel [k, k, 1, C], element (c*k + ky)*k + kx.
fmap depthwise(const fmap & m, const vecd & w, int64_t k, int s, int p) {
    // Each channel is filtered by its own k x k slice and never mixes with another, so the channel
    // count is unchanged.
    fmap out = zeros(proj_ref::conv_out_size(m.W, k, s, p, 1), proj_ref::conv_out_size(m.H, k, s, p, 1), m.C, m.N);
    for (int64_t n = 0; n < m.N; ++n) {
        for (int64_t c = 0; c < m.C; ++c) {
            for (int64_t oy = 0; oy < out.H; ++oy) {
                for (int64_t ox = 0; ox < out.W; ++ox) {
                    double acc = 0.0;
                    for (int64_t ky = 0; ky < k; ++ky) {
                        for (int64_t kx = 0; kx < k; ++kx) {
                            const int64_t x = ox * s - p + kx;
                            const int64_t y = oy * s - p + ky;
                            // Taps outside the map are skipped, which amounts to padding with
                            // zeros. With k = 5 and p = 2, output 0 covers inputs -2 to 2 and only
                            // 0, 1 and 2 contribute.
                            if (x >= 0 && x < m.W && y >= 0 && y < m.H) {
                                acc += w[(size_t) ((c * k + ky) * k + kx)] * m.at(x, y, c, n);
                            }
                        }
                    }
                    out.at(ox, oy, c, n) = acc;
                }
            }
        }
    }
    return out;
}

// RMS over the channels of every pixel, times the weight.
fmap channel_norm(fmap m, const vecd & w) {
    for (int64_t n = 0; n < m.N; ++n) {
        for (int64_t y = 0; y < m.H; ++y) {
            for (int64_t x = 0; x < m.W; ++x) {
                double ss = 0.0;
                for (int64_t c = 0; c < m.C; ++c) {
                    ss += m.at(x, y, c, n) * m.at(x, y, c, n);
                }
                // The mean is not subtracted, so this is not a layer norm. The small constant
                // keeps a pixel whose channels are all zero finite: the factor becomes 1000 and
                // the result stays 0.
                const double r = 1.0 / std::sqrt(ss / (double) m.C + 1e-6);
                for (int64_t c = 0; c < m.C; ++c) {
                    // Writes into the by-value copy, after the pixel's sum is complete. Merging
                    // this loop with the one above would feed scaled channels into the sum.
                    m.at(x, y, c, n) *= r * w[(size_t) c];
                }
            }
        }
    }
    return m;
}

fmap gelu(fmap m) {
    m.v = proj_ref::map(m.v, gelu_table);
    return m;
}

// One factor per channel, applied to its whole W x H plane. The blocks use it for
// layer_scale.gamma, before the residual is added.
fmap scaled(fmap m, const vecd & w) {
    for (int64_t n = 0; n < m.N; ++n) {
        for (int64_t c = 0; c < m.C; ++c) {
            for (int64_t p = 0; p < m.W * m.H; ++p) {
                m.v[(size_t) ((n * m.C + c) * m.W * m.H + p)] *= w[(size_t) c];
            }
        }
    }
    return m;
}

// Keeps the shape fields of a and adds the values flat, so the two maps must already have the same
// shape. Callers test same_shape first where a block can change it.
fmap plus(fmap a, const fmap & b) {
    a.v = proj_ref::add(a.v, b.v);
    return a;
}

bool same_shape(const fmap & a, const fmap & b) { return a.W == b.W && a.H == b.H && a.C == b.C && a.N == b.N; }

fmap nearest_up(const fmap & m, int64_t f) {
    fmap out = zeros(m.W * f, m.H * f, m.C, m.N);
    for (int64_t n = 0; n < m.N; ++n) {
        for (int64_t c = 0; c < m.C; ++c) {
            for (int64_t y = 0; y < out.H; ++y) {
                for (int64_t x = 0; x < out.W; ++x) {
                    // Integer division repeats each input pixel f times along both axes: with f =
                    // 2, output columns 4 and 5 both read input column 2.
                    out.at(x, y, c, n) = m.at(x / f, y / f, c, n);
                }
            }
        }
    }
    return out;
}

fmap concat_channels(const fmap & a, const fmap & b) {
    fmap out = zeros(a.W, a.H, a.C + b.C, a.N);
    for (int64_t n = 0; n < a.N; ++n) {
        for (int64_t c = 0; c < out.C; ++c) {
            for (int64_t y = 0; y < a.H; ++y) {
                for (int64_t x = 0; x < a.W; ++x) {
                    // The channels of a come first. The order matters because the fusion kernel
                    // that follows has separate weights for each input channel. Both maps must
                    // agree in width, height and image count.
                    out.at(x, y, c, n) = c < a.C ? a.at(x, y, c, n) : b.at(x, y, c - a.C, n);
                }
            }
        }
    }
    return out;
}

// One key/value head of width d shared by the g = C_q / d query heads; query channel h*d + e.
fmap mqa(const fmap & q, const fmap & k, const fmap & v) {
    const int64_t d = k.C;
    // q must have a multiple of the key width in channels. With 16 query channels, keys of width 8
    // give 2 heads and keys of width 4 give 4.
    const int64_t g = q.C / d;
    const int64_t nq = q.W * q.H;
    // Keys and values may come from a smaller map than the queries: a 16 x 16 query map over
    // down-sampled keys has nq = 256 and nk = 64. The output keeps the size of the query map.
    const int64_t nk = k.W * k.H;
    fmap out = zeros(q.W, q.H, q.C, q.N);
    for (int64_t n = 0; n < q.N; ++n) {
        for (int64_t h = 0; h < g; ++h) {
            for (int64_t i = 0; i < nq; ++i) {
                vecd s((size_t) nk);
                double mx = -1e300;
                for (int64_t j = 0; j < nk; ++j) {
                    double acc = 0.0;
                    for (int64_t e = 0; e < d; ++e) {
                        // Head h owns the query channels h * d to h * d + d - 1, while the key
                        // index has no h in it: all heads read the same keys.
                        acc += q.v[(size_t) (((n * q.C + h * d + e) * nq) + i)] * k.v[(size_t) ((n * d + e) * nk + j)];
                    }
                    s[(size_t) j] = acc / std::sqrt((double) d);
                    mx = std::max(mx, s[(size_t) j]);
                }
                double sum = 0.0;
                for (double & x : s) {
                    // Subtracting the largest score makes the largest exponent 0, so exp cannot
                    // overflow. The shift cancels when the weights are divided by their sum.
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < nk; ++j) {
                        // The values have no head index either, so heads differ in their output
                        // only through the weights their queries produced.
                        acc += s[(size_t) j] / sum * v.v[(size_t) ((n * d + e) * nk + j)];
                    }
                    out.v[(size_t) ((n * q.C + h * d + e) * nq + i)] = acc;
                }
            }
        }
    }
    return out;
}

// The fixture's blocks: stage, index and the tensors of each.
struct tensor_desc {
    std::string part;
    std::vector<int64_t> ne;
};
// The reference walks a list of these in order, so blocks must be sorted by stage and index. The
// kind of a block is not stored; it follows from which tensors it has.
struct block_desc {
    int stage, index;
    std::vector<tensor_desc> tensors;
};

// Four stages: edge residuals (strided, then a residual one), inverted residuals with and without
// their depthwise steps, and attention with and without down-sampled keys and values.
std::vector<block_desc> four_stages() {
    // Channels run from the stem's 8 through 8, 12 and 16 to 16. The last two stages are the ones
    // kept for fusion, so its input has 16 + 16 = 32 channels, the count the tests pass as fused.
    return {
        {0,
         0,
         {{"conv_exp.weight", {3, 3, 8, 12}},
          {"bn1.weight", {12}},
          {"conv_pwl.weight", {1, 1, 12, 8}},
          {"bn2.weight", {8}}}},
        {0,
         1,
         {{"conv_exp.weight", {3, 3, 8, 12}},
          {"bn1.weight", {12}},
          {"conv_pwl.weight", {1, 1, 12, 8}},
          {"bn2.weight", {8}}}},
        {1,
         0,
         {{"dw_start.conv.weight", {3, 3, 1, 8}},
          {"dw_start.bn.weight", {8}},
          {"pw_exp.conv.weight", {1, 1, 8, 16}},
          {"pw_exp.bn.weight", {16}},
          {"dw_mid.conv.weight", {3, 3, 1, 16}},
          {"dw_mid.bn.weight", {16}},
          {"pw_proj.conv.weight", {1, 1, 16, 12}},
          {"pw_proj.bn.weight", {12}},
          {"layer_scale.gamma", {12}}}},
        {1,
         1,
         {{"pw_exp.conv.weight", {1, 1, 12, 16}},
          {"pw_exp.bn.weight", {16}},
          {"dw_mid.conv.weight", {5, 5, 1, 16}},
          {"dw_mid.bn.weight", {16}},
          {"pw_proj.conv.weight", {1, 1, 16, 12}},
          {"pw_proj.bn.weight", {12}},
          {"layer_scale.gamma", {12}}}},
        // a depthwise start without its norm
        {2,
         0,
         {{"dw_start.conv.weight", {5, 5, 1, 12}},
          {"pw_exp.conv.weight", {1, 1, 12, 16}},
          {"pw_exp.bn.weight", {16}},
          {"dw_mid.conv.weight", {3, 3, 1, 16}},
          {"dw_mid.bn.weight", {16}},
          {"pw_proj.conv.weight", {1, 1, 16, 16}},
          {"pw_proj.bn.weight", {16}}}},
        {2,
         1,
         {{"norm.weight", {16}},
          {"attn.query.proj.weight", {1, 1, 16, 16}},
          {"attn.key.down_conv.weight", {3, 3, 1, 16}},
          {"attn.key.norm.weight", {16}},
          {"attn.key.proj.weight", {1, 1, 16, 8}},
          {"attn.value.down_conv.weight", {3, 3, 1, 16}},
          {"attn.value.norm.weight", {16}},
          {"attn.value.proj.weight", {1, 1, 16, 8}},
          {"attn.output.proj.weight", {1, 1, 16, 16}},
          {"layer_scale.gamma", {16}}}},
        {3,
         0,
         {{"dw_start.conv.weight", {3, 3, 1, 16}},
          {"dw_start.bn.weight", {16}},
          {"pw_exp.conv.weight", {1, 1, 16, 24}},
          {"pw_exp.bn.weight", {24}},
          {"dw_mid.conv.weight", {3, 3, 1, 24}},
          {"dw_mid.bn.weight", {24}},
          {"pw_proj.conv.weight", {1, 1, 24, 16}},
          {"pw_proj.bn.weight", {16}}}},
        // four heads of width 4 over the full map, no norm and no layer scale
        {3,
         1,
         {{"attn.query.proj.weight", {1, 1, 16, 16}},
          {"attn.key.proj.weight", {1, 1, 16, 4}},
          {"attn.value.proj.weight", {1, 1, 16, 4}},
          {"attn.output.proj.weight", {1, 1, 16, 16}}}},
    };
}

// One stage: a strided edge residual, then attention over down-sampled keys and values.
std::vector<block_desc> one_stage() {
    // The residual block widens the stem's 8 channels to 16 and the attention block keeps them.
    // With a single kept map, fused is 16 for this list.
    return {
        {0,
         0,
         {{"conv_exp.weight", {3, 3, 8, 12}},
          {"bn1.weight", {12}},
          {"conv_pwl.weight", {1, 1, 12, 16}},
          {"bn2.weight", {16}}}},
        {0,
         1,
         {{"norm.weight", {16}},
          {"attn.query.proj.weight", {1, 1, 16, 16}},
          {"attn.key.down_conv.weight", {3, 3, 1, 16}},
          {"attn.key.norm.weight", {16}},
          {"attn.key.proj.weight", {1, 1, 16, 8}},
          {"attn.value.down_conv.weight", {3, 3, 1, 16}},
          {"attn.value.norm.weight", {16}},
          {"attn.value.proj.weight", {1, 1, 16, 8}},
          {"attn.output.proj.weight", {1, 1, 16, 16}},
          {"layer_scale.gamma", {16}}}},
    };
}

// Stage 0, index 1 and part "norm.weight" give "v.blk.0.1.norm.weight". The fixture and the
// reference both build names here, so a lookup cannot drift from what was stored.
std::string block_name(const block_desc & b, const std::string & part) {
    return "v.blk." + std::to_string(b.stage) + "." + std::to_string(b.index) + "." + part;
}

// fused: the channels of the fusion's input; stem_type: the stem kernel's type.
projector_file encoder_file(const std::vector<block_desc> & blocks, int64_t fused, uint32_t image_size,
                            uint32_t patch_size, nabla_type stem_type, uint64_t seed) {
    // image_size and patch_size go into the file's header only. No tensor shape below depends on
    // them, which lets one file serve pictures of several sizes.
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.projection_dim = (uint32_t) D;
    d.image_size = image_size;
    d.patch_size = patch_size;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type("gemma3nv"), d);
    // Drops the blocks that the fixture brings along, so that the list passed in describes the
    // whole body of the network. A leftover would be a block the reference knows nothing about.
    for (const std::string & n : f.tensor_names()) {
        if (n.rfind("v.blk.", 0) == 0) {
            f.erase_tensor(n);
        }
    }
    // Kernel width and height, then 3 colour channels in and 8 out. This is the one tensor that
    // takes stem_type; the others stay in single precision.
    f.add_tensor("v.conv_stem.conv.weight", stem_type, {3, 3, 3, 8});
    f.add_tensor("v.conv_stem.conv.bias", NABLA_TYPE_F32, {8}).add_tensor("v.conv_stem.bn.weight", NABLA_TYPE_F32, {8});
    for (const block_desc & b : blocks) {
        for (const tensor_desc & t : b.tensors) {
            f.add_tensor(block_name(b, t.part), NABLA_TYPE_F32, t.ne);
        }
    }
    // The input channels must equal the sum over the kept maps: 32 for four_stages and 16 for
    // one_stage.
    f.add_tensor("v.msfa.ffn.pw_exp.conv.weight", NABLA_TYPE_F32, {1, 1, fused, X});
    f.add_tensor("v.msfa.ffn.pw_exp.bn.weight", NABLA_TYPE_F32, {X});
    f.add_tensor("v.msfa.ffn.pw_proj.conv.weight", NABLA_TYPE_F32, {1, 1, X, E});
    f.add_tensor("v.msfa.ffn.pw_proj.bn.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("v.msfa.norm.weight", NABLA_TYPE_F32, {E});
    f.add_tensor("mm.input_projection.weight", NABLA_TYPE_F32, {E, D});
    f.add_tensor("mm.soft_emb_norm.weight", NABLA_TYPE_F32, {E});
    return f;
}

// The fusion convolutions of the model over the concatenated map.
fmap fusion_reference(const projector_weights & W, const std::vector<fmap> & kept) {
    // The first map sets the resolution and the order of channels, and there must be at least one.
    // The model is expected to refuse an empty list, which the last test covers.
    fmap cur = kept[0];
    for (size_t i = 1; i < kept.size(); ++i) {
        fmap f = kept[i];
        if (f.W < kept[0].W) {
            // The factor must be whole, since the division truncates: 16 over 8 gives 2, whereas
            // 48 over 32 would give 1 and leave the map too small.
            f = nearest_up(f, kept[0].W / f.W);
        }
        cur = concat_channels(cur, f);
    }
    // The GELU follows the expansion only. The projection back to E channels ends with its norm,
    // so the pooled map can hold values that a GELU would have squashed.
    cur = gelu(
        channel_norm(conv(cur, W.w("v.msfa.ffn.pw_exp.conv.weight"), 1, X, 1, 0), W.w("v.msfa.ffn.pw_exp.bn.weight")));
    return channel_norm(conv(cur, W.w("v.msfa.ffn.pw_proj.conv.weight"), 1, E, 1, 0),
                        W.w("v.msfa.ffn.pw_proj.bn.weight"));
}

fmap pool_reference(const projector_weights & W, fmap m) {
    // A 32-wide map is averaged over 2 x 2 squares and a 64-wide one over 4 x 4, both ending at
    // 16. Maps of 16 or less pass through, so 12 x 12 stays as it is, but the norm below applies
    // to them too.
    if (m.W > 16) {
        const int k = (int) (m.W / 16);
        // The new map is built in full from the old m before it is assigned, so m.W and m.H on the
        // right still hold the sizes before pooling.
        m = {proj_ref::pool_2d(m.v, m.W, m.H, proj_ref::POOL_AVG, k, k, k, k), m.W / k, m.H / k, m.C, m.N};
    }
    return channel_norm(m, W.w("v.msfa.norm.weight"));
}

// The whole encoder; raw planar [S, S, 3, N]. Rows [D, tokens] per image.
vecd encoder_reference(const projector_weights & W, const std::vector<block_desc> & blocks, const fmap & raw) {
    const auto has = [&](const block_desc & b, const char * p) { return W.has(block_name(b, p)); };
    const auto w = [&](const block_desc & b, const char * p) { return W.w(block_name(b, p)); };
    const auto norm = [&](const fmap & m, const block_desc & b, const char * p) {
        // A missing norm leaves the map unchanged. The first block of stage 2 has a depthwise
        // start without one, and the attention block of stage 3 has none at all.
        return has(b, p) ? channel_norm(m, w(b, p)) : m;
    };
    // Weights come back as flat arrays, so kernel sizes and channel counts are read from the block
    // list. Index 0 is the kernel's width and index 3 its output channels; an unlisted part gives
    // 0.
    const auto ne = [&](const block_desc & b, const char * p, size_t i) {
        for (const tensor_desc & t : b.tensors) {
            if (t.part == p) {
                return t.ne[i];
            }
        }
        return (int64_t) 0;
    };
    // Halves the picture with rounding up, so 256 becomes 128. The bias added next has to go in
    // before the norm, which is not linear.
    fmap cur = conv(same(raw, 3, 2), W.w("v.conv_stem.conv.weight"), 3, 8, 2, 0);
    const vecd bias = W.w("v.conv_stem.conv.bias");
    for (int64_t n = 0; n < cur.N; ++n) {
        for (int64_t c = 0; c < cur.C; ++c) {
            for (int64_t p = 0; p < cur.W * cur.H; ++p) {
                cur.v[(size_t) ((n * cur.C + c) * cur.W * cur.H + p)] += bias[(size_t) c];
            }
        }
    }
    cur = gelu(channel_norm(cur, W.w("v.conv_stem.bn.weight")));

    // Taken from the last block in the list, so that one has to belong to the highest stage.
    const int n_stages = blocks.back().stage + 1;
    std::vector<fmap> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const block_desc & b = blocks[i];
        // Edge and inverted residual blocks obey this stride. The attention branch does not read
        // it, so a stage must open with one of the other kinds for its map to be halved.
        const int s = b.index == 0 ? 2 : 1;   // the first block of every stage halves the map
        const fmap x = cur;
        if (has(b, "conv_exp.weight")) {
            const int64_t k = ne(b, "conv_exp.weight", 0);
            const int64_t oc = ne(b, "conv_exp.weight", 3);
            // The stride picks the padding: a strided convolution pads as "same" does, possibly
            // unevenly, while an unstrided one pads k / 2 on all sides, 1 for k = 3, and keeps the
            // size.
            cur = s == 2 ? conv(same(x, k, 2), w(b, "conv_exp.weight"), k, oc, 2, 0)
                         : conv(x, w(b, "conv_exp.weight"), k, oc, 1, (int) k / 2);
            cur = gelu(norm(cur, b, "bn1.weight"));
            cur = norm(conv(cur, w(b, "conv_pwl.weight"), 1, ne(b, "conv_pwl.weight", 3), 1, 0), b, "bn2.weight");
            // The stride is tested as well as the shape. Block 0.1 keeps 8 channels at stride 1
            // and gets the shortcut; block 0.0 halves its map and does not.
            if (s == 1 && same_shape(cur, x)) {
                cur = plus(cur, x);
            }
        } else if (has(b, "attn.query.proj.weight")) {
            const fmap xn = norm(x, b, "norm.weight");
            const fmap q = conv(xn, w(b, "attn.query.proj.weight"), 1, ne(b, "attn.query.proj.weight", 3), 1, 0);
            // Keys and values take the same route with their own weights: an optional depthwise
            // step of stride 2 with its norm, then a 1 x 1 projection. Queries skip the
            // down-sampling, so the output covers the full map.
            const auto kv = [&](const char * down, const char * nrm, const char * proj) {
                fmap m = xn;
                if (has(b, down)) {
                    const int64_t k = ne(b, down, 0);
                    m = norm(depthwise(same(m, k, 2), w(b, down), k, 2, 0), b, nrm);
                }
                return conv(m, w(b, proj), 1, ne(b, proj, 3), 1, 0);
            };
            const fmap k = kv("attn.key.down_conv.weight", "attn.key.norm.weight", "attn.key.proj.weight");
            const fmap v = kv("attn.value.down_conv.weight", "attn.value.norm.weight", "attn.value.proj.weight");
            cur = conv(mqa(q, k, v), w(b, "attn.output.proj.weight"), 1, ne(b, "attn.output.proj.weight", 3), 1, 0);
            if (has(b, "layer_scale.gamma")) {
                cur = scaled(cur, w(b, "layer_scale.gamma"));
            }
            // The shortcut is added without a shape check: mqa returns the query map's size, and
            // the output projection must bring back the channel count of x. It adds x itself, not
            // the normalised xn.
            cur = plus(cur, x);
        } else {
            if (has(b, "dw_start.conv.weight")) {
                const int64_t k = ne(b, "dw_start.conv.weight", 0);
                // Runs at stride 1 even in a block that halves the map, because the halving is
                // left to dw_mid. No GELU follows this step.
                cur = norm(depthwise(cur, w(b, "dw_start.conv.weight"), k, 1, (int) k / 2), b, "dw_start.bn.weight");
            }
            cur = conv(cur, w(b, "pw_exp.conv.weight"), 1, ne(b, "pw_exp.conv.weight", 3), 1, 0);
            cur = gelu(norm(cur, b, "pw_exp.bn.weight"));
            if (has(b, "dw_mid.conv.weight")) {
                const int64_t k = ne(b, "dw_mid.conv.weight", 0);
                // A first block without this step would keep its size, as nothing else in the
                // branch has a stride.
                cur = s == 2 ? depthwise(same(cur, k, 2), w(b, "dw_mid.conv.weight"), k, 2, 0)
                             : depthwise(cur, w(b, "dw_mid.conv.weight"), k, 1, (int) k / 2);
                cur = gelu(norm(cur, b, "dw_mid.bn.weight"));
            }
            cur = conv(cur, w(b, "pw_proj.conv.weight"), 1, ne(b, "pw_proj.conv.weight", 3), 1, 0);
            cur = norm(cur, b, "pw_proj.bn.weight");
            if (has(b, "layer_scale.gamma")) {
                cur = scaled(cur, w(b, "layer_scale.gamma"));
            }
            // Only the shape decides here. Block 1.1 maps 12 channels to 12 at full size and gets
            // the shortcut, while block 1.0 both halves the map and widens 8 channels to 12.
            if (same_shape(cur, x)) {
                cur = plus(cur, x);
            }
        }
        // one stage keeps its last block; four keep the last blocks of the third and fourth
        const bool stage_end = i + 1 == blocks.size() || blocks[i + 1].stage != b.stage;
        // With four stages, stage 2 is pushed first and is twice as wide as stage 3, so it becomes
        // the map that sets the fusion's resolution.
        if (stage_end && (n_stages == 1 || b.stage >= 2)) {
            kept.push_back(cur);
        }
    }
    const fmap m = pool_reference(W, fusion_reference(W, kept));

    vecd out;
    for (int64_t n = 0; n < m.N; ++n) {
        vecd rows;
        for (int64_t p = 0; p < m.W * m.H; ++p) {
            for (int64_t c = 0; c < m.C; ++c) {
                // Turns planes into rows: all channels of one pixel end up next to each other,
                // pixels running row by row. The factor is sqrt(16) = 4.
                rows.push_back(m.v[(size_t) ((n * m.C + c) * m.W * m.H + p)] * std::sqrt((double) E));
            }
        }
        rows = proj_ref::mul_rows(proj_ref::rms_norm(rows, E, 1e-6), W.w("mm.soft_emb_norm.weight"));
        // The second RMS norm acts on the projected D features and has no weight, unlike the
        // first. Both steps work on rows, so they must come after the reordering above.
        rows = proj_ref::rms_norm(proj_ref::mul_mat(W.w("mm.input_projection.weight"), E, D, rows), D, 1e-6);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

// Planar values through half precision, which the stem's half kernel reads.
std::vector<float> raw_planes(int64_t side, int64_t n, uint64_t seed) {
    std::vector<float> v = random_uniform((size_t) (side * side * 3 * n), -1.0f, 1.0f, seed);
    for (float & x : v) {
        x = (float) half(x);
    }
    return v;
}

mtmd_image_f32_batch make_batch(int64_t side, const std::vector<float> & planes, int64_t n) {
    // Pictures are square and all n share one side, laid out one after another in planes.
    return planar_batch((int) side, (int) side, planes, (int) n);
}

fmap as_map(const std::vector<float> & planes, int64_t side, int64_t n) {
    return {proj_ref::to_double(planes), side, side, 3, n};
}

TEST(MobilenetV5Encoder, EncodeAgreesWithTheReference) {
    // 256 pixels shrink to 16 by stage 2 and 8 by stage 3 and need no pooling; 512 give 32 and 16,
    // pooled to 16. Both end with 16 * 16 = 256 tokens.
    const struct {
        const char * what;
        uint32_t side, patch;   // the picture's side (the model's image size) and its patch size
        nabla_type stem_type;
    } cases[] = {
        {"four stages fused at 16x16: no pooling", 256, 1, NABLA_TYPE_F32},
        {"four stages fused at 32x32: pooled 2x2", 512, 2, NABLA_TYPE_F32},
        {"a half-precision stem kernel", 256, 1, NABLA_TYPE_F16},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<block_desc> blocks = four_stages();
        projector_weights W(encoder_file(blocks, 32, c.side, c.patch, c.stem_type, 7));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 64;
        const std::vector<float> raw = raw_planes(c.side, 1, 11);
        const vecd want = encoder_reference(W, blocks, as_map(raw, c.side, 1));
        mtmd_image_f32_batch batch = make_batch(c.side, raw, 1);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(n_rows, 256);
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) D);
        // Filled with NAN so that a slot the encode leaves unwritten cannot pass for a computed
        // value.
        std::vector<float> got((size_t) n_rows * (size_t) D, NAN);
        // Declared before sc, so it is destroyed after it.
        mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
        mtmd_subctx sc(model, backends, mtmd_subctx_params{});
        ASSERT_TRUE(sc.encode_simple(2, batch, got));
        EXPECT_LT(rel_err(got, want), k_encoder_tolerance);
    }
}

// Same padding keeps ceil(n / 2) outputs on odd sides through the stem and every strided block.
TEST(MobilenetV5Encoder, OddSidesGiveHalfRoundedUp) {
    // The stride-2 steps in this model are the stem and one block: 61 goes to 31 and then 16, and
    // 27 to 14 and then 7. 125 goes to 63 and 32, which pooling brings to 16.
    const struct {
        const char * what;
        int64_t side;
        int64_t stem, grid;   // the stem's side and the output grid's
    } cases[] = {
        {"61: 31 after the stem, a 16x16 map", 61, 31, 16},
        {"62: 31 after the stem, a 16x16 map", 62, 31, 16},
        {"125: 63 after the stem, 32 pooled to 16", 125, 63, 16},
        {"27: 14 after the stem, a 7x7 map", 27, 14, 7},
    };
    const std::vector<block_desc> blocks = one_stage();
    projector_weights W(encoder_file(blocks, 16, 64, 1, NABLA_TYPE_F32, 5));
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_graph_env env(W.model(), 0);
        const std::vector<float> raw = raw_planes(c.side, 2, 13);
        // Two different pictures go through in one batch, which checks that the images stay apart;
        // the reference loops over them one by one.
        const std::vector<float> got = env.run_model(make_batch(c.side, raw, 2), {{"inp_raw", raw}});
        const std::vector<std::string> & names = env.node_names();
        EXPECT_NE(std::find(names.begin(), names.end(), "stem_out"), names.end());
        // The output is [features, tokens, images, 1], for example [24, 256, 2, 1] for a 16 x 16
        // grid and 49 tokens for the 7 x 7 one.
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{D, c.grid * c.grid, 2, 1}));
        EXPECT_LT(rel_err(got, encoder_reference(W, blocks, as_map(raw, c.side, 2))), k_encoder_tolerance);
    }
    // the stem's own side
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_graph_env env(W.model(), 0);
        const std::vector<float> raw = raw_planes(c.side, 1, 17);
        const std::vector<float> got = env.run(
            [](mtmd_graph & g) {
                mtmd_graph_mobilenetv5 m(g);
                nabla_tensor * inp = g.build_inp_raw(3);
                // The padding is already part of the input, so the convolution gets 0 for its own.
                // The graph stops here, before the bias, norm and GELU, so the tensor shows the
                // size after the padded stem alone.
                return nabla_conv_2d_direct(g.ctx0, mtmd_named_tensor(g.model, "v.conv_stem.conv.weight"),
                                            m.pad_same(inp, 3, 2), 2, 2, 0, 0, 1, 1);
            },
            {{"inp_raw", raw}}, (int) c.side, (int) c.side);
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{c.stem, c.stem, 8, 1}));
        const fmap want = conv(same(as_map(raw, c.side, 1), 3, 2), W.w("v.conv_stem.conv.weight"), 3, 8, 2, 0);
        // A single convolution without any GELU, so a far tighter bound holds than for the whole
        // encoder.
        EXPECT_LT(rel_err(got, want.v), 1e-5);
    }
}

// The fusion and the pooling run alone on maps of the sizes a model could hand them.
TEST(MobilenetV5Encoder, FusionAndPoolingAgreeWithTheReference) {
    // The blocks in this file are not run; it is used for its fusion and pooling weights, which
    // expect 32 input channels in total.
    projector_weights W(encoder_file(four_stages(), 32, 256, 1, NABLA_TYPE_F32, 9));
    const struct {
        const char * what;
        std::vector<int64_t> sides;   // the kept maps, 32 channels between them
        int64_t out_side;
    } cases[] = {
        {"64x64 fused with 32x32 doubles the smaller, pooled 4x4", {64, 32}, 16},
        {"32x32 alone pools 2x2 to 16x16", {32}, 16},
        {"16x16 with 8x8 is not pooled", {16, 8}, 16},
        {"12x12 with 6x6 stays 12x12", {12, 6}, 12},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_graph_env env(W.model(), 0);
        std::map<std::string, std::vector<float>> inputs;
        std::vector<fmap> maps;
        // One map carries all 32 channels and two carry 16 each, so the total fits the fusion
        // kernel in both cases.
        const int64_t ch = 32 / (int64_t) c.sides.size();
        for (size_t i = 0; i < c.sides.size(); ++i) {
            const int64_t s = c.sides[i];
            const std::vector<float> v = random_uniform((size_t) (s * s * ch), -1.0f, 1.0f, 20 + i);
            // The key must match the name given to the input tensor inside the graph function
            // below, as that is how the values find their tensor.
            inputs["kept_" + std::to_string(i)] = v;
            maps.push_back({proj_ref::to_double(v), s, s, ch, 1});
        }
        const std::vector<int64_t> sides = c.sides;
        const std::vector<float> got = env.run(
            [sides, ch](mtmd_graph & g) {
                mtmd_graph_mobilenetv5 m(g);
                std::vector<nabla_tensor *> kept;
                for (size_t i = 0; i < sides.size(); ++i) {
                    nabla_tensor * t = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, sides[i], sides[i], ch, 1);
                    nabla_set_name(t, ("kept_" + std::to_string(i)).c_str());
                    nabla_set_input(t);
                    kept.push_back(t);
                }
                return m.pool_to_grid(m.fuse(kept));
            },
            inputs);
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{c.out_side, c.out_side, E, 1}));
        EXPECT_LT(rel_err(got, pool_reference(W, fusion_reference(W, maps)).v), 1e-4);
    }
}

TEST(MobilenetV5Encoder, RefusesMapsItCannotFuseOrPool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_weights W(encoder_file(four_stages(), 32, 256, 1, NABLA_TYPE_F32, 9));
    // 48 % 32 leaves 16 and 40 % 16 leaves 8, so neither factor is whole. The messages are regular
    // expressions, which is why the parentheses in the last one are escaped.
    const struct {
        const char * what;
        std::vector<int64_t> sides;
        const char * message;
    } cases[] = {
        {"48x48 with 32x32", {48, 32}, "high_res_w % feat_w == 0"},
        {"40x40 cannot pool to 16x16", {40}, "current_w % target_out_res == 0"},
        {"nothing kept", {}, "!kept.empty\\(\\)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_graph_env env(W.model(), 0);
        const std::vector<int64_t> sides = c.sides;
        const auto body = [sides](mtmd_graph & g) {
            mtmd_graph_mobilenetv5 m(g);
            std::vector<nabla_tensor *> kept;
            for (const int64_t s : sides) {
                // With no sides the loop body does not run, so the division by sides.size() is not
                // reached with zero.
                kept.push_back(nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, s, s, 32 / (int64_t) sides.size(), 1));
            }
            return m.pool_to_grid(m.fuse(kept));
        };
        EXPECT_DEATH(env.run(body, {}), c.message);
    }
    // a whole model whose kept maps do not divide: 200 gives 13x13 and 7x7
    {
        // 200 becomes 100 after the stem, then 50, 25, 13 and 7 through the stages. The last two
        // are kept, and 13 % 7 is 6.
        projector_graph_env env(W.model(), 0);
        const std::vector<float> raw((size_t) (200 * 200 * 3), 0.5f);
        EXPECT_DEATH(env.run_model(make_batch(200, raw, 1), {}), "high_res_w % feat_w == 0");
    }
    // a width other than the model's
    {
        projector_file f = encoder_file(one_stage(), 16, 64, 1, NABLA_TYPE_F32, 9);
        // Three tensors change together so that the projection, its norm and the norm after
        // pooling agree on 12 channels. The mismatch then shows only against the model's declared
        // width of 16.
        f.add_tensor("v.msfa.ffn.pw_proj.conv.weight", NABLA_TYPE_F32, {1, 1, X, 12});
        f.add_tensor("v.msfa.ffn.pw_proj.bn.weight", NABLA_TYPE_F32, {12});
        f.add_tensor("v.msfa.norm.weight", NABLA_TYPE_F32, {12});
        projector_weights W2(std::move(f));
        projector_graph_env env(W2.model(), 0);
        const std::vector<float> raw((size_t) (32 * 32 * 3), 0.5f);
        EXPECT_DEATH(env.run_model(make_batch(32, raw, 1), {}), "C == hparams.n_embd");
    }
}

}   // namespace
