// Media bitmaps: the constructors copy what they are given, refuse sizes that cannot be held with
// null instead of an exception, and the accessors set and clear ids, texts and the video flags.
#include "image/mtmd-bitmap.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tarn_test::mtmd_log_lines;

TEST(MtmdBitmap, ImagesCopyTheirPixels) {
    struct row {
        uint32_t nx, ny;
        bool with_data;
    };
    // A width of 0 is accepted: the result is a bitmap without bytes, not null.
    for (const row & r : std::vector<row>{{2, 3, true}, {2, 3, false}, {0, 5, true}, {1, 1, true}}) {
        SCOPED_TRACE(std::to_string(r.nx) + " x " + std::to_string(r.ny));
        // The four spare bytes keep the buffer non-empty for the 0 x 5 row, and would show up in
        // the comparison if more than nx * ny * 3 bytes were copied.
        std::vector<unsigned char> px((size_t) r.nx * r.ny * 3 + 4);
        for (size_t i = 0; i < px.size(); i++) {
            px[i] = (unsigned char) (i * 7 + 1);
        }
        mtmd_bitmap * b = mtmd_bitmap_init(r.nx, r.ny, r.with_data ? px.data() : nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->nx, r.nx);
        EXPECT_EQ(b->ny, r.ny);
        EXPECT_FALSE(b->is_audio);
        EXPECT_FALSE(b->is_precomputed);
        EXPECT_FALSE(b->mergeable);
        EXPECT_FALSE(b->is_video);
        EXPECT_STREQ(mtmd_bitmap_get_id(b), "");
        // Without pixels the size is kept but data stays empty; it is not filled with zeros.
        const std::vector<uint8_t> want =
            r.with_data ? std::vector<uint8_t>(px.begin(), px.begin() + (std::ptrdiff_t)(r.nx * r.ny * 3))
                        : std::vector<uint8_t>();
        EXPECT_EQ(b->data, want);
        mtmd_bitmap_free(b);
    }
    mtmd_log_lines log;
    const unsigned char one[3] = {1, 2, 3};
    // Three bytes per pixel take both sizes past 64 bits, so the check has to come before any
    // allocation or copy; the buffer passed holds only three bytes.
    EXPECT_EQ(mtmd_bitmap_init(UINT32_MAX, UINT32_MAX, one), nullptr);
    EXPECT_EQ(mtmd_bitmap_init(UINT32_MAX, 1u << 31, one), nullptr);
    EXPECT_EQ(log.count_prefix("mtmd_bitmap_init: error: "), 2u);
    mtmd_bitmap_free(nullptr);
}

TEST(MtmdBitmap, AudioAndLazy) {
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f};
    for (bool with_data : {true, false}) {
        mtmd_bitmap * b = mtmd_bitmap_init_from_audio(samples.size(), with_data ? samples.data() : nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->is_audio);
        EXPECT_EQ(b->nx, 3u);
        EXPECT_EQ(b->ny, 1u);
        // The sample count is taken from the stored bytes, so a bitmap made without data gives an
        // empty vector here although nx is 3.
        std::vector<float> got(b->data.size() / sizeof(float));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!got.empty()) {
            std::memcpy(got.data(), b->data.data(), b->data.size());
        }
        EXPECT_EQ(got, with_data ? samples : std::vector<float>());
        mtmd_bitmap_free(b);
    }
    {
        mtmd_log_lines log;
        // One sample more than the 32-bit nx can hold. The cast comes before the addition so that
        // the sum does not wrap to 0 in 32 bits.
        EXPECT_EQ(mtmd_bitmap_init_from_audio((size_t) UINT32_MAX + 1, nullptr), nullptr);
        EXPECT_EQ(log.count_prefix("mtmd_bitmap_init_from_audio: error: "), 1u);
    }
    int user = 0;
    // The callback is only stored and compared in this test, never run; likewise only the address
    // of user matters.
    auto cb = [](int32_t, void *, mtmd_bitmap **, char **) -> int32_t { return -1; };
    for (const char * id : {"video-7", (const char *) nullptr}) {
        mtmd_bitmap * b = mtmd_bitmap_init_lazy(id, &user, cb);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(mtmd_bitmap_get_id(b), id != nullptr ? id : "");
        EXPECT_EQ(b->nx, 0u);
        EXPECT_EQ(b->ny, 0u);
        EXPECT_EQ(b->lazy_user_data, &user);
        // The lambda captures nothing, so it converts to a plain function pointer that can be
        // compared with the stored one.
        EXPECT_EQ(b->lazy_callback, (mtmd_bitmap_lazy_callback) cb);
        mtmd_bitmap_free(b);
    }
}

TEST(MtmdBitmap, Accessors) {
    mtmd_bitmap * b = mtmd_bitmap_init(1, 1, nullptr);
    mtmd_bitmap_set_id(b, "abc");
    EXPECT_STREQ(mtmd_bitmap_get_id(b), "abc");
    // Null clears an id or a text to the empty string, so readers never get a null pointer back.
    mtmd_bitmap_set_id(b, nullptr);
    EXPECT_STREQ(mtmd_bitmap_get_id(b), "");
    mtmd_bitmap_set_text(b, "hello");
    EXPECT_EQ(b->text, "hello");
    mtmd_bitmap_set_text(b, nullptr);
    EXPECT_EQ(b->text, "");
    mtmd_bitmap_set_mergeable(b, true);
    mtmd_bitmap_set_is_video(b, true);
    EXPECT_TRUE(b->mergeable);
    EXPECT_TRUE(b->is_video);
    EXPECT_FALSE(mtmd_bitmap_is_precomputed(b));
    // The flag is written to the field directly, to show that the accessor reads it afresh.
    b->is_precomputed = true;
    EXPECT_TRUE(mtmd_bitmap_is_precomputed(b));
    mtmd_bitmap_free(b);
}

}   // namespace
