/*
 * Turns CPU parameters into thread pools, attaches them to a context, and sets the scheduling
 * priority of the caller. The pool functions are looked up by name in the CPU backend's registry,
 * and the free function found there is kept beside the pools, so that teardown can use it later.
 * Creation ends either with the pools attached or with both pool pointers null; freeing resets
 * them, which allows another creation.
 */
#include "thread-pools.h"

#include "params/common-params.h"
#include "base/log.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"
#include "tarn.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>

struct nabla_threadpool_params common_cpu_params_to_threadpool_params(const common_cpu_params & params) {
    struct nabla_threadpool_params tpp;
    nabla_threadpool_params_init(&tpp, params.n_threads);
    // Without a given mask, the one set by the parameter initialisation stays. The copy is
    // bytewise, hence the check that both masks cover the same number of CPUs.
    if (params.mask_valid) {
        static_assert(COMMON_CPU_MAX == NABLA_MAX_N_THREADS, "mask widths differ");
        std::memcpy(&tpp.cpumask, &params.cpumask, sizeof(tpp.cpumask));
    }
    tpp.prio = (enum nabla_sched_priority) params.priority;
    tpp.poll = params.poll;
    tpp.strict_cpu = params.strict_cpu;
    return tpp;
}

// Messages name the step the way the initialisation reports it.
static void threadpools_init(common_threadpools & pools, struct tarn_context * ctx, const common_params & params) {
    // Overwriting a pool that is still set would lose the only pointer for freeing it here.
    NABLA_ASSERT(!pools.threadpool);
    NABLA_ASSERT(!pools.threadpool_batch);
    const char * const fn = "init";
    LOG_INF("cmn  %12.*s: tarn threadpool init, n_threads = %d\n", 12, fn, (int) params.cpu_params.n_threads);

    nabla_backend_dev_t dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) {
        LOG_WRN("cmn  %12.*s: %s", 12, fn, "no CPU backend found\n");
        return;
    }
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
    auto pool_new = (nabla_threadpool_new_t) nabla_backend_reg_get_proc_address(reg, "nabla_threadpool_new");
    pools.threadpool_free = (nabla_threadpool_free_t) nabla_backend_reg_get_proc_address(reg, "nabla_threadpool_free");
    if (pool_new == nullptr || pools.threadpool_free == nullptr) {
        LOG_WRN("cmn  %12.*s: %s", 12, fn, "no CPU backend found\n");
        // One function without the other is useless; with the pointer cleared, a later
        // common_threadpools_free makes no call.
        pools.threadpool_free = nullptr;
        return;
    }

    struct nabla_threadpool_params tpp_batch = common_cpu_params_to_threadpool_params(params.cpu_params_batch);
    struct nabla_threadpool_params tpp = common_cpu_params_to_threadpool_params(params.cpu_params);

    // Equal parameters need one pool only; the batch pool then stays null and is attached as such.
    // The batch pool is created first because its existence decides whether the compute pool
    // starts paused.
    if (!nabla_threadpool_params_match(&tpp, &tpp_batch)) {
        pools.threadpool_batch = pool_new(&tpp_batch);
        if (pools.threadpool_batch == nullptr) {
            LOG_WRN("cmn  %12.*s: batch threadpool create failed : n_threads %d\n", 12, fn, (int) tpp_batch.n_threads);
            return;
        }
        // the compute pool waits until a single-token graph needs it
        tpp.paused = true;
    }
    pools.threadpool = pool_new(&tpp);
    if (pools.threadpool == nullptr) {
        LOG_WRN("cmn  %12.*s: threadpool create failed : n_threads %d\n", 12, fn, (int) tpp.n_threads);
        // Both pools or none: the batch pool, null if the parameters matched, is released before
        // anything was attached to the context.
        pools.threadpool_free(pools.threadpool_batch);
        pools.threadpool_batch = nullptr;
        return;
    }
    tarn_attach_threadpool(ctx, pools.threadpool, pools.threadpool_batch);
}

void common_threadpools_init(common_threadpools & pools, struct tarn_context * ctx, const common_params & params) {
    threadpools_init(pools, ctx, params);
}

// The free function stays set, so a second call merely passes it null pointers.
void common_threadpools_free(common_threadpools & pools) {
    if (pools.threadpool_free != nullptr) {
        pools.threadpool_free(pools.threadpool);
        pools.threadpool_free(pools.threadpool_batch);
    }
    pools.threadpool = nullptr;
    pools.threadpool_batch = nullptr;
}

bool set_process_priority(int32_t prio) {
    if (prio == 0) {
        return true;
    }
    int rc = 0;
    if (prio == 3) {
        struct sched_param sp = {};
        // Even the lowest first-in-first-out priority runs ahead of every normally scheduled
        // thread.
        sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
        rc = sched_setscheduler(0, SCHED_FIFO, &sp);
    } else {
        // A higher priority means a lower nice value: 2 gives -10, -1 gives 5. An unlisted value
        // such as 7 still makes the call, with nice 0.
        int nice_value = 0;   // any unknown value: normal
        switch (prio) {
            case -1: nice_value = 5; break;
            case 1: nice_value = -5; break;
            case 2: nice_value = -10; break;
            default: break;
        }
        rc = setpriority(PRIO_PROCESS, 0, nice_value);
    }
    // Raising the priority usually needs privileges, so refusal is an ordinary outcome, reported
    // with errno.
    if (rc != 0) {
        CMN_WRN("failed to set process priority class %d : (%d)\n", prio, errno);
        return false;
    }
    return true;
}
