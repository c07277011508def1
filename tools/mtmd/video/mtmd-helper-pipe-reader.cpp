#include "mtmd-helper-pipe-reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace {

// The most one read(2) asks for: the size the pipe is enlarged to, so one read can empty it.
const size_t k_block = 1 << 20;

}   // namespace

bool pipe_reader::start(int fd, size_t capacity) {
    stop();
    try {
        ring_.assign(std::max<size_t>(capacity, 1), 0);
    } catch (const std::exception &) {
        return false;
    }
    fd_ = fd;
    head_ = 0;
    used_ = 0;
    wanted_ = 1;
    ended_ = false;
    failed_ = false;
    stopping_ = false;
#ifdef F_SETPIPE_SZ
    // the default 64 KiB would make the writer hand a large frame over in dozens of pieces; a
    // refused size (above the system's limit) keeps the default
    (void) fcntl(fd, F_SETPIPE_SZ, (int) k_block);
#endif
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception &) {
        std::vector<uint8_t>().swap(ring_);
        return false;
    }
    return true;
}

void pipe_reader::run() {
    for (;;) {
        size_t tail = 0;
        size_t room = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            drained_.wait(lock, [this] { return stopping_ || used_ < ring_.size(); });
            if (stopping_) {
                return;
            }
            // the free span that follows the bytes held, up to the ring's end
            tail = (head_ + used_) % ring_.size();
            room = std::min(ring_.size() - used_, ring_.size() - tail);
        }
        // only this thread writes the free span, and the taker never reads past the bytes held
        const ssize_t n = ::read(fd_, ring_.data() + tail, std::min(room, k_block));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0) {
            ended_ = true;
            failed_ = n < 0;
            filled_.notify_all();
            return;
        }
        used_ += (size_t) n;
        // the writer hands a frame over in many small writes: the taker wakes once it has all it waits for
        if (used_ >= wanted_) {
            filled_.notify_all();
        }
    }
}

bool pipe_reader::read(uint8_t * dst, size_t size, size_t & got) {
    got = 0;
    if (ring_.empty()) {
        return size == 0;
    }
    while (got < size) {
        size_t n = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wanted_ = std::min(size - got, ring_.size());
            filled_.wait(lock, [this] { return used_ >= wanted_ || ended_; });
            if (used_ == 0) {
                return false;
            }
            n = std::min({size - got, used_, ring_.size() - head_});
        }
        if (dst != nullptr) {
            memcpy(dst + got, ring_.data() + head_, n);
        }
        got += n;
        std::lock_guard<std::mutex> lock(mutex_);
        head_ = (head_ + n) % ring_.size();
        used_ -= n;
        drained_.notify_all();
    }
    return true;
}

bool pipe_reader::take(size_t size, const std::function<void(const uint8_t *)> & use, size_t & got) {
    got = 0;
    if (ring_.empty()) {
        return false;
    }
    bool in_place = false;
    if (size <= ring_.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        wanted_ = size;
        filled_.wait(lock, [this] { return used_ >= wanted_ || ended_; });
        if (used_ < size) {
            got = used_;
            return false;
        }
        in_place = head_ + size <= ring_.size();
    }
    if (!in_place) {
        scratch_.resize(size);
        if (!read(scratch_.data(), size, got)) {
            return false;
        }
        use(scratch_.data());
        return true;
    }
    // only this thread moves the head, so the span stays put until it is released below
    use(ring_.data() + head_);
    got = size;
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = (head_ + size) % ring_.size();
    used_ -= size;
    drained_.notify_all();
    return true;
}

bool pipe_reader::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

void pipe_reader::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        drained_.notify_all();
        thread_.join();
    }
    std::vector<uint8_t>().swap(ring_);
    std::vector<uint8_t>().swap(scratch_);
    head_ = 0;
    used_ = 0;
    fd_ = -1;
}
