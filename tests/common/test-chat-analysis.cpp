// The template analysis on hand-written templates: every record field for reasoning, content and
// tool-call layouts, the collected preserved tokens, the debug printout and its threshold, and
// templates whose probes throw or whose tool calls cannot be read.
#include "chat-auto-parser.h"
#include "chat-templates.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace autoparser;

namespace {

// A ChatML conversation whose assistant turns are `assistant_body` (a message is `m`) and whose
// generation prompt ends with `generation_extra`.
std::string chatml(const std::string & assistant_body, const std::string & generation_extra = "") {
    // The body is pasted into the assistant branch of the message loop, so it can use `m` and,
    // inside its own loop, the calls in `m.tool_calls`. `generation_extra` lies within the
    // add_generation_prompt condition and therefore never appears in a finished conversation. A
    // user message "hi" renders as the header line, "hi" and the end marker, followed by a line
    // break.
    return "{% for m in messages %}{% if m.role == 'assistant' %}<|im_start|>assistant\n" + assistant_body +
           "<|im_end|>\n{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}{% endfor %}"
           "{% if add_generation_prompt %}<|im_start|>assistant\n" +
           generation_extra + "{% endif %}";
}

// A message with missing or empty reasoning renders nothing here, not even the tags. The line
// breaks belong to the markers, so the rows that use this expect "<think>\n" and "\n</think>\n\n"
// rather than the bare tags.
const std::string THINK = "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}";
// The condition keeps a message without content, such as one that only carries tool calls, from
// adding text of its own.
const std::string CONTENT = "{% if m.content %}{{ m.content }}{% endif %}";
// The name is quoted by the template itself while the arguments go through tojson. A call of f
// with the object a=1 gives {"name": "f", "arguments": {"a": 1}}.
const std::string JSON_CALL =
    "{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}";
// The arguments object alone, for layouts that put their own text around it in place of the name
// and arguments keys.
const std::string ARGS = "{{ tc.function.arguments | tojson }}";

// `body` once per tool call (a call is `tc`).
std::string each_call(const std::string & body) {
    // Nothing is written between two calls, so they stand back to back. Cases that need a
    // separator, an array or an outer section write their own loop instead.
    return "{% if m.tool_calls %}{% for tc in m.tool_calls %}" + body + "{% endfor %}{% endif %}";
}

// The separator goes before each item but the first: {"a", "b"} with "|" gives "a|b", and an empty
// list gives "".
std::string join(const std::vector<std::string> & items, const char * sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? sep : "") + items[i];
    }
    return out;
}

// Every field of the record by name (lists joined with "|").
std::map<std::string, std::string> fields(const autoparser::autoparser & r) {
    const auto & f = r.tools.format;
    const auto & fn = r.tools.function;
    const auto & a = r.tools.arguments;
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    // Flags, modes and lists all become strings, so two records can be compared as maps and a
    // mismatch can be reported by field name. The tests that compare maps see only what is listed
    // here, so a new record field needs an entry to be covered.
    return {
        {"supports_tool_calls", flag(r.caps.supports_tool_calls)},
        {"user_msg_start", r.user_msg_start},
        {"assistant_msg_start", r.assistant_msg_start},
        {"reasoning_mode", reasoning_mode_name(r.reasoning.reasoning_mode)},
        {"reasoning_start", r.reasoning.reasoning_start},
        {"reasoning_end", r.reasoning.reasoning_end},
        {"content_mode", content_mode_name(r.content.content_mode)},
        {"content_start", r.content.content_start},
        {"content_end", r.content.content_end},
        {"tool_mode", tool_mode_name(f.tool_mode)},
        {"tool_section_start", f.tool_section_start},
        {"tool_section_end", f.tool_section_end},
        {"per_call_start", f.per_call_start},
        {"per_call_end", f.per_call_end},
        {"fun_name_is_key", flag(f.fun_name_is_key)},
        {"calls_in_array", flag(f.calls_in_array)},
        {"accepts_type_function", flag(f.accepts_type_function)},
        {"function_wrapper_key", f.function_wrapper_key},
        {"name_field", f.name_field},
        {"args_field", f.args_field},
        {"id_field", f.id_field},
        {"gen_id_field", f.gen_id_field},
        {"parameter_order", join(f.parameter_order, "|")},
        {"func_name_prefix", fn.func_name_prefix},
        {"func_name_suffix", fn.func_name_suffix},
        {"func_args_separator", fn.func_args_separator},
        {"func_close", fn.func_close},
        {"args_start", a.args_start},
        {"args_end", a.args_end},
        {"arg_name_prefix", a.arg_name_prefix},
        {"arg_name_suffix", a.arg_name_suffix},
        {"arg_value_prefix", a.arg_value_prefix},
        {"arg_value_suffix", a.arg_value_suffix},
        {"arg_separator", a.arg_separator},
        {"per_call_end_after_space", flag(a.per_call_end_after_space)},
        {"call_id_pos", call_id_position_name(r.tools.call_id_pos)},
        {"call_id_prefix", r.tools.call_id_prefix},
        {"call_id_suffix", r.tools.call_id_suffix},
        {"analysis_done", flag(r.analysis_done)},
        {"preserved_tokens", join(r.preserved_tokens, "|")},
        {"additional_stops", join(r.additional_stops, "|")},
    };
}

// What every analysed ChatML template here has; a row lists only what differs.
std::map<std::string, std::string> chatml_defaults() {
    // Taking the remaining values from a default record means that a field the analysis should
    // leave alone is checked against its own initial value.
    autoparser::autoparser initial;
    // Set explicitly, so each row whose template renders tool calls has to state "true" itself.
    initial.caps.supports_tool_calls = false;
    std::map<std::string, std::string> out = fields(initial);
    // Both markers are the turn headers written by chatml() without the line break that follows. A
    // row overrides assistant_msg_start when its wrapper text directly follows the header, as the
    // <response> row does.
    out["user_msg_start"] = "<|im_start|>user";
    out["assistant_msg_start"] = "<|im_start|>assistant";
    out["analysis_done"] = "true";
    return out;
}

// One row of the table: the name is shown when a check fails, and the source is the complete
// template text.
struct analysis_case {
    const char * name;
    std::string source;
    std::map<std::string, std::string> expected;   // fields that differ from chatml_defaults()
};

// The arguments object as rendered by tojson, with its spaces after colons and commas. The row
// with the id after the arguments expects it, after a line break, as the text between the function
// name and <id>, so a change in key order or spacing would break that row.
const std::string JSON_ARGS = "{\"AA_ARG_FST_AA\": \"XXXX\", \"BB_ARG_SND_BB\": \"YYYY\"}";

// Rows are built from shared bases: the <tool_call> markers, then the same with JSON mode, then
// the row's own differences. The test lays the result over chatml_defaults(), so the most specific
// value wins.
std::vector<analysis_case> analysis_cases() {
    const std::map<std::string, std::string> tool_call_markers = {
        {"supports_tool_calls", "true"},
        {"per_call_start", "<tool_call>"},
        {"per_call_end", "</tool_call>"},
    };
    // The base is taken by value, so the shared maps stay unchanged from row to row. An empty
    // value is an override too: with(json_call, {{"per_call_start", ""}}) expects an empty start
    // but still "</tool_call>" as the end, whereas a key left out keeps the base value.
    auto with = [](std::map<std::string, std::string> base, const std::map<std::string, std::string> & more) {
        for (const auto & [k, v] : more) {
            // Assignment through the index replaces an existing entry; insert() would keep the
            // base value and lose the override.
            base[k] = v;
        }
        return base;
    };
    // The order follows the keys in JSON_CALL, joined with "|" as fields() does it. The row that
    // renders the id first replaces it with "id|name|arguments".
    const auto json_call =
        with(tool_call_markers, {{"tool_mode", "JSON_NATIVE"}, {"parameter_order", "name|arguments"}});
    // An empty map expects exactly the defaults, as for "<think>\n" added to the generation
    // prompt, where no reasoning is expected although the bare tag in the row before it is
    // recognised. Markers keep their white space while preserved tokens lose it at both ends:
    // "<tool_call>\n" is listed as "<tool_call>". In the outer section row the per-call tags count
    // as part of the section, so the start is "<tool_calls>\n<tool_call>\n" and both per-call
    // markers are empty.
    return {
        {"chatml with think tags and JSON calls in <tool_call>",
         chatml(THINK + CONTENT + each_call("<tool_call>\n" + JSON_CALL + "\n</tool_call>"),
                "{% if not enable_thinking %}<think>\n\n</think>\n\n{% endif %}"),
         with(json_call, {{"reasoning_mode", "TAG_BASED"},
                          {"reasoning_start", "<think>\n"},
                          {"reasoning_end", "\n</think>\n\n"},
                          {"per_call_start", "<tool_call>\n"},
                          {"preserved_tokens", "<think>|</think>|<tool_call>|</tool_call>"}})},
        {"reasoning only beside tool calls",
         chatml("{% if m.tool_calls and m.reasoning_content %}<think>{{ m.reasoning_content }}</think>\n{% endif %}" +
                CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>")),
         with(json_call, {{"reasoning_mode", "TOOLS_ONLY"},
                          {"reasoning_start", "<think>"},
                          {"reasoning_end", "</think>\n"},
                          {"preserved_tokens", "<think>|</think>|<tool_call>|</tool_call>"}})},
        {"<think> appended when thinking is on",
         chatml(CONTENT, "{% if enable_thinking %}<think>{% endif %}"),
         {{"reasoning_mode", "TAG_BASED"}, {"reasoning_start", "<think>"}, {"preserved_tokens", "<think>"}}},
        {"<think> and a newline appended when thinking is on",
         chatml(CONTENT, "{% if enable_thinking %}<think>\n{% endif %}"),
         {}},
        {"</think> appended when thinking is off",
         chatml(CONTENT, "<think>\n{% if not enable_thinking %}</think>{% endif %}"),
         {{"reasoning_mode", "TAG_BASED"},
          {"reasoning_start", "<think>"},
          {"reasoning_end", "</think>"},
          {"preserved_tokens", "<think>|</think>"}}},
        {"content in <response>",
         chatml("{% if m.content %}<response>{{ m.content }}</response>{% endif %}" +
                each_call("<tool_call>" + JSON_CALL + "</tool_call>")),
         with(json_call, {{"content_mode", "ALWAYS_WRAPPED"},
                          {"content_start", "<response>"},
                          {"content_end", "</response>"},
                          {"assistant_msg_start", "<|im_start|>assistant\n<response>"},
                          {"preserved_tokens", "<response>|</response>|<tool_call>|</tool_call>"}})},
        {"JSON calls in <tool_call> inside an outer section",
         chatml(CONTENT + "{% if m.tool_calls %}<tool_calls>\n{% for tc in m.tool_calls %}<tool_call>\n" + JSON_CALL +
                "\n</tool_call>\n{% endfor %}</tool_calls>{% endif %}"),
         with(json_call, {{"per_call_start", ""},
                          {"per_call_end", ""},
                          {"tool_section_start", "<tool_calls>\n<tool_call>\n"},
                          {"tool_section_end", "</tool_call>\n</tool_calls>"},
                          {"preserved_tokens", "<tool_calls>\n<tool_call>|</tool_call>\n</tool_calls>"}})},
        {"bare JSON calls in an array",
         chatml(CONTENT + "{% if m.tool_calls %}[{% for tc in m.tool_calls %}{% if not loop.first %}, {% endif %}" +
                JSON_CALL + "{% endfor %}]{% endif %}"),
         with(json_call, {{"per_call_start", ""}, {"per_call_end", ""}, {"calls_in_array", "true"}})},
        {"function name as key",
         chatml(CONTENT + each_call("<tool_call>{\"{{ tc.function.name }}\": " + ARGS + "}</tool_call>")),
         with(tool_call_markers, {{"tool_mode", "JSON_NATIVE"},
                                  {"fun_name_is_key", "true"},
                                  {"name_field", ""},
                                  {"args_field", ""},
                                  {"preserved_tokens", "<tool_call>|</tool_call>"}})},
        {"JSON call with its id first",
         chatml(CONTENT + each_call("<tool_call>{\"id\": \"{{ tc.id }}\", \"name\": \"{{ tc.function.name }}\", "
                                    "\"arguments\": " +
                                    ARGS + "}</tool_call>")),
         with(json_call, {{"id_field", "id"},
                          {"parameter_order", "id|name|arguments"},
                          {"preserved_tokens", "<tool_call>|</tool_call>"}})},
        // the opening marker is assembled so that no specialized format claims the template
        {"tagged <function=...><parameter=...> calls",
         chatml(CONTENT + each_call("{{ '<tool_' ~ 'call>' }}\n<function={{ tc.function.name }}>\n"
                                    "{% for k, v in tc.function.arguments.items() %}<parameter={{ k }}>\n{{ v }}\n"
                                    "</parameter>\n{% endfor %}</function>\n</tool_call>")),
         with(tool_call_markers,
              {{"tool_mode", "TAG_WITH_TAGGED"},
               {"per_call_start", "<tool_call>\n"},
               {"func_name_prefix", "<function="},
               {"func_name_suffix", ">\n"},
               {"func_close", "</function>\n"},
               {"arg_name_prefix", "<parameter="},
               {"arg_name_suffix", ">\n"},
               {"arg_value_suffix", "\n</parameter>\n"},
               {"preserved_tokens", "<tool_call>|</tool_call>|<function=|>|</function>|<parameter=|</parameter>"}})},
        {"call id before the function name",
         chatml(CONTENT + each_call("<tool_call><id>{{ tc.id }}</id>{{ tc.function.name }}\n" + ARGS + "</tool_call>")),
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"per_call_end", ""},
                                  {"func_name_prefix", "<id>call00001</id>"},
                                  {"func_name_suffix", "\n"},
                                  {"call_id_pos", "PRE_FUNC_NAME"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|<id>call00001</id>|<id>|</id>"}})},
        {"call id between name and arguments",
         chatml(CONTENT + each_call("<tool_call>{{ tc.function.name }}<id>{{ tc.id }}</id>" + ARGS + "</tool_call>")),
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"func_name_suffix", "</id>"},
                                  {"call_id_pos", "BETWEEN_FUNC_AND_ARGS"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|</tool_call>|</id>|<id>"}})},
        {"call id after the arguments",
         chatml(CONTENT + each_call("<tool_call>{{ tc.function.name }}\n" + ARGS + "<id>{{ tc.id }}</id></tool_call>")),
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"func_name_suffix", "\n" + JSON_ARGS},
                                  {"call_id_pos", "POST_ARGS"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|</tool_call>|" + JSON_ARGS + "|<id>|</id>"}})},
        {"no tool calls", chatml(CONTENT), {}},
    };
}

// Line breaks are shown as a backslash and an n, which keeps a failure message on one line and
// makes a marker's trailing break visible. Other characters pass through unchanged.
std::string show(const std::string & text) {
    std::string out;
    for (char c : text) {
        // Both branches build a std::string so that the conditional has a single type.
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

}   // namespace

// An ASSERT that fails ends the whole test and leaves the later rows unchecked, while a failed
// EXPECT lets the remaining fields and rows run.
TEST(ChatAnalysis, RecordFieldsOfEachLayout) {
    for (const auto & c : analysis_cases()) {
        SCOPED_TRACE(c.name);
        // The analysis runs during construction, so its result can be read right away.
        const common_chat_template tmpl(c.source, "", "");
        // A template claimed by a specialized handler gets no analysis, so this is checked first
        // to tell that case from a failed analysis.
        ASSERT_EQ(tmpl.format_handler, nullptr);
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        EXPECT_EQ(tmpl.analysis_error, "");
        // Built anew for each row, so the overrides of one row cannot leak into the next.
        std::map<std::string, std::string> expected = chatml_defaults();
        for (const auto & [k, v] : c.expected) {
            // A misspelled field name would otherwise add an entry that the loop below never looks
            // up, and the row would pass without checking it.
            ASSERT_TRUE(expected.count(k)) << k;
            expected[k] = v;
        }
        for (const auto & [k, v] : fields(*tmpl.analysis)) {
            // at() finds each key because both maps come from fields(). The key is added to the
            // message since the values alone do not tell which field differs.
            EXPECT_EQ(show(v), show(expected.at(k))) << k;
        }
    }
}

// "<a>" and "<b>" are kept in order of first appearance. " <a>\n" trims to a token already
// present, the blank and the empty marker trim to nothing, and the last "<a>" is a repeat, so six
// calls leave two tokens.
TEST(ChatAnalysis, PreservedTokensAreTrimmedAndUnique) {
    autoparser::autoparser r;
    for (const char * marker : {"<a>", " <a>\n", "\t \n", "", "<b>", "<a>"}) {
        add_preserved_token(r, marker);
    }
    // The parentheses keep the commas of the braced list from being read as separators between
    // macro arguments.
    EXPECT_EQ(r.preserved_tokens, (std::vector<std::string>{"<a>", "<b>"}));
}

TEST(ChatAnalysis, PrintoutAndItsThreshold) {
    const std::string with_tools = chatml(CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>"));
    {
        // The log has to exist before the template, because the analysis writes its printout while
        // the template is constructed. The enclosing block ends this log before the next one
        // starts.
        tarn_test::common_log_file log(4);
        const common_chat_template tmpl(with_tools, "", "");
        ASSERT_NE(tmpl.analysis, nullptr);
        // At level 4 the text must be completely empty, so a stray message of another kind fails
        // here too.
        EXPECT_EQ(log.text(), "");
    }
    {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(with_tools, "", "");
        const std::string text = log.text();
        // The colour sequences are part of the searched text, so a heading printed without its
        // colour or printed twice fails.
        EXPECT_EQ(log.count("\33[1m\33[38;5;126m=== Starting differential analysis ===\n\33[0m"), 1u);
        EXPECT_EQ(log.count("\33[1m\33[38;5;214mPhase 3: Tool call analysis\n\33[0m"), 1u);
        // One search text spans several lines, so it matches only if they follow each other
        // directly in this order.
        EXPECT_EQ(log.count("\n--- Tool Call Structure ---\ntool_mode: JSON_NATIVE\nsupports_tools: false\n"
                            "supports_parallel_calls: true\n"),
                  1u)
            << text;
        // The printout joins the list with a comma and a space, unlike the "|" used by fields().
        EXPECT_EQ(log.count("parameter_order: 'name, arguments'\n"), 1u);
        EXPECT_EQ(log.count("\33[1m\33[38;5;126m=== Differential analysis complete ===\n\33[0m"), 1u);
        // find() returns the largest size value when the text is missing, so a missing structure
        // heading fails here. A missing parameter_order would not, but the count above has already
        // checked for it.
        EXPECT_LT(text.find("--- Reasoning & Content Structure ---"), text.find("parameter_order"));
    }
    {
        // without tool-call support the tool steps do not run and the mode prints as NONE
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(chatml(CONTENT), "", "");
        // chatml(CONTENT) never reads the tool calls of a message, which is what leaves the
        // capability off.
        ASSERT_FALSE(tmpl.caps().supports_tool_calls);
        EXPECT_EQ(log.count("Phase 3"), 0u);
        EXPECT_EQ(log.count("tool_mode: NONE\n"), 1u);
        EXPECT_EQ(log.count("parameter_order: ''\n"), 1u);
    }
}

TEST(ChatAnalysis, TemplatesWhoseProbesThrow) {
    // Raises on every rendering, whatever the conversation.
    const std::string throws_always = "{{ raise_exception('no rendering') }}";
    // capability probing offers one tool, the analysis two: only the analysis' tool probes throw
    const std::string throws_on_tools = "{% if tools is defined and tools | length > 1 %}"
                                        "{{ raise_exception('too many tools') }}{% endif %}" +
                                        chatml(CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>"));
    // runs out of the probe budget on every rendering
    const std::string runaway = "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}";

    // The nested loops ask for 1000 x 1000 = 1,000,000 inner passes. An exhausted budget must end
    // like a raised exception: construction succeeds, the failed steps are logged and the record
    // stays at its initial values.
    for (const std::string & source : {throws_always, runaway}) {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(source, "", "");
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        // The base is a default record and not chatml_defaults(), because without any rendering no
        // turn markers can be found.
        std::map<std::string, std::string> expected = fields(autoparser::autoparser());
        expected["supports_tool_calls"] = "false";
        // Set even though the probes failed: it says that the analysis ran to its end, not that it
        // found something.
        expected["analysis_done"] = "true";
        EXPECT_EQ(fields(*tmpl.analysis), expected);
        EXPECT_EQ(log.count("compare_reasoning_presence: Template application failed, skipping reasoning detection"),
                  1u);
        EXPECT_EQ(log.count("detect_user_start_marker: Template application failed for reserve variant, aborting"), 1u);
        // Only a lower bound, since this message can come once per failed rendering and the number
        // of probes is not fixed here.
        EXPECT_GE(log.count("Template application failed: "), 1u);
    }

    // A new log, so the counts below cover this template alone and not the two above.
    tarn_test::common_log_file log(5);
    const common_chat_template tmpl(throws_on_tools, "", "");
    // With one tool the condition 1 > 1 is false and the template renders, so the capability is
    // found. With two tools, 2 > 1 raises. Without the capability the tool steps would not run and
    // there would be no failure to check.
    ASSERT_TRUE(tmpl.caps().supports_tool_calls);
    ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
    // Probes without tools still render, so the turn markers are found as usual and the ChatML
    // defaults apply, unlike in the loop above.
    std::map<std::string, std::string> expected = chatml_defaults();
    expected["supports_tool_calls"] = "true";
    EXPECT_EQ(fields(*tmpl.analysis), expected);
    // Each step that needs a rendering with tools gives up separately and logs it once, without
    // stopping the others.
    EXPECT_EQ(log.count("compare_reasoning_scope: Template application failed"), 1u);
    EXPECT_EQ(log.count("analyze_content: Template application failed"), 1u);
    EXPECT_EQ(log.count("analyze_tool_calls: Template application failed"), 1u);
    // The tool step stops at its failed rendering and does not reach its first sub-phase.
    EXPECT_EQ(log.count("Phase 3a"), 0u);
}

TEST(ChatAnalysis, UnreadableJsonCallsLeaveToolCallsOff) {
    // For f with a=1 the first template renders name: "f" a=1 between the tags. The second renders
    // {"name": "f", "arguments": {"a": 1}, with two opening braces and one closing. THINK comes
    // first in both, so there is reasoning to be found despite the unreadable calls.
    const std::vector<std::string> sources = {
        // the name is a JSON string after ":" but the call holds no "{"
        chatml(THINK + CONTENT +
               each_call("<tool_call>name: \"{{ tc.function.name }}\"{% for k, v in tc.function.arguments.items() %} "
                         "{{ k }}={{ v }}{% endfor %}</tool_call>")),
        // the closing brace of the call is missing
        chatml(THINK + CONTENT +
               each_call("<tool_call>{\"name\": \"{{ tc.function.name }}\", \"arguments\": " + ARGS + "</tool_call>")),
    };
    for (const auto & source : sources) {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(source, "", "");
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        // A failed tool step is dealt with inside the analysis and only logged, so it does not
        // show up as an error of the template.
        EXPECT_EQ(tmpl.analysis_error, "");
        const auto & r = *tmpl.analysis;
        EXPECT_TRUE(r.analysis_done);
        // The start marker is empty although both templates write <tool_call>: a failed tool step
        // must not leave half of its findings in the record.
        EXPECT_EQ(r.tools.format.tool_mode, tool_mode_kind::NONE);
        EXPECT_EQ(r.tools.format.per_call_start, "");
        // Results from outside the tool step survive its failure, including the exact white space
        // of the reasoning end marker.
        EXPECT_EQ(r.reasoning.reasoning_mode, reasoning_mode_kind::TAG_BASED);
        EXPECT_EQ(r.reasoning.reasoning_end, "\n</think>\n\n");
        EXPECT_EQ(r.user_msg_start, "<|im_start|>user");
        // The text stops at the opening parenthesis, so the reason that follows can differ between
        // the two templates.
        EXPECT_EQ(log.count("analyze_tools: Tool call analysis failed ("), 1u) << log.text();
    }
}

TEST(ChatAnalysis, SpecializedTemplatesAreNotAnalysed) {
    // The literal text is enough for a specialized handler to claim the template, although it
    // holds no complete conversation layout.
    const common_chat_template tmpl("List of tools: [ {{ messages }}", "", "");
    ASSERT_NE(tmpl.format_handler, nullptr);
    // Together with the empty error this shows that a null analysis can mean it was skipped, not
    // that it failed. Code that reads the analysis has to allow for null.
    EXPECT_EQ(tmpl.analysis, nullptr);
    EXPECT_EQ(tmpl.analysis_error, "");
}
