// POST "/models": a hub model fetched by a download child, the bookkeeping of downloads that
// have not succeeded yet (mirrored into "unfinished-downloads.json" in the hub cache so that an
// interrupted download can be resumed or removed after a restart), and the child's reports.
#include "server-router-downloads.h"

#include "base/common.h"
#include "base/common-tables.h"
#include "hub/hub-cache-models.h"
#include "hub/hub-cache.h"
#include "hub/hub-plan.h"
#include "base/log.h"
#include "base/server-log.h"
#include "server-router-routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Turns a request for a hub model into a resolved download plan and a child launch, and keeps a
// list of the downloads that have not succeeded, in memory and as JSON on disk. The route checks
// names and the plan first, then hands the registry the in-progress marker paths. The child's
// reports come back through on_download_event, which drops an entry only on success, so a failed
// or cancelled download stays listed. The list is guarded by downloads_mutex; where the registry
// mutex is needed too, it is taken first. Each change is saved before the markers it orphans are
// deleted.
std::string unfinished_downloads_path() { return common_hub_cache_dir_string() + "/unfinished-downloads.json"; }

// An empty list still yields an object with an empty "downloads" array, which parse_downloads
// reads back as no entries.
std::string unfinished_downloads_to_text(const std::vector<unfinished_download> & downloads) {
    common_json list = common_json::array();
    for (const unfinished_download & d : downloads) {
        common_json partials = common_json::array();
        for (const partial_file & p : d.partials) {
            common_json pf = common_json::object();
            pf["kind"] = p.kind;
            pf["path"] = p.path;
            partials.push_back(std::move(pf));
        }
        common_json e = common_json::object();
        e["model"] = d.model;
        e["sidecars"] = d.sidecars;
        e["partials"] = std::move(partials);
        list.push_back(std::move(e));
    }
    common_json out = common_json::object();
    out["downloads"] = std::move(list);
    return out.dump();
}

// Appends the file's entries with a model to `out`; what was appended before an error stays.
static void parse_downloads(const std::string & text, std::vector<unfinished_download> & out) {
    const common_json root = common_json::parse(text);
    const common_json list = json_value_or_default(root, "downloads", common_json(common_json::array()));
    // A "downloads" value that is no array counts as nothing to load, not as an error; `out` stays
    // as it was.
    if (!list.is_array()) {
        return;
    }
    for (const auto & e : list) {
        unfinished_download d;
        d.model = json_value_or_default(e, "model", std::string());
        d.sidecars = json_value_or_default(e, "sidecars", std::vector<std::string>());
        const common_json partials = json_value_or_default(e, "partials", common_json(common_json::array()));
        if (partials.is_array()) {
            for (const auto & p : partials) {
                d.partials.push_back(
                    {json_value_or_default(p, "kind", std::string()), json_value_or_default(p, "path", std::string())});
            }
        }
        // Entries are looked up by model name everywhere else, so one without a name could never
        // be resumed or removed and is dropped here.
        if (!d.model.empty()) {
            out.push_back(std::move(d));
        }
    }
}

// The ".." search also covers longer segments: "a..b" fails while "v1.5" passes. A slash or colon
// is outside the allowed set, so neither can hide inside a segment.
static bool name_segment_valid(const std::string & segment) {
    if (segment.empty() || segment == "." || segment == ".." || segment.find("..") != std::string::npos) {
        return false;
    }
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Splits at the first slash and the first colon and checks each piece. "org/model:Q4" has slash =
// 3 and colon = 9, which gives "org", "model" and "Q4".
void validate_hub_model_name(const std::string & model) {
    const size_t slash = model.find('/');
    const size_t colon = model.find(':');
    // The colon must follow the slash: "a:b/c" has colon 1 and slash 3 and is refused.
    bool ok = slash != std::string::npos && (colon == std::string::npos || colon > slash);
    if (ok) {
        // Without a tag, colon is npos and substr takes the whole name. A second slash stays in
        // the second segment, so "a/b/c" fails on "b/c". A trailing colon, as in "a/b:", leaves an
        // empty tag, which is refused as well.
        const std::string repo = model.substr(0, colon);
        ok = name_segment_valid(repo.substr(0, slash)) && name_segment_valid(repo.substr(slash + 1)) &&
             (colon == std::string::npos || name_segment_valid(model.substr(colon + 1)));
    }
    if (!ok) {
        throw std::invalid_argument("model must be <owner>/<name> with an optional :<tag> of letters, digits, "
                                    "'-', '_' and '.'");
    }
}

// Collects the kinds while searching, so that when none matches the error can list the whole
// table.
void validate_sidecar_name(const std::string & name) {
    std::string names;
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        if (k.kind == name) {
            return;
        }
        names += (names.empty() ? "" : ", ") + k.kind;
    }
    throw std::invalid_argument("unknown sidecar '" + name + "', expected one of " + names);
}

// Picks from the same table validate_sidecar_name searches, so the defaults pass that check in the
// route.
std::vector<std::string> default_download_sidecars() {
    std::vector<std::string> out;
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        // the draft heads are asked for by name; the projector comes with the model
        if (k.kind == "mmproj") {
            out.push_back(k.kind);
        }
    }
    return out;
}

// Uses the same selector as the download route, so a kind name sets the same options for fetching
// and for removing.
common_download_opts sidecar_removal_opts(const common_params & params, const std::vector<std::string> & kinds) {
    common_download_opts opts;
    opts.bearer_token = params.hf_token;
    for (const std::string & k : kinds) {
        common_hub_file_kind_select(opts, k);
    }
    return opts;
}

// ---- the route ----

server_http_res_ptr router_start_download(server_models_routes & routes, const server_http_req & req) {
    // Everything that can refuse the request runs before load(): a bad name, an unknown sidecar or
    // a plan without files ends in an exception and starts no child.
    const common_json body = common_json::parse(req.body);
    const std::string model = json_value_or_default(body, "model", std::string());
    if (model.empty()) {
        throw std::invalid_argument("model must be a non-empty string");
    }
    validate_hub_model_name(model);
    const std::vector<std::string> sidecars = json_value_or_default(body, "sidecars", default_download_sidecars());
    for (const std::string & s : sidecars) {
        validate_sidecar_name(s);
    }

    common_download_plan plan;
    try {
        common_download_opts opts;
        opts.bearer_token = routes.params.hf_token;
        opts.offline = false;   // a download goes online even when the router runs offline
        for (const std::string & s : sidecars) {
            common_hub_file_kind_select(opts, s);
        }
        common_model_source source;
        source.hf_repo = model;
        plan = common_download_get_hf_plan(source, opts);
    } catch (const std::exception &) {
        // Logged here for the model name, then rethrown unchanged so that the caller still sees
        // the original error.
        SRV_LOG_AS(LOG_ERR, "operator ()", "unknown error while validating model '%s'\n", model.c_str());
        throw;
    }
    // One resolved path is enough, be it a model file or a requested sidecar. A plan may lack a
    // requested sidecar, hence the null check on the member.
    bool any = !plan.files.empty() || !plan.model.path.empty();
    for (const std::string & s : sidecars) {
        const common_hub_file * f = common_hub_plan_member(plan, s);
        any = any || (f != nullptr && !f->path.empty());
    }
    if (!any) {
        throw std::invalid_argument("model '" + model + "' resolves no file to download");
    }

    SRV_LOG_AS(LOG_INF, "operator ()", "starting download for model '%s'\n", model.c_str());
    server_model_load_opts opts;
    opts.kind = 2;
    opts.has_meta = true;
    opts.meta.name = model;
    opts.meta.source = SERVER_MODEL_SOURCE_CACHE;
    opts.meta.model_info = server_model_info_json(false, false, false, {"text"});
    opts.file_kinds = sidecars;
    // The kind stored beside each marker path is what later lets forget_unfinished_sidecar pick
    // out the files of one sidecar.
    for (const auto & p : common_download_in_progress_paths(plan)) {
        opts.partials.push_back({p.first, p.second});
    }
    routes.models.load(model, opts);
    // Success here says only that load() returned; how the download ends is told to event clients
    // by on_download_event.
    return router_respond_ok({{"success", true}});
}

// ---- bookkeeping ----

// Removes one in-progress marker. Only files named like one and lying inside the hub cache are
// touched, whatever the bookkeeping file says.
static void delete_partial_file(const std::string & path) {
    namespace fs = std::filesystem;
    const std::string & suffix = common_download_in_progress_suffix;
    // The size test comes first because the offset size() - suffix.size() would wrap around for a
    // shorter path. A path that is nothing but the suffix is refused too.
    if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return;
    }
    std::error_code ec;
    // weakly_canonical resolves links and ".." without requiring the whole path to exist. On an
    // error nothing is deleted.
    const fs::path cache = fs::weakly_canonical(common_hub_cache_dir(), ec);
    if (ec) {
        return;
    }
    // Only the parent directory is resolved. The last component stays as written, so if the marker
    // is itself a symbolic link, the link is removed and not the file it points to.
    const fs::path target = fs::weakly_canonical(fs::path(path).parent_path(), ec) / fs::path(path).filename();
    if (ec) {
        return;
    }
    // With the cache at /c, /c/m/x gives "m/x" and is accepted, while /d/x gives "../d/x" and is
    // refused. The result is empty when no relative path exists, for example between different
    // roots.
    const fs::path rel = target.lexically_relative(cache);
    if (rel.empty() || *rel.begin() == "..") {
        SRV_LOG_AS(LOG_WRN, "partials", "not deleting %s: outside the hub cache\n", path.c_str());
        return;
    }
    fs::remove(target, ec);   // a file that cannot be deleted stays
}

// Compares paths as exact strings. The caller must hold downloads_mutex when passing the shared
// list.
static bool listed_by_any(const std::vector<unfinished_download> & downloads, const std::string & path) {
    for (const unfinished_download & d : downloads) {
        for (const partial_file & p : d.partials) {
            if (p.path == path) {
                return true;
            }
        }
    }
    return false;
}

// Callers must take the files out of unfinished_downloads first; a file still listed there, by its
// old entry or by another model's, is kept.
void server_models::delete_unreferenced_partials(const std::vector<partial_file> & files) {
    for (const partial_file & f : files) {
        if (!listed_by_any(unfinished_downloads, f.path)) {
            delete_partial_file(f.path);
        }
    }
}

// Rewrites the whole file from memory. A failure is logged and not thrown, so the change in memory
// stands and the caller carries on.
void server_models::save_unfinished_downloads() {
    try {
        // the first download may come before anything was ever cached
        std::filesystem::create_directories(common_hub_cache_dir());
        common_write_file_atomic(unfinished_downloads_path(), unfinished_downloads_to_text(unfinished_downloads));
    } catch (const std::exception & e) {
        LOG_WRN("failed to record unfinished downloads: %s\n", e.what());
    }
}

// Keeps one entry per model: a repeated download replaces the sidecars and partials of the earlier
// one.
void server_models::record_unfinished_download(const unfinished_download & d) {
    std::lock_guard<std::mutex> lock(downloads_mutex);
    std::vector<partial_file> old;
    auto it = std::find_if(unfinished_downloads.begin(), unfinished_downloads.end(),
                           [&](const unfinished_download & e) { return e.model == d.model; });
    if (it != unfinished_downloads.end()) {
        old = std::move(it->partials);
        it->sidecars = d.sidecars;
        it->partials = d.partials;
    } else {
        unfinished_downloads.push_back(d);
    }
    save_unfinished_downloads();
    // Only markers the new plan no longer names go away. If the old entry had A and B and the new
    // one has B and C, A is deleted unless another model lists it, and B stays.
    delete_unreferenced_partials(old);
}

void server_models::load_unfinished_downloads() {
    std::ifstream in(unfinished_downloads_path(), std::ios::binary);
    // No file simply means that nothing was recorded, so this is not logged.
    if (!in) {
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::lock_guard<std::mutex> lock(downloads_mutex);
    try {
        // Entries are appended to the list, not merged by model, so loading a second time would
        // list them twice.
        parse_downloads(ss.str(), unfinished_downloads);
    } catch (const std::exception & e) {
        LOG_WRN("failed to read unfinished downloads: %s\n", e.what());
    }
}

// Locks downloads_mutex itself, so a caller may hold the registry mutex but not this one. False
// means there was no entry, and then nothing is written.
bool server_models::forget_unfinished_download(const std::string & name) {
    std::lock_guard<std::mutex> lock(downloads_mutex);
    auto it = std::find_if(unfinished_downloads.begin(), unfinished_downloads.end(),
                           [&](const unfinished_download & e) { return e.model == name; });
    if (it == unfinished_downloads.end()) {
        return false;
    }
    // Moved out before the erase, which destroys the entry and invalidates the iterator.
    const std::vector<partial_file> taken = std::move(it->partials);
    unfinished_downloads.erase(it);
    save_unfinished_downloads();
    delete_unreferenced_partials(taken);
    return true;
}

// Returns false, changing nothing, unless the model has an entry that lists this sidecar. The
// entry itself stays even when its last sidecar or partial is gone.
bool server_models::forget_unfinished_sidecar(const std::string & name, const std::string & sidecar) {
    std::lock_guard<std::mutex> lock(downloads_mutex);
    auto it = std::find_if(unfinished_downloads.begin(), unfinished_downloads.end(),
                           [&](const unfinished_download & e) { return e.model == name; });
    if (it == unfinished_downloads.end() ||
        std::find(it->sidecars.begin(), it->sidecars.end(), sidecar) == it->sidecars.end()) {
        return false;
    }
    it->sidecars.erase(std::remove(it->sidecars.begin(), it->sidecars.end(), sidecar), it->sidecars.end());
    std::vector<partial_file> moved;
    std::vector<partial_file> kept;
    // Splits by kind: with partials of kinds "" and "mmproj", removing "mmproj" moves the second
    // out and keeps the model's own file.
    for (partial_file & p : it->partials) {
        (p.kind == sidecar ? moved : kept).push_back(std::move(p));
    }
    // Has to precede the deletion below, which spares whatever the list still names.
    it->partials = std::move(kept);
    save_unfinished_downloads();
    delete_unreferenced_partials(moved);
    return true;
}

// For a name that has an unfinished entry but no registry record. The registry mutex is held
// throughout, so add_model, whose callers need it, cannot register the name between the check and
// the removal.
void server_models::unfinished_downloads_remove(const std::string & name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (models.count(name) != 0) {
        throw std::invalid_argument("model '" + name + "' is downloading");
    }
    if (!forget_unfinished_download(name)) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    // the name came from the bookkeeping file; it still must not lead out of the cache
    bool removed = false;
    // The entry is already forgotten at this point, so a failure in the cache is only logged and
    // the removal event is still sent.
    try {
        validate_hub_model_name(name);
        removed = common_hub_cache_remove_model(name);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_WRN, "unfinished_downloads_remove", "cache of name=%s not touched: %s\n", name.c_str(),
                   e.what());
    }
    SRV_LOG_AS(LOG_INF, "unfinished_downloads_remove", "removing unfinished download name=%s (%s)\n", name.c_str(),
               removed ? "succeeded" : "nothing cached");
    notify_sse("model_remove", name, nullptr);
}

// ---- the download child's reports ----

void server_models::on_download_event(const std::string & name, const common_download_progress & progress,
                                      bool finished, bool succeeded) {
    // Changes the record under the lock but sends the events after releasing it, from the copies
    // in data and cancelled. If the record is already gone, the event is still sent, with null
    // data for progress.
    common_json data;
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = models.find(name);
        if (it != models.end()) {
            server_model_meta & meta = it->second.meta;
            if (!finished) {
                // Progress is an object keyed by URL, so files fetched side by side keep separate
                // entries, and a new report for the same URL overwrites the last one. Other keys
                // in ready_info are left alone.
                if (!meta.ready_info.is_object()) {
                    meta.ready_info = common_json::object();
                }
                if (!meta.ready_info.contains("progress") || !meta.ready_info.at("progress").is_object()) {
                    meta.ready_info["progress"] = common_json::object();
                }
                common_json entry = common_json::object();
                entry["done"] = progress.downloaded;
                entry["total"] = progress.total;
                meta.ready_info["progress"][progress.url] = std::move(entry);
                data = meta.ready_info;
            } else {
                // Set on failure and cancellation too: it marks the end of the child's work and is
                // one of the states remove() waits for. Success shows in the event name and in the
                // dropped entry.
                meta.status = SERVER_MODEL_STATUS_DOWNLOADED;
                reload_pending = true;
                // Read under the lock, since remove() sets this flag and erases the record once
                // its wait is over.
                cancelled = it->second.download_cancel;
                if (succeeded) {
                    // Taken inside the registry mutex, the same order as in remove() and
                    // unfinished_downloads_remove(); reversing it anywhere could deadlock.
                    std::lock_guard<std::mutex> dl(downloads_mutex);
                    auto d = std::find_if(unfinished_downloads.begin(), unfinished_downloads.end(),
                                          [&](const unfinished_download & e) { return e.model == name; });
                    if (d != unfinished_downloads.end()) {
                        // Only the entry is dropped; no marker is deleted here.
                        unfinished_downloads.erase(d);
                        save_unfinished_downloads();
                    }
                }
            }
        }
    }
    if (finished) {
        // Wakes threads in wait_for_model, such as a remove() that cancelled this download, after
        // the mutex is free for them to take.
        cv.notify_all();
        if (succeeded) {
            notify_sse("download_finished", name, nullptr);
        } else {
            // A cancelled download is reported as failed too, with {"stopped": true} to tell it
            // from an error, which carries null data.
            notify_sse("download_failed", name, cancelled ? common_json{{"stopped", true}} : common_json());
        }
        return;
    }
    notify_sse("download_progress", name, data);
}
