// Input chunks: token counts and positions of every position type against hand-worked values and a
// 64-bit walk of the grouped layout; copies; save and load round trips; blobs of the older versions
// written byte by byte here; malformed and bit-flipped blobs refused with their messages.
#include "context/mtmd-chunks.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sizes are in pixels. The defaults mean no suffix and no tile grid, and buf stays empty unless a
// test fills it.
mtmd_image_f32 entry(int32_t nx, int32_t ny, int32_t suffix = 0, int32_t cols = 0, int32_t rows = 0) {
    mtmd_image_f32 e;
    e.size_x = nx;
    e.size_y = ny;
    e.suffix_kind = suffix;
    e.tile_grid_x = cols;
    e.tile_grid_y = rows;
    return e;
}

// nx and ny count tokens here, unlike the pixel sizes of the entries. The chunk owns its image
// tokens through a unique_ptr, so it can be moved but not copied.
mtmd_input_chunk image_chunk(uint32_t nx, uint32_t ny, uint32_t pos_type, std::vector<mtmd_image_f32> entries,
                             uint32_t merge = 1, uint32_t image_index = 0) {
    mtmd_input_chunk c;
    c.type = MTMD_INPUT_CHUNK_TYPE_IMAGE;
    c.tokens_image = std::make_unique<mtmd_image_tokens>();
    c.tokens_image->nx = nx;
    c.tokens_image->ny = ny;
    c.tokens_image->pos_type = pos_type;
    c.tokens_image->image_index = image_index;
    c.tokens_image->n_merge_frames = merge;
    c.tokens_image->batch_f32.entries = std::move(entries);
    c.tokens_image->id = "img-1";
    return c;
}

// An expected position in 64 bits, so that hand-worked and reference values cannot wrap the way a
// narrower type could.
struct pos4 {
    int64_t t, x, y, z;
};

bool operator==(const mtmd_image_token_pos & a, const pos4 & b) {
    return a.t == b.t && a.x == b.x && a.y == b.y && a.z == b.z;
}

// The grouped layout as a list built entry by entry in 64-bit and double precision.
std::vector<pos4> grouped_reference(const mtmd_image_tokens & img, int64_t b) {
    // Tokens appended after an entry, indexed by suffix kind 0 to 5; kind 4, for instance, adds
    // three. A new kind needs a new element here.
    static const int64_t suffix_len[] = {0, 1, 2, 2, 3, 1};
    const auto & e = img.batch_f32.entries;
    std::vector<pos4> out;
    const int64_t gc0 = e[0].tile_grid_x;
    // With a full grid the overview is spread over all tiles together: 2 columns of 2 tokens give
    // W = 4, and 2 rows of 3 tokens give H = 6. Without one, it covers a single tile.
    const bool mosaic = e[0].tile_grid_x > 0 && e[0].tile_grid_y > 0;
    const int64_t W = mosaic ? gc0 * img.nx : img.nx;
    const int64_t H = mosaic ? (int64_t) e[0].tile_grid_y * img.ny : img.ny;
    // The time position of the current entry, shared by all its grid tokens.
    int64_t T = b;
    for (size_t k = 0; k < e.size(); k++) {
        // The last entry sets the scale: its width stands for nx tokens. An overview 56 wide over
        // a last slice 28 wide with nx = 2 gets 56 * 2 / 28 = 4 columns. The last entry must
        // therefore not have a zero side.
        const int64_t g = (int64_t) e[k].nx() * img.nx / e.back().nx();
        const int64_t h = (int64_t) e[k].ny() * img.ny / e.back().ny();
        for (int64_t q = 0; q < h; q++) {
            for (int64_t c = 0; c < g; c++) {
                int64_t x = 0;
                int64_t y = 0;
                // The first entry is stretched so that its outer tokens land on the outer
                // positions of the mosaic. Three rows over H = 6 give 0, 2.5 and 5, and nearbyint
                // takes the half to the even neighbour in the default rounding mode, so y is 0, 2,
                // 5. The guards keep g - 1 and h - 1 from being a zero divisor; a single row or
                // column stays at 0.
                if (k == 0) {
                    if (g >= 2 && W >= 2) {
                        x = std::min<int64_t>(W - 1, (int64_t) std::nearbyint((double) (W - 1) * c / (g - 1)));
                    }
                    if (h >= 2 && H >= 2) {
                        y = std::min<int64_t>(H - 1, (int64_t) std::nearbyint((double) (H - 1) * q / (h - 1)));
                    }
                } else {
                    // Slices fill the grid row by row. With two columns, the entry k = 4 is tile
                    // 3, in column 1 and row 1, so its tokens start at x = nx and y = ny. gc0 must
                    // be positive as soon as there is a second entry.
                    x = c + (int64_t) img.nx * (int64_t) ((k - 1) % gc0);
                    y = q + (int64_t) img.ny * (int64_t) ((k - 1) / gc0);
                }
                // x, y and z count from b - 1, while t counts from b; at base 0 the z of a grid
                // token is therefore -1.
                out.push_back({T, b - 1 + x, b - 1 + y, b - 1});
            }
        }
        const int64_t L = suffix_len[e[k].suffix_kind];
        for (int64_t s = 0; s < L; s++) {
            // Suffix tokens are positioned like text, with the same value in all four fields,
            // right after the time position of the grid.
            out.push_back({T + 1 + s, T + 1 + s, T + 1 + s, T + 1 + s});
        }
        // An entry uses one time position for its whole grid and one for each suffix token, so an
        // overview with two suffix tokens moves T on by 3.
        T += L + 1;
    }
    return out;
}

// Each row gives the token count, the number of positions the chunk takes up, and a few single
// tokens worked out by hand.
TEST(ChunkPositions, CountsAndPositionsByType) {
    struct probe {
        int32_t i;
        pos4 want;
    };
    struct row {
        const char * name;
        uint32_t nx, ny, pos_type, merge, image_index;
        size_t n_entries;
        size_t n_tokens;
        int32_t n_pos;
        std::vector<probe> probes;   // at base 10
    };
    // Three entries merged in pairs make two frames, hence 2 * 2 * 2 = 8 tokens. The mrope rows
    // take max(nx, ny) positions: 4x3 has 12 tokens but 4 positions, and token 5 lies in column 5
    // % 4 = 1 and row 5 / 4 = 1. The rows type has a first token, ny lines of nx + 1 and a last
    // token, so 1 + 2 * 3 + 1 = 8; in between, x is the line and y the place in it, so token 4 is
    // (4 - 1) / 3 = 1 and (4 - 1) % 3 = 0, with the image index 3 as z. A plane takes one position
    // whatever its size.
    const std::vector<row> rows = {
        {"normal", 6, 1, MTMD_POS_TYPE_NORMAL, 1, 0, 1, 6, 6, {{0, {10, 10, 10, 10}}, {5, {15, 15, 15, 15}}}},
        {"normal merged frames", 2, 2, MTMD_POS_TYPE_NORMAL, 2, 0, 3, 8, 8, {{7, {17, 17, 17, 17}}}},
        {"mrope 4x3", 4, 3, MTMD_POS_TYPE_MROPE, 1, 0, 1, 12, 4, {{5, {10, 11, 11, 0}}, {11, {10, 13, 12, 0}}}},
        {"mrope tall", 2, 5, MTMD_POS_TYPE_MROPE, 1, 0, 1, 10, 5, {{9, {10, 11, 14, 0}}}},
        {"rows 2x2",
         2,
         2,
         MTMD_POS_TYPE_ROWS,
         1,
         3,
         1,
         8,
         8,
         {{0, {10, 10, 10, 10}}, {7, {17, 17, 17, 17}}, {4, {14, 1, 0, 3}}, {1, {11, 0, 0, 3}}, {3, {13, 0, 2, 3}}}},
        {"plane", 3, 2, MTMD_POS_TYPE_PLANE, 1, 0, 1, 6, 1, {{4, {10, 1, 1, 0}}, {2, {10, 2, 0, 0}}}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The entries are all alike, at 14 pixels a token.
        std::vector<mtmd_image_f32> entries(r.n_entries, entry(r.nx * 14, r.ny * 14));
        mtmd_input_chunk c = image_chunk(r.nx, r.ny, r.pos_type, entries, r.merge, r.image_index);
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(&c), r.n_tokens);
        EXPECT_EQ(mtmd_image_tokens_get_n_tokens(c.tokens_image.get()), r.n_tokens);
        EXPECT_EQ(mtmd_input_chunk_get_n_pos(&c), r.n_pos);
        for (const probe & p : r.probes) {
            const mtmd_image_token_pos got = mtmd_image_tokens_get_pos(c.tokens_image.get(), 10, p.i);
            EXPECT_TRUE(got == p.want) << "token " << p.i << ": " << got.t << " " << got.x << " " << got.y << " "
                                       << got.z;
        }
    }
}

// Counts are written out by hand and positions come from grouped_reference, so the two sources
// also check each other.
TEST(ChunkPositions, GroupedAgainstReference) {
    struct row {
        const char * name;
        uint32_t nx, ny;
        std::vector<mtmd_image_f32> entries;
        size_t n_tokens;
        int32_t n_pos;
    };
    // The sums follow the entries in order. For the overview with 2x1 slices these are 4 grid
    // tokens and 2 suffix tokens, 4 and 2, then 4 and 1, which makes 17; the positions are one per
    // grid plus the suffixes, 3 + 3 + 2 = 8. The last row has no suffixes, so each of its two
    // entries takes a single position.
    const std::vector<row> rows = {
        {"overview only", 2, 2, {entry(28, 28, MTMD_SUFFIX_OVERVIEW_ONLY)}, 5, 2},
        {"overview and 2x1 slices",
         2,
         2,
         {entry(28, 28, MTMD_SUFFIX_OVERVIEW, 2, 1), entry(28, 28, MTMD_SUFFIX_SLICE), entry(28, 28, MTMD_SUFFIX_LAST)},
         4 + 2 + 4 + 2 + 4 + 1,
         3 + 3 + 2},
        {"larger overview over 2x2 slices",
         2,
         3,
         {entry(56, 42, MTMD_SUFFIX_OVERVIEW, 2, 2), entry(28, 42, MTMD_SUFFIX_SLICE),
          entry(28, 42, MTMD_SUFFIX_ROW_END), entry(28, 42, MTMD_SUFFIX_SLICE), entry(28, 42, MTMD_SUFFIX_LAST)},
         4 * 3 + 2 + (6 + 2) + (6 + 3) + (6 + 2) + (6 + 1),
         3 + 3 + 4 + 3 + 2},
        {"no suffixes, odd grid", 3, 1, {entry(42, 14, MTMD_SUFFIX_NONE, 1, 1), entry(42, 14)}, 6, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        mtmd_input_chunk c = image_chunk(r.nx, r.ny, MTMD_POS_TYPE_GROUPED, r.entries);
        // Fatal, because the loop below asks for every token up to this count, and an index past
        // the end aborts the process.
        ASSERT_EQ(mtmd_input_chunk_get_n_tokens(&c), r.n_tokens);
        EXPECT_EQ(mtmd_input_chunk_get_n_pos(&c), r.n_pos);
        // Base 0 covers the coordinates that fall to -1; the larger bases show that the whole
        // layout moves along with the base.
        for (int64_t base : {0, 10, 1000}) {
            const std::vector<pos4> want = grouped_reference(*c.tokens_image, base);
            ASSERT_EQ(want.size(), r.n_tokens);
            for (size_t i = 0; i < want.size(); i++) {
                const mtmd_image_token_pos got =
                    mtmd_image_tokens_get_pos(c.tokens_image.get(), (tarn_pos) base, (int32_t) i);
                EXPECT_TRUE(got == want[i]) << "base " << base << " token " << i;
            }
        }
    }
}

TEST(ChunkPositionsDeath, TokenPastTheGroupedImage) {
    mtmd_input_chunk c = image_chunk(2, 2, MTMD_POS_TYPE_GROUPED, {entry(28, 28, MTMD_SUFFIX_OVERVIEW_ONLY)});
    // The image has 2 * 2 grid tokens and one suffix token, so 4 is the last valid index and 5 the
    // first one refused. The call ends the process, which is why it runs as a death test.
    EXPECT_DEATH(mtmd_image_tokens_get_pos(c.tokens_image.get(), 0, 5), "token index out of range");
}

TEST(ChunkList, Accessors) {
    mtmd_input_chunks * list = mtmd_input_chunks_init();
    // A chunk made by default is a text chunk, so only its tokens are set.
    list->entries.emplace_back();
    list->entries.back().tokens_text = {1, 2, 3};
    list->entries.push_back(image_chunk(2, 1, MTMD_POS_TYPE_NORMAL, {entry(28, 14)}));
    ASSERT_EQ(mtmd_input_chunks_size(list), 2u);
    // An index equal to the size gives nullptr instead of ending the process.
    EXPECT_EQ(mtmd_input_chunks_get(list, 2), nullptr);
    const mtmd_input_chunk * text = mtmd_input_chunks_get(list, 0);
    // Starts at a value that no call should return, so that a count left unwritten shows up.
    size_t n = 99;
    const tarn_token * ids = mtmd_input_chunk_get_tokens_text(text, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(ids[2], 3);
    EXPECT_EQ(mtmd_input_chunk_get_id(text), nullptr);
    EXPECT_EQ(mtmd_input_chunk_get_tokens_image(text), nullptr);
    const mtmd_input_chunk * img = mtmd_input_chunks_get(list, 1);
    // Asking an image for text has to reset n to 0 as well, or a caller would loop over a null
    // pointer with the 3 of the call before.
    EXPECT_EQ(mtmd_input_chunk_get_tokens_text(img, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(mtmd_input_chunk_get_id(img), "img-1");
    EXPECT_NE(mtmd_input_chunk_get_tokens_image(img), nullptr);
    mtmd_input_chunks_free(list);
    // Freeing a null list is allowed.
    mtmd_input_chunks_free(nullptr);
}

// A clip of 7 tokens. With a track, the clip begins at token 21 of 40 and so ends at 28, inside
// the track. The track is held by a shared_ptr, which lets several chunks refer to one.
mtmd_input_chunk audio_chunk(bool with_track) {
    mtmd_input_chunk c;
    c.type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    c.tokens_audio = std::make_unique<mtmd_audio_tokens>();
    c.tokens_audio->n_tokens = 7;
    c.tokens_audio->id = "clip";
    c.tokens_audio->batch_f32.is_audio = true;
    mtmd_image_f32 e = entry(3000, 128);
    // Has to lie between 0 and the entry's width of 3000, since loading refuses values outside
    // that range.
    e.audio_n_ctx = 1500;
    e.buf.assign(3000 * 128, 0.5f);
    c.tokens_audio->batch_f32.entries.push_back(e);
    if (with_track) {
        auto track = std::make_shared<mtmd_audio_track>();
        track->n_tokens_total = 40;
        track->batch_f32.is_audio = true;
        track->batch_f32.entries.push_back(entry(100, 80));
        c.tokens_audio->audio_track = track;
        c.tokens_audio->track_offset = 21;
    }
    return c;
}

// A copy gets image tokens and pixel data of its own, but refers to the same audio track as its
// source.
TEST(ChunkCopy, DeepCopyAndSharedTrack) {
    mtmd_input_chunk src = image_chunk(2, 2, MTMD_POS_TYPE_MROPE, {entry(28, 28)});
    src.tokens_image->batch_f32.entries[0].buf.assign(28 * 28 * 3, 0.25f);
    mtmd_input_chunk * cp = mtmd_input_chunk_copy(&src);
    ASSERT_NE(cp, nullptr);
    EXPECT_NE(cp->tokens_image.get(), src.tokens_image.get());
    EXPECT_EQ(cp->tokens_image->batch_f32.entries[0].buf, src.tokens_image->batch_f32.entries[0].buf);
    EXPECT_EQ(mtmd_input_chunk_get_n_pos(cp), 2);
    mtmd_input_chunk_free(cp);

    // Both orders of freeing are tried, because the track has to survive whichever owner goes
    // first and vanish with the second.
    for (bool free_copy_first : {true, false}) {
        auto * a = new mtmd_input_chunk(audio_chunk(true));
        // A weak_ptr watches the track without keeping it alive; a shared_ptr here would make the
        // last check fail.
        std::weak_ptr<mtmd_audio_track> track = a->tokens_audio->audio_track;
        mtmd_input_chunk * b = mtmd_input_chunk_copy(a);
        EXPECT_EQ(b->tokens_audio->audio_track.get(), track.lock().get());
        EXPECT_EQ(b->tokens_audio->track_offset, 21u);
        mtmd_input_chunk_free(free_copy_first ? b : a);
        EXPECT_FALSE(track.expired());
        mtmd_input_chunk_free(free_copy_first ? a : b);
        EXPECT_TRUE(track.expired());
    }
    mtmd_input_chunk_free(nullptr);
}

// Saves in two passes: a null buffer only asks for the size and still returns 0, then a buffer of
// just that size is filled.
std::vector<uint8_t> save(const mtmd_input_chunk & c) {
    size_t n = 0;
    EXPECT_EQ(mtmd_input_chunk_save(&c, nullptr, 0, &n), 0);
    std::vector<uint8_t> out(n);
    EXPECT_EQ(mtmd_input_chunk_save(&c, out.data(), out.size(), &n), 0);
    return out;
}

void expect_same_entries(const mtmd_image_f32_batch & a, const mtmd_image_f32_batch & b) {
    EXPECT_EQ(a.is_audio, b.is_audio);
    // ASSERT leaves only this helper, not the test that called it; it is here to keep the loop
    // from reading past the shorter list.
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < a.entries.size(); i++) {
        const mtmd_image_f32 & x = a.entries[i];
        const mtmd_image_f32 & y = b.entries[i];
        EXPECT_EQ(x.is_overview, y.is_overview);
        EXPECT_EQ(x.context_flag, y.context_flag);
        EXPECT_EQ(x.n_added_tokens, y.n_added_tokens);
        EXPECT_EQ(x.audio_n_ctx, y.audio_n_ctx);
        EXPECT_EQ(x.suffix_kind, y.suffix_kind);
        EXPECT_EQ(x.tile_grid_x, y.tile_grid_x);
        EXPECT_EQ(x.tile_grid_y, y.tile_grid_y);
        EXPECT_EQ(x.orig_nx, y.orig_nx);
        EXPECT_EQ(x.orig_ny, y.orig_ny);
        EXPECT_EQ(x.nx(), y.nx());
        EXPECT_EQ(x.ny(), y.ny());
        // The saved form carries the sizes of an entry but not its data, so a loaded entry has an
        // empty buf even when the source had one.
        EXPECT_TRUE(y.buf.empty());
    }
}

TEST(ChunkFormat, TextRoundTripAndSize) {
    // 0 covers a chunk with no tokens at all.
    for (size_t n : {0, 1, 5, 300}) {
        mtmd_input_chunk c;
        for (size_t i = 0; i < n; i++) {
            // The first id is 0 - 17 = -17, so negative ids make the trip too.
            c.tokens_text.push_back((tarn_token) (i * 7919 % 100003) - 17);
        }
        const std::vector<uint8_t> bytes = save(c);
        // Version 8 bytes, chunk type 4, token count 8, 4 for each token, then one flag byte each
        // for image and audio. Five tokens make 42 bytes.
        EXPECT_EQ(bytes.size(), 8 + 4 + 8 + 4 * n + 1 + 1);
        mtmd_input_chunk * back = mtmd_input_chunk_load(bytes.data(), bytes.size());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type, MTMD_INPUT_CHUNK_TYPE_TEXT);
        EXPECT_EQ(back->tokens_text, c.tokens_text);
        mtmd_input_chunk_free(back);
    }
}

TEST(ChunkFormat, ImageRoundTripsOfEveryPositionType) {
    // The fields get values other than their defaults, so that one dropped on the way would be
    // noticed.
    mtmd_image_f32 ov = entry(56, 42, MTMD_SUFFIX_OVERVIEW, 2, 2);
    ov.is_overview = 1;
    ov.n_added_tokens = 3;
    ov.orig_nx = 640;
    ov.orig_ny = 480;
    std::vector<mtmd_image_f32> grouped = {ov, entry(28, 42, MTMD_SUFFIX_SLICE), entry(28, 42, MTMD_SUFFIX_ROW_END),
                                           entry(28, 42, MTMD_SUFFIX_SLICE), entry(28, 42, MTMD_SUFFIX_LAST)};
    // With filled buffers, the check for an empty buf after loading really tests something.
    for (auto & e : grouped) {
        e.buf.assign((size_t) e.nx() * e.ny() * 3, 1.0f);
        e.context_flag = 1;
    }
    // Filled with push_back because an initializer list would have to copy the chunks, and they
    // cannot be copied.
    std::vector<mtmd_input_chunk> chunks;
    chunks.push_back(image_chunk(6, 1, MTMD_POS_TYPE_NORMAL, {entry(84, 14)}));
    chunks.push_back(image_chunk(4, 3, MTMD_POS_TYPE_MROPE, {entry(56, 42), entry(56, 42)}, 2));
    chunks.push_back(image_chunk(2, 2, MTMD_POS_TYPE_ROWS, {entry(28, 28)}, 1, 4));
    chunks.push_back(image_chunk(3, 2, MTMD_POS_TYPE_PLANE, {entry(42, 28)}));
    chunks.push_back(image_chunk(2, 3, MTMD_POS_TYPE_GROUPED, grouped));
    for (const mtmd_input_chunk & c : chunks) {
        const mtmd_image_tokens & a = *c.tokens_image;
        SCOPED_TRACE(a.pos_type);
        // mtmd_input_chunk_clone has to give the same result as saving and loading, empty buffers
        // included. In this it differs from mtmd_input_chunk_copy, which keeps the pixel data.
        for (bool by_clone : {false, true}) {
            mtmd_input_chunk * back = nullptr;
            if (by_clone) {
                back = mtmd_input_chunk_clone(&c);
            } else {
                const std::vector<uint8_t> bytes = save(c);
                back = mtmd_input_chunk_load(bytes.data(), bytes.size());
            }
            ASSERT_NE(back, nullptr);
            const mtmd_image_tokens & b = *back->tokens_image;
            EXPECT_EQ(back->type, MTMD_INPUT_CHUNK_TYPE_IMAGE);
            EXPECT_EQ(b.nx, a.nx);
            EXPECT_EQ(b.ny, a.ny);
            EXPECT_EQ(b.pos_type, a.pos_type);
            EXPECT_EQ(b.image_index, a.image_index);
            EXPECT_EQ(b.n_merge_frames, a.n_merge_frames);
            EXPECT_EQ(b.id, a.id);
            expect_same_entries(a.batch_f32, b.batch_f32);
            EXPECT_FALSE(b.batch_f32.two_frames);
            ASSERT_EQ(mtmd_input_chunk_get_n_tokens(back), mtmd_input_chunk_get_n_tokens(&c));
            EXPECT_EQ(mtmd_input_chunk_get_n_pos(back), mtmd_input_chunk_get_n_pos(&c));
            // Equal counts were asserted above, so each index is valid for both images.
            for (size_t i = 0; i < a.n_tokens(); i++) {
                const mtmd_image_token_pos x = mtmd_image_tokens_get_pos(&a, 100, (int32_t) i);
                const mtmd_image_token_pos y = mtmd_image_tokens_get_pos(&b, 100, (int32_t) i);
                EXPECT_TRUE(x.t == y.t && x.x == y.x && x.y == y.y && x.z == y.z) << i;
            }
            mtmd_input_chunk_free(back);
        }
    }
}

// The variant without a track makes sure that a null track comes back as null and not as an empty
// object.
TEST(ChunkFormat, AudioRoundTrips) {
    for (bool with_track : {false, true}) {
        SCOPED_TRACE(with_track);
        const mtmd_input_chunk c = audio_chunk(with_track);
        const std::vector<uint8_t> bytes = save(c);
        mtmd_input_chunk * back = mtmd_input_chunk_load(bytes.data(), bytes.size());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type, MTMD_INPUT_CHUNK_TYPE_AUDIO);
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(back), 7u);
        EXPECT_EQ(mtmd_input_chunk_get_n_pos(back), 7);
        EXPECT_STREQ(mtmd_input_chunk_get_id(back), "clip");
        expect_same_entries(c.tokens_audio->batch_f32, back->tokens_audio->batch_f32);
        ASSERT_EQ(back->tokens_audio->audio_track != nullptr, with_track);
        if (with_track) {
            EXPECT_EQ(back->tokens_audio->track_offset, 21u);
            EXPECT_EQ(back->tokens_audio->audio_track->n_tokens_total, 40);
            // The track has a batch of its own, saved along with the chunk's.
            expect_same_entries(c.tokens_audio->audio_track->batch_f32, back->tokens_audio->audio_track->batch_f32);
        }
        mtmd_input_chunk_free(back);
    }
}

// The failure still reports the full size, so a caller can allocate that much and try again.
TEST(ChunkFormat, SaveIntoSmallBuffer) {
    tarn_test::mtmd_log_lines logs;
    mtmd_input_chunk c;
    c.tokens_text = {5, 6};
    size_t n = 0;
    ASSERT_EQ(mtmd_input_chunk_save(&c, nullptr, 0, &n), 0);
    // 8 + 4 + 8 + 2 * 4 + 1 + 1 = 30, so the buffer below is one byte short.
    EXPECT_EQ(n, 30u);
    std::vector<uint8_t> buf(n - 1);
    size_t reported = 0;
    EXPECT_EQ(mtmd_input_chunk_save(&c, buf.data(), buf.size(), &reported), -1);
    EXPECT_EQ(reported, n);
    // The size query above must not have logged anything; the single line comes from the failed
    // save.
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_TRUE(
        logs.has("mtmd_input_chunk_save: out_buf is too small, need 30 bytes, got 29\n", NABLA_LOG_LEVEL_ERROR));
}

// A byte writer of its own for blobs of any version.
struct blob {
    std::vector<uint8_t> b;
    // Appends the low n bytes of v, lowest first, whatever the byte order of the machine: u(5, 4)
    // gives 5, 0, 0, 0. Returning the blob lets calls be chained in the order of the format.
    blob & u(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b.push_back((uint8_t) (v >> (8 * i)));
        }
        return *this;
    }
    blob & u8(uint64_t v) { return u(v, 1); }
    blob & u32(uint64_t v) { return u(v, 4); }
    blob & u64(uint64_t v) { return u(v, 8); }
    // A 64-bit length and then the bytes, with no terminator.
    blob & str(const std::string & s) {
        u64(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // One entry as version v writes it.
    blob & ent(int v, int32_t nx, int32_t ny, int32_t suffix = 0, int32_t cols = 0, int32_t rows = 0,
               int32_t n_ctx = 0) {
        // The leading 1 is read back as is_overview and the 2 as n_added_tokens.
        u8(1).u8(0).u32(2);
        // Each version adds fields without moving the others: an entry takes 14 bytes in version
        // 2, 34 from version 3 on and 38 in version 5.
        if (v >= 3) {
            u32((uint32_t) suffix).u32((uint32_t) cols).u32((uint32_t) rows).u32(0).u32(0);
        }
        u32((uint32_t) nx).u32((uint32_t) ny);
        if (v >= 5) {
            u32((uint32_t) n_ctx);
        }
        return *this;
    }
    // Version, image chunk header and image tokens up to their batch's entry count.
    blob & image(int v, uint32_t nx, uint32_t ny, uint32_t pos_type, uint64_t n_entries) {
        // Image type, no text tokens, image present. The caller still has to add n_entries entries
        // and the closing byte that says whether audio follows.
        u64(v).u32(1).u64(0).u8(1);
        u32(nx).u32(ny).u32(pos_type).u32(0).u32(1).str("id").u8(0).u64(n_entries);
        return *this;
    }
};

TEST(ChunkFormat, OlderVersions) {
    {   // version 2: no suffix, grid, carried fields or context frames
        blob x;
        x.image(2, 2, 2, MTMD_POS_TYPE_MROPE, 1).ent(2, 28, 28).u8(0);
        mtmd_input_chunk * c = mtmd_input_chunk_load(x.b.data(), x.b.size());
        ASSERT_NE(c, nullptr);
        const mtmd_image_f32 & e = c->tokens_image->batch_f32.entries.at(0);
        // Fields that version 2 lacks must come back as 0, while those it has keep the written
        // values.
        EXPECT_EQ(e.suffix_kind, 0);
        EXPECT_EQ(e.tile_grid_x, 0);
        EXPECT_EQ(e.n_added_tokens, 2);
        EXPECT_EQ(e.is_overview, 1);
        EXPECT_EQ(e.nx(), 28);
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(c), 4u);
        mtmd_input_chunk_free(c);
    }
    {   // version 3: grouped entries, no audio
        blob x;
        x.image(3, 2, 2, MTMD_POS_TYPE_GROUPED, 1).ent(3, 28, 28, MTMD_SUFFIX_OVERVIEW_ONLY).u8(0);
        mtmd_input_chunk * c = mtmd_input_chunk_load(x.b.data(), x.b.size());
        ASSERT_NE(c, nullptr);
        // 2 * 2 grid tokens and one suffix token, which take 1 + 1 positions.
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(c), 5u);
        EXPECT_EQ(mtmd_input_chunk_get_n_pos(c), 2);
        mtmd_input_chunk_free(c);
    }
    for (int v : {3, 4}) {   // audio: a track from version 4 on, context frames only in version 5
        blob x;
        x.u64(v).u32(2).u64(0).u8(0).u8(1).u32(9).str("a").u8(1).u64(1).ent(v, 3000, 128);
        // A version 3 blob ends right after its entry, so the loader must not look for a track
        // flag there. From version 4 the flag is followed by the offset 3, the total 12, and a
        // batch with no entries.
        if (v >= 4) {
            x.u8(1).u32(3).u32(12).u8(1).u64(0);
        }
        mtmd_input_chunk * c = mtmd_input_chunk_load(x.b.data(), x.b.size());
        ASSERT_NE(c, nullptr) << v;
        EXPECT_EQ(mtmd_input_chunk_get_n_tokens(c), 9u);
        // Zero for both versions, because neither stores context frames.
        EXPECT_EQ(c->tokens_audio->batch_f32.entries.at(0).audio_n_ctx, 0);
        EXPECT_EQ(c->tokens_audio->audio_track != nullptr, v >= 4);
        if (v >= 4) {
            EXPECT_EQ(c->tokens_audio->track_offset, 3u);
            EXPECT_EQ(c->tokens_audio->audio_track->n_tokens_total, 12);
        }
        mtmd_input_chunk_free(c);
    }
}

// Each blob is wrong in one respect and has to be refused with the message for that fault, without
// reading outside the buffer.
TEST(ChunkFormat, MalformedBlobs) {
    struct row {
        const char * name;
        std::vector<uint8_t> bytes;
        // Without the function name in front and the line break at the end, which the check below
        // adds.
        const char * message;
    };
    // The shortest text chunk, complete except that the caller picks the version; 1 and 6 lie just
    // outside the range 2 to 5.
    auto text = [](uint64_t v) { return blob().u64(v).u32(0).u64(0).u8(0).u8(0).b; };
    // Sizes are chosen so that 32-bit or 64-bit arithmetic would wrap and look harmless. 65536 *
    // 65536 is 2^32, which is 0 in 32 bits; 40000 * 40000 still fits, but three such frames make
    // 4.8 billion. In the rows type nx + 1 wraps to 0 for UINT32_MAX. The scaled width 65536 *
    // 65536 / 65536 fits in the end, but its product does not. A string length near 2^64 would
    // wrap when added to the read position. In "tokens past the end", three tokens need 12 bytes
    // and 10 are left.
    std::vector<row> rows = {
        {"empty", {}, "read OOB"},
        {"7 bytes", std::vector<uint8_t>(7, 0), "read OOB"},
        {"version 1", text(1), "version mismatch"},
        {"version 6", text(6), "version mismatch"},
        {"chunk type 3", blob().u64(5).u32(3).u64(0).u8(0).u8(0).b, "invalid chunk type"},
        {"tokens past the end", blob().u64(5).u32(0).u64(3).u32(1).u32(2).u8(0).u8(0).b,
         "tokens_text length exceeds buffer size"},
        {"huge token count", blob().u64(5).u32(0).u64(UINT64_MAX).b, "tokens_text length exceeds buffer size"},
        {"truncated flags", blob().u64(5).u32(0).u64(0).u8(0).b, "read OOB"},
        {"string length near 2^64",
         blob().u64(5).u32(1).u64(0).u8(1).u32(1).u32(1).u32(0).u32(0).u32(1).u64(UINT64_MAX - 3).b, "read_string OOB"},
        {"pos type 5", blob().image(5, 1, 1, 5, 0).b, "invalid pos type"},
        {"entries past the end", blob().image(5, 1, 1, 0, 10).ent(5, 14, 14).u8(0).b,
         "entries count exceeds buffer size"},
        {"huge entry count", blob().image(5, 1, 1, 0, UINT64_MAX).b, "entries count exceeds buffer size"},
        {"suffix 6", blob().image(5, 1, 1, 0, 1).ent(5, 14, 14, 6).u8(0).b, "invalid suffix type"},
        {"suffix -1", blob().image(5, 1, 1, 0, 1).ent(5, 14, 14, -1).u8(0).b, "invalid suffix type"},
        {"context frames past nx", blob().image(5, 1, 1, 0, 1).ent(5, 14, 14, 0, 0, 0, 15).u8(0).b,
         "invalid audio_n_ctx"},
        {"negative context frames", blob().image(5, 1, 1, 0, 1).ent(5, 14, 14, 0, 0, 0, -1).u8(0).b,
         "invalid audio_n_ctx"},
        {"image type without image", blob().u64(5).u32(1).u64(0).u8(0).u8(0).b,
         "type is IMAGE but tokens_image is missing"},
        {"audio type without audio", blob().u64(5).u32(2).u64(0).u8(0).u8(0).b,
         "type is AUDIO but tokens_audio is missing"},
        {"grouped last entry 0 wide", blob().image(5, 2, 2, 4, 2).ent(5, 28, 28, 2, 1, 1).ent(5, 0, 28, 5).u8(0).b,
         "grouped image has an empty last entry"},
        {"grouped last entry 0 high", blob().image(5, 2, 2, 4, 1).ent(5, 28, 0, 1).u8(0).b,
         "grouped image has an empty last entry"},
        {"slices without grid columns", blob().image(5, 2, 2, 4, 2).ent(5, 28, 28, 2, 0, 1).ent(5, 28, 28, 5).u8(0).b,
         "grouped image has slices but no grid columns"},
        {"grouped negative grid", blob().image(5, 2, 2, 4, 2).ent(5, 28, 28, 2, 1, -1).ent(5, 28, 28, 5).u8(0).b,
         "grouped image has a negative grid"},
        {"negative entry width", blob().image(5, 2, 2, 1, 1).ent(5, -28, 28).u8(0).b, "invalid entry size"},
        {"negative entry height in version 2", blob().image(2, 2, 2, 1, 1).ent(2, 28, -28).u8(0).b,
         "invalid entry size"},
        {"grid wraps 32 bits", blob().image(5, 65536, 65536, 0, 1).ent(5, 14, 14).u8(0).b,
         "image token count exceeds 32 bits"},
        {"frames wrap 32 bits",
         blob().image(5, 40000, 40000, 1, 3).ent(5, 14, 14).ent(5, 14, 14).ent(5, 14, 14).u8(0).b,
         "image token count exceeds 32 bits"},
        {"rows wrap 32 bits", blob().image(5, UINT32_MAX, 1, 2, 0).u8(0).b, "image token count exceeds 32 bits"},
        {"grouped scale wraps", blob().image(5, 0x10000, 1, 4, 1).ent(5, 0x10000, 14, 1).u8(0).b,
         "image token count exceeds 32 bits"},
        {"audio count wraps", blob().u64(5).u32(2).u64(0).u8(0).u8(1).u32(UINT32_MAX).str("").u8(1).u64(0).u8(0).b,
         "audio token count exceeds 32 bits"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row, so that a message from an earlier blob cannot satisfy the
        // check.
        tarn_test::mtmd_log_lines logs;
        // For the empty row the size is 0 and data() may be a null pointer.
        EXPECT_EQ(mtmd_input_chunk_load(r.bytes.data(), r.bytes.size()), nullptr);
        // One fault gives one line; the assertion also guards the use of lines[0] below.
        ASSERT_EQ(logs.lines.size(), 1u);
        EXPECT_TRUE(logs.has(std::string("mtmd_input_chunk_load: ") + r.message + "\n", NABLA_LOG_LEVEL_ERROR))
            << logs.lines[0];
    }
}

// Every single-bit change of valid blobs is either refused or gives a chunk whose counts and
// positions can all be asked for (the sanitizers watch the reads).
TEST(ChunkFormat, BitFlips) {
    // One blob for each kind of chunk, with both a grouped and a rows image, since these go
    // through different checks when loaded.
    std::vector<std::vector<uint8_t>> blobs;
    mtmd_input_chunk text;
    text.tokens_text = {1, 2, 3};
    blobs.push_back(save(text));
    blobs.push_back(save(image_chunk(2, 3, MTMD_POS_TYPE_GROUPED,
                                     {entry(56, 42, MTMD_SUFFIX_OVERVIEW, 2, 1), entry(28, 42, MTMD_SUFFIX_SLICE),
                                      entry(28, 42, MTMD_SUFFIX_LAST)})));
    blobs.push_back(save(image_chunk(2, 2, MTMD_POS_TYPE_ROWS, {entry(28, 28)})));
    blobs.push_back(save(audio_chunk(true)));
    // Takes in the messages of the refused blobs; their text is not checked here.
    tarn_test::mtmd_log_lines logs;
    size_t loaded = 0;
    size_t refused = 0;
    for (const std::vector<uint8_t> & good : blobs) {
        // The text blob of three tokens has 34 bytes, so it alone gives 272 variants.
        for (size_t bit = 0; bit < good.size() * 8; bit++) {
            std::vector<uint8_t> bad = good;
            // Bit 13, for example, is bit 5 of byte 1.
            bad[bit / 8] ^= (uint8_t) (1u << (bit % 8));
            mtmd_input_chunk * c = mtmd_input_chunk_load(bad.data(), bad.size());
            if (c == nullptr) {
                refused++;
                continue;
            }
            loaded++;
            const size_t n = mtmd_input_chunk_get_n_tokens(c);
            (void) mtmd_input_chunk_get_n_pos(c);
            // Null for a chunk that is not an image, which has no token positions to ask for.
            const mtmd_image_tokens * img = mtmd_input_chunk_get_tokens_image(c);
            if (img != nullptr) {
                // A flipped high bit in nx or ny can leave a loadable image with millions of
                // tokens, so only the first 4096 are asked for to keep the test short.
                for (size_t i = 0; i < std::min<size_t>(n, 4096); i++) {
                    (void) mtmd_image_tokens_get_pos(img, 5, (int32_t) i);
                }
            }
            // Whatever the loader accepts must also survive a clone.
            mtmd_input_chunk * d = mtmd_input_chunk_clone(c);
            EXPECT_NE(d, nullptr);
            mtmd_input_chunk_free(d);
            mtmd_input_chunk_free(c);
        }
    }
    // Both outcomes must occur: if every blob were refused, the loop would never have reached the
    // position checks, and if none were, no check of the loader would have been tried.
    EXPECT_GT(loaded, 0u);
    EXPECT_GT(refused, 0u);
}

}   // namespace
