/*
 * Gives the server entry fixed answers for optional features: set-up reports success, the tunnel
 * refuses to start and its validation returns a reason. The arguments are ignored, except that an
 * access code is handed back as given and stopping the MCP registry sets its flag.
 */
#include "interim-server-features.h"

#include "common-params.h"
#include "interim-server-context.h"
#include "log.h"
#include "server.h"

void mcp_registry_stop(mcp_registry & reg) { reg.stop.exchange(true); }

bool server_setup_features(server_http_context & http, const common_params & params, mcp_registry & mcp,
                           server_tools & tools, bool is_instance) {
    (void) http;
    (void) params;
    (void) mcp;
    (void) tools;
    (void) is_instance;
    return true;
}

bool server_connect::start(const common_params & params, int port) {
    (void) params;
    (void) port;
    return false;
}

std::string connect_validate(const common_params & params) {
    (void) params;
    return "the tunnel program is not part of this build";
}

std::string connect_code_obtain(const std::string & code) { return code; }

// Returns 0 without downloading, whereas server_run_measure returns 1 without measuring.
int server_run_download(common_params & params, server_command_channel & channel) {
    (void) params;
    (void) channel;
    return 0;
}

int server_run_measure(common_params & params, server_command_channel & channel, const common_model_plans & meta) {
    (void) params;
    (void) channel;
    (void) meta;
    return 1;
}
