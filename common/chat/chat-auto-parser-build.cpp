// Parser construction from a template analysis: the request's prompt (with a continued final
// message), the output parser assembled from the reasoning, response-format, tool-call or content
// build behind the generation-prompt literal, and the grammar with its lazy flag and triggers.
#include "chat-apply.h"
#include "chat-auto-parser-steps.h"
#include "chat-auto-parser.h"
#include "chat-params.h"
#include "chat-peg-parser.h"
#include "chat-templates.h"
#include "grammar/json-schema-to-grammar.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace autoparser {

namespace {

// Anything but a non-empty array counts as no tools, so JSON null and [] are treated alike.
bool tools_given(const common_chat_render_params & inputs) { return inputs.tools.is_array() && !inputs.tools.empty(); }

// An empty schema {} counts as no schema, so it brings in neither the response-format body nor a
// grammar.
bool schema_given(const common_chat_render_params & inputs) {
    return inputs.json_schema.is_object() && !inputs.json_schema.empty();
}

// A false result, which NONE also gives, makes build_parser treat the body from the tools build as
// a content body when it joins it to the generation prompt.
bool known_tool_mode(tool_mode_kind mode) {
    return mode == tool_mode_kind::JSON_NATIVE || mode == tool_mode_kind::TAG_WITH_JSON ||
           mode == tool_mode_kind::TAG_WITH_TAGGED;
}

// Reasoning, a tool name or a call id alone is enough to make the message worth continuing; the
// test is for length, so white space counts as text.
bool message_is_empty(const common_chat_message & m) {
    return m.content.empty() && m.content_parts.empty() && m.tool_calls.empty() && m.reasoning_content.empty() &&
           m.tool_name.empty() && m.tool_call_id.empty();
}

// Reopens the continued final message at the end of the prompt. The markers are the template's
// own text; the message's reasoning and content came from the request, so they are appended as
// input segments and can never turn into control tokens.
void continue_final_message(common_chat_params & out, const common_chat_render_params & inputs,
                            const analyze_reasoning & reasoning) {
    if (inputs.continue_final == COMMON_CHAT_CONTINUE_FINAL_NONE || message_is_empty(inputs.continue_message)) {
        return;
    }
    const common_chat_message & msg = inputs.continue_message;
    const bool whole = inputs.continue_final == COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    // gen mirrors the tail: every piece appended to one goes to the other, so the stored
    // generation prompt equals the text added to the prompt. With generation prompt
    // "<a><think>\n", markers "<think>" and "</think>", reasoning "Hm" and content "Yes", a
    // content continuation gives "<a><think>Hm</think>Yes" in both.
    std::string gen = out.generation_prompt;
    common_chat_prompt_parts tail;
    if (!reasoning.reasoning_start.empty()) {
        // A generation prompt may already open the reasoning. It is cut at the first start marker,
        // dropping whatever follows it, so that the marker added below does not appear twice.
        const size_t at = gen.find(reasoning.reasoning_start);
        if (at != std::string::npos) {
            gen.resize(at);
        }
        tail.append(gen, false);
        tail.append(reasoning.reasoning_start, false);
        tail.append(msg.reasoning_content, true);
        gen += reasoning.reasoning_start + msg.reasoning_content;
        // Only a content continuation closes the reasoning; otherwise the end marker is left out
        // and the model goes on inside the reasoning.
        if (whole) {
            tail.append(reasoning.reasoning_end, false);
            gen += reasoning.reasoning_end;
        }
    } else {
        tail.append(gen, false);
    }
    if (whole) {
        const std::string text = common_chat_msg_text(msg, "\n\n");
        tail.append(text, true);
        gen += text;
    }
    for (const auto & part : tail.parts) {
        out.prompt.append(part.text, part.is_input);
    }
    out.generation_prompt = gen;
}

}   // namespace

// ---- build operations ----

common_peg_parser analyze_base::build(build_context & ctx) const { return ctx.builder.eps(); }

// Matches an optional reasoning block and stores its text as reasoning. It yields the empty parser
// when extraction is off, the mode is neither TAG_BASED nor TOOLS_ONLY, or there is no end marker
// to stop at, so callers can always put the result in front of their own parser.
common_peg_parser analyze_reasoning::build(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    if (!ctx.extract_reasoning) {
        return b.eps();
    }
    if ((reasoning_mode != reasoning_mode_kind::TAG_BASED && reasoning_mode != reasoning_mode_kind::TOOLS_ONLY) ||
        reasoning_end.empty()) {
        return b.eps();
    }
    // the reasoning stops before white space that opens the end marker ("\n</think>"), so the text
    // does not carry the marker's newline into the message
    std::vector<std::string> stops;
    const std::string end_trimmed = trim_space(reasoning_end);
    const size_t last = reasoning_end.find_last_not_of(" \t\n\v\f\r");
    // Only trailing white space is cut here, while end_trimmed loses both sides. "\n</think>\n"
    // gives the stops "\n</think>" and "</think>"; "</think>\n" gives "</think>" both times, and
    // the duplicate is not added.
    const std::string end_opening = reasoning_end.substr(0, last + 1);
    if (end_opening != end_trimmed) {
        stops.push_back(end_opening);
    }
    stops.push_back(end_trimmed);
    const common_peg_parser body = b.reasoning(b.until(stops)) + b.literal_optional_ws(reasoning_end);
    // The whole block is optional, so a reply without reasoning still reaches the parser that
    // follows. With no start marker, the reasoning text begins at once.
    if (!reasoning_start.empty()) {
        return b.optional(b.literal_optional_ws(reasoning_start) + body);
    }
    return b.optional(body);
}

// Unwrapped content is everything left after the reasoning. Wrapped content drops its markers, and
// b.end() allows nothing behind the end marker. With extraction off, "Hi <r>ok</r>" under the
// markers <r> and </r> yields the content pieces "Hi " and "ok".
common_peg_parser analyze_content::build(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    if (!is_always_wrapped()) {
        return ctx.reasoning_parser + b.content(b.until()) + b.end();
    }
    const common_peg_parser wrapped =
        b.literal(content_start) + b.content(b.until(content_end)) + b.literal(content_end) + b.end();
    if (ctx.extract_reasoning) {
        return ctx.reasoning_parser + wrapped;
    }
    // without reasoning extraction, text before the start marker is content too
    return b.content(b.until(content_start)) + wrapped;
}

// Unlike build, this does not demand the end of the output, so a caller can place further parsers
// after the block. It is optional and becomes the empty parser for unwrapped content.
common_peg_parser analyze_content::build_wrapped_block(build_context & ctx) const {
    common_chat_peg_builder & b = ctx.builder;
    if (!is_always_wrapped()) {
        return b.eps();
    }
    return b.optional(b.literal(content_start) + b.content(b.until(content_end)) + b.literal(content_end));
}

// ---- the parser of a request ----

common_chat_params build_parser(const common_chat_template & tmpl, const common_chat_render_params & inputs,
                                const autoparser & analysis) {
    common_chat_params out;
    out.prompt = common_chat_template_render(tmpl, inputs);
    out.generation_prompt = common_chat_template_generation_prompt(tmpl, inputs);
    out.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    out.preserved_tokens = analysis.preserved_tokens;
    out.additional_stops = analysis.additional_stops;

    // the output parser reads the generation prompt as rendered, before any continuation
    const std::string generation_prompt = out.generation_prompt;
    continue_final_message(out, inputs, analysis.reasoning);

    if (!analysis.analysis_done) {
        throw std::invalid_argument("Cannot call build_parser on autoparser without performing analysis first, call "
                                    "analyze_template(...)");
    }

    const auto & reasoning = analysis.reasoning;
    const auto & format = analysis.tools.format;
    const bool has_tools = tools_given(inputs);
    const bool has_schema = schema_given(inputs);

    common_chat_peg_builder b;
    build_context ctx{b, inputs, b.eps(), false, &analysis.reasoning, &analysis.content};
    // The order matters: reasoning.build reads extract_reasoning, and the body builds below read
    // reasoning_parser, so each must be set before the next step. Until then the context holds
    // false and an empty parser.
    ctx.extract_reasoning = inputs.reasoning_format != COMMON_REASONING_FORMAT_NONE &&
                            reasoning.reasoning_mode != reasoning_mode_kind::NONE;
    ctx.reasoning_parser = reasoning.build(ctx);

    common_peg_parser body;
    bool from_content = false;
    if (has_schema) {
        // A schema takes precedence over tools. The code fence stays outside the content rule, so
        // a fenced reply and a bare one both deliver just the JSON as message content.
        const common_peg_parser rf =
            b.rule("response-format",
                   b.content(b.schema_from_json(b.json_value(), "response-format-schema", inputs.json_schema)));
        const common_peg_parser fenced = b.literal("```json") + b.space() + rf + b.space() + b.literal("```");
        const common_peg_parser bare = b.space() + rf + b.space();
        body = ctx.reasoning_parser + b.space() + (fenced | bare) + b.end();
    } else if (has_tools && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE && analysis.caps.supports_tool_calls) {
        body = analysis.tools.build(ctx);
        // an undetermined call format falls back to the content build (see the tools build)
        from_content = !known_tool_mode(format.tool_mode);
    } else {
        body = analysis.content.build(ctx);
        from_content = true;
    }

    const common_peg_parser gp = b.literal_prefix(generation_prompt, trim_space(reasoning.reasoning_start));
    // The plain join needs both a content body and a template without reasoning; a schema body, a
    // known tool format or any reasoning mode uses << instead.
    const bool plain = from_content && reasoning.reasoning_mode == reasoning_mode_kind::NONE;
    b.set_root(plain ? gp + body : gp << body);
    out.parser = b.build();

    // grammar and triggers
    const bool tools_present = format.tool_mode != tool_mode_kind::NONE && has_tools;
    // The section marker is preferred because it comes before the individual calls; the per-call
    // marker serves formats without a section.
    const std::string trigger = !format.tool_section_start.empty() ? format.tool_section_start : format.per_call_start;
    bool want_grammar = false;
    bool lazy = false;
    // A schema is enforced from the start of the output, even when tools are given too. With tools
    // and choice AUTO the grammar is lazy, so the model may answer in plain text until the trigger
    // appears; without a trigger word nothing could start it, and no grammar is made. REQUIRED
    // needs no trigger, and NONE leaves the output free.
    if (has_schema) {
        want_grammar = true;
    } else if (!tools_present) {
        want_grammar = false;
    } else if (inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO) {
        want_grammar = !trigger.empty();
        lazy = want_grammar;
    } else if (inputs.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED) {
        want_grammar = true;
    }
    if (want_grammar) {
        out.grammar_lazy = lazy;
        common_grammar_settings settings;
        settings.dot_matches_line_breaks = false;
        const common_peg_arena & parser = out.parser;
        out.grammar = common_build_grammar(
            [&parser, lazy](const common_grammar_builder & gb) { parser.build_grammar(gb, lazy); }, settings);
        if (lazy) {
            out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, trigger, -1});
            // Such formats also accept a call that opens with this JSON text instead of the
            // marker, which the first trigger word would miss.
            if (format.accepts_type_function) {
                out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "{\"type\": \"function\",", -1});
            }
        }
    }
    return out;
}

}   // namespace autoparser
