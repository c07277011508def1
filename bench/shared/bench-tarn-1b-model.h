#pragma once
// The generated 1B-shaped "tarn" model of the decode benchmarks (n_embd 2048, 16 layers, 32 heads
// over 8 KV heads, n_ff 8192, 32000 tokens): its shape and a writer of it in any weight type.
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench_tarn_1b {

constexpr int64_t N_EMBD = 2048;
constexpr int64_t N_LAYER = 16;
constexpr int64_t N_HEAD = 32;
constexpr int64_t N_HEAD_KV = 8;
constexpr int64_t N_FF = 8192;
constexpr int64_t N_VOCAB = 32000;
constexpr int64_t N_KV = N_EMBD / N_HEAD * N_HEAD_KV;

// The seven products of one layer: {K, M} of each weight.
inline const std::vector<std::pair<int64_t, int64_t>> & layer_shapes() {
    static const std::vector<std::pair<int64_t, int64_t>> shapes = {
        {N_EMBD, N_EMBD}, {N_EMBD, N_KV}, {N_EMBD, N_KV}, {N_EMBD, N_EMBD},
        {N_EMBD, N_FF},   {N_EMBD, N_FF}, {N_FF, N_EMBD},
    };
    return shapes;
}

inline double layer_weight_elements() {
    double n = 0.0;
    for (const auto & s : layer_shapes()) {
        n += (double) s.first * (double) s.second;
    }
    return n;
}

struct model_file {
    std::string path;
    double weight_bytes_per_token = 0.0;   // every weight but the token embedding, which is read by row
};

// Writes the model with every weight of type t (the norms in f32) to a temporary file named after
// stem; the caller removes it. Exits when it cannot be written.
inline model_file write_model(nabla_type t, const std::string & stem) {
    tarn_test::nabf_writer w;
    const std::string a = "tarn";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", (uint32_t) N_EMBD);
    w.add_u32(a + ".block_count", (uint32_t) N_LAYER);
    w.add_u32(a + ".attention.head_count", (uint32_t) N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", (uint32_t) N_HEAD_KV);
    w.add_u32(a + ".feed_forward_length", (uint32_t) N_FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    bench_arch::add_vocab(w, N_VOCAB);
    model_file mf;
    uint64_t seed = 1;
    auto add = [&](const std::string & name, int64_t k, int64_t m, bool counted) {
        const size_t bytes = bench_arch::add_weight(w, name, t, {k, m}, seed++);
        if (counted) {
            mf.weight_bytes_per_token += (double) bytes;
        }
    };
    std::vector<float> ones((size_t) N_EMBD, 1.0f);
    add("token_embd.weight", N_EMBD, N_VOCAB, false);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    add("output.weight", N_EMBD, N_VOCAB, true);
    const char * names[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"};
    for (int64_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        for (size_t i = 0; i < layer_shapes().size(); i++) {
            add(p + names[i] + ".weight", layer_shapes()[i].first, layer_shapes()[i].second, true);
        }
    }
    mf.path = tarn_test::temp_file_path(stem);
    bench_arch::write_or_exit(w, mf.path);
    return mf;
}

}   // namespace bench_tarn_1b
