// Chat messages, tool calls and tools between the API's JSON and records: round trips compared
// as text (key order included), validation messages, rendering for templates, tool choice and
// continuation of the last message.
#include "chat/chat.h"
#include "template-engine/caps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each message is written on its own and without joining text parts, then dumped, so the
// comparison with a literal also pins the order of keys.
std::string round_trip(const std::string & messages) {
    common_json out = common_json::array();
    for (const auto & m : common_chat_msgs_from_json(common_json::parse(messages))) {
        out.push_back(common_chat_msg_json(m, false));
    }
    return out.dump();
}

// A call that does not throw gives a fixed text, which no expected error equals, so a missing
// error shows up as a mismatch. Only std::runtime_error is caught; an exception of another type
// leaves the helper and fails the test.
std::string messages_error(const std::string & messages) {
    try {
        common_chat_msgs_from_json(common_json::parse(messages));
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no error)";
}

// The output is a normal form and need not equal the input. Null or absent content becomes an
// empty string, an arguments object becomes its JSON text, and keys come out in a fixed order
// whatever order they arrived in.
TEST(ChatMessages, RoundTrips) {
    struct row {
        const char * in;
        const char * out;
    };
    // A media marker and its neighbouring text collapse into one string with nothing between them,
    // "a" + "<M>" + "b" giving "a<M>b". Text next to a tool reference stays an array of parts, and
    // an empty array of parts comes back as an empty string.
    const row rows[] = {
        {R"([{"role":"user","content":"hi"}])", R"([{"role":"user","content":"hi"}])"},
        {R"([{"role":"assistant","content":null,"tool_calls":[{"type":"function","function":{"name":"f","arguments":{"x":1}},"id":"c1"}]}])",
         R"([{"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{\"x\":1}"},"id":"c1"}]}])"},
        {R"([{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}])",
         R"([{"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
        {R"([{"tool_call_id":"c1","name":"f","content":"42","role":"tool"}])",
         R"([{"role":"tool","content":"42","name":"f","tool_call_id":"c1"}])"},
        {R"([{"role":"assistant","content":"x","reasoning_content":"think"}])",
         R"([{"role":"assistant","content":"x","reasoning_content":"think"}])"},
        {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_reference","name":"t"}]}])",
         R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_reference","name":"t"}]}])"},
        {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"media_marker","text":"<M>"},{"type":"text","text":"b"}]}])",
         R"([{"role":"user","content":"a<M>b"}])"},
        {R"([{"role":"user","content":[]}])", R"([{"role":"user","content":""}])"},
        {R"([{"role":"user","content":""}])", R"([{"role":"user","content":""}])"},
        {"[]", "[]"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(round_trip(r.in), r.out);
    }
}

// Keys the message record has no field for are kept as JSON text in extras, and the rendering that
// reads extras puts them back where they came from.
TEST(ChatMessages, Extras) {
    const auto msgs = common_chat_msgs_from_json(common_json::parse(
        R"([{"role":"user","content":"x","foo":1},
            {"role":"assistant","tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}}]},
            {"role":"assistant","tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}},
              {"type":"function","id":"i","index":1,"function":{"name":"b","arguments":"{}","strict":true}}]}])"));
    // This has to be an ASSERT, because the lines after it index the vector and would read past
    // its end if a message were missing.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].extras, R"({"foo":1})");
    // A message whose tool calls carry nothing unknown has no extras at all, not a list of empty
    // objects.
    EXPECT_EQ(msgs[1].extras, "");
    // The list runs parallel to the tool calls, so the first call, which has no unknown keys,
    // still holds its place with {}. Without it the second call's index and strict would land on
    // the first. Unknown keys inside function stay nested under function.
    EXPECT_EQ(msgs[2].extras, R"({"__tool_call_extras":[{},{"index":1,"function":{"strict":true}}]})");

    jinja::caps caps;
    const common_json rendered = render_message_to_json_with_extras(msgs, caps);
    // The reserved __tool_call_extras key does not appear in the output: strict returns inside
    // function, and index follows id on the call itself.
    EXPECT_EQ(
        rendered.dump(),
        R"([{"role":"user","content":"x","foo":1},)"
        R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}}]},)"
        R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"a","arguments":"{}"}},)"
        R"({"type":"function","function":{"name":"b","arguments":"{}","strict":true},"id":"i","index":1}]}])");

    // a key the message object already has is not replaced
    common_chat_message m;
    m.role = "user";
    m.content = "c";
    // The role here collides with the message's own and bar does not, so one object covers both
    // cases. The value of bar comes back as a JSON array, not as quoted text.
    m.extras = R"({"role":"other","bar":[1]})";
    EXPECT_EQ(render_message_to_json_with_extras({m}, caps).dump(), R"([{"role":"user","content":"c","bar":[1]}])");
}

// These texts are compared whole, so rewording a message or changing which part of the input it
// quotes means changing the row too.
TEST(ChatMessages, ParseErrors) {
    const std::string P = "Failed to parse messages: ";
    struct row {
        const char * in;
        std::string error;
    };
    // Each row gets past the checks of the rows that concern an outer level and fails at one
    // further in: first the array, then the message object, its role, its content, the content
    // parts and last the tool calls. Quoted values are JSON dumps, which is why the unsupported
    // part type appears with its quotation marks.
    const std::vector<row> rows = {
        {R"({"role":"user"})", P + R"(Expected 'messages' to be an array, got {"role":"user"})"},
        {R"(["hi"])", P + R"(Expected 'message' to be an object, got "hi")"},
        {R"([{"content":"x"}])", P + R"(Missing 'role' in message: {"content":"x"})"},
        {R"([{"role":"assistant"}])", P + "Expected 'content' or 'tool_calls'"},
        {R"([{"role":"user","content":5}])", P + "Invalid 'content' type: expected string or array, got 5"},
        {R"([{"role":"user","content":[{"text":"a"}]}])", P + R"(Missing content part type: {"text":"a"})"},
        {R"([{"role":"user","content":[{"type":"image_url","image_url":"u"}]}])",
         P + R"(Unsupported content part type: "image_url")"},
        {R"([{"role":"a","tool_calls":[{"function":{"name":"f"}}]}])",
         P + R"(Missing tool call type: {"function":{"name":"f"}})"},
        {R"([{"role":"a","tool_calls":[{"type":"code","function":{}}]}])",
         P + R"(Unsupported tool call type: {"type":"code","function":{}})"},
        {R"([{"role":"a","tool_calls":[{"type":"function"}]}])",
         P + R"(Missing tool call function: {"type":"function"})"},
        {R"([{"role":"a","tool_calls":[{"type":"function","function":{"arguments":"{}"}}]}])",
         P + R"(Missing tool call name: {"type":"function","function":{"arguments":"{}"}})"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(messages_error(r.in), r.error);
    }
    // the JSON library's own errors: the prefix and the quoted tail only
    struct lib_row {
        const char * in;
        const char * tail;
    };
    const lib_row lib_rows[] = {
        {R"([{"role":1,"content":""}])", "type must be string, but is number"},
        {R"([{"role":"user","content":[{"type":"text"}]}])", "key 'text' not found"},
        {R"([{"role":"a","tool_calls":[{"type":"function","function":{"name":"f"}}]}])", "key 'arguments' not found"},
        {R"([{"role":"user","content":"","name":false}])", "type must be string, but is boolean"},
    };
    for (const auto & r : lib_rows) {
        SCOPED_TRACE(r.in);
        const std::string e = messages_error(r.in);
        // Searching backwards from position 0 can only match at position 0, so this tests that the
        // message starts with the prefix, without scanning the rest.
        EXPECT_EQ(e.rfind(P + "[json.exception.", 0), 0u) << e;
        // Compares as many characters from the end as the tail has, leaving the error number and
        // the wording in between free to differ.
        EXPECT_EQ(e.substr(e.size() - std::string(r.tail).size()), r.tail) << e;
    }
}

// Covers the writers on records built by hand, which can hold states the JSON reader does not
// produce in these tests, such as content and content_parts filled together.
TEST(ChatMessages, WritingAndText) {
    common_chat_message both;
    both.role = "user";
    both.content = "x";
    // The three values of a part are its type, its text and its name; a tool reference below uses
    // the third and leaves the text empty.
    both.content_parts.push_back({"text", "y", ""});
    // EXPECT_THROW checks only the type of an exception. The inner catch looks at the message
    // first and then throws again, since a swallowed exception would make the outer check fail.
    EXPECT_THROW(
        {
            try {
                common_chat_msg_json(both, false);
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "Cannot specify both content and content_parts");
                throw;
            }
        },
        std::runtime_error);
    // Reading the text refuses the same ambiguous record as writing it does, so neither has to
    // pick one of the two fields.
    EXPECT_THROW(common_chat_msg_text(both, " "), std::runtime_error);

    common_chat_message parts;
    parts.role = "user";
    parts.content_parts = {
        {"text", "a", ""}, {"media_marker", "<M>", ""}, {"text", "b", ""}, {"tool_reference", "", "t"}};
    // Only parts of type text are joined, and the separator goes between those: the marker and the
    // reference vanish and leave "a|b", with no doubled separator where they stood.
    EXPECT_EQ(common_chat_msg_text(parts, "|"), "a|b");
    // With a media marker among the parts the result is a string even though joining was not asked
    // for. The marker keeps its place in the text, no newline is put in, and the tool reference is
    // dropped.
    EXPECT_EQ(common_chat_msg_json(parts, false).dump(), R"({"role":"user","content":"a<M>b"})");

    common_chat_message typed;
    typed.role = "user";
    typed.content_parts = {{"text", "a", ""}, {"text", "b", ""}};
    // The flag chooses the shape for plain text parts: true joins them with a newline into one
    // string, false keeps the array. The list version below follows the same flag.
    EXPECT_EQ(common_chat_msg_json(typed, true).dump(), R"({"role":"user","content":"a\nb"})");
    EXPECT_EQ(common_chat_msgs_to_json({typed}, false).dump(),
              R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])");
    EXPECT_EQ(common_chat_msgs_to_json({typed}, true).dump(), R"([{"role":"user","content":"a\nb"}])");
}

// The template's capabilities decide the shape of content, so the same two messages, one of parts
// and one with a string, are rendered under different settings.
TEST(ChatMessages, RenderingForTemplates) {
    const auto msgs = common_chat_msgs_from_json(common_json::parse(
        R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_reference","name":"t"},{"type":"text","text":"b"}]},
            {"role":"assistant","content":"s"}])"));
    // A template that takes only strings gets the parts joined. The tool reference between "a" and
    // "b" is left out and adds no second newline.
    jinja::caps string_only;
    string_only.supports_string_content = true;
    string_only.supports_typed_content = false;
    EXPECT_EQ(render_message_to_json(msgs, string_only).dump(),
              R"([{"role":"user","content":"a\nb"},{"role":"assistant","content":"s"}])");
    // The opposite case: the parts pass through with the reference included, and a plain string is
    // wrapped into an array holding one text part.
    jinja::caps typed_only;
    typed_only.supports_string_content = false;
    typed_only.supports_typed_content = true;
    EXPECT_EQ(render_message_to_json(msgs, typed_only).dump(),
              R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_reference","name":"t"},)"
              R"({"type":"text","text":"b"}]},{"role":"assistant","content":[{"type":"text","text":"s"}]}])");
    // Typed support alone does not cause wrapping. String support is left at its default here, and
    // the string content stays a string.
    jinja::caps both;
    both.supports_typed_content = true;
    EXPECT_EQ(render_message_to_json(msgs, both)[1].dump(), R"({"role":"assistant","content":"s"})");

    // markers reach an extras-reading template as text parts
    const auto marked = common_chat_msgs_from_json(common_json::parse(
        R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"media_marker","text":"<M>"}]}])"));
    EXPECT_EQ(render_message_to_json_with_extras(marked, both).dump(),
              R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"<M>"}]}])");
    // A newline goes only between text parts. Traced: "<M>" is added, "a" follows it directly
    // because a marker came before, the image_url part adds nothing, and "b" gets a newline
    // because the last part written was text.
    EXPECT_EQ(
        common_chat_content_parts_to_text(common_json::parse(
            R"([{"type":"media_marker","text":"<M>"},{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}])")),
        "<M>a\nb");
}

// Reading and writing tools is not symmetric: absent fields come back with default values, and
// defer_loading is read from beside function but written inside it.
TEST(ChatTools, FromJsonAndBack) {
    const common_json tools = common_json::parse(R"([
        {"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"x":{"type":"integer"}}}}},
        {"type":"function","defer_loading":true,"function":{"name":"g"}}])");
    const auto parsed = common_chat_tools_from_json(tools);
    ASSERT_EQ(parsed.size(), 2u);
    // Parameters are held as JSON text, not as a parsed value, so a missing schema is the text
    // "{}" and not an empty string.
    EXPECT_EQ(parsed[0].parameters, R"({"type":"object","properties":{"x":{"type":"integer"}}})");
    EXPECT_FALSE(parsed[0].defer_loading);
    EXPECT_EQ(parsed[1].description, "");
    EXPECT_EQ(parsed[1].parameters, "{}");
    EXPECT_TRUE(parsed[1].defer_loading);
    // The second tool gains an empty description and empty parameters. The defer_loading key is
    // written only for the tool where it is true, so the first tool has none.
    EXPECT_EQ(common_chat_tools_to_json(parsed).dump(),
              R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object",)"
              R"("properties":{"x":{"type":"integer"}}}}},{"type":"function","function":{"name":"g","description":"",)"
              R"("parameters":{},"defer_loading":true}}])");
    // No tools is written as null, not as an empty array, and null is read back as no tools, so
    // the empty case survives both directions.
    EXPECT_TRUE(common_chat_tools_to_json({}).is_null());
    EXPECT_TRUE(common_chat_tools_from_json(common_json()).empty());
}

TEST(ChatTools, ParseErrors) {
    struct row {
        const char * in;
        const char * error;
    };
    // A type that is not a string, such as 1, is reported as unsupported and does not end in a
    // type error from the JSON library. The last row shows that defer_loading is also read from
    // inside function.
    const row rows[] = {
        {R"({"type":"function"})", R"(Expected 'tools' to be an array, got {"type":"function"})"},
        {R"([{"function":{"name":"f"}}])", R"(Missing tool type: {"function":{"name":"f"}})"},
        {R"([{"type":1,"function":{"name":"f"}}])", R"(Unsupported tool type: {"type":1,"function":{"name":"f"}})"},
        {R"([{"type":"function"}])", R"(Missing tool function: {"type":"function"})"},
        {R"([{"type":"function","function":{"name":"f","defer_loading":"yes"}}])",
         R"(Expected 'defer_loading' to be a boolean, got "yes")"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.in);
        // Parsed outside the try block, so that a mistake in a row is not taken for the expected
        // error, and kept because the expected text quotes it again.
        const common_json tools = common_json::parse(r.in);
        // Stays empty when nothing is thrown, which then fails the comparison below.
        std::string what;
        try {
            common_chat_tools_from_json(tools);
        } catch (const std::runtime_error & e) {
            what = e.what();
        }
        // The full message is the prefix, the reason and the whole tools value dumped with an
        // indent of two, even when only one tool in it is wrong.
        EXPECT_EQ(what, std::string("Failed to parse tools: ") + r.error + "; tools = " + tools.dump(2));
    }
    std::string what;
    try {
        common_chat_tools_from_json(common_json::parse(R"([{"type":"function","function":{}}])"));
    } catch (const std::runtime_error & e) {
        what = e.what();
    }
    // An error raised by the JSON library gets the same prefix and the same quoted tools after it,
    // so only its start and the part around the missing key are checked.
    EXPECT_EQ(what.rfind("Failed to parse tools: [json.exception.", 0), 0u) << what;
    EXPECT_NE(what.find("key 'name' not found; tools = "), std::string::npos) << what;
}

// An absent, null or empty parameters value becomes a schema for an object without properties.
// Anything else is handed on as it is: {"type":"object"} gets no properties added, and even an
// array passes unchecked.
TEST(ChatTools, ParametersSchema) {
    const char * empty = R"({"type":"object","properties":{}})";
    EXPECT_EQ(common_chat_tool_params_json(common_json::parse(R"({"name":"f"})")).dump(), empty);
    EXPECT_EQ(common_chat_tool_params_json(common_json::parse(R"({"parameters":{}})")).dump(), empty);
    EXPECT_EQ(common_chat_tool_params_json(common_json::parse(R"({"parameters":null})")).dump(), empty);
    EXPECT_EQ(common_chat_tool_params_json(common_json::parse(R"({"parameters":{"type":"object"}})")).dump(),
              R"({"type":"object"})");
    EXPECT_EQ(common_chat_tool_params_json(common_json::parse(R"({"parameters":[1]})")).dump(), "[1]");
}

// Both parsers compare exactly, case included, and answer an unknown value with
// std::invalid_argument, not with the std::runtime_error of the message and tool readers.
TEST(ChatTools, ChoiceAndContinuation) {
    EXPECT_EQ(common_chat_tool_choice_parse("auto"), COMMON_CHAT_TOOL_CHOICE_AUTO);
    EXPECT_EQ(common_chat_tool_choice_parse("required"), COMMON_CHAT_TOOL_CHOICE_REQUIRED);
    EXPECT_EQ(common_chat_tool_choice_parse("none"), COMMON_CHAT_TOOL_CHOICE_NONE);
    try {
        common_chat_tool_choice_parse("Auto");
        // Reached only when nothing was thrown; without it an accepted value would pass unnoticed,
        // since the check on the message sits in the catch block.
        ADD_FAILURE() << "accepted Auto";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "Invalid tool_choice: Auto");
    }

    struct row {
        const char * in;
        common_chat_continue_final out;
    };
    // The option takes a boolean or one of two strings. Null means the same as false, and true
    // leaves the choice of field to the automatic mode.
    const row rows[] = {
        {"null", COMMON_CHAT_CONTINUE_FINAL_NONE},
        {"false", COMMON_CHAT_CONTINUE_FINAL_NONE},
        {"true", COMMON_CHAT_CONTINUE_FINAL_AUTO},
        {R"("reasoning_content")", COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT},
        {R"("content")", COMMON_CHAT_CONTINUE_FINAL_CONTENT},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(common_chat_continue_final_from_json(common_json::parse(r.in)), r.out) << r.in;
    }
    // The number 1 does not count as true. All wrong values share one message that names what is
    // allowed and does not quote the input.
    for (const char * bad : {"1", R"("Content")", "{}"}) {
        try {
            common_chat_continue_final_from_json(common_json::parse(bad));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(),
                         R"(Invalid continue_final_message: expected a boolean, "content" or "reasoning_content")");
        }
    }
}

}   // namespace
