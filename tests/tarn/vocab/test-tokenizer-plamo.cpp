// PLaMo-2 and PLaMo-3: the table-driven dynamic programme (ties, unusable scores, uncovered
// characters as byte tokens), the PLaMo-3 segmentation, missing byte tokens, and an exhaustive
// search as oracle.
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using pieces_t = std::vector<std::pair<std::string, float>>;

// The order of the members matters: tok is made from *vocab and, being declared later, is
// destroyed first. Both objects live on the heap, so returning the struct by value does not move
// them.
struct plamo {
    std::unique_ptr<tarn_vocab> vocab;
    std::unique_ptr<llm_tokenizer_plamo2> tok;
};

plamo make(const pieces_t & pieces, bool plamo3 = false) {
    plamo p;
    p.vocab = make_plamo_vocab(pieces, plamo3);
    // The vocabulary and the tokenizer get the same flag, so a test cannot mix the two variants by
    // accident.
    p.tok.reset(new llm_tokenizer_plamo2(*p.vocab, plamo3));
    return p;
}

std::vector<tarn_token> ids(const tarn_vocab & v, const std::vector<std::string> & texts) {
    std::vector<tarn_token> out;
    for (const std::string & t : texts) {
        out.push_back(v.text_to_token(t));
    }
    return out;
}

struct plamo_case {
    const char * name;
    pieces_t pieces;
    std::string text;
    std::vector<std::string> expected;   // token texts ("<0xXX>" for byte tokens)
};

TEST(TokenizerPlamo, EdgeTable) {
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    // The scores decide the rows. In "best total" ab costs -1.5 against -2 for a and b. In the tie
    // a+b+c, ab+c and a+bc all total -3, and the split with the longer first piece is expected. An
    // undecodable byte is first replaced by U+FFFD, whose UTF-8 form gives the three byte tokens
    // EF, BF and BD.
    const std::vector<plamo_case> cases = {
        {"empty", {{"a", -1}}, "", {}},
        {"only a byte-order mark", {{"a", -1}}, "\xEF\xBB\xBF", {}},
        {"byte-order mark dropped once",
         {{"a", -1}},
         "\xEF\xBB\xBF"
         "a",
         {"a"}},
        {"uncovered CJK as its bytes", {{"a", -1}}, "\xE4\xB8\x82", {"<0xE4>", "<0xB8>", "<0x82>"}},
        {"uncovered emoji as its bytes",
         {{"a", -1}},
         "a\xF0\x9F\x98\x80",
         {"a", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}},
        {"best total", {{"a", -1}, {"b", -1}, {"ab", -1.5f}}, "ab", {"ab"}},
        {"tie: the longer piece first", {{"a", -1}, {"b", -1}, {"c", -1}, {"ab", -2}, {"bc", -2}}, "abc", {"ab", "c"}},
        {"score -3000 never chosen", {{"a", -1}, {"b", -1}, {"ab", -3000}}, "ab", {"a", "b"}},
        {"score -3000 loses to bytes", {{"q", -3000}}, "q", {"<0x71>"}},
        {"NaN score never chosen", {{"q", NaN}, {"qq", NaN}}, "qq", {"<0x71>", "<0x71>"}},
        {"infinite score never chosen", {{"q", -INFINITY}}, "q", {"<0x71>"}},
        {"suffix of a token is no piece", {{"abc", -1}}, "bc", {"<0x62>", "<0x63>"}},
        {"undecodable byte as U+FFFD bytes", {{"a", -1}}, "\xFF", {"<0xEF>", "<0xBF>", "<0xBD>"}},
        {"multi-byte pieces", {{"\xC3\xA9t\xC3\xA9", -1}, {"t", -1}}, "\xC3\xA9t\xC3\xA9t", {"\xC3\xA9t\xC3\xA9", "t"}},
    };
    for (const plamo_case & c : cases) {
        SCOPED_TRACE(c.name);
        const plamo p = make(c.pieces);
        EXPECT_EQ(p.tok->encode_text(c.text), ids(*p.vocab, c.expected));
    }
}

// Encodes each part by itself with encode_cpts, which goes below the cutting that encode_text does
// for PLaMo-3. No piece can cross from one part into the next, so the result is what correct cuts
// must produce.
std::vector<tarn_token> by_parts(const llm_tokenizer_plamo2 & tok, const std::vector<std::string> & parts) {
    std::vector<tarn_token> out;
    for (const std::string & part : parts) {
        const std::vector<tarn_token> ids = tok.encode_cpts(unicode_utf8_to_cpts(part));
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
}

TEST(TokenizerPlamo, Plamo3Segmentation) {
    // The pieces at -0.1 span the places where a cut is expected and are far cheaper than single
    // characters. Uncut, "a----b" would be a-, -, -, -b with a total of -2.2, while the cut form
    // costs -6. A missing cut therefore changes the ids.
    const pieces_t pieces = {{"x", -1},     {"y", -1},     {"a", -1},     {"b", -1},      {"-", -1},
                             {" ", -1},     {"\n", -1},    {"x<", -0.1f}, {"|>y", -0.1f}, {"a-", -0.1f},
                             {"-b", -0.1f}, {"a ", -0.1f}, {" b", -0.1f}, {"ab", -0.1f},  {"<|plamo:", -0.5f}};
    const plamo p = make(pieces, true);
    // Thirty-two times "ab" is 64 code points, the longest marker body among the rows that is
    // still cut out; one more letter leaves the text whole.
    const std::string AB32 = [] {
        std::string s;
        for (int i = 0; i < 32; i++) {
            s += "ab";
        }
        return s;
    }();
    struct row {
        const char * name;
        std::string text;
        std::vector<std::string> parts;
    };
    // A single part means that no cut is made. A run of four equal characters is cut even inside a
    // marker, which then is no longer kept whole. U+EE00 appears in no part because it only
    // separates. The byte-order mark stays here, unlike in the table for PLaMo-2.
    const std::vector<row> rows = {
        {"marker apart", "x<|plamo:fim_prefix|>y", {"x", "<|plamo:fim_prefix|>", "y"}},
        {"marker with a space stays", "x<|plamo:fim prefix|>y", {"x<|plamo:fim prefix|>y"}},
        {"64 code points in a marker", "x<|plamo:" + AB32 + "|>y", {"x", "<|plamo:" + AB32 + "|>", "y"}},
        {"65 code points in a marker", "x<|plamo:" + AB32 + "a|>y", {"x<|plamo:" + AB32 + "a|>y"}},
        {"four equal characters", "a----b", {"a", "----", "b"}},
        {"three equal characters stay", "a---b", {"a---b"}},
        {"two spaces", "a  b", {"a", "  ", "b"}},
        {"line feeds stay", "a\n\n\n\n\nb", {"a\n\n\n\n\nb"}},
        {"run inside a marker", "<|plamo:a----b|>", {"<|plamo:a", "----", "b|>"}},
        {"U+EE00 separates and vanishes",
         "ab\xEE\xB8\x80"
         "ab",
         {"ab", "ab"}},
        {"byte-order mark kept",
         "\xEF\xBB\xBF"
         "ab",
         {"\xEF\xBB\xBF"
          "ab"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<tarn_token> got = p.tok->encode_text(r.text);
        EXPECT_EQ(got, by_parts(*p.tok, r.parts));
        if (r.parts.size() > 1) {
            // the crossing pieces would have been chosen without the cuts
            EXPECT_NE(got, by_parts(*p.tok, {r.text}));
        }
    }
}

TEST(TokenizerPlamo, MissingByteTokensFailConstruction) {
    {
        vocab_builder b(TARN_VOCAB_TYPE_PLAMO2);
        // The unknown token takes id 0, so that "<0x00>" gets a later id and the first byte token
        // to fail is the one for 0x41.
        b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
        for (int c = 0; c < 256; c++) {
            char text[8];
            snprintf(text, sizeof(text), "<0x%02X>", c);
            // The text "<0x41>" is present but has the normal attribute. The right spelling alone
            // must not be enough; the constructor has to ask for a byte token.
            b.add(text, c == 0x41 ? TARN_TOKEN_ATTR_NORMAL : TARN_TOKEN_ATTR_BYTE);
        }
        const auto v = b.build();
        try {
            llm_tokenizer_plamo2 t(*v, false);
            // Reached only if the constructor returns; without this line a constructor that
            // accepts the vocabulary would pass the test silently.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Byte token for <0x41> is not set");
        }
    }
    {
        vocab_builder b(TARN_VOCAB_TYPE_PLAMO2);
        b.add_byte_tokens();   // "<0x00>" gets id 0, which counts as missing
        const auto v = b.build();
        try {
            llm_tokenizer_plamo2 t(*v, false);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Byte token for <0x00> is not set");
        }
    }
}

// Every segmentation of the code points: tokens with usable scores, or one character spelled as
// its byte tokens.
struct segmentation {
    int64_t total;
    std::vector<tarn_token> ids;
};

// Scores become integers in steps of 1/10000, so -1.5 turns into -15000 and equal totals compare
// exactly. Values that are not finite are caught first, because converting them to an integer is
// undefined.
int64_t scaled(float x) {
    if (!std::isfinite(x)) {
        return llm_tokenizer_plamo2::invalid_score;
    }
    return (int64_t) std::round((double) x * 10000.0);
}

// Depth-first search: from position i it tries each usable token that starts there, then the byte
// spelling of the one character, and goes on behind it. ids is the shared current path, copied
// into out at the end of the text. With the tokens a, b and ab, the text "ab" has five
// segmentations. The number grows exponentially, to at most 9003 for ten characters and pieces of
// up to three, so texts must stay short.
void enumerate(const tarn_vocab & v, const llm_tokenizer_plamo2 & tok, const std::vector<uint32_t> & c, size_t i,
               int64_t total, std::vector<tarn_token> & ids, std::vector<segmentation> & out) {
    if (i == c.size()) {
        out.push_back({total, ids});
        return;
    }
    std::string text;
    for (size_t j = i; j < c.size(); j++) {
        text += utf8_append_codepoint(c[j]);
        const tarn_token id = v.text_to_token(text);
        // Byte tokens are reached through the fallback below only; matching their spelled-out text
        // against the input would add segmentations the tokenizer does not consider.
        if (id == TARN_TOKEN_NULL || v.is_byte(id)) {
            continue;
        }
        const int64_t s = scaled(v.get_token_data(id).score);
        if (s <= llm_tokenizer_plamo2::invalid_score) {
            continue;
        }
        ids.push_back(id);
        enumerate(v, tok, c, j + 1, total + s, ids, out);
        ids.pop_back();
    }
    // A character adds one to four byte tokens, so the old length is kept to undo them all at
    // once.
    const size_t before = ids.size();
    for (char b : utf8_append_codepoint(c[i])) {
        // The cast is needed because char may be signed, and a byte from 0x80 up would then be a
        // negative index.
        ids.push_back(tok.byte_token_ids[(uint8_t) b]);
    }
    // The unknown score is charged once per character, however many bytes it has. This branch is
    // open at each position, so every text has at least one segmentation.
    enumerate(v, tok, c, i + 1, total + llm_tokenizer_plamo2::unknown_score, ids, out);
    ids.resize(before);
}

TEST(TokenizerPlamo, ReachesTheBestTotalOfAnExhaustiveSearch) {
    std::mt19937 rng(31337);
    // The characters take one, two and three bytes in UTF-8, so the fallback is tried with byte
    // runs of different lengths.
    const std::vector<uint32_t> alphabet = {'a', 'b', 'c', 0xE9, 0x4E2D};
    std::uniform_int_distribution<int> letter(0, (int) alphabet.size() - 1);
    std::uniform_real_distribution<float> score(-12.0f, -0.1f);
    int unique_best = 0;
    for (int round = 0; round < 150; round++) {
        pieces_t pieces;
        std::set<std::string> seen;
        const int n = std::uniform_int_distribution<int>(1, 14)(rng);
        for (int i = 0; i < n; i++) {
            std::string text;
            const int len = std::uniform_int_distribution<int>(1, 3)(rng);
            for (int k = 0; k < len; k++) {
                text += utf8_append_codepoint(alphabet[letter(rng)]);
            }
            // A text drawn twice is skipped, so each piece has a single score.
            if (!seen.insert(text).second) {
                continue;
            }
            const int kind = std::uniform_int_distribution<int>(0, 11)(rng);
            // One piece in six on average gets a score that must not be used, half of them -3000
            // and half NaN, which mixes such pieces with good ones.
            pieces.push_back({text, kind == 0 ? -3000.0f : (kind == 1 ? NAN : score(rng))});
        }
        const plamo p = make(pieces);
        for (int t = 0; t < 8; t++) {
            std::vector<uint32_t> c;
            const int len = std::uniform_int_distribution<int>(1, 10)(rng);
            for (int k = 0; k < len; k++) {
                c.push_back(alphabet[letter(rng)]);
            }
            SCOPED_TRACE("round " + std::to_string(round) + " length " + std::to_string(len));
            std::vector<segmentation> all;
            std::vector<tarn_token> ids;
            enumerate(*p.vocab, *p.tok, c, 0, 0, ids, all);
            int64_t best = INT64_MIN;
            for (const segmentation & s : all) {
                best = std::max(best, s.total);
            }
            const std::vector<tarn_token> got = p.tok->encode_cpts(c);
            // If the tokenizer returns ids that match no segmentation, this value stays at the
            // minimum and the assertion on the total fails.
            int64_t got_best = INT64_MIN;
            std::set<std::vector<tarn_token>> best_ids;
            for (const segmentation & s : all) {
                if (s.ids == got) {
                    got_best = std::max(got_best, s.total);
                }
                if (s.total == best) {
                    best_ids.insert(s.ids);
                }
            }
            ASSERT_EQ(got_best, best);
            // Several segmentations may share the best total, and then only the total is checked.
            // The exact ids are required when a single one reaches it.
            if (best_ids.size() == 1) {
                unique_best++;
                ASSERT_EQ(got, *best_ids.begin());
            }
        }
    }
    // Makes sure the strict comparison of ids was not skipped too often: it must have run for more
    // than 300 of the 1200 texts.
    EXPECT_GT(unique_best, 300);
}

}   // namespace
