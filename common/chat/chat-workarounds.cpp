/*
 * Adjusts a template analysis record by searching the raw template source for telltale text and,
 * on a match, rewriting the record's markers and modes. Each patch returns early unless its text
 * is found, so one record can pass through several patches or none. apply_template_workarounds
 * runs them in list order on the same record, and a later patch therefore reads and may replace
 * what an earlier one wrote. Preserved tokens are appended without a duplicate check, so a patch
 * that needs an exact token list clears the old one first.
 */
#include "chat-workarounds.h"

#include "chat-auto-parser-steps.h"
#include "chat-auto-parser.h"
#include "chat-templates.h"
#include "base/common.h"

#include <string>

namespace autoparser {

namespace {

// Exact, case-sensitive search of the unrendered source: a template whose wording or spacing
// differs by one character does not match.
bool has(const common_chat_template & tmpl, const char * text) { return tmpl.source.find(text) != std::string::npos; }

void preserve(autoparser & r, std::initializer_list<const char *> markers) {
    for (const char * m : markers) {
        r.preserved_tokens.emplace_back(m);
    }
}

// Shared by the patches whose reasoning tags are the bare pair. It leaves content and tool fields
// alone, so callers set those themselves.
void set_think_tags(autoparser & r) {
    r.reasoning.reasoning_mode = reasoning_mode_kind::TAG_BASED;
    r.reasoning.reasoning_start = "<think>";
    r.reasoning.reasoning_end = "</think>";
    preserve(r, {"<think>", "</think>"});
}

// Older reasoning templates cut the reasoning out of the content themselves, so the probes never
// see a reasoning block.
void old_think_split(const common_chat_template & tmpl, autoparser & r) {
    // The split call alone is not enough. A template that also mentions reasoning_content is left
    // as analysed, one with <SPECIAL_12> is left to nemotron_nano_v2, and a reasoning mode the
    // analysis already found is not overwritten.
    if (!has(tmpl, "content.split('</think>')") || has(tmpl, "reasoning_content") || has(tmpl, "<SPECIAL_12>") ||
        r.reasoning.reasoning_mode != reasoning_mode_kind::NONE) {
        return;
    }
    set_think_tags(r);
    log_phase("[Patch: old Qwen/Deepseek thinking template]");
}

void granite_3_3(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "Write your thoughts between <think></think> and write your response between "
                   "<response></response>")) {
        return;
    }
    set_think_tags(r);
    // Reasoning and answer each have their own tag pair here, so both the reasoning fields and the
    // content wrapper must be set for the two to be told apart.
    r.content.content_mode = content_mode_kind::WRAPPED_WITH_REASONING;
    r.content.content_start = "<response>";
    r.content.content_end = "</response>";
    preserve(r, {"<response>", "</response>"});
    log_phase("[Patch: Granite 3.3]");
}

void command_r_plus(const common_chat_template & tmpl, autoparser & r) {
    // The last test reads the record, not the template: if the analysis or an earlier patch such
    // as granite_3_3 has already set a content start, this patch leaves it in place.
    if (!has(tmpl, "<|CHATBOT_TOKEN|>") || !has(tmpl, "<|END_OF_TURN_TOKEN|>") || !r.content.content_start.empty()) {
        return;
    }
    r.content.content_mode = content_mode_kind::ALWAYS_WRAPPED;
    r.content.content_start = "<|CHATBOT_TOKEN|>";
    r.content.content_end = "<|END_OF_TURN_TOKEN|>";
    preserve(r, {"<|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>"});
    r.user_msg_start = "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>";
    log_phase("[Patch: Cohere Command R+]");
}

void functionary_3_1(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl,
             "set has_code_interpreter = tools | selectattr(\"type\", \"equalto\", \"code_interpreter\") | list | "
             "length > 0")) {
        return;
    }
    r.content.content_mode = content_mode_kind::PLAIN;
    r.content.content_end.clear();
    auto & t = r.tools;
    t.function.func_name_prefix.clear();
    t.format.tool_section_start.clear();
    t.format.tool_section_end.clear();
    t.format.per_call_start = "<function=";
    t.format.per_call_end = "</function>";
    t.function.func_close.clear();
    // Drops tokens gathered by the analysis and by earlier patches, so that after the next line
    // the list holds exactly these five.
    r.preserved_tokens.clear();
    preserve(r, {"<|eot_id|>", "<|eom_id|>", "<function=", ">", "</function>"});
    log_phase("[Patch: Functionary 3.1]");
}

// "｜" is U+FF5C, "▁" U+2581.
#define FW_BAR   "\xEF\xBD\x9C"
// Keep these macros as separate string literals. A hex escape takes in every hex digit that
// follows it, so "\x81" written in one literal with "calls" would swallow the "ca". Escapes are
// resolved before adjacent literals are joined, which keeps the bytes intact.
#define LOW_LINE "\xE2\x96\x81"

void deepseek_r1_distill_qwen(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "{{'<" FW_BAR "Assistant" FW_BAR "><" FW_BAR "tool" LOW_LINE "calls" LOW_LINE "begin" FW_BAR
                   "><" FW_BAR "tool" LOW_LINE "call" LOW_LINE "begin" FW_BAR ">' + tool['type'] + '<" FW_BAR
                   "tool" LOW_LINE "sep" FW_BAR ">'")) {
        return;
    }
    auto & t = r.tools;
    t.format.tool_section_start = "<" FW_BAR "tool" LOW_LINE "calls" LOW_LINE "begin" FW_BAR ">";
    t.format.tool_section_end = "<" FW_BAR "tool" LOW_LINE "calls" LOW_LINE "end" FW_BAR ">";
    // The template prints tool['type'] between the call marker and the separator. With the type
    // "function" that gives the call marker, then "function", then the separator, so the word
    // belongs to the call start and the separator becomes the prefix of the function name.
    t.format.per_call_start = "<" FW_BAR "tool" LOW_LINE "call" LOW_LINE "begin" FW_BAR ">function";
    t.function.func_name_prefix = "<" FW_BAR "tool" LOW_LINE "sep" FW_BAR ">";
    t.format.per_call_end = "<" FW_BAR "tool" LOW_LINE "call" LOW_LINE "end" FW_BAR ">";
    t.function.func_close = "```";
    log_phase("[Patch: DeepSeek-R1-Distill-Qwen]");
}

#undef FW_BAR
#undef LOW_LINE

void nemotron_nano_v2(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "<SPECIAL_10>") || !has(tmpl, "<SPECIAL_11>") || !has(tmpl, "<SPECIAL_12>") ||
        !has(tmpl, "<TOOL_RESPONSE>")) {
        return;
    }
    auto & f = r.tools.format;
    f.tool_mode = tool_mode_kind::JSON_NATIVE;
    f.tool_section_start.clear();
    f.tool_section_end.clear();
    f.per_call_start = "<TOOLCALL>";
    f.per_call_end = "</TOOLCALL>";
    f.calls_in_array = true;
    r.content.content_mode = content_mode_kind::PLAIN;
    r.content.content_start.clear();
    r.content.content_end.clear();
    r.reasoning.reasoning_mode = reasoning_mode_kind::TAG_BASED;
    // The start tag includes the newline, which is why set_think_tags is not used here; the end
    // tag has none.
    r.reasoning.reasoning_start = "<think>\n";
    r.reasoning.reasoning_end = "</think>";
    r.assistant_msg_start = "<SPECIAL_11>Assistant";
    r.user_msg_start = "<SPECIAL_11>User";
    r.preserved_tokens.clear();
    preserve(r, {"<SPECIAL_11>", "</think>", "<TOOLCALL>", "</TOOLCALL>"});
    log_phase("[Patch: Nemotron Nano v2]");
}

void fireworks_v2(const common_chat_template & tmpl, autoparser & r) {
    // The doubled backslashes match a backslash followed by "n" as typed in the template source,
    // not a real line break.
    if (!has(tmpl, "{%- set system_prompt = '<|start_header_id|>' + 'system' + '<|end_header_id|>\\n\\n' + "
                   "message['content'] | trim + '\\n' + system_prompt_suffix + '<|eot_id|>' -%}")) {
        return;
    }
    r.assistant_msg_start = "<|start_header_id|>assistant<|end_header_id|>";
    r.user_msg_start = "<|start_header_id|>user<|end_header_id|>";
    log_phase("[Patch: Fireworks v2]");
}

void solar_open(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "<|begin|>assistant<|think|><|end|>")) {
        return;
    }
    r.assistant_msg_start = "<|begin|>assistant";
    log_phase("[Patch: Solar Open]");
}

void apriel_1_6(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "if not loop.last and '[BEGIN FINAL RESPONSE]' in asst_text")) {
        return;
    }
    r.user_msg_start = "<|begin_user|>";
    r.assistant_msg_start = "<|begin_assistant|>";
    log_phase("[Patch: Apriel 1.6]");
}

void json_name_parameters(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "Respond in the format {\"name\": function name") || !has(tmpl, "Do not use variables.")) {
        return;
    }
    // Sets a single flag and keeps every marker the analysis found. Both phrases must be present
    // for the patch to apply.
    r.tools.format.accepts_type_function = true;
    log_phase("[Patch: JSON name/parameters tool instruction]");
}

void laguna(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "laguna_glm_thinking")) {
        return;
    }
    auto & a = r.tools.arguments;
    // These markers are derived from the record's current values instead of being fixed strings,
    // so this must run after whatever fills them in, old_think_split included.
    r.reasoning.reasoning_start = trim_space(r.reasoning.reasoning_start);
    r.reasoning.reasoning_end = trim_space(r.reasoning.reasoning_end);
    a.arg_value_prefix = trim_space(a.arg_value_prefix);
    a.arg_value_suffix = trim_space(a.arg_value_suffix);
    a.arg_separator = trim_space(a.arg_separator);
    a.per_call_end_after_space = true;
    r.additional_stops.emplace_back("</assistant>");
    log_phase("[Patch: Laguna]");
}

void bailing_v3(const common_chat_template & tmpl, autoparser & r) {
    if (!has(tmpl, "Bailing V3 chat template")) {
        return;
    }
    auto & a = r.tools.arguments;
    // Narrower than laguna: just the value suffix is trimmed, and no extra stop string is added.
    a.arg_value_suffix = trim_space(a.arg_value_suffix);
    a.per_call_end_after_space = true;
    log_phase("[Patch: Bailing V3]");
}

}   // namespace

const std::vector<template_workaround> & template_workarounds() {
    // built on first use (the first template analysis at the latest) and never changed
    static const std::vector<template_workaround> list = {
        old_think_split,  granite_3_3,  command_r_plus, functionary_3_1, deepseek_r1_distill_qwen,
        nemotron_nano_v2, fireworks_v2, solar_open,     apriel_1_6,      json_name_parameters,
        laguna,           bailing_v3,
    };
    return list;
}

void apply_template_workarounds(const common_chat_template & tmpl, autoparser & record) {
    // The order of the list matters, because conditions such as the one in command_r_plus depend
    // on fields that earlier entries may have set.
    for (const auto & entry : template_workarounds()) {
        entry(tmpl, record);
    }
}

}   // namespace autoparser
