// The emulator itself: barriers, warp collectives, shared memory, atomics, block order, flush-to-zero
// and the integer intrinsics against host models, under every schedule; cooperative launches (the
// grid-wide sync, every block's own shared memory, the resident limit); and small kernels with a
// planted fault of each kind (an index off by one, a missing barrier between a shared write and
// another thread's read, a shuffle from a lane outside its mask, a shared-memory overrun, a barrier
// that part of the block skips), each of which must fail.
#include "emu-device.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nabla_emu::order;

const nabla_emu::schedule schedules[] = {{order::forward, 1}, {order::reverse, 1}, {order::shuffled, 7}};

std::string all_failures() {
    std::string s;
    for (const std::string & f : nabla_emu::take_failures()) {
        s += f + "\n";
    }
    return s;
}

// ---- kernels --------------------------------------------------------------------------------------

// Block sum through shuffles and a 32-float shared array, written back by thread 0.
__global__ void block_sum(const float * x, float * out, int n) {
    __shared__ float warps[32];
    const int t = threadIdx.x, lane = t % 32, warp = t / 32;
    float v = 0.0f;
    for (int i = blockIdx.x * blockDim.x + t; i < n; i += gridDim.x * blockDim.x) {
        v += x[i];
    }
    for (int o = 16; o > 0; o >>= 1) {
        v += __shfl_xor_sync(0xffffffffu, v, o);
    }
    if (lane == 0) {
        warps[warp] = v;
    }
    __syncthreads();
    if (warp == 0) {
        v = lane < (int) blockDim.x / 32 ? warps[lane] : 0.0f;
        for (int o = 16; o > 0; o >>= 1) {
            v += __shfl_down_sync(0xffffffffu, v, o);
        }
        if (lane == 0) {
            out[blockIdx.x] = v;
        }
    }
}

// Every collective once, each lane writing its results to out[lane * 16 + k].
__global__ void collectives(const int * in, unsigned * out, int width) {
    const int lane = threadIdx.x;
    const int v = in[lane];
    unsigned * o = out + lane * 16;
    o[0] = (unsigned) __shfl_sync(0xffffffffu, v, v & 31, width);
    o[1] = (unsigned) __shfl_up_sync(0xffffffffu, v, 3, width);
    o[2] = (unsigned) __shfl_down_sync(0xffffffffu, v, 5, width);
    o[3] = (unsigned) __shfl_xor_sync(0xffffffffu, v, 6, width);
    o[4] = __ballot_sync(0xffffffffu, v & 1);
    o[5] = (unsigned) __any_sync(0xffffffffu, v == 7);
    o[6] = (unsigned) __all_sync(0xffffffffu, v >= 0);
    o[7] = __match_any_sync(0xffffffffu, v % 5);
    o[8] = __reduce_add_sync(0xffffffffu, (unsigned) v);
    o[9] = (unsigned) __reduce_min_sync(0xffffffffu, v - 40);
    o[10] = __reduce_max_sync(0xffffffffu, (unsigned) v);
    o[11] = __reduce_or_sync(0xffffffffu, (unsigned) v);
    o[12] = __reduce_xor_sync(0xffffffffu, (unsigned) v);
    o[13] = __reduce_and_sync(0xffffffffu, (unsigned) v | 0x100u);
    // the low half shuffles among itself only
    if (lane < 16) {
        o[14] = (unsigned) __shfl_xor_sync(0x0000ffffu, v, 1);
    } else {
        o[14] = (unsigned) __shfl_down_sync(0xffff0000u, v, 1);
    }
    __syncwarp();
    o[15] = __activemask();
}

__global__ void barrier_votes(const int * in, int * out) {
    const int t = threadIdx.x + blockDim.x * threadIdx.y;
    const int c = __syncthreads_count(in[t] > 0);
    const int a = __syncthreads_and(in[t] > 0);
    const int o = __syncthreads_or(in[t] > 3);
    out[t * 3 + 0] = c;
    out[t * 3 + 1] = a;
    out[t * 3 + 2] = o;
}

__global__ void atomics(unsigned * counter, float * sum, int * maxv, unsigned * order_out) {
    const unsigned b = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    atomicAdd(sum, 1.0f);
    atomicMax(maxv, (int) (threadIdx.x * 3 + b));
    if (threadIdx.x == 0) {
        order_out[atomicAdd(counter, 1u)] = b;
    }
}

// Dynamic shared memory: every thread writes its word, reads its neighbour's after the barrier.
__global__ void dynamic_neighbours(int * out) {
    NABLA_EMU_DYNAMIC_SHARED(int, s);
    const int t = threadIdx.x, n = blockDim.x;
    s[t] = t * 10;
    __syncthreads();
    out[t] = s[(t + 1) % n];
}

__global__ void multiply(const float * a, const float * b, float * c) {
    c[threadIdx.x] = a[threadIdx.x] * b[threadIdx.x];
}

__global__ void intrinsics(const unsigned * a, const unsigned * b, unsigned * out) {
    const int t = threadIdx.x;
    const unsigned x = a[t], y = b[t];
    unsigned * o = out + t * 8;
    o[0] = __byte_perm(x, y, y & 0x7777u);
    o[1] = __funnelshift_l(x, y, y);
    o[2] = __funnelshift_r(x, y, y);
    o[3] = (unsigned) __dp4a((int) x, (int) y, 7);
    o[4] = __dp4a(x, y, 7u);
    o[5] = (unsigned) __popc(x) | (unsigned) __clz((int) y) << 8 | (unsigned) __ffs((int) x) << 16;
    o[6] = __brev(x);
    o[7] = __umulhi(x, y);
}

// ---- planted faults -------------------------------------------------------------------------------

// An index off by one: each element is taken from its right-hand neighbour.
__global__ void copy_off_by_one(const float * x, float * y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        y[i] = x[i + 1 < n ? i + 1 : i];
    }
}
__global__ void copy_right(const float * x, float * y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        y[i] = x[i];
    }
}

// A missing barrier between the shared write and another thread's read.
template <bool barrier> __global__ void neighbour_sum(const float * x, float * y) {
    __shared__ float s[128];
    const int t = threadIdx.x, at = blockIdx.x * blockDim.x;
    s[t] = x[at + t];
    if (barrier) {
        __syncthreads();
    }
    y[at + t] = s[t] + s[(t + 1) % blockDim.x];
}

// Steps of a block gather: each warp puts its value in its slot, warp 0 adds the slots up, and the
// second barrier keeps a warp from putting its next value there before warp 0 has read it.
template <bool second_barrier> __global__ void warp_zero_gathers(const float * x, float * y, int steps) {
    __shared__ float slot[32];
    const int lane = threadIdx.x % 32, warp = threadIdx.x / 32, n_warps = blockDim.x / 32;
    float acc = 0.0f;
    for (int i = 0; i < steps; ++i) {
        if (lane == 0) {
            slot[warp] = x[(blockIdx.x * steps + i) * n_warps + warp];
        }
        __syncthreads();
        if (warp == 0) {
            float v = lane < n_warps ? slot[lane] : 0.0f;
            for (int o = 16; o > 0; o >>= 1) {
                v += __shfl_xor_sync(0xffffffffu, v, o);
            }
            acc += v;
        }
        if (second_barrier) {
            __syncthreads();
        }
    }
    if (threadIdx.x == 0) {
        y[blockIdx.x] = acc;
    }
}

// A shuffle from a lane outside its mask: the low half asks the high half.
__global__ void shuffle_outside_mask(const float * x, float * y) {
    const int lane = threadIdx.x;
    if (lane < 16) {
        y[lane] = __shfl_sync(0x0000ffffu, x[lane], lane + 16);
    }
}

// A full-warp shuffle that half the warp never reaches.
__global__ void shuffle_half_warp(const float * x, float * y) {
    const int lane = threadIdx.x;
    if (lane < 16) {
        y[lane] = __shfl_xor_sync(0xffffffffu, x[lane], 1);
    }
}

// A write one word past the launch's dynamic shared memory.
__global__ void shared_overrun(float * y) {
    NABLA_EMU_DYNAMIC_SHARED(float, s);
    const int t = threadIdx.x;
    s[t + 1] = (float) t;
    __syncthreads();
    y[t] = s[t];
}

// A barrier inside a branch that part of the block skips.
__global__ void barrier_in_branch(const float * x, float * y) {
    __shared__ float s[64];
    const int t = threadIdx.x;
    s[t] = x[t];
    if (t < 32) {
        __syncthreads();
    }
    y[t] = s[63 - t];
}

// Two rounds in which every thread writes its word of a global array, the grid meets, and every
// thread reads the same word of the next block; with_sync false is the planted fault (no grid sync,
// so a block reads a word its neighbour has not written yet).
template <bool with_sync> __global__ void grid_exchange(int * slots, int * out) {
    const int t = threadIdx.x, n = blockDim.x, b = blockIdx.x;
    const int next = (b + 1) % (int) gridDim.x;
    for (int round = 0; round < 2; ++round) {
        slots[b * n + t] = round * 100000 + b * 1000 + t;
        if (with_sync) {
            cooperative_groups::this_grid().sync();
        }
        out[(round * gridDim.x + b) * n + t] = slots[next * n + t];
        if (with_sync) {
            cooperative_groups::this_grid().sync();
        }
    }
}

// Each block's static and dynamic shared memory across a grid sync, while the other blocks write
// theirs.
__global__ void shared_across_grid_sync(int * out) {
    __shared__ int tag[64];
    NABLA_EMU_DYNAMIC_SHARED(int, dyn);
    const int t = threadIdx.x, b = blockIdx.x;
    tag[t] = b * 64 + t;
    dyn[t] = -(b * 64 + t);
    cooperative_groups::this_grid().sync();
    out[(b * 64 + t) * 2] = tag[63 - t];
    out[(b * 64 + t) * 2 + 1] = dyn[63 - t];
}

// ---- tests ----------------------------------------------------------------------------------------

TEST(CudaEmu, BlockSumUnderEverySchedule) {
    std::vector<float> x(1000);
    std::mt19937 rng(3);
    for (float & v : x) {
        v = (float) (rng() % 17) - 8.0f;
    }
    for (const nabla_emu::schedule & s : schedules) {
        SCOPED_TRACE(nabla_emu::order_name(s.ord));
        nabla_emu::set_schedule(s);
        std::vector<float> out(3, -1.0f);
        ASSERT_TRUE(nabla_emu::launch(block_sum, dim3(3), dim3(256), 0, x.data(), out.data(), (int) x.size()))
            << all_failures();
        const float got = out[0] + out[1] + out[2];
        EXPECT_EQ(got, std::accumulate(x.begin(), x.end(), 0.0f));
    }
    nabla_emu::set_schedule({});
}

TEST(CudaEmu, WarpCollectivesMatchTheirDefinitions) {
    std::vector<int> in(32);
    for (int i = 0; i < 32; ++i) {
        in[i] = (i * 7 + 3) % 19;
    }
    for (int width : {32, 16, 8}) {
        for (const nabla_emu::schedule & s : schedules) {
            SCOPED_TRACE(std::string(nabla_emu::order_name(s.ord)) + " width " + std::to_string(width));
            nabla_emu::set_schedule(s);
            std::vector<unsigned> out(32 * 16);
            ASSERT_TRUE(nabla_emu::launch(collectives, dim3(1), dim3(32), 0, in.data(), out.data(), width))
                << all_failures();
            unsigned ballot = 0, match[5] = {}, sum = 0, mx = 0, any_or = 0, x = 0, a = 0xffffffffu;
            int mn = INT32_MAX;
            for (int l = 0; l < 32; ++l) {
                ballot |= (unsigned) (in[l] & 1) << l;
                match[in[l] % 5] |= 1u << l;
                sum += (unsigned) in[l];
                mx = std::max(mx, (unsigned) in[l]);
                mn = std::min(mn, in[l] - 40);
                any_or |= (unsigned) in[l];
                x ^= (unsigned) in[l];
                a &= (unsigned) in[l] | 0x100u;
            }
            for (int l = 0; l < 32; ++l) {
                const unsigned * o = out.data() + l * 16;
                const int base = l / width * width;
                EXPECT_EQ(o[0], (unsigned) in[base + (in[l] & 31) % width]) << l;
                EXPECT_EQ(o[1], (unsigned) in[l - 3 >= base ? l - 3 : l]) << l;
                EXPECT_EQ(o[2], (unsigned) in[l + 5 < base + width ? l + 5 : l]) << l;
                EXPECT_EQ(o[3], (unsigned) in[(l ^ 6) < base + width ? l ^ 6 : l]) << l;
                EXPECT_EQ(o[4], ballot);
                EXPECT_EQ(o[5], 1u);
                EXPECT_EQ(o[6], 1u);
                EXPECT_EQ(o[7], match[in[l] % 5]);
                EXPECT_EQ(o[8], sum);
                EXPECT_EQ((int) o[9], mn);
                EXPECT_EQ(o[10], mx);
                EXPECT_EQ(o[11], any_or);
                EXPECT_EQ(o[12], x);
                EXPECT_EQ(o[13], a);
                EXPECT_EQ(o[14], (unsigned) (l < 16 ? in[l ^ 1] : in[l + 1 < 32 ? l + 1 : l])) << l;
                // lanes do not run in lockstep: those that went on to exit are no longer active
                EXPECT_NE(o[15] & (1u << l), 0u);
            }
        }
    }
    nabla_emu::set_schedule({});
}

TEST(CudaEmu, BarrierCountsAndVotes) {
    std::vector<int> in(96, 1);
    in[5] = 0;
    in[70] = 9;
    std::vector<int> out(96 * 3);
    ASSERT_TRUE(nabla_emu::launch(barrier_votes, dim3(1), dim3(32, 3), 0, in.data(), out.data())) << all_failures();
    for (int t = 0; t < 96; ++t) {
        EXPECT_EQ(out[t * 3 + 0], 95);
        EXPECT_EQ(out[t * 3 + 1], 0);
        EXPECT_EQ(out[t * 3 + 2], 1);
    }
}

TEST(CudaEmu, BlockOrdersAndAtomics) {
    const dim3 grid(3, 2, 2);
    std::vector<std::vector<unsigned>> orders;
    for (const nabla_emu::schedule & s : schedules) {
        nabla_emu::set_schedule(s);
        unsigned counter = 0;
        float sum = 0.0f;
        int maxv = -1;
        std::vector<unsigned> seen(12, 99);
        ASSERT_TRUE(nabla_emu::launch(atomics, grid, dim3(64), 0, &counter, &sum, &maxv, seen.data()))
            << all_failures();
        EXPECT_EQ(counter, 12u);
        EXPECT_EQ(sum, 12.0f * 64.0f);
        EXPECT_EQ(maxv, 63 * 3 + 11);
        std::vector<unsigned> sorted = seen;
        std::sort(sorted.begin(), sorted.end());
        for (unsigned i = 0; i < 12; ++i) {
            EXPECT_EQ(sorted[i], i);
        }
        orders.push_back(seen);
    }
    nabla_emu::set_schedule({});
    for (unsigned i = 0; i < 12; ++i) {
        EXPECT_EQ(orders[0][i], i);
        EXPECT_EQ(orders[1][i], 11 - i);
    }
    EXPECT_NE(orders[2], orders[0]);
    EXPECT_NE(orders[2], orders[1]);
}

TEST(CudaEmu, DynamicSharedMemory) {
    for (const nabla_emu::schedule & s : schedules) {
        nabla_emu::set_schedule(s);
        std::vector<int> out(48);
        ASSERT_TRUE(nabla_emu::launch(dynamic_neighbours, dim3(2), dim3(48), 48 * sizeof(int), out.data()))
            << all_failures();
        for (int t = 0; t < 48; ++t) {
            EXPECT_EQ(out[t], (t + 1) % 48 * 10);
        }
    }
    nabla_emu::set_schedule({});
}

// NABLA_EMU_LAUNCH_LOG: one line a launch naming the kernel (demangled), the program and the running
// test; nothing once the variable is unset. The collector's own log (if it set one) is restored.
TEST(CudaEmu, LaunchLogNamesKernelProgramAndTest) {
    const char * outer = std::getenv("NABLA_EMU_LAUNCH_LOG");
    const std::string saved = outer != nullptr ? outer : "";
    const std::string path = ::testing::TempDir() + "emu-launch-log-" + std::to_string(getpid()) + ".tsv";
    std::remove(path.c_str());
    std::vector<float> x(64, 1.0f), out(1);
    std::vector<int> neighbours(48);
    setenv("NABLA_EMU_LAUNCH_LOG", path.c_str(), 1);
    ASSERT_TRUE(nabla_emu::launch(block_sum, dim3(1), dim3(64), 0, x.data(), out.data(), (int) x.size()));
    ASSERT_TRUE(nabla_emu::launch(dynamic_neighbours, dim3(2), dim3(48), 48 * sizeof(int), neighbours.data()));
    ASSERT_TRUE(nabla_emu::launch(block_sum, dim3(1), dim3(64), 0, x.data(), out.data(), (int) x.size()));
    unsetenv("NABLA_EMU_LAUNCH_LOG");
    ASSERT_TRUE(nabla_emu::launch(block_sum, dim3(1), dim3(64), 0, x.data(), out.data(), (int) x.size()));
    if (outer != nullptr) {
        setenv("NABLA_EMU_LAUNCH_LOG", saved.c_str(), 1);
    }
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    std::remove(path.c_str());
    const std::string tail = "\ttest-cuda-emu-core\tCudaEmu.LaunchLogNamesKernelProgramAndTest\n";
    EXPECT_EQ(text.str(), "(anonymous namespace)::block_sum(float const*, float*, int)" + tail +
                              "(anonymous namespace)::dynamic_neighbours(int*)" + tail +
                              "(anonymous namespace)::block_sum(float const*, float*, int)" + tail);
}

TEST(CudaEmu, FlushToZeroUnits) {
    std::vector<float> a(32, 1e-20f), b(32, 1e-20f), c(32, -1.0f);
    a[1] = 1e-38f;   // a subnormal input
    b[1] = 1.0f;
    nabla_emu::launch_config cfg;
    cfg.grid = dim3(1);
    cfg.block = dim3(32);
    ASSERT_TRUE(nabla_emu::launch(multiply, cfg, a.data(), b.data(), c.data()));
    EXPECT_GT(c[0], 0.0f);   // 1e-40, a subnormal result
    EXPECT_EQ(c[1], 1e-38f);
    cfg.ftz = true;
    ASSERT_TRUE(nabla_emu::launch(multiply, cfg, a.data(), b.data(), c.data()));
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[1], 0.0f);
    EXPECT_EQ(1e-38f * 1.0f, 1e-38f);   // and the host's own mode is back
}

TEST(CudaEmu, IntegerIntrinsics) {
    std::mt19937 rng(11);
    std::vector<unsigned> a(64), b(64), out(64 * 8);
    for (int i = 0; i < 64; ++i) {
        a[i] = rng();
        b[i] = rng();
    }
    a[0] = 0;
    b[0] = 0;
    ASSERT_TRUE(nabla_emu::launch(intrinsics, dim3(1), dim3(64), 0, a.data(), b.data(), out.data()));
    for (int i = 0; i < 64; ++i) {
        const unsigned x = a[i], y = b[i];
        const unsigned * o = out.data() + i * 8;
        const uint8_t bytes[8] = {(uint8_t) x, (uint8_t) (x >> 8), (uint8_t) (x >> 16), (uint8_t) (x >> 24),
                                  (uint8_t) y, (uint8_t) (y >> 8), (uint8_t) (y >> 16), (uint8_t) (y >> 24)};
        const unsigned sel = y & 0x7777u;
        unsigned perm = 0;
        for (int k = 0; k < 4; ++k) {
            perm |= (unsigned) bytes[(sel >> (4 * k)) & 7] << (8 * k);
        }
        EXPECT_EQ(o[0], perm);
        const unsigned sh = y & 31;
        EXPECT_EQ(o[1], sh == 0 ? y : (y << sh) | (x >> (32 - sh)));
        EXPECT_EQ(o[2], sh == 0 ? x : (x >> sh) | (y << (32 - sh)));
        int sd = 7;
        unsigned ud = 7;
        for (int k = 0; k < 4; ++k) {
            sd += (int8_t) bytes[k] * (int8_t) bytes[4 + k];
            ud += (unsigned) bytes[k] * bytes[4 + k];
        }
        EXPECT_EQ((int) o[3], sd);
        EXPECT_EQ(o[4], ud);
        const unsigned popc = (unsigned) std::bitset<32>(x).count();
        unsigned clz = 32;
        for (int k = 31; k >= 0; --k) {
            if ((y >> k) & 1u) {
                clz = 31 - k;
                break;
            }
        }
        unsigned ffs = 0;
        for (int k = 0; k < 32; ++k) {
            if ((x >> k) & 1u) {
                ffs = k + 1;
                break;
            }
        }
        EXPECT_EQ(o[5], popc | clz << 8 | ffs << 16);
        unsigned rev = 0;
        for (int k = 0; k < 32; ++k) {
            rev |= ((x >> k) & 1u) << (31 - k);
        }
        EXPECT_EQ(o[6], rev);
        EXPECT_EQ(o[7], (unsigned) (((uint64_t) x * y) >> 32));
    }
}

// The planted faults: each kernel is checked the way the family tests check theirs.
TEST(CudaEmuPlantedFaults, IndexOffByOneDiffers) {
    std::vector<float> x(70), want(70), got(70);
    for (int i = 0; i < 70; ++i) {
        x[i] = (float) i;
    }
    ASSERT_TRUE(nabla_emu::launch(copy_right, dim3(3), dim3(32), 0, x.data(), want.data(), 70));
    ASSERT_TRUE(nabla_emu::launch(copy_off_by_one, dim3(3), dim3(32), 0, x.data(), got.data(), 70));
    EXPECT_EQ(want, x);
    EXPECT_NE(got, want);
}

// The thread order shows the missing barrier: some thread reads its neighbour's word before the
// neighbour writes it, and finds what the previous block left there (or the poison: clang puts every
// static shared variable in the poisoned section; g++ ignores the section of a template's static).
TEST(CudaEmuPlantedFaults, MissingBarrierReadsStaleSharedUnderEverySchedule) {
    const int n = 128, blocks = 3;
    std::vector<float> x(n * blocks), want(n * blocks);
    for (int i = 0; i < n * blocks; ++i) {
        x[i] = (float) i;
    }
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < n; ++i) {
            want[b * n + i] = x[b * n + i] + x[b * n + (i + 1) % n];
        }
    }
    for (const nabla_emu::schedule & s : schedules) {
        SCOPED_TRACE(nabla_emu::order_name(s.ord));
        nabla_emu::set_schedule(s);
        std::vector<float> with(n * blocks), without(n * blocks);
        ASSERT_TRUE(nabla_emu::launch(neighbour_sum<true>, dim3(blocks), dim3(n), 0, x.data(), with.data()));
        ASSERT_TRUE(nabla_emu::launch(neighbour_sum<false>, dim3(blocks), dim3(n), 0, x.data(), without.data()));
        EXPECT_EQ(with, want);
        EXPECT_NE(without, want);
    }
    nabla_emu::set_schedule({});
}

// A barrier that only keeps later warps from writing over what warp 0 still reads: warp by warp in
// index order, warp 0 has read before any other warp runs on, so only the last-first order shows it.
TEST(CudaEmuPlantedFaults, MissingBarrierAfterWarpZerosReadsShowsWithTheLastWarpFirst) {
    const int warps = 4, steps = 3, blocks = 2;
    std::vector<float> x(blocks * steps * warps), want(blocks, 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = (float) (i + 1);
        want[i / (steps * warps)] += x[i];
    }
    const nabla_emu::schedule all[] = {
        {order::forward, 1}, {order::reverse, 1}, {order::shuffled, 7}, {order::warps, 1}, {order::warps_reverse, 1}};
    for (const nabla_emu::schedule & s : all) {
        SCOPED_TRACE(nabla_emu::order_name(s.ord));
        nabla_emu::set_schedule(s);
        std::vector<float> with(blocks), without(blocks);
        ASSERT_TRUE(nabla_emu::launch(warp_zero_gathers<true>, dim3(blocks), dim3(32 * warps), 0, x.data(), with.data(),
                                      steps));
        ASSERT_TRUE(nabla_emu::launch(warp_zero_gathers<false>, dim3(blocks), dim3(32 * warps), 0, x.data(),
                                      without.data(), steps))
            << all_failures();
        EXPECT_EQ(with, want);
        if (s.ord == order::warps) {
            EXPECT_EQ(without, want) << "in index order warp 0 reads before any other warp runs on";
        }
        if (s.ord == order::warps_reverse) {
            EXPECT_NE(without, want);
        }
    }
    nabla_emu::set_schedule({});
}

TEST(CudaEmuPlantedFaults, ShuffleFromOutsideItsMaskFailsTheLaunch) {
    std::vector<float> x(32, 1.0f), y(32);
    EXPECT_FALSE(nabla_emu::launch(shuffle_outside_mask, dim3(2), dim3(32), 0, x.data(), y.data()));
    const std::string f = all_failures();
    EXPECT_NE(f.find("shuffle_outside_mask"), std::string::npos) << f;
    EXPECT_NE(f.find("block (0,0,0)"), std::string::npos) << f;
    EXPECT_NE(f.find("shuffles from lane 16, outside its mask 0xffff"), std::string::npos) << f;
}

TEST(CudaEmuPlantedFaults, CollectiveNamingALaneThatNeverArrivesFailsTheLaunch) {
    std::vector<float> x(32, 1.0f), y(32);
    EXPECT_FALSE(nabla_emu::launch(shuffle_half_warp, dim3(1), dim3(32), 0, x.data(), y.data()));
    const std::string f = all_failures();
    EXPECT_NE(f.find("shuffle_half_warp"), std::string::npos) << f;
    EXPECT_NE(f.find("never arrives: it is exited"), std::string::npos) << f;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EMU_TEST_ASAN 1
#endif

TEST(CudaEmuPlantedFaults, SharedMemoryOverrun) {
    std::vector<float> y(32);
#if defined(EMU_TEST_ASAN)
    // AddressSanitizer stops the program at the write past the allocation
    EXPECT_DEATH(nabla_emu::launch(shared_overrun, dim3(1), dim3(32), 32 * sizeof(float), y.data()),
                 "heap-buffer-overflow");
#else
    // the guard bytes after the allocation show the write
    EXPECT_FALSE(nabla_emu::launch(shared_overrun, dim3(1), dim3(32), 32 * sizeof(float), y.data()));
    const std::string f = all_failures();
    EXPECT_NE(f.find("wrote past the launch's 128 bytes of dynamic shared memory"), std::string::npos) << f;
    EXPECT_NE(f.find("shared_overrun"), std::string::npos) << f;
#endif
}

TEST(CudaEmuPlantedFaults, BarrierThatPartOfTheBlockSkipsFailsTheLaunch) {
    std::vector<float> x(64, 1.0f), y(64);
    EXPECT_FALSE(nabla_emu::launch(barrier_in_branch, dim3(2), dim3(64), 0, x.data(), y.data()));
    const std::string f = all_failures();
    EXPECT_NE(f.find("barrier_in_branch"), std::string::npos) << f;
    EXPECT_NE(f.find("is never reached by thread (32,0,0), which is exited"), std::string::npos) << f;
}

// The grid sync orders every block's writes before every other block's reads, in both rounds and
// under every schedule; without it some block reads its neighbour's word before it is written.
TEST(CudaEmuCooperative, GridSyncOrdersWritesOfEveryBlockBeforeReads) {
    const int blocks = 3, n = 64;
    std::vector<int> want(2 * blocks * n);
    for (int round = 0; round < 2; ++round) {
        for (int b = 0; b < blocks; ++b) {
            for (int t = 0; t < n; ++t) {
                want[(round * blocks + b) * n + t] = round * 100000 + (b + 1) % blocks * 1000 + t;
            }
        }
    }
    for (const nabla_emu::schedule & s : schedules) {
        SCOPED_TRACE(nabla_emu::order_name(s.ord));
        nabla_emu::set_schedule(s);
        for (bool with_sync : {true, false}) {
            std::vector<int> slots(blocks * n, -1), out(2 * blocks * n, -1);
            int * a = slots.data();
            int * o = out.data();
            void * args[] = {&a, &o};
            EXPECT_EQ(cudaLaunchCooperativeKernel(with_sync ? grid_exchange<true> : grid_exchange<false>, dim3(blocks),
                                                  dim3(n), args, 0, nullptr),
                      cudaSuccess);
            EXPECT_EQ(all_failures(), "");
            if (with_sync) {
                EXPECT_EQ(out, want);
            } else {
                EXPECT_NE(out, want);
            }
        }
    }
    nabla_emu::set_schedule({});
}

TEST(CudaEmuCooperative, SharedMemoryIsEveryBlocksOwn) {
    const int blocks = 4;
    for (const nabla_emu::schedule & s : schedules) {
        SCOPED_TRACE(nabla_emu::order_name(s.ord));
        nabla_emu::set_schedule(s);
        std::vector<int> out(blocks * 64 * 2, 0), want(blocks * 64 * 2);
        for (int b = 0; b < blocks; ++b) {
            for (int t = 0; t < 64; ++t) {
                want[(b * 64 + t) * 2] = b * 64 + 63 - t;
                want[(b * 64 + t) * 2 + 1] = -(b * 64 + 63 - t);
            }
        }
        nabla_emu::launch_config cfg;
        cfg.grid = dim3(blocks);
        cfg.block = dim3(64);
        cfg.shared_bytes = 64 * sizeof(int);
        cfg.cooperative = true;
        EXPECT_TRUE(nabla_emu::launch(shared_across_grid_sync, cfg, out.data())) << all_failures();
        EXPECT_EQ(out, want);
    }
    nabla_emu::set_schedule({});
}

// A device's behaviour is undefined there: the emulator fails the launch naming the kernel.
TEST(CudaEmuCooperative, GridSyncInANormalLaunchFailsTheLaunch) {
    std::vector<int> slots(64), out(128);
    EXPECT_FALSE(nabla_emu::launch(grid_exchange<true>, dim3(1), dim3(64), 0, slots.data(), out.data()));
    const std::string f = all_failures();
    EXPECT_NE(f.find("grid_exchange<true>"), std::string::npos) << f;
    EXPECT_NE(f.find("waits at a grid-wide sync in a launch that is not cooperative"), std::string::npos) << f;
}

// A cooperative grid must fit on the device at once: by threads or by shared memory a
// multiprocessor, on the emulated device's two.
TEST(CudaEmuCooperative, GridLargerThanResidentFails) {
    struct resident_case {
        const char * name;
        unsigned block;
        size_t shared;
        unsigned resident;
    };
    const resident_case cases[] = {
        {"1024 threads: one block a multiprocessor", 1024, 0, 2},
        {"256 threads: six", 256, 0, 12},
        {"60 KiB of shared memory: one", 64, 60 << 10, 2},
    };
    for (const resident_case & r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_emu::max_resident_blocks(dim3(r.block), r.shared), (int) r.resident);
        std::vector<int> slots((r.resident + 1) * r.block, -1), out(2 * (r.resident + 1) * r.block);
        int * a = slots.data();
        int * o = out.data();
        void * args[] = {&a, &o};
        EXPECT_EQ(
            cudaLaunchCooperativeKernel(grid_exchange<true>, dim3(r.resident), dim3(r.block), args, r.shared, nullptr),
            cudaSuccess);
        EXPECT_EQ(all_failures(), "");
        EXPECT_EQ(cudaLaunchCooperativeKernel(grid_exchange<true>, dim3(r.resident + 1), dim3(r.block), args, r.shared,
                                              nullptr),
                  cudaErrorCooperativeLaunchTooLarge);
        const std::string f = all_failures();
        EXPECT_NE(f.find("grid_exchange<true>"), std::string::npos) << f;
        EXPECT_NE(f.find("more than the " + std::to_string(r.resident) + " that can be resident"), std::string::npos)
            << f;
    }
}

}   // namespace
