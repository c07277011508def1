#include "chat-format-dispatch.h"

#include "chat-handlers.h"
#include "base/log.h"

#include <stdexcept>

namespace {

bool has(const std::string & source, const char * text) { return source.find(text) != std::string::npos; }

const char * const labels[COMMON_CHAT_SPECIALIZED_COUNT] = {
    "",
    "Ministral/Magistral Large 3",
    "LLM-jp Harmony v1",
    "Harmony XML",
    "GPT-OSS",
    "Muse Spark",
    "Muse Glimmer",
    "Functionary v3.2",
    "Kimi K2 Thinking",
    "Kimi K3",
    "K2 Horizon",
    "Ling 3.0 (Bailing V3)",
    "Cohere2 MoE",
    "LFM2",
    "LFM2.5",
    "GigaChatV3",
    "MiniMax-M3",
    "DeepSeek V3.2/V4/V4.1",
    "Gemma4",
    "MiniCPM5",
    "TranslateGemma",
    "Qwen3-Coder",
    "Inkling",
};

// Slot of a format whose handler is not in the library yet: applying the template reports it.
template <int K>
common_chat_params handler_not_available(const common_chat_template &, const common_chat_render_params &) {
    throw std::runtime_error(std::string("chat format handler not available: ") + labels[K]);
}

// LFM2 preserves its tool-list markers, LFM2.5 does not.
template <bool TOOL_LIST_TOKENS>
common_chat_params lfm2_handler(const common_chat_template & tmpl, const common_chat_render_params & params) {
    return common_chat_params_init_lfm2(tmpl, params, TOOL_LIST_TOKENS);
}

const common_chat_format_handler handlers[COMMON_CHAT_SPECIALIZED_COUNT] = {
    nullptr,
    common_chat_params_init_ministral_large_3,
    common_chat_params_init_llm_jp_harmony_v1,
    common_chat_params_init_harmony_xml,
    common_chat_params_init_gpt_oss,
    common_chat_params_init_muse_spark,
    common_chat_params_init_muse_glimmer,
    common_chat_params_init_functionary_v3_2,
    common_chat_params_init_kimi_k2_thinking,
    common_chat_params_init_kimi_k3,
    common_chat_params_init_k2_horizon,
    common_chat_params_init_ling3,
    common_chat_params_init_cohere2_moe,
    lfm2_handler<true>,
    lfm2_handler<false>,
    common_chat_params_init_gigachat_v3,
    common_chat_params_init_minimax_m3,
    common_chat_params_init_deepseek_v3_2,
    common_chat_params_init_gemma4,
    common_chat_params_init_minicpm5,
    common_chat_params_init_translate_gemma,
    common_chat_params_init_qwen3_coder,
    common_chat_params_init_inkling,
};

}   // namespace

bool common_chat_template_is_lfm2(const std::string & source) {
    return has(source, "<|tool_list_start|>") && has(source, "<|tool_list_end|>");
}

bool common_chat_template_is_inkling(const std::string & source) {
    return has(source, "<|message_user|>") && has(source, "<|content_image|>");
}

const char * common_chat_specialized_format_label(common_chat_specialized_format format) {
    if (format <= COMMON_CHAT_SPECIALIZED_NONE || format >= COMMON_CHAT_SPECIALIZED_COUNT) {
        return "";
    }
    return labels[format];
}

common_chat_specialized_format common_chat_detect_specialized_format(const std::string & s) {
    if (has(s, "[SYSTEM_PROMPT]") && has(s, "[TOOL_CALLS]") && has(s, "[ARGS]") && !has(s, "[CALL_ID]")) {
        return COMMON_CHAT_SPECIALIZED_MINISTRAL_3;
    }
    if (has(s, "chat_format=llm-jp-harmony-v1")) {
        return COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY;
    }
    if (has(s, "<|channel|>") && has(s, "<|constrain|>xml") && has(s, "rfl:parameter")) {
        return COMMON_CHAT_SPECIALIZED_HARMONY_XML;
    }
    if (has(s, "<|channel|>")) {
        return COMMON_CHAT_SPECIALIZED_GPT_OSS;
    }
    if (has(s, "to=commentary") && has(s, "<|eom|>")) {
        return COMMON_CHAT_SPECIALIZED_MUSE_SPARK;
    }
    if (has(s, "<atem:function_calls>") && has(s, "<|eom|>")) {
        return COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER;
    }
    if (has(s, ">>>all") && has(s, ">>>${recipient}")) {
        return COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2;
    }
    if (has(s, "<|tool_calls_section_begin|>") && has(s, "<|tool_call_begin|>")) {
        return COMMON_CHAT_SPECIALIZED_KIMI_K2_THINKING;
    }
    if (has(s, "<|open|>") && has(s, "<|close|>") && has(s, "<|end_of_msg|>")) {
        return COMMON_CHAT_SPECIALIZED_KIMI_K3;
    }
    if (has(s, "<|ifm|im_start|>") && has(s, "<ifm|tool_calls>")) {
        return COMMON_CHAT_SPECIALIZED_K2_HORIZON;
    }
    if (has(s, "<role>ASSISTANT</role>") && has(s, "<arg_key>")) {
        return COMMON_CHAT_SPECIALIZED_LING_3;
    }
    if (has(s, "<|START_TEXT|>") && has(s, "<|START_ACTION|>")) {
        return COMMON_CHAT_SPECIALIZED_COHERE2_MOE;
    }
    if (common_chat_template_is_lfm2(s)) {
        return COMMON_CHAT_SPECIALIZED_LFM2;
    }
    if (has(s, "List of tools: [") && !has(s, "<|tool_list_start|>")) {
        return COMMON_CHAT_SPECIALIZED_LFM2_5;
    }
    if (has(s, "<|role_sep|>") && has(s, "<|message_sep|>") && !has(s, "<|function_call|>")) {
        return COMMON_CHAT_SPECIALIZED_GIGACHAT_V3;
    }
    if (has(s, "]<]minimax[>[") && has(s, "<tool_call>") && has(s, "<invoke name=")) {
        return COMMON_CHAT_SPECIALIZED_MINIMAX_M3;
    }
    if ((has(s, "dsml_token") && has(s, "DSML") && (has(s, "function_calls") || has(s, "tool_calls"))) ||
        has(s, "\xef\xbd\x9c"
               "DSML"
               "\xef\xbd\x9c"
               " calls>")) {
        return COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2;
    }
    if (has(s, "'<|tool_call>call:'")) {
        return COMMON_CHAT_SPECIALIZED_GEMMA4;
    }
    if (has(s, "Tool usage guidelines:") && has(s, "<function name=\"") && has(s, "<param name=\"")) {
        return COMMON_CHAT_SPECIALIZED_MINICPM5;
    }
    if (has(s, "[source_lang_code]") && has(s, "[target_lang_code]")) {
        return COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA;
    }
    if (has(s, "<tool_call>") && has(s, "<function=") && has(s, "<parameter=") &&
        !has(s, "'<tool_call><function=' ~ tool_call.name ~ '>'")) {
        return COMMON_CHAT_SPECIALIZED_QWEN3_CODER;
    }
    if (common_chat_template_is_inkling(s)) {
        return COMMON_CHAT_SPECIALIZED_INKLING;
    }
    return COMMON_CHAT_SPECIALIZED_NONE;
}

common_chat_format_handler common_chat_specialized_handler(common_chat_specialized_format format) {
    if (format <= COMMON_CHAT_SPECIALIZED_NONE || format >= COMMON_CHAT_SPECIALIZED_COUNT) {
        return nullptr;
    }
    return handlers[format];
}

common_chat_format_handler common_chat_detect_format_handler(const std::string & source) {
    const common_chat_specialized_format format = common_chat_detect_specialized_format(source);
    if (format == COMMON_CHAT_SPECIALIZED_NONE) {
        return nullptr;
    }
    if (common_log_threshold() > 4) {
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG, "Using specialized template: %s\n",
                            common_chat_specialized_format_label(format));
    }
    return common_chat_specialized_handler(format);
}
