// Choice of a specialized chat format from a template's source: every format's label, test and
// handler with a minimal source, the overlaps the order settles, the empty source, the templates
// the format tests apply, and the debug line.
#include "chat/chat-format-dispatch.h"
#include "chat-format-templates.h"
#include "chat/chat-templates.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using F = common_chat_specialized_format;

// The literal is split after the escape because "D" is a hex digit and would otherwise be read as
// part of \x9c. The string must stay defined above rows, which copies it while the globals of this
// file are initialized in order.
const std::string DSML_BARS = "\xef\xbd\x9c"
                              "DSML"
                              "\xef\xbd\x9c"
                              " calls>";

// Each format as the log line names it, its own test, and a minimal source made of the markers
// that test needs, in the chain's order.
struct format_row {
    // The row at index i must hold the enum value i + 1, which EveryFormat checks.
    F format;
    // Must match the label function's text exactly; the expected log line is built from it too.
    const char * label;
    // Called directly, apart from the chain, so a failure shows whether the format's own test or
    // the order of the chain is at fault.
    bool (*test)(const std::string & source);
    // Must pass the row's own test and fail those that come earlier in the chain, or another
    // format would be chosen.
    std::string sample;
};

// A new format needs a row at its enum position. Order matters because samples overlap: the
// Harmony XML sample also contains "<|channel|>", which is all the GPT-OSS sample consists of, and
// it is chosen rightly only because Harmony XML is asked first.
const format_row formats[] = {
    {COMMON_CHAT_SPECIALIZED_MINISTRAL_3, "Ministral/Magistral Large 3", common_chat_template_is_ministral_3,
     "[SYSTEM_PROMPT][TOOL_CALLS][ARGS]"},
    {COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY, "LLM-jp Harmony v1", common_chat_template_is_llm_jp_harmony,
     "chat_format=llm-jp-harmony-v1"},
    {COMMON_CHAT_SPECIALIZED_HARMONY_XML, "Harmony XML", common_chat_template_is_harmony_xml,
     "<|channel|><|constrain|>xml rfl:parameter"},
    {COMMON_CHAT_SPECIALIZED_GPT_OSS, "GPT-OSS", common_chat_template_is_gpt_oss, "<|channel|>"},
    {COMMON_CHAT_SPECIALIZED_MUSE_SPARK, "Muse Spark", common_chat_template_is_muse_spark, "to=commentary<|eom|>"},
    {COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER, "Muse Glimmer", common_chat_template_is_muse_glimmer,
     "<atem:function_calls><|eom|>"},
    {COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2, "Functionary v3.2", common_chat_template_is_functionary_v3_2,
     ">>>all >>>${recipient}"},
    {COMMON_CHAT_SPECIALIZED_KIMI_K2_THINKING, "Kimi K2 Thinking", common_chat_template_is_kimi_k2_thinking,
     "<|tool_calls_section_begin|><|tool_call_begin|>"},
    {COMMON_CHAT_SPECIALIZED_KIMI_K3, "Kimi K3", common_chat_template_is_kimi_k3, "<|open|><|close|><|end_of_msg|>"},
    {COMMON_CHAT_SPECIALIZED_K2_HORIZON, "K2 Horizon", common_chat_template_is_k2_horizon,
     "<|ifm|im_start|><ifm|tool_calls>"},
    {COMMON_CHAT_SPECIALIZED_LING_3, "Ling 3.0 (Bailing V3)", common_chat_template_is_ling_3,
     "<role>ASSISTANT</role><arg_key>"},
    {COMMON_CHAT_SPECIALIZED_COHERE2_MOE, "Cohere2 MoE", common_chat_template_is_cohere2_moe,
     "<|START_TEXT|><|START_ACTION|>"},
    {COMMON_CHAT_SPECIALIZED_LFM2, "LFM2", common_chat_template_is_lfm2, "<|tool_list_start|><|tool_list_end|>"},
    {COMMON_CHAT_SPECIALIZED_LFM2_5, "LFM2.5", common_chat_template_is_lfm2_5, "List of tools: ["},
    {COMMON_CHAT_SPECIALIZED_GIGACHAT_V3, "GigaChatV3", common_chat_template_is_gigachat_v3,
     "<|role_sep|><|message_sep|>"},
    {COMMON_CHAT_SPECIALIZED_MINIMAX_M3, "MiniMax-M3", common_chat_template_is_minimax_m3,
     "]<]minimax[>[<tool_call><invoke name="},
    {COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2, "DeepSeek V3.2/V4/V4.1", common_chat_template_is_deepseek_v3_2,
     "dsml_token DSML function_calls"},
    {COMMON_CHAT_SPECIALIZED_GEMMA4, "Gemma4", common_chat_template_is_gemma4, "'<|tool_call>call:'"},
    {COMMON_CHAT_SPECIALIZED_MINICPM5, "MiniCPM5", common_chat_template_is_minicpm5,
     "Tool usage guidelines: <function name=\" <param name=\""},
    {COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA, "TranslateGemma", common_chat_template_is_translate_gemma,
     "[source_lang_code][target_lang_code]"},
    {COMMON_CHAT_SPECIALIZED_QWEN3_CODER, "Qwen3-Coder", common_chat_template_is_qwen3_coder,
     "<tool_call><function=<parameter="},
    {COMMON_CHAT_SPECIALIZED_INKLING, "Inkling", common_chat_template_is_inkling, "<|message_user|><|content_image|>"},
};

// Sources several tests accept, or that miss one condition: the chain's order settles them.
struct row {
    const char * name;
    std::string source;
    // NONE stands for a source that no test in the chain accepts, for which the handler is null.
    F expected;
};

// Some rows come in pairs that differ by one marker. "[CALL_ID]" makes the Ministral test refuse,
// giving NONE; with "<|channel|>" added the result is GPT-OSS, so a refusal passes the source on
// down the chain instead of ending the search. The two rows with the qwen3-coder call expression
// show the same, with Inkling as the later taker.
const row rows[] = {
    {"empty", "", COMMON_CHAT_SPECIALIZED_NONE},
    {"plain template", "{{ messages }}", COMMON_CHAT_SPECIALIZED_NONE},
    {"deepseek by tool_calls", "dsml_token DSML tool_calls", COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"deepseek by full-width bars", DSML_BARS, COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"ministral with a call id", "[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]", COMMON_CHAT_SPECIALIZED_NONE},
    {"ministral with a call id and a channel", "[SYSTEM_PROMPT][TOOL_CALLS][ARGS][CALL_ID]<|channel|>",
     COMMON_CHAT_SPECIALIZED_GPT_OSS},
    {"llm-jp before gpt-oss", "<|channel|> chat_format=llm-jp-harmony-v1", COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY},
    {"harmony xml before gpt-oss", "rfl:parameter <|constrain|>xml <|channel|>", COMMON_CHAT_SPECIALIZED_HARMONY_XML},
    {"harmony xml without its parameter", "<|channel|><|constrain|>xml", COMMON_CHAT_SPECIALIZED_GPT_OSS},
    {"muse spark before glimmer", "<atem:function_calls>to=commentary<|eom|>", COMMON_CHAT_SPECIALIZED_MUSE_SPARK},
    {"lfm2 before lfm2.5", "<|tool_list_start|><|tool_list_end|>List of tools: [", COMMON_CHAT_SPECIALIZED_LFM2},
    {"lfm2 start marker alone", "<|tool_list_start|>List of tools: [", COMMON_CHAT_SPECIALIZED_NONE},
    {"gigachat with function calls", "<|role_sep|><|message_sep|><|function_call|>", COMMON_CHAT_SPECIALIZED_NONE},
    {"dsml without calls", "dsml_token DSML", COMMON_CHAT_SPECIALIZED_NONE},
    {"dsml with ascii bars", "|DSML| calls>", COMMON_CHAT_SPECIALIZED_NONE},
    {"deepseek before gemma4 and qwen3-coder",
     "dsml_token DSML tool_calls '<|tool_call>call:' <tool_call><function=<parameter=",
     COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2},
    {"qwen3-coder with the call expression",
     "<tool_call><function=<parameter= '<tool_call><function=' ~ tool_call.name ~ '>'", COMMON_CHAT_SPECIALIZED_NONE},
    {"qwen3-coder with the call expression, then inkling",
     "<tool_call><function=<parameter= '<tool_call><function=' ~ tool_call.name ~ '>' "
     "<|message_user|><|content_image|>",
     COMMON_CHAT_SPECIALIZED_INKLING},
    {"case matters", "<|TOOL_LIST_START|><|TOOL_LIST_END|>", COMMON_CHAT_SPECIALIZED_NONE},
    {"one marker of two", "<|eom|>", COMMON_CHAT_SPECIALIZED_NONE},
};

}   // namespace

// Every format: its label, its own test on its minimal source, the chain's choice and log line
// there, and a handler of its own.
TEST(ChatDispatch, EveryFormat) {
    // One less than COUNT because NONE takes value 0 and has no row. With the 22 rows above, COUNT
    // has to be 23, so a format added without a row fails here.
    ASSERT_EQ(std::size(formats), (size_t) COMMON_CHAT_SPECIALIZED_COUNT - 1);
    // Both sets live across the loop: insert reports false in second when a label or handler was
    // already seen in an earlier row. Labels are stored as std::string, so they are compared by
    // content, not by address.
    std::set<std::string> labels;
    std::set<common_chat_format_handler> handlers;
    for (size_t i = 0; i < std::size(formats); ++i) {
        const format_row & f = formats[i];
        SCOPED_TRACE(f.label);
        // Ties the table's order to the enum's, so a row put in the wrong place is noticed even if
        // its other fields agree with each other.
        EXPECT_EQ(f.format, (F) (i + 1));
        EXPECT_STREQ(common_chat_specialized_format_label(f.format), f.label);
        EXPECT_TRUE(labels.insert(common_chat_specialized_format_label(f.format)).second);
        const common_chat_format_handler h = common_chat_specialized_handler(f.format);
        // A null handler has to stop the test: it could enter the set once as if it were unique,
        // and would later equal the result of a chain that found nothing.
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(handlers.insert(h).second);
        EXPECT_TRUE(f.test(f.sample));
        // An empty source must be refused by each test, otherwise a template without text would be
        // given a format.
        EXPECT_FALSE(f.test(""));
        // Now the whole chain runs on the sample. On a mismatch the label of the format chosen
        // instead is printed, since the bare enum number says little.
        EXPECT_EQ(common_chat_detect_specialized_format(f.sample), f.format)
            << common_chat_specialized_format_label(common_chat_detect_specialized_format(f.sample));
        // The capture is opened anew for each row, after the direct checks, so its text holds just
        // what the next call writes.
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        EXPECT_EQ(common_chat_detect_format_handler(f.sample), h);
        // Comparing the whole text, not searching in it, also proves that the line is written once
        // and that nothing else is logged.
        EXPECT_EQ(log.text(), std::string("Using specialized template: ") + f.label + "\n");
    }
}

// Runs the overlapping and incomplete sources through the chain. The checks are of the EXPECT
// kind, so one wrong row does not hide those after it.
TEST(ChatDispatch, ChainOrder) {
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(common_chat_detect_specialized_format(r.source), r.expected)
            << common_chat_specialized_format_label(common_chat_detect_specialized_format(r.source));
        // Detecting the format and detecting the handler must agree. For rows that expect NONE
        // both sides are null, as OutOfRange confirms for the lookup.
        EXPECT_EQ(common_chat_detect_format_handler(r.source), common_chat_specialized_handler(r.expected));
    }
}

// NONE and COUNT are the values just below and just above the real formats, so these checks catch
// a lookup that is off by one at either end.
TEST(ChatDispatch, OutOfRange) {
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_NONE), nullptr);
    EXPECT_EQ(common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_COUNT), nullptr);
    // The label is an empty string and not a null pointer, which lets the other tests stream it
    // into their messages without a check.
    EXPECT_STREQ(common_chat_specialized_format_label(COMMON_CHAT_SPECIALIZED_NONE), "");
    EXPECT_STREQ(common_chat_specialized_format_label(COMMON_CHAT_SPECIALIZED_COUNT), "");
}

// The templates the format tests apply: each one selects its format, and every format has one.
TEST(ChatDispatch, EachFormatTemplateSelectsItsFormat) {
    const std::vector<chat_format_templates::format_template> entries = chat_format_templates::specialized();
    // Together with the position check in the loop, this size proves one template for each format,
    // with none missing or doubled.
    ASSERT_EQ(entries.size(), (size_t) COMMON_CHAT_SPECIALIZED_COUNT - 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(common_chat_specialized_format_label(entries[i].format));
        EXPECT_EQ(entries[i].format, (F) (i + 1));
        // If a template also carries the markers of a format earlier in the chain, that one wins
        // and the check fails, with the winner's label in the message.
        EXPECT_EQ(common_chat_detect_specialized_format(entries[i].source), entries[i].format)
            << common_chat_specialized_format_label(common_chat_detect_specialized_format(entries[i].source));
    }
}

TEST(ChatDispatch, StoredHandlerServesTheTemplate) {
    // a template the chain claims is served by the stored handler, without an analysis
    const common_chat_template tmpl("[source_lang_code][target_lang_code]", "", "");
    // This must be an ASSERT because the test goes on to call through the stored pointer.
    ASSERT_EQ(tmpl.format_handler, common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA));
    // A null analysis together with an empty error means that none was run, as opposed to one that
    // ran and failed.
    EXPECT_EQ(tmpl.analysis, nullptr);
    EXPECT_EQ(tmpl.analysis_error, "");
    common_chat_render_params params;
    // The source has just the two markers that detection needs, so the language codes have to come
    // in through the extra context. No messages are set.
    params.extra_context = common_json::parse(R"({"source_lang_code": "de", "target_lang_code": "fr"})");
    // The handler is a plain function and needs the template passed back to it. Only the resulting
    // format is checked here, not the prompt.
    EXPECT_EQ(tmpl.format_handler(tmpl, params).format, COMMON_CHAT_FORMAT_PEG_NATIVE);
}

TEST(ChatDispatch, DebugLineOnlyAtDebugThreshold) {
    {
        tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
        EXPECT_NE(common_chat_detect_format_handler("List of tools: ["), nullptr);
        // A source that no format claims returns null and must stay silent; the counts below cover
        // both calls.
        EXPECT_EQ(common_chat_detect_format_handler("plain"), nullptr);
        // The newline in the searched text makes sure that the label ends there and is not the
        // start of a longer one.
        EXPECT_EQ(log.count("Using specialized template: LFM2.5\n"), 1u);
        // The shorter text would match a line for any label, so a count of 1 shows that "plain"
        // added none.
        EXPECT_EQ(log.count("Using specialized template"), 1u);
    }
    {
        // The threshold affects only the log line: the handler is still found at info level.
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        EXPECT_NE(common_chat_detect_format_handler("List of tools: ["), nullptr);
        EXPECT_EQ(log.count("Using specialized template"), 0u);
    }
}

TEST(ChatDispatch, TemplateTests) {
    // The markers stand in the reverse order of the table's sample, with text around them: the
    // test needs both to be present, not in sequence or side by side.
    EXPECT_TRUE(common_chat_template_is_lfm2("a<|tool_list_end|>b<|tool_list_start|>"));
    EXPECT_FALSE(common_chat_template_is_lfm2("<|tool_list_start|>"));
    EXPECT_TRUE(common_chat_template_is_inkling("<|content_image|><|message_user|>"));
    // One marker of the two is not enough, whichever other text the source has or lacks; here the
    // image marker is absent.
    EXPECT_FALSE(common_chat_template_is_inkling("<|message_user|>"));
}
