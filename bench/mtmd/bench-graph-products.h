// The matrix products of a computation graph as a graph of their own, for benchmarks that compare
// an encoder with the rate of its products alone, and the timing helpers, the streaming step and
// main such benchmarks share.
#pragma once

#include "bench-interleave.h"
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "nabla-cpu.h"
#include "nabla.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench_graph {

using bench_interleave::seconds_since;

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The counters name (the median), "name min" and "name max" of v, times scale.
inline void min_med_max(benchmark::State & state, const char * name, const std::vector<double> & v,
                        double scale = 1.0) {
    const auto mm = std::minmax_element(v.begin(), v.end());
    state.counters[name] = scale * median(v);
    state.counters[std::string(name) + " min"] = scale * *mm.first;
    state.counters[std::string(name) + " max"] = scale * *mm.second;
}

// The bytes the state's write-back of one step's graph moves through host memory.
inline size_t state_host_bytes(mtmd_subctx & sc, const mtmd_image_f32_batch & batch, const mtmd_subctx_enc_state & st) {
    std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(sc, batch, nullptr);
    nabla_cgraph * gf = builder->build();
    const std::vector<mtmd_state_slot> slots = mtmd_enc_state_layout(sc.model->hparams, *sc.model);
    size_t bytes = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const nabla_tensor * out = nabla_graph_get_tensor(gf, ("state_out_" + slots[i].name).c_str());
        if (out == nullptr || !copy_stays_on_backend(out, st.tensors[i])) {
            bytes += nabla_nbytes(st.tensors[i]);
        }
    }
    return bytes;
}

// One step of a streaming audio encoder: the file's audio model on the CPU in a sub-context of
// n_threads, a carried state (null when the model streams none), and one chunk of size_x by size_y
// values uniform in [-amp, amp] with the output its rows fill.
struct stream_step {
    mtmd_models models;
    mtmd_model & model;
    mtmd_backends backends;
    mtmd_subctx sc;
    std::unique_ptr<mtmd_subctx_enc_state> st;
    mtmd_image_f32_batch batch;
    int32_t rows = 0;
    std::vector<float> out;
    mtmd_encode_params params;

    stream_step(const std::string & path, int n_threads, int32_t size_x, int32_t size_y, float amp) :
        models(mtmd_model_load_all(path.c_str(), {}, nabla_backend_cpu_buffer_type())), model(*models.audio),
        backends(nullptr, n_threads, (size_t) model.max_graph_nodes), sc(model, backends, mtmd_subctx_params()),
        st(sc.enc_state_init(0)) {
        batch.is_audio = true;
        mtmd_image_f32 chunk;
        chunk.size_x = size_x;
        chunk.size_y = size_y;
        chunk.buf.resize((size_t) size_x * (size_t) size_y);
        std::mt19937 g(3);
        std::uniform_real_distribution<float> ud(-amp, amp);
        for (float & v : chunk.buf) {
            v = ud(g);
        }
        batch.entries.push_back(chunk);
        rows = mtmd_model_n_output_tokens(model, chunk);
        out.resize((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(model));
        params.n_threads = n_threads;
        params.imgs = &batch;
        params.out_embd = &out;
        params.enc_state = st.get();
    }

    // The seconds of one encode; a failure marks the benchmark's error.
    double step(benchmark::State & state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!sc.encode(params)) {
            state.SkipWithError("encode failed");
        }
        return seconds_since(t0);
    }
};

using bench_interleave::loadavg;

inline void quiet_log(enum nabla_log_level, const char *, void *) {}

// The main of an encoder benchmark: the logs silenced, the projector file written by make_file
// (which sets path), the benchmarks run between two load-average lines, the file removed.
inline int encoder_bench_main(int argc, char ** argv, int n_threads, void (*make_file)(), const std::string & path) {
    mtmd_log_set(quiet_log, nullptr);
    nabla_log_set(quiet_log, nullptr);
    benchmark::Initialize(&argc, argv);
    make_file();
    printf("threads: %d; load average before: %s\n", n_threads, loadavg().c_str());
    benchmark::RunSpecifiedBenchmarks();
    printf("load average after: %s\n", loadavg().c_str());
    benchmark::Shutdown();
    unlink(path.c_str());
    return 0;
}

// The matrix products of a graph as a graph of their own: fresh contiguous operands of the same
// types and shapes, filled with small values, computed through a CPU plan.
struct products {
    nabla_context * ctx = nullptr;
    nabla_cgraph * graph = nullptr;
    nabla_cplan plan = {};
    std::vector<uint8_t> work;
    double flop = 0.0;
    int count = 0;

    products(nabla_cgraph * gf, int n_threads) {
        size_t bytes = 0;
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            const nabla_tensor * n = nabla_graph_node(gf, i);
            if (n->op == NABLA_OP_MUL_MAT) {
                bytes += nabla_nbytes(n->src[0]) + nabla_nbytes(n->src[1]) + nabla_nbytes(n) + 3 * 256;
            }
        }
        ctx = nabla_init({bytes + 1024 * nabla_tensor_overhead() + nabla_graph_overhead(), nullptr, false});
        graph = nabla_new_graph(ctx);
        std::mt19937 g(5);
        std::uniform_real_distribution<float> ud(-0.1f, 0.1f);
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            const nabla_tensor * n = nabla_graph_node(gf, i);
            if (n->op != NABLA_OP_MUL_MAT) {
                continue;
            }
            nabla_tensor * ops[2];
            for (int s = 0; s < 2; ++s) {
                const nabla_tensor * src = n->src[s];
                ops[s] = nabla_new_tensor_4d(ctx, src->type, src->ne[0], src->ne[1], src->ne[2], src->ne[3]);
                const int64_t ne = nabla_nelements(ops[s]);
                if (src->type == NABLA_TYPE_F32) {
                    for (int64_t k = 0; k < ne; ++k) {
                        ((float *) ops[s]->data)[k] = ud(g);
                    }
                } else if (src->type == NABLA_TYPE_F16) {
                    for (int64_t k = 0; k < ne; ++k) {
                        ((nabla_fp16_t *) ops[s]->data)[k] = nabla_fp32_to_fp16(ud(g));
                    }
                } else {
                    memset(ops[s]->data, 0, nabla_nbytes(ops[s]));
                }
            }
            nabla_graph_expand(graph, nabla_mul_mat(ctx, ops[0], ops[1]));
            flop += 2.0 * (double) n->src[0]->ne[0] * (double) nabla_nelements(n);
            ++count;
        }
        plan = nabla_graph_plan(graph, n_threads, nullptr);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~products() { nabla_free(ctx); }
    products(const products &) = delete;
    products & operator=(const products &) = delete;

    double run() {
        const auto t0 = std::chrono::steady_clock::now();
        nabla_graph_compute(graph, &plan);
        return seconds_since(t0);
    }
};

}   // namespace bench_graph
