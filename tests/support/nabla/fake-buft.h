#pragma once
// A configurable buffer type over host memory that counts every slot call, for testing how the
// transfer and allocation layers drive buffers (which slots, how often, with what arguments).
#include "backend/nabla-backend-impl.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_test {

struct fake_buft_config {
    const char * name          = "FAKE";
    size_t       alignment     = 32;
    size_t       max_size      = 0;      // 0: no get_max_size slot (unlimited)
    size_t       base_offset   = 0;      // buffer bases lie this many bytes past a 32-byte boundary
    size_t       extra_alloc   = 0;      // get_alloc_size adds this many bytes (0: no slot)
    int          fail_after    = -1;     // allocations after this many successful ones fail (-1: never)
    bool         has_memset    = true;
    bool         has_2d        = false;  // set_tensor_2d / get_tensor_2d
    bool         has_n         = false;  // set_tensor_n / get_tensor_n
    bool         has_reset     = false;
    bool         is_host       = false;
    int          init_fail_at  = -1;     // init_tensor fails on this call index (-1: no init_tensor slot)
};

struct fake_2d_call {
    size_t offset, size, n_copies, stride_tensor, stride_data;
};

struct fake_counts {
    int alloc = 0, alloc_failed = 0, free = 0;
    int set = 0, get = 0, memset = 0, set_2d = 0, get_2d = 0, set_n = 0, get_n = 0;
    int clear = 0, reset = 0, init_tensor = 0;
    std::vector<fake_2d_call> calls_2d;
    std::vector<std::vector<const nabla_tensor *>> calls_n;   // tensors of each n-piece call
    std::vector<std::vector<size_t>> calls_n_offsets;
    std::vector<long> seq_n;   // process-wide sequence number of each n-piece call, for ordering
};

class fake_buft {
public:
    explicit fake_buft(const fake_buft_config & config);
    fake_buft(const fake_buft &) = delete;
    fake_buft & operator=(const fake_buft &) = delete;
    nabla_backend_buffer_type_t get() { return &buft_; }
    const fake_buft_config & config() const { return config_; }

    fake_counts counts;
    int live_buffers = 0;

private:
    fake_buft_config config_;
    nabla_backend_buffer_type buft_;   // its context points back at this object
};

} // namespace tarn_test
