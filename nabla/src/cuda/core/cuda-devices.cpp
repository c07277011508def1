// Device discovery as named steps over a probe, and the device services built on its record.
#include "cuda-device-info.h"
#include "cuda-env.h"
#include "base/nabla-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Divisor for the log lines only; shares and totals stay in bytes.
constexpr size_t MIB = 1024 * 1024;

// Steps 1-5: how many GPUs, and how many devices are listed on them.
bool count_devices(nabla_cuda_probe & probe, const char * devices_env, nabla_cuda_device_info & info) {
    std::string error;
    if (!probe.device_count(&info.physical_device_count, &error)) {
        NABLA_LOG_ERROR("%s: failed to initialize CUDA: %s\n", "nabla_cuda_init", error.c_str());
        // The probe may already have written a count, so the record goes back to zero devices
        // before the caller returns it.
        info = nabla_cuda_device_info{};
        return false;
    }
    // The per-GPU arrays, such as next_share in map_devices, have NABLA_CUDA_MAX_DEVICES slots, so
    // a larger GPU count is rejected here, while a larger requested device count is only clamped
    // below.
    NABLA_ASSERT(info.physical_device_count <= NABLA_CUDA_MAX_DEVICES);
    info.device_count = info.physical_device_count;
    // Without a GPU the variable is ignored: devices would have nothing to sit on, and map_devices
    // would take a remainder by zero.
    if (devices_env != nullptr && info.physical_device_count > 0) {
        // atoi reads the leading integer: "4x" gives 4, while "abc" and an empty value give 0 and
        // keep the GPU count. A value below the GPU count is accepted too: "1" with four GPUs
        // lists one device, on GPU 0.
        const int n = atoi(devices_env);
        if (n >= 1) {
            info.device_count = n;
        } else {
            NABLA_LOG_WARN("%s: ignoring invalid NABLA_CUDA_DEVICES=\"%s\"\n", "nabla_cuda_init", devices_env);
        }
    }
    if (info.device_count > NABLA_CUDA_MAX_DEVICES) {
        NABLA_LOG_WARN("%s: requested %d devices, clamping to NABLA_CUDA_MAX_DEVICES=%d\n", "nabla_cuda_init",
                       info.device_count, NABLA_CUDA_MAX_DEVICES);
        info.device_count = NABLA_CUDA_MAX_DEVICES;
    }
    NABLA_ASSERT(info.device_count == 0 || info.physical_device_count > 0);
    return true;
}

// Step 6: round-robin placement of devices on GPUs.
void map_devices(nabla_cuda_device_info & info, int * share_counts) {
    int next_share[NABLA_CUDA_MAX_DEVICES] = {};
    for (int i = 0; i < info.device_count; ++i) {
        // Five devices on two GPUs land on 0, 1, 0, 1, 0 with share indices 0, 0, 1, 1, 2, which
        // leaves share counts 3 and 2. Device p is therefore the first share of GPU p, and
        // describe_devices relies on that.
        const int p = i % info.physical_device_count;
        info.devices[i].physical_id = p;
        info.devices[i].share_index = next_share[p]++;
    }
    for (int p = 0; p < NABLA_CUDA_MAX_DEVICES; ++p) {
        share_counts[p] = next_share[p];
    }
}

// Steps 7-8: the GPU properties, read once each, and the summary lines.
std::vector<nabla_cuda_gpu_props> read_gpus(nabla_cuda_probe & probe, const nabla_cuda_device_info & info) {
    std::vector<nabla_cuda_gpu_props> gpus;
    size_t total = 0;
    // GPUs that carry no device are read as well, so that the vector can be indexed by physical
    // id.
    for (int id = 0; id < info.physical_device_count; ++id) {
        gpus.push_back(probe.properties(id));
        total += gpus.back().total_global_mem;
    }
    NABLA_LOG_INFO("%s: found %d CUDA devices (Total VRAM: %zu MiB):\n", "nabla_cuda_init", info.physical_device_count,
                   total / MIB);
    if (info.device_count != info.physical_device_count) {
        NABLA_LOG_INFO("%s: emulating %d virtual device(s) on %d physical device(s) (NABLA_CUDA_DEVICES)\n",
                       "nabla_cuda_init", info.device_count, info.physical_device_count);
    }
    return gpus;
}

// The two MX names must match in full, while the 21-character prefix covers a series: "NVIDIA
// GeForce GTX 1650" matches, "NVIDIA GeForce GTX 1080" does not.
bool lacks_tensor_cores(const std::string & name) {
    return name == "NVIDIA GeForce MX450" || name == "NVIDIA GeForce MX550" ||
           name.compare(0, 21, "NVIDIA GeForce GTX 16") == 0;
}

// Step 10.6: whether cuBLAS products of quantized or fp8 weights convert them to bf16.
bool prefer_bf16(nabla_cuda_probe & probe, const nabla_cuda_gpu_props & gpu, int cc, bool nvml_usable) {
    // Tested before the NVML condition, so compute capability 12.1 gets its answer even when NVML
    // could not be opened.
    if (cc == 1210) {
        return true;
    }
    if (cc >= 0x100000 || cc < 800 || !nvml_usable) {
        return false;
    }
    char pci[32];
    // Hexadecimal and zero-padded, with the function number fixed at 0: domain 0, bus 0x65, device
    // 0 gives "0000:65:00.0".
    snprintf(pci, sizeof(pci), "%04x:%02x:%02x.0", (unsigned) gpu.pci_domain, (unsigned) gpu.pci_bus,
             (unsigned) gpu.pci_device);
    int brand = 0;
    return probe.nvml_brand(pci, &brand) && (brand == 1 || brand == 12 || brand == 13);
}

// Step 11: the devices no listed architecture has code for, named once each: the backend declines
// their nodes rather than fail at their first launch.
void name_devices_without_code(const std::vector<nabla_cuda_gpu_props> & gpus, nabla_cuda_arch_list archs,
                               const nabla_cuda_device_info & info) {
    const std::string list = nabla_cuda_arch_list_text(archs);
    for (int i = 0; i < info.device_count; ++i) {
        const nabla_cuda_device_entry & d = info.devices[i];
        if (!d.without_code) {
            continue;
        }
        // The GPU list is indexed by physical id, not by device index; two virtual devices on one
        // GPU each get their own warning.
        const nabla_cuda_gpu_props & gpu = gpus[d.physical_id];
        NABLA_LOG_WARN("%s: Device %d: %s, compute capability %d.%d, has no device code in this build (compiled for "
                       "%s): its nodes run on the CPU; rebuild with TARN_CUDA_ARCHITECTURES including %d\n",
                       "nabla_cuda_init", i, gpu.name.c_str(), gpu.major, gpu.minor, list.c_str(), d.cc);
    }
}

// Step 10: one entry per device; memory shares accumulate into the tensor split.
void describe_devices(nabla_cuda_probe & probe, const std::vector<nabla_cuda_gpu_props> & gpus,
                      const int * share_counts, bool nvml_usable, nabla_cuda_arch_list archs,
                      nabla_cuda_device_info & info) {
    std::vector<std::pair<int, std::string>> without_tensor_cores;
    size_t running = 0;
    for (int i = 0; i < info.device_count; ++i) {
        nabla_cuda_device_entry & d = info.devices[i];
        const int p = d.physical_id;
        const nabla_cuda_gpu_props & gpu = gpus[p];
        d.vmm = probe.vmm_supported(p);
        // The granularity is asked for only where VMM is supported; elsewhere 0 stands for "none".
        d.vmm_granularity = d.vmm ? probe.vmm_granularity(p) : 0;
        NABLA_ASSERT(share_counts[p] > 0);
        d.physical_share_count = share_counts[p];
        // Virtual devices split their GPU's memory evenly: 24 GiB shared by two devices counts as
        // 12 GiB for each.
        const size_t share = gpu.total_global_mem / (size_t) d.physical_share_count;
        // Stored before this device's share is added, so the entry is where its range starts, not
        // how large it is. GPUs of 24 and 8 GiB give 0 and 24 GiB here, and 0 and 0.75 after the
        // final division.
        info.default_tensor_split[i] = (float) running;
        running += share;
        d.integrated = false;
        d.nsm = gpu.multiprocessor_count;
        d.smpb = gpu.shared_mem_per_block;
        d.warp_size = gpu.warp_size;
        d.supports_coop_launch = probe.coop_launch(p);
        d.smpbo = gpu.shared_mem_per_block_optin;
        d.cc = 100 * gpu.major + 10 * gpu.minor;
        d.without_code = !nabla_cuda_arch_has_code_in(d.cc, archs);
        // Later shares copy the answer of device p, the first share of the same GPU. Its index is
        // lower, so this loop has already filled it in, and NVML is asked at most once per GPU.
        d.prefer_bf16_cublas =
            d.share_index != 0 ? info.devices[p].prefer_bf16_cublas : prefer_bf16(probe, gpu, d.cc, nvml_usable);
        NABLA_LOG_INFO("  Device %d: %s, compute capability %d.%d, VMM: %s, VRAM: %zu MiB\n", i, gpu.name.c_str(),
                       gpu.major, gpu.minor, d.vmm ? "yes" : "no", share / MIB);
        if (lacks_tensor_cores(gpu.name)) {
            without_tensor_cores.emplace_back(i, gpu.name);
        }
        // Runs per device, so a GPU with two virtual devices gets the call twice.
        if (gpu.major == 12 && gpu.minor == 1) {
            probe.set_spin_scheduling(p);
        }
    }
    if (!without_tensor_cores.empty()) {
        NABLA_LOG_INFO("The following devices will have suboptimal performance due to a lack of tensor cores:\n");
        for (const auto & dev : without_tensor_cores) {
            NABLA_LOG_INFO("  Device %d: %s\n", dev.first, dev.second.c_str());
        }
        NABLA_LOG_INFO(
            "Consider compiling with CMAKE_CUDA_ARCHITECTURES=61-virtual;80-virtual and DNABLA_CUDA_FORCE_MMQ "
            "to force the use of the Pascal code for Turing.\n");
    }
    // A second pass, because the sum of the shares is known only after the last device. With no
    // devices it does not run, so nothing is divided by a zero sum.
    for (int i = 0; i < info.device_count; ++i) {
        info.default_tensor_split[i] /= (float) running;
    }
}

}   // namespace

nabla_cuda_device_info nabla_cuda_discover(nabla_cuda_probe & probe, const char * devices_env, bool p2p) {
    return nabla_cuda_discover_for(probe, devices_env, p2p, nabla_cuda_compiled_archs());
}

nabla_cuda_device_info nabla_cuda_discover_for(nabla_cuda_probe & probe, const char * devices_env, bool p2p,
                                               nabla_cuda_arch_list archs) {
    // Zero-initialised, so entries past device_count stay zero and a failed count returns an empty
    // description.
    nabla_cuda_device_info info{};
    if (!count_devices(probe, devices_env, info)) {
        return info;
    }
    int share_counts[NABLA_CUDA_MAX_DEVICES];
    // Placement comes first because describe_devices needs the final share counts to divide each
    // GPU's memory.
    map_devices(info, share_counts);
    const std::vector<nabla_cuda_gpu_props> gpus = read_gpus(probe, info);
    const bool nvml = probe.nvml_open();
    describe_devices(probe, gpus, share_counts, nvml, archs, info);
    // Called whether or not nvml_open succeeded, so a probe must accept a close after a failed
    // open. The brand queries are all made in describe_devices, before this point.
    probe.nvml_close();
    // Reads the without_code flags and cc values, so it has to follow describe_devices.
    name_devices_without_code(gpus, archs, info);
    if (p2p) {
        probe.enable_peer_access(info.physical_device_count);
    }
    return info;
}

nabla_cuda_device_info nabla_cuda_init() {
    return nabla_cuda_discover(nabla_cuda_runtime_probe(), getenv("NABLA_CUDA_DEVICES"), nabla_cuda_env_p2p());
}

// The first caller runs discovery, and concurrent callers wait for it because a function-local
// static is initialised once. Nothing reached from discovery may call this: re-entering the
// initialisation is undefined behaviour.
const nabla_cuda_device_info & nabla_cuda_info() {
    static const nabla_cuda_device_info info = nabla_cuda_init();
    return info;
}

int nabla_cuda_get_device() {
    int id;
    CUDA_CHECK(cudaGetDevice(&id));
    return id;
}

void nabla_cuda_set_device(int device) {
    const nabla_cuda_device_info & info = nabla_cuda_info();
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    const int physical_device = info.devices[device].physical_id;
    int current_device;
    CUDA_CHECK(cudaGetDevice(&current_device));
    // The runtime knows physical ids only, so the comparison is made on those: with four devices
    // on two GPUs, going from device 0 to device 2 stays on GPU 0 and makes no cudaSetDevice call.
    if (current_device == physical_device) {
        return;
    }
    CUDA_CHECK(cudaSetDevice(physical_device));
}

int nabla_cuda_get_physical_device(int device) {
    const nabla_cuda_device_info & info = nabla_cuda_info();
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    return info.devices[device].physical_id;
}

std::string nabla_cuda_device_description_of(const nabla_cuda_device_info & info, const std::string & gpu_name,
                                             int device) {
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    std::string text = gpu_name;
    // The suffix appears only when there are more devices than GPUs: device 3 of four on two GPUs
    // ends in " (dev p1/v1)".
    if (info.physical_device_count < info.device_count) {
        text += " (dev p" + std::to_string(info.devices[device].physical_id) + "/v" +
                std::to_string(info.devices[device].share_index) + ")";
    }
    return text;
}

std::string nabla_cuda_device_description(int device) {
    const nabla_cuda_device_info & info = nabla_cuda_info();
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    return nabla_cuda_device_description_of(
        info, nabla_cuda_runtime_probe().properties(info.devices[device].physical_id).name, device);
}

// The device is selected first because cudaMalloc allocates on the calling thread's current one,
// and it stays selected afterwards. An allocation failure is returned to the caller, whereas a
// failure to select the device is fatal.
cudaError_t nabla_cuda_device_malloc(void ** ptr, size_t size, int device) {
    nabla_cuda_set_device(device);
    if (nabla_cuda_env_unified_memory()) {
        return cudaMallocManaged(ptr, size, cudaMemAttachGlobal);
    }
    return cudaMalloc(ptr, size);
}
