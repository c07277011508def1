// The LLM-jp Harmony v1 handler: GPT-OSS's settings with blanks tolerated inside the markers, a
// final answer without content type, several calls when parallel calls are allowed.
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

// Checks what the handler makes of raw model output and which prompt fields, grammar and triggers
// it returns. A table row holds a name, a setup callback, the model's text and the expected
// message, and goes to the kit's runner with the template and the handler. The other tests inspect
// the returned parameters directly and confirm that the template source selects this handler.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}])";

const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::LLM_JP_HARMONY, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_llm_jp_harmony_v1, setup);
}

const std::string ARGS = R"({"city": "Paris"})";
// Reads ARGS while it is being built. Objects in one source file are initialised in the order they
// are written, so ARGS has to stay above this line.
const std::string CALL = "<|channel|> commentary to=functions.get_weather <|constrain|> json<|message|> " + ARGS;
// The arguments keep the blank after the colon, exactly as the model wrote them.
const std::string CALL_JSON = R"({"name":"get_weather","arguments":"{\"city\": \"Paris\"}"})";

TEST(ChatFormatLlmJpHarmony, Table) {
    const std::string think = "<|channel|>  analysis<|message|> Think.<|end|><|start|>  assistant";
    // Rows for refused input carry no expected message. One blank after "<|message|>" is dropped
    // and the next is text, so two blanks and "Hi" give " Hi". With reasoning none the analysis
    // block stays in the content, blanks included, while the final answer's own markers go. An
    // empty schema object accepts any JSON value, here "[1]".
    const std::vector<row> rows = {
        {"blanks in the markers", nullptr, think + "<|channel|> final<|message|> Hi", expect("Think.", "Hi", "[]")},
        {"a second blank belongs to the text", nullptr, "<|channel|>final<|message|>  Hi", expect("", " Hi", "[]")},
        {"a content type is not a final answer", nullptr, "<|channel|>final json<|message|>Hi", ""},
        {"no arbitrary recipient", nullptr, "<|channel|>commentary to=someone<|message|>x<|end|>", ""},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         think + "<|channel|>final<|message|>Hi", expect("", "<|channel|>  analysis<|message|> Think.<|end|>Hi", "[]")},
        {"call with blanks", with_tools, think + CALL, expect("Think.", "", "[" + CALL_JSON + "]")},
        {"recipient first", with_tools, " to=functions.get_weather<|channel|>commentary<|message|>" + ARGS,
         expect("", "", "[" + CALL_JSON + "]")},
        {"two calls", with_tools, CALL + "<|end|><|start|> assistant" + CALL,
         expect("", "", "[" + CALL_JSON + "," + CALL_JSON + "]")},
        {"two calls refused when serial",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         CALL + "<|end|><|start|>assistant" + CALL, ""},
        {"empty schema object counts", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<|channel|>final <|constrain|> json<|message|>[1]", expect("", "[1]", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_llm_jp_harmony_v1, r);
    }
}

TEST(ChatFormatLlmJpHarmony, FieldsAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.generation_prompt, "<|start|>assistant");
    EXPECT_EQ(plain.preserved_tokens,
              (std::vector<std::string>{"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"}));
    EXPECT_EQ(plain.role_markers.size(), 5u);
    EXPECT_TRUE(plain.grammar.empty());

    for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
        });
        EXPECT_EQ(out.grammar_lazy, choice == COMMON_CHAT_TOOL_CHOICE_AUTO);
        std::vector<std::string> values;
        for (const auto & t : out.grammar_triggers) {
            EXPECT_EQ(t.type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
            values.push_back(t.value);
        }
        // The order is compared too. The first two patterns are tied to both ends of the text; the
        // last two may match further in, and their capture group marks where the grammar begins,
        // past the role opening.
        EXPECT_EQ(values, (std::vector<std::string>{
                              "^\\s+to$", "^<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to=functions$",
                              "<\\|start\\|>\\s*assistant(\\s+to)",
                              "<\\|start\\|>\\s*assistant(<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to)"}));
    }
    const common_chat_params lazy = apply(with_tools);
    // openings with blanks fire the triggers
    const std::string think = "<|channel|>analysis<|message|>T<|end|>";
    // The marker's 9 characters, 2 blanks and 9 for "assistant" make 20, so the grammar starts at
    // the blank before "to".
    EXPECT_EQ(chat_format_kit::trigger_start(lazy, think + "<|start|>  assistant to=functions.get_weather"),
              think.size() + 20);
    EXPECT_EQ(chat_format_kit::trigger_start(lazy, think + "<|start|> assistant<|channel|> commentary to="),
              think.size() + 19);
    EXPECT_TRUE(chat_format_kit::grammar_accepts(lazy, think + "<|start|> assistant" + CALL));
    // The opening is well formed and fires the trigger, so it is the grammar that must turn down
    // the unknown tool name.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(
        lazy, think + "<|start|> assistant<|channel|>commentary to=functions.get_wether<|message|>{}"));
}

TEST(ChatFormatLlmJpHarmony, Dispatch) {
    // Has to exist before the detection call, because the line naming the chosen handler is looked
    // up in what it captured.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_llm_jp_harmony_v1);
    EXPECT_NE(log.text().find("Using specialized template: LLM-jp Harmony v1\n"), std::string::npos);
}

}   // namespace
