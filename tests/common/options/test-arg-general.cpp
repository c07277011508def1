// The general option rows: threads and CPU placement, context and batch sizes, server caches,
// Flash Attention, prompts and the interactive program's rows, given to a program that parses like
// the server (or, for rows the server does not offer, applied to a table of the program that does).
#include "options/arg.h"
#include "arg-cases.h"
#include "params-json.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// Adds the closing brace and the key that follows, which pins the text to the end of the
// generation record. A tail of "poll":50 becomes "poll":50},"cpu_params_batch", so the same fields
// in the batch record cannot match by accident. The tail must therefore reach the record's last
// field.
std::string cpu(const std::string & tail) { return tail + "},\"cpu_params_batch\""; }
// Works the same way for the batch record, which is recognized by the eval_callback key after it.
std::string cpu_batch(const std::string & tail) { return tail + "},\"eval_callback\""; }
// Asked at run time, so the cases for zero and negative thread counts hold on any machine.
std::string hw_threads() { return std::to_string(std::thread::hardware_concurrency()); }

// Owns a file with exactly the given bytes for as long as the object lives. The prompt rows read
// it by path while it exists.
struct temp_file {
    std::string path;
    explicit temp_file(const std::string & content) {
        char tmpl[] = "/tmp/arg-general-XXXXXX";
        const int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        // Binary mode and a std::string keep zero bytes and line breaks unchanged, which the -bf
        // check depends on. The temporary stream is closed at the end of the statement, so the
        // content is on disk before a test reads it.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~temp_file() { std::remove(path.c_str()); }
};

}   // namespace

TEST(ArgGeneral, ThreadsAndCpuPlacement) {
    // cpu(...) ends the generation record, cpu_batch(...) the batch record; a batch record
    // without its own thread count is completed as a copy of the generation record
    std::string all_from_4 = "4";
    // Produces "4,5,...,511", the CPU list expected from the open range "4-", whose missing upper
    // bound becomes 511.
    for (int i = 5; i < 512; i++) {
        all_from_4 += "," + std::to_string(i);
    }
    // The fields after the mask with their default values, for cases in which only the mask
    // changes.
    const std::string plain = "\"priority\":0,\"strict_cpu\":false,\"poll\":50";
    // A case holds the arguments, the pieces the output must contain, and the error if one is
    // expected. In 0xF0 the last digit 0 leaves out CPUs 0-3 and F selects 4-7; 0x1 followed by
    // 0x4 gives "0,2". Batch cases also pass -tb, since without it the batch record would be a
    // copy of the generation one. "1abc" counts as true because number parsing stops at the first
    // character that is not a digit.
    run_arg_cases({
        {{"--threads", "6"}, {"\"cpu_params\":{\"n_threads\":6,"}},
        {{"--threads", "0"}, {"\"cpu_params\":{\"n_threads\":" + hw_threads() + ","}},
        {{"--threads", "-3"}, {"\"cpu_params\":{\"n_threads\":" + hw_threads() + ","}},
        {{"-tb", "3"}, {"\"cpu_params_batch\":{\"n_threads\":3,"}},
        {{"--prio", "-1"}, {cpu("\"priority\":-1,\"strict_cpu\":false,\"poll\":50")}},
        {{"--prio", "4"}, {}, arg_error("--prio", "invalid value")},
        {{"-tb", "2", "--prio-batch", "3"}, {cpu_batch("\"priority\":3,\"strict_cpu\":false,\"poll\":50")}},
        {{"--prio-batch", "-1"}, {}, arg_error("--prio-batch", "invalid value")},
        {{"--cpu-strict", "1abc"}, {cpu("\"priority\":0,\"strict_cpu\":true,\"poll\":50")}},
        {{"--cpu-strict", "x"}, {}, arg_error("--cpu-strict", "invalid stoul argument")},
        {{"--poll", "250"}, {cpu("\"strict_cpu\":false,\"poll\":250")}},
        {{"--poll", "y"}, {}, arg_error("--poll", "invalid stoul argument")},
        {{"-tb", "2", "--cpu-strict-batch", "2", "--poll-batch", "7"},
         {cpu_batch("\"priority\":0,\"strict_cpu\":true,\"poll\":7"), cpu(plain)}},
        // masks: an optional lower-case 0x prefix, the last digit covering CPUs 0-3
        {{"--cpu-mask", "0xF0"}, {cpu("\"cpumask\":\"4,5,6,7\",\"mask_valid\":true," + plain)}},
        {{"--cpu-mask", "F0"}, {cpu("\"cpumask\":\"4,5,6,7\",\"mask_valid\":true," + plain)}},
        {{"--cpu-mask", "0XF0"}, {}, arg_error("--cpu-mask", "invalid cpumask")},
        {{"-C", "0x1", "-C", "0x4"}, {cpu("\"cpumask\":\"0,2\",\"mask_valid\":true," + plain)}},   // masks add up
        {{"-tb", "2", "-Cb", "3"}, {cpu_batch("\"cpumask\":\"0,1\",\"mask_valid\":true," + plain)}},
        // ranges: bounds default to 0 and 511; an empty range succeeds
        {{"--cpu-range", "2-5"}, {cpu("\"cpumask\":\"2,3,4,5\",\"mask_valid\":true," + plain)}},
        {{"--cpu-range", "-3"}, {cpu("\"cpumask\":\"0,1,2,3\",\"mask_valid\":true," + plain)}},
        {{"--cpu-range", "4-"}, {cpu("\"cpumask\":\"" + all_from_4 + "\",\"mask_valid\":true," + plain)}},
        {{"--cpu-range", "5-2"}, {cpu("\"cpumask\":\"\",\"mask_valid\":true," + plain)}},
        {{"--cpu-range", "512-"}, {}, arg_error("--cpu-range", "invalid range")},
        {{"-tb", "2", "-Crb", "1-2"}, {cpu_batch("\"cpumask\":\"1,2\",\"mask_valid\":true," + plain)}},
    });
}

TEST(ArgGeneral, ContextBatchesAndCaches) {
    // The comma ending most pieces makes the number match whole, so "n_predict":5, does not accept
    // 50. The context size also sets fit_ctx: 4096 is carried over, while 0 gives -1.
    run_arg_cases({
        {{"--ctx-size", "0"}, {"\"n_ctx\":0,", "\"fit_ctx\":-1,"}},
        {{"--ctx-size", "4096"}, {"\"n_ctx\":4096,", "\"fit_ctx\":4096,"}},
        {{"-n", "5"}, {"\"n_predict\":5,"}},
        {{"--n-predict", "-2"}, {"\"n_predict\":-2,"}},
        {{"-b", "64", "-ub", "32", "--keep", "-1"}, {"\"n_batch\":64,\"n_ubatch\":32,\"n_keep\":-1,"}},
        {{"--swa-checkpoints", "4"}, {"\"ctx_checkpoints\":4,"}},
        {{"-cms", "0"}, {"\"checkpoint_min_step\":0,"}},
        {{"--checkpoint-min-step", "-1"},
         {},
         arg_error("--checkpoint-min-step", "checkpoint-min-step must be non-negative")},
        {{"--cache-ram", "0"}, {"\"cache_ram\":0,\"cache_ram_set\":true,"}},
        {{"-cram", "-1"}, {"\"cache_ram\":-1,\"cache_ram_set\":true,"}},
        {{"--no-cache-idle-slots"}, {"\"cache_idle_slots\":false,"}},
        {{"--context-shift"}, {"\"ctx_shift\":true,"}},
        {{"--no-context-shift"}, {"\"ctx_shift\":false,"}},
    });
}

TEST(ArgGeneral, FlashAttentionWords) {
    std::vector<arg_case> cases;
    // Each word gets a parse of its own, so one that is not recognized fails alone.
    for (const char * on : {"on", "enabled", "true", "1"}) {
        cases.push_back({{"--flash-attn", on}, {"\"flash_attn\":1,"}});
    }
    for (const char * off : {"off", "disabled", "false", "0"}) {
        cases.push_back({{"-fa", off}, {"\"flash_attn\":0,"}});
    }
    // Turns the option on first, so the -1 must come from the later word overwriting it and cannot
    // be just an untouched default.
    for (const char * automatic : {"auto", "-1"}) {
        cases.push_back({{"-fa", "on", "-fa", automatic}, {"\"flash_attn\":-1,"}});
    }
    // The words are case-sensitive: "on" is accepted and "ON" is refused.
    cases.push_back(
        {{"--flash-attn", "ON"}, {}, arg_error("--flash-attn", "error: unknown value for --flash-attn: 'ON'\n")});
    run_arg_cases(cases);
}

TEST(ArgGeneral, PromptAndOutputSwitches) {
    // One perf switch sets two no_perf fields, told apart by the key before each. For the escapes,
    // the argument is the four characters x, backslash, t, y: processed, it holds a tab, which
    // JSON prints as \t, and with --no-escape the backslash itself survives and JSON doubles it.
    run_arg_cases({
        {{"--no-perf"}, {"\"cont_batching\":true,\"no_perf\":true,", "\"ignore_eos\":false,\"no_perf\":true,"}},
        {{"--perf"}, {"\"cont_batching\":true,\"no_perf\":false,", "\"ignore_eos\":false,\"no_perf\":false,"}},
        {{"-r", "A", "--reverse-prompt", "B"}, {"\"reverse_prompt\":[\"A\",\"B\"]"}},
        {{"-r", "x\\ty"}, {"\"reverse_prompt\":[\"x\\ty\"]"}},   // escapes processed after parsing
        {{"--no-escape", "-r", "x\\ty"}, {"\"reverse_prompt\":[\"x\\\\ty\"]", "\"escape\":false,"}},
        {{"-sp"}, {"\"special\":true,"}},
        {{"--no-warmup"}, {"\"warmup\":false,"}},
        {{"--spm-infill"}, {"\"spm_infill\":true,"}},
    });
}

TEST(ArgGeneral, RowsTheServerDoesNotOffer) {
    std::vector<arg_case> cases;
    // The list mixes first names and aliases, because every spelling must be unknown to the
    // server.
    for (const char * name : {"--prompt", "-p", "--file", "-f", "--binary-file", "--interactive", "--chunks", "--color",
                              "--server-base", "--in-prefix", "-sys", "--show-timings", "-cnv"}) {
        // The error names the option and not the "1" after it, so parsing has to stop at the
        // unknown name.
        cases.push_back({{name, "1"}, {}, std::string("error: invalid argument: ") + name + "\n"});
    }
    run_arg_cases(cases);
}

TEST(ArgGeneral, CompletionProgramRows) {
    // Ends in two line breaks so the checks can tell removing one from removing all.
    const temp_file prompt("line one\nline two\n\n");
    // The length is passed explicitly, because construction from a plain literal would stop at the
    // zero byte and keep only "a".
    const temp_file binary(std::string("a\0b\n", 4));

    common_params p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"-f", prompt.path});
    EXPECT_EQ(p.prompt, "line one\nline two\n");   // one final line break removed
    EXPECT_EQ(p.prompt_file, prompt.path);
    p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"-sysf", prompt.path});
    EXPECT_EQ(p.system_prompt, "line one\nline two\n");
    p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"-bf", binary.path});
    EXPECT_EQ(p.prompt, std::string("a\0b\n", 4));   // every byte kept
    EXPECT_EQ(p.prompt_file, binary.path);
    EXPECT_THROW(tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"-f", "/nonexistent/prompt.txt"}),
                 std::invalid_argument);

    // No argument here mentions the chat template, so the false use_chat_template checks a side
    // effect of these rows.
    p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"--in-prefix", "U:", "-cnv", "-i", "-ptc", "9"});
    EXPECT_EQ(p.in_prefix, "U:");
    EXPECT_FALSE(p.use_chat_template);
    EXPECT_EQ(p.conversation_mode, 1);
    EXPECT_TRUE(p.interactive);
    EXPECT_EQ(p.print_token_count, 9);
    p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"-no-cnv", "--color", "off"});
    EXPECT_EQ(p.conversation_mode, 0);
    EXPECT_FALSE(p.use_color);
    p = tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"--color", "on"});
    EXPECT_TRUE(p.use_color);
    // Caught by hand because the message is checked too, which EXPECT_THROW alone cannot do. FAIL
    // covers the case where nothing is thrown.
    try {
        tarn_test::apply_args(COMMON_PROGRAM_COMPLETION, {"--color", "maybe"});
        FAIL();
    } catch (const std::invalid_argument & e) {
        EXPECT_NE(std::string(e.what()).find("error: unknown value for --color: 'maybe'\n"), std::string::npos);
    }

    // --in-file keeps the pieces before a missing one
    common_params in;
    common_options_context ctx = common_options_build(in, COMMON_PROGRAM_IMATRIX, nullptr);
    const std::string list = prompt.path + "," + binary.path + ",/nonexistent/in.txt";
    // The strings own the characters that argv points to, so this vector must not be changed or go
    // away before the call. "prog" fills the program-name slot.
    std::vector<std::string> args = {"prog", "--in-file", list};
    std::vector<char *> argv = {&args[0][0], &args[1][0], &args[2][0]};
    // Applied directly to a record the test holds, because apply_args returns its record and would
    // have nothing to return after a throw. Here the two files read before the missing third can
    // still be checked, in their order.
    EXPECT_THROW(common_params_apply_argv(3, argv.data(), common_options_lookup(ctx), in), std::invalid_argument);
    EXPECT_EQ(in.in_files, (std::vector<std::string>{prompt.path, binary.path}));
}
