// CONCAT on the emulator against the CPU backend: the dense kernel (sources dense in dimensions 0
// to 2) along dimensions 0, 1 and 2, with the carriers of 1-, 2-, 4- and 8-byte units (a quantized
// type moves bytes), and the strided kernel along every dimension over transposed and padded
// sources (along dimension 3 with both sources contiguous the entry makes two device copies and
// launches nothing); and the concatenation stored with a window of it, as the fusion matcher takes
// them.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "fusion/cuda-concat-fusion.h"
#include "ops/elementwise/cuda-concat-plan.h"
#include "ops/elementwise/cuda-concat-store.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

void concat_launch(const nabla_tensor * dst) {
    const nabla_cuda_concat_plan p = nabla_cuda_plan_concat(dst);
    ASSERT_NE((int) p.path, (int) nabla_cuda_concat_path::copies);
    const char * a = (const char *) dst->src[0]->data;
    const char * b = (const char *) dst->src[1]->data;
    char * d = (char *) dst->data;
    switch (p.carrier) {
        case 1: concat_cuda<uint8_t>(p, a, b, d, nullptr); break;
        case 2: concat_cuda<uint16_t>(p, a, b, d, nullptr); break;
        case 4: concat_cuda<uint32_t>(p, a, b, d, nullptr); break;
        default: concat_cuda<uint64_t>(p, a, b, d, nullptr); break;
    }
}

void fill_bytes(nabla_tensor * t, std::mt19937 & rng) {
    if (t->type == NABLA_TYPE_F32 || t->type == NABLA_TYPE_F16) {
        tarn_test::fill_uniform(t, rng);
        return;
    }
    for (size_t i = 0; i < nabla_nbytes(t); ++i) {
        ((uint8_t *) t->data)[i] = (uint8_t) rng();
    }
    if (t->type == NABLA_TYPE_Q8_0) {   // keep the block scales finite halves
        for (int64_t b = 0; b < nabla_nelements(t) / 32; ++b) {
            ((nabla_fp16_t *) ((char *) t->data + b * 34))[0] = nabla_fp32_to_fp16(0.01f * (float) (b % 7 + 1));
        }
    }
}

struct concat_case {
    const char * name;
    nabla_type type;
    int dim;
    int layout;   // 0 dense, 1 first source transposed in dimensions 0 and 1, 2 padded rows
    nabla_cuda_concat_path path;
};

TEST(CudaEmuConcat, Table) {
    constexpr auto DENSE = nabla_cuda_concat_path::dense, STRIDED = nabla_cuda_concat_path::strided;
    const concat_case cases[] = {
        {"f32 along 0", NABLA_TYPE_F32, 0, 0, DENSE},
        {"f32 along 1", NABLA_TYPE_F32, 1, 0, DENSE},
        {"f16 along 2", NABLA_TYPE_F16, 2, 0, DENSE},
        {"i8 along 0", NABLA_TYPE_I8, 0, 0, DENSE},
        {"i64 along 1", NABLA_TYPE_I64, 1, 0, DENSE},
        {"q8_0 bytes along 1", NABLA_TYPE_Q8_0, 1, 0, DENSE},
        {"q8_0 bytes along 0", NABLA_TYPE_Q8_0, 0, 0, DENSE},
        {"f32 transposed along 0", NABLA_TYPE_F32, 0, 1, STRIDED},
        {"f32 transposed along 1", NABLA_TYPE_F32, 1, 1, STRIDED},
        {"f16 padded along 2", NABLA_TYPE_F16, 2, 2, STRIDED},
        {"i32 padded along 3", NABLA_TYPE_I32, 3, 2, STRIDED},
        {"f32 transposed along 3", NABLA_TYPE_F32, 3, 1, STRIDED},
    };
    int n = 0;
    for (const concat_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(71);
        const int64_t bs = nabla_blck_size(r.type);
        int64_t ne[4] = {bs == 1 ? 37 : 2 * bs, 5, 3, 2};
        int64_t ne1[4] = {ne[0], ne[1], ne[2], ne[3]};
        ne1[r.dim] = r.dim == 0 ? (bs == 1 ? 21 : bs) : 4;
        nabla_tensor * a = nullptr;
        if (r.layout == 1) {
            // a [ne1, ne0] transposed into [ne0, ne1]
            nabla_tensor * t = nabla_new_tensor_4d(c, r.type, ne[1], ne[0], ne[2], ne[3]);
            fill_bytes(t, rng);
            a = nabla_transpose(c, t);
        } else if (r.layout == 2) {
            nabla_tensor * t = nabla_new_tensor_4d(c, r.type, ne[0] + 3, ne[1], ne[2], ne[3]);
            fill_bytes(t, rng);
            a = nabla_view_4d(c, t, ne[0], ne[1], ne[2], ne[3], t->nb[1], t->nb[2], t->nb[3], 0);
        } else {
            a = nabla_new_tensor_4d(c, r.type, ne[0], ne[1], ne[2], ne[3]);
            fill_bytes(a, rng);
        }
        nabla_tensor * b = nabla_new_tensor_4d(c, r.type, ne1[0], ne1[1], ne1[2], ne1[3]);
        fill_bytes(b, rng);
        nabla_tensor * node = nabla_concat(c, a, b, r.dim);
        EXPECT_EQ((int) nabla_cuda_plan_concat(node).path, (int) r.path);
        emu_test::expect_emulated_equals_cpu(c, node, [=] { concat_launch(node); }, 0.0f,
                                             {emu_test::all_schedules()[n++ % 3]});
    }
}

// CONCAT along rows, a VIEW of a column window of it and a CPY of the window into another tensor:
// the concat-store run the fusion matcher records, then the entry's plan and launch of it. Both
// outputs, the concatenation and the stored window, against the CPU.
TEST(CudaEmuConcat, StoreAsMatched) {
    struct store_case {
        const char * name;
        int64_t offset, width;
        bool strided;   // a transposed second source and a store of padded rows
    };
    const store_case cases[] = {
        {"dense, a window inside the first source", 1, 3, false},
        {"strided, a window to the row's end across both sources", 2, 8, true},
    };
    for (const store_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(8);
        nabla_context * c = ctx.get();
        std::mt19937 rng(63);
        const int64_t rows = 3, planes = 2;
        nabla_tensor * s0 = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 4, rows, planes);
        tarn_test::fill_uniform(s0, rng);
        nabla_tensor * s1 = nullptr;
        if (r.strided) {
            nabla_tensor * t = nabla_new_tensor_3d(c, NABLA_TYPE_F32, rows, 6, planes);
            tarn_test::fill_uniform(t, rng);
            s1 = nabla_transpose(c, t);
        } else {
            s1 = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 6, rows, planes);
            tarn_test::fill_uniform(s1, rng);
        }
        nabla_tensor * cat = nabla_concat(c, s0, s1, 0);
        nabla_tensor * window =
            nabla_view_3d(c, cat, r.width, rows, planes, cat->nb[1], cat->nb[2], r.offset * sizeof(float));
        nabla_tensor * base = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.width + (r.strided ? 3 : 0), rows, planes);
        nabla_tensor * store =
            r.strided ? nabla_view_3d(c, base, r.width, rows, planes, base->nb[1], base->nb[2], 0) : base;
        nabla_tensor * copy = nabla_cpy(c, window, store);
        nabla_cgraph * g = emu_test::graph_of(c, {cat, copy});
        nabla_cuda_concat_store_run run;
        int code = -1;
        ASSERT_GT(nabla_cuda_concat_store_match(g, emu_test::at(g, cat), {}, &run, &code), 0) << "code " << code;
        ASSERT_EQ(run.copy, copy);
        const auto launch = [=] {
            concat_store_launch(nabla_cuda_plan_concat_store(run.concat, run.offset, run.width, run.copy), nullptr);
        };
        emu_test::expect_emulated_equals_cpu(c, cat, launch, 0.0f);
        emu_test::expect_emulated_equals_cpu(c, copy, launch, 0.0f);
    }
}

}   // namespace
