/*
 * Turns a byte offset in template text into a line and column, or into an excerpt with a caret
 * under the spot, and defines the switch JINJA_TRACE tests.
 */
#include "source.h"

#include "base/common.h"

#include <algorithm>

namespace jinja {

bool trace_enabled = false;

std::string format_position(const std::string & text, size_t pos) {
    size_t line = 1;
    size_t col  = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

std::string source_excerpt(const std::string & text, size_t pos, size_t width) {
    if (text.empty()) {
        return "(no source available)";
    }
    const size_t start = pos >= width ? pos - width : 0;
    const size_t end   = std::min(text.size(), pos + width);
    std::string  excerpt = start < end ? text.substr(start, end - start) : std::string();
    string_replace_each(excerpt, "\n", "\xE2\x86\xB5");
    // The 3 covers the leading dots: pos 10 with width 4 gives start 6, so 7 blanks precede the
    // caret.
    return "..." + excerpt + "...\n" + std::string(pos - start + 3, ' ') + "^";
}

} // namespace jinja
