// libFuzzer target for the output parsers of three chat formats (GPT-OSS channels, Kimi K2
// thinking with its tool-call sections, and the generic JSON tool calls of a Hermes-style
// template), each prepared with tools and reasoning: the first byte picks the format and where a
// partial parse cuts the text, the rest is model output, parsed as growing text and then as the
// final reply. A mismatch is an exception; a crash, a hang or a sanitizer report is a fault.
#include "chat/chat-apply.h"
#include "chat-format-templates.h"
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "chat/chat.h"
#include "fuzz-common.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
    "properties": {"location": {"type": "string"}, "unit": {"enum": ["c", "f"]}, "days": {"type": "integer"}},
    "required": ["location"]}}},
  {"type": "function", "function": {"name": "noop", "parameters": {"type": "object", "properties": {}}}}
])";

struct fixture {
    std::vector<common_chat_params> formats;

    fixture() {
        for (const char * source :
             {chat_format_templates::GPT_OSS, chat_format_templates::KIMI_K2_THINKING, fuzz::TOOL_TEMPLATE}) {
            const common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, source);
            common_chat_inputs in;
            in.messages = common_chat_msgs_from_json(common_json::parse(R"([{"role": "user", "content": "Hi"}])"));
            in.tools = common_chat_tools_from_json(common_json::parse(TOOLS));
            in.parallel_tool_calls = true;
            in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
            formats.push_back(common_chat_templates_apply(tmpls.get(), in));
        }
    }
};

void parse(const common_chat_params & params, const std::string & output, bool partial) {
    common_chat_parser_params pp;
    pp.format = params.format;
    pp.generation_prompt = common_token_text(params.generation_prompt);
    try {
        const common_chat_message msg = common_chat_peg_parse(params.parser, common_token_text(output), partial, pp);
        (void) common_chat_msg_json(msg, false);
    } catch (const std::exception &) {
        // output that does not match the format, or nests too deeply, is refused
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto & all = fuzz::once<fixture>().formats;
    const common_chat_params & params = all[data[0] % all.size()];
    const std::string output((const char *) data + 1, size - 1);
    // the partial parse sees a prefix, as streaming does; the cut is a fraction of the text
    const size_t cut = output.size() * (data[0] >> 2) / 63;
    parse(params, output.substr(0, cut), true);
    parse(params, output, true);
    parse(params, output, false);
    return 0;
}
