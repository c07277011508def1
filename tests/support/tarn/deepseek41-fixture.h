// deepseek41 test files: a tiny model file with compressed key sources of ratios 1 and 2, layers
// reusing their sources, an optional candidate-block stage and optional Engram layers, and its
// contexts.
#pragma once

#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "tarn-log-capture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace d41_test {

using namespace tarn_test;

inline const std::string A = "deepseek41";
// deepseek4's tiny geometry (its layer weight writers serve here too) with 32-wide indexer keys
constexpr int64_t E = d4_test::E, NH = d4_test::NH, DK = d4_test::DK, NROT = d4_test::NROT, QR = d4_test::QR;
constexpr int64_t OG = d4_test::OG, OLR = d4_test::OLR, IK = 32, IH = d4_test::IH;
constexpr int64_t NEXP = d4_test::NEXP, NUSED = d4_test::NUSED, FFE = d4_test::FFE, NV = d4_test::NV, HC = d4_test::HC;
// Width of one row of the Engram table.
constexpr int64_t PDIM = 8;

struct d41_spec {
    // 0: window only; 1 and 3 own their compressors and indexers; 2 reuses layer 1; 4 indexes over
    // layer 3's entries within the candidate blocks of layer 3; 5 reuses 3 and 4.
    std::vector<uint32_t> ratios = {0, 1, 1, 2, 2, 2};
    // A listed layer gets compressor and indexer key tensors only if its ratio is not 0.
    std::vector<int32_t> kv_sources = {1, 3};
    // Layer 4 is listed here but not in kv_sources, so it has indexer query tensors and no
    // compressor of its own.
    std::vector<int32_t> idx_sources = {1, 3, 4};
    uint32_t top_k = 4;
    int32_t cand_src = 3;   // -2: the key absent
    uint32_t cand_top_k_blocks = 2;
    uint32_t cand_block_size = 3;
    bool cand_keys = true;   // write the two candidate sizes
    std::vector<uint32_t> ple_layers = {1, 4};
    uint32_t ngram = 3;
    uint32_t heads_per_ngram = 2;
    // Zero or more is written as given, so a test can make the list too short or too long.
    int64_t n_mult = -1;      // multipliers written (-1: ngram per Engram layer)
    int64_t n_heads = -1;     // offsets and bucket counts written (-1: as many as the heads need)
    int64_t extra_rows = 0;   // Engram table rows beyond the heads' ranges (negative: too few)
    uint32_t n_swa = 8;
    uint32_t seed = 7;
    uint32_t comp_seed = 13;   // the compressors' key projections draw from their own stream
};

// Bucket count of Engram head j.
inline uint32_t d41_buckets(size_t j) { return (uint32_t) (5 + 2 * j); }

// The product wraps modulo 2^64, as unsigned arithmetic allows; this happens from j = 1 on.
inline uint64_t d41_mult(size_t j) { return UINT64_C(0x9E3779B97F4A7C15) * (j + 1) + 12345; }

// Mapped id of each token: a few map to -1 (no mapped id).
inline std::vector<int32_t> d41_token_map() {
    std::vector<int32_t> m;
    for (int64_t t = 0; t < NV; t++) {
        // Tokens 5, 18, 31, 44 and 57 have no mapped id. The others fall in 0 to 49, so some share
        // an id: tokens 0 and 50 both map to 3.
        m.push_back(t % 13 == 5 ? -1 : (int32_t) ((t * 7 + 3) % 50));
    }
    return m;
}

// Writes the keys through deepseek4's writer and then adds those of this architecture. The Engram
// keys must be built before the tensors, because they determine the row count of the table.
inline arch_fixture d41_fixture(const d41_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const uint32_t n_layer = (uint32_t) s.ratios.size();
    // Fields not set below keep the deepseek4 defaults, among them n_hash = 0, so no layer needs a
    // token table.
    d4_test::d4_keys k;
    k.arch = A;
    k.n_layer = n_layer;
    k.n_swa = s.n_swa;
    k.idx_key = IK;
    k.top_k = s.top_k;
    k.ratios = s.ratios;
    d4_test::d4_write_keys(w, k);
    w.add_arr(A + ".attention.kv_source_layers", s.kv_sources);
    w.add_arr(A + ".attention.indexer.source_layers", s.idx_sources);
    if (s.cand_src != -2) {
        w.add_i32(A + ".attention.indexer.candidate_source_layer", s.cand_src);
    }
    if (s.cand_keys) {
        w.add_u32(A + ".attention.indexer.candidate_top_k_blocks", s.cand_top_k_blocks);
        w.add_u32(A + ".attention.indexer.candidate_block_size", s.cand_block_size);
    }
    const size_t L = s.ple_layers.size();
    // Heads per Engram layer: (3 - 1) * 2 = 4 with the defaults, one set for each n-gram length
    // from 2 up.
    const size_t e = (size_t) (s.ngram - 1) * s.heads_per_ngram;
    int64_t R = 0;
    if (L > 0) {
        w.add_arr(A + ".ple.layers", s.ple_layers);
        w.add_u32(A + ".ple.ngram_size", s.ngram);
        w.add_u32(A + ".ple.heads_per_ngram", s.heads_per_ngram);
        w.add_u32(A + ".embedding_length_per_layer_input", (uint32_t) PDIM);
        std::vector<uint64_t> mult, offs, sizes;
        const size_t n_mult = s.n_mult < 0 ? s.ngram * L : (size_t) s.n_mult;
        const size_t n_heads = s.n_heads < 0 ? e * L : (size_t) s.n_heads;
        for (size_t j = 0; j < n_mult; j++) {
            mult.push_back(d41_mult(j));
        }
        for (size_t j = 0; j < n_heads; j++) {
            // R is the running row total, so each head's range starts where the previous one ends:
            // offsets 0, 5, 12, 21 and so on. The default 2 layers of 4 heads end at 96 rows.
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
    seeded_weights cw(f, s.comp_seed);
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
        // R follows the number of heads actually written, so extra_rows alone makes the table
        // disagree with the ranges.
        sw.put("per_layer_token_embd.weight", {PDIM, R + s.extra_rows}, 1.0f, 0.0f);
    }
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t r = s.ratios[il];
        d4_test::d4_attention_weights(sw, p);
        if (listed(s.kv_sources, il) && r != 0) {
            cw.mat(p + "attn_compressor_kv.weight", {E, DK});
            sw.vec(p + "attn_compressor_norm.weight", DK);
            // At ratio 1 a group holds one token, so there is nothing to weigh and no gate is
            // written.
            if (r > 1) {
                sw.mat(p + "attn_compressor_gate.weight", {E, DK});
            }
            // The indexer keys are projected from the 32-wide compressed rows, so this tensor
            // belongs to the layer owning the compressor.
            sw.mat(p + "indexer.attn_k.weight", {DK, IK});
            sw.vec(p + "indexer.k_norm.weight", IK);
        }
        // Query side of the indexer, written apart from the key side so that a layer can search
        // another layer's entries.
        if (listed(s.idx_sources, il) && r != 0) {
            sw.mat(p + "indexer.attn_q_b.weight", {QR, IH * IK});
            sw.mat(p + "indexer.proj.weight", {E, IH});
        }
        bool ple = false;
        for (uint32_t l : s.ple_layers) {
            ple = ple || l == il;
        }
        if (ple) {
            // Takes the rows of all the layer's heads joined, 8 * 4 = 32 values, and gives 32 * 5
            // = 160, one E-wide part more than there are streams.
            sw.mat(p + "engram_kv.weight", {PDIM * (int64_t) e, E * (HC + 1)});
            sw.put(p + "engram_gate.weight", {E, HC}, 1.0f, 0.0f);
        }
        sw.mat(p + "ffn_gate_inp.weight", {E, NEXP});
        sw.bias(p + "exp_probs_b.bias", NEXP);
        d4_test::d4_expert_weights(sw, p);
    }
    return f;
}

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

inline arch_context_ptr d41_context(tarn_model * m, const d41_ctx & o) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = o.n_ctx;
    // A batch may fill the whole context, so a test can submit its full prompt in one call and let
    // n_ubatch split it.
    p.n_batch = o.n_ctx;
    p.n_ubatch = o.n_ubatch;
    p.n_seq_max = o.n_seq_max;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = o.f16_cache ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    // Keys and values share one type, since a single row serves as both.
    p.type_v = p.type_k;
    p.flash_attn_type = o.flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    p.embeddings = o.embeddings;
    p.cb_eval = o.cb_eval;
    p.cb_eval_user_data = o.cb_eval_user_data;
    // Stays alive until the context has been created, which keeps the creation messages off the
    // test output; they are dropped here.
    tarn_log_capture quiet;
    return arch_context_ptr(tarn_init_from_model(m, p));
}

inline std::vector<int32_t> d41_tokens(size_t n) {
    std::vector<int32_t> t(n);
    for (size_t i = 0; i < n; i++) {
        // Gives 11, 48, 21 and so on. 37 is odd and NV is 64, so the first 64 tokens are all
        // different.
        t[i] = (int32_t) ((i * 37 + 11) % NV);
    }
    return t;
}

// Splits n into pieces of by with the remainder last: 10 by 4 gives 4, 4, 2, and n = 0 gives an
// empty list. by must be above 0, or the loop would not advance.
inline std::vector<size_t> d41_chunks(size_t n, size_t by) {
    std::vector<size_t> s;
    for (size_t at = 0; at < n; at += by) {
        s.push_back(std::min(by, n - at));
    }
    return s;
}

}   // namespace d41_test
