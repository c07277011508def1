// Tensor copies between types on the emulator against the CPU backend: every (source, destination)
// pair of the copy planner's table, contiguous and from transposed and padded sources (the
// contiguous, strided and tile kernels), the quantizing copies from f32 and the dequantizing ones
// back. (Same-type copies of contiguous or row-padded tensors are device memory copies and launch
// nothing.)
#include "base/nabla-impl.h"
#include "family-test.h"
#include "ops/convert/cuda-cpy-plan.h"
#include "ops/convert/cuda-set-plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// The entry's launch of a planned copy: a kernel, or the device memory copy done on the host.
void cpy_launch(const nabla_tensor * src, nabla_tensor * dst) {
    const nabla_cuda_cpy_plan p = nabla_cuda_plan_cpy(src, dst);
    const char * s = (const char *) src->data;
    char * d = (char *) dst->data;
    switch (p.path) {
        case nabla_cuda_cpy_path::memcpy: std::memcpy(d, s, nabla_nbytes(src)); return;
        case nabla_cuda_cpy_path::memcpy_2d:
            for (size_t r = 0; r < p.height; ++r) {
                std::memcpy(d + r * p.dst_pitch, s + r * p.src_pitch, p.width);
            }
            return;
        case nabla_cuda_cpy_path::contiguous: p.pair->contiguous(s, d, p.args, nullptr); return;
        case nabla_cuda_cpy_path::strided: p.pair->strided(s, d, p.args, nullptr); return;
        case nabla_cuda_cpy_path::tile: p.pair->tile(s, d, p.args, nullptr); return;
        case nabla_cuda_cpy_path::quantize:
        case nabla_cuda_cpy_path::dequantize: p.pair->blocks(s, d, p.args, nullptr); return;
    }
}

void fill(nabla_tensor * t, std::mt19937 & rng) {
    const int64_t n = nabla_nelements(t);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    switch (t->type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: tarn_test::fill_uniform(t, rng, -3.0f, 3.0f); return;
        default: {
            // through f32 and the library's own row converter of the type
            std::vector<float> v(n);
            for (float & x : v) {
                x = u(rng);
            }
            const nabla_type_traits * tr = nabla_get_type_traits(t->type);
            if (tr->from_float_ref == nullptr) {   // integers: any bytes
                for (size_t b = 0; b < nabla_nbytes(t); ++b) {
                    ((uint8_t *) t->data)[b] = (uint8_t) rng();
                }
                return;
            }
            tr->from_float_ref(v.data(), t->data, n);
        }
    }
}

// a [ne0, ne1, ne2] of type, laid out as asked: 0 contiguous, 1 transposed (dims 0 and 1), 2 padded rows.
// Rows of 36 values, or two blocks when either side is block-quantized.
nabla_tensor * source(nabla_context * c, nabla_type type, int64_t ne0, int layout, std::mt19937 & rng) {
    const int64_t bs = nabla_blck_size(type);
    const int64_t ne1 = 5, ne2 = 3;
    if (layout == 1) {
        nabla_tensor * t = nabla_new_tensor_3d(c, type, ne1, ne0, ne2);
        fill(t, rng);
        return nabla_transpose(c, t);
    }
    nabla_tensor * t = nabla_new_tensor_3d(c, type, ne0 + (layout == 2 ? bs * 2 : 0), ne1, ne2);
    fill(t, rng);
    return layout == 2 ? nabla_view_3d(c, t, ne0, ne1, ne2, t->nb[1], t->nb[2], 0) : t;
}

TEST(CudaEmuCpy, EveryPairAndPath) {
    size_t count = 0;
    const nabla_cuda_cpy_pair * pairs = nabla_cuda_cpy_pairs(&count);
    std::set<int> paths;
    int n = 0;
    for (size_t i = 0; i < count; ++i) {
        const nabla_cuda_cpy_pair & pr = pairs[i];
        const bool blocks = pr.kind == nabla_cuda_cpy_kind::quantize || pr.kind == nabla_cuda_cpy_kind::dequantize;
        for (int layout = 0; layout < 3; ++layout) {
            if (blocks && layout == 1) {
                continue;   // block copies take dense or padded rows
            }
            SCOPED_TRACE(std::string(nabla_type_name(pr.src)) + " -> " + nabla_type_name(pr.dst) + ", layout " +
                         std::to_string(layout));
            ctx_ptr ctx = make_ctx(8);
            nabla_context * c = ctx.get();
            std::mt19937 rng(101 + (int) i);
            const int64_t bs = std::max<int64_t>(nabla_blck_size(pr.src), nabla_blck_size(pr.dst));
            nabla_tensor * a = source(c, pr.src, bs == 1 ? 36 : 2 * bs, layout, rng);
            nabla_tensor * b = nabla_new_tensor(c, pr.dst, 4, a->ne);
            const nabla_cuda_cpy_plan p = nabla_cuda_plan_cpy(a, b);
            if (p.path == nabla_cuda_cpy_path::memcpy || p.path == nabla_cuda_cpy_path::memcpy_2d) {
                continue;
            }
            paths.insert((int) p.path);
            nabla_tensor * node = nabla_cpy(c, a, b);
            // and the warps schedules: the tile kernel's blocks take their matrices through two
            // shared tiles in turn
            const std::vector<nabla_emu::schedule> sched = emu_test::with_warps((size_t) n++);
            if (!nabla_is_quantized(pr.dst)) {
                emu_test::expect_emulated_equals_cpu(
                    c, node, [=] { cpy_launch(a, b); },
                    pr.dst == NABLA_TYPE_F32 || pr.dst == NABLA_TYPE_F16 || pr.dst == NABLA_TYPE_BF16 ? 1e-6f : 0.0f,
                    sched);
                continue;
            }
            // quantizing: the kernel's and the CPU's quantizers may round a value apart; compare values
            const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
                b->data, nabla_nbytes(b), [=] { cpy_launch(a, b); }, sched);
            tarn_test::cpu_compute(c, node);
            const int64_t k = nabla_nelements(b);
            std::vector<float> want(k), got(k);
            const nabla_type_traits * tr = nabla_get_type_traits(pr.dst);
            tr->to_float(b->data, want.data(), k);
            for (size_t r = 0; r < runs.size(); ++r) {
                SCOPED_TRACE(std::string(nabla_emu::order_name(sched[r].ord)) + " schedule");
                tr->to_float(runs[r].data(), got.data(), k);
                tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), k, 0.2f);
            }
        }
    }
    for (nabla_cuda_cpy_path path :
         {nabla_cuda_cpy_path::contiguous, nabla_cuda_cpy_path::strided, nabla_cuda_cpy_path::tile,
          nabla_cuda_cpy_path::quantize, nabla_cuda_cpy_path::dequantize}) {
        EXPECT_TRUE(paths.count((int) path)) << "path " << (int) path << " never planned";
    }
}

// SET as its entry does it: the result a copy of the first source unless built in place, then the
// second source copied into the node's region (its strides and offset from the node). The first
// copy is a device memory copy; the region's rows are spaced, so the second is the strided kernel.
TEST(CudaEmuCpy, SetNode) {
    struct set_case {
        const char * name;
        nabla_type type;
        int64_t ne[3];      // the second source's extents
        int64_t row_step;   // rows of the first source between two rows of the region
        int64_t offset;     // elements before the region's first
        bool inplace;
    };
    const set_case cases[] = {
        {"f32, three planes of a 3x2 block", NABLA_TYPE_F32, {3, 2, 3}, 1, 10, false},
        {"i32, every other row, in place", NABLA_TYPE_I32, {2, 2, 2}, 2, 1, true},
    };
    for (const set_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(111);
        nabla_tensor * a = nabla_new_tensor_3d(c, r.type, 8, 5, 3);
        nabla_tensor * b = nabla_new_tensor_3d(c, r.type, r.ne[0], r.ne[1], r.ne[2]);
        for (nabla_tensor * t : {a, b}) {
            for (int64_t i = 0; i < nabla_nelements(t); ++i) {
                const int32_t v = (int32_t) (rng() % 2001) - 1000;
                if (r.type == NABLA_TYPE_F32) {
                    ((float *) t->data)[i] = (float) v / 64.0f;
                } else {
                    ((int32_t *) t->data)[i] = v;
                }
            }
        }
        nabla_tensor * node = nabla_set_1d(c, a, b, 0);
        // the region's strides and offset as the node carries them
        nabla_set_op_params_i32(node, 0, (int32_t) (a->nb[1] * r.row_step));
        nabla_set_op_params_i32(node, 1, (int32_t) a->nb[2]);
        nabla_set_op_params_i32(node, 2, (int32_t) a->nb[3]);
        nabla_set_op_params_i32(node, 3, (int32_t) (r.offset * nabla_type_size(r.type)));
        nabla_set_op_params_i32(node, 4, r.inplace ? 1 : 0);
        // built in place, both sides write the region alone and leave the rest of the node as each
        // run found it (poisoned), which shows a write outside the region
        const nabla_tensor region = nabla_cuda_set_region(node);
        EXPECT_EQ((int) nabla_cuda_plan_cpy(b, &region).path, (int) nabla_cuda_cpy_path::strided);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [=] {
                nabla_tensor view = nabla_cuda_set_region(node);
                if (nabla_get_op_params_i32(node, 4) == 0) {
                    cpy_launch(node->src[0], node);
                }
                cpy_launch(node->src[1], &view);
            },
            0.0f);
    }
}

}   // namespace
