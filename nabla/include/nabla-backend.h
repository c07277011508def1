#pragma once
// Backend object model: registries, devices, buffer types, buffers, backends and events,
// tensor data transfer through them, and the host (CPU) buffer types.
#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nabla_backend_buffer_type * nabla_backend_buffer_type_t;
typedef struct nabla_backend_event * nabla_backend_event_t;
typedef struct nabla_backend * nabla_backend_t;
typedef struct nabla_backend_device * nabla_backend_dev_t;
typedef struct nabla_backend_reg * nabla_backend_reg_t;
typedef void * nabla_backend_graph_plan_t;

//
// Enumerations and records
//

// Result of graph computation and tensor initialisation; callers treat every non-zero value as
// failure and pass it on unchanged.
enum nabla_status {
    NABLA_STATUS_ALLOC_FAILED = -2,
    NABLA_STATUS_FAILED       = -1,
    NABLA_STATUS_SUCCESS      = 0,
};

enum nabla_backend_dev_type {
    NABLA_BACKEND_DEVICE_TYPE_CPU   = 0,
    NABLA_BACKEND_DEVICE_TYPE_GPU   = 1,
    NABLA_BACKEND_DEVICE_TYPE_IGPU  = 2,
    NABLA_BACKEND_DEVICE_TYPE_ACCEL = 3,
    NABLA_BACKEND_DEVICE_TYPE_META  = 4,
};

enum nabla_backend_buffer_usage {
    NABLA_BACKEND_BUFFER_USAGE_ANY     = 0,
    NABLA_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    NABLA_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

struct nabla_backend_dev_caps {
    bool async;                 // the backend has the asynchronous slots
    bool host_buffer;           // get_host_buffer_type gives a buffer type
    bool buffer_from_host_ptr;  // the buffer_from_host_ptr slot may be called
    bool events;                // event_new and the event slots work
    bool mmap;                  // weights in memory-mapped files may be used
};

struct nabla_backend_dev_props {
    const char * name;
    const char * description;
    size_t       memory_free;
    size_t       memory_total;
    enum nabla_backend_dev_type type;
    const char * device_id;     // PCI bus identifier, null when there is none
    struct nabla_backend_dev_caps caps;
};

// Sink through which a backend's graph_optimize records that tensor t must stay alive until
// node n has run.
typedef void (*nabla_backend_graph_deps_fn)(void * user_data, struct nabla_tensor * t, struct nabla_tensor * node);
struct nabla_backend_graph_deps {
    nabla_backend_graph_deps_fn fn;
    void * user_data;
};

//
// Registry
//

const char *        nabla_backend_reg_name(nabla_backend_reg_t reg);
size_t              nabla_backend_reg_dev_count(nabla_backend_reg_t reg);
nabla_backend_dev_t nabla_backend_reg_dev_get(nabla_backend_reg_t reg, size_t index);
void *              nabla_backend_reg_get_proc_address(nabla_backend_reg_t reg, const char * name);

//
// Device
//

const char *                nabla_backend_dev_name(nabla_backend_dev_t device);
const char *                nabla_backend_dev_description(nabla_backend_dev_t device);
void                        nabla_backend_dev_memory(nabla_backend_dev_t device, size_t * free, size_t * total);
enum nabla_backend_dev_type nabla_backend_dev_type(nabla_backend_dev_t device);
void                        nabla_backend_dev_get_props(nabla_backend_dev_t device, struct nabla_backend_dev_props * props);
nabla_backend_reg_t         nabla_backend_dev_backend_reg(nabla_backend_dev_t device);
nabla_backend_t             nabla_backend_dev_init(nabla_backend_dev_t device, const char * params);
nabla_backend_buffer_type_t nabla_backend_dev_buffer_type(nabla_backend_dev_t device);
nabla_backend_buffer_type_t nabla_backend_dev_host_buffer_type(nabla_backend_dev_t device);
nabla_backend_buffer_t      nabla_backend_dev_buffer_from_host_ptr(nabla_backend_dev_t device, void * ptr, size_t size, size_t max_tensor_size);
bool                        nabla_backend_dev_supports_op(nabla_backend_dev_t device, const struct nabla_tensor * op);
bool                        nabla_backend_dev_supports_buft(nabla_backend_dev_t device, nabla_backend_buffer_type_t buft);
bool                        nabla_backend_dev_offload_op(nabla_backend_dev_t device, const struct nabla_tensor * op);

//
// Buffer type
//

const char *           nabla_backend_buft_name(nabla_backend_buffer_type_t buft);
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size);
nabla_backend_buffer_t nabla_backend_buft_alloc_buffer_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);
size_t                 nabla_backend_buft_get_alignment(nabla_backend_buffer_type_t buft);
size_t                 nabla_backend_buft_get_max_size(nabla_backend_buffer_type_t buft);
size_t                 nabla_backend_buft_get_alloc_size(nabla_backend_buffer_type_t buft, const struct nabla_tensor * tensor);
size_t                 nabla_backend_buft_get_alloc_size_n(nabla_backend_buffer_type_t buft, struct nabla_tensor * const * tensors, size_t n);
bool                   nabla_backend_buft_is_host(nabla_backend_buffer_type_t buft);
nabla_backend_dev_t    nabla_backend_buft_get_device(nabla_backend_buffer_type_t buft);

//
// Buffer
//

void                           nabla_backend_buffer_free(nabla_backend_buffer_t buffer);
const char *                   nabla_backend_buffer_name(nabla_backend_buffer_t buffer);
size_t                         nabla_backend_buffer_get_size(nabla_backend_buffer_t buffer);
nabla_backend_buffer_type_t    nabla_backend_buffer_get_type(nabla_backend_buffer_t buffer);
enum nabla_backend_buffer_usage nabla_backend_buffer_get_usage(nabla_backend_buffer_t buffer);
void *                         nabla_backend_buffer_get_base(nabla_backend_buffer_t buffer);
size_t                         nabla_backend_buffer_get_alignment(nabla_backend_buffer_t buffer);
size_t                         nabla_backend_buffer_get_alloc_size(nabla_backend_buffer_t buffer, const struct nabla_tensor * tensor);
bool                           nabla_backend_buffer_is_host(nabla_backend_buffer_t buffer);
enum nabla_status              nabla_backend_buffer_init_tensor(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor);
void                           nabla_backend_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value);
void                           nabla_backend_buffer_reset(nabla_backend_buffer_t buffer);
void                           nabla_backend_buffer_set_usage(nabla_backend_buffer_t buffer, enum nabla_backend_buffer_usage usage);
bool                           nabla_backend_buffer_is_multi_buffer(nabla_backend_buffer_t buffer);
// Defined by the meta backend; until it is linked in no buffer is a meta buffer.
bool                           nabla_backend_buffer_is_meta(nabla_backend_buffer_t buffer);

#ifdef __cplusplus
}
#endif

// Scoped owner of one buffer: frees it at scope exit, also during stack unwinding.
struct nabla_backend_buffer_deleter {
    void operator()(nabla_backend_buffer_t buffer) const { nabla_backend_buffer_free(buffer); }
};
typedef std::unique_ptr<struct nabla_backend_buffer, nabla_backend_buffer_deleter> nabla_backend_buffer_holder;

#ifdef __cplusplus
extern "C" {
#endif

//
// Backend
//

const char *                nabla_backend_name(nabla_backend_t backend);
void                        nabla_backend_free(nabla_backend_t backend);
nabla_backend_dev_t         nabla_backend_get_device(nabla_backend_t backend);
nabla_backend_buffer_type_t nabla_backend_get_default_buffer_type(nabla_backend_t backend);
nabla_backend_buffer_t      nabla_backend_alloc_buffer(nabla_backend_t backend, size_t size);
void                        nabla_backend_synchronize(nabla_backend_t backend);
enum nabla_status           nabla_backend_graph_compute_async(nabla_backend_t backend, struct nabla_cgraph * graph);
bool                        nabla_backend_supports_op(nabla_backend_t backend, const struct nabla_tensor * op);
bool                        nabla_backend_supports_buft(nabla_backend_t backend, nabla_backend_buffer_type_t buft);
bool                        nabla_backend_offload_op(nabla_backend_t backend, const struct nabla_tensor * op);

//
// Events
//

nabla_backend_event_t nabla_backend_event_new(nabla_backend_dev_t device);
void                  nabla_backend_event_free(nabla_backend_event_t event);
void                  nabla_backend_event_record(nabla_backend_event_t event, nabla_backend_t backend);
void                  nabla_backend_event_synchronize(nabla_backend_event_t event);
void                  nabla_backend_event_wait(nabla_backend_t backend, nabla_backend_event_t event);

// Operation kinds that matter for allocation sizes.
bool nabla_op_is_empty(enum nabla_op op);                 // NONE, RESHAPE, VIEW, PERMUTE, TRANSPOSE
bool nabla_op_alloc_size_may_expand(enum nabla_op op);    // ops whose backends may ask for extra room

//
// Tensor data transfer
//

void nabla_backend_tensor_set(struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
void nabla_backend_tensor_get(const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);
void nabla_backend_tensor_memset(struct nabla_tensor * tensor, uint8_t value, size_t offset, size_t size);
void nabla_backend_tensor_set_2d(struct nabla_tensor * tensor, const void * data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data);
void nabla_backend_tensor_get_2d(const struct nabla_tensor * tensor, void * data, size_t offset, size_t size,
                                 size_t n_copies, size_t stride_tensor, size_t stride_data);
void nabla_backend_tensor_set_n(struct nabla_tensor * const * tensors, const void * data, const size_t * offsets,
                                const size_t * sizes, const size_t * data_offsets, size_t n);
void nabla_backend_tensor_get_n(struct nabla_tensor * const * tensors, void * data, const size_t * offsets,
                                const size_t * sizes, const size_t * data_offsets, size_t n);

void nabla_backend_tensor_set_async(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset, size_t size);
void nabla_backend_tensor_get_async(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset, size_t size);
void nabla_backend_tensor_set_2d_async(nabla_backend_t backend, struct nabla_tensor * tensor, const void * data, size_t offset,
                                       size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);
void nabla_backend_tensor_get_2d_async(nabla_backend_t backend, const struct nabla_tensor * tensor, void * data, size_t offset,
                                       size_t size, size_t n_copies, size_t stride_tensor, size_t stride_data);

void nabla_backend_tensor_copy(struct nabla_tensor * src, struct nabla_tensor * dst);
void nabla_backend_tensor_copy_async(nabla_backend_t backend_src, nabla_backend_t backend_dst,
                                     struct nabla_tensor * src, struct nabla_tensor * dst);
void nabla_backend_tensor_copy_n(struct nabla_tensor * const * srcs, struct nabla_tensor * const * dsts, size_t n);

// Places a tensor at addr inside buffer; returns the buffer's init_tensor status.
enum nabla_status nabla_backend_tensor_alloc(nabla_backend_buffer_t buffer, struct nabla_tensor * tensor, void * addr);
// Gives a view the memory of its view source.
enum nabla_status nabla_backend_view_init(struct nabla_tensor * tensor);

//
// Host memory buffer types
//

// "CPU": plain host memory, 32-byte aligned tensors, no size limit.
nabla_backend_buffer_type_t nabla_backend_cpu_buffer_type(void);
// "CPU_Mapped": wraps memory the caller owns (ptr must be 32-byte aligned); freeing the buffer
// leaves that memory alone.
nabla_backend_buffer_t      nabla_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

#ifdef __cplusplus
}
#endif

// ---- scheduler ----
// The scheduler and the backend registry stand on the declarations above.
#include "nabla-sched.h"
#include "nabla-backend-reg.h"
