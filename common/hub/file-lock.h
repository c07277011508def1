// An advisory lock file shared by threads and processes: an exclusive lock on the first byte of
// the file, held through this object's own open descriptor. Writers of one cached blob (its
// download and its placement into a snapshot) serialise on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class common_file_lock {
public:
    // An empty path means no locking: every operation succeeds at once without touching the disk.
    explicit common_file_lock(std::string path);
    ~common_file_lock();   // unlocks

    common_file_lock(const common_file_lock &) = delete;
    common_file_lock & operator=(const common_file_lock &) = delete;

    // One attempt without waiting: 0 held, 1 held by someone else, 2 error (logged).
    int try_lock();

    // Creates the lock file's folder, then polls every 100 ms until the lock is held (true), an
    // error occurs or should_continue, asked after every busy attempt, returns false (false).
    bool acquire(const std::function<bool()> & should_continue = {});

    // Releases the lock if held and closes the file; the object can lock again.
    void unlock();

    const std::string & path() const { return path_; }
    bool locked() const { return locked_; }

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};

// Test seam: replaces the sleep between two attempts of acquire (null: sleep until the time).
using common_file_lock_sleep_fn = void (*)(std::chrono::steady_clock::time_point until);
void common_file_lock_set_sleep_hook(common_file_lock_sleep_fn fn);
