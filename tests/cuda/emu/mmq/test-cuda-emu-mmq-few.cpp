// The few-column quantized products on the emulator against the CPU backend's MUL_MAT and
// MUL_MAT_ID: the entry's own steps (its plan, the activation quantizer, the instance choice and
// its launcher, and with expert ids the fill of repeated slots) on products the path test accepts
// for the emulated 8.9 device.
#include "mmq-test.h"
#include "mmq/cuda-mmq-few.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using emu_mm::routing;

struct few_case {
    const char * name;
    nabla_type type;
    int64_t k, m, n;          // weight row length, weight rows, activation columns (tokens with experts)
    int64_t ch, chx, smp;     // plain products: activation channels, weight channels, samples
    int64_t experts, used;    // with experts: the weight matrices and the slots of a token
    int want_ncg, want_nmt;   // the instance the entry must choose
};

// The entry's steps as the backend queues them, every kernel on the emulator; returns the instance.
nabla_cuda_mmq_few_instance run_few(const nabla_tensor * x, const nabla_tensor * y, const nabla_tensor * ids,
                                    nabla_tensor * dst) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[0];
    nabla_backend_cuda_context ctx(0);
    ctx.pools[0][0].reset(new emu_mm::host_pool);
    nabla_cuda_pool & pool = ctx.pool(0);
    cudaStream_t stream = nullptr;

    const nabla_cuda_mmq_few_entry_plan p = nabla_cuda_mmq_few_plan_entry(x, y, ids, dst);
    nabla_cuda_pool_alloc<int32_t> tiles(pool);
    nabla_cuda_pool_alloc<char> yq(pool);
    yq.alloc(p.y_bytes);
    if (ids) {
        tiles.alloc(p.tiles_bytes / sizeof(int32_t));
        nabla_cuda_quantize_mmq_few_id_q8_1((const float *) y->data, (const int32_t *) ids->data, yq.get(), tiles.get(),
                                            p.layout, x->ne[0], (int64_t) (y->nb[1] / 4), (int64_t) (y->nb[2] / 4),
                                            y->ne[1], x->ne[2], ids->ne[0], ids->ne[1], (int64_t) (ids->nb[1] / 4),
                                            p.max_tiles, stream);
    } else {
        nabla_cuda_quantize_mmq_few_q8_1((const float *) y->data, yq.get(), p.layout, y->ne[0],
                                         (int64_t) (y->nb[1] / 4), (int64_t) (y->nb[2] / 4), (int64_t) (y->nb[3] / 4),
                                         y->ne[1], y->ne[2], y->ne[3], stream);
    }
    const nabla_cuda_mmq_few_instance inst =
        nabla_cuda_mmq_few_choose(x->type, p.ncg, ids != nullptr, x->ne[1], dev.nsm);
    const nabla_cuda_mmq_few_launch_fn fn = nabla_cuda_mmq_few_launcher(inst);
    if (fn == nullptr) {
        ADD_FAILURE() << "no launcher for the chosen instance";
        return inst;
    }
    fn(x, y, dst, yq.get(), stream, tiles.get(), ids ? p.max_tiles : 0);
    if (ids) {
        nabla_cuda_few_id_fill_repeats((const int32_t *) ids->data, (float *) dst->data, (int64_t) (ids->nb[1] / 4),
                                       (int64_t) (dst->nb[1] / sizeof(float)), (int64_t) (dst->nb[2] / sizeof(float)),
                                       x->ne[2], ids->ne[0], ids->ne[1], x->ne[1], stream);
    }
    return inst;
}

// One case: the path test must accept it; the emulated product against the CPU's within the
// activations' rounding (each side rounds them to 8 bits its own way: per 32 values here, per
// block of the CPU's dot type there), under every schedule.
void run_case(const few_case & r) {
    SCOPED_TRACE(std::string(r.name) + ", " + nabla_type_name(r.type));
    const emu_mmq::device_sms sms(2);
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(256);
    nabla_context * c = ctx.get();
    std::mt19937 rng(3000u + (unsigned) r.type + (unsigned) r.n);
    const bool with_ids = r.experts > 0;
    emu_mm::weights held;
    nabla_tensor * x = with_ids ? held.seeded(c, r.type, r.k, r.m, r.experts, 1, rng)
                                : held.seeded(c, r.type, r.k, r.m, r.chx, r.smp, rng);
    // with experts one activation row per token, shared by its slots (the path's only form)
    nabla_tensor * y = with_ids ? nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.k, 1, r.n)
                                : nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.k, r.n, r.ch, r.smp);
    tarn_test::fill_uniform(y, rng, -1.0f, 1.0f);
    nabla_tensor * ids = nullptr;
    if (with_ids) {
        ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, r.used, r.n);
        emu_mm::fill_ids(ids, r.experts, routing::spread);   // token 0 names one expert twice
    }
    auto product = [&](nabla_tensor * w, nabla_tensor * b) {
        return ids ? nabla_mul_mat_id(c, w, b, ids) : nabla_mul_mat(c, w, b);
    };
    ASSERT_TRUE(nabla_cuda_should_use_mmq_few_on(x, y, ids, nabla_cuda_info().devices[0], emu_mm::archs()))
        << "the path test refuses the case";

    nabla_tensor * want = product(x, y);
    nabla_tensor * mag = product(emu_mm::abs_dequantized(c, x), nabla_abs(c, y));
    nabla_tensor * out = nabla_new_tensor(c, NABLA_TYPE_F32, 4, want->ne);
    const std::vector<nabla_emu::schedule> & schedules = emu_test::all_schedules();
    nabla_cuda_mmq_few_instance got = {};
    const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(
        out->data, nabla_nbytes(out), [&] { got = run_few(x, y, ids, out); }, schedules);
    EXPECT_EQ(got.has_ids, with_ids);
    EXPECT_EQ(got.ncg, r.want_ncg) << "the column groups";
    EXPECT_EQ(got.nmt, r.want_nmt) << "the row tiles";
    tarn_test::cpu_compute(c, want);
    tarn_test::cpu_compute(c, mag);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(nabla_emu::order_name(schedules[i].ord));
        emu_mm::expect_near_cpu(want, mag, runs[i].data(), 4e-3f);
    }
}

// Weight rows end inside a block of rows (16 a block, 32 for the two-tile instance; 64 or 16 with
// experts by the row's units); the plain products take the fewest columns the type's path takes,
// two and three column groups with a partial last group, and a broadcast over channels and samples.
const few_case cases[] = {
    {"fewest columns", NABLA_TYPE_Q8_0, 2048, 40, 5, 1, 1, 1, 0, 0, 1, 1},
    {"two groups", NABLA_TYPE_Q8_0, 2048, 40, 13, 1, 1, 1, 0, 0, 2, 1},
    {"three groups, broadcast", NABLA_TYPE_Q8_0, 2048, 40, 21, 2, 1, 2, 0, 0, 3, 1},
    {"experts, tokens past the vector path", NABLA_TYPE_Q8_0, 512, 70, 9, 0, 0, 0, 4, 2, 1, 1},
    {"fewest columns", NABLA_TYPE_Q4_K, 2048, 40, 4, 1, 1, 1, 0, 0, 1, 1},
    {"two groups", NABLA_TYPE_Q4_K, 2048, 40, 9, 1, 1, 1, 0, 0, 2, 1},
    {"two groups, two row tiles", NABLA_TYPE_Q4_K, 2048, 72, 12, 1, 1, 1, 0, 0, 2, 2},
    {"three groups, broadcast", NABLA_TYPE_Q4_K, 2048, 40, 24, 2, 1, 2, 0, 0, 3, 1},
    {"experts, tokens past the vector path", NABLA_TYPE_Q4_K, 512, 70, 9, 0, 0, 0, 4, 2, 1, 1},
    {"experts, 16-row blocks", NABLA_TYPE_Q4_K, 2048, 40, 12, 0, 0, 0, 3, 3, 1, 1},
    {"fewest columns", NABLA_TYPE_IQ4_XS, 2048, 40, 6, 1, 1, 1, 0, 0, 1, 1},
    {"two groups, two row tiles", NABLA_TYPE_IQ4_XS, 2048, 72, 16, 1, 1, 1, 0, 0, 2, 2},
    {"three groups", NABLA_TYPE_IQ4_XS, 2048, 40, 17, 1, 1, 1, 0, 0, 3, 1},
    {"experts, tokens past the vector path", NABLA_TYPE_IQ4_XS, 512, 70, 10, 0, 0, 0, 4, 2, 1, 1},
};

class CudaEmuMmqFew : public testing::TestWithParam<few_case> {};

TEST_P(CudaEmuMmqFew, MatchesCpu) { run_case(GetParam()); }

std::string case_name(const testing::TestParamInfo<few_case> & i) {
    return emu_test::test_name_of(std::string(nabla_type_name(i.param.type)) + "_" + i.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, CudaEmuMmqFew, testing::ValuesIn(cases), case_name);

}   // namespace
