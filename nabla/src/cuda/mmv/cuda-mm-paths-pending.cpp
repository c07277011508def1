// The paths of families this build does not have yet: their tests decline, so the front goes on to
// the next path and the entries below are never reached. A family that lands removes its lines.
#include "base/nabla-impl.h"
#include "cuda-mm-paths.h"

namespace {
[[noreturn]] void not_in_this_build(const char * entry) {
    NABLA_ABORT("%s: this product path is not in this build", entry);
}
}   // namespace

bool nabla_cuda_should_use_mmf(nabla_type, int, int, const int64_t *, const size_t *, int64_t, bool) { return false; }
void nabla_cuda_mul_mat_f(nabla_backend_cuda_context &, const nabla_tensor *, const nabla_tensor *,
                          const nabla_tensor *, nabla_tensor *) {
    not_in_this_build("nabla_cuda_mul_mat_f");
}
