// Encoding one picture with a generated siglip-shaped vision projector (gemma3: 768 wide, 12
// layers, 12 heads, feed-forward 3072, 384 x 384 pixels in 16 x 16 patches = 576 patches, f16
// matrices) through a sub-context's encode on 16 threads, against two limits measured in the same
// run, in rounds of (products, compute, encode) so that all three see the same machine load:
//
// - products: every matrix product of the encoder's graph, with its shapes and types, computed
//   alone as one graph through the CPU backend's plan, as bench-cpu-gemm.cpp computes its products;
//   the figure is products / encode (the share of the products' rate encode reaches);
// - frame: the steps of an encode timed one by one on the same scheduler; the share of the frame
//   (graph build, allocation, the pixels into planes and the input, the read-back) in their sum,
//   and, as a cross-check, (encode - compute) / encode with encode timed whole.
//
// Each figure is the median over the rounds of the per-round ratio, with the min and max. The
// projector file (zeros) is generated in /tmp and deleted at the end. BENCH_ENCODE_THREADS
// overrides the 16 threads.
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "bench-graph-products.h"
#include "projector-fixtures.h"

#include "nabla-cpu.h"
#include "nabla-sched.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tarn_test;
using bench_graph::loadavg;
using bench_graph::median;
using bench_graph::products;
using bench_graph::seconds_since;

namespace {

const int N_THREADS = getenv("BENCH_ENCODE_THREADS") ? atoi(getenv("BENCH_ENCODE_THREADS")) : 16;
constexpr int64_t E = 768;
constexpr int64_t D = 2560;   // output width (a 4B text model's)
constexpr int64_t SIDE = 384;
constexpr int64_t PATCH = 16;

std::string g_path;

void make_file() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 3072;
    d.n_head = 12;
    d.n_layer = 12;
    d.projection_dim = (uint32_t) D;
    d.image_size = (uint32_t) SIDE;
    d.patch_size = (uint32_t) PATCH;
    d.wtype = NABLA_TYPE_F16;
    projector_file f(1, true);
    f.add_model(projector_fixture_type("gemma3"), d);
    // 24 x 24 patches pooled 4 x 4 into 36 rows, then one product to the output width
    f.set_u32("clip.vision.projector.scale_factor", 4);
    f.add_tensor("v.patch_embd.weight", NABLA_TYPE_F16, {PATCH, PATCH, 3, E});
    f.add_tensor("mm.input_projection.weight", NABLA_TYPE_F16, {D, E});
    g_path = "/tmp/bench-projector-encode-" + std::to_string(getpid()) + ".nabf";
    if (!f.writer().write(g_path)) {
        fprintf(stderr, "cannot write %s\n", g_path.c_str());
        exit(1);
    }
}

void BM_projector_encode(benchmark::State & state) {
    const int rounds = (int) state.range(0);
    nabla_cpu_init();
    mtmd_models models = mtmd_model_load_all(g_path.c_str(), {}, nabla_backend_cpu_buffer_type());
    mtmd_model & model = *models.vision;
    mtmd_backends backends(nullptr, N_THREADS, (size_t) model.max_graph_nodes);
    mtmd_subctx_params params;
    params.warmup = true;
    mtmd_subctx sc(model, backends, params);

    mtmd_image_f32_batch batch;
    mtmd_image_f32 img;
    img.size_x = (int32_t) SIDE;
    img.size_y = (int32_t) SIDE;
    img.buf.resize((size_t) (SIDE * SIDE * 3));
    std::mt19937 g(3);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    for (float & v : img.buf) {
        v = ud(g);
    }
    batch.entries.push_back(img);
    std::vector<float> planes(img.buf.size());
    const size_t plane = (size_t) (SIDE * SIDE);
    for (size_t p = 0; p < plane; ++p) {
        for (size_t c = 0; c < 3; ++c) {
            planes[c * plane + p] = img.buf[p * 3 + c];
        }
    }
    const int32_t rows = mtmd_model_n_output_tokens(model, img);
    std::vector<float> out((size_t) rows * (size_t) mtmd_model_n_mmproj_embd(model));

    // The graph once, for its products and its node count.
    nabla_backend_sched_t sched = backends.sched;
    auto build = [&] {
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(sc, batch, nullptr);
        return builder->build();
    };
    nabla_cgraph * gf = build();
    const int n_nodes = nabla_graph_n_nodes(gf);
    products prod(gf, N_THREADS);

    // The steps of one encode timed one by one on the same scheduler: the frame (graph build,
    // allocation, the interleaved pixels into planes and into "inp_raw", the read-back of the
    // output) and the compute between.
    struct steps {
        double frame = 0.0;
        double compute = 0.0;
    };
    std::vector<float> staged(planes.size());
    auto stepwise = [&] {
        steps st;
        auto t0 = std::chrono::steady_clock::now();
        nabla_backend_sched_reset(sched);
        nabla_cgraph * cg = build();
        if (!nabla_backend_sched_alloc_graph(sched, cg)) {
            state.SkipWithError("allocation failed");
            return st;
        }
        const std::vector<float> & px = batch.entries[0].buf;
        for (size_t p = 0; p < plane; ++p) {
            staged[p] = px[p * 3];
            staged[plane + p] = px[p * 3 + 1];
            staged[2 * plane + p] = px[p * 3 + 2];
        }
        set_input_f32(cg, "inp_raw", staged);
        st.frame = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        nabla_backend_sched_graph_compute(sched, cg);
        st.compute = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        nabla_tensor * last = nabla_graph_node(cg, -1);
        nabla_backend_tensor_get(last, out.data(), 0, nabla_nbytes(last));
        st.frame += seconds_since(t0);
        return st;
    };
    auto encode = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        if (!sc.encode_simple(N_THREADS, batch, out)) {
            state.SkipWithError("encode failed");
        }
        return seconds_since(t0);
    };
    auto build_only = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(build());
        return seconds_since(t0);
    };

    // warm: pages, caches, thread teams
    prod.run();
    stepwise();
    encode();

    std::vector<double> t_prod, t_comp, t_enc, r_prod, r_frame, r_diff, r_build;
    for (auto _ : state) {
        for (int i = 0; i < rounds; ++i) {
            const double p = prod.run();
            const steps st = stepwise();
            const double e = encode();
            const double b = build_only();
            t_prod.push_back(p);
            t_comp.push_back(st.compute);
            t_enc.push_back(e);
            r_prod.push_back(p / e);
            r_frame.push_back(st.frame / (st.frame + st.compute));
            r_diff.push_back((e - st.compute) / e);
            r_build.push_back(b / e);
        }
    }
    const auto minmax = [](const std::vector<double> & v) { return std::minmax_element(v.begin(), v.end()); };
    state.counters["encode ms"] = 1e3 * median(t_enc);
    state.counters["compute ms"] = 1e3 * median(t_comp);
    state.counters["products ms"] = 1e3 * median(t_prod);
    state.counters["products GFLOP/s"] = prod.flop / median(t_prod) / 1e9;
    state.counters["products/encode"] = median(r_prod);
    state.counters["products/encode min"] = *minmax(r_prod).first;
    state.counters["products/encode max"] = *minmax(r_prod).second;
    state.counters["frame share"] = median(r_frame);
    state.counters["frame share min"] = *minmax(r_frame).first;
    state.counters["frame share max"] = *minmax(r_frame).second;
    state.counters["build share"] = median(r_build);
    state.counters["encode-compute share"] = median(r_diff);
    state.counters["rounds"] = (double) r_prod.size();
    printf("graph: %d nodes, %d products, %.1f GFLOP in products; %d rows of %d\n", n_nodes, prod.count,
           prod.flop / 1e9, rows, mtmd_model_n_mmproj_embd(model));
}

}   // namespace

BENCHMARK(BM_projector_encode)->Arg(15)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) { return bench_graph::encoder_bench_main(argc, argv, N_THREADS, make_file, g_path); }
