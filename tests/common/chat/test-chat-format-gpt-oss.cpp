// The GPT-OSS handler: channels, both call orders, four pattern triggers, message rewriting.
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chat_format_kit::row;

// The city is required and days is an optional integer. The grammar checks below rely on both:
// they leave out the city in one reply and give days as a string in another.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}}])";

const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::GPT_OSS, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// The setup is called without a null check, and an empty std::function would throw. A test that
// needs the base request as it is passes a lambda that does nothing.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = chat_format_kit::base_params();
    setup(p);
    return chat_format_kit::apply(tmpl(), common_chat_params_init_gpt_oss, p);
}

// The blank after the colon matters. The parsed call carries its arguments as a string, and
// CALL_JSON expects that blank to be kept there.
const std::string ARGS = R"({"city": "Paris"})";
// The generation prompt already ends in "<|start|>assistant", so a reply goes on from there, and
// this one begins with the blank before "to=". Here the recipient stands before the channel. In
// CHANNEL_FIRST it stands after it, and both must give the same CALL_JSON.
const std::string RECIPIENT_FIRST = " to=functions.get_weather<|channel|>commentary json<|message|>" + ARGS;
const std::string CHANNEL_FIRST = "<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>" + ARGS;
const std::string CALL_JSON = R"([{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}])";

TEST(ChatFormatGptOss, Table) {
    // The analysis message is closed and the next assistant message is opened, so a row can append
    // a channel or a recipient directly.
    const std::string think = "<|channel|>analysis<|message|>Think.<|end|><|start|>assistant";
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // In the "reasoning none" row the analysis message stays in the content with its markers, but
    // the "<|start|>assistant" between the two messages is removed, which leaves
    // "...Think.<|end|>Hi". In the preamble row, text on the commentary channel without a
    // recipient becomes content.
    const std::vector<row> rows = {
        {"reasoning auto", nullptr, think + "<|channel|>final<|message|>Hi",
         R"({"reasoning_content":"Think.","content":"Hi","tool_calls":[]})"},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         think + "<|channel|>final<|message|>Hi",
         R"({"reasoning_content":"","content":"<|channel|>analysis<|message|>Think.<|end|>Hi","tool_calls":[]})"},
        {"auto, recipient first", with_tools, think + RECIPIENT_FIRST,
         R"({"reasoning_content":"Think.","content":"","tool_calls":)" + CALL_JSON + "}"},
        {"auto, channel first", with_tools, CHANNEL_FIRST,
         R"({"reasoning_content":"","content":"","tool_calls":)" + CALL_JSON + "}"},
        {"preamble then call", with_tools,
         "<|channel|>commentary<|message|>Checking.<|end|><|start|>assistant" + RECIPIENT_FIRST,
         R"({"reasoning_content":"","content":"Checking.","tool_calls":)" + CALL_JSON + "}"},
        {"auto, answer", with_tools, "<|channel|>final<|message|>Sunny",
         R"({"reasoning_content":"","content":"Sunny","tool_calls":[]})"},
        {"required", required, RECIPIENT_FIRST,
         R"({"reasoning_content":"","content":"","tool_calls":)" + CALL_JSON + "}"},
        {"required without a call", required, "<|channel|>final<|message|>Sunny", ""},
        {"none drops an unsolicited call",
         [](common_chat_render_params & p) {
             // With the choice "none", a call the model writes anyway is read and thrown away: it
             // becomes neither a tool call nor content. The reasoning in front of it is kept.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         think + "<|channel|>commentary to=functions.get_weather<|message|>{}<|end|>",
         R"({"reasoning_content":"Think.","content":"","tool_calls":[]})"},
        {"parallel off reads the same",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         CHANNEL_FIRST, R"({"reasoning_content":"","content":"","tool_calls":)" + CALL_JSON + "}"},
        {"empty schema", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<|channel|>final<|message|>[1, 2]", R"({"reasoning_content":"","content":"[1, 2]","tool_calls":[]})"},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_gpt_oss, r);
    }
}

TEST(ChatFormatGptOss, FieldsGrammarAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_TRUE(plain.supports_thinking);
    EXPECT_EQ(plain.thinking_start_tag, "<|channel|>analysis<|message|>");
    EXPECT_EQ(plain.thinking_end_tags, (std::vector<std::string>{"<|end|>"}));
    EXPECT_EQ(plain.preserved_tokens,
              (std::vector<std::string>{"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"}));
    // The prompt stops right after the role and names no channel, so the model itself chooses
    // between reasoning, an answer and a call.
    EXPECT_EQ(plain.generation_prompt, "<|start|>assistant");
    EXPECT_TRUE(plain.grammar.empty());
    EXPECT_TRUE(plain.grammar_triggers.empty());
    // Index 4 is read below, so a wrong size has to stop the test here.
    ASSERT_EQ(plain.role_markers.size(), 5u);
    EXPECT_EQ(plain.role_markers[4].role, 4);
    EXPECT_EQ(plain.role_markers[4].text, "<|start|>functions");

    // The first two patterns are anchored and match a call that opens the reply, such as the " to"
    // of RECIPIENT_FIRST. The other two find a call in a later message, after
    // "<|start|>assistant", and their group captures the header without that start marker. Each
    // pair has one pattern for either order of recipient and channel.
    const std::vector<std::string> patterns = {"^\\s+to$", "^<\\|channel\\|>(?:commentary|analysis)\\s+to=functions$",
                                               "<\\|start\\|>assistant(\\s+to)",
                                               "<\\|start\\|>assistant(<\\|channel\\|>(?:commentary|analysis)\\s+to)"};
    // The type and token of each trigger are checked while the values are collected. Comparing the
    // returned vector with patterns then covers their number and order too.
    auto values = [](const common_chat_params & p) {
        std::vector<std::string> v;
        for (const auto & t : p.grammar_triggers) {
            EXPECT_EQ(t.type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
            EXPECT_EQ(t.token, -1);
            v.push_back(t.value);
        }
        return v;
    };
    const common_chat_params lazy = apply(with_tools);
    EXPECT_TRUE(lazy.grammar_lazy);
    EXPECT_EQ(values(lazy), patterns);
    // The same four patterns are expected with a required call and with a schema. What changes is
    // grammar_lazy, which is true only when the model is free to call or to answer.
    const common_chat_params eager = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    EXPECT_FALSE(eager.grammar_lazy);
    EXPECT_EQ(values(eager), patterns);
    // An empty object is enough to count as a schema for this handler. It switches on a grammar
    // that is not lazy, although no tools are set.
    const common_chat_params schema =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_EQ(values(schema), patterns);
    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    EXPECT_TRUE(none.grammar.empty());

    EXPECT_TRUE(chat_format_kit::grammar_accepts(eager, CHANNEL_FIRST));
    // The misspelt name is intended: a function that is not among the tools must be refused. The
    // next two replies use the right name with arguments that break its schema, first without the
    // required city, then with a string for the integer days.
    EXPECT_FALSE(
        chat_format_kit::grammar_accepts(eager, " to=functions.get_wether<|channel|>commentary<|message|>" + ARGS));
    EXPECT_FALSE(
        chat_format_kit::grammar_accepts(eager, " to=functions.get_weather<|channel|>commentary<|message|>{}"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(
        eager, " to=functions.get_weather<|channel|>commentary<|message|>{\"city\": \"P\", \"days\": \"two\"}"));
}

TEST(ChatFormatGptOss, MessagesAndReturnRewrite) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The "X" is text beside a tool call in a turn that also has reasoning. It must disappear from
    // the prompt while R1 stays. The check searches the whole prompt for that letter, so it must
    // not occur in any other message or in the template's fixed text.
    p.messages = common_json::parse(R"([{"role": "user", "content": "Hi"},
        {"role": "assistant", "reasoning_content": "R1", "content": "X",
         "tool_calls": [{"type": "function", "function": {"name": "get_weather", "arguments": {"city": "P"}}}]},
        {"role": "tool", "content": "sunny"},
        {"role": "assistant", "reasoning_content": "R2", "content": "Done"}])");
    // Without a generation prompt the last answer has to end in "<|end|>", with no "<|return|>"
    // left in the text. The second half of the test turns the flag on and expects "<|return|>" to
    // stay in front of the new assistant header.
    p.add_generation_prompt = false;
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_gpt_oss, p);
    const std::string text = out.prompt.str();
    EXPECT_NE(text.find("<|channel|>analysis<|message|>R1<|end|>"), std::string::npos) << text;
    EXPECT_EQ(text.find("X"), std::string::npos) << text;
    EXPECT_NE(text.find("final<|message|>Done<|end|>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<|return|>"), std::string::npos) << text;

    p.add_generation_prompt = true;
    const common_chat_params kept = chat_format_kit::apply(tmpl(), common_chat_params_init_gpt_oss, p);
    EXPECT_NE(kept.prompt.str().find("Done<|return|><|start|>assistant"), std::string::npos) << kept.prompt.str();
}

TEST(ChatFormatGptOss, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_gpt_oss, p);
    // The stored reasoning is closed and the final channel reopened up to "C", so the whole
    // started turn becomes the generation prompt.
    EXPECT_EQ(out.generation_prompt,
              "<|start|>assistant<|channel|>analysis<|message|>R<|end|><|start|>assistant<|channel|>final<|message|>C");
    // Only "D" is passed as new text, yet the result holds "R" and "CD". The parser therefore
    // reads the generation prompt in front of the reply.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(),
              R"({"reasoning_content":"R","content":"CD","tool_calls":[]})");
    // Continuing the reasoning stops the prompt after "R" and leaves the stored content "C" out.
    // The model's "S" completes it to "RS", and the content is the newly written "T" alone.
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    out = chat_format_kit::apply(tmpl(), common_chat_params_init_gpt_oss, p);
    EXPECT_EQ(out.generation_prompt, "<|start|>assistant<|channel|>analysis<|message|>R");
    EXPECT_EQ(chat_format_kit::message_json(
                  chat_format_kit::parse(out, "S<|end|><|start|>assistant<|channel|>final<|message|>T", false))
                  .dump(),
              R"({"reasoning_content":"RS","content":"T","tool_calls":[]})");
}

TEST(ChatFormatGptOss, Dispatch) {
    // The log must be opened before detection runs, because the message searched for is written
    // during that call.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_gpt_oss);
    EXPECT_NE(log.text().find("Using specialized template: GPT-OSS\n"), std::string::npos);
}

}   // namespace
