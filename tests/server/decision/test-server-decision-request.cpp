// A decision request body becoming questions with options, one row per check with its exact
// message (first failure wins), the option orders and defaults per type; and its media taken from
// data URLs in "files", "images" and message parts, within their limits.
#include "engine/decision/server-decision-media.h"
#include "engine/decision/server-decision-request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The settings each type's model gives (what loading its file sets), with made-up label counts.
decision_model_config config_for(decision_type t) {
    // Fields not set in the switch keep the struct's own defaults, so a case lists just what
    // differs for its type.
    decision_model_config c;
    c.type = t;
    // The limit for types whose case sets no other, such as clef and vllm-decision2. It is far
    // above the option counts used in these tests, so such a type cannot fail on the count by
    // accident.
    c.max_options = 255;
    switch (t) {
        case DECISION_TYPE_OPENJEV:
            // The boundary behind the 53-option row: one option more than 52 must be refused, and
            // both numbers appear in the expected message. Changing this value means changing that
            // row and the loop that builds its body.
            c.max_options = 52;
            c.noul_true_first = true;
            break;
        case DECISION_TYPE_LEV: c.max_options = 26; break;
        case DECISION_TYPE_VLLM_D3:
            c.max_options = 26;
            c.legend_as_text = true;
            break;
        case DECISION_TYPE_CLEF:
            c.noul_true_first = true;
            // With this set, a choice given as b, a, ab comes back as a, ab, b. Types without it
            // keep the order the client wrote.
            c.sort_choice_options = true;
            break;
        case DECISION_TYPE_VLLM_DECISION2:
            // For noul the client's own member order counts, but only when both "true" and "false"
            // are described. With one or none the order falls back to false, true, which is why
            // noul_true_first stays unset here.
            c.noul_client_order = true;
            // The only type here with strict checks. The rows expect it to refuse input that lev
            // accepts: a state of 5, instructions of "", an option description of 1, or a noul
            // criterion named "yes".
            c.strict_checks = true;
            c.legend_as_text = true;
            break;
        case DECISION_TYPE_LFM2_D1:
        case DECISION_TYPE_LFM3_D1:
        // These three share the true-first order. DECISION_TYPE_LFM2_D1_OMNI is not among them: it
        // falls to the default case and lists "false" first, as its rows in
        // NoulOrderAndDescriptions expect.
        case DECISION_TYPE_LFM3_D1_OMNI: c.noul_true_first = true; break;
        case DECISION_TYPE_H2O_LIGHTNING:
            // Low enough to be hit by a short score question: three levels pass, four give "too
            // many options (4)". The rows expect no 2 to 10 rule for this type, only a non-empty
            // array.
            c.max_options = 3;
            c.noul_true_first = true;
            break;
        case DECISION_TYPE_OCR_JEV:
            // A choice for this type must have exactly the keys "0" and "1", both null. The body
            // may name "1" first and is still accepted.
            c.max_options = 2;
            c.sort_choice_options = true;
            break;
        // A type without a case is not an error: it runs with 255 options, false before true and
        // the client's choice order.
        default: break;
    }
    return c;
}

// Turns a parse into a string that a table can compare: the text of the std::invalid_argument, or
// "" when the body was accepted. The audio flag is passed straight on and decides whether spoken
// instructions may be used.
std::string parse_error(decision_type t, const std::string & body, bool audio) {
    try {
        // The questions returned are dropped, since only the outcome matters here; the later tests
        // look at the result. An exception of another type is not caught below and fails the
        // calling test instead of being taken for a refusal.
        decision_parse_request(config_for(t), common_json::parse(body), audio);
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    // Reached only when nothing was thrown, so the empty string means accepted. A refusal
    // therefore needs a non-empty message to be told apart.
    return "";
}

// Reduces a question to its option keys in their stored order, so one comparison with a vector
// checks the set of keys, their number and their order.
std::vector<std::string> keys(const decision_question & q) {
    std::vector<std::string> out;
    for (const auto & o : q.options) {
        out.push_back(o.key);
    }
    return out;
}

// "data:image/png;base64," + base64 of text (the decoded bytes are the text)
std::string png(const std::string & b64) { return "data:image/png;base64," + b64; }

// One byte per character, with no terminator, so that readable text can be compared with decoded
// media.
std::vector<uint8_t> bytes(const std::string & s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}   // namespace

// Each row pairs a body with the one message it must give. Many rows come in pairs that differ in
// the model type or in a single value, which pins the rule to that type or to that boundary. Keep
// both halves when changing a rule.
TEST(DecisionRequest, EveryCheckWithItsMessage) {
    // The member order matters because the rows are filled by position. The audio flag comes last
    // with a default, so rows that don't concern spoken instructions can leave it out and get
    // false.
    struct row {
        decision_type type;
        std::string body;
        std::string want;   // "" accepted
        bool audio = false;
    };
    // A fragment without the outer braces, holding one valid question. Rows put it after different
    // states, so whatever is refused must come from the state and not from the question.
    const std::string q =
        R"("questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"a": null, "b": null}}})";
    // Errors inside a question carry its id as a prefix. Errors about the whole body, such as
    // those on "state" or the number of questions, do not.
    const std::string P = "questions.q1: ";
    // A missing state is refused even for lfm2-d1, while an explicit null is accepted there and
    // refused for lev, so absent and null are different cases. Score levels are tried on both
    // sides of the range: 1 and 11 are refused, 10 is accepted. The last rows hold several errors
    // at once and fix the order of checks: state before questions, an earlier question before a
    // later one, and instructions before type, so "bogus" is not what gets reported.
    const std::vector<row> rows = {
        // the state
        {DECISION_TYPE_LEV, "{" + q + "}", "\"state\" must be provided"},
        {DECISION_TYPE_LFM2_D1, "{" + q + "}", "\"state\" must be provided"},
        {DECISION_TYPE_LEV, R"({"state": null, )" + q + "}", "\"state\" must be provided"},
        {DECISION_TYPE_LFM2_D1, R"({"state": null, )" + q + "}", ""},
        {DECISION_TYPE_VLLM_D3, R"({"state": null, )" + q + "}", ""},
        {DECISION_TYPE_LFM3_D1_OMNI, R"({"state": null, )" + q + "}", ""},
        {DECISION_TYPE_LEV, R"("not an object")", "\"state\" must be provided"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"state": 5, )" + q + "}", "\"state\" must be text, an object or an array"},
        {DECISION_TYPE_LEV, R"({"state": 5, )" + q + "}", ""},
        // the questions object
        {DECISION_TYPE_LEV, R"({"state": "s"})", "\"questions\" must be a non-empty object"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": []})", "\"questions\" must be a non-empty object"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {}})", "\"questions\" must be a non-empty object"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"a": {"type": "noul"}, "b": {"type": "noul"}}})",
         "this model answers exactly one question"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": 3}})", P + "must be an object"},
        // instructions
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "noul"}}})",
         P + "\"instructions\" must be provided"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": null}}})",
         P + "\"instructions\" must be provided"},
        {DECISION_TYPE_VLLM_D3, R"({"state": "s", "questions": {"q1": {"type": "noul"}}})", ""},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"state": "s", "questions": {"q1": {"type": "noul"}}})", ""},
        {DECISION_TYPE_VLLM_DECISION2, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": ""}}})",
         P + "\"instructions\" must be non-empty text, an object or an array"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": 4}}})",
         P + "\"instructions\" must be non-empty text, an object or an array"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": {}}}})",
         ""},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": ""}}})", ""},
        // spoken instructions
        {DECISION_TYPE_LFM3_D1_OMNI,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": {"type": "input_audio"}}}})", "", true},
        {DECISION_TYPE_LFM3_D1_OMNI,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": {"type": "input_audio"}}}})",
         P + "spoken instructions are only supported by lfm3-d1-omni with audio input"},
        {DECISION_TYPE_LFM3_D1,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": {"type": "input_audio"}}}})",
         P + "spoken instructions are only supported by lfm3-d1-omni with audio input", true},
        // the question type
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"instructions": "i", "criteria": {"a": 1}}}})",
         P + "\"type\" must be one of: choice, score, noul"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "Choice", "instructions": "i"}}})",
         P + "\"type\" must be one of: choice, score, noul"},
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": 1, "instructions": "i"}}})",
         P + "\"type\" must be one of: choice, score, noul"},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"state": "s", "questions": {"q1": {"type": 1, "criteria": {"a": 1}}}})", ""},
        // choice criteria
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i"}}})",
         P + "\"criteria\" must be a non-empty object"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {}}}})",
         P + "\"criteria\" must be a non-empty object"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": ["a", "b"]}}})",
         P + "\"criteria\" must be a non-empty object"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"a": 1}}}})", ""},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"a": 1}}}})",
         P + "option keys must be non-empty, descriptions must be null, text, an object or an array"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"": "x", "b": "y"}}}})",
         P + "option keys must be non-empty, descriptions must be null, text, an object or an array"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"a": "x"}}}})",
         P + "\"criteria\" must have at least 2 options"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "instructions": "i", "criteria": {"a": null, "b": [1]}}}})",
         ""},
        // score criteria
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": [0,1,2,3,4,5,6,7,8,9,10]}}})",
         P + "\"criteria\" must be an array of 2 to 10 levels"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": [0]}}})",
         P + "\"criteria\" must be an array of 2 to 10 levels"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": {"a": 1}}}})",
         P + "\"criteria\" must be an array of 2 to 10 levels"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": [0,1,2,3,4,5,6,7,8,9]}}})",
         ""},
        {DECISION_TYPE_LFM2_D1,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": [0,1,2,3,4,5,6,7,8,9,10]}}})",
         P + "\"criteria\" must be an array of 2 to 10 levels"},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"state": "s", "questions": {"q1": {"type": "score", "criteria": [0,1,2]}}})",
         ""},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"state": "s", "questions": {"q1": {"type": "score", "criteria": []}}})",
         P + "\"criteria\" must be a non-empty array"},
        {DECISION_TYPE_H2O_LIGHTNING,
         R"({"state": "s", "questions": {"q1": {"type": "score", "criteria": [1,2,3,4]}}})",
         P + "too many options (4), this model supports at most 3"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "score", "instructions": "i", "criteria": ["a", null]}}})",
         P + "level descriptions must be text, an object or an array"},
        // noul criteria
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": "i", "criteria": ["yes"]}}})",
         P + "\"criteria\" must be an object"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": "i", "criteria": {"yes": "y"}}}})",
         P + "\"criteria\" may only describe \"false\" and \"true\" with text, an object or an array"},
        {DECISION_TYPE_VLLM_DECISION2,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": "i", "criteria": {"true": 1}}}})",
         P + "\"criteria\" may only describe \"false\" and \"true\" with text, an object or an array"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": "i", "criteria": {"yes": 1}}}})", ""},
        // the option limit
        {DECISION_TYPE_OPENJEV, "", P + "too many options (53), this model supports at most 52"},
        // the OCR model's rules
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"q1": {"type": "noul", "instructions": "i"}}})",
         P + "\"instructions\" is not used by this model, the task is part of its prompt"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"q1": {"type": "score", "criteria": [1, 2]}}})",
         P + "only choice and noul questions are supported"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"q1": {"type": "noul", "criteria": {}}}})",
         P + "\"criteria\" is not supported for a noul question"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"q1": {"type": "noul"}}})", ""},
        {DECISION_TYPE_OCR_JEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "criteria": {"1": null, "0": null}}}})", ""},
        {DECISION_TYPE_OCR_JEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "criteria": {"0": "d", "1": null}}}})",
         P + "\"criteria\" must be {\"0\": null, \"1\": null}"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "questions": {"q1": {"type": "choice", "criteria": {"0": null}}}})",
         P + "\"criteria\" must be {\"0\": null, \"1\": null}"},
        {DECISION_TYPE_OCR_JEV,
         R"({"state": "s", "questions": {"q1": {"type": "choice", "criteria": {"0": null, "1": null, "2": null}}}})",
         P + "\"criteria\" must be {\"0\": null, \"1\": null}"},
        // the first failure wins: the first question, and within it the first check
        {DECISION_TYPE_LEV, R"({"state": "s", "questions": {"q1": {"type": "bogus"}, "q2": 5}})",
         P + "\"instructions\" must be provided"},
        {DECISION_TYPE_LEV,
         R"({"state": "s", "questions": {"ok": {"type": "noul", "instructions": "i"}, "q1": 5, "q2": 6}})",
         P + "must be an object"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"state": 1, "questions": {}})",
         "\"state\" must be text, an object or an array"},
    };
    for (const row & r : rows) {
        // A copy, because the rows are const and the option-limit row gets its body filled in
        // below.
        std::string body = r.body;
        // An empty body marks the option-limit row, whose 53 members would be tedious to write
        // out. It is never parsed as it stands, so a row meant to test empty input could not be
        // written this way.
        if (body.empty()) {   // 53 options
            common_json criteria = common_json::object();
            // Gives the keys o0 to o52, all different, because a repeated key would overwrite a
            // member and lower the count. The null descriptions are valid, so only the count can
            // be refused.
            for (int i = 0; i < 53; i++) {
                criteria["o" + std::to_string(i)] = nullptr;
            }
            // A braced list of name and value pairs becomes an object, so the extra pair of braces
            // around "q1" makes "questions" an object with one member rather than an array. The id
            // must stay q1 to match the prefix in the expected message.
            body = common_json{{"state", "s"},
                               {"questions",
                                {{"q1", {{"type", "choice"}, {"instructions", "i"}, {"criteria", criteria}}}}}}
                       .dump();
        }
        // A non-fatal check, so one wrong row does not hide the rest. It prints the local body,
        // which also shows the one built above.
        EXPECT_EQ(parse_error(r.type, body, r.audio), r.want) << r.type << " " << body;
    }
}

// Parses one body under two configurations, so that any difference in option order comes from the
// model's settings and not from the input.
TEST(DecisionRequest, QuestionsWithTheirOptions) {
    // The order is chosen to be telling: the questions and the choice keys are not alphabetical,
    // "true" stands before "false", and "ab" has "a" as a prefix. The descriptions mix text, null,
    // an array and an object, and "quiet" has no criteria at all.
    const common_json body = common_json::parse(R"({"state": {"x": 1}, "questions": {
        "pick": {"type": "choice", "instructions": {"task": "pick"}, "criteria": {"b": "B", "a": null, "ab": [1]}},
        "rate": {"type": "score", "instructions": "rate it", "criteria": ["low", {"mid": 1}, "high"]},
        "ok": {"type": "noul", "instructions": "ok?", "criteria": {"true": "yes", "false": "no"}},
        "quiet": {"type": "noul", "instructions": "?"}}})");
    const std::vector<decision_question> lev = decision_parse_request(config_for(DECISION_TYPE_LEV), body, false);
    // Fatal on purpose: the lines below index up to lev[3], which would read past the end if fewer
    // questions came back.
    ASSERT_EQ(lev.size(), 4u);
    EXPECT_EQ(lev[0].id, "pick");
    EXPECT_EQ(lev[0].type, DECISION_QUESTION_CHOICE);
    // Instructions given as an object stay JSON and are not turned into text.
    EXPECT_EQ(lev[0].instructions, common_json::parse(R"({"task": "pick"})"));
    // The client's order, neither sorted nor changed, because lev does not set
    // sort_choice_options.
    EXPECT_EQ(keys(lev[0]), (std::vector<std::string>{"b", "a", "ab"}));
    EXPECT_EQ(lev[0].options[0].description, "B");
    EXPECT_TRUE(lev[0].options[1].description.is_null());
    EXPECT_EQ(lev[1].type, DECISION_QUESTION_SCORE);
    // Score levels have no names of their own, so the position in the array becomes the key: "low"
    // is "0", {"mid": 1} is "1" and "high" is "2".
    EXPECT_EQ(keys(lev[1]), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(lev[1].options[1].description, common_json::parse(R"({"mid": 1})"));
    EXPECT_EQ(lev[2].type, DECISION_QUESTION_NOUL);
    // The body names "true" first, but lev uses the fixed order false, true. The next two checks
    // make sure that the descriptions moved with their keys: "no" belongs to "false" although it
    // was written second.
    EXPECT_EQ(keys(lev[2]), (std::vector<std::string>{"false", "true"}));
    EXPECT_EQ(lev[2].options[0].description, "no");
    EXPECT_EQ(lev[2].options[1].description, "yes");
    // A noul question without criteria still gets both of its options, each with a null
    // description.
    EXPECT_TRUE(lev[3].options[0].description.is_null() && lev[3].options[1].description.is_null());
    EXPECT_STREQ(decision_question_type_name(lev[1].type), "score");

    // clef sorts choice options by bytes (a prefix first) and lists "true" first
    const std::vector<decision_question> clef = decision_parse_request(config_for(DECISION_TYPE_CLEF), body, false);
    EXPECT_EQ(keys(clef[0]), (std::vector<std::string>{"a", "ab", "b"}));
    // Sorting moves whole options and not just keys: "B" was at index 0 for lev and must now be at
    // index 2, with its key "b".
    EXPECT_EQ(clef[0].options[2].description, "B");
    EXPECT_EQ(keys(clef[2]), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(keys(clef[3]), (std::vector<std::string>{"true", "false"}));
}

// Checks two things separately for noul questions: which option comes first, and which member of
// the criteria ends up as the description of each.
TEST(DecisionRequest, NoulOrderAndDescriptions) {
    struct row {
        decision_type type;
        std::string criteria;   // "" absent
        std::vector<std::string> order;
        // A null here means that the option is present but has no description. Both are tied to a
        // key and not to a position, so they read the same whatever the order column says.
        common_json false_desc, true_desc;
    };
    // Apart from order, the rows settle when "yes" and "no" count as names for "true" and "false".
    // lev accepts {"yes": "Y"} but leaves both descriptions null, while lfm2-d1-omni uses "Y" for
    // "true". If "no" and "false" are both given, the proper name wins: "N" is dropped and "F"
    // kept.
    const std::vector<row> rows = {
        {DECISION_TYPE_VLLM_DECISION2, R"({"true": "t", "false": "f"})", {"true", "false"}, "f", "t"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"false": "f", "true": "t"})", {"false", "true"}, "f", "t"},
        {DECISION_TYPE_VLLM_DECISION2, R"({"true": "t"})", {"false", "true"}, nullptr, "t"},   // not two members
        {DECISION_TYPE_VLLM_DECISION2, "", {"false", "true"}, nullptr, nullptr},
        {DECISION_TYPE_CLEF, R"({"false": "f", "true": "t"})", {"true", "false"}, "f", "t"},
        {DECISION_TYPE_LEV, R"({"true": "t", "false": "f"})", {"false", "true"}, "f", "t"},
        {DECISION_TYPE_LEV, R"({"yes": "Y"})", {"false", "true"}, nullptr, nullptr},
        {DECISION_TYPE_LFM2_D1_OMNI, R"({"yes": "Y"})", {"false", "true"}, nullptr, "Y"},
        {DECISION_TYPE_LFM2_D1_OMNI, R"({"no": "N", "false": "F"})", {"false", "true"}, "F", nullptr},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"no": "N", "yes": "Y"})", {"true", "false"}, "N", "Y"},
    };
    for (const row & r : rows) {
        // Instructions are supplied in all rows, so that types which require them don't refuse the
        // question before its criteria are looked at.
        common_json q = {{"type", "noul"}, {"instructions", "i"}};
        // An empty string leaves the member out altogether, which is the case under test. It does
        // not stand for an empty object.
        if (!r.criteria.empty()) {
            q["criteria"] = common_json::parse(r.criteria);
        }
        const common_json body = {{"state", "s"}, {"questions", {{"q", q}}}};
        const std::vector<decision_question> got = decision_parse_request(config_for(r.type), body, false);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(keys(got[0]), r.order) << r.type << " " << r.criteria;
        for (const auto & o : got[0].options) {
            // Picks the expected description by key, so a wrong order is reported by the check
            // above and does not cause misleading description failures here.
            EXPECT_EQ(o.description, o.key == "false" ? r.false_desc : r.true_desc) << r.type << " " << r.criteria;
        }
    }
}

// The h2o type fills in what a question leaves out, where other types refuse it.
TEST(DecisionRequest, H2oDefaults) {
    // Neither type nor instructions are given. Two options stay within this model's limit of
    // three, so the count plays no part.
    const common_json body =
        common_json::parse(R"({"state": "s", "questions": {"q": {"criteria": {"x": 1, "y": 2}}}})");
    const std::vector<decision_question> got =
        decision_parse_request(config_for(DECISION_TYPE_H2O_LIGHTNING), body, false);
    ASSERT_EQ(got.size(), 1u);
    // A missing type is taken as choice, so the criteria are read as named options and keep the
    // order x, y.
    EXPECT_EQ(got[0].type, DECISION_QUESTION_CHOICE);
    EXPECT_EQ(got[0].instructions, "");
    EXPECT_EQ(keys(got[0]), (std::vector<std::string>{"x", "y"}));
    // elsewhere a missing type has no default
    EXPECT_THROW(decision_parse_request(config_for(DECISION_TYPE_LFM2_D1), body, false), std::invalid_argument);
}

// decision_parse_media has two results: the decoded files go to its last argument, and the state
// comes back without the parts they were taken from. The bodies have no questions, as this step
// does not need them.
TEST(DecisionMedia, DataUrlsFromArraysAndMessageParts) {
    // base64 of "one", "two", "three", "four"
    const std::string one = "b25l", two = "dHdv", three = "dGhyZWU=", four = "Zm91cg==";
    struct row {
        const char * what;
        decision_type type;
        std::string body;
        // The decoded contents as plain text, in the order in which they must be collected.
        std::vector<std::string> media;
        // It is parsed before use, so a state that is plain text needs its own JSON quotes, as in
        // "\"look\"".
        std::string state;   // the state left, as JSON text
    };
    // Media are collected from "files", then "images", then message parts in reading order, even
    // if the state is written first. A URL may be a plain string or sit in an object under "url";
    // audio may also be bare base64 under "data". A part that was taken disappears whole, with
    // extras such as "detail", and may leave an empty content array. Parts without a usable type
    // or URL stay untouched, as do video parts for a type that takes no video. Only a state that
    // is an array, or an object with a "messages" array, is searched.
    const std::vector<row> rows = {
        {"images with a text state",
         DECISION_TYPE_LFM2_D1,
         R"({"state": "look", "images": [")" + png(one) + "\"]}",
         {"one"},
         R"("look")"},
        {"files before images before parts",
         DECISION_TYPE_LFM2_D1,
         R"({"files": [")" + png(one) + R"("], "images": [")" + png(two) + R"("], "state": {"messages": [
            {"role": "user", "name": "u", "content": [{"type": "text", "text": "hi"},
                {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,)" +
             three + R"(", "detail": "low"}}]}],
            "extra": 1}})",
         {"one", "two", "three"},
         R"({"messages": [{"role": "user", "name": "u", "content": [{"type": "text", "text": "hi"}]}], "extra": 1})"},
        {"a conversation as the state",
         DECISION_TYPE_LFM2_D1,
         R"({"state": [{"role": "user", "content": [{"type": "image_url", "image_url": ")" + png(one) +
             R"("}, {"type": "input_audio", "input_audio": {"data": ")" + two + R"(", "format": "wav"}},
             {"type": "input_audio", "input_audio": {"url": "data:audio/wav;base64,)" +
             three + R"("}}]},
             "plain", {"role": "user", "content": "text"}]})",
         {"one", "two", "three"},
         R"([{"role": "user", "content": []}, "plain", {"role": "user", "content": "text"}])"},
        {"other parts stay",
         DECISION_TYPE_LFM2_D1,
         R"({"state": [{"content": [7, {"type": "image_url"}, {"type": 3, "image_url": "x"}, {"image_url": "y"}]}]})",
         {},
         R"([{"content": [7, {"type": "image_url"}, {"type": 3, "image_url": "x"}, {"image_url": "y"}]}])"},
        {"video parts stay",
         DECISION_TYPE_LFM2_D1,
         R"({"state": [{"content": [{"type": "video_url", "video_url": "data:video/mp4;base64,)" + four + R"("}]}]})",
         {},
         R"([{"content": [{"type": "video_url", "video_url": "data:video/mp4;base64,)" + four + R"("}]}])"},
        {"video parts on lfm3-d1",
         DECISION_TYPE_LFM3_D1,
         R"({"state": [{"content": [{"type": "video_url", "video_url": {"url": "data:video/mp4;base64,)" + four +
             R"("}}]}]})",
         {"four"},
         R"([{"content": []}])"},
        {"video parts on lfm3-d1-omni",
         DECISION_TYPE_LFM3_D1_OMNI,
         R"({"state": [{"content": [{"type": "video_url", "video_url": "data:video/mp4;base64,)" + four + R"("}]}]})",
         {"four"},
         R"([{"content": []}])"},
        {"empty videos",
         DECISION_TYPE_LFM2_D1,
         R"({"state": "s", "videos": [], "images": null, "files": null})",
         {},
         R"("s")"},
        {"videos object empty or null", DECISION_TYPE_LFM2_D1, R"({"state": "s", "videos": {}})", {}, R"("s")"},
        {"state without messages",
         DECISION_TYPE_LFM2_D1,
         R"({"state": {"content": [{"type": "image_url"}]}})",
         {},
         R"({"content": [{"type": "image_url"}]})"},
        {"messages not an array", DECISION_TYPE_LFM2_D1, R"({"state": {"messages": "m"}})", {}, R"({"messages": "m"})"},
        {"ocr with two files",
         DECISION_TYPE_OCR_JEV,
         R"({"state": "text", "files": [")" + png(one) + R"(", ")" + png(two) + "\"]}",
         {"one", "two"},
         R"("text")"},
    };
    for (const row & r : rows) {
        // A new list for each row, so no file from one row can show up in the next.
        decision_media media;
        const common_json state = decision_parse_media(config_for(r.type), common_json::parse(r.body), media);
        std::vector<std::vector<uint8_t>> want;
        for (const std::string & m : r.media) {
            want.push_back(bytes(m));
        }
        // Compares the number of files, their order and each byte.
        EXPECT_EQ(media, want) << r.what;
        // Parsing and dumping the expected text evens out its spacing, so the row can be laid out
        // freely. Member order still counts in the comparison.
        EXPECT_EQ(state.dump(), common_json::parse(r.state).dump()) << r.what;
    }
}

// Bodies that decision_parse_media must refuse, each with its exact message. Where a body could
// break more than one rule, the row also fixes which one is reported.
TEST(DecisionMedia, Refusals) {
    // Here this is the complete data URL, unlike the bare base64 of the same name in the test
    // above.
    const std::string one = png("b25l");
    // Builds the inside of a JSON array, without the brackets: n copies of the same URL, quoted
    // and separated by commas. Repeating one image is enough because the limits count entries, not
    // different contents.
    auto images = [&](int n) {
        std::string s;
        for (int i = 0; i < n; i++) {
            s += (i ? ", \"" : "\"") + one + "\"";
        }
        return s;
    };
    // Shared by the rows where a value is no data URL at all: a web address, a file path, a
    // number, or an object where "files" and "images" expect a string.
    const std::string urls = "media must be data URLs (data:image/..., data:audio/... or data:video/...;base64,...)";
    struct row {
        decision_type type;
        std::string body;
        std::string want;
    };
    // The limit of 8 covers all sources together: 5 files and 4 images make 9 and are refused,
    // though neither list is too long. With 8 images and one audio part the total is again 9, but
    // the message speaks of media files. "videos" is refused for any value with content, even 0,
    // while the test above accepts it empty. In the OCR row with an object in "files" there are
    // two entries, so the bad entry is reported and not the count.
    const std::vector<row> rows = {
        {DECISION_TYPE_LFM2_D1,
         R"({"state": [{"content": [{"type": "image_url", "image_url": {"url": "https://example.com/a.png"}}]}]})",
         urls},
        {DECISION_TYPE_LFM2_D1, R"({"images": ["file:///etc/passwd"], "state": "s"})", urls},
        {DECISION_TYPE_LFM2_D1, R"({"images": [3], "state": "s"})", urls},
        {DECISION_TYPE_LFM2_D1,
         R"({"state": [{"content": [{"type": "input_audio", "input_audio": {"url": "file://a.wav"}}]}]})",
         "audio must be base64 data"},
        {DECISION_TYPE_LFM2_D1,
         R"({"state": [{"content": [{"type": "input_audio", "input_audio": {"data": "http://x/a.wav"}}]}]})",
         "audio must be base64 data"},
        {DECISION_TYPE_LFM2_D1, R"({"state": [{"content": [{"type": "input_audio", "input_audio": {}}]}]})",
         "audio must be base64 data"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "images": [)" + images(9) + "]}",
         "too many images, the maximum is 8"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "files": [)" + images(5) + R"(], "images": [)" + images(4) + "]}",
         "too many images, the maximum is 8"},
        {DECISION_TYPE_LFM2_D1,
         R"({"images": [)" + images(8) +
             R"(], "state": [{"content": [{"type": "input_audio", "input_audio": {"data": "b25l"}}]}]})",
         "too many media files, the maximum is 8"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "videos": ["data:video/mp4;base64,b25l"]})",
         "\"videos\" is not supported"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "videos": "v"})", "\"videos\" is not supported"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "videos": 0})", "\"videos\" is not supported"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "images": "x"})", "\"images\" must be an array"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "files": {}})", "\"files\" must be an array"},
        {DECISION_TYPE_OCR_JEV, R"({"state": ["s"]})", "\"state\" must be the OCR text"},
        {DECISION_TYPE_OCR_JEV, R"({"state": "s", "images": [)" + images(1) + "]}",
         "this model needs exactly 2 images (the original, then the rendered one), got 1"},
        {DECISION_TYPE_OCR_JEV,
         R"({"state": "s", "images": [)" + images(1) + R"(], "files": [{"type": "image_url", "image_url": ")" + one +
             "\"}]}",
         urls},
        // the decoder's own refusals
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "images": ["data:text/plain;base64,b25l"]})",
         "Invalid uri format: data:text/plain;base64"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "images": ["data:image/png,b25l"]})", "uri must be base64 encoded"},
        {DECISION_TYPE_LFM2_D1, R"({"state": "s", "images": ["data:image/png;base64,b2,5l"]})",
         "Invalid uri-encoded base64 value"},
    };
    for (const row & r : rows) {
        decision_media media;
        try {
            // The returned state is ignored, because a refusal must leave this call by an
            // exception.
            decision_parse_media(config_for(r.type), common_json::parse(r.body), media);
            // Reached only if nothing was thrown. Without it, a body that is wrongly accepted
            // would pass unnoticed, since the comparison sits in the catch block. It does not end
            // the test, so the remaining rows still run.
            ADD_FAILURE() << r.body << ": accepted";
        } catch (const std::invalid_argument & e) {
            // The whole message is compared and not just a part of it, so any rewording in the
            // parser or the decoder has to be repeated in these rows.
            EXPECT_EQ(std::string(e.what()), r.want) << r.body;
        }
    }
}
