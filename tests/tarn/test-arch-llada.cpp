// The masked-diffusion decoders llada and llada-moe against the scalar reference (attention over
// the whole micro-batch, no cache), their load checks, and the diffusion attention masks: the
// worked tables as golden F32 and F16 masks and every rule against a brute-force check.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/diffusion/diffusion.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

arch_spec llada_spec() {
    arch_spec s;
    s.arch = "llada";
    s.n_layer = 2;
    s.causal = false;
    return s;
}

arch_spec llada_moe_spec() {
    arch_spec s = llada_spec();
    s.arch = "llada-moe";
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.moe_norm_w = false;
    s.tied_output = false;
    return s;
}

std::vector<std::vector<float>> run_once(tarn_model * model, const std::vector<int32_t> & tokens, uint32_t n_vocab) {
    arch_context_ptr ctx = make_arch_context(model);
    if (ctx == nullptr) {
        return {};
    }
    return decode_rows(ctx.get(), tokens, {}, {tokens.size()}, n_vocab);
}

}   // namespace

// Both architectures match the reference over one micro-batch; llada with a "rope_freqs" weight
// that never scales the rotation, and with the head tied to "token_embd".
TEST(ArchLlada, MatchesReference) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * what;
        arch_spec s;
    };
    arch_spec freqs = llada_spec();
    freqs.rope_freqs = true;
    freqs.ref_freq_factors = false;
    arch_spec tied = llada_spec();
    tied.tied_output = true;
    const row rows[] = {
        {"llada", llada_spec()}, {"rope_freqs", freqs}, {"tied", tied}, {"llada-moe", llada_moe_spec()}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const arch_fixture f = make_arch_fixture(r.s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, r.what, &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_FALSE(model->hparams.causal_attn);
        const auto rows_out = run_once(model.get(), TOKENS, r.s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(r.s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
}

// Not causal: the first token's logits change with the last token of the micro-batch.
TEST(ArchLlada, FirstTokenSeesLastToken) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const arch_spec & s : {llada_spec(), llada_moe_spec()}) {
        SCOPED_TRACE(s.arch);
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, s.arch);
        ASSERT_NE(model, nullptr);
        std::vector<int32_t> other = TOKENS;
        other.back() = 1;
        const auto a = run_once(model.get(), TOKENS, s.n_vocab);
        const auto b = run_once(model.get(), other, s.n_vocab);
        ASSERT_EQ(a.size(), TOKENS.size());
        ASSERT_EQ(b.size(), TOKENS.size());
        EXPECT_GT(max_abs_diff({a[0]}, {b[0]}), 1e-3);
    }
}

// Loads: expert checks, the default expert width (n_ff / n_expert_used) and size labels.
TEST(ArchLlada, Loads) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        arch_spec s = llada_moe_spec();
        s.n_expert = 0;
        s.n_expert_used = 0;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "no-experts", &log), nullptr);
        EXPECT_NE(log.find("n_expert must be > 0 for llada-moe"), std::string::npos) << log;
    }
    {
        // the common hyper-parameter reader already refuses experts with none used
        arch_spec s = llada_moe_spec();
        s.n_expert_used = 0;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(make_arch_fixture(s), dir, "none-used", &log), nullptr);
        EXPECT_NE(log.find("n_expert_used"), std::string::npos) << log;
    }
    {
        // no expert width key: experts are n_ff / n_expert_used = 96 / 2 wide
        arch_spec s = llada_moe_spec();
        s.n_ff_exp = 0;
        s.n_ff = 48;
        s.n_ff_key = 96;
        const arch_fixture f = make_arch_fixture(s);
        std::string log;
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "width", &log);
        ASSERT_NE(model, nullptr) << log;
        const auto rows_out = run_once(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(rows_out, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits),
                  2e-4);
    }
    struct label_row {
        bool moe;
        uint32_t n_layer;
        const char * label;
    };
    for (const label_row & r : {label_row{false, 32, "8B"}, label_row{false, 3, "?B"}, label_row{true, 16, "A1.7B"},
                                label_row{true, 3, "?B"}}) {
        arch_spec s = r.moe ? llada_moe_spec() : llada_spec();
        s.n_layer = r.n_layer;
        s.n_embd = 16;
        s.n_ff = 16;
        s.n_ff_exp = r.moe ? 8 : 0;
        arch_model_ptr model = load_arch_fixture_quiet(make_arch_fixture(s), dir, "label");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label) << s.arch << " " << r.n_layer;
    }
}

// ---- diffusion masks ----

namespace {

// One mask as text: '0' visible, '-' hidden, one line per row.
std::vector<std::string> mask_rows(tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n, uint32_t n_swa,
                                   uint32_t swa_type) {
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
    std::vector<float> m32((size_t) (d.n_kv * d.n_rows), 1.0f);
    std::vector<nabla_fp16_t> m16((size_t) (d.n_kv * d.n_rows), nabla_fp32_to_fp16(1.0f));
    diffusion_mask_fill(m32.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    diffusion_mask_fill(m16.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    std::vector<std::string> out;
    for (int64_t r = 0; r < d.n_rows; r++) {
        std::string line;
        for (int64_t c = 0; c < d.n_kv; c++) {
            const float a = m32[(size_t) (r * d.n_kv + c)];
            const float b = nabla_fp16_to_fp32(m16[(size_t) (r * d.n_kv + c)]);
            EXPECT_TRUE((a == 0.0f && b == 0.0f) || (std::isinf(a) && a < 0 && std::isinf(b) && b < 0))
                << r << " " << c << " " << a << " " << b;
            line += a == 0.0f ? '0' : '-';
        }
        out.push_back(line);
    }
    return out;
}

bool ref_hidden(int64_t q, int64_t k, int64_t w, uint32_t type) {
    switch (type) {
        case TARN_SWA_TYPE_STANDARD: return q - k >= w;
        case TARN_SWA_TYPE_CHUNKED: return w > 0 && k < (q / w) * w;
        case TARN_SWA_TYPE_SYMMETRIC: return std::llabs(q - k) > w / 2;
        default: return false;
    }
}

// The rules written out per entry, independently of the fill's structure.
bool ref_visible(tarn_diffusion_mask_kind kind, bool swa, int64_t p, int64_t r, int64_t c, int64_t w, uint32_t type) {
    const int64_t canvas_from = std::min(p, p - w + 1);
    if (kind == TARN_DIFFUSION_MASK_FULL) {
        const bool prompt_row = r < p;
        if (!swa) {
            return prompt_row ? (c < p && c <= r) : true;
        }
        return prompt_row ? (c < p && c <= r && !ref_hidden(r, c, w, type)) : c >= canvas_from;
    }
    if (kind == TARN_DIFFUSION_MASK_DECODE) {
        return swa ? c >= canvas_from : true;
    }
    return c <= p + r && (!swa || !ref_hidden(p + r, c, w, type));
}

}   // namespace

TEST(DiffusionMasks, WorkedTables) {
    using rows = std::vector<std::string>;
    // full input, 3 prompt tokens of 6: a lower triangle, then canvas rows seeing everything
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_FULL, false, 3, 6, 0, TARN_SWA_TYPE_NONE),
              (rows{"0-----", "00----", "000---", "000000", "000000", "000000"}));
    // decode without a window: all visible; with W = 4 after 10 prefix keys: keys 7..13
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, false, 10, 4, 0, TARN_SWA_TYPE_NONE),
              (rows(4, std::string(14, '0'))));
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 10, 4, 4, TARN_SWA_TYPE_STANDARD),
              (rows(4, std::string(7, '-') + std::string(7, '0'))));
    // prefill after 5 prompt positions: a causal band; symmetric W = 4 keeps |q - k| <= 2
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_PREFILL, false, 5, 3, 0, TARN_SWA_TYPE_NONE),
              (rows{"000000--", "0000000-", "00000000"}));
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_PREFILL, true, 5, 3, 4, TARN_SWA_TYPE_SYMMETRIC),
              (rows{"---000--", "----000-", "-----000"}));
    // a zero window leaves a decode block its whole block
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 3, 2, 0, TARN_SWA_TYPE_STANDARD), (rows(2, "---00")));
    // a window wider than the prefix hides nothing of it
    EXPECT_EQ(mask_rows(TARN_DIFFUSION_MASK_DECODE, true, 3, 2, 9, TARN_SWA_TYPE_STANDARD), (rows(2, "00000")));
}

// Every rule against the entry-by-entry check, over random prompt and block sizes, windows and all
// four window types, in both element types.
TEST(DiffusionMasks, RulesAgainstBruteForce) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> n_dist(0, 12), b_dist(1, 9), w_dist(0, 10);
    const uint32_t types[] = {TARN_SWA_TYPE_NONE, TARN_SWA_TYPE_STANDARD, TARN_SWA_TYPE_CHUNKED,
                              TARN_SWA_TYPE_SYMMETRIC};
    const tarn_diffusion_mask_kind kinds[] = {TARN_DIFFUSION_MASK_FULL, TARN_DIFFUSION_MASK_DECODE,
                                              TARN_DIFFUSION_MASK_PREFILL};
    for (int trial = 0; trial < 200; trial++) {
        const int64_t n_block = b_dist(rng);
        const int64_t w = w_dist(rng);
        for (tarn_diffusion_mask_kind kind : kinds) {
            // the full input's prompt lies inside its micro-batch
            const int64_t n_prompt =
                kind == TARN_DIFFUSION_MASK_FULL ? std::min<int64_t>(n_dist(rng), n_block + 3) : n_dist(rng);
            const int64_t n = kind == TARN_DIFFUSION_MASK_FULL ? n_block + 3 : n_block;
            for (uint32_t type : types) {
                for (bool swa : {false, true}) {
                    SCOPED_TRACE("kind " + std::to_string(kind) + " swa " + std::to_string(swa) + " type " +
                                 std::to_string(type) + " prompt " + std::to_string(n_prompt) + " n " +
                                 std::to_string(n) + " W " + std::to_string(w));
                    const std::vector<std::string> m = mask_rows(kind, swa, n_prompt, n, (uint32_t) w, type);
                    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
                    ASSERT_EQ((int64_t) m.size(), d.n_rows);
                    for (int64_t r = 0; r < d.n_rows; r++) {
                        ASSERT_EQ((int64_t) m[(size_t) r].size(), d.n_kv);
                        for (int64_t c = 0; c < d.n_kv; c++) {
                            ASSERT_EQ(m[(size_t) r][(size_t) c] == '0', ref_visible(kind, swa, n_prompt, r, c, w, type))
                                << "row " << r << " key " << c;
                        }
                    }
                }
            }
        }
    }
}
