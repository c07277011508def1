// The TranslateGemma handler: user messages rewritten into typed text blocks with language
// codes, the warnings for missing settings, and the whole reply as content.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using chat_format_kit::row;

// Built on the first call and shared by the tests as a const object.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::TRANSLATE_GEMMA, "", "");
    return t;
}

// Fixes the template and the handler, so a test states just its own settings. Unlike the tests'
// own lambdas, setup may be null, as in apply(nullptr) below.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_translate_gemma, setup);
}

// Replaces the whole extra context. The two codes differ, so a prompt with source and target
// swapped would read fr>de and fail.
void with_languages(common_chat_render_params & p) {
    p.extra_context = common_json::parse(R"({"source_lang_code": "de", "target_lang_code": "fr"})");
}

TEST(ChatFormatTranslateGemma, UserMessagesBecomeTextBlocks) {
    struct test_case {
        std::string name;
        std::string messages;
        std::string prompt;
    };
    // The template prints a block as [text|source>target], which makes the rewritten message
    // visible in the prompt. Text parts are joined by a blank line and the image between them is
    // dropped, so "a" and "b" become "a\n\nb". A missing content and the number 5 both give an
    // empty block, not an error.
    const std::vector<test_case> cases = {
        {"string content", R"([{"role": "user", "content": "Hallo"}])",
         "<start_of_turn>user\n[text|de>fr]Hallo<end_of_turn>\n<start_of_turn>model\n"},
        {"text, image and text parts",
         R"([{"role": "user", "content": [{"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "x"}},
            {"type": "text", "text": "b"}]}])",
         "<start_of_turn>user\n[text|de>fr]a\n\nb<end_of_turn>\n<start_of_turn>model\n"},
        {"no content", R"([{"role": "user"}])",
         "<start_of_turn>user\n[text|de>fr]<end_of_turn>\n<start_of_turn>model\n"},
        {"content of another type", R"([{"role": "user", "content": 5}])",
         "<start_of_turn>user\n[text|de>fr]<end_of_turn>\n<start_of_turn>model\n"},
        {"system and assistant messages stay",
         R"([{"role": "system", "content": "S"}, {"role": "user", "content": "u"}, {"role": "assistant", "content": "A"},
            {"role": "user", "content": "v"}])",
         "<start_of_turn>system\nS<end_of_turn>\n<start_of_turn>user\n[text|de>fr]u<end_of_turn>\n"
         "<start_of_turn>assistant\nA<end_of_turn>\n<start_of_turn>user\n[text|de>fr]v<end_of_turn>\n"
         "<start_of_turn>model\n"},
    };
    for (const auto & c : cases) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_languages(p);
            // Replaces the base conversation, whose user message is the "Hi" seen in the prompts
            // of the next test.
            p.messages = common_json::parse(c.messages);
        });
        EXPECT_EQ(out.prompt.str(), c.prompt) << c.name;
        EXPECT_EQ(out.generation_prompt, "<start_of_turn>model\n") << c.name;
    }
}

TEST(ChatFormatTranslateGemma, MissingLanguagesAreWarnedAndDefaulted) {
    // An empty object and a null value must behave alike: both mean that no language was given.
    for (const bool with_object : {true, false}) {
        tarn_test::common_log_file log(2);
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            p.extra_context = with_object ? common_json::object() : common_json();
        });
        const std::string text = log.text();
        const size_t source = text.find("TranslateGemma: source_lang_code not set in chat_template_kwargs, "
                                        "defaulting to en-GB\n");
        const size_t target = text.find("TranslateGemma: target_lang_code not set in chat_template_kwargs, "
                                        "defaulting to en-GB\n");
        // Both positions must be real before they are compared. npos is the largest size_t, so a
        // missing target warning would otherwise pass the "less than" check below.
        ASSERT_NE(source, std::string::npos) << text;
        ASSERT_NE(target, std::string::npos) << text;
        EXPECT_LT(source, target);
        EXPECT_EQ(out.prompt.str(), "<start_of_turn>user\n[text|en-GB>en-GB]Hi<end_of_turn>\n<start_of_turn>model\n");
    }
    {
        // one key given: one warning
        tarn_test::common_log_file log(2);
        const common_chat_params out = apply([](common_chat_render_params & p) {
            p.extra_context = common_json::parse(R"({"target_lang_code": "ja"})");
        });
        EXPECT_EQ(log.text().find("target_lang_code not set"), std::string::npos);
        EXPECT_NE(log.text().find("source_lang_code not set"), std::string::npos);
        // The default fills just the missing side: the source falls back to en-GB while the given
        // ja is kept.
        EXPECT_NE(out.prompt.str().find("[text|en-GB>ja]Hi"), std::string::npos);
    }
    {
        // below the warning threshold nothing is written
        tarn_test::common_log_file log(1);
        // No language is set by this test, so it takes the case that warns above and shows that
        // the log level alone keeps the text out.
        apply(nullptr);
        EXPECT_EQ(log.text().find("not set"), std::string::npos);
    }
    // a setting that is not a string fails the application
    EXPECT_ANY_THROW(apply([](common_chat_render_params & p) {
        // The target is valid, so the number given as source is the one thing that can make this
        // fail.
        p.extra_context = common_json::parse(R"({"source_lang_code": 3, "target_lang_code": "fr"})");
    }));
}

TEST(ChatFormatTranslateGemma, ReplyIsContent) {
    // Leading white space goes, but nothing else is interpreted. Thinking tags, call markup and
    // even <end_of_turn> reach the content letter for letter.
    const std::vector<row> rows = {
        {"plain", with_languages, "Bonjour", R"({"reasoning_content":"","content":"Bonjour","tool_calls":[]})"},
        {"leading blanks are skipped", with_languages, "\n  Bonjour",
         R"({"reasoning_content":"","content":"Bonjour","tool_calls":[]})"},
        {"marker-like text stays content", with_languages, "<think>x</think><tool_call>{}</tool_call><end_of_turn>",
         R"({"reasoning_content":"","content":"<think>x</think><tool_call>{}</tool_call><end_of_turn>","tool_calls":[]})"},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_translate_gemma, r);
    }
}

TEST(ChatFormatTranslateGemma, FieldsAndNoGrammar) {
    // tools, an empty schema and reasoning settings change nothing
    const std::vector<std::function<void(common_chat_render_params &)>> setups = {
        nullptr,
        [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
        [](common_chat_render_params & p) {
            // Even a required tool call leaves the grammar empty and the parser unchanged, because
            // this handler does not offer tools to the model.
            p.tools = common_json::parse(R"([{"type": "function", "function": {"name": "f"}}])");
            p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        },
    };
    for (const auto & setup : setups) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_languages(p);
            // The first entry is null and serves as the baseline. Calling an empty std::function
            // would throw std::bad_function_call, so it has to be tested first.
            if (setup) {
                setup(p);
            }
        });
        EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
        EXPECT_FALSE(out.supports_thinking);
        EXPECT_TRUE(out.thinking_start_tag.empty());
        EXPECT_TRUE(out.thinking_end_tags.empty());
        EXPECT_TRUE(out.preserved_tokens.empty());
        EXPECT_TRUE(out.role_markers.empty());
        EXPECT_TRUE(out.additional_stops.empty());
        EXPECT_TRUE(out.grammar.empty());
        EXPECT_FALSE(out.grammar_lazy);
        EXPECT_TRUE(out.grammar_triggers.empty());
        // Text that looks like JSON comes back as a plain string, with its space, even when an
        // empty schema or a tool is set.
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "{\"x\": 1}", false))["content"],
                  "{\"x\": 1}");
    }
}

// A translation model cannot write a value of a response schema: the request is refused, not
// answered with unconstrained text.
TEST(ChatFormatTranslateGemma, ResponseSchemaIsRefused) {
    // Contrast this with the empty object in the test above: {} places no limit on the reply and
    // is let through, while a schema that names just a type is already refused.
    for (const char * schema : {R"({"type": "object"})", chat_format_kit::INTEGER_A_SCHEMA}) {
        common_chat_render_params p = chat_format_kit::base_params();
        with_languages(p);
        p.json_schema = common_json::parse(schema);
        // Calls the handler directly and not through apply(), so the exception type checked is the
        // one the handler itself throws. The languages are set beforehand to leave the schema as
        // the sole reason.
        EXPECT_THROW(common_chat_params_init_translate_gemma(tmpl(), p), std::invalid_argument) << schema;
    }
}

TEST(ChatFormatTranslateGemma, Continuation) {
    // Both modes must give the same result. The format has no reasoning, so "r" is dropped and the
    // prefill is "Bon" even when continuing the reasoning was asked for.
    for (const auto mode : {COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, COMMON_CHAT_CONTINUE_FINAL_CONTENT}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_languages(p);
            p.continue_final = mode;
            p.continue_message.role = "assistant";
            p.continue_message.reasoning_content = "r";
            p.continue_message.content = "Bon";
        });
        // "Bon" becomes part of the generation prompt but not of the parsed message: the reply
        // "jour" gives the content "jour". A caller that wants the whole word has to join the two
        // parts itself.
        EXPECT_EQ(out.generation_prompt, "<start_of_turn>model\nBon");
        const std::string prompt = out.prompt.str();
        EXPECT_EQ(prompt.substr(prompt.size() - out.generation_prompt.size()), out.generation_prompt);
        // the parser reads the whole generation prompt as its opening literal
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "jour", false))["content"], "jour");
    }
}

TEST(ChatFormatTranslateGemma, Dispatch) {
    // Opened before the detection calls, so that the line they log can be found in it afterwards.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source), COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA);
    EXPECT_NE(common_chat_detect_format_handler(tmpl().source), nullptr);
    EXPECT_NE(log.text().find("Using specialized template: TranslateGemma\n"), std::string::npos);
    // The check above shows just that some handler was found. This one ties the detected format to
    // the exact function that the other tests call.
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA),
              &common_chat_params_init_translate_gemma);
}

}   // namespace
