/*
 * Converts chat messages and tool definitions between request JSON and plain records, and shapes
 * messages for the template that will render them. On the way in, keys without a field of their
 * own are kept as JSON text in the message's extras. On the way out, each record becomes an
 * object, extras are merged back if requested, and adapt_message_content then converts content to
 * the form the template's capabilities call for. The two list parsers rethrow any standard
 * exception as a prefixed runtime_error, while the tool choice and continuation parsers let
 * invalid_argument through. The functions share no state.
 */
#include "chat.h"

#include "base/log.h"
#include "template-engine/caps.h"

#include <stdexcept>

using json = nlohmann::ordered_json;

// ---- messages from JSON ----

namespace {

// The type test comes first because get<std::string> throws on a non-string; a numeric "type" thus
// yields false and the caller reports its own error.
bool is_string_equal(const json & v, const char * text) { return v.is_string() && v.get<std::string>() == text; }

// Extra keys of one tool call: the call's own (but "type", "function", "id") and, under
// "function", the function object's (but "name", "arguments").
json tool_call_extras(const json & call) {
    json out = json::object();
    for (auto it = call.begin(); it != call.end(); ++it) {
        if (it.key() != "type" && it.key() != "function" && it.key() != "id") {
            out[it.key()] = it.value();
        }
    }
    json fn = json::object();
    const json & function = call.at("function");
    if (function.is_object()) {
        for (auto it = function.begin(); it != function.end(); ++it) {
            if (it.key() != "name" && it.key() != "arguments") {
                fn[it.key()] = it.value();
            }
        }
    }
    // The nested object is added only when it holds something, so an ordinary call gives {} and
    // the caller can test for extras with empty(). For example, a call with "index": 0 and a
    // function with "strict": true gives {"index":0,"function":{"strict":true}}.
    if (!fn.empty()) {
        out["function"] = fn;
    }
    return out;
}

// Builds one record in two passes: known keys are checked and copied first, then the remaining
// ones are collected into extras. Errors leave as exceptions, and common_chat_msgs_from_json adds
// the common prefix.
common_chat_message message_from_json(const json & msg) {
    if (!msg.is_object()) {
        throw std::invalid_argument("Expected 'message' to be an object, got " + msg.dump());
    }
    if (!msg.contains("role")) {
        throw std::invalid_argument("Missing 'role' in message: " + msg.dump());
    }
    common_chat_message m;
    m.role = msg.at("role").get<std::string>();
    // These flags record that a key is present, not that it has a value. A message with "content":
    // null therefore passes the later check and ends up with empty content, while one with neither
    // key is rejected.
    const bool has_content = msg.contains("content");
    const bool has_tool_calls = msg.contains("tool_calls");

    if (has_content) {
        const json & content = msg.at("content");
        if (content.is_string()) {
            m.content = content.get<std::string>();
        } else if (content.is_array()) {
            for (const auto & part : content) {
                // contains() is false for anything but an object, so a bare string inside the
                // array is also reported here as a part without a type.
                if (!part.contains("type")) {
                    throw std::invalid_argument("Missing content part type: " + part.dump());
                }
                const std::string type = part.at("type").get<std::string>();
                common_chat_content_part p;
                p.type = type;
                if (type == "text" || type == "media_marker") {
                    p.text = part.at("text").get<std::string>();
                } else if (type == "tool_reference") {
                    p.name = part.at("name").get<std::string>();
                } else {
                    // An unknown part type fails the whole request here, whereas flatten_parts
                    // merely logs a warning and skips it.
                    throw std::invalid_argument("Unsupported content part type: " + part.at("type").dump());
                }
                m.content_parts.push_back(std::move(p));
            }
        } else if (!content.is_null()) {
            throw std::invalid_argument("Invalid 'content' type: expected string or array, got " + content.dump());
        }
    }

    if (has_tool_calls) {
        // Iterating over a JSON null runs zero times, so "tool_calls": null is accepted and
        // produces no calls.
        for (const auto & call : msg.at("tool_calls")) {
            if (!call.contains("type")) {
                throw std::invalid_argument("Missing tool call type: " + call.dump());
            }
            if (!is_string_equal(call.at("type"), "function")) {
                throw std::invalid_argument("Unsupported tool call type: " + call.dump());
            }
            if (!call.contains("function")) {
                throw std::invalid_argument("Missing tool call function: " + call.dump());
            }
            const json & function = call.at("function");
            if (!function.contains("name")) {
                throw std::invalid_argument("Missing tool call name: " + call.dump());
            }
            common_chat_tool_call tc;
            tc.name = function.at("name").get<std::string>();
            // "arguments" is required: at() throws when it is missing, and the JSON library's
            // message reaches the caller behind the common prefix.
            const json & args = function.at("arguments");
            // The record holds text in both cases. A string is taken as it is, without checking
            // that it is valid JSON, and an object such as {"x": 1} is serialised to {"x":1}.
            tc.arguments = args.is_string() ? args.get<std::string>() : args.dump();
            if (call.contains("id")) {
                tc.id = call.at("id").get<std::string>();
            }
            m.tool_calls.push_back(std::move(tc));
        }
    }

    if (!has_content && !has_tool_calls) {
        throw std::invalid_argument("Expected 'content' or 'tool_calls'");
    }

    if (msg.contains("reasoning_content")) {
        m.reasoning_content = msg.at("reasoning_content").get<std::string>();
    }
    if (msg.contains("name")) {
        m.tool_name = msg.at("name").get<std::string>();
    }
    if (msg.contains("tool_call_id")) {
        m.tool_call_id = msg.at("tool_call_id").get<std::string>();
    }

    // The key list in this loop must match the fields read above. A key handled above but missing
    // from the list would be stored twice, and one listed but not read would be lost.
    json extras = json::object();
    for (auto it = msg.begin(); it != msg.end(); ++it) {
        const std::string & k = it.key();
        if (k != "role" && k != "content" && k != "tool_calls" && k != "reasoning_content" && k != "name" &&
            k != "tool_call_id") {
            extras[k] = it.value();
        }
    }
    if (has_tool_calls) {
        json calls = json::array();
        bool any = false;
        for (const auto & call : msg.at("tool_calls")) {
            json e = tool_call_extras(call);
            any = any || !e.empty();
            // Calls without extras still add an empty object, so that entry i belongs to tool call
            // i when the extras are merged back by index.
            calls.push_back(std::move(e));
        }
        if (any) {
            extras["__tool_call_extras"] = calls;
        }
    }
    // Without extras the field stays an empty string, not "{}", which lets the renderer skip
    // parsing.
    if (!extras.empty()) {
        m.extras = extras.dump();
    }
    return m;
}

}   // namespace

std::vector<common_chat_message> common_chat_msgs_from_json(const common_json & messages) {
    try {
        if (!messages.is_array()) {
            throw std::invalid_argument("Expected 'messages' to be an array, got " + messages.dump());
        }
        std::vector<common_chat_message> out;
        for (const auto & msg : messages) {
            out.push_back(message_from_json(msg));
        }
        return out;
    } catch (const std::exception & e) {
        // Catching std::exception also covers the JSON library's own type and missing-key errors.
        // One bad message fails the whole list, and no partial result is returned.
        throw std::runtime_error(std::string("Failed to parse messages: ") + e.what());
    }
}

// ---- messages to JSON ----

namespace {

// Walks parts given as (type, text) pairs: text parts on their own lines, media markers glued on.
template <typename Parts, typename TypeOf, typename TextOf>
std::string flatten_parts(const Parts & parts, TypeOf type_of, TextOf text_of) {
    std::string out;
    // Remembers whether the last part written was a marker, since text after a marker gets no
    // newline. Text "a", text "b", marker "<m>" and text "c" give "a\nb<m>c".
    bool after_marker = false;
    for (const auto & part : parts) {
        const std::string type = type_of(part);
        if (type == "text") {
            if (!out.empty() && !after_marker) {
                out += "\n";
            }
            out += text_of(part);
            after_marker = false;
        } else if (type == "media_marker") {
            out += text_of(part);
            after_marker = true;
        } else {
            LOG_WRN("Ignoring content part type: %s\n", type.c_str());
        }
    }
    return out;
}

bool has_media_marker(const common_chat_message & msg) {
    for (const auto & p : msg.content_parts) {
        if (p.type == "media_marker") {
            return true;
        }
    }
    return false;
}

}   // namespace

std::string common_chat_content_parts_to_text(const common_json & parts) {
    // A part that is not an object gets an empty type, so flatten_parts skips it with a warning
    // instead of throwing.
    return flatten_parts(
        parts, [](const json & p) { return p.is_object() ? p.value("type", std::string()) : std::string(); },
        [](const json & p) { return p.is_object() ? p.value("text", std::string()) : std::string(); });
}

// Builds the object without knowing the template's capabilities. The content key is always
// written, while the other optional keys are left out when their field is empty, so an empty value
// and an absent one look the same in the result.
common_json common_chat_msg_json(const common_chat_message & msg, bool concat_typed_text) {
    if (!msg.content.empty() && !msg.content_parts.empty()) {
        throw std::runtime_error("Cannot specify both content and content_parts");
    }
    json j = json::object();
    j["role"] = msg.role;
    if (!msg.content.empty()) {
        j["content"] = msg.content;
    } else if (msg.content_parts.empty()) {
        // With neither text nor parts the content is an empty string, not null or a missing key,
        // even for a message that carries nothing but tool calls.
        j["content"] = "";
    } else if (concat_typed_text || has_media_marker(msg)) {
        // A media marker forces plain text even when the caller asked for typed parts.
        // render_message_to_json_with_extras avoids this by retyping the markers before it calls
        // here.
        j["content"] = flatten_parts(
            msg.content_parts, [](const common_chat_content_part & p) { return p.type; },
            [](const common_chat_content_part & p) { return p.text; });
    } else {
        json parts = json::array();
        for (const auto & p : msg.content_parts) {
            json o = json::object();
            o["type"] = p.type;
            if (p.type == "tool_reference") {
                o["name"] = p.name;
            } else {
                o["text"] = p.text;
            }
            parts.push_back(std::move(o));
        }
        j["content"] = std::move(parts);
    }
    if (!msg.reasoning_content.empty()) {
        j["reasoning_content"] = msg.reasoning_content;
    }
    if (!msg.tool_name.empty()) {
        j["name"] = msg.tool_name;
    }
    if (!msg.tool_call_id.empty()) {
        j["tool_call_id"] = msg.tool_call_id;
    }
    if (!msg.tool_calls.empty()) {
        json calls = json::array();
        for (const auto & tc : msg.tool_calls) {
            json call = json::object();
            call["type"] = "function";
            json fn = json::object();
            fn["name"] = tc.name;
            // Arguments stay a JSON string here and are not parsed into an object.
            fn["arguments"] = tc.arguments;
            call["function"] = std::move(fn);
            if (!tc.id.empty()) {
                call["id"] = tc.id;
            }
            calls.push_back(std::move(call));
        }
        j["tool_calls"] = std::move(calls);
    }
    return common_json(std::move(j));
}

// Unlike flatten_parts, this drops media markers and puts the separator between texts on either
// side of one: "a", a marker and "b" with ", " give "a, b". No separator is added while the output
// is still empty, so leading empty texts leave no trace.
std::string common_chat_msg_text(const common_chat_message & msg, const std::string & separator) {
    if (!msg.content.empty()) {
        if (!msg.content_parts.empty()) {
            throw std::runtime_error("Cannot specify both content and content_parts");
        }
        return msg.content;
    }
    std::string out;
    for (const auto & p : msg.content_parts) {
        if (p.type != "text") {
            continue;
        }
        if (!out.empty()) {
            out += separator;
        }
        out += p.text;
    }
    return out;
}

common_json adapt_message_content(const jinja::caps & caps, common_json messages) {
    // Conversion is needed only when exactly one form is supported. If both or neither are, the
    // messages are returned unchanged.
    const bool string_only = caps.supports_string_content && !caps.supports_typed_content;
    const bool typed_only = caps.supports_typed_content && !caps.supports_string_content;
    if (!messages.is_array() || (!string_only && !typed_only)) {
        return messages;
    }
    for (auto & msg : messages) {
        if (!msg.is_object() || !msg.contains("content")) {
            continue;
        }
        // A reference into the array, so the assignments below replace the content in place. Null
        // content matches neither branch and stays null.
        json & content = msg["content"];
        if (string_only && content.is_array()) {
            content = common_chat_content_parts_to_text(common_json(content));
        } else if (typed_only && content.is_string()) {
            json part = json::object();
            part["type"] = "text";
            part["text"] = content.get<std::string>();
            // json::array states that a one-element list is meant; with bare braces the library
            // would have to infer the type.
            content = json::array({part});
        }
    }
    return messages;
}

common_json render_message_to_json(const std::vector<common_chat_message> & msgs, const jinja::caps & caps) {
    // Only warns: rendering continues, and adapt_message_content then leaves the content as it was
    // built.
    if (!caps.supports_string_content && !caps.supports_typed_content) {
        LOG_WRN("%s: Neither string content nor typed content is supported by the template. This is unexpected and "
                "may lead to issues.\n",
                "render_message_to_json");
    }
    json out = json::array();
    for (const auto & m : msgs) {
        // Passing false keeps typed parts where possible and leaves the choice of form to
        // adapt_message_content.
        out.push_back(common_chat_msg_json(m, false));
    }
    return adapt_message_content(caps, common_json(std::move(out)));
}

common_json render_message_to_json_with_extras(const std::vector<common_chat_message> & msgs,
                                               const jinja::caps & caps) {
    json out = json::array();
    for (const auto & m : msgs) {
        json j;
        // A message that has both content and marker parts goes to the other branch, where
        // common_chat_msg_json rejects it.
        if (m.content.empty() && has_media_marker(m)) {
            // markers reach the template as text parts of a typed array instead of being flattened
            common_chat_message copy = m;
            for (auto & p : copy.content_parts) {
                // With no marker type left, common_chat_msg_json keeps the array form. The change
                // is made on a copy because the caller's messages are const.
                p.type = "text";
            }
            j = common_chat_msg_json(copy, false);
        } else {
            j = common_chat_msg_json(m, false);
        }
        if (!m.extras.empty()) {
            const json extras = common_json::parse(m.extras);
            for (auto it = extras.begin(); it != extras.end(); ++it) {
                if (it.key() == "__tool_call_extras") {
                    // Call extras have nothing to attach to when the record no longer holds tool
                    // calls, so they are dropped.
                    if (!j.contains("tool_calls") || !it.value().is_array()) {
                        continue;
                    }
                    json & calls = j["tool_calls"];
                    const json & list = it.value();
                    // Pairs calls and extras by position and stops at the shorter list, which
                    // covers a record whose calls changed after parsing.
                    for (size_t i = 0; i < calls.size() && i < list.size(); ++i) {
                        if (!list[i].is_object()) {
                            continue;
                        }
                        for (auto e = list[i].begin(); e != list[i].end(); ++e) {
                            // The function object is merged key by key, because assigning it whole
                            // would discard the name and arguments. Merging {"strict":true} into
                            // {"name":"f","arguments":"{}"} leaves all three keys.
                            if (e.key() == "function" && e.value().is_object() && calls[i]["function"].is_object()) {
                                for (auto f = e.value().begin(); f != e.value().end(); ++f) {
                                    calls[i]["function"][f.key()] = f.value();
                                }
                            } else {
                                calls[i][e.key()] = e.value();
                            }
                        }
                    }
                } else if (!j.contains(it.key())) {
                    // A message-level extra fills a gap but does not replace a key built from the
                    // record; the call-level merge above does overwrite.
                    j[it.key()] = it.value();
                }
            }
        }
        out.push_back(std::move(j));
    }
    return adapt_message_content(caps, common_json(std::move(out)));
}

common_json common_chat_msgs_to_json(const std::vector<common_chat_message> & msgs, bool concat_typed_text) {
    // Describes an imaginary template to reuse the normal path. With concat_typed_text it supports
    // strings alone, so parts are flattened; otherwise it supports both forms and typed parts
    // survive, except in messages with media markers.
    jinja::caps caps;
    caps.supports_string_content = true;
    caps.supports_typed_content = !concat_typed_text;
    return render_message_to_json(msgs, caps);
}

// ---- tools ----

std::vector<common_chat_tool> common_chat_tools_from_json(const common_json & tools) {
    try {
        std::vector<common_chat_tool> out;
        // Null means no tools and is not an error; it is also what common_chat_tools_to_json
        // produces for an empty list.
        if (tools.is_null()) {
            return out;
        }
        if (!tools.is_array()) {
            throw std::invalid_argument("Expected 'tools' to be an array, got " + tools.dump());
        }
        for (const auto & tool : tools) {
            if (!tool.contains("type")) {
                throw std::invalid_argument("Missing tool type: " + tool.dump());
            }
            if (!is_string_equal(tool.at("type"), "function")) {
                throw std::invalid_argument("Unsupported tool type: " + tool.dump());
            }
            if (!tool.contains("function")) {
                throw std::invalid_argument("Missing tool function: " + tool.dump());
            }
            const json & fn = tool.at("function");
            common_chat_tool t;
            // The flag may sit on the function or on the tool around it, and the function's value
            // wins when both are present. The pointer refers into the input, so it is valid only
            // while that JSON is.
            const json * defer = fn.contains("defer_loading")     ? &fn.at("defer_loading")
                                 : tool.contains("defer_loading") ? &tool.at("defer_loading")
                                                                  : nullptr;
            if (defer != nullptr) {
                if (!defer->is_boolean()) {
                    throw std::invalid_argument("Expected 'defer_loading' to be a boolean, got " + defer->dump());
                }
                t.defer_loading = defer->get<bool>();
            }
            t.name = fn.at("name").get<std::string>();
            if (fn.contains("description")) {
                t.description = fn.at("description").get<std::string>();
            }
            // The schema is stored as text without being validated. A missing one becomes "{}",
            // the same as the field's default.
            t.parameters = fn.contains("parameters") ? fn.at("parameters").dump() : json::object().dump();
            out.push_back(std::move(t));
        }
        return out;
    } catch (const std::exception & e) {
        // The message includes the whole tool list, indented by two, so the offending entry can be
        // found from the error alone.
        throw std::runtime_error(std::string("Failed to parse tools: ") + e.what() + "; tools = " + tools.dump(2));
    }
}

common_json common_chat_tools_to_json(const std::vector<common_chat_tool> & tools) {
    if (tools.empty()) {
        return common_json();
    }
    json out = json::array();
    for (const auto & t : tools) {
        json fn = json::object();
        fn["name"] = t.name;
        fn["description"] = t.description;
        // Parses the stored text back into JSON, so a record filled by hand with malformed
        // parameters throws here.
        fn["parameters"] = common_json::parse(t.parameters);
        // Written only when true and always inside the function object, wherever the request had
        // it. An explicit false is therefore not reproduced.
        if (t.defer_loading) {
            fn["defer_loading"] = true;
        }
        json tool = json::object();
        tool["type"] = "function";
        tool["function"] = std::move(fn);
        out.push_back(std::move(tool));
    }
    return common_json(std::move(out));
}

common_json common_chat_tool_params_json(const common_json & function) {
    if (function.contains("parameters")) {
        const json & p = function.at("parameters");
        // Null and {} are treated like a missing schema, and all three give
        // {"type":"object","properties":{}}. Anything else is returned unchanged, without a check
        // that it is a valid schema.
        if (!p.is_null() && !(p.is_object() && p.empty())) {
            return common_json(p);
        }
    }
    json out = json::object();
    out["type"] = "object";
    out["properties"] = json::object();
    return common_json(std::move(out));
}

// Matching is exact and has no default: an empty string or different capitalisation throws.
common_chat_tool_choice common_chat_tool_choice_parse(const std::string & name) {
    if (name == "auto") {
        return COMMON_CHAT_TOOL_CHOICE_AUTO;
    }
    if (name == "required") {
        return COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    }
    if (name == "none") {
        return COMMON_CHAT_TOOL_CHOICE_NONE;
    }
    throw std::invalid_argument("Invalid tool_choice: " + name);
}

common_chat_continue_final common_chat_continue_final_from_json(const common_json & value) {
    if (value.is_null()) {
        return COMMON_CHAT_CONTINUE_FINAL_NONE;
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? COMMON_CHAT_CONTINUE_FINAL_AUTO : COMMON_CHAT_CONTINUE_FINAL_NONE;
    }
    // An unrecognised string falls through to the shared error below. That includes "auto",
    // because automatic continuation is requested with the boolean true.
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (s == "reasoning_content") {
            return COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
        }
        if (s == "content") {
            return COMMON_CHAT_CONTINUE_FINAL_CONTENT;
        }
    }
    throw std::invalid_argument(
        R"(Invalid continue_final_message: expected a boolean, "content" or "reasoning_content")");
}
