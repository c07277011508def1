/*
 * Lists, finds and deletes cached models, working from the snapshot entries that get_cached_files
 * returns and from download plans made offline. Listing and lookup only read the disk. Removal of
 * a tag or of sidecars runs in two stages: the caller first picks full entry paths, then
 * remove_snapshot_entries deletes those entries and the blobs they leave unused. Tags parsed from
 * file names are upper case, so a typed tag has to be raised to upper case before the two are
 * compared.
 */
#include "hub-cache-models.h"

#include "params/common-params.h"
#include "base/common-tables.h"
#include "hub-plan.h"
#include "base/log.h"

#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

static std::string to_upper(std::string s) {
    for (char & c : s) {
        // The cast matters: std::toupper is undefined for negative values other than EOF, and a
        // plain char may be negative for bytes above 127.
        c = (char) std::toupper((unsigned char) c);
    }
    return s;
}

// A main model file that starts a model (unsplit, or the first part) and names a tag.
static bool starts_tagged_model(const common_hub_file_name & n) {
    // Index 1 lets a split model count once: of three parts only "-00001-of-00003" passes. Files
    // without the model extension keep index 0 and drop out here too.
    return n.split_index == 1 && !n.tag.empty() && !common_hub_is_sidecar_name(n.prefix);
}

// Does not set opts.offline itself; both callers set it first, and that is what keeps the plan off
// the network.
static common_download_plan offline_plan(const std::string & hf_repo, const common_download_opts & opts) {
    common_model_source source;
    source.hf_repo = hf_repo;
    return common_download_get_hf_plan(source, opts);
}

// The blob a snapshot entry links to: its parent folder joined with the link's text (an absolute
// text replaces the folder), in lexically normal form. False for a plain file or an unreadable link.
static bool linked_blob(const fs::path & entry, fs::path & blob) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (ec || !fs::is_symlink(st)) {
        return false;
    }
    const fs::path text = fs::read_symlink(entry, ec);
    if (ec) {
        return false;
    }
    // For an entry in "R/snapshots/C" whose text is "../../blobs/x", the join normalises to
    // "R/blobs/x". This form is compared as a string later, so both sides must come from this
    // function.
    blob = (entry.parent_path() / text).lexically_normal();
    return true;
}

// Whether path lies strictly below dir, both taken as absolute and lexically normal.
static bool strictly_below(const fs::path & dir, const fs::path & path) {
    std::error_code ec;
    const fs::path d = fs::absolute(dir, ec).lexically_normal();
    const fs::path p = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        return false;
    }
    // Walks both paths component by component, so "/c/blobs2/x" is not taken to be below
    // "/c/blobs" as a plain text prefix test would have it. Something must remain of path at the
    // end, hence dir itself gives false.
    auto di = d.begin();
    auto pi = p.begin();
    for (; di != d.end(); ++di, ++pi) {
        if (di->empty()) {   // the empty last element of a trailing separator
            continue;
        }
        if (pi == p.end() || *di != *pi) {
            return false;
        }
    }
    return pi != p.end() && !pi->empty();
}

std::vector<common_hub_repo_tag> common_hub_cache_list() {
    std::vector<common_hub_repo_tag> out;
    std::set<std::string> seen;
    for (const common_hub_file & f : get_cached_files("")) {
        const common_hub_file_name n = common_hub_parse_file_name(f.path);
        if (!starts_tagged_model(n)) {
            continue;
        }
        // The set only filters repeats, such as the same tag in two subfolders; the vector keeps
        // the order of discovery.
        if (seen.insert(f.repo + ":" + n.tag).second) {
            out.push_back({f.repo, n.tag});
        }
    }
    return out;
}

std::string common_hub_cache_find_model(const std::string & model, const std::string & path_in_repo) {
    const common_hub_repo_tag rt = common_hub_parse_repo_tag(model);
    const std::vector<common_hub_file> files = get_cached_files(rt.repo);
    if (files.empty()) {
        return "";
    }
    // An explicit path never falls back to the tag choice: if no entry has exactly that name, the
    // result is empty.
    if (!path_in_repo.empty()) {
        for (const common_hub_file & f : files) {
            if (f.path == path_in_repo) {
                return f.local_path;
            }
        }
        return "";
    }
    return common_hub_choose_model_file(files, rt.tag).local_path;
}

std::set<std::string> common_hub_files_of_other_variants(const common_hub_repo_tag & rt,
                                                         const std::string & upper_tag) {
    common_download_opts opts;
    opts.offline = true;
    // Asking for every sidecar kind makes the keep set as wide as possible, so a sidecar that
    // another cached tag would load is not deleted with this one.
    opts.want_mmproj = opts.want_mtp = opts.want_eagle3 = opts.want_dflash = opts.want_dspark = true;

    std::set<std::string> keep;
    std::set<std::string> tags_done;
    for (const common_hub_file & f : get_cached_files(rt.repo)) {
        const common_hub_file_name n = common_hub_parse_file_name(f.path);
        // The insertion comes last in the condition, so only tags that really get a plan are
        // recorded, and each of them is planned once.
        if (!starts_tagged_model(n) || n.tag == upper_tag || !tags_done.insert(n.tag).second) {
            continue;
        }
        const common_download_plan plan = offline_plan(rt.repo + ":" + n.tag, opts);
        for (const common_hub_file & p : plan.files) {
            keep.insert(p.local_path);
        }
        for (const common_hub_file_kind & k : common_hub_file_kinds) {
            const common_hub_file * member = common_hub_plan_member(plan, k.kind);
            if (!member->local_path.empty()) {
                keep.insert(member->local_path);
            }
        }
    }
    return keep;
}

bool common_hub_cache_remove_model(const std::string & model) {
    const common_hub_repo_tag rt = common_hub_parse_repo_tag(model);
    if (rt.tag.empty()) {
        return remove_cached_repo(rt);
    }
    const std::string tag = to_upper(rt.tag);
    const std::vector<common_hub_file> files = get_cached_files(rt.repo);
    if (files.empty()) {
        return false;
    }
    // Computed before anything is deleted, because the plans of the other tags are made from the
    // cache as it stands.
    const std::set<std::string> keep = common_hub_files_of_other_variants(rt, tag);
    std::vector<std::string> doomed;
    for (const common_hub_file & f : files) {
        // The tag alone is not enough to condemn a file. "mmproj-F16.nabf" parses to tag F16, so
        // removing F16 would select it, yet it stays if the plan of a cached Q4_K_M uses it.
        if (common_hub_parse_file_name(f.path).tag == tag && keep.count(f.local_path) == 0) {
            doomed.push_back(f.local_path);
        }
    }
    if (doomed.empty()) {
        return false;
    }
    return remove_snapshot_entries(rt, doomed);
}

bool common_hub_cache_remove_variant(const std::string & model, const common_download_opts & opts) {
    common_download_opts plan_opts = opts;
    plan_opts.offline = true;
    const common_download_plan plan = offline_plan(model, plan_opts);
    std::vector<std::string> doomed;
    // Only sidecar members are collected; the main model files in plan.files are left alone. Kinds
    // absent from the plan have an empty local_path and are skipped.
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        const common_hub_file * member = common_hub_plan_member(plan, k.kind);
        if (!member->local_path.empty()) {
            doomed.push_back(member->local_path);
        }
    }
    if (doomed.empty()) {
        return false;
    }
    return remove_snapshot_entries(common_hub_parse_repo_tag(model), doomed);
}

bool remove_cached_repo(const common_hub_repo_tag & rt) {
    // The id becomes a folder name that is deleted recursively, so it is checked before any path
    // is built from it.
    if (!common_hub_repo_valid(rt.repo)) {
        LOG_WRN("%s: invalid repository: %s\n", "remove_cached_repo", rt.repo.c_str());
        return false;
    }
    const fs::path dir = common_hub_repo_dir(rt.repo);
    std::error_code ec;
    const std::uintmax_t removed = fs::remove_all(dir, ec);   // links go as links
    // Has to be tested before the count is used: on failure remove_all returns the largest
    // uintmax_t, which would pass for a success. A folder that does not exist is no error and
    // gives 0, hence false.
    if (ec) {
        LOG_ERR("%s: failed to remove repo cache %s: %s\n", "remove_cached_repo", dir.string().c_str(),
                ec.message().c_str());
        return false;
    }
    return removed > 0;
}

bool remove_snapshot_entries(const common_hub_repo_tag & rt, const std::vector<std::string> & entries) {
    static const char * const tag = "remove_snapshot_entries";
    const fs::path blobs_dir = common_hub_repo_dir(rt.repo) / "blobs";

    // Targets are read before any entry goes, since a deleted link can no longer tell which blob
    // it named. Plain files have no blob and are simply deleted in the next loop.
    std::vector<fs::path> blobs;
    for (const std::string & entry : entries) {
        fs::path blob;
        if (!linked_blob(entry, blob)) {
            continue;
        }
        // A link's text is data on disk: only a blob of this repository may be deleted through it.
        if (!strictly_below(blobs_dir, blob)) {
            LOG_WRN("%s: link %s points outside the repository's blobs, target kept: %s\n", tag, entry.c_str(),
                    blob.string().c_str());
            continue;
        }
        blobs.push_back(blob);
    }

    for (const std::string & entry : entries) {
        std::error_code ec;
        fs::remove(entry, ec);   // a missing entry is no error
        if (ec) {
            LOG_WRN("%s: failed to remove %s: %s\n", tag, entry.c_str(), ec.message().c_str());
        }
    }
    if (blobs.empty()) {
        return true;
    }

    // Scanned after the entries are gone, so what is found are the remaining users. A listed link
    // that could not be deleted shows up here as well and keeps its blob.
    std::set<std::string> in_use;
    for (const common_hub_file & f : get_cached_files(rt.repo)) {
        fs::path blob;
        if (linked_blob(f.local_path, blob)) {
            in_use.insert(blob.string());
        }
    }
    for (const fs::path & blob : blobs) {
        if (in_use.count(blob.string()) != 0) {
            continue;
        }
        // Two entries may have linked to the same blob, which is then listed twice; the second
        // removal finds nothing and reports no error.
        std::error_code ec;
        fs::remove(blob, ec);
        if (ec) {
            LOG_WRN("%s: failed to remove blob %s: %s\n", tag, blob.string().c_str(), ec.message().c_str());
        }
    }
    return true;
}
