// The multimodal library's log: one process-wide callback, levels as the tensor library's
// (1 debug, 2 information, 3 warning, 4 error).
#pragma once

#include "nabla.h"

#include <cstdarg>
#include <string>

// Installs the callback; null restores mtmd_log_callback_default.
void mtmd_log_set(nabla_log_callback callback, void * user_data);
void mtmd_log_get(nabla_log_callback * callback, void ** user_data);
// Writes the text to standard error and flushes it.
void mtmd_log_callback_default(enum nabla_log_level level, const char * text, void * user_data);

void mtmd_log(enum nabla_log_level level, const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(2, 3);
// Formats a message (any length; a null format does nothing) and hands it to the callback.
void mtmd_log_deliver(nabla_log_callback callback, void * user_data, enum nabla_log_level level, const char * fmt,
                      va_list args);
std::string mtmd_string_format(const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(1, 2);

#define MTMD_LOG_DEBUG(...) mtmd_log(NABLA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define MTMD_LOG_INFO(...)  mtmd_log(NABLA_LOG_LEVEL_INFO, __VA_ARGS__)
#define MTMD_LOG_WARN(...)  mtmd_log(NABLA_LOG_LEVEL_WARN, __VA_ARGS__)
#define MTMD_LOG_ERROR(...) mtmd_log(NABLA_LOG_LEVEL_ERROR, __VA_ARGS__)
