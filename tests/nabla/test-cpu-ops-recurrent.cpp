// State-carrying CPU operations against plain double-precision recurrences: SSM_CONV, SSM_SCAN,
// RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7 and GATED_DELTA_NET, with vector tails, two sequences
// and kept state slots; every result must be the same bytes on 1 and 6 threads.
#include "cpu-test-util.h"
#include "op-harness.h"

#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tarn_test;

namespace {

// The node's bytes must not depend on the thread count; the pool keeps the last run's result.
void expect_same_bytes(op_ctx & oc, nabla_tensor * node, std::initializer_list<int> threads) {
    expect_node_same_bytes(oc, node, threads, "node bytes differ between 1 and ");
}

// Each element may be off by tol times its own size plus 5% of the largest reference value, so
// results that cancel to nearly zero are not held to a purely relative bound. With tol 2e-4, a
// largest value of 1 and an element whose reference is 0, the allowed error is 2e-4 * 0.05 = 1e-5.
void expect_close(const std::vector<float> & got, const std::vector<double> & ref, double tol, const char * what) {
    // The size check must come first because the loop below indexes ref by positions in got. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(got.size(), ref.size()) << what;
    // The starting value keeps the bound above zero even when the whole reference is zero.
    double max_ref = 1e-3;
    for (double r : ref) {
        max_ref = std::max(max_ref, std::fabs(r));
    }
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs((double) got[i] - ref[i]);
        // The comparison is written negated so that a NaN result, for which every comparison is
        // false, counts as a mismatch.
        if (!(err <= tol * (std::fabs(ref[i]) + 0.05 * max_ref))) {
            // Only the first five mismatches are printed in full, but bad goes on counting so that
            // the last check reports the total.
            if (bad++ < 5) {
                ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want " << ref[i];
            }
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

// ---------------------------------------------------------------------------------------------
// SSM_CONV

TEST(CpuOpsSsm, ConvMatchesReference) {
    // A width of 1 needs no history at all, so the input rows are exactly n_t long; widths 4 and 7
    // put 3 and 6 earlier samples in front of the new ones.
    for (int d_conv : {1, 4, 7}) {
        op_ctx oc(4 << 20);
        const int64_t n_t = 5, d_inner = 13, n_s = 2;
        // Time is the fastest dimension here, while the result has the channel fastest, so the
        // operation also transposes. That is why the indexing of vs and ref differs below.
        nabla_tensor * sx = oc.tensor(NABLA_TYPE_F32, {d_conv - 1 + n_t, d_inner, n_s});
        nabla_tensor * c  = oc.tensor(NABLA_TYPE_F32, {d_conv, d_inner});
        fill_random(sx, 11 + d_conv);
        fill_random(c, 12 + d_conv);
        nabla_tensor * y = nabla_ssm_conv(oc.ctx(), sx, c);
        ASSERT_EQ(y->ne[0], d_inner);
        ASSERT_EQ(y->ne[1], n_t);

        const std::vector<float> vs = read_f32(sx), vc = read_f32(c);
        std::vector<double> ref((size_t) (d_inner * n_t * n_s));
        const int64_t ncs = d_conv - 1 + n_t;
        for (int64_t s = 0; s < n_s; ++s) {
            for (int64_t t = 0; t < n_t; ++t) {
                for (int64_t ch = 0; ch < d_inner; ++ch) {
                    double sum = 0;
                    for (int64_t k = 0; k < d_conv; ++k) {
                        // The window for token t covers samples t to t + d_conv - 1 and the kernel
                        // is not reversed. With d_conv 4, token 0 reads samples 0 to 3, where 3 is
                        // the first new sample and 0 to 2 are history.
                        sum += (double) vs[(s * d_inner + ch) * ncs + t + k] * vc[ch * d_conv + k];
                    }
                    ref[(s * n_t + t) * d_inner + ch] = sum;
                }
            }
        }
        // Sixteen threads are more than the 13 channels, so a split by channel must cope with
        // threads that get nothing to do.
        expect_same_bytes(oc, y, {1, 6, 16});
        expect_close(read_f32(y), ref, 1e-5, "ssm_conv");
    }
}

// ---------------------------------------------------------------------------------------------
// SSM_SCAN

struct scan_case {
    // As used below, nc is the state length per channel, nr the channels per head, nh the heads,
    // ng the groups that share B and C, nt the tokens, ns the sequences, n_states the stored start
    // states and K the number of trailing states kept. nh must be a multiple of ng, because a head
    // finds its group by dividing by nh / ng.
    int64_t nc, nr, nh, ng, nt, ns, n_states, K;
    bool    per_element_a;
};

// Builds one SSM_SCAN node, replays the same recurrence in double and compares both parts of the
// result. The node holds the token outputs first, as many values as x has, followed by K slots of
// ns complete states each.
void scan_check(const scan_case & sc) {
    op_ctx oc(8 << 20);
    nabla_tensor * s   = oc.tensor(NABLA_TYPE_F32, {sc.nc, sc.nr, sc.nh, sc.n_states});
    nabla_tensor * x   = oc.tensor(NABLA_TYPE_F32, {sc.nr, sc.nh, sc.nt, sc.ns});
    nabla_tensor * dt  = oc.tensor(NABLA_TYPE_F32, {sc.nh, sc.nt, sc.ns});
    nabla_tensor * A   = oc.tensor(NABLA_TYPE_F32, {sc.per_element_a ? sc.nc : 1, sc.nh});
    nabla_tensor * B   = oc.tensor(NABLA_TYPE_F32, {sc.nc, sc.ng, sc.nt, sc.ns});
    nabla_tensor * C   = oc.tensor(NABLA_TYPE_F32, {sc.nc, sc.ng, sc.nt, sc.ns});
    nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {sc.ns});
    fill_random(s, 1);
    fill_random(x, 2);
    // Step sizes from -3 to 3 become about 0.05 to 3.05 after the softplus, so they cover both its
    // flat and its nearly linear part.
    fill_random(dt, 3, -3.0f, 3.0f);
    // A stays negative so that exp(dsp * a) lies below 1 and the state decays instead of growing
    // from token to token.
    fill_random(A, 4, -1.0f, -0.1f);
    fill_random(B, 5);
    fill_random(C, 6);
    std::vector<float> vdt = read_f32(dt);
    // both sides of the softplus cut-off, and the cut-off itself
    vdt[0] = 20.0f;
    if (vdt.size() > 1) vdt[1] = 25.0f;
    write_f32(dt, vdt);
    // the last sequence starts from the last stored state, the first from state 0
    std::vector<int32_t> vids((size_t) sc.ns);
    for (int64_t q = 0; q < sc.ns; ++q) {
        // Sequence 0 takes the last stored state and later sequences count down: 3 states and 2
        // sequences give ids 2 and 1. Keep ns no larger than n_states, since q = 2 with 2 states
        // would give -1, which the kernel refuses.
        vids[(size_t) q] = (int32_t) ((sc.n_states - 1 - q) % sc.n_states);
    }
    memcpy(ids->data, vids.data(), vids.size() * sizeof(int32_t));

    nabla_tensor * y = nabla_ssm_scan(oc.ctx(), s, x, dt, A, B, C, ids, sc.K);
    // slots that no token reaches stay as they were: mark them
    {
        // 1234.5 is exact in float, and ref starts from the same value, so a kept slot that the
        // kernel wrongly writes shows up as a mismatch in the ordinary comparison.
        std::vector<float> init((size_t) nabla_nelements(y), 1234.5f);
        write_f32(y, init);
    }

    const std::vector<float> vs = read_f32(s), vx = read_f32(x), vA = read_f32(A), vB = read_f32(B), vC = read_f32(C);
    const int64_t st = sc.nc * sc.nr * sc.nh;
    std::vector<double> ref((size_t) nabla_nelements(y), 1234.5);
    const int64_t ny = nabla_nelements(x);
    for (int64_t q = 0; q < sc.ns; ++q) {
        // The working state is a double copy of the slice that the sequence's id selects, so
        // sequences do not influence each other and the stored states remain as they were.
        std::vector<double> S(vs.begin() + vids[(size_t) q] * st, vs.begin() + (vids[(size_t) q] + 1) * st);
        for (int64_t t = 0; t < sc.nt; ++t) {
            for (int64_t h = 0; h < sc.nh; ++h) {
                const double d   = vdt[(size_t) ((q * sc.nt + t) * sc.nh + h)];
                // This is the softplus log(1 + e^d). Above 20 it differs from d by only about
                // 2e-9, so d itself is used. The planted 20.0 is not greater than 20 and takes the
                // logarithm, while 25.0 takes the shortcut.
                const double dsp = d > 20.0 ? d : std::log(std::exp(d) + 1.0);
                // Consecutive heads share a group: with 4 heads and 2 groups, heads 0 and 1 read
                // group 0 and heads 2 and 3 read group 1.
                const int64_t g  = h / (sc.nh / sc.ng);
                for (int64_t i1 = 0; i1 < sc.nr; ++i1) {
                    const double xv = vx[(size_t) (((q * sc.nt + t) * sc.nh + h) * sc.nr + i1)];
                    double acc = 0;
                    for (int64_t i0 = 0; i0 < sc.nc; ++i0) {
                        const double a  = sc.per_element_a ? vA[(size_t) (h * sc.nc + i0)] : vA[(size_t) h];
                        const double bv = vB[(size_t) (((q * sc.nt + t) * sc.ng + g) * sc.nc + i0)];
                        const double cv = vC[(size_t) (((q * sc.nt + t) * sc.ng + g) * sc.nc + i0)];
                        double & e = S[(size_t) ((h * sc.nr + i1) * sc.nc + i0)];
                        // The state is updated before it is read for the output, so the output of
                        // a token already includes that token's own input.
                        e = e * std::exp(dsp * a) + bv * dsp * xv;
                        acc += e * cv;
                    }
                    ref[(size_t) (((q * sc.nt + t) * sc.nh + h) * sc.nr + i1)] = acc;
                }
            }
            // Slots count back from the end: with 5 tokens and K = 3, token 4 fills slot 0, token
            // 3 slot 1 and token 2 slot 2, while the states after tokens 0 and 1 are dropped.
            const int64_t D = sc.nt - 1 - t;
            if (D < sc.K) {
                // Within the state area the slot is the outer index and the sequence the inner
                // one. For 2 sequences, slot 1 of sequence 1 is the fourth block, at ny + 3 * st.
                std::copy(S.begin(), S.end(), ref.begin() + ny + (D * sc.ns + q) * st);
            }
        }
    }

    expect_same_bytes(oc, y, {1, 6});
    expect_close(read_f32(y), ref, 2e-4, "ssm_scan");
}

TEST(CpuOpsSsm, ScanScalarDecayKeptSlotsTwoSequences) {
    // d_state 48: one 32-wide vector step plus a 16-element tail
    scan_check({48, 3, 4, 2, 5, 2, 3, 3, false});
    // K larger than the token count leaves the far slots untouched
    scan_check({16, 2, 6, 3, 2, 2, 2, 4, false});
    // one token: only slot 0
    scan_check({64, 2, 2, 1, 1, 2, 2, 2, false});
}

// Here ng equals nh, so no two heads share B or C, and with K = 1 only the final state is kept.
TEST(CpuOpsSsm, ScanPerElementDecay) { scan_check({40, 3, 4, 4, 4, 2, 2, 1, true}); }

TEST(CpuOpsSsm, ScanStateIdOutOfRangeAborts) {
    // Two states are stored, so -1 and 2 are the nearest ids outside the valid range on either
    // side.
    for (int32_t bad : {-1, 2}) {
        EXPECT_TRUE(aborts_with([bad] {
            op_ctx oc(1 << 20);
            nabla_tensor * s   = oc.tensor(NABLA_TYPE_F32, {8, 2, 2, 2});
            nabla_tensor * x   = oc.tensor(NABLA_TYPE_F32, {2, 2, 1, 1});
            nabla_tensor * dt  = oc.tensor(NABLA_TYPE_F32, {2, 1, 1});
            nabla_tensor * A   = oc.tensor(NABLA_TYPE_F32, {1, 2});
            nabla_tensor * B   = oc.tensor(NABLA_TYPE_F32, {8, 1, 1, 1});
            nabla_tensor * C   = oc.tensor(NABLA_TYPE_F32, {8, 1, 1, 1});
            nabla_tensor * ids = oc.tensor(NABLA_TYPE_I32, {1});
            ((int32_t *) ids->data)[0] = bad;
            nabla_tensor * y = nabla_ssm_scan(oc.ctx(), s, x, dt, A, B, C, ids, 1);
            run_direct(nabla_compute_forward_ssm_scan, y, 1, 0);
        }, "NABLA_ASSERT(id >= 0 && id < n_states) failed"));
    }
}

// ---------------------------------------------------------------------------------------------
// RWKV_WKV6, GATED_LINEAR_ATTN, RWKV_WKV7

enum class wkv_kind { wkv6, gla, wkv7 };

// One driver for three kernels with the same shape: S is the head size, H the heads, L the tokens
// per sequence. The tokens of sequence q are rows q * L to (q + 1) * L - 1 of each input, and
// every head carries an S by S matrix from token to token.
void wkv_check(wkv_kind kind, int64_t S, int64_t H, int64_t L, int64_t n_seqs) {
    const int64_t T = L * n_seqs, C = S * H;
    op_ctx oc(8 << 20);
    auto tok = [&](uint64_t seed, float lo, float hi) {
        nabla_tensor * t = oc.tensor(NABLA_TYPE_F32, {S, H, T});
        fill_random(t, seed, lo, hi);
        return t;
    };
    nabla_tensor * state = oc.tensor(NABLA_TYPE_F32, {S * S * H, n_seqs});
    fill_random(state, 99);
    const float scale = 0.37f;

    nabla_tensor * node = nullptr;
    std::vector<std::vector<float>> in;
    if (kind == wkv_kind::wkv6) {
        nabla_tensor * k = tok(1, -1, 1), * v = tok(2, -1, 1), * r = tok(3, -1, 1), * td = tok(4, 0.5f, 1.0f);
        nabla_tensor * tf = oc.tensor(NABLA_TYPE_F32, {S, H});
        fill_random(tf, 5);
        // The vector in keeps the inputs in the order of this call, and the reference below reads
        // them by that number. Changing one order without the other would compare against the
        // wrong formula.
        node = nabla_rwkv_wkv6(oc.ctx(), k, v, r, tf, td, state);
        in = {read_f32(k), read_f32(v), read_f32(r), read_f32(tf), read_f32(td)};
    } else if (kind == wkv_kind::gla) {
        nabla_tensor * k = tok(1, -1, 1), * v = tok(2, -1, 1), * q = tok(3, -1, 1), * g = tok(4, 0.5f, 1.0f);
        node = nabla_gated_linear_attn(oc.ctx(), k, v, q, g, state, scale);
        in = {read_f32(k), read_f32(v), read_f32(q), read_f32(g)};
    } else {
        nabla_tensor * r = tok(1, -1, 1), * w = tok(2, 0.5f, 1.0f), * k = tok(3, -1, 1), * v = tok(4, -1, 1);
        // a and b feed the state back into itself through sa, so they are kept small to stop that
        // term from blowing the state up over the tokens.
        nabla_tensor * a = tok(5, -0.2f, 0.2f), * b = tok(6, -0.2f, 0.2f);
        node = nabla_rwkv_wkv7(oc.ctx(), r, w, k, v, a, b, state);
        in = {read_f32(r), read_f32(w), read_f32(k), read_f32(v), read_f32(a), read_f32(b)};
    }
    ASSERT_EQ(node->ne[0], C);
    // After the T token rows come S rows of C values per sequence, which hold its final state. For
    // S = 12, H = 5, L = 3 and two sequences that is 6 + 24 = 30 rows of 60 values.
    ASSERT_EQ(node->ne[1], T + S * n_seqs);

    const std::vector<float> s0 = read_f32(state);
    // The zeros matter: the wkv6 and gla branches add up their output over the rows i of the
    // matrix.
    std::vector<double> ref((size_t) (C * (T + S * n_seqs)), 0.0);
    for (int64_t q = 0; q < n_seqs; ++q) {
        std::vector<double> st(s0.begin() + q * S * C, s0.begin() + (q + 1) * S * C);
        for (int64_t t = q * L; t < (q + 1) * L; ++t) {
            for (int64_t h = 0; h < H; ++h) {
                auto at = [&](int idx, int64_t i) { return (double) in[(size_t) idx][(size_t) (t * C + h * S + i)]; };
                for (int64_t i = 0; i < S; ++i) {
                    double * row = &st[(size_t) ((h * S + i) * S)];
                    if (kind == wkv_kind::wkv6) {
                        // This input has one value per head element and no token dimension, so it
                        // is read directly instead of through at, which adds t * C.
                        const double u = in[3][(size_t) (h * S + i)];
                        for (int64_t j = 0; j < S; ++j) {
                            const double kv = at(0, i) * at(1, j);
                            // The output uses the row as the previous token left it, plus the
                            // current product weighted by u. Updating the row first would count
                            // the current token twice.
                            ref[(size_t) (t * C + h * S + j)] += at(2, i) * (kv * u + row[j]);
                            row[j] = row[j] * at(4, i) + kv;
                        }
                    } else if (kind == wkv_kind::gla) {
                        for (int64_t j = 0; j < S; ++j) {
                            row[j] = row[j] * at(3, i) + at(0, i) * at(1, j);
                            // Unlike wkv6, this variant reads the row after its update, so the
                            // current token enters the output through the state itself.
                            ref[(size_t) (t * C + h * S + j)] += row[j] * scale * at(2, i);
                        }
                    } else {
                        double sa = 0;
                        for (int64_t j = 0; j < S; ++j) {
                            // sa has to be summed over the whole old row before the next loop
                            // changes any element of it.
                            sa += at(4, j) * row[j];
                        }
                        double y = 0;
                        for (int64_t j = 0; j < S; ++j) {
                            row[j] = row[j] * at(1, j) + at(2, j) * at(3, i) + sa * at(5, j);
                            y += row[j] * at(0, j);
                        }
                        // Each row i yields one output element here, so a plain assignment is
                        // enough; the other two variants spread every row over all S output
                        // columns.
                        ref[(size_t) (t * C + h * S + i)] = y;
                    }
                }
            }
        }
        std::copy(st.begin(), st.end(), ref.begin() + T * C + q * S * C);
    }

    expect_same_bytes(oc, node, {1, 6});
    expect_close(read_f32(node), ref, 2e-4, kind == wkv_kind::wkv6 ? "wkv6" : kind == wkv_kind::gla ? "gla" : "wkv7");
}

TEST(CpuOpsRwkv, Wkv6TwoSequencesWithTail) {
    wkv_check(wkv_kind::wkv6, 12, 5, 3, 2);   // 8 + 4 tail columns, 5 heads over 6 threads
    wkv_check(wkv_kind::wkv6, 16, 2, 2, 1);
}

TEST(CpuOpsRwkv, GatedLinearAttnTwoSequencesWithTail) {
    wkv_check(wkv_kind::gla, 12, 5, 3, 2);
    wkv_check(wkv_kind::gla, 5, 7, 4, 2);     // no full vector at all
}

TEST(CpuOpsRwkv, Wkv7TwoSequences) {
    // Both head sizes are multiples of 32 because the kernel refuses others, as the next test
    // shows. Two heads in the second case are fewer than the 6 threads.
    wkv_check(wkv_kind::wkv7, 32, 5, 3, 2);
    wkv_check(wkv_kind::wkv7, 64, 2, 2, 2);
}

TEST(CpuOpsRwkv, Wkv7HeadSizeNotMultipleOf32Aborts) {
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        const int64_t S = 16, H = 2, T = 2;
        std::vector<nabla_tensor *> t;
        // The inputs are left unfilled, since the kernel is expected to stop at the head size
        // before their values matter.
        for (int i = 0; i < 6; ++i) {
            t.push_back(oc.tensor(NABLA_TYPE_F32, {S, H, T}));
        }
        nabla_tensor * state = oc.tensor(NABLA_TYPE_F32, {S * S * H, 1});
        nabla_tensor * node = nabla_rwkv_wkv7(oc.ctx(), t[0], t[1], t[2], t[3], t[4], t[5], state);
        run_direct(nabla_compute_forward_rwkv_wkv7, node, 1, 0);
    }, "NABLA_ASSERT(head_size % 32 == 0) failed"));
}

// ---------------------------------------------------------------------------------------------
// GATED_DELTA_NET

struct gdn_case {
    // q and k may have fewer heads (Hq, Hk) and fewer sequences (Sq, Sk) than the state. The
    // reference finds the shared one with h % Hq and seq / (n_seqs / Sq), so n_seqs must be a
    // multiple of both Sq and Sk.
    int64_t S, H, Hq, Hk, n_tokens, n_seqs, Sq, Sk, K;
    bool    per_channel_gate;
};

// Replays the gated delta rule in double, one head matrix at a time. For each token the order is
// decay, read with the key, write the correction, read with the query; the result holds all token
// outputs first and then K slots of states.
void gdn_check(const gdn_case & c) {
    op_ctx oc(16 << 20);
    nabla_tensor * q     = oc.tensor(NABLA_TYPE_F32, {c.S, c.Hq, c.n_tokens, c.Sq});
    nabla_tensor * k     = oc.tensor(NABLA_TYPE_F32, {c.S, c.Hk, c.n_tokens, c.Sk});
    nabla_tensor * v     = oc.tensor(NABLA_TYPE_F32, {c.S, c.H, c.n_tokens, c.n_seqs});
    nabla_tensor * g     = oc.tensor(NABLA_TYPE_F32, {c.per_channel_gate ? c.S : 1, c.H, c.n_tokens, c.n_seqs});
    nabla_tensor * beta  = oc.tensor(NABLA_TYPE_F32, {1, c.H, c.n_tokens, c.n_seqs});
    nabla_tensor * state = oc.tensor(NABLA_TYPE_F32, {c.S, c.S, c.H, c.n_seqs});
    fill_random(q, 1);
    // Small keys limit the squared key length, to at most 48 * 0.09 = 4.32 for 48 columns, and
    // with it the size of each correction written to the matrix.
    fill_random(k, 2, -0.3f, 0.3f);
    fill_random(v, 3);
    // Gates are exponents, so values from -0.3 to 0 give decay factors between about 0.74 and 1.
    fill_random(g, 4, -0.3f, 0.0f);
    fill_random(beta, 5, 0.0f, 1.0f);
    fill_random(state, 6, -0.5f, 0.5f);
    nabla_tensor * node = nabla_gated_delta_net(oc.ctx(), q, k, v, g, beta, state, c.K);
    {
        std::vector<float> init((size_t) nabla_nelements(node), -777.0f);
        write_f32(node, init);
    }

    const std::vector<float> vq = read_f32(q), vk = read_f32(k), vv = read_f32(v), vg = read_f32(g), vb = read_f32(beta),
                             vs = read_f32(state);
    const int64_t S = c.S, H = c.H, NT = c.n_tokens, NS = c.n_seqs, G = c.per_channel_gate ? S : 1;
    const int64_t mat = S * S;
    std::vector<double> ref((size_t) nabla_nelements(node), -777.0);
    const int64_t out_n = NS * NT * H * S;
    const double scale = 1.0 / std::sqrt((double) S);
    for (int64_t seq = 0; seq < NS; ++seq) {
        for (int64_t h = 0; h < H; ++h) {
            std::vector<double> W(vs.begin() + (seq * H + h) * mat, vs.begin() + (seq * H + h + 1) * mat);
            for (int64_t t = 0; t < NT; ++t) {
                // With 2 sequences and Sq = 1 the divisor is 2, so both sequences read query
                // sequence 0; with Hq = 2, head 3 reads query head 1.
                const float * qt = &vq[(size_t) ((((seq / (NS / c.Sq)) * NT + t) * c.Hq + h % c.Hq) * S)];
                const float * kt = &vk[(size_t) ((((seq / (NS / c.Sk)) * NT + t) * c.Hk + h % c.Hk) * S)];
                const float * vt = &vv[(size_t) (((seq * NT + t) * H + h) * S)];
                const float * gt = &vg[(size_t) (((seq * NT + t) * H + h) * G)];
                const double  bt = vb[(size_t) ((seq * NT + t) * H + h)];
                for (int64_t j = 0; j < S; ++j) {
                    for (int64_t i = 0; i < S; ++i) {
                        // The gate acts on column i of every row; a scalar gate uses its single
                        // value for all columns.
                        W[(size_t) (j * S + i)] *= std::exp((double) gt[G == 1 ? 0 : i]);
                    }
                }
                std::vector<double> delta((size_t) S);
                for (int64_t j = 0; j < S; ++j) {
                    double d = 0;
                    for (int64_t i = 0; i < S; ++i) d += W[(size_t) (j * S + i)] * kt[i];
                    // d is what the decayed matrix already returns for this key, so delta is the
                    // remaining error towards vt, scaled by beta. A beta of 0 would leave the
                    // matrix as it is.
                    delta[(size_t) j] = (vt[j] - d) * bt;
                }
                for (int64_t j = 0; j < S; ++j) {
                    for (int64_t i = 0; i < S; ++i) W[(size_t) (j * S + i)] += delta[(size_t) j] * kt[i];
                }
                for (int64_t j = 0; j < S; ++j) {
                    double d = 0;
                    // The query reads the matrix after the correction, so a token's output depends
                    // on its own key and value too.
                    for (int64_t i = 0; i < S; ++i) d += W[(size_t) (j * S + i)] * qt[i];
                    ref[(size_t) (((seq * NT + t) * H + h) * S + j)] = scale * d;
                }
                const int64_t D = NT - 1 - t;
                if (D < c.K) {
                    // States are ordered by slot, then sequence, then head, and slot 0 holds the
                    // matrices after the last token. When K exceeds the token count the far slots
                    // keep the -777 marker.
                    std::copy(W.begin(), W.end(), ref.begin() + out_n + ((D * NS + seq) * H + h) * mat);
                }
            }
        }
    }

    expect_same_bytes(oc, node, {1, 6});
    expect_close(read_f32(node), ref, 2e-4, "gated_delta_net");
}

TEST(CpuOpsDeltaNet, MatchesReference) {
    // 48 columns: one fused 32-step and a 16-column tail; K = 3 over 5 tokens
    gdn_check({48, 4, 4, 4, 5, 2, 2, 2, 3, true});
    gdn_check({48, 4, 4, 4, 5, 2, 2, 2, 1, false});
    // shared key head and shared query sequence; K beyond the token count
    gdn_check({32, 4, 2, 1, 2, 2, 1, 2, 3, false});
    // Twenty columns are fewer than one 32-step, so this case runs on the shorter steps alone.
    gdn_check({20, 3, 3, 3, 3, 1, 1, 1, 2, true});
}

// The same gate is given once as a scalar per head and once repeated for each channel. Both ways
// must give identical bytes, which is stricter than the tolerance against the reference.
TEST(CpuOpsDeltaNet, ScalarAndPerChannelGatesAgree) {
    op_ctx oc(8 << 20);
    const int64_t S = 40, H = 2, NT = 3, NS = 2;
    nabla_tensor * q     = oc.tensor(NABLA_TYPE_F32, {S, H, NT, NS});
    nabla_tensor * k     = oc.tensor(NABLA_TYPE_F32, {S, H, NT, NS});
    nabla_tensor * v     = oc.tensor(NABLA_TYPE_F32, {S, H, NT, NS});
    nabla_tensor * g1    = oc.tensor(NABLA_TYPE_F32, {1, H, NT, NS});
    nabla_tensor * gS    = oc.tensor(NABLA_TYPE_F32, {S, H, NT, NS});
    nabla_tensor * beta  = oc.tensor(NABLA_TYPE_F32, {1, H, NT, NS});
    nabla_tensor * state = oc.tensor(NABLA_TYPE_F32, {S, S, H, NS});
    fill_random(q, 1);
    fill_random(k, 2, -0.3f, 0.3f);
    fill_random(v, 3);
    fill_random(g1, 4, -0.3f, 0.0f);
    fill_random(beta, 5, 0.0f, 1.0f);
    fill_random(state, 6);
    std::vector<float> vg1 = read_f32(g1), vgS;
    // The channel is the fastest dimension of gS, so writing every scalar S times in a row yields
    // the right layout.
    for (float x : vg1) vgS.insert(vgS.end(), (size_t) S, x);
    write_f32(gS, vgS);
    nabla_tensor * a = nabla_gated_delta_net(oc.ctx(), q, k, v, g1, beta, state, 1);
    nabla_tensor * b = nabla_gated_delta_net(oc.ctx(), q, k, v, gS, beta, state, 1);
    run_graph(a, 3);
    run_graph(b, 3);
    EXPECT_TRUE(read_bytes(a) == read_bytes(b));
}

}  // namespace
