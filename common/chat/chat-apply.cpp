/*
 * Turns a conversation into a prompt plus what is needed to parse the reply. The jinja path
 * converts messages and tools to JSON, reshapes them to what the template supports, then hands
 * them to one of three ends: a plain content parser, the template's own format handler, or a
 * parser built from the template's analysis. The legacy path passes role and text pairs to the
 * library's built-in formatter instead. Rendering keeps request text and template text in separate
 * segments, and the later edits here touch only the template's. The reshaping steps depend on
 * their order, since each works on the result of the one before.
 */
#include "chat-apply.h"

#include "chat-auto-parser.h"
#include "chat-peg-parser.h"
#include "chat-templates.h"
#include "base/common.h"
#include "grammar/json-schema-to-grammar.h"
#include "base/log.h"
#include "nabla.h"
#include "tarn.h"
#include "template-engine/caps.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

bool contains(const std::string & text, const char * needle) { return text.find(needle) != std::string::npos; }

std::string as_text(const common_json & v) { return v.get<std::string>(); }

// Shared prefix for both ways the automatic path can fail: no analysis was stored, or building the
// parser threw.
const char * const PARSER_FAILED = "Unable to generate parser for this template. Automatic parser generation failed: ";

}   // namespace

// ---- prompt segments ----

void common_chat_prompt_parts::replace_last(const std::string & needle, const std::string & replacement) {
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_input) {
            continue;
        }
        // An empty needle means append: the replacement goes to the end of the last template
        // segment, even if request text follows it.
        if (needle.empty()) {
            it->text += replacement;
            return;
        }
        if (it->text.size() < needle.size()) {
            continue;
        }
        const size_t pos = it->text.rfind(needle);
        if (pos != std::string::npos) {
            it->text.replace(pos, needle.size(), replacement);
            return;
        }
    }
}

// ---- message adjustments ----

void common_chat_developer_to_system(common_json & messages) {
    if (!messages.is_array()) {
        return;
    }
    for (auto & msg : messages) {
        if (msg.is_object() && msg.contains("role") && msg.at("role") == "developer") {
            msg["role"] = "system";
        }
    }
}

// For templates without a system role: the leading system text moves into the next message,
// whatever that message's role is. System "Be brief." followed by user "Hi" becomes user "Be
// brief.\nHi". Only the first message is looked at.
void common_chat_merge_system_message(common_json & messages) {
    if (!messages.is_array() || messages.empty()) {
        return;
    }
    const common_json & first = messages.at(0);
    if (!first.is_object() || !first.contains("role") || first.at("role") != "system") {
        return;
    }
    if (messages.size() >= 2) {
        LOG_DBG("Merging system prompt into next message\n");
        // The joined text is built as a separate string before anything is changed, because first
        // refers into the same array that is written to and then shortened.
        const std::string merged = as_text(first.at("content")) + "\n" + as_text(messages.at(1).at("content"));
        messages.at(1)["content"] = merged;
    } else {
        // With no second message there is nowhere to put the text, so it is dropped and the array
        // ends up empty.
        LOG_WRN("Removing system prompt due to template not supporting system role\n");
    }
    messages.erase(0);
}

// Gives messages that carry tool calls but no content key an empty text, so a template can read
// content on them. A key that is present is kept, even when its value is null.
void common_chat_fill_tool_call_content(common_json & messages) {
    NABLA_ASSERT(messages.is_array());
    for (auto & msg : messages) {
        if (msg.is_object() && msg.contains("tool_calls") && !msg.contains("content")) {
            msg["content"] = "";
        }
    }
}

// Replaces arguments given as JSON text by the parsed value, so the text {"x":1} becomes an object
// with the member x. Arguments that are not a string are left alone, which makes a second run
// harmless for those already turned into objects.
void common_chat_parse_tool_call_arguments(common_json & messages) {
    NABLA_ASSERT(messages.is_array());
    for (auto & msg : messages) {
        if (!msg.is_object() || !msg.contains("tool_calls") || !msg.at("tool_calls").is_array()) {
            continue;
        }
        for (auto & call : msg["tool_calls"]) {
            if (!call.is_object() || !call.contains("function")) {
                continue;
            }
            auto & fn = call["function"];
            if (!fn.is_object() || !fn.contains("arguments") || !fn.at("arguments").is_string()) {
                continue;
            }
            try {
                fn["arguments"] = common_json::parse(as_text(fn.at("arguments")));
            } catch (const common_json_error & e) {
                // Bad JSON from the request stops the whole application with a runtime_error;
                // messages handled before it have been changed by then.
                throw std::runtime_error(std::string("Failed to parse tool call arguments as JSON: ") + e.what());
            }
        }
    }
}

// Trims content, reasoning and text parts in place. Parts of other types, such as media markers,
// keep their text.
void common_chat_trim_messages(std::vector<common_chat_message> & messages) {
    for (auto & msg : messages) {
        msg.content = string_trim_space(msg.content);
        msg.reasoning_content = string_trim_space(msg.reasoning_content);
        for (auto & part : msg.content_parts) {
            if (part.type == "text") {
                part.text = string_trim_space(part.text);
            }
        }
    }
}

// Taking the time as an argument makes the result repeatable for a given time zone. For 5 March
// 2024 in the C locale it gives "Mar 05 2024" and "05 Mar 2024".
common_json common_chat_date_context(std::time_t now) {
    std::tm local = {};
    localtime_r(&now, &local);
    char datetime[64];
    char date_string[64];
    const size_t n1 = std::strftime(datetime, sizeof(datetime), "%b %d %Y", &local);
    const size_t n2 = std::strftime(date_string, sizeof(date_string), "%d %b %Y", &local);
    common_json out = common_json::object();
    // The returned length is used rather than the terminator, because strftime leaves the buffer
    // unspecified when it returns 0; the text is then empty.
    out["datetime"] = std::string(datetime, n1);
    out["date_string"] = std::string(date_string, n2);
    return out;
}

common_json common_chat_date_context() {
    return common_chat_date_context(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// ---- rendering ----

common_chat_prompt_parts common_chat_template_render(const common_chat_template & tmpl,
                                                     const common_chat_render_params & params,
                                                     const common_json * messages_override,
                                                     const common_json * tools_override,
                                                     const common_json * extra_override) {
    jinja::context ctx(tmpl.source);
    if (params.limits) {
        ctx.limits = params.limits;
    }

    common_json vars = common_json::object();
    // An override is taken as it is; only the messages from params are adapted to the template's
    // capabilities.
    vars["messages"] =
        messages_override != nullptr ? *messages_override : adapt_message_content(tmpl.caps(), params.messages);
    vars["bos_token"] = tmpl.bos_token;
    vars["eos_token"] = tmpl.eos_token;
    vars["enable_thinking"] = params.enable_thinking;
    // The variable is left out when there are no tools, so a template testing whether tools is
    // defined sees none. An override is set even when it is empty.
    if (tools_override != nullptr || !params.tools.empty()) {
        vars["tools"] = tools_override != nullptr ? *tools_override : params.tools;
    }
    // Later values replace earlier ones: the extra context can replace the variables set above,
    // and extra_override wins over both.
    for (const common_json * extra : {&params.extra_context, extra_override}) {
        if (extra != nullptr && extra->is_object()) {
            for (const auto & [key, value] : extra->items()) {
                vars[key] = value;
            }
        }
    }
    // Set after the extra context, so a true flag cannot be switched off from there. When the flag
    // is false nothing is written, and a value from the extra context stays.
    if (params.add_generation_prompt) {
        vars["add_generation_prompt"] = true;
    }
    // Looked up in the merged variables, so this must follow the loop that adds the extra context.
    // Values of another type do not trigger the helpers here or below.
    if (vars.contains("preserve_reasoning") && vars.at("preserve_reasoning").is_boolean()) {
        jinja_set_thinking_history_vars(ctx, vars.at("preserve_reasoning").get<bool>());
    }
    if (vars.contains("reasoning_effort") && vars.at("reasoning_effort").is_string()) {
        jinja_set_reasoning_effort_vars(ctx, as_text(vars.at("reasoning_effort")));
    }
    jinja::global_from_json(ctx, vars, true);
    // the special-token texts are the template's own, never request text
    ctx.set("bos_token", jinja::mk_string(tmpl.bos_token, false));
    ctx.set("eos_token", jinja::mk_string(tmpl.eos_token, false));

    jinja::runtime rt(ctx);
    const jinja::value out = jinja::values_to_string(rt.execute(tmpl.program));
    common_chat_prompt_parts prompt;
    for (const auto & part : out->as_string()) {
        // Appending joins neighbouring pieces of the same origin, so the first and last segments
        // checked below are as long as they can be.
        prompt.append(part.text, part.is_input);
    }

    auto & parts = prompt.parts;
    const std::string & bos = tmpl.bos_token;
    const std::string & eos = tmpl.eos_token;
    // Removes one leading copy of the token when the caller's add_bos is set, so it is not doubled
    // if added again later. With "<s>" as the token, "<s>[INST]" becomes "[INST]". Request text
    // that happens to start with the token is kept. A shorter segment just compares as unequal, so
    // no size test is needed.
    if (params.add_bos && !bos.empty() && !parts.empty() && !parts.front().is_input &&
        parts.front().text.compare(0, bos.size(), bos) == 0) {
        parts.front().text.erase(0, bos.size());
    }
    // Same for the end, but here the size test is needed: without it the subtraction would wrap
    // around for a segment shorter than the token.
    if (params.add_eos && !eos.empty() && !parts.empty() && !parts.back().is_input &&
        parts.back().text.size() >= eos.size() &&
        parts.back().text.compare(parts.back().text.size() - eos.size(), eos.size(), eos) == 0) {
        parts.back().text.erase(parts.back().text.size() - eos.size());
    }
    return prompt;
}

common_chat_prompt_parts common_chat_template_render(const common_chat_template & tmpl,
                                                     const common_chat_render_params & params) {
    return common_chat_template_render(tmpl, params, nullptr, nullptr, nullptr);
}

// Finds what the template adds to open a reply by rendering twice, without and with the flag, and
// returning the second text from the first difference on. If the renders are "<u>hi" and
// "<u>hi<a>", the result is "<a>". It is empty when the template ignores the flag. The comparison
// is by bytes and covers request text too, as both prompts are flattened.
std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params,
                                                   const common_json * messages_override,
                                                   const common_json * tools_override,
                                                   const common_json * extra_override) {
    common_chat_render_params p = params;
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_NONE;
    const std::string without =
        common_chat_template_render(tmpl, p, messages_override, tools_override, extra_override).str();
    p.add_generation_prompt = true;
    const std::string with =
        common_chat_template_render(tmpl, p, messages_override, tools_override, extra_override).str();
    size_t i = 0;
    while (i < without.size() && i < with.size() && without[i] == with[i]) {
        ++i;
    }
    return with.substr(i);
}

std::string common_chat_template_generation_prompt(const common_chat_template & tmpl,
                                                   const common_chat_render_params & params) {
    return common_chat_template_generation_prompt(tmpl, params, nullptr, nullptr, nullptr);
}

// ---- application ----

common_chat_params common_chat_templates_apply_jinja(const common_chat_templates * tmpls,
                                                     const common_chat_inputs & inputs) {
    NABLA_ASSERT(tmpls != nullptr);
    common_chat_render_params params;
    params.tools = common_chat_tools_to_json(inputs.tools);

    // The tool template is used only when the tools form an array and such a template was loaded;
    // otherwise the default one serves. Everything below, capabilities included, refers to the
    // template chosen here.
    const common_chat_template & tmpl = params.tools.is_array() && tmpls->template_tool_use != nullptr
                                            ? *tmpls->template_tool_use
                                            : *tmpls->template_default;
    const jinja::caps caps = tmpl.caps();

    // templates that print the tool list inline read better without padding around the texts
    std::vector<common_chat_message> trimmed;
    const bool trim = contains(tmpl.source, "You have access to the following functions in JSONSchema format");
    if (trim) {
        trimmed = inputs.messages;
        common_chat_trim_messages(trimmed);
    }
    // Binds to one of the two lists without a copy. It refers to trimmed, which therefore has to
    // live as long as it does.
    const std::vector<common_chat_message> & source_msgs = trim ? trimmed : inputs.messages;
    // The literal is split before DSML because D is a hexadecimal digit and would otherwise be
    // read as part of the escape in front of it.
    params.messages = contains(tmpl.source, "\xEF\xBD\x9C"
                                            "DSML"
                                            "\xEF\xBD\x9C calls>")
                          ? render_message_to_json_with_extras(source_msgs, caps)
                          : render_message_to_json(source_msgs, caps);

    params.tool_choice = inputs.tool_choice;
    params.reasoning_format = inputs.reasoning_format;
    params.enable_thinking = inputs.enable_thinking;
    params.grammar = inputs.grammar;
    params.add_generation_prompt = inputs.add_generation_prompt;
    params.continue_final = inputs.continue_final;
    params.add_bos = tmpls->add_bos;
    params.add_eos = tmpls->add_eos;

    // Continuing a message excludes opening a new one, so the flag is cleared. The last message is
    // taken out of the rendered list and kept apart in continue_message, in its untrimmed form
    // from the inputs.
    if (params.continue_final != COMMON_CHAT_CONTINUE_FINAL_NONE) {
        params.add_generation_prompt = false;
        if (!inputs.messages.empty()) {
            params.continue_message = inputs.messages.back();
            if (params.messages.is_array() && !params.messages.empty()) {
                params.messages.erase(params.messages.size() - 1);
            }
        }
    }
    // Automatic choice: reasoning is continued only when the message has reasoning and neither
    // content nor content parts; anything else continues the content. With no messages the value
    // stays automatic.
    if (params.continue_final == COMMON_CHAT_CONTINUE_FINAL_AUTO && !inputs.messages.empty()) {
        const common_chat_message & m = params.continue_message;
        params.continue_final = !m.reasoning_content.empty() && m.content.empty() && m.content_parts.empty()
                                    ? COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT
                                    : COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    }

    // Runs before the merge below, so a leading developer message that has become a system message
    // is merged as well.
    if (!contains(tmpl.source, "<|channel|>")) {
        common_chat_developer_to_system(params.messages);
    }
    if (!caps.supports_system_role) {
        common_chat_merge_system_message(params.messages);
    }
    if (caps.supports_tool_calls) {
        common_chat_fill_tool_call_content(params.messages);
    }
    if (caps.supports_object_arguments) {
        common_chat_parse_tool_call_arguments(params.messages);
    }

    // The date values go in first so that a request argument named datetime or date_string
    // replaces them. Each argument is JSON text, so a string value needs its own quotes, and a
    // parse error leaves this function.
    params.extra_context = common_chat_date_context();
    for (const auto & [name, text] : inputs.chat_template_kwargs) {
        params.extra_context[name] = common_json::parse(text);
    }
    if (!inputs.json_schema.empty()) {
        params.json_schema = common_json::parse(inputs.json_schema);
    }
    params.parallel_tool_calls = inputs.parallel_tool_calls;

    if (params.tools.is_array()) {
        // Tools that may be called conflict with a grammar from the caller, so the pair is
        // refused. With tool choice none the grammar is accepted.
        if (params.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE && !params.grammar.empty()) {
            throw std::runtime_error("Cannot specify grammar with tools");
        }
        if (caps.supports_tool_calls && !caps.supports_tools) {
            LOG_WRN("Template supports tool calls but does not natively describe tools. The fallback behaviour used "
                    "may produce bad results, inspect prompt w/ --verbose & consider overriding the template.\n");
        }
    }

    // This test comes before the format handler and the analysis, so forcing pure content works
    // even for a template whose analysis failed.
    if (inputs.force_pure_content) {
        LOG_WRN("Forcing pure content template, will not render reasoning or tools separately.");
        common_chat_params result;
        result.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
        result.prompt = common_chat_template_render(tmpl, params);
        result.generation_prompt = common_chat_template_generation_prompt(tmpl, params);
        common_chat_peg_builder b;
        // The root starts with the generation prompt as a literal, so the text given to this
        // parser has to begin with it.
        b.set_root(b.seq({b.literal(result.generation_prompt), b.space(), b.content(b.until())}));
        result.parser = b.build();
        return result;
    }

    // A format handler takes over completely: no role markers or thinking tags are added here, and
    // its exceptions pass through without the parser prefix.
    if (tmpl.format_handler != nullptr) {
        return tmpl.format_handler(tmpl, params);
    }

    if (tmpl.analysis == nullptr) {
        throw std::invalid_argument(std::string(PARSER_FAILED) + tmpl.analysis_error);
    }
    try {
        const char * fn = "common_chat_templates_apply_jinja";
        LOG_DBG("%s: using differential autoparser\n", fn);
        const autoparser::autoparser & analysis = *tmpl.analysis;
        common_chat_params result = autoparser::build_parser(tmpl, params, analysis);
        if (!analysis.assistant_msg_start.empty()) {
            // Roles are 2 for the assistant and 3 for the user. Only the text is known here; the
            // token list stays empty, and chat_marker_scan skips a marker until its tokens are
            // filled in.
            result.role_markers.push_back({2, analysis.assistant_msg_start, {}});
        }
        if (!analysis.user_msg_start.empty()) {
            result.role_markers.push_back({3, analysis.user_msg_start, {}});
        }
        const auto & reasoning = analysis.reasoning;
        result.supports_thinking = reasoning.reasoning_mode != autoparser::reasoning_mode_kind::NONE;
        if (result.supports_thinking) {
            result.thinking_start_tag = string_trim_space(reasoning.reasoning_start);
            const std::string end = string_trim_space(reasoning.reasoning_end);
            if (!end.empty()) {
                // An empty end tag is left out, so the list is either empty or holds one real
                // text.
                result.thinking_end_tags = {end};
            }
        }
        LOG_DBG("%s: generated parser:\n%s\n\nparser generation prompt: %s\n", fn,
                result.parser.dump(result.parser.root).c_str(), result.generation_prompt.c_str());
        return result;
    } catch (const std::exception & e) {
        // Any failure in building, whatever its type, reaches the caller as invalid_argument with
        // the shared prefix and the original message.
        throw std::invalid_argument(std::string(PARSER_FAILED) + e.what());
    }
}

// Uses only the messages, the generation flag, and the schema or grammar; tools and template
// arguments are not read. The result keeps the default content-only format.
common_chat_params common_chat_templates_apply_legacy(const common_chat_templates * tmpls,
                                                      const common_chat_inputs & inputs) {
    NABLA_ASSERT(tmpls != nullptr);
    std::vector<std::string> texts;
    texts.reserve(inputs.messages.size());
    size_t alloc = 0;
    for (const auto & msg : inputs.messages) {
        std::string text = msg.content;
        for (const auto & part : msg.content_parts) {
            if (part.type == "text" || part.type == "media_marker") {
                // Parts are joined to the content with a newline, but none is put in front when
                // the text is still empty.
                if (!text.empty()) {
                    text += "\n";
                }
                text += part.text;
            } else {
                LOG_WRN("Ignoring non-text content part: %s\n", part.type.c_str());
            }
        }
        const size_t n = msg.role.size() + text.size();
        // First guess for the output size: the text plus a quarter for the markup, so 80 bytes of
        // role and text reserve 100.
        alloc += n + n / 4;
        texts.push_back(std::move(text));
    }
    std::vector<tarn_chat_message> chat;
    chat.reserve(inputs.messages.size());
    for (size_t i = 0; i < inputs.messages.size(); ++i) {
        // These entries only point into inputs and texts. They are made in a second loop, once
        // texts is complete, and neither may change until the last formatter call.
        chat.push_back({inputs.messages[i].role.c_str(), texts[i].c_str()});
    }

    const char * src = tmpls->template_default->source.c_str();
    std::vector<char> buf(alloc, 0);
    int32_t res = tarn_chat_apply_template(src, chat.data(), chat.size(), inputs.add_generation_prompt, buf.data(),
                                           (int32_t) buf.size());
    if (res < 0) {
        throw std::runtime_error("this custom template is not supported, try using --jinja");
    }
    // The formatter reports the full length even when the buffer is too small, so one retry at
    // exactly that size is enough. A result that still does not fit is treated as a failure.
    if ((size_t) res > buf.size()) {
        buf.resize((size_t) res);
        res = tarn_chat_apply_template(src, chat.data(), chat.size(), inputs.add_generation_prompt, buf.data(),
                                       (int32_t) buf.size());
        if (res < 0 || (size_t) res > buf.size()) {
            throw std::runtime_error("failed to apply chat template, try using --jinja");
        }
    }

    common_chat_params result;
    // The whole prompt becomes one segment marked as template text, because the formatter returns
    // a single string in which the origins can no longer be told apart.
    result.prompt.append(std::string(buf.data(), (size_t) res), false);
    // A schema takes precedence over a grammar given directly.
    result.grammar =
        !inputs.json_schema.empty() ? common_schema_to_grammar(common_json::parse(inputs.json_schema)) : inputs.grammar;
    return result;
}

// The choice rests on use_jinja alone; a failure on one path does not fall back to the other.
common_chat_params common_chat_templates_apply(const common_chat_templates * tmpls, const common_chat_inputs & inputs) {
    NABLA_ASSERT(tmpls != nullptr);
    return inputs.use_jinja ? common_chat_templates_apply_jinja(tmpls, inputs)
                            : common_chat_templates_apply_legacy(tmpls, inputs);
}
