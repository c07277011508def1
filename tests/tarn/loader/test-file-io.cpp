// The file layer: exact reads, direct reads with their one-way fall-back to buffered reads,
// writes, whole-file mappings with prefetch and release, memory locking and range prefetch.
#include "loader/tarn-mmap.h"

#include "nabf-writer.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarn_test;

namespace {

// Every test starts and ends with the real system calls.
class FileIo : public ::testing::Test {
protected:
    // Assigning a default-constructed seam clears hooks, injected error numbers and overrides
    // together, so a test starts clean even if something outside this fixture left the shared seam
    // changed.
    void SetUp() override { tarn_io_seam_get() = tarn_io_seam(); }
    void TearDown() override {
        // Hooks set by a test often capture its local variables by reference. Those locals are
        // gone once the test body ends, so the hooks must be dropped here.
        tarn_io_seam_get() = tarn_io_seam();
        for (const auto & p : paths_) {
            remove(p.c_str());
        }
    }

    // A file of n pseudo-random bytes; returns its path and fills `bytes`.
    std::string make_file(size_t n, std::vector<uint8_t> & bytes) {
        // The size is the seed, so a given length yields the same content on each run, and a
        // failed comparison can be reproduced.
        std::mt19937 gen((unsigned) n);
        bytes.resize(n);
        for (auto & b : bytes) {
            b = (uint8_t) gen();
        }
        const std::string path = temp_file_path("tarn-file-io");
        EXPECT_TRUE(write_file(path, bytes));
        // Registering the path here lets TearDown delete the file even when an assertion leaves
        // the test early.
        paths_.push_back(path);
        return path;
    }

    // Opens for direct reads; skips the test where the file system refuses them.
    std::unique_ptr<tarn_file> open_direct(const std::string & path) {
        // Asking for direct reads does not fail where they are refused: the object opens buffered
        // and reports an alignment of 1. That value is how refusal is recognised here and
        // throughout the tests.
        auto f = std::make_unique<tarn_file>(path.c_str(), "rb", true);
        if (f->alignment() < 2) {
            return nullptr;
        }
        return f;
    }

    std::vector<std::string> paths_;
};

// GTEST_SKIP returns from the enclosing function, so this has to be expanded directly in a test
// body. It also declares the variable there, which is why the statements are not wrapped in a
// block of their own.
#define OPEN_DIRECT_OR_SKIP(var, path)                                                \
    auto var = open_direct(path);                                                     \
    if (!var) {                                                                       \
        GTEST_SKIP() << "the temporary directory's file system refuses direct reads"; \
    }

// Runs the callable and turns a runtime_error into its message, so one comparison checks both that
// it threw and what it said. Other exception types pass through and fail the test.
std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    // This text differs from the messages the tests expect, so a call that wrongly succeeds shows
    // up as a readable mismatch.
    return "(no error)";
}

// An aligned buffer with one spare byte so that odd addresses can be used too.
struct aligned_buf {
    explicit aligned_buf(size_t n) {
        // The extra 4096 bytes leave room to start a few bytes into the buffer and still store n
        // bytes. On failure the pointer is reset to null, which free accepts in the destructor.
        if (posix_memalign(&p, 4096, n + 4096) != 0) {
            p = nullptr;
        }
    }
    ~aligned_buf() { free(p); }
    uint8_t * get() const { return (uint8_t *) p; }
    void * p = nullptr;
};

}   // namespace

TEST_F(FileIo, DirectReadOfAnUnalignedRangeArrivesRight) {
    std::vector<uint8_t> bytes;
    // The length is 12411 bytes, so with 4096-byte blocks the file ends 123 bytes into its fourth
    // block.
    const std::string path = make_file(3 * 4096 + 123, bytes);
    // The capture has to exist before the file is opened, because the line checked below is logged
    // during the open.
    tarn_log_capture capture;
    OPEN_DIRECT_OR_SKIP(f, path);
    EXPECT_EQ(f->size(), bytes.size());
    EXPECT_EQ(f->tell(), 0u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("init_direct_io: file '" + path + "' opened with unbuffered I/O (alignment: "),
              std::string::npos);
    EXPECT_EQ(capture.levels()[0], NABLA_LOG_LEVEL_INFO);

    uint8_t out[10];
    // With 4096-byte blocks the wanted bytes 4100 to 4109 sit 4 bytes into the block at 4096. The
    // position afterwards must be the end of the requested range, 4110, not the end of the block.
    f->seek(4100, SEEK_SET);
    f->read_raw(out, sizeof(out));
    EXPECT_EQ(0, memcmp(out, bytes.data() + 4100, sizeof(out)));
    EXPECT_EQ(f->tell(), 4110u);

    // The unaligned tail: the last aligned block stops at the end of the file.
    std::vector<uint8_t> tail(200);
    // The read starts at 12211. With 4096-byte blocks, 77 bytes come from the block that ends at
    // 12288 and the last 123 from the partial block after it.
    f->seek(bytes.size() - tail.size(), SEEK_SET);
    f->read_raw(tail.data(), tail.size());
    EXPECT_EQ(0, memcmp(tail.data(), bytes.data() + bytes.size() - tail.size(), tail.size()));
    EXPECT_EQ(f->tell(), bytes.size());

    // A read_u32 in the middle of a block.
    f->seek(4097, SEEK_SET);
    const uint32_t v = f->read_u32();
    // The expected value is put together lowest byte first, matching the byte order in which the
    // file stores its integers.
    EXPECT_EQ(v, (uint32_t) bytes[4097] | (uint32_t) bytes[4098] << 8 | (uint32_t) bytes[4099] << 16 |
                     (uint32_t) bytes[4100] << 24);
    // An alignment still above 1 shows that none of the reads above quietly went over to buffered
    // mode, where the data would have been right as well.
    EXPECT_GE(f->alignment(), 2u);
    EXPECT_TRUE(capture.warnings().empty());
}

TEST_F(FileIo, DirectReadsThroughSeveralBounceChunks) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(20000, bytes);
    OPEN_DIRECT_OR_SKIP(f, path);
    const size_t a = f->alignment();
    tarn_io_seam_get().bounce_limit = a;   // one block per chunk
    // The starts are just after a block boundary, on the last byte of a block and a little into
    // the second block. With 4096-byte blocks and a start of 4095, the 12293 bytes touch five
    // blocks and so need five chunks.
    for (size_t pos : {(size_t) 1, a - 1, a + 7}) {
        // The length is cut to what is left of the file, because a read beyond the end throws.
        const size_t len = std::min<size_t>(3 * a + 5, bytes.size() - pos);
        std::vector<uint8_t> out(len);
        f->seek(pos, SEEK_SET);
        f->read_raw(out.data(), len);
        EXPECT_EQ(0, memcmp(out.data(), bytes.data() + pos, len)) << pos;
        EXPECT_EQ(f->tell(), pos + len);
    }
    EXPECT_EQ(f->alignment(), a);
}

TEST_F(FileIo, ReadingPastTheEndThrowsAndLeavesThePosition) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(5000, bytes);
    // No skip is needed here: where direct reads are refused, the second pass runs buffered and
    // has to give the same results.
    for (bool direct : {false, true}) {
        tarn_file f(path.c_str(), "rb", direct);
        std::vector<uint8_t> out(1000);
        f.seek(4000, SEEK_SET);
        // A read from 4000 of 1001 bytes would end at 5001, one past the end. It is refused as a
        // whole and the position stays at 4000, so the 1000-byte read that follows can succeed and
        // end exactly at 5000.
        EXPECT_EQ(error_of([&] { f.read_raw(out.data(), 1001); }), "unexpectedly reached end of file");
        EXPECT_EQ(f.tell(), 4000u);
        f.read_raw(out.data(), 1000);
        EXPECT_EQ(0, memcmp(out.data(), bytes.data() + 4000, 1000));
        EXPECT_EQ(f.tell(), 5000u);
        EXPECT_EQ(error_of([&] { f.read_u32(); }), "unexpectedly reached end of file");
        // Length 0 does nothing, even past the end.
        f.seek(6000, SEEK_SET);
        f.read_raw(out.data(), 0);
        EXPECT_EQ(f.tell(), 6000u);
        EXPECT_EQ(error_of([&] { f.read_raw(out.data(), 1); }), "unexpectedly reached end of file");
        EXPECT_EQ(error_of([&] { f.read_raw_unsafe(out.data(), 1); }), "unexpectedly reached end of file");
        // The raw read stops at the end of the file.
        f.seek(4900, SEEK_SET);
        f.read_raw_unsafe(out.data(), 100);
        EXPECT_EQ(0, memcmp(out.data(), bytes.data() + 4900, 100));
    }
}

TEST_F(FileIo, OddBufferAddressFallsBackOnceAndForGood) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(4 * 4096, bytes);
    OPEN_DIRECT_OR_SKIP(f, path);
    const size_t a = f->alignment();
    tarn_log_capture capture;
    // Two blocks are allocated so that the one-block read starting at an odd address stays inside
    // the buffer.
    aligned_buf buf(2 * a);
    f->seek(a, SEEK_SET);
    // Position and length are both whole blocks, so the odd address alone is what the direct read
    // is refused for. The bytes still arrive, which means the read is done again from the same
    // position through the buffered handle.
    f->read_raw_unsafe(buf.get() + 1, a);
    EXPECT_EQ(0, memcmp(buf.get() + 1, bytes.data() + a, a));
    EXPECT_EQ(f->tell(), 2 * a);
    ASSERT_EQ(capture.warnings().size(), 1u);
    EXPECT_EQ(capture.warnings()[0],
              "read_raw_unsafe: file '" + path + "' falling back to buffered I/O due to " + strerror(EINVAL) + "\n");
    EXPECT_EQ(f->alignment(), 1u);
    // Later reads, aligned or not, stay buffered and quiet.
    f->seek(0, SEEK_SET);
    // This read would qualify for direct mode in all three respects, yet it must not bring that
    // mode back. It leaves the position at one block, which is why the next 17 bytes are compared
    // from there.
    f->read_raw(buf.get(), a);
    f->read_raw(buf.get() + 3, 17);
    EXPECT_EQ(0, memcmp(buf.get() + 3, bytes.data() + a, 17));
    EXPECT_EQ(capture.warnings().size(), 1u);
    EXPECT_EQ(f->alignment(), 1u);
}

TEST_F(FileIo, InjectedDirectReadErrors) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(3 * 4096, bytes);
    struct {
        // EINVAL and EFAULT are taken as a refusal of direct access and answered by reading
        // buffered. EIO is a real device error, so it has to reach the caller.
        int err;
        bool falls_back;
    } cases[] = {{EINVAL, true}, {EFAULT, true}, {EIO, false}};
    for (const auto & c : cases) {
        // The file is opened anew for each case, since a handle that has fallen back stays
        // buffered and would hide the next injected error.
        OPEN_DIRECT_OR_SKIP(f, path);
        tarn_log_capture capture;
        tarn_io_seam_get().direct_read_errno = c.err;
        std::vector<uint8_t> out(10);
        f->seek(4100, SEEK_SET);
        if (c.falls_back) {
            f->read_raw(out.data(), out.size());
            EXPECT_EQ(0, memcmp(out.data(), bytes.data() + 4100, out.size()));
            EXPECT_EQ(f->tell(), 4110u);
            ASSERT_EQ(capture.warnings().size(), 1u) << c.err;
            EXPECT_EQ(capture.warnings()[0], "read_raw_unsafe: file '" + path +
                                                 "' falling back to buffered I/O due to " + strerror(c.err) + "\n");
            EXPECT_EQ(f->alignment(), 1u);
        } else {
            EXPECT_EQ(error_of([&] { f->read_raw(out.data(), out.size()); }),
                      std::string("read error: ") + strerror(c.err));
            EXPECT_TRUE(capture.warnings().empty());
            EXPECT_GE(f->alignment(), 2u);   // the direct handle is kept
        }
    }
}

TEST_F(FileIo, FailedBounceAllocationReadsBuffered) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(3 * 4096, bytes);
    OPEN_DIRECT_OR_SKIP(f, path);
    tarn_log_capture capture;
    // The range 5000 to 5032 does not line up with 4096-byte blocks, so it needs the intermediate
    // buffer. When that cannot be allocated the read still succeeds, and the message names a
    // different function than a refused direct read does.
    tarn_io_seam_get().bounce_alloc_errno = ENOMEM;
    std::vector<uint8_t> out(33);
    f->seek(5000, SEEK_SET);
    f->read_raw(out.data(), out.size());
    EXPECT_EQ(0, memcmp(out.data(), bytes.data() + 5000, out.size()));
    EXPECT_EQ(f->tell(), 5033u);
    ASSERT_EQ(capture.warnings().size(), 1u);
    EXPECT_EQ(capture.warnings()[0],
              std::string("read_aligned_chunk: Falling back to buffered I/O due to ") + strerror(ENOMEM) + "\n");
    EXPECT_EQ(f->alignment(), 1u);
}

TEST_F(FileIo, BounceBufferIsKeptAndGrownOnDemand) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(4 * 4096, bytes);
    OPEN_DIRECT_OR_SKIP(f, path);
    const size_t a = f->alignment();
    tarn_log_capture capture;
    std::vector<uint8_t> out(3 * a);
    // The ten bytes start 4 bytes into the second block and stay inside it, so the buffer made
    // here holds a single block.
    f->seek(a + 4, SEEK_SET);
    f->read_raw(out.data(), 10);   // one block: the buffer is made
    EXPECT_EQ(0, memcmp(out.data(), bytes.data() + a + 4, 10));
    // Reads that fit need no allocation: an armed allocation failure stays unused.
    tarn_io_seam_get().bounce_alloc_errno = ENOMEM;
    // Both 20-byte ranges also lie within one block. With 4096-byte blocks the second one covers
    // 8193 to 8212, inside the block that starts at 8192.
    for (size_t pos : {(size_t) 3, 2 * a + 1}) {
        f->seek(pos, SEEK_SET);
        f->read_raw(out.data(), 20);
        EXPECT_EQ(0, memcmp(out.data(), bytes.data() + pos, 20)) << pos;
    }
    // An attempted allocation would have used up the injected error, as the last check of this
    // test shows. Finding it still set proves that the existing buffer was reused.
    EXPECT_EQ(tarn_io_seam_get().bounce_alloc_errno, ENOMEM);
    EXPECT_TRUE(capture.warnings().empty());
    EXPECT_GE(f->alignment(), 2u);
    // A larger read grows the buffer; when that fails the read goes on buffered.
    f->seek(a - 1, SEEK_SET);
    // The range runs from the last byte of the first block to the second-last byte of the third,
    // so it needs three blocks where the buffer holds one.
    f->read_raw(out.data(), 2 * a);
    EXPECT_EQ(0, memcmp(out.data(), bytes.data() + a - 1, 2 * a));
    EXPECT_EQ(f->tell(), 3 * a - 1);
    ASSERT_EQ(capture.warnings().size(), 1u);
    EXPECT_EQ(capture.warnings()[0],
              std::string("read_aligned_chunk: Falling back to buffered I/O due to ") + strerror(ENOMEM) + "\n");
    EXPECT_EQ(f->alignment(), 1u);
    // The failed growth has consumed the injected error, so it strikes a single allocation and
    // does not linger.
    EXPECT_EQ(tarn_io_seam_get().bounce_alloc_errno, 0);
}

TEST_F(FileIo, GrownBounceBufferReadsExactly) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(6 * 4096 + 77, bytes);
    OPEN_DIRECT_OR_SKIP(f, path);
    const size_t a = f->alignment();
    // Lengths that shrink and grow again read the same bytes as the file holds.
    for (size_t len : {(size_t) 5, 4 * a + 3, (size_t) 1, 2 * a, 5 * a + 9}) {
        // The start varies with the length, from 7 up to 19 at most, and the limit keeps the range
        // inside the file. With 4096-byte blocks the five reads touch 1, 5, 1, 3 and 6 blocks, so
        // the buffer is both reused and grown.
        const size_t pos = std::min<size_t>(7 + len % 13, bytes.size() - len);
        std::vector<uint8_t> out(len);
        f->seek(pos, SEEK_SET);
        f->read_raw(out.data(), len);
        EXPECT_EQ(0, memcmp(out.data(), bytes.data() + pos, len)) << len;
        EXPECT_EQ(f->tell(), pos + len);
    }
    EXPECT_EQ(f->alignment(), a);
}

TEST_F(FileIo, DirectOpenFailuresOpenBuffered) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(1000, bytes);
    struct {
        // A value other than 0 makes the second, unbuffered open fail with that error.
        int reopen_errno;
        // An alignment of 1 gives nothing to align to, and 3 and 4608 are not powers of two. The
        // open rejects all three and stays buffered.
        size_t alignment;
        // The error named in the log. A rejected alignment has no system error of its own and is
        // reported as EOPNOTSUPP.
        int shown;
    } cases[] = {{EACCES, 0, EACCES}, {0, 1, EOPNOTSUPP}, {0, 3, EOPNOTSUPP}, {0, 4096 + 512, EOPNOTSUPP}};
    for (const auto & c : cases) {
        tarn_io_seam_get().reopen_errno = c.reopen_errno;
        tarn_io_seam_get().alignment = c.alignment;
        tarn_log_capture capture;
        tarn_file f(path.c_str(), "rb", true);
        EXPECT_EQ(f.alignment(), 1u);
        // A single line means that the message about a successful unbuffered open was not logged
        // before the failure was noticed.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.warnings().size(), 1u);
        EXPECT_EQ(capture.lines()[0], "Failed to open file '" + path + "' with unbuffered I/O: " + strerror(c.shown) +
                                          ". Falling back to buffered I/O\n");
        std::vector<uint8_t> out(1000);
        f.read_raw(out.data(), out.size());
        EXPECT_EQ(out, bytes);
    }
}

TEST_F(FileIo, DirectReadsOnlyForReadMode) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(100, bytes);
    tarn_log_capture capture;
    // These modes differ from the plain "rb" used for direct reads elsewhere. The request is then
    // ignored without a message, unlike a refusal by the system, which warns.
    for (const char * mode : {"r", "rb+", "ab"}) {
        tarn_file f(path.c_str(), mode, true);
        EXPECT_EQ(f.alignment(), 1u) << mode;
    }
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(FileIo, OpenFailureNamesTheFileAndTheReason) {
    // The parent directory does not exist, so the open fails with ENOENT whatever the user's
    // rights are.
    const std::string path = temp_file_path("tarn-missing") + "/nothing";
    EXPECT_EQ(error_of([&] { tarn_file f(path.c_str(), "rb"); }), "failed to open " + path + ": " + strerror(ENOENT));
}

TEST_F(FileIo, WritesAndReadsBack) {
    const std::string path = temp_file_path("tarn-file-write");
    paths_.push_back(path);
    {
        // The inner scope closes the writer before the file is opened again, so that buffered
        // output has reached the file by then.
        tarn_file f(path.c_str(), "wb");
        f.write_u32(1);
        // A length of 0 must be accepted even with a null pointer and add nothing: the total is 4
        // + 0 + 3 + 4 = 11 bytes.
        f.write_raw(nullptr, 0);
        f.write_raw("abc", 3);
        f.write_u32(0xdeadbeef);
        EXPECT_EQ(f.tell(), 11u);
    }
    tarn_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size(), 11u);
    uint8_t head[4];
    f.read_raw(head, 4);
    EXPECT_EQ(std::vector<uint8_t>(head, head + 4), (std::vector<uint8_t>{1, 0, 0, 0}));
    char abc[3];
    f.read_raw(abc, 3);
    EXPECT_EQ(std::string(abc, 3), "abc");
    EXPECT_EQ(f.read_u32(), 0xdeadbeefu);
    // A write to a read-only file fails with the system's reason.
    EXPECT_EQ(error_of([&] { f.write_u32(2); }), std::string("write error: ") + strerror(EBADF));
}

TEST_F(FileIo, WrappedStreamStartsAtZeroAndStaysOpen) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(64, bytes);
    FILE * fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    // The stream is deliberately moved away from its start, so the wrapper has to rewind it to
    // report position 0 and to deliver the first four bytes.
    ASSERT_EQ(fseek(fp, 10, SEEK_SET), 0);
    {
        tarn_file f(fp);
        EXPECT_EQ(f.tell(), 0u);
        EXPECT_EQ(f.size(), 64u);
        EXPECT_EQ(f.alignment(), 1u);
        uint8_t b[4];
        f.read_raw(b, 4);
        EXPECT_EQ(0, memcmp(b, bytes.data(), 4));
    }
    // Still open: the descriptor works.
    EXPECT_NE(fcntl(fileno(fp), F_GETFD), -1);
    // The wrapper does not take ownership of a stream passed in, so whoever opened it has to close
    // it.
    fclose(fp);
}

TEST_F(FileIo, MappingPrefetchLeavesOutExcludedRanges) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(1000, bytes);
    std::vector<tarn_ranges> calls;
    // The hook records the ranges and returns 0 for success, so no memory is really prefetched and
    // the exact request can be compared.
    tarn_io_seam_get().prefetch = [&](const tarn_ranges & r) {
        calls.push_back(r);
        return 0;
    };
    tarn_file f(path.c_str(), "rb");
    struct {
        // The limit is an end offset into the file and not a byte budget: 250 with 100 to 200 left
        // out gives 0 to 100 and 200 to 250, which is 150 bytes.
        size_t prefetch;
        // These pairs are first and last offsets with the last one excluded, may overlap and come
        // in any order. {150, 300} and {100, 200} together leave out 100 to 300.
        tarn_ranges excluded;
        // Unlike the excluded pairs, these hold an offset and a length: {300, 700} stands for 300
        // up to 1000.
        tarn_ranges expected;   // offsets into the mapping
        bool called;
    } cases[] = {
        {SIZE_MAX, {}, {{0, 1000}}, true},
        {SIZE_MAX, {{150, 300}, {100, 200}}, {{0, 100}, {300, 700}}, true},
        {SIZE_MAX, {{0, 500}, {400, 2000}}, {}, false},
        {0, {}, {}, false},
        {250, {{100, 200}}, {{0, 100}, {200, 50}}, true},
        {SIZE_MAX, {{990, 995}, {0, 0}}, {{0, 990}, {995, 5}}, true},
    };
    for (const auto & c : cases) {
        calls.clear();
        tarn_mmap m(&f, c.prefetch, false, c.excluded);
        ASSERT_EQ(m.size(), 1000u);
        EXPECT_EQ(0, memcmp(m.addr(), bytes.data(), bytes.size()));
        ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            tarn_ranges expected;
            for (const auto & e : c.expected) {
                // The hook receives absolute addresses, so the base of this mapping is added to
                // each expected offset.
                expected.emplace_back((uint64_t) (uintptr_t) m.addr() + e.first, e.second);
            }
            EXPECT_EQ(calls[0], expected);
        }
    }
}

TEST_F(FileIo, MappingWithRealPrefetchAndRelease) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(5 * 4096 + 10, bytes);
    tarn_file f(path.c_str(), "rb");
    tarn_log_capture capture;
    tarn_mmap m(&f, SIZE_MAX, false, {{4096, 8192}});
    // Despite its name the call leaves the address range usable: the whole mapping is read again
    // right after it.
    m.unmap_fragment(0, m.size());
    // Released pages are read back in when touched.
    EXPECT_EQ(0, memcmp(m.addr(), bytes.data(), bytes.size()));
    EXPECT_TRUE(capture.warnings().empty());
}

TEST_F(FileIo, UnmapFragmentReleasesWholePagesOnly) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(3 * 4096 + 100, bytes);
    std::vector<std::pair<size_t, size_t>> calls;   // offsets into the mapping
    tarn_file f(path.c_str(), "rb");
    tarn_mmap m(&f, 0);
    // A fixed page size keeps the expected numbers valid on hosts with larger pages.
    tarn_io_seam_get().page_size = 4096;
    tarn_io_seam_get().release = [&](void * addr, size_t len) {
        calls.emplace_back((size_t) ((uint8_t *) addr - (uint8_t *) m.addr()), len);
        return 0;
    };
    struct {
        size_t first, last;
        // The start is rounded up and the end down, so a partly covered page is kept. 4095 to 8193
        // releases 4096 to 8192, while 5000 to 8000 holds no whole page and makes no call. 20000
        // is first cut to the file size 12388, then rounded to 12288.
        std::vector<std::pair<size_t, size_t>> expected;
    } cases[] = {
        {0, 100, {}},
        {0, 4096, {{0, 4096}}},
        {100, 20000, {{4096, 8192}}},   // clipped to the mapping, then rounded down
        {4095, 8193, {{4096, 4096}}},
        {5000, 8000, {}},
        {0, SIZE_MAX, {{0, 12288}}},
    };
    for (const auto & c : cases) {
        calls.clear();
        m.unmap_fragment(c.first, c.last);
        EXPECT_EQ(calls, c.expected) << c.first << ".." << c.last;
    }
    // A failing release only warns.
    tarn_io_seam_get().release = [](void *, size_t) { return EINVAL; };
    tarn_log_capture capture;
    m.unmap_fragment(0, 4096);
    EXPECT_EQ(capture.warnings(),
              (std::vector<std::string>{std::string("warning: VirtualUnlock failed: ") + strerror(EINVAL) + "\n"}));
}

TEST_F(FileIo, MappingAnEmptyFileThrows) {
    std::vector<uint8_t> bytes;
    const std::string path = make_file(0, bytes);
    tarn_file f(path.c_str(), "rb");
    // Mapping zero bytes is refused by the system with EINVAL, and the constructor passes that on
    // as an exception.
    EXPECT_EQ(error_of([&] { tarn_mmap m(&f); }), std::string("MapViewOfFile failed: ") + strerror(EINVAL));
}

TEST_F(FileIo, PrefetchMergesIntoPages) {
    std::vector<tarn_ranges> calls;
    tarn_io_seam_get().page_size = 4096;
    tarn_io_seam_get().prefetch = [&](const tarn_ranges & r) {
        calls.push_back(r);
        return 0;
    };
    struct {
        // Ranges are address and length, widened to whole pages, sorted and joined when they touch
        // or overlap. {8292, 20} and {8200, 10} share the page at 8192. Ranges of length 0 or
        // starting at address 0 are dropped, but {4000, 8000} is kept and widened to 0 up to
        // 12288.
        tarn_ranges in;
        tarn_ranges out;   // empty: no call
    } cases[] = {
        {{{8292, 20}, {8200, 10}}, {{8192, 4096}}},
        {{{65536, 4096}, {69632, 4096}}, {{65536, 8192}}},
        {{{69632, 1}, {0, 100}, {65536, 4096}, {4096, 0}}, {{65536, 8192}}},
        {{{0, 10}, {4096, 0}}, {}},
        {{}, {}},
        {{{4096, 1}, {20480, 4097}, {12288, 100}}, {{4096, 4096}, {12288, 4096}, {20480, 8192}}},
        {{{4000, 8000}, {5000, 10}}, {{0, 12288}}},
    };
    for (const auto & c : cases) {
        calls.clear();
        tarn_prefetch(c.in);
        if (c.out.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], c.out);
        }
    }
    // A failed prefetch costs speed but no correctness, so it is logged and not thrown.
    tarn_io_seam_get().prefetch = [](const tarn_ranges &) { return ENOMEM; };
    tarn_log_capture capture;
    tarn_prefetch({{4096, 10}});
    EXPECT_EQ(capture.warnings(),
              (std::vector<std::string>{std::string("tarn_prefetch: PrefetchVirtualMemory failed: ") +
                                        strerror(ENOMEM) + "\n"}));
}

TEST_F(FileIo, PrefetchOfRealMemoryIsQuiet) {
    std::vector<uint8_t> heap(100000, 1);
    tarn_log_capture capture;
    // The second range lies inside the first and neither needs to start on a page, so this sends
    // widened and merged ranges to the real system call.
    tarn_prefetch({{(uint64_t) (uintptr_t) heap.data(), heap.size()}, {(uint64_t) (uintptr_t) heap.data() + 10, 5}});
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(FileIo, LockGrowsByWholePagesAndSkipsSmallerTargets) {
    std::vector<std::pair<size_t, size_t>> calls;
    const size_t page = 4096;
    tarn_io_seam_get().page_size = page;
    // The region is page-aligned so that offsets from its start are whole pages. The hook replaces
    // the real lock, so the lock limit of the host does not matter.
    alignas(4096) static uint8_t region[8 * 4096];
    tarn_io_seam_get().lock = [&](void * addr, size_t len) {
        calls.emplace_back((size_t) ((uint8_t *) addr - region), len);
        return 0;
    };
    tarn_mlock lock;
    lock.init(region);
    lock.grow_to(1);
    lock.grow_to(page);
    // 12281 bytes are rounded up to three pages. The first is already locked, so the request
    // covers just the two pages from offset 4096. The smaller target that follows then makes no
    // call.
    lock.grow_to(3 * page - 7);
    lock.grow_to(2 * page);
    EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{0, page}, {page, 2 * page}}));
}

TEST_F(FileIo, LockMisuseIsFatal) {
    // The failing assertion ends the process, so each misuse runs in a child process. The expected
    // text is a regular expression, which is why its parentheses are escaped.
    EXPECT_DEATH(
        {
            tarn_mlock lock;
            lock.grow_to(10);
        },
        "NABLA_ASSERT\\(addr\\) failed");
    EXPECT_DEATH(
        {
            static uint8_t b[16];
            tarn_mlock lock;
            lock.init(b);
            lock.init(b);
        },
        "NABLA_ASSERT\\(addr == NULL && size == 0\\) failed");
}

// Drops the capability that lets this process lock memory past the lock limit.
static bool drop_ipc_lock() {
    __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capability bits over two 32-bit sets, so the kernel
    // fills two elements.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) {
        return false;
    }
    // The current sets are read first and one bit is cleared, which leaves the other capabilities
    // as they were. The effective set is the one the kernel consults when memory is locked.
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(FileIo, LockPastTheLockLimitWarnsOnceThenStops) {
#ifdef TARN_SANITIZE_ADDRESS
    GTEST_SKIP() << "the address sanitizer turns memory locking into a no-op";
#endif
    // In a child: the limit and the capability change the whole process.
    fflush(nullptr);
    // Output still waiting in stdio buffers would be copied into the child, hence the flush just
    // before.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Collects failed checks as separate bits: 4 for noise on the first lock, 8 for a wrong
        // warning, 16 for output after the failure. Exit codes 2 and 3 mean that the set-up itself
        // failed.
        int code = 0;
        const size_t limit = 8u << 20;
        struct rlimit lim = {limit, limit};
        if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0 || !drop_ipc_lock()) {
            _exit(2);
        }
        const size_t size = 16u << 20;
        void * region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            _exit(3);
        }
        {
            // The inner block ends the capture and the lock before _exit, which runs no
            // destructors.
            tarn_log_capture capture;
            tarn_mlock lock;
            lock.init(region);
            lock.grow_to(2u << 20);
            if (!capture.lines().empty()) {
                code |= 4;
            }
            // With 2 MiB locked, this asks for 10 MiB more, the 10485760 bytes of the message. The
            // total of 12 MiB is above the 8 MiB limit, so the system answers ENOMEM.
            lock.grow_to(12u << 20);
            const auto w = capture.warnings();
            if (w.size() != 1 ||
                w[0] != std::string("warning: failed to VirtualLock 10485760-byte buffer (after previously locking "
                                    "2097152 bytes): ") +
                            strerror(ENOMEM) + "\n") {
                code |= 8;
                for (const auto & l : capture.lines()) {
                    fprintf(stderr, "%s", l.c_str());
                }
            }
            capture.clear();
            // 3 MiB would fit under the limit, but after one failure further growth is given up
            // silently, so neither call may log anything.
            lock.grow_to(3u << 20);
            lock.grow_to(16u << 20);
            if (!capture.lines().empty()) {
                code |= 16;
            }
        }
        // The child must not return into the test runner, which would carry on with the remaining
        // tests a second time.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
