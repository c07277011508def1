#pragma once
// The quantized tile products on the emulator against the CPU backend's MUL_MAT and MUL_MAT_ID:
// the entry's own steps (its plan, the expert sort, the activation quantizer, the argument record,
// the width and variant selection) and then the selected launcher, which plans its grid, runs the
// tile kernel and, when blocks share a tile, the stream-k fix-up. What the programs share: the
// run of one product and the table runner over named cases.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "emu-runtime.h"
#include "family-test.h"
#include "mm-test.h"
#include "mmq-instances.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-plan.h"
#include "ops/routing/cuda-mm-ids.h"
#include "ops/convert/cuda-quantize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace emu_mmq {

// What one product reached: the launcher's key and the launch plan it made.
struct reached {
    nabla_cuda_mmq_launch_key key;
    nabla_cuda_mmq_launch_plan plan;
};

// One product as the backend's entry queues it, every kernel on the emulator; the launcher must
// be one this program compiled.
inline reached run_product(const nabla_tensor * x, const nabla_tensor * y, const nabla_tensor * ids, nabla_tensor * dst,
                           const nabla_cuda_mm_fusion_args_host * fusion) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[0];
    nabla_backend_cuda_context ctx(0);
    ctx.pools[0][0].reset(new emu_mm::host_pool);
    nabla_cuda_pool & pool = ctx.pool(0);
    cudaStream_t stream = nullptr;

    const nabla_cuda_mm_fusion_args_device fusion_dev = nabla_cuda_mmq_fusion_of(fusion, x, ids);
    const nabla_cuda_mmq_front_plan p =
        nabla_cuda_mmq_plan_front(x, y, ids, dst, fusion, dev, NABLA_PREC_UNDEFINED, nabla_cuda_compiled_archs());
    nabla_cuda_pool_alloc<int32_t> ids_src1(pool);
    nabla_cuda_pool_alloc<int32_t> ids_dst(pool);
    nabla_cuda_pool_alloc<nabla_cuda_mm_id_tile_spec> tile_specs(pool);
    nabla_cuda_pool_alloc<char> yq(pool);
    nabla_cuda_pool_alloc<float> y_scales(pool);
    if (ids) {
        ids_src1.alloc((size_t) p.ids_src1_entries);
        ids_dst.alloc((size_t) p.ids_dst_entries);
        tile_specs.alloc((size_t) p.ntiles);
        nabla_cuda_launch_mm_ids_helper(pool, (const int32_t *) ids->data, ids_src1.get(), ids_dst.get(),
                                        tile_specs.get(), x->ne[2], y->ne[2], ids->ne[0], y->ne[1], p.J_best, p.si1,
                                        p.sis1, p.broadcast, stream);
    }
    yq.alloc(p.y_bytes);
    if (p.y_scales_floats > 0) {
        y_scales.alloc(p.y_scales_floats);
    }
    const float * yf = (const float *) y->data;
    const int32_t * rows = ids ? ids_src1.get() : nullptr;
    const int64_t ne1q = ids ? p.ncols_y : y->ne[1];
    const int64_t ne2q = ids ? 1 : y->ne[2];
    const int64_t ne3q = ids ? 1 : y->ne[3];
    switch (p.quantizer) {
        case nabla_cuda_mmq_quantizer::fp4:
            nabla_cuda_quantize_mmq_fp4(yf, rows, yq.get(), y_scales.get(), x->type, p.aligned, y->ne[0], p.s11, p.s12,
                                        p.s13, p.ne10_padded, ne1q, ne2q, ne3q, stream);
            break;
        case nabla_cuda_mmq_quantizer::fp4_bcast:
            nabla_cuda_quantize_mmq_fp4_bcast(yf, rows, yq.get(), y_scales.get(), x->type, p.aligned, y->ne[0], p.s12,
                                              p.ne10_padded, y->ne[2], p.ncols_y, ids->ne[0], stream);
            break;
        case nabla_cuda_mmq_quantizer::q8_1:
            nabla_cuda_quantize_mmq_q8_1(yf, rows, yq.get(), x->type, y->ne[0], p.s11, p.s12, p.s13, p.ne10_padded,
                                         ne1q, ne2q, ne3q, stream);
            break;
        case nabla_cuda_mmq_quantizer::q8_1_bcast:
            nabla_cuda_quantize_mmq_q8_1_bcast(yf, rows, yq.get(), x->type, y->ne[0], p.s12, p.ne10_padded, y->ne[2],
                                               p.ncols_y, ids->ne[0], stream);
            break;
    }
    const nabla_cuda_mmq_args args = nabla_cuda_mmq_fill_args(p, x, y, ids, dst, fusion_dev, yq.get(), ids_dst.get(),
                                                              tile_specs.get(), y_scales.get());
    reached r;
    r.key = nabla_cuda_mmq_select(x->type, p.prec, args);
    const int qk = (int) nabla_blck_size(x->type);
    r.plan = r.key.has_fusion ? nabla_cuda_mmq_plan_gated(x->type, qk, r.key.J, args, dev)
                              : nabla_cuda_mmq_plan_launch(x->type, qk, r.key.J, r.key.fallback, args, dev, r.key.prec);
    const nabla_cuda_mmq_launch_fn fn = find(r.key);
    if (fn == nullptr) {
        ADD_FAILURE() << "the selected launcher (" << nabla_type_name(r.key.type) << ", width " << r.key.J
                      << (r.key.fallback ? ", checked" : ", unchecked") << (r.key.has_fusion ? ", gated" : "")
                      << ") is not compiled in this program";
        return r;
    }
    fn(ctx, args, stream);
    return r;
}

using emu_mm::routing;

struct mmq_case {
    const char * name;
    nabla_type type;
    int64_t k, m, n;         // weight row length, weight rows, activation columns (tokens with experts)
    int64_t ch, smp;         // plain products: channels (the weights broadcast over chx_ratio of them), samples
    int64_t experts, used;   // with experts: the weight matrices and the slots of a token
    bool per_slot;           // with experts: one activation row per slot (else one per token)
    routing route;
    bool gate;   // a fused gate and SwiGLU
    int want_J;
    bool want_checked;
    int want_split;      // 1: blocks must share a tile (a fix-up runs), 0: no fix-up, -1: either
    int64_t chx = 0;     // plain products: weight channels (0: as many as the activations')
    int schedules = 3;   // 1: forward only, 2: forward and shuffled, 3: also reverse; warps always
    int nsm = 2;         // the emulated device's multiprocessors (stream-k blocks at most)
};

// The emulated device with nsm multiprocessors while it lives.
struct device_sms {
    int saved;
    explicit device_sms(int nsm) : saved(nabla_emu_device_info().devices[0].nsm) {
        nabla_emu_device_info().devices[0].nsm = nsm;
    }
    ~device_sms() { nabla_emu_device_info().devices[0].nsm = saved; }
};

// The schedules a case runs under: all three (forward, reverse, shuffled) unless the case asks
// for fewer to keep a wide product short; and the warps one, as the tile kernels load every K tile
// into the same shared tiles, where a warp that went on to the next tile while others still read
// shows.
inline std::vector<nabla_emu::schedule> schedules_for(const mmq_case & r) {
    const std::vector<nabla_emu::schedule> & all = emu_test::all_schedules();
    const nabla_emu::schedule & warps = emu_test::warp_schedules()[0];
    switch (r.schedules) {
        case 1: return {all[0], warps};
        case 2: return {all[0], all[2], warps};
        default: return {all[0], all[1], all[2], warps};
    }
}

// A case's operands, drawn from rng in this order: the seeded weights (and the gate's), the
// activations uniform in [-1, 1], the expert ids by the case's routing.
struct case_operands {
    emu_mm::weights held;
    nabla_tensor * x = nullptr;
    nabla_tensor * g = nullptr;   // with a gate only
    nabla_tensor * y = nullptr;
    nabla_tensor * ids = nullptr;   // with experts only

    case_operands(nabla_context * c, const mmq_case & r, std::mt19937 & rng) {
        const bool with_ids = r.experts > 0;
        const int64_t chx = r.chx > 0 ? r.chx : r.ch;
        auto weights = [&] {
            return with_ids ? held.seeded(c, r.type, r.k, r.m, r.experts, 1, rng)
                            : held.seeded(c, r.type, r.k, r.m, chx, r.smp, rng);
        };
        x = weights();
        g = r.gate ? weights() : nullptr;
        y = with_ids ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.k, r.per_slot ? r.used : 1, r.n)
                     : nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.ch, r.smp);
        tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
        if (with_ids) {
            ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.used, r.n);
            emu_mm::fill_ids(ids, r.experts, r.route);
        }
    }

    // The CPU node of w times b: MUL_MAT, or MUL_MAT_ID over the case's ids.
    nabla_tensor * product(nabla_context * c, nabla_tensor * w, nabla_tensor * b) const {
        return ids ? nabla_mul_mat_id(c, w, b, ids) : nabla_mul_mat(c, w, b);
    }
};

// One case: the emulated product against the CPU's within the activations' rounding (each side
// rounds them to 8 bits its own way: per 32 values here, per block of the CPU's dot type there), the
// selected launcher and its split as the case expects; with a gate, the fused launch against the
// CPU's gated unit over the two emulated plain products.
inline void run_case(const mmq_case & r) {
    SCOPED_TRACE(std::string(r.name) + ", " + nabla_type_name(r.type));
    const device_sms sms(r.nsm);
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(256);
    nabla_context * c = ctx.get();
    std::mt19937 rng(2000u + (unsigned) r.type + (unsigned) r.m);
    case_operands ops(c, r, rng);
    nabla_tensor *x = ops.x, *g = ops.g, *y = ops.y, *ids = ops.ids;
    auto product = [&](nabla_tensor * w, nabla_tensor * b) { return ops.product(c, w, b); };
    const std::vector<nabla_emu::schedule> schedules = schedules_for(r);

    nabla_tensor * abs_y = nabla_abs(c, y);
    std::vector<nabla_tensor *> emulated;   // the first schedule's plain products, x then the gate
    for (nabla_tensor * w : {x, g}) {
        if (w == nullptr) {
            continue;
        }
        nabla_tensor * want = product(w, y);
        nabla_tensor * mag = product(emu_mm::abs_dequantized(c, w), abs_y);
        nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
        reached got;
        const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
            out->data, nabla_nbytes(out), [&] { got = run_product(w, y, ids, out, nullptr); }, schedules);
        EXPECT_EQ(got.key.J, r.want_J) << "the selected width";
        EXPECT_EQ(got.key.fallback, r.want_checked) << "the bounds-checked variant";
        EXPECT_FALSE(got.key.has_fusion);
        if (r.want_split >= 0) {
            EXPECT_EQ(got.plan.fixup, r.want_split == 1)
                << "blocks sharing a tile (" << got.plan.nblocks << " blocks, " << got.plan.ntiles_dst << " tiles)";
        }
        tarn_test::cpu_compute(c, want);
        tarn_test::cpu_compute(c, mag);
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::string(w == x ? "product, " : "gate product, ") +
                         nabla_emu::order_name(schedules[i].ord));
            emu_mm::expect_near_cpu(want, mag, runs[i].data(), 4e-3f);
        }
        std::memcpy(out->data, runs[0].data(), runs[0].size());
        emulated.push_back(out);
    }
    if (!r.gate) {
        return;
    }

    // The fused tiles form the same integer sums over the whole row; only the order in which the
    // k-steps' float terms are added differs from the split plain products.
    nabla_cuda_mm_fusion_args_host fusion;
    fusion.gate = g;
    fusion.glu_op = NABLA_GLU_OP_SWIGLU;
    nabla_tensor * node = nabla_glu_impl(c, emulated[1], emulated[0], NABLA_GLU_OP_SWIGLU, false);
    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, emulated[0]->ne);
    reached got;
    const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
        out->data, nabla_nbytes(out), [&] { got = run_product(x, y, ids, out, &fusion); }, schedules);
    EXPECT_TRUE(got.key.has_fusion) << "the gate-fused launcher";
    EXPECT_EQ(got.key.J, r.want_J);
    tarn_test::cpu_compute(c, node);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string("fused, ") + nabla_emu::order_name(schedules[i].ord));
        tarn_test::expect_close(node, runs[i].data(), 1e-3f);
    }
}

}   // namespace emu_mmq

namespace emu_mmq {

// A row length of one k-step (256 values) and one block more, so that the row ends inside a
// k-step; for 256-value blocks, three k-steps.
inline int64_t k_past_a_step(nabla_type t) {
    const int64_t b = nabla_blck_size(t);
    return b >= 256 ? 3 * b : 256 + b;
}

// The two launches every weight type takes: the bounds-checked kernel over a partial tile in both
// dimensions with a row ending inside a k-step, and the plain kernel over whole 128-row tiles and
// a partial column tile; each product one tile, so that both blocks share it and the fix-up adds
// the first block's partial sums.
inline void run_type(nabla_type t) {
    const mmq_case cases[] = {
        {"checked, partial tiles, row ending inside a k-step", t, k_past_a_step(t), 70, 5, 1, 1, 0, 0, false,
         routing::spread, false, 8, true, 1, 0, 2},
        {"unchecked, partial column tile", t, 512, 128, 13, 1, 1, 0, 0, false, routing::spread, false, 16, false, 1, 0,
         2},
    };
    for (const mmq_case & r : cases) {
        run_case(r);
    }
}

}   // namespace emu_mmq
