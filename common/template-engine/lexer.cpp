#include "lexer.h"

#include "source.h"
#include "unicode-utf8.h"

#include <functional>

namespace jinja {

// Character classes of the "C" locale, independent of whatever locale the process runs in.
static bool c_isspace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
static bool c_isdigit(char c) {
    return c >= '0' && c <= '9';
}
static bool c_isalpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
static bool c_isalnum(char c) {
    return c_isalpha(c) || c_isdigit(c);
}
static bool c_isxdigit(char c) {
    return c_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static int hex_value(char c) {
    if (c_isdigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}
// The set that trim markers remove.
static bool is_trim_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

lexer_exception::lexer_exception(const std::string & message, const std::string & source, size_t pos) :
    std::runtime_error("lexer: " + message + "\n" + source_excerpt(source, pos, 40)) {}

lexer::lexer() {
    escapes = {
        { 'n', '\n' }, { 't', '\t' }, { 'r', '\r' }, { 'b', '\b' },  { 'f', '\f' },
        { 'v', '\v' }, { '\\', '\\' }, { '\'', '\'' }, { '"', '"' },
    };
    operators = {
        { "{%-", token::open_statement },
        { "-%}", token::close_statement },
        { "{{-", token::open_expression },
        { "-}}", token::close_expression },
        { "{%", token::open_statement },
        { "%}", token::close_statement },
        { "{{", token::open_expression },
        { "}}", token::close_expression },
        { "(", token::open_paren },
        { ")", token::close_paren },
        { "{", token::open_curly_bracket },
        { "}", token::close_curly_bracket },
        { "[", token::open_square_bracket },
        { "]", token::close_square_bracket },
        { ",", token::comma },
        { ".", token::dot },
        { ":", token::colon },
        { "|", token::pipe },
        { "<=", token::comparison_operator },
        { ">=", token::comparison_operator },
        { "==", token::comparison_operator },
        { "!=", token::comparison_operator },
        { "<", token::comparison_operator },
        { ">", token::comparison_operator },
        { "+", token::additive_operator },
        { "-", token::additive_operator },
        { "~", token::additive_operator },
        { "**", token::double_star },
        { "*", token::multiplicative_operator },
        { "//", token::multiplicative_operator },
        { "/", token::multiplicative_operator },
        { "%", token::multiplicative_operator },
        { "=", token::equals },
    };
}

static std::string normalise(const std::string & source) {
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\r') {
            out.push_back('\n');
            if (i + 1 < source.size() && source[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(c);
        }
    }
    if (!source.empty() && source.back() == '\n') {
        out.pop_back();
    }
    return out;
}

lexer_result lexer::tokenize(const std::string & input) const {
    lexer_result result;
    if (input.empty()) {
        return result;
    }
    result.source           = normalise(input);
    const std::string & src = result.source;
    std::vector<token> & tokens = result.tokens;
    const size_t n = src.size();

    size_t pos   = 0;
    int    curly = 0;

    auto at = [&](size_t i) -> char { return i < n ? src[i] : '\0'; };
    auto starts_with = [&](size_t i, const char * s) {
        for (size_t k = 0; s[k]; ++k) {
            if (i + k >= n || src[i + k] != s[k]) {
                return false;
            }
        }
        return true;
    };
    auto push = [&](enum token::type t, std::string value, size_t p) {
        token tok;
        tok.type  = t;
        tok.value = std::move(value);
        tok.pos   = p;
        tokens.push_back(std::move(tok));
    };

    // Collects characters while `pred` accepts them, decoding escapes. At the end of the text the
    // predicate sees a NUL; only the string predicate accepts it, which reports the open string.
    auto consume_while = [&](const std::function<bool(char)> & pred) -> std::string {
        std::string out;
        while (true) {
            const char c = at(pos);
            if (!pred(c)) {
                return out;
            }
            ++pos;
            if (c == '\\') {
                if (pos >= n) {
                    throw lexer_exception("unexpected end of input after escape character", src, n);
                }
                const char e = src[pos++];
                if (e == 'x') {
                    if (pos + 2 > n) {
                        throw lexer_exception("incomplete hexadecimal escape", src, pos);
                    }
                    if (!c_isxdigit(src[pos]) || !c_isxdigit(src[pos + 1])) {
                        throw lexer_exception("invalid hexadecimal escape", src, pos);
                    }
                    const uint32_t cp = (uint32_t) (hex_value(src[pos]) * 16 + hex_value(src[pos + 1]));
                    out += utf8_append_codepoint(cp);
                    pos += 2;
                } else {
                    bool found = false;
                    for (const auto & esc : escapes) {
                        if (esc.first == e) {
                            out.push_back(esc.second);
                            found = true;
                            break;
                        }
                    }
                    if (!found) {
                        throw lexer_exception(std::string("unknown escape character \\") + e, src, pos);
                    }
                }
            } else {
                out.push_back(c);
                if (pos > n) {
                    throw lexer_exception("unexpected end of input during consume_while", src, n + 1);
                }
            }
        }
    };

    while (pos < n) {
        const bool text_mode = tokens.empty() || tokens.back().type == token::close_statement ||
                               tokens.back().type == token::close_expression || tokens.back().type == token::comment;
        if (text_mode) {
            const size_t start = pos;
            bool drop_one_newline = false;
            bool strip_leading    = false;
            if (start >= 4) {
                drop_one_newline = src.compare(start - 2, 2, "%}") == 0 || src.compare(start - 2, 2, "#}") == 0;
                strip_leading    = src.compare(start - 3, 3, "-%}") == 0 || src.compare(start - 3, 3, "-}}") == 0 ||
                                src.compare(start - 3, 3, "-#}") == 0;
            }
            size_t tag = start;
            while (tag < n) {
                if (src[tag] == '{' && tag + 1 < n && (src[tag + 1] == '%' || src[tag + 1] == '{' || src[tag + 1] == '#')) {
                    break;
                }
                ++tag;
            }
            pos = tag;

            size_t cut = tag;
            if (tag < n && (src[tag + 1] == '%' || src[tag + 1] == '#') && tag > start) {
                // A statement tag or comment alone on its line takes its indentation with it.
                // The start of the source counts as a line start.
                size_t i       = tag;
                bool   cut_set = false;
                while (i > start) {
                    const char c = src[i - 1];
                    if (c == '\n') {
                        cut     = i;
                        cut_set = true;
                        break;
                    }
                    if (!c_isspace(c)) {
                        break;
                    }
                    --i;
                }
                if (!cut_set && i == start && start == 0) {
                    cut = 0;
                }
            }
            std::string text = src.substr(start, cut - start);
            if (drop_one_newline && !text.empty() && text[0] == '\n') {
                text.erase(0, 1);
            }
            if (strip_leading) {
                size_t k = 0;
                while (k < text.size() && is_trim_char(text[k])) {
                    ++k;
                }
                text.erase(0, k);
            }
            if (tag < n && tag + 2 < n && src[tag + 2] == '-') {
                while (!text.empty() && is_trim_char(text.back())) {
                    text.pop_back();
                }
            }
            if (!text.empty()) {
                push(token::text, std::move(text), start);
                continue;
            }
        }

        // Tag step.
        if (starts_with(pos, "{#")) {
            const size_t end = src.find("#}", pos + 2);
            if (end == std::string::npos) {
                const size_t gave_up = n >= pos + 4 ? n - 2 : pos + 2;
                throw lexer_exception("missing end of comment tag", src, gave_up);
            }
            push(token::comment, src.substr(pos + 2, end - pos - 2), pos);
            JINJA_TRACE("jinja-lexer", "consumed comment: '%s'", tokens.back().value.c_str());
            pos = end + 2;
            continue;
        }

        if (at(pos) == '-' && !tokens.empty() &&
            (tokens.back().type == token::open_statement || tokens.back().type == token::open_expression)) {
            JINJA_TRACE("jinja-lexer", "lexer main loop at pos %zu: '%s...'", pos, src.substr(pos, 10).c_str());
            ++pos;
            if (pos >= n) {
                break;
            }
        }

        while (pos < n && c_isspace(src[pos])) {
            ++pos;
        }
        if (pos >= n) {
            break;
        }

        bool matched = false;
        for (const auto & op : operators) {
            if (curly != 0 && op.first == "}}") {
                continue;
            }
            if (src[pos] != op.first[0] || pos + op.first.size() > n ||
                src.compare(pos, op.first.size(), op.first) != 0) {
                continue;
            }
            {
                push(op.second, op.first, pos);
                pos += op.first.size();
                if (op.second == token::open_expression) {
                    curly = 0;
                } else if (op.second == token::open_curly_bracket) {
                    ++curly;
                } else if (op.second == token::close_curly_bracket) {
                    --curly;
                }
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }

        const char c = src[pos];
        if (c == '\'' || c == '"') {
            const size_t start = pos;
            ++pos;
            std::string value = consume_while([c](char ch) { return ch != c; });
            push(token::string_literal, std::move(value), start);
            ++pos; // closing quote
        } else if (c_isdigit(c)) {
            const size_t start = pos;
            std::string  num   = consume_while(c_isdigit);
            if (at(pos) == '.' && c_isdigit(at(pos + 1))) {
                ++pos;
                num += "." + consume_while(c_isdigit);
            }
            push(token::numeric_literal, std::move(num), start);
        } else if (c_isalnum(c) || c == '_') {
            const size_t start = pos;
            std::string  name  = consume_while([](char ch) { return c_isalnum(ch) || ch == '_'; });
            push(token::identifier, std::move(name), start);
        } else {
            throw lexer_exception(std::string("unexpected character: ") + c, src, pos);
        }
    }
    return result;
}

} // namespace jinja
