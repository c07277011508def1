// Decision models: the questions of a decision request and the checks that turn a request body
// into them. Every failed check is a std::invalid_argument (a 400 answer).
#pragma once

#include "base/json.h"
#include "server-decision-config.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

enum decision_question_type : int32_t {
    DECISION_QUESTION_CHOICE = 0,
    DECISION_QUESTION_SCORE = 1,
    DECISION_QUESTION_NOUL = 2,   // a true/false judgement
};

struct decision_option {
    std::string key;
    common_json description;   // null when the request gave none
};

struct decision_question {
    std::string id;
    decision_question_type type = DECISION_QUESTION_CHOICE;
    common_json instructions;   // text, object, array or null; an "input_audio" part is spoken
    std::vector<decision_option> options;
};

// "choice", "score" or "noul".
const char * decision_question_type_name(decision_question_type type);

// The questions of the body in document order, each with its options. audio_input: the loaded
// projector has an audio encoder. The first failed check throws.
std::vector<decision_question> decision_parse_request(const decision_model_config & config, const common_json & body,
                                                      bool audio_input);

// "questions." + id + ": " + message.
std::invalid_argument decision_question_error(const std::string & id, const std::string & message);
