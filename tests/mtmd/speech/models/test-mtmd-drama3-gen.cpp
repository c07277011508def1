// The drama3 and fish_s2 generator graphs through the sub-context's encode on the CPU, against
// float64 models written out here: drama3's codebook tower over a sequence of calls with its
// history in the generation state, fish_s2's fast decoder with greedy codes, and the codec decoder
// they share over one stream split into calls.
#include "drama3-gen-fixture.h"
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "speech/models/mtmd-gen-draws.h"
#include "encoders/mtmd-graph-factory.h"
#include "mtmd-log-lines.h"
#include "qwen3tts-gen-reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;
using q3_ref::vecd;

namespace {

// The tower's history length as the tests expect it: the row count checked in the state layout,
// the bound for the check that unused rows stay zero, and the position at which a further step
// must be refused. The refusal test also spells the number inside the expected log text, so both
// have to change together.
constexpr int64_t k_rows = 4096;

// ---- float64 tower -----------------------------------------------------------------------------

// Rotation of 64 dimensions of a head in pairs (2i, 2i + 1), base 1e7.
void rope_normal(vecd & v, size_t off, double pos) {
    // The 32 pairs cover 64 values from off, so a head must be at least that wide. Pair 0 turns by
    // pos radians and later pairs turn ever more slowly; at position 0 nothing changes. Both
    // halves of a pair are read before either is written, because each result needs both old
    // values.
    for (int64_t i = 0; i < 32; ++i) {
        const double a = pos * std::pow(10000000.0, -2.0 * (double) i / 64.0);
        const double x0 = v[off + (size_t) (2 * i)];
        const double x1 = v[off + (size_t) (2 * i + 1)];
        v[off + (size_t) (2 * i)] = x0 * std::cos(a) - x1 * std::sin(a);
        v[off + (size_t) (2 * i + 1)] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

// Reference for one stream: step() walks the layers for one backbone position, and layer() appends
// that position's key and value rows to k and v. The length of a layer's history is its position
// counter, so an object must see the same calls in the same order as the generation state it is
// compared with, and a fresh state needs a fresh object. The weights and dimensions are held by
// reference and must outlive it.
struct tower_ref {
    const q3_ref::weights & w;
    const drama3_dims & d;
    std::vector<std::vector<vecd>> k, v;   // per layer, one row per position

    tower_ref(const q3_ref::weights & w, const drama3_dims & d) :
        w(w), d(d), k((size_t) d.n_layer), v((size_t) d.n_layer) {}

    // r counts rows of the flattened table, so a table with one slice per codebook is addressed as
    // codebook * vocab + code. There is no range check; callers have to keep the code inside its
    // slice.
    vecd row(const std::string & name, int64_t width, int64_t r) const {
        const vecd & t = w.at(name);
        return vecd(t.begin() + r * width, t.begin() + (r + 1) * width);
    }

    // One layer for one position: the code's embedding and the incoming hidden state are joined
    // into x, then gated attention over the layer's history and a gated feed-forward block are
    // added to it. The normalized result serves both as the next layer's h and as the input of
    // this layer's code head.
    vecd layer(int il, const vecd & h, int64_t code, double scale0, const vecd * extra) {
        const std::string b = "a.gen.code.blk." + std::to_string(il) + ".";
        const int64_t E = d.width;
        const int64_t hd = d.d_head;
        vecd e = row(b + "embd.weight", E, code);
        for (size_t i = 0; i < e.size(); ++i) {
            // A scale0 of 0 wipes the code's embedding, which is how a primed text position passes
            // through without a code. The extra sum is added after the scaling, so the scale does
            // not touch it.
            e[i] = e[i] * scale0 + (extra ? (*extra)[i] : 0.0);
        }
        vecd pair = q3_ref::rms(e, w.at(b + "enorm.weight"), d.eps);
        const vecd hn = q3_ref::rms(h, w.at(b + "hnorm.weight"), d.eps);
        // The embedding's half comes first and the hidden state's second; eh_proj maps the 2 * E
        // values back to E, so swapping the halves would pair its columns with the wrong input.
        pair.insert(pair.end(), hn.begin(), hn.end());
        vecd x = q3_ref::matvec(w.at(b + "eh_proj.weight"), pair, E);
        const vecd a = q3_ref::rms(x, w.at(b + "ln1.weight"), d.eps);
        vecd q = q3_ref::matvec(w.at(b + "attn_q.weight"), a, hd * d.n_head);
        vecd kk = q3_ref::matvec(w.at(b + "attn_k.weight"), a, hd * d.n_head_kv);
        const vecd vv = q3_ref::matvec(w.at(b + "attn_v.weight"), a, hd * d.n_head_kv);
        const vecd g = q3_ref::matvec(w.at(b + "attn_gate.weight"), a, hd * d.n_head);
        // Read before this position's row is appended below, so the first call works at position 0
        // and the n-th at n - 1.
        const double pos = (double) k[(size_t) il].size();
        for (int hh = 0; hh < d.n_head; ++hh) {
            // Each query head is normalized on its own with the same hd weights, and only then
            // rotated. The order matters: the norm scales dimensions separately, which does not
            // commute with a rotation that mixes two of them.
            const vecd r = q3_ref::rms(q, w.at(b + "attn_q_norm.weight"), d.eps, (size_t) (hh * hd), (size_t) hd);
            std::copy(r.begin(), r.end(), q.begin() + hh * hd);
            rope_normal(q, (size_t) (hh * hd), pos);
        }
        // Keys get the same norm and rotation as queries, over the smaller number of key heads.
        // The values in vv get neither.
        for (int hh = 0; hh < d.n_head_kv; ++hh) {
            const vecd r = q3_ref::rms(kk, w.at(b + "attn_k_norm.weight"), d.eps, (size_t) (hh * hd), (size_t) hd);
            std::copy(r.begin(), r.end(), kk.begin() + hh * hd);
            rope_normal(kk, (size_t) (hh * hd), pos);
        }
        // Keys are stored already normalized and rotated, so old rows are used as they are at
        // later positions and can be compared directly with the rows kept in the generation state.
        // Appending before the scores are taken lets a position attend to itself; no mask is
        // needed because the history holds nothing later.
        k[(size_t) il].push_back(kk);
        v[(size_t) il].push_back(vv);
        const auto & K = k[(size_t) il];
        const auto & Vs = v[(size_t) il];
        vecd att((size_t) (hd * d.n_head), 0.0);
        for (int hh = 0; hh < d.n_head; ++hh) {
            // Neighbouring query heads share a key/value head. With 4 query heads and 2 key heads,
            // heads 0 and 1 read group 0 and heads 2 and 3 read group 1; n_head has to be a
            // multiple of n_head_kv.
            const int gi = hh / (d.n_head / d.n_head_kv);
            vecd sc(K.size());
            double mx = -INFINITY;
            for (size_t r = 0; r < K.size(); ++r) {
                double s = 0;
                for (int64_t i = 0; i < hd; ++i) {
                    s += q[(size_t) (hh * hd + i)] * K[r][(size_t) (gi * hd + i)];
                }
                sc[r] = s / std::sqrt((double) hd);
                mx = std::max(mx, sc[r]);
            }
            double z = 0;
            for (double & s : sc) {
                // Taking off the maximum makes the largest exponent 0, so exp cannot overflow. The
                // common factor cancels when the weights are divided by z.
                s = std::exp(s - mx);
                z += s;
            }
            for (size_t r = 0; r < K.size(); ++r) {
                for (int64_t i = 0; i < hd; ++i) {
                    att[(size_t) (hh * hd + i)] += sc[r] / z * Vs[r][(size_t) (gi * hd + i)];
                }
            }
        }
        for (size_t i = 0; i < att.size(); ++i) {
            // A sigmoid gate per output dimension, computed from the same normalized input as the
            // queries, scales the attended values before the output projection. A gate value of 0
            // halves its dimension.
            att[i] *= 1.0 / (1.0 + std::exp(-g[i]));
        }
        q3_ref::add_to(x, q3_ref::matvec(w.at(b + "attn_out.weight"), att, E));
        const vecd f = q3_ref::rms(x, w.at(b + "ln2.weight"), d.eps);
        vecd gate = q3_ref::matvec(w.at(b + "ffn_gate.weight"), f, d.ffn);
        const vecd up = q3_ref::matvec(w.at(b + "ffn_up.weight"), f, d.ffn);
        for (size_t i = 0; i < gate.size(); ++i) {
            gate[i] = q3_ref::silu(gate[i]) * up[i];
        }
        q3_ref::add_to(x, q3_ref::matvec(w.at(b + "ffn_down.weight"), gate, E));
        return q3_ref::rms(x, w.at(b + "out_norm.weight"), d.eps);
    }

    // What a backbone position yields: codes has n_cb entries with the given code 0 in front, and
    // embd is the input for the next backbone position.
    struct step_out {
        std::vector<int32_t> codes;
        vecd embd;
    };

    // One backbone position: code0 < 0 primes a text position; prev the preceding frame's codes
    // (empty when unknown); force the codes 1 .. n_heads to take (empty: the greedy codes).
    // u, when given, holds one draw per head for sampling at temperature temp after the top-k and
    // top-p filters; without it the codes are the heads' argmax.
    step_out step(const vecd & hidden, int32_t code0, const std::vector<int32_t> & prev,
                  const std::vector<int32_t> & force, const std::vector<double> * u = nullptr, int top_k = 0,
                  float top_p = 1.0f, double temp = 1.0) {
        const int64_t E = d.width;
        const int64_t V = d.vocab;
        vecd extra((size_t) E, 0.0);
        // A negative first code marks the preceding frame as unknown, and an empty prev means none
        // was given; in both cases extra stays zero.
        if (!prev.empty() && prev[0] >= 0) {
            // Codes 0 and 1 are left out because the embedding returned at the end of a step
            // already carries them into the next backbone input. The remaining codes of a frame
            // reach the next one only through this sum.
            for (int64_t a = 2; a < d.n_cb; ++a) {
                const int64_t c = std::max<int64_t>(0, std::min<int64_t>(prev[(size_t) a], V - 1));
                // The table stacks one block of V rows per codebook. With V = 8, code 5 of
                // codebook 2 is row 2 * 8 + 5 = 21; the clamp above keeps an odd code from landing
                // in a neighbour's block.
                q3_ref::add_to(extra, row("a.gen.code.embd.weight", E, a * V + c));
            }
        }
        step_out o;
        o.codes.assign((size_t) d.n_cb, 0);
        // A primed position has no code, so its negative code0 is reported as 0. The heads still
        // run and the returned embedding is still formed, from row 0 of the output table.
        o.codes[0] = std::max(code0, 0);
        int64_t p = o.codes[0];
        vecd h = hidden;
        // The last n_heads layers each end in a code head. With 4 layers and 3 heads, first is 1:
        // layers 0 and 1 both take code 0, layer 1 picks code 1, layer 2 takes that and picks code
        // 2, and layer 3 picks code 3.
        const int64_t first = d.n_layer - d.n_heads;
        for (int il = 0; il < d.n_layer; ++il) {
            h = layer(il, h, p, code0 < 0 ? 0.0 : 1.0, il == 0 ? &extra : nullptr);
            if (il < first) {
                continue;
            }
            const int64_t j = il - first;
            if (!force.empty()) {
                // A forced code replaces the head's choice but is still fed to the next layer, so
                // the history grows just as it would had the heads chosen these codes.
                p = force[(size_t) j];
            } else {
                // The heads lie one after another in a single tensor of E * V values each, so head
                // j starts at j * E * V.
                vecd logits = q3_ref::matvec(w.at("a.gen.code.head.weight"), h, V, j * E * V);
                if (u != nullptr) {
                    for (double & x : logits) {
                        // The temperature is applied before the filters. Dividing by a positive
                        // number keeps the ranking, so top-k keeps the same codes, but it changes
                        // the probabilities that top-p adds up.
                        x /= temp;
                    }
                    p = q3_ref::sample(logits, top_k, top_p, (*u)[(size_t) j]).id;
                } else {
                    p = std::max_element(logits.begin(), logits.end()) - logits.begin();
                }
            }
            o.codes[(size_t) (j + 1)] = (int32_t) p;
        }
        o.embd = row("a.gen.code.out_embd.weight", E, o.codes[0]);
        // Skipping V rows selects codebook 1's block of the table. Two rows are summed here, hence
        // the division by the root of 2 below.
        q3_ref::add_to(o.embd, row("a.gen.code.embd.weight", E, V + o.codes[1]));
        for (double & x : o.embd) {
            x /= std::sqrt(2.0);
        }
        return o;
    }
};

// ---- the sub-context over a hand-made model --------------------------------------------------

struct gen_env {
    drama3_dims d;
    gen_graph_model m;
    q3_ref::weights w;
    // Declared last, so it is destroyed before the model it was made from.
    std::unique_ptr<gen_graph_run> run;

    explicit gen_env(const drama3_dims & dims, const mtmd_subctx_params & params = mtmd_subctx_params()) :
        d(dims), m(dims.fish ? PROJECTOR_TYPE_FISH_S2_GEN : PROJECTOR_TYPE_DRAMA3_GEN, 512) {
        drama3_add_model(m, d);
        // The tensors must all be added before the upload, and the reference weights are taken
        // from the finished model, so graph and reference calculate with the same numbers.
        m.upload();
        w = q3_weights(m.model);
        run = std::make_unique<gen_graph_run>(m.model, params);
    }
    mtmd_subctx & sc() { return run->subctx(); }

    // One code step through encode: the frame's codes and the next backbone input.
    bool step(mtmd_subctx_gen_state & st, const std::vector<float> & hidden, int32_t code0,
              const std::vector<int32_t> * codes, std::vector<int32_t> & out, std::vector<float> & embd,
              int32_t top_k = 1, float top_p = 1.0f, float temperature = 1.0f) {
        // The hidden state travels as the single entry of an audio batch, one wide and as high as
        // the backbone's width. The parameters merely point at the locals and the caller's
        // vectors, which all live until encode returns.
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = (int32_t) hidden.size();
        batch.entries[0].buf = hidden;
        embd.assign((size_t) d.width, 0.0f);
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.gen_state = &st;
        p.code0 = code0;
        // Null when no codes are known, n_cb codes for the preceding frame, or twice as many when
        // the current frame's codes follow and are to be forced.
        p.codes = codes;
        // The default of 1 leaves a single candidate, so a call without sampling arguments can be
        // compared with the reference's argmax whatever the state draws.
        p.top_k = top_k;
        p.top_p = top_p;
        p.temperature = temperature;
        p.out_codes = &out;
        p.out_embd = &embd;
        return sc().encode(p);
    }

    // Turns whole frames of codes, laid out frame by frame, into samples and carries the decoder's
    // history in st. The batch entry is a one-value placeholder, as the real input is the codes.
    // Each call leaves just its own samples in audio, so a caller that splits a stream has to join
    // the pieces.
    bool codec(mtmd_subctx_gen_state & st, const std::vector<int32_t> & codes, std::vector<float> & audio) {
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = 1;
        batch.entries[0].buf = {0.0f};
        mtmd_encode_params p;
        p.n_threads = 2;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
        p.codes = &codes;
        p.gen_state = &st;
        p.out_audio = &audio;
        return sc().encode(p);
    }
};

std::vector<float> state_values(const mtmd_subctx_gen_state & st, const std::string & name) {
    for (const nabla_tensor * t : st.tensors) {
        if (nabla_get_name(t) == "gen_state_" + name) {
            // The buffer is sized by element count and filled by byte count, so this works for
            // float32 state tensors. An unknown name records a test failure and gives back an
            // empty vector instead of stopping the test.
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            return v;
        }
    }
    ADD_FAILURE() << "no state " << name;
    return {};
}

void set_tower_pos(mtmd_subctx_gen_state & st, float pos) {
    // Relies on the position being the first slot of a drama3 state, which the layout test checks.
    // It lets a test jump to a late row without making thousands of calls.
    nabla_backend_tensor_set(st.tensors[0], &pos, 0, sizeof(pos));
}

double max_diff(const std::vector<float> & a, const vecd & b) {
    // A size mismatch is recorded as a failure but does not stop the function; the loop then runs
    // over the common length, so neither vector is read past its end.
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, std::fabs((double) a[i] - b[i]));
    }
    return m;
}

std::vector<float> hidden_of(const drama3_dims & d, uint32_t seed) { return q3_seeded((size_t) d.width, seed, 1.5f); }

// ---- tower -----------------------------------------------------------------------------------

TEST(Drama3Tower, TheLayoutHoldsThePositionAndEveryLayersHistoryInPlace) {
    gen_env env{drama3_dims()};
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_drama3_gen(env.m.model.hparams, env.m.model);
    const std::vector<mtmd_state_slot> codec = mtmd_state_layout_code2wav(env.m.model.hparams, env.m.model);
    // The order is the position, then keys and values alternating by layer, then the codec
    // decoder's slots. Layer 2's keys are therefore at index 1 + 2 * 2 = 5 and its values at 6.
    ASSERT_EQ(slots.size(), 1 + 2 * (size_t) env.d.n_layer + codec.size());
    EXPECT_EQ(slots[0].name, "tower_pos");
    EXPECT_EQ(slots[0].ne0 * slots[0].ne1, 1);
    for (int i = 0; i < env.d.n_layer; ++i) {
        for (int kv = 0; kv < 2; ++kv) {
            const mtmd_state_slot & s = slots[(size_t) (1 + 2 * i + kv)];
            EXPECT_EQ(s.name, (kv == 0 ? "tower_k_" : "tower_v_") + std::to_string(i));
            EXPECT_EQ(s.ne0, env.d.d_head * env.d.n_head_kv);
            EXPECT_EQ(s.ne1, k_rows);
            EXPECT_TRUE(s.tower);
        }
    }
    for (size_t i = 0; i < codec.size(); ++i) {
        const mtmd_state_slot & s = slots[1 + 2 * (size_t) env.d.n_layer + i];
        EXPECT_EQ(s.name, codec[i].name);
        EXPECT_FALSE(s.tower);
    }
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(1);
    ASSERT_TRUE(st != nullptr);
    ASSERT_EQ(st->tensors.size(), slots.size());
    EXPECT_EQ(state_values(*st, "tower_pos"), (std::vector<float>{0.0f}));
}

// Calls of every kind in turn, each against the reference that carries its own history: a primed
// text position, a first frame, frames after known codes, forced frames (one after a frame whose
// codes are unknown).
TEST(Drama3Tower, CallsInTurnFollowTheReferenceAndKeepEveryRowInPlace) {
    drama3_dims d;
    d.scale = 3.0f;   // sharp heads: the greedy codes stand clear of ties
    gen_env env(d);
    tower_ref ref(env.w, env.d);
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(5);
    ASSERT_TRUE(st != nullptr);
    const int32_t K = (int32_t) d.n_cb;
    std::vector<int32_t> prev;   // the preceding frame's codes, as the caller knows them
    struct call {
        const char * what;
        int32_t code0;
        bool with_prev;
        std::vector<int32_t> force;   // codes 1 .. K-1 of the frame (2K codes given)
        bool unknown_prev = false;    // the preceding frame given as all -1
    };
    const call calls[] = {
        {"a primed text position", -1, false, {}},
        {"a second primed position", -1, false, {}},
        {"a first frame", 3, false, {}},
        {"a frame after known codes", 6, true, {}},
        {"a forced frame after known codes", 2, true, {5, 0, 7}},
        {"a forced frame after unknown codes", 1, false, {4, 4, 1}, true},
        {"a frame after the forced one", 7, true, {}},
    };
    int64_t pos = 0;
    for (const call & c : calls) {
        SCOPED_TRACE(c.what);
        const std::vector<float> hidden = hidden_of(d, 100 + (uint32_t) pos);
        std::vector<int32_t> given;
        std::vector<int32_t> ref_prev;
        if (c.with_prev) {
            given = prev;
            ref_prev = prev;
        }
        // Forcing needs both frames in one list. After known codes the call with code 2 passes the
        // four previous codes and then 2, 5, 0, 7; without them it passes four times -1 and then
        // 1, 4, 4, 1. The reference gets an empty ref_prev in the second case, which must have the
        // same effect.
        if (!c.force.empty()) {
            if (given.empty()) {
                given.assign((size_t) K, -1);
            }
            given.push_back(c.code0);
            given.insert(given.end(), c.force.begin(), c.force.end());
        }
        std::vector<int32_t> out;
        std::vector<float> embd;
        ASSERT_TRUE(env.step(*st, hidden, c.code0, given.empty() ? nullptr : &given, out, embd));
        const tower_ref::step_out want = ref.step(vecd(hidden.begin(), hidden.end()), c.code0, ref_prev, c.force);
        EXPECT_EQ(out, want.codes);
        EXPECT_LT(max_diff(embd, want.embd), 1e-4);
        ++pos;
        EXPECT_EQ(state_values(*st, "tower_pos"), (std::vector<float>{(float) pos}));
        // A primed position still reports codes, but they belong to no frame, so they must not be
        // handed on as the preceding one. A forced frame's codes are handed on like chosen ones.
        if (c.code0 >= 0) {
            prev = out;
        }
    }
    // every layer's rows 0 .. pos-1 are the reference's keys and values, the rest untouched
    const int64_t kv_w = d.d_head * d.n_head_kv;
    for (int il = 0; il < d.n_layer; ++il) {
        SCOPED_TRACE("layer " + std::to_string(il));
        for (int kv = 0; kv < 2; ++kv) {
            const std::vector<float> got = state_values(*st, (kv == 0 ? "tower_k_" : "tower_v_") + std::to_string(il));
            ASSERT_EQ(got.size(), (size_t) (kv_w * k_rows));
            const auto & rows = kv == 0 ? ref.k[(size_t) il] : ref.v[(size_t) il];
            ASSERT_EQ(rows.size(), (size_t) pos);
            double m = 0;
            for (int64_t r = 0; r < pos; ++r) {
                for (int64_t i = 0; i < kv_w; ++i) {
                    // The state stores rows back to back, kv_w values per position, while the
                    // reference keeps one vector per position.
                    m = std::max(m, std::fabs(got[(size_t) (r * kv_w + i)] - rows[(size_t) r][(size_t) i]));
                }
            }
            EXPECT_LT(m, 1e-4);
            // Comparing the used rows alone would not notice a write to a wrong position; a stray
            // row further on shows up here, since an unused row is zero.
            EXPECT_TRUE(std::all_of(got.begin() + pos * kv_w, got.end(), [](float x) { return x == 0.0f; }));
        }
    }
}

// The tower's attention follows the sub-context's setting: fused when flash attention is on or
// left to the sub-context, scores and soft-max as products when it is off; both give the
// reference's codes and rows, frame after frame.
TEST(Drama3Tower, FlashAttentionOnAndOffBothFollowTheReference) {
    for (int32_t flash : {1, 0}) {
        SCOPED_TRACE("flash_attn_type " + std::to_string(flash));
        drama3_dims d;
        d.scale = 3.0f;
        mtmd_subctx_params sp;
        sp.flash_attn_type = flash;
        gen_env env(d, sp);
        tower_ref ref(env.w, env.d);
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(5);
        ASSERT_TRUE(st != nullptr);
        std::vector<int32_t> prev;
        const int32_t code0s[] = {-1, 3, 6, 2};
        for (size_t i = 0; i < 4; ++i) {
            const std::vector<float> hidden = hidden_of(d, 200 + (uint32_t) i);
            // Call 0 primes a text position and call 1 is the first frame, so call 2 is the first
            // that has a preceding frame to pass.
            const bool with_prev = i >= 2;
            std::vector<int32_t> given = with_prev ? prev : std::vector<int32_t>();
            std::vector<int32_t> out;
            std::vector<float> embd;
            ASSERT_TRUE(env.step(*st, hidden, code0s[i], given.empty() ? nullptr : &given, out, embd));
            const tower_ref::step_out want =
                ref.step(vecd(hidden.begin(), hidden.end()), code0s[i], with_prev ? prev : std::vector<int32_t>(), {});
            EXPECT_EQ(out, want.codes) << "call " << i;
            EXPECT_LT(max_diff(embd, want.embd), 1e-4) << "call " << i;
            if (code0s[i] >= 0) {
                prev = out;
            }
        }
    }
}

// Flat heads: the draws of the generation state pick the codes, one per head in order, from the
// logits at the request's temperature after its top-k and top-p filters.
TEST(Drama3Tower, SampledCodesFollowTheStatesDrawsAtTheTemperature) {
    drama3_dims d;
    d.scale = 0.6f;
    gen_env env(d);
    const struct {
        const char * what;
        int top_k;
        float top_p, temperature;
    } cases[] = {{"top-k 5, nucleus 0.95, temperature 0.7", 5, 0.95f, 0.7f},
                 {"every code, temperature 1.6", 0, 1.0f, 1.6f}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        tower_ref ref(env.w, env.d);
        const uint32_t seed = 9;
        std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(seed);
        ASSERT_TRUE(st != nullptr);
        // Seeded like the generation state and advanced by one draw per head and frame, in head
        // order. The two sequences stay in step over the six frames only if the sub-context takes
        // exactly these draws, so one extra or missing draw shifts the codes that follow.
        std::mt19937 rng(seed);
        std::vector<int32_t> prev;
        std::set<int32_t> seen;
        for (int f = 0; f < 6; ++f) {
            std::vector<double> u;
            for (int64_t j = 0; j < d.n_heads; ++j) {
                u.push_back(mtmd_gen_uniform(rng, 0.0f, 1.0f));
            }
            const std::vector<float> hidden = hidden_of(d, 200 + (uint32_t) f);
            const int32_t code0 = (int32_t) (f % d.vocab);
            std::vector<int32_t> out;
            std::vector<float> embd;
            ASSERT_TRUE(env.step(*st, hidden, code0, prev.empty() ? nullptr : &prev, out, embd, c.top_k, c.top_p,
                                 c.temperature));
            const tower_ref::step_out want =
                ref.step(vecd(hidden.begin(), hidden.end()), code0, prev, {}, &u, c.top_k, c.top_p, c.temperature);
            EXPECT_EQ(out, want.codes) << "frame " << f;
            // Code 0 is given by the caller, so it is left out of the variety count.
            seen.insert(out.begin() + 1, out.end());
            prev = out;
        }
        EXPECT_GT(seen.size(), 2u);   // the draws, not one best code, chose them
    }
}

TEST(Drama3Tower, ForcedFramesTakeNoDrawsAndSampledFramesOneDrawPerHead) {
    gen_env env{drama3_dims()};
    const size_t K = (size_t) env.d.n_cb;
    const std::vector<int32_t> one(K, 1);
    std::vector<int32_t> two(2 * K, 1);
    const struct {
        const char * what;
        const std::vector<int32_t> * codes;
        bool forced;
    } cases[] = {{"no known codes", nullptr, false}, {"the preceding frame", &one, false}, {"both frames", &two, true}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The graph is built but not run: which inputs it contains already shows whether draws are
        // needed. One frame of codes is mere context, while two frames leave the heads nothing to
        // choose, so inp_force takes the place of inp_rand.
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.codes = c.codes;
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        std::unique_ptr<mtmd_graph> g = mtmd_build_graph(env.sc(), batch, &p);
        nabla_cgraph * gf = g->build();
        const nabla_tensor * rand = nabla_graph_get_tensor(gf, "inp_rand");
        const nabla_tensor * force = nabla_graph_get_tensor(gf, "inp_force");
        EXPECT_EQ(rand == nullptr, c.forced);
        EXPECT_EQ(force != nullptr, c.forced);
        const nabla_tensor * present = c.forced ? force : rand;
        ASSERT_TRUE(present != nullptr);
        EXPECT_EQ(nabla_nelements(present), env.d.n_heads);
        // the last node is the embedding the sub-context hands back
        EXPECT_EQ(std::string(nabla_get_name(nabla_graph_node(gf, -1))), "gen_audio_out");
    }
}

TEST(Drama3Tower, TheLastRowIsWrittenAndThenTheSubContextRefuses) {
    gen_env env{drama3_dims()};
    std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(3);
    ASSERT_TRUE(st != nullptr);
    // Row 4095 is the last one; the next step fills it and moves the position to 4096. A float
    // holds whole numbers of this size exactly, so the equality checks on the position are sound.
    set_tower_pos(*st, (float) (k_rows - 1));
    const std::vector<float> hidden = hidden_of(env.d, 9);
    std::vector<int32_t> out;
    std::vector<float> embd;
    ASSERT_TRUE(env.step(*st, hidden, 2, nullptr, out, embd));
    EXPECT_EQ(state_values(*st, "tower_pos"), (std::vector<float>{(float) k_rows}));
    // the row at 4095 is this call's: the reference at that position over zero history before it
    const int64_t kv_w = env.d.d_head * env.d.n_head_kv;
    const std::vector<float> k0 = state_values(*st, "tower_k_0");
    EXPECT_TRUE(std::any_of(k0.end() - kv_w, k0.end(), [](float x) { return x != 0.0f; }));
    mtmd_log_lines log;
    // A marker that no step would return: finding it afterwards shows that the refused call did
    // not touch the caller's codes. The position must stay where it was as well.
    out.assign(1, -7);
    EXPECT_FALSE(env.step(*st, hidden, 2, nullptr, out, embd));
    EXPECT_TRUE(log.has("encode: the codebook tower holds at most 4096 rows\n", NABLA_LOG_LEVEL_ERROR));
    EXPECT_EQ(out, (std::vector<int32_t>{-7}));
    EXPECT_EQ(state_values(*st, "tower_pos"), (std::vector<float>{(float) k_rows}));
}

// ---- fish_s2 fast decoder --------------------------------------------------------------------

// The fast decoder's layers as the qwen3tts code predictor's reference runs them.
q3_dims fast_dims(const drama3_dims & d) {
    q3_dims q;
    q.n_layer = d.n_layer;
    q.n_head = d.n_head;
    q.n_head_kv = d.n_head_kv;
    q.d_head = d.d_head;
    q.ffn = d.ffn;
    q.eps = d.eps;
    q.rope_theta = d.rope_theta;
    q.qk_norm = true;
    return q;
}

drama3_dims fish_dims() {
    drama3_dims d;
    d.fish = true;
    d.n_layer = 2;
    d.d_head = 8;
    // Widely spread logits keep the greedy choice clear of ties, so float32 and float64 pick the
    // same codes.
    d.scale = 3.0f;
    return d;
}

TEST(FishS2FastDecoder, CodesAreTheReferencesArgmaxChainWhateverTheSeed) {
    const drama3_dims d = fish_dims();
    gen_env env(d);
    const q3_dims q = fast_dims(d);
    const int64_t E = d.width;
    const int64_t V = d.vocab;
    for (const int32_t code0 : {0, 5, 7}) {
        SCOPED_TRACE("code0 " + std::to_string(code0));
        const std::vector<float> hidden = hidden_of(d, 40 + (uint32_t) code0);
        // reference: row 0 the hidden state, row r the embedding of code r - 1
        std::vector<q3_ref::pred_layer_cache> caches((size_t) d.n_layer);
        std::vector<int32_t> want = {code0};
        // Row 0 only fills the layer caches with the hidden state. Row 1 takes code 0 and yields
        // code 1, and so on to row n_cb - 1, so want ends with n_cb codes including the given one.
        for (int64_t r = 0; r < d.n_cb; ++r) {
            vecd x = r == 0 ? vecd(hidden.begin(), hidden.end())
                            : q3_ref::table_row(env.w, "a.gen.code.tok_embd.weight", E, V, 0, want.back());
            for (int il = 0; il < d.n_layer; ++il) {
                x = q3_ref::pred_layer(env.w, q, il, x, r, caches[(size_t) il]);
            }
            if (r == 0) {
                continue;
            }
            const vecd logits = q3_ref::matvec(env.w.at("a.gen.code.head.weight"),
                                               q3_ref::rms(x, env.w.at("a.gen.code.output_norm.weight"), d.eps), V);
            want.push_back((int32_t) (std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
        vecd next = q3_ref::table_row(env.w, "a.gen.code.out_embd.weight", E, V, 0, code0);
        for (int64_t i = 0; i < d.n_cb; ++i) {
            q3_ref::add_to(next, q3_ref::table_row(env.w, "a.gen.code.embd.weight", E, V, i, want[(size_t) i]));
        }
        for (double & x : next) {
            // The sum holds n_cb + 1 rows: code 0 from the output table and one row per codebook,
            // code 0 among them again. With 4 codebooks the divisor is the root of 5, about 2.236.
            x /= std::sqrt((double) (d.n_cb + 1));
        }
        for (const uint32_t seed : {1u, 77u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::unique_ptr<mtmd_subctx_gen_state> st = env.sc().gen_state_init(seed);
            ASSERT_TRUE(st != nullptr);
            std::vector<int32_t> out;
            std::vector<float> embd;
            // A top-k of 30 would leave room for sampling; the codes must still equal the argmax
            // chain under both seeds.
            ASSERT_TRUE(env.step(*st, hidden, code0, nullptr, out, embd, 30));
            EXPECT_EQ(out, want);
            EXPECT_LT(max_diff(embd, next), 1e-4);
        }
    }
}

// ---- codec decoder ---------------------------------------------------------------------------

std::vector<std::vector<int64_t>> frames_of(const std::vector<int32_t> & codes, int64_t K) {
    std::vector<std::vector<int64_t>> f;
    // Expects a whole number of frames. With a remainder the last slice would reach past the end
    // of codes.
    for (size_t i = 0; i < codes.size(); i += (size_t) K) {
        f.emplace_back(codes.begin() + (long) i, codes.begin() + (long) i + K);
    }
    return f;
}

TEST(Drama3CodecDecoder, SixtyFourFramesThenThirteenEqualAllAtOnceAndTheReference) {
    const struct {
        const char * what;
        bool fish;
    } models[] = {{"drama3", false}, {"fish_s2", true}};
    for (const auto & mc : models) {
        SCOPED_TRACE(mc.what);
        drama3_dims d = mc.fish ? fish_dims() : drama3_dims();
        d.codec_dims.post_bias = 1.5f;   // samples pushed towards the squashing's limits
        gen_env env(d);
        const int64_t K = d.n_cb;
        const int64_t n = 77;
        std::vector<int32_t> codes((size_t) (n * K));
        const std::vector<float> u = q3_seeded(codes.size(), 21, 1.0f);
        for (size_t i = 0; i < codes.size(); ++i) {
            // Maps a value from -1 to 1 onto 0 to cb_size - 1 and rounds by adding a half before
            // the cut. With a cb_size of 8, -1 gives 0, 0 gives 4 and 1 gives 7.
            codes[i] = (int32_t) ((u[i] + 1.0f) * 0.5f * (float) (d.codec_dims.cb_size - 1) + 0.5f);
        }
        q3_dims c = d.codec_dims;
        // The first codebook is counted separately from the acoustic ones, so the reference gets K
        // - 1 of those.
        c.n_acoustic = K - 1;
        const vecd want = q3_ref::decode(env.w, c, frames_of(codes, K));

        std::unique_ptr<mtmd_subctx_gen_state> whole = env.sc().gen_state_init(1);
        std::unique_ptr<mtmd_subctx_gen_state> split = env.sc().gen_state_init(1);
        ASSERT_TRUE(whole != nullptr && split != nullptr);
        std::vector<float> once;
        ASSERT_TRUE(env.codec(*whole, codes, once));
        std::vector<float> got;
        // The cut has to fall between frames, so it is 64 * K codes in; the second call continues
        // from the history the first left in split.
        const std::vector<int32_t> a(codes.begin(), codes.begin() + 64 * K);
        const std::vector<int32_t> b(codes.begin() + 64 * K, codes.end());
        std::vector<float> part;
        ASSERT_TRUE(env.codec(*split, a, part));
        got = part;
        ASSERT_TRUE(env.codec(*split, b, part));
        got.insert(got.end(), part.begin(), part.end());

        // a chunk of one frame is a whole call of its own
        std::unique_ptr<mtmd_subctx_gen_state> single = env.sc().gen_state_init(1);
        ASSERT_TRUE(single != nullptr);
        std::vector<float> first;
        ASSERT_TRUE(env.codec(*single, std::vector<int32_t>(codes.begin(), codes.begin() + K), first));
        ASSERT_EQ(first.size() * (size_t) n, want.size());
        // The first frame decoded alone equals the start of the full stream, which holds because
        // the decoder never looks ahead to later frames.
        EXPECT_LT(max_diff(first, vecd(want.begin(), want.begin() + (long) first.size())), 1e-4);

        ASSERT_EQ(once.size(), want.size());
        EXPECT_LT(max_diff(once, want), 1e-4);
        EXPECT_LT(max_diff(got, want), 1e-4);
        double peak = 0;
        for (const float s : once) {
            // The output stays strictly inside -1 to 1. The peak check below makes sure the signal
            // is loud enough for the squashing to matter.
            EXPECT_TRUE(s > -1.0f && s < 1.0f) << s;
            peak = std::max(peak, (double) std::fabs(s));
        }
        EXPECT_GT(peak, 0.5);
        // the carried state is the whole stream's
        EXPECT_EQ(state_values(*split, "tfm_pos"), (std::vector<float>{(float) n}));
        const std::vector<float> tail = state_values(*whole, "dac_post_conv");
        EXPECT_LT(max_diff(state_values(*split, "dac_post_conv"), vecd(tail.begin(), tail.end())), 1e-5);
    }
}

}   // namespace
