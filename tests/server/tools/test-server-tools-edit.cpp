// edit_file over scratch files, on the host and through the fake ssh program: exact and tolerant
// replacements, uniqueness, overlaps and the replies that leave the file as it was.
#include "api/server-tools-builtin.h"
#include "fake-tool-programs.h"

#include <gtest/gtest.h>

namespace {

using tarn_test::fake_tool_programs;
using tarn_test::scratch_dir;

// Builds the "edits" argument in the order given. That order matters, because a pair's position in
// the list is the N of edits[N] in the tool's error messages.
common_json edits_of(std::initializer_list<std::pair<const char *, const char *>> list) {
    common_json a = common_json::array();
    for (const auto & e : list) {
        a.push_back(common_json::object({{"old_text", e.first}, {"new_text", e.second}}));
    }
    return a;
}

// The count n is the number of edits passed in, not the number that changed something: the row
// pairing an identity edit with a real one expects 2.
common_json success(const char * path, size_t n) {
    return common_json::object({{"result", "file edited successfully"}, {"path", path}, {"edits_applied", n}});
}

// The reply holds the message and nothing else. run_edit_rows looks for the "error" key to decide
// which file content to expect.
common_json failure(const std::string & message) { return common_json::object({{"error", message}}); }

// One call of the tool on one small file. Rows that expect an error leave `after` empty, and that
// empty text is not compared with anything.
struct edit_row {
    const char * what;
    std::string before;
    common_json edits;
    common_json reply;
    std::string after;   // the file afterwards; on an error always `before`
};

// The expected messages spell out f.txt themselves, so a change here needs the same change in the
// rows.
const char * const F = "f.txt";

// The rows cover two ways of matching. When every old_text occurs literally, the bytes around each
// match stay as they are; when one does not, all edits are matched on normalised lines, and the
// lines they touch lose their trailing blanks and carriage returns.
std::vector<edit_row> edit_rows() {
    // The index names the edit that could not be found. An absent edit 1 is reported even when
    // edit 0 is itself ambiguous, so the search for all texts comes before the uniqueness check.
    const std::string not_found1 =
        "could not find edits[1].old_text in f.txt, it must match the file's current content exactly";
    const std::string not_found0 =
        "could not find edits[0].old_text in f.txt, it must match the file's current content exactly";
    // Two traces. In "abcdef", "cde" covers bytes 2 to 4 and "abc" 0 to 2; they share byte 2, so
    // they overlap, and the edit starting earlier in the file is named first. For "b\nc" on the
    // CRLF file, "b\r\nc\r" gives way to "B\nC" while the lines a and d keep their "\r\n".
    // Uniqueness is judged on normalised text even after a literal match: "don't" occurs once byte
    // for byte, yet counts as 2 because of the typographic spelling.
    return {
        {"one edit", "alpha\nbeta\ngamma\n", edits_of({{"beta", "BETA"}}), success(F, 1), "alpha\nBETA\ngamma\n"},
        {"edits out of file order", "alpha\nbeta\ngamma\n", edits_of({{"gamma", "G"}, {"alpha", "A"}}), success(F, 2),
         "A\nbeta\nG\n"},
        {"each located in the original, not the result", "ab\n", edits_of({{"a", "b"}, {"b", "c"}}), success(F, 2),
         "bc\n"},
        {"the same text twice overlaps, earlier edit first", "one two\n", edits_of({{"two", "2"}, {"two", "II"}}),
         failure("edits[0] and edits[1] overlap in f.txt; merge them into one edit or target disjoint regions"), ""},
        {"overlap named in file order", "abcdef\n", edits_of({{"cde", "x"}, {"abc", "y"}}),
         failure("edits[1] and edits[0] overlap in f.txt; merge them into one edit or target disjoint regions"), ""},
        {"adjacent edits", "abcdef\n", edits_of({{"abc", "1"}, {"def", "2"}}), success(F, 2), "12\n"},
        {"plain and typographic apostrophe count twice", "don't\ndon\xe2\x80\x99t\n", edits_of({{"don't", "do"}}),
         failure("found 2 occurrences of edits[0].old_text in f.txt, it must be unique"), ""},
        {"a word twice", "x = 1; x = 1;\n", edits_of({{"x = 1;", "y"}}),
         failure("found 2 occurrences of edits[0].old_text in f.txt, it must be unique"), ""},
        {"LF text on a CRLF file", "a\r\nb\r\nc\r\nd\r\n", edits_of({{"b\nc", "B\nC"}}), success(F, 1),
         "a\r\nB\nC\nd\r\n"},
        {"trailing blanks in the text", "keep\nvalue = 1\nend\n", edits_of({{"value = 1  \nend", "value = 2\nend"}}),
         success(F, 1), "keep\nvalue = 2\nend\n"},
        {"trailing blanks in the file", "keep\nvalue = 1 \t\nend\n", edits_of({{"value = 1\nend", "v\nend"}}),
         success(F, 1), "keep\nv\nend\n"},
        {"typographic quotes and dashes", "say \xe2\x80\x9chi\xe2\x80\x9d \xe2\x80\x94 now\nrest\n",
         edits_of({{"say \"hi\" - now", "said"}}), success(F, 1), "said\nrest\n"},
        {"no-break space",
         "a\xc2\xa0"
         "b\n",
         edits_of({{"a b", "ab"}}), success(F, 1), "ab\n"},
        {"one tolerant edit puts all in tolerant mode", "x\r\ny  \r\nz\r\n", edits_of({{"x", "X"}, {"z\n", "Z\n"}}),
         success(F, 2), "X\ny  \r\nZ\n"},
        {"identity edit, exact", "same\n", edits_of({{"same", "same"}}),
         failure("no changes made: the replacement(s) produced identical content"), ""},
        {"identity edit, tolerant", "same  \r\nnext\r\n", edits_of({{"same\n", "same\n"}}), success(F, 1),
         "same\nnext\r\n"},
        {"identity beside a change counts both", "p q\n", edits_of({{"p", "p"}, {"q", "Q"}}), success(F, 2), "p Q\n"},
        {"not found", "abc\n", edits_of({{"xyz", "1"}}), failure(not_found0), ""},
        {"not found of edit 1 before the count of edit 0", "dup dup\n", edits_of({{"dup", "1"}, {"none", "2"}}),
         failure(not_found1), ""},
        {"blanks alone not found", "abc\n", edits_of({{"  \t", "X"}}), failure(not_found0), ""},
        {"blanks alone in an empty file", "", edits_of({{" ", "X"}}), failure(not_found0), ""},
        {"blanks found as they are", "a  b\n", edits_of({{"  ", "-"}}), success(F, 1), "a-b\n"},
        {"blanks found as they are, yet tolerant mode", "a  b\r\nc\r\n", edits_of({{"  ", "-"}, {"b\nc", "bc"}}),
         failure(not_found0), ""},
        {"last line without newline", "a\nb", edits_of({{"b", "c"}}), success(F, 1), "a\nc"},
        {"blank last line kept in tolerant mode", "a \r\n  ", edits_of({{"a\n", "b\n"}}), success(F, 1), "b\n  "},
    };
}

// Runs the whole table against one runtime. Each row gets a directory of its own, so no row can
// see a file left by an earlier one.
void run_edit_rows(const common_json & runtime) {
    server_tool_edit_file tool;
    for (const edit_row & r : edit_rows()) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        dir.write(F, r.before);
        common_json args = common_json::object({{"path", F}, {"edits", r.edits}, {"cwd", dir.dir()}});
        // For a host run the key is left out altogether instead of being sent as null.
        if (!runtime.is_null()) {
            args["runtime"] = runtime;
        }
        const common_json reply = tool.execute(args, nullptr, {});
        // Comparing the serialised replies also catches an extra key, and a mismatch prints as
        // readable text.
        EXPECT_EQ(reply.dump(), r.reply.dump());
        // The actual reply picks the expected content: after an error the file must still equal
        // `before` byte for byte. A reply of the wrong kind has already failed the comparison
        // above.
        const std::string want = reply.contains("error") ? r.before : r.after;
        EXPECT_EQ(tarn_test::read_text(dir.path(F)), want);
    }
}

TEST(ServerToolsEdit, EdgeCasesOnTheHost) { run_edit_rows(common_json()); }

TEST(ServerToolsEdit, EdgeCasesThroughSsh) {
    fake_tool_programs fakes;
    run_edit_rows("ssh:h");
    // The fake ssh works on the same local disk, so the rows would pass even if the runtime were
    // ignored and the files edited directly. Finding ssh among the recorded calls rules that out.
    bool over_ssh = false;
    for (const auto & call : fakes.calls()) {
        // The emptiness test comes first because call[0] needs at least one argument.
        over_ssh = over_ssh || (!call.empty() && call[0] == "ssh");
    }
    EXPECT_TRUE(over_ssh);
}

// One file serves all the rows. This works because each row must leave it at "abc\n", which is
// then the starting point of the next.
TEST(ServerToolsEdit, BadEditListsAnswerWithoutTouchingTheFile) {
    scratch_dir dir;
    dir.write(F, "abc\n");
    server_tool_edit_file tool;
    const std::string non_empty = "\"edits\" must be a non-empty array";
    struct row {
        const char * what;
        common_json edits;
        std::string error;   // empty: a JSON access error leaves the tool
    };
    // Two kinds of bad input: a wrong container or an empty old_text gets an error reply, while a
    // missing or mistyped field throws. In the row with the empty text at index 2, edits 0 and 1
    // would match "abc", so it also shows that nothing is applied before the whole list has been
    // checked.
    const std::vector<row> rows = {
        {"object", common_json::object({{"old_text", "a"}, {"new_text", "b"}}), non_empty},
        {"string", "abc", non_empty},
        {"empty array", common_json::array(), non_empty},
        {"empty old_text at index 2", edits_of({{"a", "1"}, {"b", "2"}, {"", "3"}}),
         "edits[2].old_text must not be empty"},
        {"element not an object", common_json::array({"a"}), ""},
        {"new_text missing", common_json::array({common_json::object({{"old_text", "a"}})}), ""},
        {"old_text not a string", common_json::array({common_json::object({{"old_text", 1}, {"new_text", "b"}})}), ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const common_json args = common_json::object({{"path", F}, {"edits", r.edits}, {"cwd", dir.dir()}});
        if (r.error.empty()) {
            EXPECT_THROW(tool.execute(args, nullptr, {}), common_json_error);
        } else {
            EXPECT_EQ(tool.execute(args, nullptr, {}).dump(), failure(r.error).dump());
        }
        // Checked after both outcomes, so a throw may not leave a half-edited file either.
        EXPECT_EQ(tarn_test::read_text(dir.path(F)), "abc\n");
    }
    // The edit list is valid here, so the failure comes from opening the file. The message repeats
    // the path as the caller gave it, not the path joined with cwd.
    EXPECT_EQ(
        tool.execute(common_json::object({{"path", "missing"}, {"edits", edits_of({{"a", "b"}})}, {"cwd", dir.dir()}}),
                     nullptr, {})
            .dump(),
        failure("failed to open file: missing").dump());
}

// A character by character model of the normalisation: the trailing blanks go first, then each
// typographic character becomes its ASCII stand-in.
std::string reference_normalize_line(std::string line) {
    // Trimming before substituting decides the result for a line ending in a no-break space: it is
    // not a blank yet when the trim runs, so it survives and ends up as a plain trailing space.
    // Dropping '\r' here is what lets a CRLF line equal an LF one.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.pop_back();
    }
    struct sub {
        const char * from;
        const char * to;
    };
    // Single quotes, double quotes, hyphens with dashes and the minus sign, then spaces. Each
    // entry is a sequence of several bytes replaced by one ASCII byte.
    static const sub subs[] = {
        {"\u2018", "'"},  {"\u2019", "'"},  {"\u201a", "'"}, {"\u201b", "'"}, {"\u201c", "\""}, {"\u201d", "\""},
        {"\u201e", "\""}, {"\u201f", "\""}, {"\u2010", "-"}, {"\u2011", "-"}, {"\u2012", "-"},  {"\u2013", "-"},
        {"\u2014", "-"},  {"\u2015", "-"},  {"\u2212", "-"}, {"\u00a0", " "}, {"\u2002", " "},  {"\u2003", " "},
        {"\u2004", " "},  {"\u2005", " "},  {"\u2006", " "}, {"\u2007", " "}, {"\u2008", " "},  {"\u2009", " "},
        {"\u200a", " "},  {"\u202f", " "},  {"\u205f", " "}, {"\u3000", " "},
    };
    // The order of the table does not matter. A replacement is ASCII, so it can neither match a
    // later entry nor join the bytes on its two sides into a new sequence. Searching on from at +
    // 1 steps over that one byte.
    for (const sub & s : subs) {
        const std::string from = s.from;
        for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + 1)) {
            line.replace(at, from.size(), s.to);
        }
    }
    return line;
}

TEST(ServerToolsEdit, NormalisationAgreesWithTheReference) {
    // The "untouched" line holds close neighbours of table entries, such as U+200B right after
    // U+200A, which must stay. The last two lines hold a sequence cut short, at the end and right
    // before a complete one; the stray bytes stay and the complete one still becomes an
    // apostrophe. The literals are split after \xa0 and \x80 because a following b or c would be
    // read as part of the hex escape.
    const std::vector<std::string> lines = {
        "",
        "plain text",
        "trailing \t \r",
        "\xe2\x80\x98q\xe2\x80\x99 \xe2\x80\x9cq\xe2\x80\x9d \xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9e\xe2\x80\x9f",
        "\xe2\x80\x90\xe2\x80\x91\xe2\x80\x92\xe2\x80\x93\xe2\x80\x94\xe2\x80\x95\xe2\x88\x92",
        "a\xc2\xa0"
        "b\xe2\x80\x82\xe2\x80\x83\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"
        "c",
        "trailing no-break\xc2\xa0",
        "untouched \xe2\x80\x8b\xe2\x80\x96\xe2\x80\xa0 \xc2\xa1",
        "cut \xe2\x80",
        "\xe2\x80\xe2\x80\x99",
    };
    for (const std::string & l : lines) {
        SCOPED_TRACE(l);
        EXPECT_EQ(normalize_line_for_match(l), reference_normalize_line(l));
    }
    // Over a whole text each line is trimmed by itself: the blank line and the leading space of "
    // b" remain, and no newline is added at the end.
    EXPECT_EQ(normalize_text_for_match("a \r\n\xe2\x80\x99 \n\n b\t"), "a\n'\n\n b");
}

}   // namespace
