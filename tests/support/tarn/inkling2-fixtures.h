/*
 * Serves comparisons of a loaded model with a plain recomputation: one ink2_spec drives both a
 * fixture builder and a reference evaluator. The builder turns the spec into metadata and, unless
 * told otherwise, tensors, keeping a float copy of each tensor by name. The evaluator reads that
 * same copy, so both sides share the weights without generating them twice. Each step sends one
 * token through embedding, layers, optional repeated core passes and output head, while per-slot
 * histories and the position carry over to the next step. The spec and the fixture must outlive
 * the evaluator, which holds references to both.
 */
#pragma once
// Tiny inkling2 model files (plain, looped and unrolled-looped layouts) with seeded weights, and a
// scalar double-precision reference of the model over one sequence, token by token. Header-only:
// only programs linked with the model library use it.
#include "arch-fixtures/arch-fixture-base.h"

#include <algorithm>
#include <functional>
#include <random>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace tarn_test {

// The layer list holds each stored layer once, whatever the number of passes. The looped and
// unrolled layouts differ in key names, layer count and where the loop queries are kept, while the
// stored weights and the computation stay the same. Head counts must divide evenly, n_head by
// n_head_kv, because the reference maps query heads to key heads by integer division.
struct ink2_spec {
    std::string arch = "inkling2";                              // "inkling2_loop", or "inkling2" with unrolled = true
    std::vector<bool> swa = {false, true, true, false, true};   // stored layers
    int64_t n_embd = 32, n_head = 2, n_head_kv = 1, head = 64, rel_len = 4, kernel = 3;
    // n_used may not exceed n_expert: the reference takes the first n_used entries of a ranking
    // that has n_expert entries.
    int64_t n_expert = 4, n_used = 2, n_ff_exp = 8;
    // With block = 2, stored layers 0, 2 and 4 start a new residual block. A window layer sees
    // n_swa tokens including the current one. ext is the reach of the relative bias on full
    // layers, and floor is the token count up to which their scores stay unscaled.
    uint32_t block = 2, n_swa = 4, ext = 6, floor = 2;
    float slope = 0.5f;
    // rows sizes the embedding and output matrices, and unpadded cuts the logits at the end of a
    // step, so by default 48 rows are computed and 40 returned.
    uint32_t rows = 48, unpadded = 40, n_vocab = 40;
    // A situ_linear_beta of zero or less removes the tanh bound from the linear half of the expert
    // activation in the reference.
    float qk_clip = 4.0f, rel_clip = 1.5f, situ_beta = 2.0f, situ_linear_beta = 3.0f, wscale = 1.5f;
    float softcap = 0.0f;   // 0: key absent
    float eps = 1e-6f;
    bool probs_bias = true;
    uint32_t seed = 7;
    // looped layouts
    uint32_t core_start = 0, core_end = 0, passes = 0, rank = 4;
    // Only adds a metadata key when true; neither the tensors nor the reference depend on it.
    bool varying = false;
    bool unrolled = false;
    // knobs of the load checks
    int pattern_len = -1;        // entries of the window pattern; -1: every file layer
    int64_t value_length = -1;   // -1: the key length
    // Changes the written key alone. Tensor shapes and the reference keep using n_used, as they
    // keep using head when value_length is set.
    int64_t n_used_key = -1;     // -1: n_used
    uint32_t nextn = 0;          // "nextn_predict_layers"
    bool with_tensors = true;
    int zero_k_layer = -1;                          // a layer whose attn_k weight is all zeros
    int file_layers = -1;                           // "block_count" without next-n layers; -1: derived
    std::map<std::string, uint32_t> u32_override;   // extra or replaced u32 keys (without arch prefix)
    std::vector<uint32_t> head_kv_arr;              // per file layer, when not empty
    std::vector<uint32_t> used_arr;                 // used experts per file layer, when not empty

    size_t n_stored() const { return swa.size(); }
    bool looped() const { return arch == "inkling2_loop" || unrolled; }
    size_t span() const { return core_end - core_start; }
    // One slot per layer application, because every application needs its own convolution and
    // key/value history even where weights are shared. The stored layers already cover the first
    // pass, hence passes - 1: five stored layers with a core of 1 to 3 and three passes give 2 * 2
    // + 5 = 9. passes must be at least 1 in a looped layout, or the unsigned subtraction wraps.
    size_t n_slots() const { return looped() ? span() * (passes - 1) + n_stored() : n_stored(); }
    // the file's layer count: every application in the unrolled layout
    size_t n_file_layers() const { return unrolled ? n_stored() + span() * (passes - 1) : n_stored(); }
    // Maps a layer index of the file to the window flag of the stored layer it applies. In the
    // unrolled layout the repeated passes follow the first one directly and the tail is shifted
    // behind them. With a core of 1 to 3 and three passes, extra is 4: file layers 5 and 6 map to
    // stored layers 1 and 2, and file layer 7 maps to 7 - 4 = 3.
    bool file_swa(size_t d) const {
        if (!unrolled || d < core_end) {
            return swa[d];
        }
        const size_t extra = span() * (passes - 1);
        if (d < core_end + extra) {
            return swa[core_start + (d - core_start) % span()];
        }
        return swa[d - extra];
    }
    // Number of token distances that have a relative bias row. On window layers it equals the
    // window, so every visible token gets a bias; on full layers older tokens get none.
    int64_t extent(size_t il) const { return swa[il] ? n_swa : ext; }
};

inline std::string ink2_blk(size_t il, const std::string & name) { return "blk." + std::to_string(il) + "." + name; }

// The loop controls of core layer q: message query columns and the twelve gate matrices, named
// for the looped file and for the unrolled file.
inline const char * const * ink2_gate_names(bool unrolled) {
    // Both tables share one layout: group j = 0..3 stands for query, key, value and feed-forward,
    // and entries 3j, 3j + 1 and 3j + 2 are its down, gain and forget matrices. The writer and
    // gate() index by this order, so an entry may only move in both tables and in both users
    // together.
    static const char * const looped[12] = {"loop_q_ctrl_down",   "loop_q_ctrl_gain",   "loop_q_ctrl_forget",
                                            "loop_k_ctrl_down",   "loop_k_ctrl_gain",   "loop_k_ctrl_forget",
                                            "loop_v_ctrl_down",   "loop_v_ctrl_gain",   "loop_v_ctrl_forget",
                                            "loop_ffn_ctrl_down", "loop_ffn_ctrl_gain", "loop_ffn_ctrl_forget"};
    static const char * const flat[12] = {"loop_attn_down", "loop_attn_gain", "loop_attn_forget", "loop_k_down",
                                          "loop_k_gain",    "loop_k_forget",  "loop_v_down",      "loop_v_gain",
                                          "loop_v_forget",  "loop_mlp_down",  "loop_mlp_gain",    "loop_mlp_forget"};
    return unrolled ? flat : looped;
}

// Writes the metadata first, then the tensors from one name-seeded generator. Tensors exist for
// stored layers only, also in the unrolled layout, where the layer count is larger than the number
// of stored blocks. Every tensor goes both to the writer and to f.weights, which the reference
// reads.
inline arch_fixture make_ink2_fixture(const ink2_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = s.arch;
    const size_t N = s.file_layers < 0 ? s.n_file_layers() : (size_t) s.file_layers;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 512);
    w.add_u32(a + ".embedding_length", (uint32_t) s.n_embd);
    // The next-n layers count here but not in N, so the default window pattern further down has no
    // entries for them.
    w.add_u32(a + ".block_count", (uint32_t) N + s.nextn);
    w.add_u32(a + ".feed_forward_length", (uint32_t) s.n_ff_exp);
    w.add_u32(a + ".attention.head_count", (uint32_t) s.n_head);
    if (s.head_kv_arr.empty()) {
        w.add_u32(a + ".attention.head_count_kv", (uint32_t) s.n_head_kv);
    } else {
        w.add_arr(a + ".attention.head_count_kv", s.head_kv_arr);
    }
    w.add_u32(a + ".attention.key_length", (uint32_t) s.head);
    w.add_u32(a + ".attention.value_length", (uint32_t) (s.value_length < 0 ? s.head : s.value_length));
    w.add_u32(a + ".expert_count", (uint32_t) s.n_expert);
    if (s.used_arr.empty()) {
        w.add_u32(a + ".expert_used_count", (uint32_t) (s.n_used_key < 0 ? s.n_used : s.n_used_key));
    } else {
        w.add_arr(a + ".expert_used_count", s.used_arr);
    }
    if (s.nextn != 0) {
        w.add_u32(a + ".nextn_predict_layers", s.nextn);
    }
    // Collected in a map before writing so that an override with the same name replaces the value
    // and the key is written once; an unknown name simply becomes an extra key.
    std::map<std::string, uint32_t> u32 = {
        {"attn_res.block_size", s.block},
        {"shortconv.l_cache", (uint32_t) s.kernel},
        {"attention.relative_length", (uint32_t) s.rel_len},
        {"attention.relative_extent", s.ext},
        {"attention.log_scale_floor", s.floor},
        {"vocab_size", s.rows},
        {"vocab_size_unpadded", s.unpadded},
        {"expert_feed_forward_length", (uint32_t) s.n_ff_exp},
        {"attention.sliding_window", s.n_swa},
    };
    // The two layouts name the same loop numbers differently; a plain model gets none of these
    // keys.
    if (s.arch == "inkling2_loop") {
        u32["loop.start"] = s.core_start;
        u32["loop.end"] = s.core_end;
        u32["loop.count"] = s.passes;
        u32["loop.gate_rank"] = s.rank;
    } else if (s.unrolled) {
        u32["loop.core_start"] = s.core_start;
        u32["loop.core_end"] = s.core_end;
        u32["num_loops"] = s.passes;
        u32["loop.gate_rank"] = s.rank;
    }
    for (const auto & kv : s.u32_override) {
        u32[kv.first] = kv.second;
    }
    for (const auto & kv : u32) {
        w.add_u32(a + "." + kv.first, kv.second);
    }
    if (s.varying) {
        w.add_bool(a + ".loop.varying", true);
    }
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".attention.qk_clip", s.qk_clip);
    w.add_f32(a + ".attention.relative_clip", s.rel_clip);
    w.add_f32(a + ".attention.log_scale_alpha", s.slope);
    w.add_f32(a + ".activation.situ_beta", s.situ_beta);
    w.add_f32(a + ".activation.situ_linear_beta", s.situ_linear_beta);
    w.add_f32(a + ".expert_weights_scale", s.wscale);
    if (s.softcap != 0.0f) {
        w.add_f32(a + ".final_logit_softcapping", s.softcap);
    }
    std::vector<uint32_t> pattern;
    const size_t n_pattern = s.pattern_len < 0 ? N : (size_t) s.pattern_len;
    for (size_t d = 0; d < n_pattern; d++) {
        // A pattern longer than the file repeats the flag of the last layer, and a shorter one
        // just stops early.
        pattern.push_back(s.file_swa(std::min(d, N - 1)) ? 1u : 0u);
    }
    w.add_arr(a + ".attention.sliding_window_pattern", pattern);
    add_test_vocab(w, s.n_vocab);
    // Metadata-only files end here, with no entries in f.weights for the reference to read.
    if (!s.with_tensors) {
        return f;
    }

    // values drawn per tensor from a stream seeded by its name, so that the looped and unrolled
    // layouts hold the same values under either name
    struct name_seeded {
        arch_fixture & f;
        uint32_t seed;
        // Every call starts a fresh generator from the seed and the key, so a tensor's values
        // depend on neither the order of writing nor the other tensors. The hash and the
        // distribution are left to the standard library, so exact values can differ between
        // platforms; comparisons still hold because the reference reads the stored values.
        std::vector<float> gen(const std::string & key, int64_t n, float scale, float offset) const {
            std::mt19937 rng(seed ^ (uint32_t) std::hash<std::string>()(key));
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            std::vector<float> v((size_t) n);
            for (float & x : v) {
                x = offset + scale * dist(rng);
            }
            return v;
        }
        // The writer takes v before it is moved into f.weights; the other way round it would get
        // an emptied vector.
        void write(const std::string & name, const std::vector<int64_t> & ne, std::vector<float> v) {
            f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
            f.weights[name] = std::move(v);
        }
        // key replaces the name as the seed only, which lets one set of values be written under
        // two names.
        void put(const std::string & name, const std::vector<int64_t> & ne, float scale, float offset,
                 const std::string & key = "") {
            int64_t n = 1;
            for (int64_t d : ne) {
                n *= d;
            }
            write(name, ne, gen(key.empty() ? name : key, n, scale, offset));
        }
        // Dividing by the square root of the input width ne[0] keeps the size of a product about
        // the same for any width.
        void mat(const std::string & name, const std::vector<int64_t> & ne, const std::string & key = "") {
            put(name, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, key);
        }
        // Values lie between 0.75 and 1.25, so a norm weight scales each channel differently
        // without switching it off or flipping its sign.
        void vec(const std::string & name, int64_t n) { put(name, {n}, 0.25f, 1.0f); }
    } sw{f, s.seed};
    const int64_t e = s.n_embd, H = s.n_head, hkv = s.n_head_kv, hd = s.head, R = s.rel_len, L = s.kernel;
    const int64_t X = s.n_expert, F = s.n_ff_exp, V = s.rows;
    sw.put("token_embd.weight", {e, V}, 1.0f, 0.0f);
    sw.vec("token_embd_norm.weight", e);
    sw.mat("output.weight", {e, V});
    sw.vec("output_norm.weight", e);
    sw.put("output_res_query.weight", {e}, 0.5f, 0.0f);
    const int64_t span = (int64_t) s.span();
    // the unrolled layout's loop queries; the looped layout takes its message queries from them
    const std::vector<float> res_q = sw.gen("loop_res_query.weight", e * 2 * span, 0.5f, 0.0f);
    const std::vector<float> kv_q = sw.gen("loop_kv_res_query.weight", e * 2 * span, 0.5f, 0.0f);
    if (s.unrolled) {
        sw.write("loop_res_query.weight", {e, 2 * span}, res_q);
        sw.write("loop_kv_res_query.weight", {e, 2 * span}, kv_q);
    }
    for (size_t il = 0; il < s.n_stored(); il++) {
        const bool full = !s.swa[il];
        const int64_t E = s.extent(il);
        auto name = [&](const char * n) { return ink2_blk(il, n); };
        sw.mat(name("attn_q.weight"), {e, hd * H});
        // With zero keys every real token scores only through the relative bias. The convolution
        // and the clip keep the zeros, the clip's small added constant preventing a division by
        // zero.
        if ((int) il == s.zero_k_layer) {
            sw.put(name("attn_k.weight"), {e, hd * hkv}, 0.0f, 0.0f);
        } else {
            sw.mat(name("attn_k.weight"), {e, hd * hkv});
        }
        sw.mat(name("attn_v.weight"), {e, hd * hkv});
        // The smaller factor keeps an attention output modest next to the residual it is added to.
        sw.put(name("attn_output.weight"), {hd * H, e}, 0.3f / std::sqrt((float) (hd * H)), 0.0f);
        sw.mat(name("attn_gate.weight"), {e, hd * H});
        sw.put(name("attn_q_clip.weight"), {hd, H}, 0.25f, 1.0f);
        sw.mat(name("attn_sink_proj.weight"), {e, H});
        sw.mat(name("attn_rel.weight"), {e, H * R});
        sw.put(name("attn_rel_bias.weight"), {R, E}, 0.8f, 0.0f);
        sw.put(name("attn_rel_clip.weight"), {R, H}, 0.25f, 1.0f);
        sw.put(name("attn_k_conv.weight"), {L, hd * hkv}, 0.4f, 0.0f);
        sw.put(name("attn_v_conv.weight"), {L, hd * hkv}, 0.4f, 0.0f);
        sw.put(name("attn_post_conv.weight"), {L, e}, 0.4f, 0.0f);
        sw.put(name("ffn_post_conv.weight"), {L, e}, 0.4f, 0.0f);
        // Window layers share one input norm among query, key and value. Full layers norm the
        // three inputs separately and also predict a convolution kernel of L taps per key/value
        // head from the token itself.
        if (!full) {
            sw.vec(name("attn_norm.weight"), e);
        } else {
            sw.vec(name("attn_q_inp_norm.weight"), e);
            sw.vec(name("attn_k_inp_norm.weight"), e);
            sw.vec(name("attn_v_inp_norm.weight"), e);
            sw.put(name("attn_k_conv_proj.weight"), {e, L * hkv}, 0.3f, 0.0f);
            sw.put(name("attn_v_conv_proj.weight"), {e, L * hkv}, 0.3f, 0.0f);
        }
        // The first layer has no earlier blocks to mix, so it gets no query, and the reference
        // takes the missing tensor as the sign to use its input directly. Full layers carry three
        // columns, for query, key and value, and window layers a single shared one.
        if (il > 0) {
            sw.put(name("attn_res_query.weight"), {e, full ? (int64_t) 3 : 1}, 0.5f, 0.0f);
        }
        sw.put(name("ffn_res_query.weight"), {e}, 0.5f, 0.0f);
        sw.vec(name("ffn_norm.weight"), e);
        sw.mat(name("ffn_gate_inp.weight"), {e, X});
        if (s.probs_bias) {
            sw.put(name("exp_probs_b.bias"), {X}, 0.3f, 0.0f);
        }
        // Each expert's 2 * F rows hold the gate half first and the linear half second, the split
        // that experts() relies on.
        sw.mat(name("ffn_gate_up_exps.weight"), {e, 2 * F, X});
        sw.mat(name("ffn_down_exps.weight"), {F, e, X});
        if (s.looped() && il >= s.core_start && il < s.core_end) {
            const char * const * gates = ink2_gate_names(s.unrolled);
            // Seeds always come from the looped names, so a gate has equal values in both layouts.
            const char * const * keys = ink2_gate_names(false);
            const size_t q = il - s.core_start;
            if (!s.unrolled) {
                std::vector<float> msg;
                // Column order is query, key, value, feed-forward, matching the loop[0] to loop[3]
                // that layer() reads. For q = 1 that is column 2 of res_q, columns 2 and 3 of
                // kv_q, then column 3 of res_q. step() assembles the same order for the unrolled
                // file, and the two must stay in line.
                for (auto col : {std::make_pair(&res_q, 2 * q), std::make_pair(&kv_q, 2 * q),
                                 std::make_pair(&kv_q, 2 * q + 1), std::make_pair(&res_q, 2 * q + 1)}) {
                    msg.insert(msg.end(), col.first->begin() + (long) (col.second * (size_t) e),
                               col.first->begin() + (long) ((col.second + 1) * (size_t) e));
                }
                sw.write(name("loop_msg_query.weight"), {e, 4}, msg);
            }
            auto wname = [&](const char * const * list, int i) {
                return ink2_blk(il, std::string(list[i]) + ".weight");
            };
            // The down matrix takes 2 * e inputs because a gate sees the layer input and the loop
            // message side by side; the gain and forget matrices both expand the shared rank-sized
            // result.
            for (int j = 0; j < 4; j++) {
                sw.mat(wname(gates, 3 * j), {2 * e, (int64_t) s.rank}, wname(keys, 3 * j));
                sw.mat(wname(gates, 3 * j + 1), {(int64_t) s.rank, e}, wname(keys, 3 * j + 1));
                sw.mat(wname(gates, 3 * j + 2), {(int64_t) s.rank, e}, wname(keys, 3 * j + 2));
            }
        }
    }
    return f;
}

// The model of a spec over one sequence at positions 0, 1, ..., token by token.
struct ink2_reference {
    const ink2_spec & s;
    const arch_fixture & f;
    // Everything a layer application remembers between tokens. All lists grow by one entry per
    // token and are never trimmed; the window is applied when attention reads them.
    struct slot_state {
        std::vector<std::vector<double>> hist[4];   // raw inputs of the k, v, attention and ffn convolutions
        std::vector<std::vector<double>> K, V;
    };
    std::vector<slot_state> slots;
    // Keyed by slot, not by stored layer, so repeated passes over one layer keep separate entries.
    std::map<std::string, std::vector<double>> seen;   // "name-slot" of the last token
    int pos = 0;

    ink2_reference(const ink2_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {
        slots.resize(s.n_slots());
    }

    const std::vector<float> & w(size_t il, const char * name) const { return f.at(ink2_blk(il, name)); }
    const std::vector<float> * wf(size_t il, const char * name) const { return f.find(ink2_blk(il, name)); }

    // Normalises with unit weights and a fixed epsilon that does not follow s.eps.
    std::vector<double> rms(const std::vector<double> & x) const {
        return ref_rms_norm(x, std::vector<float>(x.size(), 1.0f), 1e-6);
    }

    // for every query column j: softmax over the normalised sources of their scaled dot products
    std::vector<std::vector<double>> mix(const std::vector<std::vector<double>> & blocks,
                                         const std::vector<double> & cur, const std::vector<float> & query) const {
        const size_t n = cur.size();
        std::vector<std::vector<double>> src;
        for (const auto & b : blocks) {
            src.push_back(rms(b));
        }
        src.push_back(rms(cur));
        std::vector<std::vector<double>> out;
        for (size_t j = 0; j < query.size() / n; j++) {
            std::vector<double> sc;
            double mx = -INFINITY;
            for (const auto & x : src) {
                double d = 0.0;
                for (size_t i = 0; i < n; i++) {
                    d += x[i] * query[j * n + i];
                }
                sc.push_back(d / std::sqrt((double) n));
                mx = std::max(mx, sc.back());
            }
            double sum = 0.0;
            for (double & z : sc) {
                // Subtracting the largest score first keeps the exponentials at 1 or below, so
                // they cannot overflow.
                z = std::exp(z - mx);
                sum += z;
            }
            std::vector<double> o(n, 0.0);
            for (size_t k = 0; k < src.size(); k++) {
                for (size_t i = 0; i < n; i++) {
                    o[i] += sc[k] / sum * src[k][i];
                }
            }
            out.push_back(o);
        }
        return out;
    }

    // x plus its causal convolution (and the per-head dynamic kernel), scaled; records x
    std::vector<double> conv(slot_state & st, int which, const std::vector<float> & k, const std::vector<double> & x,
                             const std::vector<double> * dyn) const {
        auto & h = st.hist[which];
        const size_t L = (size_t) s.kernel, C = x.size();
        auto back = [&](size_t steps, size_t c) {   // the input `steps` tokens before this one
            if (steps == 0) {
                return x[c];
            }
            // Inputs from before the start of the sequence count as zero.
            return h.size() >= steps ? h[h.size() - steps][c] : 0.0;
        };
        std::vector<double> y(C);
        for (size_t c = 0; c < C; c++) {
            double acc = 0.0;
            for (size_t j = 0; j < L; j++) {
                // The static kernel is stored oldest tap first: with L = 3, j = 0 weighs the input
                // two tokens back and j = 2 the current one.
                acc += k[c * L + j] * back(L - 1 - j, c);
            }
            if (dyn != nullptr) {
                // Here hd is the number of heads covered by the dynamic kernel, not a head's
                // width; C / hd is the width. With C = 128 and two heads, channel 64 belongs to
                // head 1.
                const size_t hd = dyn->size() / L;
                const size_t head = c / (C / hd);
                for (size_t i = 0; i < L; i++) {
                    // The dynamic kernel runs the other way from the static one, with i = 0 on the
                    // current token.
                    acc += (*dyn)[head * L + i] * back(i, c);
                }
            }
            // The divisor counts the summed terms, the input plus L taps per kernel: for L = 3 it
            // is 2 without a dynamic kernel and the square root of 7 with one.
            y[c] = (x[c] + acc) / std::sqrt((dyn != nullptr ? 2.0 : 1.0) * (double) L + 1.0);
        }
        // Recorded only after y is complete; done earlier, one step back would return the current
        // input.
        h.push_back(x);
        return y;
    }

    // every head vector times its weight, scaled to a norm of at most limit
    static std::vector<double> clip(std::vector<double> x, size_t d, const std::vector<float> * wt, double limit) {
        for (size_t h = 0; h < x.size() / d; h++) {
            double n = 0.0;
            for (size_t i = 0; i < d; i++) {
                double & v = x[h * d + i];
                v *= wt != nullptr ? (*wt)[h * d + i] : 1.0;
                n += v * v;
            }
            const double c = std::min(1.0, limit / (std::sqrt(n) + 1e-6));
            for (size_t i = 0; i < d; i++) {
                x[h * d + i] *= c;
            }
        }
        return x;
    }

    static double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    // Blends a loop message lj into an input x. The control values come from the normalised pair,
    // but the blend uses the raw vectors: the forget branch b removes part of x and the gain
    // branch a adds part of lj. If both come out zero, x passes through unchanged. Weights belong
    // to the stored core layer, so all repeated passes share them.
    std::vector<double> gate(const std::vector<double> & x, const std::vector<double> & lj, size_t q, int j) const {
        const char * const * g = ink2_gate_names(s.unrolled);
        const size_t il = s.core_start + q;
        std::vector<double> cat = rms(x);
        const std::vector<double> nl = rms(lj);
        cat.insert(cat.end(), nl.begin(), nl.end());
        auto m = [&](int i) -> const std::vector<float> & { return f.at(ink2_blk(il, std::string(g[i]) + ".weight")); };
        const std::vector<double> h = ref_matvec(m(3 * j), cat);
        const std::vector<double> a = ref_matvec(m(3 * j + 1), h);
        const std::vector<double> b = ref_matvec(m(3 * j + 2), h);
        std::vector<double> o(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            o[i] = x[i] - std::tanh(b[i]) * x[i] + std::tanh(a[i]) * lj[i];
        }
        return o;
    }

    // Ranks experts by probability plus bias but weighs them by probability alone, so the bias
    // changes which experts run and not how much a chosen one counts.
    std::vector<double> experts(size_t il, const std::vector<double> & y) const {
        const size_t X = (size_t) s.n_expert, F = (size_t) s.n_ff_exp, E = (size_t) s.n_embd;
        const std::vector<double> logits = ref_matvec(w(il, "ffn_gate_inp.weight"), y);
        std::vector<double> sel(X), p(X);
        for (size_t e = 0; e < X; e++) {
            p[e] = sigm(logits[e]);
            sel[e] = p[e] + (s.probs_bias ? w(il, "exp_probs_b.bias")[e] : 0.0);
        }
        std::vector<size_t> order(X);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort settles ties in favour of the lower expert index.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        // The tiny start value guards the later division against a zero sum.
        double sum = 1e-20;
        for (size_t k = 0; k < (size_t) s.n_used; k++) {
            sum += p[order[k]];
        }
        std::vector<double> out(E, 0.0);
        const std::vector<float> & gu = w(il, "ffn_gate_up_exps.weight");
        const std::vector<float> & dn = w(il, "ffn_down_exps.weight");
        const double b = s.situ_beta, c = s.situ_linear_beta;
        for (size_t k = 0; k < (size_t) s.n_used; k++) {
            const size_t e = order[k];
            const std::vector<double> g2 = ref_matvec(
                std::vector<float>(gu.begin() + (long) (e * E * 2 * F), gu.begin() + (long) ((e + 1) * E * 2 * F)), y);
            std::vector<double> act(F);
            for (size_t i = 0; i < F; i++) {
                const double g = g2[i], u = g2[F + i];
                // The gate half stays within b and the linear half within c, so with the default
                // values of 2 and 3 no activation exceeds 6 in size.
                act[i] = b * std::tanh(g / b) * sigm(g) * (c > 0.0 ? c * std::tanh(u / c) : u);
            }
            const std::vector<double> o = ref_matvec(
                std::vector<float>(dn.begin() + (long) (e * F * E), dn.begin() + (long) ((e + 1) * F * E)), act);
            // The weights of the used experts add up to wscale: probabilities 0.6 and 0.2 with a
            // scale of 1.5 give 1.125 and 0.375.
            const double wt = p[e] / sum * s.wscale;
            for (size_t i = 0; i < E; i++) {
                out[i] += wt * o[i];
            }
        }
        return out;
    }

    void note(const std::string & name, size_t slot, const std::vector<double> & v) {
        seen[name + "-" + std::to_string(slot)] = v;
    }

    // Runs one layer application for the token at pos. slot selects the history and p the weights,
    // and the two differ in repeated passes. It may append to blocks, which later layers mix from.
    // loop holds the four messages of a repeated pass and is null elsewhere, in which case q is
    // unused.
    std::vector<double> layer(size_t slot, size_t p, const std::vector<double> & cur,
                              std::vector<std::vector<double>> & blocks, const std::vector<std::vector<double>> * loop,
                              size_t q) {
        const size_t il = p;   // weights of the physical layer
        slot_state & st = slots[slot];
        const bool full = !s.swa[il];
        const size_t H = (size_t) s.n_head, hkv = (size_t) s.n_head_kv, hd = (size_t) s.head;
        const size_t R = (size_t) s.rel_len, E = (size_t) s.extent(il);
        std::vector<double> xq = cur, xk = cur, xv = cur;
        if (const std::vector<float> * rq = wf(il, "attn_res_query.weight")) {
            const auto m = mix(blocks, cur, *rq);
            xq = m[0];
            xk = full ? m[1] : m[0];
            xv = full ? m[2] : m[0];
        }
        // Messages enter after the residual mixing and before the input norms, so the norms see
        // the blended inputs.
        if (loop != nullptr) {
            xq = gate(xq, (*loop)[0], q, 0);
            xk = gate(xk, (*loop)[1], q, 1);
            xv = gate(xv, (*loop)[2], q, 2);
        }
        const double eps = s.eps;
        std::vector<double> aq, ak, av;
        if (full) {
            aq = ref_rms_norm(xq, w(il, "attn_q_inp_norm.weight"), eps);
            ak = ref_rms_norm(xk, w(il, "attn_k_inp_norm.weight"), eps);
            av = ref_rms_norm(xv, w(il, "attn_v_inp_norm.weight"), eps);
        } else {
            aq = ref_rms_norm(xq, w(il, "attn_norm.weight"), eps);
            ak = ref_rms_norm(xk, w(il, "attn_norm.weight"), eps);
            av = ref_rms_norm(xv, w(il, "attn_norm.weight"), eps);
        }
        std::vector<double> qv = ref_matvec(w(il, "attn_q.weight"), aq);
        std::vector<double> dk, dv;
        if (full) {
            dk = ref_matvec(w(il, "attn_k_conv_proj.weight"), ak);
            dv = ref_matvec(w(il, "attn_v_conv_proj.weight"), av);
        }
        // Keys and values are convolved after projection and before clipping or normalising, so
        // the history holds unclipped projections.
        std::vector<double> kv =
            conv(st, 0, w(il, "attn_k_conv.weight"), ref_matvec(w(il, "attn_k.weight"), ak), full ? &dk : nullptr);
        std::vector<double> vv =
            conv(st, 1, w(il, "attn_v_conv.weight"), ref_matvec(w(il, "attn_v.weight"), av), full ? &dv : nullptr);
        std::vector<double> r = ref_matvec(w(il, "attn_rel.weight"), aq);
        note("Kraw", slot, kv);
        // Queries have learned clip weights while keys are only limited in norm. Values are
        // instead normalised head by head below.
        qv = clip(qv, hd, &w(il, "attn_q_clip.weight"), s.qk_clip);
        kv = clip(kv, hd, nullptr, s.qk_clip);
        for (size_t h = 0; h < hkv; h++) {
            std::vector<double> part(vv.begin() + (long) (h * hd), vv.begin() + (long) ((h + 1) * hd));
            part = ref_rms_norm(part, std::vector<float>(hd, 1.0f), eps);
            std::copy(part.begin(), part.end(), vv.begin() + (long) (h * hd));
        }
        r = clip(r, R, &w(il, "attn_rel_clip.weight"), s.rel_clip);
        if (full) {
            // Scores on full layers grow with the position once it passes the floor. With slope
            // 0.5 and floor 2, positions 0 and 1 give 1, and position 7 gives 1 + 0.5 * ln(4),
            // about 1.69. Scaling both qv and r scales the dot product and the relative bias
            // alike, while the sink score stays as it is.
            const double tau = 1.0 + s.slope * std::log(std::max(1.0, (double) (pos + 1) / (double) s.floor));
            for (double & z : qv) {
                z *= tau;
            }
            for (double & z : r) {
                z *= tau;
            }
        }
        note("Qcur", slot, qv);
        note("Kcur", slot, kv);
        // Stored before the attention loop, since a token also attends to itself at j = pos.
        st.K.push_back(kv);
        st.V.push_back(vv);
        const std::vector<double> sink = ref_matvec(w(il, "attn_sink_proj.weight"), aq);
        const std::vector<float> & rb = w(il, "attn_rel_bias.weight");
        std::vector<double> t(hd * H, 0.0);
        for (size_t h = 0; h < H; h++) {
            // Query heads share key heads in consecutive groups; with two query heads and one key
            // head both use group 0.
            const size_t g = h / (H / hkv);
            std::vector<double> sc;
            std::vector<size_t> js;
            // The sink competes in the softmax as an extra entry without a value. It starts both
            // the maximum and the sum, so the weights of the real tokens add up to less than 1 and
            // a strong sink shrinks the head's output.
            double mx = sink[h];
            for (size_t j = 0; j <= (size_t) pos; j++) {
                const size_t delta = (size_t) pos - j;
                // With a window of 4, position 5 sees tokens 2 to 5.
                if (!full && delta >= s.n_swa) {
                    continue;
                }
                double d = 0.0;
                for (size_t i = 0; i < hd; i++) {
                    d += qv[h * hd + i] * st.K[j][g * hd + i];
                }
                d /= std::sqrt((double) hd);
                if (delta < E) {
                    for (size_t i = 0; i < R; i++) {
                        d += rb[delta * R + i] * r[h * R + i];
                    }
                }
                sc.push_back(d);
                js.push_back(j);
                mx = std::max(mx, d);
            }
            double sum = std::exp(sink[h] - mx);
            for (double & z : sc) {
                z = std::exp(z - mx);
                sum += z;
            }
            for (size_t n = 0; n < js.size(); n++) {
                for (size_t i = 0; i < hd; i++) {
                    t[h * hd + i] += sc[n] / sum * st.V[js[n]][g * hd + i];
                }
            }
        }
        const std::vector<double> gt = ref_matvec(w(il, "attn_gate.weight"), aq);
        for (size_t i = 0; i < t.size(); i++) {
            t[i] *= sigm(gt[i]);
        }
        std::vector<double> o =
            conv(st, 2, w(il, "attn_post_conv.weight"), ref_matvec(w(il, "attn_output.weight"), t), nullptr);
        note("attn_out", slot, o);
        // A layer at a block boundary saves its input as a finished block and goes on from its
        // attention output alone; other layers add their input back. The test uses the stored
        // index p, so every pass has its boundaries at the same layers.
        if (p % s.block != 0) {
            for (size_t i = 0; i < o.size(); i++) {
                o[i] += cur[i];
            }
        } else {
            blocks.push_back(cur);
        }
        note("ffn_inp", slot, o);
        // At a boundary the block just pushed already takes part in this mix, so the feed-forward
        // part still sees the input that was left out of o.
        std::vector<double> fx = mix(blocks, o, w(il, "ffn_res_query.weight"))[0];
        if (loop != nullptr) {
            fx = gate(fx, (*loop)[3], q, 3);
        }
        fx = ref_rms_norm(fx, w(il, "ffn_norm.weight"), eps);
        const std::vector<double> e = conv(st, 3, w(il, "ffn_post_conv.weight"), experts(il, fx), nullptr);
        for (size_t i = 0; i < o.size(); i++) {
            o[i] += e[i];
        }
        note("l_out", slot, o);
        return o;
    }

    // The logits of the next token (the first `unpadded` rows).
    std::vector<double> step(int32_t token) {
        const size_t E = (size_t) s.n_embd;
        const std::vector<float> & te = f.at("token_embd.weight");
        std::vector<double> cur(te.begin() + (long) (token * E), te.begin() + (long) ((token + 1) * E));
        cur = ref_rms_norm(cur, f.at("token_embd_norm.weight"), s.eps);
        std::vector<std::vector<double>> blocks;
        const size_t P = s.n_stored();
        if (!s.looped()) {
            for (size_t il = 0; il < P; il++) {
                cur = layer(il, il, cur, blocks, nullptr, 0);
            }
        } else {
            const size_t cs = s.core_start, ce = s.core_end, span = s.span();
            for (size_t il = 0; il < cs; il++) {
                cur = layer(il, il, cur, blocks, nullptr, 0);
            }
            // Every pass restarts from the state and block list before the core. What one pass
            // learns reaches the next only through mem and prev.
            const std::vector<double> pre = cur;
            const auto snapshot = blocks;
            std::vector<std::vector<double>> mem;
            std::vector<double> prev;
            for (size_t l = 0; l < s.passes; l++) {
                if (l > 0) {
                    // Must run before blocks is reset. It keeps the blocks the last pass pushed
                    // except the first, which is pre itself when core_start is a multiple of
                    // block. For a core of 0 to 4 with block = 2, a pass pushes the inputs of
                    // layers 0 and 2, and mem keeps that of layer 2. The core has to push at least
                    // one block, or the range would start past the end.
                    mem.assign(blocks.begin() + (long) snapshot.size() + 1, blocks.end());
                    prev = cur;
                    cur = pre;
                    blocks = snapshot;
                }
                for (size_t il = cs; il < ce; il++) {
                    const size_t q = il - cs;
                    if (l == 0) {
                        cur = layer(il, il, cur, blocks, nullptr, 0);
                        continue;
                    }
                    std::vector<float> query;
                    if (s.unrolled) {
                        const std::vector<float> & a = f.at("loop_res_query.weight");
                        const std::vector<float> & b = f.at("loop_kv_res_query.weight");
                        for (auto col : {std::make_pair(&a, 2 * q), std::make_pair(&b, 2 * q),
                                         std::make_pair(&b, 2 * q + 1), std::make_pair(&a, 2 * q + 1)}) {
                            query.insert(query.end(), col.first->begin() + (long) (col.second * E),
                                         col.first->begin() + (long) ((col.second + 1) * E));
                        }
                    } else {
                        query = w(il, "loop_msg_query.weight");
                    }
                    // mem and prev stay fixed during a pass; only the query changes from one core
                    // layer to the next.
                    const auto loop = mix(mem, prev, query);
                    // Slots of repeated passes come after all stored layers: with five stored
                    // layers and a span of 2, l = 2 and q = 1 use slot 5 + 2 + 1 = 8. Tail layers
                    // keep their stored index as slot, so in the unrolled layout slot numbers
                    // differ from file layer numbers.
                    cur = layer(P + (l - 1) * span + q, il, cur, blocks, &loop, q);
                }
            }
            // The tail sees the blocks from before the core plus those of the final pass, not
            // those of earlier passes.
            for (size_t il = ce; il < P; il++) {
                cur = layer(il, il, cur, blocks, nullptr, 0);
            }
        }
        std::vector<double> h = mix(blocks, cur, f.at("output_res_query.weight"))[0];
        h = ref_rms_norm(h, f.at("output_norm.weight"), s.eps);
        std::vector<double> z = ref_matvec(f.at("output.weight"), h);
        if (s.softcap != 0.0f) {
            for (double & v : z) {
                // Squeezes the logits smoothly into the range from -softcap to softcap without
                // changing their order.
                v = s.softcap * std::tanh(v / s.softcap);
            }
        }
        z.resize(s.unpadded);
        // Advanced last, because every layer of this step reads pos for its scaling and its
        // attention range.
        pos++;
        return z;
    }

    // Returns one logit vector per token. A second call continues the same sequence instead of
    // starting over.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens) {
        std::vector<std::vector<double>> out;
        for (int32_t t : tokens) {
            out.push_back(step(t));
        }
        return out;
    }
};

}   // namespace tarn_test
