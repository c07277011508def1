/*
 * Supplies the syntax tree's destruction, traversal and constant setup. Nodes being destroyed go
 * onto a per-thread list that is drained in a loop, so deep trees do not recurse through their
 * destructors. For traversal, each node type hands itself and its named child lists to the visitor
 * in the context through visit_node; the visitor decides whether to descend. Literals and
 * identifiers build their runtime values once, in their constructors.
 */
#include "ast.h"

#include "runtime.h"

namespace jinja {

namespace detail {

namespace {
struct graveyard {
    std::vector<statement *> pending;
    bool                     draining = false;
};
// One list per thread, so trees destroyed in parallel need no lock. A node has to be buried and
// drained on the same thread.
thread_local graveyard tl_graveyard;
} // namespace

// Takes over ownership: the node must no longer belong to a smart pointer, since finish_burial
// deletes it.
void bury_node(statement * node) {
    tl_graveyard.pending.push_back(node);
}

// Only the outermost call drains. Deleting a node can lead back here, and that nested call returns
// at once, leaving the new entries to the running loop; stack depth thus stays flat for a long
// chain of nodes.
void finish_burial() {
    graveyard & g = tl_graveyard;
    if (g.draining) {
        return; // an outer destructor is already draining the list
    }
    g.draining = true;
    while (!g.pending.empty()) {
        statement * node = g.pending.back();
        // Removed before the delete, because the destructor may append children and a later
        // pop_back would drop one of those instead.
        g.pending.pop_back();
        delete node; // its destructor only appends its children
    }
    g.draining = false;
}

} // namespace detail

// The child lists are temporaries of the calling method, so a visitor must copy whatever it needs
// after it returns.
void visit_node(context & ctx, const statement * node, bool leaf, const node_children & children) {
    // An empty visitor throws std::bad_function_call, which is what callers get when none is set.
    ctx.visitor(leaf, node, children);
}

// An absent child gives a list with one null pointer, not an empty list, so visitors must check
// the entries.
static std::vector<const statement *> one(const statement * s) {
    return { s };
}

// Keeps the source order and lends plain pointers; the nodes stay owned by v.
template <typename T> static std::vector<const statement *> list(const std::vector<std::unique_ptr<T>> & v) {
    std::vector<const statement *> out;
    out.reserve(v.size());
    for (const auto & s : v) {
        out.push_back(s.get());
    }
    return out;
}

// Default for node types without children of their own to report: a leaf with an empty list.
void statement::visit_children(context & ctx) const {
    visit_node(ctx, this, true, {});
}

// Reached by node types that do not override execute; the error names the concrete type.
value statement::execute(context & /*ctx*/) const {
    throw std::runtime_error("cannot exec " + type_name());
}

// An empty alternate branch is still reported, as an empty list under its name.
void if_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "test", one(test.get()) }, { "body", list(body) }, { "alternate", list(alternate) } });
}

void for_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false,
               { { "loopvar", one(loopvar.get()) },
                 { "iterable", one(iterable.get()) },
                 { "body", list(body) },
                 { "default_block", list(default_block) } });
}

void set_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false,
               { { "assignee", one(assignee.get()) }, { "value", one(value.get()) }, { "body", list(body) } });
}

void macro_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "name", one(name.get()) }, { "args", list(args) }, { "body", list(body) } });
}

void call_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false,
               { { "call", one(call.get()) }, { "caller_args", list(caller_args) }, { "body", list(body) } });
}

void filter_statement::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "filter", one(filter.get()) }, { "body", list(body) } });
}

identifier::identifier(std::string n) : name(std::move(n)) {
    // Reads the member because the parameter has been moved from.
    name_value = mk_string(name);
}

integer_literal::integer_literal(int64_t v) : val(v) {
    stored_value = mk_int(v);
}

float_literal::float_literal(double v) : val(v) {
    stored_value = mk_float(v);
}

string_literal::string_literal(std::string t) : text(std::move(t)) {
    // Built from the member, as t is already empty-handed after the move.
    stored_value = mk_string(text);
}

void binary_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "left", one(left.get()) }, { "right", one(right.get()) } });
}

// Passes on the operands alone; whatever else the chain holds must be read from the node itself.
void comparison_chain_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "operands", list(operands) } });
}

void unary_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "argument", one(argument.get()) } });
}

void ternary_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false,
               { { "condition", one(condition.get()) },
                 { "true_expr", one(true_expr.get()) },
                 { "false_expr", one(false_expr.get()) } });
}

void select_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "lhs", one(lhs.get()) }, { "test", one(test.get()) } });
}

void filter_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "operand", one(operand.get()) }, { "filter", one(filter.get()) } });
}

void test_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "operand", one(operand.get()) }, { "test", one(test.get()) } });
}

void call_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "callee", one(callee.get()) }, { "args", list(args) } });
}

member_expression::member_expression(expression_ptr obj, expression_ptr prop, bool is_computed) :
    object(std::move(obj)),
    property(std::move(prop)),
    computed(is_computed) {
    // For the plain form such as a.b the key is known now, so the identifier's ready-made value is
    // reused. In the computed form a[b] the name is an expression to evaluate, so no key is
    // cached. The member is inspected because prop has been moved from.
    if (!computed) {
        if (auto * id = dynamic_cast<identifier *>(property.get())) {
            cached_key = id->name_value;
        }
    }
}

void member_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "object", one(object.get()) }, { "property", one(property.get()) } });
}

void slice_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false,
               { { "start_expr", one(start_expr.get()) },
                 { "stop_expr", one(stop_expr.get()) },
                 { "step_expr", one(step_expr.get()) } });
}

void keyword_argument_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "key", one(key.get()) }, { "val", one(val.get()) } });
}

void spread_expression::visit_children(context & ctx) const {
    visit_node(ctx, this, false, { { "argument", one(argument.get()) } });
}

} // namespace jinja
