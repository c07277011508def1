// metis16 against a double-precision reference of the whole looped forward (streams, Mamba-2 and
// attention mixers, latent experts routed with the route state, the depth memory and the
// continuation score), batch-split invariance, the depth memory's slots and their order, shared
// weights with per-layer caches, and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Sizes and layout of one tiny model, read by both make_mt_fixture, which turns them into metadata
// and seeded weights, and mt_reference, which recomputes the forward from the same weights. A test
// changes a field or two before building, and the same spec must go to both sides or the
// comparison means nothing. The defaults give 2 passes over "MA", so 4 global layers backed by 2
// sets of layer weights.
struct mt_spec {
    std::string kinds = "MA";   // per position in the pass: 'M' Mamba-2, 'A' attention
    uint32_t P = 2;
    int64_t E = 16, K = 2, n_head = 2, hd = 8, n_vocab = 32;
    int64_t d_conv = 4, d_inner = 16, d_state = 4, ssm_heads = 2, n_group = 1;
    int64_t X = 4, n_used = 2, n_ff_exp = 6, shexp = 6, L = 8, R = 4, M = 6, rank = 2;
    float limit = 3.0f, eps = 1e-5f, ssm_eps = 1e-5f;
    uint32_t seed = 5;
    int32_t pass_key = -1;   // "metis.pass_count" when not the real P
    // When empty, the per-layer kv head counts are derived from kinds. A non-empty list replaces
    // them in the metadata while the tensors still follow kinds.
    std::vector<int32_t> head_kv_override;
    uint32_t S() const { return (uint32_t) kinds.size(); }
    uint32_t n_layer() const { return P * S(); }
    // Takes a global layer index and folds it into the pass. With "MAMM", layer 5 gives 5 % 4 = 1,
    // which is 'A'.
    bool attn(uint32_t il) const { return kinds[il % S()] == 'A'; }
    // Channels that go through the convolution: the inner signal plus two state-sized vectors per
    // group. The defaults give 16 + 2 * 1 * 4 = 24.
    int64_t c_conv() const { return d_inner + 2 * n_group * d_state; }
};

// Writes metadata for P * S global layers but layer tensors for the S positions of one pass alone,
// so the loader has to map the later passes back onto the first. Tensor shapes are given with the
// input dimension first, which is also how the reference indexes the flat data.
arch_fixture make_mt_fixture(const mt_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "metis16";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", (uint32_t) s.E);
    w.add_u32(a + ".block_count", s.n_layer());
    w.add_u32(a + ".attention.head_count", (uint32_t) s.n_head);
    std::vector<int32_t> kv = s.head_kv_override;
    if (kv.empty()) {
        // One count per global layer, with 0 marking a Mamba-2 layer. The default spec yields {0,
        // 2, 0, 2}.
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            kv.push_back(s.attn(il) ? (int32_t) s.n_head : 0);
        }
    }
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".attention.key_length", (uint32_t) s.hd);
    w.add_u32(a + ".attention.value_length", (uint32_t) s.hd);
    w.add_u32(a + ".feed_forward_length", 0);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".ssm.conv_kernel", (uint32_t) s.d_conv);
    w.add_u32(a + ".ssm.inner_size", (uint32_t) s.d_inner);
    w.add_u32(a + ".ssm.state_size", (uint32_t) s.d_state);
    w.add_u32(a + ".ssm.time_step_rank", (uint32_t) s.ssm_heads);
    w.add_u32(a + ".ssm.group_count", (uint32_t) s.n_group);
    w.add_f32(a + ".ssm.norm_epsilon", s.ssm_eps);
    w.add_u32(a + ".expert_count", (uint32_t) s.X);
    w.add_u32(a + ".expert_used_count", (uint32_t) s.n_used);
    w.add_u32(a + ".expert_feed_forward_length", (uint32_t) s.n_ff_exp);
    w.add_u32(a + ".expert_shared_feed_forward_length", (uint32_t) s.shexp);
    w.add_u32(a + ".moe_latent_size", (uint32_t) s.L);
    w.add_u32(a + ".hyper_connection.count", (uint32_t) s.K);
    // Overriding this key leaves block_count and the tensor shapes on the real P, so the metadata
    // can be made inconsistent on purpose.
    w.add_u32(a + ".metis.pass_count", s.pass_key >= 0 ? (uint32_t) s.pass_key : s.P);
    w.add_u32(a + ".metis.memory_length", (uint32_t) s.M);
    w.add_u32(a + ".metis.route_length", (uint32_t) s.R);
    w.add_u32(a + ".attention.pass_lora_rank", (uint32_t) s.rank);
    w.add_f32(a + ".metis.continuation_logit_limit", s.limit);
    add_test_vocab(w, (uint32_t) s.n_vocab);

    const int64_t E = s.E, K = s.K, P = s.P, M = s.M, R = s.R, L = s.L, X = s.X;
    // Attention positions in one pass. Each of them writes a depth memory entry, and the pass end
    // writes one more, hence (A + 1) * P columns in the entry bias: 4 for the defaults, 6 for
    // "MAMM" with 3 passes.
    int64_t A = 0;
    for (uint32_t k = 0; k < s.S(); k++) {
        A += s.attn(k) ? 1 : 0;
    }
    seeded_weights sw(f, s.seed);
    sw.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, s.n_vocab});
    sw.put("stream_embd.weight", {K, E}, 0.1f, 0.0f);
    sw.mat("depth_mem_state_write.weight", {E, M});
    // The input is the route vector of length R followed by three scalars: routing entropy, top
    // expert probability and the last continuation score. mem_write must push them in that order.
    sw.mat("depth_mem_meta_write.weight", {R + 3, M});
    sw.put("depth_mem_entry_bias.weight", {M, (A + 1) * P}, 0.3f, 0.0f);
    for (const char * n : {"depth_mem_query", "depth_mem_key", "depth_mem_value", "depth_mem_out"}) {
        const std::string b = n;
        // The query is made from a stream, so it takes E. Key and value are made from an entry and
        // the output from a mix of values, so those take M. Only the output goes back to E.
        const int64_t in = b == "depth_mem_query" ? E : M;
        const int64_t out = b == "depth_mem_out" ? E : M;
        sw.mat(b + ".weight", {in, out});
        sw.bias(b + ".bias", out);
    }
    sw.mat("depth_mem_route_state.weight", {E, R});
    sw.mat("depth_mem_route_retr.weight", {E, R});
    sw.mat("depth_mem_route_diff.weight", {E, R});
    sw.mat("depth_mem_route_hist.weight", {R, R});
    sw.bias("depth_mem_route.bias", R);
    sw.mat("depth_mem_stream_gate.weight", {E, K});
    sw.bias("depth_mem_stream_gate.bias", K);
    sw.mat("cont_hidden_state.weight", {E, R});
    sw.mat("cont_hidden_retr.weight", {E, R});
    sw.mat("cont_hidden_diff.weight", {E, R});
    sw.mat("cont_hidden_route.weight", {R, R});
    sw.bias("cont_hidden.bias", R);
    sw.mat("cont_output.weight", {R, 1});
    sw.bias("cont_output.bias", 1);
    for (uint32_t il = 0; il < s.S(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", E);
        // The last dimension is the pass: layer weights are shared between passes, but the stream
        // mix, read and write weights have one slice for each pass.
        sw.put(p + "hc_attn_mix.weight", {K, K, P}, 0.4f, 0.5f);
        sw.put(p + "hc_ffn_mix.weight", {K, K, P}, 0.4f, 0.5f);
        for (const char * n : {"hc_attn_read", "hc_attn_write", "hc_ffn_read", "hc_ffn_write"}) {
            sw.put(p + n + ".weight", {K, P}, 0.3f, 0.6f);
        }
        sw.vec(p + "ffn_norm.weight", E);
        if (s.attn(il)) {
            // Query, key and value come out of one matrix, one after the other. The low-rank
            // branch must have the same width because it is added to that output before the split.
            const int64_t wq = 3 * s.n_head * s.hd;
            sw.mat(p + "attn_qkv.weight", {E, wq});
            sw.mat(p + "attn_output.weight", {s.n_head * s.hd, E});
            sw.mat(p + "attn_pass_lora_down.weight", {E, s.rank});
            sw.mat(p + "attn_pass_lora_up.weight", {s.rank, wq});
            sw.put(p + "attn_pass_gate.weight", {P}, 0.5f, 0.5f);
        } else {
            // Layout of the input projection: d_inner gate values, then the c_conv() convolution
            // channels, then one time step per head. The defaults give 16 + 24 + 2 = 42, and the
            // reference relies on these offsets.
            const int64_t proj = 2 * s.d_inner + 2 * s.n_group * s.d_state + s.ssm_heads;
            sw.mat(p + "ssm_in.weight", {E, proj});
            sw.put(p + "ssm_conv1d.weight", {s.d_conv, s.c_conv()}, 0.5f, 0.0f);
            sw.bias(p + "ssm_conv1d.bias", s.c_conv());
            sw.put(p + "ssm_dt.bias", {s.ssm_heads}, 0.5f, 0.0f);
            sw.put(p + "ssm_a", {1, s.ssm_heads}, 0.5f, -1.0f);
            sw.put(p + "ssm_d", {1, s.ssm_heads}, 0.5f, 1.0f);
            sw.put(p + "ssm_norm.weight", {s.d_inner / s.n_group, s.n_group}, 0.25f, 1.0f);
            sw.mat(p + "ssm_out.weight", {s.d_inner, E});
        }
        sw.mat(p + "ffn_latent_down.weight", {E, L});
        sw.mat(p + "ffn_latent_up.weight", {L, E});
        // The router input is the latent vector with the route state appended, so it is L + R
        // wide, while the experts themselves see just the latent part.
        sw.mat(p + "ffn_gate_inp.weight", {L + R, X});
        sw.bias(p + "ffn_gate_inp.bias", X);
        sw.bias(p + "exp_probs_b.bias", X);
        sw.put(p + "ffn_exp_embd.weight", {R, X}, 0.5f, 0.0f);
        // One matrix holds both halves of the gated unit: outputs 0 to n_ff_exp - 1 are the gate
        // and the rest are the values it multiplies.
        sw.mat(p + "ffn_gate_up_exps.weight", {L, 2 * s.n_ff_exp, X});
        sw.mat(p + "ffn_down_exps.weight", {s.n_ff_exp, L, X});
        sw.mat(p + "ffn_gate_shexp.weight", {L, s.shexp});
        sw.mat(p + "ffn_up_shexp.weight", {L, s.shexp});
        sw.mat(p + "ffn_down_shexp.weight", {s.shexp, L});
    }
    return f;
}

using vec = std::vector<double>;

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Above 20 the exact result differs from v by less than exp(-20), about 2e-9, and the shortcut
// also keeps exp from overflowing for large v.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }
vec add(vec a, const vec & b) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b[i];
    }
    return a;
}
// The length of a sets how many floats are taken, and off selects where they start, so a column of
// a larger matrix can be added without copying it.
vec addf(vec a, const std::vector<float> & b, size_t off = 0) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += b[off + i];
    }
    return a;
}
vec vtanh(vec a) {
    for (double & x : a) {
        x = std::tanh(x);
    }
    return a;
}
// Subtracting the maximum keeps exp from overflowing and leaves the ratios unchanged. The input
// must not be empty, since the maximum is dereferenced; mem_read is therefore called only once a
// token has an entry.
vec softmax(const vec & z) {
    vec p(z.size());
    const double mx = *std::max_element(z.begin(), z.end());
    double s = 0.0;
    for (size_t i = 0; i < z.size(); i++) {
        p[i] = std::exp(z[i] - mx);
        s += p[i];
    }
    for (double & x : p) {
        x /= s;
    }
    return p;
}
// Column c of a matrix {n_in, n_out} as a 2-d slice of a 3-d weight {n_in, n_out, n}.
std::vector<float> slice3(const std::vector<float> & w, int64_t n_in, int64_t n_out, int64_t e) {
    // With n_in 8, n_out 12 and e 2 the slice covers floats 192 to 287.
    return std::vector<float>(w.begin() + (long) (e * n_in * n_out), w.begin() + (long) ((e + 1) * n_in * n_out));
}

// The whole model over one sequence at positions 0, 1, ... in double precision. `slots` records
// the order of the entry slots as (slot, pass, written at a pass end).
struct mt_reference {
    // Both members are references, so the spec and the fixture must outlive the reference object.
    const mt_spec & s;
    const arch_fixture & f;

    vec mv(const std::string & n, const vec & x) const { return ref_matvec(f.at(n), x); }

    // Returns one row of logits per token. Tokens exchange information only inside the mixers;
    // streams, memory entries and route history are kept per token. The token loop is split around
    // the mixer because attention takes the queries, keys and values of the whole sequence.
    std::vector<vec> run(const std::vector<int32_t> & tokens) const {
        const size_t n = tokens.size();
        const size_t E = (size_t) s.E, K = (size_t) s.K, M = (size_t) s.M, R = (size_t) s.R, X = (size_t) s.X;
        const size_t S = s.S(), P = s.P;
        // per token
        std::vector<vec> st(n, vec(K * E));   // stream k, element e at k + K e
        // An empty vector means "no value yet", which the code below tests for e_hist and u. prev
        // holds the stream mean at the last pass end, and u, H and pmax hold one number once set.
        std::vector<vec> prev(n), e_hist(n), u(n), r(n), H(n), pmax(n);
        std::vector<std::vector<vec>> keys(n), vals(n);
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<float> & se = f.at("stream_embd.weight");
        auto mean = [&](const vec & sv) {
            vec m(E, 0.0);
            for (size_t e = 0; e < E; e++) {
                for (size_t k = 0; k < K; k++) {
                    m[e] += sv[k + K * e] / (double) K;
                }
            }
            return m;
        };
        for (size_t t = 0; t < n; t++) {
            for (size_t e = 0; e < E; e++) {
                for (size_t k = 0; k < K; k++) {
                    st[t][k + K * e] = te[(size_t) tokens[t] * E + e] + se[k + K * e];
                }
            }
            // Before the first pass the embedding mean stands in for a previous pass end, so the
            // first difference measures what pass 0 changed.
            prev[t] = mean(st[t]);
        }
        // Each stream forms its own query and attends over the entries this token has written so
        // far. It has two results: the streams in st[t] are changed in place, and the plain mean
        // of the per-stream outputs is returned for the route state. The token needs at least one
        // entry.
        auto mem_read = [&](size_t t) {
            vec out(E, 0.0);
            vec add_st(K * E, 0.0);
            const std::vector<float> & gw = f.at("depth_mem_stream_gate.weight");
            const std::vector<float> & gb = f.at("depth_mem_stream_gate.bias");
            for (size_t k = 0; k < K; k++) {
                vec sk(E);
                for (size_t e = 0; e < E; e++) {
                    sk[e] = st[t][k + K * e];
                }
                const vec q = addf(mv("depth_mem_query.weight", sk), f.at("depth_mem_query.bias"));
                vec sc(keys[t].size());
                for (size_t j = 0; j < sc.size(); j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < M; i++) {
                        d += keys[t][j][i] * q[i];
                    }
                    sc[j] = d / std::sqrt((double) M);
                }
                const vec a = softmax(sc);
                vec v(M, 0.0);
                for (size_t j = 0; j < a.size(); j++) {
                    for (size_t i = 0; i < M; i++) {
                        v[i] += a[j] * vals[t][j][i];
                    }
                }
                const vec o = addf(mv("depth_mem_out.weight", v), f.at("depth_mem_out.bias"));
                double g = gb[k];
                for (size_t e = 0; e < E; e++) {
                    g += sk[e] * gw[e + E * k];
                }
                g = sigm(g);
                for (size_t e = 0; e < E; e++) {
                    // The gate scales what goes back into the stream, but the returned mean takes
                    // the ungated output. Applying the gate to both would change the route state.
                    add_st[k + K * e] = g * o[e];
                    out[e] += o[e] / (double) K;
                }
            }
            st[t] = add(st[t], add_st);
            return out;
        };
        // Appends a key and a value built from the current stream mean and the latest routing
        // figures. H[t] and pmax[t] must be set in the current pass, so it has to run after the
        // feed-forward part of a layer that records them.
        auto mem_write = [&](size_t t, size_t slot) {
            vec feat = r[t];
            feat.push_back(H[t][0]);
            feat.push_back(pmax[t][0]);
            // Until the first pass end there is no continuation score, and 0 takes its place.
            feat.push_back(u[t].empty() ? 0.0 : u[t][0]);
            vec m = add(mv("depth_mem_state_write.weight", mean(st[t])), mv("depth_mem_meta_write.weight", feat));
            // The slot picks the bias column and tells apart entries that are otherwise built with
            // the same weights. Slot 3 with M 6 starts at float 18.
            m = addf(m, f.at("depth_mem_entry_bias.weight"), slot * M);
            keys[t].push_back(addf(mv("depth_mem_key.weight", m), f.at("depth_mem_key.bias")));
            vals[t].push_back(addf(mv("depth_mem_value.weight", m), f.at("depth_mem_value.bias")));
        };
        // Does two things from the same old streams: forms the weighted sum that becomes the
        // normalized layer input, and replaces the streams by their mixed version. The mixed
        // values are gathered in ns and stored after the loop, since updating in place would feed
        // mixed values into later sums.
        auto stream_read = [&](size_t t, const std::string & p, const char * mix, const char * read, const char * norm,
                               size_t pass) {
            const std::vector<float> & mx = f.at(p + mix + ".weight");
            const std::vector<float> & rd = f.at(p + read + ".weight");
            vec in(E, 0.0), ns(K * E, 0.0);
            for (size_t e = 0; e < E; e++) {
                for (size_t k = 0; k < K; k++) {
                    in[e] += rd[k + K * pass] * st[t][k + K * e];
                    for (size_t i = 0; i < K; i++) {
                        // k is the source stream and i the target. With K 2, pass 1, k 1 and i 0
                        // the weight index is 1 + 2 * (0 + 2 * 1) = 5.
                        ns[i + K * e] += mx[k + K * (i + K * pass)] * st[t][k + K * e];
                    }
                }
            }
            st[t] = ns;
            return ref_rms_norm(in, f.at(p + norm + ".weight"), s.eps);
        };
        // Adds the layer output to the streams with a weight per stream and pass. It must follow
        // the stream_read of the same sublayer, so that the output lands on the mixed streams.
        auto stream_write = [&](size_t t, const std::string & p, const char * wname, const vec & y, size_t pass) {
            const std::vector<float> & w = f.at(p + wname + ".weight");
            for (size_t e = 0; e < E; e++) {
                for (size_t k = 0; k < K; k++) {
                    st[t][k + K * e] += w[k + K * pass] * y[e];
                }
            }
        };

        // Runs on across passes without a reset, so each entry gets its own bias column. All
        // tokens write the same slot before it moves on.
        size_t slot = 0;
        for (size_t pass = 0; pass < P; pass++) {
            for (size_t t = 0; t < n; t++) {
                // The routing figures belong to one pass and start afresh here, while u, r, e_hist
                // and the memory entries carry over.
                H[t].clear();
                pmax[t].clear();
            }
            for (size_t k = 0; k < S; k++) {
                const std::string p = "blk." + std::to_string(k) + ".";
                const bool attention = s.attn((uint32_t) k);
                // Entropy and top probability are needed where an entry follows: after an
                // attention layer, and after the last layer for the entry at the pass end.
                const bool stats = attention || k == S - 1;
                std::vector<vec> ctrl(n), tin(n), y(n);
                for (size_t t = 0; t < n; t++) {
                    // the read adds to the streams before the route state sees them
                    const vec mem = keys[t].empty() ? vec() : mem_read(t);
                    // The route state is taken before the mixer but used by the router after it.
                    // It starts from the stream mean and adds terms for the memory and the route
                    // history when they exist. Memory is absent up to and including the first
                    // attention layer of pass 0, the history just in its first layer.
                    vec c = mv("depth_mem_route_state.weight", mean(st[t]));
                    if (!mem.empty()) {
                        c = add(c, mv("depth_mem_route_retr.weight", mem));
                    }
                    if (!e_hist[t].empty()) {
                        c = add(c, mv("depth_mem_route_hist.weight", e_hist[t]));
                    }
                    ctrl[t] = vtanh(addf(c, f.at("depth_mem_route.bias")));
                    tin[t] = stream_read(t, p, "hc_attn_mix", "hc_attn_read", "attn_norm", pass);
                }
                if (attention) {
                    const size_t nh = (size_t) s.n_head, hd = (size_t) s.hd;
                    std::vector<vec> q(n), kk(n), vv(n);
                    // One scalar per pass scales the low-rank branch, which is how shared
                    // attention weights act differently from pass to pass.
                    const double gate = f.at(p + "attn_pass_gate.weight")[pass];
                    for (size_t t = 0; t < n; t++) {
                        vec qkv = mv(p + "attn_qkv.weight", tin[t]);
                        const vec lo = mv(p + "attn_pass_lora_up.weight", mv(p + "attn_pass_lora_down.weight", tin[t]));
                        for (size_t i = 0; i < qkv.size(); i++) {
                            qkv[i] += gate * lo[i];
                        }
                        // With 2 heads of 8, values 0 to 15 are the query, 16 to 31 the key and 32
                        // to 47 the value.
                        q[t].assign(qkv.begin(), qkv.begin() + (long) (nh * hd));
                        kk[t].assign(qkv.begin() + (long) (nh * hd), qkv.begin() + (long) (2 * nh * hd));
                        vv[t].assign(qkv.begin() + (long) (2 * nh * hd), qkv.end());
                    }
                    std::vector<int32_t> pos(n);
                    std::iota(pos.begin(), pos.end(), 0);
                    for (size_t t = 0; t < n; t++) {
                        y[t] = mv(p + "attn_output.weight",
                                  ref_gqa_attention(q, kk, vv, pos, t, nh, nh, hd, hd, 1.0 / std::sqrt((double) hd)));
                    }
                } else {
                    // Mamba-2 over the tokens with this global layer's own fresh state
                    const size_t DI = (size_t) s.d_inner, DS = (size_t) s.d_state, DC = (size_t) s.d_conv;
                    const size_t CC = (size_t) s.c_conv(), NH = (size_t) s.ssm_heads, NG = (size_t) s.n_group;
                    const size_t HD = DI / NH;
                    // The last DC - 1 inputs of each channel, oldest first, starting from zeros as
                    // if the sequence were preceded by silence. With d_conv 4 that is three
                    // values.
                    std::vector<vec> conv(CC, vec(DC - 1, 0.0));
                    vec ss(NH * HD * DS, 0.0);
                    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
                    const std::vector<float> & cbias = f.at(p + "ssm_conv1d.bias");
                    const std::vector<float> & A = f.at(p + "ssm_a");
                    const std::vector<float> & D = f.at(p + "ssm_d");
                    for (size_t t = 0; t < n; t++) {
                        const vec proj = mv(p + "ssm_in.weight", tin[t]);
                        vec xc(CC);
                        for (size_t c = 0; c < CC; c++) {
                            double acc = cbias[c];
                            // The kernel runs from oldest to newest: its last weight meets the
                            // current input and the others meet the history. The current input
                            // enters the history after the sum, otherwise it would be counted
                            // twice.
                            for (size_t j = 0; j + 1 < DC; j++) {
                                acc += cw[c * DC + j] * conv[c][j];
                            }
                            acc += cw[c * DC + DC - 1] * proj[DI + c];
                            // The activation covers all the convolved channels, including the two
                            // state-sized vectors that the recurrence reads from behind the inner
                            // signal.
                            xc[c] = silu(acc);
                            conv[c].erase(conv[c].begin());
                            conv[c].push_back(proj[DI + c]);
                        }
                        vec yy(DI);
                        for (size_t h = 0; h < NH; h++) {
                            // The time steps sit behind the gate and the convolution channels,
                            // here at offset 2 * 16 + 2 * 4 = 40, so heads 0 and 1 read values 40
                            // and 41.
                            const double dt = softplus(proj[2 * DI + 2 * NG * DS + h] + f.at(p + "ssm_dt.bias")[h]);
                            const double dA = std::exp(dt * A[h]);
                            // Heads are dealt to groups in consecutive blocks, so the group count
                            // must divide the head count. Heads of one group share the same pair
                            // of state-sized vectors.
                            const size_t g = h / (NH / NG);
                            for (size_t qq = 0; qq < HD; qq++) {
                                const double xv = xc[h * HD + qq];
                                double acc = 0.0;
                                for (size_t nn = 0; nn < DS; nn++) {
                                    double & sv = ss[(h * HD + qq) * DS + nn];
                                    // The state decays and takes in the current input before the
                                    // output sum reads it, so the output at a token already
                                    // includes that token.
                                    sv = sv * dA + xc[DI + g * DS + nn] * xv * dt;
                                    acc += sv * xc[DI + NG * DS + g * DS + nn];
                                }
                                // Adds the direct path weighted by ssm_d, then multiplies by the
                                // gate taken from the first d_inner values of the projection.
                                yy[h * HD + qq] = (acc + xv * D[h]) * silu(proj[h * HD + qq]);
                            }
                        }
                        const std::vector<float> & nw = f.at(p + "ssm_norm.weight");
                        const size_t GW = DI / NG;
                        // Each group is normalized on its own over d_inner / n_group values. With
                        // the default single group that is the whole vector.
                        for (size_t g = 0; g < NG; g++) {
                            vec part(yy.begin() + (long) (g * GW), yy.begin() + (long) ((g + 1) * GW));
                            part = ref_rms_norm(
                                part,
                                std::vector<float>(nw.begin() + (long) (g * GW), nw.begin() + (long) ((g + 1) * GW)),
                                s.ssm_eps);
                            std::copy(part.begin(), part.end(), yy.begin() + (long) (g * GW));
                        }
                        y[t] = mv(p + "ssm_out.weight", yy);
                    }
                }
                for (size_t t = 0; t < n; t++) {
                    // The mixer output must be in the streams before the feed-forward read, which
                    // mixes them again and takes its input from the result.
                    stream_write(t, p, "hc_attn_write", y[t], pass);
                    const vec x = stream_read(t, p, "hc_ffn_mix", "hc_ffn_read", "ffn_norm", pass);
                    const vec xl = mv(p + "ffn_latent_down.weight", x);
                    vec cat = xl;
                    cat.insert(cat.end(), ctrl[t].begin(), ctrl[t].end());
                    const vec z = addf(mv(p + "ffn_gate_inp.weight", cat), f.at(p + "ffn_gate_inp.bias"));
                    // The bias affects only which experts are picked. The weights below and the
                    // entropy use the unbiased z, so mixing the two would alter the output even
                    // when the choice is the same.
                    const vec zb = addf(z, f.at(p + "exp_probs_b.bias"));
                    std::vector<size_t> order(X);
                    std::iota(order.begin(), order.end(), 0);
                    // Sorts in descending order; on a tie the stable sort keeps the lower expert
                    // index first.
                    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return zb[a] > zb[b]; });
                    vec zs;
                    for (int64_t j = 0; j < s.n_used; j++) {
                        zs.push_back(z[order[(size_t) j]]);
                    }
                    // The softmax runs over the chosen experts alone, so their weights sum to 1.
                    const vec w = softmax(zs);
                    vec moe((size_t) s.L, 0.0);
                    vec rr(R, 0.0);
                    const std::vector<float> & emb = f.at(p + "ffn_exp_embd.weight");
                    for (int64_t j = 0; j < s.n_used; j++) {
                        const size_t ex = order[(size_t) j];
                        const vec gu = ref_matvec(
                            slice3(f.at(p + "ffn_gate_up_exps.weight"), s.L, 2 * s.n_ff_exp, (int64_t) ex), xl);
                        vec act((size_t) s.n_ff_exp);
                        for (size_t i = 0; i < act.size(); i++) {
                            act[i] = silu(gu[i]) * gu[act.size() + i];
                        }
                        const vec dn =
                            ref_matvec(slice3(f.at(p + "ffn_down_exps.weight"), s.n_ff_exp, s.L, (int64_t) ex), act);
                        for (size_t i = 0; i < moe.size(); i++) {
                            moe[i] += w[(size_t) j] * dn[i];
                        }
                        for (size_t i = 0; i < R; i++) {
                            // The route vector is the mean of the chosen experts' embeddings under
                            // the same weights as their outputs. It feeds the route history and
                            // the next memory entry.
                            rr[i] += w[(size_t) j] * emb[i + R * ex];
                        }
                    }
                    const vec sg = mv(p + "ffn_gate_shexp.weight", xl);
                    const vec su = mv(p + "ffn_up_shexp.weight", xl);
                    vec sa(sg.size());
                    for (size_t i = 0; i < sa.size(); i++) {
                        sa[i] = silu(sg[i]) * su[i];
                    }
                    // The shared expert works in the latent space too; its output joins the routed
                    // sum there and both go through a single projection back to E.
                    const vec fo = mv(p + "ffn_latent_up.weight", add(moe, mv(p + "ffn_down_shexp.weight", sa)));
                    r[t] = rr;
                    if (stats) {
                        const vec pr = softmax(z);
                        double h = 0.0;
                        for (double v : pr) {
                            // The clamp keeps the logarithm finite when a probability underflows
                            // to 0, where the term is then 0. Four equal experts give ln 4, about
                            // 1.386, with a top probability of 0.25.
                            h -= v * std::log(std::min(1.0, std::max(v, 1e-9)));
                        }
                        H[t] = {h};
                        pmax[t] = {*std::max_element(pr.begin(), pr.end())};
                    }
                    stream_write(t, p, "hc_ffn_write", fo, pass);
                    // A running average with factor 0.5 that acts as if it began at zero. If a
                    // component of the route vector stayed at 1, the history would read 0.5, 0.75,
                    // 0.875. It continues across passes.
                    if (e_hist[t].empty()) {
                        e_hist[t] = rr;
                        for (double & v : e_hist[t]) {
                            v *= 0.5;
                        }
                    } else {
                        for (size_t i = 0; i < R; i++) {
                            e_hist[t][i] = 0.5 * rr[i] + 0.5 * e_hist[t][i];
                        }
                    }
                    // Writing here, after the feed-forward part, gives the entry the route vector
                    // and figures of this very layer.
                    if (attention) {
                        mem_write(t, slot);
                    }
                }
                slot += attention ? 1 : 0;
            }
            for (size_t t = 0; t < n; t++) {
                // The read comes first because it changes the streams: h, the difference and the
                // entry at the pass end all have to include it. An entry exists by now because a
                // pass contains at least one attention layer.
                const vec mem = mem_read(t);
                const vec h = mean(st[t]);
                vec d = h;
                for (size_t i = 0; i < E; i++) {
                    d[i] -= prev[t][i];
                }
                // Reuses the route state weights of the layers and adds a term for the change
                // since the previous pass end.
                vec c2 = add(add(mv("depth_mem_route_state.weight", h), mv("depth_mem_route_retr.weight", mem)),
                             add(mv("depth_mem_route_diff.weight", d), mv("depth_mem_route_hist.weight", e_hist[t])));
                c2 = vtanh(addf(c2, f.at("depth_mem_route.bias")));
                vec hid = add(add(mv("cont_hidden_state.weight", h), mv("cont_hidden_retr.weight", mem)),
                              add(mv("cont_hidden_diff.weight", d), mv("cont_hidden_route.weight", c2)));
                hid = addf(hid, f.at("cont_hidden.bias"));
                for (double & v : hid) {
                    v = silu(v);
                }
                const double logit = mv("cont_output.weight", hid)[0] + f.at("cont_output.bias")[0];
                auto rms = [](const vec & v) {
                    double ss = 0.0;
                    for (double x : v) {
                        ss += x * x;
                    }
                    return std::sqrt(ss / (double) v.size());
                };
                // Turns the relative change over the pass into a shift between -0.5 and 0.5. No
                // change gives -0.5, and a change as large as the state gives tanh(1) - 0.5, about
                // 0.26. The floor of 1e-6 avoids a division by zero.
                const double rel = std::tanh(rms(d) / std::max(rms(h), 1e-6)) - 0.5;
                const double lim = s.limit;
                // With the limit at 3 the score stays between about 0.047 and 0.953. It is stored
                // before mem_write so that the entry of this pass end carries it; it does not end
                // the loop early.
                u[t] = {sigm(std::min(lim, std::max(-lim, logit + rel)))};
                mem_write(t, slot);
                prev[t] = h;
            }
            slot++;
        }
        std::vector<vec> out;
        for (size_t t = 0; t < n; t++) {
            out.push_back(mv("output.weight", ref_rms_norm(mean(st[t]), f.at("output_norm.weight"), s.eps)));
        }
        return out;
    }
};

// The ids must stay below the vocabulary size of 32. Six tokens are more than the kernel width of
// 4, so the convolution also runs on a history free of padding.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17};

// Graph nodes in the order the backend computes them (names only).
struct order_log {
    std::vector<std::string> names;
    // Notes the name when called with ask set and returns false either way. Names are copied into
    // strings, so the log does not depend on the tensors staying alive.
    static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
        auto * log = static_cast<order_log *>(ud);
        if (ask) {
            log->names.push_back(nabla_get_name(t));
        }
        return false;
    }
};

}   // namespace

// The whole forward equals the scalar reference, however the prompt is split into micro-batches.
TEST(ArchMetis16, ForwardMatchesReference) {
    model_dir dir;
    const mt_spec s;
    const arch_fixture f = make_mt_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "metis", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto rows = expect_split_invariant(m.get(), TOKENS, (size_t) s.n_vocab);
    // Binds to the spec and fixture the model was built from, so both sides compute with identical
    // weights.
    mt_reference ref{s, f};
    EXPECT_LT(max_abs_diff(rows, ref.run(TOKENS)), 1e-4);
}

// S 4, P 3, attention at position 1: six entries in slots 0 .. 5, written in the order pass 0
// layer, pass 0 end, pass 1 layer, ...; layer 5 shares layer 1's weights but has its own cache.
TEST(ArchMetis16, MemorySlotsAndSharedWeights) {
    model_dir dir;
    mt_spec s;
    s.kinds = "MAMM";
    s.P = 3;
    const arch_fixture f = make_mt_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "metis-slots", &log);
    ASSERT_NE(m, nullptr) << log;
    // Comparing data pointers proves that the storage itself is shared; equal values in separate
    // copies would not pass. Layers 5 and 6 are positions 1 and 2 of the second pass.
    EXPECT_EQ(m->layers[5].wqkv->data, m->layers[1].wqkv->data);
    EXPECT_EQ(m->layers[6].ssm_in->data, m->layers[2].ssm_in->data);
    order_log order;
    arch_ctx_options o;
    o.cb_eval = order_log::eval;
    // The context is handed a pointer to the log, which is declared earlier and so is destroyed
    // after it.
    o.cb_eval_user_data = &order;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    const auto rows = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, (size_t) s.n_vocab);
    ASSERT_EQ(rows.size(), TOKENS.size());
    mt_reference ref{s, f};
    EXPECT_LT(max_abs_diff(rows, ref.run(TOKENS)), 1e-4);
    std::vector<std::string> seen;
    for (const std::string & n : order.names) {
        if (n.rfind("depth_mem_entry-", 0) == 0 || n.rfind("continuation-", 0) == 0) {
            // A name may turn up more than once in the log, so the order compared is that of first
            // appearance.
            if (std::find(seen.begin(), seen.end(), n) == seen.end()) {
                seen.push_back(n);
            }
        }
    }
    // With one attention layer per pass, pass p fills slot 2p from the layer and slot 2p + 1 at
    // its end. The continuation score has to come before the latter because the entry contains it.
    EXPECT_EQ(seen, (std::vector<std::string>{"depth_mem_entry-0", "continuation-0", "depth_mem_entry-1",
                                              "depth_mem_entry-2", "continuation-1", "depth_mem_entry-3",
                                              "depth_mem_entry-4", "continuation-2", "depth_mem_entry-5"}));
    // every attention layer of every pass holds its own cache layer
    const tarn_memory_hybrid * mem = dynamic_cast<const tarn_memory_hybrid *>(tarn_get_memory(ctx.get()));
    ASSERT_NE(mem, nullptr);
    const std::vector<uint32_t> ids = mem->get_mem_attn()->get_layer_ids();
    // Position 1 of each pass, that is 1 + 4 * pass. Their weights are shared, but keys and values
    // differ between passes and need separate storage.
    for (uint32_t il : {1u, 5u, 9u}) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), il), ids.end()) << il;
    }
}

// What the loader refuses, with its messages.
TEST(ArchMetis16, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        mt_spec s;
        std::string message;
    };
    mt_spec split;
    split.pass_key = 3;   // 4 layers, 3 passes
    mt_spec layout;
    // Layer 2 opens the second pass and should match layer 0, which has 0 kv heads, but the list
    // gives it 2.
    layout.head_kv_override = {0, 2, 2, 2};
    mt_spec none;
    none.kinds = "MM";
    for (const row & r : std::vector<row>{{"split", split, "metis16: 4 layers do not split into 3 passes"},
                                          {"layout", layout, "metis16: layer 2 does not repeat the layout of layer 0"},
                                          {"none", none, "metis16: at least one attention layer is required"}}) {
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_mt_fixture(r.s), dir, r.what, &log);
        // A non-fatal check, so a row that loads by mistake does not keep the remaining rows from
        // running.
        EXPECT_EQ(m, nullptr) << r.what;
        EXPECT_NE(log.find(r.message), std::string::npos) << r.what << "\n" << log;
    }
}
