// Backend object model wrappers, tensor data transfer, host buffer types and multi-buffers.
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include "abort-capture.h"
#include "fake-buft.h"
#include "nabla-test-util.h"
#include "ref-backend.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The pool is sized for n_tensors tensor headers plus 1024 spare bytes, not for tensor contents.
// With the default no_alloc the tests place the data themselves in the buffer under test, so a
// context only has to hold descriptions of tensors.
ctx_ptr make_ctx(bool no_alloc = true, size_t n_tensors = 64) {
    nabla_init_params params = { n_tensors * nabla_tensor_overhead() + 1024, nullptr, no_alloc };
    return ctx_ptr(nabla_init(params));
}

// Keeps the low 8 bits of each generator step. The C++ standard fixes the mt19937_64 sequence, so
// a given seed and length give the same bytes on each run. Callers pass different seeds so that
// data left over from an earlier step is not mistaken for a fresh write.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto & b : v) b = (uint8_t) g();
    return v;
}

// Reads through the backend get call instead of t->data, so it also works for tensors in non-host
// buffers. The tensor must already have a buffer and data.
std::vector<uint8_t> read_all(const nabla_tensor * t) {
    std::vector<uint8_t> v(nabla_nbytes(t));
    nabla_backend_tensor_get(t, v.data(), 0, v.size());
    return v;
}

} // namespace

//
// Object model
//

TEST(BackendObjects, ZeroSizeBufferNeedsNothingFromTheType) {
    fake_buft fb({});
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(fb.get(), 0);
    ASSERT_NE(buf, nullptr);
    // A zero-size request still yields a real buffer object, but the type's own allocation slot is
    // not called for it.
    EXPECT_EQ(fb.counts.alloc, 0);
    EXPECT_EQ(nabla_backend_buffer_get_size(buf), 0u);
    EXPECT_EQ(nabla_backend_buffer_get_type(buf), fb.get());
    EXPECT_EQ(nabla_backend_buffer_get_usage(buf), NABLA_BACKEND_BUFFER_USAGE_ANY);
    // A null base is legitimate here because the size is 0. Code that treats a null base as an
    // error has to look at the size first.
    EXPECT_EQ(nabla_backend_buffer_get_base(buf), nullptr);
    // The clear returns without reaching the type, which has no memory behind this buffer to fill.
    nabla_backend_buffer_clear(buf, 7);
    EXPECT_EQ(fb.counts.clear, 0);
    nabla_backend_buffer_free(buf);
    // The type did not allocate, so it is not asked to free either. The alloc and free counts of
    // the fake stay balanced at 0.
    EXPECT_EQ(fb.counts.free, 0);
    nabla_backend_buffer_free(nullptr);
}

TEST(BackendObjects, NamesPropsAndEvents) {
    EXPECT_STREQ(nabla_backend_name(nullptr), "NULL");

    nabla_backend_dev_t dev = ref_backend_device();
    nabla_backend_dev_props props;
    // Fills the struct with non-zero garbage first. The null, 0 and false values expected below
    // can then only come from the call writing those fields, not from memory that happened to be
    // zero.
    memset(&props, 0xAB, sizeof(props));
    nabla_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "REF");
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);

    // A device without event support answers with null, as does a null device. Callers must
    // therefore check the result, while the matching free accepts null.
    EXPECT_EQ(nabla_backend_event_new(dev), nullptr);
    EXPECT_EQ(nabla_backend_event_new(nullptr), nullptr);
    nabla_backend_event_free(nullptr);

    nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(nabla_backend_name(backend), "REF");
    EXPECT_EQ(nabla_backend_get_default_buffer_type(backend), nabla_backend_cpu_buffer_type());
    // The op is null, so the answer has to be reached without reading it.
    EXPECT_FALSE(nabla_backend_offload_op(backend, nullptr));
    nabla_backend_synchronize(backend);   // no slot: nothing to wait for
    // The buffer comes from the backend's default buffer type, checked above to be the CPU type,
    // hence the name "CPU" and not "REF".
    nabla_backend_buffer_t buf = nabla_backend_alloc_buffer(backend, 100);
    EXPECT_STREQ(nabla_backend_buffer_name(buf), "CPU");
    nabla_backend_buffer_free(buf);
    nabla_backend_free(backend);
    nabla_backend_free(nullptr);

    expect_abort([] { nabla_backend_buft_name(nullptr); }, "NABLA_ASSERT(buft) failed");
    expect_abort([] {
        nabla_backend_t b = ref_backend_init();
        // The event is built by hand because nabla_backend_event_new returns null for this device.
        // It is the way to reach the check for the missing record slot.
        nabla_backend_event e = { ref_backend_device(), nullptr };
        nabla_backend_event_record(&e, b);
    }, "NABLA_ASSERT(backend->iface.event_record != NULL) failed");
}

// A buffer type may ask for more memory than a tensor's bytes only when the op is empty, the type
// is quantized or the op is on the expandable list. Any other tensor with a larger size trips the
// assertion at the end.
TEST(BackendObjects, AllocSizeMayExceedBytesOnlyForListedKinds) {
    auto ctx = make_ctx();
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    nabla_tensor * q = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 64, 3);

    fake_buft plain({});
    // With no extra configured, the answer is the plain byte count: 8 * 4 floats, 128 bytes. A
    // type without a limit reports SIZE_MAX as its maximum.
    EXPECT_EQ(nabla_backend_buft_get_alloc_size(plain.get(), a), nabla_nbytes(a));
    EXPECT_EQ(nabla_backend_buft_get_max_size(plain.get()), SIZE_MAX);

    fake_buft_config cfg;
    cfg.extra_alloc = 64;
    fake_buft padded(cfg);
    // Setting the op field alone is enough, since the size check looks at the tensor's op and type
    // and not at its sources. MUL_MAT is allowed to grow, so 128 + 64 = 192 is accepted.
    a->op = NABLA_OP_MUL_MAT;
    EXPECT_EQ(nabla_backend_buft_get_alloc_size(padded.get(), a), nabla_nbytes(a) + 64);
    EXPECT_EQ(nabla_backend_buft_get_alloc_size(padded.get(), q), nabla_nbytes(q) + 64);
    // The same tensor and the same 192 bytes now fail: ADD is not on the list, the type is plain
    // F32, and 192 is more than 128.
    a->op = NABLA_OP_ADD;
    expect_abort([&] { nabla_backend_buft_get_alloc_size(padded.get(), a); },
                 "NABLA_ASSERT(size <= nabla_nbytes(tensor) || nabla_op_is_empty(tensor->op) || "
                 "nabla_is_quantized(tensor->type) || nabla_op_alloc_size_may_expand(tensor->op)) failed");
}

//
// Host buffers
//

TEST(HostBuffers, CpuAndMappedBasesAndOwnership) {
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
    EXPECT_STREQ(nabla_backend_buft_name(cpu), "CPU");
    EXPECT_EQ(nabla_backend_buft_get_alignment(cpu), 32u);
    EXPECT_TRUE(nabla_backend_buft_is_host(cpu));
    EXPECT_EQ(nabla_backend_buft_get_device(cpu), nullptr);

    nabla_backend_buffer_holder buf(nabla_backend_buft_alloc_buffer(cpu, 1000));
    ASSERT_TRUE(buf);
    // The allocation itself is the buffer's context and serves as the base without any rounding.
    // It must therefore come back aligned already, here to 64 bytes, which is stricter than the 32
    // the type reports.
    EXPECT_EQ(nabla_backend_buffer_get_base(buf.get()), buf->context);
    EXPECT_EQ((uintptr_t) nabla_backend_buffer_get_base(buf.get()) % 64, 0u);
    EXPECT_TRUE(nabla_backend_buffer_is_host(buf.get()));

    // Static storage lets the capture-less lambda at the end of the test name this array. The
    // 64-byte alignment is needed because the wrapping call asserts on a misaligned pointer.
    alignas(64) static uint8_t memory[256];
    memset(memory, 0x5A, sizeof(memory));
    nabla_backend_buffer_t mapped = nabla_backend_cpu_buffer_from_ptr(memory, sizeof(memory));
    EXPECT_STREQ(nabla_backend_buffer_name(mapped), "CPU_Mapped");
    EXPECT_EQ(nabla_backend_buffer_get_base(mapped), (void *) memory);
    EXPECT_EQ(nabla_backend_buffer_get_size(mapped), sizeof(memory));
    // The buffer has no copy of its own: the fill lands directly in the caller's array and turns
    // every 0x5A into 0x11.
    nabla_backend_buffer_clear(mapped, 0x11);
    nabla_backend_buffer_free(mapped);
    for (uint8_t b : memory) {
        ASSERT_EQ(b, 0x11);   // the wrapped memory is still there, untouched by the free
    }

    // The array starts on a multiple of 64, so this address is 16 bytes past one and fails the
    // alignment check. The size of 64 plays no part in it.
    expect_abort([] { nabla_backend_cpu_buffer_from_ptr(memory + 16, 64); },
                 "NABLA_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\") failed");
}

// Set, get, memset and strided transfers through both host buffer kinds.
TEST(HostBuffers, TransferRoundTrips) {
    alignas(64) static uint8_t mapped_memory[4096];
    // Both kinds go through identical steps, so a difference in behaviour between owned and
    // wrapped memory shows up under the trace name. The kind also shifts the first seed, which
    // gives each pass its own data.
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind == 0 ? "CPU" : "CPU_Mapped");
        nabla_backend_buffer_holder buf(kind == 0 ? nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 4096)
                                                  : nabla_backend_cpu_buffer_from_ptr(mapped_memory, sizeof(mapped_memory)));
        auto ctx = make_ctx();
        nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 7, 5);   // rows of 28 bytes
        nabla_tensor * u = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, 100);
        nabla_tallocr talloc = nabla_tallocr_new(buf.get());
        ASSERT_EQ(nabla_tallocr_alloc(&talloc, t), NABLA_STATUS_SUCCESS);
        ASSERT_EQ(nabla_tallocr_alloc(&talloc, u), NABLA_STATUS_SUCCESS);
        ASSERT_EQ(t->buffer, buf.get());

        // whole tensor
        std::vector<uint8_t> full = random_bytes(nabla_nbytes(t), 1 + kind);
        // From here on, full mirrors the expected contents of t. Each later step changes the
        // tensor and the mirror alike and then compares all 140 bytes, so a write that strays
        // outside its range is caught as well.
        nabla_backend_tensor_set(t, full.data(), 0, full.size());
        EXPECT_EQ(read_all(t), full);
        // Reading t->data directly is possible only because both kinds are host buffers. It shows
        // that set and get agree with the real memory and not just with each other.
        EXPECT_EQ(memcmp(t->data, full.data(), full.size()), 0);

        // partial range and memset
        std::vector<uint8_t> part = random_bytes(13, 3);
        // Bytes 50 to 62 are replaced. Neither the start nor the length is a multiple of 4, so
        // offsets and sizes count bytes and need not respect F32 elements.
        nabla_backend_tensor_set(t, part.data(), 50, part.size());
        std::copy(part.begin(), part.end(), full.begin() + 50);
        nabla_backend_tensor_memset(t, 0xEE, 100, 20);
        std::fill(full.begin() + 100, full.begin() + 120, 0xEE);
        EXPECT_EQ(read_all(t), full);
        std::vector<uint8_t> piece(13);
        nabla_backend_tensor_get(t, piece.data(), 50, piece.size());
        EXPECT_EQ(piece, part);

        // strided: 3 pieces of 8 bytes at tensor stride 28 from host stride 10
        std::vector<uint8_t> src2d = random_bytes(30, 4);
        // The pieces land at bytes 4, 32 and 60 of the tensor and come from host bytes 0, 10 and
        // 20. The last one overwrites bytes 60 to 62 of the earlier partial write, so the mirror
        // must be updated in the same order.
        nabla_backend_tensor_set_2d(t, src2d.data(), 4, 8, 3, 28, 10);
        for (size_t k = 0; k < 3; k++) {
            std::copy(src2d.begin() + k*10, src2d.begin() + k*10 + 8, full.begin() + 4 + k*28);
        }
        EXPECT_EQ(read_all(t), full);
        std::vector<uint8_t> dst2d(40, 0);
        // The host stride is 12 here against 10 for the write, which shows that the two strides
        // are independent. The last piece ends at byte 32 of the 40.
        nabla_backend_tensor_get_2d(t, dst2d.data(), 4, 8, 3, 28, 12);
        for (size_t k = 0; k < 3; k++) {
            EXPECT_EQ(memcmp(dst2d.data() + k*12, src2d.data() + k*10, 8), 0);
        }

        // n pieces over two tensors, irregular
        std::vector<uint8_t> host = random_bytes(64, 5);
        // The same tensor appears twice and the sizes differ. Two pieces end exactly at their
        // tensor's end, 90 + 10 = 100 in u and 136 + 4 = 140 in t, so the bounds check must accept
        // equality.
        nabla_tensor * ts[3] = { t, u, t };
        size_t offsets[3] = { 0, 90, 136 };
        size_t sizes[3] = { 6, 10, 4 };
        size_t data_offsets[3] = { 0, 20, 50 };
        nabla_backend_tensor_set_n(ts, host.data(), offsets, sizes, data_offsets, 3);
        std::vector<uint8_t> back(64, 0);
        nabla_backend_tensor_get_n(ts, back.data(), offsets, sizes, data_offsets, 3);
        for (int i = 0; i < 3; i++) {
            // Only the bytes of each piece are compared. The gaps in back stay zero while host has
            // random bytes there.
            EXPECT_EQ(memcmp(back.data() + data_offsets[i], host.data() + data_offsets[i], sizes[i]), 0);
        }
        std::copy(host.begin(), host.begin() + 6, full.begin());
        std::copy(host.begin() + 50, host.begin() + 54, full.begin() + 136);
        EXPECT_EQ(read_all(t), full);

        // view of rows 1..2 reads and writes through the viewed tensor's buffer
        auto vctx = make_ctx();
        const int64_t ne[2] = { 7, 2 };
        nabla_tensor * v = nabla_new_tensor_impl(vctx.get(), NABLA_TYPE_F32, 2, ne, nullptr, t, 28);
        // Cleared so that the address checked below has to be worked out by the view
        // initialisation from t's data plus the 28-byte view offset, one row.
        v->data = nullptr;
        ASSERT_EQ(nabla_backend_view_init(v), NABLA_STATUS_SUCCESS);
        EXPECT_EQ(v->buffer, buf.get());
        EXPECT_EQ(v->data, (char *) t->data + 28);
        // The view is 2 rows of 28 bytes, so this clears bytes 28 to 83 of t and nothing around
        // them.
        nabla_backend_tensor_memset(v, 0, 0, nabla_nbytes(v));
        std::fill(full.begin() + 28, full.begin() + 84, 0);
        EXPECT_EQ(read_all(t), full);
    }
}

// The call counters of the fake type run on through the test, so each expected value includes the
// copies before it. Inserting or reordering a copy shifts the numbers after it.
TEST(HostBuffers, TensorCopies) {
    nabla_backend_buffer_holder cpu(nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 1024));
    fake_buft fb({});
    nabla_backend_buffer_holder dev(nabla_backend_buft_alloc_buffer(fb.get(), 1024));
    auto ctx = make_ctx();
    nabla_tensor * h = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    nabla_tensor * d1 = nabla_dup_tensor(ctx.get(), h);
    nabla_tensor * d2 = nabla_dup_tensor(ctx.get(), h);
    nabla_tensor * h2 = nabla_dup_tensor(ctx.get(), h);
    nabla_tallocr tc = nabla_tallocr_new(cpu.get());
    nabla_tallocr td = nabla_tallocr_new(dev.get());
    nabla_tallocr_alloc(&tc, h);
    nabla_tallocr_alloc(&tc, h2);
    nabla_tallocr_alloc(&td, d1);
    nabla_tallocr_alloc(&td, d2);

    std::vector<uint8_t> data = random_bytes(nabla_nbytes(h), 9);
    nabla_backend_tensor_set(h, data.data(), 0, data.size());

    nabla_backend_tensor_copy(h, d1);    // host source: one set into the device buffer
    EXPECT_EQ(fb.counts.set, 1);
    nabla_backend_tensor_copy(d1, d2);   // neither host, no cpy slot: staged through host memory
    EXPECT_EQ(fb.counts.get, 1);
    EXPECT_EQ(fb.counts.set, 2);
    nabla_backend_tensor_copy(d2, h2);   // host destination: one get
    EXPECT_EQ(fb.counts.get, 2);
    EXPECT_EQ(read_all(h2), data);
    // Copying a tensor onto itself returns early: the get count stays at 2.
    nabla_backend_tensor_copy(d2, d2);
    EXPECT_EQ(fb.counts.get, 2);

    // asynchronous copy on a backend without the slot falls back to the synchronous one
    nabla_backend_t backend = ref_backend_init();
    // Wiping h2 first means the data found afterwards must have come from d1 through the
    // asynchronous call.
    nabla_backend_tensor_memset(h2, 0, 0, nabla_nbytes(h2));
    nabla_backend_tensor_copy_async(backend, backend, d1, h2);
    EXPECT_EQ(read_all(h2), data);
    std::vector<uint8_t> got(nabla_nbytes(h2));
    nabla_backend_tensor_get_async(backend, h2, got.data(), 0, got.size());
    // Writes 16-byte pieces to bytes 0 and 32 of h2 from host bytes 0 and 16, which alters h2. The
    // comparison of got comes after it, so got must hold what was read before this write.
    nabla_backend_tensor_set_2d_async(backend, h2, data.data(), 0, 16, 2, 32, 16);
    EXPECT_EQ(got, data);
    nabla_backend_free(backend);

    // batched copies grouped by destination memory
    nabla_backend_tensor_memset(h2, 0, 0, nabla_nbytes(h2));
    nabla_backend_tensor_memset(d2, 0, 0, nabla_nbytes(d2));
    // One host source goes to two kinds of memory, the fake device for d2 and the CPU for h2. Both
    // were zeroed, so each group has to be carried out for the checks to pass.
    nabla_tensor * srcs[2] = { h, h };
    nabla_tensor * dsts[2] = { d2, h2 };
    nabla_backend_tensor_copy_n(srcs, dsts, 2);
    EXPECT_EQ(read_all(d2), data);
    EXPECT_EQ(read_all(h2), data);

    nabla_tensor * tr = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    // The natural row stride is 8 * 4 = 32 bytes. The tensor has no buffer either, yet the layout
    // check is the one that fires.
    tr->nb[1] = 64;   // same sizes, other strides
    expect_abort([&] { nabla_backend_tensor_copy(h, tr); },
                 "NABLA_ASSERT(nabla_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\") failed");
}

TEST(HostBuffers, TransferPreconditions) {
    nabla_backend_buffer_holder buf(nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 256));
    auto ctx = make_ctx();
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 16);
    uint8_t bytes[128] = {};

    nabla_backend_tensor_memset(t, 0, 0, 0);   // size 0 returns before looking at the buffer
    // Unlike memset, set looks for the buffer even when there is nothing to write.
    expect_abort([&] { nabla_backend_tensor_set(t, bytes, 0, 0); },
                 "NABLA_ASSERT(buf != NULL && \"tensor buffer not set\") failed");
    t->buffer = buf.get();
    nabla_backend_tensor_set(t, bytes, 0, 0);   // buffer but no data: size 0 is fine
    expect_abort([&] { nabla_backend_tensor_set(t, bytes, 0, 4); },
                 "NABLA_ASSERT(tensor->data != NULL && \"tensor not allocated\") failed");
    // The asynchronous set is stricter than the synchronous one: it demands allocated data even
    // for size 0.
    expect_abort([&] {
        nabla_backend_t b = ref_backend_init();
        nabla_backend_tensor_set_async(b, t, bytes, 0, 0);
    }, "NABLA_ASSERT(tensor->data != NULL && \"tensor not allocated\") failed");
    // The buffer was attached by hand. It has to be detached again because
    // nabla_backend_tensor_alloc asserts that the tensor has none yet.
    t->buffer = nullptr;

    ASSERT_EQ(nabla_backend_tensor_alloc(buf.get(), t, nabla_backend_buffer_get_base(buf.get())), NABLA_STATUS_SUCCESS);
    // The tensor holds 16 floats, 64 bytes. Writing 8 bytes at 60 would end at 68, and the read
    // below at 64 would end at 65.
    expect_abort([&] { nabla_backend_tensor_set(t, bytes, 60, 8); },
                 "NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && \"tensor write out of bounds\") failed");
    expect_abort([&] { nabla_backend_tensor_get(t, bytes, 64, 1); },
                 "NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && \"tensor read out of bounds\") failed");
    expect_abort([&] { nabla_backend_tensor_alloc(buf.get(), t, nabla_backend_buffer_get_base(buf.get())); },
                 "NABLA_ASSERT(tensor->buffer == NULL) failed");

    // 60 floats take 240 bytes. Placed 64 bytes into the buffer they would end at 304, past its
    // 256.
    nabla_tensor * big = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 60);
    expect_abort([&] { nabla_backend_tensor_alloc(buf.get(), big, (char *) nabla_backend_buffer_get_base(buf.get()) + 64); },
                 "nabla_backend_buffer_is_meta(buffer) || (char *) addr + nabla_backend_buffer_get_alloc_size(buffer, tensor)");

    fake_buft_config cfg;
    // There is no fallback to set when a buffer lacks the memset slot; the call asserts instead.
    cfg.has_memset = false;
    fake_buft no_memset(cfg);
    nabla_backend_buffer_holder fbuf(nabla_backend_buft_alloc_buffer(no_memset.get(), 256));
    nabla_tensor * f = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 16);
    nabla_backend_tensor_alloc(fbuf.get(), f, nabla_backend_buffer_get_base(fbuf.get()));
    expect_abort([&] { nabla_backend_tensor_memset(f, 0, 0, 4); },
                 "NABLA_ASSERT(buf->iface.memset_tensor != NULL && \"memset not implemented by backend buffer\") failed");
}

//
// How batched and strided transfers reach the buffer's slots
//

namespace {

// Keeps a tensor together with what it depends on. The raw pointer t refers into ctx and is not
// owned. Members are destroyed in reverse order, so the buffer goes before the context. The fake
// type must outlive this object, because freeing the buffer updates its counters.
struct placed {
    ctx_ptr ctx;
    nabla_backend_buffer_holder buf;
    nabla_tensor * t;
};

placed place_tensor(fake_buft & fb, int64_t n_bytes) {
    placed p;
    p.ctx = make_ctx();
    // The extra 64 bytes leave room for rounding the tensor up to the alignment: 400 bytes become
    // 416 at an alignment of 32.
    p.buf.reset(nabla_backend_buft_alloc_buffer(fb.get(), (size_t) n_bytes + 64));
    // I8 has one byte per element, so the byte offsets used by the tests are also element indices.
    p.t = nabla_new_tensor_1d(p.ctx.get(), NABLA_TYPE_I8, n_bytes);
    nabla_tallocr talloc = nabla_tallocr_new(p.buf.get());
    nabla_tallocr_alloc(&talloc, p.t);
    return p;
}

} // namespace

TEST(BatchedTransfers, RegularPiecesBecomeOneStridedCall) {
    std::vector<uint8_t> host = random_bytes(160, 11);
    // Equal sizes and evenly spaced host offsets satisfy two of the conditions for merging. The
    // third, an even step between tensor offsets, is what the cases vary through the last offset.
    size_t sizes[4] = { 40, 40, 40, 40 };
    size_t data_offsets[4] = { 0, 40, 80, 120 };

    struct tcase { bool has_2d; size_t last_offset; int want_2d; int want_set; };
    const tcase cases[] = {
        { true,  300, 1, 0 },   // one 2-D call, stride_tensor 100, stride_data 40
        { true,  301, 0, 4 },   // pattern broken: piece by piece
        { false, 300, 0, 4 },   // no 2-D slot: the 2-D fallback is piece by piece too
    };
    for (const tcase & c : cases) {
        SCOPED_TRACE(testing::Message() << "has_2d " << c.has_2d << " last " << c.last_offset);
        fake_buft_config cfg;
        cfg.has_2d = c.has_2d;
        fake_buft fb(cfg);
        placed p = place_tensor(fb, 400);
        nabla_tensor * ts[4] = { p.t, p.t, p.t, p.t };
        size_t offsets[4] = { 0, 100, 200, c.last_offset };
        nabla_backend_tensor_set_n(ts, host.data(), offsets, sizes, data_offsets, 4);
        EXPECT_EQ(fb.counts.set_2d, c.want_2d);
        EXPECT_EQ(fb.counts.set, c.want_set);
        if (c.want_2d == 1) {
            // Index 0 is the write, as the read direction has not run yet. The strides are the
            // steps between neighbouring offsets, 100 - 0 in the tensor and 40 - 0 in the host
            // data.
            const fake_2d_call & call = fb.counts.calls_2d[0];
            EXPECT_EQ(call.offset, 0u);
            EXPECT_EQ(call.size, 40u);
            EXPECT_EQ(call.n_copies, 4u);
            EXPECT_EQ(call.stride_tensor, 100u);
            EXPECT_EQ(call.stride_data, 40u);
        }
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(memcmp((char *) p.t->data + offsets[i], host.data() + data_offsets[i], 40), 0);
        }

        // the read direction takes the same route
        std::vector<uint8_t> back(160, 0);
        nabla_backend_tensor_get_n(ts, back.data(), offsets, sizes, data_offsets, 4);
        // The four pieces cover all 160 host bytes without gaps, so the whole vectors can be
        // compared.
        EXPECT_EQ(back, host);
        EXPECT_EQ(fb.counts.get_2d, c.want_2d);
        EXPECT_EQ(fb.counts.get, c.want_set);
    }
}

TEST(BatchedTransfers, MixedMemoryKindsAreGroupedInFirstAppearanceOrder) {
    fake_buft_config ca, cb;
    ca.name = "A"; ca.has_n = true;
    cb.name = "B"; cb.has_n = true;
    fake_buft fa(ca), fbb(cb);
    // p0 and p2 live in two separate buffers of the same type. Finding them in one call below
    // shows that grouping goes by buffer type and not by individual buffer.
    placed p0 = place_tensor(fa, 64), p1 = place_tensor(fbb, 64), p2 = place_tensor(fa, 64);

    std::vector<uint8_t> host = random_bytes(48, 12);
    nabla_tensor * ts[3] = { p0.t, p1.t, p2.t };
    size_t offsets[3] = { 0, 8, 16 };
    size_t sizes[3] = { 16, 16, 16 };
    size_t data_offsets[3] = { 0, 16, 32 };
    nabla_backend_tensor_set_n(ts, host.data(), offsets, sizes, data_offsets, 3);

    ASSERT_EQ(fa.counts.set_n, 1);
    ASSERT_EQ(fbb.counts.set_n, 1);
    EXPECT_EQ(fa.counts.calls_n[0], (std::vector<const nabla_tensor *>{ p0.t, p2.t }));
    // The offsets are filtered along with the tensors: pieces 0 and 2 keep 0 and 16, and the 8
    // goes to B. A mismatch here would write the right data to the wrong place.
    EXPECT_EQ(fa.counts.calls_n_offsets[0], (std::vector<size_t>{ 0, 16 }));
    EXPECT_EQ(fbb.counts.calls_n[0], (std::vector<const nabla_tensor *>{ p1.t }));
    // The sequence numbers of the two fakes are compared with each other. A's group runs first
    // because its first piece comes first in the list, even though its second piece comes after
    // B's.
    EXPECT_LT(fa.counts.seq_n[0], fbb.counts.seq_n[0]);
    EXPECT_EQ(fa.counts.set + fbb.counts.set, 0);
    EXPECT_EQ(memcmp((char *) p1.t->data + 8, host.data() + 16, 16), 0);
    EXPECT_EQ(memcmp((char *) p2.t->data + 16, host.data() + 32, 16), 0);

    // one memory kind with an n-piece slot: a single call for everything
    nabla_tensor * same[2] = { p0.t, p2.t };
    // Only the first two entries of each array are used, so this reads offset 0 of p0 and offset 8
    // of p2. It overwrites host, which is why the comparisons with host come earlier.
    nabla_backend_tensor_get_n(same, host.data(), offsets, sizes, data_offsets, 2);
    EXPECT_EQ(fa.counts.get_n, 1);
}

TEST(BatchedTransfers, TwoDimensionalEdgeCounts) {
    fake_buft_config cfg;
    cfg.has_2d = true;
    fake_buft fb(cfg);
    placed p = place_tensor(fb, 256);
    uint8_t bytes[64] = {};
    nabla_backend_tensor_set_2d(p.t, bytes, 0, 8, 1, 32, 8);   // one copy: plain set
    EXPECT_EQ(fb.counts.set, 1);
    EXPECT_EQ(fb.counts.set_2d, 0);
    nabla_backend_tensor_set_2d(p.t, bytes, 0, 8, 0, 32, 8);   // none: nothing
    EXPECT_EQ(fb.counts.set, 1);
    // The smallest interesting case, more than one copy, uses the strided slot. The last piece
    // ends at 2 * 32 + 8 = 72 of 256.
    nabla_backend_tensor_set_2d(p.t, bytes, 0, 8, 3, 32, 8);
    EXPECT_EQ(fb.counts.set_2d, 1);
    // Nine copies would end at 8 * 32 + 8 = 264, past the 256 bytes. Eight would still fit, ending
    // at 232.
    expect_abort([&] { nabla_backend_tensor_set_2d(p.t, bytes, 0, 8, 9, 32, 8); },
                 "NABLA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= nabla_nbytes(tensor) && \"tensor write out of bounds\") failed");
}

//
// Chunking, default n-allocation and multi-buffers
//

namespace {

// n f32 tensors of 15 elements (60 bytes, 64 after alignment to 32)
std::vector<nabla_tensor *> sixty_byte_tensors(nabla_context * ctx, int n) {
    // The context owns the tensors; the vector only lists them and is valid as long as the context
    // is. Callers that just need the context filled may drop the result.
    std::vector<nabla_tensor *> ts;
    for (int i = 0; i < n; i++) {
        ts.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 15));
    }
    return ts;
}

} // namespace

TEST(MultiBuffers, ChunksFollowTheMaximumSize) {
    auto ctx = make_ctx();
    std::vector<nabla_tensor *> ts = sixty_byte_tensors(ctx.get(), 3);
    // A chunk is its size followed by a half-open range of tensor indices. At a maximum of 100 two
    // tensors would need 128, so each gets its own chunk. At 128 two fit exactly and the third
    // starts a new chunk. A maximum of 0 means no limit.
    struct tcase { size_t max_size; std::vector<nabla_backend_buft_chunk> want; };
    const tcase cases[] = {
        { 100, { {64, 0, 1}, {64, 1, 2}, {64, 2, 3} } },
        { 128, { {128, 0, 2}, {64, 2, 3} } },
        { 0,   { {192, 0, 3} } },
    };
    for (const tcase & c : cases) {
        fake_buft_config cfg;
        cfg.max_size = c.max_size;
        fake_buft fb(cfg);
        auto chunks = nabla_backend_buft_split_chunks(fb.get(), ts.data(), ts.size());
        ASSERT_EQ(chunks.size(), c.want.size()) << "max " << c.max_size;
        for (size_t i = 0; i < chunks.size(); i++) {
            EXPECT_EQ(chunks[i].size, c.want[i].size);
            EXPECT_EQ(chunks[i].first, c.want[i].first);
            EXPECT_EQ(chunks[i].end, c.want[i].end);
        }
        size_t total = 0;
        for (auto & ch : c.want) total += ch.size;
        // The total size query must agree with the chunk plan. Here it is 192 for each maximum,
        // however the tensors are split.
        EXPECT_EQ(nabla_backend_buft_get_alloc_size_n(fb.get(), ts.data(), ts.size()), total);
    }
}

TEST(MultiBuffers, SmallMaximumSizeYieldsAMultiBuffer) {
    fake_buft_config cfg;
    cfg.max_size = 100;
    fake_buft fb(cfg);
    auto ctx = make_ctx();
    std::vector<nabla_tensor *> ts = sixty_byte_tensors(ctx.get(), 3);

    // Only computes the size. The count of 3 allocations checked below belongs entirely to the
    // real allocation that follows.
    EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), fb.get()), 192u);
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), fb.get());
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(nabla_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(nabla_backend_buffer_get_size(buf), 192u);
    EXPECT_EQ(nabla_backend_buffer_get_type(buf), fb.get());
    // Three separate allocations have no common start address, so a multi-buffer reports a null
    // base although its size is 192.
    EXPECT_EQ(nabla_backend_buffer_get_base(buf), nullptr);
    EXPECT_EQ(fb.counts.alloc, 3);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(ts[i]->buffer, nullptr);
        ASSERT_NE(ts[i]->data, nullptr);
        // Each tensor points at the buffer that holds its memory, not at the multi-buffer wrapped
        // around it. Transfers therefore reach the fake type's slots directly.
        EXPECT_FALSE(nabla_backend_buffer_is_multi_buffer(ts[i]->buffer));
        for (int j = 0; j < i; j++) {
            EXPECT_NE(ts[i]->buffer, ts[j]->buffer);
        }
    }
    // Usage set on the multi-buffer is passed on to its parts. The tensors only see their part, so
    // without this they would not be known as weights.
    nabla_backend_buffer_set_usage(buf, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (nabla_tensor * t : ts) {
        EXPECT_EQ(nabla_backend_buffer_get_usage(t->buffer), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    nabla_backend_buffer_clear(buf, 0);
    EXPECT_EQ(fb.counts.clear, 3);
    // One free releases the wrapper and its three parts. The tensors in ctx still point at the
    // freed memory, so they must not be used after this.
    nabla_backend_buffer_free(buf);
    EXPECT_EQ(fb.counts.free, 3);
    EXPECT_EQ(fb.live_buffers, 0);

    // without a maximum there is one plain buffer
    fake_buft unlimited({});
    // A fresh context is needed because the tensors of the first one have already been placed.
    auto ctx2 = make_ctx();
    sixty_byte_tensors(ctx2.get(), 3);
    nabla_backend_buffer_holder one(nabla_backend_alloc_ctx_tensors_from_buft(ctx2.get(), unlimited.get()));
    ASSERT_TRUE(one);
    EXPECT_FALSE(nabla_backend_buffer_is_multi_buffer(one.get()));
    EXPECT_EQ(unlimited.counts.alloc, 1);
}

TEST(MultiBuffers, AllocationFailureFreesEverythingAndReports) {
    {
        fake_buft_config cfg;
        cfg.max_size = 100;
        // Two allocations succeed and are counted, then the third is refused. Both earlier buffers
        // must be released, which the live count of 0 confirms.
        cfg.fail_after = 2;   // the third chunk cannot be allocated
        fake_buft fb(cfg);
        auto ctx = make_ctx();
        sixty_byte_tensors(ctx.get(), 3);
        log_text_capture log;
        EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), fb.get()), nullptr);
        EXPECT_EQ(fb.counts.alloc, 2);
        EXPECT_EQ(fb.live_buffers, 0);
        EXPECT_NE(log.text.find("nabla_backend_buft_alloc_buffer_n_default: failed to allocate FAKE buffer of size 64\n"),
                  std::string::npos) << log.text;
    }
    {
        fake_buft_config cfg;
        cfg.max_size = 100;
        // The index counts from 0, so ts[1] fails, after its memory has been allocated. The name
        // given below is what the error message must quote.
        cfg.init_fail_at = 1;   // the second tensor cannot be initialised
        fake_buft fb(cfg);
        auto ctx = make_ctx();
        std::vector<nabla_tensor *> ts = sixty_byte_tensors(ctx.get(), 3);
        nabla_set_name(ts[1], "second");
        log_text_capture log;
        EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), fb.get()), nullptr);
        EXPECT_EQ(fb.live_buffers, 0);
        EXPECT_NE(log.text.find("nabla_backend_buft_alloc_buffer_n_default: failed to initialize tensor second\n"),
                  std::string::npos) << log.text;
    }
    {
        // nothing to allocate: no buffer and no message
        fake_buft fb({});
        auto ctx = make_ctx();
        auto ts = sixty_byte_tensors(ctx.get(), 2);
        static float memory[64];
        // A non-null data pointer marks a tensor as already allocated. Both can share one address,
        // since their contents are not accessed. Null is returned here too, so only the empty log
        // tells this case apart from a failure.
        for (auto * t : ts) t->data = memory;
        log_text_capture log;
        EXPECT_EQ(nabla_backend_buft_alloc_buffer_n_default(fb.get(), ts.data(), ts.size()), nullptr);
        EXPECT_TRUE(log.text.empty());
        EXPECT_EQ(fb.counts.alloc, 0);
    }
}

// Views that follow a tensor larger than the maximum size must still be given memory.
TEST(MultiBuffers, ViewsAfterAnOversizeTensorAreInitialised) {
    // The maximum of 100 takes small in one chunk and forces big into a chunk of its own, even
    // though big alone is over the limit.
    fake_buft_config cfg;
    cfg.max_size = 100;
    fake_buft fb(cfg);
    auto ctx = make_ctx();
    nabla_tensor * small = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 15);   // 64 bytes
    nabla_tensor * big = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 50);     // 200 bytes, over the maximum
    const int64_t ne[1] = { 10 };
    // The view starts 40 bytes into big, which is 10 floats, and covers elements 10 to 19. Views
    // get no memory of their own: their address comes from big, so big has to be placed before
    // they are initialised.
    nabla_tensor * v1 = nabla_new_tensor_impl(ctx.get(), NABLA_TYPE_F32, 1, ne, nullptr, big, 40);
    nabla_tensor * v2 = nabla_view_tensor(ctx.get(), big);

    nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), fb.get()));
    ASSERT_TRUE(buf);
    EXPECT_TRUE(nabla_backend_buffer_is_multi_buffer(buf.get()));
    ASSERT_NE(small->data, nullptr);
    ASSERT_NE(big->data, nullptr);
    EXPECT_NE(small->buffer, big->buffer);
    EXPECT_EQ(v1->buffer, big->buffer);
    EXPECT_EQ(v1->data, (char *) big->data + 40);
    EXPECT_EQ(v2->buffer, big->buffer);
    EXPECT_EQ(v2->data, big->data);

    float values[10];
    for (int i = 0; i < 10; i++) values[i] = (float) i;
    nabla_backend_tensor_set(v1, values, 0, sizeof(values));
    float back[50];
    nabla_backend_tensor_get(big, back, 0, sizeof(back));
    // The write through the view must appear in big itself. back + 10 steps over 10 floats, the
    // same 40 bytes as the view offset.
    EXPECT_EQ(memcmp(back + 10, values, sizeof(values)), 0);
}

TEST(BackendObjects, BufferHolderFreesOnScopeExitAndUnwinding) {
    fake_buft fb({});
    {
        nabla_backend_buffer_holder h(nabla_backend_buft_alloc_buffer(fb.get(), 64));
        EXPECT_EQ(fb.live_buffers, 1);
    }
    EXPECT_EQ(fb.live_buffers, 0);
    try {
        nabla_backend_buffer_holder h(nabla_backend_buft_alloc_buffer(fb.get(), 64));
        // The holder is destroyed while the exception leaves the block, before the handler runs,
        // so the buffer is already gone at the check below.
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(fb.live_buffers, 0);
    // One free for each of the two scopes: the holder neither leaks nor frees twice.
    EXPECT_EQ(fb.counts.free, 2);
    nabla_backend_buffer_holder empty;   // holding nothing frees nothing
}
