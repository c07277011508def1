// The configuration tables by GPU class. NVIDIA classes only: codes from 0x1000000 up are
// reserved for other vendors' devices, which discovery never yields, and have no configuration.
#include "cuda-mmq-config.h"

#include "core/cuda-arch.h"

namespace {

constexpr int RESERVED_CODES = 0x1000000;

// Separates supported types from the rest. x_layout_of can't do that, because it answers 0 for an
// unknown type too.
bool is_mmq_type(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q2_K:
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_NVFP4:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: return true;
        default: return false;
    }
}

// The result indexes the table in mmq_x_layout_row_words. Layout 5 is not given out here; it comes
// from configs_fp4 only.
int x_layout_of(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_MXFP4: return 1;
        case NABLA_TYPE_Q2_K: return 2;
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ1_M: return 3;
        case NABLA_TYPE_Q6_K: return 4;
        case NABLA_TYPE_NVFP4: return 6;
        default: return 0;
    }
}

// The answer for a request without a configuration. NABLA_TYPE_COUNT is what marks it; the other
// values look plausible but describe no kernel.
nabla_cuda_mmq_config none(int blocks_per_sm) {
    return {NABLA_TYPE_COUNT, 256, blocks_per_sm, 128, 64, 0, 256, false, true};
}

bool valid_width(int w) { return w >= 8 && w <= 128 && w % 8 == 0; }

// The tensor-core tables list every width but 56, 72, 88, 104, 120; four of them only unchecked.
bool listed_700(int w, bool fallback) {
    if (!valid_width(w)) {
        return false;
    }
    // The bounds-checked variant has only these powers of two, so widths 24, 40, 48, 80, 96 and
    // 112 exist unchecked only.
    if (fallback) {
        return w == 8 || w == 16 || w == 32 || w == 64 || w == 128;
    }
    return w != 56 && w != 72 && w != 88 && w != 104 && w != 120;
}

// The integer dot-product tables stop at 64.
bool listed_below_700(int w, bool fallback) {
    if (!valid_width(w) || w > 64) {
        return false;
    }
    // Here the unchecked variant adds 24, 40 and 48 to the checked widths.
    if (fallback) {
        return w == 8 || w == 16 || w == 32 || w == 64;
    }
    return w != 56;
}

nabla_cuda_mmq_config configs_700(nabla_type t, int w, bool fallback) {
    if (!is_mmq_type(t) || !listed_700(w, fallback)) {
        return none(1);
    }
    // The values follow the field order of the struct: 256 threads, one block per SM, 128 weight
    // rows, and 256 values of the shared dimension per step. Stream-k is on here and in
    // configs_fp4, and off for the older classes.
    return {t, 256, 1, 128, w, x_layout_of(t), 256, true, fallback};
}

nabla_cuda_mmq_config configs_fp4(nabla_type t, int w, bool fallback) {
    // The two fp4 types get a layout of their own and steps of 512 values. Other types, and widths
    // that aren't listed, go on to configs_700, which refuses such widths as well.
    if ((t == NABLA_TYPE_MXFP4 || t == NABLA_TYPE_NVFP4) && listed_700(w, fallback)) {
        return {t, 256, 1, 128, w, 5, 512, true, fallback};
    }
    return configs_700(t, w, fallback);
}

// The types whose 610 tiles grow to 128 rows at width 64.
bool tall_at_64(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0: return true;
        default: return false;
    }
}

nabla_cuda_mmq_config configs_610(nabla_type t, int w, bool fallback) {
    if (!is_mmq_type(t) || !listed_below_700(w, fallback)) {
        return none(2);
    }
    // Q4_0 gets 128 rows at width 64 but 64 rows at width 48; Q4_K stays at 64 rows for both.
    const int mmq_y = w == 64 && tall_at_64(t) ? 128 : 64;
    return {t, 256, 2, mmq_y, w, x_layout_of(t), 256, false, fallback};
}

nabla_cuda_mmq_config configs_below_610(nabla_type t, int w, bool fallback) {
    if (!is_mmq_type(t) || !listed_below_700(w, fallback)) {
        return none(2);
    }
    // These k-quants run one block per SM instead of two. Q3_K is not among them and keeps two.
    const bool k_quant = t == NABLA_TYPE_Q2_K || t == NABLA_TYPE_Q4_K || t == NABLA_TYPE_Q5_K || t == NABLA_TYPE_Q6_K;
    return {t, 256, k_quant ? 1 : 2, 64, w, x_layout_of(t), 256, false, fallback};
}

}   // namespace

// The device's own class decides, not only the architecture its code comes from: a 13.x device
// runs 12.0 code (or PTX of an older one), and that is no reason to give it the fp4 path.
bool fp4_mma_available_in(int cc, nabla_cuda_arch_list archs) {
    if (cc < 1200 || cc >= 1300) {
        return false;
    }
    // The device class alone is not enough, as 12.x device code must be there too. A device of cc
    // 1200 whose best available architecture is 900 gets false here and takes the 700
    // configurations.
    const int a = nabla_cuda_highest_arch_in(cc, archs);
    return a >= 1200 && a < 1300;
}

bool fp4_mma_available(int cc) { return fp4_mma_available_in(cc, nabla_cuda_compiled_archs()); }

nabla_cuda_mmq_config mmq_get_config_in(nabla_type type, int mmq_x, bool fallback, int cc, int precision,
                                        nabla_cuda_arch_list archs) {
    if (cc >= RESERVED_CODES) {
        return none(1);
    }
    if (fp4_mma_available_in(cc, archs)) {
        // MXFP4 and NVFP4 take the fp4 path only when the caller asks for NABLA_PREC_Q4; at
        // another precision they use the ordinary tensor-core tiles. For the remaining types both
        // branches lead to configs_700.
        if (precision == NABLA_PREC_Q4 || (type != NABLA_TYPE_MXFP4 && type != NABLA_TYPE_NVFP4)) {
            return configs_fp4(type, mmq_x, fallback);
        }
        return configs_700(type, mmq_x, fallback);
    }
    // From here on the architecture of the device code counts, not the device's own class. The
    // thresholds are tested from high to low, so each branch can rely on the ones above having
    // failed.
    const int a = nabla_cuda_highest_arch_in(cc, archs);
    if (a >= 700) {
        return configs_700(type, mmq_x, fallback);
    }
    if (a >= 610) {
        return configs_610(type, mmq_x, fallback);
    }
    return configs_below_610(type, mmq_x, fallback);
}

nabla_cuda_mmq_config mmq_get_config(nabla_type type, int mmq_x, bool fallback, int cc, int precision) {
    return mmq_get_config_in(type, mmq_x, fallback, cc, precision, nabla_cuda_compiled_archs());
}

// The divisions are exact because the configurations use 64 or 128 rows. Q5_K at 64 rows takes
// 4160 words of quants, 64 + 2 = 66 of scales and 256 + 8 = 264 of subscales.
nabla_cuda_mmq_tile_words mmq_x_tile_words(nabla_type type, int y) {
    switch (type) {
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1: return {33 * y, 8 * y + y / 4, 0};
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: return {65 * y, 8 * y + y / 4, 0};
        case NABLA_TYPE_Q2_K: return {65 * y, 33 * y, 0};
        case NABLA_TYPE_Q3_K: return {65 * y, y, 4 * y + y / 8};
        case NABLA_TYPE_Q4_K: return {33 * y, y, 4 * y + y / 8};
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K: return {65 * y, y + y / 32, 4 * y + y / 8};
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_NVFP4: return {65 * y, 16 * y + y / 2, 0};
        default: return {0, 0, 0};
    }
}

int mmq_x_layout_row_words(int x_layout) {
    static const int words[7] = {76, 76, 100, 84, 76, 76, 84};
    return x_layout >= 0 && x_layout < 7 ? words[x_layout] : 0;
}

size_t mmq_get_nbytes_shared_in(const nabla_cuda_mmq_config & c, int cc, nabla_cuda_arch_list archs) {
    uint64_t weight_words;
    // The weight tile's shape depends on whether tensor-core code can run: then the layout class
    // gives the words per row, otherwise the type gives the size of the whole tile.
    if (turing_mma_available_in(cc, archs)) {
        weight_words = (uint64_t) c.mmq_y * (uint64_t) mmq_x_layout_row_words(c.x_layout);
    } else {
        const nabla_cuda_mmq_tile_words w = mmq_x_tile_words(c.type, c.mmq_y);
        weight_words = (uint64_t) w.quants + (uint64_t) w.scales + (uint64_t) w.subscales;
    }
    const uint64_t pass = 4 * (uint64_t) c.nthreads;
    // Rounds the activation tile up to whole passes in which each thread stores 4 bytes, 1024
    // bytes for 256 threads. Width 8 needs 1152 bytes and gets 2048. With 128 rows of layout 0 the
    // weights add 38912 and the column ids 32, for a total of 40992.
    const uint64_t y_tile = ((uint64_t) c.mmq_x * 144 + pass - 1) / pass * pass;
    return (size_t) (y_tile + 4 * weight_words + 4 * (uint64_t) c.mmq_x);
}

size_t mmq_get_nbytes_shared(const nabla_cuda_mmq_config & config, int cc) {
    return mmq_get_nbytes_shared_in(config, cc, nabla_cuda_compiled_archs());
}

int nabla_cuda_mmq_get_j_best_in(nabla_type type, int64_t ncols, bool fallback, int cc, size_t smpbo, int precision,
                                 int * nthreads, nabla_cuda_arch_list archs) {
    int best = 0;
    int best_tiles = 2147483647;
    // Goes from narrow to wide and stops once one tile covers all columns. For 20 columns, width 8
    // needs 3 tiles, 16 needs 2 and 24 needs 1, so 24 wins; bounds-checked, 24 isn't listed and 32
    // wins. Zero columns count as 0 tiles, so the first width that fits is returned.
    for (int w = 8; w <= 128 && best_tiles > 1; w += 8) {
        const nabla_cuda_mmq_config c = mmq_get_config_in(type, w, fallback, cc, precision, archs);
        // The type is tested first, because the size computed from a placeholder configuration
        // would mean nothing.
        if (c.type == NABLA_TYPE_COUNT || mmq_get_nbytes_shared_in(c, cc, archs) > smpbo) {
            continue;
        }
        const int tiles = (int) ((ncols + c.mmq_x - 1) / c.mmq_x);
        // The strict comparison keeps the narrower width on a tie: for 100 columns, 40 and 48 both
        // need 3 tiles and 48 doesn't replace 40.
        if (tiles < best_tiles) {
            best = w;
            best_tiles = tiles;
            // Written only when a width is accepted, so the caller's variable keeps its old value
            // if the result is 0.
            if (nthreads != nullptr) {
                *nthreads = c.nthreads;
            }
        }
    }
    return best;
}

int nabla_cuda_mmq_get_j_best(nabla_type type, int64_t ncols, bool fallback, int cc, size_t smpbo, int precision,
                              int * nthreads) {
    return nabla_cuda_mmq_get_j_best_in(type, ncols, fallback, cc, smpbo, precision, nthreads,
                                        nabla_cuda_compiled_archs());
}
