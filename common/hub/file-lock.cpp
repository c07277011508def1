/*
 * Takes an exclusive advisory lock on one byte of a file with non-blocking fcntl calls, and waits
 * by polling. acquire creates the parent folder, then repeats try_lock, which opens the descriptor
 * on first use and keeps it across busy attempts; unlock, also run by the destructor, closes it.
 * Outcomes travel as 0, 1 or 2, and acquire repeats on 1 alone. The fields of an object change
 * without synchronisation, so threads that compete need an object each.
 */
#include "file-lock.h"

#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

static std::atomic<common_file_lock_sleep_fn> g_sleep_hook{nullptr};

void common_file_lock_set_sleep_hook(common_file_lock_sleep_fn fn) { g_sleep_hook.store(fn); }

common_file_lock::common_file_lock(std::string path) : path_(std::move(path)) {}

common_file_lock::~common_file_lock() { unlock(); }

// Open-file-description locks: they belong to this descriptor, not to the process, so two
// objects of one process exclude each other as two processes do.
static int set_lock(int fd, short type) {
    // The zero fill matters: the kernel refuses open-file-description commands whose l_pid is not
    // 0.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

int common_file_lock::try_lock() {
    if (path_.empty()) {
        return 0;
    }
    if (fd_ == -1) {
        // close-on-exec: child processes started while the lock is held must not keep it
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ == -1) {
            LOG_ERR("%s: cannot open lock file: %s\n", "try_lock", path_.c_str());
            return 2;
        }
    }
    int rc;
    // A signal may interrupt the call; that says nothing about the lock, so the attempt is
    // repeated.
    do {
        rc = set_lock(fd_, F_WRLCK);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
    if (locked_) {
        return 0;
    }
    if (errno == EAGAIN || errno == EACCES) {
        return 1;   // keep the descriptor for the next attempt
    }
    LOG_ERR("%s: file locking failed (%d)\n", "try_lock", errno);
    return 2;
}

bool common_file_lock::acquire(const std::function<bool()> & should_continue) {
    if (!path_.empty()) {
        const fs::path dir = fs::path(path_).parent_path();
        if (!dir.empty()) {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) {
                LOG_ERR("%s: unable to create lock directory '%s': %s\n", "acquire", dir.string().c_str(),
                        ec.message().c_str());
                return false;
            }
        }
    }
    for (;;) {
        const int r = try_lock();
        if (r == 0) {
            return true;
        }
        if (r == 2) {
            return false;
        }
        if (should_continue && !should_continue()) {
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        const common_file_lock_sleep_fn hook = g_sleep_hook.load();
        if (hook != nullptr) {
            hook(until);
        } else {
            std::this_thread::sleep_until(until);
        }
    }
}

void common_file_lock::unlock() {
    if (fd_ != -1) {
        if (locked_) {
            set_lock(fd_, F_UNLCK);
        }
        ::close(fd_);
    }
    // -1 makes the next try_lock open the file again, and keeps a second unlock, such as the
    // destructor's, from closing a descriptor number that may be in use again by then.
    fd_ = -1;
    locked_ = false;
}
