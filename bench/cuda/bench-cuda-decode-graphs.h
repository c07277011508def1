/*
 * Writes each synthetic model to a temporary file on first request and returns the same path
 * afterwards, then loads such a file and captures the tensors of one chosen decode step. A
 * recorded_graph runs a first token with recording off, switches it on for the step under study,
 * and can then gather the captured pointers into a graph held in a separate context. The tensors
 * belong to the decode context, so the object must outlive each use of its nodes or of that graph.
 */
#pragma once
// The generated models the CUDA backend's host-side benchmarks run on, without a GPU: a 32-layer
// "tarn" model and a "qwen3moe" model (narrow: width does not change the graph), and the nodes the
// scheduler hands to a backend during one step, recorded through the evaluation callback.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "nabf-writer.h"
#include "nabla.h"
#include "tarn.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench_cuda {

constexpr int64_t N_EMBD = 256;
constexpr int64_t N_HEAD = 8;
constexpr int64_t N_HEAD_KV = 2;
// 256 / 8 = 32 values per head, so the key and value projections are 32 * 2 = 64 wide while the
// query stays at 256. N_EMBD must remain a multiple of N_HEAD.
constexpr int64_t HEAD = N_EMBD / N_HEAD;
constexpr int64_t N_VOCAB = 1000;
constexpr nabla_type TYPE = NABLA_TYPE_Q8_0;

inline std::string tarn_model() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "tarn";
    const int64_t n_layer = 32, n_ff = 512;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, n_layer, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", (uint32_t) n_ff);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    bench_arch::add_vocab(w, N_VOCAB);
    // Call order fixes the seeds: the two weights outside the layers take 1 and 2, and layer il
    // takes the seven from 3 + 7 * il, so layer 1 starts at 10. Inserting a weight shifts the
    // seeds of those after it.
    uint64_t seed = 1;
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    bench_arch::add_weight(w, "token_embd.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    bench_arch::add_weight(w, "output.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        bench_arch::add_weight(w, p + "attn_q.weight", TYPE, {N_EMBD, N_EMBD}, seed++);
        bench_arch::add_weight(w, p + "attn_k.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_v.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_output.weight", TYPE, {N_EMBD, N_EMBD}, seed++);
        bench_arch::add_weight(w, p + "ffn_gate.weight", TYPE, {N_EMBD, n_ff}, seed++);
        bench_arch::add_weight(w, p + "ffn_up.weight", TYPE, {N_EMBD, n_ff}, seed++);
        bench_arch::add_weight(w, p + "ffn_down.weight", TYPE, {n_ff, N_EMBD}, seed++);
    }
    // Set only once the file is written, so an exception before this point leaves the path empty
    // and the next call builds again.
    path = bench_arch::write_temp_model(w, "bench-cuda-tarn32");
    return path;
}

inline std::string moe_model() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    tarn_test::nabf_writer w;
    const std::string a = "qwen3moe";
    const int64_t n_layer = 24, n_expert = 16, n_used = 4, n_ff_exp = 128;
    bench_arch::add_attention_keys(w, a, 4096, N_EMBD, n_layer, N_HEAD, N_HEAD_KV, HEAD);
    w.add_u32(a + ".feed_forward_length", 512);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) n_ff_exp);
    w.add_u32(a + ".expert_count", (uint32_t) n_expert);
    w.add_u32(a + ".expert_used_count", (uint32_t) n_used);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-6f);
    bench_arch::add_vocab(w, N_VOCAB);
    uint64_t seed = 1;
    const std::vector<float> ones((size_t) N_EMBD, 1.0f);
    // The query and key norms cover one head, 32 values, not the whole 256-wide row.
    const std::vector<float> head_ones((size_t) HEAD, 1.0f);
    bench_arch::add_weight(w, "token_embd.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    w.add_tensor_f32("output_norm.weight", {N_EMBD}, ones);
    bench_arch::add_weight(w, "output.weight", TYPE, {N_EMBD, N_VOCAB}, seed++);
    for (int64_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        w.add_tensor_f32(p + "attn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "ffn_norm.weight", {N_EMBD}, ones);
        w.add_tensor_f32(p + "attn_q_norm.weight", {HEAD}, head_ones);
        w.add_tensor_f32(p + "attn_k_norm.weight", {HEAD}, head_ones);
        bench_arch::add_weight(w, p + "attn_q.weight", TYPE, {N_EMBD, HEAD * N_HEAD}, seed++);
        bench_arch::add_weight(w, p + "attn_k.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_v.weight", TYPE, {N_EMBD, HEAD * N_HEAD_KV}, seed++);
        bench_arch::add_weight(w, p + "attn_output.weight", TYPE, {HEAD * N_HEAD, N_EMBD}, seed++);
        // Stored as floats and seeded by the layer index, apart from the running seed. Constant
        // weights here would score all 16 experts alike.
        w.add_tensor_f32(p + "ffn_gate_inp.weight", {N_EMBD, n_expert},
                         bench_arch::uniform_values((size_t) (N_EMBD * n_expert), -0.05f, 0.05f, (uint32_t) il));
        // The third extent stacks one matrix per expert.
        bench_arch::add_weight(w, p + "ffn_gate_exps.weight", TYPE, {N_EMBD, n_ff_exp, n_expert}, seed++);
        bench_arch::add_weight(w, p + "ffn_up_exps.weight", TYPE, {N_EMBD, n_ff_exp, n_expert}, seed++);
        bench_arch::add_weight(w, p + "ffn_down_exps.weight", TYPE, {n_ff_exp, N_EMBD, n_expert}, seed++);
    }
    path = bench_arch::write_temp_model(w, "bench-cuda-moe");
    return path;
}

// The nodes the scheduler hands to the backend during one decode step, in order.
struct recorded_graph {
    // Declared before ctx so that it is destroyed after it.
    bench_arch::model_ptr model;
    bench_arch::context_ptr ctx;
    std::vector<nabla_tensor *> nodes;
    bool recording = false;

    static bool record(nabla_tensor * t, bool ask, void * data) {
        // The context keeps this pointer, so the object must stay at its address.
        auto * g = (recorded_graph *) data;
        // A call for the same tensor with ask clear adds no second entry.
        if (ask && g->recording) {
            g->nodes.push_back(t);
        }
        return false;
    }

    // n_tokens 1: the second decode step (the graph a repeated decode computes); more: a prompt
    // of n_tokens after the first token.
    explicit recorded_graph(const std::string & path, int64_t n_tokens = 1) {
        bench_arch::load_once(model, path.c_str());
        ctx = bench_arch::context_for(model.get(), true, 64, record, this);
        bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
        bench_arch::decode_one(ctx.get(), b.get(), 0, N_VOCAB);
        recording = true;
        if (n_tokens == 1) {
            bench_arch::decode_one(ctx.get(), b.get(), 1, N_VOCAB);
        } else {
            bench_arch::decode_tokens(ctx.get(), b.get(), 1, n_tokens, N_VOCAB);
        }
        // Later decodes on this context leave the list unchanged.
        recording = false;
    }
    ~recorded_graph() {
        // Null when as_backend_graph was never called. This body runs before the members are
        // destroyed, so the graph goes while its tensors still exist.
        if (graph_ctx != nullptr) {
            nabla_free(graph_ctx);
        }
    }

    // The recorded nodes as one graph with its hash set and use counts, as the backend receives it.
    nabla_cgraph * as_backend_graph() {
        // Built once: callers share one graph, and one that reorders its nodes must restore them.
        if (graph == nullptr) {
            // The capacity of 8192 must match the call below.
            graph_ctx = nabla_init({nabla_graph_overhead_custom(8192, false) + (1 << 20), nullptr, true});
            graph = nabla_new_graph_custom(graph_ctx, 8192, false);
            // Expanding in recorded order keeps that order; a source not yet in the graph is
            // placed before its user.
            for (nabla_tensor * t : nodes) {
                nabla_graph_expand(graph, t);
            }
        }
        return graph;
    }

private:
    nabla_context * graph_ctx = nullptr;
    // Lives in graph_ctx's memory and is released with it.
    nabla_cgraph * graph = nullptr;
};

}   // namespace bench_cuda
