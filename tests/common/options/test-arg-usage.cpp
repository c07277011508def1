// The usage entry layout, help wrapping, the usage screen's groups and the bash completion script
// (checked by bash itself).
#include "options/arg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Matches any of an option's names exactly, so "-kvu" and "--kv-unified" find the same row. The
// returned reference points into ctx and is valid only while ctx lives. An unknown name throws,
// which gtest reports as a failure of the calling test.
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

// Fills the name column with spaces so that the help text starts at column 40. s may hold at most
// 40 characters, because the subtraction is unsigned and would wrap round for a longer one.
std::string pad40(const std::string & s) { return s + std::string(40 - s.size(), ' '); }
const std::string indent(40, ' ');

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/test-arg-usage-XXXXXX";
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array, not a string literal.
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Runs cmd through sh and returns what it writes to stdout; stderr arrives only if cmd redirects
// it with 2>&1. status is the raw wait status from pclose: 0 means exit code 0, while exit code 1
// shows up as 256.
std::string run_shell(const std::string & cmd, int & status) {
    std::string out;
    FILE * f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        // The buffer is not null-terminated, so the byte count from fread decides how much is
        // appended.
        out.append(buf, n);
    }
    status = ::pclose(f);
    return out;
}

}   // namespace

TEST(ArgUsage, EntryGoldens) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    EXPECT_EQ(find_option(ctx, "--version").usage_entry(), pad40("--version") + "show version and build info\n");
    EXPECT_EQ(find_option(ctx, "-c").usage_entry(),
              pad40("-c,    --ctx-size N") + "size of the prompt context (default: 0, 0 = loaded from model)\n" +
                  indent + "(env: TARN_ARG_CTX_SIZE)\n");
    // The names take 45 columns here, so the help starts on a line of its own. The first help line
    // is 66 wide, and adding " enabled" would make 74, over the limit of 70.
    EXPECT_EQ(find_option(ctx, "-kvu").usage_entry(),
              "-kvu,  --kv-unified, -no-kvu, --no-kv-unified\n" + indent +
                  "use single unified KV buffer shared across all sequences (default:\n" + indent +
                  "enabled if number of slots is auto)\n" + indent + "(env: TARN_ARG_KV_UNIFIED)\n");
    EXPECT_EQ(find_option(ctx, "-h").usage_entry(), pad40("-h,    --help, --usage") + "print usage and exit\n");
}

// Pins the limit at which help moves to its own line: 37 columns plus three spaces reach column 40
// exactly, while 38 would leave a gap of only two and so break the line.
TEST(ArgUsage, NamesOf37And38Columns) {
    auto noop = [](common_params &) {};
    const std::string name37(37, 'n');
    const std::string name38(38, 'n');
    const common_option at37({name37.c_str()}, "help", noop);
    const common_option at38({name38.c_str()}, "help", noop);
    EXPECT_EQ(at37.usage_entry(), name37 + "   help\n");
    EXPECT_EQ(at38.usage_entry(), name38 + "\n" + indent + "help\n");
    // a first name longer than the padding is written as it is
    const common_option longer({"--longname", "-l"}, "X", "help", [](common_params &, const std::string &) {});
    // Short first names are padded to seven columns, as in "-c,    --ctx-size". "--longname,"
    // already takes eleven, so a single space follows it.
    EXPECT_EQ(longer.usage_entry(), pad40("--longname, -l X") + "help\n");
}

TEST(ArgUsage, HelpBreakLines) {
    // 60 + 1 + 9 = 70 characters, exactly the width, so the text must stay on one line.
    const std::string seventy = std::string(60, 'a') + " " + std::string(9, 'b');
    ASSERT_EQ(seventy.size(), 70u);
    EXPECT_EQ(common_help_break_lines(seventy, 70), std::vector<std::string>{seventy});
    // 60 + 1 + 4 + 1 + 5 = 71 characters, one too many. Only the last word moves down, and the
    // space at the break belongs to neither line.
    const std::string seventy_one = std::string(60, 'a') + " bbbb ccccc";
    ASSERT_EQ(seventy_one.size(), 71u);
    EXPECT_EQ(common_help_break_lines(seventy_one, 70),
              (std::vector<std::string>{std::string(60, 'a') + " bbbb", "ccccc"}));

    struct case_ {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    };
    // Spacing survives only in a line that already fits; a line that has to be wrapped is rebuilt
    // from its words with single spaces. A word wider than the limit is not cut but gets a line to
    // itself.
    const case_ cases[] = {
        {"a\n\nb\n", 70, {"a", "", "b"}},               // final break adds no line, empty middle line stays
        {"  keep  spacing", 70, {"  keep  spacing"}},   // short lines unchanged
        {"aa   bb  cc", 5, {"aa bb", "cc"}},            // runs of white space count as one
        {"x averyverylongword y", 5, {"x", "averyverylongword", "y"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_help_break_lines(c.text, c.width), c.lines) << c.text;
    }
}

TEST(ArgUsage, ScreenGroups) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    // The screen goes to stdout. Capturing has to end before the checks, or gtest's own failure
    // messages would land in the captured text.
    testing::internal::CaptureStdout();
    common_print_usage(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first header opens the screen without the blank line that the later headers have before
    // them, hence the comparison at position 0.
    EXPECT_EQ(out.compare(0, 27, "----- common params -----\n\n"), 0);
    const size_t sampling = out.find("\n\n----- sampling params -----\n\n");
    const size_t speculative = out.find("\n\n----- speculative params -----\n\n");
    const size_t specific = out.find("\n\n----- example-specific params -----\n\n");
    // These must stop the test: npos is the largest size_t, so a missing header would otherwise
    // let the "less than" checks against it pass for no reason.
    ASSERT_NE(sampling, std::string::npos);
    ASSERT_NE(speculative, std::string::npos);
    ASSERT_NE(specific, std::string::npos);
    EXPECT_LT(sampling, speculative);
    EXPECT_LT(speculative, specific);
    // flagged rows in the speculative group; the draft cache types carry no flag and stay common
    EXPECT_GT(out.find("--spec-type"), speculative);
    // A "less than" check also proves that the option is printed, since a failed find gives npos,
    // which is larger than any header position.
    EXPECT_LT(out.find("--spec-type"), specific);
    EXPECT_LT(out.find("--spec-draft-type-k"), sampling);
    // the sampling rows sit in their own group, the server-only one among them included
    EXPECT_GT(out.find("--samplers SAMPLERS"), sampling);
    EXPECT_LT(out.find("--penalize-prompt"), specific);
    // common options before the header, the server's own after it
    EXPECT_LT(out.find("--ctx-size"), specific);
    EXPECT_GT(out.find("--kv-unified-per-slot"), specific);
    EXPECT_GT(out.find("-np,   --parallel N"), specific);
}

TEST(ArgUsage, CompletionScriptRunsInBash) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    testing::internal::CaptureStdout();
    common_print_completion(ctx);
    const std::string script = testing::internal::GetCapturedStdout();

    EXPECT_EQ(script.compare(0, 20, "_tarn_completions() "), 0);
    // The names of one option stay together, and the space after "--version" makes sure that a
    // whole name is matched.
    EXPECT_NE(script.find("    opts=\"-h --help --usage --version "), std::string::npos);
    EXPECT_EQ(script.find("--no-kv-unified"), std::string::npos);   // negated names are not offered
    std::istringstream lines(script);
    std::string line, previous;
    int completes = 0;
    bool server = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, 30, "complete -F _tarn_completions ") == 0) {
            const std::string program = line.substr(30);
            // previous starts empty, so the first program passes. The strict comparison then
            // demands sorted names without duplicates.
            EXPECT_LT(previous, program);
            previous = program;
            server = server || program == "tarn-server";
            completes++;
        }
    }
    // One "complete" line is expected per program, so this number has to change whenever a program
    // is added to or dropped from the script.
    EXPECT_EQ(completes, 45);
    EXPECT_TRUE(server);

    temp_dir dir;
    const std::string file = dir.path + "/completion.sh";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before bash reads it.
    std::ofstream(file) << script;
    int status = 0;
    // With -n bash parses the script without running it, so this checks syntax alone.
    run_shell("bash -n '" + file + "' 2>&1", status);
    EXPECT_EQ(status, 0);

    ASSERT_EQ(::mkdir((dir.path + "/models").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path + "/models/sub").c_str(), 0755), 0);
    // Of the three entries in models/, the completion for --model should offer a.nabf and the
    // directory sub, but not b.txt.
    std::ofstream(dir.path + "/models/a.nabf") << "x";
    std::ofstream(dir.path + "/models/b.txt") << "x";
    // Sets by hand the variables bash would fill during completion: word 0 is the program, and
    // word 2, "models/", is being completed. The outer single quotes keep sh from expanding
    // ${COMPREPLY[@]} before bash sees it, and sort makes the order predictable.
    const std::string cmd = "bash -c 'source \"" + file + "\"; cd \"" + dir.path +
                            "\"; COMP_WORDS=(tarn-server --model models/); COMP_CWORD=2; _tarn_completions; "
                            "printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' 2>&1";
    const std::string got = run_shell(cmd, status);
    // This is the status of sort, the last command of the pipeline. Errors from the completion
    // itself show up in the compared text, through 2>&1.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "models/a.nabf\nmodels/sub\n");

    // Here word 1 is a partial option name, so the candidates come from the option list, not from
    // the file system.
    const std::string opts_cmd = "bash -c 'source \"" + file +
                                 "\"; COMP_WORDS=(tarn-server --kv-u); COMP_CWORD=1; _tarn_completions; "
                                 "printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' 2>&1";
    EXPECT_EQ(run_shell(opts_cmd, status), "--kv-unified\n--kv-unified-per-slot\n");
}
