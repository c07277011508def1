/*
 * Turns template text into a flat list of typed tokens. The source is normalised first, then a
 * scanner made for that one call walks it with a single read position, switching between literal
 * text and the inside of tags. The type of the last token pushed decides which of the two applies,
 * so the token list is both the output and part of the scanner's state. Whitespace control happens
 * while a text token is cut out, by looking at the source characters around it. Token positions
 * are byte offsets into the normalised source, which is returned together with the tokens.
 */
#include "lexer.h"

#include "source.h"
#include "unicode-utf8.h"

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
// The caller must have checked c_isxdigit first, because any other character falls through to the
// last return and gives a meaningless number. For example 'b' gives 98 - 97 + 10 = 11.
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
    // Narrower than c_isspace: vertical tab and form feed are not in the set, so they stop a trim
    // although they count as indentation in text_end_before_tag.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The offset must refer to the same text as the source argument. The scanner also passes offsets
// at the end of the text and one past it, so source_excerpt has to accept those.
lexer_exception::lexer_exception(const std::string & message, const std::string & source, size_t pos) :
    std::runtime_error("lexer: " + message + "\n" + source_excerpt(source, pos, 40)) {}

lexer::lexer() {
    escapes = {
        { 'n', '\n' }, { 't', '\t' }, { 'r', '\r' }, { 'b', '\b' },  { 'f', '\f' },
        { 'v', '\v' }, { '\\', '\\' }, { '\'', '\'' }, { '"', '"' },
    };
    // Order matters, since the first match wins: a longer operator must stand before each of its
    // own prefixes. "{%-" precedes "{%" and "{", "-%}" precedes "-", "**" precedes "*", and "<="
    // precedes "<". The trimming and plain forms of a delimiter share one token type, so the
    // parser need not tell them apart.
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

// Turns "\r\n" and a lone "\r" into "\n", then drops a single final newline: "a\r\nb\n" becomes
// "a\nb", while "a\n\n" keeps one newline. Later steps can therefore look for '\n' alone.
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

namespace {

// One tokenize call: the normalised source, the read position and the tokens so far.
class token_scanner {
public:
    // Keeps references to the source and the token list, so both must outlive the scanner and the
    // source must not change while it runs.
    token_scanner(const lexer & owner, const std::string & source, std::vector<token> & out) :
        lx(owner), src(source), n(source.size()), tokens(out) {}

    void run() {
        while (pos < n) {
            // When scan_text returns false it has still moved the position to the next tag, so the
            // same pass goes on to read that tag.
            if (in_text() && scan_text()) {
                continue;
            }
            if (scan_comment()) {
                continue;
            }
            skip_trim_marker();
            skip_space();
            // Whitespace may have been the last thing in the source, and scan_operator reads
            // src[pos] without a bounds check of its own.
            if (pos >= n) {
                break;
            }
            if (scan_operator()) {
                continue;
            }
            scan_literal();
        }
    }

private:
    const lexer & lx;
    const std::string & src;
    const size_t n;
    std::vector<token> & tokens;
    size_t pos = 0;
    int curly = 0;   // open '{' inside an expression; "}}" closes nothing while any is open

    // Reads past the end give NUL, which lets look-ahead code and consume_while work without
    // separate length checks.
    char at(size_t i) const { return i < n ? src[i] : '\0'; }

    bool starts_with(size_t i, const char * s) const {
        for (size_t k = 0; s[k]; ++k) {
            if (i + k >= n || src[i + k] != s[k]) {
                return false;
            }
        }
        return true;
    }

    void push(enum token::type t, std::string value, size_t p) {
        token tok;
        tok.type  = t;
        tok.value = std::move(value);
        tok.pos   = p;
        tokens.push_back(std::move(tok));
    }

    // Template text comes first and after every closing tag or comment.
    bool in_text() const {
        // Comments have to be pushed as tokens for this test to work, because after "#}" the
        // scanner must be back in text mode.
        return tokens.empty() || tokens.back().type == token::close_statement ||
               tokens.back().type == token::close_expression || tokens.back().type == token::comment;
    }

    // Offset of the next "{%", "{{" or "{#", or the end of the source.
    size_t find_tag_opener(size_t start) const {
        size_t tag = start;
        while (tag < n) {
            if (src[tag] == '{' && tag + 1 < n && (src[tag + 1] == '%' || src[tag + 1] == '{' || src[tag + 1] == '#')) {
                break;
            }
            ++tag;
        }
        return tag;
    }

    // A statement tag or comment alone on its line takes its indentation with it. The start of
    // the source counts as a line start.
    size_t text_end_before_tag(size_t start, size_t tag) const {
        size_t cut = tag;
        // Expression tags are left out: their output belongs on the line, so the spaces before
        // "{{" are kept. find_tag_opener stops before the end only when a second character exists,
        // so tag + 1 is in range.
        if (tag < n && (src[tag + 1] == '%' || src[tag + 1] == '#') && tag > start) {
            size_t i = tag;
            bool cut_set = false;
            while (i > start) {
                const char c = src[i - 1];
                if (c == '\n') {
                    // The newline itself stays in the text and only the indentation after it goes:
                    // "a\n  {% if x %}" leaves "a\n".
                    cut = i;
                    cut_set = true;
                    break;
                }
                if (!c_isspace(c)) {
                    break;
                }
                --i;
            }
            // Reaching the start of the segment counts as a line start only at offset 0. Elsewhere
            // another tag stands directly before the blanks, as in "%}  {%", and they are kept.
            if (!cut_set && i == start && start == 0) {
                cut = 0;
            }
        }
        return cut;
    }

    // After "%}" or "#}" one newline goes; after "-%}", "-}}" or "-#}" all leading whitespace.
    void trim_after_previous_tag(std::string & text, size_t start) const {
        bool drop_one_newline = false;
        bool strip_leading = false;
        // The shortest construct that can precede text is "{##}", four bytes long. The test also
        // keeps start - 3 from wrapping below zero for the text at the beginning of the source.
        if (start >= 4) {
            drop_one_newline = src.compare(start - 2, 2, "%}") == 0 || src.compare(start - 2, 2, "#}") == 0;
            strip_leading = src.compare(start - 3, 3, "-%}") == 0 || src.compare(start - 3, 3, "-}}") == 0 ||
                            src.compare(start - 3, 3, "-#}") == 0;
        }
        // A plain "}}" is not in this group, so in "{{ a }}\nb" the newline after the expression
        // survives.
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
    }

    // Before "{%-", "{{-" or "{#-" all trailing whitespace goes.
    void trim_before_next_tag(std::string & text, size_t tag) const {
        // Works on text that text_end_before_tag has already shortened, and unlike that step it
        // also removes newlines: "a\n\n  {%- if x %}" leaves just "a".
        if (tag < n && tag + 2 < n && src[tag + 2] == '-') {
            while (!text.empty() && is_trim_char(text.back())) {
                text.pop_back();
            }
        }
    }

    // Moves to the next tag; true when the text before it, after whitespace control, is a token.
    bool scan_text() {
        const size_t start = pos;
        const size_t tag = find_tag_opener(start);
        // The position moves on before the text is examined, so an empty result cannot make the
        // scanner look at the same stretch again.
        pos = tag;
        std::string text = src.substr(start, text_end_before_tag(start, tag) - start);
        trim_after_previous_tag(text, start);
        trim_before_next_tag(text, tag);
        if (text.empty()) {
            return false;
        }
        // The position is where the raw stretch began, so after leading whitespace was trimmed it
        // lies before the first character of the value.
        push(token::text, std::move(text), start);
        return true;
    }

    bool scan_comment() {
        if (!starts_with(pos, "{#")) {
            return false;
        }
        // The search begins after the opener, so the '#' of "{#}" cannot serve as the start of the
        // closing "#}".
        const size_t end = src.find("#}", pos + 2);
        if (end == std::string::npos) {
            // Only chooses the place shown in the error: two bytes before the end, or just after
            // the opener when the comment has fewer than two bytes. For "{# abc" that is 6 - 2 =
            // 4.
            const size_t gave_up = n >= pos + 4 ? n - 2 : pos + 2;
            throw lexer_exception("missing end of comment tag", src, gave_up);
        }
        // The value is everything between the delimiters, so the dashes of "{#- a -#}" stay in it
        // as "- a -".
        push(token::comment, src.substr(pos + 2, end - pos - 2), pos);
        JINJA_TRACE("jinja-lexer", "consumed comment: '%s'", tokens.back().value.c_str());
        pos = end + 2;
        return true;
    }

    // The '-' of "{%-" / "{{-" right after the opener.
    void skip_trim_marker() {
        // Tested before skip_space, so a minus that follows a space, as in "{{ -1 }}", is left for
        // scan_operator as an arithmetic sign.
        if (at(pos) == '-' && !tokens.empty() &&
            (tokens.back().type == token::open_statement || tokens.back().type == token::open_expression)) {
            JINJA_TRACE("jinja-lexer", "lexer main loop at pos %zu: '%s...'", pos, src.substr(pos, 10).c_str());
            ++pos;
        }
    }

    void skip_space() {
        while (pos < n && c_isspace(src[pos])) {
            ++pos;
        }
    }

    // The first operator of the table that stands here.
    bool scan_operator() {
        for (const auto & op : lx.operators) {
            // In "{{ {'a': {'b': 1}} }}" two braces are open at the first "}}", so it is read as
            // two single "}" tokens. The count is then back at 0 and the last "}}" closes the
            // expression.
            if (curly != 0 && op.first == "}}") {
                continue;
            }
            if (src[pos] != op.first[0] || pos + op.first.size() > n ||
                src.compare(pos, op.first.size(), op.first) != 0) {
                continue;
            }
            push(op.second, op.first, pos);
            pos += op.first.size();
            // Each new expression starts the count afresh, so unbalanced braces in an earlier tag
            // do not carry over.
            if (op.second == token::open_expression) {
                curly = 0;
            } else if (op.second == token::open_curly_bracket) {
                ++curly;
            } else if (op.second == token::close_curly_bracket) {
                --curly;
            }
            return true;
        }
        return false;
    }

    // The character after a backslash, appended decoded.
    void decode_escape(std::string & out) {
        if (pos >= n) {
            throw lexer_exception("unexpected end of input after escape character", src, n);
        }
        const char e = src[pos++];
        if (e == 'x') {
            if (pos + 2 > n) {
                throw lexer_exception("incomplete hexadecimal escape", src, pos);
            }
            // Exactly two digits are read, so in "\x414" the last 4 is ordinary text.
            if (!c_isxdigit(src[pos]) || !c_isxdigit(src[pos + 1])) {
                throw lexer_exception("invalid hexadecimal escape", src, pos);
            }
            // The number is passed on as a code point and not pushed as a raw byte: "\xe9" gives
            // 14 * 16 + 9 = 233, the character U+00E9.
            const uint32_t cp = (uint32_t) (hex_value(src[pos]) * 16 + hex_value(src[pos + 1]));
            out += utf8_append_codepoint(cp);
            pos += 2;
            return;
        }
        for (const auto & esc : lx.escapes) {
            if (esc.first == e) {
                out.push_back(esc.second);
                return;
            }
        }
        // Escapes missing from the table are errors and are not copied through, so a literal
        // backslash in a string has to be doubled.
        throw lexer_exception(std::string("unknown escape character \\") + e, src, pos);
    }

    // Collects characters while `pred` accepts them, decoding escapes. At the end of the text the
    // predicate sees a NUL; only the string predicate accepts it, which reports the open string.
    template <typename Pred> std::string consume_while(Pred pred) {
        std::string out;
        while (true) {
            const char c = at(pos);
            // The predicate sees the backslash but not the character after it, which decode_escape
            // takes. That is why an escaped quote does not end a string.
            if (!pred(c)) {
                return out;
            }
            ++pos;
            if (c == '\\') {
                decode_escape(out);
            } else {
                out.push_back(c);
                // The position exceeds n only after the NUL that at() supplies for the end was
                // accepted. A real NUL byte inside the source leaves it at n or below and is kept
                // as text.
                if (pos > n) {
                    throw lexer_exception("unexpected end of input during consume_while", src, n + 1);
                }
            }
        }
    }

    // A string, number or identifier; anything else is an error.
    void scan_literal() {
        const char c = src[pos];
        const size_t start = pos;
        if (c == '\'' || c == '"') {
            ++pos;
            std::string value = consume_while([c](char ch) { return ch != c; });
            push(token::string_literal, std::move(value), start);
            ++pos; // closing quote
        } else if (c_isdigit(c)) {
            std::string num = consume_while(c_isdigit);
            // The dot joins the number only when a digit follows: "1.5" is one token, while in
            // "1.x" the dot becomes its own token.
            if (at(pos) == '.' && c_isdigit(at(pos + 1))) {
                ++pos;
                num += "." + consume_while(c_isdigit);
            }
            push(token::numeric_literal, std::move(num), start);
        } else if (c_isalnum(c) || c == '_') {
            // Digits were handled above, so a name starts with a letter or underscore. Keywords
            // such as "if" and "in" also become plain identifiers, and the parser tells them apart
            // by their text.
            std::string name = consume_while([](char ch) { return c_isalnum(ch) || ch == '_'; });
            push(token::identifier, std::move(name), start);
        } else {
            // Bytes of non-ASCII characters end up here too, so inside a tag they can appear only
            // in strings and comments.
            throw lexer_exception(std::string("unexpected character: ") + c, src, pos);
        }
    }
};

}   // namespace

lexer_result lexer::tokenize(const std::string & input) const {
    lexer_result result;
    if (input.empty()) {
        return result;
    }
    // The source must be stored in the result before scanning, because the scanner refers to it
    // there and not to the caller's text.
    result.source = normalise(input);
    token_scanner(*this, result.source, result.tokens).run();
    return result;
}

} // namespace jinja
