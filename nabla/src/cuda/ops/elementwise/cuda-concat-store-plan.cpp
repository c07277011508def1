// The concat-store's decisions, host only: the window of a view and the launch of a run.
#include "cuda-concat-store.h"

// A byte offset of 48 gives column 12. The result is a column only while the view starts within
// the first row.
nabla_cuda_concat_store_window nabla_cuda_concat_store_window_of(const nabla_tensor * view) {
    return {(int) (view->view_offs / 4), (int) view->ne[0]};
}

nabla_cuda_concat_store_plan nabla_cuda_plan_concat_store(const nabla_tensor * cat, int start, int count,
                                                          const nabla_tensor * store) {
    const nabla_tensor * src0 = cat->src[0];
    const nabla_tensor * src1 = cat->src[1];
    nabla_cuda_concat_store_plan p = {};
    nabla_cuda_concat_store_args & a = p.args;
    a.src0 = (const float *) src0->data;
    a.src1 = (const float *) src1->data;
    a.cat = (float *) cat->data;
    a.store = (float *) store->data;
    a.ne00 = (int) src0->ne[0];
    a.ne0 = (int) cat->ne[0];
    a.ne1 = (int) cat->ne[1];
    a.n = nabla_nelements(cat);
    // Byte strides become float strides: 4, 40 and 400 give 1, 10 and 100. The concatenation gets
    // none because thread i writes cat[i], so it must be contiguous.
    a.s00 = (int64_t) (src0->nb[0] / 4), a.s01 = (int64_t) (src0->nb[1] / 4), a.s02 = (int64_t) (src0->nb[2] / 4);
    a.s10 = (int64_t) (src1->nb[0] / 4), a.s11 = (int64_t) (src1->nb[1] / 4), a.s12 = (int64_t) (src1->nb[2] / 4);
    a.start = start;
    a.count = count;
    // The target's own extents unravel the window index, so its shape may differ from the
    // window's.
    a.c0 = (int) store->ne[0];
    a.c1 = (int) store->ne[1];
    a.t0 = (int64_t) (store->nb[0] / 4), a.t1 = (int64_t) (store->nb[1] / 4), a.t2 = (int64_t) (store->nb[2] / 4);
    // One thread per element, rounded up: n = 1000 gives 4 blocks, and the last 24 threads return
    // at once.
    p.grid = dim3((unsigned) ((a.n + 255) / 256), 1, 1);
    p.block = dim3(256, 1, 1);
    return p;
}
