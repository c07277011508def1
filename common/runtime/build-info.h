// Build identity of the program and the start-up information block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct common_params;

extern const int32_t common_build_number;
extern const char * const common_build_commit;
extern const char * const common_build_compiler;
extern const char * const common_build_target;

// "b<build number>-<commit>", built once and kept for the life of the process.
const char * common_build_info_str();

// Base address of the model hub, ending in "/": MODEL_ENDPOINT, else HF_ENDPOINT (empty values
// skipped), else the public hub.
std::string common_model_endpoint();

// "version: %s (build %d, commit %s)\n" then "built with %s for %s\n".
void common_print_build_info(const char * version, FILE * stream);

// Logs the build line, the verbosity, the devices (when show_devices) and the system line.
void common_params_print_info(const common_params & params, bool show_devices);
