// Fixed tables of the common library, built before main runs and read by the options, download,
// speculative-decoding and schedule code so that every user agrees on their contents.
#pragma once

#include "nabla.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Natural logarithm of 2 in single precision (std::log(2.0f) at start-up).
extern const float common_ln2;

// Element types accepted for the K and V caches, in the order the cache-type help lists them.
extern const std::vector<nabla_type> common_kv_cache_types;

// Program ids (the option table's numbering; 12 is the server) that take the projector options.
extern const std::vector<int32_t> common_mmproj_programs;

// Console line index of each live download progress bar (keyed by its address); guarded by the
// progress bar's own mutex, the only table that changes after start-up.
extern std::map<const void *, int32_t> common_progress_bar_lines;

// Appended to a file's path while it downloads.
extern const std::string common_download_in_progress_suffix;

// An extra file kind a hub repository may hold besides the main model file.
struct common_hub_file_kind {
    std::string kind;     // "mmproj", "mtp", ...
    std::string prefix;   // file-name prefix
    bool standalone;      // may be planned from a repository without a main model file
};
extern const std::vector<common_hub_file_kind> common_hub_file_kinds;

// Speculative type name to id, for the "--spec-type" list.
extern const std::map<std::string, int32_t> common_speculative_type_names;
