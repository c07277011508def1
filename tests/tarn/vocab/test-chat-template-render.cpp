// Rendering of conversations with every built-in chat format; expected texts are written out by hand.
#include "vocab/tarn-chat.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using msg_list = std::vector<std::pair<std::string, std::string>>;

// Renders role/content pairs with a kind through the pointer sequence the renderer takes.
int32_t render(int kind, const msg_list & msgs, bool add_ass, std::string & out) {
    // Records are built completely before any pointer to them is taken. Merging the two loops
    // would break this, since push_back may move the records and leave earlier pointers dangling.
    // The strings of `msgs`, the records and the pointers all have to stay unchanged until the
    // call returns.
    std::vector<tarn_chat_message> records;
    for (const auto & m : msgs) {
        records.push_back({m.first.c_str(), m.second.c_str()});
    }
    std::vector<const tarn_chat_message *> ptrs;
    // The loop variable has to be a reference: with a plain `auto`, the address taken below would
    // be that of a copy which is gone after each pass.
    for (const auto & r : records) {
        ptrs.push_back(&r);
    }
    // `kind` stays an int up to this cast so that tests can count through the formats and pass
    // values beyond them. The result is the byte length of `out`, or -1 for a kind that is no
    // format.
    return tarn_chat_apply_builtin((tarn_chat_template) kind, ptrs, out, add_ass);
}

// The conversation every kind renders: contents carry blanks and line feeds so trimming shows.
const msg_list conversation = {
    {"system", "Be brief."},
    {"user", " Hi\n"},
    {"assistant", " Hello "},
    {"user", "Bye"},
};

// Three texts per kind cover four renders: `text` and `empty` with the flag off, and each of them
// followed by `gen` with it on. This works only while the flag appends the same text after the
// conversation and after an empty list; a format where that differs needs rows in the edge table.
struct kind_case {
    int kind;
    // Tied to the one shared message list, so a change to `conversation` means rewriting this text
    // in every row. The blanks tell formats apart: kind 1 keeps those around `Hi` and `Hello`,
    // kind 4 trims both contents, and kind 6 keeps the user's blanks but trims the reply.
    const char * text;    // the conversation, add_ass off
    // Empty where the flag changes nothing. In kinds 1 to 9 the `[/INST]` after `Bye` already
    // hands over to the model, and kind 33 ends `text` with `Assistant:` after a final user
    // message whatever the flag says.
    const char * gen;     // what add_ass appends
    // Filled for formats that write something even without messages: kinds 1 to 4 open with
    // `[INST] `, kind 26 with `[gMASK]sop`, and these also begin `text`. Kind 42 differs, as its
    // default system line gives way in `text` to the conversation's own system message.
    const char * empty;   // the empty list, add_ass off
};

// Equal rows are no reason to merge kinds, as some formats part only on roles the conversation
// lacks. Kinds 30 and 31 share their texts, and the edge table separates them by a `tool` message,
// dropped by the first and written by the second. Kinds 34 and 35 are separated there by the role
// name written for `assistant_tool_call`.
const kind_case kind_cases[] = {
    {0,
     "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\n Hi\n<|im_end|>\n"
     "<|im_start|>assistant\n Hello <|im_end|>\n<|im_start|>user\nBye<|im_end|>\n",
     "<|im_start|>assistant\n", ""},
    {1, "[INST] Be brief.\n Hi\n [/INST] Hello </s>[INST] Bye [/INST]", "", "[INST] "},
    {2, "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\n Hi\n [/INST] Hello </s>[INST] Bye [/INST]", "", "[INST] "},
    {3, "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\n Hi\n [/INST] Hello </s><s>[INST] Bye [/INST]", "", "[INST] "},
    {4, "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHi [/INST]Hello</s>[INST] Bye [/INST]", "", "[INST] "},
    {5, " [INST] Be brief.\n\n Hi\n [/INST]  Hello </s> [INST] Bye [/INST]", "", ""},
    {6, "[INST] Be brief.\n\n Hi\n[/INST] Hello</s>[INST] Bye[/INST]", "", ""},
    {7, "[INST]Be brief.\n\n Hi\n[/INST] Hello </s>[INST]Bye[/INST]", "", ""},
    {8, "[SYSTEM_PROMPT] Be brief.[/SYSTEM_PROMPT][INST]  Hi\n[/INST]  Hello </s>[INST] Bye[/INST]", "", ""},
    {9, "[SYSTEM_PROMPT]Be brief.[/SYSTEM_PROMPT][INST] Hi\n[/INST] Hello </s>[INST]Bye[/INST]", "", ""},
    {10, "<|system|>\nBe brief.<|end|>\n<|user|>\n Hi\n<|end|>\n<|assistant|>\n Hello <|end|>\n<|user|>\nBye<|end|>\n",
     "<|assistant|>\n", ""},
    {11,
     "<|im_start|>system<|im_sep|>Be brief.<|im_end|><|im_start|>user<|im_sep|> Hi\n<|im_end|>"
     "<|im_start|>assistant<|im_sep|> Hello <|im_end|><|im_start|>user<|im_sep|>Bye<|im_end|>",
     "<|im_start|>assistant<|im_sep|>", ""},
    {12, "<|system|>\nBe brief.\n<|user|>\n Hi\n\n<|assistant|>\n Hello \n<|user|>\nBye\n", "<|assistant|>\n", ""},
    {13,
     "<|system|>\nBe brief.<|endoftext|>\n<|user|>\n Hi\n<|endoftext|>\n<|assistant|>\n Hello <|endoftext|>\n"
     "<|user|>\nBye<|endoftext|>\n",
     "<|assistant|>\n", ""},
    {14, "system\nBe brief.</s>\n<s>user\n Hi\n</s>\n<s>assistant\n Hello </s>\n<s>user\nBye</s>\n", "<s>assistant\n",
     ""},
    {15,
     "<start_of_turn>user\nBe brief.\n\nHi<end_of_turn>\n<start_of_turn>model\nHello<end_of_turn>\n"
     "<start_of_turn>user\nBye<end_of_turn>\n",
     "<start_of_turn>model\n", ""},
    {16, "Human: Be brief.\n\n Hi\n\n\nAssistant: </s> Hello </s>Human: Bye\n\nAssistant: </s>", "", ""},
    {17,
     "Be brief.<|end_of_turn|>GPT4 Correct User:  Hi\n<|end_of_turn|>GPT4 Correct Assistant:  Hello <|end_of_turn|>"
     "GPT4 Correct User: Bye<|end_of_turn|>",
     "GPT4 Correct Assistant:", ""},
    {18, "Be brief.\n\nUSER:  Hi\n\nASSISTANT:  Hello </s>\nUSER: Bye\n", "ASSISTANT:", ""},
    {19, "SYSTEM: Be brief.\nUSER:  Hi\n\nASSISTANT:  Hello </s>\nUSER: Bye\n", "ASSISTANT:", ""},
    {20, "Be brief.### Instruction:\n Hi\n\n### Response:\n Hello \n<|EOT|>\n### Instruction:\nBye\n",
     "### Response:\n", ""},
    {21, "Be brief.\n\nUser:  Hi\n\n\nAssistant:  Hello <｜end▁of▁sentence｜>User: Bye\n\n", "Assistant:", ""},
    {22, "Be brief.\n\n<｜User｜> Hi\n<｜Assistant｜> Hello <｜end▁of▁sentence｜><｜User｜>Bye", "<｜Assistant｜>", ""},
    {23, "Be brief. Hi\n Hello Bye", "", ""},
    {24,
     "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>Be brief.<|END_OF_TURN_TOKEN|>"
     "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hi<|END_OF_TURN_TOKEN|>"
     "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hello<|END_OF_TURN_TOKEN|>"
     "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Bye<|END_OF_TURN_TOKEN|>",
     "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>", ""},
    {25,
     "<|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
     "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
     "<|start_header_id|>assistant<|end_header_id|>\n\nHello<|eot_id|>"
     "<|start_header_id|>user<|end_header_id|>\n\nBye<|eot_id|>",
     "<|start_header_id|>assistant<|end_header_id|>\n\n", ""},
    {26, "[gMASK]sop<|system|>\n Be brief.<|user|>\n  Hi\n<|assistant|>\n  Hello <|user|>\n Bye", "<|assistant|>",
     "[gMASK]sop"},
    {27, "[gMASK]<sop><|system|>\nBe brief.<|user|>\n Hi\n<|assistant|>\n Hello <|user|>\nBye", "<|assistant|>\n",
     "[gMASK]<sop>"},
    {28, "<|system|>\nBe brief.<|user|>\n Hi\n<|assistant|>\n Hello <|user|>\nBye", "<|assistant|>", ""},
    {29, "Be brief.<用户>Hi<AI>Hello<用户>Bye<AI>", "", ""},
    {30, "[|system|]Be brief.[|endofturn|]\n[|user|]Hi\n[|assistant|]Hello[|endofturn|]\n[|user|]Bye\n",
     "[|assistant|]", ""},
    {31, "[|system|]Be brief.[|endofturn|]\n[|user|]Hi\n[|assistant|]Hello[|endofturn|]\n[|user|]Bye\n",
     "[|assistant|]", ""},
    {32,
     "<|system|>\nBe brief.<|endofturn|>\n<|user|>\nHi<|endofturn|>\n<|assistant|>\nHello<|endofturn|>\n"
     "<|user|>\nBye<|endofturn|>\n",
     "<|assistant|>\n", ""},
    {33, "System: Be brief.\n\nUser: Hi\n\nAssistant: Hello\n\nUser: Bye\n\nAssistant:", "", ""},
    {34,
     "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|> Hi\n<|end_of_text|>\n"
     "<|start_of_role|>assistant<|end_of_role|> Hello <|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n",
     "<|start_of_role|>assistant<|end_of_role|>", ""},
    {35,
     "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|> Hi\n<|end_of_text|>\n"
     "<|start_of_role|>assistant<|end_of_role|> Hello <|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n",
     "<|start_of_role|>assistant<|end_of_role|>", ""},
    {36,
     "<|start_of_role|>system<|end_of_role|>Be brief.<|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|> Hi\n<|end_of_text|>\n"
     "<|start_of_role|>assistant<|end_of_role|> Hello <|end_of_text|>\n"
     "<|start_of_role|>user<|end_of_role|>Bye<|end_of_text|>\n",
     "<|start_of_role|>assistant<|end_of_role|>", ""},
    {37,
     "<s>Be brief.<|message_sep|>user<|role_sep|> Hi\n<|message_sep|>available functions<|role_sep|>[]"
     "<|message_sep|>assistant<|role_sep|> Hello <|message_sep|>user<|role_sep|>Bye<|message_sep|>"
     "available functions<|role_sep|>[]<|message_sep|>",
     "assistant<|role_sep|>", "<s>"},
    {38,
     "<|role_start|>system<|role_end|>Be brief.<|turn_end|><|role_start|>user<|role_end|> Hi\n<|turn_end|>"
     "<|role_start|>assistant<|role_end|> Hello <|turn_end|><|role_start|>user<|role_end|>Bye<|turn_end|>",
     "<|role_start|>assistant<|role_end|>", ""},
    {39, " Пользователь:  Hi\n\n\n Ассистент:  Hello \n\n Пользователь: Bye\n\n", " Ассистент:[SEP]", ""},
    {40, "<role>SYSTEM</role>Be brief.<role>HUMAN</role> Hi\n<role>ASSISTANT</role> Hello <role>HUMAN</role>Bye",
     "<role>ASSISTANT</role>", ""},
    {41, "<role>SYSTEM</role>Be brief.<role>HUMAN</role> Hi\n<role>ASSISTANT</role> Hello <role>HUMAN</role>Bye",
     "<role>ASSISTANT</role><think>", ""},
    {42,
     "<role>SYSTEM</role>Be brief.<|role_end|><role>HUMAN</role> Hi\n<|role_end|>"
     "<role>ASSISTANT</role> Hello <|role_end|><role>HUMAN</role>Bye<|role_end|>",
     "<role>ASSISTANT</role>", "<role>SYSTEM</role>detailed thinking off<|role_end|>"},
    {43,
     "<|header_start|>system<|header_end|>\n\nBe brief.<|eot|><|header_start|>user<|header_end|>\n\nHi<|eot|>"
     "<|header_start|>assistant<|header_end|>\n\nHello<|eot|><|header_start|>user<|header_end|>\n\nBye<|eot|>",
     "<|header_start|>assistant<|header_end|>\n\n", ""},
    {44,
     "<|im_start|>Be brief.\n\nUser:  Hi\n<end_of_utterance>\nAssistant:  Hello <end_of_utterance>\n"
     "User: Bye<end_of_utterance>\n",
     "Assistant:", "<|im_start|>"},
    {45,
     "<|system|>Be brief.<|endofsystem|><|userprompt|> Hi\n<|endofuserprompt|><|response|> Hello <|endofresponse|>"
     "<|userprompt|>Bye<|endofuserprompt|>",
     "<|response|>", ""},
    {46,
     "<|startoftext|>Be brief.<|extra_4|><|startoftext|> Hi\n<|extra_0|> Hello <|eos|><|startoftext|>Bye<|extra_0|>",
     "", ""},
    {47,
     "<|start|>system<|message|>Be brief.<|end|><|start|>user<|message|> Hi\n<|end|>"
     "<|start|>assistant<|message|> Hello <|return|><|start|>user<|message|>Bye<|end|>",
     "<|start|>assistant", ""},
    {48,
     "Be brief.<｜hy_place▁holder▁no▁3｜><｜hy_User｜> Hi\n<｜hy_Assistant｜><｜hy_Assistant｜> Hello "
     "<｜hy_place▁holder▁no▁2｜><｜hy_User｜>Bye<｜hy_Assistant｜>",
     "", ""},
    {49,
     "<｜hy_begin▁of▁sentence｜>Be brief.<｜hy_place▁holder▁no▁3｜> Hi\n<｜hy_User｜> Hello <｜hy_Assistant｜>"
     "Bye<｜hy_User｜>",
     "", "<｜hy_begin▁of▁sentence｜>"},
    {50,
     "<|im_system|>system<|im_middle|>Be brief.<|im_end|><|im_user|>user<|im_middle|> Hi\n<|im_end|>"
     "<|im_assistant|>assistant<|im_middle|> Hello <|im_end|><|im_user|>user<|im_middle|>Bye<|im_end|>",
     "<|im_assistant|>assistant<|im_middle|>", ""},
    {51,
     "<seed:bos>system\nBe brief.<seed:eos><seed:bos>user\n Hi\n<seed:eos><seed:bos>assistant\nHello<seed:eos>"
     "<seed:bos>user\nBye<seed:eos>",
     "<seed:bos>assistant\n", ""},
    {52,
     "System: Be brief.<|separator|>\n\nHuman: Hi<|separator|>\n\nAssistant:  Hello <|separator|>\n\n"
     "Human: Bye<|separator|>\n\n",
     "Assistant:", ""},
    {53,
     "[unused9]系统：Be brief.[unused10][unused9]用户： Hi\n[unused10][unused9]助手： Hello [unused10]"
     "[unused9]用户：Bye[unused10]",
     "[unused9]助手：", ""},
    {54,
     "<|begin|>system<|content|>Be brief.<|end|><|begin|>user<|content|> Hi\n<|end|>"
     "<|begin|>assistant<|content|> Hello <|end|><|begin|>user<|content|>Bye<|end|>",
     "<|begin|>assistant", ""},
};

TEST(ChatTemplateRender, EveryKind) {
    // An ASSERT leaves the test on failure, so the loop below can't index past a table that has
    // become too short. A new kind needs its row, both 55s in this test raised, and 55 taken off
    // the list of unknown kinds further down.
    ASSERT_EQ(sizeof(kind_cases) / sizeof(kind_cases[0]), 55u);
    for (int i = 0; i < 55; i++) {
        const kind_case & c = kind_cases[i];
        // Stops at the first misplaced row; going on would compare later kinds with the wrong
        // texts and hide the cause.
        ASSERT_EQ(c.kind, i);
        // A null `msgs` stands for the empty list. `expected` owns its text because the flag-on
        // runs join two literals of the row, and one operand has to be a std::string for `+` to do
        // that.
        struct {
            const msg_list * msgs;
            bool add_ass;
            std::string expected;
        } runs[] = {
            {&conversation, false, c.text},
            {&conversation, true, std::string(c.text) + c.gen},
            {nullptr, false, c.empty},
            {nullptr, true, std::string(c.empty) + c.gen},
        };
        for (const auto & r : runs) {
            // Starts filled so that a renderer adding to `out` instead of replacing it fails. This
            // holds for empty results too: kind 0 with no messages and the flag off has to clear
            // the string and return 0.
            std::string out = "previous";
            const int32_t n = render(c.kind, r.msgs ? *r.msgs : msg_list{}, r.add_ass, out);
            EXPECT_EQ(out, r.expected) << "kind " << c.kind << (r.msgs ? " conversation" : " empty")
                                       << (r.add_ass ? " add_ass" : "");
            // The length is in bytes, which matters for kinds with non-ASCII markers such as 22
            // and 39. It is held to the hand-written text, not to `out`.
            EXPECT_EQ(n, (int32_t) r.expected.size()) << "kind " << c.kind;
        }
    }
}

// One render with its own messages and flag, for behaviour the shared conversation can't show:
// unknown roles, a reply in first place, two user messages in a row, a late system message. Here
// `expected` is the whole output, including whatever the flag appends.
struct edge_case {
    int kind;
    // A role may be any text, even an empty one: kind 17 turns `tool` into `GPT4 Correct Tool:`
    // and the empty role into `GPT4 Correct :`, with the blank left before the colon.
    msg_list msgs;
    bool add_ass;
    const char * expected;
};

// Kinds 1 to 4 remember whether a turn is open. In kind 1, users U and V give `[INST] U [/INST]V
// [/INST]`: no reply closed the turn, so the second message gets no new `[INST]`. In kind 2 a
// leading reply A still follows the opening `[INST] `, then its end marker closes the turn and U
// opens a fresh one. In kind 4 the role `tool` is treated like a reply.
TEST(ChatTemplateRender, EdgeCases) {
    // For kind 15, system texts are trimmed one by one and joined without a separator, so ` A `
    // and `B` become `AB`, set before the next fitting turn with an empty line between. A reply in
    // between doesn't use them up: S still reaches the later user. If no such turn follows they
    // are not written, and a lone system message gives an empty text and length 0.
    const edge_case cases[] = {
        {0, {{"user", "hi"}}, true, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
        // rule A: the turn stays open over system and user messages, a reply closes it
        {1, {{"user", "hi"}}, false, "[INST] hi [/INST]"},
        {2,
         {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}},
         false,
         "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>[INST] V [/INST]"},
        {3,
         {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}},
         true,
         "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s><s>[INST] V [/INST]"},
        {1, {{"user", "U"}, {"user", "V"}}, false, "[INST] U [/INST]V [/INST]"},
        {2, {{"assistant", "A"}, {"user", "U"}}, false, "[INST] A</s>[INST] U [/INST]"},
        {4, {{"tool", " T "}, {"user", " U "}}, false, "[INST] T</s>[INST] U [/INST]"},
        // rule B
        {5, {{"user", "U"}, {"assistant", "A"}}, false, " [INST] U [/INST] A</s>"},
        {7, {{"user", "U"}}, false, "[INST]U[/INST]"},
        {6, {{"user", " U "}, {"assistant", " A "}}, false, "[INST]  U [/INST] A</s>"},
        {5, {{"assistant", "A"}}, false, " [INST]  A</s>"},
        {7, {{"user", " U "}, {"tool", " T "}}, false, "[INST] U [/INST] T </s>"},
        // rule C: system texts wait for the next turn that is not the model's
        {15, {{"system", "S"}, {"user", "U"}}, false, "<start_of_turn>user\nS\n\nU<end_of_turn>\n"},
        {15, {{"system", "S"}}, false, ""},
        {15, {{"system", "S"}}, true, "<start_of_turn>model\n"},
        {15, {{"system", " A "}, {"system", "B"}, {"user", "U"}}, false, "<start_of_turn>user\nAB\n\nU<end_of_turn>\n"},
        {15,
         {{"system", "S"}, {"assistant", "A"}, {"user", "U"}},
         false,
         "<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>user\nS\n\nU<end_of_turn>\n"},
        {15, {{"system", "S"}, {"model", "M"}}, false, "<start_of_turn>model\nM<end_of_turn>\n"},
        // rule D
        {16, {{"system", " S "}, {"user", "U"}}, false, "Human:  S \n\nU\n\nAssistant: </s>"},
        {16, {{"system", "S"}, {"assistant", "A"}}, false, "A</s>"},
        {16,
         {{"system", "S"}, {"system", "T"}, {"user", "U"}, {"user", "V"}},
         false,
         "Human: ST\n\nU\n\nAssistant: </s>Human: V\n\nAssistant: </s>"},
        // rule E: only a leading system message is written
        {37,
         {{"user", "U"}, {"system", "S"}, {"tool", "T"}},
         false,
         "<s>user<|role_sep|>U<|message_sep|>available functions<|role_sep|>[]<|message_sep|>"},
        {37, {{"system", "S"}}, true, "<s>S<|message_sep|>assistant<|role_sep|>"},
        // roles are compared case-sensitively; unknown roles are dropped or generic as each kind says
        {0, {{"System", "S"}}, false, "<|im_start|>System\nS<|im_end|>\n"},
        {18, {{"System", "S"}, {"user", "U"}}, false, "USER: U\n"},
        {15, {{"System", "S"}}, false, "<start_of_turn>System\nS<end_of_turn>\n"},
        {24, {{"User", "U"}, {"tool", "T"}}, false, ""},
        {20, {{"tool", "T"}, {"user", "U"}}, false, "### Instruction:\nU\n"},
        {30, {{"tool", " T "}}, false, ""},
        {31, {{"tool", " T "}}, false, "[|tool|]T[|endofturn|]\n"},
        {32, {{"tool", " T "}, {"function", "F"}}, false, "<|tool|>\nT<|endofturn|>\n"},
        {17, {{"tool", "T"}, {"", "E"}}, false, "GPT4 Correct Tool: T<|end_of_turn|>GPT4 Correct : E<|end_of_turn|>"},
        {40,
         {{"tool", "T"}, {"User", "U"}, {"System", "S"}},
         false,
         "<role>TOOL</role>T<role>USER</role>U<role>SYSTEM</role>S"},
        {44, {{"tool", "T"}}, false, "<|im_start|>Assistant: T<end_of_utterance>\n"},
        {45, {{"tool", "T"}}, false, "<|response|>T<|endofresponse|>"},
        {46, {{"tool", "T"}}, false, "<|startoftext|>T<|extra_0|>"},
        {48, {{"user", "U"}, {"system", "S"}, {"tool", "T"}}, false, "<｜hy_User｜>U<｜hy_Assistant｜>"},
        {49, {{"user", "U"}, {"system", "S"}}, false, "<｜hy_begin▁of▁sentence｜>U<｜hy_User｜>"},
        {50, {{"tool", "T"}, {"other", "X"}}, false, "<|im_system|>tool<|im_middle|>T<|im_end|>X<|im_end|>"},
        {53,
         {{"tool", "T"}, {"function", "F"}, {"other", "X"}},
         false,
         "[unused9]系统：[unused10][unused9]工具：T[unused10][unused9]方法：F[unused10]"},
        {39, {{"system", "S"}, {"tool", "T"}}, true, " Ассистент:[SEP]"},
        {47, {{"tool", "T"}}, false, "<|start|>tool<|message|>T<|end|>"},
        {34,
         {{"assistant_tool_call", "C"}},
         false,
         "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>C<|end_of_text|>\n"},
        {35,
         {{"assistant_tool_call", "C"}},
         false,
         "<|start_of_role|>assistant<|end_of_role|><|tool_call|>C<|end_of_text|>\n"},
        {36, {{"tool", "C"}}, false, "<|start_of_role|>tool<|end_of_role|>C<|end_of_text|>\n"},
        {51, {{"tool", " T "}}, false, "<seed:bos>tool\n T <seed:eos>"},
        {52, {{"tool", "T"}}, true, "Assistant:"},
        {29, {{"tool", " T "}}, false, "T"},
        {23, {{"anything", "A"}, {"user", "U"}}, true, "AU"},
        // rwkv-world opens the assistant's turn after a final user message, add_ass or not
        {33, {{"user", " U "}}, false, "User: U\n\nAssistant:"},
        {33, {{"user", "U"}}, true, "User: U\n\nAssistant:"},
        {33, {{"user", "U"}, {"assistant", "A"}}, true, "User: U\n\nAssistant: A\n\n"},
        {33, {{"user", "U"}, {"tool", "T"}}, false, "User: U\n\n"},
        // preambles that depend on the first message
        {42,
         {{"user", "U"}},
         false,
         "<role>SYSTEM</role>detailed thinking off<|role_end|><role>HUMAN</role>U<|role_end|>"},
        {53, {{"user", "U"}}, true, "[unused9]系统：[unused10][unused9]用户：U[unused10][unused9]助手："},
        {53, {{"system", "S"}}, false, "[unused9]系统：S[unused10]"},
        {14, {{"user", "U"}}, true, "user\nU</s>\n<s>assistant\n"},
    };
    for (const auto & c : cases) {
        std::string out;
        const int32_t n = render(c.kind, c.msgs, c.add_ass, out);
        EXPECT_EQ(out, c.expected) << "kind " << c.kind;
        // Compared with `out` and not with `expected`: the length has to fit what was written even
        // in a row whose text is wrong.
        EXPECT_EQ(n, (int32_t) out.size()) << "kind " << c.kind;
    }
}

// Hand-counted numbers rule out a length in characters. The output of kind 22 for U has 22
// characters but 30 bytes, as its four wide bars take two extra bytes each.
TEST(ChatTemplateRender, LengthsCountBytes) {
    // U+FF5C and U+2581 are three bytes each.
    struct {
        int kind;
        msg_list msgs;
        int32_t bytes;
    } cases[] = {
        {22, {{"user", "U"}}, 30},        // "<｜User｜>" 12 + "U" + "<｜Assistant｜>" 17
        {21, {{"assistant", "A"}}, 49},   // "Assistant: A" 12 + "<｜end▁of▁sentence｜>" 27 + "Assistant:" 10
        {49, {}, 32},                     // "<｜hy_begin▁of▁sentence｜>"
    };
    for (const auto & c : cases) {
        std::string out;
        EXPECT_EQ(render(c.kind, c.msgs, true, out), c.bytes) << "kind " << c.kind;
        // Holding both the return value and the string to a fixed number exposes an error common
        // to the two, which comparing them with each other would let through.
        EXPECT_EQ(out.size(), (size_t) c.bytes);
    }
}

// The result for an unknown kind is -1 and not 0, because 0 is a valid length: kind 0 renders an
// empty list with the flag off as an empty text. Callers have to test for a negative value.
TEST(ChatTemplateRender, KindsOutsideTheFormatsRenderNothing) {
    // 55 and 56 come right after the last format, 54, while -1 lies just below the first and 1000
    // far above.
    for (int kind : {55, 56, -1, 1000}) {
        // A known kind replaces earlier text, whereas an unknown one has to leave it alone, so the
        // kind must be rejected before `out` is cleared or written.
        std::string out = "kept";
        EXPECT_EQ(render(kind, conversation, true, out), -1) << kind;
        EXPECT_EQ(out, "kept") << kind;
    }
}

// The set is the six characters of the second row: space, tab, line feed, vertical tab, form feed
// and carriage return. Blanks around U+3000 go, but its own three bytes stay, as none of them is
// in the set. The bytes 0x85 and 0x1C stay too, though some other definitions of white space
// include them. Blanks inside the text, as in `x y`, are kept.
TEST(ChatTemplateRender, TrimTakesOnlyCLocaleWhiteSpace) {
    struct {
        // The x after an escape is no hex digit and so ends it; a letter from a to f would be read
        // as part of the escape.
        const char * in;
        const char * out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {" \t\n\v\f\rx y\r\f\v\n\t ", "x y"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},                   // U+00A0 stays
        {"\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x\xE3\x80\x80"},   // U+3000 stays
        {"\x85x\x1c", "\x85x\x1c"},
        {" \xE3\x80\x80 ", "\xE3\x80\x80"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tarn_chat_trim(c.in), c.out) << c.in;
    }
}

}   // namespace
