// The value parsers shared by option rows: quoted lists, integer lists, cache types, sequence
// breakers, files, device lists and buffer-type overrides (on a registered fake accelerator), and
// the device listing with and without an accelerator.
#include "options/arg.h"
#include "child-run.h"
#include "fake-accel-registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

// Turns an exception into its message, so that failures can be compared with EXPECT_EQ. A call
// that wrongly succeeds yields "(no error)", which then differs from the expected message.
template <typename F> std::string error_of(F && fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

// The fake accelerator is registered once for the whole program.
nabla_backend_dev_t fake_device() {
    // A function-local static runs its initializer on the first call only, so every test gets the
    // same device handle whatever order the tests run in.
    static nabla_backend_dev_t dev = [] {
        tarn_test::fake_accel_config config;
        config.name = "FACC";
        return tarn_test::register_fake_accel(config);
    }();
    return dev;
}

}   // namespace

TEST(ArgValues, SplitList) {
    struct case_ {
        std::string text;
        std::vector<std::string> pieces;
    };
    // A quote protects commas only when it opens the piece; in x"y it is plain text. Inside a
    // quoted piece, two quotes stand for one. Each unprotected comma separates two pieces, even
    // empty ones, so ",," gives three and the empty text gives one.
    const case_ cases[] = {
        {"a,\"b,c\",d", {"a", "b,c", "d"}},
        {"x\"y", {"x\"y"}},
        {"a,", {"a", ""}},
        {"", {""}},
        {"\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}},
        {",,", {"", "", ""}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_option_split_list(c.text), c.pieces) << c.text;
    }
}

TEST(ArgValues, IntList) {
    // Unlike the quoted list above, an integer list drops the empty piece after a final separator,
    // and an empty text gives no elements.
    EXPECT_EQ(common_option_int_list("1,2,", ','), (std::vector<int32_t>{1, 2}));
    // Leading white space and anything after the digits are ignored, so " 7x" reads as 7.
    EXPECT_EQ(common_option_int_list(" 7x,-3", ','), (std::vector<int32_t>{7, -3}));
    EXPECT_EQ(common_option_int_list("", ','), std::vector<int32_t>{});
    // An empty piece anywhere but at the end is an error. A number beyond the int32_t range, whose
    // maximum is 2147483647, gives the same message as text without digits.
    const std::pair<std::string, std::string> failures[] = {
        {"1,,2", "invalid value: \"\""},
        {",1", "invalid value: \"\""},
        {"1,z", "invalid value: \"z\""},
        {"99999999999", "invalid value: \"99999999999\""},
    };
    for (const auto & f : failures) {
        EXPECT_EQ(error_of([&] { common_option_int_list(f.first, ','); }), f.second) << f.first;
    }
}

TEST(ArgValues, CacheTypes) {
    EXPECT_EQ(common_option_cache_type("q8_0"), NABLA_TYPE_Q8_0);
    EXPECT_EQ(common_option_cache_type("f8_e4m3"), NABLA_TYPE_F8_E4M3);
    // Names are matched with their case, so the upper-case spelling of a supported type is
    // refused.
    EXPECT_EQ(error_of([] { common_option_cache_type("Q8_0"); }), "Unsupported cache type: Q8_0");
    EXPECT_EQ(error_of([] { common_option_cache_type("q4_k"); }), "Unsupported cache type: q4_k");
    // The whole list is compared, order included, so a newly supported cache type has to be added
    // here too.
    EXPECT_EQ(common_option_cache_type_names(), "f32, f16, bf16, f8_e4m3, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1");
}

TEST(ArgValues, BreakersAndTemplateNames) {
    common_sampling_params s;
    // The newline breaker is shown as a backslash and an n, which keeps the text on one line.
    EXPECT_EQ(common_option_breakers_text(s.dry_sequence_breakers), "'\\n', ':', '\"', '*'");
    EXPECT_EQ(common_option_breakers_text({}), "none");
    const std::string names = common_option_template_names();
    EXPECT_NE(names.find("chatml"), std::string::npos);
    // Two commas in a row would mean an empty template name in the list.
    EXPECT_EQ(names.find(",,"), std::string::npos);
}

TEST(ArgValues, ReadFile) {
    char path[] = "/tmp/test-arg-values-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Binary mode keeps the bytes as written. Reading turns each "\r\n" into "\n" but leaves the
    // lone "\r" after b, and the blank last line is kept.
    std::ofstream(path, std::ios::binary) << "a\r\nb\rc\r\n\r\n";
    EXPECT_EQ(common_option_read_file(path), "a\nb\rc\n\n");
    // Truncates the file to zero bytes: an empty file reads as empty text and is not an error.
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    EXPECT_EQ(common_option_read_file(path), "");
    ::unlink(path);
    EXPECT_EQ(error_of([&] { common_option_read_file(path); }),
              std::string("error: failed to open file '") + path + "'\n");
}

TEST(ArgValues, DeviceLists) {
    nabla_backend_dev_t facc = fake_device();
    // A device list ends with a null entry, so "none" is a list holding nothing but that end mark.
    EXPECT_EQ(common_option_device_list("none"), std::vector<nabla_backend_dev_t>{nullptr});
    EXPECT_EQ(common_option_device_list("FACC"), (std::vector<nabla_backend_dev_t>{facc, nullptr}));
    // Device names ignore case, and a device named twice is kept twice.
    EXPECT_EQ(common_option_device_list("facc,FACC"), (std::vector<nabla_backend_dev_t>{facc, facc, nullptr}));
    // "none" is special only as the whole text. Inside a list it is looked up as a device name,
    // and the first piece that fails is the one reported.
    EXPECT_EQ(error_of([] { common_option_device_list("none,x"); }), "invalid device: none");
    EXPECT_EQ(error_of([] { common_option_device_list("FACC,"); }), "invalid device: ");
    EXPECT_EQ(error_of([] { common_option_device_list(""); }), "no devices specified");
    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    const std::string cpu_name = nabla_backend_dev_name(cpu);
    // The CPU device exists under this name, yet a device list refuses it.
    EXPECT_EQ(error_of([&] { common_option_device_list(cpu_name); }), "invalid device: " + cpu_name);
}

TEST(ArgValues, BufferTypeOverrides) {
    // Called for its registration alone: "FACC" has to be known even when this test runs by
    // itself.
    fake_device();
    std::vector<tarn_model_tensor_buft_override> out;
    common_option_buft_overrides("blk\\.0\\..*=FACC", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0].pattern, "blk\\.0\\..*");
    EXPECT_STREQ(nabla_backend_buft_name(out[0].buft), "FACC");

    // the pattern "a=b" keeps everything after the first "="
    testing::internal::CaptureStdout();
    // The split gives pattern "x" and buffer type "y=FACC", which is unknown. The capture swallows
    // the list of types printed before the failure.
    EXPECT_EQ(error_of([&] { common_option_buft_overrides("x=y=FACC", out); }), "unknown buffer type");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of([&] { common_option_buft_overrides("noequals", out); }), "invalid value");
    EXPECT_EQ(error_of([&] { common_option_buft_overrides("", out); }), "invalid value");

    // an unknown name lists the known ones, in name order, before failing
    const std::string cpu_buft = nabla_backend_buft_name(
        nabla_backend_dev_buffer_type(nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU)));
    testing::internal::CaptureStdout();
    const std::string err = error_of([&] { common_option_buft_overrides("a=FACC,b=NOPE", out); });
    const std::string listed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "unknown buffer type");
    // The name of the CPU buffer type comes from the library, so its place before or after "FACC"
    // is worked out, not assumed.
    const std::string first = std::min(cpu_buft, std::string("FACC")), second = std::max(cpu_buft, std::string("FACC"));
    EXPECT_EQ(listed, "Available buffer types:\n  " + first + "\n  " + second + "\n");
    // pieces before the failing one were appended
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[1].pattern, "a");
}

TEST(ArgValues, CpuExpertOverrides) {
    std::vector<tarn_model_tensor_buft_override> out;
    // A count of 2 covers blocks 0 and 1. Each entry joins "blk\.", the block number and the given
    // suffix into one pattern.
    common_option_cpu_moe_overrides(2, "\\.ffn_(up|down|gate|gate_up)_(ch|)exps", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_STREQ(out[0].pattern, "blk\\.0\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
    EXPECT_STREQ(out[1].pattern, "blk\\.1\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
    EXPECT_EQ(out[0].buft, nabla_backend_cpu_buffer_type());
}

TEST(ArgValues, ListDevicesWithAndWithoutAnAccelerator) {
    // A child process is needed because the fake accelerator may already be registered in this
    // one. Exit code 0 despite "--bogus" shows that listing the devices ends the program before
    // the unknown option is reached.
    const auto without = tarn_test::run_child(ARG_PARAMS_DUMP_BIN, {"--list-devices", "--bogus"}, {},
                                              {"TARN_ARG_", "ARG_DUMP_", "NABLA_BACKEND_PATH"});
    EXPECT_EQ(without.exit_code, 0);
    EXPECT_EQ(without.out, "Available devices:\n  (none)\n");
    const auto with = tarn_test::run_child(ARG_PARAMS_DUMP_BIN, {"--list-devices"}, {{"ARG_DUMP_FAKE_ACCEL", "1"}},
                                           {"TARN_ARG_", "NABLA_BACKEND_PATH"});
    EXPECT_EQ(with.exit_code, 0);
    EXPECT_EQ(with.out, "Available devices:\n  FACC: fake accelerator for tests (1024 MiB, 1024 MiB free)\n");
}
