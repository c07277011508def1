// Tool-call parsers from a template analysis: JSON call objects (bare, in a section or in
// per-call markers), calls in markers with JSON arguments, and calls whose arguments are each in
// markers; one rule per tool from its parameters schema, call ids and close markers.
#include "chat-auto-parser-steps.h"
#include "chat-auto-parser.h"
#include "chat-handlers.h"
#include "chat-params.h"
#include "chat-peg-parser.h"
#include "grammar/json-schema.h"
#include "base/log.h"

#include <string>
#include <vector>

namespace autoparser {

namespace {

// Turns the markers and field names found by the template analysis into a parser for a whole
// reply: reasoning, optional content, then the tool calls. analyze_tools::build picks one of three
// builders by the tool mode. The two tagged builders make one alternative per tool, have
// build_tool_call assemble the single call, and end in finish_tag_mode, while the JSON builder
// leaves the call objects to a shared helper. If a call is required, these builders accept no free
// content before it; otherwise unwrapped content runs up to the first call marker, so that marker
// cannot occur inside it.
bool is_required(const build_context & ctx) { return ctx.inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED; }

// The calls after the reasoning, with content before them unless a call is required: a required
// reply opens with its call, so the grammar holds the model to the call from the first token.
common_peg_parser calls_after_content(build_context & ctx, const common_peg_parser & tools,
                                      const common_peg_parser & before) {
    common_chat_peg_builder & b = ctx.builder;
    if (is_required(ctx)) {
        return ctx.reasoning_parser + b.space() + tools + b.end();
    }
    return ctx.reasoning_parser + b.optional(b.content(before)) + tools + b.end();
}

}   // namespace

common_peg_parser analyze_tools::build(build_context & ctx) const {
    switch (format.tool_mode) {
        case tool_mode_kind::JSON_NATIVE: return build_json_native(ctx);
        case tool_mode_kind::TAG_WITH_JSON: return build_tag_with_json(ctx);
        case tool_mode_kind::TAG_WITH_TAGGED: return build_tag_with_tagged(ctx);
        default: break;
    }
    if (common_log_threshold() > 0) {
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_ERROR,
                            "[ERROR] Template seems to support tool calls, but failed to determine tool format. Tool "
                            "calling will not work properly. Check for a fixed template for your model or report the "
                            "template as described in README.md (\"Chat templates without a known tool-call "
                            "format\")\n");
    }
    // a parser of the generation prompt alone would read every answer as an empty message; the
    // answer is plain content instead
    return ctx.content_analysis != nullptr
               ? ctx.content_analysis->build(ctx)
               : ctx.reasoning_parser + ctx.builder.content(ctx.builder.until()) + ctx.builder.end();
}

// Without per-call markers the helper gets the section markers and handles the whole run of calls,
// including whether it may be missing. With per-call markers the helper is given those in place of
// the section markers, and the repetition, the outer section and the optional wrapper are added
// here.
common_peg_parser analyze_tools::build_json_native(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    const auto & f = format;
    // the field paths the analysis found already name a wrapping member ("function.name")
    const std::string & name_key = f.name_field;
    const std::string & args_key = f.args_field;
    const bool required = is_required(ctx);
    const bool parallel = ctx.inputs.parallel_tool_calls;

    common_peg_parser tools;
    if (f.per_call_start.empty()) {
        tools = common_chat_peg_tool_call_json(b, f.tool_section_start, f.tool_section_end, ctx.inputs.tools, parallel,
                                               required, name_key, args_key, f.calls_in_array, f.fun_name_is_key,
                                               f.id_field, f.gen_id_field, f.parameter_order, f.accepts_type_function);
    } else {
        // each call is built as required and the run of calls made optional instead: a repetition
        // of something that may match nothing is a left recursion no grammar matcher accepts
        const common_peg_parser call = common_chat_peg_tool_call_json(
            b, f.per_call_start, f.per_call_end, ctx.inputs.tools, parallel, true, name_key, args_key, f.calls_in_array,
            f.fun_name_is_key, f.id_field, f.gen_id_field, f.parameter_order, f.accepts_type_function);
        // Whitespace after each call is consumed here, so the next call or the section end can
        // follow as a plain literal.
        tools = b.one_or_more(call + b.space());
        if (!f.tool_section_start.empty()) {
            // per-call markers inside an outer section
            const common_peg_parser last = !f.tool_section_end.empty() ? b.literal(f.tool_section_end) : b.eps();
            tools = b.literal(f.tool_section_start) + b.space() + tools + last;
        }
        tools = b.trigger_rule("tool-calls", tools);
        if (!required) {
            tools = b.optional(tools);
        }
    }

    if (ctx.content_analysis != nullptr && ctx.content_analysis->is_always_wrapped()) {
        if (required) {
            // the template writes its content wrapper even when empty: a required reply may too,
            // with nothing in it
            const auto & c = *ctx.content_analysis;
            const common_peg_parser empty_block =
                b.optional(b.literal(c.content_start) + b.space() + b.literal(c.content_end));
            return ctx.reasoning_parser + empty_block + b.space() + tools + b.end();
        }
        return ctx.reasoning_parser + ctx.content_analysis->build_wrapped_block(ctx) + tools + b.end();
    }
    // bare calls in an array start at "[": content stops there, or the bracket would become content
    const std::string delimiter = !f.tool_section_start.empty() ? f.tool_section_start
                                  : !f.per_call_start.empty()   ? f.per_call_start
                                  : f.calls_in_array            ? "["
                                                                : "{";
    // The outermost marker present is the delimiter: the section start, else the per-call start,
    // else the bracket or brace of a bare call. For Hi [{"name": ... with calls in an array, the
    // content is "Hi ". With a bare object, even a brace in ordinary text ends the content.
    return calls_after_content(ctx, tools, b.until(delimiter));
}

namespace {

// The call id between the name and the arguments, or eps when none is expected.
common_peg_parser call_id_parser(common_chat_peg_builder & b, const analyze_tools & t, bool expected,
                                 bool suffix_inside) {
    if (!expected) {
        return b.eps();
    }
    const std::string & prefix = t.call_id_prefix;
    const std::string & suffix = t.call_id_suffix;
    // Without a suffix the id ends where the arguments begin; call_id_expected has made sure that
    // args_start is not empty in this case.
    if (suffix.empty()) {
        return b.optional(b.literal(prefix) + b.tool_id(b.until(t.arguments.args_start)));
    }
    // Decides whether the suffix belongs to the id. Inside, a call without an id has no suffix
    // either; outside, the suffix must be there even when the id is missing. With the prefix
    // "<id>" and the suffix "</id>", the second form accepts "</id>" alone.
    if (suffix_inside) {
        return b.optional(b.literal(prefix) + b.tool_id(b.until(suffix)) + b.literal(suffix));
    }
    return b.optional(b.literal(prefix) + b.tool_id(b.until(suffix))) + b.literal(suffix);
}

// An id is captured only between name and arguments, and only if something marks its end: its own
// suffix or the start of the arguments. Ids before the name or after the arguments are passed over
// in build_tool_call.
bool call_id_expected(const analyze_tools & t) {
    return t.call_id_pos == call_id_position::BETWEEN_FUNC_AND_ARGS && !t.call_id_prefix.empty() &&
           (!t.call_id_suffix.empty() || !t.arguments.args_start.empty());
}

// The ordered choice of one rule "tool-<i>" per function tool.
common_peg_parser tool_alternatives(build_context & ctx,
                                    const std::function<common_peg_parser(size_t, const common_json &)> & per_tool) {
    common_chat_peg_builder & b = ctx.builder;
    common_peg_parser alternatives = b.choice();
    common_chat_foreach_function(ctx.inputs.tools, [&](size_t i, const common_json & tool) {
        const common_json & function = tool.at("function");
        // The rule is named by index, not by tool name. The builders put their schema and argument
        // rules under the same prefix, as in "tool-0-schema" or "tool-0-arg-1", which keeps the
        // rules of different tools apart.
        alternatives |= b.rule("tool-" + std::to_string(i), per_tool(i, function));
    });
    return alternatives;
}

// Made optional unless calls are required; the content before them and the end follow.
common_peg_parser finish_tag_mode(build_context & ctx, const analyze_tools & t, common_peg_parser tools) {
    common_chat_peg_builder & b = ctx.builder;
    if (!is_required(ctx)) {
        tools = b.optional(tools);
    }
    const auto & f = t.format;
    // Content stops at the outermost marker the template has. With neither marker there is nothing
    // to stop at, so no content is accepted before the call.
    const common_peg_parser before = !f.tool_section_start.empty() ? b.until(f.tool_section_start)
                                     : !f.per_call_start.empty()   ? b.until(f.per_call_start)
                                                                   : b.eps();
    return calls_after_content(ctx, tools, before);
}

}   // namespace

// Builds calls whose arguments are one JSON value bound to the tool's parameter schema, such as
// <call>f{"city": "Rome"}</call>. Which arguments are required is therefore left to the schema
// rule, unlike in build_tag_with_tagged.
common_peg_parser analyze_tools::build_tag_with_json(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    const auto & f = format;
    const auto & a = arguments;
    const bool parallel = ctx.inputs.parallel_tool_calls;

    const common_peg_parser alternatives = tool_alternatives(ctx, [&](size_t i, const common_json & function) {
        const std::string name = function.at("name").get<std::string>();
        const common_json params = common_chat_tool_params_json(function);
        const bool expected = call_id_expected(*this);
        const common_peg_parser id = call_id_parser(b, *this, expected, false);
        common_peg_parser args =
            b.tool_args(b.schema_from_json(b.json_value(), "tool-" + std::to_string(i) + "-schema", params));
        if (!a.args_start.empty()) {
            args = b.literal(a.args_start) + args;
        }
        if (!a.args_end.empty()) {
            args = args + b.literal(a.args_end);
        }
        if (!a.args_start.empty()) {
            // The arguments' opening marker goes along as a lookahead, because a name without a
            // suffix can only be told from a longer name by what follows it.
            const common_peg_parser ahead = b.lookahead(b.literal(a.args_start));
            return build_tool_call(b, name, id, expected, args, &ahead);
        }
        return build_tool_call(b, name, id, expected, args, nullptr);
    });

    common_peg_parser tools;
    if (!f.per_call_start.empty()) {
        // The end marker is consumed here and not deeper down: build_tool_call only looks ahead to
        // it.
        const common_peg_parser call = b.literal(f.per_call_start) + alternatives + b.literal(f.per_call_end);
        const common_peg_parser calls = parallel ? call + b.zero_or_more(b.space() + call) : call;
        tools = b.trigger_rule("tool-call", calls);
        if (!f.tool_section_start.empty()) {
            // A section without an end marker has to reach the end of the input.
            const common_peg_parser last = !f.tool_section_end.empty() ? b.literal(f.tool_section_end) : b.end();
            tools =
                b.trigger_rule("tool-calls", b.literal(f.tool_section_start) + b.space() + tools + b.space() + last);
        }
    } else {
        // Without per-call markers one pair of section markers encloses all calls, and parallel
        // calls are separated by a comma and a space: <calls>f{...}, g{...}</calls>.
        common_peg_parser inner = b.literal(f.tool_section_start) + alternatives;
        if (parallel) {
            inner = inner + b.zero_or_more(b.literal(", ") + alternatives);
        }
        tools = b.trigger_rule("tool-call", inner + b.literal(f.tool_section_end));
    }
    return finish_tag_mode(ctx, *this, tools);
}

// Builds calls that give each argument its own markers, for example <arg=city>Rome</arg>, with the
// name prefix "<arg=", the name suffix ">", an empty value prefix and the value suffix "</arg>".
// Each argument becomes a rule of its own; required and optional ones are then combined
// differently.
common_peg_parser analyze_tools::build_tag_with_tagged(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    const auto & f = format;
    const auto & a = arguments;
    const bool parallel = ctx.inputs.parallel_tool_calls;

    const common_peg_parser value = b.rule("until-suffix", b.until(a.arg_value_suffix));

    const common_peg_parser alternatives = tool_alternatives(ctx, [&](size_t i, const common_json & function) {
        const std::string name = function.at("name").get<std::string>();
        const std::string prefix = "tool-" + std::to_string(i);
        std::vector<common_peg_parser> required;
        std::vector<common_peg_parser> optional_args;
        common_chat_foreach_parameter(function, [&](size_t j, const common_chat_schema_property & prop,
                                                    const std::shared_ptr<const common_chat_schema_document> & doc) {
            const std::string rule_name = prefix + "-arg-" + std::to_string(j);
            const common_peg_parser head =
                b.tool_arg_open(b.literal(a.arg_name_prefix) + b.tool_arg_name(b.literal(prop.name)) +
                                b.literal(a.arg_name_suffix)) +
                b.literal(a.arg_value_prefix);
            const common_peg_parser close = b.tool_arg_close(b.literal(a.arg_value_suffix));
            common_peg_parser val;
            // An argument whose schema accepts a string is read as raw text up to the value
            // suffix, so it needs no quotes. Any other argument must be a JSON value that fits the
            // property's schema.
            if (common_chat_schema_accepts_string(*prop.schema)) {
                val = b.until_any(b.tool_arg_string_value(value) + close, a.arg_value_suffix);
            } else {
                val = b.tool_arg_value(b.schema(b.json_value(), rule_name + "-schema", doc, prop.schema.get())) + close;
            }
            const common_peg_parser arg = b.rule(rule_name, b.tool_arg(head + val));
            (prop.required ? required : optional_args).push_back(arg);
        });

        common_peg_parser args = b.eps();
        // Required arguments are chained in the order the schema walk delivers them, with
        // whitespace allowed between. Each one must appear, and a different order does not parse.
        for (size_t k = 0; k < required.size(); ++k) {
            args = k == 0 ? args + required[k] : args + b.space() + required[k];
        }
        if (!optional_args.empty()) {
            // optional arguments come after the required ones, in any order and number
            args = args + b.zero_or_more(b.space() + b.choice(optional_args));
        }
        if (!a.args_start.empty()) {
            args = b.literal(a.args_start) + args;
        }
        if (!a.args_end.empty()) {
            args = args + b.literal(a.args_end);
        }

        const bool expected = call_id_expected(*this);
        const common_peg_parser id = call_id_parser(b, *this, expected, true);
        // A call whose arguments are all optional may hold none, and looking ahead to an argument
        // marker would reject it. The lookahead is therefore used only if at least one argument
        // must come.
        if (!a.arg_name_prefix.empty() && !required.empty()) {
            const common_peg_parser ahead = b.lookahead(b.literal(a.arg_name_prefix));
            return build_tool_call(b, name, id, expected, args, &ahead);
        }
        return build_tool_call(b, name, id, expected, args, nullptr);
    });

    common_peg_parser tools;
    if (!f.per_call_start.empty()) {
        // Unlike in build_tag_with_json, whitespace is accepted around the call inside its markers
        // and after the last call.
        const common_peg_parser call =
            b.literal(f.per_call_start) + b.space() + alternatives + b.space() + b.literal(f.per_call_end);
        const common_peg_parser calls =
            parallel ? call + b.zero_or_more(b.space() + call) + b.space() : call + b.space();
        tools = b.trigger_rule("tool-call", calls);
        if (!f.tool_section_start.empty()) {
            const common_peg_parser last =
                !f.tool_section_end.empty() ? b.literal(f.tool_section_end) + b.space() : b.end();
            tools =
                b.trigger_rule("tool-calls", b.literal(f.tool_section_start) + b.space() + tools + b.space() + last);
        }
    } else {
        common_peg_parser inner = b.literal(f.tool_section_start) + b.space() + alternatives;
        if (parallel) {
            inner = inner + b.zero_or_more(b.literal(", ") + alternatives);
        }
        tools = b.trigger_rule("tool-call", inner + b.space() + b.literal(f.tool_section_end));
    }
    return finish_tag_mode(ctx, *this, tools);
}

// Joins one call from its opening (the name with its markers), the id, the arguments and the
// close. call_id_pos decides where an id that is passed over goes, and the branches below differ
// in how much of the call is held together as atomic.
common_peg_parser analyze_tools::build_tool_call(common_chat_peg_builder & b, const std::string & name,
                                                 const common_peg_parser & call_id, bool id_expected,
                                                 const common_peg_parser & args,
                                                 const common_peg_parser * lookahead) const {
    const auto & fn = function;
    common_peg_parser open =
        b.tool_open(b.literal(fn.func_name_prefix) + b.tool_name(b.literal(name)) + b.literal(fn.func_name_suffix));
    // an id before the name or after the arguments is passed over, so the call around it still parses
    const bool id_skipped =
        (call_id_pos == call_id_position::PRE_FUNC_NAME || call_id_pos == call_id_position::POST_ARGS) &&
        !call_id_prefix.empty() && !call_id_suffix.empty();
    const common_peg_parser skipped_id =
        id_skipped ? b.optional(b.literal(call_id_prefix) + b.until(call_id_suffix) + b.literal(call_id_suffix))
                   : b.eps();
    if (call_id_pos == call_id_position::PRE_FUNC_NAME && id_skipped) {
        open = skipped_id + b.space() + open;
    }
    if (!fn.func_args_separator.empty()) {
        open = open + b.space() + b.literal(fn.func_args_separator);
    }

    common_peg_parser call;
    bool atomic_whole = false;
    // A suffix ends the name by itself: with the tools "get" and "get_all", "get>" does not match
    // the beginning of "get_all>". Without one, the literal "get" matches there too, so the name
    // is tied to the id, else to the lookahead, else to the entire call.
    if (!fn.func_name_suffix.empty()) {
        call = open + call_id + b.space() + args;
    } else if (id_expected) {
        call = b.atomic(open + call_id) + b.space() + args;
    } else if (lookahead != nullptr) {
        call = b.atomic(open + call_id + b.space() + *lookahead) + args;
    } else {
        call = open + call_id + b.space() + args;
        atomic_whole = true;
    }

    if (call_id_pos == call_id_position::POST_ARGS && id_skipped) {
        call = call + b.space() + skipped_id;
    }

    if (!fn.func_close.empty()) {
        call = call + b.space() + b.tool_close(b.literal(fn.func_close));
    } else if (!format.per_call_end.empty()) {
        // the end marker itself belongs to the enclosing per-call parser
        const common_peg_parser end_marker = b.literal(format.per_call_end);
        // The marker is only looked at, not consumed, because the literal in the enclosing parser
        // still has to match it. With per_call_end_after_space the check also accepts whitespace
        // in front of the marker, which stays unread as well.
        call =
            call + b.tool_close(b.lookahead(arguments.per_call_end_after_space ? b.space() + end_marker : end_marker));
    } else {
        // With neither close marker, the call closes on whitespace alone.
        call = call + b.tool_close(b.space());
    }
    return atomic_whole ? b.atomic(call) : call;
}

}   // namespace autoparser
