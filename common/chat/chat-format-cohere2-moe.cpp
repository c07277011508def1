// Cohere2 MoE: every part of a reply sits between paired markers (thinking, text, action); a
// reply holds either an action block with a JSON array of calls or a text block, never both.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

const char * const TURN_START = "<|START_OF_TURN_TOKEN|>";
const char * const TURN_END = "<|END_OF_TURN_TOKEN|>";
const char * const CHATBOT = "<|CHATBOT_TOKEN|>";
const char * const USER = "<|USER_TOKEN|>";
const char * const SYSTEM = "<|SYSTEM_TOKEN|>";
const char * const THINKING_START = "<|START_THINKING|>";
const char * const THINKING_END = "<|END_THINKING|>";
const char * const TEXT_START = "<|START_TEXT|>";
const char * const TEXT_END = "<|END_TEXT|>";
const char * const ACTION_START = "<|START_ACTION|>";
const char * const ACTION_END = "<|END_ACTION|>";
const char * const RESULT_START = "<|START_TOOL_RESULT|>";
const char * const RESULT_END = "<|END_TOOL_RESULT|>";

}   // namespace

// Both markers must occur, so a template with only one of them is left to the later tests of the
// chain.
bool common_chat_template_is_cohere2_moe(const std::string & source) {
    return common_chat_source_has(source, "<|START_TEXT|>") && common_chat_source_has(source, "<|START_ACTION|>");
}

// Renders the prompt first and then adds to the result what is needed to read the reply. The
// grammar is derived from the finished parser, so a change to the parser changes what the model
// may generate too.
common_chat_params common_chat_params_init_cohere2_moe(const common_chat_template & tmpl,
                                                       const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    // Two char pointers cannot be added, so the first is made a std::string here and below.
    const std::string assistant_open = std::string(TURN_START) + CHATBOT;
    common_chat_set_thinking(out, THINKING_START, {THINKING_END});
    out.preserved_tokens = {TURN_START, TURN_END, CHATBOT,      USER,       SYSTEM,       THINKING_START, THINKING_END,
                            TEXT_START, TEXT_END, ACTION_START, ACTION_END, RESULT_START, RESULT_END};
    // The tool-result marker starts with the plain system marker, so it is listed first; a
    // first-match scan in the other order would take tool results for system messages.
    out.role_markers = {
        {2, assistant_open, {}},
        {3, std::string(TURN_START) + USER, {}},
        {4, std::string(TURN_START) + SYSTEM + RESULT_START, {}},
        {1, std::string(TURN_START) + SYSTEM, {}},
    };

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);
    // Leaving the reasoning also has to open a text block, hence the two markers joined together.
    common_chat_continue_final_message(out, params, assistant_open, THINKING_START,
                                       std::string(THINKING_END) + TEXT_START, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        // Thinking also stops where a text or action block opens, so a reply that leaves out the
        // closing marker still parses. Without extraction the same span, markers included, is kept
        // as content.
        const std::vector<std::string> thinking_stops = {THINKING_END, TEXT_START, ACTION_START};
        const common_peg_parser thinking =
            flags.extract_reasoning
                ? b.optional(THINKING_START + b.reasoning(b.until(thinking_stops)) +
                             b.optional(b.literal(THINKING_END)))
                : b.optional(b.content(THINKING_START + b.until(thinking_stops) + b.optional(b.literal(THINKING_END))));
        // A schema replaces free text with one JSON value, still inside the text block.
        const common_peg_parser body =
            flags.has_schema ? b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)
                             : b.until(TEXT_END);
        const common_peg_parser text = TEXT_START + b.content(body) + b.optional(b.literal(TEXT_END));
        common_peg_parser answer = text;
        // With tools off only a text block is accepted. A required call leaves the action block
        // alone; otherwise the action is tried first, then the text.
        if (flags.tools_enabled) {
            const common_peg_parser action = common_chat_peg_tool_call_json(
                b, ACTION_START, ACTION_END, params.tools, params.parallel_tool_calls, true, "tool_name", "parameters",
                true, false, "tool_call_id", "", {"tool_call_id", "tool_name", "parameters"}, false);
            answer = flags.tool_required ? action : b.choice({action, text});
        }
        return assistant_open + thinking + answer + b.optional(b.literal(TURN_END)) + b.end();
    });

    if (flags.needs_grammar) {
        // With a schema or a required call the grammar must hold from the first token. With
        // automatic choice and no schema it waits for the action marker, so plain text stays
        // unconstrained.
        out.grammar_lazy = !flags.has_schema && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, ACTION_START, -1});
    }
    return out;
}
