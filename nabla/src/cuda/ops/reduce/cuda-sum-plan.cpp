/*
 * Makes the launch decisions for the f32 sums without launching anything. The row plan takes its
 * sizes and byte strides from source 0 and its thread count from the rows per multiprocessor; two
 * predicates then tell MEAN whether to leave the row kernel for the device-wide sum.
 */
#include "cuda-sum-plan.h"

#include "base/nabla-impl.h"

unsigned nabla_cuda_reduce_rows_block(int64_t nrows, int64_t ncols, int nsm) {
    // Integer division: with nsm 100, 199 rows give 1 and take 512 threads, while 200 rows give 2
    // and go on to the column test.
    if (nrows / nsm < 2) {
        return 512;
    }
    return ncols < 1024 ? 32 : 128;
}

nabla_cuda_reduce_rows_plan nabla_cuda_plan_reduce_rows(const nabla_tensor * dst, int nsm) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguous_rows(src0));
    nabla_cuda_reduce_rows_plan p{};
    p.ncols = src0->ne[0];
    p.nrows = nabla_nrows(src0);
    p.block = nabla_cuda_reduce_rows_block(p.nrows, p.ncols, nsm);
    p.strided = !nabla_is_contiguous(src0);
    p.ne1 = src0->ne[1];
    p.ne2 = src0->ne[2];
    p.nb1 = (int64_t) src0->nb[1];
    p.nb2 = (int64_t) src0->nb[2];
    p.nb3 = (int64_t) src0->nb[3];
    return p;
}

void nabla_cuda_check_sum(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(nabla_is_contiguously_allocated(src0));
}

bool nabla_cuda_mean_graphs_quiet(bool any_instantiated, bool capturing, bool any_enabled) {
    return (!any_instantiated && !capturing) || any_enabled;
}

bool nabla_cuda_mean_uses_cub(int64_t nrows, int64_t ncols, bool graphs_quiet) {
    if (nrows != 1) {
        return false;
    }
    // A row of 50000 columns stays on the row kernel when quiet and takes the device-wide sum
    // otherwise.
    return graphs_quiet ? ncols > 65536 : ncols > 32768;
}
