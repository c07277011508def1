#include "runtime.h"

#include "source.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

namespace jinja {

static value new_scope_object() {
    auto obj          = std::make_shared<value_object_t>();
    obj->has_builtins = false;
    return obj;
}

context::context(std::string text) :
    src(std::make_shared<const std::string>(std::move(text))), creation_time((int64_t) std::time(nullptr)),
    variables(new_scope_object()), limits(std::make_shared<render_limits>()),
    cycles(std::make_shared<cycle_collector>()), is_root(true) {
    set("true", mk_bool(true));
    set("True", mk_bool(true));
    set("false", mk_bool(false));
    set("False", mk_bool(false));
    set("none", mk_none());
    set("None", mk_none());
}

context::context(context * p) :
    src(p->src), creation_time(p->creation_time), usage_tracking(p->usage_tracking), call_depth(p->call_depth),
    parent(p), variables(new_scope_object()), limits(p->limits), cycles(p->cycles) {}

context::~context() {
    if (!is_root || !cycles) {
        return;
    }
    variables.reset();   // the render's own hold on its globals; what cycles alone keep remains
    try {
        cycles->collect();
    } catch (...) {
        // out of memory while collecting: the cycles stay allocated, nothing else is affected
    }
}

value context::lookup(const value & name_key) const {
    for (const context * c = this; c; c = c->parent) {
        value v = c->variables->get(name_key);
        if (v) {
            return v;
        }
    }
    return nullptr;
}

//
// Reference cycles
//

namespace {

bool holds_handles(const value_t & v) { return v.is_container() || v.kind == KIND_FUNC || v.kind == KIND_KWARG; }

// Calls fn with every handle that v holds, each as many times as v holds it: the collector counts
// them against the handles' reference counts. A caller function's snapshot variables count as its
// own only while no one else shares the snapshot.
template <typename Fn> void for_each_handle(value_t & v, Fn && fn) {
    switch (v.kind) {
        case KIND_ARRAY:
        case KIND_TUPLE:
            for (const auto & it : static_cast<value_array_t &>(v).items) {
                fn(it);
            }
            break;
        case KIND_OBJECT: {
            auto & obj = static_cast<value_object_t &>(v);
            for (const auto & e : obj.entries) {
                fn(e.first);
                fn(e.second);
            }
            for (const auto & k : obj.index) {
                fn(k.first);
            }
        } break;
        case KIND_FUNC: {
            auto & f = static_cast<value_func_t &>(v);
            fn(f.bound);
            const auto * caller = f.callable.target<caller_callable>();
            if (caller && caller->snapshot && caller->snapshot.use_count() == 1) {
                fn(caller->snapshot->variables);
            }
        } break;
        case KIND_KWARG: fn(static_cast<value_kwarg_t &>(v).val); break;
        default: break;
    }
}

// Drops every handle v holds (v is garbage: only other garbage still refers to it).
void drop_handles(value_t & v) {
    switch (v.kind) {
        case KIND_ARRAY:
        case KIND_TUPLE: static_cast<value_array_t &>(v).items.clear(); break;
        case KIND_OBJECT: {
            auto & obj = static_cast<value_object_t &>(v);
            obj.index.clear();
            obj.entries.clear();
        } break;
        case KIND_FUNC: {
            auto & f = static_cast<value_func_t &>(v);
            f.bound.reset();
            f.callable = nullptr;
        } break;
        case KIND_KWARG: static_cast<value_kwarg_t &>(v).val.reset(); break;
        default: break;
    }
}

template <typename A, typename B> bool same_value(const A & a, const B & b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}   // namespace

void cycle_collector::note(const value & container, const value & item) {
    if (!container || !item || !holds_handles(*item)) {
        return;
    }
    if (!noted.empty() && same_value(noted.back(), container)) {
        return;   // the same container again, as in a loop appending to one list
    }
    noted.emplace_back(container);
    if (noted.size() < compact_at) {
        return;
    }
    // Expired notes still pin their values' memory: drop them, and the repeated ones.
    noted.erase(std::remove_if(noted.begin(), noted.end(), [](const auto & w) { return w.expired(); }), noted.end());
    std::sort(noted.begin(), noted.end(), [](const auto & a, const auto & b) { return a.owner_before(b); });
    noted.erase(std::unique(noted.begin(), noted.end(), same_value<std::weak_ptr<value_t>, std::weak_ptr<value_t>>),
                noted.end());
    compact_at = std::max<size_t>(64, 2 * noted.size());
}

// Trial deletion: of the values reachable from the noted containers, those whose reference count
// exceeds the handles the others hold to them are referred to from outside; they and everything
// they reach stay. The rest can only be reached through each other and are emptied.
void cycle_collector::collect() {
    if (noted.empty()) {
        return;
    }
    std::vector<value> nodes;   // holds each value once while it is examined
    std::unordered_map<const value_t *, size_t> ids;
    const auto visit = [&](const value & v) {
        if (v && holds_handles(*v) && ids.emplace(v.get(), nodes.size()).second) {
            nodes.push_back(v);
        }
    };
    for (const auto & w : noted) {
        visit(w.lock());
    }
    noted.clear();
    compact_at = 64;
    for (size_t i = 0; i < nodes.size(); ++i) {
        for_each_handle(*nodes[i], visit);
    }

    std::vector<long> outside(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        outside[i] = nodes[i].use_count() - 1;   // less the hold of `nodes`
    }
    for (const auto & n : nodes) {
        for_each_handle(*n, [&](const value & v) {
            const auto it = v ? ids.find(v.get()) : ids.end();
            if (it != ids.end()) {
                --outside[it->second];
            }
        });
    }

    std::vector<bool> live(nodes.size(), false);
    std::vector<size_t> pending;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (outside[i] != 0) {
            live[i] = true;
            pending.push_back(i);
        }
    }
    while (!pending.empty()) {
        const size_t i = pending.back();
        pending.pop_back();
        for_each_handle(*nodes[i], [&](const value & v) {
            const auto it = v ? ids.find(v.get()) : ids.end();
            if (it != ids.end() && !live[it->second]) {
                live[it->second] = true;
                pending.push_back(it->second);
            }
        });
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!live[i]) {
            drop_handles(*nodes[i]);
        }
    }
    // releasing `nodes` now frees the garbage, which holds nothing any more
}

void push_output(value_array_t & arr, const value & item) {
    if (arr.is_immutable()) {
        throw std::runtime_error("Attempting to modify immutable type");
    }
    arr.push_back(item);
}

value runtime::execute(const program & prog) {
    auto out = std::make_shared<value_array_t>();
    for (const auto & stmt : prog.statements) {
        push_output(*out, execute_statement(*stmt, ctx));
    }
    return out;
}

namespace {
// Counts nested node executions of one render; every level costs native stack.
struct exec_depth_guard {
    render_limits & lim;
    explicit exec_depth_guard(render_limits & l) : lim(l) {
        if (lim.exec_depth >= lim.max_exec_depth) {
            throw std::runtime_error("template evaluation is nested more than " + std::to_string(lim.max_exec_depth) +
                                     " levels deep");
        }
        ++lim.exec_depth;
    }
    ~exec_depth_guard() { --lim.exec_depth; }
};
} // namespace

value execute_statement(const statement & node, context & ctx) {
    exec_depth_guard depth_guard(*ctx.limits);
    try {
        return node.execute(ctx);
    } catch (const continue_statement::signal &) {
        throw;
    } catch (const break_statement::signal &) {
        throw;
    } catch (const rethrown_exception &) {
        throw;
    } catch (const not_implemented_exception &) {
        throw;
    } catch (const std::exception & e) {
        const std::string & src = *ctx.src;
        std::string         msg;
        if (!src.empty()) {
            msg = "\n------------\nWhile executing " + node.type_name() + " at " + format_position(src, node.pos) +
                  " in source:\n" + source_excerpt(src, node.pos, 40) + "\nError: " + e.what();
        } else {
            msg = "\nError executing " + node.type_name() + " at position " + std::to_string(node.pos) + ": " +
                  e.what();
        }
        throw rethrown_exception(std::move(msg));
    }
}

value execute_statements(const statements & list, context & ctx) {
    auto out = std::make_shared<value_array_t>();
    for (const auto & stmt : list) {
        JINJA_TRACE("jinja-runtime", "Executing statement of type %s", stmt->type_name().c_str());
        push_output(*out, execute_statement(*stmt, ctx));
    }
    auto str = std::make_shared<value_string_t>();
    append_value_parts(out, *str, 0);
    charge_output(ctx, *str);
    return str;
}

void charge_output(context & ctx, const value_string_t & produced) {
    render_limits & lim = *ctx.limits;
    lim.output_bytes += (int64_t) string_parts_length(produced.parts);
    if (lim.output_bytes > lim.max_output_bytes) {
        throw std::runtime_error("template output exceeds " + std::to_string(lim.max_output_bytes) + " bytes");
    }
}

void append_value_parts(const value & v, value_string_t & target, int depth) {
    if (!v) {
        return;
    }
    switch (v->kind) {
        case KIND_STRING:
            string_parts_append(target.parts, static_cast<const value_string_t &>(*v).parts);
            break;
        case KIND_INT:
        case KIND_FLOAT:
        case KIND_BOOL:
            {
                string_parts p = v->as_string();
                for (auto & part : p) {
                    part.is_input = false;
                    target.parts.push_back(std::move(part));
                }
            }
            break;
        case KIND_ARRAY:
        case KIND_TUPLE:
            if (depth >= VALUE_MAX_DEPTH) {
                throw std::runtime_error(value_nesting_message());
            }
            for (const auto & item : static_cast<const value_array_t &>(*v).items) {
                append_value_parts(item, target, depth + 1);
            }
            break;
        default:
            // objects, none, undefined, functions and keyword arguments print nothing
            break;
    }
}

value values_to_string(const value & v) {
    auto          out   = std::make_shared<value_string_t>();
    append_value_parts(v, *out, 0);
    string_parts & parts = out->parts;
    if (parts.size() >= 2) {
        size_t i = 0;
        for (size_t j = 1; j < parts.size(); ++j) {
            if (parts[j].is_input == parts[i].is_input) {
                parts[i].text += parts[j].text;
            } else {
                ++i;
                if (i != j) {
                    parts[i] = std::move(parts[j]);
                }
            }
        }
        parts.resize(i + 1);
    }
    return out;
}

//
// Nodes whose evaluation needs no operator logic
//

value program::execute(context & /*ctx*/) const {
    throw std::runtime_error("Cannot execute program directly, use jinja::runtime instead");
}

// Literals hand out their stored value; while usage tracking is on they hand out a copy so
// that probing never marks the syntax tree.
static value literal_value(const value & stored, const context & ctx) {
    return ctx.usage_tracking ? value_copy(stored) : stored;
}

value integer_literal::execute(context & ctx) const {
    return literal_value(stored_value, ctx);
}

value float_literal::execute(context & ctx) const {
    return literal_value(stored_value, ctx);
}

value string_literal::execute(context & ctx) const {
    return literal_value(stored_value, ctx);
}

value array_literal::execute(context & ctx) const {
    auto arr = std::make_shared<value_array_t>();
    for (const auto & e : elements) {
        arr->push_back(execute_statement(*e, ctx));
    }
    return arr;
}

value tuple_literal::execute(context & ctx) const {
    std::vector<value> items;
    items.reserve(elements.size());
    for (const auto & e : elements) {
        items.push_back(execute_statement(*e, ctx));
    }
    return mk_tuple(std::move(items));
}

value ternary_expression::execute(context & ctx) const {
    if (execute_statement(*condition, ctx)->as_bool()) {
        return execute_statement(*true_expr, ctx);
    }
    return execute_statement(*false_expr, ctx);
}

value select_expression::execute(context & ctx) const {
    if (test->execute(ctx)->as_bool()) {
        return lhs->execute(ctx);
    }
    return mk_undefined();
}

value slice_expression::execute(context & /*ctx*/) const {
    throw std::runtime_error("must be handled by MemberExpression");
}

value noop_statement::execute(context & /*ctx*/) const {
    return mk_undefined();
}

value comment_statement::execute(context & /*ctx*/) const {
    return mk_undefined();
}

value blank_expression::execute(context & /*ctx*/) const {
    return mk_undefined();
}

value break_statement::execute(context & /*ctx*/) const {
    throw break_statement::signal();
}

value continue_statement::execute(context & /*ctx*/) const {
    throw continue_statement::signal();
}

} // namespace jinja
