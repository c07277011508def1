// The realtime turn format cut from chat templates: a table of templates with the seven pieces
// each must give (or its refusal), with and without instructions and tools. Each accepted format
// is also checked against a plain rendering of a whole conversation: the pieces put together in
// conversation order must give exactly what the template renders for it.
#include "realtime/server-realtime.h"

#include "chat/chat-templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char * const CHATML = "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
                            "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// ChatML with tool calls and tool results in turns of their own.
const char * const CHATML_TOOLS =
    "{% for m in messages %}"
    "{% if m.role == 'tool' %}<|im_start|>tool\n{{ m.content }}<|im_end|>\n"
    "{% elif m.tool_calls %}<|im_start|>assistant\n"
    "{% for c in m.tool_calls %}<tool_call>{{ c.function.name }}</tool_call>{% endfor %}<|im_end|>\n"
    "{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The last message is closed only without a generation prompt, so opening a reply is no extension
// of the plain rendering.
const char * const OPEN_LAST = "{% for m in messages %}[{{ m.role }}]{{ m.content }}"
                               "{% if not loop.last or not add_generation_prompt %}</s>{% endif %}{% endfor %}"
                               "{% if add_generation_prompt %}[assistant]{% endif %}";

// The content never appears.
const char * const NO_CONTENT = "{% for m in messages %}<{{ m.role }}>{% endfor %}";

struct turn_case {
    const char * name;
    const char * source;
    std::string instructions;
    bool with_tool;
    bool fits;
    realtime_turn_format want;   // checked when it fits
};

std::vector<common_chat_tool> tool_list(bool with_tool) {
    if (!with_tool) {
        return {};
    }
    common_chat_tool t;
    t.name = "get_time";
    t.description = "the time";
    t.parameters = R"({"type":"object","properties":{}})";
    return {t};
}

common_chat_message msg(const std::string & role, const std::string & content) {
    common_chat_message m;
    m.role = role;
    m.content = content;
    return m;
}

class RealtimeTurnFormat : public ::testing::TestWithParam<turn_case> {};

TEST_P(RealtimeTurnFormat, PiecesCutFromTheTemplate) {
    const turn_case & c = GetParam();
    common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, c.source);
    server_chat_parse_options chat;
    chat.use_jinja = true;
    chat.tmpls = tmpls.get();
    const std::vector<common_chat_tool> tools = tool_list(c.with_tool);

    realtime_turn_format fmt;
    fmt.head = "untouched";
    const bool fits = server_realtime_analyze_turn_format(chat, c.instructions, tools, fmt);
    ASSERT_EQ(fits, c.fits);
    if (!fits) {
        EXPECT_EQ(fmt.head, "untouched");   // a refusal before the cut changes no piece
        return;
    }
    EXPECT_EQ(fmt.head, c.want.head);
    EXPECT_EQ(fmt.user_open, c.want.user_open);
    EXPECT_EQ(fmt.user_close, c.want.user_close);
    EXPECT_EQ(fmt.assistant_open, c.want.assistant_open);
    EXPECT_EQ(fmt.assistant_close, c.want.assistant_close);
    EXPECT_EQ(fmt.tool_open, c.want.tool_open);
    EXPECT_EQ(fmt.tool_close, c.want.tool_close);

    // a conversation grown piece by piece is what the template renders for it whole
    const common_chat_message u1 = msg("user", "hi there");
    const common_chat_message a1 = msg("assistant", "hello");
    const common_chat_message u2 = msg("user", "and again");
    const std::string whole = server_realtime_render_probe(chat, c.instructions, tools, {u1, a1, u2}, true);
    const std::string grown = fmt.head + "hi there" + fmt.user_close + fmt.assistant_open + "hello" +
                              fmt.assistant_close + fmt.user_open + "and again" + fmt.user_close + fmt.assistant_open;
    EXPECT_EQ(grown, whole);
}

realtime_turn_format chatml_pieces(const std::string & head, bool tools) {
    realtime_turn_format f;
    f.head = head;
    f.user_open = "<|im_start|>user\n";
    f.user_close = "<|im_end|>\n";
    f.assistant_open = "<|im_start|>assistant\n";
    f.assistant_close = "<|im_end|>\n";
    if (tools) {
        f.tool_open = "<|im_start|>tool\n";
        f.tool_close = "<|im_end|>\n";
    }
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Templates, RealtimeTurnFormat,
    ::testing::Values(
        turn_case{"chatml", CHATML, "", false, true, chatml_pieces("<|im_start|>user\n", false)},
        turn_case{"chatml_instructions", CHATML, "Answer briefly.", false, true,
                  chatml_pieces("<|im_start|>system\nAnswer briefly.<|im_end|>\n<|im_start|>user\n", false)},
        turn_case{"chatml_tools", CHATML_TOOLS, "", true, true, chatml_pieces("<|im_start|>user\n", true)},
        turn_case{"chatml_tools_instructions", CHATML_TOOLS, "Use tools.", true, true,
                  chatml_pieces("<|im_start|>system\nUse tools.<|im_end|>\n<|im_start|>user\n", true)},
        turn_case{"generation_prompt_not_an_extension", OPEN_LAST, "", false, false, {}},
        turn_case{"content_never_rendered", NO_CONTENT, "", false, false, {}}),
    [](const ::testing::TestParamInfo<turn_case> & info) { return std::string(info.param.name); });

}   // namespace
