/*
 * Ties the names of the built-in chat templates to their enum values and lists those names for
 * callers that use plain C strings. The table is constant, and the listing function hands out
 * pointers into its keys instead of copies.
 */
#include "tarn-chat-names.h"
#include "tarn.h"

// Being a std::map, the table is walked in byte order of the keys, not in the order written here,
// so new entries can go anywhere. Keys must match exactly, including the underscore in "seed_oss".
// A repeated key would be dropped silently, the first one staying.
const std::map<std::string, tarn_chat_template> tarn_chat_templates = {
    {"chatml", LLM_CHAT_TEMPLATE_CHATML},
    {"tarn2", LLM_CHAT_TEMPLATE_TARN2},
    {"tarn2-sys", LLM_CHAT_TEMPLATE_TARN2_SYS},
    {"tarn2-sys-bos", LLM_CHAT_TEMPLATE_TARN2_SYS_BOS},
    {"tarn2-sys-strip", LLM_CHAT_TEMPLATE_TARN2_SYS_STRIP},
    {"mistral-v1", LLM_CHAT_TEMPLATE_MISTRAL_V1},
    {"mistral-v3", LLM_CHAT_TEMPLATE_MISTRAL_V3},
    {"mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN},
    {"mistral-v7", LLM_CHAT_TEMPLATE_MISTRAL_V7},
    {"mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN},
    {"phi3", LLM_CHAT_TEMPLATE_PHI3},
    {"phi4", LLM_CHAT_TEMPLATE_PHI4},
    {"falcon3", LLM_CHAT_TEMPLATE_FALCON3},
    {"zephyr", LLM_CHAT_TEMPLATE_ZEPHYR},
    {"monarch", LLM_CHAT_TEMPLATE_MONARCH},
    {"gemma", LLM_CHAT_TEMPLATE_GEMMA},
    {"orion", LLM_CHAT_TEMPLATE_ORION},
    {"openchat", LLM_CHAT_TEMPLATE_OPENCHAT},
    {"vicuna", LLM_CHAT_TEMPLATE_VICUNA},
    {"vicuna-orca", LLM_CHAT_TEMPLATE_VICUNA_ORCA},
    {"deepseek", LLM_CHAT_TEMPLATE_DEEPSEEK},
    {"deepseek2", LLM_CHAT_TEMPLATE_DEEPSEEK2},
    {"deepseek3", LLM_CHAT_TEMPLATE_DEEPSEEK3},
    {"deepseek-ocr", LLM_CHAT_TEMPLATE_DEEPSEEK_OCR},
    {"command-r", LLM_CHAT_TEMPLATE_COMMAND_R},
    {"tarn3", LLM_CHAT_TEMPLATE_TARN3},
    {"chatglm3", LLM_CHAT_TEMPLATE_CHATGLM3},
    {"chatglm4", LLM_CHAT_TEMPLATE_CHATGLM4},
    {"glmedge", LLM_CHAT_TEMPLATE_GLMEDGE},
    {"minicpm", LLM_CHAT_TEMPLATE_MINICPM},
    {"exaone3", LLM_CHAT_TEMPLATE_EXAONE3},
    {"exaone4", LLM_CHAT_TEMPLATE_EXAONE4},
    {"exaone-moe", LLM_CHAT_TEMPLATE_EXAONE_MOE},
    {"rwkv-world", LLM_CHAT_TEMPLATE_RWKV_WORLD},
    {"granite", LLM_CHAT_TEMPLATE_GRANITE},
    {"granite-4.0", LLM_CHAT_TEMPLATE_GRANITE_4_0},
    {"granite-4.1", LLM_CHAT_TEMPLATE_GRANITE_4_1},
    {"gigachat", LLM_CHAT_TEMPLATE_GIGACHAT},
    {"megrez", LLM_CHAT_TEMPLATE_MEGREZ},
    {"yandex", LLM_CHAT_TEMPLATE_YANDEX},
    {"bailing", LLM_CHAT_TEMPLATE_BAILING},
    {"bailing-think", LLM_CHAT_TEMPLATE_BAILING_THINK},
    {"bailing2", LLM_CHAT_TEMPLATE_BAILING2},
    {"tarn4", LLM_CHAT_TEMPLATE_TARN4},
    {"smolvlm", LLM_CHAT_TEMPLATE_SMOLVLM},
    {"hunyuan-moe", LLM_CHAT_TEMPLATE_HUNYUAN_MOE},
    {"gpt-oss", LLM_CHAT_TEMPLATE_GPT_OSS},
    {"hunyuan-dense", LLM_CHAT_TEMPLATE_HUNYUAN_DENSE},
    {"hunyuan-vl", LLM_CHAT_TEMPLATE_HUNYUAN_VL},
    {"kimi-k2", LLM_CHAT_TEMPLATE_KIMI_K2},
    {"seed_oss", LLM_CHAT_TEMPLATE_SEED_OSS},
    {"grok-2", LLM_CHAT_TEMPLATE_GROK_2},
    {"pangu-embedded", LLM_CHAT_TEMPLATE_PANGU_EMBEDDED},
    {"solar-open", LLM_CHAT_TEMPLATE_SOLAR_OPEN},
};

// Returns the size of the whole table, not the number of names written. A caller can pass len = 0,
// which leaves output untouched, allocate that many pointers and call again. With len = 3 it
// writes "bailing", "bailing-think" and "bailing2".
int32_t tarn_chat_builtin_templates(const char ** output, size_t len) {
    size_t i = 0;
    for (const auto & entry : tarn_chat_templates) {
        if (i >= len) {
            break;
        }
        // The pointer refers to the key inside the constant map, so it stays valid as long as the
        // table exists and must not be freed.
        output[i++] = entry.first.c_str();
    }
    return (int32_t) tarn_chat_templates.size();
}
