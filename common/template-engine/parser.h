// Recursive-descent parser of the template language: tokens -> syntax tree.
// The entry point is the jinja::program constructor (ast.h).
#pragma once

#include "ast.h"
#include "lexer.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace jinja {

// "parser: <message>\n<excerpt>"
class parser_exception : public std::runtime_error {
  public:
    // pos is an offset into source, not a token index.
    parser_exception(const std::string & message, const std::string & source, size_t pos);
};

// Nesting limit of the parser (blocks, parentheses, argument lists, prefix operators).
constexpr int PARSER_MAX_DEPTH = 128;

// Nothing declared here rewinds the cursor, so each token list needs its own parser.
class parser {
  public:
    explicit parser(const lexer_result & lexed);

    // Parses every top-level item.
    jinja::statements parse();

  private:
    // A reference, not a copy: the vector it is bound to must outlive the parser.
    const std::vector<token> & tokens;
    size_t                     current = 0;
    int32_t                    depth   = 0;
    std::string                source;

    // Scope guard for depth: the destructor also runs when a parser_exception unwinds the stack.
    // If the constructor itself throws, the destructor does not run, so a count raised before that
    // throw would stay raised.
    struct nesting_guard {
        parser & p;
        explicit nesting_guard(parser & owner);
        ~nesting_guard();
    };

    const token & peek(size_t k = 0) const;
    const token & next();
    const token & expect(enum token::type type, const std::string & message);
    void          expect_identifier(const std::string & text);
    // Const, like peek and is_statement, so alternatives can be tested in turn without moving
    // current.
    bool          is_identifier(const std::string & text) const;
    bool          is_statement(std::initializer_list<const char *> names) const;
    size_t        pos_at(size_t index) const;
    // Must leave by throwing; returning from a [[noreturn]] function is undefined behaviour, and
    // callers may omit a return after it.
    [[noreturn]] void error(const std::string & message, size_t pos) const;

    statement_ptr  parse_any();
    statement_ptr  parse_statement();
    statement_ptr  parse_set();
    statement_ptr  parse_if(size_t pos_index);
    statement_ptr  parse_for();
    statement_ptr  parse_macro();
    statement_ptr  parse_call_block(size_t keyword_index);
    statement_ptr  parse_filter_block();
    // Results go into the caller's list through out, so the return value is free of them.
    void           parse_body(jinja::statements & out, std::initializer_list<const char *> end_names);
    void           expect_end_tag(const std::string & keyword);

    expression_ptr parse_expression();
    expression_ptr parse_or();
    expression_ptr parse_and();
    expression_ptr parse_not();
    expression_ptr parse_comparison();
    expression_ptr parse_additive();
    expression_ptr parse_multiplicative();
    expression_ptr parse_test();
    expression_ptr parse_filter();
    expression_ptr parse_unary();
    // Takes the operand already parsed and returns the expression that replaces it, so callers
    // must use the result.
    expression_ptr parse_postfix(expression_ptr e);
    expression_ptr parse_subscript();
    expression_ptr parse_call_chain(expression_ptr callee);
    expressions    parse_call_args(bool allow_spread);
    expression_ptr parse_expression_list(bool primaries_only);
    expression_ptr parse_primary();
};

} // namespace jinja
