/*
 * Logs a failed CUDA, driver or cuBLAS call and aborts the process, and supplies the message texts
 * for driver and cuBLAS codes.
 */
#include "cuda-error.h"

#include "cuda-driver.h"
#include "base/nabla-impl.h"

#include <cublas_api.h>

void nabla_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    int id = -1;   // stays -1 when even this query fails (no driver)
    (void) cudaGetDevice(&id);
    NABLA_LOG_ERROR("CUDA error: %s\n", msg);
    NABLA_LOG_ERROR("  current device: %d, in function %s at %s:%d\n", id, func, file, line);
    NABLA_LOG_ERROR("  %s\n", stmt);
    NABLA_ABORT("CUDA error");
}

const char * nabla_cu_get_error_str(int result) {
    const nabla_cuda_driver_api & drv = nabla_cuda_driver();
    const char * text = nullptr;
    // The null entry is tested first, since without the driver there is no function to call; the
    // fallback text also covers codes the driver rejects.
    if (drv.get_error_string == nullptr || drv.get_error_string((CUresult) result, &text) != CUDA_SUCCESS ||
        text == nullptr) {
        return "unknown CUDA driver error";
    }
    return text;
}

const char * cublas_get_status_string(int status) { return cublasGetStatusString((cublasStatus_t) status); }
