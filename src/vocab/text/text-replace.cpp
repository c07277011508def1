/*
 * Rewrites a string by copying the stretches between matches, and the replacements, into a new
 * buffer, and turns single hexadecimal digits into numbers.
 */
#include "text-replace.h"

#include <utility>

void string_replace_each(std::string & text, const std::string & search, const std::string & replacement) {
    // An empty `search` would be found at `last` again and again, and the loop would not end.
    if (search.empty()) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    size_t pos = 0;
    while ((pos = text.find(search, last)) != std::string::npos) {
        out.append(text, last, pos - last);
        out += replacement;
        last = pos + search.size();
    }
    out.append(text, last, std::string::npos);
    text = std::move(out);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
