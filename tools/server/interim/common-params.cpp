/*
 * Turns a command line into a filled common_params record. Each argument is looked up in two
 * tables, one of flags that stand alone and one of options that consume the following argument.
 * The table entries write straight into the caller's record, so arguments take effect from left to
 * right and a failure leaves the earlier ones applied. Helpers report bad values by throwing, and
 * the parsing loop turns that into a message and a false result. The hub functions at the end
 * transfer nothing.
 */
#include "common-params.h"

#include "log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

static int parse_int(const std::string & text) {
    size_t used = 0;
    const long v = std::stol(text, &used, 10);
    // std::stol stops at the first character it cannot use, so "12k" gives 12 with `used` at 2 of
    // 3 and is refused here. Text without digits, or too large for a long, makes std::stol itself
    // throw.
    if (used != text.size() || v < INT_MIN || v > INT_MAX) {
        throw std::invalid_argument("not an integer: " + text);
    }
    return (int) v;
}

static std::vector<std::string> split_commas(const std::string & text) {
    std::vector<std::string> out;
    for (const auto & piece : string_split_char(text, ',')) {
        const std::string t = string_trim_space(piece);
        // Pieces that are empty after trimming are dropped, so a trailing comma adds no empty
        // host, alias or API key.
        if (!t.empty()) {
            out.push_back(t);
        }
    }
    return out;
}

bool common_params_parse(int argc, char ** argv, common_params & params, int program,
                         void (*print_usage)(int, char **)) {
    (void) print_usage;
    if (program == COMMON_PROGRAM_SERVER) {
        // Set before the loop, so that an explicit --parallel still replaces it.
        params.n_parallel = -1;
    }
    using value_fn = std::function<void(const std::string &)>;
    using flag_fn = std::function<void()>;
    // Built on each call because the entries capture this call's `params` by reference. Short and
    // long spellings are separate entries, so a change to one has to be repeated in the other.
    const std::map<std::string, value_fn> with_value = {
        {"-m", [&](const std::string & v) { params.model.path = v; }},
        {"--model", [&](const std::string & v) { params.model.path = v; }},
        {"-mu", [&](const std::string & v) { params.model.url = v; }},
        {"--model-url", [&](const std::string & v) { params.model.url = v; }},
        {"-hf", [&](const std::string & v) { params.model.hf_repo = v; }},
        {"--hf-repo", [&](const std::string & v) { params.model.hf_repo = v; }},
        {"-dr", [&](const std::string & v) { params.model.docker_repo = v; }},
        {"--docker-repo", [&](const std::string & v) { params.model.docker_repo = v; }},
        {"-a",
         [&](const std::string & v) {
             // Repeated options add to the set, and a name given twice is kept once.
             for (auto & a : split_commas(v))
                 params.alias.insert(a);
         }},
        {"--alias",
         [&](const std::string & v) {
             for (auto & a : split_commas(v))
                 params.alias.insert(a);
         }},
        {"-c",
         [&](const std::string & v) {
             params.n_ctx = parse_int(v);
             // A context size of 0 also overwrites fit_ctx, so order matters: "-fitc 2048 -c 0"
             // ends with -1, while "-c 0 -fitc 2048" ends with 2048.
             if (params.n_ctx == 0)
                 params.fit_ctx = -1;
         }},
        {"--ctx-size",
         [&](const std::string & v) {
             params.n_ctx = parse_int(v);
             if (params.n_ctx == 0)
                 params.fit_ctx = -1;
         }},
        {"-b", [&](const std::string & v) { params.n_batch = parse_int(v); }},
        {"--batch-size", [&](const std::string & v) { params.n_batch = parse_int(v); }},
        {"-ub", [&](const std::string & v) { params.n_ubatch = parse_int(v); }},
        {"--ubatch-size", [&](const std::string & v) { params.n_ubatch = parse_int(v); }},
        {"-np",
         [&](const std::string & v) {
             const int n = parse_int(v);
             // Only 0 is refused. Negative numbers pass, so "-np -1" can ask for the automatic
             // value explicitly.
             if (n == 0) {
                 throw std::invalid_argument("error: invalid value for n_parallel\n");
             }
             params.n_parallel = n;
         }},
        {"--parallel",
         [&](const std::string & v) {
             const int n = parse_int(v);
             if (n == 0) {
                 throw std::invalid_argument("error: invalid value for n_parallel\n");
             }
             params.n_parallel = n;
         }},
        {"-fitc", [&](const std::string & v) { params.fit_ctx = parse_int(v); }},
        {"--fit-ctx", [&](const std::string & v) { params.fit_ctx = parse_int(v); }},
        {"--kv-unified-per-slot", [&](const std::string & v) { params.kv_unified_per_slot = parse_int(v); }},
        {"--connect-code", [&](const std::string & v) { params.connect_code = v; }},
        {"--host", [&](const std::string & v) { params.hosts = split_commas(v); }},
        {"--port", [&](const std::string & v) { params.port = parse_int(v); }},
        {"--threads-http", [&](const std::string & v) { params.threads_http = parse_int(v); }},
        {"--timeout", [&](const std::string & v) { params.timeout_read = params.timeout_write = parse_int(v); }},
        {"--api-prefix", [&](const std::string & v) { params.api_prefix = v; }},
        {"--api-key",
         [&](const std::string & v) {
             // Keys pile up over repeated options, unlike --host, which replaces its whole list
             // and with it the default 127.0.0.1.
             for (auto & k : split_commas(v))
                 params.api_keys.push_back(k);
         }},
        {"--path", [&](const std::string & v) { params.path = v; }},
        {"--ssl-key-file", [&](const std::string & v) { params.ssl_key_file = v; }},
        {"--ssl-cert-file", [&](const std::string & v) { params.ssl_cert_file = v; }},
        {"--sleep-idle-seconds",
         [&](const std::string & v) {
             const int n = parse_int(v);
             // -1, the record's default, stays acceptable and can undo an earlier value; 0 and
             // anything below -1 are refused.
             if (n == 0 || n < -1) {
                 throw std::invalid_argument("invalid value: cannot be 0 or less than -1");
             }
             params.sleep_idle_seconds = n;
         }},
        {"-lv", [&](const std::string & v) { params.verbosity = parse_int(v); }},
        {"--verbosity", [&](const std::string & v) { params.verbosity = parse_int(v); }},
        {"--numa",
         [&](const std::string & v) {
             // A throw may stand as the last operand of a conditional expression. For an unknown
             // word the assignment never happens and numa keeps its value.
             params.numa = v == "distribute" ? 1
                           : v == "isolate"  ? 2
                           : v == "numactl"  ? 3
                                             : throw std::invalid_argument("invalid value: " + v);
         }},
    };
    // Opposite flags write the same field, so the last one given wins: "--ui --no-ui" leaves the
    // UI off.
    const std::map<std::string, flag_fn> flags = {
        {"-kvu", [&] { params.kv_unified = true; }},
        {"--kv-unified", [&] { params.kv_unified = true; }},
        {"--no-kv-unified", [&] { params.kv_unified = false; }},
        {"--embedding", [&] { params.embedding = true; }},
        {"--embeddings", [&] { params.embedding = true; }},
        {"--connect", [&] { params.connect = true; }},
        {"--reuse-port", [&] { params.reuse_port = true; }},
        {"--ui", [&] { params.ui = true; }},
        {"--webui", [&] { params.ui = true; }},
        {"--no-ui", [&] { params.ui = false; }},
        {"--no-webui", [&] { params.ui = false; }},
        {"-v", [&] { params.verbosity = INT_MAX; }},
        {"--verbose", [&] { params.verbosity = INT_MAX; }},
    };
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        try {
            // Names are matched whole, so "--port=80" is found in neither table and is reported as
            // invalid.
            auto f = flags.find(arg);
            if (f != flags.end()) {
                f->second();
                continue;
            }
            auto v = with_value.find(arg);
            if (v == with_value.end()) {
                std::fprintf(stderr, "error: invalid argument: %s\n", arg.c_str());
                return false;
            }
            // Without this test an option at the very end would read argv[argc], a null pointer,
            // as its value.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "error: expected value for argument: %s\n", arg.c_str());
                return false;
            }
            // The increment makes the loop skip the value. It is taken as it stands, even with a
            // leading dash: "-np -1" works, while "--port --ui" hands "--ui" to parse_int, which
            // throws.
            v->second(argv[++i]);
        } catch (const std::exception & e) {
            // Catches parse_int's own errors as well as std::out_of_range from std::stol, so no
            // bad number escapes as an exception.
            std::fprintf(stderr, "error while handling argument \"%s\": %s\n", arg.c_str(), e.what());
            return false;
        }
    }
    // Applied once after the loop, so the last verbosity option counts and a failed parse leaves
    // the log threshold alone.
    common_log_set_threshold(params.verbosity);
    return true;
}

void common_params_print_info(const common_params & params, bool full) {
    (void) params;
    (void) full;
}

// Being weak, this definition gives way at link time to an ordinary one elsewhere in the program,
// without a duplicate-symbol error.
__attribute__((weak)) void common_process_init() {
    common_logger_set_prefix(common_logger_instance(), true);
    common_logger_set_timestamps(common_logger_instance(), true);
}

common_hub_meta common_params_fetch_model_meta(const common_params & params, int program) {
    (void) params;
    (void) program;
    // No metadata record is ever returned, so a caller has to be ready for the exception.
    throw std::runtime_error("model hub downloads are not available in this build");
}

bool common_params_meta_has_preset(const common_hub_meta & meta) { return meta.has_preset; }

// Returns normally with the record unchanged, so a model path that was empty before is still empty
// afterwards.
void common_params_download_models(const common_hub_meta & meta, common_params & params, void * progress) {
    (void) meta;
    (void) params;
    (void) progress;
}
