// The asynchronous logger: exact output bytes, the ring under load, pause/flush/disable,
// the log file, JSON lines and the library callback's thresholds.
#include "base/json.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_all(FILE * f) {
    // Written data may still sit in the stream's buffer, and C requires a flush or a reposition
    // between writing and reading the same stream.
    fflush(f);
    std::string out;
    // Each call returns everything since the file was created, not just what is new. Reading to
    // the end also leaves the position where later output is appended.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    return out;
}

std::string read_path(const std::string & path) {
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // The marker tells a missing file from an empty one when a test compares the content.
        return "<missing>";
    }
    std::string s = read_all(f);
    fclose(f);
    return s;
}

// The process id keeps parallel runs apart. Nothing deletes the file automatically, so each test
// removes its own.
std::string temp_path(const char * stem) { return testing::TempDir() + stem + "-" + std::to_string(getpid()); }

// A private logger writing its console streams into temporary files, with a settable clock.
struct captured_logger {
    // The system deletes these files when they are closed, so a failing test leaves none behind.
    FILE * out = tmpfile();
    FILE * err = tmpfile();
    // Time in microseconds, read by the logger through a hook. It is atomic because a test may
    // move it while the logger's own thread is running.
    std::atomic<int64_t> now{1000000000};
    std::mutex stall_mtx;
    std::condition_variable stall_cv;
    bool stalled = false;
    // Counts the threads currently inside the hook, so that a test can tell when the printing
    // thread has really stopped there.
    std::atomic<int> in_hook{0};
    common_logger * log = nullptr;

    explicit captured_logger(bool colors = false) {
        common_logger_hooks h;
        h.out = out;
        h.err = err;
        h.colors = colors;
        h.clock_us = [this] { return now.load(); };
        // Called before an entry is printed. While stalled is set, it holds the printing thread at
        // this point, which lets a test fill the ring with a known number of entries.
        h.before_print = [this] {
            std::unique_lock<std::mutex> lk(stall_mtx);
            ++in_hook;
            // Wakes wait_in_hook, which waits on the same condition variable for in_hook to rise.
            stall_cv.notify_all();
            // Waiting gives up the mutex, so stall, release and wait_in_hook can still take it
            // while the printing thread is held.
            stall_cv.wait(lk, [this] { return !stalled; });
            --in_hook;
        };
        // Created last because the hooks use the members above and may be called from the logger's
        // own thread from now on.
        log = common_logger_create(h);
    }
    ~captured_logger() {
        // A printing thread still held in the hook could not finish, so it is let go before the
        // logger is freed. The streams are closed only after that, because the logger writes to
        // them.
        release();
        common_logger_free(log);
        fclose(out);
        fclose(err);
    }
    void stall() {
        std::lock_guard<std::mutex> lk(stall_mtx);
        // Takes effect at the next passage through the hook. An entry that has already passed it
        // is still printed.
        stalled = true;
    }
    void release() {
        std::lock_guard<std::mutex> lk(stall_mtx);
        stalled = false;
        stall_cv.notify_all();
    }
    void wait_in_hook() {
        // Call this after stall and a write. Without the stall, the printing thread may enter and
        // leave the hook before this thread looks, and the wait might not end.
        std::unique_lock<std::mutex> lk(stall_mtx);
        stall_cv.wait(lk, [this] { return in_hook.load() > 0; });
    }
    std::string out_text() {
        // Printing happens on another thread, so the queue has to be emptied before the file is
        // read.
        common_logger_flush(log);
        return read_all(out);
    }
    std::string err_text() {
        common_logger_flush(log);
        return read_all(err);
    }
};

// Restores the process-wide settings that the tests change.
struct LogTest : testing::Test {
    // Threshold and JSON mode belong to the process and not to one logger. Setting them on both
    // sides keeps a test independent of what ran before it and leaves nothing behind for the next.
    void SetUp() override {
        common_log_set_threshold(LOG_DEFAULT_THRESHOLD);
        common_log_set_jsonl(false);
    }
    void TearDown() override {
        common_log_set_threshold(LOG_DEFAULT_THRESHOLD);
        common_log_set_jsonl(false);
    }
};

}   // namespace

TEST_F(LogTest, ExactBytes) {
    struct line_case {
        const char * name;
        bool prefix, timestamps, colors, jsonl;
        int32_t threshold;
        // Microseconds between the creation of the logger and the message, applied by moving the
        // settable clock.
        int64_t elapsed_us;
        common_log_level level;
        std::string msg;
        std::string want_out, want_err;
    };
    const std::string tagged =
        "cmn  " + std::string("common_init_") + ": free memory is below the target\n";   // 12-column cut
    // Timestamps read minutes, seconds, milliseconds and microseconds: 512034 gives 0.00.512.034.
    // For 3723004005 the 3723 seconds are 62 minutes and 3 seconds, hence 62.03.004.005. Levels
    // none and JSON lines go to standard output, the others to standard error.
    const std::vector<line_case> cases = {
        {"warning with prefix and timestamp", true, true, false, false, 3, 512034, COMMON_LOG_LEVEL_WARN, tagged, "",
         "0.00.512.034 W " + tagged},
        {"minutes are not wrapped into hours", true, true, false, false, 3, 3723004005, COMMON_LOG_LEVEL_INFO, "x\n",
         "", "62.03.004.005 I x\n"},
        {"timestamp taken at 0 is not printed", true, true, false, false, 3, 0, COMMON_LOG_LEVEL_ERROR, "e\n", "",
         "E e\n"},
        {"prefix off: neither timestamp nor letter", false, true, false, false, 3, 5, COMMON_LOG_LEVEL_WARN, "w\n", "",
         "w\n"},
        {"output and cont never carry a prefix", true, true, false, false, 3, 7, COMMON_LOG_LEVEL_NONE, "o\n", "o\n",
         ""},
        {"cont", true, true, false, false, 3, 7, COMMON_LOG_LEVEL_CONT, "...", "", "..."},
        {"no newline is added", true, false, false, false, 3, 0, COMMON_LOG_LEVEL_INFO, "abc", "", "I abc"},
        {"info colours: reset after the letter only", true, true, true, false, 3, 1001002, COMMON_LOG_LEVEL_INFO,
         "hi\n", "", "\033[34m0.01.001.002\033[0m \033[32mI \033[0mhi\n"},
        {"warn colour runs to the end of the text", true, false, true, false, 3, 0, COMMON_LOG_LEVEL_WARN, "w\n", "",
         "\033[35mW w\033[0m\n"},
        {"error reset lands before both newlines", true, false, true, false, 3, 0, COMMON_LOG_LEVEL_ERROR, "oops\n\n",
         "", "\033[31mE oops\033[0m\n\n"},
        {"debug shown at threshold 5", true, false, true, false, 5, 0, COMMON_LOG_LEVEL_DEBUG, "d\n", "",
         "\033[33mD d\033[0m\n"},
        {"debug hidden on the console below 5", true, false, false, false, 4, 0, COMMON_LOG_LEVEL_DEBUG, "d\n", "", ""},
        {"colours without prefix: only the reset", false, false, true, false, 3, 0, COMMON_LOG_LEVEL_ERROR, "e\n", "",
         "e\033[0m\n"},
        {"json line, keys in order, on standard output", true, true, true, true, 3, 512034, COMMON_LOG_LEVEL_WARN,
         "hi\n", "{\"type\":\"log\",\"time\":512034,\"level\":\"warn\",\"msg\":\"hi\\n\"}\n", ""},
        {"json: time 0 with timestamps off, newline added", true, false, false, true, 3, 99, COMMON_LOG_LEVEL_NONE, "o",
         "{\"type\":\"log\",\"time\":0,\"level\":\"none\",\"msg\":\"o\"}\n", ""},
        {"json: invalid UTF-8 becomes U+FFFD, non-ASCII unescaped", false, false, false, true, 3, 0,
         COMMON_LOG_LEVEL_ERROR, "a\xff\xc3\xa9",
         "{\"type\":\"log\",\"time\":0,\"level\":\"error\",\"msg\":\"a\xef\xbf\xbd\xc3\xa9\"}\n", ""},
        {"json: cont level name", false, false, false, true, 3, 0, COMMON_LOG_LEVEL_CONT, "c",
         "{\"type\":\"log\",\"time\":0,\"level\":\"cont\",\"msg\":\"c\"}\n", ""},
        {"json: debug level name", false, false, false, true, 5, 0, COMMON_LOG_LEVEL_DEBUG, "d",
         "{\"type\":\"log\",\"time\":0,\"level\":\"debug\",\"msg\":\"d\"}\n", ""},
        {"json: info level name", false, false, false, true, 3, 0, COMMON_LOG_LEVEL_INFO, "i",
         "{\"type\":\"log\",\"time\":0,\"level\":\"info\",\"msg\":\"i\"}\n", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are made before the logger exists, so it works under them from its first
        // message.
        common_log_set_threshold(c.threshold);
        common_log_set_jsonl(c.jsonl);
        captured_logger cap(c.colors);
        common_logger_set_prefix(cap.log, c.prefix);
        common_logger_set_timestamps(cap.log, c.timestamps);
        // The logger was created at 1000000000, so adding elapsed_us makes that the time since its
        // start. Moving the clock before creation would shift the start too and give 0.
        cap.now = 1000000000 + c.elapsed_us;
        // Only the first case takes this branch. The precision of 12 cuts
        // "common_init_from_params" to "common_init_", as the expected text has it.
        if (c.level == COMMON_LOG_LEVEL_WARN && c.msg == tagged) {
            // the call-site convention: tag, then the function name in 12 columns
            common_logger_write(cap.log, c.level, "cmn  %12.*s: %s\n", 12, "common_init_from_params",
                                "free memory is below the target");
        } else {
            // The text goes through "%s" so that a percent sign in it would not be read as a
            // format.
            common_logger_write(cap.log, c.level, "%s", c.msg.c_str());
        }
        EXPECT_EQ(cap.out_text(), c.want_out);
        EXPECT_EQ(cap.err_text(), c.want_err);
    }
}

TEST_F(LogTest, ShortFunctionNamesAreRightAligned) {
    captured_logger cap;
    // Here 12 is both minimum width and maximum length. "init" has 4 letters, so 8 spaces are put
    // before it, after the two that follow "srv".
    common_logger_write(cap.log, COMMON_LOG_LEVEL_INFO, "srv  %12.*s: %s", 12, "init", "ok\n");
    EXPECT_EQ(cap.err_text(), "srv          init: ok\n");
}

TEST_F(LogTest, LongMessagesArePrintedWholeAndSlotsGrow) {
    captured_logger cap;
    // With its newline this is 5001 bytes, well beyond the initial size of a slot, so the message
    // has to make its slot grow.
    std::string big(5000, 'x');
    big += "\n";
    for (int i = 0; i < 3; ++i) {   // the same slots are reused at their grown size
        common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "%s", big.c_str());
        // A short message follows each long one, which would show leftovers of the long text or a
        // wrong order.
        common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "short\n");
    }
    std::string want;
    for (int i = 0; i < 3; ++i) {
        want += big + "short\n";
    }
    EXPECT_EQ(cap.out_text(), want);
}

TEST_F(LogTest, DebugGoesToTheFileButNotTheConsoleAtThreshold3) {
    const std::string path = temp_path("log-debug");
    captured_logger cap;
    common_logger_set_prefix(cap.log, true);
    common_logger_set_file(cap.log, path.c_str());
    common_logger_write(cap.log, COMMON_LOG_LEVEL_DEBUG, "hidden %d\n", 1);
    common_logger_write(cap.log, COMMON_LOG_LEVEL_INFO, "shown\n");
    // Reading the console text first also flushes the logger. read_path does not flush, so
    // checking the file before this could miss queued messages.
    EXPECT_EQ(cap.err_text(), "I shown\n");
    EXPECT_EQ(read_path(path), "D hidden 1\nI shown\n");
    // Detaching the file closes it before it is removed.
    common_logger_set_file(cap.log, nullptr);
    std::remove(path.c_str());
}

TEST_F(LogTest, FileIsTruncatedClosedAndGetsColourCodes) {
    const std::string a = temp_path("log-file-a");
    {
        // The file gets earlier content so that the comparison below proves it was truncated when
        // opened, not appended to.
        FILE * f = fopen(a.c_str(), "w");
        fputs("old content\n", f);
        fclose(f);
    }
    captured_logger cap(true);
    common_logger_set_prefix(cap.log, true);
    common_logger_set_file(cap.log, a.c_str());
    common_logger_write(cap.log, COMMON_LOG_LEVEL_WARN, "one\n");
    common_logger_set_file(cap.log, nullptr);   // closes a
    common_logger_write(cap.log, COMMON_LOG_LEVEL_WARN, "two\n");
    common_logger_flush(cap.log);
    // The second warning was written after the file was closed, so only the first may appear here,
    // with the same colour codes as on the console.
    EXPECT_EQ(read_path(a), "\033[35mW one\033[0m\n");
    EXPECT_EQ(read_all(cap.err), "\033[35mW one\033[0m\n\033[35mW two\033[0m\n");

    // an unopenable path is silent; the console still works
    common_logger_set_file(cap.log, "/nonexistent-dir/x/log.txt");
    // Level none goes to standard output, which nothing in this test has used so far, so the text
    // read back is this message alone.
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "three\n");
    EXPECT_EQ(cap.out_text(), "three\n");
    std::remove(a.c_str());
}

TEST_F(LogTest, WriteJsonOnlyInJsonMode) {
    captured_logger cap;
    // The accent is given as a JSON escape and must come out as the two UTF-8 bytes c3 a9. The
    // keys keep their order, "b" before "a".
    common_json data = common_json::parse(R"({"b":1,"a":"\u00e9"})");
    common_logger_write_json(cap.log, "fit_memory_breakdown", data);
    // Outside JSON mode the call must write nothing at all, not even a plain-text form.
    EXPECT_EQ(cap.out_text(), "");
    common_log_set_jsonl(true);
    common_logger_write_json(cap.log, "fit_memory_breakdown", data);
    EXPECT_EQ(cap.out_text(), "{\"type\":\"fit_memory_breakdown\",\"data\":{\"b\":1,\"a\":\"\xc3\xa9\"}}\n");
    EXPECT_EQ(cap.err_text(), "");
}

TEST_F(LogTest, ColourModes) {
    captured_logger cap(true);
    EXPECT_TRUE(common_logger_colors_enabled(cap.log));
    common_logger_set_color_mode(cap.log, LOG_COLORS_DISABLED);
    // Both query functions are used in this test and have to agree on the same setting.
    EXPECT_FALSE(common_log_get_colors(cap.log));
    common_logger_set_color_mode(cap.log, LOG_COLORS_ENABLED);
    EXPECT_TRUE(common_log_get_colors(cap.log));
    common_logger_write(cap.log, COMMON_LOG_LEVEL_ERROR, "e\n");
    // The prefix is off for this logger, so no opening colour is printed and only the reset
    // remains.
    EXPECT_EQ(cap.err_text(), "e\033[0m\n");
    common_logger_set_color_mode(cap.log, LOG_COLORS_AUTO);
    // The outcome depends on the terminal and environment the test runs in, so it is compared with
    // the function that decides it and not with a fixed value.
    EXPECT_EQ(common_logger_colors_enabled(cap.log), common_colors_wanted());
    // The logger has a thread of its own, and a plain fork would not carry it into the child. The
    // abort happens in the child, so the logger here stays usable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(common_logger_set_color_mode(cap.log, 7), "NABLA_ASSERT\\(colors == LOG_COLORS_ENABLED\\) failed");
}

TEST_F(LogTest, ColoursWantedFollowsTheEnvironment) {
    const char * old_nc = getenv("NO_COLOR");
    const char * old_term = getenv("TERM");
    // The values are copied before any setenv, which may invalidate the pointers. After that the
    // old pointers only tell whether a variable had been set.
    std::string saved_nc = old_nc ? old_nc : "", saved_term = old_term ? old_term : "";
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(common_colors_wanted());
    // An empty NO_COLOR does not switch colours off, so the next result comes from TERM alone.
    setenv("NO_COLOR", "", 1);
    setenv("TERM", "dumb", 1);
    EXPECT_FALSE(common_colors_wanted());
    setenv("TERM", "xterm", 1);
    // One terminal among standard output and standard error is enough. Under a test runner that
    // captures both, the expected value is false.
    EXPECT_EQ(common_colors_wanted(), isatty(1) || isatty(2));
    old_nc ? setenv("NO_COLOR", saved_nc.c_str(), 1) : unsetenv("NO_COLOR");
    old_term ? setenv("TERM", saved_term.c_str(), 1) : unsetenv("TERM");
}

TEST_F(LogTest, DisableIsStickyEvenAcrossFlushAndResume) {
    captured_logger cap;
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "before\n");
    // Disabling right after a write must not lose it: the queued "before" is still expected in the
    // output.
    common_logger_disable(cap.log);
    common_logger_flush(cap.log);
    // Resuming undoes a pause but not a disable, so "after" has to be dropped.
    common_logger_resume(cap.log);
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "after\n");
    common_logger_flush(cap.log);
    EXPECT_EQ(read_all(cap.out), "before\n");
}

TEST_F(LogTest, PausedLoggerDropsMessagesAndResumes) {
    captured_logger cap;
    common_logger_pause(cap.log);
    // A message written during a pause is discarded, not kept for later, so only "kept" appears
    // after resuming.
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "dropped\n");
    common_logger_resume(cap.log);
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "kept\n");
    EXPECT_EQ(cap.out_text(), "kept\n");
}

// Flushing while another thread writes loses nothing of what that thread writes meanwhile
// (stopping the writer thread for the flush would drop it).
TEST_F(LogTest, FlushKeepsWhatOtherThreadsWriteMeanwhile) {
    captured_logger cap;
    constexpr int N = 4000;
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < N; ++i) {
            common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%04d\n", i);
            // Raised only after the write has returned, so the loop below ends once the last
            // message is in the queue.
            written = i + 1;
        }
    });
    int flushes = 0;
    // Flushes as often as possible while the writer runs, so that many flushes fall between two of
    // its messages.
    while (written.load() < N) {
        common_logger_flush(cap.log);
        flushes++;
    }
    writer.join();
    // If the writer had finished before the first flush, the two would not have overlapped and the
    // test would have shown nothing.
    EXPECT_GT(flushes, 0);
    std::string want;
    // With a single writing thread the order is fixed, so the whole text can be compared.
    for (int i = 0; i < N; ++i) {
        char buf[16];
        snprintf(buf, sizeof(buf), "m%04d\n", i);
        want += buf;
    }
    EXPECT_EQ(cap.out_text(), want);
}

TEST_F(LogTest, The512thWriterBlocksUntilASlotFrees) {
    captured_logger cap;
    // Must come before the first write, otherwise entry 0 could be printed before the stall takes
    // effect.
    cap.stall();
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%03d\n", 0);
    cap.wait_in_hook();   // the writer thread holds entry 0 and waits
    // Together with entry 0, which is still held, these 510 messages make 511, the most that the
    // ring accepts without waiting.
    for (int i = 1; i < 511; ++i) {
        common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%03d\n", i);   // must not block
    }
    std::atomic<bool> returned{false};
    // The extra message comes from its own thread, because the call is expected to block until
    // release lets the printing thread go on.
    std::thread last([&] {
        common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%03d\n", 511);
        returned = true;
    });
    // Gives the thread time to reach the full ring. If it is slow to start, returned is still
    // false, so a slow machine cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    cap.release();
    last.join();
    EXPECT_TRUE(returned.load());
    std::string want;
    // The blocked message is expected too, in its place at the end: waiting must delay it, not
    // drop it.
    for (int i = 0; i < 512; ++i) {
        char buf[16];
        snprintf(buf, sizeof(buf), "m%03d\n", i);
        want += buf;
    }
    EXPECT_EQ(cap.out_text(), want);
}

TEST_F(LogTest, PauseWithAFullRingPrintsEveryWaitingEntry) {
    captured_logger cap;
    cap.stall();
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%03d\n", 0);
    cap.wait_in_hook();
    for (int i = 1; i < 511; ++i) {   // 511 entries wait: the ring is full
        common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "m%03d\n", i);
    }
    std::atomic<bool> paused{false};
    // Pausing waits for the queued entries to be printed, so here it blocks until release and
    // needs a thread of its own.
    std::thread pauser([&] {
        common_logger_pause(cap.log);
        paused = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(paused.load());
    cap.release();
    pauser.join();
    EXPECT_TRUE(paused.load());
    std::string want;
    for (int i = 0; i < 511; ++i) {
        char buf[16];
        snprintf(buf, sizeof(buf), "m%03d\n", i);
        want += buf;
    }
    // Read directly, without a flush: pause has returned, so every entry must already be in the
    // file.
    EXPECT_EQ(read_all(cap.out), want);
    common_logger_resume(cap.log);
    common_logger_write(cap.log, COMMON_LOG_LEVEL_NONE, "again\n");
    // The file is read from its start again, so the earlier 511 lines come before the new one.
    EXPECT_EQ(cap.out_text(), want + "again\n");
}

TEST_F(LogTest, SixteenThreadsWhileTheWriterStalls) {
    constexpr int n_threads = 16;
    constexpr int n_msgs = 10000;
    captured_logger cap;
    std::atomic<bool> done{false};
    // stalls the writer thread again and again while the producers run
    std::thread staller([&] {
        // Each round holds the printing thread for about 3 ms and lets it run for about 1 ms, so
        // the producers meet a full ring again and again.
        while (!done) {
            cap.stall();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            cap.release();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string tail(300, 'z');   // some messages outgrow the 256-byte slots
    std::vector<std::thread> producers;
    for (int t = 0; t < n_threads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < n_msgs; ++i) {
                // Every 97th message carries the long tail, starting with number 0. That makes 104
                // long messages per thread, spread among short ones.
                common_logger_write(cap.log, COMMON_LOG_LEVEL_INFO, "t%02d m%05d %s|\n", t, i,
                                    i % 97 == 0 ? tail.c_str() : "");
            }
        });
    }
    for (auto & p : producers) {
        p.join();
    }
    done = true;
    // Joined before the final release. A staller still running could set the stall again and hold
    // up the flush in err_text.
    staller.join();
    cap.release();
    const std::string text = cap.err_text();

    // The next message number expected from each thread. Lines of different threads may mix
    // freely, but those of one thread must come in order and without gaps.
    std::vector<int> next(n_threads, 0);
    size_t pos = 0, lines = 0;
    bool ok = true;
    while (pos < text.size() && ok) {
        const size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "t%d m%d", &t, &i), 2) << line;
        // The number read from the line is used as an index below, so a damaged line has to stop
        // the test here.
        ASSERT_TRUE(t >= 0 && t < n_threads) << line;
        // The longest line has 11 characters before the tail, 300 in it and the closing bar, 312
        // in all.
        char want[400];
        snprintf(want, sizeof(want), "t%02d m%05d %s|", t, next[t], next[t] % 97 == 0 ? tail.c_str() : "");
        // Ends the loop at the first wrong line. One lost message would otherwise make the rest of
        // that thread's lines fail as well.
        ok = line == want;
        EXPECT_EQ(line, want);
        ++next[t];
        ++lines;
    }
    // 16 times 10,000 gives 160,000 lines. The check per thread below then shows whose messages
    // are missing.
    EXPECT_EQ(lines, (size_t) n_threads * n_msgs);
    for (int t = 0; t < n_threads; ++t) {
        EXPECT_EQ(next[t], n_msgs) << "thread " << t;
    }
}

TEST_F(LogTest, LibraryLevelsAtThresholds) {
    // This is the logger shared by the whole process, so the file attached here has to be detached
    // again at the end.
    common_logger * log = common_logger_instance();
    const std::string path = temp_path("log-library");
    // the console copies go to the real streams; the file shows what passed the threshold
    common_logger_set_file(log, path.c_str());
    struct lib_case {
        nabla_log_level level;
        const char * text;
        int min_threshold;   // shown from this threshold on
    };
    // Library messages at info level appear only from threshold 4 on, while the logger's own info
    // messages already show at 3. The continuation level is cast because the constant comes from
    // the logger's own enumeration.
    const lib_case lib[] = {
        {NABLA_LOG_LEVEL_ERROR, "E", 1}, {NABLA_LOG_LEVEL_WARN, "W", 2},
        {NABLA_LOG_LEVEL_INFO, "I", 4},  {(nabla_log_level) COMMON_LOG_LEVEL_CONT, "C", 4},
        {NABLA_LOG_LEVEL_DEBUG, "D", 5}, {NABLA_LOG_LEVEL_NONE, "N", 0},
    };
    std::string want;
    for (int thr = 1; thr <= 5; ++thr) {
        common_log_set_threshold(thr);
        for (const auto & c : lib) {
            // The threshold is part of the text, so a mismatch shows where it arose. At threshold
            // 3 the expected lines are E3, W3 and N3.
            const std::string text = std::string(c.text) + std::to_string(thr) + "\n";
            common_log_library_callback(c.level, text.c_str(), nullptr);
            if (thr >= c.min_threshold) {
                want += text;
            }
        }
    }
    // The file is read by path, so the queue has to be written out first.
    common_logger_flush(log);
    EXPECT_EQ(read_path(path), want);
    common_logger_set_file(log, nullptr);
    std::remove(path.c_str());
}

TEST_F(LogTest, CallSiteMacrosTestTheThresholdBeforeFormatting) {
    int evaluated = 0;
    // Counts how often a macro evaluates its arguments. A call site below the threshold must not
    // pay for computing them.
    auto arg = [&] {
        ++evaluated;
        return 1;
    };
    // At 0 even errors are above the threshold, so none of the five macros may touch its argument.
    common_log_set_threshold(0);
    LOG_ERR("%d", arg());
    LOG_WRN("%d", arg());
    LOG_INF("%d", arg());
    LOG_TRC("%d", arg());
    LOG_DBG("%d", arg());
    EXPECT_EQ(evaluated, 0);
    common_log_set_threshold(LOG_DEFAULT_THRESHOLD);
    EXPECT_EQ(common_log_threshold(), 3);
    // At the default of 3, trace and debug are still filtered out, so the counter has to stay at
    // 0.
    LOG_TRC("%d", arg());
    LOG_DBG("%d", arg());
    EXPECT_EQ(evaluated, 0);
}
