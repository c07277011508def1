// Decode speed of a generated 350M-shaped "lfm2" model (n_embd 1024, 16 layers: 10 gated
// short-convolution layers and 6 attention layers of 16 heads over 8 KV heads, n_ff 4608, kernel
// 3) against a "tarn" model of the same weight bytes (16 attention layers over 16 KV heads,
// n_ff 4480), both q4_0 with a tied 32000-token head, one token per step on 16 threads. The
// counter "tok/s" of each, and their ratio in the lfm2 run. The files are written once per run into
// the temporary directory and removed at exit.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 1024;
constexpr int64_t N_LAYER = 16;
constexpr int64_t N_HEAD = 16;
constexpr int64_t HEAD = 64;
constexpr int64_t N_VOCAB = 32000;
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;
const bool ATTN_LAYER[N_LAYER] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0};

// Random quantized blocks with a small scale: fast to make, finite results.
struct model_file {
    std::string path;
    double weight_bytes = 0.0;   // every quantized weight but the token embeddings
};

model_file write_model(bool lfm2) {
    model_file mf;
    tarn_test::nabf_writer w;
    const std::string a = lfm2 ? "lfm2" : "tarn";
    const int64_t n_ff = lfm2 ? 4608 : 4480;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".feed_forward_length", (uint32_t) n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    if (lfm2) {
        std::vector<int32_t> kv;
        for (bool attn : ATTN_LAYER) {
            kv.push_back(attn ? 8 : 0);
        }
        w.add_arr(a + ".attention.head_count_kv", kv);
        w.add_u32(a + ".shortconv.l_cache", 3);
    } else {
        w.add_u32(a + ".attention.head_count_kv", (uint32_t) N_HEAD);
    }
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        const double bytes = (double) bench_arch::add_weight(w, name, TYPE, ne, seed++);
        if (name != "token_embd.weight") {
            mf.weight_bytes += bytes;
        }
    };
    std::vector<float> ones((size_t) N_EMBD, 1.0f);
    std::vector<float> head_ones((size_t) HEAD, 1.0f);
    add("token_embd.weight", {N_EMBD, N_VOCAB});
    w.add_tensor_f32(lfm2 ? "token_embd_norm.weight" : "output_norm.weight", {N_EMBD}, ones);
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        if (lfm2 && !ATTN_LAYER[il]) {
            std::vector<float> taps((size_t) (3 * N_EMBD), 0.3f);
            w.add_tensor_f32(p + "shortconv.conv.weight", {3, N_EMBD}, taps);
            add(p + "shortconv.in_proj.weight", {N_EMBD, 3 * N_EMBD});
            add(p + "shortconv.out_proj.weight", {N_EMBD, N_EMBD});
        } else {
            const int64_t kv = lfm2 ? 8 : N_HEAD;
            if (lfm2) {
                w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD}, head_ones);
                w.add_tensor_f32(p + "attn_k_norm.weight", {HEAD}, head_ones);
            }
            add(p + "attn_q.weight", {N_EMBD, N_EMBD});
            add(p + "attn_k.weight", {N_EMBD, HEAD * kv});
            add(p + "attn_v.weight", {N_EMBD, HEAD * kv});
            add(p + "attn_output.weight", {N_EMBD, N_EMBD});
        }
        add(p + "ffn_gate.weight", {N_EMBD, n_ff});
        add(p + "ffn_up.weight", {N_EMBD, n_ff});
        add(p + "ffn_down.weight", {n_ff, N_EMBD});
    }
    mf.path = tarn_test::temp_file_path(lfm2 ? "bench-lfm2-q4_0" : "bench-tarn-eq-q4_0");
    bench_arch::write_or_exit(w, mf.path);
    return mf;
}

struct loaded_model {
    model_file file;
    bench_arch::model_ptr model;
};

loaded_model & loaded(bool lfm2) {
    static std::map<bool, loaded_model> models;
    loaded_model & lm = models[lfm2];
    if (lm.model) {
        return lm;
    }
    tarn_log_set(
        [](nabla_log_level level, const char * text, void *) {
            if (level == NABLA_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        },
        nullptr);
    lm.file = write_model(lfm2);
    lm.model.reset(tarn_model_load_from_file(lm.file.path.c_str(), tarn_model_default_params()));
    std::remove(lm.file.path.c_str());
    if (!lm.model) {
        fprintf(stderr, "cannot load the generated model\n");
        exit(1);
    }
    return lm;
}

// Decode steps per second of one model over `seconds`, the context remade before the cache fills.
double decode_rate(tarn_model * m, double seconds) {
    auto ctx = bench_arch::context_for(m, true);
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    bench_arch::decode_one(ctx.get(), b.get(), 0, N_VOCAB);
    int64_t pos = 1;
    int64_t steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double sec = 0.0;
    while (sec < seconds) {
        if (pos >= 1000) {
            b.reset();
            ctx = bench_arch::context_for(m, true);
            b.reset(tarn_batch_ext_init(ctx.get()));
            pos = 0;
        }
        bench_arch::decode_one(ctx.get(), b.get(), pos++, N_VOCAB);
        steps++;
        sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return (double) steps / sec;
}

// Both models decode in turn within each iteration, so machine load falls on both alike.
void BM_lfm2_vs_tarn(benchmark::State & state) {
    tarn_model * lfm2 = loaded(true).model.get();
    tarn_model * tarn = loaded(false).model.get();
    double r_lfm2 = 0.0;
    double r_tarn = 0.0;
    for (auto _ : state) {
        r_lfm2 += decode_rate(lfm2, 1.0);
        r_tarn += decode_rate(tarn, 1.0);
    }
    const double n = (double) state.iterations();
    state.counters["lfm2_tok/s"] = r_lfm2 / n;
    state.counters["tarn_tok/s"] = r_tarn / n;
    state.counters["ratio"] = r_lfm2 / r_tarn;
    state.counters["lfm2_MB"] = loaded(true).file.weight_bytes / 1e6;
    state.counters["tarn_MB"] = loaded(false).file.weight_bytes / 1e6;
}

}   // namespace

BENCHMARK(BM_lfm2_vs_tarn)->Unit(benchmark::kSecond)->Iterations(3);

BENCHMARK_MAIN();
