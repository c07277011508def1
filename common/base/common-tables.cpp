/*
 * Gives storage to the constants and lookup tables that other code reaches through extern
 * declarations; everything here is const except the progress-bar map, which starts empty.
 */
#include "common-tables.h"

#include <cmath>

// Defined in one translation unit so that they are built in this order and destroyed in reverse.

const float common_ln2 = std::log(2.0f);

const std::vector<nabla_type> common_kv_cache_types = {
    NABLA_TYPE_F32,  NABLA_TYPE_F16,  NABLA_TYPE_BF16,   NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q8_0,
    NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_IQ4_NL, NABLA_TYPE_Q5_0,    NABLA_TYPE_Q5_1,
};

const std::vector<int32_t> common_mmproj_programs = {15, 12, 5, 18};

std::map<const void *, int32_t> common_progress_bar_lines;

const std::string common_download_in_progress_suffix = ".downloadInProgress";

const std::vector<common_hub_file_kind> common_hub_file_kinds = {
    {"mmproj", "mmproj", false}, {"mtp", "mtp-", true},       {"dflash", "dflash-", true},
    {"eagle3", "eagle3-", true}, {"dspark", "dspark-", true},
};

// A std::map iterates by name, not by id: "draft-dflash" (4) comes first and "none" (0) last, so a
// printed list does not follow the numbering.
const std::map<std::string, int32_t> common_speculative_type_names = {
    {"none", 0},           {"draft-simple", 1},  {"draft-eagle3", 2},   {"draft-mtp", 3},    {"draft-dflash", 4},
    {"draft-dspark", 5},   {"draft-dflash2", 6}, {"draft-lilicorr", 7}, {"ngram-simple", 8}, {"ngram-map-k", 9},
    {"ngram-map-k4v", 10}, {"ngram-mod", 11},    {"ngram-cache", 12},
};
