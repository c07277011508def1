// The LFM2 and LFM2.5 handler: the tool-list flag, reasoning rendered as "thinking", bracketed
// call lists, grammar and triggers, and the detection order around it.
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

// The main template without any "<think>": no reasoning is split off.
const char * const NO_THINK_TEMPLATE =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{# <|tool_list_start|><|tool_list_end|> #}{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// get_weather requires only city and leaves days optional, while ping declares no parameters at
// all. The tests lean on this: get_weather(days=3) breaks the required rule, and ping() has to
// read as an empty argument object.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "ping"}}
])";

// The handler looks at the template text as well as the parameters, so the two members give
// different results for the same reply.
struct templates {
    common_chat_template main{chat_format_templates::LFM2, "", ""};
    common_chat_template no_think{NO_THINK_TEMPLATE, "", ""};
};

// The function-local static is built on the first call and then shared by the tests, which see it
// only through a const reference.
const templates & tmpls() {
    static const templates t;
    return t;
}

// Fixes the flag to true, which gives the handler the two-argument shape that the kit's apply and
// run_row take. With this flag the preserved tokens also hold the two tool-list markers.
common_chat_params lfm2(const common_chat_template & t, const common_chat_render_params & p) {
    return common_chat_params_init_lfm2(t, p, true);
}

common_chat_params lfm2_5(const common_chat_template & t, const common_chat_render_params & p) {
    return common_chat_params_init_lfm2(t, p, false);
}

// Sets the tools and leaves the tool choice as base_params made it. The signature is that of a
// setup, so it can stand in a row directly or be called first inside a larger lambda.
void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// The caller supplies the square brackets as part of the list, so calls("[ping()]") gives
// <|tool_call_start|>[ping()]<|tool_call_end|>.
std::string calls(const std::string & list) { return "<|tool_call_start|>" + list + "<|tool_call_end|>"; }

TEST(ChatFormatLfm2, Table) {
    // Under this choice a reply has to contain a call: "Just text." fails here, though with_tools
    // alone reads it as content.
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // Each row holds a name, a change to the base parameters (nullptr for none), the model's reply
    // and the expected message. An empty expected string marks a reply that must not parse, which
    // differs from a parsed message with empty content, written expect_joined("", "", ...).
    const std::vector<row> rows = {
        {"reasoning then content", nullptr, "<think>plan</think>Hello", expect_joined("plan", "Hello")},
        {"reasoning off keeps the block in the content",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<think>plan</think>Hello", expect_joined("", "<think>plan</think>Hello")},
        {"content then a call", with_tools,
         "<think>p</think>Let me check." + calls("[get_weather(city=\"Paris\", days=3)]"),
         expect_joined("p", "Let me check.", tool("get_weather", R"({"city":"Paris","days":3})"))},
        {"single-quoted string", with_tools, calls("[get_weather(city='Rome')]"),
         expect_joined("", "", tool("get_weather", R"({"city":"Rome"})"))},
        {"a call without arguments", with_tools, calls("[ping()]"), expect_joined("", "", tool("ping", "{}"))},
        {"parallel calls", with_tools, calls("[ping(), get_weather(city=\"a\")]"),
         expect_joined("", "", tool("ping", "{}") + "," + tool("get_weather", R"({"city":"a"})"))},
        {"two calls fail with parallel off",
         [](common_chat_render_params & p) {
             // With parallel calls off, a second call makes the whole reply fail; it is not
             // dropped while the first one is kept.
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         calls("[ping(), ping()]"), ""},
        {"nothing after the calls", with_tools, calls("[ping()]") + "tail", ""},
        {"no call under auto", with_tools, "Just text.", expect_joined("", "Just text.")},
        {"no call under required", required, "Just text.", ""},
        {"required", required, calls("[ping()]"), expect_joined("", "", tool("ping", "{}"))},
        {"tools with a schema keep the tool branch",
         [](common_chat_render_params & p) {
             // "Sure." is no integer, so this reply could not be read by the schema. It still
             // parses as content plus a call, which shows that tools win when both are set.
             with_tools(p);
             p.json_schema = common_json::parse(R"({"type": "integer"})");
         },
         "Sure." + calls("[ping()]"), expect_joined("", "Sure.", tool("ping", "{}"))},
        {"an empty schema object counts", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<think>p</think>{\"a\": [1]}", expect_joined("p", "{\"a\": [1]}")},
        {"a schema needs a JSON value", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "not json", ""},
    };
    // The rows run with the flag set to true only. BothFlagsGiveTheSameResultButTokens compares
    // the parsers for the other value, so the table need not be run twice.
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().main, lfm2, r);
    }
    // The reply is that of the first row, but here the whole text becomes content. Splitting off
    // reasoning depends on the template containing "<think>", not on the reply.
    chat_format_kit::run_row(tmpls().no_think, lfm2,
                             {"no <think> in the template", nullptr, "<think>plan</think>Hello",
                              expect_joined("", "<think>plan</think>Hello")});
}

// What the grammar lets the model write is read, and holds to the tools: a declared name, every
// required argument once, values of their types; what the parser reads beyond that stays readable.
TEST(ChatFormatLfm2, GrammarHoldsCallsToTheTools) {
    // The verdict of the grammar and the calls that are read are kept apart because the grammar is
    // the stricter of the two: a row may be refused by one and still be read by the other.
    struct grammar_row {
        std::string name;
        std::string output;
        bool accepted;       // by the grammar
        std::string calls;   // the calls read, "" when the reply does not parse as one
    };
    // Only the first row is accepted by the grammar, yet all five are read. For example,
    // get_weather(days=3) lacks city, so the grammar refuses it, while the parser returns
    // {"days":3}. In the last row '3' stays the string "3" and is not turned into the integer that
    // days asks for.
    const std::vector<grammar_row> rows = {
        {"the arguments of the parameters", calls("[get_weather(days=3, city='Rome')]"), true,
         tool("get_weather", R"({"days":3,"city":"Rome"})")},
        {"an undeclared tool is read but never offered", calls("[other(k=1)]"), false, tool("other", R"({"k":1})")},
        // the undeclared-call rule reads a declared name with any arguments
        {"a required argument left out", calls("[get_weather(days=3)]"), false, tool("get_weather", R"({"days":3})")},
        {"a required argument given twice", calls("[get_weather(city='a', city='b')]"), false,
         tool("get_weather", R"({"city":"a","city":"b"})")},
        {"an integer written as a string is read", calls("[get_weather(city='a', days='3')]"), false,
         tool("get_weather", R"({"city":"a","days":"3"})")},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        common_chat_render_params p = chat_format_kit::base_params();
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        const common_chat_params out = chat_format_kit::apply(tmpls().main, lfm2, p);
        // The grammar and the parser come from the same params and get the same text, so a
        // difference between them is due to their rules and not to the setup.
        EXPECT_EQ(chat_format_kit::grammar_accepts(out, r.output), r.accepted);
        // The expected text is parsed and dumped again, so both sides are compared in the same
        // serialised form.
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, r.output, false)).dump(),
                  common_json::parse(expect_joined("", "", r.calls)).dump());
    }
}

TEST(ChatFormatLfm2, BothFlagsGiveTheSameResultButTokens) {
    // The setups cover no tools, tools under the default choice, required tools and a schema. The
    // nullptr entry becomes an empty std::function, and calling that would throw, hence the check
    // in the loop.
    const std::vector<std::function<void(common_chat_render_params &)>> setups = {
        nullptr,
        with_tools,
        [](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        },
        [](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type": "string"})"); },
    };
    for (size_t i = 0; i < setups.size(); ++i) {
        common_chat_render_params p = chat_format_kit::base_params();
        if (setups[i]) {
            setups[i](p);
        }
        // Both handlers get the same p, so the flag is the only thing that can make a and b
        // differ.
        const common_chat_params a = chat_format_kit::apply(tmpls().main, lfm2, p);
        const common_chat_params b = chat_format_kit::apply(tmpls().main, lfm2_5, p);
        EXPECT_EQ(a.prompt.str(), b.prompt.str()) << i;
        EXPECT_EQ(a.generation_prompt, b.generation_prompt) << i;
        // The parsers are compared through their text dump from the root rule, which covers their
        // structure without running any reply.
        EXPECT_EQ(a.parser.dump(a.parser.root), b.parser.dump(b.parser.root)) << i;
        EXPECT_EQ(a.grammar, b.grammar) << i;
        EXPECT_EQ(a.grammar_lazy, b.grammar_lazy) << i;
        // The lists are the same for each setup, even without tools. Vector equality also fixes
        // the order: the four shared tokens come first and the tool-list markers are appended.
        EXPECT_EQ(a.preserved_tokens,
                  (std::vector<std::string>{"<|tool_call_start|>", "<|tool_call_end|>", "<think>", "</think>",
                                            "<|tool_list_start|>", "<|tool_list_end|>"}));
        EXPECT_EQ(b.preserved_tokens,
                  (std::vector<std::string>{"<|tool_call_start|>", "<|tool_call_end|>", "<think>", "</think>"}));
    }
}

// Ties the kit's apply_setup to the main template and the true flag. A nullptr setup is allowed
// and leaves the base parameters as they are.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpls().main, lfm2, setup);
}

TEST(ChatFormatLfm2, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<think>");
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"</think>"}));
    EXPECT_TRUE(out.role_markers.empty());
    EXPECT_TRUE(out.additional_stops.empty());
    EXPECT_TRUE(out.grammar_lazy);
    // ASSERT ends the test here on a wrong count, so the index below cannot run past the vector.
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_EQ(out.grammar_triggers[0].value, "<|tool_call_start|>");
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, calls("[get_weather(city=\"a\", days=3)]")));
    // A string value needs quotes, so the bare word Paris is refused where "a" in the line before
    // passes.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, calls("[get_weather(city=Paris)]")));

    const common_chat_params both = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.json_schema = common_json::parse(R"({"type": "integer"})");
    });
    // Adding a schema switches the lazy mode off, but the trigger stays listed. A trigger list
    // that is not empty therefore does not tell whether the grammar is lazy.
    EXPECT_FALSE(both.grammar_lazy);
    ASSERT_EQ(both.grammar_triggers.size(), 1u);
    EXPECT_EQ(both.grammar_triggers[0].value, "<|tool_call_start|>");

    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    // Choice none drops the grammar and the triggers although tools are set, and without tools or
    // a schema the grammar is empty too.
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());
    EXPECT_TRUE(apply(nullptr).grammar.empty());
}

TEST(ChatFormatLfm2, ReasoningRenderedAsThinking) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The assistant turn stands between two user turns, so the check looks at rendered history and
    // not at the generation prompt.
    p.messages = common_json::parse(R"([{"role": "user", "content": "Hi"},
        {"role": "assistant", "content": "Yo", "reasoning_content": "abc"}, {"role": "user", "content": "Again"}])");
    const common_chat_params out = chat_format_kit::apply(tmpls().main, lfm2, p);
    EXPECT_NE(out.prompt.str().find("<|im_start|>assistant\n<think>abc</think>Yo<|im_end|>"), std::string::npos)
        << out.prompt.str();
}

TEST(ChatFormatLfm2, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    p.continue_message.role = "assistant";
    // The content is set while the reasoning is being continued, yet the generation prompt stops
    // right after <think>: "C" must not be written before the reasoning has ended.
    p.continue_message.content = "C";
    const common_chat_params reasoning = chat_format_kit::apply(tmpls().main, lfm2, p);
    EXPECT_EQ(reasoning.generation_prompt, "<|im_start|>assistant\n<think>");
    // p is reused, so the content "C" is still there when the reasoning "R" is added. Both are now
    // written, with the think block closed between them.
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.reasoning_content = "R";
    const common_chat_params content = chat_format_kit::apply(tmpls().main, lfm2, p);
    EXPECT_EQ(content.generation_prompt, "<|im_start|>assistant\n<think>R</think>C");
    // Only "D" is passed in, but the message holds "R" and "CD": the parser also reads the stored
    // text at the end of the generation prompt.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(content, "D", false)).dump(),
              expect_joined("R", "CD"));
}

TEST(ChatFormatLfm2, DetectionAndOrder) {
    {
        // The log is set up before detection so that it is in place for the message checked below.
        // Each block has its own, which keeps the two messages apart.
        tarn_test::common_log_file log(5);
        const common_chat_format_handler h = common_chat_detect_format_handler(tmpls().main.source);
        ASSERT_NE(h, nullptr);
        // The number of preserved tokens tells which flag the handler carries: six for true, four
        // for false.
        EXPECT_EQ(h(tmpls().main, chat_format_kit::base_params()).preserved_tokens.size(), 6u);
        // The newline belongs to the check, since without it the text would also match the message
        // for LFM2.5.
        EXPECT_NE(log.text().find("Using specialized template: LFM2\n"), std::string::npos);
    }
    {
        const std::string source = "List of tools: [";
        tarn_test::common_log_file log(5);
        const common_chat_format_handler h = common_chat_detect_format_handler(source);
        ASSERT_NE(h, nullptr);
        // The handler runs on the main template, which itself is detected as LFM2, and still gives
        // four tokens. The flag was fixed by the detected source and is not worked out again from
        // the template.
        EXPECT_EQ(h(tmpls().main, chat_format_kit::base_params()).preserved_tokens.size(), 4u);
        EXPECT_NE(log.text().find("Using specialized template: LFM2.5\n"), std::string::npos);
    }
    EXPECT_TRUE(common_chat_template_is_lfm2(tmpls().main.source));
    const std::string ling = "<role>ASSISTANT</role><arg_key>";
    const std::string cohere = "<|START_TEXT|><|START_ACTION|>";
    const std::string lfm = "<|tool_list_start|><|tool_list_end|>";
    struct test_case {
        std::string source;
        common_chat_specialized_format format;
    };
    // The first sources mix the markers of several formats, and the expected values give the
    // order: Ling 3, Cohere, LFM2, LFM2.5. With a start marker but no end marker, LFM2 does not
    // match, and "List of tools: [" no longer counts as LFM2.5 either. One marker of the Ling or
    // Cohere pair is not enough.
    const std::vector<test_case> cases = {
        {ling + cohere + lfm, COMMON_CHAT_SPECIALIZED_LING_3},
        {cohere + lfm + "List of tools: [", COMMON_CHAT_SPECIALIZED_COHERE2_MOE},
        {lfm + "List of tools: [", COMMON_CHAT_SPECIALIZED_LFM2},
        {"List of tools: [", COMMON_CHAT_SPECIALIZED_LFM2_5},
        // the start marker alone is neither
        {"<|tool_list_start|>List of tools: [", COMMON_CHAT_SPECIALIZED_NONE},
        {"<|tool_list_start|>", COMMON_CHAT_SPECIALIZED_NONE},
        {"<role>ASSISTANT</role>", COMMON_CHAT_SPECIALIZED_NONE},
        {"<|START_TEXT|>", COMMON_CHAT_SPECIALIZED_NONE},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_chat_detect_specialized_format(c.source), c.format) << c.source;
    }
}

}   // namespace
