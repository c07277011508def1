// Choice of a specialized chat format from a template's source: each test of the ordered chain
// with a minimal source, the overlaps the order settles, the empty source, the templates the
// format tests apply, and the debug line.
#include "chat/chat-format-dispatch.h"
#include "chat-format-templates.h"
#include "chat/chat-templates.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using F = common_chat_specialized_format;

// One source text and the format the chain must choose for it. `ChainTable` runs both detection
// functions on `source`; the handler expected of the second is looked up from `expected`.
struct row {
    std::string source;
    F expected;
};

// The literal is split because a `\x` escape takes in every hex digit that follows, and the `D` of
// `DSML` is one: unsplit, `\x9cD` would be read as a single escape too large for a char. The bars
// are multi-byte characters, not ASCII `|`; the row `|DSML| calls>` below holds the ASCII form and
// must select nothing.
const std::string DSML_BARS = "\xef\xbd\x9c"
                              "DSML"
                              "\xef\xbd\x9c"
                              " calls>";

// The near misses pin the order and the vetoes of the chain. `[CALL_ID]` keeps a source from
// Ministral, yet with `<|channel|>` added the same source goes on to GPT_OSS. A source with both
// `<|channel|>` and the llm-jp mark gives LLM_JP_HARMONY, so that test must come before the plain
// channel one. One LFM2 marker without its partner blocks LFM2.5 as well. When a new test is added
// to the chain, add its minimal source and a row for each older source it could also match.
const row rows[] = {
    // one minimal source per test of the chain
    {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS]", COMMON_CHAT_SPECIALIZED_MINISTRAL_3},
    {"chat_format=llm-jp-harmony-v1", COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY},
    {"<|channel|><|constrain|>xml rfl:parameter", COMMON_CHAT_SPECIALIZED_HARMONY_XML},
    {"<|channel|>", COMMON_CHAT_SPECIALIZED_GPT_OSS},
    {"to=commentary<|eom|>", COMMON_CHAT_SPECIALIZED_MUSE_SPARK},
    {"<atem:function_calls><|eom|>", COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER},
    {">>>all >>>${recipient}", COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2},
    {"<|tool_calls_section_begin|><|tool_call_begin|>", COMMON_CHAT_SPECIALIZED_KIMI_K2_THINKING},
    {"<|open|><|close|><|end_of_msg|>", COMMON_CHAT_SPECIALIZED_KIMI_K3},
    {"<|ifm|im_start|><ifm|tool_calls>", COMMON_CHAT_SPECIALIZED_K2_HORIZON},
    {"<role>ASSISTANT</role><arg_key>", COMMON_CHAT_SPECIALIZED_LING_3},
    {"<|START_TEXT|><|START_ACTION|>", COMMON_CHAT_SPECIALIZED_COHERE2_MOE},
    {"<|tool_list_start|><|tool_list_end|>", COMMON_CHAT_SPECIALIZED_LFM2},
    {"List of tools: [", COMMON_CHAT_SPECIALIZED_LFM2_5},
    {"<|role_sep|><|message_sep|>", COMMON_CHAT_SPECIALIZED_GIGACHAT_V3},
    {"]<]minimax[>[<tool_call><invoke name=", COMMON_CHAT_SPECIALIZED_MINIMAX_M3},
    {"dsml_token DSML function_calls", COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"dsml_token DSML tool_calls", COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {DSML_BARS, COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"'<|tool_call>call:'", COMMON_CHAT_SPECIALIZED_GEMMA4},
    {"Tool usage guidelines: <function name=\" <param name=\"", COMMON_CHAT_SPECIALIZED_MINICPM5},
    {"[source_lang_code][target_lang_code]", COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA},
    {"<tool_call><function=<parameter=", COMMON_CHAT_SPECIALIZED_QWEN3_CODER},
    {"<|message_user|><|content_image|>", COMMON_CHAT_SPECIALIZED_INKLING},

    // overlaps and near misses
    {"", COMMON_CHAT_SPECIALIZED_NONE},
    {"{{ messages }}", COMMON_CHAT_SPECIALIZED_NONE},
    {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]", COMMON_CHAT_SPECIALIZED_NONE},
    {"[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]<|channel|>", COMMON_CHAT_SPECIALIZED_GPT_OSS},
    {"<|channel|> chat_format=llm-jp-harmony-v1", COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY},
    {"<|channel|><|constrain|>xml", COMMON_CHAT_SPECIALIZED_GPT_OSS},
    {"<|tool_list_start|><|tool_list_end|>List of tools: [", COMMON_CHAT_SPECIALIZED_LFM2},
    {"<|tool_list_start|>List of tools: [", COMMON_CHAT_SPECIALIZED_NONE},
    {"<|role_sep|><|message_sep|><|function_call|>", COMMON_CHAT_SPECIALIZED_NONE},
    {"dsml_token DSML", COMMON_CHAT_SPECIALIZED_NONE},
    {"|DSML| calls>", COMMON_CHAT_SPECIALIZED_NONE},
    {"dsml_token DSML tool_calls '<|tool_call>call:' <tool_call><function=<parameter=",
     COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"<tool_call><function=<parameter= '<tool_call><function=' ~ tool_call.name ~ '>'", COMMON_CHAT_SPECIALIZED_NONE},
    {"<tool_call><function=<parameter= '<tool_call><function=' ~ tool_call.name ~ '>' "
     "<|message_user|><|content_image|>",
     COMMON_CHAT_SPECIALIZED_INKLING},
    {"<|TOOL_LIST_START|><|TOOL_LIST_END|>", COMMON_CHAT_SPECIALIZED_NONE},
    {"<|eom|>", COMMON_CHAT_SPECIALIZED_NONE},
};

}   // namespace

TEST(ChatDispatch, ChainTable) {
    // The sources run independently, so one failing row does not hide the next; the trace names
    // the source in the failure text.
    for (const auto & r : rows) {
        SCOPED_TRACE(r.source);
        // On a mismatch the label of the format that was chosen is printed, since the enum alone
        // would show as a number.
        EXPECT_EQ(common_chat_detect_specialized_format(r.source), r.expected)
            << common_chat_specialized_format_label(common_chat_detect_specialized_format(r.source));
        // For the rows that expect NONE the right side is null, so this also checks that an
        // unclaimed source gets no handler.
        EXPECT_EQ(common_chat_detect_format_handler(r.source), common_chat_specialized_handler(r.expected));
    }
}

// A set of the handlers seen so far finds two formats that share one, which a null check would
// miss.
TEST(ChatDispatch, EverySlotHasItsOwnHandler) {
    std::set<common_chat_format_handler> seen;
    // The range is 1 to COUNT - 1, the values that stand for real formats; NONE and COUNT are
    // checked after the loop.
    for (int k = 1; k < COMMON_CHAT_SPECIALIZED_COUNT; ++k) {
        const auto h = common_chat_specialized_handler((F) k);
        // This is an assertion because a null handler would otherwise enter the set and make the
        // next null look like a shared handler.
        ASSERT_NE(h, nullptr) << k;
        // `insert` returns false in `second` when the handler is already present, so the failure
        // names the later of the two formats.
        EXPECT_TRUE(seen.insert(h).second) << k;
        EXPECT_STRNE(common_chat_specialized_format_label((F) k), "");
    }
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_NONE), nullptr);
    // COUNT lies one past the last format, so the lookups must answer it with null and an empty
    // label instead of reading beyond their entries.
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_COUNT), nullptr);
    EXPECT_STREQ(common_chat_specialized_format_label(COMMON_CHAT_SPECIALIZED_COUNT), "");
}

// The templates the format tests apply: each one selects its format, and every format has one.
TEST(ChatDispatch, EachFormatTemplateSelectsItsFormat) {
    // The entries are expected in enum order without gaps: with COUNT - 1 of them and entry `i`
    // holding format `i + 1`, each format occurs exactly once. A new enum value therefore fails
    // the size check until its template is added here.
    const std::vector<chat_format_templates::format_template> entries = chat_format_templates::specialized();
    ASSERT_EQ(entries.size(), (size_t) COMMON_CHAT_SPECIALIZED_COUNT - 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(common_chat_specialized_format_label(entries[i].format));
        EXPECT_EQ(entries[i].format, (F) (i + 1));
        // Unlike the minimal sources above, these are the templates the format tests use, so a
        // later marker in a longer text may trigger an earlier test of the chain. Such a capture
        // shows up here.
        EXPECT_EQ(common_chat_detect_specialized_format(entries[i].source), entries[i].format)
            << common_chat_specialized_format_label(common_chat_detect_specialized_format(entries[i].source));
    }
}

TEST(ChatDispatch, StoredHandlerServesTheTemplate) {
    // a template the chain claims is served by the stored handler, without an analysis
    const common_chat_template tmpl("[source_lang_code][target_lang_code]", "", "");
    // The test stops here on a mismatch, because the stored handler is called below and may be
    // null.
    ASSERT_EQ(tmpl.format_handler, common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA));
    // A null `analysis` with an empty error text tells an analysis that was not made from one that
    // was tried and failed.
    EXPECT_EQ(tmpl.analysis, nullptr);
    EXPECT_EQ(tmpl.analysis_error, "");
    common_chat_render_params params;
    // The language codes go in as extra context, under the same two names the template source
    // mentions.
    params.extra_context = common_json::parse(R"({"source_lang_code": "de", "target_lang_code": "fr"})");
    // The handler takes the template it is stored in as an argument, so the call must pass `tmpl`
    // itself along with the parameters.
    EXPECT_EQ(tmpl.format_handler(tmpl, params).format, COMMON_CHAT_FORMAT_PEG_NATIVE);
}

// Each block has its own log object, so the counts of the first threshold do not carry over into
// the second.
TEST(ChatDispatch, DebugLineOnlyAtDebugThreshold) {
    {
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        EXPECT_NE(common_chat_detect_format_handler("List of tools: ["), nullptr);
        EXPECT_EQ(common_chat_detect_format_handler("plain"), nullptr);
        // The full line and its prefix are both counted once. Together they show that the claimed
        // source wrote the line and that `plain` wrote none under another label.
        EXPECT_EQ(log.count("Using specialized template: LFM2.5\n"), 1u);
        EXPECT_EQ(log.count("Using specialized template"), 1u);
    }
    {
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        // The handler must still be found at the higher threshold; just the line goes away.
        EXPECT_NE(common_chat_detect_format_handler("List of tools: ["), nullptr);
        EXPECT_EQ(log.count("Using specialized template"), 0u);
    }
}

// Both markers are required and their order does not matter, which is why the positive cases hold
// them reversed or apart.
TEST(ChatDispatch, TemplateTests) {
    EXPECT_TRUE(common_chat_template_is_lfm2("a<|tool_list_end|>b<|tool_list_start|>"));
    EXPECT_FALSE(common_chat_template_is_lfm2("<|tool_list_start|>"));
    EXPECT_TRUE(common_chat_template_is_inkling("<|content_image|><|message_user|>"));
    EXPECT_FALSE(common_chat_template_is_inkling("<|message_user|>"));
}
