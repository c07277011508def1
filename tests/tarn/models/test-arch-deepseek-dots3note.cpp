// dots3note: windowed latent-attention layers with widths of their own beside full layers that
// attend through the lightning indexer, sigmoid head gates and a normed rotary key part, against a
// double-precision reference of dense latent attention (a top-k at least the cache size selects
// every position); the indexer runs on full layers only; a closed gate removes its head; the load
// refusals and the scale warning of the plain products.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Eight ids, all below V because each one indexes a row of the embedding table. Eight positions
// are also more than N_SWA, so the windowed layer really drops keys, and more than the top-k of 2
// that the sparse case uses.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

using row_t = std::vector<double>;

// ROT has to be even, since rope turns values in pairs, and smaller than both key head widths,
// since hk - ROT is the size of a tensor dimension.
constexpr int64_t E = 32, V = 64, H = 4, LQ = 16, ROT = 8, FF = 48, X = 4, XU = 2, FE = 16, HI = 2, DI = 64;
// A window of 3 lets position t attend to t, t - 1 and t - 2.
constexpr uint32_t N_LAYER = 3, N_SWA = 3;
constexpr float EPS = 1e-6f, BASE = 10000.0f, BASE_SWA = 5000.0f;

// Latent widths of a layer kind: rank, key head width (rotary part included), value head width.
struct widths {
    // hk - ROT is the part of a key head without rotation: 12 - 8 = 4 on full layers and 10 - 8 =
    // 2 on the windowed one.
    int64_t kv, hk, hv;
};
const widths FULL = {16, 12, 8};
const widths WINDOW = {8, 10, 6};

// Must match the sliding_window_pattern array that make_file writes; the reference picks its
// widths, rope base and mask from this function, not from the file.
bool is_swa(uint32_t il) { return il == 1; }
bool is_moe(uint32_t il) { return il >= 1; }
widths widths_of(uint32_t il) { return is_swa(il) ? WINDOW : FULL; }

// The file: layer 0 full and dense, layer 1 windowed with experts, layer 2 full with experts.
// `edit` may change a weight before it is written.
struct file_options {
    // Equal to the context length written below, so by default the selection covers every position
    // and dense attention is a valid reference.
    uint32_t top_k = 256;
    // Drives both the metadata array and which layers get indexer tensors, so a changed value
    // still gives a file that agrees with itself and only contradicts the window pattern.
    std::vector<bool> indexer_types = {true, false, true};
    // Changes the metadata value only; the tensors keep the widths of FULL.
    uint32_t key_length_mla = FULL.hk;
    bool output_scale = false;
    bool nextn = false;   // one next-n layer after the trunk
    // Keyed by full tensor name. An edit runs after the tensor's random draw, so it leaves the
    // values of every other tensor unchanged, and two files that differ only in edits can be
    // compared directly.
    std::map<std::string, std::function<void(std::vector<float> &)>> edit;
};

arch_fixture make_file(const file_options & o) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "dots3note";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    // The block count includes the next-n layer, so the trunk is the block count less
    // nextn_predict_layers.
    w.add_u32(a + ".block_count", N_LAYER + (o.nextn ? 1 : 0));
    if (o.nextn) {
        w.add_u32(a + ".nextn_predict_layers", 1);
    }
    w.add_u32(a + ".attention.head_count", H);
    w.add_u32(a + ".attention.head_count_kv", 1);
    // Attention runs on the latent itself, so the key width is the latent rank plus the rotary
    // part: 16 + 8 = 24 on full layers and 8 + 8 = 16 on windowed ones. The value width is the
    // rank alone.
    w.add_u32(a + ".attention.key_length", FULL.kv + ROT);
    w.add_u32(a + ".attention.value_length", FULL.kv);
    w.add_u32(a + ".attention.key_length_swa", WINDOW.kv + ROT);
    w.add_u32(a + ".attention.value_length_swa", WINDOW.kv);
    w.add_u32(a + ".rope.dimension_count", ROT);
    w.add_f32(a + ".rope.freq_base", BASE);
    w.add_f32(a + ".rope.freq_base_swa", BASE_SWA);
    w.add_u32(a + ".feed_forward_length", FF);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", EPS);
    w.add_u32(a + ".attention.q_lora_rank", LQ);
    w.add_u32(a + ".attention.kv_lora_rank", FULL.kv);
    w.add_u32(a + ".attention.key_length_mla", o.key_length_mla);
    w.add_u32(a + ".attention.value_length_mla", FULL.hv);
    w.add_u32(a + ".attention.kv_lora_rank_swa", WINDOW.kv);
    w.add_u32(a + ".attention.key_length_mla_swa", WINDOW.hk);
    w.add_u32(a + ".attention.value_length_mla_swa", WINDOW.hv);
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_u32(a + ".expert_count", X);
    w.add_u32(a + ".expert_used_count", XU);
    w.add_u32(a + ".expert_feed_forward_length", FE);
    w.add_u32(a + ".expert_shared_count", 1);
    w.add_u32(a + ".expert_gating_func", 2);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    w.add_arr(a + ".attention.sliding_window_pattern", std::vector<bool>{false, true, false});
    w.add_u32(a + ".attention.indexer.head_count", HI);
    w.add_u32(a + ".attention.indexer.key_length", DI);
    w.add_u32(a + ".attention.indexer.top_k", o.top_k);
    w.add_arr(a + ".attention.indexer.types", o.indexer_types);
    add_test_vocab(w, V);

    // The seed is fixed and tensors draw in the order of the put calls. Options that add no
    // tensors, such as top_k, therefore give identical weights, and the next-n layer draws last so
    // that the trunk keeps its values.
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    auto put = [&](const std::string & name, const std::vector<int64_t> & ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        // Applied before both the write and the copy into f.weights, so the reference computes
        // with the edited values too.
        auto e = o.edit.find(name);
        if (e != o.edit.end()) {
            e->second(v);
        }
        w.add_tensor_f32(name, ne, v);
        // The move empties v, so it has to come after the tensor is written.
        f.weights[name] = std::move(v);
    };
    auto mat = [&](const std::string & name, const std::vector<int64_t> & ne) {
        // ne[0] is the input width of the product; dividing by its root keeps the size of the
        // outputs about the same whatever the width.
        put(name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f);
    };
    // Norm weights fall between 0.75 and 1.25, so they never flip a sign or wipe out a value.
    auto vec = [&](const std::string & name, int64_t n) { put(name, {n}, 0.25f, 1.0f); };
    put("token_embd.weight", {E, V}, 1.0f, 0.0f);
    vec("output_norm.weight", E);
    mat("output.weight", {E, V});
    if (o.output_scale) {
        // Written without put: it takes no random draw and is absent from f.weights, so the
        // reference ignores it. The value is 1, so the warning the test expects cannot depend on
        // the scale changing anything.
        w.add_tensor_f32("output.scale", {1}, {1.0f});
    }
    for (uint32_t il = 0; il < N_LAYER + (o.nextn ? 1 : 0); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const bool nextn = il >= N_LAYER;
        // The next-n layer has index 3, past the window pattern, and is given the window widths
        // explicitly; is_swa would call it full.
        const widths k = nextn ? WINDOW : widths_of(il);
        vec(p + "attn_norm.weight", E);
        vec(p + "attn_q_a_norm.weight", LQ);
        vec(p + "attn_kv_a_norm.weight", k.kv);
        vec(p + "attn_k_norm.weight", ROT);
        mat(p + "attn_q_a.weight", {E, LQ});
        mat(p + "attn_q_b.weight", {LQ, k.hk * H});
        // One product yields both key parts: the first k.kv outputs are the latent and the last
        // ROT are the rotary key. The reference splits it at the same place.
        mat(p + "attn_kv_a_mqa.weight", {E, ROT + k.kv});
        // Stored with the key head width as the fastest dimension, so a product with it maps a
        // query head onto the latent instead of expanding the latent into keys.
        put(p + "attn_k_b.weight", {k.hk - ROT, k.kv, H}, 1.0f / std::sqrt((float) (k.hk - ROT)), 0.0f);
        put(p + "attn_v_b.weight", {k.kv, k.hv, H}, 1.0f / std::sqrt((float) k.kv), 0.0f);
        mat(p + "attn_output.weight", {k.hv * H, E});
        mat(p + "attn_gate.weight", {E, H});
        vec(p + "ffn_norm.weight", E);
        // The size check covers the next-n layer, whose index lies past the end of the default
        // three entries; it gets no indexer tensors.
        if (il < o.indexer_types.size() && o.indexer_types[il]) {
            vec(p + "indexer.k_norm.weight", DI);
            put(p + "indexer.k_norm.bias", {DI}, 0.1f, 0.0f);
            mat(p + "indexer.proj.weight", {E, HI});
            mat(p + "indexer.attn_k.weight", {E, DI});
            mat(p + "indexer.attn_q_b.weight", {LQ, HI * DI});
        }
        // is_moe is true for index 3 as well, so the next-n layer has to be excluded here to get
        // its dense block.
        if (is_moe(il) && !nextn) {
            put(p + "ffn_gate_inp.weight", {E, X}, 1.0f / std::sqrt((float) E), 0.0f);
            put(p + "exp_probs_b.bias", {X}, 0.5f, 0.0f);
            put(p + "ffn_gate_exps.weight", {E, FE, X}, 1.0f / std::sqrt((float) E), 0.0f);
            put(p + "ffn_down_exps.weight", {FE, E, X}, 1.0f / std::sqrt((float) FE), 0.0f);
            put(p + "ffn_up_exps.weight", {E, FE, X}, 1.0f / std::sqrt((float) E), 0.0f);
            mat(p + "ffn_gate_shexp.weight", {E, FE});
            mat(p + "ffn_down_shexp.weight", {FE, E});
            mat(p + "ffn_up_shexp.weight", {E, FE});
        } else {
            mat(p + "ffn_gate.weight", {E, FF});
            mat(p + "ffn_down.weight", {FF, E});
            mat(p + "ffn_up.weight", {E, FF});
        }
        if (nextn) {
            mat(p + "nextn.eh_proj.weight", {2 * E, E});
            vec(p + "nextn.enorm.weight", E);
            vec(p + "nextn.hnorm.weight", E);
            put(p + "nextn.embed_tokens.weight", {E, V}, 1.0f, 0.0f);
            vec(p + "nextn.shared_head_norm.weight", E);
        }
    }
    return f;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

row_t rms(const row_t & x, const std::vector<float> & w) { return ref_rms_norm(x, w, EPS); }

row_t part(const row_t & x, size_t from, size_t n) { return row_t(x.begin() + from, x.begin() + from + n); }

// Adjacent pairs rotate by pos * base^(-2i/n).
void rope(double * x, int32_t pos, double base) {
    for (int64_t i = 0; i < ROT / 2; i++) {
        // With base 10000 and ROT 8, pair 0 turns by 1 radian per position and pair 1 by
        // 10000^(-1/4) = 0.1. Position 0 leaves the values as they are.
        const double th = pos * std::pow(base, -2.0 * i / ROT);
        // Both old values are copied first because each new value needs the two of them.
        const double a = x[2 * i], b = x[2 * i + 1];
        x[2 * i] = a * std::cos(th) - b * std::sin(th);
        x[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

row_t swiglu(const std::vector<float> & g, const std::vector<float> & u, const std::vector<float> & d,
             const row_t & x) {
    row_t a = ref_matvec(g, x);
    const row_t b = ref_matvec(u, x);
    for (size_t i = 0; i < a.size(); i++) {
        // a * sigmoid(a) is the SiLU activation of the gate branch; it multiplies the up branch
        // value by value before the down projection.
        a[i] = a[i] * sigmoid(a[i]) * b[i];
    }
    return ref_matvec(d, a);
}

// Dense latent attention of every layer (causal, windowed on the windowed layer), gates, experts.
std::vector<row_t> reference_logits(const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    std::vector<row_t> x;
    for (int32_t t : tokens) {
        x.push_back(part(row_t(f.at("token_embd.weight").begin(), f.at("token_embd.weight").end()), (size_t) t * E, E));
    }
    for (uint32_t il = 0; il < N_LAYER; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const widths k = widths_of(il);
        const int64_t nope = k.hk - ROT;
        const double base = is_swa(il) ? BASE_SWA : BASE;
        std::vector<row_t> a(n), qa(n), qp(n), kv(n), kp(n);   // qa: absorbed queries, qp: rotary query parts
        for (size_t t = 0; t < n; t++) {
            // The normed input is kept for every position because the head gates below read it
            // again, not the raw x.
            a[t] = rms(x[t], f.at(p + "attn_norm.weight"));
            const row_t qr = rms(ref_matvec(f.at(p + "attn_q_a.weight"), a[t]), f.at(p + "attn_q_a_norm.weight"));
            const row_t q = ref_matvec(f.at(p + "attn_q_b.weight"), qr);
            const row_t kvpe = ref_matvec(f.at(p + "attn_kv_a_mqa.weight"), a[t]);
            kv[t] = rms(part(kvpe, 0, k.kv), f.at(p + "attn_kv_a_norm.weight"));
            kp[t] = rms(part(kvpe, k.kv, ROT), f.at(p + "attn_k_norm.weight"));
            // Rotation comes after the norm. The norm weights differ per value, so swapping the
            // two steps would give another key.
            rope(kp[t].data(), (int32_t) t, base);
            const std::vector<float> & wk = f.at(p + "attn_k_b.weight");
            for (int64_t h = 0; h < H; h++) {
                // Each query head holds its plain part first and its rotary part last, so the
                // rotary part of head h starts at h * hk + nope.
                row_t pe = part(q, h * k.hk + nope, ROT);
                rope(pe.data(), (int32_t) t, base);
                qp[t].insert(qp[t].end(), pe.begin(), pe.end());
                for (int64_t r = 0; r < k.kv; r++) {
                    double s = 0.0;
                    for (int64_t i = 0; i < nope; i++) {
                        // Folds the key expansion into the query: q · (W c) equals (Wᵀ q) · c, so
                        // the scores can use the latent directly. On a full layer h = 1, r = 2, i
                        // = 3 reads wk[(16 + 2) * 4 + 3] = wk[75].
                        s += wk[(h * k.kv + r) * nope + i] * q[h * k.hk + i];
                    }
                    qa[t].push_back(s);
                }
            }
        }
        std::vector<row_t> out(n);
        for (size_t t = 0; t < n; t++) {
            const row_t g = ref_matvec(f.at(p + "attn_gate.weight"), a[t]);
            const std::vector<float> & wv = f.at(p + "attn_v_b.weight");
            row_t heads;
            for (int64_t h = 0; h < H; h++) {
                // Positions the window skips keep minus infinity, which exp turns into weight 0.
                // Position t itself is never skipped, so mx is finite and the sum is at least 1.
                std::vector<double> sc(t + 1, -INFINITY);
                double mx = -INFINITY;
                for (size_t j = 0; j <= t; j++) {
                    // At t = 5 the distances 0, 1 and 2 stay, so positions 3, 4 and 5 are seen.
                    if (is_swa(il) && t - j >= N_SWA) {
                        continue;
                    }
                    double s = 0.0;
                    for (int64_t r = 0; r < k.kv; r++) {
                        // The latent and the rotary key carry no head index: all heads share one
                        // key per position and differ only in their queries.
                        s += qa[t][h * k.kv + r] * kv[j][r];
                    }
                    for (int64_t i = 0; i < ROT; i++) {
                        s += qp[t][h * ROT + i] * kp[j][i];
                    }
                    // The scale uses the key head width before folding, 12 on full layers, not the
                    // 24 values the folded query and key have.
                    sc[j] = s / std::sqrt((double) k.hk);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & s : sc) {
                    // Subtracting the largest score makes the largest exponent 0, so exp cannot
                    // overflow; the ratio to the sum is unchanged.
                    s = std::exp(s - mx);
                    sum += s;
                }
                row_t o(k.kv, 0.0);
                for (size_t j = 0; j <= t; j++) {
                    for (int64_t r = 0; r < k.kv; r++) {
                        // The average is taken over latents, and the value expansion follows once
                        // per head. The expansion is linear, so this equals expanding every
                        // position first.
                        o[r] += sc[j] / sum * kv[j][r];
                    }
                }
                for (int64_t c = 0; c < k.hv; c++) {
                    double s = 0.0;
                    for (int64_t r = 0; r < k.kv; r++) {
                        s += wv[(h * k.hv + c) * k.kv + r] * o[r];
                    }
                    // One gate value scales the whole head, and it acts before the output
                    // projection mixes the heads together.
                    heads.push_back(s * sigmoid(g[h]));
                }
            }
            const row_t attn = ref_matvec(f.at(p + "attn_output.weight"), heads);
            row_t h1 = x[t];
            for (int64_t i = 0; i < E; i++) {
                h1[i] += attn[i];
            }
            const row_t fn = rms(h1, f.at(p + "ffn_norm.weight"));
            row_t ffn;
            if (!is_moe(il)) {
                ffn = swiglu(f.at(p + "ffn_gate.weight"), f.at(p + "ffn_up.weight"), f.at(p + "ffn_down.weight"), fn);
            } else {
                const row_t lg = ref_matvec(f.at(p + "ffn_gate_inp.weight"), fn);
                const std::vector<float> & bias = f.at(p + "exp_probs_b.bias");
                std::vector<size_t> ids(X);
                std::iota(ids.begin(), ids.end(), 0);
                std::sort(ids.begin(), ids.end(),
                          [&](size_t l, size_t r) { return sigmoid(lg[l]) + bias[l] > sigmoid(lg[r]) + bias[r]; });
                double wsum = 0.0;
                for (int64_t i = 0; i < XU; i++) {
                    wsum += sigmoid(lg[ids[i]]);
                }
                // The shared expert starts the sum with weight 1, outside the normalisation over
                // the chosen experts.
                ffn = swiglu(f.at(p + "ffn_gate_shexp.weight"), f.at(p + "ffn_up_shexp.weight"),
                             f.at(p + "ffn_down_shexp.weight"), fn);
                for (int64_t i = 0; i < XU; i++) {
                    const size_t e = ids[i];
                    auto slice = [&](const std::string & name) {
                        const std::vector<float> & all = f.at(p + name);
                        // Each expert fills E * FE = 512 values, so expert 2 spans 1024 to 1535.
                        // The down matrix has its two dimensions swapped but the same size, so one
                        // slice serves all three.
                        return std::vector<float>(all.begin() + e * E * FE, all.begin() + (e + 1) * E * FE);
                    };
                    const row_t y = swiglu(slice("ffn_gate_exps.weight"), slice("ffn_up_exps.weight"),
                                           slice("ffn_down_exps.weight"), fn);
                    for (int64_t c = 0; c < E; c++) {
                        // Dividing by wsum makes the weights of the XU chosen experts add up to 1.
                        ffn[c] += sigmoid(lg[e]) / wsum * y[c];
                    }
                }
            }
            out[t] = h1;
            for (int64_t i = 0; i < E; i++) {
                out[t][i] += ffn[i];
            }
        }
        // Replaced only once every position is done, since later positions attend to this layer's
        // inputs, not its outputs.
        x = out;
    }
    std::vector<row_t> logits;
    for (const row_t & r : x) {
        logits.push_back(ref_matvec(f.at("output.weight"), rms(r, f.at("output_norm.weight"))));
    }
    return logits;
}

}   // namespace

// One micro-batch, 3 + 5 and single tokens give equal, finite logits; with a top-k at least the
// cache size they are those of dense latent attention; a top-k of 2 changes them.
TEST(ArchDots3note, TopKAtLeastCacheEqualsDenseAttention) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_fixture f = make_file({});
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "dots3note", &log);
    ASSERT_NE(model, nullptr) << log;
    EXPECT_TRUE(model->hparams.is_swa(1));
    EXPECT_FALSE(model->hparams.is_swa(2));
    const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, V);
    ASSERT_EQ(rows.size(), TOKENS.size());
    for (const auto & r : rows) {
        for (float v : r) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    const std::vector<row_t> ref = reference_logits(f, TOKENS);
    // The margin covers float arithmetic in the model against doubles in the reference.
    EXPECT_LT(max_abs_diff(rows, ref), 2e-4);

    file_options sparse;
    sparse.top_k = 2;
    // Only top_k differs, so the weights are the same and ref still describes the dense result for
    // this file.
    const arch_fixture g = make_file(sparse);
    arch_model_ptr sparse_model = load_arch_fixture_quiet(g, dir, "dots3note-sparse");
    ASSERT_NE(sparse_model, nullptr);
    const std::vector<std::vector<float>> sparse_rows = expect_split_invariant(sparse_model.get(), TOKENS, V);
    ASSERT_EQ(sparse_rows.size(), TOKENS.size());
    // the first two tokens see at most two positions either way
    EXPECT_LT(max_abs_diff({sparse_rows[0], sparse_rows[1]}, std::vector<row_t>{ref[0], ref[1]}), 2e-4);
    EXPECT_GT(max_abs_diff(sparse_rows, ref), 1e-3);
}

// The indexer runs on the full layers only; the windowed layer uses its own latent widths.
TEST(ArchDots3note, WindowedLayersNeverRunTheIndexer) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(make_file({}), dir, "dots3note-names");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, V).size(), TOKENS.size());
    for (uint32_t il = 0; il < N_LAYER; il++) {
        SCOPED_TRACE(il);
        const std::string s = "-" + std::to_string(il);
        EXPECT_EQ(log.saw("indexer_score" + s), !is_swa(il));
        EXPECT_EQ(log.saw("top_k" + s), !is_swa(il));
        // Presence is asserted before indexing, because looking up a missing name in a map would
        // create an empty entry that the next line reads.
        ASSERT_EQ(log.shapes.count("Kcur" + s), 1u);
        // Expected widths are 24, 16 and 24: the latent rank plus the rotary part, not the key
        // head width.
        EXPECT_EQ(log.shapes["Kcur" + s][0], widths_of(il).kv + ROT);
        ASSERT_EQ(log.shapes.count("attn_gated" + s), 1u);
        EXPECT_EQ(log.shapes["attn_gated" + s][0], widths_of(il).hv);
    }
}

// A head whose gate logit is very negative contributes nothing: with every token row positive in
// its first value, a gate row of -1e4 on that value closes head 1 of layer 0, which gives the
// logits of the same model with head 1's output columns zeroed.
TEST(ArchDots3note, ClosedGateRemovesItsHead) {
    real_kv_cache_class kv;
    model_dir dir;
    const int64_t hv = FULL.hv;
    auto positive_rows = [](std::vector<float> & v) {
        for (int64_t t = 0; t < V; t++) {
            // The first value of each token row ends up between 1 and 2 while the others stay
            // within -1 and 1, so it is at least the root mean square of its row.
            v[(size_t) (t * E)] = 1.0f + std::fabs(v[(size_t) (t * E)]);
        }
    };
    file_options closed;
    closed.edit["token_embd.weight"] = positive_rows;
    // The weight becomes at least 0.75 + 0.5 = 1.25, so the normed first value is about 1.25 or
    // more and the closed gate's logit is about -12500 or lower; its sigmoid is practically 0.
    closed.edit["blk.0.attn_norm.weight"] = [](std::vector<float> & v) { v[0] = std::fabs(v[0]) + 0.5f; };
    closed.edit["blk.0.attn_gate.weight"] = [](std::vector<float> & v) {
        for (int64_t i = 0; i < E; i++) {
            // Row 1 of the gate matrix belongs to head 1. Zeroing the other columns leaves the
            // logit to the first value alone, whose sign is known.
            v[(size_t) (1 * E + i)] = i == 0 ? -1e4f : 0.0f;
        }
    };
    // Starts as a copy to keep the token and norm edits, so the variants differ only in how head 1
    // is treated.
    file_options dropped = closed;
    dropped.edit["blk.0.attn_gate.weight"] = [](std::vector<float> & v) {
        for (int64_t i = 0; i < E; i++) {
            // A zero row gives logit 0 and a gate of 0.5: the head is half open, and only the
            // zeroed output columns below remove it.
            v[(size_t) (1 * E + i)] = 0.0f;
        }
    };
    dropped.edit["blk.0.attn_output.weight"] = [hv](std::vector<float> & v) {
        for (int64_t o = 0; o < E; o++) {
            for (int64_t c = 0; c < hv; c++) {
                // Each output row has hv * H = 32 columns, of which head 1 owns 8 to 15; row 2 is
                // cleared from index 2 * 32 + 8 = 72 to 79.
                v[(size_t) (o * hv * H + 1 * hv + c)] = 0.0f;
            }
        }
    };
    file_options open = dropped;
    // Brings back the drawn output columns while the gate stays at 0.5, so this variant differs
    // from dropped by head 1's contribution alone.
    open.edit.erase("blk.0.attn_output.weight");
    std::vector<std::vector<float>> runs[3];
    const file_options * opts[3] = {&closed, &dropped, &open};
    for (int k = 0; k < 3; k++) {
        arch_model_ptr model = load_arch_fixture_quiet(make_file(*opts[k]), dir, "dots3note-gate");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, V);
        ASSERT_EQ(runs[k].size(), TOKENS.size());
    }
    // Without the second comparison the first could pass for a head that never affected the
    // logits.
    EXPECT_LT(max_abs_diff(runs[0], runs[1]), 1e-5);
    EXPECT_GT(max_abs_diff(runs[2], runs[1]), 1e-3);   // the head did contribute when open
}

// Load refusals: a file that is not latent attention, and indexer types that disagree with the
// window pattern (either way); a scaled output weight is warned about (the head is a plain product).
TEST(ArchDots3note, LoadRefusalsAndScaleWarning) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        file_options o;
        const char * error;
    };
    file_options not_mla;
    not_mla.key_length_mla = 0;
    file_options full_without_indexer;
    // Layer 2 is full in the window pattern but has no indexer here; the next case does the
    // reverse on layer 1.
    full_without_indexer.indexer_types = {true, false, false};
    file_options window_with_indexer;
    window_with_indexer.indexer_types = {true, true, true};
    const row rows[] = {
        {"not MLA", not_mla, "DOTS3NOTE architecture requires MLA"},
        {"full layer without indexer", full_without_indexer, "layer 2: dots3note.attention.indexer.types and"},
        {"windowed layer with indexer", window_with_indexer, "layer 1: dots3note.attention.indexer.types and"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_file(r.o), dir, "dots3note-bad", &log), nullptr);
        // A null model alone could come from some other failure, so the log must also hold the
        // expected message; for the indexer cases that includes the layer number.
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    for (bool scaled : {false, true}) {
        file_options o;
        o.output_scale = scaled;
        std::string log;
        EXPECT_NE(load_arch_fixture_quiet(make_file(o), dir, "dots3note-scale", &log), nullptr) << log;
        // Checked both ways: the warning appears with the scale tensor and stays absent without
        // it.
        EXPECT_EQ(log.find("multiplies those weights without them") != std::string::npos, scaled) << log;
    }
}

// A next-n layer (window widths, dense block) loads, skipped or in memory, and leaves the trunk's
// logits as they are.
TEST(ArchDots3note, NextnLayerLoadsUnused) {
    real_kv_cache_class kv;
    model_dir dir;
    const arch_fixture plain = make_file({});
    file_options o;
    o.nextn = true;
    const arch_fixture with = make_file(o);
    // Computed from the plain file, yet valid for both, because the extra layer's weights are
    // drawn after all trunk weights.
    const std::vector<row_t> ref = reference_logits(plain, TOKENS);
    for (bool load_nextn : {false, true}) {
        SCOPED_TRACE(load_nextn ? "loaded" : "skipped");
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(with, dir, "dots3note-nextn", &log, load_nextn);
        ASSERT_NE(model, nullptr) << log;
        // The file declares four blocks, but the trunk count must stay at three whether or not the
        // next-n tensors are loaded.
        EXPECT_EQ(model->hparams.n_layer(), N_LAYER);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {3, 5}, V), ref), 2e-4);
    }
}
