// zaya1: convolutional attention with convolution and value-shift states beside the KV cache and
// a chained-router top-1 expert block with a skip choice, against a scalar reference; whole prompts
// against token-by-token decoding (outputs and states), two sequences in one micro-batch, the skip
// choice, batch splits and the load rules.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/experts/experts.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Generated weights go two ways here: into a small model file that the library loads, and into a
// plain double-precision computation that serves as the expected result. zaya_file makes both from
// one zaya_spec, so the two sides work on the same numbers. The reference takes one token per call
// and carries its layer states and position forward, so each sequence needs a fresh object and its
// tokens in order. The tests load the file, decode it in different batch shapes and compare
// logits, and in one case the recurrent states, within small tolerances. A test that needs a
// special model changes one spec field and builds another file.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

struct zaya_spec {
    uint32_t n_embd = 32;
    uint32_t n_layer = 3;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t n_vocab = 64;
    uint32_t n_router = 16;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 1;
    uint32_t n_ff_exp = 16;
    uint32_t conv_kernel = 2;
    float eps = 1e-5f;
    bool eda0 = true;      // layer 0 carries "ffn_router_eda" too
    int drop_eda = -1;     // a later layer without it
    int skip_layer = -1;   // a layer whose skip choice always wins
    uint32_t hd() const { return n_embd / n_head; }
    // Channels of the convolution state: all query heads, then all key heads, of one token. Values
    // are not part of it. With the defaults this is 8 * (4 + 2) = 48.
    uint32_t C() const { return hd() * (n_head + n_head_kv); }
};

// Writes metadata and tensors for one spec. The tensor shapes follow from the spec fields, and the
// same floats stay readable through f.at, which is where the reference takes its weights from.
arch_fixture zaya_file(const zaya_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "zaya1";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_u32(a + ".ssm.conv_kernel", s.conv_kernel);
    w.add_u32(a + ".router_hidden_size", s.n_router);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), H = s.n_head, Hkv = s.n_head_kv, C = s.C(), R = s.n_router;
    const int64_t X = s.n_expert, F = s.n_ff_exp, G = H + Hkv;
    // Each generated tensor takes the next seed, so leaving one out, as eda0 and drop_eda do,
    // shifts the seeds of the tensors after it.
    uint32_t seed = 1;
    auto mat = [&](const std::string & n, std::vector<int64_t> ne) {
        // ne[0] is the input width of the product, so scaling by 1 / sqrt(ne[0]) keeps the outputs
        // about as large as the inputs. For E = 32 the scale is about 0.18.
        add_arch_weight(f, n, ne, 1.0f / std::sqrt((float) ne[0]), 0.0f, seed++);
    };
    auto vec = [&](const std::string & n, int64_t len, float scale, float offset) {
        add_arch_weight(f, n, {len}, scale, offset, seed++);
    };
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, seed++);
    vec("res_scale_in.weight", E, 0.25f, 1.0f);
    vec("res_scale_in.bias", E, 0.1f, 0.0f);
    vec("output_norm.weight", E, 0.25f, 1.0f);
    mat("output.weight", {E, s.n_vocab});
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        vec(p + "attn_norm.weight", E, 0.25f, 1.0f);
        mat(p + "attn_q.weight", {E, hd * H});
        mat(p + "attn_k.weight", {E, hd * Hkv});
        mat(p + "attn_v.weight", {E, hd * Hkv});
        // Two taps for each of the C channels, the older row first. The reference reads them as
        // c1[2 * c] and c1[2 * c + 1].
        add_arch_weight(f, p + "ssm_conv1d.weight", {2, C}, 0.7f, 0.0f, seed++);
        vec(p + "ssm_conv1d.bias", C, 0.1f, 0.0f);
        // One hd x hd matrix per head for each of two time steps. The last dimension picks the
        // step: 0 is applied to the previous token's convolved row, 1 to the current one.
        add_arch_weight(f, p + "cca_conv_grp.weight", {hd, hd, G, 2}, 1.0f / std::sqrt((float) hd), 0.0f, seed++);
        vec(p + "cca_conv_grp.bias", C, 0.1f, 0.0f);
        vec(p + "cca_temp.weight", Hkv, 0.25f, 1.0f);
        mat(p + "attn_output.weight", {hd * H, E});
        vec(p + "attn_res_scale_hs.weight", E, 0.25f, 1.0f);
        vec(p + "attn_resid_scale.weight", E, 0.25f, 1.0f);
        vec(p + "attn_resid_scale.bias", E, 0.1f, 0.0f);
        vec(p + "ffn_norm.weight", E, 0.25f, 1.0f);
        mat(p + "ffn_gate_inp.weight", {E, R});
        vec(p + "ffn_gate_inp.bias", R, 0.1f, 0.0f);
        // The default drop_eda of -1 equals no layer index, so by default the tensor is written
        // everywhere. The reference does not use layer 0's copy, because no earlier router row
        // exists there.
        if ((il > 0 || s.eda0) && (int) il != s.drop_eda) {
            vec(p + "ffn_router_eda.weight", R, 0.25f, 0.5f);
        }
        vec(p + "ffn_router_norm.weight", R, 0.25f, 1.0f);
        mat(p + "ffn_router_fc1.weight", {R, R});
        vec(p + "ffn_router_fc1.bias", R, 0.1f, 0.0f);
        mat(p + "ffn_router_fc2.weight", {R, R});
        vec(p + "ffn_router_fc2.bias", R, 0.1f, 0.0f);
        // One output more than there are experts; index X is the skip choice.
        add_arch_weight(f, p + "ffn_router_out.weight", {R, X + 1}, 2.0f / std::sqrt((float) R), 0.0f, seed++);
        std::vector<float> bias(X + 1);
        for (int64_t e = 0; e <= X; e++) {
            // Spreads the biases over -0.1 to 0.1. Layer 0 gets -0.1, 0, 0.1, -0.05 and 0.05,
            // because (e * 7) % 5 runs through 0, 2, 4, 1, 3.
            bias[e] = 0.05f * (float) ((e * 7 + il * 3) % 5) - 0.1f;
        }
        if ((int) il == s.skip_layer) {
            // An expert scores at most 1 (its probability) plus 0.1 (its bias), so 5.0 wins for
            // whatever token arrives.
            bias[X] = 5.0f;
        }
        // Written by hand, not by add_arch_weight, so the values must also be stored in f.weights
        // or the reference could not find them. No seed is used up, so changing skip_layer leaves
        // all other weights as they were.
        f.w.add_tensor_f32(p + "exp_probs_b.bias", {X + 1}, bias);
        f.weights[p + "exp_probs_b.bias"] = bias;
        // Gate and up projections share one tensor: for each expert the first F output rows are
        // the gate and the next F the up part.
        mat(p + "ffn_gate_up_exps.weight", {E, 2 * F, X});
        mat(p + "ffn_down_exps.weight", {F, E, X});
        vec(p + "ffn_res_scale_hs.weight", E, 0.25f, 1.0f);
        vec(p + "ffn_resid_scale.weight", E, 0.25f, 1.0f);
        vec(p + "ffn_resid_scale.bias", E, 0.1f, 0.0f);
    }
    return f;
}

// Matrix times vector, with the input index running fastest in w. The input width comes from
// x.size(), and off skips to one expert's matrix inside a stacked tensor.
vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t off = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[off + o * x.size() + i] * x[i];
        }
    }
    return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
// The exact GELU through erf, not the tanh approximation, whose small deviation would count
// against the tolerance.
double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

// The per-sequence state of one layer: the last two pre-convolution rows, the last value half and
// the attention history.
struct zaya_layer_state {
    vecd qk1, qk2;   // rows t - 1 and t - 2
    vecd v_half;     // second half of the previous token's value row
    // One entry per token seen so far, already rotated and value-shifted, so later tokens use them
    // unchanged.
    std::vector<vecd> k, v;
};

// Scalar model of one sequence. It keeps references to the spec and the fixture, so both must
// outlive it. All states start at zero, which is what the first token sees as its past.
struct zaya_reference {
    const zaya_spec & s;
    const arch_fixture & f;
    std::vector<zaya_layer_state> st;
    // Position of the next token, shared by all layers. Between steps it equals the length of each
    // layer's k and v history.
    int32_t pos = 0;

    zaya_reference(const zaya_spec & spec, const arch_fixture & fx) : s(spec), f(fx), st(spec.n_layer) {
        for (auto & l : st) {
            l.qk1.assign(s.C(), 0.0);
            l.qk2.assign(s.C(), 0.0);
            l.v_half.assign(s.hd() * s.n_head_kv / 2, 0.0);
        }
    }

    const std::vector<float> & w(uint32_t il, const std::string & n) const {
        return f.at("blk." + std::to_string(il) + "." + n);
    }

    // Rotates each head by the current position, pairing element i with i + hd / 2 rather than
    // with its neighbour. For hd = 8 the angles per position are 1, 0.1, 0.01 and 0.001. Position
    // 0 leaves the vector unchanged. The base 10000 has to match rope.freq_base in zaya_file.
    vecd rope(vecd v, size_t heads) const {
        const size_t hd = s.hd();
        for (size_t h = 0; h < heads; h++) {
            for (size_t i = 0; i < hd / 2; i++) {
                const double th = (double) pos * std::pow(10000.0, -2.0 * (double) i / (double) hd);
                const double a = v[h * hd + i], b = v[h * hd + i + hd / 2];
                v[h * hd + i] = a * std::cos(th) - b * std::sin(th);
                v[h * hd + i + hd / 2] = a * std::sin(th) + b * std::cos(th);
            }
        }
        return v;
    }

    // One token of the sequence: its logits.
    vecd step(int32_t token) {
        // With the default spec: E = 32, hd = 8, H = 4, Hkv = 2, C = 48, g = 2 query heads per key
        // head, and vh = 8.
        const size_t E = s.n_embd, hd = s.hd(), H = s.n_head, Hkv = s.n_head_kv, C = s.C(), g = H / Hkv;
        const size_t X = s.n_expert, F = s.n_ff_exp, R = s.n_router, vh = hd * Hkv / 2;
        const std::vector<float> & te = f.at("token_embd.weight");
        vecd x(E);
        for (size_t e = 0; e < E; e++) {
            // Here the bias is added before scaling. The residual paths further down scale first
            // and then add the bias, so the two forms are not interchangeable.
            x[e] =
                ((double) te[(size_t) token * E + e] + f.at("res_scale_in.bias")[e]) * f.at("res_scale_in.weight")[e];
        }
        // Router row handed from layer to layer within one token. It is empty until layer 0 fills
        // it, and it does not survive the token.
        vecd r;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            zaya_layer_state & L = st[il];
            const vecd xn = ref_rms_norm(x, w(il, "attn_norm.weight"), s.eps);
            const vecd q = mv(w(il, "attn_q.weight"), xn, hd * H);
            const vecd k = mv(w(il, "attn_k.weight"), xn, hd * Hkv);
            const vecd v = mv(w(il, "attn_v.weight"), xn, hd * Hkv);
            // The unrotated, unmixed projections go through the convolutions and are what the
            // state keeps.
            vecd qk = q;
            qk.insert(qk.end(), k.begin(), k.end());
            // the two convolutions
            const std::vector<float> & c1 = w(il, "ssm_conv1d.weight");
            const std::vector<float> & b1 = w(il, "ssm_conv1d.bias");
            vecd y_prev(C), y_cur(C);
            for (size_t c = 0; c < C; c++) {
                // The second convolution needs the first one's output for the previous token too.
                // That is computed again here from rows t - 2 and t - 1, which is why two rows are
                // kept although each kernel spans only two steps. For the first token both rows
                // are zero, so y_prev is just the bias.
                y_prev[c] = c1[2 * c] * L.qk2[c] + c1[2 * c + 1] * L.qk1[c] + b1[c];
                y_cur[c] = c1[2 * c] * L.qk1[c] + c1[2 * c + 1] * qk[c] + b1[c];
            }
            const std::vector<float> & wg = w(il, "cca_conv_grp.weight");
            const std::vector<float> & bg = w(il, "cca_conv_grp.bias");
            vecd y(C);
            for (size_t n = 0; n < H + Hkv; n++) {
                for (size_t i = 0; i < hd; i++) {
                    // Each head is convolved on its own: head n reads only channels hd * n to hd *
                    // n + hd - 1, from the previous and the current step.
                    double acc = bg[i + hd * n];
                    for (size_t c = 0; c < hd; c++) {
                        acc += wg[c + hd * (i + hd * n)] * y_prev[c + hd * n];
                        acc += wg[c + hd * (i + hd * (n + (H + Hkv)))] * y_cur[c + hd * n];
                    }
                    y[i + hd * n] = acc;
                }
            }
            // Shifting comes after both convolutions have read the old rows, and qk2 has to take
            // qk1 before qk1 is overwritten.
            L.qk2 = L.qk1;
            L.qk1 = qk;
            // mixing, normalisation, temperature
            vecd qm(hd * H), km(hd * Hkv, 0.0);
            for (size_t kk = 0; kk < Hkv; kk++) {
                for (size_t j = 0; j < g; j++) {
                    for (size_t i = 0; i < hd; i++) {
                        // Each query head is averaged with the key head it belongs to, and the key
                        // head becomes the mean of those averages. For g = 2, query values 1 and 3
                        // with key value 2 give 1.5 and 2.5, and the key becomes 2. The raw q and
                        // k are used, not the convolved rows.
                        const double m = 0.5 * (q[(kk * g + j) * hd + i] + k[kk * hd + i]);
                        qm[(kk * g + j) * hd + i] = m;
                        km[kk * hd + i] += m / (double) g;
                    }
                }
            }
            // Scales each head to length sqrt(hd), times the head's temperature if one is given.
            // The floor of 1e-6 keeps an all-zero head from dividing by zero. After the later
            // division by sqrt(hd), a score is the cosine between query and key times sqrt(hd) and
            // the temperature, so at most about 2.83 * temperature for hd = 8.
            auto l2 = [&](vecd a, size_t heads, const std::vector<float> * temp) {
                for (size_t h = 0; h < heads; h++) {
                    double ss = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        ss += a[h * hd + i] * a[h * hd + i];
                    }
                    const double sc = std::sqrt((double) hd) / std::max(std::sqrt(ss), 1e-6) *
                                      (temp != nullptr ? (double) (*temp)[h] : 1.0);
                    for (size_t i = 0; i < hd; i++) {
                        a[h * hd + i] *= sc;
                    }
                }
                return a;
            };
            vecd qq(hd * H), kq(hd * Hkv);
            for (size_t i = 0; i < hd * H; i++) {
                qq[i] = y[i] + qm[i];
            }
            for (size_t i = 0; i < hd * Hkv; i++) {
                kq[i] = y[hd * H + i] + km[i];
            }
            // Queries get no temperature; only the keys carry it, one factor per key head.
            qq = rope(l2(qq, H, nullptr), H);
            kq = rope(l2(kq, Hkv, &w(il, "cca_temp.weight")), Hkv);
            // The value row is the current token's first half followed by the previous token's
            // second half. With two kv heads the halves are whole heads: head 0 sees the current
            // values, head 1 those of one token earlier, and zeros for the first token. The old
            // half must be read before the next statement replaces it.
            vecd vv(v.begin(), v.begin() + (long) vh);
            vv.insert(vv.end(), L.v_half.begin(), L.v_half.end());
            L.v_half.assign(v.begin() + (long) vh, v.end());
            // Stored before the scores are computed, so a token attends to itself and the history
            // is never empty. Later tokens are not in it yet, so no mask is needed.
            L.k.push_back(kq);
            L.v.push_back(vv);
            vecd att(hd * H, 0.0);
            for (size_t h = 0; h < H; h++) {
                // Query heads 0 and 1 read key head 0, heads 2 and 3 read key head 1.
                const size_t kh = h / g;
                vecd sc(L.k.size());
                for (size_t j = 0; j < L.k.size(); j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < hd; i++) {
                        d += qq[h * hd + i] * L.k[j][kh * hd + i];
                    }
                    sc[j] = d / std::sqrt((double) hd);
                }
                const double mx = *std::max_element(sc.begin(), sc.end());
                double sum = 0.0;
                for (double & e : sc) {
                    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot
                    // overflow and the sum is at least 1.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j < L.k.size(); j++) {
                    for (size_t i = 0; i < hd; i++) {
                        att[h * hd + i] += sc[j] / sum * L.v[j][kh * hd + i];
                    }
                }
            }
            const vecd o = mv(w(il, "attn_output.weight"), att, E);
            vecd hres(E);
            for (size_t e = 0; e < E; e++) {
                // The attention output is only scaled, while the incoming row is scaled and
                // shifted before the two are added.
                hres[e] = o[e] * w(il, "attn_res_scale_hs.weight")[e] +
                          (x[e] * w(il, "attn_resid_scale.weight")[e] + w(il, "attn_resid_scale.bias")[e]);
            }
            // Both the router and the chosen expert read this one normalised row.
            const vecd hn = ref_rms_norm(hres, w(il, "ffn_norm.weight"), s.eps);
            // router
            vecd z = mv(w(il, "ffn_gate_inp.weight"), hn, R);
            for (size_t i = 0; i < R; i++) {
                // The il > 0 test also guards the access to r, which has no elements in layer 0.
                z[i] += w(il, "ffn_gate_inp.bias")[i] + (il > 0 ? r[i] * w(il, "ffn_router_eda.weight")[i] : 0.0);
            }
            // Kept before normalisation and with the carried part included, so each router row
            // contains a weighted trace of all earlier layers.
            r = z;
            z = ref_rms_norm(z, w(il, "ffn_router_norm.weight"), s.eps);
            for (const char * fc : {"ffn_router_fc1", "ffn_router_fc2"}) {
                z = mv(w(il, std::string(fc) + ".weight"), z, R);
                for (size_t i = 0; i < R; i++) {
                    z[i] = gelu_erf(z[i] + w(il, std::string(fc) + ".bias")[i]);
                }
            }
            const vecd logit = mv(w(il, "ffn_router_out.weight"), z, X + 1);
            const double mx = *std::max_element(logit.begin(), logit.end());
            vecd p(X + 1);
            double sum = 0.0;
            for (size_t e = 0; e <= X; e++) {
                // The softmax runs over the experts and the skip choice together, and the experts'
                // shares are not rescaled afterwards.
                p[e] = std::exp(logit[e] - mx);
                sum += p[e];
            }
            size_t sel = 0;
            for (size_t e = 0; e <= X; e++) {
                p[e] /= sum;
            }
            const std::vector<float> & pb = w(il, "exp_probs_b.bias");
            // Finds the best real expert and leaves out index X. The strict comparison keeps the
            // lower index on a tie.
            for (size_t e = 1; e < X; e++) {
                if (p[e] + pb[e] > p[sel] + pb[sel]) {
                    sel = e;
                }
            }
            // Skipping needs a strictly higher score; on a tie the expert runs.
            const bool keep = p[X] + pb[X] <= p[sel] + pb[sel];
            vecd moe(E, 0.0);
            if (keep) {
                // Offset of the chosen expert's matrix: for expert 2 with F = 16 and E = 32 it is
                // 2 * 32 * 32 = 2048 floats.
                const vecd gu = mv(w(il, "ffn_gate_up_exps.weight"), hn, 2 * F, sel * 2 * F * E);
                vecd a(F);
                for (size_t i = 0; i < F; i++) {
                    a[i] = silu(gu[i]) * gu[F + i];
                }
                moe = mv(w(il, "ffn_down_exps.weight"), a, E, sel * E * F);
                for (double & m : moe) {
                    // The weight is the plain probability. The bias influences which expert is
                    // chosen but not how strongly it counts.
                    m *= p[sel];
                }
            }
            for (size_t e = 0; e < E; e++) {
                // After a skip moe is all zeros, so x becomes the scaled and shifted residual
                // alone.
                x[e] = moe[e] * w(il, "ffn_res_scale_hs.weight")[e] +
                       (hres[e] * w(il, "ffn_resid_scale.weight")[e] + w(il, "ffn_resid_scale.bias")[e]);
            }
        }
        // Advanced only after the last layer, because every layer rotates with the same position.
        pos++;
        return mv(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), s.eps), s.n_vocab);
    }
};

// Runs the tokens through a new reference from position 0 and returns one logit row per token. The
// states are lost with the local object, so a test that needs them has to step its own reference.
std::vector<vecd> reference_rows(const zaya_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    zaya_reference ref(s, f);
    std::vector<vecd> out;
    for (int32_t t : tokens) {
        out.push_back(ref.step(t));
    }
    return out;
}

// Returns null when the loader rejects the file. Captured lines are appended to log in both cases,
// so a caller that checks one load should pass an empty string.
arch_model_ptr load_zaya(const arch_fixture & f, const model_dir & dir, const std::string & name,
                         std::string * log = nullptr) {
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, name);
    if (log != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *log += l;
        }
    }
    return m;
}

// 64 tokens per micro-batch hold every prompt used here, so a batch is not split further. F32 keys
// and values keep half-precision rounding out of the comparison. If names is given, the context
// keeps a raw pointer to it, so it must outlive the context.
arch_context_ptr make_ctx(tarn_model * model, uint32_t n_seq_max, arch_name_log * names = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64 * n_seq_max;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq_max;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    if (names != nullptr) {
        p.cb_eval = arch_name_log::eval;
        p.cb_eval_user_data = names;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Null if the context's memory is not a hybrid one, which the callers assert against before
// reading states.
tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    auto * hyb = dynamic_cast<tarn_memory_hybrid *>(tarn_get_memory(ctx));
    return hyb != nullptr ? hyb->get_mem_recr() : nullptr;
}

// Copies nabla_nbytes bytes into a vector sized by element count, so it is meant for F32 tensors
// only; the sizes would differ for another type.
std::vector<float> tensor_values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

}   // namespace

// The model equals the reference; the whole prompt, 3 + 4 and token-by-token decoding agree in
// their outputs and leave the same convolution and value-shift states (the reference's).
TEST(ArchZaya1, WholePromptEqualsTokenByToken) {
    model_dir dir;
    const zaya_spec s;
    const arch_fixture f = zaya_file(s);
    std::string log;
    arch_model_ptr m = load_zaya(f, dir, "zaya1", &log);
    ASSERT_NE(m, nullptr) << log;
    // Two rows of 48 channels make 96 convolution floats, and the kept half of the value row makes
    // 8.
    EXPECT_EQ(m->hparams.n_embd_r(), 2 * s.C());
    EXPECT_EQ(m->hparams.n_embd_s(), s.hd() * s.n_head_kv / 2);
    const std::vector<vecd> want = reference_rows(s, f, TOKENS);
    const auto got = expect_split_invariant(m.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, want), 2e-4);

    arch_context_ptr whole = make_ctx(m.get(), 1);
    arch_context_ptr steps = make_ctx(m.get(), 1);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(steps, nullptr);
    // One batch of seven tokens here, seven batches of one token below.
    ASSERT_EQ(decode_rows(whole.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    ASSERT_EQ(decode_rows(steps.get(), TOKENS, {}, std::vector<size_t>(TOKENS.size(), 1), s.n_vocab).size(),
              TOKENS.size());
    zaya_reference ref(s, f);
    for (int32_t t : TOKENS) {
        ref.step(t);
    }
    tarn_memory_recurrent * a = recurrent_of(whole.get());
    tarn_memory_recurrent * b = recurrent_of(steps.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const size_t C = s.C(), vh = s.hd() * s.n_head_kv / 2;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        SCOPED_TRACE(il);
        const std::vector<float> ra = tensor_values(a->get_r_l((int32_t) il));
        const std::vector<float> sa = tensor_values(a->get_s_l((int32_t) il));
        const std::vector<float> rb = tensor_values(b->get_r_l((int32_t) il));
        const std::vector<float> sb = tensor_values(b->get_s_l((int32_t) il));
        double dr = 0.0, ds = 0.0, dref = 0.0;
        for (size_t c = 0; c < C; c++) {
            // The model stores the two rows interleaved per channel: the older row at 2 * c and
            // the newer at 2 * c + 1. After the prompt these are the rows of the sixth and the
            // seventh token.
            dr = std::max(
                {dr, (double) std::fabs(ra[2 * c] - rb[2 * c]), (double) std::fabs(ra[2 * c + 1] - rb[2 * c + 1])});
            dref = std::max(
                {dref, std::fabs(ra[2 * c] - ref.st[il].qk2[c]), std::fabs(ra[2 * c + 1] - ref.st[il].qk1[c])});
        }
        for (size_t i = 0; i < vh; i++) {
            ds = std::max(ds, (double) std::fabs(sa[i] - sb[i]));
            dref = std::max(dref, std::fabs(sa[i] - ref.st[il].v_half[i]));
        }
        EXPECT_LT(dr, 1e-5);
        EXPECT_LT(ds, 1e-5);
        EXPECT_LT(dref, 1e-4);
    }
}

// Two sequences in one micro-batch keep separate states: both equal their own references over a
// first and a second joint batch.
TEST(ArchZaya1, TwoSequencesKeepSeparateStates) {
    model_dir dir;
    const zaya_spec s;
    const arch_fixture f = zaya_file(s);
    arch_model_ptr m = load_zaya(f, dir, "zaya1-two");
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {{4, 22, 9, 31, 0, 57}, {60, 3, 3, 18, 41, 7}};
    arch_context_ptr ctx = make_ctx(m.get(), 2);
    ASSERT_NE(ctx, nullptr);
    // Tokens 0 to 3 of both sequences make eight rows. The second call continues with tokens 4 and
    // 5 and depends on the states the first one left.
    const auto first = feed_seqs(ctx.get(), seqs, 0, 4, s.n_vocab);
    const auto second = feed_seqs(ctx.get(), seqs, 4, 6, s.n_vocab);
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 4u);
    for (size_t q = 0; q < 2; q++) {
        SCOPED_TRACE(q);
        const std::vector<vecd> want = reference_rows(s, f, seqs[q]);
        // Rows come back grouped by sequence: sequence 1 owns rows 4 to 7 of the first batch and
        // rows 2 and 3 of the second.
        std::vector<std::vector<float>> got(first.begin() + (long) (4 * q), first.begin() + (long) (4 * q + 4));
        got.push_back(second[2 * q]);
        got.push_back(second[2 * q + 1]);
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
    }
}

// A layer whose skip choice wins for every token adds no expert output, and the residual path
// still carries the token (the reference with that layer's experts switched off).
TEST(ArchZaya1, SkipChoiceSwitchesExpertsOff) {
    model_dir dir;
    zaya_spec s;
    s.skip_layer = 2;
    const arch_fixture f = zaya_file(s);
    arch_model_ptr m = load_zaya(f, dir, "zaya1-skip");
    ASSERT_NE(m, nullptr);
    arch_name_log names;
    // The suffix is the layer index. Layer 1 is watched as the counterpart whose skip bias is not
    // raised.
    names.watch = {"router_keep-2", "ffn_moe_out-2", "router_keep-1"};
    arch_context_ptr ctx = make_ctx(m.get(), 1, &names);
    ASSERT_NE(ctx, nullptr);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, reference_rows(s, f, TOKENS)), 2e-4);
    ASSERT_EQ(names.values["router_keep-2"].size(), TOKENS.size());
    ASSERT_EQ(names.values["ffn_moe_out-2"].size(), TOKENS.size() * s.n_embd);
    for (float k : names.values["router_keep-2"]) {
        EXPECT_EQ(k, 0.0f);
    }
    for (float v : names.values["ffn_moe_out-2"]) {
        EXPECT_EQ(v, 0.0f);
    }
    // the other layers keep their experts
    const std::vector<float> & k1 = names.values["router_keep-1"];
    // At least one token must use an expert here, otherwise the zeros in layer 2 would prove
    // little.
    EXPECT_GT(std::count(k1.begin(), k1.end(), 1.0f), 0);
    // without the skip bias the experts contribute
    zaya_spec plain;
    // The two files differ in a single number, the last bias of layer 2: 5.0 here, 0.1 in the
    // plain one. Any larger change in the logits therefore comes from the skip choice.
    EXPECT_GT(max_abs_diff(got, reference_rows(plain, zaya_file(plain), TOKENS)), 1e-3);
}

// Load rules: layer 0 may lack "ffn_router_eda", later layers need it; the convolution kernel,
// KV head count and used-expert count are checked; 40 layers are "8B.A1B".
TEST(ArchZaya1, LoadRules) {
    model_dir dir;
    struct row {
        const char * name;
        zaya_spec s;
        const char * error;   // null: loads
    };
    zaya_spec no_eda0;
    no_eda0.eda0 = false;
    zaya_spec no_eda1;
    no_eda1.drop_eda = 1;
    zaya_spec k3;
    k3.conv_kernel = 3;
    zaya_spec kv4;
    // The tensor shapes follow the changed head count, so the file is consistent in itself and the
    // expected message is about the head count, not a shape.
    kv4.n_head_kv = 4;
    zaya_spec used2;
    used2.n_expert_used = 2;
    const row rows[] = {
        {"layer 0 without eda", no_eda0, nullptr},
        {"layer 1 without eda", no_eda1, "blk.1.ffn_router_eda.weight"},
        {"kernel 3", k3, "zaya1: only ssm.conv_kernel == 2 is supported"},
        {"4 kv heads", kv4, "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
        {"2 used experts", used2, "zaya1: only 2 kv heads of equal k/v size and 1 used expert are supported"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // A new string for every row, so a message from an earlier load cannot satisfy the search
        // below.
        std::string log;
        arch_model_ptr m = load_zaya(zaya_file(r.s), dir, "zaya1-load", &log);
        if (r.error == nullptr) {
            ASSERT_NE(m, nullptr) << log;
            EXPECT_EQ(static_cast<const tarn_model_zaya1 *>(m.get())->zw[0].router_eda, nullptr);
            // Three layers match no known size, in contrast to the 40-layer model at the end.
            EXPECT_STREQ(tarn_model_type_name(m->type), "?B");
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(log.find(r.error), std::string::npos) << log;
        }
    }
    zaya_spec big;
    big.n_layer = 40;
    std::string log;
    arch_model_ptr m = load_zaya(zaya_file(big), dir, "zaya1-40", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_STREQ(tarn_model_type_name(m->type), "8B.A1B");
}
