/*
 * Supplies labelled Jinja templates that differ in turn markers, tool lists and call syntax. Two
 * rows share their parts: HERMES_TOOLS_SYSTEM writes the opening system turn, hermes_turns()
 * writes the messages after it, and family_templates() adds the generation prompt; the other rows
 * are self-contained. Output text sits in quoted Jinja strings inside tags that trim the
 * whitespace before them, so a newline appears only where a string spells it out. That is why the
 * C++ literals carry a doubled backslash before n: Jinja, not C++, must turn the escape into a
 * newline.
 */
#pragma once
// Jinja chat templates in the shape of common model families' own templates (ChatML, Hermes-style
// tool calls on ChatML turns, Qwen3 with <think>, Llama 3.1, Gemma 3, DeepSeek-V3, Mistral): none
// is claimed by a specialized format, so each goes through the template analysis as a model's own
// template would. Written for the tests; they render what the families render for plain turns,
// tool lists and tool calls, without the families' longer system texts. Header-only.
#include <string>
#include <vector>

namespace chat_family_templates {

// One row of the table. A caller has to tell the two kinds of source apart, since the bare word
// chatml is not template text, and rendering it as such would print just that word.
struct family_template {
    const char * name;
    std::string source;   // "chatml" names the built-in ChatML template
};

// Tool calls as Hermes and Qwen write them: one JSON object per call in <tool_call> tags.
inline const std::string HERMES_TOOLS_SYSTEM =
    "{%- if tools %}{{- '<|im_start|>system\\n' }}"
    "{%- if messages[0].role == 'system' %}{{- messages[0].content + '\\n\\n' }}{%- endif %}"
    "{{- '# Tools\\n\\nYou may call one or more functions. Function signatures are within <tools></tools>:\\n<tools>' "
    "}}"
    "{%- for tool in tools %}{{- '\\n' }}{{- tool | tojson }}{%- endfor %}"
    "{{- '\\n</tools>\\n\\nReturn each call as a JSON object within <tool_call></tool_call> tags:\\n<tool_call>\\n"
    "{\"name\": <function-name>, \"arguments\": <args-json-object>}\\n</tool_call><|im_end|>\\n' }}"
    "{%- elif messages[0].role == 'system' %}"
    "{{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}"
    "{%- endif %}";

// The reasoning argument is template source placed between the assistant header and the content;
// it can read message, and an empty string leaves reasoning out. A system message in first place
// matches no branch and prints nothing, because HERMES_TOOLS_SYSTEM has already written it, either
// alone or ahead of the tool list. The two parts must therefore be used together, system part
// first, or that message would be lost.
inline std::string hermes_turns(const std::string & reasoning) {
    // A newline goes before a call only if content or another call precedes it: Hi with two calls
    // gives Hi, newline, call, newline, call. Calls may be wrapped in function or flat, and
    // arguments that are already a string are printed as they are, since tojson would quote them
    // again. Neighbouring tool messages share one user turn: the first of a run opens it and the
    // last closes it. The loop.first and loop.last tests come first so that no index outside the
    // list is looked up.
    return "{%- for message in messages %}"
           "{%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}"
           "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}"
           "{%- elif message.role == 'assistant' %}{{- '<|im_start|>assistant\\n' }}" +
           reasoning +
           "{%- if message.content %}{{- message.content }}{%- endif %}"
           "{%- if message.tool_calls %}{%- for tc in message.tool_calls %}"
           "{%- if (loop.first and message.content) or (not loop.first) %}{{- '\\n' }}{%- endif %}"
           "{%- if tc.function %}{%- set tc = tc.function %}{%- endif %}"
           "{{- '<tool_call>\\n{\"name\": \"' + tc.name + '\", \"arguments\": ' }}"
           "{%- if tc.arguments is string %}{{- tc.arguments }}{%- else %}{{- tc.arguments | tojson }}{%- endif %}"
           "{{- '}\\n</tool_call>' }}{%- endfor %}{%- endif %}"
           "{{- '<|im_end|>\\n' }}"
           "{%- elif message.role == 'tool' %}"
           "{%- if loop.first or messages[loop.index0 - 1].role != 'tool' %}{{- '<|im_start|>user' }}{%- endif %}"
           "{{- '\\n<tool_response>\\n' + message.content + '\\n</tool_response>' }}"
           "{%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}{{- '<|im_end|>\\n' }}{%- endif %}"
           "{%- endif %}{%- endfor %}";
}

// Returns a fresh list by value on each call, so a caller that keeps pointers into a row must keep
// the list too. The ChatML row has no template of its own. The Qwen3 row adds an empty, closed
// <think> pair to the generation prompt only if enable_thinking is defined and exactly false; when
// it is unset or true, the prompt ends after the assistant header.
inline std::vector<family_template> family_templates() {
    // In the DeepSeek-V3 row the literals are split after some byte escapes because a C++ hex
    // escape takes in every hex digit that follows: \x9c directly before Assistant would also
    // swallow the A. Keep those splits when editing the markers. That row and Gemma 3 never read
    // tools, so a tool list leaves their output unchanged. Llama 3.1 names the arguments key
    // parameters and writes several calls without a separator, whereas Mistral puts them in one
    // array with commas. Mistral also ignores add_generation_prompt: its prompt simply ends after
    // the last message.
    return {
        {"ChatML", "chatml"},
        {"Hermes tool calls on ChatML",
         HERMES_TOOLS_SYSTEM + hermes_turns("") +
             "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}"},
        {"Qwen3 with <think>",
         HERMES_TOOLS_SYSTEM +
             hermes_turns("{%- if message.reasoning_content %}{{- '<think>\\n' + message.reasoning_content + "
                          "'\\n</think>\\n\\n' }}{%- endif %}") +
             "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
             "{%- if enable_thinking is defined and enable_thinking is false %}{{- '<think>\\n\\n</think>\\n\\n' }}"
             "{%- endif %}{%- endif %}"},
        {"Llama 3.1",
         "{{- bos_token }}"
         "{%- if tools %}{{- '<|start_header_id|>system<|end_header_id|>\\n\\nEnvironment: ipython\\n\\n"
         "To call a function, respond with JSON in the format {\"name\": function name, \"parameters\": "
         "dictionary of argument name and its value}.\\n\\n' }}"
         "{%- for t in tools %}{{- t | tojson }}{{- '\\n\\n' }}{%- endfor %}{{- '<|eot_id|>' }}{%- endif %}"
         "{%- for message in messages %}"
         "{%- if message.role == 'assistant' and message.tool_calls %}"
         "{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}"
         "{%- for tc in message.tool_calls %}"
         "{{- '{\"name\": \"' + tc.function.name + '\", \"parameters\": ' }}{{- tc.function.arguments | tojson }}{{- "
         "'}' }}"
         "{%- endfor %}{{- '<|eot_id|>' }}"
         "{%- elif message.role == 'tool' %}"
         "{{- '<|start_header_id|>ipython<|end_header_id|>\\n\\n' + message.content + '<|eot_id|>' }}"
         "{%- else %}"
         "{{- '<|start_header_id|>' + message.role + '<|end_header_id|>\\n\\n' + (message.content | trim) + "
         "'<|eot_id|>' }}"
         "{%- endif %}{%- endfor %}"
         "{%- if add_generation_prompt %}{{- '<|start_header_id|>assistant<|end_header_id|>\\n\\n' }}{%- endif %}"},
        {"Gemma 3", "{{- bos_token }}{%- for message in messages %}"
                    "{%- set role = 'model' if message.role == 'assistant' else 'user' %}"
                    "{{- '<start_of_turn>' + role + '\\n' + (message.content | trim) + '<end_of_turn>\\n' }}"
                    "{%- endfor %}{%- if add_generation_prompt %}{{- '<start_of_turn>model\\n' }}{%- endif %}"},
        {"DeepSeek-V3", "{{- bos_token }}{%- for message in messages %}"
                        "{%- if message.role == 'system' %}{{- message.content }}"
                        "{%- elif message.role == 'user' %}{{- '<\xef\xbd\x9cUser\xef\xbd\x9c>' + message.content }}"
                        "{%- elif message.role == 'assistant' %}{{- '<\xef\xbd\x9c"
                        "Assistant\xef\xbd\x9c>' }}"
                        "{%- if message.content %}{{- message.content }}{%- endif %}"
                        "{%- if message.tool_calls %}{{- '<\xef\xbd\x9ctool\xe2\x96\x81"
                        "calls\xe2\x96\x81"
                        "begin\xef\xbd\x9c>' }}"
                        "{%- for tc in message.tool_calls %}"
                        "{{- '<\xef\xbd\x9ctool\xe2\x96\x81"
                        "call\xe2\x96\x81"
                        "begin\xef\xbd\x9c>function<\xef\xbd\x9ctool\xe2\x96\x81"
                        "sep\xef\xbd\x9c>' + tc.function.name + '\\n```json\\n' }}{{- tc.function.arguments | tojson }}"
                        "{{- '\\n```<\xef\xbd\x9ctool\xe2\x96\x81"
                        "call\xe2\x96\x81"
                        "end\xef\xbd\x9c>' }}{%- endfor %}"
                        "{{- '<\xef\xbd\x9ctool\xe2\x96\x81"
                        "calls\xe2\x96\x81"
                        "end\xef\xbd\x9c>' }}{%- endif %}"
                        "{{- '<\xef\xbd\x9c"
                        "end\xe2\x96\x81"
                        "of\xe2\x96\x81"
                        "sentence\xef\xbd\x9c>' }}"
                        "{%- elif message.role == 'tool' %}"
                        "{{- '<\xef\xbd\x9ctool\xe2\x96\x81"
                        "output\xe2\x96\x81"
                        "begin\xef\xbd\x9c>' + message.content + "
                        "'<\xef\xbd\x9ctool\xe2\x96\x81"
                        "output\xe2\x96\x81"
                        "end\xef\xbd\x9c>' }}"
                        "{%- endif %}{%- endfor %}"
                        "{%- if add_generation_prompt %}{{- '<\xef\xbd\x9c"
                        "Assistant\xef\xbd\x9c>' }}{%- endif %}"},
        {"Mistral",
         "{{- bos_token }}{%- if tools %}{{- '[AVAILABLE_TOOLS]' }}{{- tools | tojson }}{{- '[/AVAILABLE_TOOLS]' }}"
         "{%- endif %}{%- for message in messages %}"
         "{%- if message.role == 'user' %}{{- '[INST]' + message.content + '[/INST]' }}"
         "{%- elif message.role == 'system' %}{{- '[SYSTEM_PROMPT]' + message.content + '[/SYSTEM_PROMPT]' }}"
         "{%- elif message.role == 'assistant' %}{%- if message.content %}{{- message.content }}{%- endif %}"
         "{%- if message.tool_calls %}{{- '[TOOL_CALLS][' }}{%- for tc in message.tool_calls %}"
         "{%- if not loop.first %}{{- ', ' }}{%- endif %}"
         "{{- '{\"name\": \"' + tc.function.name + '\", \"arguments\": ' }}{{- tc.function.arguments | tojson }}"
         "{{- '}' }}{%- endfor %}{{- ']' }}{%- endif %}{{- eos_token }}"
         "{%- elif message.role == 'tool' %}{{- '[TOOL_RESULTS]' + message.content + '[/TOOL_RESULTS]' }}"
         "{%- endif %}{%- endfor %}"},
    };
}

}   // namespace chat_family_templates
