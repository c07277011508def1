// Functionary v3.2: an assistant turn is a series of items, each ">>>" and a recipient: "all"
// introduces text for the user, a tool name a call whose arguments are one JSON value.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

const char * const HEADER = "<|start_header_id|>assistant<|end_header_id|>\n\n";
const char * const RECIPIENT = ">>>";

}   // namespace

bool common_chat_template_is_functionary_v3_2(const std::string & source) {
    return common_chat_source_has(source, ">>>all") && common_chat_source_has(source, ">>>${recipient}");
}

common_chat_params common_chat_params_init_functionary_v3_2(const common_chat_template & tmpl,
                                                            const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    out.preserved_tokens = {">>>all"};
    // the continued text is for the user
    common_chat_continue_final_text(out, params, std::string(HEADER) + ">>>all\n");

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser head = b.literal(std::string(HEADER) + RECIPIENT);
        if (flags.has_schema) {
            // the reply is one text item for the user holding the requested JSON value
            return head + "all\n" +
                   b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)) + b.end();
        }
        if (!flags.tools_enabled) {
            return head + "all\n" + b.content(b.until()) + b.end();
        }
        common_peg_parser call = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string id = "tool-" + std::to_string(i);
            call |=
                b.rule(id, b.tool(b.tool_open(b.tool_name(b.literal(function.at("name").get<std::string>())) + "\n") +
                                  b.tool_args(b.schema_from_json(b.json_value(), id + "-schema",
                                                                 common_chat_tool_params_json(function)))));
        });
        const common_peg_parser text_then = "all\n" + b.content(b.until(RECIPIENT));
        const common_peg_parser text_only = "all\n" + b.content(b.until());
        const common_peg_parser next = RECIPIENT + call;
        // A lazy grammar starts where the trigger pattern matched, at the recipient marker, so
        // the rule reads that marker before the first call; the parser never sees it there.
        const common_peg_parser calls =
            b.rule("tools", b.optional(b.literal(RECIPIENT)) + call + b.zero_or_more(next), true);
        common_peg_parser body;
        if (flags.tool_required) {
            // a required reply opens with its call: no text item for the user comes first
            body = calls;
        } else {
            body = params.parallel_tool_calls ? b.choice({text_then + RECIPIENT + calls, text_only, calls})
                                              : b.choice({text_then + next, text_only, call});
        }
        return head + body + b.end();
    });

    if (flags.needs_grammar) {
        out.grammar_lazy = !flags.has_schema && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, ">>>(?!all)", -1});
    }
    return out;
}
