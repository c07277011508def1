/*
 * Builds the syntax tree of a template from the lexer's tokens by recursive descent. Statements
 * and bodies call each other through parse_any, and expressions go down one method per precedence
 * level until parse_primary reads a literal, a name or a bracketed form. All of them share one
 * forward-moving token index: a method starts at its first token and leaves the index just after
 * its last. A shared depth counter limits the recursion. Syntax errors end the parse with an
 * exception, some as parser_exception with a source excerpt and others as plain standard
 * exceptions, so no partial tree is returned.
 */
#include "parser.h"

#include "source.h"

#include <algorithm>
#include <cstring>

namespace jinja {

parser_exception::parser_exception(const std::string & message, const std::string & source, size_t pos) :
    std::runtime_error("parser: " + message + "\n" + source_excerpt(source, pos, 40)) {}

// Look-ahead beyond the last token.
static const token & eof_token() {
    // Static because callers hold the result by reference. Its type is eof, its value is empty and
    // its position is 0, so an error raised through peek() at the end of the input points at
    // offset 0.
    static const token tok{};
    return tok;
}

// Keeps the concrete node type, so the result of make_unique can be given a position and returned
// in a single expression.
template <typename T> static std::unique_ptr<T> at_pos(std::unique_ptr<T> node, size_t pos) {
    node->pos = pos;
    return node;
}

program::program(const lexer_result & lexed) {
    parser p(lexed);
    statements = p.parse();
    pos        = 0;
}

parser::parser(const lexer_result & lexed) : tokens(lexed.tokens), source(lexed.source) {}

// Each parse_any call consumes at least one token or throws, so the loop ends. An empty token list
// gives an empty statement list.
jinja::statements parser::parse() {
    jinja::statements out;
    while (current < tokens.size()) {
        out.push_back(parse_any());
    }
    return out;
}

// Checks before counting: if the constructor throws, the destructor does not run, so the counter
// must not have been raised yet. Recursive paths hold one of these guards so that deeply nested
// input ends in an error before it can exhaust the call stack.
parser::nesting_guard::nesting_guard(parser & owner) : p(owner) {
    if (p.depth + 1 > PARSER_MAX_DEPTH) {
        p.error("Parser Error: template is nested more than " + std::to_string(PARSER_MAX_DEPTH) + " levels deep",
                p.peek().pos);
    }
    ++p.depth;
}

// Also runs while an exception unwinds, which keeps the counter equal to the number of live
// guards.
parser::nesting_guard::~nesting_guard() {
    --p.depth;
}

// Does not consume anything and may look past the end. Parsing only moves the index and leaves the
// token list alone, so a reference obtained here remains valid after next().
const token & parser::peek(size_t k) const {
    return current + k < tokens.size() ? tokens[current + k] : eof_token();
}

// Unlike peek() this throws at the end of the input, pointing at the last token. Loops that wait
// for a closing bracket rely on it to stop when the bracket never comes.
const token & parser::next() {
    if (current >= tokens.size()) {
        error("Parser Error: Unexpected EOF", tokens.empty() ? 0 : tokens.back().pos);
    }
    return tokens[current++];
}

// Tests through peek(), so a missing token at the end of the input is reported with the given
// message and an empty "Got" text, not as an unexpected end.
const token & parser::expect(enum token::type type, const std::string & message) {
    const token & t = peek();
    if (t.type != type) {
        error("Parser Error: " + message + " (Got " + t.value + ")", t.pos);
    }
    return next();
}

void parser::expect_identifier(const std::string & text) {
    const token & t = peek();
    if (t.type != token::identifier || t.value != text) {
        error("Expected identifier: " + text, t.pos);
    }
    next();
}

// Keywords have no token type of their own. Checking the type as well as the text keeps a quoted
// 'in' from being taken for the keyword.
bool parser::is_identifier(const std::string & text) const {
    const token & t = peek();
    return t.type == token::identifier && t.value == text;
}

// Looks at two tokens, the opener and the keyword, and consumes neither, so the caller can still
// decide how to read the tag.
bool parser::is_statement(std::initializer_list<const char *> names) const {
    if (peek(0).type != token::open_statement || peek(1).type != token::identifier) {
        return false;
    }
    const std::string & kw = peek(1).value;
    for (const char * n : names) {
        if (kw == n) {
            return true;
        }
    }
    return false;
}

// Takes an index into the token list and gives a byte offset in the source; the two must not be
// mixed up when node positions are set.
size_t parser::pos_at(size_t index) const {
    return index < tokens.size() ? tokens[index].pos : 0;
}

void parser::error(const std::string & message, size_t pos) const {
    throw parser_exception(message, source, pos);
}

// The type is printed as its number, so renumbering the enum changes messages: a stray ")" gives
// "Unexpected token: ) of type 7".
static std::runtime_error unexpected_token(const token & t) {
    return std::runtime_error("Unexpected token: " + t.value + " of type " + std::to_string((int) t.type));
}

//
// Top level and statements
//

statement_ptr parser::parse_any() {
    // Bodies reach their nested statements through this method, so each block inside another block
    // uses up a level.
    nesting_guard guard(*this);
    const token & t = peek();
    switch (t.type) {
        case token::text:
            {
                const size_t p = t.pos;
                // Template text becomes the same node type as a quoted string in an expression.
                std::string  text = next().value;
                return at_pos(std::make_unique<string_literal>(std::move(text)), p);
            }
        case token::open_statement:
            return parse_statement();
        case token::open_expression:
            {
                expect(token::open_expression, "Expected {{");
                // The expression node itself is the statement, with no wrapper around it, and it
                // keeps the position its own parser gave it.
                expression_ptr e = parse_expression();
                expect(token::close_expression, "Expected }}");
                return e;
            }
        case token::comment:
            {
                const size_t p = t.pos;
                std::string  text = next().value;
                return at_pos(std::make_unique<comment_statement>(std::move(text)), p);
            }
        default:
            // A block whose end tag is absent also arrives here: parse_body runs out of tokens and
            // sees the eof placeholder, as with "{% if x %}a".
            throw std::runtime_error("Unexpected token type");
    }
}

// Stops in front of the end tag and leaves it unread, so the caller can find out which of the
// names ended the body.
void parser::parse_body(jinja::statements & out, std::initializer_list<const char *> end_names) {
    while (!is_statement(end_names)) {
        out.push_back(parse_any());
    }
}

void parser::expect_end_tag(const std::string & keyword) {
    expect(token::open_statement, "Expected {%");
    expect_identifier(keyword);
    expect(token::close_statement, "Expected %}");
}

statement_ptr parser::parse_statement() {
    expect(token::open_statement, "Expected {%");
    if (peek().type != token::identifier) {
        throw std::runtime_error("Unknown statement");
    }
    // The index of the keyword is kept beside its offset because parse_if and parse_call_block
    // take a token index and look up the position themselves.
    const size_t      k   = current;
    const size_t      pos = pos_at(k);
    const std::string kw  = next().value;

    if (kw == "set") {
        return at_pos(parse_set(), pos);
    }
    if (kw == "if") {
        // The end tag is read here and not in parse_if, because parse_if calls itself for each
        // elif and the whole chain shares a single endif.
        statement_ptr s = parse_if(k);
        expect_end_tag("endif");
        return s;
    }
    if (kw == "macro") {
        statement_ptr s = at_pos(parse_macro(), pos);
        expect_end_tag("endmacro");
        return s;
    }
    if (kw == "for") {
        statement_ptr s = at_pos(parse_for(), pos);
        expect_end_tag("endfor");
        return s;
    }
    if (kw == "break") {
        expect(token::close_statement, "Expected %}");
        return at_pos(std::make_unique<break_statement>(), pos);
    }
    if (kw == "continue") {
        expect(token::close_statement, "Expected %}");
        return at_pos(std::make_unique<continue_statement>(), pos);
    }
    if (kw == "call") {
        // Call and filter blocks read their own end tags, unlike the if, macro and for branches
        // above.
        return parse_call_block(k);
    }
    if (kw == "filter") {
        return at_pos(parse_filter_block(), pos);
    }
    // These tags leave only a placeholder node. What stands between them is parsed as ordinary
    // statements of the enclosing body.
    if (kw == "generation" || kw == "endgeneration") {
        next(); // normally the closing "%}"
        return at_pos(std::make_unique<noop_statement>(), pos);
    }
    // Misplaced end tags land here as well: an "endif" inside a for body is not among the names
    // that body waits for, so it is reported as an unknown statement.
    throw std::runtime_error("Unknown statement: " + kw);
}

statement_ptr parser::parse_set() {
    auto s      = std::make_unique<set_statement>();
    // Using the list form on both sides makes "a, b = 1, 2" a tuple assigned from a tuple.
    s->assignee = parse_expression_list(false);
    if (peek().type == token::equals) {
        next();
        s->value = parse_expression_list(false);
    } else {
        // Without "=" this is the block form, whose value is the body up to endset. The tag's
        // keyword is consumed here but not its "%}", because the expect below closes both forms.
        expect(token::close_statement, "Expected %}");
        parse_body(s->body, { "endset" });
        expect(token::open_statement, "Expected {%");
        expect_identifier("endset");
    }
    expect(token::close_statement, "Expected %}");
    return s;
}

statement_ptr parser::parse_if(size_t pos_index) {
    auto s  = std::make_unique<if_statement>();
    s->pos  = pos_at(pos_index);
    s->test = parse_expression();
    expect(token::close_statement, "Expected %}");
    parse_body(s->body, { "elif", "else", "endif" });
    if (is_statement({ "elif" })) {
        // Taken before the opener and the keyword are skipped, so the nested node gets the
        // position of the elif tag's opening delimiter.
        const size_t q = current;
        next();
        next();
        // Each elif adds a recursion level, so the depth limit also bounds the length of an elif
        // chain.
        nesting_guard guard(*this);
        // An elif becomes an if nested in the alternate branch: "if a, elif b, else c" is stored
        // as if a, otherwise (if b, otherwise c). The innermost call stops at the shared endif.
        s->alternate.push_back(parse_if(q));
    } else if (is_statement({ "else" })) {
        next();
        next();
        expect(token::close_statement, "Expected %}");
        parse_body(s->alternate, { "endif" });
    }
    return s;
}

statement_ptr parser::parse_for() {
    auto s     = std::make_unique<for_statement>();
    // Only primaries are allowed here, since parse_expression would read "x in items" as one
    // membership comparison and leave no "in" for the check below.
    s->loopvar = parse_expression_list(true);
    if (!is_identifier("in")) {
        throw std::runtime_error("Expected 'in'");
    }
    next();
    // A trailing condition is part of this expression: "items if x" has no else and comes back as
    // a select_expression.
    s->iterable = parse_expression();
    expect(token::close_statement, "Expected %}");
    parse_body(s->body, { "endfor", "else" });
    if (is_statement({ "else" })) {
        next();
        next();
        expect(token::close_statement, "Expected %}");
        parse_body(s->default_block, { "endfor" });
    }
    return s;
}

statement_ptr parser::parse_macro() {
    auto s  = std::make_unique<macro_statement>();
    s->name = parse_primary();
    // Parameters use the call argument syntax, so a default such as "b=1" is stored as a keyword
    // argument. Spread arguments are refused.
    s->args = parse_call_args(false);
    expect(token::close_statement, "Expected %}");
    parse_body(s->body, { "endmacro" });
    return s;
}

statement_ptr parser::parse_call_block(size_t keyword_index) {
    const size_t pos = pos_at(keyword_index);
    auto         s   = std::make_unique<call_statement>();
    // The optional list directly after the keyword holds the parameters of the block's body; the
    // list after the callee holds the arguments of the call. In "call(item) render(rows)" they are
    // item and rows.
    if (peek().type == token::open_paren) {
        s->caller_args = parse_call_args(false);
    }
    expression_ptr callee = parse_primary();
    // The callee has to be a bare name. With a dotted one, the name before the dot passes this
    // test and the missing "(" is reported next.
    if (!dynamic_cast<identifier *>(callee.get())) {
        throw std::runtime_error("Expected identifier");
    }
    auto call    = std::make_unique<call_expression>();
    call->callee = std::move(callee);
    call->args   = parse_call_args(true);
    call->pos    = pos;
    expect(token::close_statement, "Expected %}");
    parse_body(s->body, { "endcall" });
    expect_end_tag("endcall");
    s->call = std::move(call);
    s->pos  = pos;
    return s;
}

statement_ptr parser::parse_filter_block() {
    auto           s      = std::make_unique<filter_statement>();
    expression_ptr filter = parse_primary();
    // Without parentheses the filter stays a bare name; with them it becomes a call node carrying
    // the arguments.
    if (dynamic_cast<identifier *>(filter.get()) && peek().type == token::open_paren) {
        filter = parse_call_chain(std::move(filter));
    }
    s->filter = std::move(filter);
    expect(token::close_statement, "Expected %}");
    parse_body(s->body, { "endfilter" });
    expect_end_tag("endfilter");
    return s;
}

//
// Expressions, from the loosest binding to the tightest
//

expression_ptr parser::parse_expression() {
    // Parentheses, list items, subscripts and arguments all come back through this method, so one
    // guard here limits their nesting.
    nesting_guard  guard(*this);
    expression_ptr a = parse_or();
    if (!is_identifier("if")) {
        return a;
    }
    const size_t if_pos = peek().pos;
    next();
    // The condition is parsed one level down, so a conditional used as the condition itself needs
    // parentheses.
    expression_ptr c = parse_or();
    if (is_identifier("else")) {
        const size_t else_pos = peek().pos;
        next();
        auto t        = std::make_unique<ternary_expression>();
        t->condition  = std::move(c);
        t->true_expr  = std::move(a);
        // Recursing for the else part groups to the right: "a if b else c if d else e" means a if
        // b else (c if d else e).
        t->false_expr = parse_expression();
        t->pos        = else_pos;
        return t;
    }
    // With no else the condition becomes a filter on the left side, and no default value is
    // stored.
    auto s  = std::make_unique<select_expression>();
    s->lhs  = std::move(a);
    s->test = std::move(c);
    s->pos  = if_pos;
    return s;
}

static expression_ptr make_binary(const token & op, expression_ptr l, expression_ptr r) {
    auto b   = std::make_unique<binary_expression>();
    b->op    = op;
    b->left  = std::move(l);
    b->right = std::move(r);
    b->pos   = op.pos;
    return b;
}

expression_ptr parser::parse_or() {
    expression_ptr left = parse_and();
    while (is_identifier("or")) {
        // The operator is copied in its own statement before the right side is parsed. C++ does
        // not fix the order in which arguments are evaluated, so calling next() inside the
        // make_binary call could read tokens in the wrong order.
        const token op = next();
        // Wrapping the result so far groups to the left: "a or b or c" is (a or b) or c. As this
        // is a loop, long chains do not use up nesting depth.
        left           = make_binary(op, std::move(left), parse_and());
    }
    return left;
}

expression_ptr parser::parse_and() {
    expression_ptr left = parse_not();
    while (is_identifier("and")) {
        const token op = next();
        left           = make_binary(op, std::move(left), parse_not());
    }
    return left;
}

// Sits above the comparisons, so "not a in b" negates the whole membership test. Repeated "not"
// recurses and therefore needs the guard.
expression_ptr parser::parse_not() {
    if (!is_identifier("not")) {
        return parse_comparison();
    }
    nesting_guard guard(*this);
    auto          u = std::make_unique<unary_expression>();
    u->op           = next();
    u->pos          = u->op.pos;
    u->argument     = parse_not();
    return u;
}

// Gathers operands and operators first and picks the node afterwards. There is always one more
// operand than there are operators: "1 < x < 5" gives three operands and two operators.
expression_ptr parser::parse_comparison() {
    expressions operands;
    operands.push_back(parse_additive());
    const size_t       pos = peek().pos;
    std::vector<token> ops;
    while (true) {
        // Two tokens are merged into one operator named "not in", placed at the "not". The
        // look-ahead is needed because a "not" without "in" does not belong to a comparison.
        if (is_identifier("not") && peek(1).type == token::identifier && peek(1).value == "in") {
            token op;
            op.type  = token::identifier;
            op.value = "not in";
            op.pos   = peek().pos;
            next();
            next();
            ops.push_back(op);
        } else if (is_identifier("in") || peek().type == token::comparison_operator) {
            ops.push_back(next());
        } else {
            break;
        }
        operands.push_back(parse_additive());
    }
    if (ops.empty()) {
        return std::move(operands[0]);
    }
    // A single comparison is an ordinary binary node; only two or more operators produce a chain
    // node.
    if (ops.size() == 1) {
        auto b = make_binary(ops[0], std::move(operands[0]), std::move(operands[1]));
        b->pos = pos;
        return b;
    }
    auto c       = std::make_unique<comparison_chain_expression>();
    c->operands  = std::move(operands);
    c->operators = std::move(ops);
    c->pos       = pos;
    return c;
}

expression_ptr parser::parse_additive() {
    expression_ptr left = parse_multiplicative();
    // The lexer gives "~" the same type as "+" and "-", so all three share one precedence and
    // group to the left: "1 - 2 - 3" is (1 - 2) - 3.
    while (peek().type == token::additive_operator) {
        const token op = next();
        left           = make_binary(op, std::move(left), parse_multiplicative());
    }
    return left;
}

expression_ptr parser::parse_multiplicative() {
    // Operands come from parse_test, so "is" binds tighter than the arithmetic operators: "a * b
    // is odd" tests only b.
    expression_ptr left = parse_test();
    while (peek().type == token::multiplicative_operator) {
        const token op = next();
        left           = make_binary(op, std::move(left), parse_test());
    }
    return left;
}

static expression_ptr make_call(expression_ptr callee, expressions args, size_t pos) {
    auto c    = std::make_unique<call_expression>();
    c->callee = std::move(callee);
    c->args   = std::move(args);
    c->pos    = pos;
    return c;
}

expression_ptr parser::parse_test() {
    expression_ptr left = parse_filter();
    while (is_identifier("is")) {
        const size_t is_pos = peek().pos;
        next();
        bool negate = false;
        if (is_identifier("not")) {
            next();
            negate = true;
        }
        expression_ptr test = parse_primary();
        const token &  t    = peek();
        if (t.type == token::open_paren) {
            const size_t paren_pos = t.pos;
            expressions  args      = parse_call_args(true);
            // The tested value is not added to the arguments; it stays in the operand field of the
            // test node.
            test                   = parse_postfix(make_call(std::move(test), std::move(args), paren_pos));
            if (peek().type == token::open_paren) {
                nesting_guard guard(*this);
                test = parse_call_chain(std::move(test));
            }
        } else if (t.type == token::numeric_literal || t.type == token::string_literal ||
                   t.type == token::open_curly_bracket || t.type == token::open_square_bracket ||
                   (t.type == token::identifier && t.value != "and" && t.value != "or" && t.value != "else")) {
            const size_t   arg_pos = t.pos;
            // Only a primary with its member accesses and calls is taken, so in "n is divisibleby
            // 3 + 1" the addition applies to the result of the test.
            expression_ptr arg     = parse_postfix(parse_primary());
            if (peek().type == token::open_paren) {
                arg = parse_call_chain(std::move(arg));
            }
            expressions args;
            args.push_back(std::move(arg));
            test = make_call(std::move(test), std::move(args), arg_pos);
        }
        auto te     = std::make_unique<test_expression>();
        te->operand = std::move(left);
        te->negate  = negate;
        te->test    = std::move(test);
        te->pos     = is_pos;
        // The finished test becomes the operand of a following "is", so a second test applies to
        // the result of the first.
        left        = std::move(te);
    }
    return left;
}

expression_ptr parser::parse_filter() {
    // The left side is a complete unary expression, so "-x | abs" filters the negated value.
    expression_ptr left = parse_unary();
    while (peek().type == token::pipe) {
        const size_t pipe_pos = peek().pos;
        next();
        expression_ptr filter = parse_primary();
        if (peek().type == token::open_paren) {
            const size_t paren_pos = peek().pos;
            expressions  args      = parse_call_args(true);
            // In "x | join(',')" the call holds only the written argument; x is kept apart as the
            // operand of the filter node.
            filter                 = parse_postfix(make_call(std::move(filter), std::move(args), paren_pos));
            if (peek().type == token::open_paren) {
                nesting_guard guard(*this);
                filter = parse_call_chain(std::move(filter));
            }
        }
        auto fe     = std::make_unique<filter_expression>();
        fe->operand = std::move(left);
        fe->filter  = std::move(filter);
        fe->pos     = pipe_pos;
        // Each filter wraps the previous one, so "x | a | b" applies a first and then b.
        left        = std::move(fe);
    }
    return left;
}

expression_ptr parser::parse_unary() {
    const token & t = peek();
    // The value is checked because "~" has the same token type but no unary form.
    if (t.type == token::additive_operator && (t.value == "+" || t.value == "-")) {
        nesting_guard guard(*this);
        auto          u = std::make_unique<unary_expression>();
        u->op           = next();
        u->pos          = u->op.pos;
        // A minus is never part of a number token, so "-1" is a unary node over the integer 1.
        // Since the argument includes member access, "-a.b" negates a.b.
        u->argument     = parse_unary();
        return u;
    }
    expression_ptr e = parse_postfix(parse_primary());
    if (peek().type == token::open_paren) {
        e = parse_call_chain(std::move(e));
    }
    return e;
}

// Each access wraps the one before, so "a.b[c]" is a subscript of a.b. All nodes made in one run
// get the position of its first "." or "[". A "(" ends the loop and is left to the caller, which
// continues with parse_call_chain.
expression_ptr parser::parse_postfix(expression_ptr e) {
    const size_t pos = peek().pos;
    while (peek().type == token::dot || peek().type == token::open_square_bracket) {
        const bool     computed = next().type == token::open_square_bracket;
        expression_ptr prop;
        if (computed) {
            prop = parse_subscript();
            if (peek().type != token::close_square_bracket) {
                error("Parser Error: Expected ] (Got " + peek().value + ")", peek().pos);
            }
            next();
        } else {
            prop = parse_primary();
        }
        auto m = std::make_unique<member_expression>(std::move(e), std::move(prop), computed);
        m->pos = pos;
        e      = std::move(m);
    }
    return e;
}

// Reads up to the closing bracket without consuming it. An omitted slice bound is held as a null
// entry to keep the others in place: "[1:5]" gives 1 and 5, "[:5]" gives null and 5, and "[1::2]"
// gives 1, null and 2.
expression_ptr parser::parse_subscript() {
    const size_t pos = peek().pos;
    expressions  items;
    bool         slice = false;
    while (peek().type != token::close_square_bracket) {
        if (peek().type == token::colon) {
            items.push_back(nullptr);
            next();
            slice = true;
        } else {
            items.push_back(parse_expression());
            if (peek().type == token::colon) {
                // This colon belongs to the item just read. Consuming it here means that a further
                // colon stands for an omitted bound.
                next();
                slice = true;
            }
        }
    }
    if (slice) {
        auto s = std::make_unique<slice_expression>();
        // Fewer than three entries are normal: "[1:]" holds just the start, and the remaining
        // fields are not assigned.
        if (items.size() > 0) {
            s->start_expr = std::move(items[0]);
        }
        if (items.size() > 1) {
            s->stop_expr = std::move(items[1]);
        }
        if (items.size() > 2) {
            s->step_expr = std::move(items[2]);
        }
        s->pos = pos;
        return s;
    }
    if (!items.empty()) {
        return std::move(items[0]);
    }
    // Empty brackets are accepted and marked with a node of their own instead of a null pointer.
    return at_pos(std::make_unique<blank_expression>(), pos);
}

// Must be called with "(" as the next token. For "f(1).g(2)" it builds the call of f, lets
// parse_postfix add .g, then calls itself with that member as the new callee.
expression_ptr parser::parse_call_chain(expression_ptr callee) {
    const size_t   pos  = peek().pos;
    expressions    args = parse_call_args(true);
    expression_ptr e    = parse_postfix(make_call(std::move(callee), std::move(args), pos));
    if (peek().type == token::open_paren) {
        // Every further call in the chain is another recursion, so the depth limit applies to long
        // call chains too.
        nesting_guard guard(*this);
        return parse_call_chain(std::move(e));
    }
    return e;
}

// Leaves the index after ")". Arguments stay in source order, with positional, keyword and spread
// forms in one list. A comma before ")" is accepted, because the loop tests for the bracket again
// after it.
expressions parser::parse_call_args(bool allow_spread) {
    expect(token::open_paren, "Expected (");
    expressions args;
    while (peek().type != token::close_paren) {
        const token & t = peek();
        // The single star arrives as a multiplicative operator, a type it shares with "/", "//"
        // and "%", so its text has to be compared. The double star has its own type.
        if (t.type == token::double_star || (t.type == token::multiplicative_operator && t.value == "*")) {
            if (!allow_spread) {
                throw unexpected_token(t);
            }
            auto s       = std::make_unique<spread_expression>();
            s->is_double = t.type == token::double_star;
            s->pos       = t.pos;
            next();
            s->argument = parse_expression();
            args.push_back(std::move(s));
        } else {
            expression_ptr e = parse_expression();
            // Whether an argument is a keyword shows only after its first expression has been
            // read; that expression then becomes the key.
            if (peek().type == token::equals) {
                auto kw = std::make_unique<keyword_argument_expression>();
                kw->pos = peek().pos;
                next();
                kw->key = std::move(e);
                kw->val = parse_expression();
                args.push_back(std::move(kw));
            } else {
                args.push_back(std::move(e));
            }
        }
        if (peek().type == token::comma) {
            next();
        }
    }
    expect(token::close_paren, "Expected )");
    return args;
}

// A lone element is returned as it is, and a tuple is built only when a comma follows. Each comma
// must be followed by another element, so "(1,)" is rejected at the ")".
expression_ptr parser::parse_expression_list(bool primaries_only) {
    const size_t   pos   = peek().pos;
    expression_ptr first = primaries_only ? parse_primary() : parse_expression();
    if (peek().type != token::comma) {
        return first;
    }
    auto t = std::make_unique<tuple_literal>();
    t->elements.push_back(std::move(first));
    while (peek().type == token::comma) {
        next();
        t->elements.push_back(primaries_only ? parse_primary() : parse_expression());
    }
    t->pos = pos;
    return t;
}

expression_ptr parser::parse_primary() {
    const token & t   = next();
    const size_t  pos = t.pos;
    switch (t.type) {
        case token::numeric_literal:
            // The lexer puts a dot in a number only between digits, so its presence alone
            // separates floats from integers.
            if (t.value.find('.') != std::string::npos) {
                double v;
                try {
                    v = std::stod(t.value);
                } catch (const std::out_of_range &) {
                    // Rethrown with a fixed text, because the message of the standard library's
                    // own exception differs between implementations.
                    throw std::out_of_range("stod argument out of range");
                }
                return at_pos(std::make_unique<float_literal>(v), pos);
            } else {
                int64_t v;
                try {
                    // A minus sign is handled by parse_unary, so the digits alone must fit: with a
                    // 64-bit long long the largest literal is 9223372036854775807.
                    v = std::stoll(t.value);
                } catch (const std::out_of_range &) {
                    throw std::out_of_range("stoll argument out of range");
                }
                return at_pos(std::make_unique<integer_literal>(v), pos);
            }
        case token::string_literal:
            {
                std::string text = t.value;
                // Neighbouring string literals are joined while parsing: 'a' 'b' becomes the
                // single text ab.
                while (peek().type == token::string_literal) {
                    text += next().value;
                }
                return at_pos(std::make_unique<string_literal>(std::move(text)), pos);
            }
        case token::identifier:
            // Words such as "true" or "none" get no special treatment here and become ordinary
            // identifier nodes.
            return at_pos(std::make_unique<identifier>(t.value), pos);
        case token::open_paren:
            {
                // Grouping leaves no node of its own: "(a)" yields just a, and "(a, b)" yields a
                // tuple. Empty parentheses fail, as at least one expression is required.
                expression_ptr e = parse_expression_list(false);
                expect(token::close_paren, "Expected )");
                return e;
            }
        case token::open_square_bracket:
            {
                auto a = std::make_unique<array_literal>();
                // The bracket is tested again after a comma, so both "[]" and "[1, 2,]" are
                // accepted.
                while (peek().type != token::close_square_bracket) {
                    a->elements.push_back(parse_expression());
                    if (peek().type == token::comma) {
                        next();
                    }
                }
                next();
                a->pos = pos;
                return a;
            }
        case token::open_curly_bracket:
            {
                auto o = std::make_unique<object_literal>();
                while (peek().type != token::close_curly_bracket) {
                    // A key may be any expression, and an unquoted one such as the a in "{a: 1}"
                    // is stored as an identifier node, not as text. Pairs keep their source order,
                    // and repeated keys are not checked here.
                    expression_ptr key = parse_expression();
                    expect(token::colon, "Expected :");
                    expression_ptr val = parse_expression();
                    o->pairs.emplace_back(std::move(key), std::move(val));
                    if (peek().type == token::comma) {
                        next();
                    }
                }
                next();
                o->pos = pos;
                return o;
            }
        default:
            throw unexpected_token(t);
    }
}

} // namespace jinja
