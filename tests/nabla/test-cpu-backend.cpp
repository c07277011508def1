// The CPU registry, device and backend: names, procedures, features, device answers, the
// operation support table, backend settings and the reusable work buffer.
#include "nabla.h"
#include "nabla-backend.h"
#include "backend/nabla-backend-impl.h"
#include "nabla-cpu.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "base/nabla-impl.h"

#include "abort-capture.h"
#include "cpu-test-util.h"
#include "fake-buft.h"
#include "nabla-test-util.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_node;

// Tests that compute or touch tensor bytes pass false. The support queries, and the dispatch
// checks that abort before any kernel runs, pass true, because they look only at ops, types and
// shapes. The returned pointer owns the context and with it the tensors and graphs made there, so
// none of them may be used after it goes.
ctx_ptr make_ctx(bool no_alloc) {
    nabla_init_params p = { 8 * 1024 * 1024, nullptr, no_alloc };
    return ctx_ptr(nabla_init(p));
}

// A unique_ptr does not call its deleter on a null pointer, so an init that returned nothing is
// not passed on to nabla_backend_free.
struct backend_deleter {
    void operator()(nabla_backend * b) const { nabla_backend_free(b); }
};
using backend_ptr = std::unique_ptr<nabla_backend, backend_deleter>;

// Index 0 is the one index the registry accepts; index 1 aborts, as the registry test below
// checks.
nabla_backend_dev_t cpu_dev() {
    return nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0);
}

//
// Registry and device
//

TEST(CpuBackend, RegistryHasOneDeviceNamedCpu) {
    nabla_backend_reg_t reg = nabla_backend_cpu_reg();
    ASSERT_NE(reg, nullptr);
    // Asking twice must give the same pointer. Callers compare registries and devices by address,
    // as the checks here do, so a fresh object per call would break those comparisons.
    EXPECT_EQ(reg, nabla_backend_cpu_reg());
    EXPECT_EQ(reg->api_version, 3);
    EXPECT_STREQ(nabla_backend_reg_name(reg), "CPU");
    EXPECT_EQ(nabla_backend_reg_dev_count(reg), 1u);

    nabla_backend_dev_t dev = cpu_dev();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev, cpu_dev());
    EXPECT_EQ(nabla_backend_dev_backend_reg(dev), reg);
    EXPECT_STREQ(nabla_backend_dev_name(dev), "CPU");
    EXPECT_EQ(nabla_backend_dev_type(dev), NABLA_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(nabla_backend_dev_buffer_type(dev), nabla_backend_cpu_buffer_type());
    // These slots are optional, and the CPU device leaves them null. A caller has to test such a
    // slot before calling through it. The null event slot agrees with caps.events being false in
    // the properties test.
    EXPECT_EQ(dev->iface.get_host_buffer_type, nullptr);
    EXPECT_EQ(dev->iface.offload_op, nullptr);
    EXPECT_EQ(dev->iface.event_new, nullptr);

    // With a device count of 1, index 1 is the first one out of range. It must stop at the
    // assertion and not come back as a null device. The call goes through run_expect_abort so that
    // the abort and its message can be checked here.
    auto r = tarn_test::run_expect_abort([] { nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(index == 0) failed"), std::string::npos) << r.err;
}

// The expected text is worked out here a second time from /proc/cpuinfo. When the file cannot be
// opened or has no "model name" line, the loop ends without a match and the expectation stays
// "CPU", which is the fallback the device must give too.
TEST(CpuBackend, DescriptionIsTheProcessorName) {
    std::string expect = "CPU";
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) {
            // Takes what follows the first colon and trims blanks on both sides: "model name : Foo
            // 1 " becomes "Foo 1". Without a colon, npos + 1 wraps to 0 and the whole line is
            // kept.
            std::string v = line.substr(line.find(':') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            // On a value of blanks only, the line above has already emptied the string. Here npos
            // + 1 is then 0, so the erase starts at the end of an empty string, which is allowed.
            v.erase(v.find_last_not_of(" \t") + 1);
            expect = v;
            // Such a file repeats the model line for each logical processor; the first one is
            // enough.
            break;
        }
    }
    EXPECT_EQ(nabla_backend_dev_description(cpu_dev()), expect);
    EXPECT_EQ(nabla_cpu_processor_name(), expect);
}

TEST(CpuBackend, PropsAndMemory) {
    nabla_backend_dev_t dev = cpu_dev();
    // Both start at zero, so a device that wrote neither value fails the checks that follow.
    size_t free = 0, total = 0;
    nabla_backend_dev_memory(dev, &free, &total);
    EXPECT_GT(total, 0u);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);

    nabla_backend_dev_props props;
    memset(&props, 0, sizeof(props));
    // A marker for a field the CPU device does not fill: it must come back unchanged, which shows
    // that the slot writes its own fields and does not clear the record.
    props.device_id = "untouched";
    dev->iface.get_props(dev, &props);   // the slot itself: the wrapper clears the record first
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, nabla_backend_dev_description(dev));
    EXPECT_GT(props.memory_total, 0u);
    EXPECT_EQ(props.type, NABLA_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_STREQ(props.device_id, "untouched");
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.mmap);
}

TEST(CpuBackend, BufferFromHostPointerWrapsTheMemory) {
    // The memory is static and not from the heap, so freeing the buffer below must release only
    // the wrapper. The base address has to equal mem itself: a copy would pass the size check but
    // not that one.
    alignas(64) static uint8_t mem[256];
    nabla_backend_buffer_t buf = nabla_backend_dev_buffer_from_host_ptr(cpu_dev(), mem, sizeof(mem), 1);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(nabla_backend_buffer_get_base(buf), (void *) mem);
    EXPECT_EQ(nabla_backend_buffer_get_size(buf), sizeof(mem));
    nabla_backend_buffer_free(buf);
}

TEST(CpuBackend, ProcLookupIsExact) {
    nabla_backend_reg_t reg = nabla_backend_cpu_reg();
    // Pairs each exported name with the function it must resolve to. The two need not be spelled
    // alike: "nabla_backend_cpu_numa_init" leads to nabla_numa_init. Callers cast the pointer back
    // to a function type, so a wrong entry would be called with the wrong signature.
    const std::pair<const char *, void *> known[] = {
        { "nabla_backend_set_n_threads", (void *) nabla_backend_set_n_threads },
        { "nabla_backend_dev_get_extra_bufts", (void *) nabla_backend_dev_get_extra_bufts },
        { "nabla_backend_get_features", (void *) nabla_backend_get_features },
        { "nabla_backend_set_abort_callback", (void *) nabla_backend_set_abort_callback },
        { "nabla_backend_cpu_numa_init", (void *) nabla_numa_init },
        { "nabla_backend_cpu_is_numa", (void *) nabla_is_numa },
        { "nabla_backend_cpu_set_use_ref", (void *) nabla_backend_cpu_set_use_ref },
        { "nabla_threadpool_new", (void *) nabla_threadpool_new },
        { "nabla_threadpool_free", (void *) nabla_threadpool_free },
        { "nabla_backend_cpu_set_threadpool", (void *) nabla_backend_cpu_set_threadpool },
    };
    for (const auto & k : known) {
        EXPECT_EQ(nabla_backend_reg_get_proc_address(reg, k.first), k.second) << k.first;
    }
    // Near misses of real names: one letter short, one character long, upper case, a capital first
    // letter, the empty string, and a plausible name that is not exported. A lookup by prefix or
    // without regard to case would answer some of them.
    for (const char * name : { "nabla_backend_set_n_thread", "nabla_backend_set_n_threads_", "NABLA_BACKEND_SET_N_THREADS",
                               "Nabla_threadpool_new", "", "nabla_backend_cpu_set_n_threads" }) {
        EXPECT_EQ(nabla_backend_reg_get_proc_address(reg, name), nullptr) << name;
    }
}

TEST(CpuBackend, FeatureListOfTheBuild) {
    auto get = (nabla_backend_get_features_t) nabla_backend_reg_get_proc_address(nabla_backend_cpu_reg(), "nabla_backend_get_features");
    ASSERT_NE(get, nullptr);
    const nabla_backend_feature * f = get(nabla_backend_cpu_reg());
    EXPECT_EQ(f, get(nabla_backend_cpu_reg()));   // built once

    std::vector<std::string> names;
    // The loop moves f itself, so afterwards it points at the terminating entry. That entry is
    // what the next check reads: its value must be null as well as its name.
    for (; f->name != nullptr; f++) {
        names.push_back(f->name);
        EXPECT_STREQ(f->value, "1") << f->name;
    }
    EXPECT_EQ(f->value, nullptr);
    // The vectors are compared element by element, so the order of the list counts as well as its
    // content. Adding, dropping or moving a feature needs the same change here.
    const std::vector<std::string> expect = { "SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2", "QUARROW", "OPENMP", "REPACK" };
    EXPECT_EQ(names, expect);
}

TEST(CpuBackend, ExtraBufferTypesAreNullTerminatedAndSupported) {
    auto get = (nabla_backend_dev_get_extra_bufts_t) nabla_backend_reg_get_proc_address(nabla_backend_cpu_reg(),
                                                                                         "nabla_backend_dev_get_extra_bufts");
    ASSERT_NE(get, nullptr);
    nabla_backend_buffer_type_t * list = get(cpu_dev());
    ASSERT_NE(list, nullptr);
    // The same array must come back on every call; the caller gets a pointer to a kept list and
    // has nothing to free.
    EXPECT_EQ(list, get(cpu_dev()));
    size_t n = 0;
    // n ends as the number of entries before the null terminator, and is then compared with the
    // size of the C++ list that the backend keeps.
    for (; list[n] != nullptr; n++) {
        EXPECT_TRUE(nabla_backend_dev_supports_buft(cpu_dev(), list[n]));
    }
    EXPECT_EQ(n, nabla_backend_cpu_get_extra_buffer_types().size());
    // The repack type may be absent, and its getter then returns null. The list must follow:
    // exactly one entry when the type exists, none when it does not.
    if (nabla_backend_cpu_repack_buffer_type() != nullptr) {
        ASSERT_EQ(n, 1u);
        EXPECT_STREQ(nabla_backend_buft_name(list[0]), "CPU_REPACK");
    } else {
        EXPECT_EQ(n, 0u);
    }
}

TEST(CpuBackend, SupportsHostBufferTypesOnly) {
    EXPECT_TRUE(nabla_backend_dev_supports_buft(cpu_dev(), nabla_backend_cpu_buffer_type()));

    // The two fakes are set apart by their name and by is_host, which only the second one sets.
    // The device must refuse the first and accept the second, so a buffer type that is not the
    // CPU's own is still usable when it is host memory.
    tarn_test::fake_buft_config device_cfg;
    device_cfg.name = "GPU0";
    tarn_test::fake_buft device_buft(device_cfg);
    EXPECT_FALSE(nabla_backend_dev_supports_buft(cpu_dev(), device_buft.get()));

    tarn_test::fake_buft_config host_cfg;
    host_cfg.name    = "PINNED";
    host_cfg.is_host = true;
    tarn_test::fake_buft host_buft(host_cfg);
    EXPECT_TRUE(nabla_backend_dev_supports_buft(cpu_dev(), host_buft.get()));
}

//
// Operation support
//

struct op_case {
    // One row of the support table. The node is built by a function and not stored, because each
    // row gets a fresh context that lives only for its own check; `what` names the row in a
    // failure message.
    const char * what;
    bool         expect;
    std::function<nabla_tensor *(nabla_context *)> build;
};

// Builds the node by hand, so the table can pair any two types. The weights are 256 x 8 and the
// input 256 x 4; the shared first dimension of 256 is summed away, which leaves the 8 x 4 result.
nabla_tensor * mul_mat(nabla_context * c, nabla_type wt, nabla_type xt) {
    nabla_tensor * w = nabla_new_tensor_2d(c, wt, 256, 8);
    nabla_tensor * x = nabla_new_tensor_2d(c, xt, 256, 4);
    return make_node(c, NABLA_OP_MUL_MAT, NABLA_TYPE_F32, { 8, 4 }, { w, x });
}

nabla_tensor * hadamard(nabla_context * c, nabla_type xt) {
    nabla_tensor * t = mul_mat(c, NABLA_TYPE_F32, xt);
    // Slot 1 of the parameters selects the Hadamard variant. The f32 x bf16 product is accepted
    // without the flag and refused with it, so this one value decides the bf16 row of the table.
    t->op_params[1] = 1;
    return t;
}

// The destination is both the node's type and its second source, as a copy writes into an existing
// tensor. The f32 source stays fixed, so the rows that use this helper differ only in the type
// converted to.
nabla_tensor * cpy_into(nabla_context * c, nabla_type dt) {
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 2);
    nabla_tensor * y = nabla_new_tensor_2d(c, dt, 256, 2);
    return make_node(c, NABLA_OP_CPY, dt, { 256, 2 }, { x, y });
}

nabla_tensor * soft_max_back(nabla_context * c, float p1) {
    nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 16, 2);
    nabla_tensor * t = make_node(c, NABLA_OP_SOFT_MAX_BACK, NABLA_TYPE_F32, { 16, 2 }, { a, a });
    // The parameter slots are integers, so the float goes in as its bits. A plain assignment would
    // convert 0.5f to 0 and turn the row with a bias into the one without. The NaN row also
    // depends on the bits arriving whole.
    memcpy(&t->op_params[1], &p1, sizeof(p1));
    return t;
}

TEST(CpuBackend, SupportsOpTable) {
    // Many rows come in pairs that differ in one property, so a wrong answer points at the rule
    // that broke. When a support rule changes, change both sides of its pair.
    const op_case cases[] = {
        { "view of an mxfp8 tensor", true,
          [](nabla_context * c) {
              // A view computes nothing, so its type does not matter, even one that the DUP row
              // below may not produce.
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_MXFP8, 64);
              return make_node(c, NABLA_OP_VIEW, NABLA_TYPE_MXFP8, { 64 }, { a });
          } },
        { "node of type mxfp8", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
              return make_node(c, NABLA_OP_DUP, NABLA_TYPE_MXFP8, { 64 }, { a });
          } },
        { "GET_ROWS from an mxfp8 table", true,
          [](nabla_context * c) {
              // The exception for this type: GET_ROWS may read it from source 0. The ADD row and
              // the row with the type in source 1 show that the exception covers neither other ops
              // nor other sources.
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_MXFP8, 64, 4);
              nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 2);
              return make_node(c, NABLA_OP_GET_ROWS, NABLA_TYPE_F32, { 64, 2 }, { a, i });
          } },
        { "ADD with an mxfp8 source", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
              nabla_tensor * b = nabla_new_tensor_1d(c, NABLA_TYPE_MXFP8, 64);
              return make_node(c, NABLA_OP_ADD, NABLA_TYPE_F32, { 64 }, { a, b });
          } },
        { "GET_ROWS with mxfp8 in source 1", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
              nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_MXFP8, 32);
              return make_node(c, NABLA_OP_GET_ROWS, NABLA_TYPE_F32, { 64, 2 }, { a, i });
          } },
        { "MUL_MAT q4_0 x q8_0", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_Q4_0, NABLA_TYPE_Q8_0); } },
        { "MUL_MAT q4_0 x f32", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_Q4_0, NABLA_TYPE_F32); } },
        { "MUL_MAT q4_0 x f16", false, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_Q4_0, NABLA_TYPE_F16); } },
        { "MUL_MAT q4_K x q8_K", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_Q4_K, NABLA_TYPE_Q8_K); } },
        { "MUL_MAT q4_K x q8_0", false, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_Q4_K, NABLA_TYPE_Q8_0); } },
        { "MUL_MAT f16 x f16", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_F16, NABLA_TYPE_F16); } },
        { "MUL_MAT f32 x bf16", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_F32, NABLA_TYPE_BF16); } },
        { "MUL_MAT bf16 x bf16", true, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_BF16, NABLA_TYPE_BF16); } },
        { "MUL_MAT bf16 x f16", false, [](nabla_context * c) { return mul_mat(c, NABLA_TYPE_BF16, NABLA_TYPE_F16); } },
        { "Hadamard MUL_MAT with f16 input", true, [](nabla_context * c) { return hadamard(c, NABLA_TYPE_F16); } },
        { "Hadamard MUL_MAT with bf16 input", false, [](nabla_context * c) { return hadamard(c, NABLA_TYPE_BF16); } },
        { "OUT_PROD f32", true,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 4);
              nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 6, 4);
              return make_node(c, NABLA_OP_OUT_PROD, NABLA_TYPE_F32, { 8, 6 }, { a, b });
          } },
        { "OUT_PROD q8_0 with matching batch dims", true,
          [](nabla_context * c) {
              // Both sources have 2 in the third dimension. The next row changes only the first
              // source's to 1, which would need broadcasting, and for a quantized source that is
              // refused.
              nabla_tensor * a = nabla_new_tensor_3d(c, NABLA_TYPE_Q8_0, 32, 4, 2);
              nabla_tensor * b = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 6, 4, 2);
              return make_node(c, NABLA_OP_OUT_PROD, NABLA_TYPE_F32, { 32, 6, 2 }, { a, b });
          } },
        { "OUT_PROD q8_0 broadcast over batch", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_3d(c, NABLA_TYPE_Q8_0, 32, 4, 1);
              nabla_tensor * b = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 6, 4, 2);
              return make_node(c, NABLA_OP_OUT_PROD, NABLA_TYPE_F32, { 32, 6, 2 }, { a, b });
          } },
        { "OUT_PROD with f16 src1", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 4);
              nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 6, 4);
              return make_node(c, NABLA_OP_OUT_PROD, NABLA_TYPE_F32, { 8, 6 }, { a, b });
          } },
        { "CPY into q4_K", true, [](nabla_context * c) { return cpy_into(c, NABLA_TYPE_Q4_K); } },
        { "CPY into iq2_xs", false, [](nabla_context * c) { return cpy_into(c, NABLA_TYPE_IQ2_XS); } },
        { "CPY into iq1_xxxs", false, [](nabla_context * c) { return cpy_into(c, NABLA_TYPE_IQ1_XXXS); } },
        { "CPY into iq4_nl", true, [](nabla_context * c) { return cpy_into(c, NABLA_TYPE_IQ4_NL); } },
        { "SET_ROWS into iq3_s", false,
          [](nabla_context * c) {
              // The tensor written into is source 2 here, after the values and the row indices,
              // and the node has its type. The refusal is about quantizing f32 rows into that
              // type.
              nabla_tensor * d = nabla_new_tensor_2d(c, NABLA_TYPE_IQ3_S, 256, 4);
              nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 2);
              nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 2);
              return make_node(c, NABLA_OP_SET_ROWS, NABLA_TYPE_IQ3_S, { 256, 4 }, { x, i, d });
          } },
        { "GET_ROWS_BACK of bf16", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 8, 4);
              nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 4);
              return make_node(c, NABLA_OP_GET_ROWS_BACK, NABLA_TYPE_F32, { 8, 4 }, { a, i });
          } },
        { "SOFT_MAX_BACK without bias", true, [](nabla_context * c) { return soft_max_back(c, 0.0f); } },
        { "SOFT_MAX_BACK with bias", false, [](nabla_context * c) { return soft_max_back(c, 0.5f); } },
        { "SOFT_MAX_BACK with NaN bias", false, [](nabla_context * c) { return soft_max_back(c, NAN); } },
        { "IM2COL_BACK with bf16 src1", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 4);
              nabla_tensor * b = nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 8, 4);
              return make_node(c, NABLA_OP_IM2COL_BACK, NABLA_TYPE_F32, { 8, 4 }, { a, b });
          } },
        { "CONV_2D with a transposed kernel", false,
          [](nabla_context * c) {
              nabla_tensor * k  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 3, 3);
              // The transpose swaps the strides of the two dimensions, so the kernel is no longer
              // dense in memory, although its 3 x 3 shape is unchanged. The next row has the same
              // shapes with a dense kernel and is accepted.
              nabla_tensor * kt = nabla_transpose(c, k);
              nabla_tensor * x  = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 8);
              return make_node(c, NABLA_OP_CONV_2D, NABLA_TYPE_F32, { 6, 6 }, { kt, x });
          } },
        { "CONV_2D with a dense kernel", true,
          [](nabla_context * c) {
              nabla_tensor * k = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 3, 3);
              nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 8);
              return make_node(c, NABLA_OP_CONV_2D, NABLA_TYPE_F32, { 6, 6 }, { k, x });
          } },
        { "SSM_SCAN with one head group flag", true,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
              // Together the three SSM_SCAN rows pin an either-or rule: the node is supported when
              // parameter 0 is 1 or when source 3 has a first dimension of 1. This row has 4 there
              // and relies on the flag, the next has 1 and no flag, and the last has neither and
              // is refused.
              nabla_tensor * s3 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2);
              nabla_tensor * t = make_node(c, NABLA_OP_SSM_SCAN, NABLA_TYPE_F32, { 8 }, { a, a, a, s3 });
              t->op_params[0] = 1;
              return t;
          } },
        { "SSM_SCAN with scalar A", true,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
              nabla_tensor * s3 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, 2);
              return make_node(c, NABLA_OP_SSM_SCAN, NABLA_TYPE_F32, { 8 }, { a, a, a, s3 });
          } },
        { "SSM_SCAN otherwise", false,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
              nabla_tensor * s3 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 4, 2);
              return make_node(c, NABLA_OP_SSM_SCAN, NABLA_TYPE_F32, { 8 }, { a, a, a, s3 });
          } },
        { "anything else", true,
          [](nabla_context * c) {
              nabla_tensor * a = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 8);
              return make_node(c, NABLA_OP_ROPE, NABLA_TYPE_F32, { 8 }, { a, a });
          } },
    };

    backend_ptr backend(nabla_backend_cpu_init());
    for (const op_case & oc : cases) {
        SCOPED_TRACE(oc.what);
        // A fresh context for each row keeps the fixed 8 MiB from filling up as rows are added.
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * node = oc.build(ctx.get());
        EXPECT_EQ(nabla_backend_dev_supports_op(cpu_dev(), node), oc.expect);
        // The same question through a backend instance must get the device's answer, so a caller
        // may ask either one.
        EXPECT_EQ(nabla_backend_supports_op(backend.get(), node), oc.expect);
    }
}

//
// Backend settings and compute
//

void count_fn(nabla_tensor * dst, int ith, int nth, void * userdata) {
    NABLA_UNUSED(dst);
    static std::mutex m;
    auto * calls = static_cast<std::vector<std::pair<int, int>> *>(userdata);
    std::lock_guard<std::mutex> lock(m);
    calls->push_back({ ith, nth });
}

// A graph of one CUSTOM node that records (ith, nth) of every call.
nabla_cgraph * custom_graph(nabla_context * c, std::vector<std::pair<int, int>> * calls) {
    nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 16);
    nabla_tensor * t = make_node(c, NABLA_OP_CUSTOM, NABLA_TYPE_F32, { 16 }, { x });
    // The parameters are laid out by hand, as make_node knows nothing of custom ops: the function
    // pointer from slot 0, the task count in slot 2 and the user pointer from slot 4. A count of
    // -1 asks for as many tasks as there are threads, so the number of recorded calls equals the
    // team size. The vector behind `calls` must outlive the computation.
    nabla_set_op_params_ptr(t, 0, (const void *) &count_fn);
    t->op_params[2] = -1;
    nabla_set_op_params_ptr(t, 4, calls);
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, t);
    return g;
}

// A graph whose plan needs k floats of scratch and which computes nothing (its node is empty).
nabla_cgraph * scratch_graph(nabla_context * c, int64_t k) {
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, k, 0);
    nabla_tensor * t = make_node(c, NABLA_OP_SOFT_MAX, NABLA_TYPE_F32, { k, 0 }, { x });
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, t);
    return g;
}

struct alloc_log {
    std::vector<size_t> sizes;
    bool                fail = false;
};
// A global, because the allocation hook is a bare function pointer with no argument through which
// a test could pass its own log.
alloc_log g_alloc;

void * logging_alloc(size_t size) {
    // The size is logged before the failure switch is looked at, so refused requests count too.
    // The work buffer test relies on this to see that a small graph asked again.
    g_alloc.sizes.push_back(size);
    return g_alloc.fail ? nullptr : nabla_aligned_malloc(size);
}

class CpuBackendWork : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh log for each test: sizes left from an earlier test would upset the exact
        // comparisons, and a fail flag left set would refuse every allocation.
        g_alloc = alloc_log();
        saved_ = nabla_cpu_work_buffer_alloc;
        nabla_cpu_work_buffer_alloc = logging_alloc;
    }
    // The hook is shared by the whole process, so the previous allocator has to be back before
    // another test computes.
    void TearDown() override { nabla_cpu_work_buffer_alloc = saved_; }

    void * (*saved_)(size_t) = nullptr;
};

TEST_F(CpuBackendWork, WorkBufferOnlyGrowsAndFailureGivesAllocFailed) {
    backend_ptr backend(nabla_backend_cpu_init());
    ASSERT_NE(backend, nullptr);
    nabla_backend_set_n_threads(backend.get(), 2);
    ctx_ptr ctx = make_ctx(false);
    std::vector<std::pair<int, int>> calls;

    // no scratch: the buffer is not touched
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)), NABLA_STATUS_SUCCESS);
    EXPECT_TRUE(g_alloc.sizes.empty());

    // exactly the planned size (4 * k for one task, plus 64 per requested thread)
    nabla_cgraph * g1000 = scratch_graph(ctx.get(), 1000);
    // The plan is made with the backend's own thread count of 2 and no pool, so its size is what
    // the backend should request: 4 * 1000 bytes plus 2 * 64, or 4128.
    const size_t w1000 = nabla_graph_plan(g1000, 2, nullptr).work_size;
    ASSERT_EQ(w1000, 4000u + 128u);
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), g1000), NABLA_STATUS_SUCCESS);
    ASSERT_EQ(g_alloc.sizes, std::vector<size_t>({ w1000 }));

    // smaller: reused
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), scratch_graph(ctx.get(), 100)), NABLA_STATUS_SUCCESS);
    // This graph needs 400 + 128 = 528 bytes, which fit in the 4128 already held, so no new
    // request may appear in the log.
    EXPECT_EQ(g_alloc.sizes.size(), 1u);

    // larger: grows
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), scratch_graph(ctx.get(), 5000)), NABLA_STATUS_SUCCESS);
    ASSERT_EQ(g_alloc.sizes.size(), 2u);
    EXPECT_EQ(g_alloc.sizes[1], 20000u + 128u);

    // an allocation failure is reported, and the buffer is gone: even a small graph asks again
    g_alloc.fail = true;
    // 32000 + 128 bytes exceed the 20128 held, so the buffer must grow, and the request is
    // refused. The next graph needs only 168 bytes, which the old buffer would have held; that it
    // fails too shows that the old buffer was given up before the new one was asked for.
    EXPECT_EQ(nabla_backend_graph_compute_async(backend.get(), scratch_graph(ctx.get(), 8000)), NABLA_STATUS_ALLOC_FAILED);
    EXPECT_EQ(nabla_backend_graph_compute_async(backend.get(), scratch_graph(ctx.get(), 10)), NABLA_STATUS_ALLOC_FAILED);
    g_alloc.fail = false;
    // Taken after the two refused requests, which are in the log as well. The backend must recover
    // by itself: once allocation works, one more request of 168 bytes is enough.
    const size_t before = g_alloc.sizes.size();
    EXPECT_EQ(nabla_backend_graph_compute_async(backend.get(), scratch_graph(ctx.get(), 10)), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(g_alloc.sizes.size(), before + 1);
    EXPECT_EQ(g_alloc.sizes.back(), 40u + 128u);
}

TEST_F(CpuBackendWork, PlansOwnTheirBufferAndCopyTheSettings) {
    backend_ptr backend(nabla_backend_cpu_init());
    nabla_backend_set_n_threads(backend.get(), 3);
    ctx_ptr ctx = make_ctx(false);

    nabla_cgraph * g = scratch_graph(ctx.get(), 256);
    // A plan brings its own work buffer, allocated when it is made: 4 * 256 bytes plus 64 for each
    // of the 3 threads, 1216 in one request. The plan must be handed back through graph_plan_free.
    nabla_backend_graph_plan_t plan = backend->iface.graph_plan_create(backend.get(), g);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(g_alloc.sizes, std::vector<size_t>({ 1024u + 3u * 64u }));
    EXPECT_EQ(backend->iface.graph_plan_compute(backend.get(), plan), NABLA_STATUS_SUCCESS);
    backend->iface.graph_plan_free(backend.get(), plan);

    // the abort callback is copied when the plan is made
    std::vector<std::pair<int, int>> calls;
    // This callback asks to stop at every poll. It is removed again before the plan runs, so the
    // status of 1 below can only come from the copy inside the plan.
    nabla_backend_set_abort_callback(backend.get(), [](void *) { return true; }, nullptr);
    plan = backend->iface.graph_plan_create(backend.get(), custom_graph(ctx.get(), &calls));
    ASSERT_NE(plan, nullptr);
    nabla_backend_set_abort_callback(backend.get(), nullptr, nullptr);
    EXPECT_EQ((int) backend->iface.graph_plan_compute(backend.get(), plan), 1);
    // All 3 threads ran the node although the callback always says stop: the abort is looked at
    // after a node, not before the first one.
    EXPECT_EQ(calls.size(), 3u);
    backend->iface.graph_plan_free(backend.get(), plan);

    // Without its work buffer there is no plan at all. The caller gets null and has nothing to
    // free.
    g_alloc.fail = true;
    EXPECT_EQ(backend->iface.graph_plan_create(backend.get(), g), nullptr);
}

TEST(CpuBackend, SettingsReachTheComputation) {
    backend_ptr backend(nabla_backend_cpu_init());
    ASSERT_TRUE(nabla_backend_is_cpu(backend.get()));
    EXPECT_STREQ(nabla_backend_name(backend.get()), "CPU");
    EXPECT_EQ(nabla_backend_get_device(backend.get()), cpu_dev());
    // Both slots are optional and stay null here, so generic code has to check them before
    // calling.
    EXPECT_EQ(backend->iface.synchronize, nullptr);
    EXPECT_EQ(backend->iface.graph_plan_update, nullptr);

    ctx_ptr ctx = make_ctx(false);
    nabla_backend_reg_t reg = nabla_backend_cpu_reg();
    // The setters are fetched by name and cast to their published types, the way a program that
    // does not link against the CPU backend would reach them. The rest of the test uses these
    // pointers, so it also shows that the lookup gives working functions.
    auto set_n_threads = (nabla_backend_set_n_threads_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_set_n_threads");
    auto set_abort     = (nabla_backend_set_abort_callback_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_set_abort_callback");
    auto set_pool      = (nabla_backend_cpu_set_threadpool_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_cpu_set_threadpool");
    auto pool_new      = (nabla_threadpool_new_t) nabla_backend_reg_get_proc_address(reg, "nabla_threadpool_new");
    auto pool_free     = (nabla_threadpool_free_t) nabla_backend_reg_get_proc_address(reg, "nabla_threadpool_free");

    // default: 4 threads
    std::vector<std::pair<int, int>> calls;
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)), NABLA_STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].second, 4);

    calls.clear();
    set_n_threads(backend.get(), 3);
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)), NABLA_STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 3u);

    // a caller's pool with fewer workers than the thread count limits the team
    nabla_threadpool_params params = nabla_threadpool_params_default(2);
    nabla_threadpool * pool = pool_new(&params);
    // Six threads are asked for, but the attached pool has 2 workers, so the team is the smaller
    // number. nth must be 2 as well: a node that split its work by 6 on two threads would leave
    // four shares undone.
    set_n_threads(backend.get(), 6);
    set_pool(backend.get(), pool);
    calls.clear();
    ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)), NABLA_STATUS_SUCCESS);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].second, 2);

    int polls = 0;
    // The first poll raises the counter from 0 to 1 and so asks to stop. A final count of 1 shows
    // that one thread polls for the whole team and that nobody asks again after the stop.
    set_abort(backend.get(), [](void * d) { return ++*(int *) d > 0; }, &polls);
    calls.clear();
    EXPECT_EQ((int) nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)), 1);
    EXPECT_EQ(polls, 1);

    // Detach first, then free: the caller owns the pool, and the backend, which outlives it here,
    // would otherwise keep a pointer to freed memory.
    set_pool(backend.get(), nullptr);
    pool_free(pool);
}

// Without an attached pool the backend computes on one of its own, kept between computations:
// every thread count gets a team of that size however the counts before it went (a pool kept
// for a smaller count would cap the team, a larger one lends its first workers), and an attached
// pool takes over until it is detached.
TEST(CpuBackend, OwnPoolFollowsTheThreadCount) {
    // The steps run in order on one backend, and each row's meaning depends on the counts before
    // it: 6 after 2 needs a larger pool than the kept one, while 3 after 6 can use part of it.
    // Reordering the rows changes what they test.
    struct step {
        const char * what;
        int n_threads;
        bool attached;   // a caller's pool of 8 workers
        size_t team;
    } steps[] = {
        {"first computation", 2, false, 2},
        {"same count again", 2, false, 2},
        {"more threads than the kept pool", 6, false, 6},
        {"fewer threads", 3, false, 3},
        {"a caller's pool", 5, true, 5},
        {"detached again", 7, false, 7},
        {"one thread", 1, false, 1},
        {"back to more", 4, false, 4},
    };
    backend_ptr backend(nabla_backend_cpu_init());
    // The caller's pool has 8 workers while its step asks for 5 threads, so a team of 5 shows that
    // an attached pool larger than the count does not widen the team.
    nabla_threadpool_params params = nabla_threadpool_params_default(8);
    nabla_threadpool * pool = nabla_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    ctx_ptr ctx = make_ctx(false);
    for (const step & st : steps) {
        SCOPED_TRACE(st.what);
        nabla_backend_set_n_threads(backend.get(), st.n_threads);
        nabla_backend_cpu_set_threadpool(backend.get(), st.attached ? pool : nullptr);
        // The second run repeats the settings unchanged, so the team must also be right on a pool
        // that has already computed with that count.
        for (int rep = 0; rep < 2; rep++) {
            std::vector<std::pair<int, int>> calls;
            ASSERT_EQ(nabla_backend_graph_compute_async(backend.get(), custom_graph(ctx.get(), &calls)),
                      NABLA_STATUS_SUCCESS);
            // Stops here on a wrong size, since the checks below compare each position with a
            // thread number.
            ASSERT_EQ(calls.size(), st.team);
            std::vector<int> seen;
            for (const auto & c : calls) {
                EXPECT_EQ(c.second, (int) st.team);
                seen.push_back(c.first);
            }
            // Threads record themselves in any order, for example 2, 0, 1. Sorted, position i must
            // hold i, so a thread that ran twice or not at all shows up even when the number of
            // calls is right.
            std::sort(seen.begin(), seen.end());
            for (size_t i = 0; i < seen.size(); i++) {
                EXPECT_EQ(seen[i], (int) i);   // every member once
            }
        }
    }
    // The last step has already detached the pool; doing it again here keeps the free below valid
    // whichever step comes last in the table.
    nabla_backend_cpu_set_threadpool(backend.get(), nullptr);
    nabla_threadpool_free(pool);
}

TEST(CpuBackend, SettersRefuseOtherBackends) {
    // Null must end at the setter's own assertion and not in a crash. That works because
    // nabla_backend_is_cpu answers false for null, which the last line of this test checks
    // directly.
    auto r = tarn_test::run_expect_abort([] { nabla_backend_set_n_threads(nullptr, 2); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu)) failed"), std::string::npos) << r.err;

    r = tarn_test::run_expect_abort([] {
        // A backend is recognised by its guid. The fake is zeroed apart from a foreign guid, so
        // the setter has to refuse it on that field alone, before it treats the context as a CPU
        // backend's.
        static nabla_guid other = { 1, 2, 3 };
        nabla_backend fake;
        memset(&fake, 0, sizeof(fake));
        fake.guid = &other;
        nabla_backend_cpu_set_use_ref(&fake, true);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu)) failed"), std::string::npos) << r.err;
    EXPECT_FALSE(nabla_backend_is_cpu(nullptr));
}

//
// Dispatch
//

TEST(CpuBackend, DispatchSkipsViewsEmptyNodesAndNone) {
    // none of these may reach an operation: their op switch entries would write the node, so
    // every byte of every node and source must keep its sentinel
    ctx_ptr ctx = make_ctx(false);
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    const nabla_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
    nabla_tensor * view  = make_node(ctx.get(), NABLA_OP_VIEW, NABLA_TYPE_F32, { 8, 4 }, { a });
    nabla_tensor * none  = make_node(ctx.get(), NABLA_OP_NONE, NABLA_TYPE_F32, { 8, 4 });
    // The product has zero columns and so no bytes of its own to mark. It is left out of the fill
    // and check loops, and what is checked for it is that its source a stays untouched.
    nabla_tensor * empty = make_node(ctx.get(), NABLA_OP_MUL_MAT, NABLA_TYPE_F32, { 8, 0 }, { a, a });
    for (nabla_tensor * t : {a, view, none}) {
        // The fill needs real memory behind each tensor, which is why this test uses a context
        // that allocates data.
        ASSERT_NE(t->data, nullptr);
        memset(t->data, 0x5A, nabla_nbytes(t));
    }
    nabla_compute_forward(&params, view);
    nabla_compute_forward(&params, none);
    nabla_compute_forward(&params, empty);
    for (nabla_tensor * t : {a, view, none}) {
        const uint8_t * p = (const uint8_t *) t->data;
        EXPECT_TRUE(std::all_of(p, p + nabla_nbytes(t), [](uint8_t v) { return v == 0x5A; })) << nabla_op_name(t->op);
    }
}

TEST(CpuBackend, DispatchChecksItsArguments) {
    auto r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
        nabla_tensor * t = make_node(ctx.get(), NABLA_OP_FLASH_ATTN_BACK, NABLA_TYPE_F32, { 8 }, { a, a, a });
        // This parameter is a flag that may be 0 or 1, and 2 is the first value past it. The
        // context holds no tensor data, so the assertion has to come before the operation reads
        // its sources.
        t->op_params[0] = 2;
        const nabla_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
        nabla_compute_forward(&params, t);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(t == 0 || t == 1) failed"), std::string::npos) << r.err;

    r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
        // The tensor has no operation, and dispatch would skip it without any work. The abort
        // therefore shows that params is checked before that early return.
        nabla_compute_forward(nullptr, a);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(params) failed"), std::string::npos) << r.err;

    r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
        // NABLA_OP_COUNT is the number of ops and so one past the last valid one. A node that
        // carries it matches no operation and must end in the fatal error, not pass in silence.
        nabla_tensor * t = make_node(ctx.get(), NABLA_OP_COUNT, NABLA_TYPE_F32, { 8 }, { a });
        const nabla_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
        nabla_compute_forward(&params, t);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("fatal error"), std::string::npos) << r.err;
}

}  // namespace
