// Text helpers, metadata overrides and the path glob.
#include "base/common.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using strings = std::vector<std::string>;

TEST(StringUtils, Format) {
    EXPECT_EQ(string_format("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
    EXPECT_EQ(string_format("%s", ""), "");
    // The result has 6002 characters, so a formatter that cut its output at a smaller fixed buffer
    // would fail here.
    const std::string big(6000, 'k');
    EXPECT_EQ(string_format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(StringUtils, JoinSplitRepeatTrim) {
    struct split_case {
        std::string text, delim;
        strings want;
    };
    // A text with n delimiters gives n + 1 parts, so empty text gives one empty part, not an empty
    // list. In "a::b::::c" the delimiter is found at 1, 4 and 6, and the empty part lies between
    // the last two. ":::" is matched from the left, which leaves ":" as the second part.
    const split_case splits[] = {
        {"a,,b", ",", {"a", "", "b"}}, {"", ",", {""}},       {",a", ",", {"", "a"}},
        {"a,", ",", {"a", ""}},        {"abc", ",", {"abc"}}, {"a::b::::c", "::", {"a", "b", "", "c"}},
        {":::", "::", {"", ":"}},
    };
    for (const auto & c : splits) {
        SCOPED_TRACE(c.text + " at " + c.delim);
        EXPECT_EQ(string_split_on(c.text, c.delim), c.want);
        EXPECT_EQ(string_join_sep(c.want, c.delim), c.text);   // joining is the inverse
        // string_split_char takes a single character, so only the rows with a one-character
        // delimiter can be compared; the "::" rows are skipped.
        if (c.delim.size() == 1) {
            EXPECT_EQ(string_split_char(c.text, c.delim[0]), c.want);
        }
    }
    EXPECT_EQ(string_split_on("abc", ""), strings{"abc"});   // ends instead of looping
    // An empty list and a list holding one empty string both join to "", so splitting cannot give
    // the empty list back.
    EXPECT_EQ(string_join_sep({}, ","), "");
    EXPECT_EQ(string_join_sep({"x"}, ", "), "x");
    EXPECT_EQ(string_join_sep({"x", "y", "z"}, ", "), "x, y, z");

    EXPECT_EQ(string_repeat_n("ab", 0), "");
    EXPECT_EQ(string_repeat_n("ab", 3), "ababab");
    EXPECT_EQ(string_repeat_n("", 5), "");

    // Only the ends are trimmed, the inner space stays. The six ASCII whitespace characters all
    // occur in this input.
    EXPECT_EQ(string_trim_space(" \t\n a b \r\v\f"), "a b");
    EXPECT_EQ(string_trim_space(" \t "), "");
    EXPECT_EQ(string_trim_space("x"), "x");
}

TEST(StringUtils, ReplaceEach) {
    struct replace_case {
        std::string text, search, repl, want;
    };
    const replace_case cases[] = {
        {"aaa", "aa", "b", "ba"},       // left to right, no overlaps
        {"aaa", "a", "aa", "aaaaaa"},   // replacements are not searched again
        {"abc", "", "x", "abc"},        // empty search: unchanged
        {"a--b--", "--", "+", "a+b+"}, {"xyz", "q", "r", "xyz"}, {"", "a", "b", ""},
    };
    for (const auto & c : cases) {
        // string_replace_each edits its argument in place, so it works on a copy and the failure
        // message can still show the original text.
        std::string t = c.text;
        string_replace_each(t, c.search, c.repl);
        EXPECT_EQ(t, c.want) << c.text << " / " << c.search;
    }
}

TEST(StringUtils, UnescapeInplace) {
    struct unescape_case {
        std::string in, want;
    };
    // The row with \x00 gives its expected length, 3, because building a string from the bare
    // literal would stop at the zero byte and lose the "z".
    const unescape_case cases[] = {
        {"a\\x41", "aA"},
        {"\\x4", "\\x4"},     // too short at the end: all kept
        {"\\x4g", "\\x4g"},   // not two hexadecimal digits
        {"\\q", "\\q"},
        {"end\\", "end\\"},   // a final lone backslash stays
        {"\\n\\r\\t\\'\\\"\\\\", "\n\r\t'\"\\"},
        {"\\xff\\x00z", std::string("\xff\0z", 3)},
        {"\\\\x41", "\\x41"},   // the escaped backslash is consumed first
        {"", ""},
    };
    for (const auto & c : cases) {
        std::string t = c.in;
        string_unescape_inplace(t);
        EXPECT_EQ(t, c.want) << c.in;
    }
}

TEST(StringUtils, RegexEscape) {
    EXPECT_EQ(regex_escape_string("a.b-c"), "a\\.b-c");
    const std::string all = ".^$|()*+?[]{}\\";
    // The expected text is built by putting a backslash before each of the 14 special characters,
    // 28 characters in all. The hyphen is not among them, and the checks around this one keep it
    // unescaped.
    std::string want;
    for (char c : all) {
        want += '\\';
        want += c;
    }
    EXPECT_EQ(regex_escape_string(all), want);
    EXPECT_EQ(regex_escape_string("plain text_123,-/<>"), "plain text_123,-/<>");
}

TEST(StringUtils, Utf16ToUtf8) {
    EXPECT_EQ(utf16_to_utf8(u""), "");
    // One, two and three byte forms in one string: "a", then U+00E9 as c3 a9, then U+20AC as e2 82
    // ac.
    EXPECT_EQ(utf16_to_utf8(u"a\u00e9\u20ac"), "a\xc3\xa9\xe2\x82\xac");
    // U+1F600 is stored as two UTF-16 units, a surrogate pair, which must be combined into one
    // four-byte sequence.
    EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, (char16_t) 0xD800) + u"x"), "\xef\xbf\xbdx");
}

namespace {

// Captures what the process logger writes (prefix off: the message text only) through its file.
struct process_log_capture {
    // The process id keeps test programs running side by side from sharing a file. Within one
    // process the path is the same for each capture, so only one may be alive at a time.
    std::string path = testing::TempDir() + "kv-log-" + std::to_string(getpid());
    process_log_capture() { common_logger_set_file(common_logger_instance(), path.c_str()); }
    ~process_log_capture() {
        common_logger_set_file(common_logger_instance(), nullptr);
        std::remove(path.c_str());
    }
    std::string text() {
        // The file is read through a separate handle, so text the logger still holds back would be
        // missed without this flush.
        common_logger_flush(common_logger_instance());
        std::string out;
        // A file that cannot be opened reads as empty text.
        if (FILE * f = fopen(path.c_str(), "rb")) {
            char buf[1024];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
                out.append(buf, n);
            }
            fclose(f);
        }
        return out;
    }
};

}   // namespace

TEST(KvOverride, ParsesEachTypeAndLogsEachFailure) {
    // The longest accepted key has 127 characters, and so has the longest string value; each limit
    // is tried at 127 and at 128.
    const std::string long_key(128, 'k');
    const std::string ok_key(127, 'k');
    const std::string long_val = "key=str:" + std::string(128, 'v');
    const std::string max_val = "key=str:" + std::string(127, 'v');
    const std::string pre = "cmn  string_parse: string_parse_kv_override: ";
    struct kv_case {
        std::string arg;
        bool ok;
        std::string log;
    };
    // A missing "=" and an overlong key give the same message. "k=1" has its "=" but no type
    // before a colon, so it fails as an invalid type. Booleans are compared exactly, which is why
    // "True" is refused.
    const kv_case cases[] = {
        {"noequals", false, pre + "malformed KV override 'noequals'\n"},
        {long_key + "=int:1", false, pre + "malformed KV override '" + long_key + "=int:1'\n"},
        {"k=num:1", false, pre + "invalid type for KV override 'k=num:1'\n"},
        {"k=1", false, pre + "invalid type for KV override 'k=1'\n"},
        {"k=bool:True", false, pre + "invalid boolean value for KV override 'k=bool:True'\n"},
        {long_val, false, pre + "malformed KV override '" + long_val + "', value cannot exceed 127 chars\n"},
        {ok_key + "=int:5", true, ""},
        {max_val, true, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.arg.substr(0, 40));
        // The capture must exist before the parse to see its message. It ends with each iteration,
        // so every row starts with a new file and sees only its own text.
        process_log_capture cap;
        std::vector<tarn_model_kv_override> list;
        EXPECT_EQ(string_parse_kv_override(c.arg.c_str(), list), c.ok);
        EXPECT_EQ(list.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(cap.text(), c.log);
    }

    // All seven parses append to this one list, so an index below is the position of the call
    // here.
    std::vector<tarn_model_kv_override> list;
    // The integer is read leniently: the leading blank is skipped and "xyz" after the digits is
    // ignored, giving -42.
    ASSERT_TRUE(string_parse_kv_override("a.b=int: -42xyz", list));
    ASSERT_TRUE(string_parse_kv_override("f=float:2.5e1", list));
    ASSERT_TRUE(string_parse_kv_override("t=bool:true", list));
    ASSERT_TRUE(string_parse_kv_override("u=bool:false", list));
    ASSERT_TRUE(string_parse_kv_override("s=str:hello", list));
    ASSERT_TRUE(string_parse_kv_override("n=int:zz", list));
    ASSERT_TRUE(string_parse_kv_override("e=str:", list));
    // This has to be an ASSERT, since the lines below index the list up to 6.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_STREQ(list[0].key, "a.b");
    EXPECT_EQ(list[0].tag, TARN_KV_OVERRIDE_TYPE_INT);
    EXPECT_EQ(list[0].val_i64, -42);
    EXPECT_EQ(list[1].tag, TARN_KV_OVERRIDE_TYPE_FLOAT);
    EXPECT_EQ(list[1].val_f64, 25.0);
    EXPECT_EQ(list[2].tag, TARN_KV_OVERRIDE_TYPE_BOOL);
    EXPECT_TRUE(list[2].val_bool);
    EXPECT_FALSE(list[3].val_bool);
    EXPECT_EQ(list[4].tag, TARN_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(list[4].val_str, "hello");
    EXPECT_EQ(list[5].val_i64, 0);   // no digits
    EXPECT_STREQ(list[6].val_str, "");
}

TEST(KvOverride, FailuresAreSilentBelowThreshold1) {
    process_log_capture cap;
    // The threshold silences the message only; the parse must still return false.
    common_log_set_threshold(0);
    std::vector<tarn_model_kv_override> list;
    EXPECT_FALSE(string_parse_kv_override("bad", list));
    // The threshold is not tied to the capture object, so it is put back here; otherwise later
    // tests that expect log text would find none.
    common_log_set_threshold(LOG_DEFAULT_THRESHOLD);
    EXPECT_EQ(cap.text(), "");
}

TEST(Glob, Table) {
    struct glob_case {
        std::string pattern, text;
        bool want;
    };
    const glob_case cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "dir/a.txt", false},   // "*" stops at "/"
        {"**/*.txt", "dir/a.txt", true},
        {"**/*.txt", "x/y/z/a.txt", true},
        {"**/*.txt", "a.txt", false},   // a leading "**/" needs a slash
        {"**", "", true},
        {"**", "a/b/c", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/b", false},
        {"?", "a", true},
        {"?", "/", false},
        {"?", "", false},
        {"a?c", "abc", true},
        {"[!a]", "a", false},
        {"[!a]", "b", true},
        {"[]]", "]", true},
        {"[]]", "a", false},
        {"[]a]", "a", true},
        {"[-a]", "-", true},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[a-]", "-", true},   // "-" before the closing "]" is a member
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "bx", false},
        {"[abc", "[abc", true},   // no closing "]": an ordinary "["
        {"[abc", "a", false},
        {"[a]", "", false},
        {"", "", true},
        {"", "a", false},
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"*", "", true},
        {"*a*b*", "xaybz", true},
        {"*a*b*", "xbya", false},
        {"model-*-of-*.nabf", "model-00001-of-00003.nabf", true},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << "'" << c.pattern << "' vs '" << c.text << "'";
    }
}

TEST(Glob, DepthLimit) {
    // one level per "*/" segment: 127 levels still match, the 128th gives up
    auto segments = [](const char * piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += piece;
        }
        return s + "x";
    };
    EXPECT_TRUE(glob_match(segments("*/", 127), segments("d/", 127)));
    EXPECT_FALSE(glob_match(segments("*/", 128), segments("d/", 128)));
    // 254 stars make 127 pairs, each of which matches the empty text.
    EXPECT_TRUE(glob_match(std::string(2 * 127, '*'), ""));    // 127 "**" levels
    EXPECT_FALSE(glob_match(std::string(2 * 128, '*'), ""));   // the 128th "**" gives up
    // Several "**" in one pattern are fine below the limit: each takes one "d" here.
    EXPECT_TRUE(glob_match("**/**/x", "d/d/x"));
}
