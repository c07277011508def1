// Syntax tree of the template language. The parser builds it once per template; renders only
// read it. Every node owns its children.
#pragma once

#include "lexer.h"
#include "value.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jinja {

// Declares the node types that make up a parsed template, with statement as the root type and
// expression as a branch of it that adds nothing. Control enters through the virtual execute,
// which takes the shared context and yields a value, while visit_children reports a node's
// children to the context's visitor. Children are held in unique_ptr members, alone or in vectors,
// so a tree is owned from its root downwards. Each node with children hands them over in its
// destructor through the burial helpers, and a new node type has to do the same for each owning
// member.
struct context;
struct statement;
struct expression;

using statement_ptr  = std::unique_ptr<statement>;
using expression_ptr = std::unique_ptr<expression>;
using statements     = std::vector<statement_ptr>;
using expressions    = std::vector<expression_ptr>;

// Named children of a node, as reported by visit_children: (name, nodes); absent children are null.
using node_children = std::vector<std::pair<std::string, std::vector<const statement *>>>;
// Receives (leaf flag, node, named children).
using node_visitor  = std::function<void(bool, const statement *, const node_children &)>;

struct statement {
    size_t pos = 0; // byte offset into the normalised template text

    // Nodes are deleted through statement_ptr and passed to the burial list as statement pointers,
    // so the destructor has to be virtual for the derived part to run.
    virtual ~statement() = default;
    virtual std::string type_name() const = 0;
    // Calls ctx.visitor once with this node's named children (does not descend).
    virtual void        visit_children(context & ctx) const;
    // Not pure, because spread_expression declares no execute of its own; a call on such a node
    // lands here.
    virtual value       execute(context & ctx) const;
};

// Deriving from statement lets an expression stand directly in a statements list and share the
// burial list with all other nodes.
struct expression : statement {};

// Node teardown without recursion: a long operator or member chain (thousands of levels, which
// the parser's nesting limit does not bound) must not exhaust the native stack when destroyed.
// A node's destructor hands its children to a per-thread list that the outermost destructor drains.
namespace detail {
void bury_node(statement * node);
// Each burying destructor calls this last, after its children are on the list, so that the
// outermost one drains a complete list.
void finish_burial();
// Works on one child. A null pointer is skipped, so optional children need no check by the caller,
// and release leaves the member null, so the unique_ptr's own destructor has nothing left to
// delete afterwards.
template <typename T> void bury(std::unique_ptr<T> & p) {
    if (p) {
        bury_node(p.release());
    }
}
// This overload and bury_all call bury by plain name. Their arguments come from namespaces std and
// jinja, not detail, so argument-dependent lookup would not find an overload declared later; new
// overloads belong above their callers.
template <typename T> void bury(std::vector<std::unique_ptr<T>> & v) {
    for (auto & p : v) {
        bury(p);
    }
    v.clear();
}
// Accepts a mix of single children and child lists. The fold buries them from left to right, and
// only then is the list drained, so the nodes of a long chain are destroyed one after another from
// the list, not one inside the other.
template <typename... Ts> void bury_all(Ts &... children) {
    (bury(children), ...);
    finish_burial();
}
} // namespace detail

// Runs the visitor of a context on a leaf or on a node with children.
void visit_node(context & ctx, const statement * node, bool leaf, const node_children & children);

//
// Statements
//

struct program : statement {
    // The jinja:: prefix is needed because the member has the same name as the type alias.
    jinja::statements statements;

    program() = default;
    // Parses the tokens; throws parser_exception or std::runtime_error.
    explicit program(const lexer_result & lexed);

    // The destructor body runs before the members are destroyed, so by then bury_all has emptied
    // them; the other destructors here rely on the same order.
    ~program() override { detail::bury_all(statements); }
    std::string type_name() const override { return "Program"; }
    value       execute(context & ctx) const override;
};

struct if_statement : statement {
    expression_ptr test;
    statements     body;
    statements     alternate;

    ~if_statement() override { detail::bury_all(test, body, alternate); }
    std::string type_name() const override { return "If"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct for_statement : statement {
    expression_ptr loopvar;
    expression_ptr iterable;
    statements     body;
    statements     default_block;

    ~for_statement() override { detail::bury_all(loopvar, iterable, body, default_block); }
    std::string type_name() const override { return "For"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct break_statement : statement {
    // Exception type for leaving a loop from inside its body. It derives from std::exception, so a
    // handler for std::exception between the throw and the loop would catch it first and has to
    // let it pass.
    struct signal : std::exception {
        const char * what() const noexcept override { return "Break statement executed"; }
    };
    std::string type_name() const override { return "Break"; }
    value       execute(context & ctx) const override;
};

struct continue_statement : statement {
    // A separate type from break_statement::signal, with no common base but std::exception, so a
    // loop can tell the two apart by catch clause.
    struct signal : std::exception {
        const char * what() const noexcept override { return "Continue statement executed"; }
    };
    std::string type_name() const override { return "Continue"; }
    value       execute(context & ctx) const override;
};

struct noop_statement : statement {
    std::string type_name() const override { return "Noop"; }
    value       execute(context & ctx) const override;
};

struct set_statement : statement {
    expression_ptr assignee;
    expression_ptr value; // null for the block form
    statements     body;  // the block form's content

    ~set_statement() override { detail::bury_all(assignee, value, body); }
    std::string type_name() const override { return "Set"; }
    void        visit_children(context & ctx) const override;
    // Within this struct, value names the member above, so the return type has to be written as
    // jinja::value.
    jinja::value execute(context & ctx) const override;
};

struct macro_statement : statement {
    expression_ptr name;
    expressions    args;
    statements     body;

    ~macro_statement() override { detail::bury_all(name, args, body); }
    std::string type_name() const override { return "Macro"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct comment_statement : statement {
    std::string text;

    explicit comment_statement(std::string t) : text(std::move(t)) {}
    std::string type_name() const override { return "Comment"; }
    value       execute(context & ctx) const override;
};

struct call_statement : statement {
    expression_ptr call; // a call_expression
    expressions    caller_args;
    statements     body;

    ~call_statement() override { detail::bury_all(call, caller_args, body); }
    std::string type_name() const override { return "CallStatement"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct filter_statement : statement {
    expression_ptr filter;
    statements     body;

    ~filter_statement() override { detail::bury_all(filter, body); }
    std::string type_name() const override { return "FilterStatement"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

//
// Expressions
//

struct identifier : expression {
    std::string name;
    jinja::value name_value; // String of the name, the lookup key in scope objects

    explicit identifier(std::string n);
    std::string type_name() const override { return "Identifier"; }
    value       execute(context & ctx) const override;
};

struct integer_literal : expression {
    // Raw number beside its runtime form; they are independent fields, so changing val later does
    // not change stored_value.
    int64_t val;
    jinja::value stored_value;

    explicit integer_literal(int64_t v);
    std::string type_name() const override { return "IntegerLiteral"; }
    value       execute(context & ctx) const override;
};

struct float_literal : expression {
    double val;
    jinja::value stored_value;

    explicit float_literal(double v);
    std::string type_name() const override { return "FloatLiteral"; }
    value       execute(context & ctx) const override;
};

struct string_literal : expression {
    std::string text;
    jinja::value stored_value;

    explicit string_literal(std::string t);
    std::string type_name() const override { return "StringLiteral"; }
    value       execute(context & ctx) const override;
};

struct array_literal : expression {
    expressions elements;

    ~array_literal() override { detail::bury_all(elements); }
    std::string type_name() const override { return "ArrayLiteral"; }
    value       execute(context & ctx) const override;
};

struct tuple_literal : expression {
    expressions elements;

    ~tuple_literal() override { detail::bury_all(elements); }
    std::string type_name() const override { return "TupleLiteral"; }
    value       execute(context & ctx) const override;
};

struct object_literal : expression {
    std::vector<std::pair<expression_ptr, expression_ptr>> pairs;

    // Does by hand what bury_all does elsewhere, because there is no bury overload for a vector of
    // pairs.
    ~object_literal() override {
        for (auto & kv : pairs) {
            detail::bury(kv.first);
            detail::bury(kv.second);
        }
        pairs.clear();
        // Without this call the keys and values just handed over would stay on the list until some
        // other node's destructor drained it.
        detail::finish_burial();
    }

    std::string type_name() const override { return "ObjectLiteral"; }
    value       execute(context & ctx) const override;
};

struct binary_expression : expression {
    token          op;
    expression_ptr left;
    expression_ptr right;

    ~binary_expression() override { detail::bury_all(left, right); }
    std::string type_name() const override { return "BinaryExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct comparison_chain_expression : expression {
    // One more entry than operators: 'a < b < c' has three operands and two operators, with
    // operators[i] standing between operands[i] and operands[i + 1].
    expressions        operands;
    std::vector<token> operators;

    ~comparison_chain_expression() override { detail::bury_all(operands); }
    std::string type_name() const override { return "ComparisonChainExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct unary_expression : expression {
    token          op;
    expression_ptr argument;

    ~unary_expression() override { detail::bury_all(argument); }
    std::string type_name() const override { return "UnaryExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct ternary_expression : expression {
    expression_ptr condition;
    expression_ptr true_expr;
    expression_ptr false_expr;

    ~ternary_expression() override { detail::bury_all(condition, true_expr, false_expr); }
    std::string type_name() const override { return "Ternary"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

// A conditional without else: "lhs if test".
struct select_expression : expression {
    expression_ptr lhs;
    expression_ptr test;

    ~select_expression() override { detail::bury_all(lhs, test); }
    std::string type_name() const override { return "SelectExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct filter_expression : expression {
    expression_ptr operand;
    expression_ptr filter; // identifier, or call_expression whose callee is the name

    ~filter_expression() override { detail::bury_all(operand, filter); }
    std::string type_name() const override { return "FilterExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct test_expression : expression {
    expression_ptr operand;
    // True for 'x is not odd'; the test itself is stored in the same way in both forms.
    bool           negate = false;
    // For 'x is divisibleby(3)' this is a call_expression holding 3; the handler then sees x as
    // args[0] and 3 as args[1].
    expression_ptr test; // identifier, or call_expression with the test's arguments

    ~test_expression() override { detail::bury_all(operand, test); }
    std::string type_name() const override { return "TestExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct call_expression : expression {
    expression_ptr callee;
    // May mix plain expressions with keyword_argument_expression and spread_expression nodes, so
    // the number of entries need not be the number of arguments passed.
    expressions    args;

    ~call_expression() override { detail::bury_all(callee, args); }
    std::string type_name() const override { return "CallExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct member_expression : expression {
    expression_ptr object;
    expression_ptr property;
    // Tells 'x[y]' (true) from 'x.y' (false); in the first, property is an expression to evaluate,
    // in the second, a name.
    bool           computed = false;
    jinja::value   cached_key; // name_value of an identifier property of the attribute form

    member_expression(expression_ptr obj, expression_ptr prop, bool is_computed);
    ~member_expression() override { detail::bury_all(object, property); }
    std::string type_name() const override { return "MemberExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

struct slice_expression : expression {
    expression_ptr start_expr;
    expression_ptr stop_expr;
    expression_ptr step_expr;

    ~slice_expression() override { detail::bury_all(start_expr, stop_expr, step_expr); }
    std::string type_name() const override { return "SliceExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

// The empty subscript "x[]".
struct blank_expression : expression {
    std::string type_name() const override { return "BlankExpression"; }
    value       execute(context & ctx) const override;
};

struct keyword_argument_expression : expression {
    expression_ptr key;
    expression_ptr val;

    ~keyword_argument_expression() override { detail::bury_all(key, val); }
    std::string type_name() const override { return "KeywordArgumentExpression"; }
    void        visit_children(context & ctx) const override;
    value       execute(context & ctx) const override;
};

// "*x" or "**x" in an argument list; expanded by argument evaluation.
struct spread_expression : expression {
    expression_ptr argument;
    // True for '**x', which spreads a mapping into keyword arguments, and false for '*x', which
    // spreads a sequence into positional ones.
    bool           is_double = false;

    ~spread_expression() override { detail::bury_all(argument); }
    std::string type_name() const override { return "SpreadExpression"; }
    void        visit_children(context & ctx) const override;
};

} // namespace jinja
