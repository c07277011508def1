// The Cohere2 MoE handler: paired markers, an action block or a text block, JSON call arrays,
// grammar, triggers and continuation.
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

// Checks one chat handler from both sides: what it puts into the parameters for a request, and how
// model output is then turned back into a message. A test starts from base parameters, changes
// them in a small setup function, runs the handler on the shared template and compares the result.
// The table covers parsing; rows with an empty expectation are outputs that break the format in
// force, such as two calls with parallel calls off. The later tests look at the grammar, at
// prompts that continue a started message, and at how the handler is found from the template
// source.
const char * const TOOLS = chat_format_kit::WEATHER_AND_PING_TOOLS;

// Serves as the expected generation prompt, as the marker for role 2 and as the base to which the
// continuation test appends its prefilled text.
const std::string OPEN = "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";

// Built on first use rather than during static initialisation, then shared. It is handed out as
// const, so one test cannot alter what the next one renders.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::COHERE2_MOE, "", "");
    return t;
}

// Usable as a setup by itself and as the first step of a larger one. It leaves the tool choice
// alone, so the base choice stays in force.
void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// Adds the array brackets but no separators: callers join two calls with their own comma. An empty
// argument yields an empty array, which the grammar test uses on purpose.
std::string action(const std::string & calls) { return "<|START_ACTION|>[" + calls + "]<|END_ACTION|>"; }

// Nothing is escaped, and params goes in raw, so it must already be JSON text. With "1", "ping"
// and "{}" the result is {"tool_call_id": "1", "tool_name": "ping", "parameters": {}}.
std::string call_object(const std::string & id, const std::string & name, const std::string & params) {
    return R"({"tool_call_id": ")" + id + R"(", "tool_name": ")" + name + R"(", "parameters": )" + params + "}";
}

TEST(ChatFormatCohere2Moe, Table) {
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    auto no_parallel = [](common_chat_render_params & p) {
        with_tools(p);
        p.parallel_tool_calls = false;
    };
    // The ids 0 and 1 appear only in the model output. The expected calls are built from name and
    // arguments alone.
    const std::string weather = call_object("0", "get_weather", R"({"city": "Paris"})");
    const std::string ping = call_object("1", "ping", "{}");
    // Columns are name, setup (null keeps the base parameters), model output and expected message.
    // A block may lack its closing marker, but text with no opening marker gives nothing. With
    // reasoning off, the thinking markers stay in the content while the text markers are still
    // removed. An action and a text block exclude each other in either order.
    const std::vector<row> rows = {
        {"text with its closing markers", nullptr, "<|START_TEXT|>Hello<|END_TEXT|><|END_OF_TURN_TOKEN|>",
         expect_joined("", "Hello")},
        {"text without closing markers", nullptr, "<|START_TEXT|>Hello", expect_joined("", "Hello")},
        {"text outside a block", nullptr, "Hello", ""},
        {"thinking then text", nullptr, "<|START_THINKING|>plan<|END_THINKING|><|START_TEXT|>Hi<|END_TEXT|>",
         expect_joined("plan", "Hi")},
        {"thinking left open ends at the text", nullptr, "<|START_THINKING|>plan<|START_TEXT|>Hi",
         expect_joined("plan", "Hi")},
        {"reasoning off keeps the block in the content",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<|START_THINKING|>plan<|END_THINKING|><|START_TEXT|>Hi<|END_TEXT|>",
         expect_joined("", "<|START_THINKING|>plan<|END_THINKING|>Hi")},
        {"an action", with_tools, "<|START_THINKING|>look<|END_THINKING|>" + action(weather),
         expect_joined("look", "", tool("get_weather", R"({"city": "Paris"})"))},
        {"text under auto", with_tools, "<|START_TEXT|>Hi<|END_TEXT|>", expect_joined("", "Hi")},
        {"an action and a text block together", with_tools, action(weather) + "<|START_TEXT|>Hi<|END_TEXT|>", ""},
        {"a text block and an action together", with_tools, "<|START_TEXT|>Hi<|END_TEXT|>" + action(weather), ""},
        {"two calls", with_tools, action(weather + ", " + ping),
         expect_joined("", "", tool("get_weather", R"({"city": "Paris"})") + "," + tool("ping", "{}"))},
        {"parallel off: one call", no_parallel, action(ping), expect_joined("", "", tool("ping", "{}"))},
        {"parallel off: two calls", no_parallel, action(weather + ", " + ping), ""},
        {"required: text only", required, "<|START_TEXT|>Hi<|END_TEXT|>", ""},
        {"required: an action", required, action(ping) + "<|END_OF_TURN_TOKEN|>",
         expect_joined("", "", tool("ping", "{}"))},
        {"tool choice none: no action block",
         [](common_chat_render_params & p) {
             // Tools are supplied here so that the refusal comes from the tool choice and not from
             // an empty tool list.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         action(ping), ""},
        {"a schema holds the text block to a value",
         [](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "integer"})"); },
         "<|START_TEXT|>42<|END_TEXT|>", expect_joined("", "42")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_cohere2_moe, r);
    }
}

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_cohere2_moe, setup);
}

// Four cases differ: tools under auto give a lazy grammar, required tools and a non-empty schema
// give one that is not lazy, and tool choice none gives no grammar.
TEST(ChatFormatCohere2Moe, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(out.generation_prompt, OPEN);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<|START_THINKING|>");
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"<|END_THINKING|>"}));
    // The count and both ends pin the list without spelling out the entries between them.
    EXPECT_EQ(out.preserved_tokens.size(), 13u);
    EXPECT_EQ(out.preserved_tokens.front(), "<|START_OF_TURN_TOKEN|>");
    EXPECT_EQ(out.preserved_tokens.back(), "<|END_TOOL_RESULT|>");
    // Compared in order. The tool result marker starts with the complete system marker, so it
    // stands ahead of it: a first-match scan in the opposite order would take a tool result for a
    // system turn.
    const std::vector<std::pair<int, std::string>> markers = {
        {2, OPEN},
        {3, "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>"},
        {4, "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|><|START_TOOL_RESULT|>"},
        {1, "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>"}};
    // Has to stop the test on a mismatch, because the loop indexes both lists with one counter.
    ASSERT_EQ(out.role_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(out.role_markers[i].role, markers[i].first);
        EXPECT_EQ(out.role_markers[i].text, markers[i].second);
    }
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_EQ(out.grammar_triggers[0].value, "<|START_ACTION|>");
    // The call is well formed except for its argument name, so the refusal shows that the grammar
    // carries the parameter schema and not just the markers.
    EXPECT_FALSE(
        chat_format_kit::grammar_accepts(out, action(call_object("0", "get_weather", R"({"town": "Paris"})"))));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A call is mandatory, so the grammar cannot wait for a trigger word; the trigger is listed
    // all the same.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_EQ(required.grammar_triggers.size(), 1u);

    // parallel off: the grammar allows exactly one call object
    const common_chat_params single = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        p.parallel_tool_calls = false;
    });
    const std::string ping = call_object("1", "ping", "{}");
    EXPECT_TRUE(chat_format_kit::grammar_accepts(single, action(ping)));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(single, action(ping + "," + ping)));
    // An empty array is refused as well, so the limit holds from below and above.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(single, action("")));

    // one schema member is needed to count
    const common_chat_params empty =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    // The DSML handler differs here: it builds a grammar even for an object without members.
    EXPECT_TRUE(empty.grammar.empty());
    const common_chat_params schema =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "integer"})"); });
    EXPECT_FALSE(schema.grammar_lazy);
    // A quoted x is valid JSON inside correct markers, so only the integer type can be the ground
    // for refusal.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(schema, "<|START_TEXT|>\"x\"<|END_TEXT|>"));

    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    EXPECT_TRUE(none.grammar.empty());
}

// One parameter object serves both halves. The second half keeps the reasoning "r" and adds
// content, so the order of the steps matters.
TEST(ChatFormatCohere2Moe, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "r";
    const common_chat_params reasoning = chat_format_kit::apply(tmpl(), common_chat_params_init_cohere2_moe, p);
    // The thinking block stays open, since the model is to go on inside it.
    EXPECT_EQ(reasoning.generation_prompt, OPEN + "<|START_THINKING|>r");
    // The model output holds only "s", yet the reasoning is "rs": the parser counts the prefilled
    // text as part of the message.
    EXPECT_EQ(chat_format_kit::message_json(
                  chat_format_kit::parse(reasoning, "s<|END_THINKING|><|START_TEXT|>Hi<|END_TEXT|>", false))
                  .dump(),
              expect_joined("rs", "Hi"));

    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.content = "c";
    const common_chat_params content = chat_format_kit::apply(tmpl(), common_chat_params_init_cohere2_moe, p);
    // Continuing the content means the reasoning is finished, so its block is closed before the
    // text block opens.
    EXPECT_EQ(content.generation_prompt, OPEN + "<|START_THINKING|>r<|END_THINKING|><|START_TEXT|>c");
    const std::string prompt = content.prompt.str();
    // The generation prompt must be the exact tail of the full prompt. If the prompt were the
    // shorter one, the unsigned difference would wrap and substr would throw.
    EXPECT_EQ(prompt.substr(prompt.size() - content.generation_prompt.size()), content.generation_prompt);
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(content, "d<|END_TEXT|>", false)).dump(),
              expect_joined("r", "cd"));
}

TEST(ChatFormatCohere2Moe, Dispatch) {
    // Must exist before the detection calls, because the test reads back the line they log.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source), COMMON_CHAT_SPECIALIZED_COHERE2_MOE);
    EXPECT_NE(common_chat_detect_format_handler(tmpl().source), nullptr);
    EXPECT_NE(log.text().find("Using specialized template: Cohere2 MoE\n"), std::string::npos);
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_COHERE2_MOE),
              &common_chat_params_init_cohere2_moe);
}

}   // namespace
