// Names of hub models and of the model files inside a repository: "<user>/<model>[:quant]"
// references, and file names with the ".nabf" extension, an optional split suffix
// "-NNNNN-of-NNNNN" and a quantization tag at the end; which files are main model files and
// which are companion (sidecar) files.
#pragma once

#include "hub-cache.h"

#include <string>

struct common_hub_repo_tag {
    std::string repo;   // the text before the first ":"
    std::string tag;    // as typed (case kept), or empty

    std::string to_string() const { return repo + ":" + tag; }
};

// Throws std::invalid_argument "error: invalid HF repo format, expected <user>/<model>[:quant]\n"
// unless the repository part has exactly one "/", and for a tag outside [A-Za-z0-9_.-]{1,64}
// (tags become parts of file names and patterns).
common_hub_repo_tag common_hub_parse_repo_tag(const std::string & name);

struct common_hub_file_name {
    std::string prefix;    // the path without ".nabf" and the split suffix
    std::string tag;       // upper case, or empty
    int split_index = 0;   // 1-based; 1 for an unsplit model file; 0 for other files
    int split_count = 0;   // 1 for an unsplit model file; 0 for other files
};

common_hub_file_name common_hub_parse_file_name(const std::string & path);

// Whether the text contains the prefix of a sidecar kind ("mmproj", "mtp-", "dflash-",
// "eagle3-", "dspark-"), case-sensitive, anywhere.
bool common_hub_is_sidecar_name(const std::string & name);

// A ".nabf" file whose last path component names neither an importance matrix nor a sidecar.
bool common_hub_is_model_file(const common_hub_file & file);
