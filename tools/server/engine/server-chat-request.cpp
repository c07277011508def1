/*
 * Turns the JSON body of a chat request into the parameters of a completion request. Output
 * constraints and messages are checked first, array contents are rewritten inside the body itself,
 * and everything is gathered into one inputs object from which the template step makes the prompt,
 * grammar and thinking tags. Remaining body fields are copied last, so derived values win over raw
 * ones. A bad request ends in an exception, by which time the body may already be changed.
 */
#include "server-chat-request.h"

#include "chat/chat-request.h"
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "server-media.h"
#include "base/server-json-value.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A value that is not an array counts as holding nothing, and elements that are not strings are
// passed over before get<std::string>() could be called on them.
bool contains_text(const common_json & list, const std::string & text) {
    if (!list.is_array()) {
        return false;
    }
    return std::any_of(list.begin(), list.end(),
                       [&](const common_json & v) { return v.is_string() && v.get<std::string>() == text; });
}

}   // namespace

common_json server_chat_request_parse(common_json & body, const server_chat_parse_options & opt,
                                      const tarn_vocab * vocab, std::vector<std::vector<uint8_t>> & media,
                                      common_chat_msg_stream & chat_params) {
    common_json out;

    const common_json tools = json_value_or_default(body, "tools", common_json());
    const bool has_tools = tools.is_array() && !tools.empty();
    const bool stream = json_value_or_default(body, "stream", false);
    const std::string tool_choice = json_value_or_default(body, "tool_choice", "auto");

    // Without jinja even a tool_choice of "none" is refused; only "auto" passes, which is also the
    // value when the field is absent.
    if (!opt.use_jinja) {
        if (has_tools) {
            throw std::runtime_error("tools param requires --jinja flag");
        }
        if (tool_choice != "auto") {
            throw std::runtime_error("tool_choice param requires --jinja flag");
        }
    }

    // A single string becomes a one-element array: "END" turns into ["END"]. Setting the key here
    // also keeps the copy loop at the end from bringing the raw form back.
    if (body.contains("stop") && body.at("stop").is_string()) {
        out["stop"] = common_json::array({body.at("stop")});
    } else {
        out["stop"] = json_value_or_default(body, "stop", common_json(common_json::array()));
    }

    common_json json_schema = json_value_or_default(body, "json_schema", common_json());
    const std::string grammar = json_value_or_default(body, "grammar", "");
    if (!json_schema.is_null() && !grammar.empty()) {
        throw std::runtime_error("Cannot use both json_schema and grammar");
    }

    if (body.contains("response_format")) {
        const common_json rf = json_value_or_default(body, "response_format", common_json(common_json::object()));
        const std::string type = json_value_or_default(rf, "type", "");
        if (type == "json_object") {
            // A schema inside response_format replaces the top-level json_schema, which otherwise
            // survives unless it is empty. With neither, the result is {}, which the step after
            // this block turns into {"type": "object"}.
            if ((rf.is_object() && rf.contains("schema")) || json_schema.is_null() || json_schema.empty()) {
                json_schema = json_value_or_default(rf, "schema", common_json(common_json::object()));
            }
        } else if (type == "json_schema") {
            // The schema may sit one level down, under json_schema, or directly in
            // response_format. Either way it replaces a top-level json_schema.
            if (rf.is_object() && rf.contains("json_schema")) {
                const common_json inner = json_value_or_default(rf, "json_schema", common_json(common_json::object()));
                json_schema = json_value_or_default(inner, "schema", common_json(common_json::object()));
            } else {
                json_schema = json_value_or_default(rf, "schema", common_json(common_json::object()));
            }
        } else if (!type.empty() && type != "text") {
            throw std::invalid_argument(
                "response_format type must be one of \"text\", \"json_object\" or \"json_schema\", but got: " + type);
        }
    }
    if (json_schema.is_object() && json_schema.empty()) {
        json_schema = {{"type", "object"}};
    }

    if (!body.contains("messages")) {
        throw std::invalid_argument("'messages' is required");
    }
    auto & messages = body.at("messages");
    if (!messages.is_array()) {
        throw std::invalid_argument("Expected 'messages' to be an array");
    }
    for (auto & msg : messages) {
        const std::string role = json_value_or_default(msg, "role", "");
        const bool has_content = msg.is_object() && msg.contains("content");
        if (role != "assistant" && !has_content) {
            throw std::invalid_argument("All non-assistant messages must contain 'content'");
        }
        if (role == "assistant") {
            if (!has_content && !msg.contains("tool_calls")) {
                throw std::invalid_argument("Assistant message must contain either 'content' or 'tool_calls'!");
            }
            if (!has_content) {
                continue;
            }
        }
        const auto & content = msg.at("content");
        if (content.is_string() || content.is_null()) {
            continue;
        }
        if (!content.is_array()) {
            throw std::invalid_argument("Expected 'content' to be a string or an array");
        }
        // rewritten in the body even when a later part fails
        common_json parts = content;
        try {
            server_chat_content_parts(parts, opt, media);
        } catch (...) {
            msg["content"] = parts;
            throw;
        }
        msg["content"] = parts;
    }

    const common_json caps = common_chat_templates_get_caps(opt.tmpls);
    common_chat_inputs inputs;
    // Must follow the loop above, so that the conversion sees the rewritten contents instead of
    // the raw parts.
    inputs.messages = common_chat_msgs_from_json(messages);
    inputs.tools = common_chat_tools_from_json(tools);
    inputs.tool_choice = common_chat_tool_choice_parse(tool_choice);
    inputs.json_schema = json_schema.is_null() ? std::string() : json_schema.dump();
    inputs.grammar = grammar;
    inputs.use_jinja = opt.use_jinja;
    inputs.parallel_tool_calls =
        json_value_or_default(body, "parallel_tool_calls", caps.at("supports_parallel_tool_calls").get<bool>());
    inputs.add_generation_prompt = json_value_or_default(body, "add_generation_prompt", true);
    if (body.contains("continue_final_message")) {
        try {
            inputs.continue_final = common_chat_continue_final_from_json(body.at("continue_final_message"));
        } catch (const std::invalid_argument &) {
            throw std::invalid_argument(
                "Invalid continue_final_message: expected a boolean, \"content\" or \"reasoning_content\"");
        }
    }

    bool continuing = inputs.continue_final != COMMON_CHAT_CONTINUE_FINAL_NONE;
    if (continuing) {
        // add_generation_prompt defaults to true, so a client that asks to continue the final
        // message must also send it as false, or the request is refused here.
        if (inputs.add_generation_prompt) {
            throw std::invalid_argument("Cannot set both add_generation_prompt and continue_final_message to true.");
        }
    } else if (opt.prefill_assistant && !inputs.messages.empty() && inputs.messages.back().role == "assistant") {
        // A trailing assistant message is continued without the client asking for it, and
        // add_generation_prompt is switched off even if the body set it. A list ending in two
        // assistant messages is refused; n >= 2 keeps the index valid for a single message.
        const size_t n = inputs.messages.size();
        if (n >= 2 && inputs.messages[n - 2].role == "assistant") {
            throw std::invalid_argument("Cannot have 2 or more assistant messages at the end of the list.");
        }
        inputs.continue_final = COMMON_CHAT_CONTINUE_FINAL_AUTO;
        inputs.add_generation_prompt = false;
        continuing = true;
    }
    if (continuing && !inputs.messages.empty() && inputs.messages.back().role == "assistant" &&
        !inputs.messages.back().tool_calls.empty()) {
        throw std::invalid_argument("Cannot continue an assistant message that contains tool calls.");
    }

    inputs.reasoning_format = (common_reasoning_format) opt.reasoning_format;
    if (body.contains("reasoning_format")) {
        inputs.reasoning_format =
            common_reasoning_format_from_name(json_value_or_default(body, "reasoning_format", ""));
    }
    inputs.enable_thinking = opt.enable_thinking;

    // The presence of the key decides, so an empty grammar string is refused too. A tool_choice of
    // none lifts the conflict.
    if (!inputs.tools.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE && body.contains("grammar")) {
        throw std::invalid_argument("Cannot use custom grammar constraints with tools.");
    }

    // Server kwargs go in first and body kwargs replace those with the same key. Body values are
    // stored as JSON text: the boolean true becomes true, while the string high keeps its quotes.
    inputs.chat_template_kwargs = opt.chat_template_kwargs;
    const common_json kwargs = json_value_or_default(body, "chat_template_kwargs", common_json(common_json::object()));
    if (kwargs.is_object()) {
        for (const auto & item : kwargs.items()) {
            inputs.chat_template_kwargs[item.key()] = item.value().dump();
        }
    }
    // Compares that JSON text, so a leading quote reveals a string such as "true". Other values,
    // for example 1 or null, leave the server's setting in force.
    const auto thinking = inputs.chat_template_kwargs.find("enable_thinking");
    if (thinking != inputs.chat_template_kwargs.end()) {
        if (thinking->second == "true") {
            inputs.enable_thinking = true;
        } else if (thinking->second == "false") {
            inputs.enable_thinking = false;
        } else if (!thinking->second.empty() && thinking->second[0] == '"') {
            throw std::invalid_argument("invalid type for \"enable_thinking\" (expected boolean, got string)");
        }
    }

    if (body.contains("reasoning_effort")) {
        const std::string effort = json_value_or_default(body, "reasoning_effort", "");
        // Runs after the kwargs, so this field wins over an enable_thinking or reasoning_effort
        // given there. If the template does not list "none", the kwarg is erased, since a leftover
        // "high" would contradict the request.
        if (effort == "none") {
            inputs.enable_thinking = false;
            if (contains_text(caps.at("reasoning_effort_levels"), "none")) {
                inputs.chat_template_kwargs["reasoning_effort"] = common_json("none").dump();
            } else {
                inputs.chat_template_kwargs.erase("reasoning_effort");
            }
        } else if (!effort.empty()) {
            // Only an effort listed as rejected fails; one found in neither list is passed on to
            // the template. An empty string changes nothing.
            if (contains_text(caps.at("reasoning_effort_rejected"), effort)) {
                std::string levels;
                for (const auto & l : caps.at("reasoning_effort_levels")) {
                    levels += (levels.empty() ? "" : ", ") + l.get<std::string>();
                }
                throw std::invalid_argument("reasoning_effort \"" + effort +
                                            "\" is not supported by the chat template, supported levels: " + levels);
            }
            inputs.chat_template_kwargs["reasoning_effort"] = common_json(effort).dump();
        }
    }

    inputs.force_pure_content = opt.force_pure_content;
    common_chat_prepare_options prep;
    prep.echo = json_value_or_default(body, "echo", false);
    chat_params = common_chat_prepare_request(opt.tmpls, vocab, inputs, prep);
    out["prompt"] = chat_params.prompt.str();

    if (!chat_params.thinking_end_tags.empty()) {
        // reasoning_budget_tokens wins over thinking_budget_tokens: with 0 in the first and 512 in
        // the second, the budget is 0. A result of -1, sent or by default, falls back to the
        // server's budget.
        int32_t budget = json_value_or_default(body, "thinking_budget_tokens", (int32_t) -1);
        budget = json_value_or_default(body, "reasoning_budget_tokens", budget);
        if (budget == -1) {
            budget = opt.reasoning_budget;
        }
        out["reasoning_budget_tokens"] = budget;
        out["reasoning_budget_start_tag"] = chat_params.thinking_start_tag;
        out["reasoning_budget_end_tags"] = chat_params.thinking_end_tags;
        out["reasoning_budget_message"] =
            json_value_or_default(body, "reasoning_budget_message", opt.reasoning_budget_message);
        out["reasoning_control"] = json_value_or_default(body, "reasoning_control", false);
    }

    if (json_value_or_default(body, "logprobs", false)) {
        // has_tools comes from the raw body, so a tool_choice of none does not lift this
        // restriction.
        if (has_tools && stream) {
            throw std::invalid_argument("logprobs is not supported with tools + stream");
        }
        out["n_probs"] = json_value_or_default(body, "top_logprobs", (int32_t) 20);
    } else if (body.contains("top_logprobs") && !body.at("top_logprobs").is_null()) {
        throw std::invalid_argument("top_logprobs requires logprobs to be set to true");
    }

    // Must come after the derived keys are set, because the first writer wins: a "prompt" in the
    // body does not replace the rendered one. Raw fields such as messages and tools pass through
    // as well.
    for (const auto & item : body.items()) {
        if (!out.contains(item.key())) {
            out[item.key()] = item.value();
        }
    }

    // The copy above may have brought these keys in from the client, so erasing them has to come
    // after it.
    out.erase("grammar_lazy");
    out.erase("grammar_triggers");
    out.erase("preserved_tokens");
    // The template step received the schema and grammar through inputs. Once it returns a grammar,
    // the raw fields are dropped so that they do not stand beside the one in chat_params;
    // otherwise they stay as the client sent them.
    if (!chat_params.grammar.empty()) {
        out.erase("grammar");
        out.erase("json_schema");
    }
    return out;
}
