#pragma once
// Scheduler: runs one computation graph over several backends, cutting it into splits and copying
// the tensors each split reads from memory its backend cannot use.
#include "nabla-backend.h"

#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

#define NABLA_SCHED_MAX_BACKENDS 16
#define NABLA_SCHED_MAX_COPIES   4

typedef struct nabla_backend_sched * nabla_backend_sched_t;

// Called with ask = true to learn whether the caller wants to look at node t; after such a node was
// computed, called with ask = false: returning false stops the computation.
typedef bool (*nabla_backend_sched_eval_callback)(struct nabla_tensor * t, bool ask, void * user_data);
// Lets the caller copy a host-memory weight input itself; returns true when it did.
typedef bool (*nabla_backend_sched_copy_callback)(nabla_backend_t backend, struct nabla_tensor * input,
                                                  struct nabla_tensor * input_copy, struct nabla_cgraph * split_graph,
                                                  void * user_data);
// Told about every re-planning of the compute buffers.
typedef void (*nabla_backend_sched_alloc_callback)(nabla_backend_sched_t sched, struct nabla_cgraph * graph,
                                                   bool backend_ids_changed, bool graph_size_changed, void * user_data);

// backends in priority order, the last one a CPU backend; bufts may be null (default buffer types).
nabla_backend_sched_t nabla_backend_sched_new(nabla_backend_t * backends, nabla_backend_buffer_type_t * bufts,
                                              int n_backends, size_t graph_size, bool parallel, bool op_offload);
void nabla_backend_sched_free(nabla_backend_sched_t sched);

bool nabla_backend_sched_reserve(nabla_backend_sched_t sched, struct nabla_cgraph * measure_graph);
void nabla_backend_sched_reserve_size(nabla_backend_sched_t sched, struct nabla_cgraph * measure_graph, size_t * sizes);
bool nabla_backend_sched_alloc_graph(nabla_backend_sched_t sched, struct nabla_cgraph * graph);
enum nabla_status nabla_backend_sched_graph_compute(nabla_backend_sched_t sched, struct nabla_cgraph * graph);
enum nabla_status nabla_backend_sched_graph_compute_async(nabla_backend_sched_t sched, struct nabla_cgraph * graph);
void nabla_backend_sched_synchronize(nabla_backend_sched_t sched);
void nabla_backend_sched_reset(nabla_backend_sched_t sched);

void nabla_backend_sched_set_eval_callback(nabla_backend_sched_t sched, nabla_backend_sched_eval_callback callback, void * user_data);
void nabla_backend_sched_set_copy_callback(nabla_backend_sched_t sched, nabla_backend_sched_copy_callback callback, void * user_data);
void nabla_backend_sched_set_alloc_callback(nabla_backend_sched_t sched, nabla_backend_sched_alloc_callback callback, void * user_data);

int                         nabla_backend_sched_get_n_backends(nabla_backend_sched_t sched);
nabla_backend_t             nabla_backend_sched_get_backend(nabla_backend_sched_t sched, int i);
int                         nabla_backend_sched_get_n_copies(nabla_backend_sched_t sched);
int                         nabla_backend_sched_get_n_splits(nabla_backend_sched_t sched);
size_t                      nabla_backend_sched_get_buffer_size(nabla_backend_sched_t sched, nabla_backend_t backend);
nabla_backend_buffer_type_t nabla_backend_sched_get_buffer_type(nabla_backend_sched_t sched, nabla_backend_t backend);

// Pins a tensor to a backend until the next reset.
void            nabla_backend_sched_set_tensor_backend(nabla_backend_sched_t sched, struct nabla_tensor * node, nabla_backend_t backend);
nabla_backend_t nabla_backend_sched_get_tensor_backend(nabla_backend_sched_t sched, struct nabla_tensor * node);

// Assignment and splitting of one graph (normally reached through the functions above).
void nabla_backend_sched_split_graph(nabla_backend_sched_t sched, struct nabla_cgraph * graph);
void nabla_backend_sched_print_assignments(nabla_backend_sched_t sched, struct nabla_cgraph * graph);

#ifdef __cplusplus
}
#endif
