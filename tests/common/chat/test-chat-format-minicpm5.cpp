// The MiniCPM5 handler: attribute-quoted names, CDATA string values, a required reasoning block
// when reasoning is extracted, and arguments in any order.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chat_format_kit::expect;
using chat_format_kit::row;

// Runs the handler over sample outputs and compares the parsed reasoning, content and calls with
// the expected message. Small builders write the function and param elements, so a row states just
// names and values, and the same builders feed the grammar checks. That pairing matters: a call
// that the parser refuses must also be one that the grammar cannot write. The remaining tests
// cover the prompt fields, a continued assistant message and the choice of handler.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
  "when": {"type": ["string", "integer"]}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "get_time"}}])";

const common_chat_template & tmpl() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for the tests that share it.
    static const common_chat_template t(chat_format_templates::MINICPM5, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_minicpm5, setup);
}

std::string fn(const std::string & name, const std::string & params) {
    return "<function name=\"" + name + "\">" + params + "</function>";
}
std::string prm(const std::string & name, const std::string & value) {
    return "<param name=\"" + name + "\">" + value + "</param>";
}

// Takes the arguments as finished JSON text and stores them as a string, which dump() then
// escapes. Because they are not parsed here, a repeated key such as {"city":"A","city":"B"}
// survives into the expected text.
std::string call_json(const std::string & name, const std::string & args) {
    common_json c = common_json::object();
    c["name"] = name;
    c["arguments"] = args;
    return "[" + c.dump() + "]";
}

TEST(ChatFormatMiniCpm5, Table) {
    // The newline after "<think>" and the blank lines after "</think>" are dropped by the parser,
    // but the newline before "</think>" stays, hence "Hmm.\n" in the expected reasoning.
    const std::string think = "<think>\nHmm.\n</think>\n\n";
    // A CDATA value runs to "]]>", so "a</param>b" arrives whole; a plain value stops at the first
    // "</param>", and the "b</param>" left behind makes the call invalid. The schema decides how a
    // value is written: days 3 becomes a bare number, while when 42 is quoted because its type
    // also allows a string. Arguments keep the order and the repeats of the output, so days, city,
    // days gives three members. The required city may stand anywhere among them, but it must be
    // there.
    const std::vector<row> rows = {
        {"reasoning and answer", nullptr, think + "Hello", expect("Hmm.\n", "Hello", "[]")},
        {"reasoning on without think fails", nullptr, "Hello", ""},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "Hello", expect("", "Hello", "[]")},
        {"CDATA holding the closing tag", with_tools, think + fn("get_weather", prm("city", "<![CDATA[a</param>b]]>")),
         expect("Hmm.\n", "", call_json("get_weather", R"({"city":"a</param>b"})"))},
        {"plain value ends at the first closing tag", with_tools,
         think + "Checking.\n" + fn("get_weather", "\n" + prm("city", "Paris") + "\n" + prm("days", "3") + "\n"),
         expect("Hmm.\n", "Checking.\n", call_json("get_weather", R"({"city":"Paris","days":3})"))},
        {"a plain value cannot hold the closing tag", with_tools,
         think + fn("get_weather", "<param name=\"city\">a</param>b</param>"), ""},
        {"string or integer stays a string", with_tools,
         think + fn("get_weather", prm("city", "A") + prm("when", "42")),
         expect("Hmm.\n", "", call_json("get_weather", R"({"city":"A","when":"42"})"))},
        {"a repeated argument written twice", with_tools,
         think + fn("get_weather", prm("city", "A") + prm("city", "B")),
         expect("Hmm.\n", "", call_json("get_weather", R"({"city":"A","city":"B"})"))},
        {"integer must satisfy its schema", with_tools,
         think + fn("get_weather", prm("city", "A") + prm("days", "many")), ""},
        {"a call without its required argument is refused", with_tools, think + fn("get_weather", ""), ""},
        {"optional arguments alone do not make a call", with_tools,
         think + fn("get_weather", prm("days", "3") + prm("when", "x")), ""},
        {"the required argument after optional ones", with_tools,
         think + fn("get_weather", prm("days", "3") + "\n" + prm("city", "A") + "\n" + prm("days", "4")),
         expect("Hmm.\n", "", call_json("get_weather", R"({"days":3,"city":"A","days":4})"))},
        {"tool without parameters", with_tools, think + fn("get_time", ""),
         expect("Hmm.\n", "", call_json("get_time", "{}"))},
        {"second call refused when serial",
         [](common_chat_render_params & p) {
             with_tools(p);
             // The base parameters accept several calls, so a row that wants a second call refused
             // has to switch this off itself.
             p.parallel_tool_calls = false;
         },
         think + fn("get_time", "") + fn("get_time", ""), ""},
        {"auto without a call", with_tools, think + "Sunny", expect("Hmm.\n", "Sunny", "[]")},
        {"schema answer",
         [](common_chat_render_params & p) {
             p.json_schema = common_json::parse(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
         },
         think + "{\"a\": 1}", expect("Hmm.\n", "{\"a\": 1}", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_minicpm5, r);
    }
}

TEST(ChatFormatMiniCpm5, FieldsGrammarAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_EQ(plain.preserved_tokens,
              (std::vector<std::string>{"<function", "<param", "</function>", "</param>", "<think>", "</think>"}));
    // ASSERT rather than EXPECT, since it ends the test here and the next line would otherwise
    // index a list that may be too short.
    ASSERT_EQ(plain.role_markers.size(), 4u);
    EXPECT_EQ(plain.role_markers[1].text, "<|im_start|>user\n<tool_response>");
    EXPECT_TRUE(plain.grammar.empty());

    // an empty schema object is not a schema here
    const common_chat_params empty_schema =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    EXPECT_TRUE(empty_schema.grammar.empty());
    // The text after the reasoning is not JSON, so a complete parse shows that no schema was
    // applied to it.
    EXPECT_TRUE(chat_format_kit::parses_complete(empty_schema, "<think>x</think>free text"));

    for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
        });
        // The trigger word is the same for both choices; under a required call the grammar simply
        // does not wait for it.
        EXPECT_EQ(out.grammar_lazy, choice == COMMON_CHAT_TOOL_CHOICE_AUTO);
        ASSERT_EQ(out.grammar_triggers.size(), 1u);
        EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
        EXPECT_EQ(out.grammar_triggers[0].value, "<function");
    }
    const common_chat_params lazy = apply(with_tools);
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, "<think>x</think>" + fn("get_wether", "")));
    // the grammar writes no call the parser would refuse for a missing required argument
    for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
        });
        // Whitespace between the tags is allowed in a call but does not stand in for the missing
        // city, and neither does the optional days on the next line. Adding city after days makes
        // the same call acceptable.
        EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<think>x</think>" + fn("get_weather", "\n\n\t ")));
        EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<think>x</think>" + fn("get_weather", prm("days", "3"))));
        EXPECT_TRUE(chat_format_kit::grammar_accepts(
            out, "<think>x</think>" + fn("get_weather", prm("days", "3") + prm("city", "Paris"))));
    }
}

TEST(ChatFormatMiniCpm5, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The prompt must end inside the assistant message being continued, so no fresh assistant
    // opening is asked for.
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_minicpm5, p);
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nR\n</think>\n\nC");
    // The new output is just "D". The parser also reads the reasoning and the "C" already placed
    // in the generation prompt, so the result is the whole message, with the newline that the
    // prompt put after "R".
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(), expect("R\n", "CD", "[]"));
}

TEST(ChatFormatMiniCpm5, Dispatch) {
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_minicpm5);
    EXPECT_NE(log.text().find("Using specialized template: MiniCPM5\n"), std::string::npos);
}

}   // namespace
