// Applying chat templates to requests: the template choice, message adjustments, continuation,
// template variables, BOS/EOS trimming, dates, pure content, the generation prompt, the legacy
// path, template checks and the example prompt. Formats come from a recording handler installed
// on the template, since the specialized handlers and the analysis are not exercised here.
#include "chat/chat-apply.h"

#include "chat/chat-peg-parser.h"
#include "chat/chat-stream.h"
#include "chat/chat-template-check.h"
#include "chat/chat-templates.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps a copy of the params from the latest application that went through recording_handler.
// Nothing resets it between tests, so a check on it must directly follow the application it is
// about.
common_chat_render_params g_seen;

// Records the params and answers with the rendered prompt and generation prompt.
common_chat_params recording_handler(const common_chat_template & tmpl, const common_chat_render_params & params) {
    g_seen = params;
    common_chat_params r;
    // The real renderer produces the text, so the tests compare what the template gives for the
    // adjusted params and not a canned answer.
    r.prompt = common_chat_template_render(tmpl, params);
    r.generation_prompt = common_chat_template_generation_prompt(tmpl, params);
    r.supports_thinking = true;
    return r;
}

// Shows each role in brackets followed by the content, and [gen] where a new turn opens: one user
// message "u" gives "[user]u[gen]". Reasoning and tool calls are not read, so they leave no trace
// in the prompt.
const char * const PLAIN = "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}"
                           "{% if add_generation_prompt %}[gen]{% endif %}";

common_chat_templates_ptr recording(const std::string & source, const std::string & bos = "",
                                    const std::string & eos = "") {
    auto t = common_chat_templates_init(nullptr, source, bos, eos);
    // Only the default template gets the handler here. A test that adds a tool-use variant has to
    // install it there as well, or that variant would not be recorded.
    t->template_default->format_handler = recording_handler;
    return t;
}

common_chat_message msg(const std::string & role, const std::string & content) {
    common_chat_message m;
    m.role = role;
    m.content = content;
    return m;
}

// Everything but the messages keeps its default, so a request made here takes the Jinja path and
// opens a new turn unless the test changes it.
common_chat_inputs inputs_of(std::vector<common_chat_message> messages) {
    common_chat_inputs in;
    in.messages = std::move(messages);
    return in;
}

common_chat_tool tool(const std::string & name) {
    common_chat_tool t;
    t.name = name;
    t.description = "d";
    // The parameters travel as JSON text in the request. The template later sees them inside a
    // JSON array of tools.
    t.parameters = R"({"type":"object","properties":{}})";
    return t;
}

std::string prompt_of(const common_chat_templates_ptr & t, const common_chat_inputs & in) {
    // Joining the parts loses the mark that tells template text from request text. Tests that care
    // about the mark look at the parts themselves.
    return common_chat_templates_apply(t.get(), in).prompt.str();
}

}   // namespace

TEST(ChatApply, ToolUseVariantOnlyWithTools) {
    auto t = recording("D{{ messages[0].content }}");
    // The variant is put in place by hand because recording() builds the set from a single source.
    // The leading "D" and "T" reveal which of the two templates was rendered.
    t->template_tool_use = std::make_unique<common_chat_template>(
        "T{% for x in tools %}<{{ x.function.name }}>{% endfor %}{{ messages[0].content }}", "", "");
    t->template_tool_use->format_handler = recording_handler;
    common_chat_inputs in = inputs_of({msg("user", "u")});
    EXPECT_EQ(prompt_of(t, in), "Du");
    // The same template set serves both requests, so the choice must follow the tools of each
    // request and not be fixed when the set is created.
    in.tools = {tool("f")};
    EXPECT_EQ(prompt_of(t, in), "T<f>u");
    EXPECT_TRUE(g_seen.tools.is_array());

    // without the variant, the default template renders the tools
    auto d = recording("D{% for x in tools %}<{{ x.function.name }}>{% endfor %}");
    // The request still declares tool f from above, so falling back to the default template gives
    // "D" and then "<f>".
    EXPECT_EQ(prompt_of(d, in), "D<f>");
}

TEST(ChatApply, GrammarWithToolsNeedsToolChoiceNone) {
    auto t = recording(PLAIN);
    common_chat_inputs in = inputs_of({msg("user", "u")});
    in.tools = {tool("f")};
    in.grammar = "root ::= \"x\"";
    // Both choices let the model call a tool, which needs a grammar of its own, so a grammar from
    // the request would collide with it.
    for (auto choice : {COMMON_CHAT_TOOL_CHOICE_AUTO, COMMON_CHAT_TOOL_CHOICE_REQUIRED}) {
        in.tool_choice = choice;
        try {
            common_chat_templates_apply(t.get(), in);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Cannot specify grammar with tools");
        }
    }
    // With calls ruled out there is no second grammar, and the one from the request must reach the
    // handler unchanged.
    in.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    EXPECT_NO_THROW(common_chat_templates_apply(t.get(), in));
    EXPECT_EQ(g_seen.grammar, "root ::= \"x\"");
}

TEST(ChatApply, ContinuationModes) {
    auto t = recording(PLAIN);
    common_chat_message thinking = msg("assistant", "");
    // The final message has reasoning but empty content. That combination is what lets the
    // automatic mode settle on continuing the reasoning.
    thinking.reasoning_content = "hmm";
    common_chat_inputs in = inputs_of({msg("user", "u"), thinking});
    in.continue_final = COMMON_CHAT_CONTINUE_FINAL_AUTO;
    // The final assistant message is taken out of the rendered conversation and handed over as
    // continue_message. The recording handler does not append it, so the prompt ends after the
    // user turn, and [gen] is missing because no new turn opens.
    EXPECT_EQ(prompt_of(t, in), "[user]u");
    EXPECT_EQ(g_seen.continue_final, COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT);
    EXPECT_EQ(g_seen.continue_message.reasoning_content, "hmm");
    EXPECT_FALSE(g_seen.add_generation_prompt);

    // The reasoning is still set, so this also shows that non-empty content takes precedence over
    // reasoning in the automatic mode.
    in.messages[1].content = "partial";
    EXPECT_EQ(prompt_of(t, in), "[user]u");
    EXPECT_EQ(g_seen.continue_final, COMMON_CHAT_CONTINUE_FINAL_CONTENT);
    EXPECT_EQ(g_seen.continue_message.content, "partial");

    // an explicit mode is kept as given
    in.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    // Called for its effect on g_seen; the prompt itself is not of interest. The content is still
    // "partial", so the automatic mode would have picked content here.
    prompt_of(t, in);
    EXPECT_EQ(g_seen.continue_final, COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT);

    // no continuation: a new turn opens
    in.continue_final = COMMON_CHAT_CONTINUE_FINAL_NONE;
    // The assistant message is back in the conversation as an ordinary turn. Its reasoning "hmm"
    // does not show because the template reads nothing but role and content.
    EXPECT_EQ(prompt_of(t, in), "[user]u[assistant]partial[gen]");
    EXPECT_TRUE(g_seen.add_generation_prompt);
}

TEST(ChatApply, DeveloperBecomesSystemExceptForChannelTemplates) {
    auto t = recording(PLAIN);
    const common_chat_inputs in = inputs_of({msg("developer", "rules"), msg("user", "u")});
    EXPECT_EQ(prompt_of(t, in), "[system]rules[user]u[gen]");
    // The marker sits in a Jinja comment and renders to nothing, so the two prompts can differ
    // only in the role. The exception therefore goes by the template's source text and not by its
    // output.
    auto channel = recording(std::string(PLAIN) + "{# <|channel|> #}");
    EXPECT_EQ(prompt_of(channel, in), "[developer]rules[user]u[gen]");
}

TEST(ChatApply, SystemMergedOrDroppedWithoutSystemRole) {
    // the system message's content is never read, so the template lacks system-role support
    auto t = recording("{% for m in messages %}{% if m.role != 'system' %}[{{ m.role }}]{{ m.content }}"
                       "{% endif %}{% endfor %}");
    // The rest of the test depends on this detection. If the template counted as supporting the
    // role, the system message would be passed on and no merge would take place.
    ASSERT_FALSE(t->template_default->caps().supports_system_role);
    // The system text goes in front of the next message, joined by a line feed: "S" and "U" become
    // one user message "S\nU".
    EXPECT_EQ(prompt_of(t, inputs_of({msg("system", "S"), msg("user", "U")})), "[user]S\nU");
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    // With no following message there is nothing to merge into, so the system message is removed
    // and the conversation becomes empty. The warning is the only sign of the lost text.
    EXPECT_EQ(prompt_of(t, inputs_of({msg("system", "S")})), "");
    EXPECT_EQ(log.count("Removing system prompt due to template not supporting system role\n"), 1u);
    // with system-role support nothing is merged
    auto s = recording(PLAIN);
    EXPECT_EQ(prompt_of(s, inputs_of({msg("system", "S"), msg("user", "U")})), "[system]S[user]U[gen]");
}

TEST(ChatApply, TemplateKwargs) {
    auto t = recording("{% if flag is false %}off{% endif %}{% for m in messages %}{{ m.content }}{% endfor %}");
    common_chat_inputs in = inputs_of({msg("user", "u")});
    // Kwarg values are JSON text and are parsed first. "false" thus becomes a boolean and
    // satisfies "is false"; a string of the same letters would not, and the prompt would lack
    // "off".
    in.chat_template_kwargs["flag"] = "false";
    in.chat_template_kwargs["n"] = "3";
    EXPECT_EQ(prompt_of(t, in), "offu");
    EXPECT_TRUE(g_seen.extra_context.at("flag").is_boolean());
    std::vector<std::string> keys;
    for (const auto & [k, v] : g_seen.extra_context.items()) {
        keys.push_back(k);
    }
    // The JSON object keeps insertion order: the two date fields go in first and the request's
    // kwargs follow.
    EXPECT_EQ(keys, (std::vector<std::string>{"datetime", "date_string", "flag", "n"}));

    // a kwarg named messages replaces the conversation, and its strings are request text
    in.chat_template_kwargs["messages"] = R"([{"role": "user", "content": "K"}])";
    const common_chat_params p = common_chat_templates_apply(t.get(), in);
    // The template's own "off" and the message's "K" stay separate parts, since only the second
    // came from the request. Merging them would lose the is_input mark.
    ASSERT_EQ(p.prompt.parts.size(), 2u);
    EXPECT_EQ(p.prompt.parts[0].text, "off");
    EXPECT_FALSE(p.prompt.parts[0].is_input);
    EXPECT_EQ(p.prompt.parts[1].text, "K");
    EXPECT_TRUE(p.prompt.parts[1].is_input);

    // The earlier kwargs are still set and valid, so the error comes from this value alone.
    in.chat_template_kwargs["bad"] = "{not json";
    EXPECT_THROW(common_chat_templates_apply(t.get(), in), common_json_error);
}

TEST(ChatApply, BosAndEosStrippedOnlyFromTemplateText) {
    auto t =
        recording("{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}{{ eos_token }}", "<s>", "</s>");
    const common_chat_inputs in = inputs_of({msg("user", "hi")});
    // Both flags are still off here, so the texts written by the template stay in the prompt.
    EXPECT_EQ(prompt_of(t, in), "<s>hi</s>");
    // Once the flags are set, the same texts at the two ends of the prompt would double the tokens
    // the flags stand for. "<s>hi</s>" is therefore cut to "hi".
    t->add_bos = true;
    t->add_eos = true;
    EXPECT_EQ(prompt_of(t, in), "hi");
    // the same texts coming from a message stay
    auto m = recording("{% for m in messages %}{{ m.content }}{% endfor %}", "<s>", "</s>");
    m->add_bos = true;
    m->add_eos = true;
    EXPECT_EQ(prompt_of(m, inputs_of({msg("user", "<s>hi</s>")})), "<s>hi</s>");
}

TEST(ChatApply, DatesFromTheClock) {
    const char * old = getenv("TZ");
    // A later setenv may invalidate the pointer from getenv, so the value is copied first.
    // Afterwards the pointer serves only to tell whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; the expected dates below hold for UTC.
    tzset();
    const common_json epoch = common_chat_date_context((std::time_t) 0);
    EXPECT_EQ(epoch.dump(), R"({"datetime":"Jan 01 1970","date_string":"01 Jan 1970"})");
    // This instant is 22:13:20 UTC on 14 November, so a zone three hours to the east would already
    // give the 15th.
    EXPECT_EQ(common_chat_date_context((std::time_t) 1700000000).at("datetime"), "Nov 14 2023");
    // the render sees today's date
    auto t = recording("{{ datetime }}|{{ date_string }}");
    // The clock is read before and after the render because midnight may pass in between. The
    // shown date must match one of the two readings.
    const common_json before = common_chat_date_context();
    const std::string shown = prompt_of(t, inputs_of({msg("user", "u")}));
    const common_json after = common_chat_date_context();
    const auto text = [](const common_json & d) {
        return d.at("datetime").get<std::string>() + "|" + d.at("date_string").get<std::string>();
    };
    EXPECT_TRUE(shown == text(before) || shown == text(after)) << shown;
    // Puts the zone back for later tests in the same process. A variable that was not set is
    // removed again rather than left with an empty value.
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(ChatApply, ToolCallArgumentsAndContentForTemplatesThatReadThem) {
    // reads arguments as an object and tool calls: the adjustments apply
    auto t = recording("{% for m in messages %}{% if m.tool_calls %}{% for c in m.tool_calls %}"
                       "{{ c.function.name }}:{{ c.function.arguments.arg }}{% endfor %}{% endif %}"
                       "[{{ m.content }}]{% endfor %}");
    // Reading arguments.arg as a member is what earns this capability. Without it the arguments
    // would not be turned into an object, and the checks below would be about something else.
    ASSERT_TRUE(t->template_default->caps().supports_object_arguments);
    common_chat_message call_msg = msg("assistant", "");
    common_chat_tool_call c;
    c.name = "f";
    // The request carries the arguments as text. The template can print "v" only after they were
    // parsed, which gives "f:v" and then "[]" for the empty content.
    c.arguments = R"({"arg": "v"})";
    call_msg.tool_calls.push_back(c);
    common_chat_inputs in = inputs_of({msg("user", "u"), call_msg});
    EXPECT_EQ(prompt_of(t, in), "[u]f:v[]");
    EXPECT_TRUE(g_seen.messages.at(1).at("tool_calls").at(0).at("function").at("arguments").is_object());

    common_json bad =
        common_json::parse(R"([{"role": "assistant", "tool_calls": [{"function": {"arguments": "{x"}}]}])");
    try {
        common_chat_parse_tool_call_arguments(bad);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        // rfind at position 0 is a starts-with check. What follows the prefix is the JSON parser's
        // own wording and is not fixed here.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse tool call arguments as JSON: ", 0), 0u) << e.what();
    }
    common_json no_content = common_json::parse(R"([{"role": "assistant", "tool_calls": []}, {"role": "user"}])");
    // Empty content is added where tool_calls exists and content is absent, even if the list of
    // calls is empty. The user message has neither field and stays as it is.
    common_chat_fill_tool_call_content(no_content);
    EXPECT_EQ(no_content.dump(), R"([{"role":"assistant","tool_calls":[],"content":""},{"role":"user"}])");
}

TEST(ChatApply, PureContentAndTheGenerationPrompt) {
    auto t = common_chat_templates_init(nullptr, "chatml");
    common_chat_inputs in = inputs_of({msg("user", "Hi")});
    // no handler and no analysis: the application fails with the stored reason
    t->template_default->analysis.reset();
    // A fixed reason replaces whatever the analysis would have said, so the whole error text can
    // be compared.
    t->template_default->analysis_error = "analysis failed";
    try {
        common_chat_templates_apply(t.get(), in);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_EQ(std::string(e.what()), "Unable to generate parser for this template. Automatic parser generation "
                                         "failed: " +
                                             t->template_default->analysis_error);
    }
    // Neither a handler nor an analysis is present at this point, so success shows that forced
    // pure content depends on neither of them.
    in.force_pure_content = true;
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    const common_chat_params p = common_chat_templates_apply(t.get(), in);
    EXPECT_EQ(log.count("Forcing pure content template, will not render reasoning or tools separately."), 1u);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_EQ(p.prompt.str(), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(p.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_TRUE(p.grammar.empty());
    EXPECT_TRUE(p.grammar_triggers.empty());
    common_chat_parser_params pp;
    pp.format = p.format;
    // The parser is given the format and the generation prompt that the application returned,
    // while the text to parse holds just the reply. Its leading space is dropped from the content.
    pp.generation_prompt = common_token_text(p.generation_prompt);
    EXPECT_EQ(common_chat_peg_parse(p.parser, common_token_text(" Hello there"), false, pp).content, "Hello there");
}

TEST(ChatApply, GenerationPromptIsTheDifference) {
    const common_chat_template t("{% for m in messages %}<{{ m.content }}>{% endfor %}"
                                 "{% if add_generation_prompt %}<|go|>\n{% endif %}",
                                 "", "");
    common_chat_render_params p;
    p.messages = common_json::parse(R"([{"role": "user", "content": "a"}])");
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    // The result is what the render gains when the generation prompt is switched on: "<a><|go|>\n"
    // against "<a>" leaves "<|go|>\n". The continuation mode set above does not suppress it.
    EXPECT_EQ(common_chat_template_generation_prompt(t, p), "<|go|>\n");
    const common_json other = common_json::parse(R"([{"role": "user", "content": "zz"}])");
    // Messages passed as an argument take the place of those in the params, so "zz" is shown and
    // "a" is not. The params themselves are not changed.
    EXPECT_EQ(common_chat_template_render(t, p, &other, nullptr, nullptr).str(), "<zz>");
}

TEST(ChatApply, PromptPartsReplaceLast) {
    common_chat_prompt_parts parts;
    parts.append("a<x>b<x>c", false);
    parts.append("<x>", true);
    // The search runs from the end but skips request text. The last segment is an input, so the
    // second "<x>" of the first segment is the one replaced.
    parts.replace_last("<x>", "[y]");
    EXPECT_EQ(parts.parts[0].text, "a<x>b[y]c");
    EXPECT_EQ(parts.parts[1].text, "<x>");
    parts.replace_last("", "!");   // the end of the last template segment, inputs after it or not
    EXPECT_EQ(parts.str(), "a<x>b[y]c!<x>");
    parts.append("tail", false);
    parts.replace_last("<x>", "1");   // passes over a template segment without it
    EXPECT_EQ(parts.parts[0].text, "a1b[y]c!");
    // A text found in no template segment leaves everything unchanged; there is no error to rely
    // on.
    parts.replace_last("none", "2");
    EXPECT_EQ(parts.str(), "a1b[y]c!<x>tail");
    EXPECT_EQ(common_chat_prompt_parts().str(), "");
}

TEST(ChatApplyLegacy, BuiltInTemplates) {
    auto t = common_chat_templates_init(nullptr, "chatml");
    common_chat_inputs in = inputs_of({msg("user", "a")});
    // Turns off Jinja. The source is then taken as the name of a built-in template, which is why
    // "chatml" works here.
    in.use_jinja = false;
    // the first buffer (n + n / 4 bytes) is far too small for this output
    const common_chat_params p = common_chat_templates_apply(t.get(), in);
    EXPECT_EQ(p.prompt.str(), "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n");
    // This path returns one finished string, so message text and template text are no longer told
    // apart and the single part counts as template text.
    ASSERT_EQ(p.prompt.parts.size(), 1u);
    EXPECT_FALSE(p.prompt.parts[0].is_input);
    EXPECT_EQ(p.format, COMMON_CHAT_FORMAT_CONTENT_ONLY);

    // text parts are joined by line feeds, other parts dropped with a warning
    common_chat_message parts = msg("user", "");
    // The media marker's text is kept like ordinary text. The dropped part leaves no empty line
    // behind: the result is "x\n<m>", with one line feed for the two parts that remain.
    parts.content_parts = {{"text", "x", ""}, {"tool_reference", "", "t"}, {"media_marker", "<m>", ""}};
    in.messages = {parts};
    in.add_generation_prompt = false;
    {
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        EXPECT_EQ(common_chat_templates_apply(t.get(), in).prompt.str(), "<|im_start|>user\nx\n<m><|im_end|>\n");
        EXPECT_EQ(log.count("Ignoring non-text content part: tool_reference\n"), 1u);
    }

    in.grammar = "root ::= \"g\"";
    EXPECT_EQ(common_chat_templates_apply(t.get(), in).grammar, "root ::= \"g\"");
    in.json_schema = R"({"type": "boolean"})";
    EXPECT_NE(common_chat_templates_apply(t.get(), in).grammar.find("root ::= "), std::string::npos);

    // The request still has Jinja switched off, and a source that matches no built-in template
    // cannot be rendered on that path.
    auto unknown = common_chat_templates_init(nullptr, "no built-in template is called this");
    try {
        common_chat_templates_apply(unknown.get(), in);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "this custom template is not supported, try using --jinja");
    }
}

TEST(ChatTemplateChecks, VerifyOnBothPaths) {
    tarn_test::common_log_file log(LOG_LEVEL_ERROR);
    EXPECT_TRUE(common_chat_verify_template("{{ messages[0].content }}", true));
    // An if tag without a condition is a syntax error, so this is refused before there is anything
    // to render.
    EXPECT_FALSE(common_chat_verify_template("{% if %}", true));
    EXPECT_TRUE(common_chat_verify_template("chatml", false));
    // The very source that passes with Jinja fails here, because this path recognizes known
    // templates and does not evaluate expressions.
    EXPECT_FALSE(common_chat_verify_template("{{ messages[0].content }}", false));
    EXPECT_EQ(log.count("common_chat_verify_template: failed to apply template: "), 1u);
}

TEST(ChatTemplateChecks, TestApplyAndExamplePrompt) {
    auto t = recording(PLAIN);
    EXPECT_TRUE(common_chat_templates_test_apply(t.get()));
    // Has to be read before the example prompt below runs, since that application overwrites
    // g_seen.
    EXPECT_EQ(g_seen.reasoning_format, COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_EQ(common_chat_example_prompt(t.get(), true, {}),
              "[system]You are a helpful assistant[user]Hello[assistant]Hi there[user]How are you?[gen]");
    // The same example conversation goes through the path without Jinja, so the two results differ
    // in the turn markers and not in the messages.
    auto chatml = common_chat_templates_init(nullptr, "chatml");
    EXPECT_EQ(common_chat_example_prompt(chatml.get(), false, {}),
              "<|im_start|>system\nYou are a helpful assistant<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n"
              "<|im_start|>assistant\nHi there<|im_end|>\n<|im_start|>user\nHow are you?<|im_end|>\n"
              "<|im_start|>assistant\n");
}
