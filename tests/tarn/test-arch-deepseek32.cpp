// deepseek32 against double-precision references: with a top-k covering every cached cell it is
// deepseek2 on the same weights; with top-k 2 each token attends exactly to the cells a scalar
// lightning indexer picks (indexer rope on pairs half the rotation apart, its keys rotated by the
// cache); the next-n head and the load refusals. Micro-batch splits do not change the results.
#include "arch-fixtures/arch-fixture-base.h"
#include "dsa-fixtures.h"
#include "models/tarn-arch-base.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

dsa_spec ds32(uint32_t n_layer, uint32_t top_k) {
    dsa_spec d;
    d.mla.arch = "deepseek32";
    d.mla.n_layer = n_layer;
    d.top_k = top_k;
    d.idx_neox = true;
    d.idx_norm_eps = 1e-6f;   // fixed by the architecture, whatever the file says
    d.idx_head = 64;          // the indexer cache rotates its keys in blocks of 64
    return d;
}

std::vector<std::vector<float>> decode_split(tarn_model * m, const std::vector<size_t> & sizes, size_t width) {
    return decode_fresh(m, TOKENS, sizes, width);
}

}   // namespace

// A top-k at least the number of cached cells selects everything: deepseek32 gives deepseek2's
// logits on the same weights (and the expanded latent-attention reference), however split.
TEST(ArchDeepseek32, FullSelectionEqualsDeepseek2) {
    model_dir dir;
    const dsa_spec d = ds32(3, 64);
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "ds32-full", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_TRUE(m->is_dsa());
    mla_spec plain = d.mla;
    plain.arch = "deepseek2";
    const arch_fixture f2 = make_mla_fixture(plain);
    arch_model_ptr m2 = load_arch_fixture_quiet(f2, dir, "ds2-same", &log);
    ASSERT_NE(m2, nullptr) << log;
    const auto dense = decode_split(m2.get(), {7}, d.mla.n_vocab);
    ASSERT_EQ(dense.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(dense, mla_reference(plain, f2, TOKENS)), 1e-4);
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        EXPECT_LT(max_abs_diff(decode_split(m.get(), sizes, d.mla.n_vocab), dense), 1e-4);
    }
}

// With top-k 2 each token attends exactly to the two cells the scalar indexer scores highest: the
// graph's "top_k" rows of the first layer are those cells and the logits are the sparse reference's,
// which differ from the dense ones.
TEST(ArchDeepseek32, TopKAttendsToTheIndexersPicks) {
    model_dir dir;
    const dsa_spec d = ds32(3, 2);
    const arch_fixture f = make_dsa_fixture(d);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "ds32-top2", &log);
    ASSERT_NE(m, nullptr) << log;
    std::vector<std::vector<std::vector<size_t>>> picks;
    expect_dsa_matches_reference(m.get(), d, f, TOKENS, SPLITS, &picks);

    arch_name_log names;
    names.watch = {"top_k-0"};
    arch_context_ptr ctx = make_arch_context(m.get(), names.options());
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, d.mla.n_vocab).size(), TOKENS.size());
    ASSERT_EQ(names.values.count("top_k-0"), 1u);
    const std::vector<float> & top = names.values["top_k-0"];
    ASSERT_EQ(top.size(), 2 * TOKENS.size());
    for (size_t t = 0; t < TOKENS.size(); t++) {
        std::vector<size_t> got = {(size_t) top[2 * t], (size_t) top[2 * t + 1]};
        std::sort(got.begin(), got.end());
        std::vector<size_t> expect = picks[0][t];
        if (t == 0) {
            // one open cell: the other pick is a masked one, which the attention ignores
            EXPECT_TRUE(got[0] == 0 || got[1] == 0) << t;
            continue;
        }
        EXPECT_EQ(got, expect) << t;
    }
}

// The next-n layer runs dense latent attention (no indexer) over its own cache: it equals the
// scalar head fed the trunk's "h_nextn" rows.
TEST(ArchDeepseek32, NextnHead) {
    model_dir dir;
    dsa_spec d = ds32(2, 2);
    d.mla.n_nextn = 1;
    const arch_fixture f = make_dsa_fixture(d, true);
    std::string log;
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "ds32-nextn", &log, true);
    ASSERT_NE(model, nullptr) << log;
    expect_nextn_head_matches_reference(model.get(), d.mla, f, TOKENS, 11);
}

// Files the class refuses, with their messages.
TEST(ArchDeepseek32, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        dsa_spec d;
        const char * message;
    };
    std::vector<row> rows;
    {
        dsa_spec d = ds32(2, 2);
        d.mla.absorbed = false;   // no latent widths in the file
        rows.push_back({"not MLA", d, "DEEPSEEK32 architecture requires MLA"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.top_k_key = false;
        rows.push_back({"no top-k key", d, "key not found in model"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.gating_key = false;
        rows.push_back({"no gating key", d, "key not found in model"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.mla.n_rot = 72;
        d.mla.nope = 4;
        rows.push_back({"rope wider than the indexer key", d, "hparams.n_rot() <= n_embd_indexer_head"});
    }
    {
        dsa_spec d = ds32(2, 2);
        d.idx_head = 12;
        rows.push_back({"indexer key narrower than a rotation block", d, "is not a multiple of 64"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_dsa_fixture(r.d), dir, "ds32-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}
