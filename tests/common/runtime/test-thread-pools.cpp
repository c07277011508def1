// CPU masks and ranges at their edges, their path through the option layer, the conversion into
// thread-pool parameters, the compute and batch pools of a context, and the learning-rate decay.
#include "arch-fixtures/arch-fixture-base.h"
#include "options/arg.h"
#include "common-log-file.h"
#include "params/common-params.h"
#include "tarn-log-capture.h"
#include "runtime/thread-pools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Follows CPU selections from their text form to running pools: hex masks and ranges are parsed
// into a bool array with one entry per CPU, the option layer merges them into the parameter
// record, and the record is converted into pool parameters or used to create a context's pools.
// The mask counts only once its valid flag is set. Pools are attached to a context and have to be
// freed after it. A learning-rate check stands apart from this.
int count_set(const bool (&mask)[COMMON_CPU_MAX]) {
    int n = 0;
    for (bool b : mask) {
        n += b ? 1 : 0;
    }
    return n;
}

bool parse_server(std::vector<std::string> args, common_params & p) {
    // The program name takes the place of argv[0]. It is inserted before any pointer is taken,
    // since inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "tarn-server");
    std::vector<char *> argv;
    for (auto & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    // Captured and dropped, so that the messages of refused options do not clutter the test
    // output.
    testing::internal::CaptureStderr();
    const bool ok = common_params_parse((int) argv.size(), argv.data(), p, COMMON_PROGRAM_SERVER, nullptr);
    testing::internal::GetCapturedStderr();
    return ok;
}

}   // namespace

TEST(ThreadPools, MaskAndRangeEdges) {
    struct case_ {
        bool range;
        std::string text;
        bool ok;
        int n_set;
        int first;   // lowest CPU set, -1 none
        const char * message;
    };
    // 129 characters, one more than the 128 hex digits that cover 512 CPUs at 4 bits each. The
    // leading 1 is the highest digit, for CPUs 508 to 511, so its lowest bit selects CPU 508.
    const std::string digits129 = "1" + std::string(127, '0') + "f";   // the trailing f is ignored
    // Only a lower-case 0x is skipped as a prefix. An open range end falls back to the first or
    // last CPU: "4-" gives 512 - 4 = 508 CPUs. A reversed range such as "5-2" is accepted and
    // selects nothing. For rows without a message the text check passes trivially, because an
    // empty string is found in any text.
    const case_ cases[] = {
        {false, "0x1", true, 1, 0, ""},
        {false, "ff", true, 8, 0, ""},
        {false, "0X1", false, 0, -1, "Invalid hex character 'X' at position 1"},
        {false, digits129, true, 1, 508, ""},
        {true, "-", true, 512, 0, ""},
        {true, "4-", true, 508, 4, ""},
        {true, "-3", true, 4, 0, ""},
        {true, "5-2", true, 0, -1, ""},
        {true, "600-", false, 0, -1, "Start index out of bounds!"},
        {true, "0-600", false, 0, -1, "End index out of bounds!"},
    };
    for (const auto & c : cases) {
        common_log_file log(LOG_LEVEL_ERROR);
        // Starts cleared for every case, because parsing adds CPUs to a mask instead of replacing
        // it.
        bool mask[COMMON_CPU_MAX] = {};
        const bool ok = c.range ? parse_cpu_range(c.text.c_str(), mask) : parse_cpu_mask(c.text.c_str(), mask);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(count_set(mask), c.n_set) << c.text;
        int first = -1;
        // Stops at the first CPU that is set; with an empty mask it runs to the end and first
        // stays -1.
        for (int i = 0; i < COMMON_CPU_MAX && first < 0; i++) {
            first = mask[i] ? i : -1;
        }
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.text << ": " << log.text();
    }
}

// A bad range bound is an invalid-argument error of the option layer; the process goes on.
TEST(ThreadPools, RangeErrorsReachTheOptionLayer) {
    bool mask[COMMON_CPU_MAX] = {};
    // Text that is no number throws, whereas a number beyond the last CPU, as in the table above,
    // only returns false. Through the option layer both end as a failed parse.
    EXPECT_THROW(parse_cpu_range("abc-3", mask), std::invalid_argument);
    common_params p;
    EXPECT_FALSE(parse_server({"--cpu-range", "abc-3"}, p));
    common_params q;
    EXPECT_FALSE(parse_server({"--cpu-mask", "0X1"}, q));
    common_params r;
    // Mask 3 is binary 11 and selects CPUs 0 and 1; the range adds 8 and 9, which makes four.
    ASSERT_TRUE(parse_server({"--cpu-mask", "3", "--cpu-range", "8-9"}, r));   // union of both
    EXPECT_TRUE(r.cpu_params.mask_valid);
    EXPECT_EQ(count_set(r.cpu_params.cpumask), 4);
    EXPECT_TRUE(r.cpu_params.cpumask[0] && r.cpu_params.cpumask[1] && r.cpu_params.cpumask[8] &&
                r.cpu_params.cpumask[9]);
}

TEST(ThreadPools, ShortMaskWarnsAndKeepsCount) {
    common_log_file log(LOG_LEVEL_WARN);
    common_cpu_params c;
    c.n_threads = 8;
    // Two CPUs for eight threads: the mismatch is only warned about, and the thread count is not
    // cut to 2.
    c.cpumask[2] = c.cpumask[3] = true;
    postprocess_cpu_params(c, nullptr);
    EXPECT_EQ(c.n_threads, 8);
    EXPECT_EQ(log.count("Not enough set bits in CPU mask (2) to satisfy requested thread count: 8"), 1u);
}

TEST(ThreadPools, ParamsConversion) {
    common_cpu_params c;
    c.n_threads = 3;
    c.cpumask[5] = true;
    c.priority = 2;
    c.poll = 7;
    c.strict_cpu = true;
    nabla_threadpool_params t = common_cpu_params_to_threadpool_params(c);
    EXPECT_EQ(t.n_threads, 3);
    EXPECT_FALSE(t.cpumask[5]);   // no mask option given: the mask is not copied
    EXPECT_EQ((int) t.prio, 2);
    EXPECT_EQ(t.poll, 7u);
    EXPECT_TRUE(t.strict_cpu);
    EXPECT_FALSE(t.paused);
    // Nothing but the flag changes between the two conversions, so it alone decides whether the
    // mask is carried over.
    c.mask_valid = true;
    t = common_cpu_params_to_threadpool_params(c);
    EXPECT_TRUE(t.cpumask[5]);
    EXPECT_EQ(count_set(t.cpumask), 1);
}

// Equal generation and batch records make one pool; different ones make two, and either way
// the context still decodes on them.
TEST(ThreadPools, OneOrTwoPools) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc spec;
    arch_fixture f = make_arch_fixture(spec);
    arch_model_ptr model;
    {
        tarn_log_capture quiet;
        model = load_arch_fixture(f, dir, "pools");
    }
    ASSERT_TRUE(model);
    // With 2 the batch record equals the generation record and no batch pool is made; with 3 they
    // differ and there is one.
    for (int32_t n_batch_threads : {2, 3}) {
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_TRUE(ctx);
        common_params p;
        p.cpu_params.n_threads = 2;
        p.cpu_params_batch.n_threads = n_batch_threads;
        common_threadpools pools;
        {
            common_log_file log(LOG_LEVEL_INFO);
            common_threadpools_init(pools, ctx.get(), p);
            EXPECT_EQ(log.count("tarn threadpool init, n_threads = 2"), 1u);
        }
        EXPECT_NE(pools.threadpool, nullptr);
        EXPECT_NE(pools.threadpool_free, nullptr);
        EXPECT_EQ(pools.threadpool_batch != nullptr, n_batch_threads != 2);
        EXPECT_FALSE(decode_rows(ctx.get(), {1, 2, 3}, {}, {3}, spec.n_vocab).empty());
        EXPECT_FALSE(decode_rows(ctx.get(), {4}, {3}, {1}, spec.n_vocab).empty());
        // The context goes first because it still refers to the pools; freeing them earlier would
        // leave it with dangling pointers.
        ctx.reset();
        common_threadpools_free(pools);
        EXPECT_EQ(pools.threadpool, nullptr);
    }
}

TEST(ThreadPools, PriorityZeroAndLow) {
    EXPECT_TRUE(set_process_priority(0));
    EXPECT_TRUE(set_process_priority(-1));   // lowering one's own priority is always allowed
}

TEST(ThreadPools, LearningRateDecayExample) {
    float decay = 0.0f;
    // A decay of 0 is replaced by the 2 epochs passed last. The rate is log2(1e-3 / 1e-4) / 2,
    // about 1.661, so 1e-3 * 2^(-1.661 * 2) arrives at the minimum of 1e-4.
    EXPECT_NEAR(common_lr_schedule_init(1e-3f, 1e-4f, decay, 2), std::log2(10.0) / 2, 1e-6);
    EXPECT_EQ(decay, 2.0f);
}
