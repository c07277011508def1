// SPM sessions: score order, ties by position, stale pairs, byte-token fallback and random round trips.
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Each test builds a small vocabulary, tokenizes text whose spaces are already escaped to this
// marker, and compares ids or joined pieces. The sessions do no escaping here, so a test that
// needs spaces puts the marker in itself. Expected results are written as token texts and looked
// up in the same vocabulary, which keeps the tables free of id numbers.
const std::string MARK = "\xE2\x96\x81";   // U+2581

// The three special tokens come first, then the byte tokens, then `pieces` in their given order.
// The tokenizer is made from the built vocabulary, so it has to come after `build()`.
std::unique_ptr<tarn_vocab> spm_with(const std::vector<std::pair<std::string, float>> & pieces) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
    b.add("<s>", TARN_TOKEN_ATTR_CONTROL);
    b.add("</s>", TARN_TOKEN_ATTR_CONTROL);
    // Without these, a character that has no piece could not fall back to its bytes, as U+00E9
    // does with <0xC3> and <0xA9>.
    b.add_byte_tokens();
    for (const auto & p : pieces) {
        b.add(p.first, TARN_TOKEN_ATTR_NORMAL, p.second);
    }
    auto v = b.build();
    v->pimpl->tokenizer.reset(new llm_tokenizer_spm(*v));
    return v;
}

std::vector<tarn_token> run(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_spm_session session(v);
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

std::vector<tarn_token> ids(const tarn_vocab & v, const std::vector<std::string> & texts) {
    std::vector<tarn_token> out;
    for (const std::string & t : texts) {
        out.push_back(v.text_to_token(t));
    }
    return out;
}

struct spm_case {
    const char * name;
    std::vector<std::pair<std::string, float>> pieces;
    std::string text;
    std::vector<std::string> expected;
};

TEST(TokenizerSpm, EdgeTable) {
    // With ab and bc both at -2, "abc" joins the left pair first; the queued pair b+c is then
    // stale, since b is used up, and c stays alone. With ab at -3 the pair bc at -2 goes first and
    // leaves a. A joined "ab" forms a new pair with c, which is how "abc" is reached even at -5.
    const std::vector<spm_case> cases = {
        {"one character token", {{"a", -1}}, "a", {"a"}},
        {"one character without token: its bytes", {{"a", -1}}, "\xC3\xA9", {"<0xC3>", "<0xA9>"}},
        {"equal scores: the left pair first",
         {{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -2}, {"bc", -2}},
         "abc",
         {"ab", "c"}},
        {"equal scores, last letter no token", {{"a", -1}, {"b", -1}, {"ab", -2}, {"bc", -2}}, "abc", {"ab", "<0x63>"}},
        {"higher score wins", {{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -3}, {"bc", -2}}, "abc", {"a", "bc"}},
        {"joined pair joins again", {{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -2}, {"abc", -5}}, "abc", {"abc"}},
        {"pieces of the marker",
         {{MARK, -1}, {"h", -1}, {"i", -1}, {MARK + "h", -2}, {MARK + "hi", -3}},
         MARK + "hi" + MARK + "h",
         {MARK + "hi", MARK + "h"}},
        {"text ending inside a character", {{"a", -1}}, "a\xE4\xB8", {"a", "<0xE4>", "<0xB8>"}},
        {"stray continuation byte",
         {{"a", -1}},
         "\x80"
         "a",
         {"<0x80>", "a"}},
    };
    for (const spm_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = spm_with(c.pieces);
        EXPECT_EQ(run(*v, c.text), ids(*v, c.expected));
    }
}

TEST(TokenizerSpm, IdBeyondTheTableIsNoCandidate) {
    const auto v = spm_with({{"a", -1}, {"b", -1}});
    // Ids run from 0 to `n_tokens() - 1`, so this one is just past the end. The text is found in
    // the map, yet the pair must not be joined, as there is no score to read for it.
    v->pimpl->token_to_id["ab"] = (tarn_token) v->n_tokens();   // a broken map entry
    EXPECT_EQ(run(*v, "ab"), ids(*v, {"a", "b"}));
}

TEST(TokenizerSpm, RandomTextRoundTripsWithByteFallback) {
    const std::string corpus = "the quick brown fox jumps over the lazy dog and the cat sat on the mat "
                               "caf\xC3\xA9 na\xC3\xAFve \xE4\xB8\xAD\xE6\x96\x87 \xE4\xB8\xAD\xE6\x96\x87";
    const auto v = make_spm_vocab(corpus, 40);
    // The fixed seed repeats the same texts with the same standard library, so a reported case
    // number can be run again.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; i++) {
        const std::string text = random_utf8(rng, std::uniform_int_distribution<size_t>(1, 40)(rng), {0x2581});
        std::string escaped;
        for (char c : text) {
            // Replacing byte by byte cannot split a character, because 0x20 does not occur inside
            // a multi-byte UTF-8 sequence. A U+2581 already in the text could not be told from an
            // escaped space after joining.
            escaped += c == ' ' ? MARK : std::string(1, c);
        }
        const std::vector<tarn_token> out = run(*v, escaped);
        std::string joined;
        for (tarn_token id : out) {
            // Pieces are joined as raw bytes, so a character spread over several byte tokens
            // becomes whole again only in `joined`.
            joined += v->token_to_piece(id);
        }
        ASSERT_EQ(joined, text) << "case " << i;
    }
}

}   // namespace
