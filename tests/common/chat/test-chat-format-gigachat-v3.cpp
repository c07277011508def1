// The GigaChatV3 handler: separator-framed messages, one "function call" message with a JSON
// object, no reasoning, grammar, trigger and continuation.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using chat_format_kit::expect_joined;
using chat_format_kit::row;
using chat_format_kit::tool;
using chat_format_kit::with_schema;

// The table calls both tools, get_weather with a city and ping with an empty argument object, so
// an argument rule for one can be told apart from a rule for all.
const char * const TOOLS = chat_format_kit::WEATHER_AND_PING_TOOLS;

// The two newlines belong to the separator, and the preserved tokens and the trigger are compared
// with this exact text. Strings at namespace scope in one file are built in the order they are
// written, so SEP has to stay above CALL_OPEN, and CALL_OPEN above the two calls that start with
// it.
const std::string SEP = "<|message_sep|>\n\n";
const std::string CALL_OPEN = SEP + "function call<|role_sep|>\n";

// The template is built on the first call and then shared by the tests as a const reference, so no
// test can leave a changed template behind for the next one.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::GIGACHAT_V3, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

const std::string WEATHER = CALL_OPEN + R"({"name": "get_weather", "arguments": {"city": "Paris"}})";
// Blanks stand inside the braces and around the colons and the comma, so this call fails if the
// parser takes compact JSON only.
const std::string PING = CALL_OPEN + R"({ "name" : "ping" , "arguments" : {} })";

TEST(ChatFormatGigachatV3, Table) {
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // A row holds its name, the change made to the base request (nullptr for none), the reply and
    // the expected message as JSON. An empty expectation means that the reply must not parse. The
    // handler is passed in directly, so these rows do not depend on template detection.
    const std::vector<row> rows = {
        {"no tools: everything is content", nullptr, "Hello" + SEP + "more", expect_joined("", "Hello" + SEP + "more")},
        {"text then a call", with_tools, "Sure." + WEATHER,
         expect_joined("", "Sure.", tool("get_weather", R"({"city": "Paris"})"))},
        {"a call with blanks around the members", with_tools, PING, expect_joined("", "", tool("ping", "{}"))},
        {"members in the other order", with_tools, CALL_OPEN + R"({"arguments": {}, "name": "ping"})", ""},
        {"text only under auto", with_tools, "Just text.", expect_joined("", "Just text.")},
        {"text only under required", required, "Just text.", ""},
        {"required", required, WEATHER, expect_joined("", "", tool("get_weather", R"({"city": "Paris"})"))},
        {"tool choice none: the call is content",
         [](common_chat_render_params & p) {
             // The tools stay in the request, so it is the choice alone that turns call parsing
             // off. The separator and the JSON then come back unchanged as part of the content.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         "a" + PING, expect_joined("", "a" + PING)},
        {"blanks before the call stay in the text", with_tools, "Sure.\n" + WEATHER,
         expect_joined("", "Sure.\n", tool("get_weather", R"({"city": "Paris"})"))},
        {"a blank after a separator opens no call", required, "Sure." + SEP + "\n" + WEATHER, ""},
        {"schema: one JSON value", with_schema, R"({"a": 1})", expect_joined("", R"({"a": 1})")},
        {"schema: text does not parse", with_schema, "Hello", ""},
        {"schema beside tools: no call",
         [&](common_chat_render_params & p) {
             // The request now has a required tool choice and a schema at once. A well-formed call
             // is expected to fail, so the schema decides what the reply may be. The lambda holds
             // a reference to required, which outlives the rows.
             required(p);
             with_schema(p);
         },
         WEATHER, ""},
        {"an empty schema asks for nothing", chat_format_kit::with_empty_schema, "Hello", expect_joined("", "Hello")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_gigachat_v3, r);
    }
}

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_gigachat_v3, setup);
}

TEST(ChatFormatGigachatV3, PartialParses) {
    // a separator that opens no function call ends the parsed reply
    const common_chat_params tools = apply(with_tools);
    // After the separator comes the role "user" instead of "function call". The parse keeps "Hi"
    // and leaves the rest unread, which is why the reply does not count as complete.
    const std::string other = "Hi" + SEP + "user<|role_sep|>\nmore";
    EXPECT_FALSE(chat_format_kit::parses_complete(tools, other));
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(tools, other, false)).dump(),
              expect_joined("", "Hi"));
    // at most one call, whatever the parallel flag says
    for (const bool parallel : {true, false}) {
        // Two calls follow each other directly. The parser returns get_weather and stops before
        // ping, and the grammar refuses the pair as well, so parser and grammar agree on the limit
        // with the flag on or off.
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.parallel_tool_calls = parallel;
        });
        EXPECT_FALSE(chat_format_kit::parses_complete(out, WEATHER + PING)) << parallel;
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, WEATHER + PING, false)).dump(),
                  expect_joined("", "", tool("get_weather", R"({"city": "Paris"})")))
            << parallel;
        EXPECT_FALSE(chat_format_kit::grammar_accepts(out, WEATHER + PING)) << parallel;
    }
}

TEST(ChatFormatGigachatV3, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(out.generation_prompt, "assistant<|role_sep|>\n");
    EXPECT_FALSE(out.supports_thinking);
    EXPECT_TRUE(out.thinking_start_tag.empty());
    EXPECT_TRUE(out.thinking_end_tags.empty());
    EXPECT_EQ(out.preserved_tokens, (std::vector<std::string>{SEP, "<|role_sep|>\n"}));
    EXPECT_TRUE(out.role_markers.empty());
    EXPECT_TRUE(out.additional_stops.empty());
    EXPECT_TRUE(out.grammar_lazy);
    // This has to be an ASSERT: the lines below read element 0, which does not exist if the list
    // is empty.
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    // The trigger covers the separator and the "function call" role together. A separator alone
    // would also match a message of another role, such as the "user" one in PartialParses.
    EXPECT_EQ(out.grammar_triggers[0].value, CALL_OPEN);
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    // Arguments are checked for each tool by itself: {} is refused here for get_weather, while the
    // same {} is accepted for ping further down.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, CALL_OPEN + R"({"name": "get_weather", "arguments": {}})"));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // With a required call the grammar is not lazy, so it constrains the reply without waiting for
    // a trigger. The trigger is still listed.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_EQ(required.grammar_triggers.size(), 1u);
    // the grammar lets no blank complete a separator the text began
    EXPECT_FALSE(chat_format_kit::grammar_accepts(required, "Sure." + SEP + "\n" + WEATHER));
    // a required call opens the reply
    EXPECT_FALSE(chat_format_kit::grammar_accepts(required, "Sure.\n\n" + PING));
    EXPECT_TRUE(chat_format_kit::grammar_accepts(required, PING));

    // The text {"a": 1} must be accepted and the listed ones refused. 1.5 is valid JSON, so
    // refusing it shows that the grammar enforces the member's type and not just the JSON shape.
    chat_format_kit::expect_schema_grammar(tmpl(), common_chat_params_init_gigachat_v3, R"({"a": 1})",
                                           {"Hello", R"({"a": 1.5})"});
    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    EXPECT_TRUE(none.grammar.empty());
}

TEST(ChatFormatGigachatV3, ToolWithoutFunctionFails) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The valid ping entry comes first to show that one entry without a function fails the whole
    // request, even when another tool is usable. The second list has a function object but no name
    // in it, which must throw too.
    p.tools = common_json::parse(R"([{"type": "function", "function": {"name": "ping"}}, {"type": "function"}])");
    EXPECT_ANY_THROW(common_chat_params_init_gigachat_v3(tmpl(), p));
    p.tools = common_json::parse(R"([{"type": "function", "function": {"description": "no name"}}])");
    EXPECT_ANY_THROW(common_chat_params_init_gigachat_v3(tmpl(), p));
}

TEST(ChatFormatGigachatV3, Continuation) {
    // Both modes must give the same opening. This format has no reasoning, so the stored "r" is
    // dropped and only "c" follows the assistant header.
    for (const auto mode : {COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, COMMON_CHAT_CONTINUE_FINAL_CONTENT}) {
        common_chat_render_params p = chat_format_kit::base_params();
        p.continue_final = mode;
        p.continue_message.role = "assistant";
        p.continue_message.reasoning_content = "r";
        p.continue_message.content = "c";
        const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_gigachat_v3, p);
        EXPECT_EQ(out.generation_prompt, "assistant<|role_sep|>\nc");
        const std::string prompt = out.prompt.str();
        // The prompt has to end with the generation prompt, so its tail of that length is
        // compared. If the prompt were shorter, substr would throw and the test would fail as
        // well.
        EXPECT_EQ(prompt.substr(prompt.size() - out.generation_prompt.size()), out.generation_prompt);
    }
}

TEST(ChatFormatGigachatV3, Dispatch) {
    {
        // The log is captured only inside this block, and its text has to be read before the block
        // ends.
        tarn_test::common_log_file log(5);
        EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source), COMMON_CHAT_SPECIALIZED_GIGACHAT_V3);
        EXPECT_NE(common_chat_detect_format_handler(tmpl().source), nullptr);
        EXPECT_NE(log.text().find("Using specialized template: GigaChatV3\n"), std::string::npos);
    }
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_GIGACHAT_V3),
              &common_chat_params_init_gigachat_v3);
    // The same source with one more marker is no longer recognised, so detection also depends on
    // what a template must not contain.
    EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source + "<|function_call|>"), COMMON_CHAT_SPECIALIZED_NONE);
}

}   // namespace
