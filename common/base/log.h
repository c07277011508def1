// The process-wide asynchronous logger: callers format into a fixed ring of entries, one writer
// thread prints them to the console and an optional log file, as text lines or JSON lines.
#pragma once

#include "nabla.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

struct common_json;

// Same numbering as the log callbacks of the tensor and model libraries.
enum common_log_level : int32_t {
    COMMON_LOG_LEVEL_NONE = 0,   // plain output, standard output, no prefix
    COMMON_LOG_LEVEL_DEBUG = 1,
    COMMON_LOG_LEVEL_INFO = 2,
    COMMON_LOG_LEVEL_WARN = 3,
    COMMON_LOG_LEVEL_ERROR = 4,
    COMMON_LOG_LEVEL_CONT = 5,   // continues the previous line
};

// Verbosity scale of the threshold (also the help text of --verbosity).
#define LOG_LEVEL_OUTPUT 0
#define LOG_LEVEL_ERROR  1
#define LOG_LEVEL_WARN   2
#define LOG_LEVEL_INFO   3
#define LOG_LEVEL_TRACE  4
#define LOG_LEVEL_DEBUG  5

#define LOG_DEFAULT_THRESHOLD 3

// Colour modes of common_logger_set_color_mode.
#define LOG_COLORS_AUTO     -1
#define LOG_COLORS_DISABLED 0
#define LOG_COLORS_ENABLED  1

struct common_logger;

// The process-wide threshold: a suppressed call costs one relaxed load and one comparison. It may
// change while other threads log (a test's log capture, a verbosity change); a call that races with
// the change follows either value.
extern std::atomic<int32_t> common_log_verbosity_threshold;

inline int32_t common_log_threshold() { return common_log_verbosity_threshold.load(std::memory_order_relaxed); }
void common_log_set_threshold(int32_t value);

void common_log_set_jsonl(bool on);
bool common_log_jsonl_enabled();

// The process-wide logger, created (writer thread running) on first use and never destroyed.
common_logger * common_logger_instance();

void common_logger_write(common_logger * log, common_log_level level, const char * fmt, ...)
    NABLA_ATTRIBUTE_FORMAT(3, 4);
void common_logger_vwrite(common_logger * log, common_log_level level, const char * fmt, va_list args);

// Queues {"type": type, "data": data} as one raw JSON line; does nothing unless JSON-lines mode is on.
void common_logger_write_json(common_logger * log, const std::string & type, const common_json & data);

// Pause stops the writer thread after everything queued has been printed; messages written while
// paused are dropped. Flush returns once everything queued before it has been printed, without
// stopping a running writer thread (messages other threads write meanwhile are kept); on a paused
// logger it is pause then resume. Disable is a pause that pause, resume and flush do not undo;
// setting the file or the colours afterwards starts the writer again.
void common_logger_pause(common_logger * log);
void common_logger_resume(common_logger * log);
void common_logger_flush(common_logger * log);
void common_logger_disable(common_logger * log);

// Opens path with "w" (truncating) after closing the current file; null closes it. Failures are silent.
void common_logger_set_file(common_logger * log, const char * path);

void common_logger_set_color_mode(common_logger * log, int mode);   // LOG_COLORS_*
void common_logger_set_colors(common_logger * log, bool on);
bool common_logger_colors_enabled(common_logger * log);
bool common_log_get_colors(common_logger * log);   // same as common_logger_colors_enabled

void common_logger_set_prefix(common_logger * log, bool on);
void common_logger_set_timestamps(common_logger * log, bool on);

// Log callback for the tensor and model libraries; maps library levels onto the threshold scale.
void common_log_library_callback(enum nabla_log_level level, const char * text, void * user_data);

// NO_COLOR, TERM=dumb and whether standard output or standard error is a terminal.
bool common_colors_wanted();
// Terminals on this platform interpret escape sequences as they are; always true.
bool common_console_enable_vt();

// Seams for tests and benchmarks: a private logger with its own console streams and clock.
struct common_logger_hooks {
    FILE * out = nullptr;                 // stands in for standard output (null: the real one)
    FILE * err = nullptr;                 // stands in for standard error (null: the real one)
    std::function<int64_t()> clock_us;    // system clock in microseconds (empty: the real one)
    std::function<void()> before_print;   // run by the writer thread before each entry it prints
    bool colors = false;
};
common_logger * common_logger_create(const common_logger_hooks & hooks);
void common_logger_free(common_logger * log);   // pauses, closes the file, frees

// Call-site macros: the threshold test comes before any argument is evaluated or formatted.
#define LOG_TMPL(level, verbosity, ...)                                          \
    do {                                                                         \
        if ((verbosity) <= common_log_threshold()) {                             \
            common_logger_write(common_logger_instance(), (level), __VA_ARGS__); \
        }                                                                        \
    } while (0)

#define LOG(...)     LOG_TMPL(COMMON_LOG_LEVEL_NONE, LOG_LEVEL_OUTPUT, __VA_ARGS__)
#define LOG_ERR(...) LOG_TMPL(COMMON_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, __VA_ARGS__)
#define LOG_WRN(...) LOG_TMPL(COMMON_LOG_LEVEL_WARN, LOG_LEVEL_WARN, __VA_ARGS__)
#define LOG_INF(...) LOG_TMPL(COMMON_LOG_LEVEL_INFO, LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_TRC(...) LOG_TMPL(COMMON_LOG_LEVEL_INFO, LOG_LEVEL_TRACE, __VA_ARGS__)
#define LOG_DBG(...) LOG_TMPL(COMMON_LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, __VA_ARGS__)
#define LOG_CNT(...) LOG_TMPL(COMMON_LOG_LEVEL_CONT, LOG_LEVEL_INFO, __VA_ARGS__)

// Tagged lines: a five-character tag, then the calling function's name cut or right-aligned to
// 12 columns. LOG_TAGGED(LOG_INF, "srv  ", "loaded %d\n", n) -> "srv        fn_name: loaded 3".
#define LOG_TAGGED(LOGGER, tag, fmt, ...) LOGGER(tag "%12.*s: " fmt, 12, __func__, ##__VA_ARGS__)

#define CMN_ERR(fmt, ...) LOG_TAGGED(LOG_ERR, "cmn  ", fmt, ##__VA_ARGS__)
#define CMN_WRN(fmt, ...) LOG_TAGGED(LOG_WRN, "cmn  ", fmt, ##__VA_ARGS__)
#define CMN_INF(fmt, ...) LOG_TAGGED(LOG_INF, "cmn  ", fmt, ##__VA_ARGS__)
#define CMN_TRC(fmt, ...) LOG_TAGGED(LOG_TRC, "cmn  ", fmt, ##__VA_ARGS__)
#define CMN_DBG(fmt, ...) LOG_TAGGED(LOG_DBG, "cmn  ", fmt, ##__VA_ARGS__)
