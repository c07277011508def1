// The hyper-parameter rules of the vision projector types: the defaults, keys and derived values
// of each type, the refusals of its checks and the warnings of the qwen-style mergers.
#include "loader/mtmd-model.h"

#include "mtmd-log-lines.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

using sizes = std::vector<std::pair<int32_t, int32_t>>;
using change_fn = std::function<void(projector_file &)>;

// A vision file of the type: its fixture when there is one, else the common keys alone.
projector_file file_of(const std::string & type, const change_fn & change = nullptr) {
    projector_file f(5, true);
    projector_dims d;
    // The expected numbers of the tests rest on these dimensions: patch 14 with merge 2 makes a
    // token of 28 * 28 = 784 pixels, and with two layers the valid layer indexes are 0 and 1.
    d.n_layer = 2;
    d.patch_size = 14;
    d.image_size = 28;
    bool described = false;
    for (const projector_type_desc & t : projector_fixture_types()) {
        // Name and modality must both match, so a type described only for another modality still
        // gets the bare file.
        described = described || (t.type_name == type && t.modality == "vision");
    }
    if (described) {
        f.add_model(projector_fixture_type(type), d);
    } else {
        // The tensor callback returns an empty list: these tests read hyper-parameters only, so a
        // type can be tested without describing its weights.
        const projector_type_desc bare = {type, "vision", nullptr,
                                          [](const projector_dims &) { return std::vector<projector_tensor_desc>{}; }};
        f.add_model(bare, d);
    }
    // The change runs after add_model, so it can overwrite or erase keys the fixture has already
    // written.
    if (change) {
        change(f);
    }
    return f;
}

// After a refusal the model holds whatever was read before the exception, so its values mean
// something only when error is empty.
struct rules_result {
    std::string error;   // empty when the rules accepted the file
    mtmd_model model;
};

// Runs the hyper-parameter reading of the file's vision model with the user's token limits.
rules_result run_rules(const projector_file & f, int32_t user_min = -1, int32_t user_max = -1) {
    const std::string path = f.write_temp("projector-rules");
    rules_result r;
    try {
        mtmd_model_loader loader(path.c_str(), true);
        // The user's limits have to be in place before load_hparams, since the rules read them
        // while they derive the pixel limits and the warm-up side. -1 means that the user set
        // none.
        r.model.hparams.custom_image_min_tokens = user_min;
        r.model.hparams.custom_image_max_tokens = user_max;
        load_hparams(loader, r.model, MTMD_MODALITY_VISION);
    } catch (const std::runtime_error & e) {
        // A refusal becomes plain text here, which lets the tests compare the whole message,
        // including its trailing newline where there is one.
        r.error = e.what();
    }
    // Reached after success and refusal alike, and only once the loader has been destroyed at the
    // end of the try block.
    std::remove(path.c_str());
    return r;
}

// A copy: the result is usually a temporary.
mtmd_hparams accepted(const rules_result & r) {
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so work only
    // in void functions. After a refusal the caller's own checks still run, on partly filled
    // values.
    EXPECT_EQ(r.error, "");
    return r.model.hparams;
}

// Keeps the stored order, so the comparisons below also fix the order in which grids are
// generated.
sizes candidates(const mtmd_hparams & h) {
    sizes out;
    for (const mtmd_image_size & s : h.image_res_candidates) {
        out.emplace_back(s.width, s.height);
    }
    return out;
}

// The int64_t parameters keep the whole product in 64 bits. Merge 2 and patch 14 give 784, merge 1
// and patch 14 give 196.
int64_t pixels_per_token(int64_t merge, int64_t patch) { return merge * patch * merge * patch; }

TEST(VisionRules, QwenMergersTakeMergeTwoOnly) {
    EXPECT_EQ(accepted(run_rules(file_of("qwen2vl_merger"))).n_merge, 2);
    EXPECT_EQ(
        run_rules(file_of("qwen2vl_merger", [](projector_file & f) { f.set_u32("clip.vision.spatial_merge_size", 4); }))
            .error,
        "load_hparams: spatial_merge_size (4) must be 2\n");
    // the window pattern is required of qwen2.5vl_merger alone
    EXPECT_EQ(
        run_rules(file_of("qwen2.5vl_merger", [](projector_file & f) { f.erase_key("clip.vision.n_wa_pattern"); }))
            .error,
        "Key not found: clip.vision.n_wa_pattern");
    EXPECT_EQ(accepted(run_rules(file_of("qwen2.5vl_merger"))).n_wa_pattern, 8);
    for (const char * type : {"qwen2vl_merger", "qwen3vl_merger", "ling3vl"}) {
        SCOPED_TRACE(type);
        // The reference binds to the copy that accepted returns, which extends its lifetime to the
        // end of the block. A reference into the temporary rules_result would dangle.
        const mtmd_hparams & h = accepted(run_rules(file_of(type)));
        EXPECT_EQ(h.n_wa_pattern, 0);
        EXPECT_EQ(h.image_resize_algo, RESIZE_ALGO_BICUBIC);
        EXPECT_EQ(h.smart_resize_round_half_even, 1);
    }
}

TEST(VisionRules, QwenMergerPixelsWarningsAndWarmup) {
    const int64_t p = pixels_per_token(2, 14);
    const std::vector<std::string> warnings = {
        "load_hparams: Qwen-VL models require at minimum 1024 image tokens to function correctly on grounding tasks\n",
        "load_hparams: if you encounter problems with accuracy, try adding --image-min-tokens 1024\n",
    };
    // The warning threshold is 1024 tokens of 784 pixels, 802816 in all. The last row is a single
    // pixel below it and must still warn, and the third shows that the test looks at the minimum
    // after the user's value has replaced the file's.
    const struct {
        uint32_t min_pixels;
        int32_t user_min;
        bool warned;
        int64_t want_min;
    } cases[] = {
        {100352, -1, true, 100352},        // 128 tokens
        {802816, -1, false, 802816},       // 1024 tokens
        {100352, 1024, false, 1024 * p},   // the user's minimum replaces the file's
        {802815, -1, true, 802815},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.min_pixels);
        // Created before the rules run so that it sees their output, and anew for each case so
        // that warnings of an earlier case are not counted.
        mtmd_log_lines log;
        const rules_result r = run_rules(file_of("qwen2vl_merger",
                                                 [&](projector_file & f) {
                                                     f.set_u32("clip.vision.image_min_pixels", c.min_pixels);
                                                     // 4096 tokens of 784 pixels, the same in every case,
                                                     // so that only the minimum decides about the
                                                     // warning.
                                                     f.set_u32("clip.vision.image_max_pixels", 3211264);
                                                 }),
                                         c.user_min);
        const mtmd_hparams & h = accepted(r);
        EXPECT_EQ(h.image_min_pixels, c.want_min);
        EXPECT_EQ(h.image_max_pixels, 3211264);
        std::vector<std::string> seen;
        for (size_t i = 0; i < log.lines.size(); ++i) {
            // Lines of other levels are skipped, so further informational output does not upset
            // the count.
            if (log.levels[i] == NABLA_LOG_LEVEL_WARN) {
                seen.push_back(log.lines[i]);
            }
        }
        if (!c.warned) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // ASSERT stops the test here if the count differs, since the indexing below needs all
        // three entries.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0], warnings[0]);
        EXPECT_EQ(seen[1], warnings[1]);
        // Only the first 26 characters and the closing blank line of the third warning are fixed;
        // the text between them may change freely.
        EXPECT_EQ(seen[2].compare(0, 26, "load_hparams: more info: h"), 0) << seen[2];
        EXPECT_EQ(seen[2].substr(seen[2].size() - 2), "\n\n");
    }
    // warm-up: 46 tokens a side, fewer when the user allows fewer tokens
    EXPECT_EQ(accepted(run_rules(file_of("qwen2vl_merger"))).warmup_image_size, 14 * 2 * 46);
    // 100 tokens make a square of 10 by 10, so the side is 10 * 28 = 280.
    EXPECT_EQ(accepted(run_rules(file_of("qwen2vl_merger"), -1, 100)).warmup_image_size, 280);
}

TEST(VisionRules, PixtralLongestEdge) {
    // An edge of 0 stands for a file without preproc_image_size, which selects the other branch of
    // the rules.
    const auto pixtral = [](uint32_t edge, uint32_t patch) {
        return file_of("pixtral", [=](projector_file & f) {
            f.set_u32("clip.vision.patch_size", patch);
            f.set_u32("clip.vision.spatial_merge_size", 2);
            if (edge > 0) {
                f.set_u32("clip.vision.preproc_image_size", edge);
            }
        });
    };
    {
        const mtmd_hparams & h = accepted(run_rules(pixtral(1024, 16)));
        const int64_t m = 16 * 2;
        // The edge is rounded up to whole merged patches: (1024 + 31) / 32 = 32. The pixel limit
        // is then the square of the rounded edge, 32 * 32 patches of 32 * 32 pixels.
        const int64_t n = (1024 + m - 1) / m;
        EXPECT_EQ(n, 32);
        EXPECT_EQ(h.image_max_pixels, n * n * m * m);
        EXPECT_EQ(h.image_max_pixels, 1024 * 1024);
        EXPECT_EQ(h.image_min_pixels, 0);
        // The presence of the key switches to limiting the longest edge: padding goes off and
        // there is no minimum. Without the key, in the last block of this kind, both flags are
        // reversed.
        EXPECT_EQ(h.image_limit_longest_edge, 1);
        EXPECT_EQ(h.image_resize_pad, 0);
        // 16 merged patches a side, 512 pixels, half the permitted edge.
        EXPECT_EQ(h.warmup_image_size, 16 * 2 * 16);
    }
    {
        // an edge of 1000 rounds up to 32 merged patches too
        const mtmd_hparams & h = accepted(run_rules(pixtral(1000, 16)));
        EXPECT_EQ(h.image_max_pixels, 1024 * 1024);
    }
    {
        const mtmd_hparams & h = accepted(run_rules(pixtral(0, 16)));
        // Without an edge the limits come from token counts, 8 to 1024 tokens of 32 * 32 pixels.
        // The maximum happens to equal that of the 1024 edge, so the minimum and the two flags are
        // what tell the branches apart.
        EXPECT_EQ(h.image_min_pixels, 8 * 1024);
        EXPECT_EQ(h.image_max_pixels, 1024 * 1024);
        EXPECT_EQ(h.image_limit_longest_edge, 0);
        EXPECT_EQ(h.image_resize_pad, 1);
    }
    // 46400 is exactly 1450 merged patches of 32, and its square, 2152960000, is just above
    // INT32_MAX.
    EXPECT_EQ(run_rules(pixtral(46400, 16)).error, "Pixtral preprocessing image size is too large");
    EXPECT_EQ(run_rules(file_of("pixtral",
                                [](projector_file & f) {
                                    // A merge of 0 makes the merged patch size 0. That size is the
                                    // divisor when the edge is rounded up, so it has to be refused
                                    // before the division.
                                    f.set_u32("clip.vision.spatial_merge_size", 0);
                                    f.set_u32("clip.vision.preproc_image_size", 1024);
                                }))
                  .error,
              "Pixtral merged patch size must be positive");
}

TEST(VisionRules, CandidateGrids) {
    {
        const mtmd_hparams & h =
            accepted(run_rules(file_of("tarn4", [](projector_file & f) { f.set_u32("clip.vision.image_size", 336); })));
        // Grids of 1 to 3 tiles a side, with the height changing fastest. The single tile 336 x
        // 336 is left out, which leaves 8 of the 9.
        const sizes want = {{336, 672},  {336, 1008}, {672, 336},  {672, 672},
                            {672, 1008}, {1008, 336}, {1008, 672}, {1008, 1008}};
        EXPECT_EQ(candidates(h), want);
    }
    {
        const mtmd_hparams & h = accepted(run_rules(file_of("internvl")));
        sizes want;
        for (int32_t i = 1; i <= 12; ++i) {
            for (int32_t j = 1; j <= 12; ++j) {
                // The fixture's image size of 28 is the tile side. Unlike the grid above, this
                // rule limits the product of the sides and keeps the single tile, so 1 x 12 is in
                // and 4 x 4 is out.
                if (i * j <= 12) {
                    want.emplace_back(i * 28, j * 28);
                }
            }
        }
        // Guards the reference list itself: 12 / i rounded down, summed over i from 1 to 12, is 12
        // + 6 + 4 + 3 + 2 + 2 and six ones, 35.
        EXPECT_EQ(want.size(), 35u);
        EXPECT_EQ(candidates(h), want);
    }
    EXPECT_EQ(run_rules(file_of("internvl",
                                [](projector_file & f) {
                                    // A minimum above the maximum is refused. The message quotes
                                    // the checked expression, so rewording that check in the
                                    // loader changes the expected text here too.
                                    f.set_u32("clip.vision.preproc_min_tiles", 5);
                                    f.set_u32("clip.vision.preproc_max_tiles", 4);
                                }))
                  .error,
              "load_hparams: check failed: hparams.preproc_min_tiles <= hparams.preproc_max_tiles && "
              "hparams.preproc_max_tiles < INT32_MAX\n");
}

TEST(VisionRules, Deepseek4vTokenBudget) {
    const change_fn keys = [](projector_file & f) {
        f.set_u32("clip.vision.projector.scale_factor", 2);
        f.set_u32("clip.vision.image_min_pixels", 1024);
    };
    const int64_t p = pixels_per_token(2, 14);
    // The budget is 384 or 1024 tokens by type unless the user sets a maximum, which is raised to
    // at least 16: 8 and 10 both become 16. In the last row the minimum of 2000 tokens exceeds
    // that budget and is cut down to it.
    const struct {
        const char * type;
        int32_t user_min;
        int32_t user_max;
        int32_t want_tokens;
        int64_t want_min;
        int32_t want_ratio;
    } cases[] = {
        {"deepseek4v", -1, -1, 384, 1024, 8},     {"deepseek4v", -1, 8, 16, 1024, 8},
        {"deepseek4v", 20, 100, 100, 20 * p, 8},  {"deepseek41v", -1, -1, 1024, 1024, 0},
        {"deepseek41v", 2000, 10, 16, 16 * p, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.user_max));
        const mtmd_hparams & h = accepted(run_rules(file_of(c.type, keys), c.user_min, c.user_max));
        EXPECT_EQ(h.image_max_tokens, c.want_tokens);
        EXPECT_EQ(h.image_max_pixels, p * c.want_tokens);
        // The minimum may not exceed the maximum, whether it comes from the file's 1024 pixels or
        // from the user's token count.
        EXPECT_EQ(h.image_min_pixels, std::min<int64_t>(c.want_min, p * c.want_tokens));
        EXPECT_EQ(h.image_max_aspect_ratio, c.want_ratio);
        // The warm-up square is capped at 256 tokens, 16 a side: a budget of 384 gives 16, 100
        // gives 10 and 16 gives 4.
        const int32_t s = (int32_t) std::sqrt((double) std::min(c.want_tokens, 256));
        // The user's own maximum counts here, not the one raised to 16. With a maximum of 8 the
        // budget is 16 tokens and s is 4, but 8 < 16, so the side is 2 and the warm-up image 56
        // pixels wide. A maximum of 10 gives 3, or 84 pixels.
        const int32_t side = c.user_max > 0 && c.user_max < s * s ? (int32_t) std::sqrt((double) c.user_max) : s;
        EXPECT_EQ(h.warmup_image_size, 14 * 2 * side);
    }
}

TEST(VisionRules, NamedResizeAlgorithms) {
    // Bilinear and bicubic are stored with the torchvision flag added, lanczos without it. lfm3vl
    // refuses lanczos, which lfm2 and d1omni_v accept, so the set of permitted names depends on
    // the type.
    const struct {
        const char * type;
        const char * algo;   // null: the key is absent
        int32_t want;        // -1: refused
    } cases[] = {
        {"lfm2", "lanczos", RESIZE_ALGO_LANCZOS},
        {"lfm2", "bilinear", RESIZE_ALGO_BILINEAR + RESIZE_ALGO_TORCHVISION},
        {"lfm2", "bicubic", RESIZE_ALGO_BICUBIC + RESIZE_ALGO_TORCHVISION},
        {"lfm2", nullptr, RESIZE_ALGO_BILINEAR + RESIZE_ALGO_TORCHVISION},
        {"d1omni_v", "lanczos", RESIZE_ALGO_LANCZOS},
        {"lfm2", "nearest", -1},
        {"lfm3vl", "lanczos", -1},
        {"lfm3vl", "bicubic", RESIZE_ALGO_BICUBIC + RESIZE_ALGO_TORCHVISION},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.algo ? c.algo : "(none)"));
        const rules_result r = run_rules(file_of(c.type, [&](projector_file & f) {
            if (c.algo != nullptr) {
                f.set_str("clip.vision.image_resize_algo", c.algo);
            } else {
                // The fixture may have written the key, so the absent case has to erase it, not
                // merely leave it unset.
                f.erase_key("clip.vision.image_resize_algo");
            }
        }));
        if (c.want < 0) {
            // Appending c.algo is valid because every refused row names an algorithm; a new
            // refused row with a null algo would need its own message.
            EXPECT_EQ(r.error, std::string("load_hparams: unsupported image resize algo: ") + c.algo + "\n");
            continue;
        }
        const mtmd_hparams & h = accepted(r);
        EXPECT_EQ(h.image_resize_algo, c.want);
        // For the lfm2 and d1omni_v rows one key decides the algorithm of the image, its slices
        // and the overview together. The lfm3vl row is checked for the image algorithm alone.
        if (std::string(c.type) != "lfm3vl") {
            EXPECT_EQ(h.slice_resize_algo, c.want);
            EXPECT_EQ(h.overview_resize_algo, c.want);
            EXPECT_EQ(h.preproc_max_pixels_tolerance, 2.0f);
        }
    }
    EXPECT_EQ(
        run_rules(file_of("lfm3vl", [](projector_file & f) { f.erase_key("clip.vision.image_resize_algo"); })).error,
        "Key not found: clip.vision.image_resize_algo");
}

// Derived values of further types, each against its formula.
TEST(VisionRules, DerivedValuesByType) {
    const int64_t p2 = pixels_per_token(2, 14);
    // Each type fills different fields, so a row carries its own check function. A null change
    // leaves the file as file_of made it.
    const struct {
        const char * type;
        change_fn change;
        std::function<void(const mtmd_hparams &)> check;
    } cases[] = {
        {"gemma4uv", nullptr,
         [](const mtmd_hparams & h) {
             // The merge factor 3 is folded into the patch size here, leaving a merge of 1,
             // whereas gemma4v keeps 14 and 3 apart. Both make a token of 42 * 42 pixels, which is
             // why the two types share the maximum of 1120 * 42 * 42.
             EXPECT_EQ(h.patch_size, 14 * 3);
             EXPECT_EQ(h.n_merge, 1);
             EXPECT_EQ(h.image_min_pixels, 70 * 42 * 42);
             EXPECT_EQ(h.image_max_pixels, 1120 * 42 * 42);
             EXPECT_EQ(h.warmup_image_size, 42 * 16);
             EXPECT_EQ(h.ffn_op, MTMD_FFN_GELU);
             EXPECT_FLOAT_EQ(h.rope_theta, 100.0f);
         }},
        {"gemma4v", nullptr,
         [](const mtmd_hparams & h) {
             EXPECT_EQ(h.patch_size, 14);
             EXPECT_EQ(h.n_merge, 3);
             EXPECT_EQ(h.image_max_pixels, 1120 * 42 * 42);
         }},
        {"deepseekocr", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 10); },
         [](const mtmd_hparams & h) {
             // The file says patch size 10 and image size 28, but this type uses its fixed values
             // whatever those keys hold.
             EXPECT_EQ(h.patch_size, 16);
             EXPECT_EQ(h.image_size, 1024);
             EXPECT_EQ(h.warmup_image_size, 1024);
             EXPECT_FLOAT_EQ(h.eps, 1e-5f);
             EXPECT_EQ(h.preproc_min_tiles, 2);
             EXPECT_EQ(h.preproc_max_tiles, 9);
             EXPECT_EQ(h.preproc_tile_size, 640);
             EXPECT_EQ(h.sam_n_layer, 2);
             EXPECT_EQ(h.attn_window_size, 14);
         }},
        {"deepseekocr2", nullptr,
         [](const mtmd_hparams & h) {
             EXPECT_EQ(h.preproc_max_tiles, 6);
             EXPECT_EQ(h.preproc_tile_size, 768);
             EXPECT_EQ(h.n_head_kv, 2);
         }},
        {"step3vl", nullptr,
         [](const mtmd_hparams & h) {
             EXPECT_EQ(h.n_merge, 4);
             EXPECT_EQ(h.image_longest_edge, 3024);
             EXPECT_EQ(h.warmup_image_size, 28);
         }},
        {"mlp",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.image_grid_pinpoints", {28, 56});
         },
         [](const mtmd_hparams & h) {
             EXPECT_EQ(h.has_llava_proj, 1);
             EXPECT_EQ(h.image_resize_pad, 1);
             EXPECT_EQ(h.image_pad_color, (std::array<uint8_t, 3>{122, 116, 104}));
             // The slices are padded in black while the whole image gets the coloured padding.
             // cogvlm, which has no llava projector flag, expects the colour for its slices too.
             EXPECT_EQ(h.slice_pad_color, (std::array<uint8_t, 3>{0, 0, 0}));
         }},
        {"cogvlm", nullptr,
         [](const mtmd_hparams & h) {
             EXPECT_EQ(h.has_llava_proj, 0);
             EXPECT_EQ(h.slice_pad_color, (std::array<uint8_t, 3>{122, 116, 104}));
         }},
        {"resampler", nullptr, [](const mtmd_hparams & h) { EXPECT_EQ(h.minicpmv_version, 2); }},
        {"kimik25", nullptr,
         [](const mtmd_hparams & h) {
             const int64_t p = pixels_per_token(1, 14);
             // The merge is 1 for this type, so a token is 196 pixels and the limits are 392 and
             // 802816.
             EXPECT_EQ(h.image_min_pixels, 2 * p);
             EXPECT_EQ(h.image_max_pixels, 4096 * p);
         }},
        {"kimik3",
         [](projector_file & f) {
             f.set_u32("clip.vision.image_min_pixels", 1000);
             f.set_u32("clip.vision.image_max_pixels", 50000);
         },
         [](const mtmd_hparams & h) {
             // Limits from the file are taken as they are, with no rounding to whole patches: 1000
             // is not a multiple of 196.
             EXPECT_EQ(h.image_min_pixels, 1000);
             EXPECT_EQ(h.image_max_pixels, 50000);
             // The root of the maximum, rounded down: 223 * 223 = 49729 fits in 50000, 224 * 224 =
             // 50176 does not. The side is not aligned to the patch size of 14.
             EXPECT_EQ(h.warmup_image_size, 223);
             EXPECT_EQ(h.image_resize_algo, RESIZE_ALGO_BILINEAR);
         }},
        {"lfm3vl", nullptr,
         [p2](const mtmd_hparams & h) {
             // Both limits are rounded down to whole tokens of 784 pixels: 4096 holds 5 of them,
             // 3920 pixels, and 65536 holds 83, 65072 pixels.
             EXPECT_EQ(h.image_min_pixels, 4096 / p2 * p2);
             EXPECT_EQ(h.image_max_pixels, 65536 / p2 * p2);
             EXPECT_FLOAT_EQ(h.rope_theta, 1000000.0f);
         }},
        {"sensenova_u1",
         [](projector_file & f) {
             f.set_u32("clip.vision.image_min_pixels", 1234);
             f.set_u32("clip.vision.image_max_pixels", 99999);
         },
         [p2](const mtmd_hparams & h) {
             // The file's 1234 and 99999 must not show up here: this type sets its limits to 16
             // and 4096 tokens regardless of the keys.
             EXPECT_EQ(h.image_min_pixels, 16 * p2);
             EXPECT_EQ(h.image_max_pixels, 4096 * p2);
         }},
        {"glm5v", nullptr,
         [](const mtmd_hparams & h) {
             EXPECT_FLOAT_EQ(h.swiglu_limit, 7.0f);
             // In tokens of 784 pixels these limits are 16 and 8000.
             EXPECT_EQ(h.image_min_pixels, 12544);
             EXPECT_EQ(h.image_max_pixels, 6272000);
         }},
        {"youtuvl",
         [](projector_file & f) {
             f.set_arr_i32("clip.vision.wa_layer_indexes", {1, 0, 1});
         },
         [](const mtmd_hparams & h) {
             // The array names layer 1 twice, and two entries remain of the three.
             EXPECT_EQ(h.wa_layer_indexes.size(), 2u);
             EXPECT_EQ(h.attn_window_size, 8);
         }},
        {"minicpmv4_7", [](projector_file & f) { f.set_arr_i32("clip.vision.wa_layer_indexes", {1}); },
         [](const mtmd_hparams & h) {
             // The one-element array ends up in a single index field. Index 1 is the last valid
             // one for a file of two layers.
             EXPECT_EQ(h.wa_layer_index, 1);
             EXPECT_EQ(h.n_merge, 4);
         }},
        {"granite4_vision", nullptr,
         [](const mtmd_hparams & h) {
             // One offset for each of the two feature layers; the Refusals test shows that a
             // different count is turned down.
             EXPECT_EQ(h.proj_spatial_offsets, (std::vector<int32_t>{0, 1}));
             EXPECT_EQ(h.proj_query_side, 2);
             EXPECT_EQ(h.proj_window_side, 4);
         }},
        {"muse-glimmer", nullptr,
         [p2](const mtmd_hparams & h) {
             EXPECT_EQ(h.glimmer_aux, 2);
             EXPECT_EQ(h.glimmer_global_attn_every, 4);
             EXPECT_EQ(h.image_max_pixels, 4096 * p2);
             // 32 tokens a side make 1024 tokens, well below the maximum of 4096, so the warm-up
             // image is not the largest permitted one.
             EXPECT_EQ(h.warmup_image_size, 14 * 2 * 32);
         }},
        {"inkling", nullptr, [](const mtmd_hparams & h) { EXPECT_EQ(h.warmup_image_size, 14); }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.type);
        const rules_result r = run_rules(file_of(c.type, c.change));
        c.check(accepted(r));
    }
}

TEST(VisionRules, Refusals) {
    // The whole message is compared, so each row also fixes which check fails first. The rows with
    // patch or scale 2147483647 need care in the arithmetic: (2 * 2147483647)^2 * 8 does not fit
    // even 64 bits, so the limit has to be detected before the product is formed. The phi4 row
    // expects 16 * 2147483647 = 34359738352 in its text, which needs a 64-bit side, and the last
    // row multiplies patch 14 by 5000 to get 70000.
    const struct {
        const char * type;
        change_fn change;
        std::string message;
    } cases[] = {
        {"glm5v",
         [](projector_file & f) {
             // With the clamp in place of the limit, the pixel keys become required. The unchanged
             // file, which has the limit, is accepted in DerivedValuesByType with a minimum of
             // 12544.
             f.set_f32("clip.vision.swiglu_clamp", 3.5f);
             f.erase_key("clip.vision.swiglu_limit");
         },
         "Key not found: clip.vision.image_min_pixels"},
        {"lfm3vl", [](projector_file & f) { f.set_u32("clip.vision.spatial_merge_size", 4); },
         "load_hparams: unsupported spatial_merge_size 4 for lfm3vl, only 2 is supported\n"},
        {"lfm3vl", [](projector_file & f) { f.set_u32("clip.vision.image_min_pixels", 0); },
         "load_hparams: invalid image min/max pixels 0/65536\n"},
        {"lfm2", [](projector_file & f) { f.set_u32("clip.vision.preproc_min_tiles", 0); },
         "load_hparams: check failed: hparams.preproc_min_tiles >= 1 && hparams.preproc_min_tiles <= "
         "hparams.preproc_max_tiles\n"},
        {"deepseekocr", [](projector_file & f) { f.set_u32("clip.vision.preproc_max_tiles", 257); },
         "load_hparams: check failed: hparams.preproc_min_tiles >= 0 && hparams.preproc_min_tiles <= "
         "hparams.preproc_max_tiles && hparams.preproc_max_tiles <= 256\n"},
        {"minicpmv4_6", [](projector_file & f) { f.set_arr_i32("clip.vision.wa_layer_indexes", {2}); },
         "load_hparams: layer index 2 is out of range (n_layer: 2)"},
        {"minicpmv4_6", [](projector_file & f) { f.set_u32("clip.vision.projector.scale_factor", 3); },
         "load_hparams: check failed: hparams.n_merge == 2 || hparams.n_merge == 4\n"},
        {"mimovl", [](projector_file & f) { f.set_arr_i32("clip.vision.wa_pattern_mode", {1}); },
         "load_hparams: check failed: (int) pat.size() == hparams.n_layer (mimovl wa_pattern_mode length must "
         "equal n_layer)\n"},
        {"granite4_vision", [](projector_file & f) { f.set_arr_i32("clip.vision.projector.spatial_offsets", {0}); },
         "load_hparams: feature_layers.size() 2 != proj_spatial_offsets.size() 1"},
        {"hy_v4_flash", [](projector_file & f) { f.set_u32("clip.vision.spatial_merge_size", 0); },
         "load_hparams: spatial_merge_size must be > 0\n"},
        {"minimax_m3", [](projector_file & f) { f.set_u32("clip.vision.spatial_merge_size", 0); },
         "load_hparams: check failed: hparams.n_merge > 0\n"},
        {"sensenova_u1",
         [](projector_file & f) {
             // The tiny pixel limits do not matter, because this type ignores those keys; the
             // merge of 3 is what gets refused.
             f.set_u32("clip.vision.image_min_pixels", 1);
             f.set_u32("clip.vision.image_max_pixels", 2);
             f.set_u32("clip.vision.spatial_merge_size", 3);
         },
         "load_hparams: SenseNova U1 requires spatial_merge_size=2, got 3"},
        {"cohere2v",
         [](projector_file & f) {
             f.set_u32("clip.vision.projector.scale_factor", 2);
             // 0 lies just below the permitted range. The scale factor is set to a valid 2 so that
             // the tile count is what the message reports.
             f.set_u32("clip.vision.preproc_max_tiles", 0);
         },
         "load_hparams: preproc_max_tiles (0) must be in range [1, 256]\n"},
        {"phi4", [](projector_file & f) { f.erase_key("clip.vision.image_max_pixels"); },
         "Key not found: clip.vision.image_max_pixels"},
        {"inkling2v", [](projector_file & f) { f.erase_key("clip.vision.spatial_merge_size"); },
         "Key not found: clip.vision.spatial_merge_size"},
        // values the final checks would refuse reach the rules first: refused, never overflowed
        {"lfm3vl", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 0); },
         "load_hparams: patch_size (0) must be positive and less than 65536\n"},
        {"qwen2vl_merger", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 2147483647u); },
         "load_hparams: image_min_pixels of 8 tokens exceeds INT32_MAX\n"},
        {"deepseek4v", [](projector_file & f) { f.set_u32("clip.vision.projector.scale_factor", 2147483647u); },
         "load_hparams: image_max_pixels of 384 tokens exceeds INT32_MAX\n"},
        {"phi4", [](projector_file & f) { f.set_u32("clip.vision.patch_size", 2147483647u); },
         "load_hparams: warmup_image_size 34359738352 exceeds INT32_MAX\n"},
        {"internvl", [](projector_file & f) { f.set_u32("clip.vision.preproc_max_tiles", 2147483646u); },
         "load_hparams: preproc_max_tiles (2147483646) is too large (max 65536)\n"},
        {"gemma4uv", [](projector_file & f) { f.set_u32("clip.vision.projector.scale_factor", 5000); },
         "load_hparams: patch_size (70000) must be positive and less than 65536\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.type + (": " + c.message));
        EXPECT_EQ(run_rules(file_of(c.type, c.change)).error, c.message);
    }
}

}   // namespace
