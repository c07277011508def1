// Ids of the speculative decoding kinds (the drafting methods a run may combine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum common_speculative_type : int32_t {
    COMMON_SPECULATIVE_TYPE_NONE = 0,
    COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE = 1,
    COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 = 2,
    COMMON_SPECULATIVE_TYPE_DRAFT_MTP = 3,
    COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH = 4,
    COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK = 5,
    COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2 = 6,
    COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR = 7,
    COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE = 8,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K = 9,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V = 10,
    COMMON_SPECULATIVE_TYPE_NGRAM_MOD = 11,
    COMMON_SPECULATIVE_TYPE_NGRAM_CACHE = 12,
};

// Name of one type ("unknown" for an id outside the table).
const char * common_speculative_type_to_name(int32_t type);

// All names in id order joined by "," (the option's value hint); valid for the program's life.
const char * common_speculative_type_names_str();

// Ids of exactly matching names; "none" ends the list with {none}. Throws std::invalid_argument
// "unknown speculative type: <name>".
std::vector<common_speculative_type> common_speculative_types_parse(const std::vector<std::string> & names);

// The names of the types in order, joined by "," ("unknown" for an id outside the table).
std::string common_speculative_types_str(const std::vector<common_speculative_type> & types);

// The type a draft model file implies: {draft-dflash} for the "dflash" architecture, {draft-mtp}
// when its last block holds "nextn.eh_proj.weight"; empty when nothing is detected or the file
// cannot be read.
std::vector<common_speculative_type> common_speculative_types_from_nabf(const std::string & path);
