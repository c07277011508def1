// Tasks and the queues between the request threads and the main thread: the task with its kinds,
// the task queue that runs the main loop (with its idle sleep and the worker that answers cheap
// tasks during long model calls), the result mailbox keyed by task id and the per-request reader
// that posts tasks, receives their results in order and cancels what is left when it stops.
#pragma once

#include "mtmd-helper-gen.h"
#include "mtmd.h"
#include "base/server-common.h"
#include "engine/decision/server-decision.h"
#include "server-task-result.h"
#include "server-task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ---- tasks ----

enum server_task_type : int32_t {
    SERVER_TASK_TYPE_COMPLETION = 0,
    SERVER_TASK_TYPE_EMBEDDING = 1,
    SERVER_TASK_TYPE_RERANK = 2,
    SERVER_TASK_TYPE_DECISION = 3,
    SERVER_TASK_TYPE_INFILL = 4,
    SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION = 5,
    SERVER_TASK_TYPE_REALTIME_SESSION = 6,
    SERVER_TASK_TYPE_CANCEL = 7,
    SERVER_TASK_TYPE_CONTROL = 8,
    SERVER_TASK_TYPE_NEXT_RESPONSE = 9,
    SERVER_TASK_TYPE_METRICS = 10,
    SERVER_TASK_TYPE_SLOTS = 11,
    SERVER_TASK_TYPE_SLOT_SAVE = 12,
    SERVER_TASK_TYPE_SLOT_RESTORE = 13,
    SERVER_TASK_TYPE_SLOT_ERASE = 14,
    SERVER_TASK_TYPE_GET_LORA = 15,
    SERVER_TASK_TYPE_SET_LORA = 16,
    SERVER_TASK_TYPE_TTS = 17,
};

struct mtmd_bitmap_deleter {
    void operator()(mtmd_bitmap * bitmap) const { mtmd_bitmap_free(bitmap); }
};
using mtmd_bitmap_ptr = std::unique_ptr<mtmd_bitmap, mtmd_bitmap_deleter>;

// Slot save, restore and erase.
struct server_slot_action {
    int32_t id_slot = -1;
    std::string filename;   // as the request gave it
    std::string filepath;   // full path built by the handler
};

// A speech synthesis request. The speaker audio is owned: replacing it or destroying the task
// frees it once.
struct server_task_speech {
    mtmd_helper_gen_audio_params params = mtmd_helper_gen_audio_params_default();
    std::string text;
    std::string lang;
    std::string speaker_text;
    mtmd_bitmap_ptr speaker;
};

// One unit of work for the main loop; owned by one place at a time (the handler, a queue, the
// dispatcher, a slot). Move-only: children copy their parent's params and tokens member by member.
struct server_task {
    int32_t id = -1;          // from the queue; -1 until given
    size_t index = 0;         // position among one reader's results
    int32_t id_target = -1;   // CANCEL: the task to cancel
    int32_t id_slot = -1;     // requested slot; -1 lets the scheduler choose
    int32_t id_parent = -1;
    std::vector<server_task> child_tasks;   // travel inside the parent
    int32_t n_tokens_shared = 0;            // leading prompt entries shared with the children
    server_task_params params;
    server_tokens tokens;
    bool tokenize_on_dispatch = false;   // prompt_text and files still to be tokenised
    std::string prompt_text;
    std::vector<std::vector<uint8_t>> files;
    // A default-made task has no kind yet (a value outside the table); its producer sets one.
    server_task_type type = (server_task_type) -1;
    server_slot_action slot_action;
    bool metrics_reset_bucket = false;
    decision_layout decision;
    std::map<int32_t, float> lora_scales;   // SET_LORA: adapter index -> scale
    server_task_speech speech;
    // True once the client that asked for the task has gone (empty: a client that cannot leave).
    // The dispatcher asks it before the task takes a slot and drops the task of a client that
    // left while it waited; cleared once the task has a slot.
    std::function<bool()> client_gone;

    server_task() = default;
    explicit server_task(server_task_type type) : type(type) {}
    server_task(server_task &&) = default;
    server_task & operator=(server_task &&) = default;
    server_task(const server_task &) = delete;
    server_task & operator=(const server_task &) = delete;

    bool is_parent() const { return !child_tasks.empty(); }
};

struct server_queue;

// Appends n_cmpl - 1 children to a parent built from one prompt, each with a new id from the
// queue, the parent's kind, params and tokens, and seed + k + 1 for the k-th child unless the seed
// asks for a random one.
void server_task_add_children(server_task & parent, server_queue & queue, int32_t n_cmpl);

// ---- task queue and main loop ----

// The dispatcher: takes the task (moved from only when it accepts it) and whether the main thread
// is yielding; false declines, which is allowed only while yielding.
using server_task_callback = std::function<bool(server_task &&, bool)>;

struct server_queue_worker {
    std::thread thread;
    std::condition_variable cv;   // idle wait only
    std::exception_ptr exception;
    bool stop = false;
    bool busy = false;       // serving a yield
    bool yielding = false;   // the main thread is inside its yielded call
    // A yield's end takes the queue back at once unless the worker is inside a task; the
    // generation tells the worker that the yield it was serving has ended.
    bool in_task = false;
    uint64_t generation = 0;
};

struct server_queue {
    int32_t id = 0;   // next task id
    bool running = false;
    bool sleeping = false;
    bool req_stop_sleeping = false;
    int64_t time_last_task = 0;   // ms, process clock
    int32_t n_inflight = 0;

    std::deque<server_task> queue_tasks;
    // NEXT_RESPONSE tasks posted by the loop's own passes and not yet handed over. The kind carries
    // nothing and does nothing when dispatched (being queued is what keeps the loop turning), so
    // they are counted: a pass then does not build, move and free a whole task object.
    int32_t n_next_response = 0;
    std::deque<server_task> queue_tasks_deferred;
    std::deque<server_task> queue_tasks_declined;

    std::mutex mutex_tasks;
    std::condition_variable condition_tasks;
    server_queue_worker worker;

    server_task_callback callback_new_task;
    std::function<void()> callback_update_slots;
    std::vector<std::function<void(bool)>> callbacks_sleeping_state;

    // A terminate that arrived before the loop started; the loop then ends at once.
    bool terminate_pending = false;

    server_queue();
    server_queue(const server_queue &) = delete;
    server_queue & operator=(const server_queue &) = delete;
    ~server_queue();

    // The task needs an id. A CANCEL first erases every queued task with its target id. Tasks
    // other than METRICS count as activity for the idle time-out.
    int32_t post(server_task && task, bool front = false);
    // Tasks without an id get one; several at the front end up in reverse order.
    void post(std::vector<server_task> && tasks, bool front = false);
    void defer(server_task && task);
    // Moves the oldest deferred task asking for this slot (else the oldest one) to the front.
    void pop_deferred_task(int32_t id_slot);
    // Hands queued tasks to the dispatcher until the queue is empty; true once terminated.
    bool process_new_tasks(bool is_yielding);
    // The main loop; idle_sleep_ms < 0 never sleeps. Returns after termination.
    void start_loop(int64_t idle_sleep_ms);
    // Wakes a sleeping loop and waits until it is awake; counts the request as in flight.
    void wait_until_no_sleep();
    bool is_sleeping();
    // Start-up only: called with true in registration order when sleep begins, with false in
    // reverse order when it ends, with the queue's lock held.
    void add_sleeping_callback(std::function<void(bool)> callback);
    // Runs `function` on the main thread while the worker hands new tasks to the dispatcher;
    // declined tasks go back to the head of the queue afterwards. An exception of either side is
    // rethrown here.
    void yield_to_queue(const std::function<void()> & function);
};

int32_t server_queue_get_new_id(server_queue & queue);
// Posts a NEXT_RESPONSE with a new id at the back (counted, see n_next_response); returns the id.
int32_t server_queue_post_next_response(server_queue & queue);
void server_queue_terminate(server_queue & queue);
void server_queue_stop_worker(server_queue & queue);
// Ends a request counted by wait_until_no_sleep.
void server_inflight_release(server_queue & queue);

// ---- result queue ----

// One thread blocked in recv: woken only by results for its own ids. Shared, so that a wake
// sent after the lock is released never reaches a receiver that has already left.
struct server_response_receiver {
    std::condition_variable cv;
    bool queued = false;   // in wake_chain
};

// The thread that issues a result queue's wakes for its senders (see `waker` below).
struct server_response_waker {
    std::thread thread;
    std::condition_variable cv;      // where it sleeps, with the queue's lock
    std::atomic<bool> stop{false};   // set under the queue's lock, polled without it
    // under the queue's lock:
    bool polling = false;                                            // senders hand their wakes over only while set
    bool wanted = false;                                             // a reader asked the sleeping waker to poll again
    std::vector<std::shared_ptr<server_response_receiver>> handed;   // handed over, not yet woken
    int64_t handed_ns = 0;                                           // when the oldest was handed over
    // written under the queue's lock, read by the polling waker without it:
    std::atomic<int64_t> last_release_ns{0};       // the last release of a hold
    std::atomic<int64_t> release_interval_ns{0};   // between the last two releases (0: unknown)
};

struct server_response {
    server_response();
    ~server_response();   // stops the waker
    server_response(const server_response &) = delete;
    server_response & operator=(const server_response &) = delete;

    std::unordered_set<int32_t> waiting_task_ids;
    std::deque<server_task_result_ptr> queue_results;   // arrival order
    std::mutex mutex_results;
    // receivers blocked in recv or recv_with_timeout, by the ids they wait for
    std::unordered_multimap<int32_t, std::shared_ptr<server_response_receiver>> receivers;
    // Receivers with a queued result still to be woken, one at a time: each woken receiver wakes
    // the next before it goes on, so a sender pays for one wake however many results it queued.
    std::deque<std::shared_ptr<server_response_receiver>> wake_chain;
    const server_response_receiver * woken = nullptr;   // woken from the chain, not yet running
    int32_t n_held = 0;                                 // while above 0, sends only queue
    // Waking a reader asleep on another core is a system call that costs some 15 us on a virtual
    // machine; with a waker running, the release of a hold hands its wake to the waker while it
    // polls (it polls while results keep coming at most 2 ms apart, and sleeps 2-4 ms after the
    // last one). Sends outside a hold wake their reader themselves.
    std::unique_ptr<server_response_waker> waker;
    // Whether the waker holds wakes it has not done yet; read without the lock by the waker and by
    // the sender's flush, written under it.
    std::atomic<bool> wakes_handed{false};

    // Between hold and release (nested), results are queued without waking anyone; release
    // starts the wakes. The main loop holds while it answers all slots of a decoded batch.
    void hold();
    void release();

    void add_waiting_task_id(int32_t id);
    void add_waiting_task_ids(const std::unordered_set<int32_t> & ids);
    // Also deletes the queued results of the id.
    void remove_waiting_task_id(int32_t id);
    // Queued results are kept.
    void remove_waiting_task_ids(const std::unordered_set<int32_t> & ids);

    // The oldest queued result for one of the ids; blocks until there is one.
    server_task_result_ptr recv(const std::unordered_set<int32_t> & ids);
    server_task_result_ptr recv(int32_t id);
    // The same, or null when `seconds` pass first.
    server_task_result_ptr recv_with_timeout(const std::unordered_set<int32_t> & ids, int32_t seconds);
    server_task_result_ptr recv_with_timeout(const std::unordered_set<int32_t> & ids,
                                             std::chrono::milliseconds timeout);

    // Queues the result when its id is awaited, else drops it.
    void send(server_task_result_ptr && result);
    // A copy for every awaited id, carrying that id.
    void broadcast(const server_task_result & result);
};

// Starts the queue's waker thread (once; later calls do nothing). For a queue whose sender must
// not stall, such as the main loop's.
void server_response_start_waker(server_response & queue);
// Whether a decode team of n_threads leaves a waker a core of n_cpus (0: unknown, taken as none).
bool server_waker_has_core(int32_t n_threads, int32_t n_cpus);
// Stops and joins it; the wakes it was handed are done first. Safe without a waker.
void server_response_stop_waker(server_response & queue);
// Does the wakes the waker was handed and has not done yet, and wakes every receiver still waiting
// in the chain at once (outside a hold). The main loop calls it when it goes idle.
void server_response_flush_wakes(server_response & queue);
// The same for hand-overs the waker is late with (as a sender would take them back). The main
// loop calls it before each model call: the wake of the batch just answered stays with the waker,
// since a wake from the loop's own core costs it far more than the system call (on a virtual
// machine, up to a millisecond while the woken thread runs); a waker kept from running (its
// priority lets any busy core keep it waiting) then delays a reader by the lateness bound (2 ms)
// and one model call at most.
void server_response_flush_late_wakes(server_response & queue);
// How long the waker polls after its last wake or the last release, given the time between the
// last two releases (0: unknown).
int64_t server_response_waker_window_ns(int64_t interval_ns);
// Whether releases that far apart (0: unknown) are close enough for the waker to poll from one to
// the next; a reader woken by its sender while the waker slept asks it to poll again only then.
bool server_response_waker_keeps_pace(int64_t interval_ns);

// Holds the wakes of a result queue for a scope.
struct server_response_hold {
    server_response & queue;
    explicit server_response_hold(server_response & q) : queue(q) { queue.hold(); }
    ~server_response_hold() { queue.release(); }
    server_response_hold(const server_response_hold &) = delete;
    server_response_hold & operator=(const server_response_hold &) = delete;
};

// ---- response reader ----

// How often a reader that waits for a slot looks whether its client is still there (a realtime
// session's, and an HTTP request's all along): a client that leaves while queued has its task
// cancelled this soon. One that leaves just before a slot frees is caught by the dispatcher
// (server_task::client_gone).
constexpr std::chrono::milliseconds SERVER_QUEUED_CLIENT_POLL{100};

struct server_response_reader {
    // What wait_for_all_results collects: one cell per task by index, or the error, or the stop.
    struct batch_res {
        bool is_terminated = false;
        std::vector<server_task_result_ptr> results;
        server_task_result_ptr error;
    };

    std::unordered_set<int32_t> id_tasks;
    server_queue & task_queue;
    server_response & result_queue;
    size_t received_count = 0;   // results that ended their task
    bool cancelled = false;
    // how often next() asks its stop test while no result comes
    std::chrono::milliseconds polling_interval{1000};
    std::vector<task_result_state> states;   // by index

    server_response_reader(server_queue & task_queue, server_response & result_queue);
    ~server_response_reader();
    server_response_reader(const server_response_reader &) = delete;
    server_response_reader & operator=(const server_response_reader &) = delete;

    // One task that is not a parent; its index becomes 0.
    void post_task(server_task && task, bool front = false);
    // Tasks with their ids already given; parents are followed by their children in the index
    // numbering, and every task gets a state made from a copy of the prototype.
    void post_tasks(std::vector<server_task> && tasks, const common_chat_msg_stream & prototype, bool front = false);

    bool has_next() const;
    // The next result of this reader's tasks, updated with its task's state; null when a wait
    // timed out and `should_stop` said so. An error result stops the reader first.
    server_task_result_ptr next(const std::function<bool()> & should_stop);
    batch_res wait_for_all_results(const std::function<bool()> & should_stop);
    // No further results are accepted; unfinished work is cancelled at the head of the task queue.
    void stop();
};
