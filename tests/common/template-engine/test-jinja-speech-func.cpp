// Speech template functions: normalisation scan and substitution, dictionaries, grapheme-to-phoneme.
#include "base/json.h"
#include "template-engine/json-convert.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"
#include "template-engine/speech-functions.h"

#include "jinja-test-util.h"

#include <gtest/gtest.h>

#include <string>

using namespace jinja;

namespace {

// Builds the dictionaries the tests look up. Keys and values are parallel lists paired by index,
// and each value is JSON text rather than a finished value: "answer" sits at index 1, so it picks
// "42", which a template sees as the integer 42 and can add 1 to.
std::shared_ptr<const common_tts_dict_set> test_dicts() {
    auto            set = std::make_shared<common_tts_dict_set>();
    common_tts_dict d;
    d.keys   = { "a", "answer", "flag", "obj", "word" };
    d.values = { "\"A\"", "42", "true", "{\"x\": [1, 2]}", "\"w3rd\"" };
    (*set)["en"] = d;
    common_tts_dict broken;
    // Two keys but one value: "a" at index 0 still resolves to 1, while "b" at index 1 has no
    // partner. The table below expects the error only for "b", so the mismatch is reported per
    // lookup and not for the dictionary as a whole.
    broken.keys   = { "a", "b" };
    broken.values = { "1" };
    (*set)["broken"] = broken;
    common_tts_dict bad_json;
    bad_json.keys   = { "k" };
    // The key is found here, and the failure comes only when its value is parsed as JSON.
    bad_json.values = { "{oops" };
    (*set)["badjson"] = bad_json;
    return set;
}

// Renders a template with the speech functions registered on its context. The default
// grapheme-to-phoneme function wraps its input in slashes, so "word" gives "/word/", and returns
// an empty string for "empty" so that a row can check that an empty result reaches the template as
// none. Failures come back as text starting with "ERR:", which lets them be compared like normal
// output.
std::string render(const std::string & tmpl, const std::string & json = "{}",
                   std::shared_ptr<const common_tts_dict_set> dicts = test_dicts(),
                   common_tts_g2p_fn g2p = [](const std::string & s) { return s == "empty" ? "" : "/" + s + "/"; }) {
    return jinja_test::render(tmpl, json, [&](context & ctx) { common_tts_register_functions(ctx, dicts, g2p); });
}

// One row of the table. The expected text is either the rendered output or "ERR:" plus the full
// message, so both outcomes go through the same comparison.
struct render_case {
    const char * tmpl;
    const char * expected;
};

// Covers results and argument errors of the four functions. Rule order decides a scan, not match
// length: on 'ab', a rule for 'ab' listed first takes both letters, but a rule for 'a' listed
// first takes one and leaves 'b' unmatched. In replacements only one digit follows '%', so '%10'
// on a captured 7 gives group 1 and a literal 0, "70". A bad replacement is an error even when the
// pattern finds nothing.
TEST(JinjaSpeechFunctions, Table) {
    const render_case cases[] = {
        { "{{ tts_norm_scan('Room 12', '%d+')|tojson }}",
          R"([{"rule": null, "text": "Room ", "groups": []}, {"rule": "match", "text": "12", "groups": []}])" },
        { "{{ tts_norm_scan('a1b', {'num': '(%d)'})|tojson }}",
          R"([{"rule": null, "text": "a", "groups": []}, {"rule": "num", "text": "1", "groups": ["1"]}, {"rule": null, "text": "b", "groups": []}])" },
        { "{{ tts_norm_scan('ab', [['a', 'ab'], ['b', 'a']])|map(attribute='rule')|list|tojson }}", R"(["a"])" },
        { "{{ tts_norm_scan('ab', [['b', 'a'], ['a', 'ab']])|tojson }}",
          R"([{"rule": "b", "text": "a", "groups": []}, {"rule": null, "text": "b", "groups": []}])" },
        { "{{ tts_norm_scan('ab', (('x', 'b'), ('y', 'q')))|tojson }}|{{ tts_norm_scan('', '%d')|tojson }}|{{ tts_norm_scan('ab', {})|tojson }}",
          R"([{"rule": null, "text": "a", "groups": []}, {"rule": "x", "text": "b", "groups": []}]|[]|[{"rule": null, "text": "ab", "groups": []}])" },
        { "{{ tts_norm_scan('x1', '(a)?(%d)')|map(attribute='groups')|list|tojson }}", R"([[], ["", "1"]])" },
        // UTF-8 text: byte-exact pieces
        { "{{ tts_norm_scan('\xc3\xa9t\xc3\xa9 42', '%d+')|map(attribute='text')|join('|') }}", "\xc3\xa9t\xc3\xa9 |42" },
        { "{{ tts_norm_scan('x', [['x']]) }}", "ERR:tts_norm_scan: each rule must be a [name, pattern] pair of strings" },
        { "{{ tts_norm_scan('x', [['x', 1]]) }}", "ERR:tts_norm_scan: each rule must be a [name, pattern] pair of strings" },
        { "{{ tts_norm_scan('x', 5) }}",
          "ERR:tts_norm_scan: rules must be a string, a dict or a list of [name, pattern] pairs, got Integer" },
        { "{{ tts_norm_scan('x', rules=5) }}",
          "ERR:tts_norm_scan: rules must be a string, a dict or a list of [name, pattern] pairs, got KwArg" },
        { "{{ tts_norm_scan('x', {'r': 5}) }}", "ERR:tts_norm_scan: rule pattern must be a string" },
        { "{{ tts_norm_scan('x', '%d', 1) }}", "ERR:Function 'tts_norm_scan' expected between 2 and 2 arguments, got 3" },
        { "{{ tts_norm_scan(1, '%d') }}",
          "ERR:Function 'tts_norm_scan' expected value of type class std::shared_ptr<struct jinja::value_string_t>, got Integer" },
        { "{{ tts_norm_sub('10-20', '(%d+)-(%d+)', '%2 to %1') }}", "20 to 10" },
        { "{{ tts_norm_sub('50%', '%%', ' percent') }}", "50 percent" },
        { "{{ tts_norm_sub('a7b', '(%d)', '[%10|%0|%%]') }}", "a[70|7|%]b" },
        { "{{ tts_norm_sub('ab', '(x)?b', '<%1>') }}", "a<>" },
        { "{{ tts_norm_sub('x', 'y', '%1') }}", "ERR:invalid TTS norm replacement: group %1 does not exist" },
        { "{{ tts_norm_sub('x', 'y', 'a%') }}", "ERR:invalid TTS norm replacement: dangling '%'" },
        { "{{ tts_norm_sub('x', 'y', '%q') }}", "ERR:invalid TTS norm replacement: unknown escape '%q'" },
        { "{{ tts_norm_sub('x', 'y', '%\xc3\xa9') }}", "ERR:invalid TTS norm replacement: unknown escape '%\xc3\xa9'" },
        { "{{ tts_norm_sub('x', 'y') }}", "ERR:Function 'tts_norm_sub' expected between 3 and 3 arguments, got 2" },
        { "{{ tts_dict('en', 'answer') + 1 }}|{{ tts_dict('en', 'a') }}|{{ tts_dict('en', 'flag') }}|"
          "{{ tts_dict('en', 'obj').x|tojson }}|{{ tts_dict('en', 'zzz') is none }}|{{ tts_dict('en', '') is none }}",
          "43|A|True|[1, 2]|True|True" },
        { "{{ tts_dict('nosuch', 'k') }}", "ERR:tts_dict: unknown dictionary 'nosuch'" },
        { "{{ tts_dict('broken', 'b') }}", "ERR:tts_dict: malformed dictionary, a key has no value" },
        { "{{ tts_dict('broken', 'a') }}", "1" },
        { "{{ tts_g2p('word') }}|{{ tts_g2p('empty') is none }}", "/word/|True" },
        { "{{ tts_g2p('a', 'b') }}", "ERR:Function 'tts_g2p' expected between 1 and 1 arguments, got 2" },
    };
    // Every row renders with newly built dictionaries, so rows can't affect each other.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render(c.tmpl), c.expected);
    }
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the message is left open because it describes the JSON failure.
    EXPECT_EQ(render("{{ tts_dict('badjson', 'k') }}").rfind("ERR:", 0), 0u);
    // A null dictionary set acts like one with no entries: even 'en' is reported as unknown.
    EXPECT_EQ(render("{{ tts_dict('en', 'a') }}", "{}", nullptr), "ERR:tts_dict: unknown dictionary 'en'");
    // A missing phoneme function is not an error. The call yields none, as it does for an empty
    // result, so templates can test for both in one way.
    EXPECT_EQ(render("{{ tts_g2p('word') is none }}", "{}", nullptr, nullptr), "True");
}

// Calls the functions directly instead of rendering, because the rendered text compared above
// doesn't show which pieces carry the input mark.
TEST(JinjaSpeechFunctions, InputMarks) {
    context ctx("");
    common_tts_register_functions(ctx, nullptr, nullptr);
    // Looks the function up by name in the context and invokes it with a hand-built argument
    // record.
    auto call = [&](const char * name, std::vector<value> args) {
        func_args fa;
        fa.ctx  = &ctx;
        fa.args = std::move(args);
        return ctx.lookup(mk_string(name))->invoke(fa);
    };
    // Reads the mark of the first part only. The argument must be a string with at least one part:
    // the cast is unchecked and at(0) throws on an empty list.
    auto is_input = [](const value & s) { return static_cast<value_string_t &>(*s).parts.at(0).is_input; };

    // The text is entirely input, so the pieces "ab" and "12" and the captured group "1" must all
    // stay marked. The rule name does not come from the text and stays unmarked.
    value scan = call("tts_norm_scan", { mk_string("ab12", true), mk_string("(%d)%d") });
    ASSERT_EQ(scan->as_array().size(), 2u);
    const value & m = scan->as_array()[1];
    EXPECT_TRUE(is_input(m->at("text")));
    EXPECT_TRUE(is_input(m->at("groups")->as_array()[0]));
    EXPECT_FALSE(is_input(m->at("rule")));
    // a partly template text gives unmarked pieces
    value mixed = mk_string(string_parts{ { true, "a" }, { false, "1" } });
    // The first piece is "a", which lies wholly inside the input part, yet it is unmarked: the
    // mark depends on the whole source text, not on where a piece came from.
    value scan2 = call("tts_norm_scan", { mixed, mk_string("%d") });
    EXPECT_FALSE(is_input(scan2->as_array()[0]->at("text")));

    // The result follows the source text. Here "x1" is input, so "xn" is marked although the
    // replacement "n" is template text.
    EXPECT_TRUE(is_input(call("tts_norm_sub", { mk_string("x1", true), mk_string("%d"), mk_string("n") })));
    EXPECT_FALSE(is_input(call("tts_norm_sub", { mixed, mk_string("%d"), mk_string("n") })));
    // An empty part list counts as all input, and the result must still hold one part for the mark
    // to be read.
    EXPECT_TRUE(is_input(call("tts_norm_sub", { mk_string(string_parts{}), mk_string("%d"), mk_string("n") })));
}

// Registering over an existing variable must keep its slot in the ordered entries and change only
// the value.
TEST(JinjaSpeechFunctions, RegistrationReplacesInPlace) {
    context ctx("");
    ctx.set("tts_g2p", mk_int(1));
    ctx.set("after", mk_int(2));
    common_tts_register_functions(ctx, nullptr, [](const std::string &) { return std::string("p"); });
    const auto & entries = ctx.vars().entries;
    // Both positions start at 0, so if "after" were never found the strict comparison below would
    // fail. If "tts_g2p" were removed and added again at the end, its position would be the larger
    // one.
    size_t       g2p_pos = 0, after_pos = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string k = string_parts_text(entries[i].first->as_string());
        if (k == "tts_g2p") g2p_pos = i;
        if (k == "after") after_pos = i;
    }
    EXPECT_LT(g2p_pos, after_pos);
    // The name held an integer before registration, so the function kind shows that the value
    // really was replaced.
    EXPECT_EQ(ctx.lookup(mk_string("tts_g2p"))->kind, KIND_FUNC);
}

// The lookup returns the index of an exact match or -1. The misses cover a key that would fall
// between "b" and "c", an empty key that sorts before all of them, and an empty dictionary.
TEST(JinjaSpeechFunctions, DictFind) {
    common_tts_dict d;
    d.keys = { "a", "b", "c" };
    EXPECT_EQ(common_tts_dict_find(d, "a"), 0);
    EXPECT_EQ(common_tts_dict_find(d, "c"), 2);
    EXPECT_EQ(common_tts_dict_find(d, "bb"), -1);
    EXPECT_EQ(common_tts_dict_find(d, ""), -1);
    EXPECT_EQ(common_tts_dict_find(common_tts_dict{}, "a"), -1);
}

} // namespace
