// The two-GPU all-reduce kernels on two emulated devices against the CPU's sum. Each device's
// tensor, staging and the arrival cells are host memory both see, as the mapped host buffers are;
// the two devices' launches run at once on two host threads (nabla_emu::run_together), each grid's
// blocks one at a time in the schedule's order, so that block b of one device spins on its arrival
// cell while block b of the other publishes and raises it. The exchange kernel runs the entry's
// chunks, slots and sequences for the call's plan; the copy-engine path's add kernel runs on each
// device over its own values and the peer's wire values. Both devices must end with the same bytes,
// equal to the CPU's ADD of the two tensors (within BF16's rounding where F32 travels as BF16).
#include "base/nabla-impl.h"
#include "family-test.h"
#include "allreduce/cuda-allreduce-kernels.h"
#include "allreduce/cuda-allreduce-plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

struct ar_case {
    const char * name;
    nabla_type type;
    int64_t ne;
    bool bf16_wire;   // the settings let F32 travel as BF16
    nabla_cuda_ar_transport transport;
    int64_t chunks;
};

// What both devices hold after the call, and the CPU's sum of their inputs in the node.
struct ar_setup {
    ctx_ptr ctx;
    nabla_tensor * in[2];
    nabla_tensor * sum;
};

ar_setup setup_of(const ar_case & r, unsigned seed) {
    ar_setup s = {make_ctx(16), {}, nullptr};
    std::mt19937 rng(seed);
    for (int i = 0; i < 2; ++i) {
        s.in[i] = nabla_new_tensor_1d(s.ctx.get(), r.type, r.ne);
        tarn_test::fill_uniform(s.in[i], rng);
    }
    s.sum = nabla_add(s.ctx.get(), s.in[0], s.in[1]);
    return s;
}

// Each device's result equal to the other's byte for byte and to the CPU's sum within rel.
void expect_sums(const ar_setup & s, const std::vector<std::vector<uint8_t>> & dev, float rel) {
    const size_t nbytes = nabla_nbytes(s.sum);
    ASSERT_EQ(dev[0].size(), nbytes);
    EXPECT_EQ(std::memcmp(dev[0].data(), dev[1].data(), nbytes), 0) << "the two devices hold different sums";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        tarn_test::expect_close(s.sum, dev[(size_t) i].data(), rel);
    }
}

float tolerance(const ar_case & r) { return r.transport == nabla_cuda_ar_transport::f32_as_bf16 ? 1.0f / 64 : 0.0f; }

// 1004 F32 values on a BF16 wire: 125 groups of 8 and a tail of 4 in block 0. 262,144 + 1,004 F32
// values: two chunks over both slots. F16 and BF16 of 2,000: groups over all 8 blocks.
const std::vector<ar_case> & ar_cases() {
    using T = nabla_cuda_ar_transport;
    static const std::vector<ar_case> c = {
        {"f32", NABLA_TYPE_F32, 1000, false, T::f32, 1},
        {"f32 in two chunks", NABLA_TYPE_F32, 262144 + 1004, false, T::f32, 2},
        {"f32 as bf16, a tail", NABLA_TYPE_F32, 1004, true, T::f32_as_bf16, 1},
        {"f16", NABLA_TYPE_F16, 2000, false, T::f16, 1},
        {"bf16", NABLA_TYPE_BF16, 2000, false, T::bf16, 1},
    };
    return c;
}

// The chunked exchange: the entry's chunks, each on the next slot with its sequence, both devices'
// kernels at once; the arrival cells live across the calls of the test as the pipeline's do.
TEST(CudaEmuAllReduce, ExchangeKernel) {
    std::vector<int> ring(NABLA_CUDA_AR_RING_BYTES / sizeof(int), 0);
    uint64_t slot_counter = 0;
    int n = 0;
    for (const ar_case & r : ar_cases()) {
        SCOPED_TRACE(r.name);
        ar_setup s = setup_of(r, 61 + (unsigned) n);
        const size_t nbytes = nabla_nbytes(s.in[0]);
        nabla_cuda_ar_settings st;
        st.copy_threshold = 0;
        st.bf16_threshold = r.bf16_wire ? 1 : 0;
        const nabla_cuda_ar_call_plan plan = nabla_cuda_ar_plan_call(st, r.type, r.ne, nbytes);
        ASSERT_FALSE(plan.use_copy);
        EXPECT_EQ((int) plan.transport, (int) r.transport);
        EXPECT_EQ(plan.n_chunks, r.chunks);
        const size_t input_size = nabla_type_size(r.type);
        std::vector<std::vector<uint8_t>> stage(2, std::vector<uint8_t>(2 * NABLA_CUDA_AR_BUF_BYTES));
        std::vector<nabla_cuda_ar_slot> slots;
        for (int64_t c = 0; c < plan.n_chunks; ++c) {
            slots.push_back(nabla_cuda_ar_next_slot(slot_counter));
        }
        std::vector<std::vector<uint8_t>> dev(2);
        uint8_t unused = 0;   // the results are the devices' own buffers
        emu_test::emulate(&unused, 1,
                          [&] {
                              for (int i = 0; i < 2; ++i) {
                                  const uint8_t * d = (const uint8_t *) s.in[i]->data;
                                  dev[(size_t) i].assign(d, d + nbytes);
                              }
                              std::vector<std::function<void()>> hosts;
                              for (int i = 0; i < 2; ++i) {
                                  hosts.push_back([&, i] {
                                      const int q = 1 - i;
                                      const int cell = NABLA_CUDA_AR_CELL_BYTES / (int) sizeof(int);
                                      for (int64_t c = 0, k = 0; c < r.ne; c += plan.chunk_elems, ++k) {
                                          const nabla_cuda_ar_slot & sl = slots[(size_t) k];
                                          nabla_cuda_ar_kernel_args a;
                                          a.data = dev[(size_t) i].data() + c * (int64_t) input_size;
                                          a.own_stage = stage[(size_t) i].data() + sl.slot * NABLA_CUDA_AR_BUF_BYTES;
                                          a.peer_stage = stage[(size_t) q].data() + sl.slot * NABLA_CUDA_AR_BUF_BYTES;
                                          a.n = (int) std::min(plan.chunk_elems, r.ne - c);
                                          a.own_cell = ring.data() + (sl.slot * 2 + i) * cell;
                                          a.peer_cell = ring.data() + (sl.slot * 2 + q) * cell;
                                          a.sequence = sl.sequence;
                                          nabla_cuda_ar_launch_kernel(plan.transport,
                                                                      dim3(NABLA_CUDA_AR_KERNEL_BLOCKS, 1, 1),
                                                                      dim3(NABLA_CUDA_AR_THREADS, 1, 1), a, nullptr);
                                      }
                                  });
                              }
                              nabla_emu::run_together(hosts);
                          },
                          {emu_test::all_schedules()[(size_t) n++ % 3]});
        tarn_test::cpu_compute(s.ctx.get(), s.sum);
        expect_sums(s, dev, tolerance(r));
    }
}

// The copy-engine path's add: each device adds the peer's wire values (copied to it) to its own.
TEST(CudaEmuAllReduce, AddKernel) {
    int n = 0;
    for (const ar_case & r : ar_cases()) {
        SCOPED_TRACE(r.name);
        ar_setup s = setup_of(r, 71 + (unsigned) n);
        const size_t nbytes = nabla_nbytes(s.in[0]);
        const bool bf16 = r.transport == nabla_cuda_ar_transport::f32_as_bf16;
        // the wire: the tensor itself, or its BF16 rounding
        std::vector<std::vector<uint8_t>> wire(2);
        for (int i = 0; i < 2; ++i) {
            const uint8_t * d = (const uint8_t *) s.in[i]->data;
            if (!bf16) {
                wire[(size_t) i].assign(d, d + nbytes);
                continue;
            }
            wire[(size_t) i].resize((size_t) r.ne * sizeof(nabla_bf16_t));
            for (int64_t k = 0; k < r.ne; ++k) {
                ((nabla_bf16_t *) wire[(size_t) i].data())[k] = nabla_fp32_to_bf16(((const float *) d)[k]);
            }
        }
        std::vector<std::vector<uint8_t>> dev(2);
        uint8_t unused = 0;
        emu_test::emulate(&unused, 1,
                          [&] {
                              for (int i = 0; i < 2; ++i) {
                                  const uint8_t * d = (const uint8_t *) s.in[i]->data;
                                  dev[(size_t) i].assign(d, d + nbytes);
                                  nabla_cuda_ar_add_args a;
                                  a.dst = dev[(size_t) i].data();
                                  a.src = wire[(size_t) (1 - i)].data();
                                  a.n = (int) r.ne;
                                  nabla_cuda_ar_launch_add(r.transport,
                                                           dim3((unsigned) nabla_cuda_ar_add_blocks(r.ne), 1, 1),
                                                           dim3(NABLA_CUDA_AR_THREADS, 1, 1), a, nullptr);
                              }
                          },
                          {emu_test::all_schedules()[(size_t) n++ % 3]});
        tarn_test::cpu_compute(s.ctx.get(), s.sum);
        expect_sums(s, dev, tolerance(r));
    }
}

}   // namespace
