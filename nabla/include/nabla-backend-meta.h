#pragma once
// Meta backend: several devices joined into one logical device for tensor parallelism.
//
// Every tensor in a meta buffer is held as one "simple" tensor per underlying device; its split
// state says which share of the data each device holds. Weights get their state from the callback
// given when the meta device is made; every other tensor derives its state from its sources.
#include "nabla.h"
#include "nabla-backend.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NABLA_BACKEND_META_MAX_DEVICES  16
#define NABLA_BACKEND_META_MAX_SEGMENTS 16

enum nabla_backend_meta_split_axis {
    NABLA_BACKEND_SPLIT_AXIS_0        = 0,
    NABLA_BACKEND_SPLIT_AXIS_1        = 1,
    NABLA_BACKEND_SPLIT_AXIS_2        = 2,
    NABLA_BACKEND_SPLIT_AXIS_3        = 3,
    NABLA_BACKEND_SPLIT_AXIS_MIRRORED = 10,   // every device holds the whole tensor
    NABLA_BACKEND_SPLIT_AXIS_PARTIAL  = 11,   // whole-shaped on every device; the value is the sum
    NABLA_BACKEND_SPLIT_AXIS_NONE     = 98,   // not split (views of host memory)
    NABLA_BACKEND_SPLIT_AXIS_UNKNOWN  = 99,   // no information (empty tensors)
};

// Along `axis` the tensor is, for each segment s in order, nr[s] repetitions of a block made of
// device 0's ne[s*n_bufs + 0] elements, then device 1's, and so on.
struct nabla_backend_meta_split_state {
    int32_t  axis;   // enum nabla_backend_meta_split_axis
    int64_t  ne[NABLA_BACKEND_META_MAX_SEGMENTS * NABLA_BACKEND_META_MAX_DEVICES];
    uint32_t nr[NABLA_BACKEND_META_MAX_SEGMENTS];
    uint32_t n_segments;
};

// Decides how a stored (weight) tensor is divided among the devices.
typedef struct nabla_backend_meta_split_state (*nabla_backend_meta_get_split_state_t)(const struct nabla_tensor * tensor, void * user_data);

// The meta device over devs[0..n_devs); the same (devices, callback, user data) give the same handle.
nabla_backend_dev_t nabla_backend_meta_device(nabla_backend_dev_t * devs, size_t n_devs,
                                              nabla_backend_meta_get_split_state_t get_split_state, void * user_data);

bool nabla_backend_dev_is_meta(nabla_backend_dev_t dev);
bool nabla_backend_buft_is_meta(nabla_backend_buffer_type_t buft);
bool nabla_backend_buffer_is_meta(nabla_backend_buffer_t buffer);
bool nabla_backend_is_meta(nabla_backend_t backend);

// The tensor is a view whose view source lies in host memory.
bool nabla_backend_meta_is_host_view(const struct nabla_tensor * tensor);

// Simple tensor j of a tensor in a meta buffer, null when the buffer does not know the tensor.
struct nabla_tensor * nabla_backend_meta_buffer_simple_tensor(const struct nabla_tensor * tensor, size_t j);

// Split state of a tensor in a meta buffer (cached). assume_sync = false: as computed on the
// devices; true: as a consumer sees it after partial results have been summed.
struct nabla_backend_meta_split_state nabla_backend_meta_get_split_state(const struct nabla_tensor * tensor, bool assume_sync);

// "0".."3", "MIRRORED", "PARTIAL", "NONE", "UNKNOWN".
const char * nabla_backend_meta_split_axis_name(int32_t axis);

// Applies a usage change to the per-device buffers of a meta buffer.
void nabla_backend_meta_buffer_set_usage(nabla_backend_buffer_t buffer, enum nabla_backend_buffer_usage usage);

// The per-device backends of a meta backend.
size_t          nabla_backend_meta_n_backends(nabla_backend_t meta_backend);
nabla_backend_t nabla_backend_meta_simple_backend(nabla_backend_t meta_backend, size_t index);

// Number of devices of a meta device / simple device j.
size_t              nabla_backend_meta_dev_n_devs(nabla_backend_dev_t meta_dev);
nabla_backend_dev_t nabla_backend_meta_dev_simple_dev(nabla_backend_dev_t meta_dev, size_t index);

// Optional all-reduce provider, looked up by name in the registry of simple device 0.
typedef void * (*nabla_backend_comm_init_t)(nabla_backend_t * backends, int n_backends);
typedef bool   (*nabla_backend_comm_allreduce_tensor_t)(void * comm, struct nabla_tensor ** tensors);
typedef void   (*nabla_backend_comm_free_t)(void * comm);

#ifdef __cplusplus
}
#endif
