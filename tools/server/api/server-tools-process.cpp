// Programs run for the tools. One poll loop feeds standard input, reads the output and drains a
// separate standard error, so that no pipe can fill up and block the child; a watchdog thread
// kills the child's process group at the time-out, and the loop stops reading shortly after it.
#include "server-tools-process.h"

#include "base/server-common.h"
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

const char * const TOOLS_IO_TRUNCATION_MARKER = "\n[output truncated]";

namespace {

using clock_type = std::chrono::steady_clock;

// Exit code of a run the server stopped (time-out or a callback asking to stop).
constexpr int STOPPED_EXIT_CODE = 99;
// How long output is still collected once the watchdog has killed the group.
constexpr auto KILL_GRACE = std::chrono::milliseconds(500);
// How often a run asks its keep_going predicate.
constexpr auto ALIVE_INTERVAL = std::chrono::milliseconds(100);
// Bigger reads than a page keep the cost per byte low on fast producers.
constexpr size_t READ_SIZE = 131072;
constexpr size_t PIPE_DEPTH = 1048576;
constexpr int READS_PER_POLL = 64;
// Captures whose cap reaches this are given their room at once, up to the limit.
constexpr size_t RESERVE_FROM = (size_t) 4 << 20;
constexpr uint64_t RESERVE_LIMIT = (uint64_t) 256 << 20;

// A child that has ended turns a write to its input into a broken pipe, which must not end the
// server: SIGPIPE is held back on this thread for the run, and one it raised is consumed.
class sigpipe_hold {
public:
    sigpipe_hold() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~sigpipe_hold() {
        if (!was_pending_) {
            const timespec zero = {0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_hold(const sigpipe_hold &) = delete;
    sigpipe_hold & operator=(const sigpipe_hold &) = delete;

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
};

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Watchdog of one run: kills the child at the deadline unless the run has finished first.
struct run_watchdog {
    run_watchdog(subprocess & p, std::mutex & m) : proc(p), kill_mutex(m) {}

    subprocess & proc;
    std::mutex & kill_mutex;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> fired{false};

    void watch(clock_type::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (cv.wait_until(lock, deadline, [this] { return done; })) {
            return;
        }
        fired.store(true);
        lock.unlock();
        std::lock_guard<std::mutex> kill_lock(kill_mutex);
        subprocess_terminate(proc);
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
};

// Passes output to the callback in whole UTF-8 characters: an unfinished sequence at the end of
// one read waits for the rest of it in the next.
struct chunk_feed {
    explicit chunk_feed(const tools_io_chunk_fn & fn) : on_chunk(fn) {}

    const tools_io_chunk_fn & on_chunk;
    std::string pending;

    bool feed(const char * data, size_t n, bool flush) {
        if (!on_chunk) {
            return true;
        }
        pending.append(data, n);
        const size_t whole = flush ? pending.size() : utf8_complete_prefix_len(pending);
        if (whole == 0) {
            return true;
        }
        const bool last = whole == pending.size();
        std::string piece = decode_process_output(last ? std::move(pending) : pending.substr(0, whole));
        if (last) {
            pending.clear();
            return on_chunk(piece);
        }
        pending.erase(0, whole);
        return on_chunk(piece);
    }
};

// Large captures get their room up front, where untouched pages cost nothing, and in huge pages
// where the system grants them: filling fresh memory page by page, and copying it on each growth,
// would cost more than reading the pipe.
void reserve_capture(std::string & buffer, uint64_t max_output) {
    const size_t want = (size_t) std::min<uint64_t>(max_output, RESERVE_LIMIT);
    if (want < RESERVE_FROM) {
        return;
    }
    try {
        buffer.reserve(want);
    } catch (const std::bad_alloc &) {
        return;   // ordinary growth then
    }
    const uintptr_t huge = (uintptr_t) 2 << 20;
    const uintptr_t begin = ((uintptr_t) buffer.data() + huge - 1) & ~(huge - 1);
    const uintptr_t end = ((uintptr_t) buffer.data() + want) & ~(huge - 1);
    if (end > begin) {
        madvise((void *) begin, end - begin, MADV_HUGEPAGE);
    }
}

}   // namespace

std::string decode_process_output(std::string text) { return text; }

tools_io_exec_result run_process(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                                 const tools_io_chunk_fn & on_chunk, bool merge_stderr, const std::string & working_dir,
                                 const std::string * stdin_data, const tools_io_alive_fn & keep_going) {
    tools_io_exec_result res;
    subprocess proc;
    const int32_t options = SUBPROCESS_OPTION_NO_WINDOW | SUBPROCESS_OPTION_NEW_PROCESS_GROUP |
                            (merge_stderr ? SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR : 0);
    // commands come from the model: they get no tokens or keys of the server
    if (!subprocess_create(proc, argv, options, subprocess_environment_without_secrets(), working_dir)) {
        res.output = "failed to spawn process";
        return res;
    }

    std::mutex kill_mutex;
    run_watchdog dog(proc, kill_mutex);
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::seconds(std::max(timeout_s, 0));
    std::thread watchdog;
    try {
        watchdog = std::thread([&dog, deadline] { dog.watch(deadline); });
    } catch (...) {
        subprocess_terminate(proc);
        subprocess_join(proc);
        throw;
    }

    sigpipe_hold hold;
    const std::string no_input;
    const std::string & input = stdin_data ? *stdin_data : no_input;
    size_t input_pos = 0;
    if (input.empty()) {
        subprocess_close_stdin(proc);
    } else {
        set_nonblocking(fileno(subprocess_stdin(proc)));
    }
    const int out_fd = fileno(subprocess_stdout(proc));
    int err_fd = merge_stderr ? -1 : fileno(subprocess_stderr(proc));
    bool out_open = true;
    set_nonblocking(out_fd);
    // a deeper pipe lets a fast producer run ahead of the reader: fewer wake-ups on both sides
    fcntl(out_fd, F_SETPIPE_SZ, (int) PIPE_DEPTH);
    if (err_fd >= 0) {
        set_nonblocking(err_fd);
    }

    std::string buffer;
    reserve_capture(buffer, max_output);
    chunk_feed feed(on_chunk);
    std::vector<char> piece(READ_SIZE);
    bool truncated = false;
    bool stopped = false;
    clock_type::time_point stop_reading_at = clock_type::time_point::max();
    clock_type::time_point next_alive_check = start + ALIVE_INTERVAL;

    while (out_open || err_fd >= 0) {
        if (keep_going && clock_type::now() >= next_alive_check) {
            next_alive_check = clock_type::now() + ALIVE_INTERVAL;
            if (!keep_going()) {
                std::lock_guard<std::mutex> lock(kill_mutex);
                subprocess_terminate(proc);
                stopped = true;
                break;
            }
        }
        if (dog.fired.load() && stop_reading_at == clock_type::time_point::max()) {
            stop_reading_at = clock_type::now() + KILL_GRACE;
        }
        if (clock_type::now() >= stop_reading_at) {
            break;
        }
        pollfd fds[3];
        nfds_t nfds = 0;
        FILE * in_file = subprocess_stdin(proc);
        if (in_file) {
            fds[nfds++] = {fileno(in_file), POLLOUT, 0};
        }
        if (out_open) {
            fds[nfds++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            fds[nfds++] = {err_fd, POLLIN, 0};
        }
        // a short wait, so that the watchdog's verdict is seen soon
        const int rc = poll(fds, nfds, 100);
        if (rc < 0 && errno != EINTR) {
            break;
        }
        if (rc <= 0) {
            continue;
        }
        for (nfds_t i = 0; i < nfds; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const int fd = fds[i].fd;
            if (in_file && fd == fileno(in_file)) {
                const ssize_t n = write(fd, input.data() + input_pos, input.size() - input_pos);
                if (n > 0) {
                    input_pos += (size_t) n;
                }
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_pos == input.size()) {
                    subprocess_close_stdin(proc);
                }
                continue;
            }
            // read until the pipe is empty (or a bounded number of times, so that the deadline is
            // looked at again) before polling again
            for (int reads = 0; reads < READS_PER_POLL; ++reads) {
                // Reads land in a small scratch piece that stays in cache and are appended from
                // there: one pass over the capture's memory, where reading into it directly would
                // need a second one to make room.
                const ssize_t n = read(fd, piece.data(), piece.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                        if (fd == out_fd) {
                            out_open = false;
                        } else {
                            err_fd = -1;
                        }
                    }
                    break;
                }
                if (fd != out_fd || truncated) {
                    continue;   // stderr kept apart, or past the cap: dropped
                }
                const size_t got = (size_t) n;
                if (buffer.size() + got > max_output) {
                    const size_t take = (size_t) (max_output - buffer.size());
                    buffer.append(piece.data(), take);
                    feed.feed(piece.data(), take, true);
                    truncated = true;
                    continue;
                }
                buffer.append(piece.data(), got);
                if (!feed.feed(piece.data(), got, false)) {
                    std::lock_guard<std::mutex> lock(kill_mutex);
                    subprocess_terminate(proc);
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                break;
            }
        }
        if (stopped) {
            break;
        }
    }
    if (!stopped && !truncated) {
        feed.feed(nullptr, 0, true);
    }

    dog.finish();
    watchdog.join();
    res.exit_code = subprocess_join(proc);
    res.timed_out = dog.fired.load();
    if (res.timed_out || stopped) {
        // the child may have ended by itself while a program it started held the run open
        res.exit_code = STOPPED_EXIT_CODE;
    }
    res.output = decode_process_output(std::move(buffer));
    res.truncated = truncated;
    if (truncated) {
        res.output += TOOLS_IO_TRUNCATION_MARKER;
    }
    subprocess_destroy(proc);
    return res;
}
