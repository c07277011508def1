// hy_v4 against a scalar double-precision reference: hyper-connection streams (four and one)
// around latent attention with sinks and a sigmoid output gate; without an indexer every cached
// position is attended, with one each token attends to what the indexer picks and shared layers
// reuse the last owner's choice; results do not depend on how the tokens are split into
// micro-batches; the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "hy-v4-fixtures.h"
#include "models/hunyuan/hunyuan.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

void expect_matches_reference(const hy_v4_spec & s, const char * name, double gap_needed = 0.0) {
    model_dir dir;
    const arch_fixture f = make_hy_v4_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, name, &log);
    ASSERT_NE(m, nullptr) << log;
    hy_v4_reference ref{s, f};
    const auto want = ref.run(TOKENS);
    if (gap_needed > 0.0) {
        ASSERT_GT(ref.min_gap, gap_needed) << "near-tie in the reference's choice";
    }
    for (const auto & sizes : SPLITS) {
        SCOPED_TRACE(sizes.size());
        arch_context_ptr ctx = make_arch_context(m.get());
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, sizes, s.d.mla.n_vocab), want), 2e-4);
    }
}

}   // namespace

// Without an indexer the layers attend to every cached position; four streams and a single one.
TEST(ArchHyV4, StreamsWithoutIndexer) {
    for (uint32_t hc : {4u, 1u}) {
        SCOPED_TRACE(hc);
        hy_v4_spec s;
        s.indexer = false;
        s.hc = hc;
        expect_matches_reference(s, "hy-v4-plain");
    }
}

// A top-k above the number of cached cells selects every cell.
TEST(ArchHyV4, FewerCellsThanTopKSelectsAll) {
    hy_v4_spec s;
    s.d.top_k = 64;
    expect_matches_reference(s, "hy-v4-all");
}

// Indexer types [1, 0, 0, 1]: layers 1 and 2 attend to layer 0's picks, layer 3 chooses again.
TEST(ArchHyV4, SharedIndexerLayers) {
    hy_v4_spec s;
    s.d.mla.n_layer = 4;
    s.d.types = {1, 0, 0, 1};
    s.d.top_k = 2;
    s.d.n_idx_head = 8;   // a zero score (every head's dot negative) is rare with many heads
    expect_matches_reference(s, "hy-v4-shared", 1e-4);
    // the reference itself: shared layers keep the owner's picks
    const arch_fixture f = make_hy_v4_fixture(s);
    hy_v4_reference ref{s, f};
    ref.run(TOKENS);
    ASSERT_EQ(ref.picks.size(), 4u);
    EXPECT_EQ(ref.picks[1], ref.picks[0]);
    EXPECT_EQ(ref.picks[2], ref.picks[0]);
    EXPECT_EQ(ref.picks[0].back().size(), 2u);
}

// Without a top-k no indexer weight is made and the types key is not read (layer 0 not owning
// would be refused otherwise).
TEST(ArchHyV4, NoTopKNoIndexerWeights) {
    model_dir dir;
    hy_v4_spec s;
    s.indexer = false;
    arch_fixture f = make_hy_v4_fixture(s);
    f.w.add_arr("hy_v4.attention.indexer.types", std::vector<uint32_t>{0, 1, 1});
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "hy-v4-no-idx", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * hm = dynamic_cast<const tarn_model_hy_v4 *>(m.get());
    ASSERT_NE(hm, nullptr);
    for (const auto & x : hm->ix) {
        EXPECT_EQ(x.attn_k, nullptr);
        EXPECT_EQ(x.proj, nullptr);
    }
    EXPECT_EQ(hm->graph_nodes_per_tensor(), 32u);
}

TEST(ArchHyV4, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        hy_v4_spec s;
        const char * message;
    };
    std::vector<row> rows;
    {
        hy_v4_spec s;
        s.d.idx_head = s.d.mla.n_rot;
        rows.push_back({"indexer key length equal to n_rot", s, "hy_v4: bad indexer head count / key length"});
    }
    {
        hy_v4_spec s;
        s.d.n_idx_head = 0;
        rows.push_back({"no indexer heads", s, "hy_v4: bad indexer head count / key length"});
    }
    {
        hy_v4_spec s;
        s.d.types = {0, 1, 1};
        rows.push_back({"layer 0 shared", s, "hy_v4: layer 0 must own an indexer, nothing precedes it to share"});
    }
    {
        hy_v4_spec s;
        s.indexer = false;
        s.d.mla.n_rot = 8;
        s.d.mla.nope = 0;
        rows.push_back({"no unrotated key part", s, "n_embd_head_qk_nope >= 1"});
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_fixture(r.s), dir, "hy-v4-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

// A file without the latent head sizes is refused when it loads (not when the first graph is built).
TEST(ArchHyV4, NotMlaRefusedAtLoad) {
    model_dir dir;
    hy_v4_spec s;
    s.indexer = false;
    s.d.mla.absorbed = false;
    arch_fixture f = make_hy_v4_fixture(s);
    f.w.add_u32("hy_v4.attention.key_length_mla", 0);
    f.w.add_u32("hy_v4.attention.value_length_mla", 0);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "hy-v4-not-mla", &log);
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(log.find("hparams.is_mla()"), std::string::npos) << log;
}
