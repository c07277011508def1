// The Harmony XML handler: "<rfl:parameter>" argument blocks whose closing tag may be left out,
// values typed by the schema, stop-like end markers, and its place in the dispatch order.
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

// get_weather covers the typing cases: city is a required string, days an integer, when a string
// or an integer, opts an object. note declares no parameters, so its calls may use free argument
// names and their values stay strings, even 42.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
  "when": {"type": ["string", "integer"]}, "opts": {"type": "object"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "note"}}])";

// The template is built on the first call and then shared, so the returned reference can be held
// for the rest of the run.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::HARMONY_XML, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// Calls the handler directly instead of going through template detection, so the tests that use it
// do not depend on the dispatch order; DispatchOrder checks that separately.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup) {
    return chat_format_kit::apply_setup(tmpl(), common_chat_params_init_harmony_xml, setup);
}

// Begins with a space because the generation prompt already ends in "<|start|>assistant" and the
// model's first text continues that header. For a later call in the same reply a row has to write
// "<|start|>assistant" itself before OPEN.
const std::string OPEN = " to=get_weather<|channel|>analysis <|constrain|>xml<|message|>";

// The newline after the opening tag and the one before the closing tag are framing and do not
// reach the value: block("city", "Paris") reads back as "Paris". With closed set to false the tag
// and the newline before it are both left out, so the caller decides how many newlines follow the
// value.
std::string block(const std::string & name, const std::string & value, bool closed = true) {
    return "<rfl:parameter name=\"" + name + "\">\n" + value + (closed ? "\n</rfl:parameter>" : "");
}

// The arguments go in as a JSON string, not as an object, so dump() escapes them and the
// comparison is on their exact text: the opts value {"a": 1} has to keep the space after its colon
// to match.
std::string call_json(const std::string & name, const std::string & args) {
    common_json c = common_json::object();
    c["name"] = name;
    c["arguments"] = args;
    return c.dump();
}

// A row with an empty expectation is one whose output must not be accepted. That differs from
// expect("", "", "[]"), where the output is read but yields neither text nor calls.
TEST(ChatFormatHarmonyXml, Table) {
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // Shared by the rows that close the same call in different ways, by "<|call|>", by the end of
    // the reply, or after reasoning, since they must give the same message.
    const std::string paris = "[" + call_json("get_weather", R"({"city":"Paris"})") + "]";
    // The schema decides the type of a value: 42 becomes a number for days, and also for when,
    // because integer is one of its types, while "soon" falls back to a string. The same 42 for
    // note stays "42", as nothing declares its type. With reasoning format none the analysis block
    // stays in the content with its markers, but the header of the final channel is still removed,
    // which leaves "Hi" right after "<|end|>".
    const std::vector<row> rows = {
        {"get_weather with closing tag", with_tools, OPEN + block("city", "Paris") + "<|call|>", expect("", "", paris)},
        {"42 typed by schema", with_tools, OPEN + block("days", "42") + "\n" + block("city", "P") + "<|end|>",
         expect("", "", "[" + call_json("get_weather", R"({"days":42,"city":"P"})") + "]")},
        {"string or integer: a number", with_tools, OPEN + block("city", "P") + block("when", "42") + "<|end|>",
         expect("", "", "[" + call_json("get_weather", R"({"city":"P","when":42})") + "]")},
        {"string or integer: text", with_tools, OPEN + block("city", "P") + block("when", "soon") + "<|end|>",
         expect("", "", "[" + call_json("get_weather", R"({"city":"P","when":"soon"})") + "]")},
        {"object value", with_tools, OPEN + block("city", "P") + block("opts", "{\"a\": 1}") + "<|end|>",
         expect("", "", "[" + call_json("get_weather", R"({"city":"P","opts":{"a": 1}})") + "]")},
        {"a call that the end of the reply closes", with_tools, OPEN + block("city", "Paris"), expect("", "", paris)},
        {"a required call without arguments is not a call", required, OPEN, ""},
        {"a required call without its required argument is not a call", required, OPEN + block("days", "1") + "<|end|>",
         ""},
        {"a required argument given twice is not a call", required,
         OPEN + block("city", "A") + block("city", "B") + "<|end|>", ""},
        {"no parameters: any names, strings", with_tools,
         " to=note<|channel|>analysis <|constrain|>xml<|message|>" + block("text", "42") + "\n" + block("tag", "x") +
             "<|call|>",
         expect("", "", "[" + call_json("note", R"({"text":"42","tag":"x"})") + "]")},
        {"two calls", with_tools,
         OPEN + block("city", "A") + "<|end|><|start|>assistant" + OPEN + block("city", "B") + "<|call|>",
         expect("", "",
                "[" + call_json("get_weather", R"({"city":"A"})") + "," + call_json("get_weather", R"({"city":"B"})") +
                    "]")},
        {"one call when serial",
         [](common_chat_render_params & p) {
             // The output has the same two calls as the row before, so the changed expectation
             // comes from the parallel setting alone.
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         OPEN + block("city", "A") + "<|end|><|start|>assistant" + OPEN + block("city", "B") + "<|call|>", ""},
        {"reasoning ended by constrain", nullptr,
         "<|channel|>analysis<|message|>Think.<|constrain|><|constrain|>assistant<|channel|>final<|message|>Hi<|return|"
         ">",
         expect("Think.", "Hi", "[]")},
        {"reasoning then call", with_tools,
         "<|channel|>analysis<|message|>Think.<|end|><|start|>assistant" + OPEN + block("city", "Paris") + "<|call|>",
         expect("Think.", "", paris)},
        {"free text with tools", with_tools, "Just words", expect("", "Just words", "[]")},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<|channel|>analysis<|message|>T<|end|>assistant<|channel|>final<|message|>Hi",
         expect("", "<|channel|>analysis<|message|>T<|end|>Hi", "[]")},
        {"unsolicited call dropped", nullptr, " to=get_weather<|channel|>analysis<|message|>x", expect("", "", "[]")},
        {"empty schema object counts", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<|channel|>final <|constrain|>json<|message|>[1]<|end|>", expect("", "[1]", "[]")},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_harmony_xml, r);
    }
}

// A string block whose closing tag is left out parses, though the grammar always writes the tag.
TEST(ChatFormatHarmonyXml, OpenStringBlocks) {
    // One result serves the whole test, because both the parser and the grammar checked below
    // belong to the same set of parameters.
    const common_chat_params out = apply(with_tools);
    struct open_row {
        std::string output;
        std::string args;
    };
    // In the second row "Paris" is followed by one newline and the days block. That newline counts
    // as framing, so city is "Paris", and days still becomes the number 42. A newline before an
    // end marker is dropped from the value in the same way.
    const open_row rows[] = {
        {OPEN + block("city", "Paris", false) + "\n<|call|>", R"({"city":"Paris"})"},
        {OPEN + block("city", "Paris", false) + "\n" + block("days", "42") + "\n<|end|>",
         R"({"city":"Paris","days":42})"},
        // with two newlines the first one stays in the value
        {OPEN + block("city", "Paris", false) + "\n\n" + block("days", "42") + "<|end|>",
         R"({"city":"Paris\n","days":42})"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.output);
        common_chat_message msg;
        // msg is declared outside the macro so that the parsed message is still there for the
        // checks that follow.
        ASSERT_NO_THROW(msg = chat_format_kit::parse(out, r.output, false));
        // Has to be an ASSERT, since the next line indexes the first call and would read past the
        // end of an empty list.
        ASSERT_EQ(msg.tool_calls.size(), 1u);
        EXPECT_EQ(msg.tool_calls[0].arguments, r.args);
        // The same output also goes through the streaming check, because an open value is the hard
        // case there: a newline may turn out to be framing or part of the value depending on what
        // follows it.
        chat_format_kit::check_streaming(out, r.output);
    }
    // The two outputs differ just in the closing tag, so the refusal of the second one can come
    // from nothing but its absence.
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, OPEN + block("city", "Paris") + "<|call|>"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, rows[0].output));
}

// What the grammar of a required call lets the model write, the parser reads whole as a call:
// replies that are not (a loose opening that is not read back, a string value cut short by a line
// that ends the call) are refused by the grammar too, and the loose forms the parser still reads
// are not written.
TEST(ChatFormatHarmonyXml, RequiredGrammarAdmitsOnlyWhatParses) {
    // Under a required tool choice the grammar is not lazy, as FieldsAndTriggers checks, so it
    // governs the reply from its first character. Reasoning before the call therefore has to be
    // admitted by the grammar too.
    const common_chat_params out = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // Left without an end marker so that the rows can append different endings to the same
    // reasoning.
    const std::string think = "<|channel|>analysis<|message|>T";
    // This is raw model output, unlike the constant of the same name in Table, which holds the
    // expected JSON.
    const std::string paris = OPEN + block("city", "Paris") + "<|call|>";
    // The two flags are kept apart because they may differ in one direction. The parser may read
    // more than the grammar writes, but a row with grammar true and parser false would mean the
    // model can be led into a reply that is then lost.
    struct agree_row {
        const char * name;
        std::string output;
        bool grammar;
        bool parser;
    };
    // A city value "A" followed by a line starting with "<|end|>" is cut there, so neither side
    // takes it. When the next line opens a days block, the parser can read an open city followed
    // by days, as in OpenStringBlocks, while the grammar refuses it. A line starting with "<b>" is
    // neither of these and stays plain text for both.
    const agree_row rows[] = {
        {"the call alone", paris, true, true},
        {"reasoning, its end and the full opening", think + "<|end|><|start|>assistant" + paris, true, true},
        {"reasoning without an end marker", think + "<|start|>assistant" + paris, true, true},
        {"reasoning ended by constrain", think + "<|constrain|><|start|>assistant" + paris, true, true},
        {"reasoning ended by a stop marker", think + "<|return|><|start|>assistant" + paris, true, true},
        {"a bare opening before a call", think + "<|end|>assistant" + paris, false, false},
        {"a loose opening after a message without its end", think + "<|constrain|>assistant" + paris, false, false},
        {"a loose opening read but not written", think + "<|end|><|constrain|>assistant" + paris, false, true},
        {"a value line that ends the call", OPEN + block("city", "A\n<|end|>B") + "<|call|>", false, false},
        {"a value line that opens a block", OPEN + block("city", "A\n<rfl:parameter name=\"days\">\n2") + "<|call|>",
         false, true},
        {"a value line that starts with text", OPEN + block("city", "A\n<b>") + "<|call|>", true, true},
        {"an open value before the call's end", OPEN + block("city", "Paris", false) + "\n<|call|>", false, true},
        {"an open value at the end of the reply", OPEN + block("city", "Paris", false) + "\n", false, true},
        {"the call closed by the end of the reply", OPEN + block("city", "Paris"), true, true},
        {"a second call", OPEN + block("city", "A") + "\n<|start|>assistant" + paris, true, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(chat_format_kit::grammar_accepts(out, r.output), r.grammar) << out.grammar;
        // read as the end of generation reads it: leniently, with an open call closed by the end
        const std::string text = out.generation_prompt + r.output;
        // The parser is run by hand here because the position where it stopped is needed as well
        // as the message. The text starts with the generation prompt, since the parser reads the
        // message from its header on.
        common_peg_parse_context ctx(text, {}, COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE | COMMON_PEG_PARSE_FLAG_LENIENT);
        const common_peg_parse_result res = out.parser.parse(ctx);
        // A result that needs more input counts too, as a call left open at the end of the reply
        // may end that way. The position must equal the text size, or a parse that stops before
        // trailing text would pass as whole.
        const bool whole = (res.success() || res.need_more_input()) && res.end == text.size();
        // The order of the && matters: the output is turned into a message only after it was read
        // to its end, so a row that fails the first test does not reach the second parse.
        EXPECT_EQ(whole && !chat_format_kit::parse(out, r.output, false).tool_calls.empty(), r.parser);
    }
}

TEST(ChatFormatHarmonyXml, FieldsAndTriggers) {
    // Without tools or a schema there is nothing to constrain, which is why the grammar is
    // expected to be empty further down.
    const common_chat_params plain = apply([](common_chat_render_params &) {});
    EXPECT_EQ(plain.generation_prompt, "<|start|>assistant");
    // The size is asserted first because entries 5 and 11 are read next; 11 is the last index of a
    // list of 12.
    ASSERT_EQ(plain.preserved_tokens.size(), 12u);
    EXPECT_EQ(plain.preserved_tokens[5], "<|call|>");
    EXPECT_EQ(plain.preserved_tokens[11], "<|file_sep|>");
    ASSERT_EQ(plain.role_markers.size(), 4u);
    EXPECT_EQ(plain.role_markers[3].text, "<|start|>system");
    EXPECT_TRUE(plain.grammar.empty());

    const common_chat_params lazy = apply(with_tools);
    EXPECT_TRUE(lazy.grammar_lazy);
    ASSERT_EQ(lazy.grammar_triggers.size(), 2u);
    // Matches white space and "to" with nothing around them, which is how a call begins straight
    // after the generation prompt, as in OPEN.
    EXPECT_EQ(lazy.grammar_triggers[0].value, "^\\s+to$");
    // For a call that comes after an earlier message. The pipes are escaped because they would
    // mean alternation in a pattern, and the group covers just the white space and "to", not the
    // header before it.
    EXPECT_EQ(lazy.grammar_triggers[1].value, "<\\|start\\|>assistant(\\s+to)");
    for (const auto & t : lazy.grammar_triggers) {
        EXPECT_EQ(t.type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
        EXPECT_EQ(t.token, -1);
    }
    // the grammar lets a string-or-integer value be free text and rejects an unknown tool
    EXPECT_TRUE(
        chat_format_kit::grammar_accepts(lazy, OPEN + block("city", "P") + block("when", "next week") + "<|call|>"));
    // days is a plain integer, so the free text that was fine for when is refused here.
    EXPECT_FALSE(
        chat_format_kit::grammar_accepts(lazy, OPEN + block("city", "P") + block("days", "many") + "<|call|>"));
    // every required argument, once
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, OPEN + "<|call|>"));
    // The optional argument alone does not make up for the missing city.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, OPEN + block("when", "soon") + "<|call|>"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, OPEN + block("city", "A") + block("city", "B") + "<|call|>"));
    // The order is free: the optional when may come before the required city.
    EXPECT_TRUE(chat_format_kit::grammar_accepts(lazy, OPEN + block("when", "soon") + block("city", "P") + "<|call|>"));
    // The arguments are valid and the name is one letter short, so the refusal rests on the tool
    // name.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(
        lazy, " to=get_wether<|channel|>analysis <|constrain|>xml<|message|>" + block("city", "P") + "<|call|>"));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A required call has to be constrained from the start, so there is no trigger to wait for.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_TRUE(required.grammar_triggers.empty());
    // The schema is an empty object and tools are present with the default tool choice. The schema
    // still counts: the grammar is there and is not lazy, in contrast to the lazy one that the
    // tools alone give.
    const common_chat_params schema = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.json_schema = common_json::object();
    });
    EXPECT_FALSE(schema.grammar.empty());
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_TRUE(schema.grammar_triggers.empty());
}

// The partial message has both reasoning and content, so the handler must close the first and
// leave the second open for the model to go on.
TEST(ChatFormatHarmonyXml, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    const common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_harmony_xml, p);
    // The reasoning gets its "<|end|>" and a new header follows, while the content ends at "C"
    // with no marker, so the next token extends it.
    EXPECT_EQ(out.generation_prompt,
              "<|start|>assistant<|channel|>analysis<|message|>R<|end|><|start|>assistant<|channel|>final<|message|>C");
    // The model adds just "D", yet the message has "R" and "CD", because the generation prompt is
    // read together with the output.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(), expect("R", "CD", "[]"));
}

// The channel formats in dispatch order: Ministral first, then LLM-jp, then Harmony XML (all three
// markers), then GPT-OSS for anything holding "<|channel|>".
TEST(ChatFormatHarmonyXml, DispatchOrder) {
    // The expected log line is null for a template that matches no format; that row has no handler
    // either.
    struct order_row {
        const char * source;
        common_chat_specialized_format format;
        common_chat_format_handler handler;
        const char * line;
    };
    // The rows add or remove one marker at a time. With "[CALL_ID]" present the Ministral test no
    // longer matches and "<|channel|>" leads to GPT-OSS. Dropping either of the two XML markers
    // also gives GPT-OSS, and dropping "<|channel|>" gives no format.
    const order_row rows[] = {
        {"[SYSTEM_PROMPT] [TOOL_CALLS] [ARGS] <|channel|> chat_format=llm-jp-harmony-v1",
         COMMON_CHAT_SPECIALIZED_MINISTRAL_3, common_chat_params_init_ministral_large_3,
         "Using specialized template: Ministral/Magistral Large 3\n"},
        {"[SYSTEM_PROMPT] [TOOL_CALLS] [ARGS] [CALL_ID] <|channel|>", COMMON_CHAT_SPECIALIZED_GPT_OSS,
         common_chat_params_init_gpt_oss, "Using specialized template: GPT-OSS\n"},
        {"chat_format=llm-jp-harmony-v1 <|channel|> <|constrain|>xml rfl:parameter",
         COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY, common_chat_params_init_llm_jp_harmony_v1,
         "Using specialized template: LLM-jp Harmony v1\n"},
        {"<|channel|> <|constrain|>xml rfl:parameter", COMMON_CHAT_SPECIALIZED_HARMONY_XML,
         common_chat_params_init_harmony_xml, "Using specialized template: Harmony XML\n"},
        {"<|channel|> <|constrain|>xml", COMMON_CHAT_SPECIALIZED_GPT_OSS, common_chat_params_init_gpt_oss,
         "Using specialized template: GPT-OSS\n"},
        {"<|channel|> rfl:parameter", COMMON_CHAT_SPECIALIZED_GPT_OSS, common_chat_params_init_gpt_oss,
         "Using specialized template: GPT-OSS\n"},
        {"<|constrain|>xml rfl:parameter", COMMON_CHAT_SPECIALIZED_NONE, nullptr, nullptr},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.source);
        // Must exist before the detection calls so that their log lines are captured, and is made
        // anew per row so that a line from an earlier row cannot satisfy this one.
        tarn_test::common_log_file log(5);
        EXPECT_EQ(common_chat_detect_specialized_format(r.source), r.format);
        EXPECT_EQ(common_chat_detect_format_handler(r.source), r.handler);
        // The guard is needed because find() may not be given a null pointer.
        if (r.line != nullptr) {
            EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        }
    }
    // Ties the short marker strings above to the full template that the other tests use.
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_harmony_xml);
}

}   // namespace
