// The MiniMax-M3 handler: nested argument elements rebuilt as JSON by its own mapper, reasoning,
// the fenced response format, grammar and triggers.
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using chat_format_kit::row;

// Tests how nested, prefixed elements become JSON arguments, and how reasoning and fenced answers
// are split from the content. The builders below wrap one another: elements go into an invocation,
// invocations go into a tool call block, and this prefix stands before each of their tags. Two
// templates are used, one plain and one whose generation prompt already opens the reasoning. The
// tests then check the returned fields, grammar and triggers, a continued message and the handler
// lookup.
const std::string NS = "]<]minimax[>[";

// The Jinja comment prints nothing; it just puts the tool call words into the template's source.
// The last line matters to the tests: when a generation prompt is asked for, the rendered text
// ends with an open "<mm:think>", so the model's output begins in the middle of its reasoning.
const char * const THINK_TEMPLATE = "{%- set ns = ']<]minimax[>[' -%}{# <tool_call> <invoke name= #}"
                                    "{%- for m in messages -%}]~b]{{ m.role }}\n{{ m.content }}[e~[\n{% endfor -%}"
                                    "{%- if add_generation_prompt %}]~b]ai\n<mm:think>{% endif %}";

const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "put", "parameters": {"type": "object", "properties": {
     "obj": {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}, "required": ["a"]}},
     "required": ["obj"]}}},
  {"type": "function", "function": {"name": "sum", "parameters": {"type": "object", "properties": {
     "nums": {"type": "array", "items": {"type": "integer"}}}, "required": ["nums"]}}},
  {"type": "function", "function": {"name": "tag", "parameters": {"type": "object", "properties": {
     "v": {"anyOf": [{"type": "string"}, {"type": "number"}]}, "n": {"type": "number"}}, "required": ["v"]}}}
])";

struct templates {
    common_chat_template plain{chat_format_templates::MINIMAX_M3, "", ""};
    common_chat_template think{THINK_TEMPLATE, "", ""};
};

const templates & tmpls() {
    static const templates t;
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// Nests freely, since the inner text may itself be elements: el("obj", el("a", "1")) gives an obj
// element holding an a element, both with the prefix on opening and closing tags.
std::string el(const std::string & name, const std::string & inner) {
    return NS + "<" + name + ">" + inner + NS + "</" + name + ">";
}

// The tool name is an attribute here, unlike the argument names, which are tag names. Several
// invocations are joined with a newline by the caller before they go into one block.
std::string invoke(const std::string & name, const std::string & args) {
    return NS + "<invoke name=\"" + name + "\">\n" + args + "\n" + NS + "</invoke>";
}

std::string block(const std::string & invokes) { return NS + "<tool_call>\n" + invokes + "\n" + NS + "</tool_call>"; }

// Expected message for a single call without reasoning or content; rows that have either write the
// JSON out in full. The arguments are wrapped as a JSON string and dumped, which adds the quotes
// and escapes: {"v":"a"} becomes "{\"v\":\"a\"}".
std::string one_call(const std::string & name, const std::string & args_json) {
    return R"({"reasoning_content":"","content":"","tool_calls":[{"name":")" + name + R"(","arguments":)" +
           common_json(args_json).dump() + "}]}";
}

TEST(ChatFormatMinimaxM3, Table) {
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // The schema steers the rebuilding: a's 1 becomes a number, b's quotes are escaped inside a
    // string, and v's 42 stays a string because its anyOf admits one. Array members come as item
    // elements, with a newline allowed between them, and an empty element gives []. Required
    // members are enforced inside nested objects too, so obj without a is refused. With a schema
    // the answer must be fenced; the fence is removed and the JSON keeps its spacing.
    const std::vector<row> rows = {
        {"object argument", with_tools, block(invoke("put", el("obj", el("a", "1") + el("b", "x \"y\"")))),
         one_call("put", R"({"obj":{"a":1,"b":"x \"y\""}})")},
        {"object argument without its optional member", with_tools, block(invoke("put", el("obj", el("a", "7")))),
         one_call("put", R"({"obj":{"a":7}})")},
        {"object argument missing its required member", with_tools, block(invoke("put", el("obj", el("b", "x")))),
         ""},
        {"array of two integers", with_tools,
         block(invoke("sum", el("nums", el("item", "1") + "\n" + el("item", "22")))),
         one_call("sum", R"({"nums":[1,22]})")},
        {"array of none", with_tools, block(invoke("sum", el("nums", ""))), one_call("sum", R"({"nums":[]})")},
        {"array item that is not an integer", with_tools, block(invoke("sum", el("nums", el("item", "x")))), ""},
        {"string or number stays a string", with_tools, block(invoke("tag", el("v", "42") + "\n" + el("n", "2.5"))),
         one_call("tag", R"({"v":"42","n":2.5})")},
        {"content then parallel calls", with_tools,
         "Sure." + block(invoke("tag", el("v", "a")) + "\n" + invoke("sum", el("nums", ""))),
         R"({"reasoning_content":"","content":"Sure.","tool_calls":[{"name":"tag","arguments":"{\"v\":\"a\"}"},)"
         R"({"name":"sum","arguments":"{\"nums\":[]}"}]})"},
        {"parallel off",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         block(invoke("tag", el("v", "a")) + "\n" + invoke("tag", el("v", "b"))), ""},
        {"no call under auto", with_tools, "Just text.",
         R"({"reasoning_content":"","content":"Just text.","tool_calls":[]})"},
        {"no call under required", required, "Just text.", ""},
        {"required", required, block(invoke("tag", el("v", "a"))), one_call("tag", R"({"v":"a"})")},
        {"reasoning off keeps the block in the content",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<mm:think>x</mm:think>Hi", R"({"reasoning_content":"","content":"<mm:think>x</mm:think>Hi","tool_calls":[]})"},
        {"reasoning block", nullptr, "<mm:think>\nx</mm:think>Hi",
         R"({"reasoning_content":"x","content":"Hi","tool_calls":[]})"},
        {"has schema: an empty object counts",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.json_schema = common_json::object();
         },
         "```json\n{\"k\": [1]}\n```", R"({"reasoning_content":"","content":"{\"k\": [1]}","tool_calls":[]})"},
        {"has schema: the fence is required",
         [](common_chat_render_params & p) { p.json_schema = common_json::object(); }, "{\"k\": 1}", ""},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().plain, common_chat_params_init_minimax_m3, r);
    }
}

common_chat_params apply(const common_chat_template & t,
                         const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = chat_format_kit::base_params();
    // Passing nullptr gives an empty std::function, and calling that would throw, so the check
    // lets a test ask for the unchanged base parameters.
    if (setup) {
        setup(p);
    }
    return chat_format_kit::apply(t, common_chat_params_init_minimax_m3, p);
}

TEST(ChatFormatMinimaxM3, FieldsAndGrammar) {
    const common_chat_params out = apply(tmpls().plain, with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_MINIMAX_M3);
    // Pins the number behind the enum name as well, so renumbering the formats fails here.
    EXPECT_EQ(out.format, 4);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<mm:think>");
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"</mm:think>"}));
    EXPECT_EQ(out.preserved_tokens,
              (std::vector<std::string>{NS, "<tool_call>", "</tool_call>", "<mm:think>", "</mm:think>"}));
    // Order counts, as the loop compares index by index. The developer and system markers share
    // role 1, so a role can own more than one marker.
    const std::vector<std::pair<int, std::string>> markers = {
        {2, "]~b]ai"}, {3, "]~b]user"}, {4, "]~b]tool"}, {1, "]~b]developer"}, {1, "]~b]system"}};
    ASSERT_EQ(out.role_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(out.role_markers[i].role, markers[i].first);
        EXPECT_EQ(out.role_markers[i].text, markers[i].second);
    }
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_EQ(out.grammar_triggers[0].value, NS + "<tool_call>");
    // Type errors inside nested elements are caught by the grammar as well as by the parser, which
    // refuses this same call in the table.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, block(invoke("sum", el("nums", el("item", "x"))))));

    const common_chat_params schema =
        apply(tmpls().plain, [](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    EXPECT_FALSE(schema.grammar_lazy);
    // The tool call word is still listed although no tools were given, but the grammar is not
    // lazy, so it does not wait for that word.
    EXPECT_EQ(schema.grammar_triggers.size(), 1u);
    EXPECT_TRUE(chat_format_kit::grammar_accepts(schema, "```json\n{\"k\": 1}\n```"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(schema, "{\"k\": 1}"));

    const common_chat_params required = apply(tmpls().plain, [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_TRUE(apply(tmpls().plain, nullptr).grammar.empty());
}

TEST(ChatFormatMinimaxM3, OpenThinkTagInGenerationPrompt) {
    const common_chat_params out = apply(tmpls().think, with_tools);
    EXPECT_EQ(out.generation_prompt, "]~b]ai\n<mm:think>");
    // No opening tag appears in the model's text because the prompt has already written it. The
    // parser must still take "plan" as reasoning up to the closing tag.
    chat_format_kit::run_row(
        tmpls().think, common_chat_params_init_minimax_m3,
        {"reasoning opened by the prompt", with_tools, "plan</mm:think>Ok" + block(invoke("tag", el("v", "a"))),
         R"({"reasoning_content":"plan","content":"Ok","tool_calls":[{"name":"tag","arguments":"{\"v\":\"a\"}"}]})"});
    // The template opens the reasoning regardless of the setting, so the closing tag still
    // arrives. The text before it must then land in neither the reasoning nor the content.
    chat_format_kit::run_row(tmpls().think, common_chat_params_init_minimax_m3,
                             {"thinking disabled drops the text",
                              [](common_chat_render_params & p) { p.enable_thinking = false; }, "plan</mm:think>Ok",
                              R"({"reasoning_content":"","content":"Ok","tool_calls":[]})"});
}

TEST(ChatFormatMinimaxM3, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    const common_chat_params out = chat_format_kit::apply(tmpls().plain, common_chat_params_init_minimax_m3, p);
    // This handler adds no newline around the reasoning, so "R" comes back unchanged, and the new
    // "D" is joined to the "C" that the prompt already holds.
    EXPECT_EQ(out.generation_prompt, "]~b]ai\n<mm:think>R</mm:think>C");
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(),
              R"({"reasoning_content":"R","content":"CD","tool_calls":[]})");
}

TEST(ChatFormatMinimaxM3, Dispatch) {
    // Opened first, so that the message written during detection is there to be searched.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpls().plain.source), &common_chat_params_init_minimax_m3);
    EXPECT_NE(log.text().find("Using specialized template: MiniMax-M3\n"), std::string::npos);
}

}   // namespace
