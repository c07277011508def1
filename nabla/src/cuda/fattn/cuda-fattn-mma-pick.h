#pragma once
// Which tensor-core kernel shape computes a FLASH_ATTN_EXT node: from the head sizes, then the
// query heads packed per block (ncols2) from the GQA ratio, then the query positions per block
// (ncols1) from the query count, the KV length, the device generation and the long-KV rule. A
// plain function of the node and the device code, so the dispatch, the support answer and the
// tests all see the same choice.
#include "core/cuda-arch.h"
#include "cuda-fattn-stop.h"
#include "nabla.h"

struct nabla_cuda_fattn_mma_shape {
    int dkq, dv, ncols1, ncols2;
};

// The picked shape, or the fatal stop the dispatch makes for the node.
struct nabla_cuda_fattn_mma_pick {
    nabla_cuda_fattn_mma_shape shape;
    nabla_cuda_fattn_stop stop;

    bool ok() const { return stop.file == nullptr; }
};

nabla_cuda_fattn_mma_pick nabla_cuda_fattn_mma_pick_in(const nabla_tensor * dst, int cc, nabla_cuda_arch_list archs);
nabla_cuda_fattn_mma_pick nabla_cuda_fattn_mma_pick_of(const nabla_tensor * dst, int cc);

// The query positions per block for (DKQ, DV) with ncols2 packed heads, by the ladder of that
// shape family; 0 for a (DKQ, DV, ncols2) that has no ladder.
int nabla_cuda_fattn_mma_pick_ncols1_in(int dkq, int dv, int ncols2, const nabla_tensor * dst, int cc,
                                        nabla_cuda_arch_list archs);

// Whether the tensor-core kernels are built for the shape (158 shapes; the pickers return no other).
bool nabla_cuda_fattn_mma_shape_compiled(nabla_cuda_fattn_mma_shape s);
