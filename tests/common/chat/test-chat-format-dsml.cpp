// The DeepSeek DSML handler (V3.2, V4, V4.1): variants, tag spacing, tool-result order,
// template variables, tool calls with typed parameters, reasoning rules, grammar and triggers.
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using chat_format_kit::row;

// Runs one handler against three template generations that share a body and differ in the text in
// front of it. A small markup type writes model output in the tag style of a generation, so the
// same table of calls can be replayed for each of them. Further tests cover the grammar, the order
// of tool results, the variables passed to the template, disabled thinking and continued messages.
// The compiled templates are built once and shared, while each handler run gets its own setup or
// an explicitly prepared parameter object.
const std::string BAR = "\xef\xbd\x9c";   // U+FF5C
// Keep the pieces separate: a hex escape takes as many hex digits as follow, so a D written
// straight after x9c would be read as part of it. The size is 3 + 4 + 3 = 10 bytes. BAR must stay
// above, since these strings are initialised from top to bottom.
const std::string TOKEN = BAR + "DSML" + BAR;
const std::string ASSISTANT = "<" + BAR + "Assistant" + BAR + ">";
const std::string USER = "<" + BAR + "User" + BAR + ">";

// The V3.2 template's body after its variable and block name: the other generations put theirs
// in front of it.
std::string body() {
    // The marker has to be present in the V3.2 template. If find failed, npos plus the 20
    // characters of the marker would wrap to 19 and the cut would land in the wrong place.
    const std::string v32 = chat_format_templates::DEEPSEEK_V3_2;
    const std::string marker = "{# function_calls #}";
    return v32.substr(v32.find(marker) + marker.size());
}

std::string v32_source() { return chat_format_templates::DEEPSEEK_V3_2; }
// The block name sits in a Jinja comment, so it renders nothing; it is there for code that
// inspects the template source.
std::string v4_source() { return "{%- set dsml_token = '" + TOKEN + "' -%}{# tool_calls #}" + body(); }
// Here the token appears only inside the comment, with a space before the block name. That space
// is what sets this generation's tags apart.
std::string v41_source() { return "{# <" + TOKEN + " calls> #}" + body(); }

// Holds the three compiled templates together, so that each source is parsed once for the whole
// run.
struct templates {
    common_chat_template v32{v32_source(), "", ""};
    common_chat_template v4{v4_source(), "", ""};
    common_chat_template v41{v41_source(), "", ""};
};

// Building on first call means the strings above are ready by then. The object lives until the
// program ends, so rows may keep pointers to its members.
const templates & tmpls() {
    static const templates t;
    return t;
}

// The shapes serve different rows: city is required, days has a single non-string type, unit may
// be a string or a number, and ping declares no parameters at all.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
                    "unit": {"anyOf": [{"type": "string"}, {"type": "number"}]}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "ping"}}
])";

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// Writes model output in one generation's style: sep goes between the token and the tag word,
// block names the outer tag. The methods nest, with param inside invoke inside calls.
struct markup {
    std::string sep;
    std::string block;
    // Leaves the tag unfinished so that attributes can follow; the caller adds the closing
    // bracket. close() returns a complete tag.
    std::string open(const std::string & word) const { return "<" + TOKEN + sep + word; }
    std::string close(const std::string & word) const { return "</" + TOKEN + sep + word + ">"; }
    // The str flag only sets the attribute and is not checked against the value. Rows use this to
    // build parameters whose attribute contradicts the schema.
    std::string param(const std::string & name, bool str, const std::string & value) const {
        return open("parameter") + " name=\"" + name + "\" string=\"" + (str ? "true" : "false") + "\">" + value +
               close("parameter");
    }
    // params is the already joined parameter text. When it is empty, both line feeds remain, so a
    // call to ping has a blank line between its tags.
    std::string invoke(const std::string & name, const std::string & params) const {
        return open("invoke") + " name=\"" + name + "\">\n" + params + "\n" + close("invoke");
    }
    std::string calls(const std::string & invokes) const { return open(block) + ">\n" + invokes + "\n" + close(block); }
};

// The first two differ only in the block name; V41 also puts a space after the token, in inner
// tags as well as the outer one.
const markup V32{"", "function_calls"};
const markup V4{"", "tool_calls"};
const markup V41{" ", "calls"};

common_chat_params apply(const common_chat_template & t,
                         const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = chat_format_kit::base_params();
    // A null setup is allowed and leaves the base parameters as they are, which the grammar test
    // uses for a request without tools or schema.
    if (setup) {
        setup(p);
    }
    return chat_format_kit::apply(t, common_chat_params_init_deepseek_v3_2, p);
}

TEST(ChatFormatDsml, Variants) {
    struct variant_row {
        std::string name;
        std::string source;
        std::string block_open;
    };
    // The last row has both markers in one comment and expects the V3.2 block name, so that marker
    // takes precedence over the V4.1 one.
    const std::vector<variant_row> rows = {
        {"V3.2", v32_source(), "<" + TOKEN + "function_calls>"},
        {"V4", v4_source(), "<" + TOKEN + "tool_calls>"},
        {"V4.1", v41_source(), "<" + TOKEN + " calls>"},
        {"both markers: V3.2", "{# function_calls <" + TOKEN + " calls> #}" + body(), "<" + TOKEN + "function_calls>"},
    };
    // Checks the test's own constant first, by length and by bytes, so that a damaged token is not
    // mistaken for a handler error.
    ASSERT_EQ(TOKEN.size(), 10u);
    EXPECT_EQ(TOKEN, std::string("\xef\xbd\x9c\x44\x53\x4d\x4c\xef\xbd\x9c"));
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(common_chat_detect_specialized_format(r.source), COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2);
        const common_chat_template t(r.source, "", "");
        const common_chat_params out = apply(t, with_tools);
        EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
        EXPECT_TRUE(out.supports_thinking);
        EXPECT_EQ(out.thinking_start_tag, "<think>");
        // The block's opening tag also ends the reasoning. The model may go straight from thinking
        // to a call without a closing tag, as one row of the call table does.
        EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"</think>", r.block_open}));
        ASSERT_EQ(out.preserved_tokens.size(), 3u);
        EXPECT_EQ(out.preserved_tokens[0], TOKEN);
        EXPECT_EQ(out.preserved_tokens[0].size(), 10u);
        EXPECT_EQ(out.preserved_tokens[1], "<think>");
        EXPECT_EQ(out.preserved_tokens[2], "</think>");
        ASSERT_EQ(out.grammar_triggers.size(), 1u);
        EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
        EXPECT_EQ(out.grammar_triggers[0].value, r.block_open);
        EXPECT_EQ(out.grammar_triggers[0].token, -1);
        EXPECT_TRUE(out.grammar_lazy);
        ASSERT_EQ(out.role_markers.size(), 2u);
        EXPECT_EQ(out.role_markers[0].role, 2);
        EXPECT_EQ(out.role_markers[0].text, ASSISTANT);
        EXPECT_EQ(out.role_markers[1].role, 3);
        EXPECT_EQ(out.role_markers[1].text, USER);
    }
}

// Arguments travel as a JSON string that itself contains JSON, hence the doubled escaping. The
// optional part is pasted in before the closing brace, so it must start with a comma and bring its
// own escapes.
std::string weather_args(const std::string & unit_json = "") {
    return "\"{\\\"city\\\":\\\"Paris\\\",\\\"days\\\":3" + unit_json + "}\"";
}

// Builds the same cases in the given tag style. The expected messages are free of markup and thus
// equal for the generations, apart from the tool choice none row, where the block comes back as
// content.
std::vector<row> call_rows(const markup & m) {
    const std::string weather =
        m.invoke("get_weather", m.param("city", true, "Paris") + "\n" + m.param("days", false, "3"));
    const std::string weather_call = R"({"name":"get_weather","arguments":)" + weather_args() + "}";
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // Outputs start inside the reasoning: no row writes an opening think tag, and one that begins
    // with the closing tag has empty reasoning. Line feeds between content and block are dropped.
    // The string attribute must agree with the schema: days with true and city with false both
    // give nothing, while unit accepts true and keeps 42 as a string.
    return {
        {"reasoning, content and a call", with_tools, "Plan.</think>Checking.\n\n" + m.calls(weather),
         R"({"reasoning_content":"Plan.","content":"Checking.","tool_calls":[)" + weather_call + "]}"},
        {"reasoning runs into the block", with_tools, "Plan." + m.calls(weather),
         R"({"reasoning_content":"Plan.","content":"","tool_calls":[)" + weather_call + "]}"},
        {"string parameter keeps quotes and line feeds", with_tools,
         "</think>" + m.calls(m.invoke("get_weather", m.param("city", true, "say \"hi\"\nthere"))),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"say \\\"hi\\\"\\nthere\"}"}]})"},
        {"string or number is written as a string", with_tools,
         "</think>" + m.calls(m.invoke("get_weather", m.param("city", true, "Paris") + m.param("days", false, "3") +
                                                          m.param("unit", true, "42"))),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":)" +
             weather_args(",\\\"unit\\\":\\\"42\\\"") + "}]}"},
        {"integer with the string attribute true", with_tools,
         "</think>" + m.calls(m.invoke("get_weather", m.param("city", true, "Paris") + m.param("days", true, "3"))),
         ""},
        {"string with the string attribute false", with_tools,
         "</think>" + m.calls(m.invoke("get_weather", m.param("city", false, "\"Paris\""))), ""},
        {"a required parameter missing", with_tools,
         "</think>" + m.calls(m.invoke("get_weather", m.param("days", false, "3"))), ""},
        {"tool without parameters, parallel", with_tools,
         "</think>" + m.calls(m.invoke("ping", "") + "\n" + m.invoke("ping", "")),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"ping","arguments":"{}"},{"name":"ping","arguments":"{}"}]})"},
        {"parallel off",
         [](common_chat_render_params & p) {
             // The output is the same as in the row above, so the changed result is due to this
             // flag alone.
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         "</think>" + m.calls(m.invoke("ping", "") + "\n" + m.invoke("ping", "")), ""},
        {"required", required, "</think>" + m.calls(weather),
         R"({"reasoning_content":"","content":"","tool_calls":[)" + weather_call + "]}"},
        {"required without a call", required, "</think>No.", ""},
        {"no call under auto", with_tools, "R</think>Just text.",
         R"({"reasoning_content":"R","content":"Just text.","tool_calls":[]})"},
        {"tool choice none",
         [](common_chat_render_params & p) {
             // The block is not refused but kept as plain text. The expectation passes it through
             // dump() to get the quotes and line feeds escaped.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         "R</think>" + m.calls(weather),
         R"({"reasoning_content":"R","content":)" + common_json(m.calls(weather)).dump() + R"(,"tool_calls":[]})"},
        {"has schema: an empty object counts",
         [](common_chat_render_params & p) {
             // Even with tools present the schema governs the content: the code fence around the
             // JSON is removed and only the object remains.
             with_tools(p);
             p.json_schema = common_json::object();
         },
         "R</think>```json\n{\"a\": 1}\n```", R"({"reasoning_content":"R","content":"{\"a\": 1}","tool_calls":[]})"},
    };
}

// Markup and template must be of the same generation, here and in the two tests below, because the
// block name and the spacing are part of what the parser expects.
TEST(ChatFormatDsml, CallTableV32) {
    for (const auto & r : call_rows(V32)) {
        chat_format_kit::run_row(tmpls().v32, common_chat_params_init_deepseek_v3_2, r);
    }
}

TEST(ChatFormatDsml, CallTableV4) {
    for (const auto & r : call_rows(V4)) {
        chat_format_kit::run_row(tmpls().v4, common_chat_params_init_deepseek_v3_2, r);
    }
}

TEST(ChatFormatDsml, CallTableV41) {
    for (const auto & r : call_rows(V41)) {
        chat_format_kit::run_row(tmpls().v41, common_chat_params_init_deepseek_v3_2, r);
    }
}

TEST(ChatFormatDsml, GrammarModes) {
    const common_chat_params required = apply(tmpls().v4, [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_EQ(required.grammar_triggers.size(), 1u);
    // The attribute says the value is not a string, but the value is a quoted 3. The integer type
    // of days is therefore enforced by the grammar too.
    EXPECT_FALSE(chat_format_kit::grammar_accepts(
        required, "</think>" + V4.calls(V4.invoke("get_weather", V4.param("city", true, "x") + "\n" +
                                                                     V4.param("days", false, "\"3\"")))));

    const common_chat_params schema =
        apply(tmpls().v32, [](common_chat_render_params & p) { p.json_schema = common_json::object(); });
    // An object without members still counts as a schema: a grammar is built, and it applies from
    // the start although no tools are given.
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_FALSE(schema.grammar.empty());
    EXPECT_EQ(schema.grammar_triggers.size(), 1u);

    EXPECT_TRUE(apply(tmpls().v4, nullptr).grammar.empty());
}

// Two assistant turns with their results out of order. The first batch has a user message in its
// middle and an id that no call used; the second is split by a system message. Each call parses
// afresh, so a test can compare against an untouched copy.
common_json reorder_input() {
    return common_json::parse(R"([
      {"role": "user", "content": "go"},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "a"}, {"id": "b"}, {"id": "c"}]},
      {"role": "tool", "tool_call_id": "c", "content": "C"},
      {"role": "user", "content": "mid"},
      {"role": "tool", "tool_call_id": "x", "content": "X"},
      {"role": "tool", "tool_call_id": "b", "content": "B"},
      {"role": "tool", "tool_call_id": "a", "content": "A"},
      {"role": "assistant", "content": "ok", "tool_calls": [{"id": "p"}, {"id": "q"}]},
      {"role": "tool", "tool_call_id": "q", "content": "Q"},
      {"role": "system", "content": "s"},
      {"role": "tool", "tool_call_id": "p", "content": "P"}
    ])");
}

TEST(ChatFormatDsml, ToolResultOrder) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.messages = reorder_input();
    const common_json out = common_chat_deepseek_reorder_tool_results(p);
    // Contents are joined by spaces, so the empty assistant message shows as a double space. In
    // the first batch the position of each id in the assistant's calls gives C 2, X 0, B 1, A 0.
    // Equal keys keep their input order, so X, A, B, C fill the four tool places around the user
    // message. Q and P are each alone in their run and stay put.
    std::string order;
    for (const auto & m : out) {
        order += m.at("content").get<std::string>() + " ";
    }
    // an unknown id sorts as key 0 after the earlier key-0 result; the user message keeps its place;
    // results separated by another role are not one run
    EXPECT_EQ(order, "go  X mid A B C ok Q s P ");
    // The function returns a reordered copy; the caller's messages must not change.
    EXPECT_EQ(p.messages, reorder_input());

    const common_chat_params v4 =
        apply(tmpls().v4, [](common_chat_render_params & q) { q.messages = reorder_input(); });
    EXPECT_NE(v4.prompt.str().find("[x:X]" + USER + "mid[a:A][b:B][c:C]"), std::string::npos) << v4.prompt.str();
    // V3.2 keeps the results in input order, so the sorting must not spread to it.
    const common_chat_params v32 =
        apply(tmpls().v32, [](common_chat_render_params & q) { q.messages = reorder_input(); });
    EXPECT_NE(v32.prompt.str().find("[c:C]" + USER + "mid[x:X][b:B][a:A]"), std::string::npos) << v32.prompt.str();
}

// Only V4.1 translates the requested effort: minimal becomes low, xhigh becomes max and medium
// becomes null, while high passes through. The V3.2 and V4 rows expect the request unchanged.
TEST(ChatFormatDsml, ReasoningEffort) {
    struct effort_row {
        const common_chat_template * t;
        std::string requested;
        std::string rendered;
        bool logged;
    };
    const std::vector<effort_row> rows = {
        {&tmpls().v41, "medium", "RE=null", true},          {&tmpls().v41, "minimal", "RE=\"low\"", true},
        {&tmpls().v41, "xhigh", "RE=\"max\"", true},        {&tmpls().v41, "high", "RE=\"high\"", false},
        {&tmpls().v32, "minimal", "RE=\"minimal\"", false}, {&tmpls().v4, "medium", "RE=\"medium\"", false},
        {&tmpls().v4, "xhigh", "RE=\"xhigh\"", false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.requested);
        // Created inside the loop, so that a line logged for an earlier row does not count for
        // this one.
        tarn_test::common_log_file log(5);
        const common_chat_params out = apply(*r.t, [&](common_chat_render_params & p) {
            p.extra_context = common_json::object();
            p.extra_context["reasoning_effort"] = r.requested;
        });
        EXPECT_NE(out.prompt.str().find(r.rendered), std::string::npos) << out.prompt.str();
        const std::string line =
            "common_chat_params_init_deepseek_v3_2: DeepSeek V4.1 reasoning_effort '" + r.requested + "' -> ";
        // Compares both ways: a translated value must be logged, and one passed through must not
        // be.
        EXPECT_EQ(log.text().find(line) != std::string::npos, r.logged) << log.text();
        // Medium has no replacement value, so its log line carries a wording of its own.
        if (r.requested == "medium" && r.logged) {
            EXPECT_NE(log.text().find(line + "unset (template default)\n"), std::string::npos);
        }
    }
}

// The templates share one body, so this checks which generations are given the schema as a
// variable: V4 and V4.1 print it, V3.2 does not.
TEST(ChatFormatDsml, ResponseFormatVariable) {
    const auto schema = [](common_chat_render_params & p) {
        p.json_schema = common_json::parse(R"({"type":"object"})");
    };
    EXPECT_EQ(apply(tmpls().v32, schema).prompt.str().find("RF"), std::string::npos);
    EXPECT_NE(apply(tmpls().v4, schema).prompt.str().find(R"(RF{"type": "object"})"), std::string::npos);
    EXPECT_NE(apply(tmpls().v41, schema).prompt.str().find(R"(RF{"type": "object"})"), std::string::npos);
}

// The tools come from a system message, not from the request's tool list. The call name joins
// namespace and name, so find in web is called as web::find.
TEST(ChatFormatDsml, V41SystemTools) {
    const auto setup = [](common_chat_render_params & p) {
        p.messages = common_json::parse(R"([{"role": "system", "content": "s", "tools": [
            {"type": "function", "function": {"name": "find", "namespace": "web",
             "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}}}]},
            {"role": "user", "content": "Hi"}])");
    };
    const common_chat_params out = apply(tmpls().v41, setup);
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].value, "<" + TOKEN + " calls>");
    chat_format_kit::run_row(
        tmpls().v41, common_chat_params_init_deepseek_v3_2,
        {"system tools", setup, "</think>" + V41.calls(V41.invoke("web::find", V41.param("q", true, "x"))),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"web::find","arguments":"{\"q\":\"x\"}"}]})"});
    // the other generations do not read tools from system messages
    EXPECT_TRUE(apply(tmpls().v4, setup).grammar.empty());
}

// With thinking off, leftovers at the start of the output are discarded. V4 drops a lone closing
// tag; V3.2 drops a whole block, and its text does not appear as reasoning either.
TEST(ChatFormatDsml, ThinkingDisabled) {
    const auto off = [](common_chat_render_params & p) {
        with_tools(p);
        p.enable_thinking = false;
    };
    chat_format_kit::run_row(tmpls().v4, common_chat_params_init_deepseek_v3_2,
                             {"V4 drops a leading closing tag", off, "</think>Hello",
                              R"({"reasoning_content":"","content":"Hello","tool_calls":[]})"});
    chat_format_kit::run_row(tmpls().v32, common_chat_params_init_deepseek_v3_2,
                             {"V3.2 drops a leading block", off, "<think>plan</think>Hello",
                              R"({"reasoning_content":"","content":"Hello","tool_calls":[]})"});
}

// The parameter object is changed step by step, so later checks depend on what earlier ones set:
// first content only, then reasoning added, then the switch to continuing the reasoning.
TEST(ChatFormatDsml, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.content = "C";
    common_chat_params out = chat_format_kit::apply(tmpls().v4, common_chat_params_init_deepseek_v3_2, p);
    // The assistant header is expected although add_generation_prompt is false. Without reasoning,
    // V4 writes just the closing think tag, whereas V3.2 below writes an empty pair.
    EXPECT_EQ(out.generation_prompt, ASSISTANT + "</think>C");
    // The continued text belongs to the assistant's own output, so the last prompt part must not
    // be marked as input.
    EXPECT_FALSE(out.prompt.parts.back().is_input);
    EXPECT_EQ(out.prompt.str().substr(out.prompt.str().size() - out.generation_prompt.size()), out.generation_prompt);

    out = chat_format_kit::apply(tmpls().v32, common_chat_params_init_deepseek_v3_2, p);
    EXPECT_EQ(out.generation_prompt, ASSISTANT + "<think></think>C");

    p.continue_message.reasoning_content = "R";
    out = chat_format_kit::apply(tmpls().v4, common_chat_params_init_deepseek_v3_2, p);
    EXPECT_EQ(out.generation_prompt, ASSISTANT + "<think>R</think>C");
    // R and C come from the prompt and only D from the model, yet the parsed message holds both
    // sides joined, giving the content CD.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(),
              R"({"reasoning_content":"R","content":"CD","tool_calls":[]})");

    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    out = chat_format_kit::apply(tmpls().v41, common_chat_params_init_deepseek_v3_2, p);
    // The content C is still set but left out, because the reasoning is what continues and its tag
    // must stay open.
    EXPECT_EQ(out.generation_prompt, ASSISTANT + "<think>R");
}

TEST(ChatFormatDsml, Dispatch) {
    // Opened ahead of the lookup so that the line it logs can be read back.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(v4_source()), &common_chat_params_init_deepseek_v3_2);
    EXPECT_NE(log.text().find("Using specialized template: DeepSeek V3.2/V4/V4.1\n"), std::string::npos);
}

}   // namespace
