/*
 * Callers format a message straight into a slot of a ring, and one worker thread prints the slots
 * in order to the console and, when one is set, a log file. The ring indexes and the running state
 * are guarded by mtx; the file and the colour table are changed only while the worker is stopped,
 * since it reads them without a lock. Pausing and resuming happen under control, with mtx taken
 * inside it and never the other way round. The prefix, timestamp and JSON settings are copied into
 * each entry, so later changes leave queued messages as they were.
 */
#include "log.h"

#include "json.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

std::atomic<int32_t> common_log_verbosity_threshold{LOG_DEFAULT_THRESHOLD};

static bool g_log_jsonl = false;

void common_log_set_threshold(int32_t value) { common_log_verbosity_threshold.store(value, std::memory_order_relaxed); }

void common_log_set_jsonl(bool on) { g_log_jsonl = on; }

bool common_log_jsonl_enabled() { return g_log_jsonl; }

namespace {

// Equal indexes mean an empty ring, so one slot stays unused and at most 511 entries can wait.
constexpr size_t LOG_RING_SIZE = 512;
// Starting size of each text buffer; a longer message enlarges its slot, which then keeps the
// larger buffer.
constexpr size_t LOG_MSG_MIN_SIZE = 256;

enum log_color_role {
    COLOR_RESET,
    COLOR_RED,
    COLOR_GREEN,
    COLOR_YELLOW,
    COLOR_BLUE,
    COLOR_MAGENTA,
    COLOR_COUNT
};

// Indexed by log_color_role, so the order must match the enum.
const char * const k_color_codes[COLOR_COUNT] = {
    "\033[0m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m",
};

// One ring slot, reused again and again. A writer has to set all the flags, because the slot still
// holds what an earlier message or stop marker left there.
struct common_log_entry {
    common_log_level level = COMMON_LOG_LEVEL_NONE;
    std::vector<char> msg = std::vector<char>(LOG_MSG_MIN_SIZE, 0);
    // Microseconds since the logger was created; 0 means no time was recorded.
    int64_t timestamp = 0;
    bool is_end = false;
    bool prefix = false;
    bool jsonl = false;
    // The text is already a complete JSON object and is printed without wrapping; read only when
    // jsonl is set.
    bool raw = false;
};

int64_t system_clock_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

const char * level_json_name(common_log_level level) {
    switch (level) {
        case COMMON_LOG_LEVEL_NONE: return "none";
        case COMMON_LOG_LEVEL_DEBUG: return "debug";
        case COMMON_LOG_LEVEL_INFO: return "info";
        case COMMON_LOG_LEVEL_WARN: return "warn";
        case COMMON_LOG_LEVEL_ERROR: return "error";
        case COMMON_LOG_LEVEL_CONT: return "cont";
    }
    // Reached only by a value outside the enum.
    return "none";
}

}   // namespace

struct common_logger {
    std::mutex mtx;
    std::mutex control;   // serialises pause/resume and the setters built on them
    std::thread worker;
    std::condition_variable cv_posted;
    std::condition_variable cv_freed;

    FILE * file = nullptr;
    bool colors = false;
    bool prefix = false;
    bool timestamps = false;
    bool running = false;
    bool pausing = false;          // a pause waits for room for its stop marker
    bool disabled = false;         // disable is never undone, not even by flush
    bool writer_waiting = false;   // the writer thread sleeps on cv_posted

    int64_t t_start = 0;

    // Sized before the worker starts and not resized later, so the worker can hold references to
    // slots without the lock.
    std::vector<common_log_entry> entries;
    size_t head = 0;
    size_t tail = 0;
    // entries queued and entries the writer thread is done with, since creation: a flush waits
    // for the second to reach what the first was when it began
    uint64_t n_posted = 0;
    uint64_t n_done = 0;

    // Empty strings while colours are off, so print can use the table without testing the mode.
    const char * color[COLOR_COUNT] = {"", "", "", "", "", ""};

    common_logger_hooks hooks;

    int64_t now_us() const { return hooks.clock_us ? hooks.clock_us() : system_clock_us(); }

    // With head 0 and tail 511 the next index wraps to 0, and the ring counts as full.
    bool full() const { return (tail + 1) % LOG_RING_SIZE == head; }

    // In text mode a continuation goes to standard error, whatever stream the line before it used.
    FILE * console(const common_log_entry & e) const {
        const bool to_out = e.level == COMMON_LOG_LEVEL_NONE || e.jsonl;
        if (to_out) {
            return hooks.out ? hooks.out : stdout;
        }
        return hooks.err ? hooks.err : stderr;
    }

    void set_color_table(bool on) {
        colors = on;
        for (int i = 0; i < COLOR_COUNT; ++i) {
            color[i] = on ? k_color_codes[i] : "";
        }
    }

    // Waits for a free slot; false when the logger stops (the message is then dropped).
    bool wait_for_slot(std::unique_lock<std::mutex> & lk) {
        while (running) {
            // A pause waiting for its slot goes first; otherwise busy writers could keep taking
            // the room its stop marker needs.
            if (!full() && !pausing) {
                return true;
            }
            cv_freed.wait(lk);
        }
        return false;
    }

    // Call with mtx held and the slot at tail completely filled, because moving tail hands that
    // slot to the worker.
    void post() {
        tail = (tail + 1) % LOG_RING_SIZE;
        n_posted++;
        if (writer_waiting) {   // skip the signal while the writer thread is busy printing
            cv_posted.notify_one();
        }
    }

    void print(const common_log_entry & e, FILE * sink) const;
    void worker_loop();
    void start_worker();
    // pause_impl and resume_impl expect the caller to hold control but not mtx, which they lock
    // themselves.
    void pause_impl();
    void resume_impl();
    // Undoes a disable: a new output file or colour mode is a request to log again.
    void enable_impl() {
        std::lock_guard<std::mutex> lk(mtx);
        disabled = false;
    }
};

// A null sink selects the console stream that suits the entry.
void common_logger::print(const common_log_entry & e, FILE * sink) const {
    const bool to_console = sink == nullptr;
    if (to_console) {
        // The threshold may have dropped since the message was queued, or the caller may not have
        // tested it at all.
        if (e.level == COMMON_LOG_LEVEL_DEBUG && common_log_threshold() < LOG_LEVEL_DEBUG) {
            return;   // the same entry still reaches the file
        }
        sink = console(e);
    }
    const char * msg = e.msg.data();

    if (e.jsonl) {
        if (e.raw) {
            fprintf(sink, "%s\n", msg);
        } else {
            nlohmann::ordered_json j = nlohmann::ordered_json::object();
            j["type"] = "log";
            j["time"] = e.timestamp;
            j["level"] = level_json_name(e.level);
            j["msg"] = msg;
            // Bytes that are not valid UTF-8 are replaced; the default handling throws, and an
            // exception leaving the worker thread would end the process.
            const std::string line = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            fprintf(sink, "%s\n", line.c_str());
        }
        fflush(sink);
        return;
    }

    const bool has_level = e.level != COMMON_LOG_LEVEL_NONE && e.level != COMMON_LOG_LEVEL_CONT;
    if (has_level && e.prefix) {
        if (e.timestamp != 0) {
            // Minutes, seconds, milliseconds, microseconds: 83456789 prints as 1.23.456.789.
            fprintf(sink, "%s%d.%02d.%03d.%03d%s ", color[COLOR_BLUE], (int) (e.timestamp / 60000000),
                    (int) (e.timestamp / 1000000 % 60), (int) (e.timestamp / 1000 % 1000), (int) (e.timestamp % 1000),
                    color[COLOR_RESET]);
        }
        // Only the info letter resets its colour at once. The other levels leave it on so that the
        // message is coloured too, and the reset follows the text.
        switch (e.level) {
            case COMMON_LOG_LEVEL_DEBUG: fprintf(sink, "%sD %s", color[COLOR_YELLOW], ""); break;
            case COMMON_LOG_LEVEL_INFO: fprintf(sink, "%sI %s", color[COLOR_GREEN], color[COLOR_RESET]); break;
            case COMMON_LOG_LEVEL_WARN: fprintf(sink, "%sW %s", color[COLOR_MAGENTA], ""); break;
            case COMMON_LOG_LEVEL_ERROR: fprintf(sink, "%sE %s", color[COLOR_RED], ""); break;
            default: break;
        }
    }
    const size_t len = strlen(msg);
    // Trailing newlines are split off so that the reset lands before them: a text of length 4
    // ending in two newlines gives k = 2, and prints two characters, the reset, then the newlines.
    size_t k = 0;
    while (k < len && msg[len - 1 - k] == '\n') {
        ++k;
    }
    const bool resets =
        e.level == COMMON_LOG_LEVEL_DEBUG || e.level == COMMON_LOG_LEVEL_WARN || e.level == COMMON_LOG_LEVEL_ERROR;
    fprintf(sink, "%.*s%s%s", (int) (len - k), msg, resets ? color[COLOR_RESET] : "", msg + (len - k));
    fflush(sink);
}

// Takes everything queued as one batch, prints it without the lock, then frees its slots together.
// Writers can queue meanwhile, as full() keeps tail from reaching head, which stays put until the
// batch is done.
void common_logger::worker_loop() {
    while (true) {
        std::unique_lock<std::mutex> lk(mtx);
        while (head == tail) {
            // Set in the same hold of mtx that found the ring empty, so no writer can post in
            // between and skip the signal.
            writer_waiting = true;
            cv_posted.wait(lk);
            writer_waiting = false;
        }
        size_t i = head;
        const size_t end = tail;
        lk.unlock();

        bool stop = false;
        while (i != end) {
            const common_log_entry & e = entries[i];
            i = (i + 1) % LOG_RING_SIZE;
            if (e.is_end) {
                // The index has already passed the marker, so its slot is freed and counted too,
                // matching the count made by post.
                stop = true;
                break;
            }
            if (hooks.before_print) {
                hooks.before_print();
            }
            print(e, nullptr);
            if (file != nullptr) {
                print(e, file);
            }
        }

        lk.lock();
        // Counted before head moves, and right across the wrap: from head 510 to i = 3 it is (3 +
        // 512 - 510) % 512 = 5.
        n_done += (i + LOG_RING_SIZE - head) % LOG_RING_SIZE;
        head = i;
        // Writers, a pause and a flush wait on this one condition for different things, so all
        // must wake.
        cv_freed.notify_all();
        lk.unlock();
        if (stop) {
            return;
        }
    }
}

// The previous worker must have been moved out first, since assigning over a joinable thread ends
// the process.
void common_logger::start_worker() {
    running = true;
    worker = std::thread([this] { worker_loop(); });
}

void common_logger::pause_impl() {
    std::thread joinable;
    {
        std::unique_lock<std::mutex> lk(mtx);
        if (!running) {
            return;
        }
        // Take a slot like a writer would, so that the stop marker never fills the ring: with
        // head == tail the writer thread would see an empty ring and miss the waiting entries.
        pausing = true;
        while (full()) {
            cv_freed.wait(lk);
        }
        pausing = false;
        // From here writers give up in wait_for_slot, so nothing can be queued behind the marker.
        running = false;
        auto & e = entries[tail];
        e.is_end = true;
        post();
        cv_freed.notify_all();
        joinable = std::move(worker);
    }
    // Joined outside mtx, which the worker still needs to fetch and free its last batch.
    if (joinable.joinable()) {
        joinable.join();
    }
}

void common_logger::resume_impl() {
    std::lock_guard<std::mutex> lk(mtx);
    if (running || disabled) {
        return;
    }
    start_worker();
}

static common_logger * logger_new(const common_logger_hooks & hooks) {
    auto * log = new common_logger();
    log->hooks = hooks;
    log->entries.resize(LOG_RING_SIZE);
    // Reads the clock through the hooks, so they must be in place first.
    log->t_start = log->now_us();
    std::lock_guard<std::mutex> lk(log->mtx);
    log->start_worker();
    return log;
}

common_logger * common_logger_instance() {
    // Initialisation of a local static runs once even if several threads arrive first together;
    // the others wait for it.
    static common_logger * instance = [] {
        common_logger * log = logger_new(common_logger_hooks{});
        common_logger_set_colors(log, common_colors_wanted());
        return log;
    }();
    return instance;
}

// logger_new has already started the worker, so it is paused while the colour table changes. The
// colours follow hooks.colors alone, without a look at the terminal.
common_logger * common_logger_create(const common_logger_hooks & hooks) {
    common_logger * log = logger_new(hooks);
    std::lock_guard<std::mutex> ctl(log->control);
    log->pause_impl();
    log->set_color_table(hooks.colors);
    log->resume_impl();
    return log;
}

// No other thread may still be using the logger. The inner block ends before the delete, so that
// control is unlocked while it still exists.
void common_logger_free(common_logger * log) {
    if (log == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> ctl(log->control);
        log->pause_impl();
        if (log->file != nullptr) {
            fclose(log->file);
            log->file = nullptr;
        }
    }
    delete log;
}

// Formats in place under mtx, so the worker cannot see a half-written slot. Blocks while the ring
// is full and drops the message when the logger is stopped.
void common_logger_vwrite(common_logger * log, common_log_level level, const char * fmt, va_list args) {
    std::unique_lock<std::mutex> lk(log->mtx);
    if (!log->wait_for_slot(lk)) {
        return;
    }
    common_log_entry & e = log->entries[log->tail];

    va_list args_copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(args_copy, args);
    const int n = vsnprintf(e.msg.data(), e.msg.size(), fmt, args);
    // The returned length leaves out the terminator: 255 characters fit in 256 bytes, while 256
    // need a resize to 257 and a second pass.
    if (n >= 0 && (size_t) n >= e.msg.size()) {
        e.msg.resize((size_t) n + 1);
        vsnprintf(e.msg.data(), e.msg.size(), fmt, args_copy);
    } else if (n < 0) {
        e.msg[0] = '\0';   // an encoding error: keep the slot a valid empty text
    }
    va_end(args_copy);

    e.is_end = false;
    e.level = level;
    e.prefix = log->prefix;
    e.jsonl = g_log_jsonl;
    e.raw = false;
    e.timestamp = log->timestamps ? log->now_us() - log->t_start : 0;
    log->post();
}

void common_logger_write(common_logger * log, common_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    common_logger_vwrite(log, level, fmt, args);
    va_end(args);
}

void common_logger_write_json(common_logger * log, const std::string & type, const common_json & data) {
    if (!g_log_jsonl) {
        return;
    }
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["type"] = type;
    obj["data"] = static_cast<const nlohmann::ordered_json &>(data);
    // Serialised before mtx is taken, so a large object does not hold up other writers.
    const std::string text = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    std::unique_lock<std::mutex> lk(log->mtx);
    if (!log->wait_for_slot(lk)) {
        return;
    }
    common_log_entry & e = log->entries[log->tail];
    if (e.msg.size() < text.size() + 1) {
        e.msg.resize(text.size() + 1);
    }
    // The terminator is copied too; a reused buffer may hold a longer, older text behind it.
    std::memcpy(e.msg.data(), text.c_str(), text.size() + 1);
    e.level = COMMON_LOG_LEVEL_NONE;
    e.timestamp = 0;
    e.is_end = false;
    e.prefix = false;
    e.jsonl = true;
    e.raw = true;
    log->post();
}

void common_logger_pause(common_logger * log) {
    std::lock_guard<std::mutex> ctl(log->control);
    log->pause_impl();
}

void common_logger_resume(common_logger * log) {
    std::lock_guard<std::mutex> ctl(log->control);
    log->resume_impl();
}

void common_logger_flush(common_logger * log) {
    std::lock_guard<std::mutex> ctl(log->control);
    {
        // A running writer thread is waited for, not stopped: a pause would drop what other
        // threads write meanwhile. (Pauses take the control lock, so it keeps running.)
        std::unique_lock<std::mutex> lk(log->mtx);
        if (log->running) {
            // Fixed here so that steady writing cannot prolong the wait: with 40 posted it ends
            // once 40 are done, even if 60 are queued by then.
            const uint64_t target = log->n_posted;
            log->cv_freed.wait(lk, [&] { return log->n_done >= target; });
            return;
        }
    }
    // paused: starts the writer thread again (not after a disable)
    log->pause_impl();
    log->resume_impl();
}

void common_logger_disable(common_logger * log) {
    std::lock_guard<std::mutex> ctl(log->control);
    log->pause_impl();
    std::lock_guard<std::mutex> lk(log->mtx);
    log->disabled = true;
}

// Messages queued earlier still go to the old file, because the pause drains them first. If
// opening fails, file stays null and printing goes on to the console. A paused logger is running
// again afterwards.
void common_logger_set_file(common_logger * log, const char * path) {
    std::lock_guard<std::mutex> ctl(log->control);
    log->pause_impl();
    if (log->file != nullptr) {
        fclose(log->file);
        log->file = nullptr;
    }
    if (path != nullptr) {
        log->file = fopen(path, "w");
    }
    log->enable_impl();
    log->resume_impl();
}

void common_logger_set_colors(common_logger * log, bool on) {
    std::lock_guard<std::mutex> ctl(log->control);
    log->pause_impl();
    log->set_color_table(on && common_console_enable_vt());
    log->enable_impl();
    log->resume_impl();
}

void common_logger_set_color_mode(common_logger * log, int mode) {
    if (mode == LOG_COLORS_AUTO) {
        common_logger_set_colors(log, common_colors_wanted());
        return;
    }
    if (mode == LOG_COLORS_DISABLED) {
        std::lock_guard<std::mutex> ctl(log->control);
        log->pause_impl();
        log->set_color_table(false);
        log->enable_impl();
        log->resume_impl();
        return;
    }
    // Auto and disabled have returned above, so only the enabled mode may arrive here.
    int colors = mode;
    NABLA_ASSERT(colors == LOG_COLORS_ENABLED);
    common_logger_set_colors(log, true);
}

bool common_logger_colors_enabled(common_logger * log) {
    std::lock_guard<std::mutex> lk(log->mtx);
    return log->colors;
}

bool common_log_get_colors(common_logger * log) { return common_logger_colors_enabled(log); }

// Needs no pause: writers copy the flag into their entry under the same mutex.
void common_logger_set_prefix(common_logger * log, bool on) {
    std::lock_guard<std::mutex> lk(log->mtx);
    log->prefix = on;
}

void common_logger_set_timestamps(common_logger * log, bool on) {
    std::lock_guard<std::mutex> lk(log->mtx);
    log->timestamps = on;
}

// Library info ranks as trace, so the default threshold of 3 drops it (4 > 3) while warnings (2)
// pass. Continuations rank the same, so the rest of a hidden info line is hidden with it.
void common_log_library_callback(enum nabla_log_level level, const char * text, void * user_data) {
    (void) user_data;
    int32_t verbosity = 0;
    switch ((int) level) {
        case COMMON_LOG_LEVEL_DEBUG: verbosity = LOG_LEVEL_DEBUG; break;
        case COMMON_LOG_LEVEL_INFO: verbosity = LOG_LEVEL_TRACE; break;
        case COMMON_LOG_LEVEL_WARN: verbosity = LOG_LEVEL_WARN; break;
        case COMMON_LOG_LEVEL_ERROR: verbosity = LOG_LEVEL_ERROR; break;
        case COMMON_LOG_LEVEL_CONT: verbosity = LOG_LEVEL_TRACE; break;
        default: verbosity = LOG_LEVEL_OUTPUT; break;
    }
    if (verbosity > common_log_threshold()) {
        return;
    }
    // a level outside the table would index nothing sensible: print it as plain output
    const int lv = (int) level;
    const common_log_level out =
        (lv >= COMMON_LOG_LEVEL_NONE && lv <= COMMON_LOG_LEVEL_CONT) ? (common_log_level) lv : COMMON_LOG_LEVEL_NONE;
    // Passed as an argument, not as the format, so percent signs in the text print unchanged.
    common_logger_write(common_logger_instance(), out, "%s", text);
}

// An empty NO_COLOR counts as unset, and one terminal among the two streams is enough.
bool common_colors_wanted() {
    const char * no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && no_color[0] != '\0') {
        return false;
    }
    const char * term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        return false;
    }
    return isatty(STDOUT_FILENO) || isatty(STDERR_FILENO);
}

bool common_console_enable_vt() { return true; }
