// Starts the logger as the server's start-up does (prefix and timestamps on), parses its command
// line like the server, then logs one line at each level and prints the record's verbosity and
// the logger's threshold on standard output. Exit code 1 when the parse fails.
#include "options/arg.h"
#include "base/log.h"

#include <cstdio>

int main(int argc, char ** argv) {
    common_logger * log = common_logger_instance();
    common_logger_set_prefix(log, true);
    common_logger_set_timestamps(log, true);
    common_params params;
    if (!common_params_parse(argc, argv, params, COMMON_PROGRAM_SERVER, nullptr)) {
        common_logger_flush(log);
        return 1;
    }
    LOG_ERR("after parse: error\n");
    LOG_WRN("after parse: warning\n");
    LOG_INF("after parse: info\n");
    LOG_DBG("after parse: debug\n");
    common_logger_flush(log);
    std::printf("verbosity=%d threshold=%d\n", params.verbosity, common_log_threshold());
    return 0;
}
