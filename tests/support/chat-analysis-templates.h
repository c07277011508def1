/*
 * Builds Jinja chat templates by joining pieces of source text. chatml() supplies the frame of
 * turns, the string constants and each_call() fill the assistant's turn, and fixtures() pairs each
 * finished source with a label. Nothing is rendered here: the names m and tc inside the pieces get
 * a meaning only when the whole template runs, so a piece works only inside the loop that defines
 * its name.
 */
#pragma once
// Hand-written ChatML templates that no specialized format claims, one per output layout the
// template analysis tells apart: reasoning markers, wrapped content, JSON calls with and without
// sections, bare arrays, names as keys, tagged arguments and call-id placements.
#include <string>
#include <vector>

namespace chat_analysis_templates {

// A ChatML conversation whose assistant turns are `assistant_body` (a message is `m`) and whose
// generation prompt ends with `generation_extra`.
inline std::string chatml(const std::string & assistant_body, const std::string & generation_extra = "") {
    // The body is joined in as template source, not as a value, so its own Jinja tags still run.
    // Messages of every other role take the else branch and print role and content. One user
    // message Hi with add_generation_prompt set and no extra gives <|im_start|>user, a newline,
    // Hi<|im_end|>, a newline and an open <|im_start|>assistant line.
    return "{% for m in messages %}{% if m.role == 'assistant' %}<|im_start|>assistant\n" + assistant_body +
           "<|im_end|>\n{% else %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endif %}{% endfor %}"
           "{% if add_generation_prompt %}<|im_start|>assistant\n" +
           generation_extra + "{% endif %}";
}

inline const std::string THINK =
    "{% if m.reasoning_content %}<think>\n{{ m.reasoning_content }}\n</think>\n\n{% endif %}";
inline const std::string CONTENT = "{% if m.content %}{{ m.content }}{% endif %}";
// Of the three closing braces, two end the Jinja expression and the last ends the JSON object. A
// call of ping with empty arguments prints {"name": "ping", "arguments": {}}.
inline const std::string JSON_CALL =
    "{\"name\": \"{{ tc.function.name }}\", \"arguments\": {{ tc.function.arguments | tojson }}}";
inline const std::string ARGS = "{{ tc.function.arguments | tojson }}";

// `body` once per tool call (a call is `tc`).
inline std::string each_call(const std::string & body) {
    // The outer test skips messages whose tool_calls is undefined or empty. Nothing is put between
    // two calls, so a layout that needs a comma between calls, or one tag around them all, writes
    // its own loop in fixtures().
    return "{% if m.tool_calls %}{% for tc in m.tool_calls %}" + body + "{% endfor %}{% endif %}";
}

struct fixture {
    const char * name;
    // Owned text, because it is joined at run time; the label beside it can be a plain pointer
    // since the rows give it string literals.
    std::string source;
};

inline std::vector<fixture> fixtures() {
    // Rows that pass a second argument to chatml() vary the generation prompt instead of the
    // turns. In the row that appends </think>, the prompt ends with <think> and a newline when
    // enable_thinking is true, and with a closed, empty pair when it is false or unset.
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

}   // namespace chat_analysis_templates
