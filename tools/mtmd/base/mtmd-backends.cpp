// The shared backends of a multimodal context's projector sub-contexts.
#include "mtmd-backends.h"

#include "mtmd-log.h"

#include "nabla-backend-reg.h"
#include "nabla.h"

#include <stdexcept>

nabla_backend_dev_t mtmd_pick_gpu_device(bool use_gpu, nabla_backend_dev_t device) {
    if (!use_gpu) {
        return nullptr;
    }
    // A given device is taken as it is, whatever its type; only a null one starts the search by
    // type.
    if (device != nullptr) {
        return device;
    }
    nabla_backend_dev_t dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_GPU);
    if (dev == nullptr) {
        dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_IGPU);
    }
    return dev;
}

// The scheduler is built from the finished backend lists, so the order is threadpool, CPU backend,
// optional main backend, scheduler. Each raw handle goes into its member as soon as it exists,
// which lets release() undo a constructor that stops at any step.
mtmd_backends::mtmd_backends(nabla_backend_dev_t device, int n_threads, size_t graph_size,
                             nabla_backend_sched_eval_callback eval_cb, void * eval_cb_data) {
    try {
        nabla_backend_dev_t cpu_dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
        nabla_backend_reg_t cpu_reg = cpu_dev ? nabla_backend_dev_backend_reg(cpu_dev) : nullptr;
        // A single thread needs no pool, so threadpool then stays null and the later attach step
        // is skipped.
        if (cpu_reg != nullptr && n_threads >= 2) {
            auto * tp_new =
                (nabla_threadpool_new_t) nabla_backend_reg_get_proc_address(cpu_reg, "nabla_threadpool_new");
            auto * tp_free =
                (nabla_threadpool_free_t) nabla_backend_reg_get_proc_address(cpu_reg, "nabla_threadpool_free");
            // The pool functions are looked up by name and may be missing. Both are required,
            // because a pool made without its free function could not be given back; without them
            // the backend runs with no pool from here.
            if (tp_new != nullptr && tp_free != nullptr) {
                nabla_threadpool_params tpp = nabla_threadpool_params_default(n_threads);
                threadpool = tp_new(&tpp);
                if (threadpool == nullptr) {
                    throw std::runtime_error("failed to create threadpool");
                }
                threadpool_owner = std::shared_ptr<nabla_threadpool>(threadpool, tp_free);
            }
        }

        backend_cpu = nabla_backend_init_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend_cpu == nullptr) {
            throw std::runtime_error("failed to initialize CPU backend");
        }
        // The attach function comes from the registry of the backend just made and is optional
        // too: when it is not found, the pool stays owned here but is not handed to the backend.
        if (threadpool != nullptr) {
            nabla_backend_dev_t dev = nabla_backend_get_device(backend_cpu);
            nabla_backend_reg_t reg = dev ? nabla_backend_dev_backend_reg(dev) : nullptr;
            auto * set_tp = reg ? (nabla_backend_cpu_set_threadpool_t) nabla_backend_reg_get_proc_address(
                                      reg, "nabla_backend_cpu_set_threadpool")
                                : nullptr;
            if (set_tp != nullptr) {
                set_tp(backend_cpu, threadpool);
            }
        }

        if (device != nullptr) {
            backend = nabla_backend_dev_init(device, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error(mtmd_string_format("%s: failed to initialize \"%s\" backend\n",
                                                            "mtmd_backends", nabla_backend_dev_name(device)));
            }
            MTMD_LOG_INFO("%s: using %s backend\n", "mtmd_backends", nabla_backend_name(backend));
            // The two lists run in parallel: index i of backend_buft belongs to index i of
            // backend_ptrs. With a device they hold two entries, without one just the CPU's.
            backend_ptrs.push_back(backend);
            backend_buft.push_back(nabla_backend_get_default_buffer_type(backend));
        } else {
            backend = backend_cpu;
            MTMD_LOG_INFO("%s: using CPU backend\n", "mtmd_backends");
        }
        backend_ptrs.push_back(backend_cpu);
        backend_buft.push_back(nabla_backend_get_default_buffer_type(backend_cpu));

        sched = nabla_backend_sched_new(backend_ptrs.data(), backend_buft.data(), (int) backend_ptrs.size(), graph_size,
                                        false, true);
        if (sched == nullptr) {
            throw std::runtime_error("failed to create the backend scheduler");
        }
        if (eval_cb != nullptr) {
            nabla_backend_sched_set_eval_callback(sched, eval_cb, eval_cb_data);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the raw handles
        // have to be freed here before the exception goes on.
        release();
        throw;
    }
}

mtmd_backends::~mtmd_backends() { release(); }

// The scheduler first, then the backends, then the threadpool they ran on.
void mtmd_backends::release() {
    if (sched != nullptr) {
        nabla_backend_sched_free(sched);
        sched = nullptr;
    }
    // Without a device both members hold the same pointer, and freeing it here as well would free
    // the CPU backend twice.
    if (backend != nullptr && backend != backend_cpu) {
        nabla_backend_free(backend);
    }
    backend = nullptr;
    if (backend_cpu != nullptr) {
        nabla_backend_free(backend_cpu);
        backend_cpu = nullptr;
    }
    // Drops this object's share only; the pool itself goes when no copy of threadpool_owner is
    // left.
    threadpool_owner.reset();
    threadpool = nullptr;
    backend_ptrs.clear();
    backend_buft.clear();
}

std::map<nabla_backend_dev_t, size_t> mtmd_backends_memory_by_device(const mtmd_backends & backends) {
    std::map<nabla_backend_dev_t, size_t> out;
    for (nabla_backend_t b : backends.backend_ptrs) {
        // A new key starts at zero, and backends that report the same device add up under it
        // instead of overwriting each other.
        out[nabla_backend_get_device(b)] += nabla_backend_sched_get_buffer_size(backends.sched, b);
    }
    return out;
}
