// The fused element-wise runs' launch geometry, host only.
#include "cuda-fused-ew.h"
#include "ops/reduce/cuda-sum-plan.h"

// The rule of the row sums, whose reduction clip rows shares.
int nabla_cuda_clip_rows_block(int64_t nrows, int64_t ncols, int nsm) {
    return (int) nabla_cuda_reduce_rows_block(nrows, ncols, nsm);
}
