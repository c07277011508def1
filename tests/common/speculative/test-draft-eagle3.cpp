// Drafting with an EAGLE3 head over a tiny three-layer target: lossless generation through the
// speculative loop, the construction refusals, the rows kept for acceptance, media batches and the
// saved state.
#include "draft-head-fixtures.h"
#include "speculative/speculative-eagle3.h"
#include "speculative-loop.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

const std::vector<std::vector<tarn_token>> kPrompts = {{1, 17, 23, 5, 40, 9}, {1, 33, 8, 61, 12}};
constexpr uint32_t kLayers = 3;

// A three-layer target and an EAGLE3 head of the same width borrowing its token table and head.
struct eagle3_fixture {
    model_dir dir;
    arch_model_ptr target;
    arch_model_ptr head;
    arch_context_ptr ctx_tgt;
    arch_context_ptr ctx_dft;

    explicit eagle3_fixture(const std::vector<int32_t> & layers = {0, 1, 2}, uint32_t n_seq = 2, uint32_t seed = 5) {
        arch_desc t;
        t.n_embd = 16;
        t.n_layer = kLayers;
        t.n_vocab = 64;
        t.seed = seed;
        eagle3_head_spec h;
        h.layers = layers;
        target = load_arch_fixture_quiet(make_arch_fixture(t), dir, "target");
        head = load_arch_fixture_quiet(make_eagle3_head_fixture(h), dir, "head");
        if (!target || !head) {
            return;
        }
        tarn_log_capture quiet;
        ctx_tgt.reset(tarn_init_from_model(target.get(), speculative_loop_context_params(n_seq)));
        ctx_dft.reset(tarn_init_from_model(head.get(), speculative_loop_context_params(n_seq, ctx_tgt.get())));
    }

    common_speculative_params params(int32_t n_max = 4) const {
        common_speculative_params p;
        p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3};
        p.draft.n_max = n_max;
        p.draft.ctx_tgt = ctx_tgt.get();
        p.draft.ctx_dft = ctx_dft.get();
        return p;
    }
};

using spec_ptr = std::unique_ptr<common_speculative, void (*)(common_speculative *)>;

// Decodes tokens of sequence 0 at positions pos0.. on the target (the last one an output).
common_batch * decode_span(tarn_context * ctx, common_batch & b, const std::vector<tarn_token> & tokens,
                           tarn_pos pos0) {
    b.clear();
    for (size_t i = 0; i < tokens.size(); i++) {
        b.add_token(tokens[i], pos0 + (tarn_pos) i, 0, i + 1 == tokens.size());
    }
    return tarn_process(ctx, 1, b.get_sub_batch(0, (int32_t) b.size())) == 0 ? &b : nullptr;
}

// Greedy generation of 64 tokens for 2 sequences through the loop equals the plain run, with the
// head reading three layer inputs and with its last id served by the target's next-n rows.
TEST(SpeculativeEagle3, LosslessAgainstPlainGeneration) {
    for (const std::vector<int32_t> & layers : {std::vector<int32_t>{0, 1, 2}, std::vector<int32_t>{0, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << layers[2]);
        eagle3_fixture m(layers);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        const speculative_loop_stats plain = speculative_loop_plain(m.ctx_tgt.get(), kPrompts, 64);
        ASSERT_TRUE(plain.ok);
        ASSERT_GT(plain.min_margin, 1e-3);
        tarn_memory_clear(tarn_get_memory(m.ctx_tgt.get()), true);

        spec_ptr spec(common_speculative_init(m.params(4), 2), common_speculative_free);
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(spec->impls.at(0)->type, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3);
        const speculative_loop_stats st = speculative_loop_run(m.ctx_tgt.get(), m.ctx_dft.get(), spec.get(), kPrompts);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.tokens, plain.tokens);
        EXPECT_GT(st.n_drafted, 0u);
    }
}

// An id equal to the target's layer count is served by its next-n rows: the features' last third
// is the target's next-n row of each entry.
TEST(SpeculativeEagle3, LayerIdEqualToTheLayerCountReadsNextnRows) {
    eagle3_fixture m({0, 1, (int32_t) kLayers});
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_eagle3 impl(m.params(), 2);
    common_batch b(m.ctx_tgt.get());
    ASSERT_NE(decode_span(m.ctx_tgt.get(), b, {1, 17, 23}, 0), nullptr);
    ASSERT_TRUE(impl.process(b));
    const float * nextn = tarn_get_embeddings_nextn(m.ctx_tgt.get());
    const float * l1 = tarn_get_embeddings_layer_inp(m.ctx_tgt.get(), 1);
    ASSERT_NE(nextn, nullptr);
    ASSERT_NE(l1, nullptr);
    const int32_t E = impl.n_embd_tgt;
    for (int32_t e = 0; e < 3; e++) {
        for (int32_t c = 0; c < E; c++) {
            EXPECT_EQ(impl.feat[(size_t) (e * 3 * E + 2 * E + c)], nextn[e * E + c]);
            EXPECT_EQ(impl.feat[(size_t) (e * 3 * E + E + c)], l1[e * E + c]);
        }
    }
}

// Construction refusals with their texts: an id above the target's layer count is refused before
// any capture is enabled; not three target layers is not an EAGLE3 head.
TEST(SpeculativeEagle3, ConstructionRefusals) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        std::vector<int32_t> layers;
        std::string text;
    };
    const std::vector<row> rows = {
        {{0, 1, 4}, "EAGLE3: target layer id 4 exceeds target n_layer 3"},
        {{9, 0, 1}, "EAGLE3: target layer id 9 exceeds target n_layer 3"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        eagle3_fixture m(r.layers);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        try {
            common_speculative_free(common_speculative_init(m.params(), 2));
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(e.what(), r.text);
        }
        // nothing is captured on the target: reading a layer's rows ends the process
        common_batch b(m.ctx_tgt.get());
        ASSERT_NE(decode_span(m.ctx_tgt.get(), b, {1, 2}, 0), nullptr);
        EXPECT_DEATH((void) tarn_get_embeddings_layer_inp(m.ctx_tgt.get(), 0), "embd_layer_inp");
        EXPECT_EQ(tarn_get_embeddings_nextn(m.ctx_tgt.get()), nullptr);
    }
    // a plain decoder as the draft holds no target layers
    eagle3_fixture m;
    ASSERT_TRUE(m.ctx_tgt);
    arch_context_ptr plain(tarn_init_from_model(m.target.get(), speculative_loop_context_params(2)));
    common_speculative_params p = m.params();
    p.draft.ctx_dft = plain.get();
    try {
        common_speculative_impl_draft_eagle3 impl(p, 2);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "draft model is not eagle3 (expected 3 extract layers, got 0)");
    }
}

// A span at positions 10..14 keeps the row of 14; accepting 2 keeps the row of 12, 9 clamps to
// 14; a batch starting with a media row changes nothing.
TEST(SpeculativeEagle3, AcceptKeepsTheRowOfTheLastAcceptedPosition) {
    eagle3_fixture m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_eagle3 impl(m.params(), 2);
    common_batch b(m.ctx_tgt.get());
    ASSERT_NE(decode_span(m.ctx_tgt.get(), b, {1, 5, 9, 13, 17, 21, 25, 29, 33, 37}, 0), nullptr);
    ASSERT_TRUE(impl.process(b));
    ASSERT_NE(decode_span(m.ctx_tgt.get(), b, {40, 41, 42, 43, 44}, 10), nullptr);
    ASSERT_TRUE(impl.process(b));
    const std::vector<float> enc = impl.enc;
    const size_t E = (size_t) impl.n_embd_dft;
    auto row = [&](size_t k) { return std::vector<float>(enc.begin() + k * E, enc.begin() + (k + 1) * E); };
    EXPECT_EQ(impl.pos_last[0], 14);
    EXPECT_EQ(impl.span_pos0[0], 10);
    EXPECT_EQ(impl.span_n[0], 5);
    EXPECT_EQ(impl.h_last[0], row(4));
    EXPECT_EQ(impl.pos_last[1], -1);
    // the decoder holds (token p + 1, row p) up to 13; 14 waits for its successor
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), 13);

    struct acc {
        uint16_t n;
        int32_t pos;
        size_t k;
    };
    for (const acc & a : {acc{2, 12, 2}, acc{9, 14, 4}, acc{0, 10, 0}}) {
        impl.accept(0, a.n, false);
        EXPECT_EQ(impl.pos_last[0], a.pos) << a.n;
        EXPECT_EQ(impl.h_last[0], row(a.k)) << a.n;
    }

    const std::vector<float> kept = impl.h_last[0];
    std::vector<float> media(16, 0.5f);
    common_batch mb(m.ctx_tgt.get());
    const tarn_pos p[4] = {11, 11, 11, 11};
    mb.add_embd(tarn_embd_view{media.data(), 1, 16}, p, 0, false);
    mb.add_token(7, 12, 0, true);
    EXPECT_TRUE(impl.process(mb));
    EXPECT_EQ(impl.pos_last[0], 10);
    EXPECT_EQ(impl.h_last[0], kept);
    EXPECT_EQ(impl.span_n[0], 5);
}

// Drafting yields at most n_max tokens, skips never-processed sequences, and places its steps after
// the kept row's position.
TEST(SpeculativeEagle3, DraftFromTheKeptRow) {
    eagle3_fixture m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_eagle3 impl(m.params(3), 2);
    common_batch b(m.ctx_tgt.get());
    ASSERT_NE(decode_span(m.ctx_tgt.get(), b, kPrompts[0], 0), nullptr);
    ASSERT_TRUE(impl.process(b));
    std::vector<std::vector<tarn_token>> result(2);
    std::vector<common_speculative_request> dp(2);
    for (size_t s = 0; s < 2; s++) {
        dp[s].drafting = true;
        dp[s].id_last = 7;
        dp[s].n_past = (tarn_pos) kPrompts[0].size();
        dp[s].result = &result[s];
    }
    impl.draft(dp);
    EXPECT_EQ(result[0].size(), 3u);
    EXPECT_TRUE(result[1].empty());
    // (id_last, 5) then two steps at 6 and 7
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), 7);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 1), -1);
}

// A non-recurrent target keeps no state: save writes nothing and restore of any size, the
// next-n drafter's size included, changes nothing.
TEST(SpeculativeEagle3, SaveOnlyForRecurrentOrHybridTargets) {
    eagle3_fixture m;
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_eagle3 impl(m.params(), 2);
    common_batch b(m.ctx_tgt.get());
    ASSERT_NE(decode_span(m.ctx_tgt.get(), b, kPrompts[0], 0), nullptr);
    ASSERT_TRUE(impl.process(b));
    std::vector<uint8_t> out;
    EXPECT_FALSE(impl.save_state(0, out));
    EXPECT_TRUE(out.empty());
    const std::vector<float> kept = impl.h_last[0];
    const size_t E = (size_t) impl.n_embd_dft;
    for (size_t size : {4 + 4 * E, 4 * E}) {
        impl.restore_state(0, std::vector<uint8_t>(size, 0));
        EXPECT_EQ(impl.pos_last[0], 5);
        EXPECT_EQ(impl.h_last[0], kept);
    }
}

}   // namespace
