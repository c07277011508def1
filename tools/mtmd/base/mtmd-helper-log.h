// The helper layer's own log channel (media decoding, video and the speech pipelines): a
// process-wide callback beside the library's, levels as the tensor library's.
#pragma once

#include "nabla.h"

// Both channels start with mtmd_log_callback_default, which writes to standard error.
void mtmd_helper_log(enum nabla_log_level level, const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(2, 3);

#define MTMD_HELPER_LOG_DEBUG(...) mtmd_helper_log(NABLA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define MTMD_HELPER_LOG_WARN(...)  mtmd_helper_log(NABLA_LOG_LEVEL_WARN, __VA_ARGS__)
#define MTMD_HELPER_LOG_ERROR(...) mtmd_helper_log(NABLA_LOG_LEVEL_ERROR, __VA_ARGS__)
