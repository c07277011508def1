// UTF-8 decoding and encoding of single code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class utf8_decode_status : int32_t {
    ok         = 0, // a well-formed character
    incomplete = 1, // position at or past the end, or the text ends inside the sequence
    invalid    = 2, // a byte that cannot start or continue a sequence
};

struct utf8_decode_result {
    uint32_t           codepoint = 0; // 0 unless status is ok
    size_t             length    = 0; // bytes consumed (ok) or examined before the problem
    utf8_decode_status status    = utf8_decode_status::incomplete;
};

// Decodes the character that starts at byte `pos`. Never reads outside `text`.
// Only the lead byte and the continuation-byte pattern are checked: overlong forms,
// surrogates and values up to 0x1FFFFF decode as ok.
utf8_decode_result utf8_decode_at(std::string_view text, size_t pos);
utf8_decode_result utf8_decode_at(const char * text, size_t len, size_t pos);

// UTF-8 encoding of one code point (surrogate values included).
// Throws std::invalid_argument("invalid codepoint") above 0x10FFFF.
std::string utf8_append_codepoint(uint32_t codepoint);
