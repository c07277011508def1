// The Kimi K3 handler: named blocks with attributes, raw argument values read as JSON only for
// properties that declare a non-string type, and any number of calls in a tools block.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"
#include "json-schema-check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using chat_format_kit::expect;
using chat_format_kit::row;
using chat_format_kit::with_schema;

// The four properties cover the ways a value can be read: city is a string, days an integer, note
// has no type and mixed lists two types. Only days is read as JSON. get_time has no properties at
// all, so an argument given to it has nothing to match.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
  "note": {}, "mixed": {"type": ["string", "integer"]}}, "required": ["city", "days"]}}},
  {"type": "function", "function": {"name": "get_time"}}])";

// Built once, on first use, and shared by the tests below; callers get a reference to the static
// object.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::KIMI_K3, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_kimi_k3, setup);
}

// The attrs text goes in right after the key's closing quote, so it must bring its own leading
// space, as in " lang=\"en\"". The value is inserted without escaping, which lets a row place
// markers inside it.
std::string arg(const std::string & key, const std::string & value, const std::string & attrs = "") {
    return "<|open|>argument key=\"" + key + "\"" + attrs + "<|sep|>" + value + "<|close|>argument<|sep|>";
}

// The args are zero or more arg() results joined together; an empty string gives a call with no
// argument blocks.
std::string call(const std::string & name, const std::string & args) {
    return "<|open|>call tool=\"" + name + "\"<|sep|>" + args + "<|close|>call<|sep|>";
}

// Without a think or response block everything before the first closing marker is reasoning, so
// the call rows come after an empty think block.
std::string tools_block(const std::string & calls) {
    // The closing message markers are left off here; the row "typed arguments" adds them, and both
    // endings have to parse.
    return "<|open|>think<|sep|><|close|>think<|sep|><|open|>tools<|sep|>" + calls + "<|close|>tools<|sep|>";
}

TEST(ChatFormatKimiK3, Table) {
    const std::string weather = call("get_weather", arg("city", "Paris") + arg("days", "42"));
    // The arguments are put together from separate blocks, so the JSON is compact. The raw text
    // Paris gains quotes as a string, while 42 is read as JSON and stays a number.
    const std::string weather_json = R"([{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":42}"}])";
    // These rows show how loose the parser is about arguments. A missing required key is let
    // through, and a repeated key is kept twice in the order written, so city A and city B both
    // appear in the text. The value 42 becomes the string "42" for note and mixed, as neither
    // declares a single non-string type. An argument for a tool without properties is refused.
    const std::vector<row> rows = {
        {"think and response", nullptr,
         "<|open|>think<|sep|>Hmm.<|close|>think<|sep|><|open|>response<|sep|>Hi<|close|>response<|sep|>"
         "<|close|>message<|sep|><|end_of_msg|>",
         expect("Hmm.", "Hi", "[]")},
        {"no markers: all reasoning", nullptr, "Just text", expect("Just text", "", "[]")},
        {"no markers, reasoning none: all content",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; }, "Just text",
         expect("", "Just text", "[]")},
        {"typed arguments", with_tools,
         "<|open|>think<|sep|>R<|close|>think<|sep|><|open|>tools<|sep|>" + weather + "<|close|>tools<|sep|>" +
             "<|close|>message<|sep|><|end_of_msg|>",
         expect("R", "", weather_json)},
        {"extra attributes after the key", with_tools,
         tools_block(call("get_weather", arg("city", "Paris", " lang=\"en\"") + arg("days", "42", " x=\"1\""))),
         expect("", "", weather_json)},
        {"extra attributes after the tool name", with_tools,
         tools_block("<|open|>call tool=\"get_time\" id=\"7\"<|sep|><|close|>call<|sep|>"),
         expect("", "", R"([{"name":"get_time","arguments":"{}"}])")},
        {"a key twice", with_tools, tools_block(call("get_weather", arg("city", "A") + arg("city", "B"))),
         expect("", "", R"([{"name":"get_weather","arguments":"{\"city\":\"A\",\"city\":\"B\"}"}])")},
        {"untyped and list-typed stay strings", with_tools,
         tools_block(call("get_weather", arg("note", "42") + arg("mixed", "42"))),
         expect("", "", R"([{"name":"get_weather","arguments":"{\"note\":\"42\",\"mixed\":\"42\"}"}])")},
        {"missing required key", with_tools, tools_block(call("get_weather", arg("city", "Paris"))),
         expect("", "", R"([{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}])")},
        {"two calls with parallel calls off",
         [](common_chat_render_params & p) {
             with_tools(p);
             // Turning parallel calls off does not limit the tools block in this format: both
             // calls are still expected, in the order written.
             p.parallel_tool_calls = false;
         },
         tools_block(weather + call("get_time", "")),
         expect("", "",
                R"([{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":42}"},)"
                R"({"name":"get_time","arguments":"{}"}])")},
        {"no arguments for a tool without properties", with_tools, tools_block(call("get_time", arg("city", "Paris"))),
         ""},
        {"required without the tools block",
         [](common_chat_render_params & p) {
             with_tools(p);
             // A well-formed response block is no substitute for a call once one is required, so
             // the output must fail.
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "<|open|>response<|sep|>Hi<|close|>response<|sep|>", ""},
        {"schema: think, then the value as the response", with_schema,
         "<|open|>think<|sep|>Hmm.<|close|>think<|sep|><|open|>response<|sep|>{\"a\": 1}<|close|>response<|sep|>"
         "<|close|>message<|sep|><|end_of_msg|>",
         expect("Hmm.", "{\"a\": 1}", "[]")},
        {"schema: the value alone", with_schema, "{\"a\": 1}", expect("", "{\"a\": 1}", "[]")},
        {"schema: text does not parse", with_schema, "<|open|>response<|sep|>Hi<|close|>response<|sep|>", ""},
        {"schema beside tools: no tools block",
         [](common_chat_render_params & p) {
             with_tools(p);
             // The schema takes precedence over the tools, so a tools block with a valid get_time
             // call no longer parses.
             with_schema(p);
         },
         tools_block(call("get_time", "")), ""},
        {"schema, reasoning none: the think block is dropped",
         [](common_chat_render_params & p) {
             with_schema(p);
             // The think block is read but goes neither into the reasoning nor into the content,
             // because the content has to be the schema's value alone.
             p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
         },
         "<|open|>think<|sep|>Hmm.<|close|>think<|sep|>{\"a\": 1}", expect("", "{\"a\": 1}", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_kimi_k3, r);
    }
}

// What the grammar of a required call lets the model write, the parser reads whole as a call whose
// arguments the tool accepts: every required argument, typed values of their schema, no closing
// marker inside a raw value or the reasoning but its own. The looser replies the parser still
// reads are not written.
TEST(ChatFormatKimiK3, RequiredGrammarAdmitsOnlyWhatParses) {
    // The opts property is an object, so its value is read as JSON, and a marker inside one of its
    // strings is part of the string instead of the end of the argument.
    const char * const options_tool = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
      "type": "object", "properties": {"opts": {"type": "object", "properties": {"a": {"type": "string"}}}},
      "required": ["opts"]}}}])";
    // Returns a setup function for the given tool list, so each row can choose its own. The
    // pointer is copied into the inner lambda; it points to a string literal, which outlives the
    // call.
    const auto required = [](const char * tools) {
        return [tools](common_chat_render_params & p) {
            p.tools = common_json::parse(tools);
            p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        };
    };
    // Unlike tools_block, this puts no empty think block in front, as a required call may open the
    // reply.
    const auto in_block = [](const std::string & args) {
        return "<|open|>tools<|sep|>" + call("get_weather", args) + "<|close|>tools<|sep|>";
    };
    const std::string paris = in_block(arg("city", "Paris") + arg("days", "3"));
    // The two flags are separate because the grammar is meant to be the stricter side. No row has
    // grammar true with parser false, and that combination is the one the test rules out.
    struct agree_row {
        const char * name;
        const char * tools;
        std::string output;
        bool grammar;
        bool parser;
    };
    // The refused rows each depart from an accepted call in one way. With days set to many the
    // parser still reads a call, but the grammar does not let it be written. An open think block
    // is the one case that fails on both sides, since the call text then has no closed reasoning
    // before it.
    const agree_row rows[] = {
        {"the call alone", TOOLS, paris + "<|close|>message<|sep|><|end_of_msg|>", true, true},
        {"arguments in the other order", TOOLS, in_block(arg("days", "3") + arg("city", "Paris")), true, true},
        {"an optional argument between", TOOLS, in_block(arg("city", "P") + arg("note", "n") + arg("days", "3")), true,
         true},
        {"a closed think block first", TOOLS, "<|open|>think<|sep|>R<|close|>think<|sep|>" + paris, true, true},
        {"a think block left open", TOOLS, "<|open|>think<|sep|>R" + paris, false, false},
        {"a think block holding a closing marker", TOOLS,
         "<|open|>think<|sep|>R<|close|>x<|close|>think<|sep|>" + paris, false, true},
        {"a required argument missing", TOOLS, in_block(arg("city", "Paris")), false, true},
        {"a required argument twice", TOOLS, in_block(arg("city", "A") + arg("city", "B") + arg("days", "3")), false,
         true},
        {"attributes after the key", TOOLS, in_block(arg("city", "Paris", " lang=\"en\"") + arg("days", "3")), false,
         true},
        {"a typed value that is not JSON", TOOLS, in_block(arg("city", "Paris") + arg("days", "many")), false, true},
        {"a typed value of another type", TOOLS, in_block(arg("city", "Paris") + arg("days", "\"3\"")), false, true},
        {"a raw value holding a closing marker", TOOLS, in_block(arg("city", "A<|close|>B") + arg("days", "3")), false,
         true},
        {"a JSON value holding the argument's closing marker", options_tool,
         in_block(arg("opts", R"({"a": "<|close|>argument<|sep|>"})")), true, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const common_chat_params out = apply(required(r.tools));
        // The grammar text is added to the message so that a failing row shows the rules it was
        // checked against.
        EXPECT_EQ(chat_format_kit::grammar_accepts(out, r.output), r.grammar) << out.grammar;
        // read as the end of generation reads it
        const std::string text = out.generation_prompt + r.output;
        // The output is parsed directly here, with the generation prompt in front, because the
        // test needs the end position as well as the message.
        common_peg_parse_context ctx(text, {}, COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE | COMMON_PEG_PARSE_FLAG_LENIENT);
        const common_peg_parse_result res = out.parser.parse(ctx);
        // A lenient parse may stop while still wanting more input, and that counts as long as it
        // has used up the text. Without the check on the end position, a match of just the first
        // part would pass as a full read.
        const bool whole = (res.success() || res.need_more_input()) && res.end == text.size();
        // The message is only built when the direct parse got through the text; otherwise an empty
        // one stands in, which has no calls and so counts as not parsed below.
        const common_chat_message msg = whole ? chat_format_kit::parse(out, r.output, false) : common_chat_message();
        // Reading the text whole is not enough: if it was taken as reasoning or content, with no
        // call, the row counts as false.
        EXPECT_EQ(whole && !msg.tool_calls.empty(), r.parser);
        // The schema is only checked for output the grammar admits, as the looser replies may well
        // break it. The test for an empty list is needed because the expectation above does not
        // stop the loop, and the index below would then be out of range.
        if (r.grammar && !msg.tool_calls.empty()) {
            const common_json tools = common_json::parse(r.tools);
            const common_json args = common_json::parse(msg.tool_calls[0].arguments);
            // Both tool lists have get_weather first, so index 0 is the tool that was called. An
            // empty string from the check means that no violation was found.
            EXPECT_EQ(tarn_test::json_schema_violation(tools[0]["function"]["parameters"], args), "")
                << msg.tool_calls[0].arguments;
        }
    }
    // the value holding its closing marker is read as the JSON the grammar wrote
    const common_chat_message msg = chat_format_kit::parse(
        apply(required(options_tool)), in_block(arg("opts", R"({"a": "<|close|>argument<|sep|>"})")), false);
    ASSERT_EQ(msg.tool_calls.size(), 1u);
    // Both sides are parsed before they are compared, so spacing in the arguments does not matter,
    // only the value does.
    EXPECT_EQ(common_json::parse(msg.tool_calls[0].arguments), common_json::parse(R"({"opts": {"a":
        "<|close|>argument<|sep|>"}})"));
    // with "auto" the grammar holds typed values to their schema too, and stays loose elsewhere
    const common_chat_params lazy = apply(with_tools);
    // The attribute x="1" after the key passes here, while the required grammar refuses the like
    // in the row "attributes after the key".
    EXPECT_TRUE(chat_format_kit::grammar_accepts(lazy, in_block(arg("city", "P", " x=\"1\"") + arg("days", "42"))));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, in_block(arg("city", "P") + arg("days", "many"))));
}

TEST(ChatFormatKimiK3, FieldsGrammarAndTriggers) {
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.generation_prompt, "<|open|>message role=\"assistant\"<|sep|>");
    // The opening marker is 8 characters, the middle part with its quotes 24 and the separator 7,
    // which makes 39.
    EXPECT_EQ(plain.generation_prompt.size(), 39u);
    EXPECT_EQ(plain.thinking_start_tag, "<|open|>think<|sep|>");
    EXPECT_EQ(plain.thinking_end_tags, (std::vector<std::string>{"<|close|>think<|sep|>"}));
    // Only the four markers are listed. Block names such as think and tools are ordinary text
    // between them, which is why the thinking tags above are made of several pieces.
    EXPECT_EQ(plain.preserved_tokens, (std::vector<std::string>{"<|open|>", "<|close|>", "<|sep|>", "<|end_of_msg|>"}));
    // The count is asserted first because the lines below index up to 3.
    ASSERT_EQ(plain.role_markers.size(), 4u);
    EXPECT_EQ(plain.role_markers[2].role, 4);
    // The marker text stops at the closing quote of the role and leaves out the separator that
    // ends the header.
    EXPECT_EQ(plain.role_markers[2].text, "<|open|>message role=\"tool\"");
    EXPECT_EQ(plain.role_markers[3].text, "<|open|>message role=\"system\"");
    EXPECT_TRUE(plain.grammar.empty());

    // The accepted reply wraps the value in a response block. Of the refused ones, {} is valid
    // JSON but lacks the a of the accepted reply.
    chat_format_kit::expect_schema_grammar(tmpl(), common_chat_params_init_kimi_k3,
                                           "<|open|>response<|sep|>{\"a\": 1}<|close|>response<|sep|>",
                                           {"Just text", "{}"});

    for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        const common_chat_params out = apply([&](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = choice;
        });
        // With "auto" the grammar sleeps until its trigger word, leaving room for a plain
        // response; a required call is held to it from the first token.
        EXPECT_EQ(out.grammar_lazy, choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED);
        ASSERT_EQ(out.grammar_triggers.size(), 1u);
        EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
        // The trigger is the full opening of the tools block. The marker <|open|> alone would not
        // do, since think and response blocks begin with it too.
        EXPECT_EQ(out.grammar_triggers[0].value, "<|open|>tools<|sep|>");
        // The misspelt name is refused under both choices, so the grammar lists the tool names
        // even where it is loose about attributes.
        EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<|open|>tools<|sep|>" + call("get_wether", "") +
                                                               "<|close|>tools<|sep|>"));
        EXPECT_TRUE(chat_format_kit::grammar_accepts(out, "<|open|>tools<|sep|>" + call("get_time", "") +
                                                              "<|close|>tools<|sep|>"));
    }
}

TEST(ChatFormatKimiK3, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    // The continuation picks up inside the content, so the reasoning given below counts as
    // finished.
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_kimi_k3, p);
    // The think block is closed and the response block is opened but not closed, so the model's
    // next text lands inside the response, right after C.
    EXPECT_EQ(out.generation_prompt, "<|open|>message role=\"assistant\"<|sep|><|open|>think<|sep|>R"
                                     "<|close|>think<|sep|><|open|>response<|sep|>C");
    // D arrives without any marker, and the response block opened in the prompt is what makes it
    // content. The expected message holds the whole reply, R and CD, not only the new text.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(), expect("R", "CD", "[]"));
}

TEST(ChatFormatKimiK3, Dispatch) {
    // Created before the detection call, so that the line it logs is there to be found.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_kimi_k3);
    EXPECT_NE(log.text().find("Using specialized template: Kimi K3\n"), std::string::npos);
}

}   // namespace
