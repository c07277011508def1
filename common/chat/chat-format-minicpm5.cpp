// MiniCPM5: "<|im_start|>" turns, "<think>" reasoning, and tool calls as "<function name=...>"
// elements with one "<param name=...>" element per argument; string values may be CDATA sections.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

// Prepares the prompt and builds a parser that reads the assistant marker, the reasoning, and then
// a schema value, plain text, or text followed by function elements. Each function gets its own
// rule, whose arguments are collected in two parallel lists: the parsers and whether each is
// required. Those lists feed a helper that accepts arguments in any order but insists on the
// required ones. The grammar, when needed, comes from the same parser.
bool common_chat_template_is_minicpm5(const std::string & source) {
    return common_chat_source_has(source, "Tool usage guidelines:") &&
           common_chat_source_has(source, "<function name=\"") && common_chat_source_has(source, "<param name=\"");
}

common_chat_params common_chat_params_init_minicpm5(const common_chat_template & tmpl,
                                                    const common_chat_render_params & params) {
    const std::string assistant_open = "<|im_start|>assistant\n";
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    common_chat_set_thinking(out, "<think>", {"</think>"});
    out.preserved_tokens = {"<function", "<param", "</function>", "</param>", "<think>", "</think>"};
    // The tool-response marker begins with the whole user marker and is therefore listed before
    // it. In the other order, a search that takes the first match would see tool results as user
    // turns.
    out.role_markers = {{2, "<|im_start|>assistant", {}},
                        {4, "<|im_start|>user\n<tool_response>", {}},
                        {3, "<|im_start|>user", {}},
                        {1, "<|im_start|>system", {}}};

    common_chat_continue_final_message(out, params, assistant_open, "<think>\n", "\n</think>\n\n", true);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        common_peg_parser root = b.literal(assistant_open);
        // With extraction on, the block is not optional: both tags must be there, though the text
        // between them may be empty.
        if (flags.extract_reasoning) {
            root = root + "<think>" + b.space() + b.reasoning(b.until("</think>")) + b.space() + "</think>" + b.space();
        }
        if (flags.has_schema) {
            return root + b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema));
        }
        if (!flags.tools_enabled) {
            return root + b.content(b.until()) + b.end();
        }
        const common_peg_parser param_close = b.tool_arg_close(b.literal("</param>"));
        // CDATA first: its text may hold "</param>"
        const common_peg_parser cdata =
            "<![CDATA[" + b.until_any(b.tool_arg_string_value(b.until("]]>")) + "]]>", "]]>") + param_close;
        // Refusing the CDATA opening here keeps a section that failed above from being read as
        // plain text with its markers in the value. For "<![CDATA[a</param>b]]></param>" this
        // reading would stop at the first close tag, while the CDATA one yields "a</param>b".
        const common_peg_parser plain =
            b.negate(b.literal("<![CDATA[")) +
            b.until_any(b.tool_arg_string_value(b.until("</param>")) + param_close, "</param>");
        const common_peg_parser string_value = b.choice({cdata, plain});

        common_peg_parser elements = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string name = function.at("name").get<std::string>();
            const std::string id = "tool-" + std::to_string(i);
            std::vector<common_peg_parser> args;
            // Entry n belongs to entry n of args, so the two must be filled together for each
            // parameter.
            std::vector<bool> required_args;
            common_chat_foreach_parameter(
                function, [&](size_t p, const common_chat_schema_property & prop,
                              const std::shared_ptr<const common_chat_schema_document> & doc) {
                    // A schema that accepts strings at all is read as raw text, even if it admits
                    // other kinds: for a string or integer parameter, 42 arrives as text. Only
                    // schemas without strings are read as JSON.
                    const common_peg_parser value =
                        common_chat_schema_accepts_string(*prop.schema)
                            ? string_value
                            : b.tool_arg_value(b.schema(b.json_value(), id + "-arg-" + std::to_string(p) + "-schema",
                                                        doc, prop.schema.get())) +
                                  param_close;
                    args.push_back(
                        b.tool_arg(b.tool_arg_open("<param name=\"" + b.tool_arg_name(b.literal(prop.name)) + "\">") +
                                   value) +
                        b.space());
                    required_args.push_back(prop.required);
                });
            // any order and repeats, but a call the grammar lets through must carry every
            // required argument, or the tool cannot be called with it
            const common_peg_parser arguments = common_chat_repeat_covering(b, id + "-args", args, required_args);
            elements |=
                b.rule(id, b.tool(b.tool_open("<function name=\"" + b.tool_name(b.literal(name)) + "\">") + b.space() +
                                  b.tool_args(arguments) + b.space() + b.tool_close(b.literal("</function>"))));
        });
        // The bounds follow from two settings: a required call without parallel calls gives
        // exactly one, optional calls with parallel ones give zero or more, -1 meaning no upper
        // limit. The zero minimum lets a plain text reply through.
        const common_peg_parser tool_call = b.rule(
            "tool-call",
            b.repeat(elements + b.space(), flags.tool_required ? 1 : 0, params.parallel_tool_calls ? -1 : 1), true);
        return root + common_chat_content_before_calls(b, flags, b.until("<function")) + tool_call + b.end();
    });

    if (flags.needs_grammar) {
        out.grammar_lazy = !(flags.has_schema || (flags.has_tools && flags.tool_required));
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        // The trigger is just the start of the tag, without the name attribute, so it fires before
        // the model has chosen a function and the grammar can limit that choice.
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "<function", -1});
    }
    return out;
}
