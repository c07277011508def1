// The K2 Horizon handler: thinking modes, the three tool-call encodings, typed argument values,
// reasoning handling, grammar and triggers.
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

// The main template without any mention of the thinking switch.
const char * const NO_SWITCH_TEMPLATE =
    "{%- set section = '<ifm|tool_calls>' -%}"
    "{%- for m in messages -%}<|ifm|im_start|>{{ m.role }}\n{{ m.content }}<|ifm|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt %}<|ifm|im_start|>assistant\n{% endif %}";

// city and days are required, so a call has two possible orders of them. amount is optional and
// accepts a string or a number, which the rows with 42 and 42 apples use.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}, "days": {"type": "integer"}, "amount": {"type": ["string", "number"]}},
     "required": ["city", "days"]}}}
])";

// Seven required integers, used to test a tool with many required arguments, where just the
// declared order is accepted. Compare get_weather, whose two required arguments may come in either
// order.
const char * const SEVEN = R"([{"type": "function", "function": {"name": "seven", "parameters": {"type": "object",
  "properties": {"p0": {"type": "integer"}, "p1": {"type": "integer"}, "p2": {"type": "integer"},
  "p3": {"type": "integer"}, "p4": {"type": "integer"}, "p5": {"type": "integer"}, "p6": {"type": "integer"}},
  "required": ["p0", "p1", "p2", "p3", "p4", "p5", "p6"]}}}])";

// Both templates are parsed when the object is made. The second one never mentions the thinking
// switch, which changes how the handler picks the thinking tags.
struct templates {
    common_chat_template main{chat_format_templates::K2_HORIZON, "", ""};
    common_chat_template no_switch{NO_SWITCH_TEMPLATE, "", ""};
};

// Builds the pair on the first call, so the default argument of apply can refer to a template that
// is sure to exist.
const templates & tmpls() {
    static const templates t;
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// An empty type leaves out the type element altogether, which gives the plain XML form; a
// non-empty one gives the typed form. The value is put in as it is, without quoting.
std::string arg(const std::string & name, const std::string & value, const std::string & type = "") {
    return "<ifm|arg_key>" + name + "</ifm|arg_key>" +
           (type.empty() ? "" : "<ifm|arg_type>" + type + "</ifm|arg_type>") + "<ifm|arg_value>" + value +
           "</ifm|arg_value>";
}

// The newline ends the tool name, and the arguments follow it directly.
std::string call(const std::string & name, const std::string & args) {
    return "<ifm|tool_call>" + name + "\n" + args + "</ifm|tool_call>";
}

// Takes the text of one or more calls. Parallel calls share one section, so they are joined before
// being passed in.
std::string section(const std::string & calls) { return "<ifm|tool_calls>" + calls + "</ifm|tool_calls>"; }

// An empty setup function is skipped, because calling it would throw, and the base parameters are
// then used unchanged. The template defaults to the main one, so just the test without the
// thinking switch has to name another.
common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup,
                         const common_chat_template & t = tmpls().main) {
    common_chat_render_params p = chat_format_kit::base_params();
    if (setup) {
        setup(p);
    }
    return chat_format_kit::apply(t, common_chat_params_init_k2_horizon, p);
}

// The order matters: ModesAndEncodings appends this list to the thinking tags and compares the
// result as a whole with the preserved tokens.
const std::vector<std::string> MARKERS = {
    "<ifm|tool_calls>", "</ifm|tool_calls>", "<ifm|tool_call>", "</ifm|tool_call>", "<ifm|arg_key>",
    "</ifm|arg_key>",   "<ifm|arg_type>",    "</ifm|arg_type>", "<ifm|arg_value>",  "</ifm|arg_value>"};

// Effort and call format are independent settings, so the rows vary both together and check the
// thinking tags, the accepted encoding and a parsed reply for the same parameters.
TEST(ChatFormatK2Horizon, ModesAndEncodings) {
    // Null and the empty string mean that the key is not set at all, which the handler must treat
    // as a default, not as a value.
    struct mode_row {
        std::string name;
        common_json effort;   // null: absent
        bool thinking;
        std::string format;   // "": absent
        std::string start;
        std::vector<std::string> ends;
        bool type_element_parses;
    };
    // Medium and low have start tags of their own and accept two end tags, their own and the plain
    // one. "High", "minimal" and an absent effort all get the plain tag. With thinking off, medium
    // gets the plain tag as well, since this template has the switch. The type element is accepted
    // for xml_typed alone.
    const std::vector<mode_row> rows = {
        {"medium, xml", "medium", true, "xml", "<ifm|think_fast>", {"</ifm|think_fast>", "</ifm|think>"}, false},
        {"low, xml_typed",
         "low",
         true,
         "xml_typed",
         "<ifm|think_faster>",
         {"</ifm|think_faster>", "</ifm|think>"},
         true},
        {"High, json", "High", true, "json", "<ifm|think>", {"</ifm|think>"}, false},
        {"minimal, absent format", "minimal", true, "", "<ifm|think>", {"</ifm|think>"}, false},
        {"absent effort, xml_typed", nullptr, true, "xml_typed", "<ifm|think>", {"</ifm|think>"}, true},
        {"thinking off, medium", "medium", false, "xml_typed", "<ifm|think>", {"</ifm|think>"}, true},
    };
    // Both calls carry the same name and arguments, so a difference in the result comes from the
    // encoding and not from the content.
    const std::string typed_call =
        section(call("get_weather", arg("city", "Oslo", "string") + arg("days", "2", "integer")));
    const std::string json_call =
        section(R"(<ifm|tool_call>{"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}}</ifm|tool_call>)");
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // Kept in a variable because it is used again for run_row below, where the parameters are
        // built a second time. It refers to r and so must not outlive this pass of the loop.
        const auto setup = [&](common_chat_render_params & p) {
            with_tools(p);
            p.enable_thinking = r.thinking;
            // Starts from an empty object so that keys can be added one by one; with both settings
            // absent it stays empty.
            p.extra_context = common_json::object();
            if (!r.effort.is_null()) {
                p.extra_context["reasoning_effort"] = r.effort;
            }
            if (!r.format.empty()) {
                p.extra_context["tool_call_format"] = r.format;
            }
        };
        const common_chat_params out = apply(setup);
        EXPECT_EQ(out.thinking_start_tag, r.start);
        EXPECT_EQ(out.thinking_end_tags, r.ends);
        // Expected order: the end tags, then the start tag, then the shared markers. For medium
        // that is two, one and ten entries, thirteen in total.
        std::vector<std::string> preserved = r.ends;
        preserved.push_back(r.start);
        preserved.insert(preserved.end(), MARKERS.begin(), MARKERS.end());
        EXPECT_EQ(out.preserved_tokens, preserved);
        EXPECT_EQ(chat_format_kit::parses_complete(out, typed_call), r.type_element_parses);
        // An absent format refuses the JSON form just as the XML formats do, because the empty
        // string is not equal to "json".
        EXPECT_EQ(chat_format_kit::parses_complete(out, json_call), r.format == "json");

        // reasoning in the mode's tags, closed by each accepted end tag
        for (const auto & end : r.ends) {
            // The newline after the start tag and the one after the end tag are both dropped, so
            // "\nplan" is expected as "plan" and "\nHello" as "Hello".
            chat_format_kit::run_row(tmpls().main, common_chat_params_init_k2_horizon,
                                     {"closed by " + end, setup, r.start + "\nplan" + end + "\nHello",
                                      R"({"reasoning_content":"plan","content":"Hello","tool_calls":[]})"});
        }
        const std::string args = R"({"city":"Oslo","days":2})";
        if (r.format == "json") {
            // The arguments of a JSON call are expected as the model wrote them, with the spaces
            // after colon and comma, whereas those of an XML call are rebuilt without spaces.
            // Dumping a JSON string adds the quotes and escapes that the expected text needs.
            chat_format_kit::run_row(
                tmpls().main, common_chat_params_init_k2_horizon,
                {"json call", setup, json_call,
                 R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":)" +
                     common_json(std::string(R"({"city": "Oslo", "days": 2})")).dump() + "}]}"});
        } else if (r.type_element_parses) {
            // Rows with plain or absent format get no call check here; CallTable covers untyped
            // arguments.
            chat_format_kit::run_row(
                tmpls().main, common_chat_params_init_k2_horizon,
                {"typed call", setup, typed_call,
                 R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":)" +
                     common_json(args).dump() + "}]}"});
        }
    }
    // without the switch in the template the effort decides even with thinking off
    const common_chat_params no_switch = apply(
        [](common_chat_render_params & p) {
            // In the mode table thinking off overrides the effort. Here the template has no
            // switch, so low still selects its own tag.
            p.enable_thinking = false;
            p.extra_context = common_json::parse(R"({"reasoning_effort": "low"})");
        },
        tmpls().no_switch);
    EXPECT_EQ(no_switch.thinking_start_tag, "<ifm|think_faster>");
}

// A setting of the wrong type has to be reported, not replaced by a default as an absent one is.
TEST(ChatFormatK2Horizon, NonStringSettingThrows) {
    for (const char * key : {"reasoning_effort", "tool_call_format"}) {
        EXPECT_THROW(apply([&](common_chat_render_params & p) {
                         p.extra_context = common_json::object();
                         // The key is the one thing that changes between the two passes; the
                         // failure message prints it to tell them apart.
                         p.extra_context[key] = 3;
                     }),
                     common_json_error)
            << key;
    }
    // Caught by hand because the text of the exception is checked as well as its type.
    try {
        apply(
            [](common_chat_render_params & p) { p.extra_context = common_json::parse(R"({"reasoning_effort": 1})"); });
        // Reached when nothing was thrown, which would otherwise let the test pass without a
        // check.
        FAIL() << "no exception";
    } catch (const common_json_error & e) {
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos) << e.what();
    }
    // an extra context that is not an object gives the defaults
    EXPECT_EQ(apply([](common_chat_render_params & p) { p.extra_context = common_json::array(); }).thinking_start_tag,
              "<ifm|think>");
}

// The expected messages are written out as JSON text, with the arguments as an escaped string
// inside it, so spacing and key order are part of the comparison.
TEST(ChatFormatK2Horizon, CallTable) {
    // Has a newline between the two arguments, which shows that white space there is allowed and
    // does not reach the values.
    const std::string weather = section(call("get_weather", arg("city", "Oslo") + "\n" + arg("days", "2")));
    // Dumping the argument text as a JSON string adds the escapes, so the rows can give it in
    // readable form.
    auto calls_json = [](const std::string & args) {
        return R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":)" +
               common_json(args).dump() + "}]}";
    };
    auto required = [](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    };
    // The arguments keep the order the model used, so days comes first when it was written first.
    // For amount, 42 fits the number type and becomes 42, while "42 apples" does not and stays a
    // string. Content before a call keeps its trailing space under auto, but the same kind of text
    // before a required call is refused. With a schema the space before 7 is dropped.
    const std::vector<row> rows = {
        {"content then call", with_tools, "<ifm|think>plan</ifm|think>\nChecking. " + weather,
         R"({"reasoning_content":"plan","content":"Checking. ","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":2}"}]})"},
        {"required in the other order", required, section(call("get_weather", arg("days", "2") + arg("city", "Oslo"))),
         calls_json(R"({"days":2,"city":"Oslo"})")},
        {"string or number: 42", with_tools,
         section(call("get_weather", arg("city", "Oslo") + arg("days", "2") + arg("amount", "42"))),
         calls_json(R"({"city":"Oslo","days":2,"amount":42})")},
        {"string or number: 42 apples", with_tools,
         section(call("get_weather", arg("city", "Oslo") + arg("days", "2") + arg("amount", "42 apples"))),
         calls_json(R"({"city":"Oslo","days":2,"amount":"42 apples"})")},
        {"plain xml rejects a type element", with_tools,
         section(call("get_weather", arg("city", "Oslo", "string") + arg("days", "2"))), ""},
        {"parallel calls", with_tools,
         section(call("get_weather", arg("city", "A") + arg("days", "1")) + "\n" +
                 call("get_weather", arg("city", "B") + arg("days", "2"))),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"A\",\"days\":1}"},)"
         R"({"name":"get_weather","arguments":"{\"city\":\"B\",\"days\":2}"}]})"},
        {"parallel off",
         [](common_chat_render_params & p) {
             with_tools(p);
             // The two calls are well formed and share one section, so the refusal comes from the
             // parallel setting.
             p.parallel_tool_calls = false;
         },
         section(call("get_weather", arg("city", "A") + arg("days", "1")) +
                 call("get_weather", arg("city", "B") + arg("days", "2"))),
         ""},
        {"required after reasoning", required, "<ifm|think>p</ifm|think>" + weather,
         R"({"reasoning_content":"p","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":2}"}]})"},
        {"required with content first", required, "Sure. " + weather, ""},
        {"reasoning none under auto stays content",
         [](common_chat_render_params & p) {
             with_tools(p);
             // With no separate reasoning wanted, the thought is left in the content together with
             // its tags instead of being lost.
             p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
         },
         "<ifm|think>p</ifm|think>Hi",
         R"({"reasoning_content":"","content":"<ifm|think>p</ifm|think>Hi","tool_calls":[]})"},
        {"reasoning none under required becomes content",
         [required](common_chat_render_params & p) {
             // The lambda is captured by copy and reused, so this row differs from the other
             // required rows in the reasoning format alone.
             required(p);
             p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
         },
         "<ifm|think>p</ifm|think>" + weather,
         R"({"reasoning_content":"","content":"<ifm|think>p</ifm|think>","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":2}"}]})"},
        {"schema", [](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type":"integer"})"); },
         "<ifm|think>p</ifm|think> 7", R"({"reasoning_content":"p","content":"7","tool_calls":[]})"},
        {"schema with reasoning none drops the thought",
         [](common_chat_render_params & p) {
             p.json_schema = common_json::parse(R"({"type":"integer"})");
             // In contrast to the rows with tools, the thought is not put into the content here,
             // as the content has to be the bare JSON value.
             p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
         },
         "<ifm|think>p</ifm|think> 7", R"({"reasoning_content":"","content":"7","tool_calls":[]})"},
        {"has schema: an empty object does not count",
         [](common_chat_render_params & p) { p.json_schema = common_json::object(); }, "free text",
         R"({"reasoning_content":"","content":"free text","tool_calls":[]})"},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().main, common_chat_params_init_k2_horizon, r);
    }
}

// Parser and grammar are checked side by side, because an order that one of them takes and the
// other refuses would either block valid calls or let through calls that cannot be read.
TEST(ChatFormatK2Horizon, RequiredOrders) {
    const common_chat_params seven = apply([](common_chat_render_params & p) {
        p.tools = common_json::parse(SEVEN);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    std::string in_order;
    // Gives p0 the value 0, p1 the value 1 and so on up to p6, in the order of the schema.
    for (int k = 0; k < 7; ++k) {
        in_order += arg("p" + std::to_string(k), std::to_string(k));
    }
    // The first two arguments are written in reverse and the rest is taken from in_order. Skipping
    // twice the length of one argument works because names and values here have one digit, so the
    // pieces are equally long.
    const std::string swapped = arg("p1", "1") + arg("p0", "0") + in_order.substr(2 * arg("p0", "0").size());
    EXPECT_TRUE(chat_format_kit::parses_complete(seven, section(call("seven", in_order))));
    EXPECT_TRUE(chat_format_kit::grammar_accepts(seven, section(call("seven", in_order))));
    // Every argument is present once with a valid value, so the order is the sole reason for the
    // refusal.
    EXPECT_FALSE(chat_format_kit::parses_complete(seven, section(call("seven", swapped))));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(seven, section(call("seven", swapped))));

    const common_chat_params two = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // With two required arguments both orders must work, in the parser and in the grammar.
    for (const std::string & args : {arg("city", "X") + arg("days", "1"), arg("days", "1") + arg("city", "X")}) {
        EXPECT_TRUE(chat_format_kit::parses_complete(two, section(call("get_weather", args)))) << args;
        EXPECT_TRUE(chat_format_kit::grammar_accepts(two, section(call("get_weather", args)))) << args;
    }
    // A free order does not make an argument optional: leaving out days is still refused.
    EXPECT_FALSE(chat_format_kit::parses_complete(two, section(call("get_weather", arg("city", "X")))));
}

// Covers the fixed fields, when the grammar applies, and how earlier assistant messages are passed
// to the template.
TEST(ChatFormatK2Horizon, FieldsGrammarAndMessages) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_TRUE(out.supports_thinking);
    // Pairs of role number and marker text in the order the handler returns them; the loop below
    // compares by index.
    const std::vector<std::pair<int, std::string>> markers = {{2, "<|ifm|im_start|>assistant"},
                                                              {3, "<|ifm|im_start|>user"},
                                                              {4, "<|ifm|im_start|>tool"},
                                                              {1, "<|ifm|im_start|>system"}};
    // Stops the test before the loop can index past a shorter list.
    ASSERT_EQ(out.role_markers.size(), markers.size());
    for (size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(out.role_markers[i].role, markers[i].first);
        EXPECT_EQ(out.role_markers[i].text, markers[i].second);
    }
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    // A plain word and not a pattern, so the pipe in it stands for itself and is not escaped. It
    // is the opening of the call section, so text before it stays unconstrained.
    EXPECT_EQ(out.grammar_triggers[0].value, "<ifm|tool_calls>");
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    // The section and both required arguments are there, and the word "two" is not an integer, so
    // the grammar holds values to their schema type.
    EXPECT_FALSE(
        chat_format_kit::grammar_accepts(out, section(call("get_weather", arg("city", "X") + arg("days", "two")))));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A required call is constrained from the first character, so there is nothing to trigger on.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_TRUE(required.grammar_triggers.empty());
    const common_chat_params schema =
        apply([](common_chat_render_params & p) { p.json_schema = common_json::parse(R"({"type":"integer"})"); });
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_TRUE(schema.grammar_triggers.empty());
    // An empty schema object does not count for this handler, so no grammar is built. The Harmony
    // XML and Inkling handlers treat the same value as a schema.
    EXPECT_TRUE(apply([](common_chat_render_params & p) { p.json_schema = common_json::object(); }).grammar.empty());

    // assistant turns get a reasoning member; an existing one (even null) is kept
    const common_chat_params history = apply([](common_chat_render_params & p) {
        // The three assistant turns differ in the reasoning member: absent, null and a string.
        p.messages = common_json::parse(R"([{"role": "user", "content": "a"},
            {"role": "assistant", "content": "b"}, {"role": "assistant", "content": "c", "reasoning_content": null},
            {"role": "assistant", "content": "d", "reasoning_content": "r"}, {"role": "user", "content": "e"}])");
    });
    // The template prints the member as r=, which makes an added empty string and a kept null
    // distinguishable in the prompt.
    EXPECT_NE(history.prompt.str().find("[r=\"\"]b"), std::string::npos) << history.prompt.str();
    EXPECT_NE(history.prompt.str().find("[r=null]c"), std::string::npos);
    EXPECT_NE(history.prompt.str().find("[r=\"r\"]d"), std::string::npos);
}

// Continues a message that has reasoning and content, with an effort set to show that the tags
// follow it.
TEST(ChatFormatK2Horizon, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    // Medium selects the think_fast pair, so the closed reasoning in the generation prompt must
    // use those tags and not the plain ones.
    p.extra_context = common_json::parse(R"({"reasoning_effort": "medium"})");
    const common_chat_params out = chat_format_kit::apply(tmpls().main, common_chat_params_init_k2_horizon, p);
    // The reasoning is closed and "C" follows its end tag directly, with no marker after it, so
    // the model's text extends the content.
    EXPECT_EQ(out.generation_prompt, "<|ifm|im_start|>assistant\n<ifm|think_fast>\nR</ifm|think_fast>C");
    // Parsing "D" alone gives "CD" with reasoning "R", as the generation prompt is read along with
    // the output. The newline after the start tag does not show up in the reasoning.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(),
              R"({"reasoning_content":"R","content":"CD","tool_calls":[]})");
}

TEST(ChatFormatK2Horizon, Dispatch) {
    // Has to be in place before the detection runs, or its log line would be missed.
    tarn_test::common_log_file log(5);
    // The other tests pass the handler in by name; this one checks that the template's source
    // leads to it.
    EXPECT_EQ(common_chat_detect_format_handler(tmpls().main.source), &common_chat_params_init_k2_horizon);
    EXPECT_NE(log.text().find("Using specialized template: K2 Horizon\n"), std::string::npos);
}

}   // namespace
