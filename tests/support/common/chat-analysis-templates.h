/*
 * Builds labelled Jinja templates and turns an analysis record into a map of strings. The template
 * half joins source text: chatml() frames the turns, the constants and each_call() fill the
 * assistant's part, and fixtures() lists the results. The other half, record_fields(), flattens
 * the nested parts of an autoparser record into name and text pairs, with join() for its lists.
 * The two halves share no state and don't call each other; running the analysis on a template is
 * left to the caller.
 */
#pragma once
// Hand-written ChatML templates that no specialized format claims, one per output layout the
// template analysis tells apart: reasoning markers, wrapped content, JSON calls with and without
// sections, bare arrays, names as keys, tagged arguments and call-id placements.
#include "chat/chat-auto-parser.h"

#include <map>
#include <string>
#include <vector>

namespace chat_analysis_templates {

// A ChatML conversation whose assistant turns are `assistant_body` (a message is `m`) and whose
// generation prompt ends with `generation_extra`.
inline std::string chatml(const std::string & assistant_body, const std::string & generation_extra = "") {
    // Both arguments become part of the template source, so they may hold Jinja tags and must keep
    // them balanced: an if left open in assistant_body would swallow the tags that follow. The
    // body sits inside the message loop and can use m, while generation_extra comes after that
    // loop and cannot.
    return "{% for m in messages %}{% if m.role == 'assistant' %}<|im_start|>assistant\n" + assistant_body +
           "<|im_end|>\n{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}{% endfor %}"
           "{% if add_generation_prompt %}<|im_start|>assistant\n" +
           generation_extra + "{% endif %}";
}

// The markers sit inside the test, so a turn without reasoning prints no empty <think> pair.
inline const std::string THINK =
    "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}";
inline const std::string CONTENT = "{% if m.content %}{{ m.content }}{% endif %}";
// The name is put between quotes as it is, while the arguments go through tojson and supply their
// own braces and quotes. For get_weather with city Paris the result is {"name": "get_weather",
// "arguments": {"city": "Paris"}}.
inline const std::string JSON_CALL =
    "{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}";
// The arguments alone, for layouts that place the name elsewhere or put other fields before them.
inline const std::string ARGS = "{{ tc.function.arguments | tojson }}";

// `body` once per tool call (a call is `tc`).
inline std::string each_call(const std::string & body) {
    // The loop variable must stay tc, since JSON_CALL, ARGS and the bodies in fixtures() refer to
    // it. Two calls come out back to back, with only the text that body itself holds between them.
    return "{% if m.tool_calls %}{% for tc in m.tool_calls %}" + body + "{% endfor %}{% endif %}";
}

struct fixture {
    const char * name;
    std::string source;
};

inline std::vector<fixture> fixtures() {
    // The three call-id rows differ only in where the id stands. For a call of ping with id 7 and
    // empty arguments they print <id>7</id>ping, newline, {} in the first, ping<id>7</id>{} in the
    // second and ping, newline, {}<id>7</id> in the third, each inside <tool_call> tags. The array
    // row prints its comma before every call but the first, so one call gives [a] and two give [a,
    // b]. Row order matters only to callers that index the list.
    return {
        {"chatml with think tags and JSON calls in <tool_call>",
         chatml(THINK + CONTENT + each_call("<tool_call>\n" + JSON_CALL + "\n</tool_call>"),
                "{% if not enable_thinking %}<think>\n\n</think>\n\n{% endif %}")},
        {"reasoning only beside tool calls",
         chatml("{% if m.tool_calls and m.reasoning_content %}<think>{{ m.reasoning_content }}</think>\n{% endif %}" +
                CONTENT + each_call("<tool_call>" + JSON_CALL + "</tool_call>"))},
        {"<think> appended when thinking is on", chatml(CONTENT, "{% if enable_thinking %}<think>{% endif %}")},
        {"<think> and a newline appended when thinking is on",
         chatml(CONTENT, "{% if enable_thinking %}<think>\n{% endif %}")},
        {"</think> appended when thinking is off",
         chatml(CONTENT, "<think>\n{% if not enable_thinking %}</think>{% endif %}")},
        {"content in <response>", chatml("{% if m.content %}<response>{{ m.content }}</response>{% endif %}" +
                                         each_call("<tool_call>" + JSON_CALL + "</tool_call>"))},
        {"JSON calls in <tool_call> inside an outer section",
         chatml(CONTENT + "{% if m.tool_calls %}<tool_calls>\n{% for tc in m.tool_calls %}<tool_call>\n" + JSON_CALL +
                "\n</tool_call>\n{% endfor %}</tool_calls>{% endif %}")},
        {"bare JSON calls in an array",
         chatml(CONTENT + "{% if m.tool_calls %}[{% for tc in m.tool_calls %}{% if not loop.first %}, {% endif %}" +
                JSON_CALL + "{% endfor %}]{% endif %}")},
        {"function name as key",
         chatml(CONTENT + each_call("<tool_call>{\"{{ tc.function.name }}\": " + ARGS + "}</tool_call>"))},
        {"JSON call with its id first",
         chatml(CONTENT + each_call("<tool_call>{\"id\": \"{{ tc.id }}\", \"name\": \"{{ tc.function.name }}\", "
                                    "\"arguments\": " +
                                    ARGS + "}</tool_call>"))},
        // the opening marker is assembled so that no specialized format claims the template
        {"tagged <function=...><parameter=...> calls",
         chatml(CONTENT + each_call("{{ '<tool_' ~ 'call>' }}\n<function={{ tc.function.name }}>\n"
                                    "{% for k, v in tc.function.arguments.items() %}<parameter={{ k }}>\n{{ v }}\n"
                                    "</parameter>\n{% endfor %}</function>\n</tool_call>"))},
        {"call id before the function name",
         chatml(CONTENT +
                each_call("<tool_call><id>{{ tc.id }}</id>{{ tc.function.name }}\n" + ARGS + "</tool_call>"))},
        {"call id between name and arguments",
         chatml(CONTENT + each_call("<tool_call>{{ tc.function.name }}<id>{{ tc.id }}</id>" + ARGS + "</tool_call>"))},
        {"call id after the arguments", chatml(CONTENT + each_call("<tool_call>{{ tc.function.name }}\n" + ARGS +
                                                                   "<id>{{ tc.id }}</id></tool_call>"))},
        {"no tool calls", chatml(CONTENT)},
    };
}

// An empty list gives an empty string, and so does a list holding one empty string. Separators
// inside items are not escaped, so the result serves for comparing and printing, not for splitting
// back into items.
inline std::string join(const std::vector<std::string> & items, const char * sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // The parentheses keep the choice of separator apart from the addition; without them the
        // item would be added only in the else branch. The items a and b with | give a, then a|b.
        out += (i ? sep : "") + items[i];
    }
    return out;
}

// Every field of an analysis record by name (lists joined with "|"), for comparing records whole.
inline std::map<std::string, std::string> record_fields(const autoparser::autoparser & r) {
    // These references only shorten the table below. The map gets copies of the strings, so the
    // result stays valid after the record is gone.
    const auto & f = r.tools.format;
    const auto & fn = r.tools.function;
    const auto & a = r.tools.arguments;
    // Gives booleans the same string type as the other values, as the map holds nothing else.
    auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    // Enum values go through their name functions so that a mismatch shows words instead of
    // numbers. A field added to the record needs a row here, or a difference in it goes unnoticed.
    // Keys must be unique, because the map keeps just one entry per key and drops the other
    // silently. Note that per_call_end_after_space is read from the arguments part, although
    // per_call_start and per_call_end come from the format part.
    return {
        {"supports_tool_calls", flag(r.caps.supports_tool_calls)},
        {"user_msg_start", r.user_msg_start},
        {"assistant_msg_start", r.assistant_msg_start},
        {"reasoning_mode", reasoning_mode_name(r.reasoning.reasoning_mode)},
        {"reasoning_start", r.reasoning.reasoning_start},
        {"reasoning_end", r.reasoning.reasoning_end},
        {"content_mode", content_mode_name(r.content.content_mode)},
        {"content_start", r.content.content_start},
        {"content_end", r.content.content_end},
        {"tool_mode", tool_mode_name(f.tool_mode)},
        {"tool_section_start", f.tool_section_start},
        {"tool_section_end", f.tool_section_end},
        {"per_call_start", f.per_call_start},
        {"per_call_end", f.per_call_end},
        {"fun_name_is_key", flag(f.fun_name_is_key)},
        {"calls_in_array", flag(f.calls_in_array)},
        {"accepts_type_function", flag(f.accepts_type_function)},
        {"function_wrapper_key", f.function_wrapper_key},
        {"name_field", f.name_field},
        {"args_field", f.args_field},
        {"id_field", f.id_field},
        {"gen_id_field", f.gen_id_field},
        {"parameter_order", join(f.parameter_order, "|")},
        {"func_name_prefix", fn.func_name_prefix},
        {"func_name_suffix", fn.func_name_suffix},
        {"func_args_separator", fn.func_args_separator},
        {"func_close", fn.func_close},
        {"args_start", a.args_start},
        {"args_end", a.args_end},
        {"arg_name_prefix", a.arg_name_prefix},
        {"arg_name_suffix", a.arg_name_suffix},
        {"arg_value_prefix", a.arg_value_prefix},
        {"arg_value_suffix", a.arg_value_suffix},
        {"arg_separator", a.arg_separator},
        {"per_call_end_after_space", flag(a.per_call_end_after_space)},
        {"call_id_pos", call_id_position_name(r.tools.call_id_pos)},
        {"call_id_prefix", r.tools.call_id_prefix},
        {"call_id_suffix", r.tools.call_id_suffix},
        {"analysis_done", flag(r.analysis_done)},
        {"preserved_tokens", join(r.preserved_tokens, "|")},
        {"additional_stops", join(r.additional_stops, "|")},
    };
}

}   // namespace chat_analysis_templates
