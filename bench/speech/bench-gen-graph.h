// What the generation-graph benchmarks share: a runner that builds a model's graph through the
// factory, allocates, fills and computes it as the sub-context does, and the f32 matrix product of
// bench-cpu-gemm's shape (512 rows x 4096 x 4096) on the same backend, whose rate the graphs'
// FLOPs are set against.
#pragma once

#include "bench-interleave.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench_gen_graph {

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Builds, allocates, fills and computes the model's graph for one request.
class graph_runner {
public:
    // flash_attn_type as in mtmd_subctx_params (-1 auto, 0 off, 1 on).
    graph_runner(mtmd_model & model, int n_threads, int32_t flash_attn_type = -1) {
        backends_ = std::make_unique<mtmd_backends>(nullptr, n_threads, (size_t) model.max_graph_nodes);
        mtmd_subctx_params sp;
        sp.flash_attn_type = flash_attn_type;
        subctx_ = std::make_unique<mtmd_subctx>(model, *backends_, sp);
        nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
        galloc_ = nabla_gallocr_new_n(&buft, 1);
    }
    ~graph_runner() { nabla_gallocr_free(galloc_); }
    graph_runner(const graph_runner &) = delete;
    graph_runner & operator=(const graph_runner &) = delete;

    struct times {
        double build = 0, alloc = 0, compute = 0;
    };
    times run(const mtmd_encode_params & p, const std::vector<std::pair<std::string, std::vector<float>>> & f32,
              const std::vector<std::pair<std::string, std::vector<int32_t>>> & i32) {
        times t;
        const double t0 = now_s();
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*subctx_, batch, &p);
        nabla_cgraph * gf = b->build();
        const double t1 = now_s();
        if (!nabla_gallocr_alloc_graph(galloc_, gf)) {
            fprintf(stderr, "allocation failed\n");
            std::exit(1);
        }
        for (const auto & in : f32) {
            nabla_backend_tensor_set(nabla_graph_get_tensor(gf, in.first.c_str()), in.second.data(), 0,
                                     in.second.size() * sizeof(float));
        }
        for (const auto & in : i32) {
            nabla_backend_tensor_set(nabla_graph_get_tensor(gf, in.first.c_str()), in.second.data(), 0,
                                     in.second.size() * sizeof(int32_t));
        }
        const double t2 = now_s();
        nabla_backend_graph_compute_async(backends_->backend_cpu, gf);
        nabla_backend_synchronize(backends_->backend_cpu);
        const double t3 = now_s();
        t.build = t1 - t0;
        t.alloc = t2 - t1;
        t.compute = t3 - t2;
        return t;
    }

    mtmd_backends & backends() { return *backends_; }

private:
    std::unique_ptr<mtmd_backends> backends_;
    std::unique_ptr<mtmd_subctx> subctx_;
    nabla_gallocr_t galloc_ = nullptr;
};

// The reference product: f32, 512 rows x 4096 x 4096; run() returns its seconds.
class gemm_probe {
public:
    explicit gemm_probe(nabla_backend_t backend) : backend_(backend) {
        nabla_init_params ip = {4 * nabla_tensor_overhead() + nabla_graph_overhead(), nullptr, true};
        ctx_ = nabla_init(ip);
        nabla_tensor * w = nabla_new_tensor_2d(ctx_, NABLA_TYPE_F32, k, cols);
        nabla_tensor * x = nabla_new_tensor_2d(ctx_, NABLA_TYPE_F32, k, rows);
        gf_ = nabla_new_graph(ctx_);
        nabla_graph_expand(gf_, nabla_mul_mat(ctx_, w, x));
        buf_ = nabla_backend_alloc_ctx_tensors_from_buft(ctx_, nabla_backend_cpu_buffer_type());
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> wv((size_t) (k * cols)), xv((size_t) (k * rows));
        for (float & v : wv) {
            v = 0.01f * d(rng);
        }
        for (float & v : xv) {
            v = d(rng);
        }
        nabla_backend_tensor_set(w, wv.data(), 0, wv.size() * sizeof(float));
        nabla_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        run();   // warm-up
    }
    ~gemm_probe() {
        nabla_backend_buffer_free(buf_);
        nabla_free(ctx_);
    }
    gemm_probe(const gemm_probe &) = delete;
    gemm_probe & operator=(const gemm_probe &) = delete;

    double run() {
        const double t0 = now_s();
        nabla_backend_graph_compute_async(backend_, gf_);
        nabla_backend_synchronize(backend_);
        return now_s() - t0;
    }

    static constexpr int64_t k = 4096, rows = 512, cols = 4096;
    static constexpr double flops = 2.0 * (double) (k * rows * cols);

private:
    nabla_backend_t backend_;
    nabla_context * ctx_ = nullptr;
    nabla_cgraph * gf_ = nullptr;
    nabla_backend_buffer_t buf_ = nullptr;
};

// A waveform graph against the reference product, in interleaved rounds: its FLOP rate as a share
// of the product's, and beside it the samples per second, the real-time factor (compute time over
// the audio's duration) and both GFLOP/s; `graph_label` names the graph's GFLOP/s row.
inline void waveform_vs_gemm_rate(benchmark::State & state, int rounds, const std::function<void()> & run_graph,
                                  gemm_probe & gemm, double flops, double samples, double sample_rate,
                                  const std::string & graph_label) {
    const double audio_s = samples / sample_rate;
    std::vector<double> sps, rtf, gf_graph, gf_gemm;
    bench_interleave::run(
        state, rounds, run_graph, [&] { gemm.run(); },
        [&](double ta, double tb) {
            const double rv = flops / ta, rg = gemm_probe::flops / tb;
            sps.push_back(samples / ta);
            rtf.push_back(ta / audio_s);
            gf_graph.push_back(rv / 1e9);
            gf_gemm.push_back(rg / 1e9);
            return rv / rg;
        },
        "share_of_gemm_rate");
    bench_interleave::report(state, sps, "samples_per_s");
    bench_interleave::report(state, rtf, "real_time_factor");
    bench_interleave::report(state, gf_graph, graph_label);
    bench_interleave::report(state, gf_gemm, "gemm_GFLOPs");
}

// The main of a generation benchmark: the logs silenced, the benchmarks run between two
// load-average lines.
inline int run_main(int argc, char ** argv) {
    mtmd_log_set([](nabla_log_level, const char *, void *) {}, nullptr);
    printf("load average before: %s\n", bench_interleave::loadavg().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("load average after: %s\n", bench_interleave::loadavg().c_str());
    return 0;
}

}   // namespace bench_gen_graph
