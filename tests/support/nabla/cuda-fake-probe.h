/*
 * Answers a CUDA probe's questions from rows of plain data, which a test fills in before it runs
 * discovery. The per-device queries look up the row by device id, and failures are switched on by
 * flags or row fields. Calls that would change a device, or open and close NVML, only leave a
 * count or an id behind, so a test can check afterwards what was asked for.
 */
#pragma once
// A table of fake GPUs behind the CUDA backend's probe, so that discovery and the registry run
// on a machine without a GPU. Each GPU row says what the runtime, driver and NVML would answer.
#include "core/cuda-device-info.h"

#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_gpu {
    nabla_cuda_gpu_props props;
    bool vmm = false;
    size_t granularity = 0;
    bool coop = true;
    int brand = -1;   // NVML brand; -1: the query fails
    std::string pci_bus_id = "0000:01:00.0";
    size_t mem_free = 0;
    bool mem_fails = false;
};

// Sizes come in as MiB and are stored as bytes: 8192 becomes 8192 << 20 = 8589934592, and half of
// that is reported free. The PCI fields, VMM and brand are left untouched, so a test that tells
// several GPUs apart by them must set them itself.
inline fake_gpu make_gpu(const std::string & name, int major, int minor, size_t total_mib) {
    fake_gpu g;
    g.props.name = name;
    g.props.major = major;
    g.props.minor = minor;
    g.props.total_global_mem = total_mib << 20;
    g.props.multiprocessor_count = 46;
    g.props.shared_mem_per_block = 48 << 10;
    g.props.shared_mem_per_block_optin = 99 << 10;
    g.props.warp_size = 32;
    g.mem_free = (total_mib << 20) / 2;
    return g;
}

struct fake_probe : nabla_cuda_probe {
    std::vector<fake_gpu> gpus;
    // Any value from 0 up replaces the table's size, so 0 reports no GPUs even when rows exist.
    int count_override = -1;   // a GPU count other than the table's
    bool count_fails = false;
    bool nvml_present = true;
    // what discovery asked for
    int nvml_opens = 0;
    int nvml_closes = 0;
    std::vector<int> spin_set;
    std::vector<std::string> brand_queries;
    int peer_calls = 0;

    bool device_count(int * count, std::string * error) override {
        if (count_fails) {
            *error = "CUDA driver version is insufficient for CUDA runtime version";
            return false;
        }
        *count = count_override >= 0 ? count_override : (int) gpus.size();
        return true;
    }
    // Wrapping the id lets a count_override above the table size still find properties: with 2
    // rows, id 5 reads row 1. The queries that use plain at(id) throw for such an id.
    nabla_cuda_gpu_props properties(int id) override { return gpus.at(id % gpus.size()).props; }
    bool vmm_supported(int id) override { return gpus.at(id).vmm; }
    size_t vmm_granularity(int id) override { return gpus.at(id).granularity; }
    bool coop_launch(int id) override { return gpus.at(id).coop; }
    void set_spin_scheduling(int id) override { spin_set.push_back(id); }
    void enable_peer_access(int) override { ++peer_calls; }
    bool nvml_open() override {
        ++nvml_opens;
        return nvml_present;
    }
    // The address is rebuilt from the row's props, not taken from pci_bus_id, so changing that
    // string alone does not alter the match. Domain 0, bus 1, device 0 gives 0000:01:00.0, and the
    // first matching row answers.
    bool nvml_brand(const char * pci_address, int * brand) override {
        brand_queries.push_back(pci_address);
        for (const fake_gpu & g : gpus) {
            char pci[32];
            snprintf(pci, sizeof(pci), "%04x:%02x:%02x.0", (unsigned) g.props.pci_domain, (unsigned) g.props.pci_bus,
                     (unsigned) g.props.pci_device);
            if (pci_address == std::string(pci)) {
                *brand = g.brand;
                return g.brand >= 0;
            }
        }
        return false;
    }
    void nvml_close() override { ++nvml_closes; }
    std::string pci_bus_id(int id) override { return gpus.at(id).pci_bus_id; }
    bool memory(int id, size_t * free, size_t * total, std::string * error) override {
        if (gpus.at(id).mem_fails) {
            *error = "out of memory";
            return false;
        }
        *free = gpus.at(id).mem_free;
        *total = gpus.at(id).props.total_global_mem;
        return true;
    }
};

}   // namespace tarn_test
