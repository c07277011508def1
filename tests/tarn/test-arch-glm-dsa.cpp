// glm-dsa against scalar double-precision references: with a top-k covering every cached cell it
// is the plain latent-attention decoder; with top-k 2 every token attends to exactly the cells a
// scalar lightning indexer picks, shared indexer layers reusing the last full layer's choice; the
// preset indexer layer pattern, the attention scale, the next-n head without indexer weights and
// the load refusals; results do not depend on how the tokens are split into micro-batches.
#include "arch-fixtures/arch-fixture-base.h"
#include "dsa-fixtures.h"
#include "models/deepseek/deepseek.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

mla_spec base_mla(uint32_t n_layer) {
    mla_spec s;
    s.arch = "glm-dsa";
    s.n_layer = n_layer;
    return s;
}

std::vector<std::vector<float>> decode_split(tarn_model * m, const std::vector<size_t> & sizes, size_t width) {
    return decode_fresh(m, TOKENS, sizes, width);
}

const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

}   // namespace

// A top-k at least the number of cached cells selects everything: the sparse decoder equals the
// plain (expanded) latent-attention reference, however the tokens are split.
TEST(ArchGlmDsa, FullSelectionEqualsLatentAttention) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(3);
    d.top_k = 64;
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-full", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto want = mla_reference(d.mla, f, TOKENS);
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), want), 1e-4);
    }
}

// With top-k 2 each token attends exactly to the two cells the scalar indexer scores highest;
// shared layers (types 1, 0, 0, 1) reuse layer 0's choice. The sparse result differs from dense.
TEST(ArchGlmDsa, TopKAttendsToTheIndexersPicks) {
    model_dir dir;
    for (const std::vector<uint32_t> & types : {std::vector<uint32_t>{}, std::vector<uint32_t>{1, 0, 0, 1}}) {
        SCOPED_TRACE(types.empty() ? "all full" : "1 0 0 1");
        dsa_spec d;
        d.mla = base_mla(types.empty() ? 3 : 4);
        d.types = types;
        const arch_fixture f = make_dsa_fixture(d);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dsa-top2", &log);
        ASSERT_NE(m, nullptr) << log;
        expect_dsa_matches_reference(m.get(), d, f, TOKENS, SPLITS);
    }
}

// Without the types key, 1 M-token files run the indexer on layers 0-2 and 6, 10, ...; shorter
// training contexts run it on every layer. The key overrides the preset.
TEST(ArchGlmDsa, IndexerLayerPattern) {
    model_dir dir;
    struct row {
        uint32_t n_ctx_train;
        std::vector<uint32_t> types;
        std::vector<bool> full;
    };
    const std::vector<row> rows = {
        {1048576, {}, {true, true, true, false, false, false, true, false, false, false}},
        {1048575, {}, std::vector<bool>(10, true)},
        {1048576, {1, 1, 1, 1, 0, 1, 1, 1, 1, 1}, {true, true, true, true, false, true, true, true, true, true}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.n_ctx_train);
        dsa_spec d;
        d.mla = base_mla(10);
        d.mla.n_ctx_train = r.n_ctx_train;
        d.types = r.types;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(d), dir, "dsa-types", &log);
        ASSERT_NE(m, nullptr) << log;
        for (uint32_t il = 0; il < 10; il++) {
            EXPECT_EQ(m->hparams.is_indexer_full(il), r.full[il]) << il;
        }
    }
}

// mscale = attn_factor (1 + 0.1 L)(1 + 0.1 log_mul L) with L = ln(1 / freq_scale); scale = mscale^2 / sqrt(k_mla).
TEST(ArchGlmDsa, AttentionScale) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(d), dir, "dsa-scale");
    ASSERT_NE(m, nullptr);
    tarn_hparams hp = m->hparams;
    const double k_mla = d.mla.nope + d.mla.n_rot;
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.0f), 1.0 / std::sqrt(k_mla), 1e-6);
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 1.0f, 1.5f), 2.25 / std::sqrt(k_mla), 1e-6);
    hp.rope_yarn_log_mul = 0.1f;
    const double ms = 1.0 * (1.0 + 0.1 * std::log(4.0)) * (1.0 + 0.01 * std::log(4.0));
    EXPECT_NEAR(tarn_model_deepseek2::mla_kq_scale(hp, 0.25f, 1.0f), ms * ms / std::sqrt(k_mla), 1e-6);
}

// The next-n layer carries no indexer weights: its graph runs dense latent attention over its own
// key cache and equals the scalar head fed the trunk's "h_nextn" rows.
TEST(ArchGlmDsa, NextnHeadWithoutIndexer) {
    model_dir dir;
    dsa_spec d;
    d.mla = base_mla(2);
    d.mla.n_nextn = 1;
    const arch_fixture f = make_dsa_fixture(d);
    ASSERT_EQ(f.find("blk.2.indexer.proj.weight"), nullptr);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "dsa-nextn", &log, true);
    ASSERT_NE(model, nullptr) << log;
    expect_nextn_head_matches_reference(model.get(), d.mla, f, TOKENS, 11);
}

// Files the class refuses, with their messages.
TEST(ArchGlmDsa, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dsa_spec d;
        const char * message;
    };
    std::vector<row> rows;
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.absorbed = false;   // no latent widths in the file
        rows.push_back({"not MLA", d, "GLM_DSA architecture requires MLA"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert_used = 0;
        // the generic reader refuses a zero count among experts before the class's own check
        rows.push_back({"no experts used", d, "n_expert_used_max > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_expert = 0;
        d.mla.n_expert_used = 0;
        rows.push_back({"no experts", d, "n_expert must be > 0"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.types = {0, 1};
        rows.push_back({"first layer shared", d, "shared indexer layer must follow a previous full indexer layer"});
    }
    {
        dsa_spec d;
        d.mla = base_mla(2);
        d.mla.n_rot = 16;
        d.mla.nope = 4;
        rows.push_back({"rope wider than the indexer key", d, "exceeds the indexer key length"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(r.d), dir, "dsa-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}
