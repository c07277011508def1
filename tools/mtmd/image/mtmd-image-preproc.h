// Image preprocessors: one per loaded vision projector, turning a decoded picture (or video
// frame) into the float images its encoder reads. The selection by projector type is
// mtmd_select_image_preprocessor.
#pragma once

#include "mtmd-image-slicing.h"
#include "mtmd-image.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <memory>
#include <vector>

// Holds no mutable state: calls only read the hyper-parameters, which the projector model owns and
// which outlive the preprocessor.
class mtmd_image_preprocessor {
public:
    explicit mtmd_image_preprocessor(const mtmd_hparams & hparams) : hparams(hparams) {}
    virtual ~mtmd_image_preprocessor() = default;
    mtmd_image_preprocessor(const mtmd_image_preprocessor &) = delete;
    mtmd_image_preprocessor & operator=(const mtmd_image_preprocessor &) = delete;

    // Throws std::runtime_error for a picture it cannot handle.
    virtual mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const = 0;
    // For decoded video frames; the same as preprocess unless a class says otherwise.
    virtual mtmd_image_preproc_out preprocess_frame(const mtmd_image_u8 & img) const { return preprocess(img); }
    // The size the video reader should scale frames of a clip to; false leaves out untouched.
    virtual bool video_frame_size(int32_t n_frames, int32_t width, int32_t height, mtmd_image_size & out) const;

protected:
    const mtmd_hparams & hparams;

    // The unit the aligned classes size to: patch_size x n_merge.
    int32_t unit() const { return hparams.patch_size * hparams.n_merge; }
    // Fits img to target with the projector's resize algorithm, appends it normalised.
    void push_fitted(mtmd_image_preproc_out & out, const mtmd_image_u8 & img, mtmd_image_size target,
                     mtmd_pad_mode mode, mtmd_pad_colour colour) const;
};

// A square of image_size.
class mtmd_image_preprocessor_fixed_size : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Sides aligned to the unit within image_min_pixels ... image_max_pixels.
class mtmd_image_preprocessor_dyn_size : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
    virtual mtmd_image_size target_size(mtmd_image_size size) const;
};

// Frames arrive already scaled to the clip's size, so they are only aligned.
class mtmd_image_preprocessor_qwen3vl : public mtmd_image_preprocessor_dyn_size {
public:
    using mtmd_image_preprocessor_dyn_size::mtmd_image_preprocessor_dyn_size;
    mtmd_image_preproc_out preprocess_frame(const mtmd_image_u8 & img) const override;
    bool video_frame_size(int32_t n_frames, int32_t width, int32_t height, mtmd_image_size & out) const override;
};

class mtmd_image_preprocessor_lfm3vl : public mtmd_image_preprocessor_qwen3vl {
public:
    using mtmd_image_preprocessor_qwen3vl::mtmd_image_preprocessor_qwen3vl;
    mtmd_image_size target_size(mtmd_image_size size) const override;
};

// Scaled so the longest side is at most image_longest_edge.
class mtmd_image_preprocessor_longest_edge : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Shrunk in steps of 2 % until it fits the patch budget.
class mtmd_image_preprocessor_youtuvl : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Resized exactly to a grid of units matching the aspect ratio; never padded.
class mtmd_image_preprocessor_muse_glimmer : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// At most 512 patches a side, padded right and bottom to the merge unit.
class mtmd_image_preprocessor_kimik25 : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Within the pixel bounds, padded right and bottom with black to the unit.
class mtmd_image_preprocessor_glm5v : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Byte values padded with -1 to the unit, then normalised on the 0 ... 255 scale.
class mtmd_image_preprocessor_inkling2v : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// An overview plus slices chosen by get_slice_instructions; the family members change the slicing,
// its size unit and its rounding.
class mtmd_image_preprocessor_llava_uhd : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
    virtual mtmd_slice_instructions get_slice_instructions(mtmd_image_size size) const;
    virtual int32_t slice_patch_unit() const;
    // Half away from zero.
    virtual int32_t slice_round(double x) const;

    // The picture scaled to about resolution^2 pixels (only down unless allow_upscale), its sides
    // multiples of unit.
    mtmd_image_size slice_fit_size(mtmd_image_size size, int32_t resolution, int32_t unit, bool allow_upscale) const;

protected:
    // The size the picture is resized to before it is cut into the grid's slices.
    mtmd_image_size refined_size(mtmd_image_size size, mtmd_image_size grid) const;
};

// Pictures of at most one encoder square are only fitted, never sliced.
class mtmd_image_preprocessor_minicpmv : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_slice_instructions get_slice_instructions(mtmd_image_size size) const override;
    int32_t slice_patch_unit() const override;
    // Half to even.
    int32_t slice_round(double x) const override;
};

class mtmd_image_preprocessor_minicpm_ocr_1_0 : public mtmd_image_preprocessor_minicpmv {
public:
    using mtmd_image_preprocessor_minicpmv::mtmd_image_preprocessor_minicpmv;
    int32_t slice_patch_unit() const override;
};

// Tiles of preproc_tile_size when the picture is well above the pixel budget; otherwise one image.
class mtmd_image_preprocessor_lfm2 : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
    mtmd_slice_instructions get_slice_instructions(mtmd_image_size size) const override;
};

// The tile grid that enlarges the picture least, else the one that shrinks it least.
class mtmd_image_preprocessor_cohere2v : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
    mtmd_slice_instructions get_slice_instructions(mtmd_image_size size) const override;
};

// Fails on projector files without candidate resolutions; otherwise the base slicing, so every
// picture larger than image_size is cut by the candidates.
class mtmd_image_preprocessor_internvl : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Squares of image_size over an aligned copy plus a square overview; sized within the pixel bounds
// when the projector has any, else scaled to image_longest_edge.
class mtmd_image_preprocessor_idefics3 : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// One vertical strip: the overview square, then the tiles of the best candidate resolution.
class mtmd_image_preprocessor_granite : public mtmd_image_preprocessor_llava_uhd {
public:
    using mtmd_image_preprocessor_llava_uhd::mtmd_image_preprocessor_llava_uhd;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Overlapping square windows (resampled to 504) of a window-aligned copy plus a float overview.
class mtmd_image_preprocessor_step3vl : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Very thin pictures squared on black, then scaled to the longest edge (3024 by default).
mtmd_image_u8 step3vl_prepare(const mtmd_image_u8 & img, const mtmd_hparams & hparams);
// The windows of a prepared picture: overview_size the picture, refined_size the window-aligned
// size, grid_size the window columns and rows; no windows for small, not too elongated pictures.
mtmd_slice_instructions step3vl_crop_plan(mtmd_image_size size, const mtmd_hparams & hparams);
// n rounded to a multiple of the window b, up only past 0.2 of a window; n itself below one window.
int32_t round_to_window(int32_t n, int32_t b);
// The window starts along a side of n; the last one is pulled back to end at n.
std::vector<int32_t> window_offsets(int32_t n, int32_t b);

// A padded global view (the overview, flagged) plus tiles chosen by aspect ratio; in crop mode each
// tile row is stacked into one tall image.
class mtmd_image_preprocessor_deepseekocr : public mtmd_image_preprocessor {
public:
    mtmd_image_preprocessor_deepseekocr(const mtmd_hparams & hparams, bool crop_mode);
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;

    bool crop_mode() const { return crop; }

private:
    bool crop;
    int32_t base_size;
    int32_t tile_size;
    int32_t min_tiles;
    int32_t max_tiles;
};

// 40 x 40 patches of the picture enlarged towards a longer side of 2048, each emitted twice.
class mtmd_image_preprocessor_inkling : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Token counts of a height x width picture in merged patches of p x p pixels merged d x d: the
// three-part count rows x (columns + 1) + 2, and the four-part one with the rows made even and two
// more tokens when the half-grid is odd.
int64_t token_count_t3(int64_t h, int64_t w, int64_t p, int64_t d);
int64_t token_count_t4(int64_t h, int64_t w, int64_t p, int64_t d);

// The patch-aligned size (width, height) whose three-part count is within the budget.
mtmd_image_size token_budget_size(int64_t W, int64_t H, int64_t p, int64_t d, int64_t budget, int64_t min_pixels);
// Shrinks height x width in place until the four-part count leaves three tokens of the budget free;
// Hp and Wp are the working picture sizes. Ends at one unit square when nothing fits.
void token_budget_fit(double Hp, double Wp, int64_t & height, int64_t & width, int64_t p, int64_t d, int64_t budget);

// Aligned within the token budget, aspect kept, centred on pad colour, values rounded through bf16.
class mtmd_image_preprocessor_deepseek41v : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// Fitted within the token budget less three alignment tokens; pictures wider than
// image_max_aspect_ratio are stretched instead of padded.
class mtmd_image_preprocessor_deepseek4v : public mtmd_image_preprocessor {
public:
    using mtmd_image_preprocessor::mtmd_image_preprocessor;
    mtmd_image_preproc_out preprocess(const mtmd_image_u8 & img) const override;
};

// The preprocessor of a vision projector type. has_begin_of_image tells whether the text model's
// vocabulary has the token "<|begin_of_image|>" (kimik25 and kimik3 then size like dyn_size).
// Throws std::runtime_error for a type that is not a vision type.
std::unique_ptr<mtmd_image_preprocessor> mtmd_select_image_preprocessor(int32_t proj_type, const mtmd_hparams & hparams,
                                                                        bool has_begin_of_image);

// Refuses, at load, a projector file whose hyper-parameters its type's preprocessor cannot cut
// pictures with; throws std::runtime_error naming the value.
void mtmd_check_image_preprocessor_file(int32_t proj_type, const mtmd_hparams & hparams);
