// The recurrent kernels on the emulator against the CPU backend: the state-space convolution (short
// and long-token, with and without the fused bias and SiLU), the per-channel and grouped scans and
// the chunked scan's four kernels (its matrix products, cuBLAS's, computed on the host between
// them), the gated delta net's plain instances and its tensor-core kernel, WKV6, WKV7 (per-head and
// warp-row) and the gated linear attention, each with the backend's own plan and launcher; and the
// triangular solve (the small systems' kernel, and the larger systems' pointer arrays with a host
// stand-in for cuBLAS's solve). Every state-carrying node runs several steps in a row, each step's state
// input the state the kernel wrote in the step before, the outputs and the states compared at every
// step. The kernels that hold a token's or a chunk's inputs in shared memory run under the warps
// schedule too, and the grids of a block per head (or per sequence and head) include odd ones.
#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "family-test.h"
#include "mm-test.h"
#include "ops/recurrent/cuda-gdn-kernels.h"
#include "ops/recurrent/cuda-solve-tri.h"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-wkv-kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// An input of a node with the range its values are drawn from.
struct input {
    nabla_tensor * t;
    float lo, hi;
};

// Runs node over `steps` steps. Before each step the inputs are drawn anew; from the second step
// on, state (the state input) holds the first slot of the state region the emulated kernel wrote
// in the step before (state_at bytes into the node's data). Each step's output and state region,
// under every schedule, are compared with the CPU operator on the same inputs within rel.
void run_steps(nabla_context * c, nabla_tensor * node, nabla_tensor * state, size_t state_at,
               const std::vector<input> & inputs, int steps, float rel, const std::function<void()> & launch,
               const std::vector<nabla_emu::schedule> & schedules = emu_test::all_schedules()) {
    std::mt19937 rng(1234);
    const size_t nbytes = nabla_nbytes(node), state_bytes = nabla_nbytes(state);
    ASSERT_LE(state_at + state_bytes, nbytes);
    for (input in : inputs) {
        if (in.t != state) {
            continue;
        }
        tarn_test::fill_uniform(state, rng, in.lo, in.hi);
    }
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        for (input in : inputs) {
            if (in.t != state) {
                tarn_test::fill_uniform(in.t, rng, in.lo, in.hi);
            }
        }
        const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(node->data, nbytes, launch, schedules);
        tarn_test::cpu_compute(c, node);
        const uint8_t * want = (const uint8_t *) node->data;
        for (size_t r = 0; r < runs.size(); ++r) {
            SCOPED_TRACE(std::string(nabla_emu::order_name(schedules[r].ord)) + " schedule");
            {
                SCOPED_TRACE("the output");
                tarn_test::expect_close(NABLA_TYPE_F32, want, runs[r].data(), (int64_t) (state_at / sizeof(float)),
                                        rel);
            }
            SCOPED_TRACE("the state");
            tarn_test::expect_close(NABLA_TYPE_F32, want + state_at, runs[r].data() + state_at,
                                    (int64_t) ((nbytes - state_at) / sizeof(float)), rel);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
        std::memcpy(state->data, runs[0].data() + state_at, state_bytes);
    }
}

//
// SSM_CONV
//

struct conv_case {
    const char * name;
    int64_t nc, nr, n_t, n_s;
    bool bias_silu;    // the fused bias addition and SiLU
    bool long_token;   // what the plan must pick
};

TEST(CudaEmuRecurrent, SsmConv) {
    const conv_case cases[] = {
        {"4 taps, one token", 4, 128, 1, 1, false, false},
        {"4 taps, bias and SiLU, sequences", 4, 256, 5, 3, true, false},
        {"every short size: 2", 2, 128, 7, 2, false, false},
        {"3 taps", 3, 128, 32, 1, true, false},
        {"5 taps", 5, 128, 3, 2, false, false},
        {"7 taps", 7, 128, 4, 1, true, false},
        {"9 taps", 9, 128, 2, 2, false, false},
        {"15 taps", 15, 128, 3, 1, true, false},
        {"long tokens: a partial tile of 32", 4, 256, 45, 2, false, true},
        {"long tokens, bias and SiLU, 15 taps", 15, 128, 70, 1, true, true},
    };
    for (const conv_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        std::mt19937 rng(7);
        nabla_tensor * sx = nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.n_t + r.nc - 1, r.nr, r.n_s);
        nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.nc, r.nr);
        tarn_test::fill_uniform(sx, rng);
        tarn_test::fill_uniform(w, rng, -1.0f, 1.0f);
        nabla_tensor * conv = nabla_ssm_conv(c, sx, w);
        nabla_tensor * add = nullptr;
        nabla_tensor * silu = nullptr;
        if (r.bias_silu) {
            nabla_tensor * bias = nabla_new_tensor_1d(c, NABLA_TYPE_F32, r.nr);
            tarn_test::fill_uniform(bias, rng);
            add = nabla_add(c, conv, bias);
            silu = nabla_silu(c, add);
        }
        const nabla_cuda_ssm_conv_plan p = nabla_cuda_plan_ssm_conv(conv, add, silu);
        EXPECT_EQ(p.geometry.long_token, r.long_token);
        nabla_tensor * out = (nabla_tensor *) p.out;
        ASSERT_EQ(out, r.bias_silu ? silu : conv);
        const float * bias = p.bias != nullptr ? (const float *) p.bias->data : nullptr;
        emu_test::expect_emulated_equals_cpu(
            c, out,
            [&] {
                auto * launch = p.silu ? ssm_conv_f32_cuda<true> : ssm_conv_f32_cuda<false>;
                launch((const float *) p.sx->data, (const float *) p.c->data, bias, (int64_t) p.sx->nb[0],
                       (int64_t) p.sx->nb[1], (int64_t) p.sx->nb[2], (int64_t) p.c->nb[1], (float *) out->data,
                       (int64_t) out->nb[0], (int64_t) out->nb[1], (int64_t) out->nb[2], p.nc, p.nr, p.n_t, p.n_s,
                       nullptr);
            },
            // the kernel's multiply-add chain against the CPU's products and sums, the fast
            // exponential and division of the SiLU
            2e-5f);
    }
}

//
// SSM_SCAN
//

// An SSM_SCAN node of one state slot and its sources; A holds one decay per state entry or per head.
struct scan_node {
    nabla_tensor *s, *x, *dt, *A, *B, *C, *ids, *node;
};

scan_node build_scan(nabla_context * c, int64_t d_state, int64_t head_dim, int64_t n_head, int64_t n_group, int64_t n_t,
                     int64_t n_s, bool a_per_entry) {
    scan_node n;
    n.s = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d_state, head_dim, n_head, n_s);
    n.x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, head_dim, n_head, n_t, n_s);
    n.dt = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_head, n_t, n_s);
    n.A = nabla_new_tensor_2d(c, NABLA_TYPE_F32, a_per_entry ? d_state : 1, n_head);
    n.B = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d_state, n_group, n_t, n_s);
    n.C = nabla_new_tensor_4d(c, NABLA_TYPE_F32, d_state, n_group, n_t, n_s);
    n.ids = nabla_new_tensor_1d(c, NABLA_TYPE_I32, n_s);
    // the sequences read their states in reverse order
    for (int64_t i = 0; i < n_s; ++i) {
        ((int32_t *) n.ids->data)[i] = (int32_t) (n_s - 1 - i);
    }
    n.node = nabla_ssm_scan(c, n.s, n.x, n.dt, n.A, n.B, n.C, n.ids, 1);
    return n;
}

struct scan_case {
    const char * name;
    int64_t d_state, head_dim, n_head, n_group, n_t, n_s;
    nabla_cuda_ssm_scan_path path;
    int L;   // the per-channel kernel's unrolled token count (0: at run time)
};

TEST(CudaEmuRecurrent, SsmScanOverSteps) {
    const scan_case cases[] = {
        {"per channel, one token", 16, 1, 128, 1, 1, 2, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 1},
        {"per channel, 5 tokens, 256 channels", 16, 1, 256, 1, 5, 1, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 5},
        {"per channel, tokens at run time", 16, 1, 128, 1, 11, 2, NABLA_CUDA_SSM_SCAN_PER_CHANNEL, 0},
        {"grouped, d_state 64, two groups", 64, 4, 4, 2, 3, 2, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"grouped, d_state 96, a partial last block", 96, 5, 3, 1, 2, 1, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"grouped, d_state 128", 128, 4, 2, 2, 4, 2, NABLA_CUDA_SSM_SCAN_GROUP, 0},
        {"grouped, d_state 256", 256, 2, 2, 1, 3, 1, NABLA_CUDA_SSM_SCAN_GROUP, 0},
    };
    for (const scan_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        const bool per_channel = r.path == NABLA_CUDA_SSM_SCAN_PER_CHANNEL;
        const scan_node n = build_scan(c, r.d_state, r.head_dim, r.n_head, r.n_group, r.n_t, r.n_s, per_channel);
        nabla_tensor *s = n.s, *x = n.x, *dt = n.dt, *A = n.A, *B = n.B, *C = n.C, *ids = n.ids, *node = n.node;
        const nabla_cuda_ssm_scan_plan p = nabla_cuda_plan_ssm_scan(node, nullptr, nabla_emu_device().cc);
        ASSERT_EQ(p.path, r.path);
        if (per_channel) {
            EXPECT_EQ(p.L, r.L);
        }
        char * target = (char *) node->data + p.target_offset;
        run_steps(
            c, node, s, (size_t) p.state_offset,
            {{s, -1.0f, 1.0f},
             {x, -1.0f, 1.0f},
             {dt, -3.0f, 1.0f},
             {A, -2.0f, -0.1f},
             {B, -1.0f, 1.0f},
             {C, -1.0f, 1.0f}},
            3, 2e-5f,
            [&] {
                const float *sd = (const float *) s->data, *xd = (const float *) x->data,
                            *dtd = (const float *) dt->data, *Ad = (const float *) A->data,
                            *Bd = (const float *) B->data, *Cd = (const float *) C->data;
                const int32_t * idd = (const int32_t *) ids->data;
                if (per_channel) {
                    ssm_scan_f32_channel_cuda(p, sd, xd, dtd, Ad, Bd, Cd, idd, (float *) node->data, nullptr);
                } else {
                    ssm_scan_f32_group_cuda(p, sd, xd, dtd, Ad, Bd, Cd, idd, (float *) node->data, target, nullptr);
                }
            },
            emu_test::schedules_and_warps());
    }
}

// One planned product of the chunked scan on the host, as cuBLAS computes it (column-major, each
// operand transposed or not, batched with strides, per sequence the plan's offsets): the products
// run on cuBLAS, not on the emulator; the four kernels between them run here.
float operand(const void * p, size_t i, bool half) {
    return half ? nabla_fp16_to_fp32(((const nabla_fp16_t *) p)[i]) : ((const float *) p)[i];
}

void host_product(const nabla_cuda_ssd_product & m, int64_t seq, const void * a, const void * b, float * c) {
    const size_t es = m.half_operands ? 2 : 4;
    const char * a_s = (const char *) a + (size_t) (seq * m.seq_a) * es;
    const char * b_s = (const char *) b + (size_t) (seq * m.seq_b) * es;
    float * c_s = c + seq * m.seq_c;
    for (int bt = 0; bt < (m.batched ? m.batch : 1); ++bt) {
        const char * A = a_s + (size_t) (bt * m.stride_a) * es;
        const char * B = b_s + (size_t) (bt * m.stride_b) * es;
        float * C = c_s + bt * m.stride_c;
        for (int j = 0; j < m.n; ++j) {
            for (int i = 0; i < m.m; ++i) {
                double acc = 0.0;
                for (int l = 0; l < m.k; ++l) {
                    const size_t ai = m.trans_a ? (size_t) l + (size_t) i * m.lda : (size_t) i + (size_t) l * m.lda;
                    const size_t bi = m.trans_b ? (size_t) j + (size_t) l * m.ldb : (size_t) l + (size_t) j * m.ldb;
                    acc += (double) operand(A, ai, m.half_operands) * operand(B, bi, m.half_operands);
                }
                float & out = C[(size_t) i + (size_t) j * m.ldc];
                out = (float) acc + (m.beta == 0.0f ? 0.0f : m.beta * out);
            }
        }
    }
}

struct ssd_case {
    const char * name;
    int64_t d_state, head_dim, n_head, n_group, n_t, n_s;
};

TEST(CudaEmuRecurrent, SsmScanChunkedOverSteps) {
    const ssd_case cases[] = {
        {"one partial chunk, one group", 64, 8, 2, 1, 129, 1},
        {"two chunks, the second partial, groups and sequences", 32, 8, 4, 2, 300, 2},
        {"two chunks, three heads: grids of odd heads", 32, 8, 3, 1, 260, 1},
    };
    for (const ssd_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        const scan_node n = build_scan(c, r.d_state, r.head_dim, r.n_head, r.n_group, r.n_t, r.n_s, false);
        nabla_tensor *s = n.s, *x = n.x, *dt = n.dt, *A = n.A, *B = n.B, *C = n.C, *ids = n.ids, *node = n.node;
        const nabla_cuda_ssm_scan_plan sp = nabla_cuda_plan_ssm_scan(node, nullptr, nabla_emu_device().cc);
        ASSERT_EQ(sp.path, NABLA_CUDA_SSM_SCAN_CHUNKED);
        int64_t st[11];
        for (int i = 0; i < 11; ++i) {
            st[i] = sp.strides[i] / (int64_t) sizeof(float);
        }
        const nabla_cuda_ssd_plan p = nabla_cuda_plan_ssd(sp.nc, sp.nr, sp.nh, sp.ng, sp.n_t, sp.n_s, st[9], st[7]);
        ASSERT_EQ(p.chunks.size(), (size_t) ((r.n_t + NABLA_CUDA_SSD_CHUNK - 1) / NABLA_CUDA_SSD_CHUNK));
        std::vector<float> dt_soft(p.dt_soft), dt_cumsum(p.dt_cumsum), CB_s(p.cb), C_scaled(p.c_scaled);
        std::vector<half> X_dt(p.x_dt), B_weighted(p.b_weighted), M_mat(p.m_mat);
        float * out = (float *) node->data;
        float * state = (float *) ((char *) node->data + sp.target_offset);
        const float *xd = (const float *) x->data, *Ad = (const float *) A->data, *Bd = (const float *) B->data,
                    *Cd = (const float *) C->data;
        const int dS = (int) r.d_state, hd = (int) r.head_dim, nh = (int) r.n_head, ng = (int) r.n_group;
        // the backend's sequence of the chunked scan, its products on the host
        auto launch = [&] {
            ssm_ssd_prepare_dt_launch(p.prepare_grid, nullptr, (const float *) dt->data, dt_soft.data(),
                                      dt_cumsum.data(), nh, (int) r.n_t, (int) st[4], (int) st[5]);
            ssm_ssd_init_state_launch(p.init_grid, nullptr, (const float *) s->data, (const int32_t *) ids->data, state,
                                      dS * hd * nh, st[1]);
            for (const nabla_cuda_ssd_chunk & ch : p.chunks) {
                float * dst_chunk = out + ch.dst_offset;
                for (int64_t seq = 0; seq < r.n_s; ++seq) {
                    host_product(ch.cb, seq, Cd + ch.t0 * st[9] + seq * st[10], Bd + ch.t0 * st[7] + seq * st[8],
                                 CB_s.data());
                }
                ssm_ssd_pre_matmul_launch(ch.pre_grid, nullptr, dt_cumsum.data(), dt_soft.data(), Ad, xd, Bd, Cd,
                                          X_dt.data(), B_weighted.data(), C_scaled.data(), CB_s.data(), M_mat.data(),
                                          (int) ch.L, hd, nh, ng, dS, (int) st[6], (int) st[2], (int) st[3],
                                          (int) st[7], (int) st[8], (int) st[9], (int) st[10], (int) ch.t0,
                                          (int) r.n_t);
                for (int64_t seq = 0; seq < r.n_s; ++seq) {
                    host_product(ch.inter, seq, state, C_scaled.data(), dst_chunk);
                }
                for (int64_t seq = 0; seq < r.n_s; ++seq) {
                    host_product(ch.intra, seq, X_dt.data(), M_mat.data(), dst_chunk);
                }
                ssm_ssd_scale_state_launch(ch.scale_grid, nullptr, state, dt_cumsum.data(), Ad, dS, hd, nh, (int) ch.t0,
                                           (int) ch.L, (int) r.n_t, (int) st[6]);
                for (int64_t seq = 0; seq < r.n_s; ++seq) {
                    host_product(ch.state, seq, B_weighted.data(), X_dt.data(), state);
                }
            }
        };
        // small time steps and decays, so that the state carried into a chunk and into the next step
        // still counts after some hundred tokens
        run_steps(c, node, s, (size_t) sp.state_offset,
                  {{s, -1.0f, 1.0f},
                   {x, -1.0f, 1.0f},
                   {dt, -6.0f, -3.0f},
                   {A, -0.2f, -0.01f},
                   {B, -1.0f, 1.0f},
                   {C, -1.0f, 1.0f}},
                  2,
                  // the chunk's operands go through half precision (the tokens' inputs, the
                  // weighted keys and the decay mask) before the products: 3e-3 seen
                  1e-2f, launch, emu_test::schedules_and_warps());
    }
}

//
// GATED_DELTA_NET
//

struct gdn_case {
    const char * name;
    int64_t S_v, H, H_k, n_t, n_s, n_s_q;
    bool kda;   // a gate per key channel
    int K;      // state slots
    int steps;
};

TEST(CudaEmuRecurrent, GatedDeltaNetPlainOverSteps) {
    const gdn_case cases[] = {
        {"head size 16, scalar gate", 16, 2, 2, 3, 2, 2, false, 1, 3},
        {"head size 16, gate per channel, kept slots", 16, 2, 2, 5, 1, 1, true, 3, 2},
        {"head size 32, grouped keys, sequences sharing queries", 32, 4, 2, 2, 2, 1, false, 1, 3},
        {"head size 32, gate per channel", 32, 1, 1, 4, 1, 1, true, 1, 2},
        {"head size 64, kept slots", 64, 2, 1, 3, 1, 1, false, 2, 2},
        {"head size 64, gate per channel, sequences", 64, 1, 1, 2, 3, 3, true, 1, 2},
        {"head size 128: one warp of four rows", 128, 1, 1, 2, 1, 1, false, 1, 2},
        {"head size 128, gate per channel, kept slots", 128, 1, 1, 3, 1, 1, true, 2, 2},
    };
    const nabla_cuda_device_entry dev = nabla_emu_device();
    for (const gdn_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.S_v, r.H_k, r.n_t, r.n_s_q);
        nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.S_v, r.H_k, r.n_t, r.n_s_q);
        nabla_tensor * v = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.S_v, r.H, r.n_t, r.n_s);
        nabla_tensor * g = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.kda ? r.S_v : 1, r.H, r.n_t, r.n_s);
        nabla_tensor * beta = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 1, r.H, r.n_t, r.n_s);
        nabla_tensor * state = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.S_v, r.S_v, r.H, r.n_s);
        nabla_tensor * node = nabla_gated_delta_net(c, q, k, v, g, beta, state, r.K);
        const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(node, nullptr);
        EXPECT_FALSE(p.mma.eligible && nabla_cuda_gdn_mma_candidate(p.mma, dev) != 0);
        const nabla_cuda_gdn_plan plan = nabla_cuda_plan_gdn(p, dev.warp_size, dev.nsm);
        ASSERT_EQ(plan.instance, nabla_cuda_gdn_instance(r.S_v, r.kda, r.K > 1));
        const nabla_cuda_gdn_call call = nabla_cuda_gdn_call_of(p);
        // keys of norm below 1, so that the delta rule's state stays bounded
        const float kq = 1.0f / std::sqrt((float) r.S_v);
        const size_t state_at = (size_t) (r.n_s * r.n_t * r.H * r.S_v) * sizeof(float);
        run_steps(
            c, node, state, state_at,
            {{q, -kq, kq}, {k, -kq, kq}, {v, -1.0f, 1.0f}, {g, -1.0f, 0.0f}, {beta, 0.0f, 1.0f}, {state, -1.0f, 1.0f}},
            r.steps, 2e-5f, [&] { nabla_cuda_gdn_plain_at(plan.instance).launch(call, plan, nullptr); });
    }
}

// The tensor-core kernel: head size 128, 16 key heads, at least 64 tokens, one state slot; the
// selection's code follows the multiprocessor count, so each code runs on a device of its own size.
// The selection's grids of 128 columns a block hold 16 to 64 heads a sequence, an even count of
// blocks, so a block that took its neighbour's (sequence, head) would go unseen there: the odd
// grids launch that instance on heads and sequences the selection does not take. Every case spans
// two or more chunks and runs under the warps schedule too, where a warp that went on into the
// next chunk would overwrite tiles the others still read. Its emulation is slow (a product is a
// warp-wide exchange): one case runs two steps, the others one step.
struct gdn_mma_case {
    const char * name;
    int64_t H, H_k, n_s, n_s_q, n_t;
    int nsm;        // the device's multiprocessors
    int selected;   // what the selection must answer; 0: the rows launch 4 on a grid of its own
    int steps;
    bool shuffled;   // also under the shuffled schedule
};

bool gdn_opt_in(int, int code, size_t bytes) {
    return cudaFuncSetAttribute(nabla_cuda_gdn_mma_kernel(code), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                (int) bytes) == cudaSuccess;
}

// One case: the selection's answer (or the opt-in of the case's own code), then its launches over
// the steps against the CPU.
void expect_gdn_mma_case(const gdn_mma_case & r) {
    SCOPED_TRACE(r.name);
    const int64_t S = 128;
    ctx_ptr ctx = make_ctx(64);
    nabla_context * c = ctx.get();
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, r.H_k, r.n_t, r.n_s_q);
    nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, r.H_k, r.n_t, r.n_s_q);
    nabla_tensor * v = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, r.H, r.n_t, r.n_s);
    nabla_tensor * g = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 1, r.H, r.n_t, r.n_s);
    nabla_tensor * beta = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 1, r.H, r.n_t, r.n_s);
    nabla_tensor * state = nabla_new_tensor_4d(c, NABLA_TYPE_F32, S, S, r.H, r.n_s);
    nabla_tensor * node = nabla_gated_delta_net(c, q, k, v, g, beta, state, 1);
    const nabla_cuda_gdn_params p = nabla_cuda_gdn_params_of(node, nullptr);
    nabla_cuda_device_entry dev = nabla_emu_device();
    dev.nsm = r.nsm;
    nabla_cuda_gdn_mma_optin table;
    ASSERT_EQ(nabla_cuda_gdn_mma_select_with(0, p.mma, dev, table, gdn_opt_in), r.selected);
    const int code = r.selected != 0 ? r.selected : 4;
    if (r.selected == 0) {
        ASSERT_TRUE(gdn_opt_in(0, code, nabla_cuda_gdn_mma_smem(code)));
    }
    const dim3 grid = nabla_cuda_gdn_mma_grid(code, p.mma);
    ASSERT_GE(r.n_t, 2 * 16) << "a case spans two or more chunks";
    const float kq = 1.0f / std::sqrt((float) S);
    const size_t state_at = (size_t) (r.n_s * r.n_t * r.H * S) * sizeof(float);
    const std::vector<nabla_emu::schedule> & all = emu_test::all_schedules();
    std::vector<nabla_emu::schedule> schedules = {all[0], emu_test::warp_schedules()[0]};
    if (r.shuffled) {
        schedules.push_back(all[2]);
    }
    run_steps(
        c, node, state, state_at,
        {{q, -kq, kq}, {k, -kq, kq}, {v, -1.0f, 1.0f}, {g, -0.2f, 0.0f}, {beta, 0.0f, 1.0f}, {state, -1.0f, 1.0f}},
        r.steps,
        // the chunks' products split each operand into bfloat16 high and low parts and drop the
        // low-by-low term: close to the CPU's float products (within 1e-5 seen), the chunked
        // order of the sums aside
        1e-4f, [&] { nabla_cuda_gdn_mma_enqueue(code, p.mma, grid, nullptr); }, schedules);
}

// Each case a test of its own, so that the slowest (a row under four schedules of tens of
// thousands of emulated threads) run side by side. The odd grids: a block a (sequence, head), an odd
// count of them shows a block that took its neighbour's.
const gdn_mma_case gdn_mma_cases[] = {
    {"128 columns a block, a partial chunk of tokens", 16, 16, 1, 1, 72, 2, 4, 2, true},
    {"32 columns, two resident blocks", 16, 16, 1, 1, 64, 48, 2, 1, false},
    {"32 columns, one resident block", 16, 16, 1, 1, 64, 64, 1, 1, false},
    {"128 columns, an odd grid: 3 heads of one sequence", 3, 3, 1, 1, 40, 2, 0, 1, true},
    {"128 columns, an odd grid: 3 sequences of one head sharing queries", 1, 1, 3, 1, 33, 2, 0, 1, true},
};

class CudaEmuGatedDeltaNetTensorCore : public testing::TestWithParam<gdn_mma_case> {};

TEST_P(CudaEmuGatedDeltaNetTensorCore, OverSteps) { expect_gdn_mma_case(GetParam()); }

std::string gdn_mma_case_name(const testing::TestParamInfo<gdn_mma_case> & i) {
    return emu_test::test_name_of(i.param.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, CudaEmuGatedDeltaNetTensorCore, testing::ValuesIn(gdn_mma_cases), gdn_mma_case_name);

//
// RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7
//

struct wkv_case {
    const char * name;
    nabla_op op;
    int64_t S, H, n_t, n_s;   // n_t tokens over all sequences
    nabla_cuda_wkv_kernel kernel;
};

TEST(CudaEmuRecurrent, LinearAttentionOverSteps) {
    const wkv_case cases[] = {
        {"wkv6, head size 64, two heads, sequences", NABLA_OP_RWKV_WKV6, 64, 2, 6, 2, nabla_cuda_wkv_kernel::per_head},
        {"wkv6, head size 128", NABLA_OP_RWKV_WKV6, 128, 1, 3, 1, nabla_cuda_wkv_kernel::per_head},
        {"gated linear attention, head size 64", NABLA_OP_GATED_LINEAR_ATTN, 64, 2, 4, 2,
         nabla_cuda_wkv_kernel::per_head},
        {"gated linear attention, head size 128", NABLA_OP_GATED_LINEAR_ATTN, 128, 1, 3, 1,
         nabla_cuda_wkv_kernel::per_head},
        {"wkv7, head size 64, tokens per sequence", NABLA_OP_RWKV_WKV7, 64, 2, 6, 2, nabla_cuda_wkv_kernel::per_head},
        {"wkv7, head size 128", NABLA_OP_RWKV_WKV7, 128, 1, 4, 2, nabla_cuda_wkv_kernel::per_head},
        {"wkv7, one token a sequence: a warp a row", NABLA_OP_RWKV_WKV7, 64, 2, 3, 3, nabla_cuda_wkv_kernel::warp_row},
        {"wkv7, three heads: an odd grid", NABLA_OP_RWKV_WKV7, 64, 3, 4, 1, nabla_cuda_wkv_kernel::per_head},
        {"wkv7, one token a sequence, three heads: an odd grid of warp rows", NABLA_OP_RWKV_WKV7, 64, 3, 3, 3,
         nabla_cuda_wkv_kernel::warp_row},
    };
    for (const wkv_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(64);
        nabla_context * c = ctx.get();
        auto tok = [&] { return nabla_new_tensor_3d(c, NABLA_TYPE_F32, r.S, r.H, r.n_t); };
        nabla_tensor * state = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.S * r.S * r.H, r.n_s);
        std::vector<input> in;
        nabla_tensor * node = nullptr;
        const float ks = 1.0f / std::sqrt((float) r.S);
        if (r.op == NABLA_OP_RWKV_WKV6) {
            nabla_tensor *k = tok(), *v = tok(), *rr = tok(), *td = tok();
            nabla_tensor * tf = nabla_new_tensor_2d(c, NABLA_TYPE_F32, r.S, r.H);
            node = nabla_rwkv_wkv6(c, k, v, rr, tf, td, state);
            for (input i : {input{k, -ks, ks}, input{v, -1.0f, 1.0f}, input{rr, -1.0f, 1.0f}, input{tf, -1.0f, 1.0f},
                            input{td, 0.5f, 1.0f}}) {
                in.push_back(i);
            }
        } else if (r.op == NABLA_OP_GATED_LINEAR_ATTN) {
            nabla_tensor *k = tok(), *v = tok(), *q = tok(), *g = tok();
            node = nabla_gated_linear_attn(c, k, v, q, g, state, 0.125f);
            for (input i : {input{k, -ks, ks}, input{v, -1.0f, 1.0f}, input{q, -1.0f, 1.0f}, input{g, 0.5f, 1.0f}}) {
                in.push_back(i);
            }
        } else {
            nabla_tensor *rr = tok(), *w = tok(), *k = tok(), *v = tok(), *a = tok(), *b = tok();
            node = nabla_rwkv_wkv7(c, rr, w, k, v, a, b, state);
            for (input i : {input{rr, -1.0f, 1.0f}, input{w, 0.5f, 1.0f}, input{k, -ks, ks}, input{v, -1.0f, 1.0f},
                            input{a, -ks, ks}, input{b, -ks, ks}}) {
                in.push_back(i);
            }
        }
        in.push_back({state, -1.0f, 1.0f});
        const nabla_cuda_wkv_plan p = nabla_cuda_plan_wkv(node);
        ASSERT_EQ(p.N, r.S);
        ASSERT_EQ(p.kernel, r.kernel);
        nabla_cuda_wkv_call call = {};
        for (int i = 0; i < NABLA_MAX_SRC && node->src[i] != nullptr; ++i) {
            call.src[i] = (const float *) node->src[i]->data;
        }
        call.dst = (float *) node->data;
        const size_t state_at = (size_t) (r.S * r.H * r.n_t) * sizeof(float);
        run_steps(
            c, node, state, state_at, in, 3, 2e-5f,
            [&] {
                switch (r.op) {
                    case NABLA_OP_RWKV_WKV6: nabla_cuda_rwkv_wkv6_launch(call, p, nullptr); break;
                    case NABLA_OP_GATED_LINEAR_ATTN: nabla_cuda_gla_launch(call, p, nullptr); break;
                    default: nabla_cuda_rwkv_wkv7_launch(call, p, nullptr); break;
                }
            },
            emu_test::schedules_and_warps());
    }
}

//
// SOLVE_TRI
//

struct solve_case {
    const char * name;
    int n, k;
    int64_t ne2, ne3;
    int instance;   // the fixed instance, -1 for the run-time one
};

// A SOLVE_TRI node X of A X = B: B of k columns, A a well-conditioned lower triangle (small entries
// below a diagonal of magnitude 1 to 2, its sign alternating by batch) whose upper triangle holds
// values the solve must not read.
nabla_tensor * solve_tri_system(nabla_context * c, int n, int k, int64_t ne2, int64_t ne3) {
    std::mt19937 rng(3);
    nabla_tensor * A = nabla_new_tensor_4d(c, NABLA_TYPE_F32, n, n, ne2, ne3);
    nabla_tensor * B = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k, n, ne2, ne3);
    nabla_tensor * X = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k, n, ne2, ne3);
    X->op = NABLA_OP_SOLVE_TRI;
    X->src[0] = A;
    X->src[1] = B;
    tarn_test::fill_uniform(B, rng);
    std::uniform_real_distribution<float> off(-0.5f / (float) n, 0.5f / (float) n), diag(1.0f, 2.0f);
    float * a = (float *) A->data;
    for (int64_t m = 0; m < ne2 * ne3; ++m) {
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                float & e = a[(m * n + i) * n + j];
                e = j < i ? off(rng) : j == i ? (m % 2 == 0 ? diag(rng) : -diag(rng)) : 1e30f;
            }
        }
    }
    return X;
}

TEST(CudaEmuRecurrent, SolveTriSmallSystems) {
    const solve_case cases[] = {
        {"n 64, one column: unrolled", 64, 1, 2, 1, 0},
        {"n 64, 6 columns: unrolled", 64, 6, 1, 2, 3},
        {"n 64, 32 columns: unrolled", 64, 32, 1, 1, 9},
        {"n 64, 5 columns: at run time", 64, 5, 2, 1, -1},
        {"n 17, 3 columns, batches in two dimensions", 17, 3, 3, 2, -1},
        {"n 1", 1, 4, 1, 1, -1},
        {"n 40, 32 columns", 40, 32, 1, 1, -1},
    };
    for (const solve_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(32);
        nabla_context * c = ctx.get();
        nabla_tensor * X = solve_tri_system(c, r.n, r.k, r.ne2, r.ne3);
        nabla_tensor *A = X->src[0], *B = X->src[1];
        ASSERT_TRUE(nabla_cuda_solve_tri_supported(X));
        const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(X);
        ASSERT_TRUE(p.fast);
        EXPECT_EQ(p.instance, r.instance);
        const nabla_cuda_solve_tri_strides s = nabla_cuda_solve_tri_strides_of(X);
        emu_test::expect_emulated_equals_cpu(
            c, X,
            [&] {
                solve_tri_f32_fast_cuda((const float *) A->data, (const float *) B->data, (float *) X->data, r.n, r.k,
                                        p.ne02, p.ne03, s, nullptr);
            },
            // forward substitution in another order of the row's products and sums
            1e-5f);
    }
}

// A larger system takes cuBLAS's batched solve: the sequence (B copied into X, the pointer arrays of
// get_batch_pointers, the solve, the math modes) runs with the kernel on the emulator and a host
// stand-in for the cuBLAS call, which solves each batch through the pointers the kernel wrote.
int host_copy(void * dst, const void * src, size_t bytes, cudaStream_t) {
    std::memcpy(dst, src, bytes);
    return 0;
}

int host_math_mode(cublasHandle_t, cublasMath_t) { return 0; }

int host_strsm(cublasHandle_t, const nabla_cuda_strsm_batched_desc & d, const float * const * A, float * const * X) {
    // row-major A X = B in place: d.n rows, d.m right-hand-side columns
    for (int b = 0; b < d.batch_count; ++b) {
        for (int i = 0; i < d.n; ++i) {
            for (int col = 0; col < d.m; ++col) {
                double v = X[b][i * d.ldb + col];
                for (int j = 0; j < i; ++j) {
                    v -= (double) A[b][i * d.lda + j] * X[b][j * d.ldb + col];
                }
                X[b][i * d.ldb + col] = (float) (v / A[b][i * d.lda + i]);
            }
        }
    }
    return 0;
}

TEST(CudaEmuRecurrent, SolveTriBatchedThroughPointers) {
    ctx_ptr ctx = make_ctx(32);
    nabla_context * c = ctx.get();
    nabla_tensor * X = solve_tri_system(c, 70, 3, 3, 2);
    ASSERT_TRUE(nabla_cuda_solve_tri_supported(X));
    const nabla_cuda_solve_tri_plan p = nabla_cuda_plan_solve_tri(X);
    ASSERT_FALSE(p.fast);
    const nabla_cuda_solve_tri_strides s = nabla_cuda_solve_tri_strides_of(X);
    const nabla_cuda_solve_tri_blas_api api = {host_copy, nabla_cuda_solve_tri_launch_batch_ptrs, host_math_mode,
                                               host_strsm};
    emu_mm::host_pool pool;
    emu_test::expect_emulated_equals_cpu(
        c, X,
        [&] {
            solve_tri_f32_cublas(api, pool, nullptr, (const float *) X->src[0]->data, (const float *) X->src[1]->data,
                                 (float *) X->data, p.n, p.k, p.ne02, p.ne03, s, nullptr);
        },
        1e-5f);
}

}   // namespace
