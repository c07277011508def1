// The Ling 3.0 handler: role elements, an open thinking block in the generation prompt, typed
// key/value arguments, grammar, triggers and stops.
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

// The main template with `opening` written after the assistant role of the generation prompt.
std::string opened_with(const std::string & opening) {
    std::string source = chat_format_templates::LING_3;
    // The last {% endif %} is taken as the end of the generation prompt block, so the opening
    // lands inside that block. If the template had none, rfind would give npos and insert would
    // throw std::out_of_range.
    source.insert(source.rfind("{% endif %}"), opening);
    return source;
}

// The tools differ in the types they test: get_weather mixes string and integer and has an
// optional unit, count takes one integer, tag takes a string or an integer, and ping has no
// parameters.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}, "days": {"type": "integer"}, "unit": {"type": "string"}},
     "required": ["city", "days"]}}},
  {"type": "function", "function": {"name": "count", "parameters": {"type": "object",
     "properties": {"n": {"type": "integer"}}, "required": ["n"]}}},
  {"type": "function", "function": {"name": "tag", "parameters": {"type": "object",
     "properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}]}}, "required": ["v"]}}},
  {"type": "function", "function": {"name": "ping"}}
])";

// The three templates differ only in how the generation prompt ends: no think block, an open one,
// or one that is already closed.
struct templates {
    common_chat_template plain{chat_format_templates::LING_3, "", ""};
    common_chat_template open{opened_with("<think>"), "", ""};
    common_chat_template closed{opened_with("<think></think>"), "", ""};
};

// Built once on first use and shared read-only, so the templates are not parsed again for each
// row.
const templates & tmpls() {
    static const templates t;
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// The value is written raw, without quotes or escaping. Whether 7 becomes a number or text is thus
// decided by the schema of the parameter and not by the reply.
std::string arg(const std::string & name, const std::string & value) {
    return "<arg_key>" + name + "</arg_key><arg_value>" + value + "</arg_value>";
}

// The newlines stay even without arguments: call("ping", "") gives the name, an empty line and the
// closing tag, and must still read as {}.
std::string call(const std::string & name, const std::string & args) {
    return "<tool_call>" + name + "\n" + args + "\n</tool_call>";
}

TEST(ChatFormatLing3, Table) {
    // Makes a call mandatory. The rows with a missing or mistyped argument use it, and there the
    // whole reply fails to parse.
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // An empty expected string means that the reply must not parse. The typed rows show how a
    // value is read: 7 is the number 7 for n, the text "7" for city and the number 7 for v, where
    // the integer wins over the string, while 7a can only be text. Arguments may come in any order
    // with or without a newline between them, and an optional one given twice is kept twice.
    const std::vector<row> rows = {
        {"reasoning then content", nullptr, "<think>plan</think>Answer<|role_end|>", expect_joined("plan", "Answer")},
        {"a reply without a closing tag is reasoning", nullptr, "still thinking", expect_joined("still thinking", "")},
        {"content then a call", with_tools, "<think>plan</think>Sure." + call("count", arg("n", "7")) + "<|role_end|>",
         expect_joined("plan", "Sure.", tool("count", R"({"n":7})"))},
        {"integer property reads a number", with_tools, "<think></think>" + call("count", arg("n", "7")),
         expect_joined("", "", tool("count", R"({"n":7})"))},
        {"string property keeps 7 as text", with_tools,
         "<think></think>" + call("get_weather", arg("city", "7") + "\n" + arg("days", "1")),
         expect_joined("", "", tool("get_weather", R"({"city":"7","days":1})"))},
        {"string or integer: 7 is a number", with_tools, "<think></think>" + call("tag", arg("v", "7")),
         expect_joined("", "", tool("tag", R"({"v":7})"))},
        {"string or integer: 7a is a string", with_tools, "<think></think>" + call("tag", arg("v", "7a")),
         expect_joined("", "", tool("tag", R"({"v":"7a"})"))},
        {"required arguments in the other order, an optional one twice", with_tools,
         "<think></think>" +
             call("get_weather", arg("days", "3") + "\n" + arg("city", "Paris") + arg("unit", "C") + arg("unit", "F")),
         expect_joined("", "", tool("get_weather", R"({"days":3,"city":"Paris","unit":"C","unit":"F"})"))},
        {"a missing required argument", required, "<think></think>" + call("get_weather", arg("city", "Paris")), ""},
        {"an integer property given text", required, "<think></think>" + call("count", arg("n", "many")), ""},
        {"a tool without parameters", with_tools, "<think></think>" + call("ping", ""),
         expect_joined("", "", tool("ping", "{}"))},
        {"parallel calls", with_tools,
         "<think></think>" + call("count", arg("n", "1")) + "\n" + call("tag", arg("v", "x")) + "<|role_end|>",
         expect_joined("", "", tool("count", R"({"n":1})") + "," + tool("tag", R"({"v":"x"})"))},
        {"no call under auto", with_tools, "<think>p</think>Just text.", expect_joined("p", "Just text.")},
        {"no call under required", required, "<think>p</think>Just text.", ""},
        {"required", required, "<think>p</think>" + call("count", arg("n", "2")),
         expect_joined("p", "", tool("count", R"({"n":2})"))},
        {"tool choice none reads text only",
         [](common_chat_render_params & p) {
             // The tools are set, but with choice none the call markup is not interpreted and ends
             // up word for word in the content.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         "<think>p</think>" + call("count", arg("n", "2")), expect_joined("p", call("count", arg("n", "2")))},
        {"has schema: the thinking block and the value",
         [](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "object"})"); },
         "<think>p</think>\n{\"a\": 1}", expect_joined("p", "{\"a\": 1}")},
        {"has schema: the closing tag is required",
         [](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "object"})"); },
         "<think>p{\"a\": 1}", ""},
    };
    // All rows use the plain template, so the replies have to bring their own think block where
    // they need one.
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().plain, common_chat_params_init_ling3, r);
    }
}

// The open and closed cases get the same reply, "plan" and a call. Only the generation prompt
// differs, and it decides whether "plan" is reasoning or content.
TEST(ChatFormatLing3, ThinkingOpenInTheGenerationPrompt) {
    // open: a call ends the reasoning
    chat_format_kit::run_row(tmpls().open, common_chat_params_init_ling3,
                             {"open", with_tools, "plan" + call("count", arg("n", "7")),
                              expect_joined("plan", "", tool("count", R"({"n":7})"))});
    // closed in the prompt: the text before the call is content
    chat_format_kit::run_row(tmpls().closed, common_chat_params_init_ling3,
                             {"closed", with_tools, "plan" + call("count", arg("n", "7")),
                              expect_joined("", "plan", tool("count", R"({"n":7})"))});
    // not opened by the prompt: a call inside a think block stays reasoning
    const std::string inside = call("count", arg("n", "7"));
    // The call markup becomes part of the reasoning text and no tool call is returned, because
    // here only </think> ends the block.
    chat_format_kit::run_row(tmpls().plain, common_chat_params_init_ling3,
                             {"inside a block", with_tools, "<think>plan" + inside + "</think>Done",
                              expect_joined("plan" + inside, "Done")});
}

// Tools are set so that a call in the continued reply can be read. Both message fields are filled
// whatever the mode, so a caller passes an empty string for the part it does not need.
common_chat_render_params continued(common_chat_continue_final mode, const std::string & reasoning,
                                    const std::string & content) {
    common_chat_render_params p = chat_format_kit::base_params();
    with_tools(p);
    p.continue_final = mode;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = reasoning;
    p.continue_message.content = content;
    return p;
}

TEST(ChatFormatLing3, Continuation) {
    // reasoning continued: thinking counts as open, so a call ends it
    const common_chat_params reasoning = chat_format_kit::apply(
        tmpls().plain, common_chat_params_init_ling3, continued(COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, "a", ""));
    // The think block is left open after the stored "a", so that the model goes on in the middle
    // of the reasoning.
    EXPECT_EQ(reasoning.generation_prompt, "<role>ASSISTANT</role>\n<think>a");
    // The full prompt has to end with exactly the generation prompt, since the parser reads that
    // text together with the reply.
    EXPECT_EQ(reasoning.prompt.str().substr(reasoning.prompt.str().size() - reasoning.generation_prompt.size()),
              reasoning.generation_prompt);
    // The stored "a" and the new "b" come back as one reasoning text, "ab": the two adjacent
    // literals below are joined by the compiler.
    EXPECT_EQ(
        chat_format_kit::message_json(chat_format_kit::parse(reasoning, "b" + call("count", arg("n", "1")), false))
            .dump(),
        expect_joined("a"
                      "b",
                      "", tool("count", R"({"n":1})")));

    // content continued: not open, so a call marker inside the stored reasoning stays there
    const common_chat_params content =
        chat_format_kit::apply(tmpls().plain, common_chat_params_init_ling3,
                               continued(COMMON_CHAT_CONTINUE_FINAL_CONTENT, "a<tool_call>b", "C"));
    // Here the block is closed before the content, which leaves the stored <tool_call> between the
    // two think tags.
    EXPECT_EQ(content.generation_prompt, "<role>ASSISTANT</role>\n<think>a<tool_call>b</think>C");
    // The marker survives in the reasoning, and the stored "C" joins the reply "D" as "CD".
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(content, "D", false)).dump(),
              expect_joined("a<tool_call>b", "CD"));
    // the same stored reasoning continued as reasoning is cut at the marker
    const common_chat_params open =
        chat_format_kit::apply(tmpls().plain, common_chat_params_init_ling3,
                               continued(COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, "a<tool_call>b", ""));
    // Only the reasoning is compared. Of the stored "a<tool_call>b" just "a" is left, as thinking
    // is open in this mode and the marker ends it even when it comes from the prompt and not from
    // the reply.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(open, "</think>D", false))["reasoning_content"],
              "a");
}

// Ties apply_setup to the plain template, so the fields below are those of a prompt that does not
// open a think block.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpls().plain, common_chat_params_init_ling3, setup);
}

TEST(ChatFormatLing3, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<think>");
    // <tool_call> is listed as a second end tag because a call may end open reasoning without a
    // </think> before it.
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"</think>", "<tool_call>"}));
    EXPECT_EQ(out.preserved_tokens,
              (std::vector<std::string>{"<think>", "</think>", "<tool_call>", "</tool_call>", "<arg_key>", "</arg_key>",
                                        "<arg_value>", "</arg_value>", "<|role_end|>"}));
    // The end marker is both a stop and a preserved token. Replies in the table may carry it at
    // their end, and it does not show up in the message.
    EXPECT_EQ(out.additional_stops, (std::vector<std::string>{"<|role_end|>"}));
    // The markers are compared by position, so their order counts as well: assistant, human,
    // observation, system.
    const std::vector<std::pair<int, std::string>> markers = {{2, "<role>ASSISTANT</role>"},
                                                              {3, "<role>HUMAN</role>"},
                                                              {4, "<role>OBSERVATION</role>"},
                                                              {1, "<role>SYSTEM</role>"}};
    // A wrong count ends the test here, before the loop could index past the end of role_markers.
    ASSERT_EQ(out.role_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(out.role_markers[i].role, markers[i].first);
        EXPECT_EQ(out.role_markers[i].text, markers[i].second);
    }
    // With the default tool choice the grammar is lazy and waits for its trigger. The replies
    // checked below therefore begin directly with <tool_call>, without a think block.
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_EQ(out.grammar_triggers[0].value, "<tool_call>");
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    // the grammar holds integer arguments to numbers and lets mixed ones through as text
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, call("count", arg("n", "x"))));
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, call("tag", arg("v", "x y"))));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A required call makes the grammar active from the start, but the trigger remains in the
    // list, so look at grammar_lazy and not at the triggers to tell the two modes apart.
    EXPECT_FALSE(required.grammar_lazy);
    ASSERT_EQ(required.grammar_triggers.size(), 1u);
    EXPECT_EQ(required.grammar_triggers[0].value, "<tool_call>");
    // The grammar now covers the think block too. That part is well formed here, and the reply is
    // refused because text follows where a call is due.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(required, "<think></think>text"));

    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    // Choice none gives neither grammar nor triggers, which fits the table row that reads call
    // markup as plain content.
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());
}

// An empty schema object is treated as no schema here, unlike in the LFM2 handler, where it
// already asks for a JSON value.
TEST(ChatFormatLing3, HasSchemaNeedsOneMember) {
    const common_chat_params empty =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    EXPECT_TRUE(empty.grammar.empty());
    // "plain" is not JSON, so the fact that it parses as content shows that the schema branch was
    // not taken.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(empty, "<think></think>plain", false)).dump(),
              expect_joined("", "plain"));
    const common_chat_params one =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "integer"})"); });
    EXPECT_FALSE(one.grammar.empty());
    EXPECT_FALSE(one.grammar_lazy);
    // The grammar takes in the think block and the space before the value, not just the value
    // itself. With the integer schema 12 passes, and the quoted "a" on the next line does not.
    EXPECT_TRUE(chat_format_kit::grammar_accepts(one, "<think>x</think> 12"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(one, "<think>x</think> \"a\""));
}

TEST(ChatFormatLing3, Dispatch) {
    // The log is set up before detection so that it is in place for the message checked further
    // down.
    tarn_test::common_log_file log(5);
    EXPECT_NE(common_chat_detect_format_handler(tmpls().plain.source), nullptr);
    EXPECT_EQ(common_chat_detect_specialized_format(tmpls().plain.source), COMMON_CHAT_SPECIALIZED_LING_3);
    EXPECT_NE(log.text().find("Using specialized template: Ling 3.0 (Bailing V3)\n"), std::string::npos);
    // The lookup has to return the handler function itself, so the pointers are compared and no
    // template is rendered.
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_LING_3), &common_chat_params_init_ling3);
}

}   // namespace
