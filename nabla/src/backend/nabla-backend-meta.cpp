// Meta backend: one logical device over several simple devices. Tensors are split among the
// devices by split states; graphs run as per-device subgraphs with partial sums all-reduced.
#include "nabla-backend-meta.h"
#include "nabla-alloc.h"
#include "nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Keeps, for each tensor placed in a meta buffer, one ordinary tensor per device, and tracks in a
// split state which share each device holds. Stored tensors get their state from the device's
// callback, computed ones derive it from their op and sources, and both are cached in the buffer
// context. Allocation shapes the per-device tensors from these states, and data transfer scatters
// or gathers bytes along them. Graph compute cuts the node list after pieces that end in partial
// sums, runs each piece on the devices and reduces it before the next starts. Sources must be
// initialised before their users, and allocation comes before planning, which readies the spare
// tensor pool for the next graph.
typedef struct nabla_backend_meta_split_state meta_ss;

// Nominal base that meta_buffer_get_base reports. What counts is the distance from it:
// meta_buffer_init_simple_tensors subtracts it and adds the device buffer's own base, so nominal
// address 2^60 + 4096 becomes byte 4096 of each device buffer.
static const uintptr_t META_BASE_ADDR   = (uintptr_t) 1 << 60;
// Nominal data address shared by the tensors of one meta_buft_alloc_buffer_n batch. Their real
// storage belongs to the per-device tensors, so this value must not be dereferenced.
static const uintptr_t META_TENSOR_ADDR = (uintptr_t) 1 << 61;

// Separates a real dimension index from the named states such as MIRRORED or PARTIAL. Check it
// before indexing ne or nb with an axis, because the named states share the same integer field.
static bool meta_is_axis(int32_t axis) {
    return axis >= 0 && axis < NABLA_MAX_DIMS;
}

// Builds a state with one segment, one repeat and zero extents. For an axis split the zeros are
// placeholders until meta_size_pass fills them from the sources; for a partial state, all zeros
// mean that each device holds a share.
static meta_ss meta_plain(int32_t axis) {
    meta_ss s;
    memset(&s, 0, sizeof(s));
    s.axis = axis;
    s.nr[0] = 1;
    s.n_segments = 1;
    return s;
}

// Extent of device j along the split axis, summed over segments and their repeats. With two
// devices, nr = {2, 1} and ne = {2, 1, 3, 3}, device 0 holds 2*2 + 1*3 = 7 and device 1 holds 2*1
// + 1*3 = 5, together the full 12.
static int64_t meta_extent(const meta_ss & s, size_t n_bufs, size_t j) {
    int64_t sum = 0;
    for (uint32_t seg = 0; seg < s.n_segments && seg < NABLA_BACKEND_META_MAX_SEGMENTS; seg++) {
        sum += (int64_t) s.nr[seg] * s.ne[seg * n_bufs + j];
    }
    return sum;
}

// Compares the axis and the total extent per device, not the segment layout: a 3/5 pattern
// repeated twice equals a plain 6/10 split. It therefore proves matching sizes, not that the same
// elements sit on the same device.
static bool split_states_equal(const meta_ss & a, const meta_ss & b, size_t n_bufs) {
    if (a.axis != b.axis) {
        return false;
    }
    for (size_t j = 0; j < n_bufs; j++) {
        if (meta_extent(a, n_bufs, j) != meta_extent(b, n_bufs, j)) {
            return false;
        }
    }
    return true;
}

const char * nabla_backend_meta_split_axis_name(int32_t axis) {
    switch (axis) {
        case NABLA_BACKEND_SPLIT_AXIS_0:        return "0";
        case NABLA_BACKEND_SPLIT_AXIS_1:        return "1";
        case NABLA_BACKEND_SPLIT_AXIS_2:        return "2";
        case NABLA_BACKEND_SPLIT_AXIS_3:        return "3";
        case NABLA_BACKEND_SPLIT_AXIS_MIRRORED: return "MIRRORED";
        case NABLA_BACKEND_SPLIT_AXIS_PARTIAL:  return "PARTIAL";
        case NABLA_BACKEND_SPLIT_AXIS_NONE:     return "NONE";
        case NABLA_BACKEND_SPLIT_AXIS_UNKNOWN:  return "UNKNOWN";
        default: NABLA_ABORT("fatal error");
    }
}

// =============================================================================================
// device
// =============================================================================================

struct nabla_backend_meta_device_context {
    std::vector<nabla_backend_dev_t>     simple_devs;
    // Asked by meta_stored_split_state for the split of tensors outside compute buffers. Its
    // answer decides the shape of the per-device tensors.
    nabla_backend_meta_get_split_state_t get_split_state;
    // Handed back to the callback unchanged, so whatever it points to has to stay usable for as
    // long as tensors of this device may be looked up.
    void *                               get_split_state_ud;
    std::string                          name;
    std::string                          description;
};

static const char * meta_dev_get_name(nabla_backend_dev_t dev) {
    return ((nabla_backend_meta_device_context *) dev->context)->name.c_str();
}

// The address of the name function serves as the type tag, which is why the name function casts
// the context without asking this test. The buffer type, buffer and backend below are recognised
// in the same way.
bool nabla_backend_dev_is_meta(nabla_backend_dev_t dev) {
    return dev != nullptr && dev->iface.get_name == meta_dev_get_name;
}

static nabla_backend_meta_device_context * meta_dev_ctx(nabla_backend_dev_t dev) {
    NABLA_ASSERT(nabla_backend_dev_is_meta(dev));
    return (nabla_backend_meta_device_context *) dev->context;
}

// Also the number of device buffers in a meta buffer and of backends in a meta backend made from
// this device; index j means the same device in all three.
size_t nabla_backend_meta_dev_n_devs(nabla_backend_dev_t meta_dev) {
    return meta_dev_ctx(meta_dev)->simple_devs.size();
}

nabla_backend_dev_t nabla_backend_meta_dev_simple_dev(nabla_backend_dev_t meta_dev, size_t index) {
    const nabla_backend_meta_device_context * meta_dev_ctx_p = meta_dev_ctx(meta_dev);
    NABLA_ASSERT(index < meta_dev_ctx_p->simple_devs.size());
    return meta_dev_ctx_p->simple_devs[index];
}

static const char * meta_dev_get_description(nabla_backend_dev_t dev) {
    return meta_dev_ctx(dev)->description.c_str();
}

static void meta_dev_get_memory(nabla_backend_dev_t dev, size_t * free, size_t * total) {
    *free = 0;
    *total = 0;
    // Sums the devices' figures. A mirrored tensor takes its full size on each device, so the free
    // total can overstate how much such data fits.
    for (nabla_backend_dev_t sd : meta_dev_ctx(dev)->simple_devs) {
        size_t f = 0, t = 0;
        nabla_backend_dev_memory(sd, &f, &t);
        *free += f;
        *total += t;
    }
}

static enum nabla_backend_dev_type meta_dev_get_type(nabla_backend_dev_t) {
    return NABLA_BACKEND_DEVICE_TYPE_META;
}

static void meta_dev_get_props(nabla_backend_dev_t dev, struct nabla_backend_dev_props * props) {
    props->name = meta_dev_get_name(dev);
    props->description = meta_dev_get_description(dev);
    meta_dev_get_memory(dev, &props->memory_free, &props->memory_total);
    props->type = NABLA_BACKEND_DEVICE_TYPE_META;
    props->device_id = nullptr;
    // A capability is reported only if all devices have it, since one request on the meta device
    // fans out to them all.
    bool async = true, mmap = true;
    for (nabla_backend_dev_t sd : meta_dev_ctx(dev)->simple_devs) {
        struct nabla_backend_dev_props sp;
        // Zeroed first, so a capability that a device's query leaves unset reads as false.
        memset(&sp, 0, sizeof(sp));
        nabla_backend_dev_get_props(sd, &sp);
        async = async && sp.caps.async;
        mmap = mmap && sp.caps.mmap;
    }
    props->caps.async = async;
    props->caps.host_buffer = false;
    props->caps.buffer_from_host_ptr = false;
    props->caps.events = false;
    props->caps.mmap = mmap;
}

static nabla_backend_t meta_dev_init_backend(nabla_backend_dev_t dev, const char * params);
static nabla_backend_buffer_type_t meta_dev_get_buffer_type(nabla_backend_dev_t dev);

// A host buffer type is offered only when all devices name the very same one. A single device
// without one, or with another, makes the result null, and so does an empty device list.
static nabla_backend_buffer_type_t meta_dev_get_host_buffer_type(nabla_backend_dev_t dev) {
    nabla_backend_buffer_type_t host = nullptr;
    bool first = true;
    for (nabla_backend_dev_t sd : meta_dev_ctx(dev)->simple_devs) {
        nabla_backend_buffer_type_t b = nabla_backend_dev_host_buffer_type(sd);
        if (b == nullptr || (!first && b != host)) {
            return nullptr;
        }
        host = b;
        first = false;
    }
    return host;
}

// The op is put to each device as the whole tensor, not as the slice the device will compute, and
// one refusal refuses it for the meta device.
static bool meta_dev_supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) {
    for (nabla_backend_dev_t sd : meta_dev_ctx(dev)->simple_devs) {
        if (!nabla_backend_dev_supports_op(sd, op)) {
            return false;
        }
    }
    return true;
}

static bool meta_dev_supports_buft(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft) {
    nabla_backend_dev_t bdev = nabla_backend_buft_get_device(buft);
    if (!nabla_backend_dev_is_meta(bdev)) {
        return false;
    }
    // Compares the device lists, order included, rather than the meta devices. Two meta devices
    // over the same list accept each other's buffers even when their split callbacks differ.
    return meta_dev_ctx(bdev)->simple_devs == meta_dev_ctx(dev)->simple_devs;
}

static const struct nabla_backend_device_i meta_device_iface = {
    /* .get_name             = */ meta_dev_get_name,
    /* .get_description      = */ meta_dev_get_description,
    /* .get_memory           = */ meta_dev_get_memory,
    /* .get_type             = */ meta_dev_get_type,
    /* .get_props            = */ meta_dev_get_props,
    /* .init_backend         = */ meta_dev_init_backend,
    /* .get_buffer_type      = */ meta_dev_get_buffer_type,
    /* .get_host_buffer_type = */ meta_dev_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ nullptr,
    /* .supports_op          = */ meta_dev_supports_op,
    /* .supports_buft        = */ meta_dev_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

static std::string meta_join(const std::vector<std::string> & parts) {
    std::string s = "Meta(";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            s += ",";
        }
        s += parts[i];
    }
    return s + ")";
}

// Ordered device list, callback address and user data. A change in any of the three gives a
// separate meta device, because it may split the stored tensors differently.
typedef std::tuple<std::vector<nabla_backend_dev_t>, uintptr_t, uintptr_t> meta_dev_key;

// Returns one stable handle per key: the context is built first, and if the key is already known
// it is dropped again and the earlier handle returned. Callers can therefore compare handles and
// ask repeatedly without growing the tables.
nabla_backend_dev_t nabla_backend_meta_device(nabla_backend_dev_t * devs, size_t n_devs,
                                              nabla_backend_meta_get_split_state_t get_split_state, void * user_data) {
    NABLA_ASSERT(n_devs <= NABLA_BACKEND_META_MAX_DEVICES);
    // device contexts and records live for the whole process
    static std::vector<std::unique_ptr<nabla_backend_meta_device_context>> ctxs;
    static std::map<meta_dev_key, std::unique_ptr<struct nabla_backend_device>> devices;

    auto ctx = std::make_unique<nabla_backend_meta_device_context>();
    std::vector<std::string> names, descs;
    for (size_t i = 0; i < n_devs; i++) {
        ctx->simple_devs.push_back(devs[i]);
        names.push_back(nabla_backend_dev_name(devs[i]));
        descs.push_back(nabla_backend_dev_description(devs[i]));
    }
    ctx->get_split_state = get_split_state;
    ctx->get_split_state_ud = user_data;
    ctx->name = meta_join(names);
    ctx->description = meta_join(descs);

    meta_dev_key key(ctx->simple_devs, (uintptr_t) get_split_state, (uintptr_t) user_data);
    auto it = devices.find(key);
    if (it != devices.end()) {
        return it->second.get();
    }
    auto dev = std::make_unique<struct nabla_backend_device>();
    dev->iface = meta_device_iface;
    dev->reg = nullptr;
    // A raw pointer into the context that ctxs owns. Both containers hold their objects through
    // unique_ptr, so growing them moves the owners but not the objects that the handles refer to.
    dev->context = ctx.get();
    ctxs.push_back(std::move(ctx));
    nabla_backend_dev_t handle = dev.get();
    devices.emplace(key, std::move(dev));
    return handle;
}

// =============================================================================================
// buffer type
// =============================================================================================

struct nabla_backend_meta_buffer_type_context {
    std::vector<nabla_backend_buffer_type_t> simple_bufts;
    std::string name;
};

static const char * meta_buft_get_name(nabla_backend_buffer_type_t buft) {
    return ((nabla_backend_meta_buffer_type_context *) buft->context)->name.c_str();
}

bool nabla_backend_buft_is_meta(nabla_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == meta_buft_get_name;
}

static nabla_backend_meta_buffer_type_context * meta_buft_ctx(nabla_backend_buffer_type_t meta_buft) {
    NABLA_ASSERT(nabla_backend_buft_is_meta(meta_buft));
    return (nabla_backend_meta_buffer_type_context *) meta_buft->context;
}

static nabla_backend_buffer_t meta_buft_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size);
static nabla_backend_buffer_t meta_buft_alloc_buffer_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);

static size_t meta_buft_get_alignment(nabla_backend_buffer_type_t buft) {
    size_t max_alignment = 1;
    for (nabla_backend_buffer_type_t sb : meta_buft_ctx(buft)->simple_bufts) {
        const size_t alignment = nabla_backend_buft_get_alignment(sb);
        max_alignment = std::max(max_alignment, alignment);
        // The largest alignment so far must be a multiple of the one just read, so that an offset
        // aligned to the maximum suits that device too. Reading 128 and then 32 passes; 128 and
        // then 48 stops here.
        NABLA_ASSERT(max_alignment % alignment == 0);
    }
    return max_alignment;
}

// The smallest limit wins, because meta_buft_alloc_buffer asks each device for a buffer of the
// same size.
static size_t meta_buft_get_max_size(nabla_backend_buffer_type_t buft) {
    size_t max_size = SIZE_MAX;
    for (nabla_backend_buffer_type_t sb : meta_buft_ctx(buft)->simple_bufts) {
        max_size = std::min(max_size, nabla_backend_buft_get_max_size(sb));
    }
    return max_size;
}

// The largest demand wins: one nominal offset is used on all devices, so the range reserved behind
// it has to be enough for the neediest of them.
static size_t meta_buft_get_alloc_size(nabla_backend_buffer_type_t buft, const struct nabla_tensor * tensor) {
    size_t size = 0;
    for (nabla_backend_buffer_type_t sb : meta_buft_ctx(buft)->simple_bufts) {
        size = std::max(size, nabla_backend_buft_get_alloc_size(sb, tensor));
    }
    return size;
}

static bool meta_buft_is_host(nabla_backend_buffer_type_t buft) {
    for (nabla_backend_buffer_type_t sb : meta_buft_ctx(buft)->simple_bufts) {
        if (!nabla_backend_buft_is_host(sb)) {
            return false;
        }
    }
    return true;
}

static const struct nabla_backend_buffer_type_i meta_buft_iface = {
    /* .get_name         = */ meta_buft_get_name,
    /* .alloc_buffer     = */ meta_buft_alloc_buffer,
    /* .alloc_buffer_n   = */ meta_buft_alloc_buffer_n,
    /* .get_alignment    = */ meta_buft_get_alignment,
    /* .get_max_size     = */ meta_buft_get_max_size,
    /* .get_alloc_size   = */ meta_buft_get_alloc_size,
    /* .get_alloc_size_n = */ nullptr,
    /* .is_host          = */ meta_buft_is_host,
};

static nabla_backend_buffer_type_t meta_dev_get_buffer_type(nabla_backend_dev_t dev) {
    NABLA_ASSERT(nabla_backend_dev_is_meta(dev));
    // One buffer type per meta device, kept for the life of the process, so repeated calls return
    // the same pointer. The context and the type are stored together because the type holds only a
    // raw pointer to its context.
    static std::map<nabla_backend_dev_t, std::pair<std::unique_ptr<nabla_backend_meta_buffer_type_context>,
                                                   std::unique_ptr<struct nabla_backend_buffer_type>>> cache;
    auto it = cache.find(dev);
    if (it != cache.end()) {
        return it->second.second.get();
    }
    auto ctx = std::make_unique<nabla_backend_meta_buffer_type_context>();
    std::vector<std::string> names;
    for (nabla_backend_dev_t sd : meta_dev_ctx(dev)->simple_devs) {
        nabla_backend_buffer_type_t sb = nabla_backend_dev_buffer_type(sd);
        ctx->simple_bufts.push_back(sb);
        names.push_back(nabla_backend_buft_name(sb));
    }
    ctx->name = meta_join(names);
    auto buft = std::make_unique<struct nabla_backend_buffer_type>();
    buft->iface = meta_buft_iface;
    buft->device = dev;
    buft->context = ctx.get();
    nabla_backend_buffer_type_t handle = buft.get();
    cache.emplace(dev, std::make_pair(std::move(ctx), std::move(buft)));
    return handle;
}

// =============================================================================================
// buffer
// =============================================================================================

struct nabla_backend_meta_tensor_pool {
    // One context per device, in device order, owning the headers of that device's tensors.
    // Resetting or freeing a context invalidates the pointers stored in the map below.
    std::vector<struct nabla_context *> ctxs;
    // From a meta tensor's address to its per-device tensors, indexed by device.
    std::map<const struct nabla_tensor *, std::vector<struct nabla_tensor *>> tensors;
};

struct meta_ss_cache_entry {
    meta_ss ss;
    // The tensor's bytes when the state was derived. meta_split_state_lookup compares them to
    // notice that the struct was changed or its address reused for another tensor.
    struct nabla_tensor snapshot;
};

struct nabla_backend_meta_buffer_context {
    // Tensors handed over in an alloc_buffer_n batch. Planning does not reset this pool, so they
    // last as long as the buffer.
    nabla_backend_meta_tensor_pool persistent;
    // Two pools for other tensors, mostly graph nodes and views. While one serves the current
    // graph, the other is emptied for the next.
    nabla_backend_meta_tensor_pool alternating[2];
    // The pool that lookups read. It changes only in meta_buffer_init_tensor, when the first
    // tensor of a newly allocated graph arrives.
    int32_t cur  = 0;
    // The pool that the next initialisation will switch to. meta_plan sets it, and until a tensor
    // is initialised the lookups still see the old pool.
    int32_t next = 0;
    // One buffer per device, owned here. Entries are null while meta_buft_alloc_buffer_n is still
    // filling them, hence the null checks in clear, reset and set_usage.
    std::vector<nabla_backend_buffer_t> bufs;
    // The key includes assume_sync, since the same product can be PARTIAL before its reduction and
    // MIRRORED after it.
    std::map<std::pair<const struct nabla_tensor *, bool>, meta_ss_cache_entry> ss_cache;
    int32_t debug = 0;

    // Owns both the device buffers and the tensor contexts. No pointer obtained from
    // nabla_backend_meta_buffer_simple_tensor may be used after this has run.
    ~nabla_backend_meta_buffer_context() {
        ss_cache.clear();
        for (nabla_backend_buffer_t b : bufs) {
            nabla_backend_buffer_free(b);
        }
        for (nabla_backend_meta_tensor_pool * p : { &persistent, &alternating[0], &alternating[1] }) {
            for (struct nabla_context * c : p->ctxs) {
                nabla_free(c);
            }
        }
    }
};

static void meta_buffer_free_buffer(nabla_backend_buffer_t buffer) {
    delete (nabla_backend_meta_buffer_context *) buffer->context;
}

bool nabla_backend_buffer_is_meta(nabla_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.free_buffer == meta_buffer_free_buffer;
}

static nabla_backend_meta_buffer_context * meta_buf_ctx(nabla_backend_buffer_t meta_buf) {
    NABLA_ASSERT(nabla_backend_buffer_is_meta(meta_buf));
    return (nabla_backend_meta_buffer_context *) meta_buf->context;
}

static size_t meta_n_bufs(const struct nabla_tensor * tensor) {
    return meta_buf_ctx(tensor->buffer)->bufs.size();
}

// True for a view whose storage is ordinary host memory rather than a meta buffer. Such nodes have
// no per-device copies; planning hands the same tensor to all devices.
bool nabla_backend_meta_is_host_view(const struct nabla_tensor * tensor) {
    return tensor->view_src != nullptr && tensor->view_src->buffer != nullptr &&
           nabla_backend_buffer_is_host(tensor->view_src->buffer);
}

// Looks in the persistent pool first, then in the current alternating pool. A tensor initialised
// for an older graph is not found once the pools have switched, and null comes back; callers that
// cannot go on without the tensor assert on it.
struct nabla_tensor * nabla_backend_meta_buffer_simple_tensor(const struct nabla_tensor * tensor, size_t index) {
    NABLA_ASSERT(nabla_backend_buffer_is_meta(tensor->buffer));
    nabla_backend_meta_buffer_context * buf_ctx = (nabla_backend_meta_buffer_context *) tensor->buffer->context;
    NABLA_ASSERT(index < buf_ctx->bufs.size());
    auto it = buf_ctx->persistent.tensors.find(tensor);
    if (it != buf_ctx->persistent.tensors.end()) {
        return it->second[index];
    }
    auto & alt = buf_ctx->alternating[buf_ctx->cur].tensors;
    it = alt.find(tensor);
    if (it != alt.end()) {
        return it->second[index];
    }
    return nullptr;
}

// Creates the per-device versions of one tensor and records them in the pool. Shape and strides
// come from the split state, while op, parameters, flags and name are copied. Sources and the view
// source are resolved by lookup, so they must have been initialised before.
static void meta_buffer_init_simple_tensors(nabla_backend_meta_buffer_context * buf_ctx,
                                            nabla_backend_meta_tensor_pool & pool, struct nabla_tensor * tensor) {
    NABLA_ASSERT(nabla_backend_buffer_is_meta(tensor->buffer));
    // The synchronised state is enough here: a partial result has the full shape on each device,
    // just as a mirrored one does, so only an axis split changes the layout.
    const meta_ss split_state = nabla_backend_meta_get_split_state(tensor, true);
    NABLA_ASSERT(nabla_nelements(tensor) == 0 || split_state.axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    NABLA_ASSERT(split_state.n_segments <= 16);

    const size_t n_bufs = buf_ctx->bufs.size();
    const int32_t split_dim = split_state.axis;
    std::vector<struct nabla_tensor *> simple(n_bufs, nullptr);

    for (size_t j = 0; j < n_bufs; j++) {
        int64_t ne[NABLA_MAX_DIMS];
        size_t  nb[NABLA_MAX_DIMS];
        int64_t extent_j = 0;
        for (int k = 0; k < NABLA_MAX_DIMS; k++) {
            ne[k] = tensor->ne[k];
            nb[k] = tensor->nb[k];
        }
        if (meta_is_axis(split_dim)) {
            extent_j = meta_extent(split_state, n_bufs, j);
            ne[split_dim] = extent_j;
            for (int k = 0; k < NABLA_MAX_DIMS; k++) {
                // Only strides above the split axis shrink. For a 4-byte type with ne {8, 4} and
                // nb {4, 32, 128, 128}, a device holding 3 of 8 along axis 0 gets ne {3, 4}, nb[1]
                // = 32*3/8 = 12 and nb[2] = 128*3/8 = 48. Comparing strides instead of indices
                // makes this work for permuted tensors too.
                if (tensor->nb[k] > tensor->nb[split_dim]) {
                    // An empty split dimension would divide by zero, so its strides are kept as
                    // they are.
                    nb[k] = tensor->ne[split_dim] == 0 ? nb[k] : (size_t) (nb[k] * extent_j / tensor->ne[split_dim]);
                }
            }
        }

        struct nabla_tensor * t = nabla_new_tensor(pool.ctxs[j], tensor->type, NABLA_MAX_DIMS, ne);
        for (int k = 0; k < NABLA_MAX_DIMS; k++) {
            // Replaces the strides set by the constructor, so that a permuted or strided view
            // keeps its layout on the device.
            t->nb[k] = nb[k];
        }
        t->op = tensor->op;
        memcpy(t->op_params, tensor->op_params, sizeof(t->op_params));
        t->flags = tensor->flags;
        memcpy(t->name, tensor->name, sizeof(t->name));
        t->buffer = buf_ctx->bufs.empty() ? nullptr : buf_ctx->bufs[j];
        t->view_src = tensor->view_src;
        t->view_offs = tensor->view_offs;

        const bool view_src_meta = tensor->view_src != nullptr && nabla_backend_buffer_is_meta(tensor->view_src->buffer);
        if (view_src_meta) {
            // A view on a device has to refer to that device's part of the source, not to the meta
            // tensor.
            t->view_src = nabla_backend_meta_buffer_simple_tensor(tensor->view_src, j);
            NABLA_ASSERT(t->view_src != nullptr);
            // The byte offset of a view was computed with the full strides. When the split shrinks
            // the strides that make up the offset, the offset has to shrink in the same ratio.
            if (tensor->view_offs != 0 && meta_is_axis(split_dim)) {
                NABLA_ASSERT(tensor->ne[split_dim] != 0);
                const meta_ss vss = nabla_backend_meta_get_split_state(tensor->view_src, true);
                const int32_t split_dim_view_src = vss.axis;
                NABLA_ASSERT(split_dim_view_src >= 0 && split_dim_view_src < NABLA_MAX_DIMS);
                // Looks for a dimension that is finer than the split step and whose whole span
                // reaches the offset. The offset then stays inside one split step, where the
                // strides are the same on each device, and must not be scaled.
                bool inside_one_step = false;
                for (int k = 0; k < NABLA_MAX_DIMS; k++) {
                    const size_t span = (size_t) tensor->ne[k] * tensor->nb[k];
                    if (span >= tensor->view_offs && span < tensor->nb[split_dim]) {
                        inside_one_step = true;
                    }
                }
                if (!inside_one_step && tensor->view_offs > tensor->view_src->nb[split_dim_view_src]) {
                    // Example: rows of 8 four-byte values are split 3/5 and the view starts at row
                    // 2, byte 64. Device 0 gets 3*64/8 = 24, two rows of 12 bytes, and device 1
                    // gets 5*64/8 = 40, two rows of 20.
                    t->view_offs = (size_t) (extent_j * (int64_t) tensor->view_offs / tensor->ne[split_dim]);
                }
            }
        }

        if (t->view_src != nullptr) {
            t->data = t->view_src->data == nullptr ? nullptr : (char *) t->view_src->data + t->view_offs;
            // The view lives where its source lives, which may be a different meta buffer from the
            // one now being initialised.
            if (view_src_meta && t->view_src->buffer != nullptr) {
                t->buffer = t->view_src->buffer;
            }
            if (t->buffer != nullptr) {
                nabla_backend_buffer_init_tensor(t->buffer, t);
            } else {
                t->extra = tensor->extra;
            }
        } else if (t->buffer != nullptr) {
            if (nabla_backend_buffer_is_multi_buffer(t->buffer)) {
                NABLA_ABORT("multi buffers are not supported by the meta backend");
            }
            // Carries the nominal offset over to the device buffer. A tensor takes the same offset
            // on all devices even if its slice is smaller, which is why the buffer type reports
            // the largest allocation size.
            t->data = (char *) tensor->data - (char *) nabla_backend_buffer_get_base(tensor->buffer) +
                      (char *) nabla_backend_buffer_get_base(t->buffer);
            nabla_backend_buffer_init_tensor(t->buffer, t);
        } else {
            // No device buffer yet, as in the first pass of meta_buft_alloc_buffer_n. The address
            // stays unset, and the allocation that follows supplies buffer and data.
            t->extra = tensor->extra;
        }

        for (int s = 0; s < NABLA_MAX_SRC; s++) {
            struct nabla_tensor * src = tensor->src[s];
            if (src == tensor) {
                // A tensor may name itself as a source; the copy must then name itself, as the
                // entry for this tensor is not in the pool yet.
                t->src[s] = t;
            } else if (src != nullptr && src->buffer != nullptr && nabla_backend_buffer_is_meta(src->buffer)) {
                t->src[s] = nabla_backend_meta_buffer_simple_tensor(src, j);
            } else {
                // Null sources and those outside meta buffers are passed through, so all devices
                // share the same pointer.
                t->src[s] = src;
            }
        }
        simple[j] = t;
    }

    // a device that holds none of an axis-split source computes nothing for this tensor
    for (int s = 0; s < NABLA_MAX_SRC; s++) {
        struct nabla_tensor * src = tensor->src[s];
        if (src == nullptr || src == tensor || src->buffer == nullptr || !nabla_backend_buffer_is_meta(src->buffer)) {
            continue;
        }
        const meta_ss sss = nabla_backend_meta_get_split_state(src, true);
        if (!meta_is_axis(sss.axis)) {
            continue;
        }
        for (size_t j = 0; j < n_bufs; j++) {
            if (meta_extent(sss, n_bufs, j) == 0) {
                // Clearing the flag also tells the later stages about it: meta_plan extends it
                // over the rest of the piece, and meta_zero_fill_idle supplies zeros in place of
                // the missing partial sum.
                simple[j]->flags &= ~NABLA_TENSOR_FLAG_COMPUTE;
            }
        }
    }

    pool.tensors[tensor] = std::move(simple);
}

static void * meta_buffer_get_base(nabla_backend_buffer_t) {
    return (void *) META_BASE_ADDR;
}

static enum nabla_status meta_buffer_init_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor) {
    nabla_backend_meta_buffer_context * buf_ctx = meta_buf_ctx(buffer);
    // The first tensor initialised after planning switches to the pool that meta_plan emptied. The
    // tensors of the graph planned last stay in the other pool until the next plan resets it.
    buf_ctx->cur = buf_ctx->next;
    if (buf_ctx->persistent.tensors.count(tensor) != 0) {
        meta_buffer_init_simple_tensors(buf_ctx, buf_ctx->persistent, tensor);
    } else {
        meta_buffer_init_simple_tensors(buf_ctx, buf_ctx->alternating[buf_ctx->cur], tensor);
    }
    return NABLA_STATUS_SUCCESS;
}

static void meta_buffer_memset_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size);
static void meta_buffer_set_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
static void meta_buffer_get_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);

static void meta_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    for (nabla_backend_buffer_t b : meta_buf_ctx(buffer)->bufs) {
        if (b != nullptr) {
            nabla_backend_buffer_clear(b, value);
        }
    }
}

static void meta_buffer_reset(nabla_backend_buffer_t buffer) {
    for (nabla_backend_buffer_t b : meta_buf_ctx(buffer)->bufs) {
        if (b != nullptr) {
            nabla_backend_buffer_reset(b);
        }
    }
}

// Reaches only the device buffers. The usage of the meta buffer itself, which
// meta_derive_split_state consults, is not changed here.
void nabla_backend_meta_buffer_set_usage(nabla_backend_buffer_t buffer, enum nabla_backend_buffer_usage usage) {
    for (nabla_backend_buffer_t b : meta_buf_ctx(buffer)->bufs) {
        if (b != nullptr) {
            nabla_backend_buffer_set_usage(b, usage);
        }
    }
}

static const struct nabla_backend_buffer_i meta_buffer_iface = {
    /* .free_buffer   = */ meta_buffer_free_buffer,
    /* .get_base      = */ meta_buffer_get_base,
    /* .init_tensor   = */ meta_buffer_init_tensor,
    /* .memset_tensor = */ meta_buffer_memset_tensor,
    /* .set_tensor    = */ meta_buffer_set_tensor,
    /* .get_tensor    = */ meta_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ nullptr,
    /* .clear         = */ meta_buffer_clear,
    /* .reset         = */ meta_buffer_reset,
    /* .set_tensor_n  = */ nullptr,
    /* .get_tensor_n  = */ nullptr,
    /* .cpy_tensor_n  = */ nullptr,
};

static void meta_pool_create(nabla_backend_meta_tensor_pool & pool, size_t n_bufs, size_t mem_size) {
    for (size_t j = 0; j < n_bufs; j++) {
        struct nabla_init_params params = { mem_size, nullptr, true };
        pool.ctxs.push_back(nabla_init(params));
    }
}

// Sizes are in bytes per device and per pool. A persistent size of 0 leaves that pool without
// contexts, which suits buffers that never receive a batch of tensors.
static nabla_backend_meta_buffer_context * meta_buf_ctx_new(size_t n_bufs, size_t persistent_size, size_t alt_size) {
    auto * ctx = new nabla_backend_meta_buffer_context();
    if (persistent_size > 0) {
        meta_pool_create(ctx->persistent, n_bufs, persistent_size);
    }
    meta_pool_create(ctx->alternating[0], n_bufs, alt_size);
    meta_pool_create(ctx->alternating[1], n_bufs, alt_size);
    // A value above 0 makes meta_split_state_lookup log each newly derived state. It is read once
    // per buffer, so a later change affects new buffers only.
    const char * dbg = getenv("NABLA_META_DEBUG");
    ctx->debug = dbg ? atoi(dbg) : 0;
    return ctx;
}

// Allocates the same size on each device, since offsets are shared between them. Either all
// devices succeed or the buffers made so far are released and null is returned.
static nabla_backend_buffer_t meta_buft_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    const nabla_backend_meta_buffer_type_context * bctx = meta_buft_ctx(buft);
    const size_t n_bufs = bctx->simple_bufts.size();
    std::vector<nabla_backend_buffer_t> bufs;
    size_t max_size = 0;
    for (size_t j = 0; j < n_bufs; j++) {
        nabla_backend_buffer_t b = nabla_backend_buft_alloc_buffer(bctx->simple_bufts[j], size);
        if (b == nullptr) {
            // a failed device allocation is reported like any other failed buffer
            for (nabla_backend_buffer_t prev : bufs) {
                nabla_backend_buffer_free(prev);
            }
            NABLA_LOG_ERROR("%s: failed to allocate %s buffer of size %zu on device %zu\n", "nabla_backend_meta_buffer_type_alloc_buffer",
                            nabla_backend_buft_name(bctx->simple_bufts[j]), size, j);
            return nullptr;
        }
        bufs.push_back(b);
        max_size = std::max(max_size, nabla_backend_buffer_get_size(b));
    }
    // Room for 2^20 tensor headers per device and pool, because the number of tensors to be placed
    // in this buffer is not known yet.
    nabla_backend_meta_buffer_context * ctx = meta_buf_ctx_new(n_bufs, 0, nabla_tensor_overhead() << 20);
    ctx->bufs = std::move(bufs);
    return nabla_backend_buffer_init(buft, meta_buffer_iface, ctx, max_size);
}

// Allocates a known batch in two passes: first the per-device tensors are shaped without storage,
// then each device allocates for its own set. Devices can thus receive buffers of different sizes,
// unlike in meta_buft_alloc_buffer.
static nabla_backend_buffer_t meta_buft_alloc_buffer_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n) {
    const nabla_backend_meta_buffer_type_context * bctx = meta_buft_ctx(buft);
    const size_t n_bufs = bctx->simple_bufts.size();
    // The persistent pool holds exactly one header per tensor, at least one. The alternating pools
    // get 16 per tensor with a floor of 256: 10 tensors give 256 and 100 give 1600.
    nabla_backend_meta_buffer_context * meta_buf_ctx_p =
        meta_buf_ctx_new(n_bufs, std::max<size_t>(n, 1) * nabla_tensor_overhead(), nabla_tensor_overhead() * std::max<size_t>(16 * n, 256));
    // Null entries keep the first pass from touching device memory, while their number still tells
    // the split logic how many devices there are.
    meta_buf_ctx_p->bufs.assign(n_bufs, nullptr);
    // Created before its storage, because shaping a tensor requires tensor->buffer to be a meta
    // buffer already. The size starts at 0 and grows to the largest device buffer.
    nabla_backend_buffer_t buffer = nabla_backend_buffer_init(buft, meta_buffer_iface, meta_buf_ctx_p, 0);

    for (size_t i = 0; i < n; i++) {
        struct nabla_tensor * t = tensors[i];
        t->buffer = buffer;
        // the nominal address goes in first so that the cached split state stays valid
        t->data = (void *) META_TENSOR_ADDR;
        meta_buffer_init_simple_tensors(meta_buf_ctx_p, meta_buf_ctx_p->persistent, t);
    }

    for (size_t j = 0; j < n_bufs; j++) {
        struct nabla_context * cj = meta_buf_ctx_p->persistent.ctxs[j];
        bool any = false;
        for (struct nabla_tensor * t = nabla_get_first_tensor(cj); t != nullptr; t = nabla_get_next_tensor(cj, t)) {
            if (nabla_nelements(t) != 0) {
                any = true;
                break;
            }
        }
        nabla_backend_buffer_t b = nullptr;
        if (!any) {
            // A device may hold no element of the whole batch. It still gets a buffer of size 0,
            // and its tensors are pointed at it so that they have an owner like the others.
            b = nabla_backend_buft_alloc_buffer(bctx->simple_bufts[j], 0);
            if (b != nullptr) {
                for (struct nabla_tensor * t = nabla_get_first_tensor(cj); t != nullptr; t = nabla_get_next_tensor(cj, t)) {
                    t->buffer = b;
                }
            }
        } else {
            b = nabla_backend_alloc_ctx_tensors_from_buft(cj, bctx->simple_bufts[j]);
        }
        if (b == nullptr) {
            // give back what was made so far; the tensors no longer belong to any buffer
            NABLA_LOG_ERROR("%s: failed to allocate %s buffer for %zu tensors on device %zu\n", "nabla_backend_meta_buffer_type_alloc_buffer_n",
                            nabla_backend_buft_name(bctx->simple_bufts[j]), n, j);
            // Frees the callers' tensors from the nominal address and from the buffer about to go
            // away. The meta buffer then releases the device buffers already stored in its
            // context.
            for (size_t i = 0; i < n; i++) {
                tensors[i]->buffer = nullptr;
                tensors[i]->data = nullptr;
            }
            nabla_backend_buffer_free(buffer);
            return nullptr;
        }
        meta_buf_ctx_p->bufs[j] = b;
        buffer->size = std::max(buffer->size, nabla_backend_buffer_get_size(b));
    }
    return buffer;
}

// =============================================================================================
// split-state derivation
// =============================================================================================

static meta_ss meta_split_state_lookup(const struct nabla_tensor * tensor, bool assume_sync);

// With assume_sync false, a product of two sources split along axis 0 reports PARTIAL, the state
// right after the devices have computed it. With true it reports MIRRORED, the state after the
// reduction. Planning and writing ask with false, consumers of the value with true.
struct nabla_backend_meta_split_state nabla_backend_meta_get_split_state(const struct nabla_tensor * tensor, bool assume_sync) {
    if (tensor->buffer != nullptr && nabla_backend_buffer_is_meta(tensor->buffer)) {
        return meta_split_state_lookup(tensor, assume_sync);
    }
    if (nabla_backend_meta_is_host_view(tensor)) {
        return meta_plain(NABLA_BACKEND_SPLIT_AXIS_NONE);
    }
    // A tensor that is neither in a meta buffer nor a host view has no split state and stops here.
    NABLA_ASSERT(nabla_backend_meta_is_host_view(tensor));
    return meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
}

// Number of elements in one full step of dimensions 0 to a. The reshape rule uses it to place the
// split boundary independently of the shape.
static int64_t meta_prod_upto(const struct nabla_tensor * t, int a) {
    int64_t p = 1;
    for (int i = 0; i <= a; i++) {
        p *= t->ne[i];
    }
    return p;
}

// Finds the dimension of the new shape where the old split boundary falls. Reshaping keeps the
// element order, so the running product of the new dimensions is compared with the number of
// elements up to and including the split axis.
static meta_ss meta_rule_reshape(const struct nabla_tensor * tensor, const meta_ss & src_ss0, size_t n_bufs) {
    const struct nabla_tensor * src = tensor->src[0];
    const int32_t a = src_ss0.axis;
    if (a == NABLA_BACKEND_SPLIT_AXIS_MIRRORED || a == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss0;
    }
    if (!meta_is_axis(a)) {
        NABLA_ABORT("fatal error");
    }
    int64_t p = meta_prod_upto(src, a);
    if (src_ss0.n_segments == 1) {
        // With repeats, the pattern recurs nr[0] times along the axis, so the unit that is split
        // is smaller by that factor.
        p /= src_ss0.nr[0];
        // A split of the outermost dimension cuts the data into consecutive blocks, so it stays a
        // split of the outermost dimension in the new shape.
        if (a == nabla_n_dims(src) - 1 && src_ss0.nr[0] == 1) {
            return meta_plain(nabla_n_dims(tensor) - 1);
        }
        if (a == 0 && tensor->ne[0] == src->ne[0] && tensor->ne[1] == 1 && src_ss0.nr[0] == 1) {
            bool whole_rows = true;
            for (size_t j = 0; j < n_bufs; j++) {
                // Each device must hold either all of axis 0 or nothing. The split then decides
                // who owns the row, and becomes a split of the length-1 axis 1: 64/0 along axis 0
                // turns into 1/0 along axis 1.
                whole_rows = whole_rows && (src_ss0.ne[j] == 0 || src_ss0.ne[j] == src->ne[0]);
            }
            if (whole_rows) {
                return meta_plain(NABLA_BACKEND_SPLIT_AXIS_1);
            }
        }
    }
    int64_t q = 1;
    for (int i = 0; i < NABLA_MAX_DIMS; i++) {
        q *= tensor->ne[i];
        if (p != 0 && q % p == 0) {
            meta_ss ret = meta_plain(i);
            // Example: ne {8, 4, 5} split 3/5 along axis 0 and reshaped to {32, 5}. Here p is 8
            // and q reaches 32 at once, so axis 0 repeats the pattern 32/8 = 4 times, and
            // meta_size_pass gives 3*32/(4*8) = 3 per repeat.
            ret.nr[0] = (uint32_t) (q / p);
            return ret;
        }
        // The boundary falls inside this dimension without dividing it evenly. This is accepted
        // only for a simple split, and meta_size_pass still checks that each share comes out
        // whole.
        if (q > p) {
            NABLA_ASSERT(src_ss0.n_segments == 1);
            NABLA_ASSERT(src_ss0.nr[0] == 1);
            return meta_plain(i);
        }
    }
    NABLA_ABORT("shape mismatch for %s", nabla_op_name(tensor->op));
}

// Byte distance from the first to the last element along all dimensions except d. If it is below
// the stride of d, then d is the outermost dimension in memory.
static size_t meta_span(const struct nabla_tensor * t, int d) {
    size_t s = 0;
    for (int i = 0; i < NABLA_MAX_DIMS; i++) {
        if (i != d && t->ne[i] > 1) {
            s += (size_t) (t->ne[i] - 1) * t->nb[i];
        }
    }
    return s;
}

// Tries the cases from simplest to hardest: dense tensors, equal strides, plain sub-blocks,
// permuted views and finally permuted sources. The order matters, as later cases assume that the
// earlier ones did not apply.
static meta_ss meta_rule_view(const struct nabla_tensor * tensor, const meta_ss & src_ss0, size_t n_bufs) {
    const struct nabla_tensor * src = tensor->src[0];
    const int32_t a = src_ss0.axis;
    if (nabla_is_contiguous(tensor) && nabla_is_contiguous(src)) {
        return meta_rule_reshape(tensor, src_ss0, n_bufs);
    }
    bool same_strides = true;
    for (int i = 0; i < NABLA_MAX_DIMS; i++) {
        // A differing stride is ignored when both tensors have length 1 there, because such a
        // stride is never stepped over.
        if (!(tensor->nb[i] == src->nb[i] || (tensor->ne[i] == 1 && src->ne[i] == 1))) {
            same_strides = false;
        }
    }
    if (same_strides) {
        return src_ss0;
    }
    const bool t_perm = nabla_is_permuted(tensor);
    const bool s_perm = nabla_is_permuted(src);
    if (!t_perm && !s_perm && a >= 0 && a <= 2) {
        for (int k = 0; k <= 2; k++) {
            // Without permutation the stride above a dimension marks where that dimension ends.
            // The view dimension that ends where the source's split dimension ends is the one that
            // carries the split.
            if (tensor->nb[k + 1] == src->nb[a + 1]) {
                return meta_plain(k);
            }
        }
        NABLA_ABORT("fatal error");
    }
    if (t_perm && !s_perm && a >= 0 && a <= 2) {
        for (int k = 0; k < NABLA_MAX_DIMS; k++) {
            // Candidate k must step at least as far as the split dimension and end exactly where
            // it ends. Length-1 dimensions are skipped, since their strides say nothing about the
            // layout.
            if (tensor->ne[k] == 1 || tensor->nb[k] < src->nb[a] || (size_t) tensor->ne[k] * tensor->nb[k] != src->nb[a + 1]) {
                continue;
            }
            bool ok = true;
            for (int m = 0; m < NABLA_MAX_DIMS; m++) {
                if (m == k || tensor->ne[m] == 1) {
                    continue;
                }
                // The other dimensions have to stay clear of the split: they lie within one step
                // of k, or they step over whole blocks of the split dimension.
                if (!((size_t) tensor->ne[m] * tensor->nb[m] <= tensor->nb[k] || tensor->nb[m] % src->nb[a + 1] == 0)) {
                    ok = false;
                }
            }
            if (ok) {
                return meta_plain(k);
            }
        }
    }
    if (a == NABLA_BACKEND_SPLIT_AXIS_MIRRORED || a == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss0;
    }
    int kk = -1;
    // Last case, typically a permuted source: both tensors start at the same offset and the split
    // dimension is outermost in the source's memory, so a split by address is a split of that
    // dimension.
    if (meta_is_axis(a) && tensor->view_offs == src->view_offs && meta_span(src, a) < src->nb[a]) {
        for (int k = 0; k < NABLA_MAX_DIMS; k++) {
            if (tensor->ne[k] == src->ne[a] && tensor->nb[k] == src->nb[a]) {
                kk = k;
                break;
            }
        }
        // The matching dimension must be outermost in the view as well; otherwise the split would
        // cut through other dimensions.
        if (kk >= 0 && meta_span(tensor, kk) >= src->nb[a]) {
            kk = -1;
        }
    }
    if (kk < 0) {
        NABLA_ABORT("view of permuted tensor not implemented");
    }
    meta_ss ret = src_ss0;
    // Only the axis number changes. Length and stride of the dimension are the same, so segments,
    // repeats and extents carry over.
    ret.axis = kk;
    return ret;
}

// The strict default: all sources must agree on axis and extents, and the result takes over their
// state. Without sources, or when they disagree, the state becomes UNKNOWN and the assertion at
// the end stops the derivation.
static meta_ss meta_rule_common(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs, bool allow_axis) {
    meta_ss ret = meta_plain(NABLA_BACKEND_SPLIT_AXIS_NONE);
    bool first = true;
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        if (tensor->src[i] == nullptr || tensor->src[i] == tensor) {
            continue;
        }
        if (first) {
            ret = src_ss[i];
            first = false;
        } else if (!split_states_equal(ret, src_ss[i], n_bufs)) {
            ret = meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
            break;
        }
    }
    if (first) {
        ret = meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    // For ops that would give wrong results on slices; their sources may be mirrored or partial in
    // agreement, but not split by an axis.
    if (!allow_axis && meta_is_axis(ret.axis)) {
        ret = meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    NABLA_ASSERT(ret.axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    return ret;
}

// Fills in the extents that the rules leave at zero. The first source split by an axis sets the
// shares in proportion to its own, and the remaining split sources are checked against them. At
// least one such source is required.
static void meta_size_pass(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs, meta_ss & split_state) {
    nabla_backend_buffer_t meta_buf = tensor->buffer;
    NABLA_ASSERT(nabla_backend_buffer_is_meta(meta_buf));
    bool first_src_split_by_axis = true;
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        const struct nabla_tensor * src = tensor->src[i];
        if (src == nullptr || src == tensor || !meta_is_axis(src_ss[i].axis)) {
            continue;
        }
        const int32_t sa = src_ss[i].axis;
        if (first_src_split_by_axis) {
            for (size_t j = 0; j < n_bufs; j++) {
                for (uint32_t s = 0; s < src_ss[i].n_segments && s < NABLA_BACKEND_META_MAX_SEGMENTS; s++) {
                    // Clears the entries of all segments of the source first, as a state copied
                    // from it may carry several. The total then goes into segment 0, where
                    // meta_extent finds it again.
                    split_state.ne[j + s * n_bufs] = 0;
                }
                const int64_t sum = meta_extent(src_ss[i], n_bufs, j);
                // The product is formed before the division to keep it exact. A source of length 8
                // split 3/5 and a result of length 16 give 3*16/8 = 6 and 5*16/8 = 10; a share
                // that does not divide evenly stops at the assertion.
                split_state.ne[j] = sum * tensor->ne[split_state.axis];
                if (split_state.ne[j] != 0) {
                    const int64_t div = (int64_t) split_state.nr[0] * src->ne[sa];
                    NABLA_ASSERT(div != 0 && split_state.ne[j] % div == 0);
                    split_state.ne[j] /= div;
                }
            }
            first_src_split_by_axis = false;
        } else {
            NABLA_ASSERT(split_state.n_segments == 1);
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t sum = meta_extent(src_ss[i], n_bufs, j);
                // The same proportion multiplied out, so there is no rounding. Each further split
                // source has to give each device the same fraction of the result.
                NABLA_ASSERT(split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[src_ss[i].axis] == sum * tensor->ne[split_state.axis]);
            }
        }
    }
    NABLA_ASSERT(!first_src_split_by_axis);
}

// Stored tensors (weights) are split by the creator's callback; its answer is checked against
// the tensor's shape and block size.
static meta_ss meta_stored_split_state(const struct nabla_tensor * tensor, size_t n_bufs) {
    nabla_backend_dev_t dev = nabla_backend_buft_get_device(nabla_backend_buffer_get_type(tensor->buffer));
    const nabla_backend_meta_device_context * dctx = meta_dev_ctx(dev);
    meta_ss ret = dctx->get_split_state(tensor, dctx->get_split_state_ud);
    if (meta_is_axis(ret.axis)) {
        NABLA_ASSERT(ret.n_segments >= 1 && ret.n_segments <= NABLA_BACKEND_META_MAX_SEGMENTS);
        // Along axis 0 a block-quantized type can only be cut between blocks; along the other
        // axes, whole rows move and any count will do.
        const int64_t granularity = ret.axis == 0 ? nabla_blck_size(tensor->type) : 1;
        int64_t ne_sum = 0;
        for (uint32_t s = 0; s < ret.n_segments; s++) {
            for (size_t j = 0; j < n_bufs; j++) {
                // The assertion reports its text as written.
                // clang-format off
                NABLA_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
                // clang-format on
                ne_sum += ret.ne[s * n_bufs + j] * ret.nr[s];
            }
        }
        // The shares have to cover the axis completely, repeats included. For nr = {2, 1} and ne =
        // {2, 1, 3, 3} the sum is 2*(2+1) + 1*(3+3) = 12.
        NABLA_ASSERT(ne_sum == tensor->ne[ret.axis]);
    } else if (ret.axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        NABLA_ASSERT(ret.n_segments == 1);
        NABLA_ASSERT(ret.nr[0] == 1);
    }
    return ret;
}

// Sources are looked up as synchronised, because a consumer runs after the reduction of the piece
// that made them. Unused slots and references to the tensor itself stay UNKNOWN and are skipped by
// the rules.
static void meta_source_split_states(const struct nabla_tensor * tensor, meta_ss * src_ss) {
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        src_ss[i] = meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
        if (tensor->src[i] != nullptr && tensor->src[i] != tensor) {
            src_ss[i] = meta_split_state_lookup(tensor->src[i], true);
            NABLA_ASSERT(src_ss[i].axis != NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
        }
    }
}

// ADD, ADD_ID, SUB, MUL, DIV: a mirrored operand broadcast along the split axis keeps the split.
static meta_ss meta_rule_binary(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs) {
    const int32_t a = src_ss[0].axis;
    // An operand of length 1 along the split axis is broadcast there, so each device can apply its
    // full copy to its own slice.
    if (meta_is_axis(a) && tensor->src[1] != nullptr && tensor->src[1]->ne[a] == 1 &&
        src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        return src_ss[0];
    }
    if (tensor->src[2] != nullptr && src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        // With a mirrored index operand, two data operands of the same kind work device by device.
        if (src_ss[0].axis == src_ss[1].axis) {
            return src_ss[0];
        }
        // The first operand is a value seen as mirrored after its reduction, the second keeps its
        // data in partial shares. The result counts as mirrored; meta_extend_partial can move the
        // reduction behind such an ADD_ID so that the shares are summed along.
        if (src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED && src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
            return src_ss[0];
        }
    }
    NABLA_ASSERT(tensor->src[2] == nullptr || src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    return meta_rule_common(tensor, src_ss, n_bufs, true);
}

static meta_ss meta_rule_concat(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs) {
    const int32_t concat_axis = nabla_get_op_params_i32(tensor, 0);
    // A mirrored operand may be joined to a split one along any other axis. Along the split axis
    // itself, each device would append its own copy.
    if (src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED && meta_is_axis(src_ss[1].axis)) {
        NABLA_ASSERT(concat_axis != src_ss[1].axis);
        return src_ss[1];
    }
    if (src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED && meta_is_axis(src_ss[0].axis)) {
        NABLA_ASSERT(concat_axis != src_ss[0].axis);
        return src_ss[0];
    }
    // Two operands with the same split are joined slice by slice, provided that the join runs
    // along a different axis.
    if (src_ss[0].axis == src_ss[1].axis && src_ss[0].axis != concat_axis) {
        return src_ss[0];
    }
    return meta_rule_common(tensor, src_ss, n_bufs, false);
}

// MUL_MAT, MUL_MAT_ID: split along the shared axis 0 gives partial sums (mirrored once synced).
static meta_ss meta_rule_mul_mat(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs,
                                 bool assume_sync) {
    // Axis 0 is the summed dimension of both operands; axis 1 of src0 becomes axis 0 of the
    // result, and axis 1 of src1 stays axis 1.
    const int32_t a0 = src_ss[0].axis, a1 = src_ss[1].axis;
    const int32_t M = NABLA_BACKEND_SPLIT_AXIS_MIRRORED;
    if (a0 == M && a1 == M) {
        return meta_plain(M);
    }
    if (a0 == 1 && a1 == M) {
        meta_ss ret = src_ss[0];
        // Example: src0 with ne {64, 100} split 40/60 by axis 1 gives a result split 40/60 along
        // axis 0. Repeats and segments are dropped, and meta_size_pass writes the totals.
        ret.axis = 0;
        ret.nr[0] = 1;
        ret.n_segments = 1;
        return ret;
    }
    if (a0 == M && a1 == 1) {
        return src_ss[1];
    }
    if (a0 == 0 && a1 == 0) {
        // Each device multiplies its own part of the rows and columns, so the two cuts must match.
        // The result has full shape but holds only that device's terms of each sum.
        NABLA_ASSERT(split_states_equal(src_ss[0], src_ss[1], n_bufs));
        return meta_plain(assume_sync ? M : NABLA_BACKEND_SPLIT_AXIS_PARTIAL);
    }
    // Axes 2 and 3 enumerate independent matrices. Each device computes the ones it holds, and
    // src1 is split the same way or present in full.
    if ((a0 == 2 || a0 == 3) && a1 == a0) {
        NABLA_ASSERT(split_states_equal(src_ss[0], src_ss[1], n_bufs));
        return src_ss[0];
    }
    if ((a0 == 2 || a0 == 3) && a1 == M) {
        return src_ss[0];
    }
    NABLA_ABORT("unsupported mul_mat split states: node=%s src0=%s axis=%d src1=%s axis=%d", tensor->name,
                tensor->src[0]->name, a0, tensor->src[1]->name, a1);
}

static meta_ss meta_rule_permute(const struct nabla_tensor * tensor, const meta_ss * src_ss) {
    const int32_t a = src_ss[0].axis;
    if (meta_is_axis(a)) {
        // A layout may have several segments or a repeat count, but not both, because the result
        // is reduced to one segment with that count.
        NABLA_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
        // The parameter at index a names the position to which source dimension a moves, so it is
        // the new split axis.
        meta_ss ret = meta_plain(nabla_get_op_params_i32(tensor, a));
        ret.nr[0] = src_ss[0].nr[0];
        return ret;
    }
    if (a == NABLA_BACKEND_SPLIT_AXIS_MIRRORED || a == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss[0];
    }
    NABLA_ABORT("fatal error");
}

static meta_ss meta_rule_transpose(const meta_ss * src_ss) {
    const int32_t a = src_ss[0].axis;
    if (a == 0 || a == 1) {
        NABLA_ASSERT(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1);
        // Axes 0 and 1 swap places, and the split moves with them; for axes 2 and 3 nothing
        // changes.
        meta_ss ret = meta_plain(a == 0 ? 1 : 0);
        ret.nr[0] = src_ss[0].nr[0];
        return ret;
    }
    if (a == 2 || a == 3 || a == NABLA_BACKEND_SPLIT_AXIS_MIRRORED || a == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        return src_ss[0];
    }
    NABLA_ABORT("fatal error");
}

// FLASH_ATTN_EXT: all mirrored, or heads split (axis 2 of Q) giving rows split by axis 1.
static meta_ss meta_rule_flash_attn(const struct nabla_tensor * tensor, const meta_ss * src_ss) {
    // The mask in slot 3 must be whole on each device, because all heads share it.
    NABLA_ASSERT(tensor->src[3] == nullptr || src_ss[3].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    if (src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        NABLA_ASSERT(src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        NABLA_ASSERT(src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        NABLA_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        return meta_plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    }
    NABLA_ASSERT(src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_2);
    // Keys and values are either split by head like the queries or available in full on each
    // device. One split and the other mirrored is not accepted.
    const bool kv_split = src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_2 && src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_2;
    const bool kv_mirrored =
        src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED && src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED;
    NABLA_ASSERT(kv_split || kv_mirrored);
    NABLA_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == NABLA_BACKEND_SPLIT_AXIS_0);
    return meta_plain(NABLA_BACKEND_SPLIT_AXIS_1);
}

static meta_ss meta_rule_flash_attn_banded(const struct nabla_tensor * tensor, const meta_ss * src_ss) {
    NABLA_ASSERT(src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_2);
    NABLA_ASSERT(src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_2);
    NABLA_ASSERT(src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_2);
    NABLA_ASSERT(tensor->src[3] == nullptr || src_ss[3].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    NABLA_ASSERT(src_ss[5].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    return meta_plain(NABLA_BACKEND_SPLIT_AXIS_1);
}

static meta_ss meta_rule_ssm_conv(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs) {
    // The two operands are laid out transposed to the result: a split along axis 0 of both comes
    // out along axis 1, and the reverse.
    if (src_ss[0].axis == 0 && src_ss[1].axis == 0) {
        return meta_plain(NABLA_BACKEND_SPLIT_AXIS_1);
    }
    if (src_ss[0].axis == 1 && src_ss[1].axis == 1) {
        return meta_plain(NABLA_BACKEND_SPLIT_AXIS_0);
    }
    return meta_rule_common(tensor, src_ss, n_bufs, true);
}

static meta_ss meta_rule_gated_delta_net(const meta_ss * src_ss) {
    if (src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        // If the first source is mirrored, the other five must be mirrored as well; any other
        // state fails the assertion inside the loop.
        for (int i = 1; i <= 5; i++) {
            if (src_ss[i].axis != NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
                NABLA_ASSERT(src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_1);
            }
        }
        return src_ss[0];
    }
    NABLA_ASSERT(src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    NABLA_ASSERT(src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    NABLA_ASSERT(src_ss[2].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    NABLA_ASSERT(src_ss[3].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    NABLA_ASSERT(src_ss[4].axis == NABLA_BACKEND_SPLIT_AXIS_1);
    NABLA_ASSERT(src_ss[5].axis == NABLA_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == NABLA_BACKEND_SPLIT_AXIS_1 ||
                 src_ss[5].axis == NABLA_BACKEND_SPLIT_AXIS_0);
    return meta_plain(NABLA_BACKEND_SPLIT_AXIS_0);
}

// The split state an op's result takes from its sources' split states.
static meta_ss meta_split_state_of_op(const struct nabla_tensor * tensor, const meta_ss * src_ss, size_t n_bufs,
                                      bool assume_sync) {
    const enum nabla_op op = tensor->op;
    // The op lists read as a table.
    // clang-format off
    switch (op) {
        case NABLA_OP_NONE:
            // A tensor without an op has nothing to derive from. In a compute buffer it is taken
            // to be identical on all devices, unless it is a view, which follows its source.
            return tensor->view_src ? nabla_backend_meta_get_split_state(tensor->view_src, assume_sync)
                                    : meta_plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        case NABLA_OP_ARANGE:
            return meta_plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        case NABLA_OP_SQR: case NABLA_OP_SQRT: case NABLA_OP_LOG: case NABLA_OP_SIN: case NABLA_OP_COS:
        case NABLA_OP_REPEAT: case NABLA_OP_REPEAT_BACK: case NABLA_OP_SILU_BACK: case NABLA_OP_SCALE:
        case NABLA_OP_SOFT_MAX: case NABLA_OP_SOFT_MAX_BACK: case NABLA_OP_CLAMP: case NABLA_OP_LEAKY_RELU:
        case NABLA_OP_FILL: case NABLA_OP_UNARY: case NABLA_OP_OPT_STEP_ADAMW: case NABLA_OP_OPT_STEP_SGD:
        case NABLA_OP_GLU:
            return meta_rule_common(tensor, src_ss, n_bufs, true);
        case NABLA_OP_DUP: case NABLA_OP_ACC: case NABLA_OP_SUM: case NABLA_OP_OUT_PROD: case NABLA_OP_SET:
        case NABLA_OP_GET_ROWS_BACK: case NABLA_OP_DIAG: case NABLA_OP_CONV_TRANSPOSE_1D: case NABLA_OP_IM2COL:
        case NABLA_OP_IM2COL_BACK: case NABLA_OP_IM2COL_3D: case NABLA_OP_CONV_2D: case NABLA_OP_CONV_3D:
        case NABLA_OP_CONV_2D_DW: case NABLA_OP_CONV_TRANSPOSE_2D: case NABLA_OP_POOL_1D: case NABLA_OP_POOL_2D:
        case NABLA_OP_POOL_2D_BACK: case NABLA_OP_UPSCALE: case NABLA_OP_PAD_REFLECT_1D: case NABLA_OP_ROLL:
        case NABLA_OP_TIMESTEP_EMBEDDING: case NABLA_OP_TRI: case NABLA_OP_FLASH_ATTN_BACK: case NABLA_OP_SSM_SCAN:
        case NABLA_OP_WIN_PART: case NABLA_OP_WIN_UNPART: case NABLA_OP_GET_REL_POS: case NABLA_OP_ADD_REL_POS:
        case NABLA_OP_RWKV_WKV6: case NABLA_OP_GATED_LINEAR_ATTN: case NABLA_OP_RWKV_WKV7: case NABLA_OP_SOLVE_TRI:
        case NABLA_OP_DSV4_HC_COMB: case NABLA_OP_DSV4_HC_PRE: case NABLA_OP_DSV4_HC_POST: case NABLA_OP_TOP_K_MASK:
        case NABLA_OP_MAP_CUSTOM1: case NABLA_OP_MAP_CUSTOM2: case NABLA_OP_MAP_CUSTOM3: case NABLA_OP_CUSTOM:
            return meta_rule_common(tensor, src_ss, n_bufs, false);
        case NABLA_OP_SUM_ROWS: case NABLA_OP_CUMSUM: case NABLA_OP_MEAN: case NABLA_OP_ARGMAX: case NABLA_OP_COUNT_EQUAL:
        case NABLA_OP_NORM: case NABLA_OP_RMS_NORM: case NABLA_OP_RMS_NORM_BACK: case NABLA_OP_GROUP_NORM:
        case NABLA_OP_L2_NORM: case NABLA_OP_ARGSORT: case NABLA_OP_TOP_K: case NABLA_OP_CROSS_ENTROPY_LOSS:
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK:
            // A row norm or an argsort, for example, needs its whole row, which a device with a
            // slice of axis 0 does not have. Splits along other axes pass through.
            NABLA_ASSERT(src_ss[0].axis != NABLA_BACKEND_SPLIT_AXIS_0);
            return src_ss[0];
        case NABLA_OP_ADD: case NABLA_OP_ADD_ID: case NABLA_OP_SUB: case NABLA_OP_MUL: case NABLA_OP_DIV:
            return meta_rule_binary(tensor, src_ss, n_bufs);
        case NABLA_OP_CONCAT:
            return meta_rule_concat(tensor, src_ss, n_bufs);
        case NABLA_OP_MUL_MAT: case NABLA_OP_MUL_MAT_ID:
            return meta_rule_mul_mat(tensor, src_ss, n_bufs, assume_sync);
        case NABLA_OP_CPY:
            // The destination may have another shape with the same number of elements, so a split
            // source is treated as a reshape.
            if (meta_is_axis(src_ss[0].axis)) {
                return meta_rule_reshape(tensor, src_ss[0], n_bufs);
            }
            return meta_rule_common(tensor, src_ss, n_bufs, true);
        case NABLA_OP_CONT: case NABLA_OP_RESHAPE:
            return meta_rule_reshape(tensor, src_ss[0], n_bufs);
        case NABLA_OP_VIEW:
            return meta_rule_view(tensor, src_ss[0], n_bufs);
        case NABLA_OP_PERMUTE:
            return meta_rule_permute(tensor, src_ss);
        case NABLA_OP_TRANSPOSE:
            return meta_rule_transpose(src_ss);
        case NABLA_OP_GET_ROWS:
            // Each device picks the same rows from its own columns, so the split along axis 0
            // survives.
            if (src_ss[0].axis == NABLA_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
                return src_ss[0];
            }
            return meta_rule_common(tensor, src_ss, n_bufs, false);
        case NABLA_OP_SET_ROWS:
            // The row indices count rows of the whole tensor, so axis 1 must not be split. The
            // data written has to be cut like the destination.
            NABLA_ASSERT(src_ss[0].axis != NABLA_BACKEND_SPLIT_AXIS_1);
            NABLA_ASSERT(src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
            NABLA_ASSERT(split_states_equal(src_ss[0], src_ss[2], n_bufs));
            return src_ss[0];
        case NABLA_OP_ROPE: case NABLA_OP_ROPE_BACK:
            // Each device needs the positions in full.
            NABLA_ASSERT(src_ss[1].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
            return src_ss[0];
        case NABLA_OP_PAD:
            if (meta_is_axis(src_ss[0].axis)) {
                // Two parameters per axis give the padding before and after it. On the split axis
                // both must be zero, or each device would pad its own slice.
                NABLA_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
                NABLA_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
            }
            return src_ss[0];
        case NABLA_OP_FLASH_ATTN_EXT:
            return meta_rule_flash_attn(tensor, src_ss);
        case NABLA_OP_FLASH_ATTN_EXT_BANDED:
            return meta_rule_flash_attn_banded(tensor, src_ss);
        case NABLA_OP_SSM_CONV:
            return meta_rule_ssm_conv(tensor, src_ss, n_bufs);
        case NABLA_OP_GATED_DELTA_NET:
            return meta_rule_gated_delta_net(src_ss);
        case NABLA_OP_LIGHTNING_INDEXER:
            for (int i = 0; i < 4; i++) {
                NABLA_ASSERT(src_ss[i].axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
            }
            return meta_plain(NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
        default:
            NABLA_ABORT("nabla op not implemented: %s", (unsigned) op < NABLA_OP_COUNT ? nabla_op_name(op) : "unknown");
    }
    // clang-format on
}

// Chooses the source of the answer: empty tensors are UNKNOWN, non-view tensors outside compute
// buffers ask the callback, and the rest follow their op. Source lookups go back through the
// cache, so the recursion ends at stored tensors, views and ops without sources.
static meta_ss meta_derive_split_state(const struct nabla_tensor * tensor, bool assume_sync) {
    const size_t n_bufs = meta_n_bufs(tensor);
    if (nabla_nelements(tensor) == 0) {
        return meta_plain(NABLA_BACKEND_SPLIT_AXIS_UNKNOWN);
    }
    if (nabla_backend_buffer_get_usage(tensor->buffer) != NABLA_BACKEND_BUFFER_USAGE_COMPUTE &&
        tensor->view_src == nullptr) {
        return meta_stored_split_state(tensor, n_bufs);
    }

    meta_ss src_ss[NABLA_MAX_SRC];
    meta_source_split_states(tensor, src_ss);
    meta_ss ret = meta_split_state_of_op(tensor, src_ss, n_bufs, assume_sync);
    if (meta_is_axis(ret.axis)) {
        // The rules settle the axis and the repeats; the share of each device is worked out here.
        // Mirrored and partial results have no shares to size.
        meta_size_pass(tensor, src_ss, n_bufs, ret);
    }
    return ret;
}

// Prints extent times repeat of the first segment only, for example 3x4, 5x4.
static std::string meta_ss_devices(const meta_ss & s, size_t n_bufs) {
    std::string out;
    for (size_t j = 0; j < n_bufs; j++) {
        if (j > 0) {
            out += ", ";
        }
        out += std::to_string(s.ne[j]) + "x" + std::to_string(s.nr[0]);
    }
    return out;
}

static void meta_debug_line(const struct nabla_tensor * tensor, const meta_ss & ret, size_t n_bufs) {
    std::string srcs;
    for (int i = 0; i < NABLA_MAX_SRC; i++) {
        const struct nabla_tensor * src = tensor->src[i];
        if (src == nullptr || src == tensor) {
            continue;
        }
        const meta_ss s = nabla_backend_meta_get_split_state(src, true);
        if (!srcs.empty()) {
            srcs += ", ";
        }
        srcs += std::string(src->name) + "[" + nabla_op_name(src->op) + ", " + nabla_backend_meta_split_axis_name(s.axis) +
                ", {" + meta_ss_devices(s, n_bufs) + "}]";
    }
    nabla_log_internal(NABLA_LOG_LEVEL_DEBUG, "SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name,
                       nabla_op_name(tensor->op), nabla_backend_meta_split_axis_name(ret.axis), meta_ss_devices(ret, n_bufs).c_str());
}

// Compares the struct only up to its trailing padding, whose bytes need not agree between two
// otherwise equal tensors.
static const size_t META_SNAPSHOT_BYTES = offsetof(struct nabla_tensor, padding);

// Returns the cached state while the tensor's bytes are unchanged, otherwise derives it anew. Any
// change to the struct, even to its address or flags, counts as a change.
static meta_ss meta_split_state_lookup(const struct nabla_tensor * tensor, bool assume_sync) {
    nabla_backend_buffer_t meta_buf = tensor->buffer;
    NABLA_ASSERT(nabla_backend_buffer_is_meta(meta_buf));
    nabla_backend_meta_buffer_context * buf_ctx = (nabla_backend_meta_buffer_context *) meta_buf->context;
    const auto key = std::make_pair(tensor, assume_sync);
    auto it = buf_ctx->ss_cache.find(key);
    if (it != buf_ctx->ss_cache.end()) {
        if (memcmp(&it->second.snapshot, tensor, META_SNAPSHOT_BYTES) == 0) {
            NABLA_ASSERT(it->second.ss.axis != NABLA_BACKEND_SPLIT_AXIS_NONE);
            return it->second.ss;
        }
        // The whole cache goes, not just this entry, as states of other tensors may have been
        // derived from the old one.
        buf_ctx->ss_cache.clear();
    }
    const meta_ss ret = meta_derive_split_state(tensor, assume_sync);
    meta_ss_cache_entry entry;
    memset(&entry, 0, sizeof(entry));
    entry.ss = ret;
    memcpy(&entry.snapshot, tensor, META_SNAPSHOT_BYTES);
    // Stored under the key rather than through the old iterator, because the derivation looks up
    // sources in the same map and may have added to it or cleared it.
    buf_ctx->ss_cache[key] = entry;
    if (buf_ctx->debug > 0) {
        meta_debug_line(tensor, ret, buf_ctx->bufs.size());
    }
    NABLA_ASSERT(ret.axis != NABLA_BACKEND_SPLIT_AXIS_NONE);
    return ret;
}

// =============================================================================================
// tensor data transfer
// =============================================================================================

enum meta_xfer_kind { META_XFER_SET, META_XFER_GET, META_XFER_MEMSET };

// Scatters caller data over the simple tensors (set), gathers it back (get) or clears bytes
// (memset), following the tensor's split state.
static void meta_buffer_transfer(nabla_backend_buffer_t meta_buf, const struct nabla_tensor * tensor, meta_xfer_kind kind,
                                 const void * src_data, void * dst_data, uint8_t value, size_t offset, size_t size) {
    NABLA_ASSERT(nabla_backend_buffer_is_meta(meta_buf));
    // The unsynchronised state is needed for writing: a partial tensor has to receive shares that
    // add up to the value, not a full copy on each device.
    meta_ss split_state = nabla_backend_meta_get_split_state(tensor, false);
    if (kind == META_XFER_GET && split_state.axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        // a partial result is summed across the devices when its graph runs, so reading it sees
        // the synchronised state; only data that is never summed stays unreadable
        split_state = nabla_backend_meta_get_split_state(tensor, true);
    }
    // The split paths work out positions from dense strides. A mirrored tensor only passes offset
    // and size through, so it may have gaps.
    NABLA_ASSERT(nabla_is_contiguous(tensor) || split_state.axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED);
    const size_t n_bufs = meta_n_bufs(tensor);

    if (split_state.n_segments == 1 && split_state.nr[0] == 1) {
        const int32_t axis = split_state.axis;
        if (axis >= 0 && axis <= 2) {
            // One step of the dimension above the split axis. For 4-byte values with ne {8, 4}
            // split 3/5 along axis 0, the full chunk is 32 bytes and the device chunks are 12 and
            // 20. Only whole chunks can be moved.
            const size_t chunk_size_full = tensor->nb[axis + 1];
            NABLA_ASSERT(offset % chunk_size_full == 0);
            NABLA_ASSERT(size % chunk_size_full == 0);
            const size_t i_start = offset / chunk_size_full;
            const size_t i_stop = (offset + size) / chunk_size_full;
            size_t offset_j = 0;
            for (size_t j = 0; j < n_bufs; j++) {
                struct nabla_tensor * simple = nabla_backend_meta_buffer_simple_tensor(tensor, j);
                const size_t chunk_j = simple->nb[axis + 1];
                // This device holds nothing of the tensor.
                if (chunk_j == 0) {
                    continue;
                }
                if (kind == META_XFER_SET) {
                    // Copies a strided block: from each full chunk in the caller's data, device j
                    // takes chunk_j bytes starting at offset_j, and packs them without gaps. The
                    // get below runs the same pattern backwards.
                    nabla_backend_tensor_set_2d(simple, (const char *) src_data + offset_j, i_start * chunk_j, chunk_j,
                                                i_stop - i_start, chunk_j, chunk_size_full);
                } else if (kind == META_XFER_GET) {
                    nabla_backend_tensor_get_2d(simple, (char *) dst_data + offset_j, i_start * chunk_j, chunk_j,
                                                i_stop - i_start, chunk_j, chunk_size_full);
                } else {
                    for (size_t i = i_start; i < i_stop; i++) {
                        nabla_backend_tensor_memset(simple, value, i * chunk_j, chunk_j);
                    }
                }
                offset_j += chunk_j;
            }
            if (kind != META_XFER_MEMSET) {
                // The device chunks must tile the full chunk, 12 + 20 = 32 in the example, or some
                // of the caller's bytes would have been left out.
                NABLA_ASSERT(offset_j == chunk_size_full);
            }
            return;
        }
        if (axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
            if (kind == META_XFER_GET) {
                // All devices hold the same value, so the first one is enough.
                nabla_backend_tensor_get(nabla_backend_meta_buffer_simple_tensor(tensor, 0), dst_data, offset, size);
                return;
            }
            for (size_t j = 0; j < n_bufs; j++) {
                struct nabla_tensor * simple = nabla_backend_meta_buffer_simple_tensor(tensor, j);
                if (kind == META_XFER_SET) {
                    nabla_backend_tensor_set(simple, src_data, offset, size);
                } else {
                    nabla_backend_tensor_memset(simple, value, offset, size);
                }
            }
            return;
        }
        if (axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
            if (kind == META_XFER_GET) {
                NABLA_ABORT("fatal error");
            }
            if (kind == META_XFER_MEMSET) {
                // Only zero can be written bytewise to a partial tensor, since zeros on all
                // devices still add up to zero.
                NABLA_ASSERT(value == 0);
                for (size_t j = 0; j < n_bufs; j++) {
                    nabla_backend_tensor_memset(nabla_backend_meta_buffer_simple_tensor(tensor, j), 0, offset, size);
                }
                return;
            }
            // Splitting a value into shares needs arithmetic on the elements, hence the fixed type
            // and the element-aligned range.
            NABLA_ASSERT(tensor->type == NABLA_TYPE_F32);
            NABLA_ASSERT(offset % sizeof(float) == 0);
            NABLA_ASSERT(size % sizeof(float) == 0);
            // Devices with a nonzero extent hold a share. If the state names none, all devices do.
            size_t n_holders = 0;
            for (size_t j = 0; j < n_bufs; j++) {
                n_holders += split_state.ne[j] != 0 ? 1 : 0;
            }
            const bool all = n_holders == 0;
            // Dividing by the number of holders makes the sum of all devices give back the value.
            // With extents {1, 0, 1} a value of 6 is stored as 3, 0 and 3.
            const float scale = 1.0f / (float) (all ? n_bufs : n_holders);
            const size_t n_f = size / sizeof(float);
            std::vector<float> share(n_f), zeros(n_f, 0.0f);
            const float * in = (const float *) src_data;
            for (size_t i = 0; i < n_f; i++) {
                share[i] = in[i] * scale;
            }
            for (size_t j = 0; j < n_bufs; j++) {
                const bool holds = all || split_state.ne[j] != 0;
                // Devices that hold no share still get zeros, so that they add nothing to the sum.
                nabla_backend_tensor_set(nabla_backend_meta_buffer_simple_tensor(tensor, j), holds ? share.data() : zeros.data(), offset, size);
            }
            return;
        }
        NABLA_ABORT("fatal error");
    }

    // several segments or repeats
    NABLA_ASSERT(split_state.axis >= 0 && split_state.axis < NABLA_MAX_DIMS);
    NABLA_ASSERT(split_state.nr[0] != 0);
    // The interleaved layout below is handled for three dimensions when axis 1 is split and for
    // two when axis 0 is split.
    NABLA_ASSERT(tensor->ne[3] == 1);
    std::vector<size_t> offsets(n_bufs, 0);
    size_t offset_data = 0;
    size_t row_stride = 0, row_start = 0, row_count = 0;
    int row_dim = 0;
    if (split_state.axis == NABLA_BACKEND_SPLIT_AXIS_1) {
        // A row here is one full step of the dimension above the split axis. The range must
        // consist of whole rows, because each row contains the complete segment pattern.
        row_stride = tensor->nb[2];
        NABLA_ASSERT(offset % row_stride == 0);
        NABLA_ASSERT(size % row_stride == 0);
        row_start = offset / row_stride;
        row_count = size / row_stride;
        NABLA_ASSERT(row_start + row_count <= (size_t) tensor->ne[2]);
        row_dim = 2;
    } else if (split_state.axis == NABLA_BACKEND_SPLIT_AXIS_0) {
        NABLA_ASSERT(tensor->ne[2] == 1);
        row_stride = tensor->nb[1];
        NABLA_ASSERT(offset % row_stride == 0);
        NABLA_ASSERT(size % row_stride == 0);
        row_start = offset / row_stride;
        row_count = size / row_stride;
        NABLA_ASSERT(row_start + row_count <= (size_t) tensor->ne[1]);
        row_dim = 1;
    } else {
        // Reached only for axes 2 and 3, which stop here.
        NABLA_ASSERT(split_state.axis == NABLA_BACKEND_SPLIT_AXIS_1);
    }
    const int64_t blck_size = nabla_blck_size(tensor->type);
    // Walks through one full row in the order of the layout: segments, their repeats, then
    // devices. Each step moves one piece for all rows at once. With nr = {2, 1} and ne = {2, 1, 3,
    // 3}, device 0 receives elements 0-1, 3-4 and 6-8, and device 1 receives 2, 5 and 9-11.
    for (uint32_t s = 0; s < split_state.n_segments; s++) {
        for (uint32_t r = 0; r < split_state.nr[s]; r++) {
            for (size_t j = 0; j < n_bufs; j++) {
                const int64_t ne_sj = split_state.ne[s*n_bufs + j];
                size_t nbytes;
                if (row_dim == 2) {
                    nbytes = (size_t) ne_sj * tensor->nb[1];
                } else {
                    NABLA_ASSERT(split_state.ne[s*n_bufs + j] % blck_size == 0);
                    // For block types the stride of axis 0 covers a whole block, so the element
                    // count is turned into blocks first.
                    nbytes = (size_t) (ne_sj / blck_size) * tensor->nb[0];
                }
                if (nbytes == 0) {
                    continue;
                }
                struct nabla_tensor * simple = nabla_backend_meta_buffer_simple_tensor(tensor, j);
                const size_t t_stride = simple->nb[row_dim];
                // offsets[j] is the position inside device j's packed row, whereas offset_data is
                // the position inside the full row.
                const size_t t_off = t_stride * row_start + offsets[j];
                if (kind == META_XFER_SET) {
                    nabla_backend_tensor_set_2d(simple, (const char *) src_data + offset_data, t_off, nbytes, row_count, t_stride, row_stride);
                } else if (kind == META_XFER_GET) {
                    nabla_backend_tensor_get_2d(simple, (char *) dst_data + offset_data, t_off, nbytes, row_count, t_stride, row_stride);
                } else {
                    for (size_t i = 0; i < row_count; i++) {
                        nabla_backend_tensor_memset(simple, value, t_off + i * t_stride, nbytes);
                    }
                }
                offsets[j] += nbytes;
                offset_data += nbytes;
            }
        }
    }
    if (kind != META_XFER_MEMSET) {
        // After the walk offset_data has to be the length of one full row. If it is not, the
        // pattern did not cover the caller's data.
        NABLA_ASSERT(offset_data*row_count == size);
    }
}

static void meta_buffer_memset_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    meta_buffer_transfer(buffer, tensor, META_XFER_MEMSET, nullptr, nullptr, value, offset, size);
}

static void meta_buffer_set_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    meta_buffer_transfer(buffer, tensor, META_XFER_SET, data, nullptr, 0, offset, size);
}

static void meta_buffer_get_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    meta_buffer_transfer(buffer, tensor, META_XFER_GET, nullptr, data, 0, offset, size);
}

// =============================================================================================
// backend
// =============================================================================================

struct nabla_backend_meta_subgraph {
    struct nabla_cgraph * graph = nullptr;
    // Index in the full graph of the first node of this piece.
    int first = 0;
};

struct nabla_backend_meta_backend_config {
    nabla_backend_t backend = nullptr;
    std::vector<nabla_backend_meta_subgraph> subgraphs;
    // This device's version of each node, at the same index as in the full graph. Host views
    // appear unchanged.
    std::vector<struct nabla_tensor *> nodes;
    // Scratch space for values received from other devices, one slot per reduction round. Slots
    // are null until the first plan with partial sums needs them.
    std::vector<nabla_backend_buffer_t> reduce_bufs;
};

struct nabla_backend_meta_context {
    std::string name;
    std::vector<nabla_backend_meta_backend_config> configs;
    // Owns the memory of the subgraphs, the one-node graphs and the placeholders, so replacing it
    // invalidates all three together.
    struct nabla_context * graph_ctx = nullptr;
    // Small graphs for the additions and zero fills, handed out in order during a compute.
    std::vector<struct nabla_cgraph *> one_node_graphs;
    // Tensor headers for received values, additions and zero fills, likewise handed out in order.
    std::vector<struct nabla_tensor *> placeholders;
    // Reduction rounds needed for the number of devices, the base-2 logarithm rounded up.
    uint64_t n_reduce = 0;
    int32_t max_nodes = 0;
    // Size of the largest partial value planned so far. It only grows, and reduce buffers smaller
    // than this are replaced.
    size_t max_buf_size = 0;
    int32_t max_subgraphs = 0;
    int32_t n_subgraphs = 0;
    std::vector<bool> subgraph_reduce;   // per subgraph: its last tensor holds partial sums
    // The uid of the graph that the present plan belongs to; 0 means there is no usable plan.
    int64_t planned_uid = 0;
    bool graphs_stale = true;            // node capacity grew since the subgraph graphs were made
    void * comm = nullptr;
    // Set whenever comm is set, so checking comm is enough before a call.
    nabla_backend_comm_allreduce_tensor_t comm_allreduce = nullptr;
    // Cursors into the one-node graphs and placeholders. Each compute starts them at zero and so
    // reuses the same objects.
    size_t i_graph = 0, i_placeholder = 0;
};

static const char * meta_backend_get_name(nabla_backend_t backend) {
    return ((nabla_backend_meta_context *) backend->context)->name.c_str();
}

bool nabla_backend_is_meta(nabla_backend_t backend) {
    return backend != nullptr && backend->iface.get_name == meta_backend_get_name;
}

static nabla_backend_meta_context * meta_backend_ctx(nabla_backend_t meta_backend) {
    NABLA_ASSERT(nabla_backend_is_meta(meta_backend));
    return (nabla_backend_meta_context *) meta_backend->context;
}

size_t nabla_backend_meta_n_backends(nabla_backend_t meta_backend) {
    return meta_backend_ctx(meta_backend)->configs.size();
}

nabla_backend_t nabla_backend_meta_simple_backend(nabla_backend_t meta_backend, size_t index) {
    nabla_backend_meta_context * ctx = meta_backend_ctx(meta_backend);
    NABLA_ASSERT(index < ctx->configs.size());
    return ctx->configs[index].backend;
}

// Looks the function up in the registry of the first device's backend. At least one config must
// exist, and a null result means that the function is not offered.
static void * meta_comm_proc(nabla_backend_meta_context * ctx, const char * name) {
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(nabla_backend_get_device(ctx->configs[0].backend));
    if (reg == nullptr) {
        return nullptr;
    }
    return nabla_backend_reg_get_proc_address(reg, name);
}

static void meta_backend_free(nabla_backend_t backend) {
    nabla_backend_meta_context * ctx = meta_backend_ctx(backend);
    // The communicator goes first, because finding its release function needs the first device's
    // backend, which is freed right below.
    if (ctx->comm != nullptr) {
        auto comm_free = (nabla_backend_comm_free_t) meta_comm_proc(ctx, "nabla_backend_comm_free");
        NABLA_ASSERT(comm_free != nullptr);
        comm_free(ctx->comm);
    }
    for (auto & bc : ctx->configs) {
        for (nabla_backend_buffer_t b : bc.reduce_bufs) {
            nabla_backend_buffer_free(b);
        }
        nabla_backend_free(bc.backend);
    }
    nabla_free(ctx->graph_ctx);
    delete ctx;
    delete backend;
}

static void meta_backend_synchronize(nabla_backend_t backend) {
    for (auto & bc : meta_backend_ctx(backend)->configs) {
        nabla_backend_synchronize(bc.backend);
    }
}

// Asynchronous counterpart of meta_buffer_transfer, restricted to simple layouts and to ranges
// that start at offset 0. The caller's memory must stay valid until the backend has been
// synchronised.
static void meta_backend_tensor_async(nabla_backend_t backend, const struct nabla_tensor * tensor, bool set,
                                      const void * src_data, void * dst_data, size_t offset, size_t size) {
    nabla_backend_meta_context * ctx = meta_backend_ctx(backend);
    NABLA_ASSERT(offset == 0);
    NABLA_ASSERT(nabla_is_contiguous(tensor));
    meta_ss split_state = nabla_backend_meta_get_split_state(tensor, false);
    if (!set && split_state.axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
        // A partial result has been summed by the graph run that made it, so each device has the
        // whole value and it can be read like a mirrored tensor. Writing keeps the partial state
        // and stops at the end of the function.
        split_state = nabla_backend_meta_get_split_state(tensor, true);
    }
    NABLA_ASSERT(split_state.n_segments == 1);
    NABLA_ASSERT(split_state.nr[0] == 1);
    const size_t n_bufs = ctx->configs.size();
    const int32_t axis = split_state.axis;
    if (axis >= 0 && axis <= 2) {
        const size_t chunk_size_full = tensor->nb[axis + 1];
        // As in the synchronous path, size must cover whole steps of the dimension above the split
        // axis; each device then takes its slice of each step.
        NABLA_ASSERT(size % chunk_size_full == 0);
        const size_t n_rows = size / chunk_size_full;
        size_t offset_j = 0;
        for (size_t j = 0; j < n_bufs; j++) {
            struct nabla_tensor * simple = nabla_backend_meta_buffer_simple_tensor(tensor, j);
            const size_t chunk_j = simple->nb[axis + 1];
            if (chunk_j == 0) {
                continue;
            }
            if (set) {
                nabla_backend_tensor_set_2d_async(ctx->configs[j].backend, simple, (const char *) src_data + offset_j, 0, chunk_j,
                                                  n_rows, chunk_j, chunk_size_full);
            } else {
                nabla_backend_tensor_get_2d_async(ctx->configs[j].backend, simple, (char *) dst_data + offset_j, 0, chunk_j,
                                                  n_rows, chunk_j, chunk_size_full);
            }
            offset_j += chunk_j;
        }
        NABLA_ASSERT(offset_j == chunk_size_full);
        return;
    }
    if (axis == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        if (set) {
            for (size_t j = 0; j < n_bufs; j++) {
                nabla_backend_tensor_set_async(ctx->configs[j].backend, nabla_backend_meta_buffer_simple_tensor(tensor, j), src_data, offset, size);
            }
        } else {
            nabla_backend_tensor_get_async(ctx->configs[0].backend, nabla_backend_meta_buffer_simple_tensor(tensor, 0), dst_data, offset, size);
        }
        return;
    }
    NABLA_ABORT("fatal error");
}

static void meta_backend_set_tensor_async(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    meta_backend_tensor_async(backend, tensor, true, data, nullptr, offset, size);
}

static void meta_backend_get_tensor_async(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    meta_backend_tensor_async(backend, tensor, false, nullptr, data, offset, size);
}

// ---- planning helpers ----

static int32_t meta_use_count(const struct nabla_cgraph * cgraph, const struct nabla_tensor * t) {
    const size_t slot = nabla_hash_find(&cgraph->visited_hash_set, t);
    // The slot found may be free or hold another tensor, so both are checked. A tensor the graph
    // does not know counts as unused.
    if (slot == NABLA_HASHSET_FULL || !nabla_bitset_get(cgraph->visited_hash_set.used, slot) ||
        cgraph->visited_hash_set.keys[slot] != t) {
        return 0;
    }
    return cgraph->use_counts[slot];
}

// A view of plain host data that no op has produced. Planning passes over these nodes, as there is
// nothing to compute or to reduce.
static bool meta_is_host_leaf_view(const struct nabla_tensor * node) {
    return nabla_backend_meta_is_host_view(node) && node->view_src->op == NABLA_OP_NONE;
}

// State of a node as computed on the devices; host views count as NONE.
static int32_t meta_node_axis(const struct nabla_tensor * node, bool assume_sync) {
    if (node->buffer == nullptr || !nabla_backend_buffer_is_meta(node->buffer)) {
        NABLA_ASSERT(nabla_backend_meta_is_host_view(node));
        return NABLA_BACKEND_SPLIT_AXIS_NONE;
    }
    return nabla_backend_meta_get_split_state(node, assume_sync).axis;
}

// Views count as uses too, because they read the same storage and would see values that are not
// summed yet.
static bool meta_uses(const struct nabla_tensor * node, const struct nabla_tensor * t) {
    if (node->view_src == t) {
        return true;
    }
    for (int s = 0; s < NABLA_MAX_SRC; s++) {
        if (node->src[s] == t) {
            return true;
        }
    }
    return false;
}

static bool meta_all_srcs_mirrored(const struct nabla_tensor * node) {
    for (int s = 0; s < NABLA_MAX_SRC; s++) {
        if (node->src[s] != nullptr && meta_node_axis(node->src[s], false) != NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
            return false;
        }
    }
    return true;
}

// Moves the end of a partial piece past linear follow-ups that can run on partial sums.
static int meta_extend_partial(const struct nabla_cgraph * cgraph, int x) {
    // Moving the reduction later is valid because scaling and adding are linear: c*(p0 + p1)
    // equals c*p0 + c*p1. line marks how far the scan has come, result the last node absorbed, so
    // nodes that were merely skipped join the piece only if something after them is absorbed.
    const int n = cgraph->n_nodes;
    int line = x;
    int result = x;
    struct nabla_tensor * tail = cgraph->nodes[x];
    int32_t tail_uses = meta_use_count(cgraph, tail);

    auto skip = [&]() {
        while (line + 1 < n) {
            struct nabla_tensor * nx = cgraph->nodes[line + 1];
            // A node may be skipped if it does not read the tail and works on mirrored data only;
            // it gives the same value before and after the reduction.
            if (meta_node_axis(nx, false) != NABLA_BACKEND_SPLIT_AXIS_MIRRORED || meta_uses(nx, tail) || !meta_all_srcs_mirrored(nx)) {
                break;
            }
            line++;
        }
    };
    // returns false when the end of the graph was reached
    auto absorb = [&]() -> bool {
        while (true) {
            if (tail->flags & NABLA_TENSOR_FLAG_OUTPUT) {
                return true;   // outputs are summed where they are, never folded further
            }
            skip();
            if (line + 1 >= n) {
                return false;
            }
            struct nabla_tensor * nx = cgraph->nodes[line + 1];
            // The factor has to be complete on each device. A partial factor would multiply sums
            // by sums and lose the cross terms.
            if (nx->op == NABLA_OP_MUL && nx->src[0] == tail && nx->src[1] != nullptr &&
                meta_node_axis(nx->src[1], false) == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
                tail = nx;
                line = line + 1;
                result = line;
                tail_uses = meta_use_count(cgraph, tail);
            } else {
                return true;
            }
        }
    };

    if (!absorb()) {
        return result;
    }
    if (line + 1 < n && !(tail->flags & NABLA_TENSOR_FLAG_OUTPUT)) {
        struct nabla_tensor * nx = cgraph->nodes[line + 1];
        // Adds a tensor that is itself stored as partial shares. Partial sums plus partial shares
        // are again partial sums, so one reduction covers both; the row indices must be known in
        // full.
        if (nx->op == NABLA_OP_ADD_ID && nx->src[0] == tail && nx->src[1] != nullptr && nx->src[2] != nullptr &&
            meta_node_axis(nx->src[1], false) == NABLA_BACKEND_SPLIT_AXIS_PARTIAL &&
            meta_node_axis(nx->src[2], false) == NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
            tail = nx;
            line = line + 1;
            result = line;
            tail_uses = meta_use_count(cgraph, tail);
        }
    }
    if (!absorb()) {
        return result;
    }
    if (tail->flags & NABLA_TENSOR_FLAG_OUTPUT) {
        return result;
    }

    // per-expert views of the tail summed by a chain of additions
    const int32_t c = tail_uses;
    // Each use of the tail must be one of the expected views, one per index of axis 1, and the
    // last addition has to lie inside the graph.
    if (c < 2 || c != tail->ne[1] || line + 2*c - 1 >= n) {
        return result;
    }
    std::vector<struct nabla_tensor *> views;
    for (int j = 0; j < c; j++) {
        struct nabla_tensor * v = cgraph->nodes[line + 1 + j];
        // View j must be slice j along axis 1, with the other dimensions closed up, and be used
        // exactly once, so that nobody else reads the unsummed slice.
        if (v->op != NABLA_OP_VIEW || v->view_src != tail || v->view_offs != (size_t) j * tail->nb[1] ||
            v->ne[0] != tail->ne[0] || v->ne[1] != tail->ne[2] || v->nb[1] != tail->nb[2] || meta_use_count(cgraph, v) != 1) {
            return result;
        }
        views.push_back(v);
    }
    struct nabla_tensor * prev = nullptr;
    for (int j = 0; j < c - 1; j++) {
        struct nabla_tensor * a = cgraph->nodes[line + 1 + c + j];
        // The first addition joins views 0 and 1, each later one joins the previous sum and the
        // next view. A chain in any other order is not recognised.
        const struct nabla_tensor * want0 = j == 0 ? views[0] : prev;
        const struct nabla_tensor * want1 = views[j + 1];
        if (a->op != NABLA_OP_ADD || a->src[0] != want0 || a->src[1] != want1 || meta_use_count(cgraph, a) != 1) {
            return result;
        }
        prev = a;
    }
    // c views are followed by c - 1 additions. With line = 10 and c = 4 the views are nodes 11 to
    // 14, the additions 15 to 17, and the result is 17.
    return line + c + (c - 1);
}

// Returns the last node of the piece that starts its partial part at node i. Beyond the linear
// follow-ups, it tries to join two partial values that are only added to each other: (p0 + p1) +
// (q0 + q1) equals (p0 + q0) + (p1 + q1), so one reduction does the work of two.
static int meta_find_subgraph_end(nabla_backend_meta_context * ctx, const struct nabla_cgraph * cgraph, int i) {
    const int n = cgraph->n_nodes;
    if (cgraph->nodes[i]->flags & NABLA_TENSOR_FLAG_OUTPUT) {
        return i;
    }
    const int e = meta_extend_partial(cgraph, i);
    struct nabla_tensor * s = cgraph->nodes[e];
    // If the value has other readers, ends the graph or is an output, it has to be summed right
    // here.
    if (meta_use_count(cgraph, s) != 1 || e == n - 1 || (s->flags & NABLA_TENSOR_FLAG_OUTPUT)) {
        return e;
    }
    int m = -1;
    for (int k = e + 1; k < n; k++) {
        struct nabla_tensor * node = cgraph->nodes[k];
        // A reader before the second partial value would see an unsummed number, so the reduction
        // cannot be delayed.
        if (meta_uses(node, s)) {
            return e;
        }
        if (meta_is_host_leaf_view(node)) {
            continue;
        }
        if (meta_node_axis(node, false) == NABLA_BACKEND_SPLIT_AXIS_PARTIAL) {
            m = k;
            break;
        }
    }
    if (m < 0) {
        return e;
    }
    const int e2 = meta_extend_partial(cgraph, m);
    struct nabla_tensor * a = cgraph->nodes[e2];
    // The second value must be just as private: one use, no output, and followed by another node.
    if (meta_use_count(cgraph, a) != 1 || e2 + 1 >= n || (a->flags & NABLA_TENSOR_FLAG_OUTPUT)) {
        return e;
    }
    struct nabla_tensor * add = cgraph->nodes[e2 + 1];
    // The next node must add exactly these two values, in either order.
    if (add->op != NABLA_OP_ADD || !((add->src[0] == s && add->src[1] == a) || (add->src[0] == a && add->src[1] == s))) {
        return e;
    }
    // Broadcasting or a change of type would make the sum per device differ from the sum of the
    // whole values.
    if (!nabla_are_same_shape(s, a) || s->type != a->type || add->type != s->type) {
        return e;
    }
    if (meta_node_axis(add, false) != NABLA_BACKEND_SPLIT_AXIS_MIRRORED) {
        return e;
    }
    for (auto & bc : ctx->configs) {
        // meta_plan switches off the whole piece on a device that skipped node i. If that device
        // did compute the second value, its share would be lost, so both must be active or idle
        // together on each device.
        if ((bc.nodes[m]->flags & NABLA_TENSOR_FLAG_COMPUTE) != (bc.nodes[i]->flags & NABLA_TENSOR_FLAG_COMPUTE)) {
            return e;
        }
    }
    return e2 + 1;
}

// Prepares a graph for repeated runs: readies the spare pools, collects the per-device nodes, cuts
// the graph into pieces, grows the reduce buffers and fills one subgraph per piece and device. The
// graph's tensors must already be allocated.
static enum nabla_status meta_plan(nabla_backend_meta_context * ctx, struct nabla_cgraph * cgraph) {
    const size_t n_backends = ctx->configs.size();

    // flip the alternating pools of every meta buffer the graph touches
    std::vector<nabla_backend_buffer_t> bufs;
    auto note_buf = [&](struct nabla_tensor * t) {
        if (t->buffer != nullptr && nabla_backend_buffer_is_meta(t->buffer) &&
            std::find(bufs.begin(), bufs.end(), t->buffer) == bufs.end()) {
            bufs.push_back(t->buffer);
        }
    };
    for (int i = 0; i < cgraph->n_leafs; i++) {
        note_buf(cgraph->leafs[i]);
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        note_buf(cgraph->nodes[i]);
    }
    for (nabla_backend_buffer_t b : bufs) {
        nabla_backend_meta_buffer_context * bctx = meta_buf_ctx(b);
        // Only the pool that is not in use is emptied. The current one holds the tensors of the
        // graph being planned, and lookups keep using it until the next initialisation.
        bctx->next = bctx->cur ^ 1;
        for (struct nabla_context * c : bctx->alternating[bctx->next].ctxs) {
            nabla_reset(c);
        }
        bctx->alternating[bctx->next].tensors.clear();
    }

    for (size_t j = 0; j < n_backends; j++) {
        auto & bcj = ctx->configs[j];
        for (int i = 0; i < cgraph->n_nodes; i++) {
            struct nabla_tensor * node = cgraph->nodes[i];
            if (node->buffer != nullptr && nabla_backend_buffer_is_meta(node->buffer)) {
                bcj.nodes[i] = nabla_backend_meta_buffer_simple_tensor(node, j);
                NABLA_ASSERT(bcj.nodes[i]);
            } else {
                NABLA_ASSERT(nabla_backend_meta_is_host_view(node));
                bcj.nodes[i] = node;
            }
        }
    }

    int count = 0;
    int i_start = 0;
    size_t max_bytes = 0;
    std::vector<int> firsts;
    std::vector<bool> reduce;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct nabla_tensor * node = cgraph->nodes[i];
        // Host leaf views never end a piece, except that the last node must close the piece it
        // belongs to.
        if (meta_is_host_leaf_view(node) && i != cgraph->n_nodes - 1) {
            continue;
        }
        const bool partial = !meta_is_host_leaf_view(node) &&
                             nabla_backend_meta_get_split_state(node, false).axis == NABLA_BACKEND_SPLIT_AXIS_PARTIAL;
        if (partial) {
            max_bytes = std::max(max_bytes, nabla_nbytes(node));
        }
        if (partial || i == cgraph->n_nodes - 1) {
            const int end = partial ? meta_find_subgraph_end(ctx, cgraph, i) : i;
            for (auto & bc : ctx->configs) {
                // A device without COMPUTE on the first partial node has no share in the piece.
                // The follow-up nodes would work on undefined data there, so they are switched off
                // as well, and zeros are put in before the reduction.
                if (!(bc.nodes[i]->flags & NABLA_TENSOR_FLAG_COMPUTE)) {
                    for (int k = i + 1; k <= end; k++) {
                        bc.nodes[k]->flags &= ~NABLA_TENSOR_FLAG_COMPUTE;
                    }
                }
            }
            firsts.push_back(i_start);
            reduce.push_back(partial);
            count++;
            // The next piece starts right behind this one, and the loop resumes there, so nodes
            // already absorbed are not examined as partial again.
            i_start = end + 1;
            i = end;
        }
    }
    // The pieces must cover all nodes without a gap.
    NABLA_ASSERT(i_start == cgraph->n_nodes);

    ctx->planned_uid = cgraph->uid;
    ctx->n_subgraphs = count;
    ctx->subgraph_reduce = reduce;

    if (max_bytes > ctx->max_buf_size) {
        for (auto & bc : ctx->configs) {
            for (auto & rb : bc.reduce_bufs) {
                // The new buffer is obtained before the old one is given back, so a failure leaves
                // the slot with a valid buffer. max_buf_size is raised only after all have
                // succeeded, and the next plan tries again.
                nabla_backend_buffer_t nb_ = nabla_backend_alloc_buffer(bc.backend, max_bytes);
                if (nb_ == nullptr) {
                    // plan again on the next call; the compute reports the failure
                    NABLA_LOG_ERROR("%s: failed to allocate a reduce buffer of %zu bytes on %s\n", "nabla_backend_meta_graph_compute",
                                    max_bytes, nabla_backend_name(bc.backend));
                    ctx->planned_uid = 0;
                    return NABLA_STATUS_ALLOC_FAILED;
                }
                nabla_backend_buffer_free(rb);
                rb = nb_;
            }
        }
        ctx->max_buf_size = max_bytes;
    }

    // The graph objects are reused as long as neither the node capacity nor the number of pieces
    // grows. After a failed buffer allocation above, graphs_stale is still set and the rebuild
    // happens in the next plan.
    if (ctx->graphs_stale || count > ctx->max_subgraphs || ctx->graph_ctx == nullptr) {
        ctx->graphs_stale = false;
        ctx->max_subgraphs = std::max(ctx->max_subgraphs, count);
        const size_t ms = (size_t) ctx->max_subgraphs;
        const size_t nr = (size_t) ctx->n_reduce;
        // Sizes the context for the worst case per piece and device: two small graphs and three
        // headers per round. A round takes one graph and two headers, and the zero fill adds one
        // of each, which fits as there is at least one round. Four devices and ten pieces give
        // 2*2*10*4 = 160 graphs and 240 headers.
        const size_t mem = n_backends * (nabla_graph_overhead_custom(ctx->max_nodes, false) * ms +
                                         nabla_graph_overhead_custom(1, false) * 2 * nr * ms +
                                         nabla_tensor_overhead() * 3 * nr * ms);
        nabla_free(ctx->graph_ctx);
        struct nabla_init_params params = { mem, nullptr, true };
        ctx->graph_ctx = nabla_init(params);
        for (auto & bc : ctx->configs) {
            bc.subgraphs.assign(ms, nabla_backend_meta_subgraph());
            for (size_t k = 0; k < ms; k++) {
                bc.subgraphs[k].graph = nabla_new_graph_custom(ctx->graph_ctx, ctx->max_nodes, false);
            }
        }
        ctx->one_node_graphs.clear();
        ctx->placeholders.clear();
        for (size_t k = 0; k < 2 * nr * ms * n_backends; k++) {
            ctx->one_node_graphs.push_back(nabla_new_graph_custom(ctx->graph_ctx, 1, false));
        }
        for (size_t k = 0; k < 3 * nr * ms * n_backends; k++) {
            ctx->placeholders.push_back(nabla_new_tensor_1d(ctx->graph_ctx, NABLA_TYPE_F32, 1));
        }
    }

    for (auto & bc : ctx->configs) {
        for (int k = 0; k < count; k++) {
            const int first = firsts[k];
            const int last = k + 1 < count ? firsts[k + 1] : cgraph->n_nodes;
            struct nabla_cgraph * g = bc.subgraphs[k].graph;
            bc.subgraphs[k].first = first;
            // The graph object is filled by hand, so whatever the last plan left in its hash set
            // and counters has to go first.
            nabla_hash_set_reset(&g->visited_hash_set);
            g->n_nodes = 0;
            g->n_leafs = 0;
            for (int i = first; i < last; i++) {
                struct nabla_tensor * t = bc.nodes[i];
                g->nodes[g->n_nodes++] = t;
                const size_t slot = nabla_hash_find_or_insert(&g->visited_hash_set, t);
                // Use counts come from the full graph. A node that is read in a later piece then
                // does not look unused or single-use to the device's backend.
                g->use_counts[slot] = meta_use_count(cgraph, cgraph->nodes[i]);
            }
            // The content has changed, so the graph needs a new uid; backends that recognise
            // graphs by uid must not take it for the previous one.
            g->uid = nabla_graph_next_uid();
        }
    }
    return NABLA_STATUS_SUCCESS;
}

// ---- all-reduce ----

static struct nabla_tensor * meta_value(nabla_backend_meta_context * ctx, size_t d, int k) {
    // The last node of a piece is the one that carries the partial sums, since meta_plan ends a
    // reduced piece there.
    const auto & sg = ctx->configs[d].subgraphs[k];
    return sg.graph->nodes[sg.graph->n_nodes - 1];
}

static struct nabla_tensor * meta_next_placeholder(nabla_backend_meta_context * ctx) {
    NABLA_ASSERT(ctx->i_placeholder < ctx->placeholders.size());
    struct nabla_tensor * t = ctx->placeholders[ctx->i_placeholder++];
    // Headers are reused from run to run, and fields left from earlier use, such as sources or an
    // address, must not leak into the new tensor.
    memset(t, 0, sizeof(*t));
    return t;
}

static struct nabla_cgraph * meta_next_one_node_graph(nabla_backend_meta_context * ctx, struct nabla_tensor * node) {
    NABLA_ASSERT(ctx->i_graph < ctx->one_node_graphs.size());
    struct nabla_cgraph * g = ctx->one_node_graphs[ctx->i_graph++];
    nabla_hash_set_reset(&g->visited_hash_set);
    g->n_leafs = 0;
    g->n_nodes = 1;
    g->nodes[0] = node;
    const size_t slot = nabla_hash_find_or_insert(&g->visited_hash_set, node);
    // Nothing in the small graph reads the result; the addition works through the memory it writes
    // to.
    g->use_counts[slot] = 0;
    g->uid = nabla_graph_next_uid();
    return g;
}

static void meta_copy_layout(struct nabla_tensor * dst, const struct nabla_tensor * src) {
    dst->type = src->type;
    for (int k = 0; k < NABLA_MAX_DIMS; k++) {
        dst->ne[k] = src->ne[k];
        dst->nb[k] = src->nb[k];
    }
}

// Copies the value of device s into t's reduce buffer r and returns t's in-place addition graph.
static struct nabla_cgraph * meta_add_into(nabla_backend_meta_context * ctx, int k, size_t t, size_t s, size_t r) {
    // Both values must be dense, as they are moved and added as one block of the same layout.
    struct nabla_tensor * node_src = meta_value(ctx, s, k);
    struct nabla_tensor * node_dst = meta_value(ctx, t, k);
    NABLA_ASSERT(nabla_is_contiguous(node_src));
    NABLA_ASSERT(nabla_is_contiguous(node_dst));
    auto & bct = ctx->configs[t];
    nabla_backend_buffer_t & rb = bct.reduce_bufs[r];
    // Usually the buffer already exists from planning. One that is absent or too small is made
    // here, and a failure is reported as null.
    if (rb == nullptr || nabla_backend_buffer_get_size(rb) < ctx->max_buf_size) {
        nabla_backend_buffer_t nb_ = nabla_backend_alloc_buffer(bct.backend, ctx->max_buf_size);
        if (nb_ == nullptr) {
            NABLA_LOG_ERROR("%s: failed to allocate a reduce buffer of %zu bytes on %s\n", "nabla_backend_meta_allreduce_butterfly",
                            ctx->max_buf_size, nabla_backend_name(bct.backend));
            return nullptr;
        }
        nabla_backend_buffer_free(rb);
        rb = nb_;
    }
    struct nabla_tensor * recv = meta_next_placeholder(ctx);
    meta_copy_layout(recv, node_dst);
    recv->buffer = rb;
    recv->data = nabla_backend_buffer_get_base(rb);
    nabla_backend_buffer_init_tensor(rb, recv);
    // The copy is queued on the two backends and may not be finished on return. The addition runs
    // on the receiving backend after it.
    nabla_backend_tensor_copy_async(ctx->configs[s].backend, bct.backend, node_src, recv);

    struct nabla_tensor * add = meta_next_placeholder(ctx);
    meta_copy_layout(add, node_dst);
    add->op = NABLA_OP_ADD;
    // The result overwrites the device's own partial sum. If that is itself a view, the addition
    // refers to the underlying tensor with the view's offset, so views are not chained.
    add->view_src = node_dst->view_src != nullptr ? node_dst->view_src : node_dst;
    add->view_offs = node_dst->view_src != nullptr ? node_dst->view_offs : 0;
    add->src[0] = node_dst;
    add->src[1] = recv;
    add->flags = NABLA_TENSOR_FLAG_COMPUTE;
    strncpy(add->name, "meta_allreduce_add", sizeof(add->name) - 1);
    NABLA_ASSERT(nabla_backend_view_init(add) == NABLA_STATUS_SUCCESS);
    return meta_next_one_node_graph(ctx, add);
}

// Devices that computed nothing for subgraph k (they hold none of a split weight) get zeros, so
// that whichever all-reduce runs next adds nothing but real partial sums.
static enum nabla_status meta_zero_fill_idle(nabla_backend_meta_context * ctx, int k) {
    const size_t n = ctx->configs.size();
    for (size_t d = 0; d < n; d++) {
        struct nabla_tensor * v = meta_value(ctx, d, k);
        // Devices that did compute keep their values, and empty tensors have nothing to fill.
        if ((v->flags & NABLA_TENSOR_FLAG_COMPUTE) || nabla_nelements(v) == 0) {
            continue;
        }
        struct nabla_tensor * fill = meta_next_placeholder(ctx);
        meta_copy_layout(fill, v);
        fill->op = NABLA_OP_FILL;
        nabla_set_op_params_f32(fill, 0, 0.0f);
        // Source, buffer and address are those of the value itself, so the fill happens in place.
        fill->src[0] = v;
        fill->buffer = v->buffer;
        fill->data = v->data;
        fill->flags = NABLA_TENSOR_FLAG_COMPUTE;
        strncpy(fill->name, "meta_allreduce_zero", sizeof(fill->name) - 1);
        const enum nabla_status st = nabla_backend_graph_compute_async(ctx->configs[d].backend, meta_next_one_node_graph(ctx, fill));
        if (st != NABLA_STATUS_SUCCESS) {
            return st;
        }
    }

    return NABLA_STATUS_SUCCESS;
}

static enum nabla_status meta_allreduce_butterfly(nabla_backend_meta_context * ctx, int k) {
    const size_t n = ctx->configs.size();

    // Precondition: at least two devices. b becomes the largest power of two that is not above n:
    // for n = 6, n/2 = 3 leaves p at 2 and b at 4; for n = 8, p is 4 and b is 8.
    size_t p = 1;
    while (p * 2 <= n / 2) {
        p *= 2;
    }
    const size_t b = 2 * p;

    bool folded = false;
    // Devices from b upwards first add their value to a partner below b. With six devices, 4 goes
    // into 0 and 5 into 1, after which the exchange among the first four covers all values.
    for (size_t j = b; j < n; j++) {
        const size_t partner = j - b;
        struct nabla_cgraph * g = meta_add_into(ctx, k, partner, j, folded ? 1 : 0);
        if (g == nullptr) {
            return NABLA_STATUS_ALLOC_FAILED;
        }
        folded = true;
        const enum nabla_status st = nabla_backend_graph_compute_async(ctx->configs[partner].backend, g);
        if (st != NABLA_STATUS_SUCCESS) {
            return st;
        }
    }

    size_t r = folded ? 1 : 0;
    std::vector<struct nabla_cgraph *> stage(n, nullptr);
    // Distances halve from p to 1. With four devices holding a, b, c and d, distance 2 gives a+c
    // on 0 and 2 and b+d on 1 and 3; distance 1 then gives a+b+c+d on all.
    for (size_t d = p; d >= 1; d /= 2) {
        // every pair exchanges values before either adds, so the copies read pre-stage values
        std::fill(stage.begin(), stage.end(), nullptr);
        for (size_t m = 0; m < b; m++) {
            // Flipping the bit of the current distance pairs the devices: at distance 2, 0 meets 2
            // and 1 meets 3. Both directions are set up, as each m sends to its partner.
            const size_t partner = m ^ d;
            if (partner < n) {
                stage[partner] = meta_add_into(ctx, k, partner, m, r);
                if (stage[partner] == nullptr) {
                    return NABLA_STATUS_ALLOC_FAILED;
                }
            }
        }
        for (size_t m = 0; m < n; m++) {
            if (stage[m] != nullptr) {
                const enum nabla_status st = nabla_backend_graph_compute_async(ctx->configs[m].backend, stage[m]);
                if (st != NABLA_STATUS_SUCCESS) {
                    return st;
                }
            }
        }
        r++;
    }

    // The devices that were folded in at the start took no part in the exchange and now receive
    // the finished sum.
    for (size_t m = b; m < n; m++) {
        nabla_backend_tensor_copy_async(ctx->configs[m - b].backend, ctx->configs[m].backend,
                                        meta_value(ctx, m - b, k), meta_value(ctx, m, k));
    }
    return NABLA_STATUS_SUCCESS;
}

// Runs the pieces one after another, each on all devices, and reduces between them so that the
// next piece reads complete values. Work is only queued here, and callers synchronise before they
// rely on the results.
static enum nabla_status meta_backend_graph_compute(nabla_backend_t backend, struct nabla_cgraph * cgraph) {
    nabla_backend_meta_context * ctx = meta_backend_ctx(backend);
    NABLA_ASSERT(cgraph->grads == nullptr);
    const size_t n_backends = ctx->configs.size();

    bool capacity_grew = false;
    if (cgraph->n_nodes > ctx->max_nodes) {
        for (auto & bc : ctx->configs) {
            // Growing the node arrays makes the subgraph graphs too small, so both a new plan and
            // new graphs are needed even if the uid is unchanged.
            bc.nodes.resize(cgraph->n_nodes, nullptr);
        }
        ctx->max_nodes = cgraph->n_nodes;
        ctx->graphs_stale = true;
        capacity_grew = true;
    }
    if (cgraph->n_nodes == 0) {
        return NABLA_STATUS_SUCCESS;
    }
    // A graph with the same nonzero uid reuses its plan, including the per-device tensors. A graph
    // with uid 0 cannot be recognised and is planned on each call.
    if (cgraph->uid == 0 || cgraph->uid != ctx->planned_uid || capacity_grew) {
        const enum nabla_status st = meta_plan(ctx, cgraph);
        if (st != NABLA_STATUS_SUCCESS) {
            return st;
        }
    }

    ctx->i_graph = 0;
    ctx->i_placeholder = 0;
    for (int k = 0; k < ctx->n_subgraphs; k++) {
        for (size_t j = 0; j < n_backends; j++) {
            const enum nabla_status st = nabla_backend_graph_compute_async(ctx->configs[j].backend, ctx->configs[j].subgraphs[k].graph);
            if (st != NABLA_STATUS_SUCCESS) {
                return st;
            }
        }
        // every partial piece is summed, the graph's last one included, so results read back whole
        if (n_backends >= 2 && ctx->subgraph_reduce[k]) {
            const enum nabla_status zst = meta_zero_fill_idle(ctx, k);
            if (zst != NABLA_STATUS_SUCCESS) {
                return zst;
            }
            bool done = false;
            if (ctx->comm != nullptr) {
                std::vector<struct nabla_tensor *> values(n_backends);
                for (size_t j = 0; j < n_backends; j++) {
                    values[j] = meta_value(ctx, j, k);
                }
                // The devices' own collective is tried first. If it declines, the pairwise
                // exchange does the same job on the same tensors, whose values must then still be
                // unreduced.
                done = ctx->comm_allreduce(ctx->comm, values.data());
            }
            if (!done) {
                const enum nabla_status st = meta_allreduce_butterfly(ctx, k);
                if (st != NABLA_STATUS_SUCCESS) {
                    return st;
                }
            }
        }
    }
    return NABLA_STATUS_SUCCESS;
}

static nabla_guid meta_backend_guid = { 0xf1, 0x0e, 0x34, 0xcf, 0x9c, 0x6f, 0x43, 0xcb, 0x96, 0x92, 0xbe, 0x8e, 0xbb, 0x71, 0x3f, 0xda };

static const struct nabla_backend_i meta_backend_iface = {
    /* .get_name            = */ meta_backend_get_name,
    /* .free                = */ meta_backend_free,
    /* .set_tensor_async    = */ meta_backend_set_tensor_async,
    /* .get_tensor_async    = */ meta_backend_get_tensor_async,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ meta_backend_synchronize,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .graph_plan_update   = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ meta_backend_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

static nabla_backend_t meta_dev_init_backend(nabla_backend_dev_t meta_dev, const char * params) {
    NABLA_ASSERT(nabla_backend_dev_is_meta(meta_dev));
    const nabla_backend_meta_device_context * dctx = meta_dev_ctx(meta_dev);
    auto * ctx = new nabla_backend_meta_context();
    const size_t n = dctx->simple_devs.size();
    uint64_t n_reduce = 0;
    // Rounds needed so that 2^n_reduce reaches the number of devices: 1 gives 0, 2 gives 1, 3 and
    // 4 give 2, and 5 to 8 give 3. For counts that are not a power of two this includes the
    // fold-in round.
    while (((size_t) 1 << n_reduce) < n) {
        n_reduce++;
    }
    ctx->n_reduce = n_reduce;
    std::vector<std::string> names;
    for (nabla_backend_dev_t sd : dctx->simple_devs) {
        names.push_back(nabla_backend_dev_name(sd));
    }
    ctx->name = meta_join(names);
    for (nabla_backend_dev_t sd : dctx->simple_devs) {
        nabla_backend_t sb = nabla_backend_dev_init(sd, params);
        if (sb == nullptr) {
            // a device that cannot start makes the whole meta backend unavailable
            NABLA_LOG_ERROR("%s: failed to initialize backend of device %s\n", "nabla_backend_meta_context_init", nabla_backend_dev_name(sd));
            // Only the backends made so far are in configs; the one that failed is not among them.
            for (auto & bc : ctx->configs) {
                nabla_backend_free(bc.backend);
            }
            delete ctx;
            return nullptr;
        }
        nabla_backend_meta_backend_config bc;
        bc.backend = sb;
        // Slots start out null. Plans without partial sums never fill them, so such graphs cost no
        // scratch memory.
        bc.reduce_bufs.assign(n_reduce, nullptr);
        ctx->configs.push_back(std::move(bc));
    }
    // A communicator is optional. If the registry has no init function or it returns null, comm
    // stays null and the pairwise exchange is used.
    if (n >= 2) {
        auto comm_init = (nabla_backend_comm_init_t) meta_comm_proc(ctx, "nabla_backend_comm_init");
        if (comm_init != nullptr) {
            std::vector<nabla_backend_t> backends;
            for (auto & bc : ctx->configs) {
                backends.push_back(bc.backend);
            }
            ctx->comm = comm_init(backends.data(), (int) backends.size());
            if (ctx->comm != nullptr) {
                ctx->comm_allreduce = (nabla_backend_comm_allreduce_tensor_t) meta_comm_proc(ctx, "nabla_backend_comm_allreduce_tensor");
                // A backend that creates communicators must offer the reduction too, because the
                // compute loop calls it without a further check.
                NABLA_ASSERT(ctx->comm_allreduce != nullptr);
            }
        }
    }
    return new nabla_backend{ &meta_backend_guid, meta_backend_iface, meta_dev, ctx };
}
