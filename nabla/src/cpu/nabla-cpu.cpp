// The CPU backend's face towards the backend interface: the "CPU" registry with its one device,
// the backend objects, the named procedures, the operation and buffer-type support answers, the
// build's feature list and the extra buffer types.
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "base/nabla-impl.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

//
// Work buffers
//

static void * nabla_cpu_work_buffer_alloc_default(size_t size) {
    return nabla_aligned_malloc(size);
}

// Allocation hook for the scratch memory of both saved plans and direct graph computations.
// Whatever it returns is later released with nabla_aligned_free, so a replacement must hand out
// memory that function can release. Null means failure, and both callers check for it.
void * (*nabla_cpu_work_buffer_alloc)(size_t size) = nabla_cpu_work_buffer_alloc_default;

//
// Host services (Linux layer)
//

std::string nabla_cpu_processor_name(void) {
    // "CPU" is the fallback that survives when the file cannot be opened, has no "model name"
    // line, or has only blanks after the colon.
    std::string name = "CPU";
    std::ifstream f("/proc/cpuinfo");
    if (!f) {
        return name;
    }
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 10, "model name") != 0) {
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Cuts the value at an embedded NUL so that the string's length agrees with what readers
        // of its c_str() will see.
        const size_t nul = value.find('\0');
        if (nul != std::string::npos) {
            value.resize(nul);
        }
        // Trims both ends. For the value " Foo CPU", b is 1 and e is 7, so substr(1, 7) gives "Foo
        // CPU". A value of blanks alone leaves b at npos and keeps the fallback.
        const size_t b = value.find_first_not_of(" \t");
        const size_t e = value.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) {
            name = value.substr(b, e - b + 1);
        }
        // The first "model name" line with a colon decides. The file repeats it for each logical
        // processor, so reading on would gain nothing.
        break;
    }
    return name;
}

// Takes both figures from /proc/meminfo and fills in whichever one was not found there from
// sysinfo. If both sources fail, the outputs are still written, as zero. Both pointers must be
// valid.
void nabla_cpu_memory_status(size_t * free, size_t * total) {
    size_t mem_free = 0, mem_total = 0;
    bool have_free = false, have_total = false;

    FILE * f = fopen("/proc/meminfo", "r");
    if (f != nullptr) {
        char key[64];
        unsigned long long kib;
        char unit[16];
        // Reads triples of key, number and unit, and stops at the first record that does not fit.
        // The width limits leave room for the terminating NUL in key and unit.
        while (fscanf(f, "%63s %llu %15s", key, &kib, unit) == 3) {
            if (strcmp(key, "MemTotal:") == 0) {
                // The file reports KiB, so 16384 becomes 16777216 bytes. The cast comes before the
                // multiplication, which makes the product a size_t.
                mem_total  = (size_t) kib * 1024;
                have_total = true;
            } else if (strcmp(key, "MemAvailable:") == 0) {
                // MemAvailable counts memory the kernel can reclaim, such as page cache. The
                // freeram figure used as a fallback below does not, so it is usually lower.
                mem_free  = (size_t) kib * 1024;
                have_free = true;
            }
        }
        fclose(f);
    }
    // The flags, not the values, tell whether a figure was found, so a zero that was really read
    // is not replaced.
    if (!have_free || !have_total) {
        struct sysinfo si;
        if (sysinfo(&si) == 0) {
            if (!have_total) {
                mem_total = (size_t) si.totalram * si.mem_unit;
            }
            if (!have_free) {
                mem_free = (size_t) si.freeram * si.mem_unit;
            }
        }
    }
    *free  = mem_free;
    *total = mem_total;
}

//
// Extra buffer types
//

const std::vector<nabla_backend_buffer_type_t> & nabla_backend_cpu_get_extra_buffer_types(void) {
    // Built once, on first use, and kept until the process ends, so the returned reference stays
    // valid. A null repack type is left out, which can make the list empty.
    static const std::vector<nabla_backend_buffer_type_t> bufts = [] {
        std::vector<nabla_backend_buffer_type_t> v;
        if (nabla_backend_buffer_type_t repack = nabla_backend_cpu_repack_buffer_type()) {
            v.push_back(repack);
        }
        return v;
    }();
    return bufts;
}

// Compares by address: a buffer type counts as extra only if it is the very object in the list.
// The support checks rely on this before treating the type's context as an extra_buffer_type.
static bool nabla_backend_cpu_is_extra_buffer_type(nabla_backend_buffer_type_t buft) {
    for (nabla_backend_buffer_type_t extra : nabla_backend_cpu_get_extra_buffer_types()) {
        if (extra != nullptr && extra == buft) {
            return true;
        }
    }
    return false;
}

bool nabla_cpu_extra_work_size(int n_threads, const struct nabla_tensor * op, size_t * size) {
    return nabla_cpu_extra_any(op, [&](nabla::cpu::tensor_traits * t) { return t->work_size(n_threads, op, *size); });
}

// Gives the same list in the form of a null-terminated array, for callers that get only a pointer
// and no length. With no extra types the array holds just the null. It is a static copy, so
// callers must not free it.
nabla_backend_buffer_type_t * nabla_backend_dev_get_extra_bufts(nabla_backend_dev_t device) {
    NABLA_UNUSED(device);
    static std::vector<nabla_backend_buffer_type_t> list = [] {
        std::vector<nabla_backend_buffer_type_t> v = nabla_backend_cpu_get_extra_buffer_types();
        v.push_back(nullptr);
        return v;
    }();
    return list.data();
}

//
// Feature list: properties of the build, never probed
//

const struct nabla_backend_feature * nabla_backend_get_features(nabla_backend_reg_t reg) {
    NABLA_UNUSED(reg);
    // Filled once, from compiler macros. A feature is therefore listed when this file was compiled
    // for it, whatever the machine running it supports. Names and values are string literals, so
    // the pointers in the entries never go stale.
    static const std::vector<nabla_backend_feature> features = [] {
        nabla_cpu_init();
        std::vector<nabla_backend_feature> f;
#if defined(__SSE3__)
        f.push_back({ "SSE3", "1" });
#endif
#if defined(__SSSE3__)
        f.push_back({ "SSSE3", "1" });
#endif
#if defined(__AVX__)
        f.push_back({ "AVX", "1" });
#endif
#if defined(__AVXVNNI__)
        f.push_back({ "AVX_VNNI", "1" });
#endif
#if defined(__AVX2__)
        f.push_back({ "AVX2", "1" });
#endif
#if defined(__F16C__)
        f.push_back({ "F16C", "1" });
#endif
#if defined(__FMA__)
        f.push_back({ "FMA", "1" });
#endif
#if defined(__BMI2__)
        f.push_back({ "BMI2", "1" });
#endif
#if defined(__AVX512F__)
        f.push_back({ "AVX512", "1" });
#endif
#if defined(__AVX512VBMI__)
        f.push_back({ "AVX512_VBMI", "1" });
#endif
#if defined(__AVX512VNNI__)
        f.push_back({ "AVX512_VNNI", "1" });
#endif
#if defined(__AVX512BF16__)
        f.push_back({ "AVX512_BF16", "1" });
#endif
#if defined(__AMX_INT8__)
        f.push_back({ "AMX_INT8", "1" });
#endif
#if defined(__ARM_NEON)
        f.push_back({ "NEON", "1" });
#endif
#if defined(__ARM_FEATURE_FMA)
        f.push_back({ "ARM_FMA", "1" });
#endif
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
        f.push_back({ "FP16_VA", "1" });
#endif
#if defined(__ARM_FEATURE_MATMUL_INT8)
        f.push_back({ "MATMUL_INT8", "1" });
#endif
#if defined(__ARM_FEATURE_SVE)
        f.push_back({ "SVE", "1" });
#endif
#if defined(__ARM_FEATURE_DOTPROD)
        f.push_back({ "DOTPROD", "1" });
#endif
#if defined(__ARM_FEATURE_SME)
        f.push_back({ "SME", "1" });
#endif
#if defined(__riscv_v)
        f.push_back({ "RISCV_V", "1" });
#endif
#if defined(__VSX__)
        f.push_back({ "VSX", "1" });
#endif
#if defined(__VXE__)
        f.push_back({ "VXE", "1" });
#endif
#if defined(__wasm_simd128__)
        f.push_back({ "WASM_SIMD", "1" });
#endif
        // the blocked single-precision GEMM kernels are part of every x86-64 build
        f.push_back({ "QUARROW", "1" });
        f.push_back({ "OPENMP", "1" });
        f.push_back({ "REPACK", "1" });
        // The null name marks the end, since the caller receives only a pointer to the first
        // entry.
        f.push_back({ nullptr, nullptr });
        return f;
    }();
    return features.data();
}

//
// Backend
//

struct nabla_backend_cpu_context {
    // Read anew whenever a plan is made or a graph is computed, so a change takes effect from the
    // next such call.
    int                       n_threads;
    // Attached from outside and not owned: freeing the backend leaves it alone. Null means that
    // direct computations use own_pool.
    struct nabla_threadpool * threadpool;

    // The pool computations run on when none is attached, kept from one to the next: making and
    // freeing one for every computation cost a one-token decode step several microseconds.
    struct nabla_threadpool * own_pool;
    // The size own_pool was made with, which can be larger than n_threads after the thread count
    // has been lowered. Zero when there is no pool.
    int own_pool_threads;

    // Scratch buffer owned by the backend and reused by direct computations; work_size is its
    // capacity, not the need of the last graph. Because it is shared, two computations must not
    // run on one backend at the same time.
    uint8_t * work_data;
    size_t    work_size;

    nabla_abort_callback abort_callback;
    void *               abort_callback_data;

    bool use_ref;
};

// A saved plan, with its own scratch buffer and its own copy of the graph structure. The copy is
// shallow, so the arrays it points to must outlive the plan.
struct nabla_backend_plan_cpu {
    struct nabla_cplan  cplan;
    struct nabla_cgraph cgraph;
};

static nabla_guid_t nabla_backend_cpu_guid(void) {
    static nabla_guid guid = { 0xaa, 0x67, 0xc7, 0x43, 0x96, 0xe6, 0xa3, 0x8a, 0xe3, 0xaf, 0xea, 0x92, 0x36, 0xbc, 0xfc, 0x89 };
    return &guid;
}

static const char * nabla_backend_cpu_get_name(nabla_backend_t backend) {
    NABLA_UNUSED(backend);
    return "CPU";
}

// Releases what the backend owns: scratch buffer, own pool, context and the backend object. The
// first two are still null if no graph was ever computed directly. Saved plans are not tracked
// here and have to be freed separately.
static void nabla_backend_cpu_free(nabla_backend_t backend) {
    auto * ctx = static_cast<nabla_backend_cpu_context *>(backend->context);
    nabla_aligned_free(ctx->work_data);
    nabla_threadpool_free(ctx->own_pool);
    delete ctx;
    delete backend;
}

static nabla_backend_graph_plan_t nabla_backend_cpu_graph_plan_create(nabla_backend_t backend, const struct nabla_cgraph * cgraph) {
    auto * ctx = static_cast<nabla_backend_cpu_context *>(backend->context);

    auto * plan = new (std::nothrow) nabla_backend_plan_cpu;
    if (plan == nullptr) {
        return nullptr;
    }
    // Passes the attached pool or null, and never own_pool, because a later computation with more
    // threads may free own_pool while this plan still exists.
    plan->cplan  = nabla_graph_plan(cgraph, ctx->n_threads, ctx->threadpool);
    plan->cgraph = *cgraph;   // node and leaf arrays stay the caller's

    // The plan gets a buffer of its own instead of borrowing the context's, which the next direct
    // computation may free in order to grow it.
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data = static_cast<uint8_t *>(nabla_cpu_work_buffer_alloc(plan->cplan.work_size));
        if (plan->cplan.work_data == nullptr) {
            delete plan;
            return nullptr;
        }
    }

    // These settings are copied when the plan is made. Later calls to the setters change new plans
    // and direct computations, but not this one.
    plan->cplan.abort_callback      = ctx->abort_callback;
    plan->cplan.abort_callback_data = ctx->abort_callback_data;
    plan->cplan.use_ref             = ctx->use_ref;
    return plan;
}

// Accepts a null plan, which is what creation returns on failure. The scratch buffer goes first
// because its address is stored in the plan.
static void nabla_backend_cpu_graph_plan_free(nabla_backend_t backend, nabla_backend_graph_plan_t plan) {
    NABLA_UNUSED(backend);
    auto * cpu_plan = static_cast<nabla_backend_plan_cpu *>(plan);
    if (cpu_plan == nullptr) {
        return;
    }
    nabla_aligned_free(cpu_plan->cplan.work_data);
    delete cpu_plan;
}

// Can be called repeatedly on one plan, reusing its scratch buffer each time. Unlike the free
// function it needs a non-null plan.
static enum nabla_status nabla_backend_cpu_graph_plan_compute(nabla_backend_t backend, nabla_backend_graph_plan_t plan) {
    NABLA_UNUSED(backend);
    auto * cpu_plan = static_cast<nabla_backend_plan_cpu *>(plan);
    return (enum nabla_status) nabla_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
}

// The attached pool, else the backend's own one, made again only for more threads than it has (a
// team takes the first workers of a larger pool; null when it cannot be made: the computation then
// makes its own). Only for computations that end before the call returns: a plan kept for later
// must not hold a pool a larger thread count frees.
static struct nabla_threadpool * nabla_backend_cpu_pool(nabla_backend_cpu_context * ctx) {
    // An attached pool wins over the own one. With fewer than one thread no pool is made, and the
    // result is null unless one is attached.
    if (ctx->threadpool != nullptr || ctx->n_threads < 1) {
        return ctx->threadpool;
    }
    // With 4 threads a pool of 4 is made; going down to 2 keeps it, going up to 8 frees it and
    // makes one of 8, and returning to 4 keeps the 8.
    if (ctx->own_pool == nullptr || ctx->own_pool_threads < ctx->n_threads) {
        nabla_threadpool_free(ctx->own_pool);
        struct nabla_threadpool_params p = nabla_threadpool_params_default(ctx->n_threads);
        ctx->own_pool = nabla_threadpool_new(&p);
        // Recording 0 after a failure keeps the count in step with the null pointer; the next
        // computation then tries again.
        ctx->own_pool_threads = ctx->own_pool != nullptr ? ctx->n_threads : 0;
    }
    return ctx->own_pool;
}

static enum nabla_status nabla_backend_cpu_graph_compute(nabla_backend_t backend, struct nabla_cgraph * cgraph) {
    auto * ctx = static_cast<nabla_backend_cpu_context *>(backend->context);

    // Planning comes first because it determines how much scratch memory the graph needs. The plan
    // lives only for this call, which is what allows it to use own_pool.
    struct nabla_cplan cplan = nabla_graph_plan(cgraph, ctx->n_threads, nabla_backend_cpu_pool(ctx));

    // Needs of 100, 300 and then 200 bytes allocate twice and leave a capacity of 300, so repeated
    // graphs of similar size soon stop allocating.
    if (ctx->work_size < cplan.work_size) {
        // grows only; the old contents need not survive
        nabla_aligned_free(ctx->work_data);
        ctx->work_data = static_cast<uint8_t *>(nabla_cpu_work_buffer_alloc(cplan.work_size));
        if (ctx->work_data == nullptr) {
            // The old buffer is already gone at this point. Resetting the capacity stops a later,
            // smaller graph from passing the size check with a null buffer.
            ctx->work_size = 0;
            return NABLA_STATUS_ALLOC_FAILED;
        }
        ctx->work_size = cplan.work_size;
    }
    cplan.work_data = ctx->work_data;

    cplan.abort_callback      = ctx->abort_callback;
    cplan.abort_callback_data = ctx->abort_callback_data;
    cplan.use_ref             = ctx->use_ref;

    return (enum nabla_status) nabla_graph_compute(cgraph, &cplan);
}

// Entries are matched by position, so their order must follow the declaration of nabla_backend_i.
// The null async and event entries agree with the capabilities the device reports.
static const struct nabla_backend_i nabla_backend_cpu_i = {
    /* .get_name            = */ nabla_backend_cpu_get_name,
    /* .free                = */ nabla_backend_cpu_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nabla_backend_cpu_graph_plan_create,
    /* .graph_plan_free     = */ nabla_backend_cpu_graph_plan_free,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ nabla_backend_cpu_graph_plan_compute,
    /* .graph_compute       = */ nabla_backend_cpu_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

nabla_backend_t nabla_backend_cpu_init(void) {
    nabla_cpu_init();

    // The struct has no default member initializers and this form of new leaves its fields
    // indeterminate, so every field must be set below. A field added to the struct needs a line
    // here too.
    auto * ctx = new (std::nothrow) nabla_backend_cpu_context;
    if (ctx == nullptr) {
        return nullptr;
    }
    // The thread count used until nabla_backend_set_n_threads is called; it does not depend on the
    // number of processors.
    ctx->n_threads           = 4;
    ctx->threadpool          = nullptr;
    ctx->own_pool = nullptr;
    ctx->own_pool_threads = 0;
    ctx->work_data           = nullptr;
    ctx->work_size           = 0;
    ctx->abort_callback      = nullptr;
    ctx->abort_callback_data = nullptr;
    ctx->use_ref             = false;

    auto * backend = new (std::nothrow) nabla_backend;
    if (backend == nullptr) {
        // The context has no owner yet, so it must be deleted here when the backend object cannot
        // be allocated.
        delete ctx;
        return nullptr;
    }
    backend->guid    = nabla_backend_cpu_guid();
    backend->iface   = nabla_backend_cpu_i;
    // Index 0 is the only one the registry accepts. The device is a shared static object, so all
    // CPU backends point to the same one.
    backend->device  = nabla_backend_reg_dev_get(nabla_backend_cpu_reg(), 0);
    backend->context = ctx;
    return backend;
}

// Recognizes the backend by its GUID and answers false for null. The setters below assert on it
// before casting the context, as that cast is valid only for backends made by
// nabla_backend_cpu_init.
bool nabla_backend_is_cpu(nabla_backend_t backend) {
    return backend != nullptr && nabla_guid_matches(backend->guid, nabla_backend_cpu_guid());
}

void nabla_backend_set_n_threads(nabla_backend_t backend_cpu, int n_threads) {
    NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu));
    // Only stores the number. The backend's own pool is adjusted at the next direct computation,
    // so changing the count back and forth in between costs nothing.
    static_cast<nabla_backend_cpu_context *>(backend_cpu->context)->n_threads = n_threads;
}

// Passing null detaches the pool, and direct computations go back to the backend's own one. An
// attached pool stays the caller's and must outlive its use by this backend and by plans made
// while it was attached.
void nabla_backend_cpu_set_threadpool(nabla_backend_t backend_cpu, struct nabla_threadpool * threadpool) {
    NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu));
    // A previously attached pool is left as it is: OpenMP workers have nothing to pause.
    static_cast<nabla_backend_cpu_context *>(backend_cpu->context)->threadpool = threadpool;
}

void nabla_backend_set_abort_callback(nabla_backend_t backend_cpu, nabla_abort_callback abort_callback, void * abort_callback_data) {
    NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu));
    auto * ctx = static_cast<nabla_backend_cpu_context *>(backend_cpu->context);
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void nabla_backend_cpu_set_use_ref(nabla_backend_t backend_cpu, bool use_ref) {
    NABLA_ASSERT(nabla_backend_is_cpu(backend_cpu));
    static_cast<nabla_backend_cpu_context *>(backend_cpu->context)->use_ref = use_ref;
}

//
// Device
//

struct nabla_backend_cpu_device_context {
    std::string description = "CPU";
};

// Shared by all users of the device. The description holds "CPU" until the registry first hands
// out the device and replaces it with the processor name.
static nabla_backend_cpu_device_context g_cpu_device_ctx;

static const char * nabla_backend_cpu_device_get_name(nabla_backend_dev_t dev) {
    NABLA_UNUSED(dev);
    return "CPU";
}

// The pointer refers to the string inside the device context. It stays valid because the registry
// sets that string just once, before it returns the device.
static const char * nabla_backend_cpu_device_get_description(nabla_backend_dev_t dev) {
    return static_cast<nabla_backend_cpu_device_context *>(dev->context)->description.c_str();
}

static void nabla_backend_cpu_device_get_memory(nabla_backend_dev_t dev, size_t * free, size_t * total) {
    NABLA_UNUSED(dev);
    nabla_cpu_memory_status(free, total);
}

static enum nabla_backend_dev_type nabla_backend_cpu_device_get_type(nabla_backend_dev_t dev) {
    NABLA_UNUSED(dev);
    return NABLA_BACKEND_DEVICE_TYPE_CPU;
}

static void nabla_backend_cpu_device_get_props(nabla_backend_dev_t dev, struct nabla_backend_dev_props * props) {
    props->name        = nabla_backend_cpu_device_get_name(dev);
    props->description = nabla_backend_cpu_device_get_description(dev);
    nabla_backend_cpu_device_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = nabla_backend_cpu_device_get_type(dev);
    // These flags must agree with the interface table below: no host buffer type and no event
    // functions there, but a function for wrapping host memory.
    props->caps = {
        /* .async                = */ false,
        /* .host_buffer          = */ false,
        /* .buffer_from_host_ptr = */ true,
        /* .events               = */ false,
        /* .mmap                 = */ true,
    };
}

static nabla_backend_t nabla_backend_cpu_device_init_backend(nabla_backend_dev_t dev, const char * params) {
    NABLA_UNUSED(dev);
    NABLA_UNUSED(params);
    return nabla_backend_cpu_init();
}

static nabla_backend_buffer_type_t nabla_backend_cpu_device_get_buffer_type(nabla_backend_dev_t dev) {
    NABLA_UNUSED(dev);
    return nabla_backend_cpu_buffer_type();
}

// Wraps memory the caller already has. The limit on tensor size is ignored, as one buffer covers
// the whole range.
static nabla_backend_buffer_t nabla_backend_cpu_device_buffer_from_host_ptr(nabla_backend_dev_t dev, void * ptr, size_t size,
                                                                            size_t max_tensor_size) {
    NABLA_UNUSED(dev);
    NABLA_UNUSED(max_tensor_size);
    return nabla_backend_cpu_buffer_from_ptr(ptr, size);
}

// Types whose CPU traits have no from-float converter (made only by the offline quantizers).
static bool nabla_cpu_type_lacks_from_float(enum nabla_type type) {
    // Consulted for copies and row writes, where the destination type decides whether values can
    // be converted. A new type without a converter must be added here, or those operations would
    // be reported as supported.
    switch (type) {
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS:
            return true;
        default:
            return false;
    }
}

// Answers in stages, and the order matters: operations that compute nothing, then the MXFP8
// limits, then extra buffer types, then rules for single operations. The first stage that applies
// settles the answer.
static bool nabla_backend_cpu_device_supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) {
    const struct nabla_tensor * src0 = op->src[0];
    const struct nabla_tensor * src1 = op->src[1];

    // These only describe or reinterpret existing data, so they pass whatever their types and
    // buffers. The sources may be null here; they are not dereferenced before this point.
    if (op->op == NABLA_OP_NONE || op->op == NABLA_OP_RESHAPE || op->op == NABLA_OP_VIEW ||
        op->op == NABLA_OP_PERMUTE || op->op == NABLA_OP_TRANSPOSE) {
        return true;
    }

    // MXFP8 is accepted in one place only, as the first source of GET_ROWS. A result of that type,
    // or any other source of it, is refused.
    if (op->type == NABLA_TYPE_MXFP8) {
        return false;
    }
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        if (op->src[i] != nullptr && op->src[i]->type == NABLA_TYPE_MXFP8 &&
            !(op->op == NABLA_OP_GET_ROWS && i == 0)) {
            return false;
        }
    }

    // weights held by an extra buffer type are that buffer type's to answer for
    for (int i = 0; i < 4; i++) {
        const struct nabla_tensor * src = op->src[i];
        // The first source held by an extra buffer type decides alone, even when its answer is no,
        // and the general rules below are then skipped. The cast of the context relies on the
        // identity check having found the type in the extra list.
        if (src != nullptr && src->buffer != nullptr && nabla_backend_cpu_is_extra_buffer_type(src->buffer->buft)) {
            auto * extra = static_cast<nabla::cpu::extra_buffer_type *>(src->buffer->buft->context);
            return extra->supports_op(dev, op);
        }
    }

    switch (op->op) {
        case NABLA_OP_MUL_MAT: {
            // With this parameter set and F32 for both src0 and the result, F16 is accepted for
            // src1 without consulting vec_dot_type.
            if (op->op_params[1] == 1 && src0->type == NABLA_TYPE_F32 && op->type == NABLA_TYPE_F32) {
                return src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16;
            }
            // The type of src0 selects the type its dot product wants for the other operand. F32
            // is accepted for src1 in every case, as is that wanted type itself. F16 and BF16 pass
            // only if the wanted type is F32, so an F16 src1 is refused when src0 wants a
            // quantized partner.
            const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
            return src1->type == NABLA_TYPE_F32 || src1->type == vec_dot_type ||
                   ((src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_BF16) && vec_dot_type == NABLA_TYPE_F32);
        }
        // An F32 src0 has no shape condition here, while F16 and quantized ones must match src1 in
        // the two outer dimensions. With ne[2] of 1 against 8, F32 passes and F16 is refused.
        case NABLA_OP_OUT_PROD:
            return src1->type == NABLA_TYPE_F32 && op->type == NABLA_TYPE_F32 &&
                   (src0->type == NABLA_TYPE_F32 ||
                    ((src0->type == NABLA_TYPE_F16 || nabla_is_quantized(src0->type)) &&
                     src0->ne[2] == src1->ne[2] && src0->ne[3] == src1->ne[3]));
        case NABLA_OP_CPY:
        case NABLA_OP_SET_ROWS:
            // op->type is the destination type; the source type is not examined here.
            return !nabla_cpu_type_lacks_from_float(op->type);
        case NABLA_OP_GET_ROWS_BACK:
            return src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16;
        case NABLA_OP_SOFT_MAX_BACK: {
            if (src0->type != NABLA_TYPE_F32 || src1->type != NABLA_TYPE_F32) {
                return false;
            }
            float max_bias;
            // The parameter slot holds the raw bits of a float. Copying the bytes recovers the
            // value, where an ordinary conversion would turn the bit pattern into a large number.
            memcpy(&max_bias, &op->op_params[1], sizeof(float));
            return max_bias == 0.0f;
        }
        case NABLA_OP_IM2COL_BACK:
            return src0->type == NABLA_TYPE_F32 && (src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16);
        case NABLA_OP_CONV_2D:
            return nabla_is_contiguous(src0);
        case NABLA_OP_SSM_SCAN:
            // When the first parameter is not 1, src[3] must exist and have a first dimension of
            // 1; the null test has to come before the access.
            return op->op_params[0] == 1 || (op->src[3] != nullptr && op->src[3]->ne[0] == 1);
        default:
            // Operations without a case are reported as supported, so a new operation with type or
            // shape limits needs its own case.
            return true;
    }
}

// Extra buffer types are accepted by identity, even if they do not report themselves as host
// memory.
static bool nabla_backend_cpu_device_supports_buft(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(dev);
    return nabla_backend_buft_is_host(buft) || nabla_backend_cpu_is_extra_buffer_type(buft);
}

static const struct nabla_backend_device_i nabla_backend_cpu_device_i = {
    /* .get_name             = */ nabla_backend_cpu_device_get_name,
    /* .get_description      = */ nabla_backend_cpu_device_get_description,
    /* .get_memory           = */ nabla_backend_cpu_device_get_memory,
    /* .get_type             = */ nabla_backend_cpu_device_get_type,
    /* .get_props            = */ nabla_backend_cpu_device_get_props,
    /* .init_backend         = */ nabla_backend_cpu_device_init_backend,
    /* .get_buffer_type      = */ nabla_backend_cpu_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ nabla_backend_cpu_device_buffer_from_host_ptr,
    /* .supports_op          = */ nabla_backend_cpu_device_supports_op,
    /* .supports_buft        = */ nabla_backend_cpu_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

//
// Registry
//

static const char * nabla_backend_cpu_reg_get_name(nabla_backend_reg_t reg) {
    NABLA_UNUSED(reg);
    return "CPU";
}

static size_t nabla_backend_cpu_reg_get_device_count(nabla_backend_reg_t reg) {
    NABLA_UNUSED(reg);
    return 1;
}

static nabla_backend_dev_t nabla_backend_cpu_reg_get_device(nabla_backend_reg_t reg, size_t index) {
    // Matches the device count of 1 reported above; the two must change together.
    NABLA_ASSERT(index == 0);

    static std::once_flag description_once;
    // Reads the processor name once, even with concurrent callers, and before any of them receives
    // the device. Later calls skip the file access.
    std::call_once(description_once, [] { g_cpu_device_ctx.description = nabla_cpu_processor_name(); });

    static nabla_backend_device device = {
        /* .iface   = */ nabla_backend_cpu_device_i,
        /* .reg     = */ nullptr,
        /* .context = */ &g_cpu_device_ctx,
    };
    static std::once_flag reg_once;
    // The device keeps the registry passed on the first call; later calls return the same object
    // unchanged.
    std::call_once(reg_once, [reg] { device.reg = reg; });
    return &device;
}

// Looks functions up by exact name and returns null for an unknown one. The result carries no
// type, so callers must cast it back to the function's real signature. The strings are what
// callers depend on: renaming a function must not change its entry.
static void * nabla_backend_cpu_get_proc_address(nabla_backend_reg_t reg, const char * name) {
    NABLA_UNUSED(reg);
    if (name == nullptr) {
        return nullptr;
    }
    struct proc_entry {
        const char * name;
        void *       fn;
    };
    static const proc_entry procs[] = {
        { "nabla_backend_set_n_threads",       (void *) nabla_backend_set_n_threads },
        { "nabla_backend_dev_get_extra_bufts", (void *) nabla_backend_dev_get_extra_bufts },
        { "nabla_backend_get_features",        (void *) nabla_backend_get_features },
        { "nabla_backend_set_abort_callback",  (void *) nabla_backend_set_abort_callback },
        { "nabla_backend_cpu_numa_init",       (void *) nabla_numa_init },
        { "nabla_backend_cpu_is_numa",         (void *) nabla_is_numa },
        { "nabla_backend_cpu_set_use_ref",     (void *) nabla_backend_cpu_set_use_ref },
        { "nabla_threadpool_new",              (void *) nabla_threadpool_new },
        { "nabla_threadpool_free",             (void *) nabla_threadpool_free },
        { "nabla_backend_cpu_set_threadpool",  (void *) nabla_backend_cpu_set_threadpool },
    };
    for (const proc_entry & p : procs) {
        if (strcmp(p.name, name) == 0) {
            return p.fn;
        }
    }
    return nullptr;
}

static const struct nabla_backend_reg_i nabla_backend_cpu_reg_i = {
    /* .get_name         = */ nabla_backend_cpu_reg_get_name,
    /* .get_device_count = */ nabla_backend_cpu_reg_get_device_count,
    /* .get_device       = */ nabla_backend_cpu_reg_get_device,
    /* .get_proc_address = */ nabla_backend_cpu_get_proc_address,
};

nabla_backend_reg_t nabla_backend_cpu_reg(void) {
    // Also called when a backend is created and when the feature list is built, so initialization
    // happens whichever of these entry points is used first.
    nabla_cpu_init();

    static struct nabla_backend_reg reg = {
        /* .api_version = */ NABLA_BACKEND_API_VERSION,
        /* .iface       = */ nabla_backend_cpu_reg_i,
        /* .context     = */ nullptr,
    };
    return &reg;
}
