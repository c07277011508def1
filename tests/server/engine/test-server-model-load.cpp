// Loading a serving context from parameters: a tiny model file through the one-call
// initialisation, with fitting and the projector faked through the loader's services: the drafter
// fit check, output limits, projector memory and image-token cap, feature switch-offs, slot
// sizes, prompt cache limits, the served name, progress reports, failures and the reload.
#include "engine/tasks/server-dispatch.h"

#include "common-log-file.h"
#include "runtime/fit.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"
#include "server-slot-kit.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

sampling_model_spec tiny_spec() {
    sampling_model_spec s;
    for (const char * t : {"<unk>", "a", "b", "c", "d", "e", "f", "g"}) {
        s.add(t);
    }
    // The end-of-generation id is set explicitly to 0, which is a valid id in this small
    // vocabulary.
    s.eos = 0;
    return s;
}

// Puts an environment variable for the scope and the previous value back after it.
struct env_var {
    std::string name;
    // Tells an unset variable from one set to the empty string, so the destructor can restore
    // either state.
    bool had = false;
    std::string old;
    env_var(const char * n, const char * v) : name(n) {
        const char * o = std::getenv(n);
        had = o != nullptr;
        // Copied into a string at once, because the pointer from getenv may become invalid when
        // the variable is changed below.
        old = had ? o : "";
        // A null value means the variable is to be absent during the scope.
        if (v != nullptr) {
            setenv(n, v, 1);
        } else {
            unsetenv(n);
        }
    }
    ~env_var() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// The loader's services for a test, restored afterwards.
struct services_scope {
    // A copy taken on construction, whereas svc refers to the live object that the loader reads.
    // Assignments through svc therefore take effect at once, and the destructor writes the copy
    // back.
    server_load_services saved = server_load_services_current();
    server_load_services & svc = server_load_services_current();
    ~services_scope() { server_load_services_current() = saved; }
};

struct load_kit {
    // Declared before the context and thus destroyed after it, so the model file's owner outlives
    // everything loaded from it.
    server_tiny_model tiny{tiny_spec()};
    std::unique_ptr<server_context> ctx = server_context_create();
    std::vector<std::pair<server_state, common_json>> states;

    load_kit() {
        // The callback keeps this pointer, so a kit has to stay where it was built. The destructor
        // and the unique_ptr member rule out copying and moving.
        ctx->state_callback = [this](server_state s, common_json j) { states.emplace_back(s, std::move(j)); };
    }
    // The slots hold pointers into the context, so they go first, while it is still alive.
    ~load_kit() { ctx->slots.clear(); }

    common_params params() const {
        common_params p = tiny.serving_params(256, 2);
        p.cache_ram = common_params().cache_ram;   // the prompt cache in RAM stays on
        return p;
    }

    // The parameters are taken by reference because loading writes adjusted settings back into
    // them; several tests read p after the call for exactly that.
    bool load(common_params & p) {
        tarn_log_capture quiet;
        return load_model(*ctx, p);
    }
};

}   // namespace

TEST(ModelLoad, LoadsSlotsBatchNameAndReportsStages) {
    load_kit k;
    common_params p = k.params();
    // Given out of order, so that the served name shows it is the smallest alias and not the first
    // one listed.
    p.alias = {"b-name", "a-name"};
    p.tags = {"t1"};
    p.ctx_shift = true;
    p.cache_reuse = 4;
    p.swa_full = true;
    ASSERT_TRUE(k.load(p));
    server_context & c = *k.ctx;
    ASSERT_NE(c.model, nullptr);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(c.vocab, tarn_model_get_vocab(c.model));
    ASSERT_EQ(c.slots.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(c.slots[(size_t) i].id, i);
        EXPECT_EQ(c.slots[(size_t) i].ctx_tgt, c.ctx);
        EXPECT_EQ(c.slots[(size_t) i].n_ctx, (int32_t) tarn_n_ctx_seq(c.ctx));
        EXPECT_FALSE(c.slots[(size_t) i].is_processing());
    }
    EXPECT_EQ(c.n_ctx, (int32_t) tarn_n_ctx(c.ctx));
    // The batch has room for at least one entry per slot, hence the larger of the batch size and
    // 2.
    EXPECT_EQ(c.batch.capacity, (int32_t) std::max<uint32_t>(tarn_n_batch(c.ctx), 2));
    EXPECT_EQ(c.batch.n_embd, (int32_t) tarn_model_n_embd_inp(c.model));
    EXPECT_EQ(c.model_name, "a-name") << "the smallest alias";
    EXPECT_EQ(c.model_aliases, (std::set<std::string>{"a-name", "b-name"}));
    EXPECT_EQ(c.model_tags, (std::set<std::string>{"t1"}));
    EXPECT_EQ(c.decision_config.type, 0);

    // shifting stays on only where the memory can shift; the model has no sliding window
    const bool can_shift = tarn_memory_can_shift(tarn_get_memory(c.ctx));
    EXPECT_EQ(p.ctx_shift, can_shift);
    // Prompt reuse depends on shifting, so it falls back to 0 together with it. The expectation
    // asks the loaded memory instead of assuming an answer.
    EXPECT_EQ(p.cache_reuse, can_shift ? 4 : 0);
    EXPECT_FALSE(p.swa_full);
    // The context keeps its own copy of the parameters, which must carry the adjusted value and
    // not the requested one.
    EXPECT_EQ(c.params_base.ctx_shift, p.ctx_shift);

    ASSERT_FALSE(k.states.empty());
    EXPECT_EQ(k.states.front().first, SERVER_STATE_LOADING);
    EXPECT_EQ(k.states.front().second,
              (common_json{{"stages", {"text_model"}}, {"current", "text_model"}, {"value", 0.0f}}));
    for (const auto & s : k.states) {
        // The ready state is reported by load_model on a reload, as
        // ReloadAfterSleepReportsReadyWithoutInit checks.
        EXPECT_NE(s.first, SERVER_STATE_READY) << "a first load reports no ready state";
    }
    EXPECT_GT(c.metrics.t_start, 0u) << "a first load runs init()";
}

TEST(ModelLoad, OutputLimits) {
    struct row {
        int32_t n_batch;
        int32_t n_parallel;
        std::vector<common_speculative_type> types;
        int32_t draft_n_max;
        bool embedding;
        int32_t pooling;
        int32_t want_max;
        int32_t want_per_seq;
    };
    // With drafts a sequence needs 1 + 16 = 17 outputs, so four need 68. That fits a batch of 512
    // but is cut to 32 by a batch of 32, while the figure per sequence stays 17. Without drafts it
    // is one per sequence. Embeddings, or pooling 1, raise the overall limit to the batch size and
    // leave 1 per sequence; pooling 0 behaves like plain generation.
    const std::vector<row> rows = {
        {512, 4, {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}, 16, false, -1, 68, 17},
        {512, 1, {COMMON_SPECULATIVE_TYPE_NONE}, 16, false, -1, 1, 1},
        {32, 4, {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE}, 16, false, -1, 32, 17},
        {32, 2, {COMMON_SPECULATIVE_TYPE_NONE}, 3, true, -1, 32, 1},
        {32, 2, {COMMON_SPECULATIVE_TYPE_NONE}, 3, false, 1, 32, 1},
        {32, 2, {COMMON_SPECULATIVE_TYPE_NONE}, 3, false, 0, 2, 1},
    };
    for (const auto & r : rows) {
        load_kit k;
        common_params p = k.params();
        p.n_batch = r.n_batch;
        // Keeps the physical batch from exceeding the logical one in the rows with a batch of 32.
        p.n_ubatch = std::min(r.n_batch, 32);
        p.n_parallel = r.n_parallel;
        p.speculative.types = r.types;
        p.speculative.draft.n_max = r.draft_n_max;
        p.embedding = r.embedding;
        p.pooling = r.pooling;
        // drafts need a drafter this test does not load: stop right after the limits are set
        p.model.path = "/nonexistent/model.nabf";
        // The failure is expected. The limits are already in params_base by then, and that is what
        // the next lines read.
        EXPECT_FALSE(k.load(p));
        EXPECT_EQ(k.ctx->params_base.n_outputs_max, r.want_max) << r.n_batch << " " << r.n_parallel;
        EXPECT_EQ(k.ctx->params_base.n_outputs_max_per_seq, r.want_per_seq) << r.n_batch << " " << r.n_parallel;
    }
}

TEST(ModelLoad, AudioGeneratingProjectorGetsAnOutputPerBatchEntry) {
    services_scope s;
    // The abilities are asked for by file path, which lets the loader set the output limits before
    // the model is opened. In this test the path therefore never has to exist.
    s.svc.projector_caps_from_file = [](const std::string &) {
        server_mtmd_caps c;
        c.audio_out = true;
        return c;
    };
    load_kit k;
    common_params p = k.params();
    p.mmproj.path = "/fake/projector.nabf";
    p.model.path = "/nonexistent/model.nabf";
    EXPECT_FALSE(k.load(p));
    // Without the audio flag, two sequences would give 2 outputs overall and 1 per sequence, as in
    // the table above.
    EXPECT_EQ(k.ctx->params_base.n_outputs_max, 32);
    EXPECT_EQ(k.ctx->params_base.n_outputs_max_per_seq, 32);
}

TEST(ModelLoad, DrafterFitCheck) {
    struct row {
        const char * env;
        int32_t n_ctx;
        int32_t fits_up_to;   // the drafter fits with a context up to this size; 0 never
        bool named;           // a draft model is named
        bool fit;             // -fit on
        int32_t want_ctx;
        bool want_dropped;
        std::vector<int32_t> want_tried;
    };
    // An unset variable or "0" skips the check, and so does a missing draft model or fitting
    // switched off. "1" tries the full context once and drops the drafter if it does not fit. "2"
    // also tries three quarters and a half: 16384, 12288, 8192. The first size that fits becomes
    // the context. If none fits, the context returns to its original value and the drafter is
    // dropped.
    const std::vector<row> rows = {
        {nullptr, 16384, 0, true, true, 16384, false, {}},
        {"0", 16384, 0, true, true, 16384, false, {}},
        {"2", 16384, 8192, true, true, 8192, false, {16384, 12288, 8192}},
        {"2", 8192, 4096, true, true, 4096, false, {8192, 6144, 4096}},
        {"2", 8192, 0, true, true, 8192, true, {8192, 6144, 4096}},
        {"1", 16384, 8192, true, true, 16384, true, {16384}},
        {"1", 16384, 99999, true, true, 16384, false, {16384}},
        {"1", 16384, 0, false, true, 16384, false, {}},
        {"1", 16384, 0, true, false, 16384, false, {}},
    };
    for (const auto & r : rows) {
        env_var env("ORRERY_DRAFTER_FIT", r.env);
        services_scope s;
        std::vector<int32_t> tried;
        const int32_t limit = r.fits_up_to;
        // Replaces the real memory check with a simple threshold and records the context size of
        // each attempt, so the order of the tries can be compared as well.
        s.svc.drafter_fits = [&tried, limit](const common_params & p) {
            tried.push_back(p.n_ctx);
            return p.n_ctx <= limit;
        };
        load_kit k;
        common_params p = k.params();
        p.fit = r.fit;
        p.n_ctx = r.n_ctx;
        if (r.named) {
            p.speculative.draft.model.path = "/fake/drafter.nabf";
        }
        p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
        // Ends the load after the drafter check, so no row needs 16384 cells of real memory.
        p.model.path = "/nonexistent/model.nabf";
        common_log_file log(3);
        EXPECT_FALSE(k.load(p));
        const std::string text = log.text();
        EXPECT_EQ(tried, r.want_tried) << (r.env ? r.env : "unset") << " " << r.n_ctx;
        EXPECT_EQ(p.n_ctx, r.want_ctx) << (r.env ? r.env : "unset") << " " << r.n_ctx;
        if (r.want_dropped) {
            EXPECT_TRUE(p.speculative.draft.model.path.empty());
            // Dropping the drafter does not switch speculation off; it is replaced by the type
            // that works without a draft model, and the log names the file that was given up.
            EXPECT_EQ(p.speculative.types, std::vector<common_speculative_type>{COMMON_SPECULATIVE_TYPE_NGRAM_MOD});
            EXPECT_NE(text.find("/fake/drafter.nabf"), std::string::npos) << text;
        } else if (r.named) {
            EXPECT_EQ(p.speculative.draft.model.path, "/fake/drafter.nabf");
        }
        if (r.want_ctx != r.n_ctx) {
            const std::string want = "only with a smaller context: " + std::to_string(r.want_ctx) + " instead of " +
                                     std::to_string(r.n_ctx) + " tokens";
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
    }
}

TEST(ModelLoad, ProjectorMemoryCapAndSwitchOffs) {
    struct row {
        const char * name;
        int32_t attention;   // -1: the model's (causal); 1: non-causal
        int32_t n_ubatch;
        int32_t image_tokens;   // worst case of the estimate
        bool non_causal_images;
        int32_t want_max;   // image_max_tokens given to the projector
        const char * want_log;
    };
    // A cap applies when an image has to be processed in one piece and could exceed what one pass
    // holds. In the second row 1024 tokens are cut to the 32 of n_ubatch; in the third, 16 already
    // fit, so no cap is passed. The last row ends at 256 although n_ubatch is 512, which equals
    // the 256 that load_kit passes to serving_params.
    const std::vector<row> rows = {
        {"causal, images need no non-causal attention", -1, 32, 1024, false, -1, nullptr},
        {"causal, images need non-causal attention", -1, 32, 1024, true, 32,
         "cap image_max_tokens (original=1024) to 32 (n_ubatch = 32) because model needs non-causal attention on "
         "image"},
        {"causal, small images", -1, 32, 16, true, -1, nullptr},
        {"non-causal model", 1, 512, 1024, false, 256,
         "cap image_max_tokens (original=1024) to 256 (n_ubatch = 512) because the model processes the prompt in one "
         "ubatch"},
    };
    for (const auto & r : rows) {
        services_scope s;
        server_projector_params got;
        bool freed = false;
        // A static can be used in the free_fn lambda without a capture. It is pointed at this
        // row's own flag on the next line, since freed is a new variable in each iteration.
        static bool * freed_flag = nullptr;
        freed_flag = &freed;
        // A real device name is needed for the loader to match the bytes to an entry of the fit
        // targets.
        const std::string dev0 = nabla_backend_dev_name(nabla_backend_dev_get(0));
        s.svc.projector_memory = [&](const std::string &, const server_projector_params &) {
            server_projector_memory m;
            // The log reports 3 + 5 = 8 MiB, but just these 3 MiB raise a target, because the
            // other name matches no device.
            m.bytes_per_device[dev0] = 3u << 20;
            m.bytes_per_device["no-such-device"] = 5u << 20;
            m.image_max_tokens = r.image_tokens;
            m.non_causal_images = r.non_causal_images;
            return m;
        };
        s.svc.projector_init = [&](const std::string &, tarn_model *, const server_projector_params & mp) {
            got = mp;
            server_mtmd_owner o;
            // A marker value and not a real object. The test compares it to see that the context
            // and the slots received the same pointer, and the free function below does not touch
            // it.
            o.ptr = reinterpret_cast<mtmd_context *>(0x1);
            o.free_fn = [](mtmd_context *) { *freed_flag = true; };
            return o;
        };
        load_kit k;
        common_params p = k.params();
        p.mmproj.path = "/fake/projector.nabf";
        // Shifting and reuse are switched on so that the test can see the loader turn them off for
        // multimodal use.
        p.ctx_shift = true;
        p.cache_reuse = 8;
        p.image_min_tokens = 64;
        p.video_fps = 2.0f;
        p.video_ffmpeg_dir = "/opt/ffmpeg/bin";
        p.video_timestamp_interval = 750;
        p.fit = true;
        p.attention = r.attention;
        p.n_batch = r.n_ubatch;
        p.n_ubatch = r.n_ubatch;
        // Copied beforehand, because the load adds the projector's bytes to p.fit_target itself.
        const std::vector<uint64_t> targets = p.fit_target;
        common_log_file log(5);
        ASSERT_TRUE(k.load(p)) << r.name;
        const std::string text = log.text();
        EXPECT_EQ(got.image_max_tokens, r.want_max) << r.name;
        // The minimum may not exceed the cap: with a cap of 32 the requested 64 becomes 32, with
        // 256 it stays 64, and without a cap it is passed on unchanged.
        EXPECT_EQ(got.image_min_tokens, r.want_max >= 0 ? std::min(64, r.want_max) : 64) << r.name;
        EXPECT_EQ(got.progress_callback, &report_load_progress);
        EXPECT_EQ(k.ctx->mctx.ptr, reinterpret_cast<mtmd_context *>(0x1));
        EXPECT_EQ(k.ctx->slots[0].mctx, k.ctx->mctx.ptr);
        EXPECT_TRUE(k.ctx->slots[0].prompt.tokens.has_mtmd);
        EXPECT_EQ(k.ctx->video_fps, 2.0f);
        // every request's media are decoded with the video settings of the load
        EXPECT_EQ(k.ctx->media_params.video_fps, 2.0f);
        ASSERT_NE(k.ctx->media_params.video_ffmpeg_dir, nullptr);
        EXPECT_STREQ(k.ctx->media_params.video_ffmpeg_dir, "/opt/ffmpeg/bin");
        EXPECT_EQ(k.ctx->media_params.video_timestamp_interval, 750);
        EXPECT_FALSE(k.ctx->media_params.video_no_soundtrack);
        EXPECT_EQ(k.ctx->media_params.video_decoder, nullptr);
        EXPECT_FALSE(p.ctx_shift);
        EXPECT_EQ(p.cache_reuse, 0);
        EXPECT_NE(text.find("ctx_shift is not supported by multimodal, it will be disabled"), std::string::npos);
        EXPECT_NE(text.find("estimated worst-case memory usage of mmproj is 8.00 MiB"), std::string::npos) << text;
        ASSERT_EQ(p.fit_target.size(), targets.size());
        EXPECT_EQ(p.fit_target[0], targets[0] + (3u << 20)) << "only the device that exists gets the bytes";
        for (size_t i = 1; i < targets.size(); i++) {
            EXPECT_EQ(p.fit_target[i], targets[i]);
        }
        if (r.want_log != nullptr) {
            EXPECT_NE(text.find(r.want_log), std::string::npos) << text;
            EXPECT_NE(text.find("increase n_ubatch (-ub) to increase vision token budget"), std::string::npos);
        } else {
            EXPECT_EQ(text.find("cap image_max_tokens"), std::string::npos) << text;
        }
        bool saw_stage = false;
        for (const auto & st : k.states) {
            saw_stage = saw_stage || st.second == common_json{{"stage", "mmproj_model"}};
        }
        EXPECT_TRUE(saw_stage);
        // The first report already lists both stages, so a listener knows from the start how many
        // are to come.
        EXPECT_EQ(k.states.front().second["stages"], (common_json{"text_model", "mmproj_model"}));
        // Called explicitly, so that the release can be checked while the flag it writes to still
        // exists.
        k.ctx->destroy();
        EXPECT_TRUE(freed);
    }
}

TEST(ModelLoad, MissingProjectorFailsTheLoad) {
    load_kit k;
    common_params p = k.params();
    p.mmproj.path = "/fake/projector.nabf";
    common_log_file log(1);
    // The services are left at their defaults and the text model is valid, so the unreadable
    // projector is the sole cause of the failure.
    EXPECT_FALSE(k.load(p));
    EXPECT_NE(log.text().find("failed to load multimodal model, '/fake/projector.nabf'"), std::string::npos);
}

TEST(ModelLoad, PerSlotCapAndPromptCacheLimits) {
    struct row {
        int32_t per_slot;
        int32_t cache_ram;
        bool cache_ram_set;
        int32_t decision_type;
        int32_t want_n_ctx_slot;
        bool want_cache;
        size_t want_limit;
        const char * want_log;
    };
    // one sequence of 256 cells
    const std::vector<row> rows = {
        {0, 8192, false, 0, 256, true, 8192ull << 20, "prompt cache is enabled, size limit: 8192 MiB"},
        {64, -1, true, 0, 64, true, 0, "capping per-slot context (256) to --kv-unified-per-slot (64)"},
        {256, 0, true, 0, 256, false, 0, "prompt cache is disabled"},
        {512, 16, true, 0, 256, true, 16ull << 20,
         "--kv-unified-per-slot (512) exceeds the per-slot pool capacity (256) - cap has no effect, slots are limited "
         "to 256"},
        {0, 8192, false, 3, 256, false, 0, "decision model: prompt cache disabled by default"},
        {0, 64, true, 3, 256, true, 64ull << 20, "prompt cache is enabled, size limit: 64 MiB"},
    };
    for (const auto & r : rows) {
        services_scope s;
        const int32_t dt = r.decision_type;
        // Sets the type during the load, as metadata of a real decision model would, so the cache
        // settings are decided with it in place. The value is captured by copy.
        s.svc.decision_model_init = [dt](server_context & c) { c.decision_config.type = dt; };
        load_kit k;
        common_params p = k.params();
        // With one slot the whole 256 cells belong to it, which makes the expected slot sizes easy
        // to read.
        p.n_parallel = 1;
        p.kv_unified_per_slot = r.per_slot;
        p.cache_ram = r.cache_ram;
        p.cache_ram_set = r.cache_ram_set;
        // Switched on so that the decision-model row can show it being turned off together with
        // the cache.
        p.cache_idle_slots = true;
        common_log_file log(4);
        ASSERT_TRUE(k.load(p));
        const std::string text = log.text();
        EXPECT_EQ(k.ctx->slots[0].n_ctx, r.want_n_ctx_slot) << r.per_slot;
        EXPECT_EQ(k.ctx->prompt_cache != nullptr, r.want_cache) << r.per_slot << " " << r.cache_ram;
        if (k.ctx->prompt_cache) {
            EXPECT_EQ(k.ctx->prompt_cache->limit_size, r.want_limit);
            EXPECT_EQ(k.ctx->prompt_cache->limit_tokens, (size_t) k.ctx->n_ctx);
        }
        if (r.cache_ram == -1) {
            EXPECT_NE(text.find("size limit: no limit"), std::string::npos);
        }
        EXPECT_NE(text.find(r.want_log), std::string::npos) << text;
        if (r.decision_type != 0 && !r.cache_ram_set) {
            EXPECT_FALSE(p.cache_idle_slots);
            EXPECT_EQ(p.cache_ram, 0);
        }
        if (r.per_slot == 256) {
            EXPECT_EQ(text.find("kv-unified-per-slot"), std::string::npos) << "equal sizes log nothing";
        }
    }
}

TEST(ModelLoad, ProgressReportsAreThrottledPerStage) {
    server_context c;
    std::vector<common_json> got;
    c.state_callback = [&](server_state s, common_json j) {
        EXPECT_EQ(s, SERVER_STATE_LOADING);
        got.push_back(std::move(j));
    };
    // The last field is the time of the last report; 0 lies far enough back for the first call to
    // pass.
    load_stage st{&c, "spec_model", {"text_model", "spec_model"}, 0};
    EXPECT_TRUE(report_load_progress(0.1f, &st));
    EXPECT_TRUE(report_load_progress(0.2f, &st));   // within 200 ms: dropped
    EXPECT_TRUE(report_load_progress(1.0f, &st));   // the end always passes
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              (common_json{{"stages", {"text_model", "spec_model"}}, {"current", "spec_model"}, {"value", 0.1f}}));
    EXPECT_EQ(got[1]["value"], 1.0f);
    // The field counts milliseconds, so 1000 moves it back one second, past the 200 ms window,
    // without a sleep.
    st.t_last_report -= 1000;   // as if the last report were a second old
    EXPECT_TRUE(report_load_progress(0.5f, &st));
    EXPECT_EQ(got.size(), 3u);
}

TEST(ModelLoad, FailuresLogOneErrorAndReturnFalse) {
    struct row {
        const char * name;
        std::function<void(common_params &, server_load_services &)> set;
        const char * want;
    };
    // Each row changes one thing in an otherwise loadable setup, so the logged text can be tied to
    // that change. The second row also shows that an exception thrown by a service does not leave
    // load_model but becomes a log line and a false result.
    const std::vector<row> rows = {
        {"missing model", [](common_params & p, server_load_services &) { p.model.path = "/nonexistent/m.nabf"; },
         "failed to load model, '/nonexistent/m.nabf'"},
        {"decision metadata",
         [](common_params &, server_load_services & s) {
             s.decision_model_init = [](server_context &) { throw std::runtime_error("bad labels"); };
         },
         "failed to init decision model: bad labels"},
        {"missing draft model",
         [](common_params & p, server_load_services &) { p.speculative.draft.model.path = "/nonexistent/d.nabf"; },
         "failed to load draft model, '/nonexistent/d.nabf'"},
        {"speech pipeline refuses the model",
         [](common_params &, server_load_services & s) {
             // Claims audio generation for a model that has none, so the load gets past the model
             // itself and fails when the speech pipeline is set up.
             s.caps = [](tarn_model *, mtmd_context *) {
                 server_mtmd_caps c;
                 c.audio_out = true;
                 return c;
             };
         },
         "the context cannot run the audio generation of this model"},
        {"synthetic acceptance without a decoder",
         [](common_params & p, server_load_services &) { p.speculative.synth_len = 2.0; },
         "synthetic acceptance requires an initialized speculative decoding context"},
    };
    for (const auto & r : rows) {
        // Created inside the loop, so a service replaced by one row is back to normal before the
        // next.
        services_scope s;
        load_kit k;
        common_params p = k.params();
        r.set(p, s.svc);
        common_log_file log(1);
        EXPECT_FALSE(k.load(p)) << r.name;
        EXPECT_NE(log.text().find(r.want), std::string::npos) << r.name << ": " << log.text();
    }
}

TEST(ModelLoad, ReloadAfterSleepReportsReadyWithoutInit) {
    load_kit k;
    common_params p = k.params();
    ASSERT_TRUE(k.load(p));
    const uint64_t t_start = k.ctx->metrics.t_start;
    // An arbitrary mark: it has to survive sleep and reload, which it would not if the counters
    // were initialised again.
    k.ctx->metrics.n_tokens_predicted_total = 11;

    {
        tarn_log_capture quiet;
        // through the callback the first load registered with the queue
        ASSERT_EQ(k.ctx->task_queue.callbacks_sleeping_state.size(), 1u);
        // true puts the server to sleep, which frees the model; false further down loads it again
        // with the parameters kept by the context.
        k.ctx->task_queue.callbacks_sleeping_state[0](true);
        EXPECT_EQ(k.ctx->model, nullptr);
        // Drops the reports of the first load, so what is checked afterwards comes from the reload
        // alone.
        k.states.clear();
        k.ctx->task_queue.callbacks_sleeping_state[0](false);
    }
    ASSERT_NE(k.ctx->model, nullptr);
    ASSERT_FALSE(k.states.empty());
    EXPECT_EQ(k.states.back().first, SERVER_STATE_READY);
    EXPECT_TRUE(k.states.back().second.is_null());
    EXPECT_EQ(k.ctx->metrics.t_start, t_start) << "init() is not run again";
    EXPECT_EQ(k.ctx->metrics.n_tokens_predicted_total, 11u);
    EXPECT_EQ(k.ctx->slots.size(), 2u);
    EXPECT_FALSE(k.ctx->sleeping);
}

namespace {

// Greedy continues token t with 3t + 1 (mod 8).
}   // namespace

// A loaded server runs completions end to end: dispatch binds them to slots, the update pass
// decodes them together, and each request receives its own final result.
TEST(ModelLoad, LoadedServerAnswersCompletions) {
    server_tiny_model tiny(chain_model_spec());
    auto ctx = server_context_create();
    common_params p = tiny.serving_params(128, 2);
    {
        tarn_log_capture quiet;
        ASSERT_TRUE(load_model(*ctx, p));
    }
    // The loop blocks until the queue is terminated, so it needs a thread of its own while the
    // test posts tasks and waits.
    std::thread loop([&] { ctx->task_queue.start_loop(-1); });

    const std::vector<std::vector<tarn_token>> prompts = {{1, 2}, {5}};
    // From the last prompt token 2: 3*2+1 = 7, then 22 mod 8 = 6, 19 mod 8 = 3 and 10 mod 8 = 2.
    // From 5: 16 mod 8 = 0, then 1, 4 and 13 mod 8 = 5. Temperature 0 below makes this chain
    // certain.
    const std::vector<std::vector<int32_t>> want = {{7, 6, 3, 2}, {0, 1, 4, 5}};
    std::vector<server_task> tasks;
    std::unordered_set<int32_t> ids;
    for (size_t i = 0; i < prompts.size(); i++) {
        server_task t(SERVER_TASK_TYPE_COMPLETION);
        t.id = server_queue_get_new_id(ctx->task_queue);
        t.index = i;
        t.tokens = server_tokens(prompts[i], false);
        t.params.n_predict = 4;
        t.params.sampling.temp = 0.0f;
        t.params.return_tokens = true;
        ids.insert(t.id);
        tasks.push_back(std::move(t));
    }
    // Read now, because the tasks are moved into the queue two lines further down.
    const int32_t id0 = tasks[0].id;
    // The ids must be registered before posting, as the loop is already running and could deliver
    // a result at once.
    ctx->result_queue.add_waiting_task_ids(ids);
    ctx->task_queue.post(std::move(tasks));

    std::map<int32_t, std::vector<int32_t>> got;
    // The two results may arrive in either order, so they are stored by id and matched to their
    // prompts through id0.
    for (int n = 0; n < 2; n++) {
        server_task_result_ptr r = ctx->result_queue.recv_with_timeout(ids, 20);
        ASSERT_NE(r, nullptr);
        // An error result is of another class, so the cast gives null and its JSON is printed as
        // the reason.
        auto * f = dynamic_cast<server_task_result_cmpl_final *>(r.get());
        ASSERT_NE(f, nullptr) << r->to_json().dump();
        got[f->id] = f->tokens;
        EXPECT_EQ(f->n_decoded, 4);
        EXPECT_EQ(f->content.text, f->id == id0 ? "hgdc" : "abef");
        EXPECT_EQ(f->index, f->id == id0 ? 0u : 1u);
    }
    // Must come before the join, which would otherwise wait for a loop that does not end.
    server_queue_terminate(ctx->task_queue);
    loop.join();
    for (const auto & kv : got) {
        EXPECT_EQ(kv.second, kv.first == id0 ? want[0] : want[1]) << kv.first;
    }
    ctx->slots.clear();
}

// The default drafter check runs the fit step: a tiny drafter fits beside a tiny model in host
// memory; with host memory measured too small for the model's own context, the fit would shorten
// it, so the drafter does not fit.
TEST(ModelLoad, DefaultDrafterCheckRunsTheFit) {
    load_kit k;
    common_params p = k.params();
    // The same tiny file serves as model and as drafter, so no second file is needed.
    p.speculative.draft.model.path = k.tiny.path();
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE};
    // Uses the default service directly, without touching the loader's current ones, so nothing
    // has to be restored.
    const server_load_services def = server_load_services_default();
    {
        tarn_log_capture quiet;
        common_log_file log(1);
        EXPECT_TRUE(def.drafter_fits(p));
    }
    // Replaces the memory measurement for the whole process with a host of 64 MiB and no other
    // device. The context cost grows with the requested cells, which is what lets the fit gain
    // room by shortening it.
    common_fit_set_measure([](const std::vector<std::string> &, const tarn_model_params &,
                              const tarn_context_params & cp, std::vector<nabla_backend_dev_t> & devices,
                              uint32_t & hp_ngl, uint32_t & hp_nex, uint32_t & n_ctx_train, uint32_t & n_expert,
                              uint64_t * moe_min) {
        devices.clear();
        hp_ngl = 1;
        hp_nex = 0;
        n_ctx_train = 4096;
        n_expert = 0;
        if (moe_min != nullptr) {
            *moe_min = 0;
        }
        common_device_memory_data host;
        host.total = 64ll << 20;
        host.free = 64ll << 20;
        host.model = 1ll << 20;
        host.context = (int64_t) cp.n_ctx << 16;   // 64 KiB per cell: 256 cells need 16 MiB
        return std::vector<common_device_memory_data>{host};
    });
    // That leaves 4 MiB to use. 4096 cells at 64 KiB would take 256 MiB and cannot fit, while 32
    // cells take 2 MiB.
    p.fit_target.assign(p.fit_target.size(), 60ull << 20);   // leave 60 of the 64 MiB free
    p.n_ctx = 0;                                             // the model's own 4096, which the fit may shorten
    // The lower bound for shortening. It lets the fit succeed with a smaller context, and the
    // drafter must be turned down even so.
    p.fit_ctx = 32;
    // Each flag starts with the opposite of its expected value, so a probe that did not run would
    // fail the test.
    bool fits = true;
    bool small_whole = false, small_whole_with_override = false, large_whole = true;
    const size_t n_overrides_before = p.tensor_buft_overrides.size();
    {
        tarn_log_capture quiet;
        common_log_file log(1);
        fits = def.drafter_fits(p);
        // 32 cells (2 MiB) beside the 1 MiB model stay within the 4 MiB left; the model's own
        // 4096 cells (asked for by 0) are shortened
        small_whole = fit_keeps_model_whole(p, 32);
        large_whole = fit_keeps_model_whole(p, 0);
        // Works on a copy, so the overrides in p stay as they were for the check at the end. The
        // list is closed by a pair of null pointers.
        common_params with_override = p;
        with_override.tensor_buft_overrides = {{"ffn_.*", nabla_backend_cpu_buffer_type()}, {nullptr, nullptr}};
        small_whole_with_override = fit_keeps_model_whole(with_override, 32);
    }
    // Restores the real measurement before the results are checked; later loads in this process
    // would otherwise see the fake 64 MiB host.
    common_fit_set_measure(nullptr);
    EXPECT_FALSE(fits);
    EXPECT_TRUE(small_whole);
    EXPECT_FALSE(large_whole);
    EXPECT_TRUE(small_whole_with_override);
    // the probe only reads the settings
    EXPECT_EQ(p.n_ctx, 0);
    EXPECT_EQ(p.fit_ctx, 32);
    EXPECT_EQ(p.tensor_buft_overrides.size(), n_overrides_before);
}
