// Ministral, Magistral and Large 3: bracketed markers, "[THINK]" reasoning, calls written as
// "[TOOL_CALLS]" name "[ARGS]" JSON, and system and assistant messages rendered as typed content
// blocks ("thinking" and "text").
#include "chat-handlers.h"
#include "chat-templates.h"

#include <string>

namespace {

// System and assistant messages get their reasoning and content as typed blocks.
common_json ministral_messages(const common_json & messages) {
    // Input that is not an array gives an empty array rather than an error.
    common_json out = common_json::array();
    if (!messages.is_array()) {
        return out;
    }
    for (const auto & m : messages) {
        common_json copy(m);
        // The type checks run before the role is read, so a message without a string role gets an
        // empty one and is copied through unchanged.
        const std::string role =
            m.is_object() && m.contains("role") && m.at("role").is_string() ? m.at("role").get<std::string>() : "";
        if (role == "system" || role == "assistant") {
            // Reasoning goes in ahead of the content. An assistant message with reasoning_content
            // "r" and content "c" ends up with two blocks, thinking "r" and then text "c". Content
            // that is already an array has its parts appended as they are.
            common_json blocks = common_json::array();
            if (m.contains("reasoning_content") && m.at("reasoning_content").is_string()) {
                common_json block = common_json::object();
                block["type"] = "thinking";
                block["thinking"] = m.at("reasoning_content");
                blocks.push_back(block);
            }
            if (m.contains("content") && m.at("content").is_string()) {
                common_json block = common_json::object();
                block["type"] = "text";
                block["text"] = m.at("content");
                blocks.push_back(block);
            } else if (m.contains("content") && m.at("content").is_array()) {
                for (const auto & part : m.at("content")) {
                    blocks.push_back(part);
                }
            }
            // The content is replaced even when no block was made, so null or missing content
            // turns into an empty array. The separate reasoning field is removed because a string
            // there has already moved into a block; a value of another type is dropped.
            copy["content"] = blocks;
            copy.erase("reasoning_content");
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}   // namespace

// A template that also mentions "[CALL_ID]" is turned down: the tool rule built below expects
// "[ARGS]" directly after the name, with no room for an id.
bool common_chat_template_is_ministral_3(const std::string & source) {
    return common_chat_source_has(source, "[SYSTEM_PROMPT]") && common_chat_source_has(source, "[TOOL_CALLS]") &&
           common_chat_source_has(source, "[ARGS]") && !common_chat_source_has(source, "[CALL_ID]");
}

common_chat_params common_chat_params_init_ministral_large_3(const common_chat_template & tmpl,
                                                             const common_chat_render_params & params) {
    // Only the prompt handler gets the converted list. The continuation step further down still
    // receives params with the messages in their incoming form.
    const common_json messages = ministral_messages(params.messages);
    const common_chat_handler_flags flags = common_chat_handler_flags_of(params);
    // The parser callback captures this by reference and clears it in the plain content branch, so
    // the grammar step has to stay after the parser is built.
    bool needs_grammar = true;

    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, &messages);
    // The tool marker counts as an end of reasoning too, since the model may go straight from
    // thinking to a call without closing the block.
    common_chat_set_thinking(out, "[THINK]", {"[/THINK]", "[TOOL_CALLS]"});
    out.preserved_tokens = {"[THINK]", "[/THINK]", "[TOOL_CALLS]", "[ARGS]"};

    // no assistant opening comes before a continued message
    common_chat_continue_final_message(out, params, "", "[THINK]", "[/THINK]", true);

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        common_peg_parser reasoning = b.eps();
        if (flags.extract_reasoning) {
            // The closing marker is consumed, but the tool marker is only looked at. Consuming it
            // here would leave the tool rule without the "[TOOL_CALLS]" it has to start with.
            reasoning = b.optional("[THINK]" + b.reasoning(b.until({"[/THINK]", "[TOOL_CALLS]"})) +
                                   b.choice({b.literal("[/THINK]"), b.lookahead(b.literal("[TOOL_CALLS]"))}));
        }
        if (flags.has_schema) {
            return reasoning << "```json"
                             << b.content(b.schema_from_json(b.json_value(), "response-format", params.json_schema))
                             << "```";
        }
        if (flags.tools_enabled) {
            common_peg_parser tools = b.choice();
            common_chat_foreach_function(params.tools, [&](size_t i, const common_json & tool) {
                const common_json & function = tool.at("function");
                const std::string name = function.at("name").get<std::string>();
                const std::string id = "tool-" + std::to_string(i);
                tools |= b.rule(id, b.tool_open(b.tool_name(b.literal(name)) + "[ARGS]") +
                                        b.tool_args(b.schema_from_json(b.json_value(), id + "-schema",
                                                                       common_chat_tool_params_json(function))));
            });
            // The marker sits inside the repeat, so each call brings its own. The bounds come from
            // two settings: a required call without parallel calls gives exactly one, while an
            // optional one with parallel calls gives zero or more, with -1 as the open upper
            // limit.
            const common_peg_parser tool_call = b.rule(
                "tool-call",
                b.repeat("[TOOL_CALLS]" + tools, flags.tool_required ? 1 : 0, params.parallel_tool_calls ? -1 : 1),
                true);
            return reasoning << common_chat_content_before_calls(b, flags, b.until("[TOOL_CALLS]")) << tool_call;
        }
        needs_grammar = false;
        return reasoning << b.content(b.until());
    });

    if (needs_grammar) {
        // Lazy only for automatic tool choice without a schema, where free text may come before a
        // call. With a schema the output has to follow the format from its first token.
        out.grammar_lazy = flags.has_tools && !flags.has_schema && params.tool_choice == COMMON_CHAT_TOOL_CHOICE_AUTO;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, "[TOOL_CALLS]", -1});
    }
    return out;
}
