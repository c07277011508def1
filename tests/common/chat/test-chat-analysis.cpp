// The template analysis on hand-written templates: every record field for reasoning, content and
// tool-call layouts, the collected preserved tokens, the debug printout and its threshold, and
// templates whose probes throw or whose tool calls cannot be read.
#include "chat-analysis-templates.h"
#include "chat/chat-auto-parser.h"
#include "chat/chat-templates.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace autoparser;
using namespace chat_analysis_templates;

namespace {

// What every analysed ChatML template here has; a row lists only what differs.
std::map<std::string, std::string> chatml_defaults() {
    ::autoparser::autoparser initial;
    // Set by hand so that the baseline does not depend on what a fresh record holds; rows with
    // tool calls turn it on again through tool_call_markers.
    initial.caps.supports_tool_calls = false;
    std::map<std::string, std::string> out = record_fields(initial);
    out["user_msg_start"] = "<|im_start|>user";
    out["assistant_msg_start"] = "<|im_start|>assistant";
    out["analysis_done"] = "true";
    return out;
}

// For each shared fixture template by name, the fields that differ from chatml_defaults().
std::map<std::string, std::map<std::string, std::string>> expected_fields() {
    // Shared by the rows with tool calls. A row whose layout differs, such as a newline after the
    // opening tag, overrides the marker again.
    const std::map<std::string, std::string> tool_call_markers = {
        {"supports_tool_calls", "true"},
        {"per_call_start", "<tool_call>"},
        {"per_call_end", "</tool_call>"},
    };
    // Takes the base by value, so the shared maps stay unchanged and calls can be nested. Later
    // entries win: json_call brings per_call_start "<tool_call>", and a row may replace it with
    // "<tool_call>\n" or clear it with "".
    auto with = [](std::map<std::string, std::string> base, const std::map<std::string, std::string> & more) {
        for (const auto & [k, v] : more) {
            base[k] = v;
        }
        return base;
    };
    // List fields are compared as one string joined with "|", here and in preserved_tokens.
    const auto json_call =
        with(tool_call_markers, {{"tool_mode", "JSON_NATIVE"}, {"parameter_order", "name|arguments"}});
    // An empty row means that nothing beyond the ChatML defaults is found. Markers keep their
    // whitespace, while preserved tokens are trimmed and listed once: in the <function=...> row
    // both ">\n" suffixes give a single ">" in the token list.
    return {
        {"chatml with think tags and JSON calls in <tool_call>",
         with(json_call, {{"reasoning_mode", "TAG_BASED"},
                          {"reasoning_start", "<think>\n"},
                          {"reasoning_end", "\n</think>\n\n"},
                          {"per_call_start", "<tool_call>\n"},
                          {"preserved_tokens", "<think>|</think>|<tool_call>|</tool_call>"}})},
        {"reasoning only beside tool calls",
         with(json_call, {{"reasoning_mode", "TOOLS_ONLY"},
                          {"reasoning_start", "<think>"},
                          {"reasoning_end", "</think>\n"},
                          {"preserved_tokens", "<think>|</think>|<tool_call>|</tool_call>"}})},
        {"<think> appended when thinking is on",
         {{"reasoning_mode", "TAG_BASED"}, {"reasoning_start", "<think>"}, {"preserved_tokens", "<think>"}}},
        {"<think> and a newline appended when thinking is on", {}},
        {"</think> appended when thinking is off",
         {{"reasoning_mode", "TAG_BASED"},
          {"reasoning_start", "<think>"},
          {"reasoning_end", "</think>"},
          {"preserved_tokens", "<think>|</think>"}}},
        {"content in <response>",
         with(json_call, {{"content_mode", "ALWAYS_WRAPPED"},
                          {"content_start", "<response>"},
                          {"content_end", "</response>"},
                          {"assistant_msg_start", "<|im_start|>assistant\n<response>"},
                          {"preserved_tokens", "<response>|</response>|<tool_call>|</tool_call>"}})},
        {"JSON calls in <tool_call> inside an outer section",
         with(json_call, {{"per_call_start", "<tool_call>\n"},
                          {"tool_section_start", "<tool_calls>"},
                          {"tool_section_end", "</tool_calls>"},
                          {"preserved_tokens", "<tool_calls>|</tool_calls>|<tool_call>|</tool_call>"}})},
        {"bare JSON calls in an array",
         with(json_call, {{"per_call_start", ""}, {"per_call_end", ""}, {"calls_in_array", "true"}})},
        {"function name as key", with(tool_call_markers, {{"tool_mode", "JSON_NATIVE"},
                                                          {"fun_name_is_key", "true"},
                                                          {"name_field", ""},
                                                          {"args_field", ""},
                                                          {"preserved_tokens", "<tool_call>|</tool_call>"}})},
        {"JSON call with its id first", with(json_call, {{"id_field", "id"},
                                                         {"parameter_order", "id|name|arguments"},
                                                         {"preserved_tokens", "<tool_call>|</tool_call>"}})},
        {"tagged <function=...><parameter=...> calls",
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
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"func_name_suffix", "\n"},
                                  {"call_id_pos", "PRE_FUNC_NAME"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|</tool_call>|<id>|</id>"}})},
        {"call id between name and arguments",
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"call_id_pos", "BETWEEN_FUNC_AND_ARGS"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|</tool_call>|<id>|</id>"}})},
        {"call id after the arguments",
         with(tool_call_markers, {{"tool_mode", "TAG_WITH_JSON"},
                                  {"func_name_suffix", "\n"},
                                  {"call_id_pos", "POST_ARGS"},
                                  {"call_id_prefix", "<id>"},
                                  {"call_id_suffix", "</id>"},
                                  {"preserved_tokens", "<tool_call>|</tool_call>|<id>|</id>"}})},
        {"no tool calls", {}},
    };
}

// Writes a newline as backslash and n, so that a marker with line breaks stays on one line in a
// failure message. Both sides of the comparison go through it.
std::string show(const std::string & text) {
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

}   // namespace

TEST(ChatAnalysis, RecordFieldsOfEachLayout) {
    const auto expectations = expected_fields();
    const std::vector<fixture> templates = fixtures();
    // Together with the count check in the loop this ties the two lists to each other: a fixture
    // without a row fails there, a row without a fixture fails here.
    EXPECT_EQ(expectations.size(), templates.size());
    for (const auto & c : templates) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(expectations.count(c.name), 1u);
        // The constructor runs the analysis, so the result can be read right after it.
        const common_chat_template tmpl(c.source, "", "");
        // A template taken by a specialised handler has no analysis, so this must hold before the
        // record is looked at. The next assertion stops the test before a null analysis is
        // dereferenced.
        ASSERT_EQ(tmpl.format_handler, nullptr);
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        EXPECT_EQ(tmpl.analysis_error, "");
        std::map<std::string, std::string> expected = chatml_defaults();
        for (const auto & [k, v] : expectations.at(c.name)) {
            // Without this check a misspelt field name in a row would be added to the map by
            // operator[] and never compared, since the loop below walks the record's own fields.
            ASSERT_TRUE(expected.count(k)) << k;
            expected[k] = v;
        }
        // Goes over the fields of the record and not over the row, so a field that the row leaves
        // out is still held to its default.
        for (const auto & [k, v] : record_fields(*tmpl.analysis)) {
            EXPECT_EQ(show(v), show(expected.at(k))) << k;
        }
    }
}

TEST(ChatAnalysis, PreservedTokensAreTrimmedAndUnique) {
    ::autoparser::autoparser r;
    // " <a>\n" trims to "<a>" and is a duplicate, and "\t \n" trims to nothing and is dropped like
    // "". What remains keeps the order of first insertion.
    for (const char * marker : {"<a>", " <a>\n", "\t \n", "", "<b>", "<a>"}) {
        add_preserved_token(r, marker);
    }
    EXPECT_EQ(r.preserved_tokens, (std::vector<std::string>{"<a>", "<b>"}));
}

TEST(ChatAnalysis, PrintoutAndItsThreshold) {
    const std::string with_tools = chatml(CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>"));
    {
        // The log has to exist before the template, because the printout is written while the
        // template is constructed. At 4 it stays silent, at 5 it appears.
        tarn_test::common_log_file log(4);
        const common_chat_template tmpl(with_tools, "", "");
        ASSERT_NE(tmpl.analysis, nullptr);
        EXPECT_EQ(log.text(), "");
    }
    {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(with_tools, "", "");
        const std::string text = log.text();
        // The colour codes are part of the searched text, so a change of style fails here as well
        // as a change of wording.
        EXPECT_EQ(log.count("\33[1m\33[38;5;126m=== Starting differential analysis ===\n\33[0m"), 1u);
        EXPECT_EQ(log.count("\33[1m\33[38;5;214mPhase 3: Tool call analysis\n\33[0m"), 1u);
        EXPECT_EQ(log.count("\n--- Tool Call Structure ---\ntool_mode: JSON_NATIVE\nsupports_tools: false\n"
                            "supports_parallel_calls: true\n"),
                  1u)
            << text;
        // The printout joins the order with ", ", unlike the "|" used in the record fields.
        EXPECT_EQ(log.count("parameter_order: 'name, arguments'\n"), 1u);
        EXPECT_EQ(log.count("\33[1m\33[38;5;126m=== Differential analysis complete ===\n\33[0m"), 1u);
        // If the first heading were missing, find would return npos, the largest value, and the
        // comparison would fail. The second text is known to be present from the count above.
        EXPECT_LT(text.find("--- Reasoning & Content Structure ---"), text.find("parameter_order"));
    }
    {
        // without tool-call support the tool steps do not run and the mode prints as NONE
        tarn_test::common_log_file log(5);
        // The same ChatML content as above but without each_call, so capability probing finds no
        // tool calls.
        const common_chat_template tmpl(chatml(CONTENT), "", "");
        ASSERT_FALSE(tmpl.caps().supports_tool_calls);
        EXPECT_EQ(log.count("Phase 3"), 0u);
        EXPECT_EQ(log.count("tool_mode: NONE\n"), 1u);
        EXPECT_EQ(log.count("parameter_order: ''\n"), 1u);
    }
}

TEST(ChatAnalysis, TemplatesWhoseProbesThrow) {
    // Fails whatever the input is, so neither capability probing nor analysis gets any output to
    // compare.
    const std::string throws_always = "{{ raise_exception('no rendering') }}";
    // capability probing offers one tool, the analysis two: only the analysis' tool probes throw
    const std::string throws_on_tools = "{% if tools is defined and tools | length > 1 %}"
                                        "{{ raise_exception('too many tools') }}{% endif %}" +
                                        chatml(CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>"));
    // runs out of the probe budget on every rendering
    const std::string runaway = "{% for i in range(1000) %}{% for j in range(1000) %}{% endfor %}{% endfor %}";

    // The runaway source asks for 1000 * 1000 = 1,000,000 inner passes. Both sources must end in
    // the same way: a failed rendering is logged and skipped, and construction still yields a
    // record.
    for (const std::string & source : {throws_always, runaway}) {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(source, "", "");
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        // With no output to compare, the record keeps its initial values apart from the two fields
        // set below. The ChatML defaults would be wrong here, as even the message start markers
        // stay undetected.
        std::map<std::string, std::string> expected = record_fields(::autoparser::autoparser());
        expected["supports_tool_calls"] = "false";
        expected["analysis_done"] = "true";
        EXPECT_EQ(record_fields(*tmpl.analysis), expected);
        // These steps give up after a failed rendering and say so once each. The general message
        // below is only given a lower bound, so the test does not fix the number of renderings
        // tried.
        EXPECT_EQ(log.count("compare_reasoning_presence: Template application failed, skipping reasoning detection"),
                  1u);
        EXPECT_EQ(log.count("detect_user_start_marker: Template application failed for reserve variant, aborting"), 1u);
        EXPECT_GE(log.count("Template application failed: "), 1u);
    }

    tarn_test::common_log_file log(5);
    const common_chat_template tmpl(throws_on_tools, "", "");
    // With one tool the condition 1 > 1 is false and the template renders, so the capability is
    // found. The analysis passes two, 2 > 1 holds and the rendering throws.
    ASSERT_TRUE(tmpl.caps().supports_tool_calls);
    ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
    // Probes without tools still render, so the user and assistant markers are found as usual.
    // Only the capability differs from the defaults; the tool markers stay unset.
    std::map<std::string, std::string> expected = chatml_defaults();
    expected["supports_tool_calls"] = "true";
    EXPECT_EQ(record_fields(*tmpl.analysis), expected);
    // Three separate steps probe with tools. Each one fails by itself and logs once, which shows
    // that one failure does not end the steps after it.
    EXPECT_EQ(log.count("compare_reasoning_scope: Template application failed"), 1u);
    EXPECT_EQ(log.count("analyze_content: Template application failed"), 1u);
    EXPECT_EQ(log.count("analyze_tool_calls: Template application failed"), 1u);
    // Once the tool-call probe has failed, the later tool phase is not entered.
    EXPECT_EQ(log.count("Phase 3a"), 0u);
}

TEST(ChatAnalysis, UnreadableJsonCallsLeaveToolCallsOff) {
    const std::vector<std::string> sources = {
        // the name is a JSON string after ":" but the call holds no "{"
        chatml(THINK + CONTENT +
               each_call("<tool_call>name: \"{{ tc.function.name }}\"{% for k, v in tc.function.arguments.items() %} "
                         "{{ k }}={{ v }}{% endfor %}</tool_call>")),
        // the closing brace of the call is missing
        chatml(THINK + CONTENT +
               each_call("<tool_call>{\"name\": \"{{ tc.function.name }}\", \"arguments\": " + ARGS + "</tool_call>")),
    };
    // Both sources do render; it is reading the call that fails. In the first there is no object
    // to parse, in the second the outer "{" is still open when </tool_call> comes.
    for (const auto & source : sources) {
        tarn_test::common_log_file log(5);
        const common_chat_template tmpl(source, "", "");
        ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
        // The failure stays inside the tool step: it is logged, but it is not reported as an error
        // of the whole analysis, which still counts as done.
        EXPECT_EQ(tmpl.analysis_error, "");
        const auto & r = *tmpl.analysis;
        EXPECT_TRUE(r.analysis_done);
        // Nothing half-read may remain. The output does contain <tool_call>, yet the start marker
        // is empty and the mode is NONE.
        EXPECT_EQ(r.tools.format.tool_mode, tool_mode_kind::NONE);
        EXPECT_EQ(r.tools.format.per_call_start, "");
        // Both sources include THINK so that this can be checked: reasoning and message markers
        // survive the failed tool step.
        EXPECT_EQ(r.reasoning.reasoning_mode, reasoning_mode_kind::TAG_BASED);
        EXPECT_EQ(r.reasoning.reasoning_end, "\n</think>\n\n");
        EXPECT_EQ(r.user_msg_start, "<|im_start|>user");
        EXPECT_EQ(log.count("analyze_tools: Tool call analysis failed ("), 1u) << log.text();
    }
}

TEST(ChatAnalysis, SpecializedTemplatesAreNotAnalysed) {
    // This text is claimed by a specialised handler, so no analysis is made. The empty
    // analysis_error tells this null analysis apart from one that failed.
    const common_chat_template tmpl("List of tools: [ {{ messages }}", "", "");
    ASSERT_NE(tmpl.format_handler, nullptr);
    EXPECT_EQ(tmpl.analysis, nullptr);
    EXPECT_EQ(tmpl.analysis_error, "");
}
