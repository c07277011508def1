/*
 * Holds the process-wide callback with its user data and turns printf-style calls into finished
 * text for it. mtmd_log passes the stored pair to mtmd_log_deliver, which takes the callback as a
 * parameter so that another channel can use it with its own pair.
 */
#include "mtmd-log.h"

#include "base/common.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

nabla_log_callback g_callback = mtmd_log_callback_default;
void * g_user_data = nullptr;

}   // namespace

void mtmd_log_set(nabla_log_callback callback, void * user_data) {
    g_callback = callback ? callback : mtmd_log_callback_default;
    // User data belongs to the callback it came with, so falling back to the default drops it.
    g_user_data = callback ? user_data : nullptr;
}

void mtmd_log_get(nabla_log_callback * callback, void ** user_data) {
    if (callback) {
        *callback = g_callback;
    }
    if (user_data) {
        *user_data = g_user_data;
    }
}

void mtmd_log_callback_default(enum nabla_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void mtmd_log_deliver(nabla_log_callback callback, void * user_data, enum nabla_log_level level, const char * fmt,
                      va_list args) {
    if (fmt == nullptr) {
        return;
    }
    // The first vsnprintf uses up args; a second pass over the arguments needs this copy.
    va_list copy;
    va_copy(copy, args);
    char local[128];
    const int len = vsnprintf(local, sizeof(local), fmt, args);
    if (len < 0) {
        // a format the C library cannot render: nothing to hand on
    } else if (len < (int) sizeof(local)) {
        callback(level, local, user_data);
    } else {
        std::vector<char> text((size_t) len + 1, 0);
        vsnprintf(text.data(), text.size(), fmt, copy);
        callback(level, text.data(), user_data);
    }
    va_end(copy);
}

void mtmd_log(enum nabla_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    mtmd_log_deliver(g_callback, g_user_data, level, fmt, args);
    va_end(args);
}

std::string mtmd_string_format(const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = string_vformat(fmt, args);
    va_end(args);
    return out;
}
