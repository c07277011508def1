// Which image preprocessor each vision projector type gets.
#include "mtmd-image-preproc.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"

#include <memory>
#include <stdexcept>

namespace {

// Serves the classes built from hparams alone. The deepseekocr class also takes a flag, so its
// cases below call make_unique themselves.
template <typename T> std::unique_ptr<mtmd_image_preprocessor> make(const mtmd_hparams & hparams) {
    return std::make_unique<T>(hparams);
}

}   // namespace

// The caller owns the returned object. Most cases depend on the type alone; a few also look at
// hparams or has_begin_of_image, so those must be final before this is called.
std::unique_ptr<mtmd_image_preprocessor> mtmd_select_image_preprocessor(int32_t proj_type, const mtmd_hparams & hparams,
                                                                        bool has_begin_of_image) {
    switch (proj_type) {
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM:
        case PROJECTOR_TYPE_LDP:
        case PROJECTOR_TYPE_LDPV2:
        case PROJECTOR_TYPE_ADAPTER:
        case PROJECTOR_TYPE_COGVLM:
        case PROJECTOR_TYPE_JANUS_PRO:
            // Without candidate resolutions the picture becomes one square of image_size; with
            // them it is cut into an overview plus slices.
            if (hparams.image_res_candidates.empty()) {
                return make<mtmd_image_preprocessor_fixed_size>(hparams);
            }
            return make<mtmd_image_preprocessor_llava_uhd>(hparams);
        case PROJECTOR_TYPE_RESAMPLER:
        case PROJECTOR_TYPE_TARN4: return make<mtmd_image_preprocessor_llava_uhd>(hparams);
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7: return make<mtmd_image_preprocessor_minicpmv>(hparams);
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: return make<mtmd_image_preprocessor_minicpm_ocr_1_0>(hparams);
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA3NV:
        case PROJECTOR_TYPE_YASA2:
        case PROJECTOR_TYPE_NEMOTRON_V2_VL: return make<mtmd_image_preprocessor_fixed_size>(hparams);
        // The dyn_size class asserts that image_min_pixels and image_max_pixels are both positive,
        // so a type added to this group needs both set in its hparams.
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_MIMOVL:
        case PROJECTOR_TYPE_MAGEVL:
        case PROJECTOR_TYPE_PHI4:
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV:
        case PROJECTOR_TYPE_KIMIVL:
        case PROJECTOR_TYPE_PADDLEOCR:
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V:
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
        case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_HY_V4_FLASH:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_MINIMAX_M3:
        case PROJECTOR_TYPE_SENSENOVA_U1: return make<mtmd_image_preprocessor_dyn_size>(hparams);
        // Kept apart from the dyn_size group because this class also sizes video frames and rounds
        // each frame to the unit without a pixel budget.
        case PROJECTOR_TYPE_QWEN3VL_MERGER: return make<mtmd_image_preprocessor_qwen3vl>(hparams);
        case PROJECTOR_TYPE_LFM3VL: return make<mtmd_image_preprocessor_lfm3vl>(hparams);
        case PROJECTOR_TYPE_PIXTRAL:
            // The longest-edge class asserts a positive image_longest_edge, so a projector without
            // one falls back to sizing by pixel budget.
            if (hparams.image_longest_edge >= 1) {
                return make<mtmd_image_preprocessor_longest_edge>(hparams);
            }
            return make<mtmd_image_preprocessor_dyn_size>(hparams);
        // There is no fallback here as there is for pixtral: hparams must carry a positive
        // image_longest_edge, or the assert stops the first picture.
        case PROJECTOR_TYPE_LIGHTONOCR: return make<mtmd_image_preprocessor_longest_edge>(hparams);
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK3:
            // With a begin-of-image marker the picture is fitted to an aligned size. Without it
            // the kimik25 class shrinks the picture and pads it at the right and bottom. KIMIK31
            // below takes the second way whatever the flag says.
            if (has_begin_of_image) {
                return make<mtmd_image_preprocessor_dyn_size>(hparams);
            }
            return make<mtmd_image_preprocessor_kimik25>(hparams);
        case PROJECTOR_TYPE_KIMIK31: return make<mtmd_image_preprocessor_kimik25>(hparams);
        case PROJECTOR_TYPE_GLM5V: return make<mtmd_image_preprocessor_glm5v>(hparams);
        case PROJECTOR_TYPE_YOUTUVL: return make<mtmd_image_preprocessor_youtuvl>(hparams);
        case PROJECTOR_TYPE_MUSE_GLIMMER: return make<mtmd_image_preprocessor_muse_glimmer>(hparams);
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V: return make<mtmd_image_preprocessor_lfm2>(hparams);
        case PROJECTOR_TYPE_COHERE2V: return make<mtmd_image_preprocessor_cohere2v>(hparams);
        case PROJECTOR_TYPE_INKLING2V: return make<mtmd_image_preprocessor_inkling2v>(hparams);
        case PROJECTOR_TYPE_INKLING: return make<mtmd_image_preprocessor_inkling>(hparams);
        case PROJECTOR_TYPE_DEEPSEEK4V: return make<mtmd_image_preprocessor_deepseek4v>(hparams);
        case PROJECTOR_TYPE_DEEPSEEK41V: return make<mtmd_image_preprocessor_deepseek41v>(hparams);
        // The flag decides how tiles are handed over: true stacks each row of tiles into one tall
        // image, false gives each tile its own entry. The grid that the class reports differs to
        // match.
        case PROJECTOR_TYPE_DEEPSEEKOCR: return std::make_unique<mtmd_image_preprocessor_deepseekocr>(hparams, true);
        case PROJECTOR_TYPE_DEEPSEEKOCR2: return std::make_unique<mtmd_image_preprocessor_deepseekocr>(hparams, false);
        case PROJECTOR_TYPE_STEP3VL: return make<mtmd_image_preprocessor_step3vl>(hparams);
        case PROJECTOR_TYPE_IDEFICS3: return make<mtmd_image_preprocessor_idefics3>(hparams);
        // Unlike the MLP group, this type has no single-square fallback, and its class asserts
        // that the candidate list is not empty.
        case PROJECTOR_TYPE_INTERNVL: return make<mtmd_image_preprocessor_internvl>(hparams);
        case PROJECTOR_TYPE_GRANITE4_VISION: return make<mtmd_image_preprocessor_granite>(hparams);
        default:
            // A projector type without a case above ends here, so adding a type means adding it to
            // the switch as well.
            throw std::runtime_error(
                mtmd_string_format("%s: unexpected vision projector type %d\n", "init_vision", (int) proj_type));
    }
}

// Reports a mismatch by throwing and returns quietly otherwise. Its two tests match the asserts at
// the start of the inkling and granite preprocess methods, so they must change together; other
// types pass unchecked.
void mtmd_check_image_preprocessor_file(int32_t proj_type, const mtmd_hparams & hparams) {
    // the preprocessors below fix part of their geometry; a file of another one would stop the
    // process at its first picture
    if (proj_type == PROJECTOR_TYPE_INKLING && hparams.patch_size != 40) {
        throw std::runtime_error(mtmd_string_format(
            "init_vision: inkling pictures are cut into 40-pixel patches, but the projector's patch size is %d\n",
            hparams.patch_size));
    }
    // Granite picks its working resolution from this list for each picture, so an empty list
    // leaves it nothing to choose.
    if (proj_type == PROJECTOR_TYPE_GRANITE4_VISION && hparams.image_res_candidates.empty()) {
        throw std::runtime_error("init_vision: granite4_vision tiles pictures over clip.vision.image_grid_pinpoints, "
                                 "which the projector lacks\n");
    }
}
