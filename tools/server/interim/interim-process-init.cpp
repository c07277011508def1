/*
 * Weak process start that switches on the logger's prefix and time stamps.
 */
#include "interim-process-init.h"

#include "log.h"

__attribute__((weak)) void common_process_init() {
    common_logger_set_prefix(common_logger_instance(), true);
    common_logger_set_timestamps(common_logger_instance(), true);
}
