// sensenova_u1: three rotary sections per head (temporal half with the context's base, height and
// width quarters with the spatial base), each half of a head RMS-normed on its own before the
// rotation, against a scalar reference for text and for embedding rows with spatial positions;
// batch splits; the position input's writes; the head-size rules.
#include "arch-split-check.h"
#include "models/vision/vision.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Shared by snu_file and ref_snu, so the written model and the reference agree on every size. The
// head size is a field of its own here and is not derived from n_embd / n_head; the default 2 * 16
// merely happens to equal n_embd.
struct snu_spec {
    uint32_t n_embd = 32;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t head_dim = 16;
    uint32_t value_length = 0;   // written (unequal) when nonzero
    uint32_t n_layer = 2;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // Far from the temporal base of 10000, so a section rotated with the wrong base shows up in
    // the comparison.
    float base_spatial = 300.0f;
    float eps = 1e-5f;
};

arch_fixture snu_file(const snu_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "sensenova_u1";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.key_length", s.head_dim);
    w.add_u32(a + ".attention.value_length", s.value_length != 0 ? s.value_length : s.head_dim);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    // Only the spatial base is written. The temporal base has no key here, so the 10000 used by
    // the reference relies on the default that applies when it is absent.
    w.add_f32(a + ".rope.freq_base_spatial", s.base_spatial);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.head_dim, nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Offsets reach 10 and layers are 20 apart, so no two tensors share a seed.
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        // The V width follows value_length, so in the unequal case tensor and metadata agree with
        // each other and the head-size rule is the only thing broken.
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * (s.value_length != 0 ? s.value_length : hd)}, ie, 0.0f,
                        seed + 3);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_k_norm.weight", {hd}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, p + "attn_q_norm.weight", {hd}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 10);
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Each half of each head normed with its half of w, then the three rotary windows.
void norm_and_rope(vecd & x, size_t heads, size_t n, const std::vector<float> & w, const int32_t * p, double base_t,
                   double base_s, double eps) {
    // Works in place on the joined heads of one row, n values each. Both halves are normed before
    // anything is rotated, and each has its own RMS, so large temporal values do not shrink the
    // spatial half. All heads share the same n weights.
    for (size_t h = 0; h < heads; h++) {
        double * v = &x[h * n];
        for (size_t half = 0; half < 2; half++) {
            // half * n / 2 is evaluated from the left: for n = 16 the halves are [0, 8) and [8,
            // 16), and the weights are cut at the same places.
            const vecd part(v + half * n / 2, v + (half + 1) * n / 2);
            const vecd r = ref_rms_norm(
                part, std::vector<float>(w.begin() + (long) (half * n / 2), w.begin() + (long) ((half + 1) * n / 2)),
                eps);
            std::copy(r.begin(), r.end(), v + half * n / 2);
        }
        // p holds {t, h, w}. Rotation works on pairs of values, so each quarter must have an even
        // length, which makes n a multiple of 8. A position of 0 rotates by nothing, so text rows
        // keep their spatial quarters as the norm left them.
        ref_rope(v, n / 2, p[0], base_t, true);
        ref_rope(v + n / 2, n / 4, p[1], base_s, true);
        ref_rope(v + n / 2 + n / 4, n / 4, p[2], base_s, true);
    }
}

// The model over rows x (token rows or given embeddings) with per-row positions {t, h, w}.
std::vector<vecd> ref_snu(const snu_spec & s, const arch_fixture & f, std::vector<vecd> x,
                          const std::vector<std::array<int32_t, 3>> & pos) {
    // x is taken by value and serves as the running state, so the caller's rows survive and can be
    // passed in again with other positions.
    const size_t n = x.size(), E = s.n_embd, hd = s.head_dim, nh = s.n_head, nkv = s.n_head_kv;
    std::vector<int32_t> tpos(n);
    for (size_t t = 0; t < n; t++) {
        // Attention is given the temporal position only; height and width act solely through the
        // rotation of Q and K.
        tpos[t] = pos[t][0];
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Filled for all rows first, because the loop after it overwrites x[t] while later rows
        // still need Q, K and V from this layer's input.
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd u = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), u);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), u);
            // Only Q and K are normed and rotated; V goes into the attention as projected.
            norm_and_rope(q[t], nh, hd, f.at(p + "attn_q_norm.weight"), pos[t].data(), 10000.0, s.base_spatial, s.eps);
            norm_and_rope(k[t], nkv, hd, f.at(p + "attn_k_norm.weight"), pos[t].data(), 10000.0, s.base_spatial, s.eps);
        }
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_gqa_attention(q, k, v, tpos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = silu(g[i]) * u[i];
            }
            // No norm follows the down projection: its result is added straight to the residual,
            // as is the attention output above.
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), a);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i];
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

// Six tokens, so the same list also fills the 2 x 3 grid of the embedding part.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Text (spatial sections 0) is split-invariant and equals the reference; embedding rows with
// their own temporal, height and width positions equal it too, for a head of 16 (windows 8 at 0,
// 4 at 8, 4 at 12) and of 128 (64 at 0, 32 at 64, 32 at 96).
TEST(ArchSensenovaU1, TextAndSpatialEmbeddingsAgainstReference) {
    real_kv_cache_class kv_class;
    model_dir dir;
    for (uint32_t hd : {16u, 128u}) {
        SCOPED_TRACE(hd);
        snu_spec s;
        s.head_dim = hd;
        // n_embd and n_head are chosen so that heads times head size equals the embedding width in
        // both cases: 2 * 16 = 32 and 1 * 128 = 128.
        s.n_embd = hd == 128 ? 128 : 32;
        s.n_head = hd == 128 ? 1 : 2;
        const arch_fixture f = snu_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "sensenova-u1-" + std::to_string(hd));
        ASSERT_NE(model, nullptr);
        // Four values per row although the reference uses three; the fourth is passed as 0 in p4
        // below.
        EXPECT_EQ(model->hparams.n_pos_per_embd(), 4u);
        std::vector<vecd> rows;
        std::vector<std::array<int32_t, 3>> text_pos;
        const std::vector<float> & te = f.at("token_embd.weight");
        for (size_t t = 0; t < TOKENS.size(); t++) {
            rows.emplace_back(te.begin() + (long) (TOKENS[t] * s.n_embd),
                              te.begin() + (long) ((TOKENS[t] + 1) * s.n_embd));
            text_pos.push_back({(int32_t) t, 0, 0});
        }
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_snu(s, f, rows, text_pos)), 1e-4);

        // embedding rows of a 2 x 3 grid at temporal position 0..5
        std::vector<std::array<int32_t, 3>> grid;
        std::vector<std::vector<float>> embd;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            // Row 4 becomes {4, 2, 3}. The offsets keep height and width away from 0, where a
            // rotation does nothing, and make them differ in every row but t = 3, so exchanging
            // the two sections would change the result.
            grid.push_back({(int32_t) t, (int32_t) (t / 3) + 1, (int32_t) (t % 3) + 2});
            embd.emplace_back(rows[t].begin(), rows[t].end());
            for (float & e : embd.back()) {
                // Halving makes these rows differ from the token table, so a run that looked up
                // tokens instead of reading the given rows would not match.
                e *= 0.5f;
            }
        }
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (size_t t = 0; t < embd.size(); t++) {
            // The returned index is what the position and output calls below need, so the row must
            // be added first. embd is not modified between here and tarn_process, so the pointer
            // passed stays valid throughout.
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {embd[t].data(), 1, embd[t].size()});
            ASSERT_GE(idx, 0);
            const tarn_pos p4[4] = {grid[t][0], grid[t][1], grid[t][2], 0};
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, p4));
            // Every row asks for output, because logits are read back for each index below.
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> out;
        for (size_t t = 0; t < embd.size(); t++) {
            const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            out.emplace_back(r, r + s.n_vocab);
        }
        std::vector<vecd> embd_d;
        for (const auto & e : embd) {
            // Widened from the halved floats themselves, so the reference starts from exactly the
            // values the model received.
            embd_d.emplace_back(e.begin(), e.end());
        }
        EXPECT_LT(max_abs_diff(out, ref_snu(s, f, embd_d, grid)), 1e-4);
        // the spatial sections are read: the same rows at text positions differ
        EXPECT_GT(max_abs_diff(out, ref_snu(s, f, embd_d, text_pos)), 1e-3);
    }
}

// The position input: text at 7, 8, 9 writes 7, 8, 9 and nine zeros; embedding rows keep their
// 4 x n_tokens values; a micro-batch without positions leaves the tensor unwritten.
TEST(ArchSensenovaU1, PositionInputWrites) {
    struct nabla_init_params ip = {4 * nabla_tensor_overhead(), nullptr, true};
    struct nabla_context * ctx = nabla_init(ip);
    ASSERT_NE(ctx, nullptr);
    llm_graph_input_pos_sensenova_u1 inp;
    EXPECT_EQ(inp.n_pos_per_embd, 4u);
    // 3 tokens times 4 position values.
    inp.pos = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 12);
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    // Each case first fills the tensor with -1, which occurs in none of the positions used, so an
    // entry that set_input leaves alone can be told from one it writes as 0.
    auto fill = [&](int32_t v) {
        std::vector<int32_t> s(12, v);
        nabla_backend_tensor_set(inp.pos, s.data(), 0, sizeof(int32_t) * 12);
    };
    auto read = [&]() {
        std::vector<int32_t> s(12);
        nabla_backend_tensor_get(inp.pos, s.data(), 0, sizeof(int32_t) * 12);
        return s;
    };
    tarn_token tokens[3] = {5, 6, 7};
    // Values are grouped by section, not by token: entry s * 3 + i is section s of token i. The
    // token entries repeat 7, 8, 9 in the height and width sections, so the expected zeros there
    // must come from set_input and not from a plain copy.
    tarn_pos text_pos[12] = {7, 8, 9, 7, 8, 9, 7, 8, 9, 0, 0, 0};   // as the batch fills token entries
    tarn_ubatch ub;
    ub.n_tokens = 3;
    ub.n_pos = 4;
    ub.token = tokens;
    ub.pos = text_pos;
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), (std::vector<int32_t>{7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    tarn_pos embd_pos[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // A null token pointer is what marks the micro-batch as embedding rows. The twelve values are
    // all different, so any reordering or zeroing would show.
    ub.token = nullptr;
    ub.pos = embd_pos;
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), (std::vector<int32_t>(embd_pos, embd_pos + 12)));

    ub.pos = nullptr;
    // The sentinel must survive in all twelve entries, which proves that nothing was written, not
    // even zeros.
    fill(-1);
    inp.set_input(&ub);
    EXPECT_EQ(read(), std::vector<int32_t>(12, -1));
    nabla_backend_buffer_free(buf);
    nabla_free(ctx);
}

// Head sizes: 130 (not a multiple of four) and unequal key and value sizes fail with the quoted
// text; 12 (odd quarters the rotary kernel cannot take) fails with its own text.
TEST(ArchSensenovaU1, HeadSizeRules) {
    model_dir dir;
    struct row {
        // A value of 0 means the same size as the head. n_embd is twice the head size in each row,
        // matching the default of two heads, so only the head-size rule is at stake.
        uint32_t head, value, n_embd;
        const char * error;
    };
    const row rows[] = {
        {130, 0, 260, "SenseNova U1 requires equal Q/K/V head sizes divisible by four"},
        {16, 8, 32, "SenseNova U1 requires equal Q/K/V head sizes divisible by four"},
        {12, 0, 24, "SenseNova U1 requires a head size divisible by eight for its rotary sections"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.head);
        snu_spec s;
        // 130 leaves a remainder of 2 when divided by four. 12 passes that test, but its spatial
        // quarters would hold 3 values, which cannot be split into rotation pairs, hence the
        // separate message.
        s.head_dim = r.head;
        s.value_length = r.value;
        s.n_embd = r.n_embd;
        std::string errors;
        arch_model_ptr model;
        {
            tarn_log_capture log;
            model = load_arch_fixture(snu_file(s), dir, "sensenova-u1-bad");
            // Copied out while the capture still exists; the checks after the block search the
            // joined text, so it does not matter which line holds the message.
            for (const std::string & l : log.lines()) {
                errors += l;
            }
        }
        EXPECT_EQ(model, nullptr);
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
}
