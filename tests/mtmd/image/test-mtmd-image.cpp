// Image buffers and resizing, checked against a plain per-pixel model of the fixed-point
// resampler written here from its definition (weights in double, quantised to the 22-bit scale,
// 32-bit sums), and against direct float formulas for the conversions.
#include "image/mtmd-image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fills an nx by ny image of three bytes per pixel from the seed alone. The standard fixes the
// sequence of std::mt19937, so a failing case comes back with the same bytes on another platform.
// Two of the eight values of r give 0 or 255 without a second draw; the other six take the low
// byte of a fresh draw.
mtmd_image_u8 random_image(int32_t nx, int32_t ny, uint32_t seed) {
    mtmd_image_u8 img;
    img.nx = nx;
    img.ny = ny;
    img.buf.resize((size_t) nx * ny * 3);
    std::mt19937 rng(seed);
    for (uint8_t & b : img.buf) {
        // extremes are frequent so that the overshooting lobes have something to clamp
        const uint32_t r = rng() % 8;
        b = r == 0 ? 0 : r == 1 ? 255 : (uint8_t) (rng() & 255);
    }
    return img;
}

// ---- the model: one axis at a time, weights recomputed for every output sample ----

double kernel(int algo, double x) {
    // Algo 0 is a triangle, 1 a cubic with a = -0.5, and any other number a sinc windowed to three
    // lobes. The last two go below zero: the cubic gives 0.5625 at t = 0.5 but -0.0625 at t = 1.5,
    // so weighted sums can leave the byte range.
    const double t = std::fabs(x);
    if (algo == 0) {
        return t < 1 ? 1 - t : 0;
    }
    if (algo == 1) {
        const double a = -0.5;
        if (t < 1) {
            return ((a + 2) * t - (a + 3)) * t * t + 1;
        }
        if (t < 2) {
            return a * (((t - 5) * t + 8) * t - 4);
        }
        return 0;
    }
    if (x < -3 || x >= 3) {
        return 0;
    }
    const double pi = 3.141592653589793;
    // The y == 0 branch returns the limit 1 and avoids dividing 0 by 0 at the centre.
    const auto sinc = [pi](double y) { return y == 0 ? 1.0 : std::sin(pi * y) / (pi * y); };
    return sinc(x) * sinc(x / 3);
}

// Row i of w holds the weights of output sample i for count[i] consecutive input samples,
// beginning at first[i]. Windows are cut at the image edges, so rows can differ in length.
struct axis_weights {
    std::vector<int> first, count;
    std::vector<std::vector<double>> w;
};

axis_weights weights_for(int in, int out, int algo) {
    const double scale = (double) in / out;
    // When shrinking, the kernel is stretched by the scale so that it spans the inputs behind each
    // output; when enlarging it keeps its own width. For 4 to 2 with algo 0, scale, fs and support
    // are all 2.
    const double fs = scale > 1 ? scale : 1;
    const double support = (algo == 0 ? 1.0 : algo == 1 ? 2.0 : 3.0) * fs;
    axis_weights a;
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        // The window is rounded to whole samples and cut to [0, in). Output 0 of 4 to 2 has center
        // 1, so lo is max(0, (int) -0.5) = 0 and hi is (int) 3.5 = 3.
        const int lo = std::max(0, (int) (center - support + 0.5));
        const int hi = std::min(in, (int) (center + support + 0.5));
        std::vector<double> w;
        double sum = 0;
        for (int x = lo; x < hi; ++x) {
            w.push_back(kernel(algo, (x - center + 0.5) * (1.0 / fs)));
            sum += w.back();
        }
        // Dividing by the sum makes the row add up to 1 even where an edge cut part of the kernel
        // off. In the 4 to 2 example 0.75, 0.75 and 0.25 sum to 1.75 and become 3/7, 3/7 and 1/7.
        if (sum != 0) {
            for (double & v : w) {
                v /= sum;
            }
        }
        a.first.push_back(lo);
        a.count.push_back(hi - lo);
        a.w.push_back(w);
    }
    return a;
}

// Picks the number of fractional bits the weights keep. Without torch that is 22. With torch it is
// the largest count, up to 22, at which the greatest weight still rounds to less than 32768 and so
// fits a signed 16-bit value. A greatest weight of 3/7 gives 28087 at 16 bits and 56174 at 17, so
// the answer is 16.
int precision_for(const axis_weights & a, bool torch) {
    if (!torch) {
        return 22;
    }
    double m = 0;
    for (const auto & row : a.w) {
        for (double v : row) {
            m = std::max(m, v);
        }
    }
    for (int p = 0; p < 22; ++p) {
        if (std::trunc(m * std::pow(2.0, p + 1) + 0.5) >= 32768) {
            return p;
        }
    }
    return 22;
}

std::vector<std::vector<int64_t>> fixed_weights(const axis_weights & a, bool torch) {
    const int p = precision_for(a, torch);
    std::vector<std::vector<int64_t>> f;
    for (const auto & row : a.w) {
        std::vector<int64_t> r;
        for (double v : row) {
            // Rounds half away from zero at p bits, then scales up to 22 bits so that to_byte can
            // serve both modes. With p = 16, 3/7 becomes 28087 and is stored as 28087 * 64 =
            // 1797568.
            r.push_back((int64_t) std::trunc(v * std::pow(2.0, p) + (v < 0 ? -0.5 : 0.5)) * ((int64_t) 1 << (22 - p)));
        }
        f.push_back(r);
    }
    return f;
}

uint8_t to_byte(int64_t acc) {
    // Integer division truncates towards zero, so the negative branch adds 2^22 - 1 before
    // dividing: acc = -1 gives -1, which the clamp then turns into 0.
    const int64_t v = acc >= 0 ? acc / (1 << 22) : -((-acc + (1 << 22) - 1) / (1 << 22));   // floor
    return (uint8_t) std::min<int64_t>(255, std::max<int64_t>(0, v));
}

// Resamples along x (horizontal) or y with the fixed-point weights; pixel (x, y, c) layout.
mtmd_image_u8 model_pass(const mtmd_image_u8 & src, int out, bool along_x, int algo, bool torch) {
    const int in = along_x ? src.nx : src.ny;
    // The weights depend only on the position along the resampled axis, so one table serves the
    // whole pass. The other dimension keeps its size.
    const axis_weights a = weights_for(in, out, algo);
    const auto f = fixed_weights(a, torch);
    mtmd_image_u8 dst;
    dst.nx = along_x ? out : src.nx;
    dst.ny = along_x ? src.ny : out;
    dst.buf.assign((size_t) dst.nx * dst.ny * 3, 0);
    for (int y = 0; y < dst.ny; ++y) {
        for (int x = 0; x < dst.nx; ++x) {
            const int i = along_x ? x : y;
            for (int c = 0; c < 3; ++c) {
                // Starting at half of 2^22 turns the floor in to_byte into rounding to nearest.
                // Pixels 10 and 21 at weight 1/2 each average 15.5 and come out as 16.
                int64_t acc = 1 << 21;
                for (int j = 0; j < a.count[(size_t) i]; ++j) {
                    const int s = a.first[(size_t) i] + j;
                    const int sx = along_x ? s : x, sy = along_x ? y : s;
                    acc += f[(size_t) i][(size_t) j] * src.buf[((size_t) sy * src.nx + sx) * 3 + c];
                }
                dst.buf[((size_t) y * dst.nx + x) * 3 + c] = to_byte(acc);
            }
        }
    }
    return dst;
}

mtmd_image_u8 model_resize(const mtmd_image_u8 & src, int w, int h, int algo, bool torch) {
    // The horizontal pass runs first and its result is rounded to bytes before the vertical pass
    // reads it, so swapping the two could change pixels. An axis that keeps its size is skipped.
    mtmd_image_u8 cur = src;
    if (w != src.nx) {
        cur = model_pass(cur, w, true, algo, torch);
    }
    if (h != src.ny) {
        cur = model_pass(cur, h, false, algo, torch);
    }
    return cur;
}

// The source is sx by sy and the target dx by dy. The algo number goes to both the model and the
// resizer, so 0, 1 and 2 must select the same kernels in both.
struct resize_case {
    int algo;
    bool torch;
    int sx, sy, dx, dy;
};

TEST(MtmdImage, ResamplerMatchesTheModelBitForBit) {
    // The cases mix enlarging, shrinking, a single changed axis and images one or two pixels wide.
    // None pairs algo 2 with torch, since the resizer aborts on that pair, as
    // ProgrammingErrorsAreFatal checks.
    const resize_case cases[] = {
        {0, false, 37, 23, 80, 51},
        {0, false, 97, 61, 20, 13},
        {0, true, 97, 61, 20, 13},
        {0, true, 16, 16, 50, 7},
        {1, false, 37, 23, 80, 51},
        {1, false, 203, 111, 45, 29},
        {1, true, 203, 111, 45, 29},
        {1, true, 30, 40, 31, 40},
        {1, false, 60, 21, 60, 77},
        {1, false, 121, 9, 33, 9},
        {2, false, 37, 23, 80, 51},
        {2, false, 203, 111, 45, 29},
        {2, false, 64, 64, 64, 17},
        {2, false, 5, 70, 123, 70},
        {1, false, 1, 1, 9, 4},
        {0, false, 2, 1, 1, 1},
        {1, false, 300, 2, 7, 1},
        {2, false, 41, 300, 3, 299},
        // large enough to be split over threads
        {1, false, 1200, 800, 300, 200},
        {1, true, 1200, 800, 300, 200},
        {2, false, 300, 200, 1000, 900},
    };
    uint32_t seed = 1;
    for (const resize_case & c : cases) {
        // The seed advances with each case, so inserting a case changes the pixels of those after
        // it.
        const mtmd_image_u8 src = random_image(c.sx, c.sy, seed++);
        mtmd_image_u8 got;
        mtmd_image_resize(src, got, c.dx, c.dy, {c.algo, c.torch});
        const mtmd_image_u8 want = model_resize(src, c.dx, c.dy, c.algo, c.torch);
        const std::string what = std::to_string(c.algo) + (c.torch ? " torch " : " ") + std::to_string(c.sx) + "x" +
                                 std::to_string(c.sy) + " -> " + std::to_string(c.dx) + "x" + std::to_string(c.dy);
        ASSERT_EQ(got.nx, c.dx) << what;
        ASSERT_EQ(got.ny, c.dy) << what;
        ASSERT_EQ(got.buf, want.buf) << what;
    }
}

// Both weights are exactly 1/2, so the channels average 15.5, 0.5 and 252.5. The expected 16, 1
// and 253 show that halves round up.
TEST(MtmdImage, BilinearHalvingOfTwoPixelsIsTheirRoundedMean) {
    mtmd_image_u8 src;
    src.nx = 2;
    src.ny = 1;
    src.buf = {10, 0, 255, 21, 1, 250};
    mtmd_image_u8 got;
    mtmd_image_resize(src, got, 1, 1, {RESIZE_ALGO_BILINEAR, false});
    EXPECT_EQ(got.buf, (std::vector<uint8_t>{16, 1, 253}));
}

TEST(MtmdImage, TorchFourToTwoBilinearUsesSixteenFractionalBits) {
    const mtmd_resample_table torch = mtmd_resample_coeffs(4, 2, {RESIZE_ALGO_BILINEAR, true});
    const mtmd_resample_table full = mtmd_resample_coeffs(4, 2, {RESIZE_ALGO_BILINEAR, false});
    // weights 3/7, 3/7, 1/7 for the first output
    const double w[3] = {3.0 / 7, 3.0 / 7, 1.0 / 7};
    ASSERT_EQ(torch.n[0], 3);
    for (int j = 0; j < 3; ++j) {
        // The torch weight is rounded at 16 bits and then multiplied by 64 to reach the 22-bit
        // scale, while the other table rounds once at 22 bits. For 3/7 that gives 1797568 against
        // 1797559, so the two modes cannot be confused here.
        EXPECT_EQ(torch.coef[(size_t) j], (int32_t) std::trunc(w[j] * 65536 + 0.5) * 64) << j;
        EXPECT_EQ(full.coef[(size_t) j], (int32_t) std::trunc(w[j] * 4194304 + 0.5)) << j;
    }
    for (const int32_t c : torch.coef) {
        EXPECT_EQ(c % 64, 0);
    }
}

TEST(MtmdImage, SameSizeCopiesThePixels) {
    const mtmd_image_u8 src = random_image(13, 7, 99);
    // No kernel may alter the pixels when the size stays the same.
    for (int algo = 0; algo < 3; ++algo) {
        mtmd_image_u8 got;
        mtmd_image_resize(src, got, 13, 7, {algo, false});
        EXPECT_EQ(got.buf, src.buf);
    }
}

TEST(MtmdImage, ResizeTargetsOutsideTheRangeThrow) {
    const mtmd_image_u8 src = random_image(2, 10, 5);
    // Valid targets run from 1 to 65536 on each axis. The "0x10" in the first message is width 0
    // and height 10, not a hexadecimal number.
    const struct {
        int w, h;
        const char * text;
    } bad[] = {
        {0, 10, "resize target 0x10 is out of range (max 65536)"},
        {65537, 10, "resize target 65537x10 is out of range (max 65536)"},
        {4, -1, "resize target 4x-1 is out of range (max 65536)"},
    };
    for (const auto & b : bad) {
        mtmd_image_u8 dst;
        try {
            mtmd_image_resize(src, dst, b.w, b.h, {RESIZE_ALGO_BICUBIC, false});
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
    // The upper limit itself is accepted. Keeping the source height of 10 holds the result to
    // about 2 MB.
    mtmd_image_u8 wide;
    mtmd_image_resize(src, wide, 65536, 10, {RESIZE_ALGO_BILINEAR, false});
    EXPECT_EQ(wide.nx, 65536);
    EXPECT_EQ(wide.buf.size(), (size_t) 65536 * 10 * 3);
}

TEST(MtmdImage, PlaceholdersKeepTheirSizeAndRefusePixelReads) {
    mtmd_image_u8 ph;
    // A placeholder has a size but no pixels. Plain resizing and data() throw on it, while fit,
    // crop and float conversion pass on the resulting size with an empty buffer.
    mtmd_image_u8_set_size(ph, {100, 50}, true);
    mtmd_image_u8 dst;
    EXPECT_THROW(mtmd_image_resize(ph, dst, 10, 10, {}), std::runtime_error);
    try {
        ph.data();
        ADD_FAILURE() << "a placeholder gave pixels";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "this mtmd_image_u8 is a placeholder");
    }
    // An image that was never given a size is refused as well, although it is not marked as a
    // placeholder.
    mtmd_image_u8 empty;
    EXPECT_THROW(mtmd_image_resize(empty, dst, 10, 10, {}), std::runtime_error);
    mtmd_image_resize_fit(ph, dst, {64, 64}, {}, PAD_MODE_FIT_CEIL, {1, 2, 3});
    EXPECT_EQ(dst.nx, 64);
    EXPECT_EQ(dst.ny, 64);
    EXPECT_TRUE(dst.buf.empty());
    const mtmd_image_u8 c = mtmd_image_crop(ph, 10, 10, 5, 6);
    EXPECT_EQ(c.nx, 5);
    EXPECT_EQ(c.ny, 6);
    EXPECT_TRUE(c.buf.empty());
    mtmd_image_f32 f;
    mtmd_image_to_f32(ph, f);
    EXPECT_EQ(f.nx(), 100);
    EXPECT_EQ(f.ny(), 50);
    EXPECT_THROW(f.data(), std::runtime_error);
}

TEST(MtmdImage, FitPlacesTheResizedPictureInThePaddedBox) {
    const mtmd_image_u8 src = random_image(100, 50, 7);
    const mtmd_pad_colour pad = {9, 200, 31};
    for (const mtmd_pad_mode mode : {PAD_MODE_FIT_CEIL, PAD_MODE_FIT_ROUND}) {
        mtmd_image_u8 dst;
        mtmd_image_resize_fit(src, dst, {64, 64}, {RESIZE_ALGO_BICUBIC, false}, mode, pad);
        ASSERT_EQ(dst.nx, 64);
        ASSERT_EQ(dst.ny, 64);
        // Fitting 100x50 into 64x64 scales by 0.64 to exactly 64x32, so the ceil and round modes
        // must agree. The spare 32 rows are split evenly, which puts the picture in rows 16 to 47.
        const mtmd_image_u8 inner = model_resize(src, 64, 32, 1, false);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const uint8_t want = (y >= 16 && y < 48) ? inner.buf[((size_t) (y - 16) * 64 + x) * 3 + c] : pad[c];
                    ASSERT_EQ(dst.buf[((size_t) y * 64 + x) * 3 + c], want) << mode << " " << x << " " << y;
                }
            }
        }
    }
    // Stretching fills the whole box and ignores the aspect ratio, so no pad colour may show.
    mtmd_image_u8 stretched;
    mtmd_image_resize_fit(src, stretched, {64, 64}, {RESIZE_ALGO_BILINEAR, false}, PAD_MODE_STRETCH, pad);
    EXPECT_EQ(stretched.buf, model_resize(src, 64, 64, 0, false).buf);
}

TEST(MtmdImage, CropsAndPastesCopyTheRightPixels) {
    const mtmd_image_u8 src = random_image(9, 7, 3);
    const auto px = [](const mtmd_image_u8 & im, int x, int y, int c) {
        return im.buf[((size_t) y * im.nx + x) * 3 + c];
    };
    const mtmd_image_u8 crop = mtmd_image_crop(src, 2, 3, 5, 4);
    // This window covers columns -2 to 3 and rows 4 to 8 of a 9x7 source, so two columns on the
    // left and two rows at the bottom fall outside and must be 0.
    const mtmd_image_u8 padded = mtmd_image_crop_padded(src, -2, 4, 6, 5);
    mtmd_image_u8 canvas = random_image(6, 6, 4);
    const mtmd_image_u8 before = canvas;
    // Pasting at x = -3 drops the first three source columns, and y = 2 leaves the top two canvas
    // rows as they were in the copy taken before.
    mtmd_image_paste(canvas, src, -3, 2);
    for (int c = 0; c < 3; ++c) {
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x) {
                EXPECT_EQ(px(crop, x, y, c), px(src, x + 2, y + 3, c));
            }
        }
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 6; ++x) {
                const int sx = x - 2, sy = y + 4;
                const bool inside = sx >= 0 && sx < 9 && sy < 7;
                EXPECT_EQ(px(padded, x, y, c), inside ? px(src, sx, sy, c) : 0) << x << " " << y;
            }
        }
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 6; ++x) {
                const bool inside = y >= 2 && x + 3 < 9;
                EXPECT_EQ(px(canvas, x, y, c), inside ? px(src, x + 3, y - 2, c) : px(before, x, y, c));
            }
        }
    }
}

TEST(MtmdImage, FloatConversionsFollowTheirFormulas) {
    const mtmd_image_u8 src = random_image(11, 6, 8);
    const std::array<float, 3> mean = {0.48f, 0.45f, 0.4f};
    const std::array<float, 3> stdv = {0.26f, 0.26f, 0.27f};
    mtmd_image_f32 conv;
    mtmd_image_to_f32(src, conv);
    mtmd_image_normalize(conv, mean, stdv);
    for (size_t i = 0; i < src.buf.size(); ++i) {
        // Exact equality holds only while the division, subtraction and scaling are done in this
        // order in float.
        ASSERT_EQ(conv.buf[i], ((float) src.buf[i] / 255.0f - mean[i % 3]) / stdv[i % 3]);
    }
    mtmd_image_f32 same;
    mtmd_image_resize_bilinear_f32(src, same, 11, 6, mean, stdv);
    EXPECT_EQ(same.nx(), 11);
    EXPECT_EQ(same.buf, conv.buf);

    // a different size against the half-pixel formula in double (the float result is close)
    const int w = 17, h = 4;
    mtmd_image_f32 got;
    mtmd_image_resize_bilinear_f32(src, got, w, h, mean, stdv);
    ASSERT_EQ(got.buf.size(), (size_t) w * h * 3);
    const auto n = [&](int x, int y, int c) { return conv.buf[((size_t) y * 11 + x) * 3 + c]; };
    for (int y = 0; y < h; ++y) {
        const double sy = 6.0 / h * (y + 0.5) - 0.5;
        // The two neighbours are clamped but the fraction comes from the unclamped floor. At x =
        // 0, sx is about -0.18, both neighbours become column 0 and the fraction no longer
        // matters.
        const int y0 = std::clamp((int) std::floor(sy), 0, 5), y1 = std::clamp((int) std::floor(sy) + 1, 0, 5);
        const double ty = sy - std::floor(sy);
        for (int x = 0; x < w; ++x) {
            const double sx = 11.0 / w * (x + 0.5) - 0.5;
            const int x0 = std::clamp((int) std::floor(sx), 0, 10), x1 = std::clamp((int) std::floor(sx) + 1, 0, 10);
            const double tx = sx - std::floor(sx);
            for (int c = 0; c < 3; ++c) {
                const double top = n(x0, y0, c) + (n(x1, y0, c) - n(x0, y0, c)) * tx;
                const double bot = n(x0, y1, c) + (n(x1, y1, c) - n(x0, y1, c)) * tx;
                EXPECT_NEAR(got.buf[((size_t) y * w + x) * 3 + c], top + (bot - top) * ty, 1e-5) << x << " " << y;
            }
        }
    }

    mtmd_image_f32 r;
    // Near 1 the bf16 step is 1/128. The second value lies halfway and goes to the even neighbour
    // 1.0, the third is halfway and goes up to 1.015625, and the fourth is just past halfway and
    // rounds up.
    r.buf = {1.0f, 1.00390625f, 1.01171875f, 1.0f + 1.0f / 256 + 1.0f / 65536, -3.14159f};
    mtmd_image_round_bf16(r);
    EXPECT_EQ(r.buf, (std::vector<float>{1.0f, 1.0f, 1.015625f, 1.0078125f, -3.140625f}));
}

TEST(MtmdImage, PushImageAppendsConvertedEntries) {
    mtmd_hparams hp;
    // Mean and deviation differ between channels, so a mix-up of channels would show.
    hp.image_mean = {0.5f, 0.25f, 0.0f};
    hp.image_std = {0.5f, 0.5f, 2.0f};
    const std::vector<mtmd_image_u8> list = {random_image(3, 2, 1), random_image(4, 4, 2)};
    mtmd_image_preproc_out out;
    EXPECT_FALSE(out.has_overview());
    push_images(out, hp, list, true);
    // With the last argument false the bytes are only divided by 255, without mean and deviation.
    push_image(out, hp, list[0], false);
    ASSERT_EQ(out.entries.size(), 3u);
    for (size_t i = 0; i < list[1].buf.size(); ++i) {
        EXPECT_EQ(out.entries[1].buf[i],
                  ((float) list[1].buf[i] / 255.0f - hp.image_mean[i % 3]) / hp.image_std[i % 3]);
    }
    for (size_t i = 0; i < list[0].buf.size(); ++i) {
        EXPECT_EQ(out.entries[2].buf[i], (float) list[0].buf[i] / 255.0f);
    }
    EXPECT_EQ(out.entries[1].nx(), 4);
    EXPECT_EQ(out.entries[0].n_added_tokens, 0);
}

}   // namespace

namespace {

TEST(MtmdImageDeathTest, ProgrammingErrorsAreFatal) {
    // The threadsafe style runs the test binary again for each death check instead of continuing
    // in a plain fork, which matters once the process may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const mtmd_image_u8 src = random_image(8, 6, 2);
    mtmd_image_u8 dst;
    // These misuses end the process, unlike the bad targets and placeholders above, which throw.
    // The expected text is a regular expression matched against stderr, hence the escaped plus
    // signs and parentheses further down.
    EXPECT_DEATH(mtmd_image_resize(src, dst, 4, 4, {RESIZE_ALGO_LANCZOS, true}),
                 "unsupported resize algo: torchvision has no lanczos");
    EXPECT_DEATH(mtmd_image_resize(src, dst, 4, 4, {5, false}), "unsupported resize algo: 5");
    EXPECT_DEATH(mtmd_resample_coeffs(0, 4, {}), "inSize > 0 && outSize > 0");
    EXPECT_DEATH(mtmd_image_crop(src, 4, 0, 5, 6), "x \\+ w <= image.get_size\\(\\).width");
    EXPECT_DEATH(mtmd_image_crop(src, -1, 0, 2, 2), "x >= 0 && y >= 0 && w > 0 && h > 0");
}

}   // namespace
