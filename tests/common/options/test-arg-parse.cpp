// Parsing the command line and the environment into the parameter record: exit codes and exact
// messages of the server program (run as a child process that prints the record), the restore
// after a failed parse, and the checks and fix-ups after all sources were applied.
#include "options/arg.h"
#include "arg-cases.h"
#include "child-run.h"
#include "base/log.h"
#include "params-json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace {

tarn_test::child_result run_parse(const std::vector<std::string> & args,
                                  const std::map<std::string, std::string> & env = {}) {
    return tarn_test::run_arg_parse(args, env);
}

// Any spelling of an option finds its row. The returned reference points into ctx, which must
// outlive its use; an unknown name throws, so the test fails at once instead of going on with a
// wrong row.
const common_option & find_option(const common_options_context & ctx, const std::string & name) {
    for (const auto & opt : ctx.options) {
        for (const char * n : opt.names) {
            if (name == n) {
                return opt;
            }
        }
    }
    throw std::runtime_error("no option " + name);
}

// Builds the text for a refused value: the argument as the user spelled it, the reason, then the
// usage entry of that one option. The entry and some reasons already end in a newline, so extra
// blank lines in the result are expected.
std::string argument_error(const std::string & arg, const std::string & message, const std::string & usage) {
    return "error while handling argument \"" + arg + "\": " + message + "\n\nusage:\n" + usage +
           "\n\nto show complete usage, run with -h\n";
}

}   // namespace

TEST(ArgParse, CommandLineAndEnvironmentTable) {
    // Building the option table needs a record to work on; the test does not look at its contents
    // afterwards.
    common_params scratch;
    const common_options_context server = common_options_build(scratch, COMMON_PROGRAM_SERVER, nullptr);
    const std::string threads_usage =
        "-t,    --threads N                      number of CPU threads to use during generation (default: -1)\n"
        "                                        (env: TARN_ARG_THREADS)\n";
    // Checks the literal first, because several expected errors below contain it. A change in the
    // layout then shows up here and not as a row of puzzling mismatches.
    ASSERT_EQ(find_option(server, "-t").usage_entry(), threads_usage);
    const std::string np_usage = find_option(server, "-np").usage_entry();

    // One run of the child. err is compared as a whole, so an empty string demands silence, and
    // record_part is read only for exit code 0.
    struct parse_case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exit_code;
        std::string err;           // exact standard error
        std::string record_part;   // text the printed record must contain (exit code 0)
    };
    // Underscores are accepted for dashes in names with two dashes, but not in -ctx_size. "8x"
    // gives 8, while 99999999999 exceeds the int limit of 2147483647. The command line beats the
    // environment and says so. The NO variable beats its positive twin, and its value "whatever"
    // is not examined. The repeat warning depends on the spelling: -t twice warns, -c followed by
    // --ctx-size does not. --help does not end the parse, so a later unknown name is still
    // refused.
    const parse_case cases[] = {
        {{"--ctx_size", "4096"}, {}, 0, "", "\"n_ctx\":4096,"},
        {{"-ctx_size", "4096"}, {}, 1, "error: invalid argument: -ctx_size\n", ""},
        {{"-c", "64", "--threads"},
         {},
         1,
         argument_error("--threads", "expected value for argument", threads_usage),
         ""},
        {{"--threads", "8x"}, {}, 0, "", "\"cpu_params\":{\"n_threads\":8,"},
        {{"--threads", "x"}, {}, 1, argument_error("--threads", "invalid stoi argument", threads_usage), ""},
        {{"--threads", "99999999999"},
         {},
         1,
         argument_error("--threads", "stoi argument out of range", threads_usage),
         ""},
        {{"-c", "4096"},
         {{"TARN_ARG_CTX_SIZE", "2048"}},
         0,
         "warn: TARN_ARG_CTX_SIZE environment variable is set, but will be overwritten by command line argument -c\n",
         "\"n_ctx\":4096,"},
        {{}, {{"TARN_ARG_CTX_SIZE", "2048"}}, 0, "", "\"n_ctx\":2048,"},
        {{}, {{"TARN_ARG_NO_KV_UNIFIED", "whatever"}, {"TARN_ARG_KV_UNIFIED", "1"}}, 0, "", "\"kv_unified\":false,"},
        {{}, {{"TARN_ARG_KV_UNIFIED", "1"}}, 0, "", "\"kv_unified\":true,"},
        {{},
         {{"TARN_ARG_KV_UNIFIED", "maybe"}},
         1,
         "error while handling environment variable \"TARN_ARG_KV_UNIFIED\": invalid boolean value\n\n\n",
         ""},
        {{}, {{"TARN_ARG_SWA_FULL", "false"}}, 0, "", "\"swa_full\":false,"},
        {{}, {{"TARN_ARG_SWA_FULL", "on"}}, 0, "", "\"swa_full\":true,"},
        {{"-t", "4", "-t", "8"},
         {},
         0,
         "DEPRECATED: argument '-t' specified multiple times, use comma-separated values instead (only last value "
         "will be used)\n",
         "\"cpu_params\":{\"n_threads\":8,"},
        {{"-c", "1", "--ctx-size", "2"}, {}, 0, "", "\"n_ctx\":2,"},
        {{"--help", "--bogus"}, {}, 1, "error: invalid argument: --bogus\n", ""},
        {{"-np", "0"}, {}, 1, argument_error("-np", "error: invalid value for n_parallel\n", np_usage), ""},
        {{"-np", "-1"}, {}, 0, "", "\"n_parallel\":-1,"},
        {{"--parallel", "4"}, {}, 0, "", "\"n_parallel\":4,"},
        {{"-kvu", "-no-kvu"}, {}, 0, "", "\"kv_unified\":false,"},
    };
    for (const auto & c : cases) {
        const auto r = run_parse(c.args, c.env);
        // Names the row in failure messages by its first argument or, without arguments, by its
        // first variable. A new row therefore needs at least one of the two, since an empty map
        // has no first entry to read.
        const std::string label = c.args.empty() ? c.env.begin()->first : c.args.front();
        EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.err;
        EXPECT_EQ(r.err, c.err) << label;
        if (c.exit_code == 0) {
            EXPECT_NE(r.out.find(c.record_part), std::string::npos) << label << "\n" << r.out;
        } else {
            EXPECT_EQ(r.out, "") << label;   // no usage, no record
        }
    }
}

TEST(ArgParse, VersionEndsTheParseBeforeLaterArguments) {
    // --version finishes with exit code 0 before --bogus is looked at, unlike --help in the table
    // above.
    const auto r = run_parse({"--version", "--bogus"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // The build number, commit, compiler and target differ between builds and are matched loosely.
    // regex_match has to cover the whole text, so an additional error line would fail the test.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("version: 1\\.0\\.0-dev \\(build -?[0-9]+, commit [^)]+\\)\n"
                                                   "built with [^\n]+ for [^\n]+\n")))
        << r.err;
}

TEST(ArgParse, HelpAndCompletionPrintAfterTheWholeLine) {
    const auto help = run_parse({"-c", "8", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The 27 characters are the heading's 25 and the two newlines after it.
    EXPECT_EQ(help.out.compare(0, 27, "----- common params -----\n\n"), 0) << help.out;
    // the usage shows the defaults, not the values given on the line
    EXPECT_NE(help.out.find("(default: 0, 0 = loaded from model)"), std::string::npos);

    // The completion flag comes first on the line, so the result does not depend on which of the
    // two was given earlier.
    const auto both = run_parse({"--completion-bash", "-h"});
    EXPECT_EQ(both.exit_code, 0);
    // Also shows that -c 8 left no trace in the usage, as only the first run had it.
    EXPECT_EQ(both.out, help.out);   // usage wins over the completion script

    const auto completion = run_parse({"--completion-bash"});
    EXPECT_EQ(completion.exit_code, 0);
    // The 20 characters are the function's name, its parentheses and the space after them.
    EXPECT_EQ(completion.out.compare(0, 20, "_tarn_completions() "), 0);
}

TEST(ArgParse, FailedParseRestoresTheRecordAfterProgramDefaults) {
    common_params expected;
    // Building the table puts the server's own defaults into the record. A failed parse has to go
    // back to this state, not to a plain default record.
    common_options_build(expected, COMMON_PROGRAM_SERVER, nullptr);

    // In each line valid options come before the one that fails, so fields have already been
    // changed when the error is found. Without a restore the dumps below would differ.
    const std::vector<std::vector<std::string>> failing = {
        {"-c", "100", "-t", "3", "--alias", "x", "--bogus"},
        {"-kvu", "--host", " , "},
        {"--port", "1", "--connect-code", "short"},
    };
    for (const auto & args : failing) {
        // Slot 0 holds the program's name, as in a real argv; options start at slot 1.
        std::vector<std::string> all = {"tarn-server"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto & a : all) {
            // The pointers refer to the strings inside "all", which must not be changed or
            // destroyed while argv is in use. That is why the vector is filled completely first.
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        common_params p;
        // Keeps the expected error messages out of the test's own output. The capture ends before
        // the expectations, so their failure messages are still shown.
        testing::internal::CaptureStderr();
        const bool ok = common_params_parse((int) argv.size(), argv.data(), p, COMMON_PROGRAM_SERVER, nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << args.back();
        // Comparing the two JSON dumps covers the printed fields at once, and a difference shows
        // up by name in the failure message.
        EXPECT_EQ(params_json::dump(p), params_json::dump(expected)) << args.back();
    }
}

namespace {

// Goes straight to the final checks without reading a command line, so a test can set fields by
// hand. The record is completed in place, and refusals reach the caller as exceptions.
void validate(common_params & p, common_program_id program = COMMON_PROGRAM_SERVER) {
    common_options_context ctx(program, p, nullptr);
    common_params_validate(ctx);
}

}   // namespace

TEST(ArgParse, ValidateCompletesTheRecord) {
    {
        common_params p;
        validate(p);
        // An empty list is filled up to 4096 entries. The null pattern in the last one marks the
        // end for whoever walks the list.
        EXPECT_EQ(p.tensor_buft_overrides.size(), 4096u);
        EXPECT_EQ(p.tensor_buft_overrides.back().pattern, nullptr);
        // These two lists stay empty when nothing was given: a terminator is added only behind
        // real entries.
        EXPECT_TRUE(p.kv_overrides.empty());
        EXPECT_TRUE(p.speculative.draft.tensor_buft_overrides.empty());
        EXPECT_EQ(p.chat_template_kwargs.at("preserve_reasoning"), "true");
        // The thread count's default of -1 has been replaced by a real number, which the batch
        // record and the draft model's batch record then take over.
        EXPECT_GT(p.cpu_params.n_threads, 0);
        EXPECT_EQ(p.cpu_params_batch.n_threads, p.cpu_params.n_threads);
        EXPECT_EQ(p.speculative.draft.cpu_params_batch.n_threads, p.cpu_params.n_threads);
        EXPECT_EQ(p.cors_origins, "*");
    }
    {
        // given overrides come first; a list already at the padded length still ends with a terminator
        for (size_t given : {(size_t) 2, (size_t) 4096, (size_t) 5000}) {
            // Worked out for the three lengths: 2 grows to 4096, 4096 to 4097 and 5000 to 5001.
            // The last two have no free slot left, so one entry is added for the terminator.
            common_params p;
            p.tensor_buft_overrides.assign(given, {"blk", nabla_backend_cpu_buffer_type()});
            // The draft model's list is not padded: one entry plus the terminator makes two.
            p.speculative.draft.tensor_buft_overrides.push_back({"x", nabla_backend_cpu_buffer_type()});
            validate(p);
            EXPECT_EQ(p.tensor_buft_overrides.size(), given < 4096 ? 4096 : given + 1) << given;
            // The last given entry is still at its own index, so the padding went behind the given
            // ones.
            EXPECT_STREQ(p.tensor_buft_overrides[given - 1].pattern, "blk");
            EXPECT_EQ(p.tensor_buft_overrides.back().pattern, nullptr);
            EXPECT_EQ(p.tensor_buft_overrides.back().buft, nullptr);
            ASSERT_EQ(p.speculative.draft.tensor_buft_overrides.size(), 2u);
            EXPECT_EQ(p.speculative.draft.tensor_buft_overrides[1].pattern, nullptr);
        }
    }
    {
        common_params p;
        // One override with a key makes the list non-empty, so an entry with an empty key is added
        // as its end mark and the size becomes 2.
        p.kv_overrides.resize(1);
        std::strcpy(p.kv_overrides[0].key, "a.b");
        // Enabling tools without choosing CORS origins narrows the default "*" to "localhost".
        p.tools = {"all"};
        p.chat_template_kwargs["preserve_reasoning"] = "false";
        // In memory this is a, backslash, t, b; escape processing turns the middle two into one
        // tab. The DRY breaker below goes through the same step.
        p.prompt = "a\\tb";
        p.sampling.dry_sequence_breakers = {"\\n"};
        // Only the generation record is set; the batch record is left for the validation to
        // complete.
        p.cpu_params.n_threads = 3;
        p.cpu_params.priority = 2;
        validate(p);
        ASSERT_EQ(p.kv_overrides.size(), 2u);
        EXPECT_EQ(p.kv_overrides[1].key[0], 0);
        EXPECT_EQ(p.cors_origins, "localhost");
        EXPECT_EQ(p.chat_template_kwargs.at("preserve_reasoning"), "false");
        EXPECT_EQ(p.prompt, "a\tb");
        EXPECT_EQ(p.sampling.dry_sequence_breakers[0], "\n");
        // the batch record is a whole copy of the generation record it was completed from
        EXPECT_EQ(p.cpu_params_batch.n_threads, 3);
        EXPECT_EQ(p.cpu_params_batch.priority, 2);
    }
    {
        common_params p;
        p.tools = {"all"};
        p.cors_origins = "*";
        // The value equals the default, so this flag alone tells that the user asked for "*". With
        // it set, enabling tools leaves the origins as they are.
        p.cors_origins_set = true;
        // With escapes off the backslash and the t stay two separate characters.
        p.escape = false;
        p.prompt = "a\\tb";
        validate(p);
        EXPECT_EQ(p.cors_origins, "*");
        EXPECT_EQ(p.prompt, "a\\tb");
    }
}

TEST(ArgParse, ValidateRefusals) {
    struct refusal {
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // changes a fresh record.
        void (*set)(common_params &);
        common_program_id program;
        std::string message;
    };
    // The first two cases set a pair of options that exclude each other. The last one changes
    // nothing: the perplexity program is refused merely because no model was named.
    const refusal cases[] = {
        {[](common_params & p) { p.prompt_cache_all = true, p.interactive = true; }, COMMON_PROGRAM_COMPLETION,
         "error: --prompt-cache-all not supported in interactive mode yet\n"},
        {[](common_params & p) { p.sampling.ignore_eos = true, p.sampling.grammar.text = "root ::= \"a\""; },
         COMMON_PROGRAM_SERVER, "error: --ignore-eos is not supported with --grammar or --json-schema\n"},
        {[](common_params &) {}, COMMON_PROGRAM_PERPLEXITY, "error: --model or -hf is required\n"},
    };
    for (const auto & c : cases) {
        common_params p;
        c.set(p);
        try {
            validate(p, c.program);
            // Reached when validation accepted the record; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // the server and the model-less programs need no model at parse time; help needs none either
    for (common_program_id id : {COMMON_PROGRAM_SERVER, COMMON_PROGRAM_NO_MODEL, COMMON_PROGRAM_DOWNLOAD}) {
        common_params p;
        EXPECT_NO_THROW(validate(p, id));
    }
    common_params help;
    // The usage flag lifts the model requirement that the same program failed on above.
    help.usage = true;
    EXPECT_NO_THROW(validate(help, COMMON_PROGRAM_PERPLEXITY));

    // a template that cannot render ends the run (not a usage error)
    common_params bad;
    bad.chat_template = "{% if %}";
    testing::internal::CaptureStderr();
    // std::invalid_argument is a logic_error and not a runtime_error, so the two handlers cannot
    // overlap and show which kind was thrown.
    try {
        validate(bad);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &) {
        ADD_FAILURE() << "usage error";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "error: the supplied chat template is not supported: {% if %}\n");
    }
    // Without Jinja the template is looked up as the name of a known format. The error then
    // carries an additional note, because a failure may only mean that --jinja is missing.
    bad.use_jinja = false;
    bad.chat_template = "no-such-format";
    try {
        validate(bad);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()),
                  "error: the supplied chat template is not supported: no-such-format\nnote: Tarnkit was started "
                  "without --jinja, we only support commonly used templates\n");
    }
    // Flushed before the capture ends, so log lines still waiting go into the captured text and
    // not into the test's output.
    common_logger_flush(common_logger_instance());
    testing::internal::GetCapturedStderr();

    common_params good;
    // Both ways have to be accepted: a known format name without Jinja, and a template text with
    // it.
    good.chat_template = "chatml";
    good.use_jinja = false;
    EXPECT_NO_THROW(validate(good));
    good.use_jinja = true;
    good.chat_template = "{% for m in messages %}{{ m.role }}: {{ m.content }}{% endfor %}";
    EXPECT_NO_THROW(validate(good));
}

TEST(ArgParse, ArgvToOptionValues) {
    const std::vector<std::string> all = {"tarn-server", "-c", "1", "--ctx_size", "2", "-no-kvu", "--swa-full"};
    std::vector<char *> argv;
    for (auto & a : all) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    // The option is the key, so different spellings of one option share an entry.
    std::map<common_option, std::string> values;
    ASSERT_TRUE(common_params_parse_argv((int) argv.size(), argv.data(), COMMON_PROGRAM_SERVER, values));
    // Four options were given, but -c and --ctx_size are the same one, which leaves three entries.
    ASSERT_EQ(values.size(), 3u);
    std::map<std::string, std::string> by_name;
    for (const auto & kv : values) {
        by_name[kv.first.names[0]] = kv.second;
    }
    EXPECT_EQ(by_name.at("-c"), "2");   // the later occurrence under another name replaces the first
    // A negated flag is stored under its option's first name with the value "0", a plain flag with
    // "1".
    EXPECT_EQ(by_name.at("-kvu"), "0");
    EXPECT_EQ(by_name.at("--swa-full"), "1");

    const std::vector<std::string> bad = {"tarn-server", "--nope"};
    std::vector<char *> bad_argv = {const_cast<char *>(bad[0].c_str()), const_cast<char *>(bad[1].c_str())};
    try {
        common_params_parse_argv(2, bad_argv.data(), COMMON_PROGRAM_SERVER, values);
        ADD_FAILURE();
    } catch (const std::invalid_argument & e) {
        // The message has no newline at its end here, whereas the server's printed error in the
        // table above ends with one.
        EXPECT_STREQ(e.what(), "error: invalid argument: --nope");
    }
    // -c is the last argument, so there is no value to take, and this too has to end in an
    // exception.
    const std::vector<std::string> missing = {"tarn-server", "-c"};
    std::vector<char *> missing_argv = {const_cast<char *>(missing[0].c_str()), const_cast<char *>(missing[1].c_str())};
    EXPECT_THROW(common_params_parse_argv(2, missing_argv.data(), COMMON_PROGRAM_SERVER, values),
                 std::invalid_argument);
}
