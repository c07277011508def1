// Result delivery through the result mailbox: one producer thread sends bursts of results, one per
// waiting reader, to 64 readers blocked in recv on their own ids, against the same run with one
// reader. Reported per delivered result: process CPU time (all threads) and the delay from send to
// the reader's return from recv.
#include "engine/tasks/server-queue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Measures the cost of waking many blocked threads with one result each. The main thread registers
// the ids, starts one reader per id, then in each iteration sends one stamped result per reader
// and waits until a shared countdown reaches zero. The countdown is guarded by a mutex, while each
// reader keeps a private latency sum and adds it to the shared atomic on exit. The stop results
// and the joins must therefore come before the latency is read.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t process_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct stamped_result : server_task_result {
    int64_t t_send = 0;
    common_json to_json() override { return common_json(); }
};

// Ends a reader's loop; burst results leave their index unset, so this value must differ from the
// default.
constexpr uint64_t STOP_INDEX = std::numeric_limits<uint64_t>::max();

void BM_result_delivery(benchmark::State & state) {
    const int n_readers = (int) state.range(0);
    server_response res;
    for (int i = 0; i < n_readers; ++i) {
        res.add_waiting_task_id(i);
    }

    std::mutex mtx;
    std::condition_variable cv;
    int outstanding = 0;
    std::atomic<int64_t> latency_sum{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < n_readers; ++i) {
        readers.emplace_back([&, i] {
            int64_t sum = 0;
            while (true) {
                server_task_result_ptr r = res.recv(i);
                if (r->index == STOP_INDEX) {
                    break;
                }
                // Taken before the lock, so waiting for the mutex does not count as delivery
                // delay. The cast holds because this benchmark sends only stamped_result objects.
                sum += now_ns() - static_cast<stamped_result *>(r.get())->t_send;
                std::lock_guard<std::mutex> lock(mtx);
                if (--outstanding == 0) {
                    cv.notify_one();
                }
            }
            latency_sum += sum;
        });
    }

    int64_t delivered = 0;
    const int64_t cpu0 = process_cpu_ns();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            // Must be set before the first send: a fast reader could otherwise decrement first,
            // and this assignment would erase that and leave the wait hanging.
            outstanding = n_readers;
        }
        for (int i = 0; i < n_readers; ++i) {
            auto r = std::make_unique<stamped_result>();
            r->id = i;
            r->t_send = now_ns();
            res.send(std::move(r));
        }
        std::unique_lock<std::mutex> lock(mtx);
        cv.wait(lock, [&] { return outstanding == 0; });
        delivered += n_readers;
    }
    // Read before the stop results go out, so shutting the readers down is not charged to the
    // deliveries.
    const int64_t cpu = process_cpu_ns() - cpu0;

    for (int i = 0; i < n_readers; ++i) {
        auto r = std::make_unique<stamped_result>();
        r->id = i;
        r->index = STOP_INDEX;
        res.send(std::move(r));
    }
    for (auto & t : readers) {
        t.join();
    }

    state.SetItemsProcessed(delivered);
    state.counters["cpu_ns_per_result"] = delivered > 0 ? (double) cpu / (double) delivered : 0.0;
    state.counters["latency_us"] = delivered > 0 ? (double) latency_sum.load() / (double) delivered / 1000.0 : 0.0;
}

}   // namespace

BENCHMARK(BM_result_delivery)->Arg(1)->Arg(64)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
