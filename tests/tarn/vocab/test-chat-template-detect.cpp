// Which built-in chat format a name or a template text stands for, and the public rendering entry.
#include "vocab/tarn-chat.h"
#include "tarn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the mapping from a template string to a format number, then the public function that
// renders a conversation with it. The detection tests use a table of inputs and the library's own
// name map. The entry tests share one short chat and a helper that surrounds the call with guard
// bytes, so they see both the returned length and exactly which bytes were written. The last test
// goes through the sequence a caller uses: try a buffer, read the length, enlarge and render
// again.
TEST(ChatTemplateDetect, NamesAndTemplateTexts) {
    struct {
        // Fragments must match character for character. The Assistant row with a backslash and an
        // n in its text gives 16, the one with real line breaks gives 55. Likewise 52 needs two
        // spaces after the first quoted part, and one space gives 55.
        const char * text;
        // The enum value as a plain number, so renumbering the kinds fails here even if the
        // detection still works. 55 stands for no match.
        int kind;
    } cases[] = {
        // whole names; kinds 9 and 23 are reached only this way
        {"gemma", 15},
        {"mistral-v7-tekken", 9},
        {"deepseek-ocr", 23},
        {"rwkv-world", 33},
        {"x mistral-v7-tekken", 55},
        {"deepseek-ocr ", 55},
        {"chatml\n", 55},
        {" chatml", 55},
        {"ChatML", 55},
        // <|im_start|> wins over every later test, [INST] included
        {"<|im_start|>", 0},
        {"<|im_start|><|im_sep|>", 11},
        {"<|im_start|><end_of_utterance>", 44},
        {"<|im_start|>[INST]", 0},
        {"[INST]<|im_start|><|im_sep|>", 11},
        {"<|im_start|>[INST][SYSTEM_PROMPT]<end_of_utterance>", 44},
        // mistral and tarn2
        {"mistral", 1},
        {"mistral-v2", 1},
        {"a mistral", 55},
        {"[INST][SYSTEM_PROMPT]", 8},
        {"' [INST] ' + system_message", 5},
        {"[AVAILABLE_TOOLS] [INST]", 5},
        {"[AVAILABLE_TOOLS][INST]", 6},
        {"mistral[AVAILABLE_TOOLS]", 6},
        {"[AVAILABLE_TOOLS]\"[INST]\"", 7},
        {"[INST] content.strip()", 4},
        {"bos_token + '[INST]<<SYS>>", 3},
        {"[INST]<<SYS>>", 2},
        {"[INST]", 1},
        // the rest, in the order they are tried
        {"<|assistant|><|end|>", 10},
        {"[gMASK]<sop>", 27},
        {"<|assistant|><|user|>", 28},
        {"<|assistant|><|user|><|tool_declare|></s>", 32},
        {"<|assistant|><|user|></s>", 12},
        {"<|{{ item['role'] }}|><|begin_of_image|>", 28},
        {"<|user|><|endoftext|>", 13},
        {"bos_token + message['role']", 14},
        {"<start_of_turn>", 15},
        {"'\\n\\nAssistant: ' + eos_token", 16},
        {"'\n\nAssistant: ' + eos_token", 55},
        {"GPT4 Correct ", 17},
        {"USER: ASSISTANT: ", 18},
        {"SYSTEM: USER: ASSISTANT: ", 19},
        {"### Instruction:<|EOT|>", 20},
        {"<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", 24},
        {"<|start_header_id|><|end_header_id|>", 25},
        {"[gMASK]sop", 26},
        {"<用户>", 29},
        {"'Assistant: ' + message['content'] + eos_token", 21},
        {"<｜Assistant｜><｜User｜><｜end▁of▁sentence｜>", 22},
        {"[|system|][|assistant|][|endofturn|]", 30},
        {"[|system|][|assistant|][|endofturn|][|tool|]", 31},
        {"a rwkv-world template", 33},
        {"{{- 'User: ' + message['content']|trim + '\\n\\n' -}}", 33},
        {"<|start_of_role|>", 34},
        {"<|start_of_role|><tools>g4_default_system_message", 35},
        {"<|start_of_role|><tool_call>", 36},
        {"message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]", 37},
        {"<|role_start|>", 38},
        {" Ассистент:", 39},
        {"Ассистент:", 55},
        {"<role>ASSISTANT</role>'HUMAN'", 40},
        {"<role>ASSISTANT</role>'HUMAN'\"HUMAN\"<think>", 40},
        {"<role>ASSISTANT</role>\"HUMAN\"<think>", 41},
        {"<role>ASSISTANT</role>\"HUMAN\"", 55},
        {"<role>ASSISTANT</role><role>HUMAN</role><|role_end|>", 42},
        {"<|header_start|><|header_end|>", 43},
        {"<|endofuserprompt|>", 45},
        {"<|extra_0|><|extra_4|>", 46},
        {"<|start|><|channel|>", 47},
        {"<｜hy_Assistant｜><｜hy_begin▁of▁sentence｜>", 49},
        {"<｜hy_Assistant｜><｜hy_place▁holder▁no▁3｜>", 48},
        {"<|im_assistant|>assistant<|im_middle|>", 50},
        {"<seed:bos>", 51},
        {"'Assistant: '  + message['content'] + '<|separator|>", 52},
        {"'Assistant: ' + message['content'] + '<|separator|>", 55},
        {"[unused9]系统：[unused10]", 53},
        {"<|begin|><|end|><|content|>", 54},
        // nothing matches
        {"", 55},
        {"hello", 55},
        {"{% for m in messages %}{{ m.content }}{% endfor %}", 55},
    };
    for (const auto & c : cases) {
        EXPECT_EQ((int) tarn_chat_detect_template(c.text), c.kind) << c.text;
    }
}

// Goes through the map itself, so a name added there is checked without a new row, as long as the
// count below is raised with it.
TEST(ChatTemplateDetect, EveryNameGivesItsOwnKind) {
    // Both names of the table reach the same map.
    EXPECT_EQ(&tarn_chat_template_names, &tarn_chat_templates);
    EXPECT_EQ(tarn_chat_template_names.size(), 54u);
    for (const auto & e : tarn_chat_template_names) {
        EXPECT_EQ(tarn_chat_detect_template(e.first), e.second) << e.first;
    }
    const tarn_chat_template_kind unknown = LLM_CHAT_TEMPLATE_UNKNOWN;
    // Ties the 55 used in the table above to the enum constant.
    EXPECT_EQ((int) unknown, 55);
}

// Renders through the public entry into a buffer of `size` bytes pre-filled with '#'.
struct entry_run {
    // Length of the whole rendered text, even if the buffer was shorter, or -1 for an unknown
    // format.
    int32_t result;
    // Holds eight bytes more than the call is told about.
    std::vector<char> buf;
};

// Only size is passed on, so a write past it changes one of the eight '#' bytes at the end. They
// also mean that the pointer is not null when size is 0.
entry_run run_entry(const char * tmpl, const std::vector<tarn_chat_message> & chat, bool add_ass, int32_t size) {
    entry_run r;
    r.buf.assign((size_t) size + 8, '#');
    r.result = tarn_chat_apply_template(tmpl, chat.data(), chat.size(), add_ass, r.buf.data(), size);
    return r;
}

const std::vector<tarn_chat_message> hi = {{"user", "hi"}};
// The closing assistant header is there because the tests render with add_ass set. The text has 52
// bytes: 30 for the message and 22 for the header.
const std::string hi_chatml = "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";

TEST(ChatTemplateEntry, NullTemplateIsChatml) {
    entry_run r = run_entry(nullptr, hi, true, 128);
    ASSERT_EQ(r.result, (int32_t) hi_chatml.size());
    // Comparing as a C string works because 128 bytes are more than the 52 needed and the rest is
    // filled with NUL.
    EXPECT_STREQ(r.buf.data(), hi_chatml.c_str());
}

TEST(ChatTemplateEntry, TemplateTextSelectsTheFormat) {
    // Only the marker inside the text decides; the template is not evaluated. The output also
    // shows that this format writes the assistant role as model.
    entry_run r = run_entry("{{ '<start_of_turn>' + role }}", hi, true, 128);
    const std::string expected = "<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n";
    ASSERT_EQ(r.result, (int32_t) expected.size());
    EXPECT_STREQ(r.buf.data(), expected.c_str());
}

TEST(ChatTemplateEntry, UnknownTemplateLeavesTheBuffer) {
    // An empty string is an unknown template, unlike a null pointer, which selects chatml. Names
    // are case-sensitive, so Gemma is unknown too.
    for (const char * tmpl : {"no such format", "Gemma", ""}) {
        entry_run r = run_entry(tmpl, hi, true, 64);
        EXPECT_EQ(r.result, -1) << tmpl;
        // 64 bytes plus the 8 guard bytes: nothing may be written when the format is unknown.
        EXPECT_EQ(std::string(r.buf.begin(), r.buf.end()), std::string(72, '#')) << tmpl;
    }
}

TEST(ChatTemplateEntry, BufferSizes) {
    const int32_t full = (int32_t) hi_chatml.size();
    // a short buffer gets exactly its size, no terminator
    for (int32_t size : {1, 5, full - 1, full}) {
        entry_run r = run_entry("chatml", hi, true, size);
        EXPECT_EQ(r.result, full) << size;
        EXPECT_EQ(std::string(r.buf.data(), (size_t) size), hi_chatml.substr(0, (size_t) size)) << size;
        EXPECT_EQ(r.buf[(size_t) size], '#') << size;
    }
    // a long one is padded with NUL bytes to its end
    entry_run r = run_entry("chatml", hi, true, full + 5);
    EXPECT_EQ(r.result, full);
    EXPECT_EQ(std::string(r.buf.data(), (size_t) full), hi_chatml);
    // Bytes 52 to 56 are padding; byte 57 is the first guard byte and must stay as it was.
    for (int32_t i = full; i < full + 5; i++) {
        EXPECT_EQ(r.buf[(size_t) i], '\0') << i;
    }
    EXPECT_EQ(r.buf[(size_t) full + 5], '#');
    // no buffer, or one of size 0: only the length
    EXPECT_EQ(tarn_chat_apply_template("chatml", hi.data(), hi.size(), true, nullptr, 0), full);
    entry_run zero = run_entry("chatml", hi, true, 0);
    EXPECT_EQ(zero.result, full);
    // With size 0 not even a terminator is written.
    EXPECT_EQ(zero.buf[0], '#');
    // an empty conversation
    EXPECT_EQ(tarn_chat_apply_template("chatml", nullptr, 0, false, nullptr, 0), 0);
}

TEST(ChatTemplateEntry, GrowAndRetryEndsWithTheWholeText) {
    const std::vector<tarn_chat_message> chat = {
        {"system", "You are a helpful assistant."},
        {"user", "What is the capital of France?"},
        {"assistant", "Paris."},
        {"user", "And of Italy?"},
    };
    const std::string expected = "<|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>"
                                 "<|start_header_id|>user<|end_header_id|>\n\nWhat is the capital of France?<|eot_id|>"
                                 "<|start_header_id|>assistant<|end_header_id|>\n\nParis.<|eot_id|>"
                                 "<|start_header_id|>user<|end_header_id|>\n\nAnd of Italy?<|eot_id|>"
                                 "<|start_header_id|>assistant<|end_header_id|>\n\n";
    // First buffer: the bytes of roles and contents plus a quarter of them; then the returned length.
    size_t alloc = 0;
    for (const auto & m : chat) {
        alloc += strlen(m.role) + strlen(m.content);
    }
    // Roles and contents come to 23 + 77 = 100 bytes, so the first buffer has 125. The headers and
    // end markers bring the full text to 339 bytes, which makes the first call fall short.
    alloc += alloc / 4;
    std::vector<char> buf(alloc);
    int32_t res = tarn_chat_apply_template("tarn3", chat.data(), chat.size(), true, buf.data(), (int32_t) buf.size());
    ASSERT_GT(res, (int32_t) buf.size()) << "the first buffer is meant to be too small";
    // Enlarged to exactly the returned length, with no room for a terminator. The result is
    // therefore built from pointer and length below. The data pointer must be fetched again, since
    // resizing can move the buffer.
    buf.resize((size_t) res);
    res = tarn_chat_apply_template("tarn3", chat.data(), chat.size(), true, buf.data(), (int32_t) buf.size());
    ASSERT_EQ(res, (int32_t) expected.size());
    EXPECT_EQ(std::string(buf.data(), (size_t) res), expected);
}

}   // namespace
