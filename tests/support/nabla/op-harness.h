#pragma once
// Test harness for CPU operations.
//
// - op_ctx: a tensor pool over memory the test owns, so the data of every tensor can be saved and
//   restored between runs (and compared as a whole: a write outside the node shows up).
// - view(): tensors with arbitrary byte strides over a base filled with a marker byte, so gaps
//   between elements can be checked for stray writes.
// - run_graph(): computes one node through the CPU backend's planner and thread team on n
//   threads, with the work buffer exactly as large as the plan asks, ending at an inaccessible
//   guard page. run_direct(): calls a forward function for ith = 0 .. n-1 in turn with hand-made
//   compute parameters (deterministic; only for operations without barriers).
// - expect_thread_invariant(): runs a node on 1, 3 and 16 threads from the same data and checks
//   that the whole pool ends identical.
// - aborts_with() / aborts_containing(): death tests on the fatal report's text.
#include "nabla.h"
#include "nabla-cpu.h"
#include "cpu/vec/nabla-cpu-impl.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {

// size bytes whose end touches a PROT_NONE page: reading or writing past the end faults.
class guarded_buffer {
  public:
    explicit guarded_buffer(size_t size);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer &)             = delete;
    guarded_buffer & operator=(const guarded_buffer &) = delete;

    void * data() const { return size_ ? data_ : nullptr; }
    size_t size() const { return size_; }

  private:
    void * map_      = nullptr;
    size_t map_size_ = 0;
    void * data_     = nullptr;
    size_t size_     = 0;
};

// Byte that view() writes into the base of a strided view: bytes no operation should touch.
constexpr uint8_t k_gap_byte = 0xA5;

class op_ctx {
  public:
    explicit op_ctx(size_t mem_size = 32u << 20);
    ~op_ctx();
    op_ctx(const op_ctx &)             = delete;
    op_ctx & operator=(const op_ctx &) = delete;

    nabla_context * ctx() const { return ctx_; }
    const void *    mem() const { return mem_; }

    // Dense tensor, zero-filled; ne has 1 to 4 extents.
    nabla_tensor * tensor(nabla_type type, std::vector<int64_t> ne);
    // Tensor with byte strides nb (4 values, nb[0] included) over a fresh base filled with
    // k_gap_byte. For block types nb[0] is the stride between blocks.
    nabla_tensor * view(nabla_type type, std::vector<int64_t> ne, std::vector<size_t> nb);
    // Rows of ne[0] elements followed by pad unused elements; planes and batches dense over rows.
    nabla_tensor * padded(nabla_type type, std::vector<int64_t> ne, int64_t pad = 3);
    // Turns dst into a node: op, sources and op_params words (others zero).
    nabla_tensor * node(nabla_tensor * dst, nabla_op op, std::vector<nabla_tensor *> srcs,
                        std::vector<int32_t> params = {});

    // Data of the whole pool. Take a snapshot only after the last tensor was made.
    std::vector<uint8_t> save() const;
    void restore(const std::vector<uint8_t> & mem);

  private:
    void *          mem_      = nullptr;
    size_t          mem_size_ = 0;
    nabla_context * ctx_      = nullptr;
};

// Element (or block) access in logical order (i0 fastest). Quantized types are read through
// their dequantizer and written through their reference quantizer, one row at a time.
std::vector<float>   read_f32(const nabla_tensor * t);
void                 write_f32(nabla_tensor * t, const std::vector<float> & v);
// Raw bytes of every element (or block) in logical order.
std::vector<uint8_t> read_bytes(const nabla_tensor * t);
void                 write_bytes(nabla_tensor * t, const std::vector<uint8_t> & v);
// Uniform random values in [lo, hi), stored in the tensor's type (i32: truncated).
void                 fill_random(nabla_tensor * t, uint64_t seed, float lo = -1.0f, float hi = 1.0f);
// Whether every byte of the pool region of t's base outside t's elements still holds k_gap_byte.
bool                 gaps_untouched(const nabla_tensor * t);

using forward_fn = void (*)(const struct nabla_compute_params *, struct nabla_tensor *);

// Computes node (and any not-yet-computed node it depends on) through nabla_graph_plan /
// nabla_graph_compute on n_threads; the plan's work buffer sits right before a guard page.
// Returns the plan's work size.
size_t run_graph(nabla_tensor * node, int n_threads, bool use_ref = false);
// Work size the plan gives a graph of node on n_threads.
size_t plan_work_size(nabla_tensor * node, int n_threads);
// Calls fn for ith = 0 .. n_threads-1 in turn. wsize = SIZE_MAX takes the plan's work size for
// n_threads; the buffer ends at a guard page.
void   run_direct(forward_fn fn, nabla_tensor * node, int n_threads, size_t wsize = SIZE_MAX);

// Restores the pool, runs run(n) for n = 1, 3 and 16, and expects identical pool contents after
// each; the pool holds the result afterwards.
void expect_thread_invariant(op_ctx & oc, const std::function<void(int)> & run);

// Runs fn in a child process (forked: the child must not start an OpenMP team once the parent
// has used one, so use run_direct or a one-thread run_graph there); true when it aborted with a fatal report "path:line: message" as
// its last line.
::testing::AssertionResult aborts_with(const std::function<void()> & fn, const std::string & message);
// True when fn aborted and its standard error contains text.
::testing::AssertionResult aborts_containing(const std::function<void()> & fn, const std::string & text);

// Bits of a float / a float of bits.
uint32_t f32_bits(float f);
float    bits_f32(uint32_t u);

} // namespace tarn_test
