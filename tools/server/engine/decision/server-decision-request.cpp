/*
 * Turns a decision request's JSON body into a list of questions with ready-made options. Checks on
 * the whole body come first; then each question passes through its instructions, its type and the
 * option builder for that type, and last through the limits of the model. The first failed check
 * throws, so a caller gets the full list or nothing. How much is accepted depends on config.type
 * and, for the finer checks, on config.strict_checks. No state is kept between calls.
 */
#include "server-decision-request.h"

#include "base/common.h"
#include "base/server-json-value.h"
#include "server-decision-text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Null, numbers and booleans fail, so callers that accept null test for it themselves.
bool is_text_object_or_array(const common_json & v) { return v.is_string() || v.is_object() || v.is_array(); }

// Covers only the value: the "state" key must still be present, and under strict_checks a null
// state is refused later even for these types.
bool state_may_be_null(decision_type t) {
    return t == DECISION_TYPE_VLLM_D3 || t == DECISION_TYPE_LFM2_D1 || t == DECISION_TYPE_LFM2_D1_OMNI ||
           t == DECISION_TYPE_LFM3_D1 || t == DECISION_TYPE_LFM3_D1_OMNI;
}

std::vector<decision_option> choice_options(const decision_model_config & config, const std::string & id,
                                            const common_json & criteria) {
    // Missing criteria reach this point as null and are refused here too.
    if (!criteria.is_object() || criteria.empty()) {
        throw decision_question_error(id, "\"criteria\" must be a non-empty object");
    }
    std::vector<decision_option> options;
    for (auto it = criteria.begin(); it != criteria.end(); ++it) {
        const common_json description = it.value();
        // Without strict_checks, an empty key or a number as description passes into the options
        // unchanged.
        if (config.strict_checks &&
            (it.key().empty() || !(description.is_null() || is_text_object_or_array(description)))) {
            throw decision_question_error(
                id, "option keys must be non-empty, descriptions must be null, text, an object or an array");
        }
        options.push_back({it.key(), description});
    }
    if (config.strict_checks && options.size() < 2) {
        throw decision_question_error(id, "\"criteria\" must have at least 2 options");
    }
    // Keys compare byte by byte, not as numbers: "2", "10", "1" becomes "1", "10", "2". Without
    // this flag the options keep the order of the request.
    if (config.sort_choice_options) {
        std::stable_sort(options.begin(), options.end(),
                         [](const decision_option & a, const decision_option & b) { return a.key < b.key; });
    }
    return options;
}

// Levels have no names of their own, so each key is the position in the array: ["bad", "ok",
// "good"] gives the keys "0", "1" and "2".
std::vector<decision_option> score_options(const decision_model_config & config, const std::string & id,
                                           const common_json & criteria) {
    // This type accepts a single level and has no upper bound here; only config.max_options limits
    // it later. For the others, 2 to 10 levels hold even without strict_checks, which keeps the
    // keys to one digit, "0" to "9".
    if (config.type == DECISION_TYPE_H2O_LIGHTNING) {
        if (!criteria.is_array() || criteria.empty()) {
            throw decision_question_error(id, "\"criteria\" must be a non-empty array");
        }
    } else if (!criteria.is_array() || criteria.size() < 2 || criteria.size() > 10) {
        throw decision_question_error(id, "\"criteria\" must be an array of 2 to 10 levels");
    }
    std::vector<decision_option> options;
    for (size_t i = 0; i < criteria.size(); i++) {
        const common_json level = criteria[i];
        if (config.strict_checks && !is_text_object_or_array(level)) {
            throw decision_question_error(id, "level descriptions must be text, an object or an array");
        }
        options.push_back({std::to_string(i), level});
    }
    return options;
}

// Gives exactly two options whatever the criteria hold; a side without a description gets null.
std::vector<decision_option> noul_options(const decision_model_config & config, const std::string & id,
                                          const common_json & criteria) {
    if (!criteria.is_null() && !criteria.is_object()) {
        throw decision_question_error(id, "\"criteria\" must be an object");
    }
    // Strict mode also refuses a null description and the keys "no" and "yes", so the aliases
    // below only matter when strict_checks is off.
    if (config.strict_checks && criteria.is_object()) {
        for (auto it = criteria.begin(); it != criteria.end(); ++it) {
            if ((it.key() != "false" && it.key() != "true") || !is_text_object_or_array(it.value())) {
                throw decision_question_error(
                    id, "\"criteria\" may only describe \"false\" and \"true\" with text, an object or an array");
            }
        }
    }
    const bool yes_no = config.type == DECISION_TYPE_LFM2_D1_OMNI || config.type == DECISION_TYPE_H2O_LIGHTNING;
    // The main name wins over the alias: {"false": "a", "no": "b"} describes the false option with
    // "a". A main name present with null gives null, and the alias is not tried.
    auto describe = [&](const char * name, const char * alias) -> common_json {
        if (criteria.is_object() && criteria.contains(name)) {
            return criteria.at(name);
        }
        if (yes_no && criteria.is_object() && criteria.contains(alias)) {
            return criteria.at(alias);
        }
        return common_json();
    };
    // The keys stay "false" and "true" even when the text came from "no" or "yes".
    std::vector<decision_option> options = {{"false", describe("false", "no")}, {"true", describe("true", "yes")}};
    // Follows the client's order only when there are two entries and "true" is first. A lone
    // {"true": "x"} has size 1 and leaves false in front.
    const bool client_true_first =
        config.noul_client_order && criteria.is_object() && criteria.size() == 2 && criteria.begin().key() == "true";
    // Both reasons share one swap; two separate swaps would cancel out when both hold.
    if (config.noul_true_first || client_true_first) {
        std::swap(options[0], options[1]);
    }
    return options;
}

// Must run after the type and options are set. It takes the raw criteria as well, because a noul
// question has two options whether or not the client described any.
void check_ocr_question(const decision_question & q, const common_json & criteria) {
    if (!q.instructions.is_null()) {
        throw decision_question_error(q.id,
                                      "\"instructions\" is not used by this model, the task is part of its prompt");
    }
    if (q.type == DECISION_QUESTION_SCORE) {
        throw decision_question_error(q.id, "only choice and noul questions are supported");
    }
    if (q.type == DECISION_QUESTION_NOUL) {
        if (!criteria.is_null()) {
            throw decision_question_error(q.id, "\"criteria\" is not supported for a noul question");
        }
        return;
    }
    // The order counts: {"1": null, "0": null} passes only when sort_choice_options has already
    // put "0" first.
    const bool binary = q.options.size() == 2 && q.options[0].key == "0" && q.options[1].key == "1" &&
                        q.options[0].description.is_null() && q.options[1].description.is_null();
    if (!binary) {
        throw decision_question_error(q.id, "\"criteria\" must be {\"0\": null, \"1\": null}");
    }
}

}   // namespace

const char * decision_question_type_name(decision_question_type type) {
    switch (type) {
        case DECISION_QUESTION_CHOICE: return "choice";
        case DECISION_QUESTION_SCORE: return "score";
        case DECISION_QUESTION_NOUL: return "noul";
    }
    // Reached only by a value outside the enum.
    return "choice";
}

// Returned rather than thrown, so each caller writes its own throw. For id "q1" the text begins
// with "questions.q1: ".
std::invalid_argument decision_question_error(const std::string & id, const std::string & message) {
    return std::invalid_argument("questions." + id + ": " + message);
}

std::vector<decision_question> decision_parse_request(const decision_model_config & config, const common_json & body,
                                                      bool audio_input) {
    const decision_type t = config.type;
    // The tests depend on their order: at() is reached only once the body is known to be an object
    // that holds the key.
    if (!body.is_object() || !body.contains("state") || (body.at("state").is_null() && !state_may_be_null(t))) {
        throw std::invalid_argument("\"state\" must be provided");
    }
    if (config.strict_checks && !is_text_object_or_array(body.at("state"))) {
        throw std::invalid_argument("\"state\" must be text, an object or an array");
    }
    if (!body.contains("questions") || !body.at("questions").is_object() || body.at("questions").empty()) {
        throw std::invalid_argument("\"questions\" must be a non-empty object");
    }
    const common_json & questions = body.at("questions");
    if (t == DECISION_TYPE_OCR_JEV && questions.size() != 1) {
        throw std::invalid_argument("this model answers exactly one question");
    }

    std::vector<decision_question> out;
    for (auto it = questions.begin(); it != questions.end(); ++it) {
        const std::string & id = it.key();
        const common_json value = it.value();
        if (!value.is_object()) {
            throw decision_question_error(id, "must be an object");
        }
        decision_question q;
        q.id = id;
        // An explicit null counts as given and stays null; only an absent key gets the
        // H2O_LIGHTNING default.
        if (value.contains("instructions")) {
            q.instructions = value.at("instructions");
        } else if (t == DECISION_TYPE_H2O_LIGHTNING) {
            q.instructions = common_json("");
        }
        if (q.instructions.is_null() && t != DECISION_TYPE_VLLM_D3 && t != DECISION_TYPE_H2O_LIGHTNING &&
            t != DECISION_TYPE_OCR_JEV) {
            throw decision_question_error(id, "\"instructions\" must be provided");
        }
        // Null instructions that passed the check above still fail here, and so does the empty
        // default, when strict_checks is on.
        if (config.strict_checks && (!is_text_object_or_array(q.instructions) ||
                                     (q.instructions.is_string() && q.instructions.get<std::string>().empty()))) {
            throw decision_question_error(id, "\"instructions\" must be non-empty text, an object or an array");
        }
        // An audio part is an object, so the checks above let it through; it needs both the right
        // type and a projector with an audio encoder.
        if (is_input_audio_part(q.instructions) && !(t == DECISION_TYPE_LFM3_D1_OMNI && audio_input)) {
            throw decision_question_error(id,
                                          "spoken instructions are only supported by lfm3-d1-omni with audio input");
        }
        const std::string type_text =
            json_value_or_default(value, "type", std::string(t == DECISION_TYPE_H2O_LIGHTNING ? "choice" : ""));
        // Missing and null criteria become the same null value. The choice and score builders
        // refuse it, the noul builder accepts it.
        const common_json criteria = value.contains("criteria") ? common_json(value.at("criteria")) : common_json();
        if (type_text == "choice") {
            q.type = DECISION_QUESTION_CHOICE;
            q.options = choice_options(config, id, criteria);
        } else if (type_text == "score") {
            q.type = DECISION_QUESTION_SCORE;
            q.options = score_options(config, id, criteria);
        } else if (type_text == "noul") {
            q.type = DECISION_QUESTION_NOUL;
            q.options = noul_options(config, id, criteria);
        } else {
            throw decision_question_error(id, "\"type\" must be one of: choice, score, noul");
        }
        if (t == DECISION_TYPE_OCR_JEV) {
            check_ocr_question(q, criteria);
        }
        // Applies with or without strict_checks. It counts the built options, so a noul question
        // counts as two even with no criteria.
        if (q.options.size() > config.max_options) {
            throw decision_question_error(id, string_format("too many options (%zu), this model supports at most %zu",
                                                            q.options.size(), config.max_options));
        }
        out.push_back(std::move(q));
    }
    return out;
}
