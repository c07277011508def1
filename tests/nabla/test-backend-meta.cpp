// Meta backend: devices joined into one logical device, split-state derivation, scatter/gather of
// tensor data and graph compute with the all-reduce of partial results, over fake host-memory
// devices that each compute on their own CPU backend.
#include "abort-capture.h"
#include "meta-fake-dev.h"
#include "nabla-test-util.h"
#include "test-support.h"

#include "nabla-alloc.h"
#include "backend/nabla-backend-impl.h"
#include "nabla-backend-meta.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// As filled here, ne holds n_segments rows with one entry per device, at ne[s * n_bufs + j], and
// nr[s] says how often row s repeats along the axis. The axis is a tensor dimension or one of the
// special values MIRRORED, PARTIAL and UNKNOWN.
typedef nabla_backend_meta_split_state split_state;

// Fake devices live for the whole program: meta devices and their buffer types are cached by
// device handle for the life of the process.
meta_fake_dev ** fake_devs() {
    // Built on the first call and shared by the tests, so the counters in stats keep growing
    // across them. Tests therefore compare differences, or set fail_alloc_after from the current
    // count, and must put it back to -1.
    static meta_fake_dev * devs[4] = { new meta_fake_dev("D0"), new meta_fake_dev("D1"), new meta_fake_dev("D2"),
                                       new meta_fake_dev("D3") };
    return devs;
}

// One object for both communicator devices. A test sets answer and clears calls before a run, then
// reads calls afterwards.
meta_fake_comm_state * comm_state() {
    static meta_fake_comm_state st;
    return &st;
}

meta_fake_dev ** comm_devs() {
    // Kept apart from fake_devs because the communicator state is handed over at construction; the
    // devices there are built without one.
    static meta_fake_dev * devs[2] = { new meta_fake_dev("C0", comm_state()), new meta_fake_dev("C1", comm_state()) };
    return devs;
}

split_state plain(int32_t axis) {
    split_state s;
    // Clears all of ne, and tests rely on it: an all-zero PARTIAL state means that the devices
    // share equally, and a mirrored one prints its sizes as 0x1.
    memset(&s, 0, sizeof(s));
    s.axis = axis;
    s.nr[0] = 1;
    s.n_segments = 1;
    return s;
}

// Axis split with per-segment device sizes: sizes[s] holds one entry per device.
split_state axis_split(int32_t axis, const std::vector<std::vector<int64_t>> & sizes, const std::vector<uint32_t> & nr = {}) {
    split_state s = plain(axis);
    // The first row fixes the number of devices, so sizes must not be empty and its rows must have
    // equal length.
    const size_t n_bufs = sizes[0].size();
    s.n_segments = (uint32_t) sizes.size();
    for (size_t seg = 0; seg < sizes.size(); seg++) {
        // Without nr a segment occurs once; a caller that does pass nr must give one entry per
        // segment.
        s.nr[seg] = nr.empty() ? 1 : nr[seg];
        for (size_t j = 0; j < n_bufs; j++) {
            s.ne[seg * n_bufs + j] = sizes[seg][j];
        }
    }
    return s;
}

// The test stand-in for the model loader's callback: states by tensor name, MIRRORED otherwise.
struct split_table {
    // May be filled after the meta device exists, as long as it is done before the tensors are
    // allocated: the device is given a pointer to the table, so the table must outlive its use.
    std::map<std::string, split_state> by_name;
};

// Matches by tensor name, so a weight must be named before it is allocated. Inputs such as "x"
// that have no entry come out mirrored. Results of operations get their state from their sources,
// not from here.
split_state table_split_state(const struct nabla_tensor * tensor, void * user_data) {
    const split_table * t = (const split_table *) user_data;
    auto it = t->by_name.find(tensor->name);
    return it == t->by_name.end() ? plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED) : it->second;
}

// The table goes in as the callback's user data, which is part of the identity of the cached
// device: the same devices with the same table give the same handle, another table gives another
// one.
nabla_backend_dev_t meta_dev(size_t n, split_table * table, meta_fake_dev ** devs = fake_devs()) {
    std::vector<nabla_backend_dev_t> d;
    for (size_t i = 0; i < n; i++) {
        d.push_back(devs[i]->device());
    }
    return nabla_backend_meta_device(d.data(), n, table_split_state, table);
}

nabla_context * new_ctx(size_t n_tensors = 256) {
    // Room for the tensor records and one default graph, but for no tensor data: no_alloc is true,
    // and the data lives in backend buffers.
    nabla_init_params p = { nabla_tensor_overhead() * n_tensors + nabla_graph_overhead(), nullptr, true };
    return nabla_init(p);
}

// Reads what device j itself holds, going around the gather of the meta buffer. The length comes
// from the device's own tensor, so a split tensor yields just that device's share, and the element
// type must be F32.
std::vector<float> simple_data(const nabla_tensor * t, size_t j) {
    nabla_tensor * s = nabla_backend_meta_buffer_simple_tensor(t, j);
    std::vector<float> v(nabla_nelements(s));
    // A device with an empty share has nothing to read, and data() of an empty vector may be null.
    if (!v.empty()) {
        nabla_backend_tensor_get(s, v.data(), 0, v.size() * sizeof(float));
    }
    return v;
}

// Captures log lines while alive.
struct log_capture {
    std::vector<std::string> lines;
    nabla_log_callback prev_cb = nullptr;
    void * prev_ud = nullptr;
    // The logger receives the address of this object, so it has to stay where it was built until
    // the destructor puts the previous callback back.
    log_capture() {
        nabla_log_get(&prev_cb, &prev_ud);
        nabla_log_set([](enum nabla_log_level, const char * text, void * ud) { ((log_capture *) ud)->lines.push_back(text); }, this);
    }
    ~log_capture() { nabla_log_set(prev_cb, prev_ud); }
    // Counts the lines that contain the text, not its occurrences: a line that has it twice counts
    // once.
    int count(const std::string & needle) const {
        int n = 0;
        for (const auto & l : lines) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

// ---------------------------------------------------------------------------------------------
// device, buffer type, buffers
// ---------------------------------------------------------------------------------------------

TEST(MetaDevice, CacheNamesAndProperties) {
    // Two empty tables split nothing; they exist for their different addresses, which make two
    // distinct meta devices over the same fake ones.
    split_table t1, t2;
    nabla_backend_dev_t a = meta_dev(2, &t1);
    EXPECT_EQ(a, meta_dev(2, &t1));
    EXPECT_NE(a, meta_dev(2, &t2));
    EXPECT_STREQ(nabla_backend_dev_name(a), "Meta(D0,D1)");
    EXPECT_STREQ(nabla_backend_dev_name(meta_dev(1, &t1)), "Meta(D0)");
    EXPECT_TRUE(nabla_backend_dev_is_meta(a));
    EXPECT_FALSE(nabla_backend_dev_is_meta(fake_devs()[0]->device()));
    EXPECT_EQ(nabla_backend_dev_type(a), NABLA_BACKEND_DEVICE_TYPE_META);

    size_t free = 0, total = 0;
    nabla_backend_dev_memory(a, &free, &total);
    // 2u << 30 is 2^31 and still fits an unsigned int, whereas 4 << 30 is 2^32 and has to be
    // computed as size_t.
    EXPECT_EQ(free, 2u << 30);
    EXPECT_EQ(total, (size_t) 4 << 30);

    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(a);
    EXPECT_TRUE(nabla_backend_buft_is_meta(buft));
    EXPECT_EQ(buft, nabla_backend_dev_buffer_type(a));
    EXPECT_STREQ(nabla_backend_buft_name(buft), "Meta(D0,D1)");
    EXPECT_EQ(nabla_backend_buft_get_alignment(buft), 32u);
    EXPECT_FALSE(nabla_backend_buft_is_host(buft));
    // same simple devices through another callback user data: buffers are interchangeable
    EXPECT_TRUE(nabla_backend_dev_supports_buft(a, nabla_backend_dev_buffer_type(meta_dev(2, &t2))));
    // Three devices against two: buffers can be exchanged only between meta devices over the same
    // simple devices.
    EXPECT_FALSE(nabla_backend_dev_supports_buft(a, nabla_backend_dev_buffer_type(meta_dev(3, &t1))));

    expect_abort([] {
        // The same handle 17 times is enough, since the expected report concerns the count and not
        // the handles.
        std::vector<nabla_backend_dev_t> many(17, fake_devs()[0]->device());
        nabla_backend_meta_device(many.data(), many.size(), table_split_state, nullptr);
    }, "n_devs <= NABLA_BACKEND_META_MAX_DEVICES");
}

// Shows that an offset in the meta buffer is carried over unchanged: a tensor placed at base +
// 4096 has its device tensors 4096 bytes into their own buffers.
TEST(MetaBuffer, SimpleTensorsSitAtTheMetaOffset) {
    split_table t;
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(2, &t));
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(buft, 8192);
    ASSERT_NE(buf, nullptr);
    nabla_backend_buffer_set_usage(buf, NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    nabla_context * ctx = new_ctx();
    nabla_tensor * x = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 16);
    ASSERT_EQ(nabla_backend_tensor_alloc(buf, x, (char *) nabla_backend_buffer_get_base(buf) + 4096), NABLA_STATUS_SUCCESS);
    for (size_t j = 0; j < 2; j++) {
        nabla_tensor * s = nabla_backend_meta_buffer_simple_tensor(x, j);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ((char *) s->data - (char *) nabla_backend_buffer_get_base(s->buffer), 4096);
    }
    // The tensor has no entry in the table, so the callback answers MIRRORED.
    EXPECT_EQ(nabla_backend_meta_get_split_state(x, false).axis, NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// The second device is the one that refuses, so device 0 may already hold its part when the
// allocation fails. The meta buffer must then come back as null instead of half built.
TEST(MetaBuffer, AllocationFailureFreesPartsLogsAndReturnsNull) {
    split_table t;
    meta_fake_dev * d1 = fake_devs()[1];
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(2, &t));
    {
        log_capture logs;
        // Setting the limit to the number of allocations made so far makes the next one on D1
        // fail; -1 lifts the limit again.
        d1->fail_alloc_after = d1->stats.allocs;
        EXPECT_EQ(nabla_backend_buft_alloc_buffer(buft, 1024), nullptr);
        EXPECT_EQ(logs.count("failed to allocate D1 buffer"), 1);
        d1->fail_alloc_after = -1;
    }
    {
        // whole-context allocation of weights
        t.by_name["w"] = axis_split(1, { { 4, 4 } });
        nabla_context * ctx = new_ctx();
        nabla_tensor * w = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 8, 8);
        nabla_set_name(w, "w");
        log_capture logs;
        d1->fail_alloc_after = d1->stats.allocs;
        EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft), nullptr);
        d1->fail_alloc_after = -1;
        // At least one line, because the failure may be logged on more than one level.
        EXPECT_GE(logs.count("failed to allocate"), 1);
        // The tensor must not be left pointing into a buffer that was given up.
        EXPECT_EQ(w->buffer, nullptr);
        EXPECT_EQ(w->data, nullptr);
        nabla_free(ctx);
    }
    // later allocations work again
    nabla_backend_buffer_t ok = nabla_backend_buft_alloc_buffer(buft, 1024);
    EXPECT_NE(ok, nullptr);
    nabla_backend_buffer_free(ok);
}

// All 8 rows go to device 0. Device 1 still gets a tensor with a buffer, of size 0 and with ne[1]
// = 0, so code that walks over the devices needs no special case for a missing one.
TEST(MetaBuffer, EmptyDeviceGetsSizeZeroBuffer) {
    split_table t;
    t.by_name["w"] = axis_split(1, { { 8, 0 } });
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(2, &t));
    nabla_context * ctx = new_ctx();
    nabla_tensor * w = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 8, 8);
    nabla_set_name(w, "w");
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(nabla_backend_buffer_get_size(nabla_backend_meta_buffer_simple_tensor(w, 1)->buffer), 0u);
    // 8 * 8 floats are 256 bytes; the buffer may be larger through padding.
    EXPECT_GE(nabla_backend_buffer_get_size(nabla_backend_meta_buffer_simple_tensor(w, 0)->buffer), 256u);
    EXPECT_EQ(nabla_backend_meta_buffer_simple_tensor(w, 1)->ne[1], 0);
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// scatter / gather
// ---------------------------------------------------------------------------------------------

struct xfer_case {
    const char * label;
    size_t n_devs;
    // The sizes in ss, counted with their repeats, must add up to ne[axis], or locate runs off the
    // end of the split.
    int64_t ne[3];
    split_state ss;
};

// Where element (i0, i1, i2) of the whole tensor lands: device and index inside that device's
// simple tensor, following the layout rule of the split.
void locate(const split_state & ss, size_t n_bufs, const std::vector<std::vector<int64_t>> & ext, int64_t coord, size_t * dev,
            int64_t * local) {
    // pos walks along the whole axis while seen[j] counts what device j has received so far. For
    // rows {2, 1} twice and then {3, 3}, the pieces are 2, 1, 2, 1, 3, 3. Coordinate 4 falls into
    // the third piece, which starts at 3 and belongs to device 0 with seen[0] = 2, so its local
    // index is 2 + (4 - 3) = 3.
    int64_t pos = 0;
    std::vector<int64_t> seen(n_bufs, 0);
    for (uint32_t s = 0; s < ss.n_segments; s++) {
        for (uint32_t r = 0; r < ss.nr[s]; r++) {
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t n = ss.ne[s * n_bufs + j];
                // An empty piece never matches: earlier pieces cover everything below pos, so
                // coord is at least pos here and pos + 0 is not above it.
                if (coord < pos + n) {
                    *dev = j;
                    *local = seen[j] + (coord - pos);
                    return;
                }
                pos += n;
                seen[j] += n;
            }
        }
    }
    (void) ext;
    // FAIL returns from the function without a value, which is why locate is void and hands its
    // results back through pointers.
    FAIL() << "coordinate outside the split";
}

TEST(MetaTransfer, ScatterGatherRoundTrips) {
    // Sizes times repeats match the split extent in each row: {2, 4, 2} three times gives 24, {2,
    // 1} twice plus {3, 3} gives 12, and {5, 0, 5} leaves the middle device empty.
    const std::vector<xfer_case> cases = {
        { "axis0 48/16",          2, { 64, 8, 1 }, axis_split(0, { { 48, 16 } }) },
        { "axis0 3 devices",      3, { 64, 8, 1 }, axis_split(0, { { 32, 16, 16 } }) },
        { "axis1 uneven",         3, { 16, 10, 2 }, axis_split(1, { { 5, 0, 5 } }) },
        { "axis2",                2, { 4, 3, 6 }, axis_split(2, { { 2, 4 } }) },
        { "axis1 two segments",   2, { 8, 12, 2 }, axis_split(1, { { 2, 1 }, { 3, 3 } }, { 2, 1 }) },
        { "axis0 two segments",   2, { 32, 4, 1 }, axis_split(0, { { 4, 12 }, { 8, 8 } }, { 1, 1 }) },
        { "axis0 repeated",       3, { 24, 3, 1 }, axis_split(0, { { 2, 4, 2 } }, { 3 }) },
    };
    int idx = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        split_table t;
        t.by_name["w"] = c.ss;
        nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(c.n_devs, &t));
        nabla_context * ctx = new_ctx();
        nabla_tensor * w = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, c.ne[0], c.ne[1], c.ne[2]);
        nabla_set_name(w, "w");
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        ASSERT_NE(buf, nullptr);
        const int64_t n = nabla_nelements(w);
        // A different seed per case, so data left over from an earlier case cannot pass as the
        // right answer.
        std::vector<float> data = random_uniform(n, -1.0f, 1.0f, 100 + idx++);
        nabla_backend_tensor_set(w, data.data(), 0, n * sizeof(float));

        // per-device placement follows the layout rule
        std::vector<std::vector<float>> dev(c.n_devs);
        for (size_t j = 0; j < c.n_devs; j++) {
            dev[j] = simple_data(w, j);
        }
        const int axis = c.ss.axis;
        // Collected in a flag so that a wrong layout gives one failure instead of one per element.
        bool placement_ok = true;
        for (int64_t i2 = 0; i2 < c.ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < c.ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < c.ne[0]; i0++) {
                    int64_t coord[3] = { i0, i1, i2 };
                    size_t d = 0;
                    int64_t local = 0;
                    // The expected place is worked out from the split state alone, independently
                    // of the library's scatter.
                    locate(c.ss, c.n_devs, {}, coord[axis], &d, &local);
                    nabla_tensor * s = nabla_backend_meta_buffer_simple_tensor(w, d);
                    coord[axis] = local;
                    // The same row-major formula on both sides, but with the device tensor's
                    // extents here and those of the whole tensor for the expected value. Only the
                    // coordinate on the split axis differs between the two.
                    const int64_t li = coord[0] + s->ne[0] * (coord[1] + s->ne[1] * coord[2]);
                    const float want = data[i0 + c.ne[0] * (i1 + c.ne[1] * i2)];
                    if (dev[d][li] != want) {
                        placement_ok = false;
                    }
                }
            }
        }
        EXPECT_TRUE(placement_ok);

        std::vector<float> back(n, 0.0f);
        nabla_backend_tensor_get(w, back.data(), 0, n * sizeof(float));
        EXPECT_EQ(back, data);

        // a row range only touches those rows
        const size_t row_bytes = axis == 1 ? w->nb[2] : w->nb[1];
        const int64_t rows = axis == 1 ? c.ne[2] : c.ne[1];
        // Needs a second chunk to write to. A split on axis 2 is left out because its run covers
        // the whole tensor.
        if (rows >= 2 && (axis <= 1)) {
            // 7 lies outside the random range of -1 to 1, so rewritten elements cannot be mistaken
            // for old ones.
            std::vector<float> part(row_bytes / sizeof(float), 7.0f);
            nabla_backend_tensor_set(w, part.data(), row_bytes, row_bytes);
            nabla_backend_tensor_get(w, back.data(), 0, n * sizeof(float));
            std::vector<float> want = data;
            // Just the second chunk changes; a write that spills into a neighbour shows up in the
            // comparison of the whole tensor.
            std::fill(want.begin() + row_bytes / sizeof(float), want.begin() + 2 * row_bytes / sizeof(float), 7.0f);
            EXPECT_EQ(back, want);
            std::vector<float> got(part.size());
            nabla_backend_tensor_get(w, got.data(), row_bytes, row_bytes);
            EXPECT_EQ(got, part);
            // Clears the first chunk, next to the one just written, so the 7s behind it must
            // survive.
            nabla_backend_tensor_memset(w, 0, 0, row_bytes);
            nabla_backend_tensor_get(w, back.data(), 0, n * sizeof(float));
            std::fill(want.begin(), want.begin() + row_bytes / sizeof(float), 0.0f);
            EXPECT_EQ(back, want);
        }
        nabla_backend_buffer_free(buf);
        nabla_free(ctx);
    }
}

// The table is empty, so "m" is mirrored on all three devices.
TEST(MetaTransfer, MirroredWritesEveryDeviceReadsDeviceZero) {
    split_table t;
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(3, &t));
    nabla_context * ctx = new_ctx();
    nabla_tensor * m = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 5, 3);
    nabla_set_name(m, "m");
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    std::vector<float> data = random_uniform(15, -1, 1, 7);
    nabla_backend_tensor_set(m, data.data(), 0, sizeof(float) * 15);
    for (size_t j = 0; j < 3; j++) {
        EXPECT_EQ(simple_data(m, j), data);
    }
    // reading touches device 0 only
    const float marker = 42.0f;
    // Writes to the copy on device 1 directly, behind the meta buffer's back. A gather that took
    // its data from there would return 42 as the first element.
    nabla_backend_tensor_set(nabla_backend_meta_buffer_simple_tensor(m, 1), &marker, 0, sizeof(float));
    std::vector<float> back(15);
    nabla_backend_tensor_get(m, back.data(), 0, sizeof(float) * 15);
    EXPECT_EQ(back, data);
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

TEST(MetaTransfer, PartialWritesShareTheValue) {
    split_table t;
    t.by_name["p"] = plain(NABLA_BACKEND_SPLIT_AXIS_PARTIAL);
    // For a partial state ne[j] marks the devices that take a share. With devices 0 and 2 marked,
    // a written 6 is stored as 3, 0, 3, which adds up to 6 again.
    t.by_name["p"].ne[0] = 1;
    t.by_name["p"].ne[2] = 1;
    // No device is marked, which means that all of them share: 6 is stored as 2, 2, 2.
    t.by_name["q"] = plain(NABLA_BACKEND_SPLIT_AXIS_PARTIAL);
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(3, &t));
    nabla_context * ctx = new_ctx();
    nabla_tensor * p = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 8);
    nabla_tensor * q = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 8);
    nabla_set_name(p, "p");
    nabla_set_name(q, "q");
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    std::vector<float> six(8, 6.0f);
    nabla_backend_tensor_set(p, six.data(), 0, sizeof(float) * 8);
    nabla_backend_tensor_set(q, six.data(), 0, sizeof(float) * 8);
    EXPECT_EQ(simple_data(p, 0), std::vector<float>(8, 3.0f));
    EXPECT_EQ(simple_data(p, 1), std::vector<float>(8, 0.0f));
    EXPECT_EQ(simple_data(p, 2), std::vector<float>(8, 3.0f));
    for (size_t j = 0; j < 3; j++) {
        EXPECT_EQ(simple_data(q, j), std::vector<float>(8, 2.0f));
    }
    // Zero is the one fill that works for a partial tensor, since shares of zero add up to zero.
    // Another byte value would have to be divided among the devices, and the memset refuses it.
    nabla_backend_tensor_memset(q, 0, 0, sizeof(float) * 8);
    EXPECT_EQ(simple_data(q, 1), std::vector<float>(8, 0.0f));
    // a stored partial value is never summed, so it cannot be read back
    expect_abort([&] {
        float out[8];
        nabla_backend_tensor_get(p, out, 0, sizeof(out));
    }, "fatal error");
    expect_abort([&] { nabla_backend_tensor_memset(p, 1, 0, 4); }, "value == 0");
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// A row is 64 floats, split 48 to 16, so the range has to start at a multiple of 256 bytes. Offset
// 16 is inside the first row.
TEST(MetaTransfer, MisalignedRangesAbort) {
    split_table t;
    t.by_name["w"] = axis_split(0, { { 48, 16 } });
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(meta_dev(2, &t));
    nabla_context * ctx = new_ctx();
    nabla_tensor * w = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 64, 8);
    nabla_set_name(w, "w");
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    expect_abort([&] {
        float v[4] = {};
        nabla_backend_tensor_set(w, v, 16, sizeof(v));
    }, "offset % chunk_size_full == 0");
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// ---------------------------------------------------------------------------------------------
// split-state derivation
// ---------------------------------------------------------------------------------------------

// Weights from the table in one buffer; results placed one after another in a compute buffer.
struct derive_env {
    // The meta device points at this member, so a derive_env must not be copied or moved once it
    // is built.
    split_table table;
    nabla_backend_dev_t dev = nullptr;
    nabla_context * wctx = nullptr;
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t wbuf = nullptr;
    nabla_backend_buffer_t cbuf = nullptr;
    // Next free byte in cbuf. It only grows, so results stay valid side by side until the
    // environment goes away.
    size_t offset = 0;

    explicit derive_env(size_t n_devs) {
        dev = meta_dev(n_devs, &table);
        wctx = new_ctx();
        ctx = new_ctx();
    }
    // Records the state under the name first and then creates the tensor in wctx, without memory.
    // Calls belong before alloc_weights, which allocates what the context holds at that moment.
    nabla_tensor * weight(const char * name, int64_t ne0, int64_t ne1, int64_t ne2, const split_state & ss,
                          enum nabla_type type = NABLA_TYPE_F32) {
        table.by_name[name] = ss;
        nabla_tensor * w = nabla_new_tensor_3d(wctx, type, ne0, ne1, ne2);
        nabla_set_name(w, name);
        return w;
    }
    // Lets the callback decide and check the split of the weights, which is where the invalid
    // states of CallbackValidation abort. The compute buffer is 64 KiB, a limit on the sum of the
    // results a test places.
    void alloc_weights() {
        wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, nabla_backend_dev_buffer_type(dev));
        ASSERT_NE(wbuf, nullptr);
        cbuf = nabla_backend_buft_alloc_buffer(nabla_backend_dev_buffer_type(dev), 1 << 16);
        nabla_backend_buffer_set_usage(cbuf, NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    // Gives a result its memory, which is also when its split state is derived: combinations that
    // are not supported abort in here. A view takes its place from its source and uses up no space
    // in cbuf.
    nabla_tensor * place(nabla_tensor * t) {
        if (t->view_src != nullptr) {
            nabla_backend_view_init(t);
        } else {
            nabla_backend_tensor_alloc(cbuf, t, (char *) nabla_backend_buffer_get_base(cbuf) + offset);
            // 32 is the alignment the meta buffer type reports.
            offset += NABLA_PAD(nabla_nbytes(t), 32);
        }
        return t;
    }
    ~derive_env() {
        // Buffers go before the contexts whose tensors were placed in them.
        nabla_backend_buffer_free(cbuf);
        nabla_backend_buffer_free(wbuf);
        nabla_free(ctx);
        nabla_free(wctx);
    }
};

// The entries of the first segment, one per device; enough for the states tested with it, which
// have one segment.
std::vector<int64_t> sizes0(const split_state & s, size_t n) {
    return std::vector<int64_t>(s.ne, s.ne + n);
}

TEST(MetaSplitRules, MulMat) {
    derive_env e(2);
    // w0 and a0 are both split on dimension 0, the one the product sums over. Each device adds up
    // its own 32 of the 64 terms, so the result is a partial sum.
    nabla_tensor * w0 = e.weight("w0", 64, 16, 1, axis_split(0, { { 32, 32 } }));
    nabla_tensor * a0 = e.weight("a0", 64, 4, 1, axis_split(0, { { 32, 32 } }));
    // Split on dimension 1, so with a mirrored x each device computes 32 of the 64 output elements
    // in full, and the result is split on axis 0.
    nabla_tensor * w1 = e.weight("w1", 16, 64, 1, axis_split(1, { { 32, 32 } }));
    nabla_tensor * x = e.weight("x", 16, 4, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    nabla_tensor * m64 = e.weight("m64", 64, 4, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    e.alloc_weights();

    nabla_tensor * p = e.place(nabla_mul_mat(e.ctx, w0, a0));
    EXPECT_EQ(nabla_backend_meta_get_split_state(p, false).axis, NABLA_BACKEND_SPLIT_AXIS_PARTIAL);
    // With true the question is about the state after the partial results have been summed over
    // the devices, when each holds the same full value.
    EXPECT_EQ(nabla_backend_meta_get_split_state(p, true).axis, NABLA_BACKEND_SPLIT_AXIS_MIRRORED);

    nabla_tensor * c = e.place(nabla_mul_mat(e.ctx, w1, x));
    split_state sc = nabla_backend_meta_get_split_state(c, false);
    EXPECT_EQ(sc.axis, 0);
    EXPECT_EQ(sizes0(sc, 2), (std::vector<int64_t>{ 32, 32 }));

    // contraction split against a mirrored operand is not supported
    expect_abort([&] { e.place(nabla_mul_mat(e.ctx, w0, m64)); },
                 "unsupported mul_mat split states");
}

TEST(MetaSplitRules, ElementwiseTransposeConcatReshape) {
    derive_env e(2);
    nabla_tensor * s0 = e.weight("s0", 8, 6, 1, axis_split(0, { { 4, 4 } }));
    // One column wide, so it applies to any slice of s0 just as it is. bf has 8 columns against
    // the 4 a device holds of s0, which is why adding it aborts.
    nabla_tensor * b1 = e.weight("b1", 1, 6, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    nabla_tensor * bf = e.weight("bf", 8, 6, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    nabla_tensor * s2 = e.weight("s2", 4, 3, 6, axis_split(2, { { 2, 4 } }));
    nabla_tensor * c1 = e.weight("c1", 4, 6, 2, axis_split(1, { { 3, 3 } }));
    nabla_tensor * c2 = e.weight("c2", 4, 6, 2, axis_split(1, { { 3, 3 } }));
    nabla_tensor * big = e.weight("big", 4096, 32, 1, axis_split(0, { { 2048, 2048 } }));
    e.alloc_weights();

    // broadcast along the split dimension keeps the split
    split_state add = nabla_backend_meta_get_split_state(e.place(nabla_add(e.ctx, s0, b1)), false);
    EXPECT_EQ(add.axis, 0);
    EXPECT_EQ(sizes0(add, 2), (std::vector<int64_t>{ 4, 4 }));
    expect_abort([&] { e.place(nabla_add(e.ctx, s0, bf)); }, "ret.axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN");

    // The transpose swaps dimensions 0 and 1, so a split on 0 moves to 1 with the same sizes,
    // while a split on 2 stays where it is.
    split_state tr = nabla_backend_meta_get_split_state(e.place(nabla_transpose(e.ctx, s0)), false);
    EXPECT_EQ(tr.axis, 1);
    EXPECT_EQ(sizes0(tr, 2), (std::vector<int64_t>{ 4, 4 }));
    EXPECT_EQ(nabla_backend_meta_get_split_state(e.place(nabla_transpose(e.ctx, s2)), false).axis, 2);

    // Joined along dimension 2, the sources line up slice by slice and keep the split on 1. Joined
    // along the split dimension itself, device 0's rows would lie in two separate places, and no
    // state is derived.
    split_state cc = nabla_backend_meta_get_split_state(e.place(nabla_concat(e.ctx, c1, c2, 2)), false);
    EXPECT_EQ(cc.axis, 1);
    EXPECT_EQ(sizes0(cc, 2), (std::vector<int64_t>{ 3, 3 }));
    expect_abort([&] { e.place(nabla_concat(e.ctx, c1, c2, 1)); }, "ret.axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN");

    // 4096 columns become 32 groups of 128. A device's 2048 columns are 16 whole groups, so the
    // split moves to axis 1 with sizes 16 and 16.
    split_state rs = nabla_backend_meta_get_split_state(e.place(nabla_reshape_3d(e.ctx, big, 128, 32, 32)), false);
    EXPECT_EQ(rs.axis, 1);
    EXPECT_EQ(rs.nr[0], 1u);
    EXPECT_EQ(sizes0(rs, 2), (std::vector<int64_t>{ 16, 16 }));

    // the simple tensor of a split view source has the device's extent
    nabla_tensor * tv = nabla_transpose(e.ctx, s0);
    e.place(tv);
    // Half of the 8 rows of the transposed tensor, taken over from the share device 1 has of s0.
    EXPECT_EQ(nabla_backend_meta_buffer_simple_tensor(tv, 1)->ne[1], 4);
}

TEST(MetaSplitRules, CallbackValidation) {
    // q4_0 with 128 columns, block size 32
    expect_abort([] {
        // The environment is built inside the action because it is alloc_weights, run on the bad
        // state, that aborts.
        derive_env e(2);
        // 80 and 48 add up to 128 but are 2.5 and 1.5 blocks of 32, and a block cannot be cut.
        e.weight("q", 128, 2, 1, axis_split(0, { { 80, 48 } }), NABLA_TYPE_Q4_0);
        e.alloc_weights();
    }, "ret.ne[s*n_bufs + j] % granularity == 0");
    expect_abort([] {
        derive_env e(2);
        // Whole blocks this time, but 64 + 32 = 96 leaves 32 of the 128 columns without a device.
        e.weight("q", 128, 2, 1, axis_split(0, { { 64, 32 } }), NABLA_TYPE_Q4_0);
        e.alloc_weights();
    }, "ne_sum == tensor->ne[ret.axis]");
    derive_env e(2);
    nabla_tensor * q = e.weight("q", 128, 2, 1, axis_split(0, { { 96, 32 } }), NABLA_TYPE_Q4_0);
    e.alloc_weights();
    EXPECT_EQ(nabla_backend_meta_get_split_state(q, false).axis, 0);
    EXPECT_EQ(nabla_backend_meta_buffer_simple_tensor(q, 0)->ne[0], 96);
    // 32 columns are one Q4_0 block of 18 bytes, so the row stride follows the device's share and
    // not the whole row.
    EXPECT_EQ(nabla_backend_meta_buffer_simple_tensor(q, 1)->nb[1], 18u);
}

// A tensor without elements gets no usable state even though the callback answers MIRRORED. The
// shapes are valid for the concat, 0 + 8 columns, so it is the source state that stops it.
TEST(MetaSplitRules, EmptyTensorIsUnknownAndCannotBeUsed) {
    derive_env e(2);
    nabla_tensor * z = e.weight("z", 0, 4, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    nabla_tensor * a = e.weight("a", 8, 4, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    e.alloc_weights();
    EXPECT_EQ(nabla_backend_meta_get_split_state(z, false).axis, NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    expect_abort([&] { e.place(nabla_concat(e.ctx, z, a, 0)); }, "src_ss[i].axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN");
}

TEST(MetaSplitRules, CacheAndDebugLine) {
    // Set before the environment is built and removed once the weights are allocated, yet the
    // lines for h still appear later: the setting has been picked up by then.
    setenv("NABLA_META_DEBUG", "1", 1);
    derive_env e(2);
    nabla_tensor * w1 = e.weight("w1", 16, 64, 1, axis_split(1, { { 32, 32 } }));
    nabla_tensor * x = e.weight("x", 16, 4, 1, plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED));
    e.alloc_weights();
    unsetenv("NABLA_META_DEBUG");
    nabla_tensor * h = nabla_mul_mat(e.ctx, w1, x);
    nabla_set_name(h, "h");

    // Starts after the weights are allocated, so it sees the lines for h and none from their
    // allocation.
    log_capture logs;
    e.place(h);
    // A state prints as operation, axis and one "size x repeats" entry per device. The mirrored x
    // has no sizes, hence 0x1.
    const std::string want = std::string("SPLIT_STATE: {w1[") + nabla_op_name(NABLA_OP_NONE) + ", 1, {32x1, 32x1}], x[" +
                             nabla_op_name(NABLA_OP_NONE) + ", MIRRORED, {0x1, 0x1}]} -> h[" + nabla_op_name(NABLA_OP_MUL_MAT) +
                             ", 0, {32x1, 32x1}]\n";
    EXPECT_EQ(logs.count(want), 1);

    // served from the cache while the record is unchanged
    logs.lines.clear();
    // Placing h has already filled this entry, so asking again logs nothing.
    nabla_backend_meta_get_split_state(h, true);
    EXPECT_EQ(logs.lines.size(), 0u);

    // renaming drops the cached entries of the buffer
    nabla_set_name(h, "h2");
    // The states with and without the summing are cached separately: after the rename each of the
    // two queries derives once, giving one line and then two.
    nabla_backend_meta_get_split_state(h, true);
    EXPECT_EQ(logs.count("-> h2["), 1);
    nabla_backend_meta_get_split_state(h, false);
    EXPECT_EQ(logs.count("-> h2["), 2);
}

// ---------------------------------------------------------------------------------------------
// graph compute: two-layer MLP, column- then row-parallel
// ---------------------------------------------------------------------------------------------

const int64_t N_IN = 64, N_HID = 96, N_OUT = 40, N_TOK = 5;

// Fixed seeds make each instance identical, so results from separate tests and runs can be
// compared. The weights are stored output by output: w1[o * N_IN + i] is the factor from input i
// to output o.
struct mlp_data {
    std::vector<float> w1, w2, b, x;
    mlp_data() {
        w1 = random_uniform(N_IN * N_HID, -0.5f, 0.5f, 11);
        w2 = random_uniform(N_HID * N_OUT, -0.5f, 0.5f, 12);
        b  = random_uniform(N_OUT, -0.5f, 0.5f, 13);
        x  = random_uniform(N_IN * N_TOK, -1.0f, 1.0f, 14);
    }
};

struct mlp_graph {
    // Owned by the two contexts passed to build_mlp, so they are valid only until those are freed.
    nabla_tensor *w1, *w2, *b, *x, *y;
    nabla_cgraph * gf;
};

// Weights go into wctx and everything else into ctx, so that the weights get one lasting buffer
// while the graph allocator places the rest. The names connect the weights to the split table. b
// is created even without bias, which lets callers fill it regardless.
mlp_graph build_mlp(nabla_context * wctx, nabla_context * ctx, bool bias) {
    mlp_graph m;
    m.w1 = nabla_new_tensor_2d(wctx, NABLA_TYPE_F32, N_IN, N_HID);
    m.w2 = nabla_new_tensor_2d(wctx, NABLA_TYPE_F32, N_HID, N_OUT);
    m.b  = nabla_new_tensor_1d(wctx, NABLA_TYPE_F32, N_OUT);
    nabla_set_name(m.w1, "w1");
    nabla_set_name(m.w2, "w2");
    nabla_set_name(m.b, "b");
    m.x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, N_IN, N_TOK);
    nabla_set_name(m.x, "x");
    nabla_set_input(m.x);
    // With w1 split on axis 1, h is split on axis 0, and relu keeps that. It then meets w2, split
    // on the same dimension with the same sizes, so their product is a partial sum.
    nabla_tensor * h = nabla_relu(ctx, nabla_mul_mat(ctx, m.w1, m.x));
    m.y = nabla_mul_mat(ctx, m.w2, h);
    if (bias) {
        m.y = nabla_add(ctx, m.y, m.b);
    }
    nabla_set_name(m.y, "y");
    // Marks y as a result to be read after the run, so its memory is not given to another tensor.
    nabla_set_output(m.y);
    m.gf = nabla_new_graph(ctx);
    nabla_graph_expand(m.gf, m.y);
    return m;
}

// The same graph on one plain CPU backend.
std::vector<float> mlp_single(const mlp_data & d, bool bias) {
    nabla_context * wctx = new_ctx();
    nabla_context * ctx = new_ctx();
    mlp_graph m = build_mlp(wctx, ctx, bias);
    nabla_backend_t cpu = nabla_backend_cpu_init();
    nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors(wctx, cpu);
    nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
    nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
    nabla_backend_tensor_set(m.b, d.b.data(), 0, d.b.size() * 4);
    nabla_backend_buffer_type_t bt = nabla_backend_get_default_buffer_type(cpu);
    nabla_gallocr_t ga = nabla_gallocr_new_n(&bt, 1);
    EXPECT_TRUE(nabla_gallocr_alloc_graph(ga, m.gf));
    nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
    EXPECT_EQ(nabla_backend_graph_compute_async(cpu, m.gf), NABLA_STATUS_SUCCESS);
    std::vector<float> y(N_OUT * N_TOK);
    nabla_backend_tensor_get(m.y, y.data(), 0, y.size() * 4);
    nabla_gallocr_free(ga);
    nabla_backend_buffer_free(wbuf);
    nabla_backend_free(cpu);
    nabla_free(ctx);
    nabla_free(wctx);
    return y;
}

// Scalar double reference.
std::vector<float> mlp_reference(const mlp_data & d, bool bias) {
    std::vector<double> h(N_HID * N_TOK);
    for (int64_t t = 0; t < N_TOK; t++) {
        for (int64_t o = 0; o < N_HID; o++) {
            double s = 0;
            for (int64_t i = 0; i < N_IN; i++) {
                s += (double) d.w1[o * N_IN + i] * d.x[t * N_IN + i];
            }
            // The relu of the first layer.
            h[t * N_HID + o] = s > 0 ? s : 0;
        }
    }
    std::vector<float> y(N_OUT * N_TOK);
    for (int64_t t = 0; t < N_TOK; t++) {
        for (int64_t o = 0; o < N_OUT; o++) {
            double s = bias ? d.b[o] : 0.0;
            for (int64_t i = 0; i < N_HID; i++) {
                s += (double) d.w2[o * N_HID + i] * h[t * N_HID + i];
            }
            y[t * N_OUT + o] = (float) s;
        }
    }
    return y;
}

struct mlp_case {
    const char * label;
    // The entries must add up to N_HID = 96. They are used for both weights, since the rows of w1
    // and the columns of w2 are the same hidden units.
    std::vector<int64_t> hid_sizes;   // per device; their count is the number of devices
    bool bias;
    // Selects comm_devs, which has two devices, so such a case needs exactly two sizes.
    bool comm = false;
    // With false the communicator turns the request down and the backend has to do the sum with
    // its own exchange.
    bool comm_answer = true;
};

TEST(MetaCompute, TwoLayerMlpMatchesSingleDevice) {
    const mlp_data d;
    const std::vector<mlp_case> cases = {
        { "2 devices, partial output",     { 48, 48 }, false },
        { "3 devices, partial output",     { 32, 32, 32 }, false },
        { "4 devices, partial output",     { 24, 24, 24, 24 }, false },
        { "2 devices, bias after sum",     { 48, 48 }, true },
        { "3 devices uneven, bias",        { 40, 32, 24 }, true },
        { "4 devices, bias",               { 16, 32, 24, 24 }, true },
        { "device holding nothing",        { 96, 0 }, false },
        { "3 devices, one empty",          { 48, 0, 48 }, true },
        { "communicator",                  { 48, 48 }, false, true, true },
        { "communicator declines",         { 48, 48 }, true, true, false },
        { "communicator, one device idle", { 96, 0 }, false, true, true },
    };
    const std::vector<float> ref_plain = mlp_reference(d, false);
    const std::vector<float> ref_bias = mlp_reference(d, true);
    const std::vector<float> single_plain = mlp_single(d, false);
    const std::vector<float> single_bias = mlp_single(d, true);
    // The unsplit run is checked against the double reference first. The split runs are then held
    // to it more tightly, at 1e-6, because both use the same float kernels.
    EXPECT_LT(rel_rms_error(single_plain.data(), ref_plain.data(), ref_plain.size()), 1e-5);
    EXPECT_LT(rel_rms_error(single_bias.data(), ref_bias.data(), ref_bias.size()), 1e-5);

    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        const size_t n = c.hid_sizes.size();
        split_table t;
        t.by_name["w1"] = axis_split(1, { c.hid_sizes });
        t.by_name["w2"] = axis_split(0, { c.hid_sizes });
        // The state outlives the case, so both fields are set anew each time.
        comm_state()->answer = c.comm_answer;
        comm_state()->calls = 0;
        nabla_backend_dev_t dev = meta_dev(n, &t, c.comm ? comm_devs() : fake_devs());
        nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
        ASSERT_NE(backend, nullptr);
        ASSERT_TRUE(nabla_backend_is_meta(backend));
        // Devices with an empty share still count.
        EXPECT_EQ(nabla_backend_meta_n_backends(backend), n);

        nabla_context * wctx = new_ctx();
        nabla_context * ctx = new_ctx();
        mlp_graph m = build_mlp(wctx, ctx, c.bias);
        nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
        nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        ASSERT_NE(wbuf, nullptr);
        nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
        nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
        nabla_backend_tensor_set(m.b, d.b.data(), 0, d.b.size() * 4);

        nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
        // This overwrites the whole buffer, inputs included, so x has to be written after it.
        ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, m.gf));
        // garbage everywhere: a device that computes nothing must not add what its memory holds
        nabla_backend_buffer_clear(m.y->buffer, 0x55);
        nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);

        // Counters are cumulative over the program, so the start value is noted.
        std::vector<int> computes_before(n);
        meta_fake_dev ** devs = c.comm ? comm_devs() : fake_devs();
        for (size_t j = 0; j < n; j++) {
            computes_before[j] = devs[j]->stats.computes;
        }
        // The second pass runs the same graph again and must give the same result, even though the
        // memory already holds finished sums from the first.
        for (int rep = 0; rep < 2; rep++) {
            // the allocator may reuse the input's memory once it has been read
            nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
            ASSERT_EQ(nabla_backend_graph_compute_async(backend, m.gf), NABLA_STATUS_SUCCESS);
            nabla_backend_synchronize(backend);
            std::vector<float> y(N_OUT * N_TOK);
            nabla_backend_tensor_get(m.y, y.data(), 0, y.size() * 4);
            const std::vector<float> & single = c.bias ? single_bias : single_plain;
            EXPECT_LT(rel_rms_error(y.data(), single.data(), y.size()), 1e-6) << "rep " << rep;
            // every device ends with the whole sum
            for (size_t j = 0; j < n; j++) {
                // Read from the device directly, because the gather of the meta buffer would hide
                // a wrong copy on another device.
                std::vector<float> yj = simple_data(m.y, j);
                EXPECT_LT(rel_rms_error(yj.data(), single.data(), yj.size()), 1e-6) << "device " << j;
            }
        }
        if (c.comm) {
            // One partial result per pass and two passes. The communicator is asked even in the
            // case where it declines.
            EXPECT_EQ(comm_state()->calls, 2);
        }
        // without bias the graph is one piece; with it the sum cuts it in two
        const int pieces = c.bias ? 2 : 1;
        // A lower bound, because summing without the communicator adds further computes. Device 0
        // has a share in each case, so it takes part in all pieces.
        EXPECT_GE(devs[0]->stats.computes - computes_before[0], 2 * pieces);

        nabla_gallocr_free(ga);
        nabla_backend_buffer_free(wbuf);
        nabla_backend_free(backend);
        nabla_free(ctx);
        nabla_free(wctx);
    }
}

// With one device the partial product is already the full sum. The graph is still cut there,
// giving two pieces, but nothing is exchanged or added.
TEST(MetaCompute, SingleDeviceNeverReduces) {
    const mlp_data d;
    split_table t;
    t.by_name["w1"] = axis_split(1, { { N_HID } });
    t.by_name["w2"] = axis_split(0, { { N_HID } });
    nabla_backend_dev_t dev = meta_dev(1, &t);
    nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
    nabla_context * wctx = new_ctx();
    nabla_context * ctx = new_ctx();
    mlp_graph m = build_mlp(wctx, ctx, true);
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
    nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
    nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
    nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
    nabla_backend_tensor_set(m.b, d.b.data(), 0, d.b.size() * 4);
    nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
    ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, m.gf));
    nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
    const int before = fake_devs()[0]->stats.computes;
    ASSERT_EQ(nabla_backend_graph_compute_async(backend, m.gf), NABLA_STATUS_SUCCESS);
    // cut after the partial product, no addition graphs
    EXPECT_EQ(fake_devs()[0]->stats.computes - before, 2);
    std::vector<float> y(N_OUT * N_TOK);
    nabla_backend_tensor_get(m.y, y.data(), 0, y.size() * 4);
    const std::vector<float> ref = mlp_reference(d, true);
    // Compared with the double reference, hence the wider 1e-5 instead of the 1e-6 used between
    // two float runs.
    EXPECT_LT(rel_rms_error(y.data(), ref.data(), y.size()), 1e-5);
    nabla_gallocr_free(ga);
    nabla_backend_buffer_free(wbuf);
    nabla_backend_free(backend);
    nabla_free(ctx);
    nabla_free(wctx);
}

TEST(MetaCompute, ButterflyShapeAndAsyncTransfers) {
    // per device: its subgraph plus one addition graph per fold received and per stage
    struct shape_case {
        std::vector<int64_t> sizes;
        // Indexed by device: the number of graphs each one is expected to run.
        std::vector<int> computes;
    };
    // For three devices, device 0 runs its subgraph, the addition of what device 2 sent and one
    // stage, so 3. Device 1 runs its subgraph and the stage, so 2. Device 2 only its subgraph, as
    // the copy it gets back needs no addition. Four devices have two stages each, so 1 + 2 = 3.
    const std::vector<shape_case> cases = {
        { { 48, 48 }, { 2, 2 } },
        // device 2 folds into device 0, one stage between 0 and 1, device 2 gets a copy back
        { { 32, 32, 32 }, { 3, 2, 1 } },
        // no fold, two stages
        { { 24, 24, 24, 24 }, { 3, 3, 3, 3 } },
    };
    const mlp_data d;
    const std::vector<float> ref = mlp_reference(d, false);
    for (const auto & c : cases) {
        const size_t n = c.sizes.size();
        SCOPED_TRACE(n);
        split_table t;
        t.by_name["w1"] = axis_split(1, { c.sizes });
        t.by_name["w2"] = axis_split(0, { c.sizes });
        nabla_backend_dev_t dev = meta_dev(n, &t);
        nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
        nabla_context * wctx = new_ctx();
        nabla_context * ctx = new_ctx();
        // Without bias the graph is a single piece, so the additions are all that comes on top of
        // it.
        mlp_graph m = build_mlp(wctx, ctx, false);
        nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
        nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
        nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
        nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, m.gf));
        // The source must stay alive until the transfer is done; d outlives the loop.
        nabla_backend_tensor_set_async(backend, m.x, d.x.data(), 0, d.x.size() * 4);
        meta_fake_dev ** devs = fake_devs();
        std::vector<int> before(n);
        for (size_t j = 0; j < n; j++) {
            before[j] = devs[j]->stats.computes;
        }
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, m.gf), NABLA_STATUS_SUCCESS);
        for (size_t j = 0; j < n; j++) {
            // An exact count, since a wrong exchange pattern could still produce the right sum
            // with more work.
            EXPECT_EQ(devs[j]->stats.computes - before[j], c.computes[j]) << "device " << j;
        }
        std::vector<float> y(N_OUT * N_TOK);
        nabla_backend_tensor_get_async(backend, m.y, y.data(), 0, y.size() * 4);
        // The asynchronous read may still be under way, so y must not be looked at before this.
        nabla_backend_synchronize(backend);
        EXPECT_LT(rel_rms_error(y.data(), ref.data(), y.size()), 1e-5);
        nabla_gallocr_free(ga);
        nabla_backend_buffer_free(wbuf);
        nabla_backend_free(backend);
        nabla_free(ctx);
        nabla_free(wctx);
    }
}

TEST(MetaCompute, SumOfTwoPartialsAndScalingShareOneReduction) {
    // z = (W2 h + W3 h) * s: the two partial products, their sum and the scaling by a mirrored
    // vector are linear, so a single all-reduce after the sum serves both products.
    for (bool y_is_output : { false, true }) {
        SCOPED_TRACE(y_is_output);
        const mlp_data d;
        const std::vector<float> w3 = random_uniform(N_HID * N_OUT, -0.5f, 0.5f, 21);
        const std::vector<float> sv = random_uniform(N_OUT, 0.5f, 1.5f, 22);
        split_table t;
        t.by_name["w1"] = axis_split(1, { { 48, 48 } });
        t.by_name["w2"] = axis_split(0, { { 48, 48 } });
        t.by_name["w3"] = axis_split(0, { { 48, 48 } });
        nabla_backend_dev_t dev = meta_dev(2, &t);
        nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
        nabla_context * wctx = new_ctx();
        nabla_context * ctx = new_ctx();
        mlp_graph m = build_mlp(wctx, ctx, false);
        nabla_tensor * w3t = nabla_new_tensor_2d(wctx, NABLA_TYPE_F32, N_HID, N_OUT);
        nabla_set_name(w3t, "w3");
        nabla_tensor * st = nabla_new_tensor_2d(wctx, NABLA_TYPE_F32, N_OUT, 1);
        nabla_set_name(st, "s");
        // The second operand of the product with w2 is the hidden layer, so both products share
        // one h.
        nabla_tensor * h = m.y->src[1];
        if (!y_is_output) {
            // build_mlp marked y as an output. Without the flag its sum may wait until after the
            // addition.
            m.y->flags &= ~NABLA_TENSOR_FLAG_OUTPUT;
        }
        nabla_tensor * yb = nabla_mul_mat(ctx, w3t, h);
        nabla_tensor * z = nabla_mul(ctx, nabla_add(ctx, m.y, yb), st);
        // A second graph in ctx. new_ctx sets aside space for one, so this one takes room meant
        // for tensor records, of which just a few are used.
        nabla_cgraph * gf = nabla_new_graph(ctx);
        nabla_graph_expand(gf, z);

        nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
        nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
        nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
        nabla_backend_tensor_set(w3t, w3.data(), 0, w3.size() * 4);
        nabla_backend_tensor_set(st, sv.data(), 0, sv.size() * 4);
        nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, gf));
        nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
        const int before = fake_devs()[0]->stats.computes;
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, gf), NABLA_STATUS_SUCCESS);
        // first piece, one addition of the exchange, the rest; an output partial is summed where it
        // is, so that it can be read back
        EXPECT_EQ(fake_devs()[0]->stats.computes - before, y_is_output ? 5 : 3);

        std::vector<float> got(N_OUT * N_TOK);
        nabla_backend_tensor_get(z, got.data(), 0, got.size() * 4);
        // A copy with w3 in the place of w2, so the same reference code yields the second product.
        mlp_data d3 = d;
        d3.w2 = w3;
        const std::vector<float> ya = mlp_reference(d, false);
        const std::vector<float> yb_ref = mlp_reference(d3, false);
        std::vector<float> want(N_OUT * N_TOK);
        for (int64_t tk = 0; tk < N_TOK; tk++) {
            for (int64_t o = 0; o < N_OUT; o++) {
                want[tk * N_OUT + o] = (ya[tk * N_OUT + o] + yb_ref[tk * N_OUT + o]) * sv[o];
            }
        }
        EXPECT_LT(rel_rms_error(got.data(), want.data(), want.size()), 1e-5);
        // Only an output can be checked here: otherwise y stays a partial value whose memory may
        // have been reused.
        if (y_is_output) {
            nabla_backend_tensor_get(m.y, got.data(), 0, got.size() * 4);
            EXPECT_LT(rel_rms_error(got.data(), ya.data(), ya.size()), 1e-5);
        }
        nabla_gallocr_free(ga);
        nabla_backend_buffer_free(wbuf);
        nabla_backend_free(backend);
        nabla_free(ctx);
        nabla_free(wctx);
    }
}

TEST(MetaCompute, RunsUnderTheScheduler) {
    // the meta backend is one more backend to the scheduler; inputs come from the CPU backend
    const mlp_data d;
    split_table t;
    t.by_name["w1"] = axis_split(1, { { 32, 32, 32 } });
    t.by_name["w2"] = axis_split(0, { { 32, 32, 32 } });
    nabla_backend_dev_t dev = meta_dev(3, &t);
    nabla_backend_t backends[2] = { nabla_backend_dev_init(dev, nullptr), nabla_backend_cpu_init() };
    nabla_context * wctx = new_ctx();
    nabla_context * ctx = new_ctx();
    mlp_graph m = build_mlp(wctx, ctx, true);
    nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, nabla_backend_dev_buffer_type(dev));
    nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
    nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
    nabla_backend_tensor_set(m.b, d.b.data(), 0, d.b.size() * 4);
    // Passing nullptr for the buffer types leaves their choice to the backends.
    nabla_backend_sched_t sched = nabla_backend_sched_new(backends, nullptr, 2, 256, false, false);
    ASSERT_TRUE(nabla_backend_sched_alloc_graph(sched, m.gf));
    nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
    // The last device is watched, to show that the work really was spread and did not run on the
    // CPU backend alone.
    const int before = fake_devs()[2]->stats.computes;
    ASSERT_EQ(nabla_backend_sched_graph_compute(sched, m.gf), NABLA_STATUS_SUCCESS);
    // Only an increase is checked, as the scheduler may cut the graph in its own way.
    EXPECT_GT(fake_devs()[2]->stats.computes, before);
    std::vector<float> y(N_OUT * N_TOK);
    nabla_backend_tensor_get(m.y, y.data(), 0, y.size() * 4);
    const std::vector<float> ref = mlp_reference(d, true);
    EXPECT_LT(rel_rms_error(y.data(), ref.data(), y.size()), 1e-5);
    // The scheduler uses both backends, so it goes first.
    nabla_backend_sched_free(sched);
    nabla_backend_buffer_free(wbuf);
    nabla_backend_free(backends[0]);
    nabla_backend_free(backends[1]);
    nabla_free(ctx);
    nabla_free(wctx);
}

TEST(MetaCompute, RebuiltGraphsUseTheOtherTensorPool) {
    const mlp_data d;
    split_table t;
    t.by_name["w1"] = axis_split(1, { { 48, 48 } });
    t.by_name["w2"] = axis_split(0, { { 48, 48 } });
    nabla_backend_dev_t dev = meta_dev(2, &t);
    nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
    nabla_context * wctx = new_ctx();
    nabla_context * ctx0 = new_ctx();
    // Only its weights are used below; the graph it built in ctx0 is not run.
    mlp_graph m = build_mlp(wctx, ctx0, true);
    nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
    nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
    nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
    nabla_backend_tensor_set(m.b, d.b.data(), 0, d.b.size() * 4);
    nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
    const std::vector<float> ref = mlp_reference(d, true);
    // Several rounds over one allocator and one backend, so that records kept from an earlier
    // graph have to give way to those of the next.
    for (int round = 0; round < 3; round++) {
        // a fresh graph over the same weights each round, as a decode loop builds them
        nabla_context * ctx = new_ctx();
        nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, N_IN, N_TOK);
        nabla_set_input(x);
        nabla_tensor * y = nabla_add(ctx, nabla_mul_mat(ctx, m.w2, nabla_relu(ctx, nabla_mul_mat(ctx, m.w1, x))), m.b);
        nabla_set_output(y);
        nabla_cgraph * gf = nabla_new_graph(ctx);
        nabla_graph_expand(gf, y);
        ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, gf));
        nabla_backend_tensor_set(x, d.x.data(), 0, d.x.size() * 4);
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, gf), NABLA_STATUS_SUCCESS);
        std::vector<float> out(N_OUT * N_TOK);
        nabla_backend_tensor_get(y, out.data(), 0, out.size() * 4);
        EXPECT_LT(rel_rms_error(out.data(), ref.data(), out.size()), 1e-5) << "round " << round;
        EXPECT_NE(nabla_backend_meta_buffer_simple_tensor(y, 0), nullptr);
        // the weights stay in the persistent pool
        EXPECT_NE(nabla_backend_meta_buffer_simple_tensor(m.w1, 1), nullptr);
        // Frees the tensors just computed while the allocator, backend and weights live on. The
        // next context may reuse the same addresses, so anything remembered by address has to be
        // renewed.
        nabla_free(ctx);
    }
    nabla_gallocr_free(ga);
    nabla_backend_buffer_free(wbuf);
    nabla_backend_free(backend);
    nabla_free(ctx0);
    nabla_free(wctx);
}

// The buffer for the exchange is allocated during the compute, so a lack of memory shows up there.
// It must come back as a status, not as an abort, and leave the backend fit for another attempt.
TEST(MetaCompute, ReduceBufferFailureIsReportedAndRecovers) {
    const mlp_data d;
    split_table t;
    t.by_name["w1"] = axis_split(1, { { 48, 48 } });
    t.by_name["w2"] = axis_split(0, { { 48, 48 } });
    nabla_backend_dev_t dev = meta_dev(2, &t);
    nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
    nabla_context * wctx = new_ctx();
    nabla_context * ctx = new_ctx();
    mlp_graph m = build_mlp(wctx, ctx, false);
    nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(dev);
    nabla_backend_buffer_t wbuf = nabla_backend_alloc_ctx_tensors_from_buft(wctx, buft);
    nabla_backend_tensor_set(m.w1, d.w1.data(), 0, d.w1.size() * 4);
    nabla_backend_tensor_set(m.w2, d.w2.data(), 0, d.w2.size() * 4);
    nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
    ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, m.gf));
    nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
    meta_fake_dev * d1 = fake_devs()[1];
    {
        log_capture logs;
        // Weights and graph are already allocated, so the next request to D1 is the reduce buffer.
        d1->fail_alloc_after = d1->stats.allocs;
        EXPECT_EQ(nabla_backend_graph_compute_async(backend, m.gf), NABLA_STATUS_ALLOC_FAILED);
        d1->fail_alloc_after = -1;
        EXPECT_EQ(logs.count("failed to allocate a reduce buffer"), 1);
    }
    // Written again because the failed run may have used up x and reused its memory before it
    // stopped.
    nabla_backend_tensor_set(m.x, d.x.data(), 0, d.x.size() * 4);
    // The same graph and backend, with the limit lifted: the earlier failure must not be
    // remembered.
    ASSERT_EQ(nabla_backend_graph_compute_async(backend, m.gf), NABLA_STATUS_SUCCESS);
    std::vector<float> y(N_OUT * N_TOK);
    nabla_backend_tensor_get(m.y, y.data(), 0, y.size() * 4);
    const std::vector<float> ref = mlp_reference(d, false);
    EXPECT_LT(rel_rms_error(y.data(), ref.data(), y.size()), 1e-5);
    nabla_gallocr_free(ga);
    nabla_backend_buffer_free(wbuf);
    nabla_backend_free(backend);
    nabla_free(ctx);
    nabla_free(wctx);
}

} // namespace
