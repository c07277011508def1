// Harmony XML: the channel format with tool calls whose arguments are "<rfl:parameter>" blocks
// (a closing tag that may be left out), messages that may end in one of several stop-like
// markers, and loose openings after a reasoning message.
#include "chat-handlers.h"
#include "grammar/json-schema-to-grammar.h"

#include <string>
#include <vector>

namespace {

// Markers a model of this family may write where a message ends.
const std::vector<std::string> & stop_markers() {
    // One list feeds the preserved tokens, the ends of messages and string values, and the
    // call-end grammar, so a marker added here takes effect in all of them.
    static const std::vector<std::string> markers = {"<|call|>",    "<|return|>",    "<|endoftext|>", "<|im_end|>",
                                                     "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>"};
    return markers;
}

const std::string & block_open() {
    // Ends inside the open quote: the parameter name follows directly, then the closing quote, ">"
    // and a newline.
    static const std::string text = "<rfl:parameter name=\"";
    return text;
}

const std::string & block_close() {
    // The leading newline belongs to the tag, so a value written on its own line does not gain a
    // trailing newline.
    static const std::string text = "\n</rfl:parameter>";
    return text;
}

// Takes the list by value, so the caller's copy is not extended. The given texts stay ahead of the
// stop markers.
std::vector<std::string> with_stops(std::vector<std::string> head) {
    head.insert(head.end(), stop_markers().begin(), stop_markers().end());
    return head;
}

// Alternatives are tried in list order, so a text that begins another would hide the longer one.
// No two texts in the lists passed here do so; keep that in mind when adding a marker.
common_peg_parser literal_choice(common_chat_peg_builder & b, const std::vector<std::string> & texts) {
    std::vector<common_peg_parser> alts;
    for (const auto & t : texts) {
        alts.push_back(b.literal(t));
    }
    return b.choice(alts);
}

}   // namespace

// The channel marker alone also fits GPT-OSS templates; the other two texts set this variant
// apart.
bool common_chat_template_is_harmony_xml(const std::string & source) {
    return common_chat_source_has(source, "<|channel|>") && common_chat_source_has(source, "<|constrain|>xml") &&
           common_chat_source_has(source, "rfl:parameter");
}

common_chat_params common_chat_params_init_harmony_xml(const common_chat_template & tmpl,
                                                       const common_chat_render_params & params) {
    // Passing false hands the messages over without the GPT-OSS rewrite and leaves a closing
    // "<|return|>" in the prompt as it is.
    common_chat_params out = common_chat_harmony_prompt(tmpl, params, false);
    out.role_markers.pop_back();   // no tool-result marker
    out.preserved_tokens = with_stops(out.preserved_tokens);
    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_chat_harmony_markers m = common_chat_harmony_markers_make(b, false);
        const common_peg_parser start = m.start;
        const common_peg_parser stop = literal_choice(b, stop_markers());
        // A message may lack its end marker, so its text also stops at the loose openings. The
        // forms with "<|constrain|>" are listed to keep that marker out of the text: in
        // "think<|constrain|><|start|>assistant" the body is "think", message_end takes
        // "<|constrain|>", and next_start reads the opening.
        const common_peg_parser body = b.until(
            with_stops({"<|end|>", "<|constrain|><|start|>assistant", "<|start|>assistant",
                        "<|constrain|><|constrain|>assistant<|channel|>", "<|constrain|>assistant<|channel|>"}));
        const common_peg_parser message_end =
            b.optional(b.choice({b.literal("<|end|>"), b.literal("<|constrain|>"), stop}));
        // The loose openings are read, but the grammar writes the full one: a loose opening
        // after a message without its end marker, or before a call, would not be read back.
        const common_peg_parser next_start =
            b.rule("next-start", b.nbnf(b.choice({start, b.literal("<|constrain|>assistant"),
                                                  b.literal("assistant") + b.lookahead(b.literal("<|channel|>"))}),
                                        grammar_literal("<|start|>assistant")));
        const std::string analysis_open = "<|channel|>analysis<|message|>";
        // With extraction the markers are dropped and the body becomes reasoning; without it the
        // opening, the text and the end marker all go to content.
        b.rule("analysis", flags.extract_reasoning
                               ? analysis_open + b.reasoning(body) + message_end
                               : b.atomic(b.content(b.literal(analysis_open))) + b.content(body + message_end));
        // Unlike message_end, this does not take "<|constrain|>", and the final text does not stop
        // at it either.
        const common_peg_parser final_end = b.optional(b.choice({b.literal("<|end|>"), stop}));
        const common_peg_parser final_msg =
            b.rule("final", "<|channel|>final<|message|>" + b.content(b.until(with_stops({"<|end|>"}))) + final_end);
        // Reads the first opening, then each analysis message together with the opening of the
        // message after it. What follows head therefore begins right behind "assistant", with a
        // channel marker or a " to=" recipient.
        const common_peg_parser head = start + b.zero_or_more(b.ref("analysis") + next_start);

        if (flags.has_schema) {
            const common_peg_parser response =
                b.rule("response-format",
                       "<|channel|>final" + m.content_type + "<|message|>" +
                           b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)) +
                           final_end);
            return head + response;
        }
        if (flags.tools_enabled) {
            // The texts that can come after an argument: another block, the end marker or a stop
            // marker.
            const std::vector<std::string> value_texts = with_stops({block_open(), "<|end|>"});
            std::vector<std::string> string_ends = {block_close()};
            // Each text counts as an end only at the start of a line. In "a <|end|>" the marker is
            // part of the value, while a newline before it ends the value, and that newline is not
            // kept.
            for (const auto & t : value_texts) {
                string_ends.push_back("\n" + t);
            }
            // The closing tag may be left out before the next block or the call's end, but the
            // grammar always writes it: an open value's end depends on what follows the call.
            const common_peg_parser arg_close = b.tool_arg_close(
                b.nbnf(b.choice({b.literal(block_close()),
                                 "\n" + b.lookahead(b.optional(b.literal("\n")) + literal_choice(b, value_texts))}),
                       grammar_literal(block_close())));
            // A string value ends at the first line that opens a block or ends the call, in the
            // grammar as in the parser.
            const common_peg_parser arg_string =
                b.rule("rfl-arg-string", b.tool_arg_string_value(b.until(string_ends)) + arg_close);
            // Builds one optional group of quoted markers, in the form ("<|end|>" | "<|call|>" |
            // ...)?, as the grammar side of call_end.
            std::string call_end_grammar = "(" + grammar_literal("<|end|>");
            for (const auto & s : stop_markers()) {
                call_end_grammar += " | " + grammar_literal(s);
            }
            call_end_grammar += ")?";
            // The parser may also end a call where the next message opens, and only looks at that
            // opening because the repetition for parallel calls reads it. The grammar writes no
            // marker in that case, which is why its group is optional.
            const common_peg_parser call_end = b.nbnf(
                b.choice({b.literal("<|end|>"), stop, b.lookahead(b.literal("<|start|>assistant"))}), call_end_grammar);
            const common_peg_parser arg_separator = b.optional(b.literal("\n"));

            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const std::string id = "tool-" + std::to_string(i);
                std::vector<common_peg_parser> required;
                std::vector<common_peg_parser> optional;
                common_chat_foreach_parameter(
                    function, [&](size_t p, const common_chat_schema_property & prop,
                                  const std::shared_ptr<const common_chat_schema_document> & doc) {
                        const std::string rule_name = id + "-arg-" + std::to_string(p);
                        // A set of bits, one for each type the schema allows, so a parameter may
                        // be both a string and something else.
                        const uint32_t types = common_chat_schema_value_types(*prop.schema);
                        const bool structured =
                            (types & (COMMON_CHAT_SCHEMA_TYPE_OBJECT | COMMON_CHAT_SCHEMA_TYPE_ARRAY)) != 0;
                        common_peg_parser value;
                        // Equality, not a bit test: this branch is for parameters that can be
                        // nothing but a string, whose text is taken raw.
                        if (types == COMMON_CHAT_SCHEMA_TYPE_STRING) {
                            value = arg_string;
                        } else if (types & COMMON_CHAT_SCHEMA_TYPE_STRING) {
                            // JSON when the text reads as one of the other types, else a string; the
                            // grammar lets the model write any text
                            std::vector<common_peg_parser> json_alts;
                            if (types & COMMON_CHAT_SCHEMA_TYPE_OBJECT) {
                                json_alts.push_back(b.json_object());
                            }
                            if (types & COMMON_CHAT_SCHEMA_TYPE_ARRAY) {
                                json_alts.push_back(b.json_array());
                            }
                            if (types & (COMMON_CHAT_SCHEMA_TYPE_NUMBER | COMMON_CHAT_SCHEMA_TYPE_INTEGER)) {
                                json_alts.push_back(b.json_number());
                            }
                            if (types & COMMON_CHAT_SCHEMA_TYPE_BOOLEAN) {
                                json_alts.push_back(b.json_bool());
                            }
                            if (types & COMMON_CHAT_SCHEMA_TYPE_NULL) {
                                json_alts.push_back(b.json_null());
                            }
                            // JSON is tried first because the string alternative would accept any
                            // text. It must also be followed by the close: for number or string,
                            // "12" becomes a number, while in "12 apples" the close fails after 12
                            // and the whole text is read as a string.
                            value = b.nbnf(
                                b.choice({b.atomic(b.tool_arg_value(b.choice(json_alts)) + arg_close), arg_string}),
                                "rfl-arg-string");
                        } else if (!structured) {
                            // Without string, object or array among the types, the value is JSON
                            // held to the parameter's own schema.
                            value = b.tool_arg_value(
                                        b.schema(b.json_value(), rule_name + "-schema", doc, prop.schema.get())) +
                                    arg_close;
                        } else {
                            // An object or array parameter takes any JSON value; its schema is not
                            // applied here.
                            value = b.tool_arg_value(b.json_value()) + arg_close;
                        }
                        (prop.required ? required : optional)
                            .push_back(b.rule(
                                rule_name, b.tool_arg(b.tool_arg_open(block_open() +
                                                                      b.tool_arg_name(b.literal(prop.name)) + "\">\n") +
                                                      value)));
                    });
                if (required.empty() && optional.empty()) {
                    // without declared parameters any name goes, every value a string
                    optional.push_back(
                        b.rule(id + "-arg-any",
                               b.tool_arg(b.tool_arg_open(block_open() + b.tool_arg_name(b.chars("[^\"\\n<]", 1, -1)) +
                                                          "\">\n") +
                                          arg_string)));
                }
                // every required argument once, in any order, optional ones anywhere around them
                const common_peg_parser optionals =
                    optional.empty() ? b.eps() : b.zero_or_more(b.choice(optional) + arg_separator);
                // Each required argument carries the optional ones that may come before it, and
                // args adds those after the last. With a and b required and c optional, c may
                // stand before a, between a and b, or at the end. Optional arguments are not
                // counted, so one may be repeated.
                std::vector<common_peg_parser> each_required;
                for (const auto & r : required) {
                    each_required.push_back(optionals + r + arg_separator);
                }
                const common_peg_parser args = b.any_order(id + "-args", each_required) + optionals;
                // The header is fixed: the recipient comes before the channel, which is
                // "analysis", and the content type is "xml". The shared content_type parser is not
                // used for calls.
                calls |= b.rule(id, b.tool(b.tool_open(" to=" + b.tool_name(b.literal(name)) +
                                                       "<|channel|>analysis <|constrain|>xml<|message|>") +
                                           b.tool_args(args) + b.tool_close(call_end)));
            });
            common_peg_parser call = calls;
            // Further calls need the full "<|start|>assistant" between them; the loose openings
            // are accepted only after analysis messages.
            if (params.parallel_tool_calls) {
                call = calls + b.zero_or_more(start + calls);
            }
            const common_peg_parser tool_call = b.rule("tool-call", call, true);
            if (flags.tool_required) {
                return head + tool_call;
            }
            // The last alternative takes all remaining text as content, so it has to stay behind
            // the call and the final message.
            return head + b.choice({tool_call, final_msg, b.content(b.until())});
        }
        // A message to a recipient when no tools are enabled is read to the end of the text
        // without becoming content.
        const common_peg_parser unsolicited = b.rule("unsolicited", b.atomic(" to=" + b.until()));
        return head + b.choice({final_msg, unsolicited, b.content(b.until())});
    });

    if (flags.needs_grammar) {
        out.grammar_lazy = !flags.has_schema && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        // Triggers matter just for a grammar that waits. Two patterns suffice because the
        // recipient comes before the channel here: one for the start of the reply, one for a later
        // message with its own opening.
        if (out.grammar_lazy) {
            for (const char * pattern : {"^\\s+to$", "<\\|start\\|>assistant(\\s+to)"}) {
                out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, pattern, -1});
            }
        }
    }
    return out;
}
