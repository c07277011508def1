// WPM sessions: word splitting with lower-casing and accent stripping, greedy longest pieces, and
// the unknown token for a word that cannot be covered.
#include "tarn-log-capture.h"
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A WPM session works in two stages, and the tests follow them. `wpm_split_words` cuts the text
// into words and is called directly with its flags; then pieces are looked up for each word, which
// is tested through whole sessions. The first piece of a word carries this marker in its text and
// later pieces do not, so expected lists also show where words begin.
const std::string MARK = "\xE2\x96\x81";   // U+2581

std::vector<tarn_token> run(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_wpm_session session(v);
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

std::vector<tarn_token> ids(const tarn_vocab & v, const std::vector<std::string> & texts) {
    std::vector<tarn_token> out;
    for (const std::string & t : texts) {
        // The unknown token is taken from the vocabulary's setting, not from a lookup of its text.
        out.push_back(t == "[UNK]" ? v.token_unk() : v.text_to_token(t));
    }
    return out;
}

struct split_case {
    const char * name;
    std::string text;
    bool lowercase;
    bool strip_accents;
    std::vector<std::string> words;
};

TEST(TokenizerWpm, SplitTable) {
    // A comma, a plus sign or a listed ideograph ends the current word and forms one itself, while
    // the euro sign stays inside: "a+b" gives three words, "a\xE2\x82\xAC" "b" one. U+3000
    // separates words like a space, but U+200B and U+E000 vanish without separating, so a, b and c
    // around them join to "abc". A combining U+0301 goes only when accents are stripped.
    const std::vector<split_case> cases = {
        {"default flags", "H\xC3\xA9llo, World!", true, true, {"hello", ",", "world", "!"}},
        {"flags off", "H\xC3\xA9llo, World!", false, false, {"H\xC3\xA9llo", ",", "World", "!"}},
        {"ASCII symbol alone", "a+b", true, true, {"a", "+", "b"}},
        {"other symbols stay inside",
         "a\xE2\x82\xAC"
         "b",
         true,
         true,
         {"a\xE2\x82\xAC"
          "b"}},
        {"ideographs alone", "\xE4\xB8\xAD\xE6\x96\x87", true, true, {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
        {"U+2B820 is not in the list",
         "a\xF0\xAB\xA0\xA0"
         "b",
         true,
         true,
         {"a\xF0\xAB\xA0\xA0"
          "b"}},
        {"separators",
         "a\tb\nc\xE3\x80\x80"
         "d",
         true,
         true,
         {"a", "b", "c", "d"}},
        {"format and private use vanish",
         "a\xE2\x80\x8B"
         "b\xEE\x80\x80"
         "c",
         true,
         true,
         {"abc"}},
        {"marks stripped", "e\xCC\x81", true, true, {"e"}},
        {"marks kept without stripping", "e\xCC\x81", true, false, {"e\xCC\x81"}},
        {"undecodable bytes vanish",
         "a\xFF"
         "b",
         true,
         true,
         {"ab"}},
        {"only white space and controls", " \t\x01 ", true, true, {}},
        {"empty", "", true, true, {}},
    };
    for (const split_case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wpm_split_words(c.text, c.lowercase, c.strip_accents), c.words);
    }
}

struct wpm_case {
    const char * name;
    std::string text;
    bool lowercase;
    bool strip_accents;
    std::vector<std::string> expected;
};

TEST(TokenizerWpm, TokenizeTable) {
    const auto v = make_wpm_vocab();
    ASSERT_GE(v->n_tokens(), 104u);
    // "unable" is covered by the marked "un" and then the unmarked "able". "helloq" begins with a
    // known piece, but q cannot be covered, so the whole word becomes one unknown token and
    // "hello" is given up. In "a+b" each part is a word and carries the marker; around the euro
    // sign only the first piece does.
    const std::vector<wpm_case> cases = {
        {"default flags", "H\xC3\xA9llo, World!", true, true, {MARK + "hello", MARK + ",", MARK + "world", MARK + "!"}},
        {"flags off",
         "H\xC3\xA9llo, World!",
         false,
         false,
         {MARK + "H\xC3\xA9llo", MARK + ",", MARK + "World", MARK + "!"}},
        {"pieces after a word start", "unable", true, true, {MARK + "un", "able"}},
        {"longest piece first", "hello", true, true, {MARK + "hello"}},
        {"a+b", "a+b", true, true, {MARK + "a", MARK + "+", MARK + "b"}},
        {"a\xE2\x82\xAC"
         "b",
         "a\xE2\x82\xAC"
         "b",
         true,
         true,
         {MARK + "a", "\xE2\x82\xAC", "b"}},
        {"half-covered word", "helloq", true, true, {"[UNK]"}},
        {"unknown between words", "hello qq world", true, true, {MARK + "hello", "[UNK]", MARK + "world"}},
        {"nothing", " \t\n", true, true, {}},
    };
    for (const wpm_case & c : cases) {
        SCOPED_TRACE(c.name);
        // One vocabulary serves all rows, so both flags must be set for each; otherwise the values
        // of the "flags off" row would carry over.
        v->pimpl->normalizer_lowercase = c.lowercase;
        v->pimpl->normalizer_strip_accents = c.strip_accents;
        EXPECT_EQ(run(*v, c.text), ids(*v, c.expected));
    }
}

TEST(TokenizerWpm, WithoutUnknownTokenWordsAreLeftOutOnce) {
    const auto v = make_wpm_vocab();
    // This is changed after the build, so the session has to take the unknown id from the
    // vocabulary when it runs.
    v->pimpl->special_unk_id = TARN_TOKEN_NULL;
    tarn_log_capture log;
    // The uncovered word disappears entirely and its neighbours are not affected.
    EXPECT_EQ(run(*v, "hello qq world"), ids(*v, {MARK + "hello", MARK + "world"}));
    EXPECT_EQ(run(*v, "qq"), std::vector<tarn_token>{});
    // Two calls drop a word, each in its own session, and still give one warning together.
    EXPECT_EQ(log.warnings().size(), 1u);
}

}   // namespace
