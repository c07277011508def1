// State streams over CPU buffers: counting, host buffer, file and device staging; bounds, deferred
// transfers, discard, staging reuse and restores cut into other ranges than the save.
#include "nabla-alloc.h"
#include "tarn-log-capture.h"
#include "loader/tarn-mmap.h"
#include "tarn-model-files.h"
#include "memory/tarn-state-io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Two F32 tensors of 64 elements in one CPU buffer, filled with distinct values.
class cpu_tensors {
public:
    // The context holds tensor descriptions without data because of no_alloc. Both tensors must
    // therefore exist before the buffer is allocated for them, and the buffer before fill() can
    // write values.
    explicit cpu_tensors(float base) {
        nabla_init_params p = {};
        p.mem_size = 4 * nabla_tensor_overhead();
        p.no_alloc = true;
        ctx_ = nabla_init(p);
        a = nabla_new_tensor_1d(ctx_, NABLA_TYPE_F32, 64);
        b = nabla_new_tensor_1d(ctx_, NABLA_TYPE_F32, 64);
        buf_ = nabla_backend_alloc_ctx_tensors_from_buft(ctx_, nabla_backend_cpu_buffer_type());
        fill(base);
    }
    ~cpu_tensors() {
        nabla_backend_buffer_free(buf_);
        nabla_free(ctx_);
    }
    // Element i of a becomes base + i and element i of b becomes base + 1000 + i, so a value tells
    // which tensor and element it came from.
    void fill(float base) {
        std::vector<float> v(64);
        std::iota(v.begin(), v.end(), base);
        nabla_backend_tensor_set(a, v.data(), 0, sizeof(float) * 64);
        std::iota(v.begin(), v.end(), base + 1000.0f);
        nabla_backend_tensor_set(b, v.data(), 0, sizeof(float) * 64);
    }
    std::vector<float> values(const nabla_tensor * t) const {
        std::vector<float> v(64);
        nabla_backend_tensor_get(t, v.data(), 0, sizeof(float) * 64);
        return v;
    }

    nabla_tensor * a = nullptr;
    nabla_tensor * b = nullptr;

private:
    nabla_context * ctx_ = nullptr;
    nabla_backend_buffer_t buf_ = nullptr;
};

const uint32_t MAGIC = 0x12345678u;

// The save every test uses: a plain word, 16 floats of a from element 8, all of b.
void save(tarn_io_write_i & w, const cpu_tensors & t) {
    w.write(&MAGIC, sizeof(MAGIC));
    // Offsets and sizes are in bytes: this covers elements 8 to 23 of a and leaves the ones on
    // both sides out of the save.
    w.write_tensor(t.a, 8 * sizeof(float), 16 * sizeof(float));
    w.write_tensor(t.b, 0, 64 * sizeof(float));
}

// The matching restore; the tensor ranges may be read in another split (whole rows of b as two halves).
void restore(tarn_io_read_i & r, cpu_tensors & t, bool split_b = false) {
    uint32_t magic = 0;
    r.read(&magic, sizeof(magic));
    EXPECT_EQ(magic, MAGIC);
    r.read_tensor(t.a, 8 * sizeof(float), 16 * sizeof(float));
    // Two reads of 32 elements cover the same bytes, in the same order, as the single write of 64.
    if (split_b) {
        r.read_tensor(t.b, 0, 32 * sizeof(float));
        r.read_tensor(t.b, 32 * sizeof(float), 32 * sizeof(float));
    } else {
        r.read_tensor(t.b, 0, 64 * sizeof(float));
    }
}

const size_t PLAIN = sizeof(uint32_t);
// 16 floats of a and 64 of b, which is 320 bytes; with the plain word a full state has 324.
const size_t TENSOR_BYTES = 80 * sizeof(float);

}   // namespace

TEST(StateIo, CountingWriter) {
    cpu_tensors t(0.0f);
    tarn_io_write_dummy host(false);
    save(host, t);
    EXPECT_EQ(host.n_bytes(), PLAIN + TENSOR_BYTES);
    // The second argument is where the count starts. In device mode the tensor bytes are left out,
    // so the result is 3 + 4 = 7.
    tarn_io_write_dummy device(true, 3);
    save(device, t);
    EXPECT_EQ(device.n_bytes(), 3 + PLAIN);
}

TEST(StateIo, HostRoundTripDefersTransfers) {
    cpu_tensors src(1.0f);
    // The vector starts zeroed, which is what lets the check inside the block tell a tensor not
    // yet copied from one already written.
    std::vector<uint8_t> buf(PLAIN + TENSOR_BYTES);
    {
        tarn_io_write_host w(buf.data(), buf.size());
        save(w, src);
        // The count already includes the tensor bytes although their copy is still pending.
        EXPECT_EQ(w.n_bytes(), buf.size());
        // nothing of the tensors is copied until the writer is destroyed
        float first = 0.0f;
        memcpy(&first, buf.data() + PLAIN, sizeof(first));
        EXPECT_EQ(first, 0.0f);
    }
    float first = 0.0f;
    memcpy(&first, buf.data() + PLAIN, sizeof(first));
    // The first tensor value in the buffer is element 8 of a, which is 1 + 8 = 9.
    EXPECT_EQ(first, 9.0f);

    cpu_tensors dst(-500.0f);
    {
        tarn_io_read_host r(buf.data(), buf.size());
        // The reader takes b in two halves although it was written in one piece; the contents are
        // compared after the block, once the reader is gone and its transfers are done.
        restore(r, dst, true);
        EXPECT_EQ(r.n_bytes(), buf.size());
    }
    const std::vector<float> a = dst.values(dst.a);
    const std::vector<float> want_a = src.values(src.a);
    for (int i = 0; i < 64; ++i) {
        // Elements outside 8 to 23 were not in the state and must keep the destination's own
        // values, -500 + i.
        EXPECT_EQ(a[i], i >= 8 && i < 24 ? want_a[i] : -500.0f + i) << i;
    }
    EXPECT_EQ(dst.values(dst.b), src.values(src.b));
}

TEST(StateIo, HostBufferOneByteShort) {
    cpu_tensors src(1.0f);
    // 323 bytes: after the word and the range of a, 68 are used and 255 remain, one fewer than b
    // needs. The 0xEE filling shows which bytes were left alone.
    std::vector<uint8_t> buf(PLAIN + TENSOR_BYTES - 1, 0xEE);
    {
        tarn_io_write_host w(buf.data(), buf.size());
        w.write(&MAGIC, sizeof(MAGIC));
        w.write_tensor(src.a, 8 * sizeof(float), 16 * sizeof(float));
        try {
            w.write_tensor(src.b, 0, 64 * sizeof(float));
            FAIL() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "unexpectedly reached end of buffer");
        }
        // The refused write is not counted, so the total stays at 4 + 64 = 68.
        EXPECT_EQ(w.n_bytes(), PLAIN + 16 * sizeof(float));
    }
    // the bytes before the failing write are in the buffer, nothing after them
    uint32_t magic = 0;
    memcpy(&magic, buf.data(), sizeof(magic));
    EXPECT_EQ(magic, MAGIC);
    float v = 0.0f;
    memcpy(&v, buf.data() + PLAIN + 15 * sizeof(float), sizeof(v));
    // The last of the 16 saved floats is element 23 of a, 1 + 23 = 24. It arrives although a later
    // write failed, because the pending transfer still runs when the writer is destroyed.
    EXPECT_EQ(v, 24.0f);
    EXPECT_EQ(buf[PLAIN + 16 * sizeof(float)], 0xEE);

    // a reader over a short buffer throws the same way
    tarn_io_read_host r(buf.data(), 2);
    uint32_t m = 0;
    EXPECT_THROW(r.read(&m, sizeof(m)), std::runtime_error);
}

TEST(StateIo, DiscardTransfersNothing) {
    cpu_tensors src(1.0f);
    std::vector<uint8_t> buf(PLAIN + TENSOR_BYTES);
    {
        tarn_io_write_host w(buf.data(), buf.size());
        save(w, src);
    }
    cpu_tensors dst(-7.0f);
    const std::vector<float> before = dst.values(dst.b);
    {
        tarn_io_read_host r(buf.data(), buf.size());
        restore(r, dst);
        // Drops the tensor transfers that restore() has queued, so the reader's destructor has
        // nothing left to carry out and dst keeps its values.
        r.discard();
    }
    EXPECT_EQ(dst.values(dst.b), before);
}

TEST(StateIo, FileRoundTrip) {
    model_dir dir;
    const std::string path = dir.path("state.bin");
    cpu_tensors src(3.0f);
    {
        // The block closes the file before it is opened again for reading. The writer is declared
        // after the file it points to and so is destroyed first.
        tarn_file f(path.c_str(), "wb");
        tarn_io_write_file w(&f);
        save(w, src);
        EXPECT_EQ(w.n_bytes(), PLAIN + TENSOR_BYTES);
    }
    cpu_tensors dst(0.0f);
    {
        tarn_file f(path.c_str(), "rb");
        EXPECT_EQ(f.size(), PLAIN + TENSOR_BYTES);
        tarn_io_read_file r(&f);
        restore(r, dst, true);
        EXPECT_EQ(r.n_bytes(), PLAIN + TENSOR_BYTES);
    }
    EXPECT_EQ(dst.values(dst.b), src.values(src.b));
    // a file one float short: the file's own end-of-file error
    {
        tarn_file f(path.c_str(), "rb");
        tarn_io_read_file r(&f);
        // Asks for 328 bytes from a file of 324.
        std::vector<uint8_t> all(PLAIN + TENSOR_BYTES + 4);
        EXPECT_THROW(r.read(all.data(), all.size()), std::runtime_error);
    }
}

TEST(StateIo, DeviceStagingReusesItsBuffer) {
    cpu_tensors src(5.0f);
    // Lives outside the writers, which is how the second save finds the buffer of the first and
    // how the readers below reach the staged bytes.
    tarn_io_mbuf_map staging;
    std::vector<uint8_t> plain(PLAIN);
    tarn_log_capture log;
    for (int k = 0; k < 2; ++k) {
        // The staging happens in the writer's destructor, as the name in the log line shows, so
        // the log is examined after the loop.
        tarn_io_write_device w(plain.data(), plain.size(), staging);
        save(w, src);
        EXPECT_EQ(w.n_bytes(), PLAIN);   // tensor bytes stay off the caller's buffer
    }
    int allocated = 0;
    for (const auto & l : log.lines()) {
        allocated += l.find("~tarn_io_write_device: allocated '") != std::string::npos;
    }
    EXPECT_EQ(allocated, 1);
    ASSERT_EQ(staging.size(), 1u);
    EXPECT_EQ(staging.begin()->second.total, TENSOR_BYTES);

    // the staged bytes survive a change of the source and restore several times, in another split
    src.fill(100.0f);
    for (int k = 0; k < 2; ++k) {
        cpu_tensors dst(0.0f);
        {
            tarn_io_read_device r(plain.data(), plain.size(), staging);
            restore(r, dst, k == 1);
        }
        // src has been refilled by now, so the expected values come from a new pair built with the
        // original base.
        cpu_tensors ref(5.0f);
        EXPECT_EQ(dst.values(dst.b), ref.values(ref.b));
        const std::vector<float> a = dst.values(dst.a);
        // Elements 8 and 23 are the ends of the restored range, 5 + 8 and 5 + 23. Element 24 lies
        // just past it and keeps the 24 that dst was filled with.
        EXPECT_EQ(a[8], 13.0f);
        EXPECT_EQ(a[23], 28.0f);
        EXPECT_EQ(a[24], 24.0f);
    }
}

TEST(StateIo, DeviceSaveInANewSplitOfTheSameTotal) {
    cpu_tensors src(2.0f);
    tarn_io_mbuf_map staging;
    std::vector<uint8_t> plain(PLAIN);
    {
        // Takes in the allocation message of the first save and ends with the block, so the log
        // opened later sees the second save alone.
        tarn_log_capture quiet;
        tarn_io_write_device w(plain.data(), plain.size(), staging);
        save(w, src);
    }
    // the same total in other ranges: a relayout, not a new buffer
    tarn_log_capture log;
    {
        tarn_io_write_device w(plain.data(), plain.size(), staging);
        w.write(&MAGIC, sizeof(MAGIC));
        // Elements 8 to 23 of a again, now as two pieces of 8. The total stays at 320 bytes while
        // the number of ranges goes from 2 to 3.
        w.write_tensor(src.a, 8 * sizeof(float), 8 * sizeof(float));
        w.write_tensor(src.a, 16 * sizeof(float), 8 * sizeof(float));
        w.write_tensor(src.b, 0, 64 * sizeof(float));
    }
    for (const auto & l : log.lines()) {
        EXPECT_EQ(l.find("allocated"), std::string::npos) << l;
    }
    EXPECT_EQ(staging.begin()->second.n, 3u);
    cpu_tensors dst(0.0f);
    {
        tarn_io_read_device r(plain.data(), plain.size(), staging);
        // Reads a in one piece although it was staged in two, so this read has to cross the border
        // between two staged ranges.
        restore(r, dst);
    }
    EXPECT_EQ(dst.values(dst.b), src.values(src.b));
    // Element 20 lies in the second piece of a, which covers 16 to 23; it would be wrong if the
    // new layout were not followed.
    EXPECT_EQ(dst.values(dst.a)[20], src.values(src.a)[20]);
}
