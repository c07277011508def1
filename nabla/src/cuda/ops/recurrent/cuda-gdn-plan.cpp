/*
 * Turns a gated delta net node into launch decisions without reading tensor data. The node's
 * shapes and strides are checked and flattened into one record with the plain kernel's arguments
 * and, nested inside, the tensor-core kernel's. From it, one path sizes the plain kernel's blocks
 * and grid, while the other chooses a tensor-core code, confirms that the device grants its shared
 * memory, and queues it. The table of those grants is the only state kept between calls.
 */
#include "cuda-gdn-plan.h"

#include "base/nabla-impl.h"
#include "cuda-gdn-kernels.h"
#include "cuda-gdn-threads.h"

#include <cmath>

namespace {

// Converts a byte stride to a float stride, so a stride of 512 bytes becomes 128.
int64_t elems(size_t nb) { return (int64_t) (nb / sizeof(float)); }

bool is_head_size(int64_t s) { return s == 16 || s == 32 || s == 64 || s == 128; }

}   // namespace

nabla_cuda_gdn_params nabla_cuda_gdn_params_of(const nabla_tensor * dst, const nabla_cuda_gdn_state_dst * state_dst) {
    const nabla_tensor * src_q = dst->src[0];
    const nabla_tensor * src_k = dst->src[1];
    const nabla_tensor * src_v = dst->src[2];
    const nabla_tensor * src_g = dst->src[3];
    const nabla_tensor * src_beta = dst->src[4];
    const nabla_tensor * src_state = dst->src[5];

    const int64_t S_v = src_v->ne[0];
    const int64_t H = src_v->ne[1];
    const int64_t n_tokens = src_v->ne[2];
    const int64_t n_seqs = src_v->ne[3];
    const int64_t neq1 = src_q->ne[1], nek1 = src_k->ne[1];
    const int64_t neq3 = src_q->ne[3], nek3 = src_k->ne[3], nev3 = n_seqs;
    const bool kda = src_g->ne[0] == S_v;

    NABLA_ASSERT(neq1 == nek1);
    // Several value sequences may share one query sequence, so the count must divide evenly: 8
    // value sequences over 2 query sequences give a seq_ratio of 4.
    NABLA_ASSERT(neq3 > 0 && nev3 >= neq3 && nev3 % neq3 == 0);
    NABLA_ASSERT(nek3 == neq3);
    NABLA_ASSERT(nabla_is_contiguous_rows(src_q));
    NABLA_ASSERT(nabla_is_contiguous_rows(src_k));
    NABLA_ASSERT(nabla_is_contiguous_rows(src_v));
    // The records hold a single set of sq_ strides for both q and k, so differing strides would
    // make the kernels read k from the wrong places.
    NABLA_ASSERT(nabla_are_same_stride(src_q, src_k));
    NABLA_ASSERT(src_g->ne[0] == 1 || kda);
    NABLA_ASSERT(nabla_is_contiguous(src_g));
    NABLA_ASSERT(nabla_is_contiguous(src_beta));
    NABLA_ASSERT(nabla_is_contiguous(src_state));

    nabla_cuda_gdn_params p = {};
    p.S_v = S_v;
    p.H = H;
    p.H_k = neq1;
    p.n_tokens = n_tokens;
    p.n_seqs = n_seqs;
    p.seq_ratio = n_seqs / neq3;
    p.K = nabla_get_op_params_i32(dst, 0);
    p.kda = kda;
    p.keep = p.K > 1;
    p.sq_h = elems(src_q->nb[1]);
    p.sq_t = elems(src_q->nb[2]);
    p.sq_s = elems(src_q->nb[3]);
    p.sv_h = elems(src_v->nb[1]);
    p.sv_t = elems(src_v->nb[2]);
    p.sv_s = elems(src_v->nb[3]);
    p.sb_h = elems(src_beta->nb[1]);
    p.sb_t = elems(src_beta->nb[2]);
    p.sb_s = elems(src_beta->nb[3]);
    p.scale = 1.0f / sqrtf((float) S_v);
    if (state_dst != nullptr) {
        p.state_target = state_dst->data;
        p.slot_stride = state_dst->slot_stride;
    } else {
        // Without a cache view the snapshots follow the token outputs in dst. With S_v 128, H 16,
        // 64 tokens and one sequence, the outputs take 131072 floats and the state region starts
        // right after them. Slots are then one whole state apart, here 16 * 128 * 128 = 262144
        // floats.
        p.state_target = (float *) dst->data + n_seqs * n_tokens * H * S_v;
        p.slot_stride = n_seqs * H * S_v * S_v;
    }

    // This record is filled even when the tensor-core path does not apply, because
    // nabla_cuda_gdn_call_of takes the plain kernel's pointers from it.
    nabla_cuda_gdn_mma_args & m = p.mma;
    m.q = (const float *) src_q->data;
    m.k = (const float *) src_k->data;
    m.v = (const float *) src_v->data;
    m.g = (const float *) src_g->data;
    m.beta = (const float *) src_beta->data;
    m.state = (const float *) src_state->data;
    m.output = (float *) dst->data;
    m.state_target = p.state_target;
    m.H = H;
    m.H_k = p.H_k;
    m.n_tokens = n_tokens;
    m.n_seqs = n_seqs;
    m.seq_ratio = p.seq_ratio;
    m.sq_h = p.sq_h;
    m.sq_t = p.sq_t;
    m.sq_s = p.sq_s;
    m.sv_h = p.sv_h;
    m.sv_t = p.sv_t;
    m.sv_s = p.sv_s;
    m.sb_h = p.sb_h;
    m.sb_t = p.sb_t;
    m.sb_s = p.sb_s;
    m.scale = p.scale;
    // The chunked kernel writes only the final state: with more snapshots the plain kernel fills
    // every slot.
    m.eligible = src_g->ne[0] == 1 && p.K == 1 && p.K < n_tokens && S_v == 128 && src_q->ne[0] == S_v;
    return p;
}

// These are CUDA's grid limits for x and y. The z extent needs no test, since a head size of at
// most 128 gives at most 32 row slices.
bool nabla_cuda_gdn_grid_fits(const nabla_cuda_gdn_params & p) { return p.H <= INT32_MAX && p.n_seqs <= 65535; }

bool nabla_cuda_gdn_supported(const nabla_tensor * dst) {
    const nabla_tensor * q = dst->src[0];
    const nabla_tensor * k = dst->src[1];
    const nabla_tensor * v = dst->src[2];
    const nabla_tensor * g = dst->src[3];
    const nabla_tensor * beta = dst->src[4];
    const nabla_tensor * state = dst->src[5];
    if (k == nullptr || v == nullptr || g == nullptr || beta == nullptr || state == nullptr) {
        return false;
    }
    for (const nabla_tensor * t : {q, k, v, g, beta, state, dst}) {
        if (t->type != NABLA_TYPE_F32) {
            return false;
        }
    }
    const int64_t S_v = v->ne[0];
    // The order matters: nabla_cuda_gdn_params_of asserts instead of returning false and divides
    // by the query's sequence count, so the shape tests have to reject a node before the last term
    // calls it.
    return is_head_size(S_v) && q->ne[0] == S_v && q->ne[1] == k->ne[1] && q->ne[3] > 0 && k->ne[3] == q->ne[3] &&
           v->ne[3] >= q->ne[3] && v->ne[3] % q->ne[3] == 0 && nabla_is_contiguous_rows(q) &&
           nabla_is_contiguous_rows(v) && nabla_are_same_stride(q, k) && (g->ne[0] == 1 || g->ne[0] == S_v) &&
           nabla_is_contiguous(g) && nabla_is_contiguous(beta) && nabla_is_contiguous(state) &&
           nabla_cuda_gdn_grid_fits(nabla_cuda_gdn_params_of(dst, nullptr));
}

int nabla_cuda_gdn_instance(int64_t S_v, bool kda, bool keep) {
    int size = -1;
    switch (S_v) {
        case 16: size = 0; break;
        case 32: size = 1; break;
        case 64: size = 2; break;
        case 128: size = 3; break;
        default: return -1;
    }
    // Head size 64 with a gate per channel and one snapshot gives 4 * 2 + 2 + 0 = 10.
    // nabla_cuda_gdn_plain_at splits the index the same way, so both must change together.
    return 4 * size + 2 * (int) kda + (int) keep;
}

nabla_cuda_gdn_plan nabla_cuda_plan_gdn(const nabla_cuda_gdn_params & p, int warp_size, int nsm) {
    const int64_t S_v = p.S_v;
    nabla_cuda_gdn_plan plan = {};
    plan.instance = nabla_cuda_gdn_instance(S_v, p.kda, p.keep);
    if (plan.instance < 0) {
        NABLA_ABORT("fatal error");
    }
    int w = 1;
    // Takes the most warps per block that still leave at least one block per multiprocessor. With
    // S_v 128, H 16, one sequence and nsm 132, four warps give 16 * 8 = 128 blocks, too few, while
    // two give 16 * 16 = 256, so w is 2. If neither reaches nsm, w stays 1.
    for (int cand : {4, 2}) {
        if (p.H * p.n_seqs * (S_v / (4 * cand)) >= nsm) {
            w = cand;
            break;
        }
    }
    plan.warps = w;
    // Rounds up so that a partly filled last slice would still be launched; S_v 128 with two warps
    // gives 16 slices.
    const int64_t slices = (S_v + 4 * w - 1) / (4 * w);
    // Checked before the casts below, which would otherwise silently cut a large extent down to 32
    // bits.
    NABLA_ASSERT(nabla_cuda_gdn_grid_fits(p));
    plan.grid = dim3((unsigned) p.H, (unsigned) p.n_seqs, (unsigned) slices);
    // Small heads use a narrower block: S_v 16 runs 16 threads per warp, whereas S_v 128 on
    // 32-thread warps leaves four columns to each thread.
    plan.block = dim3((unsigned) (S_v < warp_size ? S_v : warp_size), (unsigned) w, 1);
    return plan;
}

// ---------------------------------------------------------------------------------------------
// tensor-core selection
// ---------------------------------------------------------------------------------------------

int nabla_cuda_gdn_mma_slot(int code) {
    switch (code) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return -1;
    }
}

int nabla_cuda_gdn_mma_columns(int code) { return code == 4 ? 128 : 32; }

size_t nabla_cuda_gdn_mma_smem(int code) {
    return (size_t) nabla_cuda_gdn_smem_bytes(nabla_cuda_gdn_mma_columns(code));
}

// On 132 multiprocessors, 16 pairs give code 1 (64 is not above 132), 40 pairs give code 2 (160
// is), and 67 pairs give code 4 (134 is). The larger codes thus belong to the larger workloads.
int nabla_cuda_gdn_mma_variant(int64_t pairs, int nsm) {
    if (2 * pairs > nsm) {
        return 4;
    }
    return 4 * pairs > nsm ? 2 : 1;
}

int nabla_cuda_gdn_mma_candidate(const nabla_cuda_gdn_mma_args & a, const nabla_cuda_device_entry & dev) {
    const bool heads = a.H == 16 || a.H == 32 || a.H == 48 || a.H == 64;
    const bool arch = dev.cc == 860 || dev.cc == 890 || dev.cc == 1200 || dev.cc == 1210;
    // The heads test precedes the division, so 4 * a.H cannot be zero there. The bound keeps four
    // blocks per pair within a signed 32-bit grid extent; with 64 heads it allows 8388607
    // sequences.
    if (!a.eligible || a.H_k != 16 || !heads || a.n_tokens < 64 || a.seq_ratio <= 0 || a.n_seqs <= 0 ||
        a.n_seqs > 2147483647 / (4 * a.H) || !arch) {
        return 0;
    }
    return nabla_cuda_gdn_mma_variant(a.n_seqs * a.H, dev.nsm);
}

bool nabla_cuda_gdn_mma_optin::usable_on(int device, int code, const nabla_cuda_device_entry & dev, opt_in_fn opt_in) {
    const int slot = nabla_cuda_gdn_mma_slot(code);
    // A refusal is remembered like a success, so later calls do not retry. Concurrent first
    // callers wait here until the result is written, which is what makes the plain read below
    // valid. The code must be 1, 2 or 4, since others map to slot -1.
    std::call_once(once[device][slot], [&] {
        const size_t bytes = nabla_cuda_gdn_mma_smem(code);
        usable[device][slot] = dev.smpbo >= bytes && opt_in(device, code, bytes);
    });
    return usable[device][slot];
}

int nabla_cuda_gdn_mma_select_with(int device, const nabla_cuda_gdn_mma_args & a, const nabla_cuda_device_entry & dev,
                                   nabla_cuda_gdn_mma_optin & table, nabla_cuda_gdn_mma_optin::opt_in_fn opt_in) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    const int code = nabla_cuda_gdn_mma_candidate(a, dev);
    // Code 0 must be caught first, because it has no slot in the table.
    if (code == 0 || !table.usable_on(device, code, dev, opt_in)) {
        return 0;
    }
    return code;
}

int nabla_cuda_gdn_mma_select(int device, const nabla_cuda_gdn_mma_args & a) {
    NABLA_ASSERT(device >= 0 && device < NABLA_CUDA_MAX_DEVICES);
    // One table serves the whole process, so the contexts on a device share its opt-in results.
    static nabla_cuda_gdn_mma_optin table;
    return nabla_cuda_gdn_mma_select_with(device, a, nabla_cuda_info().devices[device], table,
                                          nabla_cuda_gdn_mma_opt_in);
}

dim3 nabla_cuda_gdn_mma_grid(int code, const nabla_cuda_gdn_mma_args & a) {
    const int64_t pairs = a.n_seqs * a.H;
    // Code 4 covers the 128 value columns of a pair in one block; the other codes cover 32 per
    // block and need four. Sixteen pairs therefore launch 16 or 64 blocks.
    return dim3((unsigned) (code == 4 ? pairs : 4 * pairs), 1, 1);
}

bool nabla_cuda_gdn_mma_launch(int device, const nabla_cuda_gdn_mma_args & a, cudaStream_t stream) {
    if (a.state_target == nullptr) {
        return false;
    }
    const int code = nabla_cuda_gdn_mma_select(device, a);
    if (code == 0) {
        return false;
    }
    nabla_cuda_gdn_mma_enqueue(code, a, nabla_cuda_gdn_mma_grid(code, a), stream);
    // A failed launch is reported through the runtime's last error, so it is collected here before
    // another call can be blamed for it.
    CUDA_CHECK(cudaGetLastError());
    return true;
}
