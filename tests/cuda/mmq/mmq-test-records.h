#pragma once
// Records the quantized tile products' host tests plan with: a made-up device and a plain product
// record.
#include "core/cuda-device-info.h"
#include "mmq/cuda-mmq-args.h"
#include "nabla.h"

#include <cstdint>

namespace tarn_test {

// A device of compute capability cc: nsm multiprocessors, 32-lane warps, 99 KiB of opt-in shared
// memory per block.
inline nabla_cuda_device_entry mmq_device(int cc, int nsm = 80) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = nsm;
    d.warp_size = 32;
    d.smpbo = 99 * 1024;
    return d;
}

// A plain product of type t: nrows_x weight rows of ncols_x values, ntj column tiles of width J,
// one channel and one sample.
inline mmq_launch_args mmq_plain_args(nabla_type t, int64_t nrows_x, int64_t ncols_x, int64_t ntj, int J) {
    mmq_launch_args a;
    a.type_x = t;
    a.ncols_x = ncols_x;
    a.nrows_x = nrows_x;
    a.ncols_dst = ntj * J;
    a.ncols_y = a.ncols_dst;
    a.stride_row_x = ncols_x / nabla_blck_size(t);
    a.stride_col_dst = nrows_x;
    a.nchannels_x = a.nchannels_y = a.nsamples_x = a.nsamples_y = 1;
    a.ntj = ntj;
    a.J_best = J;
    return a;
}

}   // namespace tarn_test
