#pragma once
// Process-wide list of backend registries and their devices, and loading of backend libraries.
#include "nabla-backend.h"

#include <cstddef>

#ifdef __cplusplus
extern "C" {
#endif

// Built-in registries (the CUDA one reports no device in builds without CUDA).
nabla_backend_reg_t nabla_backend_cuda_reg(void);

void                nabla_backend_register(nabla_backend_reg_t reg);
size_t              nabla_backend_reg_count(void);
nabla_backend_reg_t nabla_backend_reg_get(size_t index);
nabla_backend_reg_t nabla_backend_reg_by_name(const char * name);

size_t              nabla_backend_dev_count(void);
nabla_backend_dev_t nabla_backend_dev_get(size_t index);
nabla_backend_dev_t nabla_backend_dev_by_name(const char * name);
nabla_backend_dev_t nabla_backend_dev_by_type(enum nabla_backend_dev_type type);
nabla_backend_t     nabla_backend_init_by_type(enum nabla_backend_dev_type type, const char * params);

// Loads one backend library; null when it cannot be loaded or refuses this system.
nabla_backend_reg_t nabla_backend_load(const char * path);
// Loads the best-scoring variant of a backend from dir, or from the program's own directory when
// dir is null.
nabla_backend_reg_t nabla_backend_load_best(const char * name, bool silent, const char * dir);
// Tries every known backend name, then the library named by NABLA_BACKEND_PATH.
void                nabla_backend_load_all(void);

typedef void * nabla_dl_handle;
nabla_dl_handle nabla_dl_load(const char * path);
void *          nabla_dl_get_sym(nabla_dl_handle handle, const char * name);
void            nabla_dl_unload(nabla_dl_handle handle);

#ifdef __cplusplus
}
#endif
