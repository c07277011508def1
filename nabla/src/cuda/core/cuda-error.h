#pragma once
// The fatal reporter behind every checked CUDA runtime, driver and cuBLAS call, and the checks
// that feed it: a failing call ends the process with the statement as written at the call site.
#include <cuda_runtime_api.h>

#define NABLA_CUDA_MAX_DEVICES 16

[[noreturn]] void nabla_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg);

// The driver's static text for a driver result code (the driver is opened at run time; without it
// the text says so).
const char * nabla_cu_get_error_str(int result);
const char * cublas_get_status_string(int status);

#define NABLA_CUDA_CHECK_GEN(err, success, error_fn)                                    \
    do {                                                                                \
        auto err_ = (err);                                                              \
        if (err_ != (success)) {                                                        \
            nabla_cuda_error(#err, __func__, __FILE__, __LINE__, error_fn((int) err_)); \
        }                                                                               \
    } while (0)

inline const char * nabla_cuda_runtime_error_str(int err) { return cudaGetErrorString((cudaError_t) err); }

#define CUDA_CHECK(err)   NABLA_CUDA_CHECK_GEN(err, cudaSuccess, nabla_cuda_runtime_error_str)
#define CU_CHECK(err)     NABLA_CUDA_CHECK_GEN(err, 0, nabla_cu_get_error_str)
#define CUBLAS_CHECK(err) NABLA_CUDA_CHECK_GEN(err, 0, cublas_get_status_string)

// A check that reports `text` in place of the expression (for calls made through a table).
#define CUDA_CHECK_AS(err, text) NABLA_CUDA_CHECK_TEXT(err, cudaSuccess, nabla_cuda_runtime_error_str, text)
#define CU_CHECK_AS(err, text)   NABLA_CUDA_CHECK_TEXT(err, 0, nabla_cu_get_error_str, text)
#define NABLA_CUDA_CHECK_TEXT(err, success, error_fn, text)                             \
    do {                                                                                \
        auto err_ = (err);                                                              \
        if (err_ != (success)) {                                                        \
            nabla_cuda_error(text, __func__, __FILE__, __LINE__, error_fn((int) err_)); \
        }                                                                               \
    } while (0)
