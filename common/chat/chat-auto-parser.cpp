/*
 * Works out how a chat template marks up turns, reasoning, content and tool calls by rendering it
 * with probe messages and comparing the results. analyze_template drives the run and fills one
 * autoparser record step by step: reasoning, content, tools, turn starts, then the list of
 * preserved tokens, with workarounds applied last. Later steps read what earlier ones stored in
 * the record, so their order matters. The small builders supply probe messages for the renders,
 * and the marker helpers run short PEG grammars over text to pick out markers.
 */
#include "chat-auto-parser.h"

#include "chat-auto-parser-probes.h"
#include "chat-auto-parser-steps.h"
#include "chat-peg-parser.h"
#include "chat-templates.h"
#include "chat-workarounds.h"
#include "base/common.h"
#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace autoparser {

// ---- names ----

const char * reasoning_mode_name(reasoning_mode_kind mode) {
    // There is no default label, so a compiler with switch warnings enabled can point out an
    // enumerator that has no case; such a value ends up as "UNKNOWN". The other name functions
    // work the same way.
    switch (mode) {
        case reasoning_mode_kind::NONE: return "NONE";
        case reasoning_mode_kind::TAG_BASED: return "TAG_BASED";
        case reasoning_mode_kind::TOOLS_ONLY: return "TOOLS_ONLY";
    }
    return "UNKNOWN";
}

const char * content_mode_name(content_mode_kind mode) {
    switch (mode) {
        case content_mode_kind::PLAIN: return "PLAIN";
        case content_mode_kind::ALWAYS_WRAPPED: return "ALWAYS_WRAPPED";
        case content_mode_kind::WRAPPED_WITH_REASONING: return "WRAPPED_WITH_REASONING";
    }
    return "UNKNOWN";
}

const char * tool_mode_name(tool_mode_kind mode) {
    switch (mode) {
        case tool_mode_kind::NONE: return "NONE";
        case tool_mode_kind::JSON_NATIVE: return "JSON_NATIVE";
        case tool_mode_kind::TAG_WITH_JSON: return "TAG_WITH_JSON";
        case tool_mode_kind::TAG_WITH_TAGGED: return "TAG_WITH_TAGGED";
    }
    return "UNKNOWN";
}

const char * call_id_position_name(call_id_position pos) {
    switch (pos) {
        case call_id_position::NONE: return "NONE";
        case call_id_position::PRE_FUNC_NAME: return "PRE_FUNC_NAME";
        case call_id_position::BETWEEN_FUNC_AND_ARGS: return "BETWEEN_FUNC_AND_ARGS";
        case call_id_position::POST_ARGS: return "POST_ARGS";
    }
    return "UNKNOWN";
}

// ---- marker parsers ----

std::string marker_match::tag(const std::string & name) const {
    // A missing tag and a tag that captured nothing both give an empty string; callers that need
    // to tell a failed parse apart must look at matched.
    const auto it = tags.find(name);
    return it == tags.end() ? std::string() : it->second;
}

namespace {

// Tags are copied only after a successful parse, so tag() on a failed match yields an empty string
// instead of a partial capture.
marker_match to_match(const common_chat_peg_tag_result & r) {
    marker_match out;
    out.matched = r.result.success();
    if (out.matched) {
        out.tags = r.tags;
    }
    return out;
}

}   // namespace

// The match has to begin at the first character of text, unlike run_search, which accepts a match
// starting further in. Both build the grammar from fn again on each call.
marker_match run_anchored(const marker_parser_fn & fn, const std::string & text) {
    return to_match(common_chat_peg_parse_tags(common_chat_peg_build_arena(fn), text));
}

marker_match run_search(const marker_parser_fn & fn, const std::string & text) {
    return to_match(common_chat_peg_parse_tags_anywhere(common_chat_peg_build_arena(fn), text));
}

// PEG repetition is greedy and does not give characters back, so the negative lookahead before
// each character is what stops the run in front of the next marker. It also succeeds on zero
// characters.
common_peg_parser non_marker_chars(common_peg_parser_builder & b) {
    return b.zero_or_more(b.negate(b.marker()) + b.any());
}

// Succeeds only at a marker that has no other marker between it and the end of the text.
common_peg_parser final_marker_and_tail(common_peg_parser_builder & b) {
    return b.marker() + non_marker_chars(b) + b.end();
}

// Steps forward one character at a time until the rest of the text is a final marker plus its
// tail, then captures that marker. With <a> and <b> as markers, "<a>x<b>y" is not accepted at <a>,
// because the tail stops at <b> before the end; at <b> the tail "y" reaches the end, so the result
// is "<b>". Text without a marker gives an empty string.
std::string last_marker(const std::string & text) {
    return run_search(
               [](common_peg_parser_builder & b) {
                   return b.zero_or_more(b.negate(final_marker_and_tail(b)) + b.any()) + b.tag("m", b.marker());
               },
               text)
        .tag("m");
}

std::string first_marker(const std::string & text) {
    return run_search([](common_peg_parser_builder & b) { return b.tag("m", b.marker()); }, text).tag("m");
}

// ---- probe messages ----

namespace {

common_json message(const char * role, const common_json & content) {
    common_json m = common_json::object();
    m["role"] = role;
    m["content"] = content;
    return m;
}

}   // namespace

common_json assistant_message() { return message("assistant", probe_assistant_text); }

// calls must already be an array of tool calls, as messages_of builds it. Content is an empty
// string here, whereas reasoning_tool_call_message sends null.
common_json tool_call_message(const common_json & calls) {
    common_json m = message("assistant", "");
    m["tool_calls"] = calls;
    return m;
}

common_json reasoning_assistant_message() {
    common_json m = message("assistant", probe_assistant_text);
    m["reasoning_content"] = probe_reasoning_text;
    return m;
}

common_json reasoning_only_message() {
    common_json m = message("assistant", "");
    m["reasoning_content"] = probe_reasoning_text;
    return m;
}

// Uses two arguments with different values, so that each can be told apart in the rendered text.
common_json reasoning_tool_call_message() {
    common_json args = common_json::object();
    args[probe_argument_1] = "VVVV";
    args[probe_argument_2] = "XXXX";
    common_json m = message("assistant", nullptr);
    m["reasoning_content"] = probe_reasoning_text;
    m["tool_calls"] = messages_of({autoparser_probe_tool_call(probe_function_1, args, probe_call_id_1)});
    return m;
}

common_json test_tool_call_message() {
    common_json args = common_json::object();
    args["arg1"] = "value1";
    return tool_call_message(messages_of({autoparser_probe_tool_call("test_func", args, probe_call_id_1)}));
}

common_json second_user_message() { return message("user", probe_second_user_text); }

// Starts from an explicit array and appends, so an empty list gives [] and a single element still
// gives a one-element array. The tool call lists are built with it too.
common_json messages_of(std::initializer_list<common_json> messages) {
    common_json out = common_json::array();
    for (const auto & m : messages) {
        out.push_back(m);
    }
    return out;
}

// Without with_tools the tools field keeps its default, so both sides of a comparison based on
// these parameters render without tool definitions.
template_params probe_params(const common_json & messages, bool with_tools) {
    template_params p;
    p.messages = messages;
    if (with_tools) {
        p.tools = probe_tools;
    }
    return p;
}

// The messages are captured by value, so the returned modifier can outlive the argument. It leaves
// the other parameters alone, which means a difference between the two renders comes from the
// messages.
params_modifier replace_messages(const common_json & messages) {
    return [messages](template_params & p) { p.messages = messages; };
}

// ---- debug lines ----

bool analysis_logging() { return common_log_threshold() > 4; }

void log_banner(const char * text) {
    if (analysis_logging()) {
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG, "\33[1m\33[38;5;126m%s\n\33[0m", text);
    }
}

// fmt must hold exactly one %s, which receives tag. The finished text is then passed on as an
// argument, not as a format, so percent signs in it are printed literally.
void log_step(const char * fmt, const char * tag) {
    if (analysis_logging()) {
        const std::string text = string_format(fmt, tag);
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG, "\33[1m\33[38;5;214m%s\n\33[0m",
                            text.c_str());
    }
}

// Goes through "%s" because text may contain percent signs, for instance from an exception
// message.
void log_phase(const char * text) { log_step("%s", text); }

// ---- turn starts ----

std::string autoparser::detect_assistant_start_marker(const common_chat_template & tmpl) const {
    const char * tag = "detect_assistant_start_marker";
    // Renders a lone user message, then the same message followed by an assistant reply; the right
    // side of the difference is what the reply added. For "<|assistant|>\n<think></think>" plus
    // the probe text, with <think> as reasoning start, the first cut drops the probe text, the
    // second drops everything from <think> on, and trimming leaves "<|assistant|>".
    const auto cmp = compare_variants(tmpl, probe_params(messages_of({probe_user_message}), false),
                                      replace_messages(messages_of({probe_user_message, assistant_message()})));
    if (!cmp) {
        log_step("%s: Template application failed, skipping assistant start detection", tag);
        return "";
    }
    std::string s = cmp->diff.right;
    if (s.size() < probe_assistant_text.size() || s.find(probe_assistant_text) == std::string::npos) {
        log_step("%s: Did not find assistant message in assistant message block, skipping detection", tag);
    }
    // Shortens s in place and leaves it unchanged when the needle does not occur, so after several
    // cuts s ends before the earliest needle found.
    auto cut_before = [&s](const std::string & needle) {
        const size_t at = s.find(needle);
        if (at != std::string::npos) {
            s.resize(at);
        }
    };
    cut_before(probe_assistant_text);
    // Needs the reasoning result to be stored in the record already; otherwise reasoning markers
    // in front of the content would be taken as part of the turn start.
    for (const std::string * marker : {&reasoning.reasoning_start, &reasoning.reasoning_end}) {
        // An empty needle is found at position 0 and would cut s down to nothing.
        if (!marker->empty()) {
            cut_before(trim_space(*marker));
        }
    }
    return trim_space(s);
}

// Finds what a template writes before a user message, by comparing renders with and without that
// message. Returns an empty string when both the simple and the reserve comparison fail to render.
std::string autoparser::detect_user_start_marker(const common_chat_template & tmpl) const {
    const char * tag = "detect_user_start_marker";
    auto cmp = compare_variants(tmpl, probe_params(common_json::array(), false),
                                replace_messages(messages_of({probe_user_message})));
    if (!cmp) {
        log_step("%s: Template application failed, unsupported empty messages? trying complex variant", tag);
        // The reserve variant gives the template a non-empty conversation on both sides. Its
        // baseline ends with an assistant reply, so the added user message opens a new turn.
        cmp = compare_variants(
            tmpl, probe_params(messages_of({second_user_message(), assistant_message()}), false),
            replace_messages(messages_of({second_user_message(), assistant_message(), probe_user_message})));
        if (!cmp) {
            log_step("%s: Template application failed for reserve variant, aborting", tag);
            return "";
        }
    }
    std::string s = cmp->diff.right;
    if (s.size() < probe_user_text.size() || s.find(probe_user_text) == std::string::npos) {
        log_step("%s: Did not find user message in user message block, aborting detection", tag);
    }
    // The difference can still include the previous reply; everything up to and including its
    // probe text is dropped, so the search below starts right after it.
    const size_t asst = s.find(probe_assistant_text);
    if (asst != std::string::npos) {
        s = s.substr(asst + probe_assistant_text.size());
    }
    const size_t user = s.find(probe_user_text);
    if (user != std::string::npos) {
        s.resize(user);
    }

    // leading closers of the previous turn and blank text before the first marker are skipped
    std::string out;
    bool marker_taken = false;
    // For "<|im_end|>\n<|im_start|>user\n" the closer and the line break are skipped, <|im_start|>
    // is taken, and "user\n" follows it, giving "<|im_start|>user" after trimming. Once a marker
    // is taken, all later segments are kept, closers included. Non-blank text ahead of the first
    // marker is kept as well, but does not end the skipping.
    for (const segment & seg : segmentize(s)) {
        if (!marker_taken) {
            if (seg.kind == segment::MARKER) {
                std::string lower = seg.text;
                // The lambda takes unsigned char because std::tolower is undefined for negative
                // values, which plain char can hold for non-ASCII bytes.
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return (char) std::tolower(c); });
                if (lower.find("end") != std::string::npos || lower.find("close") != std::string::npos) {
                    continue;
                }
            } else if (trim_space(seg.text).empty()) {
                continue;
            }
        }
        out += seg.text;
        if (seg.kind == segment::MARKER) {
            marker_taken = true;
        }
    }
    return trim_space(out);
}

// ---- driver ----

void add_preserved_token(autoparser & record, const std::string & marker) {
    // Keeps the list free of blanks and duplicates: the marker is trimmed first, so "<x>" and
    // "<x>\n" count as the same token. Tokens stay in the order they were first added.
    std::string token = trim_space(marker);
    if (token.empty() || std::find(record.preserved_tokens.begin(), record.preserved_tokens.end(), token) !=
                             record.preserved_tokens.end()) {
        return;
    }
    record.preserved_tokens.push_back(std::move(token));
}

namespace {

void print_summary(const autoparser & r) {
    // Leaves before any of the strings below are built when debug logging is off.
    if (!analysis_logging()) {
        return;
    }
    common_logger * log = common_logger_instance();
    // fmt needs exactly one %s. The enum names arrive as temporary strings, which live until the
    // call returns, so c_str() stays valid while the line is written.
    auto line = [log](const char * fmt, const std::string & value) {
        common_logger_write(log, COMMON_LOG_LEVEL_DEBUG, fmt, value.c_str());
    };
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto & f = r.tools.format;
    const auto & fn = r.tools.function;
    const auto & args = r.tools.arguments;

    common_logger_write(log, COMMON_LOG_LEVEL_DEBUG, "\n--- Reasoning & Content Structure ---\n");
    line("user_msg_start: %s\n", r.user_msg_start);
    line("assistant_msg_start: %s\n", r.assistant_msg_start);
    line("reasoning_mode: %s\n", reasoning_mode_name(r.reasoning.reasoning_mode));
    line("reasoning_start: '%s'\n", r.reasoning.reasoning_start);
    line("reasoning_end: '%s'\n", r.reasoning.reasoning_end);
    line("content_mode: %s\n", content_mode_name(r.content.content_mode));
    line("content_start: '%s'\n", r.content.content_start);
    line("content_end: '%s'\n", r.content.content_end);
    common_logger_write(log, COMMON_LOG_LEVEL_DEBUG, "\n--- Tool Call Structure ---\n");
    line("tool_mode: %s\n", tool_mode_name(f.tool_mode));
    line("supports_tools: %s\n", flag(r.caps.supports_tools));
    line("supports_parallel_calls: %s\n", flag(r.caps.supports_parallel_tool_calls));
    line("tool_section_start: '%s'\n", f.tool_section_start);
    line("tool_section_end: '%s'\n", f.tool_section_end);
    line("per_call_start: '%s'\n", f.per_call_start);
    line("per_call_end: '%s'\n", f.per_call_end);
    line("func_name_prefix: '%s'\n", fn.func_name_prefix);
    line("func_name_suffix: '%s'\n", fn.func_name_suffix);
    line("func_args_separator: '%s'\n", fn.func_args_separator);
    line("func_close: '%s'\n", fn.func_close);
    line("call_id_prefix: '%s'\n", r.tools.call_id_prefix);
    line("call_id_suffix: '%s'\n", r.tools.call_id_suffix);
    line("call_id_pos: '%s'\n", call_id_position_name(r.tools.call_id_pos));
    line("args_start: '%s'\n", args.args_start);
    line("args_end: '%s'\n", args.args_end);
    line("arg_name_prefix: '%s'\n", args.arg_name_prefix);
    line("arg_name_suffix: '%s'\n", args.arg_name_suffix);
    line("arg_value_prefix: '%s'\n", args.arg_value_prefix);
    line("arg_value_suffix: '%s'\n", args.arg_value_suffix);
    line("name_field: '%s'\n", f.name_field);
    line("args_field: '%s'\n", f.args_field);
    line("id_field: '%s'\n", f.id_field);
    line("gen_id_field: '%s'\n", f.gen_id_field);
    line("parameter_order: '%s'\n", string_join_sep(f.parameter_order, ", "));
    log_banner("=== Differential analysis complete ===");
}

}   // namespace

// Runs the whole analysis on one template and stores the results in record. Only a failure in the
// tool step is absorbed here; an exception from another step leaves the function before
// analysis_done is set, so that flag marks a run that reached its end.
void analyze_template(autoparser & record, const common_chat_template & tmpl) {
    // one work budget for all probe renders of this analysis, each distinct probe rendered once
    probe_render_scope probes(make_analysis_budget());

    record.caps = tmpl.caps();
    log_banner("=== Starting differential analysis ===");
    log_phase("Phase 1: Reasoning analysis");

    analyze_reasoning reasoning(&tmpl);
    reasoning.compare_reasoning_presence();
    reasoning.compare_thinking_enabled();
    if (record.caps.supports_tool_calls) {
        reasoning.compare_reasoning_scope();
    }
    // Has to happen before the content, tool and assistant-start steps, which read
    // record.reasoning. The local object is moved from and must not be used afterwards.
    record.reasoning = std::move(reasoning);

    record.content = analyze_content(&tmpl, record.reasoning);

    if (record.caps.supports_tool_calls) {
        // a tool-call format that cannot be read must not cost the template its plain chat:
        // without tool calls the reasoning and content results still hold
        try {
            // The new result is complete before it is assigned, so an exception during
            // construction leaves no half-filled tools in the record.
            record.tools = analyze_tools(&tmpl, record, record.reasoning);
        } catch (const std::exception & e) {
            if (analysis_logging()) {
                const std::string text = std::string("analyze_tools: Tool call analysis failed (") + e.what() +
                                         "), continuing without tool calls";
                log_phase(text.c_str());
            }
            // Falls back to the same default result as a template without tool calls. This branch
            // does not touch record.caps, so the tool capability reported by the template remains
            // set there.
            record.tools = analyze_tools();
        }
    } else {
        record.tools = analyze_tools();
    }

    record.assistant_msg_start = record.detect_assistant_start_marker(tmpl);
    record.user_msg_start = record.detect_user_start_marker(tmpl);

    const auto & f = record.tools.format;
    const auto & fn = record.tools.function;
    const auto & args = record.tools.arguments;
    // The const reference makes each address in the list below a const std::string pointer, like
    // those taken through f, fn and args; a braced list in a range-for must have one element type.
    const autoparser & r = record;
    // The pointers refer to strings inside record itself. That works because add_preserved_token
    // changes only preserved_tokens. Markers that were not detected are empty and get dropped
    // there.
    for (const std::string * marker : {&r.reasoning.reasoning_start,
                                       &r.reasoning.reasoning_end,
                                       &r.content.content_start,
                                       &r.content.content_end,
                                       &f.tool_section_start,
                                       &f.tool_section_end,
                                       &f.per_call_start,
                                       &f.per_call_end,
                                       &fn.func_name_prefix,
                                       &fn.func_name_suffix,
                                       &fn.func_args_separator,
                                       &fn.func_close,
                                       &args.args_start,
                                       &args.args_end,
                                       &args.arg_name_prefix,
                                       &args.arg_name_suffix,
                                       &args.arg_separator,
                                       &args.arg_value_prefix,
                                       &args.arg_value_suffix,
                                       &r.tools.call_id_prefix,
                                       &r.tools.call_id_suffix}) {
        add_preserved_token(record, *marker);
    }

    // Runs after the tokens were collected, so a workaround that changes a marker has to add the
    // matching token itself. It comes before the summary so that the log shows the final values.
    apply_template_workarounds(tmpl, record);
    print_summary(record);
    record.analysis_done = true;
}

}   // namespace autoparser
