/*
 * Sets the logger's prefix and time stamps at process start and answers model-hub calls without
 * fetching: planning throws, so a caller gets no record from it, and the download call returns
 * with its parameters untouched.
 */
#include "interim-model-sources.h"

#include "log.h"

#include <stdexcept>

__attribute__((weak)) void common_process_init() {
    common_logger_set_prefix(common_logger_instance(), true);
    common_logger_set_timestamps(common_logger_instance(), true);
}

common_hub_meta common_params_fetch_model_meta(const common_params & params, common_program_id program) {
    (void) params;
    (void) program;
    throw std::runtime_error("model hub downloads are not available in this build");
}

bool common_params_meta_has_preset(const common_hub_meta & meta) { return meta.has_preset; }

void common_params_download_models(const common_hub_meta & meta, common_params & params, void * progress) {
    (void) meta;
    (void) params;
    (void) progress;
}
