// The local store of files downloaded from model hub repositories: where it lives, how
// repositories, commits, branches and files map onto folders, the checks every name from the
// network passes before it becomes part of a path, reading cached snapshots back without network
// access, and making a finished download visible in its snapshot.
//
// Layout under the cache directory:
//   models--<owner>--<name>/blobs/<oid>               file contents
//   models--<owner>--<name>/snapshots/<commit>/<path>  relative links to blobs (or plain files)
//   models--<owner>--<name>/refs/<branch>              first line: the branch's commit
//   .locks/models--<owner>--<name>/<oid>.lock          per-blob lock files
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

// One file of a hub repository as the cache sees it. All paths are full paths.
struct common_hub_file {
    std::string path;         // inside the repository, "/" separators
    std::string url;          // download address at the commit; empty when read from the cache
    std::string local_path;   // where the download writes: the blob, or final_path itself
    std::string final_path;   // snapshots/<commit>/<path>
    std::string oid;          // 40 or 64 hexadecimal digits, or empty
    std::string repo;         // owner/name
};

// The first non-empty of TARN_CACHE, HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME + "hub",
// XDG_CACHE_HOME + "huggingface/hub", USERPROFILE or HOME + ".cache/huggingface/hub". Read anew
// on every call; throws std::runtime_error when none is set. Does not create the directory.
std::filesystem::path common_hub_cache_dir();

// The cache directory of this process: resolved on first use (a failed resolution is retried by
// the next call) and kept, so later changes to the environment have no effect.
std::string common_hub_cache_dir_string();

// "models--" + the id with "/" as "--"; and back, "" for a name that is not such a folder.
std::string common_hub_repo_folder(const std::string & repo);
std::string common_hub_repo_from_folder(const std::string & folder);
std::filesystem::path common_hub_repo_dir(const std::string & repo);

// 1 to 256 characters of A-Z a-z 0-9 _ - . /, exactly one "/", and no "-", "." or "/" first,
// last or next to another of them.
bool common_hub_repo_valid(const std::string & repo);
// Exactly 40 or 64 hexadecimal digits.
bool common_hub_oid_valid(const std::string & oid);
// Whether rel, joined to base and normalised without touching the disk, stays inside base.
bool common_hub_path_inside(const std::filesystem::path & base, const std::filesystem::path & rel);

// The blob's lock file, or "" (no locking) when the repository id or the oid is not valid.
std::string common_hub_lock_path(const std::string & repo, const std::string & oid);

// The commit named by the branch files of a repository folder: "main" wins, else the first valid
// branch in listing order; "" when there is none.
std::string get_cached_ref(const std::filesystem::path & repo_dir);

// The entries of the snapshot that the refs name, of one repository or (empty id) of every
// cached repository. Links count even when their blob is missing. File-system errors propagate.
std::vector<common_hub_file> get_cached_files(const std::string & repo = "");

// Makes a finished download visible at final_path, as a relative link to the blob or, once links
// have failed in this process, by moving the file; serialised per blob by its lock file. Returns
// final_path. Throws std::runtime_error when the lock cannot be had, should_continue stops it, or
// the file cannot be placed (its source missing, or moving and copying failed).
std::string finalize_file(const common_hub_file & file, const std::function<bool()> & should_continue = {});

// Test seams: replace the link creation (null: the file system's), read and clear the
// process-wide switch from links to moves.
using common_hub_link_fn = void (*)(const std::filesystem::path & target, const std::filesystem::path & link,
                                    std::error_code & ec);
void common_hub_set_link_hook(common_hub_link_fn fn);
bool common_hub_links_failed();
void common_hub_reset_links_failed();
