#pragma once
// The tile records of one expert, written once for the device and the host: the expert's sorted
// range [b, f) cut into pieces of at most t_w pairs. A piece that holds a multiple m * t_w of the
// tile width goes to main record m (so a consumer's tile m starts there); what is left goes to
// the expert's tail record, which is empty (lo == hi) when nothing is left.
#include "core/cuda-fastdiv.h"
#include "cuda-mm-ids.h"

// The slot count of an instance: fixed at compile time, or the run-time value for instance 0.
template <int n_expert_used_template>
NABLA_HOST_DEVICE inline int64_t nabla_cuda_mm_ids_slots(int64_t n_expert_used_var) {
    return n_expert_used_template == 0 ? n_expert_used_var : (int64_t) n_expert_used_template;
}

// ceil(n / t_w) with the fast-division triple of t_w.
NABLA_HOST_DEVICE inline uint32_t nabla_cuda_mm_ids_ceil_div(uint32_t n, uint3 t_w_fd) {
    return n == 0 ? 0 : nabla_cuda_fastdiv(n - 1, t_w_fd) + 1;
}

NABLA_HOST_DEVICE inline void nabla_cuda_mm_ids_expert_tiles(nabla_cuda_mm_id_tile_spec * tiles, int32_t e, int32_t b,
                                                             int32_t f, uint32_t J, uint3 t_w_fd) {
    const int32_t t_w = (int32_t) t_w_fd.z;
    int32_t lo = b;
    int32_t hi = b + (f - b < t_w ? f - b : t_w);
    uint32_t m = nabla_cuda_mm_ids_ceil_div((uint32_t) lo, t_w_fd);
    while (hi > (int32_t) (m * t_w_fd.z)) {
        tiles[m] = {e, lo, hi, 0};
        lo = hi;
        hi = lo + t_w < f ? lo + t_w : f;
        m = nabla_cuda_mm_ids_ceil_div((uint32_t) lo, t_w_fd);
    }
    tiles[nabla_cuda_mm_ids_ceil_div(J, t_w_fd) + (uint32_t) e] = {e, lo, hi, 0};
}

// Where a pair's entries go: the activation row of pair (t, k) (rows per token ne11, token stride
// sis1 in rows) and its destination row.
NABLA_HOST_DEVICE inline int32_t nabla_cuda_mm_ids_src1_row(int64_t t, int64_t k, int64_t ne11, int64_t sis1) {
    return (int32_t) (t * sis1 + k % ne11);
}
NABLA_HOST_DEVICE inline int32_t nabla_cuda_mm_ids_dst_row(int64_t t, int64_t k, int64_t n_expert_used) {
    return (int32_t) (t * n_expert_used + k);
}

// Stores pair (t, k) at sorted position pos; with broadcast, ids_src1 maps the pair to pos.
NABLA_HOST_DEVICE inline void nabla_cuda_mm_ids_store(int32_t * ids_src1, int32_t * ids_dst, int64_t pos, int64_t t,
                                                      int64_t k, int64_t n_expert_used, int64_t ne11, int64_t sis1,
                                                      bool broadcast) {
    const int32_t dst_row = nabla_cuda_mm_ids_dst_row(t, k, n_expert_used);
    ids_dst[pos] = dst_row;
    if (broadcast) {
        ids_src1[dst_row] = (int32_t) pos;
    } else {
        ids_src1[pos] = nabla_cuda_mm_ids_src1_row(t, k, ne11, sis1);
    }
}

// One thread of the inversion: out[in[j]] = j.
NABLA_HOST_DEVICE inline void nabla_cuda_mm_ids_invert_elem(const int32_t * in, int32_t * out, int64_t j) {
    out[in[j]] = (int32_t) j;
}
