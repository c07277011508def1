#pragma once
// The CUDA backend's SET: dst starts as a copy of src[0] (or is src[0] when built in place) and
// src[1] is written into the strided region of op_params [0..3] (nb1, nb2, nb3, byte offset), both
// through the tensor copy on the context's current stream. f32 or i32, all contiguous.
#include "core/cuda-context.h"
#include "nabla.h"

// The region of dst that src[1] is written to: dst's record with src[1]'s extents, the node's
// strides and data moved by the offset. Fatal when the node's types or layouts are not taken, or
// when the region reaches outside dst.
nabla_tensor nabla_cuda_set_region(const nabla_tensor * dst);
// Whether that region has whole strides and lies inside dst (the region's own checks).
bool nabla_cuda_set_region_fits(const nabla_tensor * dst);

void nabla_cuda_op_set(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
