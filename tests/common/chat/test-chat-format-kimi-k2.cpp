// The Kimi K2 Thinking handler: call ids kept whole, optional section and end markers,
// reasoning cut short by a call, and a grammar for tools or a response schema.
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
using chat_format_kit::with_schema;

// A call to get_weather needs the string city, while get_time declares no parameters and so takes
// {}. The table leans on both: the two-call row pairs them, and get_wether matches neither name.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "get_time"}}])";

// The static local is built on the first call and then shared by the tests of this file, so the
// reference stays valid until the program ends.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::KIMI_K2_THINKING, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_kimi_k2_thinking, setup);
}

// The call is left without its end marker so that a row can add <|tool_call_end|>, a section end
// or nothing. In the expected JSON the space after "city": is kept, because the arguments come
// back as the text the model wrote and not in a compact form.
const std::string CALL = "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Paris\"}";
const std::string CALL_JSON = R"([{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}])";

TEST(ChatFormatKimiK2, Table) {
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // The two-call row passes with with_tools alone, so switching this flag off is what makes the
    // same output fail in the serial row.
    auto serial = [](common_chat_render_params & p) {
        with_tools(p);
        p.parallel_tool_calls = false;
    };
    const std::string sectioned = "<|tool_calls_section_begin|>" + CALL + "<|tool_call_end|><|tool_calls_section_end|>";
    // A row holds its name, a setup that may be null, the model output and the expected message;
    // an empty expectation means the output must not parse. The id needs digits after the colon,
    // so get_weather: is refused where get_weather:0 is read. Open reasoning ends where a call
    // begins: <think>Plan followed by CALL gives the reasoning "Plan" and one call.
    const std::vector<row> rows = {
        {"reasoning and answer", nullptr, "<think>Hmm.</think>Hello", expect("Hmm.", "Hello", "[]")},
        {"reasoning none keeps the block",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<think>Hmm.</think>Hello", expect("", "<think>Hmm.</think>Hello", "[]")},
        {"sectioned call with end marker", with_tools, "<think>R</think>Checking." + sectioned,
         expect("R", "Checking.", CALL_JSON)},
        {"no end marker", with_tools, "<|tool_calls_section_begin|>" + CALL + "<|tool_calls_section_end|>",
         expect("", "", CALL_JSON)},
        {"no section markers", with_tools, CALL + "<|tool_call_end|>", expect("", "", CALL_JSON)},
        {"bare call", with_tools, CALL, expect("", "", CALL_JSON)},
        {"reasoning cut by a call", with_tools, "<think>Plan" + CALL, expect("Plan", "", CALL_JSON)},
        {"id without digits", with_tools,
         "<|tool_call_begin|>functions.get_weather:<|tool_call_argument_begin|>{\"city\": \"P\"}", ""},
        {"unknown name", with_tools, "<|tool_call_begin|>functions.get_wether:1<|tool_call_argument_begin|>{}", ""},
        {"two calls", with_tools,
         CALL + "<|tool_call_end|><|tool_call_begin|>functions.get_time:1<|tool_call_argument_begin|>{}",
         expect("", "", R"([{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"},
                            {"name":"get_time","arguments":"{}"}])")},
        {"second call refused when serial", serial,
         CALL + "<|tool_call_end|><|tool_call_begin|>functions.get_time:1<|tool_call_argument_begin|>{}", ""},
        {"required refuses content first", required, "Let me see." + CALL, ""},
        {"required: the call alone", required, CALL, expect("", "", CALL_JSON)},
        {"required without a call", required, "Sunny", ""},
        {"schema: reasoning then the value", with_schema, "<think>Hmm.</think>\n{\"a\": 1}",
         expect("Hmm.", "{\"a\": 1}", "[]")},
        {"schema: the value alone", with_schema, "{\"a\": 1}", expect("", "{\"a\": 1}", "[]")},
        {"schema: text does not parse", with_schema, "<think>Hmm.</think>Sunny", ""},
        {"schema: reasoning must be closed", with_schema, "<think>Hmm.{\"a\": 1}", ""},
        {"schema beside tools: no call",
         [&](common_chat_render_params & p) {
             // Tools, a required call and a schema are all set here, and the schema wins. The
             // output is the one read as reasoning plus a call in the row "reasoning cut by a
             // call", yet here it must fail.
             required(p);
             with_schema(p);
         },
         "<think>Plan" + CALL, ""},
        {"schema, reasoning none: the block is dropped",
         [](common_chat_render_params & p) {
             with_schema(p);
             // Without a schema this format leaves the think block in the content. With one the
             // content has to be the value alone, so the block is read and thrown away, leaving
             // {"a": 1}.
             p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
         },
         "<think>Hmm.</think>{\"a\": 1}", expect("", "{\"a\": 1}", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_kimi_k2_thinking, r);
    }
}

TEST(ChatFormatKimiK2, IdKeptWhole) {
    const common_chat_params out = apply(with_tools);
    // The section is opened and never closed here, which must not cost the call.
    const common_chat_message msg =
        chat_format_kit::parse(out, "<|tool_calls_section_begin|>" + CALL + "<|tool_call_end|>", false);
    // The assertion ends the test on a wrong count, so the index below never reaches into an empty
    // list.
    ASSERT_EQ(msg.tool_calls.size(), 1u);
    // The id keeps the functions. prefix and the :0 suffix, although the name taken from the same
    // text is only get_weather.
    EXPECT_EQ(msg.tool_calls[0].id, "functions.get_weather:0");
    // no end marker and no section markers give the same message
    const common_chat_message bare = chat_format_kit::parse(out, CALL, false);
    ASSERT_EQ(bare.tool_calls.size(), 1u);
    EXPECT_EQ(bare.tool_calls[0].id, msg.tool_calls[0].id);
    EXPECT_EQ(bare.tool_calls[0].arguments, msg.tool_calls[0].arguments);
}

TEST(ChatFormatKimiK2, FieldsGrammarAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(plain.generation_prompt, "<|im_assistant|>assistant<|im_middle|>");
    EXPECT_EQ(plain.thinking_start_tag, "<think>");
    EXPECT_EQ(plain.thinking_end_tags, (std::vector<std::string>{"</think>"}));
    // The outer parentheses keep the preprocessor from splitting the macro arguments at the commas
    // inside the braces. The comparison depends on order, so moving a token in the handler's list
    // fails the test.
    EXPECT_EQ(
        plain.preserved_tokens,
        (std::vector<std::string>{"<|tool_calls_section_begin|>", "<|tool_calls_section_end|>", "<|tool_call_begin|>",
                                  "<|tool_call_argument_begin|>", "<|tool_call_end|>", "<think>", "</think>"}));
    EXPECT_TRUE(plain.role_markers.empty());
    // With neither tools nor a schema there is nothing to constrain, so the grammar stays empty.
    EXPECT_TRUE(plain.grammar.empty());

    // The last list pairs plain text with an object that is valid JSON but has true where the
    // accepted reply has 1, so being JSON is not enough.
    chat_format_kit::expect_schema_grammar(tmpl(), common_chat_params_init_kimi_k2_thinking,
                                           "<think>R</think>{\"a\": 1}", {"free text", "{\"a\": true}"});

    for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
        });
        // Only "auto" makes the grammar lazy, since the model may then answer in free text until
        // the trigger word appears. A required call is constrained from the start.
        EXPECT_EQ(out.grammar_lazy, choice == COMMON_CHAT_TOOL_CHOICE_AUTO);
        ASSERT_EQ(out.grammar_triggers.size(), 1u);
        EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
        // The trigger is the call marker and not the section marker, because a call may come
        // without a section and would then slip past the grammar.
        EXPECT_EQ(out.grammar_triggers[0].value, "<|tool_call_begin|>");
        EXPECT_EQ(out.grammar_triggers[0].token, -1);
        // The name, id and markers are right here; only the key town, in place of the required
        // city, makes the grammar refuse it.
        EXPECT_FALSE(chat_format_kit::grammar_accepts(
            out, "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"town\": \"P\"}"));
    }
    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    // The tools are still set, but the choice "none" turns off both the grammar and the call
    // parsing, so the call text comes back as content with its markers in place.
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_EQ(chat_format_kit::parse(none, CALL, false).content, CALL);
}

TEST(ChatFormatKimiK2, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The last message is being continued, so no fresh assistant turn is asked for; the opening
    // comes from continue_message instead.
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_kimi_k2_thinking, p);
    // The reasoning is closed and the content is left open after C, so that the model's next text
    // carries straight on from it.
    EXPECT_EQ(out.generation_prompt, "<|im_assistant|>assistant<|im_middle|><think>R</think>C");
    const std::string text = out.prompt.str();
    // The prompt must end with exactly the generation prompt, as the parser is given that text
    // again ahead of the output. Were the prompt the shorter of the two, the subtraction would
    // wrap and substr would throw, which also fails the test.
    EXPECT_EQ(text.substr(text.size() - out.generation_prompt.size()), out.generation_prompt);
    // The result is the whole message and not just the new part: C from the prompt and D from the
    // output join to CD, and R is recovered from the prompt.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(), expect("R", "CD", "[]"));
}

TEST(ChatFormatKimiK2, Dispatch) {
    // The log has to exist before detection runs, or the line looked for below would not be
    // captured.
    tarn_test::common_log_file log(5);
    // Detection works from the template source alone, and comparing function addresses shows which
    // handler it picked.
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_kimi_k2_thinking);
    EXPECT_NE(log.text().find("Using specialized template: Kimi K2 Thinking\n"), std::string::npos);
}

}   // namespace
