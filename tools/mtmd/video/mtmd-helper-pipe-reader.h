// A child's output pipe read ahead on a thread of its own into one reused byte ring, so that the
// child keeps producing while the caller works on what it took, and the caller's reads never wait
// on a pipe that holds only a fraction of what they ask for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class pipe_reader {
public:
    pipe_reader() = default;
    pipe_reader(const pipe_reader &) = delete;
    pipe_reader & operator=(const pipe_reader &) = delete;
    ~pipe_reader() { stop(); }

    // Starts reading fd ahead into a ring of capacity bytes (at least 1); on Linux the pipe itself is
    // also enlarged, so that the writer hands over big blocks. False when the ring cannot be made.
    bool start(int fd, size_t capacity);
    // Takes the next size bytes into dst, or drops them for a null dst. False when the stream ends
    // (or fails) first; got then holds the bytes that were taken.
    bool read(uint8_t * dst, size_t size, size_t & got);
    // Hands the next size bytes to use and then drops them: in place in the ring when they lie in
    // one piece there (a ring of whole frames taken whole always does), else through a copy. The
    // reading thread goes on filling the rest of the ring meanwhile. False when the stream ends
    // (or fails) first, without calling use; got as for read.
    bool take(size_t size, const std::function<void(const uint8_t *)> & use, size_t & got);
    // Whether a read of the descriptor failed (not its end).
    bool failed() const;
    // Ends the reading thread and releases the ring. The thread stops at once when the ring is
    // full and otherwise at the pipe's end, so the writer must be gone or going.
    void stop();

private:
    void run();

    int fd_ = -1;
    std::vector<uint8_t> ring_;
    std::vector<uint8_t> scratch_;   // a span that wraps round the ring's end, taken whole
    size_t head_ = 0;                // first byte not yet taken
    size_t used_ = 0;                // bytes read ahead and not yet taken
    size_t wanted_ = 1;              // bytes the taker waits for: fewer wake it for nothing
    bool ended_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable drained_;
    std::thread thread_;
};
