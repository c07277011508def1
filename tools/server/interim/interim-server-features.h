// INTERIM: stand-ins for the MCP registry, the tools object, the feature set-up, the tunnel and
// the download and measure roles, with the names the server entry calls. None of these
// features is available in this build: each answers that it is not.
#pragma once

#include <atomic>
#include <string>

struct common_params;
struct common_model_plans;
struct server_http_context;
struct server_command_channel;
struct server_run_options;

struct mcp_registry {
    std::atomic<bool> stop{false};
};
void mcp_registry_stop(mcp_registry & reg);

struct server_tools {};

bool server_setup_features(server_http_context & http, const common_params & params, mcp_registry & mcp,
                           server_tools & tools, bool is_instance);

struct server_connect {
    bool start(const common_params & params, int port);
};
std::string connect_validate(const common_params & params);
std::string connect_code_obtain(const std::string & code);

int server_run_download(common_params & params, server_command_channel & channel);
int server_run_measure(common_params & params, server_command_channel & channel, const common_model_plans & meta);
