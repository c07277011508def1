// Drafting with next-token-prediction blocks (a tiny mellum with one or two next-n blocks): lossless
// generation through the speculative loop over own and shared draft contexts, the rows kept for
// acceptance, the chained blocks, the positions of shared drafts, media rows, the width check and
// the saved state.
#include "arch-fixtures/experts.h"
#include "fake-accel.h"
#include "nabla-cpu.h"
#include "speculative-loop.h"
#include "speculative/speculative-mtp.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

const std::vector<std::vector<tarn_token>> kPrompts = {{1, 17, 23, 5, 40, 9}, {1, 33, 8, 61, 12}};

// The token counts of mimo2's next-n blocks (layers 2 and 3) in the order the graphs ran.
struct block_log {
    std::vector<std::pair<int, int64_t>> runs;

    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        const std::string name = nabla_get_name(t);
        if (name != "mtp_ffn_inp-2" && name != "mtp_ffn_inp-3") {
            return false;
        }
        if (!ask) {
            static_cast<block_log *>(user_data)->runs.push_back({name == "mtp_ffn_inp-2" ? 0 : 1, t->ne[1]});
        }
        return true;
    }
};

// A fake accelerator with events that computes with the CPU's kernels: the target's next-n rows
// can stay in its memory for the draft to read.
struct device_kit {
    struct kernels {
        nabla_backend_t backend = nabla_backend_cpu_init();
        ~kernels() { nabla_backend_free(backend); }
    } cpu;
    fake_accel accel{config(), cpu.backend};

    static fake_accel_config config() {
        fake_accel_config c;
        c.all_ops = true;
        return c;
    }
};

// A target of 2 layers with n_nextn next-n blocks, its context and an MTP context on it: mellum
// for one block, mimo2 (whose graphs run any of several blocks) for more.
struct mtp_fixture {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc desc;
    arch_model_ptr model;
    arch_context_ptr ctx_tgt;
    arch_context_ptr ctx_dft;
    block_log blocks;

    // dev: a device for the weights and the output (its events let the draft read the target's
    // next-n rows there), or the CPU.
    explicit mtp_fixture(uint32_t n_nextn, uint32_t n_seq = 2, uint32_t n_embd = 32, uint32_t seed = 1,
                         nabla_backend_dev_t dev = nullptr) {
        arch_fixture f;
        if (n_nextn == 1) {
            desc.arch = "mellum";
            desc.n_embd = n_embd;
            desc.neox = true;
            desc.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
            desc.n_expert = 4;
            desc.n_expert_used = 2;
            desc.n_ff_exp = 16;
            desc.seed = seed;
            f = make_nextn_fixture(desc, n_nextn);
        } else {
            desc = mimo2_desc(true);
            desc.n_embd = n_embd;
            desc.seed = seed;
            f = mimo2_file(desc, n_nextn);
        }
        tarn_log_capture quiet;
        tarn_model_params mp = tarn_model_default_params();
        mp.load_nextn = true;
        nabla_backend_dev_t devs[2] = {dev, nullptr};
        if (dev != nullptr) {
            mp.devices = devs;
            mp.n_gpu_layers = -1;
        }
        model.reset(tarn_model_load_from_file(dir.write(f.w, desc.arch + ".nabf").c_str(), mp));
        if (model == nullptr) {
            return;
        }
        ctx_tgt.reset(tarn_init_from_model(model.get(), speculative_loop_context_params(n_seq)));
        tarn_context_params p = speculative_loop_context_params(n_seq);
        p.ctx_type = TARN_CONTEXT_TYPE_MTP;
        p.cb_eval = block_log::eval;
        p.cb_eval_user_data = &blocks;
        ctx_dft.reset(tarn_init_from_model(model.get(), p));
    }

    // The draft context as one created against the target context: the context keeps that link only
    // for the heads whose architecture needs it, so a plain next-n head gets it here.
    void share_target() { ctx_dft->cparams.ctx_other = ctx_tgt.get(); }

    common_speculative_params params(int32_t n_max = 4) const {
        common_speculative_params p;
        p.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
        p.draft.n_max = n_max;
        p.draft.ctx_tgt = ctx_tgt.get();
        p.draft.ctx_dft = ctx_dft.get();
        return p;
    }
};

// Next-n rows of a batch on sequence 0 computed by a plain context of the same model (every token).
std::vector<std::vector<float>> reference_rows(tarn_model * model, const std::vector<tarn_token> & tokens) {
    arch_context_ptr ctx(tarn_init_from_model(model, speculative_loop_context_params(2)));
    tarn_set_embeddings_nextn(ctx.get(), true, false);
    common_batch b(ctx.get());
    for (size_t i = 0; i < tokens.size(); i++) {
        b.add_token(tokens[i], (tarn_pos) i, 0, true);
    }
    std::vector<std::vector<float>> rows;
    if (tarn_process(ctx.get(), 1, b.get_sub_batch(0, (int32_t) b.size())) != 0) {
        return rows;
    }
    const size_t E = tarn_model_n_embd_out(model);
    for (size_t i = 0; i < tokens.size(); i++) {
        const float * r = tarn_get_embeddings_nextn_ith(ctx.get(), (int32_t) i);
        rows.emplace_back(r, r + E);
    }
    return rows;
}

std::vector<float> saved_row(common_speculative_impl & impl, tarn_seq_id s) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(impl.save_state(s, bytes));
    std::vector<float> row(bytes.size() / sizeof(float));
    std::memcpy(row.data(), bytes.data(), bytes.size());
    return row;
}

}   // namespace

// Greedy generation of 64 tokens for 2 sequences through the loop equals the plain run, with one
// block (mellum) and with two chained blocks (mimo2), each over its own memory, with one block
// reading the target's rows in the device's memory, and with draft contexts shared with the target
// (one block, and two blocks, which are then not chained).
TEST(SpeculativeMtp, LosslessAgainstPlainGeneration) {
    device_kit gpu;
    struct row {
        uint32_t n_nextn;
        bool on_device;
        bool shared;
    };
    for (const row & r :
         {row{1, false, false}, row{2, false, false}, row{1, true, false}, row{1, false, true}, row{2, false, true}}) {
        const uint32_t n_nextn = r.n_nextn;
        SCOPED_TRACE(std::to_string(n_nextn) + (r.on_device ? " on the device" : "") + (r.shared ? " shared" : ""));
        // a seed whose plain run keeps clear top-2 margins
        mtp_fixture m(n_nextn, 2, 32, 2, r.on_device ? gpu.accel.device() : nullptr);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        if (r.shared) {
            m.share_target();
        }
        const speculative_loop_stats plain = speculative_loop_plain(m.ctx_tgt.get(), kPrompts, 64);
        ASSERT_TRUE(plain.ok);
        ASSERT_GT(plain.min_margin, 1e-3);
        tarn_memory_clear(tarn_get_memory(m.ctx_tgt.get()), true);

        std::unique_ptr<common_speculative, void (*)(common_speculative *)> drafter(
            common_speculative_init(m.params(4), 2), common_speculative_free);
        ASSERT_NE(drafter, nullptr);
        auto * impl = static_cast<common_speculative_impl_draft_mtp *>(drafter->impls.at(0).get());
        EXPECT_EQ(impl->chained, n_nextn == 2 && !r.shared);
        // the CPU has no events to hand device rows over: they go through the host there
        EXPECT_EQ(impl->rows_on_device, r.on_device);
        EXPECT_EQ(impl->shared, r.shared);
        const speculative_loop_stats st =
            speculative_loop_run(m.ctx_tgt.get(), m.ctx_dft.get(), drafter.get(), kPrompts);
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.tokens, plain.tokens);
        EXPECT_GT(st.n_drafted, 0u);
    }
}

// After a target batch of 5 entries for a sequence, accepting 2 keeps the third entry's row and
// accepting 7 the fifth, with one block and with two through the host, and with the rows kept in
// the device's memory.
TEST(SpeculativeMtp, AcceptKeepsTheRowOfTheLastAcceptedPosition) {
    const std::vector<tarn_token> tokens = {1, 17, 23, 5, 40};
    device_kit gpu;
    for (const auto & r : std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}, {1, true}}) {
        const uint32_t n_nextn = r.first;
        SCOPED_TRACE(std::to_string(n_nextn) + (r.second ? " on the device" : ""));
        mtp_fixture m(n_nextn, 2, 32, 1, r.second ? gpu.accel.device() : nullptr);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        const std::vector<std::vector<float>> want = reference_rows(m.model.get(), tokens);
        ASSERT_EQ(want.size(), tokens.size());
        common_speculative_impl_draft_mtp impl(m.params(), 2);
        EXPECT_EQ(impl.rows_on_device, r.second);
        common_batch b(m.ctx_tgt.get());
        for (size_t i = 0; i < tokens.size(); i++) {
            b.add_token(tokens[i], (tarn_pos) i, 0, i + 1 == tokens.size());
        }
        ASSERT_EQ(tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())), 0);
        ASSERT_TRUE(impl.process(b));
        EXPECT_EQ(impl.span_n[0], 5);
        EXPECT_EQ(impl.span_n[1], 0);
        EXPECT_LT(max_abs_diff({saved_row(impl, 0)}, {want[4]}), 1e-5);   // the newest row after process
        impl.accept(0, 2, false);
        EXPECT_LT(max_abs_diff({saved_row(impl, 0)}, {want[2]}), 1e-5);
        impl.accept(0, 7, false);
        EXPECT_LT(max_abs_diff({saved_row(impl, 0)}, {want[4]}), 1e-5);
        // the draft memory holds the batch's positions
        EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), 4);
    }
}

// Two blocks over own memory lower n_max 4 to 2, and each draft step runs the next block over the
// whole chain from n_past: block 0 over one entry per sequence, then block 1 over two.
TEST(SpeculativeMtp, ChainedBlocksRerunTheChain) {
    mtp_fixture m(2, 1);
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_mtp impl(m.params(4), 1);
    EXPECT_EQ(impl.n_heads, 2);
    EXPECT_EQ(impl.n_max, 2);
    const std::vector<tarn_token> & p = kPrompts[0];
    common_batch b(m.ctx_tgt.get());
    for (size_t i = 0; i < p.size(); i++) {
        b.add_token(p[i], (tarn_pos) i, 0, i + 1 == p.size());
    }
    ASSERT_EQ(tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())), 0);
    ASSERT_TRUE(impl.process(b));
    // process runs both blocks over the batch
    ASSERT_EQ(m.blocks.runs.size(), 2u);
    EXPECT_EQ(m.blocks.runs[0], std::make_pair(0, (int64_t) p.size()));
    EXPECT_EQ(m.blocks.runs[1], std::make_pair(1, (int64_t) p.size()));
    m.blocks.runs.clear();

    std::vector<tarn_token> result;
    std::vector<common_speculative_request> dp(1);
    dp[0].drafting = true;
    dp[0].n_past = (tarn_pos) p.size();
    dp[0].id_last = 7;
    dp[0].result = &result;
    impl.draft(dp);
    EXPECT_EQ(result.size(), 2u);
    const std::vector<std::pair<int, int64_t>> want = {{0, 1}, {1, 2}};
    EXPECT_EQ(m.blocks.runs, want);
    // the chain's entries sit at n_past and n_past + 1; the block choice is back at 0
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(m.ctx_dft.get()), 0), (tarn_pos) p.size() + 1);
}

// Drafts of a shared draft context stay at n_past in every step, and target batches do not feed its
// memory; over own memory the steps move on from n_past. The kept row is the target's newest output
// row either way.
TEST(SpeculativeMtp, SharedDraftsStayAtNPast) {
    const std::vector<tarn_token> & p = kPrompts[0];
    const tarn_pos n_past = (tarn_pos) p.size();
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "own memory");
        mtp_fixture m(1, 1);
        ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
        if (shared) {
            m.share_target();
        }
        common_speculative_params params = m.params(4);
        params.draft.p_min = 0.0f;   // every step keeps its token
        params.draft.n_min = 0;
        common_speculative_impl_draft_mtp impl(params, 1);
        EXPECT_EQ(impl.shared, shared);
        common_batch b(m.ctx_tgt.get());
        for (size_t i = 0; i < p.size(); i++) {
            b.add_token(p[i], (tarn_pos) i, 0, i + 1 == p.size());
        }
        ASSERT_EQ(tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())), 0);
        ASSERT_TRUE(impl.process(b));
        const std::vector<std::vector<float>> want = reference_rows(m.model.get(), p);
        ASSERT_EQ(want.size(), p.size());
        EXPECT_LT(max_abs_diff({saved_row(impl, 0)}, {want.back()}), 1e-5);
        // a shared context holds only the last output's row: one row for accept
        EXPECT_EQ(impl.span_n[0], shared ? 1 : (int32_t) p.size());
        tarn_memory_t mem = tarn_get_memory(m.ctx_dft.get());
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), shared ? -1 : n_past - 1);

        std::vector<tarn_token> result;
        std::vector<common_speculative_request> dp(1);
        dp[0].drafting = true;
        dp[0].n_past = n_past;
        dp[0].id_last = 7;
        dp[0].result = &result;
        impl.draft(dp);
        ASSERT_EQ(result.size(), 4u);
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), shared ? n_past : n_past + 3);
        EXPECT_EQ(tarn_memory_seq_pos_min(mem, 0), shared ? n_past : 0);
    }
}

// A target batch starting with an embedding row that reads another context's features is not
// followed; one starting with a media row carrying its block is fed to the draft.
TEST(SpeculativeMtp, MediaRowsFedOnlyWithTheirBlock) {
    mtp_fixture m(1, 1);
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    common_speculative_impl_draft_mtp impl(m.params(), 1);
    tarn_memory_t mem = tarn_get_memory(m.ctx_dft.get());
    {
        common_batch b(m.ctx_tgt.get());
        const tarn_pos pos[4] = {0, 0, 0, 0};
        b.add_embd_at(0, pos, 0, false);
        b.add_token(5, 1, 0, true);
        EXPECT_TRUE(impl.process(b));
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), -1);
        EXPECT_EQ(impl.span_n[0], 0);
    }
    std::vector<float> media(m.desc.n_embd * 2, 0.25f);
    common_batch b(m.ctx_tgt.get());
    const tarn_pos p0[4] = {0, 0, 0, 0};
    const tarn_pos p1[4] = {1, 1, 1, 1};
    b.add_embd(tarn_embd_view{media.data(), 1, m.desc.n_embd}, p0, 0, false);
    b.add_embd(tarn_embd_view{media.data() + m.desc.n_embd, 1, m.desc.n_embd}, p1, 0, true);
    ASSERT_EQ(tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())), 0);
    EXPECT_TRUE(impl.process(b));
    EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), 1);
    EXPECT_EQ(impl.span_n[0], 2);
}

// A draft whose input rows are narrower than the target's next-n rows is refused with its text.
TEST(SpeculativeMtp, WidthMismatchIsRefused) {
    mtp_fixture wide(1, 1, 64);
    mtp_fixture narrow(1, 1, 32);
    ASSERT_TRUE(wide.ctx_tgt && narrow.ctx_dft);
    common_speculative_params p = narrow.params();
    p.draft.ctx_tgt = wide.ctx_tgt.get();
    tarn_log_capture quiet;
    try {
        common_speculative_free(common_speculative_init(p, 1));
        ADD_FAILURE() << "the drafter was built";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "MTP input row width must match the target h_nextn width");
    }
}

// The saved state is the kept row: written to a slot file and read back it restores a fresh
// drafter's row; data four bytes too long changes nothing, nor does a sequence out of range.
TEST(SpeculativeMtp, SaveRestoreThroughASlotFile) {
    mtp_fixture m(1, 2);
    ASSERT_TRUE(m.ctx_tgt && m.ctx_dft);
    std::unique_ptr<common_speculative, void (*)(common_speculative *)> drafter(common_speculative_init(m.params(), 2),
                                                                                common_speculative_free);
    ASSERT_NE(drafter, nullptr);
    common_batch b(m.ctx_tgt.get());
    for (size_t i = 0; i < kPrompts[1].size(); i++) {
        b.add_token(kPrompts[1][i], (tarn_pos) i, 1, i + 1 == kPrompts[1].size());
    }
    ASSERT_EQ(tarn_process(m.ctx_tgt.get(), 1, b.get_sub_batch(0, (int32_t) b.size())), 0);
    ASSERT_TRUE(common_speculative_process(drafter.get(), b));
    std::vector<uint8_t> saved;
    ASSERT_TRUE(common_speculative_save_state(drafter.get(), 1, saved));
    ASSERT_EQ(saved.size(), 4u * m.desc.n_embd);

    const std::string path = m.dir.write_bytes(saved, "slot.bin");
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> loaded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    common_speculative_impl_draft_mtp fresh(m.params(), 2);
    const std::vector<float> zeros = saved_row(fresh, 1);
    std::vector<uint8_t> longer = loaded;
    longer.resize(longer.size() + 4, 0x7f);
    fresh.restore_state(1, longer);
    EXPECT_EQ(saved_row(fresh, 1), zeros);
    fresh.restore_state(2, loaded);
    std::vector<uint8_t> none;
    EXPECT_FALSE(fresh.save_state(2, none));
    fresh.restore_state(1, loaded);
    std::vector<uint8_t> again;
    ASSERT_TRUE(fresh.save_state(1, again));
    EXPECT_EQ(again, saved);
    EXPECT_NE(saved_row(fresh, 1), zeros);
    EXPECT_EQ(saved_row(fresh, 0), zeros);
}
