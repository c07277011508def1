// Architecture tests of the mamba family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-fixtures/mamba.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"
#include "models/mamba/mamba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

// State-space layers: mamba (Mamba-1) and mamba2 (Mamba-2) against a scalar reference over two
// sequences, whole micro-batches against single-token steps (outputs and stored states), and
// the nemotron_h hybrid: its layer kinds, per-layer experts, state snapshots and rollback.
namespace mamba_tests {

namespace {

using namespace tarn_test::mamba_fx;

// The sigmoid-weighted linear unit, v times sigmoid(v), written as one quotient; silu(0) is 0. The
// mixer applies it to the convolution output and to the gate half.
double silu(double v) { return v / (1.0 + std::exp(-v)); }
// Above 20 the exact value exceeds v by about exp(-20), roughly 2e-9, which is far below the test
// tolerances, so v itself is returned. This also keeps exp(v) from overflowing to infinity for a
// large v.
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

// The state one mixer layer keeps for one sequence (the Mamba-1 scan state is [channel][state]).
using ref_state = ref_mamba2_state;

// One token through a Mamba mixer (input u normed), advancing its state.
std::vector<double> ref_mixer(const ssm_spec & sp, const arch_fixture & f, uint32_t il, const std::vector<double> & u,
                              ref_state & st) {
    const std::string p = "blk." + std::to_string(il) + ".";
    const size_t DI = sp.d_inner, DS = sp.d_state, DC = sp.d_conv, CC = sp.c_conv();
    // Mamba-2 layers are handed whole to the fixture helper with the same state object, so the
    // layout of st then follows that helper. Everything below handles Mamba-1 only.
    if (sp.v2()) {
        return ref_mamba2_step(f, p, {DI, DS, DC, sp.dt_rank, sp.n_group, sp.eps}, u, st);
    }
    // The input projection yields two halves of d_inner values: the first runs through the
    // convolution and the scan, the second becomes the gate z that multiplies the result at the
    // end.
    const std::vector<double> proj = ref_matvec(f.at(p + "ssm_in.weight"), u);
    const std::vector<double> xbc(proj.begin(), proj.begin() + (long) DI);
    const std::vector<double> z(proj.begin() + (long) DI, proj.end());
    // An empty state marks the start of a sequence. Each channel then gets d_conv - 1 zero inputs
    // as its past, so a kernel of 4 sees three zeros and the first token.
    if (st.conv.empty()) {
        st.conv.assign(CC, std::vector<double>(DC - 1, 0.0));
    }
    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
    // The bias is optional: find gives null when the file holds none, and the sum below then
    // starts from 0, whereas at is used for weights the mixer needs.
    const std::vector<float> * cb = f.find(p + "ssm_conv1d.bias");
    std::vector<double> xc(CC);
    // The loop reads xbc by convolution channel, while the scan below reads xc by inner index, so
    // this path relies on c_conv() being equal to d_inner.
    for (size_t c = 0; c < CC; c++) {
        double acc = cb != nullptr ? (double) (*cb)[c] : 0.0;
        for (size_t k = 0; k + 1 < DC; k++) {
            acc += cw[c * DC + k] * st.conv[c][k];
        }
        // Kernel taps run from the oldest input to the newest: taps 0 to d_conv - 2 meet the
        // stored inputs and the last tap meets the current one.
        acc += cw[c * DC + DC - 1] * xbc[c];
        xc[c] = silu(acc);
        // The window moves on after the sum has been taken; moving it earlier would drop the
        // oldest input too soon and count the current one twice. It stores the raw projected
        // input, before the convolution and silu.
        st.conv[c].erase(st.conv[c].begin());
        st.conv[c].push_back(xbc[c]);
    }
    std::vector<double> y(DI);
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & D = f.at(p + "ssm_d");
    const size_t R = sp.dt_rank;
    if (st.s.empty()) {
        st.s.assign(DI * DS, 0.0);
    }
    // One projection of the convolved input gives three parts in a row: dt_rank values for the
    // step size, d_state values for B and d_state values for C. With rank 4 and state size 8 they
    // start at 0, 4 and 12.
    std::vector<double> xdb = ref_matvec(f.at(p + "ssm_x.weight"), xc);
    if (sp.dt_b_c_rms) {
        size_t at = 0;
        // The three parts are normalised separately, since one norm over the joined vector would
        // mix their scales. The weights are all 1, so this is a plain RMS norm, and the result is
        // written back in place for the reads below.
        for (size_t len : {R, DS, DS}) {
            std::vector<double> part(xdb.begin() + (long) at, xdb.begin() + (long) (at + len));
            part = ref_rms_norm(part, std::vector<float>(len, 1.0f), sp.eps);
            std::copy(part.begin(), part.end(), xdb.begin() + (long) at);
            at += len;
        }
    }
    const std::vector<double> dt_in(xdb.begin(), xdb.begin() + (long) R);
    std::vector<double> dt = ref_matvec(f.at(p + "ssm_dt.weight"), dt_in);
    for (size_t i = 0; i < DI; i++) {
        // Softplus keeps the step size d positive. Together with a negative entry of A, exp(d * A)
        // is then below 1 and the old state fades.
        const double d = softplus(dt[i] + f.at(p + "ssm_dt.bias")[i]);
        double acc = 0.0;
        for (size_t n = 0; n < DS; n++) {
            double & sv = st.s[i * DS + n];
            // The old state decays by exp(d * A) and the new input enters as B * x * d. The
            // reference sv writes into st, so the next token continues from here, and the output
            // sum on the next line must read the updated value, not the previous one.
            sv = sv * std::exp(d * A[i * DS + n]) + xdb[R + n] * xc[i] * d;
            acc += sv * xdb[R + DS + n];
        }
        // D adds a direct path from the convolved input around the scan, and the gate scales the
        // sum of both.
        y[i] = (acc + xc[i] * D[i]) * silu(z[i]);
    }
    return ref_matvec(f.at(p + "ssm_out.weight"), y);
}

// A pure state-space model over one sequence: logits per token.
std::vector<std::vector<double>> ref_mamba(const ssm_spec & sp, const arch_fixture & f,
                                           const std::vector<int32_t> & tokens) {
    // One state per layer lives across the token loop, which is why the tokens have to run in
    // sequence order and why a new call starts a new sequence.
    std::vector<ref_state> st(sp.n_layer);
    std::vector<std::vector<double>> out;
    const std::vector<float> & te = f.at("token_embd.weight");
    for (int32_t tok : tokens) {
        // The embedding table is a flat run of rows of n_embd values; with a width of 16, token 3
        // covers the values from 48 up to 64.
        std::vector<double> x(te.begin() + (long) tok * sp.n_embd, te.begin() + (long) (tok + 1) * sp.n_embd);
        for (uint32_t il = 0; il < sp.n_layer; il++) {
            // The mixer reads a normed copy while its result is added to the unnormed x, so the
            // residual path carries the raw values from layer to layer.
            const std::vector<double> u =
                ref_rms_norm(x, f.at("blk." + std::to_string(il) + ".attn_norm.weight"), sp.eps);
            const std::vector<double> m = ref_mixer(sp, f, il, u, st[il]);
            for (size_t k = 0; k < x.size(); k++) {
                x[k] += m[k];
            }
        }
        out.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), sp.eps)));
    }
    return out;
}

// Builds a context with room for n_seq sequences and n_rs_seq state snapshots per sequence. When a
// log is given, its address goes to the evaluation callback as user data, so the log has to
// outlive the context; the tests declare it first for that reason.
arch_context_ptr make_ssm_context(tarn_model * model, uint32_t n_seq, uint32_t n_rs_seq = 0,
                                  arch_name_log * log = nullptr) {
    arch_ctx_options o;
    o.n_seq_max = n_seq;
    o.n_rs_seq = n_rs_seq;
    if (log != nullptr) {
        o.cb_eval = arch_name_log::eval;
        o.cb_eval_user_data = log;
    }
    return make_arch_context(model, o);
}

// Finds the recurrent memory whether the model is purely recurrent, where the context's memory is
// that object, or hybrid, where it is one part of the memory. For another kind of memory the
// result is null. The caller does not own the pointer.
tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    tarn_memory_i * mem = tarn_get_memory(ctx);
    if (auto * r = dynamic_cast<tarn_memory_recurrent *>(mem)) {
        return r;
    }
    auto * h = dynamic_cast<tarn_memory_hybrid *>(mem);
    return h != nullptr ? h->get_mem_recr() : nullptr;
}

// Copies a whole tensor out of its backend. The vector is sized by element count but filled by
// byte count, so the two agree only for a tensor of 32-bit floats without gaps.
std::vector<float> tensor_values(const struct nabla_tensor * t) {
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

// Rows [p * size, (p + 1) * size) of a state tensor: plane p of every cell.
std::vector<float> plane(const struct nabla_tensor * t, int64_t p, int64_t size) {
    // State tensors have one row per cell, and the planes follow one another, so plane p starts p
    // * size rows in. With size 1 and p = 2 this cuts out the third row.
    const std::vector<float> v = tensor_values(t);
    const size_t w = (size_t) t->ne[0];
    return std::vector<float>(v.begin() + (long) (p * size * w), v.begin() + (long) ((p + 1) * size * w));
}

// Largest absolute difference between two vectors. Different lengths give infinity, so an
// EXPECT_LT on the result fails instead of the loop reading past the shorter vector.
double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, (double) std::fabs(a[i] - b[i]));
    }
    return m;
}

// Both sequences have 5 tokens with ids below the vocabulary size of 32, so they can be fed in
// step with each other; the second repeats token 4, once after 25 and once after 11.
const std::vector<std::vector<int32_t>> SEQS = {{3, 17, 8, 30, 1}, {25, 4, 11, 4, 19}};

}   // namespace

// Both layer kinds equal the scalar reference (convolution, scan, D, gate, grouped norm; Mamba-1
// also with plain norms of dt, B and C) for two sequences of 5 tokens in one micro-batch; 5 tokens at once equal 5 single-token steps in
// their outputs and in the final convolution and scan states.
TEST(ArchMamba, LayersAgainstReferenceAndSteps) {
    model_dir dir;
    // The third entry is a label, not an architecture: it becomes arch "mamba" with dt_b_c_rms
    // switched on, so the Mamba-1 path runs both without and with the plain norms.
    for (const char * arch : {"mamba2", "mamba", "mamba-rms"}) {
        SCOPED_TRACE(arch);
        ssm_spec s;
        s.arch = std::string(arch) == "mamba2" ? "mamba2" : "mamba";
        s.dt_b_c_rms = std::string(arch) == "mamba-rms";
        const arch_fixture f = mamba_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, arch);
        ASSERT_NE(model, nullptr);
        // Both contexts share one model but hold their own memory, so the stepwise run starts from
        // a fresh state and not from what the whole run left behind.
        arch_context_ptr whole = make_ssm_context(model.get(), 2);
        arch_context_ptr steps = make_ssm_context(model.get(), 2);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(steps, nullptr);
        const std::vector<std::vector<float>> got = feed_seqs(whole.get(), SEQS, 0, 5, s.n_vocab);
        ASSERT_EQ(got.size(), 10u);
        for (size_t seq = 0; seq < 2; seq++) {
            const std::vector<std::vector<double>> want = ref_mamba(s, f, SEQS[seq]);
            // The output rows are grouped by sequence, the 5 rows of sequence 0 before those of
            // sequence 1, so sequence 1 covers rows 5 to 9.
            const std::vector<std::vector<float>> mine(got.begin() + (long) (5 * seq),
                                                       got.begin() + (long) (5 * seq + 5));
            EXPECT_LT(max_abs_diff(mine, want), 2e-4) << seq;
        }
        // A step returns one row per sequence. Storing them at t and 5 + t puts the ten rows into
        // the order of the whole run, which lets the two be compared directly.
        std::vector<std::vector<float>> stepped(10);
        for (size_t t = 0; t < 5; t++) {
            const std::vector<std::vector<float>> r = feed_seqs(steps.get(), SEQS, t, t + 1, s.n_vocab);
            ASSERT_EQ(r.size(), 2u);
            stepped[t] = r[0];
            stepped[5 + t] = r[1];
        }
        EXPECT_LT(max_abs_diff(got, stepped), 1e-4);
        tarn_memory_recurrent * a = recurrent_of(whole.get());
        tarn_memory_recurrent * b = recurrent_of(steps.get());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (int il = 0; il < (int) s.n_layer; il++) {
            // Whole tensors are compared, not single cells, so this also relies on both contexts
            // placing the two sequences in the same cells. The convolution state gets the tighter
            // bound; the scan state sums up rounding over the five tokens and gets a wider one.
            EXPECT_LT(max_diff(tensor_values(a->get_r_l(il)), tensor_values(b->get_r_l(il))), 1e-5) << il;
            EXPECT_LT(max_diff(tensor_values(a->get_s_l(il)), tensor_values(b->get_s_l(il))), 1e-4) << il;
        }
    }
}

// mamba2 without an "output" weight uses the token embeddings as its head; mamba needs an
// inner size of twice the width.
TEST(ArchMamba, LoadRules) {
    model_dir dir;
    {
        // The file is put together by hand here, from the pieces of the fixture, so that no
        // "output.weight" tensor reaches the writer.
        ssm_spec s;
        arch_fixture f;
        add_common_keys(f.w, s, s.n_layer);
        add_arch_weight(f, "token_embd.weight", {s.n_embd, s.n_vocab}, 1.0f, 0.0f, 1);
        add_arch_weight(f, "output_norm.weight", {s.n_embd}, 0.25f, 1.0f, 2);
        for (uint32_t il = 0; il < s.n_layer; il++) {
            add_arch_weight(f, "blk." + std::to_string(il) + ".attn_norm.weight", {s.n_embd}, 0.25f, 1.0f, 50 + il);
            add_ssm_weights(f, s, il);
        }
        // This entry goes into the fixture's lookup map and not into the writer f.w. The reference
        // thus finds a head equal to the embeddings, while the model file still has none and must
        // fall back by itself.
        f.weights["output.weight"] = f.at("token_embd.weight");
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "mamba2-tied");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_ssm_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        const auto got = feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_mamba(s, f, SEQS[0])), 2e-4);
    }
    ssm_spec s;
    s.arch = "mamba";
    // 24 is not twice the model width, which is the one thing wrong with this file.
    s.d_inner = 24;
    std::string errors;
    {
        tarn_log_capture log;
        EXPECT_EQ(load_arch_fixture(mamba_file(s), dir, "mamba-expansion"), nullptr);
        // The lines are gathered while the capture is in scope and kept in errors, because the
        // search for the message happens after the capture has ended.
        for (const std::string & l : log.lines()) {
            errors += l;
        }
    }
    EXPECT_NE(errors.find("only an expansion factor of 2 is supported for now"), std::string::npos) << errors;
}

namespace {

// A nemotron_h file: the layer kinds follow kinds ('M' Mamba-2, 'F' feed-forward, 'A' attention).
// Feed-forward layers are experts when n_expert > 0 (gate_experts[il] experts declared by the
// router, 0 for n_expert).
struct nemo_spec {
    // One character per trunk layer; the length of the string is the layer count, so the default
    // gives five layers.
    std::string kinds = "MFMAF";
    // A nonzero count also changes the architecture name to "nemotron_h_moe" and turns the 'F'
    // layers of the trunk into expert layers.
    uint32_t n_expert = 0;
    uint32_t n_expert_used = 2;
    // The list may be shorter than the trunk: a layer beyond its end falls back to n_expert just
    // like an entry of 0.
    std::vector<uint32_t> gate_experts;
    // Needs one entry per block, next-n blocks included: "MF" with one next-n block takes three
    // entries.
    std::vector<uint32_t> used_per_layer;   // in place of n_expert_used when not empty
    // This is only the value of the width key. The expert tensors below are written 8 wide
    // whatever it says, so 0 makes the loader derive the width from the feed-forward length and
    // the used count.
    uint32_t n_ff_exp = 8;
    uint32_t n_nextn = 0;   // next-n blocks after the trunk (experts only)
    bool conv_bias = true;
    // Writes an explicit bias tensor of zeros. It goes with conv_bias = false, so that the layer
    // ends up with one bias tensor.
    bool zero_conv_bias = false;
};

arch_fixture nemo_file(const nemo_spec & n) {
    ssm_spec s;
    s.arch = n.n_expert > 0 ? "nemotron_h_moe" : "nemotron_h";
    const std::string & a = s.arch;
    const uint32_t L = (uint32_t) n.kinds.size();
    const int64_t E = s.n_embd, F = 24, HD = 8, NH = 2;
    arch_fixture f;
    // The block count in the file includes the next-n blocks, which is why the per-layer arrays
    // below must have L + n_nextn entries as well.
    add_common_keys(f.w, s, L + n.n_nextn);
    f.w.add_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    f.w.add_u32(a + ".attention.head_count", (uint32_t) NH);
    // The layer kind is expressed through two arrays: an attention layer has a KV head, a
    // feed-forward layer has a width, and a Mamba layer has neither. The default "MFMAF" gives KV
    // heads {0, 0, 0, 1, 0} and widths {0, 24, 0, 0, 24}.
    std::vector<uint32_t> kv, ff;
    for (char k : n.kinds) {
        kv.push_back(k == 'A' ? 1 : 0);
        ff.push_back(k == 'F' ? (uint32_t) F : 0);
    }
    for (uint32_t k = 0; k < n.n_nextn; k++) {
        kv.push_back(1);
        ff.push_back(0);
    }
    if (n.n_nextn > 0) {
        f.w.add_u32(a + ".nextn_predict_layers", n.n_nextn);
    }
    f.w.add_arr(a + ".attention.head_count_kv", kv);
    f.w.add_arr(a + ".feed_forward_length", ff);
    if (n.n_expert > 0) {
        f.w.add_u32(a + ".expert_count", n.n_expert);
        // The used count is written under one key either as a single number for the whole model or
        // as an array with one number per layer, so both forms of the key get loaded by the tests.
        if (n.used_per_layer.empty()) {
            f.w.add_u32(a + ".expert_used_count", n.n_expert_used);
        } else {
            f.w.add_arr(a + ".expert_used_count", n.used_per_layer);
        }
        f.w.add_u32(a + ".expert_feed_forward_length", n.n_ff_exp);
        f.w.add_u32(a + ".expert_shared_feed_forward_length", 12);
    }
    add_globals(f, s);
    for (uint32_t il = 0; il < L; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layers are 13 seeds apart and the offsets used in this loop reach 12, so no two tensors
        // added here share a seed: layer 0 ends at 512 and layer 1 starts at 513.
        const uint32_t seed = 500 + 13 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        const char k = n.kinds[il];
        if (k == 'M') {
            add_ssm_weights(f, s, il, n.conv_bias);
            if (n.zero_conv_bias) {
                // The zeros go straight to the writer, not through add_arch_weight. The test that
                // uses them compares two loaded models and does not look the bias up in the
                // fixture.
                f.w.add_tensor_f32(p + "ssm_conv1d.bias", {(int64_t) s.c_conv()}, std::vector<float>(s.c_conv(), 0.0f));
            }
        } else if (k == 'A') {
            // Two query heads of 8 share a single KV head, so the query is 16 wide while key and
            // value are 8 wide.
            add_arch_weight(f, p + "attn_q.weight", {E, NH * HD}, 0.25f, 0.0f, seed + 1);
            add_arch_weight(f, p + "attn_k.weight", {E, HD}, 0.25f, 0.0f, seed + 2);
            add_arch_weight(f, p + "attn_v.weight", {E, HD}, 0.25f, 0.0f, seed + 3);
            add_arch_weight(f, p + "attn_output.weight", {NH * HD, E}, 0.25f, 0.0f, seed + 4);
        } else if (n.n_expert == 0) {
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, 0.25f, 0.0f, seed + 5);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 0.2f, 0.0f, seed + 6);
        } else {
            // The expert count of this layer shapes the router, the bias and the expert tensors
            // together, so the tensors agree with each other even where they differ from the
            // model-wide key. With gate_experts = {0, 64} and n_expert = 128, layer 1 gets 64 and
            // a Mamba layer 0 ignores its entry.
            const int64_t X = il < n.gate_experts.size() && n.gate_experts[il] != 0 ? n.gate_experts[il] : n.n_expert;
            add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 0.25f, 0.0f, seed + 7);
            add_arch_weight(f, p + "exp_probs_b.bias", {X}, 0.1f, 0.0f, seed + 8);
            add_arch_weight(f, p + "ffn_up_exps.weight", {E, 8, X}, 0.25f, 0.0f, seed + 9);
            add_arch_weight(f, p + "ffn_down_exps.weight", {8, E, X}, 0.3f, 0.0f, seed + 10);
            add_arch_weight(f, p + "ffn_up_shexp.weight", {E, 12}, 0.25f, 0.0f, seed + 11);
            add_arch_weight(f, p + "ffn_down_shexp.weight", {12, E}, 0.25f, 0.0f, seed + 12);
        }
    }
    // Next-n blocks continue the numbering of the trunk, so with a trunk of 3 layers the first one
    // is blk.3. Each brings its own attention and expert tensors and takes n_expert experts;
    // gate_experts has no effect here.
    for (uint32_t il = L; il < L + n.n_nextn; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 900 + 17 * il;
        const int64_t X = n.n_expert;
        add_arch_weight(f, p + "nextn.enorm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "nextn.hnorm.weight", {E}, 0.25f, 1.0f, seed + 1);
        // The projection takes 2 * E inputs and gives E outputs, so the block behind it works at
        // the model width.
        add_arch_weight(f, p + "nextn.eh_proj.weight", {2 * E, E}, 0.2f, 0.0f, seed + 2);
        add_arch_weight(f, p + "nextn.shared_head_norm.weight", {E}, 0.25f, 1.0f, seed + 3);
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed + 4);
        add_arch_weight(f, p + "attn_q.weight", {E, NH * HD}, 0.25f, 0.0f, seed + 5);
        add_arch_weight(f, p + "attn_k.weight", {E, HD}, 0.25f, 0.0f, seed + 6);
        add_arch_weight(f, p + "attn_v.weight", {E, HD}, 0.25f, 0.0f, seed + 7);
        add_arch_weight(f, p + "attn_output.weight", {NH * HD, E}, 0.25f, 0.0f, seed + 8);
        add_arch_weight(f, p + "post_attention_norm.weight", {E}, 0.25f, 1.0f, seed + 9);
        add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 0.25f, 0.0f, seed + 10);
        add_arch_weight(f, p + "exp_probs_b.bias", {X}, 0.1f, 0.0f, seed + 11);
        add_arch_weight(f, p + "ffn_up_exps.weight", {E, 8, X}, 0.25f, 0.0f, seed + 12);
        add_arch_weight(f, p + "ffn_down_exps.weight", {8, E, X}, 0.3f, 0.0f, seed + 13);
        add_arch_weight(f, p + "ffn_up_shexp.weight", {E, 12}, 0.25f, 0.0f, seed + 14);
        add_arch_weight(f, p + "ffn_down_shexp.weight", {12, E}, 0.25f, 0.0f, seed + 15);
    }
    return f;
}

// Loads a file while capturing the log. A failed load gives null, and its messages are appended to
// errors, joined without separators, which still leaves each message searchable. The string is not
// cleared first, so callers pass an empty one.
arch_model_ptr load_nemo(const arch_fixture & f, const model_dir & dir, const std::string & name,
                         std::string * errors = nullptr) {
    tarn_log_capture quiet;
    arch_model_ptr m = load_arch_fixture(f, dir, name);
    if (errors != nullptr) {
        for (const std::string & l : quiet.lines()) {
            *errors += l;
        }
    }
    return m;
}

}   // namespace

// The pattern Mamba, FFN, Mamba, attention, FFN builds those five bodies with a block output after
// each and the control-vector point after the feed-forward layers only.
TEST(ArchNemotronH, LayerKinds) {
    model_dir dir;
    arch_model_ptr model = load_nemo(nemo_file({}), dir, "nemotron-h");
    ASSERT_NE(model, nullptr);
    for (uint32_t il = 0; il < 5; il++) {
        // Layers 1 and 4 matter as much as layer 3 here: a feed-forward layer has no KV heads
        // either, so a test on the KV head count alone would wrongly class it as recurrent.
        EXPECT_EQ(model->hparams.is_recr(il), il == 0 || il == 2) << il;
    }
    arch_name_log log;
    arch_context_ptr ctx = make_ssm_context(model.get(), 1, 0, &log);
    ASSERT_NE(ctx, nullptr);
    // Cleared after the context exists, so that the counts below cover the feed and not what the
    // callback may have recorded before it.
    log.names.clear();
    ASSERT_EQ(feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, 32).size(), 5u);
    for (int il = 0; il < 5; il++) {
        const std::string n = std::to_string(il);
        EXPECT_EQ(log.names.count("nemotron_h_block_out-" + n), 1u) << il;
        EXPECT_EQ(log.names.count("l_out-" + n), il == 1 || il == 4 ? 1u : 0u) << il;
        EXPECT_EQ(log.names.count("mamba_out-" + n), il == 0 || il == 2 ? 1u : 0u) << il;
        EXPECT_EQ(log.names.count("attn_out-" + n), il == 3 ? 1u : 0u) << il;
    }
    EXPECT_EQ(log.names.count("Qcur-3"), 1u);
}

// A Mamba-2 layer without the convolution bias runs as with a zero bias.
TEST(ArchNemotronH, MissingConvolutionBias) {
    model_dir dir;
    // Both specs switch the fixture's bias off, and only the second then adds zeros. The remaining
    // weights come from the same seeds, so the two models differ in nothing but the presence of
    // that tensor.
    nemo_spec without;
    without.conv_bias = false;
    nemo_spec zero;
    zero.conv_bias = false;
    zero.zero_conv_bias = true;
    std::vector<std::vector<float>> rows[2];
    int k = 0;
    for (const nemo_spec & n : {without, zero}) {
        std::string errors;
        arch_model_ptr model = load_nemo(nemo_file(n), dir, "nemotron-h-bias", &errors);
        ASSERT_NE(model, nullptr) << errors;
        arch_context_ptr ctx = make_ssm_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        // Model and context end with each pass; only the rows survive for the comparison after the
        // loop.
        rows[k++] = feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, 32);
    }
    ASSERT_EQ(rows[0].size(), 5u);
    // A missing bias and a zero bias should follow the same arithmetic, which allows a much
    // tighter bound than the comparisons against the scalar reference.
    EXPECT_LT(max_abs_diff(rows[0], rows[1]), 1e-6);
}

// With 2 snapshots per sequence, one token per sequence writes plane 0 only; five tokens write
// planes 0 to 2, plane 2 holding the state after the third token.
TEST(ArchNemotronH, SnapshotPlanes) {
    model_dir dir;
    arch_model_ptr model = load_nemo(nemo_file({}), dir, "nemotron-h-planes");
    ASSERT_NE(model, nullptr);
    arch_context_ptr five = make_ssm_context(model.get(), 1, 2);
    arch_context_ptr three = make_ssm_context(model.get(), 1, 2);
    ASSERT_NE(five, nullptr);
    ASSERT_NE(three, nullptr);
    ASSERT_EQ(tarn_n_rs_seq(five.get()), 2u);
    tarn_memory_recurrent * m5 = recurrent_of(five.get());
    tarn_memory_recurrent * m3 = recurrent_of(three.get());
    ASSERT_NE(m5, nullptr);
    ASSERT_NE(m3, nullptr);
    // The number of cells in one plane. With 2 snapshots the state tensors hold three planes of
    // this many rows.
    const int64_t size = m5->get_size();
    // one token: the planes behind plane 0 keep what they held
    struct nabla_tensor * s0 = m3->get_s_l(0);
    // The marker fills the whole tensor, plane 0 included, before the first token is fed. An
    // untouched plane can then be recognised by its exact 7s, and the comparison at the end would
    // also fail if the 7s leaked into the starting state of layer 0.
    std::vector<float> marked(tensor_values(s0).size(), 7.0f);
    nabla_backend_tensor_set(s0, marked.data(), 0, nabla_nbytes(s0));
    ASSERT_EQ(feed_seqs(three.get(), {SEQS[0]}, 0, 1, 32).size(), 1u);
    EXPECT_NE(plane(s0, 0, size), std::vector<float>(size * s0->ne[0], 7.0f));
    EXPECT_EQ(plane(s0, 1, size), std::vector<float>(size * s0->ne[0], 7.0f));
    EXPECT_EQ(plane(s0, 2, size), std::vector<float>(size * s0->ne[0], 7.0f));
    // the state after the third token, from two more steps
    ASSERT_EQ(feed_seqs(three.get(), {SEQS[0]}, 1, 3, 32).size(), 2u);
    // Plane q holds the state q tokens before the end of the micro-batch. After five tokens plane
    // 2 is the state after 5 - 2 = 3 tokens, which the other context has in plane 0 because it
    // stopped there.
    ASSERT_EQ(feed_seqs(five.get(), {SEQS[0]}, 0, 5, 32).size(), 5u);
    // Layers 0 and 2 are the Mamba layers of "MFMAF"; the other three have no recurrent state to
    // compare.
    for (int il : {0, 2}) {
        EXPECT_LT(max_diff(plane(m5->get_s_l(il), 2, size), plane(m3->get_s_l(il), 0, size)), 1e-5) << il;
        EXPECT_LT(max_diff(plane(m5->get_r_l(il), 2, size), plane(m3->get_r_l(il), 0, size)), 1e-6) << il;
    }
}

// Rolled back by 1 and by 2 tokens and fed the next token, the model equals a run that never saw
// the removed tokens, in its output and its states.
TEST(ArchNemotronH, RollbackEqualsFreshRun) {
    model_dir dir;
    arch_model_ptr model = load_nemo(nemo_file({}), dir, "nemotron-h-rollback");
    ASSERT_NE(model, nullptr);
    // The first five tokens are fed and partly taken back; the sixth, 12, is the one that follows
    // after the rollback.
    const std::vector<int32_t> toks = {3, 17, 8, 30, 1, 12};
    for (int q : {1, 2}) {
        SCOPED_TRACE(q);
        arch_context_ptr ctx = make_ssm_context(model.get(), 1, 2);
        arch_context_ptr fresh = make_ssm_context(model.get(), 1, 2);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(fresh, nullptr);
        // the memory keeps snapshots of a last micro-batch of at most n_rs_seq + 1 tokens
        ASSERT_EQ(feed_seqs(ctx.get(), {toks}, 0, 2, 32).size(), 2u);
        // The last micro-batch has 3 tokens, the most that 2 snapshots can cover. Going back by q
        // = 2 therefore lands on the state after its first token.
        ASSERT_EQ(feed_seqs(ctx.get(), {toks}, 2, 5, 32).size(), 3u);
        const size_t kept = 5 - (size_t) q;
        // Removes the positions from kept to the end, -1 leaving the range open. For q = 1 that is
        // position 4, for q = 2 positions 3 and 4. The call has to report success, since a
        // recurrent state can go back only where a snapshot exists.
        ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, (tarn_pos) kept, -1));
        // The history without the removed tokens, followed by the new one: for q = 2 it is 3, 17,
        // 8, 12.
        std::vector<int32_t> next(toks.begin(), toks.begin() + (long) kept);
        next.push_back(toks[5]);
        // The rolled-back context gets just the last token of next, at position kept, while the
        // fresh one gets the whole list. Equal output shows that both the recurrent states and the
        // attention cells went back correctly.
        const auto got = feed_seqs(ctx.get(), {next}, kept, kept + 1, 32);
        const auto all = feed_seqs(fresh.get(), {next}, 0, kept + 1, 32);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(all.size(), kept + 1);
        EXPECT_LT(max_abs_diff(got, {all.back()}), 1e-4);
        tarn_memory_recurrent * a = recurrent_of(ctx.get());
        tarn_memory_recurrent * b = recurrent_of(fresh.get());
        const int64_t size = a->get_size();
        // Plane 0 is the current state in both contexts, even though one reached it with a single
        // token and the other with a micro-batch of kept + 1.
        for (int il : {0, 2}) {
            EXPECT_LT(max_diff(plane(a->get_s_l(il), 0, size), plane(b->get_s_l(il), 0, size)), 1e-4) << il;
            EXPECT_LT(max_diff(plane(a->get_r_l(il), 0, size), plane(b->get_r_l(il), 0, size)), 1e-5) << il;
        }
    }
}

// A router declaring 64 of 128 experts gets 64-expert tensors and routes over 64; one declaring 4
// with 6 used fails; a trunk expert layer without width or used count is refused; labels.
TEST(ArchNemotronH, ExpertCountsAndLabels) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        nemo_spec n;
        n.kinds = "MF";
        n.n_expert = 128;
        n.n_expert_used = 6;
        // The first entry belongs to the Mamba layer and is not used; the router of layer 1 is
        // written with 64 outputs while the model-wide key still says 128.
        n.gate_experts = {0, 64};
        std::string errors;
        arch_model_ptr model = load_nemo(nemo_file(n), dir, "nemotron-h-64", &errors);
        ASSERT_NE(model, nullptr) << errors;
        EXPECT_EQ(model->layers[1].ffn_up_exps->ne[2], 64);
        EXPECT_EQ(model->layers[1].ffn_down_exps->ne[2], 64);
        arch_name_log log;
        arch_context_ptr ctx = make_ssm_context(model.get(), 1, 0, &log);
        ASSERT_NE(ctx, nullptr);
        log.shapes.clear();
        ASSERT_EQ(feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, 32).size(), 5u);
        ASSERT_EQ(log.shapes.count("ffn_moe_logits-1"), 1u);
        // The first dimension of the router's logits is the number of experts chosen from, so this
        // checks the graph and not just the loaded tensors.
        EXPECT_EQ(log.shapes["ffn_moe_logits-1"][0], 64);
    }
    {
        nemo_spec n;
        n.kinds = "MF";
        n.n_expert = 128;
        n.n_expert_used = 6;
        // Four experts cannot supply the six that are to be used, so the load has to fail with the
        // count message.
        n.gate_experts = {0, 4};
        std::string errors;
        EXPECT_EQ(load_nemo(nemo_file(n), dir, "nemotron-h-4", &errors), nullptr);
        EXPECT_NE(errors.find("Invalid per-layer Nemotron expert count"), std::string::npos) << errors;
    }
    {
        // the width of layer 1's experts would be n_ff / 0
        nemo_spec n;
        n.kinds = "FF";
        n.n_expert = 4;
        n.used_per_layer = {3, 0};   // layer 0: 24 / 3 = 8 wide
        n.n_ff_exp = 0;
        std::string errors;
        EXPECT_EQ(load_nemo(nemo_file(n), dir, "nemotron-h-width", &errors), nullptr);
        EXPECT_NE(errors.find("layer 1 declares neither expert_feed_forward_length nor expert_used_count"),
                  std::string::npos)
            << errors;
    }
    {
        // a next-n layer: the same message
        nemo_spec n;
        n.kinds = "MF";
        n.n_expert = 4;
        n.n_nextn = 1;
        // One entry each for the Mamba layer, the expert layer and the next-n block. The trunk's
        // expert layer gets 24 / 3 = 8 and passes, so the refusal can come only from block 2.
        n.used_per_layer = {0, 3, 0};
        n.n_ff_exp = 0;
        std::string errors;
        EXPECT_EQ(load_nemo(nemo_file(n), dir, "nemotron-h-nextn-width", &errors), nullptr);
        EXPECT_NE(errors.find("load_arch_tensors: layer 2 declares neither expert_feed_forward_length nor "
                              "expert_used_count, cannot determine the expert FFN size"),
                  std::string::npos)
            << errors;
    }
    // The two files differ in the used counts alone: a single 2 for the model, or a list of 2s
    // with a 1 at the expert layer. That is enough to change the label for the same 88 layers.
    for (bool same : {true, false}) {
        nemo_spec n;
        n.kinds = std::string(88, 'M');
        // A single expert layer is enough to make this an expert model and keeps the 88-layer file
        // small.
        n.kinds[1] = 'F';
        n.n_expert = 4;
        if (!same) {
            n.used_per_layer.assign(88, 2);
            n.used_per_layer[1] = 1;
        }
        std::string errors;
        arch_model_ptr m = load_nemo(nemo_file(n), dir, "nemotron-h-88", &errors);
        ASSERT_NE(m, nullptr) << errors;
        EXPECT_STREQ(tarn_model_type_name(m->type), same ? "120B.A12B" : "75B.A9B");
    }
}

namespace {

// Layer normalisation of a row times a weight, in double precision.
std::vector<double> ref_layer_norm(const std::vector<float> & x, const std::vector<float> & w, double eps) {
    double mean = 0.0;
    for (float v : x) {
        mean += v;
    }
    mean /= (double) x.size();
    double var = 0.0;
    for (float v : x) {
        var += (v - mean) * (v - mean);
    }
    // The variance divides by the full count, not by the count less one. Epsilon is added inside
    // the square root below, so a row of equal values gives zeros and not a division by zero.
    var /= (double) x.size();
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i];
    }
    return y;
}

// Cuts row r out of a flat run of rows; with a width of 16, row 2 covers the values from 32 up to
// 48.
std::vector<float> row_of(const std::vector<float> & v, size_t width, size_t r) {
    return std::vector<float>(v.begin() + (long) (r * width), v.begin() + (long) ((r + 1) * width));
}

}   // namespace

// The trunk hands on the output-normed hidden state of every token (logits cover the output
// rows); the head fed those rows takes its next-n state through a layer norm with the layer-norm
// epsilon, and its logits through the model's output weight.
TEST(ArchNemotronH, NextnStateAndHead) {
    real_kv_cache_class kv;
    model_dir dir;
    nemo_spec n;
    // Trunk layers 0 to 2 are followed by the next-n block 3, which is where the suffixes -2 and
    // -3 and the name blk.3 below come from.
    n.kinds = "MAF";
    n.n_expert = 4;
    n.n_nextn = 1;
    const arch_fixture f = nemo_file(n);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture_nextn(f, dir, "nemotron-h-moe");
    ASSERT_NE(model, nullptr);
    const size_t E = 16, V = 32;
    arch_name_log log;
    // Watched names also have their values recorded. The last trunk block's output is what the
    // expected hidden states are computed from.
    log.watch = {"nemotron_h_block_out-2", "h_nextn"};
    arch_context_ptr ctx = make_ssm_context(model.get(), 1, 0, &log);
    ASSERT_NE(ctx, nullptr);
    tarn_set_embeddings_nextn(ctx.get(), true, false);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < 5; i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, SEQS[0][i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        // Only the last token asks for logits. With this the hidden states, 5 rows, and the
        // logits, 1 row, have different counts, so a mix-up of the two sets of rows would show.
        tarn_batch_ext_set_output(b.get(), idx, i == 4);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    EXPECT_EQ(log.shapes["h_nextn"][1], 5);
    EXPECT_EQ(log.shapes["result_output"][1], 1);
    std::vector<std::vector<float>> h;
    std::vector<std::vector<double>> want_h;
    for (size_t t = 0; t < 5; t++) {
        // The index counts tokens of the batch, not output rows: tokens 0 to 3 have no logits but
        // must still have a hidden state.
        const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
        ASSERT_NE(r, nullptr);
        h.emplace_back(r, r + E);
        const std::vector<float> x = row_of(log.values["nemotron_h_block_out-2"], E, t);
        want_h.push_back(ref_rms_norm(std::vector<double>(x.begin(), x.end()), f.at("output_norm.weight"), 1e-5));
    }
    EXPECT_LT(max_abs_diff(h, want_h), 2e-4);

    arch_name_log mlog;
    mlog.watch = {"mtp_post_ffn-3", "h_nextn"};
    arch_ctx_options o = mlog.options();
    // A second context on the same model runs the next-n head. It has its own log, so its h_nextn
    // does not mix with that of the trunk.
    o.ctx_type = TARN_CONTEXT_TYPE_MTP;
    arch_context_ptr mtp = make_arch_context(model.get(), o);
    ASSERT_NE(mtp, nullptr);
    tarn_set_embeddings_nextn(mtp.get(), true, false);
    // Token t + 1 is paired with the hidden state of token t: 17 with row 0, 8 with row 1, 30 with
    // row 2 and 1 with row 3. The last hidden state has no following token here, so five tokens
    // give four pairs.
    const std::vector<int32_t> next(SEQS[0].begin() + 1, SEQS[0].end());
    const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
    const std::vector<std::vector<float>> logits = decode_mtp_rows(mtp.get(), next, hin, V);
    ASSERT_EQ(logits.size(), 4u);
    std::vector<std::vector<double>> want_l;
    std::vector<std::vector<double>> want_hn;
    std::vector<std::vector<float>> got_hn;
    for (size_t t = 0; t < 4; t++) {
        // The expected values start from the head's own output after its feed-forward part, so
        // this checks the last steps, the norm and the output weight, and not the attention or the
        // experts before them.
        const std::vector<float> o_row = row_of(mlog.values["mtp_post_ffn-3"], E, t);
        want_hn.push_back(ref_layer_norm(o_row, f.at("blk.3.nextn.shared_head_norm.weight"), 1e-5));
        // The logits come from the normed row, the same one the head hands on as its state;
        // starting from the raw row would miss the norm.
        want_l.push_back(ref_matvec(f.at("output.weight"), want_hn.back()));
        const float * r = tarn_get_embeddings_nextn_ith(mtp.get(), (int32_t) t);
        ASSERT_NE(r, nullptr);
        got_hn.emplace_back(r, r + E);
    }
    EXPECT_LT(max_abs_diff(got_hn, want_hn), 2e-4);
    EXPECT_LT(max_abs_diff(logits, want_l), 2e-4);
}

}   // namespace mamba_tests

// jamba: Mamba-1 layers where a layer has no KV heads, rope-less attention elsewhere, softmax-routed
// experts where a layer has a router and dense SwiGLU otherwise, against a scalar reference; a
// whole micro-batch against single-token steps and other splits; the load rules.
namespace jamba_tests {

namespace {

// The shape of one small jamba model, used both to write the file and to run the reference. kv and
// router are read by layer index and need the same length; the layer count is taken from kv.
struct jamba_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    std::vector<uint32_t> kv = {0, 1, 0, 2};   // per layer; 0 makes a Mamba layer
    std::vector<bool> router = {false, true, true, false};
    uint32_t n_vocab = 32;
    uint32_t n_ff = 24;
    uint32_t n_expert = 4;
    uint32_t n_expert_used = 2;
    uint32_t d_conv = 4;
    uint32_t d_inner = 32;
    uint32_t d_state = 8;
    uint32_t dt_rank = 4;
    float eps = 1e-5f;
    size_t n_layer() const { return kv.size(); }
    // With the defaults, 16 / 2 gives heads of 8 values; n_embd has to be a multiple of n_head.
    uint32_t head_dim() const { return n_embd / n_head; }
};

// Writes the keys and weights of one model, with each layer's tensors following from kv and router
// independently, so any mixer can meet either feed-forward kind. The reference later reads the
// same weights by name.
arch_fixture jamba_file(const jamba_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "jamba";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.n_layer());
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_arr(a + ".attention.head_count_kv", s.kv);
    w.add_u32(a + ".expert_count", s.n_expert);
    w.add_u32(a + ".expert_used_count", s.n_expert_used);
    w.add_u32(a + ".ssm.conv_kernel", s.d_conv);
    w.add_u32(a + ".ssm.inner_size", s.d_inner);
    w.add_u32(a + ".ssm.state_size", s.d_state);
    w.add_u32(a + ".ssm.time_step_rank", s.dt_rank);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);

    const int64_t E = s.n_embd, F = s.n_ff, X = s.n_expert, DI = s.d_inner, DS = s.d_state, R = s.dt_rank;
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f, 3);
    const float ie = 1.0f / std::sqrt((float) E);
    for (uint32_t il = 0; il < s.n_layer(); il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Layers are 50 seeds apart and offsets go up to 24, so the layers do not share random
        // values.
        const uint32_t seed = 100 + 50 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        if (s.kv[il] > 0) {
            // Key and value width follow the KV heads of the layer: 8 for one head, 16 for two.
            // The query keeps the full width of 16.
            const int64_t nv = (int64_t) s.head_dim() * s.kv[il];
            add_arch_weight(f, p + "attn_q.weight", {E, E}, ie, 0.0f, seed + 1);
            add_arch_weight(f, p + "attn_k.weight", {E, nv}, ie, 0.0f, seed + 2);
            add_arch_weight(f, p + "attn_v.weight", {E, nv}, ie, 0.0f, seed + 3);
            add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 4);
        } else {
            add_arch_weight(f, p + "ssm_in.weight", {E, 2 * DI}, ie, 0.0f, seed + 5);
            add_arch_weight(f, p + "ssm_conv1d.weight", {(int64_t) s.d_conv, DI}, 0.5f, 0.0f, seed + 6);
            add_arch_weight(f, p + "ssm_conv1d.bias", {DI}, 0.1f, 0.0f, seed + 7);
            // With a rank of 4 and a state of 8 the projection has 4 + 2 * 8 = 20 outputs, split
            // into dt, B and C in that order.
            add_arch_weight(f, p + "ssm_x.weight", {DI, R + 2 * DS}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 8);
            // Here dt, B and C have learned norm weights of their own, unlike the mamba section,
            // where the norms of these parts carry no weights.
            add_arch_weight(f, p + "ssm_dt_norm.weight", {R}, 0.25f, 1.0f, seed + 9);
            add_arch_weight(f, p + "ssm_dt.weight", {R, DI}, 1.0f / std::sqrt((float) R), 0.0f, seed + 10);
            add_arch_weight(f, p + "ssm_dt.bias", {DI}, 0.5f, 0.0f, seed + 11);
            add_arch_weight(f, p + "ssm_b_norm.weight", {DS}, 0.25f, 1.0f, seed + 12);
            add_arch_weight(f, p + "ssm_c_norm.weight", {DS}, 0.25f, 1.0f, seed + 13);
            // Values around -1 make exp(d * A) a decay for a positive step, so the scan state
            // stays bounded.
            add_arch_weight(f, p + "ssm_a", {DS, DI}, 0.5f, -1.0f, seed + 14);
            add_arch_weight(f, p + "ssm_d", {DI}, 0.5f, 1.0f, seed + 15);
            add_arch_weight(f, p + "ssm_out.weight", {DI, E}, 1.0f / std::sqrt((float) DI), 0.0f, seed + 16);
        }
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 17);
        if (s.router[il]) {
            // a wide router spread so the chosen weights sum clearly below 1
            add_arch_weight(f, p + "ffn_gate_inp.weight", {E, X}, 2.0f * ie, 0.0f, seed + 18);
            // The expert index is the last dimension, so one expert's matrix is a contiguous
            // block, which slice relies on.
            add_arch_weight(f, p + "ffn_gate_exps.weight", {E, F, X}, ie, 0.0f, seed + 19);
            add_arch_weight(f, p + "ffn_down_exps.weight", {F, E, X}, 1.0f / std::sqrt((float) F), 0.0f, seed + 20);
            add_arch_weight(f, p + "ffn_up_exps.weight", {E, F, X}, ie, 0.0f, seed + 21);
        } else {
            add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 22);
            add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 23);
            add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 24);
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }
double softplus(double v) { return v > 20.0 ? v : std::log1p(std::exp(v)); }

std::vector<float> slice(const std::vector<float> & w, size_t at, size_t n) {
    return std::vector<float>(w.begin() + (long) at, w.begin() + (long) (at + n));
}

// Per-layer state of one sequence: the conv and scan state of a Mamba layer, the keys and values
// of an attention layer.
struct layer_state {
    // For each channel the last d_conv - 1 inputs, oldest first; empty until the first token of
    // the sequence.
    std::vector<std::vector<double>> conv;
    std::vector<double> s;
    // One entry per token seen so far, so the vectors grow with the sequence and play the part of
    // the KV cache.
    std::vector<std::vector<double>> k, v;
};

std::vector<double> ref_mamba(const jamba_spec & sp, const arch_fixture & f, const std::string & p,
                              const std::vector<double> & u, layer_state & st) {
    const size_t DI = sp.d_inner, DS = sp.d_state, DC = sp.d_conv, R = sp.dt_rank;
    const std::vector<double> xz = ref_matvec(f.at(p + "ssm_in.weight"), u);
    // The convolution and scan states are created together, so the one emptiness test covers both.
    if (st.conv.empty()) {
        st.conv.assign(DI, std::vector<double>(DC - 1, 0.0));
        st.s.assign(DI * DS, 0.0);
    }
    const std::vector<float> & cw = f.at(p + "ssm_conv1d.weight");
    const std::vector<float> & cb = f.at(p + "ssm_conv1d.bias");
    std::vector<double> xc(DI);
    for (size_t c = 0; c < DI; c++) {
        double acc = cb[c];
        for (size_t k = 0; k + 1 < DC; k++) {
            acc += cw[c * DC + k] * st.conv[c][k];
        }
        acc += cw[c * DC + DC - 1] * xz[c];
        xc[c] = silu(acc);
        st.conv[c].erase(st.conv[c].begin());
        st.conv[c].push_back(xz[c]);
    }
    const std::vector<double> xdb = ref_matvec(f.at(p + "ssm_x.weight"), xc);
    // dt, B and C are normed one by one before use. The norm of dt comes before the ssm_dt
    // projection, which expands it from the rank to one step size per inner channel.
    const std::vector<double> dt_in =
        ref_rms_norm(std::vector<double>(xdb.begin(), xdb.begin() + (long) R), f.at(p + "ssm_dt_norm.weight"), sp.eps);
    const std::vector<double> B =
        ref_rms_norm(std::vector<double>(xdb.begin() + (long) R, xdb.begin() + (long) (R + DS)),
                     f.at(p + "ssm_b_norm.weight"), sp.eps);
    const std::vector<double> C = ref_rms_norm(std::vector<double>(xdb.begin() + (long) (R + DS), xdb.end()),
                                               f.at(p + "ssm_c_norm.weight"), sp.eps);
    const std::vector<double> dt = ref_matvec(f.at(p + "ssm_dt.weight"), dt_in);
    const std::vector<float> & A = f.at(p + "ssm_a");
    const std::vector<float> & D = f.at(p + "ssm_d");
    std::vector<double> y(DI);
    for (size_t i = 0; i < DI; i++) {
        const double d = softplus(dt[i] + f.at(p + "ssm_dt.bias")[i]);
        double acc = 0.0;
        for (size_t n = 0; n < DS; n++) {
            double & sv = st.s[i * DS + n];
            // The same recurrence as in the mamba section, but with the normed B and C. sv is a
            // reference into the layer's state, and the output sum reads it after the update.
            sv = sv * std::exp(d * A[i * DS + n]) + B[n] * xc[i] * d;
            acc += sv * C[n];
        }
        y[i] = (acc + xc[i] * D[i]) * silu(xz[DI + i]);
    }
    return ref_matvec(f.at(p + "ssm_out.weight"), y);
}

std::vector<double> ref_attention(const jamba_spec & sp, const arch_fixture & f, const std::string & p, uint32_t kv,
                                  const std::vector<double> & u, layer_state & st) {
    const size_t hd = sp.head_dim();
    const std::vector<double> q = ref_matvec(f.at(p + "attn_q.weight"), u);
    // The current key and value are appended before scoring, so a token attends to itself and to
    // earlier ones. Later tokens are not there yet, which makes a causal mask unnecessary, and no
    // position enters the scores.
    st.k.push_back(ref_matvec(f.at(p + "attn_k.weight"), u));
    st.v.push_back(ref_matvec(f.at(p + "attn_v.weight"), u));
    std::vector<double> o(sp.n_embd, 0.0);
    for (size_t h = 0; h < sp.n_head; h++) {
        // Maps a query head to its KV head: with 2 heads and kv = 1 both use group 0, with kv = 2
        // each has its own. The division requires n_head to be a multiple of kv, and kv = 0 must
        // not reach this function.
        const size_t g = h / (sp.n_head / kv);
        std::vector<double> sc(st.k.size());
        for (size_t j = 0; j < st.k.size(); j++) {
            double d = 0.0;
            for (size_t e = 0; e < hd; e++) {
                d += q[h * hd + e] * st.k[j][g * hd + e];
            }
            sc[j] = d / std::sqrt((double) hd);
        }
        // Subtracting the largest score leaves the softmax unchanged and keeps every exponential
        // at 1 or below, so none can overflow.
        const double mx = *std::max_element(sc.begin(), sc.end());
        double sum = 0.0;
        for (double & v : sc) {
            v = std::exp(v - mx);
            sum += v;
        }
        for (size_t j = 0; j < st.k.size(); j++) {
            for (size_t e = 0; e < hd; e++) {
                o[h * hd + e] += sc[j] / sum * st.v[j][g * hd + e];
            }
        }
    }
    return ref_matvec(f.at(p + "attn_output.weight"), o);
}

// A gated feed-forward: silu of the gate projection times the up projection, element by element,
// then the down projection. The expert branch calls it once per chosen expert and the dense branch
// once.
std::vector<double> ref_swiglu(const std::vector<float> & gate, const std::vector<float> & up,
                               const std::vector<float> & down, const std::vector<double> & x) {
    const std::vector<double> g = ref_matvec(gate, x);
    const std::vector<double> u = ref_matvec(up, x);
    std::vector<double> h(g.size());
    for (size_t i = 0; i < h.size(); i++) {
        h[i] = silu(g[i]) * u[i];
    }
    return ref_matvec(down, h);
}

// The whole model over one sequence: logits per token. `renorm` divides the chosen expert weights
// by their sum (what the model must not do).
std::vector<std::vector<double>> ref_jamba(const jamba_spec & sp, const arch_fixture & f,
                                           const std::vector<int32_t> & tokens, bool renorm = false) {
    std::vector<layer_state> st(sp.n_layer());
    std::vector<std::vector<double>> out;
    const size_t E = sp.n_embd, F = sp.n_ff;
    const std::vector<float> & te = f.at("token_embd.weight");
    for (int32_t tok : tokens) {
        std::vector<double> x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        for (uint32_t il = 0; il < sp.n_layer(); il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const std::vector<double> u = ref_rms_norm(x, f.at(p + "attn_norm.weight"), sp.eps);
            // The KV head count alone picks the mixer, and both kinds keep their past in the same
            // per-layer state object.
            const std::vector<double> m =
                sp.kv[il] > 0 ? ref_attention(sp, f, p, sp.kv[il], u, st[il]) : ref_mamba(sp, f, p, u, st[il]);
            for (size_t k = 0; k < E; k++) {
                x[k] += m[k];
            }
            const std::vector<double> h = ref_rms_norm(x, f.at(p + "ffn_norm.weight"), sp.eps);
            std::vector<double> y(E, 0.0);
            if (sp.router[il]) {
                std::vector<double> pr = ref_matvec(f.at(p + "ffn_gate_inp.weight"), h);
                const double mx = *std::max_element(pr.begin(), pr.end());
                double sum = 0.0;
                for (double & v : pr) {
                    v = std::exp(v - mx);
                    sum += v;
                }
                // The softmax runs over all experts before the choice is made, so the weights of
                // the chosen ones add up to less than 1 when others have a share.
                for (double & v : pr) {
                    v /= sum;
                }
                std::vector<size_t> idx(pr.size());
                std::iota(idx.begin(), idx.end(), 0);
                // Sorts expert indices by falling probability; the stable sort leaves equal
                // experts in index order, so the choice is repeatable.
                std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return pr[a] > pr[b]; });
                double chosen = 0.0;
                for (size_t k = 0; k < sp.n_expert_used; k++) {
                    chosen += pr[idx[k]];
                }
                for (size_t k = 0; k < sp.n_expert_used; k++) {
                    const size_t e = idx[k];
                    const std::vector<double> o =
                        ref_swiglu(slice(f.at(p + "ffn_gate_exps.weight"), e * E * F, E * F),
                                   slice(f.at(p + "ffn_up_exps.weight"), e * E * F, E * F),
                                   slice(f.at(p + "ffn_down_exps.weight"), e * E * F, E * F), h);
                    // By default the plain softmax share is the weight. If two experts have 0.5
                    // and 0.3, they count as such; with renorm they would become 0.625 and 0.375.
                    const double wgt = renorm ? pr[e] / chosen : pr[e];
                    for (size_t i = 0; i < E; i++) {
                        y[i] += wgt * o[i];
                    }
                }
            } else {
                y = ref_swiglu(f.at(p + "ffn_gate.weight"), f.at(p + "ffn_up.weight"), f.at(p + "ffn_down.weight"), h);
            }
            for (size_t k = 0; k < E; k++) {
                x[k] += y[k];
            }
        }
        out.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), sp.eps)));
    }
    return out;
}

const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Layer kinds from the per-layer KV head counts and routers: the model equals the reference as one
// micro-batch, token by token and in uneven batches, with the chosen expert weights left unnormalised.
TEST(ArchJamba, LayerKindsAgainstReferenceAndSteps) {
    model_dir dir;
    struct row {
        const char * name;
        std::vector<uint32_t> kv;
        std::vector<bool> router;
    };
    const row rows[] = {
        {"mixed", {0, 1, 0, 2}, {false, true, true, false}},
        {"all-mamba", {0, 0, 0}, {true, false, true}},
        {"all-attention", {2, 1}, {true, false}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        jamba_spec s;
        s.kv = r.kv;
        s.router = r.router;
        const arch_fixture f = jamba_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, r.name);
        ASSERT_NE(model, nullptr);
        // The cast confirms that the architecture name in the file led to the jamba class, not
        // merely to some model that loads.
        const auto * m = dynamic_cast<const tarn_model_jamba *>(model.get());
        ASSERT_NE(m, nullptr);
        for (uint32_t il = 0; il < s.n_layer(); il++) {
            // A layer without KV heads must be recurrent and hold no query weight, while the
            // router check runs separately because it does not depend on the mixer.
            EXPECT_EQ(m->hparams.is_recr(il), s.kv[il] == 0) << il;
            EXPECT_EQ(m->layers[il].wq == nullptr, s.kv[il] == 0) << il;
            EXPECT_EQ(m->layers[il].ffn_gate_inp != nullptr, (bool) s.router[il]) << il;
        }
        const std::vector<std::vector<double>> want = ref_jamba(s, f, TOKENS);
        arch_context_ptr whole = make_arch_context(model.get());
        arch_context_ptr steps = make_arch_context(model.get());
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(steps, nullptr);
        // The list in braces gives the batch sizes: one batch of 6 here, six batches of 1 in the
        // next call. Both must leave the states where a pass over the whole sequence does.
        const auto got = decode_rows(whole.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
        const auto stepped = decode_rows(steps.get(), TOKENS, {}, std::vector<size_t>(TOKENS.size(), 1), s.n_vocab);
        ASSERT_EQ(got.size(), TOKENS.size());
        ASSERT_EQ(stepped.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, want), 2e-4);
        EXPECT_LT(max_abs_diff(stepped, want), 2e-4);
        arch_context_ptr split = make_arch_context(model.get());
        ASSERT_NE(split, nullptr);
        // Batches of 2, 3 and 1 add up to the 6 tokens and make state carry over between batches
        // of unequal size. A third context is used so that nothing is left from the earlier runs.
        EXPECT_LT(max_abs_diff(decode_rows(split.get(), TOKENS, {}, {2, 3, 1}, s.n_vocab), got), 1e-4);
        bool any_moe = false;
        for (bool b : s.router) {
            any_moe = any_moe || b;
        }
        if (any_moe) {
            // the check above can tell renormalised weights apart
            EXPECT_GT(max_abs_diff(got, ref_jamba(s, f, TOKENS, true)), 1e-2);
        }
    }
}

// The inner size must be twice the width; the failure is a load error with the assertion text.
TEST(ArchJamba, InnerSizeRule) {
    model_dir dir;
    jamba_spec s;
    // With a width of 16 the inner size would have to be 32.
    s.d_inner = 24;
    std::string errors;
    {
        tarn_log_capture log;
        EXPECT_EQ(load_arch_fixture(jamba_file(s), dir, "jamba-inner"), nullptr);
        for (const std::string & l : log.lines()) {
            errors += l;
        }
    }
    EXPECT_NE(errors.find("NABLA_ASSERT(2 * n_embd == d_inner) failed"), std::string::npos) << errors;
}

}   // namespace jamba_tests
