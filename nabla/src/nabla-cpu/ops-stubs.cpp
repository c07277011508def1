// CPU operations that are not built yet. Each stops the program with a message naming the
// operation, so a graph that needs one fails loudly instead of computing garbage.
//
// Building an operation means defining its entry (declared in ops.h) in the operation's own file
// and deleting its line here (a "multiple definition" link error names the line). The
// matrix-multiply kernel entries at the end decline until they are built.
#include "ops.h"

[[noreturn]] static void nabla_cpu_op_not_built(const char * entry, const char * op, const struct nabla_tensor * dst) {
    nabla_abort(__FILE__, __LINE__, "%s: CPU operation %s is not built yet (node '%s')", entry, op,
                dst != nullptr ? dst->name : "");
}

#define NABLA_CPU_OP_NOT_BUILT(name, op)                                                                         \
    void nabla_compute_forward_##name(const struct nabla_compute_params * params, struct nabla_tensor * dst) { \
        NABLA_UNUSED(params);                                                                                \
        nabla_cpu_op_not_built("nabla_compute_forward_" #name, op, dst);                                     \
    }



