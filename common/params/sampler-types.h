// Sampler type codes with their names and one-letter codes, and the parsing of sampler orders
// given as names or as letters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum common_sampler_type : int32_t {
    COMMON_SAMPLER_TYPE_NONE = 0,
    COMMON_SAMPLER_TYPE_DRY = 1,
    COMMON_SAMPLER_TYPE_TOP_K = 2,
    COMMON_SAMPLER_TYPE_TOP_P = 3,
    COMMON_SAMPLER_TYPE_MIN_P = 4,
    // 5 has no sampler
    COMMON_SAMPLER_TYPE_TYPICAL_P = 6,
    COMMON_SAMPLER_TYPE_TEMPERATURE = 7,
    COMMON_SAMPLER_TYPE_XTC = 8,
    COMMON_SAMPLER_TYPE_INFILL = 9,
    COMMON_SAMPLER_TYPE_PENALTIES = 10,
    COMMON_SAMPLER_TYPE_TOP_N_SIGMA = 11,
    COMMON_SAMPLER_TYPE_ADAPTIVE_P = 12,
};

// Canonical name ("top_k"), or "" for a code without a sampler.
std::string common_sampler_type_to_name(common_sampler_type type);
// One-letter code ("k"), or "?" for a code without a sampler.
std::string common_sampler_type_to_char(common_sampler_type type);

// Names are lower-cased and matched with their hyphen and no-separator spellings and the aliases
// "nucleus", "temp" and "typ"; unknown names are skipped with a warning.
std::vector<common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names);
// One code per known letter (case-sensitive); unknown letters are skipped with a warning.
std::vector<common_sampler_type> common_sampler_types_from_chars(const std::string & chars);
