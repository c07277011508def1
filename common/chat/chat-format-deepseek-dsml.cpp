// DeepSeek V3.2, V4 and V4.1: "<think>" reasoning and tool calls in DSML, a tag markup whose
// tag names carry the token "｜DSML｜". The three generations differ in the block name, a space
// after the token (V4.1), tool-result order (V4 and later) and template variables.
#include "chat-handlers.h"
#include "chat-templates.h"
#include "base/log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// U+FF5C, "DSML", U+FF5C: 10 bytes.
const std::string DSML_TOKEN = "\xef\xbd\x9c"
                               "DSML"
                               "\xef\xbd\x9c";
// The literal is split because a hex escape swallows every hex digit after it: joined up, the "A"
// would become part of "\x9c". The angle brackets are added where the marker is used.
const std::string ASSISTANT = "\xef\xbd\x9c"
                              "Assistant"
                              "\xef\xbd\x9c";
const std::string USER = "\xef\xbd\x9c"
                         "User"
                         "\xef\xbd\x9c";

// V3.2 stands apart in how the prompt is built, V4.1 in the tag spacing, namespaces and reasoning
// effort; the handler branches on both.
enum class dsml_variant {
    v3_2,
    v4,
    v4_1
};

// Tells the generations apart by the block name in the template's text. The order matters:
// "function_calls" settles V3.2 first, then the token followed by a space and "calls>" settles
// V4.1, and whatever is left counts as V4.
dsml_variant variant_of(const std::string & source) {
    if (source.find("function_calls") != std::string::npos) {
        return dsml_variant::v3_2;
    }
    if (source.find(DSML_TOKEN + " calls>") != std::string::npos) {
        return dsml_variant::v4_1;
    }
    return dsml_variant::v4;
}

// The block markers and the closing tags are complete. The opening tags of invoke and parameter
// stop before their attributes, so the parser adds name="..." and the ">" itself.
struct dsml_markers {
    std::string block_open;
    std::string block_close;
    std::string invoke_open;
    std::string invoke_close;
    std::string param_open;
    std::string param_close;
};

// The block opens with "<｜DSML｜function_calls>" for V3.2, "<｜DSML｜tool_calls>" for V4 and "<｜DSML｜
// calls>" for V4.1. The returned list fills the struct by position, so it must keep the order of
// the fields.
dsml_markers markers_of(dsml_variant v) {
    const std::string block = v == dsml_variant::v3_2 ? "function_calls"
                              : v == dsml_variant::v4 ? "tool_calls"
                                                      : "calls";
    const std::string sep = v == dsml_variant::v4_1 ? " " : "";
    const std::string open = "<" + DSML_TOKEN + sep;
    const std::string close = "</" + DSML_TOKEN + sep;
    return {open + block + ">", close + block + ">", open + "invoke",
            close + "invoke>",  open + "parameter",  close + "parameter>"};
}

// A malformed message yields "", which matches no role; in the reordering below it therefore ends
// a run of results.
std::string role_of(const common_json & msg) {
    if (msg.is_object() && msg.contains("role") && msg.at("role").is_string()) {
        return msg.at("role").get<std::string>();
    }
    return "";
}

// A missing key, a value that is not a string and an empty string all look the same to the caller.
std::string string_member(const common_json & obj, const char * key) {
    if (obj.is_object() && obj.contains(key) && obj.at(key).is_string()) {
        return obj.at(key).get<std::string>();
    }
    return "";
}

// V4.1 reads the tools of a request without any from its system messages.
common_json parser_tools(const common_chat_render_params & params, dsml_variant v) {
    common_json tools = params.tools;
    // Tools given with the request win: system messages are searched only for V4.1 and only when
    // the request brings none.
    if (v != dsml_variant::v4_1 || (tools.is_array() && !tools.empty()) || !params.messages.is_array() ||
        params.messages.empty()) {
        return tools;
    }
    // A null or other non-array value is replaced so that the tools found can be appended.
    if (!tools.is_array()) {
        tools = common_json::array();
    }
    for (const auto & m : params.messages) {
        // A role of "system" also proves that the message is an object, so its members can be
        // looked up.
        if (role_of(m) == "system" && m.contains("tools") && m.at("tools").is_array()) {
            for (const auto & t : m.at("tools")) {
                tools.push_back(common_json(t));
            }
        }
    }
    return tools;
}

// The tool's name, qualified by its namespace for V4.1.
std::string tool_name(const common_json & tool, dsml_variant v) {
    const common_json & function = tool.at("function");
    std::string name = function.at("name").get<std::string>();
    // A name that already holds "::" counts as qualified and is not prefixed again.
    if (v != dsml_variant::v4_1 || name.find("::") != std::string::npos) {
        return name;
    }
    common_json ns;
    // The namespace beside the function comes before one inside it; a null there falls through to
    // the inner one.
    if (tool.contains("namespace") && !tool.at("namespace").is_null()) {
        ns = tool.at("namespace");
    } else if (function.contains("namespace")) {
        ns = function.at("namespace");
    }
    if (ns.is_null()) {
        return name;
    }
    // The namespace may be an object with a name or a plain string: either {"name": "web"} or
    // "web" turns "search" into "web::search".
    const std::string prefix = ns.is_object() ? ns.at("name").get<std::string>() : ns.get<std::string>();
    return prefix + "::" + name;
}

}   // namespace

// Puts the results in each run of user and tool messages into the order of the calls they answer.
// It works on a copy and rewrites only the positions that held tool messages, so user messages
// between them stay where they are.
common_json common_chat_deepseek_reorder_tool_results(const common_chat_render_params & params) {
    common_json msgs = params.messages;
    if (!msgs.is_array()) {
        return msgs;
    }
    // Maps a call id to its position in the latest assistant message with calls. It is kept until
    // the next such message replaces it.
    std::map<std::string, size_t> order;
    size_t i = 0;
    while (i < msgs.size()) {
        const std::string role = role_of(msgs[i]);
        if (role == "assistant" && msgs[i].contains("tool_calls") && msgs[i].at("tool_calls").is_array() &&
            !msgs[i].at("tool_calls").empty()) {
            order.clear();
            const auto & calls = msgs[i].at("tool_calls");
            for (size_t k = 0; k < calls.size(); ++k) {
                const std::string id = string_member(calls[k], "id");
                // Calls without an id are left out; if an id occurs twice, the later position
                // stands.
                if (!id.empty()) {
                    order[id] = k;
                }
            }
            ++i;
            continue;
        }
        if (role != "user" && role != "tool") {
            ++i;
            continue;
        }
        // Collects the positions of the tool messages in the run starting at i; the first message
        // that is neither user nor tool ends it.
        std::vector<size_t> slots;
        size_t j = i;
        for (; j < msgs.size(); ++j) {
            const std::string r = role_of(msgs[j]);
            if (r == "tool") {
                slots.push_back(j);
            } else if (r != "user") {
                break;
            }
        }
        // A single result, or calls without ids, leave nothing to sort.
        if (slots.size() >= 2 && !order.empty()) {
            std::vector<common_json> results;
            for (const size_t s : slots) {
                results.push_back(msgs[s]);
            }
            // A result with an unknown id gets key 0 and so sorts level with the first call; the
            // stable sort keeps such ties in their original order.
            auto key = [&](const common_json & m) {
                const auto it = order.find(string_member(m, "tool_call_id"));
                return it == order.end() ? (size_t) 0 : it->second;
            };
            std::stable_sort(results.begin(), results.end(),
                             [&](const common_json & a, const common_json & b) { return key(a) < key(b); });
            // With calls a, b and messages 3 = result b, 4 = user, 5 = result a, the slots are 3
            // and 5: result a moves to 3, result b to 5, and the user message stays at 4.
            for (size_t k = 0; k < slots.size(); ++k) {
                msgs[slots[k]] = results[k];
            }
        }
        // Message i itself belongs to the run, so j is past i and the loop advances. Message j is
        // looked at next, since it may bring new calls.
        i = j;
    }
    return msgs;
}

// The bars are U+FF5C.
bool common_chat_template_is_deepseek_v3_2(const std::string & source) {
    // Two forms qualify: a template that mentions dsml_token, DSML and one of the two older block
    // names, or one that spells out the V4.1 block tag.
    return (common_chat_source_has(source, "dsml_token") && common_chat_source_has(source, "DSML") &&
            (common_chat_source_has(source, "function_calls") || common_chat_source_has(source, "tool_calls"))) ||
           common_chat_source_has(source, "\xef\xbd\x9c"
                                          "DSML"
                                          "\xef\xbd\x9c"
                                          " calls>");
}

// Settles the generation first, since the markers, the messages, the tools and the extra template
// variables all depend on it. The prompt is then rendered, and one parser is built that also
// yields the grammar.
common_chat_params common_chat_params_init_deepseek_v3_2(const common_chat_template & tmpl,
                                                         const common_chat_render_params & params) {
    const dsml_variant v = variant_of(tmpl.source);
    const bool v4_or_later = v != dsml_variant::v3_2;
    const dsml_markers mk = markers_of(v);

    common_json messages;
    if (v4_or_later) {
        messages = common_chat_deepseek_reorder_tool_results(params);
    }
    // The flags below come from this list rather than from params.tools, because V4.1 may have
    // found its tools in the system messages.
    const common_json tools = parser_tools(params, v);
    const bool has_tools = tools.is_array() && !tools.empty();
    const bool tools_enabled = has_tools && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
    const bool has_schema = params.json_schema.is_object();
    const bool extract_reasoning = params.reasoning_format != COMMON_REASONING_FORMAT_NONE;
    const bool required = params.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    const bool needs_grammar = has_schema || (has_tools && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE);

    common_json extra;
    bool has_extra = false;
    // From V4 on the template is handed the schema itself, as response_format.
    if (v4_or_later && has_schema) {
        extra = common_json::object();
        extra["response_format"] = params.json_schema;
        has_extra = true;
    }
    if (v == dsml_variant::v4_1) {
        const std::string effort = string_member(params.extra_context, "reasoning_effort");
        // Three values are translated: "minimal" becomes "low", "xhigh" becomes "max", and
        // "medium" becomes null, which leaves the choice to the template. Other values are not
        // overridden here.
        if (effort == "minimal" || effort == "xhigh" || effort == "medium") {
            common_json mapped;
            if (effort == "minimal") {
                mapped = "low";
            } else if (effort == "xhigh") {
                mapped = "max";
            }
            LOG_DBG("%s: DeepSeek V4.1 reasoning_effort '%s' -> %s\n", "common_chat_params_init_deepseek_v3_2",
                    effort.c_str(), mapped.is_null() ? "unset (template default)" : mapped.get<std::string>().c_str());
            if (!has_extra) {
                extra = common_json::object();
                has_extra = true;
            }
            extra["reasoning_effort"] = mapped;
        }
    }

    // The null pointers mean no override: V3.2 keeps its messages in the given order, and extra
    // variables are passed only if one was set above.
    common_chat_params out = common_chat_handler_prompt(
        tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, v4_or_later ? &messages : nullptr, has_extra ? &extra : nullptr);
    out.role_markers = {{2, "<" + ASSISTANT + ">", {}}, {3, "<" + USER + ">", {}}};
    // The call block also ends the thinking, as the model may start a call without writing
    // "</think>".
    common_chat_set_thinking(out, "<think>", {"</think>", mk.block_open});
    out.preserved_tokens = {DSML_TOKEN, "<think>", "</think>"};

    const std::string assistant_open = "<" + ASSISTANT + ">";
    if (!v4_or_later || !params.continue_message.reasoning_content.empty()) {
        common_chat_continue_final_message(out, params, assistant_open, "<think>", "</think>", true);
    } else {
        // a later generation without stored reasoning continues after a closed, empty one
        common_chat_continue_final_message(out, params, assistant_open + "</think>", "", "", false);
    }

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        const common_peg_parser a = b.literal(assistant_open);
        // Starts as an empty choice, to which each tool adds one alternative.
        common_peg_parser calls = b.choice();
        if (tools_enabled) {
            common_chat_foreach_function(tools, [&](size_t i, const common_json & tool) {
                const std::string name = tool_name(tool, v);
                std::vector<common_peg_parser> req;
                std::vector<common_peg_parser> opt;
                common_chat_foreach_parameter(
                    tool.at("function"), [&](size_t j, const common_chat_schema_property & prop,
                                             const std::shared_ptr<const common_chat_schema_document> & doc) {
                        const std::string rule = "tool-" + std::to_string(i) + "-arg-" + std::to_string(j);
                        // The string attribute tells how the value is written. A parameter that
                        // accepts a string is marked "true" and read raw up to the closing tag,
                        // without quotes; others are marked "false" and read as JSON under their
                        // schema.
                        const bool as_string = common_chat_schema_accepts_string(*prop.schema);
                        const common_peg_parser open =
                            b.tool_arg_open(mk.param_open + " name=\"" + b.tool_arg_name(b.literal(prop.name)) +
                                            "\" string=\"" + (as_string ? "true" : "false") + "\">");
                        const common_peg_parser value =
                            as_string
                                ? b.tool_arg_string_value(b.until(mk.param_close))
                                : b.tool_arg_value(b.schema(b.json_value(), rule + "-schema", doc, prop.schema.get()));
                        (prop.required ? req : opt)
                            .push_back(
                                b.rule(rule, b.tool_arg(open + value + b.tool_arg_close(b.literal(mk.param_close)))));
                    });
                common_peg_parser args = b.eps();
                // Required parameters must all appear, in the order they were visited, with
                // optional space between them.
                for (size_t k = 0; k < req.size(); ++k) {
                    args = k == 0 ? req[k] : args + b.space() + req[k];
                }
                if (!opt.empty()) {
                    // Optional parameters follow the required ones in any order and number, so
                    // none of them can come before a required one.
                    args = args + b.zero_or_more(b.space() + b.choice(opt));
                }
                calls |=
                    b.rule("tool-" + std::to_string(i),
                           b.tool(b.tool_open(mk.invoke_open + " name=\"" + b.tool_name(b.literal(name)) + "\">\n") +
                                  args + b.space() + b.tool_close(b.literal(mk.invoke_close))));
            });
        }
        common_peg_parser body = calls;
        // Without parallel calls the block holds exactly one call.
        if (params.parallel_tool_calls) {
            body = body + b.zero_or_more(b.space() + calls);
        }
        const common_peg_parser tc_required =
            b.rule("tool-call", mk.block_open + b.space() + body + b.space() + mk.block_close, true);
        const common_peg_parser tc = required ? tc_required : b.optional(tc_required);

        // r is what may stand before the content; rt is a whole reply whose reasoning runs
        // straight into a call.
        common_peg_parser r = b.eps();
        common_peg_parser rt;
        const bool both = extract_reasoning && params.enable_thinking;
        // With thinking off, nothing is reported as reasoning: V4 and later may leave a lone
        // "</think>", while V3.2 may write a whole block, which is read and dropped.
        if (extract_reasoning && !params.enable_thinking) {
            r = v4_or_later ? b.optional(b.literal("</think>"))
                            : b.optional("<think>" + b.until("</think>") + "</think>");
        } else if (both) {
            const common_peg_parser block = "<think>" + b.reasoning(b.until("</think>")) + "</think>";
            // V4.1 may also close the thinking without having opened it in the reply.
            r = b.optional(v == dsml_variant::v4_1 ? b.choice({block, b.literal("</think>")}) : block);
            // Reads reasoning that meets the call block with no "</think>" between. If it stops at
            // "</think>" instead, the required block fails to match and the other alternative
            // takes over.
            rt = "<think>" + b.reasoning(b.until({"\n\n" + mk.block_open, mk.block_open, "</think>"})) + b.space() +
                 tc_required;
        }
        // a required reply writes no content before its call block
        const common_peg_parser ct = required
                                         ? b.space()
                                         : b.negate(b.literal("<think>")) +
                                               b.content(b.until({"\n\n" + mk.block_open, mk.block_open})) + b.space();

        // A schema takes precedence over tools: the reply is then one fenced JSON value, and no
        // call block is read.
        if (has_schema) {
            return a + r +
                   b.rule("response-format", "```json" + b.space() +
                                                 b.content(b.schema_from_json(b.json_value(), "response-format-schema",
                                                                              params.json_schema)) +
                                                 b.space() + "```") +
                   b.end();
        }
        if (!tools_enabled) {
            return a + r + b.content(b.until()) + b.end();
        }
        if (both) {
            // rt comes first; a reply with closed reasoning, or with none, falls through to the
            // ordinary sequence.
            return a + b.choice({rt, r + ct + tc}) + b.end();
        }
        return a + r + ct + tc + b.end();
    });

    if (needs_grammar) {
        // Only an optional call can wait for its trigger, the opening tag of the block. A schema
        // or a required call constrains the reply from its start.
        out.grammar_lazy = has_tools && !has_schema && !required;
        out.grammar = common_chat_parser_grammar(out.parser, out.grammar_lazy);
        out.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_WORD, mk.block_open, -1});
    }
    return out;
}
