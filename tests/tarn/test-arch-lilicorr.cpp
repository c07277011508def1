// LiLiCorr draft heads: what their files must hold, and the candidate lattice they hand out through
// the next-n rows, against a double-precision reference of the scorer fed with the draft pass's
// own logits and hidden states.
#include "arch-fixtures/arch-fixture-base.h"
#include "draft-head-fixtures.h"
#include "models/draft/draft.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;
using rows_f = std::vector<std::vector<float>>;

// What a LiLiCorr draft file holds: one DFlash draft layer with its own token table and output,
// then the scorer.
struct lc_spec {
    // Also the width of a lattice row, which must hold K ids and K * K scores: 3 + 9 = 12 values
    // here, leaving 4 columns of zeros.
    uint32_t E = 16;   // draft width
    // Must divide evenly by NH; 8 over 2 heads gives 4 values per head.
    uint32_t H = 8;    // scorer width
    uint32_t K = 3;    // candidates per slot
    uint32_t NH = 2;   // scorer heads
    uint32_t L = 1;    // scorer layers
    uint32_t F = 4;    // factor width
    uint32_t M = 12;   // scorer MLP width
    uint32_t BS = 4;   // block size
    uint32_t V = 64;   // vocabulary
    // Scorer records are numbered after the draft layers. With n_layer 1 and L 1, blk.1 is the
    // scorer layer and blk.2 the feature MLP. Loading refuses 2 scorer layers on 1 draft layer, so
    // a case that raises L raises this too.
    uint32_t n_layer = 1;
    int token_proj = -1;                        // -1: exactly when H != E
    std::vector<int64_t> d2t;                   // draft vocabulary map when not empty
    std::function<void(arch_fixture &)> more;   // further keys
    std::string skip_key;                       // a scorer key left out
    float logit_scale = 4.0f;
    // Lower bound on the vector length that l2 divides by; separate from the 1e-5 used in the
    // reference's norms.
    float vector_eps = 1e-6f;
    uint32_t seed = 23;
};

// Copies the spec into the shared DFlash fixture builder. Draft settings that lc_spec does not
// carry, such as 2 heads and a feed-forward width of 24, are fixed here.
arch_fixture lilicorr_file(const lc_spec & s) {
    dflash_head_spec h;
    h.variant = DFLASH_HEAD_LILICORR;
    h.n_embd = s.E;
    h.n_layer = s.n_layer;
    h.n_head = 2;
    h.n_head_kv = 2;
    h.n_ff = 24;
    h.n_vocab = s.V;
    h.block = s.BS;
    // A single target layer, so a feature row is just E wide, which is the width run_features
    // sends.
    h.layers = {0};
    h.top_k = s.K;
    h.mask_key = false;
    h.d2t = s.d2t;
    h.lc_hidden = s.H;
    h.lc_heads = s.NH;
    h.lc_layers = s.L;
    h.lc_factor = s.F;
    h.lc_mlp = s.M;
    h.lc_token_proj = s.token_proj;
    h.lc_logit_scale = s.logit_scale;
    h.lc_eps = s.vector_eps;
    h.lc_skip_key = s.skip_key;
    h.seed = s.seed;
    h.more = s.more;
    return make_dflash_head_fixture(h);
}

// ---- double-precision reference of the scorer ----

vecd affine(const arch_fixture & f, const std::string & name, const vecd & x) {
    vecd y = ref_matvec(f.at(name + ".weight"), x);
    const std::vector<float> & b = f.at(name + ".bias");
    for (size_t i = 0; i < y.size(); i++) {
        y[i] += b[i];
    }
    return y;
}

vecd silu(vecd x) {
    for (double & v : x) {
        v = v / (1.0 + std::exp(-v));
    }
    return x;
}

// Scales to unit length, but never divides by less than eps, so a zero vector stays zero instead
// of becoming NaN. For example {3, 4} has length 5 and becomes {0.6, 0.8}.
vecd l2(vecd x, double eps) {
    double ss = 0.0;
    for (double v : x) {
        ss += v * v;
    }
    const double r = 1.0 / std::max(std::sqrt(ss), eps);
    for (double & v : x) {
        v *= r;
    }
    return x;
}

double dot(const vecd & a, const vecd & b) {
    double s = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        s += a[i] * b[i];
    }
    return s;
}

void add_to(vecd & x, const vecd & y) {
    for (size_t i = 0; i < x.size(); i++) {
        x[i] += y[i];
    }
}

// The transition scores of one block, per slot s = 1 .. S the K x K entries (group j, entry i),
// from the draft pass's logits and hidden rows of the block, the anchor's state row and the
// candidates the graph chose (rank order).
std::vector<vecd> ref_scores(const lc_spec & s, const arch_fixture & f, const rows_f & logits, const rows_f & hidden,
                             const std::vector<float> & anchor, const std::vector<std::vector<int32_t>> & cand) {
    // S counts the slots after the anchor and C the candidate nodes over all slots. The default
    // spec gives S = 3, C = 9 and hd = 4.
    const size_t E = s.E, H = s.H, K = s.K, NH = s.NH, hd = H / NH, S = s.BS - 1, C = K * S;
    const double eps = 1e-5;
    const std::vector<float> & te = f.at("token_embd.weight");
    const std::string fb = "blk." + std::to_string(s.n_layer + s.L) + ".";
    std::vector<vecd> x(C);
    for (size_t sl = 1; sl <= S; sl++) {
        const std::vector<float> & lg = logits[sl];
        // The largest logit is subtracted before exp, so the sum cannot overflow; a logit of minus
        // infinity simply adds 0.
        double mx = -INFINITY;
        for (float v : lg) {
            mx = std::max(mx, (double) v);
        }
        double sum = 0.0;
        for (float v : lg) {
            sum += std::exp((double) v - mx);
        }
        vecd p(K), lp(K);
        for (size_t r = 0; r < K; r++) {
            p[r] = std::exp((double) lg[(size_t) cand[sl - 1][r]] - mx) / sum;
            // The floor keeps the logarithm finite at probability 0: it gives about -87.3 instead
            // of minus infinity. The underflow case depends on this.
            lp[r] = std::log(std::max(p[r], (double) FLT_MIN));
        }
        for (size_t r = 0; r < K; r++) {
            // Five features per candidate: log probability, probability, log-probability gap to
            // the best candidate, rank scaled to 0 .. 1, and a flag for rank 0. With K = 3 the
            // ranks become 0, 0.5 and 1; K = 1 takes the constant 0 to avoid 0 / 0.
            vecd ft = {lp[r], p[r], lp[r] - lp[0], K > 1 ? (double) r / (double) (K - 1) : 0.0, r == 0 ? 1.0 : 0.0};
            double mean = 0.0, var = 0.0;
            for (double v : ft) {
                mean += v / 5.0;
            }
            for (double v : ft) {
                var += (v - mean) * (v - mean) / 5.0;
            }
            // Layer norm over the five features, with the variance divided by 5 rather than 4,
            // then a learned scale and offset for each feature.
            for (size_t i = 0; i < 5; i++) {
                ft[i] = (ft[i] - mean) / std::sqrt(var + 1e-5) * f.at(fb + "ffn_norm.weight")[i] +
                        f.at(fb + "ffn_norm.bias")[i];
            }
            const vecd mlp = affine(f, fb + "ffn_down", silu(affine(f, fb + "ffn_up", ft)));
            const int32_t id = cand[sl - 1][r];
            // Cuts row id out of the flat token table: id 5 with E = 16 takes values 80 to 95.
            vecd xe(te.begin() + (long) ((size_t) id * E), te.begin() + (long) ((size_t) (id + 1) * E));
            // Without the projection the token row is used as it is, which fits the H-wide sums
            // below only when E equals H.
            if (f.find("lilicorr.token_proj.weight") != nullptr) {
                xe = affine(f, "lilicorr.token_proj", xe);
            }
            // This term is the same for all K candidates of a slot; the token row, the feature MLP
            // and the rank embedding tell them apart.
            add_to(xe, affine(f, "lilicorr.pass_hidden_proj", vecd(hidden[sl].begin(), hidden[sl].end())));
            add_to(xe, mlp);
            for (size_t c = 0; c < H; c++) {
                // Slots count from 1 but embedding rows from 0, so slot 1 reads row 0.
                xe[c] += f.at("lilicorr.slot_embedding.weight")[(sl - 1) * H + c] +
                         f.at("lilicorr.rank_embedding.weight")[r * H + c];
            }
            // Nodes are ordered slot by slot with rank running fastest: slot 2, rank 1 with K = 3
            // is node 4. The attention bias and the final scores use the same order.
            x[r + K * (sl - 1)] = xe;
        }
    }
    const vecd ctx = affine(f, "lilicorr.context_proj", vecd(anchor.begin(), anchor.end()));
    const std::vector<float> & bias = f.at("lilicorr.attention_bias.bias");
    for (uint32_t l = 0; l < s.L; l++) {
        const std::string p = "blk." + std::to_string(s.n_layer + l) + ".";
        // Queries, keys and values of all nodes are computed before any node changes. The loop
        // below adds to x in place, so computing them there would let later queries see already
        // updated neighbours.
        std::vector<vecd> qkv(C);
        for (size_t n = 0; n < C; n++) {
            qkv[n] = affine(f, "lilicorr.layers." + std::to_string(l) + ".attn.in_proj",
                            ref_rms_norm(x[n], f.at(p + "attn_norm.weight"), eps));
        }
        for (size_t qn = 0; qn < C; qn++) {
            vecd o(H, 0.0);
            for (size_t h = 0; h < NH; h++) {
                vecd w(C);
                double mx = -INFINITY;
                for (size_t kn = 0; kn < C; kn++) {
                    double d = 0.0;
                    for (size_t c = 0; c < hd; c++) {
                        // One projection yields all three parts side by side: queries start at 0,
                        // keys at H and values at 2 * H, each split into NH slices of hd values.
                        d += qkv[qn][h * hd + c] * qkv[kn][H + h * hd + c];
                    }
                    // The bias runs over key, then query, then head: with C = 9, key 3, query 2
                    // and head 1 it is entry 3 + 9 * (2 + 9) = 102. The same table serves each
                    // scorer layer, and no mask is applied, so a node also attends to later slots.
                    w[kn] = d / std::sqrt((double) hd) + bias[kn + C * (qn + C * h)];
                    mx = std::max(mx, w[kn]);
                }
                double sum = 0.0;
                for (double & v : w) {
                    v = std::exp(v - mx);
                    sum += v;
                }
                for (size_t kn = 0; kn < C; kn++) {
                    for (size_t c = 0; c < hd; c++) {
                        o[h * hd + c] += w[kn] / sum * qkv[kn][2 * H + h * hd + c];
                    }
                }
            }
            // Added once all heads have filled their slices of o, as the output projection mixes
            // the heads.
            add_to(x[qn], affine(f, p + "attn_output", o));
        }
        for (size_t n = 0; n < C; n++) {
            const vecd u = silu(affine(f, p + "ffn_up", ref_rms_norm(x[n], f.at(p + "ffn_norm.weight"), eps)));
            add_to(x[n], affine(f, p + "ffn_down", u));
        }
    }
    const vecd c = ref_rms_norm(ctx, f.at("lilicorr.anchor_norm.weight"), eps);
    std::vector<vecd> out(C), in(C);
    for (size_t n = 0; n < C; n++) {
        const vecd r = ref_rms_norm(x[n], f.at("lilicorr.output_norm.weight"), eps);
        // Joins the node, the anchor context and their elementwise product into 3 * H values, 24
        // for the default width.
        vecd joint = r;
        joint.insert(joint.end(), c.begin(), c.end());
        for (size_t i = 0; i < H; i++) {
            joint.push_back(r[i] * c[i]);
        }
        const vecd u = silu(affine(f, "lilicorr.factor_input_proj", joint));
        // Each node gets two vectors: out is used when it is the earlier candidate of a
        // transition, in when it is the later one. Both are scaled to length 1 at most, so a score
        // stays within plus or minus logit_scale, up to rounding.
        out[n] = l2(affine(f, "lilicorr.out_head", u), s.vector_eps);
        in[n] = l2(affine(f, "lilicorr.in_head", u), s.vector_eps);
    }
    const vecd anchor_out = l2(affine(f, "lilicorr.anchor_out_head", c), s.vector_eps);
    // Slot 1 has only the anchor before it, so just its first K entries are filled. The rest stay
    // 0, and the test expects those zeros in the lattice too.
    std::vector<vecd> scores(S, vecd(K * K, 0.0));
    for (size_t i = 0; i < K; i++) {
        scores[0][i] = s.logit_scale * dot(in[i], anchor_out);
    }
    for (size_t sl = 2; sl <= S; sl++) {
        for (size_t j = 0; j < K; j++) {
            for (size_t i = 0; i < K; i++) {
                // Group j is the candidate in the previous slot and i the one in this slot. For
                // slot 2, j = 1, i = 2 and K = 3 this fills entry 5 from in[5] and out[1].
                scores[sl - 1][j * K + i] = s.logit_scale * dot(in[i + K * (sl - 1)], out[j + K * (sl - 2)]);
            }
        }
    }
    return scores;
}

// ---- running the draft ----

std::string load_log;

arch_model_ptr load_quiet(const arch_fixture & f, const model_dir & dir) {
    // Emptied first, so a message found after this load cannot come from an earlier row.
    load_log.clear();
    return load_arch_fixture_quiet(f, dir, "lilicorr", &load_log);
}

// The context keeps a raw pointer to watch for its evaluation callback, so watch must outlive the
// returned context. The result is null when creation fails, and callers must check it.
arch_context_ptr draft_context(tarn_model * draft, uint32_t n_seq, arch_name_log * watch) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.kv_unified = true;    // the blocks of all sequences in one micro-batch
    p.attention_type = 1;   // a block sees all of itself
    p.cb_eval = arch_name_log::eval;
    p.cb_eval_user_data = watch;
    tarn_log_capture quiet;
    arch_context_ptr ctx(tarn_init_from_model(draft, p));
    if (ctx != nullptr) {
        // run_tokens reads a next-n row for each token and reports failure when one is missing, so
        // this must be switched on before the first pass.
        tarn_set_embeddings_nextn(ctx.get(), true, false);
    }
    return ctx;
}

// A state row of `width` values, distinct per sequence and token.
std::vector<float> state_row(size_t seq, size_t t, size_t width) {
    // Depends only on its arguments, so the lattice test can rebuild the exact anchor row for the
    // reference instead of carrying it along.
    std::vector<float> r(width);
    for (size_t c = 0; c < width; c++) {
        r[c] = (float) std::sin(0.7 * (double) c + 1.3 * (double) t + 2.1 * (double) seq);
    }
    return r;
}

// Rows count only when ok is true: a failed pass returns early and may leave them empty or partly
// filled. Token t of sequence s is row s * block size + t when all sequences have the same length.
struct pass_out {
    rows_f logits;   // every token, sequence-major
    rows_f nextn;    // the next-n row of every token
    bool ok = false;
};

// One batch holding `tokens[s]` of every sequence s at positions p0 ..; every token an output and,
// with `state`, given its state row.
pass_out run_tokens(tarn_context * ctx, const std::vector<std::vector<int32_t>> & tokens, tarn_pos p0, bool state,
                    size_t n_vocab, size_t width) {
    pass_out o;
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    // Remembers the batch index of each token, since outputs are fetched by that index after the
    // pass.
    std::vector<int32_t> idx;
    for (size_t s = 0; s < tokens.size(); s++) {
        for (size_t t = 0; t < tokens[s].size(); t++) {
            const int32_t i = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) s, tokens[s][t]);
            const tarn_pos p = p0 + (tarn_pos) t;
            if (i < 0 || !tarn_batch_ext_set_pos_multi(b.get(), i, &p) ||
                !tarn_batch_ext_set_output(b.get(), i, true)) {
                return o;
            }
            if (state) {
                const std::vector<float> r = state_row(s, t, width);
                if (!tarn_batch_ext_set_embd_state(b.get(), i, {r.data(), 1, r.size()})) {
                    return o;
                }
            }
            idx.push_back(i);
        }
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return o;
    }
    for (int32_t i : idx) {
        const float * l = tarn_get_logits_ith(ctx, i);
        const float * n = tarn_get_embeddings_nextn_ith(ctx, i);
        if (l == nullptr || n == nullptr) {
            return o;
        }
        // Copied out of the context, because callers compare these rows after running further
        // passes on it.
        o.logits.emplace_back(l, l + n_vocab);
        o.nextn.emplace_back(n, n + width);
    }
    o.ok = true;
    return o;
}

// A feature pass of n rows per sequence at positions 0 .. n - 1 (one target layer of width E).
bool run_features(tarn_context * ctx, size_t n_seq, size_t n, size_t width) {
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t s = 0; s < n_seq; s++) {
        for (size_t t = 0; t < n; t++) {
            // The offset of 7 gives the features other values than the state rows, which use the
            // plain sequence number.
            const std::vector<float> r = state_row(s + 7, t, width);
            const int32_t i = tarn_batch_ext_add_embd(b.get(), (tarn_seq_id) s, {r.data(), 1, r.size()});
            const tarn_pos p = (tarn_pos) t;
            if (i < 0 || !tarn_batch_ext_set_pos_multi(b.get(), i, &p)) {
                return false;
            }
        }
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

// Gives null when the model is of another class, and also for a null model.
const tarn_model_dflash * as_dflash(const tarn_model * m) { return dynamic_cast<const tarn_model_dflash *>(m); }

}   // namespace

// ---- loading ----

// What the keys and sizes of a file make of a LiLiCorr draft.
TEST(ArchLilicorr, LoadTable) {
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(lc_spec &)> edit;
        const char * message;   // null: loads as a LiLiCorr draft
    };
    const std::vector<row> rows = {
        {"valid", [](lc_spec &) {}, nullptr},
        {"n_embd 12 with K 3: the lattice row is exactly full",
         [](lc_spec & s) {
             // Needs 3 + 3 * 3 = 12 values, exactly the row width, so this is the largest K that
             // fits.
             s.E = 12;
             s.K = 3;
         },
         nullptr},
        {"n_embd 12 with K 4",
         [](lc_spec & s) {
             // Needs 4 + 4 * 4 = 20 values where a row has only 12, so loading must refuse it.
             s.E = 12;
             s.K = 4;
         },
         "invalid LiLiCorr DFlash metadata"},
        {"selector_top_k set",
         [](lc_spec & s) { s.more = [](arch_fixture & f) { f.w.add_u32("dflash.selector_top_k", 4); }; },
         "invalid LiLiCorr DFlash metadata"},
        {"block size 1", [](lc_spec & s) { s.BS = 1; }, "invalid LiLiCorr DFlash metadata"},
        {"3 heads on width 8", [](lc_spec & s) { s.NH = 3; }, "invalid LiLiCorr DFlash metadata"},
        {"no candidates", [](lc_spec & s) { s.K = 0; }, "invalid LiLiCorr DFlash metadata"},
        {"no scorer layers", [](lc_spec & s) { s.L = 0; }, "invalid LiLiCorr DFlash metadata"},
        {"2 scorer layers on 1 layer record", [](lc_spec & s) { s.L = 2; }, "invalid LiLiCorr head dimensions"},
        {"factor width 0", [](lc_spec & s) { s.F = 0; }, "invalid LiLiCorr head dimensions"},
        {"MLP width 0", [](lc_spec & s) { s.M = 0; }, "invalid LiLiCorr head dimensions"},
        {"H != E without token_proj", [](lc_spec & s) { s.token_proj = 0; },
         "tensor 'lilicorr.token_proj.weight' not found"},
        {"no vector_eps", [](lc_spec & s) { s.skip_key = "lilicorr.vector_eps"; },
         "key not found in model: lilicorr.vector_eps"},
        {"no factor_dim", [](lc_spec & s) { s.skip_key = "lilicorr.factor_dim"; },
         "key not found in model: lilicorr.factor_dim"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        lc_spec s;
        r.edit(s);
        arch_model_ptr m = load_quiet(lilicorr_file(s), dir);
        if (r.message != nullptr) {
            // A refused row must give no model and also the expected message, so a failure for
            // some other reason does not pass.
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(load_log.find(r.message), std::string::npos) << load_log;
            continue;
        }
        ASSERT_NE(m, nullptr) << load_log;
        EXPECT_EQ(tarn_model_dflash_kind(m.get()), 3);
        const auto & lc = m->hparams.lilicorr;
        EXPECT_EQ(lc.hidden_size, s.H);
        EXPECT_EQ(lc.candidate_topk, s.K);
        EXPECT_EQ(lc.n_head, s.NH);
        EXPECT_EQ(lc.n_layer, s.L);
        EXPECT_FLOAT_EQ(lc.vector_eps, s.vector_eps);
        EXPECT_FLOAT_EQ(lc.logit_scale, s.logit_scale);
        const tarn_model_dflash * d = as_dflash(m.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->lilicorr.layers.size(), s.L);
        EXPECT_EQ(d->lilicorr.out_head->ne[1], (int64_t) s.F);
        // One side of the bias table is the number of candidate nodes: 3 candidates in 3 slots
        // give 9.
        EXPECT_EQ(d->lilicorr.attn_bias->ne[0], (int64_t) (s.K * (s.BS - 1)));
    }
}

// ---- the lattice ----

// The lattice of whole blocks against the reference: position-0 rows zero; slot rows hold the
// top-K ids in rank order, the transition scores and zeros. Block size 2 gives anchor scores
// only; K 1 gives one id and one score; H == E runs without a token projection; a candidate whose
// probability underflows to 0 keeps the block finite.
TEST(ArchLilicorr, LatticeAgainstScalar) {
    model_dir dir;
    struct row {
        const char * what;
        std::function<void(lc_spec &)> edit;
        size_t n_seq;
    };
    const std::vector<row> rows = {
        {"block size 2: anchor scores only", [](lc_spec & s) { s.BS = 2; }, 2},
        {"K 1",
         [](lc_spec & s) {
             s.K = 1;
             s.BS = 4;
         },
         1},
        {"H == E, two scorer layers, two blocks",
         [](lc_spec & s) {
             // Equal to E, so the fixture leaves out the token projection and the reference adds
             // token rows directly. The scorer layers then sit at blk.2 and blk.3, with the
             // feature MLP at blk.4.
             s.H = 16;
             s.NH = 4;
             s.K = 2;
             s.L = 2;
             s.n_layer = 2;
         },
         2},
        {"three slots of three candidates", [](lc_spec &) {}, 2},
        {"a top-K probability underflows to 0",
         [](lc_spec & s) {
             s.BS = 3;
             s.d2t = {5, 40};   // two finite logits per position: the third candidate has p = 0
         },
         1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        lc_spec s;
        r.edit(s);
        const arch_fixture f = lilicorr_file(s);
        arch_model_ptr draft = load_quiet(f, dir);
        ASSERT_NE(draft, nullptr) << load_log;
        EXPECT_EQ(as_dflash(draft.get())->lilicorr.token_proj != nullptr, s.H != s.E);
        arch_name_log watch;
        // Captures the values of the final hidden states, which the scorer takes as input, so the
        // reference works on the graph's own numbers and not on a second draft computation.
        watch.watch = {"result_norm"};
        arch_context_ptr ctx = draft_context(draft.get(), (uint32_t) r.n_seq, &watch);
        ASSERT_NE(ctx, nullptr);

        // target features first: that pass builds no lattice
        constexpr size_t N_FEAT = 3;
        ASSERT_TRUE(run_features(ctx.get(), r.n_seq, N_FEAT, s.E));
        EXPECT_TRUE(watch.saw("inp_g_embeddings"));
        EXPECT_FALSE(watch.saw("lilicorr_lattice"));
        // Forgets the names from the feature pass, so the next check speaks for the block pass
        // alone.
        watch.names.clear();

        std::vector<std::vector<int32_t>> blocks;
        for (size_t q = 0; q < r.n_seq; q++) {
            // Anchors differ per sequence, 5 and 16, so mixed-up blocks would show; the remaining
            // tokens are the last vocabulary id, 63.
            std::vector<int32_t> b = {(int32_t) (5 + 11 * q)};
            b.resize(s.BS, (int32_t) s.V - 1);
            blocks.push_back(b);
        }
        // The features took positions 0 to 2, so the blocks start at position 3.
        const pass_out got = run_tokens(ctx.get(), blocks, (tarn_pos) N_FEAT, true, s.V, s.E);
        ASSERT_TRUE(got.ok);
        EXPECT_TRUE(watch.saw("lilicorr_lattice"));
        const std::vector<float> & hid = watch.values.at("result_norm");
        ASSERT_EQ(hid.size(), (size_t) s.E * s.BS * r.n_seq);

        const size_t K = s.K, S = s.BS - 1;
        for (size_t q = 0; q < r.n_seq; q++) {
            SCOPED_TRACE("block " + std::to_string(q));
            const size_t t0 = q * s.BS;
            for (float v : got.nextn[t0]) {
                ASSERT_EQ(v, 0.0f);
            }
            rows_f logits(got.logits.begin() + (long) t0, got.logits.begin() + (long) (t0 + s.BS));
            rows_f hidden;
            for (size_t t = 0; t < s.BS; t++) {
                hidden.emplace_back(hid.begin() + (long) ((t0 + t) * s.E), hid.begin() + (long) ((t0 + t + 1) * s.E));
            }
            // the candidates: K distinct ids of top logits, in descending order
            std::vector<std::vector<int32_t>> cand(S);
            // Ids are read from the lattice rather than recomputed, since equal logits leave more
            // than one valid choice. They are checked here and then handed to the reference.
            for (size_t sl = 1; sl <= S; sl++) {
                const std::vector<float> & row = got.nextn[t0 + sl];
                std::vector<float> sorted = logits[sl];
                std::sort(sorted.begin(), sorted.end(), std::greater<float>());
                for (size_t i = 0; i < K; i++) {
                    const float id = row[i];
                    // Ids travel as floats. They must be whole and inside the vocabulary before
                    // they are used as an index below, so these checks stop the test on failure.
                    ASSERT_EQ(id, std::floor(id));
                    ASSERT_TRUE(id >= 0.0f && id < (float) s.V) << id;
                    cand[sl - 1].push_back((int32_t) id);
                    // Compared with the K-th largest logit and not with a fixed id, so any choice
                    // among ties passes, including ties at minus infinity.
                    EXPECT_GE(logits[sl][(size_t) id], sorted[K - 1]);
                    if (i > 0) {
                        EXPECT_GE(logits[sl][(size_t) cand[sl - 1][i - 1]], logits[sl][(size_t) id]);
                        EXPECT_NE(cand[sl - 1][i - 1], (int32_t) id);
                    }
                }
                // Ids fill the first K columns and scores the next K * K; with K = 3 and E = 16,
                // columns 12 to 15 must be zero.
                for (size_t c = K + K * K; c < s.E; c++) {
                    ASSERT_EQ(row[c], 0.0f) << c;
                }
            }
            // Token 0 of block q was given this same state row in run_tokens, so the reference
            // sees the anchor the graph saw.
            const std::vector<vecd> want = ref_scores(s, f, logits, hidden, state_row(q, 0, s.E), cand);
            for (size_t sl = 1; sl <= S; sl++) {
                for (size_t e = 0; e < K * K; e++) {
                    const float v = got.nextn[t0 + sl][K + e];
                    ASSERT_TRUE(std::isfinite(v)) << "slot " << sl << " entry " << e;
                    EXPECT_NEAR(v, want[sl - 1][e], 1e-3) << "slot " << sl << " entry " << e;
                }
            }
        }
        if (!s.d2t.empty()) {
            // the case is real: some candidate's probability is 0 in float
            bool zero = false;
            for (size_t t = 1; t < s.BS; t++) {
                // The last-ranked candidate is the one that falls outside the two mapped ids; its
                // infinite logit turns into probability 0. This case runs one sequence, so t
                // indexes the rows directly.
                zero = zero || std::isinf(got.logits[t][(size_t) got.nextn[t][K - 1]]);
            }
            EXPECT_TRUE(zero);
        }
    }
}

// Without a state embedding, or with a token count other than the block size per sequence, the
// plain draft pass runs: the same logits, no lattice.
TEST(ArchLilicorr, PlainPassWithoutLattice) {
    model_dir dir;
    lc_spec s;
    const arch_fixture f = lilicorr_file(s);
    arch_model_ptr draft = load_quiet(f, dir);
    ASSERT_NE(draft, nullptr) << load_log;
    arch_name_log watch;
    arch_context_ptr ctx = draft_context(draft.get(), 1, &watch);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> block = {9, 63, 63, 63};
    // Runs first to supply the logits that the plain pass must reproduce.
    const pass_out lattice = run_tokens(ctx.get(), {block}, 0, true, s.V, s.E);
    ASSERT_TRUE(lattice.ok);
    ASSERT_TRUE(watch.saw("lilicorr_lattice"));

    struct row {
        const char * what;
        std::vector<int32_t> tokens;
        bool state;
    };
    for (const row & r : {row{"no state embedding", block, false}, row{"3 tokens with state", {9, 63, 63}, true}}) {
        SCOPED_TRACE(r.what);
        // Empties the memory so that the next pass starts again at position 0 with no trace of the
        // previous one; leftover entries would change its logits.
        tarn_memory_clear(tarn_get_memory(ctx.get()), true);
        watch.names.clear();
        const pass_out plain = run_tokens(ctx.get(), {r.tokens}, 0, r.state, s.V, s.E);
        ASSERT_TRUE(plain.ok);
        EXPECT_FALSE(watch.saw("lilicorr_lattice"));
        // Shows that the pass really ran and was logged, so the missing lattice name is not just
        // an empty log.
        EXPECT_TRUE(watch.saw("result_output"));
        ASSERT_EQ(plain.logits.size(), r.tokens.size());
        if (r.tokens.size() == block.size()) {
            // Exact equality: the scorer may only add its rows and must not alter the draft logits
            // by a single bit. The 3-token pass is left out because a block sees all of itself, so
            // a shorter one has different logits.
            EXPECT_EQ(max_abs_diff(plain.logits, lattice.logits), 0.0);
        }
    }
}
