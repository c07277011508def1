/*
 * Turns the raw scores of each prompt variant into one probability per option, and those into the
 * answer object. decision_result_json drives it: it picks a temperature and biases from the
 * model's config, averages the variants into one list and derives the answer from that list
 * according to the question type. Choice and score answers also carry the result of
 * decision_confidence. Scores that do not match the question in number, or cannot be normalised,
 * throw before any answer is built.
 */
#include "server-decision-answer.h"

#include "server-decision-text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

bool is_lfm3(decision_type type) { return type == DECISION_TYPE_LFM3_D1 || type == DECISION_TYPE_LFM3_D1_OMNI; }

}   // namespace

// Tries the kind with its size class, then the kind alone, then falls back to 1. The class names
// depend on the model: with 7 options a LEV model looks for "small" and the others for "6_10".
float decision_temperature(const decision_model_config & config, const decision_question & question) {
    const std::string kind = decision_question_type_name(question.type);
    const size_t k = question.options.size();
    const char * size_class;
    if (config.type == DECISION_TYPE_LEV) {
        size_class = k <= 8 ? "small" : k <= 26 ? "mid" : "large";
    } else {
        size_class = k <= 2 ? "2" : k <= 5 ? "3_5" : k <= 10 ? "6_10" : "11";
    }
    auto it = config.temperatures.find(kind + "." + size_class);
    if (it == config.temperatures.end()) {
        it = config.temperatures.find(kind);
    }
    return it == config.temperatures.end() ? 1.0f : it->second;
}

// Compares the mean distance from the most probable level with the mean distance a flat answer has
// from the middle. For {0.1, 0.2, 0.7} the top is level 2, d = 0.4 and u = 2/3, which gives 0.4.
// Mass split between both ends can make d exceed u, so the result is held at 0.
double decision_ordinal_confidence(const std::vector<double> & p) {
    const size_t n = p.size();
    if (n < 2) {
        return 1.0;
    }
    const size_t c = (size_t) (std::max_element(p.begin(), p.end()) - p.begin());
    const double mid = (double) (n - 1) / 2.0;
    double d = 0.0;
    double u = 0.0;
    for (size_t i = 0; i < n; i++) {
        d += std::fabs((double) i - (double) c) * p[i];
        u += std::fabs((double) i - mid) / (double) n;
    }
    return std::max(0.0, 1.0 - d / u);
}

double decision_confidence(const decision_model_config & config, decision_question_type type,
                           const std::vector<double> & p) {
    const size_t n = p.size();
    if (config.type == DECISION_TYPE_VLLM_DECISION2 || config.type == DECISION_TYPE_VLLM_D3) {
        if (n < 2) {
            return 1.0;
        }
        // Entropy measured against its maximum, log(n): a flat answer gives 0 and a certain one
        // gives 1. Zero probabilities are skipped because 0 * log(0) would be NaN.
        double h = 0.0;
        for (const double x : p) {
            if (x > 0.0) {
                h -= x * std::log(x);
            }
        }
        return std::min(1.0, std::max(0.0, 1.0 - h / std::log((double) n)));
    }
    if (is_lfm3(config.type)) {
        return p.empty() ? 0.0 : *std::max_element(p.begin(), p.end());
    }
    switch (type) {
        case DECISION_QUESTION_CHOICE: {
            if (n < 2) {
                return 1.0;
            }
            const double top = *std::max_element(p.begin(), p.end());
            const double flat = 1.0 / (double) n;
            // The lead of the top option over an even split, scaled to reach 1: with 4 options and
            // a top of 0.7 this is (0.7 - 0.25) / 0.75 = 0.6.
            return std::max(0.0, (top - flat) / (1.0 - flat));
        }
        case DECISION_QUESTION_SCORE: return decision_ordinal_confidence(p);
        default: throw std::runtime_error("no confidence for this question type");
    }
}

common_json decision_result_json(const decision_model_config & config, const decision_question & question,
                                 const std::vector<std::vector<float>> & variants, bool has_media) {
    const bool lev_noul = config.type == DECISION_TYPE_LEV && question.type == DECISION_QUESTION_NOUL;
    // For this case the scores stand for nine levels, 0 to 8, not for the question's options, so
    // the options must not be indexed with n here.
    const size_t n = lev_noul ? 9 : question.options.size();
    const size_t n_variants = (size_t) decision_variant_count(config, question);
    if (variants.size() != n_variants) {
        throw std::runtime_error("decision result does not match the number of variants");
    }
    // With media, an "image" temperature overrides whatever was chosen here, for every model type.
    double t =
        has_media && config.type == DECISION_TYPE_LFM2_D1_OMNI ? 1.0 : (double) decision_temperature(config, question);
    if (has_media) {
        const auto it = config.temperatures.find("image");
        if (it != config.temperatures.end()) {
            t = (double) it->second;
        }
    }

    std::vector<double> p(n, 0.0);
    const std::vector<float> * biases = nullptr;
    if (question.type == DECISION_QUESTION_SCORE) {
        // Biases are kept per number of levels, so a set for 5 levels does not touch a question
        // with 4.
        const auto it = config.score_biases.find(n);
        if (it != config.score_biases.end()) {
            biases = &it->second;
        }
    }
    std::vector<double> x(n);
    std::vector<double> e(n);
    for (size_t v = 0; v < variants.size(); v++) {
        const std::vector<float> & scores = variants[v];
        if (scores.size() != n) {
            throw std::runtime_error("decision result does not match the number of options");
        }
        double m = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < n; i++) {
            const float s = scores[i];
            // A score of -inf is let through: its option simply ends with probability 0, as long
            // as another score is finite.
            if (std::isnan(s) || s == std::numeric_limits<float>::infinity()) {
                throw std::runtime_error("the model could not evaluate the decision");
            }
            x[i] = (double) s + (biases != nullptr && i < biases->size() ? (double) (*biases)[i] : 0.0);
            m = std::max(m, x[i]);
        }
        // Every score -inf leaves the softmax without numbers: no answer can be made of it.
        if (n == 0 || !std::isfinite(m)) {
            throw std::runtime_error("the model could not evaluate the decision");
        }
        double sum = 0.0;
        for (size_t i = 0; i < n; i++) {
            // Subtracting the maximum keeps the exponents at or below 0, so exp cannot overflow
            // and the best option adds exactly 1 to the sum. Scores 2 and 0 at t = 2 give 1 and
            // 0.368, hence 0.731 and 0.269.
            e[i] = std::exp((x[i] - m) / t);
            sum += e[i];
        }
        for (size_t i = 0; i < n; i++) {
            // Variants after the first list the options backwards: with 3 options, their score 0
            // belongs to option 2. Dividing by the variant count keeps the total at 1.
            p[v == 0 ? i : n - 1 - i] += e[i] / sum / (double) n_variants;
        }
    }

    common_json out = common_json::object();
    out["type"] = decision_question_type_name(question.type);
    if (question.type == DECISION_QUESTION_NOUL) {
        double noul = 0.0;
        if (lev_noul) {
            for (size_t i = 0; i < n; i++) {
                // The mean level scaled to 0..1: all mass on level 6 gives 6 / 8 = 0.75.
                noul += (double) i * p[i] / (double) (n - 1);
            }
        } else {
            for (size_t i = 0; i < n; i++) {
                // Found by key, so the order in which the options were put to the model does not
                // matter.
                if (question.options[i].key == "true") {
                    noul = p[i];
                }
            }
        }
        out["noul"] = noul;
        return out;
    }
    common_json probabilities = common_json::object();
    for (size_t i = 0; i < n; i++) {
        probabilities[question.options[i].key] = p[i];
    }
    if (question.type == DECISION_QUESTION_CHOICE) {
        const size_t best = (size_t) (std::max_element(p.begin(), p.end()) - p.begin());
        out["choice"] = question.options[best].key;
        out["probabilities"] = std::move(probabilities);
        out["confidence"] = decision_confidence(config, question.type, p);
        return out;
    }
    double score = 0.0;
    // These models report the median level, the others the mean. For {0.2, 0.25, 0.55} the running
    // sum first reaches 0.5 at level 2, where the mean would be 1.35.
    if (is_lfm3(config.type)) {
        score = (double) (n - 1);
        double acc = 0.0;
        for (size_t i = 0; i < n; i++) {
            acc += p[i];
            if (acc >= 0.5) {
                score = (double) i;
                break;
            }
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            score += (double) i * p[i];
        }
    }
    common_json legend = common_json::object();
    for (const auto & option : question.options) {
        const common_json & d = option.description;
        // With legend_as_text a structured description is written as JSON text, while a string is
        // kept as it is, without added quotes.
        legend[option.key] = config.legend_as_text && !d.is_string() ? common_json(json_sort_keys(d, 0).dump()) : d;
    }
    out["score"] = score;
    out["legend"] = std::move(legend);
    out["probabilities"] = std::move(probabilities);
    out["confidence"] = decision_confidence(config, question.type, p);
    return out;
}
