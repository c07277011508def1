// Chat parser builder: the tag vocabulary (atomic tags vanish while incomplete), literal helpers,
// any-order sets, the mixed Python/JSON value rule and probe arenas.
#include "chat-peg-test-util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using chat_peg_test::accepts;
using chat_peg_test::build;

namespace {

// Every node of a parse, as (tag, is_partial).
std::vector<std::pair<std::string, bool>> tagged_nodes(const common_peg_arena & arena, const std::string & text) {
    // The lenient flag is what lets input that stops inside a parser leave partial nodes; without
    // it such a parse fails and there would be nothing to visit.
    auto p = chat_peg_test::parse(arena, text, COMMON_PEG_PARSE_FLAG_LENIENT);
    std::vector<std::pair<std::string, bool>> out;
    p.ctx->ast.visit(p.result, [&](const common_peg_ast_node & n) {
        // Untagged nodes are skipped, so the expected lists need to name only tags and do not
        // depend on how the grammar is nested.
        if (!n.tag.empty()) {
            out.emplace_back(n.tag, n.is_partial);
        }
    });
    return out;
}

}   // namespace

// The parser matches the text up to the first occurrence of the stop string. If the stop string is
// empty or does not occur, the whole text is needed.
TEST(ChatPegBuilder, LiteralPrefix) {
    struct row {
        std::string text, stop;
        std::vector<std::string> accepted, rejected;
    };
    const row rows[] = {
        {"", "x", {""}, {"x"}},
        {"abc<stop>more", "<stop>", {"abc"}, {"abc<stop>more", ""}},
        {"abc", "<stop>", {"abc"}, {"ab"}},
        {"abc<stop>", "", {"abc<stop>"}, {"abc"}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text + " / " + r.stop);
        // The end parser is what makes the rejected rows meaningful: without it "abc<stop>more"
        // would be accepted, because its first three characters match.
        const auto arena =
            build([&](common_chat_peg_builder & b) { return b.literal_prefix(r.text, r.stop) + b.end(); });
        for (const auto & t : r.accepted) {
            EXPECT_TRUE(accepts(arena, t)) << t;
        }
        for (const auto & t : r.rejected) {
            EXPECT_FALSE(accepts(arena, t)) << t;
        }
    }
}

// White space at either edge of the literal may be left out in part or whole, but more than the
// literal has is refused. For "\n</think>\n\n" that allows at most one newline before and two
// after, while the tag itself is required. A literal of nothing but spaces can match empty input.
TEST(ChatPegBuilder, LiteralOptionalWhiteSpace) {
    struct row {
        std::string text;
        std::vector<std::string> accepted, rejected;
    };
    const row rows[] = {
        {"  ", {"", " ", "  "}, {"   ", "x"}},
        {"</think>", {"</think>"}, {"", " </think>", "</think> "}},
        {"\n</think>\n\n",
         {"</think>", "\n</think>", "</think>\n", "\n</think>\n\n"},
         {"\n\n</think>", "</think>\n\n\n"}},
        {"", {""}, {" "}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        const auto arena = build([&](common_chat_peg_builder & b) { return b.literal_optional_ws(r.text) + b.end(); });
        for (const auto & t : r.accepted) {
            EXPECT_TRUE(accepts(arena, t)) << t;
        }
        for (const auto & t : r.rejected) {
            EXPECT_FALSE(accepts(arena, t)) << t;
        }
    }
}

// Each part must occur exactly once: one alone is too few, and a repeat is refused both in place
// of the missing part and after a full set.
TEST(ChatPegBuilder, AnyOrderOfTwoAcceptsBothOrdersOnce) {
    const auto arena = build([](common_chat_peg_builder & b) {
        return b.any_order("P", {b.literal("A"), b.literal("B")}) + b.end();
    });
    EXPECT_TRUE(accepts(arena, "AB"));
    EXPECT_TRUE(accepts(arena, "BA"));
    EXPECT_FALSE(accepts(arena, "A"));
    EXPECT_FALSE(accepts(arena, "AA"));
    EXPECT_FALSE(accepts(arena, "ABA"));
    // The number in a rule name is a bit set over the parts, so two parts give 1, 2 and 3, where 3
    // has both bits set.
    for (const char * name : {"P-1", "P-2", "P-3"}) {
        EXPECT_EQ(arena.rules.count(name), 1u) << name;
    }
}

// Three parts need one rule per non-empty set, 2^3 - 1 = 7, and orders that meet at the same set
// share its rule. The six orders are not written out one by one.
TEST(ChatPegBuilder, AnyOrderRulesPerBitSet) {
    const auto arena = build([](common_chat_peg_builder & b) {
        return b.any_order("P", {b.literal("a"), b.literal("b"), b.literal("c")}) + b.end();
    });
    EXPECT_EQ(arena.rules.size(), 7u);
    for (int m = 1; m <= 7; ++m) {
        EXPECT_EQ(arena.rules.count("P-" + std::to_string(m)), 1u) << m;
    }
    for (const char * t : {"abc", "acb", "bac", "bca", "cab", "cba"}) {
        EXPECT_TRUE(accepts(arena, t)) << t;
    }
    EXPECT_FALSE(accepts(arena, "ab"));
}

// At seven parts the builder no longer accepts every order: the parts are matched as listed and no
// rules are made. One rule per set would have meant 2^7 - 1 = 127 of them.
TEST(ChatPegBuilder, AnyOrderOfSevenIsTheListOrder) {
    const auto arena = build([](common_chat_peg_builder & b) {
        std::vector<common_peg_parser> ps;
        // Runs from 'a' to 'g', giving seven one-letter literals that show clearly which order was
        // matched.
        for (char c = 'a'; c < 'a' + 7; ++c) {
            ps.push_back(b.literal(std::string(1, c)));
        }
        return b.any_order("P", ps) + b.end();
    });
    EXPECT_TRUE(accepts(arena, "abcdefg"));
    EXPECT_FALSE(accepts(arena, "bacdefg"));
    EXPECT_TRUE(arena.rules.empty());
}

// With no parts the set matches empty input, and a single part is required, not optional.
TEST(ChatPegBuilder, AnyOrderOfNoneOrOne) {
    const auto none = build([](common_chat_peg_builder & b) { return b.any_order("P", {}) + b.end(); });
    EXPECT_TRUE(accepts(none, ""));
    const auto one = build([](common_chat_peg_builder & b) { return b.any_order("P", {b.literal("x")}) + b.end(); });
    EXPECT_TRUE(accepts(one, "x"));
    EXPECT_FALSE(accepts(one, ""));
}

// An atomic tag gives no node until its content is complete, so a reader of the tree does not see
// "get_wea" as a tool name.
TEST(ChatPegBuilder, AtomicTagsVanishWhileIncomplete) {
    const auto atomic = build([](common_chat_peg_builder & b) { return b.tool_name(b.literal("get_weather")); });
    EXPECT_TRUE(tagged_nodes(atomic, "get_wea").empty());
    EXPECT_EQ(tagged_nodes(atomic, "get_weather"), (std::vector<std::pair<std::string, bool>>{{"tool-name", false}}));

    // The same tag name set through the plain tag call does give a partial node, which shows that
    // being atomic belongs to the tool_name helper and not to the name.
    const auto plain = build([](common_chat_peg_builder & b) { return b.tag("tool-name", b.literal("get_weather")); });
    EXPECT_EQ(tagged_nodes(plain, "get_wea"), (std::vector<std::pair<std::string, bool>>{{"tool-name", true}}));
}

// Ties each builder helper to the tag text it writes and to whether it is atomic. Code that reads
// the tree by tag depends on both, so a change here changes what it receives during a partial
// parse.
TEST(ChatPegBuilder, TagVocabulary) {
    struct row {
        std::function<common_peg_parser(common_chat_peg_builder &, const common_peg_parser &)> op;
        std::string tag;
        bool atomic;
    };
    using B = common_chat_peg_builder;
    using P = common_peg_parser;
    const row rows[] = {
        {[](B & b, const P & p) { return b.reasoning(p); }, "reasoning", false},
        {[](B & b, const P & p) { return b.content(p); }, "content", false},
        {[](B & b, const P & p) { return b.tool(p); }, "tool", false},
        {[](B & b, const P & p) { return b.tool_open(p); }, "tool-open", true},
        {[](B & b, const P & p) { return b.tool_name(p); }, "tool-name", true},
        {[](B & b, const P & p) { return b.tool_id(p); }, "tool-id", true},
        {[](B & b, const P & p) { return b.tool_args(p); }, "tool-args", false},
        {[](B & b, const P & p) { return b.tool_arg(p); }, "tool-arg", false},
        {[](B & b, const P & p) { return b.tool_arg_open(p); }, "tool-arg-open", true},
        {[](B & b, const P & p) { return b.tool_arg_name(p); }, "tool-arg-name", true},
        {[](B & b, const P & p) { return b.tool_arg_value(p); }, "tool-arg-value", false},
        {[](B & b, const P & p) { return b.tool_arg_string_value(p); }, "tool-arg-string-value", false},
        {[](B & b, const P & p) { return b.tool_arg_close(p); }, "tool-arg-close", true},
        {[](B & b, const P & p) { return b.tool_close(p); }, "tool-close", true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.tag);
        const auto arena = build([&](B & b) { return r.op(b, b.literal("xyz")); });
        // "xy" is a proper prefix of the literal "xyz", so the parse stops inside the tagged
        // parser: an atomic tag leaves nothing, any other leaves one partial node.
        const auto partial = tagged_nodes(arena, "xy");
        if (r.atomic) {
            EXPECT_TRUE(partial.empty());
        } else {
            EXPECT_EQ(partial, (std::vector<std::pair<std::string, bool>>{{r.tag, true}}));
        }
        // Once the literal is complete, both kinds give exactly one node that is not partial.
        EXPECT_EQ(tagged_nodes(arena, "xyz"), (std::vector<std::pair<std::string, bool>>{{r.tag, false}}));
    }
}

TEST(ChatPegBuilder, UntilAnyWithOneDelimiter) {
    const auto arena = build(
        [](common_chat_peg_builder & b) { return b.until_any(b.until("</x>"), "</x>") + b.literal("</x>") + b.end(); });
    EXPECT_TRUE(accepts(arena, "abc</x>"));
    EXPECT_FALSE(accepts(arena, "abc"));
    // Accepting the right input would not show which kind of node was built, so the loop looks
    // into the arena. The flag keeps the test from passing when there is no such node and the
    // check inside never runs.
    bool found = false;
    for (const auto & n : arena.nodes) {
        if (const auto * ac = std::get_if<common_peg_ac_parser>(&n)) {
            EXPECT_EQ(ac->delimiters, std::vector<std::string>{"</x>"});
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// Python and JSON spellings may be mixed within one value: either quote style, True beside false,
// None beside null.
TEST(ChatPegBuilder, PythonOrJsonValue) {
    const auto arena = build([](common_chat_peg_builder & b) { return b.python_or_json_value() + b.end(); });
    const std::vector<std::string> accepted = {
        "{'a': True, \"b\": null, 'c': None, \"d\": [1, 'x', false]}",
        "{'a': True , \"b\": null ,'c': None}",
        "{}  ",
        "[1, 2, [True, None]]",
        "'single'",
        "\"double\"",
        "-1.5e3",
        "true",
        "None",
    };
    for (const auto & t : accepted) {
        EXPECT_TRUE(accepts(arena, t)) << t;
    }
    // Spaces before a comma are refused in an array, although the dict above allows them. Bare
    // keys, unknown words and an unclosed array are refused too.
    for (const std::string t : {"[1 , 2]", "{a: 1}", "nil", "[1, 2"}) {
        EXPECT_FALSE(accepts(arena, t)) << t;
    }
    // the rules exist once however often the value is asked for
    common_chat_peg_builder b;
    b.python_or_json_value();
    b.python_or_json_value();
    const auto again = b.build();
    for (const char * name : {"python-or-json-value", "python-or-json-dict", "python-or-json-array"}) {
        EXPECT_EQ(again.rules.count(name), 1u) << name;
    }
    // a dict swallows the spaces after it
    const auto dict_then_x =
        build([](common_chat_peg_builder & b) { return b.python_or_json_value() + "x" + b.end(); });
    EXPECT_TRUE(accepts(dict_then_x, "{'a': 1}   x"));
    // A string, unlike a dict, leaves the spaces after it unread, so the "x" that follows does not
    // match.
    EXPECT_FALSE(accepts(dict_then_x, "'a'   x"));
}

// A probe arena comes from the plain builder function and carries no parse flags, so it gives a
// definite yes or no on finished text.
TEST(ChatPegBuilder, ProbeArenaParsesWithoutFlags) {
    const auto probe = common_chat_peg_build_arena(
        [](common_peg_parser_builder & b) { return b.tag("marker", b.literal("<x>")) + b.literal("</x>"); });
    EXPECT_EQ(probe.flags, 0);
    // not lenient: reaching the end inside a parser fails
    EXPECT_TRUE(common_chat_peg_parse_tags(probe, "<x></").result.fail());
    const auto ok = common_chat_peg_parse_tags(probe, "<x></x>");
    EXPECT_TRUE(ok.result.success());
    // Tags are looked up by name and give the matched text, here only the part inside the tag and
    // not the closing literal.
    EXPECT_EQ(ok.tags.at("marker"), "<x>");

    // Calling an empty std::function throws std::bad_function_call. This and the exception from a
    // building function must reach the caller and not be turned into an empty arena.
    const std::function<common_peg_parser(common_peg_parser_builder &)> empty;
    EXPECT_THROW(common_chat_peg_build_arena(empty), std::bad_function_call);
    // The return type has to be written out: a body that only throws would be deduced as void, and
    // the lambda would not convert to a function returning a parser.
    EXPECT_THROW(common_chat_peg_build_arena([](common_peg_parser_builder &) -> common_peg_parser {
                     throw std::runtime_error("from the building function");
                 }),
                 std::runtime_error);
}
