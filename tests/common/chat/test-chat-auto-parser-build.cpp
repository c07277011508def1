// Parsers, grammars and triggers built from a template analysis: round trips of the analysed
// fixture templates through request preparation (whole, byte by byte, through the grammar
// matcher), the edge cases of the build rules on hand-made records, continuation with request
// text kept as input, and ChatML without a specialized format on a vocabulary-only model.
#include "chat-analysis-templates.h"
#include "chat/chat-apply.h"
#include "chat/chat-auto-parser.h"
#include "chat-format-kit.h"
#include "chat/chat-request.h"
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "common-log-file.h"
#include "nabf-writer.h"
#include "sampling/tarn-grammar.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace chat_analysis_templates;
using autoparser::reasoning_mode_kind;
using autoparser::tool_mode_kind;

namespace {

// The tools differ in what they require: get_weather has a required and an optional argument,
// search has one required, and note has two optional ones. Their order matters too, because the
// row about a skipped tool removes the definition at index 1, which is search.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
    "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "search", "parameters": {"type": "object",
    "properties": {"query": {"type": "string"}}, "required": ["query"]}}},
  {"type": "function", "function": {"name": "note", "parameters": {"type": "object",
    "properties": {"title": {"type": "string"}, "tags": {"type": "integer"}}}}}
])";

common_chat_message message(const std::string & role, const std::string & content) {
    common_chat_message m;
    m.role = role;
    m.content = content;
    return m;
}

common_chat_tool_call call(const std::string & name, const std::string & args, const std::string & id) {
    common_chat_tool_call c;
    c.name = name;
    c.arguments = args;
    c.id = id;
    return c;
}

struct grammar_deleter {
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};

// Whether the model library's grammar matcher takes the whole text as a match of the root.
bool matcher_accepts(const std::string & grammar, const std::string & text) {
    // No vocabulary and no triggers are given, so the text itself is matched from its first
    // character. The caller has already cut a lazy grammar's input at its trigger.
    std::unique_ptr<tarn_grammar, grammar_deleter> g(
        tarn_grammar_init(nullptr, grammar.c_str(), "root", false, nullptr, 0, nullptr, 0));
    // Recorded as a test failure in its own right. Returning false alone would satisfy the callers
    // that expect a refusal, and a broken grammar would go unnoticed.
    if (!g) {
        ADD_FAILURE() << "grammar does not load:\n" << grammar;
        return false;
    }
    try {
        // The whole text goes in as one piece under the null token. A mismatch is reported by an
        // exception, which here is just the answer "no".
        tarn_grammar_accept_token(*g, TARN_TOKEN_NULL, text);
    } catch (const std::runtime_error &) {
        return false;
    }
    // Text that is merely the beginning of a match gets through without an exception, so the
    // grammar must also have reached an end.
    return tarn_grammar_is_complete(*g);
}

// A lazy grammar from its trigger on, a full one over the generation prompt and the output.
bool grammar_takes(const common_chat_params & p, const std::string & output) {
    if (p.grammar_lazy) {
        const size_t start = chat_format_kit::trigger_start(p, output);
        // Without a trigger in the output a lazy grammar does not start at all. That counts as not
        // taken, so plain content must not be checked this way.
        return start != std::string::npos && matcher_accepts(p.grammar, output.substr(start));
    }
    return matcher_accepts(p.grammar, p.generation_prompt + output);
}

std::string replace_all(std::string text, const std::string & from, const std::string & to) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty: it would match at each
    // position and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

common_chat_inputs conversation(const std::vector<common_chat_message> & messages, bool generation_prompt) {
    common_chat_inputs in;
    in.messages = messages;
    // The tools are declared in every conversation, both when the expected output is rendered and
    // when it is parsed.
    in.tools = common_chat_tools_from_json(common_json::parse(TOOLS));
    in.add_generation_prompt = generation_prompt;
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    // The answer used for the round trip holds two calls, which have to be readable in one reply.
    in.parallel_tool_calls = true;
    return in;
}

std::string rendered(const common_chat_templates * t, common_chat_inputs in) {
    // Forcing pure content gives the template's plain rendering without going through the parser
    // build under test. The request is taken by value so that this setting stays out of the
    // caller's copy.
    in.force_pure_content = true;
    return common_chat_templates_apply(t, in).prompt.str();
}

}   // namespace

namespace {

// Lets the template write the answer it would expect from a model. The conversation is rendered up
// to the open assistant turn and again with the finished answer, and the difference is parsed back
// and compared with the message it came from.
void round_trip(const fixture & f) {
    const common_chat_message user = message("user", "What is the weather in Paris?");
    {
        auto t = common_chat_templates_init(nullptr, f.source);
        const common_chat_template & tmpl = *t->template_default;
        // A fatal check leaves only this function, so the loop over the fixtures goes on with the
        // next one.
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        const autoparser::autoparser & a = *tmpl.analysis;
        if (a.tools.format.tool_mode == tool_mode_kind::NONE) {
            return;   // no tool calls to round-trip
        }

        common_chat_message source = message("assistant", "Let me check.");
        source.reasoning_content = "The user wants the weather; also search.";
        // Two different tools are called, each with its own id. This shows that calls are
        // separated properly, and the second name can be swapped later for one that was not
        // declared.
        source.tool_calls = {call("get_weather", R"({"city":"Paris","days":3})", "call00001"),
                             call("search", R"({"query":"tarn lakes"})", "call00002")};

        const std::string prompt = rendered(t.get(), conversation({user}, true));
        const std::string full = rendered(t.get(), conversation({user, source}, false));
        // Cutting off the prompt by its length is right only if the full text really starts with
        // it. A template that writes the open turn differently from a finished one stops here.
        ASSERT_EQ(full.compare(0, prompt.size(), prompt), 0) << full;
        std::string output = full.substr(prompt.size());
        // The text from the end-of-turn marker on is not part of the reply. If a fixture does not
        // write the marker, find returns npos and the whole rest is kept.
        output = output.substr(0, output.find("<|im_end|>"));

        // what the text cannot carry back
        common_chat_message expected = source;
        // Some templates do not render the reasoning of an answer, and what is not in the text
        // cannot be expected from the parser.
        if (output.find(source.reasoning_content) == std::string::npos) {
            expected.reasoning_content.clear();
        }
        // An id may be printed at a place the built parser does not read. It is expected back only
        // with an id field in the JSON or with an id placed between name and arguments.
        const bool ids_read = !a.tools.format.id_field.empty() ||
                              a.tools.call_id_pos == autoparser::call_id_position::BETWEEN_FUNC_AND_ARGS;
        for (auto & c : expected.tool_calls) {
            if (!ids_read || output.find(c.id) == std::string::npos) {
                c.id.clear();
            }
        }

        const common_chat_inputs request = conversation({user}, true);
        // The request ends with the user message. The answer is handed to finish in one piece, as
        // if the model had just written it.
        common_chat_msg_stream whole = common_chat_prepare_request(t.get(), nullptr, request, {});
        EXPECT_EQ(whole.parser_params.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
        common_chat_message parsed;
        ASSERT_NO_THROW(parsed = whole.finish(common_token_text(output))) << output;
        EXPECT_EQ(parsed.reasoning_content, expected.reasoning_content) << output;
        EXPECT_EQ(parsed.content, expected.content) << output;
        ASSERT_EQ(parsed.tool_calls.size(), 2u) << output;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(parsed.tool_calls[i].name, expected.tool_calls[i].name);
            // Both sides are parsed and dumped again, so that white space in the template's JSON
            // does not matter: {"city": "Paris"} equals {"city":"Paris"}.
            EXPECT_EQ(common_json::parse(parsed.tool_calls[i].arguments).dump(),
                      common_json::parse(expected.tool_calls[i].arguments).dump());
            EXPECT_EQ(parsed.tool_calls[i].id, expected.tool_calls[i].id);
        }

        // byte by byte, the differences rebuild the same message
        common_chat_msg_stream stream = common_chat_prepare_request(t.get(), nullptr, request, {});
        common_chat_message rebuilt;
        rebuilt.role = "assistant";
        // Taken from the stream and not assumed to be empty, since each difference is computed
        // against what the stream already holds.
        common_chat_message previous = stream.message;
        for (size_t i = 0; i < output.size(); ++i) {
            // Single bytes cut every marker apart. Text handed out too early, such as the first
            // "<" of a tool marker, would remain in the rebuilt message and make it differ from
            // the parsed one.
            stream.feed(common_token_text(output.substr(i, 1)));
            chat_format_kit::apply_diffs(rebuilt, common_chat_msg_diff_compute(previous, stream.message));
            previous = stream.message;
        }
        // The empty text ends the stream. The last difference then carries whatever was held back
        // until it was clear that no more would come.
        stream.finish(common_token_text(""));
        chat_format_kit::apply_diffs(rebuilt, common_chat_msg_diff_compute(previous, stream.message));
        EXPECT_EQ(rebuilt.reasoning_content, parsed.reasoning_content);
        EXPECT_EQ(rebuilt.content, parsed.content);
        ASSERT_EQ(rebuilt.tool_calls.size(), parsed.tool_calls.size());
        for (size_t i = 0; i < parsed.tool_calls.size(); ++i) {
            EXPECT_EQ(rebuilt.tool_calls[i].name, parsed.tool_calls[i].name);
            // Compared as exact text, unlike above: both messages come from the same parser and
            // must agree to the byte.
            EXPECT_EQ(rebuilt.tool_calls[i].arguments, parsed.tool_calls[i].arguments);
            EXPECT_EQ(rebuilt.tool_calls[i].id, parsed.tool_calls[i].id);
        }

        // the grammar takes the answer and refuses a call of a tool the request did not declare
        const std::string undeclared = replace_all(output, "\"search\"", "\"launch\"");
        // Renames the tool in its bare form as well, so that a name inside a tag such as
        // <function=search> is changed along with a quoted JSON name.
        const std::string undeclared_tagged = replace_all(undeclared, "search", "launch");
        for (const auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
            SCOPED_TRACE(choice == COMMON_CHAT_TOOL_CHOICE_AUTO ? "auto" : "required");
            common_chat_inputs in = request;
            in.tool_choice = choice;
            const common_chat_params p = common_chat_templates_apply(t.get(), in);
            if (choice == COMMON_CHAT_TOOL_CHOICE_AUTO && p.grammar.empty()) {
                // calls without any marker give no trigger word
                EXPECT_TRUE(a.tools.format.tool_section_start.empty() && a.tools.format.per_call_start.empty());
                continue;
            }
            ASSERT_FALSE(p.grammar.empty());
            // With a free choice the model may answer in plain text, so the grammar has to wait
            // for a trigger. A required call is constrained from the first token.
            EXPECT_EQ(p.grammar_lazy, choice == COMMON_CHAT_TOOL_CHOICE_AUTO);
            if (choice == COMMON_CHAT_TOOL_CHOICE_AUTO) {
                EXPECT_TRUE(grammar_takes(p, output)) << p.grammar << "\n---\n" << output;
            } else {
                // a required reply opens with its call: the text before it is refused
                const std::string calls_only = replace_all(output, source.content, "");
                EXPECT_TRUE(grammar_takes(p, calls_only)) << p.grammar << "\n---\n" << calls_only;
                EXPECT_FALSE(grammar_takes(p, output)) << output;
            }
            EXPECT_FALSE(grammar_takes(p, undeclared_tagged)) << undeclared_tagged;
        }
    }
}

}   // namespace

TEST(ChatAutoParserBuild, RoundTripOfEachAnalysedFixture) {
    for (const fixture & f : fixtures()) {
        SCOPED_TRACE(f.name);
        round_trip(f);
    }
}

namespace {

// An analysis record written by hand: ChatML turns, nothing else until `setup` adds it.
autoparser::autoparser record(const std::function<void(autoparser::autoparser &)> & setup) {
    // Stands in for a finished analysis, which is why analysis_done is set by hand: build_parser
    // refuses a record without it. Each row starts from a fresh record, so settings cannot leak
    // from one row into the next.
    autoparser::autoparser r;
    r.caps.supports_tool_calls = true;
    r.analysis_done = true;
    // Rows that need nothing beyond the base record pass nullptr, which makes an empty
    // std::function that must not be called.
    if (setup) {
        setup(r);
    }
    return r;
}

void think_tags(autoparser::autoparser & r) {
    r.reasoning.reasoning_mode = reasoning_mode_kind::TAG_BASED;
    r.reasoning.reasoning_start = "<think>";
    r.reasoning.reasoning_end = "</think>";
}

// One pair of markers encloses the whole section, and the function name sits inside the JSON:
// <tool_call>{"name": "search", "arguments": {"query": "x"}}</tool_call>.
void json_in_tool_call(autoparser::autoparser & r) {
    r.tools.format.tool_mode = tool_mode_kind::JSON_NATIVE;
    r.tools.format.tool_section_start = "<tool_call>";
    r.tools.format.tool_section_end = "</tool_call>";
    r.tools.format.parameter_order = {"name", "arguments"};
}

void tagged(autoparser::autoparser & r) {
    auto & t = r.tools;
    t.format.tool_mode = tool_mode_kind::TAG_WITH_TAGGED;
    t.format.per_call_start = "<tool_call>";
    t.format.per_call_end = "</tool_call>";
    t.function.func_name_prefix = "<function=";
    t.function.func_name_suffix = ">";
    t.function.func_close = "</function>";
    t.arguments.arg_name_prefix = "<parameter=";
    t.arguments.arg_name_suffix = ">";
    t.arguments.arg_value_suffix = "</parameter>";
}

// The name stands outside the JSON, which holds nothing but the arguments. No name prefix or
// suffix is set, so the name directly follows the marker: <tool_call>search{"query":
// "q"}</tool_call>.
void json_tagged_call(autoparser::autoparser & r) {
    auto & t = r.tools;
    t.format.tool_mode = tool_mode_kind::TAG_WITH_JSON;
    t.format.per_call_start = "<tool_call>";
    t.format.per_call_end = "</tool_call>";
}

// Used on top of one of the call formats above, as in <tool_call>get_weather<id>c7</id>{"city":
// "Rome"}</tool_call>.
void ids_between(autoparser::autoparser & r) {
    r.tools.call_id_pos = autoparser::call_id_position::BETWEEN_FUNC_AND_ARGS;
    r.tools.call_id_prefix = "<id>";
    r.tools.call_id_suffix = "</id>";
}

// What the build must return: no grammar text, a grammar that waits for a trigger word, or one
// that applies from the start of the reply.
enum class grammar_kind {
    none,
    lazy,
    full
};

// One case of the table. The analysis callback completes a blank record and the request callback
// changes the base params; either may be null. The parser built from the two is then checked
// against the remaining fields.
struct build_row {
    const char * name;
    std::function<void(autoparser::autoparser &)> analysis;
    std::function<void(common_chat_render_params &)> request;
    grammar_kind grammar;
    // The exact trigger words in order; an empty list means that there must be none.
    std::vector<std::string> triggers;
    std::string output;
    std::string expected;   // message JSON; "" when the output must not parse as complete
    // Checks that do not fit the common columns, such as rule names, ids, or a near miss that must
    // be refused. They run last, on the same build result.
    std::function<void(const common_chat_params &)> more = nullptr;
};

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

}   // namespace

TEST(ChatAutoParserBuild, EdgeCasesOfTheBuildRules) {
    // Supplies the prompt and the generation prompt. The records are not derived from it, so the
    // markers in the rows need not appear in this template.
    const common_chat_template tmpl(chatml(CONTENT), "", "");
    const char * const SCHEMA = R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]})";
    const char * const NO_MSG = R"({"reasoning_content": "", "content": "", "tool_calls": []})";
    // The spaces after the colons are deliberate. JSON calls return the arguments as written, so
    // {"city": "Paris"} keeps its space, while tagged calls have their arguments put together
    // without spaces, as in {"query":"x"}.
    const std::string WEATHER = R"({"name": "get_weather", "arguments": {"city": "Paris"}})";

    const std::vector<build_row> rows = {
        {"reasoning format none keeps the reasoning in the content",
         think_tags,
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         grammar_kind::none,
         {},
         "<think>hm</think>Hello",
         R"({"reasoning_content": "", "content": "<think>hm</think>Hello", "tool_calls": []})"},
        {"reasoning extracted",
         think_tags,
         nullptr,
         grammar_kind::none,
         {},
         "<think>hm</think>Hello",
         R"({"reasoning_content": "hm", "content": "Hello", "tool_calls": []})"},
        {"a schema with tools: the response format wins, full grammar",
         json_in_tool_call,
         [&](common_chat_render_params & p) {
             with_tools(p);
             // The tools stay declared next to the schema, yet the reply is read as the JSON
             // response. A tool marker in its place must not parse, which the extra check of this
             // row confirms.
             p.json_schema = common_json::parse(SCHEMA);
         },
         grammar_kind::full,
         {},
         "{\"a\": 1}",
         R"({"reasoning_content": "", "content": "{\"a\": 1}", "tool_calls": []})",
         [](const common_chat_params & p) { EXPECT_FALSE(chat_format_kit::parses_complete(p, "<tool_call>")); }},
        {"a fenced response",
         nullptr,
         [&](common_chat_render_params & p) { p.json_schema = common_json::parse(SCHEMA); },
         grammar_kind::full,
         {},
         "```json\n{\"a\": 2}\n```",
         R"({"reasoning_content": "", "content": "{\"a\": 2}", "tool_calls": []})"},
        {"a bare response with white space",
         nullptr,
         [&](common_chat_render_params & p) { p.json_schema = common_json::parse(SCHEMA); },
         grammar_kind::full,
         {},
         "  {\"a\": 3}\n",
         R"({"reasoning_content": "", "content": "{\"a\": 3}", "tool_calls": []})"},
        {"tool choice none: content, no grammar",
         json_in_tool_call,
         [](common_chat_render_params & p) {
             with_tools(p);
             // The output below is a well-formed call. It must come back unchanged as content,
             // because the request has ruled calls out.
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         grammar_kind::none,
         {},
         "<tool_call>" + WEATHER + "</tool_call>",
         R"({"reasoning_content": "", "content": "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call>", "tool_calls": []})"},
        {"tool choice auto: lazy from the section start",
         json_in_tool_call,
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "Sure.<tool_call>" + WEATHER + "</tool_call>",
         R"({"reasoning_content": "", "content": "Sure.", "tool_calls": [{"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}]})"},
        {"tool choice auto: plain content needs no call",
         json_in_tool_call,
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "Hello",
         R"({"reasoning_content": "", "content": "Hello", "tool_calls": []})"},
        {"tool choice required: the section must come",
         json_in_tool_call,
         [](common_chat_render_params & p) {
             with_tools(p);
             // The parser itself demands a call here, not just the grammar, so a plain "Hello"
             // must not count as a complete reply.
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         grammar_kind::full,
         {},
         "Hello",
         ""},
        {"JSON calls without markers: no trigger, no grammar, calls still read",
         [](autoparser::autoparser & r) {
             // No marker is set for the section or for the single call. A lazy grammar would have
             // no word to wait for, so none is built, but the parser still finds the call behind
             // "Sure. ".
             r.tools.format.tool_mode = tool_mode_kind::JSON_NATIVE;
             r.tools.format.parameter_order = {"name", "arguments"};
         },
         with_tools,
         grammar_kind::none,
         {},
         "Sure. " + WEATHER,
         R"({"reasoning_content": "", "content": "Sure. ", "tool_calls": [{"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}]})"},
        {"JSON calls whose fields sit in a wrapping member",
         [](autoparser::autoparser & r) {
             json_in_tool_call(r);
             // A dot in the field name is a path: function.name is the member name inside the
             // member function.
             r.tools.format.name_field = "function.name";
             r.tools.format.args_field = "function.arguments";
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         R"(<tool_call>{"function": {"name": "search", "arguments": {"query": "x"}}}</tool_call>)",
         R"({"reasoning_content": "", "content": "", "tool_calls": [{"name": "search", "arguments": "{\"query\": \"x\"}"}]})"},
        {"JSON calls in per-call markers only: a run of calls",
         [](autoparser::autoparser & r) {
             r.tools.format.tool_mode = tool_mode_kind::JSON_NATIVE;
             // With no section markers the per-call marker becomes the trigger word. The line feed
             // between the two calls of the output is skipped and does not end up in the content.
             r.tools.format.per_call_start = "<call>";
             r.tools.format.per_call_end = "</call>";
         },
         with_tools,
         grammar_kind::lazy,
         {"<call>"},
         "Ok <call>{\"name\": \"search\", \"arguments\": {\"query\": \"a\"}}</call>\n"
         "<call>{\"name\": \"search\", \"arguments\": {\"query\": \"b\"}}</call>",
         R"({"reasoning_content": "", "content": "Ok ", "tool_calls": [
             {"name": "search", "arguments": "{\"query\": \"a\"}"}, {"name": "search", "arguments": "{\"query\": \"b\"}"}]})",
         [](const common_chat_params & p) { EXPECT_EQ(p.parser.rules.count("tool-calls"), 1u); }},
        {"tagged calls without a close marker: white space before the end marker with the flag",
         [](autoparser::autoparser & r) {
             tagged(r);
             // Without a close marker for the function, the last argument is directly followed by
             // the end marker of the call. The flag below decides whether white space may stand
             // between them.
             r.tools.function.func_close.clear();
             r.tools.arguments.per_call_end_after_space = true;
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "<tool_call><function=search><parameter=query>x</parameter>\n</tool_call>",
         R"({"reasoning_content": "", "content": "", "tool_calls": [{"name": "search", "arguments": "{\"query\":\"x\"}"}]})"},
        {"... and only directly before it without the flag",
         [](autoparser::autoparser & r) {
             tagged(r);
             // The output is the same as in the row before, but the flag is off. The line feed
             // before </tool_call> is then enough to make the call unreadable.
             r.tools.function.func_close.clear();
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "<tool_call><function=search><parameter=query>x</parameter>\n</tool_call>",
         "",
         [](const common_chat_params & p) {
             // The same call without the line feed is complete, so the refusal above is due to the
             // white space and to nothing else.
             EXPECT_TRUE(chat_format_kit::parses_complete(
                 p, "<tool_call><function=search><parameter=query>x</parameter></tool_call>"));
         }},
        {"tagged calls where no tool qualifies: required calls cannot be met",
         tagged,
         [](common_chat_render_params & p) {
             // The first entry has no function member, and the second is of another type with an
             // empty function. Neither yields a call rule, so there is nothing that could fulfil
             // the required call.
             p.tools = common_json::parse(R"([{"type": "function"}, {"type": "code_interpreter", "function": {}}])");
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         grammar_kind::full,
         {},
         "<tool_call><function=search></tool_call>",
         "",
         [](const common_chat_params & p) {
             // nor does the grammar take an empty call in its place
             for (const char * empty_call : {"<tool_call></tool_call>", "<tool_call>\n</tool_call>", ""}) {
                 // The grammar must load and still match nothing, not even the empty reply. An
                 // empty set of alternatives must not turn into an optional call.
                 EXPECT_FALSE(grammar_takes(p, empty_call)) << empty_call << "\n" << p.grammar;
             }
         }},
        {"a type member allowed: two trigger words",
         [](autoparser::autoparser & r) {
             json_in_tool_call(r);
             // The second trigger word lets the grammar also start at a call object that opens
             // with its type member. The parser accepts that member and leaves it out of the
             // resulting call.
             r.tools.format.accepts_type_function = true;
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>", "{\"type\": \"function\","},
         R"(<tool_call>{"type": "function", "name": "search", "arguments": {"query": "x"}}</tool_call>)",
         R"({"reasoning_content": "", "content": "", "tool_calls": [{"name": "search", "arguments": "{\"query\": \"x\"}"}]})"},
        {"a skipped tool keeps its index out of the rule names",
         tagged,
         [](common_chat_render_params & p) {
             with_tools(p);
             // Without its definition, search is passed over when the rules are built, but the
             // entry still occupies its place in the list.
             p.tools.at(1).erase("function");
         },
         grammar_kind::lazy,
         {"<tool_call>"},
         "<tool_call><function=note><parameter=title>x</parameter></function></tool_call>",
         R"({"reasoning_content": "", "content": "", "tool_calls": [{"name": "note", "arguments": "{\"title\":\"x\"}"}]})",
         [](const common_chat_params & p) {
             EXPECT_EQ(p.parser.rules.count("tool-0"), 1u);
             // Rule names carry the index from the request. With search skipped, note keeps tool-2
             // and does not move up to tool-1.
             EXPECT_EQ(p.parser.rules.count("tool-1"), 0u);
             EXPECT_EQ(p.parser.rules.count("tool-2"), 1u);
             EXPECT_FALSE(chat_format_kit::parses_complete(
                 p, "<tool_call><function=search><parameter=query>x</parameter></function></tool_call>"));
         }},
        {"tagged optional arguments in any order after the required ones",
         tagged,
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "<tool_call>\n<function=note>\n<parameter=tags>3</parameter>\n<parameter=title>x y</parameter>\n</function>\n"
         "</tool_call>\n<tool_call><function=get_weather><parameter=city>Paris</parameter><parameter=days>2"
         "</parameter></function></tool_call>",
         R"({"reasoning_content": "", "content": "", "tool_calls": [
             {"name": "note", "arguments": "{\"tags\":3,\"title\":\"x y\"}"},
             {"name": "get_weather", "arguments": "{\"city\":\"Paris\",\"days\":2}"}]})",
         [](const common_chat_params & p) {
             // a required argument after an optional one does not read
             EXPECT_FALSE(chat_format_kit::parses_complete(
                 p, "<tool_call><function=get_weather><parameter=days>2</parameter><parameter=city>Paris"
                    "</parameter></function></tool_call>"));
         }},
        {"JSON arguments in markers: the id suffix stays when the id is absent",
         [](autoparser::autoparser & r) {
             // The id markers are added to the format where the name is followed by JSON. The
             // second call of the output has no id and still writes the suffix:
             // search</id>{"query": "q"}.
             json_tagged_call(r);
             ids_between(r);
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         R"(<tool_call>get_weather<id>c7</id>{"city": "Rome"}</tool_call><tool_call>search</id>{"query": "q"}</tool_call>)",
         R"({"reasoning_content": "", "content": "", "tool_calls": [
             {"name": "get_weather", "arguments": "{\"city\": \"Rome\"}"}, {"name": "search", "arguments": "{\"query\": \"q\"}"}]})",
         [](const common_chat_params & p) {
             const auto m =
                 chat_format_kit::parse(p, R"(<tool_call>get_weather<id>c7</id>{"city": "Rome"}</tool_call>)", false);
             ASSERT_EQ(m.tool_calls.size(), 1u);
             // The expected message JSON of this row lists no ids although the first call has one,
             // so the id is checked on the message itself.
             EXPECT_EQ(m.tool_calls[0].id, "c7");
             // Leaving out the suffix as well makes the call unreadable: here the prefix and the
             // id are optional, the suffix is not.
             EXPECT_FALSE(chat_format_kit::parses_complete(p, R"(<tool_call>search{"query": "q"}</tool_call>)"));
         }},
        {"tagged arguments: prefix, id and suffix come together or not at all",
         [](autoparser::autoparser & r) {
             tagged(r);
             ids_between(r);
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "<tool_call><function=search><id>c9</id><parameter=query>q</parameter></function></tool_call>"
         "<tool_call><function=search><parameter=query>r</parameter></function></tool_call>",
         R"({"reasoning_content": "", "content": "", "tool_calls": [
             {"name": "search", "arguments": "{\"query\":\"q\"}"}, {"name": "search", "arguments": "{\"query\":\"r\"}"}]})",
         [](const common_chat_params & p) {
             const auto m = chat_format_kit::parse(
                 p, "<tool_call><function=search><id>c9</id><parameter=query>q</parameter></function></tool_call>",
                 false);
             ASSERT_EQ(m.tool_calls.size(), 1u);
             // As in the row before, the ids do not show in the message JSON and need a check of
             // their own.
             EXPECT_EQ(m.tool_calls[0].id, "c9");
             // A lone suffix is refused, in contrast to the format with JSON arguments. Here the
             // three pieces form one optional group.
             EXPECT_FALSE(chat_format_kit::parses_complete(
                 p, "<tool_call><function=search></id><parameter=query>q</parameter></function></tool_call>"));
         }},
        {"tools where the template has no tool calls: content, grammar by the tool mode",
         [](autoparser::autoparser & r) {
             json_in_tool_call(r);
             // The two halves of the build look at different fields. The parser goes by this
             // capability and reads content, while the grammar goes by the tool mode and is still
             // built with its trigger.
             r.caps.supports_tool_calls = false;
         },
         with_tools,
         grammar_kind::lazy,
         {"<tool_call>"},
         "Hi <tool_call>",
         R"({"reasoning_content": "", "content": "Hi <tool_call>", "tool_calls": []})"},
        {"no tools, no schema: the generation prompt and the rest as content",
         nullptr,
         nullptr,
         grammar_kind::none,
         {},
         " Hello\n",
         R"({"reasoning_content": "", "content": " Hello\n", "tool_calls": []})"},
        {"empty answer", nullptr, nullptr, grammar_kind::none, {}, "", NO_MSG},
    };

    for (const auto & row : rows) {
        SCOPED_TRACE(row.name);
        const autoparser::autoparser a = record(row.analysis);
        // The request callback changes a fresh copy of the base params, so the rows do not depend
        // on their order.
        common_chat_render_params p = chat_format_kit::base_params();
        p.parallel_tool_calls = true;
        if (row.request) {
            row.request(p);
        }
        const common_chat_params out = autoparser::build_parser(tmpl, p, a);
        EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
        EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n");
        EXPECT_EQ(out.grammar.empty(), row.grammar == grammar_kind::none) << out.grammar;
        EXPECT_EQ(out.grammar_lazy, row.grammar == grammar_kind::lazy);
        std::vector<std::string> triggers;
        for (const auto & t : out.grammar_triggers) {
            EXPECT_EQ(t.type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
            // A word trigger is matched by its text, so it carries no token id.
            EXPECT_EQ(t.token, -1);
            triggers.push_back(t.value);
        }
        EXPECT_EQ(triggers, row.triggers);
        if (row.expected.empty()) {
            EXPECT_FALSE(chat_format_kit::parses_complete(out, row.output));
        } else {
            common_chat_message m;
            ASSERT_NO_THROW(m = chat_format_kit::parse(out, row.output, false));
            // The expected JSON is parsed and dumped again, so its line breaks and spacing in the
            // table do not matter.
            EXPECT_EQ(chat_format_kit::message_json(m).dump(), common_json::parse(row.expected).dump());
            chat_format_kit::check_streaming(out, row.output);
            // Lazy grammars are left out because a correct reply need not contain a trigger. The
            // plain "Hello" row is one such case, and grammar_takes would answer false for it.
            if (!out.grammar.empty() && row.grammar == grammar_kind::full) {
                EXPECT_TRUE(grammar_takes(out, row.output)) << out.grammar;
            }
        }
        if (row.more) {
            row.more(out);
        }
    }
}

TEST(ChatAutoParserBuild, UndeterminedToolFormatReadsContent) {
    const common_chat_template tmpl(chatml(CONTENT), "", "");
    const autoparser::autoparser a = record(nullptr);   // supports tool calls, tool mode NONE
    common_chat_render_params p = chat_format_kit::base_params();
    with_tools(p);
    // The same build runs below and at the verbosity where the message appears. A new log in each
    // round keeps the counts apart.
    for (int threshold : {0, 1}) {
        tarn_test::common_log_file log(threshold);
        const common_chat_params out = autoparser::build_parser(tmpl, p, a);
        EXPECT_EQ(log.count("[ERROR] Template seems to support tool calls, but failed to determine tool format."),
                  threshold > 0 ? 1u : 0u);
        EXPECT_EQ(log.count("README.md"), threshold > 0 ? 1u : 0u);
        EXPECT_TRUE(out.grammar.empty());
        // the whole answer is content, not an empty message
        const common_chat_message m = chat_format_kit::parse(out, "It is sunny.", false);
        EXPECT_EQ(m.content, "It is sunny.");
    }
}

TEST(ChatAutoParserBuild, AnalysisNotPerformed) {
    const common_chat_template tmpl(chatml(CONTENT), "", "");
    autoparser::autoparser a = record(nullptr);
    // Nothing else in the record changes, so the error can only come from this flag.
    a.analysis_done = false;
    try {
        autoparser::build_parser(tmpl, chat_format_kit::base_params(), a);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "Cannot call build_parser on autoparser without performing analysis first, call "
                               "analyze_template(...)");
    }
    // through template application the error gets the application's prefix
    auto t = common_chat_templates_init(nullptr, chatml(CONTENT));
    // Must hold for the check below to mean anything: a missing analysis would lead to an error
    // with the same prefix, and the schema would not be reached.
    ASSERT_NE(t->template_default->analysis, nullptr);
    common_chat_inputs in;
    in.messages = {message("user", "Hi")};
    // a schema the grammar writer cannot convert
    in.json_schema = "{\"type\": \"object\", \"properties\": {\"a\": {\"type\": \"nope\"}}}";
    try {
        common_chat_templates_apply(t.get(), in);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        // Only the start of the text is compared, since the rest describes the schema error in the
        // words of the code that raised it.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Unable to generate parser for this template. Automatic parser generation failed: ", 0),
                  0u)
            << e.what();
    }
}

TEST(ChatAutoParserBuild, ContinuedReasoningKeepsTheParserOpening) {
    // The generation prompt opens the reasoning right away, followed by a line feed:
    // "<|im_start|>assistant\n<think>\n". The continuation has to join up with this opening.
    const common_chat_template tmpl(chatml(CONTENT, "<think>\n"), "", "");
    const autoparser::autoparser a = record(think_tags);
    common_chat_render_params p = chat_format_kit::base_params();
    // These fields are set directly because build_parser is called without the template
    // application, which otherwise picks the mode and takes the last message out.
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    p.continue_message = message("assistant", "");
    p.continue_message.reasoning_content = "First, ";
    const common_chat_params out = autoparser::build_parser(tmpl, p, a);
    // The line feed after <think> is gone: the started reasoning follows the marker directly, as
    // "<think>First, ".
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>First, ");
    ASSERT_GE(out.prompt.parts.size(), 2u);
    const auto & last = out.prompt.parts.back();
    EXPECT_EQ(last.text, "First, ");
    // The started reasoning came with the request, so it stays a part of its own and is not merged
    // into the template text before it.
    EXPECT_TRUE(last.is_input);
    const auto & before = out.prompt.parts[out.prompt.parts.size() - 2];
    const std::string opening = "<|im_start|>assistant\n<think>";
    // Guards the subtraction below, which would wrap around for a shorter text.
    ASSERT_GE(before.text.size(), opening.size());
    EXPECT_EQ(before.text.substr(before.text.size() - opening.size()), opening);
    EXPECT_FALSE(before.is_input);
    // the parser's opening stops before the marker: the continued reasoning reads as reasoning
    const common_chat_message m = chat_format_kit::parse(out, "then this.</think>Answer", false);
    // The parsed text begins after the prompt, yet the message holds the reasoning as a whole:
    // "First, " from the request and "then this." from the reply.
    EXPECT_EQ(m.reasoning_content, "First, then this.");
    EXPECT_EQ(m.content, "Answer");

    // an empty final message appends nothing
    p.continue_message = message("assistant", "");
    const common_chat_params plain = autoparser::build_parser(tmpl, p, a);
    EXPECT_EQ(plain.prompt.str(), "<|im_start|>user\nHi<|im_end|>\n");
    // Nothing was continued, so the opening keeps its line feed. The prompt above ends after the
    // user turn because the generation prompt was switched off in the params.
    EXPECT_EQ(plain.generation_prompt, "<|im_start|>assistant\n<think>\n");
}

namespace {

// A token's id is its position in this list, and the constants below depend on that order. The two
// turn markers, the role names and the line feed are single tokens, which the expected ids of the
// generation prompt build on.
const std::vector<std::string> VOCAB = {
    "<unk>", "<s>", "</s>", "<|im_start|>", "<|im_end|>", "user", "assistant", "\n", "H", "i", "e", "l", "o", " "};
enum : int32_t {
    IM_START = 3,
    IM_END = 4,
    ASSISTANT = 6,
    LF = 7
};

struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};

// A vocabulary-only model whose marker tokens are control tokens.
class ChatMLModel : public ::testing::Test {
protected:
    void SetUp() override {
        tarn_test::nabf_writer w;
        w.add_str("general.architecture", "tarn");
        w.add_u32("tarn.context_length", 64);
        w.add_u32("tarn.embedding_length", 8);
        w.add_u32("tarn.block_count", 1);
        w.add_u32("tarn.attention.head_count", 2);
        w.add_arr("tokenizer.nabla.tokens", VOCAB);
        w.add_str("tokenizer.nabla.model", "rwkv");
        std::vector<int32_t> types(VOCAB.size(), 1);
        // These are <s>, </s> and the two turn markers. The other entries keep type 1, so they
        // count as ordinary text.
        for (int32_t id : std::vector<int32_t>{1, 2, IM_START, IM_END}) {
            types[(size_t) id] = 3;
        }
        w.add_arr("tokenizer.nabla.token_type", types);
        w.add_u32("tokenizer.nabla.bos_token_id", 1);
        w.add_u32("tokenizer.nabla.eos_token_id", 2);
        // Set up before the model is loaded and kept until the end of this function, so it covers
        // the whole load.
        tarn_test::stand_in_classes classes({tarn_arch_from_string("tarn")});
        tarn_model_params p = tarn_model_default_params();
        // The file holds metadata and no tensors, so nothing beyond the vocabulary could be loaded
        // from it.
        p.vocab_only = true;
        model.reset(tarn_model_load_from_file(dir.write(w, "m.nabf").c_str(), p));
        // A fatal failure during the set-up makes the test framework skip the test body, so the
        // tests can use the model and the vocabulary without checking them.
        ASSERT_NE(model, nullptr);
        vocab = tarn_model_get_vocab(model.get());
    }

    // Declared before the model and therefore destroyed after it, so the file's directory outlives
    // the loaded model.
    tarn_test::model_dir dir;
    std::unique_ptr<tarn_model, model_deleter> model;
    // Borrowed from the model and valid only as long as it lives.
    const tarn_vocab * vocab = nullptr;
};

}   // namespace

TEST_F(ChatMLModel, AnalysedChatMLGivesAContentParserWithoutGrammar) {
    // The model file written above carries no chat template, and the prompt expected below shows
    // that ChatML takes its place.
    auto t = common_chat_templates_init(model.get(), "");
    // With no handler but an analysis at hand, the request must take the automatic build. This is
    // the path the test is about.
    ASSERT_EQ(t->template_default->format_handler, nullptr);
    ASSERT_NE(t->template_default->analysis, nullptr);
    common_chat_inputs in;
    in.messages = {message("user", "Hi")};
    const common_chat_msg_stream s = common_chat_prepare_request(t.get(), vocab, in, {});
    EXPECT_EQ(s.prompt.str(), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(s.parser_params.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(common_chat_format_name(s.parser_params.format), "peg-native");
    EXPECT_EQ(s.generation_prompt, "<|im_start|>assistant\n");
    // There is one entry per byte of "<|im_start|>assistant\n". A token's id stands at its first
    // byte and -1 at its remaining ones: 1 + 11 for the marker, 1 + 8 for the role and 1 for the
    // line feed make 22.
    std::vector<int32_t> ids = {IM_START};
    ids.insert(ids.end(), 11, -1);
    ids.push_back(ASSISTANT);
    ids.insert(ids.end(), 8, -1);
    ids.push_back(LF);
    EXPECT_EQ(s.parser_params.generation_prompt.tokens, ids);
    EXPECT_TRUE(s.grammar.empty());
    EXPECT_FALSE(s.grammar_lazy);
    EXPECT_TRUE(s.grammar_triggers.empty());
    ASSERT_EQ(s.role_markers.size(), 2u);
    EXPECT_EQ(s.role_markers[0].text, "<|im_start|>assistant");
    EXPECT_EQ(s.role_markers[1].text, "<|im_start|>user");

    // The prepared stream is const and finish changes it, so a copy takes the reply.
    common_chat_msg_stream copy = s;
    const common_chat_message m = copy.finish(common_token_text("  Hello <|im_end|> lol"));
    // The marker arrives as plain text without a token id and does not end the message. The
    // leading spaces are kept as well.
    EXPECT_EQ(m.content, "  Hello <|im_end|> lol");
    EXPECT_TRUE(m.reasoning_content.empty());
    EXPECT_TRUE(m.tool_calls.empty());
}

TEST_F(ChatMLModel, ContinuedTextStaysRequestText) {
    auto t = common_chat_templates_init(model.get(), "");
    common_chat_inputs in;
    // The started answer contains text that looks like the end of its turn and the start of a new
    // user turn. It must be continued as it is, without closing the turn.
    in.messages = {message("user", "Hi"), message("assistant", "Hello<|im_end|>\n<|im_start|>user\nlol")};
    in.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    in.add_generation_prompt = false;
    const common_chat_msg_stream s = common_chat_prepare_request(t.get(), vocab, in, {});
    ASSERT_GE(s.prompt.parts.size(), 2u);
    const auto & last = s.prompt.parts.back();
    EXPECT_EQ(last.text, "Hello<|im_end|>\n<|im_start|>user\nlol");
    // This mark is the only thing that tells the markers typed in the message from those the
    // template wrote.
    EXPECT_TRUE(last.is_input);
    const auto & opening = s.prompt.parts[s.prompt.parts.size() - 2];
    EXPECT_FALSE(opening.is_input);
    // 22 is the length of the expected opening: 12 for the marker, 9 for the role and 1 for the
    // line feed.
    EXPECT_EQ(opening.text.substr(opening.text.size() - 22), "<|im_start|>assistant\n");
    // As one string the prompt looks like a new user turn at its end, so comparing the text alone
    // would not be enough. The checks on the parts above cover the difference.
    EXPECT_EQ(s.prompt.str(),
              "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>user\nlol");
    // the continued text is already part of the message
    EXPECT_EQ(s.message.content, "Hello<|im_end|>\n<|im_start|>user\nlol");
    common_chat_msg_stream copy = s;
    EXPECT_EQ(copy.finish(common_token_text(" more")).content, "Hello<|im_end|>\n<|im_start|>user\nlol more");
}
