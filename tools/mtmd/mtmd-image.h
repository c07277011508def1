// Float images as the encoders read them, and the batch one encode call consumes.
#pragma once

#include <cstdint>
#include <vector>

// One float image (or, for audio, a feature matrix of nx frames by ny values per frame).
struct mtmd_image_f32 {
    uint8_t is_overview = 0;      // a whole-picture view (deepseekocr's global view)
    int32_t n_added_tokens = 0;   // alignment tokens added to the image's token count
    int32_t audio_n_ctx = 0;      // audio encoders only
    int32_t tile_grid_x = 0;      // tiling of the source picture (granite only)
    int32_t tile_grid_y = 0;
    int32_t orig_nx = 0;
    int32_t orig_ny = 0;
    int32_t suffix_kind = 0;   // which separator rows follow the image's embeddings
    // nx * ny * 3 interleaved RGB values, or nx * ny values for a feature matrix; empty marks a
    // placeholder whose size is known but whose pixels are not.
    std::vector<float> buf;
    int32_t size_x = 0;
    int32_t size_y = 0;

    int32_t nx() const { return size_x; }
    int32_t ny() const { return size_y; }
    // The values; throws std::runtime_error "this mtmd_image_f32 is a placeholder" when empty.
    const std::vector<float> & data() const;
};

// The entries of one encode call: images, video frames or audio chunks, all of the first one's size.
struct mtmd_image_f32_batch {
    std::vector<mtmd_image_f32> entries;
    bool is_audio = false;     // entries hold feature matrices instead of RGB images
    bool two_frames = false;   // one image fed twice through a two-frame patch kernel
};
