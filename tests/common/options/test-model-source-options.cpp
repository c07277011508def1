// Rows that name the model and where it comes from (path, shards, URL, registry and hub
// references, hub token), the companion-file switches of the download program, and the rows of
// sibling programs that share the table.
#include "options/arg.h"
#include "arg-cases.h"
#include "child-run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

tarn_test::child_result run_parse(const std::vector<std::string> & args,
                                  const std::map<std::string, std::string> & env = {}) {
    return tarn_test::run_arg_parse(args, env);
}

// Applies the arguments through the table of another program, in this process.
common_params apply(common_program_id program, std::vector<std::string> args) {
    common_params params;
    // The table is built for these very parameters and kept in a named local, so it is still alive
    // while the lookup made from it is in use.
    common_options_context ctx = common_options_build(params, program, nullptr);
    const common_option_lookup lookup = common_options_lookup(ctx);
    // Index 0 of an argument vector is the program name. The insertion has to come before the
    // pointers are collected, since it moves the strings and would leave earlier pointers stale.
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    common_params_apply_argv((int) argv.size(), argv.data(), lookup, params);
    return params;
}

// Returns the exception text, or "" when the arguments were accepted. Callers search the result
// for a non-empty piece of the message, which "" cannot contain, so an unexpected success fails
// the test as well.
std::string apply_error(common_program_id program, const std::vector<std::string> & args) {
    try {
        apply(program, args);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

}   // namespace

TEST(ModelSourceOptions, ServerRows) {
    struct row_case {
        std::vector<std::string> args;
        std::vector<std::string> record;
    };
    // Each record entry is a piece of text that must occur in the printed parameters. For the
    // first row, " b , a ,, a" gives b and a, with the empty piece and the second a dropped; the
    // later "c" is added, and sorting yields a, b, c. For the shard row, the quoted comma keeps
    // y,z together and the empty --ple value adds one empty entry to the same list.
    const row_case cases[] = {
        // names: trimmed, empty pieces skipped, each kept once, ordered by bytes; repeats add up
        {{"-a", " b , a ,, a", "--alias", "c"}, {"\"alias\":[\"a\",\"b\",\"c\"]"}},
        {{"--tags", "x, y,x"}, {"\"tags\":[\"x\",\"y\"]"}},
        // shards: the list reader keeps a quoted comma and empty pieces
        {{"--shard", "x,\"y,z\"", "--ple", ""}, {"\"shards\":[\"x\",\"y,z\",\"\"]"}},
        // every source is a plain assignment; none clears another
        {{"-m", "a.nabf", "-hf", "o/m:Q4_K_M", "-hff", "f.nabf", "-mu", "http://h/m.nabf", "-dr", "gemma3"},
         {"\"model\":{\"path\":\"a.nabf\",\"url\":\"http://h/m.nabf\",\"hf_repo\":\"o/m:Q4_K_M\","
          "\"hf_file\":\"f.nabf\",\"docker_repo\":\"gemma3\","}},
        {{"-m", "a", "--model", "b"}, {"\"path\":\"b\","}},
        {{"--embd-normalize", "-1"}, {"\"embd_normalize\":-1,"}},
    };
    for (const auto & c : cases) {
        const auto r = run_parse(c.args);
        // Without a successful parse there is no record to search, so the test stops here and
        // shows the error output.
        ASSERT_EQ(r.exit_code, 0) << c.args.front() << "\n" << r.err;
        for (const auto & part : c.record) {
            EXPECT_NE(r.out.find(part), std::string::npos) << c.args.front() << " lacks " << part << "\n" << r.out;
        }
    }
    // the download switches and the sibling rows are not offered by the server
    for (const char * arg : {"--mtp", "--ids", "-pps", "--junk"}) {
        // The "1" is there for the options that take a value. The expected message names the
        // option itself, so the refusal concerns the name and not the value.
        const auto r = run_parse({arg, "1"});
        EXPECT_EQ(r.exit_code, 1) << arg;
        EXPECT_EQ(r.err, std::string("error: invalid argument: ") + arg + "\n");
    }
}

TEST(ModelSourceOptions, TokenFromTheCommandLineOverTheEnvironment) {
    const std::string env_token = "hf_environment_secret";
    const std::string cli_token = "hf_command_line_secret";
    // Both sources are set at once, and the command line has to win.
    const auto given = run_parse({"-hft", cli_token}, {{"HF_TOKEN", env_token}});
    ASSERT_EQ(given.exit_code, 0) << given.err;
    EXPECT_NE(given.out.find("\"hf_token\":\"" + cli_token + "\""), std::string::npos);
    // the warning names the variable only
    EXPECT_EQ(given.err,
              "warn: HF_TOKEN environment variable is set, but will be overwritten by command line argument -hft\n");

    // With the variable alone the token is taken over without a word; the warning belongs only to
    // the case where both are given.
    const auto from_env = run_parse({}, {{"HF_TOKEN", env_token}});
    ASSERT_EQ(from_env.exit_code, 0);
    EXPECT_NE(from_env.out.find("\"hf_token\":\"" + env_token + "\""), std::string::npos);
    EXPECT_EQ(from_env.err, "");
}

TEST(ModelSourceOptions, DownloadSwitches) {
    const common_params p = apply(COMMON_PROGRAM_DOWNLOAD, {"--mtp", "--dflash", "--mtp", "--eagle3"});
    // The list starts with the default NONE entry and each switch appends its type in the order
    // given. Repeats are not merged: the two --mtp switches give two DRAFT_MTP entries, with
    // DFLASH between them.
    const std::vector<common_speculative_type> expected = {
        COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_DRAFT_MTP, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH,
        COMMON_SPECULATIVE_TYPE_DRAFT_MTP, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3};
    EXPECT_EQ(p.speculative.types, expected);
    // apply() throws on an unknown argument, so this also shows that the download program offers
    // -m.
    EXPECT_EQ(apply(COMMON_PROGRAM_DOWNLOAD, {"-hft", "t", "-m", "x"}).hf_token, "t");
}

TEST(ModelSourceOptions, SiblingRows) {
    {
        // Repeated lists add up: "128,256" and then "12abc" give 128, 256, 12, the last read from
        // its leading digits. An empty value leaves the list empty, and the trailing comma in "1,"
        // adds nothing. -pps and -tgs take no value.
        const common_params p = apply(COMMON_PROGRAM_BATCHED_BENCH,
                                      {"-npp", "128,256", "-npp", "12abc", "-ntg", "", "-npl", "1,", "-pps", "-tgs"});
        EXPECT_EQ(p.n_pp, (std::vector<int32_t>{128, 256, 12}));
        EXPECT_TRUE(p.n_tg.empty());
        EXPECT_EQ(p.n_pl, (std::vector<int32_t>{1}));
        EXPECT_TRUE(p.pps && p.tgs);
        // Unlike a trailing comma, an empty piece between two numbers is an error.
        EXPECT_NE(apply_error(COMMON_PROGRAM_BATCHED_BENCH, {"-npp", "128,,256"}).find("invalid value: \"\""),
                  std::string::npos);
        // --output-format is a different row in each program: here it takes "jsonl" and sets a
        // bool, while the next block takes "nabf" or "dat" and stores a number. The error texts
        // differ too.
        EXPECT_TRUE(apply(COMMON_PROGRAM_BATCHED_BENCH, {"--output-format", "jsonl"}).batched_bench_output_jsonl);
        EXPECT_NE(apply_error(COMMON_PROGRAM_BATCHED_BENCH, {"--output-format", "csv"}).find(": invalid value\n"),
                  std::string::npos);
    }
    {
        EXPECT_EQ(apply(COMMON_PROGRAM_IMATRIX, {"--output-format", "nabf"}).output_format, -1);
        EXPECT_EQ(apply(COMMON_PROGRAM_IMATRIX, {"--output-format", "dat"}).output_format, 1);
        // The names are compared with case, so "NABF" is refused although "nabf" is accepted.
        EXPECT_NE(apply_error(COMMON_PROGRAM_IMATRIX, {"--output-format", "NABF"}).find(": invalid output format\n"),
                  std::string::npos);
        const common_params p =
            apply(COMMON_PROGRAM_IMATRIX, {"-o", "out.dat", "-ofreq", "5", "--chunk", "3", "--no-ppl", "--nextn"});
        EXPECT_EQ(p.output, "out.dat");
        EXPECT_EQ(p.output_frequency, 5);
        EXPECT_EQ(p.from_chunk, 3);
        EXPECT_FALSE(p.ppl);
        EXPECT_TRUE(p.nextn);
    }
    {
        common_params tok;
        const common_options_context ctx = common_options_build(tok, COMMON_PROGRAM_TOKENIZE, nullptr);
        // Nothing has been applied yet: building the table for the tokenizer is what sets this
        // default in the parameters passed in.
        EXPECT_TRUE(tok.parse_special);   // the tokenizer's own default, shown negated by its help
        // Without this flag the loop would pass silently if the row were missing or had another
        // first name.
        bool found = false;
        for (const auto & opt : ctx.options) {
            if (std::string(opt.names.front()) == "--no-parse-special") {
                found = true;
                EXPECT_NE(opt.help.find("(default: false)"), std::string::npos);
            }
        }
        EXPECT_TRUE(found);
        // The switch takes no value and turns the default of true off.
        EXPECT_FALSE(apply(COMMON_PROGRAM_TOKENIZE, {"--no-parse-special"}).parse_special);
    }
    {
        const common_params cv =
            apply(COMMON_PROGRAM_CVECTOR_GENERATOR, {"--method", "mean", "--pca-batch", "7", "--positive-file", "p"});
        EXPECT_EQ(cv.method, 1);
        EXPECT_EQ(cv.pca_batch, 7);
        EXPECT_EQ(cv.positive_file, "p");
        // Method names are compared with case as well: "mean" is stored as 1, while "PCA" is
        // refused.
        EXPECT_NE(apply_error(COMMON_PROGRAM_CVECTOR_GENERATOR, {"--method", "PCA"}).find(": invalid value\n"),
                  std::string::npos);
    }
    {
        char tmpl[] = "/tmp/context-files-XXXXXX";
        const fs::path dir = mkdtemp(tmpl);
        const std::string a = (dir / "a.txt").string();
        // Only a.txt is created, so the second name in the list is the one that cannot be opened.
        std::ofstream(a) << "x";
        const std::string missing = (dir / "missing.txt").string();
        // Does by hand what apply() does, because apply() returns its parameters only on success,
        // and here they must be looked at after the exception.
        common_params p;
        common_options_context ctx = common_options_build(p, COMMON_PROGRAM_RETRIEVAL, nullptr);
        std::vector<std::string> args = {"prog", "--context-file", a + "," + missing};
        std::vector<char *> argv;
        for (auto & s : args) {
            argv.push_back(const_cast<char *>(s.c_str()));
        }
        try {
            common_params_apply_argv((int) argv.size(), argv.data(), common_options_lookup(ctx), p);
            // Reached only if nothing was thrown. Any exception other than invalid_argument is not
            // caught here and fails the test too.
            ADD_FAILURE() << "missing context file accepted";
        } catch (const std::invalid_argument & e) {
            EXPECT_NE(std::string(e.what()).find("error: failed to open file '" + missing + "'"), std::string::npos);
        }
        EXPECT_EQ(p.context_files, std::vector<std::string>{a});   // names before the failing one stay
        fs::remove_all(dir);
    }
    {
        const common_params e =
            apply(COMMON_PROGRAM_EMBEDDING, {"--embd-output-format", "json+", "--embd-separator", "<#sep#>"});
        EXPECT_EQ(e.embd_output_format, "json+");
        EXPECT_EQ(e.embd_separator, "<#sep#>");
        // Passkey accepts the --junk option that the server refuses in ServerRows.
        EXPECT_EQ(apply(COMMON_PROGRAM_PASSKEY, {"--junk", "3", "--pos", "1"}).pos, 1);
    }
}

TEST(ModelSourceOptions, ModelHelpPerProgram) {
    for (const auto program : {COMMON_PROGRAM_SERVER, COMMON_PROGRAM_EXPORT_LORA}) {
        common_params p;
        const common_options_context ctx = common_options_build(p, program, nullptr);
        for (const auto & opt : ctx.options) {
            if (std::string(opt.names.front()) == "-m") {
                // Only the first line of the help is compared. If the help has no line break, find
                // gives npos and substr returns the whole text, so a one-line help works too.
                EXPECT_EQ(opt.help.substr(0, opt.help.find('\n')), program == COMMON_PROGRAM_SERVER
                                                                       ? "model path to load"
                                                                       : "model path from which to load base model");
            }
        }
    }
}
