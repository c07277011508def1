// GigaChatV3: messages separated by "<|message_sep|>" and a blank line, each role followed by
// "<|role_sep|>"; a tool call is a message of its own with the role "function call" holding one
// JSON object. No reasoning, at most one call per reply.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

const char * const MESSAGE_SEP = "<|message_sep|>\n\n";
const char * const ASSISTANT_OPEN = "assistant<|role_sep|>\n";
const char * const CALL_OPEN = "<|message_sep|>\n\nfunction call<|role_sep|>\n";

}   // namespace

bool common_chat_template_is_gigachat_v3(const std::string & source) {
    return common_chat_source_has(source, "<|role_sep|>") && common_chat_source_has(source, "<|message_sep|>") &&
           !common_chat_source_has(source, "<|function_call|>");
}

common_chat_params common_chat_params_init_gigachat_v3(const common_chat_template & tmpl,
                                                       const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    out.preserved_tokens = {MESSAGE_SEP, "<|role_sep|>\n"};
    common_chat_continue_final_text(out, params, ASSISTANT_OPEN);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);
    bool needs_grammar = flags.needs_grammar;

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        if (flags.has_schema) {
            return ASSISTANT_OPEN +
                   b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema));
        }
        if (!flags.tools_enabled) {
            needs_grammar = false;
            return ASSISTANT_OPEN + b.content(b.until());
        }
        // every element must be a function tool: a malformed one fails the request
        common_peg_parser choice = b.choice();
        for (size_t i = 0; i < params.tools.size(); ++i) {
            const common_json & function = params.tools.at(i).at("function");
            const std::string id = "tool-" + std::to_string(i);
            const common_peg_parser name =
                b.json_member("name", "\"" + b.tool_name(b.literal(function.at("name").get<std::string>())) + "\"");
            const common_peg_parser args =
                b.json_member("arguments", b.tool_args(b.schema_from_json(b.json_value(), id + "-schema",
                                                                          common_chat_tool_params_json(function))));
            choice |= b.rule(id, b.tool_open("{" << name) << "," << args << "}");
        }
        const common_peg_parser call = b.rule("tool-call", CALL_OPEN + choice);
        const common_peg_parser root = b.rule("tool-call-root", b.repeat(call, flags.tool_required ? 1 : 0, 1), true);
        // no blanks between the text and the call: the text already holds every blank before the
        // separator, and blanks there would let the grammar complete a separator the text began
        return ASSISTANT_OPEN + common_chat_content_before_calls(b, flags, b.until(MESSAGE_SEP)) + root;
    });

    if (needs_grammar) {
        out.grammar_lazy = !flags.has_schema && flags.has_tools && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, CALL_OPEN, -1});
    }
    return out;
}
