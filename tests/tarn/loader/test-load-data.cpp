// Weight data into weight buffers: chunked uploads through four pinned slots, aligned reads with
// direct I/O, the staging copy when uploads are refused, placement in the mapping with release of
// the unused parts, cancellation, and validation of the data.
#include "loader/tarn-model.h"

#include "fake-accel.h"
#include "nabla-alloc.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Matches a piece of a line, so callers can leave out the level prefix, the line end or text that
// varies.
bool contains(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives the position of the first line that holds the text, or -1 if none does. A result of 0 thus
// also says that no other line came before it.
int index_of(const std::vector<std::string> & lines, const std::string & text) {
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
            return (int) i;
        }
    }
    return -1;
}

// Restores the file layer's seam at the end of a test.
struct seam_guard {
    // Takes a copy of the whole seam, so whatever hooks, alignment or page size a test sets are
    // undone together, even when an ASSERT leaves the test early.
    seam_guard() : saved(tarn_io_seam_get()) {}
    ~seam_guard() { tarn_io_seam_get() = saved; }
    tarn_io_seam saved;
};

// A byte range, used both for reads at file positions and, in the mapping test, for released
// ranges relative to the start of the mapping.
struct read_rec {
    size_t pos;
    size_t len;
    bool operator==(const read_rec & o) const { return pos == o.pos && len == o.len; }
};

// A file whose one weight "w" holds n patterned bytes; tensors made by `place` stand for weights
// at any offset of it.
class LoadData : public ::testing::Test {
protected:
    // Writes and opens a fresh file and replaces the loader and the tensor context, so a test may
    // call it again in a loop. Tensors placed before the call must not be used after it.
    void make_file(size_t n, int32_t load_mode) {
        bytes.resize(n);
        for (size_t i = 0; i < n; i++) {
            // The first term repeats after 256 bytes, and the second shifts the pattern by one for
            // each 4096-byte block. Byte 0 is 0 and byte 4096 is 1, so data taken from the wrong
            // block doesn't compare equal.
            bytes[i] = (uint8_t) (i * 131 + (i >> 12));
        }
        nabf_writer w = tarn_model_writer("tarn", 1, 0);
        w.add_tensor("w", NABLA_TYPE_I8, {(int64_t) n}, bytes.data());
        path = dir.write(w, "data.nabf");
        ml = open_model(path, {}, {}, load_mode);
        // An absolute file offset, kept here because tests may later erase the entry of "w".
        data_base = ml->weights_map.at("w").offset;
        ctx.reset(nabla_init({16 * nabla_tensor_overhead(), nullptr, true}));
    }

    // File bytes [offset, offset + n).
    std::vector<uint8_t> file_range(size_t offset, size_t n) const {
        return std::vector<uint8_t>(bytes.begin() + (offset - data_base), bytes.begin() + (offset - data_base + n));
    }

    // A tensor of n bytes named `name` whose weight lies at the absolute file offset.
    struct nabla_tensor * place(const std::string & name, size_t offset, size_t n, nabla_type type = NABLA_TYPE_I8) {
        struct nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), type, (int64_t) (n / nabla_type_size(type)));
        nabla_set_name(t, name.c_str());
        // The new entry starts as a copy of the one for "w", so a test that wants "w" gone must
        // erase it after this call, not before.
        tarn_loader_weight weight = ml->weights_map.at("w");
        weight.offset = offset;
        weight.tensor = t;
        // emplace does nothing when the key exists, so the old entry goes first. This is what lets
        // a test place "w" itself again.
        ml->weights_map.erase(name);
        ml->weights_map.emplace(name, weight);
        return t;
    }

    // Appends to `reads` without clearing it. Tests call it right before the load they want to
    // observe, and one that loads twice clears the list itself.
    void record_reads() {
        tarn_io_seam_get().on_read = [this](size_t pos, size_t len) { reads.push_back({pos, len}); };
    }

    // Goes through the backend rather than t->data, so it also works for tensors in the fake
    // device's buffer.
    std::vector<uint8_t> tensor_bytes(const struct nabla_tensor * t) const {
        std::vector<uint8_t> out(nabla_nbytes(t));
        nabla_backend_tensor_get(t, out.data(), 0, out.size());
        return out;
    }

    // Declared first and therefore destroyed last: the loader and its files are gone before the
    // seam gets its old values back.
    seam_guard guard;
    model_dir dir;
    std::vector<uint8_t> bytes;
    size_t data_base = 0;
    std::string path;
    std::unique_ptr<tarn_model_loader> ml;
    tarn_nabla_context_ptr ctx;
    std::vector<read_rec> reads;
};

// The configuration with which uploads are accepted. The fallback table starts from it and takes
// away one ability per row.
fake_accel_config uploading_gpu() {
    fake_accel_config cfg;
    cfg.any_op = true;
    cfg.host_buffer = true;
    return cfg;
}

}   // namespace

TEST_F(LoadData, PlainReadsGoThroughFourSlotsInMegabyteChunks) {
    const size_t MiB = 1024 * 1024;
    // Five full chunks and a short one of 123 bytes: six in all, enough to wrap around the four
    // slots and start on them again.
    const size_t n = 5 * MiB + 123;
    make_file(n, TARN_LOAD_MODE_NONE);
    fake_accel gpu(uploading_gpu());
    struct nabla_tensor * t = place("w", ml->weights_map.at("w").offset, n);
    // The buffer is made from the tensors already in ctx, so place() has to come first.
    nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
    ml->init_mappings(false, nullptr);
    record_reads();
    ASSERT_TRUE(ml->load_all_data(ctx.get(), {buf.get()}, nullptr, nullptr, nullptr));

    const size_t offset = ml->weights_map.at("w").offset;
    ASSERT_EQ(reads.size(), 6u);
    ASSERT_EQ(gpu.stats.writes.size(), 6u);
    // Collects the source address of the uploads. Chunk k comes from slot k % 4, so six writes
    // show four addresses, with chunks 4 and 5 back in slots 0 and 1.
    std::set<const void *> slots;
    for (size_t k = 0; k < 6; k++) {
        const size_t len = k < 5 ? MiB : 123;
        EXPECT_EQ(reads[k], (read_rec{offset + k * MiB, len}));
        EXPECT_EQ(gpu.stats.writes[k].offset, k * MiB);
        EXPECT_EQ(gpu.stats.writes[k].size, len);
        slots.insert(gpu.stats.writes[k].src);
    }
    EXPECT_EQ(slots.size(), 4u);
    EXPECT_EQ(gpu.stats.writes[4].src, gpu.stats.writes[0].src);
    EXPECT_EQ(gpu.stats.writes[5].src, gpu.stats.writes[1].src);
    // Comparing the whole weight also shows that refilling slots 0 and 1 did not damage the chunks
    // they carried before.
    EXPECT_EQ(tensor_bytes(t), bytes);
    EXPECT_EQ(gpu.stats.host_overruns, 0);
    EXPECT_EQ(gpu.stats.backends_made, 1);
}

TEST_F(LoadData, DirectReadsCoverWholeAlignedBlocks) {
    for (bool uploads : {false, true}) {
        SCOPED_TRACE(uploads);
        // Set before make_file opens the file. The assertion below checks that the opened file
        // took this alignment over.
        tarn_io_seam_get().alignment = 4096;
        make_file(16384, TARN_LOAD_MODE_DIO);
        ASSERT_EQ(ml->files[0]->alignment(), 4096u);
        fake_accel_config cfg = uploading_gpu();
        cfg.host_buffer = uploads;
        fake_accel gpu(cfg);
        // Bytes 4097 to 4106 lie inside the block from 4096 to 8192. The start is rounded down and
        // the end up, which gives one read of 4096 bytes, with the wanted data one byte into it.
        struct nabla_tensor * t = place("x", 4097, 10);
        ml->weights_map.erase("w");
        nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
        ml->init_mappings(false, nullptr);
        reads.clear();
        record_reads();
        ASSERT_TRUE(ml->load_all_data(ctx.get(), {buf.get()}, nullptr, nullptr, nullptr));
        EXPECT_EQ(reads, (std::vector<read_rec>{{4096, 4096}}));
        EXPECT_EQ(tensor_bytes(t), file_range(4097, 10));
        // Without host buffers the data arrives by the staging copy, which isn't counted as a
        // write here. With uploads, just the 10 wanted bytes are sent, not the block around them.
        EXPECT_EQ(gpu.stats.writes.size(), uploads ? 1u : 0u);
        if (uploads) {
            EXPECT_EQ(gpu.stats.writes[0].offset, 0u);
            EXPECT_EQ(gpu.stats.writes[0].size, 10u);
        }
        // The next pass opens a new file before it starts recording again, so the hook is taken
        // off here.
        tarn_io_seam_get().on_read = nullptr;
    }
}

// Slots whose bases are not aligned: each read stops at the end of its slot.
TEST_F(LoadData, ChunksStayInsideUnalignedSlots) {
    tarn_io_seam_get().alignment = 4096;
    // Slightly more than one slot can take, so the load needs at least two reads, and the last one
    // ends in the middle of a block.
    const size_t n = 64 * 1024 * 1024 + 3 * 4096 + 17;
    make_file(n, TARN_LOAD_MODE_DIO);
    fake_accel_config cfg = uploading_gpu();
    // Puts the host memory one byte past its usual base, so the loader has to skip ahead to an
    // aligned address within the slot.
    cfg.host_base_offset = 1;
    fake_accel gpu(cfg);
    struct nabla_tensor * t = place("w", ml->weights_map.at("w").offset, n);
    nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
    ml->init_mappings(false, nullptr);
    record_reads();
    ASSERT_TRUE(ml->load_all_data(ctx.get(), {buf.get()}, nullptr, nullptr, nullptr));
    // A slot is 64 MiB plus two blocks, 67117056 bytes. Starting one byte past a boundary costs
    // 4095 bytes of padding, and the 67112961 left round down to 67112960 in whole blocks, which
    // is buffer_size - 4096. A longer read would run past the slot.
    const size_t buffer_size = 2 * 4096 + 64 * 1024 * 1024;
    for (const read_rec & r : reads) {
        EXPECT_LE(r.len, buffer_size - 4096);
        EXPECT_EQ(r.pos % 4096, 0u);
    }
    EXPECT_EQ(gpu.stats.host_buffers_allocated, 4);
    EXPECT_EQ(tensor_bytes(t), bytes);
    // The tensor's data goes away with buf, so the pointer is dropped first.
    t = nullptr;
    buf.reset();
    ml.reset();
    EXPECT_EQ(gpu.stats.host_overruns, 0);
}

TEST_F(LoadData, RefusedUploadsFallBackToStaging) {
    struct row {
        const char * name;
        // Changes the accepted configuration. The first three rows leave it alone and vary the
        // buffer list instead.
        std::function<void(fake_accel_config &)> config;
        int bufs;   // 0 none, 1 the weight buffer, 2 a buffer of the host type, 3 a buffer without device
        std::string message;
    };
    const std::vector<row> rows = {
        {"no buffer", [](fake_accel_config &) {}, 0, "load_all_data: no buffer found for async uploads"},
        {"no device", [](fake_accel_config &) {}, 3, "load_all_data: no device found for buffer type"},
        {"not the default type", [](fake_accel_config &) {}, 2,
         "load_all_data: buffer type FACC_Host is not the default buffer type for device FACC for async uploads"},
        {"no events", [](fake_accel_config & c) { c.events = false; }, 1,
         "load_all_data: device FACC does not support async, host buffers or events"},
        {"no host buffers", [](fake_accel_config & c) { c.host_buffer = false; }, 1,
         "load_all_data: device FACC does not support async, host buffers or events"},
        {"no host buffer type", [](fake_accel_config & c) { c.no_host_buft = true; }, 1,
         "load_all_data: no host buffer type found for device FACC"},
        {"host allocation fails", [](fake_accel_config & c) { c.fail_host_alloc = true; }, 1,
         "load_all_data: failed to allocate host buffer for async uploads for device FACC"},
        {"event creation fails", [](fake_accel_config & c) { c.fail_event = true; }, 1,
         "load_all_data: failed to create event for async uploads for device FACC"},
        {"backend fails", [](fake_accel_config & c) { c.fail_init = true; }, 1,
         "load_all_data: failed to initialize backend for device FACC for async uploads"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        make_file(3000, TARN_LOAD_MODE_NONE);
        fake_accel_config cfg = uploading_gpu();
        r.config(cfg);
        fake_accel gpu(cfg);
        struct nabla_tensor * t = place("w", ml->weights_map.at("w").offset, 3000);
        // The weight lives in the fake device's buffer in all rows. Only the list handed to
        // load_all_data differs, so the bytes must arrive there whatever that list holds.
        nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
        nabla_backend_buffer_holder other;
        // A copy of the CPU buffer type without its device, for the row that needs a buffer whose
        // type belongs to no device.
        struct nabla_backend_buffer_type orphan = *nabla_backend_cpu_buffer_type();
        orphan.device = nullptr;
        std::vector<nabla_backend_buffer_t> bufs;
        if (r.bufs == 1) {
            bufs.push_back(buf.get());
        } else if (r.bufs == 2) {
            other.reset(nabla_backend_buft_alloc_buffer(gpu.host_buft(), 64));
            bufs.push_back(other.get());
        } else if (r.bufs == 3) {
            other.reset(nabla_backend_buft_alloc_buffer(&orphan, 64));
            bufs.push_back(other.get());
        }
        ml->init_mappings(false, nullptr);
        tarn_log_capture logs;
        ASSERT_TRUE(ml->load_all_data(ctx.get(), bufs, nullptr, nullptr, nullptr));
        EXPECT_TRUE(contains(logs.lines(), r.message));
        // The reason for the refusal must be logged and the success line must not, and the fake
        // must have seen no asynchronous write. The data still has to be complete.
        EXPECT_FALSE(contains(logs.lines(), "using async uploads"));
        EXPECT_EQ(gpu.stats.set_async, 0);
        EXPECT_EQ(tensor_bytes(t), bytes);
        EXPECT_EQ(gpu.stats.host_overruns, 0);
        // Locals are destroyed in reverse order, so `orphan` would go before `other`, whose buffer
        // was made from it. Freeing the buffer here keeps its type alive long enough.
        other.reset();
    }
}

TEST_F(LoadData, LoneMappedTensorReleasesTheRestOfTheMapping) {
    make_file(4096, TARN_LOAD_MODE_MMAP);
    // The range may lie outside the data of "w", as this test compares addresses and not contents.
    // Used are bytes 100 to 199 of the mapping.
    struct nabla_tensor * t = place("x", 100, 100);
    // With "w" gone, size_data counts the 100 bytes of "x" alone.
    ml->weights_map.erase("w");
    ml->init_mappings(false, nullptr);
    ASSERT_EQ(ml->size_data, 100u);
    uint8_t * base = (uint8_t *) ml->mappings[0]->addr();
    const size_t size = ml->mappings[0]->size();
    // The buffer covers the mapping itself, so the tensor is pointed into it instead of being
    // filled, which the check on t->data confirms.
    nabla_backend_buffer_holder buf(nabla_backend_cpu_buffer_from_ptr(base, size));
    std::vector<read_rec> released;
    // With pages of one byte no range has to be rounded, and the released parts can be compared
    // exactly: 0 to 100, and 200 to the end.
    tarn_io_seam_get().page_size = 1;
    tarn_io_seam_get().release = [&](void * addr, size_t len) {
        released.push_back({(size_t) ((uint8_t *) addr - base), len});
        return 0;
    };
    std::vector<float> progress;
    // Captures nothing, so it can be passed as a plain function pointer. The list is reached
    // through the user data, and returning true lets the load go on.
    auto cb = [](float p, void * ud) {
        ((std::vector<float> *) ud)->push_back(p);
        return true;
    };
    ASSERT_TRUE(ml->load_all_data(ctx.get(), {buf.get()}, nullptr, cb, &progress));
    EXPECT_EQ(t->data, base + 100);
    EXPECT_EQ(released, (std::vector<read_rec>{{0, 100}, {200, size - 200}}));
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f}));
}

// A mapped load logs the bad tensor, goes on, and throws a general message at the end. A staged
// load throws at the bad tensor, with its name in the message and no error line.
TEST_F(LoadData, InvalidDataIsReportedAfterTheLoadOrAtOnceWhenStaged) {
    for (bool staged : {false, true}) {
        SCOPED_TRACE(staged);
        const float values[4] = {1.0f, NAN, 2.0f, 3.0f};
        nabf_writer w = tarn_model_writer("tarn", 1, 0);
        w.add_tensor("w", NABLA_TYPE_F32, {4}, values);
        path = dir.write(w, "nan.nabf");
        ml = open_model(path, {}, {}, staged ? TARN_LOAD_MODE_NONE : TARN_LOAD_MODE_MMAP);
        ml->check_tensors = true;
        ctx.reset(nabla_init({4 * nabla_tensor_overhead(), nullptr, true}));
        struct nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
        nabla_set_name(t, "w");
        // The file has its own F32 weight here, so its entry just needs the tensor and place() is
        // not used.
        ml->weights_map.at("w").tensor = t;
        fake_accel gpu(uploading_gpu());
        nabla_backend_buffer_holder buf;
        ml->init_mappings(false, nullptr);
        if (staged) {
            buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), gpu.buft()));
        } else {
            buf.reset(nabla_backend_cpu_buffer_from_ptr(ml->mappings[0]->addr(), ml->mappings[0]->size()));
        }
        tarn_log_capture logs;
        const std::string err = error_of([&] { ml->load_all_data(ctx.get(), {buf.get()}, nullptr, nullptr, nullptr); });
        const int line = index_of(logs.at_level(NABLA_LOG_LEVEL_ERROR), "load_all_data: tensor 'w' has invalid data");
        if (staged) {
            EXPECT_EQ(err, "tensor 'w' has invalid data");
            EXPECT_EQ(line, -1);
        } else {
            EXPECT_EQ(err, "found tensors with invalid data");
            EXPECT_EQ(line, 0);
        }
        EXPECT_EQ(gpu.stats.set_async, 0);   // validation turns uploads off
    }
}

TEST_F(LoadData, CancelAtTheFirstTensorReadsNothing) {
    stand_in_classes classes({LLM_ARCH_TARN}, &stand_in_weights_model::make);
    const std::string model_path = dir.write(stand_in_weights_writer({}), "tiny.nabf");
    // Recording starts before the file is even opened, so the empty list at the end covers the
    // whole load.
    record_reads();
    std::vector<nabla_backend_dev_t> devs = {nullptr};
    tarn_model_params p = tarn_model_default_params();
    p.devices = devs.data();
    // Without a mapping, weight data would have to come in through reads, which the hook would
    // see.
    p.load_mode = TARN_LOAD_MODE_NONE;
    int calls = 0;
    p.progress_callback = [](float progress, void * ud) {
        EXPECT_EQ(progress, 0.0f);
        ++*(int *) ud;
        // Returning false cancels. The load then ends with status -2 and no model, and the
        // callback is not called again.
        return false;
    };
    p.progress_callback_user_data = &calls;
    tarn_load_status st = tarn_model_load(nullptr, nullptr, nullptr, model_path, {}, nullptr, p);
    EXPECT_EQ(st.status, -2);
    EXPECT_EQ(st.model, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reads.empty());
}

// The loader still knows "w", but the context has no tensor of that name. The load succeeds with
// nothing to do and doesn't even report progress 0.
TEST_F(LoadData, ContextWithoutWeightsReadsNothing) {
    make_file(64, TARN_LOAD_MODE_NONE);
    struct nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, 64);
    nabla_set_name(t, "not in the file");
    nabla_backend_buffer_holder buf(
        nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
    ml->init_mappings(false, nullptr);
    record_reads();
    int calls = 0;
    auto cb = [](float, void * ud) {
        ++*(int *) ud;
        return true;
    };
    ASSERT_TRUE(ml->load_all_data(ctx.get(), {buf.get()}, nullptr, cb, &calls));
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(calls, 0);
}
