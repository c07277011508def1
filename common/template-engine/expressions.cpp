// Evaluation of operators, identifiers, member access, object literals, filters and tests.
#include "builtins.h"
#include "expressions.h"
#include "runtime.h"
#include "source.h"

#include <cmath>
#include <stdexcept>

namespace jinja {

// Bool is left out on purpose of the arithmetic path: true + 1 fails this check in apply_binary_op
// and ends in the unknown-operator error instead of giving 2.
static bool is_number(const value & v) {
    return v->kind == KIND_INT || v->kind == KIND_FLOAT;
}

// Builds the exception and returns it, so the caller writes the throw itself and the compiler sees
// that path end there.
static std::runtime_error unknown_operator(const std::string & op, const value & l, const value & r) {
    return std::runtime_error("Unknown operator \"" + op + "\" between " + l->type_name() + " and " + r->type_name());
}

// Membership through the global "in" test.
static bool membership(context & ctx, const value & needle, const value & haystack) {
    // Looked up on the first call and kept as a reference, so the entry must stay in the built-ins
    // table for the life of the program. The at() call throws if the table has no such entry.
    static const func_handler & test_in = global_builtins().at("test_is_in");
    func_args                   fa;
    fa.ctx  = &ctx;
    // The order matters: the test takes the value being looked for first and the container second,
    // the same order as the operands of "in".
    fa.args = { needle, haystack };
    return test_in(fa)->as_bool();
}

// Throws once bytes goes past the render limit; a result of exactly max_string_bytes is still
// accepted. Callers that can work out the size beforehand should check before allocating.
static void check_string_size(context & ctx, size_t bytes) {
    if ((int64_t) bytes > ctx.limits->max_string_bytes) {
        throw std::runtime_error("string result exceeds " + std::to_string(ctx.limits->max_string_bytes) + " bytes");
    }
}

// Joins the parts of both operands instead of flattening them into one text, so each piece keeps
// its own is_input flag. Operands that are not strings are converted through as_string.
static value concat(context & ctx, const value & l, const value & r) {
    auto out   = std::make_shared<value_string_t>();
    out->parts = l->as_string();
    string_parts_append(out->parts, r->as_string());
    check_string_size(ctx, string_parts_length(out->parts));
    // The byte limit alone does not bound the number of parts, since a part can be very short, so
    // the list of parts is held to the array item limit as well.
    if ((int64_t) out->parts.size() > ctx.limits->max_array_items) {
        throw std::runtime_error("string result exceeds " + std::to_string(ctx.limits->max_array_items) + " parts");
    }
    return out;
}

// One operand None or Undefined, the other a String: the String alone (in operand order).
static value empty_operand_concat(const value & l, const value & r) {
    const bool l_empty = l->is_none() || l->is_undefined();
    const bool r_empty = r->is_none() || r->is_undefined();
    if (l_empty && r->kind == KIND_STRING) {
        return mk_string(r->as_string());
    }
    if (r_empty && l->kind == KIND_STRING) {
        return mk_string(l->as_string());
    }
    // A null return means the pair does not fit the pattern, for example None + None or None + 1.
    // The caller then goes on to throw its own error.
    return nullptr;
}

// Numbers as doubles for mixed arithmetic. Integers convert directly (nearest double), so a large
// integer does not turn into an infinity.
static double num_as_double(const value & v) {
    return v->kind == KIND_INT ? (double) v->as_int() : v->as_float();
}

// Computes an operator on two numbers, or returns null for an operator it does not handle, such as
// "~" or "in". Null is not an error here: apply_binary_op goes on to its later cases and throws
// there if none of them matches.
static value numeric_op(context & ctx, const std::string & op, const value & l, const value & r) {
    const bool ints = l->kind == KIND_INT && r->kind == KIND_INT;
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
        const int c = compare_numbers(*l, *r);
        bool      res;
        // A result of 2 makes all four orderings false, so neither a < b nor a >= b holds. It has
        // to be tested first, because 2 would otherwise pass the c > 0 test and count as greater.
        if (c == 2) {
            res = false;
        } else if (op == "<") {
            res = c < 0;
        } else if (op == ">") {
            res = c > 0;
        } else if (op == "<=") {
            res = c <= 0;
        } else {
            res = c >= 0;
        }
        return mk_bool(res);
    }
    if (ints) {
        // Exact 64-bit arithmetic; only a real overflow is an error.
        const int64_t x = l->as_int(), y = r->as_int();
        int64_t       res = 0;
        if (op == "+" || op == "-" || op == "*") {
            // These compiler built-ins report overflow without the undefined behaviour of a signed
            // overflow: 9223372036854775807 + 1 returns true here and becomes an error rather than
            // a negative number.
            const bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &res) :
                                  op == "-"   ? __builtin_sub_overflow(x, y, &res) :
                                                __builtin_mul_overflow(x, y, &res);
            if (overflow) {
                throw std::runtime_error("integer overflow in operation " + op);
            }
            return mk_int(res);
        }
        if (op == "/") {
            // Division gives a float even when it comes out even: 6 / 3 is 2.0 and 7 / 2 is 3.5.
            // Use "//" to stay in integers.
            return mk_float((double) x / (double) y);
        }
        if (op == "//") {
            if (y == 0) {
                throw std::runtime_error("integer division by zero");
            }
            // The smallest int64 divided by -1 does not fit in int64 and is undefined in C++, so
            // the negation is done on unsigned values. 5 // -1 gives -5, and the smallest int64
            // wraps back to itself.
            if (y == -1) {
                return mk_int((int64_t) (0 - (uint64_t) x));
            }
            int64_t q = x / y;
            // C++ division truncates toward zero while "//" rounds down, so the quotient is
            // lowered by one when there is a remainder and the signs differ. For -7 // 2, x / y is
            // -3 with remainder -1, and the result is -4; for 7 // 2 it stays 3.
            if (x % y != 0 && ((x < 0) != (y < 0))) {
                q -= 1;
            }
            return mk_int(q);
        }
        if (op == "%") {
            // Both divisors are handled before the % below: a zero divisor is undefined in C++,
            // and so is the smallest int64 % -1, although dividing by -1 never leaves a remainder.
            if (y == 0 || y == -1) {
                return mk_int(0);
            }
            return mk_int(x % y);
        }
        return nullptr;
    }
    // Reached when at least one operand is a float, so the result is a float too: 1 + 2.0 gives
    // 3.0.
    const double a = num_as_double(l), b = num_as_double(r);
    if (op == "+") {
        JINJA_TRACE("jinja-runtime", "Arithmetic operation: %f %s %f = %f", a, op.c_str(), b, a + b);
        return mk_float(a + b);
    }
    if (op == "-") {
        return mk_float(a - b);
    }
    if (op == "*") {
        return mk_float(a * b);
    }
    if (op == "/") {
        JINJA_TRACE("jinja-runtime", "Division operation: %f / %f", a, b);
        return mk_float(a / b);
    }
    if (op == "//") {
        return mk_float(std::floor(a / b));
    }
    if (op == "%") {
        JINJA_TRACE("jinja-runtime", "Modulo operation: %f %% %f = %f", a, b, std::fmod(a, b));
        return mk_float(std::fmod(a, b));
    }
    (void) ctx;
    return nullptr;
}

// Tries the cases in a fixed order and takes the first that fits: equality, undefined operands,
// None, numbers, arrays, strings, then objects. Later cases rely on earlier ones having returned
// or thrown; past the None check, for instance, neither operand can be None or undefined. Whatever
// matches nothing ends in the unknown-operator error.
value apply_binary_op(context & ctx, const std::string & op, const value & l, const value & r) {
    JINJA_TRACE("jinja-runtime", "Executing binary expression %s '%s' %s", l->type_name().c_str(), op.c_str(),
                r->type_name().c_str());
    // Equality comes before the undefined and None checks, so x == none or a comparison with a
    // missing variable yields a bool instead of throwing.
    if (op == "==") {
        return mk_bool(l->equals(r));
    }
    if (op == "!=") {
        return mk_bool(!l->equals(r));
    }
    const bool is_in = op == "in" || op == "not in";
    if (l->is_undefined() || r->is_undefined()) {
        // Looking for something in an undefined container is answered without an error: "in" gives
        // false and "not in" gives true. An undefined needle with a defined container still throws
        // below.
        if (r->is_undefined() && is_in) {
            return mk_bool(op == "not in");
        }
        if (op == "+" || op == "~") {
            if (value v = empty_operand_concat(l, r)) {
                JINJA_TRACE("jinja-runtime", "Workaround: treating null/undefined as empty string for string concatenation");
                return v;
            }
        }
        throw std::runtime_error("Cannot perform operation " + op + " on undefined values");
    }
    if (l->is_none() || r->is_none()) {
        // None is allowed as the value looked for, so none in [1, none] reaches the membership
        // test. With None as the container the expression throws.
        if (l->is_none() && !r->is_none() && is_in) {
            const bool m = membership(ctx, l, r);
            return mk_bool(op == "in" ? m : !m);
        }
        if (op == "+" || op == "~") {
            if (value v = empty_operand_concat(l, r)) {
                return v;
            }
        }
        throw std::runtime_error("Cannot perform operation on null values");
    }
    if (is_number(l) && is_number(r)) {
        if (value v = numeric_op(ctx, op, l, r)) {
            return v;
        }
    }
    const bool l_arr = l->is_array_like(), r_arr = r->is_array_like();
    if (l_arr && r_arr) {
        if (op == "+") {
            const auto & a = l->as_array();
            const auto & b = r->as_array();
            // The combined size is checked before anything is allocated, so an oversized request
            // fails without first building the array.
            if ((int64_t) (a.size() + b.size()) > ctx.limits->max_array_items) {
                throw std::runtime_error("array result exceeds " + std::to_string(ctx.limits->max_array_items) +
                                         " items");
            }
            // The result is a new array, so neither operand changes. Only the element pointers are
            // copied; the elements themselves stay shared with the operands.
            auto out = std::make_shared<value_array_t>();
            out->items.reserve(a.size() + b.size());
            out->items.insert(out->items.end(), a.begin(), a.end());
            out->items.insert(out->items.end(), b.begin(), b.end());
            return out;
        }
    } else if (r_arr && is_in) {
        const bool m = membership(ctx, l, r);
        return mk_bool(op == "in" ? m : !m);
    }
    const bool l_str = l->kind == KIND_STRING, r_str = r->kind == KIND_STRING;
    // One string operand is enough: "n=" ~ 5 becomes "n=5" because concat converts the other side.
    // Two numbers joined with "~" do not get in here and end as an unknown operator.
    if ((l_str || r_str) && (op == "~" || op == "+")) {
        JINJA_TRACE("jinja-runtime", "String concatenation with %s operator", op.c_str());
        return concat(ctx, l, r);
    }
    // Repetition works in either order, so "ab" * 3 and 3 * "ab" both give "ababab". Checking the
    // kind first is what makes the static_cast to value_string_t valid.
    if (op == "*" && ((l_str && r->kind == KIND_INT) || (r_str && l->kind == KIND_INT))) {
        const string_parts & parts = l_str ? static_cast<const value_string_t &>(*l).parts :
                                             static_cast<const value_string_t &>(*r).parts;
        const int64_t count = l_str ? r->as_int() : l->as_int();
        auto          out   = std::make_shared<value_string_t>();
        const size_t  len   = string_parts_length(parts);
        if (count <= 0 || len == 0) {
            return out; // nothing to repeat, however large the count
        }
        // Dividing the limit avoids computing len * count, which could overflow. With a limit of
        // 10 and a text of 3 bytes, 10 / 3 is 3, so a count of 3 passes (9 bytes) and a count of 4
        // is refused (12 bytes). The zero-length return above also keeps this division defined.
        if ((uint64_t) count > (uint64_t) ctx.limits->max_string_bytes / len) {
            // Passes a size just over the limit so that check_string_size throws its usual
            // message; the call does not return.
            check_string_size(ctx, (size_t) ctx.limits->max_string_bytes + 1);
        }
        if (parts.size() == 1) {
            // one part: repeat its text instead of the part
            string_part p;
            p.is_input = parts[0].is_input;
            p.text.reserve(len * (size_t) count);
            for (int64_t i = 0; i < count; ++i) {
                p.text += parts[0].text;
            }
            out->parts.push_back(std::move(p));
        } else {
            // A string of several parts is repeated part by part to keep each part's is_input
            // flag, so the number of parts needs its own limit, again checked by division before
            // the loop.
            if ((uint64_t) count > (uint64_t) ctx.limits->max_array_items / parts.size()) {
                throw std::runtime_error("string result exceeds " + std::to_string(ctx.limits->max_array_items) +
                                         " parts");
            }
            for (int64_t i = 0; i < count; ++i) {
                string_parts_append(out->parts, parts);
            }
        }
        return out;
    }
    if (l_str && r_str) {
        if (is_in) {
            const bool m = membership(ctx, l, r);
            return mk_bool(op == "in" ? m : !m);
        }
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            // The texts are compared byte by byte, not by number or locale: "10" < "9" is true,
            // and "Z" sorts before "a".
            const int c = string_parts_text(l->as_string()).compare(string_parts_text(r->as_string()));
            return mk_bool(op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0);
        }
    }
    if (r->kind == KIND_OBJECT && is_in) {
        const bool m = membership(ctx, l, r);
        return mk_bool(op == "in" ? m : !m);
    }
    throw unknown_operator(op, l, r);
}

// "and" and "or" are settled here rather than in apply_binary_op because the right side must stay
// unevaluated when the left one decides. They return the deciding operand itself, not a bool: ""
// or "x" gives "x", and 0 and f() gives 0 without calling f.
value binary_expression::execute(context & ctx) const {
    value l = execute_statement(*left, ctx);
    if (op.value == "and") {
        JINJA_TRACE("jinja-runtime", "Executing logical test: %s AND %s", left->type_name().c_str(),
                    right->type_name().c_str());
        return l->as_bool() ? execute_statement(*right, ctx) : l;
    }
    if (op.value == "or") {
        JINJA_TRACE("jinja-runtime", "Executing logical test: %s OR %s", left->type_name().c_str(),
                    right->type_name().c_str());
        return l->as_bool() ? l : execute_statement(*right, ctx);
    }
    value r = execute_statement(*right, ctx);
    return apply_binary_op(ctx, op.value, l, r);
}

// Evaluates a chain such as 1 < x < 5 pair by pair and joins the pairs as if by "and". It needs
// one more operand than operators and at least one operator, since result would otherwise stay
// null.
value comparison_chain_expression::execute(context & ctx) const {
    value prev = execute_statement(*operands[0], ctx);
    value result;
    for (size_t i = 0; i < operators.size(); ++i) {
        value cur = execute_statement(*operands[i + 1], ctx);
        result    = apply_binary_op(ctx, operators[i].value, prev, cur);
        // The first false pair ends the chain, and the operands after it are not evaluated. In 3 <
        // 2 < f(), f is never called.
        if (!result->as_bool()) {
            break;
        }
        // The right operand becomes the left one of the next pair, so a middle operand with side
        // effects or a high cost is evaluated just once.
        prev = cur;
    }
    return result;
}

value unary_expression::execute(context & ctx) const {
    value v = execute_statement(*argument, ctx);
    JINJA_TRACE("jinja-runtime", "Executing unary expression with operator '%s'", op.value.c_str());
    if (op.value == "not") {
        return mk_bool(!v->as_bool());
    }
    if (op.value == "-") {
        if (v->kind == KIND_INT) {
            // Negating through unsigned avoids signed overflow for the smallest int64, which comes
            // back unchanged; 5 becomes -5 as usual.
            return mk_int((int64_t) (0 - (uint64_t) v->as_int()));
        }
        if (v->kind == KIND_FLOAT) {
            return mk_float(-v->as_float());
        }
        throw std::runtime_error("Unary - operator requires numeric operand");
    }
    if (op.value == "+") {
        if (v->kind == KIND_INT || v->kind == KIND_FLOAT) {
            // Returns the operand itself rather than a copy, so the result is the same object the
            // argument produced.
            return v;
        }
        throw std::runtime_error("Unary + operator requires numeric operand");
    }
    throw std::runtime_error("Unknown unary operator '" + op.value + "'");
}

// Variables take precedence over the global built-ins. A variable bound to undefined is treated
// like a missing one, so the search moves on to the built-ins, and if nothing is found there the
// result is an undefined value carrying the name.
value identifier::execute(context & ctx) const {
    value v = ctx.lookup(name_value);
    if (v && !v->is_undefined()) {
        JINJA_TRACE("jinja-runtime", "Identifier '%s' found, type = %s", name.c_str(), v->type_name().c_str());
        if (ctx.usage_tracking) {
            // Marks the stored value itself, not a copy, so the mark can be read from the variable
            // after rendering.
            v->used = true;
        }
        return v;
    }
    const auto & globals = global_builtins();
    auto         it      = globals.find(name);
    if (it != globals.end()) {
        JINJA_TRACE("jinja-runtime", "Identifier '%s' found in builtins", name.c_str());
        return mk_func(name, it->second);
    }
    JINJA_TRACE("jinja-runtime", "Identifier '%s' not found, returning undefined", name.c_str());
    return mk_undefined(name);
}

value object_literal::execute(context & ctx) const {
    auto obj = std::make_shared<value_object_t>();
    // Pairs are evaluated in the order they are stored, key before value, which shows when these
    // expressions have side effects.
    for (const auto & kv : pairs) {
        value k = execute_statement(*kv.first, ctx);
        value v = execute_statement(*kv.second, ctx);
        obj->insert(k, v);
    }
    return obj;
}

// Resolves obj[a:b:c], obj[key], obj.0 and obj.name. Slices go straight to the "slice" built-in;
// the other forms first produce a key, which is then looked up according to the kind of the
// object. A failed lookup mostly yields undefined rather than an error, while a key of an
// unsuitable type throws.
value member_expression::execute(context & ctx) const {
    value obj = execute_statement(*object, ctx);

    if (computed) {
        if (auto * sl = dynamic_cast<const slice_expression *>(property.get())) {
            int64_t length = 0;
            if (obj->is_array_like()) {
                length = (int64_t) obj->as_array().size();
            } else if (obj->kind == KIND_STRING) {
                length = (int64_t) string_parts_length(static_cast<const value_string_t &>(*obj).parts);
            }
            // The step is evaluated before the bounds because its sign picks their defaults. On
            // five items, [::-1] passes start 4, stop -1 and step -1, and [:] passes 0, 5 and 1.
            value      step     = sl->step_expr ? execute_statement(*sl->step_expr, ctx) : mk_int(1);
            const bool backward = step->as_int() < 0;
            value start = sl->start_expr ? execute_statement(*sl->start_expr, ctx) : mk_int(backward ? length - 1 : 0);
            value stop  = sl->stop_expr ? execute_statement(*sl->stop_expr, ctx) : mk_int(backward ? -1 : length);
            value f     = builtin_or_undefined(ctx, "slice", obj, false);
            func_args fa;
            fa.ctx  = &ctx;
            fa.args = { start, stop, step };
            return f->invoke(fa);
        }
    }

    value key;
    if (computed) {
        key = execute_statement(*property, ctx);
    } else if (dynamic_cast<const integer_literal *>(property.get())) {
        key = execute_statement(*property, ctx);
        if (key->as_int() < 0) {
            throw std::runtime_error("Static member property cannot be negative");
        }
    } else if (auto * id = dynamic_cast<const identifier *>(property.get())) {
        // The cached key belongs to the syntax tree and is shared between evaluations. With usage
        // tracking on, the end of this method sets a flag on the key, so it works on a copy to
        // leave the cached one untouched.
        key = ctx.usage_tracking ? value_copy(cached_key) : cached_key;
        JINJA_TRACE("jinja-runtime", "Member expression, object type %s, static property '%s'",
                    obj->type_name().c_str(), id->name.c_str());
        // With dot access a matching built-in wins over a stored entry. With obj["items"] the
        // order is reversed: the entry is tried first and the built-in is the fallback, so a
        // template can reach an entry that shares its name with a built-in.
        if (value f = try_builtin(ctx, id->name, obj)) {
            return f;
        }
    } else {
        throw std::runtime_error("Static member property must be an identifier");
    }

    // This has to come before the hashability check so that an undefined key gives an undefined
    // result whatever is_hashable says about it.
    if (key->is_undefined()) {
        JINJA_TRACE("jinja-runtime", "Member expression property is undefined, returning undefined");
        return mk_undefined("object_property");
    }
    if (!key->is_hashable()) {
        throw std::runtime_error("Type: " + key->type_name() + " is not allowed as object key");
    }

    value result;
    switch (obj->kind) {
        case KIND_UNDEFINED:
            // Returning undefined instead of throwing lets a chain such as a.b.c run through when
            // a is missing.
            JINJA_TRACE("jinja-runtime", "Accessing property on undefined object, returning undefined");
            return mk_undefined("object_property");
        case KIND_OBJECT:
            {
                value v = obj->get(key);
                if (!v || v->is_undefined()) {
                    result = builtin_or_undefined(ctx, string_parts_text(key->as_string()), obj, true);
                } else {
                    result = v;
                }
            }
            break;
        case KIND_ARRAY:
        case KIND_TUPLE:
        case KIND_STRING:
            // A bool key counts as an index, through as_int, so items[true] reads the element at
            // 1.
            if (key->kind == KIND_INT || key->kind == KIND_BOOL) {
                const int64_t i = key->as_int();
                if (obj->kind == KIND_STRING) {
                    const auto & parts = static_cast<const value_string_t &>(*obj).parts;
                    if (i >= 0) {
                        const auto ch = string_parts_char_at(parts, (size_t) i);
                        if (ch.second) {
                            result = mk_string(std::string(1, ch.first));
                        }
                    }
                } else {
                    const auto &  items = obj->as_array();
                    const int64_t n     = (int64_t) items.size();
                    if (i >= 0 && i < n) {
                        result = items[(size_t) i];
                    } else if (i < 0 && i >= -n) {
                        result = items[(size_t) (n + i)];
                    }
                }
                JINJA_TRACE("jinja-runtime", "Accessing %s index %d", obj->type_name().c_str(), (int) i);
            } else if (key->kind == KIND_STRING) {
                const std::string name = string_parts_text(key->as_string());
                JINJA_TRACE("jinja-runtime", "Accessing %s built-in '%s'", obj->kind == KIND_STRING ? "string" : "array",
                            name.c_str());
                result = builtin_or_undefined(ctx, name, obj, true);
            }
            break;
        default:
            if (key->kind != KIND_STRING) {
                throw std::runtime_error("Cannot access property with non-string: got " + key->type_name());
            }
            result = builtin_or_undefined(ctx, string_parts_text(key->as_string()), obj, true);
            break;
    }
    // Collects the lookups that found nothing, such as an index out of range, so callers get an
    // undefined value and never a null pointer.
    if (!result) {
        result = mk_undefined("object_property");
    }
    if (ctx.usage_tracking) {
        result->used = true;
        obj->used    = true;
        key->used    = true;
        const value_kind k = key->kind;
        // Records on the object how it was accessed. An integer key counts as array access unless
        // the container is an object, where any key counts as object access.
        if (obj->kind == KIND_OBJECT || k == KIND_STRING || k == KIND_FLOAT || k == KIND_ARRAY || k == KIND_TUPLE ||
            k == KIND_NONE) {
            obj->ops.insert("object_access");
        } else if (k == KIND_INT || k == KIND_BOOL) {
            obj->ops.insert("array_access");
        }
    }
    return result;
}

// Accepts a bare name, as in x | trim, or a call with arguments, as in x | join(","). The input is
// not placed in fa; filter_dispatch receives it separately from the explicit arguments. The callee
// has to be a plain identifier, so a member expression is refused.
value apply_filter(context & ctx, const expression & filter, const value & input) {
    func_args fa;
    fa.ctx = &ctx;
    std::string name;
    if (auto * id = dynamic_cast<const identifier *>(&filter)) {
        name = id->name;
        JINJA_TRACE("jinja-runtime", "Applying filter '%s' to %s", name.c_str(), input->type_name().c_str());
    } else if (auto * call = dynamic_cast<const call_expression *>(&filter)) {
        auto * callee = dynamic_cast<const identifier *>(call->callee.get());
        if (!callee) {
            throw std::runtime_error("Filter callee must be an identifier");
        }
        name = callee->name;
        JINJA_TRACE("jinja-runtime", "Applying filter '%s' with arguments to %s", name.c_str(),
                    input->type_name().c_str());
        evaluate_arguments(ctx, call->args, fa);
    } else {
        throw std::runtime_error("Invalid filter expression");
    }
    return filter_dispatch(ctx, name, input, fa);
}

value filter_expression::execute(context & ctx) const {
    value input = execute_statement(*operand, ctx);
    return apply_filter(ctx, *filter, input);
}

// Runs "x is name" by calling the global built-in "test_is_name", so "x is defined" looks up
// "test_is_defined". User variables are not consulted, and an unknown name throws.
value test_expression::execute(context & ctx) const {
    value     input = execute_statement(*operand, ctx);
    func_args fa;
    fa.ctx = &ctx;
    // The tested value must be the first argument, so it is pushed before evaluate_arguments adds
    // the rest: "x is divisibleby(3)" calls the test with x and then 3.
    fa.args.push_back(input);
    std::string name;
    if (auto * id = dynamic_cast<const identifier *>(test.get())) {
        name = id->name;
    } else if (auto * call = dynamic_cast<const call_expression *>(test.get())) {
        auto * callee = dynamic_cast<const identifier *>(call->callee.get());
        if (!callee) {
            throw std::runtime_error("Test callee must be an identifier");
        }
        name = callee->name;
        JINJA_TRACE("jinja-runtime", "Applying test '%s' with arguments to %s", name.c_str(),
                    input->type_name().c_str());
        evaluate_arguments(ctx, call->args, fa);
    } else {
        throw std::runtime_error("Invalid test expression");
    }
    const std::string fn_name = "test_is_" + name;
    const auto &      globals = global_builtins();
    auto              it      = globals.find(fn_name);
    if (it == globals.end()) {
        throw std::runtime_error("Unknown test '" + name + "'");
    }
    JINJA_TRACE("jinja-runtime", "Test expression %s '%s' %s (using function '%s')", operand->type_name().c_str(),
                name.c_str(), negate ? "(negate)" : "", fn_name.c_str());
    // Recorded before the test runs, so the usage is noted even if the test throws.
    if (ctx.usage_tracking) {
        input->used = true;
        input->ops.insert(fn_name);
    }
    value res = it->second(fa);
    // Without "not" the test's own return value is passed through as it is; only the negated form
    // converts it to a bool.
    if (!negate) {
        return res;
    }
    return mk_bool(!res->as_bool());
}

} // namespace jinja
