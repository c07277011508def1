// Diffusion sampling without a GPU: the whole host path over a fake allocator and copy layer whose
// launch runs the kernel's block on the host (barrier by barrier, from the same thread functions),
// every argument that answers false with nothing done, the buffers' growth, the sampling chunks,
// the argmax's tie rule, fatal CUDA failures, and the registry's name for the procedure.
#include "backend/nabla-backend-impl.h"
#include "cuda-test-support.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"
#include "ops/model/cuda-diffusion-sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// One block of diffusion_dense_sample_kernel on the host: each phase runs all 256 threads, then
// the next (where the kernel has its barriers).
void host_block(const float * row, float u, int n_vocab, float scale, int & argmax, float & entropy, int & sampled) {
    // The two float vectors and s_idx stand in for the arrays a block's threads share, one slot
    // per thread. Running each phase as its own loop over tid keeps a thread from reading a slot
    // before the thread that owns it has written it.
    const int T = NABLA_CUDA_DG_THREADS;
    std::vector<float> s_val(T), s_sum(T);
    std::vector<int> s_idx(T);
    for (int tid = 0; tid < T; ++tid) {
        dg_argmax_thread(row, n_vocab, scale, tid, s_val[tid], s_idx[tid]);
    }
    // The stride s runs 128, 64, down to 1, eight levels for 256 slots, and the winner ends in
    // slot 0. Keep this order: it decides which column wins when maxima are equal.
    for (int s = T / 2; s > 0; s >>= 1) {
        for (int r = 0; r < s; ++r) {
            dg_argmax_tree_step(s_val.data(), s_idx.data(), r, s);
        }
    }
    // The maximum and its column are copied out now because the next phase reuses s_val for its
    // second sum.
    const float m = s_val[0];
    argmax = s_idx[0];
    for (int tid = 0; tid < T; ++tid) {
        dg_sums_thread(row, n_vocab, scale, m, tid, s_sum[tid], s_val[tid]);
    }
    for (int s = T / 2; s > 0; s >>= 1) {
        for (int r = 0; r < s; ++r) {
            dg_sum_tree_step(s_sum.data(), s_val.data(), r, s);
        }
    }
    const float Z = s_sum[0], A = s_val[0];
    entropy = dg_entropy(Z, A);
    // u is scaled up to the unnormalised total Z, so the walk can compare raw running sums and no
    // weight has to be divided by Z. With Z = 4 and u = 0.5 the target is 2.
    const float target = nabla_cuda_mul_rn(Z, u);
    // The tree has folded s_sum into slot 0, so the slots are filled again, this time with one sum
    // per chunk of columns for the walk in column order.
    for (int tid = 0; tid < T; ++tid) {
        s_sum[tid] = dg_chunk_sum(row, n_vocab, scale, m, tid);
    }
    // The last token is the answer unless both searches succeed, which covers a target beyond the
    // total and a NaN target.
    sampled = n_vocab - 1;
    float before = 0.0f;
    // The chunk search leaves in before the sum of what precedes the chunk it found, and the token
    // search continues from there. Both report a miss with a negative value.
    const int chunk = dg_find_chunk(s_sum.data(), target, before);
    if (chunk >= 0) {
        const int tok = dg_find_token(row, n_vocab, scale, m, chunk, before, target);
        if (tok >= 0) {
            sampled = tok;
        }
    }
}

// The fake runtime: "device" memory is host memory, copies move the bytes, the launch runs the
// blocks above; it counts what it was asked to do and can fail one call.
struct fake_record {
    int mallocs = 0, frees = 0, copies = 0, launches = 0, syncs = 0;
    std::string fail;   // "malloc", "copy", "launch" or "sync"
    // The device number the fake reports as current; the sampler's buffers are looked up under it
    // in by_device.
    int device = 0;
};
// The callbacks below capture nothing, so they reach their counters and the chosen failure through
// this shared object. Tests that use the runtime assign a fresh record first, otherwise counts
// would carry over from the test before.
fake_record fake;

const nabla_cuda_diffusion_runtime fake_rt = {
    [](int * device) {
        *device = fake.device;
        return cudaSuccess;
    },
    [](void ** ptr, size_t bytes) {
        // Counted before the failure is decided, so a refused allocation still shows up in the
        // count; on failure *ptr is left as it was.
        ++fake.mallocs;
        if (fake.fail == "malloc") {
            return cudaErrorMemoryAllocation;
        }
        *ptr = malloc(bytes);
        return cudaSuccess;
    },
    [](void * ptr) {
        ++fake.frees;
        free(ptr);
        return cudaSuccess;
    },
    [](void * dst, const void * src, size_t bytes, cudaMemcpyKind, cudaStream_t stream) {
        ++fake.copies;
        EXPECT_EQ(stream, (cudaStream_t) 0);
        if (fake.fail == "copy") {
            return cudaErrorInvalidValue;
        }
        // The bytes move at once, so order matters even here: results copied down before the
        // launch would hold stale values.
        memcpy(dst, src, bytes);
        return cudaSuccess;
    },
    [](const float * logits, const float * u, int * argmax, float * entropy, int * sampled, int n_tokens, int n_vocab,
       float scale) {
        ++fake.launches;
        // One launch covers all tokens, one block per row. The index is widened to 64 bits before
        // the multiplication, since token count times vocabulary size can exceed an int.
        for (int t = 0; t < n_tokens; ++t) {
            host_block(logits + (int64_t) t * n_vocab, u[t], n_vocab, scale, argmax[t], entropy[t], sampled[t]);
        }
    },
    [] { return fake.fail == "launch" ? cudaErrorLaunchFailure : cudaSuccess; },
    [](cudaStream_t stream) {
        ++fake.syncs;
        EXPECT_EQ(stream, (cudaStream_t) 0);
        return cudaSuccess;
    },
};

// A buffer record that answers "not host" (a device buffer) or "host".
struct fake_buffer {
    nabla_backend_buffer_type buft = {};
    nabla_backend_buffer buf = {};
    explicit fake_buffer(bool host) {
        // A device buffer is modelled by leaving is_host null; only the host variant installs a
        // callback.
        if (host) {
            buft.iface.is_host = [](nabla_backend_buffer_type_t) { return true; };
        }
        // The buffer points at the type inside the same object, so a copied fake_buffer would
        // still refer to the original's type. Keep these objects in place.
        buf.buft = &buft;
    }
};

// Holds the logits tensor and the host arrays of one call. The tensor points at the device
// member's buffer, so a sampler must not be copied or moved once built, and it has to outlive its
// runs.
struct sampler {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
    fake_buffer device{false};
    nabla_tensor * logits = nullptr;
    std::vector<float> u, entropy;
    std::vector<int32_t> argmax, sampled;

    sampler(int n_vocab, int n_rows) {
        logits = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, n_vocab, n_rows);
        // The data really lies in host memory; only this buffer record makes the sampler treat it
        // as device memory, which lets the fake launch read it directly.
        logits->buffer = &device.buf;
        resize(n_rows);
    }
    // Resizes the host arrays only, not the logits. The outputs get -7 and NaN, which no
    // successful run produces, so an untouched output can be recognised.
    void resize(int n) {
        u.assign(n, 0.5f);
        entropy.assign(n, NAN);
        argmax.assign(n, -7);
        sampled.assign(n, -7);
    }
    // Assumes packed rows: row t starts t * ne[0] floats into the data.
    float * row(int t) { return (float *) logits->data + (int64_t) t * logits->ne[0]; }
    bool run(nabla_cuda_diffusion_states & states, int n_tokens, float scale = 1.0f) {
        return nabla_cuda_diffusion_sample(fake_rt, states, logits, u.data(), argmax.data(), entropy.data(),
                                           sampled.data(), n_tokens, scale);
    }
};

// The states keep raw pointers between calls, so a test that allocated must free them itself, with
// free because the fake runtime used malloc. The pointers are not cleared, so the states must not
// be used afterwards.
void release(const nabla_cuda_diffusion_states & states) {
    for (const auto & kv : states.by_device) {
        free(kv.second.u);
        free(kv.second.argmax);
        free(kv.second.entropy);
        free(kv.second.sampled);
    }
}

// One unusable call. The callback gets a sampler and states of its own, so it may damage the
// tensor freely without affecting later rows.
struct false_row {
    const char * name;
    std::function<bool(sampler &, nabla_cuda_diffusion_states &)> call;
};

TEST(CudaDiffusionSample, UnusableArgumentsAnswerFalseDoingNothing) {
    fake_buffer host(true);
    const std::vector<false_row> rows = {
        {"null logits",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             return nabla_cuda_diffusion_sample(fake_rt, st, nullptr, s.u.data(), s.argmax.data(), s.entropy.data(),
                                                s.sampled.data(), 2, 1.0f);
         }},
        {"null u",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             return nabla_cuda_diffusion_sample(fake_rt, st, s.logits, nullptr, s.argmax.data(), s.entropy.data(),
                                                s.sampled.data(), 2, 1.0f);
         }},
        {"null argmax",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             return nabla_cuda_diffusion_sample(fake_rt, st, s.logits, s.u.data(), nullptr, s.entropy.data(),
                                                s.sampled.data(), 2, 1.0f);
         }},
        {"null entropy",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             return nabla_cuda_diffusion_sample(fake_rt, st, s.logits, s.u.data(), s.argmax.data(), nullptr,
                                                s.sampled.data(), 2, 1.0f);
         }},
        {"null sampled",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             return nabla_cuda_diffusion_sample(fake_rt, st, s.logits, s.u.data(), s.argmax.data(), s.entropy.data(),
                                                nullptr, 2, 1.0f);
         }},
        {"no tokens", [](sampler & s, nabla_cuda_diffusion_states & st) { return s.run(st, 0); }},
        {"negative tokens", [](sampler & s, nabla_cuda_diffusion_states & st) { return s.run(st, -3); }},
        {"f16 logits",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             s.logits->type = NABLA_TYPE_F16;
             return s.run(st, 2);
         }},
        {"strided logits",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             // Rows of 8 floats are 32 bytes apart when packed; 36 leaves a gap of one float
             // between rows, which the kernel's t * n_vocab indexing cannot follow.
             s.logits->nb[1] += 4;
             return s.run(st, 2);
         }},
        {"no data",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             s.logits->data = nullptr;
             return s.run(st, 2);
         }},
        {"too few rows", [](sampler & s, nabla_cuda_diffusion_states & st) { return s.run(st, 5); }},
        {"no buffer",
         [](sampler & s, nabla_cuda_diffusion_states & st) {
             s.logits->buffer = nullptr;
             return s.run(st, 2);
         }},
        {"a host buffer",
         [&host](sampler & s, nabla_cuda_diffusion_states & st) {
             s.logits->buffer = &host.buf;
             return s.run(st, 2);
         }},
    };
    for (const false_row & r : rows) {
        SCOPED_TRACE(r.name);
        fake = fake_record();
        nabla_cuda_diffusion_states states;
        sampler s(8, 4);
        // The host arrays get 8 entries while the logits keep 4 rows, so the request for 5 tokens
        // fails on the rows alone.
        s.resize(8);
        EXPECT_FALSE(r.call(s, states));
        // The counters cannot be negative, so a zero sum means that each of these four is zero.
        EXPECT_EQ(fake.mallocs + fake.copies + fake.launches + fake.syncs, 0);
        // The refusal has to come before the per-device entry is created, not just before its
        // allocation.
        EXPECT_TRUE(states.by_device.empty());
        EXPECT_EQ(s.argmax[0], -7);
    }
    // no columns
    fake = fake_record();
    nabla_cuda_diffusion_states states;
    sampler empty(8, 4);
    empty.logits->ne[0] = 0;
    EXPECT_FALSE(empty.run(states, 2));
    EXPECT_EQ(fake.mallocs + fake.launches, 0);
}

TEST(CudaDiffusionSample, BuffersGrowOnly) {
    fake = fake_record();
    // A number other than 0 shows that the states are keyed by the device reported, not by a
    // default.
    fake.device = 3;
    nabla_cuda_diffusion_states states;
    sampler s(16, 200);
    s.resize(200);
    ASSERT_TRUE(s.run(states, 128));
    EXPECT_EQ(fake.mallocs, 4);
    EXPECT_EQ(fake.frees, 0);
    // Capacity is exactly the token count asked for, with no rounding up; the later growth to 200
    // shows the same.
    EXPECT_EQ(states.by_device.at(3).capacity, 128);
    ASSERT_TRUE(s.run(states, 64));
    EXPECT_EQ(fake.mallocs, 4);   // no allocation
    EXPECT_EQ(fake.frees, 0);
    ASSERT_TRUE(s.run(states, 200));
    EXPECT_EQ(fake.mallocs, 8);   // the four buffers again
    EXPECT_EQ(fake.frees, 4);
    EXPECT_EQ(states.by_device.at(3).capacity, 200);
    // each call: u up, three results down, one launch, one wait on stream 0
    EXPECT_EQ(fake.copies, 3 * 4);
    EXPECT_EQ(fake.launches, 3);
    EXPECT_EQ(fake.syncs, 3);
    // a second device gets its own buffers
    fake.device = 1;
    // Ten tokens would fit the 200 held for device 3, but capacity belongs to a device, so four
    // more buffers bring the count from 8 to 12.
    ASSERT_TRUE(s.run(states, 10));
    EXPECT_EQ(fake.mallocs, 12);
    EXPECT_EQ(states.by_device.size(), 2u);
    release(states);
}

TEST(CudaDiffusionSample, ChunksOfTheSamplingWalk) {
    // The chunk size is the vocabulary divided by 256, rounded up: 100000 / 256 = 390.6 gives 391.
    // The last chunk starts at 255 * 391 = 99705 and is cut at 100000, so it holds 295 columns.
    EXPECT_EQ(dg_chunk_of(100000, 0).lo, 0);
    EXPECT_EQ(dg_chunk_of(100000, 0).hi, 391);
    EXPECT_EQ(dg_chunk_of(100000, 255).lo, 99705);
    EXPECT_EQ(dg_chunk_of(100000, 255).hi, 100000);
    EXPECT_EQ(dg_chunk_of(1, 0).hi, 1);
    // With one column the chunk size is 1, so chunk 0 takes it and the others have lo at or past
    // hi. A loop over such a range simply does not run.
    const dg_chunk_range past = dg_chunk_of(1, 1);
    EXPECT_GE(past.lo, past.hi);   // an empty chunk
}

TEST(CudaDiffusionSample, ResultsAgainstDoubleModel) {
    fake = fake_record();
    nabla_cuda_diffusion_states states;
    const int n_vocab = 1000, n = 6;
    sampler s(n_vocab, n);
    std::mt19937 rng(59);
    tarn_test::fill_uniform(s.logits, rng, -4.0f, 4.0f);
    const float scale = 1.5f;
    for (int t = 0; t < n; ++t) {
        // The u values sit at the middles of six equal parts, 0.083, 0.25 and so on up to 0.917,
        // so the walk ends in different regions of the rows.
        s.u[t] = (t + 0.5f) / n;
    }
    ASSERT_TRUE(s.run(states, n, scale));
    for (int t = 0; t < n; ++t) {
        SCOPED_TRACE("position " + std::to_string(t));
        const float * row = s.row(t);
        int best = 0;
        for (int i = 1; i < n_vocab; ++i) {
            // The strict comparison keeps the first maximum, while the kernel's tree may prefer
            // another among equals, so this model relies on random rows having a single maximum.
            best = row[i] * scale > row[best] * scale ? i : best;
        }
        double m = row[best] * scale, z = 0.0, a = 0.0;
        std::vector<double> e(n_vocab);
        for (int i = 0; i < n_vocab; ++i) {
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and
            // z is at least 1.
            e[i] = std::exp(row[i] * scale - m);
            z += e[i];
            a += e[i] * (row[i] * scale - m);
        }
        EXPECT_EQ(s.argmax[t], best);
        // With p = e / z, the entropy -sum(p * ln p) becomes ln z - a / z. Two equal logits give z
        // = 2, a = 0 and ln 2 = 0.693.
        EXPECT_NEAR(s.entropy[t], std::log(z) - a / z, 1e-4);
        // the sampled token's cumulative range holds u (up to the float sums near its edges)
        double before = 0.0;
        for (int i = 0; i < s.sampled[t]; ++i) {
            before += e[i];
        }
        EXPECT_LE(before / z, s.u[t] + 1e-5);
        EXPECT_GE((before + e[s.sampled[t]]) / z, s.u[t] - 1e-5);
    }
    release(states);
}

TEST(CudaDiffusionSample, EdgeCases) {
    fake = fake_record();
    nabla_cuda_diffusion_states states;
    {
        sampler one(1, 2);
        one.row(0)[0] = 3.0f;
        one.row(1)[0] = -2.0f;
        // A single column has weight 1, so Z = 1 and the second sum is 0; the entropy is exactly 0
        // and any u below 1 lands on token 0.
        one.u = {0.0f, 0.99f};
        ASSERT_TRUE(one.run(states, 2));
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(one.argmax[t], 0);
            EXPECT_EQ(one.entropy[t], 0.0f);
            EXPECT_EQ(one.sampled[t], 0);
        }
    }
    sampler s(300, 4);
    std::mt19937 rng(61);
    tarn_test::fill_uniform(s.logits, rng);
    // identical rows 0 and 1 with u in different cumulative ranges; u = 0 on row 2
    memcpy(s.row(1), s.row(0), 300 * sizeof(float));
    // Rows 0 and 1 share one distribution, so the larger u must land on a later token. With u = 0
    // the target is 0, which the first token already reaches.
    s.u = {0.05f, 0.95f, 0.0f, 0.5f};
    ASSERT_TRUE(s.run(states, 4));
    EXPECT_NE(s.sampled[0], s.sampled[1]);
    EXPECT_LT(s.sampled[0], s.sampled[1]);
    EXPECT_EQ(s.sampled[2], 0);
    // a u past every range (a target never reached) gives the last token
    s.u[3] = 2.0f;
    ASSERT_TRUE(s.run(states, 4));
    EXPECT_EQ(s.sampled[3], 299);
    // Ordered comparisons with NaN are false, so no running sum counts as reaching the target and
    // the default token stays.
    s.u[3] = NAN;
    ASSERT_TRUE(s.run(states, 4));
    EXPECT_EQ(s.sampled[3], 299);
    release(states);
}

TEST(CudaDiffusionSample, EqualMaximaTieRule) {
    struct row {
        const char * name;
        std::vector<int> maxima;
        int want;
    };
    // Threads take columns 256 apart, so 3 and 259 meet inside thread 3, which keeps the first.
    // Column 300 belongs to thread 44 and moves to slot 12 at s = 32, slot 4 at s = 8 and slot 0
    // at s = 4; column 5 reaches slot 1 at s = 4 and loses the tie to slot 0 at s = 1.
    const std::vector<row> rows = {
        {"one thread holds columns 3 and 259", {3, 259}, 3},
        {"columns 1 and 2: slot 2 wins at s = 2 and keeps it", {1, 2}, 2},
        {"columns 5 and 300", {5, 300}, 300},
        {"every column", {}, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // An empty list of maxima means that all 400 columns are equal; otherwise the listed
        // columns stand at 2 above a background of 0.
        std::vector<float> logits(400, r.maxima.empty() ? 1.0f : 0.0f);
        for (int i : r.maxima) {
            logits[i] = 2.0f;
        }
        int argmax = -1, sampled = -1;
        float entropy = 0.0f;
        host_block(logits.data(), 0.5f, 400, 1.0f, argmax, entropy, sampled);
        EXPECT_EQ(argmax, r.want);
    }
}

TEST(CudaDiffusionSample, FailuresAreFatal) {
    struct row {
        const char * fail;
        // The message quotes the failing statement as written in the source, so renaming a
        // variable there changes the text expected here.
        std::string stmt, func;
    };
    const std::vector<row> rows = {
        {"malloc", "cudaMalloc((void **) &s.u, (size_t) n * sizeof(float))", "dg_devsample_reserve"},
        {"copy", "cudaMemcpyAsync(s.u, u_host, (size_t) n_tokens * sizeof(float), cudaMemcpyHostToDevice, 0)",
         "nabla_cuda_diffusion_sample"},
        {"launch", "cudaGetLastError()", "nabla_cuda_diffusion_sample"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.fail);
        const auto res = tarn_test::run_expect_abort([&] {
            fake = fake_record();
            // Set after the reset, which would clear it. The failure applies to each call of that
            // kind, so the first one is reported: the allocation of u, or the upload of u.
            fake.fail = r.fail;
            nabla_cuda_diffusion_states states;
            sampler s(8, 2);
            s.run(states, 2);
        });
        EXPECT_TRUE(res.aborted);
        EXPECT_NE(res.err.find(r.stmt), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("in function " + r.func), std::string::npos) << res.err;
    }
}

TEST(CudaDiffusionSample, RegistryHandsOutTheProcedure) {
    void * fn = nabla_backend_reg_get_proc_address(nabla_backend_cuda_reg(), "nabla_backend_cuda_diffusion_sample");
    ASSERT_NE(fn, nullptr);
    // The name is overloaded, one form taking a runtime and states and one without them; the cast
    // selects the form the registry hands out.
    EXPECT_EQ(fn, (void *) (nabla_cuda_diffusion_sample_fn) nabla_cuda_diffusion_sample);
    // through the real path: logits in a host buffer answer false before any CUDA call
    auto ctx = tarn_test::make_ctx(1);
    fake_buffer host(true);
    nabla_tensor * logits = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 1);
    // With a host buffer the call is refused by the argument checks, so this part can run on a
    // machine without a GPU.
    logits->buffer = &host.buf;
    float u = 0.5f, entropy = 0.0f;
    int32_t argmax = 0, sampled = 0;
    EXPECT_FALSE(((nabla_cuda_diffusion_sample_fn) fn)(logits, &u, &argmax, &entropy, &sampled, 1, 1.0f));
    EXPECT_NE(nabla_cuda_diffusion_sample_kernel(), nullptr);
}

}   // namespace
