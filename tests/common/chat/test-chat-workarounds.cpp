// The template workarounds: which source substrings select each entry, the fields each one
// changes, entries that overwrite earlier ones, and their log lines above the debug threshold.
#include "chat-analysis-templates.h"
#include "chat/chat-auto-parser.h"
#include "chat/chat-templates.h"
#include "chat/chat-workarounds.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace autoparser;

namespace {

// What the analysis might have left before the workarounds run.
void analysed(::autoparser::autoparser & r) {
    // These values give the workarounds something to overwrite, clear or keep, so a test can tell
    // an untouched field from one an entry changed. Call it on a fresh record, before a row's own
    // setup, which may replace single values.
    r.user_msg_start = "<u>";
    r.assistant_msg_start = "<a>";
    r.preserved_tokens = {"<found>"};
    // Has to be empty for the Command R+ entry, which leaves the record alone once a content start
    // is known, as the row with "<c>" shows.
    r.content.content_start = "";
    r.tools.format.tool_mode = tool_mode_kind::TAG_WITH_JSON;
    r.tools.format.per_call_start = "<call>";
    r.tools.function.func_name_prefix = "<fn>";
    r.tools.function.func_close = "</fn>";
    // The padding makes trimming visible. The Laguna entry turns " = " into "=", "\n</v>\n" into
    // "</v>" and " , " into ",", while the Bailing V3 entry trims just the suffix, so there the
    // padded prefix and separator must survive.
    r.tools.arguments.arg_value_prefix = " = ";
    r.tools.arguments.arg_value_suffix = "\n</v>\n";
    r.tools.arguments.arg_separator = " , ";
}

const std::string FUNCTIONARY =
    "set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | length > 0";
// The literal is split before Assistant, calls, begin and call because a \x escape takes in every
// hex digit that follows: joined up, the A of Assistant or the c of calls would become part of the
// escape.
const std::string DEEPSEEK = "{{'<\xEF\xBD\x9C"
                             "Assistant\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81"
                             "calls\xE2\x96\x81"
                             "begin\xEF\xBD\x9C><\xEF\xBD\x9Ctool\xE2\x96\x81"
                             "call\xE2\x96\x81"
                             "begin\xEF\xBD\x9C>' + tool['type'] + '<\xEF\xBD\x9Ctool\xE2\x96\x81"
                             "sep\xEF\xBD\x9C>'";
const std::string FIREWORKS = "{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + "
                              "message['content'] | trim + '\\n' + system_prompt_suffix + '<|eot_id|>' -%}";
const std::string GRANITE =
    "Write your thoughts between <think></think> and write your response between <response></response>";

// Counts code points in UTF-8 text by skipping continuation bytes, those whose top two bits are
// 10. A three-byte character adds 1, from its lead byte. The text is taken to be valid UTF-8;
// nothing checks it.
size_t utf8_chars(const std::string & s) {
    size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

// One row of the table test: substrings build the template, before adjusts the record, changed and
// patches state the outcome. A field not listed in changed is expected to stay as it was.
struct workaround_case {
    const char * name;
    std::vector<std::string> substrings;   // written into the template source
    std::function<void(::autoparser::autoparser &)> before;
    // Keys are the field names that record_fields returns, values their text form: enum names,
    // true or false, and lists joined with |.
    std::map<std::string, std::string> changed;   // fields that differ from the record before
    std::vector<std::string> patches;             // patch labels logged, in order
};

// A template whose source holds the texts in a comment, after a plain ChatML body.
std::string source_with(const std::vector<std::string> & texts) {
    std::string src = "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";
    for (const auto & t : texts) {
        // Jinja drops comments when rendering, so the texts can be found in the source without
        // changing the output. A text must not hold "#}", which would end its comment early.
        src += "{# " + t + " #}";
    }
    return src;
}

}   // namespace

TEST(ChatWorkarounds, SpecTextsHaveTheirLengths) {
    // The twelve entries match the twelve patch labels in the table below. A new entry fails here
    // until the count is raised, and it needs a row of its own there.
    EXPECT_EQ(template_workarounds().size(), 12u);
    EXPECT_EQ(FUNCTIONARY.size(), 104u);
    EXPECT_EQ(utf8_chars(DEEPSEEK), 88u);
    // 26 more bytes than characters: the text holds 13 three-byte characters, each adding two
    // bytes to the count.
    EXPECT_EQ(DEEPSEEK.size(), 114u);
    EXPECT_EQ(FIREWORKS.size(), 159u);
    EXPECT_EQ(std::string("Respond in the format {\"name\": function name").size(), 44u);
}

TEST(ChatWorkarounds, SubstringsSelectTheirChanges) {
    const std::string FW_THINK = "<think>|</think>";
    // Empty changed and patches mean that no entry applied. An entry with several substrings needs
    // all of them, as the Nemotron and JSON instruction rows with one text left out show. Tokens
    // are appended without a duplicate check, which is why the think markers occur twice when both
    // think entries run; the Functionary and Nemotron entries replace the list instead, so
    // "<found>" goes.
    const std::vector<workaround_case> cases = {
        {"nothing matches", {"plain text"}, nullptr, {}, {}},
        {"old thinking template",
         {"content.split('</think>')"},
         nullptr,
         {{"reasoning_mode", "TAG_BASED"},
          {"reasoning_start", "<think>"},
          {"reasoning_end", "</think>"},
          {"preserved_tokens", "<found>|" + FW_THINK}},
         {"[Patch: old Qwen/Deepseek thinking template]"}},
        {"old thinking template that names reasoning_content",
         {"content.split('</think>')", "reasoning_content"},
         nullptr,
         {},
         {}},
        {"old thinking template with reasoning found",
         {"content.split('</think>')"},
         [](::autoparser::autoparser & r) {
             // A reasoning mode is already known here, so the entry must not apply; "<r>" would
             // turn into "<think>" if it did.
             r.reasoning.reasoning_mode = reasoning_mode_kind::TAG_BASED;
             r.reasoning.reasoning_start = "<r>";
         },
         {},
         {}},
        {"entry 2 after entry 1: think markers twice",
         {"content.split('</think>')", GRANITE},
         nullptr,
         {{"reasoning_mode", "TAG_BASED"},
          {"reasoning_start", "<think>"},
          {"reasoning_end", "</think>"},
          {"content_mode", "WRAPPED_WITH_REASONING"},
          {"content_start", "<response>"},
          {"content_end", "</response>"},
          {"preserved_tokens", "<found>|" + FW_THINK + "|" + FW_THINK + "|<response>|</response>"}},
         {"[Patch: old Qwen/Deepseek thinking template]", "[Patch: Granite 3.3]"}},
        {"Command R+",
         {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"},
         nullptr,
         {{"content_mode", "ALWAYS_WRAPPED"},
          {"content_start", "<|CHATBOT_TOKEN|>"},
          {"content_end", "<|END_OF_TURN_TOKEN|>"},
          {"preserved_tokens", "<found>|<|CHATBOT_TOKEN|>|<|END_OF_TURN_TOKEN|>"},
          {"user_msg_start", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>"}},
         {"[Patch: Cohere Command R+]"}},
        {"Command R+ with a content start already found",
         {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"},
         [](::autoparser::autoparser & r) { r.content.content_start = "<c>"; },
         {},
         {}},
        {"Functionary 3.1",
         {FUNCTIONARY},
         [](::autoparser::autoparser & r) {
             // The entry clears the content end but not the content start, so "<keep>" is missing
             // from the changed fields and has to survive.
             r.content.content_start = "<keep>";
             r.content.content_end = "</drop>";
             r.tools.format.tool_section_start = "<s>";
         },
         {{"content_mode", "PLAIN"},
          {"content_end", ""},
          {"func_name_prefix", ""},
          {"tool_section_start", ""},
          {"per_call_start", "<function="},
          {"per_call_end", "</function>"},
          {"func_close", ""},
          {"preserved_tokens", "<|eot_id|>|<|eom_id|>|<function=|>|</function>"}},
         {"[Patch: Functionary 3.1]"}},
        {"DeepSeek-R1-Distill-Qwen",
         {DEEPSEEK},
         nullptr,
         {{"tool_section_start", "<\xEF\xBD\x9Ctool\xE2\x96\x81"
                                 "calls\xE2\x96\x81"
                                 "begin\xEF\xBD\x9C>"},
          {"tool_section_end", "<\xEF\xBD\x9Ctool\xE2\x96\x81"
                               "calls\xE2\x96\x81"
                               "end\xEF\xBD\x9C>"},
          {"per_call_start", "<\xEF\xBD\x9Ctool\xE2\x96\x81"
                             "call\xE2\x96\x81"
                             "begin\xEF\xBD\x9C>function"},
          {"func_name_prefix", "<\xEF\xBD\x9Ctool\xE2\x96\x81"
                               "sep\xEF\xBD\x9C>"},
          {"per_call_end", "<\xEF\xBD\x9Ctool\xE2\x96\x81"
                           "call\xE2\x96\x81"
                           "end\xEF\xBD\x9C>"},
          {"func_close", "```"}},
         {"[Patch: DeepSeek-R1-Distill-Qwen]"}},
        {"Nemotron Nano v2",
         {"<SPECIAL_10>", "<SPECIAL_11>", "<SPECIAL_12>", "<TOOL_RESPONSE>"},
         [](::autoparser::autoparser & r) { r.content.content_end = "</c>"; },
         {{"tool_mode", "JSON_NATIVE"},
          {"per_call_start", "<TOOLCALL>"},
          {"per_call_end", "</TOOLCALL>"},
          {"calls_in_array", "true"},
          {"content_end", ""},
          {"reasoning_mode", "TAG_BASED"},
          {"reasoning_start", "<think>\n"},
          {"reasoning_end", "</think>"},
          {"assistant_msg_start", "<SPECIAL_11>Assistant"},
          {"user_msg_start", "<SPECIAL_11>User"},
          {"preserved_tokens", "<SPECIAL_11>|</think>|<TOOLCALL>|</TOOLCALL>"}},
         {"[Patch: Nemotron Nano v2]"}},
        {"Nemotron without the tool response marker",
         {"<SPECIAL_10>", "<SPECIAL_11>", "<SPECIAL_12>"},
         nullptr,
         {},
         {}},
        {"Fireworks v2",
         {FIREWORKS},
         nullptr,
         {{"assistant_msg_start", "<|start_header_id|>assistant<|end_header_id|>"},
          {"user_msg_start", "<|start_header_id|>user<|end_header_id|>"}},
         {"[Patch: Fireworks v2]"}},
        {"Solar Open",
         {"<|begin|>assistant<|think|><|end|>"},
         nullptr,
         {{"assistant_msg_start", "<|begin|>assistant"}},
         {"[Patch: Solar Open]"}},
        {"Apriel 1.6",
         {"if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text"},
         nullptr,
         {{"user_msg_start", "<|begin_user|>"}, {"assistant_msg_start", "<|begin_assistant|>"}},
         {"[Patch: Apriel 1.6]"}},
        {"JSON name/parameters instruction",
         {"Respond in the format {\"name\": function name, \"parameters\": ...}", "Do not use variables."},
         nullptr,
         {{"accepts_type_function", "true"}},
         {"[Patch: JSON name/parameters tool instruction]"}},
        {"JSON instruction without the second sentence",
         {"Respond in the format {\"name\": function name"},
         nullptr,
         {},
         {}},
        {"Laguna",
         {"laguna_glm_thinking"},
         [](::autoparser::autoparser & r) {
             r.reasoning.reasoning_start = "<think>\n";
             r.reasoning.reasoning_end = "\n</think>\n\n";
         },
         {{"reasoning_start", "<think>"},
          {"reasoning_end", "</think>"},
          {"arg_value_prefix", "="},
          {"arg_value_suffix", "</v>"},
          {"arg_separator", ","},
          {"per_call_end_after_space", "true"},
          {"additional_stops", "</assistant>"}},
         {"[Patch: Laguna]"}},
        {"Bailing V3",
         {"Bailing V3 chat template"},
         nullptr,
         {{"arg_value_suffix", "</v>"}, {"per_call_end_after_space", "true"}},
         {"[Patch: Bailing V3]"}},
        // the test is case-sensitive
        {"case matters", {"bailing v3 chat template", "LAGUNA_GLM_THINKING"}, nullptr, {}, {}},
    };

    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Constructing the template already runs an analysis of its own, workarounds included. The
        // test works on the separate record r and opens its log only afterwards, so those earlier
        // lines are not counted.
        const common_chat_template tmpl(source_with(c.substrings), "", "");
        ::autoparser::autoparser r;
        analysed(r);
        if (c.before) {
            c.before(r);
        }
        // The snapshot has to come after the row's setup and before the workarounds, or the
        // expectation would miss the first or already contain the second.
        std::map<std::string, std::string> expected = chat_analysis_templates::record_fields(r);
        for (const auto & [k, v] : c.changed) {
            // operator[] would quietly add a misspelled key, so an unknown name stops here. A
            // failing ASSERT leaves the whole test, and later rows do not run.
            ASSERT_EQ(expected.count(k), 1u) << k;
            expected[k] = v;
        }
        tarn_test::common_log_file log(5);
        apply_template_workarounds(tmpl, r);
        EXPECT_EQ(chat_analysis_templates::record_fields(r), expected);

        std::string lines;
        for (const auto & p : c.patches) {
            // Each label is expected between its colour codes, with the line break ahead of the
            // reset code. Joined in order, the lines must stand in the log directly after one
            // another.
            lines += "\33[1m\33[38;5;214m" + p + "\n\33[0m";
        }
        // The count catches extra patches. It is also the real check for rows without patches,
        // since searching for an empty string always succeeds.
        EXPECT_EQ(log.count("[Patch: "), c.patches.size()) << log.text();
        EXPECT_NE(log.text().find(lines), std::string::npos) << log.text();
    }
}

TEST(ChatWorkarounds, QuietAtThresholdFour) {
    const common_chat_template tmpl(source_with({GRANITE}), "", "");
    ::autoparser::autoparser r;
    // The record starts from its defaults, without analysed(), so the content start found below
    // can only come from the entry: it applies even when its log line is held back.
    tarn_test::common_log_file log(4);
    apply_template_workarounds(tmpl, r);
    EXPECT_EQ(r.content.content_start, "<response>");
    EXPECT_EQ(log.text(), "");
}

TEST(ChatWorkarounds, RunInsideTheAnalysis) {
    // markers a workaround writes are not collected by the analysis: they appear only as written
    const common_chat_template tmpl(source_with({GRANITE}) + "{% if add_generation_prompt %}<|im_start|>assistant\n"
                                                             "{% endif %}",
                                    "", "");
    ASSERT_EQ(tmpl.format_handler, nullptr);
    ASSERT_NE(tmpl.analysis, nullptr) << tmpl.analysis_error;
    const ::autoparser::autoparser & r = *tmpl.analysis;
    EXPECT_TRUE(r.analysis_done);
    EXPECT_EQ(r.reasoning.reasoning_mode, reasoning_mode_kind::TAG_BASED);
    EXPECT_EQ(r.content.content_mode, content_mode_kind::WRAPPED_WITH_REASONING);
    // Each think marker occurs once, since the text selects the Granite entry alone, and the
    // ChatML markers of the template are not in the list.
    EXPECT_EQ(chat_analysis_templates::join(r.preserved_tokens, "|"), "<think>|</think>|<response>|</response>");
}
