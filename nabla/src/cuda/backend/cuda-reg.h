#pragma once
// The CUDA backend's entry into the backend registry: one device object per CUDA device of the
// device info (virtual devices included), the named extension functions and the feature list.
#include "core/cuda-arch.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "backend/nabla-backend-impl.h"
#include "nabla-cpu.h"

#include <memory>
#include <string>
#include <vector>

struct nabla_backend_cuda_device_context {
    int device;
    std::string name;
    std::string description;
    std::string pci_bus_id;
    int op_offload_min_batch_size;
};

struct nabla_backend_cuda_reg_context {
    nabla_cuda_device_info info;
    nabla_cuda_probe * probe;
    std::vector<nabla_backend_dev_t> devices;
    std::vector<std::unique_ptr<nabla_backend_device>> device_objects;
    std::vector<std::unique_ptr<nabla_backend_cuda_device_context>> device_contexts;
};

// Fills reg (api version, slots, context) with the devices of info, queried through probe. The
// process-wide registry is built this way from nabla_cuda_info and the runtime probe.
void nabla_backend_cuda_reg_build(nabla_backend_reg & reg, nabla_backend_cuda_reg_context & ctx,
                                  const nabla_cuda_device_info & info, nabla_cuda_probe & probe,
                                  int op_offload_min_batch_size);

// The feature rows for info and the compiled architectures, ended by a pair of null pointers.
struct nabla_cuda_feature_list {
    std::string archs;
    std::vector<nabla_backend_feature> rows;
};
void nabla_cuda_features_of(const nabla_cuda_device_info & info, nabla_cuda_arch_list archs,
                            nabla_cuda_feature_list & out);
