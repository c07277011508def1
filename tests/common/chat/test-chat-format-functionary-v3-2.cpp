// The Functionary v3.2 handler: ">>>" recipients, text for "all", calls by tool name, grammar,
// the trigger pattern and continuation.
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
using chat_format_kit::with_schema;

// "get" is a prefix of "get_weather".
const char * const TOOLS = chat_format_kit::GET_AND_WEATHER_TOOLS;

// The assistant turn opening, 47 bytes long. The tests expect it to be followed by ">>>" for a new
// reply and by ">>>all\n" plus the old text for a continued one.
const std::string HEADER = "<|start_header_id|>assistant<|end_header_id|>\n\n";

// Built on the first call and then shared by the tests here. Callers get a reference to the one
// static object, so no test may depend on changing it.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::FUNCTIONARY_V3_2, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

TEST(ChatFormatFunctionaryV32, Table) {
    // Returns a setup for a row. The inner lambda captures by value because it runs long after
    // this call has returned, when references to choice and parallel would dangle.
    auto with = [](common_chat_tool_choice choice, bool parallel) {
        return [=](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
            p.parallel_tool_calls = parallel;
        };
    };
    const auto auto_single = with(COMMON_CHAT_TOOL_CHOICE_AUTO, false);
    const auto auto_parallel = with(COMMON_CHAT_TOOL_CHOICE_AUTO, true);
    const auto required_single = with(COMMON_CHAT_TOOL_CHOICE_REQUIRED, false);
    const auto required_parallel = with(COMMON_CHAT_TOOL_CHOICE_REQUIRED, true);
    // Replies start with the bare name, because the generation prompt already ends in ">>>". Later
    // recipients in the same reply need the marker written out, as in
    // "all\nHi>>>get_weather\n...".
    const std::string weather = "get_weather\n{\"city\": \"Paris\"}";
    const std::string get = "get\n{\"k\": \"v\"}";
    // Each row gives a name, a setup, the model's reply and the expected message; an empty
    // expected string means the reply must not parse. The tool names overlap on purpose:
    // "get_weather\n" must not be taken as "get" with text left over, and "get_weathe\n" must
    // match neither name. With tool choice none, a ">>>get" after text stays part of the content.
    const std::vector<row> rows = {
        {"no tools: text", nullptr, "all\nHello", expect_joined("", "Hello")},
        {"no tools: a tool name does not parse", nullptr, weather, ""},
        {"text then a call", auto_single, "all\nHi>>>" + weather,
         expect_joined("", "Hi", tool("get_weather", R"({"city": "Paris"})"))},
        {"a call alone", auto_single, weather, expect_joined("", "", tool("get_weather", R"({"city": "Paris"})"))},
        {"text alone", auto_single, "all\nJust text.", expect_joined("", "Just text.")},
        {"the shorter name", auto_single, get, expect_joined("", "", tool("get", R"({"k": "v"})"))},
        {"a name is followed by a line feed", auto_single, "get_weathe\n{\"city\": \"x\"}", ""},
        {"parallel: text then two calls", auto_parallel, "all\nHi>>>" + weather + ">>>" + get,
         expect_joined("", "Hi", tool("get_weather", R"({"city": "Paris"})") + "," + tool("get", R"({"k": "v"})"))},
        {"parallel: two calls", auto_parallel, get + ">>>" + weather,
         expect_joined("", "", tool("get", R"({"k": "v"})") + "," + tool("get_weather", R"({"city": "Paris"})"))},
        {"required: text only", required_single, "all\nJust text.", ""},
        {"required: text before the call is refused", required_single, "all\nOk>>>" + get, ""},
        {"required: a call", required_single, weather,
         expect_joined("", "", tool("get_weather", R"({"city": "Paris"})"))},
        {"required, parallel: text before the calls is refused", required_parallel, "all\nOk>>>" + get + ">>>" + get,
         ""},
        {"required, parallel: calls", required_parallel, get + ">>>" + get,
         expect_joined("", "", tool("get", R"({"k": "v"})") + "," + tool("get", R"({"k": "v"})"))},
        {"tool choice none: text only", with(COMMON_CHAT_TOOL_CHOICE_NONE, true), "all\nHi>>>" + get,
         expect_joined("", "Hi>>>" + get)},
        {"tool choice none: no call", with(COMMON_CHAT_TOOL_CHOICE_NONE, true), get, ""},
        {"schema: one JSON value for all", with_schema, "all\n{\"a\": 1}", expect_joined("", "{\"a\": 1}")},
        {"schema: text does not parse", with_schema, "all\nHi", ""},
        {"schema beside tools: the value",
         [&](common_chat_render_params & p) {
             // Tools and a schema are both set here. The JSON value has to come back as content
             // with no tool calls, so the schema takes precedence.
             auto_parallel(p);
             with_schema(p);
         },
         "all\n{\"a\": 1}", expect_joined("", "{\"a\": 1}")},
        {"schema beside tools: no call",
         [&](common_chat_render_params & p) {
             // Even a required tool choice gives way to the schema: a call that parses under
             // required_single alone is refused once the schema is added.
             required_single(p);
             with_schema(p);
         },
         weather, ""},
        {"an empty schema asks for nothing", chat_format_kit::with_empty_schema, "all\nHi", expect_joined("", "Hi")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_functionary_v3_2, r);
    }
}

// Runs the handler on the shared template and returns its parameters, so that a test can look at
// the fields and the grammar directly instead of at a parsed message.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_functionary_v3_2, setup);
}

TEST(ChatFormatFunctionaryV32, FieldsGrammarAndTriggers) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    // The prompt stops right after the marker, which leaves the model to write the recipient name
    // as its first output.
    EXPECT_EQ(out.generation_prompt, HEADER + ">>>");
    EXPECT_FALSE(out.supports_thinking);
    EXPECT_TRUE(out.thinking_start_tag.empty());
    EXPECT_TRUE(out.thinking_end_tags.empty());
    EXPECT_EQ(out.preserved_tokens, (std::vector<std::string>{">>>all"}));
    EXPECT_TRUE(out.role_markers.empty());
    EXPECT_TRUE(out.additional_stops.empty());
    // Under this setup the grammar waits for its trigger, so a text reply can be written freely
    // until a call begins.
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
    // The negative lookahead keeps text from starting the grammar: ">>>get" matches, while
    // ">>>all" does not.
    EXPECT_EQ(out.grammar_triggers[0].value, ">>>(?!all)");
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    // the lazy grammar starts at the recipient marker the pattern matched
    const std::string text_then_call = "all\nHi>>>get\n{\"k\": \"v\"}";
    // "all\nHi" is 6 characters long, so both sides are 6. The grammar input has to include the
    // ">>>" itself, not begin after it.
    EXPECT_EQ(chat_format_kit::trigger_start(out, text_then_call), text_then_call.find(">>>"));
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, text_then_call));
    // The name is valid but the argument key belongs to the other tool's calls, so the grammar
    // must tie the arguments to the name before them.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "all\nHi>>>get\n{\"city\": \"x\"}"));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A required call leaves no free text to wait through, so the grammar applies from the first
    // character. The trigger is still listed.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_EQ(required.grammar_triggers.size(), 1u);
    EXPECT_FALSE(chat_format_kit::grammar_accepts(required, "all\nJust text."));

    const common_chat_params none = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    // With calls ruled out there is nothing to constrain, so both the grammar and its triggers
    // stay empty although tools were passed.
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_TRUE(none.grammar_triggers.empty());

    // The first text must be accepted by the schema's grammar. The listed ones must be refused:
    // plain text, and an object with the extra key "b".
    chat_format_kit::expect_schema_grammar(tmpl(), common_chat_params_init_functionary_v3_2, "all\n{\"a\": 1}",
                                           {"all\nHi", "all\n{\"a\": 1, \"b\": 2}"});
}

TEST(ChatFormatFunctionaryV32, Continuation) {
    // Both modes must give the same result, because the message to continue has content but no
    // reasoning, and this format has no thinking tags.
    for (const auto mode : {COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, COMMON_CHAT_CONTINUE_FINAL_CONTENT}) {
        common_chat_render_params p = chat_format_kit::base_params();
        p.continue_final = mode;
        p.continue_message.role = "assistant";
        p.continue_message.content = "Par";
        const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_functionary_v3_2, p);
        EXPECT_EQ(out.generation_prompt, HEADER + ">>>all\nPar");
        // 47 bytes of header and 7 of ">>>all\n" make 54; "Par" adds 3.
        EXPECT_EQ(out.generation_prompt.size(), 54u + 3u);
        const std::string prompt = out.prompt.str();
        // The full prompt must end in the generation prompt. If it were shorter, the unsigned
        // subtraction would wrap and substr would throw.
        EXPECT_EQ(prompt.substr(prompt.size() - out.generation_prompt.size()), out.generation_prompt);
        // The parser is given the new text "is" alone, yet the message holds "Paris": the
        // continued part reaches it through the generation prompt.
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "is", false)).dump(),
                  expect_joined("", "Paris"));
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "", true)).dump(),
                  expect_joined("", "Par"));
    }
}

TEST(ChatFormatFunctionaryV32, DispatchOrder) {
    {
        // Must exist before the detection calls so that their log line is captured. The inner
        // scope ends the capture before the later checks run.
        tarn_test::common_log_file log(5);
        EXPECT_EQ(common_chat_detect_specialized_format(tmpl().source), COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2);
        EXPECT_NE(common_chat_detect_format_handler(tmpl().source), nullptr);
        EXPECT_NE(log.text().find("Using specialized template: Functionary v3.2\n"), std::string::npos);
    }
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2),
              &common_chat_params_init_functionary_v3_2);
    const std::string functionary = ">>>all >>>${recipient}";
    // after Muse Glimmer, before Kimi K2 Thinking
    EXPECT_EQ(common_chat_detect_specialized_format("<atem:function_calls><|eom|>" + functionary),
              COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER);
    // This source carries the markers of two formats. The earlier check decides, so reordering the
    // checks would change the handler chosen for such a template.
    EXPECT_EQ(common_chat_detect_specialized_format(functionary + "<|tool_calls_section_begin|><|tool_call_begin|>"),
              COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2);
    // ">>>all" by itself is not enough; the recipient placeholder in the string above is needed
    // too.
    EXPECT_EQ(common_chat_detect_specialized_format(">>>all"), COMMON_CHAT_SPECIALIZED_NONE);
}

}   // namespace
