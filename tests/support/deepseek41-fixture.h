// deepseek41 test files: a tiny model file with compressed key sources of ratios 1 and 2, layers
// reusing their sources, an optional candidate-block stage and optional Engram layers, and its
// contexts.
#pragma once

#include "arch-fixtures.h"
#include "tarn-log-capture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace d41_test {

using namespace tarn_test;

// Builds a tiny deepseek41 model from fixed dimensions and a per-test spec, and supplies the
// contexts and token inputs used to run it. A d41_spec goes into d41_fixture, which writes the
// metadata keys and then the tensors from the same fields, so the two agree unless the spec
// deliberately sets them apart. The loaded model is then handed to d41_context with a d41_ctx of
// runtime settings. The constants are shared by the keys, the tensor shapes and the token helpers,
// so changing one moves all its users together.
inline const std::string A = "deepseek41";
// DK * NH must stay divisible by OG, because the first output projection takes one group's share
// as its input: 32 * 4 / 2 = 64.
constexpr int64_t E = 32, NH = 4, DK = 32, NROT = 16, QR = 16, OG = 2, OLR = 8, IK = 32, IH = 2;
constexpr int64_t NEXP = 4, NUSED = 2, FFE = 16, NV = 64, HC = 4, PDIM = 8;

// Describes one model variant; the defaults form a consistent six-layer model. The length of
// ratios sets the layer count, and the source and Engram lists hold layer indices into it.
// Negative counts and the absent-key settings let a test write metadata that disagrees with the
// tensors.
struct d41_spec {
    // 0: window only; 1 and 3 own their compressors and indexers; 2 reuses layer 1; 4 indexes over
    // layer 3's entries within the candidate blocks of layer 3; 5 reuses 3 and 4.
    std::vector<uint32_t> ratios = {0, 1, 1, 2, 2, 2};
    std::vector<int32_t> kv_sources = {1, 3};
    std::vector<int32_t> idx_sources = {1, 3, 4};
    uint32_t top_k = 4;
    int32_t cand_src = 3;   // -2: the key absent
    uint32_t cand_top_k_blocks = 2;
    uint32_t cand_block_size = 3;
    bool cand_keys = true;   // write the two candidate sizes
    std::vector<uint32_t> ple_layers = {1, 4};
    uint32_t ngram = 3;
    uint32_t heads_per_ngram = 2;
    int64_t n_mult = -1;      // multipliers written (-1: ngram per Engram layer)
    int64_t n_heads = -1;     // offsets and bucket counts written (-1: as many as the heads need)
    int64_t extra_rows = 0;   // Engram table rows beyond the heads' ranges (negative: too few)
    uint32_t n_swa = 8;
    uint32_t seed = 7;
    uint32_t comp_seed = 13;   // the compressors' key projections draw from their own stream
};

// Bucket count of Engram head j.
inline uint32_t d41_buckets(size_t j) { return (uint32_t) (5 + 2 * j); }

// Distinct 64-bit multiplier for index j. The product exceeds 64 bits from j = 1 on and wraps,
// which is well defined for unsigned arithmetic.
inline uint64_t d41_mult(size_t j) { return UINT64_C(0x9E3779B97F4A7C15) * (j + 1) + 12345; }

// Mapped id of each token: a few map to -1 (no mapped id).
inline std::vector<int32_t> d41_token_map() {
    // One entry per vocabulary token. Tokens 5, 18, 31, 44 and 57 get -1; the rest fall in 0..49,
    // and tokens 50 apart share an id: 0 and 50 both map to 3.
    std::vector<int32_t> m;
    for (int64_t t = 0; t < NV; t++) {
        m.push_back(t % 13 == 5 ? -1 : (int32_t) ((t * 7 + 3) % 50));
    }
    return m;
}

// Writes the metadata, the vocabulary and then the weights. The Engram block must run before the
// tensors, since it sums the bucket counts into R, which sizes the Engram table.
inline arch_fixture d41_fixture(const d41_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const uint32_t n_layer = (uint32_t) s.ratios.size();
    w.add_str("general.architecture", A);
    w.add_u32(A + ".context_length", 4096);
    w.add_u32(A + ".embedding_length", (uint32_t) E);
    w.add_u32(A + ".block_count", n_layer);
    w.add_u32(A + ".attention.head_count", (uint32_t) NH);
    w.add_u32(A + ".attention.head_count_kv", 1);
    w.add_u32(A + ".attention.key_length", (uint32_t) DK);
    w.add_u32(A + ".attention.value_length", (uint32_t) DK);
    w.add_u32(A + ".rope.dimension_count", (uint32_t) NROT);
    w.add_f32(A + ".rope.freq_base", 10000.0f);
    w.add_u32(A + ".feed_forward_length", (uint32_t) FFE);
    w.add_f32(A + ".attention.layer_norm_rms_epsilon", 1e-6f);
    w.add_u32(A + ".attention.q_lora_rank", (uint32_t) QR);
    w.add_u32(A + ".attention.sliding_window", s.n_swa);
    w.add_u32(A + ".expert_count", (uint32_t) NEXP);
    w.add_u32(A + ".expert_used_count", (uint32_t) NUSED);
    w.add_u32(A + ".expert_feed_forward_length", (uint32_t) FFE);
    w.add_u32(A + ".expert_shared_count", 1);
    w.add_f32(A + ".expert_weights_scale", 1.5f);
    w.add_bool(A + ".expert_weights_norm", true);
    w.add_f32(A + ".swiglu_clamp_exp", 0.75f);
    w.add_f32(A + ".swiglu_clamp_shexp", 0.5f);
    w.add_u32(A + ".attention.indexer.head_count", (uint32_t) IH);
    w.add_u32(A + ".attention.indexer.key_length", (uint32_t) IK);
    w.add_u32(A + ".attention.indexer.top_k", s.top_k);
    w.add_u32(A + ".attention.output_group_count", (uint32_t) OG);
    w.add_u32(A + ".attention.output_lora_rank", (uint32_t) OLR);
    w.add_f32(A + ".attention.compress_rope_freq_base", 160000.0f);
    w.add_u32(A + ".hyper_connection.count", (uint32_t) HC);
    w.add_u32(A + ".hyper_connection.sinkhorn_iterations", 3);
    w.add_f32(A + ".hyper_connection.epsilon", 1e-6f);
    w.add_u32(A + ".hash_layer_count", 0);
    w.add_arr(A + ".attention.compress_ratios", s.ratios);
    w.add_u32(A + ".expert_gating_func", 4);
    w.add_arr(A + ".attention.kv_source_layers", s.kv_sources);
    w.add_arr(A + ".attention.indexer.source_layers", s.idx_sources);
    // Only -2 drops the key; any other value, -1 included, is written as it is.
    if (s.cand_src != -2) {
        w.add_i32(A + ".attention.indexer.candidate_source_layer", s.cand_src);
    }
    // Independent of cand_src, so a spec can name a candidate source without sizes, or give sizes
    // without a source.
    if (s.cand_keys) {
        w.add_u32(A + ".attention.indexer.candidate_top_k_blocks", s.cand_top_k_blocks);
        w.add_u32(A + ".attention.indexer.candidate_block_size", s.cand_block_size);
    }
    const size_t L = s.ple_layers.size();
    // Engram heads per layer: (3 - 1) * 2 = 4 by default. The subtraction is unsigned, so ngram
    // must be at least 1.
    const size_t e = (size_t) (s.ngram - 1) * s.heads_per_ngram;
    int64_t R = 0;
    if (L > 0) {
        w.add_arr(A + ".ple.layers", s.ple_layers);
        w.add_u32(A + ".ple.ngram_size", s.ngram);
        w.add_u32(A + ".ple.heads_per_ngram", s.heads_per_ngram);
        w.add_u32(A + ".embedding_length_per_layer_input", (uint32_t) PDIM);
        std::vector<uint64_t> mult, offs, sizes;
        // The defaults give 3 * 2 = 6 multipliers and 4 * 2 = 8 heads. An override changes only
        // the array lengths here, while the engram_kv shape still follows e.
        const size_t n_mult = s.n_mult < 0 ? s.ngram * L : (size_t) s.n_mult;
        const size_t n_heads = s.n_heads < 0 ? e * L : (size_t) s.n_heads;
        for (size_t j = 0; j < n_mult; j++) {
            mult.push_back(d41_mult(j));
        }
        for (size_t j = 0; j < n_heads; j++) {
            // The offset is taken before R grows, so the heads' ranges lie end to end: 0, 5, 12,
            // 21 and so on. With eight heads the last starts at 77, has 19 buckets and leaves R at
            // 96.
            offs.push_back((uint64_t) R);
            sizes.push_back(d41_buckets(j));
            R += d41_buckets(j);
        }
        w.add_arr(A + ".ple.layer_multipliers", mult);
        w.add_arr(A + ".ple.head_offsets", offs);
        w.add_arr(A + ".ple.head_vocab_sizes", sizes);
        w.add_u32(A + ".engram.pad_token_id", 0);
        w.add_arr(A + ".engram.token_map", d41_token_map());
    }
    add_test_vocab(w, (uint32_t) NV);

    seeded_weights sw(f, s.seed);
    // Used only for attn_compressor_kv, so two specs that differ just in comp_seed keep the same
    // seed for all other weights.
    seeded_weights cw(f, s.comp_seed);
    // 4 * 6 = 24, the output width of each hc fn tensor and the length of its base.
    const int64_t mix = HC * (HC + 2);
    auto listed = [](const std::vector<int32_t> & v, uint32_t il) {
        for (int32_t x : v) {
            if (x == (int32_t) il) {
                return true;
            }
        }
        return false;
    };
    sw.mat("token_embd.weight", {E, NV});
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, NV});
    if (L > 0) {
        // One table serves all Engram layers. A nonzero extra_rows makes its row count differ from
        // the end of the last head's range.
        sw.put("per_layer_token_embd.weight", {PDIM, R + s.extra_rows}, 1.0f, 0.0f);
    }
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t r = s.ratios[il];
        sw.vec(p + "attn_norm.weight", E);
        sw.bias(p + "attn_sinks.weight", NH);
        sw.mat(p + "attn_q_a.weight", {E, QR});
        sw.vec(p + "attn_q_a_norm.weight", QR);
        sw.mat(p + "attn_q_b.weight", {QR, DK * NH});
        // One projection of width DK serves both keys and values, matching the single key/value
        // head in the metadata.
        sw.mat(p + "attn_kv.weight", {E, DK});
        sw.vec(p + "attn_kv_a_norm.weight", DK);
        sw.mat(p + "attn_output_a.weight", {DK * NH / OG, OLR * OG});
        sw.mat(p + "attn_output_b.weight", {OLR * OG, E});
        for (const char * site : {"hc_attn_", "hc_ffn_"}) {
            sw.mat(p + site + "fn.weight", {E * HC, mix});
            sw.put(p + site + "base.weight", {mix}, 0.5f, 0.0f);
            sw.put(p + site + "scale.weight", {3}, 0.25f, 1.0f);
        }
        // A layer with ratio 0 gets no compressor even when listed, though the metadata still
        // names it as a source.
        if (listed(s.kv_sources, il) && r != 0) {
            cw.mat(p + "attn_compressor_kv.weight", {E, DK});
            sw.vec(p + "attn_compressor_norm.weight", DK);
            // By default layer 3 (ratio 2) gets a gate and layer 1 (ratio 1) does not.
            if (r > 1) {
                sw.mat(p + "attn_compressor_gate.weight", {E, DK});
            }
            sw.mat(p + "indexer.attn_k.weight", {DK, IK});
            sw.vec(p + "indexer.k_norm.weight", IK);
        }
        // Tested apart from the key sources: layer 4 by default gets indexer queries but no
        // compressor or indexer keys of its own.
        if (listed(s.idx_sources, il) && r != 0) {
            sw.mat(p + "indexer.attn_q_b.weight", {QR, IH * IK});
            sw.mat(p + "indexer.proj.weight", {E, IH});
        }
        bool ple = false;
        for (uint32_t l : s.ple_layers) {
            ple = ple || l == il;
        }
        if (ple) {
            // The input joins the rows of all e heads of one layer, 8 * 4 = 32; the output is 32 *
            // 5 = 160 wide.
            sw.mat(p + "engram_kv.weight", {PDIM * (int64_t) e, E * (HC + 1)});
            sw.put(p + "engram_gate.weight", {E, HC}, 1.0f, 0.0f);
        }
        sw.mat(p + "ffn_gate_inp.weight", {E, NEXP});
        sw.bias(p + "exp_probs_b.bias", NEXP);
        sw.vec(p + "ffn_norm.weight", E);
        sw.mat(p + "ffn_gate_exps.weight", {E, FFE, NEXP});
        sw.mat(p + "ffn_down_exps.weight", {FFE, E, NEXP});
        sw.mat(p + "ffn_up_exps.weight", {E, FFE, NEXP});
        sw.mat(p + "ffn_gate_shexp.weight", {E, FFE});
        sw.mat(p + "ffn_down_shexp.weight", {FFE, E});
        sw.mat(p + "ffn_up_shexp.weight", {E, FFE});
    }
    return f;
}

// Runtime settings for d41_context; tests override only the fields they exercise.
struct d41_ctx {
    uint32_t n_ctx = 512;
    uint32_t n_ubatch = 256;
    uint32_t n_seq_max = 1;
    bool flash = false;
    bool f16_cache = false;
    bool embeddings = false;
    nabla_backend_sched_eval_callback cb_eval = nullptr;
    void * cb_eval_user_data = nullptr;
};

// Creates a context on m. n_batch equals n_ctx, so batch size does not limit a prompt that fits
// the context, while n_ubatch can still split it. Both cache types follow f16_cache.
inline arch_context_ptr d41_context(tarn_model * m, const d41_ctx & o) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = o.n_ctx;
    p.n_batch = o.n_ctx;
    p.n_ubatch = o.n_ubatch;
    p.n_seq_max = o.n_seq_max;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = o.f16_cache ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    p.type_v = p.type_k;
    p.flash_attn_type = o.flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.embeddings = o.embeddings;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    // Must be declared before the init call so that it is alive while the context is being
    // created.
    tarn_log_capture quiet;
    return arch_context_ptr(tarn_init_from_model(m, p));
}

// Deterministic prompt starting 11, 48, 21. As 37 is odd and NV is 64, the first 64 tokens are all
// different and the sequence then repeats, so long prompts also contain the tokens without a
// mapped id.
inline std::vector<int32_t> d41_tokens(size_t n) {
    std::vector<int32_t> t(n);
    for (size_t i = 0; i < n; i++) {
        t[i] = (int32_t) ((i * 37 + 11) % NV);
    }
    return t;
}

// Splits n into chunk sizes of at most by, the last taking the remainder: 10 by 4 gives 4, 4, 2.
// Zero n gives an empty list; by must be positive or the loop never advances.
inline std::vector<size_t> d41_chunks(size_t n, size_t by) {
    std::vector<size_t> s;
    for (size_t at = 0; at < n; at += by) {
        s.push_back(std::min(by, n - at));
    }
    return s;
}

}   // namespace d41_test
