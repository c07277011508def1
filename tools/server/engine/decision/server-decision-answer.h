// Decision models: a question's answer from the raw scores the model gave its options: the
// probabilities (softmax with the model's temperatures, after its score biases, the reversed
// variant folded back), the choice or the scored level, and a confidence between 0 and 1.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"
#include "server-decision-request.h"

#include <vector>

// The answer object of one question; variants holds one score list per prompt variant. Throws
// std::runtime_error when the scores cannot make an answer.
common_json decision_result_json(const decision_model_config & config, const decision_question & question,
                                 const std::vector<std::vector<float>> & variants, bool has_media);

// The softmax temperature of the question's kind and size class; 1 when the model names none.
float decision_temperature(const decision_model_config & config, const decision_question & question);

double decision_confidence(const decision_model_config & config, decision_question_type type,
                           const std::vector<double> & p);

// 1 minus how far the mass lies from the most probable level, against a flat answer.
double decision_ordinal_confidence(const std::vector<double> & p);
