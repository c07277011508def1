// arwkv7: the RWKV-7 time mix in an RMS-normed SwiGLU block. Logits against a double-precision
// reference; batch splits give equal logits and states; five mixing rows load; layer 0's value-mix
// weights take the iclr rank; a token-shift count other than 1 is refused at load.
#include "arch-split-check.h"
#include "models/rwkv/rwkv.h"
#include "rwkv7-reference.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct arwkv7_spec {
    uint32_t n_embd = 64, head_size = 32, n_layer = 2, n_ff = 48, n_vocab = 32;
    uint32_t decay = 4, iclr = 3, vres = 5, gate = 6;
    bool gated = true;     // g1/g2 and six mixing rows, else five
    int shift_count = 1;   // < 0: the key is absent
};

arch_fixture arwkv7_file(const arwkv7_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "arwkv7";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", 0);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".wkv.head_size", s.head_size);
    w.add_u32(a + ".attention.decay_lora_rank", s.decay);
    w.add_u32(a + ".attention.iclr_lora_rank", s.iclr);
    w.add_u32(a + ".attention.value_residual_mix_lora_rank", s.vres);
    if (s.gated) {
        w.add_u32(a + ".attention.gate_lora_rank", s.gate);
    }
    if (s.shift_count >= 0) {
        w.add_u32(a + ".token_shift_count", (uint32_t) s.shift_count);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        uint32_t seed = 10 + 40 * il;
        auto add = [&](const std::string & n, const std::vector<int64_t> & ne, float scale, float offset) {
            add_arch_weight(f, p + n, ne, scale, offset, seed++);
        };
        const int64_t vr = il == 0 ? s.iclr : s.vres;
        add("attn_norm.weight", {E}, 0.2f, 1.0f);
        add("time_mix_w0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_w1.weight", {E, s.decay}, ie, 0.0f);
        add("time_mix_w2.weight", {s.decay, E}, 0.3f, 0.0f);
        add("time_mix_a0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_a1.weight", {E, s.iclr}, ie, 0.0f);
        add("time_mix_a2.weight", {s.iclr, E}, 0.3f, 0.0f);
        add("time_mix_v0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_v1.weight", {E, vr}, ie, 0.0f);
        add("time_mix_v2.weight", {vr, E}, 0.3f, 0.0f);
        if (s.gated) {
            add("time_mix_g1.weight", {E, s.gate}, ie, 0.0f);
            add("time_mix_g2.weight", {s.gate, E}, 0.3f, 0.0f);
        }
        add("time_mix_lerp_fused.weight", {E, 1, 1, s.gated ? 6 : 5}, 0.5f, 0.5f);
        add("time_mix_k_k.weight", {E}, 0.5f, 0.5f);
        add("time_mix_k_a.weight", {E}, 0.5f, 0.5f);
        add("time_mix_r_k.weight", {E}, 0.5f, 0.0f);
        add("time_mix_key.weight", {E, E}, ie, 0.0f);
        add("time_mix_value.weight", {E, E}, ie, 0.0f);
        add("time_mix_receptance.weight", {E, E}, ie, 0.0f);
        add("time_mix_ln.weight", {E}, 0.2f, 1.0f);
        add("time_mix_ln.bias", {E}, 0.1f, 0.0f);
        add("time_mix_output.weight", {E, E}, ie, 0.0f);
        add("ffn_norm.weight", {E}, 0.2f, 1.0f);
        add("ffn_gate.weight", {E, F}, ie, 0.0f);
        add("ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f);
        add("ffn_up.weight", {E, F}, ie, 0.0f);
    }
    return f;
}

// The logits of tokens fed in batches of the given sizes and the sequence's saved state after.
struct run_out {
    std::vector<std::vector<float>> logits;
    std::vector<uint8_t> state;
};

run_out run(tarn_model * model, const std::vector<int32_t> & tokens, const std::vector<size_t> & sizes, size_t width) {
    run_out out;
    arch_context_ptr ctx = make_arch_context(model);
    if (ctx == nullptr) {
        return out;
    }
    out.logits = decode_rows(ctx.get(), tokens, {}, sizes, width);
    out.state.resize(tarn_state_seq_get_size(ctx.get(), 0));
    out.state.resize(tarn_state_seq_get_data(ctx.get(), out.state.data(), out.state.size(), 0));
    return out;
}

// Largest |a - b| of two saved states read as floats past their common header (sizes must agree).
double state_diff(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double d = 0.0;
    for (size_t i = 0; i + 4 <= a.size(); i += 4) {
        float x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (std::isfinite(x) && std::isfinite(y)) {
            d = std::max(d, (double) std::fabs(x - y));
        }
    }
    return d;
}

const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

// The logits of every token of one sequence: embedding, then per layer the time mix of the normed
// input (its previous token's normed input as the shifted one) and the SwiGLU block, both residual;
// the normed output through the head.
std::vector<rwkv_scalar::vec> reference(const arwkv7_spec & s, const arch_fixture & f,
                                        const std::vector<int32_t> & tokens) {
    using rwkv_scalar::vec;
    const size_t E = s.n_embd;
    const double eps = 1e-5;
    std::vector<vec> shift(s.n_layer, vec(E, 0.0));
    std::vector<vec> state(s.n_layer, vec(E * s.head_size, 0.0));
    std::vector<vec> out;
    for (int32_t tok : tokens) {
        const std::vector<float> & te = f.at("token_embd.weight");
        vec x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        vec v_first;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const vec att = ref_rms_norm(x, f.at(p + "attn_norm.weight"), eps);
            x = rwkv_scalar::add(x,
                                 rwkv_scalar::rwkv7_time_mix(f, s.head_size, il, att, shift[il], state[il], v_first));
            shift[il] = att;
            const vec h = ref_rms_norm(x, f.at(p + "ffn_norm.weight"), eps);
            vec gt = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vec up = ref_matvec(f.at(p + "ffn_up.weight"), h);
            for (size_t i = 0; i < gt.size(); i++) {
                gt[i] = gt[i] * rwkv_scalar::sigmoid(gt[i]) * up[i];
            }
            x = rwkv_scalar::add(x, ref_matvec(f.at(p + "ffn_down.weight"), gt));
        }
        out.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), eps)));
    }
    return out;
}

}   // namespace

// Gated and ungated files decode a sequence as the double-precision reference does.
TEST(ArchArwkv7, AgainstScalarReference) {
    model_dir dir;
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "gated" : "ungated");
        arwkv7_spec s;
        s.gated = gated;
        const arch_fixture f = arwkv7_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("arwkv7-ref-") + (gated ? "6" : "5"));
        ASSERT_NE(model, nullptr);
        const run_out got = run(model.get(), TOKENS, {TOKENS.size()}, s.n_vocab);
        ASSERT_EQ(got.logits.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got.logits, reference(s, f, TOKENS)), 2e-3);
    }
}

// Gated (six mixing rows) and ungated (five rows, the second attempt) files: one micro-batch,
// chunks and single tokens give the same logits and the same saved state; layer 0's value-mix
// weights have the iclr rank, later layers the value-residual rank.
TEST(ArchArwkv7, SplitsAgreeAndShapes) {
    model_dir dir;
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "six rows" : "five rows");
        arwkv7_spec s;
        s.gated = gated;
        const arch_fixture f = arwkv7_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("arwkv7-") + (gated ? "6" : "5"));
        ASSERT_NE(model, nullptr);
        const auto * m = dynamic_cast<const tarn_model_arwkv7 *>(model.get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->rwkv[0].time_mix_lerp_fused->ne[3], gated ? 6 : 5);
        EXPECT_EQ(m->rwkv[0].time_mix_v1->ne[1], (int64_t) s.iclr);
        EXPECT_EQ(m->rwkv[0].time_mix_v2->ne[0], (int64_t) s.iclr);
        EXPECT_EQ(m->rwkv[1].time_mix_v1->ne[1], (int64_t) s.vres);
        EXPECT_EQ(m->rwkv[1].time_mix_v2->ne[0], (int64_t) s.vres);
        EXPECT_EQ(m->rwkv[0].time_mix_g1 != nullptr, gated);

        const run_out whole = run(model.get(), TOKENS, {TOKENS.size()}, s.n_vocab);
        ASSERT_EQ(whole.logits.size(), TOKENS.size());
        ASSERT_FALSE(whole.state.empty());
        for (const std::vector<size_t> & sizes : {std::vector<size_t>{3, 4}, std::vector<size_t>(TOKENS.size(), 1)}) {
            const run_out part = run(model.get(), TOKENS, sizes, s.n_vocab);
            EXPECT_LT(max_abs_diff(part.logits, whole.logits), 1e-4);
            EXPECT_LT(state_diff(part.state, whole.state), 1e-4);
        }
    }
}

// A token-shift count other than 1 (2 when the key is absent) is refused at load; the same file with
// the key at 1 loads.
TEST(ArchArwkv7, TokenShiftCountRefused) {
    model_dir dir;
    for (int count : {-1, 2, 0}) {
        SCOPED_TRACE(count);
        arwkv7_spec s;
        s.shift_count = count;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(arwkv7_file(s), dir, "arwkv7-shift", &log), nullptr);
        EXPECT_NE(log.find("arwkv7: token_shift_count must be 1"), std::string::npos) << log;
    }
    arwkv7_spec s;
    EXPECT_NE(load_arch_fixture_quiet(arwkv7_file(s), dir, "arwkv7-shift-1"), nullptr);
}
