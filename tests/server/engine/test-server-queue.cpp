// Tasks and the task queue: task records and child tasks, queue order, deferral and cancel, and
// the main loop on real threads (answering cheap tasks during a long call, idle sleep and wake).
#include "engine/tasks/server-queue.h"

#include "abort-capture.h"
#include "poll-until.h"
#include "server-stand-ins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds elapsed since t0, rounded down. The steady clock cannot jump when the system
// time is changed, so the sleep limits tested below stay meaningful.
int64_t ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// Builds a task by hand with a chosen id, so a test can recognise it later by that id alone. The
// default id_slot of -1 equals a fresh task's value and names no particular slot.
server_task make_task(server_task_type type, int32_t id, int32_t id_slot = -1) {
    server_task t(type);
    t.id = id;
    t.id_slot = id_slot;
    return t;
}

// Lists the ids from front to back. It takes no lock, so it suits queues that no loop thread is
// working on.
std::vector<int32_t> ids_of(const std::deque<server_task> & q) {
    std::vector<int32_t> out;
    for (const auto & t : q) {
        out.push_back(t.id);
    }
    return out;
}

// A record of what happened, shared by the loop's callbacks and the test thread.
struct event_log {
    // Guards events, which the test thread, the loop thread and the worker that dispatches during
    // a yield can reach at the same time.
    std::mutex mtx;
    std::vector<std::string> events;

    void add(const std::string & e) {
        std::lock_guard<std::mutex> lock(mtx);
        events.push_back(e);
    }
    // Returns a copy made under the lock, so the caller can walk it while other threads keep
    // adding.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mtx);
        return events;
    }
    // Compares whole strings, so waiting for "dispatched 1" is not satisfied by "dispatched 10".
    bool has(const std::string & e) {
        std::lock_guard<std::mutex> lock(mtx);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
};

}   // namespace

// ---- tasks ----

TEST(ServerTask, InitialValues) {
    const server_task t(SERVER_TASK_TYPE_RERANK);
    EXPECT_EQ(t.type, SERVER_TASK_TYPE_RERANK);
    EXPECT_EQ(t.id, -1);
    EXPECT_EQ(t.index, 0u);
    EXPECT_EQ(t.id_target, -1);
    EXPECT_EQ(t.id_slot, -1);
    EXPECT_EQ(t.id_parent, -1);
    EXPECT_FALSE(t.is_parent());
    EXPECT_EQ(t.n_tokens_shared, 0);
    EXPECT_FALSE(t.tokenize_on_dispatch);
    EXPECT_FALSE(t.metrics_reset_bucket);
    EXPECT_EQ(t.decision.last_pos, -1);
    EXPECT_EQ(t.decision.column, 0);
    EXPECT_TRUE(t.decision.labels.empty());
    EXPECT_TRUE(t.lora_scales.empty());
    EXPECT_EQ(t.speech.params.top_k, 50);
    EXPECT_EQ(t.speech.params.temperature, -1.0f);
    EXPECT_EQ(t.speech.speaker, nullptr);
}

TEST(ServerTask, FreshDecisionRecord) {
    const server_task t(SERVER_TASK_TYPE_DECISION);
    const decision_layout & d = t.decision;
    EXPECT_TRUE(d.labels.empty() && d.label_sizes.empty() && d.label_pos.empty() && d.embd_pos.empty());
    EXPECT_TRUE(d.token_attrs.empty() && d.token_groups.empty());
    EXPECT_EQ(d.column, 0);
    EXPECT_EQ(d.n_rows, 0);
    EXPECT_EQ(d.anchor, -1);
    EXPECT_FALSE(d.solo);
    EXPECT_FALSE(d.class_scores);
}

// The parent counts as one of the completions, so n_cmpl = 3 makes two children and n_cmpl = 1
// makes none. Seed 7 gives the children 8 and 9, while 0xFFFFFFFF is passed on unchanged; adding 1
// and 2 to it would wrap to 0 and 1.
TEST(ServerTask, ChildrenOfSeveralCompletions) {
    struct row {
        int32_t n_cmpl;
        uint32_t seed;
        std::vector<uint32_t> child_seeds;
    };
    const row rows[] = {
        {1, 7, {}},
        {3, 7, {8, 9}},
        {3, 0xFFFFFFFFu, {0xFFFFFFFFu, 0xFFFFFFFFu}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.n_cmpl);
        // A new queue for each row restarts the id counter: the parent takes 0 and the children 1
        // and 2, which is why a child's id is expected to be k + 1.
        server_queue q;
        server_task parent(SERVER_TASK_TYPE_INFILL);
        parent.id = server_queue_get_new_id(q);
        // Set to something other than -1 so that the check on the children shows the slot is not
        // inherited, unlike the type, parameters and tokens.
        parent.id_slot = 2;
        parent.params.sampling.seed = r.seed;
        parent.params.n_predict = 12;
        parent.tokens = server_tokens({1, 2, 3}, false);
        server_task_add_children(parent, q, r.n_cmpl);
        ASSERT_EQ(parent.child_tasks.size(), r.child_seeds.size());
        EXPECT_EQ(parent.is_parent(), !r.child_seeds.empty());
        for (size_t k = 0; k < parent.child_tasks.size(); ++k) {
            const server_task & c = parent.child_tasks[k];
            EXPECT_EQ(c.id, (int32_t) k + 1);
            EXPECT_EQ(c.id_parent, parent.id);
            EXPECT_EQ(c.type, SERVER_TASK_TYPE_INFILL);
            EXPECT_EQ(c.id_slot, -1);
            EXPECT_EQ(c.params.n_predict, 12);
            EXPECT_EQ(c.params.sampling.seed, r.child_seeds[k]);
            EXPECT_EQ(c.tokens.tokens, (std::vector<tarn_token>{1, 2, 3}));
        }
        // The children hold their own copies of the tokens, so the parent must still have all
        // three after they are made.
        EXPECT_EQ(parent.tokens.tokens.size(), 3u);
    }
}

TEST(ServerTask, MovingSpeakerAudioFreesTheReplacedOneOnce) {
    int & frees = tarn_test::stand_in_bitmap_frees();
    // The counter is shared beyond this test, so it starts from zero here to make the totals below
    // exact.
    frees = 0;
    {
        server_task a(SERVER_TASK_TYPE_TTS);
        a.speech.speaker.reset(tarn_test::stand_in_bitmap("old"));
        server_task b(SERVER_TASK_TYPE_TTS);
        b.speech.speaker.reset(tarn_test::stand_in_bitmap("new"));
        b.speech.text = "hello";

        server_task c(std::move(b));   // moving into an empty task frees nothing
        EXPECT_EQ(frees, 0);
        // The target already owns "old", so the assignment has to free that one and then take over
        // "new". The source must end up with a null speaker, or "new" would be freed a second time
        // when c is destroyed.
        a = std::move(c);
        EXPECT_EQ(frees, 1);
        ASSERT_NE(a.speech.speaker, nullptr);
        EXPECT_EQ(a.speech.speaker->id, "new");
        EXPECT_EQ(a.speech.text, "hello");
        EXPECT_EQ(c.speech.speaker, nullptr);
    }
    // Leaving the scope destroys a, b and c, but only a still owns a speaker, so the total rises
    // from 1 to 2.
    EXPECT_EQ(frees, 2);
}

// ---- queue order, deferral and cancel ----

TEST(ServerQueue, OrderDeferralAndCancelTable) {
    {
        SCOPED_TRACE("a list at the front is reversed, ahead of older tasks");
        server_queue q;
        q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 100));
        q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 101));
        std::vector<server_task> list;
        list.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 1));
        list.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 2));
        // Each element is pushed to the front in turn: first 1, 100, 101, then 2, 1, 100, 101. A
        // caller that needs the list's own order at the front has to allow for this.
        q.post(std::move(list), true);
        EXPECT_EQ(ids_of(q.queue_tasks), (std::vector<int32_t>{2, 1, 100, 101}));
    }
    {
        SCOPED_TRACE("a list gives ids to tasks without one, in order");
        server_queue q;
        // The next id to hand out. The two tasks without an id take 5 and 6; the explicit 40
        // between them neither uses up an id nor moves the counter, so the next new id is 7.
        q.id = 5;
        std::vector<server_task> list;
        list.push_back(make_task(SERVER_TASK_TYPE_CANCEL, -1));
        list.push_back(make_task(SERVER_TASK_TYPE_CANCEL, 40));
        list.push_back(make_task(SERVER_TASK_TYPE_CANCEL, -1));
        q.post(std::move(list));
        EXPECT_EQ(ids_of(q.queue_tasks), (std::vector<int32_t>{5, 40, 6}));
        EXPECT_EQ(server_queue_get_new_id(q), 7);
    }
    {
        SCOPED_TRACE("a freed slot takes the oldest deferred task asking for it");
        server_queue q;
        // An ordinary waiting task, there to show that a revived task goes to the front of the
        // queue and not behind it.
        q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 50));
        q.defer(make_task(SERVER_TASK_TYPE_COMPLETION, 10, -1));
        q.defer(make_task(SERVER_TASK_TYPE_COMPLETION, 11, 3));
        q.defer(make_task(SERVER_TASK_TYPE_COMPLETION, 12, 3));
        // Task 10 is older but names no slot, so it is passed over. Of the two tasks asking for
        // slot 3, the older one, 11, is moved and 12 stays deferred.
        q.pop_deferred_task(3);
        EXPECT_EQ(ids_of(q.queue_tasks), (std::vector<int32_t>{11, 50}));
        EXPECT_EQ(ids_of(q.queue_tasks_deferred), (std::vector<int32_t>{10, 12}));
        // The fallback takes 10 and puts it in front of 11, so tasks revived by separate calls end
        // up with the latest one first.
        q.pop_deferred_task(5);   // nobody asks for slot 5: the oldest
        EXPECT_EQ(ids_of(q.queue_tasks), (std::vector<int32_t>{10, 11, 50}));
        EXPECT_EQ(ids_of(q.queue_tasks_deferred), (std::vector<int32_t>{12}));
    }
    {
        SCOPED_TRACE("a cancel erases its target from all three queues");
        server_queue q;
        // Id 7 appears twice here, with another task in between, so an erase that stopped at the
        // first match would fail the check.
        q.queue_tasks.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 7));
        q.queue_tasks.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 8));
        q.queue_tasks.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 7));
        q.queue_tasks_deferred.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 9));
        q.queue_tasks_deferred.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 7));
        q.queue_tasks_declined.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 7));
        q.queue_tasks_declined.push_back(make_task(SERVER_TASK_TYPE_COMPLETION, 10));
        server_task cancel = make_task(SERVER_TASK_TYPE_CANCEL, 20);
        // The cancel has an id of its own, 20, and names its victim in id_target. It stays in the
        // queue as a task after the erasing is done, at the front because of the second argument.
        cancel.id_target = 7;
        q.post(std::move(cancel), true);
        EXPECT_EQ(ids_of(q.queue_tasks), (std::vector<int32_t>{20, 8}));
        EXPECT_EQ(ids_of(q.queue_tasks_deferred), (std::vector<int32_t>{9}));
        EXPECT_EQ(ids_of(q.queue_tasks_declined), (std::vector<int32_t>{10}));
    }
}

TEST(ServerQueue, OnlyTasksOtherThanMetricsCountAsActivity) {
    server_queue q;
    // A value the clock cannot produce, so any later change shows that a post has updated the
    // time.
    q.time_last_task = -1000;   // before the process clock's start
    q.post(make_task(SERVER_TASK_TYPE_METRICS, 1));
    std::vector<server_task> list;
    list.push_back(make_task(SERVER_TASK_TYPE_METRICS, 2));
    // Posting a list goes through a different overload from posting one task, so the METRICS rule
    // is checked on both.
    q.post(std::move(list));
    EXPECT_EQ(q.time_last_task, -1000);
    q.post(make_task(SERVER_TASK_TYPE_SLOTS, 3));
    EXPECT_GE(q.time_last_task, 0);

    // the loop's own NEXT_RESPONSE is counted, not queued, and counts as activity all the same
    q.time_last_task = -1000;
    q.id = 9;
    // The id comes from the same counter as task ids, so the two calls use up 9 and 10 and the
    // next new id is 11, even though nothing was added to queue_tasks.
    EXPECT_EQ(server_queue_post_next_response(q), 9);
    EXPECT_EQ(server_queue_post_next_response(q), 10);
    EXPECT_GE(q.time_last_task, 0);
    EXPECT_EQ(q.n_next_response, 2);
    EXPECT_EQ(q.queue_tasks.size(), 3u);   // the three posts above
    EXPECT_EQ(server_queue_get_new_id(q), 11);
}

// Each row breaks one precondition of the queue and must abort with the text of that particular
// check. Matching the text matters, because an abort for some other reason would otherwise pass.
TEST(ServerQueue, MisuseIsFatal) {
    struct row {
        const char * name;
        std::function<void()> fn;
        const char * message;
    };
    const row rows[] = {
        {"post without an id",
         [] {
             server_queue q;
             q.post(server_task(SERVER_TASK_TYPE_COMPLETION));
         },
         "task.id != -1"},
        {"release without a request in flight",
         [] {
             // A fresh queue has no request in flight, so the release would take the count below
             // zero.
             server_queue q;
             server_inflight_release(q);
         },
         "n_inflight > 0"},
        {"yield without the loop",
         [] {
             server_queue q;
             q.yield_to_queue([] {});
         },
         "yield_to_queue() requires start_loop() to be running"},
        {"decline while not yielding",
         [] {
             server_queue q;
             // Set by hand so that process_new_tasks() can be driven from this thread without
             // start_loop(). The false passed to it means not yielding, and in that state a
             // callback returning false is an error, as a task may be declined only during a
             // yield.
             q.running = true;
             q.callback_new_task = [](server_task &&, bool) { return false; };
             q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 1));
             q.process_new_tasks(false);
         },
         "a task can only be declined while yielding"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = tarn_test::run_expect_abort(r.fn);
        EXPECT_TRUE(res.aborted);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    }
}

TEST(ServerQueue, TerminateBeforeTheLoopStartsEndsItAtOnce) {
    server_queue q;
    q.callback_new_task = [](server_task &&, bool) { return true; };
    q.callback_update_slots = [] {};
    // Comes before start_loop() on purpose: the request to stop has to be remembered, and starting
    // the loop must not reset it.
    server_queue_terminate(q);
    std::thread loop([&] { q.start_loop(-1); });
    loop.join();   // would hang if the terminate had been lost
    // The loop has to leave no worker thread behind, since destroying a std::thread that is still
    // joinable ends the process.
    EXPECT_FALSE(q.worker.thread.joinable());
}

// ---- the main loop on real threads ----

namespace {

// A loop whose dispatcher follows the yielding rule: while yielding only METRICS and SLOTS are
// answered (with a result to the result queue), everything else is declined.
struct loop_fixture {
    server_queue q;
    server_response results;
    event_log log;
    std::thread loop;
    // Written by the loop thread before it enters start_loop(), so callbacks running on that
    // thread can compare their own id with it.
    std::thread::id loop_thread;
    std::function<bool(server_task &)> on_task;   // optional, on the main thread; true: handled
    std::function<void()> on_update;              // optional

    void start(int64_t idle_sleep_ms) {
        q.callback_new_task = [this](server_task && task, bool is_yielding) {
            if (task.type == SERVER_TASK_TYPE_METRICS || task.type == SERVER_TASK_TYPE_SLOTS) {
                // Slot 99 is this fixture's switch for making the dispatcher throw. The test of
                // exceptions uses it with a SLOTS task, a type that is answered even while
                // yielding.
                if (task.id_slot == 99) {
                    throw std::runtime_error("dispatch failed on the worker");
                }
                auto res = std::make_unique<server_task_result_metrics>();
                // The result carries the task's id, which is how a reader waiting for that id
                // finds it.
                res->id = task.id;
                results.send(std::move(res));
                log.add(std::string(is_yielding ? "answered while yielding " : "answered ") + std::to_string(task.id));
                return true;
            }
            if (is_yielding) {
                log.add("declined " + std::to_string(task.id));
                // Returning false hands the task back to the queue, which keeps it aside until the
                // yield is over and then offers it again.
                return false;
            }
            if (on_task && on_task(task)) {
                return true;
            }
            log.add("dispatched " + std::to_string(task.id));
            return true;
        };
        q.callback_update_slots = [this] {
            if (on_update) {
                on_update();
            }
        };
        // The sleep time is captured by value, because start() may return before the new thread
        // reads it.
        loop = std::thread([this, idle_sleep_ms] {
            loop_thread = std::this_thread::get_id();
            q.start_loop(idle_sleep_ms);
        });
    }

    // Can be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call skips the join. The terminate has to come first, or join() would wait for
    // a loop that has no reason to end.
    void stop() {
        server_queue_terminate(q);
        if (loop.joinable()) {
            loop.join();
        }
    }

    // Runs before the members are destroyed, which the callbacks reach through this. It also joins
    // the thread when a failed ASSERT leaves a test early.
    ~loop_fixture() { stop(); }
};

}   // namespace

// Two long calls are held open with yield_to_queue(). During the first, cheap tasks must be
// answered, and heavy ones declined and then dispatched in order afterwards. During the second,
// the dispatcher throws on the worker and the exception must come out of yield_to_queue() on the
// loop's own thread.
TEST(ServerQueueLoop, CheapTasksAreAnsweredDuringALongCall) {
    loop_fixture f;
    std::atomic<bool> want_yield{false};
    std::atomic<bool> in_yield{false};
    std::atomic<int> yields_done{0};
    std::atomic<bool> release_second{false};
    std::string caught;
    bool caught_on_main = false;
    int32_t deferred_once = -1;

    // task 1 is deferred when first seen; tasks 2 and 3 start long calls
    f.on_task = [&](server_task & task) {
        // Only the first sight of task 1 defers it. When it is given back later it falls through
        // and is logged as dispatched.
        if (task.id == 1 && deferred_once == -1) {
            deferred_once = 1;
            f.q.defer(std::move(task));
            f.log.add("deferred 1");
            return true;
        }
        if (task.id == 2 || task.id == 3) {
            want_yield = true;
        }
        // Not handled here, so tasks 2 and 3 are also logged as dispatched. The long call itself
        // starts in the next slot update, once want_yield is seen.
        return false;
    };
    f.on_update = [&] {
        // Reads and clears the request in one step, so each long task causes exactly one yield.
        if (!want_yield.exchange(false)) {
            return;
        }
        const bool first = yields_done == 0;
        try {
            f.q.yield_to_queue([&] {
                in_yield = true;
                if (first) {
                    // The two seconds have to cover all the checks made during the first call, up
                    // to the one that expects in_yield to be still true after task 1 is declined.
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                } else {
                    // The second call lasts until the test releases it, with a limit of 5000 ms so
                    // that a failed check cannot leave it open for good.
                    tarn_test::poll_until([&] { return release_second.load(); }, 5000);
                }
                in_yield = false;
            });
        } catch (const std::exception & e) {
            caught = e.what();
            caught_on_main = std::this_thread::get_id() == f.loop_thread;
        }
        // Logged after a normal return and after an exception alike. The test uses it to separate
        // what happened during the call from what came after.
        f.log.add("yield done");
        // Raised last, so a test thread that reads 2 here can also rely on caught and
        // caught_on_main being written.
        yields_done++;
    };
    f.start(-1);

    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 1));
    // Task 1 must be in the deferred queue before task 2 starts the call, otherwise it would be
    // declined during the yield instead of deferred.
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.log.has("deferred 1"); }));
    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 2));
    ASSERT_TRUE(tarn_test::poll_until([&] { return in_yield.load(); }));

    // status requests through readers, answered by the worker while the yield still runs (the
    // main loop would answer them only once it is over)
    for (const server_task_type type : {SERVER_TASK_TYPE_METRICS, SERVER_TASK_TYPE_SLOTS}) {
        server_response_reader reader(f.q, f.results);
        server_task t(type);
        // The queue's counter starts at 0, so adding 1000 keeps these ids clear of the hand-picked
        // ones such as 1, 2 and 10.
        t.id = server_queue_get_new_id(f.q) + 1000;
        reader.post_task(std::move(t));
        // The predicate turns true when the yield ends, so the reader is not left waiting for an
        // answer that would come from the main loop.
        server_task_result_ptr res = reader.next([&] { return !in_yield.load(); });
        EXPECT_TRUE(in_yield.load());
        ASSERT_NE(res, nullptr);
        EXPECT_FALSE(reader.has_next());
    }

    // heavy tasks wait; a task deferred before the call is given back during it
    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 10));   // A
    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 11));   // B
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.log.has("declined 11"); }));
    // Task 1 names no slot, so it is taken here as the oldest deferred task. The worker then sees
    // it while yielding and declines it, after 10 and 11.
    f.q.pop_deferred_task(0);
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.log.has("declined 1"); }));
    EXPECT_TRUE(in_yield.load());

    ASSERT_TRUE(tarn_test::poll_until([&] { return f.log.has("dispatched 1"); }, 4000));
    std::vector<std::string> after;
    {
        const auto ev = f.log.get();
        auto it = std::find(ev.begin(), ev.end(), "yield done");
        ASSERT_NE(it, ev.end());
        // Steps past "yield done" itself, so only later events are collected.
        for (++it; it != ev.end(); ++it) {
            after.push_back(*it);
        }
    }
    // Declined tasks come back in the order in which they were declined: 10, 11, then 1. Bringing
    // them back one by one to the front would reverse them.
    EXPECT_EQ(after, (std::vector<std::string>{"dispatched 10", "dispatched 11", "dispatched 1"}));

    // an exception of the worker's dispatch reaches the main thread when the call ends
    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 3));
    ASSERT_TRUE(tarn_test::poll_until([&] { return in_yield.load(); }));
    server_task bad = make_task(SERVER_TASK_TYPE_SLOTS, 40, 99);
    f.q.post(std::move(bad));
    // Gives the worker time to take the task and throw while the call is still held open. Nothing
    // may be caught yet, because the exception is passed on only when the call ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(caught.empty());
    release_second = true;
    ASSERT_TRUE(tarn_test::poll_until([&] { return yields_done.load() == 2; }));
    EXPECT_EQ(caught, "dispatch failed on the worker");
    EXPECT_TRUE(caught_on_main);
}

// A pass that posts NEXT_RESPONSE gets another pass, without any task reaching the dispatcher;
// a long call in between leaves it to the loop.
TEST(ServerQueueLoop, CountedNextResponsesKeepTheLoopTurning) {
    loop_fixture f;
    std::atomic<int> passes{0};
    std::atomic<bool> yielded{false};
    int32_t pending_in_yield = -1;
    f.on_update = [&] {
        // Counts from 1, so passes 1 to 5 post one response each and pass 6 posts none, after
        // which the loop must come to rest.
        const int pass = ++passes;
        if (pass <= 5) {
            server_queue_post_next_response(f.q);
        }
        if (pass == 3) {
            f.q.yield_to_queue([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::lock_guard<std::mutex> lock(f.q.mutex_tasks);
                // Pass 3 has just posted its own response and the earlier two were used up by
                // passes 2 and 3. Exactly one must still be pending after 100 ms, which shows that
                // the worker did not consume it.
                pending_in_yield = f.q.n_next_response;
            });
            yielded = true;
        }
    };
    f.start(-1);
    ASSERT_TRUE(tarn_test::poll_until([&] { return passes.load() >= 6; }));
    // Reaching six passes does not show that the loop has stopped, so this pause gives a wrong
    // seventh pass time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(passes.load(), 6);   // the first pass, then one for each post
    EXPECT_TRUE(yielded.load());
    EXPECT_EQ(pending_in_yield, 1);
    EXPECT_TRUE(f.log.get().empty());   // nothing was dispatched
    // The loop thread is still alive, so its counters are read under the queue's lock. The guard
    // is declared after f and is therefore released before f's destructor stops the loop.
    std::lock_guard<std::mutex> lock(f.q.mutex_tasks);
    EXPECT_EQ(f.q.n_next_response, 0);
    // Five posts took the ids 0 to 4.
    EXPECT_EQ(f.q.id, 5);
}

TEST(ServerQueueLoop, IdleSleepAndWake) {
    loop_fixture f;
    std::atomic<int64_t> t_enter_ms{-1};
    const auto t_start = clock_type::now();
    f.q.add_sleeping_callback([&](bool entering) {
        f.log.add(entering ? "1 true" : "1 false");
        if (entering) {
            t_enter_ms = ms_since(t_start);
        }
    });
    // A second callback makes the order visible: they run 1, 2 on falling asleep and 2, 1 on
    // waking.
    f.q.add_sleeping_callback([&](bool entering) { f.log.add(entering ? "2 true" : "2 false"); });
    f.start(1000);

    // the last task other than METRICS sets the clock; METRICS tasks after it do not (if they
    // did, the sleep would come a second after the last of them: 5 s after task 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken just before the post, so the measured idle time can only be slightly too long and the
    // lower limit of 1000 ms still holds.
    const int64_t t_last = ms_since(t_start);
    f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 1));
    // Keeps METRICS tasks coming every 200 ms for up to 4 s, much longer than the idle limit, and
    // stops as soon as the loop sleeps.
    for (int i = 0; i < 20 && !f.q.is_sleeping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        f.q.post(make_task(SERVER_TASK_TYPE_METRICS, 100 + i));
    }
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.q.is_sleeping(); }, 3000));
    const int64_t idle = t_enter_ms - t_last;
    EXPECT_GE(idle, 1000);
    EXPECT_LE(idle, 3500);   // 1 to 2 s, with room for a loaded machine

    // a request wakes it before posting its task
    std::thread request([&] {
        // Returns once the loop is awake, and both wake callbacks must have run by then. It also
        // counts the request as in flight until server_inflight_release() is called further down.
        f.q.wait_until_no_sleep();
        f.log.add("returned");
        f.q.post(make_task(SERVER_TASK_TYPE_COMPLETION, 2));
    });
    request.join();
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.log.has("dispatched 2"); }));
    {
        std::vector<std::string> ev;
        for (const auto & e : f.log.get()) {
            // Drops the METRICS answers, whose number depends on timing, and the first dispatch,
            // so that the remaining order is exact. Calling rfind with position 0 tests for a
            // prefix.
            if (e.rfind("answered", 0) != 0 && e != "dispatched 1") {
                ev.push_back(e);
            }
        }
        EXPECT_EQ(ev, (std::vector<std::string>{"1 true", "2 true", "2 false", "1 false", "returned", "dispatched 2"}));
    }
    EXPECT_FALSE(f.q.is_sleeping());

    // a request in flight keeps it awake
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(f.q.is_sleeping());
    // Counted before the release, so the two events expected afterwards are the callbacks for
    // entering sleep.
    const size_t n_events = f.log.get().size();
    server_inflight_release(f.q);
    ASSERT_TRUE(tarn_test::poll_until([&] { return f.q.is_sleeping(); }, 3500));   // 1 to 2 s again
    EXPECT_EQ(f.log.get().size(), n_events + 2);

    // terminating while asleep ends the loop without waking callbacks
    f.stop();
    const auto ev = f.log.get();
    EXPECT_EQ(ev.size(), n_events + 2);
    EXPECT_EQ(ev.back(), "2 true");
}
