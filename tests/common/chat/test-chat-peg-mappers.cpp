// Chat mappers: content, reasoning and tool calls from tagged parse trees, also while the output
// streams; Python literals as JSON; the gemma4 and minimax_m3 tree walks; tag capture.
#include "chat-peg-test-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using chat_peg_test::build;
using chat_peg_test::map;

namespace {

// The mapper is built on a message it can write to. The throwaway one here is not read again,
// because the conversion hands its result back as the return value.
std::string value_to_json(const std::string & text) {
    common_chat_message msg;
    common_chat_peg_mapper m(msg);
    return m.value_to_json(text);
}

// <function=NAME><parameter=ARG>\nVALUE</parameter>...</function>, string values as raw text
common_peg_arena xml_calls() {
    // The loop over calls may run zero times and the parse must reach the end of the text, so text
    // after the last </function> makes the parse fail.
    return build([](common_chat_peg_builder & b) {
        const auto arg = b.tool_arg(
            b.seq({b.tool_arg_open("<parameter=" + b.tool_arg_name(b.until(">")) + ">"), b.literal("\n"),
                   b.tool_arg_string_value(b.until("</parameter>")), b.tool_arg_close(b.literal("</parameter>"))}));
        const auto call = b.tool(b.seq({b.tool_open(b.literal("<function=")), b.tool_name(b.until(">")), b.literal(">"),
                                        b.zero_or_more(arg), b.tool_close(b.literal("</function>"))}));
        return b.zero_or_more(call) + b.end();
    });
}

// a JSON call {"name": ..., "arguments": VALUE} whose arguments may be any JSON value
common_peg_arena json_call_any_args() {
    // The spacing and key order are fixed literals, so texts for this parser must start exactly
    // with {"name": "f", "arguments": and close with a brace. The value itself is any JSON value,
    // which lets arrays, numbers and strings reach the mapper instead of failing in the parser.
    return build([](common_chat_peg_builder & b) {
        return b.tool(b.seq({b.tool_open(b.literal("{")), b.literal("\"name\": \""), b.tool_name(b.until("\"")),
                             b.literal("\", \"arguments\": "), b.tool_args(b.json_value()),
                             b.tool_close(b.literal("}"))})) +
               b.end();
    });
}

}   // namespace

TEST(ChatPegMapper, WhiteSpaceReasoningClearedOnlyByTheBaseMapper) {
    // One arena serves all three mappers, so a difference in the result comes from the mapper and
    // not from the parse. The reasoning node holds just two line feeds, and the content node takes
    // the rest of the text.
    const auto arena = build(
        [](common_chat_peg_builder & b) { return b.reasoning(b.literal("\n\n")) + b.content(b.until("")) + b.end(); });
    EXPECT_EQ(map(arena, "\n\nhello", false).reasoning_content, "");
    EXPECT_EQ(map(arena, "\n\nhello", false).content, "hello");
    EXPECT_EQ(map<common_chat_peg_gemma4_mapper>(arena, "\n\nhello", false).reasoning_content, "\n\n");
    EXPECT_EQ(map<common_chat_peg_minimax_m3_mapper>(arena, "\n\nhello", false).reasoning_content, "\n\n");
}

TEST(ChatPegMapper, PythonCallWithEmptyParentheses) {
    const common_json tools = common_json::parse(R"([{"type": "function", "function": {"name": "ping"}}])");
    // The tool has no parameters, so there is no argument node from which the mapper could open
    // the object. The braces have to come from the call itself.
    const auto arena = build([&](common_chat_peg_builder & b) {
        return common_chat_peg_tool_args_from_schema(b, tools, false, false, false) + b.end();
    });
    const auto done = map(arena, "[ping()]", false);
    ASSERT_EQ(done.tool_calls.size(), 1u);
    EXPECT_EQ(done.tool_calls[0].name, "ping");
    EXPECT_EQ(done.tool_calls[0].arguments, "{}");
    // A cut after the parenthesis gives "{" and not "{}". The final arguments "{}" begin with that
    // text, so a client that appends what is new never has to take a brace back.
    const auto cut = map(arena, "[ping(", true);
    ASSERT_EQ(cut.tool_calls.size(), 1u);
    EXPECT_EQ(cut.tool_calls[0].arguments, "{");
}

TEST(ChatPegMapper, ToolIds) {
    // The id node takes every byte up to ">", quotes and white space included. Any trimming seen
    // in the rows below is therefore the mapper's work.
    const auto arena = build([](common_chat_peg_builder & b) {
        return b.tool(b.seq({b.tool_open(b.literal("<call ")), b.tool_id(b.until(">")), b.literal(">"),
                             b.tool_name(b.until("<")), b.tool_close(b.literal("</call>"))})) +
               b.end();
    });
    struct row {
        std::string text, id;
    };
    // For "<call \"abc\"\n>" the raw id is a quoted abc plus a line feed: the white space goes
    // first, then the pair of quotes, leaving abc. A single quote character is no pair and stays,
    // and an empty id still gives a call.
    const row rows[] = {
        {"<call \"abc\"\n>f</call>", "abc"},
        {"<call 42>f</call>", "42"},
        {"<call \">f</call>", "\""},
        {"<call >f</call>", ""},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        const auto msg = map(arena, r.text, false);
        ASSERT_EQ(msg.tool_calls.size(), 1u);
        EXPECT_EQ(msg.tool_calls[0].id, r.id);
        EXPECT_EQ(msg.tool_calls[0].name, "f");
    }
}

TEST(ChatPegMapper, ArgumentByArgumentWhileStreaming) {
    const auto arena = xml_calls();
    // The city value has quotes in it, so its bytes and its JSON form differ: each inner quote
    // must come out with a backslash in the arguments.
    const std::string full = "<function=get_weather><parameter=city>\nParis \"FR\"</parameter>"
                             "<parameter=unit>\nC</parameter></function>";
    struct row {
        size_t cut;   // bytes of `full`
        std::string arguments;
    };
    const size_t after_name = full.find("<parameter=city>") + 16;
    // Each expected text is the beginning of the next one. A finished argument name gives the key
    // and colon, the first value bytes add the opening quote, and the end of the argument adds the
    // closing quote. The closing brace comes last, with the end of the call.
    const row rows[] = {
        {full.find("<parameter"), "{"},
        {after_name, "{\"city\":"},
        {after_name + 4, "{\"city\":\"Par"},
        {full.find("<parameter=unit>"), "{\"city\":\"Paris \\\"FR\\\"\""},
        {full.size(), "{\"city\":\"Paris \\\"FR\\\"\",\"unit\":\"C\"}"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.cut);
        // The last row covers the whole text and is mapped as a final parse; the shorter ones are
        // mapped as partial.
        const auto msg = map(arena, full.substr(0, r.cut), r.cut < full.size());
        ASSERT_EQ(msg.tool_calls.size(), 1u);
        EXPECT_EQ(msg.tool_calls[0].name, "get_weather");
        EXPECT_EQ(msg.tool_calls[0].arguments, r.arguments);
    }
    // before the name is complete there is no call at all
    EXPECT_TRUE(map(arena, "<function=get_wea", true).tool_calls.empty());
}

TEST(ChatPegMapper, JsonArgumentsThatAreNotAnObject) {
    const auto arena = json_call_any_args();
    // A missing call is reported as "(no call)", so it cannot be mistaken for a call whose
    // arguments are empty.
    auto args_of = [&](const std::string & text, bool partial) {
        const auto msg = map(arena, text, partial);
        return msg.tool_calls.empty() ? std::string("(no call)") : msg.tool_calls[0].arguments;
    };
    // a string holding an object gives that object, not "{}"
    EXPECT_EQ(args_of(R"({"name": "f", "arguments": "{\"a\": 1}"})", false), R"({"a": 1})");
    // White space around the object inside the string is dropped: " {\"a\": [1]} " gives {"a":
    // [1]}, with the escapes undone and the object's own spacing kept.
    EXPECT_EQ(args_of(R"({"name": "f", "arguments": " {\"a\": [1]} "})", false), R"({"a": [1]})");
    // while the string is still open the call shows its opening brace only
    EXPECT_EQ(args_of(R"({"name": "f", "arguments": "{\"a)", true), "{");
    // an object is taken as written
    EXPECT_EQ(args_of(R"({"name": "f", "arguments": {"a": 1}})", false), R"({"a": 1})");
    // other values fail instead of reporting empty arguments
    for (const std::string text : {R"({"name": "f", "arguments": [1, 2]})", R"({"name": "f", "arguments": "plain"})",
                                   R"({"name": "f", "arguments": 7})"}) {
        // The parser accepts all three texts, since json_value takes any JSON value. The exception
        // is thrown after that, when the mapper finds neither an object nor a string that holds
        // one.
        EXPECT_THROW(map(arena, text, false), std::runtime_error) << text;
    }
}

TEST(ChatPegMapper, ValueToJson) {
    struct row {
        std::string in, out;
    };
    // Python keywords change only as whole words, so Trueish and xTrue stay. "Tru" at the end of
    // the text becomes "tru", which is how "true" begins, so streamed output need not be rewritten
    // when the "e" arrives. Single-quoted strings get double quotes: an inner double quote gains a
    // backslash, \' loses its own, and a raw tab becomes \t. Quoted words and text that is JSON
    // already come out unchanged.
    const row rows[] = {
        {"True", "true"},
        {"[False, None, True]", "[false, null, true]"},
        {"Trueish", "Trueish"},
        {"xTrue", "xTrue"},
        {"Tru", "tru"},
        {"Nonexistent", "Nonexistent"},
        {"\"it's\"", "\"it's\""},
        {"'a\tb'", "\"a\\tb\""},
        {"{'k': 'it\\'s', 'n': None}", "{\"k\": \"it's\", \"n\": null}"},
        {"'say \"hi\"'", "\"say \\\"hi\\\"\""},
        {"'a\\nb'", "\"a\\nb\""},
        {"{\"a\": [1, 2.5, \"x\\\"y\"], \"b\": null}", "{\"a\": [1, 2.5, \"x\\\"y\"], \"b\": null}"},
        {"'True'", "\"True\""},
        {"\\", "\\"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(value_to_json(r.in), r.out) << r.in;
    }
}

TEST(ChatPegMapper, PythonArgumentsBecomeJson) {
    const common_json tools = common_json::parse(R"([{"type": "function", "function": {"name": "f", "parameters":
        {"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"}}}}}])");
    const auto arena = build([&](common_chat_peg_builder & b) {
        return common_chat_peg_tool_args_from_schema(b, tools, false, true, false) + b.end();
    });
    // The arguments follow the order of the call text. The second n is written as another member
    // rather than replacing the first, because text already streamed out cannot be changed. The \'
    // in the string becomes a plain apostrophe.
    const auto msg = map(arena, "[f(n=3, s='it\\'s', n=4)]", false);
    ASSERT_EQ(msg.tool_calls.size(), 1u);
    // members in output order, a repeated name written twice
    EXPECT_EQ(msg.tool_calls[0].arguments, "{\"n\":3,\"s\":\"it's\",\"n\":4}");
    EXPECT_EQ(msg.tool_calls[0].id, "");
}

TEST(ChatPegMapper, UnbalancedBracesAreClosedAtTheEndOfTheCall) {
    // The arguments are raw text up to the first ">", so the parser accepts them whatever their
    // braces look like. Balancing them is left to the mapper.
    const auto arena = build([](common_chat_peg_builder & b) {
        return b.tool(b.seq({b.tool_open(b.literal("<")), b.tool_name(b.literal("f")), b.literal(":"),
                             b.tool_args(b.until(">")), b.tool_close(b.literal(">"))})) +
               b.end();
    });
    // Two braces open and one closes, since the one between quotes is part of a string and is not
    // counted. One brace is therefore added at the end of the call.
    EXPECT_EQ(map(arena, "<f:{\"a\": {\"b\": \"}\"}>", false).tool_calls.at(0).arguments, "{\"a\": {\"b\": \"}\"}}");
    EXPECT_EQ(map(arena, "<f:{\"a\": [1>", false).tool_calls.at(0).arguments, "{\"a\": [1}");
}

// What a final parse does to the arguments of a reply that ends inside a call.
TEST(ChatPegMapper, CutOffArgumentsAreClosed) {
    // Each pair is the cut text and its closed form. Empty text stays empty, and {"a":{"b":1 needs
    // two braces. In {"s":"a}\"b neither the brace nor the escaped quote ends anything, so a quote
    // and one brace follow. A text ending in a lone backslash gets a second one first; otherwise
    // the closing quote would be read as escaped.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"{}", "{}"},
        {"{", "{}"},
        {R"({"a":{"b":1)", R"({"a":{"b":1}})"},
        {R"({"city":"Par)", R"({"city":"Par"})"},
        {R"({"s":"a}\"b)", R"({"s":"a}\"b"})"},
        {R"({"s":"a\)", R"({"s":"a\\"})"},
    };
    for (const auto & r : rows) {
        // The closing function edits its argument in place, so each row works on a copy and the
        // original stays available for the failure message.
        std::string text = r.first;
        common_chat_close_json_text(text);
        EXPECT_EQ(text, r.second) << r.first;
    }
}

TEST(ChatPegMapper, NodesWithoutAnOpenCallAreIgnored) {
    const auto arena = build([](common_chat_peg_builder & b) {
        // These nodes stand outside any b.tool(), so the mapper has no call to write the name, id
        // or argument name to. It must pass over them and still map the content node that follows.
        return b.tool_name(b.literal("f")) + b.tool_id(b.literal("1")) + b.tool_arg_name(b.literal("a")) +
               b.content(b.literal("!")) + b.end();
    });
    const auto msg = map(arena, "f1a!", false);
    EXPECT_TRUE(msg.tool_calls.empty());
    EXPECT_EQ(msg.content, "!");
}

TEST(ChatPegMapper, CallWithoutNameIsDropped) {
    // The text parses completely and has valid arguments, but it contains no name node. A call is
    // shown once its name is known, so this one does not reach the message.
    const auto arena = build([](common_chat_peg_builder & b) {
        return b.tool(b.seq({b.tool_open(b.literal("<")), b.tool_args(b.until(">")), b.tool_close(b.literal(">"))})) +
               b.end();
    });
    EXPECT_TRUE(map(arena, "<{\"a\": 1}>", false).tool_calls.empty());
}

namespace {

// call:get_weather{key:VALUE,...} with numbers and <|"|>strings<|"|>, tagged for the gemma4 mapper
common_peg_arena gemma4_calls() {
    // This mapper works on plain tags instead of the tool_arg helpers. The nesting carries the
    // meaning: a dict holds key-value nodes, and each of those holds a key and a value.
    return build([](common_chat_peg_builder & b) {
        const std::string q = "<|\"|>";
        // The outer tag spans the delimiters and the inner one just the text. The mapper can tell
        // from them when a string begins and ends, and still copy the content without the <|"|>
        // marks.
        const auto str = b.tag("gemma4-string", q + b.tag("gemma4-string-content", b.until(q)) + q);
        const auto num = b.tag("gemma4-number", b.json_number());
        const auto key = b.tag("gemma4-dict-key", b.tag("gemma4-dict-key-name", b.chars("[a-z]", 1, -1)) + ":");
        const auto kv = b.tag("gemma4-dict-kv", key + b.choice({str, num}));
        const auto dict = b.tag("gemma4-dict", "{" + b.optional(kv + b.zero_or_more("," + kv)) + "}");
        // The name is a fixed literal, so "call:get_wea" is an unfinished match with no complete
        // name, and the partial parse yields no call.
        const auto call = b.tool("call:" + b.tag("tool-name", b.literal("get_weather")) + b.tool_args(dict));
        return b.content(b.until("call:")) + b.zero_or_more(call) + b.end();
    });
}

}   // namespace

TEST(ChatPegGemma4Mapper, CallsAndStreamedDicts) {
    const auto arena = gemma4_calls();
    using M = common_chat_peg_gemma4_mapper;
    const auto done = map<M>(arena, "hi call:get_weather{city:<|\"|>Paris<|\"|>,days:3}", false);
    EXPECT_EQ(done.content, "hi ");
    ASSERT_EQ(done.tool_calls.size(), 1u);
    EXPECT_EQ(done.tool_calls[0].name, "get_weather");
    // The source has bare keys and its own string marks. The mapper quotes the keys, turns the
    // marks into JSON quotes and copies the number as it stands.
    EXPECT_EQ(done.tool_calls[0].arguments, "{\"city\":\"Paris\",\"days\":3}");
    EXPECT_EQ(done.tool_calls[0].id, "");

    // a dict being streamed: "{" and the finished members, no closing brace
    const auto streaming = map<M>(arena, "call:get_weather{city:<|\"|>Paris<|\"|>,days:3", true);
    ASSERT_EQ(streaming.tool_calls.size(), 1u);
    EXPECT_EQ(streaming.tool_calls[0].arguments, "{\"city\":\"Paris\",\"days\":3");
    const auto open_string = map<M>(arena, "call:get_weather{city:<|\"|>Par", true);
    // The string has been opened but not finished, so its opening quote is written and the closing
    // one is held back until the end mark arrives.
    EXPECT_EQ(open_string.tool_calls.at(0).arguments, "{\"city\":\"Par");
    // a partial name adds no call
    EXPECT_TRUE(map<M>(arena, "call:get_wea", true).tool_calls.empty());
}

TEST(ChatPegMinimaxM3Mapper, ArgumentsWithAndWithoutValues) {
    const auto arena = build([](common_chat_peg_builder & b) {
        const auto arg = b.tool_arg(
            b.seq({b.literal("<parameter name=\""), b.tool_arg_name(b.until("\"")), b.literal("\">"),
                   b.optional(b.tool_arg_string_value(b.chars("[a-z ]", 1, -1))), b.literal("</parameter>")}));
        const auto call = b.tool(b.seq({b.literal("<invoke name=\""), b.tool_name(b.until("\"")), b.literal("\">"),
                                        b.zero_or_more(arg), b.literal("</invoke>")}));
        return b.reasoning(b.until("<invoke")) + b.zero_or_more(call) + b.end();
    });
    using M = common_chat_peg_minimax_m3_mapper;
    const auto msg = map<M>(arena,
                            "\n\n<invoke name=\"f\"><parameter name=\"a\"></parameter>"
                            "<parameter name=\"b\">x y</parameter></invoke>",
                            false);
    // The two line feeds before the first call are kept, as this mapper does not clear reasoning
    // made of white space.
    EXPECT_EQ(msg.reasoning_content, "\n\n");
    ASSERT_EQ(msg.tool_calls.size(), 1u);
    EXPECT_EQ(msg.tool_calls[0].name, "f");
    EXPECT_EQ(msg.tool_calls[0].arguments, "{\"a\":,\"b\":\"x y\"}");
    const auto cut = map<M>(arena, "<invoke name=\"f\"><parameter name=\"b\">x", true);
    ASSERT_EQ(cut.tool_calls.size(), 1u);
    EXPECT_EQ(cut.tool_calls[0].arguments, "{\"b\":\"x");
}

TEST(ChatPegTagCapture, AnywhereFindsAMarkerInTheMiddle) {
    const auto probe = common_chat_peg_build_arena([](common_peg_parser_builder & b) {
        return b.tag("open", b.literal("<m>")) + b.tag("body", b.until("</m>")) + b.literal("</m>");
    });
    // The search tries later start positions until one matches. "xx " is three bytes long, so the
    // match starts at 3, and the text after "</m>" does not disturb it.
    const auto found = common_chat_peg_parse_tags_anywhere(probe, "xx <m>hi</m> yy");
    EXPECT_TRUE(found.result.success());
    EXPECT_EQ(found.result.start, 3u);
    EXPECT_EQ(found.tags, (std::map<std::string, std::string>{{"body", "hi"}, {"open", "<m>"}}));

    const auto nowhere = common_chat_peg_parse_tags_anywhere(probe, "abc");
    EXPECT_TRUE(nowhere.result.fail());
    // After a failed search, start is the last position tried: 2 for the three bytes of "abc". A
    // caller must check the result before using start.
    EXPECT_EQ(nowhere.result.start, 2u);
    EXPECT_TRUE(nowhere.tags.empty());

    // at position 0 only: the marker in the middle is not found
    EXPECT_TRUE(common_chat_peg_parse_tags(probe, "xx <m>hi</m>").result.fail());
    // a later node with the same tag replaces the earlier text
    const auto twice = common_chat_peg_build_arena(
        [](common_peg_parser_builder & b) { return b.tag("t", b.literal("a")) + b.tag("t", b.literal("b")); });
    EXPECT_EQ(common_chat_peg_parse_tags(twice, "ab").tags.at("t"), "b");
}

TEST(ChatPegEscape, JsonStringContent) {
    EXPECT_EQ(json_escape_string_content("a\"b\\c\n\x01 é"), "a\\\"b\\\\c\\n\\u0001 é");
    // The byte 0xff cannot occur in valid UTF-8, so there is no JSON string for it and the
    // function throws.
    EXPECT_THROW(json_escape_string_content("\xff"), common_json_error);
}
