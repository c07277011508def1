// UGM sessions: normalization (spaces, the character map and its errors, user-defined texts),
// the best-scoring segmentation with collapsed unknown runs, and an exhaustive search as oracle.
#include "tarn-log-capture.h"
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The tests build a vocabulary with `ugm_with`, then look at one of two stages: `normalized` stops
// after the text is rewritten, while `run` goes on to the best-scoring segmentation. Tables pin
// down single rules of each stage. The last test checks the segmentation against `enumerate`,
// which lists the possible segmentations of short random texts and adds up their totals
// independently. Normalization flags are set on the vocabulary after it is built and still take
// effect.
const std::string MARK = "\xE2\x96\x81";   // U+2581

struct ugm_piece {
    std::string text;
    // This counts for normal and unused pieces; a user-defined piece counts as 0 whatever is
    // stored here.
    float score;
    tarn_token_attr attr;
};

// "<unk>" is id 0 and the unknown token unless `unk` says otherwise.
std::unique_ptr<tarn_vocab> ugm_with(const std::vector<ugm_piece> & pieces, std::vector<char> map = {},
                                     tarn_token unk = 0) {
    // Pieces get ids from 1 in their given order. An empty `map` means no character map.
    vocab_builder b(TARN_VOCAB_TYPE_UGM);
    b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
    for (const ugm_piece & p : pieces) {
        b.add(p.text, p.attr, p.score);
    }
    b.rec().special_unk_id = unk;
    // The map has to be in the record before `build()`, because the tokenizer below is made from
    // the built vocabulary's copy of it.
    b.rec().precompiled_charsmap = std::move(map);
    auto v = b.build();
    // This constructor throws on a map that is too short, so `ugm_with` itself can throw.
    v->pimpl->tokenizer.reset(new llm_tokenizer_ugm(*v, v->pimpl->precompiled_charsmap));
    return v;
}

const llm_tokenizer_ugm & ugm_of(const tarn_vocab & v) {
    // The cast is unchecked, so `v` has to come from `ugm_with`.
    return static_cast<const llm_tokenizer_ugm &>(*v.pimpl->tokenizer);
}

std::vector<tarn_token> run(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_ugm_session session(v, ugm_of(v));
    std::vector<tarn_token> out = {-7};   // ids already present stay untouched
    session.tokenize(text, out);
    EXPECT_EQ(out.front(), -7);
    // The marker id is cut off again, so callers see only the ids of this text.
    return std::vector<tarn_token>(out.begin() + 1, out.end());
}

std::string normalized(const tarn_vocab & v, const std::string & text) {
    return llm_tokenizer_ugm_session(v, ugm_of(v)).normalize(text);
}

// Cases fill this by position: prefix, merge, escape.
struct flags {
    bool add_space_prefix, remove_extra, escape;
};

struct norm_case {
    const char * name;
    flags f;
    std::vector<char> map;
    // These pieces are added to the vocabulary, as user-defined texts change what the character
    // map may touch.
    std::vector<ugm_piece> user;
    std::string text;
    std::string expected;
};

TEST(TokenizerUgm, NormalizeTable) {
    const tarn_token_attr USER = TARN_TOKEN_ATTR_USER_DEFINED;
    // "Hello  world" with a prefix and no merging keeps both spaces as two markers, while merging
    // leaves one. Merging puts a marker in front even with the prefix off, but text of spaces
    // alone becomes empty. A cut-off character gives one U+FFFD per byte, so E4 B8 gives two. In
    // the last row "ABCDE" does not occur in the text, yet its beginnings "ABC" and "A" are enough
    // to keep each A from the map rule.
    const std::vector<norm_case> cases = {
        {"prefix, no merge", {true, false, true}, {}, {}, "Hello  world", MARK + "Hello" + MARK + MARK + "world"},
        {"prefix and merge", {true, true, true}, {}, {}, "Hello  world", MARK + "Hello" + MARK + "world"},
        {"merge alone puts the first marker",
         {false, true, true},
         {},
         {},
         "Hello  world",
         MARK + "Hello" + MARK + "world"},
        {"no escaping", {true, false, false}, {}, {}, "Hello  world", " Hello  world"},
        {"space then letter", {true, false, true}, {}, {}, " a", MARK + MARK + "a"},
        {"tabs are ordinary bytes", {false, false, true}, {}, {}, "a\tb", "a\tb"},
        {"only spaces merged away", {false, true, true}, {}, {}, "   ", ""},
        {"0xFF alone", {false, false, true}, {}, {}, "\xFF", "\xEF\xBF\xBD"},
        {"short character", {false, false, true}, {}, {}, "a\xE4\xB8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"map rule", {false, false, true}, one_rule_charsmap('A', "x"), {}, "BAB", "BxB"},
        {"map rule to nothing", {false, false, true}, one_rule_charsmap('A', ""), {}, "BAB", "BB"},
        {"map replacement with a space",
         {false, false, true},
         one_rule_charsmap('A', " "),
         {},
         "BAB",
         "B" + MARK + "B"},
        {"user text passes the map",
         {false, false, true},
         one_rule_charsmap('A', "x"),
         {{"ABCDE", 0.0f, USER}},
         "ABCX A",
         "ABCX" + MARK + "A"},
    };
    for (const norm_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = ugm_with(c.user, c.map);
        // The tokenizer exists already at this point, so these flags must be read from the
        // vocabulary when a text is normalized.
        v->pimpl->add_space_prefix = c.f.add_space_prefix;
        v->pimpl->remove_extra_whitespaces = c.f.remove_extra;
        v->pimpl->escape_whitespaces = c.f.escape;
        EXPECT_EQ(normalized(*v, c.text), c.expected);
    }
}

TEST(TokenizerUgm, BrokenMapsFailTheCall) {
    struct row {
        std::vector<char> map;
        std::string text;
        const char * message;
    };
    // The rows fail at successive steps of a lookup: the index into the array, the offset of the
    // replacement, and the end of the replacement string.
    const std::vector<row> rows = {
        {one_rule_charsmap('A', "x", 0x42), "z", "Index out of array bounds in XCDA array!"},
        {one_rule_charsmap('A', "x", 256, 100), "A", "Index out of array bounds in precompiled charsmap!"},
        {one_rule_charsmap('A', "x", 256, 0, false), "A", "Unterminated string in precompiled charsmap!"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.message);
        // This stands outside the `try`, since these maps must be accepted at construction and
        // fail only when a text reaches the broken part.
        const auto v = ugm_with({{"x", -1.0f, TARN_TOKEN_ATTR_NORMAL}}, r.map);
        try {
            run(*v, r.text);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // a map too short for its own block sizes is refused when the tokenizer is made
    std::vector<char> cut = one_rule_charsmap('A', "x");
    // This leaves 4 + 256 * 4 = 1028 bytes. The exception comes from the constructor inside
    // `ugm_with`, before there is any session.
    cut.resize(4 + 256 * 4);
    EXPECT_THROW(ugm_with({}, cut), std::runtime_error);
}

struct tok_case {
    const char * name;
    std::vector<ugm_piece> pieces;
    bool nfc;
    std::string text;
    std::vector<std::string> expected;   // token texts; "<unk>" the unknown token
};

TEST(TokenizerUgm, TokenizeTable) {
    const tarn_token_attr N = TARN_TOKEN_ATTR_NORMAL, USER = TARN_TOKEN_ATTR_USER_DEFINED,
                          UNUSED = TARN_TOKEN_ATTR_UNUSED, CTRL = TARN_TOKEN_ATTR_CONTROL;
    // With a and b at -1 the split totals -2, so "ab" wins at -1.5, loses at -2.5 and wins the tie
    // at -2. A user-defined "ab" counts 0, so its stored -100 does no harm. The piece "a" is used
    // even at -1000 because the unknown token is no option for a character that has its own piece.
    const std::vector<tok_case> cases = {
        {"unknown run collapses", {{"a", -1, N}}, false, "qqq", {"<unk>"}},
        {"unknowns apart", {{"a", -1, N}}, false, "qaq", {"<unk>", "a", "<unk>"}},
        {"exact piece beats unknown however low", {{"a", -1000, N}, {"b", -1, N}}, false, "ab", {"a", "b"}},
        {"better total wins", {{"a", -1, N}, {"b", -1, N}, {"ab", -1.5f, N}}, false, "ab", {"ab"}},
        {"worse total loses", {{"a", -1, N}, {"b", -1, N}, {"ab", -2.5f, N}}, false, "ab", {"a", "b"}},
        {"user-defined scores 0", {{"a", -1, N}, {"b", -1, N}, {"ab", -100, USER}}, false, "ab", {"ab"}},
        {"unused pieces count", {{"a", -1, N}, {"b", -1, N}, {"ab", -0.5f, UNUSED}}, false, "ab", {"ab"}},
        {"control pieces do not", {{"a", -1, N}, {"b", -1, N}, {"ab", -0.5f, CTRL}}, false, "ab", {"a", "b"}},
        {"equal totals: longest last piece", {{"a", -1, N}, {"b", -1, N}, {"ab", -2, N}}, false, "ab", {"ab"}},
        {"0xFF becomes unknown", {{"a", -1, N}}, false, "\xFF", {"<unk>"}},
        {"NFC joins e and U+0301", {{"\xC3\xA9", -1, N}, {"e", -1, N}}, true, "e\xCC\x81", {"\xC3\xA9"}},
        {"without NFC", {{"\xC3\xA9", -1, N}, {"e", -1, N}}, false, "e\xCC\x81", {"e", "<unk>"}},
        {"empty", {{"a", -1, N}}, false, "", {}},
    };
    for (const tok_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = ugm_with(c.pieces);
        v->pimpl->normalizer_nfc = c.nfc;
        std::vector<tarn_token> expected;
        for (const std::string & t : c.expected) {
            // "<unk>" is a token text of this vocabulary, so the lookup gives id 0 for it.
            expected.push_back(v->text_to_token(t));
        }
        EXPECT_EQ(run(*v, c.text), expected);
    }
}

TEST(TokenizerUgm, SpacesOnlyMergedAwayGiveNothing) {
    const auto v = ugm_with({{"a", -1, TARN_TOKEN_ATTR_NORMAL}});
    v->pimpl->remove_extra_whitespaces = true;
    EXPECT_TRUE(run(*v, "    ").empty());
}

TEST(TokenizerUgm, WithoutUnknownTokenPiecesAreLeftOutOnce) {
    const auto v = ugm_with({{"a", -1, TARN_TOKEN_ATTR_NORMAL}}, {}, TARN_TOKEN_NULL);
    tarn_log_capture log;
    // Both unknown runs of "qaqq" are dropped and only "a" remains.
    EXPECT_EQ(run(*v, "qaqq"), std::vector<tarn_token>{v->text_to_token("a")});
    EXPECT_TRUE(run(*v, "q").empty());
    // The second call has a session of its own and drops text too, yet adds no warning.
    EXPECT_EQ(log.warnings().size(), 1u);
}

// Every segmentation of the characters of `s`: pieces of the tokenizer's trie, or one character
// as the unknown token where no piece of exactly that character exists.
struct segmentation {
    // Each unknown character adds its score here, even where `ids` shows the run as one id.
    double total;
    std::vector<tarn_token> ids;   // unknown runs collapsed
};

// Searches depth first: `i` is the first character not yet covered, while `total` and `ids`
// describe the path so far. `ids` is shared by the whole recursion, so each level must leave it as
// it found it. A split into given parts has at most one labelling, so a text of 10 characters
// yields at most 2^9 = 512 results.
void enumerate(const tarn_vocab & v, const std::vector<std::string> & chars, size_t i, double total,
               std::vector<tarn_token> & ids, std::vector<segmentation> & out) {
    const llm_tokenizer_ugm & t = ugm_of(v);
    const tarn_token unk = v.token_unk();
    if (i == chars.size()) {
        out.push_back({total, ids});
        return;
    }
    bool single = false;
    std::string text;
    for (size_t j = i; j < chars.size(); j++) {
        text += chars[j];
        const tarn_token id = v.text_to_token(text);
        if (id == TARN_TOKEN_NULL || id == unk) {
            // The search goes on to longer texts, since "abc" can be a piece where "ab" is not.
            continue;
        }
        const tarn_vocab::token_data & d = v.get_token_data(id);
        if (!(d.attr & (TARN_TOKEN_ATTR_NORMAL | TARN_TOKEN_ATTR_USER_DEFINED | TARN_TOKEN_ATTR_UNUSED))) {
            continue;
        }
        // Only a piece of exactly one character rules out the unknown token. With "ab" as the only
        // piece, the text "ab" yields both the piece and an unknown run.
        single = single || j == i;
        ids.push_back(id);
        enumerate(v, chars, j + 1, total + ((d.attr & TARN_TOKEN_ATTR_USER_DEFINED) ? 0.0 : (double) d.score), ids,
                  out);
        ids.pop_back();
    }
    if (!single) {
        // An unknown character next to another adds no second id, which matches the tokenizer's
        // collapsed runs.
        const bool collapse = !ids.empty() && ids.back() == unk;
        if (!collapse) {
            ids.push_back(unk);
        }
        enumerate(v, chars, i + 1, total + (double) t.unknown_score, ids, out);
        // Pop only what this level pushed; in a collapsed run the id belongs to an outer level,
        // which still needs it.
        if (!collapse) {
            ids.pop_back();
        }
    }
}

TEST(TokenizerUgm, ReachesTheBestTotalOfAnExhaustiveSearch) {
    std::mt19937 rng(2024);
    const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9"};
    std::uniform_int_distribution<int> letter(0, (int) alphabet.size() - 1);
    std::uniform_real_distribution<float> score(-8.0f, -0.1f);
    int unique_best = 0;
    for (int round = 0; round < 150; round++) {
        std::vector<ugm_piece> pieces;
        std::set<std::string> seen;
        const int n = std::uniform_int_distribution<int>(2, 14)(rng);
        for (int i = 0; i < n; i++) {
            std::string text;
            const int len = std::uniform_int_distribution<int>(1, 3)(rng);
            for (int k = 0; k < len; k++) {
                text += alphabet[letter(rng)];
            }
            // Repeated texts are skipped, so each text has one id and one score and the search's
            // lookup by text is unambiguous.
            if (!seen.insert(text).second) {
                continue;
            }
            // One piece in ten is user-defined and one in ten unused on average; the rest are
            // normal.
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            pieces.push_back({text, score(rng),
                              kind == 0 ? TARN_TOKEN_ATTR_USER_DEFINED
                                        : (kind == 1 ? TARN_TOKEN_ATTR_UNUSED : TARN_TOKEN_ATTR_NORMAL)});
        }
        const auto v = ugm_with(pieces);
        for (int t = 0; t < 8; t++) {
            std::vector<std::string> chars;
            std::string text;
            const int len = std::uniform_int_distribution<int>(1, 10)(rng);
            for (int k = 0; k < len; k++) {
                // Characters are kept apart because U+00E9 takes two bytes and the search must
                // step by character. The alphabet has no space and no map is given, so the search
                // can work on the text as it is.
                chars.push_back(alphabet[letter(rng)]);
                text += chars.back();
            }
            SCOPED_TRACE("round " + std::to_string(round) + " text " + text);
            std::vector<segmentation> all;
            std::vector<tarn_token> ids;
            enumerate(*v, chars, 0, 0.0, ids, all);
            double best = -INFINITY;
            for (const segmentation & s : all) {
                best = std::max(best, s.total);
            }
            const std::vector<tarn_token> got = run(*v, text);
            double got_best = -INFINITY;
            std::set<std::vector<tarn_token>> best_ids;
            for (const segmentation & s : all) {
                // Several segmentations can share one id list: with "ab" as the only piece,
                // "abababab" gives unknown, ab, unknown for the second and for the third "ab". If
                // no segmentation matches, `got_best` stays at minus infinity and the check below
                // fails.
                if (s.ids == got) {
                    got_best = std::max(got_best, s.total);
                }
                // The tolerance counts totals as equal when they differ only by rounding.
                if (s.total >= best - 1e-9) {
                    best_ids.insert(s.ids);
                }
            }
            ASSERT_NEAR(got_best, best, 1e-9);
            // With several best id lists only the total is checked, as the search does not model
            // the tie rule.
            if (best_ids.size() == 1) {
                unique_best++;
                ASSERT_EQ(got, *best_ids.begin());
            }
        }
    }
    // Of 150 * 8 = 1200 texts, more than 500 must have a single best id list, or the exact
    // comparison above would have run too seldom to mean much.
    EXPECT_GT(unique_best, 500);
}

}   // namespace
