// The hyper-parameter record: defaults, per-layer accessors and their range faults, the
// sliding-window pattern, recurrent-state sizes, name maps, rope types and the attention mask.
#include "loader/tarn-hparams.h"

#include "abort-capture.h"
#include "base/tarn-impl.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Sets only the two layer counts and leaves every other field at its default. The accessor tests
// expect n_layer() to be the total less the trailing n_layer_nextn, so (4, 1) gives 3. The record
// holds per-layer arrays of at least 512 entries, hence the heap allocation.
std::unique_ptr<tarn_hparams> make_hparams(uint32_t n_layer_all, uint32_t n_layer_nextn = 0) {
    auto hp = std::make_unique<tarn_hparams>();
    hp->n_layer_all = n_layer_all;
    hp->n_layer_nextn = n_layer_nextn;
    return hp;
}

// Copies just the first n_layer_all flags, so a comparison covers the trailing nextn layers but
// not the unused tail of the array.
std::vector<uint32_t> swa_flags(const tarn_hparams & hp) {
    return std::vector<uint32_t>(hp.swa_layers.begin(), hp.swa_layers.begin() + hp.n_layer_all);
}

}   // namespace

TEST(Hparams, Defaults) {
    auto hp = std::make_unique<tarn_hparams>();
    EXPECT_EQ(hp->no_rope_layer, -1);
    // The source table starts as the identity: each layer is its own KV source, which is what
    // has_kv() later tests for.
    EXPECT_EQ(hp->kv_source_arr[0], 0u);
    EXPECT_EQ(hp->kv_source_arr[511], 511u);
    EXPECT_FLOAT_EQ(hp->expert_group_scale, 0.05f);
    EXPECT_FLOAT_EQ(hp->f_attn_logit_softcapping, 50.0f);
    EXPECT_EQ(hp->token_shift_count, 2u);
    EXPECT_FLOAT_EQ(hp->yarn_ext_factor, -1.0f);
    // std::isinf accepts both signs, so the sign needs its own test.
    EXPECT_TRUE(std::isinf(hp->kda_gate_lower_bound) && hp->kda_gate_lower_bound < 0);
    EXPECT_TRUE(hp->causal_attn);
    EXPECT_TRUE(hp->indexer_kpool_select_tail);
    EXPECT_EQ(hp->n_cls_out, 1u);
    EXPECT_EQ(hp->pooling_type, 0);
    EXPECT_EQ(hp->cls_pooling_type, -1);
    EXPECT_EQ(hp->rope_type, TARN_ROPE_TYPE_NONE);
    EXPECT_EQ(hp->rope_scaling_type_train, TARN_ROPE_SCALING_TYPE_LINEAR);
    EXPECT_EQ(hp->cls_act_type, NABLA_UNARY_OP_TANH);
    EXPECT_EQ(hp->indexer_candidate_source_layer, -1);
    EXPECT_EQ(hp->dec_start_token_id, -1);
}

// With pattern 4 the layers repeat in groups of four with one dense layer (flag 0), last in the
// group or first when dense_first is set. For 10 layers of which 2 are nextn, layers 3 and 7 are
// dense, or 0 and 4 with dense_first, and the trailing layers 8 and 9 are 0 either way. Pattern 1
// makes every layer dense, and pattern 0 windows every layer below n_layer().
TEST(Hparams, SwaPattern) {
    struct {
        uint32_t n_layer_all, n_nextn, pattern;
        bool dense_first;
        std::vector<uint32_t> expected;
    } cases[] = {
        {10, 2, 4, false, {1, 1, 1, 0, 1, 1, 1, 0, 0, 0}},
        {10, 2, 4, true, {0, 1, 1, 1, 0, 1, 1, 1, 0, 0}},
        {5, 0, 1, false, {0, 0, 0, 0, 0}},
        {5, 0, 1, true, {0, 0, 0, 0, 0}},
        {5, 1, 0, false, {1, 1, 1, 1, 0}},
        {6, 0, 3, false, {1, 1, 0, 1, 1, 0}},
    };
    for (const auto & c : cases) {
        auto hp = make_hparams(c.n_layer_all, c.n_nextn);
        // Seven is neither flag value, so a layer that set_swa_pattern() fails to write shows up
        // in the comparison, and so does a write past n_layer_all.
        hp->swa_layers.fill(7);
        hp->set_swa_pattern(c.pattern, c.dense_first);
        EXPECT_EQ(swa_flags(*hp), c.expected) << c.pattern << " " << c.dense_first;
        EXPECT_EQ(hp->swa_layers[c.n_layer_all], 7u);   // beyond n_layer_all nothing changes
    }
}

// One record is built up step by step, so later checks depend on the fields set before them. Full
// and windowed sizes differ throughout, which exposes an accessor that reads the wrong set.
TEST(Hparams, PerLayerAccessors) {
    auto hp = make_hparams(4, 1);
    hp->n_embd = 64;
    for (uint32_t il = 0; il < 4; il++) {
        hp->n_head_arr[il] = 8;
        // Layer 3 has no KV heads, which makes n_gqa(3) a division by zero unless the accessor
        // handles it. It is also the one layer beyond n_layer().
        hp->n_head_kv_arr[il] = il == 3 ? 0 : 2;
        hp->n_ff_arr[il] = 100 + il;
        hp->n_expert_used_arr[il] = il;
    }
    hp->n_embd_head_k_full = 16;
    hp->n_embd_head_v_full = 12;
    hp->n_rot_full = 16;
    hp->n_embd_head_k_swa = 8;
    hp->n_embd_head_v_swa = 4;
    hp->n_rot_swa = 6;
    // Only layer 1 is windowed, so it takes the _swa sizes while layers 0, 2 and 3 take the _full
    // ones.
    hp->swa_layers[1] = 1;

    EXPECT_EQ(hp->n_layer(), 3u);
    EXPECT_EQ(hp->n_ff(2), 102u);
    // 8 heads over 2 KV heads gives 4.
    EXPECT_EQ(hp->n_gqa(0), 4u);
    EXPECT_EQ(hp->n_gqa(3), 0u);   // no KV heads
    EXPECT_EQ(hp->n_embd_head_k(0), 16u);
    EXPECT_EQ(hp->n_embd_head_k(1), 8u);
    EXPECT_EQ(hp->n_embd_head_v(1), 4u);
    EXPECT_EQ(hp->n_rot(1), 6u);
    // Head width times KV heads: 16 * 2 = 32 for the full layer 0, and for the windowed layer 1
    // the value width gives 4 * 2 = 8.
    EXPECT_EQ(hp->n_embd_k_gqa(0), 32u);
    EXPECT_EQ(hp->n_embd_v_gqa(1), 8u);
    EXPECT_EQ(hp->n_embd_k_gqa_max(), 32u);
    // The value widths per layer are 24, 8, 24 and 0, so the maximum is 24 and the widths count as
    // variable.
    EXPECT_EQ(hp->n_embd_v_gqa_max(), 24u);
    EXPECT_TRUE(hp->is_n_embd_v_gqa_variable());
    // The maximum comes from layer 3, so the scan must run to n_layer_all and not stop at
    // n_layer().
    EXPECT_EQ(hp->n_expert_used_max(), 3u);
    EXPECT_TRUE(hp->is_swa(1));
    EXPECT_TRUE(hp->is_swa_any());
    EXPECT_FALSE(hp->is_mla());
    // Until the _mla_impl fields are set, the MLA widths fall back to the ordinary head widths.
    EXPECT_EQ(hp->n_embd_head_k_mla(), 16u);
    EXPECT_EQ(hp->n_embd_head_v_mla(), 12u);
    hp->n_embd_head_k_mla_impl = 192;
    hp->n_embd_head_v_mla_impl = 128;
    EXPECT_TRUE(hp->is_mla());
    EXPECT_EQ(hp->n_embd_head_k_mla(), 192u);

    EXPECT_EQ(hp->n_embd_inp(), 64u);
    hp->n_deepstack_layers = 3;
    // The input width grows by one n_embd per deepstack layer: 64 * (1 + 3) = 256.
    // n_embd_inp_alt() follows it until its fixed value overrides.
    EXPECT_EQ(hp->n_embd_inp(), 256u);
    EXPECT_EQ(hp->n_embd_inp_alt(), 256u);
    hp->n_embd_inp_alt_fixed = 5;
    EXPECT_EQ(hp->n_embd_inp_alt(), 5u);
    EXPECT_EQ(hp->n_embd_out(), 64u);
    hp->n_embd_out_fixed = 10;
    EXPECT_EQ(hp->n_embd_out(), 10u);

    // A layer has its own KV only while its source is itself; pointing layer 2 at layer 0 turns
    // has_kv(2) off.
    hp->kv_source_arr[2] = 0;
    EXPECT_TRUE(hp->has_kv(1));
    EXPECT_FALSE(hp->has_kv(2));
    hp->rope_layers.fill(1);
    hp->rope_layers[2] = 0;
    EXPECT_TRUE(hp->has_rope(1));
    EXPECT_FALSE(hp->has_rope(2));
    // no_rope_layer overrides the per-layer flag, which is still 1 for layer 1.
    hp->no_rope_layer = 1;
    EXPECT_FALSE(hp->has_rope(1));
    hp->no_rope_layer = 700;
    EXPECT_FALSE(hp->has_rope(700));   // tested before the range check
    hp->ple_layers.set(2);
    EXPECT_TRUE(hp->is_ple(2));
    hp->recurrent_layer_arr[0] = 1;
    EXPECT_TRUE(hp->is_recr(0));
    // Index 2 is the last one allowed here, because is_indexer_full() is bounded by n_layer(), 3,
    // and not by n_layer_all.
    hp->indexer_types[2] = 1;
    EXPECT_TRUE(hp->is_indexer_full(2));

    hp->rope_type = TARN_ROPE_TYPE_IMROPE;
    EXPECT_EQ(hp->n_pos_per_embd(), 4u);
    hp->rope_type = TARN_ROPE_TYPE_NEOX;
    EXPECT_EQ(hp->n_pos_per_embd(), 1u);
    hp->rope_sections = {1, 1, 0, 0};
    EXPECT_TRUE(hp->use_mrope());
    // A non-zero second section is not enough: -1 must not count as multi-section rope.
    hp->rope_sections = {1, -1, 0, 0};
    EXPECT_FALSE(hp->use_mrope());
}

// With n_layer_all at 4, index 4 is the first one out of range. is_indexer_full() already faults
// at 3, since its limit leaves out the nextn layer. has_kv() reports under the name kv_source
// because the range check happens in that call.
TEST(Hparams, AccessorRangeFaultsAreFatal) {
    auto hp = make_hparams(4, 1);
    struct {
        const char * what;
        std::function<void()> fn;
        std::string message;
    } cases[] = {
        {"n_head", [&] { hp->n_head(4); }, "fatal error"},
        {"n_head_kv", [&] { hp->n_head_kv(9); }, "fatal error"},
        {"n_ff_exp", [&] { hp->n_ff_exp(4); }, "fatal error"},
        {"n_gqa", [&] { hp->n_gqa(4); }, "fatal error"},
        {"n_embd_head_v", [&] { hp->n_embd_head_v(4); }, "fatal error"},
        {"n_embd_k_gqa", [&] { hp->n_embd_k_gqa(4); }, "fatal error"},
        {"is_swa", [&] { hp->is_swa(4); }, "is_swa: il (4) out of bounds (n_layer_all: 4)\n"},
        {"is_recr", [&] { hp->is_recr(5); }, "is_recr: il (5) out of bounds (n_layer_all: 4)\n"},
        {"is_ple", [&] { hp->is_ple(4); }, "is_ple: il (4) out of bounds (n_layer_all: 4)\n"},
        {"kv_source", [&] { hp->kv_source(4); }, "kv_source: il (4) out of bounds (n_layer_all: 4)\n"},
        {"has_kv", [&] { hp->has_kv(4); }, "kv_source: il (4) out of bounds (n_layer_all: 4)\n"},
        {"has_rope", [&] { hp->has_rope(4); }, "has_rope: il (4) out of bounds (n_layer_all: 4)\n"},
        {"is_indexer_full", [&] { hp->is_indexer_full(3); }, "is_indexer_full: il (3) out of bounds (n_layer: 3)\n"},
    };
    for (const auto & c : cases) {
        // The accessor runs under the abort capture, so a fault comes back as a result with its
        // error text and the loop can go on to the next case.
        const abort_result r = run_expect_abort(c.fn);
        EXPECT_TRUE(r.aborted) << c.what;
        EXPECT_TRUE(is_fatal_report(r.err, c.message)) << c.what << ": " << r.err;
    }
    // With no layers at all, the maxima and the MLA fallback have no layer to read and must abort.
    // n_expert_used_max() and is_swa_any() instead have a natural empty answer, 0 and false.
    auto empty = make_hparams(0);
    for (const auto & fn : std::vector<std::function<void()>>{
             [&] { empty->n_embd_k_gqa_max(); }, [&] { empty->n_embd_v_gqa_max(); },
             [&] { empty->is_n_embd_v_gqa_variable(); }, [&] { empty->n_embd_head_k_mla(); }}) {
        const abort_result r = run_expect_abort(fn);
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, "fatal error")) << r.err;
    }
    EXPECT_EQ(empty->n_expert_used_max(), 0u);
    EXPECT_FALSE(empty->is_swa_any());
}

// The size rules form a priority chain, and several cases also set a field of a lower rule to
// prove which one wins. r is the expected n_embd_r() and s the expected n_embd_s().
TEST(Hparams, RecurrentStateSizes) {
    struct {
        const char * rule;
        std::function<void(tarn_hparams &)> set;
        uint32_t r, s;
    } cases[] = {
        {"wkv",
         [](tarn_hparams & h) {
             // r is the default token_shift_count of 2 times n_embd, 64; s is 64 * 32 = 2048. The
             // short-convolution cache set next must be ignored.
             h.wkv_head_size = 64;
             h.n_shortconv_l_cache = 3;
         },
         2 * 32, 64 * 32},
        {"short convolution with its own width",
         [](tarn_hparams & h) {
             // Its own width replaces n_embd: 10 * (3 - 1) = 20. This rule comes before the fixed
             // size, so 99 must not appear.
             h.n_embd_shortconv = 10;
             h.n_shortconv_l_cache = 3;
             h.n_embd_r_fixed = 99;
         },
         20, 0},
        {"fixed",
         [](tarn_hparams & h) {
             // The fixed size beats the plain short convolution, which would give (3 - 1) * 32 =
             // 64.
             h.n_embd_r_fixed = 99;
             h.n_shortconv_l_cache = 3;
         },
         99, 0},
        {"short convolution", [](tarn_hparams & h) { h.n_shortconv_l_cache = 4; }, 3 * 32, 0},
        {"convolved attention",
         [](tarn_hparams & h) {
             h.n_embd_conv_attn = 5;
             h.ssm_d_conv = 4;
         },
         6 * 5, 16 >> 1},
        {"kda",
         [](tarn_hparams & h) {
             // Expected sizes are 144 and 128. The next case leaves ssm_d_conv unset and expects
             // the same pair, so a missing kernel has to behave like a kernel of 4.
             h.kda_head_dim = 8;
             h.ssm_d_conv = 4;
         },
         8 * 2 * 9, 8 * 2 * 8},
        {"kda without a kernel", [](tarn_hparams & h) { h.kda_head_dim = 8; }, 8 * 2 * 9, 8 * 2 * 8},
        {"linear head",
         [](tarn_hparams & h) {
             // s is 6 * 2 * 6 = 72, and the state size set below must not switch the result to the
             // ssm rule.
             h.n_embd_head_linear = 6;
             h.ssm_d_state = 3;
         },
         0, 6 * 2 * 6},
        {"ssm",
         [](tarn_hparams & h) {
             // r is (4 - 1) * (10 + 2 * 2 * 3) = 66, where the group term adds 12 to the inner
             // width; s is 3 * 10 = 30.
             h.ssm_d_conv = 4;
             h.ssm_d_inner = 10;
             h.ssm_n_group = 2;
             h.ssm_d_state = 3;
         },
         3 * (10 + 12), 30},
    };
    for (const auto & c : cases) {
        // A fresh record per case keeps one rule's fields from leaking into the next.
        auto hp = make_hparams(2);
        hp->n_embd = 32;
        hp->n_head_arr[0] = 2;
        hp->n_head_kv_arr[0] = 2;
        hp->n_embd_head_v_full = 8;
        c.set(*hp);
        EXPECT_EQ(hp->n_embd_r(), c.r) << c.rule;
        EXPECT_EQ(hp->n_embd_s(), c.s) << c.rule;
    }
    auto hp = make_hparams(1);
    hp->n_embd = 4;
    EXPECT_EQ(hp->n_embd_ple_conv(), 0u);
    hp->ple_conv_enabled = 1;
    hp->ple_conv_kernel = 3;
    hp->n_hc = 2;
    hp->ple_ngram_size = 5;
    // (kernel 3 - 1) * n-gram 5 * n_hc 2 * n_embd 4 = 80.
    EXPECT_EQ(hp->n_embd_ple_conv(), 2u * 5 * 2 * 4);
}

TEST(Hparams, NamesAndMarker) {
    // Names are not unique: codes 35 and 84 share one, so a code cannot be recovered from its
    // name. Code 0 and codes past the last named one give "?B".
    struct {
        uint32_t code;
        const char * name;
    } types[] = {{0, "?B"},
                 {1, "14M"},
                 {35, "0.8B"},
                 {84, "0.8B"},
                 {40, "1.5B"},
                 {85, "1.5B"},
                 {96, "17Bx16E (Scout)"},
                 {97, "17Bx128E (Maverick)"},
                 {137, "E2B"},
                 {138, "E4B"},
                 {139, "?B"},
                 {100000, "?B"}};
    for (const auto & t : types) {
        EXPECT_STREQ(tarn_model_type_name(t.code), t.name) << t.code;
    }
    EXPECT_EQ(tarn_rope_scaling_type_from_string("yarn"), TARN_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(tarn_rope_scaling_type_from_string("none"), TARN_ROPE_SCALING_TYPE_NONE);
    // Matching is case-sensitive, and an unknown string yields UNSPECIFIED, which stays distinct
    // from an explicit "none".
    EXPECT_EQ(tarn_rope_scaling_type_from_string("NONE"), TARN_ROPE_SCALING_TYPE_UNSPECIFIED);
    // Starts at a value other than the expected 1, so the check proves that the call wrote it.
    uint32_t order = 7;
    EXPECT_TRUE(tarn_rope_section_order_from_string("zyxt", order));
    EXPECT_EQ(order, 1u);
    EXPECT_FALSE(tarn_rope_section_order_from_string("xyzt", order));
    EXPECT_EQ(hidden_act_types_from_string.size(), 13u);
    // The second argument is returned for an unknown name, as "mish" shows below.
    EXPECT_EQ(tarn_hidden_act_from_string("gelu_pytorch_tanh", -5), 7);
    EXPECT_EQ(tarn_hidden_act_from_string("reglu", -5), 9);
    EXPECT_EQ(tarn_hidden_act_from_string("mish", -5), -5);
    EXPECT_EQ(cls_act_types_from_string.at("gelu"), NABLA_UNARY_OP_GELU_ERF);
    EXPECT_EQ(tarn_kmer_marker, "\xEE\x80\x80");
}

TEST(Hparams, RopeTypePerArchitecture) {
    auto hp = std::make_unique<tarn_hparams>();
    // Some architectures keep one type whatever the sections say, such as qwen2 with 2 and qwen2vl
    // with 8. Others switch once rope_sections is filled, such as glm4 from 0 to 8 and hy_v4_flash
    // from 0 to 40.
    struct {
        const char * arch;
        int32_t plain;        // with an empty record
        int32_t with_mrope;   // with rope_sections {1, 1, 0, 0}
    } cases[] = {
        {"gpt2", -1, -1},    {"inkling2_loop", -1, -1}, {"tarn", 0, 0},         {"limite", 0, 0},
        {"qwen2", 2, 2},     {"domynedge", 2, 2},       {"qwen2vl", 8, 8},      {"paddleocr", 8, 8},
        {"qwen3vl", 40, 40}, {"qwen3tts", 40, 40},      {"glm4", 0, 8},         {"bailingmoe3", 0, 8},
        {"glm4moe", 2, 8},   {"hunyuan_vl", 2, 8},      {"hy_v4_flash", 0, 40}, {"dflash", 2, 8},
    };
    for (const auto & c : cases) {
        const tarn_arch arch = tarn_arch_from_string(c.arch);
        // Must stop the test here, because tarn_arch_rope_type() aborts on an unknown
        // architecture.
        ASSERT_NE(arch, LLM_ARCH_UNKNOWN) << c.arch;
        // The record is shared by all cases, so the sections left by the previous round have to be
        // cleared first.
        hp->rope_sections = {0, 0, 0, 0};
        EXPECT_EQ(tarn_arch_rope_type(arch, *hp), c.plain) << c.arch;
        hp->rope_sections = {1, 1, 0, 0};
        EXPECT_EQ(tarn_arch_rope_type(arch, *hp), c.with_mrope) << c.arch;
    }
    // every listed architecture has a rope type
    hp->rope_sections = {0, 0, 0, 0};
    for (int a = 0; a < LLM_ARCH_UNKNOWN; a++) {
        const int32_t t = tarn_arch_rope_type((tarn_arch) a, *hp);
        EXPECT_TRUE(t == -1 || t == 0 || t == 2 || t == 8 || t == 40) << a;
    }
    // A non-zero n_lora_kv moves dflash from type 2 to NORM. It stays set for the next check,
    // which shows that sections take precedence and that a lone non-zero last section is enough.
    hp->n_lora_kv = 1;
    EXPECT_EQ(tarn_arch_rope_type(LLM_ARCH_DFLASH, *hp), TARN_ROPE_TYPE_NORM);
    hp->rope_sections = {0, 0, 0, 3};
    EXPECT_EQ(tarn_arch_rope_type(LLM_ARCH_DFLASH, *hp), TARN_ROPE_TYPE_MROPE);
    EXPECT_EQ(tarn_arch_rope_type((tarn_arch) 184, *hp), TARN_ROPE_TYPE_NONE);
    const abort_result r = run_expect_abort([&] { tarn_arch_rope_type(LLM_ARCH_UNKNOWN, *hp); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(r.err, "unknown architecture")) << r.err;
}

// ---- attention mask ----

namespace {

// One entry per token in each vector. run_mask() takes the token count from pos and passes raw
// pointers, so seq and a non-empty groups must be at least as long.
struct mask_case {
    std::vector<tarn_pos> pos;
    std::vector<tarn_seq_id> seq;
    std::vector<int32_t> groups;   // empty: none
};

// Open columns of each row: 0 for "can attend", the value otherwise kept as -inf.
std::vector<std::vector<float>> run_mask(const tarn_hparams & hp, const mask_case & c, uint32_t n_swa,
                                         uint32_t swa_type, bool causal, int64_t n_kv) {
    const uint32_t n = (uint32_t) c.pos.size();
    // Zero means "can attend", so a column reads as masked only if fill_mask() really wrote it.
    // The buffer is row-major, n rows of n_kv columns.
    std::vector<nabla_fp16_t> dst((size_t) (n * n_kv), 0);
    // Holds plain pointers into the case, which must outlive the fill_mask() call.
    tarn_mask_tokens ub;
    ub.n_tokens = n;
    ub.pos = c.pos.data();
    ub.seq_id = c.seq.data();
    hp.fill_mask(dst.data(), (int64_t) dst.size(), n_swa, swa_type, causal,
                 c.groups.empty() ? nullptr : c.groups.data(), ub, n_kv, false);
    std::vector<std::vector<float>> rows(n, std::vector<float>((size_t) n_kv));
    for (uint32_t i = 0; i < n; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            rows[i][(size_t) j] = nabla_fp16_to_fp32(dst[(size_t) (i * n_kv + j)]);
        }
    }
    return rows;
}

// Positions of the keys a query row sees.
std::vector<tarn_pos> seen(const std::vector<float> & row, const std::vector<tarn_pos> & pos) {
    // Walks the token columns only; columns between pos.size() and n_kv are ignored and need a
    // separate check.
    std::vector<tarn_pos> out;
    for (size_t j = 0; j < pos.size(); j++) {
        if (!std::isinf(row[j])) {
            out.push_back(pos[j]);
        }
    }
    return out;
}

}   // namespace

// Token index equals position here, so row 10 is the query at position 10. With a window of 4,
// STANDARD keeps distances below 4, giving 7 to 10. CHUNKED starts at the multiple of 4 at or
// below the query, 8. SYMMETRIC reaches half the window, 2, to each side. Type 99 is unknown and
// hides nothing.
TEST(HparamsMask, WindowsOfAQueryAtPositionTen) {
    auto hp = std::make_unique<tarn_hparams>();
    mask_case c;
    for (tarn_pos p = 0; p <= 14; p++) {
        c.pos.push_back(p);
        c.seq.push_back(0);
    }
    struct {
        uint32_t swa_type;
        bool causal;
        std::vector<tarn_pos> expected;
    } cases[] = {
        {TARN_SWA_TYPE_STANDARD, true, {7, 8, 9, 10}},
        {TARN_SWA_TYPE_CHUNKED, true, {8, 9, 10}},
        {TARN_SWA_TYPE_SYMMETRIC, false, {8, 9, 10, 11, 12}},
        {TARN_SWA_TYPE_NONE, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {99, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const auto & k : cases) {
        // 16 columns for 15 tokens leaves one column without a token.
        const auto rows = run_mask(*hp, c, 4, k.swa_type, k.causal, 16);
        EXPECT_EQ(seen(rows[10], c.pos), k.expected) << k.swa_type;
        EXPECT_TRUE(std::isinf(rows[10][15])) << "the column past the tokens stays masked";
    }
}

TEST(HparamsMask, SequencesGroupsAndAlibi) {
    auto hp = std::make_unique<tarn_hparams>();
    mask_case c;
    // Positions differ from indices: token 3 is position 0 of sequence 1, and token 4 is position
    // 3 of sequence 0.
    c.pos = {0, 1, 2, 0, 3};
    c.seq = {0, 0, 0, 1, 0};
    c.groups = {1, 2, 0, 1, 1};
    auto rows = run_mask(*hp, c, 0, TARN_SWA_TYPE_NONE, true, 5);
    // token 4 (seq 0, group 1, pos 3) sees token 0 (group 1) and token 2 (group 0), not token 1 (group 2)
    EXPECT_EQ(rows[4][0], 0.0f);
    EXPECT_TRUE(std::isinf(rows[4][1]));
    EXPECT_EQ(rows[4][2], 0.0f);
    EXPECT_TRUE(std::isinf(rows[4][3]));   // another sequence
    EXPECT_EQ(rows[4][4], 0.0f);
    EXPECT_TRUE(std::isinf(rows[0][4]));   // a later position under the causal rule

    // With alibi on, an open entry holds the negated distance instead of 0: positions 3 and 0 give
    // -3 in both directions. Causal is off so that row 0 may see the later token 4.
    hp->use_alibi = true;
    rows = run_mask(*hp, c, 0, TARN_SWA_TYPE_NONE, false, 5);
    EXPECT_EQ(rows[4][0], -3.0f);
    EXPECT_EQ(rows[0][4], -3.0f);
    EXPECT_EQ(rows[2][2], 0.0f);
}

TEST(HparamsMask, PrintIsCutAtTwentyByTwenty) {
    auto hp = std::make_unique<tarn_hparams>();
    mask_case c;
    for (tarn_pos p = 0; p < 30; p++) {
        c.pos.push_back(p);
        c.seq.push_back(0);
    }
    std::vector<nabla_fp16_t> dst(30 * 30);
    tarn_mask_tokens ub;
    ub.n_tokens = 30;
    ub.pos = c.pos.data();
    ub.seq_id = c.seq.data();
    // Has to exist before fill_mask() runs, whose last argument turns the printing on.
    tarn_log_capture log;
    hp->fill_mask(dst.data(), (int64_t) dst.size(), 4, TARN_SWA_TYPE_STANDARD, true, nullptr, ub, 30, true);
    const auto debug = log.at_level(NABLA_LOG_LEVEL_DEBUG);
    // Four heading lines, one column header, then 20 rows out of the 30.
    ASSERT_EQ(debug.size(), 4u + 1u + 20u);
    EXPECT_EQ(debug[0], "print_mask: === Attention mask ===\n");
    EXPECT_EQ(debug[1], "print_mask: n_swa : 4, n_kv: 30, swa_type: TARN_SWA_TYPE_STANDARD\n");
    EXPECT_EQ(debug[2], "print_mask: '0' = can attend, '\xE2\x88\x9E' = masked\n");
    EXPECT_EQ(debug[3], "print_mask: Rows = query tokens, Columns = key/value tokens\n\n");
    // Four blanks match the width of a row label such as "  5 ", and each column takes two
    // characters.
    std::string header = "    ";
    for (int j = 0; j < 20; j++) {
        header += tarn_format("%2d", j);
    }
    EXPECT_EQ(debug[4], header + "\n");
    // row 5 sees positions 2 to 5
    std::string row5 = "  5 ";
    for (int j = 0; j < 20; j++) {
        row5 += j >= 2 && j <= 5 ? " 0" : " \xE2\x88\x9E";
    }
    // Rows start at index 5, after the headings and the column header, so row 5 is entry 10.
    EXPECT_EQ(debug[5 + 5], row5 + "\n");

    // Without clearing, lines()[1] would still be the second line of the first print.
    log.clear();
    tarn_print_mask(dst.data(), 2, 30, 4, 77);
    EXPECT_EQ(log.lines()[1], "print_mask: n_swa : 4, n_kv: 30, swa_type: unknown\n");
}
