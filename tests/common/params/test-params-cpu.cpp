// CPU masks and ranges given as text, the completion of the CPU records after parsing, and the
// learning-rate decay of the training settings.
#include "params/cpu-params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Turns a mask into its set CPU numbers, ascending and joined by commas, so expectations can be
// plain text; an empty mask gives "".
std::string cpus_of(const bool (&mask)[COMMON_CPU_MAX]) {
    std::string out;
    for (int i = 0; i < COMMON_CPU_MAX; i++) {
        if (mask[i]) {
            out += (out.empty() ? "" : ",") + std::to_string(i);
        }
    }
    return out;
}

}   // namespace

TEST(ParamsCpu, MaskTable) {
    struct case_ {
        const char * text;
        bool ok;
        const char * cpus;
    };
    // The last digit covers CPUs 0 to 3 and each digit to its left the next four, so an 8 as the
    // 128th digit from the right is CPU 127 * 4 + 3 = 511. In "1g" the 1 stands second from the
    // right, which is why CPU 4 stays set.
    const case_ cases[] = {
        {"0xF0", true, "4,5,6,7"},
        {"F0", true, "4,5,6,7"},
        {"1", true, "0"},
        {"0x", true, ""},
        {"8000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000",
         true, "511"},
        {"0XF0", false, ""},   // only a lower-case x starts the prefix: "X" is not a digit
        {"1g", false, "4"},    // digits before the bad one stay
    };
    for (const auto & c : cases) {
        bool mask[COMMON_CPU_MAX] = {};
        EXPECT_EQ(parse_cpu_mask(c.text, mask), c.ok) << c.text;
        EXPECT_EQ(cpus_of(mask), c.cpus) << c.text;
    }
    bool mask[COMMON_CPU_MAX] = {};
    ASSERT_TRUE(parse_cpu_mask("1", mask));
    ASSERT_TRUE(parse_cpu_mask("4", mask));   // masks add up
    EXPECT_EQ(cpus_of(mask), "0,2");
}

TEST(ParamsCpu, RangeTable) {
    struct case_ {
        const char * text;
        bool ok;
        std::string cpus;
    };
    std::string all;
    for (int i = 4; i < COMMON_CPU_MAX; i++) {
        all += (all.empty() ? "" : ",") + std::to_string(i);
    }
    // Both ends are included and an open end reaches the first or last CPU. 512 is one past the
    // last CPU, a number without a dash is refused, and a reversed range succeeds but sets
    // nothing.
    const case_ cases[] = {
        {"2-5", true, "2,3,4,5"}, {"-3", true, "0,1,2,3"}, {"4-", true, all}, {"5-2", true, ""},
        {"512-", false, ""},      {"0-512", false, ""},    {"3", false, ""},
    };
    for (const auto & c : cases) {
        bool mask[COMMON_CPU_MAX] = {};
        EXPECT_EQ(parse_cpu_range(c.text, mask), c.ok) << c.text;
        EXPECT_EQ(cpus_of(mask), c.cpus) << c.text;
    }
    bool mask[COMMON_CPU_MAX] = {};
    // A bound that is not a number throws instead of returning false, so a caller has two kinds of
    // failure to handle.
    EXPECT_THROW(parse_cpu_range("x-3", mask), std::invalid_argument);
}

TEST(ParamsCpu, Completion) {
    common_cpu_params main;
    postprocess_cpu_params(main, nullptr);
    EXPECT_EQ(main.n_threads, common_default_thread_count());
    EXPECT_GT(main.n_threads, 0);

    main.n_threads = 6;
    main.cpumask[1] = true;
    main.mask_valid = true;
    main.priority = 2;
    common_cpu_params batch;
    // The thread count of batch is still unset, so it takes count, mask and priority from main.
    postprocess_cpu_params(batch, &main);
    EXPECT_EQ(batch.n_threads, 6);
    EXPECT_TRUE(batch.cpumask[1]);
    EXPECT_TRUE(batch.mask_valid);
    EXPECT_EQ(batch.priority, 2);

    common_cpu_params own;
    own.n_threads = 2;
    postprocess_cpu_params(own, &main);
    EXPECT_FALSE(own.cpumask[1]);   // a record with its own count keeps its own mask
    EXPECT_EQ(own.priority, 0);
}

TEST(ParamsCpu, LearningRateDecay) {
    float decay = -1.0f;
    // A negative decay is replaced by the last argument, here 4. Going from 1e-4 to 1e-5 takes
    // log2(10) = 3.32 halvings, so the result is about 0.83; with a decay of 2 it is about 1.66.
    EXPECT_NEAR(common_lr_schedule_init(1e-4f, 1e-5f, decay, 4), std::log2(10.0) / 4, 1e-6);
    EXPECT_EQ(decay, 4.0f);
    decay = 2.0f;
    EXPECT_NEAR(common_lr_schedule_init(1e-4f, 1e-5f, decay, 4), std::log2(10.0) / 2, 1e-6);
    EXPECT_EQ(decay, 2.0f);
    decay = -1.0f;
    EXPECT_EQ(common_lr_schedule_init(1e-5f, -1.0f, decay, 2), 0.0f);   // no minimum: unchanged
    EXPECT_EQ(decay, -1.0f);
}
