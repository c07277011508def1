// Pinned host buffers and host registration on the real runtime of a machine without the driver,
// and over a counting fake of the runtime calls. Both switches are read once per process, so each
// case runs as a child process of this program with its own environment: NABLA_CUDA_NO_PINNED on
// (no host buffer type for the devices, plain CPU buffers), pinning on (the "CUDA_Host" type, its
// slots and limit, the failed pinned allocation's CPU buffer and debug line, pinned blocks and their
// release), and NABLA_CUDA_REGISTER_HOST off and on.
#include "child-run.h"
#include "core/cuda-host-buffer.h"
#include "cuda-fake-registry.h"
#include "cuda-test-support.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A runtime that records its calls; pinned blocks are aligned heap blocks.
struct counting_runtime {
    // The replacement calls capture nothing and reach the counters through this pointer, so only
    // one counting_runtime may be alive at a time.
    static counting_runtime * self;
    // The table as it was before the fakes went in, put back by the destructor.
    nabla_cuda_host_runtime saved;
    int mallocs = 0, frees = 0, registers = 0, unregisters = 0, error_reads = 0;
    void * last_ptr = nullptr;
    size_t last_size = 0;
    unsigned int last_flags = 0;
    cudaError_t fail = cudaSuccess;   // what every call but the error read answers

    counting_runtime() {
        self = this;
        // A reference to the live table, so the assignments below take effect for the whole
        // process at once.
        nabla_cuda_host_runtime & rt = nabla_cuda_host_runtime_current();
        saved = rt;
        // A refused call is counted but leaves *ptr and last_ptr alone. On success the size is
        // rounded up to a multiple of the 256-byte alignment for aligned_alloc (100 would become
        // 256), while last_size keeps the size that was asked for.
        rt.malloc_host = [](void ** ptr, size_t size) {
            ++self->mallocs;
            self->last_size = size;
            if (self->fail != cudaSuccess) {
                return self->fail;
            }
            *ptr = aligned_alloc(256, (size + 255) / 256 * 256);
            self->last_ptr = *ptr;
            return cudaSuccess;
        };
        // The pointer is noted even when the call fails, and a failed call leaves the block
        // allocated.
        rt.free_host = [](void * ptr) {
            ++self->frees;
            self->last_ptr = ptr;
            if (self->fail != cudaSuccess) {
                return self->fail;
            }
            free(ptr);
            return cudaSuccess;
        };
        // Registers nothing; it only notes the arguments, so any memory can be passed in.
        rt.host_register = [](void * ptr, size_t size, unsigned int flags) {
            ++self->registers;
            self->last_ptr = ptr;
            self->last_size = size;
            self->last_flags = flags;
            return self->fail;
        };
        rt.host_unregister = [](void * ptr) {
            ++self->unregisters;
            self->last_ptr = ptr;
            return self->fail;
        };
        // Reports success even while the other calls fail. What matters is the count, which shows
        // whether the caller cleared the error after a failure.
        rt.get_last_error = [] {
            ++self->error_reads;
            return cudaSuccess;
        };
    }
    ~counting_runtime() {
        nabla_cuda_host_runtime_current() = saved;
        self = nullptr;
    }
    // A sum of zero proves that the code under test did not reach the runtime at all, not even to
    // read an error.
    int calls() const { return mallocs + frees + registers + unregisters + error_reads; }
};
counting_runtime * counting_runtime::self = nullptr;

struct log_line {
    nabla_log_level level;
    std::string text;
};

struct log_lines {
    std::vector<log_line> lines;
    // The logger keeps a raw pointer to this object, so it must stay in place until the destructor
    // unhooks it. The hook is process-wide, so two of these must not overlap.
    log_lines() { nabla_log_set(&log_lines::cb, this); }
    ~log_lines() { nabla_log_set(nullptr, nullptr); }
    static void cb(nabla_log_level level, const char * t, void * ud) {
        ((log_lines *) ud)->lines.push_back({level, t});
    }
};

//
// The cases, each run in a child process (this test again) with the environment of its row
//

void case_no_pinned() {
    tarn_test::fake_cuda_registry r;
    r.probe.gpus = {tarn_test::make_gpu("NVIDIA L4", 8, 9, 24576)};
    r.build(nullptr);
    // Asked once through the device's own interface and once through the public call, since both
    // must report that there is no host buffer type.
    EXPECT_EQ(r.dev(0)->iface.get_host_buffer_type(r.dev(0)), nullptr);
    EXPECT_EQ(nabla_backend_dev_host_buffer_type(r.dev(0)), nullptr);
    nabla_backend_dev_props props;
    nabla_backend_dev_get_props(r.dev(0), &props);
    EXPECT_FALSE(props.caps.host_buffer);

    // Put in place after the registry is built, so the count covers only the allocations below.
    counting_runtime rt;
    EXPECT_EQ(nabla_cuda_host_malloc(1 << 20), nullptr);
    // a direct allocation through the host buffer type is a plain CPU buffer
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(nabla_backend_cuda_host_buffer_type(), 1 << 20);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(nabla_backend_buffer_get_type(buf), nabla_backend_cpu_buffer_type());
    EXPECT_EQ(nabla_backend_buffer_get_size(buf), (size_t) 1 << 20);
    nabla_backend_buffer_free(buf);
    EXPECT_EQ(rt.calls(), 0);
}

void case_pinning_fails_without_driver() {
    tarn_test::fake_cuda_registry r;
    // Two devices show that the host buffer type is one object shared by all of them rather than
    // one per device.
    r.probe.gpus = {tarn_test::make_gpu("NVIDIA L4", 8, 9, 24576), tarn_test::make_gpu("NVIDIA L4", 8, 9, 24576)};
    r.build(nullptr);
    nabla_backend_buffer_type_t host = nabla_backend_cuda_host_buffer_type();
    EXPECT_EQ(nabla_backend_dev_host_buffer_type(r.dev(0)), host);
    EXPECT_EQ(nabla_backend_dev_host_buffer_type(r.dev(1)), host);
    nabla_backend_dev_props props;
    nabla_backend_dev_get_props(r.dev(0), &props);
    EXPECT_TRUE(props.caps.host_buffer);

    // names and limits
    EXPECT_STREQ(nabla_backend_buft_name(host), "CUDA_Host");
    EXPECT_TRUE(nabla_backend_buft_is_host(host));
    // 0x100000000 is 2^32 bytes, or 4 GiB.
    EXPECT_EQ(nabla_backend_buft_get_max_size(host), (size_t) 0x100000000);
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
    EXPECT_EQ(nabla_backend_buft_get_alignment(host), nabla_backend_buft_get_alignment(cpu));
    // The very same function as the CPU type's, so sizes are computed alike and a fallback buffer
    // fits what was planned for a pinned one.
    EXPECT_EQ(host->iface.get_alloc_size, cpu->iface.get_alloc_size);
    EXPECT_EQ(host->iface.alloc_buffer_n, nullptr);
    EXPECT_EQ(host->iface.get_alloc_size_n, nullptr);
    EXPECT_EQ(host->context, nullptr);
    EXPECT_EQ(host->device, nullptr);   // the process's registry found no GPU
    EXPECT_TRUE(nabla_backend_buft_is_cuda_host(host));
    EXPECT_FALSE(nabla_backend_buft_is_cuda_host(cpu));

    // the runtime refuses the pinned block: a CPU buffer and one debug line with the size in MiB
    log_lines log;
    // Seven halves of a MiB, 3670016 bytes, so the message has to show a fraction: "3.50".
    const size_t size = (size_t) 7 << 19;   // 3.5 MiB
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(host, size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(nabla_backend_buffer_get_type(buf), cpu);
    EXPECT_EQ(nabla_backend_buffer_get_size(buf), size);
    // Writes the whole size to show that the fallback is backed by real memory.
    memset(nabla_backend_buffer_get_base(buf), 0x5a, size);
    nabla_backend_buffer_free(buf);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, NABLA_LOG_LEVEL_DEBUG);
    const std::string head = "nabla_cuda_host_malloc: failed to allocate 3.50 MiB of pinned memory: ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.lines[0].text.rfind(head, 0), 0u) << log.lines[0].text;
    // The text must be longer than the head plus its newline, which means that a reason follows.
    // The reason itself is not compared here because it comes from the real runtime.
    EXPECT_GT(log.lines[0].text.size(), head.size() + 1);
    EXPECT_EQ(log.lines[0].text.back(), '\n');
}

void case_pinned_blocks() {
    nabla_backend_buffer_type_t host = nabla_backend_cuda_host_buffer_type();
    counting_runtime rt;
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(host, 1 << 20);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(rt.mallocs, 1);
    EXPECT_EQ(rt.last_size, (size_t) 1 << 20);
    // Kept in a local because later calls overwrite last_ptr, and the release below must name this
    // same block.
    void * block = rt.last_ptr;
    EXPECT_EQ(nabla_backend_buffer_get_type(buf), host);
    EXPECT_STREQ(nabla_backend_buffer_name(buf), "CUDA_Host");
    EXPECT_TRUE(nabla_backend_buffer_is_host(buf));
    EXPECT_EQ(nabla_backend_buffer_get_base(buf), block);
    // The context is the block itself, which is what the release hands back to the runtime.
    EXPECT_EQ(buf->context, block);
    memset(nabla_backend_buffer_get_base(buf), 1, 1 << 20);
    nabla_backend_buffer_free(buf);
    EXPECT_EQ(rt.frees, 1);
    EXPECT_EQ(rt.last_ptr, block);

    // a refused block: the error is cleared and the CPU buffer carries on
    {
        log_lines log;
        // Set for this one allocation only and reset straight after it, so the steps that follow
        // see a working runtime.
        rt.fail = cudaErrorMemoryAllocation;
        nabla_backend_buffer_t cpu_buf = nabla_backend_buft_alloc_buffer(host, (size_t) 5 << 20);
        rt.fail = cudaSuccess;
        ASSERT_NE(cpu_buf, nullptr);
        EXPECT_EQ(nabla_backend_buffer_get_type(cpu_buf), nabla_backend_cpu_buffer_type());
        nabla_backend_buffer_free(cpu_buf);
        EXPECT_EQ(rt.error_reads, 1);
        EXPECT_EQ(rt.frees, 1);   // the CPU buffer's memory is not the runtime's
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].text,
                  std::string("nabla_cuda_host_malloc: failed to allocate 5.00 MiB of pinned memory: ") +
                      cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
    }

    // a failed release is fatal
    const tarn_test::abort_result res = tarn_test::run_expect_abort([&] {
        nabla_backend_buffer_t b = nabla_backend_buft_alloc_buffer(host, 4096);
        rt.fail = cudaErrorInvalidValue;
        nabla_backend_buffer_free(b);
    });
    ASSERT_TRUE(res.aborted) << res.err;
    EXPECT_NE(res.err.find("  cudaFreeHost(buffer->context)\n"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("in function nabla_backend_cuda_host_buffer_free_buffer"), std::string::npos) << res.err;
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "CUDA error")) << res.err;
}

void case_register_off() {
    counting_runtime rt;
    // Ordinary heap memory; with the switch off it is not pinned, and the unregister call must not
    // reach the runtime either.
    std::vector<char> memory(1 << 20);
    EXPECT_FALSE(nabla_backend_cuda_register_host_buffer(memory.data(), memory.size()));
    nabla_backend_cuda_unregister_host_buffer(memory.data());
    // the same through the registry's named functions
    auto reg_fn = (bool (*)(void *, size_t)) nabla_backend_reg_get_proc_address(nabla_backend_cuda_reg(),
                                                                                "nabla_backend_register_host_buffer");
    ASSERT_NE(reg_fn, nullptr);
    EXPECT_FALSE(reg_fn(memory.data(), memory.size()));
    EXPECT_EQ(rt.calls(), 0);
}

void case_register_on() {
    // Lives outside the block below because the same memory is offered first to the fake runtime
    // and then to the real one.
    std::vector<char> memory((size_t) 2 << 20);
    {
        // The inner block bounds the fake: when it ends, the real table is back and the first log
        // hook is gone, which the last check needs.
        counting_runtime rt;
        EXPECT_TRUE(nabla_backend_cuda_register_host_buffer(memory.data(), memory.size()));
        EXPECT_EQ(rt.registers, 1);
        EXPECT_EQ(rt.last_ptr, memory.data());
        EXPECT_EQ(rt.last_size, memory.size());
        // The flags are cudaHostRegisterPortable (1) and cudaHostRegisterReadOnly (8), added to 9.
        EXPECT_EQ(rt.last_flags, 9u);   // portable and read-only
        nabla_backend_cuda_unregister_host_buffer(memory.data());
        EXPECT_EQ(rt.unregisters, 1);
        EXPECT_EQ(rt.error_reads, 0);

        log_lines log;
        rt.fail = cudaErrorHostMemoryAlreadyRegistered;
        EXPECT_FALSE(nabla_backend_cuda_register_host_buffer(memory.data(), memory.size()));
        // The first error read in this case, since the successful pair above caused none.
        EXPECT_EQ(rt.error_reads, 1);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, NABLA_LOG_LEVEL_DEBUG);
        EXPECT_EQ(log.lines[0].text, std::string("nabla_backend_cuda_register_host_buffer: failed to register 2.00 MiB "
                                                 "of pinned memory: ") +
                                         cudaGetErrorString(cudaErrorHostMemoryAlreadyRegistered) + "\n");
        // a failed unregistration is cleared and not reported
        nabla_backend_cuda_unregister_host_buffer(memory.data());
        EXPECT_EQ(rt.unregisters, 2);
        EXPECT_EQ(rt.error_reads, 2);
        // Still the one line from the failed registration, so the failed unregistration logged
        // nothing.
        EXPECT_EQ(log.lines.size(), 1u);
    }
    // the real runtime without a driver refuses
    log_lines log;
    EXPECT_FALSE(nabla_backend_cuda_register_host_buffer(memory.data(), memory.size()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text.rfind("nabla_backend_cuda_register_host_buffer: failed to register 2.00 MiB", 0), 0u);
}

// Returns the path of the running program, or an empty string if the link cannot be read. readlink
// adds no terminating zero, so the string is built from the returned length.
std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

struct child_case {
    const char * name;
    void (*run)();
};
// The names are the link between parent and child: a row below names its case, and the child looks
// that name up here.
const child_case cases[] = {
    {"NoPinned", case_no_pinned},         {"PinningFailsWithoutDriver", case_pinning_fails_without_driver},
    {"PinnedBlocks", case_pinned_blocks}, {"RegisterOff", case_register_off},
    {"RegisterOn", case_register_on},
};
// When set, it marks the process as a child and says which case to run.
const char * case_variable = "TARN_TEST_HOST_BUFFER_CASE";

// Plays two roles. Without the case variable it starts one child per row, each running this same
// test; with it, the process runs the named case and returns before it could start children of its
// own.
TEST(CudaHostBuffer, CasesInTheirEnvironments) {
    if (const char * only = getenv(case_variable)) {
        for (const child_case & c : cases) {
            if (strcmp(c.name, only) == 0) {
                c.run();
                return;
            }
        }
        // A misspelt name in a row fails here instead of passing without having run anything.
        FAIL() << "no case " << only;
    }
    struct row {
        const char * child;
        std::map<std::string, std::string> env;
        // Marks rows that expect the real runtime to refuse, which holds only on a machine without
        // the driver.
        bool needs_no_driver;
    };
    // The same case appears with a switch unset and set to "0" because both must mean off, and the
    // child is a fresh process since a switch is read only once.
    const row rows[] = {
        {"NoPinned", {{"NABLA_CUDA_NO_PINNED", "1"}}, false},
        {"PinningFailsWithoutDriver", {}, true},
        {"PinningFailsWithoutDriver", {{"NABLA_CUDA_NO_PINNED", "0"}}, true},
        {"PinnedBlocks", {}, false},
        {"RegisterOff", {}, false},
        {"RegisterOff", {{"NABLA_CUDA_REGISTER_HOST", "0"}}, false},
        {"RegisterOn", {{"NABLA_CUDA_REGISTER_HOST", "1"}}, true},
    };
    const std::string program = self_path();
    ASSERT_FALSE(program.empty());
    for (const row & r : rows) {
        std::string trace = r.child;
        for (const auto & kv : r.env) {
            trace += " " + kv.first + "=" + kv.second;
        }
        SCOPED_TRACE(trace);
        if (r.needs_no_driver && tarn_test::cuda_driver_present()) {
            continue;   // the real runtime would pin
        }
        std::map<std::string, std::string> env = r.env;
        // Added to a copy of the row's environment, after the trace text was built, so the trace
        // shows only the switches under test.
        env[case_variable] = r.child;
        const tarn_test::child_result res =
            tarn_test::run_child(program, {"--gtest_filter=CudaHostBuffer.CasesInTheirEnvironments"}, env,
                                 {"NABLA_CUDA_", "NABLA_OP_OFFLOAD"});
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        // The exit code alone would not do: a filter that matches no test can also end with
        // success. This line proves that exactly one test ran and passed.
        EXPECT_NE(res.out.find("[  PASSED  ] 1 test."), std::string::npos) << res.out << res.err;
    }
}

// The named functions of any CUDA registry: the host registration pair.
TEST(CudaHostBuffer, NamedRegistrationFunctions) {
    tarn_test::fake_cuda_registry r;
    r.probe.gpus = {tarn_test::make_gpu("NVIDIA L4", 8, 9, 24576)};
    r.build(nullptr);
    // The lookup returns an untyped pointer, so the caller's cast must match the real signature.
    // Comparing addresses ties each name to its function.
    EXPECT_EQ(nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_register_host_buffer"),
              (void *) nabla_backend_cuda_register_host_buffer);
    EXPECT_EQ(nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_unregister_host_buffer"),
              (void *) nabla_backend_cuda_unregister_host_buffer);
}

}   // namespace
