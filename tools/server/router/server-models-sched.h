// The router's load scheduler: admits model loads by count and, with a memory margin, by the
// device memory each model was measured to need; picks the least recently used idle model to make
// room; keeps the queue of models that requests wait for; and runs the one-at-a-time measurement
// children. Also the memory breakdown records and their JSON forms.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct common_memory_row;
struct server_models;
struct server_subproc;

// ---- memory breakdowns ----

// One device or buffer row of a memory report.
struct server_memory_device {
    std::string kind;   // "device", "host", "buffer_type"; empty for any other kind
    std::string name;
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t model = 0;
    uint64_t context = 0;
    uint64_t compute = 0;
};

struct server_memory_breakdown {
    uint32_t n_ctx = 0;
    std::vector<server_memory_device> devices;
};

// {"n_ctx", "devices": [{"kind", "name", "model", "context", "compute", and for kind "device" also
// "total", "free"}]}.
common_json memory_breakdown_to_json(const server_memory_breakdown & b);
// Throws std::runtime_error when a required member is missing or of the wrong type.
server_memory_breakdown memory_breakdown_from_json(const common_json & j);
// The common library's device rows taken at a context size.
server_memory_breakdown memory_breakdown_from_data(uint32_t n_ctx, const std::vector<common_memory_row> & rows);

enum server_model_memory_status : int32_t {
    SERVER_MODEL_MEMORY_UNMEASURED = 0,
    SERVER_MODEL_MEMORY_MEASURING = 1,
    SERVER_MODEL_MEMORY_MEASURED = 2,
    SERVER_MODEL_MEMORY_FAILED = 3,
};

struct server_model_memory {
    int32_t status = SERVER_MODEL_MEMORY_UNMEASURED;
    int32_t attempts = 0;   // measurement children started for the model
    std::optional<server_memory_breakdown> min;
    std::optional<server_memory_breakdown> max;
    std::optional<server_memory_breakdown> effective;   // what the running instance reported
};

// {"status": "unmeasured" | "measuring" | "measured" | "failed" | "unknown", "min", "max",
// "effective"}, each breakdown null when absent.
common_json model_memory_to_json(const server_model_memory & m);

// ---- the scheduler ----

struct join_entry {
    std::string name;
    int32_t waiting = 1;     // requests waiting for the model; at least 1 while the entry exists
    bool admitted = false;   // the front entry may load its model
};

struct device_calibration {
    int64_t total = 0;
    int64_t external = 0;   // in use by something the router does not account; never negative
};

// Part of the registry and guarded by its mutex. Every operation but make_room, handle_measured
// and on_measure_exit takes the caller's lock on the registry mutex and aborts when it is not.
struct server_models_sched {
    using lock_t = std::unique_lock<std::mutex>;

    server_models & models;
    std::deque<join_entry> join_queue;
    std::deque<std::string> measure_queue;
    std::string measuring;                               // model whose measurement child runs
    std::shared_ptr<server_subproc> measuring_process;   // that child
    std::map<std::string, device_calibration> calibration;
    std::map<std::string, std::map<std::string, uint64_t>> usage;   // model -> device -> bytes
    int measure_timeout_seconds = 300;                              // a measurement child is killed after this

    explicit server_models_sched(server_models & models) : models(models) {}
    server_models_sched(const server_models_sched &) = delete;
    server_models_sched & operator=(const server_models_sched &) = delete;

    // join queue: requests waiting for a model that is not loaded
    void join(lock_t & lk, const std::string & name);
    void leave(lock_t & lk, const std::string & name);
    // True when the caller may load the model now (only the front entry is ever admitted).
    bool try_admit(lock_t & lk, const std::string & name);
    void unadmit(lock_t & lk, const std::string & name, bool load_went_through);
    // Evicts idle models until the waiting entries have room; admits nothing.
    void tick(lock_t & lk);

    // Before a load, without the mutex: waits for the model's measurement and unloads least
    // recently used idle models while a limit stands in the way.
    void make_room(const std::string & name);
    bool limits_exceeded(lock_t & lk, const std::string & name, bool log);
    // accounting through the instance's life
    void reserve(lock_t & lk, const std::string & name);
    void on_model_loaded(lock_t & lk, const std::string & name,
                         const std::optional<server_memory_breakdown> & reported);
    void release_usage(lock_t & lk, const std::string & name);
    void on_model_unloaded(lock_t & lk, const std::string & name);

    // measurements
    void request_measurement(lock_t & lk, const std::string & name, bool urgent);
    void measure_all(lock_t & lk);
    void handle_measured(const std::string & name, const common_json & payload);   // takes the mutex
    void on_measure_exit(const std::string & name, const std::shared_ptr<server_subproc> & process,
                         int status);   // takes the mutex
    void cancel_measurements(lock_t & lk);
    bool is_measuring(lock_t & lk) const;

    bool memory_limits_enabled() const;

    // internal; the registry mutex is held
    int64_t available(const std::string & device) const;
    void calibrate(const server_memory_breakdown & b, const std::string & name);
    void account(const std::string & name);
    std::map<std::string, uint64_t> shortfalls(const std::string & name) const;
    bool below_models_max() const;
    std::string pick_lru() const;
    void measure_next();

private:
    void check_lock(const lock_t & lk) const;
    void send_memory_event(const std::string & name);
};
