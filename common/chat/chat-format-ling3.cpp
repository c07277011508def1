// Ling 3.0 (Bailing V3): turns framed by "<role>...</role>" and closed by "<|role_end|>", a
// "<think>" block, and tool calls with key/value argument elements whose values are read by the
// JSON kinds the parameter's schema admits.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

// Turns a template and its parameters into a prompt, a parser for the reply and, when needed, a
// grammar made from that parser. The init function first settles whether the reply starts inside a
// thinking block, because this decides which markers end the reasoning and whether an opening tag
// is expected. It then builds one string rule shared by the tools, and tool_call adds one
// alternative per function, using argument_value for each parameter. The string rule has to exist
// before the tools are walked, as their arguments are built from it.
const char * const ASSISTANT_OPEN = "<role>ASSISTANT</role>";
const char * const ROLE_END = "<|role_end|>";
const char * const THINK_OPEN = "<think>";
const char * const THINK_CLOSE = "</think>";
const char * const CALL_OPEN = "<tool_call>";
const char * const CALL_CLOSE = "</tool_call>";
const char * const VALUE_CLOSE = "</arg_value>";

// Whether the prompt leaves a thinking block open for the reply to continue.
bool thinking_open_in(const std::string & generation_prompt) {
    // Only the last tag of each kind counts. In "<think>a</think><think>" the last opening tag is
    // at 16 and the last closing tag at 8, so the block is open; without the final "<think>" the
    // positions are 0 and 8 and it is closed.
    const size_t open = generation_prompt.rfind(THINK_OPEN);
    if (open == std::string::npos) {
        return false;
    }
    const size_t close = generation_prompt.rfind(THINK_CLOSE);
    return close == std::string::npos || open > close;
}

// The value of property p of tool i after "<arg_value>", closed by "</arg_value>".
common_peg_parser argument_value(common_chat_peg_builder & b, const common_peg_parser & string_value,
                                 const common_chat_schema_property & prop,
                                 const std::shared_ptr<const common_chat_schema_document> & doc,
                                 const std::string & name) {
    // The schema's kinds come as a bit mask. Splitting off the string bit gives three cases: no
    // string, string alone, and string mixed with other kinds.
    const uint32_t types = common_chat_schema_value_types(*prop.schema);
    const bool strings = (types & COMMON_CHAT_SCHEMA_TYPE_STRING) != 0;
    const uint32_t others = types & ~(uint32_t) COMMON_CHAT_SCHEMA_TYPE_STRING;
    // The value and its close tag are matched together, so a JSON value followed by more text does
    // not count as typed. For a string or integer property, "42" is therefore read as JSON, while
    // "42 apples" falls through to the text reading.
    auto typed = [&]() {
        return b.tool_arg_value(b.schema(b.json_value(), name + "-schema", doc, prop.schema.get())) +
               b.tool_arg_close(b.literal(VALUE_CLOSE));
    };
    if (!strings) {
        return typed();
    }
    // A property that admits only strings never goes through JSON, so the reply's 42 stays the
    // text "42" and quotes stay part of the value.
    if (others == 0) {
        return string_value;
    }
    // a JSON value right before the close tag is taken as such, anything else as text; the
    // grammar lets any text through as a string
    return b.nbnf(b.choice({b.atomic(typed()), string_value}), "ling3-arg-string");
}

// The call of tool i: its name, then the required arguments (any order for two to six), then
// optional ones any number of times.
common_peg_parser tool_call(common_chat_peg_builder & b, size_t i, const common_json & function,
                            const common_peg_parser & string_value) {
    const std::string index = std::to_string(i);
    std::vector<common_peg_parser> required;
    std::vector<common_peg_parser> optional;
    common_chat_foreach_parameter(function, [&](size_t p, const common_chat_schema_property & prop,
                                                const std::shared_ptr<const common_chat_schema_document> & doc) {
        // Tool and parameter positions make the rule name unique: parameter 1 of tool 0 is
        // "ling3-arg-0-1". Two tools with a parameter of the same name thus keep separate rules
        // and schemas.
        const std::string name = "ling3-arg-" + index + "-" + std::to_string(p);
        const common_peg_parser open =
            b.tool_arg_open("<arg_key>" + b.tool_arg_name(b.literal(prop.name)) + "</arg_key>");
        // The leading blanks belong to the argument's own rule, so arguments may be separated by
        // newlines or nothing at all, whatever order they come in.
        const common_peg_parser arg =
            b.rule(name, b.space() + b.tool_arg(open + b.space() + "<arg_value>" +
                                                argument_value(b, string_value, prop, doc, name)));
        (prop.required ? required : optional).push_back(arg);
    });
    common_peg_parser args = b.any_order("ling3-" + index + "-args", required);
    // The repetition is added only when there is something to choose from. Optional arguments are
    // accepted only after the required ones.
    if (!optional.empty()) {
        args = args + b.zero_or_more(b.choice(optional));
    }
    const std::string tool_name = function.at("name").get<std::string>();
    return b.rule("ling3-tool-" + index, b.tool(b.tool_open(CALL_OPEN + b.tool_name(b.literal(tool_name)) + b.space()) +
                                                b.tool_args(args) + b.tool_close(b.space() + CALL_CLOSE)));
}

}   // namespace

bool common_chat_template_is_ling_3(const std::string & source) {
    return common_chat_source_has(source, "<role>ASSISTANT</role>") && common_chat_source_has(source, "<arg_key>");
}

common_chat_params common_chat_params_init_ling3(const common_chat_template & tmpl,
                                                 const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    // A call marker ends the thinking as well as the closing tag, in line with the delimiters used
    // below when the prompt leaves the block open.
    common_chat_set_thinking(out, THINK_OPEN, {THINK_CLOSE, CALL_OPEN});
    out.preserved_tokens = {THINK_OPEN,   THINK_CLOSE,   CALL_OPEN,   CALL_CLOSE, "<arg_key>",
                            "</arg_key>", "<arg_value>", VALUE_CLOSE, ROLE_END};
    out.additional_stops = {ROLE_END};
    out.role_markers = {
        {2, ASSISTANT_OPEN, {}},
        {3, "<role>HUMAN</role>", {}},
        {4, "<role>OBSERVATION</role>", {}},
        {1, "<role>SYSTEM</role>", {}},
    };

    common_chat_continue_final_message(out, params, std::string(ASSISTANT_OPEN) + "\n", THINK_OPEN, THINK_CLOSE, true);
    // For a continued final message the setting decides, and every value but the content one
    // counts as open. Otherwise the tags in the generation prompt decide.
    const bool thinking_open = common_chat_continues_final(params)
                                   ? params.continue_final != COMMON_CHAT_CONTINUE_FINAL_CONTENT
                                   : thinking_open_in(out.generation_prompt);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser opening = b.optional(ASSISTANT_OPEN + b.space());
        // With the block already open, "plan<tool_call>" gives the reasoning "plan" and leaves the
        // call to be read, although no closing tag was written. The closing tag is optional
        // further down for the same reason.
        std::vector<std::string> delimiters = {THINK_CLOSE};
        if (thinking_open) {
            delimiters.push_back(CALL_OPEN);
        }
        const common_peg_parser thinking_text =
            flags.extract_reasoning ? b.reasoning(b.until(delimiters)) : b.content(b.until(delimiters));
        // a required reply is its calls: reasoning before them opens with its tag unless the prompt
        // opened it, and no text for the user comes before or after them
        const bool call_first = flags.tools_enabled && flags.tool_required;
        const common_peg_parser think_open =
            call_first && !thinking_open ? b.literal(THINK_OPEN) : b.optional(b.literal(THINK_OPEN));
        const common_peg_parser think = b.optional(think_open + thinking_text + b.optional(b.literal(THINK_CLOSE)));
        const common_peg_parser tail = call_first
                                           ? b.optional(b.literal(ROLE_END))
                                           : b.optional(b.content(b.until(ROLE_END))) + b.optional(b.literal(ROLE_END));

        // The schema is tested before tools. Here both think tags are required, and the JSON value
        // has to be the last thing in the reply.
        if (flags.has_schema) {
            return opening + THINK_OPEN + thinking_text + THINK_CLOSE + b.space() +
                   b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)) + b.end();
        }
        if (!flags.tools_enabled) {
            return opening + think + tail + b.end();
        }

        // argument_value passes this same rule name to nbnf for values that may be text or JSON,
        // so the grammar uses this rule for them. Renaming it in one place only would break that
        // link.
        const common_peg_parser string_value = b.rule("ling3-arg-string", [&b]() {
            return b.tool_arg_string_value(b.until(VALUE_CLOSE)) + b.tool_arg_close(b.literal(VALUE_CLOSE));
        });
        common_peg_parser call = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            call |= tool_call(b, i, tool.at("function"), string_value);
        });
        common_peg_parser calls = call;
        // Without parallel calls exactly one call is read; with them, more may follow, separated
        // by optional blanks.
        if (params.parallel_tool_calls) {
            calls = call + b.zero_or_more(b.space() + call);
        }
        // The tail stands both inside this rule and after it. When calls are present this one
        // takes the closing marker, and the later one can match nothing since its parts are
        // optional; when there are none, the later one reads the rest.
        const common_peg_parser tool_calls = b.rule("ling3-tool-call", calls + b.space() + tail, true);
        return opening + think + common_chat_content_before_calls(b, flags, b.until(CALL_OPEN)) +
               (flags.tool_required ? tool_calls : b.optional(tool_calls)) + tail + b.end();
    });

    if (flags.needs_grammar) {
        // Only optional tools without a schema let the grammar sleep until the call marker
        // appears.
        out.grammar_lazy = !flags.has_schema && !flags.tool_required;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, CALL_OPEN, -1});
    }
    return out;
}
