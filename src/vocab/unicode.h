// The model library's Unicode layer: UTF-8 decoding, code-point property words, lower-casing,
// byte-level symbols, CJK test, NFD leads and NFC normalization.
// Encoding one code point back to UTF-8 is utf8_append_codepoint (unicode-utf8.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// 16-bit property word of one code point: exactly one category group in the low byte,
// whitespace / lowercase / uppercase / nfd marks above it.
struct unicode_cpt_props {
    static constexpr uint16_t UNDEFINED = 0x0001;
    static constexpr uint16_t NUMBER = 0x0002;
    static constexpr uint16_t LETTER = 0x0004;
    static constexpr uint16_t SEPARATOR = 0x0008;
    static constexpr uint16_t MARK = 0x0010;
    static constexpr uint16_t PUNCTUATION = 0x0020;
    static constexpr uint16_t SYMBOL = 0x0040;
    static constexpr uint16_t CONTROL = 0x0080;
    static constexpr uint16_t WHITESPACE = 0x0100;
    static constexpr uint16_t LOWERCASE = 0x0200;
    static constexpr uint16_t UPPERCASE = 0x0400;
    static constexpr uint16_t NFD = 0x0800;

    uint16_t bits = UNDEFINED;

    uint16_t category() const { return bits & 0x00FF; }
    bool is_undefined() const { return bits & UNDEFINED; }
    bool is_number() const { return bits & NUMBER; }
    bool is_letter() const { return bits & LETTER; }
    bool is_separator() const { return bits & SEPARATOR; }
    bool is_mark() const { return bits & MARK; }
    bool is_punctuation() const { return bits & PUNCTUATION; }
    bool is_symbol() const { return bits & SYMBOL; }
    bool is_control() const { return bits & CONTROL; }
    bool is_whitespace() const { return bits & WHITESPACE; }
    bool is_lowercase() const { return bits & LOWERCASE; }
    bool is_uppercase() const { return bits & UPPERCASE; }
    bool is_nfd() const { return bits & NFD; }
};

// Decodes the code point at `offset` (which must be below text.size()) and advances past it.
// Throws std::invalid_argument "invalid character" or "failed to convert utf8 to codepoint";
// the offset is then unchanged. Surrogate values are accepted.
uint32_t unicode_utf8_decode_one(const std::string & text, size_t & offset);
// Whole-text decoding; every byte that cannot be decoded becomes one U+FFFD.
std::vector<uint32_t> unicode_utf8_to_cpts(const std::string & text);
// Length of the sequence a lead byte announces (1..4), from its high four bits only.
size_t unicode_utf8_seq_len(uint8_t byte);

// Property word of any value; 0x0001 (undefined) at or above 0x110000.
unicode_cpt_props unicode_cpt_props_of(uint32_t cpt);
// Simple lower-case mapping, or the code point itself.
uint32_t unicode_cpt_to_lower(uint32_t cpt);
bool unicode_cpt_is_cjk_ideograph(uint32_t cpt);
// Each code point replaced by the first code point of its NFD (no reordering or composition).
std::vector<uint32_t> unicode_cpts_nfd_lead(const std::vector<uint32_t> & cpts);

// UTF-8 text of the printable code point that byte-level vocabularies write for a byte.
std::string unicode_byte_symbol(uint8_t byte);
// The byte whose symbol is `cpt`; throws std::out_of_range for any other code point.
uint8_t unicode_cpt_to_byte(uint32_t cpt);

// Canonical combining class; 0 for starters and unknown code points.
uint8_t unicode_cpt_combining_class(uint32_t cpt);
// Primary composite of the pair, or 0 when there is none (Hangul computed).
uint32_t unicode_cpt_compose(uint32_t first, uint32_t second);
// Appends the full canonical decomposition of `cpt` to `out`; `stack` is caller-owned scratch,
// empty on entry and on return.
void unicode_cpt_decompose(uint32_t cpt, std::vector<uint32_t> & out, std::vector<uint32_t> & stack);
// Canonical normalization form C (Unicode 16.0); compatibility mappings are never applied.
std::vector<uint32_t> unicode_cpts_to_nfc(const std::vector<uint32_t> & cpts);

// ---- splitting text into words for pre-tokenizers ----
// A piece list holds lengths in code points, in text order, adding up to the text's code points.

// Cuts `text` into words by the ordered expressions (ECMAScript syntax), each refining the
// pieces of the previous one; known expression texts use hand-written splitters. With
// byte_encode every byte of every word is replaced by its byte-level symbol. Throws
// std::runtime_error for an unsupported or broken expression.
std::vector<std::string> unicode_split_by_regexes(const std::string & text, const std::vector<std::string> & exprs,
                                                  bool byte_encode);

// The hand-written splitter of `expr` applied to every piece; empty when the text is not one it knows.
std::vector<size_t> unicode_split_custom(const std::string & text, const std::string & expr,
                                         const std::vector<size_t> & offsets);

// Splits every piece at the matches of the expression (its own target: nothing outside a piece is
// seen); text between matches becomes pieces too, empty matches become empty pieces. The narrow
// form works on one byte per code point, the wide one on code points. Throws unicode_regex_error.
std::vector<size_t> unicode_split_regex_narrow(const std::string & text, const std::string & expr,
                                               const std::vector<size_t> & offsets);
std::vector<size_t> unicode_split_regex_wide(const std::u32string & text, const std::u32string & expr,
                                             const std::vector<size_t> & offsets);

// An error of the regular-expression engine (compiling or matching).
struct unicode_regex_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The one-byte-per-code-point text that category expressions run on: ASCII kept, whitespace 0x0B,
// number/letter/punctuation/mark/symbol the placeholders 0xD1..0xD5, anything else 0xD0.
std::string unicode_regex_collapse_text(const std::vector<uint32_t> & cpts);
// The expression with every category escape turned into its placeholder and ASCII members.
std::string unicode_regex_collapse_expression(const std::string & expr);
// The code points with every non-ASCII whitespace character replaced by U+000B.
std::u32string unicode_regex_wide_text(const std::vector<uint32_t> & cpts);
