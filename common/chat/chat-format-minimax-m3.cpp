// MiniMax-M3: markers behind the prefix "]<]minimax[>[", "<mm:think>" reasoning, and tool calls
// as "invoke" elements whose arguments are elements named after the parameters, nesting objects
// as child elements and arrays as "item" elements. Its own mapper rebuilds the JSON.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Builds the prompt settings, the output parser and, if needed, a grammar for one chat template.
// The init function renders the prompt and then assembles a single parser whose branches follow
// the handler flags: a response schema first, then plain content, then tool calls. For a tool it
// parses the parameter schema and hands it to argument_parsers, whose two methods call each other
// to follow nested schemas. The grammar is generated from that same parser, so a change to a
// parser rule also changes what the grammar admits.
const std::string NS = "]<]minimax[>[";
const char * const THINK_OPEN = "<mm:think>";
const char * const THINK_CLOSE = "</mm:think>";

// The builder is held by reference, so an instance must not outlive the build callback that
// created it. The schema document is shared, because the value parsers are given pointers into its
// tree.
class argument_parsers {
public:
    argument_parsers(common_chat_peg_builder & b, std::shared_ptr<const common_chat_schema_document> doc) :
        b(b), doc(std::move(doc)) {}

    // The members of an object: required ones in order, then optional ones in any order.
    common_peg_parser object(const common_chat_schema_object & obj, const std::string & base) {
        std::vector<common_peg_parser> req;
        std::vector<common_peg_parser> opt;
        for (size_t k = 0; k < obj.properties.size(); ++k) {
            const common_chat_schema_property & prop = obj.properties[k];
            // Rule names use the property index on top of the base, which keeps nested rules
            // apart: with base "tool-0-arg" the second property becomes "tool-0-arg-1", and the
            // third member of an object inside it "tool-0-arg-1-2".
            const std::string name = base + "-" + std::to_string(k);
            const common_peg_parser open = b.tool_arg_open(NS + "<" + b.tool_arg_name(b.literal(prop.name)) + ">");
            const common_peg_parser arg =
                b.rule(name, b.tool_arg(open + value(*prop.schema, name, NS + "</" + prop.name + ">")));
            (prop.required ? req : opt).push_back(arg);
        }
        common_peg_parser out = b.eps();
        // Whitespace is matched only between members, so the first required one stands without a
        // space parser in front.
        for (size_t k = 0; k < req.size(); ++k) {
            out = k == 0 ? req[k] : out + b.space() + req[k];
        }
        // A repeated choice sets no limit per member: an optional one may be absent or occur more
        // than once. Required a with optional b and c gives a, then any run of b and c.
        if (!opt.empty()) {
            out = out + b.zero_or_more(b.space() + b.choice(opt));
        }
        return out;
    }

    // The returned parser consumes close_tag itself in each branch, so callers must not match the
    // closing tag again.
    common_peg_parser value(const common_chat_schema & schema, const std::string & base,
                            const std::string & close_tag) {
        const common_peg_parser close = b.tool_arg_close(b.literal(close_tag));
        // This test comes before the switch on the kind, so a schema that passes it is read as raw
        // text up to the closing tag, whatever else it admits. A value written as 42 is then the
        // text 42, and quotes would be part of it.
        if (common_chat_schema_accepts_string(schema)) {
            return b.until_any(b.tool_arg_string_value(b.until(close_tag)) + close, close_tag);
        }
        switch (schema.kind()) {
            // Each alternative carries the closing tag with it, so one that matches only the start
            // of the value fails and the next is tried. The order of the schemas therefore decides
            // when several would fit.
            case common_chat_schema_kind::SCHEMA_ANY_OF: {
                const auto & alts = schema.as<common_chat_schema_any_of>().schemas;
                std::vector<common_peg_parser> choices;
                for (size_t m = 0; m < alts.size(); ++m) {
                    choices.push_back(value(*alts[m], base + "-" + std::to_string(m), close_tag));
                }
                return b.choice(choices);
            }
            case common_chat_schema_kind::SCHEMA_OBJECT: {
                const auto & obj = schema.as<common_chat_schema_object>();
                // Without declared properties there are no element names to build from, so such an
                // object leaves the switch and is read as JSON below.
                if (!obj.properties.empty()) {
                    return b.tag("tool-arg-object", object(obj, base)) + b.space() + close;
                }
                break;
            }
            // An item ends with its own "item" closing tag, while the array ends with the tag
            // passed by the caller. Zero items are accepted, so an opening tag followed directly
            // by its closing tag is an empty array.
            case common_chat_schema_kind::SCHEMA_ARRAY: {
                const auto & arr = schema.as<common_chat_schema_array>();
                const std::string item_name = base + "-item";
                const common_peg_parser item = b.rule(item_name, [&]() {
                    return b.tag("tool-arg-item", NS + "<item>" + value(*arr.items, item_name, NS + "</item>"));
                });
                return b.tag("tool-arg-array", b.zero_or_more(b.space() + item)) + b.space() + close;
            }
            default: break;
        }
        // The fallback reads one JSON value against the schema. The raw schema pointer belongs to
        // the tree owned by doc, so the two must come from the same document.
        return b.tool_arg_value(b.schema(b.json_value(), base + "-schema", doc, &schema)) + close;
    }

private:
    common_chat_peg_builder & b;
    std::shared_ptr<const common_chat_schema_document> doc;
};

}   // namespace

// All three pieces must be present. The first literal repeats the value of NS and has to change
// together with it.
bool common_chat_template_is_minimax_m3(const std::string & source) {
    return common_chat_source_has(source, "]<]minimax[>[") && common_chat_source_has(source, "<tool_call>") &&
           common_chat_source_has(source, "<invoke name=");
}

common_chat_params common_chat_params_init_minimax_m3(const common_chat_template & tmpl,
                                                      const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_MINIMAX_M3);
    // Copied before out is passed on for continuation, so the parser prefix rests on the prompt as
    // rendered. The parser matches it only up to THINK_OPEN; when that marker is absent, find
    // returns npos and substr keeps the whole string.
    const std::string rendered_generation = out.generation_prompt;
    common_chat_set_thinking(out, THINK_OPEN, {THINK_CLOSE});
    out.preserved_tokens = {NS, "<tool_call>", "</tool_call>", THINK_OPEN, THINK_CLOSE};
    out.role_markers = {
        {2, "]~b]ai", {}}, {3, "]~b]user", {}}, {4, "]~b]tool", {}}, {1, "]~b]developer", {}}, {1, "]~b]system", {}},
    };

    common_chat_continue_final_message(out, params, rendered_generation, THINK_OPEN, THINK_CLOSE, true);

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        // the continued reasoning after the rendered prefix is read as reasoning
        common_peg_parser root = b.literal(rendered_generation.substr(0, rendered_generation.find(THINK_OPEN)));
        // Three starts are accepted: a full reasoning block, a lone closing marker, or neither.
        // With thinking disabled the block is still consumed, but its text is not marked as
        // reasoning.
        if (flags.extract_reasoning) {
            const common_peg_parser text =
                params.enable_thinking ? b.space() + b.reasoning(b.until(THINK_CLOSE)) : b.until(THINK_CLOSE);
            const common_peg_parser block = THINK_OPEN + b.until_any(text + THINK_CLOSE, THINK_CLOSE);
            root = root + b.optional(b.choice({block, b.literal(THINK_CLOSE)}));
        }
        // The schema branch returns first, so a request with both a schema and tools gets no tool
        // call rules.
        if (flags.has_schema) {
            return root +
                   b.rule("response-format", "```json" + b.space() +
                                                 b.content(b.schema_from_json(b.json_value(), "response-format-schema",
                                                                              params.json_schema)) +
                                                 b.space() + "```") +
                   b.end();
        }
        if (!flags.tools_enabled) {
            return root + b.content(b.until()) + b.end();
        }
        common_peg_parser invokes = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string name = function.at("name").get<std::string>();
            auto doc = std::make_shared<const common_chat_schema_document>(
                common_chat_schema_document_parse(common_chat_tool_params_json(function)));
            // If the root schema is missing or not an object, args stays empty and only whitespace
            // may stand between the invoke tags.
            common_peg_parser args = b.eps();
            if (doc->root && doc->root->kind() == common_chat_schema_kind::SCHEMA_OBJECT) {
                argument_parsers ap(b, doc);
                args = ap.object(doc->root->as<common_chat_schema_object>(), "tool-" + std::to_string(i) + "-arg");
            }
            invokes |= b.rule("tool-" + std::to_string(i),
                              b.tool(b.tool_open(NS + "<invoke name=\"" + b.tool_name(b.literal(name)) + "\">") +
                                     b.space() + args + b.space() + b.tool_close(b.literal(NS + "</invoke>"))));
        });
        common_peg_parser calls = invokes;
        // Parallel calls share one surrounding block, with further invoke elements after the
        // first. Otherwise the block holds exactly one.
        if (params.parallel_tool_calls) {
            calls = calls + b.zero_or_more(b.space() + invokes);
        }
        const common_peg_parser block =
            b.rule("tool-call", NS + "<tool_call>" + b.space() + calls + b.space() + NS + "</tool_call>", true);
        return root + common_chat_content_before_calls(b, flags, b.until(NS + "<tool_call>")) +
               (flags.tool_required ? block : b.optional(block)) + b.end();
    });

    if (flags.needs_grammar) {
        // A lazy grammar waits for the trigger word, which suits output that may begin with free
        // text. With a schema or a required call the format is fixed from the start, so lazy
        // becomes false.
        out.grammar_lazy = !(flags.has_schema || (flags.has_tools && flags.tool_required));
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, NS + "<tool_call>", -1});
    }
    return out;
}
