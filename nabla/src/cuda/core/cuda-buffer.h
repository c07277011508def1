#pragma once
// Device buffers: one block of device memory per buffer, from the buffer type of one device.
// Every transfer here runs on the calling thread's per-thread default stream and waits for it.
// Quantized rows are padded to whole 512-element blocks, so kernels reading whole blocks read
// zeros past the row end.
#include "cuda-device-info.h"
#include "backend/nabla-backend-impl.h"

#include <string>

struct nabla_backend_cuda_buffer_type_context {
    int device;
    std::string name;
};

struct nabla_backend_cuda_buffer_context {
    int device;   // first field: other units read the device of a CUDA buffer through it
    void * dev_ptr;
    std::string name;
};

// The device's buffer type, or null when device is not below the device count.
nabla_backend_buffer_type_t nabla_backend_cuda_buffer_type(int device);

const nabla_backend_buffer_type_i & nabla_backend_cuda_buffer_type_interface();
const nabla_backend_buffer_i & nabla_backend_cuda_buffer_interface();

// A CUDA device buffer, by its free slot; a CUDA device buffer type, by its name slot.
bool nabla_backend_buffer_is_cuda(nabla_backend_buffer_t buffer);
bool nabla_backend_buft_is_cuda(nabla_backend_buffer_type_t buft);

// The buffer a tensor's memory lies in (its view source's for a view).
nabla_backend_buffer_t nabla_cuda_tensor_buffer(const nabla_tensor * tensor);

// Bytes a tensor takes in a device buffer of device.
size_t nabla_cuda_tensor_alloc_size(int device, const nabla_tensor * tensor);

// How one tensor is copied between device buffers.
enum class nabla_cuda_copy_kind {
    refused,   // not a copy this backend does: the caller copies another way
    device,    // device to device on one physical GPU
    peer,      // between two physical GPUs
};

struct nabla_cuda_copy_plan {
    nabla_cuda_copy_kind kind = nabla_cuda_copy_kind::refused;
    int src_physical = -1;
    int dst_physical = -1;
    bool order_by_event = false;   // the destination's stream waits for the source's copy event
};

// The copy of src into dst (whose buffer is a CUDA device buffer) by the buffers' devices.
nabla_cuda_copy_plan nabla_cuda_plan_buffer_copy(const nabla_cuda_device_info & info, const nabla_tensor * src,
                                                 const nabla_tensor * dst);
