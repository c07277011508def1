// Nodes computed by a function of the library's user: CUSTOM (the node carries its own compute
// function) and MAP_CUSTOM1 to MAP_CUSTOM3. The user function splits the work by ith / nth itself.
#include "ops.h"

#include "nabla-custom.h"
#include "base/nabla-impl.h"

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

// op_params: words 0-1 the function, word 2 the task count (read by the planner only), words 4-5
// the user data.
void nabla_compute_forward_custom(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const nabla_custom_compute_fn fun = (nabla_custom_compute_fn) nabla_get_op_params_ptr(dst, 0);
    fun(dst, params->ith, params->nth, nabla_get_op_params_ptr(dst, 4));
}
