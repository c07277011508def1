/*
 * Maps hub repositories onto folders, reads the cached snapshots back and places finished
 * downloads in them. Reading goes from the cache directory to each repository folder, takes the
 * commit its refs name and walks that commit's snapshot. Placing a file goes through
 * finalize_file, which works under a per-blob lock and prefers a relative link to the blob. The
 * first link that fails sets a process-wide flag, after which files are moved instead. Names are
 * validated before they turn into paths, and the folder naming can only be reversed for ids that
 * pass common_hub_repo_valid.
 */
#include "hub-cache.h"

#include "file-lock.h"
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

// Set after the first failed link of the process; from then on files are moved into snapshots.
static std::atomic<bool> hub_cache_degraded{false};
// Atomic because it may be replaced while other threads are placing files; null selects the file
// system's own link call.
static std::atomic<common_hub_link_fn> g_link_hook{nullptr};

void common_hub_set_link_hook(common_hub_link_fn fn) { g_link_hook.store(fn); }
bool common_hub_links_failed() { return hub_cache_degraded.load(); }
void common_hub_reset_links_failed() { hub_cache_degraded.store(false); }

// ---- cache directory ----

static std::string env_value(const char * name) {
    // Unset and empty variables look the same to the caller, so an empty one does not stop the
    // search for a cache directory.
    const char * v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

fs::path common_hub_cache_dir() {
    struct row {
        const char * var;
        std::vector<const char *> suffix;
    };
    static const row rows[] = {
        {"TARN_CACHE", {}},
        {"HF_HUB_CACHE", {}},
        {"HUGGINGFACE_HUB_CACHE", {}},
        {"HF_HOME", {"hub"}},
        {"XDG_CACHE_HOME", {"huggingface", "hub"}},
        {"USERPROFILE", {".cache", "huggingface", "hub"}},
        {"HOME", {".cache", "huggingface", "hub"}},
    };
    // Row order is the precedence, and the first non-empty value ends the search whether or not
    // its folder exists. With only HF_HOME=/data and HOME set, the result is "/data/hub".
    for (const auto & r : rows) {
        const std::string value = env_value(r.var);
        if (value.empty()) {
            continue;
        }
        fs::path dir(value);
        for (const char * part : r.suffix) {
            dir /= part;
        }
        return dir;
    }
    throw std::runtime_error("Failed to determine HF cache directory");
}

std::string common_hub_cache_dir_string() {
    // a throwing initialiser leaves the static uninitialised, so the next call tries again
    static const std::string dir = common_hub_cache_dir().string();
    return dir;
}

// ---- names ----

std::string common_hub_repo_folder(const std::string & repo) {
    std::string out = "models--";
    for (const char c : repo) {
        if (c == '/') {
            out += "--";
        } else {
            out += c;
        }
    }
    return out;
}

std::string common_hub_repo_from_folder(const std::string & folder) {
    // The length test lets compare look at a full eight characters. The bare prefix "models--"
    // gets past it and yields an empty id.
    if (folder.size() <= 7 || folder.compare(0, 8, "models--") != 0) {
        return "";
    }
    const std::string rest = folder.substr(8);
    std::string out;
    for (size_t i = 0; i < rest.size(); i++) {
        // Pairs are taken from the left: "models--a--b" gives "a/b", while "models--a---b" gives
        // "a/-b", which common_hub_repo_valid then rejects.
        if (rest[i] == '-' && i + 1 < rest.size() && rest[i + 1] == '-') {
            out += '/';
            i++;
        } else {
            out += rest[i];
        }
    }
    return out;
}

fs::path common_hub_repo_dir(const std::string & repo) {
    return fs::path(common_hub_cache_dir_string()) / common_hub_repo_folder(repo);
}

static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty string, so callers must check the length as well.
static bool all_hex(const std::string & s) {
    for (const char c : s) {
        if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

bool common_hub_repo_valid(const std::string & repo) {
    if (repo.empty() || repo.size() > 256) {
        return false;
    }
    int slashes = 0;
    bool prev_sep = true;   // a separator may not come first
    for (const char c : repo) {
        const bool sep = c == '-' || c == '.' || c == '/';
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!sep && !word) {
            return false;
        }
        // Refusing adjacent separators rules out ".." and also keeps folder names reversible:
        // "a--b/c" would be stored as "models--a--b--c" and read back as "a/b/c".
        if (sep && prev_sep) {
            return false;
        }
        slashes += c == '/';
        prev_sep = sep;
    }
    // prev_sep still set here means the id ended in a separator.
    return !prev_sep && slashes == 1;
}

bool common_hub_oid_valid(const std::string & oid) { return (oid.size() == 40 || oid.size() == 64) && all_hex(oid); }

// Stricter than the oid check: a commit of 64 digits is refused.
static bool commit_valid(const std::string & commit) { return commit.size() == 40 && all_hex(commit); }

static std::vector<fs::path> components(const fs::path & p) {
    std::vector<fs::path> out;
    for (const auto & c : p) {
        if (!c.empty()) {   // the empty last element of a trailing separator
            out.push_back(c);
        }
    }
    return out;
}

bool common_hub_path_inside(const fs::path & base, const fs::path & rel) {
    // Joining a path that has a root would discard base, wholly or in part, so such a path is
    // refused before the join.
    if (rel.is_absolute() || rel.has_root_path()) {
        return false;
    }
    const fs::path b = fs::absolute(base).lexically_normal();
    const fs::path j = (b / rel).lexically_normal();
    // Compared by component, not by text: with base "/c/snap", "../snapx/f" becomes "/c/snapx/f"
    // and fails at "snapx". An empty rel, or "a/..", lands on base itself and counts as inside.
    // Links on disk are not resolved.
    const std::vector<fs::path> bc = components(b);
    const std::vector<fs::path> jc = components(j);
    if (jc.size() < bc.size()) {
        return false;
    }
    for (size_t i = 0; i < bc.size(); i++) {
        if (bc[i] != jc[i]) {
            return false;
        }
    }
    return true;
}

std::string common_hub_lock_path(const std::string & repo, const std::string & oid) {
    if (!common_hub_repo_valid(repo) || !common_hub_oid_valid(oid)) {
        return "";
    }
    // Lock files live beside the repository folders, not in them, so deleting a repository does
    // not remove a lock file that another process may be using.
    return (fs::path(common_hub_cache_dir_string()) / ".locks" / common_hub_repo_folder(repo) / (oid + ".lock"))
        .string();
}

// ---- reading the cache back ----

std::string get_cached_ref(const fs::path & repo_dir) {
    const fs::path refs = repo_dir / "refs";
    if (!fs::is_directory(fs::status(refs))) {   // a missing folder is not an error
        return "";
    }
    std::string first;
    // Only files directly in "refs" are read, not those in subfolders. Listing order is
    // unspecified, so with several branches and no "main" the fallback commit may differ between
    // systems.
    for (const auto & entry : fs::directory_iterator(refs)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        if (!in || !std::getline(in, line)) {
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();   // a CR before the line feed belongs to the line end
        }
        if (line.empty()) {
            continue;
        }
        // The line becomes a folder name under "snapshots"; demanding 40 hexadecimal digits keeps
        // text such as "../x" out of that path.
        if (!commit_valid(line)) {
            if (common_log_threshold() > 1) {
                LOG_WRN("%s: skip invalid commit: %s\n", "get_cached_ref", line.c_str());
            }
            continue;
        }
        // "main" returns at once, whatever was found earlier; another branch is only remembered,
        // since "main" may still follow.
        if (entry.path().filename() == "main") {
            return line;
        }
        if (first.empty()) {
            first = line;
        }
    }
    return first;
}

std::vector<common_hub_file> get_cached_files(const std::string & repo) {
    std::vector<common_hub_file> files;
    const fs::path cache(common_hub_cache_dir_string());
    // Before the first download there may be no cache directory at all, which means an empty list
    // and not an error.
    if (!fs::exists(cache)) {
        return files;
    }
    if (!repo.empty() && !common_hub_repo_valid(repo)) {
        if (common_log_threshold() > 1) {
            LOG_WRN("%s: invalid repository: %s\n", "get_cached_files", repo.c_str());
        }
        return files;
    }
    for (const auto & entry : fs::directory_iterator(cache)) {
        if (!entry.is_directory()) {
            continue;
        }
        const fs::path snapshots = entry.path() / "snapshots";
        if (!fs::exists(snapshots)) {
            continue;
        }
        const std::string id = common_hub_repo_from_folder(entry.path().filename().string());
        // Every folder is visited even when one repository is wanted, and its id is rebuilt from
        // the folder name. Folders of other origin, ".locks" among them, yield no valid id and are
        // skipped.
        if (!common_hub_repo_valid(id) || (!repo.empty() && id != repo)) {
            continue;
        }
        const std::string commit = get_cached_ref(entry.path());
        if (commit.empty()) {
            continue;
        }
        const fs::path snapshot = snapshots / commit;
        if (!fs::is_directory(fs::status(snapshot))) {
            continue;
        }
        for (const auto & item : fs::recursive_directory_iterator(snapshot)) {
            // a link counts whatever its target, so an entry whose blob is gone is still listed
            if (!item.is_regular_file() && !item.is_symlink()) {
                continue;
            }
            // The generic form uses "/" on every platform, so the result can be compared with
            // paths as the repository writes them.
            const std::string rel = item.path().lexically_relative(snapshot).generic_string();
            if (rel.empty()) {
                continue;
            }
            common_hub_file f;
            f.path = rel;
            f.local_path = item.path().string();
            // Equal paths tell finalize_file that there is nothing to place. url and oid stay
            // empty for files read from the cache.
            f.final_path = f.local_path;
            f.repo = id;
            files.push_back(std::move(f));
        }
    }
    return files;
}

// ---- finalization ----

static bool exists_quiet(const fs::path & p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;   // a status that cannot be read counts as missing
}

static void make_link(const fs::path & target, const fs::path & link, std::error_code & ec) {
    // Loaded once into a local, so a hook reset by another thread cannot turn null between the
    // test and the call.
    const common_hub_link_fn hook = g_link_hook.load();
    if (hook != nullptr) {
        hook(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
}

// The link's text: the blob relative to the entry's folder, both in canonical form.
static bool link_to_blob(const fs::path & src, const fs::path & dst, std::error_code & ec) {
    // Both ends are resolved first because ".." in a link is followed from the real folder; a
    // cache reached through a linked folder would otherwise get wrong links. A blob "R/blobs/x"
    // seen from "R/snapshots/C/sub" becomes "../../../blobs/x".
    const fs::path target = fs::weakly_canonical(src, ec);
    if (ec) {
        return false;
    }
    const fs::path dir = fs::weakly_canonical(dst.parent_path(), ec);
    if (ec) {
        return false;
    }
    const fs::path rel = target.lexically_relative(dir);
    // No relative path exists between different roots, such as two Windows drives. An error code
    // is set by hand so that the caller has a reason to log.
    if (rel.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    make_link(rel, dst, ec);
    return !ec;
}

// rename(2) cannot cross file systems; there the file is copied and the source removed.
static void move_file(const fs::path & src, const fs::path & dst, std::error_code & ec) {
    fs::rename(src, dst, ec);
    // Success leaves here too, with ec clear; errors other than crossing file systems go back to
    // the caller unchanged.
    if (ec != std::errc::cross_device_link) {
        return;
    }
    ec.clear();
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(dst, ignored);   // never leave a partial file under the final name
        return;
    }
    // The copy is complete by now, so a source that cannot be removed only costs disk space and is
    // not reported as a failure.
    std::error_code ignored;
    fs::remove(src, ignored);
}

// Checks cheaply without the lock, then takes it and checks again, since another process may have
// placed the file during the wait. After that it tries a link, then a move, then a plain copy, and
// throws only when all that applied have failed.
std::string finalize_file(const common_hub_file & file, const std::function<bool()> & should_continue) {
    const fs::path src(file.local_path);
    const fs::path dst(file.final_path);
    if (src == dst) {
        return file.final_path;   // downloaded straight into the snapshot
    }
    if (exists_quiet(dst)) {
        return file.final_path;
    }
    // Nothing to place: succeeding here would hand the caller a path that is not there.
    const auto missing = [&]() {
        return std::runtime_error("downloaded file to finalize is missing: " + file.final_path);
    };
    if (!exists_quiet(src)) {
        if (exists_quiet(dst)) {
            return file.final_path;   // placed by someone else meanwhile
        }
        throw missing();
    }

    // The lock object lives until the function returns, so the second check and the placing both
    // happen under it.
    common_file_lock lock(common_hub_lock_path(file.repo, file.oid));
    if (!lock.acquire(should_continue)) {
        throw std::runtime_error("failed to lock cache for finalization: " + file.final_path);
    }
    // Waiting for the lock can take long, so cancellation is asked about once more before the disk
    // is changed. The first operand guards against calling an empty std::function, which would
    // throw.
    if (should_continue && !should_continue()) {
        throw std::runtime_error("download cancelled before finalization: " + file.final_path);
    }
    if (exists_quiet(dst)) {
        return file.final_path;
    }
    if (!exists_quiet(src)) {
        throw missing();
    }

    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);   // a failure shows in the next steps
    ec.clear();

    if (!hub_cache_degraded.load()) {
        if (link_to_blob(src, dst, ec)) {
            return file.final_path;
        }
    }
    // exchange returns the previous value, so one thread alone logs the switch even if several
    // links fail at the same moment. Later calls skip the link attempt altogether.
    if (!hub_cache_degraded.exchange(true) && common_log_threshold() > 1) {
        LOG_WRN("%s: failed to create symlink: %s\n", "finalize_file", ec.message().c_str());
        LOG_WRN("%s: switching to degraded mode\n", "finalize_file");
    }

    std::error_code move_ec;
    // After a move there is no blob left, only a plain file in the snapshot; the removal code
    // therefore treats such entries as having no link target.
    move_file(src, dst, move_ec);
    if (move_ec) {
        if (common_log_threshold() > 1) {
            LOG_WRN("%s: failed to move file to snapshots: %s\n", "finalize_file", move_ec.message().c_str());
        }
        std::error_code copy_ec;
        // With no options set, the copy fails if the destination already exists instead of
        // overwriting it. The source stays where it was.
        fs::copy_file(src, dst, fs::copy_options::none, copy_ec);
        if (copy_ec) {
            if (common_log_threshold() > 0) {
                LOG_ERR("%s: failed to copy file to snapshots: %s\n", "finalize_file", copy_ec.message().c_str());
            }
            throw std::runtime_error("failed to place downloaded file in snapshots: " + file.final_path);
        }
    }
    return file.final_path;
}
