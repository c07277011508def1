#pragma once
// Fixtures the chat-format tables share: a handler applied after a row's set-up, the message JSON
// a row expects, written from its reasoning, content and calls, and a response schema with the
// check of its grammar. Header-only, like the kit.
#include "chat-format-kit.h"

#include <functional>
#include <string>
#include <vector>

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

// A response schema the tables ask for: an object with one required integer "a" and nothing else.
inline const char * const INTEGER_A_SCHEMA = R"({"type": "object", "properties": {"a": {"type": "integer"}},
  "required": ["a"], "additionalProperties": false})";
inline void with_schema(common_chat_render_params & p) { p.json_schema = common_json::parse(INTEGER_A_SCHEMA); }
inline void with_empty_schema(common_chat_render_params & p) { p.json_schema = common_json::object(); }

// INTEGER_A_SCHEMA asks for an eager grammar that admits `value_reply` and none of `refused`; an
// empty schema object asks for no grammar.
inline void expect_schema_grammar(const common_chat_template & tmpl, common_chat_format_handler handler,
                                  const std::string & value_reply, const std::vector<std::string> & refused) {
    const common_chat_params schema = apply_setup(tmpl, handler, with_schema);
    EXPECT_FALSE(schema.grammar.empty());
    EXPECT_FALSE(schema.grammar_lazy);
    EXPECT_TRUE(grammar_accepts(schema, value_reply)) << value_reply;
    for (const std::string & reply : refused) {
        EXPECT_FALSE(grammar_accepts(schema, reply)) << reply;
    }
    const common_chat_params empty = apply_setup(tmpl, handler, with_empty_schema);
    EXPECT_TRUE(empty.grammar.empty());
    EXPECT_TRUE(empty.grammar_triggers.empty());
}

}   // namespace chat_format_kit
