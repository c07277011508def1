// The CUDA registry over fake GPUs: device names, descriptions, PCI ids and memory of virtual
// devices, device types and capabilities, the feature list, named functions and backend creation.
#include "core/cuda-context.h"
#include "core/cuda-env.h"
#include "cuda-fake-registry.h"
#include "cuda-test-support.h"
#include "allreduce/cuda-allreduce.h"
#include "backend/cuda-reg.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::fake_probe;
using tarn_test::make_gpu;

using test_registry = tarn_test::fake_cuda_registry;

// A cc 8.6 card beside a cc 8.9 one under a build for 890;1200: the 8.6 device stays listed, but
// the backend takes none of its nodes (they run on the CPU) and builds no communicator over it,
// so nothing is ever launched there; the 8.9 device takes them.
TEST(CudaRegistry, DeviceWithoutCodeTakesNoNode) {
    // The list has no 860 entry, which is what leaves the 8.6 card without code; 890 covers the
    // 8.9 card, and 1200 belongs to neither.
    const int archs[] = {890, 1200};
    test_registry r;
    r.probe.gpus = {make_gpu("NVIDIA A10", 8, 6, 24576), make_gpu("NVIDIA L4", 8, 9, 24576)};
    // The capture has to exist before build_for, because the warning checked below is logged while
    // the registry is being built.
    tarn_test::log_text_capture log;
    r.build_for({archs, 2, true});
    ASSERT_EQ(nabla_backend_reg_dev_count(&r.reg), 2u);
    EXPECT_TRUE(r.info.devices[0].without_code);
    EXPECT_FALSE(r.info.devices[1].without_code);
    // The number named in the advice is derived from the compute capability: 8.6 becomes 860, in
    // the same form as the entries of the build list.
    EXPECT_NE(log.text.find("Device 0: NVIDIA A10, compute capability 8.6, has no device code in this build "
                            "(compiled for 890,1200): its nodes run on the CPU; rebuild with "
                            "TARN_CUDA_ARCHITECTURES including 860\n"),
              std::string::npos)
        << log.text;
    EXPECT_EQ(log.text.find("Device 1: NVIDIA L4, compute capability 8.9, has no"), std::string::npos);

    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
    nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 64, 32);
    // The view is in the list on purpose: it needs no kernel, yet a device without code must
    // refuse it too, so that no node at all is placed there.
    const nabla_tensor * nodes[] = {nabla_add(c, a, a), nabla_mul_mat(c, w, a), nabla_scale(c, a, 2.0f),
                                    nabla_soft_max(c, a), nabla_view_1d(c, a, 8, 0)};
    for (const nabla_tensor * n : nodes) {
        SCOPED_TRACE(nabla_op_name(n->op));
        // Both devices are asked about the same node, so a difference in the answers comes from
        // the device and not from the tensor.
        EXPECT_FALSE(nabla_backend_dev_supports_op(r.dev(0), n));
        EXPECT_TRUE(nabla_backend_dev_supports_op(r.dev(1), n));
    }
    nabla_backend_t b[2] = {nabla_backend_dev_init(r.dev(0), nullptr), nabla_backend_dev_init(r.dev(1), nullptr)};
    // A backend can be created even on the device without code. The assertion stops the test here
    // if either one is null, before the pointers reach the communicator call.
    ASSERT_TRUE(b[0] && b[1]);
    EXPECT_EQ(nabla_backend_cuda_comm_init_with(b, 2, r.info, nabla_cuda_ar_runtime_cuda()), nullptr);
    nabla_backend_free(b[0]);
    nabla_backend_free(b[1]);
}

// Four devices over two GPUs are dealt out in turn: device i sits on GPU i % 2 as its virtual
// device number i / 2. Device 3 is therefore p1/v1.
TEST(CudaRegistry, VirtualDevicesOnTwoGpus) {
    test_registry r;
    r.probe.gpus = {make_gpu("NVIDIA L4", 8, 9, 24576), make_gpu("NVIDIA L4", 8, 9, 24576)};
    r.probe.gpus[0].pci_bus_id = "0000:3B:00.0";
    r.probe.gpus[1].pci_bus_id = "0000:AF:00.0";
    r.build("4");
    EXPECT_STREQ(nabla_backend_reg_name(&r.reg), "CUDA");
    ASSERT_EQ(nabla_backend_reg_dev_count(&r.reg), 4u);
    // The bus ids were set in upper case and are expected in lower case. The number after -v is
    // the index in the whole registry, while the v in the description counts within one GPU, so
    // device 2 is "-v2" here and "v1" there.
    const char * ids[] = {"0000:3b:00.0-v0", "0000:af:00.0-v1", "0000:3b:00.0-v2", "0000:af:00.0-v3"};
    const char * desc[] = {"NVIDIA L4 (dev p0/v0)", "NVIDIA L4 (dev p1/v0)", "NVIDIA L4 (dev p0/v1)",
                           "NVIDIA L4 (dev p1/v1)"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        nabla_backend_dev_t dev = r.dev(i);
        nabla_backend_dev_props props;
        nabla_backend_dev_get_props(dev, &props);
        EXPECT_EQ(std::string(nabla_backend_dev_name(dev)), "CUDA" + std::to_string(i));
        EXPECT_STREQ(nabla_backend_dev_description(dev), desc[i]);
        EXPECT_STREQ(props.device_id, ids[i]);
        // 24576 MiB shared by two devices gives 12288 MiB. The cast binds before the shift, so the
        // byte count is computed in size_t; as an int it would overflow.
        EXPECT_EQ(props.memory_total, (size_t) 12288 << 20);   // half of the GPU each
        EXPECT_EQ(props.memory_free, (size_t) 6144 << 20);
        EXPECT_EQ(props.type, NABLA_BACKEND_DEVICE_TYPE_GPU);
        EXPECT_TRUE(props.caps.async);
        EXPECT_FALSE(props.caps.buffer_from_host_ptr);
        EXPECT_TRUE(props.caps.events);
        EXPECT_TRUE(props.caps.mmap);
    }
}

// With one device per GPU the id carries no -v suffix and the description no (dev ...) part; the
// lower-casing of the bus id still applies.
TEST(CudaRegistry, PciIdWithoutVirtualDevicesAndThirdsOfMemory) {
    test_registry r;
    r.probe.gpus = {make_gpu("NVIDIA A10", 8, 6, 24576)};
    r.probe.gpus[0].pci_bus_id = "0000:0A:00.0";
    r.build(nullptr);
    nabla_backend_dev_props props;
    nabla_backend_dev_get_props(r.dev(0), &props);
    EXPECT_STREQ(props.device_id, "0000:0a:00.0");
    EXPECT_STREQ(props.description, "NVIDIA A10");

    test_registry thirds;
    thirds.probe.gpus = {make_gpu("NVIDIA A10", 8, 6, 24576)};
    thirds.build("3");
    size_t free = 0, total = 0;
    nabla_backend_dev_memory(thirds.dev(1), &free, &total);
    // Three devices share the one GPU: 24576 MiB / 3 is exactly 8192 MiB, so no rounding enters
    // the comparison. The free amount is fetched but not checked.
    EXPECT_EQ(total, ((size_t) 24576 << 20) / 3);
    EXPECT_STREQ(nabla_backend_dev_description(thirds.dev(1)), "NVIDIA A10 (dev p0/v1)");
}

TEST(CudaRegistry, FailedMemoryQueryReportsZero) {
    test_registry r;
    r.probe.gpus = {make_gpu("NVIDIA A10", 8, 6, 24576)};
    // The failure is switched on before the build, so the test also shows that a GPU whose memory
    // query fails is still listed as device 0.
    r.probe.gpus[0].mem_fails = true;
    r.build(nullptr);
    tarn_test::log_text_capture log;
    // Both values start at 1, so the zeros expected below can only have been written by the
    // failing query.
    size_t free = 1, total = 1;
    nabla_backend_dev_memory(r.dev(0), &free, &total);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_NE(
        log.text.find("nabla_backend_cuda_device_get_memory: cudaMemGetInfo failed (out of memory), returning 0/0\n"),
        std::string::npos)
        << log.text;
}

TEST(CudaRegistry, IntegratedGpu) {
    test_registry r;
    r.probe.gpus = {make_gpu("NVIDIA Thor", 11, 0, 131072)};
    // This flag is what sets the device apart from the discrete ones above: the type turns from
    // GPU to IGPU, and the mmap capability, true there, is false here.
    r.probe.gpus[0].props.integrated = true;
    r.build(nullptr);
    nabla_backend_dev_props props;
    nabla_backend_dev_get_props(r.dev(0), &props);
    EXPECT_EQ(nabla_backend_dev_type(r.dev(0)), NABLA_BACKEND_DEVICE_TYPE_IGPU);
    EXPECT_EQ(props.type, NABLA_BACKEND_DEVICE_TYPE_IGPU);
    EXPECT_FALSE(props.caps.mmap);
}

TEST(CudaRegistry, OffloadMinimumBatch) {
    const struct {
        const char * value;
        // Unset gives the default of 32, but text that is no number gives 0, not the default, and
        // a negative value passes through unclamped.
        int expect;
    } rows[] = {{nullptr, 32}, {"0", 0}, {"abc", 0}, {"-5", -5}, {"64", 64}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.value ? row.value : "unset");
        test_registry r;
        r.probe.gpus = {make_gpu("A", 8, 9, 8192), make_gpu("B", 8, 9, 8192)};
        r.build(nullptr, nabla_cuda_parse_offload_min_batch(row.value));
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(((nabla_backend_cuda_device_context *) r.dev(i)->context)->op_offload_min_batch_size, row.expect);
        }
    }
}

// Lists the features of a single fake GPU of the given compute capability and returns them as a
// map. A map loses the order of the rows, so the rule that ARCHS comes first is checked here on
// the list itself.
std::map<std::string, std::string> features_for(int major, int minor, nabla_cuda_arch_list archs) {
    fake_probe probe;
    probe.gpus = {make_gpu("GPU", major, minor, 8192)};
    const nabla_cuda_device_info info = nabla_cuda_discover(probe, nullptr, false);
    nabla_cuda_feature_list list;
    nabla_cuda_features_of(info, archs, list);
    std::map<std::string, std::string> out;
    EXPECT_EQ(list.rows.back().name, nullptr);
    EXPECT_EQ(list.rows.back().value, nullptr);
    // The last row is the closing pair of nulls. The loop stops one short of it, since building a
    // std::string from a null pointer is undefined.
    for (size_t i = 0; i + 1 < list.rows.size(); ++i) {
        out[list.rows[i].name] = list.rows[i].value;
    }
    EXPECT_EQ(std::string(list.rows[0].name), "ARCHS");
    return out;
}

TEST(CudaRegistry, Features) {
    const int all[] = {750, 800, 860, 890, 900, 1000, 1200};
    const nabla_cuda_arch_list full = {all, 7};
    const std::map<std::string, std::string> base = {
        {"ARCHS", "750,800,860,890,900,1000,1200"},
        {"USE_GRAPHS", "1"},
        {"FA_QUANTS", "q4_0-q4_0,q8_0-q8_0,f16-f16,bf16-bf16,f8_e4m3-f8_e4m3"},
    };
    // extra is taken by value and returned. insert keeps keys that are already present, so an
    // entry passed in would win over one of the same name in base.
    auto with = [&](std::map<std::string, std::string> extra) {
        extra.insert(base.begin(), base.end());
        return extra;
    };
    EXPECT_EQ(features_for(8, 9, full), with({{"NATIVE_FP8", "1"}}));
    EXPECT_EQ(features_for(12, 0, full), with({{"NATIVE_FP8", "1"}, {"BLACKWELL_NATIVE_FP4", "1"}}));
    EXPECT_EQ(features_for(8, 6, full), base);

    fake_probe none;
    // A failed device count leaves no device to add features of its own: the list holds the three
    // rows of base and the closing null row, four in all.
    none.count_fails = true;
    nabla_cuda_feature_list list;
    nabla_cuda_features_of(nabla_cuda_discover(none, nullptr, false), full, list);
    EXPECT_EQ(list.rows.size(), 4u);
}

TEST(CudaRegistry, NamedFunctions) {
    test_registry r;
    r.probe.gpus = {make_gpu("A", 8, 9, 8192)};
    r.build(nullptr);
    EXPECT_NE(nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_get_features"), nullptr);
    EXPECT_EQ(nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_no_such_function"), nullptr);
    // This name is the registered one without its last letter, so a lookup that matched by prefix
    // would be caught.
    EXPECT_EQ(nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_get_feature"), nullptr);
}

TEST(CudaRegistry, InitBackend) {
    test_registry r;
    r.probe.gpus = {make_gpu("A", 8, 9, 8192), make_gpu("B", 9, 0, 8192)};
    r.build(nullptr);
    // Device 1 is used rather than 0, so a backend that fell back to the first device would fail
    // the name and index checks below.
    nabla_backend_t backend = nabla_backend_dev_init(r.dev(1), "ignored");
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(nabla_backend_name(backend), "CUDA1");
    EXPECT_TRUE(nabla_guid_matches(backend->guid, nabla_backend_cuda_guid()));
    EXPECT_EQ(nabla_backend_get_device(backend), r.dev(1));
    EXPECT_EQ(((nabla_backend_cuda_context *) backend->context)->device, 1);
    // the transfer, ordering and compute slots; no graph plans
    const nabla_backend_i & s = backend->iface;
    EXPECT_TRUE(s.set_tensor_async && s.get_tensor_async && s.set_tensor_2d_async && s.get_tensor_2d_async &&
                s.cpy_tensor_async && s.synchronize && s.graph_compute && s.event_record && s.event_wait);
    EXPECT_FALSE(s.graph_plan_create || s.graph_plan_free || s.graph_plan_update || s.graph_plan_compute);
    const nabla_backend_device_i & d = r.dev(1)->iface;
    EXPECT_TRUE(d.get_buffer_type && d.event_new && d.event_free && d.event_synchronize);
    nabla_backend_free(backend);

    // a device object whose index is not below the device count
    nabla_backend_cuda_device_context stray_ctx = {2, "CUDA2", "", "", 32};
    // The device record is copied so that its real function table is kept while the context is
    // swapped; the registry's own device stays unchanged. With two GPUs the valid indices are 0
    // and 1, so 2 is the first one past the end.
    nabla_backend_device stray = *r.dev(1);
    stray.context = &stray_ctx;
    tarn_test::log_text_capture log;
    EXPECT_EQ(stray.iface.init_backend(&stray, nullptr), nullptr);
    EXPECT_NE(log.text.find("nabla_backend_cuda_init: invalid device 2\n"), std::string::npos) << log.text;
}

TEST(CudaRegistry, DeviceIndexOutOfRangeIsFatal) {
    tarn_test::expect_abort(
        [] {
            test_registry r;
            // One GPU makes index 0 the only valid one, so asking for 1 tests the exact boundary
            // of the assertion.
            r.probe.gpus = {make_gpu("A", 8, 9, 8192)};
            r.build(nullptr);
            nabla_backend_reg_dev_get(&r.reg, 1);
        },
        "NABLA_ASSERT(index < ctx->devices.size()) failed");
}

}   // namespace
