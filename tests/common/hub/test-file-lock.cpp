// The lock file of a cached blob: exclusion between objects of one process, threads and other
// processes; release when the holder dies; no inheritance by children; polling, predicate and
// error results.
#include "common-log-file.h"
#include "hub/file-lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct temp_dir {
    fs::path path;
    temp_dir() {
        char tmpl[] = "/tmp/file-lock-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The helper program running with a pipe to its standard input and one from its standard output.
struct helper {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;

    explicit helper(const std::vector<std::string> & args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) {
                ::close(fd);
            }
            std::vector<char *> argv = {const_cast<char *>(FILE_LOCK_HELPER_BIN)};
            for (const auto & a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(FILE_LOCK_HELPER_BIN, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child = in[1];
        from_child = out[0];
    }

    std::string read_line() const {
        std::string line;
        char c;
        while (::read(from_child, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    // Ends the child (closing its input, or by the signal) and reaps it.
    void finish(int signal = 0) {
        if (pid <= 0) {
            return;
        }
        if (signal != 0) {
            ::kill(pid, signal);
        }
        ::close(to_child);
        ::close(from_child);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    ~helper() { finish(SIGKILL); }
};

std::atomic<int> g_sleeps{0};

void count_sleep(std::chrono::steady_clock::time_point) { g_sleeps++; }

struct sleep_counter {
    sleep_counter() {
        g_sleeps = 0;
        common_file_lock_set_sleep_hook(count_sleep);
    }
    ~sleep_counter() { common_file_lock_set_sleep_hook(nullptr); }
};

}   // namespace

TEST(FileLock, EmptyPathLocksNothingAndTouchesNothing) {
    temp_dir tmp;
    const fs::path saved = fs::current_path();
    fs::current_path(tmp.path);
    {
        common_file_lock lock("");
        EXPECT_EQ(lock.try_lock(), 0);
        EXPECT_TRUE(lock.acquire([] {
            ADD_FAILURE() << "asked to continue without a wait";
            return false;
        }));
        lock.unlock();
    }
    fs::current_path(saved);
    EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST(FileLock, TwoObjectsOfOneProcessExcludeEachOther) {
    temp_dir tmp;
    const std::string path = (tmp.path / "a" / "b" / "blob.lock").string();
    common_file_lock a(path);
    ASSERT_TRUE(a.acquire());   // creates the missing folders and the file
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    {
        common_file_lock b(path);
        EXPECT_EQ(b.try_lock(), 1);
        EXPECT_EQ(b.try_lock(), 1);
        a.unlock();
        EXPECT_EQ(b.try_lock(), 0);
        EXPECT_EQ(a.try_lock(), 1);
    }   // destruction releases
    EXPECT_EQ(a.try_lock(), 0);
    a.unlock();
    EXPECT_EQ(a.try_lock(), 0);      // an unlocked object opens the file again
    EXPECT_TRUE(fs::exists(path));   // never deleted
}

TEST(FileLock, AThreadWaitsUntilTheHolderUnlocks) {
    temp_dir tmp;
    const std::string path = (tmp.path / "blob.lock").string();
    common_file_lock holder(path);
    ASSERT_EQ(holder.try_lock(), 0);
    std::atomic<int> busy{0};
    std::atomic<bool> got{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        common_file_lock lock(path);
        got = lock.acquire([&] {
            return ++busy < 600;   // bounded: a broken unlock fails instead of hanging
        });
        EXPECT_TRUE(lock.locked());
        done = true;
    });
    while (busy.load() == 0 && !done.load()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(got.load());
    holder.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
}

TEST(FileLock, PredicateStopsTheWait) {
    temp_dir tmp;
    const std::string path = (tmp.path / "blob.lock").string();
    common_file_lock holder(path);
    ASSERT_EQ(holder.try_lock(), 0);
    sleep_counter sleeps;
    for (int allowed : {0, 2}) {
        g_sleeps = 0;
        int calls = 0;
        common_file_lock lock(path);
        EXPECT_FALSE(lock.acquire([&] { return calls++ < allowed; }));
        EXPECT_EQ(calls, allowed + 1) << allowed;   // asked once after every busy attempt
        EXPECT_EQ(g_sleeps.load(), allowed) << allowed;
        EXPECT_FALSE(lock.locked());
    }
}

TEST(FileLock, ProcessesExcludeEachOtherAndDeathReleases) {
    temp_dir tmp;
    const std::string path = (tmp.path / "locks" / "blob.lock").string();
    helper child({"hold", path});
    ASSERT_EQ(child.read_line(), "locked");

    common_file_lock lock(path);
    EXPECT_EQ(lock.try_lock(), 1);
    child.finish(SIGKILL);
    int calls = 0;
    EXPECT_TRUE(lock.acquire([&] { return ++calls < 100; }));
    EXPECT_LE(calls, 1);   // within one poll of the holder's death

    helper other({"try", path});
    EXPECT_EQ(other.read_line(), "1");   // and the parent's lock holds against other processes
    other.finish();
}

TEST(FileLock, AChildStartedWhileLockedDoesNotKeepTheLock) {
    temp_dir tmp;
    const std::string path = (tmp.path / "blob.lock").string();
    // the helper takes the lock, starts a child of its own and dies without unlocking
    helper holder({"spawn", path});
    std::set<std::string> lines = {holder.read_line(), holder.read_line()};
    ASSERT_EQ(lines, (std::set<std::string>{"locked", "ready"}));
    ::kill(holder.pid, SIGKILL);
    ::waitpid(holder.pid, nullptr, 0);

    common_file_lock lock(path);
    EXPECT_EQ(lock.try_lock(), 0);   // the helper's child still runs: it waits for our pipe to close
    holder.pid = -1;
    ::close(holder.to_child);
    ::close(holder.from_child);
}

TEST(FileLock, ErrorsEndTheAttempt) {
    temp_dir tmp;
    tarn_test::common_log_file log(1);
    {
        // the lock file is a folder: it cannot be opened; the next attempt tries again
        const std::string path = (tmp.path / "dir.lock").string();
        fs::create_directory(path);
        common_file_lock lock(path);
        EXPECT_EQ(lock.try_lock(), 2);
        EXPECT_FALSE(lock.acquire());
        EXPECT_EQ(log.count("try_lock: cannot open lock file: " + path + "\n"), 2u);
    }
    {
        // a file stands where the lock folder should be
        const fs::path file = tmp.path / "file";
        { std::ofstream(file.string()) << "x"; }
        const std::string path = (file / "sub" / "blob.lock").string();
        common_file_lock lock(path);
        EXPECT_FALSE(lock.acquire());
        EXPECT_EQ(log.count("acquire: unable to create lock directory '" + (file / "sub").string() + "': "), 1u);
    }
}

TEST(FileLock, LongPaths) {
    temp_dir tmp;
    fs::path dir = tmp.path;
    for (int i = 0; i < 4; i++) {
        dir /= std::string(80, (char) ('a' + i));
    }
    const std::string path = (dir / "blob.lock").string();
    ASSERT_GT(path.size(), 300u);
    common_file_lock a(path);
    ASSERT_TRUE(a.acquire());
    common_file_lock b(path);
    EXPECT_EQ(b.try_lock(), 1);
}
