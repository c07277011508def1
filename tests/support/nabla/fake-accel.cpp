/*
 * Implements the backend, device, buffer type and registry slots of a fake accelerator as free
 * functions that find their fake_accel through the context pointer. The constructor wires these
 * slots according to the config, leaving optional ones null when a feature is off. Work flows from
 * the device to streams made by fa_dev_init, and from their graph_compute to the delegate, while
 * each step updates the one stats object they share. Because devices, streams and buffers point
 * back into the fake, it must outlive them. A separate wrapper at the end counts syncs and
 * computes for an arbitrary inner backend.
 */
#include "fake-accel.h"
#include "ref-backend.h"

#include "nabla-backend-reg.h"

#include <cstdlib>
#include <cstring>

namespace tarn_test {

// These operations need no computing, so the fake accepts them whatever its config says and leaves
// them out of the list of computed names.
static bool fa_is_view_op(enum nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW ||
           op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
}

static fake_accel * fa_of_dev(nabla_backend_dev_t dev) { return (fake_accel *) dev->context; }
// Valid only for backends whose context is a fake_accel: the fake's own one and the streams copied
// from it. A counting wrapper carries a counting_ctx there instead.
static fake_accel * fa_of(nabla_backend_t backend) { return (fake_accel *) backend->context; }

// all_ops only skips the check against the configured set; the delegate still has the last word.
// any_op skips both, so it also says yes to operations the delegate cannot run.
bool fake_accel::supports(const struct nabla_tensor * node) const {
    if (fa_is_view_op(node->op) || config_.any_op) {
        return true;
    }
    if (!config_.all_ops && config_.ops.count(node->op) == 0) {
        return false;
    }
    return nabla_backend_supports_op(delegate_, node);
}

// ---- buffer type: host memory behind a non-host type ----

static const char * fa_buft_name(nabla_backend_buffer_type_t buft) {
    return ((fake_accel *) buft->context)->config_.name.c_str();
}

static nabla_backend_buffer_t fa_buft_alloc(nabla_backend_buffer_type_t buft, size_t size) {
    fake_accel * fa = (fake_accel *) buft->context;
    // A refused allocation returns before the counter, so buffers_allocated holds only the
    // attempts that got this far.
    if (fa->config_.fail_alloc) {
        return nullptr;
    }
    fa->stats.buffers_allocated++;
    // the host buffer operations work on any memory; only the type says "not host"
    return nabla_backend_cpu_buffer_type_alloc_buffer(buft, size == 0 ? 1 : size);
}

static size_t fa_buft_alignment(nabla_backend_buffer_type_t) { return 32; }
static bool   fa_buft_is_host(nabla_backend_buffer_type_t) { return false; }

// ---- host buffer type: unaligned bases, guard bytes after the end ----

static const size_t FA_GUARD = 4096;
static const uint8_t FA_GUARD_BYTE = 0xA5;

// One host allocation, laid out as raw, then the base offset, then size usable bytes, then
// FA_GUARD guard bytes. Users see base, but only raw may be passed to free.
struct fa_host_block {
    fake_accel * fa;
    uint8_t * raw;
    uint8_t * base;
    size_t size;
};

static const char * fa_host_buft_name(nabla_backend_buffer_type_t) { return "FACC_Host"; }

// Overruns are found only here, when the buffer is released, so a test must free its host buffers
// before it reads host_overruns. The loop stops at the first changed byte, which makes the counter
// a number of damaged buffers and not of damaged bytes.
static void fa_host_free(nabla_backend_buffer_t buffer) {
    fa_host_block * b = (fa_host_block *) buffer->context;
    for (size_t i = 0; i < FA_GUARD; i++) {
        if (b->base[b->size + i] != FA_GUARD_BYTE) {
            b->fa->stats.host_overruns++;
            break;
        }
    }
    free(b->raw);
    delete b;
}

static void * fa_host_base(nabla_backend_buffer_t buffer) { return ((fa_host_block *) buffer->context)->base; }

static nabla_backend_buffer_t fa_host_alloc(nabla_backend_buffer_type_t buft, size_t size) {
    fake_accel * fa = (fake_accel *) buft->context;
    if (fa->config_.fail_host_alloc) {
        return nullptr;
    }
    const size_t off = fa->config_.host_base_offset;
    // aligned_alloc wants a size that is a multiple of the alignment, so the sum is rounded up to
    // whole 4096-byte pages. With off 1 and size 100, 1 + 100 + 4096 = 4197 bytes are needed and
    // 8192 are taken.
    uint8_t * raw = (uint8_t *) aligned_alloc(4096, (off + size + FA_GUARD + 4095) / 4096 * 4096);
    if (raw == nullptr) {
        return nullptr;
    }
    fa->stats.host_buffers_allocated++;
    // The default offset of 1 makes base an odd address, so code that assumes aligned host memory
    // is put to the test.
    fa_host_block * b = new fa_host_block{fa, raw, raw + off, size};
    memset(b->base + size, FA_GUARD_BYTE, FA_GUARD);
    nabla_backend_buffer_i iface = {};
    iface.free_buffer = fa_host_free;
    iface.get_base = fa_host_base;
    iface.memset_tensor = nabla_backend_cpu_buffer_memset_tensor;
    iface.set_tensor = nabla_backend_cpu_buffer_set_tensor;
    iface.get_tensor = nabla_backend_cpu_buffer_get_tensor;
    return nabla_backend_buffer_init(buft, iface, b, size);
}

// An alignment of 1 agrees with the shifted base: the type promises nothing that fa_host_alloc
// does not keep.
static size_t fa_host_alignment(nabla_backend_buffer_type_t) { return 1; }
static bool fa_host_is_host(nabla_backend_buffer_type_t) { return true; }

// ---- buffers over the caller's host memory ----

static void * fa_ptr_base(nabla_backend_buffer_t buffer) { return buffer->context; }

// The caller's pointer itself becomes the buffer context, and free_buffer stays null because the
// memory still belongs to the caller. The buffer gets the fake's main type, so it counts as
// non-host although it lies in host memory.
static nabla_backend_buffer_t fa_dev_buffer_from_host_ptr(nabla_backend_dev_t dev, void * ptr, size_t size, size_t) {
    fake_accel * fa = (fake_accel *) dev->context;
    fa->stats.host_ptr_buffers++;
    nabla_backend_buffer_i iface = {};
    iface.get_base = fa_ptr_base;
    iface.memset_tensor = nabla_backend_cpu_buffer_memset_tensor;
    iface.set_tensor = nabla_backend_cpu_buffer_set_tensor;
    iface.get_tensor = nabla_backend_cpu_buffer_get_tensor;
    return nabla_backend_buffer_init(fa->buft(), iface, ptr, size);
}

// ---- backend ----

static const char * fa_name(nabla_backend_t backend) { return fa_of(backend)->config_.name.c_str(); }
// Deletes just the stream's own struct. The context is the shared fake_accel, which other streams
// and the device still use.
static void fa_free(nabla_backend_t backend) { delete backend; }

// The copy is finished before the call returns; only the slot is called asynchronous. The source
// pointer is logged as an address for tests to compare, and the data behind it may be gone by the
// time the log is read.
static void fa_set_async(nabla_backend_t backend, struct nabla_tensor * t, const void * data, size_t offset, size_t size) {
    fa_of(backend)->stats.set_async++;
    fa_of(backend)->stats.writes.push_back({t->name, offset, size, data});
    memcpy((char *) t->data + offset, data, size);
}

static void fa_get_async(nabla_backend_t backend, const struct nabla_tensor * t, void * data, size_t offset, size_t size) {
    fa_of(backend)->stats.get_async++;
    memcpy(data, (const char *) t->data + offset, size);
}

// Work is counted on the destination's fake, so the destination backend must be one of this kind.
// Returning false when either side has no data tells the caller that nothing was copied, and such
// a call is not counted. The destination must have room for all bytes of src.
static bool fa_cpy_async(nabla_backend_t, nabla_backend_t dst_backend, const struct nabla_tensor * src, struct nabla_tensor * dst) {
    fake_accel * fa = fa_of(dst_backend);
    if (src->data == nullptr || dst->data == nullptr) {
        return false;
    }
    fa->stats.cpy_async++;
    memcpy(dst->data, src->data, nabla_nbytes(src));
    return true;
}

static void fa_synchronize(nabla_backend_t backend) { fa_of(backend)->stats.syncs++; }

// Every node is checked before the delegate sees the graph, so a refused operation means that
// nothing runs. The records made up to that point stay: for nodes A, a view and a refused B,
// compute_sizes gains 3 and computed gains only A.
static enum nabla_status fa_graph_compute(nabla_backend_t backend, struct nabla_cgraph * graph) {
    fake_accel * fa = fa_of(backend);
    fa->stats.computes++;
    fa->stats.compute_sizes.push_back(graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; i++) {
        if (!fa_is_view_op(graph->nodes[i]->op)) {
            if (!fa->supports(graph->nodes[i])) {
                return NABLA_STATUS_FAILED;
            }
            fa->stats.computed.push_back(graph->nodes[i]->name);
        }
    }
    return nabla_backend_graph_compute_async(fa->delegate_, graph);
}

static void fa_event_record(nabla_backend_t backend, nabla_backend_event_t) { fa_of(backend)->stats.event_records++; }
static void fa_event_wait(nabla_backend_t backend, nabla_backend_event_t) { fa_of(backend)->stats.event_waits++; }

// Without a callback the graph keeps its order and no dependencies are added.
static void fa_graph_optimize(nabla_backend_t backend, struct nabla_cgraph * graph, struct nabla_backend_graph_deps deps) {
    fake_accel * fa = fa_of(backend);
    if (fa->config_.optimize) {
        fa->config_.optimize(graph, deps);
    }
}

// ---- device ----

static const char * fa_dev_name(nabla_backend_dev_t dev) { return fa_of_dev(dev)->config_.name.c_str(); }
static const char * fa_dev_description(nabla_backend_dev_t dev) { return fa_of_dev(dev)->config_.description.c_str(); }
static void fa_dev_memory(nabla_backend_dev_t dev, size_t * free, size_t * total) {
    *free = fa_of_dev(dev)->config_.memory_free;
    *total = fa_of_dev(dev)->config_.memory_total;
}
static enum nabla_backend_dev_type fa_dev_type(nabla_backend_dev_t dev) { return fa_of_dev(dev)->config_.type; }

static void fa_dev_props(nabla_backend_dev_t dev, struct nabla_backend_dev_props * props) {
    fake_accel * fa = fa_of_dev(dev);
    props->name = fa_dev_name(dev);
    props->description = fa_dev_description(dev);
    fa_dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = fa->config_.type;
    props->device_id = nullptr;
    props->caps.async = fa->config_.async;
    // The capability follows host_buffer alone, while the constructor also looks at no_host_buft
    // before it fills the slot. With both set, the device claims host buffers but
    // get_host_buffer_type is null.
    props->caps.host_buffer = fa->config_.host_buffer;
    props->caps.buffer_from_host_ptr = fa->config_.buffer_from_host_ptr;
    props->caps.events = fa->config_.events;
    props->caps.mmap = false;
}

// Each call makes a stream of its own (its owner frees it); they share the fake's state.
static nabla_backend_t fa_dev_init(nabla_backend_dev_t dev, const char *) {
    fake_accel * fa = fa_of_dev(dev);
    if (fa->config_.fail_init) {
        return nullptr;
    }
    fa->stats.backends_made++;
    nabla_backend_t own = fa->backend();
    // A fresh struct with the same slots and context is needed because each owner frees its stream
    // through fa_free. Handing out the fake's own backend would leave the destructor to free it a
    // second time.
    return new nabla_backend{own->guid, own->iface, own->device, own->context};
}
static nabla_backend_buffer_type_t fa_dev_host_buft(nabla_backend_dev_t dev) { return fa_of_dev(dev)->host_buft(); }
static nabla_backend_buffer_type_t fa_dev_buft(nabla_backend_dev_t dev) { return fa_of_dev(dev)->buft(); }
static bool fa_dev_supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) { return fa_of_dev(dev)->supports(op); }
static bool fa_dev_supports_buft(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft) { return fa_of_dev(dev)->owns(buft); }
static bool fa_dev_offload_op(nabla_backend_dev_t dev, const struct nabla_tensor *) { return fa_of_dev(dev)->config_.offload; }

// The event has no state of its own: recording, waiting and synchronizing only raise counters, so
// a test sees that the calls were made but gets no ordering from them.
static nabla_backend_event_t fa_event_new(nabla_backend_dev_t dev) {
    if (fa_of_dev(dev)->config_.fail_event) {
        return nullptr;
    }
    fa_of_dev(dev)->stats.events_made++;
    return new nabla_backend_event{ dev, nullptr };
}
static void fa_event_free(nabla_backend_dev_t, nabla_backend_event_t event) { delete event; }
static void fa_event_sync(nabla_backend_dev_t dev, nabla_backend_event_t) { fa_of_dev(dev)->stats.event_syncs++; }

static nabla_guid fa_guid = { 0x66, 0x61, 0x6b, 0x65, 0x2d, 0x61, 0x63, 0x63, 0x65, 0x6c, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x00 };

// Builds the buffer types, the device and the backend with pointers to each other and to this
// object, which is why the fake cannot be copied. A null delegate makes a private reference
// backend, and own_delegate_ remembers that it must be freed here.
fake_accel::fake_accel(const fake_accel_config & config, nabla_backend_t delegate) : config_(config) {
    if (delegate == nullptr) {
        delegate_ = ref_backend_init();
        own_delegate_ = true;
    } else {
        delegate_ = delegate;
    }

    // Clearing first leaves every slot not assigned below as null instead of garbage. The address
    // of device_ can be stored already, since only its contents are filled in later.
    memset(&buft_, 0, sizeof(buft_));
    buft_.iface.get_name = fa_buft_name;
    buft_.iface.alloc_buffer = fa_buft_alloc;
    buft_.iface.get_alignment = fa_buft_alignment;
    buft_.iface.is_host = fa_buft_is_host;
    buft_.device = &device_;
    buft_.context = this;

    memset(&host_buft_, 0, sizeof(host_buft_));
    host_buft_.iface.get_name = fa_host_buft_name;
    host_buft_.iface.alloc_buffer = fa_host_alloc;
    host_buft_.iface.get_alignment = fa_host_alignment;
    host_buft_.iface.is_host = fa_host_is_host;
    host_buft_.device = &device_;
    host_buft_.context = this;

    memset(&device_, 0, sizeof(device_));
    device_.iface.get_name = fa_dev_name;
    device_.iface.get_description = fa_dev_description;
    device_.iface.get_memory = fa_dev_memory;
    device_.iface.get_type = fa_dev_type;
    device_.iface.get_props = fa_dev_props;
    device_.iface.init_backend = fa_dev_init;
    device_.iface.get_buffer_type = fa_dev_buft;
    device_.iface.supports_op = fa_dev_supports_op;
    device_.iface.supports_buft = fa_dev_supports_buft;
    device_.iface.offload_op = fa_dev_offload_op;
    if (config_.host_buffer && !config_.no_host_buft) {
        device_.iface.get_host_buffer_type = fa_dev_host_buft;
    }
    if (config_.buffer_from_host_ptr) {
        device_.iface.buffer_from_host_ptr = fa_dev_buffer_from_host_ptr;
    }
    // The device's event slots and the backend's record and wait slots depend on the same flag, so
    // both sides offer events or neither does.
    if (config_.events) {
        device_.iface.event_new = fa_event_new;
        device_.iface.event_free = fa_event_free;
        device_.iface.event_synchronize = fa_event_sync;
    }
    // The device has no registry until attach_registry runs.
    device_.reg = nullptr;
    device_.context = this;

    nabla_backend_i iface = {};
    iface.get_name = fa_name;
    iface.free = fa_free;
    if (config_.async) {
        iface.set_tensor_async = fa_set_async;
        iface.get_tensor_async = fa_get_async;
        iface.cpy_tensor_async = fa_cpy_async;
    }
    iface.synchronize = fa_synchronize;
    iface.graph_compute = fa_graph_compute;
    if (config_.events) {
        iface.event_record = fa_event_record;
        iface.event_wait = fa_event_wait;
    }
    iface.graph_optimize = fa_graph_optimize;
    backend_ = new nabla_backend{ &fa_guid, iface, &device_, this };
}

static const char * fa_reg_name(nabla_backend_reg_t reg) { return ((fake_accel *) reg->context)->config_.name.c_str(); }
static size_t fa_reg_count(nabla_backend_reg_t) { return 1; }
// The index is ignored, which is enough because fa_reg_count reports a single device.
static nabla_backend_dev_t fa_reg_dev(nabla_backend_reg_t reg, size_t) {
    return ((fake_accel *) reg->context)->device();
}
static void * fa_reg_proc(nabla_backend_reg_t, const char *) { return nullptr; }

// reg_ is a member of the fake, so the registry pointer in the device is good only as long as the
// fake lives.
void fake_accel::attach_registry() {
    memset(&reg_, 0, sizeof(reg_));
    reg_.api_version = NABLA_BACKEND_API_VERSION;
    reg_.iface.get_name = fa_reg_name;
    reg_.iface.get_device_count = fa_reg_count;
    reg_.iface.get_device = fa_reg_dev;
    reg_.iface.get_proc_address = fa_reg_proc;
    reg_.context = this;
    device_.reg = &reg_;
}

void fake_accel::register_device() {
    // This has to come first: it fills reg_ and links the device to it, and the registry is then
    // given a pointer to that same struct.
    attach_registry();
    nabla_backend_register(&reg_);
}

// A delegate passed in by the caller is left alone and stays the caller's to free. Streams from
// fa_dev_init are not tracked here, so their owners must free them earlier.
fake_accel::~fake_accel() {
    nabla_backend_free(backend_);
    if (own_delegate_) {
        nabla_backend_free(delegate_);
    }
}

// ---- counting wrapper ----

struct counting_ctx {
    // The wrapper frees inner but only borrows stats, which must stay valid until the last call
    // through the wrapper.
    nabla_backend_t inner;
    fake_accel_stats * stats;
};

static const char * cnt_name(nabla_backend_t backend) {
    return nabla_backend_name(((counting_ctx *) backend->context)->inner);
}

static void cnt_free(nabla_backend_t backend) {
    counting_ctx * c = (counting_ctx *) backend->context;
    nabla_backend_free(c->inner);
    delete c;
    delete backend;
}

static void cnt_sync(nabla_backend_t backend) {
    counting_ctx * c = (counting_ctx *) backend->context;
    c->stats->syncs++;
    nabla_backend_synchronize(c->inner);
}

// Records are written before the work is passed on, so a graph that inner then fails to compute is
// still counted. Unlike fa_graph_compute, no operation is refused here.
static enum nabla_status cnt_compute(nabla_backend_t backend, struct nabla_cgraph * graph) {
    counting_ctx * c = (counting_ctx *) backend->context;
    c->stats->computes++;
    c->stats->compute_sizes.push_back(graph->n_nodes);
    for (int i = 0; i < graph->n_nodes; i++) {
        if (!fa_is_view_op(graph->nodes[i]->op)) {
            c->stats->computed.push_back(graph->nodes[i]->name);
        }
    }
    return nabla_backend_graph_compute_async(c->inner, graph);
}

// Only four slots are filled. Asynchronous copies, events and graph optimization stay null even
// when inner has them, so callers cannot reach those features through the wrapper.
nabla_backend_t counting_backend_init(nabla_backend_t inner, fake_accel_stats * stats) {
    nabla_backend_i iface = {};
    iface.get_name = cnt_name;
    iface.free = cnt_free;
    iface.synchronize = cnt_sync;
    iface.graph_compute = cnt_compute;
    return new nabla_backend{ inner->guid, iface, inner->device, new counting_ctx{ inner, stats } };
}

} // namespace tarn_test
