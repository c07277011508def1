// The model list and the router's properties, built from copies of the registry and of the
// download bookkeeping; cache reads for the sidecar lists run outside every mutex.
#include "server-router-listing.h"

#include "runtime/build-info.h"
#include "base/common-tables.h"
#include "base/common.h"
#include "hub/hub-plan.h"
#include "base/log.h"
#include "base/server-common.h"
#include "base/server-log.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

// Turns the registry and the download bookkeeping into JSON answers. models_list_json takes one
// copy of each, passes the visible records through model_entry, and gives a download that matches
// no record an entry of its own through download_entry. The sidecar kinds come from the
// bookkeeping while a model downloads and otherwise from the hub cache, looked up by the
// repository found here. router_handle_props answers for the router itself unless the request
// names a model, in which case the request goes to the forwarding route.
std::string model_hub_repo(const server_model_meta & meta) {
    std::string repo;
    if (meta.preset.get_value("TARN_ARG_HF_REPO", repo) && !repo.empty()) {
        // An empty value in the preset counts as no repository and falls through to the record's
        // source.
        return repo;
    }
    if (meta.source == SERVER_MODEL_SOURCE_CACHE) {
        return meta.name;   // cache presets are named after their repository
    }
    return "";
}

// Selects every kind of the table at once, lets the download planner work out an offline plan, and
// reports the kinds that plan contains.
common_json cached_sidecars(const std::string & repo) {
    common_download_opts opts;
    opts.offline = true;   // the cache only, never the network
    for (const common_hub_file_kind & k : common_hub_file_kinds) {
        common_hub_file_kind_select(opts, k.kind);
    }
    common_model_source source;
    source.hf_repo = repo;
    common_json out = common_json::array();
    // The plan is made before the first kind is added, so a cache that cannot be planned gives an
    // empty array and a warning, and the rest of the listing still goes out.
    try {
        for (const std::string & kind : common_hub_file_kinds_selected(common_download_get_hf_plan(source, opts))) {
            out.push_back(kind);
        }
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_WRN, "cached_sidecars", "cannot read the cache of '%s': %s\n", repo.c_str(), e.what());
    }
    return out;
}

std::vector<unfinished_download> get_unfinished_downloads(server_models & models) {
    std::lock_guard<std::mutex> lock(models.downloads_mutex);
    return models.unfinished_downloads;
}

// A set yields its names sorted and without duplicates; the vector form below keeps the order it
// is given.
static common_json string_array(const std::set<std::string> & values) {
    common_json out = common_json::array();
    for (const std::string & v : values) {
        out.push_back(v);
    }
    return out;
}

static common_json string_array(const std::vector<std::string> & values) {
    common_json out = common_json::array();
    for (const std::string & v : values) {
        out.push_back(v);
    }
    return out;
}

// The preset as the listing shows it: without router-only options and the values the router
// sets itself; credentials are masked by the INI writer.
static std::string shown_preset(const common_preset & preset) {
    // The record keeps its full preset, because a reload compares it with the new one to find
    // changed models.
    common_preset copy = preset;
    remove_router_only_options(copy, false);
    for (const char * key : {"TARN_ARG_HOST", "TARN_ARG_PORT", "TARN_ARG_ALIAS", "TARN_ARG_TAGS"}) {
        copy.remove_option(key);
    }
    return common_preset_to_ini(copy);
}

// The exit code and the failure mark appear only for an unloaded model with a nonzero code: code 1
// adds "exit_code": 1 and "failed": true, code 0 adds neither.
static common_json status_json(const server_model_meta & meta) {
    common_json status = common_json::object();
    status["value"] = status_to_string(meta.status);
    // credentials never reach a child's command line, so the args hold none
    status["args"] = string_array(meta.args);
    if (!meta.preset.name.empty()) {
        status["preset"] = shown_preset(meta.preset);
    }
    if (meta.has_failed()) {
        status["exit_code"] = meta.exit_code;
        status["failed"] = true;
    }
    return status;
}

// Returns a pointer into the caller's vector, valid only while that vector lives unchanged, or
// null when no download has this name.
static const unfinished_download * find_download(const std::vector<unfinished_download> & downloads,
                                                 const std::string & name) {
    for (const unfinished_download & d : downloads) {
        if (d.model == name) {
            return &d;
        }
    }
    return nullptr;
}

// May read the hub cache from disk for each record with a repository, so it works on copies and
// must not be called with the registry mutex held.
static common_json model_entry(const server_model_meta & meta, int64_t created, bool memory_limits,
                               const std::vector<unfinished_download> & downloads) {
    common_json e = common_json::object();
    e["id"] = meta.name;
    e["aliases"] = string_array(meta.aliases);
    e["tags"] = string_array(meta.tags);
    e["object"] = "model";
    e["owned_by"] = "tarnkit";
    e["created"] = created;
    e["status"] = status_json(meta);
    e["architecture"] = meta.model_info;
    e["source"] = source_to_string(meta.source);
    e["can_remove"] = meta.source == SERVER_MODEL_SOURCE_CACHE;
    // A length of 0 leaves the member out instead of showing a zero.
    if (meta.context_length != 0) {
        e["context_length"] = meta.context_length;
    }
    if (memory_limits) {
        e["memory"] = model_memory_to_json(meta.memory);
    }

    const unfinished_download * d = find_download(downloads, meta.name);
    const std::string repo = model_hub_repo(meta);
    // While the model downloads, the kinds are those the bookkeeping lists for the download, and
    // the cache is not read.
    if (d != nullptr && meta.status == SERVER_MODEL_STATUS_DOWNLOADING) {
        e["sidecars"] = string_array(d->sidecars);
    } else if (!repo.empty()) {
        const common_json cached = cached_sidecars(repo);
        e["sidecars"] = cached;
        if (d != nullptr) {
            std::vector<std::string> incomplete;
            // Lists each kind once, and only if the cache does not already hold it. With partial
            // files of kinds "", "a", "a" and "b" and a cache holding "b", the result is just "a".
            for (const partial_file & p : d->partials) {
                const std::string & kind = p.kind;
                if (kind.empty() || std::find(incomplete.begin(), incomplete.end(), kind) != incomplete.end() ||
                    std::find(cached.begin(), cached.end(), common_json(kind)) != cached.end()) {
                    continue;
                }
                incomplete.push_back(kind);
            }
            if (!incomplete.empty()) {
                e["incomplete_sidecars"] = string_array(incomplete);
            }
        }
    }

    // the instance's own report, after the router's members; the router's win on a clash
    if (meta.is_active() && meta.ready_info.is_object()) {
        for (auto it = meta.ready_info.begin(); it != meta.ready_info.end(); ++it) {
            if (!e.contains(it.key())) {
                e[it.key()] = it.value();
            }
        }
    }
    return e;
}

// Mirrors the basic members of model_entry with fixed values, so that a client can read both kinds
// of entry the same way. There is no preset to probe, hence the text-only architecture.
static common_json download_entry(const unfinished_download & d, int64_t created) {
    common_json e = common_json::object();
    e["id"] = d.model;
    e["aliases"] = common_json::array();
    e["tags"] = common_json::array();
    e["object"] = "model";
    e["owned_by"] = "tarnkit";
    e["created"] = created;
    common_json status = common_json::object();
    status["value"] = "incomplete";
    status["args"] = common_json::array();
    e["status"] = status;
    e["architecture"] = server_model_info_json(false, false, false, {"text"});
    e["source"] = "cache";
    e["can_remove"] = true;
    e["sidecars"] = string_array(d.sidecars);
    return e;
}

common_json models_list_json(server_models & models, int64_t created) {
    // Comes before the copy of the downloads because it may first run a pending reload, which
    // changes the records.
    const std::vector<server_model_meta> metas = models.get_all_meta();
    const std::vector<unfinished_download> downloads = get_unfinished_downloads(models);
    const bool memory_limits = models.sched && models.sched->memory_limits_enabled();
    common_json data = common_json::array();
    for (const server_model_meta & meta : metas) {   // the registry is a map: name order
        if (!meta.hidden) {
            data.push_back(model_entry(meta, created, memory_limits, downloads));
        }
    }
    for (const unfinished_download & d : downloads) {
        // has_model also matches aliases and hidden records, so a download for a hidden model does
        // not bring that model back into the list.
        if (!models.has_model(d.model)) {
            data.push_back(download_entry(d, created));
        }
    }
    common_json out = common_json::object();
    out["data"] = data;
    out["object"] = "list";
    return out;
}

static server_http_res_ptr respond_json(const common_json & body) {
    auto res = std::make_unique<server_http_res>();
    res->data = json_dump_safe(body);
    return res;
}

server_http_res_ptr router_handle_models_list(server_models_routes & routes, const server_http_req & req) {
    // The value itself is not looked at: "reload=0" rereads the sources just as "reload=1" does.
    if (!req.get_param("reload").empty()) {
        routes.models.load_models();
    }
    // One time stamp is taken per request and shared by all entries; it is the time of the answer,
    // not the age of a model.
    const int64_t created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return respond_json(models_list_json(routes.models, created));
}

server_http_res_ptr router_handle_props(server_models_routes & routes, const server_http_req & req) {
    if (!req.get_param("model").empty()) {
        return routes.proxy_get(req);
    }
    common_json body = common_json::object();
    body["role"] = "router";
    body["max_instances"] = routes.params.models_max;
    body["models_autoload"] = routes.params.models_autoload;
    body["model_alias"] = "tarn-server";
    body["model_path"] = "none";
    // The router runs no model of its own, so these members are present but carry null and 0.
    body["default_generation_settings"] = common_json{{"params", nullptr}, {"n_ctx", 0}};
    body["ui_settings"] = routes.ui_settings;
    body["build_info"] = common_build_info_str();
    body["cors_proxy_enabled"] = routes.params.ui_mcp_proxy;
    // the remote-access code is a credential: it is never part of an answer
    return respond_json(body);
}
