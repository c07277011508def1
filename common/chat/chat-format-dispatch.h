// Choice of a specialized output format for a chat template: an ordered chain of substring tests
// on the template's normalized source; the first that holds picks the format's handler. A
// template no test claims is analysed instead.
#pragma once

#include "chat-params.h"

#include <cstdint>
#include <string>

struct common_chat_template;

using common_chat_format_handler = common_chat_params (*)(const common_chat_template & tmpl,
                                                          const common_chat_render_params & params);

// The specialized formats in the order the chain tests them.
enum common_chat_specialized_format : int32_t {
    COMMON_CHAT_SPECIALIZED_NONE = 0,
    COMMON_CHAT_SPECIALIZED_MINISTRAL_3,
    COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY,
    COMMON_CHAT_SPECIALIZED_HARMONY_XML,
    COMMON_CHAT_SPECIALIZED_GPT_OSS,
    COMMON_CHAT_SPECIALIZED_MUSE_SPARK,
    COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER,
    COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2,
    COMMON_CHAT_SPECIALIZED_KIMI_K2_THINKING,
    COMMON_CHAT_SPECIALIZED_KIMI_K3,
    COMMON_CHAT_SPECIALIZED_K2_HORIZON,
    COMMON_CHAT_SPECIALIZED_LING_3,
    COMMON_CHAT_SPECIALIZED_COHERE2_MOE,
    COMMON_CHAT_SPECIALIZED_LFM2,
    COMMON_CHAT_SPECIALIZED_LFM2_5,
    COMMON_CHAT_SPECIALIZED_GIGACHAT_V3,
    COMMON_CHAT_SPECIALIZED_MINIMAX_M3,
    COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2,
    COMMON_CHAT_SPECIALIZED_GEMMA4,
    COMMON_CHAT_SPECIALIZED_MINICPM5,
    COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA,
    COMMON_CHAT_SPECIALIZED_QWEN3_CODER,
    COMMON_CHAT_SPECIALIZED_INKLING,
    COMMON_CHAT_SPECIALIZED_COUNT,
};

// The label of the log line ("GPT-OSS", "LFM2.5", ...); "" for none or an unknown value.
const char * common_chat_specialized_format_label(common_chat_specialized_format format);

// The first test of the chain that holds, or none. Logs nothing.
common_chat_specialized_format common_chat_detect_specialized_format(const std::string & source);

// The handler that serves a format; null for none. A format whose handler is not part of the
// library yet has a handler that throws std::runtime_error naming the format.
common_chat_format_handler common_chat_specialized_handler(common_chat_specialized_format format);

// The chain with its debug line ("Using specialized template: <label>\n"); null when no test holds.
common_chat_format_handler common_chat_detect_format_handler(const std::string & source);

bool common_chat_template_is_lfm2(const std::string & source);
bool common_chat_template_is_inkling(const std::string & source);
