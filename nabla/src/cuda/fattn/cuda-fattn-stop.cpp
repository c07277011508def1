/*
 * Turns a stop returned by a planner into the abort it describes.
 */
#include "cuda-fattn-stop.h"

#include "nabla.h"

void nabla_cuda_fattn_stop_now(const nabla_cuda_fattn_stop & s) {
    if (s.assertion) {
        nabla_abort(s.file, s.line, "NABLA_ASSERT(%s) failed", s.text);
    }
    nabla_abort(s.file, s.line, "%s", s.text);
}
