// Block draft heads ("dflash"): what their files must hold, and the drafts they compute beside a
// real target context, against a double-precision reference of the draft.
#include "arch-fixtures/arch-fixture-base.h"
#include "draft-head-fixtures.h"
#include "models/draft/draft.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

constexpr uint32_t E = 32;          // width of target and draft
constexpr uint32_t N_VOCAB = 256;   // shared vocabulary
// The last id of the vocabulary, so it still indexes a real row of a 256-row token table. The
// tests place it in the block input themselves; draft_file turns the fixture's mask key off.
constexpr int32_t MASK = 255;       // the token standing for an unknown block position

// What a draft file holds.
struct draft_spec {
    uint32_t n_embd = E;
    uint32_t n_layer = 2;
    uint32_t n_head = 4;
    // Must divide n_head: the reference maps query head hh to key/value head hh / (n_head /
    // n_head_kv). With 4 and 2, query heads 0 and 1 share key/value head 0, and heads 2 and 3
    // share head 1.
    uint32_t n_head_kv = 2;
    uint32_t n_ff = 48;
    uint32_t n_vocab = N_VOCAB;
    // The list's length sets the feature width: two layers of width 32 make rows of 64 values,
    // joined in this order. The ids must exist in the target for a test that runs it, and
    // target_file has layers 0 to 2.
    std::vector<int32_t> target_layers = {0, 2};
    bool write_target_layers = true;
    bool own_embd = true;
    bool own_output = true;
    // One entry per layer, read as has_v[il] by the reference, so a spec with more layers needs a
    // longer list. A false entry leaves attn_v out, and the values then come from the key
    // projection.
    std::vector<bool> has_v = {true, true};
    // The block size written to the file, not the number of tokens a test sends. Some tests decode
    // longer blocks on purpose: the Markov chain is then skipped, and the DFlash2 lattice is cut
    // to this many rows.
    uint32_t block = 4;
    std::string act;            // "%s.hidden_activation" when not empty
    // Entry j is the vocabulary id that output row j stands for, so a list of 40 ids makes an
    // output projection of 40 rows. The reference writes z[j] to full[d2t[j]], which needs
    // distinct ids inside the vocabulary.
    std::vector<int64_t> d2t;   // the "d2t" ids when not empty
    nabla_type d2t_type = NABLA_TYPE_I64;
    bool d2t_2d = false;   // stored as {n, 1} rows of 2
    // DFlash2
    uint32_t conv_k = 0, conv_g = 0, sel_rank = 0, sel_k = 0;
    // Makes the file a DFlash2 head. It is also the switch in the reference for logit_scale and
    // softcap: without it both keys may be written but leave the expected logits unchanged.
    bool selector = false;
    bool markov = false;
    bool conf = false;          // with markov: the confidence head
    bool joint = false;         // with markov: the recurrent step
    float logit_scale = 0.0f;   // "%s.logit_scale" when nonzero
    float softcap = 0.0f;       // "%s.final_logit_softcapping" when nonzero
    uint32_t seed = 11;
    // Kept as a callable because it has to act on a fixture that does not exist yet when the spec
    // is filled in. DraftsFromTargetFeatures also reads a non-empty value as "this file declares a
    // sliding window", so another use there would break its window check.
    std::function<void(arch_fixture &)> more;   // further keys or tensors
};

// Copies the test's spec into the shared fixture's spec field by field, so a field added to
// draft_spec has no effect on the file until it is passed on here.
arch_fixture draft_file(const draft_spec & s) {
    dflash_head_spec h;
    h.n_embd = s.n_embd;
    h.n_layer = s.n_layer;
    h.n_head = s.n_head;
    h.n_head_kv = s.n_head_kv;
    h.n_ff = s.n_ff;
    h.n_vocab = s.n_vocab;
    h.block = s.block;
    h.layers = s.target_layers;
    h.layers_key = s.write_target_layers;
    h.selector = s.selector;
    h.conv_k = s.conv_k;
    h.conv_g = s.conv_g;
    h.sel_rank = s.sel_rank;
    h.top_k = s.sel_k;
    h.markov = s.markov;
    h.conf = s.conf;
    h.joint = s.joint;
    h.mask_key = false;
    h.own_embd = s.own_embd;
    h.own_output = s.own_output;
    h.output_scale = 1.0f;
    h.has_v = s.has_v;
    h.act = s.act;
    h.logit_scale = s.logit_scale;
    h.softcap = s.softcap;
    h.d2t = s.d2t;
    h.d2t_type = s.d2t_type;
    h.d2t_2d = s.d2t_2d;
    h.seed = s.seed;
    h.more = s.more;
    return make_dflash_head_fixture(h);
}

// Gives null when the model is of another class, so a test can assert the class before it reads
// fields that only the dflash model has.
const tarn_model_dflash * as_dflash(const tarn_model * m) { return dynamic_cast<const tarn_model_dflash *>(m); }

// ---- double-precision reference ----

vecd rms(const vecd & x, const std::vector<float> * w, double eps = 1e-5) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    // eps is added to the mean square inside the root, so an all-zero vector gives a finite factor
    // (about 316 for 1e-5) and an all-zero result instead of a division by zero.
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    vecd y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = x[i] * r * (w != nullptr ? (double) (*w)[i] : 1.0);
    }
    return y;
}

// Normalizes each run of hd values on its own and applies the same hd weights to every head, so w
// has hd entries and not x.size(). The size of x must be a multiple of hd, since a shorter tail
// would be dropped from the result. A null w means no scaling.
vecd head_rms(const vecd & x, size_t hd, const std::vector<float> * w) {
    vecd y;
    for (size_t h = 0; h < x.size() / hd; h++) {
        const vecd part = rms(vecd(x.begin() + (long) (h * hd), x.begin() + (long) ((h + 1) * hd)), w);
        y.insert(y.end(), part.begin(), part.end());
    }
    return y;
}

// Rotates pairs (i, i + hd/2) of every head (the rope of drafts without rope sections).
void rope_neox(vecd & x, size_t hd, int pos) {
    for (size_t h = 0; h < x.size() / hd; h++) {
        for (size_t i = 0; i < hd / 2; i++) {
            // The angle falls with the pair index. For hd = 8 and i = 1 the factor is
            // 10000^(-0.25) = 0.1, so position 6 turns that pair by 0.6 radians, while pair 0
            // turns by the full 6.
            const double th = pos * std::pow(10000.0, -2.0 * (double) i / (double) hd);
            double & a = x[h * hd + i];
            double & b = x[h * hd + i + hd / 2];
            // a and b refer into x, so both old values are saved first. Otherwise the second line
            // of the rotation would read the a that the first one has just overwritten.
            const double a0 = a, b0 = b;
            a = a0 * std::cos(th) - b0 * std::sin(th);
            b = a0 * std::sin(th) + b0 * std::cos(th);
        }
    }
}

// Rows are indexed by block token, from 0 at the block's first token, not by absolute position.
// The hidden states are kept beside the logits because the lattice check and the Markov
// confidences are computed from them.
struct draft_ref {
    std::vector<vecd> logits;   // per block token, over the vocabulary
    std::vector<vecd> hidden;   // the normed final hidden state per block token
};

// One sequence: target features at positions 0 .. N-1, then the block at N .. N+L-1, every block
// token seeing every injected entry and every block token. `target` gives the borrowed tables.
draft_ref reference(const draft_spec & s, const arch_fixture & d, const arch_fixture & target,
                    const std::vector<vecd> & feats, const std::vector<int32_t> & block) {
    // hd is the width of one head, N the number of feature rows and L the number of block tokens
    // actually sent, which may differ from s.block. For the default spec hd is 32 / 4 = 8.
    const size_t D = s.n_embd, H = s.n_head, Hkv = s.n_head_kv, hd = D / H, N = feats.size(), L = block.size();
    // G is the number of channels that share one dynamic weight and f the number of such groups.
    // With conv_g 0 there is no convolution, and f stays 0 rather than dividing by zero.
    const size_t K = s.conv_k, G = s.conv_g, f = G != 0 ? D / G : 0;
    auto W = [&](const std::string & n) -> const std::vector<float> & { return d.at(n); };
    // a dynamic convolution inside the block (conv_k 0: the input itself)
    auto conv = [&](const std::vector<vecd> & x, const std::vector<vecd> & dyn, const std::vector<float> & base,
                    size_t side) {
        // Starts from zeros and sums over lags. The input x is only read, so a token's output
        // cannot feed the convolution of a later token.
        std::vector<vecd> y(L, vecd(D, 0.0));
        for (size_t t = 0; t < L; t++) {
            // Lag i reads token t - i, and i <= t stops at the block's start: token 0 sees only
            // itself, token 2 sees itself and two before it. Feature rows are not part of x, so
            // the convolution does not reach into the prompt.
            for (size_t i = 0; i < std::min(L, K) && i <= t; i++) {
                for (size_t c = 0; c < D; c++) {
                    // The weight is a per-group part computed from token t plus a fixed
                    // per-channel part. side selects the input half (0) or output half (1) of both
                    // tables. With D = 64, G = 8, K = 4, channel 20 at lag 1 on side 1 reads dyn
                    // entry 2 + 8 * 5 = 42 and base entry 20 + 64 * 5 = 340.
                    const double wk = dyn[t][c / G + f * (i + K * side)] + base[c + D * (i + K * side)];
                    y[t][c] += wk * x[t - i][c];
                }
            }
        }
        return y;
    };
    std::vector<vecd> xi(N);
    for (size_t t = 0; t < N; t++) {
        // Projects the joined target layers down to the draft width and norms them. This happens
        // once, before the layers: each layer takes its context keys and values from the same xi,
        // which the layers do not update.
        xi[t] = rms(ref_matvec(W("fc.weight"), feats[t]), &W("enc.output_norm.weight"));
    }
    // A draft without its own table uses the target's. The rows are cut at multiples of D below,
    // so borrowing needs a draft as wide as the target.
    const std::vector<float> & te = s.own_embd ? W("token_embd.weight") : target.at("token_embd.weight");
    std::vector<vecd> h(L);
    for (size_t t = 0; t < L; t++) {
        h[t] = vecd(te.begin() + (long) (block[t] * D), te.begin() + (long) ((block[t] + 1) * D));
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Decided by the tensor's presence in the file and not by the spec, so the reference
        // follows what the fixture really wrote.
        const bool conv_on = d.find(p + "attn_conv_proj.weight") != nullptr;
        // Context rows and block tokens go through the same projections and differ only in
        // position. The rotation is applied to the keys but not to the values.
        auto kv_of = [&](const vecd & x, int pos, vecd & k, vecd & v) {
            const vecd kp = ref_matvec(W(p + "attn_k.weight"), x);
            k = head_rms(kp, hd, &W(p + "attn_k_norm.weight"));
            rope_neox(k, hd, pos);
            // Without attn_v the values are the key projection, normed per head with no weights.
            // They come from kp, before the learned key norm and the rotation, so k must not be
            // used in its place.
            v = s.has_v[il] ? ref_matvec(W(p + "attn_v.weight"), x) : head_rms(kp, hd, nullptr);
        };
        // One list for both kinds of entries: slots 0 to N-1 hold the features, slots N to N+L-1
        // the block. Slot index and position are the same number.
        std::vector<vecd> keys(N + L), vals(N + L);
        for (size_t t = 0; t < N; t++) {
            kv_of(xi[t], (int) t, keys[t], vals[t]);
        }
        std::vector<vecd> cur(L), dyn(L), q(L);
        for (size_t t = 0; t < L; t++) {
            cur[t] = rms(h[t], &W(p + "attn_norm.weight"));
        }
        if (conv_on) {
            for (size_t t = 0; t < L; t++) {
                // Computed from the normed input before any convolution and kept, because the
                // output side after attention uses the same dyn again with side 1.
                dyn[t] = ref_matvec(W(p + "attn_conv_proj.weight"), cur[t]);
            }
            cur = conv(cur, dyn, W(p + "attn_conv_base"), 0);
        }
        // Fills the keys and values of the whole block before any attention is computed. Attention
        // here is not causal, so token 0 also reads the entries of the last token, and merging
        // this loop with the next one would have it read empty vectors.
        for (size_t t = 0; t < L; t++) {
            q[t] = head_rms(ref_matvec(W(p + "attn_q.weight"), cur[t]), hd, &W(p + "attn_q_norm.weight"));
            rope_neox(q[t], hd, (int) (N + t));
            kv_of(cur[t], (int) (N + t), keys[N + t], vals[N + t]);
        }
        std::vector<vecd> o(L);
        for (size_t t = 0; t < L; t++) {
            vecd att(H * hd, 0.0);
            for (size_t hh = 0; hh < H; hh++) {
                // Maps a query head to its shared key/value head: with H = 4 and Hkv = 2, heads 0
                // to 3 give 0, 0, 1, 1.
                const size_t g = hh / (H / Hkv);
                vecd sc(N + L);
                double mx = -INFINITY;
                for (size_t j = 0; j < N + L; j++) {
                    double dot = 0.0;
                    for (size_t c = 0; c < hd; c++) {
                        dot += q[t][hh * hd + c] * keys[j][g * hd + c];
                    }
                    sc[j] = dot / std::sqrt((double) hd);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & v : sc) {
                    // The largest score is taken off before the exponential, so the largest term
                    // is exp(0) = 1. The quotient by sum is unchanged, and large scores cannot
                    // overflow.
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (size_t j = 0; j < N + L; j++) {
                    for (size_t c = 0; c < hd; c++) {
                        att[hh * hd + c] += sc[j] / sum * vals[j][g * hd + c];
                    }
                }
            }
            o[t] = ref_matvec(W(p + "attn_output.weight"), att);
        }
        if (conv_on) {
            // The output side runs over the attention results of all tokens, so it has to wait
            // until the loop above has filled o for the whole block, and it comes before the
            // residual is added.
            o = conv(o, dyn, W(p + "attn_conv_base"), 1);
        }
        std::vector<vecd> ffn_inp(L), fin(L), dyn2(L);
        for (size_t t = 0; t < L; t++) {
            ffn_inp[t] = o[t];
            for (size_t c = 0; c < D; c++) {
                // The residual adds h, the layer's input before the norm and the convolution, not
                // cur.
                ffn_inp[t][c] += h[t][c];
            }
            fin[t] = rms(ffn_inp[t], &W(p + "ffn_norm.weight"));
        }
        if (conv_on) {
            for (size_t t = 0; t < L; t++) {
                // The feed-forward half has its own projection, driven by its own normed input.
                // dyn from the attention half is not reused here, but dyn2 again serves both
                // sides.
                dyn2[t] = ref_matvec(W(p + "ffn_conv_proj.weight"), fin[t]);
            }
            fin = conv(fin, dyn2, W(p + "ffn_conv_base"), 0);
        }
        std::vector<vecd> fo(L);
        for (size_t t = 0; t < L; t++) {
            const vecd g = ref_matvec(W(p + "ffn_gate.weight"), fin[t]);
            vecd u = ref_matvec(W(p + "ffn_up.weight"), fin[t]);
            for (size_t i = 0; i < u.size(); i++) {
                // The gate is SiLU, g * sigmoid(g), multiplied into the up projection. No other
                // activation is modelled, so specs that set act can be used for load tests but not
                // with this reference.
                u[i] *= g[i] / (1.0 + std::exp(-g[i]));
            }
            fo[t] = ref_matvec(W(p + "ffn_down.weight"), u);
        }
        if (conv_on) {
            fo = conv(fo, dyn2, W(p + "ffn_conv_base"), 1);
        }
        for (size_t t = 0; t < L; t++) {
            for (size_t c = 0; c < D; c++) {
                h[t][c] = fo[t][c] + ffn_inp[t][c];
            }
        }
    }
    draft_ref r;
    const std::vector<float> & wo = s.own_output ? W("output.weight") : target.at("output.weight");
    for (size_t t = 0; t < L; t++) {
        // The state after the final norm is both stored and projected, so the hidden rows that
        // callers use are exactly the ones behind the logits.
        r.hidden.push_back(rms(h[t], &W("output_norm.weight")));
        vecd z = ref_matvec(wo, r.hidden.back());
        for (double & v : z) {
            // only DFlash2 heads scale and cap their logits
            if (s.selector && s.logit_scale != 0.0f) {
                v *= s.logit_scale;
            }
            if (s.selector && s.softcap > 0.0f) {
                // The cap comes after the scale, and the order matters. With scale 0.5 and cap 2,
                // a logit of 6 becomes 3 and then 2 * tanh(1.5), about 1.81.
                v = s.softcap * std::tanh(v / s.softcap);
            }
        }
        if (s.d2t.empty()) {
            r.logits.push_back(z);
        } else {
            // Spreads the short output over the full vocabulary, so logits rows have n_vocab
            // entries with or without a map. Tokens that no entry names keep -inf and can never be
            // a greedy choice.
            vecd full(s.n_vocab, -INFINITY);
            for (size_t j = 0; j < s.d2t.size(); j++) {
                full[(size_t) s.d2t[j]] = z[j];
            }
            r.logits.push_back(full);
        }
    }
    return r;
}

// ---- running target and draft ----

std::string load_log;

// The log is cleared first, so load_log holds the messages of the latest load only. A test must
// check them before it loads the next model.
arch_model_ptr load_quiet(const arch_fixture & f, const model_dir & dir, const std::string & name) {
    load_log.clear();
    return load_arch_fixture_quiet(f, dir, name, &load_log);
}

// The target: a three-layer decoder of width E over the shared vocabulary.
arch_fixture target_file() {
    arch_desc t;
    t.n_embd = E;
    // Layer ids 0 to 2 can be captured. Specs that name higher ids, such as 17 or 33, are used
    // only to load a draft, never to gather features from this target.
    t.n_layer = 3;
    t.n_vocab = N_VOCAB;
    t.seed = 5;
    return make_arch_fixture(t);
}

// Six tokens, so the features take positions 0 to 5 and a block decoded after all of them starts
// at position 6.
const std::vector<int32_t> PROMPT = {3, 41, 7, 200, 19, 88};

// Decodes PROMPT on a target context capturing the inputs of the draft's target layers; returns
// the feature row of every prompt token (the captured inputs joined in the list's order). With
// `on_device` the captures go to the context's device rows instead (rows = batch indices).
std::vector<vecd> target_features(tarn_context * tctx, const std::vector<int32_t> & lids, bool on_device) {
    for (int32_t lid : lids) {
        tarn_set_embeddings_layer_inp(tctx, lid, true);
    }
    // Set in both directions and not just switched on, because callers reuse one target context: a
    // call for host rows may follow one that left the captures on the device.
    tarn_set_embeddings_layer_inp_dev(tctx, on_device);
    // The same prompt is decoded again on each call, so entries of an earlier call have to go
    // first.
    tarn_memory_clear(tarn_get_memory(tctx), true);
    if (decode_rows(tctx, PROMPT, {}, {PROMPT.size()}, N_VOCAB).size() != PROMPT.size()) {
        return {};
    }
    std::vector<vecd> feats(PROMPT.size());
    if (on_device) {
        // The rows stay on the device, so these are empty vectors. Only their count carries
        // meaning: it lets the caller tell success (one per prompt token) from failure (no rows).
        return feats;
    }
    for (int32_t lid : lids) {
        const float * rows = tarn_get_embeddings_layer_inp(tctx, lid);
        if (rows == nullptr) {
            return {};
        }
        for (size_t t = 0; t < PROMPT.size(); t++) {
            // Appends layer by layer, so a row holds all E values of the first listed layer, then
            // those of the second. With {0, 2}, value 40 of a row is channel 8 of layer 2's input.
            feats[t].insert(feats[t].end(), rows + t * E, rows + (t + 1) * E);
        }
    }
    return feats;
}

// One sequence's target input: feature rows, or row indices into the target's device rows.
struct seq_input {
    std::vector<vecd> feats;
    // Used instead of feats when not empty. The two also give the number of context entries, from
    // which the block's positions are counted, so a run with row indices must keep them filled for
    // the token pass.
    std::vector<int32_t> rows;
    std::vector<int32_t> block;
};

// The token pass of every block in one batch (block token t at position n_features + t; only the
// tokens with `outputs[t]` are outputs when it is not empty); the output rows, sequence-major.
std::vector<std::vector<float>> run_blocks(tarn_context * dctx, const std::vector<seq_input> & seqs, size_t width,
                                           const std::vector<bool> & outputs) {
    // Sends only the block and expects the feature entries to be in the context's memory already.
    // run_draft puts them there first; a caller that repeats a block must remove the old one from
    // memory beforehand.
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    std::vector<int32_t> out_idx;
    for (size_t s = 0; s < seqs.size(); s++) {
        // Counts this sequence's own context entries, so blocks in one batch may start at
        // different positions: after 5 and 4 feature rows they begin at 5 and 4.
        const size_t n = seqs[s].rows.empty() ? seqs[s].feats.size() : seqs[s].rows.size();
        for (size_t t = 0; t < seqs[s].block.size(); t++) {
            const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, seqs[s].block[t]);
            const tarn_pos p = (tarn_pos) (n + t);
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return {};
            }
            // outputs is indexed by the position within a block and applies to all sequences
            // alike, so a non-empty list must cover the longest block.
            const bool out = outputs.empty() || outputs[t];
            tarn_batch_ext_set_output(b.get(), idx, out);
            if (out) {
                out_idx.push_back(idx);
            }
        }
    }
    if (tarn_process(dctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<std::vector<float>> rows;
    for (int32_t i : out_idx) {
        // The lookup uses the index within the batch, not a running count of outputs. With outputs
        // at tokens 1 and 3 of a single block, it asks for the indices the batch gave those two
        // tokens.
        const float * r = tarn_get_logits_ith(dctx, i);
        if (r == nullptr) {
            return {};
        }
        rows.emplace_back(r, r + width);
    }
    return rows;
}

// The feature pass of every sequence, then the token pass of every block in one batch; the logits
// rows of the blocks, sequence-major (empty when a pass fails).
std::vector<std::vector<float>> run_draft(tarn_context * dctx, const std::vector<seq_input> & seqs, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(dctx));
    for (size_t s = 0; s < seqs.size(); s++) {
        const size_t n = seqs[s].rows.empty() ? seqs[s].feats.size() : seqs[s].rows.size();
        for (size_t t = 0; t < n; t++) {
            int32_t idx = -1;
            std::vector<float> row;
            if (seqs[s].rows.empty()) {
                // The features are kept in double for the reference and narrowed to float only
                // here, on their way into the batch.
                row.assign(seqs[s].feats[t].begin(), seqs[s].feats[t].end());
                idx = tarn_batch_ext_add_embd(b.get(), (tarn_seq_id) s, {row.data(), 1, row.size()});
            } else {
                idx = tarn_batch_ext_add_embd_row(b.get(), (tarn_seq_id) s, seqs[s].rows[t]);
            }
            const tarn_pos p = (tarn_pos) t;
            if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &p)) {
                return {};
            }
        }
    }
    // The features of all sequences are stored in one pass before any block token is sent, as the
    // blocks attend to them. A failure here ends the run with no rows, which callers see as a
    // wrong count.
    if (tarn_process(dctx, 1, b.get()) != 0) {
        return {};
    }
    return run_blocks(dctx, seqs, width, {});
}

}   // namespace

// ---- loading ----

// What a file's keys and tensors make of a draft: the variant, the activation, the refusals.
TEST(ArchDflash, LoadTable) {
    model_dir dir;
    struct row {
        const char * what;
        draft_spec s;
        // The sentinel is -2 and not -1 because tarn_model_dflash_kind itself answers -1 for a
        // model of another architecture.
        int32_t kind;   // -2: the load fails with `message`
        int32_t act;
        const char * message;   // expected in the log of a failed load
    };
    std::vector<row> rows;
    // A valid DFlash2 spec except for what width and k do to the lattice. One lattice row holds k
    // candidates and k * k scores, so k = 4 needs 20 values and k = 8 needs 72, which is why 64 is
    // refused and 72 loads.
    auto dflash2 = [](uint32_t n_embd, uint32_t k) {
        draft_spec s;
        s.n_embd = n_embd;
        s.selector = true;
        s.conv_k = 4;
        s.conv_g = 8;
        s.sel_rank = 4;
        s.sel_k = k;
        s.block = 16;
        return s;
    };
    rows.push_back({"plain DFlash, no activation key: SiLU", draft_spec(), 0, LLM_FFN_SILU, ""});
    draft_spec s = draft_spec();
    s.act = "gelu_pytorch_tanh";
    rows.push_back({"gelu_pytorch_tanh: plain GELU", s, 0, LLM_FFN_GELU, ""});
    s.act = "swigluoai";
    rows.push_back({"swigluoai", s, 0, LLM_FFN_SWIGLU_OAI_MOE, ""});
    s.act = "relu";
    rows.push_back({"unknown activation", s, -2, 0, "unsupported DFlash hidden activation: relu"});
    rows.push_back({"selector: DFlash2", dflash2(64, 4), 1, LLM_FFN_SILU, ""});
    s = dflash2(64, 4);
    s.markov = true;
    // the file's selector weights then stay unread (the load fails on them), but the head is DSpark
    rows.push_back({"markov and selector: DSpark", s, -2, 0, "DFlash with DSpark markov head (rank = 8)"});
    s = draft_spec();
    s.markov = true;
    rows.push_back({"markov: DSpark", s, 2, LLM_FFN_SILU, ""});
    s = dflash2(64, 4);
    // Takes away one of the DFlash2 values from a spec that is otherwise the valid one above, so
    // the refusal can only come from the missing kernel size.
    s.conv_k = 0;
    rows.push_back({"no conv kernel", s, -2, 0, "DFlash2 model is missing conv/selector metadata"});
    rows.push_back(
        {"top-k 8 on width 64", dflash2(64, 8), -2, 0, "DFlash2 hidden size is too small for the selector lattice"});
    rows.push_back({"top-k 8 on width 72", dflash2(72, 8), 1, LLM_FFN_SILU, ""});
    s = draft_spec();
    // The list itself stays in the spec, and only the key is left out of the file.
    s.write_target_layers = false;
    rows.push_back({"no target layers", s, -2, 0, "DFlash model requires 'target_layers' in NABF metadata"});
    s = draft_spec();
    // A single key of the group is enough to make the loader ask for the others, and the first one
    // it misses is named in the message.
    s.more = [](arch_fixture & f) { f.w.add_u32("lilicorr.hidden_size", 32); };
    rows.push_back({"LiLiCorr without its keys", s, -2, 0, "key not found in model: lilicorr.candidate_topk"});
    // Inkling2 heads: each row breaks one of the checks of an otherwise valid head
    struct ink {
        const char * what;
        uint32_t block;
        std::vector<int32_t> layers;
        bool softcap;
    };
    for (const ink & k :
         {ink{"Inkling2 block 16", 16, {1, 3}, true}, ink{"Inkling2 layers [3, 3]", 8, {3, 3}, true},
          ink{"Inkling2 last layer 513", 8, {1, 513}, true}, ink{"Inkling2 without softcapping", 8, {1, 3}, false}}) {
        draft_spec i;
        i.block = k.block;
        i.target_layers = k.layers;
        i.markov = true;
        // Copied into a local and captured by value, since the lambda runs only when draft_file
        // builds the fixture in the later loop, when k no longer exists.
        const bool softcap = k.softcap;
        i.more = [softcap](arch_fixture & f) {
            f.w.add_u32("dflash.vocab_size", N_VOCAB);
            f.w.add_u32("dflash.vocab_size_unpadded", N_VOCAB);
            if (softcap) {
                f.w.add_f32("dflash.final_logit_softcapping", 30.0f);
            }
            add_arch_weight(f, "dspark_hidden_out.weight", {8, E}, 0.1f, 0.0f, 3);
        };
        rows.push_back({k.what, i, -2, 0, "invalid Inkling2 DSpark dimensions or target layers"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_model_ptr m = load_quiet(draft_file(r.s), dir, "dflash-load");
        if (r.kind == -2) {
            EXPECT_EQ(m, nullptr);
            // Checks the reason as well as the failure: a file that was refused for some other
            // fault would also give a null model.
            EXPECT_NE(load_log.find(r.message), std::string::npos) << load_log;
            continue;
        }
        ASSERT_NE(m, nullptr) << load_log;
        EXPECT_EQ(tarn_model_dflash_kind(m.get()), r.kind);
        ASSERT_NE(as_dflash(m.get()), nullptr);
        EXPECT_EQ(as_dflash(m.get())->ffn_act, r.act);
        EXPECT_TRUE(tarn_model_has_encoder(m.get()));
        EXPECT_EQ(tarn_model_n_dflash_target_layers(m.get()), r.s.target_layers.size());
        // The feature rows the draft takes in are as wide as all its target layers together: two
        // layers at width 64 make 128.
        EXPECT_EQ(m->hparams.n_embd_inp_alt(), r.s.target_layers.size() * r.s.n_embd);
        EXPECT_STREQ(m->type_name().c_str(), "?B");
    }
    // the target-layer log, and the kind query of another architecture
    draft_spec three;
    three.target_layers = {1, 17, 33};
    arch_model_ptr m = load_quiet(draft_file(three), dir, "dflash-three");
    ASSERT_NE(m, nullptr) << load_log;
    EXPECT_NE(load_log.find("DFlash extract_layers = [1, 17, 33]\n"), std::string::npos) << load_log;
    // The ids come back in the file's order. That order matters because it is the order in which
    // the captured layers are joined into a feature row.
    const int32_t * ids = tarn_model_dflash_target_layers(m.get());
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(std::vector<int32_t>(ids, ids + 3), three.target_layers);
    arch_model_ptr target = load_quiet(target_file(), dir, "dflash-target");
    ASSERT_NE(target, nullptr) << load_log;
    EXPECT_EQ(tarn_model_dflash_kind(target.get()), -1);
}

// The graph-node budget per model tensor.
TEST(ArchDflash, GraphNodesPerTensor) {
    // The table pins the cases: 8 for a plain head, 12 for a selector with blocks below 16, then
    // 24 at 16 and 48 at 32. A nonzero n_hc gives 32 with or without a selector. Block 15 is there
    // to hold the edge just below 16.
    struct row {
        uint32_t selector_rank, block, n_hc, want;
    };
    for (const row & r : {row{0, 16, 0, 8}, row{4, 16, 0, 24}, row{4, 8, 0, 12}, row{4, 15, 0, 12}, row{4, 4, 0, 12},
                          row{4, 32, 0, 48}, row{0, 16, 4, 32}, row{4, 16, 4, 32}}) {
        // No file is loaded: the budget is computed from the hyperparameters alone, so setting the
        // three fields on an empty model is enough.
        tarn_model_dflash m(tarn_model_default_params());
        m.hparams.selector_rank = r.selector_rank;
        m.hparams.block_size = r.block;
        m.hparams.n_hc = r.n_hc;
        EXPECT_EQ(m.graph_nodes_per_tensor(), r.want) << r.selector_rank << " " << r.block << " " << r.n_hc;
    }
}

// "d2t" ids become row indices of a device write: the file must hold 64-bit ids, one list, all
// inside the vocabulary.
TEST(ArchDflash, D2tIsCheckedAtLoad) {
    model_dir dir;
    std::vector<int64_t> ids;
    for (int64_t j = 0; j < 40; j++) {
        // Distinct ids from 1 to 235, all inside the vocabulary, so each row below has one defect
        // at most.
        ids.push_back(j * 6 + 1);
    }
    struct row {
        const char * what;
        std::function<void(draft_spec &)> edit;
        const char * message;   // null: loads
    };
    const std::vector<row> rows = {
        {"valid", [](draft_spec &) {}, nullptr},
        {"I32 ids", [](draft_spec & s) { s.d2t_type = NABLA_TYPE_I32; }, "I64 token ids"},
        {"two-dimensional", [](draft_spec & s) { s.d2t_2d = true; }, "I64 token ids"},
        {"id past the vocabulary", [](draft_spec & s) { s.d2t[7] = N_VOCAB; },
         "DFlash d2t entry 7 maps to token 256, outside the vocabulary of 256 tokens"},
        {"negative id", [](draft_spec & s) { s.d2t[39] = -1; }, "DFlash d2t entry 39 maps to token -1"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        draft_spec s;
        s.d2t = ids;
        r.edit(s);
        arch_model_ptr m = load_quiet(draft_file(s), dir, "dflash-d2t");
        if (r.message == nullptr) {
            ASSERT_NE(m, nullptr) << load_log;
            EXPECT_NE(load_log.find("DFlash using d2t mapping (draft_vocab_size = 40)"), std::string::npos);
            // The map's length, not the vocabulary size, decides the number of output rows.
            EXPECT_EQ(m->output->ne[1], 40);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(load_log.find(r.message), std::string::npos) << load_log;
        }
    }
}

// ---- drafts beside a target context ----

// Features given as rows and as row indices into the target's captured inputs give the same
// drafts, and both equal the reference: with the draft's own tables, with the target's (and a
// layer without attn_v), and with a "d2t" map of 40 ids that leaves every other token at -inf.
TEST(ArchDflash, DraftsFromTargetFeatures) {
    model_dir dir;
    const arch_fixture tf = target_file();
    arch_model_ptr target = load_quiet(tf, dir, "dflash-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);

    struct row {
        const char * what;
        std::function<void(draft_spec &)> edit;
    };
    std::vector<int64_t> ids;
    for (int64_t j = 0; j < 40; j++) {
        // 37 is odd and so shares no factor with 256, which makes the 40 ids distinct. They are
        // also out of order, so a map that was ignored or sorted would put logits on the wrong
        // tokens.
        ids.push_back((j * 37 + 5) % N_VOCAB);
    }
    const std::vector<row> rows = {
        {"own tables", [](draft_spec &) {}},
        {"borrowed tables, layer 1 without attn_v",
         [](draft_spec & s) {
             s.own_embd = false;
             s.own_output = false;
             s.has_v = {true, false};
         }},
        {"window pair cache (window covering the prompt)",
         [](draft_spec & s) {
             s.more = [](arch_fixture & f) {
                 // The window of 64 is far wider than the 10 positions in use (6 features and 4
                 // block tokens). Nothing falls out of it, so the reference without a window still
                 // gives the expected drafts.
                 f.w.add_u32("dflash.attention.sliding_window", 64);
                 f.w.add_arr("dflash.attention.sliding_window_pattern", std::vector<bool>{true, false});
             };
         }},
        {"d2t of 40 ids; logit scale and cap keys left unread",
         [&ids](draft_spec & s) {
             s.d2t = ids;
             // The head has no selector, so the reference ignores both values. If the draft
             // applied them, the cap of 1 would show up as a mismatch.
             s.logit_scale = 0.5f;
             s.softcap = 1.0f;
         }},
    };
    const std::vector<int32_t> block = {17, MASK, MASK, MASK};
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        draft_spec s;
        r.edit(s);
        const arch_fixture df = draft_file(s);
        arch_model_ptr draft = load_quiet(df, dir, "dflash-draft");
        ASSERT_NE(draft, nullptr) << load_log;
        EXPECT_EQ(draft->tok_embd != nullptr, s.own_embd);
        EXPECT_EQ(draft->output != nullptr, s.own_output);
        // Only the window case sets more, so its presence stands for "a window is expected".
        EXPECT_EQ(draft->hparams.swa_type != TARN_SWA_TYPE_NONE, (bool) s.more);

        const std::vector<vecd> feats = target_features(tctx.get(), s.target_layers, false);
        ASSERT_EQ(feats.size(), PROMPT.size());
        arch_context_ptr by_rows = block_draft_context(draft.get(), tctx.get(), 1, nullptr);
        ASSERT_NE(by_rows, nullptr);
        const auto got_rows = run_draft(by_rows.get(), {{feats, {}, block}}, N_VOCAB);
        ASSERT_EQ(got_rows.size(), block.size());

        ASSERT_TRUE(target_features(tctx.get(), s.target_layers, true).size() == PROMPT.size());
        EXPECT_TRUE(tarn_draft_target_on_device(by_rows.get()));
        // Created after the target has switched its captures to the device, and separate from
        // by_rows, so the second run starts with an empty memory of its own.
        arch_context_ptr by_index = block_draft_context(draft.get(), tctx.get(), 1, nullptr);
        ASSERT_NE(by_index, nullptr);
        std::vector<int32_t> target_rows;
        for (size_t t = 0; t < PROMPT.size(); t++) {
            // A prompt token's row number is its index in the target's batch, and the prompt was
            // decoded as one batch, so the indices are simply 0 to 5.
            target_rows.push_back((int32_t) t);
        }
        const auto got_index = run_draft(by_index.get(), {{{}, target_rows, block}}, N_VOCAB);
        ASSERT_EQ(got_index.size(), block.size());
        // Exact equality is asked for, since both runs should feed the same float values to the
        // same graph. The tolerance below is only for the comparison with the double-precision
        // reference.
        EXPECT_EQ(max_abs_diff(got_rows, got_index), 0.0);

        const draft_ref want = reference(s, df, tf, feats, block);
        EXPECT_LT(max_abs_diff(got_rows, want.logits), 2e-3);
        // the block again with outputs at positions 1 and 3 only: their rows, in that order
        ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(by_rows.get()), 0, (tarn_pos) PROMPT.size(), -1));
        // The features are still in memory and only the block's entries were removed, so the token
        // pass alone is enough. The feature rows are passed again just to give the start position.
        const auto some = run_blocks(by_rows.get(), {{feats, {}, block}}, N_VOCAB, {false, true, false, true});
        EXPECT_LT(max_abs_diff(some, std::vector<vecd>{want.logits[1], want.logits[3]}), 2e-3);
        if (!s.d2t.empty()) {
            const std::set<int64_t> mapped(ids.begin(), ids.end());
            for (const auto & lr : got_rows) {
                for (size_t v = 0; v < lr.size(); v++) {
                    // Tests both directions: mapped tokens must have a finite logit, and the rest
                    // must not.
                    EXPECT_EQ(std::isfinite(lr[v]), mapped.count((int64_t) v) == 1) << v;
                    if (mapped.count((int64_t) v) == 0) {
                        EXPECT_EQ(lr[v], -INFINITY);
                    }
                }
            }
        }
    }
}

// A draft that holds neither token table nor output projection cannot run without a target.
TEST(ArchDflash, BorrowingDraftNeedsTarget) {
    model_dir dir;
    draft_spec s;
    s.own_embd = false;
    s.own_output = false;
    arch_model_ptr draft = load_quiet(draft_file(s), dir, "dflash-borrow");
    ASSERT_NE(draft, nullptr) << load_log;
    std::string log;
    {
        tarn_log_capture cap;
        // Loading succeeds and the refusal comes with the context, since only then is it known
        // whether there is a target to borrow from. This context is made without one.
        EXPECT_EQ(make_arch_context(draft.get()), nullptr);
        for (const std::string & l : cap.lines()) {
            log += l;
        }
    }
    EXPECT_NE(log.find("dflash requires ctx_other to be set"), std::string::npos) << log;
}

// ---- DFlash2 ----

// Two blocks of 16 (one per sequence) against the reference: the logits (scaled and capped), every
// lattice row (the top-k candidates and their transition scores, row 0 of each block zero) and the
// convolution of each block's first token, which sees only its own input. With B 8 the lattice
// keeps 8 rows per block.
TEST(ArchDflash, Dflash2AgainstScalar) {
    model_dir dir;
    const arch_fixture tf = target_file();
    arch_model_ptr target = load_quiet(tf, dir, "dflash2-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);

    // D is twice the target's width, so this draft needs its own tables. L is the number of tokens
    // sent per block and stays 16 while the block size B in the file changes.
    constexpr uint32_t D = 64, k = 4, R = 6, K = 4, G = 8, L = 16;
    for (uint32_t B : {16u, 8u}) {
        SCOPED_TRACE("block size " + std::to_string(B));
        draft_spec s;
        s.n_embd = D;
        s.n_head = 4;
        s.n_head_kv = 2;
        s.selector = true;
        s.conv_k = K;
        s.conv_g = G;
        s.sel_rank = R;
        s.sel_k = k;
        s.block = B;
        s.logit_scale = 0.5f;
        s.softcap = 2.0f;
        const arch_fixture df = draft_file(s);
        arch_model_ptr draft = load_quiet(df, dir, "dflash2-draft");
        ASSERT_NE(draft, nullptr) << load_log;
        EXPECT_EQ(tarn_model_dflash_kind(draft.get()), 1);

        // the draft is D = 2E wide: its feature rows (two layers of D) are the target's captured
        // rows of layers 0 and 2 (two layers of E) given twice
        const std::vector<vecd> tfeat = target_features(tctx.get(), {0, 2}, false);
        ASSERT_EQ(tfeat.size(), PROMPT.size());
        std::vector<vecd> feats;
        for (const vecd & r : tfeat) {
            vecd w = r;
            w.insert(w.end(), r.begin(), r.end());
            feats.push_back(w);
        }
        // The two sequences get overlapping but different prompts of 5 and 4 rows, so their blocks
        // start at different positions. Mixing up the sequences or their positions would change
        // the logits.
        const std::vector<vecd> f0(feats.begin(), feats.begin() + 5), f1(feats.begin() + 2, feats.end());
        std::vector<int32_t> b0 = {17}, b1 = {90};
        for (uint32_t i = 1; i < L; i++) {
            b0.push_back(MASK);
            // The second block has one known token in its middle, so its input is not just an
            // anchor followed by equal mask tokens.
            b1.push_back(i == 5 ? 4 : MASK);
        }
        // Declared before the context that is given its address, so it is destroyed after it.
        arch_name_log watch;
        watch.watch = {"dflash2_lattice", "noise_norm-0", "attn_conv_in-0"};
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 2, &watch);
        ASSERT_NE(dctx, nullptr);
        const auto got = run_draft(dctx.get(), {{f0, {}, b0}, {f1, {}, b1}}, N_VOCAB);
        ASSERT_EQ(got.size(), 2u * L);

        const draft_ref r0 = reference(s, df, tf, f0, b0), r1 = reference(s, df, tf, f1, b1);
        std::vector<vecd> want_logits = r0.logits, hidden = r0.hidden;
        want_logits.insert(want_logits.end(), r1.logits.begin(), r1.logits.end());
        hidden.insert(hidden.end(), r1.hidden.begin(), r1.hidden.end());
        EXPECT_LT(max_abs_diff(got, want_logits), 2e-3);

        // the lattice
        const uint32_t P = std::min(B, L);
        ASSERT_EQ(watch.shapes.count("dflash2_lattice"), 1u);
        EXPECT_EQ(watch.shapes["dflash2_lattice"][0], D);
        EXPECT_EQ(watch.shapes["dflash2_lattice"][1], (int64_t) (2 * P));
        const std::vector<float> & lat = watch.values.at("dflash2_lattice");
        ASSERT_EQ(lat.size(), (size_t) D * 2 * P);
        const std::vector<float> & sel_h = df.at("selector_hidden.weight");
        const std::vector<float> & sel_p = df.at("selector_predecessor.weight");
        const std::vector<float> & sel_s = df.at("selector_successor.weight");
        const std::vector<std::vector<int32_t>> blocks = {b0, b1};
        for (uint32_t blk = 0; blk < 2; blk++) {
            for (uint32_t p = 0; p < P; p++) {
                SCOPED_TRACE("block " + std::to_string(blk) + " row " + std::to_string(p));
                const float * row = lat.data() + (size_t) (blk * P + p) * D;
                if (p == 0) {
                    for (uint32_t c = 0; c < D; c++) {
                        ASSERT_EQ(row[c], 0.0f);
                    }
                    continue;
                }
                // Lattice rows are packed by P and logits rows by L. For B = 8, row 3 of the
                // second block is lattice row 11 but logits row 19.
                const size_t t = blk * L + p;
                // the candidates: the k best logits of the position
                std::vector<float> sorted = got[t];
                std::sort(sorted.begin(), sorted.end(), std::greater<float>());
                std::vector<int32_t> cand(k), prev(k);
                for (uint32_t m = 0; m < k; m++) {
                    cand[m] = (int32_t) row[m];
                    // Compares with the k-th best logit instead of with fixed ids, so candidates
                    // that tie may be listed in either order.
                    ASSERT_GE(got[t][(size_t) cand[m]], sorted[k - 1]);
                }
                for (uint32_t j = 0; j < k; j++) {
                    // The predecessors of row p are the candidates of row p - 1. Row 1 has no such
                    // list, because row 0 is zero, so all k of its predecessors are the block's
                    // first token.
                    prev[j] = p == 1 ? blocks[blk][0] : (int32_t) lat[(size_t) (blk * P + p - 1) * D + j];
                }
                const vecd hid = ref_matvec(sel_h, hidden[t]);
                for (uint32_t j = 0; j < k; j++) {
                    for (uint32_t m = 0; m < k; m++) {
                        // A score is the candidate's scaled and capped logit plus a sum over R of
                        // successor, predecessor and hidden factors. Both token tables are stored
                        // with R values per token, hence the offset token * R + rr.
                        double sc = want_logits[t][(size_t) cand[m]];
                        for (uint32_t rr = 0; rr < R; rr++) {
                            sc +=
                                (double) sel_s[(size_t) cand[m] * R + rr] * sel_p[(size_t) prev[j] * R + rr] * hid[rr];
                        }
                        // Scores follow the k candidates, with the predecessor as the outer index.
                        // For k = 4, predecessor 2 and candidate 1 are at 4 + 2 * 4 + 1 = 13.
                        EXPECT_NEAR(row[k + j * k + m], sc, 2e-3) << "j " << j << " m " << m;
                    }
                }
                // The rest of the row is padding up to the draft width: from 20 to 63 here.
                for (uint32_t c = k + k * k; c < D; c++) {
                    ASSERT_EQ(row[c], 0.0f);
                }
            }
        }

        // the first token of the second block convolves only its own input
        const std::vector<float> & nn = watch.values.at("noise_norm-0");
        const std::vector<float> & ci = watch.values.at("attn_conv_in-0");
        ASSERT_EQ(nn.size(), (size_t) D * 2 * L);
        ASSERT_EQ(ci.size(), nn.size());
        // Batch row L is the first token of the second block. Its neighbour in the batch, row L -
        // 1, belongs to the other sequence, so a convolution that ran over batch rows without
        // regard to sequences would show here.
        const vecd x(nn.begin() + (long) (L * D), nn.begin() + (long) ((L + 1) * D));
        const vecd dyn = ref_matvec(df.at("blk.0.attn_conv_proj.weight"), x);
        const std::vector<float> & base = df.at("blk.0.attn_conv_base");
        for (uint32_t c = 0; c < D; c++) {
            // At lag 0 on the input side both offsets vanish, leaving one weight per group plus
            // one per channel.
            const double want = (dyn[c / G] + base[c]) * x[c];
            EXPECT_NEAR(ci[(size_t) L * D + c], want, 1e-4) << c;
        }
    }
}

// ---- drafts with target-family layers ----

namespace {

enum family {
    ML4,
    DSV4,
    INKLING2
};

// A draft file of a target family: two layers of width E, 4 heads. `edit` changes keys before the
// weights are written (the weights follow the keys the test cares about).
struct family_spec {
    family fam = ML4;
    uint32_t swa = 4096;
    // The sum has to match what the file declares: 16 + 8 = 24 loads, and the test uses 20 to
    // provoke the refusal.
    uint32_t key_length = 24;   // ML4: kv_lora_rank 16 + rope 8
    bool single_pass = false;   // DSV4
    uint32_t gating = 4;
    std::vector<int32_t> compress = {0, 0};
    // Whether the three output_hc tensors are written. A DSV4 file needs them unless single_pass
    // is set.
    bool output_hc = true;
    uint32_t unpadded = N_VOCAB;   // Inkling2
};

// Writes the keys common to the families, then the keys and tensors of the chosen one. No token
// table or output projection is written for any family, so these drafts would have to borrow them
// from a target.
arch_fixture family_file(const family_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "dflash";
    const int64_t D = E, V = N_VOCAB, H = 4, L = 2;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    w.add_u32(a + ".block_count", L);
    w.add_u32(a + ".attention.head_count", H);
    w.add_u32(a + ".attention.head_count_kv", s.fam == INKLING2 ? 2 : 1);
    w.add_u32(a + ".feed_forward_length", 48);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".block_size", s.fam == INKLING2 ? 8 : 4);
    // Two target layers, which is why fc.weight takes an input of 2 * D.
    w.add_arr(a + ".target_layers", std::vector<int32_t>{1, 3});
    w.add_u32(a + ".attention.sliding_window", s.swa);
    add_test_vocab(w, N_VOCAB);
    seeded_weights sw(f, 21);
    auto put = [&](const std::string & n, const std::vector<int64_t> & ne) { sw.put(n, ne, 0.1f, 0.0f); };
    auto blk = [](int il, const char * n) { return "blk." + std::to_string(il) + "." + n; };
    if (s.fam != INKLING2) {
        put("fc.weight", {2 * D, D});
        put("enc.output_norm.weight", {D});
        put("output_norm.weight", {D});
    }
    if (s.fam == ML4) {
        w.add_u32(a + ".attention.kv_lora_rank", 16);
        w.add_u32(a + ".attention.key_length", s.key_length);
        w.add_u32(a + ".attention.value_length", 16);
        w.add_u32(a + ".attention.key_length_mla", 24);
        w.add_u32(a + ".attention.value_length_mla", 16);
        w.add_u32(a + ".rope.dimension_count", 8);
        put("mask_embd.weight", {D, 3});
        for (int il = 0; il < L; il++) {
            put(blk(il, "attn_norm.weight"), {D});
            put(blk(il, "attn_q.weight"), {D, H * 24});
            put(blk(il, "attn_kv_a_mqa.weight"), {D, 16 + 8});
            put(blk(il, "attn_kv_a_norm.weight"), {16});
            put(blk(il, "attn_k_b.weight"), {16, 16, H});
            put(blk(il, "attn_v_b.weight"), {16, 16, H});
            put(blk(il, "attn_output.weight"), {H * 16, D});
            put(blk(il, "ffn_norm.weight"), {D});
            put(blk(il, "ffn_gate.weight"), {D, 48});
            put(blk(il, "ffn_down.weight"), {48, D});
            put(blk(il, "ffn_up.weight"), {D, 48});
        }
    } else if (s.fam == DSV4) {
        // Small sizes that still have to agree with each other: M is 4 * (4 + 2) = 24 values per
        // hyper-connection, and hk is 32 / 4 = 8 per head.
        const int64_t hc = 4, M = hc * (hc + 2), hk = D / H, og = 2, orank = 8, qr = 8, nx = 4, ffx = 16;
        w.add_u32(a + ".hyper_connection.count", (uint32_t) hc);
        w.add_u32(a + ".attention.q_lora_rank", qr);
        w.add_u32(a + ".expert_feed_forward_length", ffx);
        w.add_u32(a + ".expert_count", nx);
        w.add_u32(a + ".expert_used_count", 2);
        w.add_u32(a + ".expert_shared_count", 1);
        w.add_f32(a + ".expert_weights_scale", 1.5f);
        w.add_bool(a + ".expert_weights_norm", true);
        w.add_u32(a + ".expert_gating_func", s.gating);
        w.add_f32(a + ".swiglu_clamp_exp", 7.0f);
        w.add_u32(a + ".attention.output_group_count", og);
        w.add_u32(a + ".attention.output_lora_rank", orank);
        w.add_u32(a + ".hyper_connection.sinkhorn_iterations", 3);
        w.add_f32(a + ".hyper_connection.epsilon", 1e-6f);
        w.add_arr(a + ".attention.compress_ratios", s.compress);
        w.add_bool(a + ".hyper_connection.single_pass", s.single_pass);
        if (s.output_hc) {
            put("output_hc_fn.weight", {D * hc, hc});
            put("output_hc_base.weight", {hc});
            put("output_hc_scale.weight", {1});
        }
        for (int il = 0; il < L; il++) {
            put(blk(il, "attn_norm.weight"), {D});
            put(blk(il, "attn_sinks.weight"), {H});
            put(blk(il, "attn_q_a.weight"), {D, qr});
            put(blk(il, "attn_q_a_norm.weight"), {qr});
            put(blk(il, "attn_q_b.weight"), {qr, hk * H});
            put(blk(il, "attn_kv.weight"), {D, hk});
            put(blk(il, "attn_kv_a_norm.weight"), {hk});
            // 8 * 4 / 2 * 8 * 2 = 256 values, written as one flat dimension.
            put(blk(il, "attn_output_a.weight"), {hk * H / og * orank * og});   // any shape of that size
            put(blk(il, "attn_output_b.weight"), {og * orank, D});
            for (const char * n : {"hc_attn_fn.weight", "hc_ffn_fn.weight"}) {
                put(blk(il, n), {D * hc, M});
            }
            for (const char * n : {"hc_attn_base.weight", "hc_ffn_base.weight"}) {
                put(blk(il, n), {M});
            }
            for (const char * n : {"hc_attn_scale.weight", "hc_ffn_scale.weight"}) {
                put(blk(il, n), {3});
            }
            put(blk(il, "ffn_gate_inp.weight"), {D, nx});
            put(blk(il, "exp_probs_b.bias"), {nx});
            put(blk(il, "ffn_norm.weight"), {D});
            put(blk(il, "ffn_gate_exps.weight"), {D, ffx, nx});
            put(blk(il, "ffn_up_exps.weight"), {D, ffx, nx});
            put(blk(il, "ffn_down_exps.weight"), {ffx, D, nx});
            put(blk(il, "ffn_gate_shexp.weight"), {D, ffx});
            put(blk(il, "ffn_up_shexp.weight"), {D, ffx});
            put(blk(il, "ffn_down_shexp.weight"), {ffx, D});
        }
    } else {
        const int64_t d = 8, hd = D / H;
        w.add_u32(a + ".vocab_size", (uint32_t) V);
        w.add_u32(a + ".vocab_size_unpadded", s.unpadded);
        w.add_f32(a + ".final_logit_softcapping", 30.0f);
        w.add_arr(a + ".attention.sliding_window_pattern", std::vector<bool>{true, false});
        // This family has no fc.weight and no enc.output_norm.weight. Target features enter
        // through dspark_fuse and through the separate attn_k_ctx and attn_v_ctx projections of
        // each layer.
        put("output_norm.weight", {D});
        put("mask_embd.weight", {D});
        put("dspark_fuse.weight", {2, L + 1});
        put("dspark_norm.weight", {D});
        put("markov_w1.weight", {d, V});
        // The input joins two vectors of the small width and two of the draft width, 2 * 8 + 2 *
        // 32 = 80, and the output is three of the small width, 24.
        put("joint_proj.weight", {2 * d + 2 * D, 3 * d});
        put("joint_proj.bias", {3 * d});
        put("dspark_hidden_out.weight", {d, D});
        put("dspark_hidden_out.bias", {D});
        for (int il = 0; il < L; il++) {
            for (const char * n : {"attn_norm.weight", "ffn_norm.weight", "dflare_norm.weight"}) {
                put(blk(il, n), {D});
            }
            put(blk(il, "attn_q.weight"), {D, D});
            put(blk(il, "attn_k.weight"), {D, 2 * hd});
            put(blk(il, "attn_v.weight"), {D, 2 * hd});
            put(blk(il, "attn_output.weight"), {D, D});
            put(blk(il, "attn_q_norm.weight"), {hd});
            put(blk(il, "attn_k_norm.weight"), {hd});
            put(blk(il, "ffn_gate.weight"), {D, 48});
            put(blk(il, "ffn_down.weight"), {48, D});
            put(blk(il, "ffn_up.weight"), {D, 48});
            put(blk(il, "attn_k_ctx.weight"), {D, 2 * hd});
            put(blk(il, "attn_v_ctx.weight"), {D, 2 * hd});
            put(blk(il, "attn_k_ctx_norm.weight"), {hd});
        }
    }
    return f;
}

}   // namespace

// The target family a draft's keys select, the window it ends with, and the families' refusals.
TEST(ArchDflash, TargetFamilies) {
    model_dir dir;
    struct row {
        const char * what;
        family_spec s;
        // -1 can mark a failed load because the families that do load here have targets 0 to 3.
        int32_t target;   // dspark_target; -1: the load fails with `message`
        uint32_t n_swa;
        const char * message;
    };
    std::vector<row> rows;
    family_spec s;
    // The stored window may be one more than the file's value. Here 4096 becomes 4097, and the
    // single-pass case below turns 64 into 65, while plain DeepSeek-V4 keeps 64.
    rows.push_back({"Mistral-Large-4 window 4096", s, 3, 4097, ""});
    s.swa = 0;
    rows.push_back(
        {"Mistral-Large-4 without window", s, -1, 0, "DSpark Mistral Large 4 draft expects a sliding window"});
    s = family_spec();
    s.key_length = 20;
    rows.push_back({"Mistral-Large-4 key length", s, -1, 0,
                    "DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim"});
    s = family_spec();
    s.fam = DSV4;
    s.swa = 64;
    rows.push_back({"DeepSeek-V4", s, 1, 64, ""});
    s.output_hc = false;
    rows.push_back({"DeepSeek-V4 without the output hyper-connection", s, -1, 0, "output_hc_fn.weight"});
    // s still has output_hc false from the case before, so the same file that was refused now
    // loads with this one key changed.
    s.single_pass = true;
    rows.push_back({"DeepSeek-V4.1 (single pass) needs no output hyper-connection", s, 2, 65, ""});
    s = family_spec();
    s.fam = DSV4;
    s.gating = 1;
    rows.push_back({"DeepSeek-V4 softmax routing", s, -1, 0, "DSpark DSV4 draft expects sqrtsoftplus MoE scoring"});
    // Puts the valid value back first. Otherwise this case would still be refused for its routing
    // and would not reach the check of the compressed layer.
    s.gating = 4;
    s.compress = {0, 4};
    rows.push_back(
        {"DeepSeek-V4 compressed layer", s, -1, 0, "DSpark DSV4 draft expects uncompressed attention on all stages"});
    s = family_spec();
    s.fam = INKLING2;
    rows.push_back({"Inkling2 window 4096", s, 0, 4097, ""});
    s.swa = 0;
    rows.push_back({"Inkling2 without window", s, -1, 0, "Inkling2 DSpark requires sliding-window attention"});
    s = family_spec();
    s.fam = INKLING2;
    // The test vocabulary has 256 tokens, so claiming 200 unpadded ones makes the two disagree.
    s.unpadded = 200;
    rows.push_back(
        {"Inkling2 padded tokenizer", s, -1, 0, "Inkling2 DSpark tokenizer does not match the unpadded vocabulary"});
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_model_ptr m = load_quiet(family_file(r.s), dir, "dflash-family");
        if (r.target < 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(load_log.find(r.message), std::string::npos) << load_log;
            continue;
        }
        ASSERT_NE(m, nullptr) << load_log;
        const tarn_model_dflash * d = as_dflash(m.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dspark_target, r.target);
        EXPECT_EQ(m->hparams.n_swa, r.n_swa);
        EXPECT_EQ(m->hparams.swa_type, (uint32_t) TARN_SWA_TYPE_STANDARD);
        EXPECT_TRUE(m->hparams.is_swa(0));
        if (r.s.fam == INKLING2) {
            EXPECT_FALSE(m->hparams.is_swa(1));   // from the file's pattern
            EXPECT_EQ(tarn_model_dflash_kind(m.get()), 4);
            EXPECT_EQ(d->inkling2_dspark_width, 8u);
            EXPECT_EQ(m->tok_embd, nullptr);
        } else {
            EXPECT_TRUE(m->hparams.is_swa(1));
            EXPECT_EQ(tarn_model_dflash_kind(m.get()), 0);
        }
        if (r.s.fam == DSV4) {
            EXPECT_EQ(d->output_hc_fn != nullptr, !r.s.single_pass);
            // The same 32 as in the node-budget test for a nonzero n_hc, reached here through the
            // file's hyper_connection.count.
            EXPECT_EQ(m->graph_nodes_per_tensor(), 32u);
        }
    }
}

// The encode pass turns feature rows into the draft width: the normed "fc" projection, handed out
// as the next-n rows.
TEST(ArchDflash, FeatureEncoder) {
    model_dir dir;
    const arch_fixture tf = target_file();
    arch_model_ptr target = load_quiet(tf, dir, "dflash-enc-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    const draft_spec s;
    const arch_fixture df = draft_file(s);
    arch_model_ptr draft = load_quiet(df, dir, "dflash-enc");
    ASSERT_NE(draft, nullptr) << load_log;
    arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 1, nullptr);
    ASSERT_NE(dctx, nullptr);
    // Asked for before the pass runs, because the result is read through the next-n rows and not
    // as logits.
    tarn_set_embeddings_nextn(dctx.get(), true, false);

    std::vector<vecd> feats;
    for (int t = 0; t < 3; t++) {
        vecd r(2 * E);
        for (size_t c = 0; c < r.size(); c++) {
            // Made-up rows are enough because the encoder only projects and norms what it is
            // given. Adding t inside the sine makes the three rows differ, so swapped rows would
            // be noticed.
            r[c] = std::sin(0.3 * (double) c + t);
        }
        feats.push_back(r);
    }
    arch_batch_ptr b(tarn_batch_ext_init(dctx.get()));
    std::vector<std::vector<float>> rows;
    for (int t = 0; t < 3; t++) {
        // The float copies are kept in a vector that outlives the loop, so the pointers handed to
        // the batch still refer to live data when the pass runs.
        rows.emplace_back(feats[t].begin(), feats[t].end());
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows.back().data(), 1, rows.back().size()});
        ASSERT_GE(idx, 0);
        const tarn_pos p = t;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    // Runs pass 0, the encoder, where run_draft and run_blocks use 1. No block tokens are needed,
    // and the output rows are E wide although the input rows are 2 * E.
    ASSERT_EQ(tarn_process(dctx.get(), 0, b.get()), 0);
    const float * h = tarn_get_embeddings_nextn(dctx.get());
    ASSERT_NE(h, nullptr);
    std::vector<std::vector<float>> got;
    std::vector<vecd> want;
    for (int t = 0; t < 3; t++) {
        got.emplace_back(h + t * E, h + (t + 1) * E);
        want.push_back(rms(ref_matvec(df.at("fc.weight"), feats[t]), &df.at("enc.output_norm.weight")));
    }
    EXPECT_LT(max_abs_diff(got, want), 1e-4);
}

// Row indices need the target's captured rows on the device: without them the pass is refused.
TEST(ArchDflash, RowIndicesNeedTargetRows) {
    model_dir dir;
    arch_model_ptr target = load_quiet(target_file(), dir, "dflash-rows-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    arch_model_ptr draft = load_quiet(draft_file(draft_spec()), dir, "dflash-rows");
    ASSERT_NE(draft, nullptr) << load_log;
    arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 1, nullptr);
    ASSERT_NE(dctx, nullptr);
    // target_features is never called here, so the target captures nothing and there are no device
    // rows to index.
    EXPECT_FALSE(tarn_draft_target_on_device(dctx.get()));
    std::string log;
    std::vector<std::vector<float>> got;
    {
        tarn_log_capture cap;
        got = run_draft(dctx.get(), {{{}, {0, 1, 2}, {17, MASK}}}, N_VOCAB);
        for (const std::string & l : cap.lines()) {
            log += l;
        }
    }
    // run_draft returns no rows for any failed step, so the log line is what ties the failure to
    // the missing rows.
    EXPECT_TRUE(got.empty());
    EXPECT_NE(log.find("this context cannot read embd rows"), std::string::npos) << log;
}

// Drafts whose graphs cannot be built load, but a context for them is refused: a recurrent Markov
// head without hidden states, an Inkling2 head beside a target that is not Inkling2.
TEST(ArchDflash, UnbuiltGraphsAreRefused) {
    model_dir dir;
    arch_model_ptr target = load_quiet(target_file(), dir, "dflash-refuse-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    family_spec ink;
    ink.fam = INKLING2;
    draft_spec joint;   // a recurrent Markov head needs hidden states the plain DSpark pass does not give
    joint.markov = true;
    joint.joint = true;
    const std::vector<std::pair<arch_fixture, const char *>> rows = {
        {draft_file(joint), "!is_rnn || hidden != nullptr"},
        {family_file(ink), "Inkling2 DSpark requires a matching Inkling2 target"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.second);
        arch_model_ptr draft = load_quiet(r.first, dir, "dflash-refused");
        ASSERT_NE(draft, nullptr) << load_log;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 64;
        // A target is given, so neither refusal can be the one for a missing ctx_other. The
        // contexts are made directly from the parameters to keep the failure and its log in view.
        p.ctx_other = tctx.get();
        std::string log;
        {
            tarn_log_capture cap;
            EXPECT_EQ(tarn_init_from_model(draft.get(), p), nullptr);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find(r.second), std::string::npos) << log;
    }
}

// ---- DSpark ----

namespace {

// The Markov head over one block's reference logits: from the anchor on, each chained position
// adds W2 W1[prev] (scattered through "d2t") and passes its greedy choice on; confidences are
// sigmoid(conf [hidden; W1[prev]] + b).
std::vector<vecd> markov_reference(const draft_spec & s, const arch_fixture & df, const draft_ref & base,
                                   int32_t anchor, bool from_anchor, std::vector<double> & conf) {
    const size_t L = base.logits.size(), r = 8;
    // A block longer than the file's block size is not chained. conf stays empty then, so the
    // caller must not compare confidences in that case.
    if (L > s.block) {
        return base.logits;
    }
    const std::vector<float> & w1 = df.at("markov_w1.weight");
    std::vector<vecd> out;
    size_t i0 = 0;
    if (!from_anchor) {
        out.push_back(base.logits[0]);
        // Position 0 is outside the chain here, and its expected confidence is the sigmoid of its
        // first logit. It is added whether or not s.conf is set, so that the list keeps one entry
        // per position.
        conf.push_back(1.0 / (1.0 + std::exp(-base.logits[0][0])));
        i0 = 1;
    }
    // The chain starts from the block's first token even when position 0 is skipped. The greedy
    // choice of position 0 is not passed on.
    int32_t prev = anchor;
    for (size_t i = i0; i < L; i++) {
        const vecd e(w1.begin() + (long) (prev * r), w1.begin() + (long) ((prev + 1) * r));
        const vecd t = ref_matvec(df.at("markov_w2.weight"), e);
        vecd m = base.logits[i];
        for (size_t j = 0; j < t.size(); j++) {
            // W2 has one row per output row of the draft, so with a map its result is moved to the
            // mapped ids. With the ids of the test below, t[1] is added to token 55. Unmapped
            // tokens get nothing added and stay at -inf.
            m[s.d2t.empty() ? j : (size_t) s.d2t[j]] += t[j];
        }
        out.push_back(m);
        if (s.conf) {
            // The input is the normed hidden state of this position followed by the embedding of
            // the previous token, so the confidence must be computed before prev moves on.
            vecd x = base.hidden[i];
            x.insert(x.end(), e.begin(), e.end());
            const double z = ref_matvec(df.at("conf_proj.weight"), x)[0] + df.at("conf_proj.bias")[0];
            conf.push_back(1.0 / (1.0 + std::exp(-z)));
        }
        // An index into the full vocabulary, which is what the W1 table is addressed by, also with
        // a map. The choice uses the logits after the Markov term, so an error at one position
        // carries into the later ones.
        prev = (int32_t) (std::max_element(m.begin(), m.end()) - m.begin());
    }
    return out;
}

}   // namespace

// The Markov head chains a block's positions greedily from the anchor (or from position 1 when
// "dflash.sample_from_anchor" is anything but "true"), leaves tokens outside "d2t" at -inf, hands
// its confidences out as next-n rows, and is skipped for blocks longer than "dflash.block_size".
TEST(ArchDflash, DsparkChainsBlockPositions) {
    model_dir dir;
    const arch_fixture tf = target_file();
    arch_model_ptr target = load_quiet(tf, dir, "dspark-target");
    ASSERT_NE(target, nullptr) << load_log;
    arch_context_ptr tctx = make_arch_context(target.get());
    ASSERT_NE(tctx, nullptr);
    std::vector<int64_t> ids;
    for (int64_t j = 0; j < 40; j++) {
        // 53 is odd, so the 40 ids are distinct modulo 256, as the scatter in the reference needs.
        ids.push_back((j * 53 + 2) % N_VOCAB);
    }
    struct row {
        const char * what;
        const char * from_anchor;   // null: no key
        size_t L;
        bool d2t;
        uint32_t block;
    };
    for (const row & r :
         {row{"anchor key absent", nullptr, 4, false, 4}, row{"anchor key \"false\"", "false", 4, false, 4},
          row{"anchor key \"True\"", "True", 4, false, 4}, row{"anchor key \"1\"", "1", 4, false, 4},
          row{"d2t of 40 ids", nullptr, 4, true, 4}, row{"block longer than block_size", nullptr, 8, false, 4},
          row{"16 tokens over block size 8", nullptr, 16, false, 8}}) {
        SCOPED_TRACE(r.what);
        draft_spec s;
        s.block = r.block;
        s.markov = true;
        s.conf = true;
        if (r.d2t) {
            s.d2t = ids;
        }
        if (r.from_anchor != nullptr) {
            const std::string v = r.from_anchor;
            s.more = [v](arch_fixture & f) { f.w.add_str("dflash.sample_from_anchor", v); };
        }
        const arch_fixture df = draft_file(s);
        arch_model_ptr draft = load_quiet(df, dir, "dspark-draft");
        ASSERT_NE(draft, nullptr) << load_log;
        EXPECT_EQ(tarn_model_dflash_kind(draft.get()), 2);
        const std::vector<vecd> feats = target_features(tctx.get(), s.target_layers, false);
        ASSERT_EQ(feats.size(), PROMPT.size());
        arch_context_ptr dctx = block_draft_context(draft.get(), tctx.get(), 1, nullptr);
        ASSERT_NE(dctx, nullptr);
        tarn_set_embeddings_nextn(dctx.get(), true, false);
        std::vector<int32_t> block = {23};
        block.resize(r.L, MASK);
        const auto got = run_draft(dctx.get(), {{feats, {}, block}}, N_VOCAB);
        ASSERT_EQ(got.size(), block.size());

        const draft_ref base = reference(s, df, tf, feats, block);
        std::vector<double> conf;
        // The list has no case with the key set to "true", so "no key" alone stands for starting
        // at the anchor. "True" and "1" are expected to behave like "false".
        const std::vector<vecd> want = markov_reference(s, df, base, block[0], r.from_anchor == nullptr, conf);
        EXPECT_LT(max_abs_diff(got, want), 2e-3);
        if (r.L > s.block) {
            EXPECT_LT(max_abs_diff(got, base.logits), 2e-3);
            continue;
        }
        // Without this, a head whose chain did nothing could pass if the expected change were
        // smaller than the tolerance.
        EXPECT_GT(max_abs_diff(got, base.logits), 1e-2);   // the chain shows
        const float * h = tarn_get_embeddings_nextn(dctx.get());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(conf.size(), r.L);
        for (size_t t = 0; t < r.L; t++) {
            // A confidence is repeated over the full width of its next-n row. The step of 7
            // samples channels 0, 7, 14, 21 and 28 instead of all 32.
            for (size_t c = 0; c < E; c += 7) {
                EXPECT_NEAR(h[t * E + c], conf[t], 1e-4) << t;
            }
        }
    }
}
