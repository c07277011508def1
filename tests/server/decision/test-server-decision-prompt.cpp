// Decision prompt text: the variables every decision type gives the model's "kairos" template
// (seen through a template that writes them back as JSON), the h2o-lightning state and question
// object, user text kept from posing as marks, media markers or special tokens, single-token
// option labels with their fallbacks, clipping, escaping and Unicode trimming.
#include "engine/decision/server-decision-prompt.h"

#include "base/server-common.h"
#include "decision-test-model.h"
#include "engine/decision/server-decision-text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Writes every global the renderer may set as one JSON object, in a fixed order.
const char * JSON_KAIROS = R"({%- macro m(name, v) -%}{{ name | tojson }}: {{ v | tojson }}, {%- endmacro -%}
{ {%- for name in [] %}{% endfor -%}
{%- if id is defined %}{{ m("id", id) }}{% endif -%}
{%- if type is defined %}{{ m("type", type) }}{% endif -%}
{%- if instructions is defined %}{{ m("instructions", instructions) }}{% endif -%}
{%- if state is defined %}{{ m("state", state) }}{% endif -%}
{%- if options is defined %}{{ m("options", options) }}{% endif -%}
{%- if questions is defined %}{{ m("questions", questions) }}{% endif -%}
{%- if images is defined %}{{ m("images", images) }}{% endif -%}
{%- if audio is defined %}{{ m("audio", audio) }}{% endif -%}
{%- if sep is defined %}{{ m("sep", sep) }}{% endif -%}
{%- if mark_state is defined %}{{ m("mark_state", mark_state) }}{% endif -%}
{%- if mark_question is defined %}{{ m("mark_question", mark_question) }}{% endif -%}
{%- if mark_option is defined %}{{ m("mark_option", mark_option) }}{% endif -%}
"end": 0})";

// The globals the template saw, without the closing member.
common_json globals_of(const std::string & text) {
    // The text has to be valid JSON, otherwise parsing throws and the test fails. The template
    // writes a comma after each global, and the constant "end" member makes the last comma legal;
    // it is removed here because it is no global.
    common_json j = common_json::parse(text);
    j.erase("end");
    return j;
}

// Globals have no order a template can see; everything inside them keeps its order.
void expect_globals(const common_json & got, const common_json & expected, const std::string & what) {
    // Equal sizes together with the loop below rule out extra globals: each expected name must be
    // present, and then no room is left for another.
    EXPECT_EQ(got.size(), expected.size()) << what << ": " << got.dump();
    for (const auto & kv : expected.items()) {
        // Presence is tested before the value is read, so an absent global is reported as
        // "missing" instead of being looked up.
        EXPECT_TRUE(got.contains(kv.key()) && got[kv.key()] == kv.value())
            << what << ": " << kv.key() << " is " << (got.contains(kv.key()) ? got[kv.key()].dump() : "missing");
    }
}

// Takes a description for each option, where null means none. The type comes last with a default
// because most callers ask a choice question.
decision_question choice(const std::string & id, const common_json & instructions,
                         const std::vector<std::pair<std::string, common_json>> & options,
                         decision_question_type type = DECISION_QUESTION_CHOICE) {
    decision_question q;
    q.id = id;
    q.type = type;
    q.instructions = instructions;
    for (const auto & o : options) {
        q.options.push_back({o.first, o.second});
    }
    return q;
}

// The two-digit numbers and the pairs from AA to AD are there for the label test with thirty
// options, which needs each of them to be a single token.
const decision_test_model & vocab() {
    static const decision_test_model m({"AA", "AB", "AC", "AD", "00",  "01",  "02",  "03", "04", "05", "06",
                                        "07", "08", "09", "10", "11",  "12",  "13",  "14", "15", "16", "17",
                                        "18", "19", "20", "21", "22",  "23",  "24",  "25", "26", "27", "28",
                                        "29", "ye", "Ye", "YE", "yes", "Yes", "YES", "no", "No", "NO"},
                                       {"<|im_start|>", "<mask>"});
    return m;
}

// Adds to the common config only what a type needs beyond the template. Three labels are enough
// for the questions rendered with these types here, which have at most three options.
decision_model_config config_of(decision_type type) {
    decision_model_config c = vocab().config(type, JSON_KAIROS);
    switch (type) {
        case DECISION_TYPE_LEV:
        case DECISION_TYPE_NIMBLE:
        case DECISION_TYPE_PPLX_DECIDER:
        case DECISION_TYPE_VLLM_D3:
        case DECISION_TYPE_GRANITE_SWITCH: c.label_texts = {"A", "B", "C"}; break;
        case DECISION_TYPE_H2O_LIGHTNING: c.label_texts = {"L0", "L1", "L2"}; break;
        // The mask text has to be known for this type, because user text containing it is changed
        // before rendering, as the GlobalsPerType row for it shows.
        case DECISION_TYPE_LAYA: c.mask_text = "<mask>"; break;
        case DECISION_TYPE_LFM3_D1:
        case DECISION_TYPE_LFM3_D1_OMNI: decision_set_special_texts(c, {"<|im_start|>"}); break;
        default: break;
    }
    return c;
}

}   // namespace

// One question (instructions with a token-syntax text and a mask text, options x and y) rendered
// for every type; each row is the whole object the template saw.
TEST(DecisionPrompt, GlobalsPerType) {
    const decision_question q = choice("q1", "Pick <|x|><mask>", {{"x", nullptr}, {"y", "why"}});
    const common_json state = "S";
    const std::string plain_options = R"([{"key": "x", "description": null}, {"key": "y", "description": "why"}])";
    const std::string labelled = R"([{"key": "x", "description": null, "label": "A"},
                                     {"key": "y", "description": "why", "label": "B"}])";
    // For the types that assign labels themselves, the one-character keys x and y serve as their
    // own labels.
    const std::string own = R"([{"key": "x", "description": null, "label": "x"},
                                {"key": "y", "description": "why", "label": "y"}])";
    // The object that several types share. Instructions go through dump() so that quotes and
    // escapes are right, whatever text a row passes in.
    auto base = [&](const std::string & options, const std::string & instructions = "Pick <|x|><mask>") {
        return R"({"id": "q1", "type": "choice", "instructions": )" + common_json(instructions).dump() +
               R"(, "state": "S", "options": )" + options + R"(, "images": []})";
    };
    // Computed with the function itself, so the rows that use it check that the text was
    // neutralised, not what the neutralised form looks like.
    const std::string neutral = decision_neutralize_token_syntax("Pick <|x|><mask>");
    struct row {
        decision_type type;
        std::string expected;
    };
    // The rows differ from the shared object in few places. Laya turns the mask text into a blank
    // but leaves "<|x|>". The d1omni type neutralises the instructions, ocr-jev only the state.
    // Kev passes state, instructions, keys and descriptions through decision_state_text.
    // H2o-lightning gets no id, and nimble also gets its question as a list of one.
    const std::vector<row> rows = {
        {DECISION_TYPE_OPENJEV, base(plain_options)},
        {DECISION_TYPE_LEV, R"({"id": "q1", "instructions": "Pick <|x|><mask>",
            "options": [{"description": null, "key": "x", "label": "A"}, {"description": "why", "key": "y", "label": "B"}],
            "state": "S", "type": "choice", "images": []})"},
        {DECISION_TYPE_KEV, R"({"id": "q1", "type": "choice", "instructions": )" +
                                common_json(decision_state_text(common_json("Pick <|x|><mask>"))).dump() +
                                R"(, "state": )" + common_json(decision_state_text(state)).dump() +
                                R"(, "options": [{"key": )" + common_json(decision_state_text("x")).dump() +
                                R"(, "description": null}, {"key": )" + common_json(decision_state_text("y")).dump() +
                                R"(, "description": )" + common_json(decision_state_text("why")).dump() +
                                R"(}], "images": []})"},
        {DECISION_TYPE_NIMBLE, R"({"id": "q1", "type": "choice", "instructions": "Pick <|x|><mask>", "state": "S",
            "options": )" + labelled +
                                   R"(, "questions": [{"id": "q1", "type": "choice",
            "instructions": "Pick <|x|><mask>", "options": )" +
                                   labelled + R"(}], "images": []})"},
        {DECISION_TYPE_LAYA, base(plain_options, "Pick <|x|> ")},
        {DECISION_TYPE_PPLX_DECIDER, base(labelled)},
        {DECISION_TYPE_VLLM_D3, base(labelled)},
        {DECISION_TYPE_LFM2_D1, base(own)},
        {DECISION_TYPE_LFM2_D1_OMNI,
         R"({"id": "q1", "type": "choice", "instructions": )" + common_json(neutral).dump() +
             R"(, "state": "S", "options": )" + plain_options +
             R"(, "images": [], "audio": false, "sep": "<<d1omni:sep>>", "mark_state": "<<d1omni:state>>",
             "mark_question": "<<d1omni:question>>", "mark_option": "<<d1omni:option>>"})"},
        {DECISION_TYPE_GRANITE_SWITCH, base(labelled)},
        {DECISION_TYPE_H2O_LIGHTNING, R"({"type": "choice", "state": "S", "instructions": "Pick <|x|><mask>",
            "options": [{"label": "L0", "key": "x", "description": null},
                        {"label": "L1", "key": "y", "description": "why"}], "images": []})"},
        {DECISION_TYPE_OCR_JEV, R"({"id": "q1", "type": "choice", "instructions": "Pick <|x|><mask>",
            "state": )" + common_json(decision_neutralize_token_syntax("S")).dump() +
                                    R"(, "options": )" + plain_options + R"(, "images": []})"},
        {DECISION_TYPE_LFM3_D1, base(own)},
        {DECISION_TYPE_LFM3_D1_OMNI, base(own)},
    };
    for (const auto & r : rows) {
        const decision_model_config c = config_of(r.type);
        // The state is prepared first and the result handed to the renderer, the order the
        // single-question types are tested in. The marked layout below takes the state as it is.
        const common_json prepared = decision_prepare_state(c, state);
        // The trailing arguments ask for variant 0, no media and no audio, so images is an empty
        // list in each row.
        const common_json got = globals_of(decision_render_prompt(c, prepared, {q}, q, 0, 0, false));
        expect_globals(got, common_json::parse(r.expected), "type " + std::to_string(r.type));
    }
    // the marked layout sees every question at once, members in key order, marks after them
    for (const decision_type t : {DECISION_TYPE_CLEF, DECISION_TYPE_VLLM_DECISION2}) {
        const common_json got = globals_of(decision_render_marked_prompt(config_of(t), state, {q}, 0));
        const common_json expected = common_json::parse(R"({"state": "S", "questions": [{"id": "q1",
            "instructions": "Pick <|x|><mask>", "options": [{"description": null, "key": "x"},
            {"description": "why", "key": "y"}], "type": "choice"}], "images": [], "sep": "<<clef:sep>>",
            "mark_question": "<<clef:question>>", "mark_option": "<<clef:option>>"})");
        expect_globals(got, expected, "type " + std::to_string(t));
    }
}

TEST(DecisionPrompt, UserTextCannotPoseAsMarksOrMedia) {
    const std::string & marker = server_media_marker();
    // One question carries three kinds of text that must not pass for structure: a mark of the
    // marked layout, a media marker, and a mark of the d1omni layout in an option key.
    const decision_question q =
        choice("q", "a<<clef:question>>b" + marker + "c", {{"k<<d1omni:sep>>", nullptr}, {"j", nullptr}});
    const common_json marked = globals_of(decision_render_marked_prompt(config_of(DECISION_TYPE_CLEF), "s", {q}, 1));
    // The colon of the mark becomes a blank, so the text stays readable but no longer equals a
    // mark. The media marker is replaced by one blank.
    EXPECT_EQ(marked["questions"][0]["instructions"], "a<<clef question>>b c");
    // The list holds one marker for the one media item announced in the call; the marker in the
    // user's text adds nothing to it.
    EXPECT_EQ(marked["images"], common_json::array({marker}));

    const common_json omni =
        globals_of(decision_render_prompt(config_of(DECISION_TYPE_LFM2_D1_OMNI), "s", {q}, q, 0, 2, true));
    EXPECT_EQ(omni["options"][0]["key"], "k<<d1omni sep>>");
    // Each layout defuses its own marks only: the clef mark passes unchanged here, since this
    // layout does not split on it, while the d1omni mark in the key is changed.
    EXPECT_EQ(omni["instructions"], "a<<clef:question>>b c");
    EXPECT_EQ(omni["images"], common_json::array({marker, marker}));
    EXPECT_EQ(omni["audio"], true);

    // spoken instructions: one more media item after the request's own
    const decision_question spoken = choice("q", {{"type", "input_audio"}}, {{"x", nullptr}, {"y", nullptr}});
    const common_json s = globals_of(
        decision_render_prompt(config_of(DECISION_TYPE_OPENJEV), "s" + marker, {spoken}, spoken, 0, 1, false));
    EXPECT_EQ(s["instructions"], marker);
    // The marker standing for the spoken instructions is not listed among the images, which stay
    // at the request's single item. The one typed into the state has become a blank.
    EXPECT_EQ(s["images"], common_json::array({marker}));
    EXPECT_EQ(s["state"], "s ");
}

TEST(DecisionPrompt, LevReversedVariantKeepsLabelsInDisplayOrder) {
    const decision_question q = choice("q", "i", {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}});
    // Variant 1 shows the options in reverse. Labels are handed out after the reversal, so c, now
    // first, gets A, and the template always prints A, B, C from top to bottom.
    const common_json g = globals_of(decision_render_prompt(config_of(DECISION_TYPE_LEV), "s", {q}, q, 1, 0, false));
    const common_json expected = common_json::parse(R"([{"description": null, "key": "c", "label": "A"},
        {"description": null, "key": "b", "label": "B"}, {"description": null, "key": "a", "label": "C"}])");
    EXPECT_EQ(g["options"], expected);
}

TEST(DecisionPrompt, H2oStateAndLastOption) {
    decision_model_config c = config_of(DECISION_TYPE_H2O_LIGHTNING);
    // Sets the text that the third state below contains; the escaping is driven by this list.
    decision_set_special_texts(c, {"<|im_start|>"});
    struct state_row {
        common_json state;
        std::string text;
    };
    // An object becomes compact JSON text with member order and non-ASCII letters kept. A string
    // is used as it is, without being quoted again. In the last row only the angle brackets of the
    // special text are escaped, and the plain "<" before z stays.
    const std::vector<state_row> states = {
        {common_json::parse(R"({"a": [1, 2.5], "b": {"c": "é"}})"), R"({"a":[1,2.5],"b":{"c":"é"}})"},
        {"as is: {\"a\": 1}", "as is: {\"a\": 1}"},
        {"x<|im_start|>y<z", "x\\u003c|im_start|\\u003ey<z"},
    };
    for (const auto & r : states) {
        // Compared with a JSON string on purpose: for this type even an object state comes back as
        // text.
        EXPECT_EQ(decision_prepare_state(c, r.state), common_json(r.text)) << r.state.dump();
    }
    // the last option's trailing blanks become its description
    struct option_row {
        decision_question_type type;
        std::string key;
        common_json description;
        common_json expected;
    };
    // A key without trailing blanks leaves a null description alone. A key of blanks only gives
    // one blank, not an empty text. A description that is present loses its own trailing blanks,
    // and an object is written as text with its member order kept. For a score question a null
    // description turns into the text "null".
    const std::vector<option_row> rows = {
        {DECISION_QUESTION_CHOICE, "No ", nullptr, "No"},
        {DECISION_QUESTION_CHOICE, "No", nullptr, nullptr},
        {DECISION_QUESTION_CHOICE, "   ", nullptr, " "},
        {DECISION_QUESTION_CHOICE, "k", "ends\t ", "ends"},
        {DECISION_QUESTION_CHOICE, "k", common_json::parse(R"({"b": 1, "a": [1, 2]})"), R"({"b": 1, "a": [1, 2]})"},
        {DECISION_QUESTION_SCORE, "1", nullptr, "null"},
    };
    for (const auto & r : rows) {
        // The tested option is placed last, at index 1, because the rule applies to the last
        // option. The instructions start with blanks and a line break, which have to be gone in
        // the result.
        const decision_question q = choice("q", " \n instructions", {{"0", nullptr}, {r.key, r.description}}, r.type);
        const common_json j = decision_labeled_question_json(c, "S", q);
        EXPECT_EQ(j["options"][1]["description"], r.expected) << r.key;
        EXPECT_EQ(j["instructions"], "instructions");
    }
}

TEST(DecisionPrompt, Labels) {
    const decision_model_config lfm3 = config_of(DECISION_TYPE_LFM3_D1);
    const decision_model_config lfm2 = config_of(DECISION_TYPE_LFM2_D1);
    std::vector<std::pair<std::string, common_json>> thirty;
    // Keys such as "option 0" are no single character, so none can be its own label and the
    // assigned sets come into play.
    for (int i = 0; i < 30; i++) {
        thirty.push_back({"option " + std::to_string(i), nullptr});
    }
    const decision_question big = choice("q", "i", thirty);
    std::vector<std::string> letters;
    std::vector<std::string> numbers;
    for (int i = 0; i < 26; i++) {
        letters.emplace_back(1, (char) ('A' + i));
    }
    // The alphabet covers 26 options, and the four pairs bring the list to the thirty needed.
    for (const char * t : {"AA", "AB", "AC", "AD"}) {
        letters.emplace_back(t);
    }
    for (int i = 0; i < 30; i++) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%02d", i);
        numbers.emplace_back(buf);
    }
    EXPECT_EQ(decision_assign_labels(lfm3, big).texts, letters);
    // For the same thirty options this type takes two-digit numbers from "00", where the other
    // continues with letter pairs.
    EXPECT_EQ(decision_assign_labels(lfm2, big).texts, numbers);

    struct row {
        std::vector<std::string> keys;
        std::vector<std::string> labels;
    };
    // In these rows keys serve as labels only if every one is a single character. One longer key,
    // "bb", moves all three options to A, B, C, so the sets are never mixed. "yes" and "no" get
    // letters too, although the vocabulary has them. Keys that differ in case only stay distinct.
    const std::vector<row> rows = {
        {{"x", "y", "z"}, {"x", "y", "z"}},
        {{"yes", "no"}, {"A", "B"}},
        {{"b", "B", "bb"}, {"A", "B", "C"}},
        {{"a", "A"}, {"a", "A"}},
    };
    for (const auto & r : rows) {
        std::vector<std::pair<std::string, common_json>> opts;
        for (const auto & k : r.keys) {
            opts.push_back({k, nullptr});
        }
        EXPECT_EQ(decision_assign_labels(lfm2, choice("q", "i", opts)).texts, r.labels) << r.keys[0];
    }
    const decision_labels groups = decision_assign_labels(lfm2, choice("q", "i", {{"x", nullptr}, {"y", nullptr}}));
    // One group per option, in option order, each with the ids that count as that option's answer.
    EXPECT_EQ(groups.groups, (std::vector<std::vector<int32_t>>{{vocab().token("x")}, {vocab().token("y")}}));

    // noul: the yes forms for "true", the no forms otherwise
    const decision_labels noul =
        decision_assign_labels(lfm2, choice("q", "i", {{"true", nullptr}, {"false", nullptr}}, DECISION_QUESTION_NOUL));
    // Each answer of a noul question is read through three spellings, so its group holds three ids
    // where the other questions above have one.
    EXPECT_EQ(noul.groups[0], (std::vector<int32_t>{vocab().token("yes"), vocab().token("Yes"), vocab().token("YES")}));
    EXPECT_EQ(noul.groups[1], (std::vector<int32_t>{vocab().token("no"), vocab().token("No"), vocab().token("NO")}));
    try {
        // Score keys get no fallback: "10x" is longer than the vocabulary's "10", and the call
        // throws instead of switching to letters. The type is runtime_error here, not the
        // invalid_argument thrown when labels run out.
        decision_assign_labels(lfm2, choice("q", "i", {{"1", nullptr}, {"10x", nullptr}}, DECISION_QUESTION_SCORE));
        ADD_FAILURE() << "a score key of two tokens was taken";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "decision label is not a single token: 10x");
    }
}

TEST(DecisionPrompt, LabelFallbackScansFromA) {
    // "27" is two tokens here: option 27 takes the first single unused fallback, "A"
    std::vector<std::string> extra;
    for (int i = 0; i < 30; i++) {
        // Leaves out one number, so that exactly one of the thirty labels is not a single token in
        // this vocabulary.
        if (i != 27) {
            char buf[8];
            snprintf(buf, sizeof(buf), "%02d", i);
            extra.emplace_back(buf);
        }
    }
    const decision_test_model m(extra);
    const decision_model_config c = m.config(DECISION_TYPE_LFM2_D1, "x");
    std::vector<std::pair<std::string, common_json>> opts;
    for (int i = 0; i < 30; i++) {
        opts.push_back({"o" + std::to_string(i), nullptr});
    }
    const decision_labels l = decision_assign_labels(c, choice("q", "i", opts));
    // The neighbours on both sides keep their numbers: a failed label is replaced alone, and the
    // numbering goes on from the option's index instead of closing the gap.
    EXPECT_EQ(l.texts[26], "26");
    EXPECT_EQ(l.texts[27], "A");
    EXPECT_EQ(l.texts[28], "28");

    // 96 single-character fallbacks (letters) and "00".."29" minus one: 200 options cannot all be labelled
    std::vector<std::pair<std::string, common_json>> many;
    for (int i = 0; i < 200; i++) {
        many.push_back({"o" + std::to_string(i), nullptr});
    }
    try {
        decision_assign_labels(c, choice("q", "i", many));
        // Reached only if labelling succeeds, which would mean that labels were repeated or that
        // some are not single tokens.
        ADD_FAILURE() << "200 options were labelled";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "no single-token label left for 200 options");
    }
}

TEST(DecisionPrompt, ClipKeepsHeadAndTail) {
    const decision_model_config c = config_of(DECISION_TYPE_H2O_LIGHTNING);
    // one token per character: "b" then "a"s then "c"
    const std::string exact = "b" + std::string(31998, 'a') + "c";
    EXPECT_EQ(decision_clip_text(c, exact), exact);
    const std::string longer = "b" + std::string(32100, 'a') + "c";
    const std::string clipped = decision_clip_text(c, longer);
    // 32102 tokens are over the limit, so the first 16000 ("b" and 15999 a) and the last 16000
    // (15999 a and "c") are kept. The separator between them comes on top of the 32000.
    EXPECT_EQ(clipped, "b" + std::string(15999, 'a') + "\n...\n" + std::string(15999, 'a') + "c");
    const std::string bytes_short = std::string(32000, 'a');
    EXPECT_EQ(decision_clip_text(c, bytes_short), bytes_short);
}

TEST(DecisionPrompt, EscapeAndTrim) {
    decision_model_config c = config_of(DECISION_TYPE_H2O_LIGHTNING);
    // One text is the beginning of another, which makes the order of matching visible in the rows
    // below.
    decision_set_special_texts(c, {"<|im_start|>", "<|im", "<s>"});
    struct row {
        std::string in;
        std::string out;
    };
    // The longest special text wins: in the first row the closing bracket is escaped as well,
    // which matching "<|im" alone would not do. In the second row only the short one fits.
    // Brackets that belong to no special text, as in "<b>", are left alone.
    const std::vector<row> esc = {
        {"a<|im_start|>b", "a\\u003c|im_start|\\u003eb"},
        {"<|im_x", "\\u003c|im_x"},
        {"<b> <s>", "<b> \\u003cs\\u003e"},
        {"plain", "plain"},
    };
    for (const auto & r : esc) {
        EXPECT_EQ(decision_escape_special_texts(c, r.in), r.out) << r.in;
    }
    // Trimming works on code points, not bytes: the ideographic and no-break spaces go as whole
    // sequences, and a text of blanks only ends up empty.
    const std::vector<row> left = {
        {" \t\n x ", "x "},
        {"\xE3\x80\x80\xC2\xA0x", "x"},       // U+3000, U+00A0
        {"\x85x", "x"},                       // a lone byte 0x85 counts as U+0085
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // U+200B is not white space
        {"   ", ""},
    };
    for (const auto & r : left) {
        EXPECT_EQ(utf8_trim_left(r.in), r.out) << r.in;
    }
    // Going backwards, the trim has to find where a sequence starts before it can judge it. If the
    // cut sequence were judged byte by byte as blanks, part of a character would vanish.
    const std::vector<row> right = {
        {" x \t\n", " x"},
        {"x\xE2\x80\xAF", "x"},       // U+202F
        {"x\xE2\x80", "x\xE2\x80"},   // a cut sequence: bytes 0xE2 and 0x80 are not white space
        {"   ", ""},
    };
    for (const auto & r : right) {
        EXPECT_EQ(utf8_trim_right(r.in), r.out) << r.in;
    }
    // clean detokenisation: invalid UTF-8 becomes U+FFFD
    const decision_test_model m({"\xC3"});
    const decision_model_config mc = m.config(DECISION_TYPE_OPENJEV, "x");
    const std::vector<int32_t> ids = {m.token("a"), m.token("\xC3")};
    // The pointers form a half-open range, the second one past the last id. The unfinished byte
    // comes out as EF BF BD, the UTF-8 form of U+FFFD, and the "a" before it is untouched.
    EXPECT_EQ(decision_detokenize_clean(mc, ids.data(), ids.data() + ids.size()), "a\xEF\xBF\xBD");
}
