// LFM2 and LFM2.5: ChatML-style turns, "<think>" reasoning, and tool calls as a bracketed list of
// Python-style calls between "<|tool_call_start|>" and "<|tool_call_end|>". The two differ only
// in whether the tool-list markers are preserved tokens.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

// Builds the prompt, the reply parser and, when one is needed, the grammar for two closely related
// templates. The shared init function first copies the messages so that reasoning is also stored
// under "thinking", renders the prompt from that copy, and then assembles one parser from the
// handler flags. The grammar is derived from that same parser, so a change to the parser changes
// what the model is allowed to write. The two exported handlers are thin wrappers that choose the
// boolean for the tool-list markers.
const char * const ASSISTANT_OPEN = "<|im_start|>assistant\n";
const char * const CALLS_OPEN = "<|tool_call_start|>";
const char * const CALLS_CLOSE = "<|tool_call_end|>";

// The template reads reasoning as "thinking": every message with string reasoning gets it too.
common_json with_thinking_members(const common_json & messages) {
    // Anything that is not an array, null included, is handed back unchanged, so the loop below
    // only runs over array elements.
    if (!messages.is_array()) {
        return messages;
    }
    common_json out = common_json::array();
    for (const auto & m : messages) {
        common_json copy(m);
        // Reasoning that is missing or not a string adds nothing, and the message is copied as it
        // is. A "thinking" member already present is overwritten when the reasoning is a string.
        if (m.is_object() && m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            copy["thinking"] = m.at("reasoning_content");
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}   // namespace

bool common_chat_template_is_lfm2(const std::string & source) {
    return common_chat_source_has(source, "<|tool_list_start|>") && common_chat_source_has(source, "<|tool_list_end|>");
}

// The second test keeps the two detectors apart: a source with "<|tool_list_start|>" is never
// taken for LFM2.5, even if it also holds "List of tools: [".
bool common_chat_template_is_lfm2_5(const std::string & source) {
    return common_chat_source_has(source, "List of tools: [") && !common_chat_source_has(source, "<|tool_list_start|>");
}

common_chat_params common_chat_params_init_lfm2(const common_chat_template & tmpl,
                                                const common_chat_render_params & params, bool tool_list_tokens) {
    const common_json messages = with_thinking_members(params.messages);
    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, &messages);
    common_chat_set_thinking(out, "<think>", {"</think>"});
    out.preserved_tokens = {CALLS_OPEN, CALLS_CLOSE, "<think>", "</think>"};
    if (tool_list_tokens) {
        out.preserved_tokens.push_back("<|tool_list_start|>");
        out.preserved_tokens.push_back("<|tool_list_end|>");
    }

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);
    // Reasoning is split off only if the template itself mentions "<think>". Otherwise the
    // reasoning piece below is empty and a think block is left to the pieces that follow the head.
    const bool thinking = flags.extract_reasoning && tmpl.source.find("<think>") != std::string::npos;

    common_chat_continue_final_message(out, params, ASSISTANT_OPEN, "<think>", "</think>", true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser reasoning =
            thinking ? b.optional("<think>" + b.reasoning(b.until("</think>")) + "</think>") : b.eps();
        const common_peg_parser head = ASSISTANT_OPEN + reasoning;
        if (flags.tools_enabled) {
            const common_peg_parser list =
                common_chat_peg_tool_args_from_schema(b, params.tools, params.parallel_tool_calls, true, true);
            const common_peg_parser calls =
                b.rule("tool-calls", b.rule("tool-call", CALLS_OPEN + list + CALLS_CLOSE, true));
            // Text stops at the call marker, and the list must then be the last thing in the
            // reply, since the end is expected right after it.
            return head + common_chat_content_before_calls(b, flags, b.until(CALLS_OPEN)) +
                   (flags.tool_required ? calls : b.optional(calls)) + b.end();
        }
        if (flags.has_schema) {
            return head + b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)) +
                   b.end();
        }
        return head + b.content(b.until()) + b.end();
    });

    if (flags.needs_grammar) {
        // With optional tools and no schema the grammar is lazy and waits for the call marker. A
        // schema or a required call must hold from the first token, so either one turns laziness
        // off.
        out.grammar_lazy = !flags.has_schema && !(flags.has_tools && flags.tool_required);
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, CALLS_OPEN, -1});
    }
    return out;
}

// The handlers of the two lines of the list of formats.
common_chat_params common_chat_params_init_lfm2_with_tool_list(const common_chat_template & tmpl,
                                                               const common_chat_render_params & params) {
    return common_chat_params_init_lfm2(tmpl, params, true);
}

common_chat_params common_chat_params_init_lfm2_5(const common_chat_template & tmpl,
                                                  const common_chat_render_params & params) {
    return common_chat_params_init_lfm2(tmpl, params, false);
}
