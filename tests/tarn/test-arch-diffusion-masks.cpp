// The worked cases of the diffusion attention masks, each filled in both element types (F32 and
// F16 must hold the same 0 / -inf pattern): the full input with no prompt and with no canvas, a
// decode block after a 5-token prompt under a window of 3, the second prefill chunk after 8 stored
// rows, and a symmetric window of 4 on prompt rows. The three mask inputs fill their tensors by
// those rules and are built with the phase's shapes; the self-conditioning input uploads the host
// logits.
#include "abort-capture.h"
#include "graph-builder-env.h"
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "models/diffusion/diffusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The mask as text, '0' visible and '-' hidden, one string per row; both types must agree.
std::vector<std::string> filled(tarn_diffusion_mask_kind kind, bool swa, int64_t n_prompt, int64_t n, uint32_t n_swa,
                                uint32_t swa_type) {
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prompt, n);
    std::vector<float> m32((size_t) (d.n_kv * d.n_rows), 7.0f);
    std::vector<nabla_fp16_t> m16((size_t) (d.n_kv * d.n_rows), nabla_fp32_to_fp16(7.0f));
    diffusion_mask_fill(m32.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    diffusion_mask_fill(m16.data(), kind, swa, n_prompt, n, n_swa, swa_type);
    std::vector<std::string> rows;
    for (int64_t r = 0; r < d.n_rows; r++) {
        std::string line;
        for (int64_t c = 0; c < d.n_kv; c++) {
            const float a = m32[(size_t) (r * d.n_kv + c)];
            const float b = nabla_fp16_to_fp32(m16[(size_t) (r * d.n_kv + c)]);
            const bool shown = a == 0.0f;
            EXPECT_TRUE(shown || (std::isinf(a) && a < 0.0f)) << r << " " << c << " " << a;
            EXPECT_TRUE(shown ? b == 0.0f : (std::isinf(b) && b < 0.0f)) << r << " " << c << " " << b;
            line += shown ? '0' : '-';
        }
        rows.push_back(line);
    }
    return rows;
}

struct mask_case {
    const char * what;
    tarn_diffusion_mask_kind kind;
    bool swa;
    int64_t n_prompt;
    int64_t n;
    uint32_t n_swa;
    uint32_t swa_type;
    std::vector<std::string> rows;
};

const std::vector<mask_case> & worked_cases() {
    static const std::vector<mask_case> cases = {
        {"full, no prompt: a bidirectional canvas",
         TARN_DIFFUSION_MASK_FULL,
         false,
         0,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"0000", "0000", "0000", "0000"}},
        {"full, prompt only: causal",
         TARN_DIFFUSION_MASK_FULL,
         false,
         4,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"0---", "00--", "000-", "0000"}},
        {"decode after 5 prompt rows, window 3: prompt keys 3 and 4 and the canvas",
         TARN_DIFFUSION_MASK_DECODE,
         true,
         5,
         2,
         3,
         TARN_SWA_TYPE_STANDARD,
         {"---0000", "---0000"}},
        {"decode without the window mask: everything",
         TARN_DIFFUSION_MASK_DECODE,
         false,
         5,
         2,
         3,
         TARN_SWA_TYPE_STANDARD,
         {"0000000", "0000000"}},
        {"second prefill chunk after 8 rows",
         TARN_DIFFUSION_MASK_PREFILL,
         false,
         8,
         4,
         0,
         TARN_SWA_TYPE_NONE,
         {"000000000---", "0000000000--", "00000000000-", "000000000000"}},
        {"symmetric window 4 on prompt rows: |p - k| <= 2 and causal",
         TARN_DIFFUSION_MASK_FULL,
         true,
         5,
         5,
         4,
         TARN_SWA_TYPE_SYMMETRIC,
         {"0----", "00---", "000--", "-000-", "--000"}},
    };
    return cases;
}

// A mask tensor as text rows.
std::vector<std::string> rows_of(const struct nabla_tensor * t) {
    std::vector<std::string> rows;
    for (int64_t r = 0; r < t->ne[1]; r++) {
        std::string line;
        for (int64_t c = 0; c < t->ne[0]; c++) {
            const int64_t i = r * t->ne[0] + c;
            const float v = t->type == NABLA_TYPE_F16 ? nabla_fp16_to_fp32(((const nabla_fp16_t *) t->data)[i])
                                                      : ((const float *) t->data)[i];
            line += v == 0.0f ? '0' : (std::isinf(v) && v < 0.0f ? '-' : '?');
        }
        rows.push_back(line);
    }
    return rows;
}

}   // namespace

TEST(DiffusionMaskCases, WorkedCasesInBothTypes) {
    const std::vector<mask_case> & cases = worked_cases();
    for (const mask_case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(filled(c.kind, c.swa, c.n_prompt, c.n, c.n_swa, c.swa_type), c.rows);
    }
}

using namespace tarn_test;

// Each phase's input fills its masks (the base one, and the window one of a windowed model) by the
// rules, in F32 and F16; none is ever reused.
TEST(DiffusionMaskInputs, SetInputFillsThePhaseMasks) {
    for (const mask_case & c : worked_cases()) {
        for (nabla_type type : {NABLA_TYPE_F32, NABLA_TYPE_F16}) {
            SCOPED_TRACE(std::string(c.what) + (type == NABLA_TYPE_F16 ? " f16" : " f32"));
            tarn_hparams hp;
            hp.swa_type = c.swa_type;
            hp.n_swa = c.n_swa;
            tarn_cparams cp;
            std::unique_ptr<llm_graph_input_attn_no_cache> inp;
            if (c.kind == TARN_DIFFUSION_MASK_FULL) {
                auto f = std::make_unique<llm_graph_input_attn_diffusion>(hp, cp);
                f->n_prefix = c.n_prompt;
                inp = std::move(f);
            } else if (c.kind == TARN_DIFFUSION_MASK_DECODE) {
                auto d = std::make_unique<llm_graph_input_attn_diffusion_decode>(hp, cp);
                d->n_prefix = c.n_prompt;
                d->n_rows = c.n;
                inp = std::move(d);
            } else {
                auto p = std::make_unique<llm_graph_input_attn_diffusion_prefill>(hp, cp);
                p->n_prefix = c.n_prompt;
                p->n_rows = c.n;
                inp = std::move(p);
            }
            const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(c.kind, c.n_prompt, c.n);
            host_tensors h;
            inp->self_attn_mask.raw = h.add(type, d.n_kv, d.n_rows);
            if (hp.swa_type != TARN_SWA_TYPE_NONE) {
                inp->self_attn_mask_swa.raw = h.add(type, d.n_kv, d.n_rows);
            }
            h.alloc();
            tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, (int) c.n));
            inp->set_input(&ub);
            const struct nabla_tensor * shown = c.swa ? inp->self_attn_mask_swa.raw : inp->self_attn_mask.raw;
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(rows_of(shown), c.rows);
            if (hp.swa_type != TARN_SWA_TYPE_NONE) {
                const struct nabla_tensor * other = c.swa ? inp->self_attn_mask.raw : inp->self_attn_mask_swa.raw;
                EXPECT_EQ(rows_of(other), filled(c.kind, !c.swa, c.n_prompt, c.n, c.n_swa, c.swa_type));
            }
            llm_graph_params params;
            params.ubatch = ub;
            EXPECT_FALSE(inp->can_reuse(params));
        }
    }
}

// The builder makes the phase's masks {keys, rows} without key padding, F16 under flash attention,
// with a window mask only for a windowed model, and registers the input.
TEST(DiffusionMaskInputs, BuiltShapes) {
    struct shape_case {
        tarn_diffusion_mask_kind kind;
        int64_t n_prefix, n_rows;
        bool flash;
        uint32_t swa_type;
        int64_t keys, rows;
    };
    const shape_case cases[] = {
        {TARN_DIFFUSION_MASK_FULL, 3, 0, false, TARN_SWA_TYPE_NONE, 6, 6},
        {TARN_DIFFUSION_MASK_DECODE, 5, 4, true, TARN_SWA_TYPE_STANDARD, 9, 4},
        {TARN_DIFFUSION_MASK_PREFILL, 8, 4, false, TARN_SWA_TYPE_STANDARD, 12, 4},
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE((int) c.kind);
        graph_builder_env env;
        env.tm.hp().swa_type = c.swa_type;
        env.tm.hp().n_swa = 3;
        env.params.cparams.flash_attn = c.flash;
        env.params.ubatch = make_kv_ubatch(kv_run(0, 0, c.kind == TARN_DIFFUSION_MASK_FULL ? 6 : (int) c.n_rows));
        env.res.reset();
        llm_graph_context g(env.params);
        llm_graph_input_attn_no_cache * inp = tarn_build_diffusion_attn_input(g, c.kind, c.n_prefix, c.n_rows);
        ASSERT_NE(inp, nullptr);
        const struct nabla_tensor * m = inp->self_attn_mask.raw;
        EXPECT_EQ(m->ne[0], c.keys);
        EXPECT_EQ(m->ne[1], c.rows);
        EXPECT_EQ(m->type, c.flash ? NABLA_TYPE_F16 : NABLA_TYPE_F32);
        EXPECT_EQ(inp->self_attn_mask_swa.raw != nullptr, c.swa_type != TARN_SWA_TYPE_NONE);
        EXPECT_NE(m->flags & NABLA_TENSOR_FLAG_INPUT, 0);
    }
}

// The self-conditioning input uploads n_vocab x C host floats, does nothing without a source, and
// aborts on a tensor of another size.
TEST(DiffusionMaskInputs, SelfConditioningUpload) {
    const std::vector<float> host = {1, 2, 3, 4, 5, 6};
    host_tensors h;
    llm_graph_input_sc inp;
    inp.sc_logits = h.add(NABLA_TYPE_F32, 3, 2);
    h.alloc();
    inp.n_vocab = 3;
    inp.C = 2;
    std::vector<float> zero(6, 0.0f);
    nabla_backend_tensor_set(inp.sc_logits, zero.data(), 0, 6 * sizeof(float));
    inp.set_input(nullptr);
    EXPECT_EQ(read_tensor<float>(inp.sc_logits), zero);
    inp.host_logits = host.data();
    inp.set_input(nullptr);
    EXPECT_EQ(read_tensor<float>(inp.sc_logits), host);
    llm_graph_params params;
    EXPECT_FALSE(inp.can_reuse(params));

    const abort_result r = run_expect_abort([&] {
        inp.C = 3;
        inp.set_input(nullptr);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("nabla_nelements(sc_logits) == n_vocab * C"), std::string::npos) << r.err;
}
