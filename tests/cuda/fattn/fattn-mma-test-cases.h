#pragma once
// What the tensor-core attention tests say of a shape and of the case a selected node resolves to.
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-layout.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-select.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn_test {

// "DKQ/DV ncols1xncols2", as the tests name the shapes they reach.
inline std::string mma_shape_name(nabla_cuda_fattn_mma_shape s) {
    return std::to_string(s.dkq) + "/" + std::to_string(s.dv) + " " + std::to_string(s.ncols1) + "x" +
           std::to_string(s.ncols2);
}

// A node the selection gives the tensor cores on dev (compute capability cc), picked as shape: its
// case is linked, the linked selection still answers tensor cores, and the kernel the case chooses
// has a body. Returns the case's choice for further checks.
inline nabla_cuda_fattn_mma_case_choice expect_linked_case_with_body(const nabla_cuda_device_entry & dev, int cc,
                                                                     const nabla_tensor * dst,
                                                                     nabla_cuda_fattn_mma_shape shape) {
    EXPECT_NE(nabla_cuda_fattn_mma_case_of(shape), nullptr) << mma_shape_name(shape);
    EXPECT_EQ(nabla_cuda_fattn_select_linked_on(dev, k_full, dst), NABLA_CUDA_FATTN_KERNEL_MMA_F16)
        << mma_shape_name(shape);
    const nabla_cuda_fattn_mma_case_choice ch = nabla_cuda_fattn_mma_case_choice_in(
        shape, dst, cc, 32, nabla_cuda_fattn_mma_owns_sparse(shape.dkq, shape.dv, shape.ncols1, shape.ncols2), k_full);
    EXPECT_TRUE(fattn_mma_has_body(shape.dkq, shape.dv, ch.variant == nabla_cuda_fattn_mma_variant::softcap))
        << mma_shape_name(shape);
    return ch;
}

}   // namespace tarn_test
