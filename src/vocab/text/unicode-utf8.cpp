/*
 * Converts between UTF-8 bytes and single code points. Decoding classifies the lead byte, which
 * fixes how many continuation bytes must follow and which of its own bits count, then folds in six
 * bits per continuation byte. Decoding problems come back as a status with a length, while
 * encoding throws for a value it cannot represent. No state is kept between calls.
 */
#include "unicode-utf8.h"

#include <stdexcept>

utf8_decode_result utf8_decode_at(std::string_view text, size_t pos) {
    utf8_decode_result r;
    if (pos >= text.size()) {
        r.status = utf8_decode_status::incomplete;
        r.length = 0;
        return r;
    }
    const uint8_t b = (uint8_t) text[pos];
    size_t   extra;
    uint32_t cp;
    if (b < 0x80) {
        r.codepoint = b;
        r.length    = 1;
        r.status    = utf8_decode_status::ok;
        return r;
    } else if (b < 0xC0) {
        r.length = 1;
        r.status = utf8_decode_status::invalid;
        return r;
    } else if (b < 0xE0) {
        extra = 1;
        cp    = b & 0x1F;
    } else if (b < 0xF0) {
        extra = 2;
        cp    = b & 0x0F;
    } else if (b < 0xF8) {
        extra = 3;
        cp    = b & 0x07;
    } else {
        r.length = 1;
        r.status = utf8_decode_status::invalid;
        return r;
    }
    for (size_t i = 1; i <= extra; ++i) {
        if (pos + i >= text.size()) {
            r.length = i;
            r.status = utf8_decode_status::incomplete;
            return r;
        }
        const uint8_t c = (uint8_t) text[pos + i];
        if ((c & 0xC0) != 0x80) {
            // The offending byte is not counted, so a caller that skips `length` bytes meets it
            // again as a possible lead byte: E2 41 gives length 1.
            r.length = i;
            r.status = utf8_decode_status::invalid;
            return r;
        }
        // For E2 82 AC, `cp` goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    r.codepoint = cp;
    r.length    = extra + 1;
    r.status    = utf8_decode_status::ok;
    return r;
}

utf8_decode_result utf8_decode_at(const char * text, size_t len, size_t pos) {
    // A null pointer becomes an empty view, so the result is incomplete with length 0.
    return utf8_decode_at(std::string_view(text, text ? len : 0), pos);
}

std::string utf8_append_codepoint(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back((char) cp);
    } else if (cp < 0x800) {
        out.push_back((char) (0xC0 | (cp >> 6)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char) (0xE0 | (cp >> 12)));
        out.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back((char) (0xF0 | (cp >> 18)));
        out.push_back((char) (0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char) (0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char) (0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return out;
}
