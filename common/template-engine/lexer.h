// Template lexer: normalises the source, applies whitespace control and splits it into tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

struct token {
    // The numbers are stable: some parser messages print them.
    enum type : int32_t {
        eof                     = 0,
        text                    = 1,
        numeric_literal         = 2,
        string_literal          = 3,
        identifier              = 4,
        equals                  = 5,
        open_paren              = 6,
        close_paren             = 7,
        open_statement          = 8,
        close_statement         = 9,
        open_expression         = 10,
        close_expression        = 11,
        open_square_bracket     = 12,
        close_square_bracket    = 13,
        open_curly_bracket      = 14,
        close_curly_bracket     = 15,
        comma                   = 16,
        dot                     = 17,
        colon                   = 18,
        pipe                    = 19,
        additive_operator       = 21,
        multiplicative_operator = 22,
        double_star             = 23,
        comparison_operator     = 24,
        comment                 = 25,
    };

    enum type   type = eof;
    std::string value;   // delimiter/operator text, decoded literal text, or template text
    size_t      pos = 0; // byte offset into the normalised source
};

struct lexer_result {
    std::vector<token> tokens;
    std::string        source; // normalised source; every token position refers to it
};

// "lexer: <message>\n<excerpt>"
class lexer_exception : public std::runtime_error {
  public:
    lexer_exception(const std::string & message, const std::string & source, size_t pos);
};

class lexer {
  public:
    lexer();

    // Throws lexer_exception on malformed input.
    lexer_result tokenize(const std::string & source) const;

    // Character after a backslash -> the character it stands for ("x" is handled apart).
    std::vector<std::pair<char, char>> escapes;
    // Tried in order; the first whose text stands at the current offset wins.
    std::vector<std::pair<std::string, enum token::type>> operators;
};

} // namespace jinja
