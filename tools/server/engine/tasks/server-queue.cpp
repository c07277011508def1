#include "server-queue.h"

#include "base/log.h"
#include "nabla.h"
#include "base/server-log.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#define QUE_INF(fmt, ...)          LOG_TAGGED(LOG_INF, "que  ", fmt, ##__VA_ARGS__)
#define QUE_DBG(fmt, ...)          LOG_TAGGED(LOG_DBG, "que  ", fmt, ##__VA_ARGS__)
#define QUE_DBG_AS(name, fmt, ...) LOG_DBG("que  %12.*s: " fmt, 12, name, ##__VA_ARGS__)
#define RES_DBG(fmt, ...)          LOG_TAGGED(LOG_DBG, "res  ", fmt, ##__VA_ARGS__)

// ---- tasks ----

void server_task_add_children(server_task & parent, server_queue & queue, int32_t n_cmpl) {
    for (int32_t k = 0; k + 1 < n_cmpl; ++k) {
        server_task child;
        child.id = server_queue_get_new_id(queue);
        child.id_parent = parent.id;
        child.params = parent.params;
        child.type = parent.type;
        child.tokens = server_tokens_clone(parent.tokens);
        child.id_slot = -1;
        if (child.params.sampling.seed != 0xFFFFFFFFu) {
            child.params.sampling.seed = parent.params.sampling.seed + (uint32_t) parent.child_tasks.size() + 1;
        }
        parent.child_tasks.push_back(std::move(child));
    }
}

// ---- task queue ----

namespace {

void erase_id(std::deque<server_task> & q, int32_t id) {
    for (auto it = q.begin(); it != q.end();) {
        it = it->id == id ? q.erase(it) : it + 1;
    }
}

// Caller holds mutex_tasks.
void server_queue_erase_pending(server_queue & queue, int32_t id_target) {
    erase_id(queue.queue_tasks, id_target);
    erase_id(queue.queue_tasks_deferred, id_target);
    erase_id(queue.queue_tasks_declined, id_target);
}

}   // namespace

server_queue::server_queue() {
    // the process clock must be running before the first time stamp
    nabla_time_init();
}

server_queue::~server_queue() { server_queue_stop_worker(*this); }

namespace {

// A queued task the worker has to see during a yield: NEXT_RESPONSE only keeps the loop turning,
// and the loop is turning while it yields. Caller holds the lock.
bool has_task_for_worker(const server_queue & q) {
    for (const server_task & t : q.queue_tasks) {
        if (t.type != SERVER_TASK_TYPE_NEXT_RESPONSE) {
            return true;
        }
    }
    return false;
}

// Wakes the worker for a task posted during a yield; caller holds the lock.
void wake_worker_for(server_queue & q, server_task_type type) {
    if (q.worker.busy && q.worker.yielding && type != SERVER_TASK_TYPE_NEXT_RESPONSE) {
        q.worker.cv.notify_one();
    }
}

}   // namespace

int32_t server_queue_get_new_id(server_queue & queue) {
    std::lock_guard<std::mutex> lock(queue.mutex_tasks);
    return queue.id++;
}

int32_t server_queue_post_next_response(server_queue & queue) {
    std::unique_lock<std::mutex> lock(queue.mutex_tasks);
    const int32_t task_id = queue.id++;
    QUE_DBG("new task, id = %d, front = %d\n", task_id, 0);
    queue.n_next_response++;
    queue.time_last_task = nabla_time_ms();
    queue.condition_tasks.notify_all();
    return task_id;
}

int32_t server_queue::post(server_task && task, bool front) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    NABLA_ASSERT(task.id != -1);
    if (task.type == SERVER_TASK_TYPE_CANCEL) {
        server_queue_erase_pending(*this, task.id_target);
    }
    const int32_t task_id = task.id;
    QUE_DBG("new task, id = %d, front = %d\n", task_id, front ? 1 : 0);
    const bool counts = task.type != SERVER_TASK_TYPE_METRICS;
    wake_worker_for(*this, task.type);
    if (front) {
        queue_tasks.push_front(std::move(task));
    } else {
        queue_tasks.push_back(std::move(task));
    }
    if (counts) {
        time_last_task = nabla_time_ms();
    }
    // the one condition serves several kinds of waiter: wake them all so that the loop is not
    // passed over in favour of a request waiting for the end of sleep
    condition_tasks.notify_all();
    return task_id;
}

void server_queue::post(std::vector<server_task> && tasks, bool front) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    bool counts = false;
    for (auto & task : tasks) {
        if (task.id == -1) {
            task.id = id++;
        }
        if (task.type == SERVER_TASK_TYPE_CANCEL) {
            server_queue_erase_pending(*this, task.id_target);
        }
        QUE_DBG("new task, id = %d/%d, front = %d\n", task.id, (int) tasks.size(), front ? 1 : 0);
        counts = counts || task.type != SERVER_TASK_TYPE_METRICS;
        wake_worker_for(*this, task.type);
        if (front) {
            queue_tasks.push_front(std::move(task));
        } else {
            queue_tasks.push_back(std::move(task));
        }
    }
    if (counts) {
        time_last_task = nabla_time_ms();
    }
    condition_tasks.notify_all();
}

void server_queue::defer(server_task && task) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    QUE_DBG("defer task, id = %d\n", task.id);
    queue_tasks_deferred.push_back(std::move(task));
    time_last_task = nabla_time_ms();
    condition_tasks.notify_all();
}

void server_queue::pop_deferred_task(int32_t id_slot) {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    if (!queue_tasks_deferred.empty()) {
        auto it = queue_tasks_deferred.begin();
        for (; it != queue_tasks_deferred.end(); ++it) {
            if (it->id_slot == id_slot) {
                break;
            }
        }
        if (it != queue_tasks_deferred.end()) {
            QUE_DBG("pop deferred task (use slot %d), id_task = %d\n", id_slot, it->id);
        } else {
            it = queue_tasks_deferred.begin();
            QUE_DBG("pop deferred task, id_task = %d\n", it->id);
        }
        queue_tasks.push_front(std::move(*it));
        queue_tasks_deferred.erase(it);
    }
    time_last_task = nabla_time_ms();
    condition_tasks.notify_all();
}

bool server_queue::process_new_tasks(bool is_yielding) {
    while (true) {
        std::unique_lock<std::mutex> lock(mutex_tasks);
        if (!running) {
            QUE_DBG("%s", "terminate\n");
            return true;
        }
        if (queue_tasks.empty()) {
            // counted NEXT_RESPONSE tasks, handed over last: dispatching one does nothing, and the
            // worker of a yield leaves them to the loop, as it declines the queued ones
            if (!is_yielding && n_next_response > 0) {
                QUE_DBG("processing %d NEXT_RESPONSE task(s)\n", n_next_response);
                n_next_response = 0;
            }
            return false;
        }
        server_task task = std::move(queue_tasks.front());
        queue_tasks.pop_front();
        lock.unlock();

        const int32_t task_id = task.id;
        QUE_DBG("processing task, id = %d\n", task_id);
        if (!callback_new_task(std::move(task), is_yielding)) {
            if (!is_yielding) {
                NABLA_ABORT("a task can only be declined while yielding");
            }
            QUE_DBG("task declined, id = %d\n", task_id);
            lock.lock();
            queue_tasks_declined.push_back(std::move(task));
        }
    }
}

namespace {

// Serves yields: between `busy` set and cleared, hands new tasks to the dispatcher as yielding.
// Waiting for tasks it holds nothing, so the main thread may end the yield without waiting for it.
void worker_loop(server_queue & q) {
    std::unique_lock<std::mutex> lock(q.mutex_tasks);
    while (true) {
        // a yield during which only NEXT_RESPONSE is queued needs no worker
        q.worker.cv.wait(
            lock, [&] { return q.worker.stop || (q.worker.busy && q.worker.yielding && has_task_for_worker(q)); });
        if (q.worker.stop) {
            // a yield that was just started must not wait for a worker that is gone
            q.worker.busy = false;
            lock.unlock();
            q.condition_tasks.notify_all();
            return;
        }

        const uint64_t generation = q.worker.generation;
        const auto current = [&] { return q.worker.yielding && q.worker.generation == generation; };
        std::exception_ptr exception;
        while (true) {
            q.worker.in_task = true;
            lock.unlock();
            bool terminated = false;
            try {
                terminated = q.process_new_tasks(true);
            } catch (...) {
                exception = std::current_exception();
            }
            lock.lock();
            q.worker.in_task = false;
            if (exception || terminated || q.worker.stop || !current()) {
                break;
            }
            if (q.queue_tasks.empty()) {
                q.condition_tasks.wait(
                    lock, [&] { return q.worker.stop || !q.running || !current() || !q.queue_tasks.empty(); });
                if (q.worker.stop || !current()) {
                    break;
                }
            }
        }
        if (exception) {
            q.worker.exception = exception;
        }
        if (q.worker.generation != generation) {
            continue;   // the main thread took that yield back and opened another
        }
        q.worker.busy = false;
        lock.unlock();
        q.condition_tasks.notify_all();
        lock.lock();
    }
}

}   // namespace

void server_queue::start_loop(int64_t idle_sleep_ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        if (worker.thread.joinable()) {
            NABLA_ABORT("start_loop() is already running");
        }
        if (terminate_pending) {
            // terminated before it started (an interrupt during start-up): do not run at all
            terminate_pending = false;
            return;
        }
        running = true;
        time_last_task = nabla_time_ms();
        worker.stop = false;
        worker.busy = false;
        worker.yielding = false;
        worker.thread = std::thread(worker_loop, std::ref(*this));
    }

    while (true) {
        QUE_DBG("%s", "processing new tasks\n");
        if (process_new_tasks(false)) {
            break;
        }

        QUE_DBG("%s", "update slots\n");
        const int64_t t0 = nabla_time_ms();
        callback_update_slots();
        {
            std::lock_guard<std::mutex> lock(mutex_tasks);
            const int64_t now = nabla_time_ms();
            time_last_task = std::min(time_last_task + (now - t0), now);
        }

        QUE_DBG("%s", "waiting for new tasks\n");
        std::unique_lock<std::mutex> lock(mutex_tasks);
        while (true) {
            if (!running || !queue_tasks.empty() || n_next_response > 0) {
                break;
            }
            const int64_t now = nabla_time_ms();
            if (idle_sleep_ms >= 0 && n_inflight <= 0 && now - time_last_task >= idle_sleep_ms) {
                QUE_INF("%s", "entering sleeping state\n");
                sleeping = true;
                for (auto & cb : callbacks_sleeping_state) {
                    cb(true);
                }
                req_stop_sleeping = false;
                condition_tasks.wait(lock, [&] { return req_stop_sleeping || !running; });
                if (!running) {
                    break;
                }
                QUE_INF("%s", "exiting sleeping state\n");
                req_stop_sleeping = false;
                for (auto it = callbacks_sleeping_state.rbegin(); it != callbacks_sleeping_state.rend(); ++it) {
                    (*it)(false);
                }
                sleeping = false;
                time_last_task = nabla_time_ms();
                condition_tasks.notify_all();
                break;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            if (condition_tasks.wait_until(lock, deadline,
                                           [&] { return !queue_tasks.empty() || n_next_response > 0 || !running; })) {
                break;
            }
            // a second without tasks: check the sleep condition again
        }
    }

    server_queue_stop_worker(*this);
}

void server_queue_terminate(server_queue & queue) {
    {
        std::lock_guard<std::mutex> lock(queue.mutex_tasks);
        queue.running = false;
        if (!queue.worker.thread.joinable()) {
            queue.terminate_pending = true;
        }
    }
    queue.condition_tasks.notify_all();
}

void server_queue_stop_worker(server_queue & queue) {
    if (!queue.worker.thread.joinable()) {
        return;
    }
    if (queue.worker.thread.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    {
        std::lock_guard<std::mutex> lock(queue.mutex_tasks);
        queue.worker.stop = true;
    }
    queue.worker.cv.notify_all();
    queue.condition_tasks.notify_all();
    queue.worker.thread.join();
    queue.worker.thread = std::thread();
}

void server_queue::wait_until_no_sleep() {
    std::unique_lock<std::mutex> lock(mutex_tasks);
    if (sleeping) {
        if (!req_stop_sleeping) {
            QUE_DBG("%s", "requesting to stop sleeping\n");
            req_stop_sleeping = true;
            condition_tasks.notify_all();
        }
        QUE_DBG("%s", "waiting until no sleep\n");
        condition_tasks.wait(lock, [&] { return !sleeping; });
    }
    n_inflight++;
}

void server_inflight_release(server_queue & queue) {
    std::lock_guard<std::mutex> lock(queue.mutex_tasks);
    NABLA_ASSERT(queue.n_inflight > 0);
    queue.n_inflight--;
}

bool server_queue::is_sleeping() {
    std::lock_guard<std::mutex> lock(mutex_tasks);
    return sleeping;
}

void server_queue::add_sleeping_callback(std::function<void(bool)> callback) {
    callbacks_sleeping_state.push_back(std::move(callback));
}

void server_queue::yield_to_queue(const std::function<void()> & function) {
    if (!worker.thread.joinable()) {
        NABLA_ABORT("yield_to_queue() requires start_loop() to be running");
    }
    QUE_DBG("%s", "yielding to queue\n");
    {
        std::lock_guard<std::mutex> lock(mutex_tasks);
        if (worker.busy) {
            NABLA_ABORT("yield_to_queue() cannot be nested");
        }
        worker.busy = true;
        worker.yielding = true;
        worker.generation++;
        if (has_task_for_worker(*this)) {
            worker.cv.notify_one();
            // a worker still waiting inside the previous yield learns of this one here
            condition_tasks.notify_all();
        }
    }

    std::exception_ptr exception;
    try {
        function();
    } catch (...) {
        exception = std::current_exception();
    }

    {
        std::unique_lock<std::mutex> lock(mutex_tasks);
        worker.yielding = false;
        if (!worker.in_task) {
            // the worker only waits: it has declined and answered everything it took
            worker.busy = false;
        }
        condition_tasks.wait(lock, [&] { return !worker.busy; });

        // declined tasks go first, in the order in which they were declined
        for (auto it = queue_tasks_declined.rbegin(); it != queue_tasks_declined.rend(); ++it) {
            queue_tasks.push_front(std::move(*it));
        }
        queue_tasks_declined.clear();
        time_last_task = nabla_time_ms();

        if (!exception) {
            exception = worker.exception;
        }
        worker.exception = nullptr;
    }
    QUE_DBG("%s", "done yielding to queue\n");
    if (exception) {
        std::rethrow_exception(exception);
    }
}

// ---- result queue ----

void server_response::add_waiting_task_id(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_results);
    RES_DBG("add task %d to waiting list. current waiting = %d (before add)\n", id, (int) waiting_task_ids.size());
    waiting_task_ids.insert(id);
}

void server_response::add_waiting_task_ids(const std::unordered_set<int32_t> & ids) {
    std::lock_guard<std::mutex> lock(mutex_results);
    for (const int32_t id : ids) {
        RES_DBG("add task %d to waiting list. current waiting = %d (before add)\n", id, (int) waiting_task_ids.size());
        waiting_task_ids.insert(id);
    }
}

void server_response::remove_waiting_task_id(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_results);
    RES_DBG("remove task %d from waiting list. current waiting = %d (before remove)\n", id,
            (int) waiting_task_ids.size());
    waiting_task_ids.erase(id);
    for (auto it = queue_results.begin(); it != queue_results.end();) {
        it = (*it)->id == id ? queue_results.erase(it) : it + 1;
    }
}

void server_response::remove_waiting_task_ids(const std::unordered_set<int32_t> & ids) {
    std::lock_guard<std::mutex> lock(mutex_results);
    for (const int32_t id : ids) {
        RES_DBG("remove task %d from waiting list. current waiting = %d (before remove)\n", id,
                (int) waiting_task_ids.size());
        waiting_task_ids.erase(id);
    }
}

namespace {

// Takes out the oldest queued result whose id is in the set; caller holds the lock.
server_task_result_ptr take_first(std::deque<server_task_result_ptr> & queue, const std::unordered_set<int32_t> & ids) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (ids.count((*it)->id) != 0) {
            server_task_result_ptr res = std::move(*it);
            queue.erase(it);
            return res;
        }
    }
    return nullptr;
}

using receiver_ptr = std::shared_ptr<server_response_receiver>;

// How long the waker polls after the last hand-over or release before it sleeps: twice the time
// between the last two releases, so that a steady stream of passes finds it polling even when it
// lost its core for a while, for passes up to WAKER_PACE_MAX_NS apart. Slower passes get the
// shortest window, which ends before the next release, and their readers do not ask the waker to
// poll again: the sender's own wake is then under 1% of the pass, while a waker polling through
// the model call is one thread more than the cores beside a team that fills them (a 1B decode of
// 9-13 ms a step had it spinning 1.5-2.5 ms of every step).
constexpr int64_t WAKER_POLL_NS = 2000000;
constexpr int64_t WAKER_PACE_MAX_NS = 2000000;
// A hand-over still undone after this long means that the waker is not getting a core (it runs at
// idle priority, so that it never takes one from the compute threads): the next sender takes the
// wakes back. The bound spans more than one model call: a waker that lost its core for a while
// (the reader it woke may run on that core first) must not put the wake back on the main loop,
// where it costs tens of microseconds of every pass it happens in.
constexpr int64_t WAKER_LATE_NS = 2000000;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The next receiver of the chain to wake, when no woken one is still to run and nothing holds
// the wakes back; caller holds the lock and wakes it after releasing the lock.
receiver_ptr next_to_wake(server_response & r) {
    if (r.n_held > 0 || r.woken != nullptr || r.wake_chain.empty()) {
        return nullptr;
    }
    receiver_ptr next = std::move(r.wake_chain.front());
    r.wake_chain.pop_front();
    next->queued = false;
    r.woken = next.get();
    return next;
}

// The receivers of id join the chain; caller holds the lock.
void queue_wakes(server_response & r, int32_t id) {
    auto range = r.receivers.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        server_response_receiver * rc = it->second.get();
        if (!rc->queued && r.woken != rc) {
            rc->queued = true;
            r.wake_chain.push_back(it->second);
        }
    }
}

void wake(const receiver_ptr & rc) {
    if (rc) {
        rc->cv.notify_one();
    }
}

// Whether the waker holds hand-overs older than the lateness bound; caller holds the lock.
bool late_with_handed(const server_response_waker & w, int64_t now) {
    return !w.handed.empty() && now - w.handed_ns > WAKER_LATE_NS;
}

// The wakes handed to the waker and not yet done, taken out of its hands; caller holds the lock.
std::vector<receiver_ptr> take_handed(server_response & r) {
    std::vector<receiver_ptr> out;
    out.swap(r.waker->handed);
    r.wakes_handed.store(false, std::memory_order_relaxed);
    return out;
}

// The wakes a sender still has to do itself once it has released the lock.
struct sender_wakes {
    receiver_ptr next;
    std::vector<receiver_ptr> taken_back;
    void run() const {
        for (const receiver_ptr & rc : taken_back) {
            wake(rc);
        }
        wake(next);
    }
};

// The sender's wake goes to a polling waker when the sender may hand it over, else the sender
// does it itself; wakes the waker is late with (it gets no core) are taken back either way. Only the
// release of a hold hands over: the main loop holds while it answers a decoded batch and checks
// the waker before its next model call, while other senders (the worker of a yield during a long
// call) might not come back for seconds. Caller holds the lock.
sender_wakes route_wake(server_response & r, receiver_ptr next, bool hand_over) {
    sender_wakes out;
    server_response_waker * w = r.waker.get();
    if (w == nullptr) {
        out.next = std::move(next);
        return out;
    }
    const int64_t t = now_ns();
    if (hand_over) {
        // the pace of the releases sets how long the waker polls, whether it polled this time or not
        const int64_t prev = w->last_release_ns.load(std::memory_order_relaxed);
        w->release_interval_ns.store(prev > 0 ? t - prev : 0, std::memory_order_relaxed);
        w->last_release_ns.store(t, std::memory_order_relaxed);
    }
    if (late_with_handed(*w, t)) {
        out.taken_back = take_handed(r);
    }
    if (!hand_over || !w->polling || !out.taken_back.empty()) {
        out.next = std::move(next);
        return out;
    }
    if (next) {
        if (w->handed.empty()) {
            w->handed_ns = t;
        }
        w->handed.push_back(std::move(next));
        r.wakes_handed.store(true, std::memory_order_release);
    }
    return out;
}

}   // namespace

int64_t server_response_waker_window_ns(int64_t interval_ns) {
    if (interval_ns <= 0 || interval_ns > WAKER_PACE_MAX_NS) {
        return WAKER_POLL_NS;
    }
    return std::max(2 * interval_ns, WAKER_POLL_NS);
}

bool server_response_waker_keeps_pace(int64_t interval_ns) { return interval_ns <= WAKER_PACE_MAX_NS; }

namespace {

void wake_all(std::vector<receiver_ptr> & list) {
    for (const receiver_ptr & rc : list) {
        wake(rc);
    }
    list.clear();
}

void waker_loop(server_response & r) {
    server_response_waker & w = *r.waker;
    // idle priority: it must never delay a compute thread; when no core is idle it is late, and
    // the senders take their wakes back
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);

    std::vector<receiver_ptr> todo;
    std::unique_lock<std::mutex> lock(r.mutex_results);
    while (!w.stop) {
        w.polling = true;
        lock.unlock();
        int64_t last = now_ns();
        for (uint32_t spin = 1; !w.stop.load(std::memory_order_relaxed); spin++) {
            if (r.wakes_handed.load(std::memory_order_acquire)) {
                lock.lock();
                todo = take_handed(r);
                lock.unlock();
                wake_all(todo);
                last = now_ns();
                continue;
            }
            cpu_relax();
            // releases that had nothing to hand over (their reader was still being woken) keep
            // it polling too
            if (spin % 64 == 0) {
                const int64_t since = std::max(last, w.last_release_ns.load(std::memory_order_relaxed));
                const int64_t window =
                    server_response_waker_window_ns(w.release_interval_ns.load(std::memory_order_relaxed));
                if (now_ns() - since > window) {
                    break;
                }
            }
        }
        lock.lock();
        w.polling = false;
        // what was handed over before polling ended is still this thread's to wake
        todo = take_handed(r);
        if (!todo.empty()) {
            lock.unlock();
            wake_all(todo);
            lock.lock();
        }
        w.cv.wait(lock, [&] { return w.stop || w.wanted; });
        w.wanted = false;
    }
}

// Waits for a result of ids, until the deadline when there is one; null when it passed first.
// A receiver woken from the chain wakes the next one before it takes its result or waits again.
server_task_result_ptr receive(server_response & r, const std::unordered_set<int32_t> & ids,
                               const std::chrono::steady_clock::time_point * deadline) {
    std::unique_lock<std::mutex> lock(r.mutex_results);
    server_task_result_ptr res = take_first(r.queue_results, ids);
    if (res) {
        return res;
    }
    const receiver_ptr me = std::make_shared<server_response_receiver>();
    for (const int32_t id : ids) {
        r.receivers.emplace(id, me);
    }
    bool timed_out = false;
    bool slept = false;
    while (true) {
        res = take_first(r.queue_results, ids);
        if (res || timed_out) {
            break;
        }
        if (r.woken == me.get()) {
            // woken without a result left for us: the chain goes on from here
            r.woken = nullptr;
            const receiver_ptr next = next_to_wake(r);
            if (next) {
                lock.unlock();
                wake(next);
                lock.lock();
                continue;
            }
        }
        slept = true;
        if (deadline == nullptr) {
            me->cv.wait(lock);
        } else {
            timed_out = me->cv.wait_until(lock, *deadline) == std::cv_status::timeout ||
                        std::chrono::steady_clock::now() >= *deadline;
        }
    }
    for (const int32_t id : ids) {
        auto range = r.receivers.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == me) {
                r.receivers.erase(it);
                break;
            }
        }
    }
    if (me->queued) {
        r.wake_chain.erase(std::find(r.wake_chain.begin(), r.wake_chain.end(), me));
    }
    if (r.woken == me.get()) {
        r.woken = nullptr;
    }
    const receiver_ptr next = next_to_wake(r);
    // a result that had to wake this thread while the waker slept: results are coming again, so
    // the waker polls again (this thread pays its wake, not the sender)
    server_response_waker * w = r.waker.get();
    const bool rouse = res && slept && w != nullptr && !w->polling && !w->wanted && !w->stop &&
                       server_response_waker_keeps_pace(w->release_interval_ns.load(std::memory_order_relaxed));
    if (rouse) {
        w->wanted = true;
    }
    lock.unlock();
    wake(next);
    if (rouse) {
        w->cv.notify_one();
    }
    return res;
}

}   // namespace

server_response::server_response() = default;

server_response::~server_response() { server_response_stop_waker(*this); }

bool server_waker_has_core(int32_t n_threads, int32_t n_cpus) { return n_cpus > 0 && n_threads < n_cpus; }

void server_response_start_waker(server_response & queue) {
    std::lock_guard<std::mutex> lock(queue.mutex_results);
    if (queue.waker) {
        return;
    }
    queue.waker = std::make_unique<server_response_waker>();
    queue.waker->thread = std::thread(waker_loop, std::ref(queue));
}

void server_response_stop_waker(server_response & queue) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(queue.mutex_results);
        if (!queue.waker || queue.waker->stop) {
            return;
        }
        queue.waker->stop.store(true, std::memory_order_relaxed);
        queue.waker->cv.notify_one();
        thread = std::move(queue.waker->thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::vector<receiver_ptr> todo;
    {
        std::lock_guard<std::mutex> lock(queue.mutex_results);
        todo = take_handed(queue);
        queue.waker.reset();
    }
    wake_all(todo);   // nothing is lost with the thread gone
}

server_task_result_ptr server_response::recv(const std::unordered_set<int32_t> & ids) {
    return receive(*this, ids, nullptr);
}

server_task_result_ptr server_response::recv(int32_t id) {
    const std::unordered_set<int32_t> ids = {id};
    return recv(ids);
}

server_task_result_ptr server_response::recv_with_timeout(const std::unordered_set<int32_t> & ids, int32_t seconds) {
    return recv_with_timeout(ids, std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

server_task_result_ptr server_response::recv_with_timeout(const std::unordered_set<int32_t> & ids,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return receive(*this, ids, &deadline);
}

void server_response::send(server_task_result_ptr && result) {
    RES_DBG("sending result for task id = %d\n", result->id);
    sender_wakes wakes;
    {
        std::lock_guard<std::mutex> lock(mutex_results);
        const int32_t id = result->id;
        if (waiting_task_ids.count(id) == 0) {
            return;
        }
        RES_DBG("task id = %d pushed to result queue\n", id);
        queue_results.push_back(std::move(result));
        queue_wakes(*this, id);
        wakes = route_wake(*this, next_to_wake(*this), false);
    }
    wakes.run();
}

void server_response::broadcast(const server_task_result & result) {
    sender_wakes wakes;
    {
        std::lock_guard<std::mutex> lock(mutex_results);
        for (const int32_t id : waiting_task_ids) {
            server_task_result_ptr copy = result.clone();
            copy->id = id;
            RES_DBG("task id = %d pushed to result queue\n", id);
            queue_results.push_back(std::move(copy));
            queue_wakes(*this, id);
        }
        wakes = route_wake(*this, next_to_wake(*this), false);
    }
    wakes.run();
}

void server_response_flush_wakes(server_response & queue) {
    std::vector<receiver_ptr> todo;
    {
        std::lock_guard<std::mutex> lock(queue.mutex_results);
        if (queue.waker) {
            todo = take_handed(queue);
        }
        // no model call follows that readers running side by side could slow: the rest of the
        // chain is woken now rather than each reader waking the next, one wake's delay after the
        // other
        if (queue.n_held == 0) {
            while (!queue.wake_chain.empty()) {
                todo.push_back(std::move(queue.wake_chain.front()));
                queue.wake_chain.pop_front();
                todo.back()->queued = false;
            }
        }
    }
    wake_all(todo);
}

void server_response_flush_late_wakes(server_response & queue) {
    if (!queue.wakes_handed.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<receiver_ptr> todo;
    {
        std::lock_guard<std::mutex> lock(queue.mutex_results);
        if (!queue.waker || !late_with_handed(*queue.waker, now_ns())) {
            return;
        }
        todo = take_handed(queue);
    }
    wake_all(todo);
}

void server_response::hold() {
    std::lock_guard<std::mutex> lock(mutex_results);
    n_held++;
}

void server_response::release() {
    sender_wakes wakes;
    {
        std::lock_guard<std::mutex> lock(mutex_results);
        if (n_held > 0) {
            n_held--;
        }
        wakes = route_wake(*this, next_to_wake(*this), true);
    }
    wakes.run();
}

// ---- response reader ----

server_response_reader::server_response_reader(server_queue & task_queue, server_response & result_queue) :
    task_queue(task_queue), result_queue(result_queue) {}

server_response_reader::~server_response_reader() { stop(); }

void server_response_reader::post_task(server_task && task, bool front) {
    if (!id_tasks.empty()) {
        NABLA_ABORT("post_task() can only be called once per reader");
    }
    if (task.is_parent()) {
        NABLA_ABORT("not supported, use post_tasks() instead");
    }
    task.index = 0;
    id_tasks.insert(task.id);
    // a default record: not prepared, its message an empty assistant message
    common_chat_msg_stream proto;
    proto.message.role = "assistant";
    states.emplace_back(std::move(proto));
    result_queue.add_waiting_task_id(task.id);
    task_queue.post(std::move(task), front);
}

void server_response_reader::post_tasks(std::vector<server_task> && tasks, const common_chat_msg_stream & prototype,
                                        bool front) {
    if (!id_tasks.empty()) {
        NABLA_ABORT("post_tasks() can only be called once per reader");
    }
    id_tasks.reserve(tasks.size());
    for (const auto & task : tasks) {
        id_tasks.insert(task.id);
        for (const auto & child : task.child_tasks) {
            id_tasks.insert(child.id);
        }
    }
    states.reserve(tasks.size());
    size_t n = 0;
    for (auto & task : tasks) {
        task.index = n++;
        states.emplace_back(prototype);
        for (auto & child : task.child_tasks) {
            child.index = n++;
            states.emplace_back(prototype);
        }
    }
    NABLA_ASSERT(states.size() == id_tasks.size());
    result_queue.add_waiting_task_ids(id_tasks);
    task_queue.post(std::move(tasks), front);
}

bool server_response_reader::has_next() const { return !cancelled && received_count < id_tasks.size(); }

server_task_result_ptr server_response_reader::next(const std::function<bool()> & should_stop) {
    while (true) {
        server_task_result_ptr result = result_queue.recv_with_timeout(id_tasks, polling_interval);
        if (result) {
            if (result->is_error()) {
                stop();
                SRV_DBG("%s", "received error result, stopping further processing\n");
                return result;
            }
            if (!states.empty()) {
                const size_t idx = (size_t) result->index;
                NABLA_ASSERT(idx < states.size());
                result->update(states[idx]);
            }
            if (result->is_stop()) {
                received_count++;
            }
            return result;
        }
        if (should_stop()) {
            return nullptr;
        }
    }
}

server_response_reader::batch_res server_response_reader::wait_for_all_results(
    const std::function<bool()> & should_stop) {
    batch_res batch;
    batch.results.resize(id_tasks.size());
    while (!cancelled && received_count < id_tasks.size()) {
        server_task_result_ptr result = next(should_stop);
        if (!result) {
            batch.is_terminated = true;
            break;
        }
        if (result->is_error()) {
            batch.error = std::move(result);
            break;
        }
        const size_t idx = (size_t) result->index;
        if (idx >= batch.results.size()) {
            NABLA_ABORT("index out of range");
        }
        if (batch.results[idx]) {
            NABLA_ABORT("duplicate result received");
        }
        batch.results[idx] = std::move(result);
    }
    return batch;
}

void server_response_reader::stop() {
    result_queue.remove_waiting_task_ids(id_tasks);
    if (!cancelled && received_count < id_tasks.size()) {
        cancelled = true;
        std::vector<server_task> cancels;
        cancels.reserve(id_tasks.size());
        for (const int32_t id_task : id_tasks) {
            SRV_WRN("cancel task, id_task = %d\n", id_task);
            server_task cancel(SERVER_TASK_TYPE_CANCEL);
            cancel.id_target = id_task;
            result_queue.remove_waiting_task_id(id_task);
            cancels.push_back(std::move(cancel));
        }
        task_queue.post(std::move(cancels), true);
    } else {
        SRV_DBG("%s", "all tasks already finished, no need to cancel\n");
    }
}
