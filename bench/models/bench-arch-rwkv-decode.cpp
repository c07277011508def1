// Decode speed of generated "rwkv6" and "rwkv7" models (n_embd 2048, 24 layers, head size 64,
// q4_0 matrices, f32 vectors, 32000-token head), one token per step on 16 threads, against the
// ceiling of the machine's read bandwidth over the bytes a step must move: every weight but the
// token embeddings (read by row), plus each layer's token-shift and wkv states read and written.
// The files are written once per run into the temporary directory and removed after loading.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 24;
constexpr int64_t HEAD = 64;
constexpr int64_t N_VOCAB = 32000;
constexpr nabla_type TYPE = NABLA_TYPE_Q4_0;

struct model_file {
    std::string path;
    // Running total that grows as tensors are added, so it follows the tensor list by itself. The
    // states add the same to both variants: 2 * 24 layers * (4096 + 131072) floats * 4 bytes =
    // 25952256 bytes.
    double bytes_per_token = 0.0;
};

// Builds the whole model in the writer, then writes it out at the end. Size accounting happens
// inside the mat and vecw helpers, so a tensor added around them would be missing from
// bytes_per_token.
model_file write_model(bool v7) {
    model_file mf;
    tarn_test::nabf_writer w;
    const std::string a = v7 ? "rwkv7" : "rwkv6";
    // 8192 for rwkv7 and 7168 for rwkv6. Multiplying by 7 before halving keeps the 3.5 ratio exact
    // in integers.
    const int64_t n_ff = v7 ? 4 * N_EMBD : 7 * N_EMBD / 2;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".feed_forward_length", (uint32_t) n_ff);
    w.add_u32(a + ".wkv.head_size", (uint32_t) HEAD);
    w.add_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    // The ranks become row lengths of quantized matrices such as time_mix_w2, and q4_0 packs 32
    // values to a block, so each rank here is a multiple of 32.
    const int64_t X = 32, DX = 64;                       // RWKV-6 low ranks
    const int64_t DL = 96, IL = 96, VL = 64, GL = 256;   // RWKV-7 low ranks
    if (v7) {
        w.add_u32(a + ".attention.decay_lora_rank", (uint32_t) DL);
        w.add_u32(a + ".attention.iclr_lora_rank", (uint32_t) IL);
        w.add_u32(a + ".attention.value_residual_mix_lora_rank", (uint32_t) VL);
        w.add_u32(a + ".attention.gate_lora_rank", (uint32_t) GL);
    } else {
        w.add_u32(a + ".time_mix_extra_dim", (uint32_t) X);
        w.add_u32(a + ".time_decay_extra_dim", (uint32_t) DX);
        w.add_u32(a + ".rescale_every_n_layers", 6);
    }
    bench_arch::add_vocab(w, N_VOCAB);

    uint64_t seed = 1;
    // Each matrix takes the next seed, so inserting or reordering calls changes the contents of
    // the matrices after that point.
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        const double bytes = (double) bench_arch::add_weight(w, name, TYPE, ne, seed++);
        if (name != "token_embd.weight") {
            mf.bytes_per_token += bytes;
        }
    };
    // Constant-filled f32 tensor, counted at 4 bytes per element whatever its shape: {E, 1, 1, 6}
    // adds 12288 * 4 = 49152 bytes.
    auto vecw = [&](const std::string & name, std::vector<int64_t> ne, float value) {
        const int64_t n = bench_arch::n_elements(ne);
        mf.bytes_per_token += (double) n * 4.0;
        w.add_tensor_f32(name, ne, std::vector<float>((size_t) n, value));
    };
    const int64_t E = N_EMBD;
    mat("token_embd.weight", {E, N_VOCAB});
    vecw("token_embd_norm.weight", {E}, 1.0f);
    vecw("token_embd_norm.bias", {E}, 0.0f);
    vecw("output_norm.weight", {E}, 1.0f);
    vecw("output_norm.bias", {E}, 0.0f);
    mat("output.weight", {E, N_VOCAB});
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        for (const char * n : {"attn_norm", "attn_norm_2", "time_mix_ln"}) {
            vecw(p + n + ".weight", {E}, 1.0f);
            vecw(p + n + ".bias", {E}, 0.0f);
        }
        for (const char * n : {"time_mix_key", "time_mix_value", "time_mix_receptance", "time_mix_output"}) {
            mat(p + n + ".weight", {E, E});
        }
        mat(p + "channel_mix_key.weight", {E, n_ff});
        mat(p + "channel_mix_value.weight", {n_ff, E});
        vecw(p + "channel_mix_lerp_k.weight", {E, 1, 1}, 0.5f);
        if (v7) {
            // Layer 0 shapes its v1/v2 pair with the 96 rank, the later layers with 64. The
            // deduction below uses the same R, so the two must change together.
            const int64_t R = il == 0 ? IL : VL;
            vecw(p + "time_mix_w0.weight", {E}, 0.0f);
            mat(p + "time_mix_w1.weight", {E, DL});
            mat(p + "time_mix_w2.weight", {DL, E});
            vecw(p + "time_mix_a0.weight", {E}, 0.0f);
            mat(p + "time_mix_a1.weight", {E, IL});
            mat(p + "time_mix_a2.weight", {IL, E});
            vecw(p + "time_mix_v0.weight", {E}, 0.0f);
            mat(p + "time_mix_v1.weight", {E, R});
            mat(p + "time_mix_v2.weight", {R, E});
            mat(p + "time_mix_g1.weight", {E, GL});
            mat(p + "time_mix_g2.weight", {GL, E});
            vecw(p + "time_mix_lerp_fused.weight", {E, 1, 1, 6}, 0.5f);
            vecw(p + "time_mix_k_k.weight", {E}, 1.0f);
            vecw(p + "time_mix_k_a.weight", {E}, 1.0f);
            vecw(p + "time_mix_r_k.weight", {E}, 0.1f);
            // Takes back exactly what v0, v1 and v2 added above: two matrices of E * R = 2048 * 96
            // elements and one f32 vector of 2048. The tensors themselves stay in the file.
            if (il == 0) {
                // layer 0 defines the first values: its mixing weights are never read
                mf.bytes_per_token -= (double) nabla_row_size(TYPE, E * R) * 2.0 + (double) E * 4.0;
            }
        } else {
            // The 5 * 32 = 160 outputs correspond to five groups of 32, one for each slice of the
            // three-dimensional w2 below.
            mat(p + "time_mix_w1.weight", {E, 5 * X});
            mat(p + "time_mix_w2.weight", {X, E, 5});
            vecw(p + "time_mix_lerp_x.weight", {E, 1, 1}, 0.5f);
            vecw(p + "time_mix_lerp_fused.weight", {E, 1, 1, 5}, 0.5f);
            // One row of 64 values for each of the 2048 / 64 = 32 heads, so N_EMBD has to stay a
            // multiple of HEAD.
            vecw(p + "time_mix_first.weight", {HEAD, E / HEAD}, 0.5f);
            vecw(p + "time_mix_decay.weight", {E}, -1.0f);
            mat(p + "time_mix_decay_w1.weight", {E, DX});
            mat(p + "time_mix_decay_w2.weight", {DX, E});
            mat(p + "time_mix_gate.weight", {E, E});
            vecw(p + "channel_mix_lerp_r.weight", {E, 1, 1}, 0.5f);
            mat(p + "channel_mix_receptance.weight", {E, E});
        }
    }
    // token-shift (two vectors) and wkv states of every layer, read and written once per token
    mf.bytes_per_token += 2.0 * (double) N_LAYER * (double) (2 * E + E * HEAD) * 4.0;
    mf.path = tarn_test::temp_file_path(v7 ? "bench-rwkv7-q4_0" : "bench-rwkv6-q4_0");
    bench_arch::write_or_exit(w, mf.path);
    return mf;
}

// Writes the file on the first request for a variant and returns the cached entry afterwards.
// References into a std::map survive later insertions, so the result stays valid when the other
// variant is added.
const model_file & file_of(bool v7) {
    static std::map<bool, model_file> files;
    auto it = files.find(v7);
    if (it == files.end()) {
        it = files.emplace(v7, write_model(v7)).first;
    }
    return it->second;
}

// Keeps one model per variant for the life of the process, so repeated benchmark calls neither
// rewrite nor reload it.
tarn_model * loaded(bool v7) {
    static std::map<bool, bench_arch::model_ptr> models;
    bench_arch::model_ptr & m = models[v7];
    if (!m) {
        bench_arch::load_once(m, file_of(v7).path.c_str());
        // The entry in file_of outlives the file: its byte count is still needed, but its path
        // must not be opened again after this point.
        std::remove(file_of(v7).path.c_str());
    }
    return m.get();
}

// Each iteration overwrites the counter, so it reports the last measurement, in units of 1e9 bytes
// per second.
void BM_read_bandwidth(benchmark::State & state) {
    for (auto _ : state) {
        state.counters["GB/s"] = bench_arch::read_bandwidth() / 1e9;
    }
}

void BM_decode(benchmark::State & state, bool v7) {
    // The arguments may be evaluated in either order, since both go through the cached file_of.
    // Writing and loading finish before run_decode is entered.
    bench_arch::run_decode(state, loaded(v7), file_of(v7).bytes_per_token, N_VOCAB);
}

}   // namespace

BENCHMARK(BM_read_bandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);
// The last argument is passed on as v7, and the middle one only names the benchmark, so the two
// must be kept in agreement.
BENCHMARK_CAPTURE(BM_decode, rwkv6_q4_0, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_decode, rwkv7_q4_0, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
