#include "source.h"

#include <algorithm>

void string_replace_all(std::string & text, const std::string & pattern, const std::string & replacement) {
    if (pattern.empty()) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        const size_t hit = text.find(pattern, pos);
        if (hit == std::string::npos) {
            break;
        }
        out.append(text, pos, hit - pos);
        out += replacement;
        pos = hit + pattern.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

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
    string_replace_all(excerpt, "\n", "\xE2\x86\xB5");
    return "..." + excerpt + "...\n" + std::string(pos - start + 3, ' ') + "^";
}

} // namespace jinja
