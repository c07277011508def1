// Task dispatch: slot launches with deferring (no slot, busy slot, too few slots for a family),
// declining while the main thread decodes, control answers (cancel, control actions, metrics,
// slot list, slot erase and restore by wrapped id, adapters), and the helpers around tasks.
#include "engine/tasks/server-dispatch.h"

#include "abort-capture.h"
#include "fake-audio-stream.h"
#include "server-decoder-kit.h"
#include "server-slot-kit.h"
#include "engine/slots/server-slot-select.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace tarn_test;

namespace {

// Builds a server context that can launch tasks without a server loop: a tiny model and context
// are attached to the slots of slot_kit, and the tests call the dispatcher directly. The slot
// callbacks capture this, so a kit has to stay at the address where it was built.
struct dispatch_kit : slot_kit {
    std::unique_ptr<server_tiny_model> model;
    toy_context_holder lctx;

    explicit dispatch_kit(int n_slots) : slot_kit(n_slots) {
        sampling_model_spec spec;
        // Adds the pieces "a" to "p", sixteen in all, so the prompt ids used with this kit (7 at
        // most) stay within the vocabulary.
        for (int i = 0; i < 16; i++) {
            spec.add(std::string(1, (char) ('a' + i)));
        }
        model = std::make_unique<server_tiny_model>(spec);
        ctx->model = model->get();
        ctx->vocab = model->vocab();
        lctx = model->context(64);
        ctx->ctx = lctx.get();
        // Off by default, so that a launch leaves the cached prompts of the other slots alone; the
        // idle-slot test at the end switches it on for itself.
        ctx->params_base.cache_idle_slots = false;
        ctx->slot_env.prompt_clear = [this](server_slot & s) { prompt_clear(*ctx, s); };
        for (auto & s : ctx->slots) {
            // Releasing a slot has to hand a deferred task back to the queue, otherwise a task
            // deferred for lack of a slot would stay parked for good.
            s.callback_on_release = [this](int32_t id) { ctx->task_queue.pop_deferred_task(id); };
            s.on_release_hook = [](server_slot &) {};
        }
    }

    // Builds a text-only task with an explicit id; temperature 0 keeps sampling free of
    // randomness.
    server_task task(server_task_type type, int32_t id, const std::vector<tarn_token> & prompt = {1, 2, 3}) {
        server_task t(type);
        t.id = id;
        t.tokens = server_tokens(prompt, false);
        t.params.sampling.temp = 0.0f;
        return t;
    }

    // Dispatches the task with its result awaited; returns what the dispatcher returned.
    bool run(server_task && t, bool yielding = false) {
        // The id is registered before the dispatch because the answer can be sent from inside
        // process_single_task, before result() starts to wait for it.
        ctx->result_queue.add_waiting_task_id(t.id);
        return process_single_task(*ctx, std::move(t), yielding);
    }
    // Call it after run(), which dispatches on the same thread, so an answer is normally queued
    // already and the one second timeout only bounds a failing test.
    server_task_result_ptr result(int32_t id) { return ctx->result_queue.recv_with_timeout({id}, 1); }

    size_t n_deferred() {
        // Takes the queue's own non-recursive mutex, so a test must not call this while it holds
        // mutex_tasks itself.
        std::lock_guard<std::mutex> lk(ctx->task_queue.mutex_tasks);
        return ctx->task_queue.queue_tasks_deferred.size();
    }
    int n_busy() const {
        int n = 0;
        for (const auto & s : ctx->slots) {
            n += s.is_processing() ? 1 : 0;
        }
        return n;
    }
};

// Gives null when the result is of another kind, an error for example, or when r is empty. The
// pointer is still owned by r, so callers keep the result in a named variable for as long as they
// use it.
template <typename T> T * as(const server_task_result_ptr & r) { return dynamic_cast<T *>(r.get()); }

}   // namespace

TEST(Dispatch, CompletionLaunchesOrIsDeferredWithoutAFreeSlot) {
    dispatch_kit k(1);
    // True means that the dispatcher dealt with the task, not that it was launched: the deferred
    // task 2 below returns true as well. That is why the busy and deferred counts are checked
    // separately.
    EXPECT_TRUE(k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 1)));
    EXPECT_EQ(k.n_busy(), 1);
    ASSERT_TRUE(k.slot().task);
    EXPECT_EQ(k.slot().task->id, 1);

    EXPECT_TRUE(k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 2)));
    EXPECT_EQ(k.n_deferred(), 1u);

    // releasing the slot brings the deferred task back to the queue's head
    release(*k.ctx, k.slot());
    EXPECT_EQ(k.n_deferred(), 0u);
    // Locked only after n_deferred() has returned, since that helper takes the same mutex. No loop
    // is running here, so task 2 stays in queue_tasks and can be inspected instead of being
    // launched at once.
    std::lock_guard<std::mutex> lk(k.ctx->task_queue.mutex_tasks);
    ASSERT_EQ(k.ctx->task_queue.queue_tasks.size(), 1u);
    EXPECT_EQ(k.ctx->task_queue.queue_tasks.front().id, 2);
}

TEST(Dispatch, ParentWithThreeChildrenNeedsThreeMoreIdleSlots) {
    // One slot too few and exactly enough: the family is a parent plus three children, so it takes
    // four idle slots.
    for (const int n_slots : {3, 4}) {
        dispatch_kit k(n_slots);
        server_task parent = k.task(SERVER_TASK_TYPE_COMPLETION, 10);
        // The 4 counts the parent, which is why three children are expected.
        server_task_add_children(parent, k.ctx->task_queue, 4);
        ASSERT_EQ(parent.child_tasks.size(), 3u);
        EXPECT_TRUE(k.run(std::move(parent)));
        if (n_slots == 3) {
            EXPECT_EQ(k.n_deferred(), 1u);
            // The launch is all or nothing: with three free slots for four tasks none is occupied,
            // and the whole family waits as a single deferred task.
            EXPECT_EQ(k.n_busy(), 0);
        } else {
            EXPECT_EQ(k.n_deferred(), 0u);
            EXPECT_EQ(k.n_busy(), 4);
        }
    }
}

TEST(Dispatch, TextKindsOnADecisionOnlyModelAreRefused) {
    struct row {
        server_task_type type;
        bool refused;
    };
    // The four text kinds must be answered with an error and leave the slot idle, while a decision
    // task still launches on the same model.
    const std::vector<row> rows = {
        {SERVER_TASK_TYPE_COMPLETION, true}, {SERVER_TASK_TYPE_INFILL, true},
        {SERVER_TASK_TYPE_TTS, true},        {SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, true},
        {SERVER_TASK_TYPE_DECISION, false},
    };
    for (const auto & r : rows) {
        dispatch_kit k(1);
        k.ctx->decision_config.type = 5;
        // A refusal also returns true, because the task has been consumed and answered with an
        // error result.
        EXPECT_TRUE(k.run(k.task(r.type, 3)));
        if (r.refused) {
            auto res = k.result(3);
            auto * e = as<server_task_result_error>(res);
            ASSERT_NE(e, nullptr) << r.type;
            EXPECT_EQ(e->message, "This model is a decision model without text generation, use /v1/kairos");
            EXPECT_EQ(e->error_type, ERROR_TYPE_NOT_SUPPORTED);
            EXPECT_EQ(k.n_busy(), 0);
        } else {
            EXPECT_EQ(k.n_busy(), 1) << r.type;
        }
    }
    // decision type 12 also generates text
    dispatch_kit k(1);
    k.ctx->decision_config.type = 12;
    EXPECT_TRUE(k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 3)));
    EXPECT_EQ(k.n_busy(), 1);
}

TEST(Dispatch, WhileYieldingOnlyMetricsAndSlotListsRun) {
    // Walks the enum by value from COMPLETION to TTS, so a kind added between those two is covered
    // automatically and is expected to be declined while yielding.
    for (int type = SERVER_TASK_TYPE_COMPLETION; type <= SERVER_TASK_TYPE_TTS; type++) {
        dispatch_kit k(1);
        server_task t = k.task((server_task_type) type, 4);
        const bool cheap = type == SERVER_TASK_TYPE_METRICS || type == SERVER_TASK_TYPE_SLOTS;
        // run() takes an rvalue reference, so std::move only permits a move. When the dispatcher
        // declines, the caller still holds the task and can offer it again later.
        EXPECT_EQ(k.run(std::move(t), true), cheap) << type;
        if (!cheap) {
            EXPECT_EQ(t.id, 4) << "a declined task is not taken";
        }
    }
}

TEST(Dispatch, CancelReleasesTheSlotRunningTheTarget) {
    dispatch_kit k(2);
    k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 1));
    k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 2));
    ASSERT_EQ(k.n_busy(), 2);
    server_task c(SERVER_TASK_TYPE_CANCEL);
    c.id = 3;
    // A cancel carries two ids: its own, and the id of the task to stop. Slots are matched by the
    // task they run, so after cancelling 2 the one busy slot must belong to task 1.
    c.id_target = 2;
    EXPECT_TRUE(k.run(std::move(c)));
    EXPECT_EQ(k.n_busy(), 1);
    for (const auto & s : k.ctx->slots) {
        if (s.is_processing()) {
            EXPECT_EQ(s.task->id, 1);
        }
    }
}

TEST(Dispatch, ControlAnswers) {
    struct row {
        const char * name;
        std::string target;
        int32_t action;
        bool stream;   // the slot has an audio input stream
        bool success;
        const char * message;
        size_t n_commits;
    };
    // The target is looked up first, so an unknown or empty id fails whatever the action. After
    // that each action has its own condition: 1 needs reasoning control, 2 needs an audio stream.
    // The last row does have a stream, which shows that the refusal comes from the action number.
    const std::vector<row> rows = {
        {"unknown id", "other", 1, false, false, "no active completion for this id", 0},
        {"empty id", "", 1, false, false, "no active completion for this id", 0},
        {"no reasoning budget", "cmpl-1", 1, false, false, "reasoning control not enabled for this completion", 0},
        {"samples without a stream", "cmpl-1", 2, false, false, "not a realtime transcription slot", 0},
        {"samples", "cmpl-1", 2, true, true, "", 0},
        {"commit flush returning 0", "cmpl-1", 3, true, true, "", 1},
        {"final flush", "cmpl-1", 4, true, true, "", 0},
        {"unknown action", "cmpl-1", 9, true, false, "unknown control action", 0},
    };
    // The hooks are shared state reached through a reference, so a copy is kept to put back after
    // each row.
    server_control_hooks saved = server_control_hooks_current();
    for (const auto & r : rows) {
        dispatch_kit k(1);
        server_task t = k.task(SERVER_TASK_TYPE_COMPLETION, 1);
        t.params.completion_id = "cmpl-1";
        k.run(std::move(t));
        server_slot & s = k.slot();
        s.has_audio_stream = r.stream;
        // Starts as true so that the check below can tell a successful action, which clears it,
        // from a refused one, which must leave it set.
        s.rt_idle = true;
        std::vector<float> got_samples;
        server_control_hooks & h = server_control_hooks_current();
        h.stream_add_samples = [&](server_slot &, const std::vector<float> & v) { got_samples = v; };
        // Returning 0 for the non-final flush covers a commit that promises no further rows; it
        // must still record a boundary.
        h.stream_flush = [](server_slot &, bool final) { return final ? 1 : 0; };
        h.stream_n_final = [](server_slot &) { return (int64_t) 17; };

        server_task c(SERVER_TASK_TYPE_CONTROL);
        c.id = 2;
        c.params.control.action = r.action;
        c.params.control.target_id = r.target;
        // The samples are sent with every action, but only a successful action 2 is expected to
        // pass them to the stream hook.
        c.params.control.samples = {0.5f, 0.25f};
        EXPECT_TRUE(k.run(std::move(c)));
        auto res = k.result(2);
        auto * ctl = as<server_task_result_control>(res);
        ASSERT_NE(ctl, nullptr) << r.name;
        EXPECT_EQ(ctl->success, r.success) << r.name;
        EXPECT_EQ(ctl->message, r.message) << r.name;
        EXPECT_EQ(s.commit_points.size(), r.n_commits) << r.name;
        if (r.n_commits > 0) {
            // The flush stub returns 0 and the count stub 17, so the recorded boundary is 17. The
            // final flush of action 4 succeeds too but records none.
            EXPECT_EQ(s.commit_points[0], 17);
        }
        EXPECT_EQ(s.rt_idle, !r.success) << r.name << ": only a success clears the waiting flag";
        if (r.action == 2 && r.success) {
            EXPECT_EQ(got_samples, (std::vector<float>{0.5f, 0.25f}));
        }
        // Has to happen before the iteration ends, since the sample stub refers to got_samples, a
        // local of this loop body.
        server_control_hooks_current() = saved;
    }
}

TEST(Dispatch, ControlActionsReachTheStreamATranscriptionLaunchOpened) {
    // Declared before the kit, so it is in place when the launch opens a stream and is destroyed
    // only after the kit and its slots.
    audio_stream_services svc;
    dispatch_kit k(1);
    server_task t = k.task(SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION, 1);
    t.params.completion_id = "sess_x";
    ASSERT_TRUE(k.run(std::move(t)));
    server_slot & s = k.slot();
    // Proves that the slot holds the very stream object the services offered, so what svc.next
    // records below is what the slot's stream received.
    ASSERT_EQ(s.audio_stream.get(), svc.next.get());

    // Sends one control action to the running session and reports its success. A result of another
    // kind counts as a failure. Each call needs a fresh id because the answer is fetched by it.
    const auto control = [&](int32_t id, int32_t action, std::vector<float> samples) {
        server_task c(SERVER_TASK_TYPE_CONTROL);
        c.id = id;
        c.params.control.action = action;
        c.params.control.target_id = "sess_x";
        c.params.control.samples = std::move(samples);
        EXPECT_TRUE(k.run(std::move(c)));
        auto res = k.result(id);
        auto * ctl = as<server_task_result_control>(res);
        return ctl != nullptr && ctl->success;
    };
    EXPECT_TRUE(control(2, 2, {0.5f, -0.5f, 0.25f, 0.125f}));
    EXPECT_TRUE(control(3, 3, {}));
    EXPECT_TRUE(control(4, 2, {1.0f, 1.0f}));
    EXPECT_TRUE(control(5, 4, {}));
    // Both batches arrive in order and complete, four samples and then two; the commit between
    // them neither drops nor repeats audio.
    EXPECT_EQ(svc.next->samples, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.125f, 1.0f, 1.0f}));
    // Action 3 flushes with final false and action 4 with final true.
    EXPECT_EQ(svc.next->flushes, (std::vector<bool>{false, true}));
    // the item boundary sits where the first flush promised its rows to end
    EXPECT_EQ(s.commit_points, (std::deque<int64_t>{2}));
}

TEST(Dispatch, MetricsCountsAndResetsTheBucket) {
    dispatch_kit k(3);
    k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 1));
    k.ctx->metrics.n_tokens_predicted = 5;
    k.ctx->metrics.n_tokens_predicted_total = 9;
    // Deferred by hand: two slots are still free, so dispatching this task would launch it instead
    // of adding to the deferred count.
    k.ctx->task_queue.defer(k.task(SERVER_TASK_TYPE_COMPLETION, 7));

    server_task m(SERVER_TASK_TYPE_METRICS);
    m.id = 2;
    m.metrics_reset_bucket = true;
    EXPECT_TRUE(k.run(std::move(m)));
    auto res = k.result(2);
    auto * mr = as<server_task_result_metrics>(res);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(mr->n_processing_slots, 1);
    EXPECT_EQ(mr->n_tasks_deferred, 1);
    EXPECT_EQ(mr->metrics.n_tokens_predicted, 5u) << "the copy is taken before the reset";
    EXPECT_EQ(k.ctx->metrics.n_tokens_predicted, 0u);
    // The reset clears only the bucket counter; the running total has to survive it.
    EXPECT_EQ(k.ctx->metrics.n_tokens_predicted_total, 9u);

    server_task sl(SERVER_TASK_TYPE_SLOTS);
    sl.id = 3;
    EXPECT_TRUE(k.run(std::move(sl)));
    res = k.result(3);
    auto * sr = as<server_task_result_slots>(res);
    ASSERT_NE(sr, nullptr);
    // Three slots less the one running task 1.
    EXPECT_EQ(sr->n_idle_slots, 2);
    ASSERT_EQ(sr->slots.size(), 3u);
    EXPECT_FALSE(sr->slots[0].contains("prompt")) << "the reduced view without TARN_SERVER_SLOTS_DEBUG";
}

TEST(Dispatch, SlotEraseAndRestoreFindTheSlotModuloTheCount) {
    dispatch_kit k(4);
    k.cache(k.slot(1), {1, 2, 3});
    server_task e(SERVER_TASK_TYPE_SLOT_ERASE);
    e.id = 1;
    // With four slots, 5 mod 4 selects slot 1, the one that was just given three tokens.
    e.slot_action.id_slot = 5;
    EXPECT_TRUE(k.run(std::move(e)));
    auto res = k.result(1);
    auto * er = as<server_task_result_slot_erase>(res);
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->n_erased, 3u);
    // The answer repeats the requested id 5, not the wrapped index 1, so the client sees the id it
    // sent.
    EXPECT_EQ(er->to_json(), (common_json{{"id_slot", 5}, {"n_erased", 3}}));
    EXPECT_EQ(server_tokens_size(k.slot(1).prompt.tokens), 0u);

    // -1 wraps to slot 3 (2^64 - 1 mod 4); a missing file fails the restore and clears the slot
    k.cache(k.slot(3), {4, 5});
    server_task r(SERVER_TASK_TYPE_SLOT_RESTORE);
    r.id = 2;
    r.slot_action.id_slot = -1;
    r.slot_action.filepath = "/nonexistent/slot.bin";
    r.slot_action.filename = "slot.bin";
    EXPECT_TRUE(k.run(std::move(r)));
    res = k.result(2);
    auto * err = as<server_task_result_error>(res);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "Unable to restore slot: No available space in KV cache or invalid slot save file");
    EXPECT_EQ(err->error_type, ERROR_TYPE_INVALID_REQUEST);
    EXPECT_EQ(server_tokens_size(k.slot(3).prompt.tokens), 0u);

    // a busy slot defers the erase
    k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 3));
    // Looks up which slot the launch took instead of assuming one, because the choice belongs to
    // the slot selection.
    const int32_t busy = [&] {
        for (const auto & s : k.ctx->slots) {
            if (s.is_processing()) {
                return s.id;
            }
        }
        return -1;
    }();
    server_task e2(SERVER_TASK_TYPE_SLOT_ERASE);
    e2.id = 4;
    e2.slot_action.id_slot = busy;
    // No answer is fetched here: the erase is only parked until the slot is released, though the
    // dispatcher still returns true.
    EXPECT_TRUE(k.run(std::move(e2)));
    EXPECT_EQ(k.n_deferred(), 1u);
}

TEST(Dispatch, AdapterScalesAreReplacedAndListed) {
    dispatch_kit k(1);
    common_lora_spec a;
    a.path = "a.nabf";
    a.scale = 1.0f;
    common_lora_spec b = a;
    b.path = "b.nabf";
    k.ctx->params_base.lora_adapters = {a, b};
    server_task s(SERVER_TASK_TYPE_SET_LORA);
    s.id = 1;
    // The keys are adapter indexes. Index 1 gets 0.25, and index 7 lies beyond the two adapters
    // and is ignored without failing the task. Both adapters start at 1.0, so the 0 checked below
    // for the first one really is a change.
    s.lora_scales = {{1, 0.25f}, {7, 2.0f}};
    EXPECT_TRUE(k.run(std::move(s)));
    auto res = k.result(1);
    ASSERT_NE(as<server_task_result_apply_lora>(res), nullptr);
    EXPECT_EQ(k.ctx->params_base.lora_adapters[0].scale, 0.0f);   // not named: switched off
    EXPECT_EQ(k.ctx->params_base.lora_adapters[1].scale, 0.25f);

    server_task g(SERVER_TASK_TYPE_GET_LORA);
    g.id = 2;
    EXPECT_TRUE(k.run(std::move(g)));
    res = k.result(2);
    auto * gl = as<server_task_result_get_lora>(res);
    ASSERT_NE(gl, nullptr);
    ASSERT_EQ(gl->adapters.size(), 2u);
    EXPECT_EQ(gl->adapters[1].path, "b.nabf");
    EXPECT_EQ(gl->adapters[1].scale, 0.25f);
}

// The main thread holds a decode inside yield_to_queue: a metrics task is answered meanwhile, a
// completion is declined and is the first task dispatched once the decode ends.
TEST(Dispatch, MetricsAnsweredDuringAHeldDecodeAndCompletionRunsAfterIt) {
    dispatch_kit k(2);
    server_context & c = *k.ctx;

    // Guards holding, release_hold and log, which the test thread shares with the threads of the
    // queue. held_once needs no guard, as only the update callback touches it.
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool release_hold = false;
    bool held_once = false;
    std::vector<std::pair<int32_t, bool>> log;   // id, yielding, for every dispatch

    // Logs before dispatching, so declined offers appear too; the yielding flag tells an offer
    // made during the held decode from one made by the normal loop.
    c.task_queue.callback_new_task = [&](server_task && t, bool yielding) {
        {
            std::lock_guard<std::mutex> lk(mu);
            log.emplace_back(t.id, yielding);
        }
        return process_single_task(c, std::move(t), yielding);
    };
    c.task_queue.callback_update_slots = [&]() {
        // Holds once, at the first update that finds a busy slot. Without held_once the updates
        // after the release would enter the hold again.
        if (k.n_busy() == 0 || held_once) {
            return;
        }
        held_once = true;
        c.task_queue.yield_to_queue([&] {
            std::unique_lock<std::mutex> lk(mu);
            holding = true;
            cv.notify_all();
            // Waiting gives up mu, which lets the dispatch callback write to the log while the
            // decode is held. The predicate guards against spurious wake-ups.
            cv.wait(lk, [&] { return release_hold; });
        });
    };
    std::thread loop([&] { c.task_queue.start_loop(-1); });

    c.result_queue.add_waiting_task_id(1);
    c.task_queue.post(k.task(SERVER_TASK_TYPE_COMPLETION, 1));
    {
        std::unique_lock<std::mutex> lk(mu);
        // From here on the hold is known to be in place, so whatever is posted next is offered
        // with yielding set.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return holding; }));
    }

    server_task m(SERVER_TASK_TYPE_METRICS);
    m.id = 2;
    // Registered before the post, because another thread may answer as soon as the task is in the
    // queue.
    c.result_queue.add_waiting_task_id(2);
    c.task_queue.post(std::move(m));
    auto res = c.result_queue.recv_with_timeout({2}, 10);
    auto * mr = as<server_task_result_metrics>(res);
    ASSERT_NE(mr, nullptr) << "answered while the decode is held";
    EXPECT_EQ(mr->n_processing_slots, 1);

    c.task_queue.post(k.task(SERVER_TASK_TYPE_COMPLETION, 3));
    // wait until the worker has offered it (and it was declined)
    for (int i = 0; i < 1000; i++) {
        {
            // The lock is taken anew for each look and dropped before the sleep, otherwise the
            // callback could not add the entry waited for. The log is not empty here, since task 1
            // was dispatched before the hold began. The wait is limited to about two seconds.
            std::lock_guard<std::mutex> lk(mu);
            if (log.back().first == 3) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_EQ(log.back(), std::make_pair(3, true));
        EXPECT_EQ(k.n_busy(), 1) << "declined, not launched";
        // Set under mu, so the holding thread cannot miss the change between testing its predicate
        // and going to sleep.
        release_hold = true;
    }
    cv.notify_all();

    for (int i = 0; i < 1000 && k.n_busy() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(k.n_busy(), 2);
    // The loop has to be told to stop before the join, which would otherwise wait forever. After
    // the join no callback can still use the locals they capture.
    server_queue_terminate(c.task_queue);
    loop.join();

    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::pair<int32_t, bool>> after;
    bool seen = false;
    // Collects the normal dispatches that follow the first declined offer of task 3. A log of (1,
    // false), (2, true), (3, true), (3, false) leaves just (3, false). Further entries with
    // yielding set are skipped, so repeated offers do no harm.
    for (const auto & e : log) {
        seen = seen || (e.first == 3 && e.second);
        if (seen && !e.second) {
            after.push_back(e);
        }
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().first, 3) << "the declined completion is the first task after the decode";
}

TEST(Dispatch, NeedEmbdByKind) {
    struct row {
        server_task_type type;
        std::function<void(decision_layout &)> set;
        bool want;
    };
    // Embedding and rerank tasks need embeddings whatever their layout, and a completion does not.
    // A decision needs them only if its layout asks: through option positions, a non-zero token
    // attribute or class scores. A null setter keeps the default layout.
    const std::vector<row> rows = {
        {SERVER_TASK_TYPE_EMBEDDING, nullptr, true},
        {SERVER_TASK_TYPE_RERANK, nullptr, true},
        {SERVER_TASK_TYPE_COMPLETION, nullptr, false},
        {SERVER_TASK_TYPE_DECISION, nullptr, false},
        {SERVER_TASK_TYPE_DECISION, [](decision_layout & d) { d.embd_pos = {2}; }, true},
        {SERVER_TASK_TYPE_DECISION,
         [](decision_layout & d) {
             d.token_attrs = {0, 1};
         },
         true},
        {SERVER_TASK_TYPE_DECISION, [](decision_layout & d) { d.class_scores = true; }, true},
    };
    for (const auto & r : rows) {
        slot_kit k(1);
        k.start(k.slot(), r.type, {1});
        if (r.set) {
            r.set(k.slot().task->decision);
        }
        EXPECT_EQ(need_embd(k.slot()), r.want) << r.type;
    }
    // A slot without a task breaks the precondition of need_embd, so an abort whose message
    // mentions the task is expected, not a return value.
    const auto ab = run_expect_abort([] {
        slot_kit k(1);
        need_embd(k.slot());
    });
    EXPECT_TRUE(ab.aborted);
    EXPECT_NE(ab.err.find("task"), std::string::npos);
}

TEST(Dispatch, FirstDecisionOutputPosition) {
    struct row {
        int32_t last_pos;
        std::vector<int32_t> options;
        std::vector<int32_t> flags;
        int32_t want;
    };
    // The result is the smallest of last_pos, the option positions and the index of the first
    // non-zero flag. A negative last_pos does not take part when another source gives a position:
    // -1 with {6, 3} yields 3, which also shows that the options need not be sorted. With no other
    // source it comes back unchanged, as -5 does. For 1, {5} and {0, 0, 1} the candidates are 1, 5
    // and 2, so 1 wins.
    const std::vector<row> rows = {
        {-1, {}, {}, -1},    {-5, {}, {}, -5},      {9, {}, {}, 9},         {9, {4, 7}, {}, 4},
        {-1, {6, 3}, {}, 3}, {8, {}, {0, 0, 1}, 2}, {1, {5}, {0, 0, 1}, 1}, {-1, {}, {0, 0}, -1},
    };
    for (const auto & r : rows) {
        decision_layout d;
        d.last_pos = r.last_pos;
        d.embd_pos = r.options;
        d.token_attrs = r.flags;
        EXPECT_EQ(decision_first_output_pos(d), r.want) << r.last_pos;
    }
}

TEST(Dispatch, JsonResponseAndSpeechFormFields) {
    server_http_res res;
    res.status = 500;
    set_json_response(res, common_json{{"a", "x\xff"}});
    // The earlier 500 is overwritten, so the helper is for successful answers. The byte 0xff is
    // not valid UTF-8 and becomes the replacement character EF BF BD instead of making the
    // serialization throw.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.data, "{\"a\":\"x\xef\xbf\xbd\"}");

    std::function<bool()> stop = [] { return false; };
    auto coerce = [&](const std::string & body) {
        server_http_req req{{}, {}, "/", "", body, {}, stop};
        return coerce_speech_request(req);
    };
    // Form fields arrive as text and are converted by field, while values that are already numbers
    // pass through. A number is read from the leading digits, so "12abc" gives 12, but "abc" has
    // none and throws, as does a body that is not valid JSON.
    const common_json j = coerce(R"({"top_k":"40","seed":"12abc","temperature":"0.5","stream":"TRUE",)"
                                 R"("speed":1.5,"n_predict":7,"input":"hi"})");
    EXPECT_EQ(j["top_k"], 40);
    EXPECT_EQ(j["seed"], 12);
    EXPECT_FLOAT_EQ(j["temperature"].get<float>(), 0.5f);
    EXPECT_EQ(j["stream"], false) << "only the exact text true streams";
    EXPECT_EQ(j["speed"], 1.5);
    EXPECT_EQ(j["n_predict"], 7);
    EXPECT_EQ(j["input"], "hi");
    EXPECT_EQ(coerce(R"({"stream":"true"})")["stream"], true);
    EXPECT_THROW(coerce(R"({"top_p":"abc"})"), std::exception);
    EXPECT_THROW(coerce("{"), std::exception);
}

// Saving a slot to a file and restoring it into another slot brings the same prompt back; a file
// whose prompt is longer than the slot's context is refused and leaves the slot empty.
TEST(Dispatch, SlotSaveAndRestoreRoundTrip) {
    server_decoder_kit kit(2);
    server_context & c = *kit.srv;
    c.slot_ops = std::make_shared<server_slot_ops>();
    const std::vector<tarn_token> toks = {3, 1, 4, 1, 5, 9};
    // The tokens are really decoded, so slot 0 has KV cache contents to save and not just a token
    // list.
    ASSERT_FALSE(server_decoder_kit::feed(kit.slot(0), toks).empty());
    char tmpl[] = "/tmp/slot-save-XXXXXX";
    // mkstemp writes the chosen name into tmpl, which therefore has to be a writable array and is
    // copied to path only afterwards. Just the unique name is needed, so the descriptor is closed
    // at once.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = tmpl;

    auto run = [&](server_task_type type, int32_t id, int32_t id_slot) {
        server_task t(type);
        t.id = id;
        t.slot_action.id_slot = id_slot;
        t.slot_action.filename = "slot.bin";
        t.slot_action.filepath = path;
        c.result_queue.add_waiting_task_id(id);
        EXPECT_TRUE(process_single_task(c, std::move(t), false));
        return c.result_queue.recv_with_timeout({id}, 1);
    };

    // the save's result stays alive: its byte count is compared with the restore's
    const auto res_save = run(SERVER_TASK_TYPE_SLOT_SAVE, 1, 0);
    auto * saved = dynamic_cast<server_task_result_slot_save_load *>(res_save.get());
    ASSERT_NE(saved, nullptr) << res_save->to_json().dump();
    EXPECT_TRUE(saved->is_save);
    EXPECT_EQ(saved->n_tokens, toks.size());
    EXPECT_GT(saved->n_bytes, 0u);
    EXPECT_EQ(saved->to_json()["filename"], "slot.bin");

    auto res = run(SERVER_TASK_TYPE_SLOT_RESTORE, 2, 1);
    auto * restored = dynamic_cast<server_task_result_slot_save_load *>(res.get());
    ASSERT_NE(restored, nullptr) << res->to_json().dump();
    EXPECT_FALSE(restored->is_save);
    EXPECT_EQ(restored->n_tokens, toks.size());
    EXPECT_EQ(restored->n_bytes, saved->n_bytes);
    EXPECT_EQ(server_tokens_text_tokens(kit.slot(1).prompt.tokens), toks);

    // Four positions cannot hold the six saved tokens. Slot 1 still has the prompt of the first
    // restore, so the size 0 checked below shows that a refused restore also drops what was there
    // before.
    kit.slot(1).n_ctx = 4;
    res = run(SERVER_TASK_TYPE_SLOT_RESTORE, 3, 1);
    auto * err = dynamic_cast<server_task_result_error *>(res.get());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "Unable to restore slot: Restored prompt does not fit in the slot context");
    EXPECT_EQ(server_tokens_size(kit.slot(1).prompt.tokens), 0u);
    std::remove(path.c_str());
    c.slots.clear();
}

// With idle-slot caching and a unified KV cache, every idle slot's prompt is cleared when a task
// launches, whether saving it to the prompt cache worked or not.
TEST(Dispatch, IdleSlotsAreCachedAndClearedOnLaunch) {
    for (const bool unified : {false, true}) {
        dispatch_kit k(3);
        k.ctx->params_base.cache_idle_slots = true;
        k.ctx->params_base.kv_unified = unified;
        k.ctx->prompt_cache = std::make_unique<prompt_cache>(0, 0);
        k.cache(k.slot(1), {1, 2, 3});
        k.cache(k.slot(2), {4, 5});
        EXPECT_TRUE(k.run(k.task(SERVER_TASK_TYPE_COMPLETION, 1, {7, 7})));
        ASSERT_EQ(k.n_busy(), 1);
        // The busy slot is skipped, whichever one was chosen, because its prompt belongs to the
        // new task.
        for (const auto & s : k.ctx->slots) {
            if (s.is_processing()) {
                continue;
            }
            if (unified) {
                EXPECT_EQ(server_tokens_size(s.prompt.tokens), 0u) << "slot " << s.id;
            }
        }
        if (!unified) {
            size_t kept = 0;
            for (const auto & s : k.ctx->slots) {
                kept += s.is_processing() ? 0 : server_tokens_size(s.prompt.tokens);
            }
            // The launch takes one slot, so at least one of the two cached prompts sits in an idle
            // slot and must still be there, whichever slot was picked.
            EXPECT_GT(kept, 0u) << "without a unified cache the idle prompts stay";
        }
    }
}
