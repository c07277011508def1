// Starting model instances as child processes of the router: the registry's construction, each
// child's argument list, environment and port, the load operation and the model description
// taken from the preset without starting anything.
#include "server-child-protocol.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "api/server-routes.h"

#include "base/common-tables.h"
#include "base/common.h"
#include "runtime/decision-types.h"
#include "hub/model-sources.h"
#include "base/system-info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <system_error>
#include <thread>

// Prepares and starts one child process per model instance and keeps the registry entry that
// describes it. The constructor takes a snapshot of the environment and the command line once;
// load() later derives each child's arguments and environment from them and from the model's
// preset. load() works on a local copy of the description under the registry mutex and stores it
// only after the process has started, then hands the process to the watcher. The last function
// fills in a model's description from its files without a child.
extern char ** environ;

// The process object is shared between the registry entry and the watcher call, so this runs when
// the last holder lets go. The flag skips objects for which no process was created.
server_subproc::~server_subproc() {
    if (proc.created.load()) {
        subprocess_destroy(proc);
    }
}

// ---- arguments and environment ----

void remove_router_only_options(common_preset & preset, bool also_model_sources) {
    static const char * const router_only[] = {
        "TARN_ARG_SSL_KEY_FILE",
        "TARN_ARG_SSL_CERT_FILE",
        "TARN_API_KEY",
        "TARN_ARG_API_KEY_FILE",
        "TARN_ARG_MODELS_DIR",
        "TARN_ARG_MODELS_MAX",
        "TARN_ARG_MODELS_MEMORY_MARGIN",
        "TARN_ARG_MODELS_PRESET",
        "TARN_ARG_MODELS_AUTOLOAD",
        "TARN_ARG_CONNECT",
        "TARN_ARG_CONNECT_CODE",
        "TARN_ARG_MCP_SERVERS_CONFIG",
        "TARN_ARG_MCP_SERVERS_JSON",
    };
    // These say which model to run. They are removed from the router's own command line, while
    // update_args keeps them because a child needs its preset's model.
    static const char * const model_sources[] = {"TARN_ARG_MODEL", "TARN_ARG_SHARD", "TARN_ARG_MMPROJ",
                                                 "TARN_ARG_ALIAS", "TARN_ARG_HF_REPO"};
    for (const char * key : router_only) {
        preset.remove_option(key);
    }
    if (also_model_sources) {
        for (const char * key : model_sources) {
            preset.remove_option(key);
        }
    }
}

// meta.port and meta.name must be final before this call, because both are written into the
// options. Removal comes first, the fixed values next, and to_args last, so the argument list
// shows the values set here in place of what the preset held.
void update_args(server_model_meta & meta, const common_preset_context & ctx, const std::string & program_path) {
    remove_router_only_options(meta.preset, false);
    meta.preset.set_option(ctx, "TARN_ARG_HOST", "127.0.0.1");
    meta.preset.set_option(ctx, "TARN_ARG_PORT", std::to_string(meta.port));
    meta.preset.set_option(ctx, "TARN_ARG_ALIAS", meta.name);
    meta.preset.set_option(ctx, "TARN_ARG_LOG_COLORS",
                           common_logger_colors_enabled(common_logger_instance()) ? "on" : "off");
    // credentials never go on a command line; load() puts them in the child's environment
    meta.args = meta.preset.to_args(program_path, nullptr);
    // The extra word goes in at index 1, directly behind the first argument: [prog, a, b] becomes
    // [prog, cmd, a, b].
    const std::string app_cmd = common_getenv("TARN_APP_CMD");
    if (!app_cmd.empty() && !program_path.empty()) {
        meta.args.insert(meta.args.begin() + 1, app_cmd);
    }
}

std::vector<std::string> capture_environment() {
    std::vector<std::string> env;
    for (char ** e = environ; e != nullptr && *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

// The prefix includes the equals sign, so setting "A" drops "A=1" but leaves "AB=1" alone. Every
// earlier entry for the key goes, which leaves exactly one, at the end of the list.
void env_set(std::vector<std::string> & env, const std::string & key, const std::string & value) {
    const std::string prefix = key + "=";
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string & e) { return e.compare(0, prefix.size(), prefix) == 0; }),
              env.end());
    env.push_back(prefix + value);
}

// Binding to port 0 makes the system choose an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the child can bind the number itself. Any failure
// gives -1, which load() turns into an exception.
int server_pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    int port = -1;
    socklen_t len = sizeof(addr);
    if (::bind(fd, (struct sockaddr *) &addr, sizeof(addr)) == 0 &&
        ::getsockname(fd, (struct sockaddr *) &addr, &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// 32 random bytes in hexadecimal: the key a child asks of every request (see load()).
static std::string child_token() {
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        // Only the low eight bits of each draw are used, as two digits: 0xa7 gives index 10, "a",
        // then index 7, "7". The 32 rounds make 64 characters.
        const unsigned v = rd() & 0xff;
        out += hex[v >> 4];
        out += hex[v & 15];
    }
    return out;
}

// ---- construction ----

server_models::server_models(const common_params & params, int argc, char ** argv) {
    preset_ctx = std::make_unique<common_preset_context>(COMMON_PROGRAM_SERVER);
    startup_models.emplace();
    base_params = params;
    // Each child's environment starts from a copy of this snapshot, so changes made to the
    // router's environment afterwards do not reach children.
    base_environment = capture_environment();
    // Needs preset_ctx, created above. The options a child must not inherit are stripped from the
    // result further down, before load_models() runs.
    command_line_preset = common_preset_from_cli_args(*preset_ctx, argc, argv);
    sched = std::make_unique<server_models_sched>(*this);
    watcher = std::make_unique<server_child_watcher>(*this);
    watcher->start();   // std::system_error (resource unavailable) when no thread can be made
    remove_router_only_options(command_line_preset, true);
    command_line_preset.remove_option("TARN_ARG_LOG_FILE");
    try {
        program_path = get_executable_path();
    } catch (const std::exception & e) {
        // A failed lookup is not fatal: argv[0] stands in, and with no arguments at all the path
        // stays empty, in which case update_args inserts no extra word.
        SRV_LOG_AS(LOG_WRN, "server_models", "failed to get server executable path: %s\n", e.what());
        program_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
        SRV_LOG_AS(LOG_WRN, "server_models", "using original argv[0] as fallback: %s\n", program_path.c_str());
    }
    load_unfinished_downloads();
    load_models();
    fake_timing = !common_getenv("TARN_SERVER_DEBUG_FAKE_TIMING").empty();
}

server_models::~server_models() {
    // the watcher goes first: its thread calls back into the registry
    watcher.reset();
}

void server_models::watch_child(const std::string & name, const server_subproc_ptr & process, int kind, int port,
                                int timeout_seconds) {
    watcher->watch(name, process, kind, port, timeout_seconds);
}

// ---- load ----

void server_models::load(const std::string & name) { load(name, server_model_load_opts()); }

// Checks the request, builds arguments and environment, spawns the child and registers it.
// Problems are reported by exception, except that a model which is not unloaded is only logged and
// left as it is. Until the entry is stored near the end, all changes are made to a local copy, so
// an exception on the way leaves the registry entry untouched.
void server_models::load(const std::string & name, const server_model_load_opts & opts) {
    // Any other kind skips both the model limit and the download checks but is still spawned and
    // watched.
    const bool is_model = opts.kind == 1;
    const bool is_download = opts.kind == 2;
    if (fake_timing && is_model) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (!opts.has_meta && !has_model(name)) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    // Runs before the registry mutex is taken here, so the state may change again before the lock
    // is held; the limits are therefore checked a second time below.
    if (is_model) {
        sched->make_room(name);
    }

    std::unique_lock<std::mutex> lock(mutex);
    // The wait releases the mutex while a reload is in progress, so the entries read below are not
    // those of a half-finished reload.
    cv.wait(lock, [&] { return !reloading; });

    if (is_download) {
        auto it = models.find(name);
        if (it != models.end()) {
            const server_model_meta & m = it->second.meta;
            if (m.status == SERVER_MODEL_STATUS_DOWNLOADING) {
                throw std::invalid_argument("model '" + name + "' is already downloading");
            }
            if (m.is_active()) {
                throw std::invalid_argument("model '" + name + "' is running, unload it first");
            }
            // What passes all three checks is an inactive entry from the cache, for which a new
            // download counts as a resumption.
            if (m.source != SERVER_MODEL_SOURCE_CACHE) {
                throw std::invalid_argument("model '" + name + "' already exists");
            }
            SRV_LOG_AS(LOG_INF, "load", "resuming download for model '%s'\n", name.c_str());
        }
        std::lock_guard<std::mutex> dl(downloads_mutex);
        for (const unfinished_download & d : unfinished_downloads) {
            auto other = models.find(d.model);
            // Records of this same model are skipped, so resuming never collides with its own
            // partial files; records of models not downloading right now do not matter either.
            if (d.model == name || other == models.end() ||
                other->second.meta.status != SERVER_MODEL_STATUS_DOWNLOADING) {
                continue;
            }
            // Two children must not write the same partial file. If a running download lists paths
            // x and y and this one lists y and z, the match on y refuses the request.
            for (const partial_file & f : d.partials) {
                if (std::any_of(opts.partials.begin(), opts.partials.end(),
                                [&](const partial_file & o) { return o.path == f.path; })) {
                    throw std::invalid_argument("model '" + name + "' shares files with the download of '" + d.model +
                                                "' on its way, retry once it is done");
                }
            }
        }
    }

    server_model_meta meta;
    if (opts.has_meta) {
        meta = opts.meta;
    } else {
        auto it = models.find(name);
        if (it == models.end()) {
            // it left the registry after the check above
            throw std::runtime_error("model name=" + name + " is not found");
        }
        meta = it->second.meta;
    }
    // Covers a second load of a model that is already starting or running: the caller gets a
    // normal return, not an exception, and no second child appears.
    if (meta.status != SERVER_MODEL_STATUS_UNLOADED) {
        SRV_LOG_AS(LOG_INF, "load", "model %s is not ready\n", meta.name.c_str());
        return;
    }
    // Another load may have used up the room made earlier, before this call got the mutex.
    if (is_model && sched->limits_exceeded(lock, name, false)) {
        throw std::runtime_error("model limit reached, try again later");
    }

    meta.port = server_pick_free_port();
    meta.status = SERVER_MODEL_STATUS_LOADING;
    meta.ready_info = nullptr;
    meta.last_used = server_time_ms();
    if (meta.port < 1) {
        throw std::runtime_error("failed to get a port number");
    }
    auto process = std::make_shared<server_subproc>();

    SRV_LOG_AS(LOG_INF, "load", "spawning server instance with name=%s on port %d\n", meta.name.c_str(), meta.port);
    // Must follow the choice of port, which goes into the argument list.
    update_args(meta, *preset_ctx, std::string(program_path));

    std::vector<std::string> args = meta.args;
    // The child listens on loopback without the router's keys: the router's key is not handed
    // on, and a random token of its own (never on the command line) is what the child asks of
    // every caller instead. That token opens the child's slot list's debug form to every caller
    // of the router, so the debug switch goes on only where the router's own gate would show it.
    const bool debug_view = slot_actions_allowed(base_params);
    std::vector<std::string> env = base_environment;
    // The numbers are the prefix lengths including the equals sign: 13 for the key, 24 for each of
    // the other two. Inherited values are dropped here, before the child's own are added.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [debug_view](const std::string & e) {
                                 return e.compare(0, 13, "TARN_API_KEY=") == 0 ||
                                        e.compare(0, 24, "TARN_SERVER_CHILD_TOKEN=") == 0 ||
                                        (!debug_view && e.compare(0, 24, "TARN_SERVER_SLOTS_DEBUG=") == 0);
                             }),
              env.end());
    env.push_back("TARN_SERVER_ROUTER_PORT=" + std::to_string(base_params.port));
    // credentials of the preset (the hub token, say) travel in the environment only
    std::vector<std::string> secrets;
    // This second to_args call is made only for the credentials it collects; its argument list is
    // discarded.
    meta.preset.to_args("", &secrets);
    for (const std::string & s : secrets) {
        // Splits at the first equals sign only, so "K=a=b" becomes key "K" with value "a=b".
        env_set(env, s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    }
    const std::string token = child_token();
    env_set(env, "TARN_SERVER_CHILD_TOKEN", token);

    if (is_download) {
        // Replaces the loading status set above. The checks at the top of load() look for this
        // value to refuse a second download of the same model and to find shared files.
        meta.status = SERVER_MODEL_STATUS_DOWNLOADING;
        env.push_back("TARN_SERVER_CHILD_ROLE=download");
        env.push_back("TARN_ARG_HF_REPO=" + name);
        bool projector = false;
        std::string drafts;
        // Walks the known kinds rather than the requested ones, so unknown requests are ignored
        // and the order is fixed. With kinds "mmproj" and "x" requested and known, the projector
        // switch becomes "1" and the draft list "draft-x"; with none, they become "0" and "none".
        for (const common_hub_file_kind & k : common_hub_file_kinds) {
            if (std::find(opts.file_kinds.begin(), opts.file_kinds.end(), k.kind) == opts.file_kinds.end()) {
                continue;
            }
            if (k.kind == "mmproj") {
                projector = true;
            } else {
                drafts += (drafts.empty() ? "" : ",") + std::string("draft-") + k.kind;
            }
        }
        env_set(env, "TARN_ARG_MMPROJ_AUTO", projector ? "1" : "0");
        env_set(env, "TARN_ARG_SPEC_TYPE", drafts.empty() ? "none" : drafts);
    }

    SRV_LOG_AS(LOG_INF, "load", "%s", "spawning server instance with args:\n");
    for (const std::string & a : args) {
        SRV_LOG_AS(LOG_INF, "load", "  %s\n", a.c_str());
    }
    meta.args = args;

    if (!subprocess_create(process->proc, args, SUBPROCESS_OPTION_NO_WINDOW, env)) {
        throw std::runtime_error("failed to spawn server instance");
    }

    if (is_download) {
        // Recorded only once the child exists, so a failed spawn leaves no new record of an
        // unfinished download.
        record_unfinished_download({name, opts.file_kinds, opts.partials});
    }

    auto old = models.find(name);
    if (old != models.end() && old->second.process) {
        // The old process's own mutex is held across the check and the termination, so both act on
        // the same state.
        std::lock_guard<std::mutex> plock(old->second.process->mtx);
        if (subprocess_alive(old->second.process->proc)) {
            SRV_LOG_AS(LOG_WRN, "load", "old process for model name=%s is still alive, this is unexpected\n",
                       name.c_str());
            subprocess_terminate(old->second.process->proc);
        }
    }
    notify_sse("model_status", name, {{"status", status_to_string(meta.status)}});
    // Copied out because meta is moved into the entry before the watcher needs the port.
    const int port = meta.port;
    server_model_instance inst;
    inst.process = process;
    inst.meta = std::move(meta);
    inst.token = token;
    models[name] = std::move(inst);
    if (is_model) {
        // Comes after the entry is stored and under the same lock, so no other load can check the
        // limits between the two steps.
        sched->reserve(lock, name);
    }
    watcher->watch(name, process, opts.kind, port, 0);
    cv.notify_all();
}

// ---- model description from the preset ----

void server_models::probe_model_info(server_model_meta & meta) const {
    // Set first so that the early return after a failed lookup still leaves a valid description:
    // text only, with context length 0.
    meta.model_info = server_model_info_json(false, false, false, {"text"});
    meta.context_length = 0;
    common_params p;
    try {
        // The router's own values serve as defaults; the preset then overrides them, but only for
        // the options listed, so its other settings play no part here.
        p.model = base_params.model;
        p.no_mmproj = base_params.no_mmproj;
        meta.preset.apply_to_params(p,
                                    {"TARN_ARG_MODEL", "TARN_ARG_MODEL_URL", "TARN_ARG_MMPROJ", "TARN_ARG_MMPROJ_URL",
                                     "TARN_ARG_MMPROJ_AUTO", "TARN_ARG_HF_REPO", "TARN_ARG_HF_FILE"});
        p.offline = true;
        const common_model_plans plans = common_params_fetch_model_meta(p, COMMON_PROGRAM_SERVER);
        // Fills in p.model.path, which the probe below reads.
        common_params_download_models(plans, p, nullptr);
    } catch (const std::exception & e) {
        LOG_WRN("failed to resolve the model of '%s': %s\n", meta.name.c_str(), e.what());
        return;
    }
    // The projector's capabilities would come from the multimodal library, which this build does
    // not link: a projector counts as giving no image or audio input.
    const bool image = false;
    const bool audio_in = false;
    const bool audio_out = false;
    std::vector<std::string> caps = {"text"};
    // Without a local path there is nothing to probe, and the text-only defaults stand.
    if (!p.model.path.empty()) {
        const common_decision_probe probe = common_decision_probe_file(p.model.path);
        // With audio_out false the second argument is true whatever the probe found, so a missing
        // chat template does not change the result.
        caps = server_model_capabilities(probe.decision_type, probe.has_chat_template || !audio_out, audio_out);
        meta.context_length = probe.n_ctx_train;
    }
    meta.model_info = server_model_info_json(image, audio_in, false, caps);
}
