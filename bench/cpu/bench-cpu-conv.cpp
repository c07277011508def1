// Convolution hot loops on one thread against plain scalar loops: IM2COL into f16 patches, the
// channels-innermost depthwise convolution, and CONV_2D (patches times kernel matrix).
#include <benchmark/benchmark.h>

#include "nabla-cpu.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/ops/ops.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

// Times the library's convolution kernels on fixed shapes, each paired with a scalar loop of the
// same geometry, so the two rates can be compared directly. A library benchmark creates a pool,
// allocates its tensors in the pool's 256 MiB context, fills the inputs and builds the output
// node, all before the timed loop. IM2COL and the depthwise kernel are then called straight on
// that node, while CONV_2D runs through a graph plan that tells how much work memory it needs. The
// pool is declared first in each of these functions, so it is destroyed after everything that uses
// its tensors.
struct pool {
    nabla_context * ctx;
    pool() {
        nabla_cpu_init();
        nabla_init_params ip = {(size_t) 256 << 20, nullptr, false};
        ctx = nabla_init(ip);
    }
    ~pool() { nabla_free(ctx); }
};

// Writes the data as one flat array, so the tensor must be contiguous; the depthwise benchmark
// therefore fills its tensors before permuting them. Any type other than F32 is stored as 16-bit
// halves, so F16 is the one other type that may be passed. A fixed seed repeats the same values on
// every run.
void fill(nabla_tensor * t, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int64_t n = nabla_nelements(t);
    if (t->type == NABLA_TYPE_F32) {
        for (int64_t i = 0; i < n; ++i) ((float *) t->data)[i] = d(g);
    } else {
        for (int64_t i = 0; i < n; ++i) ((nabla_fp16_t *) t->data)[i] = nabla_fp32_to_fp16(d(g));
    }
}

// image 96x96, 32 channels, 3x3 kernel, stride 1, padding 1
constexpr int64_t IW = 96, IH = 96, IC = 32, K = 3;

void BM_im2col_f16(benchmark::State & state) {
    pool p;
    // The kernel gets no values: gathering patches depends on its 3x3 extent, not on its weights.
    // The scalar version has no kernel array at all for the same reason.
    nabla_tensor * k = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F16, K, K, IC, 16);
    nabla_tensor * x = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F32, IW, IH, IC, 1);
    fill(x, 1);
    nabla_tensor * y = nabla_im2col(p.ctx, k, x, 1, 1, 1, 1, 1, 1, true, NABLA_TYPE_F16);
    nabla_compute_params cp = {0, 1, 0, nullptr, nullptr, false};
    for (auto _ : state) {
        nabla_compute_forward_im2col(&cp, y);
        benchmark::ClobberMemory();
    }
    // Counts the bytes of the output alone: 96 * 96 positions * 32 channels * 9 taps * 2 bytes =
    // 5308416 per iteration. The scalar loop must count the same way for the rates to compare.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) nabla_nbytes(y));
}

void BM_im2col_f16_scalar(benchmark::State & state) {
    std::vector<float> x((size_t) (IW * IH * IC));
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float & v : x) v = d(g);
    const int64_t OW = IW, OH = IH;
    std::vector<nabla_fp16_t> y((size_t) (OW * OH * IC * K * K));
    for (auto _ : state) {
        for (int64_t oy = 0; oy < OH; ++oy)
            for (int64_t ox = 0; ox < OW; ++ox)
                for (int64_t ic = 0; ic < IC; ++ic)
                    for (int64_t ky = 0; ky < K; ++ky)
                        for (int64_t kx = 0; kx < K; ++kx) {
                            // The -1 is the padding. At output (0, 0) the taps with ky = 0 or kx =
                            // 0 fall outside the image, so 5 of the 9 patch values become zero.
                            const int64_t iy = oy + ky - 1, ix = ox + kx - 1;
                            const float v = (iy >= 0 && iy < IH && ix >= 0 && ix < IW) ? x[(size_t) ((ic * IH + iy) * IW + ix)] : 0.0f;
                            // Each output position owns IC * K * K consecutive halves, one 3x3
                            // patch per channel. Position (ox 1, oy 0), channel 2, tap (ky 1, kx
                            // 0) lands at (1 * 32 + 2) * 9 + 3 = 309.
                            y[(size_t) (((oy * OW + ox) * IC + ic) * K * K + ky * K + kx)] = nabla_fp32_to_fp16(v);
                        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (y.size() * 2));
}

constexpr int64_t DW = 64, DH = 64, DC = 64;

void BM_conv_2d_dw_channels_last(benchmark::State & state) {
    pool p;
    // Allocated with the channel dimension innermost among those longer than 1, so that the
    // weights of all 64 channels for one tap lie side by side in memory.
    nabla_tensor * kc = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F32, 1, DC, K, K);
    nabla_tensor * xc = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F32, DC, DW, DH, 1);
    fill(kc, 2);
    fill(xc, 3);
    // Permuting changes the shape and strides but moves no data: the kernel becomes K x K x 1 x DC
    // and the image below DW x DH x DC x 1, the order the convolution expects, while channels stay
    // adjacent in memory. That stride pattern is what makes this the channels-last case.
    nabla_tensor * k = nabla_permute(p.ctx, kc, 2, 3, 0, 1);
    nabla_tensor * x = nabla_permute(p.ctx, xc, 2, 0, 1, 3);
    nabla_tensor * y = nabla_conv_2d_dw_direct(p.ctx, k, x, 1, 1, 1, 1, 1, 1);
    nabla_compute_params cp = {0, 1, 0, nullptr, nullptr, false};
    for (auto _ : state) {
        nabla_compute_forward_conv_2d_dw(&cp, y);
        benchmark::ClobberMemory();
    }
    // One item is one kernel tap, 64 * 64 * 64 * 9 = 2359296 per iteration. Taps over the padding
    // are included here and in the scalar version, although the scalar loop skips them.
    state.SetItemsProcessed((int64_t) state.iterations() * DW * DH * DC * K * K);
}

void BM_conv_2d_dw_channels_last_scalar(benchmark::State & state) {
    std::vector<float> x((size_t) (DW * DH * DC)), k((size_t) (K * K * DC)), y((size_t) (DW * DH * DC));
    std::mt19937 g(2);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float & v : x) v = d(g);
    for (float & v : k) v = d(g);
    for (auto _ : state) {
        for (int64_t oy = 0; oy < DH; ++oy)
            for (int64_t ox = 0; ox < DW; ++ox)
                for (int64_t c = 0; c < DC; ++c) {
                    float acc = 0.0f;
                    for (int64_t ky = 0; ky < K; ++ky) {
                        const int64_t sy = oy + ky - 1;
                        // Skipping a row or column outside the image gives the same sum as padding
                        // with zeros; a corner output adds just 4 of its 9 taps.
                        if (sy < 0 || sy >= DH) continue;
                        for (int64_t kx = 0; kx < K; ++kx) {
                            const int64_t sx = ox + kx - 1;
                            if (sx < 0 || sx >= DW) continue;
                            // Depthwise: channel c of the image meets channel c of the kernel and
                            // no other, so there is no sum over channels as in the full
                            // convolution below.
                            acc += x[(size_t) ((sy * DW + sx) * DC + c)] * k[(size_t) ((ky * K + kx) * DC + c)];
                        }
                    }
                    y[(size_t) ((oy * DW + ox) * DC + c)] = acc;
                }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * DW * DH * DC * K * K);
}

constexpr int64_t CW = 48, CH = 48, CIN = 32, COUT = 32;

void BM_conv_2d(benchmark::State & state) {
    pool p;
    nabla_tensor * k = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F32, K, K, CIN, COUT);
    nabla_tensor * x = nabla_new_tensor_4d(p.ctx, NABLA_TYPE_F32, CW, CH, CIN, 1);
    fill(k, 4);
    fill(x, 5);
    nabla_tensor * y = nabla_conv_2d_direct(p.ctx, k, x, 1, 1, 1, 1, 1, 1);
    nabla_cgraph * gr = nabla_new_graph(p.ctx);
    nabla_graph_expand(gr, y);
    // Planned for one thread to match the scalar loop. The plan reports the scratch size, and
    // work_data has to point at a buffer of that size before the first compute; the vector stays
    // alive through the timed loop.
    nabla_cplan plan = nabla_graph_plan(gr, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        nabla_graph_compute(gr, &plan);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * CW * CH * CIN * COUT * K * K);
}

void BM_conv_2d_scalar(benchmark::State & state) {
    std::vector<float> x((size_t) (CW * CH * CIN)), k((size_t) (K * K * CIN * COUT)), y((size_t) (CW * CH * COUT));
    std::mt19937 g(4);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float & v : x) v = d(g);
    for (float & v : k) v = d(g);
    for (auto _ : state) {
        for (int64_t oc = 0; oc < COUT; ++oc)
            for (int64_t oy = 0; oy < CH; ++oy)
                for (int64_t ox = 0; ox < CW; ++ox) {
                    float acc = 0.0f;
                    for (int64_t ic = 0; ic < CIN; ++ic)
                        for (int64_t ky = 0; ky < K; ++ky) {
                            const int64_t sy = oy + ky - 1;
                            if (sy < 0 || sy >= CH) continue;
                            for (int64_t kx = 0; kx < K; ++kx) {
                                const int64_t sx = ox + kx - 1;
                                if (sx < 0 || sx >= CW) continue;
                                // Both indices follow the tensor layout of the library version,
                                // with the first dimension varying fastest: kernel K, K, CIN, COUT
                                // and image CW, CH, CIN. Every output channel sums over all 32
                                // input channels.
                                acc += k[(size_t) (((oc * CIN + ic) * K + ky) * K + kx)] * x[(size_t) ((ic * CH + sy) * CW + sx)];
                            }
                        }
                    y[(size_t) ((oc * CH + oy) * CW + ox)] = acc;
                }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * CW * CH * CIN * COUT * K * K);
}

} // namespace

BENCHMARK(BM_im2col_f16);
BENCHMARK(BM_im2col_f16_scalar);
BENCHMARK(BM_conv_2d_dw_channels_last);
BENCHMARK(BM_conv_2d_dw_channels_last_scalar);
BENCHMARK(BM_conv_2d);
BENCHMARK(BM_conv_2d_scalar);

BENCHMARK_MAIN();
