// The decision JSON writer against Python's json.dumps (a golden file the generator script
// wrote once) and its own rules; the decision text helpers (copying walkers, breaking special
// texts, token syntax, plain-text rendering) against plain references; the task counts.
#include "engine/decision/server-decision-json.h"
#include "engine/decision/server-decision-text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Goes in after the first character of a special text, so the text no longer matches while it
// still looks the same to a reader.
const std::string ZWSP = "\xE2\x80\x8B";
// Stands in for both bars of a token marker. It takes two bytes where "|" takes one, so each
// neutralized marker grows by two bytes.
const std::string BAR = "\xC2\xA6";

// {"a": {"a": ... {"a": leaf}}} with n levels of objects above the leaf.
common_json nested(int n, const common_json & leaf) {
    common_json v = leaf;
    for (int i = 0; i < n; i++) {
        // Wraps from the inside out: n = 2 and leaf 1 give {"a": {"a": 1}}, and n = 0 gives the
        // bare leaf.
        v = common_json{{"a", v}};
    }
    return v;
}

// The plain reference of breaking special texts: at each position try the texts in stored order
// (longest first) by direct comparison, as many passes as it takes.
std::string break_reference(const std::vector<std::string> & sorted, const std::string & text) {
    std::string cur = text;
    // Passes repeat until one inserts nothing, since an inserted separator can complete another
    // special text and a match can hide one that overlaps it.
    for (bool changed = true; changed;) {
        changed = false;
        std::string out;
        size_t i = 0;
        while (i < cur.size()) {
            const std::string * hit = nullptr;
            for (const std::string & t : sorted) {
                // Near the end of the text compare sees fewer bytes than t has and reports a
                // difference, so a cut-off special text is no match. The first hit wins, which is
                // the longest given the stored order.
                if (cur.compare(i, t.size(), t) == 0) {
                    hit = &t;
                    break;
                }
            }
            if (hit == nullptr) {
                out += cur[i++];
                continue;
            }
            const unsigned char lead = (unsigned char) (*hit)[0];
            // The lead byte tells how long the first character is: 0x3C gives 1, 0xC3 gives 2,
            // 0xE2 gives 3 and 0xF0 gives 4. The minimum keeps a text that is cut inside its first
            // character from being overrun.
            const size_t head = std::min<size_t>(lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, hit->size());
            out += hit->substr(0, head);
            // A text of a single character has no place for a separator. It is copied as it is and
            // changed stays false; setting it would make the outer loop run forever.
            if (head < hit->size()) {
                out += ZWSP;
                changed = true;
            }
            out += hit->substr(head);
            // Skips the whole match, so an overlapping text waits for the next pass: with "ab" and
            // "bc", "abc" first becomes a, separator, bc, and the second pass then splits "bc".
            i += hit->size();
        }
        cur = out;
    }
    return cur;
}

// Uses the library's setter so the fields derived from the texts are filled too; the long mixed
// test compares this with a record that has been filled by hand.
decision_model_config with_specials(const std::vector<std::string> & texts) {
    decision_model_config c;
    decision_set_special_texts(c, texts);
    return c;
}

// Options get the keys "0", "1" and so on with null descriptions. The default instructions are a
// plain string, which counts as written rather than spoken.
decision_question question(decision_question_type type, size_t n_options, common_json instructions = "x") {
    decision_question q;
    q.id = "q";
    q.type = type;
    q.instructions = std::move(instructions);
    for (size_t i = 0; i < n_options; i++) {
        q.options.push_back({std::to_string(i), common_json()});
    }
    return q;
}

}   // namespace

TEST(DecisionJson, EqualsPythonJsonDumps) {
    std::ifstream in(std::string(TARN_SERVER_TEST_DATA) + "/decision-json-dump.json");
    ASSERT_TRUE(in) << "golden file";
    std::stringstream ss;
    ss << in.rdbuf();
    const common_json cases = common_json::parse(ss.str());
    // Guards against a cut or nearly empty golden file, with which the loop below would pass after
    // checking little or nothing.
    ASSERT_GE(cases.size(), 400u);
    for (const auto & c : cases) {
        // A null indent in the file is Python's None, which the writer takes as -1 and answers
        // with no line breaks at all.
        const int indent = c.at("indent").is_null() ? -1 : c.at("indent").get<int>();
        const std::string got =
            decision_json_dump(c.at("doc"), indent, c.at("item_sep").get<std::string>(),
                               c.at("key_sep").get<std::string>(), c.at("ensure_ascii").get<bool>());
        EXPECT_EQ(got, c.at("text").get<std::string>()) << c.dump();
    }
}

TEST(DecisionJson, FloatTable) {
    struct row {
        double number;
        const char * text;
    };
    // The rows sit on both sides of the points where Python changes notation: 0.0001 is written
    // out but 1e-05 is not, and 2.5e15 is written out but 1e+16 is not. Whole numbers keep ".0",
    // and exponents have at least two digits.
    const row rows[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {2.5e15, "2500000000000000.0"},
        {1e16, "1e+16"},
        {1e100, "1e+100"},
        {-0.0, "-0.0"},
        {-1.25e-300, "-1.25e-300"},
        {1.0 / 0.0, "Infinity"},
        {-1.0 / 0.0, "-Infinity"},
    };
    for (const row & r : rows) {
        EXPECT_EQ(decision_json_format_float(r.number), r.text) << r.text;
        // the text reads back to the same number
        if (std::isfinite(r.number)) {
            // Negative zero equals zero in this comparison, so its sign is checked by the text
            // comparison above alone.
            EXPECT_EQ(std::strtod(decision_json_format_float(r.number).c_str(), nullptr), r.number) << r.text;
        }
    }
    EXPECT_EQ(decision_json_format_float(std::nan("")), "NaN");
    // An integer and a float of the same value must stay distinct in the output, as they do in
    // Python.
    EXPECT_EQ(decision_json_dump(common_json(10), -1, ",", ":", false), "10");
    EXPECT_EQ(decision_json_dump(common_json(10.0), -1, ",", ":", false), "10.0");
}

TEST(DecisionJson, StringsAndLayout) {
    struct row {
        std::string text;
        bool ascii;
        std::string want;
    };
    // The first row needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits 0x3D
    // give d83d and whose lower ten bits 0x200 give de00. The control byte 0x1F is escaped in both
    // modes, 0x7F in ASCII mode alone, and the slash in neither.
    const std::vector<row> rows = {
        {"\xF0\x9F\x98\x80", true, "\"\\ud83d\\ude00\""},
        {"\xF0\x9F\x98\x80", false, "\"\xF0\x9F\x98\x80\""},
        {"a\xE9", true, "\"a\\u00e9\""},   // a lone lead byte at the end is its own value
        {"\x1F", true, "\"\\u001f\""},
        {"\x1F", false, "\"\\u001f\""},
        {"\x7F", true, "\"\\u007f\""},
        {"\x7F", false, "\"\x7F\""},
        {"a/b\"\\\b\f\n\r\t", true, "\"a/b\\\"\\\\\\b\\f\\n\\r\\t\""},
    };
    for (const row & r : rows) {
        std::string out;
        decision_json_write_string(out, r.text, r.ascii);
        EXPECT_EQ(out, r.want) << r.want;
    }
    const common_json doc = {{"a", {1, 2}}, {"e", common_json::array()}, {"o", common_json::object()}};
    // With indent 1 the array's items stand at level 2 and get two spaces, while an empty array or
    // object stays on one line with nothing between its brackets.
    EXPECT_EQ(decision_json_dump(doc, 1, ",", ": ", false), "{\n \"a\": [\n  1,\n  2\n ],\n \"e\": [],\n \"o\": {}\n}");
    EXPECT_EQ(decision_json_dump(doc, -1, ",", ":", false), "{\"a\":[1,2],\"e\":[],\"o\":{}}");
    // The indent times the level gives the spaces, here 3 * 2 = 6. A negative indent gives an
    // empty string, without even the newline.
    EXPECT_EQ(decision_json_newline_indent(3, 2), "\n      ");
    EXPECT_EQ(decision_json_newline_indent(-1, 2), "");

    size_t pos = 0;
    const std::string cut = "\xE2\x82";   // a three-byte lead cut by the end
    // A cut sequence yields its lead byte as the value and moves on by one byte, so the caller
    // makes progress and reads 0x82 next.
    EXPECT_EQ(utf8_decode_one(cut, pos), 0xE2u);
    EXPECT_EQ(pos, 1u);
}

TEST(DecisionJson, NestingLimit) {
    // Counting the top object as level 0, the leaf here sits at level 127, the deepest one
    // allowed. One more object puts it at 128 and the writer throws.
    EXPECT_NO_THROW(decision_json_dump(nested(127, 1), 1, ",", ": ", true));
    try {
        decision_json_dump(nested(128, 1), -1, ",", ":", true);
        // Reached when nothing was thrown; it records the failure that a missing exception would
        // otherwise hide.
        ADD_FAILURE() << "128 levels written";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "JSON is nested more than 128 levels deep");
    }
}

TEST(DecisionText, BreakSpecialTexts) {
    struct row {
        std::vector<std::string> specials;
        std::string text;
        std::string want;
    };
    const std::vector<row> rows = {
        {{"<|im_end|>"}, "a<|im_end|>b", "a<" + ZWSP + "|im_end|>b"},
        // the longest text that starts at a position wins
        {{"<|im", "<|im_start|>"}, "<|im_start|>", "<" + ZWSP + "|im_start|>"},
        {{"<|im", "<|im_start|>"}, "<|im_x", "<" + ZWSP + "|im_x"},
        // a first character of two bytes is kept whole
        {{"\xC3\xA9t\xC3\xA9"}, "x\xC3\xA9t\xC3\xA9y", "x\xC3\xA9" + ZWSP + "t\xC3\xA9y"},
        {{"\xE2\x82\xAC\xE2\x82\xAC"}, "\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC" + ZWSP + "\xE2\x82\xAC"},
        // a break can make a new special text, which the next pass breaks
        {{"<" + ZWSP + "|", "<|"}, "<|", "<" + ZWSP + ZWSP + "|"},
        {{"ab"}, "aab abab", "aa" + ZWSP + "b a" + ZWSP + "ba" + ZWSP + "b"},
        // a text inside a matched one is found by the next pass
        {{"ab", "bc"}, "abc", "a" + ZWSP + "b" + ZWSP + "c"},
        // a one-character text cannot be broken
        {{"@"}, "a@b", "a@b"},
        {{"<s>"}, "no specials here", "no specials here"},
        {{}, "<s>", "<s>"},
    };
    for (const row & r : rows) {
        const decision_model_config c = with_specials(r.specials);
        EXPECT_EQ(decision_break_special_texts(c, r.text), r.want) << r.text;
        // Leaves the row with the single text "@" out of the comparison with the reference. The
        // size test comes first, so the row without special texts does not read specials[0].
        if (r.specials.size() != 1 || r.specials[0].size() > 1) {
            EXPECT_EQ(decision_break_special_texts(c, r.text), break_reference(c.special_texts, r.text)) << r.text;
        }
    }
}

TEST(DecisionText, BreakSpecialTextsMatchesReferenceOnLongMixedText) {
    // many texts sharing first bytes, some prefixes of others, some of them non-ASCII; runs longer
    // than a vector block between hits
    std::vector<std::string> specials;
    // Makes "<|t0|>" to "<|t199|>" and "[0]" to "[1393]" in steps of 7. So "[14]" is a special
    // text and "[15]" is a near miss that has to stay whole.
    for (int i = 0; i < 200; i++) {
        specials.push_back("<|t" + std::to_string(i) + "|>");
        specials.push_back("[" + std::to_string(i * 7) + "]");
    }
    // A prefix of "<|t17|>" and of many others, so a search that stopped at the first match
    // instead of the longest would split at the wrong text.
    specials.push_back("<|t1");
    specials.push_back("t17|>");   // inside "<|t17|>"
    specials.push_back("\xC2\xA9x");
    specials.push_back("\xF0\x9F\x98\x80!");
    const decision_model_config c = with_specials(specials);
    std::string text;
    uint32_t x = 99;
    const std::vector<std::string> pieces = {"<|t17|>", "<|t1",  "[14]", "[15]", "\xC2\xA9x", "\xF0\x9F\x98\x80!",
                                             "<|",      "plain", " ",    "<",    "[",         std::string(40, 'q')};
    for (int i = 0; i < 3000; i++) {
        // A linear congruential generator with a fixed seed, so each run builds the same text.
        // Unsigned arithmetic wraps at 32 bits by definition, and the shift takes the upper bits
        // because the low ones repeat after short periods.
        x = x * 1664525u + 1013904223u;
        text += pieces[(x >> 16) % pieces.size()];
    }
    EXPECT_EQ(decision_break_special_texts(c, text), break_reference(c.special_texts, text));
    // a record filled by hand (no lookup built) gives the same
    decision_model_config by_hand;
    // Copying from c keeps the longest-first order that the search relies on.
    by_hand.special_texts = c.special_texts;
    by_hand.special_first_chars = c.special_first_chars;
    EXPECT_EQ(decision_break_special_texts(by_hand, text), decision_break_special_texts(c, text));
}

TEST(DecisionText, NeutralizeTokenSyntax) {
    // A marker is neutralized when its bars enclose a name; an empty name, a space inside or a
    // missing end leaves the text alone. In "<|<|y|>" the first "<|" is followed by no name, so it
    // is copied and the scan still finds the marker that starts two bytes later.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"x<|tool_call|>y", "x<" + BAR + "tool_call" + BAR + ">y"},
        {"<|a|><|B_9|>", "<" + BAR + "a" + BAR + "><" + BAR + "B_9" + BAR + ">"},
        {"<|a b|>", "<|a b|>"},
        {"<||>", "<||>"},
        {"<|x", "<|x"},
        {"<", "<"},
        {"", ""},
        {"<<|x|>", "<<" + BAR + "x" + BAR + ">"},
        {"<|<|y|>", "<|<" + BAR + "y" + BAR + ">"},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(decision_neutralize_token_syntax(r.first), r.second) << r.first;
    }
}

TEST(DecisionText, Walkers) {
    const auto upper = [](const std::string & s) {
        std::string o = s;
        for (char & ch : o) {
            // The cast matters for bytes above 0x7F: toupper is undefined for negative values
            // other than EOF.
            ch = (char) std::toupper((unsigned char) ch);
        }
        return o;
    };
    EXPECT_EQ(json_map_strings(common_json::parse(R"({"a": ["x", 1]})"), upper, 0),
              common_json::parse(R"({"A": ["X", 1]})"));
    // names that become equal: the later value in the earlier member's place
    const common_json merged = json_map_strings(common_json::parse(R"({"a": 1, "b": 2, "A": 3})"), upper, 0);
    // Compared as text so that the order of the members counts: "a" and "A" both become "A", which
    // keeps the first place but takes the last value, 3.
    EXPECT_EQ(merged.dump(), R"({"A":3,"B":2})");

    const decision_model_config c = with_specials({"<s>"});
    EXPECT_EQ(decision_break_special_texts_json(c, common_json::parse(R"({"<s>": ["<s>", null, true, 2.5]})"), 0),
              (common_json{{"<" + ZWSP + "s>", {"<" + ZWSP + "s>", nullptr, true, 2.5}}}));

    // Replacement works on string values and leaves member names alone, so "ab" stays a key
    // although it contains "b".
    EXPECT_EQ(json_replace_in_strings(common_json::parse(R"({"ab": ["abab", {"k": "b"}], "n": 3})"), "b", "c", 0),
              common_json::parse(R"({"ab": ["acac", {"k": "c"}], "n": 3})"));
    // An empty search text occurs at every position, so it has to leave the value unchanged.
    EXPECT_EQ(json_replace_in_strings(common_json("abc"), "", "x", 0), common_json("abc"));

    const common_json sorted = json_sort_keys(common_json::parse(R"({"b": [{"z": 1, "a": 2}], "a": null, "B": 0})"), 0);
    // Keys sort by byte value, which puts "B" (0x42) before "a" (0x61). Objects inside arrays are
    // sorted too.
    EXPECT_EQ(sorted.dump(), R"({"B":0,"a":null,"b":[{"a":2,"z":1}]})");

    // 127 levels below the top pass every walker, 128 fail with the limit's message
    const common_json ok = nested(127, "s");
    const common_json deep = nested(128, "s");
    // The walkers go through one list so that each meets the same limit with the same message; the
    // index in a failure tells which one broke it.
    const std::vector<std::function<void(const common_json &)>> walkers = {
        [&](const common_json & v) { json_map_strings(v, upper, 0); },
        [&](const common_json & v) { decision_break_special_texts_json(c, v, 0); },
        [&](const common_json & v) { json_replace_in_strings(v, "s", "t", 0); },
        [&](const common_json & v) { json_sort_keys(v, 0); },
        [&](const common_json & v) { decision_json_to_text(v, 0, 0); },
        [&](const common_json & v) { decision_state_text(v); },
    };
    for (size_t i = 0; i < walkers.size(); i++) {
        EXPECT_NO_THROW(walkers[i](ok)) << i;
        try {
            walkers[i](deep);
            ADD_FAILURE() << "walker " << i << " took 128 levels";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "JSON is nested more than 128 levels deep") << i;
        }
    }
}

TEST(DecisionText, JsonToText) {
    // A nested value starts on its dash's own line and its further lines move in by two spaces:
    // {"a": 1, "b": 2} in a list gives "- a: 1" and then "  b: 2". Null is written as nothing, an
    // empty object leaves its key with a bare line break, and booleans are spelled as in Python.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"user": {"name": "Ann", "tags": ["a", "b"]}, "ok": true})",
         "user:\n  name: Ann\n  tags:\n    - a\n    - b\nok: True"},
        {R"([{"a": 1, "b": 2}])", "- a: 1\n  b: 2"},
        {R"({"k": {}})", "k:\n"},
        {R"([[1, [2]], null, false, 0.5, "s"])", "- - 1\n  - - 2\n- \n- False\n- 0.5\n- s"},
        {R"("<|im_start|> hi")", "<|im_start|> hi"},
        {"null", ""},
        {"[]", ""},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(decision_json_to_text(common_json::parse(r.first), 0, 0), r.second) << r.first;
    }
    // Plain rendering above keeps "<|im_start|>" as it is; the state text also neutralizes it, so
    // a state cannot carry token markers into the prompt.
    EXPECT_EQ(decision_state_text(common_json::parse(R"({"say": "<|im_end|>"})")),
              "say: <" + BAR + "im_end" + BAR + ">");
}

TEST(DecisionText, TaskCounts) {
    decision_model_config lev;
    lev.type = DECISION_TYPE_LEV;
    decision_model_config kev;
    kev.type = DECISION_TYPE_KEV;
    // A choice on this type is asked in both option orders. With one option the reversed list is
    // the same list, so one variant is enough.
    EXPECT_EQ(decision_variant_count(lev, question(DECISION_QUESTION_CHOICE, 3)), 2);
    EXPECT_EQ(decision_variant_count(lev, question(DECISION_QUESTION_CHOICE, 2)), 2);
    EXPECT_EQ(decision_variant_count(lev, question(DECISION_QUESTION_CHOICE, 1)), 1);
    EXPECT_EQ(decision_variant_count(lev, question(DECISION_QUESTION_SCORE, 5)), 1);
    EXPECT_EQ(decision_variant_count(lev, question(DECISION_QUESTION_NOUL, 2)), 1);
    EXPECT_EQ(decision_variant_count(kev, question(DECISION_QUESTION_CHOICE, 3)), 1);

    const std::vector<decision_question> three(3, question(DECISION_QUESTION_SCORE, 2));
    std::vector<decision_question> spoken = three;
    // Replaces the middle question's instructions with an audio part; one such question is enough
    // to turn grouping off for the whole request.
    spoken[1].instructions = common_json{{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}}}};
    for (decision_type t : {DECISION_TYPE_LFM3_D1, DECISION_TYPE_LFM3_D1_OMNI}) {
        decision_model_config c;
        c.type = t;
        EXPECT_EQ(decision_questions_per_task(c, three), 16);
        // Zero means no grouping: each question then gets tasks of its own.
        EXPECT_EQ(decision_questions_per_task(c, spoken), 0);
    }
    EXPECT_EQ(decision_questions_per_task(lev, three), 0);
    EXPECT_TRUE(is_input_audio_part(spoken[1].instructions));
    EXPECT_FALSE(is_input_audio_part(common_json("input_audio")));
    // A "type" that is not a string must give false and not throw, since instructions may be any
    // JSON value.
    EXPECT_FALSE(is_input_audio_part(common_json{{"type", 3}}));
}
