// Option rows of the logger, the prompt-dump folder and the offline switch, in table order. The
// logger rows call its setters at once, so each applies to everything logged after it on the
// command line (and to the rest of start-up); among themselves the last row wins.
#include "arg-options.h"

#include "base/log.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Stores the path before trying to create the folder, so log_prompts_dir stays set even when
// creation fails. create_directories also makes missing parents: for a/b/c it can create all three
// levels. A folder that already exists is no error, so repeating the option is harmless.
static void set_prompts_dir(common_params & p, const std::string & value) {
    p.log_prompts_dir = value;
    // With an error_code argument, file system failures are reported through ec instead of an
    // exception, so a bad path cannot end option parsing here.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(value), ec);
    // The warning goes straight to stderr, so it does not depend on logger settings such as
    // --log-disable earlier on the command line.
    if (ec) {
        // only a debugging aid: the run goes on without it
        std::fprintf(stderr, "warning: failed to create prompts-log-dir '%s': %s\n", value.c_str(),
                     ec.message().c_str());
    }
}

// Turns the word into one of three modes and hands it to the logger; the parameter record is left
// unnamed because nothing is stored in it. Every branch either sets mode or throws, so mode is
// never read uninitialised, and an unknown word leaves the current colour mode untouched.
static void set_log_colors(common_params &, const std::string & value) {
    int mode;
    if (common_option_value_is_on(value)) {
        mode = LOG_COLORS_ENABLED;
    } else if (common_option_value_is_off(value)) {
        // "-1" is accepted as a second spelling of "auto".
        mode = LOG_COLORS_DISABLED;
    } else if (value == "auto" || value == "-1") {
        mode = LOG_COLORS_AUTO;
    } else {
        throw std::invalid_argument(string_format("error: unknown value for --log-colors: '%s'\n", value.c_str()));
    }
    common_logger_set_color_mode(common_logger_instance(), mode);
}

// ctx.params is read only to print defaults in the help. The handlers capture nothing and receive
// the record to change as an argument, so they do not depend on locals of this function.
void common_options_register_logging(common_options_context & ctx) {
    const common_params & params = ctx.params;
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    add(common_option({"--log-disable"}, "Log disable",
                      [](common_params &) { common_logger_disable(common_logger_instance()); }));
    // c_str() points into value, and nothing in this row keeps that string alive after the handler
    // returns.
    add(common_option({"--log-file"}, "FNAME", "Log to file", [](common_params &, const std::string & value) {
            common_logger_set_file(common_logger_instance(), value.c_str());
        }).set_env("TARN_ARG_LOG_FILE"));
    add(common_option({"--log-jsonl"}, {"--no-log-jsonl"},
                      "Log as JSONL (one JSON object per line) to stdout, this also disables colored logging "
                      "(default: disabled)",
                      [](common_params &, bool v) { common_log_set_jsonl(v); })
            .set_env("TARN_ARG_LOG_JSONL"));
    add(common_option({"--log-prompts-dir"}, "PATH",
                      "Log prompts to directory (auto-created if not present; only used for debugging, default: "
                      "disabled)",
                      set_prompts_dir)
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--log-colors"}, "[on|off|auto]",
                      "Set colored logging ('on', 'off', or 'auto', default: 'auto')\n'auto' enables colors when "
                      "output is to a terminal",
                      set_log_colors)
            .set_env("TARN_ARG_LOG_COLORS"));
    // Takes no number, unlike --verbosity below, but writes the same two places, so "-v -lv 3"
    // ends at 3 and "-lv 3 -v" at INT_MAX.
    add(common_option({"-v", "--verbose", "--log-verbose"},
                      "Set verbosity level to infinity (i.e. log all messages, useful for debugging)",
                      [](common_params & p) {
                          // Messages above the threshold are dropped, and no int can exceed
                          // INT_MAX, so everything passes. The record and the logger hold separate
                          // copies and have to be set together, or they would disagree.
                          p.verbosity = INT_MAX;
                          common_log_set_threshold(INT_MAX);
                      }));
    // Only sets a flag in the record. No row here clears it again.
    add(common_option({"--offline"}, "Offline mode: forces use of cache, prevents network access",
                      [](common_params & p) { p.offline = true; })
            .set_env("TARN_ARG_OFFLINE")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // The default shown is the record's verbosity when the table is built, not the value after
    // parsing.
    add(common_option({"-lv", "--verbosity", "--log-verbosity"}, "N",
                      string_format("Set the verbosity threshold. Messages with a higher verbosity will be ignored. "
                                    "Values:\n - 0: generic output\n - 1: error\n - 2: warning\n - 3: info\n - 4: "
                                    "trace (more info)\n - 5: debug\n(default: %d)\n",
                                    params.verbosity),
                      [](common_params & p, int32_t n) {
                          p.verbosity = n;
                          common_log_set_threshold(n);
                      })
            .set_env("TARN_ARG_LOG_VERBOSITY"));
    add(common_option({"--log-prefix"}, {"--no-log-prefix"}, "Enable prefix in log messages",
                      [](common_params &, bool v) { common_logger_set_prefix(common_logger_instance(), v); })
            .set_env("TARN_ARG_LOG_PREFIX"));
    add(common_option({"--log-timestamps"}, {"--no-log-timestamps"}, "Enable timestamps in log messages",
                      [](common_params &, bool v) { common_logger_set_timestamps(common_logger_instance(), v); })
            .set_env("TARN_ARG_LOG_TIMESTAMPS"));
}
