// Execution context and render pipeline of the template engine.
//
// A render: lex + parse once (program), build a root context over the normalised text, fill
// its variables (global_from_json and friends), run runtime::execute, flatten the result with
// values_to_string.
#pragma once

#include "ast.h"
#include "value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jinja {

// Work limits of one render. Templates come with downloaded model files and run on every
// request, so a render must not be able to spin or allocate without bound.
struct render_limits {
    int64_t max_range_length  = 1000000;   // elements of one range()
    int64_t max_string_bytes  = 64 << 20;  // bytes of one string built by repetition or concatenation
    int64_t max_array_items   = 1000000;   // items of one array built by concatenation
    int64_t max_output_bytes  = 256 << 20; // bytes produced by flattening during the render
    int64_t max_macro_calls   = 1000000;   // macro and caller invocations per render
    int64_t max_loop_iters    = 10000000;  // for-loop iterations per render
    int64_t max_exec_depth    = 1024;      // nested node executions (bounds native stack use)

    int64_t output_bytes = 0;
    int64_t macro_calls  = 0;
    int64_t loop_iters   = 0;
    int64_t exec_depth   = 0;
};

// Values are shared handles, so values that hold each other (a namespace stored in one of its own
// attributes, an array appended to itself, a call block's caller kept in a namespace its snapshot
// holds) would never be freed. A cycle can only close when a render stores a handle into a
// container that already exists, so the render notes those containers; when its root context goes,
// the values that only such cycles still hold are emptied, which frees them. Values that something
// outside the cycles still reaches, such as a handle the caller kept, stay as they are.
struct cycle_collector {
    // Notes that `container` has just received `item`; items that hold no handles cannot close a cycle.
    // Every operation that stores into an existing container calls it (attribute set, append).
    void note(const value & container, const value & item);
    // Frees the noted cycles that nothing outside them reaches, then forgets every note.
    void collect();

private:
    std::vector<std::weak_ptr<value_t>> noted;
    size_t compact_at = 64;   // size at which expired and repeated notes go
};

struct context {
    std::shared_ptr<const std::string> src;           // text that node positions index into
    int64_t                            creation_time = 0; // seconds since the epoch, fixed per render
    bool                               usage_tracking = false;
    int32_t                            call_depth     = 0; // enclosing macro/caller invocations
    node_visitor                       visitor;           // children visit (tree tools only)
    context *                          parent = nullptr;  // enclosing scope, null in the root
    value                              variables;         // Object (has_builtins false) of this scope's names
    std::shared_ptr<render_limits>     limits;            // shared by every context of one render
    std::shared_ptr<cycle_collector> cycles;              // shared by every context of one render

    // Root context over the normalised template text.
    explicit context(std::string text = "");
    // Child scope of `parent` (shares src, limits and cycles, copies settings, empty variables).
    explicit context(context * parent);
    // The root context releases its variables, then frees the render's unreachable cycles.
    ~context();

    context(const context &)             = delete;
    context & operator=(const context &) = delete;

    value_object_t & vars() const { return static_cast<value_object_t &>(*variables); }
    // Binds a name in this scope (replacing a binding of the same name in this scope only).
    void set(const std::string & name, const value & val) { variables->insert(name, val); }
    // Scope lookup from here outward; null when no scope binds the name.
    value lookup(const value & name_key) const;

private:
    bool is_root = false;   // built from a text; snapshots have no parent either, but share the collector
};

// The callable of a call block's "caller" function: the block and the scope snapshot its body runs
// in. A named type, so that the cycle collector can see the snapshot's variables the function holds.
struct caller_callable {
    const call_statement * node;
    std::shared_ptr<context> snapshot;
    value operator()(const func_args & fa) const;
};

struct runtime {
    context & ctx;
    explicit runtime(context & c) : ctx(c) {}
    // Outputs of the top-level statements, unflattened.
    value execute(const program & prog);
};

// Executes one node; any failure below it that is not a loop signal, a not-implemented error or
// an already converted error becomes a rethrown_exception naming the node and its position.
value execute_statement(const statement & node, context & ctx);
// Runs a body and flattens its outputs into a new String (adjacent parts not merged).
value execute_statements(const statements & list, context & ctx);
// Appends the text parts of an output value to `target`.
void  append_value_parts(const value & v, value_string_t & target, int depth);
// Flattens an output value into one String, merging adjacent parts with the same input flag.
value values_to_string(const value & v);

// Adds flattened output to the render's byte count; fails past the render's output limit.
void  charge_output(context & ctx, const value_string_t & produced);
// Appends to an output Array, refusing immutable targets.
void  push_output(value_array_t & arr, const value & item);

} // namespace jinja
