// The split expressions of every pre-tokenizer kind: exact texts, lists, flags, and each list
// cutting a mixed text into words that join back to it.
#include "vocab/tarn-vocab.h"
#include "unicode-utf8.h"
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Byte lengths of E1..E49.
const size_t EXPRESSION_LENGTHS[49] = {20,  70,  6,  15,  144, 4,  499, 40,  4,   24,  9,   9,   5,  21,  139, 34,  203,
                                       17,  35,  16, 20,  10,  24, 126, 324, 18,  123, 139, 8,   16, 108, 132, 101, 327,
                                       166, 151, 23, 332, 255, 12, 140, 3,   117, 81,  168, 317, 36, 245, 49};

// The distinct expressions in order of first appearance over kinds 0..68 are not E1..E49 in order,
// so each kind's list is given here by expression number.
const std::map<int, std::vector<int>> KIND_LISTS = {
    {0, {1, 2, 3, 4}},
    {1, {5}},
    {2, {6, 7, 8, 9, 10, 3}},
    {3, {6, 11, 12, 10, 13}},
    {4, {14, 2, 4}},
    {5, {2}},
    {6, {13, 2}},
    {7, {2}},
    {8, {13, 2}},
    {9, {13, 2}},
    {10, {15}},
    {11, {15}},
    {12, {2}},
    {13, {5}},
    {14, {5}},
    {15, {16}},
    {16, {1, 2, 3, 4}},
    {17, {5}},
    {18, {16, 13}},
    {19, {2}},
    {20, {17}},
    {21, {13, 2}},
    {22, {13, 2}},
    {23, {16}},
    {24, {16}},
    {25, {13, 2}},
    {26, {18, 19, 20, 13, 21, 2}},
    {27, {13, 2}},
    {28, {22, 23, 24}},
    {29, {25}},
    {30, {3, 26}},
    {31, {2}},
    {32, {27}},
    {33, {1, 2, 3, 4}},
    {34, {1, 2, 3, 4}},
    {35, {28}},
    {36, {15}},
    {37, {29}},
    {38, {22, 23, 24}},
    {39, {15}},
    {40, {2}},
    {41, {25}},
    {42, {30, 31, 32}},
    {43, {15}},
    {44, {33, 34}},
    {45, {35}},
    {46, {36}},
    {47, {37, 38}},
    {48, {22, 23, 24}},
    {49, {39}},
    {50, {40}},
    {51, {40}},
    {52, {22, 41}},
    {53, {42}},
    {54, {25}},
    {55, {13, 2}},
    {56, {40, 15}},
    {57, {22, 23, 24}},
    {58, {22, 23, 43, 13}},
    {59, {44}},
    {60, {40}},
    {61, {45}},
    {62, {22, 23, 46}},
    {63, {40}},
    {64, {17}},
    {65, {13, 47}},
    {66, {48}},
    {67, {49}},
    {68, {25}},
    {99, {1, 2, 3, 4}},
    {-1, {1, 2, 3, 4}},
};

// Kinds absent from this set must have byte encoding on, and that includes the out-of-range kinds
// 99 and -1.
const std::set<int> NOT_BYTE_ENCODED = {50, 51, 53, 60, 63, 65};

// Expression number -> text, collected from the kinds' lists (every expression appears in one).
std::map<int, std::string> expression_texts() {
    // Kinds share expressions, and a later kind overwrites the text stored by an earlier one. The
    // map runs in key order, so the texts of 1 to 4 end up being those of kind 99. A kind that
    // disagrees with the stored text is caught when its whole list is compared in
    // EveryKindHasItsListAndFlag.
    std::map<int, std::string> texts;
    for (const auto & [kind, list] : KIND_LISTS) {
        const tarn_pre_tokenizer_set set = tarn_pre_tokenizer_set_of((enum tarn_vocab_pre_type) kind);
        // A list of the wrong length can't be paired with its numbers, and indexing it could run
        // past the end. Skipping it hides nothing: the list comparison fails for that kind, and
        // the count of 49 fails if a number is left without text.
        if (set.split_expressions.size() != list.size()) {
            continue;
        }
        for (size_t i = 0; i < list.size(); i++) {
            texts[list[i]] = set.split_expressions[i];
        }
    }
    return texts;
}

TEST(PretokenizeSets, ExpressionsHaveTheirByteLengths) {
    const std::map<int, std::string> texts = expression_texts();
    // This has to be fatal, since the at() calls below would throw on a missing number.
    ASSERT_EQ(texts.size(), 49u);
    for (const auto & [number, text] : texts) {
        // Expression numbers start at 1 and the array at 0, so E17 is checked against element 16,
        // which is 203.
        EXPECT_EQ(text.size(), EXPRESSION_LENGTHS[number - 1]) << "E" << number;
    }
    // raw bytes where the list has them, not escapes
    EXPECT_EQ(texts.at(6), "[\r\n]");
    EXPECT_EQ(texts.at(16).substr(0, 3), " ?[");
    EXPECT_NE(texts.at(20).find("|    |  )"), std::string::npos);
    // In this literal \r and \n are single raw bytes, while \\p reaches the expression as a
    // backslash and a p. The lengths agree: E6 is 4 bytes, bracket, CR, LF, bracket, where escapes
    // would make it 6.
    EXPECT_NE(texts.at(24).find("[^\r\n\\p{L}"), std::string::npos);
    EXPECT_NE(texts.at(43).find("[\r\n]|"), std::string::npos);
    EXPECT_NE(texts.at(31).find("\xE8\xB1\x88-"), std::string::npos);   // U+8C48, not U+F900
    // Here it is the other way round: the expression must hold the backslash escapes as text, not
    // the encoded characters.
    EXPECT_NE(texts.at(45).find("|\\u200C|\\u200D"), std::string::npos);
}

TEST(PretokenizeSets, EveryKindHasItsListAndFlag) {
    const std::map<int, std::string> texts = expression_texts();
    ASSERT_EQ(texts.size(), 49u);
    for (const auto & [kind, list] : KIND_LISTS) {
        SCOPED_TRACE(kind);
        const tarn_pre_tokenizer_set set = tarn_pre_tokenizer_set_of((enum tarn_vocab_pre_type) kind);
        std::vector<std::string> expected;
        for (int number : list) {
            expected.push_back(texts.at(number));
        }
        // Order counts as well as content, because the vectors are compared element by element.
        EXPECT_EQ(set.split_expressions, expected);
        EXPECT_EQ(set.byte_encode, NOT_BYTE_ENCODED.count(kind) == 0);
    }
}

TEST(PretokenizeSets, EveryListSplitsAMixedCorpus) {
    std::string corpus = "The quick brown fox's 12345 jumps; don't STOP!\r\n";
    corpus += "int main(void) { return a->b[3] + 0x1F; }  // code\n\n\t\t";
    corpus += "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82 \xE3\x81\x93\xE3\x82\x93 "
              "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 ";
    corpus +=
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and ZWJ \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB ";
    corpus += "Cafe\xCC\x81 \xD9\xA1\xD9\xA2\xD9\xA3 \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80 ";
    // Long runs of spaces exercise the white-space alternatives well beyond ordinary text.
    corpus += std::string(40, ' ') + "spaces" + std::string(600, ' ') + "x\r\n";
    // The bad bytes are two that never occur in UTF-8, a lead byte followed by a space, and a
    // three-byte sequence cut off by the end of the text.
    corpus += "bad bytes \xFF\xFE\xC3 end\xE2\x82";

    // what the words join back to: the text with every bad byte replaced by U+FFFD
    std::string decoded;
    // Going through the same decoder gives the expected text without assuming how many replacement
    // characters a cut sequence produces.
    for (uint32_t c : unicode_utf8_to_cpts(corpus)) {
        decoded += utf8_append_codepoint(c);
    }
    std::string encoded;
    for (char c : decoded) {
        encoded += unicode_byte_symbol((uint8_t) c);
    }

    for (const auto & [kind, list] : KIND_LISTS) {
        SCOPED_TRACE(kind);
        const tarn_pre_tokenizer_set set = tarn_pre_tokenizer_set_of((enum tarn_vocab_pre_type) kind);
        std::vector<std::string> words;
        ASSERT_NO_THROW(words = unicode_split_by_regexes(corpus, set.split_expressions, set.byte_encode));
        // A list that matched nothing would return the corpus as one word and still join back
        // correctly, so more than one word is required.
        EXPECT_GT(words.size(), 1u);
        std::string joined;
        for (const std::string & w : words) {
            joined += w;
        }
        // Joining shows that no byte was lost, repeated or moved, whatever the word boundaries.
        // Encoded kinds are compared with the symbol form of the same text.
        EXPECT_EQ(joined, set.byte_encode ? encoded : decoded);
    }
}

}   // namespace
