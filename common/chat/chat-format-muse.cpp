// Muse Spark and Muse Glimmer: assistant messages addressed to a recipient (" to=self" for
// reasoning, " to=commentary" for a preamble under Spark, " to=user" or none for the answer, any
// other for a tool call whose body is an "atem:" invocation block). Glimmer has no preamble.
#include "chat-apply.h"
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

// Builds the prompt, parser and grammar trigger for two template families that share one message
// syntax. Both public init functions call muse_params, passing whether a preamble is allowed and
// their own trigger pattern. The parser treats the output as a chain of messages, each opened by
// START: leading ones that close with EOM, then an answer or tool calls. The generation prompt is
// START itself, so the parser expects that opening ahead of the generated text.
const char * const START = "<|start|>assistant";
const char * const EOM = "<|eom|>";
const char * const EOT = "<|eot|>";
const char * const PARAM_CLOSE = "</atem:parameter>";

// The trigger is a regular expression and is used only when a grammar is needed. The preamble flag
// changes which messages may come before the last one, so flag and trigger have to agree on
// whether commentary counts as a tool recipient.
common_chat_params muse_params(const common_chat_template & tmpl, const common_chat_render_params & params,
                               bool preamble, const char * trigger) {
    common_chat_params out;
    out.prompt = common_chat_template_render(tmpl, params);
    out.generation_prompt = START;
    out.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.supports_thinking = true;
    out.preserved_tokens = {"<|start|>",
                            "<|message|>",
                            EOM,
                            EOT,
                            "<atem:function_calls>",
                            "<atem:invoke",
                            "<atem:parameter",
                            PARAM_CLOSE,
                            "</atem:invoke>",
                            "</atem:function_calls>"};
    out.role_markers = {{2, START, {}}, {3, "<|start|>user", {}}, {1, "<|start|>system", {}}, {4, "<|start|>tool", {}}};

    // Reasoning and answer are separate messages, so the text that closes the reasoning also opens
    // the answer. The std::string is needed because two character pointers cannot be added.
    common_chat_continue_final_message(out, params, START, " to=self<|message|>",
                                       std::string(EOM) + START + " to=user<|message|>", true);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser start = b.rule("start", b.literal(START));
        if (!flags.extract_reasoning && !flags.needs_grammar) {
            // every marker after the opening stays in the content
            return start + b.content(b.until());
        }
        // Thoughts that are not to be extracted are kept as content instead of being dropped. The
        // rule is registered here for its name alone and fetched later through b.ref("analysis"),
        // so the names must stay the same.
        const common_peg_parser thought = b.until(EOM);
        b.rule("analysis",
               " to=self<|message|>" + (flags.extract_reasoning ? b.reasoning(thought) : b.content(thought)) + EOM);
        common_peg_parser aside = b.ref("analysis");
        if (preamble) {
            const common_peg_parser pre =
                b.rule("preamble", " to=commentary<|message|>" + b.content(b.until(EOM)) + EOM);
            aside = b.rule("aside", b.choice({b.ref("analysis"), pre}));
        }
        // The text stops before EOT or EOM without consuming either. That leaves EOM in place for
        // the branch where a tool call follows the answer.
        const common_peg_parser final_msg =
            b.rule("final", b.optional(b.literal(" to=user")) + "<|message|>" + b.content(b.until({EOT, EOM})));

        // Only reasoning messages may come before the response here, even where a preamble is
        // otherwise allowed. The JSON is accepted with or without a fence.
        if (flags.has_schema) {
            const common_peg_parser value =
                b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema));
            const common_peg_parser response = b.rule(
                "response-format", b.optional(b.literal(" to=user")) + "<|message|>" +
                                       b.choice({b.literal("```json") + b.space() + value + b.space() + "```", value}));
            return b.zero_or_more(start + b.ref("analysis")) + start + response;
        }
        if (flags.tools_enabled) {
            // The closing tag is part of this parser, as it is of the JSON form below, so whatever
            // is chosen as value already ends the parameter.
            const common_peg_parser string_value = b.until_any(
                b.tool_arg_string_value(b.until(PARAM_CLOSE)) + b.tool_arg_close(b.literal(PARAM_CLOSE)), PARAM_CLOSE);
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const std::string id = "tool-" + std::to_string(i);
                // The two vectors run in parallel: entry p of required_args describes entry p of
                // args, so both must be filled in the same step.
                std::vector<common_peg_parser> args;
                std::vector<bool> required_args;
                common_chat_foreach_parameter(
                    function, [&](size_t p, const common_chat_schema_property & prop,
                                  const std::shared_ptr<const common_chat_schema_document> & doc) {
                        const common_peg_parser value =
                            common_chat_schema_accepts_string(*prop.schema)
                                ? string_value
                                : b.tool_arg_value(b.schema(b.json_value(),
                                                            id + "-arg-" + std::to_string(p) + "-schema", doc,
                                                            prop.schema.get())) +
                                      b.tool_arg_close(b.literal(PARAM_CLOSE));
                        // The whitespace after a parameter lies outside the argument, so it does
                        // not become part of the value.
                        args.push_back(b.tool_arg(b.tool_arg_open("<atem:parameter name=\"" +
                                                                  b.tool_arg_name(b.literal(prop.name)) + "\">") +
                                                  value) +
                                       b.space());
                        required_args.push_back(prop.required);
                    });
                // any order and repeats, but every required argument at least once: a call
                // without one cannot be made
                const common_peg_parser arguments = common_chat_repeat_covering(b, id + "-args", args, required_args);
                // The recipient is skipped without comparing it to the tool. The name that counts
                // is the one in the invoke element, which must equal this tool's name.
                const common_peg_parser open =
                    b.tool_open(" to=" + b.until("<|message|>") + "<|message|><atem:function_calls>" + b.space() +
                                "<atem:invoke name=\"" + b.tool_name(b.literal(name)) + "\">" + b.space());
                const common_peg_parser close = b.tool_close("</atem:invoke>" + b.space() + "</atem:function_calls>");
                calls |= b.rule(id, b.tool(open << b.tool_args(arguments) << close));
            });
            // Parallel calls are messages of their own, so EOM and a new opening stand between
            // them, unlike several invocations inside one block.
            common_peg_parser call = calls;
            if (params.parallel_tool_calls) {
                call = calls + b.zero_or_more(EOM + start + calls);
            }
            const common_peg_parser tool_call = b.rule("tool-call", call, true);
            // The repeat takes whole messages only. For reasoning followed by a call, the second
            // round matches START but fails at the recipient, gives START back and ends the loop;
            // the start after the loop then matches that same opening.
            const common_peg_parser head = b.zero_or_more(start + aside) + start;
            if (flags.tool_required) {
                return head + tool_call;
            }
            // The call is tried first. An answer addressed to user also begins with " to=", but it
            // fails at the function_calls tag and falls through to final_msg, which may itself be
            // followed by calls.
            return head + b.choice({tool_call, final_msg + b.optional(EOM + start + tool_call)});
        }
        return b.zero_or_more(start + aside) + start + final_msg;
    });

    if (flags.needs_grammar) {
        // With a schema or a required call the grammar applies from the start; otherwise it waits
        // for the trigger pattern.
        out.grammar_lazy = !flags.has_schema && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, trigger, -1});
    }
    return out;
}

}   // namespace

// Both markers are required. A source that also contains the function_calls tag passes the Glimmer
// test as well, so the order in which a caller asks matters.
bool common_chat_template_is_muse_spark(const std::string & source) {
    return common_chat_source_has(source, "to=commentary") && common_chat_source_has(source, "<|eom|>");
}

// The lookaheads reject a recipient only when the message marker follows it directly: "
// to=user<|message|>" does not trigger, while " to=user_info<|message|>" does. The capture group
// begins at " to=", which leaves the assistant opening outside it.
common_chat_params common_chat_params_init_muse_spark(const common_chat_template & tmpl,
                                                      const common_chat_render_params & params) {
    // Anchored at the start of the output as well: the generation prompt holds the first
    // opening, and a lazy grammar never sees it, so a call in the first message would otherwise
    // go unconstrained.
    return muse_params(tmpl, params, true,
                       "(?:^|<\\|start\\|>assistant)( to=(?!self<\\|message\\|>)(?!commentary<\\|message\\|>)"
                       "(?!user<\\|message\\|>)[^<]*?<\\|message\\|>)");
}

bool common_chat_template_is_muse_glimmer(const std::string & source) {
    return common_chat_source_has(source, "<atem:function_calls>") && common_chat_source_has(source, "<|eom|>");
}

// With no preamble in this family, only self and user are excluded, so " to=commentary<|message|>"
// matches the trigger like a tool name.
common_chat_params common_chat_params_init_muse_glimmer(const common_chat_template & tmpl,
                                                        const common_chat_render_params & params) {
    return muse_params(tmpl, params, false,
                       "(?:^|<\\|start\\|>assistant)( to=(?!self<\\|message\\|>)(?!user<\\|message\\|>)[^<]*?"
                       "<\\|message\\|>)");
}
