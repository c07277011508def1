// Parser and syntax tree: tree shapes for precedence and nesting, positions, error texts.
#include "template-engine/ast.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"
#include "template-engine/runtime.h"
#include "template-engine/source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace jinja;

namespace {

// S-expression printer over the syntax tree (for tests).
struct tree_printer {
    // When set, p() appends "@" and the node's pos to the text of each node it handles. Null
    // children print as "_" and never carry a position, because print() returns before it reaches
    // p().
    bool show_pos = false;

    // Statement lists bring their own parentheses, so an empty body shows as "()" and stays
    // visible in the expected text. The items are separated by single blanks.
    std::string list(const statements & v) {
        std::string out = "(";
        for (size_t i = 0; i < v.size(); ++i) {
            out += (i ? " " : "") + print(v[i].get());
        }
        return out + ")";
    }
    // Expression lists have no parentheses, and each item gets a leading blank, so the result can
    // be appended directly to a head such as "(call f". An empty list yields an empty string,
    // which is why "f()" prints as "(call f)".
    std::string list(const expressions & v) {
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            out += " " + print(v[i].get());
        }
        return out;
    }
    // Takes the finished text of a node, children included, so the position lands behind the
    // closing parenthesis: "(+ a@3 b@7)@5" puts the operator itself at 5.
    std::string p(const statement * n, const std::string & s) {
        return show_pos ? s + "@" + std::to_string(n->pos) : s;
    }

    // Tries the node types one after another and the first match wins, so a type derived from
    // another one listed here must be tested before its base. Children are printed by recursion,
    // one or more native stack frames per tree level; the very long chains in NestingLimit are
    // therefore parsed but never printed.
    std::string print(const statement * n) {
        if (!n) {
            // Absent optional children stay visible as a placeholder, so the slots keep their
            // places: "x[:2]" gives "(slice _ 2 _)", and a block set has "_" where its value would
            // be.
            return "_";
        }
        if (auto * s = dynamic_cast<const string_literal *>(n)) {
            // The text is copied without escaping, so a quote or newline inside the literal
            // appears as it is in the output.
            return p(n, "\"" + s->text + "\"");
        }
        if (auto * s = dynamic_cast<const integer_literal *>(n)) {
            return p(n, std::to_string(s->val));
        }
        if (auto * s = dynamic_cast<const float_literal *>(n)) {
            char buf[64];
            // "%g" drops trailing zeros, so 1.0 would come out as "1"; the "f" suffix keeps it
            // distinct from the integer 1.
            snprintf(buf, sizeof(buf), "%g", s->val);
            return p(n, std::string(buf) + "f");
        }
        if (auto * s = dynamic_cast<const identifier *>(n)) {
            return p(n, s->name);
        }
        if (auto * s = dynamic_cast<const array_literal *>(n)) {
            std::string out = list(s->elements);
            // list() starts with a blank if there are items, and substr(1) removes it. The empty
            // check is required because substr(1) on an empty string throws std::out_of_range.
            return p(n, "[" + (out.empty() ? out : out.substr(1)) + "]");
        }
        if (auto * s = dynamic_cast<const tuple_literal *>(n)) {
            return p(n, "(tuple" + list(s->elements) + ")");
        }
        if (auto * s = dynamic_cast<const object_literal *>(n)) {
            std::string out;
            // Keys and values alternate without any grouping, in the order the node stores them:
            // {'a': 1, b: 2} becomes (dict "a" 1 b 2).
            for (const auto & kv : s->pairs) {
                out += " " + print(kv.first.get()) + " " + print(kv.second.get());
            }
            return p(n, "(dict" + out + ")");
        }
        if (auto * s = dynamic_cast<const binary_expression *>(n)) {
            return p(n, "(" + s->op.value + " " + print(s->left.get()) + " " + print(s->right.get()) + ")");
        }
        if (auto * s = dynamic_cast<const comparison_chain_expression *>(n)) {
            // Operators come first, then a colon, then the operands, which number one more than
            // the operators: "a < b <= c" prints as "(chain < <= : a b c)".
            std::string out = "(chain";
            for (const auto & op : s->operators) {
                out += " " + op.value;
            }
            return p(n, out + " :" + list(s->operands) + ")");
        }
        if (auto * s = dynamic_cast<const unary_expression *>(n)) {
            return p(n, "(" + s->op.value + " " + print(s->argument.get()) + ")");
        }
        if (auto * s = dynamic_cast<const ternary_expression *>(n)) {
            // The condition is printed first, unlike in the template: "a if b else c" becomes "(?:
            // b a c)".
            return p(n, "(?: " + print(s->condition.get()) + " " + print(s->true_expr.get()) + " " +
                            print(s->false_expr.get()) + ")");
        }
        // The value comes before its condition here, the reverse of the ternary form. The node
        // appears both for "a if b" without an else and for the filter of a loop, where "for x in
        // y if x" has the iterable "(select y x)".
        if (auto * s = dynamic_cast<const select_expression *>(n)) {
            return p(n, "(select " + print(s->lhs.get()) + " " + print(s->test.get()) + ")");
        }
        if (auto * s = dynamic_cast<const filter_expression *>(n)) {
            return p(n, "(| " + print(s->operand.get()) + " " + print(s->filter.get()) + ")");
        }
        if (auto * s = dynamic_cast<const test_expression *>(n)) {
            // The explicit std::string is needed because the next operand is a plain character
            // pointer, and two pointers cannot be added.
            return p(n, std::string("(is ") + (s->negate ? "not " : "") + print(s->operand.get()) + " " +
                            print(s->test.get()) + ")");
        }
        if (auto * s = dynamic_cast<const call_expression *>(n)) {
            return p(n, "(call " + print(s->callee.get()) + list(s->args) + ")");
        }
        if (auto * s = dynamic_cast<const member_expression *>(n)) {
            // The head tells brackets from dots, since the property may look the same in both:
            // "x[0]" gives "([] x 0)" while "x.0" gives "(. x 0)".
            return p(n, std::string(s->computed ? "([] " : "(. ") + print(s->object.get()) + " " +
                            print(s->property.get()) + ")");
        }
        if (auto * s = dynamic_cast<const slice_expression *>(n)) {
            return p(n, "(slice " + print(s->start_expr.get()) + " " + print(s->stop_expr.get()) + " " +
                            print(s->step_expr.get()) + ")");
        }
        if (dynamic_cast<const blank_expression *>(n)) {
            return p(n, "blank");
        }
        if (auto * s = dynamic_cast<const keyword_argument_expression *>(n)) {
            return p(n, "(= " + print(s->key.get()) + " " + print(s->val.get()) + ")");
        }
        if (auto * s = dynamic_cast<const spread_expression *>(n)) {
            // One node type covers both spreads, and the flag picks the star count: "*a" gives "(*
            // a)" and "**b" gives "(** b)".
            return p(n, std::string(s->is_double ? "(** " : "(* ") + print(s->argument.get()) + ")");
        }
        if (auto * s = dynamic_cast<const if_statement *>(n)) {
            // There is no separate form for elif: it shows up as another if that is the single
            // entry of the alternate list, hence the growing run of closing parentheses in the
            // expected text.
            return p(n, "(if " + print(s->test.get()) + " " + list(s->body) + " " + list(s->alternate) + ")");
        }
        if (auto * s = dynamic_cast<const for_statement *>(n)) {
            return p(n, "(for " + print(s->loopvar.get()) + " " + print(s->iterable.get()) + " " + list(s->body) +
                            " " + list(s->default_block) + ")");
        }
        // Both forms of set share this layout. "set x = 1" fills the value and leaves the body as
        // "()", while the block form has "_" for the value and its statements in the body.
        if (auto * s = dynamic_cast<const set_statement *>(n)) {
            return p(n, "(set " + print(s->assignee.get()) + " " + print(s->value.get()) + " " + list(s->body) + ")");
        }
        if (auto * s = dynamic_cast<const macro_statement *>(n)) {
            std::string a = list(s->args);
            // The leading blank of the argument list is cut off so that the parameters can stand
            // in parentheses of their own; "()" then means a macro without parameters.
            return p(n, "(macro " + print(s->name.get()) + " (" + (a.empty() ? a : a.substr(1)) + ") " +
                            list(s->body) + ")");
        }
        if (auto * s = dynamic_cast<const call_statement *>(n)) {
            std::string a = list(s->caller_args);
            return p(n, "(callblock " + print(s->call.get()) + " (" + (a.empty() ? a : a.substr(1)) + ") " +
                            list(s->body) + ")");
        }
        if (auto * s = dynamic_cast<const filter_statement *>(n)) {
            return p(n, "(filterblock " + print(s->filter.get()) + " " + list(s->body) + ")");
        }
        if (auto * s = dynamic_cast<const comment_statement *>(n)) {
            return p(n, "(comment \"" + s->text + "\")");
        }
        // Nodes without a branch above print as their type name alone, such as "Break", "Continue"
        // or "Noop". A new node type with children needs its own branch, otherwise the children
        // are silently left out of the comparison.
        return p(n, n->type_name());
    }
};

// Lexes and parses the source, prints the root statements and strips the outer parentheses that
// list() added. The length arithmetic cannot underflow because list() returns at least "()", so an
// empty template gives an empty string. Parser exceptions pass through to the caller.
std::string parse_tree(const std::string & src, bool show_pos = false) {
    lexer        lex;
    program      prog(lex.tokenize(src));
    tree_printer tp;
    tp.show_pos     = show_pos;
    std::string out = tp.list(prog.statements);
    return out.substr(1, out.size() - 2);
}

struct tree_case {
    const char * src;
    const char * tree;
};

// Trees are compared as text without positions. Root statements stand side by side, separated by
// blanks, so "Noop \"x\" Noop" means three siblings and not a nested block.
TEST(JinjaParser, TreeTable) {
    const tree_case cases[] = {
        { "", "" },
        { "hello", "\"hello\"" },
        // arithmetic precedence and associativity
        { "{{ a + b * c }}", "(+ a (* b c))" },
        { "{{ a - b - c }}", "(- (- a b) c)" },
        { "{{ a // b % c }}", "(% (// a b) c)" },
        { "{{ a * -b }}", "(* a (- b))" },
        { "{{ - - a }}", "(- (- a))" },
        { "{{ + a }}", "(+ a)" },
        // tests bind tighter than arithmetic, filters tighter than tests
        { "{{ a + b is odd }}", "(+ a (is b odd))" },
        { "{{ a | f is odd }}", "(is (| a f) odd)" },
        { "{{ -a | abs }}", "(| (- a) abs)" },
        { "{{ a ~ b | upper }}", "(~ a (| b upper))" },
        { "{{ x | f(1) | g }}", "(| (| x (call f 1)) g)" },
        { "{{ x | f(1)(2) }}", "(| x (call (call f 1) 2))" },
        // logic, not, membership and comparison chains
        { "{{ not a in b }}", "(not (in a b))" },
        { "{{ a not in b }}", "(not in a b)" },
        { "{{ not not a }}", "(not (not a))" },
        { "{{ a or b and not c }}", "(or a (and b (not c)))" },
        { "{{ a or b or c }}", "(or (or a b) c)" },
        { "{{ a == b }}", "(== a b)" },
        { "{{ a < b <= c }}", "(chain < <= : a b c)" },
        { "{{ a in b == c }}", "(chain in == : a b c)" },
        // conditional expressions
        { "{{ a if b else c if d else e }}", "(?: b a (?: d c e))" },
        { "{{ a if b }}", "(select a b)" },
        { "{{ a or b if c or d else e }}", "(?: (or c d) (or a b) e)" },
        // subscripts and slices
        { "{{ x[1:] }}", "([] x (slice 1 _ _))" },
        { "{{ x[:2] }}", "([] x (slice _ 2 _))" },
        { "{{ x[::-1] }}", "([] x (slice _ _ (- 1)))" },
        { "{{ x[1:2:3] }}", "([] x (slice 1 2 3))" },
        { "{{ x[] }}", "([] x blank)" },
        { "{{ x[1 2] }}", "([] x 1)" },
        { "{{ x.y[0].z }}", "(. ([] (. x y) 0) z)" },
        { "{{ x.0 }}", "(. x 0)" },
        // call chains and arguments
        { "{{ f(1)(2).g(3) }}", "(call (. (call (call f 1) 2) g) 3)" },
        { "{{ f(a b) }}", "(call f a b)" },
        { "{{ f(*a, **b, k=1,) }}", "(call f (* a) (** b) (= k 1))" },
        { "{{ f() }}", "(call f)" },
        // tests with and without arguments
        { "{{ x is divisibleby 3 }}", "(is x (call divisibleby 3))" },
        { "{{ x is not eq(1) }}", "(is not x (call eq 1))" },
        { "{{ x is defined and y }}", "(and (is x defined) y)" },
        { "{{ x is odd - 1 }}", "(- (is x odd) 1)" },
        { "{{ x is sameas y.z }}", "(is x (call sameas (. y z)))" },
        { "{{ x is in [1] }}", "(is x (call in [1]))" },
        { "{{ x is eq 'a' }}", "(is x (call eq \"a\"))" },
        { "{{ x is test {} }}", "(is x (call test (dict)))" },
        { "{{ x is eq y(1) }}", "(is x (call eq (call y 1)))" },
        { "{{ 1 if x is none else 2 }}", "(?: (is x none) 1 2)" },
        // literals
        { "{{ 'a' \"b\" 'c' }}", "\"abc\"" },
        { "{{ 1.5 }}", "1.5f" },
        { "{{ 7 }}", "7" },
        { "{{ [1, 'x', [2],] }}", "[1 \"x\" [2]]" },
        { "{{ {'a': 1, b: 2} }}", "(dict \"a\" 1 b 2)" },
        { "{{ (1, 2) }}", "(tuple 1 2)" },
        { "{{ (a) }}", "a" },
        { "{{ true }}", "true" },
        // statements
        { "{% if a %}1{% elif b %}2{% elif c %}3{% else %}4{% endif %}",
          "(if a (\"1\") ((if b (\"2\") ((if c (\"3\") (\"4\"))))))" },
        { "{% if a %}1{% endif %}", "(if a (\"1\") ())" },
        { "{% for x in y if x %}{{ x }}{% else %}none{% endfor %}", "(for x (select y x) (x) (\"none\"))" },
        { "{% for k, v in d.items() %}{% break %}{% continue %}{% endfor %}",
          "(for (tuple k v) (call (. d items)) (Break Continue) ())" },
        { "{% set a, b = 1, 2 %}", "(set (tuple a b) (tuple 1 2) ())" },
        { "{% set x %}hi{% endset %}", "(set x _ (\"hi\"))" },
        { "{% set ns.a = 1 %}", "(set (. ns a) 1 ())" },
        { "{% macro m(a, b=2) %}{{ a }}{% endmacro %}", "(macro m (a (= b 2)) (a))" },
        { "{% call(x) m(1) %}body{% endcall %}", "(callblock (call m 1) (x) (\"body\"))" },
        { "{% call m() %}{% endcall %}", "(callblock (call m) () ())" },
        { "{% filter upper %}x{% endfilter %}", "(filterblock upper (\"x\"))" },
        { "{% filter f(1)(2) %}x{% endfilter %}", "(filterblock (call (call f 1) 2) (\"x\"))" },
        { "{% generation %}x{% endgeneration %}", "Noop \"x\" Noop" },
        { "a{# c #}b", "\"a\" (comment \" c \") \"b\"" },
        // trim markers parse like plain tags
        { "{%- if a -%}{{- b -}}{%- endif -%}", "(if a (b) ())" },
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the trace names the template
    // concerned. An exception from parse_tree, however, ends the whole test at that row.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.src);
        EXPECT_EQ(parse_tree(c.src), c.tree);
    }
}

// Offsets count characters from 0 at the start of the source, so in "{{ a + b }}" the delimiter
// takes 0 and 1, and a stands at 3.
TEST(JinjaParser, Positions) {
    // binary at its operator, member chain at its first ".", call at "(", test at "is",
    // filter at the pipe, comparison at its first operator, tuple at its first item
    EXPECT_EQ(parse_tree("{{ a + b }}", true), "(+ a@3 b@7)@5");
    // Both member nodes report 4, the first dot, although the second dot is at 6: the whole chain
    // shares one position.
    EXPECT_EQ(parse_tree("{{ x.y.z }}", true), "(. (. x@3 y@5)@4 z@7)@4");
    EXPECT_EQ(parse_tree("{{ f(1) }}", true), "(call f@3 1@5)@4");
    EXPECT_EQ(parse_tree("{{ x is odd }}", true), "(is x@3 odd@8)@5");
    EXPECT_EQ(parse_tree("{{ x | f }}", true), "(| x@3 f@7)@5");
    EXPECT_EQ(parse_tree("{{ a < b < c }}", true), "(chain < < : a@3 b@7 c@11)@5");
    // "not in" is a single operator made of two words and is placed at the first one, offset 5.
    EXPECT_EQ(parse_tree("{{ a not in b }}", true), "(not in a@3 b@12)@5");
    // An argument without parentheses still creates a call node, but there is no "(" to place it
    // at, so it takes the position of its argument, 11.
    EXPECT_EQ(parse_tree("{{ x is eq 3 }}", true), "(is x@3 (call eq@8 3@11)@11)@5");
    // With an else branch the node sits at the "else" keyword (10); without one, as in the next
    // check, it sits at the "if" (5).
    EXPECT_EQ(parse_tree("{{ a if b else c }}", true), "(?: b@8 a@3 c@15)@10");
    EXPECT_EQ(parse_tree("{{ a if b }}", true), "(select a@3 b@8)@5");
    // The subscript is placed at its bracket (4), and the slice at its first item (5) rather than
    // at the colon (6).
    EXPECT_EQ(parse_tree("{{ x[1:] }}", true), "([] x@3 (slice 1@5 _ _)@5)@4");
    // A keyword argument is placed at its "=" (6) and not at its name (5), while a spread is
    // placed at its star (10).
    EXPECT_EQ(parse_tree("{{ f(k=1, *a) }}", true), "(call f@3 (= k@5 1@7)@6 (* a@11)@10)@4");
    // Statements are placed at their keyword, here 3, and not at the opening tag at 0.
    EXPECT_EQ(parse_tree("{% set a, b = 1 %}", true), "(set (tuple a@7 b@10)@7 1@14 ())@3");
    // The elif branch is an exception: its node sits at 10, where its own tag opens, not at the
    // keyword at 13.
    EXPECT_EQ(parse_tree("{% if a %}{% elif b %}{% endif %}", true), "(if a@6 () ((if b@18 () ())@10))@3");
    // The call inside a call block shares position 3 with the statement, whereas an ordinary call
    // expression would be placed at its "(", here 9.
    EXPECT_EQ(parse_tree("{% call m() %}{% endcall %}", true), "(callblock (call m@8)@3 () ())@3");
    EXPECT_EQ(parse_tree("x{# c #}", true), "\"x\"@0 (comment \" c \")@1");
}

// Checks what visit_children() reports to the visitor of the context: a leaf flag, the node and
// its named groups of children.
TEST(JinjaParser, TypeNamesAndChildren) {
    lexer   lex;
    program prog(lex.tokenize("{% set x %}a{% endset %}{% set y = 1 %}{{ [1] }}"));
    context ctx;
    std::vector<std::string> seen;
    // Turns each visit into one line: the type name, "leaf" if flagged, then each group as
    // name:size. The lines are collected in visiting order, so the checks below can go by index.
    ctx.visitor = [&](bool leaf, const statement * node, const node_children & children) {
        std::string s = node->type_name() + (leaf ? " leaf" : "");
        for (const auto & c : children) {
            s += " " + c.first + ":" + std::to_string(c.second.size());
            // A group can hold one null entry for an absent child, which is different from an
            // empty group. The block set gives "value:1(null)", while the plain set without
            // statements gives "body:0".
            if (c.second.size() == 1 && !c.second[0]) {
                s += "(null)";
            }
        }
        seen.push_back(s);
    };
    // Each of the three root statements reports once, and the program adds a fourth line. The
    // array and the program count as leaves although they have contents, so their groups are not
    // reported.
    for (const auto & s : prog.statements) {
        s->visit_children(ctx);
    }
    prog.visit_children(ctx);
    // ASSERT rather than EXPECT, because the checks below index into the vector and must not run
    // if it is shorter.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "Set assignee:1 value:1(null) body:1");
    EXPECT_EQ(seen[1], "Set assignee:1 value:1 body:0");
    EXPECT_EQ(seen[2], "ArrayLiteral leaf");
    EXPECT_EQ(seen[3], "Program leaf");

    // an empty visitor is the standard empty-function error
    context empty;
    EXPECT_THROW(prog.statements[0]->visit_children(empty), std::bad_function_call);
}

// parser_error selects which kind of exception a row expects. The position is used for parser
// errors alone; the other rows carry 0 as a filler.
struct error_case {
    const char * src;
    const char * message; // full what() text, or the plain message
    bool         parser_error;
    size_t       pos;
};

TEST(JinjaParser, ErrorTable) {
    const error_case cases[] = {
        { "{{ a }", "Parser Error: Expected }} (Got })", true, 5 },
        { "{{ a", "Parser Error: Expected }} (Got )", true, 0 },
        { "{{", "Parser Error: Unexpected EOF", true, 0 },
        { "{{ x }}{{", "Parser Error: Unexpected EOF", true, 7 },
        // the subscript loop reads items until "]", so a missing one surfaces as the next item's error
        { "{{ a[1 }}", "Unexpected token: }} of type 11", false, 0 },
        { "{{ a[1", "Parser Error: Unexpected EOF", true, 5 },
        { "{{ {'a' 1} }}", "Parser Error: Expected : (Got 1)", true, 8 },
        { "{% call m %}x{% endcall %}", "Parser Error: Expected ( (Got %})", true, 10 },
        { "{% set x %}a{% endset x %}", "Parser Error: Expected %} (Got x)", true, 22 },
        { "{% if a %}x", "Unexpected token type", false, 0 },
        { "{% if a %}{% endfor %}", "Unknown statement: endfor", false, 0 },
        { "{% endif %}", "Unknown statement: endif", false, 0 },
        { "{% if a %}{% else %}{% elif b %}{% endif %}", "Unknown statement: elif", false, 0 },
        { "{% 1 %}", "Unknown statement", false, 0 },
        { "{% for x y %}", "Expected 'in'", false, 0 },
        { "{{ () }}", "Unexpected token: ) of type 7", false, 0 },
        { "{{ a b }}", "Parser Error: Expected }} (Got b)", true, 5 },
        { "{{ f(a,, b) }}", "Unexpected token: , of type 16", false, 0 },
        { "{{ (a,) }}", "Unexpected token: ) of type 7", false, 0 },
        { "{% macro m(*a) %}{% endmacro %}", "Unexpected token: * of type 22", false, 0 },
        { "{% call(**a) m() %}{% endcall %}", "Unexpected token: ** of type 23", false, 0 },
        { "{% call 1() %}{% endcall %}", "Expected identifier", false, 0 },
        { "{{ 99999999999999999999 }}", "stoll argument out of range", false, 0 },
    };
    // One lexer serves all rows, including those after a failed parse, so tokenize() must not
    // carry state over from an earlier source.
    lexer lex;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.src);
        try {
            program prog(lex.tokenize(c.src));
            // Reached only if parsing succeeded. It records the failure without leaving the loop,
            // so the other rows are still checked.
            ADD_FAILURE() << "no error";
        } catch (const parser_exception & e) {
            EXPECT_TRUE(c.parser_error);
            // The full text consists of a prefix, the message, a line break and an excerpt around
            // the failing offset. Building the excerpt with the same helper means that the
            // comparison also fails if the reported position differs: for "{{ a }" it must be 5,
            // the lone brace.
            EXPECT_EQ(std::string(e.what()), std::string("parser: ") + c.message + "\n" +
                                                 source_excerpt(c.src, c.pos, 40));
        } catch (const std::exception & e) {
            // The handler for parser_exception has to stand first, since the first matching
            // handler wins. Errors arriving here have neither prefix nor excerpt, so their text is
            // compared as it is.
            EXPECT_FALSE(c.parser_error);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Spells out the whole message instead of calling source_excerpt, so a change in the excerpt
// format shows up here even though ErrorTable would follow it.
TEST(JinjaParser, ErrorTextExact) {
    lexer lex;
    try {
        program prog(lex.tokenize("line one\n{{ a }"));
        FAIL();
    } catch (const parser_exception & e) {
        // The line break is shown as an arrow of three UTF-8 bytes that takes one column. The
        // brace is at offset 14, and with the three leading dots the caret ends up behind 17
        // blanks.
        EXPECT_STREQ(e.what(), "parser: Parser Error: Expected }} (Got })\n"
                               "...line one\xE2\x86\xB5{{ a }...\n"
                               "                 ^");
    }
}

// Repeats open and close n times each around inner: nested("(", "a", ")", 2) gives "((a))". An
// empty close produces prefix chains such as "not not a", and n = 0 leaves inner alone.
std::string nested(const std::string & open, const std::string & inner, const std::string & close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += open;
    }
    s += inner;
    for (int i = 0; i < n; ++i) {
        s += close;
    }
    return s;
}

void expect_nesting_error(const std::string & src) {
    lexer lex;
    try {
        program prog(lex.tokenize(src));
        ADD_FAILURE() << "no nesting error";
    } catch (const parser_exception & e) {
        // rfind with start 0 can match only at the very beginning, so the result is 0 for the
        // right prefix and npos otherwise. The excerpt that follows depends on the source and is
        // left out of the comparison.
        EXPECT_EQ(std::string(e.what()).rfind("parser: Parser Error: template is nested more than 128 levels deep\n", 0),
                  0u)
            << e.what();
    }
}

// Probes the limit of 128 from both sides: for each construct the deepest accepted template is
// followed by one with a single level more.
TEST(JinjaParser, NestingLimit) {
    lexer lex;
    // the item and the outer expression take two levels
    EXPECT_NO_THROW(program(lex.tokenize("{{ " + nested("(", "a", ")", 126) + " }}")));
    // 127 parentheses plus the two outer levels make 129, one too many; the 126 above reach
    // exactly 128.
    expect_nesting_error("{{ " + nested("(", "a", ")", 127) + " }}");

    // Prefix operators count like parentheses, one level per "not", so the same two numbers apply.
    EXPECT_NO_THROW(program(lex.tokenize("{{ " + nested("not ", "a", "", 126) + " }}")));
    expect_nesting_error("{{ " + nested("not ", "a", "", 127) + " }}");

    EXPECT_NO_THROW(program(lex.tokenize("{{ " + nested("-", "a", "", 126) + " }}")));
    expect_nesting_error("{{ " + nested("-", "a", "", 127) + " }}");

    // blocks: each nested if adds a level for the item; its test adds one more while parsed
    EXPECT_NO_THROW(program(lex.tokenize(nested("{% if a %}", "x", "{% endif %}", 127))));
    // In the accepted case the innermost test is parsed at level 127 + 1 = 128. One more block
    // pushes that test to 129.
    expect_nesting_error(nested("{% if a %}", "x", "{% endif %}", 128));

    // the error points at the current token
    try {
        program prog(lex.tokenize("{{ " + nested("(", "a", ")", 127) + " }}"));
        FAIL();
    } catch (const parser_exception & e) {
        const std::string src = "{{ " + nested("(", "a", ")", 127) + " }}";
        // The 127 parentheses fill offsets 3 to 129, so offset 130 is the "a", the token at which
        // the limit is exceeded.
        EXPECT_EQ(std::string(e.what()),
                  "parser: Parser Error: template is nested more than 128 levels deep\n" + source_excerpt(src, 130, 40));
    }
    // long left-associative chains are not nesting for the parser; building and destroying them
    // must not exhaust the native stack
    for (const char * link : { ".b", " + a", "|f", "[0]", " ~ 'x'" }) {
        // Each link wraps the expression built so far, so the tree becomes 150000 levels deep on
        // its left side although the source has no nesting.
        std::string src = "{{ a";
        for (int i = 0; i < 150000; ++i) {
            src += link;
        }
        src += " }}";
        // The program is a temporary, so this single line covers destroying the deep tree as well
        // as building it.
        EXPECT_NO_THROW(program(lex.tokenize(src))) << link;
        // The unclosed parenthesis makes the constructor throw after the long chain has been
        // parsed, so the deep tree is torn down during unwinding instead of by the destructor of a
        // finished program.
        EXPECT_THROW(program(lex.tokenize(src + "{{ (")), parser_exception) << link;
    }
    // the depth returns to zero: a long flat template parses
    std::string flat;
    // The 1000 blocks far exceed 128 in number but not in depth. If parsing an item left even one
    // level behind, the limit would be hit partway through.
    for (int i = 0; i < 1000; ++i) {
        flat += "{% if a %}{{ (b) }}{% endif %}";
    }
    EXPECT_NO_THROW(program(lex.tokenize(flat)));
}

} // namespace
