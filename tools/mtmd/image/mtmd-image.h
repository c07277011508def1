// Image records shared by the media input, the image preprocessors and the encoders, and the
// pixel operations every preprocessor uses: a separable fixed-point resampler, fits with padding,
// crops, pastes, the conversion to float, normalisation and bf16 rounding.
#pragma once

#include "loader/mtmd-model.h"

#include <array>
#include <cstdint>
#include <vector>

// An 8-bit RGB picture: rows top to bottom, pixels left to right, channels interleaved.
struct mtmd_image_u8 {
    int32_t nx = 0;
    int32_t ny = 0;
    // nx * ny * 3 bytes; empty marks a placeholder whose size is known but whose pixels are not.
    std::vector<uint8_t> buf;

    mtmd_image_size get_size() const { return {nx, ny}; }
    // The pixels; throw std::runtime_error "this mtmd_image_u8 is a placeholder" when empty.
    const std::vector<uint8_t> & data() const;
    std::vector<uint8_t> & data();
};

// Sets the size; the buffer gets nx * ny * 3 bytes (new ones zero), or none for a placeholder.
void mtmd_image_u8_set_size(mtmd_image_u8 & img, mtmd_image_size size, bool placeholder);

// One float image (or, for audio, a feature matrix of nx frames by ny values per frame).
struct mtmd_image_f32 {
    uint8_t is_overview = 0;      // a whole-picture view (deepseekocr's global view)
    uint8_t context_flag = 0;     // owned by the multimodal context; 0 from preprocessing
    int32_t n_added_tokens = 0;   // alignment tokens added to the image's token count
    int32_t audio_n_ctx = 0;      // audio encoders only
    int32_t suffix_kind = 0;      // which separator rows follow the image's embeddings
    int32_t tile_grid_x = 0;      // tiling of the source picture (granite only)
    int32_t tile_grid_y = 0;
    int32_t orig_nx = 0;
    int32_t orig_ny = 0;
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

// The result of preprocessing one picture, in the order the encoder and token layout consume it.
struct mtmd_image_preproc_out {
    std::vector<mtmd_image_f32> entries;
    mtmd_image_f32 overview;   // the whole-picture view of a sliced picture; 0 x 0 when none
    int32_t grid_x = 0;        // slice columns and rows; 0 when not sliced
    int32_t grid_y = 0;

    bool has_overview() const { return overview.nx() > 0 || overview.ny() > 0; }
};

// How to resample: one of mtmd_resize_algo's main algorithms, optionally torch's reduced precision.
struct mtmd_resize_opts {
    int32_t algo = RESIZE_ALGO_BICUBIC;
    bool torch = false;
};

// Splits the stored form (the algorithm plus RESIZE_ALGO_TORCHVISION when torch is set).
mtmd_resize_opts mtmd_resize_opts_from(int32_t stored);

enum mtmd_pad_mode : int32_t {
    PAD_MODE_STRETCH = 0,     // resize to the box, aspect not kept
    PAD_MODE_FIT_CEIL = 1,    // keep aspect, sizes rounded up, offsets halved down
    PAD_MODE_FIT_ROUND = 2,   // keep aspect, sizes and offsets rounded
};

using mtmd_pad_colour = std::array<uint8_t, 3>;

// The per-axis resampling table from in to out samples: for output i, n[i] weights starting at
// source index xmin[i], stored in row i of k 22-bit fixed-point coefficients (unused slots 0).
struct mtmd_resample_table {
    int32_t k = 0;
    std::vector<int32_t> xmin;
    std::vector<int32_t> n;
    std::vector<int32_t> coef;
};

mtmd_resample_table mtmd_resample_coeffs(int32_t in, int32_t out, mtmd_resize_opts opts);

// The two passes: src is in_w x h (horizontal) or w x in_h (vertical); dst is sized by the caller.
void mtmd_resample_horizontal(const mtmd_image_u8 & src, mtmd_image_u8 & dst, const mtmd_resample_table & t);
void mtmd_resample_vertical(const mtmd_image_u8 & src, mtmd_image_u8 & dst, const mtmd_resample_table & t);

void mtmd_image_fill(mtmd_image_u8 & img, mtmd_pad_colour colour);
mtmd_image_u8 mtmd_image_crop(const mtmd_image_u8 & src, int32_t x, int32_t y, int32_t w, int32_t h);
// Rows and columns of the rectangle outside src stay black.
mtmd_image_u8 mtmd_image_crop_padded(const mtmd_image_u8 & src, int32_t x, int32_t y, int32_t w, int32_t h);
// Pixels that would land outside dst are skipped.
void mtmd_image_paste(mtmd_image_u8 & dst, const mtmd_image_u8 & src, int32_t ox, int32_t oy);

// Resamples to exactly w x h; throws std::runtime_error when w or h is outside 1 ... 65536.
void mtmd_image_resize(const mtmd_image_u8 & src, mtmd_image_u8 & dst, int32_t w, int32_t h, mtmd_resize_opts opts);
// mtmd_image_resize for pictures and placeholders alike: a placeholder only takes the new size.
mtmd_image_u8 mtmd_image_resized(const mtmd_image_u8 & src, mtmd_image_size size, mtmd_resize_opts opts);
// Resizes into the target box, keeping the aspect and padding with colour unless mode stretches.
void mtmd_image_resize_fit(const mtmd_image_u8 & src, mtmd_image_u8 & dst, mtmd_image_size target,
                           mtmd_resize_opts opts, mtmd_pad_mode mode, mtmd_pad_colour colour);

void mtmd_image_to_f32(const mtmd_image_u8 & src, mtmd_image_f32 & dst);
void mtmd_image_normalize(mtmd_image_f32 & img, const std::array<float, 3> & mean, const std::array<float, 3> & std);
// Float bilinear resize with half-pixel centres that normalises the samples before interpolating.
void mtmd_image_resize_bilinear_f32(const mtmd_image_u8 & src, mtmd_image_f32 & dst, int32_t w, int32_t h,
                                    const std::array<float, 3> & mean, const std::array<float, 3> & std);
// Rounds every value through bf16 (nearest even).
void mtmd_image_round_bf16(mtmd_image_f32 & img);

// Converts src (normalised with the projector's image_mean and image_std when asked) and appends it.
void push_image(mtmd_image_preproc_out & out, const mtmd_hparams & hparams, const mtmd_image_u8 & src, bool normalize);
void push_images(mtmd_image_preproc_out & out, const mtmd_hparams & hparams, const std::vector<mtmd_image_u8> & list,
                 bool normalize);
