/*
 * Builds the settings for answering decision questions from a loaded model's metadata, "kairos"
 * template and vocabulary. decision_model_init finds the model type, reads the temperatures and
 * score biases common to all types, and then a switch fills in what differs: label or mark tokens,
 * the option limit and the ordering flags. The helpers write into the config they are given, and
 * those that look up tokens need its vocab set beforehand. A model that lacks something its type
 * requires ends in an exception.
 */
#include "server-decision-config.h"

#include "base/common-tokens.h"
#include "base/common.h"
#include "base/server-log.h"
#include "chat/chat-templates.h"
#include "runtime/decision-types.h"
#include "server-decision-text.h"
#include "tarn.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A text shorter than the prefix compares as unequal, so no length check is needed.
bool starts_with(const std::string & text, const std::string & prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A label must be one token when the text is tokenised as plain text.
bool single_token(const tarn_vocab * vocab, const std::string & text, int32_t & token) {
    const std::vector<tarn_token> toks = common_text_to_tokens(vocab, text, false, false);
    if (toks.size() != 1) {
        // token is left untouched on failure, so callers must go by the return value.
        return false;
    }
    token = toks[0];
    return true;
}

// Calls f(key, value) for every metadata pair whose key and value can be read (the value cut to
// 63 bytes).
template <typename F> void for_each_meta_pair(const tarn_model * model, F f) {
    const int32_t n = tarn_model_meta_count(model);
    for (int32_t i = 0; i < n; i++) {
        char key_buf[256] = {0};
        char val_buf[64] = {0};
        if (tarn_model_meta_key_by_index(model, i, key_buf, sizeof(key_buf)) < 0 ||
            tarn_model_meta_val_str_by_index(model, i, val_buf, sizeof(val_buf)) < 0) {
            continue;
        }
        f(std::string(key_buf), std::string(val_buf));
    }
}

// Temperatures first, then score biases, each over every metadata pair under its key prefix.
void read_answer_settings(decision_model_config & config, const tarn_model * model, const std::string & prefix) {
    // The rest of the key is stored as it stands and is what the answer code looks up: a kind, a
    // kind with its size class, or "image".
    const std::string temp_prefix = prefix + "temperature.";
    for_each_meta_pair(model, [&](const std::string & key, const std::string & value_text) {
        if (!starts_with(key, temp_prefix)) {
            return;
        }
        // Text that is not a number gives 0 here and is therefore refused below.
        const float value = std::strtof(value_text.c_str(), nullptr);
        // also refuses NaN, which is not above 0 either
        if (!(value > 0.0f)) {
            throw std::runtime_error(
                string_format("invalid decision temperature: %s = %s", key.c_str(), value_text.c_str()));
        }
        config.temperatures[key.substr(temp_prefix.size())] = value;
    });
    const std::string bias_prefix = prefix + "score_bias.";
    for_each_meta_pair(model, [&](const std::string & key, const std::string & value_text) {
        if (!starts_with(key, bias_prefix)) {
            return;
        }
        // The key ends in the number of levels and the level: "5.2" sets the bias of level 2 in
        // the list for 5-level questions. Any other number of pieces leaves both values at 0 and
        // fails the range check.
        const std::vector<std::string> pieces = string_split_on(key.substr(bias_prefix.size()), ".");
        unsigned long n_levels = 0;
        unsigned long level = 0;
        if (pieces.size() == 2) {
            n_levels = std::strtoul(pieces[0].c_str(), nullptr, 10);
            level = std::strtoul(pieces[1].c_str(), nullptr, 10);
        }
        if (n_levels < 2 || n_levels > 255 || level >= n_levels) {
            throw std::runtime_error(string_format("invalid decision score bias: %s", key.c_str()));
        }
        std::vector<float> & biases = config.score_biases[(size_t) n_levels];
        // Resizing keeps the biases that earlier pairs set and leaves 0 for levels no pair names,
        // so the pairs may come in any order.
        biases.resize((size_t) n_levels, 0.0f);
        biases[(size_t) level] = std::strtof(value_text.c_str(), nullptr);
    });
}

// "A" to "Z", then "AA" to "ZZ": each that is one token becomes a label, up to 255 labels.
void collect_letter_labels(decision_model_config & config) {
    std::vector<std::string> candidates;
    // The single letters come first, so the two-letter labels are only used after them.
    for (char a = 'A'; a <= 'Z'; a++) {
        candidates.emplace_back(1, a);
    }
    for (char a = 'A'; a <= 'Z'; a++) {
        for (char b = 'A'; b <= 'Z'; b++) {
            candidates.push_back(std::string{a, b});
        }
    }
    for (const std::string & text : candidates) {
        if (config.label_tokens.size() >= 255) {
            break;
        }
        int32_t token = -1;
        if (single_token(config.vocab, text, token)) {
            // Both lists grow together: the same index names a label's token and its text.
            config.label_tokens.push_back(token);
            config.label_texts.push_back(text);
        }
    }
    // The limit follows from the vocabulary: a candidate that is not one token is left out, which
    // lowers the number of options and is not an error.
    config.max_options = config.label_tokens.size();
}

}   // namespace

// A key that cannot be read gives an empty string, the same as an empty value, so callers that
// need the value must check it themselves.
std::string decision_meta_text(const tarn_model * model, const std::string & key) {
    char buf[256] = {0};
    if (tarn_model_meta_val_str(model, key.c_str(), buf, sizeof(buf)) < 0) {
        return std::string();
    }
    return std::string(buf);
}

// One matching bit of attr_mask is enough to select a token, and min_length counts bytes, not
// characters. The collected texts are handed over in one call, in the order of their token ids.
void decision_collect_special_texts(decision_model_config & config, uint32_t attr_mask, size_t min_length) {
    std::vector<std::string> texts;
    const int32_t n = tarn_vocab_n_tokens(config.vocab);
    for (int32_t id = 0; id < n; id++) {
        if (((uint32_t) tarn_vocab_get_attr(config.vocab, id) & attr_mask) == 0) {
            continue;
        }
        const char * text = tarn_vocab_get_text(config.vocab, id);
        if (text != nullptr && std::char_traits<char>::length(text) >= min_length) {
            texts.emplace_back(text);
        }
    }
    decision_set_special_texts(config, std::move(texts));
}

// Resets the caller's record first, so nothing from an earlier model remains. A model without a
// decision type is no error: the function returns and the record keeps its defaults.
void decision_model_init(decision_model_config & config, const tarn_model * model) {
    config = decision_model_config();
    const decision_type t = common_decision_type_of_model(model);
    if (t == DECISION_TYPE_NONE) {
        return;
    }
    // The metadata keys carry the architecture's name: for an architecture "abc" the type is read
    // from "abc.decision.type".
    const std::string prefix = decision_meta_text(model, "general.architecture") + ".decision.";
    const std::string type_name = decision_meta_text(model, prefix + "type");
    // everything below fills a copy, so that a failure leaves the caller's record fresh
    decision_model_config c;
    // Set before anything else, as the label and special text helpers below read the vocabulary
    // from the record.
    c.vocab = tarn_model_get_vocab(model);

    const char * source = tarn_model_chat_template(model, "kairos");
    if (source == nullptr) {
        throw std::runtime_error("decision model has no \"kairos\" template");
    }
    c.chat_template = std::make_shared<const common_chat_template>(source, "", "");

    // Done before the switch, so an invalid temperature or bias stops the load for every type.
    read_answer_settings(c, model, prefix);

    switch (t) {
        case DECISION_TYPE_OPENJEV: {
            // All 52 letters are required here: one that is not a single token throws, whereas
            // collect_letter_labels would skip it and shift the labels after it.
            const char * letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
            for (const char * p = letters; *p != '\0'; p++) {
                int32_t token = -1;
                if (!single_token(c.vocab, std::string(1, *p), token)) {
                    throw std::runtime_error(string_format("decision label '%c' is not a single token", *p));
                }
                c.label_tokens.push_back(token);
            }
            c.max_options = c.label_tokens.size();
            c.noul_true_first = true;
            break;
        }
        case DECISION_TYPE_LEV:
        case DECISION_TYPE_NIMBLE:
        case DECISION_TYPE_PPLX_DECIDER: collect_letter_labels(c); break;
        case DECISION_TYPE_VLLM_D3:
            collect_letter_labels(c);
            c.legend_as_text = true;
            break;
        case DECISION_TYPE_GRANITE_SWITCH:
            collect_letter_labels(c);
            c.noul_true_first = true;
            break;
        case DECISION_TYPE_KEV: {
            const std::vector<tarn_token> toks = common_text_to_tokens(c.vocab, "<|box_end|>", false, true);
            // A vocabulary that does not know this text as one token splits it into several, which
            // is caught here.
            if (toks.size() != 1) {
                throw std::runtime_error("decision model has no <|box_end|> token");
            }
            c.mark_token = toks[0];
            c.max_options = 255;
            break;
        }
        case DECISION_TYPE_LAYA: {
            c.mark_token = tarn_vocab_mask(c.vocab);
            c.sep_token = tarn_vocab_sep(c.vocab);
            // -1 means that the vocabulary has no such token.
            if (c.mark_token == -1 || c.sep_token == -1) {
                throw std::runtime_error("decision model has no mask or sep token");
            }
            c.mask_text = common_token_to_text(c.vocab, c.mark_token, true);
            // A missing or non-numeric value converts to 0, so the check below covers both of
            // these and a literal 0.
            c.max_head_tokens =
                (size_t) std::strtoul(decision_meta_text(model, prefix + "max_head_tokens").c_str(), nullptr, 10);
            if (c.max_head_tokens == 0) {
                throw std::runtime_error("decision model has no valid max_head_tokens");
            }
            c.max_options = 255;
            break;
        }
        case DECISION_TYPE_CLEF:
            c.max_options = 255;
            c.noul_true_first = true;
            c.sort_choice_options = true;
            break;
        case DECISION_TYPE_VLLM_DECISION2:
            c.max_options = 255;
            c.noul_client_order = true;
            c.strict_checks = true;
            c.legend_as_text = true;
            break;
        case DECISION_TYPE_LFM2_D1:
            c.max_options = 255;
            c.noul_true_first = true;
            break;
        case DECISION_TYPE_LFM2_D1_OMNI:
            c.mark_token = tarn_vocab_mask(c.vocab);
            if (c.mark_token == -1) {
                throw std::runtime_error("decision model has no mask token");
            }
            c.max_options = 255;
            break;
        case DECISION_TYPE_LFM3_D1:
        case DECISION_TYPE_LFM3_D1_OMNI:
            c.max_options = 255;
            c.noul_true_first = true;
            // The minimum of 2 leaves out control tokens whose text is a single byte.
            decision_collect_special_texts(c, TARN_TOKEN_ATTR_CONTROL, 2);
            break;
        case DECISION_TYPE_H2O_LIGHTNING: {
            // Labels are read by index until the model returns null, and their order is kept in
            // the two label lists.
            for (uint32_t i = 0;; i++) {
                const char * label = tarn_model_cls_label(model, i);
                if (label == nullptr) {
                    break;
                }
                int32_t token = -1;
                bool ok = single_token(c.vocab, label, token);
                // Two labels with the same token could not be told apart by their scores, so each
                // new one is compared with all accepted before it.
                for (const int32_t seen : c.label_tokens) {
                    ok = ok && seen != token;
                }
                if (!ok) {
                    throw std::runtime_error(
                        string_format("decision label \"%s\" is not a single distinct token", label));
                }
                c.label_tokens.push_back(token);
                c.label_texts.emplace_back(label);
            }
            if (c.label_tokens.empty()) {
                throw std::runtime_error("decision model has no labels");
            }
            c.max_options = c.label_tokens.size();
            c.noul_true_first = true;
            // Wider than for the LFM3 types: user-defined tokens count too, and so do texts of one
            // byte.
            decision_collect_special_texts(c, TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_USER_DEFINED, 1);
            break;
        }
        case DECISION_TYPE_OCR_JEV: {
            const uint32_t n_cls = tarn_model_n_cls_out(model);
            const int32_t n_out = (int32_t) tarn_model_n_embd_out(model);
            // Both the label count and the output width must be 2, which is also why this type
            // takes no more than 2 options.
            if (n_cls != 2 || n_out != 2) {
                throw std::runtime_error(string_format("decision model must have 2 classifier labels and output "
                                                       "one score per class, got %u labels and %d scores",
                                                       n_cls, n_out));
            }
            c.max_options = 2;
            c.sort_choice_options = true;
            break;
        }
        default: throw std::runtime_error("unsupported decision model type: " + type_name);
    }

    // Reached only when the whole setup succeeded, so a type other than DECISION_TYPE_NONE in the
    // caller's record means that the rest of it is filled in.
    c.type = t;
    config = std::move(c);
    SRV_LOG_AS(LOG_INF, "init", "decision model type: %s\n", type_name.c_str());
}
