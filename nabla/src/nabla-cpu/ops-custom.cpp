// Nodes computed by a function of the library's user (MAP_CUSTOM1 to MAP_CUSTOM3), and SLEEP,
// a timed busy wait on thread 0. The user function splits the work by ith / nth itself.
#include "ops-3.h"

typedef void (*nabla_custom1_fn)(struct nabla_tensor * dst, const struct nabla_tensor * a, int ith, int nth, void * userdata);
typedef void (*nabla_custom2_fn)(struct nabla_tensor * dst, const struct nabla_tensor * a, const struct nabla_tensor * b,
                                 int ith, int nth, void * userdata);
typedef void (*nabla_custom3_fn)(struct nabla_tensor * dst, const struct nabla_tensor * a, const struct nabla_tensor * b,
                                 const struct nabla_tensor * c, int ith, int nth, void * userdata);

// op_params: words 0-1 the function, word 2 the task count (the planner's), words 4-5 user data.
void nabla_compute_forward_map_custom1(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_custom1_fn fun = (nabla_custom1_fn) nabla_get_op_params_ptr(dst, 0);
    fun(dst, dst->src[0], params->ith, params->nth, nabla_get_op_params_ptr(dst, 4));
}

void nabla_compute_forward_map_custom2(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_custom2_fn fun = (nabla_custom2_fn) nabla_get_op_params_ptr(dst, 0);
    fun(dst, dst->src[0], dst->src[1], params->ith, params->nth, nabla_get_op_params_ptr(dst, 4));
}

void nabla_compute_forward_map_custom3(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_custom3_fn fun = (nabla_custom3_fn) nabla_get_op_params_ptr(dst, 0);
    fun(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, nabla_get_op_params_ptr(dst, 4));
}

void nabla_compute_forward_sleep(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    // a busy wait: the node measures the clock, it does not give the core away
    const int64_t t0 = nabla_time_us();
    const int64_t us = (int64_t) dst->op_params[0];
    while (nabla_time_us() < t0 + us) {
    }
}
