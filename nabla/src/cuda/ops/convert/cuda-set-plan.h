#pragma once
// The decisions of the CUDA backend's SET as a plain host function.
#include "nabla.h"

// The region of dst that src[1] is written to: dst's record with src[1]'s extents, the node's
// strides and data moved by the offset. Fatal when the node's types or layouts are not taken, or
// when the region reaches outside dst.
nabla_tensor nabla_cuda_set_region(const nabla_tensor * dst);
// Whether that region has whole strides and lies inside dst (the region's own checks).
bool nabla_cuda_set_region_fits(const nabla_tensor * dst);
