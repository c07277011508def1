/*
 * Implements a device that presents itself as a GPU while its memory and computation are those of
 * the host CPU. The constructor fills the function tables of a buffer type, a registry and a
 * device, and their context pointers lead callbacks back to the owning object, where allocation
 * and compute statistics gather. Initialising the device yields a backend that owns a CPU backend
 * and passes graphs on to it after recording them. When a communicator state is supplied, the
 * registry also resolves three entry points by name that sum f32 tensors across backends.
 */
#include "meta-fake-dev.h"

#include "nabla-cpu.h"

#include <cstring>

namespace tarn_test {

struct mfd_backend_ctx {
    meta_fake_dev * dev;
    nabla_backend_t cpu;
};

static meta_fake_dev * mfd_of_dev(nabla_backend_dev_t dev) { return (meta_fake_dev *) dev->context; }
static mfd_backend_ctx * mfd_of(nabla_backend_t backend) { return (mfd_backend_ctx *) backend->context; }

// ---- buffer type ----

static const char * mfd_buft_name(nabla_backend_buffer_type_t buft) {
    return ((meta_fake_dev *) buft->context)->name.c_str();
}

static nabla_backend_buffer_t mfd_buft_alloc(nabla_backend_buffer_type_t buft, size_t size) {
    meta_fake_dev * d = (meta_fake_dev *) buft->context;
    // Only successes advance the counter, so once the limit is reached every later request fails
    // too. With fail_alloc_after = 2 the first two allocations succeed and the third returns null;
    // 0 refuses the very first, and a negative value disables the check.
    if (d->fail_alloc_after >= 0 && d->stats.allocs >= d->fail_alloc_after) {
        return nullptr;
    }
    // Small requests are raised to 64 bytes, so even a size of 0 asks for real memory. The size
    // field is then set back to what the caller asked for: a request for 10 allocates 64 but
    // reports 10.
    nabla_backend_buffer_t b = nabla_backend_cpu_buffer_type_alloc_buffer(buft, size < 64 ? 64 : size);
    if (b != nullptr) {
        b->size = size;
        d->stats.allocs++;
    }
    return b;
}

static size_t mfd_buft_alignment(nabla_backend_buffer_type_t) { return 32; }
static bool   mfd_buft_is_host(nabla_backend_buffer_type_t) { return false; }

// ---- backend ----

static const char * mfd_name(nabla_backend_t backend) { return mfd_of(backend)->dev->name.c_str(); }

static void mfd_free(nabla_backend_t backend) {
    mfd_backend_ctx * c = mfd_of(backend);
    // The CPU backend was created by mfd_dev_init for this backend alone, so it is released here.
    // The device belongs to the test and stays alive, along with its statistics.
    nabla_backend_free(c->cpu);
    delete c;
    delete backend;
}

static void mfd_set_async(nabla_backend_t, struct nabla_tensor * t, const void * data, size_t offset, size_t size) {
    memcpy((char *) t->data + offset, data, size);
}

static void mfd_get_async(nabla_backend_t, const struct nabla_tensor * t, void * data, size_t offset, size_t size) {
    memcpy(data, (const char *) t->data + offset, size);
}

static bool mfd_cpy_async(nabla_backend_t, nabla_backend_t, const struct nabla_tensor * src, struct nabla_tensor * dst) {
    if (src->data == nullptr || dst->data == nullptr) {
        return false;
    }
    // Raw bytes are copied with the count taken from src, so dst must have the same layout and at
    // least as much room.
    memcpy(dst->data, src->data, nabla_nbytes(src));
    return true;
}

static void mfd_synchronize(nabla_backend_t) {}

static enum nabla_status mfd_graph_compute(nabla_backend_t backend, struct nabla_cgraph * graph) {
    mfd_backend_ctx * c = mfd_of(backend);
    // Recording comes before the CPU backend runs, so a graph whose computation fails is counted
    // as well.
    c->dev->stats.computes++;
    c->dev->stats.compute_sizes.push_back(graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; i++) {
        const struct nabla_tensor * n = graph->nodes[i];
        // compute_sizes counts all nodes, while this list leaves out unflagged nodes and those
        // that only reinterpret existing data. A graph of a view, a flagged addition and an
        // unflagged one records size 3 but a single name.
        if ((n->flags & NABLA_TENSOR_FLAG_COMPUTE) && n->op != NABLA_OP_NONE && n->op != NABLA_OP_VIEW &&
            n->op != NABLA_OP_RESHAPE && n->op != NABLA_OP_PERMUTE && n->op != NABLA_OP_TRANSPOSE) {
            c->dev->stats.computed.push_back(n->name);
        }
    }
    return nabla_backend_graph_compute_async(c->cpu, graph);
}

// ---- device ----

static const char * mfd_dev_name(nabla_backend_dev_t dev) { return mfd_of_dev(dev)->name.c_str(); }
static const char * mfd_dev_description(nabla_backend_dev_t dev) { return mfd_of_dev(dev)->name.c_str(); }
// The unsigned literals matter: 2u << 30 is 2147483648, which does not fit a signed 32-bit int.
static void mfd_dev_memory(nabla_backend_dev_t, size_t * free, size_t * total) { *free = 1u << 30; *total = 2u << 30; }
static enum nabla_backend_dev_type mfd_dev_type(nabla_backend_dev_t) { return NABLA_BACKEND_DEVICE_TYPE_GPU; }

static void mfd_dev_props(nabla_backend_dev_t dev, struct nabla_backend_dev_props * props) {
    props->name = mfd_dev_name(dev);
    props->description = mfd_dev_description(dev);
    mfd_dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = NABLA_BACKEND_DEVICE_TYPE_GPU;
    props->device_id = nullptr;
    props->caps.async = true;
    props->caps.host_buffer = false;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events = false;
    props->caps.mmap = false;
}

static nabla_guid mfd_guid = { 0x6d, 0x65, 0x74, 0x61, 0x2d, 0x66, 0x61, 0x6b, 0x65, 0x2d, 0x64, 0x65, 0x76, 0x00, 0x00, 0x01 };

static nabla_backend_t mfd_dev_init(nabla_backend_dev_t dev, const char *) {
    nabla_backend_t cpu = nabla_backend_cpu_init();
    if (cpu == nullptr) {
        return nullptr;
    }
    nabla_backend_set_n_threads(cpu, 2);
    // Value-initialising the table leaves the slots not assigned below null.
    nabla_backend_i iface = {};
    iface.get_name = mfd_name;
    iface.free = mfd_free;
    iface.set_tensor_async = mfd_set_async;
    iface.get_tensor_async = mfd_get_async;
    iface.cpy_tensor_async = mfd_cpy_async;
    iface.synchronize = mfd_synchronize;
    iface.graph_compute = mfd_graph_compute;
    return new nabla_backend{ &mfd_guid, iface, dev, new mfd_backend_ctx{ mfd_of_dev(dev), cpu } };
}

static nabla_backend_buffer_type_t mfd_dev_buft(nabla_backend_dev_t dev) { return mfd_of_dev(dev)->buft(); }
static bool mfd_dev_supports_op(nabla_backend_dev_t, const struct nabla_tensor *) { return true; }
// Pointer identity decides, so the buffer type of another fake device is refused although it has
// the same functions.
static bool mfd_dev_supports_buft(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft) { return buft == mfd_of_dev(dev)->buft(); }

// ---- communicator: sums f32 tensors through host memory ----

struct mfd_comm {
    std::vector<nabla_backend_t> backends;
    meta_fake_comm_state * state;
};

static void * mfd_comm_init(nabla_backend_t * backends, int n) {
    // Only the first backend's device is asked for the communicator state, so n must be at least 1
    // and the devices taking part should share one state.
    meta_fake_dev * d = mfd_of(backends[0])->dev;
    if (d->comm == nullptr || !d->comm->offered) {
        return nullptr;
    }
    return new mfd_comm{ std::vector<nabla_backend_t>(backends, backends + n), d->comm };
}

static bool mfd_comm_allreduce(void * comm, struct nabla_tensor ** tensors) {
    mfd_comm * c = (mfd_comm *) comm;
    // Declined calls are counted too, since the counter moves before the answer is checked.
    c->state->calls++;
    if (!c->state->answer) {
        return false;
    }
    // The element count comes from the first tensor alone. The caller passes one tensor per
    // backend, each with the same number of elements.
    const int64_t n = nabla_nelements(tensors[0]);
    std::vector<float> sum(n, 0.0f);
    // All tensors are checked before any is written, so a refusal leaves their data as it was.
    for (size_t j = 0; j < c->backends.size(); j++) {
        if (tensors[j]->type != NABLA_TYPE_F32 || !nabla_is_contiguous(tensors[j])) {
            return false;
        }
    }
    for (size_t j = 0; j < c->backends.size(); j++) {
        const float * p = (const float *) tensors[j]->data;
        for (int64_t i = 0; i < n; i++) {
            sum[i] += p[i];
        }
    }
    // Writing starts only after the whole sum is ready. Inputs {1, 2} and {10, 20} both end as
    // {11, 22}.
    for (size_t j = 0; j < c->backends.size(); j++) {
        memcpy(tensors[j]->data, sum.data(), n * sizeof(float));
    }
    return true;
}

static void mfd_comm_free(void * comm) { delete (mfd_comm *) comm; }

static const char * mfd_reg_name(nabla_backend_reg_t) { return "META_FAKE"; }
static size_t mfd_reg_count(nabla_backend_reg_t) { return 0; }
static nabla_backend_dev_t mfd_reg_get(nabla_backend_reg_t, size_t) { return nullptr; }
// The functions travel as void pointers, so the caller must cast each back to its exact signature.
static void * mfd_reg_proc(nabla_backend_reg_t, const char * name) {
    if (strcmp(name, "nabla_backend_comm_init") == 0) return (void *) mfd_comm_init;
    if (strcmp(name, "nabla_backend_comm_allreduce_tensor") == 0) return (void *) mfd_comm_allreduce;
    if (strcmp(name, "nabla_backend_comm_free") == 0) return (void *) mfd_comm_free;
    return nullptr;
}

meta_fake_dev::meta_fake_dev(const std::string & name_, meta_fake_comm_state * comm_) : name(name_), comm(comm_) {
    // Zeroing first makes every slot that is not assigned afterwards a null pointer.
    memset(&buft_, 0, sizeof(buft_));
    buft_.iface.get_name = mfd_buft_name;
    buft_.iface.alloc_buffer = mfd_buft_alloc;
    buft_.iface.get_alignment = mfd_buft_alignment;
    buft_.iface.is_host = mfd_buft_is_host;
    buft_.device = &device_;
    buft_.context = this;

    memset(&reg_, 0, sizeof(reg_));
    reg_.api_version = NABLA_BACKEND_API_VERSION;
    reg_.iface.get_name = mfd_reg_name;
    reg_.iface.get_device_count = mfd_reg_count;
    reg_.iface.get_device = mfd_reg_get;
    reg_.iface.get_proc_address = mfd_reg_proc;
    reg_.context = this;

    memset(&device_, 0, sizeof(device_));
    device_.iface.get_name = mfd_dev_name;
    device_.iface.get_description = mfd_dev_description;
    device_.iface.get_memory = mfd_dev_memory;
    device_.iface.get_type = mfd_dev_type;
    device_.iface.get_props = mfd_dev_props;
    device_.iface.init_backend = mfd_dev_init;
    device_.iface.get_buffer_type = mfd_dev_buft;
    device_.iface.supports_op = mfd_dev_supports_op;
    device_.iface.supports_buft = mfd_dev_supports_buft;
    // Without a communicator state the device has no registry at all, so the entry points cannot
    // be looked up through it.
    device_.reg = comm_ != nullptr ? &reg_ : nullptr;
    device_.context = this;
}

meta_fake_dev::~meta_fake_dev() = default;

} // namespace tarn_test
