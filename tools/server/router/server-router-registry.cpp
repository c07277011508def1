// The router's model registry: building it from the hub cache, a models folder and a preset
// file, reloading it, and the status changes children report.
#include "server-models.h"

#include "base/common.h"
#include "hub/hub-cache-models.h"
#include "hub/hub-cache.h"
#include "server-child-protocol.h"
#include "base/server-common.h"
#include "base/server-log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

// Keeps one record per model in a map guarded by the registry mutex. load_models gathers presets
// without that mutex, merges them, and then either fills an empty registry or brings the existing
// one in line, unloading changed models first. update_status carries each reported change into the
// record, the scheduler's accounting and the event stream, and wakes those waiting on the
// condition variable. get_meta and get_all_meta run a pending reload before they answer, and hand
// out copies. The helpers that fill or flag records expect the mutex to be held already, while
// load and unload are called without it.
const char * source_to_string(int32_t source) {
    switch (source) {
        case SERVER_MODEL_SOURCE_PRESET: return "preset";
        case SERVER_MODEL_SOURCE_MODELS_DIR: return "models_dir";
        case SERVER_MODEL_SOURCE_CACHE: return "cache";
        default: return "unknown";
    }
}

// These words reach clients through the model list and the "status_change" events, so changing one
// changes what clients see.
const char * status_to_string(int32_t status) {
    switch (status) {
        case SERVER_MODEL_STATUS_DOWNLOADING: return "downloading";
        case SERVER_MODEL_STATUS_INCOMPLETE: return "incomplete";
        case SERVER_MODEL_STATUS_DOWNLOADED: return "downloaded";
        case SERVER_MODEL_STATUS_UNLOADED: return "unloaded";
        case SERVER_MODEL_STATUS_LOADING: return "loading";
        case SERVER_MODEL_STATUS_LOADED: return "loaded";
        case SERVER_MODEL_STATUS_SLEEPING: return "sleeping";
        default: return "unknown";
    }
}

// The states in which the model has an instance. A reload unloads such a model before replacing
// its preset, and proxy_request forwards only to such a model.
bool server_model_meta::is_active() const {
    return status == SERVER_MODEL_STATUS_LOADING || status == SERVER_MODEL_STATUS_LOADED ||
           status == SERVER_MODEL_STATUS_SLEEPING;
}

// The exit code alone is not enough: it counts only once the model is unloaded. A reload sets it
// back to 0 on inactive records, which also clears the failure.
bool server_model_meta::has_failed() const { return status == SERVER_MODEL_STATUS_UNLOADED && exit_code != 0; }

// Uses the steady clock, which does not jump when the system time is set. The value is good for
// comparing moments within this run, not as a calendar time.
int64_t server_time_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Blank pieces are dropped and repeats merged: " a, b,,a" gives the two names "a" and "b".
std::set<std::string> parse_name_list(const std::string & value) {
    std::set<std::string> out;
    for (const std::string & piece : string_split_char(value, ',')) {
        const std::string name = string_trim_space(piece);
        if (!name.empty()) {
            out.insert(name);
        }
    }
    return out;
}

// The view of a preset that decides whether a reload must restart a running model. Options in the
// skipped set may differ without causing an unload; anything else, tags included, counts as a
// change.
std::map<std::string, std::string> comparable_options(const common_preset & preset) {
    static const std::set<std::string> skipped = {"TARN_ARG_HOST", "TARN_ARG_PORT", "TARN_ARG_ALIAS",
                                                  "TARN_ARG_LOG_COLORS"};
    std::map<std::string, std::string> out;
    for (const auto & entry : preset.options) {
        if (entry.first.env != nullptr && skipped.count(entry.first.env) != 0) {
            continue;
        }
        // The key is the option's first name, else its environment key, else an empty string. The
        // null check is needed because a std::string cannot be built from a null pointer.
        out[entry.first.names.empty() ? std::string(entry.first.env ? entry.first.env : "") : entry.first.names[0]] =
            entry.second;
    }
    return out;
}

// A missing option counts as off.
static bool preset_flag_on(const common_preset & preset, const char * key) {
    std::string value;
    return preset.get_value(key, value) && common_option_value_is_on(value);
}

// The result of the lookup is ignored because the callers treat a missing option and an empty one
// alike.
static std::string preset_value(const common_preset & preset, const char * key) {
    std::string value;
    preset.get_value(key, value);
    return value;
}

// Only builds the record and leaves the registry alone. The text-only architecture is a starting
// value; add_model probes the model afterwards.
server_model_meta server_models::new_record(const std::string & name, const common_preset & preset,
                                            int32_t source) const {
    server_model_meta meta;
    meta.source = source;
    meta.preset = preset;
    meta.name = name;
    meta.model_info = server_model_info_json(false, false, false, {"text"});
    return meta;
}

// Names and aliases share one name space, so that a request's name leads to a single record. All
// conflicts are checked before the insertion, and a throw therefore leaves the map as it was. The
// caller holds the mutex.
void server_models::add_model(server_model_meta && meta) {
    if (models.count(meta.name) != 0) {
        throw std::runtime_error(string_format("model '%s' appears multiple times", meta.name.c_str()));
    }
    // A new model "b" is refused when an existing model "a" already has the alias "b".
    for (const auto & entry : models) {
        if (entry.second.meta.aliases.count(meta.name) != 0) {
            throw std::runtime_error(string_format("model name '%s' conflicts with alias of model '%s'",
                                                   meta.name.c_str(), entry.first.c_str()));
        }
    }
    meta.aliases = parse_name_list(preset_value(meta.preset, "TARN_ARG_ALIAS"));
    meta.tags = parse_name_list(preset_value(meta.preset, "TARN_ARG_TAGS"));
    for (const std::string & alias : meta.aliases) {
        if (models.count(alias) != 0) {
            throw std::runtime_error(string_format("alias '%s' for model '%s' conflicts with existing model name",
                                                   alias.c_str(), meta.name.c_str()));
        }
        for (const auto & entry : models) {
            if (entry.second.meta.aliases.count(alias) != 0) {
                throw std::runtime_error(string_format("alias '%s' for model '%s' conflicts with alias of model '%s'",
                                                       alias.c_str(), meta.name.c_str(), entry.first.c_str()));
            }
        }
    }
    update_args(meta, *preset_ctx, program_path);
    probe_model_info(meta);
    server_model_instance inst;
    inst.process = std::make_shared<server_subproc>();
    // Copied first because the next line moves the record, name included, into the instance.
    const std::string name = meta.name;
    inst.meta = std::move(meta);
    models.emplace(name, std::move(inst));
}

// Records without the option keep the timeout they have. The text " 15s" gives 15, while "abc" and
// an empty value give the default of 10 with a warning.
void server_models::apply_stop_timeouts() {
    for (auto & entry : models) {
        server_model_meta & meta = entry.second.meta;
        std::string value;
        if (!meta.preset.get_value("__PRESET_STOP_TIMEOUT", value)) {
            continue;
        }
        // read as std::stoi reads: leading blanks and a sign, trailing text ignored
        errno = 0;
        char * end = nullptr;
        const long v = std::strtol(value.c_str(), &end, 10);
        // Where long has 64 bits, "3000000000" is read without ERANGE, so the comparison with the
        // 32-bit limits is what catches it.
        if (end == value.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
            SRV_LOG_AS(LOG_WRN, "operator ()",
                       "invalid stop-timeout value '%s' for model '%s', using default %d seconds\n", value.c_str(),
                       entry.first.c_str(), 10);
            meta.stop_timeout = 10;
        } else {
            meta.stop_timeout = (int32_t) v;
        }
    }
}

// Writes the flag on every record, not just the hidden ones, so that a reload also shows models
// again that are no longer duplicates. Hiding affects the model list only; the record can still be
// found by name.
void server_models::apply_hidden_flags() {
    for (auto & entry : models) {
        entry.second.meta.hidden = hidden_names.count(entry.first) != 0;
    }
}

void server_models::print_available_models() {
    SRV_LOG_AS(LOG_INF, "operator ()", "Available models (%zu):\n", models.size());
    for (const auto & entry : models) {
        const server_model_meta & meta = entry.second.meta;
        std::string suffix;
        if (!meta.aliases.empty()) {
            suffix += " (aliases: " + string_join_sep({meta.aliases.begin(), meta.aliases.end()}, ", ") + ")";
        }
        if (!meta.tags.empty()) {
            suffix += " [tags: " + string_join_sep({meta.tags.begin(), meta.tags.end()}, ", ") + "]";
        }
        SRV_LOG_AS(LOG_INF, "operator ()", "  [%10s] %s%s\n", source_to_string(meta.source), entry.first.c_str(),
                   suffix.c_str());
    }
    if (models.empty()) {
        SRV_LOG_AS(LOG_INF, "operator ()", "%s",
                   "  no models found on the system (visit https://huggingface.co/models for "
                   "suggestions)\n");
    }
}

// Used when the registry is empty; the caller holds the mutex. Every merged name needs an entry in
// `sources`, since at() throws for a missing one.
void server_models::fill_registry_locked(const std::map<std::string, common_preset> & merged,
                                         const std::map<std::string, int32_t> & sources) {
    for (const auto & entry : merged) {
        add_model(new_record(entry.first, entry.second, sources.at(entry.first)));
    }
    apply_stop_timeouts();
    apply_hidden_flags();
    print_available_models();
    // The optional is still set only until load_startup_models has taken the names, so a later
    // fill of an emptied registry does not collect them again.
    if (startup_models) {
        std::vector<std::string> names;
        for (const auto & entry : models) {
            if (preset_flag_on(entry.second.meta.preset, "__PRESET_LOAD_ON_STARTUP")) {
                names.push_back(entry.first);
            }
        }
        // A models_max of 0 or below sets no limit here. With a limit of 2, three models marked
        // for startup make this throw.
        if (base_params.models_max > 0 && names.size() > (size_t) base_params.models_max) {
            throw std::runtime_error(string_format("number of models to load on startup (%zu) exceeds models_max (%d)",
                                                   names.size(), base_params.models_max));
        }
        startup_models = names;
    }
}

// Clears `reloading` and wakes the loads waiting for it on every way out of a reload, failures
// included, so that a failed reload cannot leave later loads waiting for ever.
namespace {
struct reload_guard {
    server_models & m;
    std::unique_lock<std::mutex> & lock;
    ~reload_guard() {
        // An exception can arrive while the mutex is released around unload, so it is taken again
        // before the shared flag is written.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        m.reloading = false;
        m.cv.notify_all();
    }
};
}   // namespace

// Steps 1 to 4 read the disk and work on local maps without the registry mutex, so requests are
// not held up meanwhile. Only the last steps change the registry. It locks the mutex itself, so
// callers must not hold it.
void server_models::load_models() {
    // 1. presets
    std::map<std::string, common_preset> cached = common_presets_from_cache(*preset_ctx);
    SRV_LOG_AS(LOG_TRC, "load_models", "Loaded %zu cached model presets from %s\n", cached.size(),
               common_hub_cache_dir_string().c_str());
    std::map<std::string, common_preset> local;
    if (!base_params.models_dir.empty()) {
        local = common_presets_from_models_dir(*preset_ctx, base_params.models_dir);
        SRV_LOG_AS(LOG_TRC, "load_models", "Loaded %zu local model presets from %s\n", local.size(),
                   base_params.models_dir.c_str());
    }
    std::map<std::string, common_preset> custom;
    common_preset global;
    if (!base_params.models_preset.empty()) {
        // Also fills `global`, which stays a default preset when there is no preset file.
        custom = common_presets_load_file(*preset_ctx, base_params.models_preset, global);
        SRV_LOG_AS(LOG_TRC, "load_models", "Loaded %zu custom model presets from %s\n", custom.size(),
                   base_params.models_preset.c_str());
    }

    // 2. overlay with the global section
    cached = common_presets_overlay(global, cached);
    local = common_presets_overlay(global, local);
    custom = common_presets_overlay(global, custom);

    // 3. merge; the last writer sets the source, the router's own command line wins over all
    std::map<std::string, common_preset> merged;
    std::map<std::string, int32_t> sources;
    for (const auto & e : cached) {
        merged[e.first] = e.second;
        sources[e.first] = SERVER_MODEL_SOURCE_CACHE;
    }
    for (const auto & e : local) {
        // A folder model replaces a cache model of the same name outright, while a section of the
        // preset file is merged into what is already there.
        merged[e.first] = e.second;
        sources[e.first] = SERVER_MODEL_SOURCE_MODELS_DIR;
    }
    for (const auto & e : custom) {
        auto it = merged.find(e.first);
        if (it == merged.end()) {
            merged[e.first] = e.second;
        } else {
            it->second.merge(e.second);
        }
        sources[e.first] = SERVER_MODEL_SOURCE_PRESET;
    }
    for (auto & e : merged) {
        e.second.merge(command_line_preset);
    }

    // 4. cache models that a preset resolves to the same file are hidden
    std::set<std::string> hidden;
    std::set<std::string> dedup_paths;
    // Records which cached file a repository option resolves to. A failed lookup only logs a
    // warning, and the matching cache model then stays visible.
    auto collect_dedup_path = [&](const common_preset & p, const char * repo_key, const char * file_key) {
        const std::string repo = preset_value(p, repo_key);
        if (repo.empty()) {
            return;
        }
        try {
            const std::string path = common_hub_cache_find_model(repo, preset_value(p, file_key));
            if (!path.empty()) {
                dedup_paths.insert(path);
            }
        } catch (const std::exception & e) {
            SRV_LOG_AS(LOG_WRN, "load_models", "cannot look up '%s' in the cache: %s\n", repo.c_str(), e.what());
        }
    };
    for (const auto & e : custom) {
        // Uses the merged preset, not the section as written, so that values from the other
        // sources and the command line take part in the lookup.
        const common_preset & p = merged.at(e.first);
        if (!preset_flag_on(p, "__PRESET_DEDUP_CACHE_MODELS")) {
            continue;
        }
        collect_dedup_path(p, "TARN_ARG_HF_REPO", "TARN_ARG_HF_FILE");
        collect_dedup_path(p, "TARN_ARG_SPEC_DRAFT_HF_REPO", "TARN_ARG_SPEC_DRAFT_MODEL");
    }
    if (!dedup_paths.empty()) {
        for (const auto & e : cached) {
            // A cache model whose name a folder or preset has taken over now belongs to that
            // source and is not a duplicate.
            if (sources.at(e.first) != SERVER_MODEL_SOURCE_CACHE) {
                continue;
            }
            std::string path;
            try {
                path = common_hub_cache_find_model(e.first, "");
            } catch (const std::exception &) {
            }
            // If a preset and a cache model both resolve to the same file, the cache model is the
            // one hidden. A failed lookup leaves the path empty, which matches nothing.
            if (!path.empty() && dedup_paths.count(path) != 0) {
                hidden.insert(e.first);
                SRV_LOG_AS(LOG_INF, "load_models", "hiding cache model name=%s (deduplicated by a preset)\n",
                           e.first.c_str());
            }
        }
    }

    // 5. to the registry
    std::unique_lock<std::mutex> lock(mutex);
    // Cleared before the registry is changed, not at the end, so that a request for another reload
    // made while the mutex is released below is not lost.
    reload_pending = false;
    hidden_names = hidden;
    // With no records there is nothing to unload or compare, so the first fill returns before the
    // reload steps and sends no reload event.
    if (models.empty()) {
        fill_registry_locked(merged, sources);
        sched->measure_all(lock);
        return;
    }

    // 7. reload
    reloading = true;
    // Declared after the lock, so that it is destroyed first and can still use it. On the normal
    // way out the mutex is already released, and the guard takes it once more.
    reload_guard guard{*this, lock};
    std::vector<std::string> to_unload;
    // Collects names instead of iterators, because the mutex is released during the unloads and
    // the map may change meanwhile.
    for (const auto & e : models) {
        if (!e.second.meta.is_active()) {
            continue;
        }
        auto it = merged.find(e.first);
        if (it == merged.end() || comparable_options(it->second) != comparable_options(e.second.meta.preset)) {
            to_unload.push_back(e.first);
        }
    }
    for (const std::string & name : to_unload) {
        SRV_LOG_AS(LOG_INF, "load_models", "(reload) unloading model name=%s (source updated or removed)\n",
                   name.c_str());
        lock.unlock();
        unload(name);
        lock.lock();
    }
    // Unloading finishes later, when update_status reports it and signals this variable. A record
    // that has disappeared counts as done.
    cv.wait(lock, [&] {
        for (const std::string & name : to_unload) {
            auto it = models.find(name);
            if (it != models.end() && it->second.meta.is_active()) {
                return false;
            }
        }
        return true;
    });
    for (auto it = models.begin(); it != models.end();) {
        const int32_t status = it->second.meta.status;
        // A running download is kept even if no source lists it yet.
        if (status == SERVER_MODEL_STATUS_DOWNLOADING) {
            ++it;
        } else if (status == SERVER_MODEL_STATUS_DOWNLOADED) {
            // Dropped so that the finished download is added again below as an ordinary record,
            // provided the merged sources now contain it.
            it = models.erase(it);
        } else if (merged.count(it->first) != 0) {
            ++it;
        } else {
            SRV_LOG_AS(LOG_INF, "load_models", "(reload) removing model name=%s (no longer in source)\n",
                       it->first.c_str());
            it = models.erase(it);
        }
    }
    for (auto & e : models) {
        server_model_meta & meta = e.second.meta;
        auto it = merged.find(e.first);
        // A running model keeps the preset its child was started with; it differs at most in
        // options that comparable_options skips.
        if (meta.is_active() || it == merged.end()) {
            continue;
        }
        // Compared before the preset is overwritten. Memory figures taken with other options no
        // longer hold, so they are reset ahead of measure_all.
        if (comparable_options(it->second) != comparable_options(meta.preset)) {
            meta.memory = server_model_memory();
        }
        meta.preset = it->second;
        // Here a conflicting alias is skipped with a warning, whereas add_model throws: the
        // registry is in use, and one bad alias should not end the reload for the other models.
        meta.aliases.clear();
        for (const std::string & alias : parse_name_list(preset_value(meta.preset, "TARN_ARG_ALIAS"))) {
            std::string other;
            for (const auto & o : models) {
                if (o.first != e.first && (o.first == alias || o.second.meta.aliases.count(alias) != 0)) {
                    other = o.first;
                    break;
                }
            }
            if (!other.empty()) {
                SRV_LOG_AS(LOG_WRN, "load_models",
                           "(reload) alias '%s' for model '%s' conflicts with model '%s', skipping\n", alias.c_str(),
                           e.first.c_str(), other.c_str());
                continue;
            }
            meta.aliases.insert(alias);
        }
        meta.tags = parse_name_list(preset_value(meta.preset, "TARN_ARG_TAGS"));
        // Forgets an earlier failure, so the model is no longer listed as failed after a reload.
        meta.exit_code = 0;
        update_args(meta, *preset_ctx, program_path);
        probe_model_info(meta);
    }
    // New names go through add_model with its strict checks; if one throws, the guard still ends
    // the reload state.
    for (const auto & e : merged) {
        if (models.count(e.first) == 0) {
            add_model(new_record(e.first, e.second, sources.at(e.first)));
        }
    }
    apply_stop_timeouts();
    apply_hidden_flags();
    sched->measure_all(lock);
    reloading = false;
    cv.notify_all();
    print_available_models();
    lock.unlock();
    // The event concerns the whole list, so "*" takes the place of a model name; null makes
    // notify_sse leave out the data member.
    notify_sse("models_reload", "*", nullptr);
}

void server_models::load_startup_models() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (startup_models) {
            // Taking the names and resetting the optional under the mutex makes this a one-time
            // step; a second call finds nothing to load.
            names = std::move(*startup_models);
            startup_models.reset();
        }
    }
    for (const std::string & name : names) {
        SRV_LOG_AS(LOG_INF, "load_startup_models", "(startup) loading model %s\n", name.c_str());
        // Called without the mutex. An exception is not caught here, so it ends the loop and the
        // remaining models are not loaded.
        load(name);
    }
}

std::vector<server_model_meta> server_models::get_all_meta() {
    std::unique_lock<std::mutex> lock(mutex);
    if (reload_pending) {
        // load_models takes the same non-recursive mutex, so it has to be released for the call.
        lock.unlock();
        load_models();
        lock.lock();
    }
    std::vector<server_model_meta> out;
    for (const auto & e : models) {
        out.push_back(e.second.meta);
    }
    return out;
}

// Unlike get_meta this does not run a pending reload; it answers from the records as they stand.
bool server_models::has_model(const std::string & name) {
    std::lock_guard<std::mutex> lock(mutex);
    if (models.count(name) != 0) {
        return true;
    }
    for (const auto & e : models) {
        if (e.second.meta.aliases.count(name) != 0) {
            return true;
        }
    }
    return false;
}

std::optional<server_model_meta> server_models::get_meta(const std::string & name) {
    std::unique_lock<std::mutex> lock(mutex);
    if (reload_pending) {
        // a finished download changed the model list
        lock.unlock();
        load_models();
        lock.lock();
    }
    // A real name is tried before the aliases. The record returned for an alias carries the
    // model's own name, which validate_model_name relies on.
    auto it = models.find(name);
    if (it != models.end()) {
        return it->second.meta;
    }
    for (const auto & e : models) {
        if (e.second.meta.aliases.count(name) != 0) {
            return e.second.meta;
        }
    }
    return std::nullopt;
}

// Changes the record, then the scheduler's accounting, and sends the event at the end. For a name
// without a record only the event goes out.
void server_models::update_status(const std::string & name, const server_status_update & update) {
    std::unique_lock<std::mutex> lock(mutex);
    auto it = models.find(name);
    if (it != models.end()) {
        server_model_meta & meta = it->second.meta;
        meta.status = update.status;
        meta.exit_code = update.exit_code;
        if (update.status == SERVER_MODEL_STATUS_UNLOADED) {
            // The old child is gone: removing the name lets a request waiting in
            // ensure_model_ready go on to start a new one. The effective memory described that
            // child and is dropped with it.
            stopping.erase(name);
            meta.memory.effective.reset();
        }
        // An update without info keeps the earlier report. It stays in the record after an unload,
        // but the model list shows it only for an active model.
        if (!update.info.is_null()) {
            meta.ready_info = update.info;
            if (update.info.is_object() && update.info.contains("architecture") &&
                update.info.at("architecture").is_object()) {
                const common_json & arch = update.info.at("architecture");
                // The running child's report replaces the probed modalities, each list on its own.
                // A list is taken only if all its members are strings, so a malformed one leaves
                // the earlier value in place; an empty array passes.
                for (const char * key : {"input_modalities", "output_modalities"}) {
                    if (!arch.contains(key) || !arch.at(key).is_array()) {
                        continue;
                    }
                    const common_json & list = arch.at(key);
                    if (std::all_of(list.begin(), list.end(), [](const common_json & v) { return v.is_string(); })) {
                        meta.model_info[key] = list;
                    }
                }
            }
        }
        if (!update.progress.is_null()) {
            meta.load_progress = update.progress;
        }
        if (update.status == SERVER_MODEL_STATUS_LOADED && update.memory) {
            meta.memory.effective = update.memory;
        }
        // the scheduler's accounting follows the instance
        if (update.status == SERVER_MODEL_STATUS_UNLOADED) {
            sched->on_model_unloaded(lock, name);
        } else if (update.status == SERVER_MODEL_STATUS_LOADED) {
            sched->on_model_loaded(lock, name, update.memory);
        } else if (update.status == SERVER_MODEL_STATUS_SLEEPING) {
            sched->release_usage(lock, name);
        }
        // Runs after the accounting, so that waiting loads are judged by the new figures.
        sched->tick(lock);
    }
    common_json data = {{"status", status_to_string(update.status)}};
    // The exit code is sent only with an unload: a child ending with code 1 gives {"status":
    // "unloaded", "exit_code": 1}.
    if (update.status == SERVER_MODEL_STATUS_UNLOADED) {
        data["exit_code"] = update.exit_code;
    }
    if (!update.info.is_null()) {
        data["info"] = update.info;
    }
    if (!update.progress.is_null()) {
        data["progress"] = update.progress;
    }
    if (update.memory) {
        data["memory"] = memory_breakdown_to_json(*update.memory);
    }
    notify_sse("status_change", name, data);
    // Wakes the requests in ensure_model_ready and a reload waiting for its unloads; each checks
    // the records again under the mutex.
    cv.notify_all();
}
