// The router's model registry: one record per model it knows (from the hub cache, a models folder
// and a preset file), the child process that serves each running model, and the operations that
// start, stop and reload them.
#pragma once

#include "params/common-params.h"
#include "hub/download-progress.h"
#include "base/json.h"
#include "base/server-json-value.h"
#include "options/preset.h"
#include "http/server-http.h"
#include "server-models-sched.h"
#include "engine/tasks/server-queue.h"
#include "base/subprocess.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// ---- model records ----

enum server_model_source : int32_t {
    SERVER_MODEL_SOURCE_PRESET = 0,
    SERVER_MODEL_SOURCE_MODELS_DIR = 1,
    SERVER_MODEL_SOURCE_CACHE = 2,
};
// "preset", "models_dir", "cache"; "unknown" otherwise.
const char * source_to_string(int32_t source);

enum server_model_status : int32_t {
    SERVER_MODEL_STATUS_DOWNLOADING = 0,
    SERVER_MODEL_STATUS_INCOMPLETE = 1,
    SERVER_MODEL_STATUS_DOWNLOADED = 2,
    SERVER_MODEL_STATUS_UNLOADED = 3,
    SERVER_MODEL_STATUS_LOADING = 4,
    SERVER_MODEL_STATUS_LOADED = 5,
    SERVER_MODEL_STATUS_SLEEPING = 6,
};
const char * status_to_string(int32_t status);

struct server_model_meta {
    int32_t source = SERVER_MODEL_SOURCE_PRESET;
    common_preset preset;
    std::string name;
    std::set<std::string> aliases;
    std::set<std::string> tags;
    int32_t port = 0;
    int32_t status = SERVER_MODEL_STATUS_UNLOADED;
    int64_t last_used = 0;   // ms
    std::vector<std::string> args;
    common_json ready_info;
    common_json load_progress;
    int32_t exit_code = 0;
    int32_t stop_timeout = 10;   // seconds
    bool hidden = false;
    common_json model_info;
    uint32_t context_length = 0;
    server_model_memory memory;

    bool is_active() const;    // loading, loaded or sleeping
    bool has_failed() const;   // unloaded with a non-zero exit code
};

// A child process shared by the registry and the watcher; the last owner frees it.
struct server_subproc {
    std::mutex mtx;   // input writes, termination and reaping
    subprocess proc;
    bool reaped = false;
    ~server_subproc();
};
using server_subproc_ptr = std::shared_ptr<server_subproc>;

struct server_model_instance {
    server_subproc_ptr process;
    server_model_meta meta;
    int active_requests = 0;
    bool download_cancel = false;
    std::string token;   // the child's API key (TARN_SERVER_CHILD_TOKEN); calls to the child carry it
};

// One file a download writes: its kind ("" for the model's own files, else a sidecar kind) and
// the in-progress marker path (the cache path followed by ".downloadInProgress").
struct partial_file {
    std::string kind;
    std::string path;
};

struct server_model_load_opts {
    int kind = 1;   // server_role: 1 serve the model, 2 download it
    server_model_meta meta;
    bool has_meta = false;
    std::vector<std::string> file_kinds;   // hub file kinds asked for by a download
    std::vector<partial_file> partials;    // the download plan's files still to fetch
};

// A download that has not ended in success yet; kept in "unfinished-downloads.json".
struct unfinished_download {
    std::string model;
    std::vector<std::string> sidecars;
    std::vector<partial_file> partials;
};

struct server_status_update {
    int32_t status = SERVER_MODEL_STATUS_UNLOADED;
    int32_t exit_code = 0;
    common_json info;
    common_json progress;
    std::optional<server_memory_breakdown> memory;
};

struct server_child_watcher;
struct server_models;

// Which model answers each conversation a client named with "x-conversation-id". Its mutex is
// never held together with the registry's.
struct conv_owner {
    std::string model;
    int64_t seq = 0;   // the registering request's number
};
struct server_conv_map {
    std::mutex mutex;
    int64_t next_seq = 1;
    std::unordered_map<std::string, conv_owner> owners;
};

// ---- the registry ----

struct server_models {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, server_model_instance> models;
    std::set<std::string> stopping;

    std::mutex downloads_mutex;
    std::vector<unfinished_download> unfinished_downloads;

    bool reloading = false;
    bool reload_pending = false;
    std::optional<std::vector<std::string>> startup_models;

    std::unique_ptr<common_preset_context> preset_ctx;
    common_params base_params;
    std::string program_path;
    std::vector<std::string> base_environment;
    common_preset command_line_preset;
    bool fake_timing = false;
    std::unique_ptr<server_models_sched> sched;
    std::set<std::string> hidden_names;   // hidden set of the last registry build
    std::unique_ptr<server_child_watcher> watcher;
    server_conv_map conv_map;   // requests routed by conversation
    // model events: every connected event client is one waiting id of this queue
    server_response events;

    server_models(const common_params & params, int argc, char ** argv);
    ~server_models();
    server_models(const server_models &) = delete;
    server_models & operator=(const server_models &) = delete;

    // registry
    void load_models();
    void load_startup_models();
    void add_model(server_model_meta && meta);   // caller holds mutex
    std::vector<server_model_meta> get_all_meta();
    bool has_model(const std::string & name);
    // The record of a name or alias, copied under the mutex.
    std::optional<server_model_meta> get_meta(const std::string & name);
    void update_status(const std::string & name, const server_status_update & update);
    // Queues one event for every connected event client; callers may hold the registry mutex.
    void notify_sse(const std::string & event, const std::string & model, const common_json & data);

    // launch
    void load(const std::string & name);
    void load(const std::string & name, const server_model_load_opts & opts);
    void probe_model_info(server_model_meta & meta) const;
    void watch_child(const std::string & name, const server_subproc_ptr & process, int kind, int port,
                     int timeout_seconds);

    // protocol
    void handle_child_state(const std::string & name, const std::string & line);
    void on_child_exit(const std::string & name, const server_subproc_ptr & process, int kind, int status);
    void send_exit_to_model(const std::string & name);

    // stopping
    void unload(const std::string & name);
    void unload_all();
    void request_stop(const std::string & name, bool send_exit);   // caller holds mutex
    void wait_for_model(std::unique_lock<std::mutex> & lock, const std::string & name,
                        const std::function<bool(const server_model_meta &)> & pred);

    // downloads: the bookkeeping of unfinished ones, mirrored into its file after every change
    void record_unfinished_download(const unfinished_download & d);
    void save_unfinished_downloads();   // caller holds downloads_mutex
    void load_unfinished_downloads();
    void unfinished_downloads_remove(const std::string & name);
    void on_download_event(const std::string & name, const common_download_progress & progress, bool finished,
                           bool succeeded);

    // removal of cached models and of one sidecar kind of them
    bool remove(const std::string & name);
    bool remove_sidecar(const std::string & name, const std::string & sidecar);
    bool forget_unfinished_download(const std::string & name);
    bool forget_unfinished_sidecar(const std::string & name, const std::string & sidecar);
    void delete_unreferenced_partials(const std::vector<partial_file> & files);   // caller holds downloads_mutex

private:
    void fill_registry_locked(const std::map<std::string, common_preset> & merged,
                              const std::map<std::string, int32_t> & sources);
    server_model_meta new_record(const std::string & name, const common_preset & preset, int32_t source) const;
    void apply_stop_timeouts();
    void apply_hidden_flags();
    void print_available_models();
};

// The thirteen handlers of the router's own routes.

struct server_models_routes {
    using handler_t = std::function<std::unique_ptr<server_http_res>(const server_http_req &)>;

    common_params params;
    common_json ui_settings;
    std::atomic<bool> stopping{false};
    server_models models;

    handler_t handle_router_props;
    handler_t proxy_get;
    handler_t proxy_post;
    std::function<void(const server_http_req &, server_http_context::ws_conn &)> proxy_websocket;
    handler_t handle_models_list;
    handler_t handle_models_load;
    handler_t handle_models_unload;
    handler_t handle_models_sse;
    handler_t start_download;
    handler_t handle_models_delete;
    handler_t stream_resume;
    handler_t streams_lookup;
    handler_t stream_stop;

    server_models_routes(const common_params & params, int argc, char ** argv);
};

// ---- helpers shared by the router's files ----

// The 13 router-only keys always; with also_model_sources the model-source keys as well.
void remove_router_only_options(common_preset & preset, bool also_model_sources);
// Fills meta.args from its preset (host, port, alias and log colours set first).
void update_args(server_model_meta & meta, const common_preset_context & ctx, const std::string & program_path);
// The preset's options (by first name) without host, port, alias and log colours.
std::map<std::string, std::string> comparable_options(const common_preset & preset);
// Trimmed, non-empty pieces of a comma list.
std::set<std::string> parse_name_list(const std::string & value);
std::vector<std::string> capture_environment();
void env_set(std::vector<std::string> & env, const std::string & key, const std::string & value);
// A free TCP port from the system (bound on 0.0.0.0 and released), or -1.
int server_pick_free_port();
// "cmd_router_to_child:exit\n" to the child's input when it is open; false when nothing was written.
bool send_exit_command(server_subproc & process);
int64_t server_time_ms();
