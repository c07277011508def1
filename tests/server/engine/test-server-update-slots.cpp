// The scheduling pass on a tiny model: idle passes cost nothing, concurrent completions share
// every decode call and give what they give alone, a full memory halves the view and the next
// success restores it, and a failing phase ends every busy slot while the server keeps serving.
#include "abort-capture.h"
#include "server-slot-kit.h"
#include "server-tiny-models.h"
#include "engine/slots/server-update-slots.h"
#include "speculative/speculative.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <stdexcept>

using namespace tarn_test;

namespace {

// The real model call, counted per view with the sequences it held; injected codes replace the
// call while they last (0 lets the real call run).
struct counting_ops : server_slot_ops {
    std::vector<std::pair<int32_t, int32_t>> views;   // off, n of every call
    std::vector<std::set<int32_t>> seqs;              // sequences of every call
    std::deque<int32_t> codes;

    void run_long(server_context &, const std::function<void()> & fn) override { fn(); }
    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        views.emplace_back(off, n);
        std::set<int32_t> s;
        for (int32_t i = off; i < off + n; i++) {
            s.insert(ctx.batch.entries[(size_t) i].seq_id);
        }
        seqs.push_back(s);
        if (!codes.empty()) {
            const int32_t c = codes.front();
            codes.pop_front();
            if (c != 0) {
                return c;
            }
        }
        return server_slot_ops::process(ctx, off, n, any_output);
    }
};

struct pass_fixture {
    server_tiny_model tiny{chain_model_spec()};
    toy_context_holder tctx;
    slot_kit k;
    std::shared_ptr<counting_ops> ops = std::make_shared<counting_ops>();
    std::map<int32_t, std::vector<tarn_token>> streamed;   // task id -> accepted tokens

    explicit pass_fixture(int n_slots, int32_t n_batch = 64) :
        tctx(tiny.context(512, (uint32_t) n_batch, (uint32_t) n_slots)), k(n_slots, 128, std::max(n_batch, n_slots)) {
        server_context & ctx = *k.ctx;
        ctx.slot_ops = ops;
        ctx.ctx = tctx.get();
        ctx.model = tiny.get();
        ctx.vocab = tiny.vocab();
        ctx.params_base.n_batch = n_batch;
        for (auto & s : ctx.slots) {
            s.ctx_tgt = tctx.get();
        }
        ctx.slot_env.add_token = [this](server_slot & s, const token_output & o) {
            streamed[s.task->id].push_back(o.tok);
            return s.t.predicted_n < s.n_predict;
        };
        ctx.slot_env.reset = [](server_slot & s) {
            s.task.reset();
            s.t = server_timings();
            s.i_batch = -1;
            s.sampled = -1;
        };
    }

    void launch(int i, int32_t id, const std::vector<tarn_token> & prompt, int32_t n_predict) {
        server_task t(SERVER_TASK_TYPE_COMPLETION);
        t.id = id;
        t.tokens = server_tokens(prompt, false);
        t.params.n_predict = n_predict;
        t.params.sampling.temp = 0.0f;
        ASSERT_TRUE(launch_slot_with_task(*k.ctx, k.slot(i), t));
    }

    bool any_busy() const {
        for (const auto & s : k.ctx->slots) {
            if (s.is_processing()) {
                return true;
            }
        }
        return false;
    }

    // Passes until every slot is idle; the number of passes.
    int run() {
        int n = 0;
        while (any_busy() && n < 100) {
            update_slots(*k.ctx);
            n++;
        }
        return n;
    }

    size_t queued() {
        std::lock_guard<std::mutex> lock(k.ctx->task_queue.mutex_tasks);
        return k.ctx->task_queue.queue_tasks.size() + (size_t) k.ctx->task_queue.n_next_response;
    }
};

// Greedy continuation of the chain model.
std::vector<tarn_token> chain(tarn_token last, int n) {
    std::vector<tarn_token> out;
    for (int i = 0; i < n; i++) {
        last = (3 * last + 1) % 8;
        out.push_back(last);
    }
    return out;
}

// Puts a generating slot in place: its prompt token decoded at position 0 of its sequence.
void generating(pass_fixture & f, int i, tarn_token prompt, int32_t n_predict) {
    f.launch(i, 100 + i, {prompt}, n_predict);
    server_slot & s = f.k.slot(i);
    tarn_batch_ext * b = tarn_batch_ext_init(f.tctx.get());
    const int32_t idx = tarn_batch_ext_add_token(b, i, prompt);
    const tarn_pos pos = 0;
    tarn_batch_ext_set_pos_multi(b, idx, &pos);
    tarn_batch_ext_set_output(b, idx, true);
    ASSERT_EQ(tarn_process(f.tctx.get(), 1, b), 0);
    tarn_batch_ext_free(b);
    s.prompt.tokens = server_tokens({prompt}, false);
    s.state = SLOT_STATE_GENERATING;
    s.sampled = chain(prompt, 1)[0];
    s.t.t_start = 1;
    s.t.t_prompt_last = 2;
    s.t.predicted_n = 1;
}

}   // namespace

TEST(UpdateSlots, IdleSlotsPostNothingAndDecodeNothing) {
    pass_fixture f(3);
    // a realtime slot waiting for audio counts as idle
    f.launch(2, 7, {1}, 4);
    f.k.slot(2).rt_idle = true;
    update_slots(*f.k.ctx);
    update_slots(*f.k.ctx);
    EXPECT_TRUE(f.ops->views.empty());
    EXPECT_EQ(f.queued(), 0u);
    EXPECT_EQ(f.k.slot(2).state, SLOT_STATE_STARTED);

    // prompt tokens still pending are booked by an idle pass
    f.k.ctx->n_media_prompt_tokens = 5;
    f.k.ctx->t_media_prompt_start = nabla_time_us();
    update_slots(*f.k.ctx);
    EXPECT_EQ(f.k.ctx->n_media_prompt_tokens, 0u);
    EXPECT_EQ(f.k.ctx->metrics.n_prompt_tokens_processed_total, 5u);
    EXPECT_TRUE(f.ops->views.empty());
}

TEST(UpdateSlots, TwoCompletionsShareEveryDecodeAndMatchTheirSoloRuns) {
    const std::vector<tarn_token> pa = {0, 5}, pb = {2, 3, 6};
    const int32_t n_predict = 6;

    std::map<int32_t, std::vector<tarn_token>> solo;
    std::map<int32_t, size_t> solo_calls;
    for (const auto & p : {std::make_pair(1, pa), std::make_pair(2, pb)}) {
        pass_fixture f(2);
        f.launch(0, p.first, p.second, n_predict);
        f.run();
        solo[p.first] = f.streamed[p.first];
        solo_calls[p.first] = f.ops->views.size();
        EXPECT_EQ(f.k.finals, (std::vector<int32_t>{p.first}));
    }
    EXPECT_EQ(solo[1], chain(5, n_predict));
    EXPECT_EQ(solo[2], chain(6, n_predict));

    pass_fixture f(2);
    f.launch(0, 1, pa, n_predict);
    f.launch(1, 2, pb, n_predict);
    const int passes = f.run();
    EXPECT_EQ(f.streamed[1], solo[1]);
    EXPECT_EQ(f.streamed[2], solo[2]);
    // one decode per pass for both, as many as one of them alone
    EXPECT_EQ(f.ops->views.size(), solo_calls[1]);
    EXPECT_EQ((int) f.ops->views.size(), passes);
    for (const auto & s : f.ops->seqs) {
        EXPECT_EQ(s, (std::set<int32_t>{0, 1}));
    }
    EXPECT_EQ(f.queued(), (size_t) passes);   // one NEXT_RESPONSE per busy pass
    EXPECT_TRUE(f.k.errors.empty());
    EXPECT_EQ(f.k.finals.size(), 2u);
}

TEST(UpdateSlots, WithoutContinuousBatchingGenerationTakesNoPrompt) {
    for (bool cont : {true, false}) {
        pass_fixture f(2);
        f.k.ctx->params_base.cont_batching = cont;
        generating(f, 0, 1, 10);
        f.launch(1, 9, {3, 3}, 2);
        f.ops->views.clear();
        f.ops->seqs.clear();
        update_slots(*f.k.ctx);
        ASSERT_EQ(f.ops->seqs.size(), 1u);
        EXPECT_EQ(f.ops->seqs[0], cont ? (std::set<int32_t>{0, 1}) : (std::set<int32_t>{0})) << cont;
        EXPECT_EQ(f.k.slot(1).state, cont ? SLOT_STATE_GENERATING : SLOT_STATE_STARTED);
    }
}

TEST(UpdateSlots, FullMemoryHalvesTheViewUntilTheNextSuccess) {
    pass_fixture f(10, 4);
    for (int i = 0; i < 10; i++) {
        generating(f, i, (tarn_token) (i % 8), 20);
    }
    f.ops->views.clear();
    f.ops->codes = {0, 1};   // the second view finds no room
    update_slots(*f.k.ctx);
    const std::vector<std::pair<int32_t, int32_t>> want = {{0, 4}, {4, 4}, {4, 2}, {6, 4}};
    EXPECT_EQ(f.ops->views, want);
    EXPECT_TRUE(f.k.errors.empty());
    for (int i = 0; i < 10; i++) {
        const auto & got = f.streamed[100 + i];
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0], chain((tarn_token) (i % 8), 2)[1]) << i;
    }
}

TEST(UpdateSlots, FatalDecodeCodeFailsTheBusySlotsOnce) {
    pass_fixture f(2);
    f.launch(0, 1, {1, 2}, 5);
    f.launch(1, 2, {3}, 5);
    f.ops->codes = {-1};
    update_slots(*f.k.ctx);
    ASSERT_EQ(f.k.errors.size(), 2u);
    for (const auto & e : f.k.errors) {
        EXPECT_EQ(e.msg, "Invalid input batch.");
        EXPECT_EQ(e.type, ERROR_TYPE_SERVER);
    }
    EXPECT_FALSE(f.any_busy());
}

TEST(UpdateSlots, PostDecodeFailureEndsEveryBusySlotAndServingGoesOn) {
    pass_fixture f(2);
    f.launch(0, 1, {1}, 5);
    f.launch(1, 2, {2}, 5);
    // slot 0's token handling throws, and so does the release that answers it: the failure
    // leaves the per-slot handling and ends the whole post-decode step
    auto add = f.k.ctx->slot_env.add_token;
    f.k.ctx->slot_env.add_token = [add](server_slot & s, const token_output & o) -> bool {
        if (s.id == 0) {
            throw std::runtime_error("sampler state lost");
        }
        return add(s, o);
    };
    f.k.slot(0).on_release_hook = [](server_slot & s) {
        s.on_release_hook = nullptr;
        throw std::runtime_error("release hook failed");
    };
    update_slots(*f.k.ctx);
    ASSERT_EQ(f.k.errors.size(), 2u);
    EXPECT_EQ(f.k.errors[0].task, 1);
    EXPECT_EQ(f.k.errors[0].msg, "got exception: sampler state lost");
    EXPECT_EQ(f.k.errors[1].task, 2);
    EXPECT_EQ(f.k.errors[1].msg, "post_decode() failed: release hook failed");
    EXPECT_EQ(f.k.errors[1].type, ERROR_TYPE_SERVER);
    EXPECT_FALSE(f.any_busy());

    // the next request is served
    f.k.ctx->slot_env.add_token = add;
    f.launch(1, 3, {4}, 3);
    f.run();
    EXPECT_EQ(f.streamed[3], chain(4, 3));
    EXPECT_EQ(f.k.finals, (std::vector<int32_t>{3}));
    EXPECT_EQ(f.k.errors.size(), 2u);
}

TEST(UpdateSlots, PerSlotFailureLeavesTheOtherSlotsRunning) {
    pass_fixture f(2);
    f.launch(0, 1, {1}, 3);
    f.launch(1, 2, {2}, 3);
    auto add = f.k.ctx->slot_env.add_token;
    f.k.ctx->slot_env.add_token = [add](server_slot & s, const token_output & o) -> bool {
        if (s.id == 0) {
            throw std::runtime_error("bad token");
        }
        return add(s, o);
    };
    f.run();
    ASSERT_EQ(f.k.errors.size(), 1u);
    EXPECT_EQ(f.k.errors[0].msg, "got exception: bad token");
    EXPECT_EQ(f.streamed[2], chain(2, 3));
    EXPECT_EQ(f.k.finals, (std::vector<int32_t>{2}));
}

// The output mode and the adapters are set on the context by the first pass and then only when
// the slot opening the batch wants other ones; a context that was unloaded is trusted no more.
TEST(UpdateSlots, OutputModeIsSetOnTheFirstPassAndAfterAnUnload) {
    pass_fixture f(1);
    server_context & ctx = *f.k.ctx;
    tarn_set_embeddings(f.tctx.get(), true);   // left on by an earlier user
    generating(f, 0, 1, 10);
    auto settings_logged = [](const tarn_log_capture & log) {
        return std::make_pair(log.contains("set_embeddings"), log.contains("set_adapters_lora"));
    };
    {
        tarn_log_capture log;
        update_slots(ctx);
        EXPECT_EQ(settings_logged(log), std::make_pair(true, true));
    }
    EXPECT_FALSE(f.tctx->cparams.embeddings);
    {
        tarn_log_capture log;
        update_slots(ctx);
        update_slots(ctx);
        EXPECT_EQ(settings_logged(log), std::make_pair(false, false));
    }

    // an unload forgets what was set, even when the next context has the same address
    ctx.destroy();
    ctx.ctx = f.tctx.get();
    ctx.model = f.tiny.get();
    tarn_set_embeddings(f.tctx.get(), true);
    {
        tarn_log_capture log;
        update_slots(ctx);
        EXPECT_EQ(settings_logged(log), std::make_pair(true, true));
    }
    EXPECT_FALSE(f.tctx->cparams.embeddings);
    // the four passes each took the next greedy token
    EXPECT_EQ(f.streamed[100], chain(4, 4));
    EXPECT_TRUE(f.k.errors.empty());
}

TEST(UpdateSlots, BatchKeepFirstAndSetOutput) {
    server_batch b;
    b.capacity = 8;
    b.n_embd = 2;
    const float row[2] = {1.0f, 2.0f};
    b.add_token(0, 5, 0, false, true);
    b.add_embd(0, row, {1, 1, 1, 0}, false, true);
    b.add_embd(0, row, {2, 2, 2, 0}, false, true);
    server_batch_keep_first(b, 3);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.rows.size(), 4u);
    server_batch_keep_first(b, 2);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.rows.size(), 2u);
    server_batch_set_output(b, 1, true);
    EXPECT_TRUE(b.entries[1].output);
    server_batch_keep_first(b, 0);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.rows.empty());

    const abort_result r1 = run_expect_abort([&] { server_batch_set_output(b, 0, true); });
    EXPECT_TRUE(r1.aborted);
    EXPECT_NE(r1.err.find("idx >= 0 && idx < (int32_t)tokens.size()"), std::string::npos);
    const abort_result r2 = run_expect_abort([&] { server_batch_keep_first(b, 1); });
    EXPECT_TRUE(r2.aborted);
    EXPECT_NE(r2.err.find("n >= 0 && n <= size()"), std::string::npos);
}

namespace {

// Audio input that answers each step from a script of row counts.
struct scripted_stream : server_audio_stream {
    std::deque<int32_t> steps;
    std::vector<int32_t> fed;   // the token given with every step
    int64_t consumed = 0;
    int64_t consumed_per_step = 100;
    bool finished = false;
    std::vector<float> rows = std::vector<float>(64, 0.25f);

    int32_t step(int32_t last_token) override {
        fed.push_back(last_token);
        consumed += consumed_per_step;
        const int32_t n = steps.front();
        steps.pop_front();
        return n;
    }
    int64_t n_consumed() const override { return consumed; }
    bool is_finished() const override { return finished; }
    const float * embd() const override { return rows.data(); }
    void add_samples(const std::vector<float> &) override {}
    int32_t flush(bool) override { return 0; }
    int64_t n_final() const override { return n_consumed(); }
};

struct stream_kit {
    slot_kit k{1};
    std::shared_ptr<scripted_stream> stream = std::make_shared<scripted_stream>();
    int n_item_end = 0;
    std::vector<std::string> streamed;

    stream_kit() {
        k.ctx->batch.n_embd = 4;
        k.ctx->slot_env.send_item_end = [this](server_slot &) { n_item_end++; };
        k.ctx->slot_env.send_partial_token = [this](server_slot &, const token_output & o) {
            streamed.push_back(o.text);
        };
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, {0}, 5);
        s.state = SLOT_STATE_GENERATING;
        s.has_audio_stream = true;
        s.audio_stream = stream;
        s.sampled = 6;
    }
};

}   // namespace

TEST(UpdateSlots, RealtimeStreamStepFeedsRowsAndEndsItems) {
    stream_kit r;
    server_slot & s = r.k.slot();
    r.stream->steps = {3, 0, 2};
    s.commit_points = {50, 150, 400};

    EXPECT_TRUE(realtime_stream_step(*r.k.ctx, s));
    EXPECT_EQ(s.inp_embd.size(), 12u);   // three rows of four
    EXPECT_FALSE(s.rt_idle);
    EXPECT_EQ(r.n_item_end, 1);   // frame 50 was consumed (100 so far)
    EXPECT_EQ(r.stream->fed, (std::vector<int32_t>{6}));

    // undecoded rows first: no step
    EXPECT_TRUE(realtime_stream_step(*r.k.ctx, s));
    EXPECT_EQ(r.stream->fed.size(), 1u);

    s.inp_embd.clear();
    EXPECT_FALSE(realtime_stream_step(*r.k.ctx, s));   // no new audio: waits
    EXPECT_TRUE(s.rt_idle);
    EXPECT_EQ(r.n_item_end, 2);

    // the input ends with these rows: the sent transcript gets its line break
    r.stream->finished = true;
    s.n_sent_text = 5;
    s.generated = common_token_text("hello");
    EXPECT_TRUE(realtime_stream_step(*r.k.ctx, s));
    EXPECT_EQ(s.inp_embd.size(), 8u);
    EXPECT_EQ(r.streamed, (std::vector<std::string>{"\n"}));
    EXPECT_EQ(s.generated.text, "hello\n");
    EXPECT_EQ(s.n_sent_text, 6u);
    EXPECT_EQ(s.commit_points, (std::deque<int64_t>{400}));
    EXPECT_TRUE(s.is_processing());
}

TEST(UpdateSlots, RealtimeStreamStepEndsTheTask) {
    for (int32_t code : {-2, -1}) {
        stream_kit r;
        server_slot & s = r.k.slot();
        r.stream->steps = {code};
        EXPECT_FALSE(realtime_stream_step(*r.k.ctx, s));
        EXPECT_FALSE(s.is_processing()) << code;
        if (code == -2) {
            ASSERT_EQ(r.k.errors.size(), 1u);
            EXPECT_EQ(r.k.errors[0].msg, "audio stream error");
            EXPECT_TRUE(r.k.finals.empty());
        } else {
            EXPECT_TRUE(r.k.errors.empty());
            EXPECT_EQ(r.k.finals, (std::vector<int32_t>{5}));
            EXPECT_EQ(s.stop_type, STOP_TYPE_EOS);
        }
    }
}

namespace {

// A drafter that proposes a fixed continuation for every drafting sequence.
struct fixed_drafter : common_speculative_impl {
    std::vector<tarn_token> next;
    fixed_drafter() : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, 8, 5) {}
    void begin(tarn_seq_id, const std::vector<tarn_token> &) override {}
    void draft(std::vector<common_speculative_request> & dparams) override {
        for (auto & dp : dparams) {
            if (dp.drafting) {
                *dp.result = next;
            }
        }
    }
};

}   // namespace

TEST(UpdateSlots, DraftStraddlingTwoViewsEndsOnlyItsSlot) {
    // 3 slots make the batch hold 3 entries while a view takes 2: slot 1's token and draft land
    // in [1, 3), across the views [0, 2) and [2, 3)
    pass_fixture f(3, 2);
    auto * spec = new common_speculative();
    spec->dparams.resize(3);
    spec->curr_impl.resize(3, nullptr);
    auto impl = std::make_unique<fixed_drafter>();
    impl->next = {7};
    spec->curr_impl[1] = impl.get();
    spec->impls.push_back(std::move(impl));
    f.k.ctx->spec.reset(spec);

    generating(f, 0, 1, 10);
    generating(f, 1, 2, 10);
    f.k.slot(1).spec = spec;
    f.ops->views.clear();
    update_slots(*f.k.ctx);

    const std::vector<std::pair<int32_t, int32_t>> want = {{0, 2}, {2, 1}};
    EXPECT_EQ(f.ops->views, want);
    ASSERT_EQ(f.k.errors.size(), 1u);
    EXPECT_EQ(f.k.errors[0].task, 101);
    EXPECT_EQ(f.k.errors[0].msg, "got exception: speculative batch index 2 is not inside the current sub-batch [0, 2)");
    EXPECT_FALSE(f.k.slot(1).is_processing());
    EXPECT_TRUE(f.k.slot(0).is_processing());
    EXPECT_EQ(f.streamed[100], (std::vector<tarn_token>{chain(1, 2)[1]}));
}

TEST(UpdateSlots, SpeechAndRealtimeStepsRunForTheirSlotsOnly) {
    pass_fixture f(3);
    std::vector<int32_t> tts_calls, rt_calls;
    f.k.ctx->slot_tts_step = [&](server_context &, server_slot & s) { tts_calls.push_back(s.task->id); };
    f.k.ctx->slot_realtime_step = [&](server_context &, server_slot & s) {
        rt_calls.push_back(s.task->id);
        throw std::runtime_error("session closed");
    };
    f.launch(0, 1, {1}, 2);
    {
        server_task t(SERVER_TASK_TYPE_TTS);
        t.id = 2;
        t.tokens = server_tokens(std::vector<tarn_token>{3}, false);
        ASSERT_TRUE(launch_slot_with_task(*f.k.ctx, f.k.slot(1), t));
        server_task r(SERVER_TASK_TYPE_REALTIME_SESSION);
        r.id = 3;
        ASSERT_TRUE(launch_slot_with_task(*f.k.ctx, f.k.slot(2), r));
    }
    update_slots(*f.k.ctx);
    EXPECT_EQ(tts_calls, (std::vector<int32_t>{2}));
    EXPECT_EQ(rt_calls, (std::vector<int32_t>{3}));
    // the failing session ends only its own slot; the completion was decoded in the same pass
    ASSERT_EQ(f.k.errors.size(), 1u);
    EXPECT_EQ(f.k.errors[0].task, 3);
    EXPECT_EQ(f.k.errors[0].msg, "got exception: session closed");
    EXPECT_FALSE(f.k.slot(2).is_processing());
    EXPECT_EQ(f.ops->seqs, (std::vector<std::set<int32_t>>{{0}}));
    EXPECT_EQ(f.streamed[1].size(), 1u);
}
