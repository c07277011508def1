// Inkling: a reply is a run of model messages, each holding one typed block (thinking, text, or a
// tool invocation with JSON arguments) closed by "<|end_message|>"; media items of user messages
// are moved into messages of their own.
#include "chat-handlers.h"
#include "chat-templates.h"
#include "base/common.h"

#include <string>
#include <vector>

namespace {

const char * const MODEL_OPEN = "<|message_model|>";
const char * const THINKING_OPEN = "<|content_thinking|>";
const char * const TEXT_OPEN = "<|content_text|>";
const char * const INVOKE_OPEN = "<|content_invoke_tool_json|>";
const char * const MESSAGE_END = "<|end_message|>";
const char * const MEDIA_PREFIX = "<__media_";
const char * const MEDIA_SUFFIX = "__>";
const char * const HEADER_PREFIX = "<|message_";

// A string shorter than the prefix needs no size check here: compare clips the range at the end of
// s, so the lengths differ and the result is false.
bool starts_with(const std::string & s, const std::string & prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The size check must come first, as s.size() - suffix.size() would wrap for a shorter string and
// compare would throw std::out_of_range.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Cuts user text into media markers and the text between them; a marker without its closing
// "__>" stays inside the text.
std::vector<std::pair<std::string, bool>> media_segments(const std::string & text) {
    // The segments joined in order give back the input. With M for a complete marker, "aMb" gives
    // ("a", false), (M, true), ("b", false), and "MM" gives two media entries with no empty text
    // between them. Empty text gives an empty list.
    std::vector<std::pair<std::string, bool>> out;   // (segment, is media)
    const std::string prefix = MEDIA_PREFIX;
    const std::string suffix = MEDIA_SUFFIX;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, prefix.size(), prefix) == 0) {
            const size_t close = text.find(suffix, pos);
            if (close != std::string::npos) {
                const size_t end = close + suffix.size();
                out.emplace_back(text.substr(pos, end - pos), true);
                pos = end;
                continue;
            }
        }
        // If no suffix follows the next prefix, no later marker can be closed either, so the whole
        // rest becomes one text segment. Otherwise pos moves onto that prefix and the next pass is
        // sure to find its end.
        const size_t next = text.find(prefix, pos + 1);
        if (next == std::string::npos || text.find(suffix, next) == std::string::npos) {
            out.emplace_back(text.substr(pos), false);
            break;
        }
        out.emplace_back(text.substr(pos, next - pos), false);
        pos = next;
    }
    return out;
}

}   // namespace

// Rewrites the parts so that each complete marker of a split input gets its own message under the
// same header. With H for the header and M for a marker, H TEXT_OPEN, "aMb", MESSAGE_END turns
// into H TEXT_OPEN, "a", MESSAGE_END H, M, MESSAGE_END H TEXT_OPEN, "b", MESSAGE_END.
void common_chat_inkling_split_media(common_chat_prompt_parts & prompt) {
    using segment = common_chat_prompt_parts::segment;
    const std::vector<segment> & parts = prompt.parts;
    std::vector<segment> out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const segment & part = parts[i];
        // An input part is split only when it fills a whole text block: the template part before
        // it must hold a message header and end in TEXT_OPEN, and the one after it must start with
        // MESSAGE_END. Other parts are copied unchanged, so a marker in a different position stays
        // where it is.
        const bool split = part.is_input && part.text.find(MEDIA_PREFIX) != std::string::npos && !out.empty() &&
                           !out.back().is_input && ends_with(out.back().text, TEXT_OPEN) && i + 1 < parts.size() &&
                           !parts[i + 1].is_input && starts_with(parts[i + 1].text, MESSAGE_END) &&
                           out.back().text.find(HEADER_PREFIX) != std::string::npos;
        if (!split) {
            out.push_back(part);
            continue;
        }
        // This reference points into out, so the offset and the header are taken from it before
        // the push_back calls below, which may reallocate the vector and leave it dangling.
        const std::string & last = out.back().text;
        // The search runs backwards because one template part can hold the end of earlier messages
        // too; the last header is the one that opened this text block.
        const size_t header_at = last.rfind(HEADER_PREFIX);
        const size_t text_open_at = last.size() - std::string(TEXT_OPEN).size();
        const std::string header = header_at <= text_open_at ? last.substr(header_at, text_open_at - header_at) : "";
        const auto segments = media_segments(part.text);
        for (size_t k = 0; k < segments.size(); ++k) {
            const bool media = segments[k].second;
            if (k == 0) {
                if (media) {
                    // The message already opened starts with media, so its TEXT_OPEN is cut off
                    // and the marker follows the header directly. When text comes first, the
                    // existing opening fits as it is.
                    out.back().text.resize(text_open_at);
                }
            } else {
                // Closes the message before this segment and opens the next one, with TEXT_OPEN
                // for text only. The last segment gets no closing marker here, since the template
                // part that follows in parts already starts with MESSAGE_END.
                out.push_back({std::string(MESSAGE_END) + header + (media ? "" : TEXT_OPEN), false});
            }
            out.push_back({segments[k].first, true});
        }
    }
    // The variable parts is a reference to prompt.parts, so the result is built separately and
    // moved in only after the loop has finished reading.
    prompt.parts = std::move(out);
}

bool common_chat_template_is_inkling(const std::string & source) {
    return common_chat_source_has(source, "<|message_user|>") && common_chat_source_has(source, "<|content_image|>");
}

common_chat_params common_chat_params_init_inkling(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params) {
    common_chat_params out = common_chat_handler_prompt(tmpl, params);
    common_chat_inkling_split_media(out.prompt);
    common_chat_set_thinking(out, THINKING_OPEN, {MESSAGE_END});
    // These are the markers that the parser below matches as literals.
    out.preserved_tokens = {MODEL_OPEN, THINKING_OPEN, TEXT_OPEN, INVOKE_OPEN, MESSAGE_END};
    out.role_markers = {
        {2, MODEL_OPEN, {}},
        {3, "<|message_user|>", {}},
        {1, "<|message_system|>", {}},
        {4, "<|message_tool|>", {}},
    };

    const bool continuing = common_chat_continues_final(params);
    if (continuing) {
        // each block is a message of its own, so the continued text follows its own opening
        const common_chat_message & msg = params.continue_message;
        std::string gen;
        if (!msg.reasoning_content.empty()) {
            // The thinking block is left open here. It gets its MESSAGE_END only if a text block
            // follows, so a reply that continues the reasoning goes on inside it.
            gen = std::string(MODEL_OPEN) + THINKING_OPEN + msg.reasoning_content;
        }
        if (params.continue_final == COMMON_CHAT_CONTINUE_FINAL_CONTENT) {
            if (!gen.empty()) {
                gen += MESSAGE_END;
            }
            // With reasoning "R" and content "C" the result is MODEL_OPEN THINKING_OPEN R
            // MESSAGE_END MODEL_OPEN TEXT_OPEN C. No MESSAGE_END follows C, because the model is
            // to carry on in that block.
            gen += std::string(MODEL_OPEN) + TEXT_OPEN + common_chat_msg_text(msg, "\n\n");
        }
        out.generation_prompt = gen;
        out.prompt.append(gen, false);
    }

    const common_chat_handler_flags flags = common_chat_handler_flags_of(params, true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser model = b.literal(MODEL_OPEN);
        const common_peg_parser end = b.literal(MESSAGE_END);
        // With extraction the markers are matched but only the text between them becomes
        // reasoning. Without it the block goes into the content with its THINKING_OPEN and
        // MESSAGE_END, while the MODEL_OPEN before it is still left out.
        const common_peg_parser thinking =
            flags.extract_reasoning ? b.rule("thinking", THINKING_OPEN + b.reasoning(b.until(MESSAGE_END)) + end)
                                    : b.rule("thinking", b.atomic(b.content(b.literal(THINKING_OPEN))) +
                                                             b.content(b.until(MESSAGE_END) + end));
        const common_peg_parser text = b.rule("text", TEXT_OPEN + b.content(b.until(MESSAGE_END)) + end);

        // A schema takes precedence over tools: thinking messages may come first, then exactly one
        // text message whose whole body is the JSON value.
        if (flags.has_schema) {
            return b.zero_or_more(model + thinking) + model + TEXT_OPEN +
                   b.rule("response-format",
                          b.content(b.schema_from_json(b.json_value(), "response-format-schema", params.json_schema))) +
                   end;
        }
        const common_peg_parser blocks = b.zero_or_more(model + b.choice({thinking, text}));
        if (!flags.tools_enabled) {
            return blocks;
        }
        common_peg_parser call = b.choice();
        common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
            const common_json & function = tool.at("function");
            const std::string name = function.at("name").get<std::string>();
            // Dumping the name as JSON adds the quotes and any escapes, so the literal below
            // matches the name as it is written inside a JSON object.
            const std::string quoted = common_json(name).dump();
            // The index keeps the rule names distinct whatever characters the tool names contain.
            const std::string id = "tool-" + std::to_string(i);
            // any JSON value parses; the grammar holds the model to the tool's parameters
            const common_peg_parser args =
                b.schema_from_json(b.json_value(), id + "-schema", common_chat_tool_params_json(function));
            // The name occurs twice, as plain text before INVOKE_OPEN and again in the JSON. For
            // get_weather the body is {"name":"get_weather","args":{"city":"Oslo"}}: the arguments
            // are the inner object, and the last brace belongs to the tool close.
            call |= b.rule(id, b.tool(b.tool_open(b.tool_name(b.literal(name)) + INVOKE_OPEN +
                                                  b.literal("{\"name\":" + quoted + ",\"args\":")) +
                                      b.tool_args(args) + b.tool_close(b.literal("}")) + end));
        });
        common_peg_parser calls = call;
        if (params.parallel_tool_calls) {
            // Each further call is a message of its own and needs its own MODEL_OPEN; the one for
            // the first call is matched by tail below.
            calls = call + b.zero_or_more(model + call);
        }
        const common_peg_parser tail = model + b.rule("tool-calls", calls, true);
        if (flags.tool_required) {
            // only thinking blocks may come before a required call: no text block for the user
            return b.zero_or_more(model + thinking) + tail;
        }
        return blocks + b.optional(tail);
    });

    // A schema or a required call constrains the reply from its start. Optional tools use a lazy
    // grammar that waits for a trigger, and with neither of them no grammar is set.
    if (flags.has_schema) {
        out.grammar_lazy = false;
    } else if (flags.tools_enabled) {
        out.grammar_lazy = !flags.tool_required;
    } else {
        return out;
    }
    out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
    if (out.grammar_lazy) {
        // fire only on a declared tool's name and the invocation opening: the grammar refuses any
        // other text there, and a model message may open with any block
        std::string names;
        common_chat_foreach_function(params.tools, [&](size_t, const common_json & tool) {
            // Names are escaped before they are joined, so tools "a" and "b.c" give a|b\.c and the
            // dot matches only a dot.
            names +=
                (names.empty() ? "" : "|") + regex_escape_string(tool.at("function").at("name").get<std::string>());
        });
        // The capture group starts at the tool name, as the tool-calls rule does; MODEL_OPEN is
        // matched outside both.
        const std::string call = "((?:" + names + ")" + regex_escape_string(INVOKE_OPEN) + ")";
        out.grammar_triggers.push_back(
            {COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN, regex_escape_string(MODEL_OPEN) + call, -1});
        if (!continuing) {
            // This pattern covers a reply that starts directly with a tool name, with no
            // MODEL_OPEN of its own. It is left out when continuing, where the reply starts inside
            // an open block and a name there is still block text. The class [\s\S] also takes in
            // newlines, which a dot would not.
            out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL, call + "[\\s\\S]*", -1});
        }
    }
    return out;
}
