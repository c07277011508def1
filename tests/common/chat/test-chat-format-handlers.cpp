// What all chat-format handlers share: flags, the tool walks, arguments that cover the required
// ones, continuation, parser and grammar.
#include "chat-format-kit.h"
#include "chat/chat-handlers.h"
#include "chat-peg-test-util.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// With tools the template prints just the bare call markers and no tool list. That is enough here,
// because the test that uses it looks at the parser and the grammar and not at the prompt text.
const char * const QWEN_TEMPLATE =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if tools %}<tool_call><function=<parameter={% endif -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

TEST(ChatFormatHandlers, ForeachFunctionSkipsAndLogs) {
    // Entries 0 and 3 are usable. Entry 1 has no function, and entry 2 has one but is of another
    // type.
    const common_json tools = common_json::parse(R"([
        {"type": "function", "function": {"name": "a"}},
        {"type": "function"},
        {"type": "other", "function": {"name": "b"}},
        {"type": "function", "function": {"name": "c"}}])");
    std::vector<size_t> seen;
    {
        // Level 3 is enough to capture the skip message. The same walk at level 2 below must show
        // none, so the two blocks together pin the level at which it is logged.
        tarn_test::common_log_file log(3);
        common_chat_foreach_function(tools, [&](size_t i, const common_json &) { seen.push_back(i); });
        const std::string text = log.text();
        EXPECT_NE(text.find("Skipping tool without function: {\n  \"type\": \"function\"\n}"), std::string::npos)
            << text;
    }
    // The callback gets the position in the original list and not a count of the visited tools:
    // the second usable tool arrives as 3, not 1.
    EXPECT_EQ(seen, (std::vector<size_t>{0, 3}));
    {
        tarn_test::common_log_file log(2);
        common_chat_foreach_function(tools, [](size_t, const common_json &) {});
        EXPECT_EQ(log.text().find("Skipping"), std::string::npos);
    }
    size_t calls = 0;
    // A default-built JSON value is null. Walking it makes no call and does not throw, so callers
    // need no check of their own.
    common_chat_foreach_function(common_json(), [&](size_t, const common_json &) { ++calls; });
    EXPECT_EQ(calls, 0u);
}

TEST(ChatFormatHandlers, ForeachParameter) {
    std::vector<std::string> names;
    common_chat_foreach_parameter(common_json::parse(R"({"name": "f", "parameters": {"type": "object",
            "properties": {"x": {"type": "string"}, "y": {"type": "integer"}}, "required": ["y"]}})"),
                                  [&](size_t i, const common_chat_schema_property & prop,
                                      const std::shared_ptr<const common_chat_schema_document> & doc) {
                                      EXPECT_NE(doc, nullptr);
                                      // Index, name and a mark for required or optional are packed
                                      // into one string. x comes first and is optional, giving
                                      // "0x?", and y is required, giving "1y!". One comparison
                                      // thus covers order, names and flags.
                                      names.push_back(std::to_string(i) + prop.name + (prop.required ? "!" : "?"));
                                  });
    EXPECT_EQ(names, (std::vector<std::string>{"0x?", "1y!"}));
    // Parameters that are missing, null, empty or not of type object all mean that there is
    // nothing to walk, and none of them is an error.
    for (const char * fn :
         {R"({"name": "f"})", R"({"name": "f", "parameters": null})", R"({"name": "f", "parameters": {}})",
          R"({"name": "f", "parameters": {"type": "string"}})"}) {
        size_t calls = 0;
        common_chat_foreach_parameter(common_json::parse(fn),
                                      [&](size_t, const common_chat_schema_property &,
                                          const std::shared_ptr<const common_chat_schema_document> &) { ++calls; });
        EXPECT_EQ(calls, 0u) << fn;
    }
    // A malformed schema is treated differently from an absent one: a type given as the number 5
    // throws instead of being passed over.
    EXPECT_ANY_THROW(common_chat_foreach_parameter(
        common_json::parse(R"({"parameters": {"type": "object", "properties": {"x": {"type": 5}}}})"),
        [](size_t, const common_chat_schema_property &, const std::shared_ptr<const common_chat_schema_document> &) {
        }));
}

TEST(ChatFormatHandlers, Flags) {
    // One request is changed step by step, so each check also depends on the lines above it. The
    // empty schema set below stays in place to the end. It does not count by default, which is why
    // needs_grammar can still be false once the tool choice is "none".
    common_chat_render_params p;
    EXPECT_FALSE(common_chat_handler_flags_of(p).needs_grammar);
    p.tools = common_json::array();
    EXPECT_FALSE(common_chat_handler_flags_of(p).has_tools);
    p.json_schema = common_json::object();
    EXPECT_FALSE(common_chat_handler_flags_of(p).has_schema);
    // The second argument makes an empty object count as a schema. A handler has to ask for this,
    // since the default ignores it.
    EXPECT_TRUE(common_chat_handler_flags_of(p, true).has_schema);
    p.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    EXPECT_FALSE(common_chat_handler_flags_of(p).extract_reasoning);
    p.tools = common_json::parse(R"([{"type": "function", "function": {"name": "f"}}])");
    p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    EXPECT_FALSE(common_chat_handler_flags_of(p).needs_grammar);
    p.tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
    EXPECT_TRUE(common_chat_handler_flags_of(p).needs_grammar);
}

TEST(ChatFormatHandlers, ToolFlags) {
    // The last two columns are the expected flags. They are kept apart because they can differ, as
    // the final row shows.
    struct row {
        const char * name;
        const char * tools;
        common_chat_tool_choice choice;
        bool enabled, required;
    };
    const char * const one = R"([{"type": "function", "function": {"name": "f"}}])";
    // tool_required follows the choice alone. In the last row the list is empty but the choice is
    // "required", which gives enabled false and required true, so code that reads tool_required
    // has to look at tools_enabled as well.
    const row rows[] = {
        {"no tools", "null", COMMON_CHAT_TOOL_CHOICE_AUTO, false, false},
        {"an empty list is no tools", "[]", COMMON_CHAT_TOOL_CHOICE_AUTO, false, false},
        {"tools the model may call", one, COMMON_CHAT_TOOL_CHOICE_AUTO, true, false},
        {"tools the model must call", one, COMMON_CHAT_TOOL_CHOICE_REQUIRED, true, true},
        {"tools switched off", one, COMMON_CHAT_TOOL_CHOICE_NONE, false, false},
        {"a required call without tools", "[]", COMMON_CHAT_TOOL_CHOICE_REQUIRED, false, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        common_chat_render_params p;
        p.tools = common_json::parse(r.tools);
        p.tool_choice = r.choice;
        const common_chat_handler_flags f = common_chat_handler_flags_of(p);
        EXPECT_EQ(f.tools_enabled, r.enabled);
        EXPECT_EQ(f.tool_required, r.required);
    }
}

// The shared opening renders the template as applying it does, over replacement messages and
// added variables where given.
TEST(ChatFormatHandlers, HandlerPromptRendersTheRequest) {
    // The bracketed part is printed only if the variable is defined. It shows whether the added
    // variables reached the template, and the first render must contain no brackets.
    const common_chat_template tmpl(
        "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor -%}"
        "{%- if flavour is defined %}[{{ flavour }}]{% endif -%}"
        "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}",
        "", "");
    const common_chat_render_params p = chat_format_kit::base_params();

    const common_chat_params plain = common_chat_handler_prompt(tmpl, p);
    EXPECT_EQ(plain.prompt.str(), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    // The generation prompt is just the part of the render that add_generation_prompt adds,
    // without the messages before it.
    EXPECT_EQ(plain.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_EQ(plain.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_FALSE(plain.supports_thinking);
    EXPECT_TRUE(plain.grammar.empty());

    // The replacement messages and the variables are passed by pointer, so both objects must live
    // through the call. The system message takes the place of the request's own "Hi", and "[x]"
    // comes from the added variable.
    const common_json messages = common_json::parse(R"([{"role": "system", "content": "S"}])");
    const common_json extra = common_json{{"flavour", "x"}};
    const common_chat_params over =
        common_chat_handler_prompt(tmpl, p, COMMON_CHAT_FORMAT_PEG_GEMMA4, &messages, &extra);
    EXPECT_EQ(over.prompt.str(), "<|im_start|>system\nS<|im_end|>\n[x]<|im_start|>assistant\n");
    EXPECT_EQ(over.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_EQ(over.format, COMMON_CHAT_FORMAT_PEG_GEMMA4);
    EXPECT_EQ(p.messages, chat_format_kit::base_params().messages);   // the request is left as it was

    // A copy of the plain result is used because its supports_thinking is known to be false, so a
    // true value must come from the setter. More than one end tag can be given, and their order is
    // kept.
    common_chat_params thinking = plain;
    common_chat_set_thinking(thinking, "<t>", {"</t>", "<call>"});
    EXPECT_TRUE(thinking.supports_thinking);
    EXPECT_EQ(thinking.thinking_start_tag, "<t>");
    EXPECT_EQ(thinking.thinking_end_tags, (std::vector<std::string>{"</t>", "<call>"}));
}

// A format without reasoning continues the stored message's text after its opening, whichever
// part the request continues; without a continuation or with an empty message nothing changes.
TEST(ChatFormatHandlers, ContinueFinalText) {
    // The last column says whether the stored text is continued. It decides the expected values of
    // both the prompt and the generation prompt.
    struct row {
        const char * name;
        common_chat_continue_final mode;
        const char * content;
        const char * reasoning;
        bool continues;
    };
    // The reasoning "why" must not show up in any result. The row with an empty message asks for a
    // continuation but has no text to continue, so it behaves like no request at all.
    const row rows[] = {
        {"no continuation", COMMON_CHAT_CONTINUE_FINAL_NONE, "Par", "", false},
        {"content", COMMON_CHAT_CONTINUE_FINAL_CONTENT, "Par", "", true},
        {"reasoning, then content", COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT, "Par", "why", true},
        {"automatic", COMMON_CHAT_CONTINUE_FINAL_AUTO, "Par", "", true},
        {"an empty message", COMMON_CHAT_CONTINUE_FINAL_CONTENT, "", "", false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        common_chat_render_params p = chat_format_kit::base_params();
        p.continue_final = r.mode;
        p.continue_message.role = "assistant";
        p.continue_message.content = r.content;
        p.continue_message.reasoning_content = r.reasoning;
        EXPECT_EQ(common_chat_continues_final(p), r.continues);
        // The result is filled by hand instead of by a template, so that each change to it comes
        // from the function under test.
        common_chat_params out;
        out.prompt.append("<prompt>", false);
        out.generation_prompt = "<gen>";
        common_chat_continue_final_text(out, p, "<open>");
        // The generation prompt is replaced while the prompt is extended: "<gen>" becomes
        // "<open>Par", and "<prompt>" becomes "<prompt><open>Par".
        EXPECT_EQ(out.generation_prompt, r.continues ? "<open>Par" : "<gen>");
        EXPECT_EQ(out.prompt.str(), r.continues ? "<prompt><open>Par" : "<prompt>");
    }
}

TEST(ChatFormatHandlers, RepeatCoveringTakesEveryRequiredArgument) {
    struct row {
        std::string name;
        std::string items;      // one letter per item
        std::string required;   // the letters that must occur
        std::vector<std::string> accepted, rejected;
    };
    // With "b" required among "abc", "cab" and "bb" pass because order is free and items may
    // repeat, while "ac" fails for want of a "b". With seven required letters their first
    // occurrences must follow the list: "aabcdefga" passes, but "bacdefg" fails because "b" comes
    // before any "a". The optional "h" may stand in front or at the end.
    const row rows[] = {
        {"nothing required", "abc", "", {"", "a", "cba", "aab"}, {"d"}},
        {"one required among others", "abc", "b", {"b", "ab", "ba", "bb", "abcb", "cab"}, {"", "a", "ac", "aca"}},
        {"every item required, any order", "abc", "abc", {"abc", "cba", "bcab", "aabbcc"}, {"ab", "cc", "abcd"}},
        {"no items", "", "", {""}, {"a"}},
        {"seven required: first occurrences in list order",
         "abcdefgh",
         "abcdefg",
         {"abcdefg", "habcdefgh", "aabcdefga"},
         {"bacdefg", "abcdef", "abcdefh"}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto arena = chat_peg_test::build([&](common_chat_peg_builder & b) {
            // The two lists run in parallel: the flag at an index belongs to the parser at the
            // same index, so both must grow together. An empty items string leaves both empty, and
            // then only the empty text is accepted.
            std::vector<common_peg_parser> items;
            std::vector<bool> required;
            for (const char c : r.items) {
                items.push_back(b.literal(std::string(1, c)));
                required.push_back(r.required.find(c) != std::string::npos);
            }
            // The end check makes unread text a failure. Without it, "d" in the first row would
            // pass, since nothing is required there and the repeat can match the empty text.
            return common_chat_repeat_covering(b, "P", items, required) + b.end();
        });
        for (const auto & t : r.accepted) {
            EXPECT_TRUE(chat_peg_test::accepts(arena, t)) << t;
        }
        for (const auto & t : r.rejected) {
            EXPECT_FALSE(chat_peg_test::accepts(arena, t)) << t;
        }
    }
}

// Through a real handler: empty tools behave as none; parameters missing, null or {} give a
// call with no arguments.
TEST(ChatFormatHandlers, ToolEdgeCasesThroughHandler) {
    const common_chat_template tmpl(QWEN_TEMPLATE, "", "");
    common_chat_render_params p = chat_format_kit::base_params();
    // An empty list must act like no tools at all: no grammar is built, and a reply written as a
    // call gives no tool call.
    p.tools = common_json::array();
    const common_chat_params none = chat_format_kit::apply(tmpl, common_chat_params_init_qwen3_coder, p);
    EXPECT_TRUE(none.grammar.empty());
    EXPECT_EQ(
        chat_format_kit::parse(none, "<tool_call>\n<function=f>\n</function>\n</tool_call>", false).tool_calls.size(),
        0u);

    // Each fragment is placed right after the function's name, so the empty one leaves
    // "parameters" out altogether.
    for (const char * params : {"", R"(, "parameters": null)", R"(, "parameters": {})"}) {
        // The list also ends in an entry without a function. This handler passes over it and still
        // serves f, whereas the GigaChatV3 handler throws on such an entry.
        p.tools = common_json::parse(std::string(R"([{"type": "function", "function": {"name": "f")") + params +
                                     "}}, {\"type\": \"function\"}]");
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        const common_chat_params out = chat_format_kit::apply(tmpl, common_chat_params_init_qwen3_coder, p);
        const std::string reply = "<tool_call>\n<function=f>\n</function>\n</tool_call>";
        const common_chat_message msg = chat_format_kit::parse(out, reply, false);
        // The size is asserted because the next line reads element 0. An empty list has to end the
        // test here.
        ASSERT_EQ(msg.tool_calls.size(), 1u) << params;
        EXPECT_EQ(msg.tool_calls[0].name, "f");
        EXPECT_TRUE(chat_format_kit::grammar_accepts(out, reply)) << params;
    }
    // A function without a name is not skipped like an entry without a function. It makes the
    // handler throw.
    p.tools = common_json::parse(R"([{"type": "function", "function": {"description": "no name"}}])");
    EXPECT_ANY_THROW(common_chat_params_init_qwen3_coder(tmpl, p));
}

}   // namespace
