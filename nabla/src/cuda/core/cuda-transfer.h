#pragma once
// The backend's transfer and ordering slots: asynchronous copies between host and device on the
// backend's current stream, copies between CUDA backends ordered by the source's copy event,
// synchronisation, and events.
#include "cuda-buffer.h"
#include "cuda-context.h"

// The copy of src (on backend_src) into dst (on backend_dst); refused unless both are CUDA
// backends, both tensors lie in CUDA device buffers and each buffer is on its backend's device.
nabla_cuda_copy_plan nabla_cuda_plan_async_copy(const nabla_cuda_device_info & info, nabla_backend_t backend_src,
                                                nabla_backend_t backend_dst, const nabla_tensor * src,
                                                const nabla_tensor * dst);

void nabla_backend_cuda_set_tensor_async(nabla_backend_t backend, nabla_tensor * tensor, const void * data,
                                         size_t offset, size_t size);
void nabla_backend_cuda_get_tensor_async(nabla_backend_t backend, const nabla_tensor * tensor, void * data,
                                         size_t offset, size_t size);
void nabla_backend_cuda_set_tensor_2d_async(nabla_backend_t backend, nabla_tensor * tensor, const void * data,
                                            size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                            size_t stride_data);
void nabla_backend_cuda_get_tensor_2d_async(nabla_backend_t backend, const nabla_tensor * tensor, void * data,
                                            size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                            size_t stride_data);
bool nabla_backend_cuda_cpy_tensor_async(nabla_backend_t backend_src, nabla_backend_t backend_dst,
                                         const nabla_tensor * src, nabla_tensor * dst);
void nabla_backend_cuda_synchronize(nabla_backend_t backend);
void nabla_backend_cuda_event_record(nabla_backend_t backend, nabla_backend_event_t event);
void nabla_backend_cuda_event_wait(nabla_backend_t backend, nabla_backend_event_t event);

// The device slots' events, on the device of index device.
nabla_backend_event_t nabla_cuda_device_event_new(nabla_backend_dev_t dev, int device);
void nabla_cuda_device_event_free(nabla_backend_event_t event);
void nabla_cuda_device_event_synchronize(nabla_backend_event_t event);
