// The Ministral/Magistral Large 3 handler: typed content blocks for system and assistant
// messages, "[THINK]" reasoning cut by the first call, and "[TOOL_CALLS]" name "[ARGS]" JSON calls.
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

// Follows model output through the handler into reasoning, content and calls, and checks the
// prompt on the way in, where messages are rewritten as typed blocks before the template prints
// them. Table rows cover the parser, and the later tests read the prompt text, the grammar and its
// trigger, and the tags offered to the caller. The single tool and the sample call are shared by
// the table and the grammar tests.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_time", "parameters": {
  "type": "object", "properties": {"tz": {"type": "string"}}, "required": ["tz"]}}}])";

const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::MINISTRAL_3, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_ministral_large_3, setup);
}

const std::string CALL = R"([TOOL_CALLS]get_time[ARGS]{"tz": "UTC"})";
// The blank after the colon shows that the argument text is passed on as written.
const std::string CALL_JSON = R"({"name":"get_time","arguments":"{\"tz\": \"UTC\"}"})";

TEST(ChatFormatMinistral, Table) {
    // Reasoning normally ends at "[/THINK]", but an unclosed block also ends where "[TOOL_CALLS]"
    // begins, so the call is still found. Each call repeats that marker, which is how CALL + CALL
    // reads as two. Without tools the marker has no meaning and the call stays in the content as
    // plain text. A required call leaves no room for "Sure." in front of it. With a schema the
    // answer is taken out of its fence even though tools are present.
    const std::vector<row> rows = {
        {"reasoning and answer", nullptr, "[THINK]Need the time.[/THINK]It is late.",
         expect("Need the time.", "It is late.", "[]")},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "[THINK]r[/THINK]c", expect("", "[THINK]r[/THINK]c", "[]")},
        {"reasoning then call", with_tools, "[THINK]Need the time.[/THINK]Checking." + CALL,
         expect("Need the time.", "Checking.", "[" + CALL_JSON + "]")},
        {"reasoning ends at the first call", with_tools, "[THINK]Need the time." + CALL,
         expect("Need the time.", "", "[" + CALL_JSON + "]")},
        {"two calls", with_tools, CALL + CALL, expect("", "", "[" + CALL_JSON + "," + CALL_JSON + "]")},
        {"one call when serial",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         CALL + CALL, ""},
        {"required refuses content first",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "Sure." + CALL, ""},
        {"no tools: calls are content", nullptr, "a" + CALL, expect("", "a" + CALL, "[]")},
        {"schema answer with tools",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.json_schema = common_json::parse(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
         },
         "```json\n{\"a\": 1}\n```", expect("", "{\"a\": 1}", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_ministral_large_3, r);
    }
}

TEST(ChatFormatMinistral, ContentBlocks) {
    common_chat_render_params p = chat_format_kit::base_params();
    // Covers the shapes a message may take. A plain string becomes one text block for system and
    // assistant, while the user's string is left as it is. Reasoning turns into a thinking block
    // placed before the text, content that is already a list is not wrapped again, and an
    // assistant message without content prints its role with nothing after it.
    p.messages = common_json::parse(R"([{"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Hi"},
        {"role": "assistant", "reasoning_content": "r", "content": "c"},
        {"role": "assistant", "content": [{"type": "text", "text": "p1"}]},
        {"role": "assistant"}])");
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_ministral_large_3, p);
    EXPECT_EQ(out.prompt.str(), "[system]<text:Be brief.>[user]Hi[assistant]<thinking:r><text:c>[assistant]<text:p1>"
                                "[assistant]");
}

TEST(ChatFormatMinistral, FieldsGrammarAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.thinking_start_tag, "[THINK]");
    // The call marker counts as an end tag too, which matches the table row where a call cuts off
    // open reasoning.
    EXPECT_EQ(plain.thinking_end_tags, (std::vector<std::string>{"[/THINK]", "[TOOL_CALLS]"}));
    EXPECT_EQ(plain.preserved_tokens, (std::vector<std::string>{"[THINK]", "[/THINK]", "[TOOL_CALLS]", "[ARGS]"}));
    EXPECT_TRUE(plain.role_markers.empty());
    EXPECT_TRUE(plain.grammar.empty());

    // one member is needed for a schema
    const common_chat_params empty_schema =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    EXPECT_TRUE(empty_schema.grammar.empty());

    const common_chat_params lazy = apply(with_tools);
    EXPECT_TRUE(lazy.grammar_lazy);
    ASSERT_EQ(lazy.grammar_triggers.size(), 1u);
    EXPECT_EQ(lazy.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    EXPECT_EQ(lazy.grammar_triggers[0].value, "[TOOL_CALLS]");
    // The marker fires the trigger, and the grammar then has to reject a name that is not among
    // the tools.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, "[TOOL_CALLS]get_date[ARGS]{}"));
    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    EXPECT_FALSE(required.grammar_lazy);
    // The trigger is listed even here, though a grammar that is not lazy applies from the start.
    EXPECT_EQ(required.grammar_triggers.size(), 1u);
    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    // Tools are set, yet forbidding calls leaves nothing to constrain, so no grammar is built.
    EXPECT_TRUE(none.grammar.empty());
}

TEST(ChatFormatMinistral, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "r";
    p.continue_message.content = "c";
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_ministral_large_3, p);
    // Holds just the continued reasoning and text, without a role opening in front.
    EXPECT_EQ(out.generation_prompt, "[THINK]r[/THINK]c");
    const std::string text = out.prompt.str();
    // The rendered prompt must end with exactly this text, or the parser would assume a beginning
    // that the model was not given. The subtraction relies on the prompt being at least as long as
    // the generation prompt; otherwise substr would throw.
    EXPECT_EQ(text.substr(text.size() - out.generation_prompt.size()), out.generation_prompt);
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "d", false)).dump(), expect("r", "cd", "[]"));
}

TEST(ChatFormatMinistral, Dispatch) {
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_ministral_large_3);
    EXPECT_NE(log.text().find("Using specialized template: Ministral/Magistral Large 3\n"), std::string::npos);
    // A source that has "[CALL_ID]" beside the call and argument markers must not be claimed by a
    // specialized handler.
    EXPECT_EQ(common_chat_detect_specialized_format("[SYSTEM_PROMPT] [TOOL_CALLS] [ARGS] [CALL_ID]"),
              COMMON_CHAT_SPECIALIZED_NONE);
}

}   // namespace
