// Decision answers: probabilities, choices, levels and confidences from raw option scores, against
// a long-double model of the same formulas; temperatures by kind and size, score biases, the
// reversed variant, the legend as text, and the scores that cannot make an answer.
#include "engine/decision/server-decision-answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Marks an option that cannot be chosen. It stays minus infinity when a finite bias is added, and
// its probability is exactly 0.
const float NEG_INF = -std::numeric_limits<float>::infinity();

// Choice options get the keys "k0", "k1" and so on, and other kinds the bare level numbers "0",
// "1". The descriptions differ from one another, so a mixed-up legend could be noticed.
decision_question question(decision_question_type type, size_t n) {
    decision_question q;
    q.id = "q";
    q.type = type;
    for (size_t i = 0; i < n; i++) {
        q.options.push_back({type == DECISION_QUESTION_CHOICE ? "k" + std::to_string(i) : std::to_string(i),
                             common_json("level " + std::to_string(i))});
    }
    return q;
}

// Softmax of each variant at temperature t (plus biases), averaged, reversed variants folded back.
std::vector<long double> reference(const std::vector<std::vector<float>> & variants, long double t,
                                   const std::vector<float> & biases) {
    // The size comes from the scores and not from the question, because a row may hold nine scores
    // for a question with two options.
    const size_t n = variants[0].size();
    std::vector<long double> p(n, 0.0L);
    for (size_t v = 0; v < variants.size(); v++) {
        std::vector<long double> x(n);
        for (size_t i = 0; i < n; i++) {
            // The bias joins the raw score before the division by the temperature, so it is scaled
            // along with it.
            x[i] = (long double) variants[v][i] + (biases.empty() ? 0.0L : (long double) biases[i]);
        }
        // Taking off the largest score keeps every exponent at or below 0, so exp cannot overflow.
        // It needs one finite score: with minus infinity alone the difference would be NaN.
        const long double m = *std::max_element(x.begin(), x.end());
        long double s = 0.0L;
        for (size_t i = 0; i < n; i++) {
            s += std::exp((x[i] - m) / t);
        }
        for (size_t i = 0; i < n; i++) {
            // The first variant is in option order and any later one is reversed. With three
            // options, {20, 0, 0} and {0, 0, 20} therefore both speak for option 0, and dividing
            // by the variant count makes the sum an average.
            p[v == 0 ? i : n - 1 - i] += std::exp((x[i] - m) / t) / s / (long double) variants.size();
        }
    }
    return p;
}

struct answer_row {
    const char * name;
    decision_type type;
    decision_question_type qtype;
    // The number of options in the question, not of scores: the noul rows have n = 2 and nine
    // scores.
    size_t n;
    std::vector<std::vector<float>> variants;
    long double t;               // the temperature the answer must use
    std::vector<float> biases;   // what the reference adds
    bool media;
    double value;         // "score" or "noul"; NaN: not checked
    double confidence;    // NaN: not checked
    std::string choice;   // "" for none
};

decision_model_config configured(decision_type type) {
    decision_model_config c;
    c.type = type;
    c.temperatures["choice"] = 2.0f;
    c.temperatures["choice.2"] = 0.5f;
    c.temperatures["score.3_5"] = 1.5f;
    c.temperatures["choice.mid"] = 3.0f;   // lev size classes
    // Biases are stored by the number of levels, so this one, which lifts level 4 by 2, applies to
    // five levels and must leave a question with four alone.
    c.score_biases[5] = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    return c;
}

}   // namespace

TEST(DecisionAnswer, TableAgainstReference) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Most rows aim at one rule. In "score two ends" the bias lifts -2 to 0, so levels 0 and 4
    // share the probability evenly and the mean is 2. The same scores in "lfm3 median" answer 0,
    // with confidence 0.5.
    const std::vector<answer_row> rows = {
        // "choice.2" is 0.5 on this model; an unconfigured model uses 1
        {"two options", DECISION_TYPE_OPENJEV, DECISION_QUESTION_CHOICE, 2, {{2, 0}}, 0.5L, {}, false, nan, nan, "k0"},
        {"equal", DECISION_TYPE_OPENJEV, DECISION_QUESTION_CHOICE, 3, {{1, 1, 1}}, 2.0L, {}, false, nan, 0.0, "k0"},
        {"kind alone",
         DECISION_TYPE_LFM2_D1,
         DECISION_QUESTION_CHOICE,
         4,
         {{0, 3, 1, 2}},
         2.0L,
         {},
         false,
         nan,
         nan,
         "k1"},
        {"lev mid class",
         DECISION_TYPE_LEV,
         DECISION_QUESTION_CHOICE,
         9,
         {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 0, 0, 0, 0, 0, 0, 9}},
         3.0L,
         {},
         false,
         nan,
         nan,
         "k0"},
        {"lev reversed",
         DECISION_TYPE_LEV,
         DECISION_QUESTION_CHOICE,
         3,
         {{20, 0, 0}, {0, 0, 20}},
         2.0L,
         {},
         false,
         nan,
         nan,
         "k0"},
        {"score peak",
         DECISION_TYPE_OPENJEV,
         DECISION_QUESTION_SCORE,
         5,
         {{NEG_INF, NEG_INF, 0, NEG_INF, NEG_INF}},
         1.5L,
         {0, 0, 0, 0, 2},
         false,
         2.0,
         1.0,
         ""},
        {"score two ends",
         DECISION_TYPE_OPENJEV,
         DECISION_QUESTION_SCORE,
         5,
         {{0, NEG_INF, NEG_INF, NEG_INF, -2}},
         1.5L,
         {0, 0, 0, 0, 2},
         false,
         2.0,
         nan,
         ""},
        {"lfm3 median",
         DECISION_TYPE_LFM3_D1,
         DECISION_QUESTION_SCORE,
         5,
         {{0, NEG_INF, NEG_INF, NEG_INF, -2}},
         1.5L,
         {0, 0, 0, 0, 2},
         false,
         0.0,
         0.5,
         ""},
        {"bias raises level 4",
         DECISION_TYPE_OPENJEV,
         DECISION_QUESTION_SCORE,
         5,
         {{1, 1, 1, 1, 1}},
         1.5L,
         {0, 0, 0, 0, 2},
         false,
         nan,
         nan,
         ""},
        {"four levels unbiased",
         DECISION_TYPE_OPENJEV,
         DECISION_QUESTION_SCORE,
         4,
         {{1, 1, 1, 1}},
         1.5L,
         {},
         false,
         1.5,
         0.0,
         ""},
        {"lev noul top",
         DECISION_TYPE_LEV,
         DECISION_QUESTION_NOUL,
         2,
         {{NEG_INF, NEG_INF, NEG_INF, NEG_INF, NEG_INF, NEG_INF, NEG_INF, NEG_INF, 0}},
         1.0L,
         {},
         false,
         1.0,
         nan,
         ""},
        {"lev noul middle",
         DECISION_TYPE_LEV,
         DECISION_QUESTION_NOUL,
         2,
         {{NEG_INF, NEG_INF, NEG_INF, NEG_INF, 0, NEG_INF, NEG_INF, NEG_INF, NEG_INF}},
         1.0L,
         {},
         false,
         0.5,
         nan,
         ""},
        {"image temperature",
         DECISION_TYPE_OPENJEV,
         DECISION_QUESTION_CHOICE,
         3,
         {{3, 1, 0}},
         4.0L,
         {},
         true,
         nan,
         nan,
         "k0"},
        {"d1omni media",
         DECISION_TYPE_LFM2_D1_OMNI,
         DECISION_QUESTION_CHOICE,
         3,
         {{3, 1, 0}},
         4.0L,
         {},
         true,
         nan,
         nan,
         "k0"},
        {"vllm entropy",
         DECISION_TYPE_VLLM_D3,
         DECISION_QUESTION_CHOICE,
         3,
         {{2, 1, 0}},
         2.0L,
         {},
         false,
         nan,
         nan,
         "k0"},
    };
    for (const auto & r : rows) {
        decision_model_config c = configured(r.type);
        // The media temperature is added for media rows only. The expected 4 then shows that it is
        // used ahead of the 2 that "choice" would give.
        if (r.media) {
            c.temperatures["image"] = 4.0f;
        }
        decision_question q = question(r.qtype, r.n);
        // The builder's numbered levels do not fit this kind, which has two fixed options without
        // descriptions.
        if (r.qtype == DECISION_QUESTION_NOUL) {
            q.options = {{"true", nullptr}, {"false", nullptr}};
        }
        const common_json a = decision_result_json(c, q, r.variants, r.media);
        const std::vector<long double> p = reference(r.variants, r.t, r.biases);
        EXPECT_EQ(a["type"], decision_question_type_name(r.qtype)) << r.name;
        if (r.qtype == DECISION_QUESTION_NOUL) {
            long double noul = 0.0L;
            for (size_t i = 0; i < p.size(); i++) {
                // The mean position scaled to the range 0 to 1. With nine scores and all the
                // weight on position 4, the answer is 4 / 8 = 0.5.
                noul += (long double) i * p[i] / (long double) (p.size() - 1);
            }
            EXPECT_NEAR(a["noul"].get<double>(), (double) noul, 1e-12) << r.name;
            EXPECT_NEAR(a["noul"].get<double>(), r.value, 1e-12) << r.name;
            // Only the type and the value: this kind has no probabilities, confidence or legend,
            // which is why the remaining checks are skipped.
            EXPECT_EQ(a.size(), 2u) << r.name;
            continue;
        }
        const common_json & probs = a["probabilities"];
        ASSERT_EQ(probs.size(), r.n) << r.name;
        size_t i = 0;
        for (const auto & kv : probs.items()) {
            // Walks the object and the options side by side, so the probabilities must also be
            // written in option order.
            EXPECT_EQ(kv.key(), q.options[i].key) << r.name;
            EXPECT_NEAR(kv.value().get<double>(), (double) p[i], 1e-12) << r.name << " option " << i;
            i++;
        }
        // confidence, by its own formulas over the reference probabilities
        const size_t n = p.size();
        // On a tie this gives the first of the equal options, which is why the row "equal" expects
        // "k0".
        const size_t best = (size_t) (std::max_element(p.begin(), p.end()) - p.begin());
        long double conf;
        if (r.type == DECISION_TYPE_VLLM_D3) {
            long double h = 0.0L;
            for (const long double x : p) {
                // A probability of 0 adds nothing to the entropy; without the test, 0 times the
                // logarithm of 0 would turn the sum into NaN.
                h -= x > 0 ? x * std::log(x) : 0.0L;
            }
            conf = 1.0L - h / std::log((long double) n);
        } else if (r.type == DECISION_TYPE_LFM3_D1) {
            conf = p[best];
        } else if (r.qtype == DECISION_QUESTION_CHOICE) {
            // Rescaled so that an even spread gives 0 and certainty gives 1. For two options,
            // 0.8808 becomes (0.8808 - 0.5) / 0.5 = 0.7616.
            conf = std::max(0.0L, (p[best] - 1.0L / n) / (1.0L - 1.0L / n));
        } else {
            // Compares the mean distance from the best level with the mean distance of an even
            // spread from the middle. Four equal levels give 1.5 against 1, so 1 - 1.5 falls below
            // zero and is raised to 0.
            long double d = 0.0L;
            long double u = 0.0L;
            for (size_t k = 0; k < n; k++) {
                d += std::fabs((long double) k - (long double) best) * p[k];
                u += std::fabs((long double) k - (long double) (n - 1) / 2.0L) / (long double) n;
            }
            conf = std::max(0.0L, 1.0L - d / u);
        }
        EXPECT_NEAR(a["confidence"].get<double>(), (double) conf, 1e-12) << r.name;
        if (!std::isnan(r.confidence)) {
            EXPECT_NEAR(a["confidence"].get<double>(), r.confidence, 1e-12) << r.name;
        }
        if (r.qtype == DECISION_QUESTION_CHOICE) {
            EXPECT_EQ(a["choice"], r.choice) << r.name;
            EXPECT_EQ(a.size(), 4u) << r.name;
        } else {
            long double mean = 0.0L;
            for (size_t k = 0; k < n; k++) {
                mean += (long double) k * p[k];
            }
            // This type answers with a median and not with the mean, so its score is checked only
            // against the value in the row.
            if (r.type != DECISION_TYPE_LFM3_D1) {
                EXPECT_NEAR(a["score"].get<double>(), (double) mean, 1e-12) << r.name;
            }
            if (!std::isnan(r.value)) {
                EXPECT_NEAR(a["score"].get<double>(), r.value, 1e-12) << r.name;
            }
            EXPECT_EQ(a["legend"].size(), n) << r.name;
        }
    }
}

// Fixed numbers that do not pass through the reference model, so a mistake shared by both sides
// would still show. No temperature is configured, which means 1.
TEST(DecisionAnswer, SpotValues) {
    // [2, 0] at temperature 1: 0.8808 and 0.1192, confidence 0.7616
    decision_model_config c;
    c.type = DECISION_TYPE_OPENJEV;
    const common_json a = decision_result_json(c, question(DECISION_QUESTION_CHOICE, 2), {{2.0f, 0.0f}}, false);
    EXPECT_NEAR(a["probabilities"]["k0"].get<double>(), 0.8807970779778823, 1e-12);
    EXPECT_NEAR(a["probabilities"]["k1"].get<double>(), 0.11920292202211755, 1e-12);
    EXPECT_NEAR(a["confidence"].get<double>(), 0.7615941559557646, 1e-12);
    // The first 26 characters are enough to pin the order of the first two keys.
    EXPECT_EQ(a.dump().substr(0, 26), R"({"type":"choice","choice":)");
}

TEST(DecisionAnswer, LegendAsText) {
    decision_model_config c;
    c.type = DECISION_TYPE_VLLM_D3;
    c.legend_as_text = true;
    decision_question q = question(DECISION_QUESTION_SCORE, 3);
    // The keys are out of order on purpose: as text the object is written compactly with sorted
    // keys. A null becomes the word "null", and a string stays as it is without added quotes.
    q.options[0].description = common_json::parse(R"({"b": 1, "a": 2})");
    q.options[1].description = nullptr;
    q.options[2].description = "text";
    const common_json a = decision_result_json(c, q, {{0, 0, 0}}, false);
    EXPECT_EQ(a["legend"], common_json::parse(R"({"0": "{\"a\":2,\"b\":1}", "1": "null", "2": "text"})"));
    c.legend_as_text = false;
    // With the option off, the description goes into the legend as the JSON value it was.
    EXPECT_EQ(decision_result_json(c, q, {{0, 0, 0}}, false)["legend"]["0"], q.options[0].description);
}

TEST(DecisionAnswer, ScoresThatMakeNoAnswer) {
    decision_model_config c;
    // This type is the strictest about shape in the rows below: a choice needs a second, reversed
    // variant, and a noul question does not accept just two scores.
    c.type = DECISION_TYPE_LEV;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        decision_question_type type;
        size_t n;
        std::vector<std::vector<float>> variants;
        const char * message;
    };
    // The first three rows have the wrong shape and the others scores that cannot be used. The
    // last one shows that a sound first variant does not make up for a second in which every
    // option is ruled out.
    const std::vector<row> rows = {
        {DECISION_QUESTION_CHOICE, 3, {{1, 2, 3}}, "decision result does not match the number of variants"},
        {DECISION_QUESTION_CHOICE, 3, {{1, 2, 3}, {1, 2}}, "decision result does not match the number of options"},
        {DECISION_QUESTION_NOUL, 2, {{1, 2}}, "decision result does not match the number of options"},
        {DECISION_QUESTION_SCORE, 3, {{1, inf, 3}}, "the model could not evaluate the decision"},
        {DECISION_QUESTION_SCORE, 3, {{1, nan, 3}}, "the model could not evaluate the decision"},
        {DECISION_QUESTION_SCORE, 3, {{NEG_INF, NEG_INF, NEG_INF}}, "the model could not evaluate the decision"},
        {DECISION_QUESTION_CHOICE, 2, {{0, 0}, {NEG_INF, NEG_INF}}, "the model could not evaluate the decision"},
    };
    for (const auto & r : rows) {
        try {
            decision_result_json(c, question(r.type, r.n), r.variants, false);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << r.message << ": answered";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // -inf next to finite scores is probability 0
    const common_json a = decision_result_json(c, question(DECISION_QUESTION_SCORE, 3), {{NEG_INF, 0, 0}}, false);
    EXPECT_EQ(a["probabilities"]["0"].get<double>(), 0.0);
    // This kind has no confidence formula, so asking for one is an error and not a default value.
    EXPECT_THROW(decision_confidence(c, DECISION_QUESTION_NOUL, {0.5, 0.5}), std::runtime_error);
}

TEST(DecisionAnswer, TemperatureClasses) {
    decision_model_config c;
    c.type = DECISION_TYPE_LFM2_D1;
    c.temperatures = {{"choice.2", 2}, {"choice.3_5", 3}, {"choice.6_10", 4}, {"choice.11", 5}, {"score", 6}};
    // Sizes on both sides of each boundary, such as 5 and 6 or 10 and 11. The 40 shows that the
    // last class has no upper end within the tested sizes.
    const std::vector<std::pair<size_t, float>> rows = {{2, 2}, {3, 3}, {5, 3}, {6, 4}, {10, 4}, {11, 5}, {40, 5}};
    for (const auto & r : rows) {
        EXPECT_EQ(decision_temperature(c, question(DECISION_QUESTION_CHOICE, r.first)), r.second) << r.first;
    }
    // No entry names a class for score, so the plain kind applies. The noul question has no entry
    // at all and gets 1.
    EXPECT_EQ(decision_temperature(c, question(DECISION_QUESTION_SCORE, 4)), 6.0f);
    EXPECT_EQ(decision_temperature(c, question(DECISION_QUESTION_NOUL, 2)), 1.0f);
    c.type = DECISION_TYPE_LEV;
    // This type has named classes with other limits: 8 is still small, 9 to 26 is mid, and 27 is
    // large.
    c.temperatures = {{"choice.small", 2}, {"choice.mid", 3}, {"choice.large", 4}};
    const std::vector<std::pair<size_t, float>> lev = {{8, 2}, {9, 3}, {26, 3}, {27, 4}};
    for (const auto & r : lev) {
        EXPECT_EQ(decision_temperature(c, question(DECISION_QUESTION_CHOICE, r.first)), r.second) << r.first;
    }
}
