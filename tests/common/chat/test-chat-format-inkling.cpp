// The Inkling handler: typed blocks in model messages, media items moved into messages of their
// own, JSON tool invocations, pattern and full-pattern triggers.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using chat_format_kit::expect_joined;
using chat_format_kit::row;
using chat_format_kit::tool;

// The two tools are get and get_weather, so one name is a prefix of the other. A matcher that
// settled on the shorter name too early would fail on the longer one.
const char * const TOOLS = chat_format_kit::GET_AND_WEATHER_TOOLS;

// Built once on first use and shared by the tests; the handler's results are made per call from
// this one template.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::INKLING, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// The generation prompt equals this opening, so a model output starts right after it. Rows write
// it out only before the second and later messages of a reply.
const std::string M = "<|message_model|>";
const std::string E = "<|end_message|>";

// The name appears twice, before the marker and inside the JSON. The JSON is put together by hand
// instead of being dumped, because the exact spacing matters and because args may then be
// something that is not an object, such as 5.
std::string invoke(const std::string & name, const std::string & args) {
    return name + "<|content_invoke_tool_json|>{\"name\":\"" + name + "\",\"args\":" + args + "}" + E;
}

// As the first message opening is part of the prompt, the outputs begin with a block marker or a
// tool name. An empty expectation marks output that must not be accepted.
TEST(ChatFormatInkling, Table) {
    // Used for two rows with the same tools: one where plain text is refused and one where a call
    // is read.
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // With reasoning off the thinking block stays in the content including its end marker, but the
    // markers around the following text are removed, which gives the block followed directly by
    // "Hi". In the mixed row the text and both calls end up in one message, although the model
    // wrote four messages.
    const std::vector<row> rows = {
        {"thinking then text", nullptr, "<|content_thinking|>plan" + E + M + "<|content_text|>Hello" + E,
         expect_joined("plan", "Hello")},
        {"reasoning off keeps the thinking block in the content",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<|content_thinking|>plan" + E + M + "<|content_text|>Hi" + E,
         expect_joined("", "<|content_thinking|>plan" + E + "Hi")},
        {"a call directly", with_tools, invoke("get_weather", R"({"city":"Paris"})"),
         expect_joined("", "", tool("get_weather", R"({"city":"Paris"})"))},
        {"a name that prefixes another", with_tools, invoke("get", R"({"k":"v"})"),
         expect_joined("", "", tool("get", R"({"k":"v"})"))},
        {"thinking, text, then parallel calls", with_tools,
         "<|content_thinking|>p" + E + M + "<|content_text|>On it." + E + M + invoke("get", R"({"k":"a"})") + M +
             invoke("get_weather", R"({"city":"b"})"),
         expect_joined("p", "On it.", tool("get", R"({"k":"a"})") + "," + tool("get_weather", R"({"city":"b"})"))},
        {"parallel off stops after one call",
         [](common_chat_render_params & p) {
             with_tools(p);
             // Two calls in a row are otherwise accepted, as the row with thinking, text and
             // parallel calls shows, so the refusal comes from this setting.
             p.parallel_tool_calls = false;
         },
         invoke("get", R"({"k":"a"})") + M + invoke("get", R"({"k":"b"})"), ""},
        {"white space after the colon of name is not a call", with_tools,
         "get<|content_invoke_tool_json|>{\"name\": \"get\",\"args\":{}}" + E, ""},
        {"no call under required", required, "<|content_text|>Hi" + E, ""},
        {"required", required, invoke("get", R"({"k":"a"})"), expect_joined("", "", tool("get", R"({"k":"a"})"))},
        {"tool choice none has no tool branch",
         [](common_chat_render_params & p) {
             with_tools(p);
             // The tools are still declared, so this row shows that the tool choice alone removes
             // the call syntax; the required row accepts the same output.
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         invoke("get", R"({"k":"a"})"), ""},
        {"required with a schema takes the schema branch",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
             // The schema takes precedence over the required call: the expected message holds the
             // JSON text as content and no call.
             p.json_schema = common_json::parse(R"({"type": "object"})");
         },
         "<|content_thinking|>p" + E + M + "<|content_text|>{\"a\": 1}" + E, expect_joined("p", "{\"a\": 1}")},
        {"an empty schema object counts", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<|content_text|>[1, 2]" + E, expect_joined("", "[1, 2]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_inkling, r);
    }
}

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_inkling, setup);
}

// The checks compare whole lists, order included, so adding a marker or moving one in the handler
// has to be repeated here.
TEST(ChatFormatInkling, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.generation_prompt, M);
    EXPECT_EQ(out.thinking_start_tag, "<|content_thinking|>");
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{E}));
    EXPECT_EQ(out.preserved_tokens, (std::vector<std::string>{M, "<|content_thinking|>", "<|content_text|>",
                                                              "<|content_invoke_tool_json|>", E}));
    // Pairs of role number and marker text. The loop compares them by index, so their order is
    // part of the expectation.
    const std::vector<std::pair<int, std::string>> markers = {
        {2, M}, {3, "<|message_user|>"}, {1, "<|message_system|>"}, {4, "<|message_tool|>"}};
    // Keeps the loop below from indexing past the end when the handler returns fewer markers.
    ASSERT_EQ(out.role_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(out.role_markers[i].role, markers[i].first);
        EXPECT_EQ(out.role_markers[i].text, markers[i].second);
    }
    EXPECT_TRUE(out.additional_stops.empty());
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 2u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
    // This pattern serves a call after an earlier message, where the model message opening is in
    // the output. The group leaves that opening out, because the grammar begins with the tool
    // name.
    EXPECT_EQ(out.grammar_triggers[0].value,
              "<\\|message_model\\|>((?:get|get_weather)<\\|content_invoke_tool_json\\|>)");
    EXPECT_EQ(out.grammar_triggers[1].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL);
    // Serves a call that comes first, where the opening is in the prompt and not in the output.
    // The tail takes whatever follows, newlines included, so that the match can extend over the
    // whole text.
    EXPECT_EQ(out.grammar_triggers[1].value, "((?:get|get_weather)<\\|content_invoke_tool_json\\|>)[\\s\\S]*");
    // the grammar starts at the tool name after a model message opening
    const std::string after_text = "<|content_text|>Hi" + E + M + invoke("get", R"({"k":"a"})");
    // The output is a text block, the end marker, the model opening and then "get". The expected
    // start is the position just past the opening, which is where the group of the first pattern
    // begins, not the whole match.
    EXPECT_EQ(chat_format_kit::trigger_start(out, after_text), after_text.find(M) + M.size());
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, after_text));
    // an undeclared name does not start it
    EXPECT_EQ(chat_format_kit::trigger_start(out, "unknown<|content_invoke_tool_json|>{}" + E), std::string::npos);

    // a continued final message: the pattern alone
    common_chat_render_params cont = chat_format_kit::base_params();
    with_tools(cont);
    // The prompt then ends inside a text block, after "C", so the first thing the model writes is
    // more text and not a call. That is why the pattern for a call at the very start is left out.
    cont.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    cont.continue_message.role = "assistant";
    cont.continue_message.content = "C";
    const common_chat_params continued = chat_format_kit::apply(tmpl(), common_chat_params_init_inkling, cont);
    ASSERT_EQ(continued.grammar_triggers.size(), 1u);
    EXPECT_EQ(continued.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);

    // Schema and required call are both set, and the schema is an empty object. It still gives a
    // grammar that applies from the start.
    const common_chat_params schema = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        p.json_schema = common_json::object();
    });
    EXPECT_FALSE(schema.grammar.empty());
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_TRUE(schema.grammar_triggers.empty());

    // With no schema a required call is constrained from the first character too, so no trigger is
    // expected.
    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_TRUE(required.grammar_triggers.empty());

    // Declared tools that may not be called leave nothing to constrain, so grammar and triggers
    // are both empty.
    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());
}

// What the grammar lets the model write: arguments of the tool's parameters only, and no start
// on text that is not a declared tool's invocation (the grammar would refuse it there).
TEST(ChatFormatInkling, GrammarHoldsCallsToTheTools) {
    // The flag selects between a grammar that applies at once and one that waits for a trigger,
    // which changes what accepted means for the same text.
    struct grammar_row {
        std::string name;
        bool required;
        std::string output;
        bool accepted;
    };
    // In the auto rows accepted can also mean that the grammar did not start: "]" is no
    // invocation, and "<x" after a model opening is not a declared name. Once a text block is
    // followed by a call to get, the grammar does start, and the argument 5 is refused because the
    // tool takes an object with a string k.
    const std::vector<grammar_row> rows = {
        {"arguments of the parameters", true, invoke("get", R"({"k":"a"})"), true},
        {"arguments that are not an object", true, invoke("get", "5"), false},
        {"arguments without a required key", true, invoke("get", "{}"), false},
        {"a key of the wrong type", true, invoke("get", R"({"k":1})"), false},
        {"auto: a call directly", false, invoke("get_weather", R"({"city":"b"})"), true},
        {"auto: free text does not start the grammar", false, "]", true},
        {"auto: a block after the model opening does not start it", false, "<|content_text|>]" + E + M + "<x", true},
        {"auto: a call after a text block", false, "<|content_text|>Hi" + E + M + invoke("get", "5"), false},
        {"required: an undeclared tool", true, "unknown<|content_invoke_tool_json|>{}" + E, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            // Without this the tool choice stays at its default, which is what the rows named auto
            // rely on.
            if (r.required) {
                p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
            }
        });
        EXPECT_EQ(chat_format_kit::grammar_accepts(out, r.output), r.accepted);
    }
}

// Checks the handler's own generation prompt and also that the rendered prompt really ends with
// it, as the two have to agree for the output to be read correctly.
TEST(ChatFormatInkling, Continuation) {
    struct test_case {
        common_chat_continue_final mode;
        std::string reasoning;
        std::string content;
        std::string generation_prompt;
    };
    // When content is continued, reasoning is closed with the end marker and the text gets a
    // message opening of its own; empty reasoning adds no block. When reasoning is continued but
    // is empty, the generation prompt is empty even though content is set.
    const std::vector<test_case> cases = {
        {COMMON_CHAT_CONTINUE_FINAL_CONTENT, "R", "C", M + "<|content_thinking|>R" + E + M + "<|content_text|>C"},
        {COMMON_CHAT_CONTINUE_FINAL_CONTENT, "", "C", M + "<|content_text|>C"},
        {COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, "R", "", M + "<|content_thinking|>R"},
        {COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, "", "C", ""},
    };
    for (const auto & c : cases) {
        common_chat_render_params p = chat_format_kit::base_params();
        p.add_generation_prompt = false;
        p.continue_final = c.mode;
        p.continue_message.role = "assistant";
        p.continue_message.reasoning_content = c.reasoning;
        p.continue_message.content = c.content;
        const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_inkling, p);
        EXPECT_EQ(out.generation_prompt, c.generation_prompt);
        const std::string prompt = out.prompt.str();
        // Compares the tail of the prompt. With an empty generation prompt the start position
        // equals the size, which substr allows and answers with an empty string. A prompt shorter
        // than the expected tail would wrap the subtraction and make substr throw, which also
        // fails the test.
        EXPECT_EQ(prompt.substr(prompt.size() - c.generation_prompt.size()), c.generation_prompt);
    }
}

using parts_list = std::vector<std::pair<std::string, bool>>;   // (text, is input)

// Converts to the prompt type and back so that the cases can be written as plain pairs and
// compared with ==.
parts_list split(const parts_list & in) {
    common_chat_prompt_parts prompt;
    for (const auto & p : in) {
        prompt.parts.push_back({p.first, p.second});
    }
    // Rewrites the parts in place, so the result is read back from the same object.
    common_chat_inkling_split_media(prompt);
    parts_list out;
    for (const auto & p : prompt.parts) {
        out.emplace_back(p.text, p.is_input);
    }
    return out;
}

// The flag matters as much as the text: pieces from the user's message keep true, while the
// message markers inserted around them get false like the template's own.
TEST(ChatFormatInkling, MediaSplit) {
    const std::string U = "<|message_user|>";
    const std::string T = "<|content_text|>";
    const std::string MEDIA = "<__media__>";
    struct test_case {
        std::string name;
        parts_list in;
        parts_list out;
    };
    // For "A", media, "B" the text "A" keeps its block. The message is then ended and a user
    // message opened for the media, without a text block opening, and a third message with one
    // holds "B". Two media items in a row get no empty text message between them. Parts stay
    // unchanged when the text block opening, the message header before it or the end marker
    // directly after it is missing; "\n" before the end marker is enough to prevent the split.
    const std::vector<test_case> cases = {
        {"text, media, text",
         {{U + T, false}, {"A" + MEDIA + "B", true}, {E + M, false}},
         {{U + T, false}, {"A", true}, {E + U, false}, {MEDIA, true}, {E + U + T, false}, {"B", true}, {E + M, false}}},
        {"media alone loses the block opening",
         {{"<|message_system|>" + T + "s" + E + U + T, false}, {MEDIA, true}, {E, false}},
         {{"<|message_system|>" + T + "s" + E + U, false}, {MEDIA, true}, {E, false}}},
        {"two media items",
         {{U + T, false}, {MEDIA + MEDIA, true}, {E, false}},
         {{U, false}, {MEDIA, true}, {E + U, false}, {MEDIA, true}, {E, false}}},
        {"an unclosed marker stays in the text",
         {{U + T, false}, {"A<__media_ B", true}, {E, false}},
         {{U + T, false}, {"A<__media_ B", true}, {E, false}}},
        {"an unclosed marker after a closed one stays in the trailing text",
         {{U + T, false}, {MEDIA + "x<__media_y", true}, {E, false}},
         {{U, false}, {MEDIA, true}, {E + U + T, false}, {"x<__media_y", true}, {E, false}}},
        {"not after a text block opening",
         {{U, false}, {MEDIA, true}, {E, false}},
         {{U, false}, {MEDIA, true}, {E, false}}},
        {"not before a message end",
         {{U + T, false}, {MEDIA, true}, {"\n" + E, false}},
         {{U + T, false}, {MEDIA, true}, {"\n" + E, false}}},
        {"no following part", {{U + T, false}, {MEDIA, true}}, {{U + T, false}, {MEDIA, true}}},
        {"no message header", {{T, false}, {MEDIA, true}, {E, false}}, {{T, false}, {MEDIA, true}, {E, false}}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(split(c.in), c.out) << c.name;
    }
}

// Shows that the handler applies the split to a rendered prompt, which the direct calls above
// cannot show.
TEST(ChatFormatInkling, MediaSplitThroughTheTemplate) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.messages = common_json::parse(R"([{"role": "user", "content": "look <__media__> here"}])");
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_inkling, p);
    // One user message becomes three. The spaces around the marker stay with the text, giving
    // "look " and " here", and the model opening at the end is the generation prompt.
    EXPECT_EQ(out.prompt.str(), "<|message_user|><|content_text|>look " + E + "<|message_user|><__media__>" + E +
                                    "<|message_user|><|content_text|> here" + E + M);
}

TEST(ChatFormatInkling, Dispatch) {
    // Opened before the detection calls so that the line they log can be found afterwards.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source), COMMON_CHAT_SPECIALIZED_INKLING);
    EXPECT_NE(common_chat_detect_format_handler(tmpl().source), nullptr);
    EXPECT_NE(log.text().find("Using specialized template: Inkling\n"), std::string::npos);
    // Checks the way from the format value to the handler, which is separate from the detection by
    // template source.
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_INKLING), &common_chat_params_init_inkling);
    // both markers are needed
    EXPECT_EQ(common_chat_detect_specialized_format("<|message_user|>"), COMMON_CHAT_SPECIALIZED_NONE);
    // With the check before it this covers both halves: either marker alone gives no format.
    EXPECT_EQ(common_chat_detect_specialized_format("<|content_image|>"), COMMON_CHAT_SPECIALIZED_NONE);
    // tested last: a template that also matches an earlier format goes there
    EXPECT_EQ(common_chat_detect_specialized_format("<|message_user|><|content_image|>[source_lang_code]"
                                                    "[target_lang_code]"),
              COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA);
    // The template holds both Inkling markers and the three Qwen3 Coder ones, so the result
    // depends on the order of the tests alone.
    EXPECT_EQ(common_chat_detect_specialized_format("<|message_user|><|content_image|><tool_call><function="
                                                    "<parameter="),
              COMMON_CHAT_SPECIALIZED_QWEN3_CODER);
}

}   // namespace
