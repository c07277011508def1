/*
 * Answers whether a LIGHTNING_INDEXER node is supported, and launches it. The entry checks types
 * and strides, chooses a kernel family and grid from the head count, token count, key type and
 * device, looks up the instance for that choice and calls its launcher with raw pointers and byte
 * strides. The support test must have said yes beforehand: the later steps read the sources
 * without null tests and abort on head sizes or counts it declines.
 */
#include "cuda-lightning-indexer.h"

namespace {

bool key_type_listed(nabla_type t) {
    for (nabla_type k : nabla_cuda_li_key_types) {
        if (k == t) {
            return true;
        }
    }
    return false;
}

bool heads_listed(int64_t h) { return h == 4 || h == 16 || h == 32 || h == 64; }

// 16-byte row strides, which the vector loads of float and half rows need
bool rows_16(const nabla_tensor * t) {
    return nabla_is_quantized(t->type) || (t->nb[1] % 16 == 0 && t->nb[2] % 16 == 0 && t->nb[3] % 16 == 0);
}

}   // namespace

bool nabla_cuda_lightning_indexer_supported(const nabla_cuda_device_entry & dev, const nabla_tensor * op) {
    (void) dev;
    const nabla_tensor * q = op->src[0];
    const nabla_tensor * k = op->src[1];
    // Weights and mask are tested only for presence here; their types, and that q is f32, are
    // enforced by nabla_cuda_li_check, where a mismatch is fatal.
    if (q == nullptr || k == nullptr || op->src[2] == nullptr || op->src[3] == nullptr) {
        return false;
    }
    if (q->ne[0] != 128 || !heads_listed(q->ne[1]) || !rows_16(q) || !rows_16(k) || !key_type_listed(k->type)) {
        return false;
    }
    // grid dimensions y and z
    const int64_t T = q->ne[2], B = q->ne[3];
    // Has to match the grids of nabla_cuda_li_choose. With T = 100000, 4 heads need 12500 blocks
    // in y and pass, while 16 heads need 100000 and are declined, CUDA's limit for y and z being
    // 65535.
    const int64_t rows_y = q->ne[1] == 4 && T >= 8 ? (T + 7) / 8 : T;
    return rows_y <= 65535 && B <= 65535;
}

void nabla_cuda_li_check(const nabla_tensor * dst) {
    const nabla_tensor * q = dst->src[0];
    const nabla_tensor * k = dst->src[1];
    const nabla_tensor * w = dst->src[2];
    const nabla_tensor * m = dst->src[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbw0 = w->nb[0], nbm0 = m->nb[0];
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(q->type == NABLA_TYPE_F32);
    NABLA_ASSERT(w->type == NABLA_TYPE_F32);
    NABLA_ASSERT(m->type == NABLA_TYPE_F16);
    NABLA_ASSERT(nbq0 == nabla_type_size(q->type));
    NABLA_ASSERT(nbk0 == nabla_type_size(k->type));
    NABLA_ASSERT(nbw0 == nabla_type_size(w->type));
    NABLA_ASSERT(nbm0 == nabla_type_size(m->type));
    NABLA_ASSERT(nb0 == sizeof(float));
    // Non-decreasing strides rule out a dst whose dimensions are permuted; equal neighbours are
    // accepted.
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);
}

bool nabla_cuda_li_tensor_cores(int cc, nabla_cuda_arch_list archs) { return turing_mma_available_in(cc, archs); }

nabla_cuda_li_choice nabla_cuda_li_choose(const nabla_cuda_device_entry & dev, nabla_cuda_arch_list archs,
                                          const nabla_tensor * dst) {
    const nabla_tensor * q = dst->src[0];
    const nabla_tensor * k = dst->src[1];
    const int D = (int) q->ne[0];
    const int H = (int) q->ne[1];
    const int T = (int) q->ne[2];
    const int B = (int) q->ne[3];
    const int N = (int) k->ne[2];
    if (D != 128 || !heads_listed(H)) {
        NABLA_ABORT("fatal error");
    }
    nabla_cuda_li_choice c = {};
    c.heads = H;
    c.key_type = k->type;
    const bool float_keys = k->type == NABLA_TYPE_F32 || k->type == NABLA_TYPE_BF16;
    // The first test excludes 4 heads and the second requires them, so the two cannot compete. The
    // vector family takes what is left: 4 heads with fewer than 8 tokens, and more heads with F32
    // or BF16 keys or without tensor cores.
    if (H != 4 && nabla_cuda_li_tensor_cores(dev.cc, archs) && !float_keys) {
        c.family = nabla_cuda_li_family::mma;
        // One block per 32 key positions, rounded up: N = 100 gives 4 blocks here and 2 in the
        // other families, which count by 64.
        c.grid = dim3((unsigned) ((N + 31) / 32), (unsigned) T, (unsigned) B);
        c.block = dim3((unsigned) dev.warp_size, 4, 1);
    } else if (H == 4 && T >= 8) {
        c.family = nabla_cuda_li_family::tile;
        // Tokens are grouped by eight: T = 20 gives 3 blocks in y, the last with only 4 tokens to
        // cover.
        c.grid = dim3((unsigned) ((N + 63) / 64), (unsigned) ((T + 7) / 8), (unsigned) B);
        c.block = dim3(32, 8, 1);
    } else {
        c.family = nabla_cuda_li_family::vec;
        c.grid = dim3((unsigned) ((N + 63) / 64), (unsigned) T, (unsigned) B);
        c.block = dim3(32, 8, 1);
    }
    return c;
}

nabla_cuda_li_args nabla_cuda_li_args_of(const nabla_tensor * dst) {
    const nabla_tensor * q = dst->src[0];
    const nabla_tensor * k = dst->src[1];
    const nabla_tensor * w = dst->src[2];
    const nabla_tensor * m = dst->src[3];
    nabla_cuda_li_args a = {};
    a.q = (const float *) q->data;
    a.k = (const char *) k->data;
    a.w = (const float *) w->data;
    a.m = (const uint16_t *) m->data;
    a.dst = (float *) dst->data;
    // B, T and N pass through 32 bits like the int extents the grid is computed from, so both
    // agree.
    a.B = (int64_t) (int32_t) q->ne[3];
    a.T = (int64_t) (int32_t) q->ne[2];
    a.N = (int64_t) (int32_t) k->ne[2];
    a.nb1_d = dst->nb[1], a.nb2_d = dst->nb[2], a.nb3_d = dst->nb[3];
    a.nb1_q = q->nb[1], a.nb2_q = q->nb[2], a.nb3_q = q->nb[3];
    a.nb1_k = k->nb[1], a.nb2_k = k->nb[2], a.nb3_k = k->nb[3];
    a.nb1_w = w->nb[1], a.nb2_w = w->nb[2], a.nb3_w = w->nb[3];
    a.nb1_m = m->nb[1], a.nb2_m = m->nb[2], a.nb3_m = m->nb[3];
    // The mask carries its own outer size, since nothing here requires it to equal B.
    a.Bm = m->ne[3];
    return a;
}

nabla_cuda_li_instance nabla_cuda_li_instance_of(nabla_cuda_li_family family, int heads, nabla_type key_type) {
    switch (family) {
        case nabla_cuda_li_family::vec:
            switch (key_type) {
                case NABLA_TYPE_Q4_0:
                case NABLA_TYPE_Q4_1: return nabla_cuda_li_vec_q4_instance(heads, key_type);
                case NABLA_TYPE_Q5_0:
                case NABLA_TYPE_Q5_1:
                case NABLA_TYPE_Q8_0: return nabla_cuda_li_vec_q5_q8_instance(heads, key_type);
                // Takes F32, F16 and BF16, and also any type not named above.
                default: return nabla_cuda_li_vec_float_instance(heads, key_type);
            }
        case nabla_cuda_li_family::tile: return nabla_cuda_li_tile_instance(heads, key_type);
        case nabla_cuda_li_family::mma: return nabla_cuda_li_mma_instance(heads, key_type);
    }
    // Reached only with a value outside the enum; the null launcher makes the entry abort.
    return {nullptr, nullptr};
}

void nabla_cuda_op_lightning_indexer(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_li_check(dst);
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[ctx.device];
    const nabla_cuda_li_choice c = nabla_cuda_li_choose(dev, nabla_cuda_compiled_archs(), dst);
    const nabla_cuda_li_instance inst = nabla_cuda_li_instance_of(c.family, c.heads, c.key_type);
    // A combination without a built instance comes back with a null launcher, which must not be
    // called.
    if (inst.launch == nullptr) {
        NABLA_ABORT("fatal error");
    }
    inst.launch(nabla_cuda_li_args_of(dst), c.grid, c.block, stream_current(ctx));
}
