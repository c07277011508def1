// Device buffers and transfers without a GPU: the room a tensor takes in a device buffer (padded
// quantized rows, the flash-attention result), which tensors init_tensor leaves alone, the buffer
// type of a missing device, and the copy chosen between buffers and between backends over a fake
// device table (two virtual devices on one GPU and a second GPU).
#include "core/cuda-batch-copy.h"
#include "core/cuda-buffer.h"
#include "core/cuda-transfer.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives a 64 MiB context for tensor records. The tests that need a buffer set it on the tensor by
// hand, because what is checked here is the choice made from types, shapes and buffers, not the
// contents.
nabla_context * new_ctx() {
    nabla_init_params p = {64 << 20, nullptr, true};
    return nabla_init(p);
}

// Devices 0 and 1 share GPU 0 (virtual devices), device 2 is GPU 1.
nabla_cuda_device_info fake_table() {
    // Value-initialised first, so whatever the loop below does not set keeps its default. Only cc
    // and physical_id are given values per device.
    nabla_cuda_device_info info{};
    info.device_count = 3;
    info.physical_device_count = 2;
    const int physical[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        info.devices[i].cc = 890;
        info.devices[i].physical_id = physical[i];
    }
    return info;
}

// A buffer record of a device, as alloc_buffer makes it, over no memory.
struct fake_device_buffer {
    nabla_backend_cuda_buffer_type_context type_ctx;
    nabla_backend_buffer_type buft;
    nabla_backend_cuda_buffer_context ctx;
    // The 1 << 20 is just a recorded size. ctx holds a null address, so nothing may read or write
    // through this buffer.
    nabla_backend_buffer buffer;

    explicit fake_device_buffer(int device, nabla_backend_buffer_usage usage = NABLA_BACKEND_BUFFER_USAGE_ANY) :
        type_ctx{device, "CUDA" + std::to_string(device)}, buft{nabla_backend_cuda_buffer_type_interface(), nullptr,
                                                                &type_ctx},
        ctx{device, nullptr, "CUDA" + std::to_string(device)}, buffer{nabla_backend_cuda_buffer_interface(), &buft,
                                                                      &ctx, 1 << 20, usage} {}
};

// A backend record as init_backend makes it, over a context that makes no CUDA call until used.
struct fake_cuda_backend {
    nabla_backend_cuda_context ctx;
    nabla_backend backend;
    explicit fake_cuda_backend(int device) : ctx(device), backend{nabla_backend_cuda_guid(), {}, nullptr, &ctx} {}
};

TEST(CudaBuffers, AllocationSizes) {
    tarn_test::ctx_ptr ctx(new_ctx());
    // One query column (the second dimension is 1). The row for q8_0 K and V depends on it.
    nabla_tensor * q = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 128, 1, 8);
    nabla_tensor * k16 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F16, 128, 256, 2);
    nabla_tensor * k8 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_Q8_0, 128, 256, 2);
    nabla_tensor * k41 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_Q4_1, 128, 256, 2);
    nabla_tensor * v41 = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_Q4_1, 128, 256, 2);
    const struct {
        const char * name;
        nabla_tensor * t;
        // Bytes expected on top of the plain size. A row of 4000 is 416 past a multiple of 512, so
        // 96 elements are missing: 3 blocks of 32 at 18 bytes make 54, added once for the tensor
        // and not for each of its 3 rows. A row of 32 misses 480, or 15 blocks of 34 bytes. An f16
        // copy of K takes 128 * 256 * 2 elements of 2 bytes, 131072 bytes.
        size_t extra;   // over nabla_nbytes
    } rows[] = {
        {"q4_0 rows of 4096: whole blocks of 512", nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4096, 3), 0},
        {"q4_0 rows of 4000: room for 96 more elements", nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4000, 3), 54},
        {"q8_0 rows of 32: 480 more", nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_Q8_0, 32), 15 * 34},
        {"f16 of odd length: not quantized", nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F16, 4001, 3), 0},
        {"f32 of odd length", nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 7), 0},
        {"flash attention over f16 K and V: its own data",
         nabla_flash_attn_ext(ctx.get(), q, k16, k16, nullptr, 1.0f, 0.0f, 0.0f), 0},
        // no GPU here: device 0's record is empty, a device without tensor cores, so one query
        // column goes to the vector kernels
        {"flash attention over q8_0 K and V: the vector kernels read them in place",
         nabla_flash_attn_ext(ctx.get(), q, k8, k8, nullptr, 1.0f, 0.0f, 0.0f), 0},
        {"flash attention over q4_1 K and V, V being K: one f16 copy behind it",
         nabla_flash_attn_ext(ctx.get(), q, k41, k41, nullptr, 1.0f, 0.0f, 0.0f), 2 * 128 * 256 * 2},
        {"flash attention over q4_1 K and another V: f16 copies of both behind it",
         nabla_flash_attn_ext(ctx.get(), q, k41, v41, nullptr, 1.0f, 0.0f, 0.0f), 2 * 2 * 128 * 256 * 2},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_tensor_alloc_size(0, r.t), nabla_nbytes(r.t) + r.extra);
        // the buffer type answers the same through its slot
        fake_device_buffer buf(0);
        EXPECT_EQ(nabla_backend_buft_get_alloc_size(&buf.buft, r.t), nabla_nbytes(r.t) + r.extra);
    }
}

// Padding is worked out from the row length, which supposes that elements lie next to each other.
// A tensor that needs padding but has a wider element stride must therefore stop the process
// instead of getting a wrong size.
TEST(CudaBuffers, PaddedQuantizedTensorWithStridedElementsIsFatal) {
    tarn_test::ctx_ptr ctx(new_ctx());
    nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4000, 3);
    t->nb[0] = 2 * nabla_element_size(t);
    // EXPECT_DEATH runs the call in a child process, so the test goes on afterwards. The expected
    // text is a regular expression, hence the escaped brackets and parentheses.
    EXPECT_DEATH(nabla_cuda_tensor_alloc_size(0, t),
                 "NABLA_ASSERT\\(tensor->nb\\[0\\] == nabla_element_size\\(tensor\\)\\) failed");
    nabla_tensor * whole = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4096, 3);
    whole->nb[0] = 2 * nabla_element_size(whole);
    // 4096 is 8 * 512, so the stride check is not reached although the stride is doubled here too.
    // Both sides read the same altered tensor, so the comparison holds whatever nabla_nbytes makes
    // of that stride.
    EXPECT_EQ(nabla_cuda_tensor_alloc_size(0, whole), nabla_nbytes(whole));   // nothing to pad
}

// Without a GPU any CUDA call here ends the process: these tensors must get through init_tensor
// untouched.
TEST(CudaBuffers, InitTensorLeavesWhatNeedsNoPadding) {
    tarn_test::ctx_ptr ctx(new_ctx());
    nabla_tensor * q = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4000, 3);
    // The first three rows each leave one reason to skip the padding. q needs 96 more elements but
    // sits in a compute buffer; the view has the same row length in a weights buffer but is a
    // view; the f16 tensor has an odd length in a weights buffer but is not quantized. When adding
    // a row, keep the other conditions such that padding would be due.
    const struct {
        const char * name;
        nabla_tensor * t;
        nabla_backend_buffer_usage usage;
    } rows[] = {
        {"padded tensor in a compute buffer", q, NABLA_BACKEND_BUFFER_USAGE_COMPUTE},
        {"view of a padded tensor", nabla_view_2d(ctx.get(), q, 4000, 2, q->nb[1], 0),
         NABLA_BACKEND_BUFFER_USAGE_WEIGHTS},
        {"f16 tensor", nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F16, 4001, 3), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS},
        {"quantized tensor of whole blocks", nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q4_0, 4096, 3),
         NABLA_BACKEND_BUFFER_USAGE_ANY},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        fake_device_buffer buf(0, r.usage);
        // Called through the interface slot, as the owner of a real buffer would. Success is the
        // whole expected result, since there is no memory whose contents could be compared.
        EXPECT_EQ(buf.buffer.iface.init_tensor(&buf.buffer, r.t), NABLA_STATUS_SUCCESS);
    }
}

TEST(CudaBuffers, BufferTypeOfAMissingDeviceIsNull) {
    // no GPU here: the device count is 0
    EXPECT_EQ(nabla_backend_cuda_buffer_type(0), nullptr);
    // With a count of 0, index 0 is already one past the end, and a negative index must be caught
    // separately from the upper bound.
    EXPECT_EQ(nabla_backend_cuda_buffer_type(-1), nullptr);
    // Unlike the lookup above, a type record built by hand needs no existing device: name,
    // alignment and kind are answered from the record, even for device 3.
    fake_device_buffer buf(3);
    EXPECT_STREQ(nabla_backend_buft_name(&buf.buft), "CUDA3");
    EXPECT_EQ(nabla_backend_buft_get_alignment(&buf.buft), 128u);
    EXPECT_FALSE(nabla_backend_buft_is_host(&buf.buft));
    EXPECT_TRUE(nabla_backend_buft_is_cuda(&buf.buft));
    EXPECT_TRUE(nabla_backend_buffer_is_cuda(&buf.buffer));
    EXPECT_FALSE(nabla_backend_buft_is_cuda(nabla_backend_cpu_buffer_type()));
}

// Through the process's runtime, before any CUDA call: empty requests are done, a single piece
// is left to the buffer's own copy.
TEST(CudaBuffers, BatchedCopiesTakeEmptyRequestsAndDeclineASinglePiece) {
    size_t sizes[] = {0, 0};
    // The null arrays show that zero sizes are enough to finish: with both sizes 0 there is no
    // tensor, pointer or offset to look at. True tells the caller that nothing is left to copy.
    EXPECT_TRUE(nabla_cuda_batch_copy_to_device(0, nullptr, nullptr, nullptr, sizes, 2));
    EXPECT_TRUE(nabla_cuda_batch_copy_to_host(0, nullptr, nullptr, nullptr, sizes, 2));
    std::vector<uint8_t> host(64);
    nabla_tensor t{};
    // Both ends lie in one 64-byte host block: the source is bytes 32 to 47 and the destination
    // bytes 0 to 15, so the two ranges do not overlap.
    t.data = host.data() + 32;
    nabla_tensor * tensors[] = {&t};
    void * data[] = {host.data()};
    size_t offsets[] = {0};
    size_t one[] = {16};
    EXPECT_FALSE(nabla_cuda_batch_copy_to_host(0, tensors, data, offsets, one, 1));
}

// Holds what the copy choice looks at: the fake device table, one buffer per device and one real
// host buffer. Tensors from tensor_in point into this object, so it must outlive their use.
struct copy_fixture {
    nabla_cuda_device_info info = fake_table();
    tarn_test::ctx_ptr ctx{new_ctx()};
    // Each element is built in place from its temporary, which the inner pointers of
    // fake_device_buffer rely on. The array index equals the device number.
    fake_device_buffer dev_buf[3] = {fake_device_buffer(0), fake_device_buffer(1), fake_device_buffer(2)};
    nabla_backend_buffer_t host_buf = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 4096);

    // The destructor body runs before the members go, so the host buffer is released while the
    // context and its tensor records still exist.
    ~copy_fixture() { nabla_backend_buffer_free(host_buf); }

    // Sets only the buffer and assigns no data address, which is enough for choosing a copy but
    // not for making one.
    nabla_tensor * tensor_in(nabla_backend_buffer_t buffer) {
        nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 256);
        t->buffer = buffer;
        return t;
    }
    nabla_tensor * on_device(int d) { return tensor_in(&dev_buf[d].buffer); }
};

// Turns the kind into text so that a failing row prints a word instead of a raw enum value. The
// switch has no default, so a compiler can warn when a new kind is not handled.
const char * kind_name(nabla_cuda_copy_kind k) {
    switch (k) {
        case nabla_cuda_copy_kind::refused: return "refused";
        case nabla_cuda_copy_kind::device: return "device";
        case nabla_cuda_copy_kind::peer: return "peer";
    }
    return "?";
}

TEST(CudaBuffers, BufferCopyChoice) {
    copy_fixture f;
    nabla_tensor * host = f.tensor_in(f.host_buf);
    nabla_tensor * d0 = f.on_device(0);
    nabla_tensor * view_d1 = nabla_view_1d(f.ctx.get(), f.on_device(1), 64, 0);
    view_d1->buffer = nullptr;   // a view's memory is its source's: the source decides
    const struct {
        const char * name;
        nabla_tensor * src;
        nabla_tensor * dst;
        nabla_cuda_copy_kind kind;
        // These are GPU numbers, not device numbers: device 2 must come out as 1, and devices 0
        // and 1 both as 0. A refused plan carries -1 for both.
        int src_physical, dst_physical;
    } rows[] = {
        {"from a host buffer", host, d0, nabla_cuda_copy_kind::refused, -1, -1},
        {"virtual pair on one GPU", d0, f.on_device(1), nabla_cuda_copy_kind::device, 0, 0},
        {"from a view on the virtual partner", view_d1, d0, nabla_cuda_copy_kind::device, 0, 0},
        {"two GPUs", f.on_device(2), d0, nabla_cuda_copy_kind::peer, 1, 0},
        {"within one device", d0, f.on_device(0), nabla_cuda_copy_kind::device, 0, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // The fake table is passed in because the process's own one is empty without a GPU, and
        // the GPU numbers come from it.
        const nabla_cuda_copy_plan plan = nabla_cuda_plan_buffer_copy(f.info, r.src, r.dst);
        EXPECT_STREQ(kind_name(plan.kind), kind_name(r.kind));
        EXPECT_EQ(plan.src_physical, r.src_physical);
        EXPECT_EQ(plan.dst_physical, r.dst_physical);
        EXPECT_FALSE(plan.order_by_event);   // synchronous on the per-thread stream
    }
    // the slot itself refuses a host source before any CUDA call
    EXPECT_FALSE(f.dev_buf[0].buffer.iface.cpy_tensor(&f.dev_buf[0].buffer, host, d0));
    // The first pair alone is a copy within one device, which the plan above allows; the second
    // starts in host memory. The batch gets a single answer, so one such pair is enough to refuse
    // it all.
    nabla_tensor * srcs[] = {d0, host};
    nabla_tensor * dsts[] = {f.on_device(0), d0};
    EXPECT_FALSE(f.dev_buf[0].buffer.iface.cpy_tensor_n(&f.dev_buf[0].buffer, srcs, dsts, 2));
}

TEST(CudaBuffers, AsyncCopyChoice) {
    copy_fixture f;
    fake_cuda_backend be0(0), be1(1), be2(2);
    nabla_backend_t cpu = nabla_backend_cpu_init();
    nabla_tensor * d0 = f.on_device(0);
    nabla_tensor * d1 = f.on_device(1);
    nabla_tensor * d2 = f.on_device(2);
    nabla_tensor * host = f.tensor_in(f.host_buf);
    const struct {
        const char * name;
        // Each backend must match the buffer of its own tensor. In the row with d2 as source, the
        // from backend is device 0's while d2 lies in device 2's buffer, so the copy is refused
        // although both are CUDA.
        nabla_backend_t from, to;
        nabla_tensor * src;
        nabla_tensor * dst;
        nabla_cuda_copy_kind kind;
        // An event is expected when two different backends are involved, since each orders work
        // only on its own streams. Devices 0 and 1 need it even though they share a GPU and the
        // copy itself is a plain device copy.
        bool event;
    } rows[] = {
        {"to a CPU backend", &be0.backend, cpu, d0, host, nabla_cuda_copy_kind::refused, false},
        {"from a CPU backend", cpu, &be0.backend, host, d0, nabla_cuda_copy_kind::refused, false},
        {"pinned (host) source", &be0.backend, &be1.backend, host, d1, nabla_cuda_copy_kind::refused, false},
        {"source in another device's buffer", &be0.backend, &be1.backend, d2, d1, nabla_cuda_copy_kind::refused, false},
        {"destination in another device's buffer", &be0.backend, &be1.backend, d0, d2, nabla_cuda_copy_kind::refused,
         false},
        {"no destination backend", &be0.backend, nullptr, d0, d1, nabla_cuda_copy_kind::refused, false},
        {"same backend: its own stream orders it", &be0.backend, &be0.backend, d0, f.on_device(0),
         nabla_cuda_copy_kind::device, false},
        {"virtual pair: device copy, ordered by the copy event", &be0.backend, &be1.backend, d0, d1,
         nabla_cuda_copy_kind::device, true},
        {"two GPUs: peer copy, ordered by the copy event", &be2.backend, &be0.backend, d2, d0,
         nabla_cuda_copy_kind::peer, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_copy_plan plan = nabla_cuda_plan_async_copy(f.info, r.from, r.to, r.src, r.dst);
        EXPECT_STREQ(kind_name(plan.kind), kind_name(r.kind));
        EXPECT_EQ(plan.order_by_event, r.event);
    }
    // The rows above do not hold GPU numbers, so the peer case is planned again to check them:
    // device 2 gives source 1 and device 0 gives destination 0.
    const nabla_cuda_copy_plan peer = nabla_cuda_plan_async_copy(f.info, &be2.backend, &be0.backend, d2, d0);
    EXPECT_EQ(peer.src_physical, 1);
    EXPECT_EQ(peer.dst_physical, 0);
    // refusals come before any CUDA call, and no copy event is made for them
    EXPECT_FALSE(nabla_backend_cuda_cpy_tensor_async(&be0.backend, cpu, d0, host));
    EXPECT_FALSE(nabla_backend_cuda_cpy_tensor_async(&be0.backend, &be1.backend, d2, d1));
    // The event is created when a copy first needs it, so after two refusals the source backend
    // still has none.
    EXPECT_EQ(be0.ctx.copy_event, nullptr);
    nabla_backend_free(cpu);
}

TEST(CudaBuffers, AsyncTransferOfAnotherBufferTypeIsFatal) {
    copy_fixture f;
    fake_cuda_backend be(0);
    nabla_tensor * host = f.tensor_in(f.host_buf);
    // 16 floats are 64 bytes, exactly the size passed below, so the transfer is within range and
    // the buffer type is what stops it.
    nabla_tensor * view = nabla_view_1d(f.ctx.get(), host, 16, 0);
    view->buffer = nullptr;   // checked through its view source
    float data[16] = {};
    const char * text =
        "buf->buft == nabla_backend_cuda_buffer_type\\(cuda_ctx->device\\) && \"unsupported buffer type\"";
    EXPECT_DEATH(nabla_backend_cuda_set_tensor_async(&be.backend, host, data, 0, sizeof(data)), text);
    EXPECT_DEATH(nabla_backend_cuda_get_tensor_async(&be.backend, view, data, 0, sizeof(data)), text);
}

TEST(CudaBuffers, EventWaitOnAnotherBackendIsFatal) {
    nabla_backend_t cpu = nabla_backend_cpu_init();
    // An empty event will do, because the kind of backend is decided before the event is used.
    nabla_backend_event event{nullptr, nullptr};
    EXPECT_DEATH(nabla_backend_cuda_event_wait(cpu, &event), "fatal error");
    nabla_backend_free(cpu);
}

}   // namespace
