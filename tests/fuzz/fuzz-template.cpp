// libFuzzer target for the template engine: any bytes are lexed, parsed and rendered against a
// fixed context shaped like a chat request (messages with tool calls, tools, flags, special
// tokens). Errors are exceptions; a crash, a hang or a sanitizer report is a fault.
#include "fuzz-common.h"
#include "base/json.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"
#include "template-engine/value.h"

#include <cstdint>
#include <exception>
#include <string>

namespace {

struct fixture {
    const common_json globals = common_json::parse(R"({
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [{"type": "text", "text": "Hi"}, {"type": "image"}]},
    {"role": "assistant", "content": null, "reasoning_content": "think",
     "tool_calls": [{"id": "c1", "type": "function",
                     "function": {"name": "f", "arguments": {"a": 1, "b": [true, null, "x"]}}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "{\"ok\": 1.5e3}"}
  ],
  "tools": [{"type": "function", "function": {"name": "f", "description": "d",
             "parameters": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}}}],
  "add_generation_prompt": true, "enable_thinking": false,
  "bos_token": "<s>", "eos_token": "</s>", "date_string": "1 Jan 2026", "n": 3, "text": "caf\u00e9"
})");
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const common_json & globals = fuzz::once<fixture>().globals;
    try {
        jinja::lexer lex;
        auto lexed = lex.tokenize(std::string((const char *) data, size));
        jinja::program prog(lexed);
        jinja::context ctx(lexed.source);
        jinja::global_from_json(ctx, globals, true);
        jinja::runtime rt(ctx);
        (void) jinja::string_parts_text(jinja::values_to_string(rt.execute(prog))->as_string());
    } catch (const std::exception &) {
        // template errors are reported to the caller
    }
    return 0;
}
