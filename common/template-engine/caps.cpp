/*
 * Finds out what a chat template supports by rendering it against small fixed conversations and
 * inspecting the traces. Builder functions produce the messages and tools as JSON,
 * caps_probe_render turns them into a tracking context and runs the program, and an analysis
 * callback then reads the used flags and recorded operations on the input values, or searches the
 * output text. caps_detect chains these probes in a fixed order, since later ones depend on flags
 * set by earlier ones, and all of them draw on one shared budget. The two functions at the end set
 * the reasoning variables that some probes rely on.
 */
#include "caps.h"

#include "json-convert.h"
#include "source.h"

#include <exception>
#include <memory>

namespace jinja {

namespace {

const std::string & content_marker() {
    static const std::string marker = "STRING_MARKER";
    return marker;
}

// Looked for verbatim in the rendered text by the reasoning probe, so it must not occur in any
// other probe message.
const char * const REASONING_PLACEHOLDER = "<REASONING_CONTENT_PLACEHOLDER>";
// Stands for an effort value that templates do not know. Its render is the baseline that the real
// levels are compared with.
const char * const EFFORT_UNKNOWN        = "REASONING_EFFORT_UNKNOWN";
const char * const EFFORT_PROBE          = "low";

// The order matters: when several levels render the same text, caps_detect keeps the one that
// comes last here.
const std::vector<std::string> & effort_levels() {
    static const std::vector<std::string> levels = { "none", "minimal", "low", "medium", "high", "xhigh", "max" };
    return levels;
}

// The content may be a plain string or an array of typed parts, since both convert to the JSON
// type.
common_json message(const std::string & role, const common_json & content) {
    common_json m = common_json::object();
    m["role"]     = role;
    m["content"]  = content;
    return m;
}

// C1: one user message holding the content marker.
common_json conv_marker_content() {
    common_json msgs = common_json::array();
    msgs.push_back(message("user", content_marker()));
    return msgs;
}

// C1b: the same as one typed text part.
common_json conv_typed_content() {
    common_json part = common_json::object();
    part["type"]     = "text";
    part["text"]     = content_marker();
    common_json parts = common_json::array();
    parts.push_back(part);
    common_json msgs = common_json::array();
    msgs.push_back(message("user", parts));
    return msgs;
}

// C2: system prompt then a user message.
common_json conv_system() {
    common_json msgs = common_json::array();
    msgs.push_back(message("system", "System message"));
    msgs.push_back(message("user", "User message"));
    return msgs;
}

// With object_args the arguments are a JSON object that a template can index; otherwise they are
// the same data as serialized text. Comparing how the two forms fare tells which one the template
// wants.
common_json tool_call(const std::string & id, bool object_args) {
    common_json fn = common_json::object();
    fn["name"]     = "tool1";
    if (object_args) {
        common_json args = common_json::object();
        args["arg"]      = "value";
        fn["arguments"]  = args;
    } else {
        fn["arguments"] = "{\"arg\": \"value\"}";
    }
    common_json call = common_json::object();
    call["id"]       = id;
    call["type"]     = "function";
    call["function"] = fn;
    return call;
}

// C3: a tool exchange with one call (two when parallel).
common_json conv_tools(bool object_args, bool parallel) {
    common_json msgs = common_json::array();
    msgs.push_back(message("user", "User message"));
    common_json calls = common_json::array();
    calls.push_back(tool_call("call00001", object_args));
    if (parallel) {
        calls.push_back(tool_call("call00002", object_args));
    }
    // This turn sits at index 1, and the tool probes address it by that number. Inserting a
    // message before it would make them inspect the wrong one.
    common_json assistant   = message("assistant", "");
    assistant["tool_calls"] = calls;
    msgs.push_back(assistant);
    // Only the first call is answered, even when two were made; the parallel probe looks at the
    // calls and not at the responses.
    common_json tool_msg     = message("tool", "Tool response");
    tool_msg["tool_call_id"] = "call00001";
    msgs.push_back(tool_msg);
    msgs.push_back(message("assistant", "The tool response was 'tool response'"));
    msgs.push_back(message("user", "User message"));
    return msgs;
}

// C6: reasoning history.
common_json conv_reasoning() {
    common_json msgs = common_json::array();
    msgs.push_back(message("user", "User message"));
    common_json a1          = message("assistant", "Assistant message");
    // The placeholder goes into the older assistant turn, with a further assistant turn and user
    // messages after it. It shows up in the output only if the template prints reasoning from
    // earlier turns and not just from the latest one.
    a1["reasoning_content"] = REASONING_PLACEHOLDER;
    msgs.push_back(a1);
    msgs.push_back(message("user", "User message"));
    common_json a2          = message("assistant", "Assistant message");
    a2["reasoning_content"] = "Reasoning content";
    msgs.push_back(a2);
    msgs.push_back(message("user", "User message"));
    return msgs;
}

// C7: a single user message.
common_json conv_single_user() {
    common_json msgs = common_json::array();
    msgs.push_back(message("user", "User message"));
    return msgs;
}

// T: one tool with one string parameter.
common_json tools_doc() {
    common_json arg      = common_json::object();
    arg["type"]          = "string";
    arg["description"]   = "Arg description";
    common_json props    = common_json::object();
    props["arg"]         = arg;
    common_json required = common_json::array();
    required.push_back("arg");
    common_json params   = common_json::object();
    params["type"]       = "object";
    params["properties"] = props;
    params["required"]   = required;
    common_json fn       = common_json::object();
    // The function is named "tool1" while the wrapper below carries the name "tool". The probes
    // check the use of function.name, the inner one.
    fn["name"]           = "tool1";
    fn["description"]    = "Tool description";
    fn["parameters"]     = params;
    common_json tool     = common_json::object();
    tool["name"]         = "tool";
    tool["type"]         = "function";
    tool["function"]     = fn;
    common_json tools    = common_json::array();
    tools.push_back(tool);
    return tools;
}

void setup_thinking(context & ctx) {
    ctx.set("enable_thinking", mk_bool(true));
    jinja_set_thinking_history_vars(ctx, true);
}

caps_setup_fn setup_effort(const std::string & effort) {
    // The effort string is captured by value because the returned function runs after this call
    // has ended.
    return [effort](context & ctx) {
        ctx.set("enable_thinking", mk_bool(true));
        jinja_set_reasoning_effort_vars(ctx, effort);
    };
}

// A variable as a lookup resolves it, without recording usage.
value resolve(const context & ctx, const std::string & name) {
    value v = ctx.lookup(mk_string(name));
    return v ? v : mk_undefined(name);
}

// One step of a probe path: an element index or a member name.
struct path_step {
    // is_index selects which of the two other fields counts: index for an array element, key for
    // an object member.
    bool        is_index = false;
    int64_t     index    = 0;
    std::string key;
};

path_step idx(int64_t i) {
    path_step s;
    s.is_index = true;
    s.index    = i;
    return s;
}

path_step key(const std::string & k) {
    path_step s;
    s.key = k;
    return s;
}

// Walks a path from a resolved value; a missing step gives an unused undefined value. The value
// found is traced under its path.
value probe_path(const value & root, const std::string & root_name, const std::vector<path_step> & steps) {
    // Each step replaces v, and a failed step puts an undefined value in its place, so the walk
    // goes on without null checks at the call sites. If "arguments" is a string, the step to "arg"
    // finds no object and ends in an undefined value, which the callers read as not used.
    value       v    = root;
    std::string path = root_name;
    for (const auto & s : steps) {
        value next;
        if (s.is_index) {
            path += "[" + std::to_string(s.index) + "]";
            if (v && v->is_array_like()) {
                const auto & items = v->as_array();
                // Negative indexes are treated as missing and do not count from the end. The sign
                // test comes first because the index is cast to an unsigned type below.
                if (s.index >= 0 && s.index < (int64_t) items.size()) {
                    next = items[(size_t) s.index];
                }
            }
        } else {
            path += "." + s.key;
            if (v && v->kind == KIND_OBJECT) {
                next = v->get(mk_string(s.key));
            }
        }
        v = next ? next : mk_undefined(s.key);
    }
    caps_trace_value(v, path);
    return v;
}

bool used(const value & v) {
    return v && v->used;
}

// Operations are recorded by name on the value itself, such as "selectattr" or "test_is_string",
// so the string passed must match the recorded name exactly.
bool has_op(const value & v, const std::string & op) {
    return v && v->ops.count(op) > 0;
}

void announce(const char * text) {
    JINJA_TRACE("jinja-caps", ">>> Running capability check: %s\n", text);
}

} // namespace

std::map<std::string, bool> caps::to_map() const {
    return {
        { "supports_string_content", supports_string_content },
        { "supports_typed_content", supports_typed_content },
        { "supports_tools", supports_tools },
        { "supports_tool_calls", supports_tool_calls },
        { "supports_parallel_tool_calls", supports_parallel_tool_calls },
        { "supports_system_role", supports_system_role },
        { "supports_preserve_reasoning", supports_preserve_reasoning },
        { "supports_reasoning_effort", supports_reasoning_effort },
        { "supports_object_arguments", supports_object_arguments },
    };
}

std::string caps::to_string() const {
    std::string s = "Caps(\n";
    for (const auto & kv : to_map()) {
        s += "  " + kv.first + "=" + (kv.second ? "true" : "false") + "\n";
    }
    s += ")";
    return s;
}

void caps_trace_value(const value & v, const std::string & path) {
    // Leaves before the operation list is put together, so probes pay nothing for that text when
    // tracing is off.
    if (!trace_enabled || !v) {
        return;
    }
    std::string ops;
    for (const auto & op : v->ops) {
        ops += op + " ";
    }
    JINJA_TRACE("jinja-caps", "Value %s, type: %s %s, ops: %s", path.c_str(), v->type_name().c_str(),
                v->used ? "(used)" : "", ops.c_str());
}

render_limits caps_probe_limits() {
    render_limits lim;
    lim.max_range_length = 100000;
    // 1 << 20 is 1048576 bytes for strings, and 8 << 20 below is 8388608 bytes for the output.
    lim.max_string_bytes = 1 << 20;
    lim.max_array_items = 100000;
    lim.max_output_bytes = 8 << 20;
    lim.max_macro_calls = 50000;
    lim.max_loop_iters = 200000;
    return lim;
}

// Makes at most two attempts and reports only the last one, so the analysis callback is called
// once per probe even when the first render failed. A template error is caught and passed on as
// success = false, since failing is itself a finding.
void caps_probe_render(const program & prog, caps_json_builder messages_builder, caps_setup_fn setup,
                       caps_json_builder tools_builder, caps_analysis_fn analysis,
                       std::shared_ptr<render_limits> budget) {
    if (!budget) {
        budget = std::make_shared<render_limits>(caps_probe_limits());
    }
    // Built once, outside the loop, so that the reasoning fields added after a failed attempt are
    // still there for the second one.
    common_json messages = messages_builder();
    for (int attempt = 0;; ++attempt) {
        auto ctx            = std::make_unique<context>(std::string());
        // Tracking has to be on before the render, because the analysis depends on the marks left
        // while the template runs.
        ctx->usage_tracking = true;
        // A retry gets a new context but the same budget, so the work done by the failed attempt
        // still counts.
        ctx->limits = budget;

        common_json input          = common_json::object();
        input["messages"]          = messages;
        input["tools"]             = tools_builder ? tools_builder() : common_json::array();
        input["bos_token"]         = "";
        input["eos_token"]         = "";
        input["add_generation_prompt"] = true;
        global_from_json(*ctx, input, true);
        // Runs after the input has been loaded, so a setup function finds the globals in place and
        // can add to them or set them again.
        if (setup) {
            setup(*ctx);
        }
        // Both handles are fetched before the render, so the analysis examines the input values
        // even if the template assigns something else to these names.
        const value msgs  = resolve(*ctx, "messages");
        const value tools = resolve(*ctx, "tools");

        bool        success = false;
        std::string output;
        try {
            // Exceeding a limit, such as the macro call budget, also throws and so ends here as an
            // ordinary failed render. success is set only after the output has been converted to
            // text.
            runtime rt(*ctx);
            output  = string_parts_text(values_to_string(rt.execute(prog))->as_string());
            success = true;
        } catch (const std::exception & e) {
            output.clear();
            JINJA_TRACE("jinja-caps", "Exception during execution: %s", e.what());
        }

        if (!success && attempt == 0) {
            // some templates insist on reasoning in every assistant turn: give it one try with it
            bool changed = false;
            if (messages.is_array()) {
                for (auto & m : messages) {
                    if (!m.is_object()) {
                        continue;
                    }
                    std::string role;
                    auto        it = m.find("role");
                    if (it != m.end() && it->is_string()) {
                        role = it->get<std::string>();
                    }
                    // Only assistant turns that lack the field are changed. Conversations without
                    // an assistant message, or where each one already has reasoning, leave changed
                    // false and go straight to the analysis with the failure.
                    if (role == "assistant" && !m.contains("reasoning_content")) {
                        m["reasoning_content"] = "";
                        changed                = true;
                    }
                }
            }
            if (changed) {
                continue;
            }
        }
        // Called while the context is still alive, because callbacks may resolve further variables
        // from it. After a failure the output is empty.
        analysis(*ctx, success, msgs, tools, output);
        return;
    }
}

std::optional<std::string> caps_render_with_effort(const program & prog, const std::string & effort,
                                                   std::shared_ptr<render_limits> budget) {
    // Stays empty when the render fails, which keeps a failure apart from a render that succeeded
    // with empty text.
    std::optional<std::string> result;
    caps_probe_render(
        prog, conv_single_user, setup_effort(effort), nullptr,
        [&](context &, bool success, const value &, const value &, const std::string & output) {
            if (success) {
                result = output;
            }
        },
        std::move(budget));
    return result;
}

caps caps_detect(const program & prog) {
    caps r;
    // One budget for the whole detection. What an early probe consumes is no longer there for
    // later ones, so a costly template can fail the later probes.
    const auto budget = std::make_shared<render_limits>(caps_probe_limits());

    // 1: typed content
    bool run_typed_form = false;
    announce("typed content");
    caps_probe_render(
        prog, conv_marker_content, nullptr, nullptr,
        [&](context &, bool success, const value & messages, const value &, const std::string & out) {
            const value c = probe_path(messages, "messages", {idx(0), key("content")});
            // A template that tests for a string has taken its string branch in this render, so
            // its handling of lists would go unseen. The second probe then sends the same text as
            // a list of parts.
            if (has_op(c, "test_is_string")) {
                run_typed_form = true;
            }
            const bool seen = has_op(c, "selectattr") || has_op(c, "array_access");
            if (seen) {
                r.supports_typed_content = true;
            }
            // String content is ruled out in two cases: the render failed, or the template handled
            // the content like a list and the marker text did not reach the output. A template
            // that loops over parts and prints nothing for a string falls under the second.
            if (!success) {
                r.supports_string_content = false;
            } else if (seen && out.find(content_marker()) == std::string::npos) {
                r.supports_string_content = false;
            }
        },
        budget);
    // 1b: typed content as a list of parts
    if (run_typed_form) {
        caps_probe_render(
            prog, conv_typed_content, nullptr, nullptr,
            [&](context &, bool success, const value & messages, const value &, const std::string &) {
                const value c = probe_path(messages, "messages", {idx(0), key("content")});
                // Here the render must also succeed, while the first probe accepts the recorded
                // operations even from a failed one.
                if (success && (has_op(c, "selectattr") || has_op(c, "array_access"))) {
                    r.supports_typed_content = true;
                }
            },
            budget);
    }

    // 2: system prompt
    announce("system prompt");
    caps_probe_render(
        prog, conv_system, nullptr, nullptr,
        [&](context &, bool, const value & messages, const value &, const std::string &) {
            // The success flag is ignored: content that was read before an error still counts as
            // used. Index 0 is the system message.
            if (!used(probe_path(messages, "messages", {idx(0), key("content")}))) {
                r.supports_system_role = false;
            }
        },
        budget);

    // 3: tool calls with object arguments
    announce("single tool with object arguments support");
    caps_probe_render(
        prog, [] { return conv_tools(true, false); }, nullptr, tools_doc,
        [&](context &, bool success, const value & messages, const value & tools, const std::string &) {
            // A failure proves nothing yet, since the template may just expect string arguments.
            // The flags keep their defaults, and supports_object_arguments stays false, which
            // makes the next probe run.
            if (!success) {
                return;
            }
            caps_trace_value(tools, "tools");
            if (!used(probe_path(tools, "tools", { idx(0), key("function"), key("name") }))) {
                r.supports_tools = false;
            }
            if (!used(probe_path(messages, "messages", { idx(1), key("tool_calls") }))) {
                // The arguments are examined only when the calls were read at all. Reading the
                // member "arg" is the evidence, because it is reachable only if the arguments are
                // an object.
                r.supports_tool_calls = false;
            } else if (used(probe_path(messages, "messages",
                                       { idx(1), key("tool_calls"), idx(0), key("function"), key("arguments"),
                                         key("arg") }))) {
                r.supports_object_arguments = true;
            }
        },
        budget);

    // 4: tool calls with string arguments
    if (!r.supports_object_arguments) {
        announce("single tool with string arguments support");
        caps_probe_render(
            prog, [] { return conv_tools(false, false); }, nullptr, tools_doc,
            [&](context &, bool success, const value & messages, const value & tools, const std::string &) {
                if (!success) {
                    // Neither form of arguments has worked by now, so both tool flags are switched
                    // off.
                    r.supports_tools      = false;
                    r.supports_tool_calls = false;
                    return;
                }
                if (!used(probe_path(tools, "tools", { idx(0), key("function"), key("name") }))) {
                    r.supports_tools = false;
                }
                if (!used(probe_path(messages, "messages", { idx(1), key("tool_calls") }))) {
                    r.supports_tool_calls = false;
                }
            },
            budget);
    }

    // 5: parallel tool calls
    announce("parallel tool support");
    // Uses the argument form settled above, so that a failure here points to the second call and
    // not to the shape of the arguments.
    const bool object_args = r.supports_object_arguments;
    caps_probe_render(
        prog, [object_args] { return conv_tools(object_args, true); }, nullptr, tools_doc,
        [&](context &, bool success, const value & messages, const value &, const std::string &) {
            if (!success) {
                r.supports_parallel_tool_calls = false;
                return;
            }
            // Called for its trace output only; the result is dropped.
            probe_path(messages, "messages", { idx(1), key("tool_calls") });
            // Index 1 is the second call. A template that prints just tool_calls[0] leaves its
            // function unread and loses the flag.
            if (!used(probe_path(messages, "messages", { idx(1), key("tool_calls"), idx(1), key("function") }))) {
                r.supports_parallel_tool_calls = false;
            }
        },
        budget);

    // 6: reasoning kept in the history
    announce("preserve reasoning");
    caps_probe_render(
        prog, conv_reasoning, setup_thinking, nullptr,
        [&](context &, bool, const value &, const value &, const std::string & out) {
            // Judged by the printed text and not by usage, since a template can read the reasoning
            // and still leave it out.
            if (out.find(REASONING_PLACEHOLDER) != std::string::npos) {
                r.supports_preserve_reasoning = true;
            }
        },
        budget);

    // 7: reasoning effort
    announce("reasoning effort");
    caps_probe_render(
        prog, conv_single_user, setup_effort(EFFORT_PROBE), nullptr,
        [&](context & ctx, bool, const value &, const value &, const std::string &) {
            const value effort = resolve(ctx, "reasoning_effort");
            caps_trace_value(effort, "reasoning_effort");
            // Reading the variable is enough, whether or not the render succeeded. The effort
            // levels are probed only if this is true.
            r.supports_reasoning_effort = used(effort);
        },
        budget);

    // 8: the effort levels the template tells apart
    if (r.supports_reasoning_effort) {
        announce("reasoning effort levels");
        // When this render fails there is no baseline, and the comparison with it below is skipped
        // for each level.
        const std::optional<std::string> unknown = caps_render_with_effort(prog, EFFORT_UNKNOWN, budget);
        std::vector<std::string>         distinct; // parallel to reasoning_effort_levels
        std::vector<std::string>         rejected;
        for (const auto & level : effort_levels()) {
            const std::optional<std::string> out = caps_render_with_effort(prog, level, budget);
            if (!out) {
                // A failing "none" is passed over without being listed as rejected.
                if (level != "none") {
                    rejected.push_back(level);
                }
                continue;
            }
            if (unknown && *out == *unknown) {
                continue; // not told apart from an unknown value
            }
            bool replaced = false;
            for (size_t i = 0; i < distinct.size(); ++i) {
                if (distinct[i] == *out) {
                    // Levels with identical output share one slot, and the later name wins. If
                    // "high", "xhigh" and "max" all render the same text, "high" is added first,
                    // then overwritten by "xhigh" and finally by "max", still at the position of
                    // "high". distinct needs no change, as the text is the same.
                    r.reasoning_effort_levels[i] = level;
                    replaced                     = true;
                    break;
                }
            }
            if (!replaced) {
                distinct.push_back(*out);
                r.reasoning_effort_levels.push_back(level);
            }
        }
        // Rejected levels are reported only if at least one level was told apart; otherwise that
        // list stays empty too.
        if (!r.reasoning_effort_levels.empty()) {
            r.reasoning_effort_rejected = rejected;
        }
    }

    JINJA_TRACE("jinja-caps", "%s\n", r.to_string().c_str());
    return r;
}

} // namespace jinja

// Templates use different names for this switch, some with the opposite sense, so all four must be
// set together to agree. With preserve true, the first is true and the other three are false.
void jinja_set_thinking_history_vars(jinja::context & ctx, bool preserve) {
    ctx.set("preserve_thinking", jinja::mk_bool(preserve));
    ctx.set("clear_thinking", jinja::mk_bool(!preserve));
    ctx.set("truncate_history_thinking", jinja::mk_bool(!preserve));
    ctx.set("drop_thinking", jinja::mk_bool(!preserve));
}

// Sets both names together from one value, so a template sees the same effort whichever of them it
// reads.
void jinja_set_reasoning_effort_vars(jinja::context & ctx, const std::string & effort) {
    const jinja::value v = jinja::mk_string(effort);
    ctx.set("reasoning_effort", v);
    ctx.set("reasoning_strength", v);
}
