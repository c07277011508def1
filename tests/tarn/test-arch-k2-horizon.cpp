// k2-horizon against a scalar reference: grouped RMS norms, per-head Q/K norms, the base-2
// softplus output gate, dense and expert blocks, and the value router (softmax or sigmoid, k 1 or
// 2, normalised or scaled weights, a choice-only bias); every model also token by token. Load
// rules: the value-expert checks, the group count, the router's gating and the size labels.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Eight ids, each below the default n_vocab of 32 because they index rows of the embedding table.
// The split lists in run_splits add up to 8, so a change in length has to be made there too.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 17, 13, 2};

// One configuration drives both sides: add_keys and k2_file turn it into a model file, and ref_k2
// computes the expected logits from the same fields. The defaults describe a dense model whose
// heads fill the width (4 heads of 8 make 32), with each key/value head serving two query heads.
struct k2_spec {
    uint32_t n_embd = 32;
    uint32_t n_layer = 3;
    uint32_t n_head = 4;
    uint32_t n_head_kv = 2;
    uint32_t head_dim = 8;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float eps = 1e-5f;
    uint32_t groups = 0;   // 0: key absent
    bool qk_norm = true;
    bool gate = false;
    bool tied = false;
    // experts (n_expert 0: dense file)
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 2;
    uint32_t n_ff_exp = 16;
    uint32_t dense_lead = 1;
    uint32_t n_shared = 0;
    uint32_t gating = 0;   // 0: key absent (sigmoid)
    bool norm_w = false;
    float w_scale = 0.0f;
    bool probs_b = false;
    // value router
    uint32_t n_vexp = 0;
    uint32_t n_vexp_used = 0;
    bool v_bias = false;
    float bias_size = 0.1f;   // range of the choice biases
    // When false, only the key is left out; the expert tensors are still written with n_ff_exp as
    // their width.
    bool write_ff_exp = true;
    bool bias_in_weights = false;   // reference only: a wrong model adding the biases to the weights too

    // With the default dense_lead of 1 and three layers, layer 0 stays dense and layers 1 and 2
    // get experts.
    bool is_moe(uint32_t il) const { return n_expert > 0 && il >= dense_lead; }
    // The value router exists only where the feed-forward experts do, so leading dense layers keep
    // a plain attn_v matrix even when n_vexp is set.
    bool is_vexp(uint32_t il) const { return is_moe(il) && n_vexp > 0; }
    uint32_t n_groups() const { return groups == 0 ? 1 : groups; }
    // An absent key counts as 2. In route, 1 selects softmax and every other value takes the
    // sigmoid branch, so the reference models only 1 and 2; the values 3 and 4 appear in load
    // tests alone.
    uint32_t eff_gating() const { return gating == 0 ? 2 : gating; }
};

std::string blk(uint32_t il, const char * t) { return "blk." + std::to_string(il) + "." + t; }

void add_keys(nabf_writer & w, const k2_spec & s) {
    const std::string a = "k2-horizon";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.head_dim);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_f32(a + ".rope.freq_base", 10000.0f);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    // Zero is never written, so the loader has to supply its own default; AgainstReference then
    // expects n_norm_groups to be 1.
    if (s.groups != 0) {
        w.add_u32(a + ".attention.group_norm_groups", s.groups);
    }
    if (s.n_expert != 0) {
        w.add_u32(a + ".expert_count", s.n_expert);
        w.add_u32(a + ".expert_used_count", s.n_expert_used);
        if (s.write_ff_exp) {
            w.add_u32(a + ".expert_feed_forward_length", s.n_ff_exp);
        }
        w.add_u32(a + ".leading_dense_block_count", s.dense_lead);
        if (s.n_shared != 0) {
            w.add_u32(a + ".expert_shared_count", s.n_shared);
        }
        if (s.gating != 0) {
            w.add_u32(a + ".expert_gating_func", s.gating);
        }
        w.add_bool(a + ".expert_weights_norm", s.norm_w);
        if (s.w_scale != 0.0f) {
            w.add_f32(a + ".expert_weights_scale", s.w_scale);
        }
    }
    // Either count is enough to write both keys. That lets a dense spec with n_vexp 0 and
    // n_vexp_used 1 reach the loader, which has to refuse it.
    if (s.n_vexp != 0 || s.n_vexp_used != 0) {
        w.add_u32(a + ".attention.value_expert_count", s.n_vexp);
        w.add_u32(a + ".attention.value_expert_used_count", s.n_vexp_used);
    }
    add_test_vocab(w, s.n_vocab);
}

// Writes the keys and then the tensors that the spec calls for. The reference later reads its
// weights from this same fixture, so both sides work on the same numbers. Tensor names and shapes
// here must stay in step with the lookups in ref_k2, ref_ffn and ref_value_router.
arch_fixture k2_file(const k2_spec & s) {
    arch_fixture f;
    add_keys(f.w, s);
    seeded_weights ww(f, 11);
    // In the shapes below the input width comes first: {E, q_w} is q_w rows of E values, the
    // layout rows_of walks through. With the defaults q_w is 32 and kv_w is 16.
    const int64_t E = s.n_embd, hd = s.head_dim, q_w = hd * s.n_head, kv_w = hd * s.n_head_kv;
    ww.put("token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f);
    ww.vec("output_norm.weight", E);
    // A tied model has no output.weight at all; ref_k2 then projects the final state with
    // token_embd.weight.
    if (!s.tied) {
        ww.mat("output.weight", {E, s.n_vocab});
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        ww.vec(blk(il, "attn_norm.weight"), E);
        ww.mat(blk(il, "attn_q.weight"), {E, q_w});
        ww.mat(blk(il, "attn_k.weight"), {E, kv_w});
        if (s.qk_norm) {
            // One run of hd weights per head, so head hh owns the values from hh * hd up to (hh +
            // 1) * hd, which is how head_norm in ref_k2 slices them.
            ww.put(blk(il, "attn_q_norm.weight"), {hd, s.n_head}, 0.25f, 1.0f);
            ww.put(blk(il, "attn_k_norm.weight"), {hd, s.n_head_kv}, 0.25f, 1.0f);
        }
        if (s.is_vexp(il)) {
            ww.put(blk(il, "attn_v_gate.weight"), {E, s.n_vexp}, 3.0f / std::sqrt((float) E), 0.0f);
            if (s.v_bias) {
                ww.put(blk(il, "attn_v_gate.bias"), {s.n_vexp}, s.bias_size, 0.0f);
            }
            // The expert matrices are stacked along the last dimension and replace attn_v.weight.
            // With kv_w 16, expert 2 begins at row 32.
            ww.mat(blk(il, "attn_v_exps.weight"), {E, kv_w, s.n_vexp});
        } else {
            ww.mat(blk(il, "attn_v.weight"), {E, kv_w});
        }
        ww.mat(blk(il, "attn_output.weight"), {q_w, E});
        if (s.gate) {
            // The gate has q_w outputs, one for each element of the joined heads rather than one
            // per head.
            ww.put(blk(il, "attn_gate.weight"), {E, q_w}, 2.0f / std::sqrt((float) E), 0.0f);
        }
        ww.vec(blk(il, "ffn_norm.weight"), E);
        if (s.is_moe(il)) {
            const int64_t X = s.n_expert, F = s.n_ff_exp;
            ww.put(blk(il, "ffn_gate_inp.weight"), {E, X}, 3.0f / std::sqrt((float) E), 0.0f);
            if (s.probs_b) {
                ww.put(blk(il, "exp_probs_b.bias"), {X}, s.bias_size, 0.0f);
            }
            ww.mat(blk(il, "ffn_up_exps.weight"), {E, F, X});
            ww.mat(blk(il, "ffn_gate_exps.weight"), {E, F, X});
            // The down matrices swap the two widths, so an expert takes up E rows here but F rows
            // in the up and gate tensors; swiglu needs a different row offset for each.
            ww.mat(blk(il, "ffn_down_exps.weight"), {F, E, X});
            if (s.n_shared != 0) {
                // Several shared experts are stored as one block that is n_shared times as wide,
                // not as a stack.
                const int64_t S = F * s.n_shared;
                ww.mat(blk(il, "ffn_up_shexp.weight"), {E, S});
                ww.mat(blk(il, "ffn_gate_shexp.weight"), {E, S});
                ww.mat(blk(il, "ffn_down_shexp.weight"), {S, E});
            }
        } else {
            ww.mat(blk(il, "ffn_up.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_gate.weight"), {E, s.n_ff});
            ww.mat(blk(il, "ffn_down.weight"), {s.n_ff, E});
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Rows [off, off + n_out) of W x for a weight stored row by row with x.size() columns.
std::vector<double> rows_of(const std::vector<float> & w, const std::vector<double> & x, size_t off, size_t n_out) {
    std::vector<double> y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            // Sums run in double to keep the reference's own rounding far below the test
            // tolerance. The offset picks one expert from a stack: with 32 columns and 16 rows per
            // expert, expert 2 has off 32 and starts at float 1024.
            y[o] += (double) w[(off + o) * x.size() + i] * x[i];
        }
    }
    return y;
}

// RMS norm of each of g equal slices, then times the weight.
std::vector<double> group_norm(const std::vector<double> & x, const std::vector<float> & w, uint32_t g, double eps) {
    // The group count must divide the width, otherwise the leftover elements at the end would stay
    // zero. A width of 32 in 4 groups gives slices of 8.
    const size_t n = x.size() / g;
    std::vector<double> y(x.size());
    for (size_t k = 0; k < g; k++) {
        double ss = 0.0;
        for (size_t i = 0; i < n; i++) {
            ss += x[k * n + i] * x[k * n + i];
        }
        // Adding eps inside the root keeps an all-zero slice finite. For a slice {3, 4} the mean
        // square is 12.5, so r is about 0.283 and the values become 0.849 and 1.131 before the
        // weight.
        const double r = 1.0 / std::sqrt(ss / (double) n + eps);
        for (size_t i = 0; i < n; i++) {
            y[k * n + i] = x[k * n + i] * r * (double) w[k * n + i];
        }
    }
    return y;
}

// The chosen expert ids (by probability plus the choice bias) and their weights.
struct routing {
    // Ordered from the highest choice score down; w[i] belongs to ids[i].
    std::vector<size_t> ids;
    std::vector<double> w;
};

// Serves both the feed-forward experts and the value router. The bias affects the order only: with
// p {0.5, 0.3, 0.2}, bias {0, 0, 0.4} and k 2, the scores are {0.5, 0.3, 0.6}, so the ids are {2,
// 0} and the weights {0.2, 0.5}.
routing route(const k2_spec & s, const std::vector<double> & logit, const std::vector<float> * bias, size_t k) {
    std::vector<double> p(logit.size());
    if (s.eff_gating() == 1) {
        // Subtracting the largest logit keeps every exponential at or below 1, so none overflows;
        // the common factor cancels in the division by the sum.
        const double mx = *std::max_element(logit.begin(), logit.end());
        double sum = 0.0;
        for (size_t e = 0; e < p.size(); e++) {
            p[e] = std::exp(logit[e] - mx);
            sum += p[e];
        }
        for (double & v : p) {
            v /= sum;
        }
    } else {
        for (size_t e = 0; e < p.size(); e++) {
            p[e] = 1.0 / (1.0 + std::exp(-logit[e]));
        }
    }
    std::vector<double> choice = p;
    // A null bias skips the loop and leaves the choice equal to the probabilities.
    for (size_t e = 0; bias != nullptr && e < p.size(); e++) {
        choice[e] += (*bias)[e];
    }
    routing r;
    for (size_t e = 0; e < p.size(); e++) {
        r.ids.push_back(e);
    }
    // The stable sort settles ties in favour of the lower id, so the result is deterministic.
    std::stable_sort(r.ids.begin(), r.ids.end(), [&](size_t a, size_t b) { return choice[a] > choice[b]; });
    // k must not exceed the number of experts: growing the list would append zeros, which are the
    // id of expert 0.
    r.ids.resize(k);
    double sum = 0.0;
    for (size_t e : r.ids) {
        r.w.push_back(s.bias_in_weights ? choice[e] : p[e]);
        sum += r.w.back();
    }
    for (double & v : r.w) {
        if (s.norm_w) {
            // The sum covers the chosen experts only, so weights 0.2 and 0.5 become about 0.286
            // and 0.714. The floor of 2^-14 stops tiny sigmoid values from being blown up. The
            // scale comes after this step, otherwise the division would cancel it.
            v /= std::max(sum, std::ldexp(1.0, -14));
        }
        if (s.w_scale != 0.0f && s.w_scale != 1.0f) {
            v *= s.w_scale;
        }
    }
    return r;
}

// down(silu(gate h) * up h) of expert e of the named triple.
std::vector<double> swiglu(const arch_fixture & f, uint32_t il, const std::string & kind, const std::vector<double> & h,
                           size_t F, size_t e) {
    const size_t E = h.size();
    // The kind is empty for the dense block, "_exps" for the stacked experts and "_shexp" for the
    // shared one. The unstacked kinds pass e as 0 and so read from the first row.
    std::vector<double> g = rows_of(f.at(blk(il, ("ffn_gate" + kind + ".weight").c_str())), h, e * F, F);
    const std::vector<double> u = rows_of(f.at(blk(il, ("ffn_up" + kind + ".weight").c_str())), h, e * F, F);
    for (size_t i = 0; i < F; i++) {
        g[i] = silu(g[i]) * u[i];
    }
    return rows_of(f.at(blk(il, ("ffn_down" + kind + ".weight").c_str())), g, e * E, E);
}

// Expects h already normed and returns only the block's output; ref_k2 adds the residual.
std::vector<double> ref_ffn(const k2_spec & s, const arch_fixture & f, uint32_t il, const std::vector<double> & h) {
    if (!s.is_moe(il)) {
        return swiglu(f, il, "", h, s.n_ff, 0);
    }
    const routing r = route(s, ref_matvec(f.at(blk(il, "ffn_gate_inp.weight")), h), f.find(blk(il, "exp_probs_b.bias")),
                            s.n_expert_used);
    std::vector<double> y(h.size(), 0.0);
    for (size_t k = 0; k < r.ids.size(); k++) {
        const std::vector<double> ye = swiglu(f, il, "_exps", h, s.n_ff_exp, r.ids[k]);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += r.w[k] * ye[i];
        }
    }
    // The shared expert bypasses the router: it is added with weight 1 for every token, whatever
    // norm_w and w_scale say.
    if (s.n_shared != 0) {
        const std::vector<double> ys = swiglu(f, il, "_shexp", h, (size_t) s.n_ff_exp * s.n_shared, 0);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] += ys[i];
        }
    }
    return y;
}

// The routed value row of one token: the chosen experts' silu(W_e h), weighted and summed.
std::vector<double> ref_value_router(const k2_spec & s, const arch_fixture & f, uint32_t il,
                                     const std::vector<double> & h) {
    // The width of all key/value heads together. Experts are chosen once per token, and that
    // choice covers every head.
    const size_t d = (size_t) s.head_dim * s.n_head_kv;
    const routing r = route(s, ref_matvec(f.at(blk(il, "attn_v_gate.weight")), h), f.find(blk(il, "attn_v_gate.bias")),
                            s.n_vexp_used);
    std::vector<double> v(d, 0.0);
    for (size_t k = 0; k < r.ids.size(); k++) {
        const std::vector<double> e = rows_of(f.at(blk(il, "attn_v_exps.weight")), h, r.ids[k] * d, d);
        for (size_t i = 0; i < d; i++) {
            // The silu is applied to each expert's row before weighting, so it cannot be moved
            // outside the sum. The plain attn_v path in ref_k2 has no activation.
            v[i] += r.w[k] * silu(e[i]);
        }
    }
    return v;
}

// Runs the whole sequence through one layer at a time. Queries, keys and values of all tokens are
// computed first; only then does the second token loop overwrite x, so no token sees another's
// already updated state.
std::vector<std::vector<double>> ref_k2(const k2_spec & s, const arch_fixture & f,
                                        const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.head_dim;
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(n);
    for (size_t t = 0; t < n; t++) {
        x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
    }
    const std::vector<int32_t> pos = positions_from(0, n);
    // Norms each head's slice separately and in place, with that head's own weights.
    auto head_norm = [&](std::vector<double> & a, size_t heads, const std::vector<float> & w) {
        for (size_t hh = 0; hh < heads; hh++) {
            std::vector<double> part(a.begin() + (long) (hh * hd), a.begin() + (long) ((hh + 1) * hd));
            part = ref_rms_norm(
                part, std::vector<float>(w.begin() + (long) (hh * hd), w.begin() + (long) ((hh + 1) * hd)), s.eps);
            std::copy(part.begin(), part.end(), a.begin() + (long) (hh * hd));
        }
    };
    for (uint32_t il = 0; il < s.n_layer; il++) {
        std::vector<std::vector<double>> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = group_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.n_groups(), s.eps);
            q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
            k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
            v[t] = s.is_vexp(il) ? ref_value_router(s, f, il, h[t]) : ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
            // The norm has to come before the rotation: its weights differ per element, so the two
            // steps do not commute. Values are neither normed nor rotated.
            if (s.qk_norm) {
                head_norm(q[t], s.n_head, f.at(blk(il, "attn_q_norm.weight")));
                head_norm(k[t], s.n_head_kv, f.at(blk(il, "attn_k_norm.weight")));
            }
            for (size_t hh = 0; hh < s.n_head; hh++) {
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
            }
        }
        for (size_t t = 0; t < n; t++) {
            std::vector<double> att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd));
            if (s.gate) {
                // The gate is computed from the normed layer input, not from the attention result,
                // and is applied before the output projection.
                const std::vector<double> g = ref_matvec(f.at(blk(il, "attn_gate.weight")), h[t]);
                for (size_t i = 0; i < att.size(); i++) {
                    // The factor is always positive and is not capped at 1: g 0 gives 1, g 1 gives
                    // about 1.585 and g -3 about 0.17.
                    att[i] *= std::log2(1.0 + std::exp2(g[i]));
                }
            }
            const std::vector<double> o = ref_matvec(f.at(blk(il, "attn_output.weight")), att);
            std::vector<double> inp(E);
            for (size_t e = 0; e < E; e++) {
                // The residual adds the state from before the norm; the feed-forward residual
                // below adds this sum in turn.
                inp[e] = o[e] + x[t][e];
            }
            const std::vector<double> y =
                ref_ffn(s, f, il, group_norm(inp, f.at(blk(il, "ffn_norm.weight")), s.n_groups(), s.eps));
            for (size_t e = 0; e < E; e++) {
                x[t][e] = y[e] + inp[e];
            }
        }
    }
    std::vector<std::vector<double>> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(f.at(s.tied ? "token_embd.weight" : "output.weight"),
                                    group_norm(x[t], f.at("output_norm.weight"), s.n_groups(), s.eps)));
    }
    return logits;
}

// Logits of TOKENS as one batch, as 3 + 5 and token by token (empty rows when a decode fails).
std::vector<std::vector<std::vector<float>>> run_splits(tarn_model * model, uint32_t n_vocab) {
    std::vector<std::vector<std::vector<float>>> out;
    // Each list is the batch sizes for one run, and each run gets a fresh context, so nothing
    // cached carries over. The single batch must stay first, because BiasesChooseNeverWeigh takes
    // element 0.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto & split : splits) {
        real_kv_cache_class kv;
        arch_context_ptr ctx = make_arch_context(model);
        out.push_back(ctx == nullptr ? std::vector<std::vector<float>>{}
                                     : decode_rows(ctx.get(), TOKENS, {}, split, n_vocab));
    }
    return out;
}

}   // namespace

// Grouped norms (1 and 4 groups), the gate, experts and the value router against the reference.
TEST(ArchK2Horizon, AgainstReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        k2_spec s;
    };
    std::vector<row> rows;
    rows.push_back({"dense, one group (key absent)", k2_spec()});
    {
        k2_spec s;
        s.groups = 4;
        s.gate = true;
        s.tied = true;
        rows.push_back({"dense, 4 groups, gate, tied head", s});
    }
    {
        k2_spec s;
        s.groups = 4;
        s.gate = true;
        s.n_expert = 4;
        s.n_shared = 1;
        s.norm_w = true;
        s.probs_b = true;
        s.n_vexp = 4;
        s.n_vexp_used = 2;
        s.v_bias = true;
        rows.push_back({"sigmoid by default, k 2, biases, shared expert", s});
    }
    {
        k2_spec s;
        s.qk_norm = false;
        s.n_expert = 4;
        s.gating = 1;
        s.w_scale = 2.5f;
        // Three value experts against four feed-forward experts, so code that mixes up the two
        // counts would not pass unnoticed.
        s.n_vexp = 3;
        s.n_vexp_used = 2;
        rows.push_back({"softmax, scaled weights, k 2", s});
    }
    {
        k2_spec s;
        s.n_expert = 4;
        s.gating = 1;
        s.norm_w = true;
        s.n_vexp = 4;
        // With one chosen expert, normalising divides its softmax probability by itself. The
        // weight is 1 and the routed value is just that expert's silu output.
        s.n_vexp_used = 1;
        rows.push_back({"k 1 normalised: silu(W_e x)", s});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = k2_file(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "k2-horizon", &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_EQ(model->hparams.n_norm_groups, r.s.n_groups());
        const auto want = ref_k2(r.s, f, TOKENS);
        for (const auto & got : run_splits(model.get(), r.s.n_vocab)) {
            // Failed decodes come back as empty rows, so the count has to be checked before the
            // values are compared.
            ASSERT_EQ(got.size(), TOKENS.size());
            EXPECT_LT(max_abs_diff(got, want), 2e-4);
        }
    }
}

// Large choice biases on the router and on the value router pick other experts than the
// probabilities alone would, and the chosen experts keep their unbiased weights.
TEST(ArchK2Horizon, BiasesChooseNeverWeigh) {
    real_kv_cache_class kv;
    model_dir dir;
    k2_spec s;
    s.n_expert = 4;
    s.gating = 1;
    s.n_vexp = 4;
    s.n_vexp_used = 2;
    s.probs_b = true;
    s.v_bias = true;
    // Softmax over four experts averages 0.25 per expert, so biases of this range can overturn the
    // order.
    s.bias_size = 0.6f;
    const arch_fixture f = k2_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "k2-horizon-bias");
    ASSERT_NE(model, nullptr);
    const auto got = run_splits(model.get(), s.n_vocab)[0];
    ASSERT_EQ(got.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(got, ref_k2(s, f, TOKENS)), 2e-4);
    // weights taken from the biased scores: a different model
    k2_spec wrong = s;
    wrong.bias_in_weights = true;
    // The gap must be at least five times the tolerance above, which shows that the comparison can
    // tell the two weightings apart.
    EXPECT_GT(max_abs_diff(got, ref_k2(wrong, f, TOKENS)), 1e-3);
    // without the biases other experts are chosen
    arch_fixture unbiased = f;
    // Only the copy read by the reference changes; the model's logits are the ones already
    // computed. With zero biases route orders by probability alone.
    for (auto & w : unbiased.weights) {
        if (w.first.find("exp_probs_b") != std::string::npos || w.first.find("attn_v_gate.bias") != std::string::npos) {
            std::fill(w.second.begin(), w.second.end(), 0.0f);
        }
    }
    EXPECT_GT(max_abs_diff(got, ref_k2(s, unbiased, TOKENS)), 1e-3);
}

// Files refused at load, each with its check's words.
TEST(ArchK2Horizon, LoadErrors) {
    model_dir dir;
    struct row {
        const char * name;
        k2_spec s;
        const char * error;
    };
    std::vector<row> rows;
    // A spec with consistent expert counts; each case starts from it and breaks one setting, so
    // that only the intended check should fire.
    auto moe = [] {
        k2_spec s;
        s.n_expert = 4;
        s.n_vexp = 4;
        s.n_vexp_used = 2;
        return s;
    };
    {
        k2_spec s = moe();
        s.n_vexp_used = 0;
        rows.push_back({"no used value experts", s, "hparams.n_value_expert_used > 0"});
    }
    {
        k2_spec s = moe();
        s.n_vexp_used = 5;
        rows.push_back({"more used than value experts", s, "hparams.n_value_expert_used <= hparams.n_value_expert"});
    }
    {
        k2_spec s = moe();
        // Has to stay above TARN_MAX_EXPERTS. The used count of 1 is valid, so the upper limit is
        // the rule being broken.
        s.n_vexp = 1025;
        s.n_vexp_used = 1;
        rows.push_back({"too many value experts", s, "hparams.n_value_expert <= TARN_MAX_EXPERTS"});
    }
    {
        k2_spec s;
        s.n_vexp_used = 1;
        rows.push_back({"used value experts in a dense file", s, "hparams.n_value_expert_used == 0"});
    }
    {
        k2_spec s;
        // The width is 32, and 32 % 3 leaves 2.
        s.groups = 3;
        rows.push_back({"groups not dividing the width", s, "n_groups > 0 && cur->ne[0] % n_groups == 0"});
    }
    for (uint32_t gating : {3u, 4u}) {
        k2_spec s = moe();
        s.gating = gating;
        rows.push_back({"value router with another gating", s, "unsupported K2 Horizon value-router gating function"});
    }
    {
        k2_spec s = moe();
        s.write_ff_exp = false;
        rows.push_back({"experts without their width", s, "expert_feed_forward_length"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(k2_file(r.s), dir, "k2-horizon-bad", &log), nullptr);
        // A null model alone could come from any failure, so the log must also hold the text of
        // the expected check.
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
    // the feed-forward experts alone may use the other gatings
    k2_spec s;
    s.n_expert = 4;
    s.gating = 3;
    std::string log;
    EXPECT_NE(load_arch_fixture_quiet(k2_file(s), dir, "k2-horizon-gating", &log), nullptr) << log;
}

// The size label follows the layer count (and the width for 36 layers).
TEST(ArchK2Horizon, SizeLabels) {
    model_dir dir;
    struct row {
        uint32_t n_layer, n_embd;
        const char * label;
    };
    // A "?B" row is still expected to load: an unknown size affects the label only. The two
    // 36-layer rows differ only in width, which shows that 2560 is what earns the label there.
    const row rows[] = {{28, 16, "1B"},  {36, 2560, "4B"}, {36, 3072, "?B"},
                        {48, 16, "36B"}, {64, 16, "32B"},  {5, 16, "?B"}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_layer) + " " + std::to_string(r.n_embd));
        k2_spec s;   // narrow heads and blocks keep the wide files small
        s.n_layer = r.n_layer;
        s.n_embd = r.n_embd;
        // One head of 4 makes the attention matrices only 4 wide on their inner side, even at a
        // width of 3072.
        s.n_head = 1;
        s.n_head_kv = 1;
        s.head_dim = 4;
        s.n_ff = 4;
        s.qk_norm = false;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(k2_file(s), dir, "k2-horizon-label", &log);
        ASSERT_NE(m, nullptr) << log;
        EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
    }
}
