#pragma once
// CPU backend: the "CPU" registry with its one device and backends, graph planning and parallel
// graph compute on a team of OpenMP threads, worker pools and the registry's named procedures.
#include "nabla.h"
#include "nabla-backend.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Polled between nodes; returning true stops the computation before the next node.
typedef bool (*nabla_abort_callback)(void * data);

// Worker pool of a graph computation; its threads are those of the OpenMP run time.
struct nabla_threadpool;
typedef struct nabla_threadpool * nabla_threadpool_t;

// A planned computation: what nabla_graph_plan decides and nabla_graph_compute runs.
struct nabla_cplan {
    size_t    work_size;    // bytes of shared scratch the graph needs (0 = none)
    uint8_t * work_data;    // caller-supplied buffer of at least work_size bytes

    int                       n_threads;
    struct nabla_threadpool * threadpool;   // caller-owned pool, or null for a per-call one

    nabla_abort_callback abort_callback;
    void *               abort_callback_data;

    bool use_ref;           // bypass optimised fast paths
};

enum nabla_numa_strategy {
    NABLA_NUMA_STRATEGY_DISABLED   = 0,
    NABLA_NUMA_STRATEGY_DISTRIBUTE = 1,
    NABLA_NUMA_STRATEGY_ISOLATE    = 2,
    NABLA_NUMA_STRATEGY_NUMACTL    = 3,
    NABLA_NUMA_STRATEGY_MIRROR     = 4,
    NABLA_NUMA_STRATEGY_COUNT
};

// No NUMA node discovery is made: the strategy is accepted and ignored.
void nabla_numa_init(enum nabla_numa_strategy numa);
bool nabla_is_numa(void);

// A pool serving teams of up to params->n_threads threads; null when out of memory.
struct nabla_threadpool * nabla_threadpool_new(struct nabla_threadpool_params * params);
void                      nabla_threadpool_free(struct nabla_threadpool * threadpool);   // null is ignored

// Threads per node and the work-buffer size of a graph. n_threads < 1 means the pool's size, or 4.
struct nabla_cplan nabla_graph_plan(const struct nabla_cgraph * cgraph, int n_threads, struct nabla_threadpool * threadpool);
// 0 when done, 1 when the abort callback stopped it, -2 when no worker pool could be made.
int                nabla_graph_compute(struct nabla_cgraph * cgraph, struct nabla_cplan * cplan);

//
// Registry, device and backend
//

// {name, value} pair of the build's CPU features; a list ends with {null, null}.
struct nabla_backend_feature {
    const char * name;
    const char * value;
};

nabla_backend_reg_t nabla_backend_cpu_reg(void);
nabla_backend_t     nabla_backend_cpu_init(void);
bool                nabla_backend_is_cpu(nabla_backend_t backend);

// Setters of a CPU backend; each aborts for a null or non-CPU backend. They take effect at the
// next graph_compute (plans keep what they copied when they were made).
void nabla_backend_set_n_threads      (nabla_backend_t backend_cpu, int n_threads);
void nabla_backend_cpu_set_threadpool (nabla_backend_t backend_cpu, struct nabla_threadpool * threadpool);
void nabla_backend_set_abort_callback (nabla_backend_t backend_cpu, nabla_abort_callback abort_callback, void * abort_callback_data);
void nabla_backend_cpu_set_use_ref    (nabla_backend_t backend_cpu, bool use_ref);

// Null-terminated list of the device's extra buffer types (built once, kept).
nabla_backend_buffer_type_t *        nabla_backend_dev_get_extra_bufts(nabla_backend_dev_t device);
// The build's CPU features (built once, kept).
const struct nabla_backend_feature * nabla_backend_get_features(nabla_backend_reg_t reg);

// Shapes of the procedures served by the CPU registry's get_proc_address.
typedef void                                 (*nabla_backend_set_n_threads_t)(nabla_backend_t backend, int n_threads);
typedef void                                 (*nabla_backend_set_abort_callback_t)(nabla_backend_t backend, nabla_abort_callback abort_callback, void * abort_callback_data);
typedef void                                 (*nabla_backend_cpu_set_threadpool_t)(nabla_backend_t backend, struct nabla_threadpool * threadpool);
typedef void                                 (*nabla_backend_cpu_set_use_ref_t)(nabla_backend_t backend, bool use_ref);
typedef nabla_backend_buffer_type_t *        (*nabla_backend_dev_get_extra_bufts_t)(nabla_backend_dev_t device);
typedef const struct nabla_backend_feature * (*nabla_backend_get_features_t)(nabla_backend_reg_t reg);
typedef void                                 (*nabla_backend_cpu_numa_init_t)(enum nabla_numa_strategy numa);
typedef bool                                 (*nabla_backend_cpu_is_numa_t)(void);
typedef struct nabla_threadpool *            (*nabla_threadpool_new_t)(struct nabla_threadpool_params * params);
typedef void                                 (*nabla_threadpool_free_t)(struct nabla_threadpool * threadpool);

#ifdef __cplusplus
}
#endif
