#pragma once
// The CUDA driver API and NVML, opened at run time by soname only (never from a path taken from
// the environment or the working directory), so that a binary built with CUDA starts on a machine
// without the driver. Each table is loaded once per process; a missing library or symbol leaves it
// unusable rather than failing.
#include <cuda.h>

struct nabla_cuda_driver_api {
    bool loaded = false;
    decltype(&::cuDeviceGet) device_get = nullptr;
    decltype(&::cuDeviceGetAttribute) device_get_attribute = nullptr;
    decltype(&::cuMemGetAllocationGranularity) mem_get_granularity = nullptr;
    decltype(&::cuMemAddressReserve) mem_address_reserve = nullptr;
    decltype(&::cuMemAddressFree) mem_address_free = nullptr;
    decltype(&::cuMemCreate) mem_create = nullptr;
    decltype(&::cuMemRelease) mem_release = nullptr;
    decltype(&::cuMemMap) mem_map = nullptr;
    decltype(&::cuMemUnmap) mem_unmap = nullptr;
    decltype(&::cuMemSetAccess) mem_set_access = nullptr;
    decltype(&::cuGetErrorString) get_error_string = nullptr;
};

// "libcuda.so.1"; every entry is null when the library or one of the symbols is missing.
const nabla_cuda_driver_api & nabla_cuda_driver();

// NVML's brand query, as device discovery uses it.
struct nabla_cuda_nvml_api {
    void * lib = nullptr;
    int (*init)() = nullptr;
    int (*shutdown)() = nullptr;
    int (*device_get_handle_by_pci_bus_id)(const char * pci_bus_id, void ** device) = nullptr;
    int (*device_get_brand)(void * device, int * brand) = nullptr;
};

// Opens "libnvidia-ml.so.1" and looks up the four functions; true (and the table filled) only when
// all are found. nabla_cuda_nvml_close releases the library.
bool nabla_cuda_nvml_open(nabla_cuda_nvml_api & api);
void nabla_cuda_nvml_close(nabla_cuda_nvml_api & api);
