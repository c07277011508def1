/*
 * Supplies the steps from which a chat-format handler assembles its result. A handler derives
 * flags from the request, has the prompt rendered into a common_chat_params, lets a continuation
 * replace the generation prompt and extend the prompt, and then builds a parser and a grammar. The
 * order matters wherever a parser matches the generation prompt, since a continuation changes it.
 * Nothing is kept between calls; state travels in the params record and in the parser builder.
 */
#include "chat-handlers.h"

#include "chat-apply.h"
#include "grammar/json-schema-to-grammar.h"
#include "base/log.h"

#include <map>
#include <utility>

common_chat_handler_flags common_chat_handler_flags_of(const common_chat_render_params & params,
                                                       bool empty_schema_counts) {
    common_chat_handler_flags f;
    f.has_tools = params.tools.is_array() && !params.tools.empty();
    f.has_schema = params.json_schema.is_object() && (empty_schema_counts || !params.json_schema.empty());
    f.extract_reasoning = params.reasoning_format != COMMON_REASONING_FORMAT_NONE;
    f.needs_grammar = f.has_schema || (f.has_tools && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE);
    f.tools_enabled = f.has_tools && params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
    // Looks at tool_choice alone, so the flag can be set while has_tools and tools_enabled are
    // false.
    f.tool_required = params.tool_choice == COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    return f;
}

common_chat_params common_chat_handler_prompt(const common_chat_template & tmpl,
                                              const common_chat_render_params & params, common_chat_format format,
                                              const common_json * messages, const common_json * extra_context) {
    common_chat_params out;
    out.prompt = common_chat_template_render(tmpl, params, messages, nullptr, extra_context);
    out.generation_prompt = common_chat_template_generation_prompt(tmpl, params, messages, nullptr, extra_context);
    out.format = format;
    return out;
}

void common_chat_set_thinking(common_chat_params & out, const std::string & start_tag,
                              std::vector<std::string> end_tags) {
    out.supports_thinking = true;
    out.thinking_start_tag = start_tag;
    out.thinking_end_tags = std::move(end_tags);
}

bool common_chat_continues_final(const common_chat_render_params & params) {
    return params.continue_final != COMMON_CHAT_CONTINUE_FINAL_NONE &&
           common_chat_message_has_any(params.continue_message);
}

// The role does not count: a message with a role and nothing else is empty and starts no
// continuation. Reasoning alone is enough.
bool common_chat_message_has_any(const common_chat_message & msg) {
    return !msg.content.empty() || !msg.content_parts.empty() || !msg.tool_calls.empty() ||
           !msg.reasoning_content.empty() || !msg.tool_name.empty() || !msg.tool_call_id.empty();
}

void common_chat_continue_final_message(common_chat_params & out, const common_chat_render_params & params,
                                        const std::string & assistant_open, const std::string & reasoning_open,
                                        const std::string & reasoning_close, bool write_reasoning) {
    if (!common_chat_continues_final(params)) {
        return;
    }
    const common_chat_message & msg = params.continue_message;
    std::string gen = assistant_open;
    if (write_reasoning) {
        gen += reasoning_open + msg.reasoning_content;
    }
    // With reasoning R and text C, continuing the content gives opening, reasoning opening, R,
    // reasoning closing, C. Continuing the reasoning stops after R, so the reasoning block stays
    // open for the model to go on with.
    if (params.continue_final == COMMON_CHAT_CONTINUE_FINAL_CONTENT) {
        if (write_reasoning) {
            gen += reasoning_close;
        }
        gen += common_chat_msg_text(msg, "\n\n");
    }
    // The same string replaces the generation prompt and ends the prompt, so a parser that reads
    // the generation prompt ahead of the reply sees what the model saw.
    out.generation_prompt = gen;
    out.prompt.append(gen, false);
}

void common_chat_continue_final_text(common_chat_params & out, const common_chat_render_params & params,
                                     const std::string & opening) {
    if (!common_chat_continues_final(params)) {
        return;
    }
    out.generation_prompt = opening + common_chat_msg_text(params.continue_message, "\n\n");
    out.prompt.append(out.generation_prompt, false);
}

common_peg_parser common_chat_repeat_covering(common_chat_peg_builder & b, const std::string & prefix,
                                              const std::vector<common_peg_parser> & items,
                                              const std::vector<bool> & required) {
    // rank[i]: the item's place among the required ones, -1 for an optional item
    std::vector<int> rank(items.size(), -1);
    std::vector<size_t> req;
    // An item beyond the end of `required` keeps rank -1 and counts as optional.
    for (size_t i = 0; i < items.size() && i < required.size(); ++i) {
        if (required[i]) {
            rank[i] = (int) req.size();
            req.push_back(i);
        }
    }
    // any number of the items that are not still missing
    const auto others = [&](const std::function<bool(int)> & missing) {
        std::vector<common_peg_parser> alts;
        for (size_t i = 0; i < items.size(); ++i) {
            // A required item that is still missing is kept out of the repetition. A PEG
            // repetition gives nothing back, so it would swallow the item's first occurrence and
            // leave the step that demands it without a match.
            if (rank[i] < 0 || !missing(rank[i])) {
                alts.push_back(items[i]);
            }
        }
        return alts.empty() ? b.eps() : b.zero_or_more(b.choice(alts));
    };
    if (req.empty()) {
        return others([](int) { return false; });
    }
    // Tracking sets takes up to 2^n rules, 64 for six items, and doubles with each further one.
    // Beyond six, a chain in list order needs one step per item; before step j only optional items
    // and required ones already passed may repeat.
    if (req.size() > 6) {
        common_peg_parser p = b.eps();
        for (size_t j = 0; j < req.size(); ++j) {
            p += others([j](int r) { return (size_t) r >= j; }) + items[req[j]];
        }
        return p + others([](int) { return false; });
    }
    // R(m): the items outside bit set m any number of times, then one of m and R of the rest
    std::map<uint32_t, common_peg_parser> made;
    std::function<common_peg_parser(uint32_t)> rest = [&](uint32_t m) -> common_peg_parser {
        // Different orders lead to the same set: with three items, 7 to 6 to 4 and 7 to 5 to 4
        // both end at 4. The map lets them share one rule instead of defining it twice.
        const auto it = made.find(m);
        if (it != made.end()) {
            return it->second;
        }
        common_peg_parser body = others([m](int r) { return ((m >> r) & 1u) != 0; });
        if (m != 0) {
            common_peg_parser c = b.choice();
            for (size_t k = 0; k < req.size(); ++k) {
                if (m & (1u << k)) {
                    c |= items[req[k]] + rest(m & ~(1u << k));
                }
            }
            body = body + c;
        }
        const common_peg_parser r = b.rule(prefix + "-" + std::to_string(m), body);
        made[m] = r;
        return r;
    };
    // Starts with every required bit set, for example 7 for three items. Each matched item clears
    // its bit until set 0, which admits repeats only.
    return rest((1u << req.size()) - 1);
}

common_peg_parser common_chat_content_before_calls(common_chat_peg_builder & b, const common_chat_handler_flags & flags,
                                                   const common_peg_parser & before) {
    return flags.tool_required ? b.eps() : b.content(before);
}

common_peg_arena common_chat_build_parser(const common_chat_parser_callback & callback) {
    common_chat_peg_builder b;
    b.set_root(callback(b));
    return b.build();
}

std::string common_chat_parser_grammar(const common_peg_arena & parser, bool lazy) {
    return common_build_grammar([&](const common_grammar_builder & gb) { parser.build_grammar(gb, lazy); });
}

void common_chat_foreach_function(const common_json & tools,
                                  const std::function<void(size_t, const common_json &)> & fn) {
    if (!tools.is_array()) {
        return;
    }
    for (size_t i = 0; i < tools.size(); ++i) {
        const auto & tool = tools[i];
        const bool is_function =
            tool.is_object() && tool.contains("type") && tool.at("type") == "function" && tool.contains("function");
        if (!is_function) {
            LOG_INF("Skipping tool without function: %s", tool.dump(2).c_str());
            continue;
        }
        // The index is the place in the whole array. Skipped elements leave gaps, so names made
        // from it still point at the right tool.
        fn(i, common_json(tool));
    }
}

void common_chat_foreach_parameter(
    const common_json & function,
    const std::function<void(size_t, const common_chat_schema_property &,
                             const std::shared_ptr<const common_chat_schema_document> &)> & fn) {
    const common_json params = common_chat_tool_params_json(function);
    // The properties handed to fn live inside this document. Passing the shared pointer along lets
    // a callback that keeps a property keep its owner alive as well.
    auto doc = std::make_shared<const common_chat_schema_document>(common_chat_schema_document_parse(params));
    if (!doc->root || doc->root->kind() != common_chat_schema_kind::SCHEMA_OBJECT) {
        return;
    }
    const auto & obj = doc->root->as<common_chat_schema_object>();
    for (size_t i = 0; i < obj.properties.size(); ++i) {
        fn(i, obj.properties[i], doc);
    }
}
