/*
 * Ties every backend object to a table of function pointers stored by value in its record, next to
 * an opaque context pointer that the implementation interprets. Control starts at a registry
 * entry, which yields devices; a device creates backends, events and buffer types, and a buffer
 * type allocates buffers. Calls pass the record's own handle as an argument, so an implementation
 * reaches its state from the handle instead of from globals. Records point back the way they came
 * (buffer to buffer type, buffer type to device, device to registry entry), so the earlier ones
 * must outlive the later ones. The helpers at the end return std::vector and therefore stand
 * outside the extern "C" block.
 */
#pragma once
// Interface tables behind the backend records. Implementations (CPU, CUDA, meta, test backends)
// fill these; the rest of the library goes through the wrappers of nabla-backend.h.
#include "nabla-backend.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef __cplusplus
extern "C" {
#endif

// Table slots are found by position, so adding, removing or reordering a member changes the layout
// that separately built implementations rely on.
#define NABLA_BACKEND_API_VERSION 3

// Alignment of tensor addresses in host buffers and of pointers wrapped as host buffers.
#define TENSOR_ALIGNMENT 32

//
// Buffer type
//

struct nabla_backend_buffer_type_i {
    const char *           (*get_name)        (nabla_backend_buffer_type_t buft);
    nabla_backend_buffer_t (*alloc_buffer)    (nabla_backend_buffer_type_t buft, size_t size);
    // One handle comes back for all n tensors, so an implementation that needs several allocations
    // has to join them, as nabla_backend_multi_buffer_alloc_buffer does.
    nabla_backend_buffer_t (*alloc_buffer_n)  (nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);
    size_t                 (*get_alignment)   (nabla_backend_buffer_type_t buft);
    size_t                 (*get_max_size)    (nabla_backend_buffer_type_t buft);
    // Takes the whole tensor and not a byte count, so the answer can depend on its type and shape
    // and can exceed its plain data size.
    size_t                 (*get_alloc_size)  (nabla_backend_buffer_type_t buft, const struct nabla_tensor * tensor);
    size_t                 (*get_alloc_size_n)(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);
    bool                   (*is_host)         (nabla_backend_buffer_type_t buft);
};

struct nabla_backend_buffer_type {
    struct nabla_backend_buffer_type_i iface;
    // Code that walks from a buffer to its device must check for null here before it uses the
    // device's table.
    nabla_backend_dev_t device;   // null for the host buffer types
    void * context;
};

//
// Buffer
//

struct nabla_backend_buffer_i {
    void              (*free_buffer)  (nabla_backend_buffer_t buffer);
    void *            (*get_base)     (nabla_backend_buffer_t buffer);
    // The only slot of this table that returns a status, so a failed tensor setup can be reported
    // to the caller.
    enum nabla_status (*init_tensor)  (nabla_backend_buffer_t buffer, struct nabla_tensor * tensor);
    void              (*memset_tensor)(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size);
    void              (*set_tensor)   (nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
    void              (*get_tensor)   (nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);
    // Moves n_copies pieces of size bytes each. The two strides are independent: with size 16,
    // stride_data 16 and stride_tensor 64, pieces packed in data lie 64 bytes apart in the tensor.
    void              (*set_tensor_2d)(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size,
                                       size_t n_copies, size_t stride_tensor, size_t stride_data);
    void              (*get_tensor_2d)(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size,
                                       size_t n_copies, size_t stride_tensor, size_t stride_data);
    // The bool result lets an implementation decline a pair of tensors, so a caller must not
    // assume the bytes moved without checking it.
    bool              (*cpy_tensor)   (nabla_backend_buffer_t buffer, const struct nabla_tensor * src, struct nabla_tensor * dst);
    void              (*clear)        (nabla_backend_buffer_t buffer, uint8_t value);
    void              (*reset)        (nabla_backend_buffer_t buffer);
    // The four arrays run in parallel: entry i of tensors, data, offsets and sizes describes one
    // transfer, so each must hold at least n entries.
    void              (*set_tensor_n) (nabla_backend_buffer_t buffer, struct nabla_tensor * const * tensors, const void * const * data,
                                       const size_t * offsets, const size_t * sizes, size_t n);
    void              (*get_tensor_n) (nabla_backend_buffer_t buffer, struct nabla_tensor * const * tensors, void * const * data,
                                       const size_t * offsets, const size_t * sizes, size_t n);
    bool              (*cpy_tensor_n) (nabla_backend_buffer_t buffer, struct nabla_tensor * const * srcs, struct nabla_tensor * const * dsts, size_t n);
};

struct nabla_backend_buffer {
    struct nabla_backend_buffer_i iface;   // a copy of the creator's table
    // A pointer, unlike iface, so the buffer type record must stay alive as long as its buffers
    // are in use.
    nabla_backend_buffer_type_t buft;
    void * context;
    size_t size;
    // Kept per record, so a change on a buffer that wraps others does not reach them by itself;
    // nabla_backend_meta_buffer_set_usage carries it down for meta buffers.
    enum nabla_backend_buffer_usage usage;
};

// New buffer record with a copy of iface; the record owns context through iface.free_buffer.
nabla_backend_buffer_t nabla_backend_buffer_init(nabla_backend_buffer_type_t buft, struct nabla_backend_buffer_i iface,
                                                 void * context, size_t size);

//
// Backend (execution stream)
//

struct nabla_backend_i {
    const char * (*get_name)(nabla_backend_t backend);
    void         (*free)    (nabla_backend_t backend);

    // The transfer may still be pending on return, so data must stay valid and unchanged until the
    // backend has been synchronized.
    void (*set_tensor_async)   (nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
    // The contents of data are not dependable until the backend has been synchronized.
    void (*get_tensor_async)   (nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);
    void (*set_tensor_2d_async)(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    void (*get_tensor_2d_async)(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size,
                                size_t n_copies, size_t stride_tensor, size_t stride_data);
    bool (*cpy_tensor_async)   (nabla_backend_t backend_src, nabla_backend_t backend_dst, const struct nabla_tensor * src, struct nabla_tensor * dst);

    void (*synchronize)(nabla_backend_t backend);

    // graph_plan_compute receives the plan without a graph, so the plan has to carry whatever
    // execution needs. After the graph changes, pass it to graph_plan_update before computing
    // again, and release the plan through the same backend's graph_plan_free.
    nabla_backend_graph_plan_t (*graph_plan_create) (nabla_backend_t backend, const struct nabla_cgraph * graph);
    void                       (*graph_plan_free)   (nabla_backend_t backend, nabla_backend_graph_plan_t plan);
    void                       (*graph_plan_update) (nabla_backend_t backend, nabla_backend_graph_plan_t plan, const struct nabla_cgraph * graph);
    enum nabla_status          (*graph_plan_compute)(nabla_backend_t backend, nabla_backend_graph_plan_t plan);
    enum nabla_status          (*graph_compute)     (nabla_backend_t backend, struct nabla_cgraph * graph);

    void (*event_record)(nabla_backend_t backend, nabla_backend_event_t event);
    void (*event_wait)  (nabla_backend_t backend, nabla_backend_event_t event);

    // The graph is not const here, so code that holds node positions from before the call cannot
    // count on them afterwards.
    void (*graph_optimize)(nabla_backend_t backend, struct nabla_cgraph * graph, struct nabla_backend_graph_deps deps);
};

struct nabla_backend {
    nabla_guid_t guid;
    struct nabla_backend_i iface;
    nabla_backend_dev_t device;
    void * context;
};

// Has no table of its own: the device's table creates, frees and synchronizes events, while the
// backend's table records them and waits on them.
struct nabla_backend_event {
    nabla_backend_dev_t device;
    void * context;
};

//
// Device
//

struct nabla_backend_device_i {
    const char *                (*get_name)            (nabla_backend_dev_t dev);
    const char *                (*get_description)     (nabla_backend_dev_t dev);
    void                        (*get_memory)          (nabla_backend_dev_t dev, size_t * free, size_t * total);
    enum nabla_backend_dev_type (*get_type)            (nabla_backend_dev_t dev);
    void                        (*get_props)           (nabla_backend_dev_t dev, struct nabla_backend_dev_props * props);
    nabla_backend_t             (*init_backend)        (nabla_backend_dev_t dev, const char * params);
    nabla_backend_buffer_type_t (*get_buffer_type)     (nabla_backend_dev_t dev);
    nabla_backend_buffer_type_t (*get_host_buffer_type)(nabla_backend_dev_t dev);
    // size covers the whole range at ptr, while max_tensor_size bounds a single tensor inside it,
    // which matters to a device that cannot map the range in one piece.
    nabla_backend_buffer_t      (*buffer_from_host_ptr)(nabla_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size);
    bool                        (*supports_op)         (nabla_backend_dev_t dev, const struct nabla_tensor * op);
    // The type may belong to another device or to none, so an implementation must not read
    // buft->context before it has recognised the type.
    bool                        (*supports_buft)       (nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft);
    bool                        (*offload_op)          (nabla_backend_dev_t dev, const struct nabla_tensor * op);
    nabla_backend_event_t       (*event_new)           (nabla_backend_dev_t dev);
    void                        (*event_free)          (nabla_backend_dev_t dev, nabla_backend_event_t event);
    void                        (*event_synchronize)   (nabla_backend_dev_t dev, nabla_backend_event_t event);
};

struct nabla_backend_device {
    struct nabla_backend_device_i iface;
    nabla_backend_reg_t reg;
    void * context;
};

//
// Registry
//

struct nabla_backend_reg_i {
    const char *        (*get_name)        (nabla_backend_reg_t reg);
    size_t              (*get_device_count)(nabla_backend_reg_t reg);
    // Valid indices run from 0 to get_device_count minus 1.
    nabla_backend_dev_t (*get_device)      (nabla_backend_reg_t reg, size_t index);
    // Reaches functions that have no slot in these tables. The compiler cannot check the result,
    // so the caller must cast it to the exact signature that the implementation defines for that
    // name.
    void *              (*get_proc_address)(nabla_backend_reg_t reg, const char * name);
};

struct nabla_backend_reg {
    // Being the first member, it sits at offset 0 and can be read before anything is assumed about
    // the layout of iface.
    int api_version;
    struct nabla_backend_reg_i iface;
    void * context;
};

//
// Host buffer operations, shared with other host-memory buffer types (pinned host memory)
//

void   nabla_backend_cpu_buffer_free_buffer(nabla_backend_buffer_t buffer);
// These signatures match the slots of nabla_backend_buffer_i, so another buffer type can put the
// functions straight into its table. A type whose memory comes from a different allocator still
// needs its own free_buffer.
void * nabla_backend_cpu_buffer_get_base(nabla_backend_buffer_t buffer);
void   nabla_backend_cpu_buffer_memset_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size);
void   nabla_backend_cpu_buffer_set_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
void   nabla_backend_cpu_buffer_get_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);
bool   nabla_backend_cpu_buffer_cpy_tensor(nabla_backend_buffer_t buffer, const struct nabla_tensor * src, struct nabla_tensor * dst);
void   nabla_backend_cpu_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value);

nabla_backend_buffer_t nabla_backend_cpu_buffer_type_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size);
const char *           nabla_backend_cpu_buffer_from_ptr_type_name(nabla_backend_buffer_type_t buft);

//
// Multi-buffers and allocation of many tensors under a per-allocation size limit
//

void nabla_backend_multi_buffer_free(nabla_backend_buffer_t buffer);
void nabla_backend_multi_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value);
// A buffer that owns the given parts (n >= 1); type of the first part, size the sum.
nabla_backend_buffer_t nabla_backend_multi_buffer_alloc_buffer(nabla_backend_buffer_t * buffers, size_t n_buffers);

// Has the signature of the alloc_buffer_n slot. The work is divided into nabla_backend_buft_chunk
// ranges, yet the caller still receives one handle.
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer_n_default(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);

// Applies a usage change to the per-device buffers of a meta buffer (defined by the meta backend).
void nabla_backend_meta_buffer_set_usage(nabla_backend_buffer_t buffer, enum nabla_backend_buffer_usage usage);

#ifdef __cplusplus
}
#endif

// One allocation of the default n-allocation: tensors [first, end) in size bytes.
struct nabla_backend_buft_chunk {
    size_t  size;
    // Indices are 32-bit while n is a size_t, so tensor counts must fit in int32_t.
    int32_t first;
    // One past the last tensor, so end minus first is the count and a following chunk can start at
    // this value.
    int32_t end;
};
// Chunks are ranges of the input order, so tensors are not rearranged to fill gaps. With a limit
// of 100 and sizes 40, 50 and 30, the chunks {90, 0, 2} and {30, 2, 3} cover all three, since 120
// bytes would not fit in one allocation.
std::vector<nabla_backend_buft_chunk> nabla_backend_buft_split_chunks(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);

// Groups tensor indices by the buffer type of each tensor's buffer, in order of first appearance.
std::vector<std::vector<size_t>> nabla_backend_tensors_group_by_buft(size_t n, struct nabla_tensor * const * tensors);
