// The split expressions of every BPE pre-tokenizer kind and whether its words are byte-encoded.
// Each text must stay byte for byte as it is: the hand-written splitters are chosen by exact text.
#include "tarn-vocab.h"

#include <initializer_list>

namespace {

// clang-format off
const char * const expressions[] = {
    /* E1, 20 bytes */ "[\\p{P}\\$\\+<=>\\^~\\|]+",
    /* E2, 70 bytes */ "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)",
    /* E3, 6 bytes */ "\\p{N}+",
    /* E4, 15 bytes */ "[0-9][0-9][0-9]",
    /* E5, 144 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E6, 4 bytes */ "[\015\012]",
    /* E7, 499 bytes */ "\\s?[A-Za-z\302\265\303\200-\303\226\303\230-\303\266\303\270-\306\272\306\274-\306\277\307\204-\312\223\312\225-\312\257\315\260-\315\263\315\266\315\267\315\273-\315\275\315\277\316\206\316\210-\316\212\316\214\316\216-\316\241\316\243-\317\265\317\267-\322\201\322\212-\324\257\324\261-\325\226\341\202\240-\341\203\205\341\216\240-\341\217\265\341\217\270-\341\217\275\341\262\220-\341\262\272\341\262\275-\341\262\277\341\264\200-\341\264\253\341\265\253-\341\265\267\341\265\271-\341\266\232\341\270\200-\341\274\225\341\274\230-\341\274\235\341\274\240-\341\275\205\341\275\210-\341\275\215\341\275\220-\341\275\227\341\275\231\341\275\233\341\275\235\341\275\237-\341\275\275\341\276\200-\341\276\264\341\276\266-\341\276\274\341\276\276\341\277\202-\341\277\204\341\277\206-\341\277\214\341\277\220-\341\277\223\341\277\226-\341\277\233\341\277\240-\341\277\254\341\277\262-\341\277\264\341\277\266-\341\277\274\342\204\202\342\204\207\342\204\212-\342\204\223\342\204\225\342\204\231-\342\204\235\342\204\244\342\204\246\342\204\250\342\204\252-\342\204\255\342\204\257-\342\204\264\342\204\271\342\204\274-\342\204\277\342\205\205-\342\205\211\342\205\216\342\206\203\342\206\204\342\260\200-\342\261\273\342\261\276-\342\263\244\342\263\253-\342\263\256\342\263\262\342\263\263\352\231\200-\352\231\255\352\232\200-\352\232\233\352\234\242-\352\235\257\352\235\261-\352\236\207\352\236\213-\352\236\216\352\255\260-\352\256\277\357\254\200-\357\254\206\357\254\223-\357\254\227\357\274\241-\357\274\272\357\275\201-\357\275\232\360\220\220\200-\360\220\221\217\360\220\222\260-\360\220\223\223\360\220\223\230-\360\220\223\273\360\220\262\200-\360\220\262\262\360\220\263\200-\360\220\263\262\360\221\242\240-\360\221\243\237\360\236\244\200-\360\236\245\203]+",
    /* E8, 40 bytes */ "\\s?[!-/:-~\357\274\201-\357\274\217\357\274\232-\357\275\236\342\200\230-\342\200\237\343\200\200-\343\200\202]+",
    /* E9, 4 bytes */ "\\s+$",
    /* E10, 24 bytes */ "[\344\270\200-\351\276\245\340\240\200-\344\270\200\352\260\200-\355\237\277]+",
    /* E11, 9 bytes */ "\\s?\\p{L}+",
    /* E12, 9 bytes */ "\\s?\\p{P}+",
    /* E13, 5 bytes */ "\\p{N}",
    /* E14, 21 bytes */ "[\\p{P}\\$\\+<=>\\^~\\|`]+",
    /* E15, 139 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E16, 34 bytes */ " ?[^(\\s|.,!?\342\200\246\343\200\202\357\274\214\343\200\201\340\245\244\333\224\330\214)]+",
    /* E17, 203 bytes */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E18, 17 bytes */ "<sentinel:[0-9]+>",
    /* E19, 35 bytes */ "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z",
    /* E20, 16 bytes */ "([\\t\\n]|    |  )",
    /* E21, 20 bytes */ "[\\p{P}!-/:-@\\[-`{-~]",
    /* E22, 10 bytes */ "\\p{N}{1,3}",
    /* E23, 24 bytes */ "[\344\270\200-\351\276\245\343\201\200-\343\202\237\343\202\240-\343\203\277]+",
    /* E24, 126 bytes */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\015\012\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\015\012]*|\\s*[\015\012]+|\\s+(?!\\S)|\\s+",
    /* E25, 324 bytes */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E26, 18 bytes */ "(?=(\\d{3})+(?!\\d))",
    /* E27, 123 bytes */ "'(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    /* E28, 139 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1}| ?[^\\s\\p{L}\\p{N}\\r\\n]+|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E29, 8 bytes */ "\\p{Han}+",
    /* E30, 16 bytes */ "\\p{AFMoE_digits}",
    /* E31, 108 bytes */ "[\344\270\200-\351\277\277\343\220\200-\344\266\277\350\261\210-\357\253\277\343\201\200-\343\202\237\343\202\240-\343\203\277\357\275\245-\357\276\237\342\274\200-\342\277\237\340\271\200-\340\271\277\340\272\200-\340\273\277\341\236\200-\341\237\277\341\200\200-\341\202\237\352\251\240-\352\251\277\352\247\240-\352\247\277\352\260\200-\355\236\257\341\204\200-\341\207\277]+",
    /* E32, 132 bytes */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\\r\\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E33, 101 bytes */ "[\352\260\200-\355\236\243\343\204\261-\343\206\216]+|[\357\274\201\342\200\246\342\200\234\342\200\235\342\200\230\342\200\231\342\200\224\357\274\232\357\274\233\357\274\214\343\200\201-\343\200\277\357\270\260-\357\271\217]+|[\343\204\205-\343\204\257]+|[\344\270\200-\351\276\245\343\201\200-\343\202\237\343\202\240-\343\203\277]+",
    /* E34, 327 bytes */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E35, 166 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}\\p{M}*(?: \\p{L}\\p{M}*)*)+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]?|\\s*[\\r\\n]|\\s+(?!\\S)|\\s+",
    /* E36, 151 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?[\\p{L}\\p{M}]+|\\p{N}| ?[^\\s\\p{L}\\p{M}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E37, 23 bytes */ "\\d{1,3}(?=(?:\\d{3})*\\b)",
    /* E38, 332 bytes */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E39, 255 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s{512}(?!\\S)|\\s{256}(?!\\S)|\\s{128}(?!\\S)|\\s{64}(?!\\S)|\\s{32}(?!\\S)|\\s{16}(?!\\S)|\\s{8}(?!\\S)|\\s{4}(?!\\S)|\\s{1,2}(?!\\S)|\\s{1}",
    /* E40, 12 bytes */ "[^\\n]+|[\\n]+",
    /* E41, 140 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}+| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E42, 3 bytes */ "\\S+",
    /* E43, 117 bytes */ "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\015\012\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| ?[\\p{P}\\p{S}]+|[\015\012]|\\s+(?!\\S)|\\s+",
    /* E44, 81 bytes */ "[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E45, 168 bytes */ "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?(?:\\p{L}|\\p{M}|\\u200C|\\u200D)+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E46, 317 bytes */ "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?| ?[\\p{P}\\p{S}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E47, 36 bytes */ "\\s+|[\\p{L}\\p{N}_]+|[^\\p{L}\\p{N}_\\s]+",
    /* E48, 245 bytes */ "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))*((?=[\\p{L}\\p{M}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}\\p{M}])([^a-z]))+((?=[\\p{L}\\p{M}])([^A-Z]))*|\\p{N}{1,3}(?=(?:\\p{N}{3})*(?!\\p{N}))|\\p{N}{1,2}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+",
    /* E49, 49 bytes */ "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]{2,}[\\r\\n/]*| +(?!\\S)",
};
// clang-format on

enum expression_id : int {
    // The value of each enumerator is the index of its text in expressions[], so E1 is 0, E5 is 4
    // and E49 is 48. Both lists have to keep the same order: a text inserted in the middle of one
    // needs its enumerator at the same place in the other, and the later entries then renumber
    // themselves.
    E1 = 0,
    E2,
    E3,
    E4,
    E5,
    E6,
    E7,
    E8,
    E9,
    E10,
    E11,
    E12,
    E13,
    E14,
    E15,
    E16,
    E17,
    E18,
    E19,
    E20,
    E21,
    E22,
    E23,
    E24,
    E25,
    E26,
    E27,
    E28,
    E29,
    E30,
    E31,
    E32,
    E33,
    E34,
    E35,
    E36,
    E37,
    E38,
    E39,
    E40,
    E41,
    E42,
    E43,
    E44,
    E45,
    E46,
    E47,
    E48,
    E49,
};

// With 49 texts and E49 at 48, both sides give 49. This catches a text or an enumerator added
// alone, and also a dropped comma in the array, because adjacent string literals merge and the
// count falls to 48. It cannot see two texts that changed places.
static_assert(sizeof(expressions) / sizeof(expressions[0]) == E49 + 1, "one text per expression");

// Fills a new set on each call, keeping the ids in the order they are given, so the order written
// in a case below is the order in split_expressions. The array is indexed without a range check; a
// plain int does not convert to expression_id, so a raw number cannot be passed here without a
// cast.
tarn_pre_tokenizer_set make(std::initializer_list<expression_id> ids, bool byte_encode) {
    tarn_pre_tokenizer_set set;
    for (expression_id id : ids) {
        set.split_expressions.emplace_back(expressions[id]);
    }
    set.byte_encode = byte_encode;
    return set;
}

}   // namespace

// The kind is switched on as a plain int, so the case labels are numeric values of
// tarn_vocab_pre_type and must follow that enum if it is ever renumbered. Because of the cast, the
// compiler does not report an enumerator that has no case; such a kind ends in the default set
// without notice.
tarn_pre_tokenizer_set tarn_pre_tokenizer_set_of(enum tarn_vocab_pre_type pre_type) {
    switch ((int) pre_type) {
        case 1: return make({E5}, true);
        case 2: return make({E6, E7, E8, E9, E10, E3}, true);
        case 3: return make({E6, E11, E12, E10, E13}, true);
        // Differs from the default set in two ways: E14 is E1 plus the backtick, and E3 is left
        // out.
        case 4: return make({E14, E2, E4}, true);
        // E2 lets a word take one space in front of it: "it's fine" gives "it", "'s" and " fine".
        // Its contractions are lower case only, so "IT'S" gives "IT", "'" and "S".
        case 5: return make({E2}, true);
        // E13 matches a single digit, so 2024 is four matches, where E2 alone takes it as one.
        case 6: return make({E13, E2}, true);
        case 7: return make({E2}, true);
        case 8: return make({E13, E2}, true);
        case 9: return make({E13, E2}, true);
        // E15 and the E5 of case 1 differ only in the digit part. E5 takes up to three from the
        // left, 1234567 as 123, 456 and 7, while E15 takes seven single digits.
        case 10: return make({E15}, true);
        case 11: return make({E15}, true);
        case 12: return make({E2}, true);
        case 13: return make({E5}, true);
        case 14: return make({E5}, true);
        // In E16 the parentheses and the bar stand inside the negated bracket, so they are literal
        // characters that end a word, like the listed punctuation. "Hi, you" matches as "Hi" and "
        // you"; the comma matches nothing.
        case 15: return make({E16}, true);
        case 17: return make({E5}, true);
        case 18: return make({E16, E13}, true);
        case 19: return make({E2}, true);
        // E17 cuts where a lower-case letter meets an upper-case one: "HelloWorld" gives "Hello"
        // and "World", but "HTTPServer" stays whole, because its first part takes the whole run of
        // capitals. A word in capitals only needs the second alternative.
        case 20: return make({E17}, true);
        case 21: return make({E13, E2}, true);
        case 22: return make({E13, E2}, true);
        case 23: return make({E16}, true);
        case 24: return make({E16}, true);
        case 25: return make({E13, E2}, true);
        // E20 lists four spaces before two, and the first alternative that fits wins, so six
        // spaces match as four and two. With the order turned round they would match as three
        // pairs.
        case 26: return make({E18, E19, E20, E13, E21, E2}, true);
        case 27: return make({E13, E2}, true);
        case 28: return make({E22, E23, E24}, true);
        case 29: return make({E25}, true);
        // E26 is a lookahead only and matches positions, not characters: in 1234567 the places
        // before 2 and before 5, which groups the digits from the right as 1, 234, 567.
        case 30: return make({E3, E26}, true);
        case 31: return make({E2}, true);
        case 32: return make({E27}, true);
        case 35: return make({E28}, true);
        case 36: return make({E15}, true);
        case 37: return make({E29}, true);
        case 38: return make({E22, E23, E24}, true);
        case 39: return make({E15}, true);
        case 40: return make({E2}, true);
        case 41: return make({E25}, true);
        // E32 is the same pattern as E24, but writes CR and LF as escapes where E24 holds the raw
        // bytes; that accounts for its six extra bytes. The two cannot be swapped, since splitters
        // are chosen by exact text.
        case 42: return make({E30, E31, E32}, true);
        case 43: return make({E15}, true);
        case 44: return make({E33, E34}, true);
        // E35 allows a space between letters inside one match, so "good day" is a single piece.
        case 45: return make({E35}, true);
        case 46: return make({E36}, true);
        // E37 groups digits from the right: 1234567 gives 1, 234, 567, because the lookahead wants
        // whole groups of three after each match. E38 alone would give 123, 456, 7.
        case 47: return make({E37, E38}, true);
        case 48: return make({E22, E23, E24}, true);
        // E39 cuts whitespace into halving lengths. Seven spaces before a letter give four, then
        // two, and the last space joins the word through the letter alternative.
        case 49: return make({E39}, true);
        // E40 only separates runs of newlines from everything else, so spaces stay inside a piece:
        // "a b\n\nc" gives "a b", "\n\n" and "c". The false leaves these words without byte
        // encoding.
        case 50: return make({E40}, false);
        case 51: return make({E40}, false);
        // E41 by itself takes a digit run of any length; E22 is what limits a match to three
        // digits.
        case 52: return make({E22, E41}, true);
        case 53: return make({E42}, false);
        case 54: return make({E25}, true);
        case 55: return make({E13, E2}, true);
        case 56: return make({E40, E15}, true);
        case 57: return make({E22, E23, E24}, true);
        // E43 matches each CR or LF alone, so "\n\n" is two pieces where E24 takes it as one.
        case 58: return make({E22, E23, E43, E13}, true);
        // E44 has no contraction alternative: "'sand" stays whole here, while E15 cuts it after
        // "'s".
        case 59: return make({E44}, true);
        case 60: return make({E40}, false);
        case 61: return make({E45}, true);
        // E46 has no alternative for digits, so they are matched through E22 alone.
        case 62: return make({E22, E23, E46}, true);
        case 63: return make({E40}, false);
        case 64: return make({E17}, true);
        // The three alternatives of E47 cover every character between them, so it leaves no text
        // unmatched; "x += y_1" gives "x", " ", "+=", " " and "y_1".
        case 65: return make({E13, E47}, false);
        case 66: return make({E48}, true);
        // E49 has no alternative for letters and needs at least two symbols in a row, so words and
        // lone punctuation marks match nothing.
        case 67: return make({E49}, true);
        case 68: return make({E25}, true);
        // The values 16, 33 and 34 have no case either and arrive here, as does anything negative
        // or above 68.
        default: return make({E1, E2, E3, E4}, true);   // 0, the unassigned kinds and unknown values
    }
}
