#pragma once
// Fake host-memory devices for meta backend tests: each device has its own non-host buffer type
// (plain host memory underneath) and every init_backend call makes a fresh backend that computes on
// its own CPU backend. Optionally the devices share a registry that serves an all-reduce
// communicator, and allocations can be made to fail.
#include "backend/nabla-backend-impl.h"

#include <string>
#include <vector>

namespace tarn_test {

struct meta_fake_stats {
    int computes = 0;                    // graph_compute calls
    std::vector<int> compute_sizes;      // node count of each call
    std::vector<std::string> computed;   // names of the computed nodes (compute flag set), in order
    int allocs = 0;                      // successful buffer allocations
};

struct meta_fake_comm_state {
    int  calls   = 0;      // allreduce calls
    bool answer  = true;   // false: decline every all-reduce (the meta backend falls back)
    bool offered = true;   // false: nabla_backend_comm_init returns no communicator
};

class meta_fake_dev {
public:
    // comm: the device's registry serves the communicator entry points (shared state).
    meta_fake_dev(const std::string & name, meta_fake_comm_state * comm = nullptr);
    ~meta_fake_dev();
    meta_fake_dev(const meta_fake_dev &) = delete;
    meta_fake_dev & operator=(const meta_fake_dev &) = delete;

    nabla_backend_dev_t         device() { return &device_; }
    nabla_backend_buffer_type_t buft() { return &buft_; }

    std::string name;
    meta_fake_stats stats;
    int fail_alloc_after = -1;           // >= 0: allocations after this many successes fail
    meta_fake_comm_state * comm = nullptr;

private:
    struct nabla_backend_device      device_;
    struct nabla_backend_buffer_type buft_;
    struct nabla_backend_reg         reg_;
};

} // namespace tarn_test
