// Program entry of the server: choice of role (single model, router, download or measure child),
// the parameter fix-ups before every role, the single-model start-up and the shutdown path.
#pragma once

#include "http/server-listen.h"

struct common_params;
struct common_model_plans;
struct child_command_channel;

enum server_role {
    SERVER_ROLE_ROUTER = 0,
    SERVER_ROLE_MODEL = 1,
    SERVER_ROLE_DOWNLOAD = 2,
    SERVER_ROLE_MEASURE = 3,
};

int tarn_server(int argc, char ** argv);
int server_run(common_params & params, int argc, char ** argv, child_command_channel & channel,
               const server_run_options & options);
bool server_prepare_params(common_params & params, server_role role);
int server_run_instance(common_params & params, child_command_channel & channel, const common_model_plans & meta,
                        const server_run_options & options);
// The role chosen for these parameters: a router child's role from its environment, otherwise the
// single-model role when a model path, hub repository or registry reference is given, else router.
server_role server_select_role(const common_params & params, const child_command_channel & channel);
