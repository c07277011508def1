// INTERIM: the part of the parameter record and option parsing that the server entry and the HTTP
// layer read, until the real option table lands in the common library. Field names and defaults
// are those of the real record; only the options the server entry needs are parsed.
#pragma once

#include "common.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#define COMMON_PROGRAM_SERVER 12

struct common_params {
    int32_t n_ctx = 0;
    int32_t n_batch = 2048;
    int32_t n_ubatch = 512;
    int32_t n_parallel = 1;
    int32_t fit_ctx = 4096;
    bool kv_unified = false;
    int32_t kv_unified_per_slot = 0;
    bool embedding = false;
    int32_t numa = 0;
    int32_t verbosity = 3;
    int32_t sleep_idle_seconds = -1;

    common_model_source model;
    std::set<std::string> alias;

    bool connect = false;
    std::string connect_code;

    int32_t port = 9931;
    std::vector<std::string> hosts = {"127.0.0.1"};
    bool reuse_port = false;
    int32_t timeout_read = 3600;
    int32_t timeout_write = 3600;
    int32_t threads_http = -1;
    std::string path;
    std::string api_prefix;
    std::vector<std::string> api_keys;
    std::string ssl_key_file;
    std::string ssl_cert_file;
    bool ui = true;
};

// Parses the options above; false (after a message on standard error) on an unknown option or a
// bad value. The server program starts from n_parallel = -1 (automatic).
bool common_params_parse(int argc, char ** argv, common_params & params, int program,
                         void (*print_usage)(int, char **));

// Logs the build line; the device list and system information come with the real runtime.
void common_params_print_info(const common_params & params, bool full);

// Console set-up and logger prefix and time stamps.
void common_process_init();

// Hub metadata record; nothing is fetched until the downloader lands.
struct common_hub_meta {
    bool has_preset = false;
};
common_hub_meta common_params_fetch_model_meta(const common_params & params, int program);
bool common_params_meta_has_preset(const common_hub_meta & meta);
void common_params_download_models(const common_hub_meta & meta, common_params & params, void * progress);
