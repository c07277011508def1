// Calls, argument evaluation, macros and call blocks.
#include "expressions.h"
#include "runtime.h"
#include "source.h"

#include <stdexcept>

namespace jinja {

// Appends to args.args in source order and clears nothing, so each caller passes a new func_args.
// A call written f(1, *[2, 3], **{"a": 4}) leaves 1, 2, 3 and then a keyword argument a=4. A
// written name=value needs no branch here, because executing that expression already returns a
// keyword argument value.
void evaluate_arguments(context & ctx, const expressions & exprs, func_args & args) {
    for (const auto & e : exprs) {
        auto * spread = dynamic_cast<const spread_expression *>(e.get());
        if (!spread) {
            value v = execute_statement(*e, ctx);
            JINJA_TRACE("jinja-runtime", "  Argument type: %s", v->type_name().c_str());
            args.args.push_back(std::move(v));
            continue;
        }
        value v = execute_statement(*spread->argument, ctx);
        if (!spread->is_double) {
            if (!v->is_array_like()) {
                throw std::runtime_error("Argument after * must be an array, got " + v->type_name());
            }
            for (const auto & item : v->as_array()) {
                JINJA_TRACE("jinja-runtime", "  Unpacked argument type: %s", item->type_name().c_str());
                args.args.push_back(item);
            }
        } else {
            // Entries become keyword arguments that are matched by name, so a key that is not a
            // string has no meaning here. The throw can come after earlier entries were appended,
            // which leaves args partly filled.
            if (v->kind != KIND_OBJECT) {
                throw std::runtime_error("Argument after ** must be an object, got " + v->type_name());
            }
            for (const auto & kv : v->as_object()) {
                if (kv.first->kind != KIND_STRING) {
                    throw std::runtime_error("Keyword argument key must be a string, got " + kv.first->type_name());
                }
                args.args.push_back(mk_kwarg(string_parts_text(kv.first->as_string()), kv.second));
            }
        }
    }
}

value call_expression::execute(context & ctx) const {
    func_args fa;
    fa.ctx = &ctx;
    // Arguments run before the callee is resolved, so an error inside an argument is reported
    // ahead of "Callee is not a function". call_statement::execute resolves the callee first.
    evaluate_arguments(ctx, args, fa);
    value fn = execute_statement(*callee, ctx);
    if (fn->kind != KIND_FUNC) {
        throw std::runtime_error("Callee is not a function: got " + fn->type_name());
    }
    JINJA_TRACE("jinja-runtime", "Calling function '%s' with %zu arguments",
                static_cast<const value_func_t &>(*fn).name.c_str(), fa.args.size());
    return fn->invoke(fa);
}

// The key is taken as a literal name and is not executed: in f(x=1) no variable x is looked up.
// Only the value side runs, in the context of the call.
value keyword_argument_expression::execute(context & ctx) const {
    auto * id = dynamic_cast<const identifier *>(key.get());
    if (!id) {
        throw std::runtime_error("Keyword argument key must be identifiers");
    }
    JINJA_TRACE("jinja-runtime", "Keyword argument expression key: %s, value: %s", id->name.c_str(),
                val->type_name().c_str());
    value v = execute_statement(*val, ctx);
    JINJA_TRACE("jinja-runtime", "Keyword argument value executed, type: %s", v->type_name().c_str());
    return mk_kwarg(id->name, v);
}

// Fills target parameter by parameter. Indexes below args.count() take a supplied argument and the
// others need a default. For a macro m(a, b=2) called as m(1), supplied is 1, so a takes 1 and b
// has its default expression executed. args.ctx must not be null once a default is needed; both
// callers check that first.
void bind_parameters(const std::string & func_name, const expressions & params, const func_args & args,
                     context & target) {
    const size_t supplied = args.count();
    JINJA_TRACE("jinja-runtime", "Invoking '%s' with %zu input arguments (expected %zu)", func_name.c_str(), supplied,
                params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const expression * p  = params[i].get();
        auto *             id = dynamic_cast<const identifier *>(p);
        auto *             kw = dynamic_cast<const keyword_argument_expression *>(p);
        const identifier * name = id;
        if (kw) {
            name = dynamic_cast<const identifier *>(kw->key.get());
            if (!name) {
                throw std::runtime_error("Keyword argument key must be an identifier in '" + func_name + "'");
            }
        }
        value v;
        if (i < supplied) {
            if (!id && !kw) {
                throw std::runtime_error("Invalid parameter type in '" + func_name + "'");
            }
            v = args.get_kwarg_or_pos(name->name, i);
            JINJA_TRACE("jinja-runtime", "  Binding parameter '%s' to argument of type %s", name->name.c_str(),
                        v->type_name().c_str());
        } else {
            // A plain identifier carries no default expression, so running out of arguments at one
            // is an error.
            if (!kw) {
                throw std::runtime_error("Not enough arguments provided to '" + func_name + "'");
            }
            JINJA_TRACE("jinja-runtime", "  Binding parameter '%s' to default argument of type %s",
                        name->name.c_str(), kw->val->type_name().c_str());
            // The default is evaluated anew on each call, in the calling context and not in
            // target. With parameters (a, b=a), the a that was just bound is therefore not what b
            // reads.
            v = execute_statement(*kw->val, *args.ctx);
        }
        target.set(name->name, v);
    }
}

// Flattens the whole scope chain into one context that can outlive ctx. The parent link is cut so
// that the snapshot holds no pointer to a scope that may end before it does.
std::shared_ptr<context> context_snapshot(context & ctx) {
    auto snap    = std::make_shared<context>(&ctx);
    snap->parent = nullptr;
    std::vector<const context *> chain;
    for (const context * c = &ctx; c; c = c->parent) {
        chain.push_back(c);
    }
    // The chain was collected innermost first and is walked backwards, so for a name set in
    // several scopes the innermost value is inserted last.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const auto & kv : (*it)->vars().entries) {
            snap->variables->insert(kv.first, kv.second);
        }
    }
    return snap;
}

// Macro and caller bodies share the depth check and the per-render call budget.
static context & invocation_context(const func_args & fa) {
    if (!fa.ctx) {
        throw std::runtime_error("'" + fa.func_name + "' called without a context");
    }
    return *fa.ctx;
}

// Enforces two separate limits. Depth is only read here: the caller stores depth + 1 in its new
// scope, so it falls back by itself when that scope ends. The macro_calls counter is not lowered
// on return and bounds the total work, so with a maximum of 50000, call 50001 throws.
static void enter_invocation(const context & caller_ctx) {
    if (caller_ctx.call_depth >= VALUE_MAX_DEPTH) {
        throw std::runtime_error("macro calls are nested more than " + std::to_string(VALUE_MAX_DEPTH) +
                                 " levels deep");
    }
    render_limits & lim = *caller_ctx.limits;
    if (++lim.macro_calls > lim.max_macro_calls) {
        throw std::runtime_error("template made more than " + std::to_string(lim.max_macro_calls) + " macro calls");
    }
}

// Only registers a function under the macro's name; the body runs when that function is invoked.
// The lambda keeps a raw pointer to this node, so the parsed program must outlive every copy of
// the function value.
value macro_statement::execute(context & ctx) const {
    auto * id = dynamic_cast<const identifier *>(name.get());
    if (!id) {
        throw std::runtime_error("Macro name must be an identifier");
    }
    const std::string        macro_name = id->name;
    const macro_statement *  node       = this;
    JINJA_TRACE("jinja-runtime", "Defining macro '%s' with %zu parameters", macro_name.c_str(), args.size());
    auto fn = mk_func(macro_name, [node, macro_name](const func_args & fa) -> value {
        context & caller_ctx = invocation_context(fa);
        enter_invocation(caller_ctx);
        // The parent is the calling context and not the one that defined the macro. This is how
        // the body finds the "caller" that call_statement::execute places in the scope of the
        // call.
        context scope(&caller_ctx);
        scope.call_depth = caller_ctx.call_depth + 1;
        bind_parameters(macro_name, node->args, fa, scope);
        JINJA_TRACE("jinja-runtime", "Executing macro '%s' body with %zu statements", macro_name.c_str(),
                    node->body.size());
        value out = execute_statements(node->body, scope);
        JINJA_TRACE("jinja-runtime", "Macro '%s' execution complete, result: %s", macro_name.c_str(),
                    out->type_name().c_str());
        return out;
    });
    ctx.set(macro_name, fn);
    return mk_undefined();
}

// Runs the block body on top of the snapshot, so the locals of the macro that invokes caller() are
// not in its scope chain. The invoking context supplies only the depth, the budget and the place
// where defaults are evaluated. Each invocation gets its own scope, so variables set there do not
// pile up in the snapshot.
value caller_callable::operator()(const func_args & fa) const {
    context & caller_ctx = invocation_context(fa);
    enter_invocation(caller_ctx);
    context scope(snapshot.get());
    scope.call_depth = caller_ctx.call_depth + 1;
    bind_parameters("caller", node->caller_args, fa, scope);
    JINJA_TRACE("jinja-runtime", "Executing call body with %zu statements", node->body.size());
    value out = execute_statements(node->body, scope);
    JINJA_TRACE("jinja-runtime", "Call body execution complete, result: %s", out->type_name().c_str());
    return out;
}

value call_statement::execute(context & ctx) const {
    auto * ce = dynamic_cast<const call_expression *>(call.get());
    if (!ce) {
        throw std::runtime_error("Call statement requires a valid call expression");
    }
    value fn = execute_statement(*ce->callee, ctx);
    if (fn->kind != KIND_FUNC) {
        throw std::runtime_error("Callee is not a function: got " + fn->type_name());
    }
    // The snapshot is taken before "caller" is set, so inside the block body that name still means
    // the caller of an enclosing call block, if there is one.
    value caller = mk_func("caller", caller_callable{this, context_snapshot(ctx)});
    context block_scope(&ctx);
    block_scope.set("caller", caller);
    func_args fa;
    fa.ctx = &block_scope;
    // Arguments are evaluated in ctx while the function receives block_scope. The callee can thus
    // see the new "caller", but the argument expressions cannot. block_scope lives on the stack
    // and is valid for the duration of the invoke below.
    evaluate_arguments(ctx, ce->args, fa);
    JINJA_TRACE("jinja-runtime", "Calling macro '%s' with %zu arguments",
                static_cast<const value_func_t &>(*fn).name.c_str(), fa.args.size());
    return fn->invoke(fa);
}

} // namespace jinja
