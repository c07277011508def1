// Load and context parameters derived from the parameter record, and loading from a file list.
#include "abort-capture.h"
#include "params/common-params.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarn_test;

// Fills a parameter record and checks the load and context parameters derived from it, including
// inverted switches, fallbacks and values computed from the speculative types. The load parameters
// borrow pointers into the record instead of owning their lists, so the record has to outlive them
// and its vectors must not be resized in between. Lists need a terminating entry, and a missing
// one aborts the process. The last test covers loading from a list of paths, where failure is
// reported as a null model.
TEST(ModelParams, ModelRecordFields) {
    common_params p;
    p.n_gpu_layers = 7;
    p.split_mode = TARN_SPLIT_MODE_ROW;
    p.load_mode = TARN_LOAD_MODE_NONE;
    p.lazy_mode = 2;
    p.main_gpu = 1;
    p.check_tensors = true;
    p.no_repack = true;
    p.no_host = true;
    p.no_alloc = true;
    const tarn_model_params m = common_model_params_from(p);
    EXPECT_EQ(m.n_gpu_layers, 7);
    EXPECT_EQ(m.split_mode, TARN_SPLIT_MODE_ROW);
    EXPECT_EQ(m.load_mode, TARN_LOAD_MODE_NONE);
    EXPECT_EQ(m.lazy_mode, 2);
    EXPECT_EQ(m.main_gpu, 1);
    EXPECT_EQ(m.tensor_split, p.tensor_split);   // always points at the record's array
    EXPECT_TRUE(m.check_tensors);
    EXPECT_FALSE(m.use_extra_bufts);
    EXPECT_TRUE(m.no_host);
    EXPECT_TRUE(m.no_alloc);
    EXPECT_FALSE(m.vocab_only);
    EXPECT_FALSE(m.load_nextn);
    // empty lists give null pointers without any check
    EXPECT_EQ(m.devices, nullptr);
    EXPECT_EQ(m.kv_overrides, nullptr);
    EXPECT_EQ(m.tensor_buft_overrides, nullptr);
}

TEST(ModelParams, ListsPointIntoTheRecord) {
    // Lists are compared by address with the vectors' own storage, so a conversion that copied
    // them would fail even with equal contents.
    common_params p;
    p.devices = {nabla_backend_dev_get(0), nullptr};
    // Two entries for one override: the second keeps an empty key and serves as the terminator
    // that the conversion insists on.
    p.kv_overrides.resize(2);
    std::strcpy(p.kv_overrides[0].key, "a.b");
    p.tensor_buft_overrides = {{"blk", nabla_backend_cpu_buffer_type()}, {nullptr, nullptr}};
    const tarn_model_params m = common_model_params_from(p);
    EXPECT_EQ(m.devices, p.devices.data());
    EXPECT_EQ(m.kv_overrides, p.kv_overrides.data());
    EXPECT_EQ(m.tensor_buft_overrides, p.tensor_buft_overrides.data());
}

TEST(ModelParams, UnterminatedListsAbort) {
    // The abort is provoked inside a helper that reports it together with the error output, so the
    // test itself carries on and can look at the message.
    const auto kv = run_expect_abort([] {
        common_params p;
        // A single entry with a non-empty key leaves no terminator, since the check looks at the
        // last element only.
        p.kv_overrides.resize(1);
        std::strcpy(p.kv_overrides[0].key, "x");
        common_model_params_from(p);
    });
    EXPECT_TRUE(kv.aborted);
    // The expected text contains the source form of the asserted condition, so even renaming a
    // variable in that assertion changes this string.
    EXPECT_NE(kv.err.find("params.kv_overrides.back().key[0] == 0 && \"KV overrides not terminated with empty key\""),
              std::string::npos)
        << kv.err;
    const auto tb = run_expect_abort([] {
        common_params p;
        // The check reads the pattern, not the buffer type: the null buffer type does not make
        // this entry a terminator.
        p.tensor_buft_overrides = {{"blk", nullptr}};
        common_model_params_from(p);
    });
    EXPECT_TRUE(tb.aborted);
    EXPECT_NE(tb.err.find("params.tensor_buft_overrides.back().pattern == nullptr && \"Tensor buffer overrides not "
                          "terminated with empty pattern\""),
              std::string::npos)
        << tb.err;
}

TEST(ModelParams, NextnLoadingFollowsTheSpeculativeTypes) {
    struct row {
        std::vector<common_speculative_type> types;
        bool nextn;
        bool load_nextn;
    };
    // Either the explicit flag or the MTP draft type is enough to turn loading on. The last row
    // shows that other draft types, even two together, do not.
    const row rows[] = {
        {{COMMON_SPECULATIVE_TYPE_NONE}, false, false},
        {{COMMON_SPECULATIVE_TYPE_NONE}, true, true},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_MTP}, false, true},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3}, false, false},
    };
    for (const row & r : rows) {
        common_params p;
        p.speculative.types = r.types;
        p.nextn = r.nextn;
        EXPECT_EQ(common_model_params_from(p).load_nextn, r.load_nextn);
    }
}

TEST(ContextParams, RecordFields) {
    common_params p;
    p.n_ctx = 8192;
    p.n_batch = 1024;
    p.n_ubatch = 256;
    p.n_parallel = 4;
    p.cpu_params.n_threads = 8;
    // A negative batch thread count means that none was chosen, so the generation count of 8 is
    // taken over. A positive one is kept, as the second conversion at the end shows with 3.
    p.cpu_params_batch.n_threads = -1;
    p.n_outputs_max = -5;
    p.n_outputs_max_per_seq = 3;
    p.rope_scaling = 1;
    p.pooling = 2;
    p.attention = 1;
    p.flash_attn = TARN_FLASH_ATTN_TYPE_ENABLED;
    p.rope_freq_base = 1e4f;
    p.yarn_orig_ctx = 77;
    p.cache_type_k = NABLA_TYPE_Q8_0;
    p.cache_type_v = NABLA_TYPE_F32;
    p.moe_cache_size = 123456789;
    p.moe_cache_cpu_share = 0.25f;
    p.embedding = true;
    // These two switches are negative in the record and positive in the context parameters, so
    // setting them must yield false for offload_kqv and op_offload.
    p.no_kv_offload = true;
    p.no_op_offload = true;
    p.no_perf = true;
    p.swa_full = true;
    p.kv_unified = true;
    const tarn_context_params c = common_context_params_from(p);
    EXPECT_EQ(c.n_ctx, 8192u);
    EXPECT_EQ(c.n_batch, 1024u);
    EXPECT_EQ(c.n_ubatch, 256u);
    EXPECT_EQ(c.n_seq_max, 4u);
    EXPECT_EQ(c.n_threads, 8);
    EXPECT_EQ(c.n_threads_batch, 8);   // -1: same as generation
    // The source value is signed and the target unsigned: without the clamp, -5 would wrap to
    // 4294967291.
    EXPECT_EQ(c.n_outputs_max, 0u);    // negative counts as 0
    EXPECT_EQ(c.n_outputs_max_per_seq, 3u);
    EXPECT_EQ(c.rope_scaling_type, 1);
    EXPECT_EQ(c.pooling_type, 2);
    EXPECT_EQ(c.attention_type, 1);
    EXPECT_EQ(c.flash_attn_type, TARN_FLASH_ATTN_TYPE_ENABLED);
    EXPECT_EQ(c.rope_freq_base, 1e4f);
    EXPECT_EQ(c.yarn_orig_ctx, 77u);
    EXPECT_EQ(c.type_k, NABLA_TYPE_Q8_0);
    EXPECT_EQ(c.type_v, NABLA_TYPE_F32);
    EXPECT_EQ(c.moe_cache_size, 123456789u);
    EXPECT_EQ(c.moe_cache_cpu_share, 0.25f);
    EXPECT_TRUE(c.embeddings);
    EXPECT_FALSE(c.offload_kqv);
    EXPECT_FALSE(c.op_offload);
    EXPECT_TRUE(c.no_perf);
    EXPECT_TRUE(c.swa_full);
    EXPECT_TRUE(c.kv_unified);
    // No speculative type was set on this record, so no rollback snapshots are requested.
    EXPECT_EQ(c.n_rs_seq, 0u);
    EXPECT_EQ(c.ctx_other, nullptr);
    EXPECT_EQ(c.n_samplers, 0u);

    // The same record is converted again after one change, which shows that the result depends on
    // the record's current state.
    p.cpu_params_batch.n_threads = 3;
    EXPECT_EQ(common_context_params_from(p).n_threads_batch, 3);
}

TEST(ContextParams, RollbackSnapshotsForDraftTypes) {
    struct row {
        std::vector<common_speculative_type> types;
        uint32_t n_rs_seq;
    };
    // The count is taken from the draft length as soon as one listed type needs rollback. In the
    // third row the simple draft alone would give 0, but MTP beside it raises the result to 6.
    const row rows[] = {
        {{COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE}, 0},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}, 0},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, COMMON_SPECULATIVE_TYPE_DRAFT_MTP}, 6},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3}, 6},
        {{COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR}, 6},
    };
    for (const row & r : rows) {
        common_params p;
        p.speculative.types = r.types;
        // The draft length is 6 in every row, so a result of 0 can only come from the types.
        p.speculative.draft.n_max = 6;
        EXPECT_EQ(common_context_params_from(p).n_rs_seq, r.n_rs_seq);
    }
}

TEST(ModelLoadPaths, FailuresGiveNull) {
    tarn_log_capture quiet;
    const tarn_model_params m = tarn_model_default_params();
    // No path, one path and several paths are tried in turn; each failure must come back as null
    // rather than as an exception or an abort.
    EXPECT_EQ(common_model_load_paths({}, m), nullptr);
    EXPECT_EQ(common_model_load_paths({"/nonexistent/model.nabf"}, m), nullptr);
    EXPECT_EQ(common_model_load_paths({"/nonexistent/a.nabf", "/nonexistent/b.nabf"}, m), nullptr);
}
