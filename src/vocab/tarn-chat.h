// Built-in chat formats of the model library: their kinds and names, detection of the kind a
// name or a template's source text stands for, and rendering of a conversation with a kind.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Built-in chat formats; value 45 is only ever detected from a template text, never named, and
// LLM_CHAT_TEMPLATE_UNKNOWN means that no built-in format applies.
enum tarn_chat_template : int32_t {
    LLM_CHAT_TEMPLATE_CHATML,              // 0
    LLM_CHAT_TEMPLATE_TARN2,               // 1
    LLM_CHAT_TEMPLATE_TARN2_SYS,           // 2
    LLM_CHAT_TEMPLATE_TARN2_SYS_BOS,       // 3
    LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP,     // 4
    LLM_CHAT_TEMPLATE_MISTRAL_V1,          // 5
    LLM_CHAT_TEMPLATE_MISTRAL_V3,          // 6
    LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN,   // 7
    LLM_CHAT_TEMPLATE_MISTRAL_V7,          // 8
    LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN,   // 9
    LLM_CHAT_TEMPLATE_PHI3,                // 10
    LLM_CHAT_TEMPLATE_PHI4,                // 11
    LLM_CHAT_TEMPLATE_FALCON3,             // 12
    LLM_CHAT_TEMPLATE_ZEPHYR,              // 13
    LLM_CHAT_TEMPLATE_MONARCH,             // 14
    LLM_CHAT_TEMPLATE_GEMMA,               // 15
    LLM_CHAT_TEMPLATE_ORION,               // 16
    LLM_CHAT_TEMPLATE_OPENCHAT,            // 17
    LLM_CHAT_TEMPLATE_VICUNA,              // 18
    LLM_CHAT_TEMPLATE_VICUNA_ORCA,         // 19
    LLM_CHAT_TEMPLATE_DEEPSEEK,            // 20
    LLM_CHAT_TEMPLATE_DEEPSEEK2,           // 21
    LLM_CHAT_TEMPLATE_DEEPSEEK3,           // 22
    LLM_CHAT_TEMPLATE_DEEPSEEK_OCR,        // 23
    LLM_CHAT_TEMPLATE_COMMAND_R,           // 24
    LLM_CHAT_TEMPLATE_TARN3,               // 25
    LLM_CHAT_TEMPLATE_CHATGLM3,            // 26
    LLM_CHAT_TEMPLATE_CHATGLM4,            // 27
    LLM_CHAT_TEMPLATE_GLMEDGE,             // 28
    LLM_CHAT_TEMPLATE_MINICPM,             // 29
    LLM_CHAT_TEMPLATE_EXAONE3,             // 30
    LLM_CHAT_TEMPLATE_EXAONE4,             // 31
    LLM_CHAT_TEMPLATE_EXAONE_MOE,          // 32
    LLM_CHAT_TEMPLATE_RWKV_WORLD,          // 33
    LLM_CHAT_TEMPLATE_GRANITE,             // 34
    LLM_CHAT_TEMPLATE_GRANITE_4_0,         // 35
    LLM_CHAT_TEMPLATE_GRANITE_4_1,         // 36
    LLM_CHAT_TEMPLATE_GIGACHAT,            // 37
    LLM_CHAT_TEMPLATE_MEGREZ,              // 38
    LLM_CHAT_TEMPLATE_YANDEX,              // 39
    LLM_CHAT_TEMPLATE_BAILING,             // 40
    LLM_CHAT_TEMPLATE_BAILING_THINK,       // 41
    LLM_CHAT_TEMPLATE_BAILING2,            // 42
    LLM_CHAT_TEMPLATE_TARN4,               // 43
    LLM_CHAT_TEMPLATE_SMOLVLM,             // 44
    LLM_CHAT_TEMPLATE_UNNAMED,             // 45
    LLM_CHAT_TEMPLATE_HUNYUAN_MOE,         // 46
    LLM_CHAT_TEMPLATE_GPT_OSS,             // 47
    LLM_CHAT_TEMPLATE_HUNYUAN_DENSE,       // 48
    LLM_CHAT_TEMPLATE_HUNYUAN_VL,          // 49
    LLM_CHAT_TEMPLATE_KIMI_K2,             // 50
    LLM_CHAT_TEMPLATE_SEED_OSS,            // 51
    LLM_CHAT_TEMPLATE_GROK_2,              // 52
    LLM_CHAT_TEMPLATE_PANGU_EMBEDDED,      // 53
    LLM_CHAT_TEMPLATE_SOLAR_OPEN,          // 54
    LLM_CHAT_TEMPLATE_UNKNOWN,             // 55
};

using tarn_chat_template_kind = tarn_chat_template;

// Name to format, ordered by the bytes of the names; built before main, read-only afterwards.
extern const std::map<std::string, tarn_chat_template> tarn_chat_templates;
// The same table under its other name.
extern const std::map<std::string, tarn_chat_template> & tarn_chat_template_names;

// The kind a built-in name or a template's source text stands for; LLM_CHAT_TEMPLATE_UNKNOWN when
// nothing matches.
tarn_chat_template tarn_chat_detect_template(const std::string & tmpl);

// Renders the messages with a kind from 0 to 54 into `out` (replacing its content) and returns the
// text's length in bytes; any other value returns -1 and leaves `out` as it was.
int32_t tarn_chat_apply_builtin(tarn_chat_template kind, const std::vector<const tarn_chat_message *> & chat,
                                std::string & out, bool add_ass);

// The text without its leading and trailing "C"-locale white-space bytes.
std::string tarn_chat_trim(const std::string & text);
