// LLM-jp Harmony v1: GPT-OSS's channel format with blanks tolerated inside the markers, a final
// answer without a content type, no messages to arbitrary recipients, and several tool calls in
// a row when parallel calls are allowed.
#include "chat-handlers.h"

#include <string>

// Parses a reply as a row of channel messages: any number of leading ones, then a last one that is
// a final answer, a schema-bound answer or tool calls. The prompt, markers and per-tool rules come
// from the shared harmony helpers, called in their variant for this format. The handler flags pick
// which leading messages are allowed and which last one is expected, and the grammar is derived
// from the finished parser.
bool common_chat_template_is_llm_jp_harmony(const std::string & source) {
    return common_chat_source_has(source, "chat_format=llm-jp-harmony-v1");
}

common_chat_params common_chat_params_init_llm_jp_harmony_v1(const common_chat_template & tmpl,
                                                             const common_chat_render_params & params) {
    common_chat_params out = common_chat_harmony_prompt(tmpl, params, true);
    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_chat_harmony_markers m = common_chat_harmony_markers_make(b, true);
        const common_peg_parser start = m.start;
        const common_peg_parser end = b.rule("end", b.literal("<|end|>"));
        const common_peg_parser body = b.rule("message-content", b.until("<|end|>"));

        const common_peg_parser analysis_open = m.channel_open + "analysis" + m.message_open;
        // The result is not kept: the call registers the rule, and the b.ref("analysis") uses
        // below find it by name. With extraction only the body becomes reasoning; without it the
        // whole message, markers included, becomes content.
        b.rule("analysis", flags.extract_reasoning ? analysis_open + b.reasoning(body) + end
                                                   : b.content(analysis_open + body + end));
        const common_peg_parser preamble =
            b.rule("preamble", m.channel_open + "commentary" + m.message_open + b.content(body) + end);
        // Unlike the other messages this one asks for no end marker, because it closes the reply.
        const common_peg_parser final_msg =
            b.rule("final", m.channel_open + "final" + m.message_open + b.content(body));
        const common_peg_parser any = b.rule("any", b.choice({preamble, b.ref("analysis")}));

        if (flags.has_schema) {
            const common_peg_parser response =
                b.rule("response-format",
                       m.channel_open + "final" + m.content_type + m.message_open +
                           b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)));
            // The repetition also tries the start marker of the last message, finds no analysis
            // behind it and gives it back, so the marker is matched again before the response.
            return b.zero_or_more(start + b.ref("analysis")) + start + response;
        }
        if (flags.tools_enabled) {
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                calls |= common_chat_harmony_tool_rule(b, m, i, tool.at("function"));
            });
            common_peg_parser call = calls;
            // Calls are joined by an end and a start marker, so two calls read as call, end,
            // start, call, with no end marker demanded after the last.
            if (params.parallel_tool_calls) {
                call = calls + b.zero_or_more(end + start + calls);
            }
            const common_peg_parser tool_call = b.rule("tool-call", call, true);
            if (flags.tool_required) {
                // only reasoning may come before a required call: no commentary for the user
                return b.zero_or_more(start + b.ref("analysis")) + start + tool_call;
            }
            return b.zero_or_more(start + any) + start + b.choice({tool_call, final_msg});
        }
        return b.zero_or_more(start + any) + start + final_msg;
    });

    if (flags.needs_grammar) {
        out.grammar_lazy = !flags.has_schema && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        // A recipient may stand after the role or after the channel, so both are covered:
        // "<|start|>assistant to" meets the third pattern, "<|channel|>commentary to=functions"
        // the second. The anchored patterns match only when they cover the whole text tested.
        for (const char * pattern : {"^\\s+to$", "^<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to=functions$",
                                     "<\\|start\\|>\\s*assistant(\\s+to)",
                                     "<\\|start\\|>\\s*assistant(<\\|channel\\|>\\s*(?:commentary|analysis)\\s+to)"}) {
            out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, pattern, -1});
        }
    }
    return out;
}
