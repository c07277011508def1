// GPT-OSS: messages split into channels (analysis for reasoning, commentary for preambles and
// tool calls, final for the answer), one tool call per reply addressed with " to=functions.".
// The prompt settings and the marker parsers are shared with the variants of the channel format.
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>
#include <vector>

namespace {

// Reasoning reaches the template as "thinking"; a turn with tool calls loses its content.
common_json gpt_oss_messages(const common_json & messages) {
    common_json out = common_json::array();
    // Anything but an array yields an empty array.
    if (!messages.is_array()) {
        return out;
    }
    for (const auto & m : messages) {
        // Edits are made on a copy, so the caller's messages keep their form. Messages without
        // string reasoning pass through unchanged.
        common_json copy(m);
        if (m.is_object() && m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
            copy["thinking"] = m.at("reasoning_content");
            // Nested under the reasoning check: a turn with calls but no reasoning keeps its
            // content. An empty list of calls does not count as calls.
            if (m.contains("tool_calls") && m.at("tool_calls").is_array() && !m.at("tool_calls").empty()) {
                copy.erase("content");
            }
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}   // namespace

// Prepares everything but the parser and the grammar for the channel formats. With rewrite the
// template sees the messages from gpt_oss_messages.
common_chat_params common_chat_harmony_prompt(const common_chat_template & tmpl,
                                              const common_chat_render_params & params, bool rewrite) {
    // Kept in a local because the prompt call below receives a pointer to it.
    const common_json messages = rewrite ? gpt_oss_messages(params.messages) : common_json();
    common_chat_params out =
        common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, rewrite ? &messages : nullptr);
    if (rewrite && !params.add_generation_prompt) {
        // a conversation that ends with a closed final answer continues as an ordinary boundary
        out.prompt.replace_last("<|return|>", "<|end|>");
    }

    // Order matters at the end of the list: the harmony XML handler drops the tool-result marker
    // by removing the last entry, so "functions" has to stay last.
    out.role_markers = {
        {2, "<|start|>assistant", {}}, {3, "<|start|>user", {}},      {1, "<|start|>developer", {}},
        {1, "<|start|>system", {}},    {4, "<|start|>functions", {}},
    };
    common_chat_set_thinking(out, "<|channel|>analysis<|message|>", {"<|end|>"});
    out.preserved_tokens = {"<|channel|>", "<|constrain|>", "<|message|>", "<|start|>", "<|end|>"};

    // The last string both ends the analysis and opens the final channel, so a continued message
    // that already has its answer carries on inside the final text.
    common_chat_continue_final_message(out, params, "<|start|>assistant", "<|channel|>analysis<|message|>",
                                       "<|end|><|start|>assistant<|channel|>final<|message|>", true);
    return out;
}

// Builds the marker parsers that the handlers combine. With blank_tolerant, spaces may follow the
// start, channel and constrain markers; GPT-OSS and harmony XML both pass false, which demands the
// exact text.
common_chat_harmony_markers common_chat_harmony_markers_make(common_chat_peg_builder & b, bool blank_tolerant) {
    common_chat_harmony_markers m;
    m.blanks = blank_tolerant ? b.chars("[ ]", 0, -1) : b.eps();
    m.start = b.rule("start", blank_tolerant ? b.literal("<|start|>") + m.blanks + "assistant"
                                             : b.literal("<|start|>assistant"));
    m.channel_open = blank_tolerant ? b.literal("<|channel|>") + m.blanks : b.literal("<|channel|>");
    // Takes one space at most, so further spaces remain part of the message body.
    m.message_open = blank_tolerant ? b.literal("<|message|>") + b.optional(b.literal(" ")) : b.literal("<|message|>");
    // Leaves out "final": a tool call can be carried by the commentary or the analysis channel.
    m.channel = m.channel_open + b.choice({b.literal("commentary"), b.literal("analysis")});
    const common_peg_parser constrain =
        blank_tolerant ? b.literal("<|constrain|>") + m.blanks : b.literal("<|constrain|>");
    // The whole group is optional, so it reads " <|constrain|>json", " json" or nothing, and
    // blanks are consumed only when a word follows.
    m.content_type = b.optional(b.space() + b.optional(constrain) + b.chars("[A-Za-z0-9_-]", 1, -1));
    return m;
}

// Accepts the recipient in two places: before the channel, as in "
// to=functions.NAME<|channel|>commentary", or after it, as in "<|channel|>commentary
// to=functions.NAME". Both alternatives share one argument parser, so the schema is converted
// once.
common_peg_parser common_chat_harmony_tool_rule(common_chat_peg_builder & b, const common_chat_harmony_markers & m,
                                                size_t i, const common_json & function) {
    const std::string name = function.at("name").get<std::string>();
    const std::string id = "tool-" + std::to_string(i);
    const common_peg_parser args =
        b.tool_args(b.schema_from_json(b.json_value(), id + "-schema", common_chat_tool_params_json(function)));
    const common_peg_parser tool_name = b.tool_name(b.literal(name));
    return b.rule(
        id,
        b.choice({
            b.tool(b.tool_open(b.literal(" to=functions.") + tool_name + m.channel + m.content_type + m.message_open) +
                   args),
            b.tool(b.tool_open(m.channel + " to=functions." + tool_name + m.content_type + m.message_open) + args),
        }));
}

// Also true for the channel variants; they come earlier in the chain and claim theirs first.
bool common_chat_template_is_gpt_oss(const std::string & source) {
    return common_chat_source_has(source, "<|channel|>");
}

common_chat_params common_chat_params_init_gpt_oss(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params) {
    common_chat_params out = common_chat_harmony_prompt(tmpl, params, true);
    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_chat_harmony_markers m = common_chat_harmony_markers_make(b, false);
        const common_peg_parser start = m.start;
        const common_peg_parser end = b.rule("end", b.literal("<|end|>"));
        // Stops before the end marker, which is left to the rules that need it.
        const common_peg_parser body = b.rule("message-content", b.until("<|end|>"));
        // A bare commentary header, with or without " to=assistant", may come before the real
        // channel marker. It is read and adds nothing to the message.
        const common_peg_parser prefix =
            b.optional(b.literal("<|channel|>commentary") + b.optional(b.literal(" to=assistant")));

        const common_peg_parser analysis_seq = prefix + "<|channel|>analysis<|message|>";
        // Without extraction the markers go to content together with the text. The rule is used
        // through ref below, so its name has to stay in step.
        b.rule("analysis",
               flags.extract_reasoning ? analysis_seq + b.reasoning(body) + end : b.content(analysis_seq + body + end));
        const common_peg_parser preamble =
            b.rule("preamble", b.literal("<|channel|>commentary<|message|>") + b.content(body) + end);
        // Has no end marker of its own: the answer runs up to "<|end|>" or, failing that, as far
        // as the text goes.
        const common_peg_parser final_msg =
            b.rule("final", prefix + "<|channel|>final" + m.content_type + "<|message|>" + b.content(body));
        // For a message addressed to some recipient although no tools are enabled: it is read
        // through its end marker, and none of it is marked as content.
        const common_peg_parser unsolicited =
            b.rule("unsolicited", b.atomic(b.optional(m.channel) + " to=" + body + end));
        const common_peg_parser any = b.rule("any", b.choice({preamble, b.ref("analysis")}));

        if (flags.has_schema) {
            const common_peg_parser response =
                b.rule("response-format",
                       b.literal("<|channel|>final") + m.content_type + "<|message|>" +
                           b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema)));
            // The repetition gives back a start that no analysis follows, so the start after it
            // can read that same marker. The tool and plain replies below rely on this too.
            return b.zero_or_more(start + b.ref("analysis")) + start + response;
        }
        if (flags.tools_enabled) {
            common_peg_parser calls = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                calls |= common_chat_harmony_tool_rule(b, m, i, tool.at("function"));
            });
            const common_peg_parser tool_call = b.rule("tool-call", calls, true);
            if (flags.tool_required) {
                // only reasoning may come before a required call: no commentary for the user
                return b.zero_or_more(start + b.ref("analysis")) + start + tool_call;
            }
            // Any number of analysis and preamble messages may come first, but the reply closes
            // with one call or one final answer.
            return b.zero_or_more(start + any) + start + b.choice({tool_call, final_msg});
        }
        return b.zero_or_more(start + any) + start + b.choice({final_msg, unsolicited});
    });

    if (flags.needs_grammar) {
        // With a schema or a required call the grammar applies from the first token; otherwise it
        // waits for a trigger.
        out.grammar_lazy = !flags.has_schema && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        // Two anchored patterns cover a reply that begins right after the opening in the prompt,
        // and two cover a later message that writes its own opening. Each pair handles the
        // recipient before and after the channel, as the tool rule does.
        for (const char * pattern :
             {"^\\s+to$", "^<\\|channel\\|>(?:commentary|analysis)\\s+to=functions$", "<\\|start\\|>assistant(\\s+to)",
              "<\\|start\\|>assistant(<\\|channel\\|>(?:commentary|analysis)\\s+to)"}) {
            out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, pattern, -1});
        }
    }
    return out;
}
