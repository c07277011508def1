// Chat layer of the common library: chat messages, tool calls and tool definitions with their
// JSON forms in both directions, tool choice and continuation of the last message.
#pragma once

#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace jinja {
struct caps;
}

// ---- messages and tools ----

struct common_chat_content_part {
    std::string type;   // "text", "media_marker" or "tool_reference"
    std::string text;   // text of a text part, marker text of a media marker
    std::string name;   // tool named by a tool-reference part
};

struct common_chat_tool_call {
    std::string name;
    std::string arguments;   // JSON text of the arguments, kept as text
    std::string id;
};

struct common_chat_message {
    std::string role;
    std::string content;
    std::vector<common_chat_content_part> content_parts;   // never set together with `content`
    std::vector<common_chat_tool_call> tool_calls;
    std::string reasoning_content;
    std::string tool_name;   // JSON key "name"
    std::string tool_call_id;
    std::string extras;   // compact JSON object of the keys without a field of their own
};

struct common_chat_tool {
    std::string name;
    std::string description;
    std::string parameters = "{}";   // compact JSON of the parameters schema
    bool defer_loading = false;
};

enum common_chat_tool_choice : int32_t {
    COMMON_CHAT_TOOL_CHOICE_AUTO = 0,
    COMMON_CHAT_TOOL_CHOICE_REQUIRED = 1,
    COMMON_CHAT_TOOL_CHOICE_NONE = 2,
};

enum common_chat_continue_final : int32_t {
    COMMON_CHAT_CONTINUE_FINAL_NONE = 0,
    COMMON_CHAT_CONTINUE_FINAL_AUTO = 1,
    COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT = 2,
    COMMON_CHAT_CONTINUE_FINAL_CONTENT = 3,
};

// Request messages to records. Throws std::runtime_error "Failed to parse messages: ...".
std::vector<common_chat_message> common_chat_msgs_from_json(const common_json & messages);

// One message as the API's JSON object. Throws std::runtime_error when both content and parts are set.
common_json common_chat_msg_json(const common_chat_message & msg, bool concat_typed_text);

// `content`, or the text parts joined with the separator.
std::string common_chat_msg_text(const common_chat_message & msg, const std::string & separator);

// Text of a JSON part array: text parts separated by newlines, media markers glued to their neighbours.
std::string common_chat_content_parts_to_text(const common_json & parts);

// Content shaped for what a template digests (string content, typed parts, or both).
common_json adapt_message_content(const jinja::caps & caps, common_json messages);

// The messages as a template renders them.
common_json render_message_to_json(const std::vector<common_chat_message> & msgs, const jinja::caps & caps);
// The same, with each message's extra keys (and tool-call extras) put back.
common_json render_message_to_json_with_extras(const std::vector<common_chat_message> & msgs, const jinja::caps & caps);

common_json common_chat_msgs_to_json(const std::vector<common_chat_message> & msgs, bool concat_typed_text);

// Request tools to records. Throws std::runtime_error "Failed to parse tools: ...".
std::vector<common_chat_tool> common_chat_tools_from_json(const common_json & tools);

// The tool list as templates see it: null when empty.
common_json common_chat_tools_to_json(const std::vector<common_chat_tool> & tools);

// A tool's parameters schema from its "function" object; an empty object schema when absent.
common_json common_chat_tool_params_json(const common_json & function);

// Throws std::invalid_argument "Invalid tool_choice: <name>".
common_chat_tool_choice common_chat_tool_choice_parse(const std::string & name);

// Throws std::invalid_argument for anything but null, a boolean, "content" or "reasoning_content".
common_chat_continue_final common_chat_continue_final_from_json(const common_json & value);

// ---- format names and prompt markers ----

// Name of an output format id; another id throws std::runtime_error "Unknown chat format".
std::string common_chat_format_name(int32_t format);
// "none", "auto", "deepseek-legacy", "deepseek"; another id throws std::runtime_error "Unknown reasoning format".
std::string common_reasoning_format_name(int32_t format);

struct common_chat_role_marker;

// A stretch of prompt ids that begins at a known role marker and runs to the next one.
struct common_chat_marker_span {
    int32_t kind = 0;   // the marker's role: 2 assistant-message start, 3 user-message start
    size_t start = 0;
    size_t length = 0;
};

// Spans of the markers found in the ids, scanning from position 0; each media run (start -> entry
// count) is skipped whole, every other position is tried (so a marker inside another one is found
// too), and the end of the ids closes the last span.
std::vector<common_chat_marker_span> chat_marker_scan(const std::vector<common_chat_role_marker> & markers,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::map<size_t, size_t> & media_runs);
