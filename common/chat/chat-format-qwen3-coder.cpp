// Qwen3-Coder: "<|im_start|>" turns, optional "<think>" reasoning, and tool calls written as XML
// elements with one element per argument.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

// Builds the prompt settings, parser and grammar for a call syntax that gives each argument its
// own element. The init function adapts to the template source: without a "<think>" marker there
// is no reasoning block and the first call may omit its opening "<tool_call>" line. For each tool
// it calls tool_arguments, which settles the argument order and asks parameter_value for the form
// of each value. The trigger words serve twice, to end the content before a call and to start a
// lazy grammar.
const char * const ARG_CLOSE = "\n</parameter>\n";

// The value forms of one parameter, chosen from the JSON types its schema admits.
common_peg_parser parameter_value(common_chat_peg_builder & b, const common_chat_schema_property & prop,
                                  const std::shared_ptr<const common_chat_schema_document> & doc,
                                  const std::string & rule_name) {
    // The rule name is fixed because the body does not depend on the parameter. The newlines are
    // part of ARG_CLOSE, so a text of two lines keeps its inner line break but not the one before
    // the closing tag.
    const common_peg_parser raw_string = b.rule("xml-arg-string", [&b]() {
        return b.until_any(b.tool_arg_string_value(b.until(ARG_CLOSE)) + b.tool_arg_close(b.literal(ARG_CLOSE)),
                           std::string(ARG_CLOSE));
    });
    // The types form a bit mask, and others is that mask without the string bit. A parameter that
    // admits string or null has strings true and only the null bit left in others.
    const uint32_t types = common_chat_schema_value_types(*prop.schema);
    const bool strings = (types & COMMON_CHAT_SCHEMA_TYPE_STRING) != 0;
    const uint32_t others = types & ~(uint32_t) COMMON_CHAT_SCHEMA_TYPE_STRING;
    if (strings && others == 0) {
        return raw_string;
    }
    if (strings) {
        std::vector<common_peg_parser> alts;
        if (others & COMMON_CHAT_SCHEMA_TYPE_OBJECT) {
            alts.push_back(b.json_object());
        }
        if (others & COMMON_CHAT_SCHEMA_TYPE_ARRAY) {
            alts.push_back(b.json_array());
        }
        // Integer and number share one parser, so the list gets a single numeric entry when either
        // or both bits are set.
        if (others & (COMMON_CHAT_SCHEMA_TYPE_INTEGER | COMMON_CHAT_SCHEMA_TYPE_NUMBER)) {
            alts.push_back(b.json_number());
        }
        if (others & COMMON_CHAT_SCHEMA_TYPE_BOOLEAN) {
            alts.push_back(b.json_bool());
        }
        if (others & COMMON_CHAT_SCHEMA_TYPE_NULL) {
            alts.push_back(b.json_null());
        }
        // a value that reads as JSON of another admitted type is taken as such, anything else as text
        const common_peg_parser typed =
            b.atomic(b.tool_arg_value(b.choice(alts)) + b.tool_arg_close(b.literal(ARG_CLOSE)));
        // The typed form has to come first, since the raw string would match any text. For string
        // or number, 12 followed by the closing tag is taken as a number, but "12 apples" fails at
        // the closing tag and is read again as text.
        return b.until_any(b.choice({typed, raw_string}), std::string(ARG_CLOSE));
    }
    // Without a string type there is no text to fall back on, so the value must be JSON that fits
    // the full schema.
    return b.tool_arg_value(b.schema(b.json_value(), rule_name + "-schema", doc, prop.schema.get())) +
           b.tool_arg_close(b.literal(ARG_CLOSE));
}

// The arguments of tool i: required ones first (any order for two to six), then optional ones.
common_peg_parser tool_arguments(common_chat_peg_builder & b, size_t i, const common_json & function) {
    const std::string prefix = "tool-" + std::to_string(i);
    std::vector<common_peg_parser> required;
    std::vector<common_peg_parser> optional;
    common_chat_foreach_parameter(function, [&](size_t p, const common_chat_schema_property & prop,
                                                const std::shared_ptr<const common_chat_schema_document> & doc) {
        const std::string name = prefix + "-arg-" + std::to_string(p);
        const common_peg_parser arg =
            b.rule(name, b.tool_arg(b.tool_arg_open(b.literal("<parameter=")) + b.tool_arg_name(b.literal(prop.name)) +
                                    ">\n" + parameter_value(b, prop, doc, name)));
        (prop.required ? required : optional).push_back(arg);
    });

    // A function with no parameters keeps this empty parser.
    common_peg_parser args = b.eps();
    // Any order needs a rule for each non-empty set of outstanding arguments: six arguments give
    // 63, seven would give 127. From seven on they are therefore expected in schema order, and a
    // single one has just one order.
    if (required.size() == 1 || required.size() >= 7) {
        args = b.seq(required);
    } else if (required.size() >= 2) {
        // Bit k of the mask means that required[k] is still to come. With two arguments, mask 3
        // offers the first followed by mask 2, or the second followed by mask 1, so each appears
        // exactly once. Different paths to the same set share a rule name, which works because the
        // body depends on the mask alone. The function refers to itself by reference, so the
        // bodies must run before this block ends.
        std::function<common_peg_parser(uint32_t)> masked = [&](uint32_t mask) -> common_peg_parser {
            // Nothing is outstanding, which ends the recursion.
            if (mask == 0) {
                return b.eps();
            }
            return b.rule(prefix + "-args-" + std::to_string(mask), [&, mask]() {
                std::vector<common_peg_parser> alts;
                for (size_t k = 0; k < required.size(); ++k) {
                    if (mask & (1u << k)) {
                        alts.push_back(required[k] + masked(mask & ~(1u << k)));
                    }
                }
                return b.choice(alts);
            });
        };
        // Starts with one bit set per required argument: three of them give mask 7.
        args = masked((1u << required.size()) - 1);
    }
    // Optional arguments are accepted only after the required ones, in any order, and may repeat.
    if (!optional.empty()) {
        args = args + b.zero_or_more(b.choice(optional));
    }
    return args;
}

}   // namespace

// The last test turns down a template that builds its call with exactly this expression, even
// though the three markers are there.
bool common_chat_template_is_qwen3_coder(const std::string & source) {
    return common_chat_source_has(source, "<tool_call>") && common_chat_source_has(source, "<function=") &&
           common_chat_source_has(source, "<parameter=") &&
           !common_chat_source_has(source, "'<tool_call><function=' ~ tool_call.name ~ '>'");
}

common_chat_params common_chat_params_init_qwen3_coder(const common_chat_template & tmpl,
                                                       const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);

    const bool has_think = tmpl.source.find("<think>") != std::string::npos;
    out.preserved_tokens = {"<tool_call>", "</tool_call>"};
    if (has_think) {
        // Reasoning may also end at a tool call with no closing tag. The form with a leading
        // newline keeps that newline out of the reasoning text.
        common_chat_set_thinking(out, "<think>", {"\n</think>", "</think>", "<tool_call>"});
        out.preserved_tokens.push_back("<think>");
        out.preserved_tokens.push_back("</think>");
    }
    // The plain user marker is a prefix of the one with "<tool_response>", which has a different
    // number. Keep the longer one ahead of it, or a scan that takes the first match would pick the
    // plain marker.
    out.role_markers = {
        {2, "<|im_start|>assistant", {}},     {4, "<|im_start|>user\n<tool_response>", {}},
        {4, "<|im_start|>tool_response", {}}, {3, "<|im_start|>user", {}},
        {1, "<|im_start|>system", {}},
    };

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);
    common_chat_continue_final_message(out, params, "<|im_start|>assistant\n", "<think>\n", "\n</think>\n\n",
                                       has_think);

    // If the template has no reasoning, a call may begin directly with its function tag, so each
    // tool adds its complete tag as a trigger. The name is included, so "<function=" in ordinary
    // text is not enough.
    std::vector<std::string> trigger_words = {"<tool_call>"};
    if (!has_think) {
        common_chat_foreach_function(params.tools, [&](size_t, const common_json & tool) {
            trigger_words.push_back("<function=" + tool.at("function").at("name").get<std::string>() + ">");
        });
    }

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        common_peg_parser root = b.literal("<|im_start|>assistant\n");

        // A schema needs this block even when reasoning is not extracted, because the JSON can
        // only be matched once the thinking has been consumed. If neither applies, the thinking
        // stays in the content.
        if (has_think && (flags.extract_reasoning || flags.has_schema)) {
            const common_peg_parser text = b.until({"\n</think>", "</think>", "<tool_call>"});
            // The tool marker is only looked at, not consumed, so the call rule can still match
            // it.
            const common_peg_parser block =
                b.literal("<think>") + b.space() + (flags.extract_reasoning ? b.reasoning(text) : text) +
                b.choice({b.literal("\n</think>"), b.literal("</think>"), b.lookahead(b.literal("<tool_call>"))});
            root = root + b.optional(block);
        }
        root = root + b.space();

        if (flags.has_schema) {
            return root + b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)) +
                   b.space();
        }
        if (!flags.tools_enabled) {
            return root + b.content(b.until());
        }

        std::vector<std::string> delimiters;
        // The variants with line breaks end the content before the blank lines that lead up to a
        // call: for "Hi" followed by two newlines and "<tool_call>", the content is just "Hi".
        for (const auto & w : trigger_words) {
            delimiters.push_back("\n\n" + w);
            delimiters.push_back("\n" + w);
            delimiters.push_back(w);
        }
        std::vector<common_peg_parser> tools;
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string name = function.at("name").get<std::string>();
            // Each argument already ends with a newline through ARG_CLOSE, so the closing function
            // tag follows without a separator. It brings its own newline, which is why
            // "</tool_call>" is matched directly after the tool.
            tools.push_back(b.rule("tool-" + std::to_string(i),
                                   b.tool(b.tool_open(b.literal("<function=")) + b.tool_name(b.literal(name)) + ">\n" +
                                          b.tool_args(tool_arguments(b, i, common_json(function))) +
                                          b.tool_close(b.literal("</function>\n")))));
        });
        const common_peg_parser any_tool = b.choice(tools);
        const common_peg_parser call =
            b.rule("tool-call", b.literal("<tool_call>\n") + any_tool + "</tool_call>" + b.space());
        // Only the first call may lack the opening line, and only without reasoning in the
        // template. Later calls go through the strict rule, and the closing tag is expected in
        // both forms.
        const common_peg_parser first = has_think
                                            ? call
                                            : b.rule("tool-call-first", b.optional(b.literal("<tool_call>\n")) +
                                                                            any_tool + "</tool_call>" + b.space());
        const common_peg_parser calls =
            b.rule("tool-call-root", params.parallel_tool_calls ? first + b.zero_or_more(call) : first, true);
        return root + common_chat_content_before_calls(b, flags, b.until(delimiters)) + b.space() +
               (flags.tool_required ? calls : b.optional(calls));
    });

    if (flags.needs_grammar) {
        // Free text may come before a call only under automatic choice without a schema, so the
        // grammar is lazy just then. The trigger words are registered for that case alone.
        out.grammar_lazy = flags.has_tools && !flags.has_schema && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        if (out.grammar_lazy) {
            for (const auto & w : trigger_words) {
                out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, w, -1});
            }
        }
    }
    return out;
}
