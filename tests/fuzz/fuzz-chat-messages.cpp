// libFuzzer target for chat messages as template inputs: a JSON body's "messages", "tools",
// "tool_choice", "continue_final_message" and "response_format" schema are read into the chat
// inputs and applied to one of a few fixed templates (the first byte picks it and the switches).
// Refusals are exceptions; a crash, a hang or a sanitizer report is a fault.
#include "chat/chat-apply.h"
#include "chat-format-templates.h"
#include "chat/chat-templates.h"
#include "chat/chat.h"
#include "fuzz-common.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace {

struct fixture {
    std::vector<common_chat_templates_ptr> templates;

    fixture() {
        for (const char * source : {COMMON_CHAT_TEMPLATE_CHATML, fuzz::TOOL_TEMPLATE, chat_format_templates::GPT_OSS,
                                    chat_format_templates::MINIMAX_M3}) {
            templates.push_back(common_chat_templates_init(nullptr, source));
        }
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t how = data[0];
    const auto & tmpls = fuzz::once<fixture>().templates;
    try {
        const common_json body = common_json::parse(std::string((const char *) data + 1, size - 1));
        if (!body.is_object()) {
            return 0;
        }
        common_chat_inputs in;
        in.messages = common_chat_msgs_from_json(body.contains("messages") ? body.at("messages") : common_json());
        if (body.contains("tools")) {
            in.tools = common_chat_tools_from_json(body.at("tools"));
        }
        if (body.contains("tool_choice") && body.at("tool_choice").is_string()) {
            in.tool_choice = common_chat_tool_choice_parse(body.at("tool_choice").get<std::string>());
        }
        if (body.contains("continue_final_message")) {
            in.continue_final = common_chat_continue_final_from_json(body.at("continue_final_message"));
        }
        if (body.contains("response_format") && body.at("response_format").is_object() &&
            body.at("response_format").contains("schema")) {
            in.json_schema = body.at("response_format").at("schema").dump();
        }
        in.add_generation_prompt = (how & 0x04) == 0;
        in.parallel_tool_calls = (how & 0x08) != 0;
        in.enable_thinking = (how & 0x10) == 0;
        in.reasoning_format = (how & 0x20) ? COMMON_REASONING_FORMAT_AUTO : COMMON_REASONING_FORMAT_NONE;
        in.use_jinja = (how & 0x40) == 0;
        const common_chat_params out = common_chat_templates_apply(tmpls[how % tmpls.size()].get(), in);
        (void) out;
    } catch (const std::exception &) {
        // refused inputs and templates that fail on them are answered as errors
    }
    return 0;
}
