// Lexer, source excerpts and the UTF-8 helpers it uses.
#include "template-engine/lexer.h"
#include "template-engine/source.h"
#include "unicode-utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using jinja::token;

namespace {

std::string dump_tokens(const std::vector<token> & toks) {
    std::string out;
    for (const auto & t : toks) {
        if (!out.empty()) {
            out += " | ";
        }
        out += std::to_string((int) t.type) + ":" + t.value + "@" + std::to_string(t.pos);
    }
    return out;
}

struct lex_case {
    const char * src;
    const char * normalised;
    const char * tokens;
};

TEST(JinjaLexer, TokenTable) {
    const lex_case cases[] = {
        { "", "", "" },
        { "\n", "", "" },
        { "a\r\nb\rc\n", "a\nb\nc", "1:a\nb\nc@0" },
        { "a\r", "a\n", "1:a\n@0" },
        { "a\r\n", "a", "1:a@0" },
        // a line feed right after a statement tag is dropped, after an expression tag it stays
        { "{% if x %}\nA{{ y }}\nB", "{% if x %}\nA{{ y }}\nB",
          "8:{%@0 | 4:if@3 | 4:x@6 | 9:%}@8 | 1:A@10 | 10:{{@12 | 4:y@15 | 11:}}@17 | 1:\nB@19" },
        // indentation before a statement tag on its own line goes with the tag's line
        { "x\n   {% if a %}y{% endif %}", nullptr,
          "1:x\n@0 | 8:{%@5 | 4:if@8 | 4:a@11 | 9:%}@13 | 1:y@15 | 8:{%@16 | 4:endif@19 | 9:%}@25" },
        // text on the same line stays whole
        { "a  {% if b %}{% endif %}", nullptr,
          "1:a  @0 | 8:{%@3 | 4:if@6 | 4:b@9 | 9:%}@11 | 8:{%@13 | 4:endif@16 | 9:%}@22" },
        // at the start of the source, spaces before a statement tag are dropped; a line feed stays
        { "  {% if b %}{% endif %}", nullptr,
          "8:{%@2 | 4:if@5 | 4:b@8 | 9:%}@10 | 8:{%@12 | 4:endif@15 | 9:%}@21" },
        { "\n{% if b %}{% endif %}", nullptr,
          "1:\n@0 | 8:{%@1 | 4:if@4 | 4:b@7 | 9:%}@9 | 8:{%@11 | 4:endif@14 | 9:%}@20" },
        // spaces before an expression tag at the start are kept
        { "  {{ b }}", nullptr, "1:  @0 | 10:{{@2 | 4:b@5 | 11:}}@7" },
        // trim markers on both sides, for statements and expressions
        { "a \n {%- if b -%} \n c {{- d -}} e", nullptr,
          "1:a@0 | 8:{%-@4 | 4:if@8 | 4:b@11 | 9:-%}@13 | 1:c@16 | 10:{{-@21 | 4:d@25 | 11:-}}@27 | 1:e@30" },
        // the dash of {{- is a trim marker, with a blank it is a minus sign
        { "{{-1}}", nullptr, "10:{{-@0 | 2:1@3 | 11:}}@4" },
        { "{{ -1 }}", nullptr, "10:{{@0 | 21:-@3 | 2:1@4 | 11:}}@6" },
        { "{{--1}}", nullptr, "10:{{-@0 | 2:1@4 | 11:}}@5" },
        // an object literal closing with two braces inside an expression tag
        { "{{ {'a': {'b': 1}} }}", nullptr,
          "10:{{@0 | 14:{@3 | 3:a@4 | 18::@7 | 14:{@9 | 3:b@10 | 18::@13 | 2:1@15 | 15:}@16 | 15:}@17 | 11:}}@19" },
        // escapes
        { "{{ '\\x41\\xe9' }}", nullptr, "10:{{@0 | 3:A\xC3\xA9@3 | 11:}}@14" },
        { "{{ 'a\\nb\\'c\\\\' \"d\\\"\" }}", nullptr, "10:{{@0 | 3:a\nb'c\\@3 | 3:d\"@15 | 11:}}@21" },
        // keywords are identifiers; numbers have no sign and no exponent
        { "{{ not a1 in b }}", nullptr, "10:{{@0 | 4:not@3 | 4:a1@7 | 4:in@10 | 4:b@13 | 11:}}@15" },
        { "{{ 12ab 1.x .5 1.5 }}", nullptr,
          "10:{{@0 | 2:12@3 | 4:ab@5 | 2:1@8 | 17:.@9 | 4:x@10 | 17:.@12 | 2:5@13 | 2:1.5@15 | 11:}}@19" },
        { "{{ a**b//c<=d!=e~f%g==h }}", nullptr,
          "10:{{@0 | 4:a@3 | 23:**@4 | 4:b@6 | 22://@7 | 4:c@9 | 24:<=@10 | 4:d@12 | 24:!=@13 | 4:e@15 | "
          "21:~@16 | 4:f@17 | 22:%@18 | 4:g@19 | 24:==@20 | 4:h@22 | 11:}}@24" },
        { "{% set x = [1,2]|f(a=b) %}", nullptr,
          "8:{%@0 | 4:set@3 | 4:x@7 | 5:=@9 | 12:[@11 | 2:1@12 | 16:,@13 | 2:2@14 | 13:]@15 | 19:|@16 | "
          "4:f@17 | 6:(@18 | 4:a@19 | 5:=@20 | 4:b@21 | 7:)@22 | 9:%}@24" },
        // comments: text kept unchanged, whitespace control like statement tags
        { "a {# c -#} \n b", nullptr, "1:a @0 | 25: c -@2 | 1:b@10" },
        { "{# x #}\nA", nullptr, "25: x @0 | 1:A@7" },
        { "A\n  {#- x #}\nB", nullptr, "1:A@0 | 25:- x @4 | 1:B@12" },
        // a comment directly after a token inside a tag turns what follows into text
        { "{{ a{# c #} b }}", nullptr, "10:{{@0 | 4:a@3 | 25: c @4 | 1: b }}@11" },
        // text after a trim marker that strips to nothing at the end of the source
        { "{{ x -}}   ", "{{ x -}}   ", "10:{{@0 | 4:x@3 | 11:-}}@5" },
    };
    jinja::lexer lex;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.src);
        auto res = lex.tokenize(c.src);
        EXPECT_EQ(res.source, c.normalised ? std::string(c.normalised) : std::string(c.src));
        EXPECT_EQ(dump_tokens(res.tokens), c.tokens);
    }
}

struct lex_error_case {
    const char * src;
    const char * message;
    size_t       pos;
};

TEST(JinjaLexer, ErrorTable) {
    const lex_error_case cases[] = {
        { "{# abc", "missing end of comment tag", 4 },
        { "{#", "missing end of comment tag", 2 },
        { "{#a", "missing end of comment tag", 2 },
        { "{{ 'abc }}", "unexpected end of input during consume_while", 11 },
        { "{{ ! }}", "unexpected character: !", 3 },
        { "{{ a {# c #} }}", "unexpected character: #", 6 },
        { "{{ a \\ }}", "unexpected character: \\", 5 },
        { "{{ '\\q' }}", "unknown escape character \\q", 6 },
        { "{{ '\\x4' }}", "invalid hexadecimal escape", 6 },
        { "{{ '\\xg0' }}", "invalid hexadecimal escape", 6 },
        { "{{ '\\x4", "incomplete hexadecimal escape", 6 },
        { "{{ 'a\\", "unexpected end of input after escape character", 6 },
    };
    jinja::lexer lex;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.src);
        try {
            lex.tokenize(c.src);
            ADD_FAILURE() << "no error";
        } catch (const jinja::lexer_exception & e) {
            // errors are cut from the normalised source, which equals the input in these cases
            const std::string expected =
                std::string("lexer: ") + c.message + "\n" + jinja::source_excerpt(c.src, c.pos, 40);
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
}

TEST(JinjaLexer, ErrorTextExact) {
    jinja::lexer lex;
    try {
        lex.tokenize("{# abc");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "lexer: missing end of comment tag\n...{# abc...\n       ^");
    }
    try {
        lex.tokenize("ab\r\n{{ ! }}\n");
        FAIL();
    } catch (const std::runtime_error & e) {
        // offset 6 of the normalised "ab\n{{ ! }}"
        EXPECT_STREQ(e.what(), "lexer: unexpected character: !\n...ab\xE2\x86\xB5{{ ! }}...\n         ^");
    }
}

TEST(JinjaSource, FormatPosition) {
    EXPECT_EQ(jinja::format_position("abc", 0), "line 1, column 1");
    EXPECT_EQ(jinja::format_position("ab\ncd", 2), "line 1, column 3");
    EXPECT_EQ(jinja::format_position("ab\ncd", 3), "line 2, column 1");
    EXPECT_EQ(jinja::format_position("ab\ncd", 4), "line 2, column 2");
    EXPECT_EQ(jinja::format_position("ab\ncd", 100), "line 2, column 3");
    EXPECT_EQ(jinja::format_position("", 5), "line 1, column 1");
}

TEST(JinjaSource, Excerpt) {
    EXPECT_EQ(jinja::source_excerpt("", 3, 40), "(no source available)");
    EXPECT_EQ(jinja::source_excerpt("hello", 0, 40), "...hello...\n   ^");
    EXPECT_EQ(jinja::source_excerpt("ab\ncd", 4, 40), "...ab\xE2\x86\xB5" "cd...\n       ^");
    // a window cut on both sides
    const std::string long_text(100, 'x');
    const std::string ex = jinja::source_excerpt(long_text, 50, 40);
    EXPECT_EQ(ex, "..." + std::string(80, 'x') + "...\n" + std::string(43, ' ') + "^");
    // past the end: the caret is still placed, nothing is read outside the text
    EXPECT_EQ(jinja::source_excerpt("abc", 4, 40), "...abc...\n       ^");
    EXPECT_EQ(jinja::source_excerpt("abc", 200, 40), "......\n" + std::string(43, ' ') + "^");
}

TEST(Utf8, DecodeAt) {
    struct dc {
        std::string        text;
        size_t             pos;
        uint32_t           cp;
        size_t             len;
        utf8_decode_status st;
    };
    const dc cases[] = {
        { "A", 0, 0x41, 1, utf8_decode_status::ok },
        { "\xC3\xA9", 0, 0xE9, 2, utf8_decode_status::ok },
        { "\xE2\x86\xB5", 0, 0x21B5, 3, utf8_decode_status::ok },
        { "\xF0\x9F\x98\x80", 0, 0x1F600, 4, utf8_decode_status::ok },
        { "\xC0\x80", 0, 0, 2, utf8_decode_status::ok },         // overlong, not rejected
        { "\xED\xA0\x80", 0, 0xD800, 3, utf8_decode_status::ok }, // surrogate, not rejected
        { "\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4, utf8_decode_status::ok },
        { "A", 1, 0, 0, utf8_decode_status::incomplete },
        { "\xE2\x86", 0, 0, 2, utf8_decode_status::incomplete },
        { "\x80", 0, 0, 1, utf8_decode_status::invalid },
        { "\xF8\x80", 0, 0, 1, utf8_decode_status::invalid },
        { "\xE2\x41\x80", 0, 0, 1, utf8_decode_status::invalid },
        { "\xF0\x9F\x41\x80", 0, 0, 2, utf8_decode_status::invalid },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = utf8_decode_at(c.text, c.pos);
        EXPECT_EQ(r.codepoint, c.cp);
        EXPECT_EQ(r.length, c.len);
        EXPECT_EQ(r.status, c.st);
    }
    // the pointer form reads only within the given length
    const char buf[] = "\xC3\xA9";
    EXPECT_EQ(utf8_decode_at(buf, 1, 0).status, utf8_decode_status::incomplete);
}

TEST(Utf8, AppendCodepoint) {
    EXPECT_EQ(utf8_append_codepoint(0x41), "A");
    EXPECT_EQ(utf8_append_codepoint(0xE9), "\xC3\xA9");
    EXPECT_EQ(utf8_append_codepoint(0x7FF), "\xDF\xBF");
    EXPECT_EQ(utf8_append_codepoint(0xD800), "\xED\xA0\x80");
    EXPECT_EQ(utf8_append_codepoint(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8_append_codepoint(0), std::string(1, '\0'));
    try {
        utf8_append_codepoint(0x110000);
        FAIL();
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += 97) {
        const std::string s = utf8_append_codepoint(cp);
        const auto        r = utf8_decode_at(s, 0);
        ASSERT_EQ(r.status, utf8_decode_status::ok);
        ASSERT_EQ(r.codepoint, cp);
        ASSERT_EQ(r.length, s.size());
    }
}

} // namespace
