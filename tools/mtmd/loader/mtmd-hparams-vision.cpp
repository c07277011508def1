// The hyper-parameter rules of the vision projector types: each type's defaults, its own keys and
// the values its preprocessor, encoder graph and warm-up derive from them.
#include "base/mtmd-log.h"
#include "mtmd-model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char * const FUNC = "load_hparams";

// Rules give up on a file by throwing, so none of them has to pass a failure code back; noreturn
// tells the compiler that code after a call is not reached.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// A rule stated as a condition on the values read so far.
void check(bool ok, const char * condition, const char * note = nullptr) {
    // The condition text is a hand-written copy of the tested expression, so the two must be
    // changed together. A note, when given, follows it in parentheses.
    if (!ok) {
        refuse(mtmd_string_format("%s: check failed: %s%s%s%s\n", FUNC, condition, note ? " (" : "", note ? note : "",
                                  note ? ")" : ""));
    }
}

const std::array<uint8_t, 3> k_llava_pad = {122, 116, 104};
const std::array<uint8_t, 3> k_grey_pad = {127, 127, 127};

// Reads the keys of one type; names are given without "clip.vision.".
struct vision_keys {
    // Held by reference, so the loader must outlive this object.
    mtmd_model_loader & loader;

    // A rule with a default stores it in `out` before calling. The same assignment placed after
    // the call would overwrite the value from the file.
    void u32(const char * key, int32_t & out, bool required = false) const {
        loader.get_u32(std::string("clip.vision.") + key, out, required);
    }
    void f32(const char * key, float & out, bool required = false) const {
        loader.get_f32(std::string("clip.vision.") + key, out, required);
    }
    void ints(const char * key, std::vector<int32_t> & out, bool required = false) const {
        loader.get_arr_int(std::string("clip.vision.") + key, out, required);
    }
    void str(const char * key, std::string & out, bool required = false) const {
        loader.get_string(std::string("clip.vision.") + key, out, required);
    }
    bool has(const char * key) const {
        // A found key has an index of zero or more. The joined string is a temporary that lives
        // until the end of the full expression, long enough for the lookup.
        return nabf_find_key(loader.ctx_nabf.get(), (std::string("clip.vision.") + key).c_str()) >= 0;
    }
    // This and spatial_merge fill the same field, n_merge, from two different keys; the projector
    // type decides which one applies. Pixel budgets formed from tokens depend on the result, so
    // the read normally comes before them.
    void scale_factor(mtmd_hparams & hp, bool required = false) const {
        u32("projector.scale_factor", hp.n_merge, required);
    }
    void spatial_merge(mtmd_hparams & hp, bool required = false) const {
        u32("spatial_merge_size", hp.n_merge, required);
    }
    // With required set, both bounds must come from the file; otherwise the caller provides values
    // beforehand.
    void pixels(mtmd_hparams & hp, bool required = false) const {
        u32("image_min_pixels", hp.image_min_pixels, required);
        u32("image_max_pixels", hp.image_max_pixels, required);
    }
    void head_count_kv(mtmd_hparams & hp) const { u32("attention.head_count_kv", hp.n_head_kv, true); }
};

void set_gelu(mtmd_hparams & hp) { hp.ffn_op = MTMD_FFN_GELU; }
void set_gelu_erf(mtmd_hparams & hp) { hp.ffn_op = MTMD_FFN_GELU_ERF; }

// The qwen-style mergers: two-by-two merging and pixel budgets from the file unless the user set
// token limits.
void qwen_merger_rule(const vision_keys & keys, mtmd_hparams & hp, projector_type type) {
    hp.n_merge = 2;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_resize_pad = 0;
    hp.smart_resize_round_half_even = 1;
    keys.spatial_merge(hp);
    // The merge is fixed at 2 for these types, so the key can merely confirm the default.
    if (hp.n_merge != 2) {
        refuse(mtmd_string_format("%s: spatial_merge_size (%d) must be 2\n", FUNC, hp.n_merge));
    }
    // Required for the 2.5 type alone; its siblings may leave it out.
    keys.u32("n_wa_pattern", hp.n_wa_pattern, type == PROJECTOR_TYPE_QWEN25VL_MERGER);
    // Precedence for each bound is user token limit, then the file's pixel key, then 8 or 4096
    // tokens. The call settles the first and last of these, and the reads below are skipped for a
    // bound the user has set.
    mtmd_set_pixel_limits_from_tokens(hp, 8, 4096);
    if (hp.custom_image_min_tokens < 1) {
        keys.u32("image_min_pixels", hp.image_min_pixels);
    }
    if (hp.custom_image_max_tokens < 1) {
        keys.u32("image_max_pixels", hp.image_max_pixels);
    }
    // Replaces the warm-up size that the pixel limits call derived from the maximum. 2116 is 46 *
    // 46, so a 14-pixel patch gives a side of 46 * 28 = 1288.
    mtmd_set_warmup_side_square(hp, 2116);
    // min < 1024 p without forming 1024 p, which may not fit
    if ((int64_t) hp.image_min_pixels / 1024 < mtmd_pixels_per_token(hp)) {
        MTMD_LOG_WARN("%s: Qwen-VL models require at minimum 1024 image tokens to function correctly on grounding "
                      "tasks\n",
                      FUNC);
        MTMD_LOG_WARN("%s: if you encounter problems with accuracy, try adding --image-min-tokens 1024\n", FUNC);
        MTMD_LOG_WARN("%s: more info: https://huggingface.co/Qwen/Qwen2.5-VL-7B-Instruct\n\n", FUNC);
    }
}

void pixtral_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.n_merge = 1;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.rope_theta = 10000.0f;
    keys.spatial_merge(hp);
    keys.u32("preproc_image_size", hp.image_longest_edge);
    // Without a longest edge in effect the budget comes from token counts; with one, it comes from
    // the square that this edge spans.
    if (hp.image_longest_edge < 1) {
        mtmd_set_pixel_limits_from_tokens(hp, 8, 1024);
    } else {
        const int64_t m = (int64_t) hp.patch_size * hp.n_merge;
        // m is a divisor just below, and the rules run before the final checks on patch_size, so
        // it has to be tested here.
        if (m < 1) {
            refuse("Pixtral merged patch size must be positive");
        }
        // Rounds the edge up to whole merged patches: an edge of 1000 with m = 16 gives n = 63, a
        // side of 1008 pixels.
        const int64_t n = (hp.image_longest_edge + m - 1) / m;
        // The square of the side must fit in 32 bits, which limits n * m to 46340. Since m is at
        // least 1, n * n then fits too and the cast below loses nothing.
        if ((double) (n * m) > std::sqrt(2147483647.0)) {
            refuse("Pixtral preprocessing image size is too large");
        }
        hp.image_resize_pad = 0;
        hp.image_limit_longest_edge = 1;
        // Zero minimum tokens means a minimum of zero pixels, unless the user sets one. The
        // maximum becomes the full square of n by n merged patches, again unless the user sets a
        // limit.
        mtmd_set_pixel_limits_from_tokens(hp, 0, (int32_t) (n * n));
    }
    mtmd_set_warmup_side_square(hp, 256);
}

// lfm2 and lfm3vl name their resize algorithm; lanczos has no torchvision variant.
void resize_algo_by_name(const vision_keys & keys, mtmd_hparams & hp, bool lfm3vl) {
    // The fallback name serves the types that may omit the key; lfm3vl passes it as required.
    std::string algo = "bilinear";
    keys.str("image_resize_algo", algo, lfm3vl);
    if (algo == "bilinear") {
        mtmd_set_resize_algo(hp, RESIZE_ALGO_BILINEAR, true);
    } else if (algo == "bicubic") {
        // The slice and overview algorithms are not set here; the LFM2 case copies them from
        // image_resize_algo after this returns.
        mtmd_set_resize_algo(hp, RESIZE_ALGO_BICUBIC, true);
    } else if (algo == "lanczos" && !lfm3vl) {
        // Passes false because mtmd_set_resize_algo asserts against lanczos with torchvision. For
        // lfm3vl the name falls through to the refusal.
        mtmd_set_resize_algo(hp, RESIZE_ALGO_LANCZOS, false);
    } else {
        refuse(mtmd_string_format("%s: unsupported image resize algo: %s\n", FUNC, algo.c_str()));
    }
}

void lfm3vl_rule(const vision_keys & keys, mtmd_hparams & hp) {
    resize_algo_by_name(keys, hp, true);
    hp.image_resize_pad = 0;
    keys.spatial_merge(hp, true);
    if (hp.n_merge != 2) {
        refuse(mtmd_string_format("%s: unsupported spatial_merge_size %d for lfm3vl, only 2 is supported\n", FUNC,
                                  hp.n_merge));
    }
    keys.head_count_kv(hp);
    hp.rope_theta = 1000000.0f;
    // Read into locals, since the file's pixel bounds are first converted to tokens and the fields
    // are written from those.
    int32_t min_pixels = 0;
    int32_t max_pixels = 0;
    keys.u32("image_min_pixels", min_pixels, true);
    keys.u32("image_max_pixels", max_pixels, true);
    // Requires a positive minimum no larger than the maximum; equal bounds pass.
    if (!(min_pixels > 0 && min_pixels <= max_pixels)) {
        refuse(mtmd_string_format("%s: invalid image min/max pixels %d/%d\n", FUNC, min_pixels, max_pixels));
    }
    const int64_t p = mtmd_pixels_per_token(hp);
    if (p < 1) {
        // the final checks would refuse it too, but the budget divides by it first
        refuse(mtmd_string_format("%s: patch_size (%d) must be positive and less than 65536\n", FUNC, hp.patch_size));
    }
    // Whole tokens, rounded down, with the maximum capped at 4096. For p = 1024, bounds of 65536
    // and 8388608 pixels become 64 and 8192 tokens, and the latter is cut to 4096. User limits
    // still take precedence inside the call.
    mtmd_set_pixel_limits_from_tokens(hp, (int32_t) (min_pixels / p),
                                      (int32_t) std::min<int64_t>(max_pixels / p, 4096));
    mtmd_set_warmup_side_square(hp, 2116);
}

void deepseekocr_rule(const vision_keys & keys, mtmd_hparams & hp, projector_type type) {
    // Patch and image size are fixed for these types, replacing whatever the fields held before.
    // 1024 / 16 gives 64 patches per side.
    hp.patch_size = 16;
    hp.image_size = 1024;
    hp.warmup_image_size = 1024;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_pad_color = k_grey_pad;
    keys.u32("sam.block_count", hp.sam_n_layer, true);
    keys.u32("sam.head_count", hp.sam_n_head, true);
    keys.u32("sam.embedding_length", hp.sam_n_embd, true);
    keys.u32("window_size", hp.attn_window_size, true);
    hp.preproc_min_tiles = 2;
    // The two types differ in tile count and tile size. The first also sets eps, while the second
    // needs a separate key/value head count.
    if (type == PROJECTOR_TYPE_DEEPSEEKOCR) {
        hp.preproc_max_tiles = 9;
        hp.preproc_tile_size = 640;
        hp.eps = 1e-5f;
    } else {
        hp.preproc_max_tiles = 6;
        hp.preproc_tile_size = 768;
        keys.head_count_kv(hp);
    }
    // Read after the per-type defaults so that the file can override them; the range check then
    // covers whichever values remain.
    keys.u32("preproc_min_tiles", hp.preproc_min_tiles);
    keys.u32("preproc_max_tiles", hp.preproc_max_tiles);
    // Zero is accepted as a minimum, and 256 bounds the tile count a file can ask for.
    check(hp.preproc_min_tiles >= 0 && hp.preproc_min_tiles <= hp.preproc_max_tiles && hp.preproc_max_tiles <= 256,
          "hparams.preproc_min_tiles >= 0 && hparams.preproc_min_tiles <= hparams.preproc_max_tiles && "
          "hparams.preproc_max_tiles <= 256");
}

void deepseek4v_rule(const vision_keys & keys, mtmd_hparams & hp, projector_type type) {
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_pad_color = k_grey_pad;
    hp.rope_theta = 10000.0f;
    keys.scale_factor(hp, true);
    keys.u32("image_min_pixels", hp.image_min_pixels, true);
    const bool v4 = type == PROJECTOR_TYPE_DEEPSEEK4V;
    // The limit is kept in tokens here and the pixel maximum is derived from it further down.
    // mtmd_model_max_image_tokens returns this field directly for both types.
    hp.image_max_tokens = v4 ? 384 : 1024;
    hp.image_max_aspect_ratio = v4 ? 8 : 0;
    if (hp.custom_image_min_tokens > 0) {
        hp.image_min_pixels = mtmd_token_pixels(hp, hp.custom_image_min_tokens, "image_min_pixels");
    }
    if (hp.custom_image_max_tokens > 0) {
        // A user limit below 16 is raised to 16, so asking for 4 yields 16.
        hp.image_max_tokens = std::max(hp.custom_image_max_tokens, 16);
    }
    // Must follow the user override above, or the pixel maximum would reflect the type's default
    // token limit.
    hp.image_max_pixels = mtmd_token_pixels(hp, hp.image_max_tokens, "image_max_pixels");
    // Lowering the token limit can push the maximum below the minimum, so the minimum is pulled
    // down to keep the pair ordered.
    hp.image_min_pixels = std::min(hp.image_min_pixels, hp.image_max_pixels);
    // Warm-up uses at most 256 tokens, and mtmd_set_warmup_side_square asserts a perfect square. A
    // limit of 384 is cut to 256 and gives s = 16; a limit of 100 gives 10, and one of 50 gives 7,
    // hence 49 tokens.
    const int32_t s = (int32_t) std::sqrt((double) std::min(hp.image_max_tokens, 256));
    mtmd_set_warmup_side_square(hp, s * s);
}

void glm5v_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.rope_theta = 10000.0f;
    hp.n_merge = 2;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    keys.spatial_merge(hp);
    // The presence of swiglu_clamp selects more than a key name: files that have it must also give
    // both pixel bounds, while the others may rely on the constants below.
    const bool clamp = keys.has("swiglu_clamp");
    keys.f32(clamp ? "swiglu_clamp" : "swiglu_limit", hp.swiglu_limit, true);
    hp.image_min_pixels = 12544;
    hp.image_max_pixels = 6272000;
    keys.pixels(hp, clamp);
    // Applied after the file's values so that user token limits win; n_merge is already final at
    // this point.
    mtmd_apply_custom_token_limits(hp);
    mtmd_set_warmup_side_square(hp, 2116);
}

// kimik25, kimik3 and kimik31: the file's pixel budget when it gives both, else one from tokens.
void kimi_pixels_rule(const vision_keys & keys, mtmd_hparams & hp) {
    int32_t min_pixels = 0;
    int32_t max_pixels = 0;
    keys.u32("image_min_pixels", min_pixels);
    keys.u32("image_max_pixels", max_pixels);
    // Both bounds must be at least 1. A single one is ignored and the pair is formed from 2 and
    // 4096 tokens instead, which avoids mixing two sources.
    if (min_pixels >= 1 && max_pixels >= 1) {
        hp.image_min_pixels = min_pixels;
        hp.image_max_pixels = max_pixels;
        // The side of the largest square within the budget, rounded down: 3211264 pixels give
        // 1792.
        hp.warmup_image_size = (int32_t) std::sqrt((double) max_pixels);
    } else {
        mtmd_set_pixel_limits_from_tokens(hp, 2, 4096);
    }
}

void minicpm_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.n_merge = 4;
    keys.scale_factor(hp);
    // Default 4; the file may choose 2 instead, and any other value is refused.
    check(hp.n_merge == 2 || hp.n_merge == 4, "hparams.n_merge == 2 || hparams.n_merge == 4");
    hp.slice_resize_pad = 0;
    hp.overview_resize_pad = 0;
    std::vector<int32_t> indexes;
    keys.ints("wa_layer_indexes", indexes);
    // The list's first entry is the one used, and further entries are ignored. An empty list
    // leaves wa_layer_index as it was.
    if (!indexes.empty()) {
        const int32_t i = indexes[0];
        // Valid indexes run from 0 to n_layer - 1, so n_layer must have been loaded before this
        // rule runs.
        if (i < 0 || i >= hp.n_layer) {
            refuse(mtmd_string_format("%s: layer index %d is out of range (n_layer: %d)", FUNC, i, hp.n_layer));
        }
        hp.wa_layer_index = i;
    }
}

void mimovl_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.n_merge = 2;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_resize_pad = 0;
    hp.smart_resize_round_half_even = 1;
    keys.spatial_merge(hp);
    keys.head_count_kv(hp);
    keys.u32("window_size", hp.attn_window_size, true);
    std::vector<int32_t> pat;
    keys.ints("wa_pattern_mode", pat, true);
    // The pattern holds one mode per layer. A shorter list would leave layers without a mode, so
    // the length is compared with n_layer before it is stored.
    check((int) pat.size() == hp.n_layer, "(int) pat.size() == hparams.n_layer",
          "mimovl wa_pattern_mode length must equal n_layer");
    hp.wa_pattern_mode = pat;
    keys.pixels(hp, true);
    mtmd_set_warmup_side_square(hp, 2116);
}

void granite4_vision_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    hp.image_resize_pad = 1;
    keys.ints("projector.spatial_offsets", hp.proj_spatial_offsets, true);
    // Offsets pair up with feature layers by count, so feature_layers must already be filled when
    // this rule runs.
    if (hp.proj_spatial_offsets.size() != hp.feature_layers.size()) {
        refuse(mtmd_string_format("%s: feature_layers.size() %d != proj_spatial_offsets.size() %d", FUNC,
                                  (int) hp.feature_layers.size(), (int) hp.proj_spatial_offsets.size()));
    }
    keys.u32("projector.query_side", hp.proj_query_side, true);
    keys.u32("projector.window_side", hp.proj_window_side, true);
    hp.warmup_image_size = hp.image_size;
}

void sensenova_u1_rule(const vision_keys & keys, mtmd_hparams & hp) {
    hp.n_merge = 2;
    hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
    keys.spatial_merge(hp);
    keys.pixels(hp, true);
    hp.rope_theta = 10000.0f;
    mtmd_set_pixel_limits_from_tokens(hp, 16, 4096);
    // Tested after the token budget is formed, so a merge large enough to overflow that budget is
    // refused there first, with a different message.
    if (hp.n_merge != 2) {
        refuse(
            mtmd_string_format("%s: SenseNova U1 requires spatial_merge_size=2, got %u", FUNC, (unsigned) hp.n_merge));
    }
    // 16 by 16 tokens: a 16-pixel patch merged by 2 gives a side of 512.
    mtmd_set_warmup_side_square(hp, 256);
}

}   // namespace

// Returns true when a rule handled the type and false when none applies; values a rule cannot
// accept throw instead. Patch and image sizes, layer counts and user token limits are read by the
// rules, so they must be in hparams beforehand.
bool mtmd_apply_vision_rules(mtmd_model_loader & loader, mtmd_model & model) {
    mtmd_hparams & hp = model.hparams;
    const vision_keys keys{loader};
    const projector_type type = model.proj_type;
    // This projector type also occurs with other modalities, for which the vision settings must
    // not be applied.
    if (type == PROJECTOR_TYPE_INKLING && model.modality != MTMD_MODALITY_VISION) {
        return false;
    }
    switch (type) {
        case PROJECTOR_TYPE_INKLING:
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 0;
            // Warm-up uses an image of one patch.
            hp.warmup_image_size = hp.patch_size;
            return true;
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM:
        case PROJECTOR_TYPE_LDP:
        case PROJECTOR_TYPE_LDPV2:
        case PROJECTOR_TYPE_COGVLM:
            // CogVLM shares the padding setup of this group but not the flag.
            hp.has_llava_proj = type != PROJECTOR_TYPE_COGVLM;
            hp.image_pad_color = k_llava_pad;
            // The candidate list must be filled before this point. Its presence decides whether
            // the resize settings go to the image fields or the padding goes to the slice fields.
            if (!hp.image_res_candidates.empty()) {
                hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
                hp.image_resize_pad = 1;
            } else {
                hp.slice_resize_pad = 1;
                hp.overview_resize_pad = 0;
                hp.slice_pad_color = k_llava_pad;
            }
            return true;
        case PROJECTOR_TYPE_RESAMPLER:
            // Zero is replaced by 2, while any other version is kept.
            if (hp.minicpmv_version == 0) {
                hp.minicpmv_version = 2;
            }
            return true;
        case PROJECTOR_TYPE_ADAPTER:
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 1;
            return true;
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER: qwen_merger_rule(keys, hp, type); return true;
        case PROJECTOR_TYPE_STEP3VL:
            hp.n_merge = 4;
            keys.scale_factor(hp);
            hp.rope_theta = 10000.0f;
            keys.u32("preproc_image_size", hp.image_longest_edge);
            // A longest edge of zero falls back to 3024; other values are kept as read.
            if (hp.image_longest_edge == 0) {
                hp.image_longest_edge = 3024;
            }
            hp.warmup_image_size = hp.image_size;
            return true;
        case PROJECTOR_TYPE_GEMMA3NV:
            hp.n_merge = 1;
            hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
            keys.scale_factor(hp);
            return true;
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV:
            hp.rope_theta = 100.0f;
            set_gelu(hp);
            hp.n_merge = 3;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 0;
            keys.scale_factor(hp);
            // Folds the merge into the patch: 16 with a merge of 3 becomes a 48-pixel patch with a
            // merge of 1. mtmd_pixels_per_token gives 48 * 48 = 2304 either way, so the token
            // budgets below are unchanged.
            if (type == PROJECTOR_TYPE_GEMMA4UV) {
                const int64_t patch = (int64_t) hp.patch_size * hp.n_merge;
                // The product is formed in 64 bits and its upper bound tested before it is
                // narrowed into patch_size.
                if (patch > 65535) {
                    refuse(mtmd_string_format("%s: patch_size (%lld) must be positive and less than 65536\n", FUNC,
                                              (long long) patch));
                }
                hp.patch_size = (int32_t) patch;
                hp.n_merge = 1;
            }
            // With 48-pixel merged patches, the 70 and 1120 tokens come to 161280 and 2580480
            // pixels.
            mtmd_set_pixel_limits_from_tokens(hp, 70, 1120);
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        case PROJECTOR_TYPE_PHI4:
            hp.n_merge = 1;
            hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
            keys.pixels(hp, true);
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        case PROJECTOR_TYPE_IDEFICS3:
            hp.image_resize_algo = RESIZE_ALGO_LANCZOS;
            keys.scale_factor(hp);
            keys.u32("preproc_image_size", hp.image_longest_edge);
            // The merge factor must be read first, because user token limits are converted with
            // it.
            mtmd_apply_custom_token_limits(hp);
            return true;
        case PROJECTOR_TYPE_PIXTRAL: pixtral_rule(keys, hp); return true;
        case PROJECTOR_TYPE_INTERNVL:
            hp.preproc_min_tiles = 1;
            hp.preproc_max_tiles = 12;
            keys.scale_factor(hp);
            keys.u32("preproc_min_tiles", hp.preproc_min_tiles);
            keys.u32("preproc_max_tiles", hp.preproc_max_tiles);
            // Keeping the maximum below INT32_MAX lets the tile loop step one past it without
            // overflow. mtmd_add_res_candidates_tiles sets a tighter limit of 65536, and adds
            // nothing when the minimum is below 1.
            check(hp.preproc_min_tiles <= hp.preproc_max_tiles && hp.preproc_max_tiles < INT32_MAX,
                  "hparams.preproc_min_tiles <= hparams.preproc_max_tiles && hparams.preproc_max_tiles < INT32_MAX");
            mtmd_add_res_candidates_tiles(model);
            return true;
        case PROJECTOR_TYPE_TARN4:
            hp.rope_theta = 10000.0f;
            hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
            keys.scale_factor(hp);
            // Adds the eight grids of up to three by three tiles, leaving out the single tile.
            mtmd_add_res_candidates_grid(model, 3);
            return true;
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
            resize_algo_by_name(keys, hp, false);
            // Slices and overview use the algorithm named in the file, so these copies must follow
            // resize_algo_by_name.
            hp.slice_resize_algo = hp.image_resize_algo;
            hp.overview_resize_algo = hp.image_resize_algo;
            hp.slice_resize_pad = 0;
            keys.scale_factor(hp);
            hp.preproc_min_tiles = 2;
            hp.preproc_max_tiles = 10;
            hp.preproc_tile_size = 512;
            hp.preproc_max_pixels_tolerance = 2.0f;
            keys.u32("preproc_min_tiles", hp.preproc_min_tiles);
            keys.u32("preproc_max_tiles", hp.preproc_max_tiles);
            keys.u32("preproc_tile_size", hp.preproc_tile_size);
            keys.f32("preproc_max_pixels_tolerance", hp.preproc_max_pixels_tolerance);
            check(hp.preproc_min_tiles >= 1 && hp.preproc_min_tiles <= hp.preproc_max_tiles,
                  "hparams.preproc_min_tiles >= 1 && hparams.preproc_min_tiles <= hparams.preproc_max_tiles");
            // The scale factor has been read by now, so 64 and 256 tokens convert with the file's
            // merge. The warm-up size also stays as this call sets it.
            mtmd_set_pixel_limits_from_tokens(hp, 64, 256);
            return true;
        case PROJECTOR_TYPE_LFM3VL: lfm3vl_rule(keys, hp); return true;
        case PROJECTOR_TYPE_KIMIVL:
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.rope_theta = 10000.0f;
            keys.scale_factor(hp);
            mtmd_set_pixel_limits_from_tokens(hp, 8, 1024);
            // Overrides the warm-up size from the budget above: 16 merged patches per side instead
            // of the root of the maximum.
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        case PROJECTOR_TYPE_PADDLEOCR:
            // The merge is fixed here, with no key read for it.
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            keys.pixels(hp, true);
            mtmd_set_warmup_side_square(hp, 784);
            return true;
        case PROJECTOR_TYPE_LIGHTONOCR:
            hp.n_merge = 1;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.rope_theta = 10000.0f;
            keys.spatial_merge(hp);
            // image_size is the fallback for the longest edge, so it is assigned before the
            // optional read.
            hp.image_longest_edge = hp.image_size;
            keys.u32("preproc_image_size", hp.image_longest_edge);
            mtmd_apply_custom_token_limits(hp);
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        case PROJECTOR_TYPE_JANUS_PRO:
            hp.image_pad_color = k_grey_pad;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            return true;
        case PROJECTOR_TYPE_DOTS_OCR:
            hp.rope_theta = 10000.0f;
            hp.image_resize_pad = 0;
            hp.smart_resize_round_half_even = 1;
            keys.scale_factor(hp, true);
            keys.pixels(hp, true);
            mtmd_set_warmup_side_square(hp, 2116);
            return true;
        case PROJECTOR_TYPE_DOTS3NOTE_V:
            hp.rope_theta = 10000.0f;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            keys.spatial_merge(hp, true);
            keys.pixels(hp, true);
            keys.u32("expert_used_count", hp.expert_used_count, true);
            mtmd_set_warmup_side_square(hp, 2116);
            return true;
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2: deepseekocr_rule(keys, hp, type); return true;
        case PROJECTOR_TYPE_DEEPSEEK4V:
        case PROJECTOR_TYPE_DEEPSEEK41V: deepseek4v_rule(keys, hp, type); return true;
        case PROJECTOR_TYPE_GLM4V:
            hp.rope_theta = 10000.0f;
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            keys.spatial_merge(hp);
            // The budget comes from token counts alone; this type's pixel keys are not consulted.
            mtmd_set_pixel_limits_from_tokens(hp, 8, 4096);
            mtmd_set_warmup_side_square(hp, 2116);
            return true;
        case PROJECTOR_TYPE_GLM5V: glm5v_rule(keys, hp); return true;
        case PROJECTOR_TYPE_YOUTUVL: {
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_BILINEAR;
            hp.image_resize_pad = 0;
            keys.spatial_merge(hp);
            keys.u32("window_size", hp.attn_window_size, true);
            std::vector<int32_t> indexes;
            keys.ints("wa_layer_indexes", indexes, true);
            // Added to the indexes already held rather than replacing them.
            hp.wa_layer_indexes.insert(indexes.begin(), indexes.end());
            // 62500 tokens leave room for at most 34359 pixels per token in 32 bits, so a merged
            // patch side above 185 is refused.
            mtmd_set_pixel_limits_from_tokens(hp, 1, 62500);
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        }
        case PROJECTOR_TYPE_YASA2:
            set_gelu_erf(hp);
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 0;
            return true;
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK31:
        case PROJECTOR_TYPE_KIMIK3:
            hp.image_resize_algo = type == PROJECTOR_TYPE_KIMIK3 ? RESIZE_ALGO_BILINEAR : RESIZE_ALGO_BICUBIC;
            hp.rope_theta = 10000.0f;
            keys.scale_factor(hp);
            // Must follow the scale factor, which the fallback token budget depends on.
            kimi_pixels_rule(keys, hp);
            if (type == PROJECTOR_TYPE_KIMIK31) {
                // This type replaces the warm-up size chosen by kimi_pixels_rule with a square of
                // 46 by 46 tokens, fewer if the user's limit is lower.
                mtmd_set_warmup_side_square(hp, 2116);
            }
            return true;
        case PROJECTOR_TYPE_NEMOTRON_V2_VL: keys.scale_factor(hp); return true;
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
            set_gelu_erf(hp);
            hp.image_resize_pad = 0;
            keys.scale_factor(hp, true);
            keys.pixels(hp, true);
            hp.warmup_image_size = hp.image_size;
            return true;
        case PROJECTOR_TYPE_HUNYUANVL:
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_LANCZOS;
            hp.image_resize_pad = 0;
            set_gelu(hp);
            mtmd_set_pixel_limits_from_tokens(hp, 256, 16384);
            keys.spatial_merge(hp);
            keys.pixels(hp);
            // 1024 is 32 * 32, so a 16-pixel patch merged by 2 gives a warm-up side of 1024.
            mtmd_set_warmup_side_square(hp, 1024);
            return true;
        case PROJECTOR_TYPE_HY_V4_FLASH:
            hp.n_merge = 2;
            mtmd_set_resize_algo(hp, RESIZE_ALGO_BICUBIC, true);
            hp.smart_resize_round_half_even = 1;
            hp.image_resize_pad = 0;
            set_gelu(hp);
            keys.spatial_merge(hp);
            // A zero merge would make a token cover zero pixels and turn both budgets into zero.
            if (hp.n_merge == 0) {
                refuse(mtmd_string_format("%s: spatial_merge_size must be > 0\n", FUNC));
            }
            mtmd_set_pixel_limits_from_tokens(hp, 4, 4096);
            keys.pixels(hp);
            mtmd_set_warmup_side_square(hp, 2116);
            return true;
        case PROJECTOR_TYPE_EXAONE4_5:
            hp.n_merge = 2;
            hp.image_resize_pad = 0;
            hp.smart_resize_round_half_even = 1;
            keys.spatial_merge(hp);
            // Optional here, whereas the 2.5 type in qwen_merger_rule requires it.
            keys.u32("n_wa_pattern", hp.n_wa_pattern);
            keys.pixels(hp, true);
            mtmd_set_warmup_side_square(hp, 2116);
            hp.rope_theta = 10000.0f;
            keys.head_count_kv(hp);
            return true;
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: minicpm_rule(keys, hp); return true;
        case PROJECTOR_TYPE_MIMOVL: mimovl_rule(keys, hp); return true;
        case PROJECTOR_TYPE_MAGEVL:
            set_gelu_erf(hp);
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 0;
            hp.smart_resize_round_half_even = 1;
            keys.spatial_merge(hp, true);
            keys.pixels(hp, true);
            mtmd_set_warmup_side_square(hp, 2116);
            return true;
        case PROJECTOR_TYPE_MINIMAX_M3:
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_BICUBIC;
            hp.image_resize_pad = 0;
            keys.spatial_merge(hp);
            // Tested before the budget, because a zero merge would reduce it to zero pixels.
            check(hp.n_merge > 0, "hparams.n_merge > 0");
            hp.rope_theta = 10000.0f;
            mtmd_set_pixel_limits_from_tokens(hp, 8, 576);
            // 256 tokens lie within the default budget of 8 to 576, and a lower user limit shrinks
            // the square.
            mtmd_set_warmup_side_square(hp, 256);
            return true;
        case PROJECTOR_TYPE_GRANITE4_VISION: granite4_vision_rule(keys, hp); return true;
        case PROJECTOR_TYPE_MUSE_GLIMMER:
            hp.n_merge = 2;
            hp.image_resize_algo = RESIZE_ALGO_LANCZOS;
            hp.rope_theta = 10000.0f;
            // Both values are constants of this type, with no key to change them.
            hp.glimmer_aux = 2;
            hp.glimmer_global_attn_every = 4;
            keys.spatial_merge(hp);
            mtmd_set_pixel_limits_from_tokens(hp, 1, 4096);
            mtmd_set_warmup_side_square(hp, 1024);
            return true;
        case PROJECTOR_TYPE_SENSENOVA_U1: sensenova_u1_rule(keys, hp); return true;
        case PROJECTOR_TYPE_COHERE2V:
            hp.slice_resize_pad = 0;
            keys.scale_factor(hp, true);
            keys.u32("preproc_max_tiles", hp.preproc_max_tiles, true);
            // Neither zero tiles nor more than 256 are accepted; both ends of the range are valid.
            if (hp.preproc_max_tiles < 1 || hp.preproc_max_tiles > 256) {
                refuse(mtmd_string_format("%s: preproc_max_tiles (%d) must be in range [1, 256]\n", FUNC,
                                          hp.preproc_max_tiles));
            }
            return true;
        case PROJECTOR_TYPE_INKLING2V:
            set_gelu_erf(hp);
            keys.spatial_merge(hp, true);
            hp.rope_theta = 10000.0f;
            // The merge is required from the file and read beforehand, as both budgets scale with
            // its square.
            mtmd_set_pixel_limits_from_tokens(hp, 1, 4096);
            mtmd_set_warmup_side_square(hp, 1024);
            return true;
        // No rule here covers the type, and hparams is left unchanged.
        default: return false;
    }
}
