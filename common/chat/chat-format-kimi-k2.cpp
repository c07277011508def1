// Kimi K2 Thinking: "<think>" reasoning that a tool call may cut short, and tool calls with ids
// "functions." + name + ":" + number between optional section markers, each with one JSON
// arguments object and an optional end marker.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

const char * const ASSISTANT_OPEN = "<|im_assistant|>assistant<|im_middle|>";
const char * const THINK_OPEN = "<think>";
const char * const THINK_CLOSE = "</think>";
const char * const SECTION_BEGIN = "<|tool_calls_section_begin|>";
const char * const SECTION_END = "<|tool_calls_section_end|>";
const char * const CALL_BEGIN = "<|tool_call_begin|>";
const char * const ARGS_BEGIN = "<|tool_call_argument_begin|>";
const char * const CALL_END = "<|tool_call_end|>";

}   // namespace

bool common_chat_template_is_kimi_k2_thinking(const std::string & source) {
    return common_chat_source_has(source, "<|tool_calls_section_begin|>") &&
           common_chat_source_has(source, "<|tool_call_begin|>");
}

common_chat_params common_chat_params_init_kimi_k2_thinking(const common_chat_template & tmpl,
                                                            const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    // Apart from ASSISTANT_OPEN, these are all the markers that the parser below looks for.
    out.preserved_tokens = {SECTION_BEGIN, SECTION_END, CALL_BEGIN, ARGS_BEGIN, CALL_END, THINK_OPEN, THINK_CLOSE};
    common_chat_set_thinking(out, THINK_OPEN, {THINK_CLOSE});

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);

    common_chat_continue_final_message(out, params, ASSISTANT_OPEN, THINK_OPEN, THINK_CLOSE, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        common_peg_parser root = b.literal(ASSISTANT_OPEN);
        if (flags.has_schema) {
            // no tool call follows, so reasoning ends only at its closing tag; without extraction it
            // is read and dropped, as the content is the value alone
            const common_peg_parser text = b.until(THINK_CLOSE);
            return root + b.optional(THINK_OPEN + (flags.extract_reasoning ? b.reasoning(text) : text) + THINK_CLOSE) +
                   b.space() + b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)) +
                   b.end();
        }
        if (flags.extract_reasoning) {
            // Reasoning stops at whichever marker comes first, and the closing tag is optional.
            // For THINK_OPEN "plan" CALL_BEGIN the reasoning is "plan", and CALL_BEGIN is left
            // unread for the tool call parser.
            root = root + b.optional(THINK_OPEN + b.reasoning(b.until({THINK_CLOSE, SECTION_BEGIN, CALL_BEGIN})) +
                                     b.optional(b.literal(THINK_CLOSE)));
        }
        if (!flags.tools_enabled) {
            // Without extraction a thinking block has not been consumed above, so it ends up in
            // this content together with its tags.
            return root + b.content(b.until()) + b.end();
        }
        common_peg_parser calls = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string name = function.at("name").get<std::string>();
            const std::string id = "tool-" + std::to_string(i);
            // The full text becomes the call id and the nested part the tool name:
            // "functions.get_weather:12" gives that whole string as id and get_weather as name. At
            // least one digit is needed after the colon.
            const common_peg_parser call_id =
                b.tool_id("functions." + b.tool_name(b.literal(name)) + ":" + b.chars("[0-9]", 1, -1));
            // CALL_END may be missing, because the JSON value itself shows where the arguments
            // end.
            calls |= b.rule(id, b.tool(b.tool_open(call_id + ARGS_BEGIN) +
                                       b.tool_args(b.schema_from_json(b.json_value(), id + "-schema",
                                                                      common_chat_tool_params_json(function))) +
                                       b.tool_close(b.optional(b.literal(CALL_END)))));
        });
        // A maximum of -1 means no upper limit. Unless a call is required the minimum is 0, so the
        // tool-call rule can match nothing and a plain reply still parses.
        const int min_calls = flags.tool_required ? 1 : 0;
        const int max_calls = params.parallel_tool_calls ? -1 : 1;
        // CALL_BEGIN is inside the repetition, so each call brings its own. SECTION_BEGIN stays
        // outside this rule, which therefore starts at the same marker as the grammar trigger
        // below.
        const common_peg_parser tool_call = b.rule(
            "tool-call", b.repeat(CALL_BEGIN + calls, min_calls, max_calls) + b.optional(b.literal(SECTION_END)), true);
        const common_peg_parser tool_calls = b.rule("tool-calls", b.optional(b.literal(SECTION_BEGIN)) + tool_call);
        // Content has to stop at either marker, since a call may come without SECTION_BEGIN. The
        // closing b.end() rejects text left over after the calls.
        return root + common_chat_content_before_calls(b, flags, b.until({SECTION_BEGIN, CALL_BEGIN})) + tool_calls +
               b.end();
    });

    if (flags.needs_grammar) {
        // Only automatic tool choice without a schema gives a lazy grammar.
        out.grammar_lazy = !flags.has_schema && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        // The trigger word is CALL_BEGIN and not SECTION_BEGIN, because the section marker is
        // optional and waiting for it would miss calls written without one.
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, CALL_BEGIN, -1});
    }
    return out;
}
