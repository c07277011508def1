/*
 * Keeps a second callback and user data beside the library's and sends messages through the same
 * mtmd_log_deliver. Setting this channel also replaces the library's callback, while mtmd_log_set
 * alone leaves this one as it was.
 */
#include "mtmd-helper-log.h"

#include "mtmd-log.h"
#include "mtmd.h"

#include <cstdarg>

namespace {

nabla_log_callback g_helper_callback = mtmd_log_callback_default;
void * g_helper_user_data = nullptr;

}   // namespace

void mtmd_helper_log_set(nabla_log_callback callback, void * user_data) {
    g_helper_user_data = user_data;
    g_helper_callback = callback != nullptr ? callback : mtmd_log_callback_default;
    // one call redirects both channels
    mtmd_log_set(g_helper_callback, g_helper_user_data);
}

void mtmd_helper_log(enum nabla_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    mtmd_log_deliver(g_helper_callback, g_helper_user_data, level, fmt, args);
    va_end(args);
}
