// Architecture tests of the gemma family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

// Gemma, Gemma 2 and Gemma 3 against the scalar reference (sliding windows, soft caps, query
// scales, scaled inputs), with batch-split invariance and their load-time choices.
namespace gemma_tests {

namespace {

// The Gemma shape of a generation: GELU-gated block, scaled input, tied head, neox rope.
arch_desc gemma(const std::string & arch) {
    // Builds the descriptor that serves twice: make_arch_fixture writes a model file from it and
    // arch_reference computes the expected logits from it. A wrong flag here therefore shows up as
    // a mismatch between the loaded model and the reference, not as a load error.
    arch_desc s;
    s.arch = arch;
    s.gelu_gate = true;
    s.gelu_half = true;
    s.embd_scale = true;
    s.tied_output = true;
    s.neox = true;
    // gemma2 and gemma3 add a norm after the attention and after the feed-forward part; plain
    // gemma has neither, which TensorNames checks through the absence of attn_post_norm-0.
    if (arch != "gemma") {
        s.post_norms = true;
    }
    // These are the caps the reference applies when a case lists no cap keys. A case that wants
    // other caps has to change both the file key and these descriptor fields, as "gemma2 tight
    // caps" does.
    if (arch == "gemma2") {
        s.attn_softcap = 50.0f;
        s.final_softcap = 30.0f;
    }
    // Queries and keys get their own per-head norm only in this generation. No default final cap
    // is set, so a gemma3 case is uncapped unless it says otherwise.
    if (arch == "gemma3") {
        s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    }
    return s;
}

// A window of n_swa tokens on the layers of `pattern` (the last of each period dense).
void set_window(arch_desc & s, uint32_t n_swa, uint32_t pattern) {
    // Fills the descriptor only; the matching file keys are listed separately in u32_keys. One
    // flag is pushed per layer, so n_layer has to hold its final value before the call. With 4
    // layers and pattern 2 the flags are true, false, true, false; pattern 1 makes every layer
    // dense, and pattern 0 is not allowed because it is a divisor.
    s.n_swa = n_swa;
    s.swa_layer.clear();
    for (uint32_t il = 0; il < s.n_layer; il++) {
        s.swa_layer.push_back(il % pattern != pattern - 1);
    }
}

// One model to test: the descriptor plus the extra metadata keys its file needs. Key names are
// stored without the architecture prefix, which fixture_of adds. The descriptor and the keys must
// describe the same model, since the loader sees the keys and the reference sees the descriptor.
struct gemma_case {
    const char * label;
    arch_desc s;
    std::vector<std::pair<std::string, uint32_t>> u32_keys;
    std::vector<std::pair<std::string, float>> f32_keys;
};

// Starts from the file that the descriptor alone produces and appends the case's own keys, so
// "attention.sliding_window" of a gemma2 case becomes "gemma2.attention.sliding_window". Changing
// c.s after this call affects only the reference, a fact QueryScaleOfTheLargestModels relies on.
arch_fixture fixture_of(const gemma_case & c) {
    arch_fixture f = make_arch_fixture(c.s);
    for (const auto & k : c.u32_keys) {
        f.w.add_u32(c.s.arch + "." + k.first, k.second);
    }
    for (const auto & k : c.f32_keys) {
        f.w.add_f32(c.s.arch + "." + k.first, k.second);
    }
    return f;
}

// Each windowed or specially capped case states its setting twice, once as a file key and once in
// the descriptor. If only one side is edited, the comparison with the reference fails although the
// model code is unchanged.
std::vector<gemma_case> reference_cases() {
    std::vector<gemma_case> cases;
    cases.push_back({"gemma", gemma("gemma"), {}, {}});
    {
        // a window of 3 over an 8-token prompt on layers 0 and 2 (pattern 2)
        gemma_case c{"gemma2 window 3", gemma("gemma2"), {{"attention.sliding_window", 3}}, {}};
        // The layer count is set before set_window, which emits one flag per layer.
        c.s.n_layer = 4;
        set_window(c.s, 3, 2);
        cases.push_back(c);
    }
    {
        gemma_case c{"gemma2 tight caps",
                     gemma("gemma2"),
                     {{"attention.sliding_window", 3}},
                     {{"attn_logit_softcapping", 0.5f}, {"final_logit_softcapping", 4.0f}}};
        // The file's caps of 0.5 and 4 are far from the values 50 and 30 that gemma() sets, so the
        // model matches the reference only if it reads both keys.
        set_window(c.s, 3, 2);
        c.s.attn_softcap = 0.5f;
        c.s.final_softcap = 4.0f;
        cases.push_back(c);
    }
    {
        // The pattern key is needed here: without it gemma3 loads with a period of 6, as
        // WindowLayoutsAndRopeBases shows, and all four layers would be windowed instead of just
        // layers 0 and 2.
        gemma_case c{"gemma3 window 3",
                     gemma("gemma3"),
                     {{"attention.sliding_window", 3}, {"attention.sliding_window_pattern", 2}},
                     {}};
        c.s.n_layer = 4;
        set_window(c.s, 3, 2);
        cases.push_back(c);
    }
    // With no keys at all, the loader has to end up with neither a window nor a final cap for
    // gemma3, or the logits leave the reference.
    cases.push_back({"gemma3 without window or cap", gemma("gemma3"), {}, {}});
    {
        gemma_case c{"gemma3 capped", gemma("gemma3"), {}, {{"final_logit_softcapping", 4.0f}}};
        c.s.final_softcap = 4.0f;
        cases.push_back(c);
    }
    return cases;
}

// Eight ids, the length that the literal 8 in positions_from(0, 8) below counts on. The largest id
// is 57, so these tokens only suit a vocabulary of at least 58 entries; the tests with 32 entries
// bring their own list.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree; Gemma 2's
// logits stay inside its cap.
TEST(ArchGemma, ReferenceAndBatchSplitInvariance) {
    // For each case the file is written and loaded, the tokens are decoded under several batch
    // splits, and the resulting rows are compared with the reference built from the same weights.
    // A second, altered reference then shows that the comparison can tell the features apart.
    model_dir dir;
    for (const gemma_case & c : reference_cases()) {
        SCOPED_TRACE(c.label);
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, c.s.arch);
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, c.s.n_vocab);
        // The row count is asserted before any comparison, so a failed decode stops the test here
        // instead of letting max_abs_diff work on lists of different lengths.
        ASSERT_EQ(rows.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(c.s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(rows, ref.logits), 1e-4);
        // A final cap of 0 means none. Otherwise cap * tanh(x / cap) keeps each logit below the
        // cap in size, for example within 4 for the tight gemma2 case.
        if (c.s.final_softcap != 0.0f) {
            for (const auto & row : rows) {
                for (float x : row) {
                    EXPECT_LT(std::fabs(x), c.s.final_softcap);
                }
            }
        }
        // Only cases that have something to switch off are contrasted: both gemma2 cases, and the
        // gemma3 cases without a window, where the final cap is the feature under test.
        if (c.s.arch == "gemma2" || (c.s.arch == "gemma3" && c.s.n_swa == 0)) {
            // the window and the caps matter: the reference without them differs
            arch_desc plain = c.s;
            // Window and caps are removed together, so the contrast shows that as a group they
            // change the logits; it does not separate the effect of one from another.
            plain.n_swa = 0;
            plain.final_softcap = 0.0f;
            plain.attn_softcap = 0.0f;
            // These gemma3 cases have no window, and one has no cap either, so stripping features
            // could leave the reference unchanged and the contrast below would fail. Flipping the
            // cap avoids that: the uncapped case is compared with a cap of 4, the capped one with
            // none.
            if (c.s.arch == "gemma3") {
                plain.final_softcap = c.s.final_softcap == 0.0f ? 4.0f : 0.0f;
            }
            // The required gap of 1e-3 is ten times the 1e-4 allowed for a match, so one result
            // cannot satisfy both by a small drift.
            EXPECT_GT(max_abs_diff(rows, arch_reference(plain, f).run(TOKENS, positions_from(0, 8)).logits), 1e-3);
        }
    }
}

// A batch mixing token rows and embedding rows: Gemma 2 scales both by sqrt(n_embd), Gemma 3 only
// the token rows.
TEST(ArchGemma, MixedBatchScalesByGeneration) {
    // One batch holds token 7, an embedding row and token 12. Whether the middle row is multiplied
    // by sqrt(n_embd) is the only thing that differs between the two reference runs at the end.
    model_dir dir;
    for (const char * arch : {"gemma2", "gemma3"}) {
        SCOPED_TRACE(arch);
        // No window is given to the reference. The gemma2 file then loads with its default window
        // of 4096, which three tokens cannot exceed, so both sides still agree.
        const gemma_case c{arch, gemma(arch), {}, {}};
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, arch);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const size_t E = c.s.n_embd;
        // The values lie between -0.4 and 0.4: (k * 13) % 17 runs from 0 to 16, so k = 0 gives
        // -0.4 and k = 1 gives 0.05 * 13 - 0.4 = 0.25. They depend only on k and are the same on
        // each run.
        std::vector<float> row(E);
        for (size_t k = 0; k < E; k++) {
            row[k] = 0.05f * (float) ((k * 13) % 17) - 0.4f;
        }
        // The id 0 in the middle is a filler that keeps the list as long as the batch; the batch
        // never receives it, and the reference takes embd_rows[1] for that entry.
        const std::vector<int32_t> toks = {7, 0, 12};   // entry 1 is the embedding row
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (int i = 0; i < 3; i++) {
            const int32_t idx = i == 1 ? tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E})
                                       : tarn_batch_ext_add_token(b.get(), 0, toks[i]);
            // The batch index has to equal i because the logits are later fetched by i and the
            // reference keys its embedding row by the same number.
            ASSERT_EQ(idx, i);
            const tarn_pos p = i;
            ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
            // All three entries are marked as outputs since each of their logit rows is read
            // below.
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
        std::vector<std::vector<float>> got;
        for (int i = 0; i < 3; i++) {
            const float * l = tarn_get_logits_ith(ctx.get(), i);
            ASSERT_NE(l, nullptr);
            // Copies the n_vocab floats into a vector, so the comparison does not hold on to a
            // pointer into the context.
            got.emplace_back(l, l + c.s.n_vocab);
        }
        arch_reference ref(c.s, f);
        ref.embd_rows[1] = row;
        // True for gemma2 alone: the reference then scales the embedding row just as it scales the
        // token rows.
        ref.scale_embd_rows = std::string(arch) == "gemma2";
        EXPECT_LT(max_abs_diff(got, ref.run(toks, positions_from(0, 3)).logits), 1e-4);
        // The opposite setting must miss by more than 1e-3, which proves that the chosen row
        // values make the scaling visible in the logits.
        ref.scale_embd_rows = !ref.scale_embd_rows;
        EXPECT_GT(max_abs_diff(got, ref.run(toks, positions_from(0, 3)).logits), 1e-3);
    }
}

// The "27B" layer counts scale queries by 1 / sqrt(n_embd / n_head) with integer division; other
// counts by the head size. The 46-layer file runs and equals the reference with that scale.
TEST(ArchGemma, QueryScaleOfTheLargestModels) {
    // Every row checks the type label and the stored query scale at load time; only the 46-layer
    // file is also decoded and compared with the reference.
    model_dir dir;
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * type;
        // True when the scale must come from n_embd / n_head, false when it must come from the
        // head size.
        bool by_width;
        bool run;
    };
    // The layer count alone selects the label and the scale here, since all files share the same
    // widths. The 5-layer file stands for a count that has no size label.
    const row rows[] = {
        {"gemma2", 46, "27B", true, true},  {"gemma2", 42, "9B", false, false}, {"gemma3", 62, "27B", true, false},
        {"gemma3", 26, "1B", false, false}, {"gemma3", 5, "?B", false, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        gemma_case c{r.arch, gemma(r.arch), {}, {}};
        // The widths are set so that the two candidate scales differ: 24 / 2 = 12 gives 0.2887,
        // while the explicit head size 8 gives 0.3536. With equal values the test could not tell
        // which rule the loader used.
        c.s.n_layer = r.n_layer;
        c.s.n_embd = 24;
        c.s.n_head = 2;
        c.s.n_head_kv = 1;
        c.s.head_dim_all = 8;   // n_embd / n_head is 12
        c.s.n_ff = 16;
        c.s.n_vocab = 32;
        // The file is written before q_scale and the window are put into the descriptor, so the
        // loader has to find both by itself from the layer count and its defaults.
        const arch_fixture f = fixture_of(c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code(r.type));
        const float want = r.by_width ? 1.0f / std::sqrt(12.0f) : 1.0f / std::sqrt(8.0f);
        EXPECT_FLOAT_EQ(model->hparams.f_attention_scale, want);
        if (r.run) {
            // From here on the descriptor feeds only the reference. The 4096 window with period 2
            // repeats what gemma2 loads by default; eight tokens never reach its edge.
            c.s.q_scale = 1.0 / std::sqrt(12.0);
            set_window(c.s, 4096, 2);
            arch_context_ptr ctx = make_arch_context(model.get());
            ASSERT_NE(ctx, nullptr);
            const std::vector<int32_t> toks = {4, 22, 9, 31, 0, 17, 13, 30};   // inside the 32-token vocabulary
            // The single split entry of 8 sends all tokens in one micro-batch.
            const auto got = decode_rows(ctx.get(), toks, {}, {toks.size()}, c.s.n_vocab);
            ASSERT_EQ(got.size(), toks.size());
            // 46 layers of half-precision GELU rounding leave more than the usual tolerance, so the
            // head-size scale must be far further off than the width scale
            const double right = max_abs_diff(got, arch_reference(c.s, f).run(toks, positions_from(0, 8)).logits);
            // Same weights, tokens and window, with only the query scale changed, so the
            // difference between the two distances comes from the scale alone.
            c.s.q_scale = 1.0 / std::sqrt(8.0);
            const double wrong = max_abs_diff(got, arch_reference(c.s, f).run(toks, positions_from(0, 8)).logits);
            EXPECT_LT(right, 1e-2);
            // The bound is relative: if the correct scale is off by 0.002, the head-size scale has
            // to be off by more than 0.04.
            EXPECT_GT(wrong, 20 * right);
        }
    }
}

// Window layouts and rope bases as loaded: the last layer of each period is dense; Gemma 2 has a
// 4096 window by default and ropes its windowed layers with the full base; Gemma 3 without a
// window (absent or 0) has none and without its own base uses 10000.
TEST(ArchGemma, WindowLayoutsAndRopeBases) {
    // Only loaded hyperparameters are compared; nothing is decoded. Each row names the key value
    // to write and the window, type, period and rope base expected after loading.
    model_dir dir;
    struct row {
        const char * arch;
        // Signed so that "key absent" (-1) stays distinct from a key that is written with the
        // value 0; both must lead to no window for gemma3.
        int window;   // -1: key absent
        uint32_t n_swa;
        uint32_t type;
        uint32_t period;   // 0: no windowed layer
        float swa_base;
    };
    const row rows[] = {
        {"gemma2", -1, 4096, TARN_SWA_TYPE_STANDARD, 2, 20000.0f},
        {"gemma2", 512, 512, TARN_SWA_TYPE_STANDARD, 2, 20000.0f},
        {"gemma3", 512, 512, TARN_SWA_TYPE_STANDARD, 6, 10000.0f},
        {"gemma3", 0, 0, TARN_SWA_TYPE_NONE, 0, 10000.0f},
        {"gemma3", -1, 0, TARN_SWA_TYPE_NONE, 0, 10000.0f},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.arch) + " window " + std::to_string(r.window));
        gemma_case c{r.arch, gemma(r.arch), {}, {}};
        // Twelve layers cover two whole periods of 6, so the repeat of the pattern is checked too:
        // the dense layers are 5 and 11 for gemma3, and every odd layer for gemma2.
        c.s.n_layer = 12;
        // A full base other than 10000 is needed to tell the two rules apart: windowed gemma2
        // layers must inherit 20000, while gemma3 must fall back to 10000.
        c.s.freq_base = 20000.0f;
        if (r.window >= 0) {
            c.u32_keys.push_back({"attention.sliding_window", (uint32_t) r.window});
        }
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, r.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.n_swa, r.n_swa);
        EXPECT_EQ((uint32_t) model->hparams.swa_type, r.type);
        for (uint32_t il = 0; il < 12; il++) {
            // The test for period 0 has to come first, as it keeps the modulo from dividing by
            // zero. For period 6, layers 0 to 4 are windowed and layer 5 is not.
            const bool windowed = r.period != 0 && il % r.period != r.period - 1;
            EXPECT_EQ(model->hparams.is_swa(il), windowed) << il;
        }
        EXPECT_EQ(model->hparams.freq_base_swa, r.swa_base);
    }
}

// Gemma 2 names its post-FFN norm without a layer index, Gemma 3 with one; Gemma's queries are
// scaled under their own name.
TEST(ArchGemma, TensorNames) {
    // Runs one decode with a logger attached and then looks up which tensor names appeared. The
    // names tell the generations apart, so renaming a tensor in a model graph breaks this test
    // even when the logits stay the same.
    model_dir dir;
    for (const char * arch : {"gemma", "gemma2", "gemma3"}) {
        SCOPED_TRACE(arch);
        const gemma_case c{arch, gemma(arch), {}, {}};
        arch_model_ptr model = load_arch_fixture_quiet(fixture_of(c), dir, arch);
        ASSERT_NE(model, nullptr);
        // Declared before the context that uses its options, so it is destroyed after that
        // context.
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, c.s.n_vocab).size(), TOKENS.size());
        const std::string a = arch;
        EXPECT_EQ(log.names.count("ffn_post_norm"), a == "gemma2" ? 1u : 0u);
        // Layer 1 is looked up, so the name has to carry the index of a layer other than the
        // first.
        EXPECT_EQ(log.names.count("ffn_post_norm-1"), a == "gemma3" ? 1u : 0u);
        EXPECT_EQ(log.names.count("Qcur_scaled-0"), a == "gemma" ? 1u : 0u);
        EXPECT_EQ(log.names.count("attn_post_norm-0"), a == "gemma" ? 0u : 1u);
        EXPECT_EQ(log.names.count("Kcur_normed-0"), a == "gemma3" ? 1u : 0u);
        // All three generations scale their input, hence no condition on the architecture.
        EXPECT_EQ(log.names.count("inp_scaled"), 1u);
    }
}

}   // namespace gemma_tests

// The Gemma text encoders: gemma-embedding's pooled vector (with and without the dense
// projections) against a scalar reference, the reach of its centred windows and full layers in
// a long batch, the load checks, and gemma-embedding2's head-size checks and output-row selection.
namespace gemma_embedding_tests {

namespace {

// Describes a small encoder file. enc_file turns it into keys and weights, ref_encoder computes
// the expected embeddings from the same values, and the tests change single fields. Most metadata
// and tensor shapes follow from it together, except for the fields that exist to write a
// deliberately mismatched key.
struct enc_spec {
    std::string arch = "gemma-embedding";
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    // The full width of a centred window: the reference lets a token see n_swa / 2 positions to
    // each side, so 4 means two tokens before and two after.
    uint32_t n_swa = 4;
    // The length of this list is also the layer count that enc_file writes and ref_encoder loops
    // over.
    std::vector<bool> swa = {true, false, true};   // per layer: windowed
    uint32_t dense = 0;                            // width between dense_2 and dense_3; 0: none
    // Writes only the key, with no dense tensors, so that LoadChecks can state an input width that
    // differs from n_embd.
    uint32_t dense_2_in = 0;                       // written when not 0
    uint32_t n_embd_per_layer = 4;                 // gemma-embedding2
    // These reach the file only for gemma-embedding2 and only as keys; the tensors are sized by
    // head_dim(). The two swa lengths are written as a pair, decided by key_length_swa alone, and
    // 0 leaves both out.
    uint32_t key_length = 8, value_length = 8, key_length_swa = 0, value_length_swa = 0;
    float eps = 1e-6f;
    // The default -1 equals no layer index, so no layer is muted.
    int mute_attn_layer = -1;   // this layer's attention output is zero: it mixes no tokens
    // With 16 / 2 this is 8, the same as the default key_length and value_length. Changing n_embd
    // or n_head without those two would make keys and tensor shapes disagree in a gemma-embedding2
    // file.
    uint32_t head_dim() const { return n_embd / n_head; }
};

std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

// Writes the metadata first, then the vocabulary and the weights, all derived from the spec.
// Weights are also readable through f.at, which is how the reference gets exactly the numbers the
// model loads.
arch_fixture enc_file(const enc_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string & a = s.arch;
    const bool v2 = a == "gemma-embedding2";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", (uint32_t) s.swa.size());
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_u32(a + ".attention.sliding_window", s.n_swa);
    // The pattern is stored as one flag per layer here, not as a period, which is what lets the
    // tests choose any mix such as {true, false}.
    w.add_arr(a + ".attention.sliding_window_pattern", s.swa);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    if (v2) {
        w.add_u32(a + ".embedding_length_per_layer_input", s.n_embd_per_layer);
        w.add_u32(a + ".attention.key_length", s.key_length);
        w.add_u32(a + ".attention.value_length", s.value_length);
        if (s.key_length_swa != 0) {
            w.add_u32(a + ".attention.key_length_swa", s.key_length_swa);
            w.add_u32(a + ".attention.value_length_swa", s.value_length_swa);
        }
    }
    // The two projections go from n_embd to the dense width and back, for example 16 to 24 to 16,
    // so the pooled vector keeps its length.
    if (s.dense != 0) {
        w.add_u32(a + ".dense_2_feat_in", s.n_embd);
        w.add_u32(a + ".dense_2_feat_out", s.dense);
        w.add_u32(a + ".dense_3_feat_in", s.dense);
        w.add_u32(a + ".dense_3_feat_out", s.n_embd);
    }
    // LoadChecks uses this with dense left at 0, so the key is written once, with 17 against an
    // embedding length of 16.
    if (s.dense_2_in != 0) {
        w.add_u32(a + ".dense_2_feat_in", s.dense_2_in);
    }
    add_test_vocab(w, s.n_vocab);

    const int64_t E = s.n_embd, F = s.n_ff, D = s.head_dim(), H = s.n_head, HK = s.n_head_kv;
    // Weights that map from n inputs are scaled by about 1 / sqrt(n), here 1 / sqrt(16) = 0.25, so
    // that values neither blow up nor fade as they pass through the layers.
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 0.5f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 2);
    if (s.dense != 0) {
        add_arch_weight(f, "dense_2.weight", {E, s.dense}, ie, 0.0f, 3);
        add_arch_weight(f, "dense_3.weight", {s.dense, E}, 1.0f / std::sqrt((float) s.dense), 0.0f, 4);
    }
    const int64_t P = s.n_embd_per_layer, L = (int64_t) s.swa.size();
    if (v2) {
        // A single matrix produces the inputs of all layers at once: with 3 layers of width 4 it
        // has 12 outputs, and ref_encoder takes layer l from positions l * P up to (l + 1) * P.
        add_arch_weight(f, "per_layer_model_proj.weight", {E, L * P}, ie, 0.0f, 5);
        add_arch_weight(f, "per_layer_proj_norm.weight", {P}, 0.25f, 1.0f, 6);
        // The final projection is square: it maps the hidden state to an embedding of the same
        // width, not to vocabulary scores.
        add_arch_weight(f, "output.weight", {E, E}, ie, 0.0f, 7);
    }
    for (uint32_t il = 0; il < s.swa.size(); il++) {
        // A stride of 40 leaves room for the offsets up to 16 used below, so no two tensors of
        // different layers share a seed, and 100 keeps them clear of the seeds 1 to 7 above.
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, D * H}, ie, 0.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_k.weight"), {E, D * HK}, ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {E, D * HK}, ie, 0.0f, seed + 3);
        // A zero output matrix makes the attention result zero. Its RMS norm stays zero because
        // eps keeps the divisor positive, so the layer passes on only the residual and its
        // per-token feed-forward part.
        const float wo_scale = (int) il == s.mute_attn_layer ? 0.0f : 1.0f / std::sqrt((float) (D * H));
        add_arch_weight(f, blk(il, "attn_output.weight"), {D * H, E}, wo_scale, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {D}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {D}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 8);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, F}, ie, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, F}, ie, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 12);
        if (v2) {
            add_arch_weight(f, blk(il, "inp_gate.weight"), {E, P}, ie, 0.0f, seed + 13);
            add_arch_weight(f, blk(il, "proj.weight"), {P, E}, 1.0f / std::sqrt((float) P), 0.0f, seed + 14);
            add_arch_weight(f, blk(il, "post_norm.weight"), {E}, 0.25f, 1.0f, seed + 15);
            add_arch_weight(f, blk(il, "layer_output_scale.weight"), {1}, 0.2f, 0.8f, seed + 16);
        }
    }
    return f;
}

// The tanh approximation of GELU. For x = 1 the inner term is about 0.834, its tanh about 0.682,
// and the result about 0.841.
double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
// The library evaluates GELU through a table indexed and filled in half precision.
double gelu(double x) { return round_to_half(gelu_tanh(round_to_half(x))); }

// Per-head RMS norm then NEOX rope at position p.
void norm_rope(std::vector<double> & v, size_t n_heads, size_t d, const std::vector<float> & w, double eps, int p) {
    // Each head is normed before it is rotated. Half-split pairing is used: for d = 8, element 0
    // turns with 4, 1 with 5, 2 with 6 and 3 with 7, at p times 1, 0.1, 0.01 and 0.001 radians.
    // Position 0 gives angle 0, so only the norm acts.
    for (size_t h = 0; h < n_heads; h++) {
        std::vector<double> part(v.begin() + (long) (h * d), v.begin() + (long) ((h + 1) * d));
        part = ref_rms_norm(part, w, eps);
        for (size_t i = 0; i < d / 2; i++) {
            const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) d);
            // Both inputs come from the copy in part, so writing the first half of v does not
            // disturb the value needed for the second half.
            const double a = part[i], b = part[i + d / 2];
            v[h * d + i] = a * std::cos(th) - b * std::sin(th);
            v[h * d + i + d / 2] = a * std::sin(th) + b * std::cos(th);
        }
    }
}

// Either encoder over one sequence: the embedding of every token (gemma-embedding: the normed
// hidden state; gemma-embedding2: its final projection).
std::vector<std::vector<double>> ref_encoder(const enc_spec & s, const arch_fixture & f,
                                             const std::vector<int32_t> & tokens) {
    // The pass runs layer by layer over all tokens: queries, keys and values first, then
    // attention, feed-forward and, for gemma-embedding2, the per-layer input. Work is in double
    // precision so that the model's own float error dominates the comparison.
    const bool v2 = s.arch == "gemma-embedding2";
    const size_t E = s.n_embd, D = s.head_dim(), H = s.n_head, HK = s.n_head_kv, T = tokens.size();
    const size_t P = s.n_embd_per_layer, L = s.swa.size();
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x(T);
    for (size_t t = 0; t < T; t++) {
        x[t].assign(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E));
        for (double & v : x[t]) {
            // Token embeddings are multiplied by sqrt(n_embd), which is 4 for the default width of
            // 16.
            v *= std::sqrt((double) E);
        }
    }
    // per token, the L per-layer inputs of width P
    std::vector<std::vector<std::vector<double>>> pl(T);
    // Runs for gemma-embedding2 only. The per-layer inputs come from the scaled embedding alone,
    // before any layer has changed it; there is no separate per-token table as in the Gemma 3n
    // reference.
    for (size_t t = 0; t < T && v2; t++) {
        std::vector<double> all = ref_matvec(f.at("per_layer_model_proj.weight"), x[t]);
        for (size_t l = 0; l < L; l++) {
            std::vector<double> part(all.begin() + (long) (l * P), all.begin() + (long) ((l + 1) * P));
            for (double & z : part) {
                z /= std::sqrt((double) E);
            }
            pl[t].push_back(ref_rms_norm(part, f.at("per_layer_proj_norm.weight"), s.eps));
        }
    }
    for (uint32_t il = 0; il < s.swa.size(); il++) {
        std::vector<std::vector<double>> q(T), k(T), v(T);
        // This loop has to finish before attention starts: there is no causal mask, so a token may
        // need the keys and values of tokens after it.
        for (size_t t = 0; t < T; t++) {
            const std::vector<double> h = ref_rms_norm(x[t], f.at(blk(il, "attn_norm.weight")), s.eps);
            q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h);
            k[t] = ref_matvec(f.at(blk(il, "attn_k.weight")), h);
            v[t] = ref_matvec(f.at(blk(il, "attn_v.weight")), h);
            norm_rope(q[t], H, D, f.at(blk(il, "attn_q_norm.weight")), s.eps, (int) t);
            norm_rope(k[t], HK, D, f.at(blk(il, "attn_k_norm.weight")), s.eps, (int) t);
            // Only gemma-embedding2 norms its values, per head and with unit weights. They are not
            // rotated, since position enters through the queries and keys.
            for (size_t h = 0; h < HK && v2; h++) {
                std::vector<double> part(v[t].begin() + (long) (h * D), v[t].begin() + (long) ((h + 1) * D));
                part = ref_rms_norm(part, std::vector<float>(D, 1.0f), s.eps);
                std::copy(part.begin(), part.end(), v[t].begin() + (long) (h * D));
            }
        }
        std::vector<std::vector<double>> nx(T);
        for (size_t t = 0; t < T; t++) {
            std::vector<double> o(H * D, 0.0);
            for (size_t h = 0; h < H; h++) {
                // Maps a query head to the key/value head it shares: with 2 heads and 1 key/value
                // head, both 0 / 2 and 1 / 2 give 0. H has to be a multiple of HK.
                const size_t g = h / (H / HK);
                // Positions outside the window keep a score of minus infinity, which the
                // exponential below turns into a weight of exactly 0.
                std::vector<double> sc(T, -INFINITY);
                double mx = -INFINITY;
                for (size_t j = 0; j < T; j++) {
                    // The distance is signed because j may lie after t. With n_swa 4 the allowed
                    // range is -2 to 2, both ends included.
                    const long dist = (long) t - (long) j;
                    if (s.swa[il] && (dist < -(long) (s.n_swa / 2) || dist > (long) (s.n_swa / 2))) {
                        continue;
                    }
                    double d = 0.0;
                    for (size_t e = 0; e < D; e++) {
                        d += q[t][h * D + e] * k[j][g * D + e];
                    }
                    // gemma-embedding2 uses the raw dot product, while gemma-embedding divides by
                    // the square root of the head size, about 2.83 for 8.
                    sc[j] = v2 ? d : d / std::sqrt((double) D);
                    mx = std::max(mx, sc[j]);
                }
                double sum = 0.0;
                for (double & z : sc) {
                    // Subtracting the largest score keeps every exponential at or below 1 and
                    // leaves the ratios unchanged. The maximum is finite since a token is within
                    // its own window.
                    z = std::exp(z - mx);
                    sum += z;
                }
                for (size_t j = 0; j < T; j++) {
                    for (size_t e = 0; e < D; e++) {
                        o[h * D + e] += sc[j] / sum * v[j][g * D + e];
                    }
                }
            }
            // The norm is applied to the attention output before the residual x[t] is added, so
            // the residual itself stays unnormed. The feed-forward part below follows the same
            // order.
            std::vector<double> a = ref_rms_norm(ref_matvec(f.at(blk(il, "attn_output.weight")), o),
                                                 f.at(blk(il, "post_attention_norm.weight")), s.eps);
            for (size_t e = 0; e < E; e++) {
                a[e] += x[t][e];
            }
            const std::vector<double> hn = ref_rms_norm(a, f.at(blk(il, "ffn_norm.weight")), s.eps);
            const std::vector<double> gt = ref_matvec(f.at(blk(il, "ffn_gate.weight")), hn);
            const std::vector<double> up = ref_matvec(f.at(blk(il, "ffn_up.weight")), hn);
            std::vector<double> mid(gt.size());
            for (size_t i = 0; i < mid.size(); i++) {
                // The GELU branch gates the plain branch element by element. gelu includes the
                // half-precision rounding of the library, without which the tight tolerances would
                // not hold.
                mid[i] = gelu(gt[i]) * up[i];
            }
            std::vector<double> y = ref_rms_norm(ref_matvec(f.at(blk(il, "ffn_down.weight")), mid),
                                                 f.at(blk(il, "post_ffw_norm.weight")), s.eps);
            for (size_t e = 0; e < E; e++) {
                y[e] += a[e];
            }
            if (v2) {
                // The finished hidden state is reduced to width P, gated by this layer's own
                // input, projected back to E, normed and added. The sum, not just the new part, is
                // then multiplied by the layer's output scale.
                std::vector<double> g = ref_matvec(f.at(blk(il, "inp_gate.weight")), y);
                for (size_t i = 0; i < P; i++) {
                    g[i] = gelu(g[i]) * pl[t][il][i];
                }
                const std::vector<double> u =
                    ref_rms_norm(ref_matvec(f.at(blk(il, "proj.weight")), g), f.at(blk(il, "post_norm.weight")), s.eps);
                const double sc_out = f.at(blk(il, "layer_output_scale.weight"))[0];
                for (size_t e = 0; e < E; e++) {
                    y[e] = (y[e] + u[e]) * sc_out;
                }
            }
            nx[t] = y;
        }
        // The new states replace the old ones only after the last token is done, so each layer
        // works on the output of the one before.
        x = nx;
    }
    for (auto & r : x) {
        r = ref_rms_norm(r, f.at("output_norm.weight"), s.eps);
        if (v2) {
            r = ref_matvec(f.at("output.weight"), r);
        }
    }
    return x;
}

// Batch and micro-batch are as large as the context, so a sequence that fits is processed in one
// piece. An encoder needs this because tokens attend to later positions too. The tests pass
// pooling 1 for the mean-pooled vector and 0 to read one embedding per token.
arch_context_ptr make_enc_context(tarn_model * model, uint32_t n_ctx, int32_t pooling) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = n_ctx;
    p.n_batch = n_ctx;
    p.n_ubatch = n_ctx;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.embeddings = true;
    p.pooling_type = pooling;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// One batch of the tokens on sequence 0; `outputs` marks the rows wanted (all when empty).
bool run(tarn_context * ctx, const std::vector<int32_t> & tokens, const std::vector<bool> & outputs = {}) {
    // Positions start at 0 on each call, and several tests call this repeatedly on one context
    // with changed tokens. A non-empty outputs list has to be as long as tokens, as it is indexed
    // by token.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, outputs.empty() || outputs[i]);
    }
    return tarn_process(ctx, 1, b.get()) == 0;
}

// Returns a copy, so a row kept from one run can be compared with a later run on the same context.
// A missing row comes back as an empty vector, which callers detect by its size.
std::vector<float> row(tarn_context * ctx, int32_t i, size_t n) {
    const float * r = tarn_get_embeddings_ith(ctx, i);
    return r != nullptr ? std::vector<float>(r, r + n) : std::vector<float>();
}

// All ids are below 32, the vocabulary size of enc_spec. Ten tokens are more than the default
// window of 4 covers, so windowed and full layers give different results.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9, 14, 5, 27};

// Expects the load to fail and returns the captured log lines joined without separators. Callers
// search it for a phrase, so a message has to stand within one line to be found reliably.
std::string load_errors(const arch_fixture & f, const model_dir & dir, const std::string & name) {
    tarn_log_capture log;
    std::string errors;
    EXPECT_EQ(load_arch_fixture(f, dir, name), nullptr);
    for (const std::string & l : log.lines()) {
        errors += l;
    }
    return errors;
}

}   // namespace

// Mean-pooled vector against the reference: with dense_2 and dense_3 it passes through both,
// without them it is the pooled hidden state itself.
TEST(ArchGemmaEmbedding, PooledAgainstReference) {
    model_dir dir;
    // The width 24 differs from n_embd = 16, so swapping or transposing the two dense tensors
    // could not go unnoticed.
    for (uint32_t dense : {0u, 24u}) {
        SCOPED_TRACE(dense);
        enc_spec s;
        s.dense = dense;
        const arch_fixture f = enc_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, "enc" + std::to_string(dense));
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_enc_context(model.get(), 64, 1);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(run(ctx.get(), TOKENS));
        const std::vector<std::vector<double>> hid = ref_encoder(s, f, TOKENS);
        // The mean is taken over the final normed states of all ten tokens, and the dense
        // projections follow after pooling. The expected value would have to change if either step
        // moved.
        std::vector<double> pooled(s.n_embd, 0.0);
        for (const auto & r : hid) {
            for (size_t e = 0; e < s.n_embd; e++) {
                pooled[e] += r[e] / (double) hid.size();
            }
        }
        if (dense != 0) {
            pooled = ref_matvec(f.at("dense_3.weight"), ref_matvec(f.at("dense_2.weight"), pooled));
        }
        // The pooled result belongs to the sequence and is fetched by sequence id 0, not by token
        // index.
        const float * got = tarn_get_embeddings_seq(ctx.get(), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_LT(max_abs_diff({std::vector<float>(got, got + s.n_embd)}, {pooled}), 1e-4);
    }
}

// 1300 tokens, n_swa 512: in a windowed layer position 1000 sees exactly 744..1256 and position 0
// does not see the last token; in a full layer every token sees every other.
TEST(ArchGemmaEmbedding, CentredWindowAndFullLayers) {
    model_dir dir;
    // A fixed token sequence: 7 and 32 share no factor, so all 32 ids appear in turn and repeat
    // every 32 positions.
    std::vector<int32_t> base(1300);
    for (size_t i = 0; i < base.size(); i++) {
        base[i] = (int32_t) ((i * 7 + 3) % 32);
    }
    for (bool windowed : {true, false}) {
        SCOPED_TRACE(windowed);
        enc_spec s;
        // Half of 512 is 256, which gives position 1000 the range 744 to 1256 that the probes test
        // at both ends.
        s.n_swa = 512;
        // the second layer, of the other kind, only transforms each token on its own, so the
        // reach probed is the first layer's
        s.swa = {windowed, !windowed};
        // Only layer 1 is muted. If it mixed tokens as well, a change outside the first layer's
        // window could still reach the watched row through it.
        s.mute_attn_layer = 1;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(enc_file(s), dir, windowed ? "win" : "full");
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_enc_context(model.get(), 1536, 0);
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(run(ctx.get(), base));
        // The two baseline rows are copied out before the context is reused for the changed
        // sequences.
        const std::vector<float> r1000 = row(ctx.get(), 1000, s.n_embd);
        const std::vector<float> r0 = row(ctx.get(), 0, s.n_embd);
        // A probe changes one token and looks at one output row; seen_windowed tells whether the
        // change should reach that row when the first layer is windowed.
        struct probe {
            size_t changed;
            int32_t watched;
            bool seen_windowed;
        };
        // Positions 743 and 1257 are 257 away from 1000 and must have no effect, while 744 and
        // 1256 are exactly 256 away and must have one. The last probe covers the start of the
        // sequence, with 1299 far outside the window of position 0.
        for (const probe & p : {probe{743, 1000, false}, probe{744, 1000, true}, probe{1256, 1000, true},
                                probe{1257, 1000, false}, probe{1299, 0, false}}) {
            std::vector<int32_t> t = base;
            // Adding 5 modulo 32 always yields a different id that is still inside the vocabulary.
            t[p.changed] = (t[p.changed] + 5) % 32;
            ASSERT_TRUE(run(ctx.get(), t));
            const std::vector<float> r = row(ctx.get(), p.watched, s.n_embd);
            const double d = max_abs_diff({r}, {p.watched == 1000 ? r1000 : r0});
            // In the full layer every probe must be seen, whatever its windowed expectation says.
            if (!windowed || p.seen_windowed) {
                // The threshold is tiny because one changed token among 1300 may shift the row
                // only slightly; any real influence counts.
                EXPECT_GT(d, 1e-7) << p.changed;
            } else {
                // Exact equality is meant: a token outside the window has weight 0, so the watched
                // row must come out with identical bits.
                EXPECT_EQ(d, 0.0) << p.changed;
            }
        }
    }
}

TEST(ArchGemmaEmbedding, LoadChecks) {
    model_dir dir;
    {
        enc_spec s;
        // Any value other than n_embd triggers the check; this one is 17 against 16.
        s.dense_2_in = s.n_embd + 1;
        const std::string e = load_errors(enc_file(s), dir, "dense-in");
        EXPECT_NE(e.find("dense_2_feat_in must be equal to n_embd"), std::string::npos) << e;
    }
    {
        // a dense_2 tensor of another width than the keys give is a wrong shape
        enc_spec s;
        // enc_file writes both tensors for a width of 24. The key is then set to 20, so the shape
        // expected from the keys no longer fits the tensor. Only a failed load with some logged
        // text is required, not a certain message.
        s.dense = 24;
        arch_fixture f = enc_file(s);
        f.w.add_u32("gemma-embedding.dense_2_feat_out", 20);
        EXPECT_FALSE(load_errors(f, dir, "dense-shape").empty());
    }
    // gemma-embedding2: the layer-0 head sizes are checked first, then the windowed ones
    struct row_t {
        // Key and value head sizes for the full layers, then the same pair for the windowed ones.
        uint32_t k, v, ks, vs;
        const char * message;
    };
    // In the first row both pairs are unequal, 8 against 6, and the message about the first pair
    // must appear, which fixes the order of the checks. The second row has an unequal windowed
    // pair only.
    for (const row_t & r : {row_t{8, 6, 8, 6, "EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v"},
                            row_t{8, 8, 8, 6, "EmbeddingGemma2 requires n_embd_head_k_swa == n_embd_head_v_swa"}}) {
        enc_spec s;
        s.arch = "gemma-embedding2";
        s.key_length = r.k;
        s.value_length = r.v;
        s.key_length_swa = r.ks;
        s.value_length_swa = r.vs;
        const std::string e = load_errors(enc_file(s), dir, "heads");
        EXPECT_NE(e.find(r.message), std::string::npos) << e;
    }
}

// gemma-embedding2 equals the reference per token; with only some output rows the per-layer
// slice is reduced with the hidden state and the rows equal those of an all-rows run; the last
// token reaches the first row.
TEST(ArchGemmaEmbedding, SecondGenerationOutputRows) {
    // Three runs on one context: all rows against the reference, two selected rows against the
    // first run, and a changed last token to show that attention looks ahead.
    model_dir dir;
    enc_spec s;
    s.arch = "gemma-embedding2";
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(enc_file(s), dir, "v2");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_enc_context(model.get(), 64, 0);
    ASSERT_NE(ctx, nullptr);
    // Builds the file contents a second time from the same spec and seeds, giving the reference
    // the weights the model was loaded with.
    const arch_fixture f = enc_file(s);
    ASSERT_TRUE(run(ctx.get(), TOKENS));
    std::vector<std::vector<float>> all;
    for (int32_t i = 0; i < (int32_t) TOKENS.size(); i++) {
        all.push_back(row(ctx.get(), i, s.n_embd));
        ASSERT_EQ(all.back().size(), s.n_embd);
    }
    const std::vector<std::vector<double>> want = ref_encoder(s, f, TOKENS);
    // The tolerance grows with the largest expected value but never falls below 1e-4: a maximum of
    // 3 allows 3e-4, a maximum of 0.5 still allows 1e-4.
    double scale = 1.0;
    for (const auto & r : want) {
        for (double v : r) {
            scale = std::max(scale, std::fabs(v));
        }
    }
    EXPECT_LT(max_abs_diff(all, want), 1e-4 * scale) << scale;
    std::vector<bool> outs(TOKENS.size(), false);
    // Two of the ten tokens are marked, and the second is not adjacent to the first, so a
    // per-layer input that was not reduced to the same rows would pair token 7 with another
    // token's slice.
    outs[0] = outs[7] = true;
    ASSERT_TRUE(run(ctx.get(), TOKENS, outs));
    // Rows are fetched by token index, 0 and 7, even though only two were output.
    EXPECT_LT(max_abs_diff({row(ctx.get(), 0, s.n_embd), row(ctx.get(), 7, s.n_embd)}, {all[0], all[7]}), 1e-5);
    std::vector<int32_t> t = TOKENS;
    // Changes the last id from 27 to 30. The two windowed layers reach at most two positions each,
    // four in total, so an effect on the first row, nine positions away, has to pass through the
    // full middle layer.
    t.back() = (t.back() + 3) % 32;
    ASSERT_TRUE(run(ctx.get(), t));
    EXPECT_GT(max_abs_diff({row(ctx.get(), 0, s.n_embd)}, {all[0]}), 1e-6);
}

}   // namespace gemma_embedding_tests

// Gemma 3n against a scalar double-precision reference: four predicted/corrected streams, per-layer
// token inputs, the laurel branch, sparse gates in the first ten layers, KV caches shared by the
// late layers, the fixed output cap and embedding batches; with batch-split invariance.
namespace gemma3n_tests {

namespace {

// The head size times the head count equals the embedding width, 8 * 2 = 16. The model is a fixed
// small shape, and the tests vary only the layer count and the cap key.
constexpr size_t N_EMBD = 16, N_HEAD = 2, N_HEAD_KV = 1, HD = 8, N_FF = 24, N_VOCAB = 32;
// S is the number of parallel streams per token, PL the width of each layer's extra input, and
// RANK the inner width of the laurel branch. The reference indexes weights with these constants,
// so the file and the reference have to share them.
constexpr size_t S = 4, PL = 256, RANK = 64;
// In this decoder the window counts backwards and includes the token itself: 3 means the token and
// the two before it.
constexpr uint32_t N_SWA = 3;
constexpr double EPS = 1e-6;
// Logits are near 1. GELU goes through a half-precision table, so a float rounding difference can
// move an activation by one half-precision step; 25 normalised layers grow that to about 1e-3.
// Every contrast below differs by more than 0.1.
constexpr double TOL = 5e-3;

struct n3_spec {
    uint32_t n_layer = 25;
    float file_softcap = 0.0f;   // written as the cap key when not 0 (the model ignores it)
};

std::string blk(uint32_t il, const char * name) { return "blk." + std::to_string(il) + "." + name; }

// Layers 4, 9, 14, 19 and so on are full, the rest windowed. The file carries no pattern key, so
// the model must arrive at the same period by itself; SharedCachesAndBatchSplits compares the two.
bool is_swa(uint32_t il) { return il % 5 != 4; }

// Writes the keys, a bare list of 32 token strings and all weights. Shapes follow the constants
// above, and only the layer count and the optional cap come from the spec.
arch_fixture n3_file(const n3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "gemma3n";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 4096);
    w.add_u32(a + ".embedding_length", N_EMBD);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", N_FF);
    w.add_u32(a + ".attention.head_count", N_HEAD);
    w.add_u32(a + ".attention.head_count_kv", N_HEAD_KV);
    w.add_u32(a + ".attention.sliding_window", N_SWA);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    if (s.file_softcap != 0.0f) {
        w.add_f32(a + ".final_logit_softcapping", s.file_softcap);
    }
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < N_VOCAB; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const int64_t E = N_EMBD, L = s.n_layer;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, (int64_t) N_VOCAB}, 0.5f, 0.0f, 1);
    // Three square matrices, one for each stream beyond the first, are stored as slabs of one
    // tensor; slab_matvec picks them by index. The tensor below does the reverse step at the end.
    add_arch_weight(f, "altup_proj.weight", {E, E, (int64_t) S - 1}, ie, 0.0f, 2);
    add_arch_weight(f, "altup_unembd_proj.weight", {E, E, (int64_t) S - 1}, ie, 0.0f, 3);
    // One row per token holds the inputs of all layers side by side, 256 * 25 = 6400 values for
    // the default layer count.
    add_arch_weight(f, "per_layer_token_embd.weight", {(int64_t) PL * L, (int64_t) N_VOCAB}, 0.5f, 0.0f, 4);
    add_arch_weight(f, "per_layer_model_proj.weight", {E, (int64_t) PL * L}, ie, 0.0f, 5);
    add_arch_weight(f, "per_layer_proj_norm.weight", {(int64_t) PL}, 0.25f, 1.0f, 6);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, 7);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // The offsets below go up to 23, so the stride of 40 keeps the seeds of neighbouring
        // layers apart.
        const uint32_t seed = 100 + 40 * il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {E}, 0.25f, 1.0f, seed);
        add_arch_weight(f, blk(il, "attn_q.weight"), {E, (int64_t) (HD * N_HEAD)}, ie, 0.0f, seed + 1);
        // Keys and values are written for the late layers as well, although the model shares
        // caches there. The reference needs them when share is false.
        add_arch_weight(f, blk(il, "attn_k.weight"), {E, (int64_t) (HD * N_HEAD_KV)}, ie, 0.0f, seed + 2);
        add_arch_weight(f, blk(il, "attn_v.weight"), {E, (int64_t) (HD * N_HEAD_KV)}, ie, 0.0f, seed + 3);
        add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) (HD * N_HEAD), E}, 0.25f, 0.0f, seed + 4);
        add_arch_weight(f, blk(il, "attn_q_norm.weight"), {(int64_t) HD}, 0.25f, 1.0f, seed + 5);
        add_arch_weight(f, blk(il, "attn_k_norm.weight"), {(int64_t) HD}, 0.25f, 1.0f, seed + 6);
        add_arch_weight(f, blk(il, "post_attention_norm.weight"), {E}, 0.25f, 1.0f, seed + 7);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {E}, 0.25f, 1.0f, seed + 8);
        add_arch_weight(f, blk(il, "ffn_gate.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 9);
        add_arch_weight(f, blk(il, "ffn_up.weight"), {E, (int64_t) N_FF}, ie, 0.0f, seed + 10);
        add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) N_FF, E}, 0.2f, 0.0f, seed + 11);
        add_arch_weight(f, blk(il, "post_ffw_norm.weight"), {E}, 0.25f, 1.0f, seed + 12);
        add_arch_weight(f, blk(il, "inp_gate.weight"), {E, (int64_t) PL}, ie, 0.0f, seed + 13);
        add_arch_weight(f, blk(il, "proj.weight"), {(int64_t) PL, E}, 1.0f / 16.0f, 0.0f, seed + 14);
        add_arch_weight(f, blk(il, "post_norm.weight"), {E}, 0.25f, 1.0f, seed + 15);
        add_arch_weight(f, blk(il, "altup_correct_coef.weight"), {(int64_t) S, (int64_t) S}, 0.3f, 0.0f, seed + 16);
        add_arch_weight(f, blk(il, "altup_correct_scale.weight"), {E}, 0.25f, 1.0f, seed + 17);
        // Maps the four router outputs to 16 mixing coefficients, one for each pair of input and
        // output stream.
        add_arch_weight(f, blk(il, "altup_predict_coef.weight"), {(int64_t) S, (int64_t) (S * S)}, 0.3f, 0.0f,
                        seed + 18);
        add_arch_weight(f, blk(il, "altup_router.weight"), {E, (int64_t) S}, 1.0f, 0.0f, seed + 19);
        add_arch_weight(f, blk(il, "altup_router_norm.weight"), {E}, 0.25f, 1.0f, seed + 20);
        add_arch_weight(f, blk(il, "laurel_l.weight"), {E, (int64_t) RANK}, ie, 0.0f, seed + 21);
        add_arch_weight(f, blk(il, "laurel_r.weight"), {(int64_t) RANK, E}, 0.125f, 0.0f, seed + 22);
        add_arch_weight(f, blk(il, "laurel_post_norm.weight"), {E}, 0.25f, 1.0f, seed + 23);
    }
    return f;
}

double gelu_tanh(double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
// The library evaluates GELU through a table indexed and filled in half precision.
double gelu(double x) { return round_to_half(gelu_tanh(round_to_half(x))); }

// Euclidean length, used to bring projected streams to the size of the first one.
double length(const std::vector<double> & v) {
    double s = 0.0;
    for (double x : v) {
        s += x * x;
    }
    return std::sqrt(s);
}

// Slab k of a [n, n, slabs] weight times x.
std::vector<double> slab_matvec(const std::vector<float> & w, size_t k, const std::vector<double> & x) {
    // n is taken from x, so the slabs have to be square with the width of x. For width 16, slab 1
    // starts at value 256.
    const size_t n = x.size();
    return ref_matvec(std::vector<float>(w.begin() + (long) (k * n * n), w.begin() + (long) ((k + 1) * n * n)), x);
}

// Per-head RMS norm (weight w, or none) then NEOX rope at position p.
void norm_rope(std::vector<double> & v, size_t n_heads, const std::vector<float> * w, int p, bool rope) {
    // A null weight means norming with ones, which the values use. With rope false the position is
    // ignored and the normed head is returned as it is; otherwise the rotated pairs overwrite it.
    const std::vector<float> ones(HD, 1.0f);
    for (size_t h = 0; h < n_heads; h++) {
        std::vector<double> part(v.begin() + (long) (h * HD), v.begin() + (long) ((h + 1) * HD));
        part = ref_rms_norm(part, w != nullptr ? *w : ones, EPS);
        for (size_t i = 0; i < HD; i++) {
            v[h * HD + i] = part[i];
        }
        for (size_t i = 0; i < HD / 2 && rope; i++) {
            const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) HD);
            const double a = part[i], b = part[i + HD / 2];
            v[h * HD + i] = a * std::cos(th) - b * std::sin(th);
            v[h * HD + i + HD / 2] = a * std::sin(th) + b * std::cos(th);
        }
    }
}

// Computes the expected logits for one sequence. The members after the two references are
// switches: at their defaults they describe the correct model, and a test changes one to obtain a
// reference that must differ. Spec and fixture are held by reference, so both have to outlive this
// object.
struct n3_reference {
    const n3_spec & s;
    const arch_fixture & f;
    // Layers with an index below this number sparsify their gates, so 10 covers layers 0 to 9.
    uint32_t n_layer_sparse = 10;
    double cap = 30.0;
    bool share = true;         // false: the late layers keep caches of their own
    bool embeddings = false;   // rows are given embeddings (unscaled), per-layer input of token 0

    n3_reference(const n3_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {}

    // Turns one stream of a token into four mixing signals between -1 and 1: norm, divide by the
    // width 16, project, then tanh. It is used twice per layer, on the first stream before
    // prediction and on the block's output before correction.
    std::vector<double> modalities(uint32_t il, const std::vector<double> & v) const {
        std::vector<double> n = ref_rms_norm(v, f.at(blk(il, "altup_router_norm.weight")), EPS);
        for (double & x : n) {
            x /= (double) N_EMBD;
        }
        std::vector<double> c = ref_matvec(f.at(blk(il, "altup_router.weight")), n);
        for (double & x : c) {
            x = std::tanh(x);
        }
        return c;
    }

    // The logits of every token of one sequence at positions 0, 1, ...; `rows` are token ids, or
    // with `embeddings` the input rows themselves.
    std::vector<std::vector<double>> run(const std::vector<int32_t> & tokens,
                                         const std::vector<std::vector<float>> & rows = {}) const {
        const size_t T = tokens.size(), E = N_EMBD, L = s.n_layer;
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<float> & pte = f.at("per_layer_token_embd.weight");
        std::vector<std::vector<std::vector<double>>> X(T);   // [t][stream][E]
        std::vector<std::vector<std::vector<double>>> I(T);   // [t][layer][PL]
        for (size_t t = 0; t < T; t++) {
            std::vector<double> x(E);
            for (size_t e = 0; e < E; e++) {
                // Token rows are scaled by sqrt(16) = 4 while given embeddings enter unchanged.
                // The per-layer projection below reads x after this choice, so the scaling affects
                // both paths.
                x[e] = embeddings ? rows[t][e] : te[tokens[t] * E + e] * std::sqrt((double) E);
            }
            // Embedding rows have no token id, so they take the table entry of token 0.
            const size_t tok = embeddings ? 0 : (size_t) tokens[t];
            const std::vector<double> proj = ref_matvec(f.at("per_layer_model_proj.weight"), x);
            for (size_t l = 0; l < L; l++) {
                std::vector<double> q(proj.begin() + (long) (l * PL), proj.begin() + (long) ((l + 1) * PL));
                for (double & v : q) {
                    v /= std::sqrt((double) E);
                }
                q = ref_rms_norm(q, f.at("per_layer_proj_norm.weight"), EPS);
                for (size_t i = 0; i < PL; i++) {
                    // Joins the normed projection with the token's table entry times 16, the
                    // square root of PL, and divides by sqrt(2) to keep the size of the sum. With
                    // 25 layers, token 2 and layer 3 start at 2 * 6400 + 3 * 256 = 13568.
                    q[i] = (q[i] + pte[tok * PL * L + l * PL + i] * 16.0) / std::sqrt(2.0);
                }
                I[t].push_back(q);
            }
            X[t].push_back(x);
            // Streams 1 to 3 are projections of the input, rescaled to its length so that all four
            // start equally large.
            for (size_t k = 0; k + 1 < S; k++) {
                std::vector<double> a = slab_matvec(f.at("altup_proj.weight"), k, x);
                const double r = length(x) / length(a);
                for (double & v : a) {
                    v *= r;
                }
                X[t].push_back(a);
            }
        }
        // keys and values each layer stores, by layer
        std::vector<std::vector<std::vector<double>>> Kc(L), Vc(L);
        for (uint32_t il = 0; il < L; il++) {
            // Windowed layers from 20 on read layer 18 and full ones layer 19, so 20 to 23 use 18
            // and 24 uses 19. Both sources lie below 20 and are already filled when they are read.
            const uint32_t src = il < 20 || !share ? il : (is_swa(il) ? 18 : 19);
            std::vector<std::vector<std::vector<double>>> pred(T);
            std::vector<std::vector<double>> act(T), h(T), q(T);
            for (size_t t = 0; t < T; t++) {
                const std::vector<double> c = modalities(il, X[t][0]);
                const std::vector<double> kc = ref_matvec(f.at(blk(il, "altup_predict_coef.weight")), c);
                // Prediction adds to the current streams, starting from a copy, so all sums read
                // the unmodified X.
                pred[t] = X[t];
                for (size_t j = 0; j < S; j++) {
                    for (size_t i = 0; i < S; i++) {
                        for (size_t e = 0; e < E; e++) {
                            // The coefficient at i + S * j weighs input stream i in output stream
                            // j; for i = 1 and j = 2 that is entry 9.
                            pred[t][j][e] += X[t][i][e] * kc[i + S * j];
                        }
                    }
                }
                // Only the first predicted stream goes through attention and feed-forward. It is
                // kept in act because the correction later needs the change the block made to it.
                act[t] = pred[t][0];
                h[t] = ref_rms_norm(act[t], f.at(blk(il, "attn_norm.weight")), EPS);
                q[t] = ref_matvec(f.at(blk(il, "attn_q.weight")), h[t]);
                norm_rope(q[t], N_HEAD, &f.at(blk(il, "attn_q_norm.weight")), (int) t, true);
                // Keys and values are stored only by layers that own a cache. Queries are computed
                // in every layer, including the late ones.
                if (src == il) {
                    std::vector<double> k = ref_matvec(f.at(blk(il, "attn_k.weight")), h[t]);
                    std::vector<double> v = ref_matvec(f.at(blk(il, "attn_v.weight")), h[t]);
                    norm_rope(k, N_HEAD_KV, &f.at(blk(il, "attn_k_norm.weight")), (int) t, true);
                    norm_rope(v, N_HEAD_KV, nullptr, 0, false);
                    Kc[il].push_back(k);
                    Vc[il].push_back(v);
                }
            }
            for (size_t t = 0; t < T; t++) {
                std::vector<double> o(HD * N_HEAD, 0.0);
                for (size_t hh = 0; hh < N_HEAD; hh++) {
                    const size_t g = hh / (N_HEAD / N_HEAD_KV);
                    // The score list ends at t, which makes the attention causal: no token reads a
                    // later one.
                    std::vector<double> sc(t + 1, -INFINITY);
                    double mx = -INFINITY;
                    for (size_t j = 0; j <= t; j++) {
                        // t - j cannot be negative here as j stops at t. With a window of 3, token
                        // 7 sees tokens 5, 6 and 7.
                        if (is_swa(il) && t - j >= N_SWA) {
                            continue;
                        }
                        double d = 0.0;
                        for (size_t e = 0; e < HD; e++) {
                            d += q[t][hh * HD + e] * Kc[src][j][g * HD + e];
                        }
                        sc[j] = d;   // the query scale is 1
                        mx = std::max(mx, d);
                    }
                    double sum = 0.0;
                    for (double & z : sc) {
                        z = std::exp(z - mx);
                        sum += z;
                    }
                    for (size_t j = 0; j <= t; j++) {
                        for (size_t e = 0; e < HD; e++) {
                            // Values come from the same source layer as the keys; mixing own
                            // values with borrowed keys would break the sharing.
                            o[hh * HD + e] += sc[j] / sum * Vc[src][j][g * HD + e];
                        }
                    }
                }
                // The laurel branch runs beside attention on the same normed input, through a
                // matrix pair with inner width 64.
                std::vector<double> lr =
                    ref_matvec(f.at(blk(il, "laurel_r.weight")), ref_matvec(f.at(blk(il, "laurel_l.weight")), h[t]));
                lr = ref_rms_norm(lr, f.at(blk(il, "laurel_post_norm.weight")), EPS);
                std::vector<double> a = ref_rms_norm(ref_matvec(f.at(blk(il, "attn_output.weight")), o),
                                                     f.at(blk(il, "post_attention_norm.weight")), EPS);
                for (size_t e = 0; e < E; e++) {
                    // Adds the attention output with its residual and the laurel output with its
                    // own residual h, then divides by sqrt(2) because two such branches are
                    // summed.
                    a[e] = (a[e] + act[t][e] + lr[e] + h[t][e]) / std::sqrt(2.0);
                }
                const std::vector<double> fn = ref_rms_norm(a, f.at(blk(il, "ffn_norm.weight")), EPS);
                std::vector<double> gt = ref_matvec(f.at(blk(il, "ffn_gate.weight")), fn);
                const std::vector<double> up = ref_matvec(f.at(blk(il, "ffn_up.weight")), fn);
                // Gates below the mean plus about 1.645 standard deviations become 0, and the rest
                // keep only their excess: with mean 0 and deviation 1, a gate of 2.0 becomes
                // 0.355. The variance divides by N_FF - 1, and using N_FF instead would shift the
                // cut.
                if (il < n_layer_sparse) {
                    double mu = 0.0, var = 0.0;
                    for (double v : gt) {
                        mu += v / (double) N_FF;
                    }
                    for (double v : gt) {
                        var += (v - mu) * (v - mu) / (double) (N_FF - 1);
                    }
                    const double cut = mu + std::sqrt(var) * 1.6448534;
                    for (double & v : gt) {
                        v = std::max(0.0, v - cut);
                    }
                }
                std::vector<double> mid(N_FF);
                for (size_t i = 0; i < N_FF; i++) {
                    // GELU of 0 is 0, so a gate that was cut removes its whole hidden unit.
                    mid[i] = gelu(gt[i]) * up[i];
                }
                std::vector<double> h2 = ref_rms_norm(ref_matvec(f.at(blk(il, "ffn_down.weight")), mid),
                                                      f.at(blk(il, "post_ffw_norm.weight")), EPS);
                for (size_t e = 0; e < E; e++) {
                    h2[e] += a[e];
                }
                // The router now reads the output of the block, not the stream the layer started
                // from.
                const std::vector<double> c = modalities(il, h2);
                std::vector<double> kc = ref_matvec(f.at(blk(il, "altup_correct_coef.weight")), c);
                std::vector<std::vector<double>> cor = pred[t];
                for (size_t j = 0; j < S; j++) {
                    for (size_t e = 0; e < E; e++) {
                        // What the block added to the first stream is spread over all four
                        // predicted streams, with weight 1 plus a learned coefficient, so a
                        // coefficient of 0 passes the change on in full.
                        cor[j][e] += (h2[e] - act[t][e]) * (kc[j] + 1.0);
                    }
                }
                // The scale is applied to a copy that only forms the gate; the corrected first
                // stream itself is left as it is.
                std::vector<double> p = cor[0];
                for (size_t e = 0; e < E; e++) {
                    p[e] *= f.at(blk(il, "altup_correct_scale.weight"))[e];
                }
                p = ref_matvec(f.at(blk(il, "inp_gate.weight")), p);
                for (size_t i = 0; i < PL; i++) {
                    p[i] = gelu(p[i]) * I[t][il][i];
                }
                p = ref_rms_norm(ref_matvec(f.at(blk(il, "proj.weight")), p), f.at(blk(il, "post_norm.weight")), EPS);
                // Starts at 1: the per-layer input is added to the side streams only and reaches
                // the first stream through the prediction of the next layer.
                for (size_t j = 1; j < S; j++) {
                    for (size_t e = 0; e < E; e++) {
                        cor[j][e] += p[e];
                    }
                }
                X[t] = cor;
            }
        }
        std::vector<std::vector<double>> out;
        for (size_t t = 0; t < T; t++) {
            // Merging starts with the first stream and adds the other three after projecting each
            // back and rescaling it to the first one's length. The sum is then divided by 4 to
            // give the mean.
            std::vector<double> y = X[t][0];
            const double m = length(X[t][0]);
            for (size_t k = 0; k + 1 < S; k++) {
                const std::vector<double> w = slab_matvec(f.at("altup_unembd_proj.weight"), k, X[t][k + 1]);
                const double r = m / length(w);
                for (size_t e = 0; e < E; e++) {
                    y[e] += w[e] * r;
                }
            }
            for (double & v : y) {
                v /= (double) S;
            }
            y = ref_rms_norm(y, f.at("output_norm.weight"), EPS);
            // The token embedding matrix is used again as the output head, so no output tensor is
            // written by n3_file.
            std::vector<double> z = ref_matvec(f.at("token_embd.weight"), y);
            for (double & v : z) {
                // Keeps logits within the cap: at cap 30 a raw value of 30 becomes about 22.8,
                // while small values pass almost unchanged.
                v = std::tanh(v / cap) * cap;
            }
            out.push_back(z);
        }
        return out;
    }
};

// All ids are below the vocabulary size of 32. The eight tokens exceed the window of 3, so
// windowed and full layers see different ranges.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 25, 13, 30};

}   // namespace

// 25 layers, pattern 5: layers 20..24 keep no cache of their own (windowed ones read layer 18,
// full ones layer 19); one micro-batch, 3 + 5 and token by token equal the reference.
TEST(ArchGemma3n, SharedCachesAndBatchSplits) {
    model_dir dir;
    const n3_spec s;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3n");
    ASSERT_NE(model, nullptr);
    const tarn_hparams & hp = model->hparams;
    for (uint32_t il = 0; il < s.n_layer; il++) {
        SCOPED_TRACE(il);
        EXPECT_EQ(hp.is_swa(il), is_swa(il));
        // The same rule as src in the reference, so a failure here explains a later mismatch of
        // the logits.
        const uint32_t want = il < 20 ? il : (is_swa(il) ? 18u : 19u);
        EXPECT_EQ(hp.kv_source(il), want);
    }
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    std::vector<std::vector<float>> runs[3];
    // Each split adds up to the eight tokens. In the later two, tokens have to find earlier keys
    // in the cache; with 3 + 5, token 3 still needs tokens 1 and 2 from the first part.
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    arch_name_log log;
    for (int k = 0; k < 3; k++) {
        // Each split gets a fresh context, so nothing remains from the run before. The name log is
        // attached to the first one only.
        arch_context_ptr ctx = make_arch_context(model.get(), k == 0 ? log.options() : arch_ctx_options());
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], N_VOCAB);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), TOL);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), TOL);
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(runs[0], ref.run(TOKENS)), TOL);
    // Giving the late layers their own keys and values must move the logits by more than 0.1, far
    // above TOL, which shows that the match above depends on the sharing.
    ref.share = false;
    EXPECT_GT(max_abs_diff(runs[0], ref.run(TOKENS)), 0.1);
    // the cache holds layers 0..19 only
    for (uint32_t il = 0; il < s.n_layer; il++) {
        // A cache tensor must be seen for each layer that owns one and must be absent for layers
        // 20 to 24.
        EXPECT_EQ(log.saw("cache_k_l" + std::to_string(il)), il < 20) << il;
    }
}

// Only layers 0..9 sparsify their gates: the reference with the sparse layers moved either way
// differs from the model.
TEST(ArchGemma3n, SparseGatesInTheFirstTenLayers) {
    model_dir dir;
    n3_spec s;
    // Twelve layers leave 10 and 11 without sparse gates and stay below 20, so cache sharing plays
    // no part in this test.
    s.n_layer = 12;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3n12");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB);
    ASSERT_EQ(got.size(), TOKENS.size());
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(got, ref.run(TOKENS)), TOL);
    // 9 leaves layer 9 dense and 11 makes layer 10 sparse, so the limit is pinned from both sides;
    // 0 switches the feature off altogether.
    for (uint32_t sparse : {0u, 9u, 11u}) {
        SCOPED_TRACE(sparse);
        ref.n_layer_sparse = sparse;
        EXPECT_GT(max_abs_diff(got, ref.run(TOKENS)), 0.1);
    }
}

// A cap key in the file is ignored: logits are capped at 30. The E2B and E4B labels come from the
// layer count.
TEST(ArchGemma3n, OutputCapIsFixed) {
    model_dir dir;
    n3_spec s;
    s.n_layer = 6;
    // The key asks for a cap of 0.5, far from 30, so following it would change the logits clearly.
    s.file_softcap = 0.5f;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3ncap");
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->hparams.f_final_logit_softcapping, 30.0f);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> got = decode_rows(ctx.get(), TOKENS, {}, {8}, N_VOCAB);
    ASSERT_EQ(got.size(), TOKENS.size());
    n3_reference ref(s, f);
    EXPECT_LT(max_abs_diff(got, ref.run(TOKENS)), TOL);
    // The reference that does obey the file's cap squeezes each logit into the range -0.5 to 0.5
    // and must differ from the model.
    ref.cap = 0.5;
    EXPECT_GT(max_abs_diff(got, ref.run(TOKENS)), 0.1);
}

// A batch of embedding rows: the rows are not scaled and every row takes token 0's per-layer
// input scaled by 16.
TEST(ArchGemma3n, EmbeddingBatchUsesTokenZeroPerLayerInput) {
    model_dir dir;
    n3_spec s;
    s.n_layer = 6;
    const arch_fixture f = n3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "g3nembd");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    // Three different rows: the offset 5 * t shifts the sequence for each one, and the values run
    // from -2.0 to 2.8.
    std::vector<std::vector<float>> rows(3, std::vector<float>(N_EMBD));
    for (size_t t = 0; t < rows.size(); t++) {
        for (size_t k = 0; k < N_EMBD; k++) {
            rows[t][k] = 0.3f * (float) (((k + 5 * t) * 13) % 17) - 2.0f;
        }
    }
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, N_EMBD});
        // Logits are read by i below, so the batch index has to follow the row number.
        ASSERT_EQ(idx, (int32_t) i);
        const tarn_pos p = (tarn_pos) i;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<std::vector<float>> got;
    for (int i = 0; i < 3; i++) {
        const float * l = tarn_get_logits_ith(ctx.get(), i);
        ASSERT_NE(l, nullptr);
        got.emplace_back(l, l + N_VOCAB);
    }
    n3_reference ref(s, f);
    // With this switch the reference reads rows directly and does not use the ids; the three zeros
    // passed below only set the sequence length.
    ref.embeddings = true;
    EXPECT_LT(max_abs_diff(got, ref.run({0, 0, 0}, rows)), TOL);
}

// A 35-layer file is "E4B" and a 30-layer one "E2B".
TEST(ArchGemma3n, SizeLabels) {
    model_dir dir;
    // Nothing is decoded; the files are loaded for the label and the cache sources alone.
    for (const auto & [n, label] : std::vector<std::pair<uint32_t, const char *>>{{30, "E2B"}, {35, "E4B"}}) {
        n3_spec s;
        s.n_layer = n;
        arch_model_ptr model = load_arch_fixture_quiet(n3_file(s), dir, "g3n" + std::to_string(n));
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type, tarn_model_type_code(label));
        EXPECT_EQ(model->hparams.kv_source(n - 1), 19u);   // the last layer is a full one
        // For 30 and 35 layers the second to last index, 28 or 33, is windowed and therefore reads
        // layer 18.
        EXPECT_EQ(model->hparams.kv_source(n - 2), 18u);
    }
}

}   // namespace gemma3n_tests
