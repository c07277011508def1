// BPE sessions: merge order, stale pairs, whole-word lookups, the rewrites of a few kinds, NFC,
// the byte fallback, the chain of words, a naive merger as oracle and random round trips.
#include "abort-capture.h"
#include "tarn-log-capture.h"
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::string MARK = "\xE2\x96\x81";     // U+2581
const std::string JOINER = "\xE2\x80\x8C";   // U+200C

// The rows of EdgeTable fill this struct by position, so the order of the fields is part of their
// meaning: pre, tokens, merges, ignore_merges, nfc, unk. A field put anywhere but at the end
// shifts the values of the rows behind it.
struct bpe_spec {
    enum tarn_vocab_pre_type pre = TARN_VOCAB_PRE_TYPE_GPT_2;
    std::vector<std::string> tokens;
    merge_list merges;
    bool ignore_merges = false;
    bool nfc = false;
    tarn_token unk = TARN_TOKEN_NULL;   // index into tokens, or -1
};

// Tokens are added in list order, which is what lets unk be an index into them, and merges are
// added in list order, which gives their rank: with {"b", "c"} before {"a", "b"}, the text "abc"
// becomes a, bc.
std::unique_ptr<tarn_vocab> make_bpe(const bpe_spec & spec) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.rec().pre_type = spec.pre;
    b.rec().escape_whitespaces = false;
    b.rec().ignore_merges = spec.ignore_merges;
    b.rec().normalizer_nfc = spec.nfc;
    for (const std::string & t : spec.tokens) {
        b.add(t);
    }
    b.rec().special_unk_id = spec.unk;
    for (const auto & m : spec.merges) {
        b.merge(m.first, m.second);
    }
    return with_bpe_tokenizer(b.build());
}

// Each call opens a new session, so nothing a session holds passes from one text to the next. The
// cast is unchecked: the vocabulary must already carry a BPE tokenizer, as those from make_bpe do.
std::vector<tarn_token> run(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_bpe_session session(v, static_cast<const llm_tokenizer_bpe &>(*v.pimpl->tokenizer));
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

// The ids of token texts, -1 for a text that is no token.
std::vector<tarn_token> ids(const tarn_vocab & v, const std::vector<std::string> & texts) {
    std::vector<tarn_token> out;
    for (const std::string & t : texts) {
        // A text that is no token stays in the list as -1 instead of being skipped, so the list
        // keeps its length and a misspelt expectation shows up as a mismatch.
        out.push_back(v.text_to_token(t));
    }
    return out;
}

struct bpe_case {
    const char * name;
    bpe_spec spec;
    std::string text;
    std::vector<std::string> expected;   // token texts
};

TEST(TokenizerBpe, EdgeTable) {
    // In the first row bc has rank 0, ab rank 1 and a+bc rank 2. For "abc" the pairs (a, b) and
    // (b, c) are both candidates; bc is joined first, which uses up the b of the waiting pair (a,
    // b). That pair must then be dropped, and a+bc gives abc. In the second row both pairs of
    // "aaa" have rank 0, so the left one is joined and the result is aa, a.
    const std::vector<bpe_case> cases = {
        {"stale pair dropped",
         {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "b", "c", "ab", "bc", "abc"}, {{"b", "c"}, {"a", "b"}, {"a", "bc"}}},
         "abc",
         {"abc"}},
        {"equal ranks: smaller left first", {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "aa"}, {{"a", "a"}}}, "aaa", {"aa", "a"}},
        {"lower rank wins over position",
         {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "b", "c", "ab", "bc"}, {{"b", "c"}, {"a", "b"}}},
         "abc",
         {"a", "bc"}},
        {"merges without ignore_merges",
         {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "bc", "abc"}, {{"b", "c"}}},
         "abc",
         {"a", "bc"}},
        {"ignore_merges takes the whole word",
         {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "bc", "abc"}, {{"b", "c"}}, true},
         "abc",
         {"abc"}},
        {"one character word", {TARN_VOCAB_PRE_TYPE_GPT_2, {"x"}, {}}, "x", {"x"}},
        {"ranked piece without token: one-byte texts",
         {TARN_VOCAB_PRE_TYPE_GPT_2, {"a", "b"}, {{"a", "b"}}},
         "ab",
         {"a", "b"}},
        {"ranked piece without token: byte tokens spelled <0xXX>",
         {TARN_VOCAB_PRE_TYPE_GEMMA4, {"<0x61>", "<0x62>"}, {{"a", "b"}}},
         "ab",
         {"<0x61>", "<0x62>"}},
        {"missing byte tokens disappear", {TARN_VOCAB_PRE_TYPE_GEMMA4, {"<0x61>"}, {{"a", "b"}}}, "ab", {"<0x61>"}},
        {"words come out in text order",
         {TARN_VOCAB_PRE_TYPE_GPT_2,
          {"a", "b", "ab", "\xC4\xA0",
           "\xC4\xA0"
           "b",
           "\xC4\xA0"
           "ba"},
          {{"a", "b"},
           {"\xC4\xA0", "b"},
           {"\xC4\xA0"
            "b",
            "a"}}},
         "ab ba ab",
         {"ab",
          "\xC4\xA0"
          "ba",
          "\xC4\xA0", "ab"}},
        {"kind 60: words cut before every marker",
         {TARN_VOCAB_PRE_TYPE_MMBERT, {MARK + "Hello", MARK + "world", MARK + "a"}, {}, true},
         "Hello" + MARK + "world",
         {MARK + "Hello", MARK + "world"}},
        {"kind 60: a marked word stays one",
         {TARN_VOCAB_PRE_TYPE_MMBERT, {MARK + "a"}, {}, true},
         MARK + "a",
         {MARK + "a"}},
        {"kind 60: line feeds whole without merging",
         {TARN_VOCAB_PRE_TYPE_MMBERT, {"\n", "\n\n"}, {}},
         "\n\n",
         {"\n\n"}},
        {"kind 65: lower-cased, dotted i, one space",
         {TARN_VOCAB_PRE_TYPE_SOPRANO, {"i", "\xCC\x87", "stanbul", " ", "ankara"}, {}, true},
         "\xC4\xB0stanbul \t Ankara",
         {"i", "\xCC\x87", "stanbul", " ", "ankara"}},
        {"kind 65: a symbol that is no token is the unknown token once",
         {TARN_VOCAB_PRE_TYPE_SOPRANO, {"<unk>", "q", " "}, {{"z", "z"}}, false, false, 0},
         "ZZ q",
         {"<unk>", " ", "q"}},
        {"kind 53 in a plain session: spaces are never merged",
         {TARN_VOCAB_PRE_TYPE_WHITESPACE, {"a", "b", " "}, {{" ", " "}}},
         "a  b",
         {"a", " ", " ", "b"}},
        {"empty text", {TARN_VOCAB_PRE_TYPE_GPT_2, {"a"}, {}}, "", {}},
    };
    for (const bpe_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = make_bpe(c.spec);
        // The expected texts are looked up in the row's own vocabulary, because the same text has
        // different ids from row to row.
        const std::vector<tarn_token> expected = ids(*v, c.expected);
        EXPECT_EQ(run(*v, c.text), expected);
    }
}

TEST(TokenizerBpe, Kind64DropsJoinerOnlyAfterBrackets) {
    const auto v = make_byte_level_bpe("", TARN_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED, 0);
    // The joiner has to vanish directly after an opening square or angle bracket. In front of a
    // bracket or between letters it must leave a trace in the ids, which the two inequalities
    // below check without fixing what those ids are.
    EXPECT_EQ(run(*v, "[" + JOINER + "INST]"), run(*v, "[INST]"));
    EXPECT_EQ(run(*v, "<" + JOINER + "s>"), run(*v, "<s>"));
    EXPECT_NE(run(*v, JOINER + "[x"), run(*v, "[x"));
    EXPECT_NE(run(*v, "a" + JOINER + "b"), run(*v, "ab"));
}

TEST(TokenizerBpe, NfcJoinsDecomposedLetters) {
    bpe_spec spec;
    // With a token for each of the 256 byte values no byte of the input can get lost, so the token
    // counts below depend on normalization and merging alone.
    for (int c = 0; c < 256; c++) {
        spec.tokens.push_back(unicode_byte_symbol((uint8_t) c));
    }
    spec.tokens.push_back(unicode_byte_symbol(0xC3) + unicode_byte_symbol(0xA9));   // é
    // This is the only merge, and it joins the two bytes of the composed letter. The composed form
    // therefore gives one token, while the bytes 65 CC 81 of the decomposed form have no pair that
    // merges.
    spec.merges = {{unicode_byte_symbol(0xC3), unicode_byte_symbol(0xA9)}};
    spec.nfc = true;
    const auto v = make_bpe(spec);
    const std::vector<tarn_token> composed = run(*v, "\xC3\xA9");
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_EQ(run(*v, "e\xCC\x81"), composed);

    // The first vocabulary took its copy of the flag when it was built, so it is not affected.
    // Without NFC the decomposed letter stays at three bytes and gives three tokens.
    spec.nfc = false;
    const auto plain = make_bpe(spec);
    EXPECT_EQ(run(*plain, "e\xCC\x81").size(), 3u);

    EXPECT_EQ(normalize_nfc_text("plain ascii"), "plain ascii");
    EXPECT_EQ(normalize_nfc_text("e\xCC\x81"), "\xC3\xA9");
}

TEST(TokenizerBpe, Kind65WithoutUnknownSpellsBytesAndWarnsOnce) {
    bpe_spec spec;
    spec.pre = TARN_VOCAB_PRE_TYPE_SOPRANO;
    spec.tokens = {"<0x7A>", "q"};
    // The pair z, z has a rank but "zz" is no token, and no unknown token is set. The joined piece
    // must therefore fall back to its bytes, one <0x7A> for each z. The space has neither a token
    // nor a byte token here and leaves nothing in the output.
    spec.merges = {{"z", "z"}};
    const auto v = make_bpe(spec);
    // The capture begins after the vocabulary is built, so the count at the end covers tokenizing
    // only.
    tarn_log_capture log;
    const std::vector<tarn_token> out = run(*v, "zz q");
    // The comparison below would accept -1 on both sides if a text were missing from the
    // vocabulary, so the ids are first checked to be real ones.
    for (tarn_token id : out) {
        EXPECT_GE(id, 0);
    }
    EXPECT_EQ(out, ids(*v, {"<0x7A>", "<0x7A>", "q"}));
    // The second text runs in a new session on the same vocabulary. The count of one shows that
    // the memory of having warned outlives a single session.
    run(*v, "zz");
    EXPECT_EQ(log.warnings().size(), 1u);
}

TEST(TokenizerBpe, ConstructorRefusesOtherTypes) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("a");
    const auto v = b.build();
    // The vocabulary comes straight from the builder, without with_bpe_tokenizer, so the
    // constructor under test first runs inside the lambda, where the abort is caught.
    const abort_result r = run_expect_abort([&] { llm_tokenizer_bpe t(*v); });
    EXPECT_TRUE(r.aborted);
    // The report quotes the asserted expression literally, so rewording that assertion in the
    // tokenizer means changing this string too.
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(vocab.get_type() == TARN_VOCAB_TYPE_BPE) failed")) << r.err;
}

// Merges by rescanning the whole word for the lowest (rank, position) pair each round.
std::vector<tarn_token> naive_bpe(const tarn_vocab & v, const std::string & word) {
    std::vector<std::string> s;
    // Symbols start as single bytes, which equals single characters only for ASCII words. The word
    // is also not split any further, so callers must pass one without spaces.
    for (char c : word) {
        s.emplace_back(1, c);
    }
    // The ranks come from the vocabulary under test, so this oracle checks the order of merging
    // and the fallback, not how the ranks were loaded.
    const auto & ranks = v.pimpl->bpe_ranks;
    while (true) {
        int best_rank = -1;
        size_t best_pos = 0;
        for (size_t i = 0; i + 1 < s.size(); i++) {
            const auto it = ranks.find({s[i], s[i + 1]});
            // The strict comparison keeps the leftmost of several pairs with equal rank. In "aaa"
            // the pairs at 0 and 1 tie, position 0 stays, and the result is aa, a.
            if (it != ranks.end() && (best_rank < 0 || it->second < best_rank)) {
                best_rank = it->second;
                best_pos = i;
            }
        }
        if (best_rank < 0) {
            break;
        }
        // The left symbol grows and the right one is erased, so s holds current symbols only and
        // no stale pair can arise. Each round shortens s by one, which ends the loop.
        s[best_pos] += s[best_pos + 1];
        s.erase(s.begin() + (long) best_pos + 1);
    }
    std::vector<tarn_token> out;
    for (const std::string & piece : s) {
        const tarn_token id = v.text_to_token(piece);
        if (id != TARN_TOKEN_NULL) {
            out.push_back(id);
            continue;
        }
        // A joined piece without a token is spelled letter by letter, and letters without a token
        // are dropped: if only "a" is a token, the piece "ab" gives just a.
        for (char c : piece) {
            const tarn_token b = v.text_to_token(std::string(1, c));
            if (b != TARN_TOKEN_NULL) {
                out.push_back(b);
            }
        }
    }
    return out;
}

TEST(TokenizerBpe, MatchesNaiveMergerOnRandomVocabularies) {
    std::mt19937 rng(1234);
    const std::string alphabet = "abcd";
    std::uniform_int_distribution<int> letter(0, (int) alphabet.size() - 1);
    // The lambda holds the generator by reference, so each piece continues one seeded sequence; a
    // copy would repeat the same letters on every call.
    auto random_piece = [&](int max_len) {
        std::string s;
        const int len = std::uniform_int_distribution<int>(1, max_len)(rng);
        for (int i = 0; i < len; i++) {
            s += alphabet[letter(rng)];
        }
        return s;
    };
    for (int round = 0; round < 200; round++) {
        bpe_spec spec;
        for (char c : alphabet) {
            if (std::uniform_int_distribution<int>(0, 4)(rng) > 0) {   // some letters are no token
                spec.tokens.emplace_back(1, c);
            }
        }
        const int n_merges = std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < n_merges; i++) {
            const std::pair<std::string, std::string> m(random_piece(3), random_piece(3));
            bool seen = false;
            for (const auto & e : spec.merges) {
                seen = seen || e == m;
            }
            // A pair's rank is its place in the list, so a repeated pair would have two. Skipping
            // it means a round may end up with fewer than n_merges merges.
            if (seen) {
                continue;
            }
            spec.merges.push_back(m);
            const std::string joined = m.first + m.second;
            // About one joined text in four is left without a token, which reaches the fallback
            // for ranked pieces. The search is needed because different pairs can join to the same
            // text, as a+bc and ab+c do.
            if (std::uniform_int_distribution<int>(0, 3)(rng) > 0 &&
                std::find(spec.tokens.begin(), spec.tokens.end(), joined) == spec.tokens.end()) {
                spec.tokens.push_back(joined);
            }
        }
        const auto v = make_bpe(spec);
        for (int t = 0; t < 10; t++) {
            const std::string word = random_piece(10);
            SCOPED_TRACE("round " + std::to_string(round) + " word " + word);
            ASSERT_EQ(run(*v, word), naive_bpe(*v, word));
        }
    }
}

TEST(TokenizerBpe, RandomTextRoundTripsThroughByteLevelPieces) {
    const std::string corpus =
        "The quick brown fox jumps over the lazy dog. Der schnelle braune Fuchs; le renard brun rapide. "
        "int main() { return 0; } // comment\n\n    indented code\t\tx = y + 1;\n"
        "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC \xF0\x9F\x98\x80\xF0\x9F\x98\x80 caf\xC3\xA9 na\xC3\xAFve";
    const auto v = make_byte_level_bpe(corpus, TARN_VOCAB_PRE_TYPE_GPT_2, 60);
    std::mt19937 rng(99);
    for (int i = 0; i < 300; i++) {
        const std::string text = random_utf8(rng, std::uniform_int_distribution<size_t>(0, 40)(rng));
        // Pieces are joined exactly as they come, so a byte that was lost, added or moved by
        // splitting, merging or decoding makes the texts differ.
        const std::vector<tarn_token> out = run(*v, text);
        std::string joined;
        for (tarn_token id : out) {
            joined += v->token_to_piece(id);
        }
        ASSERT_EQ(joined, text) << "case " << i;
    }
}

}   // namespace
