// Kimi K3: blocks opened and closed by "<|open|>"/"<|close|>" with attributes up to "<|sep|>": a
// think block, a response block and a tools block of calls whose arguments carry a key
// attribute and a raw value, read as JSON when the property declares a type other than string.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

const char * const ASSISTANT_OPEN = "<|open|>message role=\"assistant\"<|sep|>";
const char * const MESSAGE_CLOSE = "<|close|>message<|sep|>";
const char * const END_OF_MSG = "<|end_of_msg|>";
const char * const THINK_OPEN = "<|open|>think<|sep|>";
const char * const THINK_CLOSE = "<|close|>think<|sep|>";
const char * const RESPONSE_OPEN = "<|open|>response<|sep|>";
const char * const RESPONSE_CLOSE = "<|close|>response<|sep|>";
const char * const TOOLS_OPEN = "<|open|>tools<|sep|>";
const char * const TOOLS_CLOSE = "<|close|>tools<|sep|>";
const char * const CALL_OPEN = "<|open|>call tool=\"";
const char * const CALL_CLOSE = "<|close|>call<|sep|>";
const char * const ARG_OPEN = "<|open|>argument key=\"";
const char * const ARG_CLOSE = "<|close|>argument<|sep|>";
const char * const SEP = "<|sep|>";

// The property's "type" when it is a string; "string" otherwise (no type, a list of types).
std::string declared_type(const common_json & property) {
    if (property.is_object() && property.contains("type") && property.at("type").is_string()) {
        return property.at("type").get<std::string>();
    }
    return "string";
}

}   // namespace

bool common_chat_template_is_kimi_k3(const std::string & source) {
    return common_chat_source_has(source, "<|open|>") && common_chat_source_has(source, "<|close|>") &&
           common_chat_source_has(source, "<|end_of_msg|>");
}

common_chat_params common_chat_params_init_kimi_k3(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    common_chat_set_thinking(out, THINK_OPEN, {THINK_CLOSE});
    out.preserved_tokens = {"<|open|>", "<|close|>", "<|sep|>", END_OF_MSG};
    // tool results and system messages carry further attributes after the role
    out.role_markers = {
        {2, ASSISTANT_OPEN, {}},
        {3, "<|open|>message role=\"user\"<|sep|>", {}},
        {4, "<|open|>message role=\"tool\"", {}},
        {1, "<|open|>message role=\"system\"", {}},
    };

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);

    common_chat_continue_final_message(out, params, ASSISTANT_OPEN, THINK_OPEN,
                                       std::string(THINK_CLOSE) + RESPONSE_OPEN, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser think_text = b.until({THINK_CLOSE, RESPONSE_OPEN});
        if (flags.has_schema) {
            // a think block is closed before the value; without extraction it is read and dropped,
            // as the content is the value alone
            const common_peg_parser thought = b.until(THINK_CLOSE);
            return b.optional(b.literal(ASSISTANT_OPEN)) +
                   b.optional(THINK_OPEN + (flags.extract_reasoning ? b.reasoning(thought) : thought) + THINK_CLOSE) +
                   b.optional(b.literal(RESPONSE_OPEN)) + b.space() +
                   b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)) + b.space() +
                   b.optional(b.literal(RESPONSE_CLOSE)) + b.optional(b.literal(MESSAGE_CLOSE)) +
                   b.optional(b.literal(END_OF_MSG)) + b.end();
        }
        // a required reply opens with its call block, after a reasoning block that opens with its tag:
        // no text for the user, and no untagged text read as reasoning
        const bool call_first = flags.tools_enabled && flags.tool_required;
        const common_peg_parser think_open = call_first ? b.literal(THINK_OPEN) : b.optional(b.literal(THINK_OPEN));
        common_peg_parser root =
            b.optional(b.literal(ASSISTANT_OPEN)) +
            b.optional(think_open + (flags.extract_reasoning ? b.reasoning(think_text) : b.content(think_text)) +
                       b.optional(b.literal(THINK_CLOSE)));
        if (!call_first) {
            root = root + b.optional(b.literal(RESPONSE_OPEN)) +
                   b.content(b.until({RESPONSE_CLOSE, TOOLS_OPEN, MESSAGE_CLOSE})) +
                   b.optional(b.literal(RESPONSE_CLOSE));
        }
        if (flags.tools_enabled) {
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const common_json schema = common_chat_tool_params_json(function);
                common_peg_parser args = b.eps();
                if (schema.contains("properties") && schema.at("properties").is_object() &&
                    !schema.at("properties").empty()) {
                    common_peg_parser arg_choice = b.choice();
                    size_t k = 0;
                    for (const auto & [key, property] : schema.at("properties").items()) {
                        const common_peg_parser text = b.until(ARG_CLOSE);
                        const common_peg_parser value = declared_type(property) == "string"
                                                            ? b.tool_arg_string_value(text)
                                                            : b.tool_arg_value(text);
                        arg_choice |= b.rule("kimi-k3-arg-" + std::to_string(i) + "-" + std::to_string(k),
                                             b.tool_arg(b.tool_arg_open(b.literal(ARG_OPEN)) +
                                                        b.tool_arg_name(b.literal(key)) + "\"" + b.until(SEP) + SEP +
                                                        value + b.tool_arg_close(b.literal(ARG_CLOSE))));
                        ++k;
                    }
                    args = b.zero_or_more(arg_choice);
                }
                calls |=
                    b.rule("kimi-k3-tool-" + std::to_string(i),
                           b.tool(b.tool_open(CALL_OPEN + b.tool_name(b.literal(name)) + "\"" + b.until(SEP) + SEP) +
                                  b.tool_args(args) + b.tool_close(b.literal(CALL_CLOSE))));
            });
            // any number of calls, whatever parallel_tool_calls says
            const common_peg_parser block =
                b.rule("kimi-k3-tool-call",
                       TOOLS_OPEN + b.one_or_more(calls) + TOOLS_CLOSE + b.optional(b.literal(MESSAGE_CLOSE)) +
                           b.optional(b.literal(END_OF_MSG)),
                       true);
            root = root + (flags.tool_required ? block : b.optional(block));
        }
        return root + b.optional(b.literal(MESSAGE_CLOSE)) + b.optional(b.literal(END_OF_MSG)) + b.end();
    });

    if (flags.needs_grammar) {
        out.grammar_lazy = !flags.has_schema && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, TOOLS_OPEN, -1});
    }
    return out;
}
