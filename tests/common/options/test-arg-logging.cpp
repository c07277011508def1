// The logging rows switch the process's logger while the command line is read: checked in a child
// that parses like the server and then logs one line per level, by reading the files it wrote.
// The prompt folder and offline rows go through the record-printing program.
#include "arg-cases.h"
#include "child-run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// Held as a local in each test, so the folder outlives the children that write into it and is
// removed even when an ASSERT leaves the test early.
struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/arg-logging-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        // The overload with an error_code reports a failed removal through ec instead of throwing;
        // an exception leaving a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string & name) const { return (path / name).string(); }
};

// Reads the bytes unchanged, so the exact comparisons below see every newline and escape
// character. A path that cannot be opened gives an empty string.
std::string read_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the helper as a new process, so logger settings made by one call cannot reach the next one
// or the test program itself. The result carries the exit code and the two output streams.
tarn_test::child_result run_logging(const std::vector<std::string> & args,
                                    const std::map<std::string, std::string> & env = {}) {
    return tarn_test::run_child(ARG_LOG_HELPER_BIN, args, env, tarn_test::arg_env_prefixes());
}

bool has(const std::string & text, const std::string & part) { return text.find(part) != std::string::npos; }

}   // namespace

TEST(ArgLogging, SecondLogFileTakesOver) {
    const temp_dir dir;
    // the repeated --log-prefix warns while the first file is set
    const auto r =
        run_logging({"--log-file", dir.file("a.log"), "--log-prefix", "--log-prefix", "--log-file", dir.file("b.log")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string a = read_text(dir.file("a.log"));
    const std::string b = read_text(dir.file("b.log"));
    // Rows act from left to right while the line is read. The warning falls between the two
    // --log-file rows and lands in a.log, while the lines logged after the parse belong to b.log
    // alone.
    EXPECT_TRUE(has(a, "DEPRECATED: argument '--log-prefix' specified multiple times")) << a;
    EXPECT_FALSE(has(a, "after parse")) << a;
    EXPECT_FALSE(has(b, "DEPRECATED")) << b;
    EXPECT_TRUE(has(b, "after parse: error") && has(b, "after parse: warning") && has(b, "after parse: info")) << b;
    // the console still gets every entry
    EXPECT_TRUE(has(r.err, "DEPRECATED") && has(r.err, "after parse: info")) << r.err;

    // an existing file is emptied
    std::ofstream(dir.file("c.log")) << "old content\n";
    // The temporary stream above closes at the end of its statement, so the old text is on disk
    // before the child starts and its absence afterwards shows that the child emptied the file.
    ASSERT_EQ(run_logging({"--log-file", dir.file("c.log")}).exit_code, 0);
    EXPECT_FALSE(has(read_text(dir.file("c.log")), "old content"));
    // an unopenable file is silent and parsing goes on
    const auto bad = run_logging({"--log-file", dir.file("missing/x.log")});
    EXPECT_EQ(bad.exit_code, 0) << bad.err;
}

TEST(ArgLogging, VerbosityRowsLastOneWins) {
    const temp_dir dir;
    // -v alone would raise the threshold to the maximum; the later 2 replaces it. Both printed
    // numbers have to follow the later row.
    auto r = run_logging({"--log-file", dir.file("v.log"), "-v", "--verbosity", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "verbosity=2 threshold=2\n");
    std::string text = read_text(dir.file("v.log"));
    // An entry passes when its level is not above the threshold: 2 lets warnings through and holds
    // back info.
    EXPECT_TRUE(has(text, "after parse: warning")) << text;
    EXPECT_FALSE(has(text, "after parse: info")) << text;

    // The same pair in the other order, with the alternative spellings. --verbose stores
    // 2147483647, the largest 32-bit int, so even the debug line appears.
    r = run_logging({"--log-file", dir.file("w.log"), "--log-verbosity", "2", "--verbose"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "verbosity=2147483647 threshold=2147483647\n");
    text = read_text(dir.file("w.log"));
    EXPECT_TRUE(has(text, "after parse: info") && has(text, "after parse: debug")) << text;

    // unchecked: a negative threshold silences even errors
    r = run_logging({"-lv", "-1"});
    EXPECT_EQ(r.out, "verbosity=-1 threshold=-1\n");
    EXPECT_FALSE(has(r.err, "after parse")) << r.err;
    // No arguments here: the environment variable alone has to set both numbers.
    r = run_logging({}, {{"TARN_ARG_LOG_VERBOSITY", "1"}});
    EXPECT_EQ(r.out, "verbosity=1 threshold=1\n");
}

TEST(ArgLogging, Colours) {
    const temp_dir dir;
    for (const char * on : {"on", "enabled", "true", "1"}) {
        const auto r = run_logging({"--log-file", dir.file("on.log"), "--log-colors", on});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The colour starts before the level letter and is reset before the newline. The search is
        // for a part of the text, so the time stamp in front of the letter does not matter.
        EXPECT_TRUE(has(read_text(dir.file("on.log")), "\033[31mE after parse: error\033[0m\n")) << on;
    }
    // colours switched on from the environment, then off again by the row; the children's console
    // is a pipe, so automatic detection gives none either
    for (const char * off : {"off", "disabled", "false", "0", "auto", "-1"}) {
        // Starting with colours on from the environment makes the loop show that the row itself
        // switches them off.
        const auto r =
            run_logging({"--log-file", dir.file("off.log"), "--log-colors", off}, {{"TARN_ARG_LOG_COLORS", "on"}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Looks for the bare start of an escape sequence, so a colour other than the error line's
        // red would be noticed too.
        EXPECT_FALSE(has(read_text(dir.file("off.log")), "\033[")) << off;
    }
    // The value is matched with its case: "on" is accepted above, "On" is refused.
    run_arg_cases({
        {{"--log-colors", "On"}, {}, arg_error("--log-colors", "error: unknown value for --log-colors: 'On'\n")},
    });
}

TEST(ArgLogging, DisableAndRestart) {
    const temp_dir dir;
    auto r = run_logging({"--log-disable"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "after parse")) << r.err;

    // rows that only switch flags leave a disabled logger stopped
    r = run_logging({"--log-disable", "--log-prefix", "--log-timestamps", "-lv", "4"});
    EXPECT_FALSE(has(r.err, "after parse")) << r.err;

    // a new file restarts the writer
    r = run_logging({"--log-disable", "--log-file", dir.file("d.log")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(read_text(dir.file("d.log")), "after parse: info"));
    // The restart brings back the console as well as the new file.
    EXPECT_TRUE(has(r.err, "after parse: info")) << r.err;

    // and so does a colour mode
    r = run_logging({"--log-disable", "--log-colors", "off"});
    // The mode "off" adds nothing to the text, yet giving it is enough to start the logger again.
    EXPECT_TRUE(has(r.err, "after parse: info")) << r.err;
}

TEST(ArgLogging, PrefixTimestampsAndJsonLines) {
    const temp_dir dir;
    auto r = run_logging({"--no-log-prefix", "--no-log-timestamps", "--log-file", dir.file("plain.log")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compares the whole file, so it also shows that the debug line is held back at the default
    // threshold and that nothing else was logged.
    EXPECT_EQ(read_text(dir.file("plain.log")), "after parse: error\nafter parse: warning\nafter parse: info\n");

    r = run_logging({"--no-log-timestamps", "--log-file", dir.file("prefix.log")});
    EXPECT_EQ(read_text(dir.file("prefix.log")), "E after parse: error\nW after parse: warning\nI after parse: info\n");

    // the start-up's default: minutes.seconds.milliseconds.microseconds, then the level letter
    r = run_logging({"--log-file", dir.file("stamped.log")});
    const std::string stamped = read_text(dir.file("stamped.log"));
    EXPECT_TRUE(std::regex_search(stamped, std::regex("(^|\n)[0-9]+\\.[0-9]{2}\\.[0-9]{3}\\.[0-9]{3} W after parse: "
                                                      "warning\n")))
        << stamped;

    r = run_logging({"--log-jsonl", "--no-log-timestamps", "--log-file", dir.file("json.log")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string json = read_text(dir.file("json.log"));
    // With time stamps off the time is 0, which makes the line predictable. The message keeps its
    // own newline in escaped form, and a real newline ends the JSON line.
    EXPECT_TRUE(has(json, "{\"type\":\"log\",\"time\":0,\"level\":\"warn\",\"msg\":\"after parse: warning\\n\"}\n"))
        << json;
    EXPECT_TRUE(has(r.out, "\"msg\":\"after parse: info\\n\"")) << r.out;   // JSON lines go to standard output

    r = run_logging({"--log-jsonl", "--no-log-jsonl", "--log-file", dir.file("nojson.log")});
    EXPECT_FALSE(has(read_text(dir.file("nojson.log")), "{\"type\"")) << read_text(dir.file("nojson.log"));
    r = run_logging({"--log-file", dir.file("envjson.log")}, {{"TARN_ARG_LOG_JSONL", "1"}});
    EXPECT_TRUE(has(read_text(dir.file("envjson.log")), "{\"type\":\"log\""));
    // The variable with NO in its name has the same effect as the --no-log-prefix row: the file
    // equals plain.log above.
    r = run_logging({"--log-file", dir.file("envnoprefix.log"), "--no-log-timestamps"},
                    {{"TARN_ARG_NO_LOG_PREFIX", "1"}});
    EXPECT_EQ(read_text(dir.file("envnoprefix.log")), "after parse: error\nafter parse: warning\nafter parse: info\n");
}

TEST(ArgLogging, PromptsDirAndOffline) {
    const temp_dir dir;
    // None of the three levels exists yet, so the option has to create the parents too.
    const std::string nested = dir.file("a/b/c");
    run_arg_cases({{{"--log-prompts-dir", nested}, {"\"log_prompts_dir\":\"" + nested + "\","}}});
    EXPECT_TRUE(fs::is_directory(nested));

    // A regular file stands where a parent folder would be needed, so creating the folder must
    // fail. The record still takes the path and the user only gets a warning.
    std::ofstream(dir.file("plain")) << "x";
    const std::string below_file = dir.file("plain/sub");
    run_arg_cases({{{"--log-prompts-dir", below_file},
                    {"\"log_prompts_dir\":\"" + below_file + "\","},
                    "warning: failed to create prompts-log-dir '" + below_file + "': "}});

    run_arg_cases({
        {{"--offline"}, {"\"offline\":true"}},
        {{}, {"\"offline\":false"}},
    });
    // The second argument sets the environment for the whole table; the row itself has no
    // arguments.
    run_arg_cases({{{}, {"\"offline\":true"}}}, {{"TARN_ARG_OFFLINE", "1"}});
}
