// The draft parameter record and the loading of the draft model and context.
#include "arch-fixtures/arch-fixture-base.h"
#include "common-log-file.h"
#include "nabla-backend.h"
#include "speculative/speculative-init.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace tarn_test;

// Main parameters for the record cases. Several values are ones the draft must not inherit: F32
// caches, embedding on and pooling 1 should come out as F16, off and -1. The rest, such as ROW
// split, 7 GPU layers and 3 and 5 threads, are distinct enough to show whether a draft value was
// carried over or replaced.
common_params base_params() {
    common_params p;
    p.n_parallel = 4;
    p.n_ubatch = 64;
    p.n_ctx = 64;
    p.cpu_params.n_threads = 3;
    p.cpu_params_batch.n_threads = 5;
    p.cache_type_k = NABLA_TYPE_F32;
    p.cache_type_v = NABLA_TYPE_F32;
    p.flash_attn = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.split_mode = TARN_SPLIT_MODE_ROW;
    p.n_gpu_layers = 7;
    p.embedding = true;
    p.pooling = 1;
    p.model.path = "main.nabf";
    return p;
}

// Only its non-null address matters: it gives the main parameters a callback, so the check for a
// null one in the draft record proves that it was dropped.
bool dummy_eval(struct nabla_tensor *, bool, void *) { return true; }

}   // namespace

// Each case edits a fresh copy of the main parameters through set, and check then sees only what
// common_params_for_draft made of them. The cases therefore do not depend on their order, and a
// new one needs to set only the fields it is about.
TEST(SpeculativeInit, ParamsForDraft) {
    nabla_backend_dev_t cpu = nabla_backend_dev_get(0);
    ASSERT_NE(cpu, nullptr);
    struct case_ {
        const char * name;
        std::function<void(common_params &)> set;
        std::function<void(const common_params &)> check;
    };
    const case_ cases[] = {
        {"no draft model: main source and placement kept", [](common_params &) {},
         [](const common_params & d) {
             EXPECT_EQ(d.model.path, "main.nabf");
             EXPECT_EQ(d.n_gpu_layers, 7);
             EXPECT_EQ(d.split_mode, TARN_SPLIT_MODE_ROW);
             EXPECT_EQ(d.cpu_params.n_threads, 3);
             EXPECT_FALSE(d.embedding);
             EXPECT_EQ(d.pooling, -1);
             // The main parameters say F32 here, so F16 shows that the cache types do not come
             // from the main model's fields.
             EXPECT_EQ(d.cache_type_k, NABLA_TYPE_F16);
             EXPECT_EQ(d.cache_type_v, NABLA_TYPE_F16);
             // One output for each of the 4 parallel sequences.
             EXPECT_EQ(d.n_outputs_max, 4);
             EXPECT_EQ(d.n_outputs_max_per_seq, 1);
             EXPECT_EQ(d.n_ubatch, 64);
             EXPECT_EQ(d.eval_callback, nullptr);
         }},
        {"draft model named by its path",
         [](common_params & p) {
             p.speculative.draft.model.path = "draft.nabf";
             p.speculative.draft.model.shard_paths = {"draft-2.nabf"};
             p.speculative.draft.n_gpu_layers = 2;
             p.speculative.draft.n_ubatch = 16;
             // A thread count of -1 counts as not given, so the main value 3 is expected back. The
             // batch count is left alone and stays at 5.
             p.speculative.draft.cpu_params.n_threads = -1;
         },
         [](const common_params & d) {
             EXPECT_EQ(d.model.path, "draft.nabf");
             EXPECT_EQ(d.model.shard_paths, std::vector<std::string>{"draft-2.nabf"});
             EXPECT_EQ(d.n_gpu_layers, 2);
             EXPECT_EQ(d.n_ubatch, 16);
             EXPECT_EQ(d.cpu_params.n_threads, 3);
             EXPECT_EQ(d.cpu_params_batch.n_threads, 5);
             // Naming a draft model does not by itself change the split mode; the main ROW stays
             // while no draft devices are listed.
             EXPECT_EQ(d.split_mode, TARN_SPLIT_MODE_ROW);
         }},
        {"hub repository names a model; threads taken",
         [](common_params & p) {
             p.speculative.draft.model.hf_repo = "org/draft";
             p.speculative.draft.cpu_params.n_threads = 2;
             p.speculative.draft.cpu_params_batch.n_threads = 6;
         },
         [](const common_params & d) {
             EXPECT_EQ(d.model.hf_repo, "org/draft");
             // The model source is replaced as a whole. If main.nabf stayed beside the repository,
             // the record would name two different models.
             EXPECT_EQ(d.model.path, "");
             EXPECT_EQ(d.cpu_params.n_threads, 2);
             EXPECT_EQ(d.cpu_params_batch.n_threads, 6);
         }},
        {"one draft device: layer split",
         [cpu](common_params & p) {
             p.speculative.draft.model.path = "d.nabf";
             // The device list ends with a null entry that does not count as a device, so this is
             // a list of one. The result must keep the terminator.
             p.speculative.draft.devices = {cpu, nullptr};
         },
         [cpu](const common_params & d) {
             EXPECT_EQ(d.split_mode, TARN_SPLIT_MODE_LAYER);
             EXPECT_EQ(d.devices, (std::vector<nabla_backend_dev_t>{cpu, nullptr}));
         }},
        {"two draft devices: main split",
         [cpu](common_params & p) {
             p.speculative.draft.model.path = "d.nabf";
             // The same device twice still makes two entries, which is enough to keep the main ROW
             // split, so the case runs on a machine with a single device.
             p.speculative.draft.devices = {cpu, cpu, nullptr};
         },
         [](const common_params & d) { EXPECT_EQ(d.split_mode, TARN_SPLIT_MODE_ROW); }},
        {"DFlash with backend sampling",
         [](common_params & p) {
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH};
             p.speculative.draft.n_max = 15;
             p.speculative.draft.backend_sampling = true;
         },
         [](const common_params & d) {
             // With n_max 15 a sequence has 16 outputs, one more than n_max, and 4 sequences of 16
             // make 64.
             EXPECT_EQ(d.n_outputs_max, 64);
             EXPECT_EQ(d.n_outputs_max_per_seq, 16);
         }},
        {"DFlash without backend sampling",
         [](common_params & p) {
             // This case selects the LILICORR type, so the total of 64 is checked for a second
             // draft type as well.
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR};
             p.speculative.draft.n_max = 15;
             p.speculative.draft.backend_sampling = false;
         },
         [](const common_params & d) {
             EXPECT_EQ(d.n_outputs_max, 64);
             // Without backend sampling the total stays at 64, but the limit per sequence falls
             // back to 1.
             EXPECT_EQ(d.n_outputs_max_per_seq, 1);
         }},
        {"other draft types",
         [](common_params & p) {
             p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
             // The same n_max of 15 must have no effect for these types: the total stays at one
             // output for each of the 4 sequences.
             p.speculative.draft.n_max = 15;
         },
         [](const common_params & d) {
             EXPECT_EQ(d.n_outputs_max, 4);
             EXPECT_EQ(d.n_outputs_max_per_seq, 1);
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        common_params p = base_params();
        // Set for every case, before its own changes, so that the callback is present in the main
        // parameters whenever a draft record is derived.
        p.eval_callback = dummy_eval;
        c.set(p);
        c.check(common_params_for_draft(p));
    }
}

namespace {

// A small target model on disk with a context over it. Members are destroyed in reverse order, so
// the context goes before its model and the model before the directory holding its file. Loading
// can leave model or ctx null, hence the assertion at the start of each test that uses it.
struct target_fixture {
    model_dir dir;
    std::string path;
    arch_model_ptr model;
    arch_context_ptr ctx;

    target_fixture() {
        arch_desc desc;
        // The path is kept because the tests name this file again, as the main model and in one
        // case as the draft model too.
        path = dir.write(make_arch_fixture(desc).w, "target.nabf");
        tarn_log_capture quiet;
        model.reset(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
        arch_ctx_options o;
        // Differs on purpose from the 32 in params(), so a draft context of 96 can only have taken
        // its size from the target context.
        o.n_ctx = 96;
        ctx = make_arch_context(model.get(), o);
    }

    common_params params() const {
        common_params p;
        p.model.path = path;
        p.n_ctx = 32;
        p.n_batch = 32;
        p.n_ubatch = 32;
        p.cpu_params.n_threads = 2;
        // Set on the draft's own record, because the main cache types do not reach the draft
        // parameters.
        p.speculative.draft.cache_type_k = NABLA_TYPE_F32;
        p.speculative.draft.cache_type_v = NABLA_TYPE_F32;
        p.flash_attn = TARN_FLASH_ATTN_TYPE_DISABLED;
        return p;
    }
};

}   // namespace

// With neither a draft type nor a draft model set, the result must be empty and nothing may be
// logged.
TEST(SpeculativeInit, NothingAsked) {
    target_fixture t;
    ASSERT_TRUE(t.model && t.ctx);
    common_log_file log(5);
    common_speculative_init_result r(common_params_for_draft(t.params()), t.model.get(), t.ctx.get());
    EXPECT_EQ(r.model(), nullptr);
    EXPECT_EQ(r.context(), nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST(SpeculativeInit, DraftModelLoadedOnceWithTargetContextSize) {
    target_fixture t;
    ASSERT_TRUE(t.model && t.ctx);
    common_params p = t.params();
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    p.speculative.draft.model.path = t.path;
    p.speculative.draft.model.shard_paths = {t.path};   // the repeated path is not a second split
    common_log_file log(3);
    tarn_log_capture quiet;
    // Declared after the fixture and so destroyed before it: the draft model and context are
    // released while the target still exists.
    common_speculative_init_result r(common_params_for_draft(p), t.model.get(), t.ctx.get());
    ASSERT_NE(r.model(), nullptr);
    ASSERT_NE(r.context(), nullptr);
    // Both come from the same file, yet the draft must be a model object of its own and not the
    // target's.
    EXPECT_NE(r.model(), t.model.get());
    // The parameters ask for 32 while the target context was made with 96, so the draft has to
    // follow the context.
    EXPECT_EQ(tarn_n_ctx(r.context()), tarn_n_ctx(t.ctx.get()));
    EXPECT_EQ(log.count("common_speculative_init_result: loading draft model '" + t.path + "'"), 1u);
}

TEST(SpeculativeInit, FailedLoad) {
    target_fixture t;
    ASSERT_TRUE(t.model && t.ctx);
    common_params p = t.params();
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    // Nothing writes this file, so the load fails. The failure shows as a null model and context
    // and one logged message, not as an exception.
    p.speculative.draft.model.path = t.dir.path("missing.nabf");
    common_log_file log(1);
    tarn_log_capture quiet;
    common_speculative_init_result r(common_params_for_draft(p), t.model.get(), t.ctx.get());
    EXPECT_EQ(r.model(), nullptr);
    EXPECT_EQ(r.context(), nullptr);
    EXPECT_EQ(log.count("common_speculative_init_result: failed to load draft model, '" +
                        p.speculative.draft.model.path + "'"),
              1u);
}

// A mellum target of two trunk layers and one next-n block.
arch_model_ptr load_mellum_nextn(const model_dir & dir, std::string & path) {
    arch_desc s;
    s.arch = "mellum";
    // The count includes the next-n block: layers 0 and 1 are the trunk and block 2 is the extra
    // one, which is why the added tensors are named blk.2 and swa_layer has two entries.
    s.n_layer = 3;
    s.neox = true;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.swa_layer = {true, true};
    arch_fixture f = make_arch_fixture(s);
    f.w.add_u32("mellum.nextn_predict_layers", 1);
    const int64_t E = s.n_embd;
    const std::string b = "blk.2.nextn.";
    add_arch_weight(f, b + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f, 100);
    add_arch_weight(f, b + "enorm.weight", {E}, 0.25f, 1.0f, 101);
    add_arch_weight(f, b + "hnorm.weight", {E}, 0.25f, 1.0f, 102);
    add_arch_weight(f, b + "shared_head_norm.weight", {E}, 0.25f, 1.0f, 103);
    tarn_log_capture quiet;
    // Handed back for the caller's parameters; the test later looks for this same path in the log
    // message.
    path = dir.path("mellum.nabf");
    return load_arch_fixture_nextn(f, dir, "mellum");
}

// Draft-mtp without a draft model runs on the target model's next-n blocks; a model without them
// cannot hold such a context.
TEST(SpeculativeInit, MtpContextOnTarget) {
    {
        model_dir dir;
        std::string path;
        arch_model_ptr model = load_mellum_nextn(dir, path);
        ASSERT_TRUE(model);
        arch_context_ptr ctx;
        {
            // The capture has a scope of its own so that it ends before the next one starts
            // further down.
            tarn_log_capture quiet;
            arch_ctx_options o;
            // Again unlike the 16 asked for in the parameters, so the size comparison below shows
            // which of the two was used.
            o.n_ctx = 80;
            ctx = make_arch_context(model.get(), o);
        }
        ASSERT_TRUE(ctx);
        common_params p;
        p.model.path = path;
        p.n_ctx = 16;
        p.cpu_params.n_threads = 2;
        p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
        p.flash_attn = TARN_FLASH_ATTN_TYPE_DISABLED;
        common_log_file log(3);
        tarn_log_capture quiet;
        common_speculative_init_result r(common_params_for_draft(p), model.get(), ctx.get());
        // No separate model was loaded, so model() is null although a context exists; that context
        // points at the target model, which must outlive it.
        EXPECT_EQ(r.model(), nullptr);
        ASSERT_NE(r.context(), nullptr);
        EXPECT_EQ(tarn_get_model(r.context()), model.get());
        EXPECT_EQ(tarn_n_ctx(r.context()), tarn_n_ctx(ctx.get()));
        EXPECT_EQ(log.count("common_speculative_init_result: creating MTP draft context against the target model '" +
                            path + "'"),
                  1u);
    }
    // The plain fixture has no next-n blocks, so the same request fails here: both accessors give
    // null and the error is logged once.
    target_fixture t;
    ASSERT_TRUE(t.model && t.ctx);
    common_params p = t.params();
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_MTP};
    common_log_file log(1);
    tarn_log_capture quiet;
    common_speculative_init_result r(common_params_for_draft(p), t.model.get(), t.ctx.get());
    EXPECT_EQ(r.model(), nullptr);
    EXPECT_EQ(r.context(), nullptr);
    EXPECT_EQ(log.count("common_speculative_init_result: failed to create MTP context"), 1u);
}
