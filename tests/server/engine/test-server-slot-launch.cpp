// Binding tasks to slots: adapter lists and the cache rule, aLoRA activation, validation,
// sampler set-up, first states, and parents launched with their children.
#include "abort-capture.h"
#include "fake-audio-stream.h"
#include "engine/slots/server-slot-select.h"
#include "server-slot-kit.h"
#include "server-tiny-models.h"
#include "speculative/speculative.h"
#include "loader/tarn-adapter.h"

#include <gtest/gtest.h>

using namespace tarn_test;

namespace {

// A followed by B invokes the first aLoRA, and X alone the second. Prompts are built from these
// four so that each row shows where an invocation is.
const tarn_token A = 5, B = 6, X = 1, Y = 2;

struct launch_kit : slot_kit {
    std::unique_ptr<server_tiny_model> model;
    // The adapters carry no weights and belong to no model. The launch code is given their
    // addresses, and their invocation tokens decide which kind they are.
    tarn_adapter_lora alora{nullptr};
    tarn_adapter_lora alora2{nullptr};
    tarn_adapter_lora plain{nullptr};

    explicit launch_kit(int n_slots = 1) : slot_kit(n_slots) {
        sampling_model_spec spec;
        // Adds sixteen one-letter tokens, a to p. The prompts below use small ids that exist, and
        // 99 wherever an invalid token is wanted.
        for (int i = 0; i < 16; i++) {
            spec.add(std::string(1, (char) ('a' + i)));
        }
        model = std::make_unique<server_tiny_model>(spec);
        ctx->model = model->get();
        ctx->vocab = model->vocab();
        // Having invocation tokens is what makes an adapter an aLoRA; the plain one is left
        // without.
        alora.invocation_tokens = {A, B};
        alora2.invocation_tokens = {X};
        // The order matters: tasks name adapters by their index here, so 0 and 1 are the aLoRAs
        // and 2 is the plain adapter.
        ctx->params_base.lora_adapters = {spec_of(&alora), spec_of(&alora2), spec_of(&plain)};
    }
    static common_lora_spec spec_of(tarn_adapter_lora * a) {
        common_lora_spec s;
        s.ptr = a;
        // Disabled unless the server list or a task raises the scale.
        s.scale = 0.0f;
        return s;
    }

    // An empty adapter map means that the task makes no choice of its own, and the server's scales
    // apply.
    server_task task(const std::vector<tarn_token> & prompt, std::map<int32_t, float> lora = {},
                     server_task_type type = SERVER_TASK_TYPE_COMPLETION, int32_t id = 1) {
        server_task t(type);
        t.id = id;
        t.tokens = server_tokens(prompt, false);
        t.params.lora = std::move(lora);
        return t;
    }
};

}   // namespace

TEST(SlotLaunch, TaskAdapterListUsesTheTaskScales) {
    launch_kit k;
    k.ctx->params_base.lora_adapters[2].scale = 0.5f;
    const auto server_list = construct_task_lora_list(*k.ctx, k.task({X}));
    EXPECT_EQ(server_list[2].scale, 0.5f);
    // A map that names any adapter replaces the whole list: adapter 0 gets 0.25, and adapter 2
    // falls to 0 in spite of the server's 0.5.
    const auto task_list = construct_task_lora_list(*k.ctx, k.task({X}, {{0, 0.25f}}));
    EXPECT_EQ(task_list[0].scale, 0.25f);
    EXPECT_EQ(task_list[2].scale, 0.0f);   // left out by the task
}

TEST(SlotLaunch, LastOccurrenceSearch) {
    const std::vector<tarn_token> ab = {A, B};
    struct row {
        std::vector<tarn_token> prompt;
        int64_t want;
    };
    // The result is the index where the last full match starts, or -1. A prompt shorter than the
    // pattern, an empty one, and the two tokens in the wrong order all give -1.
    const std::vector<row> rows = {
        {{X, A, B, Y}, 1}, {{A, B, X, A, B, Y}, 3},   // twice: the later wins
        {{X, A, B, B}, 1},                            // a broken partial match is retried as the end
        {{X, Y}, -1},      {{A}, -1},
        {{}, -1},          {{B, A}, -1},
        {{A, A, B}, 1},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(server_find_last_occurrence(r.prompt, ab.data(), ab.size()), r.want);
    }
}

TEST(SlotLaunch, AloraActivation) {
    struct row {
        const char * name;
        std::vector<tarn_token> prompt;
        int32_t start;
        float scale;
    };
    const std::vector<row> rows = {
        {"once", {X, A, B, Y}, 1, 1.0f},
        {"twice", {A, B, X, A, B, Y}, 3, 1.0f},
        {"ending A, B, B", {X, Y, A, B, B}, 2, 1.0f},
        {"absent", {X, Y, Y}, -1, 0.0f},
    };
    for (const auto & r : rows) {
        // A fresh kit for each row, since a launch leaves its adapter list and task behind in the
        // slot.
        launch_kit k;
        server_slot & s = k.slot();
        ASSERT_TRUE(launch_slot_with_task(*k.ctx, s, k.task(r.prompt, {{0, 1.0f}}))) << r.name;
        // For the prompt X, A, B, Y the pair starts at index 1. Without the pair the start is -1
        // and the adapter is switched off, though the launch itself still succeeds.
        EXPECT_EQ(s.alora_invocation_start, r.start) << r.name;
        EXPECT_EQ(s.lora[0].scale, r.scale) << r.name;
        // The list kept with the prompt has to show the same switched-off scale, because it
        // describes what the cached tokens were computed with.
        EXPECT_EQ(s.prompt.lora[0].scale, r.scale) << r.name;
        EXPECT_EQ(s.state, SLOT_STATE_STARTED) << r.name;
    }
}

TEST(SlotLaunch, TwoEnabledAlorasAreRefused) {
    launch_kit k;
    server_slot & s = k.slot();
    // The prompt holds the invocations of both aLoRAs, so it is their number that is refused and
    // not a missing invocation.
    EXPECT_FALSE(
        launch_slot_with_task(*k.ctx, s, k.task({X, A, B}, {{0, 1.0f}, {1, 1.0f}}, SERVER_TASK_TYPE_COMPLETION, 9)));
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].msg, "Cannot run multiple aLoRAs in a single request");
    EXPECT_EQ(k.errors[0].type, ERROR_TYPE_INVALID_REQUEST);
    EXPECT_EQ(k.errors[0].task, 9);
    EXPECT_EQ(k.errors[0].n_prompt, 0);
    EXPECT_EQ(k.errors[0].n_ctx, 0);
    EXPECT_FALSE(s.is_processing());
}

TEST(SlotLaunch, CacheRuleUnderAdapterChanges) {
    struct row {
        const char * name;
        // Adapter scales of two tasks launched one after the other on the same slot.
        std::map<int32_t, float> first, second;
        bool kept;
    };
    const std::vector<row> rows = {
        {"only an aLoRA enabled keeps the cache", {}, {{0, 1.0f}}, true},
        {"a plain adapter clears it", {}, {{2, 1.0f}}, false},
        {"the same list keeps it", {{2, 1.0f}}, {{2, 1.0f}}, true},
        // the absent invocation switched the aLoRA off, so a task with nothing enabled matches
        {"next launch compares against the switched-off list", {{0, 1.0f}}, {}, true},
    };
    for (const auto & r : rows) {
        launch_kit k;
        server_slot & s = k.slot();
        // the first task's invocation is absent when it names the aLoRA
        ASSERT_TRUE(launch_slot_with_task(*k.ctx, s, k.task({X, Y}, r.first))) << r.name;
        k.finish(s);
        // Three cached tokens are put in by hand after the first task is done, so that keeping
        // them (3) and clearing them (0) give different sizes.
        k.cache(s, {X, Y, Y});
        // This prompt contains A, B, so an aLoRA asked for by the second task stays enabled. Its
        // invocation starts at index 1, and what was cached without the adapter remains usable.
        ASSERT_TRUE(launch_slot_with_task(*k.ctx, s, k.task({X, A, B}, r.second, SERVER_TASK_TYPE_COMPLETION, 2)))
            << r.name;
        EXPECT_EQ(server_tokens_size(s.prompt.tokens), r.kept ? 3u : 0u) << r.name;
    }
}

TEST(SlotLaunch, InvalidPromptIsRefused) {
    launch_kit k;
    server_slot & s = k.slot();
    EXPECT_FALSE(launch_slot_with_task(*k.ctx, s, k.task({X, 99})));
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].msg, "Prompt contains invalid tokens");
    EXPECT_EQ(k.errors[0].type, ERROR_TYPE_INVALID_REQUEST);
    // The refused task must not stay bound to the slot.
    EXPECT_FALSE(s.task);
}

TEST(SlotLaunch, SamplerOnlyForGeneratingKindsAndPredictDefault) {
    launch_kit k(2);
    k.ctx->params_base.n_predict = 77;
    server_task t = k.task({X, Y});
    // With -1 the task sets no limit, and the slot takes the server's 77.
    t.params.n_predict = -1;
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(0), t));
    EXPECT_TRUE(k.slot(0).smpl);
    EXPECT_EQ(k.slot(0).n_predict, 77);
    EXPECT_EQ(k.slot(0).task->tokens.tokens, std::vector<tarn_token>({X, Y}));   // its own copy

    // An embedding task generates no tokens, so no sampler is created for it.
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(1), k.task({X, Y}, {}, SERVER_TASK_TYPE_EMBEDDING)));
    EXPECT_FALSE(k.slot(1).smpl);
}

TEST(SlotLaunch, SamplerFailureIsReported) {
    launch_kit k;
    server_task t = k.task({X});
    t.params.sampling.penalty_repeat = 0.0f;   // refused by the sampler
    EXPECT_FALSE(launch_slot_with_task(*k.ctx, k.slot(), t));
    ASSERT_EQ(k.errors.size(), 1u);
    // The sampler's own reason is passed on behind a fixed prefix, so the client learns which
    // parameter was refused.
    EXPECT_EQ(k.errors[0].msg, "Failed to initialize samplers: penalty_repeat must be finite and greater than 0");
    EXPECT_EQ(k.errors[0].type, ERROR_TYPE_INVALID_REQUEST);
}

TEST(SlotLaunch, SynthAcceptanceSeedsTheSlotGenerator) {
    launch_kit k(2);
    // the drafter publishes the rates (given as rates or as a mean length)
    k.ctx->spec.reset(new common_speculative());
    // The slot generators are seeded when acceptance rates are present; one rate is enough for
    // that.
    common_speculative_synth_accept(k.ctx->spec.get()) = {0.5};
    server_task t = k.task({X});
    t.params.sampling.seed = 1234;
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(0), t));
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(1), t));
    // Two launches with the seed 1234 must start the same sequence of draws.
    EXPECT_EQ(k.slot(0).rng(), k.slot(1).rng());

    // the default seed draws a fresh one on each launch
    k.finish(k.slot(0));
    k.finish(k.slot(1));
    t.params.sampling.seed = 0xFFFFFFFFu;
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(0), t));
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(1), t));
    // Compares two draws from each slot, so a chance match of a single draw does not fail the
    // test.
    EXPECT_NE(std::make_pair(k.slot(0).rng(), k.slot(0).rng()), std::make_pair(k.slot(1).rng(), k.slot(1).rng()));
}

TEST(SlotLaunch, FirstStateByKind) {
    launch_kit k(1);
    // A value other than zero, to show that a launch sets the count back.
    k.ctx->n_empty_decodes = 5;
    ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(), k.task({X}, {}, SERVER_TASK_TYPE_TTS)));
    EXPECT_EQ(k.slot().state, SLOT_STATE_PROCESSING_PROMPT);   // never through state 2
    EXPECT_TRUE(k.slot().smpl);
    EXPECT_EQ(k.ctx->n_empty_decodes, 0);
}

TEST(SlotLaunch, ParentWithChildren) {
    launch_kit k(3);
    server_task parent = k.task({X, Y}, {}, SERVER_TASK_TYPE_COMPLETION, 10);
    for (int i = 0; i < 2; i++) {
        server_task c = k.task({X, Y}, {}, SERVER_TASK_TYPE_COMPLETION, 11 + i);
        // The parent's id marks the task as a child; its slot then waits instead of starting.
        c.id_parent = 10;
        parent.child_tasks.push_back(std::move(c));
    }
    // Child slots and child tasks are paired by position: the second child, with id 12, goes to
    // slot 2.
    ASSERT_TRUE(launch_slots_with_parent_task(*k.ctx, k.slot(0), {&k.slot(1), &k.slot(2)}, parent));
    EXPECT_EQ(k.slot(0).state, SLOT_STATE_STARTED);
    EXPECT_EQ(k.slot(1).state, SLOT_STATE_WAIT_OTHER);
    EXPECT_EQ(k.slot(2).state, SLOT_STATE_WAIT_OTHER);
    EXPECT_EQ(k.slot(2).task->id, 12);
}

TEST(SlotLaunch, FailedChildReleasesTheFamily) {
    launch_kit k(3);
    server_task parent = k.task({X, Y}, {}, SERVER_TASK_TYPE_COMPLETION, 10);
    server_task good = k.task({X, Y}, {}, SERVER_TASK_TYPE_COMPLETION, 11);
    good.id_parent = 10;
    // The parent and the first child are valid, and the last child has a token outside the
    // vocabulary. One bad member must bring the slots of the whole family back to idle.
    server_task bad = k.task({X, 99}, {}, SERVER_TASK_TYPE_COMPLETION, 12);
    bad.id_parent = 10;
    parent.child_tasks.push_back(std::move(good));
    parent.child_tasks.push_back(std::move(bad));
    EXPECT_FALSE(launch_slots_with_parent_task(*k.ctx, k.slot(0), {&k.slot(1), &k.slot(2)}, parent));
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(k.slot(i).is_processing()) << i;
    }
    // Just the child that failed reports an error; the parent and its sibling are released without
    // one of their own.
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].task, 12);
}

TEST(SlotLaunch, ParentPreconditionsAreFatal) {
    launch_kit k(2);
    // A task without children does not count as a parent, which is a broken precondition of the
    // caller and therefore aborts instead of returning false.
    const server_task lone = k.task({X});
    const auto r = run_expect_abort([&] { launch_slots_with_parent_task(*k.ctx, k.slot(0), {}, lone); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("parent_task.is_parent()"), std::string::npos);
}

TEST(SlotLaunch, TranscriptionOpensItsStreamAndStartsGenerating) {
    struct row {
        const char * name;
        std::vector<tarn_token> asr_prompt;
        // The biases the fake audio services offer for the slot's sampling.
        std::vector<common_logit_bias_entry> banned;
        size_t n_bias;   // entries the slot's sampling ends with
    };
    const std::vector<row> rows = {
        {"no recognition prompt", {}, {{3, -1e9f}}, 0},   // biases only with a prompt
        {"a recognition prompt", {X, Y}, {{3, -1e9f}, {4, -1e9f}}, 2},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        launch_kit k;
        // The launch reaches these services without being handed them, so they have to exist
        // before it runs.
        audio_stream_services svc;
        svc.banned = r.banned;
        k.ctx->asr_prompt_tokens = r.asr_prompt;
        server_slot & s = k.slot();
        server_task t = k.task({}, {}, SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, 9);
        // The task's own bias must stay first, with the banned tokens added behind it: one entry
        // without a recognition prompt, 1 + 2 = 3 with one.
        t.params.sampling.logit_bias = {{7, 1.0f}};
        ASSERT_TRUE(launch_slot_with_task(*k.ctx, s, t));
        ASSERT_EQ(svc.opened.size(), 1u);
        EXPECT_EQ(svc.opened[0], r.asr_prompt);
        // The slot holds the very stream that the fake handed out.
        EXPECT_EQ(s.audio_stream.get(), svc.next.get());
        EXPECT_TRUE(s.has_audio_stream);
        // The task has no prompt tokens of its own to process, so the slot goes straight to
        // generating, with neither a sampled token nor a place in a batch yet.
        EXPECT_EQ(s.state, SLOT_STATE_GENERATING);
        EXPECT_EQ(s.sampled, -1);
        EXPECT_EQ(s.i_batch, -1);
        EXPECT_GT(s.t.t_start, 0);
        EXPECT_TRUE(s.smpl);
        ASSERT_EQ(s.task->params.sampling.logit_bias.size(), 1 + r.n_bias);
        for (size_t i = 0; i < r.n_bias; i++) {
            EXPECT_EQ(s.task->params.sampling.logit_bias[1 + i].token, r.banned[i].token);
        }
        // the opening partial, not a progress report
        EXPECT_EQ(k.partials, (std::vector<std::pair<int32_t, bool>>{{9, false}}));

        // reset after its task, the slot lets go of its stream
        reset(s);
        EXPECT_FALSE(s.audio_stream);
        EXPECT_FALSE(s.has_audio_stream);
    }
}

TEST(SlotLaunch, TranscriptionWithoutAStreamIsRefused) {
    launch_kit k;
    audio_stream_services svc;
    // Leaves the fake with no stream to hand out, so opening one fails.
    svc.next.reset();
    server_slot & s = k.slot();
    EXPECT_FALSE(launch_slot_with_task(*k.ctx, s, k.task({}, {}, SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION)));
    ASSERT_EQ(k.errors.size(), 1u);
    EXPECT_EQ(k.errors[0].msg, "failed to initialize the audio stream");
    // A server error and not an invalid request, since nothing in the task itself was wrong.
    EXPECT_EQ(k.errors[0].type, ERROR_TYPE_SERVER);
    EXPECT_FALSE(s.task);
    EXPECT_FALSE(s.is_processing());
    EXPECT_FALSE(s.audio_stream);
    // The opening partial must not be sent for a stream that was not opened.
    EXPECT_TRUE(k.partials.empty());
}
