// The paths of families this build does not have yet: their tests decline, so the front goes on to
// the next path and the entries below are never reached. A family that lands removes its lines.
#include "base/nabla-impl.h"
#include "cuda-mm-paths.h"

namespace {
[[noreturn]] void not_in_this_build(const char * entry) {
    NABLA_ABORT("%s: this product path is not in this build", entry);
}
}   // namespace
