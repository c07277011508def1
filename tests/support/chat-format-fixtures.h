#pragma once
// Fixtures the chat-format tables share: a handler applied after a row's set-up, and the message
// JSON a row expects, written from its reasoning, content and calls. Header-only, like the kit.
#include "chat-format-kit.h"

#include <functional>
#include <string>

namespace chat_format_kit {

// The handler's result for base_params() changed by `setup` (none when null).
inline common_chat_params apply_setup(const common_chat_template & tmpl, common_chat_format_handler handler,
                                      const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = base_params();
    if (setup) {
        setup(p);
    }
    return apply(tmpl, handler, p);
}

// The expected message; `calls` is the text of a JSON array of calls.
inline std::string expect(const std::string & reasoning, const std::string & content, const std::string & calls) {
    common_json j = common_json::object();
    j["reasoning_content"] = reasoning;
    j["content"] = content;
    j["tool_calls"] = common_json::parse(calls);
    return j.dump();
}

// The expected message; `calls` are call objects made by tool(), joined with commas ("" for none).
inline std::string expect_joined(const std::string & reasoning, const std::string & content,
                                 const std::string & calls = "") {
    return R"({"reasoning_content":)" + common_json(reasoning).dump() + R"(,"content":)" + common_json(content).dump() +
           R"(,"tool_calls":[)" + calls + "]}";
}

// One call object of a message: its name and its arguments' JSON text.
inline std::string tool(const std::string & name, const std::string & args_json) {
    return R"({"name":")" + name + R"(","arguments":)" + common_json(args_json).dump() + "}";
}

// Tool lists two or more tables offer: get_weather (a required "city") and ping (no parameters);
// get (a required "k") and get_weather.
inline const char * const WEATHER_AND_PING_TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "ping"}}
])";
inline const char * const GET_AND_WEATHER_TOOLS = R"([
  {"type": "function", "function": {"name": "get", "parameters": {"type": "object",
     "properties": {"k": {"type": "string"}}, "required": ["k"]}}},
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}}, "required": ["city"]}}}
])";

}   // namespace chat_format_kit
