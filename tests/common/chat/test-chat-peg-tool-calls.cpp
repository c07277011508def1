// Tool-call sections derived from a tool list: JSON layouts (flat with key order, id and type
// field, nested, name-as-key, in an array) and Python-style calls, streamed through the base
// mapper byte by byte, and the grammar written from them checked by an acceptor.
#include "chat-peg-test-util.h"
#include "grammar/json-schema-to-grammar.h"
#include "nbnf-acceptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using chat_peg_test::accepts;
using chat_peg_test::build;
using chat_peg_test::map;

namespace {

// The list is parsed on the first call and then shared. Its middle element has no function and
// must stay there: the rule names tool-0 and tool-2 checked below depend on the positions. city is
// required, days is not, and tz may be a string or null.
const common_json & tools() {
    static const common_json t = common_json::parse(R"([
        {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
            "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}},
        {"type": "retrieval"},
        {"type": "function", "function": {"name": "get_time", "parameters": {"type": "object",
            "properties": {"tz": {"type": ["string", "null"]}}}}}
    ])");
    return t;
}

// The comma and the escaped quotes inside the city value make the streaming checks pass through an
// escape in every layout, including cuts between the backslash and the quote.
const std::string ARGS = R"({"city": "Paris, \"FR\"", "days": 3})";

struct json_layout {
    std::string label;
    // An empty name or argument key stands for the usual "name" and "arguments". A dot leads into
    // an inner object, so "function.name" is the name member of the function object.
    std::string name_key, args_key, id_key;
    bool in_array = false;
    bool name_as_key = false;
    std::vector<std::string> key_order;
    bool with_type = false;
    std::string call;   // one rendered call of get_weather with ARGS
    // The id is expected as text even where the call writes a number, so 17 becomes "17". It is
    // empty when the call carries no id.
    std::string expect_id;
};

// The rows fill the struct by position, so a new field must be added in the same place in each of
// them. One test below picks row 1 by its index, which also fixes the order of the first two rows.
std::vector<json_layout> json_layouts() {
    return {
        {"flat, id first",
         "",
         "",
         "id",
         false,
         false,
         {"id", "name", "arguments"},
         false,
         R"({"id": "call_1", "name": "get_weather", "arguments": )" + ARGS + "}",
         "call_1"},
        {"flat, id absent",
         "",
         "",
         "id",
         false,
         false,
         {"id", "name", "arguments"},
         false,
         R"({"name": "get_weather", "arguments": )" + ARGS + "}",
         ""},
        {"flat, type and number id last",
         "",
         "",
         "id",
         false,
         false,
         {},
         true,
         R"({"type": "function", "name": "get_weather", "arguments": )" + ARGS + R"(, "id": 17})",
         "17"},
        {"nested",
         "function.name",
         "function.arguments",
         "id",
         false,
         false,
         {},
         false,
         R"({"id": "c2", "function": {"name": "get_weather", "arguments": )" + ARGS + "}}",
         "c2"},
        {"name as key", "", "", "", false, true, {}, false, R"({"get_weather": )" + ARGS + "}", ""},
        {"in an array",
         "tool",
         "parameters",
         "",
         true,
         false,
         {},
         false,
         R"([{"tool": "get_weather", "parameters": )" + ARGS + "}]",
         ""},
    };
}

// The list is not a parameter because the layouts are all rendered for tools(). The parallel and
// required flags are passed in, as the grammar checks need several combinations for one layout.
common_peg_parser json_section(common_chat_peg_builder & b, const json_layout & l, bool parallel, bool required) {
    return common_chat_peg_tool_call_json(b, "<tool_call>", "</tool_call>", tools(), parallel, required, l.name_key,
                                          l.args_key, l.in_array, l.name_as_key, l.id_key, "", l.key_order,
                                          l.with_type);
}

// Feeds `text` byte by byte: the name appears only whole, the arguments only grow, and the
// final arguments are the source arguments.
void check_streaming(const common_peg_arena & arena, const std::string & text, const std::string & source_args,
                     const std::string & expect_id) {
    // The final parse comes first because it is the reference: each shorter text is then compared
    // with its arguments.
    const common_chat_message final_msg = map(arena, text, false);
    ASSERT_EQ(final_msg.tool_calls.size(), 1u) << text;
    const auto & call = final_msg.tool_calls[0];
    EXPECT_EQ(call.name, "get_weather");
    EXPECT_EQ(call.id, expect_id);
    // Both sides are parsed before comparing, because spacing may differ. The Python calls produce
    // compact JSON, while ARGS has a space after each colon and comma.
    EXPECT_EQ(common_json::parse(call.arguments), common_json::parse(source_args)) << call.arguments;
    bool seen = false;
    // The loop runs over each proper prefix, the empty one included, so cuts fall inside markers,
    // keys, escapes and numbers. The whole text was already covered by the final parse.
    for (size_t n = 0; n < text.size(); ++n) {
        const common_chat_message msg = map(arena, text.substr(0, n), true);
        ASSERT_LE(msg.tool_calls.size(), 1u);
        if (msg.tool_calls.empty()) {
            // A call that was shown once has already been sent to the client, so a longer prefix
            // must not make it disappear.
            ASSERT_FALSE(seen) << "call vanished at " << n;
            continue;
        }
        seen = true;
        EXPECT_EQ(msg.tool_calls[0].name, "get_weather") << "at " << n;
        // compare looks at as many bytes of the final arguments as the partial text has, so 0
        // means the partial text is their beginning. {"city":"Par passes, while a brace closed too
        // early or a changed escape fails here. A partial text longer than the final one fails
        // too.
        EXPECT_EQ(call.arguments.compare(0, msg.tool_calls[0].arguments.size(), msg.tool_calls[0].arguments), 0)
            << "at " << n << ": " << msg.tool_calls[0].arguments;
    }
    // Without this check a parser that shows the call only at the very end would pass, since the
    // loop would just skip every prefix.
    EXPECT_TRUE(seen);
}

std::string grammar_of(const common_peg_arena & arena) {
    // The arena writes its rules into the builder it is given, and common_build_grammar returns
    // the collected rules as one text.
    return common_build_grammar([&](const common_grammar_builder & g) { arena.build_grammar(g, false); });
}

}   // namespace

TEST(ChatPegToolCalls, JsonLayoutsStreamByteByByte) {
    for (const auto & l : json_layouts()) {
        SCOPED_TRACE(l.label);
        const auto arena = build([&](common_chat_peg_builder & b) {
            // The content part stops at the opening marker. The text below begins with that
            // marker, so the content is empty and a half-received marker is part of the streamed
            // prefixes as well.
            return b.content(b.until("<tool_call>")) + json_section(b, l, false, false) + b.end();
        });
        check_streaming(arena, "<tool_call>" + l.call + "</tool_call>", ARGS, l.expect_id);
    }
}

TEST(ChatPegToolCalls, PythonCallsStreamByteByByte) {
    const auto arena = build([](common_chat_peg_builder & b) {
        return common_chat_peg_tool_args_from_schema(b, tools(), false, false, false) + b.end();
    });
    // This is the same data as ARGS in Python form: the inner double quotes need no backslash
    // between single quotes. After mapping, both parse to equal JSON, so ARGS can serve as the
    // reference again. Python calls have no id.
    check_streaming(arena, R"([get_weather(city='Paris, "FR"', days=3)])", ARGS, "");
}

TEST(ChatPegToolCalls, JsonGrammarAcceptsCallsAndRejectsOthers) {
    for (const auto & l : json_layouts()) {
        SCOPED_TRACE(l.label);
        // Each flag combination needs its own arena and acceptor, because the flags decide which
        // rules are written. The section stands alone here, without a content part before it, so
        // the acceptor judges the section text and nothing else.
        auto grammar = [&](bool parallel, bool required) {
            const auto arena =
                build([&](common_chat_peg_builder & b) { return json_section(b, l, parallel, required); });
            return tarn_test::nbnf_acceptor(grammar_of(arena));
        };
        const std::string call = "<tool_call>" + l.call + "</tool_call>";
        std::string undeclared = call;
        // 11 is the length of "get_weather". The name occurs in every layout, as a value or as the
        // key itself, so the replacement works for all of them. get_stock is not in the tool list.
        undeclared.replace(undeclared.find("get_weather"), 11, "get_stock");
        std::string wrong_type = call;
        // 9 is the length of "days": 3 with its quotes and space. A string then stands where the
        // schema asks for an integer, while the rest of the call stays valid.
        wrong_type.replace(wrong_type.find("\"days\": 3"), 9, "\"days\": \"three\"");

        const auto optional_single = grammar(false, false);
        EXPECT_TRUE(optional_single.accepts(call));
        // When a call is not required, the grammar must also allow no section at all, so the empty
        // text is accepted here and refused by the required variant below.
        EXPECT_TRUE(optional_single.accepts(""));
        EXPECT_FALSE(optional_single.accepts(undeclared));
        EXPECT_FALSE(optional_single.accepts(wrong_type));

        const auto required = grammar(false, true);
        EXPECT_TRUE(required.accepts(call));
        EXPECT_FALSE(required.accepts(""));

        // a second call after a comma only with parallel calls
        std::string two = l.call + ", " + l.call;
        if (l.in_array) {
            // In the array layout the second call goes inside the same brackets. Dropping the last
            // byte of one call and the first byte of the other turns [A] and [B] into [A, B].
            two = l.call.substr(0, l.call.size() - 1) + ", " + l.call.substr(1);
        }
        two = "<tool_call>" + two + "</tool_call>";
        EXPECT_FALSE(optional_single.accepts(two));
        EXPECT_TRUE(grammar(true, false).accepts(two));
    }
}

TEST(ChatPegToolCalls, PythonGrammarAcceptsCallsAndRejectsOthers) {
    // Both flags vary by row. The rows that differ only in parallel show that the second call is
    // what gets refused, and the last row shows that allowing undeclared tools does not widen the
    // grammar.
    auto grammar = [](bool parallel, bool undeclared) {
        const auto arena = build([&](common_chat_peg_builder & b) {
            return common_chat_peg_tool_args_from_schema(b, tools(), parallel, true, undeclared);
        });
        return tarn_test::nbnf_acceptor(grammar_of(arena));
    };
    struct grammar_row {
        std::string text;
        bool parallel, undeclared, accepted;
    };
    // the grammar holds the arguments to the parameters: required ones once, values of their schema
    // (written as JSON), and never offers an undeclared tool
    const grammar_row rows[] = {
        {"[get_weather(city='Paris', days=3)]", false, false, true},
        {"[get_weather(city=\"Paris\")]", false, false, true},
        {"[get_weather(days=3, city='Paris')]", false, false, true},
        {"[get_time(tz=null)]", false, false, true},
        {"[get_stock(city='Paris')]", false, false, false},
        {"[get_weather(city=3)]", false, false, false},
        {"[get_weather(city='Paris'), get_time(tz=\"UTC\")]", false, false, false},
        {"[get_weather(city='Paris'), get_time(tz=\"UTC\")]", true, false, true},
        {"[get_weather(days=3)]", false, false, false},
        {"[get_weather(city='Paris', city='Rome')]", false, false, false},
        {"[get_weather(city='Paris', days='3')]", false, false, false},
        {"[get_weather(city='Paris', days=2.5)]", false, false, false},
        {"[get_time()]", false, false, false},
        {"[get_time(tz=[1])]", false, false, false},
        {"[get_stock(sym='X')]", false, true, false},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(grammar(r.parallel, r.undeclared).accepts(r.text), r.accepted) << r.text;
    }
}

TEST(ChatPegToolCalls, EmptyToolListIsEpsilon) {
    // An empty array and a null value both mean that there are no tools.
    for (const common_json & t : std::vector<common_json>{common_json(common_json::array()), common_json()}) {
        common_chat_peg_builder b;
        const auto json =
            common_chat_peg_tool_call_json(b, "<a>", "</a>", t, true, true, "", "", false, false, "", "", {}, false);
        const auto py = common_chat_peg_tool_args_from_schema(b, t, true, true, true);
        // Both sections are built in one builder, and their ids are looked up in the finished
        // arena. Epsilon matches without consuming text, so even a section marked as required
        // demands nothing when there is no tool to call.
        const auto arena = b.build();
        EXPECT_TRUE(std::holds_alternative<common_peg_epsilon_parser>(arena.nodes.at(json.id)));
        EXPECT_TRUE(std::holds_alternative<common_peg_epsilon_parser>(arena.nodes.at(py.id)));
    }
}

TEST(ChatPegToolCalls, SectionIsTheTriggerRule) {
    const auto arena =
        build([](common_chat_peg_builder & b) { return json_section(b, json_layouts()[1], false, false); });
    // rules maps a rule name to the id of its node. std::get throws if that node is not a rule, so
    // a wrong node kind fails the test at this point.
    const auto rule = std::get<common_peg_rule_parser>(arena.nodes.at(arena.rules.at("tool-call")));
    EXPECT_TRUE(rule.trigger);
    EXPECT_EQ(arena.rules.count("tool-0"), 1u);
    EXPECT_EQ(arena.rules.count("tool-1"), 0u);   // the element without a function keeps its index
    EXPECT_EQ(arena.rules.count("tool-2"), 1u);
}

TEST(ChatPegToolCalls, PythonStyleRows) {
    // ping has no parameters at all. echo has one that must be a string and one with two possible
    // types, so the rows can show how strictly each kind of value is parsed.
    const common_json with_ping = common_json::parse(R"([{"type": "function", "function": {"name": "ping"}},
        {"type": "function", "function": {"name": "echo", "parameters": {"type": "object",
            "properties": {"s": {"type": "string"}, "v": {"type": ["string", "integer"]}}}}}])");
    auto make = [&](bool undeclared) {
        return build([&](common_chat_peg_builder & b) {
            return common_chat_peg_tool_args_from_schema(b, with_ping, true, true, undeclared) + b.end();
        });
    };
    const auto declared = make(false);
    const auto open = make(true);
    struct row {
        std::string text;
        bool declared_only, with_undeclared;
    };
    // The parser is looser than the grammar. It takes a list for v and a repeated s, but it
    // refuses a number for s, which is declared as a string. It also refuses echo without any
    // argument, unless the rule for undeclared calls steps in.
    const row rows[] = {
        {"[ping()]", true, true},
        // the undeclared-call rule also takes declared names with any arguments
        {"[echo()]", false, true},
        {"[echo(s='a', v=1)]", true, true},
        {"[echo(v=[1, 'x'], s=\"b\", s='c')]", true, true},
        {"[echo(s=1)]", false, true},
        {"[other()]", false, true},
        {"[other(a=1, b=True)]", false, true},
        {"[ping(), echo(s='x')]", true, true},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(accepts(declared, r.text), r.declared_only) << r.text;
        EXPECT_EQ(accepts(open, r.text), r.with_undeclared) << r.text;
    }
}

TEST(ChatPegToolCalls, MissingFunctionNameThrows) {
    const common_json bad = common_json::parse(R"([{"type": "function", "function": {"description": "x"}}])");
    common_chat_peg_builder b;
    // The error comes while the section is being put together, before build(), so a faulty tool
    // list is reported before any text is parsed.
    EXPECT_THROW(common_chat_peg_tool_args_from_schema(b, bad, false, false, false), common_json_error);
    const common_json not_string = common_json::parse(R"([{"type": "function", "function": {"name": 3}}])");
    EXPECT_THROW(
        common_chat_peg_tool_call_json(b, "", "", not_string, false, false, "", "", false, false, "", "", {}, false),
        common_json_error);
}

TEST(ChatPegToolCalls, SplitKey) {
    // The key is split at its first dot, so "a.b.c" gives "a" and "b.c". Without a dot the first
    // part is empty and the whole key is the second, which marks a key at the top level.
    EXPECT_EQ(common_chat_peg_split_key("function.name"), std::make_pair(std::string("function"), std::string("name")));
    EXPECT_EQ(common_chat_peg_split_key("a.b.c"), std::make_pair(std::string("a"), std::string("b.c")));
    EXPECT_EQ(common_chat_peg_split_key("name"), std::make_pair(std::string(), std::string("name")));
}
