/*
 * Opens the CUDA driver and NVML with dlopen and fills a table of function pointers for each, all
 * or nothing: one missing symbol closes the library and leaves an empty table. The driver table is
 * built on first use and kept in a static, while an NVML table belongs to its caller, who opens
 * and closes it.
 */
#include "cuda-driver.h"

#include <dlfcn.h>

namespace {

template <typename F> bool load_symbol(void * lib, const char * name, F & fn) {
    // F is deduced from the table field, so the pointer takes the signature declared there.
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

nabla_cuda_driver_api load_driver() {
    nabla_cuda_driver_api api;
    // Kept open for the life of the process: the pools and discovery call into it until exit.
    void * lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return api;
    }
    bool ok = load_symbol(lib, "cuDeviceGet", api.device_get);
    // The lookup stands left of && so that it runs even after an earlier symbol was missing.
    ok = load_symbol(lib, "cuDeviceGetAttribute", api.device_get_attribute) && ok;
    ok = load_symbol(lib, "cuMemGetAllocationGranularity", api.mem_get_granularity) && ok;
    ok = load_symbol(lib, "cuMemAddressReserve", api.mem_address_reserve) && ok;
    ok = load_symbol(lib, "cuMemAddressFree", api.mem_address_free) && ok;
    ok = load_symbol(lib, "cuMemCreate", api.mem_create) && ok;
    ok = load_symbol(lib, "cuMemRelease", api.mem_release) && ok;
    ok = load_symbol(lib, "cuMemMap", api.mem_map) && ok;
    ok = load_symbol(lib, "cuMemUnmap", api.mem_unmap) && ok;
    ok = load_symbol(lib, "cuMemSetAccess", api.mem_set_access) && ok;
    ok = load_symbol(lib, "cuGetErrorString", api.get_error_string) && ok;
    if (!ok) {
        dlclose(lib);
        // A fresh table is returned because the pointers already found would lead into the closed
        // library.
        return nabla_cuda_driver_api{};
    }
    api.loaded = true;
    return api;
}

}   // namespace

const nabla_cuda_driver_api & nabla_cuda_driver() {
    static const nabla_cuda_driver_api api = load_driver();
    return api;
}

bool nabla_cuda_nvml_open(nabla_cuda_nvml_api & api) {
    // The reset also drops the library handle, so a table that is still open has to be closed
    // before it is opened again.
    api = nabla_cuda_nvml_api{};
    void * lib = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        return false;
    }
    bool ok = load_symbol(lib, "nvmlInit_v2", api.init);
    ok = load_symbol(lib, "nvmlShutdown", api.shutdown) && ok;
    ok = load_symbol(lib, "nvmlDeviceGetHandleByPciBusId_v2", api.device_get_handle_by_pci_bus_id) && ok;
    ok = load_symbol(lib, "nvmlDeviceGetBrand", api.device_get_brand) && ok;
    if (!ok) {
        dlclose(lib);
        api = nabla_cuda_nvml_api{};
        return false;
    }
    api.lib = lib;
    return true;
}

// Does nothing harmful on an unopened or already closed table. It does not call NVML's shutdown,
// so a caller that ran init must run shutdown first, while the pointer is still there.
void nabla_cuda_nvml_close(nabla_cuda_nvml_api & api) {
    if (api.lib != nullptr) {
        dlclose(api.lib);
    }
    api = nabla_cuda_nvml_api{};
}
