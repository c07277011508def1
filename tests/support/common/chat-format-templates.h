/*
 * Holds small Jinja sources as string constants, plus one function that pairs each with its format
 * value. A source works on two levels: its raw text carries marker strings, and rendering it
 * prints the turns in a form a test can compare. Many markers sit in Jinja comments or in
 * variables that are set but not printed, so they are present in the source without reaching the
 * prompt. Editing a comment or an unprinted variable can therefore change which format is chosen
 * while the rendered text stays the same.
 */
#pragma once
// The chat templates that select each specialized output format: tiny sources holding the markers
// the dispatch looks for, which the format's handler renders with messages, tools and the
// generation prompt. Each format's tests apply its template; specialized() lists them all.
// Header-only, like the kit.
#include "chat/chat-format-dispatch.h"

#include <string>
#include <vector>

namespace chat_format_templates {

// Renders content blocks as "<type:text>" so the tests see what the template received.
inline const char * const MINISTRAL_3 =
    "{%- for m in messages -%}[{{ m.role }}]"
    "{%- if m.content is string -%}{{ m.content }}"
    "{%- else -%}{%- for b in m.content -%}<{{ b.type }}:{{ b.thinking if b.type == 'thinking' else b.text }}>"
    "{%- endfor -%}{%- endif -%}{%- if m.reasoning_content -%}(rc){%- endif -%}{%- endfor -%}"
    "{#- [SYSTEM_PROMPT] [TOOL_CALLS] [ARGS] -#}";

// One user turn "Hi" with the generation prompt on renders as
// <|start|>user<|message|>Hi<|end|><|start|>assistant. The leading Jinja comment adds nothing to
// that, and earlier assistant turns also get the final channel marker.
inline const char * const LLM_JP_HARMONY =
    "{#- chat_format=llm-jp-harmony-v1 -#}"
    "{%- for m in messages -%}<|start|>{{ m.role }}{% if m.role == 'assistant' %}<|channel|>final{% endif %}"
    "<|message|>{{ m.content }}<|end|>{% endfor -%}"
    "{%- if add_generation_prompt %}<|start|>assistant{% endif %}";

// Renders the same text as LLM_JP_HARMONY; only the Jinja comment differs, so that comment has to
// stay for the two sources to be told apart.
inline const char * const HARMONY_XML =
    "{%- for m in messages -%}<|start|>{{ m.role }}{% if m.role == 'assistant' %}<|channel|>final{% endif %}"
    "<|message|>{{ m.content }}<|end|>{% endfor -%}"
    "{%- if add_generation_prompt %}<|start|>assistant{% endif %}"
    "{#- <|constrain|>xml <rfl:parameter name=\"x\"> -#}";

// Reasoning is read from the member "thinking", not "reasoning_content", and gets a turn of its
// own before the answer. A turn with tool calls shows only the first call's name and drops both
// arguments and content: a call to f renders as <|start|>assistant
// to=functions.f<|channel|>commentary<|message|><|end|>. An assistant turn without calls closes
// with <|return|>, every other turn with <|end|>.
inline const char * const GPT_OSS =
    "{%- for m in messages -%}<|start|>{{ m.role }}{% if m.thinking %}<|channel|>analysis<|message|>"
    "{{ m.thinking }}<|end|><|start|>{{ m.role }}{% endif %}{% if m.tool_calls %} to=functions."
    "{{ m.tool_calls[0].function.name }}<|channel|>commentary<|message|>{% else %}"
    "{% if m.role == 'assistant' %}<|channel|>final{% endif %}<|message|>{{ m.content }}{% endif %}"
    "{% if m.role == 'assistant' and not m.tool_calls %}<|return|>{% else %}<|end|>{% endif %}{% endfor -%}"
    "{%- if add_generation_prompt %}<|start|>assistant{% endif %}";

// Shares its rendered text with MUSE_GLIMMER. Both comments also contain <|eom|>, so the part that
// separates the two is "to=commentary" here against the function_calls tag there.
inline const char * const MUSE_SPARK =
    "{%- for m in messages -%}<|start|>{{ m.role }}<|message|>{{ m.content }}<|eot|>{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|start|>assistant{%- endif -%}{#- to=commentary <|eom|> -#}";

// For the user turn "Hi" this gives <|start|>user<|message|>Hi<|eot|><|start|>assistant, the same
// as MUSE_SPARK.
inline const char * const MUSE_GLIMMER =
    "{%- for m in messages -%}<|start|>{{ m.role }}<|message|>{{ m.content }}<|eot|>{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|start|>assistant{%- endif -%}{#- <atem:function_calls> <|eom|> -#}";

// The generation prompt already ends in ">>>", so a reply continues after that marker and does not
// have to repeat it for its first part.
inline const char * const FUNCTIONARY_V3_2 =
    "{# >>>all >>>${recipient} #}{%- for m in messages -%}"
    "<|start_header_id|>{{ m.role }}<|end_header_id|>\n\n{{ m.content }}<|eot_id|>{% endfor -%}"
    "{%- if add_generation_prompt %}<|start_header_id|>assistant<|end_header_id|>\n\n>>>{% endif %}";

// The role is printed twice, inside the opening token and after it: a user turn "Hi" becomes
// <|im_user|>user<|im_middle|>Hi<|im_end|>. The tool call markers exist only in the comment, so
// passing tools does not change the prompt.
inline const char * const KIMI_K2_THINKING =
    "{%- for m in messages -%}<|im_{{ m.role }}|>{{ m.role }}<|im_middle|>{{ m.content }}<|im_end|>{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_assistant|>assistant<|im_middle|>{%- endif -%}"
    "{#- <|tool_calls_section_begin|><|tool_call_begin|> -#}";

// Has no marker comment: its distinctive tokens are part of the printed turns. The generation
// prompt opens an assistant message and leaves it unclosed, so the closing tokens are left to the
// reply.
inline const char * const KIMI_K3 =
    "{%- for m in messages -%}<|open|>message role=\"{{ m.role }}\"<|sep|>{{ m.content }}<|close|>message<|sep|>"
    "<|end_of_msg|>{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|open|>message role=\"assistant\"<|sep|>{%- endif -%}";

// Mentions the thinking switch, and shows each assistant turn's reasoning member.
inline const char * const K2_HORIZON =
    "{%- set section = '<ifm|tool_calls>' -%}{# enable_thinking #}"
    "{%- for m in messages -%}<|ifm|im_start|>{{ m.role }}\n"
    "{%- if m.role == 'assistant' %}[r={{ m.reasoning_content | tojson }}]{% endif %}{{ m.content }}<|ifm|im_end|>\n"
    "{%- endfor -%}"
    "{%- if add_generation_prompt %}<|ifm|im_start|>assistant\n{% endif %}";

// Past turns print the role as given, while the generation prompt spells it in capitals. An
// earlier assistant turn is thus <role>assistant</role> and the open one <role>ASSISTANT</role>.
inline const char * const LING_3 =
    "{# <arg_key> #}{%- for m in messages -%}<role>{{ m.role }}</role>{{ m.content }}<|role_end|>{% endfor -%}"
    "{%- if add_generation_prompt %}<role>ASSISTANT</role>\n{% endif %}";

// Every message is printed with the user token whatever its role, so the rendered text cannot show
// which role a message had.
inline const char * const COHERE2_MOE =
    "{# <|START_TEXT|> <|START_ACTION|> #}{%- for m in messages -%}"
    "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>{{ m.content }}<|END_OF_TURN_TOKEN|>{% endfor -%}"
    "{%- if add_generation_prompt %}<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>{% endif %}";

// With tools the prompt gains a fixed "[tools]" between the list markers, after the messages. That
// shows that tools arrived, but not which ones.
inline const char * const LFM2 =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n"
    "{% if m.thinking %}<think>{{ m.thinking }}</think>{% endif %}{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if tools %}<|tool_list_start|>[tools]<|tool_list_end|>{% endif -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// LFM2's turns with the tool list written out instead of between list markers.
inline const char * const LFM2_5 =
    "{%- if tools %}<|im_start|>system\nList of tools: [{% for t in tools %}{{ t | tojson }}"
    "{% if not loop.last %}, {% endif %}{% endfor %}]<|im_end|>\n{% endif -%}"
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n"
    "{% if m.thinking %}<think>{{ m.thinking }}</think>{% endif %}{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// A turn starts directly with its role, without an opening token. The blank line after
// <|message_sep|> survives because the endfor tag has no dash on its left side, which would strip
// it.
inline const char * const GIGACHAT_V3 =
    "{%- for m in messages -%}{{ m.role }}<|role_sep|>\n{{ m.content }}<|message_sep|>\n\n"
    "{% endfor -%}{%- if add_generation_prompt %}assistant<|role_sep|>\n{% endif %}";

// The set tag prints nothing, so the value of ns is found only in the source. The generation
// prompt names the role "ai", whereas past turns print the role they were given.
inline const char * const MINIMAX_M3 = "{%- set ns = ']<]minimax[>[' -%}{# <tool_call> <invoke name= #}"
                                       "{%- for m in messages -%}]~b]{{ m.role }}\n{{ m.content }}[e~[\n{% endfor -%}"
                                       "{%- if add_generation_prompt %}]~b]ai\n{% endif %}";

// The V3.2 generation (its variable and block name first); every message visible and the template
// variables written out. The bars are U+FF5C.
inline const char * const DEEPSEEK_V3_2 =
    "{%- set dsml_token = '\xef\xbd\x9c"
    "DSML\xef\xbd\x9c' -%}{# function_calls #}"
    "{%- for m in messages -%}"
    "{%- if m.role == 'user' -%}<\xef\xbd\x9c"
    "User\xef\xbd\x9c>{{ m.content }}"
    "{%- elif m.role == 'assistant' -%}<\xef\xbd\x9c"
    "Assistant\xef\xbd\x9c>{{ m.content }}"
    "{%- elif m.role == 'tool' -%}[{{ m.tool_call_id }}:{{ m.content }}]"
    "{%- else -%}[{{ m.role }}]{{ m.content }}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if response_format is defined %}RF{{ response_format | tojson }}{% endif -%}"
    "{%- if reasoning_effort is defined %}RE={{ reasoning_effort | tojson }}{% endif -%}"
    "{%- if add_generation_prompt %}<\xef\xbd\x9c"
    "Assistant\xef\xbd\x9c>{% if enable_thinking %}<think>{% endif %}{% endif %}";

// The call marker is assigned to a variable and never printed. Tools are listed by name in a
// system turn after the messages: f and g give "f g " there, each name followed by a space.
inline const char * const GEMMA4 =
    "{%- set call_open = '<|tool_call>call:' -%}"
    "{%- for m in messages -%}<|turn>{{ m.role }}\n{{ m.content }}<turn|>\n{% endfor -%}"
    "{%- if tools %}<|turn>system\n{% for t in tools %}{{ t.function.name }} {% endfor %}<turn|>\n{% endif -%}"
    "{%- if add_generation_prompt %}<|turn>model\n{% endif %}";

// The last newline of the generation prompt sits inside a printed string because the dash in the
// following endif tag would strip it from plain text. The same kind of dash before endfor does
// remove the newline after <|im_end|>, so turns follow each other directly.
inline const char * const MINICPM5 =
    "{#- Tool usage guidelines: <function name=\"f\"><param name=\"p\"> -#}"
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{ '<|im_start|>assistant\n' }}{%- endif -%}";

// User content arrives as typed text blocks carrying the language codes.
inline const char * const TRANSLATE_GEMMA =
    "{# [source_lang_code] [target_lang_code] #}{%- for m in messages -%}<start_of_turn>{{ m.role }}\n"
    "{% if m.role == 'user' %}{% for c in m.content %}[{{ c.type }}|{{ c.source_lang_code }}>"
    "{{ c.target_lang_code }}]{{ c.text }}{% endfor %}{% else %}{{ m.content }}{% endif %}<end_of_turn>\n"
    "{% endfor -%}{%- if add_generation_prompt %}<start_of_turn>model\n{% endif %}";

// The call syntax is ordinary text in the tools branch, so it is always in the source but is
// printed only when tools are passed. Each tool name follows it after a space.
inline const char * const QWEN3_CODER =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if tools %}<|im_start|>system\nCall tools as <tool_call>\n<function=NAME>\n<parameter=ARG>\nVALUE\n"
    "</parameter>\n</function>\n</tool_call>{% for t in tools %} {{ t.function.name }}{% endfor %}<|im_end|>\n"
    "{% endif -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// Any role other than user is shown as the model, including system and tool. The generation prompt
// stops before <|content_text|>, so the reply has to begin with its own content marker.
inline const char * const INKLING =
    "{# <|content_image|> #}{%- for m in messages -%}"
    "{%- if m.role == 'user' %}<|message_user|>{% else %}<|message_model|>{% endif %}<|content_text|>{{ m.content }}"
    "<|end_message|>{% endfor -%}"
    "{%- if add_generation_prompt %}<|message_model|>{% endif %}";

// Ties a format value to a source. The string is a copy, so altering an entry leaves the constant
// as it was.
struct format_template {
    common_chat_specialized_format format;
    std::string source;   // a template the dispatch assigns to that format
};

// One entry per specialized format, in the dispatch table's order.
inline std::vector<format_template> specialized() {
    // A new constant is not picked up by itself: it needs a row here, at the position its format
    // has in the dispatch table. Each call builds a fresh vector.
    return {
        {COMMON_CHAT_SPECIALIZED_MINISTRAL_3, MINISTRAL_3},
        {COMMON_CHAT_SPECIALIZED_LLM_JP_HARMONY, LLM_JP_HARMONY},
        {COMMON_CHAT_SPECIALIZED_HARMONY_XML, HARMONY_XML},
        {COMMON_CHAT_SPECIALIZED_GPT_OSS, GPT_OSS},
        {COMMON_CHAT_SPECIALIZED_MUSE_SPARK, MUSE_SPARK},
        {COMMON_CHAT_SPECIALIZED_MUSE_GLIMMER, MUSE_GLIMMER},
        {COMMON_CHAT_SPECIALIZED_FUNCTIONARY_V3_2, FUNCTIONARY_V3_2},
        {COMMON_CHAT_SPECIALIZED_KIMI_K2_THINKING, KIMI_K2_THINKING},
        {COMMON_CHAT_SPECIALIZED_KIMI_K3, KIMI_K3},
        {COMMON_CHAT_SPECIALIZED_K2_HORIZON, K2_HORIZON},
        {COMMON_CHAT_SPECIALIZED_LING_3, LING_3},
        {COMMON_CHAT_SPECIALIZED_COHERE2_MOE, COHERE2_MOE},
        {COMMON_CHAT_SPECIALIZED_LFM2, LFM2},
        {COMMON_CHAT_SPECIALIZED_LFM2_5, LFM2_5},
        {COMMON_CHAT_SPECIALIZED_GIGACHAT_V3, GIGACHAT_V3},
        {COMMON_CHAT_SPECIALIZED_MINIMAX_M3, MINIMAX_M3},
        {COMMON_CHAT_SPECIALIZED_DEEPSEEK_V3_2, DEEPSEEK_V3_2},
        {COMMON_CHAT_SPECIALIZED_GEMMA4, GEMMA4},
        {COMMON_CHAT_SPECIALIZED_MINICPM5, MINICPM5},
        {COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA, TRANSLATE_GEMMA},
        {COMMON_CHAT_SPECIALIZED_QWEN3_CODER, QWEN3_CODER},
        {COMMON_CHAT_SPECIALIZED_INKLING, INKLING},
    };
}

}   // namespace chat_format_templates
