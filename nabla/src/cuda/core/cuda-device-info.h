#pragma once
// The process-wide description of the GPUs and the device services every CUDA unit uses. Devices
// may be virtual (NABLA_CUDA_DEVICES above the GPU count): device indices are spread round-robin
// over the physical GPUs, and only this unit maps one to the other.
#include "cuda-arch.h"
#include "cuda-error.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct nabla_cuda_device_entry {
    int cc;   // 100 * major + 10 * minor
    int nsm;
    size_t smpb;
    size_t smpbo;
    bool integrated;   // always false (discovery sets it so)
    bool vmm;
    size_t vmm_granularity;
    int warp_size;
    bool supports_coop_launch;
    bool prefer_bf16_cublas;
    int physical_id;
    int physical_share_count;
    int share_index;
    // No architecture of the build has code the device can run: the backend declines its every
    // node (they run on the CPU) and never launches there.
    bool without_code = false;
};

struct nabla_cuda_device_info {
    int device_count;
    int physical_device_count;
    nabla_cuda_device_entry devices[NABLA_CUDA_MAX_DEVICES];
    float default_tensor_split[NABLA_CUDA_MAX_DEVICES];
};

// What discovery and the device slots read of a physical GPU.
struct nabla_cuda_gpu_props {
    std::string name;
    size_t total_global_mem = 0;
    int multiprocessor_count = 0;
    size_t shared_mem_per_block = 0;
    size_t shared_mem_per_block_optin = 0;
    int warp_size = 32;
    int major = 0;
    int minor = 0;
    bool integrated = false;
    int pci_domain = 0;
    int pci_bus = 0;
    int pci_device = 0;
};

// The runtime, driver and NVML queries behind discovery and the device slots. The process uses
// the CUDA one (nabla_cuda_runtime_probe); every failing query but the device count is fatal
// there. NVML's brand codes: 1 Quadro, 12 Quadro RTX, 13 NVIDIA RTX.
struct nabla_cuda_probe {
    virtual ~nabla_cuda_probe() = default;
    // False with the runtime's error text when the runtime cannot count the GPUs (no driver).
    virtual bool device_count(int * count, std::string * error) = 0;
    virtual nabla_cuda_gpu_props properties(int physical_id) = 0;
    virtual bool vmm_supported(int physical_id) = 0;
    virtual size_t vmm_granularity(int physical_id) = 0;
    virtual bool coop_launch(int physical_id) = 0;
    virtual void set_spin_scheduling(int physical_id) = 0;
    virtual void enable_peer_access(int physical_count) = 0;
    virtual bool nvml_open() = 0;
    // The brand code of the GPU at the PCI address "%04x:%02x:%02x.0"; false when NVML fails.
    virtual bool nvml_brand(const char * pci_address, int * brand) = 0;
    virtual void nvml_close() = 0;
    // Runtime's PCI bus id text of the GPU.
    virtual std::string pci_bus_id(int physical_id) = 0;
    // False with the runtime's error text when the memory query fails.
    virtual bool memory(int physical_id, size_t * free, size_t * total, std::string * error) = 0;
};

nabla_cuda_probe & nabla_cuda_runtime_probe();

// Discovery over a probe: `devices_env` is NABLA_CUDA_DEVICES (null when unset), `p2p` whether
// NABLA_CUDA_P2P is set; devices are checked against the architectures `archs` (the compiled list
// for the first form), and each without code is named once in the log.
nabla_cuda_device_info nabla_cuda_discover(nabla_cuda_probe & probe, const char * devices_env, bool p2p);
nabla_cuda_device_info nabla_cuda_discover_for(nabla_cuda_probe & probe, const char * devices_env, bool p2p,
                                               nabla_cuda_arch_list archs);
// Discovery of this process's GPUs (called once, through nabla_cuda_info).
nabla_cuda_device_info nabla_cuda_init();
const nabla_cuda_device_info & nabla_cuda_info();

int nabla_cuda_get_device();
void nabla_cuda_set_device(int device);
int nabla_cuda_get_physical_device(int device);
// The GPU's name, with " (dev p<physical>/v<share>)" when virtual devices are emulated.
std::string nabla_cuda_device_description_of(const nabla_cuda_device_info & info, const std::string & gpu_name,
                                             int device);
std::string nabla_cuda_device_description(int device);
cudaError_t nabla_cuda_device_malloc(void ** ptr, size_t size, int device);
