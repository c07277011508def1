// What a chat template can render, found by rendering small probe conversations with usage
// recording on and looking at what the template read and printed.
#pragma once

#include "ast.h"
#include "base/json.h"
#include "runtime.h"
#include "value.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jinja {

struct caps {
    bool                     supports_tools               = true;
    bool                     supports_tool_calls          = true;
    bool                     supports_system_role         = true;
    bool                     supports_parallel_tool_calls = true;
    bool                     supports_preserve_reasoning  = false;
    bool                     supports_reasoning_effort    = false;
    std::vector<std::string> reasoning_effort_levels;
    std::vector<std::string> reasoning_effort_rejected;
    bool                     supports_string_content      = true;
    bool                     supports_typed_content       = false;
    bool                     supports_object_arguments    = false;

    // The nine flags by name (the two lists are not included).
    std::map<std::string, bool> to_map() const;
    // "Caps(\n" + "  <name>=<true|false>\n" per flag in key order + ")"
    std::string                 to_string() const;
};

using caps_json_builder = std::function<common_json()>;
using caps_setup_fn     = std::function<void(context &)>;
// (context, success, resolved messages, resolved tools, output text)
using caps_analysis_fn =
    std::function<void(context &, bool, const value &, const value &, const std::string &)>;

// Work budget shared by all probe renders of one template: far below a request's limits, so a
// template that would run to those limits fails its probes quickly (capabilities off) and the
// model still loads in bounded time. Counters start at zero.
render_limits caps_probe_limits();

// Runs every probe over the template, all of them drawing on one probe budget, and returns its
// capabilities.
caps caps_detect(const program & prog);

// One probe render with usage recording on; retried once with "reasoning_content" added to the
// assistant messages when the first attempt fails. `setup` and `tools` may be empty. The render
// draws on `budget` (a fresh probe budget when null).
void caps_probe_render(const program & prog, caps_json_builder messages, caps_setup_fn setup, caps_json_builder tools,
                       caps_analysis_fn analysis, std::shared_ptr<render_limits> budget = nullptr);

// Renders a single user message with the given reasoning effort; the output when it succeeded.
std::optional<std::string> caps_render_with_effort(const program & prog, const std::string & effort,
                                                   std::shared_ptr<render_limits> budget = nullptr);

// Traces a probed value with its path (tag "jinja-caps").
void caps_trace_value(const value & v, const std::string & path);

} // namespace jinja

// Reasoning-control variables of a render context.
// "preserve_thinking" = preserve; "clear_thinking", "truncate_history_thinking", "drop_thinking" = !preserve.
void jinja_set_thinking_history_vars(jinja::context & ctx, bool preserve);
// One string value under both "reasoning_effort" and "reasoning_strength".
void jinja_set_reasoning_effort_vars(jinja::context & ctx, const std::string & effort);
