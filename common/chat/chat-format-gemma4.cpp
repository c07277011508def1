// Gemma4: "<|turn>" turns, reasoning in a "thought" channel that a tool call may cut short,
// tool calls "<|tool_call>call:NAME{...}<tool_call|>" with arguments in the format's own value
// syntax, and response-format answers in a fenced JSON block.
#include "chat-handlers.h"
#include "chat-templates.h"
#include "base/log.h"

#include <exception>
#include <memory>
#include <string>

namespace {

const char * const MODEL_OPEN = "<|turn>model\n";
const char * const TURN_END = "<turn|>\n";
const char * const CHANNEL_OPEN = "<|channel>";
// Begins with CHANNEL_OPEN, so a parser that looks for stray channel markers has to check for
// "thought" behind them.
const char * const THOUGHT_OPEN = "<|channel>thought";
const char * const CHANNEL_CLOSE = "<channel|>";
const char * const TOOL_CALL = "<|tool_call>";
const char * const CALL_OPEN = "<|tool_call>call:";
const char * const CALL_CLOSE = "<tool_call|>";

// The length is compared first because the unsigned subtraction would wrap for a string shorter
// than the suffix.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The arguments of one tool: narrowed to its parameters schema when that reads as an object,
// the generic dictionary otherwise (also when the schema cannot be turned into a parser).
common_peg_parser tool_arguments(common_chat_peg_builder & b, size_t i, const common_json & function,
                                 const std::string & name) {
    // The generic dictionary is in place before anything can throw and is replaced only after
    // build has returned, so a failure leaves a usable parser.
    common_peg_parser args = b.ref("gemma4-dict");
    try {
        const auto doc = std::make_shared<const common_chat_schema_document>(
            common_chat_schema_document_parse(common_chat_tool_params_json(function)));
        if (doc->root && doc->root->kind() == common_chat_schema_kind::SCHEMA_OBJECT) {
            // The tool's index keeps the rules of two tools apart even when their parameters look
            // alike.
            const std::string prefix = "tool-" + std::to_string(i) + "-args";
            common_chat_gemma4_schema_parser parser(b, prefix, doc);
            args = parser.build(*doc->root, prefix);
        }
    } catch (const std::exception & e) {
        // A schema that cannot be used costs the narrowing, not the request.
        LOG_WRN("%s: tool %s uses the generic argument parser: %s\n", "operator ()", name.c_str(), e.what());
    }
    return args;
}

}   // namespace

// The single quotes are part of the search: the text must stand in the template source as a quoted
// string literal.
bool common_chat_template_is_gemma4(const std::string & source) {
    return common_chat_source_has(source, "'<|tool_call>call:'");
}

common_chat_params common_chat_params_init_gemma4(const common_chat_template & tmpl,
                                                  const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_GEMMA4);
    // A prompt that still ends with a closed turn has no model opening yet, so "<turn|>\n" is
    // followed here by "<|turn>model\n", and the same text is recorded as the generation prompt.
    if (params.add_generation_prompt && ends_with(out.prompt.str(), TURN_END)) {
        out.generation_prompt = MODEL_OPEN;
        out.prompt.append(MODEL_OPEN, false);
    }

    out.role_markers = {{3, "<|turn>user", {}}, {2, "<|turn>model", {}}};
    // Thinking ends at a call marker as well as at the closing tag, in line with block_end in the
    // parser below.
    common_chat_set_thinking(out, THOUGHT_OPEN, {CHANNEL_CLOSE, TOOL_CALL});
    out.preserved_tokens = {CHANNEL_OPEN, CHANNEL_CLOSE, TOOL_CALL, CALL_CLOSE, "<|turn>"};

    // a continued message always reopens the thought channel
    const std::string open = ends_with(out.prompt.str(), TURN_END) ? MODEL_OPEN : "";
    common_chat_continue_final_message(out, params, open, std::string(THOUGHT_OPEN) + "\n", CHANNEL_CLOSE, true);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser start = b.rule("start", b.optional(b.literal(MODEL_OPEN)));
        // The call marker is looked at but not consumed, since the tool-call rule still has to
        // read it.
        const common_peg_parser block_end = b.choice({b.literal(CHANNEL_CLOSE), b.lookahead(b.literal(TOOL_CALL))});
        const common_peg_parser thought_text = b.until({CHANNEL_CLOSE, TOOL_CALL});
        if (flags.extract_reasoning) {
            b.rule("thought", b.literal(THOUGHT_OPEN) + b.space() + b.reasoning(thought_text) + block_end);
        } else {
            // Without extraction the whole block, markers included, is passed on as content.
            b.rule("thought", b.content(b.literal(THOUGHT_OPEN) + b.space() + thought_text + block_end));
        }
        // stray channel markers are skipped by the parser and add nothing to the grammar
        const common_peg_parser stray =
            b.nbnf(b.zero_or_more(b.literal(CHANNEL_OPEN) + b.negate(b.literal("thought"))), "");
        // Succeeds on empty input when no channel marker comes next, and fails at a channel that
        // does not lead to a thought block.
        const common_peg_parser maybe_thought = b.choice(
            {b.lookahead(b.literal(CHANNEL_OPEN)) + stray + b.ref("thought"), b.negate(b.literal(CHANNEL_OPEN))});

        // Decided before tools, so a response format takes precedence when both are present.
        if (flags.has_schema) {
            return start + b.optional(maybe_thought) + "```json" + b.space() +
                   b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)) +
                   b.space() + "```";
        }
        if (flags.tools_enabled) {
            // Must come before the tool loop, whose argument parsers refer to these rules by name.
            common_chat_gemma4_value_rules(b);
            common_peg_parser tools = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const common_peg_parser args = tool_arguments(b, i, function, name);
                // The lookahead demands a brace right after the name, so a tool named "get" does
                // not match a call to "get_time", and leaves the brace for the arguments.
                tools |= b.rule("tool-" + std::to_string(i),
                                b.tool(b.tool_open(b.tool_name(b.literal(name)) + b.lookahead(b.literal("{"))) +
                                       b.tool_args(args)));
            });
            const common_peg_parser tool_call =
                b.rule("tool-call",
                       b.repeat(CALL_OPEN + tools + CALL_CLOSE, flags.tool_required ? 1 : 0,
                                params.parallel_tool_calls ? -1 : 1),
                       true);
            // With a required call, a thought block is all that may come before it.
            if (flags.tool_required) {
                return start + maybe_thought + tool_call;
            }
            const common_peg_parser content =
                b.rule("content", b.content(b.until({CHANNEL_OPEN, CHANNEL_CLOSE, TOOL_CALL})));
            const common_peg_parser message = b.rule("message", maybe_thought + content);
            // Reads past what the messages could not take, such as a stray closing tag, without
            // marking it as content.
            const common_peg_parser scan = b.rule("scan-to-toolcall", b.until(TOOL_CALL));
            return start + b.zero_or_more(message) + scan + tool_call;
        }
        // With tools off, the call marker is not a stop and stays in the text.
        const common_peg_parser content = b.rule("content", b.content(b.until({CHANNEL_OPEN, CHANNEL_CLOSE})));
        const common_peg_parser message = b.rule("message", maybe_thought + content);
        return start + b.one_or_more(message);
    });

    if (flags.needs_grammar) {
        // A schema or a required call constrains the reply from its start; otherwise the grammar
        // waits for the call marker.
        out.grammar_lazy = !(flags.has_schema || (flags.has_tools && flags.tool_required));
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, TOOL_CALL, -1});
    }
    return out;
}
