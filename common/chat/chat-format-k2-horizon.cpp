// K2 Horizon: "<|ifm|im_start|>" turns, three thinking modes with their own reasoning tags,
// and tool calls in a "<ifm|tool_calls>" section written as XML (optionally with type
// annotations) or as JSON objects, chosen by a template variable.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

const char * const ASSISTANT_OPEN = "<|ifm|im_start|>assistant\n";
const char * const SECTION_OPEN = "<ifm|tool_calls>";
const char * const SECTION_CLOSE = "</ifm|tool_calls>";
const char * const CALL_OPEN = "<ifm|tool_call>";
const char * const CALL_CLOSE = "</ifm|tool_call>";
const char * const VALUE_CLOSE = "</ifm|arg_value>";

// A string setting of the extra context; a present member that is not a string throws.
std::string setting(const common_json & extra, const char * key, const char * fallback) {
    // An extra context that is not an object, such as null, is treated like a missing key.
    if (!extra.is_object() || !extra.contains(key)) {
        return fallback;
    }
    return extra.at(key).get<std::string>();
}

// Assistant turns always carry a reasoning member so the template renders them alike.
common_json with_reasoning_members(const common_json & messages) {
    if (!messages.is_array()) {
        return messages;
    }
    common_json out = common_json::array();
    for (const auto & m : messages) {
        common_json copy(m);
        // Only an absent member is filled in; one that is present is kept, even when it is null or
        // empty.
        if (m.is_object() && m.contains("role") && m.at("role") == "assistant" && !m.contains("reasoning_content")) {
            copy["reasoning_content"] = "";
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}   // namespace

bool common_chat_template_is_k2_horizon(const std::string & source) {
    return common_chat_source_has(source, "<|ifm|im_start|>") && common_chat_source_has(source, "<ifm|tool_calls>");
}

// Renders the prompt from the patched messages, then derives the thinking tags from the settings.
// Those tags feed the thinking setup, the preserved tokens, the continued message and the parser,
// so they have to be settled before any of these.
common_chat_params common_chat_params_init_k2_horizon(const common_chat_template & tmpl,
                                                      const common_chat_render_params & params) {
    const common_json messages = with_reasoning_members(params.messages);
    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, &messages);

    const std::string effort = setting(params.extra_context, "reasoning_effort", "high");
    const std::string call_format = setting(params.extra_context, "tool_call_format", "xml");
    std::string mode = "ifm|think";
    // The effort is ignored only when thinking is off and the template source mentions
    // enable_thinking. Effort "low" then keeps the plain ifm|think mode, while with thinking on it
    // gives ifm|think_faster. "high" and any unknown value also keep the plain mode.
    if (params.enable_thinking || tmpl.source.find("enable_thinking") == std::string::npos) {
        if (effort == "medium") {
            mode = "ifm|think_fast";
        } else if (effort == "low") {
            mode = "ifm|think_faster";
        }
    }
    const std::string start_tag = "<" + mode + ">";
    // The mode's own closing tag must stay first, because the continuation below closes reasoning
    // with end_tags.front(). Effort "medium" gives the think_fast closing tag followed by the
    // plain one.
    std::vector<std::string> end_tags = {"</" + mode + ">"};
    if (mode != "ifm|think") {
        // a fast mode's reasoning may also be closed by the plain tag
        end_tags.push_back("</ifm|think>");
    }
    common_chat_set_thinking(out, start_tag, end_tags);
    out.preserved_tokens = end_tags;
    out.preserved_tokens.push_back(start_tag);
    for (const char * t : {SECTION_OPEN, SECTION_CLOSE, CALL_OPEN, CALL_CLOSE, "<ifm|arg_key>", "</ifm|arg_key>",
                           "<ifm|arg_type>", "</ifm|arg_type>", "<ifm|arg_value>", VALUE_CLOSE}) {
        out.preserved_tokens.push_back(t);
    }
    out.role_markers = {
        {2, "<|ifm|im_start|>assistant", {}},
        {3, "<|ifm|im_start|>user", {}},
        {4, "<|ifm|im_start|>tool", {}},
        {1, "<|ifm|im_start|>system", {}},
    };

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);
    common_chat_continue_final_message(out, params, ASSISTANT_OPEN, start_tag + "\n", end_tags.front(), true);

    const bool typed = call_format == "xml_typed";

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        // Every parser variant below starts with this literal, so the parsed text has to include
        // the assistant opening.
        const common_peg_parser open = b.literal(ASSISTANT_OPEN);
        std::vector<common_peg_parser> end_literals;
        for (const auto & t : end_tags) {
            end_literals.push_back(b.literal(t));
        }
        const common_peg_parser ends = b.choice(end_literals);
        auto reasoning_text = [&]() { return b.until(end_tags); };
        // Wraps a body parser between the start tag and any of the closing tags, skipping
        // whitespace after the start tag. The whole block is optional, so a reply without thinking
        // still parses.
        auto thinking_block = [&](const common_peg_parser & x) {
            return b.optional(start_tag + b.space() + b.until_any(x + ends, end_tags));
        };
        // Without extraction this matches nothing, so a thinking block stays in the input for
        // whatever parser comes next, which reads it as content where free text is allowed.
        const common_peg_parser reasoning =
            flags.extract_reasoning ? thinking_block(b.reasoning(reasoning_text())) : b.eps();

        if (flags.has_schema) {
            // The content must be the JSON value alone, so without extraction the thinking block
            // is still read here, but it is attached to neither reasoning nor content.
            const common_peg_parser thought = flags.extract_reasoning ? reasoning : thinking_block(reasoning_text());
            return open +
                   (thought << b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema)));
        }
        if (!flags.tools_enabled) {
            return open + (reasoning << b.content(b.until()));
        }

        common_peg_parser call;
        if (call_format == "json") {
            call = common_chat_peg_tool_call_json(b, CALL_OPEN, CALL_CLOSE, params.tools, false, true, "name",
                                                  "arguments", false, false, "", "", {}, false);
        } else {
            const common_peg_parser value_close = b.tool_arg_close(b.literal(VALUE_CLOSE));
            // A string value is taken as written up to VALUE_CLOSE, without JSON quotes or
            // escapes, so quotes and newlines in it are kept.
            const common_peg_parser xml_string = b.rule("xml-arg-string", [&]() {
                return b.until_any(b.tool_arg_string_value(b.until(VALUE_CLOSE)) + value_close,
                                   std::string(VALUE_CLOSE));
            });
            // The annotation is optional even in typed mode, and its text is read without being
            // captured: the kind of a value is decided by the tool's schema below, not by what the
            // model wrote here.
            const common_peg_parser annotation =
                typed ? b.optional("<ifm|arg_type>" + b.until("</ifm|arg_type>") + "</ifm|arg_type>" + b.space())
                      : b.eps();
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const std::string prefix = "tool-" + std::to_string(i);
                std::vector<common_peg_parser> req;
                std::vector<common_peg_parser> opt;
                common_chat_foreach_parameter(
                    function, [&](size_t p, const common_chat_schema_property & prop,
                                  const std::shared_ptr<const common_chat_schema_document> & doc) {
                        const std::string rule = prefix + "-arg-" + std::to_string(p);
                        // The types a schema admits form a bit mask. The string bit is split off
                        // because only strings are written raw; the bits left in others tell which
                        // JSON kinds to try.
                        const uint32_t types = common_chat_schema_value_types(*prop.schema);
                        const uint32_t others = types & ~(uint32_t) COMMON_CHAT_SCHEMA_TYPE_STRING;
                        common_peg_parser value;
                        // With no string admitted, the value must be JSON that fits the property's
                        // schema.
                        if ((types & COMMON_CHAT_SCHEMA_TYPE_STRING) == 0) {
                            value =
                                b.tool_arg_value(b.schema(b.json_value(), rule + "-schema", doc, prop.schema.get())) +
                                value_close;
                        } else if (others == 0) {
                            value = xml_string;
                        } else {
                            std::vector<common_peg_parser> kinds;
                            if (others & COMMON_CHAT_SCHEMA_TYPE_OBJECT) {
                                kinds.push_back(b.json_object());
                            }
                            if (others & COMMON_CHAT_SCHEMA_TYPE_ARRAY) {
                                kinds.push_back(b.json_array());
                            }
                            // Integers and other numbers share one JSON number parser, so either
                            // bit adds it once.
                            if (others & (COMMON_CHAT_SCHEMA_TYPE_INTEGER | COMMON_CHAT_SCHEMA_TYPE_NUMBER)) {
                                kinds.push_back(b.json_number());
                            }
                            if (others & COMMON_CHAT_SCHEMA_TYPE_BOOLEAN) {
                                kinds.push_back(b.json_bool());
                            }
                            if (others & COMMON_CHAT_SCHEMA_TYPE_NULL) {
                                kinds.push_back(b.json_null());
                            }
                            // JSON of an admitted kind right before the close tag, a raw string otherwise;
                            // the grammar lets any text through as a string
                            value = b.nbnf(
                                b.choice({b.atomic(b.tool_arg_value(b.choice(kinds)) + value_close), xml_string}),
                                "xml-arg-string");
                        }
                        const common_peg_parser arg_open =
                            b.tool_arg_open("<ifm|arg_key>" + b.tool_arg_name(b.literal(prop.name)) + "</ifm|arg_key>");
                        // Leading whitespace is skipped before each argument, so they may stand on
                        // separate lines.
                        const common_peg_parser arg =
                            b.rule(rule, b.space() + b.tool_arg(arg_open << (annotation + "<ifm|arg_value>" + value)));
                        (prop.required ? req : opt).push_back(arg);
                    });
                // Required arguments come first, in any order. The optional ones follow, also in
                // any order, and all of them may be absent.
                common_peg_parser args = b.any_order(prefix + "-args", req);
                if (!opt.empty()) {
                    args = args + b.zero_or_more(b.choice(opt));
                }
                // The tool name must be followed by a newline, which ends the opening; the
                // arguments and CALL_CLOSE come after it.
                calls |= b.rule(
                    prefix, b.tool((b.tool_open(CALL_OPEN + b.tool_name(b.literal(name)) + "\n") + b.tool_args(args))
                                   << b.tool_close(b.literal(CALL_CLOSE))));
            });
            call = calls;
        }
        common_peg_parser all_calls = call;
        if (params.parallel_tool_calls) {
            // Further calls follow in the same section, with optional whitespace between them.
            all_calls = call + b.zero_or_more(b.space() + call);
        }
        // There is at most one section, and it holds all the calls. The lower bound of 1 makes it
        // mandatory for a required call; otherwise 0 lets a plain text reply through.
        const common_peg_parser section = b.rule(
            "tool-calls", b.repeat(SECTION_OPEN << all_calls << SECTION_CLOSE, flags.tool_required ? 1 : 0, 1), true);
        common_peg_parser prefix;
        if (flags.tool_required) {
            // Before a required call only a thinking block is accepted, not free text. Without
            // extraction that block, tags included, is passed on as content.
            prefix = flags.extract_reasoning ? reasoning : b.content(thinking_block(reasoning_text()));
        } else {
            // Text up to the section marker is content. If no reasoning was extracted, this also
            // picks up the thinking block with its tags.
            prefix = reasoning << b.content(b.until(SECTION_OPEN));
        }
        return open + (prefix << section);
    });

    if (flags.needs_grammar) {
        // A schema or a required call constrains the whole reply. Otherwise the grammar stays
        // inactive until SECTION_OPEN appears, which leaves thinking and ordinary text free.
        out.grammar_lazy = !flags.has_schema && !flags.tool_required;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        if (out.grammar_lazy) {
            out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, SECTION_OPEN, -1});
        }
    }
    return out;
}
