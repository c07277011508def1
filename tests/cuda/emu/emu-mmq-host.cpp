// The tile products' launcher table in a build without the CUDA backend (the library then has no
// instances): the launchers this program compiled. The width dispatch asks the gated table only
// whether a type has gate-fused launchers at all, which the program's gated instances answer; a
// key the program did not compile fails the test that reached it.
#include "mmq/mmq-instances.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void not_compiled(nabla_backend_cuda_context &, const mmq_launch_args & args, cudaStream_t) {
    ADD_FAILURE() << "a gate-fused launcher of width " << args.J_best << " is not compiled in this program";
}

}   // namespace

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_gated_launcher(nabla_type type, int J, nabla_prec prec) {
    nabla_cuda_mmq_launch_fn any = nullptr;
    for (const emu_mmq::instance & i : emu_mmq::registry()) {
        if (i.key.type == type && i.key.prec == prec && i.key.has_fusion) {
            if (i.key.J == J) {
                return i.fn;
            }
            any = &not_compiled;
        }
    }
    return any;
}

nabla_cuda_mmq_launch_fn nabla_cuda_mmq_launcher_of(const nabla_cuda_mmq_launch_key & key) {
    const nabla_cuda_mmq_launch_fn fn = emu_mmq::find(key);
    if (fn == nullptr) {
        ADD_FAILURE() << "the launcher of " << nabla_type_name(key.type) << " width " << key.J
                      << " is not compiled in this program";
        std::abort();
    }
    return fn;
}
