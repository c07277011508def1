// The shared backends of a multimodal context's projector sub-contexts.
#include "mtmd-backends.h"

#include "nabla.h"

nabla_backend_dev_t mtmd_pick_gpu_device(bool, nabla_backend_dev_t) { NABLA_ABORT("mtmd_pick_gpu_device"); }

mtmd_backends::mtmd_backends(nabla_backend_dev_t, int, size_t, nabla_backend_sched_eval_callback, void *) {
    NABLA_ABORT("mtmd_backends");
}

// Destruction goes through release, so an owner that released early causes a second call on the
// same object, which the body of release has to tolerate.
mtmd_backends::~mtmd_backends() { release(); }

void mtmd_backends::release() {}

std::map<nabla_backend_dev_t, size_t> mtmd_backends_memory_by_device(const mtmd_backends &) {
    NABLA_ABORT("mtmd_backends_memory_by_device");
}
