// Block statements: for loops, if, set and filter blocks.
#include "expressions.h"
#include "runtime.h"
#include "source.h"

#include <stdexcept>

namespace jinja {

namespace {

// How a loop variable gets its value, chosen for each candidate in for_statement::execute: item
// binds the candidate itself, key binds the first element of a (key, value) tuple, and unpack
// spreads the candidate over several names. Over an object, `for k in obj` uses key and `for k, v
// in obj` uses unpack.
enum class binder_kind { item, key, unpack };

// Binds the loop variables of one candidate into a scope.
void run_binder(binder_kind kind, const expression & loopvar, const value & candidate, context & scope) {
    switch (kind) {
        case binder_kind::item:
            scope.set(static_cast<const identifier &>(loopvar).name, candidate);
            break;
        case binder_kind::key:
            scope.set(static_cast<const identifier &>(loopvar).name, candidate->as_array()[0]);
            break;
        case binder_kind::unpack:
            {
                // The loop has already checked that the candidate is array-like and holds as many
                // items as there are targets, so items[i] is read without a bounds check. A new
                // caller must make the same checks first.
                const auto & targets = static_cast<const tuple_literal &>(loopvar).elements;
                const auto & items   = candidate->as_array();
                for (size_t i = 0; i < targets.size(); ++i) {
                    // Targets must be plain names, so a nested tuple such as `a, (b, c)` throws.
                    // The check runs on binding, so a loop without candidates never reaches it.
                    auto * id = dynamic_cast<const identifier *>(targets[i].get());
                    if (!id) {
                        throw std::runtime_error("Cannot unpack non-identifier type: " + targets[i]->type_name());
                    }
                    scope.set(id->name, items[i]);
                }
            }
            break;
    }
}

// Joins the gathered outputs into one string value and charges it before handing it back. Text
// inside nested for and if blocks passes through here once for each block that encloses it.
value flatten_outputs(context & ctx, const value & outputs) {
    auto str = std::make_shared<value_string_t>();
    append_value_parts(outputs, *str, 0);
    charge_output(ctx, *str);
    return str;
}

// A loop signal raised inside an if block. It carries the text that the block, and the blocks
// inside it, printed before the signal: the loop keeps that text as it keeps its own.
template <typename Signal> struct signal_with_text : Signal { value text; };

// Re-raises a loop signal caught in an if block with the block's text gathered so far, followed
// by the text that a nested block attached to the signal.
template <typename Signal>
[[noreturn]] void raise_with_text(context & ctx, const std::shared_ptr<value_array_t> & gathered, const Signal & s) {
    // Tells a signal that an inner if block has already re-raised, which carries text, from a
    // plain one. The inner text goes after the gathered text to keep print order: if this block
    // printed "a" and the inner one "b" before a break, the new signal carries "ab".
    if (auto * inner = dynamic_cast<const signal_with_text<Signal> *>(&s)) {
        push_output(*gathered, inner->text);
    }
    // The new type derives from Signal, so outer if blocks and the loop still catch it with their
    // ordinary handlers.
    signal_with_text<Signal> sig;
    sig.text = flatten_outputs(ctx, gathered);
    throw sig;
}

// Keeps the text a loop signal carries in the loop's output.
template <typename Signal> void keep_signal_text(value_array_t & out, const Signal & s) {
    // A plain signal comes straight from the loop body and has nothing to add, since the loop
    // pushed the body's earlier output itself.
    if (auto * carried = dynamic_cast<const signal_with_text<Signal> *>(&s)) {
        push_output(out, carried->text);
    }
}

} // namespace

// Works in two passes: the first binds and tests every candidate, the second runs the body over
// those kept. This lets loop.length, loop.last and loop.nextitem count only the kept items. It
// also means that the condition has run for all candidates before the body runs for the first, so
// it can't depend on what the body does.
value for_statement::execute(context & ctx) const {
    context loop_scope(&ctx);

    const expression * seq_expr = iterable.get();
    const expression * cond     = nullptr;
    // For a loop with a condition, the iterable is a select expression: its left side is the
    // sequence and its test is the filter. Otherwise cond stays null and every candidate is kept.
    if (auto * sel = dynamic_cast<const select_expression *>(iterable.get())) {
        seq_expr = sel->lhs.get();
        cond     = sel->test.get();
    }
    JINJA_TRACE("jinja-runtime", "Executing for statement, iterable type: %s", seq_expr->type_name().c_str());

    value seq = execute_statement(*seq_expr, loop_scope);
    if (ctx.usage_tracking) {
        mark_used(seq, false, 0);
        seq->ops.insert("array_access");
    }
    // An undefined iterable acts as an empty array, so the default block runs instead of an error
    // being thrown.
    if (seq->is_undefined()) {
        JINJA_TRACE("jinja-runtime", "For loop iterable is undefined, skipping loop");
        seq = mk_array();
    }

    std::vector<value> candidates;
    const bool         over_object = seq->kind == KIND_OBJECT;
    if (over_object) {
        JINJA_TRACE("jinja-runtime", "For loop over object keys");
        // Entries are copied into (key, value) tuples up front, so keys that the body adds to the
        // object do not change the number of rounds.
        for (const auto & kv : seq->as_object()) {
            candidates.push_back(mk_tuple({ kv.first, kv.second }));
        }
        if (ctx.usage_tracking) {
            mark_used(seq, false, 0);
            seq->ops.insert("object_access");
        }
    } else if (seq->is_array_like()) {
        JINJA_TRACE("jinja-runtime", "For loop over array items");
        candidates = seq->as_array();
        if (ctx.usage_tracking) {
            mark_used(seq, false, 0);
            seq->ops.insert("array_access");
        }
    } else {
        throw std::runtime_error("Expected iterable or object type in for loop: got " + seq->type_name());
    }

    std::vector<value>       kept_items;
    std::vector<value>       kept_candidates;
    std::vector<binder_kind> kept_binders;
    for (size_t k = 0; k < candidates.size(); ++k) {
        const value & c = candidates[k];
        binder_kind   kind;
        value         item;
        if (dynamic_cast<const identifier *>(loopvar.get())) {
            // item is what previtem and nextitem will show, while the whole candidate is kept for
            // binding. With a single name over an object, item is just the key.
            if (over_object) {
                kind = binder_kind::key;
                item = c->as_array()[0];
            } else {
                kind = binder_kind::item;
                item = c;
            }
        } else if (auto * tl = dynamic_cast<const tuple_literal *>(loopvar.get())) {
            if (!c->is_array_like()) {
                throw std::runtime_error("Cannot unpack non-iterable type: " + c->type_name());
            }
            // The counts must match exactly: three items for two names give "Too many", one item
            // gives "Too few". As this happens in the first pass, one bad element fails the loop
            // before any body runs, even if the condition would have dropped it.
            const size_t n = c->as_array().size();
            if (n != tl->elements.size()) {
                throw std::runtime_error(std::string("Too ") + (n < tl->elements.size() ? "few" : "many") +
                                         " items to unpack");
            }
            kind = binder_kind::unpack;
            item = c;
        } else {
            throw std::runtime_error("Invalid loop variable(s): " + loopvar->type_name());
        }
        if (cond) {
            // Each test gets a fresh scope, so no binding is left over for the next candidate.
            // This loop's own `loop` object does not exist yet, because positions are known only
            // after filtering.
            context cond_scope(&loop_scope);
            run_binder(kind, *loopvar, c, cond_scope);
            if (!execute_statement(*cond, cond_scope)->as_bool()) {
                continue;
            }
        }
        JINJA_TRACE("jinja-runtime", "For loop: adding item type %s at index %zu", item->type_name().c_str(), k);
        // The three kept vectors run in parallel and are read with the same index later, so they
        // must grow together.
        kept_items.push_back(item);
        kept_candidates.push_back(c);
        kept_binders.push_back(kind);
    }

    const size_t n = kept_items.size();
    JINJA_TRACE("jinja-runtime", "For loop: %zu items after filtering", n);
    auto out            = std::make_shared<value_array_t>();
    bool none_completed = true;
    for (size_t i = 0; i < n; ++i) {
        JINJA_TRACE("jinja-runtime", "For loop iteration %zu/%zu", i + 1, n);
        // The counter sits in the limits and is not reset here, so the rounds of nested and
        // earlier loops that share those limits add up. With a maximum of 3, the fourth round
        // throws before its body starts.
        if (++ctx.limits->loop_iters > ctx.limits->max_loop_iters) {
            throw std::runtime_error("template ran more than " + std::to_string(ctx.limits->max_loop_iters) +
                                     " loop iterations");
        }
        context iter(&loop_scope);

        auto loop          = std::make_shared<value_object_t>();
        loop->has_builtins = false;
        // For three kept items, the first round has index 1, index0 0, revindex 3 and revindex0 2;
        // the last has 3, 2, 1 and 0.
        loop->insert("index", mk_int((int64_t) i + 1));
        loop->insert("index0", mk_int((int64_t) i));
        loop->insert("revindex", mk_int((int64_t) (n - i)));
        loop->insert("revindex0", mk_int((int64_t) (n - i - 1)));
        loop->insert("first", mk_bool(i == 0));
        loop->insert("last", mk_bool(i == n - 1));
        loop->insert("length", mk_int((int64_t) n));
        loop->insert("previtem", i > 0 ? kept_items[i - 1] : mk_undefined("previtem"));
        loop->insert("nextitem", i + 1 < n ? kept_items[i + 1] : mk_undefined("nextitem"));
        iter.set("loop", loop);

        run_binder(kept_binders[i], *loopvar, kept_candidates[i], iter);

        bool stop = false;
        try {
            for (const auto & stmt : body) {
                // Output is stored statement by statement, so text printed before a continue or
                // break survives the exception.
                push_output(*out, execute_statement(*stmt, iter));
            }
            // Reached only when the body runs to its end. A loop whose rounds all end in continue
            // or break therefore still runs the default block, just like a loop with no items.
            none_completed = false;
        } catch (const continue_statement::signal & s) {
            keep_signal_text(*out, s);
        } catch (const break_statement::signal & s) {
            keep_signal_text(*out, s);
            stop = true;
        }
        if (stop) {
            break;
        }
    }
    JINJA_TRACE("jinja-runtime", "For loop complete, total iterations: %zu", n);

    if (none_completed) {
        // Runs in the caller's context, where this loop's variables are not bound. It is also
        // outside the try block, so a break or continue in it goes to an enclosing loop.
        for (const auto & stmt : default_block) {
            push_output(*out, execute_statement(*stmt, ctx));
        }
    }
    return flatten_outputs(ctx, out);
}

// Opens no scope of its own: a set inside either branch writes to the same context as the code
// around the block.
value if_statement::execute(context & ctx) const {
    const bool         cond   = execute_statement(*test, ctx)->as_bool();
    const statements & chosen = cond ? body : alternate;
    auto               out    = std::make_shared<value_array_t>();
    try {
        for (const auto & stmt : chosen) {
            if (cond) {
                JINJA_TRACE("jinja-runtime", "IF --> Executing THEN body, current block: %s",
                            stmt->type_name().c_str());
            } else {
                JINJA_TRACE("jinja-runtime", "IF --> Executing ELSE body, current block: %s",
                            stmt->type_name().c_str());
            }
            push_output(*out, execute_statement(*stmt, ctx));
        }
    } catch (const continue_statement::signal & s) {
        // The exception skips the normal return, so without the text attached here everything this
        // block had printed would be lost.
        raise_with_text(ctx, out, s);
    } catch (const break_statement::signal & s) {
        raise_with_text(ctx, out, s);
    }
    return flatten_outputs(ctx, out);
}

// The right-hand side is evaluated before the target is examined; without a value expression, the
// result of the block's body is assigned. The type is written jinja::value because the member
// `value` hides the type name inside this method.
jinja::value set_statement::execute(context & ctx) const {
    jinja::value val = value ? execute_statement(*value, ctx) : execute_statements(body, ctx);

    if (auto * id = dynamic_cast<const identifier *>(assignee.get())) {
        JINJA_TRACE("jinja-runtime", "Setting global variable '%s' with value type %s", id->name.c_str(),
                    val->type_name().c_str());
        ctx.set(id->name, val);
    } else if (auto * tl = dynamic_cast<const tuple_literal *>(assignee.get())) {
        if (!val->is_array_like()) {
            throw std::runtime_error("Cannot unpack non-iterable type in set: " + val->type_name());
        }
        const auto & items = val->as_array();
        if (items.size() != tl->elements.size()) {
            throw std::runtime_error(std::string("Too ") + (items.size() < tl->elements.size() ? "few" : "many") +
                                     " items to unpack in set");
        }
        // The counts were compared before the first assignment, but target kinds are checked one
        // by one: with `a, b.c` as targets, a is already set when the second one throws.
        for (size_t i = 0; i < items.size(); ++i) {
            auto * target = dynamic_cast<const identifier *>(tl->elements[i].get());
            if (!target) {
                throw std::runtime_error("Cannot unpack to non-identifier in set: " + tl->elements[i]->type_name());
            }
            ctx.set(target->name, items[i]);
        }
    } else if (auto * me = dynamic_cast<const member_expression *>(assignee.get())) {
        if (me->computed) {
            throw std::runtime_error("Cannot assign to computed member");
        }
        auto * prop = dynamic_cast<const identifier *>(me->property.get());
        if (!prop) {
            throw std::runtime_error("Cannot assign to member with non-identifier property");
        }
        jinja::value obj = execute_statement(*me->object, ctx);
        if (obj->kind != KIND_OBJECT) {
            throw std::runtime_error("Cannot assign to member of non-object");
        }
        JINJA_TRACE("jinja-runtime", "Setting object property '%s' with value type %s", prop->name.c_str(),
                    val->type_name().c_str());
        // Usage tracking records operations on the value objects themselves, so with tracking on
        // the object gets its own copy of the key instead of sharing the one held by the
        // expression node.
        obj->insert(ctx.usage_tracking ? value_copy(me->cached_key) : me->cached_key, val);
        // A member assignment can make an object contain itself, as in `a.b = a`, so each new link
        // is reported.
        ctx.cycles->note(obj, val);
    } else {
        throw std::runtime_error("Invalid LHS inside assignment expression: " + assignee->type_name());
    }
    return mk_undefined();
}

// The filter is applied once to the joined text of the whole body, not to each statement's output,
// so a filter that trims works on the ends of the block only.
value filter_statement::execute(context & ctx) const {
    jinja::value body_text = execute_statements(body, ctx);
    auto         text      = std::make_shared<value_string_t>();
    append_value_parts(body_text, *text, 0);
    JINJA_TRACE("jinja-runtime", "FilterStatement: applying filter to body string of length %zu",
                string_parts_length(text->parts));
    return apply_filter(ctx, *filter, text);
}

} // namespace jinja
