// CUSTOM nodes: the node carries its own compute function, which the CPU runs on every thread.
#include "nabla-cpu-impl.h"
#include "nabla-impl.h"

typedef void (*nabla_cpu_custom_fn)(struct nabla_tensor * dst, int ith, int nth, void * userdata);

void nabla_compute_forward_custom(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    // op_params: words 0-1 the function, word 2 the task count (read by the planner only),
    // words 4-5 the user data. Splitting the work by ith/nth is the function's own task.
    const nabla_cpu_custom_fn fun = (nabla_cpu_custom_fn) nabla_get_op_params_ptr(dst, 0);
    void * userdata = nabla_get_op_params_ptr(dst, 4);
    fun(dst, params->ith, params->nth, userdata);
}
