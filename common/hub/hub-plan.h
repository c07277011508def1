// Which files of a model hub repository to fetch for a "<user>/<model>[:quant]" reference: the
// main model file chosen by quantization tag, all parts of a split model, and on request the
// projector and the speculative-decoding sidecars; or only the repository's preset file.
#pragma once

#include "download.h"
#include "hub-cache.h"

#include <string>
#include <utility>
#include <vector>

struct common_model_source;

struct common_download_plan {
    common_hub_file model;                // the chosen main model file (part 1 of a split model)
    std::vector<common_hub_file> files;   // every file of the model, in listing order
    common_hub_file mmproj;
    common_hub_file mtp;
    common_hub_file eagle3;
    common_hub_file dflash;
    common_hub_file dspark;
    common_hub_file preset;   // "preset.ini"; when set, nothing else is
};

// Builds the plan of the source's hf_repo / hf_file. Transfers no model data; a missing file gives
// an empty or partial plan (logged). Throws std::invalid_argument for a malformed reference.
common_download_plan common_download_get_hf_plan(const common_model_source & source, const common_download_opts & opts);

// The first main model file matching the tag (or "Q4_K_M", then "Q8_0", then any model file when
// the tag is empty); empty when none fits.
common_hub_file common_hub_choose_model_file(const std::vector<common_hub_file> & files, const std::string & tag);

// The file containing prefix nearest to the model's folder, then with the exact tag, then with the
// closest bit width; empty when none fits.
common_hub_file common_hub_find_sidecar(const std::vector<common_hub_file> & files, const common_hub_file & model,
                                        const std::string & prefix, const std::string & tag);

// The leading number of the file's quantization tag (Q4_K_M: 4, F16: 16), 0 without one.
int common_hub_file_quant_bits(const common_hub_file & file);

// All parts of a split model in listing order, else the file alone.
std::vector<common_hub_file> common_hub_split_parts(const std::vector<common_hub_file> & files,
                                                    const common_hub_file & model);

// The names of all parts of a split file name or URL, else the name alone.
std::vector<std::string> common_split_file_names(const std::string & name);

// "Available NABF files:" and one line per ".nabf" file of the listing (info level).
void common_hub_print_available(const std::vector<common_hub_file> & files);

// The plan member of an extra file kind ("mmproj", "mtp", ...), null for an unknown name.
common_hub_file * common_hub_plan_member(common_download_plan & plan, const std::string & name);
const common_hub_file * common_hub_plan_member(const common_download_plan & plan, const std::string & name);
// The option flag asking for an extra file kind, null for an unknown name.
bool * common_hub_kind_flag(common_download_opts & opts, const std::string & name);

// Sets the flag of the kind named exactly name; false (nothing set) for an unknown name.
bool common_hub_file_kind_select(common_download_opts & opts, const std::string & name);

// The names of the extra kinds the plan found, in table order.
std::vector<std::string> common_hub_file_kinds_selected(const common_download_plan & plan);

// (kind name, marker path) of every planned file that downloads outside its snapshot entry; the
// kind name is empty for the model's own files.
std::vector<std::pair<std::string, std::string>> common_download_in_progress_paths(const common_download_plan & plan);
