// file_glob_search and grep_search over scratch trees, on the host and through the fake ssh
// program: the path rule of their globs, the listing filters and limits, expressions and literal
// texts, context blocks, the match limit, and expressions that would run away.
#include "api/server-tools-builtin.h"
#include "api/server-tools-regex.h"
#include "fake-tool-programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace {

using tarn_test::fake_tool_programs;
using tarn_test::scratch_dir;

TEST(ServerToolsSearch, GlobPathMatchTable) {
    struct row {
        const char * pattern;
        const char * path;
        bool want;
    };
    const std::vector<row> rows = {
        // no "/": the last component at any depth, case-sensitive
        {"*.cpp", "a.cpp", true},
        {"*.cpp", "src/deep/b.cpp", true},
        {"*.CPP", "a.cpp", false},
        {"test_*", "src/test_x.cpp", true},
        {"src", "src", true},
        {"src", "lib/src", true},
        {"**", "any/thing", true},
        {"", "a", false},
        // with "/": the whole path, anchored anywhere
        {"src/*.cpp", "src/a.cpp", true},
        {"src/*.cpp", "lib/src/a.cpp", true},
        {"src/*.cpp", "src/deep/a.cpp", false},
        {"src/*.cpp", "mysrc/a.cpp", false},
        {"src/**/*.cpp", "src/a.cpp", true},
        {"src/**/*.cpp", "src/x/y/a.cpp", true},
        {"src/**/*.cpp", "lib/src/x/a.cpp", true},
        {"src/**/*.cpp", "src/a.h", false},
        {"**/*.cpp", "a.cpp", true},
        {"**/*.cpp", "x/y/a.cpp", true},
        {"**/src/*.cpp", "src/a.cpp", true},
        {"a/**/**/b", "a/b", true},
        {"a/**/**/b", "a/x/y/b", true},
        {"a**/b", "ax/y/b", true},   // a "**" inside a component crosses "/" as in any glob
        {"a**/b", "xa/b", false},
        // a leading "/" anchors at the base
        {"/src/*.cpp", "src/a.cpp", true},
        {"/src/*.cpp", "lib/src/a.cpp", false},
        {"/*.cpp", "a.cpp", true},
        {"/*.cpp", "d/a.cpp", false},
        {"/", "a", false},
        {"src/", "src", false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(glob_path_match(r.pattern, r.path), r.want) << r.pattern << " vs " << r.path;
    }
    // many "**/" stay quick: failures are remembered
    std::string many;
    std::string deep;
    for (int i = 0; i < 40; ++i) {
        many += "**/x";
        many += i + 1 < 40 ? "/" : "";
        deep += "x/";
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(glob_path_match(many + "/nope", deep + "y"));
    // without the memory the match would try every split of forty levels: far longer than this
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The tree the search tests use; returns its files.
std::vector<std::string> write_tree(const scratch_dir & dir, const std::string & root) {
    // Seven files in four directories: lib, lib/src, src and src/deep. The expected lists and
    // totals in the glob tests are counted from this set, so a file added here changes them.
    const std::vector<std::string> files = {"a.cpp",          "README.md",     "src/b.cpp",   "src/deep/c.cpp",
                                            "src/test_x.cpp", "lib/src/d.cpp", "lib/notes.md"};
    for (const auto & f : files) {
        dir.write(root + "/" + f, "// " + f + "\n");
    }
    return files;
}

// The order of a listing is not part of what the tests check, so replies are sorted before
// comparing. The order is by bytes, with capitals before small letters: README.md comes before
// a.cpp, and expected lists have to be written that way.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The reply's entries (paths, a "/" after a directory), checked against its text.
std::vector<std::string> entries_of(const common_json & reply, size_t total) {
    std::vector<std::string> out;
    std::string text;
    for (const auto & e : reply.at("entries")) {
        const bool dir = e.at("type").get<std::string>() == "dir";
        EXPECT_TRUE(dir || e.at("type").get<std::string>() == "file");
        out.push_back(e.at("path").get<std::string>() + (dir ? "/" : ""));
        // The expected text is rebuilt from the structured entries in the order of the reply, so
        // the two forms of the answer have to agree line by line.
        text += out.back() + "\n";
    }
    text += "\n---\nTotal matches: " + std::to_string(total) + "\n";
    // The note is due only when entries were left out. With 7 shown of 120 it reads "[7 results
    // limit reached (120 total matches)" and so on; with all shown the text ends after the total.
    if (out.size() < total) {
        text += "[" + std::to_string(out.size()) + " results limit reached (" + std::to_string(total) +
                " total matches). Refine the glob pattern to narrow the search.]\n";
    }
    EXPECT_EQ(reply.at("plain_text_response").get<std::string>(), text);
    return out;
}

// A null runtime leaves the argument out and the tool works on the host. Both ways run the same
// rows, so a listing made through ssh must equal the local one, down to the error texts.
void run_glob_rows(const common_json & runtime) {
    scratch_dir dir;
    write_tree(dir, "tree");
    // Twenty files more than the cap of 100, for the limit rows at the end.
    for (int i = 0; i < 120; ++i) {
        dir.write("many/f" + std::to_string(i) + ".txt", "x");
    }
    server_tool_file_glob_search tool;
    struct row {
        const char * what;
        const char * path;
        common_json extra;
        std::vector<std::string> want;   // sorted entries; with an error empty
        // Counts the matches before any limit cuts the list, so it can be larger than the number
        // of entries.
        size_t total;
        std::string error;
    };
    const std::vector<std::string> cpp = {"a.cpp", "lib/src/d.cpp", "src/b.cpp", "src/deep/c.cpp", "src/test_x.cpp"};
    const std::vector<std::string> all = {"README.md", "a.cpp",          "lib/notes.md",  "lib/src/d.cpp",
                                          "src/b.cpp", "src/deep/c.cpp", "src/test_x.cpp"};
    const common_json none = common_json::object();
    // Depth 1 means files directly in the base, so max_depth 2 reaches src/b.cpp and drops
    // lib/src/d.cpp at depth 3. An exclude beats an include that matches the same file. The row
    // with "lib*" and type all gives just "lib/", because a pattern without a slash is held
    // against the last component, and that is notes.md for lib/notes.md. A row that has both a bad
    // limit and a bad type expects the limit's error, which fixes the order of the checks.
    const std::vector<row> rows = {
        {"defaults", "tree", none, all, 7, ""},
        {"*.cpp at any depth", "tree", {{"include", "*.cpp"}}, cpp, 5, ""},
        {"*.CPP none", "tree", {{"include", "*.CPP"}}, {}, 0, ""},
        {"test_* excluded",
         "tree",
         {{"include", "*.cpp"}, {"exclude", "test_*"}},
         {"a.cpp", "lib/src/d.cpp", "src/b.cpp", "src/deep/c.cpp"},
         4,
         ""},
        {"exclude equal to include", "tree", {{"include", "*.md"}, {"exclude", "*.md"}}, {}, 0, ""},
        {"dirs", "tree", {{"type", "dir"}}, {"lib/", "lib/src/", "src/", "src/deep/"}, 4, ""},
        {"all", "tree", {{"type", "all"}, {"include", "lib*"}}, {"lib/"}, 1, ""},
        {"max_depth 1", "tree", {{"max_depth", 1}}, {"README.md", "a.cpp"}, 2, ""},
        {"max_depth 2",
         "tree",
         {{"max_depth", 2}, {"include", "*.cpp"}},
         {"a.cpp", "src/b.cpp", "src/test_x.cpp"},
         3,
         ""},
        {"max_depth -1 is no limit", "tree", {{"max_depth", -1}}, all, 7, ""},
        {"src/*.cpp anchored anywhere",
         "tree",
         {{"include", "src/*.cpp"}},
         {"lib/src/d.cpp", "src/b.cpp", "src/test_x.cpp"},
         3,
         ""},
        {"src/**/*.cpp",
         "tree",
         {{"include", "src/**/*.cpp"}},
         {"lib/src/d.cpp", "src/b.cpp", "src/deep/c.cpp", "src/test_x.cpp"},
         4,
         ""},
        {"**/*.cpp at the base too", "tree", {{"include", "**/*.cpp"}}, cpp, 5, ""},
        {"/src/*.cpp at the base only", "tree", {{"include", "/src/*.cpp"}}, {"src/b.cpp", "src/test_x.cpp"}, 2, ""},
        {"limit 0", "tree", {{"limit", 0}}, {}, 0, "invalid limit: 0 (expected 1 or more)"},
        {"limit -5", "tree", {{"limit", -5}}, {}, 0, "invalid limit: -5 (expected 1 or more)"},
        {"limit before type", "tree", {{"limit", 0}, {"type", "x"}}, {}, 0, "invalid limit: 0 (expected 1 or more)"},
        {"bad type", "tree", {{"type", "File"}}, {}, 0, "invalid type: File (expected \"file\", \"dir\" or \"all\")"},
        {"a file as base", "tree/a.cpp", none, {}, 0, "path does not exist or is not a directory: tree/a.cpp"},
        {"missing base", "nowhere", none, {}, 0, "path does not exist or is not a directory: nowhere"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        common_json args = r.extra;
        args["path"] = r.path;
        args["cwd"] = dir.dir();
        if (!runtime.is_null()) {
            args["runtime"] = runtime;
        }
        const common_json reply = tool.execute(args, nullptr, {});
        if (!r.error.empty()) {
            // Comparing the whole dump makes sure that an error reply has no other key. Such a
            // reply has no entries, so the loop goes on to the next row.
            EXPECT_EQ(reply.dump(), common_json::object({{"error", r.error}}).dump());
            continue;
        }
        EXPECT_EQ(sorted(entries_of(reply, r.total)), r.want);
        // The reply names the base as a full path, joined from cwd and the path argument.
        EXPECT_EQ(reply.at("base").get<std::string>(), dir.path(r.path));
    }
    // the cap of 100, whatever the limit asked for
    struct limit_row {
        common_json limit;
        size_t shown;
    };
    // A limit of 500 is cut to 100 and 7 is kept. The string "9" is not a number and counts as not
    // given, so the default of 100 applies instead of an error.
    for (const limit_row & l : std::vector<limit_row>{{500, 100}, {100, 100}, {7, 7}, {"9", 100}}) {
        SCOPED_TRACE(l.limit.dump());
        common_json args = {{"path", "many"}, {"cwd", dir.dir()}, {"limit", l.limit}};
        if (!runtime.is_null()) {
            args["runtime"] = runtime;
        }
        const common_json reply = tool.execute(args, nullptr, {});
        // The total stays 120 in all four rows, whatever number is shown.
        EXPECT_EQ(entries_of(reply, 120).size(), l.shown);
    }
}

TEST(ServerToolsSearch, FileGlobSearchOnTheHost) { run_glob_rows(common_json()); }

TEST(ServerToolsSearch, FileGlobSearchThroughSsh) {
    // The fake programs have to be in place before the first row runs and stay until the last one
    // is done.
    fake_tool_programs fakes;
    run_glob_rows("ssh:h");
    // Without this check the rows would also pass if the runtime argument were ignored and the
    // tool searched the host.
    EXPECT_FALSE(fakes.calls().empty());
}

TEST(ServerToolsSearch, FileGlobSearchDefaultsFollowGit) {
    scratch_dir dir;
    write_tree(dir, "repo");
    dir.write("repo/.gitignore", "*.log\n");
    dir.write("repo/build.log", "x");
    // The ignore file matters here because the folder is a repository. The path is quoted for the
    // shell, and git's output is dropped so only its exit status speaks.
    const std::string git = "git -C '" + dir.path("repo") + "' init -q >/dev/null 2>&1";
    // A machine without git stops here, as the listing below would mean nothing.
    ASSERT_EQ(std::system(git.c_str()), 0);
    server_tool_file_glob_search tool;
    for (const common_json & runtime : {common_json(), common_json("ssh:h")}) {
        SCOPED_TRACE(runtime.dump());
        fake_tool_programs fakes;
        common_json args = {{"path", "repo"}, {"cwd", dir.dir()}};
        if (!runtime.is_null()) {
            args["runtime"] = runtime;
        }
        const common_json reply = tool.execute(args, nullptr, {});
        // Eight entries are the seven of write_tree plus .gitignore. A file with a leading dot is
        // listed, while build.log falls to the ignore rule and nothing from the .git folder shows
        // up.
        EXPECT_EQ(sorted(entries_of(reply, 8)),
                  sorted({".gitignore", "README.md", "a.cpp", "lib/notes.md", "lib/src/d.cpp", "src/b.cpp",
                          "src/deep/c.cpp", "src/test_x.cpp"}));
    }
}

struct grep_row {
    const char * what;
    common_json args;    // "path" and "pattern" included; "cwd" added
    std::string reply;   // the text reply, or with "error:" in front the error
};

// n is the number of matches printed, so with the limit note it is 100 even when the files hold
// more.
std::string footer(size_t n, bool limit = false) {
    std::string s = "\n---\nTotal matches: " + std::to_string(n) + "\n";
    if (limit) {
        s += "[100 matches limit reached. Narrow the path/pattern/include to see more.]\n";
    }
    return s;
}

// The blocks a file of n lines that all match prints, up to 100, without context.
std::string hits(const std::string & label, size_t n) {
    std::string s;
    // The minimum needs its type spelled out, since n is a size_t and 100 an int. Asking for 101
    // hits gives the 100 lines that the tool prints at most.
    for (size_t i = 0; i < std::min<size_t>(n, 100); ++i) {
        s += label + ":hit\n";
    }
    return s;
}

// Has no cap, unlike hits(): this one makes the content of the files and hits() the text expected
// from them.
std::string repeated(const std::string & line, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += line;
    }
    return s;
}

void run_grep_rows(const common_json & runtime) {
    scratch_dir dir;
    // The fourteen characters with a meaning in expressions, as plain text. The file line puts x
    // and y around them, so the match has to be found inside the line.
    const std::string meta = "\\^$.|?*+()[]{}";
    dir.write("meta.txt", "plain\nx" + meta + "y\n");
    dir.write("dots.txt", "a.c\nabc\n");
    dir.write("three.txt", "m\nb\nc\n");
    dir.write("near.txt", "a\nm1\nm2\nb\n");
    dir.write("words.txt", "hello world\nfoo(bar\n");
    dir.write("crlf.txt", "end\r\nend\r\n");
    dir.write("h100.txt", repeated("hit\n", 100));
    dir.write("h100more.txt", repeated("hit\n", 100) + "miss\n");
    dir.write("h101.txt", repeated("hit\n", 101));
    // Also 100 lines, but the last has no newline. The end of such a file must neither lose the
    // last match nor count as one more line.
    dir.write("h100nolf.txt", repeated("hit\n", 99) + "hit");
    dir.write("tree/a.md", "needle\n");
    dir.write("tree/sub/b.txt", "needle\n");
    dir.write("tree/sub/c.md", "other\n");
    dir.write("empty/none.txt", "nothing here\n");
    dir.write("hits/a.txt", repeated("hit\n", 100));
    dir.write("hits/b.txt", "hit\n");
    server_tool_grep_search tool;
    using J = common_json;
    const std::vector<grep_row> rows = {
        {"every meta character literal",
         {{"path", "meta.txt"}, {"pattern", meta}, {"literal", true}},
         "meta.txt:x" + meta + "y\n" + footer(1)},
        {"literal dot", {{"path", "dots.txt"}, {"pattern", "a.c"}, {"literal", true}}, "dots.txt:a.c\n" + footer(1)},
        {"expression dot", {{"path", "dots.txt"}, {"pattern", "a.c"}}, "dots.txt:a.c\ndots.txt:abc\n" + footer(2)},
        {"other bytes copied",
         {{"path", "words.txt"}, {"pattern", "o w"}, {"literal", true}},
         "words.txt:hello world\n" + footer(1)},
        {"empty pattern",
         {{"path", "three.txt"}, {"pattern", ""}},
         "three.txt:m\nthree.txt:b\nthree.txt:c\n" + footer(3)},
        {"unclosed parenthesis",
         {{"path", "words.txt"}, {"pattern", "foo("}},
         "error:invalid regex: missing closing parenthesis"},
        {"unclosed parenthesis as text",
         {{"path", "words.txt"}, {"pattern", "foo("}, {"literal", true}},
         "words.txt:foo(bar\n" + footer(1)},
        {"case matters", {{"path", "words.txt"}, {"pattern", "HELLO"}}, footer(0)},
        {"ignore_case",
         {{"path", "words.txt"}, {"pattern", "HEL+O"}, {"ignore_case", true}},
         "words.txt:hello world\n" + footer(1)},
        {"line numbers",
         {{"path", "three.txt"}, {"pattern", "b"}, {"return_line_numbers", true}},
         "three.txt:2:b\n" + footer(1)},
        {"context 1 at line 1",
         {{"path", "three.txt"}, {"pattern", "m"}, {"context_lines", 1}},
         "three.txt:1:m\nthree.txt-2-b\n--\n" + footer(1)},
        {"context at the last line",
         {{"path", "three.txt"}, {"pattern", "c"}, {"context_lines", 5}},
         "three.txt-1-m\nthree.txt-2-b\nthree.txt:3:c\n--\n" + footer(1)},
        {"overlapping blocks printed twice",
         {{"path", "near.txt"}, {"pattern", "m"}, {"context_lines", 1}},
         "near.txt-1-a\nnear.txt:2:m1\nnear.txt-3-m2\n--\nnear.txt-2-m1\nnear.txt:3:m2\nnear.txt-4-b\n--\n" +
             footer(2)},
        {"context -2 is none",
         {{"path", "near.txt"}, {"pattern", "m2"}, {"context_lines", -2}},
         "near.txt:m2\n" + footer(1)},
        {"context of a wrong type is none",
         {{"path", "near.txt"}, {"pattern", "m2"}, {"context_lines", "1"}},
         "near.txt:m2\n" + footer(1)},
        {"exactly 100", {{"path", "h100.txt"}, {"pattern", "hit"}}, hits("h100.txt", 100) + footer(100)},
        {"exactly 100 without a last newline",
         {{"path", "h100nolf.txt"}, {"pattern", "hit"}},
         hits("h100nolf.txt", 100) + footer(100)},
        {"100 and one more line",
         {{"path", "h100more.txt"}, {"pattern", "hit"}},
         hits("h100more.txt", 100) + footer(100, true)},
        {"101 matches", {{"path", "h101.txt"}, {"pattern", "hit"}}, hits("h101.txt", 100) + footer(100, true)},
        {"100 and one more file",
         {{"path", "hits"}, {"pattern", "hit"}, {"include", "a.txt"}},
         hits("a.txt", 100) + footer(100)},
        {"CRLF and $", {{"path", "crlf.txt"}, {"pattern", "end$"}}, footer(0)},
        {"CRLF and \\r?$",
         {{"path", "crlf.txt"}, {"pattern", "end\\r?$"}},
         "crlf.txt:end\r\ncrlf.txt:end\r\n" + footer(2)},
        {"^ and $ anchor at the line", {{"path", "three.txt"}, {"pattern", "^b$"}}, "three.txt:b\n" + footer(1)},
        {"a single file ignores include",
         {{"path", "three.txt"}, {"pattern", "b"}, {"include", "*.md"}},
         "three.txt:b\n" + footer(1)},
        {"directory with include",
         {{"path", "tree"}, {"pattern", "needle"}, {"include", "*.md"}},
         "a.md:needle\n" + footer(1)},
        {"directory with exclude",
         {{"path", "tree"}, {"pattern", "needle"}, {"exclude", "*.md"}},
         "sub/b.txt:needle\n" + footer(1)},
        {"directory with a path glob",
         {{"path", "tree"}, {"pattern", "e"}, {"include", "sub/*.md"}},
         "sub/c.md:other\n" + footer(1)},
        {"directory without matches", {{"path", "empty"}, {"pattern", "needle"}}, footer(0)},
        {"missing path", {{"path", "nowhere"}, {"pattern", "x"}}, "error:path does not exist: nowhere"},
        {"back reference", {{"path", "dots.txt"}, {"pattern", "(a)\\.c"}}, "dots.txt:a.c\n" + footer(1)},
        {"ECMAScript \\u escape", {{"path", "dots.txt"}, {"pattern", "\\u0061bc"}}, "dots.txt:abc\n" + footer(1)},
        {"empty class matches nothing", {{"path", "dots.txt"}, {"pattern", "[]"}}, footer(0)},
    };
    // A single file is labelled with the path as it was given, and files found under a directory
    // with their path below it, as in "sub/b.txt:needle".
    for (const grep_row & r : rows) {
        SCOPED_TRACE(r.what);
        J args = r.args;
        args["cwd"] = dir.dir();
        if (!runtime.is_null()) {
            args["runtime"] = runtime;
        }
        const J reply = tool.execute(args, nullptr, {});
        // The prefix is six characters long; it only marks the row as an error and is cut off
        // before comparing.
        if (r.reply.compare(0, 6, "error:") == 0) {
            EXPECT_EQ(reply.dump(), J::object({{"error", r.reply.substr(6)}}).dump());
        } else {
            EXPECT_EQ(reply.dump(), J::object({{"plain_text_response", r.reply}}).dump());
        }
    }
    // two files of hits: the limit holds across files, and is reported once a further line comes
    J args = {{"path", "hits"}, {"pattern", "hit"}, {"cwd", dir.dir()}};
    if (!runtime.is_null()) {
        args["runtime"] = runtime;
    }
    // at() throws when the reply is an error, so a failed search ends the test here instead of
    // comparing an empty text.
    const std::string text = tool.execute(args, nullptr, {}).at("plain_text_response");
    // The order in which the two files are searched is left open, so the first label decides which
    // text is expected.
    const bool a_first = text.compare(0, 6, "a.txt:") == 0;
    // If a.txt comes first, its 100 hits use up the limit and the line of b.txt brings the note.
    // If b.txt comes first, its one hit and 99 from a.txt make 100, and the last line of a.txt
    // brings the note.
    EXPECT_EQ(text,
              a_first ? hits("a.txt", 100) + footer(100, true) : "b.txt:hit\n" + hits("a.txt", 99) + footer(100, true));
}

TEST(ServerToolsSearch, GrepSearchOnTheHost) { run_grep_rows(common_json()); }

TEST(ServerToolsSearch, GrepSearchThroughSsh) {
    fake_tool_programs fakes;
    run_grep_rows("ssh:h");
    // Shows that the searches really went through the fake ssh program and not to the host's
    // files.
    EXPECT_FALSE(fakes.calls().empty());
}

TEST(ServerToolsSearch, GrepSearchAnswersOnHostileInput) {
    scratch_dir dir;
    // One line of 1 MiB with no newline inside, so the search has to handle it in one piece.
    const std::string line(1 << 20, 'a');
    dir.write("long.txt", line + "\n");
    dir.write("evil.txt", std::string(30, 'a') + "b\n");
    server_tool_grep_search tool;
    struct row {
        const char * what;
        const char * path;
        const char * pattern;
        int kind;   // 1: the long line matches, 0: nothing matches, -1: the step limit's error
    };
    // The outcomes differ by how much retrying a pattern causes. "(a|aa)*c" needs a c that the
    // line lacks, and a plain no-match is expected. "^(a|b)*$" would fit the long line, but the
    // group repeats for each character and passes the step limit. "(a+)+$" can split 30 letters
    // into groups in 2^29 ways, over 500 million, before it may say no.
    const std::vector<row> rows = {
        {"plain search of a 1 MiB line", "long.txt", "a$", 1},
        {"a required letter that is absent", "long.txt", "(a|aa)*c", 0},
        {"backtracking through a 1 MiB line", "long.txt", "^(a|b)*$", -1},
        {"nested quantifiers against 30 a and a b", "evil.txt", "(a+)+$", -1},
        {"the same with groups that capture", "evil.txt", "(a+)+\\1$", -1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const auto t0 = std::chrono::steady_clock::now();
        const common_json reply =
            tool.execute({{"path", r.path}, {"pattern", r.pattern}, {"cwd", dir.dir()}}, nullptr, {});
        // room for a loaded machine; a missing step limit shows in the reply as well
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        common_json want;
        if (r.kind == 1) {
            want = {{"plain_text_response", "long.txt:" + line + "\n" + footer(1)}};
        } else if (r.kind == 0) {
            want = {{"plain_text_response", footer(0)}};
        } else {
            // A search that hits the step limit must answer with an error naming the line and
            // file, since reporting no matches would be a wrong result.
            want = {
                {"error", std::string("regex too complex: the match step limit was reached on line 1 of ") + r.path}};
        }
        const std::string got = reply.dump();
        EXPECT_TRUE(got == want.dump()) << got.substr(0, 200);   // never the whole megabyte
    }
}

TEST(ServerToolsSearch, JitAndInterpreterAgree) {
    struct row {
        const char * pattern;
        bool ignore_case;
        // A std::string and not a C string, because one line holds a zero byte.
        std::string line;
        tools_regex::result want;
    };
    // Each of the fourteen meta characters with a backslash before it, so the expression stands
    // for the plain text that is searched further down.
    const std::string meta = "\\\\\\^\\$\\.\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}";
    const std::vector<row> rows = {
        {"a.c", false, "abc", tools_regex::MATCH},
        {"a\\.c", false, "abc", tools_regex::NO_MATCH},
        {"", false, "", tools_regex::MATCH},
        {"^$", false, "", tools_regex::MATCH},
        {"end$", false, "end\r", tools_regex::NO_MATCH},
        {"end$", false, "end", tools_regex::MATCH},
        {"HELLO", true, "say hello", tools_regex::MATCH},
        {"HELLO", false, "say hello", tools_regex::NO_MATCH},
        {"(x)\\1", false, "axxb", tools_regex::MATCH},
        {"\\u00e9", false, "caf\xc3\xa9", tools_regex::NO_MATCH},   // bytes, not characters
        {"caf\xc3\xa9", false, "caf\xc3\xa9", tools_regex::MATCH},
        {"[]", false, "anything", tools_regex::NO_MATCH},
        {"[^]", false, "x", tools_regex::MATCH},
        {"\\d{3}-\\d{4}", false, "call 555-1234 now", tools_regex::MATCH},
        {"(a+)+$", false, std::string(30, 'a') + "b", tools_regex::LIMIT},
        {"x", false, std::string("a\0x", 3), tools_regex::MATCH},
        // deeper than the machine code's stack: the interpreter takes the line over
        {"^(a|b)*$", false, std::string(100000, 'a'), tools_regex::MATCH},
        {"^(a|b)*$", false, std::string(100000, 'a') + "c", tools_regex::NO_MATCH},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.pattern);
        // The third argument asks for machine code or forbids it; the rest of the pair is equal,
        // so a difference in results comes from the engine.
        tools_regex jit(r.pattern, r.ignore_case, true);
        tools_regex interpreter(r.pattern, r.ignore_case, false);
        // An expression that didn't compile is reported through error(), so it is checked before
        // search() is used.
        ASSERT_EQ(jit.error(), "");
        ASSERT_EQ(interpreter.error(), "");
        // Makes sure the comparison is between two engines: if machine code were not available,
        // both objects would interpret and agree trivially. The test therefore needs a platform
        // where it is.
        EXPECT_TRUE(jit.uses_jit());
        EXPECT_FALSE(interpreter.uses_jit());
        EXPECT_EQ(jit.search(r.line.data(), r.line.size()), r.want);
        EXPECT_EQ(interpreter.search(r.line.data(), r.line.size()), r.want);
    }
    tools_regex literal(meta, false);
    const std::string text = "\\^$.|?*+()[]{}";
    // The escaped expression must match the bare characters, which fails if a single one of them
    // keeps its special meaning.
    EXPECT_EQ(literal.search(text.data(), text.size()), tools_regex::MATCH);
    // The message has no prefix here; the grep tool's reply for an unclosed parenthesis shows the
    // same words after "invalid regex: ". Compiling fails alike with and without machine code.
    EXPECT_EQ(tools_regex("a(", false).error(), "missing closing parenthesis");
    EXPECT_EQ(tools_regex("a(", false, false).error(), "missing closing parenthesis");
}

}   // namespace
