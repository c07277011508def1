// The result mailbox and the per-request reader on real threads: results in order, timeouts,
// dropped results, index numbering, error handling and cancelling on early stop.
#include "engine/tasks/server-queue.h"

#include "abort-capture.h"
#include "common-log-file.h"
#include "poll-until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

int64_t ms_since(clock_type::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A result whose stop mark is chosen and which remembers the state it was updated with.
struct test_result : server_task_result {
    bool stop = true;
    task_result_state * updated_with = nullptr;

    bool is_stop() const override { return stop; }
    void update(task_result_state & state) override { updated_with = &state; }
    common_json to_json() override { return common_json(); }
};

server_task_result_ptr make_result(int32_t id, size_t index, bool stop) {
    auto r = std::make_unique<test_result>();
    r->id = id;
    r->index = index;
    r->stop = stop;
    return r;
}

server_task_result_ptr make_error(int32_t id, size_t index) {
    auto r = std::make_unique<server_task_result_error>();
    r->id = id;
    r->index = index;
    r->message = "failed";
    return r;
}

server_task make_task(int32_t id) {
    server_task t(SERVER_TASK_TYPE_COMPLETION);
    t.id = id;
    return t;
}

std::vector<server_task> make_tasks(std::initializer_list<int32_t> ids) {
    std::vector<server_task> out;
    for (const int32_t id : ids) {
        out.push_back(make_task(id));
    }
    return out;
}

// Targets of the CANCEL tasks at the head of the queue.
std::set<int32_t> cancel_targets_at_front(const server_queue & q) {
    std::set<int32_t> out;
    for (const auto & t : q.queue_tasks) {
        if (t.type != SERVER_TASK_TYPE_CANCEL) {
            break;
        }
        out.insert(t.id_target);
    }
    return out;
}

size_t count_cancels(const server_queue & q) {
    return (size_t) std::count_if(q.queue_tasks.begin(), q.queue_tasks.end(),
                                  [](const server_task & t) { return t.type == SERVER_TASK_TYPE_CANCEL; });
}

const auto never = [] { return false; };

}   // namespace

TEST(ServerReader, PartialThenFinalEndsWithoutCancelling) {
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    server_queue q;
    server_response res;
    {
        server_response_reader reader(q, res);
        reader.post_task(make_task(5));
        ASSERT_EQ(q.queue_tasks.size(), 1u);
        EXPECT_EQ(q.queue_tasks[0].index, 0u);
        EXPECT_TRUE(reader.has_next());

        std::thread producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.send(make_result(5, 0, false));
            res.send(make_result(5, 0, true));
        });
        server_task_result_ptr a = reader.next(never);
        server_task_result_ptr b = reader.next(never);
        producer.join();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(a->is_stop());
        EXPECT_TRUE(b->is_stop());
        EXPECT_EQ(static_cast<test_result *>(a.get())->updated_with, &reader.states[0]);
        EXPECT_EQ(reader.states[0].chat_msg.role, "assistant");
        EXPECT_FALSE(reader.has_next());
    }
    EXPECT_EQ(count_cancels(q), 0u);
    EXPECT_EQ(q.queue_tasks.size(), 1u);
    EXPECT_TRUE(res.waiting_task_ids.empty());
    EXPECT_EQ(log.count("all tasks already finished, no need to cancel"), 1u);
}

TEST(ServerReader, DestroyedAfterPartialsCancelsAtTheFront) {
    server_queue q;
    server_response res;
    q.post(make_task(90));   // an older task
    {
        server_response_reader reader(q, res);
        reader.post_tasks(make_tasks({10, 11}), common_chat_msg_stream());
        res.send(make_result(10, 0, false));
        ASSERT_NE(reader.next(never), nullptr);
        res.send(make_result(11, 1, false));   // queued, never read
        res.send(make_result(10, 0, false));
        EXPECT_EQ(res.queue_results.size(), 2u);
    }
    EXPECT_EQ(cancel_targets_at_front(q), (std::set<int32_t>{10, 11}));
    EXPECT_EQ(count_cancels(q), 2u);
    // the cancels erased the reader's own queued tasks; the older one stays behind them
    ASSERT_EQ(q.queue_tasks.size(), 3u);
    EXPECT_EQ(q.queue_tasks.back().id, 90);
    EXPECT_TRUE(res.queue_results.empty());
    EXPECT_TRUE(res.waiting_task_ids.empty());
    for (const auto & t : q.queue_tasks) {
        if (t.type == SERVER_TASK_TYPE_CANCEL) {
            EXPECT_NE(t.id, -1);
        }
    }
}

TEST(ServerReader, ErrorFirstStopsAndCancelsTheRest) {
    server_queue q;
    server_response res;
    server_response_reader reader(q, res);
    reader.post_tasks(make_tasks({20, 21, 22}), common_chat_msg_stream());
    res.send(make_error(21, 1));
    res.send(make_result(20, 0, true));
    server_response_reader::batch_res batch = reader.wait_for_all_results(never);
    ASSERT_NE(batch.error, nullptr);
    EXPECT_TRUE(batch.error->is_error());
    EXPECT_EQ(batch.error->id, 21);
    EXPECT_FALSE(batch.is_terminated);
    EXPECT_TRUE(reader.cancelled);
    EXPECT_FALSE(reader.has_next());
    const std::set<int32_t> targets = cancel_targets_at_front(q);
    EXPECT_TRUE(targets.count(20) && targets.count(22));
    EXPECT_TRUE(res.queue_results.empty());   // the result of 20 arrived after the error and is gone
    res.send(make_result(22, 2, true));       // late results are dropped
    EXPECT_TRUE(res.queue_results.empty());
}

TEST(ServerReader, AllResultsByIndex) {
    server_queue q;
    server_response res;
    server_response_reader reader(q, res);
    reader.post_tasks(make_tasks({30, 31}), common_chat_msg_stream());
    std::thread producer([&] {
        res.send(make_result(31, 1, false));
        res.send(make_result(31, 1, true));
        res.send(make_result(30, 0, true));
    });
    server_response_reader::batch_res batch;
    // the partial fills the cell first; its final would be a duplicate, so read it by hand
    server_task_result_ptr first = reader.next(never);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->is_stop());
    batch = reader.wait_for_all_results(never);
    producer.join();
    EXPECT_EQ(batch.error, nullptr);
    ASSERT_EQ(batch.results.size(), 2u);
    ASSERT_NE(batch.results[0], nullptr);
    ASSERT_NE(batch.results[1], nullptr);
    EXPECT_EQ(batch.results[0]->id, 30);
    EXPECT_EQ(batch.results[1]->id, 31);
    EXPECT_EQ(static_cast<test_result *>(batch.results[1].get())->updated_with, &reader.states[1]);
}

TEST(ServerReader, StopPredicateEndsTheWait) {
    server_queue q;
    server_response res;
    server_response_reader reader(q, res);
    reader.post_task(make_task(40));
    int polls = 0;
    const auto t0 = clock_type::now();
    server_response_reader::batch_res batch = reader.wait_for_all_results([&] { return ++polls == 2; });
    EXPECT_TRUE(batch.is_terminated);
    EXPECT_EQ(polls, 2);
    EXPECT_GE(ms_since(t0), 1900);
    EXPECT_LT(ms_since(t0), 3500);
}

TEST(ServerReader, TimeoutIgnoresOtherIds) {
    server_response res;
    res.add_waiting_task_id(1);
    res.add_waiting_task_id(2);
    // the other id's results come for 10 s at most: a wait that started over at each of them
    // would end 1 s after the last, far past the bound
    std::atomic<bool> done{false};
    size_t sent = 0;
    std::thread producer([&] {
        while (!done && sent < 100) {
            res.send(make_result(2, 0, false));
            sent++;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto t0 = clock_type::now();
    server_task_result_ptr r = res.recv_with_timeout({1}, 1);
    const int64_t elapsed = ms_since(t0);
    done = true;
    producer.join();
    EXPECT_EQ(r, nullptr);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 5000);                    // room for a loaded machine under a sanitizer
    EXPECT_GE(sent, 5u);                         // about ten: they kept waking the wait
    EXPECT_EQ(res.queue_results.size(), sent);   // the other id's results stay queued
    EXPECT_EQ(res.recv(2)->id, 2);
}

TEST(ServerResponse, ReceiveSendAndBroadcast) {
    server_response res;
    res.add_waiting_task_ids({1, 2, 3});

    res.send(make_result(99, 0, true));   // nobody awaits 99
    EXPECT_TRUE(res.queue_results.empty());

    // a receiver blocked on its own id wakes for it, oldest first
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.send(make_result(2, 7, true));
        res.send(make_result(1, 8, true));
        res.send(make_result(1, 9, true));
    });
    server_task_result_ptr r = res.recv(1);
    producer.join();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->index, 8u);
    ASSERT_EQ(res.queue_results.size(), 2u);
    EXPECT_EQ(res.queue_results[0]->id, 2);
    EXPECT_EQ(res.queue_results[1]->id, 1);

    res.remove_waiting_task_id(1);   // also drops its queued results
    ASSERT_EQ(res.queue_results.size(), 1u);
    res.remove_waiting_task_ids({2});   // keeps them
    EXPECT_EQ(res.queue_results.size(), 1u);
    res.queue_results.clear();

    res.add_waiting_task_ids({4, 5});
    server_task_result_router router;
    router.payload = common_json::parse(R"({"event":"unloaded"})");
    res.broadcast(router);
    std::set<int32_t> ids;
    for (const auto & q : res.queue_results) {
        ids.insert(q->id);
        EXPECT_EQ(q->to_json().dump(), R"({"event":"unloaded"})");
    }
    EXPECT_EQ(ids, (std::set<int32_t>{3, 4, 5}));
}

// Held results wake nobody; on release every receiver is woken (one wakes the next), round
// after round, with the sender doing the first wake or handing it to the waker; and a receiver that
// leaves while its wake is still queued does not stop the others.
TEST(ServerResponse, HeldResultsWakeEveryReceiverOnRelease) {
    constexpr int32_t N_RECV = 8;
    constexpr int32_t N_ROUNDS = 200;
    for (const bool with_waker : {false, true}) {
        SCOPED_TRACE(with_waker ? "with the waker" : "without a waker");
        server_response res;
        if (with_waker) {
            server_response_start_waker(res);
            server_response_start_waker(res);   // a second start changes nothing
        }
        for (int32_t id = 1; id <= N_RECV; id++) {
            res.add_waiting_task_id(id);
        }
        std::atomic<int32_t> received{0};
        std::atomic<int32_t> missing{0};
        std::vector<std::thread> receivers;
        for (int32_t id = 1; id <= N_RECV; id++) {
            receivers.emplace_back([&, id] {
                for (int32_t round = 0; round < N_ROUNDS; round++) {
                    server_task_result_ptr r = res.recv_with_timeout({id}, 10);
                    if (r == nullptr || r->id != id || r->index != (size_t) round) {
                        missing++;
                        return;
                    }
                    received++;
                }
            });
        }
        // every receiver blocked before the first round, so that round can only be seen through a wake
        while (true) {
            {
                std::lock_guard<std::mutex> lock(res.mutex_results);
                if (res.receivers.size() == (size_t) N_RECV) {
                    break;
                }
            }
            std::this_thread::yield();
        }
        for (int32_t round = 0; round < N_ROUNDS; round++) {
            {
                const server_response_hold hold(res);
                for (int32_t id = 1; id <= N_RECV; id++) {
                    res.send(make_result(id, (size_t) round, false));
                }
                if (round == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    EXPECT_EQ(received.load(), 0);   // queued, nobody woken yet
                    EXPECT_EQ(res.queue_results.size(), (size_t) N_RECV);
                }
            }
            while (received.load() + missing.load() < (round + 1) * N_RECV && missing.load() == 0) {
                std::this_thread::yield();
            }
        }
        for (auto & t : receivers) {
            t.join();
        }
        EXPECT_EQ(missing.load(), 0);
        EXPECT_EQ(received.load(), N_RECV * N_ROUNDS);
        server_response_stop_waker(res);
        server_response_stop_waker(res);   // and so does a second stop
        EXPECT_EQ(res.waker, nullptr);
    }

    server_response res;
    // the first queued receiver leaves on its timeout while the wakes are held
    res.add_waiting_task_ids({20, 21});
    server_task_result_ptr early, late;
    std::thread leaving([&] { early = res.recv_with_timeout({20}, 1); });
    std::thread staying([&] { late = res.recv(21); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = clock_type::now();
    {
        const server_response_hold hold(res);
        res.send(make_result(20, 0, true));
        res.send(make_result(21, 0, true));
        leaving.join();   // its deadline passes inside the hold and it takes its result
        EXPECT_GE(ms_since(t0), 800);
    }
    staying.join();
    ASSERT_NE(early, nullptr);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->id, 21);
    EXPECT_TRUE(res.wake_chain.empty());
    EXPECT_EQ(res.woken, nullptr);
    EXPECT_TRUE(res.receivers.empty());
}

namespace {

// A thread blocked in recv on one id (waiting at most 10 s), and whether it got a result.
struct blocked_receiver {
    server_response & res;
    std::atomic<bool> got{false};
    std::thread thread;
    blocked_receiver(server_response & r, int32_t id) : res(r) {
        thread = std::thread([this, id] { got = res.recv_with_timeout({id}, 10) != nullptr; });
        while (true) {   // blocked, so that only a wake can deliver
            {
                std::lock_guard<std::mutex> lock(res.mutex_results);
                if (res.receivers.count(id) != 0) {
                    break;
                }
            }
            std::this_thread::yield();
        }
    }
    ~blocked_receiver() { thread.join(); }
};

}   // namespace

// A waker that does not get a core (here: a waker record without its thread) holds the wakes
// handed to it only until the next sender finds them late, the idle sender flushes them, or it
// stops; and only a hold's release hands a wake over.
TEST(ServerResponse, WakesOfALateWakerAreTakenBack) {
    server_response res;
    res.add_waiting_task_ids({1, 2, 3, 4, 5, 6});
    res.waker = std::make_unique<server_response_waker>();
    res.waker->polling = true;
    const auto held_send = [&](int32_t id) {
        const server_response_hold hold(res);
        res.send(make_result(id, 0, true));
    };

    // a send outside a hold wakes its reader itself
    {
        blocked_receiver r(res, 1);
        res.send(make_result(1, 0, true));
        EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
        EXPECT_TRUE(res.waker->handed.empty());
    }

    // the release of a hold hands it over
    blocked_receiver a(res, 2);
    held_send(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(a.got.load());
    EXPECT_EQ(res.waker->handed.size(), 1u);
    EXPECT_TRUE(res.wakes_handed.load());

    // 50 ms is late: the next sender takes it back and wakes it itself. Its own reader is woken
    // by the reader just woken when that one is still to run at the release, or else handed to
    // the waker afresh; a late flush takes that one back too.
    blocked_receiver b(res, 3);
    held_send(3);
    EXPECT_TRUE(tarn_test::poll_until([&] { return a.got.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_response_flush_late_wakes(res);
    EXPECT_TRUE(tarn_test::poll_until([&] { return b.got.load(); }));
    EXPECT_TRUE(res.waker->handed.empty());
    EXPECT_FALSE(res.wakes_handed.load());

    // the flush before a model call leaves a hand-over just made to the waker
    {
        blocked_receiver r(res, 6);
        const auto t0 = std::chrono::steady_clock::now();
        held_send(6);
        server_response_flush_late_wakes(res);
        // (a thread delayed past the lateness bound sees the wake taken back, rightly)
        if (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(1500)) {
            EXPECT_EQ(res.waker->handed.size(), 1u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server_response_flush_late_wakes(res);   // now late: the loop wakes the reader itself
        EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
        EXPECT_TRUE(res.waker->handed.empty());
    }

    // what ends the wait instead: the idle sender's flush, then stopping the waker
    const std::pair<int32_t, void (*)(server_response &)> ends[] = {{4, server_response_flush_wakes},
                                                                    {5, server_response_stop_waker}};
    for (const auto & end : ends) {
        blocked_receiver r(res, end.first);
        held_send(end.first);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(r.got.load());
        end.second(res);
        EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
    }
    EXPECT_EQ(res.waker, nullptr);
    server_response_flush_wakes(res);   // without a waker: nothing to do
}

// The idle loop's flush wakes the handed reader and the rest of the chain together, so that the
// last readers of a batch do not wait for the ones before them; inside a hold it leaves them.
TEST(ServerResponse, TheIdleFlushWakesTheWholeChain) {
    server_response res;
    res.add_waiting_task_ids({7, 8, 9});
    res.waker = std::make_unique<server_response_waker>();   // polls, but never runs
    res.waker->polling = true;
    blocked_receiver a(res, 7), b(res, 8), c(res, 9);
    {
        const server_response_hold hold(res);
        for (const int32_t id : {7, 8, 9}) {
            res.send(make_result(id, 0, true));
        }
        server_response_flush_wakes(res);   // held: nothing moves
        std::lock_guard<std::mutex> lock(res.mutex_results);
        EXPECT_EQ(res.wake_chain.size(), 3u);
    }
    // the release handed the first to the waker; the other two wait in the chain
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(a.got.load() || b.got.load() || c.got.load());
    {
        std::lock_guard<std::mutex> lock(res.mutex_results);
        EXPECT_EQ(res.waker->handed.size(), 1u);
        EXPECT_EQ(res.wake_chain.size(), 2u);
    }
    server_response_flush_wakes(res);
    {
        std::lock_guard<std::mutex> lock(res.mutex_results);
        EXPECT_TRUE(res.wake_chain.empty());
        EXPECT_TRUE(res.waker->handed.empty());
    }
    EXPECT_TRUE(tarn_test::poll_until([&] { return a.got.load() && b.got.load() && c.got.load(); }));
}

// The waker polls for twice the pace of the releases, at least 2 ms, while they come at most 2 ms
// apart; slower ones get 2 ms, which ends before the next release, so the waker does not poll
// through a long model call. Releases set the pace whether the waker polled or not, other sends
// leave it alone.
TEST(ServerResponse, ReleasesSetTheWakersPollingWindow) {
    struct row {
        const char * name;
        int64_t interval_ns;
        int64_t window_ns;
        bool keeps_pace;
    };
    const row rows[] = {
        {"unknown", 0, 2000000, true},
        {"negative", -5, 2000000, true},
        {"half a millisecond", 500000, 2000000, true},
        {"one millisecond", 1000000, 2000000, true},
        {"1.7 ms", 1700000, 3400000, true},
        {"the last pace polled", 2000000, 4000000, true},
        {"just slower", 2000001, 2000000, false},
        {"a 1B decode step", 9000000, 2000000, false},
        {"a second", 1000000000, 2000000, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(server_response_waker_window_ns(r.interval_ns), r.window_ns) << r.name;
        EXPECT_EQ(server_response_waker_keeps_pace(r.interval_ns), r.keeps_pace) << r.name;
        // the waker stops polling before a release at the slower paces
        if (!r.keeps_pace) {
            EXPECT_LT(server_response_waker_window_ns(r.interval_ns), r.interval_ns) << r.name;
        }
    }

    server_response res;
    res.add_waiting_task_ids({1});
    res.waker = std::make_unique<server_response_waker>();   // asleep, without its thread
    const auto held = [&] { const server_response_hold hold(res); };
    held();
    EXPECT_GT(res.waker->last_release_ns.load(), 0);
    EXPECT_EQ(res.waker->release_interval_ns.load(), 0);   // one release: no pace yet
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held();
    const int64_t pace = res.waker->release_interval_ns.load();
    EXPECT_GE(pace, 5000000);
    const int64_t last = res.waker->last_release_ns.load();
    res.send(make_result(1, 0, false));
    EXPECT_EQ(res.waker->last_release_ns.load(), last);
    EXPECT_EQ(res.waker->release_interval_ns.load(), pace);
}

// A reader that the sender had to wake itself, because the waker slept, asks the waker to poll
// again; the waker takes the request up. The first part runs on a waker record without its thread,
// so that nothing depends on when an idle-priority thread gets a core.
TEST(ServerResponse, WakerPollsAgainWhenResultsReturn) {
    {
        server_response res;
        res.add_waiting_task_ids({1, 2});
        res.waker = std::make_unique<server_response_waker>();   // asleep: not polling
        {
            blocked_receiver r(res, 1);
            res.send(make_result(1, 0, true));
            EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
        }
        EXPECT_TRUE(res.waker->wanted);
        EXPECT_TRUE(res.waker->handed.empty());
        // a result waiting when the reader comes needs no wake, and asks for nothing
        res.waker->wanted = false;
        res.send(make_result(2, 0, true));
        EXPECT_NE(res.recv(2), nullptr);
        EXPECT_FALSE(res.waker->wanted);
    }
    {
        // releases further apart than the waker keeps pace with (a long model call between
        // them): the reader woken by its sender leaves the waker asleep
        server_response res;
        res.add_waiting_task_ids({1});
        res.waker = std::make_unique<server_response_waker>();
        res.waker->release_interval_ns = 9000000;
        blocked_receiver r(res, 1);
        res.send(make_result(1, 0, true));
        EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
        EXPECT_FALSE(res.waker->wanted);
    }
    {
        server_response res;
        res.add_waiting_task_ids({1});
        server_response_start_waker(res);
        const auto waker_state = [&](bool server_response_waker::*member) {
            std::lock_guard<std::mutex> lock(res.mutex_results);
            return res.waker.get()->*member;
        };
        // without results it stops polling after 2 ms (however late this thread looks)
        ASSERT_TRUE(tarn_test::poll_until([&] { return !waker_state(&server_response_waker::polling); }, 10000));
        blocked_receiver r(res, 1);
        res.send(make_result(1, 0, true));
        EXPECT_TRUE(tarn_test::poll_until([&] { return r.got.load(); }));
        // the request is taken up once the waker runs
        EXPECT_TRUE(tarn_test::poll_until([&] { return !waker_state(&server_response_waker::wanted); }, 10000));
    }
}

TEST(ServerReader, IndexesOfParentsAndChildren) {
    server_queue q;
    server_response res;
    server_response_reader reader(q, res);
    server_task parent = make_task(server_queue_get_new_id(q));
    parent.params.sampling.seed = 7;
    server_task_add_children(parent, q, 3);
    std::vector<server_task> tasks;
    tasks.push_back(std::move(parent));
    tasks.push_back(make_task(server_queue_get_new_id(q)));
    common_chat_msg_stream proto;
    proto.message.content = "prototype";
    reader.post_tasks(std::move(tasks), proto);

    ASSERT_EQ(q.queue_tasks.size(), 2u);   // children travel inside their parent
    const server_task & p = q.queue_tasks[0];
    EXPECT_EQ(p.index, 0u);
    ASSERT_EQ(p.child_tasks.size(), 2u);
    EXPECT_EQ(p.child_tasks[0].index, 1u);
    EXPECT_EQ(p.child_tasks[1].index, 2u);
    EXPECT_EQ(p.child_tasks[0].params.sampling.seed, 8u);
    EXPECT_EQ(p.child_tasks[1].params.sampling.seed, 9u);
    EXPECT_EQ(q.queue_tasks[1].index, 3u);
    EXPECT_EQ(reader.id_tasks, (std::unordered_set<int32_t>{0, 1, 2, 3}));
    ASSERT_EQ(reader.states.size(), 4u);
    EXPECT_EQ(reader.states[3].chat_msg.content, "prototype");
    EXPECT_EQ(res.waiting_task_ids.size(), 4u);
}

TEST(ServerReader, MisuseIsFatal) {
    struct row {
        const char * name;
        std::function<void()> fn;
        const char * message;
    };
    const row rows[] = {
        {"a parent through post_task",
         [] {
             server_queue q;
             server_response res;
             server_response_reader reader(q, res);
             server_task p = make_task(1);
             p.child_tasks.push_back(make_task(2));
             reader.post_task(std::move(p));
         },
         "not supported, use post_tasks() instead"},
        {"posting twice",
         [] {
             server_queue q;
             server_response res;
             server_response_reader reader(q, res);
             reader.post_task(make_task(1));
             reader.post_task(make_task(2));
         },
         "post_task() can only be called once per reader"},
        {"posting a list twice",
         [] {
             server_queue q;
             server_response res;
             server_response_reader reader(q, res);
             reader.post_tasks(make_tasks({1}), common_chat_msg_stream());
             reader.post_tasks(make_tasks({2}), common_chat_msg_stream());
         },
         "post_tasks() can only be called once per reader"},
        {"duplicate ids",
         [] {
             server_queue q;
             server_response res;
             server_response_reader reader(q, res);
             reader.post_tasks(make_tasks({1, 1}), common_chat_msg_stream());
         },
         "states.size() == id_tasks.size()"},
        {"an index past the states",
         [] {
             server_queue q;
             server_response res;
             server_response_reader reader(q, res);
             reader.post_task(make_task(1));
             res.send(make_result(1, 5, true));
             (void) reader.next(never);
         },
         "idx < states.size()"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto out = tarn_test::run_expect_abort(r.fn);
        EXPECT_TRUE(out.aborted);
        EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
    }
}
