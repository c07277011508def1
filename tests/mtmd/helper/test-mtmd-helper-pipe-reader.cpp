// The read-ahead of a child's output pipe: a writer thread sends a known byte pattern in chunks
// of its own sizes, and what the reader takes (or drops) in reads of other sizes must be exactly
// the pattern, wherever the ring wraps; a stream that ends inside a read reports the bytes taken;
// a reader whose ring is full stops at once. Spans handed over whole (take) hold the same bytes as
// reads, in place or copied where they wrap.
#include "video/mtmd-helper-pipe-reader.h"

#include "base/subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

uint8_t pattern_byte(size_t i) { return (uint8_t) ((i * 2654435761u) >> 13); }

// Writes bytes [0, total) of the pattern in chunks cycling through the sizes given; closes fd.
void write_pattern(int fd, size_t total, std::vector<size_t> chunks) {
    std::vector<uint8_t> buf;
    size_t done = 0;
    for (size_t c = 0; done < total; c++) {
        const size_t n = std::min(chunks[c % chunks.size()], total - done);
        buf.resize(n);
        for (size_t i = 0; i < n; i++) {
            buf[i] = pattern_byte(done + i);
        }
        size_t off = 0;
        while (off < n) {
            const ssize_t w = write_fd_no_sigpipe(fd, buf.data() + off, n - off);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                close(fd);
                return;
            }
            off += (size_t) w;
        }
        done += n;
    }
    close(fd);
}

struct pipe_pair {
    int fds[2] = {-1, -1};
    pipe_pair() { EXPECT_EQ(pipe(fds), 0); }
    ~pipe_pair() {
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }
};

}   // namespace

TEST(MtmdHelperPipeReader, TakesAndDropsThePatternInOrder) {
    struct row {
        const char * name;
        size_t capacity;
        size_t total;
        std::vector<size_t> writes;
        std::vector<size_t> reads;   // cycled; a read of an odd-numbered place in the cycle is dropped
    };
    const std::vector<row> rows = {
        {"frames much larger than the ring", 1000, 200000, {4096}, {57600, 9216}},
        {"ring not a multiple of the reads", 4u << 20, 20u << 20, {65536, 1 << 20, 3}, {921600, 921600}},
        {"tiny writes, one-byte ring", 1, 5000, {1, 7, 13}, {100, 3}},
        {"reads of a single byte", 64, 3000, {512}, {1, 1}},
        {"whole frames in a ring of whole frames", 3 * 1382400, 30 * 1382400, {1 << 20, 777}, {1382400, 1382400}},
    };
    for (const row & r : rows) {
        for (const bool take : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (take ? ", taken whole" : ", read"));
            pipe_pair p;
            std::thread writer(write_pattern, p.fds[1], r.total, r.writes);
            pipe_reader reader;
            ASSERT_TRUE(reader.start(p.fds[0], r.capacity));
            size_t at = 0;
            size_t mismatches = 0;
            std::vector<uint8_t> dst;
            for (size_t k = 0; at < r.total; k++) {
                const size_t n = std::min(r.reads[k % r.reads.size()], r.total - at);
                const bool drop = (k % r.reads.size()) % 2 == 1;
                dst.assign(n, 0);
                size_t got = 0;
                if (take) {
                    ASSERT_TRUE(reader.take(
                        n,
                        [&](const uint8_t * span) {
                            for (size_t i = 0; !drop && i < n; i++) {
                                mismatches += span[i] != pattern_byte(at + i);
                            }
                        },
                        got))
                        << "at " << at;
                } else {
                    ASSERT_TRUE(reader.read(drop ? nullptr : dst.data(), n, got)) << "at " << at;
                    for (size_t i = 0; !drop && i < n; i++) {
                        mismatches += dst[i] != pattern_byte(at + i);
                    }
                }
                EXPECT_EQ(got, n);
                at += n;
            }
            EXPECT_EQ(mismatches, 0u);
            size_t got = 1;
            EXPECT_FALSE(reader.read(dst.data(), 1, got));
            EXPECT_EQ(got, 0u);
            EXPECT_FALSE(reader.failed());
            writer.join();
        }
    }
}

TEST(MtmdHelperPipeReader, EndInsideAReadReportsTheBytesTaken) {
    pipe_pair p;
    std::thread writer(write_pattern, p.fds[1], 1000, std::vector<size_t>{300});
    pipe_reader reader;
    ASSERT_TRUE(reader.start(p.fds[0], 256));
    std::vector<uint8_t> dst(600);
    size_t got = 0;
    ASSERT_TRUE(reader.read(dst.data(), 600, got));
    EXPECT_FALSE(reader.read(dst.data(), 600, got));
    EXPECT_EQ(got, 400u);
    EXPECT_EQ(dst[399], pattern_byte(999));
    writer.join();
    // a span the ring could hold, and one it could not
    for (const size_t capacity : {1024, 256}) {
        SCOPED_TRACE(capacity);
        pipe_pair q;
        std::thread w(write_pattern, q.fds[1], 1000, std::vector<size_t>{300});
        pipe_reader r;
        ASSERT_TRUE(r.start(q.fds[0], capacity));
        bool used = false;
        ASSERT_TRUE(r.take(
            600, [&](const uint8_t * span) { used = span[599] == pattern_byte(599); }, got));
        EXPECT_TRUE(used);
        used = false;
        EXPECT_FALSE(r.take(
            600, [&](const uint8_t *) { used = true; }, got));
        EXPECT_FALSE(used);
        EXPECT_EQ(got, 400u);
        w.join();
    }
}

TEST(MtmdHelperPipeReader, StopsAtOnceWithAFullRingAndTheWriterStillThere) {
    pipe_pair p;
    pipe_reader reader;
    ASSERT_TRUE(reader.start(p.fds[0], 64));
    // more than the ring and the pipe hold, so the writer blocks until the read end is closed
    std::thread writer(write_pattern, p.fds[1], 8u << 20, std::vector<size_t>{1 << 16});
    std::vector<uint8_t> dst(16);
    size_t got = 0;
    ASSERT_TRUE(reader.read(dst.data(), dst.size(), got));
    EXPECT_EQ(dst[15], pattern_byte(15));
    reader.stop();
    size_t after = 1;
    EXPECT_FALSE(reader.read(dst.data(), 1, after));
    close(p.fds[0]);
    p.fds[0] = -1;
    writer.join();
}
