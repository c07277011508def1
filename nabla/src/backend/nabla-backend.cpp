// Backend object model wrappers, tensor data transfer, and host memory buffer types.
#include "nabla-backend-impl.h"
#include "nabla-alloc.h"
#include "base/nabla-impl.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

//
// Registry
//

const char * nabla_backend_reg_name(nabla_backend_reg_t reg) {
    // The registry wrappers assert a non-NULL handle and then forward to the function table in
    // reg->iface, passing the handle itself so the implementation can reach its own state.
    NABLA_ASSERT(reg);
    return reg->iface.get_name(reg);
}

// The device count read here bounds the index for nabla_backend_reg_dev_get, which forwards its
// index with no range check of its own.
size_t nabla_backend_reg_dev_count(nabla_backend_reg_t reg) {
    NABLA_ASSERT(reg);
    return reg->iface.get_device_count(reg);
}

nabla_backend_dev_t nabla_backend_reg_dev_get(nabla_backend_reg_t reg, size_t index) {
    NABLA_ASSERT(reg);
    return reg->iface.get_device(reg, index);
}

// A registry may leave this hook unset. NULL is then the answer for any name, so callers have to
// test the result before casting and calling it.
void * nabla_backend_reg_get_proc_address(nabla_backend_reg_t reg, const char * name) {
    NABLA_ASSERT(reg);
    if (!reg->iface.get_proc_address) {
        return NULL;
    }
    return reg->iface.get_proc_address(reg, name);
}

//
// Device
//

const char * nabla_backend_dev_name(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    return device->iface.get_name(device);
}

const char * nabla_backend_dev_description(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    return device->iface.get_description(device);
}

void nabla_backend_dev_memory(nabla_backend_dev_t device, size_t * free, size_t * total) {
    NABLA_ASSERT(device);
    device->iface.get_memory(device, free, total);
}

enum nabla_backend_dev_type nabla_backend_dev_type(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    return device->iface.get_type(device);
}

// The device fills a struct owned by the caller, so props must point to valid storage.
void nabla_backend_dev_get_props(nabla_backend_dev_t device, struct nabla_backend_dev_props * props) {
    NABLA_ASSERT(device);
    // Zeroing first gives a defined value to fields the device leaves alone: a field it does not
    // set reads as 0, false or NULL instead of stack garbage.
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

nabla_backend_reg_t nabla_backend_dev_backend_reg(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    return device->reg;
}

// params is passed through unread, so its format is a matter between the caller and the device
// implementation.
nabla_backend_t nabla_backend_dev_init(nabla_backend_dev_t device, const char * params) {
    NABLA_ASSERT(device);
    return device->iface.init_backend(device, params);
}

nabla_backend_buffer_type_t nabla_backend_dev_buffer_type(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    return device->iface.get_buffer_type(device);
}

// The hook is optional. NULL means the device names no host buffer type, and the caller must pick
// another one, such as nabla_backend_cpu_buffer_type.
nabla_backend_buffer_type_t nabla_backend_dev_host_buffer_type(nabla_backend_dev_t device) {
    NABLA_ASSERT(device);
    if (!device->iface.get_host_buffer_type) {
        return NULL;
    }
    return device->iface.get_host_buffer_type(device);
}

nabla_backend_buffer_t nabla_backend_dev_buffer_from_host_ptr(nabla_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size) {
    NABLA_ASSERT(device);
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool nabla_backend_dev_supports_op(nabla_backend_dev_t device, const struct nabla_tensor * op) {
    NABLA_ASSERT(device);
    return device->iface.supports_op(device, op);
}

bool nabla_backend_dev_supports_buft(nabla_backend_dev_t device, nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(device);
    return device->iface.supports_buft(device, buft);
}

// A device without the hook answers false, so an implementation that ignores offloading needs no
// stub.
bool nabla_backend_dev_offload_op(nabla_backend_dev_t device, const struct nabla_tensor * op) {
    NABLA_ASSERT(device);
    if (!device->iface.offload_op) {
        return false;
    }
    return device->iface.offload_op(device, op);
}

//
// Operation kinds
//

bool nabla_op_is_empty(enum nabla_op op) {
    // These operations compute no data of their own: they leave a tensor as it is or reinterpret
    // memory that already exists. A newly added operation falls into the default and counts as
    // real work until it is listed here.
    switch (op) {
        case NABLA_OP_NONE:
        case NABLA_OP_RESHAPE:
        case NABLA_OP_VIEW:
        case NABLA_OP_PERMUTE:
        case NABLA_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

// Lists the operations whose result may be given more memory than its plain byte size.
// nabla_backend_buft_get_alloc_size consults it, so a buffer type that starts to pad the result of
// another operation trips the assert there until that operation is added.
bool nabla_op_alloc_size_may_expand(enum nabla_op op) {
    switch (op) {
        case NABLA_OP_CUMSUM:
        case NABLA_OP_ARGMAX:
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_MUL_MAT_ID:
        case NABLA_OP_CONV_2D:
        case NABLA_OP_ARGSORT:
        case NABLA_OP_TOP_K:
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED:
            return true;
        default:
            return false;
    }
}

//
// Buffer type
//

const char * nabla_backend_buft_name(nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(buft);
    return buft->iface.get_name(buft);
}

// Returns an owned buffer to be released with nabla_backend_buffer_free. The hook's result is
// passed on as it is, so NULL from a failed allocation reaches the caller.
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    NABLA_ASSERT(buft);
    if (size == 0) {
        // an empty buffer needs nothing from the implementation
        struct nabla_backend_buffer_i iface = {};
        // An iface with every hook NULL works because the buffer functions allow for it: free and
        // reset test their hook, while clear and get_base test the size before touching one. The
        // result is a real object, so it can be told apart from a failed allocation.
        return nabla_backend_buffer_init(buft, iface, NULL, 0);
    }
    NABLA_ASSERT(buft->iface.alloc_buffer != NULL);
    return buft->iface.alloc_buffer(buft, size);
}

// A buffer type can take over the whole placement of the tensors. Otherwise the default splits
// them into chunks no larger than the type's maximum where possible and allocates a buffer for
// each chunk.
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n) {
    NABLA_ASSERT(buft);
    if (buft->iface.alloc_buffer_n) {
        return buft->iface.alloc_buffer_n(buft, tensors, n);
    }
    return nabla_backend_buft_alloc_buffer_n_default(buft, tensors, n);
}

size_t nabla_backend_buft_get_alignment(nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(buft);
    return buft->iface.get_alignment(buft);
}

size_t nabla_backend_buft_get_max_size(nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(buft);
    if (buft->iface.get_max_size) {
        return buft->iface.get_max_size(buft);
    }
    // With no limit reported, SIZE_MAX makes the overflow test in nabla_backend_buft_split_chunks
    // fail for ordinary sums, so all tensors land in one chunk.
    return SIZE_MAX;
}

// The size to reserve for a tensor, which may differ from nabla_nbytes when the buffer type needs
// extra room. It is not yet rounded up to the alignment; nabla_backend_buft_split_chunks does
// that.
size_t nabla_backend_buft_get_alloc_size(nabla_backend_buffer_type_t buft, const struct nabla_tensor * tensor) {
    NABLA_ASSERT(buft);
    if (!buft->iface.get_alloc_size) {
        return nabla_nbytes(tensor);
    }
    const size_t size = buft->iface.get_alloc_size(buft, tensor);
    // A size above nabla_nbytes is accepted only for empty operations, quantized types and the
    // operations listed in nabla_op_alloc_size_may_expand. For example, 1088 bytes reported for a
    // 1024-byte result of a plain addition on an unquantized type aborts here, while the same
    // answer for NABLA_OP_MUL_MAT passes.
    NABLA_ASSERT(size <= nabla_nbytes(tensor) || nabla_op_is_empty(tensor->op) || nabla_is_quantized(tensor->type) || nabla_op_alloc_size_may_expand(tensor->op));
    return size;
}

// Predicts what nabla_backend_buft_alloc_buffer_n would take, without allocating. The fallback
// sums the same chunks the default allocator uses, so both must keep sharing
// nabla_backend_buft_split_chunks or the estimate drifts from the real allocation.
size_t nabla_backend_buft_get_alloc_size_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n) {
    NABLA_ASSERT(buft);
    if (buft->iface.get_alloc_size_n) {
        return buft->iface.get_alloc_size_n(buft, tensors, n);
    }
    size_t total = 0;
    for (const auto & chunk : nabla_backend_buft_split_chunks(buft, tensors, n)) {
        total += chunk.size;
    }
    return total;
}

// True means tensor->data can be dereferenced by the CPU; nabla_backend_tensor_copy relies on this
// to pass it straight to a set or get. A type without the hook counts as not host accessible,
// which costs at most a slower copy.
bool nabla_backend_buft_is_host(nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(buft);
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    return false;
}

// May be NULL: the CPU buffer types defined below belong to no device.
nabla_backend_dev_t nabla_backend_buft_get_device(nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(buft);
    return buft->device;
}

//
// Buffer
//

nabla_backend_buffer_t nabla_backend_buffer_init(nabla_backend_buffer_type_t buft, struct nabla_backend_buffer_i iface,
                                                 void * context, size_t size) {
    // iface is stored by value, so the caller's table need not outlive the call, but the context
    // pointer is stored as given. Whether the buffer owns what it points to depends on
    // iface.free_buffer: NULL there leaves the context untouched when the buffer is freed. The
    // usage starts as ANY until nabla_backend_buffer_set_usage changes it.
    nabla_backend_buffer_t buffer = new nabla_backend_buffer{
        /* .iface   = */ iface,
        /* .buft    = */ buft,
        /* .context = */ context,
        /* .size    = */ size,
        /* .usage   = */ NABLA_BACKEND_BUFFER_USAGE_ANY,
    };
    return buffer;
}

// Releases in two steps: the hook frees what the context holds, then the wrapper object is deleted
// here. A free_buffer hook must therefore not delete the buffer itself. NULL is accepted, so
// cleanup paths need no test.
void nabla_backend_buffer_free(nabla_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    // The hook is absent for zero-size buffers and for wrapped caller memory, where there is
    // nothing to release beyond the wrapper.
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    delete buffer;
}

const char * nabla_backend_buffer_name(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return nabla_backend_buft_name(nabla_backend_buffer_get_type(buffer));
}

size_t nabla_backend_buffer_get_size(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return buffer->size;
}

nabla_backend_buffer_type_t nabla_backend_buffer_get_type(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return buffer->buft;
}

enum nabla_backend_buffer_usage nabla_backend_buffer_get_usage(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return buffer->usage;
}

void * nabla_backend_buffer_get_base(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    // An empty buffer has no memory, so NULL is a valid base for it. A meta buffer is exempt from
    // this shortcut and is asked for its base even when its size is 0.
    if (buffer->size == 0 && !nabla_backend_buffer_is_meta(buffer)) {
        return NULL;
    }
    // Multi-buffers take this exit, since their children have separate memory and no common base
    // exists.
    if (buffer->iface.get_base == NULL) {
        return NULL;
    }
    void * base = buffer->iface.get_base(buffer);
    // Once a hook exists it has to deliver an address: nabla_backend_tensor_alloc compares
    // addresses against this base, and a NULL would make those range checks meaningless.
    NABLA_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

size_t nabla_backend_buffer_get_alignment(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return nabla_backend_buft_get_alignment(nabla_backend_buffer_get_type(buffer));
}

size_t nabla_backend_buffer_get_alloc_size(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor) {
    NABLA_ASSERT(buffer);
    return nabla_backend_buft_get_alloc_size(nabla_backend_buffer_get_type(buffer), tensor);
}

bool nabla_backend_buffer_is_host(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return nabla_backend_buft_is_host(nabla_backend_buffer_get_type(buffer));
}

// Called once tensor->buffer and tensor->data are set, by nabla_backend_tensor_alloc and
// nabla_backend_view_init, so the hook can read both. A buffer with no per-tensor setup leaves it
// unset and reports success.
enum nabla_status nabla_backend_buffer_init_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor) {
    NABLA_ASSERT(buffer);
    if (buffer->iface.init_tensor) {
        return buffer->iface.init_tensor(buffer, tensor);
    }
    return NABLA_STATUS_SUCCESS;
}

void nabla_backend_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    NABLA_ASSERT(buffer);
    // The size test has to come before the assert, because buffers made for size 0 carry no clear
    // hook.
    if (buffer->size == 0) {
        return;
    }
    NABLA_ASSERT(buffer->iface.clear != NULL);
    buffer->iface.clear(buffer, value);
}

// Optional: without a hook this does nothing, and a multi-buffer does not pass the call on to its
// children.
void nabla_backend_buffer_reset(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

// Context of a buffer that stands for several others. The struct and its array both come from
// malloc and are released with free in nabla_backend_multi_buffer_free, which also frees the child
// buffers.
struct nabla_backend_multi_buffer_context {
    nabla_backend_buffer_t * buffers;
    size_t n_buffers;
};

// Tensors are placed in the child buffers and not in the wrapper, so the usage has to reach each
// child; setting it on the wrapper alone would leave a tensor's own buffer with the old value. The
// recursion also covers a multi-buffer nested in another.
void nabla_backend_buffer_set_usage(nabla_backend_buffer_t buffer, enum nabla_backend_buffer_usage usage) {
    NABLA_ASSERT(buffer);
    buffer->usage = usage;
    if (nabla_backend_buffer_is_multi_buffer(buffer)) {
        auto * ctx = (nabla_backend_multi_buffer_context *) buffer->context;
        for (size_t i = 0; i < ctx->n_buffers; i++) {
            nabla_backend_buffer_set_usage(ctx->buffers[i], usage);
        }
    } else if (nabla_backend_buffer_is_meta(buffer)) {
        nabla_backend_meta_buffer_set_usage(buffer, usage);
    }
}

// The free hook doubles as the type tag, so no extra field is needed. Another kind of buffer must
// not reuse nabla_backend_multi_buffer_free, or its context would be read as a
// nabla_backend_multi_buffer_context.
bool nabla_backend_buffer_is_multi_buffer(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    return buffer->iface.free_buffer == nabla_backend_multi_buffer_free;
}

//
// Backend
//

const char * nabla_backend_name(nabla_backend_t backend) {
    // A NULL backend yields the text "NULL" instead of an abort, which lets log messages print a
    // backend that may be unset.
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

void nabla_backend_free(nabla_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    // Unlike nabla_backend_buffer_free, nothing is deleted here, so releasing the backend object
    // itself is up to the hook.
    backend->iface.free(backend);
}

nabla_backend_dev_t nabla_backend_get_device(nabla_backend_t backend) {
    NABLA_ASSERT(backend);
    return backend->device;
}

// Buffer type and support queries on a backend are answered by its device, so backends of one
// device share the same answers.
nabla_backend_buffer_type_t nabla_backend_get_default_buffer_type(nabla_backend_t backend) {
    NABLA_ASSERT(backend);
    return nabla_backend_dev_buffer_type(backend->device);
}

nabla_backend_buffer_t nabla_backend_alloc_buffer(nabla_backend_t backend, size_t size) {
    nabla_backend_buffer_type_t buft = nabla_backend_get_default_buffer_type(backend);
    NABLA_ASSERT(buft);
    return nabla_backend_buft_alloc_buffer(buft, size);
}

// A backend without this hook is taken to have no pending work to wait for. The fallback paths of
// the async transfers depend on this call before they touch tensor memory.
void nabla_backend_synchronize(nabla_backend_t backend) {
    NABLA_ASSERT(backend);
    if (backend->iface.synchronize) {
        backend->iface.synchronize(backend);
    }
}

// Starts the graph and returns the hook's status without waiting. Callers that read results or
// change inputs afterwards need nabla_backend_synchronize first, as the backend may still be
// working.
enum nabla_status nabla_backend_graph_compute_async(nabla_backend_t backend, struct nabla_cgraph * graph) {
    NABLA_ASSERT(backend);
    return backend->iface.graph_compute(backend, graph);
}

bool nabla_backend_supports_op(nabla_backend_t backend, const struct nabla_tensor * op) {
    NABLA_ASSERT(backend);
    return nabla_backend_dev_supports_op(backend->device, op);
}

bool nabla_backend_supports_buft(nabla_backend_t backend, nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(backend);
    return nabla_backend_dev_supports_buft(backend->device, buft);
}

bool nabla_backend_offload_op(nabla_backend_t backend, const struct nabla_tensor * op) {
    NABLA_ASSERT(backend);
    return nabla_backend_dev_offload_op(backend->device, op);
}

//
// Events
//

nabla_backend_event_t nabla_backend_event_new(nabla_backend_dev_t device) {
    if (device == NULL || device->iface.event_new == NULL) {
        return NULL;
    }
    return device->iface.event_new(device);
}

// Accepts the NULL that nabla_backend_event_new may have returned. The event goes back to the
// device that made it, which is why event->device has to stay valid until then.
void nabla_backend_event_free(nabla_backend_event_t event) {
    if (event == NULL) {
        return;
    }
    NABLA_ASSERT(event->device);
    event->device->iface.event_free(event->device, event);
}

// Recording and waiting go through the backend's table, while creating, freeing and synchronizing
// go through the device's. An implementation that offers events has to fill in both tables.
void nabla_backend_event_record(nabla_backend_event_t event, nabla_backend_t backend) {
    NABLA_ASSERT(event);
    NABLA_ASSERT(backend);
    NABLA_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void nabla_backend_event_synchronize(nabla_backend_event_t event) {
    NABLA_ASSERT(event);
    NABLA_ASSERT(event->device);
    NABLA_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void nabla_backend_event_wait(nabla_backend_t backend, nabla_backend_event_t event) {
    NABLA_ASSERT(backend);
    NABLA_ASSERT(event);
    NABLA_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

//
// Tensor data transfer
//

// Transfers go through the buffer that owns the memory: the view source's for a view.
static inline nabla_backend_buffer_t nabla_tensor_buf(const struct nabla_tensor * tensor) {
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

// Blocking write of size bytes at a byte offset inside the tensor. The buffer must be set even for
// a zero-size write, but tensor->data is looked at only when there is something to copy.
void nabla_backend_tensor_set(struct nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    NABLA_ASSERT(tensor);
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensor);
    NABLA_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) {
        return;
    }
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    // The end may equal the tensor size: for a 256-byte tensor, offset 192 with size 64 passes and
    // size 65 aborts.
    NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && "tensor write out of bounds");
    NABLA_ASSERT(buf->iface.set_tensor != NULL);
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void nabla_backend_tensor_get(const struct nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    NABLA_ASSERT(tensor);
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensor);
    NABLA_ASSERT(buf != NULL && "tensor buffer not set");
    if (size == 0) {
        return;
    }
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && "tensor read out of bounds");
    NABLA_ASSERT(buf->iface.get_tensor != NULL);
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

// Here a zero size returns before the buffer is looked up, so unlike set and get it is accepted
// for a tensor that has no buffer yet.
void nabla_backend_tensor_memset(struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    NABLA_ASSERT(tensor);
    if (size == 0) {
        return;
    }
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensor);
    NABLA_ASSERT(buf != NULL && "tensor buffer not set");
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && "tensor write out of bounds");
    // A buffer may lack this hook, and there is no fallback that writes the value through
    // set_tensor.
    NABLA_ASSERT(buf->iface.memset_tensor != NULL && "memset not implemented by backend buffer");
    buf->iface.memset_tensor(buf, tensor, value, offset, size);
}

// Writes n_copies pieces of size bytes, moving by stride_tensor in the tensor and by stride_data
// in the host memory between pieces. A single piece, or a buffer without a 2-D hook, goes through
// nabla_backend_tensor_set piece by piece, which then does the data and bounds checks.
void nabla_backend_tensor_set_2d(struct nabla_tensor * tensor, const void * data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    NABLA_ASSERT(tensor);
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensor);
    NABLA_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies == 0) {
        return;
    }
    if (n_copies > 1 && buf->iface.set_tensor_2d != NULL) {
        if (size == 0) {
            return;
        }
        NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
        // The last piece ends the range, and the gap after it does not count. With offset 0, size
        // 16, 3 copies and a stride of 64, the write needs 0 + 2*64 + 16 = 144 bytes, not 192.
        NABLA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= nabla_nbytes(tensor) && "tensor write out of bounds");
        buf->iface.set_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t k = 0; k < n_copies; k++) {
        nabla_backend_tensor_set(tensor, (const char *) data + k*stride_data, offset + k*stride_tensor, size);
    }
}

// Mirror of nabla_backend_tensor_set_2d: the strides keep their meaning, and data is now the
// destination, so it must have room for (n_copies-1)*stride_data + size bytes.
void nabla_backend_tensor_get_2d(const struct nabla_tensor * tensor, void * data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data) {
    NABLA_ASSERT(tensor);
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensor);
    NABLA_ASSERT(buf != NULL && "tensor buffer not set");
    if (n_copies == 0) {
        return;
    }
    if (n_copies > 1 && buf->iface.get_tensor_2d != NULL) {
        if (size == 0) {
            return;
        }
        NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
        NABLA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= nabla_nbytes(tensor) && "tensor read out of bounds");
        buf->iface.get_tensor_2d(buf, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t k = 0; k < n_copies; k++) {
        nabla_backend_tensor_get(tensor, (char *) data + k*stride_data, offset + k*stride_tensor, size);
    }
}

// Queues the write when the backend can and otherwise does it at once. A caller cannot tell which
// happened, so it should keep data alive and unchanged until it has synchronized the backend.
void nabla_backend_tensor_set_async(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    NABLA_ASSERT(backend);
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && "tensor write out of bounds");
    if (backend->iface.set_tensor_async != NULL) {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // The plain set knows nothing of the backend's queue. Waiting first keeps this write from
    // overtaking work that still uses the old contents of the tensor.
    nabla_backend_synchronize(backend);
    nabla_backend_tensor_set(tensor, data, offset, size);
}

void nabla_backend_tensor_get_async(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    NABLA_ASSERT(backend);
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    NABLA_ASSERT(offset + size <= nabla_nbytes(tensor) && "tensor read out of bounds");
    if (backend->iface.get_tensor_async != NULL) {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
        return;
    }
    // Work queued earlier may still be producing this tensor, so reading before it ends could
    // return stale bytes.
    nabla_backend_synchronize(backend);
    nabla_backend_tensor_get(tensor, data, offset, size);
}

// Without a 2-D hook, or for a single piece, each piece becomes its own async write. If the
// backend has no async write either, every one of them synchronizes and then blocks, so the result
// is the same but slower.
void nabla_backend_tensor_set_2d_async(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset,
                                       size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data) {
    NABLA_ASSERT(backend);
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies > 1 && backend->iface.set_tensor_2d_async != NULL) {
        if (size == 0) {
            return;
        }
        NABLA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= nabla_nbytes(tensor) && "tensor write out of bounds");
        backend->iface.set_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t k = 0; k < n_copies; k++) {
        nabla_backend_tensor_set_async(backend, tensor, (const char *) data + k*stride_data, offset + k*stride_tensor, size);
    }
}

void nabla_backend_tensor_get_2d_async(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset,
                                       size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data) {
    NABLA_ASSERT(backend);
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->data != NULL && "tensor not allocated");
    if (n_copies > 1 && backend->iface.get_tensor_2d_async != NULL) {
        if (size == 0) {
            return;
        }
        NABLA_ASSERT(offset + (n_copies-1)*stride_tensor + size <= nabla_nbytes(tensor) && "tensor read out of bounds");
        backend->iface.get_tensor_2d_async(backend, tensor, data, offset, size, n_copies, stride_tensor, stride_data);
        return;
    }
    for (size_t k = 0; k < n_copies; k++) {
        nabla_backend_tensor_get_async(backend, tensor, (char *) data + k*stride_data, offset + k*stride_tensor, size);
    }
}

// Splits tensor indices by buffer type, with groups in order of first appearance and indices
// rising inside each. Tensors of types A, B, A give {0, 2} and {1}. Types are compared by address,
// so each type must exist as a single object.
std::vector<std::vector<size_t>> nabla_backend_tensors_group_by_buft(size_t n, struct nabla_tensor * const * tensors) {
    std::vector<std::vector<size_t>> groups;
    // Maps a type to its position in groups. A position stays valid when groups grows, where a
    // pointer or reference to an element would not.
    std::unordered_map<nabla_backend_buffer_type_t, size_t> group_of;
    for (size_t i = 0; i < n; i++) {
        nabla_backend_buffer_t buf = nabla_tensor_buf(tensors[i]);
        NABLA_ASSERT(buf);
        nabla_backend_buffer_type_t buft = buf->buft;
        auto it = group_of.find(buft);
        if (it == group_of.end()) {
            group_of.emplace(buft, groups.size());
            groups.push_back({i});
        } else {
            groups[it->second].push_back(i);
        }
    }
    return groups;
}

// Whether n pieces of one tensor form a regular pattern that one 2-D transfer can carry.
static bool nabla_pieces_are_2d(struct nabla_tensor * const * tensors, const size_t * offsets, const size_t * sizes,
                                const size_t * data_offsets, size_t n) {
    // Two pieces are needed to derive a stride. Offsets that go backwards are refused because the
    // unsigned subtractions below would wrap around.
    if (n < 2 || sizes[0] == 0 || offsets[1] < offsets[0] || data_offsets[1] < data_offsets[0]) {
        return false;
    }
    // The first two pieces set the strides and the rest must follow them. Tensor offsets 0, 64,
    // 128 with data offsets 0, 16, 32 and equal sizes give strides 64 and 16 and pass; a third
    // tensor offset of 100 fails, as 0 + 2*64 = 128 was expected.
    const size_t stride_tensor = offsets[1] - offsets[0];
    const size_t stride_data   = data_offsets[1] - data_offsets[0];
    for (size_t i = 0; i < n; i++) {
        if (tensors[i] != tensors[0] || sizes[i] != sizes[0]) {
            return false;
        }
        if (i >= 1 && (offsets[i] != offsets[0] + i*stride_tensor || data_offsets[i] != data_offsets[0] + i*stride_data)) {
            return false;
        }
    }
    return true;
}

// Shared body of the batched set and get, with is_set choosing the direction at compile time. It
// validates all pieces first, then takes the first route that fits: split by buffer type, the
// batched hook, one 2-D transfer, or single transfers.
template <bool is_set>
static void nabla_backend_tensor_transfer_n(struct nabla_tensor * const * tensors, char * base, const size_t * offsets,
                                            const size_t * sizes, const size_t * data_offsets, size_t n) {
    if (n == 0) {
        return;
    }
    std::vector<char *> ptr(n);
    bool same_buft = true;
    nabla_backend_buffer_type_t buft0 = NULL;
    // All pieces are checked before any byte moves, so a bad piece late in the list cannot leave a
    // half-done transfer behind. Zero-size pieces also need a buffer and data here, stricter than
    // the single calls.
    for (size_t i = 0; i < n; i++) {
        ptr[i] = base + data_offsets[i];
        NABLA_ASSERT(tensors[i] != NULL);
        nabla_backend_buffer_t tensor_buf = nabla_tensor_buf(tensors[i]);
        NABLA_ASSERT(tensor_buf != NULL && "tensor buffer not set");
        NABLA_ASSERT(tensors[i]->data != NULL && "tensor not allocated");
        if (is_set) {
            NABLA_ASSERT(offsets[i] + sizes[i] <= nabla_nbytes(tensors[i]) && "tensor write out of bounds");
        } else {
            NABLA_ASSERT(offsets[i] + sizes[i] <= nabla_nbytes(tensors[i]) && "tensor read out of bounds");
        }
        if (i == 0) {
            buft0 = tensor_buf->buft;
        } else if (tensor_buf->buft != buft0) {
            same_buft = false;
        }
    }

    if (!same_buft) {
        // A batched hook belongs to one buffer type, so mixed input is split. Each recursive call
        // sees a single type and cannot split again. Order is kept within a group but not between
        // groups, so pieces that overlap in host memory must not rely on it in a get.
        for (const auto & group : nabla_backend_tensors_group_by_buft(n, tensors)) {
            const size_t m = group.size();
            std::vector<struct nabla_tensor *> g_tensors(m);
            std::vector<size_t> g_offsets(m), g_sizes(m), g_data_offsets(m);
            for (size_t j = 0; j < m; j++) {
                g_tensors[j]      = tensors[group[j]];
                g_offsets[j]      = offsets[group[j]];
                g_sizes[j]        = sizes[group[j]];
                g_data_offsets[j] = data_offsets[group[j]];
            }
            nabla_backend_tensor_transfer_n<is_set>(g_tensors.data(), base, g_offsets.data(), g_sizes.data(), g_data_offsets.data(), m);
        }
        return;
    }

    // The first tensor's buffer speaks for all of them. The others share its type but may sit in
    // different buffers, so a batched hook has to look up each tensor's own buffer.
    nabla_backend_buffer_t buf = nabla_tensor_buf(tensors[0]);
    if (is_set && buf->iface.set_tensor_n != NULL) {
        buf->iface.set_tensor_n(buf, tensors, (const void * const *) ptr.data(), offsets, sizes, n);
        return;
    }
    if (!is_set && buf->iface.get_tensor_n != NULL) {
        buf->iface.get_tensor_n(buf, tensors, (void * const *) ptr.data(), offsets, sizes, n);
        return;
    }

    // One 2-D transfer replaces n separate ones, which pays off for buffers where each transfer
    // has a fixed cost. If the buffer has no 2-D hook, the call falls back to a loop by itself.
    if (nabla_pieces_are_2d(tensors, offsets, sizes, data_offsets, n)) {
        const size_t stride_tensor = offsets[1] - offsets[0];
        const size_t stride_data   = data_offsets[1] - data_offsets[0];
        if (is_set) {
            nabla_backend_tensor_set_2d(tensors[0], ptr[0], offsets[0], sizes[0], n, stride_tensor, stride_data);
        } else {
            nabla_backend_tensor_get_2d(tensors[0], ptr[0], offsets[0], sizes[0], n, stride_tensor, stride_data);
        }
        return;
    }

    for (size_t i = 0; i < n; i++) {
        if (is_set) {
            nabla_backend_tensor_set(tensors[i], ptr[i], offsets[i], sizes[i]);
        } else {
            nabla_backend_tensor_get(tensors[i], ptr[i], offsets[i], sizes[i]);
        }
    }
}

void nabla_backend_tensor_set_n(struct nabla_tensor * const * tensors, const void * data, const size_t * offsets,
                                const size_t * sizes, const size_t * data_offsets, size_t n) {
    // The cast drops const only to share one signature with the get. With is_set true, base serves
    // purely as a source.
    nabla_backend_tensor_transfer_n<true>(tensors, (char *) data, offsets, sizes, data_offsets, n);
}

void nabla_backend_tensor_get_n(struct nabla_tensor * const * tensors, void * data, const size_t * offsets,
                                const size_t * sizes, const size_t * data_offsets, size_t n) {
    nabla_backend_tensor_transfer_n<false>(tensors, (char *) data, offsets, sizes, data_offsets, n);
}

// Blocking copy that tries the cheapest route first: a host source is written straight into dst, a
// host destination is filled straight from src, then the destination buffer may copy directly, and
// last the bytes go through a temporary host block.
void nabla_backend_tensor_copy(struct nabla_tensor * src, struct nabla_tensor * dst) {
    NABLA_ASSERT(nabla_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    const size_t nbytes = nabla_nbytes(src);
    if (nabla_backend_buffer_is_host(src->buffer)) {
        nabla_backend_tensor_set(dst, src->data, 0, nbytes);
        return;
    }
    if (nabla_backend_buffer_is_host(dst->buffer)) {
        nabla_backend_tensor_get(src, dst->data, 0, nbytes);
        return;
    }
    nabla_backend_buffer_t dst_buf = nabla_tensor_buf(dst);
    // The hook may decline by returning false, for instance when it cannot reach the source
    // memory. It must leave the copy to the fallback in that case.
    if (dst_buf != NULL && dst_buf->iface.cpy_tensor != NULL && dst_buf->iface.cpy_tensor(dst_buf, src, dst)) {
        return;
    }
    // neither side is host memory: stage through a temporary host copy
    void * tmp = malloc(nbytes);
    // malloc may return NULL for 0 bytes, which is no failure: the get and set below return early
    // for a zero size, and free accepts NULL.
    if (tmp == NULL && nbytes > 0) {
        NABLA_LOG_ERROR("%s: failed to allocate %zu bytes for a tensor copy\n", __func__, nbytes);
        NABLA_ABORT("fatal error");
    }
    nabla_backend_tensor_get(src, tmp, 0, nbytes);
    nabla_backend_tensor_set(dst, tmp, 0, nbytes);
    free(tmp);
}

// Lets the destination backend queue the copy if it can, and otherwise performs a blocking one.
// The result does not show which way was taken.
void nabla_backend_tensor_copy_async(nabla_backend_t backend_src, nabla_backend_t backend_dst,
                                     struct nabla_tensor * src, struct nabla_tensor * dst) {
    NABLA_ASSERT(nabla_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }
    NABLA_ASSERT(backend_dst);
    if (backend_dst->iface.cpy_tensor_async != NULL &&
        backend_dst->iface.cpy_tensor_async(backend_src, backend_dst, src, dst)) {
        return;
    }
    // Both sides have to be idle before a blocking copy: the source may still be writing src, and
    // the destination may still be using the old contents of dst.
    nabla_backend_synchronize(backend_src);
    nabla_backend_synchronize(backend_dst);
    nabla_backend_tensor_copy(src, dst);
}

// Pairs srcs[i] with dsts[i] and groups them by the destination's buffer type alone, because the
// batched hook belongs to the destination. The sources may be of mixed types, which the hook has
// to handle or refuse.
void nabla_backend_tensor_copy_n(struct nabla_tensor * const * srcs, struct nabla_tensor * const * dsts, size_t n) {
    if (n == 0) {
        return;
    }
    // Layouts are checked for the whole list up front, so a mismatch aborts before the first copy
    // starts.
    for (size_t i = 0; i < n; i++) {
        NABLA_ASSERT(nabla_are_same_layout(srcs[i], dsts[i]) && "cannot copy tensors with different layouts");
    }
    nabla_backend_buffer_t buf = nabla_tensor_buf(dsts[0]);
    NABLA_ASSERT(buf);
    bool same_buft = true;
    for (size_t i = 1; i < n; i++) {
        nabla_backend_buffer_t b = nabla_tensor_buf(dsts[i]);
        NABLA_ASSERT(b);
        if (b->buft != buf->buft) {
            same_buft = false;
            break;
        }
    }
    if (!same_buft) {
        for (const auto & group : nabla_backend_tensors_group_by_buft(n, dsts)) {
            std::vector<struct nabla_tensor *> g_srcs, g_dsts;
            for (size_t i : group) {
                g_srcs.push_back(srcs[i]);
                g_dsts.push_back(dsts[i]);
            }
            nabla_backend_tensor_copy_n(g_srcs.data(), g_dsts.data(), group.size());
        }
        return;
    }
    // A false result means the hook declined the batch. The loop below then copies all n pairs,
    // including any the hook might have handled already.
    if (buf->iface.cpy_tensor_n != NULL && buf->iface.cpy_tensor_n(buf, srcs, dsts, n)) {
        return;
    }
    for (size_t i = 0; i < n; i++) {
        nabla_backend_tensor_copy(srcs[i], dsts[i]);
    }
}

// Places an unallocated tensor that is not a view at an address inside the buffer. It does not
// track what is in use, so keeping tensors apart is the caller's job, and so is the alignment of
// addr.
enum nabla_status nabla_backend_tensor_alloc(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, void * addr) {
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->buffer == NULL);
    NABLA_ASSERT(tensor->data == NULL);
    NABLA_ASSERT(tensor->view_src == NULL);
    NABLA_ASSERT(addr >= nabla_backend_buffer_get_base(buffer));
    // The reserved size counts here, not the plain byte size, since a buffer type may need more.
    // In a 256-byte buffer, a tensor that takes 128 bytes fits at base + 128 but not at base +
    // 160. Meta buffers skip this upper bound.
    NABLA_ASSERT(nabla_backend_buffer_is_meta(buffer) || (char *) addr + nabla_backend_buffer_get_alloc_size(buffer, tensor) <= (char *) nabla_backend_buffer_get_base(buffer) + nabla_backend_buffer_get_size(buffer));
    tensor->buffer = buffer;
    tensor->data = addr;
    return nabla_backend_buffer_init_tensor(buffer, tensor);
}

// Gives a view its place inside the memory of its source. The source must have been placed
// already, so sources come before their views when many tensors are initialised in turn.
enum nabla_status nabla_backend_view_init(struct nabla_tensor * tensor) {
    NABLA_ASSERT(tensor);
    NABLA_ASSERT(tensor->buffer == NULL);
    NABLA_ASSERT(tensor->view_src != NULL);
    NABLA_ASSERT(tensor->view_src->buffer != NULL);
    NABLA_ASSERT(tensor->view_src->data != NULL);
    // The view borrows the source's buffer and owns no memory. With source data at address 4096
    // and view_offs 256, the view starts at 4352.
    tensor->buffer = tensor->view_src->buffer;
    tensor->data = (char *) tensor->view_src->data + tensor->view_offs;
    return nabla_backend_buffer_init_tensor(tensor->buffer, tensor);
}

//
// Host memory buffers
//

void nabla_backend_cpu_buffer_free_buffer(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    // The context is the pointer the allocator returned, while get_base may round it up. Freeing
    // the base instead would hand the allocator an address it did not give out.
    nabla_aligned_free(buffer->context);
}

// Rounds the stored pointer up to the next multiple of TENSOR_ALIGNMENT if it is not one already.
// If the alignment were 32, address 4112 would become 4128 and 4128 would stay.
void * nabla_backend_cpu_buffer_get_base(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    uintptr_t data = (uintptr_t) buffer->context;
    if (data % TENSOR_ALIGNMENT != 0) {
        data = NABLA_PAD(data, TENSOR_ALIGNMENT);
    }
    return (void *) data;
}

// The host hooks work on tensor->data directly and check no bounds; the nabla_backend_tensor
// functions have compared offset and size with the tensor's size before calling them.
void nabla_backend_cpu_buffer_memset_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    NABLA_ASSERT(buffer);
    NABLA_ASSERT(tensor);
    memset((char *) tensor->data + offset, value, size);
}

void nabla_backend_cpu_buffer_set_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    NABLA_ASSERT(buffer);
    NABLA_ASSERT(tensor);
    memcpy((char *) tensor->data + offset, data, size);
}

void nabla_backend_cpu_buffer_get_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    NABLA_ASSERT(buffer);
    NABLA_ASSERT(tensor);
    memcpy(data, (const char *) tensor->data + offset, size);
}

// Copies only when the CPU can read the source directly. Returning false tells the caller to use
// another route. Equal layouts are assumed, as the byte count comes from src alone.
bool nabla_backend_cpu_buffer_cpy_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * src, struct nabla_tensor * dst) {
    NABLA_ASSERT(buffer);
    NABLA_ASSERT(src);
    if (nabla_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, nabla_nbytes(src));
        return true;
    }
    return false;
}

void nabla_backend_cpu_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    NABLA_ASSERT(buffer);
    memset(buffer->context, value, buffer->size);
}

// The entries are matched by position, and the names beside them are just comments, so their order
// must follow the struct. The NULL entries select the generic paths: init_tensor counts as
// success, and batched or 2-D transfers end up as single memcpy calls.
static const struct nabla_backend_buffer_i nabla_backend_cpu_buffer_i = {
    /* .free_buffer   = */ nabla_backend_cpu_buffer_free_buffer,
    /* .get_base      = */ nabla_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ nabla_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ nabla_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ nabla_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ nabla_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ nabla_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

// Wrapped caller memory: same operations, but freeing never releases the memory.
static const struct nabla_backend_buffer_i nabla_backend_cpu_buffer_from_ptr_i = {
    /* .free_buffer   = */ NULL,
    /* .get_base      = */ nabla_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ nabla_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ nabla_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ nabla_backend_cpu_buffer_get_tensor,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ nabla_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ nabla_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

static const char * nabla_backend_cpu_buffer_type_get_name(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return "CPU";
}

// Also serves the mapped type below, so a buffer allocated through that type owns its memory and
// frees it like any other; only its reported type differs.
nabla_backend_buffer_t nabla_backend_cpu_buffer_type_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    void * data = nabla_aligned_malloc(size);
    if (data == NULL) {
        NABLA_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", "nabla_backend_cpu_buffer_type_alloc_buffer", size);
        return NULL;
    }
    return nabla_backend_buffer_init(buft, nabla_backend_cpu_buffer_i, data, size);
}

static size_t nabla_backend_cpu_buffer_type_get_alignment(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return TENSOR_ALIGNMENT;
}

static bool nabla_backend_cpu_buffer_type_is_host(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return true;
}

nabla_backend_buffer_type_t nabla_backend_cpu_buffer_type(void) {
    // One static object serves the whole process, set up on first use. Its address is the type's
    // identity, which the grouping by buffer type compares, so it must not be copied or created
    // per call.
    static struct nabla_backend_buffer_type nabla_backend_cpu_buffer_type = {
        /* .iface = */ {
            /* .get_name         = */ nabla_backend_cpu_buffer_type_get_name,
            /* .alloc_buffer     = */ nabla_backend_cpu_buffer_type_alloc_buffer,
            /* .alloc_buffer_n   = */ NULL,
            /* .get_alignment    = */ nabla_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size     = */ NULL,
            /* .get_alloc_size   = */ NULL,
            /* .get_alloc_size_n = */ NULL,
            /* .is_host          = */ nabla_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &nabla_backend_cpu_buffer_type;
}

const char * nabla_backend_cpu_buffer_from_ptr_type_name(nabla_backend_buffer_type_t buft) {
    NABLA_UNUSED(buft);
    return "CPU_Mapped";
}

// A separate type object keeps wrapped memory apart from ordinary CPU memory in names and in
// grouping, although both share the same alignment and count as host memory.
static nabla_backend_buffer_type_t nabla_backend_cpu_buffer_from_ptr_type(void) {
    static struct nabla_backend_buffer_type nabla_backend_cpu_buffer_from_ptr_type = {
        /* .iface = */ {
            /* .get_name         = */ nabla_backend_cpu_buffer_from_ptr_type_name,
            /* .alloc_buffer     = */ nabla_backend_cpu_buffer_type_alloc_buffer,
            /* .alloc_buffer_n   = */ NULL,
            /* .get_alignment    = */ nabla_backend_cpu_buffer_type_get_alignment,
            /* .get_max_size     = */ NULL,
            /* .get_alloc_size   = */ NULL,
            /* .get_alloc_size_n = */ NULL,
            /* .is_host          = */ nabla_backend_cpu_buffer_type_is_host,
        },
        /* .device  = */ NULL,
        /* .context = */ NULL,
    };
    return &nabla_backend_cpu_buffer_from_ptr_type;
}

// Wraps memory the caller keeps owning, which must outlive the buffer and the tensors in it. A
// zero size is not treated specially.
nabla_backend_buffer_t nabla_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    // With an aligned pointer, get_base returns ptr unchanged. A misaligned one would be rounded
    // up, and the full size counted from there would run past the end of the caller's memory.
    NABLA_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return nabla_backend_buffer_init(nabla_backend_cpu_buffer_from_ptr_type(), nabla_backend_cpu_buffer_from_ptr_i, ptr, size);
}

//
// Multi-buffer
//

void nabla_backend_multi_buffer_free(nabla_backend_buffer_t buffer) {
    NABLA_ASSERT(buffer);
    auto * ctx = (nabla_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        nabla_backend_buffer_free(ctx->buffers[i]);
    }
    free(ctx->buffers);
    free(ctx);
}

void nabla_backend_multi_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    NABLA_ASSERT(buffer);
    auto * ctx = (nabla_backend_multi_buffer_context *) buffer->context;
    for (size_t i = 0; i < ctx->n_buffers; i++) {
        // Goes through the public clear so that an empty child, which has no clear hook, is
        // skipped.
        nabla_backend_buffer_clear(ctx->buffers[i], value);
    }
}

// No transfer hooks are needed, because a tensor refers to the child buffer it was placed in and
// its transfers go there directly.
static const struct nabla_backend_buffer_i nabla_backend_multi_buffer_i = {
    /* .free_buffer   = */ nabla_backend_multi_buffer_free,
    /* .get_base      = */ NULL,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ NULL,
    /* .get_tensor    = */ NULL,
    /* .set_tensor_2d = */ NULL,
    /* .get_tensor_2d = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ nabla_backend_multi_buffer_clear,
    /* .reset         = */ NULL,
    /* .set_tensor_n  = */ NULL,
    /* .get_tensor_n  = */ NULL,
    /* .cpy_tensor_n  = */ NULL,
};

// Joins buffers under one handle and takes ownership of them: freeing the result frees them too,
// so the caller must not. Only the array of handles is copied, which lets the caller drop its own
// array.
nabla_backend_buffer_t nabla_backend_multi_buffer_alloc_buffer(nabla_backend_buffer_t * buffers, size_t n_buffers) {
    NABLA_ASSERT(n_buffers >= 1);
    auto * ctx = (nabla_backend_multi_buffer_context *) malloc(sizeof(nabla_backend_multi_buffer_context));
    NABLA_ASSERT(ctx != NULL);
    ctx->n_buffers = n_buffers;
    ctx->buffers = (nabla_backend_buffer_t *) malloc(n_buffers * sizeof(nabla_backend_buffer_t));
    NABLA_ASSERT(ctx->buffers != NULL);
    size_t total_size = 0;
    for (size_t i = 0; i < n_buffers; i++) {
        NABLA_ASSERT(buffers[i]);
        ctx->buffers[i] = buffers[i];
        total_size += nabla_backend_buffer_get_size(buffers[i]);
    }
    // The type is taken from the first child, so the children are expected to share one type. The
    // size is the sum over them and does not describe one continuous range.
    return nabla_backend_buffer_init(buffers[0]->buft, nabla_backend_multi_buffer_i, ctx, total_size);
}

//
// Allocation of many tensors under a per-allocation size limit
//

std::vector<nabla_backend_buft_chunk> nabla_backend_buft_split_chunks(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n) {
    const size_t alignment = nabla_backend_buft_get_alignment(buft);
    const size_t max_size  = nabla_backend_buft_get_max_size(buft);

    std::vector<nabla_backend_buft_chunk> chunks;
    size_t  cur   = 0;
    // The range of a chunk is half open, from first up to but not including end. Indices are kept
    // as int32_t, so n has to fit in one.
    int32_t first = 0;
    for (size_t i = 0; i < n; i++) {
        size_t need = 0;
        // This test must stay the same as the one that calls nabla_tallocr_alloc in the default
        // allocator; a tensor placed there but not counted here would overrun its chunk.
        if (tensors[i]->data == NULL && tensors[i]->view_src == NULL) {
            need = NABLA_PAD(nabla_backend_buft_get_alloc_size(buft, tensors[i]), alignment);
        }
        // A tensor that needs no memory (a view, or one placed already) stays in the chunk in
        // force; closing the chunk on it would leave it, and the tensors after it that need no
        // memory either, outside every chunk and never initialised.
        if (cur > 0 && need > 0 && cur + need > max_size) {
            chunks.push_back({cur, first, (int32_t) i});
            cur   = need;
            first = (int32_t) i;
        } else {
            cur += need;
        }
    }
    // Closes the last run, which takes in trailing tensors that need no memory. If no tensor needs
    // memory, the result is empty.
    if (cur > 0) {
        chunks.push_back({cur, first, (int32_t) n});
    }
    return chunks;
}

// Allocates a buffer per chunk and places or initialises the chunk's tensors in list order. The
// result is one buffer or a multi-buffer. NULL is returned on failure and also when no tensor
// needed memory, so NULL alone does not prove an error.
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer_n_default(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n) {
    const std::vector<nabla_backend_buft_chunk> chunks = nabla_backend_buft_split_chunks(buft, tensors, n);

    std::vector<nabla_backend_buffer_t> buffers;
    // Frees the buffers made so far when a later step fails, so a partial result does not leak.
    auto free_all = [&buffers]() {
        for (nabla_backend_buffer_t b : buffers) {
            nabla_backend_buffer_free(b);
        }
        buffers.clear();
    };

    for (const nabla_backend_buft_chunk & chunk : chunks) {
        nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(buft, chunk.size);
        if (buffer == NULL) {
            NABLA_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "nabla_backend_buft_alloc_buffer_n_default",
                            nabla_backend_buft_name(buft), chunk.size);
            free_all();
            return NULL;
        }
        // Recorded before its tensors are placed, so a failure in the loop below releases this
        // buffer as well.
        buffers.push_back(buffer);

        // A fresh linear allocator per chunk starts at the beginning of that chunk's buffer. The
        // chunk size already includes the alignment padding of each tensor.
        struct nabla_tallocr talloc = nabla_tallocr_new(buffer);
        for (int32_t i = chunk.first; i < chunk.end; i++) {
            struct nabla_tensor * t = tensors[i];
            enum nabla_status status = NABLA_STATUS_SUCCESS;
            // Three cases: a view without a buffer is tied to its source, a tensor without data is
            // placed in this buffer, and one already set up is left as it is. A view's source may
            // sit in an earlier chunk, but it must have been placed by now.
            if (t->view_src != NULL && t->buffer == NULL) {
                status = nabla_backend_view_init(t);
            } else if (t->data == NULL && t->view_src == NULL) {
                status = nabla_tallocr_alloc(&talloc, t);
            }
            if (status != NABLA_STATUS_SUCCESS) {
                NABLA_LOG_ERROR("%s: failed to initialize tensor %s\n", "nabla_backend_buft_alloc_buffer_n_default", t->name);
                free_all();
                return NULL;
            }
        }
    }

    if (buffers.empty()) {
        return NULL;
    }
    // A single buffer is returned without a wrapper, so it keeps its base address and its own
    // hooks.
    if (buffers.size() == 1) {
        return buffers[0];
    }
    // Ownership of the buffers passes to the multi-buffer, which copies the handles before the
    // local vector goes away.
    return nabla_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}
