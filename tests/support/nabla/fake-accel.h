#pragma once
// A fake non-host accelerator for scheduler tests: its buffer type is not a host type (so the
// scheduler must copy tensors in and out), its memory is plain host memory underneath, it supports
// a configurable set of operations and computes them by handing the graph to a delegate backend
// (the reference backend by default). Every slot call is counted.
#include "backend/nabla-backend-impl.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tarn_test {

struct fake_accel_config {
    std::string name = "FACC";
    std::set<enum nabla_op> ops;        // supported operations besides NONE and the view operations
    bool all_ops    = false;            // support every operation the delegate supports
    bool any_op = false;                // say yes to every operation (for placement tests; never computes)
    bool events     = true;             // event_new and the event slots
    bool async      = true;             // set/get_tensor_async and cpy_tensor_async
    bool offload    = false;            // answer of offload_op
    bool fail_alloc = false;            // buffer allocation fails
    enum nabla_backend_dev_type type = NABLA_BACKEND_DEVICE_TYPE_GPU;
    // Pinned-memory stand-in: a host buffer type whose buffers start host_base_offset bytes past
    // an aligned address and carry guard bytes after their end (overruns are counted).
    bool host_buffer = false;
    size_t host_base_offset = 1;
    bool buffer_from_host_ptr = false;   // wraps host memory as buffers of its own type
    bool no_host_buft = false;           // claims host buffers but has no host buffer type
    bool fail_host_alloc = false;        // host buffer allocation fails
    bool fail_event = false;             // event_new gives none
    bool fail_init = false;              // init_backend gives none
    size_t memory_free = size_t(1) << 30;
    size_t memory_total = size_t(1) << 30;
    // Device description (the product name a real device reports); 0 free and 0 total memory
    // stand for a device that does not report its memory.
    std::string description = "fake accelerator for tests";
    // Called from graph_optimize when set (may reorder nodes and record dependencies).
    std::function<void(struct nabla_cgraph *, struct nabla_backend_graph_deps)> optimize;
};

struct fake_accel_stats {
    int computes = 0;
    std::vector<int> compute_sizes;     // node count of each graph_compute call
    std::vector<std::string> computed;  // names of the non-view nodes, in compute order
    int syncs = 0, event_records = 0, event_waits = 0, event_syncs = 0, events_made = 0;
    int set_async = 0, get_async = 0, cpy_async = 0;
    int buffers_allocated = 0;
    int host_buffers_allocated = 0, host_overruns = 0, host_ptr_buffers = 0, backends_made = 0;
    struct async_write {
        std::string tensor;
        size_t offset, size;
        const void * src;
    };
    std::vector<async_write> writes;   // every set_tensor_async, in order
};

class fake_accel {
public:
    // delegate computes the graphs; null uses a private reference backend.
    explicit fake_accel(const fake_accel_config & config, nabla_backend_t delegate = nullptr);
    ~fake_accel();
    fake_accel(const fake_accel &) = delete;
    fake_accel & operator=(const fake_accel &) = delete;

    nabla_backend_dev_t         device() { return &device_; }
    nabla_backend_t             backend() { return backend_; }
    nabla_backend_buffer_type_t buft() { return &buft_; }
    nabla_backend_buffer_type_t host_buft() { return &host_buft_; }
    // Gives the device a registry of its own without registering it, so only models that name the
    // device use it.
    void attach_registry();
    // Registers a registry that holds this device; the fake must then outlive the program's use
    // of the registry (registrations are never undone), and every later default load sees it.
    void register_device();
    const fake_accel_config &   config() const { return config_; }
    bool supports(const struct nabla_tensor * node) const;
    bool owns(nabla_backend_buffer_type_t buft) const { return buft == &buft_; }

    fake_accel_config config_;
    fake_accel_stats  stats;
    nabla_backend_t   delegate_ = nullptr;
    bool              own_delegate_ = false;

private:
    struct nabla_backend_device      device_;
    struct nabla_backend_buffer_type buft_;
    struct nabla_backend_buffer_type host_buft_;
    struct nabla_backend_reg reg_;
    nabla_backend_t                  backend_ = nullptr;
};

// A backend on inner's device that forwards to inner and records its compute calls; it owns inner.
nabla_backend_t counting_backend_init(nabla_backend_t inner, fake_accel_stats * stats);

} // namespace tarn_test
