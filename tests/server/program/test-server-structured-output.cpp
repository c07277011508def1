// Structured output and tool calls through the running server program: a tiny model whose SPM
// vocabulary writes a space before words after its special tokens carries a ChatML template with
// tool calls or a Llama 3.1 template, and answers the bodies the official OpenAI clients send for
// response_format json_schema and for one tool with tool_choice "required". Each answer is 200,
// the tool request's answer is a call, and what each holds validates against the request's schema
// or the tool's parameters.
#include "chat-family-templates.h"
#include "json-schema-check.h"
#include "base/json.h"
#include "server-program-client.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

// As client.chat.completions.create({...}) sends it.
const char * const JSON_SCHEMA_BODY =
    R"({"model": "tiny", "messages": [{"role": "user", "content": "Is the sky blue?"}],
 "response_format": {"type": "json_schema", "json_schema": {"name": "verdict", "strict": true, "schema": {"type": "object",
 "properties": {"answer": {"type": "string", "enum": ["yes", "no"]}, "confident": {"type": "boolean"}},
 "required": ["answer", "confident"], "additionalProperties": false}}}})";

const char * const TOOLS_BODY =
    R"({"model": "tiny", "messages": [{"role": "user", "content": "Weather in Paris for two days?"}],
 "tools": [{"type": "function", "function": {"name": "get_weather", "description": "The weather in a city",
 "parameters": {"type": "object", "properties": {"city": {"type": "string", "maxLength": 10},
 "days": {"type": "integer", "minimum": 1, "maximum": 9}}, "required": ["city", "days"]}}}],
 "tool_choice": "required", "parallel_tool_calls": false, "max_tokens": 400})";

struct template_row {
    const char * name;
    size_t family;   // index in chat_family_templates::family_templates()
    std::vector<std::string> special_tokens;
};

test_client::reply ask(int port, const std::string & body) {
    return tarn_test::ask_program(port, "POST", "/v1/chat/completions", body);
}

TEST(ServerStructuredOutput, ChatMLAndLlamaTemplatesAnswerSchemaAndToolRequests) {
    const auto families = chat_family_templates::family_templates();
    const std::vector<template_row> rows = {
        {"ChatML with tool calls", 1, {"<|im_start|>", "<|im_end|>"}},
        {"Llama 3.1", 3, {"<|start_header_id|>", "<|end_header_id|>", "<|eot_id|>"}},
    };
    for (const template_row & row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(std::string(families[row.family].name).find(row.name == rows[0].name ? "ChatML" : "Llama"),
                  std::string::npos);
        tarn_test::model_dir dir;
        tarn_test::server_program_spm_recipe recipe;
        recipe.special_tokens = row.special_tokens;
        recipe.chat_template = families[row.family].source;
        const std::string model = tarn_test::write_server_program_spm_model(dir, recipe);
        tarn_test::server_process p(TARN_SERVER_BIN,
                                    {"-m", model, "--host", "127.0.0.1", "--port", "0", "-c", "2048", "-np", "1", "-t",
                                     "1", "--jinja", "--seed", "3"},
                                    false);
        ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
        const int port = p.port();
        ASSERT_TRUE(tarn_test::wait_healthy(p, port)) << p.err_text;

        {
            const test_client::reply r = ask(port, JSON_SCHEMA_BODY);
            ASSERT_EQ(r.status, 200) << r.body;
            const common_json j = common_json::parse(r.body);
            const common_json & msg = j["choices"][0]["message"];
            common_json value;
            ASSERT_NO_THROW(value = common_json::parse(msg.value("content", ""))) << r.body;
            const common_json schema = common_json::parse(JSON_SCHEMA_BODY)["response_format"]["json_schema"]["schema"];
            EXPECT_EQ(tarn_test::json_schema_violation(schema, value), "") << r.body;
            EXPECT_EQ(j["choices"][0].value("finish_reason", ""), "stop") << r.body;
        }
        {
            const test_client::reply r = ask(port, TOOLS_BODY);
            ASSERT_EQ(r.status, 200) << r.body;
            const common_json j = common_json::parse(r.body);
            const common_json & msg = j["choices"][0]["message"];
            const common_json params = common_json::parse(TOOLS_BODY)["tools"][0]["function"]["parameters"];
            // a required call opens the reply, so it comes within the token limit
            EXPECT_EQ(j["choices"][0].value("finish_reason", ""), "tool_calls") << r.body;
            ASSERT_TRUE(msg.contains("tool_calls")) << r.body;
            ASSERT_FALSE(msg["tool_calls"].empty()) << r.body;
            if (msg.contains("tool_calls")) {
                for (const auto & call : msg["tool_calls"]) {
                    EXPECT_EQ(call["function"].value("name", ""), "get_weather") << r.body;
                    common_json args;
                    ASSERT_NO_THROW(args = common_json::parse(call["function"].value("arguments", ""))) << r.body;
                    EXPECT_EQ(tarn_test::json_schema_violation(params, args), "") << r.body;
                }
            }
        }
        ::kill(p.pid, SIGINT);
        EXPECT_EQ(p.wait_exit(20000), 0) << p.err_text;
    }
}

}   // namespace
