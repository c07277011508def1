// The Gemma4 handler and its argument value syntax: the generic value rules, the schema-driven
// argument parser, prompt, thought channel, tool calls, grammar and continuation.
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

// Opens and closes a string in the argument syntax. Since the delimiter is this whole sequence,
// plain quotes, commas and brackets inside a string need no escaping.
const std::string D = "<|\"|>";

// Never opens the model's turn itself: the handler adds the opening.
const char * const BARE_TEMPLATE =
    "{%- set call_open = '<|tool_call>call:' -%}"
    "{%- for m in messages -%}<|turn>{{ m.role }}\n{{ m.content }}<turn|>\n{% endfor -%}";

// "f" declares no parameters, so it accepts an empty dictionary and nothing else. In
// "get_forecast" the integer "days" is required and "city" is optional; calls write "city" first
// although it is declared second.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "f"}},
  {"type": "function", "function": {"name": "get_forecast", "parameters": {"type": "object",
     "properties": {"days": {"type": "integer"}, "city": {"type": "string"}}, "required": ["days"]}}}
])";

// One static template, built on first use and shared by the tests of this handler and by the
// default argument of apply below.
const common_chat_template & tmpl() {
    static const common_chat_template t(chat_format_templates::GEMMA4, "", "");
    return t;
}

// A parser of "f" followed by arguments built by `args`, mapped by the gemma4 mapper.
common_chat_params args_params(const std::function<common_peg_parser(common_chat_peg_builder &)> & args) {
    common_chat_params p;
    p.format = COMMON_CHAT_FORMAT_PEG_GEMMA4;
    p.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        // The value rules go into the same builder as the parser, because args refers to them by
        // name, for example through b.ref("gemma4-value").
        common_chat_gemma4_value_rules(b);
        // The closing end() makes the parser take the whole text, so "f{a:1}" followed by anything
        // else is refused instead of being read up to the brace.
        return b.tool(b.tool_open(b.tool_name(b.literal("f"))) + b.tool_args(args(b))) + b.end();
    });
    // The grammar is derived from this very parser, which is what lets args_of demand that the two
    // agree.
    p.grammar = common_chat_parser_grammar(p.parser, false);
    return p;
}

// Builds the parser for one argument schema without the tool-call markers around it. The lambda
// may hold the schema by reference because the parser is built before args_params returns.
common_chat_params schema_params(const std::string & schema) {
    return args_params([&](common_chat_peg_builder & b) {
        const common_chat_schema_document doc = common_chat_schema_document_parse(common_json::parse(schema));
        // The second argument is the prefix for the names of generated rules.
        // SchemaAnyOfAndRefRules looks rules up by these names, so changing the prefix breaks it.
        common_chat_gemma4_schema_parser sp(b, "tool-0-args");
        return sp.build(*doc.root, "tool-0-args");
    });
}

// The arguments JSON of "f" + text, or "" when the text is not accepted whole; the grammar
// must agree with the parser either way.
std::string args_of(const common_chat_params & p, const std::string & text) {
    // The "f" is the tool name that args_params expects in front. Tests therefore pass the
    // arguments alone.
    const bool parsed = chat_format_kit::parses_complete(p, "f" + text);
    // Checked for refused texts as well as accepted ones. A grammar looser than the parser would
    // let the model write calls that cannot be read back.
    EXPECT_EQ(parsed, tarn_test::nbnf_acceptor(p.grammar).accepts("f" + text)) << text;
    if (!parsed) {
        // An empty string cannot be mistaken for a result, since even empty arguments come back as
        // "{}" or "[]".
        return "";
    }
    const common_chat_message msg = chat_format_kit::parse(p, "f" + text, false);
    EXPECT_EQ(msg.tool_calls.size(), 1u);
    // EXPECT_EQ does not leave the function on failure, so the empty case needs its own guard
    // before element 0 is read.
    return msg.tool_calls.empty() ? "" : msg.tool_calls[0].arguments;
}

TEST(ChatFormatGemma4Values, GenericTable) {
    const common_chat_params p = args_params([](common_chat_peg_builder & b) { return b.ref("gemma4-value"); });
    // White space is dropped after a comma or colon and inside empty brackets, but is refused
    // before a comma: "[1, 2]" gives [1,2] and "[1 ,2]" fails. Strings keep theirs, so " hi "
    // stays padded. Quotes and line feeds within strings come out JSON-escaped, and numbers keep
    // their spelling: -2.5e3 does not become -2500.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"{a:1,b:" + D + " hi " + D + "}", R"({"a":1,"b":" hi "})"},
        {"{'a':1}", R"({"a":1})"},
        {"{" + D + "a" + D + ":1}", R"({"a":1})"},
        {"{\"a\":1}", R"({"a":1})"},
        {"{a:1}", R"({"a":1})"},
        {"{a: true, b: null, c: -2.5e3}", R"({"a":true,"b":null,"c":-2.5e3})"},
        {"{s:" + D + "say \"hi\", {x} [y]\nok" + D + "}", R"({"s":"say \"hi\", {x} [y]\nok"})"},
        {"{}", "{}"},
        {"{ }", "{}"},
        {"[]", "[]"},
        {"[\n  ]", "[]"},
        {"[1, 2]", "[1,2]"},
        {"[1 ,2]", ""},
        {"{a :1}", R"({"a ":1})"},   // a bare key keeps its white space
        {"{a:1 ,b:2}", ""},
        {"[{k:[" + D + "x" + D + "]}]", R"([{"k":["x"]}])"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(args_of(p, r.first), r.second) << r.first;
    }
}

TEST(ChatFormatGemma4Values, StreamedValueIsAPrefix) {
    const common_chat_params p = args_params([](common_chat_peg_builder & b) { return b.ref("gemma4-dict"); });
    // The text mixes the hard cases for partial input: a comma inside a string that separates
    // nothing, a number whose end shows up with the next character, and a dictionary nested in a
    // list.
    chat_format_kit::check_streaming(p, "f{a:" + D + "x,y" + D + ",b:[1, {c:null}]}");
}

TEST(ChatFormatGemma4Values, SchemaObjectOrder) {
    // The accepted order, "city" before "Year", is neither the declared order nor byte order,
    // where "Y" sorts before "c". It fits a comparison that ignores case.
    const common_chat_params p = schema_params(
        R"({"type":"object","properties":{"Year":{"type":"integer"},"city":{"type":"integer"}},"required":["Year"]})");
    EXPECT_EQ(args_of(p, "{city:1,Year:2}"), R"({"city":1,"Year":2})");
    EXPECT_EQ(args_of(p, "{Year:2}"), R"({"Year":2})");
    // The same two members swapped. Order is part of the syntax here, so a valid set of keys is
    // still refused.
    EXPECT_EQ(args_of(p, "{Year:2,city:1}"), "");
    EXPECT_EQ(args_of(p, "{city:1}"), "");
    // Names the schema does not declare are refused, unlike in the generic dictionary.
    EXPECT_EQ(args_of(p, "{Year:2,other:1}"), "");
}

// A typed value takes its own type only: neither parser nor grammar lets an array, a dictionary
// or a boolean stand for a string, nor a number for a boolean.
TEST(ChatFormatGemma4Values, SchemaTypedValues) {
    // Nothing is required, so a row can test one property at a time. Rows with several must still
    // follow the accepted key order, here "b" before "n".
    const common_chat_params p = schema_params(R"({"type":"object","properties":{"s":{"type":"string"},
        "b":{"type":"boolean"},"n":{"type":"null"},"l":{"type":"array","items":{"type":"string"}}}})");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"{s:" + D + "Paris" + D + "}", R"({"s":"Paris"})"},
        {"{s:[]}", ""},
        {"{s:{}}", ""},
        {"{s:false}", ""},
        {"{b:true,n:null}", R"({"b":true,"n":null})"},
        {"{b:1}", ""},
        {"{n:" + D + "x" + D + "}", ""},
        {"{l:[" + D + "a" + D + "]}", R"({"l":["a"]})"},
        {"{l:[1]}", ""},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(args_of(p, r.first), r.second) << r.first;
    }
}

TEST(ChatFormatGemma4Values, SchemaAllOptionalSubsets) {
    // Declared as c, a, b, while the texts below use a, b, c. This shows that the declared order
    // does not decide.
    const common_chat_params p = schema_params(
        R"({"type":"object","properties":{"c":{"type":"integer"},"a":{"type":"integer"},"b":{"type":"integer"}}})");
    const std::vector<std::string> keys = {"a", "b", "c"};
    // Three optional keys give 8 subsets, from mask 0, which is "{}", to mask 7 with all of them.
    for (unsigned mask = 0; mask < 8; ++mask) {
        std::string text = "{";
        std::string json = "{";
        for (size_t k = 0; k < keys.size(); ++k) {
            // Bit k selects keys[k], and k doubles as the value. Mask 5 gives {a:0,c:2} and
            // expects {"a":0,"c":2}.
            if (mask & (1u << k)) {
                // A length above 1 means a member already follows the brace, so the comma is right
                // even when the first keys are skipped: mask 6 gives {b:1,c:2}.
                text += (text.size() > 1 ? "," : "") + keys[k] + ":" + std::to_string(k);
                // The inner parentheses are needed: they make a std::string first, as two plain C
                // strings cannot be added.
                json += (json.size() > 1 ? "," : "") + ("\"" + keys[k] + "\":") + std::to_string(k);
            }
        }
        EXPECT_EQ(args_of(p, text + "}"), json + "}") << text;
    }
    EXPECT_EQ(args_of(p, "{b:1,a:0}"), "");
    // Each property has one place in the sequence, so a repeated key is refused and never
    // overwrites the first.
    EXPECT_EQ(args_of(p, "{a:0,a:0}"), "");
}

TEST(ChatFormatGemma4Values, SchemaKeyForms) {
    // "2x" and "my-key" are not identifiers, one for its leading digit and one for its hyphen, so
    // they may be quoted as well as bare. The last name is q"k once the JSON escape is read.
    const common_chat_params p = schema_params(R"({"type":"object","properties":{
        "2x":{"type":"integer"},"my-key":{"type":"integer"},"plain":{"type":"integer"},"q\"k":{"type":"integer"}}})");
    EXPECT_EQ(args_of(p, "{2x:1}"), R"({"2x":1})");
    EXPECT_EQ(args_of(p, "{\"2x\":1}"), R"({"2x":1})");
    EXPECT_EQ(args_of(p, "{'2x':1}"), R"({"2x":1})");
    EXPECT_EQ(args_of(p, "{" + D + "my-key" + D + ":1}"), R"({"my-key":1})");
    EXPECT_EQ(args_of(p, "{my-key:1}"), R"({"my-key":1})");
    EXPECT_EQ(args_of(p, "{plain:1}"), R"({"plain":1})");
    EXPECT_EQ(args_of(p, "{'plain':1}"), "");   // an identifier has the bare form only
    // The single-quoted form can hold the double quote as it is. The quote is escaped when the
    // name is written to the JSON arguments.
    EXPECT_EQ(args_of(p, "{'q\"k':1}"), R"({"q\"k":1})");
    EXPECT_EQ(args_of(p, "{\"q\"k\":1}"), "");   // a name holding a double quote has no double-quoted form
}

TEST(ChatFormatGemma4Values, SchemaAnyOfAndRefRules) {
    const common_chat_params any_of = schema_params(R"({"type":"object","properties":{"v":{"anyOf":[
        {"type":"string"},{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]}]}}})");
    // The suffix follows the path: property 0, then alternative 1. The object alternative gets a
    // rule of its own, while the string at index 0 gets none, as the next line checks.
    EXPECT_EQ(any_of.parser.rules.count("tool-0-args-0-1"), 1u);
    EXPECT_EQ(any_of.parser.rules.count("tool-0-args-0-0"), 0u);
    EXPECT_EQ(args_of(any_of, "{v:{x:1}}"), R"({"v":{"x":1}})");
    EXPECT_EQ(args_of(any_of, "{v:" + D + "s" + D + "}"), R"({"v":"s"})");
    EXPECT_EQ(args_of(any_of, "{v:[1]}"), R"({"v":[1]})");   // the generic alternative, tried last

    const common_chat_params self = schema_params(R"({"$ref":"#/$defs/node","$defs":{"node":{"type":"object",
        "properties":{"next":{"$ref":"#/$defs/node"}}}}})");
    // The root and the inner "next" both refer to the same definition and must share one rule. A
    // new rule for each visit would never come to an end on a schema that refers to itself.
    EXPECT_EQ(self.parser.rules.count("tool-0-args-ref-0"), 1u);
    EXPECT_EQ(self.parser.rules.count("tool-0-args-ref-1"), 0u);
    // "next" is optional, so the empty dictionary ends the recursion.
    EXPECT_EQ(args_of(self, "{next:{next:{}}}"), R"({"next":{"next":{}}})");
    // A reference to an object stays strict: the number does not fall through to a generic value,
    // as the array did in the union above.
    EXPECT_EQ(args_of(self, "{next:1}"), "");
}

TEST(ChatFormatGemma4Values, StructuredKinds) {
    const common_chat_schema_document doc = common_chat_schema_document_parse(common_json::parse(R"({"type":"object",
        "properties":{"a":{"type":"array"},"s":{"type":"string"},"u":{"anyOf":[{"type":"string"},{"type":"integer"}]},
        "w":{"anyOf":[{"type":"string"},{"type":"array"}]},"t":{"allOf":[{"type":"object"}]}}})"));
    const auto & obj = doc.root->as<common_chat_schema_object>();
    // In declared order a, s, u, w, t. Arrays and objects count as structured, and so does a union
    // or allOf that contains one. The union "u" holds just scalars and does not count.
    const std::vector<bool> expected = {true, false, false, true, true};
    // Must stop the test on a mismatch, because the loop indexes properties by the size of
    // expected.
    ASSERT_EQ(obj.properties.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(common_chat_schema_is_structured(*obj.properties[i].schema), expected[i]) << obj.properties[i].name;
    }
}

TEST(ChatFormatGemma4Values, NestingLimit) {
    // 129 nested objects: the 129th build call throws
    common_chat_schema_ptr root = std::make_unique<common_chat_schema_object>();
    common_chat_schema_object * cur = &root->as<common_chat_schema_object>();
    // Hangs 129 objects in a chain below the root, which takes the nesting past the 128 levels
    // named in the message. The nodes are made directly, without going through JSON text.
    for (int i = 0; i < 129; ++i) {
        common_chat_schema_property prop;
        prop.name = "x";
        prop.schema = std::make_unique<common_chat_schema_object>();
        common_chat_schema_object * next = &prop.schema->as<common_chat_schema_object>();
        // Moving the property hands over the pointer but does not move the object it points to, so
        // next stays valid. prop.schema is null afterwards, which is why next is taken first.
        cur->properties.push_back(std::move(prop));
        cur = next;
    }
    common_chat_peg_builder b;
    common_chat_gemma4_value_rules(b);
    common_chat_gemma4_schema_parser sp(b, "p");
    try {
        sp.build(*root, "p");
        // Reached when build returns normally. An exception of another type is not caught here,
        // and the test framework reports that as a failure.
        FAIL() << "no exception";
    } catch (const std::invalid_argument & e) {
        // Compares the characters, not the pointers. DeepSchemaFallsBackWithWarning expects the
        // same text in the log, so a change of wording affects both tests.
        EXPECT_STREQ(e.what(), "JSON schema is nested more than 128 levels deep");
    }
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// The tail of an expected message without calls. It closes the JSON object, so it must be appended
// last.
const char * const NO_CALLS = R"("tool_calls":[]})";

TEST(ChatFormatGemma4, Table) {
    const std::string forecast = "<|tool_call>call:get_forecast{days:3}<tool_call|>";
    // The arguments are a string holding JSON, not a nested object, hence the escaped quotes.
    const std::string forecast_call = R"({"name":"get_forecast","arguments":"{\"days\":3}"})";
    // The word "thought" and the white space after it belong to the channel opening and are left
    // out of the reasoning. A thought ends at its closing marker or directly at a tool call. With
    // reasoning format none, the markers stay in the content as plain text. An empty expected
    // string again means that the reply must not parse.
    const std::vector<row> rows = {
        {"reasoning and content", nullptr, "<|channel>thought\nLet me see<channel|>Hello",
         std::string(R"({"reasoning_content":"Let me see","content":"Hello",)") + NO_CALLS},
        {"reasoning none", [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<|channel>thought\nLet me see<channel|>Hello",
         std::string(R"({"reasoning_content":"","content":"<|channel>thought\nLet me see<channel|>Hello",)") +
             NO_CALLS},
        {"doubled channel marker", nullptr, "<|channel><|channel>thought x<channel|>y",
         std::string(R"({"reasoning_content":"x","content":"y",)") + NO_CALLS},
        {"thought ended by a call", with_tools, "<|channel>thought plan<|tool_call>call:f{}<tool_call|>",
         R"({"reasoning_content":"plan","content":"","tool_calls":[{"name":"f","arguments":"{}"}]})"},
        {"the example reply", with_tools, "<|channel>thought Checking the data.<channel|>Let me look." + forecast,
         R"({"reasoning_content":"Checking the data.","content":"Let me look.","tool_calls":[)" + forecast_call + "]}"},
        {"optional argument", with_tools,
         "<|tool_call>call:get_forecast{city:" + D + "Oslo" + D + ",days:2}<tool_call|>",
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_forecast","arguments":"{\"city\":\"Oslo\",\"days\":2}"}]})"},
        {"missing required argument", with_tools,
         "<|tool_call>call:get_forecast{city:" + D + "Oslo" + D + "}<tool_call|>", ""},
        {"tool without parameters takes an empty dictionary only", with_tools, "<|tool_call>call:f{ }<tool_call|>",
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"f","arguments":"{}"}]})"},
        {"tool without parameters, an argument", with_tools, "<|tool_call>call:f{a:1}<tool_call|>", ""},
        {"parallel calls", with_tools, forecast + forecast,
         R"({"reasoning_content":"","content":"","tool_calls":[)" + forecast_call + "," + forecast_call + "]}"},
        {"parallel off",
         [](common_chat_render_params & p) {
             // The second call makes the whole reply fail; it is neither dropped nor turned into
             // content.
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         forecast + forecast, ""},
        {"tool choice none keeps calls as content",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         "a" + forecast,
         R"({"reasoning_content":"","content":"a)" + std::string("<|tool_call>call:get_forecast{days:3}<tool_call|>") +
             R"(",)" + NO_CALLS},
        {"required after a thought",
         [](common_chat_render_params & p) {
             // A required call still leaves room for a thought before it. The next two rows show
             // the limits: visible content first is refused, and so is a thought with no call
             // after it.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "<|channel>thought p<channel|>" + forecast,
         R"({"reasoning_content":"p","content":"","tool_calls":[)" + forecast_call + "]}"},
        {"required with content first",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "Sure." + forecast, ""},
        {"required without a call",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "<|channel>thought p<channel|>", ""},
        {"schema over tools",
         [](common_chat_render_params & p) {
             // When both are given the schema wins, and the reply is read as a JSON value. The
             // code fence around it is removed, so the content is the bare object.
             with_tools(p);
             p.json_schema = common_json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
         },
         "<|channel>thought t<channel|>```json\n{\"n\": 5}\n```",
         std::string(R"({"reasoning_content":"t","content":"{\"n\": 5}",)") + NO_CALLS},
        {"has schema: an empty object counts",
         [](common_chat_render_params & p) { p.json_schema = common_json::object(); }, "```json\n{\"any\": [1]}\n```",
         std::string(R"({"reasoning_content":"","content":"{\"any\": [1]}",)") + NO_CALLS},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpl(), common_chat_params_init_gemma4, r);
    }
}

common_chat_params apply(const std::function<void(common_chat_render_params &)> & setup,
                         const common_chat_template & t = tmpl()) {
    common_chat_render_params p = chat_format_kit::base_params();
    // Tests pass nullptr for the plain defaults. That gives an empty std::function, which would
    // throw if it were called.
    if (setup) {
        setup(p);
    }
    return chat_format_kit::apply(t, common_chat_params_init_gemma4, p);
}

TEST(ChatFormatGemma4, FieldsAndGrammar) {
    const common_chat_params out = apply(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_GEMMA4);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<|channel>thought");
    // Both entries matter: a model may go from its thought straight to a call without closing the
    // channel.
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"<channel|>", "<|tool_call>"}));
    EXPECT_EQ(out.preserved_tokens,
              (std::vector<std::string>{"<|channel>", "<channel|>", "<|tool_call>", "<tool_call|>", "<|turn>"}));
    ASSERT_EQ(out.role_markers.size(), 2u);
    EXPECT_EQ(out.role_markers[0].role, 3);
    EXPECT_EQ(out.role_markers[0].text, "<|turn>user");
    EXPECT_EQ(out.role_markers[1].role, 2);
    EXPECT_EQ(out.role_markers[1].text, "<|turn>model");
    EXPECT_TRUE(out.grammar_lazy);
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
    // A plain word is enough here, since the marker opens calls and nothing else. Content before
    // it stays unconstrained.
    EXPECT_EQ(out.grammar_triggers[0].value, "<|tool_call>");
    EXPECT_EQ(out.grammar_triggers[0].token, -1);
    EXPECT_EQ(out.generation_prompt, "<|turn>model\n");
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<|tool_call>call:get_forecast{days:" + D + "3" + D + "}"));
    // an integer parameter: the grammar takes integers only, the parser reads any number
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, "<|tool_call>call:get_forecast{days:3}<tool_call|>"));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<|tool_call>call:get_forecast{days:2.5}<tool_call|>"));
    // args_of cannot cover this case because it demands that parser and grammar agree. Here they
    // differ: 2.5 is refused while generating but kept unchanged when a finished reply is read.
    const common_chat_message fractional =
        chat_format_kit::parse(out, "<|tool_call>call:get_forecast{days:2.5}<tool_call|>", false);
    ASSERT_EQ(fractional.tool_calls.size(), 1u);
    EXPECT_EQ(fractional.tool_calls[0].arguments, R"({"days":2.5})");
    // "days" is valid here, so the refusal comes from the array given for the string "city".
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, "<|tool_call>call:get_forecast{city:[],days:3}<tool_call|>"));

    const common_chat_params required = apply([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // As the call is mandatory, the grammar holds from the start of the reply, and the "Hi" two
    // lines below is refused.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_EQ(required.grammar_triggers.size(), 1u);
    EXPECT_FALSE(chat_format_kit::grammar_accepts(required, "Hi<|tool_call>call:f{}<tool_call|>"));

    const common_chat_params schema = apply([](common_chat_render_params & p) {
        with_tools(p);
        // An empty object still counts as a schema being present. It allows any JSON, yet the
        // grammar is made and is not lazy, even with tools set.
        p.json_schema = common_json::object();
    });
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_FALSE(schema.grammar.empty());

    EXPECT_TRUE(apply([](common_chat_render_params & p) {
                    with_tools(p);
                    p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
                }).grammar.empty());
    // With neither tools nor a schema there is nothing to constrain.
    EXPECT_TRUE(apply(nullptr).grammar.empty());
}

TEST(ChatFormatGemma4, GenerationPromptOpening) {
    static const common_chat_template bare(BARE_TEMPLATE, "", "");
    // The bare template ends after the user's turn, so the "<|turn>model\n" in this result comes
    // from the handler.
    const common_chat_params added = apply(nullptr, bare);
    EXPECT_EQ(added.generation_prompt, "<|turn>model\n");
    EXPECT_EQ(added.prompt.str(), "<|turn>user\nHi<turn|>\n<|turn>model\n");
    // The added opening is prompt structure and not message text, so its part must not be marked
    // as input.
    EXPECT_FALSE(added.prompt.parts.back().is_input);

    // The regular template must give the same prompt, with the opening present once and not added
    // a second time.
    const common_chat_params rendered = apply(nullptr);
    EXPECT_EQ(rendered.prompt.str(), "<|turn>user\nHi<turn|>\n<|turn>model\n");
}

TEST(ChatFormatGemma4, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The model's turn must be opened for a continuation even though no generation prompt is asked
    // for.
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "abc";
    common_chat_params out = chat_format_kit::apply(tmpl(), common_chat_params_init_gemma4, p);
    // The thought is left open at "abc", so the model's next characters extend the reasoning.
    EXPECT_EQ(out.generation_prompt, "<|turn>model\n<|channel>thought\nabc");
    EXPECT_EQ(out.prompt.str(), "<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\nabc");
    // Only the new text is passed in. "d" joins the earlier "abc", and the closing marker then
    // switches to content.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "d<channel|>Yes", false)).dump(),
              R"({"reasoning_content":"abcd","content":"Yes","tool_calls":[]})");

    // p is reused, so the reasoning "abc" is still set. Continuing the content therefore writes
    // the finished thought with its closing marker before "Hi".
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.content = "Hi";
    out = chat_format_kit::apply(tmpl(), common_chat_params_init_gemma4, p);
    EXPECT_EQ(out.generation_prompt, "<|turn>model\n<|channel>thought\nabc<channel|>Hi");
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, " there", false)).dump(),
              R"({"reasoning_content":"abc","content":"Hi there","tool_calls":[]})");

    // without reasoning the thought channel is reopened all the same
    p.continue_message.reasoning_content.clear();
    out = chat_format_kit::apply(tmpl(), common_chat_params_init_gemma4, p);
    // The channel is opened and closed at once, leaving an empty thought ahead of the kept content
    // "Hi".
    EXPECT_EQ(out.generation_prompt, "<|turn>model\n<|channel>thought\n<channel|>Hi");
}

TEST(ChatFormatGemma4, DeepSchemaFallsBackWithWarning) {
    // a chain of references nests the argument parser 2 levels per definition without deep JSON
    std::string defs;
    // Each of a0 to a69 is an array whose items refer to the next definition. At 2 levels each, 70
    // definitions make 140, which is over the limit of 128.
    for (int k = 0; k < 70; ++k) {
        defs += "\"a" + std::to_string(k) + "\":{\"type\":\"array\",\"items\":{\"$ref\":\"#/$defs/a" +
                std::to_string(k + 1) + "\"}},";
    }
    // Ends the chain with a plain integer. It is appended without a comma because it is the last
    // member.
    defs += "\"a70\":{\"type\":\"integer\"}";
    const common_json tools = common_json::parse(
        R"([{"type":"function","function":{"name":"deep","parameters":{"type":"object","required":["x"],)"
        R"("properties":{"x":{"$ref":"#/$defs/a0"}},"$defs":{)" +
        defs + "}}}}]");
    // Set up before the handler runs, since the warning is logged while the parser is being built.
    tarn_test::common_log_file log(3);
    const common_chat_params out = apply([&](common_chat_render_params & p) { p.tools = tools; });
    EXPECT_NE(log.text().find("operator (): tool deep uses the generic argument parser: JSON schema is nested more "
                              "than 128 levels deep\n"),
              std::string::npos)
        << log.text();
    // These arguments break the declared schema: the required "x" is absent and both names are
    // unknown. They are accepted because the fallback checks the value syntax alone, for this
    // tool.
    const std::string call = "<|tool_call>call:deep{anything:[1, 2],else:" + D + "x" + D + "}<tool_call|>";
    EXPECT_TRUE(chat_format_kit::parses_complete(out, call));
    // The grammar has to fall back together with the parser; otherwise it would still hold the
    // model to the schema.
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, call));
}

TEST(ChatFormatGemma4, Dispatch) {
    // Starts capturing before detection, which is the step that logs the name of the chosen
    // template.
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(tmpl().source), &common_chat_params_init_gemma4);
    EXPECT_NE(log.text().find("Using specialized template: Gemma4\n"), std::string::npos);
}

}   // namespace
