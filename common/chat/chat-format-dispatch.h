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

// Every specialized format, one line each, in the order the chain tests them:
// X(enum name, test name, label of the log line, handler). The enum, the labels, the handlers,
// the chain and the declarations below all come from this list. A format's test
// `common_chat_template_is_<test name>` and its handler live in its chat-format-*.cpp. Each test
// looks at the source alone; where several hold, the earlier line wins.
#define COMMON_CHAT_SPECIALIZED_FORMATS(X)                                                                \
    X(MINISTRAL_3, ministral_3, "Ministral/Magistral Large 3", common_chat_params_init_ministral_large_3) \
    X(LLM_JP_HARMONY, llm_jp_harmony, "LLM-jp Harmony v1", common_chat_params_init_llm_jp_harmony_v1)     \
    X(HARMONY_XML, harmony_xml, "Harmony XML", common_chat_params_init_harmony_xml)                       \
    X(GPT_OSS, gpt_oss, "GPT-OSS", common_chat_params_init_gpt_oss)                                       \
    X(MUSE_SPARK, muse_spark, "Muse Spark", common_chat_params_init_muse_spark)                           \
    X(MUSE_GLIMMER, muse_glimmer, "Muse Glimmer", common_chat_params_init_muse_glimmer)                   \
    X(FUNCTIONARY_V3_2, functionary_v3_2, "Functionary v3.2", common_chat_params_init_functionary_v3_2)   \
    X(KIMI_K2_THINKING, kimi_k2_thinking, "Kimi K2 Thinking", common_chat_params_init_kimi_k2_thinking)   \
    X(KIMI_K3, kimi_k3, "Kimi K3", common_chat_params_init_kimi_k3)                                       \
    X(K2_HORIZON, k2_horizon, "K2 Horizon", common_chat_params_init_k2_horizon)                           \
    X(LING_3, ling_3, "Ling 3.0 (Bailing V3)", common_chat_params_init_ling3)                             \
    X(COHERE2_MOE, cohere2_moe, "Cohere2 MoE", common_chat_params_init_cohere2_moe)                       \
    X(LFM2, lfm2, "LFM2", common_chat_params_init_lfm2_with_tool_list)                                    \
    X(LFM2_5, lfm2_5, "LFM2.5", common_chat_params_init_lfm2_5)                                           \
    X(GIGACHAT_V3, gigachat_v3, "GigaChatV3", common_chat_params_init_gigachat_v3)                        \
    X(MINIMAX_M3, minimax_m3, "MiniMax-M3", common_chat_params_init_minimax_m3)                           \
    X(DEEPSEEK_V3_2, deepseek_v3_2, "DeepSeek V3.2/V4/V4.1", common_chat_params_init_deepseek_v3_2)       \
    X(GEMMA4, gemma4, "Gemma4", common_chat_params_init_gemma4)                                           \
    X(MINICPM5, minicpm5, "MiniCPM5", common_chat_params_init_minicpm5)                                   \
    X(TRANSLATE_GEMMA, translate_gemma, "TranslateGemma", common_chat_params_init_translate_gemma)        \
    X(QWEN3_CODER, qwen3_coder, "Qwen3-Coder", common_chat_params_init_qwen3_coder)                       \
    X(INKLING, inkling, "Inkling", common_chat_params_init_inkling)

// The specialized formats in the order the chain tests them.
#define COMMON_CHAT_SPECIALIZED_ENUM_ENTRY(id, test, label, handler) COMMON_CHAT_SPECIALIZED_##id,
enum common_chat_specialized_format : int32_t {
    COMMON_CHAT_SPECIALIZED_NONE = 0,
    COMMON_CHAT_SPECIALIZED_FORMATS(COMMON_CHAT_SPECIALIZED_ENUM_ENTRY)   // one per line of the list
    COMMON_CHAT_SPECIALIZED_COUNT,
};
#undef COMMON_CHAT_SPECIALIZED_ENUM_ENTRY

// Each format's test and handler.
#define COMMON_CHAT_SPECIALIZED_DECLARE(id, test, label, handler)    \
    bool common_chat_template_is_##test(const std::string & source); \
    common_chat_params handler(const common_chat_template & tmpl, const common_chat_render_params & params);
COMMON_CHAT_SPECIALIZED_FORMATS(COMMON_CHAT_SPECIALIZED_DECLARE)
#undef COMMON_CHAT_SPECIALIZED_DECLARE

// The label of the log line ("GPT-OSS", "LFM2.5", ...); "" for none or an unknown value.
const char * common_chat_specialized_format_label(common_chat_specialized_format format);

// The first test of the chain that holds, or none. Logs nothing.
common_chat_specialized_format common_chat_detect_specialized_format(const std::string & source);

// The handler that serves a format (every format of the list has one); null for none.
common_chat_format_handler common_chat_specialized_handler(common_chat_specialized_format format);

// The chain with its debug line ("Using specialized template: <label>\n"); null when no test holds.
common_chat_format_handler common_chat_detect_format_handler(const std::string & source);
