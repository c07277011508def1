// Image preprocessors: one per loaded vision projector, turning a decoded picture (or video
// frame) into the float images its encoder reads. The selection by projector type is
// mtmd_select_image_preprocessor.
#pragma once

#include "mtmd-image-slicing.h"
#include "mtmd-image.h"
#include "mtmd-model.h"

#include <cstdint>
#include <memory>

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

// The preprocessor of a vision projector type. has_begin_of_image tells whether the text model's
// vocabulary has the token "<|begin_of_image|>" (kimik25 and kimik3 then size like dyn_size).
// Throws std::runtime_error for a type that is not a vision type, or whose preprocessor is not
// available in this build.
std::unique_ptr<mtmd_image_preprocessor> mtmd_select_image_preprocessor(int32_t proj_type, const mtmd_hparams & hparams,
                                                                        bool has_begin_of_image);
