// Decision models: the settings a decision model's file gives (type, prompt template, answer
// temperatures and score biases, option labels and the special tokens user text must not imitate),
// read once at each model load and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct tarn_model;
struct tarn_vocab;
struct common_chat_template;
struct decision_special_matcher;

// 0: not a decision model; 1 to 16: the types below; 17: a type name no table row has.
using decision_type = int32_t;
enum : decision_type {
    DECISION_TYPE_NONE = 0,
    DECISION_TYPE_OPENJEV = 1,
    DECISION_TYPE_LEV = 2,
    DECISION_TYPE_KEV = 3,
    DECISION_TYPE_NIMBLE = 4,
    DECISION_TYPE_LAYA = 5,
    DECISION_TYPE_CLEF = 6,
    DECISION_TYPE_PPLX_DECIDER = 7,
    DECISION_TYPE_VLLM_DECISION2 = 8,
    DECISION_TYPE_VLLM_D3 = 9,
    DECISION_TYPE_LFM2_D1 = 10,
    DECISION_TYPE_LFM2_D1_OMNI = 11,
    DECISION_TYPE_GRANITE_SWITCH = 12,
    DECISION_TYPE_H2O_LIGHTNING = 13,
    DECISION_TYPE_OCR_JEV = 14,   // openbmb-minicpm-ocr-jev
    DECISION_TYPE_LFM3_D1 = 15,
    DECISION_TYPE_LFM3_D1_OMNI = 16,
    DECISION_TYPE_UNKNOWN = 17,
};

struct decision_model_config {
    decision_type type = DECISION_TYPE_NONE;   // written last by a load, so a failed load leaves 0
    const tarn_vocab * vocab = nullptr;
    std::shared_ptr<const common_chat_template> chat_template;   // the "kairos" template
    std::map<std::string, float> temperatures;                   // "choice", "choice.3_5", ...
    std::map<size_t, std::vector<float>> score_biases;           // level count -> one bias per level
    size_t max_options = 0;
    bool noul_true_first = false;
    bool noul_client_order = false;
    bool sort_choice_options = false;
    bool strict_checks = false;
    bool legend_as_text = false;
    std::vector<int32_t> label_tokens;
    std::vector<std::string> label_texts;     // empty for openjev
    int32_t mark_token = -1;                  // box-end (kev) or mask token (laya, lfm2-d1-omni)
    int32_t sep_token = -1;                   // laya
    std::string mask_text;                    // laya
    size_t max_head_tokens = 0;               // laya
    size_t option_span_cap = 48;              // laya; no key sets it
    std::vector<std::string> special_texts;   // longest first
    std::string special_first_chars;          // distinct first bytes of special_texts, in that order
    // The lookup over special_texts that breaking them walks (built with them, shared by copies).
    std::shared_ptr<const decision_special_matcher> special_matcher;
};

// Fills config from the model's metadata (the keys "<architecture>.decision.*" and the "kairos"
// chat template). A model without a decision type leaves it fresh. Throws std::runtime_error on
// malformed settings; type stays 0 then.
void decision_model_init(decision_model_config & config, const tarn_model * model);

// The metadata value of key as text (cut to 255 bytes); "" when the model has no such key.
std::string decision_meta_text(const tarn_model * model, const std::string & key);

// Takes every token whose attribute bits share a bit with attr_mask and whose text has at least
// min_length bytes as a special text.
void decision_collect_special_texts(decision_model_config & config, uint32_t attr_mask, size_t min_length);
