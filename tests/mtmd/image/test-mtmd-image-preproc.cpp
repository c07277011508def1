// The aligned single-image preprocessors and the selection by projector type. Sizes are
// hand-worked examples; pixel values are checked against a double-precision model of the
// normalisation applied to the image buffers' own resize.
#include "image/mtmd-image-preproc.h"
#include "image/mtmd-image-sizing.h"
#include "loader/mtmd-projector-types.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The merged patch is 14 * 2 = 28 pixels wide. In units of its 784 pixels the bounds are 3136 = 4
// and 1003520 = 1280, and the fixed side of 336 is 12 units long. Tests take a fresh copy and
// change what they need.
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

// The seed fixes the bytes, so the reference resize and the preprocessor can be fed the same
// picture and a failure repeats on the next run.
mtmd_image_u8 random_picture(int32_t w, int32_t h, uint32_t seed) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, false);
    std::mt19937 rng(seed);
    for (uint8_t & b : img.buf) {
        b = (uint8_t) (rng() & 255);
    }
    return img;
}

// Has a size but no pixels. The aligned preprocessors answer it with entries of the right size and
// an empty buffer, so these tests cover large pictures at little cost.
mtmd_image_u8 placeholder(int32_t w, int32_t h) {
    mtmd_image_u8 img;
    mtmd_image_u8_set_size(img, {w, h}, true);
    return img;
}

// Takes the byte as a double because callers also pass padding values that are not read from a
// picture. Byte 0 in channel 0 gives -0.48 / 0.26 = -1.846.
double normalised(const mtmd_hparams & hp, double byte, size_t c) {
    return (byte / 255.0 - hp.image_mean[c]) / hp.image_std[c];
}

// Reads the interleaved, row-by-row layout. The buffer must be filled, so this is not for entries
// made from placeholders.
float value(const mtmd_image_f32 & f, int32_t x, int32_t y, size_t c) {
    return f.buf[((size_t) y * (size_t) f.nx() + (size_t) x) * 3 + c];
}

// ---- sizes of the one entry, placeholder pictures ----

struct size_case {
    // Becomes part of the GoogleTest name, so it may hold just letters, digits and underscores and
    // must not occur twice.
    const char * name;
    // Called after setup has changed the hparams, so the preprocessor is built from the values of
    // its own case.
    std::function<std::unique_ptr<mtmd_image_preprocessor>(const mtmd_hparams &)> make;
    void (*setup)(mtmd_hparams &);
    mtmd_image_size picture;
    mtmd_image_size entry;
};

// Gives the constructors of different classes one common signature, so that a table row can name
// its class as a template argument.
template <typename T> std::unique_ptr<mtmd_image_preprocessor> make_as(const mtmd_hparams & hp) {
    return std::make_unique<T>(hp);
}

const std::vector<size_case> & size_cases() {
    // Units are 28 pixels unless a row changes them. For 1000 x 500, 35.7 and 17.9 units round to
    // 36 and 18, giving 1008 x 504. For lfm3vl the limit of 100,000 pixels scales to 447 x 224,
    // cut down to whole units: 420 x 196. For kimik25 the width is capped at 512 * 14 = 7168, and
    // the height of 89.6 is padded to 112.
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
             hp.patch_size = 16;
             hp.n_merge = 1;
             // The scale 1024 / 2000 takes the picture to 1024 x 512. Both sides are already
             // multiples of the 16-pixel patch, so the alignment that follows changes nothing.
             hp.image_longest_edge = 1024;
             hp.image_limit_longest_edge = 1;
             // A bound of -1 sets no limit, so the expected size comes from the longest edge
             // alone.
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
             // The unit becomes 32 pixels. A scale of sqrt(65,536 / 500,000) = 0.362 gives 362 x
             // 181, and the whole units that fit in it are 11 x 5, or 352 x 160.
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

// A placeholder must give exactly one entry with the computed size and no pixels, and neither
// overview nor grid, since these preprocessors do not cut the picture.
TEST_P(EntrySize, OnePlaceholderEntryOfTheComputedSize) {
    const size_case & c = GetParam();
    // A copy per case, so the changes made by one setup cannot reach the next case.
    mtmd_hparams hp = aligned_hparams();
    c.setup(hp);
    const auto pre = c.make(hp);
    const mtmd_image_preproc_out out = pre->preprocess(placeholder(c.picture.width, c.picture.height));
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(out.entries[0].nx(), c.entry.width);
    EXPECT_EQ(out.entries[0].ny(), c.entry.height);
    EXPECT_TRUE(out.entries[0].buf.empty());
    EXPECT_FALSE(out.has_overview());
    EXPECT_EQ(out.grid_x, 0);
    EXPECT_EQ(out.grid_y, 0);
}

// The last argument names each test after its row; without it GoogleTest would number them and a
// failure would not tell which row it came from.
INSTANTIATE_TEST_SUITE_P(Cases, EntrySize, ::testing::ValuesIn(size_cases()),
                         [](const ::testing::TestParamInfo<size_case> & info) { return std::string(info.param.name); });

// A pixel limit of 0 makes the preprocessor fall back to its own limit of 256 patches. The
// pictures include very wide and very tall ones, where rounding a side up to a whole unit could
// push the count past the limit.
TEST(YoutuvlBudget, StaysWithinTheDefaultPatchCount) {
    mtmd_hparams hp = aligned_hparams();
    hp.image_max_pixels = 0;
    const mtmd_image_preprocessor_youtuvl pre(hp);
    for (const mtmd_image_size s : {mtmd_image_size{1000, 500}, {4000, 300}, {123, 4567}, {640, 640}}) {
        const mtmd_image_preproc_out out = pre.preprocess(placeholder(s.width, s.height));
        ASSERT_EQ(out.entries.size(), 1u);
        // Patches of 14 pixels are counted here, before merging, while the two checks below ask
        // for whole merged units of 28.
        EXPECT_LE((out.entries[0].nx() / 14) * (out.entries[0].ny() / 14), 256) << s.width << "x" << s.height;
        EXPECT_EQ(out.entries[0].nx() % 28, 0);
        EXPECT_EQ(out.entries[0].ny() % 28, 0);
    }
}

// The prescale by 1000 / 10000 leaves a height of 0.1, which becomes 0. This has to be reported as
// an error before any alignment could raise it to a full unit again.
TEST(LongestEdge, TooThinAfterPrescaleIsRefused) {
    mtmd_hparams hp = aligned_hparams();
    hp.image_longest_edge = 1000;
    hp.image_limit_longest_edge = 1;
    const mtmd_image_preprocessor_longest_edge pre(hp);
    // Caught by hand because EXPECT_THROW checks the type of an exception but not its text.
    try {
        pre.preprocess(placeholder(10000, 1));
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
    // The expected pixels come from the library's own resize to the size worked out in the table
    // above, so this test covers the choice of size and the normalisation, not the resampling
    // itself.
    mtmd_image_resize(pic, resized, 1008, 504, mtmd_resize_opts_from(hp.image_resize_algo));
    ASSERT_EQ(out.entries[0].buf.size(), resized.buf.size());
    // Samples one value in 997. The remainder of 1 modulo 3 makes the samples pass through all
    // three channels.
    for (size_t i = 0; i < resized.buf.size(); i += 997) {
        EXPECT_NEAR(out.entries[0].buf[i], normalised(hp, resized.buf[i], i % 3), 1e-5) << i;
    }
}

// kimik25 and glm5v pad right and bottom with black; the picture sits at (0, 0).
TEST(PaddedCanvas, BlackOnTheRightAndBottom) {
    // Owns its preprocessor through a unique_ptr, so a row can be moved but not copied.
    struct row {
        const char * name;
        std::unique_ptr<mtmd_image_preprocessor> pre;
        mtmd_image_size inner;   // the resized picture inside the canvas
        mtmd_image_size canvas;
    };
    const mtmd_hparams hp = aligned_hparams();
    std::vector<row> rows;
    // Rows are pushed one at a time because an initializer list would have to copy them. kimik25
    // does not enlarge the picture: it stays at 50 x 30, and the canvas grows to the next whole
    // units, 56 x 56.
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
                    // The canvas and the resized picture share the origin, so comparing with the
                    // inner size is enough to tell picture from padding. In the glm5v row the
                    // picture fills the width, and rows 33 to 55 are padding.
                    const bool in = x < r.inner.width && y < r.inner.height;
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
    // Without a pixel limit the 30 x 20 picture is not resized, just placed on a canvas of 2 x 1
    // units, so the source bytes can be compared directly.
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
                const double v = in ? pic.buf[((size_t) y * 30 + (size_t) x) * 3 + c] : -1.0;
                // Algebraically the same as normalised(), but with mean and deviation scaled by
                // 255 in place of the byte. Padding in channel 0 gives (-1 - 122.4) / 66.3 =
                // -1.861, slightly below the -1.846 of black.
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
    // The picture is 2:1 like the one candidate, so it is refined to 32 x 16 and cut into two
    // slices of 16.
    hp.image_res_candidates = {{32, 16}};
    // Overview and slices get different padding modes on purpose of the check: the overview keeps
    // its aspect and is padded, the slices are stretched, and mixing up the two settings changes
    // the pixels.
    hp.overview_resize_pad = PAD_MODE_FIT_CEIL;
    hp.slice_resize_pad = PAD_MODE_STRETCH;
    const mtmd_image_u8 pic = random_picture(40, 20, 5);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_llava_uhd(hp).preprocess(pic);
    mtmd_image_u8 overview, refined;
    // The overview is made from the original picture and not from the refined one, so the two
    // reference images are built independently.
    mtmd_image_resize_fit(pic, overview, {16, 16}, mtmd_resize_opts_from(hp.overview_resize_algo), PAD_MODE_FIT_CEIL,
                          hp.overview_pad_color);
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
                    // Slice k starts at column 16 * k of the refined picture, whose rows are 32
                    // pixels wide.
                    const double byte = refined.buf[((size_t) y * 32 + (size_t) (x + 16 * k)) * 3 + c];
                    ASSERT_NEAR(value(e, x, y, c), normalised(hp, byte, c), 1e-5) << k << " " << x << "," << y;
                }
            }
        }
    }
}

// ---- frames and video sizes ----

struct frame_hparams_holder {
    // One small parameter set on which each class in every_class can run. The unit is 4 * 2 = 8
    // pixels and the limit 1024 pixels, low enough that a 90 x 40 picture of 3600 pixels goes over
    // it.
    mtmd_hparams hp;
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

// Collects the classes that the frame and video tests loop over. A new class added here must work
// with the settings of frame_hparams_holder. The hparams passed in outlive the returned list in
// both tests.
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

// typeid on a reference to a polymorphic object gives the type it was created as, not the base
// class. The name taken from the result stays valid after the type_index is gone, since it belongs
// to the type_info.
std::type_index class_of(const mtmd_image_preprocessor & p) { return typeid(p); }

// The cast also accepts classes derived from qwen3vl. lfm3vl has to qualify this way, because
// VideoFrameSize expects both of them to choose a frame size.
bool is_video_class(const mtmd_image_preprocessor & p) {
    return dynamic_cast<const mtmd_image_preprocessor_qwen3vl *>(&p) != nullptr;
}

// Pixels are compared for exact equality, as both calls should take the same path. A failed ASSERT
// leaves just this helper, so the caller goes on with the next class; it also keeps the loop from
// indexing past the end of b.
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

// Each class handles the same picture once as an image and once as a frame. For most of the list
// the results must be identical; the video classes take the second half of the loop.
TEST(PreprocessFrame, SameAsPreprocessButForTheVideoClasses) {
    const frame_hparams_holder h;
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
        // 90 / 8 = 11.25 rounds to 11 units, or 88 pixels, and 40 is already 5 units. The frame's
        // 3520 pixels exceed the limit of 1024, which shows that the limit is left out for frames.
        EXPECT_EQ(b.entries[0].nx(), 88) << name;
        EXPECT_EQ(b.entries[0].ny(), 40) << name;
        ASSERT_EQ(a.entries.size(), 1u);
        EXPECT_LE(a.entries[0].nx() * a.entries[0].ny(), 1024) << name;
    }
}

TEST(VideoFrameSize, OnlyTheVideoClassesChoose) {
    const frame_hparams_holder h;
    for (const auto & p : every_class(h.hp)) {
        // Values no preprocessor would choose here. If they are still present after the call
        // returned false, the output was left untouched, so a caller may keep its own size in it.
        mtmd_image_size out = {7, 9};
        const bool chose = p->video_frame_size(32, 1920, 1080, out);
        EXPECT_EQ(chose, is_video_class(*p)) << class_of(*p).name();
        if (!chose) {
            EXPECT_EQ(out.width, 7);
            EXPECT_EQ(out.height, 9);
        }
    }
    mtmd_hparams hp = aligned_hparams();
    hp.patch_size = 16;
    hp.n_merge = 2;
    // shared_ptr and not unique_ptr, because the elements are copied out of the initializer list.
    for (const auto & p :
         std::vector<std::shared_ptr<mtmd_image_preprocessor>>{std::make_shared<mtmd_image_preprocessor_qwen3vl>(hp),
                                                               std::make_shared<mtmd_image_preprocessor_lfm3vl>(hp)}) {
        mtmd_image_size out;
        ASSERT_TRUE(p->video_frame_size(32, 1920, 1080, out));
        // With units of 32 pixels the expected frame is 36 x 20 units.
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
    // A type_index has no default constructor, so a row that stands for no class must still be
    // given one; none() serves for that.
    std::type_index cls;
};

// The type void matches no preprocessor, so a comparison against it by mistake fails.
std::type_index none() { return typeid(void); }

// The preprocessor of every vision type, the same in the context's marker table and in the
// preprocessors' own selection table.
std::vector<selection_row> selection_table() {
    using fixed = mtmd_image_preprocessor_fixed_size;
    using dyn = mtmd_image_preprocessor_dyn_size;
    std::vector<selection_row> t;
    // Writes one row per type code, all with the same class. The type_info is taken by reference
    // because it cannot be copied; storing it converts it to a type_index.
    const auto add = [&](std::initializer_list<int32_t> types, const std::type_info & cls) {
        for (int32_t type : types) {
            t.push_back({type, outcome::cls, cls});
        }
    };
    // Holds for hparams without resolution candidates. With candidates the MLP type goes to
    // llava_uhd, which ChoicesBySettings covers.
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
    add({PROJECTOR_TYPE_INKLING}, typeid(mtmd_image_preprocessor_inkling));
    add({PROJECTOR_TYPE_DEEPSEEK4V}, typeid(mtmd_image_preprocessor_deepseek4v));
    add({PROJECTOR_TYPE_DEEPSEEK41V}, typeid(mtmd_image_preprocessor_deepseek41v));
    // The table cannot tell these two apart, as they share a class and differ in the crop mode set
    // on construction.
    add({PROJECTOR_TYPE_DEEPSEEKOCR, PROJECTOR_TYPE_DEEPSEEKOCR2}, typeid(mtmd_image_preprocessor_deepseekocr));
    add({PROJECTOR_TYPE_STEP3VL}, typeid(mtmd_image_preprocessor_step3vl));
    add({PROJECTOR_TYPE_IDEFICS3}, typeid(mtmd_image_preprocessor_idefics3));
    add({PROJECTOR_TYPE_INTERNVL}, typeid(mtmd_image_preprocessor_internvl));
    add({PROJECTOR_TYPE_GRANITE4_VISION}, typeid(mtmd_image_preprocessor_granite));
    return t;
}

TEST(SelectImagePreprocessor, EveryTypeCode) {
    const mtmd_hparams hp = aligned_hparams();
    const std::vector<selection_row> table = selection_table();
    // Starts one below the first code and ends one past PROJECTOR_TYPE_UNKNOWN, so values outside
    // the enumeration are tried too.
    for (int32_t type = -1; type <= PROJECTOR_TYPE_UNKNOWN + 1; ++type) {
        // A code without a row in the table is expected to be refused. A new projector type
        // therefore fails this test until it gets a row.
        selection_row want = {type, outcome::unexpected, none()};
        for (const selection_row & r : table) {
            if (r.type == type) {
                want = r;
            }
        }
        try {
            const auto p = mtmd_select_image_preprocessor(type, hp, false);
            ASSERT_NE(p, nullptr);
            // Reached when the selection returned an object, so a code that should have been
            // refused is caught here and not in the handler below.
            ASSERT_EQ(want.result, outcome::cls) << "type " << type;
            EXPECT_EQ(class_of(*p), want.cls) << "type " << type;
        } catch (const std::runtime_error & e) {
            if (want.result == outcome::unexpected) {
                // The whole text is compared, including the number of the type and the newline at
                // the end.
                EXPECT_EQ(std::string(e.what()),
                          "init_vision: unexpected vision projector type " + std::to_string(type) + "\n");
            } else {
                ASSERT_EQ(want.result, outcome::not_available) << "type " << type << ": " << e.what();
                EXPECT_EQ(std::string(e.what()), "init_vision: the image preprocessor of vision projector type " +
                                                     mtmd_projector_type_name(type) + " is not available\n");
            }
        }
    }
}

TEST(SelectImagePreprocessor, ChoicesBySettings) {
    struct row {
        const char * name;
        int32_t type;
        void (*setup)(mtmd_hparams &);
        // Passed on as the third argument of the selection. It tells whether the vocabulary has
        // the begin-of-image marker and is not part of the hparams.
        bool has_begin_of_image;
        std::type_index cls;
    };
    // The marker switches kimik25 and kimik3 to dyn_size, while kimik31 keeps the kimik25 class
    // with it. For pixtral a longest edge of 0 counts as unset.
    const std::vector<row> rows = {
        {"pixtral_longest_edge_0", PROJECTOR_TYPE_PIXTRAL, [](mtmd_hparams & hp) { hp.image_longest_edge = 0; }, false,
         typeid(mtmd_image_preprocessor_dyn_size)},
        {"pixtral_longest_edge_1024", PROJECTOR_TYPE_PIXTRAL, [](mtmd_hparams & hp) { hp.image_longest_edge = 1024; },
         false, typeid(mtmd_image_preprocessor_longest_edge)},
        {"mlp_without_candidates", PROJECTOR_TYPE_MLP, [](mtmd_hparams &) {}, false,
         typeid(mtmd_image_preprocessor_fixed_size)},
        {"mlp_with_candidates", PROJECTOR_TYPE_MLP,
         [](mtmd_hparams & hp) {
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
        mtmd_hparams hp = aligned_hparams();
        r.setup(hp);
        const auto p = mtmd_select_image_preprocessor(r.type, hp, r.has_begin_of_image);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(class_of(*p), r.cls) << r.name;
    }
}

// ---- token budgets ----

// Independent models of the two counts, in merged patches of 32 pixels (p = 16, d = 2).
int64_t ref_t3(int64_t h, int64_t w) {
    // Rows times columns plus one, plus 2. For height 160 and width 6400 there are 10 x 400
    // patches, merged to 5 x 200, so 5 * 201 + 2 = 1007. The division by 16 is whole, so the sides
    // must be multiples of 16; the one by 2.0 is not, so an odd patch still takes a full merged
    // one.
    return (int64_t) std::ceil(h / 16 / 2.0) * ((int64_t) std::ceil(w / 16 / 2.0) + 1) + 2;
}

// Like ref_t3, but the row count is made even, and 2 more are added when the columns times half
// the rows are odd. Height 32, width 64: one row becomes 2, the columns are 3, and 3 * 1 is odd,
// so 6 + 2 + 2 = 10. A 32 x 32 square gives 4 + 0 + 2 = 6.
int64_t ref_t4(int64_t h, int64_t w) {
    int64_t R = (int64_t) std::ceil(h / 16 / 2.0);
    R += R % 2;
    const int64_t C = (int64_t) std::ceil(w / 16 / 2.0) + 1;
    return R * C + ((C * (R / 2)) % 2 != 0 ? 2 : 0) + 2;
}

// Sets both pixel bounds to 0 so that the token budget alone limits the size. The unit is 16 * 2 =
// 32 pixels, as the two reference counts assume.
mtmd_hparams budget_hparams(int32_t budget) {
    mtmd_hparams hp = aligned_hparams();
    hp.patch_size = 16;
    hp.n_merge = 2;
    hp.image_min_pixels = 0;
    hp.image_max_pixels = 0;
    hp.image_max_tokens = budget;
    return hp;
}

// Uses a model that has just the type and the hparams set, so the library's count can be compared
// with the reference formulas for an entry.
int64_t model_tokens(int32_t type, const mtmd_hparams & hp, const mtmd_image_f32 & img) {
    mtmd_model model;
    model.proj_type = (projector_type) type;
    model.hparams = hp;
    return mtmd_model_n_output_tokens(model, img);
}

TEST(TokenBudgetSize, WorkedCasesAndBranches) {
    struct row {
        const char * name;
        // Width comes before height here and in token_budget_size, while ref_t3, ref_t4 and
        // token_budget_fit take the height first. Swapped arguments would still compile.
        int64_t W, H, budget, min_pixels;
        mtmd_image_size want;
    };
    // The thin cases spend the budget of 10 in full. One column of (10 - 2) / 2 = 4 units is 32 x
    // 128 and costs 4 * 2 + 2 = 10; one row of 10 - 3 = 7 units is 224 x 32 and costs 1 * 8 + 2 =
    // 10. A budget of 4 buys a single unit, 1 * 2 + 2.
    const std::vector<row> rows = {
        // 8000 x 208 needs 1759; rows 5, columns 201, s = 0.8
        {"wide_scaled", 8000, 200, 1024, 0, {6400, 160}},
        {"fits_only_aligned", 300, 200, 1024, 0, {304, 208}},
        // o - 0.5 < 1: a column of (E - 2) / 2 units
        {"very_tall", 10, 10000, 10, 0, {32, 128}},
        // q (o - 0.5) < 1: a row of E - 3 units
        {"very_wide", 10000, 10, 10, 0, {224, 32}},
        // raised to 10 000 pixels first: 100 x 100, aligned 112
        {"min_pixels", 10, 10, 1000, 10000, {112, 112}},
        {"smallest_budget", 50, 50, 4, 0, {32, 32}},
    };
    for (const row & r : rows) {
        const mtmd_image_size got = token_budget_size(r.W, r.H, 16, 2, r.budget, r.min_pixels);
        EXPECT_EQ(got.width, r.want.width) << r.name;
        EXPECT_EQ(got.height, r.want.height) << r.name;
        EXPECT_LE(ref_t3(got.height, got.width), r.budget) << r.name;
    }
    EXPECT_EQ(ref_t3(160, 6400), 1007);
    // One unit costs 4 tokens, so a budget of 3 has no solution and is refused, as is a picture
    // with an empty side.
    EXPECT_THROW(token_budget_size(100, 100, 16, 2, 3, 0), std::runtime_error);
    EXPECT_THROW(token_budget_size(0, 100, 16, 2, 1024, 0), std::runtime_error);
}

TEST(TokenBudgetSize, EverySizeWithinItsBudget) {
    std::mt19937 rng(17);
    for (int i = 0; i < 2000; ++i) {
        const int64_t W = 1 + (int64_t) (rng() % 9000), H = 1 + (int64_t) (rng() % 9000);
        // Starts at 4, the smallest budget that has a solution, and goes up to 3003.
        const int64_t budget = 4 + (int64_t) (rng() % 3000);
        const mtmd_image_size got = token_budget_size(W, H, 16, 2, budget, 0);
        ASSERT_GT(got.width, 0);
        ASSERT_GT(got.height, 0);
        // Sides are multiples of the 16-pixel patch and not of the 32-pixel unit, so odd patch
        // counts occur and both formulas must round them up alike.
        ASSERT_EQ(got.width % 16, 0);
        ASSERT_EQ(got.height % 16, 0);
        ASSERT_LE(ref_t3(got.height, got.width), budget) << W << "x" << H << " budget " << budget;
        // Compares the library's count with the independent formula on each size found, so an
        // error in one of them is not hidden by the budget check above.
        ASSERT_EQ(token_count_t3(got.height, got.width, 16, 2), ref_t3(got.height, got.width));
    }
}

TEST(TokenBudgetFit, LeavesThreeTokensAndEnds) {
    std::mt19937 rng(23);
    for (int i = 0; i < 2000; ++i) {
        const double Wp = 1 + (double) (rng() % 9000), Hp = 1 + (double) (rng() % 9000);
        const int64_t budget = 6 + (int64_t) (rng() % 3000);
        // token_budget_fit takes the aligned size by reference and replaces it if needed, so both
        // sides are rounded up to multiples of 16 first, for example 300 to 304. The exact picture
        // size goes in separately.
        int64_t width = ((int64_t) Wp + 15) / 16 * 16, height = ((int64_t) Hp + 15) / 16 * 16;
        const bool fits_aligned = ref_t4(height, width) <= budget - 3;
        token_budget_fit(Hp, Wp, height, width, 16, 2, budget);
        // an aligned size that fits is kept as it is; a searched one has no side below one unit
        ASSERT_GE(width, fits_aligned ? 16 : 32);
        ASSERT_GE(height, fits_aligned ? 16 : 32);
        ASSERT_EQ(width % 16, 0);
        ASSERT_EQ(height % 16, 0);
        ASSERT_EQ(token_count_t4(height, width, 16, 2), ref_t4(height, width));
        // the smallest square costs 6: budgets below 9 end there without fitting
        if (budget >= 9) {
            // With a budget of 9, the 6 tokens left after the reserve of 3 pay for exactly one
            // unit square, so from there on a fitting size exists.
            ASSERT_LE(ref_t4(height, width), budget - 3) << Wp << "x" << Hp << " budget " << budget;
        }
    }
    // budgets too small for any size end at one unit square
    for (const int64_t budget : {6, 9, 0, -5}) {
        // 3000 is not a multiple of 16, so the height handed in is its aligned value 3008.
        int64_t width = 4000, height = 3008;
        // Unlike token_budget_size, this one does not throw on a hopeless budget, not even on zero
        // or a negative one; it has to stop at the smallest square and not search on.
        token_budget_fit(3000, 4000, height, width, 16, 2, budget);
        EXPECT_EQ(width, 32) << budget;
        EXPECT_EQ(height, 32) << budget;
    }
}

TEST(Deepseek41v, BudgetSizeCentredHalfEvenPaddingBf16) {
    // 8000 x 200 keeps its aspect at 6400 x 160: no padding
    const mtmd_hparams wide = budget_hparams(1024);
    const mtmd_image_preproc_out w = mtmd_image_preprocessor_deepseek41v(wide).preprocess(placeholder(8000, 200));
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].nx(), 6400);
    EXPECT_EQ(w.entries[0].ny(), 160);
    EXPECT_EQ(model_tokens(PROJECTOR_TYPE_DEEPSEEK41V, wide, w.entries[0]), 1007);
    EXPECT_FALSE(w.has_overview());

    // 107 x 64 aligns to 112 x 64; the inner size is the picture itself, the gap of 5 puts 2 before it
    mtmd_hparams hp = budget_hparams(1024);
    hp.image_pad_color = {200, 10, 90};
    const mtmd_image_u8 pic = random_picture(107, 64, 12);
    const mtmd_image_preproc_out out = mtmd_image_preprocessor_deepseek41v(hp).preprocess(pic);
    ASSERT_EQ(out.entries.size(), 1u);
    const mtmd_image_f32 & e = out.entries[0];
    ASSERT_EQ(e.nx(), 112);
    ASSERT_EQ(e.ny(), 64);
    // 64 x 112 pixels are 4 x 7 patches, merged to 2 x 4, so the count is 2 * 5 + 2 = 12.
    EXPECT_EQ(model_tokens(PROJECTOR_TYPE_DEEPSEEK41V, hp, e), ref_t3(64, 112));
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t x = 0; x < 112; ++x) {
            for (size_t c = 0; c < 3; ++c) {
                // Half of the gap of 5 is 2.5, rounded to the even 2. Columns 0 and 1 are padding
                // before the picture, and 109 to 111 are the three after it.
                const bool inside = x >= 2 && x < 109;
                const double byte =
                    inside ? pic.buf[((size_t) y * 107 + (size_t) (x - 2)) * 3 + c] : hp.image_pad_color[c];
                const double want = normalised(hp, byte, c);
                const float got = value(e, x, y, c);
                // rounded through bf16: 8 significant bits
                ASSERT_NEAR(got, want, std::fabs(want) / 128.0 + 1e-6) << x << "," << y;
                // Converting to bf16 and back changes nothing only if the value was already
                // rounded to bf16, so this checks the rounding exactly where the tolerance above
                // cannot.
                ASSERT_EQ(nabla_bf16_to_fp32(nabla_fp32_to_bf16(got)), got);
            }
        }
    }
}

TEST(Deepseek4v, WideBeyondTheLimitIsStretched) {
    mtmd_hparams hp = budget_hparams(10000);
    // At 4000 x 500 the aspect is 8, twice the limit, so the width used for the size is cut to 4 *
    // 500 = 2000.
    hp.image_max_aspect_ratio = 4;
    hp.image_pad_color = {255, 0, 255};
    mtmd_image_u8 grey;
    mtmd_image_u8_set_size(grey, {4000, 500}, false);
    // A picture of one colour stays that colour under stretching, so a single padded pixel would
    // stand out against the grey.
    std::fill(grey.buf.begin(), grey.buf.end(), (uint8_t) 100);
    // treated as 2000 x 500, aligned 2000 x 512, then stretched: no pad colour anywhere
    const mtmd_image_preproc_out s = mtmd_image_preprocessor_deepseek4v(hp).preprocess(grey);
    ASSERT_EQ(s.entries.size(), 1u);
    ASSERT_EQ(s.entries[0].nx(), 2000);
    ASSERT_EQ(s.entries[0].ny(), 512);
    for (size_t i = 0; i < s.entries[0].buf.size(); i += 101) {
        ASSERT_NEAR(s.entries[0].buf[i], normalised(hp, 100, i % 3), 1e-5) << i;
    }
    // 512 x 2000 pixels are 32 x 125 patches, merged to 16 x 63, so the count is 16 * 64 + 2 =
    // 1026, well within the budget of 10,000.
    EXPECT_EQ(model_tokens(PROJECTOR_TYPE_DEEPSEEK4V, hp, s.entries[0]), ref_t4(512, 2000));
    // without a limit the picture keeps its aspect and is padded top and bottom
    hp.image_max_aspect_ratio = 0;
    const mtmd_image_preproc_out p = mtmd_image_preprocessor_deepseek4v(hp).preprocess(grey);
    ASSERT_EQ(p.entries[0].nx(), 4000);
    ASSERT_EQ(p.entries[0].ny(), 512);
    // The height grows from 500 to 512, which leaves 6 rows of padding above and 6 below. Row 0
    // lies in the upper band, and row 256 in the picture.
    EXPECT_NEAR(value(p.entries[0], 0, 0, 0), normalised(hp, 255, 0), 1e-5);
    EXPECT_NEAR(value(p.entries[0], 0, 256, 0), normalised(hp, 100, 0), 1e-5);
}

TEST(Deepseek4v, TokensWithinTheBudgetLessThree) {
    struct row {
        mtmd_image_size picture;
        int32_t budget, aspect;
    };
    // The 64 x 64 row is the tightest: at full size it would cost 10 tokens, but a budget of 9
    // less the reserve of 3 leaves 6, which forces it down to one 32 x 32 unit. The two rows with
    // an aspect limit hold pictures wider than that limit.
    const std::vector<row> rows = {
        {{1920, 1080}, 1024, 0}, {{1920, 1080}, 256, 0}, {{300, 9000}, 400, 0},
        {{9000, 300}, 400, 8},   {{64, 64}, 9, 0},       {{5000, 700}, 100, 2},
    };
    for (const row & r : rows) {
        mtmd_hparams hp = budget_hparams(r.budget);
        hp.image_max_aspect_ratio = r.aspect;
        const mtmd_image_preproc_out out =
            mtmd_image_preprocessor_deepseek4v(hp).preprocess(placeholder(r.picture.width, r.picture.height));
        ASSERT_EQ(out.entries.size(), 1u);
        const mtmd_image_f32 & e = out.entries[0];
        const int64_t n = model_tokens(PROJECTOR_TYPE_DEEPSEEK4V, hp, e);
        EXPECT_EQ(n, ref_t4(e.ny(), e.nx())) << r.picture.width << "x" << r.picture.height;
        // The reserve of 3 is checked on the result of the whole preprocessor and not just on
        // token_budget_fit, so a caller can count on those tokens being free.
        EXPECT_LE(n, r.budget - 3) << r.picture.width << "x" << r.picture.height;
    }
}

}   // namespace
