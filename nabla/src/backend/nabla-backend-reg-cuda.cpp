// CUDA registry for builds without CUDA: it registers like the real one, so the device list keeps
// its order (CUDA devices, then the CPU), but reports no device. The CUDA build defines
// NABLA_USE_CUDA and its own nabla_backend_cuda_reg replaces this one.
#include "nabla-backend-reg.h"
#include "nabla-backend-impl.h"

#if !defined(NABLA_USE_CUDA)

static const char * nabla_backend_cuda_reg_get_name(nabla_backend_reg_t reg) {
    (void) reg;
    return "CUDA";
}

static size_t nabla_backend_cuda_reg_get_device_count(nabla_backend_reg_t reg) {
    (void) reg;
    return 0;
}

static nabla_backend_dev_t nabla_backend_cuda_reg_get_device(nabla_backend_reg_t reg, size_t index) {
    (void) reg;
    NABLA_ASSERT(index < nabla_backend_cuda_reg_get_device_count(reg));
    return NULL;
}

static void * nabla_backend_cuda_reg_get_proc_address(nabla_backend_reg_t reg, const char * name) {
    (void) reg;
    (void) name;
    return NULL;
}

nabla_backend_reg_t nabla_backend_cuda_reg(void) {
    static struct nabla_backend_reg reg = {
        /* .api_version = */ NABLA_BACKEND_API_VERSION,
        /* .iface       = */ {
            /* .get_name         = */ nabla_backend_cuda_reg_get_name,
            /* .get_device_count = */ nabla_backend_cuda_reg_get_device_count,
            /* .get_device       = */ nabla_backend_cuda_reg_get_device,
            /* .get_proc_address = */ nabla_backend_cuda_reg_get_proc_address,
        },
        /* .context     = */ NULL,
    };
    return &reg;
}

#endif
