// The aligned single-image preprocessors and the selection by projector type. Sizes are
// hand-worked examples; pixel values are checked against a double-precision model of the
// normalisation applied to the image buffers' own resize.
#include "mtmd-image-preproc.h"
#include "mtmd-image-sizing.h"
#include "mtmd-projector-types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace {

// Baseline shared by the tests, which change single fields of their own copy. With patch size 14
// and merge 2 the expected sizes are multiples of 28. The pixel bounds are multiples of that unit
// squared (784): 3136 is 4 units and 1003520 is 1280 units. Changing a value here shifts the
// hand-worked sizes below.
mtmd_hparams aligned_hparams() {
    mtmd_hparams hp;
    hp.image_size = 336;
    hp.patch_size = 14;
    hp.n_merge = 2;
    hp.image_min_pixels = 3136;
    hp.image_max_pixels = 1003520;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_resize_pad = PAD_MODE_STRETCH;
    hp.image_mean = {0.48f, 0.45f, 0.40f};
    hp.image_std = {0.26f, 0.26f, 0.27f};
    return hp;
}

// The standard fixes the output sequence of std::mt19937, so a seed gives the same bytes on each
// platform. Noise rather than a flat colour makes a shifted row, a swapped channel or a wrong
// resize show up in the comparisons.
mtmd_image_u8 random_picture(int32_t w, int32_t h, uint32_t seed) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, false);
    std::mt19937 rng(seed);
    for (uint8_t & b : img.buf) {
        b = (uint8_t) (rng() & 255);
    }
    return img;
}

// Differs from random_picture only in the last argument, true, and in leaving the buffer alone.
// The size tests expect such a picture to yield entries with dimensions but an empty buffer, so
// even 8000 x 100 costs no pixel work.
mtmd_image_u8 placeholder(int32_t w, int32_t h) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, true);
    return img;
}

// Reference in double precision for one channel c. For channel 0, byte 0 gives (0 - 0.48) / 0.26 =
// -1.846 and byte 255 gives (1 - 0.48) / 0.26 = 2.0. The byte is a double so that callers can pass
// the plain 0.0 they use for black.
double normalised(const mtmd_hparams & hp, double byte, size_t c) {
    return (byte / 255.0 - hp.image_mean[c]) / hp.image_std[c];
}

// Reads channel c of one pixel from interleaved rows. In a 56 wide image, x = 2, y = 1, c = 1 is
// index (56 + 2) * 3 + 1 = 175. The casts make the product 64 bits wide where size_t is.
float value(const mtmd_image_f32 & f, int32_t x, int32_t y, size_t c) {
    return f.buf[((size_t) y * (size_t) f.nx() + (size_t) x) * 3 + c];
}

// ---- sizes of the one entry, placeholder pictures ----

struct size_case {
    // Becomes the suffix of the test name, where googletest accepts only letters, digits and
    // underscores, and it has to be unique within the table.
    const char * name;
    std::function<std::unique_ptr<mtmd_image_preprocessor>(const mtmd_hparams &)> make;
    // Adjusts a fresh copy of aligned_hparams before the preprocessor is constructed. A plain
    // function pointer, so the lambdas in the table cannot capture anything.
    void (*setup)(mtmd_hparams &);
    mtmd_image_size picture;
    mtmd_image_size entry;
};

// Gives constructors of different classes one common signature, returning the base pointer, so
// that they fit the same table column.
template <typename T> std::unique_ptr<mtmd_image_preprocessor> make_as(const mtmd_hparams & hp) {
    return std::make_unique<T>(hp);
}

const std::vector<size_case> & size_cases() {
    // Built on first use, which keeps it independent of the order in which static objects are
    // initialised. For the plain aligned cases, 1000 / 28 = 35.7 rounds to 36 units = 1008 and 500
    // / 28 = 17.9 rounds to 18 units = 504; their 508032 pixels lie within both bounds, so no
    // further scaling follows.
    static const std::vector<size_case> cases = {
        {"fixed_size", make_as<mtmd_image_preprocessor_fixed_size>, [](mtmd_hparams &) {}, {1000, 500}, {336, 336}},
        {"dyn_size", make_as<mtmd_image_preprocessor_dyn_size>, [](mtmd_hparams &) {}, {1000, 500}, {1008, 504}},
        {"dyn_size_half_even",
         make_as<mtmd_image_preprocessor_dyn_size>,
         [](mtmd_hparams & hp) { hp.smart_resize_round_half_even = 1; },
         {1000, 500},
         {1008, 504}},
        {"qwen3vl_picture", make_as<mtmd_image_preprocessor_qwen3vl>, [](mtmd_hparams &) {}, {1000, 500}, {1008, 504}},
        {"lfm3vl",
         make_as<mtmd_image_preprocessor_lfm3vl>,
         [](mtmd_hparams & hp) { hp.image_max_pixels = 100000; },
         {1000, 500},
         {420, 196}},
        {"longest_edge_prescaled",
         make_as<mtmd_image_preprocessor_longest_edge>,
         [](mtmd_hparams & hp) {
             // The alignment unit becomes 16 * 1 = 16. The longest edge scales 2000 x 1000 by
             // 0.512 to 1024 x 512, and both sides are already multiples of 16.
             hp.patch_size = 16;
             hp.n_merge = 1;
             hp.image_longest_edge = 1024;
             hp.image_limit_longest_edge = 1;
             hp.image_min_pixels = -1;
             hp.image_max_pixels = -1;
         },
         {2000, 1000},
         {1024, 512}},
        {"youtuvl_256_patches",
         make_as<mtmd_image_preprocessor_youtuvl>,
         [](mtmd_hparams & hp) { hp.image_max_pixels = 0; },
         {1000, 500},
         {280, 140}},
        {"muse_glimmer_unpadded",
         make_as<mtmd_image_preprocessor_muse_glimmer>,
         [](mtmd_hparams & hp) {
             // With merge 2 kept from the baseline the unit is 32. Fitting 500000 pixels into
             // 65536 scales by about 0.362 to 362 x 181, and whole units below that are 11 * 32 =
             // 352 and 5 * 32 = 160.
             hp.patch_size = 16;
             hp.image_max_pixels = 65536;
         },
         {1000, 500},
         {352, 160}},
        {"kimik25_512_patch_cap",
         make_as<mtmd_image_preprocessor_kimik25>,
         [](mtmd_hparams & hp) { hp.image_max_pixels = 1 << 30; },
         {8000, 100},
         {7168, 112}},
        {"glm5v", make_as<mtmd_image_preprocessor_glm5v>, [](mtmd_hparams &) {}, {50, 30}, {56, 56}},
        {"inkling2v_unbounded",
         make_as<mtmd_image_preprocessor_inkling2v>,
         [](mtmd_hparams & hp) { hp.image_max_pixels = 0; },
         {30, 20},
         {56, 28}},
        {"inkling2v_bounded",
         make_as<mtmd_image_preprocessor_inkling2v>,
         [](mtmd_hparams & hp) { hp.image_max_pixels = 5000; },
         {100, 100},
         {56, 56}},
    };
    return cases;
}

class EntrySize : public ::testing::TestWithParam<size_case> {};

// Runs each row of size_cases through construction and preprocess, and also checks that these
// single-image classes report neither an overview nor a slice grid.
TEST_P(EntrySize, OnePlaceholderEntryOfTheComputedSize) {
    const size_case & c = GetParam();
    mtmd_hparams hp = aligned_hparams();
    // Has to come before make, because the constructor is what receives the parameters.
    c.setup(hp);
    const auto pre = c.make(hp);
    const mtmd_image_preproc_out out = pre->preprocess(placeholder(c.picture.width, c.picture.height));
    // A fatal check, since the lines below index entry 0.
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].nx(), c.entry.width);
    EXPECT_EQ(out.entries[0].ny(), c.entry.height);
    EXPECT_TRUE(out.entries[0].buf.empty());
    EXPECT_FALSE(out.has_overview());
    EXPECT_EQ(out.grid_x, 0);
    EXPECT_EQ(out.grid_y, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EntrySize, ::testing::ValuesIn(size_cases()),
                         [](const ::testing::TestParamInfo<size_case> & info) { return std::string(info.param.name); });

// Checks the property behind the youtuvl row of size_cases on several shapes, including very wide
// and very tall ones: the patch count stays at or below 256 while both sides remain whole merge
// units.
TEST(YoutuvlBudget, StaysWithinTheDefaultPatchCount) {
    mtmd_hparams hp = aligned_hparams();
    hp.image_max_pixels = 0;
    const mtmd_image_preprocessor_youtuvl pre(hp);
    // Naming the type of the first element is enough to deduce the list; the bare braces after it
    // convert to the same type.
    for (const mtmd_image_size s : {mtmd_image_size{1000, 500}, {4000, 300}, {123, 4567}, {640, 640}}) {
        const mtmd_image_preproc_out out = pre.preprocess(placeholder(s.width, s.height));
        ASSERT_EQ(out.entries.size(), 1u);
        // Counts patches of 14 pixels, not merged units. For 1000 x 500 the result is 280 x 140,
        // which is 20 * 10 = 200 patches.
        EXPECT_LE((out.entries[0].nx() / 14) * (out.entries[0].ny() / 14), 256) << s.width << "x" << s.height;
        EXPECT_EQ(out.entries[0].nx() % 28, 0);
        EXPECT_EQ(out.entries[0].ny() % 28, 0);
    }
}

// The longest edge limit scales 10000 x 1 by 0.1, which leaves a height of 0.1 pixel. Such a
// picture has to raise an error instead of producing an entry without rows.
TEST(LongestEdge, TooThinAfterPrescaleIsRefused) {
    mtmd_hparams hp = aligned_hparams();
    hp.image_longest_edge = 1000;
    hp.image_limit_longest_edge = 1;
    const mtmd_image_preprocessor_longest_edge pre(hp);
    try {
        pre.preprocess(placeholder(10000, 1));
        // Reached only when preprocess returns normally. An exception of another type passes the
        // handler below and is reported by googletest as a failure.
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "image dimensions must be positive after resizing");
    }
}

// ---- pixel values ----

// dyn_size: the picture resized to the aligned size, normalised with the projector's mean and std.
TEST(DynSize, NormalisedResize) {
    const mtmd_hparams hp = aligned_hparams();
    const mtmd_image_u8 pic = random_picture(1000, 500, 1);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_dyn_size(hp).preprocess(pic);
    ASSERT_EQ(out.entries.size(), 1u);
    mtmd_image_u8 resized;
    // The expected pixels come from the same resize function with the same options, so this test
    // covers the target size and the normalisation, not the quality of the filter.
    mtmd_image_resize(pic, resized, 1008, 504, mtmd_resize_opts_from(hp.image_resize_algo));
    ASSERT_EQ(out.entries[0].buf.size(), resized.buf.size());
    // Checks about 1500 of the 1.5 million values. As 997 leaves remainder 1 when divided by 3,
    // successive samples walk through all three channels; a step divisible by 3 would test just
    // one.
    for (size_t i = 0; i < resized.buf.size(); i += 997) {
        EXPECT_NEAR(out.entries[0].buf[i], normalised(hp, resized.buf[i], i % 3), 1e-5) << i;
    }
}

// kimik25 and glm5v pad right and bottom with black; the picture sits at (0, 0).
TEST(PaddedCanvas, BlackOnTheRightAndBottom) {
    // Owns its preprocessor through a unique_ptr, which makes a row movable but not copyable. That
    // is why the rows are pushed back one at a time instead of being listed in an initializer.
    struct row {
        const char * name;
        std::unique_ptr<mtmd_image_preprocessor> pre;
        mtmd_image_size inner;   // the resized picture inside the canvas
        mtmd_image_size canvas;
    };
    const mtmd_hparams hp = aligned_hparams();
    std::vector<row> rows;
    // The picture is expected to keep its 50 x 30 pixels; only the canvas grows, each side up to
    // the next multiple of 28, which is 56 for both.
    rows.push_back({"kimik25", std::make_unique<mtmd_image_preprocessor_kimik25>(hp), {50, 30}, {56, 56}});
    // below the lower bound, so scaled up by min(56 / 50, 56 / 30) = 1.12 to 56 x 33
    rows.push_back({"glm5v", std::make_unique<mtmd_image_preprocessor_glm5v>(hp), {56, 33}, {56, 56}});
    const mtmd_image_u8 pic = random_picture(50, 30, 2);
    for (const row & r : rows) {
        const mtmd_image_preproc_out out = r.pre->preprocess(pic);
        ASSERT_EQ(out.entries.size(), 1u) << r.name;
        const mtmd_image_f32 & e = out.entries[0];
        ASSERT_EQ(e.nx(), r.canvas.width) << r.name;
        ASSERT_EQ(e.ny(), r.canvas.height) << r.name;
        mtmd_image_u8 inner;
        mtmd_image_resize(pic, inner, r.inner.width, r.inner.height, mtmd_resize_opts_from(hp.image_resize_algo));
        for (int32_t y = 0; y < e.ny(); ++y) {
            for (int32_t x = 0; x < e.nx(); ++x) {
                for (size_t c = 0; c < 3; ++c) {
                    const bool in = x < r.inner.width && y < r.inner.height;
                    // Padding is black before normalisation, so the float values there are those
                    // of byte 0, for example -1.846 in channel 0, and not 0.0.
                    const double byte = in ? inner.buf[((size_t) y * (size_t) inner.nx + (size_t) x) * 3 + c] : 0.0;
                    ASSERT_NEAR(value(e, x, y, c), normalised(hp, byte, c), 1e-5) << r.name << " " << x << "," << y;
                }
            }
        }
    }
}

// inkling2v normalises byte values on the 0 ... 255 scale; its padding starts at -1.
TEST(Inkling2v, ByteScaleNormalisationWithMinusOnePadding) {
    mtmd_hparams hp = aligned_hparams();
    // No pixel limit, which lets the 30 x 20 picture stay at its own size. It can then be compared
    // with the source bytes directly, without a reference resize.
    hp.image_max_pixels = 0;
    const mtmd_image_u8 pic = random_picture(30, 20, 3);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_inkling2v(hp).preprocess(pic);
    ASSERT_EQ(out.entries.size(), 1u);
    const mtmd_image_f32 & e = out.entries[0];
    ASSERT_EQ(e.nx(), 56);
    ASSERT_EQ(e.ny(), 28);
    for (int32_t y = 0; y < e.ny(); ++y) {
        for (int32_t x = 0; x < e.nx(); ++x) {
            for (size_t c = 0; c < 3; ++c) {
                const bool in = x < 30 && y < 20;
                // Held as a double because -1 does not fit a byte. It also tells the padding apart
                // from a black pixel.
                const double v = in ? pic.buf[((size_t) y * 30 + (size_t) x) * 3 + c] : -1.0;
                // Equals the usual formula with numerator and denominator multiplied by 255. In
                // channel 0 the padding becomes (-1 - 122.4) / 66.3 = -1.861 against -1.846 for
                // black, a gap far above the tolerance.
                const double want = (v - hp.image_mean[c] * 255.0) / (hp.image_std[c] * 255.0);
                ASSERT_NEAR(value(e, x, y, c), want, 1e-4) << x << "," << y;
            }
        }
    }
}

// llava_uhd: the overview and the slices, each normalised, and the grid of the instructions.
TEST(LlavaUhd, OverviewAndSlicesNormalised) {
    mtmd_hparams hp = aligned_hparams();
    hp.image_size = 16;
    // A single candidate of 32 x 16 with slices of 16 x 16 fixes the grid at 2 x 1, whichever way
    // candidates are compared.
    hp.image_res_candidates = {{32, 16}};
    // The overview and the slices get different pad modes, so using one setting for both would
    // fail one of the two comparisons below.
    hp.overview_resize_pad = PAD_MODE_FIT_CEIL;
    hp.slice_resize_pad = PAD_MODE_STRETCH;
    const mtmd_image_u8 pic = random_picture(40, 20, 5);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_llava_uhd(hp).preprocess(pic);
    mtmd_image_u8 overview, refined;
    mtmd_image_resize_fit(pic, overview, {16, 16}, mtmd_resize_opts_from(hp.overview_resize_algo), PAD_MODE_FIT_CEIL,
                          hp.overview_pad_color);
    // The slices are modelled as cuts from one picture stretched to the whole 32 x 16 area.
    // Resizing each slice separately would give other pixels along the seam.
    mtmd_image_resize(pic, refined, 32, 16, mtmd_resize_opts_from(hp.slice_resize_algo));
    EXPECT_EQ(out.grid_x, 2);
    EXPECT_EQ(out.grid_y, 1);
    ASSERT_EQ(out.overview.nx(), 16);
    ASSERT_EQ(out.overview.buf.size(), overview.buf.size());
    for (size_t i = 0; i < overview.buf.size(); ++i) {
        ASSERT_NEAR(out.overview.buf[i], normalised(hp, overview.buf[i], i % 3), 1e-5) << i;
    }
    ASSERT_EQ(out.entries.size(), 2u);
    for (int32_t k = 0; k < 2; ++k) {
        const mtmd_image_f32 & e = out.entries[(size_t) k];
        ASSERT_EQ(e.nx(), 16);
        ASSERT_EQ(e.ny(), 16);
        for (int32_t y = 0; y < 16; ++y) {
            for (int32_t x = 0; x < 16; ++x) {
                for (size_t c = 0; c < 3; ++c) {
                    // Slice k starts 16 * k columns into the 32 wide refined picture. For k = 1, x
                    // = 3, y = 2 the pixel index is 2 * 32 + 19 = 83.
                    const double byte = refined.buf[((size_t) y * 32 + (size_t) (x + 16 * k)) * 3 + c];
                    ASSERT_NEAR(value(e, x, y, c), normalised(hp, byte, c), 1e-5) << k << " " << x << "," << y;
                }
            }
        }
    }
}

// ---- frames and video sizes ----

struct frame_hparams_holder {
    // Filled by the constructor, so a test can hold the whole set as a const object.
    mtmd_hparams hp;
    // One parameter set that every listed class can be built from, including those needing slice
    // or tile settings. The alignment unit is 4 * 2 = 8, and the bounds of 256 and 1024 pixels are
    // low enough that the 90 x 40 test picture exceeds the upper one.
    frame_hparams_holder() {
        hp = aligned_hparams();
        hp.patch_size = 4;
        hp.n_merge = 2;
        hp.image_size = 32;
        hp.image_min_pixels = 256;
        hp.image_max_pixels = 1024;
        hp.image_longest_edge = 64;
        hp.preproc_tile_size = 32;
        hp.preproc_min_tiles = 2;
        hp.preproc_max_tiles = 4;
        hp.preproc_max_pixels_tolerance = 1.0f;
    }
};

// The list is kept by hand: a new preprocessor class takes part in the frame and video tests only
// once it is added here. The parameters must satisfy all of these constructors at once.
std::vector<std::unique_ptr<mtmd_image_preprocessor>> every_class(const mtmd_hparams & hp) {
    std::vector<std::unique_ptr<mtmd_image_preprocessor>> v;
    v.push_back(std::make_unique<mtmd_image_preprocessor_fixed_size>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_dyn_size>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_qwen3vl>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_lfm3vl>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_longest_edge>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_youtuvl>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_muse_glimmer>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_kimik25>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_glm5v>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_inkling2v>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_llava_uhd>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_minicpmv>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_minicpm_ocr_1_0>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_lfm2>(hp));
    v.push_back(std::make_unique<mtmd_image_preprocessor_cohere2v>(hp));
    return v;
}

// typeid on a reference to a polymorphic object gives the class it was created as, not the base.
// Wrapped as a type_index, the result can be stored in tables and compared.
std::type_index class_of(const mtmd_image_preprocessor & p) { return typeid(p); }

// Unlike class_of, the cast also accepts classes derived from qwen3vl. The tests below rely on
// that, since they expect lfm3vl to choose a video size as well.
bool is_video_class(const mtmd_image_preprocessor & p) {
    return dynamic_cast<const mtmd_image_preprocessor_qwen3vl *>(&p) != nullptr;
}

// Buffers are compared exactly, without a tolerance, because both results should come from the
// same computation. The fatal size check leaves only this helper, so the caller goes on with its
// next class.
void expect_same(const mtmd_image_preproc_out & a, const mtmd_image_preproc_out & b, const char * name) {
    ASSERT_EQ(a.entries.size(), b.entries.size()) << name;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        EXPECT_EQ(a.entries[i].nx(), b.entries[i].nx()) << name;
        EXPECT_EQ(a.entries[i].ny(), b.entries[i].ny()) << name;
        EXPECT_EQ(a.entries[i].buf, b.entries[i].buf) << name;
    }
    EXPECT_EQ(a.overview.nx(), b.overview.nx()) << name;
    EXPECT_EQ(a.overview.buf, b.overview.buf) << name;
    EXPECT_EQ(a.grid_x, b.grid_x) << name;
    EXPECT_EQ(a.grid_y, b.grid_y) << name;
}

TEST(PreprocessFrame, SameAsPreprocessButForTheVideoClasses) {
    const frame_hparams_holder h;
    // Its 3600 pixels are above the limit of 1024, so a class that bounds pictures but not frames
    // gives two different sizes.
    const mtmd_image_u8 pic = random_picture(90, 40, 4);
    for (const auto & p : every_class(h.hp)) {
        const char * name = class_of(*p).name();
        const mtmd_image_preproc_out a = p->preprocess(pic);
        const mtmd_image_preproc_out b = p->preprocess_frame(pic);
        if (!is_video_class(*p)) {
            expect_same(a, b, name);
            continue;
        }
        // a frame is only aligned (11.25 and 5 units), the picture also bounded to 1024 pixels
        ASSERT_EQ(b.entries.size(), 1u);
        EXPECT_EQ(b.entries[0].nx(), 88) << name;
        EXPECT_EQ(b.entries[0].ny(), 40) << name;
        ASSERT_EQ(a.entries.size(), 1u);
        EXPECT_LE(a.entries[0].nx() * a.entries[0].ny(), 1024) << name;
    }
}

TEST(VideoFrameSize, OnlyTheVideoClassesChoose) {
    const frame_hparams_holder h;
    for (const auto & p : every_class(h.hp)) {
        // Arbitrary marker values, which show whether a class that declines has still written to
        // the output.
        mtmd_image_size out = {7, 9};
        const bool chose = p->video_frame_size(32, 1920, 1080, out);
        EXPECT_EQ(chose, is_video_class(*p)) << class_of(*p).name();
        if (!chose) {
            EXPECT_EQ(out.width, 7);
            EXPECT_EQ(out.height, 9);
        }
    }
    // Now with a unit of 16 * 2 = 32 and the larger bounds of the baseline.
    mtmd_hparams hp = aligned_hparams();
    hp.patch_size = 16;
    hp.n_merge = 2;
    for (const auto & p :
         std::vector<std::shared_ptr<mtmd_image_preprocessor>>{std::make_shared<mtmd_image_preprocessor_qwen3vl>(hp),
                                                               std::make_shared<mtmd_image_preprocessor_lfm3vl>(hp)}) {
        mtmd_image_size out;
        ASSERT_TRUE(p->video_frame_size(32, 1920, 1080, out));
        // 36 by 20 units of 32, an aspect ratio of 1.8 where the source has 1.78.
        EXPECT_EQ(out.width, 1152);
        EXPECT_EQ(out.height, 640);
    }
}

// ---- selection ----

enum class outcome {
    cls,
    not_available,
    unexpected
};

struct selection_row {
    int32_t type;
    outcome result;
    // Meaningful only with outcome::cls; the other rows hold none().
    std::type_index cls;
};

// A filler, needed because std::type_index has no default constructor. No object has type void, so
// it never equals the class of a real preprocessor.
std::type_index none() { return typeid(void); }

// The preprocessor of every vision type, the same in the context's marker table and in the
// preprocessors' own selection table.
std::vector<selection_row> selection_table() {
    using fixed = mtmd_image_preprocessor_fixed_size;
    using dyn = mtmd_image_preprocessor_dyn_size;
    std::vector<selection_row> t;
    // Adds rows that expect a class. The types without a preprocessor are pushed directly at the
    // end of the function.
    const auto add = [&](std::initializer_list<int32_t> types, const std::type_info & cls) {
        for (int32_t type : types) {
            t.push_back({type, outcome::cls, cls});
        }
    };
    add({PROJECTOR_TYPE_MLP, PROJECTOR_TYPE_MLP_NORM, PROJECTOR_TYPE_LDP, PROJECTOR_TYPE_LDPV2, PROJECTOR_TYPE_ADAPTER,
         PROJECTOR_TYPE_COGVLM, PROJECTOR_TYPE_JANUS_PRO},
        typeid(fixed));
    add({PROJECTOR_TYPE_RESAMPLER, PROJECTOR_TYPE_TARN4}, typeid(mtmd_image_preprocessor_llava_uhd));
    add({PROJECTOR_TYPE_MINICPMV4_6, PROJECTOR_TYPE_MINICPMV4_7}, typeid(mtmd_image_preprocessor_minicpmv));
    add({PROJECTOR_TYPE_MINICPM_OCR_1_0}, typeid(mtmd_image_preprocessor_minicpm_ocr_1_0));
    add({PROJECTOR_TYPE_GEMMA3, PROJECTOR_TYPE_GEMMA3NV, PROJECTOR_TYPE_YASA2, PROJECTOR_TYPE_NEMOTRON_V2_VL},
        typeid(fixed));
    add({PROJECTOR_TYPE_QWEN2VL_MERGER, PROJECTOR_TYPE_QWEN25VL_MERGER, PROJECTOR_TYPE_LING3VL, PROJECTOR_TYPE_MIMOVL,
         PROJECTOR_TYPE_MAGEVL, PROJECTOR_TYPE_PHI4, PROJECTOR_TYPE_GEMMA4V, PROJECTOR_TYPE_GEMMA4UV,
         PROJECTOR_TYPE_KIMIVL, PROJECTOR_TYPE_PADDLEOCR, PROJECTOR_TYPE_DOTS_OCR, PROJECTOR_TYPE_DOTS3NOTE_V,
         PROJECTOR_TYPE_GLM4V, PROJECTOR_TYPE_NEMOTRON_OMNI, PROJECTOR_TYPE_HUNYUANVL, PROJECTOR_TYPE_HY_V4_FLASH,
         PROJECTOR_TYPE_EXAONE4_5, PROJECTOR_TYPE_MINIMAX_M3, PROJECTOR_TYPE_SENSENOVA_U1,
         // without a longest edge
         PROJECTOR_TYPE_PIXTRAL},
        typeid(dyn));
    // The comparison is by exact class, so a type that received a related class instead, such as a
    // base or derived one, would fail.
    add({PROJECTOR_TYPE_QWEN3VL_MERGER}, typeid(mtmd_image_preprocessor_qwen3vl));
    add({PROJECTOR_TYPE_LFM3VL}, typeid(mtmd_image_preprocessor_lfm3vl));
    add({PROJECTOR_TYPE_LIGHTONOCR}, typeid(mtmd_image_preprocessor_longest_edge));
    // without "<|begin_of_image|>" in the vocabulary
    add({PROJECTOR_TYPE_KIMIK25, PROJECTOR_TYPE_KIMIK3, PROJECTOR_TYPE_KIMIK31},
        typeid(mtmd_image_preprocessor_kimik25));
    add({PROJECTOR_TYPE_GLM5V}, typeid(mtmd_image_preprocessor_glm5v));
    add({PROJECTOR_TYPE_YOUTUVL}, typeid(mtmd_image_preprocessor_youtuvl));
    add({PROJECTOR_TYPE_MUSE_GLIMMER}, typeid(mtmd_image_preprocessor_muse_glimmer));
    add({PROJECTOR_TYPE_LFM2, PROJECTOR_TYPE_D1OMNI_V}, typeid(mtmd_image_preprocessor_lfm2));
    add({PROJECTOR_TYPE_COHERE2V}, typeid(mtmd_image_preprocessor_cohere2v));
    add({PROJECTOR_TYPE_INKLING2V}, typeid(mtmd_image_preprocessor_inkling2v));
    for (int32_t type : {PROJECTOR_TYPE_INKLING, PROJECTOR_TYPE_DEEPSEEK4V, PROJECTOR_TYPE_DEEPSEEK41V,
                         PROJECTOR_TYPE_DEEPSEEKOCR, PROJECTOR_TYPE_DEEPSEEKOCR2, PROJECTOR_TYPE_STEP3VL,
                         PROJECTOR_TYPE_IDEFICS3, PROJECTOR_TYPE_INTERNVL, PROJECTOR_TYPE_GRANITE4_VISION}) {
        t.push_back({type, outcome::not_available, none()});
    }
    return t;
}

TEST(SelectImagePreprocessor, EveryTypeCode) {
    const mtmd_hparams hp = aligned_hparams();
    const std::vector<selection_row> table = selection_table();
    // Starts one below zero and ends one past PROJECTOR_TYPE_UNKNOWN, so codes outside the
    // enumeration are tried as well as the unknown type itself.
    for (int32_t type = -1; type <= PROJECTOR_TYPE_UNKNOWN + 1; ++type) {
        // A code missing from the table has to be refused as unexpected. A newly supported type
        // therefore fails here until it gets a row.
        selection_row want = {type, outcome::unexpected, none()};
        for (const selection_row & r : table) {
            if (r.type == type) {
                want = r;
            }
        }
        try {
            const auto p = mtmd_select_image_preprocessor(type, hp, false);
            ASSERT_NE(p, nullptr);
            // Catches the case where a preprocessor is returned although the table expects an
            // error. The message names the code, as the loop covers all of them in one test.
            ASSERT_EQ(want.result, outcome::cls) << "type " << type;
            EXPECT_EQ(class_of(*p), want.cls) << "type " << type;
        } catch (const std::runtime_error & e) {
            if (want.result == outcome::unexpected) {
                EXPECT_EQ(std::string(e.what()),
                          "init_vision: unexpected vision projector type " + std::to_string(type) + "\n");
            } else {
                // Also fails when a type that should have a class throws, and then prints the text
                // of the exception.
                ASSERT_EQ(want.result, outcome::not_available) << "type " << type << ": " << e.what();
                EXPECT_EQ(std::string(e.what()), "init_vision: the image preprocessor of vision projector type " +
                                                     mtmd_projector_type_name(type) + " is not available\n");
            }
        }
    }
}

// Covers the choices that depend on more than the type code: the longest edge for pixtral, the
// resolution candidates for mlp, and the begin-of-image flag for the kimi types. Rows of the same
// type differ in one setting, except that kimik31 is expected to ignore the flag.
TEST(SelectImagePreprocessor, ChoicesBySettings) {
    struct row {
        const char * name;
        int32_t type;
        void (*setup)(mtmd_hparams &);
        bool has_begin_of_image;
        std::type_index cls;
    };
    const std::vector<row> rows = {
        {"pixtral_longest_edge_0", PROJECTOR_TYPE_PIXTRAL, [](mtmd_hparams & hp) { hp.image_longest_edge = 0; }, false,
         typeid(mtmd_image_preprocessor_dyn_size)},
        {"pixtral_longest_edge_1024", PROJECTOR_TYPE_PIXTRAL, [](mtmd_hparams & hp) { hp.image_longest_edge = 1024; },
         false, typeid(mtmd_image_preprocessor_longest_edge)},
        {"mlp_without_candidates", PROJECTOR_TYPE_MLP, [](mtmd_hparams &) {}, false,
         typeid(mtmd_image_preprocessor_fixed_size)},
        {"mlp_with_candidates", PROJECTOR_TYPE_MLP,
         [](mtmd_hparams & hp) {
             // One candidate is enough to move mlp from the fixed size to slicing.
             hp.image_res_candidates = {{672, 672}};
         },
         false, typeid(mtmd_image_preprocessor_llava_uhd)},
        {"kimik25_begin_of_image", PROJECTOR_TYPE_KIMIK25, [](mtmd_hparams &) {}, true,
         typeid(mtmd_image_preprocessor_dyn_size)},
        {"kimik3_begin_of_image", PROJECTOR_TYPE_KIMIK3, [](mtmd_hparams &) {}, true,
         typeid(mtmd_image_preprocessor_dyn_size)},
        {"kimik31_begin_of_image", PROJECTOR_TYPE_KIMIK31, [](mtmd_hparams &) {}, true,
         typeid(mtmd_image_preprocessor_kimik25)},
        {"kimik25_media_begin", PROJECTOR_TYPE_KIMIK25, [](mtmd_hparams &) {}, false,
         typeid(mtmd_image_preprocessor_kimik25)},
    };
    for (const row & r : rows) {
        // Fresh for each row, so that no setting carries over to the next.
        mtmd_hparams hp = aligned_hparams();
        r.setup(hp);
        const auto p = mtmd_select_image_preprocessor(r.type, hp, r.has_begin_of_image);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(class_of(*p), r.cls) << r.name;
    }
}

}   // namespace
