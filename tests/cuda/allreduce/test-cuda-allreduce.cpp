// The two-GPU all-reduce on a machine without a GPU: the pure choices (environment, per-call plan,
// slots, tensor checks), the communicator's set-up against a fake runtime, and whole all-reduces
// through the real pipeline code over a fake runtime that carries out every copy, fill and kernel
// on host memory. The sums are checked against the CPU's own conversions.
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "cuda-fake-registry.h"
#include "cuda-test-ptx.h"
#include "nabf-writer.h"
#include "nabla-backend-meta.h"
#include "allreduce/cuda-allreduce-elem.h"
#include "allreduce/cuda-allreduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tarn_test::nabla_log_capture;

// Looks for `text` anywhere inside a captured line, so callers can give just the telling part of a
// message without its prefix or line end.
bool logged(const nabla_log_capture & cap, const std::string & text) {
    const auto & l = cap.lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string & s) { return s.find(text) != std::string::npos; });
}

// An environment variable set (or unset, for null) for one scope.
struct scoped_env {
    // The name is copied because the destructor needs it again, whatever became of the caller's
    // pointer.
    std::string name;
    std::string old;
    // Keeps a variable that was unset apart from one that was set to an empty string; `old` is
    // empty in both cases.
    bool had;
    scoped_env(const char * n, const char * value) : name(n) {
        // The old value is copied before the variable changes, since `setenv` may invalidate the
        // pointer `getenv` returned.
        const char * o = getenv(n);
        had = o != nullptr;
        old = had ? o : "";
        // An empty string is a value and is set as such; null alone unsets the variable. The size
        // tests rely on the difference.
        if (value) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    ~scoped_env() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// ------------------------------------------------------------------------------------------------
// the fake runtime: handles are numbers, memory is host memory, every call is logged
// ------------------------------------------------------------------------------------------------

struct launch_record {
    // Arguments of one exchange kernel launch, kept by value so that the tests can compare them
    // after the call returned. The stream is stored as its handle number.
    nabla_cuda_ar_transport t;
    dim3 grid, block;
    nabla_cuda_ar_kernel_args a;
    uintptr_t stream;
};

struct add_record {
    // The same for the add kernel of the copy path, which has its own argument struct.
    nabla_cuda_ar_transport t;
    dim3 grid, block;
    nabla_cuda_ar_add_args a;
    uintptr_t stream;
};

// All state of the fake: what was called, which handles and blocks are alive, and which call shall
// fail. The runtime's functions reach it through `g`, and `~two_gpus` checks that the four sets of
// live objects are empty again.
struct fake_gpus {
    std::vector<std::string> log;
    // Streams and events draw from one counter that starts at 1, so no handle is null and a stream
    // never has the number of an event.
    uintptr_t next = 1;
    std::set<uintptr_t> streams, events;
    std::set<void *> host, dev;
    // Counts the attempts, the failing one included, over both GPUs.
    int event_creates = 0;
    // Counted from 0: with 0 the first creation fails, and -1 matches none.
    int fail_event_create_at = -1;   // the n-th creation fails
    // Refuses just the allocation of exactly `NABLA_CUDA_AR_COPY_BYTES`, so the smaller host
    // blocks still succeed and the set-up fails half way.
    bool fail_large_host = false;
    std::map<int, launch_record> waiting;   // the first side of an exchange, by sequence
    std::vector<launch_record> launches;
    std::vector<add_record> adds;
};

// The runtime's lambdas capture nothing, so they find their state through this pointer. `two_gpus`
// sets it and clears it again; hence there can be one `two_gpus` at a time.
fake_gpus * g = nullptr;

// Writes a handle as a decimal number. The log lines and the texts the tests look for both use it,
// so they match by plain string comparison.
std::string h(const void * p) { return std::to_string((uintptr_t) p); }

// The first half of the exchange kernel: converts the tensor to the wire type into the GPU's own
// stage, then marks the stage as ready. The tensor itself is only read, because `exchange_sum`
// still needs its values.
template <typename T, typename W> void exchange_publish(const nabla_cuda_ar_kernel_args & a) {
    const T * src = (const T *) a.data;
    W * own = (W *) a.own_stage;
    for (int k = 0; k < a.n; ++k) {
        own[k] = nabla_cuda_ar_elem<T, W>::to_wire(src[k]);
    }
    // Each block of the kernel has a cell of its own, `NABLA_CUDA_AR_CELL_WORD_STRIDE` words after
    // the last. The cells are written after the data, since a cell with the current sequence tells
    // the peer that it may read the stage.
    for (int b = 0; b < NABLA_CUDA_AR_KERNEL_BLOCKS; ++b) {
        a.own_cell[b * NABLA_CUDA_AR_CELL_WORD_STRIDE] = a.sequence;
    }
}

// The second half: adds the peer's stage into the tensor. It must run after both sides have
// published, which the cell check confirms; an old sequence in a cell would mean reading the stage
// of an earlier exchange.
template <typename T, typename W> void exchange_sum(const nabla_cuda_ar_kernel_args & a) {
    for (int b = 0; b < NABLA_CUDA_AR_KERNEL_BLOCKS; ++b) {
        EXPECT_EQ(a.peer_cell[b * NABLA_CUDA_AR_CELL_WORD_STRIDE], a.sequence);
    }
    T * dst = (T *) a.data;
    const W * peer = (const W *) a.peer_stage;
    for (int k = 0; k < a.n; ++k) {
        // The own value goes in unconverted while the peer's has been through the wire type. With
        // a narrower wire, `sum` has to round the own value too, or the two GPUs would end with
        // different results.
        dst[k] = nabla_cuda_ar_elem<T, W>::sum(dst[k], peer[k]);
    }
}

// Turns the runtime value into a pair of types, the stored one and the one on the wire. They are
// passed as null pointers that carry nothing but the type; the callers take it back with
// `remove_pointer_t` and do not dereference them. The two types differ for `f32_as_bf16` alone.
template <typename F> void by_transport(nabla_cuda_ar_transport t, F && f) {
    switch (t) {
        case nabla_cuda_ar_transport::f32: f((float *) nullptr, (float *) nullptr); break;
        case nabla_cuda_ar_transport::f32_as_bf16: f((float *) nullptr, (nv_bfloat16 *) nullptr); break;
        case nabla_cuda_ar_transport::f16: f((half *) nullptr, (half *) nullptr); break;
        case nabla_cuda_ar_transport::bf16: f((nv_bfloat16 *) nullptr, (nv_bfloat16 *) nullptr); break;
    }
}

// Stands for the stream a device's context owns: 1000 for device 0, 1001 for device 1. It is not
// entered in `streams`, as the pipeline does not create it and has no business destroying it.
cudaStream_t context_stream_of(int device) { return (cudaStream_t) (uintptr_t) (1000 + device); }

// Builds the table of calls the pipeline uses in place of CUDA. Copies, fills and adds take effect
// at once, during the call, and nothing is deferred to a stream. Waits and records therefore leave
// just a log line, and whether the synchronization is right has to be read from the log, not from
// the sums.
nabla_cuda_ar_runtime fake_runtime() {
    nabla_cuda_ar_runtime rt = {};
    rt.set_device = [](int d) {
        g->log.push_back("device " + std::to_string(d));
        return cudaSuccess;
    };
    rt.stream_create = [](cudaStream_t * s) {
        *s = (cudaStream_t) g->next++;
        g->streams.insert((uintptr_t) *s);
        return cudaSuccess;
    };
    rt.stream_destroy = [](cudaStream_t s) {
        // `erase` returns how many entries it removed, so destroying an unknown stream, or the
        // same one twice, reports an error.
        return g->streams.erase((uintptr_t) s) ? cudaSuccess : cudaErrorInvalidValue;
    };
    rt.stream_synchronize = [](cudaStream_t s) {
        g->log.push_back("stream sync " + h(s));
        return cudaSuccess;
    };
    rt.stream_wait_event = [](cudaStream_t s, cudaEvent_t e) {
        g->log.push_back("wait " + h(s) + " " + h(e));
        return cudaSuccess;
    };
    rt.event_create = [](cudaEvent_t * e) {
        // The counter moves on even when the creation fails, so a single attempt is refused and
        // later ones would succeed.
        if (g->event_creates++ == g->fail_event_create_at) {
            return cudaErrorMemoryAllocation;
        }
        *e = (cudaEvent_t) g->next++;
        g->events.insert((uintptr_t) *e);
        return cudaSuccess;
    };
    rt.event_destroy = [](cudaEvent_t e) {
        return g->events.erase((uintptr_t) e) ? cudaSuccess : cudaErrorInvalidValue;
    };
    rt.event_record = [](cudaEvent_t e, cudaStream_t s) {
        g->log.push_back("record " + h(e) + " " + h(s));
        return cudaSuccess;
    };
    rt.event_synchronize = [](cudaEvent_t e) {
        g->log.push_back("event sync " + h(e));
        return cudaSuccess;
    };
    rt.host_alloc = [](void ** p, size_t size) {
        // Returns before anything is allocated or entered in `host`, so a failed call leaves
        // nothing to release.
        if (g->fail_large_host && size == NABLA_CUDA_AR_COPY_BYTES) {
            return cudaErrorMemoryAllocation;
        }
        *p = aligned_alloc(4096, size);
        g->host.insert(*p);
        return cudaSuccess;
    };
    // Device and host see a staging block at the same address here, which lets the fake kernels
    // read and write it directly.
    rt.host_device_pointer = [](void ** d, void * p) {
        *d = p;
        return cudaSuccess;
    };
    rt.free_host = [](void * p) {
        free(p);
        // Host and device blocks are kept in separate sets. A block given back through the wrong
        // call leaves its entry in the other set, and `~two_gpus` reports it.
        return g->host.erase(p) ? cudaSuccess : cudaErrorInvalidValue;
    };
    rt.malloc = [](void ** p, size_t size) {
        *p = aligned_alloc(4096, size);
        g->dev.insert(*p);
        return cudaSuccess;
    };
    rt.free = [](void * p) {
        free(p);
        return g->dev.erase(p) ? cudaSuccess : cudaErrorInvalidValue;
    };
    // The plain fill is not logged; the asynchronous one below is, because its stream matters.
    rt.memset = [](void * p, int v, size_t size) {
        memset(p, v, size);
        return cudaSuccess;
    };
    rt.memset_async = [](void * p, int v, size_t size, cudaStream_t s) {
        g->log.push_back("memset " + std::to_string(size) + " " + h(s));
        memset(p, v, size);
        return cudaSuccess;
    };
    rt.memcpy_async = [](void * d, const void * src, size_t size, cudaMemcpyKind kind, cudaStream_t s) {
        // The line starts with the direction so that the tests can count copies by prefix. It
        // holds the size and the stream but no addresses.
        g->log.push_back(std::string(kind == cudaMemcpyDeviceToHost ? "d2h " : "h2d ") + std::to_string(size) + " " +
                         h(s));
        // The bytes move now, so a sum comes out right only if the code issues the copy into the
        // staging before the copy that reads it.
        memcpy(d, src, size);
        return cudaSuccess;
    };
    rt.get_last_error = [] { return cudaSuccess; };
    // On real GPUs the two kernels run at the same time and poll each other's cells. Here the
    // launches come one after the other, so the first side publishes and is put aside under its
    // sequence; when the second arrives, both stages are filled and both sums are carried out. A
    // launch without a partner stays in `waiting`, which the tests check.
    rt.launch_kernel = [](nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_kernel_args & a,
                          cudaStream_t s) {
        g->log.push_back("kernel " + std::to_string(a.n) + " " + h(s));
        g->launches.push_back({t, grid, block, a, (uintptr_t) s});
        by_transport(t, [&](auto * tp, auto * wp) {
            using T = std::remove_pointer_t<decltype(tp)>;
            using W = std::remove_pointer_t<decltype(wp)>;
            // Publishing happens for either side before the lookup, so both stages are complete
            // when the second launch goes on to add.
            exchange_publish<T, W>(a);
            auto it = g->waiting.find(a.sequence);
            if (it == g->waiting.end()) {
                // The arguments are stored by value, as the reference belongs to a launch that is
                // about to return. The sum of this side is done later, by the peer's launch.
                g->waiting[a.sequence] = {t, grid, block, a, (uintptr_t) s};
                return;
            }
            // the two sides meet: each adds what the other published
            EXPECT_EQ(it->second.a.own_cell, a.peer_cell);
            // With the line before it, this checks that the two argument sets are crossed: what
            // one side writes is what the other reads.
            EXPECT_EQ(it->second.a.peer_stage, a.own_stage);
            // The sums write the tensors and leave the stages alone, so the order of these two
            // calls does not affect the result.
            exchange_sum<T, W>(it->second.a);
            exchange_sum<T, W>(a);
            g->waiting.erase(it);
        });
    };
    // The copy path needs no meeting of the two sides, because the peer's data has already been
    // copied to this GPU. The add is complete when the call returns.
    rt.launch_add = [](nabla_cuda_ar_transport t, dim3 grid, dim3 block, const nabla_cuda_ar_add_args & a,
                       cudaStream_t s) {
        g->log.push_back("add " + std::to_string(a.n) + " " + h(s));
        g->adds.push_back({t, grid, block, a, (uintptr_t) s});
        by_transport(t, [&](auto * tp, auto * wp) {
            using T = std::remove_pointer_t<decltype(tp)>;
            using W = std::remove_pointer_t<decltype(wp)>;
            // `src` holds wire values and `dst` stored ones, the same argument order as in
            // `exchange_sum`.
            for (int k = 0; k < a.n; ++k) {
                ((T *) a.dst)[k] = nabla_cuda_ar_elem<T, W>::sum(((T *) a.dst)[k], ((const W *) a.src)[k]);
            }
        });
    };
    rt.to_bf16 = [](const float * x, nv_bfloat16 * y, int64_t k, cudaStream_t) {
        for (int64_t i = 0; i < k; ++i) {
            __nv_bfloat16_raw raw;
            // The CPU's conversion supplies the bits, and the raw struct carries them into
            // `nv_bfloat16` unchanged. The copy path thus gets its rounding from a source other
            // than the kernels' own arithmetic.
            raw.x = nabla_compute_fp32_to_bf16(x[i]).bits;
            y[i] = nv_bfloat16(raw);
        }
    };
    // Answers with a number instead of asking the context, which would otherwise have to create a
    // real stream.
    rt.context_stream = [](nabla_backend_cuda_context & ctx) { return context_stream_of(ctx.device); };
    return rt;
}

// Serves a context's temporary buffers from host memory, so that the fake copies and kernels can
// touch them.
struct host_pool : nabla_cuda_pool {
    void * alloc(size_t size, size_t * actual) override {
        *actual = size;
        // `aligned_alloc` wants a size that is a multiple of the alignment, so it is rounded up:
        // 100 becomes 256 and 257 becomes 512. The caller is told the size it asked for, not the
        // rounded one.
        return aligned_alloc(256, (size + 255) / 256 * 256);
    }
    void free(void * p, size_t) override { ::free(p); }
};

// Two fake GPUs of cc 8.9 with CUDA backends over contexts that never call CUDA (their streams
// come from the fake, their pools from host memory).
struct two_gpus {
    // Declared before the contexts, so it is destroyed after them.
    fake_gpus state;
    nabla_cuda_ar_runtime rt = fake_runtime();
    nabla_cuda_device_info info{};
    // Room for three, because one row of the set-up test asks for a communicator of three
    // backends.
    std::unique_ptr<nabla_backend_cuda_context> ctx[3];
    nabla_backend backend[3];
    nabla_backend_t list[3];

    // `cc1` is the compute capability of device 1 alone, which lets a test make the pair unequal;
    // the others stay at 890.
    explicit two_gpus(int n = 2, int cc1 = 890) {
        // Set in the constructor's body, after `rt` was built. That order is fine because
        // `fake_runtime` just stores functions and does not use `g` itself.
        g = &state;
        info.device_count = n;
        for (int i = 0; i < n; ++i) {
            info.devices[i].cc = i == 1 ? cc1 : 890;
            ctx[i] = std::make_unique<nabla_backend_cuda_context>(i);
            // The pool is put in place before anything is allocated, so that the context does not
            // make one that would call CUDA.
            ctx[i]->pools[i][0] = std::make_unique<host_pool>();
            // The GUID is what marks this as a CUDA backend. The interface stays empty, so these
            // backends can serve the communicator but cannot run a graph.
            backend[i] = nabla_backend{nabla_backend_cuda_guid(), {}, nullptr, ctx[i].get()};
            list[i] = &backend[i];
        }
    }
    // Checks for leaks in every test that uses the fixture. A test has to free its communicator
    // before this object goes out of scope, since the release calls need `g` and the sets must be
    // empty by then.
    ~two_gpus() {
        EXPECT_TRUE(state.streams.empty() && state.events.empty() && state.host.empty() && state.dev.empty())
            << "the pipeline left runtime objects behind";
        g = nullptr;
    }
    // Passes the made-up device list and the fake runtime to the set-up. `n` may not exceed the
    // count given to the constructor, as `list` is filled just that far.
    nabla_cuda_comm * init(int n) { return nabla_backend_cuda_comm_init_with(list, n, info, rt); }
};

// ------------------------------------------------------------------------------------------------
// pure choices
// ------------------------------------------------------------------------------------------------

TEST(CudaAllReduce, ModeOfTheEnvironment) {
    struct row {
        const char * value;
        nabla_cuda_ar_mode mode;
        const char * warning;   // null: none
    };
    // The match is exact: `NONE` and `internal ` with a trailing space are unknown values. An
    // unknown value warns and turns the all-reduce off, whereas an unset variable selects the
    // internal one. `nccl` is recognized but not built in here, so it warns and falls back to the
    // internal mode.
    const row rows[] = {
        {nullptr, nabla_cuda_ar_mode::internal, nullptr},
        {"internal", nabla_cuda_ar_mode::internal, nullptr},
        {"none", nabla_cuda_ar_mode::none, nullptr},
        {"NONE", nabla_cuda_ar_mode::none, "unknown NABLA_CUDA_ALLREDUCE value: NONE\n"},
        {"x", nabla_cuda_ar_mode::none, "unknown NABLA_CUDA_ALLREDUCE value: x\n"},
        {"internal ", nabla_cuda_ar_mode::none, "unknown NABLA_CUDA_ALLREDUCE value: internal \n"},
        {"nccl", nabla_cuda_ar_mode::internal,
         "NCCL not compiled in; falling back to internal AllReduce.  Recompile with -DNABLA_CUDA_NCCL=ON for best "
         "multi-GPU performance.\n"},
    };
    for (const row & r : rows) {
        nabla_log_capture cap;
        EXPECT_EQ(nabla_cuda_ar_mode_of(r.value), r.mode) << (r.value ? r.value : "(unset)");
        if (r.warning) {
            // An assertion, because the next line reads the first captured line.
            ASSERT_EQ(cap.lines().size(), 1u);
            EXPECT_EQ(cap.lines()[0], r.warning);
        } else {
            EXPECT_TRUE(cap.lines().empty());
        }
    }
}

TEST(CudaAllReduce, SizesOfTheEnvironment) {
    struct row {
        const char * chunk;
        const char * bf16;
        uint64_t want_chunk, want_bf16;
        bool warns;
    };
    // Zero means no fixed chunk size and passes without a warning, while other values below the
    // minimum are raised: 1000 and 262143 both give 262144. Text without leading digits gives the
    // default, and `12abc` gives 12. For the BF16 threshold 0 is kept as 0, but an empty string
    // gives the default of 1.
    const row rows[] = {
        {nullptr, nullptr, 0, 1, false},
        {"1000", "0", 262144, 0, true},
        {"0", "", 0, 1, false},
        {"abc", "x", 0, 1, false},
        {"262143", "12abc", 262144, 12, true},
        {"262144", "4096", 262144, 4096, false},
        {"3000000", "1", 3000000, 1, false},
    };
    for (const row & r : rows) {
        scoped_env c("NABLA_CUDA_AR_COPY_CHUNK_BYTES", r.chunk);
        scoped_env b("NABLA_CUDA_AR_BF16_THRESHOLD", r.bf16);
        // Unset explicitly, so that a value in the caller's environment cannot change the default
        // of 1 MiB checked below.
        scoped_env t("NABLA_CUDA_AR_COPY_THRESHOLD", nullptr);
        nabla_log_capture cap;
        const nabla_cuda_ar_settings s = nabla_cuda_ar_settings_from_env();
        EXPECT_EQ(s.copy_chunk_bytes, r.want_chunk) << (r.chunk ? r.chunk : "(unset)");
        EXPECT_EQ(s.bf16_threshold, r.want_bf16) << (r.bf16 ? r.bf16 : "(unset)");
        EXPECT_EQ(s.copy_threshold, 1u << 20);
        // The warning quotes the text of the variable as given, not the parsed number. It must be
        // absent in the rows that do not warn.
        EXPECT_EQ(logged(cap, "NABLA_CUDA_AR_COPY_CHUNK_BYTES=" + std::string(r.chunk ? r.chunk : "") +
                                  " below minimum 262144; clamping"),
                  r.warns);
    }
    // A number too large for 64 bits stops at the maximum instead of wrapping to a small size. A
    // negative one is refused and gives the default.
    EXPECT_EQ(nabla_cuda_ar_parse_size("99999999999999999999999", 7), UINT64_MAX);
    EXPECT_EQ(nabla_cuda_ar_parse_size("-5", 7), 7u);
}

TEST(CudaAllReduce, PlanOfACall) {
    const nabla_cuda_ar_settings defaults;
    nabla_cuda_ar_settings zero;
    // A threshold of 0 switches its feature off rather than making it apply to any size, as the
    // third row shows.
    zero.copy_threshold = 0;
    zero.bf16_threshold = 0;
    struct row {
        const char * name;
        nabla_cuda_ar_settings s;
        nabla_type type;
        int64_t ne;
        bool use_bf16, use_copy;
        size_t wire_bytes;
        int64_t chunk_elems, n_chunks, outer_elems, n_outer;
    };
    const int64_t mib4_f16 = 2 << 20;
    // A plan fills one pair of counts and leaves the other at 0. On the kernel path a chunk is 1
    // MiB of wire data, so 600000 f32 values at 262144 a chunk need 3. On the copy path a pass is
    // 32 MiB: 40000000 values make 3 passes of 16777216 in BF16, or 5 of 8388608 in f32. The last
    // two rows sit on either side of the threshold: 524280 BF16 values are 1048560 bytes, 16 short
    // of it, and 524288 reach it.
    const row rows[] = {
        {"f16 of 4 MiB: copy engine", defaults, NABLA_TYPE_F16, mib4_f16, false, true, 4u << 20, 0, 0, 16777216, 1},
        {"f32 of 100: bf16 kernel path", defaults, NABLA_TYPE_F32, 100, true, false, 200, 524288, 1, 0, 0},
        {"both thresholds 0: f32 chunks", zero, NABLA_TYPE_F32, 600000, false, false, 2400000, 262144, 3, 0, 0},
        {"large f32: bf16 outer chunks", defaults, NABLA_TYPE_F32, 40000000, true, true, 80000000, 0, 0, 16777216, 3},
        {"large f32 without bf16",
         {1u << 20, 0, 0},
         NABLA_TYPE_F32,
         40000000,
         false,
         true,
         160000000,
         0,
         0,
         8388608,
         5},
        {"bf16 just under the copy threshold", defaults, NABLA_TYPE_BF16, 524280, false, false, 1048560, 524288, 1, 0,
         0},
        {"bf16 at the copy threshold", defaults, NABLA_TYPE_BF16, 524288, false, true, 1048576, 0, 0, 16777216, 1},
    };
    for (const row & r : rows) {
        // The byte count passed in is that of the tensor's own type; `wire_bytes` may be half of
        // it when f32 travels as BF16.
        const nabla_cuda_ar_call_plan p =
            nabla_cuda_ar_plan_call(r.s, r.type, r.ne, (size_t) r.ne * nabla_type_size(r.type));
        EXPECT_EQ(p.use_bf16, r.use_bf16) << r.name;
        EXPECT_EQ(p.use_copy, r.use_copy) << r.name;
        EXPECT_EQ(p.wire_bytes, r.wire_bytes) << r.name;
        EXPECT_EQ(p.chunk_elems, r.chunk_elems) << r.name;
        EXPECT_EQ(p.n_chunks, r.n_chunks) << r.name;
        EXPECT_EQ(p.outer_elems, r.outer_elems) << r.name;
        EXPECT_EQ(p.n_outer, r.n_outer) << r.name;
    }
    // the copy step's chunks: a quarter within 512 KiB .. 2 MiB, or the configured size
    EXPECT_EQ(nabla_cuda_ar_copy_chunk_bytes(0, 4u << 20), 1u << 20);
    // A quarter of 1 MiB is 256 KiB and is raised to 512 KiB; a quarter of 32 MiB is 8 MiB and is
    // lowered to 2 MiB.
    EXPECT_EQ(nabla_cuda_ar_copy_chunk_bytes(0, 1u << 20), 512u << 10);
    EXPECT_EQ(nabla_cuda_ar_copy_chunk_bytes(0, 32u << 20), 2u << 20);
    // A configured size is taken as it is, even below the 512 KiB floor of the automatic choice.
    EXPECT_EQ(nabla_cuda_ar_copy_chunk_bytes(262144, 32u << 20), 262144u);
    // Ties two constants together: a full 32 MiB pass cut into the smallest chunks must still fit
    // the limit on chunks. Whoever lowers the minimum or enlarges the staging has to raise that
    // limit too.
    EXPECT_LE((32u << 20) / NABLA_CUDA_AR_COPY_MIN_CHUNK, (size_t) NABLA_CUDA_AR_COPY_MAX_CHUNKS);
    // the add kernel's grid
    EXPECT_EQ(nabla_cuda_ar_add_blocks(1), 1);
    // One block serves 256 elements, rounded up, so 257 need two. The grid stops at 1024: 2097152
    // elements would ask for 8192 blocks.
    EXPECT_EQ(nabla_cuda_ar_add_blocks(257), 2);
    EXPECT_EQ(nabla_cuda_ar_add_blocks(2 << 20), 1024);
}

TEST(CudaAllReduce, SlotsAlternateWithIncreasingSequences) {
    uint64_t counter = 0;
    for (int i = 0; i < 4; ++i) {
        // The counter is passed by reference and goes up by one per call. The slot comes from its
        // old value and the sequence is that value plus one, so the third call gets slot 0,
        // sequence 3. It is also the first to find its slot used before, hence `wait_previous`
        // from there on.
        const nabla_cuda_ar_slot s = nabla_cuda_ar_next_slot(counter);
        EXPECT_EQ(s.slot, i % 2);
        EXPECT_EQ(s.sequence, i + 1);
        EXPECT_EQ(s.wait_previous, i >= 2);
    }
    EXPECT_EQ(counter, 4u);
}

// Owns a context whose tensors have their data in host memory, where the fake kernels can work on
// them. `size` has to cover the data and the bookkeeping of each tensor.
struct tensor_ctx {
    nabla_context * ctx;
    explicit tensor_ctx(size_t size) {
        nabla_init_params p = {size, nullptr, false};
        ctx = nabla_init(p);
    }
    ~tensor_ctx() { nabla_free(ctx); }
};

TEST(CudaAllReduce, TensorChecks) {
    tensor_ctx c(1 << 20);
    nabla_tensor * f32 = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 64);
    nabla_tensor * f32b = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 64);
    nabla_tensor * empty = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 0);
    nabla_tensor * i32 = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_I32, 64);
    nabla_tensor * f16 = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 64);
    nabla_tensor * f32_65 = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 65);
    // Has 128 elements, so that views of 64 can be cut from it: those match `f32` in type and
    // count, and fail for their layout alone.
    nabla_tensor * mat = nabla_new_tensor_2d(c.ctx, NABLA_TYPE_F32, 16, 8);
    // every other row of mat: 64 elements, not one packed stretch
    nabla_tensor * strided = nabla_view_2d(c.ctx, mat, 16, 4, mat->nb[1] * 2, 0);
    // Starts one float into `mat`. It is one packed stretch but its address is 4 bytes off a
    // 16-byte boundary, so the alignment check is the one that catches it.
    nabla_tensor * shifted = nabla_view_1d(c.ctx, mat, 64, sizeof(float));
    struct row {
        const char * name;
        nabla_tensor * a;
        nabla_tensor * b;
        nabla_cuda_ar_verdict want;
        const char * line;
    };
    // The verdicts differ in what the caller does next: `done` means there is nothing to add, and
    // `decline` leaves the reduction to the caller. Failures name the tensor by its index, and
    // tensor 0 sets the type and count the other must have.
    const row rows[] = {
        {"same f32", f32, f32b, nabla_cuda_ar_verdict::reduce, nullptr},
        {"zero elements", empty, empty, nabla_cuda_ar_verdict::done, nullptr},
        {"i32", i32, i32, nabla_cuda_ar_verdict::decline, "internal unsupported: type=26"},
        {"null second", f32, nullptr, nabla_cuda_ar_verdict::decline, "internal failed: tensor[1] is null"},
        {"other type", f32, f16, nabla_cuda_ar_verdict::decline, "tensor[1] ne=64 type=1 expected ne=64 type=0"},
        {"other count", f32, f32_65, nabla_cuda_ar_verdict::decline, "tensor[1] ne=65 type=0 expected ne=64 type=0"},
        {"strided view", strided, f32, nabla_cuda_ar_verdict::decline,
         "tensor[0] is not contiguously allocated: ne=64 nbytes="},
        {"misaligned view", f32, shifted, nabla_cuda_ar_verdict::decline,
         "tensor[1] data pointer is not 16-byte aligned"},
    };
    // The expected log text contains the type as a number, so a change of the enum should fail
    // here and not as a puzzling text mismatch.
    ASSERT_EQ((int) NABLA_TYPE_I32, 26);
    for (const row & r : rows) {
        nabla_log_capture cap;
        nabla_tensor * t[2] = {r.a, r.b};
        EXPECT_EQ(nabla_cuda_ar_check_tensors(t), r.want) << r.name;
        if (r.line) {
            EXPECT_TRUE(logged(cap, r.line)) << r.name << ": " << (cap.lines().empty() ? "" : cap.lines()[0]);
            EXPECT_TRUE(logged(cap, "nabla_backend_cuda_comm_allreduce_internal: ")) << r.name;
        }
    }
    // 100 halves are 200 bytes: the staging moves whole 16-byte groups
    nabla_tensor * odd = nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 100);
    nabla_tensor * t[2] = {odd, odd};
    // The sizes here are valid and equal, so no decline applies; 200 bytes are 12 groups and 8
    // bytes over, and the check aborts the program. The death test runs it in a child process.
    EXPECT_DEATH(nabla_cuda_ar_check_tensors(t), "nabla_nbytes\\(tensors\\[i\\]\\) & 0xF\\) == 0");
}

// ------------------------------------------------------------------------------------------------
// the communicator's set-up
// ------------------------------------------------------------------------------------------------

const char * k_fallback = "internal AllReduce init failed (n_devices != 2?); falling back to meta-backend butterfly\n";

TEST(CudaAllReduce, CommunicatorModes) {
    struct row {
        const char * env;
        bool pipeline;
        bool fallback_warning;
    };
    // The unknown values end like `none`: a communicator exists but has no pipeline.
    const row rows[] = {
        {nullptr, true, false}, {"internal", true, false}, {"nccl", true, false},
        {"none", false, false}, {"NONE", false, false},    {"x", false, false},
    };
    for (const row & r : rows) {
        // Has to come before `init`, which reads the variable.
        scoped_env e("NABLA_CUDA_ALLREDUCE", r.env);
        two_gpus gpus;
        nabla_log_capture cap;
        nabla_cuda_comm * comm = gpus.init(2);
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->ar_pipeline != nullptr, r.pipeline) << (r.env ? r.env : "(unset)");
        EXPECT_EQ(comm->devices, (std::vector<int>{0, 1}));
        // The message is expected exactly when a pipeline was built, so a silent set-up fails as
        // much as a false report.
        EXPECT_EQ(logged(cap, "initialized AllReduce pipeline: 2 GPUs, 1024 KB chunked kernel staging + 32 MB "
                              "copy-engine staging per GPU"),
                  r.pipeline);
        if (!r.pipeline) {
            tensor_ctx c(1 << 16);
            nabla_tensor * t[2] = {nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16),
                                   nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16)};
            // Without a pipeline the call returns false, the sign for the caller to reduce the
            // tensors in another way.
            EXPECT_FALSE(nabla_backend_cuda_comm_allreduce_tensor(comm, t));
        }
        // Comes before the end of the loop body, where `gpus` is destroyed and checks for leaks.
        nabla_backend_cuda_comm_free(comm);
    }
    // A null communicator is declined before the tensors are looked at, and freeing null does
    // nothing.
    EXPECT_FALSE(nabla_backend_cuda_comm_allreduce_tensor(nullptr, nullptr));
    nabla_backend_cuda_comm_free(nullptr);
}

TEST(CudaAllReduce, CommunicatorDeclinesWhatThePipelineCannotServe) {
    scoped_env e("NABLA_CUDA_ALLREDUCE", nullptr);
    struct row {
        const char * name;
        int n;
        int cc1;
        int fail_event_at;
        bool fail_large_host;
        const char * line;
    };
    // The event rows count creations from 0. A rank makes 2 slots of 131 events, then 2 done
    // events, 264 together. So 2 * 131 is the first done event of rank 0. 2 * 131 + 2 + 140 skips
    // rank 0 and lands on event 140 of rank 1, which is past the 131 of slot 0 and so in slot 1. A
    // change in the number or order of events moves these positions.
    const row rows[] = {
        {"three backends", 3, 890, -1, false, "internal AllReduce only supports n_devices=2 (got 3); falling back"},
        {"cc 6.1", 2, 610, -1, false,
         "internal AllReduce requires compute capability >= 700 (device 1 has cc=610); falling back"},
        {"first event", 2, 890, 0, false, "cudaEventCreate failed for device 0 slot 0"},
        {"a copy event of rank 1", 2, 890, 2 * 131 + 2 + 140, false, "cudaEventCreate failed for device 1 slot 1"},
        {"rank 0 done event", 2, 890, 2 * 131, false, "cudaEventCreate for host_large_read_done failed for device 0"},
        {"large staging", 2, 890, -1, true, "alloc for large staging failed (33554432 bytes)"},
    };
    for (const row & r : rows) {
        two_gpus gpus(r.n, r.cc1);
        // The failures are armed after the fixture is built and before `init`, the first user of
        // the runtime.
        gpus.state.fail_event_create_at = r.fail_event_at;
        gpus.state.fail_large_host = r.fail_large_host;
        nabla_log_capture cap;
        nabla_cuda_comm * comm = gpus.init(r.n);
        // A failed pipeline does not fail the communicator: it is still returned, and has to be
        // freed, but declines its calls.
        ASSERT_NE(comm, nullptr) << r.name;
        EXPECT_EQ(comm->ar_pipeline, nullptr) << r.name;
        EXPECT_TRUE(logged(cap, r.line)) << r.name;
        EXPECT_TRUE(logged(cap, k_fallback)) << r.name;
        tensor_ctx c(1 << 16);
        // Three tensors, because the first row has three backends; the rows with two use the first
        // two.
        nabla_tensor * t[3] = {nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16),
                               nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16),
                               nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16)};
        EXPECT_FALSE(nabla_backend_cuda_comm_allreduce_tensor(comm, t)) << r.name;
        nabla_backend_cuda_comm_free(comm);
        // ~two_gpus checks that the partial pipeline released everything
    }
}

TEST(CudaAllReduce, CommunicatorNeedsCudaBackends) {
    two_gpus gpus;
    nabla_backend_t cpu = nabla_backend_cpu_init();
    nabla_backend_t mixed[2] = {gpus.list[0], cpu};
    // A foreign backend or a null entry gives no communicator at all, unlike a device the pipeline
    // cannot serve, which gives one that declines.
    EXPECT_EQ(nabla_backend_cuda_comm_init_with(mixed, 2, gpus.info, gpus.rt), nullptr);
    nabla_backend_t with_null[2] = {gpus.list[0], nullptr};
    EXPECT_EQ(nabla_backend_cuda_comm_init_with(with_null, 2, gpus.info, gpus.rt), nullptr);
    nabla_backend_free(cpu);
}

// The registry hands out the three entries; without a GPU the communicator declines every call
// and the meta backend reduces the tensors itself.
TEST(CudaAllReduce, RegistryEntriesWithoutAGpu) {
    tarn_test::fake_cuda_registry r;
    r.probe.gpus = {tarn_test::make_gpu("A", 8, 9, 8192), tarn_test::make_gpu("B", 8, 9, 8192)};
    r.build(nullptr);
    // The entries come back as untyped addresses looked up by name, so the casts must agree with
    // the real signatures; the compiler cannot check them.
    auto init = (nabla_backend_comm_init_t) nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_comm_init");
    auto reduce = (nabla_backend_comm_allreduce_tensor_t) nabla_backend_reg_get_proc_address(
        &r.reg, "nabla_backend_comm_allreduce_tensor");
    auto release = (nabla_backend_comm_free_t) nabla_backend_reg_get_proc_address(&r.reg, "nabla_backend_comm_free");
    ASSERT_TRUE(init && reduce && release);
    nabla_backend_t b[2] = {nabla_backend_dev_init(r.dev(0), nullptr), nabla_backend_dev_init(r.dev(1), nullptr)};
    ASSERT_TRUE(b[0] && b[1]);
    nabla_log_capture cap;
    void * comm = init(b, 2);
    // The communicator is there even though its pipeline could not be set up, so the caller still
    // has an object to release.
    ASSERT_NE(comm, nullptr);
    EXPECT_TRUE(logged(cap, k_fallback));
    tensor_ctx c(1 << 16);
    nabla_tensor * t[2] = {nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16),
                           nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F32, 16)};
    EXPECT_FALSE(reduce(comm, t));
    // Released before the backends it was made from.
    release(comm);
    nabla_backend_free(b[0]);
    nabla_backend_free(b[1]);
}

// ------------------------------------------------------------------------------------------------
// whole all-reduces over the fake GPUs
// ------------------------------------------------------------------------------------------------

float bf16_round(float x) { return nabla_compute_bf16_to_fp32(nabla_compute_fp32_to_bf16(x)); }

// What each GPU must hold: the two values in the tensors' type, added in f32 (after the BF16
// rounding of the transport), stored in the tensors' type.
float expected_sum(nabla_type type, bool bf16_wire, float a, float b) {
    if (bf16_wire) {
        return bf16_round(a) + bf16_round(b);
    }
    const float s = a + b;
    switch (type) {
        case NABLA_TYPE_F16: return nabla_fp16_to_fp32(nabla_fp32_to_fp16(s));
        case NABLA_TYPE_BF16: return bf16_round(s);
        default: return s;
    }
}

// Fills the tensor and returns in `values` what it holds after rounding to its own type, not the
// number drawn. The expected sums would otherwise start from values the GPUs never had. Inputs
// within -4 to 4 keep the sums far inside the range of f16.
void fill(nabla_tensor * t, std::mt19937 & rng, std::vector<float> & values) {
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    const int64_t ne = nabla_nelements(t);
    values.resize(ne);
    for (int64_t i = 0; i < ne; ++i) {
        float v = d(rng);
        if (t->type == NABLA_TYPE_F16) {
            v = nabla_fp16_to_fp32(nabla_fp32_to_fp16(v));
            ((nabla_fp16_t *) t->data)[i] = nabla_fp32_to_fp16(v);
        } else if (t->type == NABLA_TYPE_BF16) {
            v = bf16_round(v);
            ((nabla_bf16_t *) t->data)[i] = nabla_compute_fp32_to_bf16(v);
        } else {
            ((float *) t->data)[i] = v;
        }
        values[i] = v;
    }
}

// Widens an element to f32, which is exact for both half types, so comparing the results loses
// nothing.
float value_at(const nabla_tensor * t, int64_t i) {
    switch (t->type) {
        case NABLA_TYPE_F16: return nabla_fp16_to_fp32(((const nabla_fp16_t *) t->data)[i]);
        case NABLA_TYPE_BF16: return nabla_compute_bf16_to_fp32(((const nabla_bf16_t *) t->data)[i]);
        default: return ((const float *) t->data)[i];
    }
}

TEST(CudaAllReduce, SumsOnBothGpus) {
    struct row {
        const char * name;
        nabla_type type;
        int64_t ne;
        const char * copy_threshold;
        const char * bf16_threshold;
        bool computed0, computed1;
        bool copy_path, bf16_wire;
        int64_t pieces;   // kernel launches per GPU, or copy chunks per GPU
    };
    // The pieces follow from the sizes. 2 * 262144 + 52 values need a third kernel chunk for the
    // last 52. 600000 values in BF16 and 300000 in f32 are both 1200000 bytes: a quarter is below
    // 512 KiB, so chunks of 524288 bytes give 3. The f16 tensors of 4 MiB and 2 MiB are cut into
    // quarters, hence 4.
    const row rows[] = {
        {"f32 of 100, defaults", NABLA_TYPE_F32, 100, nullptr, nullptr, true, true, false, true, 1},
        {"f32 in three f32 chunks", NABLA_TYPE_F32, 2 * 262144 + 52, "0", "0", true, true, false, false, 3},
        {"f16 of 4 MiB, defaults", NABLA_TYPE_F16, 2 << 20, nullptr, nullptr, true, true, true, false, 4},
        {"bf16 of 1000", NABLA_TYPE_BF16, 1000, nullptr, nullptr, true, true, false, false, 1},
        {"f32 on the copy engine in bf16", NABLA_TYPE_F32, 600000, nullptr, nullptr, true, true, true, true, 3},
        {"f32 on the copy engine in f32", NABLA_TYPE_F32, 300000, nullptr, "0", true, true, true, false, 3},
        {"f32, second GPU computed nothing", NABLA_TYPE_F32, 4000, nullptr, nullptr, true, false, false, true, 1},
        {"f16, first GPU computed nothing", NABLA_TYPE_F16, 4000, nullptr, nullptr, false, true, false, false, 1},
        {"f16 copy, first GPU computed nothing", NABLA_TYPE_F16, 1 << 20, nullptr, nullptr, false, true, true, false,
         4},
        {"f32 copy in bf16, second computed nothing", NABLA_TYPE_F32, 600000, nullptr, nullptr, true, false, true, true,
         3},
    };
    // The seed is fixed so that a failing element can be reproduced.
    std::mt19937 rng(42);
    for (const row & r : rows) {
        // All the variables the set-up reads are pinned, to a row's value or to unset, so the
        // caller's environment has no say.
        scoped_env e1("NABLA_CUDA_ALLREDUCE", nullptr);
        scoped_env e2("NABLA_CUDA_AR_COPY_THRESHOLD", r.copy_threshold);
        scoped_env e3("NABLA_CUDA_AR_BF16_THRESHOLD", r.bf16_threshold);
        scoped_env e4("NABLA_CUDA_AR_COPY_CHUNK_BYTES", nullptr);
        two_gpus gpus;
        nabla_cuda_comm * comm = gpus.init(2);
        ASSERT_NE(comm->ar_pipeline, nullptr);
        const nabla_cuda_ar_pipeline & p = *comm->ar_pipeline;
        // Eight bytes an element hold two tensors of the widest type, f32; the extra 64 KiB are
        // for the bookkeeping.
        tensor_ctx c((size_t) r.ne * 8 + (1 << 16));
        nabla_tensor * t[2];
        std::vector<float> v[2];
        const bool computed[2] = {r.computed0, r.computed1};
        for (int i = 0; i < 2; ++i) {
            t[i] = nabla_new_tensor_1d(c.ctx, r.type, r.ne);
            fill(t[i], rng, v[i]);
            if (computed[i]) {
                // The flag tells the all-reduce that this GPU has computed its tensor. Without it
                // the contents count as zeros, although `fill` has put random values there.
                t[i]->flags |= NABLA_TENSOR_FLAG_COMPUTE;
            }
        }
        ASSERT_TRUE(nabla_backend_cuda_comm_allreduce_tensor(comm, t)) << r.name;
        int64_t bad = 0;
        // Stops soon after five mismatches, as a wrong chunk would otherwise print a line for each
        // of its elements.
        for (int64_t k = 0; k < r.ne && bad < 5; ++k) {
            // A GPU that computed nothing contributes 0. If its stale values leaked into the sum,
            // they would show up on both GPUs.
            const float want =
                expected_sum(r.type, r.bf16_wire, computed[0] ? v[0][k] : 0.0f, computed[1] ? v[1][k] : 0.0f);
            for (int i = 0; i < 2; ++i) {
                const float got = value_at(t[i], k);
                // Compares bits, so that not even the sign of a zero may differ and no tolerance
                // hides a missing or doubled rounding.
                if (memcmp(&got, &want, sizeof(float)) != 0) {
                    ADD_FAILURE() << r.name << ": GPU " << i << " element " << k << " holds " << got << ", want "
                                  << want;
                    ++bad;
                }
            }
        }
        const auto count = [&](const std::string & prefix) {
            // `rfind` with position 0 tests whether the line starts with the prefix.
            return std::count_if(gpus.state.log.begin(), gpus.state.log.end(),
                                 [&](const std::string & s) { return s.rfind(prefix, 0) == 0; });
        };
        // The trailing space ends the handle, so that event 1 is not counted for event 12.
        const auto records = [&](cudaEvent_t ev) { return count("record " + h(ev) + " "); };
        if (r.copy_path) {
            EXPECT_TRUE(gpus.state.launches.empty()) << r.name;
            // One add per GPU for the whole pass: the chunks split the copies, not the sum.
            ASSERT_EQ(gpus.state.adds.size(), 2u) << r.name;
            EXPECT_EQ(count("d2h "), 2 * r.pieces) << r.name;
            EXPECT_EQ(count("h2d "), 2 * r.pieces) << r.name;
            for (int i = 0; i < 2; ++i) {
                const add_record & a = gpus.state.adds[i];
                EXPECT_EQ(a.grid.x, (unsigned) std::min<int64_t>((r.ne + 255) / 256, 1024)) << r.name;
                EXPECT_EQ(a.block.x, 256u) << r.name;
                // The add runs on the context's own stream, so work queued there later comes after
                // it.
                EXPECT_EQ(a.stream, (uintptr_t) context_stream_of(i)) << r.name;
                EXPECT_EQ(a.a.src, (const void *) p.dev_tmp[i]) << r.name;
                // every copy step records the reduction of its slot
                EXPECT_EQ(records(p.ev_pool[i][0].ker), 1) << r.name;
            }
        } else {
            EXPECT_TRUE(gpus.state.adds.empty()) << r.name;
            ASSERT_EQ((int64_t) gpus.state.launches.size(), 2 * r.pieces) << r.name;
            // The launches come in pairs, rank 0 then rank 1, one pair a chunk, and the chunks
            // alternate the slots. Launch 5 is thus rank 1 of the third chunk, in slot 0 with
            // sequence 3.
            for (size_t j = 0; j < gpus.state.launches.size(); ++j) {
                const launch_record & l = gpus.state.launches[j];
                const int rank = (int) (j % 2);
                const int slot = (int) ((j / 2) % 2);
                EXPECT_EQ(l.grid.x, 8u);
                EXPECT_EQ(l.grid.y * l.grid.z * l.block.y * l.block.z, 1u);
                EXPECT_EQ(l.block.x, 256u);
                EXPECT_EQ(l.stream, (uintptr_t) context_stream_of(rank));
                EXPECT_EQ(l.a.sequence, (int) (j / 2) + 1);
                // Each rank has its own staging with one part per slot, `buf_bytes` apart.
                EXPECT_EQ(l.a.own_stage, (void *) (p.host_stage[rank].dev + slot * p.buf_bytes));
                // The cells of a slot hold both ranks side by side, 512 apart: slot 1 of rank 0
                // begins at 2 * 512 = 1024. No two of the four areas overlap, so a late reader of
                // one slot does not see the other's sequence.
                EXPECT_EQ(l.a.own_cell, (int *) (p.arrival.dev + (slot * 2 + rank) * 512));
                // The BF16 wire has to be asked about first, since those tensors are f32 as well.
                EXPECT_EQ(l.t, r.bf16_wire                ? nabla_cuda_ar_transport::f32_as_bf16
                               : r.type == NABLA_TYPE_F32 ? nabla_cuda_ar_transport::f32
                               : r.type == NABLA_TYPE_F16 ? nabla_cuda_ar_transport::f16
                                                          : nabla_cuda_ar_transport::bf16);
            }
            // the kernel path records the reduction once, after its last chunk
            const int last_slot = (int) ((r.pieces - 1) % 2);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(records(p.ev_pool[i][last_slot].ker), 1) << r.name;
                // With 3 pieces the last chunk is in slot 0, so slot 1 was used for the second
                // chunk but must not have recorded a reduction.
                EXPECT_EQ(records(p.ev_pool[i][1 - last_slot].ker), 0) << r.name;
            }
        }
        EXPECT_TRUE(gpus.state.waiting.empty()) << r.name << ": a side waited for a peer that never came";
        nabla_backend_cuda_comm_free(comm);
    }
}

// Successive all-reduces alternate the slots; from the third on the host waits for the slot's
// previous reduction on both GPUs, and the copy engine waits for the staging it will overwrite.
TEST(CudaAllReduce, SuccessiveCallsWaitForTheirSlot) {
    scoped_env e1("NABLA_CUDA_ALLREDUCE", nullptr);
    scoped_env e2("NABLA_CUDA_AR_COPY_THRESHOLD", nullptr);
    two_gpus gpus;
    nabla_cuda_comm * comm = gpus.init(2);
    const nabla_cuda_ar_pipeline & p = *comm->ar_pipeline;
    tensor_ctx c(1 << 24);
    // 64 halves are 128 bytes and take the kernel path; the large pair, 2 MiB each, takes the copy
    // engine. Both use a single slot a call, so small calls always land in slot 0 and large ones
    // in slot 1.
    nabla_tensor * small[2] = {nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 64),
                               nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 64)};
    nabla_tensor * large[2] = {nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 1 << 20),
                               nabla_new_tensor_1d(c.ctx, NABLA_TYPE_F16, 1 << 20)};
    for (nabla_tensor * t : {small[0], small[1], large[0], large[1]}) {
        memset(t->data, 0, nabla_nbytes(t));
        t->flags |= NABLA_TENSOR_FLAG_COMPUTE;
    }
    std::vector<std::string> syncs;
    for (int call = 0; call < 4; ++call) {
        // Cleared before each call, so that the waits found below belong to this call.
        gpus.state.log.clear();
        ASSERT_TRUE(nabla_backend_cuda_comm_allreduce_tensor(comm, call % 2 ? large : small));
        int n = 0;
        for (const std::string & s : gpus.state.log) {
            n += s.rfind("event sync ", 0) == 0;
        }
        const int slot = call % 2;
        // Two host waits from the third call on, one for each GPU; the first two calls find fresh
        // slots and must not wait at all.
        EXPECT_EQ(n, call >= 2 ? 2 : 0) << "call " << call;
        if (call >= 2) {
            EXPECT_NE(
                std::find(gpus.state.log.begin(), gpus.state.log.end(), "event sync " + h(p.ev_pool[0][slot].ker)),
                gpus.state.log.end());
            EXPECT_NE(
                std::find(gpus.state.log.begin(), gpus.state.log.end(), "event sync " + h(p.ev_pool[1][slot].ker)),
                gpus.state.log.end());
        }
        // The second large call is the first to meet staging that an earlier copy pass has used.
        if (call == 3) {
            // the second copy pass waits for the peer's read of its staging and its own add
            const std::string w0 = "wait " + h(p.streams[0]) + " " + h(p.host_large_read_done[1]);
            const std::string w1 = "wait " + h(p.streams[0]) + " " + h(p.dev_tmp_kernel_done[0]);
            EXPECT_NE(std::find(gpus.state.log.begin(), gpus.state.log.end(), w0), gpus.state.log.end());
            EXPECT_NE(std::find(gpus.state.log.begin(), gpus.state.log.end(), w1), gpus.state.log.end());
        }
    }
    // Both paths draw from the same counter, which is why the slots alternate although the paths
    // do too.
    EXPECT_EQ(p.slot_counter, 4u);
    nabla_backend_cuda_comm_free(comm);
}

// ------------------------------------------------------------------------------------------------
// the kernels' element arithmetic, run on the host
// ------------------------------------------------------------------------------------------------

TEST(CudaAllReduce, Bf16RoundingOfEveryFloat) {
    // Splits all 2^32 bit patterns among the threads, 2^29 each.
    const unsigned nthreads = 8;
    std::vector<uint64_t> mismatches(nthreads, 0);
    std::vector<std::thread> team;
    for (unsigned t = 0; t < nthreads; ++t) {
        team.emplace_back([t, &mismatches] {
            // Computed in 64 bits, because 2^32 does not fit in 32. The loop counter is as wide
            // for the same reason: the last range ends at 2^32 and a 32-bit counter would never
            // reach it.
            const uint64_t begin = ((uint64_t) 1 << 32) / nthreads * t;
            const uint64_t end = ((uint64_t) 1 << 32) / nthreads * (t + 1);
            for (uint64_t u = begin; u < end; ++u) {
                const float f = nabla_bits_to_fp32((uint32_t) u);
                // Each thread counts in its own element, so no lock is needed, and the
                // expectations wait until the threads have been joined.
                mismatches[t] += nabla_cuda_ar_bf16_bits(f) != nabla_compute_fp32_to_bf16(f).bits;
            }
        });
    }
    for (std::thread & th : team) {
        th.join();
    }
    for (unsigned t = 0; t < nthreads; ++t) {
        EXPECT_EQ(mismatches[t], 0u) << "range " << t;
    }
    // ties go to the even neighbour; NaN stays NaN
    EXPECT_EQ(nabla_cuda_ar_bf16_bits(nabla_bits_to_fp32(0x3F808000u)), 0x3F80);
    // 0x3F818000 lies halfway between 0x3F81 and 0x3F82 and goes up to the even one; the value
    // before it lies halfway above 0x3F80 and goes down.
    EXPECT_EQ(nabla_cuda_ar_bf16_bits(nabla_bits_to_fp32(0x3F818000u)), 0x3F82);
    // This NaN has its one mantissa bit in the lower half. Just cutting off the low 16 bits would
    // leave 0x7F80, which is infinity.
    const float nan_back = nabla_cuda_ar_bf16_to_f32(nabla_cuda_ar_to_bf16(nabla_bits_to_fp32(0x7F800001u)));
    EXPECT_TRUE(std::isnan(nan_back));
}

TEST(CudaAllReduce, ElementSumsMatchTheCpu) {
    using E = nabla_cuda_ar_elem<float, nv_bfloat16>;
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        // Drawing raw bits reaches infinities, NaNs and subnormals, which a distribution over
        // values would hardly produce.
        float a = nabla_bits_to_fp32(bits(rng));
        float b = nabla_bits_to_fp32(bits(rng));
        if (i % 2) {   // ordinary magnitudes as well as arbitrary patterns
            // Gives steps of 1/4096 between about -12.2 and 12.2, where the two inputs are close
            // enough in size for both to matter in the sum.
            a = std::ldexp((float) (bits(rng) % 100000) - 50000.0f, -12);
            b = std::ldexp((float) (bits(rng) % 100000) - 50000.0f, -12);
        }
        const float want = nabla_compute_bf16_to_fp32(nabla_compute_fp32_to_bf16(a)) +
                           nabla_compute_bf16_to_fp32(nabla_compute_fp32_to_bf16(b));
        // The sum as one GPU sees it, with its own `a` and the peer's `b` from the wire; the next
        // line is the other GPU's view. Both must have the bits of the CPU's result, so the GPUs
        // also agree with each other.
        const float got = E::sum(a, E::to_wire(b));
        const float other = E::sum(b, E::to_wire(a));
        // NaN payloads may differ between the two computations, so it is enough that all of them
        // are NaN.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got) && std::isnan(other));
            continue;
        }
        ASSERT_EQ(nabla_fp32_to_bits(got), nabla_fp32_to_bits(want)) << a << " + " << b;
        ASSERT_EQ(nabla_fp32_to_bits(other), nabla_fp32_to_bits(want)) << "the GPUs disagree on " << a << " + " << b;
    }
    // the same-type instances add in f32 and store in their type
    using H = nabla_cuda_ar_elem<half, half>;
    // Above 1 the halves are 2^-10 apart, about 0.000977. `y` is slightly less than one such step,
    // so the f32 sum is no half and has to be rounded on storing.
    const half x = __float2half_rn(1.0f), y = __float2half_rn(0.000976f);
    EXPECT_EQ(__half2float(H::sum(x, y)), nabla_fp16_to_fp32(nabla_fp32_to_fp16(1.0f + __half2float(y))));
}

// The eight instances exist for the oldest and the newest target; the exchange publishes with
// system-wide fences, sleeps while it polls and reads the peer's staging past the caches.
TEST(CudaAllReduce, KernelInstancesInThePtx) {
    // A missing compiler fails the test; it is not skipped.
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    // `mkdtemp` replaces the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/test-cuda-allreduce-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string ptx[2];
    const int archs[2] = {750, 1200};
    // The two compilations run side by side. Each thread writes its own element of `ptx`, and the
    // results are read after both joins.
    std::thread a([&] {
        ptx[0] = tarn_test::ptx_of_instance_files({"allreduce/cuda-allreduce-kernels.cu"}, archs[0], dir, "ar");
    });
    std::thread b([&] {
        ptx[1] = tarn_test::ptx_of_instance_files({"allreduce/cuda-allreduce-kernels.cu"}, archs[1], dir, "ar");
    });
    a.join();
    b.join();
    // The directory goes before the checks, so an assertion that ends the test early leaves no
    // files behind. Both threads must be done by then.
    std::system(("rm -rf " + dir).c_str());
    // Two kernels with four type pairs each. The names are mangled, so a change to a kernel's
    // name, template parameters or argument list has to be repeated here. `S0_` refers back to a
    // type already named, which is how the same-type pairs of the two half types are written.
    const char * entries[] = {
        ".entry _Z20nabla_cuda_ar_kernelIffEv",
        ".entry _Z20nabla_cuda_ar_kernelIf13__nv_bfloat16Ev",
        ".entry _Z20nabla_cuda_ar_kernelI6__halfS0_Ev",
        ".entry _Z20nabla_cuda_ar_kernelI13__nv_bfloat16S0_Ev",
        ".entry _Z24nabla_cuda_ar_add_kernelIffEv",
        ".entry _Z24nabla_cuda_ar_add_kernelIf13__nv_bfloat16Ev",
        ".entry _Z24nabla_cuda_ar_add_kernelI6__halfS0_Ev",
        ".entry _Z24nabla_cuda_ar_add_kernelI13__nv_bfloat16S0_Ev",
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("architecture " + std::to_string(archs[i]));
        // Stops at empty output, where each search below would fail without telling the cause.
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        for (const char * e : entries) {
            EXPECT_NE(ptx[i].find(e), std::string::npos) << e;
        }
        // Either instruction counts as the system-wide fence, as the two targets need not use the
        // same one.
        EXPECT_TRUE(ptx[i].find("membar.sys") != std::string::npos || ptx[i].find("fence.sc.sys") != std::string::npos);
        EXPECT_NE(ptx[i].find("nanosleep"), std::string::npos);
        EXPECT_NE(ptx[i].find("ld.global.cv"), std::string::npos);
    }
}

}   // namespace
