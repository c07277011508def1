// The probe of a real process: the CUDA runtime, the driver API and NVML (both opened by soname).
#include "cuda-device-info.h"
#include "cuda-driver.h"

#include <cstring>

namespace {

// Answers questions about the GPUs of a real process, using the CUDA runtime for most of them, the
// loaded driver API for virtual memory and NVML for the brand. Failures that a caller can live
// with come back as false, some with an error text, while the others stop in CUDA_CHECK or
// CU_CHECK. NVML calls have an order: nvml_open first, then nvml_brand, then nvml_close. Several
// methods change the calling thread's current device and do not restore it.
struct runtime_probe : nabla_cuda_probe {
    nabla_cuda_nvml_api nvml;
    // True only between a successful init and nvml_close; it guards the brand lookup and the
    // shutdown.
    bool nvml_usable = false;

    bool device_count(int * count, std::string * error) override {
        *count = 0;
        // On failure the count is forced back to zero, the message goes to the caller, and the
        // runtime's stored error is cleared so that a later check does not pick it up.
        const cudaError_t err = cudaGetDeviceCount(count);
        if (err != cudaSuccess) {
            *count = 0;
            *error = cudaGetErrorString(err);
            (void) cudaGetLastError();
            return false;
        }
        return true;
    }

    nabla_cuda_gpu_props properties(int id) override {
        cudaDeviceProp prop;
        CUDA_CHECK(cudaGetDeviceProperties(&prop, id));
        nabla_cuda_gpu_props p;
        p.name = prop.name;
        p.total_global_mem = prop.totalGlobalMem;
        p.multiprocessor_count = prop.multiProcessorCount;
        p.shared_mem_per_block = prop.sharedMemPerBlock;
        p.shared_mem_per_block_optin = prop.sharedMemPerBlockOptin;
        p.warp_size = prop.warpSize;
        p.major = prop.major;
        p.minor = prop.minor;
        p.integrated = prop.integrated != 0;
        p.pci_domain = prop.pciDomainID;
        p.pci_bus = prop.pciBusID;
        p.pci_device = prop.pciDeviceID;
        return p;
    }

    bool vmm_supported(int physical_id) override {
        const nabla_cuda_driver_api & drv = nabla_cuda_driver();
        // Without a loaded driver API its function pointers cannot be used, so the answer is
        // simply no.
        if (!drv.loaded) {
            return false;
        }
        CUdevice device;
        CU_CHECK(drv.device_get(&device, physical_id));
        int device_vmm = 0;
        CU_CHECK(
            drv.device_get_attribute(&device_vmm, CU_DEVICE_ATTRIBUTE_VIRTUAL_MEMORY_MANAGEMENT_SUPPORTED, device));
        return device_vmm != 0;
    }

    size_t vmm_granularity(int physical_id) override {
        const nabla_cuda_driver_api & drv = nabla_cuda_driver();
        CUmemAllocationProp alloc_prop;
        // Describes the same kind of memory the virtual-memory pool creates, pinned and on this
        // GPU, so the granularity fits its allocations.
        memset(&alloc_prop, 0, sizeof(alloc_prop));
        alloc_prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
        alloc_prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        alloc_prop.location.id = physical_id;
        size_t granularity = 0;
        CU_CHECK(drv.mem_get_granularity(&granularity, &alloc_prop, CU_MEM_ALLOC_GRANULARITY_RECOMMENDED));
        return granularity;
    }

    bool coop_launch(int physical_id) override {
        int supports_coop_launch = 0;
        CUDA_CHECK(cudaDeviceGetAttribute(&supports_coop_launch, cudaDevAttrCooperativeLaunch, physical_id));
        return supports_coop_launch != 0;
    }

    void set_spin_scheduling(int physical_id) override {
        // The flags apply to the current device, hence the switch before they are set.
        CUDA_CHECK(cudaSetDevice(physical_id));
        CUDA_CHECK(cudaSetDeviceFlags(0x01));
    }

    // Peer access is granted in one direction at a time, from the current device to the other, so
    // both orders of each pair are visited: two GPUs give 0 to 1 and then 1 to 0. The last GPU is
    // left current.
    void enable_peer_access(int physical_count) override {
        for (int id = 0; id < physical_count; ++id) {
            CUDA_CHECK(cudaSetDevice(id));
            for (int id_other = 0; id_other < physical_count; ++id_other) {
                if (id == id_other) {
                    continue;
                }
                int can_access_peer = 0;
                CUDA_CHECK(cudaDeviceCanAccessPeer(&can_access_peer, id, id_other));
                if (can_access_peer) {
                    CUDA_CHECK(cudaDeviceEnablePeerAccess(id_other, 0));
                }
            }
        }
    }

    bool nvml_open() override {
        // init runs only if the library was opened; both must succeed for NVML to count as usable.
        nvml_usable = nabla_cuda_nvml_open(nvml) && nvml.init() == 0;
        return nvml_usable;
    }

    bool nvml_brand(const char * pci_address, int * brand) override {
        void * handle = nullptr;
        // Each step needs the one before it, and the chain stops at the first failure, so the
        // brand is queried only with a handle that was found.
        return nvml_usable && nvml.device_get_handle_by_pci_bus_id(pci_address, &handle) == 0 &&
               nvml.device_get_brand(handle, brand) == 0;
    }

    void nvml_close() override {
        // Shutdown pairs with a successful init, but the library is closed in either case, because
        // opening may have worked where init failed.
        if (nvml_usable) {
            nvml.shutdown();
        }
        nvml_usable = false;
        nabla_cuda_nvml_close(nvml);
    }

    std::string pci_bus_id(int physical_id) override {
        char pci_bus_id[32] = {};
        CUDA_CHECK(cudaDeviceGetPCIBusId(pci_bus_id, sizeof(pci_bus_id), physical_id));
        return pci_bus_id;
    }

    bool memory(int physical_id, size_t * free, size_t * total, std::string * error) override {
        int current = -1;
        CUDA_CHECK(cudaGetDevice(&current));
        // cudaMemGetInfo reports on the current device, so physical_id is made current unless it
        // already is.
        if (current != physical_id) {
            CUDA_CHECK(cudaSetDevice(physical_id));
        }
        const cudaError_t err = cudaMemGetInfo(free, total);
        if (err != cudaSuccess) {
            (void) cudaGetLastError();
            *error = cudaGetErrorString(err);
            return false;
        }
        return true;
    }
};

}   // namespace

nabla_cuda_probe & nabla_cuda_runtime_probe() {
    static runtime_probe probe;
    return probe;
}
