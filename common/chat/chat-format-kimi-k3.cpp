// Kimi K3: blocks opened and closed by "<|open|>"/"<|close|>" with attributes up to "<|sep|>": a
// think block, a response block and a tools block of calls whose arguments carry a key
// attribute and a raw value, read as JSON when the property declares a type other than string.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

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

// Reads `written` where it matches and `read` elsewhere, while the grammar holds the model to
// `written` alone (a rule named `name`); wherever `written` matches, `read` reads the text the
// same way, so the grammar admits only what the parser reads.
common_peg_parser written_as(common_chat_peg_builder & b, const std::string & name, const common_peg_parser & written,
                             const common_peg_parser & read) {
    return b.nbnf(b.choice({b.rule(name, written), read}), name);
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
        const auto think_tagged = [&](const common_peg_parser & text) {
            return flags.extract_reasoning ? b.reasoning(text) : b.content(text);
        };
        common_peg_parser root = b.optional(b.literal(ASSISTANT_OPEN));
        if (call_first) {
            // the block is closed before the call; in the grammar its text holds no closing marker
            // but the block's own, so that a closing marker written goes on to close it
            root = root +
                   b.optional(THINK_OPEN + written_as(b, "kimi-k3-think-written",
                                                      think_tagged(b.until({"<|close|>", RESPONSE_OPEN})) + THINK_CLOSE,
                                                      think_tagged(think_text) + THINK_CLOSE));
        } else {
            root = root +
                   b.optional(b.optional(b.literal(THINK_OPEN)) + think_tagged(think_text) +
                              b.optional(b.literal(THINK_CLOSE))) +
                   b.optional(b.literal(RESPONSE_OPEN)) +
                   b.content(b.until({RESPONSE_CLOSE, TOOLS_OPEN, MESSAGE_CLOSE})) +
                   b.optional(b.literal(RESPONSE_CLOSE));
        }
        if (flags.tools_enabled) {
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const common_json schema = common_chat_tool_params_json(function);
                const std::string id = std::to_string(i);
                // the parameters as the schema reader sees them, for typed values and required names
                std::map<std::string, const common_chat_schema_property *> declared;
                std::shared_ptr<const common_chat_schema_document> doc;
                common_chat_foreach_parameter(function,
                                              [&](size_t, const common_chat_schema_property & prop,
                                                  const std::shared_ptr<const common_chat_schema_document> & d) {
                                                  declared.emplace(prop.name, &prop);
                                                  doc = d;
                                              });
                std::vector<common_peg_parser> read_args;
                std::vector<common_peg_parser> written_required;
                std::vector<common_peg_parser> written_optional;
                if (schema.contains("properties") && schema.at("properties").is_object() &&
                    !schema.at("properties").empty()) {
                    size_t k = 0;
                    for (const auto & [key, property] : schema.at("properties").items()) {
                        const std::string arg_id = "kimi-k3-arg-" + id + "-" + std::to_string(k);
                        const auto found = declared.find(key);
                        const common_peg_parser close = b.tool_arg_close(b.literal(ARG_CLOSE));
                        const common_peg_parser text = b.until(ARG_CLOSE);
                        common_peg_parser read_value;
                        common_peg_parser written_value;
                        if (declared_type(property) == "string") {
                            // raw text; in the grammar without a closing marker but the argument's own
                            read_value = b.tool_arg_string_value(text) + close;
                            written_value = b.tool_arg_string_value(b.until("<|close|>")) + close;
                        } else {
                            // read as JSON: in the grammar a value of the property's schema
                            read_value = b.tool_arg_value(text) + close;
                            const common_peg_parser json =
                                found != declared.end()
                                    ? b.schema(b.json_value(), arg_id + "-schema", doc, found->second->schema.get())
                                    : b.json_value();
                            written_value = b.tool_arg_value(json) + close;
                        }
                        const common_peg_parser value = written_as(b, arg_id + "-value", written_value, read_value);
                        const common_peg_parser open =
                            b.tool_arg_open(b.literal(ARG_OPEN)) + b.tool_arg_name(b.literal(key)) + "\"";
                        read_args.push_back(b.rule(arg_id, b.tool_arg(open + b.until(SEP) + SEP + value)));
                        if (call_first) {
                            const bool required = found != declared.end() && found->second->required;
                            (required ? written_required : written_optional)
                                .push_back(b.rule(arg_id + "-written", b.tool_arg(open + SEP + value)));
                        }
                        ++k;
                    }
                }
                const common_peg_parser read_call =
                    b.tool(b.tool_open(CALL_OPEN + b.tool_name(b.literal(name)) + "\"" + b.until(SEP) + SEP) +
                           b.tool_args(read_args.empty() ? b.eps() : b.zero_or_more(b.choice(read_args))) +
                           b.tool_close(b.literal(CALL_CLOSE)));
                if (!call_first) {
                    calls |= b.rule("kimi-k3-tool-" + id, read_call);
                    return;
                }
                // A required call is written with every required argument once, in any order, the
                // optional ones around them, and no further attributes: a call whose arguments
                // the tool accepts. It is read as any call is.
                const common_peg_parser optionals =
                    written_optional.empty() ? b.eps() : b.zero_or_more(b.choice(written_optional));
                std::vector<common_peg_parser> each_required;
                for (const auto & r : written_required) {
                    each_required.push_back(optionals + r);
                }
                const common_peg_parser written_call =
                    b.tool(b.tool_open(CALL_OPEN + b.tool_name(b.literal(name)) + "\"" + SEP) +
                           b.tool_args(b.any_order("kimi-k3-tool-" + id + "-args", each_required) + optionals) +
                           b.tool_close(b.literal(CALL_CLOSE)));
                calls |= b.rule("kimi-k3-tool-" + id,
                                written_as(b, "kimi-k3-tool-" + id + "-written", written_call, read_call));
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
