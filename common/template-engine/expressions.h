// Operator, filter and argument evaluation shared by the expression and statement nodes.
#pragma once

#include "ast.h"
#include "value.h"

#include <memory>
#include <string>

namespace jinja {

struct context;

// Applies a binary operator (not "and"/"or") to two evaluated operands.
value apply_binary_op(context & ctx, const std::string & op, const value & left, const value & right);
// Applies a filter node (identifier or call) to an evaluated input.
value apply_filter(context & ctx, const expression & filter, const value & input);

// Evaluates call arguments (positional, keyword, * and ** spreads) into args.args.
void  evaluate_arguments(context & ctx, const expressions & exprs, func_args & args);
// Binds macro/caller parameters into `target`; defaults are evaluated in the caller's context.
void  bind_parameters(const std::string & func_name, const expressions & params, const func_args & args,
                      context & target);
// A parentless copy of every binding visible from `ctx` (inner scopes win).
std::shared_ptr<context> context_snapshot(context & ctx);

} // namespace jinja
