// The hub cache seen as a set of models, a model being a repository with a quantization tag
// ("<user>/<model>[:quant]"): listing what is cached, finding the file to load for a name, and
// removing a whole repository, one tag's files or some sidecar files. Nothing here uses the
// network; file choices go through the cached snapshot or offline download plans. No lock is
// taken: each call sees the cache as it is at that moment.
#pragma once

#include "download.h"
#include "hub-names.h"

#include <set>
#include <string>
#include <vector>

// One entry per cached repository and tag (the tag never empty), in the order their first file
// is met; sidecars and files without a tag give no entry.
std::vector<common_hub_repo_tag> common_hub_cache_list();

// The full path of the cached file to load: the snapshot entry named path_in_repo exactly, or,
// when that is empty, the file the tag choice of the download plan picks; "" when nothing fits.
// Throws std::invalid_argument for a malformed model name.
std::string common_hub_cache_find_model(const std::string & model, const std::string & path_in_repo = "");

// Without a tag: the whole repository folder. With one (any case): that tag's files, except those
// the plans of the repository's other cached tags use. True when something was selected.
bool common_hub_cache_remove_model(const std::string & model);

// The sidecar files of the kinds selected in opts that the offline plan of the model names. True
// when something was selected.
bool common_hub_cache_remove_variant(const std::string & model, const common_download_opts & opts);

// Deletes the repository's folder with everything below it (links as links); true when anything
// was deleted. The repository's lock folder is left alone.
bool remove_cached_repo(const common_hub_repo_tag & rt);

// Deletes the entries, then every blob they linked to that no remaining entry of the cached
// snapshot links to. Only blobs inside the repository's "blobs" folder are ever deleted. True.
bool remove_snapshot_entries(const common_hub_repo_tag & rt, const std::vector<std::string> & entries);

// The local paths that the offline plans (all sidecar kinds asked for) of the repository's cached
// tags other than upper_tag use.
std::set<std::string> common_hub_files_of_other_variants(const common_hub_repo_tag & rt, const std::string & upper_tag);
