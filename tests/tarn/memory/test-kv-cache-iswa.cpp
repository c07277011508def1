// The full-attention / sliding-window cache pair: its window-cache sizes, the toy decoder with
// sliding-window layers against its scalar reference well past the window (cells recycled),
// positions answered from the window cache, removal as a conjunction of both members, and a
// restore that fails in the window cache leaving neither member holding the sequence.
#include "memory/tarn-kv-cache-iswa.h"
#include "tarn-log-capture.h"
#include "memory/tarn-state-io.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t N_SWA = 6;

class KvCacheIswa : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_log_capture quiet;
        toy_decoder_shape s;
        s.n_swa = N_SWA;
        s.qk_scale = 0.8f;   // sharp enough that the window changes the logits
        model_ = arch_.load(s);
        ASSERT_NE(model_, nullptr);
    }

    toy_context_holder make(uint32_t n_ctx, uint32_t n_ubatch, uint32_t n_seq_max = 1, bool swa_full = false,
                            bool unified = true) {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = n_ctx;
        p.n_batch = n_ubatch;
        p.n_ubatch = n_ubatch;
        p.n_seq_max = n_seq_max;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        p.kv_unified = unified;
        p.swa_full = swa_full;
        p.type_k = NABLA_TYPE_F16;
        p.type_v = NABLA_TYPE_F16;
        return toy_context_holder(tarn_init_from_model(model_.get(), p));
    }

    static tarn_kv_cache_iswa * pair_of(tarn_context * ctx) {
        return dynamic_cast<tarn_kv_cache_iswa *>(tarn_get_memory(ctx));
    }

    // tol relative to the largest logit; far positions may round a stored key to the neighbouring
    // F16 value, which the reference, rounding its own double-precision key, need not do
    static void expect_close(const std::vector<float> & got, const std::vector<float> & want, const std::string & what,
                             float tol = 1e-4f) {
        ASSERT_EQ(got.size(), want.size()) << what;
        float scale = 1.0f;
        for (float v : want) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t k = 0; k < want.size(); k++) {
            ASSERT_NEAR(got[k], want[k], tol * scale) << what << " at " << k;
        }
    }

    std::vector<tarn_token> tokens(size_t n, uint32_t seed) const {
        std::vector<tarn_token> t(n);
        for (size_t i = 0; i < n; i++) {
            t[i] = (tarn_token) ((i * 7 + seed * 13 + (i * i) % 11) % 40);
        }
        return t;
    }

    toy_decoder_arch arch_;
    toy_model_holder model_;
};

}   // namespace

TEST_F(KvCacheIswa, WindowCacheSizes) {
    struct size_case {
        uint32_t n_swa, n_ubatch, n_seq_max, kv_size;
        bool unified, swa_full;
        uint32_t want;
    };
    const std::vector<size_case> cases = {
        {4096, 500, 4, 32768, true, false, 16896},   // 4 windows + 500, rounded up
        {4096, 500, 4, 32768, false, false, 4608},   // one window per stream
        {4096, 500, 4, 4000, false, false, 4096},    // the cache size, rounded up
        {4096, 500, 4, 4000, false, true, 4000},     // full size
    };
    for (const size_case & c : cases) {
        EXPECT_EQ(
            tarn_kv_cache_iswa::window_cache_size(c.swa_full, c.unified, c.kv_size, c.n_seq_max, c.n_ubatch, c.n_swa),
            c.want);
    }
    // and as built, over the toy decoder's hyper-parameters with that window
    tarn_hparams hp = model_->hparams;
    hp.n_swa = 4096;
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.want);
        tarn_log_capture log;
        tarn_kv_cache_iswa pair(*model_, true, hp, NABLA_TYPE_F16, NABLA_TYPE_F16, true, false, c.swa_full, c.unified,
                                c.kv_size, c.n_seq_max, c.n_ubatch, nullptr, {}, {}, {});
        EXPECT_EQ(pair.get_base()->get_size(), c.kv_size);
        EXPECT_EQ(pair.get_swa()->get_size(), c.want);
        EXPECT_EQ(pair.get_base()->get_layer_ids(), std::vector<uint32_t>{1});
        EXPECT_EQ(pair.get_swa()->get_layer_ids(), std::vector<uint32_t>{0});
        EXPECT_TRUE(log.contains("tarn_kv_cache_iswa: creating non-SWA KV cache, size = " + std::to_string(c.kv_size) +
                                 " cells"));
        EXPECT_TRUE(
            log.contains("tarn_kv_cache_iswa: creating     SWA KV cache, size = " + std::to_string(c.want) + " cells"));
        EXPECT_EQ(log.contains("using full-size SWA cache"), c.swa_full);
        // recycled window cells forbid shifting unless both caches have the same size
        EXPECT_EQ(pair.get_can_shift(), c.swa_full);
    }
}

// 300 tokens with a window of 6 and a window cache of 256 cells: the window layers attend to the
// last 6 positions only, and the cache reuses cells once the sequence outgrows it.
TEST_F(KvCacheIswa, ToyDecoderMatchesTheReferencePastTheWindow) {
    const toy_decoder_reference ref(*model_);
    const std::vector<tarn_token> toks = tokens(300, 1);
    const auto want = ref.logits(toks);

    auto ctx = make(512, 32);
    ASSERT_NE(ctx, nullptr);
    tarn_kv_cache_iswa * pair = pair_of(ctx.get());
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->get_swa()->get_size(), 256u);
    for (size_t t0 = 0; t0 < toks.size(); t0 += 32) {
        const size_t t1 = std::min(toks.size(), t0 + 32);
        const auto got =
            toy_decode_run(ctx.get(), 0, std::vector<tarn_token>(toks.begin() + t0, toks.begin() + t1), (tarn_pos) t0);
        ASSERT_EQ(got.size(), t1 - t0);
        for (size_t t = t0; t < t1; t++) {
            expect_close(got[t - t0], want[t], "token " + std::to_string(t), 1e-3f);
        }
    }

    // without the window the logits past it differ: the window is what the reference checked
    toy_decoder_shape full;
    full.qk_scale = 0.8f;
    bool differs = false;
    {
        tarn_log_capture quiet;
        toy_model_holder m = arch_.load(full);
        ASSERT_NE(m, nullptr);
        const auto no_window = toy_decoder_reference(*m).logits(toks);
        for (size_t k = 0; k < want.back().size(); k++) {
            differs = differs || std::fabs(no_window.back()[k] - want.back()[k]) > 1e-3f;
        }
    }
    EXPECT_TRUE(differs);

    // positions come from the window cache, whose early cells were recycled
    EXPECT_EQ(pair->get_base()->seq_pos_min(0), 0);
    EXPECT_GT(pair->get_swa()->seq_pos_min(0), 0);
    EXPECT_EQ(tarn_memory_seq_pos_min(tarn_get_memory(ctx.get()), 0), pair->get_swa()->seq_pos_min(0));
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), 299);
}

// Two sequences in their own streams, decoded together: each batch is split into equal
// micro-batches of both sequences and placed in both caches of each stream.
TEST_F(KvCacheIswa, TwoSequencesInStreams) {
    const toy_decoder_reference ref(*model_);
    const std::vector<tarn_token> ta = tokens(40, 6);
    const std::vector<tarn_token> tb = tokens(40, 7);
    const auto want_a = ref.logits(ta);
    const auto want_b = ref.logits(tb);
    auto ctx = make(512, 16, 2, false, false);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(pair_of(ctx.get()), nullptr);
    EXPECT_EQ(pair_of(ctx.get())->get_swa()->get_n_stream(), 2u);
    for (size_t t0 = 0; t0 < ta.size(); t0 += 8) {
        tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
        for (size_t t = t0; t < t0 + 8; t++) {
            for (tarn_seq_id s : {0, 1}) {
                const int32_t idx = tarn_batch_ext_add_token(b, s, (s == 0 ? ta : tb)[t]);
                const tarn_pos pos = (tarn_pos) t;
                tarn_batch_ext_set_pos_multi(b, idx, &pos);
                tarn_batch_ext_set_output(b, idx, true);
            }
        }
        ASSERT_EQ(tarn_process(ctx.get(), 1, b), 0);
        tarn_batch_ext_free(b);
        for (size_t t = t0; t < t0 + 8; t++) {
            for (int s : {0, 1}) {
                const float * l = tarn_get_logits_ith(ctx.get(), (int32_t) (2 * (t - t0) + (size_t) s));
                ASSERT_NE(l, nullptr);
                expect_close(std::vector<float>(l, l + 40), (s == 0 ? want_a : want_b)[t],
                             "sequence " + std::to_string(s) + " token " + std::to_string(t), 1e-3f);
            }
        }
    }
}

TEST_F(KvCacheIswa, PositionsComeFromTheWindowCache) {
    auto ctx = make(256, 16);
    ASSERT_NE(ctx, nullptr);
    tarn_kv_cache_iswa * pair = pair_of(ctx.get());
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(toy_decode_run(ctx.get(), 0, tokens(10, 2), 0).size(), 10u);
    // a range the window cache alone lost: the pair answers by it
    pair->get_swa()->seq_rm(0, 0, 4);
    EXPECT_EQ(pair->seq_pos_min(0), 4);
    EXPECT_EQ(pair->get_base()->seq_pos_min(0), 0);
    pair->get_swa()->seq_rm(0, 8, -1);
    EXPECT_EQ(pair->seq_pos_max(0), 7);
    EXPECT_EQ(pair->get_base()->seq_pos_max(0), 9);
}

namespace {

// A window cache that removes what it is asked to and still reports a refusal.
struct refusing_kv_cache : tarn_kv_cache {
    using tarn_kv_cache::tarn_kv_cache;
    bool seq_rm(tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1) override {
        tarn_kv_cache::seq_rm(seq_id, p0, p1);
        return false;
    }
};

}   // namespace

TEST_F(KvCacheIswa, RemovalIsTheConjunctionOfBothMembers) {
    auto ctx = make(256, 16);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(toy_decode_run(ctx.get(), 0, tokens(10, 3), 0).size(), 10u);
    tarn_kv_cache_iswa * pair = pair_of(ctx.get());
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(pair->seq_rm(0, 8, -1));
    EXPECT_EQ(pair->get_base()->seq_pos_max(0), 7);
    EXPECT_EQ(pair->get_swa()->seq_pos_max(0), 7);

    // one member refusing makes the answer false although the other removed the range
    const tarn_model & m = *model_;
    tarn_log_capture quiet;
    auto base = std::make_unique<tarn_kv_cache>(
        m, true, m.hparams, NABLA_TYPE_F16, NABLA_TYPE_F16, true, false, true, 256, 1, 0, TARN_SWA_TYPE_NONE, nullptr,
        [&m](int32_t il) { return !m.hparams.is_swa((uint32_t) il); }, tarn_memory_layer_reuse_cb(),
        tarn_memory_layer_share_cb(), "", false);
    auto swa = std::make_unique<refusing_kv_cache>(
        m, true, m.hparams, NABLA_TYPE_F16, NABLA_TYPE_F16, true, false, true, 256, 1, N_SWA, TARN_SWA_TYPE_STANDARD,
        nullptr, [&m](int32_t il) { return m.hparams.is_swa((uint32_t) il); }, tarn_memory_layer_reuse_cb(),
        tarn_memory_layer_share_cb(), "", false);
    tarn_kv_cache_iswa refusing(true, std::move(base), std::move(swa));
    refusing.get_base()->seq_rm(0, -1, -1);
    EXPECT_FALSE(refusing.seq_rm(0, -1, -1));
}

// A restore whose window part is cut short: the base part was already restored, so both members
// must drop the sequence again, and the pair reports no positions for it.
TEST_F(KvCacheIswa, FailedWindowRestoreLeavesNeitherMember) {
    auto src = make(256, 16, 8);
    auto dst = make(256, 16, 8);
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(toy_decode_run(src.get(), 2, tokens(12, 4), 0).size(), 12u);

    std::vector<uint8_t> buf(tarn_state_seq_get_size(src.get(), 2));
    ASSERT_EQ(tarn_state_seq_get_data(src.get(), buf.data(), buf.size(), 2), buf.size());

    // a whole restore works and goes on like the source
    ASSERT_EQ(tarn_state_seq_set_data(dst.get(), buf.data(), buf.size(), 7), buf.size());
    tarn_kv_cache_iswa * pair = pair_of(dst.get());
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->seq_pos_max(7), 11);
    const auto next_src = toy_decode_run(src.get(), 2, {5}, 12);
    const auto next_dst = toy_decode_run(dst.get(), 7, {5}, 12);
    ASSERT_EQ(next_src.size(), 1u);
    ASSERT_EQ(next_dst.size(), 1u);
    expect_close(next_dst[0], next_src[0], "restored into sequence 7");

    // the buffer cut inside the window cache's part
    tarn_io_write_dummy count(false);
    pair_of(src.get())->get_base()->state_write(count, 2, 0);
    const size_t cut = 2 * sizeof(uint32_t) + count.n_bytes() + 4;
    ASSERT_LT(cut, buf.size());
    tarn_log_capture log;
    EXPECT_EQ(tarn_state_seq_set_data(dst.get(), buf.data(), cut, 5), 0u);
    EXPECT_TRUE(log.contains("state_seq_set_data: error loading state"));
    EXPECT_EQ(pair->get_base()->seq_pos_max(5), -1);
    EXPECT_EQ(pair->get_swa()->seq_pos_max(5), -1);
    EXPECT_EQ(pair->seq_pos_max(5), -1);
    // the other sequence is untouched, and sequence 5 decodes from scratch like a fresh one
    EXPECT_EQ(pair->seq_pos_max(7), 12);
    const auto fresh = toy_decode_run(dst.get(), 5, tokens(3, 5), 0);
    const auto want = toy_decoder_reference(*model_).logits(tokens(3, 5));
    ASSERT_EQ(fresh.size(), 3u);
    expect_close(fresh[2], want[2], "sequence 5 after the failed restore");
}
