// What the chat-format handlers share: the flags every handler derives from its inputs, the
// continuation of a stored final message, building the output parser and its grammar, and the
// walks over a request's function tools and a tool's parameters.
#pragma once

#include "chat-format-dispatch.h"
#include "chat-params.h"
#include "chat-peg-parser.h"
#include "grammar/json-schema.h"
#include "base/json.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct common_chat_template;

// Flags a handler decides its parser and grammar by.
struct common_chat_handler_flags {
    bool has_tools = false;           // tools is a non-empty array
    bool has_schema = false;          // json_schema is an object (non-empty unless counted otherwise)
    bool extract_reasoning = false;   // reasoning_format is not "none"
    bool needs_grammar = false;       // a schema, or tools that may be called
    bool tools_enabled = false;       // tools that may be called: tools, and tool_choice is not "none"
    bool tool_required = false;       // tool_choice is "required"
};

// The common rule; `empty_schema_counts` makes an empty schema object a schema.
common_chat_handler_flags common_chat_handler_flags_of(const common_chat_render_params & params,
                                                       bool empty_schema_counts = false);

// The opening every handler shares: the prompt the template renders over the request (with
// `messages` in place of its messages and `extra_context` added after its variables, where
// given), the generation prompt of the same rendering, and the output format.
common_chat_params common_chat_handler_prompt(const common_chat_template & tmpl,
                                              const common_chat_render_params & params,
                                              common_chat_format format = COMMON_CHAT_FORMAT_PEG_NATIVE,
                                              const common_json * messages = nullptr,
                                              const common_json * extra_context = nullptr);

// A format whose reasoning opens with `start_tag` and ends at any of `end_tags`.
void common_chat_set_thinking(common_chat_params & out, const std::string & start_tag,
                              std::vector<std::string> end_tags);

// Whether the request continues a stored final message that holds something.
bool common_chat_continues_final(const common_chat_render_params & params);

// Whether the message holds anything a continuation could write.
bool common_chat_message_has_any(const common_chat_message & msg);

// Continues the stored final message when there is one: the generation prompt becomes the
// assistant opening, the reasoning opening and the reasoning (only with `write_reasoning`), then
// for content continuation the reasoning closing and the message's text; it is appended to the
// prompt as template text. Nothing changes without continuation or with an empty message.
void common_chat_continue_final_message(common_chat_params & out, const common_chat_render_params & params,
                                        const std::string & assistant_open, const std::string & reasoning_open,
                                        const std::string & reasoning_close, bool write_reasoning);

// For a format without reasoning: continues the stored final message as its text after
// `opening`, whichever part the request continues. Nothing changes without continuation.
void common_chat_continue_final_text(common_chat_params & out, const common_chat_render_params & params,
                                     const std::string & opening);

// The content a reply may write before its tool calls: `before` tagged as content, or nothing when
// a call is required, so that the reply opens with the format's call opening and the grammar
// holds the model to a call from its first token.
common_peg_parser common_chat_content_before_calls(common_chat_peg_builder & b, const common_chat_handler_flags & flags,
                                                   const common_peg_parser & before);

using common_chat_parser_callback = std::function<common_peg_parser(common_chat_peg_builder &)>;

// A fresh chat builder, the callback's parser as root, built.
common_peg_arena common_chat_build_parser(const common_chat_parser_callback & callback);

// The parser's grammar: from its root, or from its trigger rules when lazy.
std::string common_chat_parser_grammar(const common_peg_arena & parser, bool lazy);

// Calls fn(index, element) for each element that is a function tool ("type" "function" with a
// "function" member), in array order; other elements are skipped with an info line.
void common_chat_foreach_function(const common_json & tools,
                                  const std::function<void(size_t, const common_json &)> & fn);

// Calls fn(index, property, document) for each property of the tool's parameters schema when
// its root is an object schema. Schema reader errors propagate.
void common_chat_foreach_parameter(
    const common_json & function,
    const std::function<void(size_t, const common_chat_schema_property &,
                             const std::shared_ptr<const common_chat_schema_document> &)> & fn);

// Arguments in any order, each any number of times, with every one flagged in `required` at least
// once, so that a call the grammar lets through can be made: their first occurrences in any order
// for up to six required ones, in the list order beyond (rules named `prefix`-<bit set of the
// missing ones>). Each item carries its own separator.
common_peg_parser common_chat_repeat_covering(common_chat_peg_builder & b, const std::string & prefix,
                                              const std::vector<common_peg_parser> & items,
                                              const std::vector<bool> & required);

// Whether the template source holds the text anywhere: what each format's test is made of (the
// tests and the handlers are declared with the list of formats, in chat-format-dispatch.h).
inline bool common_chat_source_has(const std::string & source, const char * text) {
    return source.find(text) != std::string::npos;
}

// ---- the channel format family (GPT-OSS and its variants) ----

// The family's prompt and settings: the rendered prompt (with GPT-OSS's message rewrite and its
// "<|return|>" replacement when `rewrite`), the generation prompt, GPT-OSS's fields and role
// markers, and the continuation of a stored final message.
common_chat_params common_chat_harmony_prompt(const common_chat_template & tmpl,
                                              const common_chat_render_params & params, bool rewrite);

// Marker parsers of the family; the blank-tolerant form admits blanks inside the markers.
struct common_chat_harmony_markers {
    common_peg_parser blanks;         // nothing, or zero or more "[ ]"
    common_peg_parser start;          // the rule "start": the assistant opening
    common_peg_parser channel_open;   // "<|channel|>" (then blanks)
    common_peg_parser message_open;   // "<|message|>" (then one optional blank)
    common_peg_parser channel;        // the channel opening, then "commentary" or "analysis"
    common_peg_parser content_type;   // optional: space, optional "<|constrain|>", a word
};
common_chat_harmony_markers common_chat_harmony_markers_make(common_chat_peg_builder & b, bool blank_tolerant);

// The rule "tool-<i>": one call with JSON arguments, addressed recipient first or channel first.
common_peg_parser common_chat_harmony_tool_rule(common_chat_peg_builder & b, const common_chat_harmony_markers & m,
                                                size_t i, const common_json & function);

// ---- LFM2 and Inkling ----

// LFM2 (`tool_list_tokens` set) and LFM2.5 (clear): only the preserved tokens differ.
common_chat_params common_chat_params_init_lfm2(const common_chat_template & tmpl,
                                                const common_chat_render_params & params, bool tool_list_tokens);

// Gives each media marker of a user text that fills a text block a message of its own (same
// role, no block opening); text between markers stays in text blocks. Rewrites in place.
void common_chat_inkling_split_media(common_chat_prompt_parts & prompt);

// ---- Gemma4 argument values ----

// Defines the generic value rules "gemma4-string", "gemma4-bool", "gemma4-null",
// "gemma4-number", "gemma4-dict-key", "gemma4-dict-kv", "gemma4-dict", "gemma4-array" and
// "gemma4-value" in the builder.
void common_chat_gemma4_value_rules(common_peg_parser_builder & b);

// Arrays, tuples, objects, resolved references, any-ofs with such an alternative and
// single-member all-ofs of such a member.
bool common_chat_schema_is_structured(const common_chat_schema & schema);

// Builds parsers of the Gemma4 value syntax narrowed to a schema: object keys in a fixed
// (case-folded) order with the required ones present. Needs the generic value rules.
class common_chat_gemma4_schema_parser {
public:
    // With the schema's document, numbers are held to their schema in the grammar.
    common_chat_gemma4_schema_parser(common_peg_parser_builder & builder, std::string prefix,
                                     std::shared_ptr<const common_chat_schema_document> document = nullptr);

    // Throws std::invalid_argument beyond 128 nested build calls.
    common_peg_parser build(const common_chat_schema & schema, const std::string & name);

private:
    common_peg_parser_builder & builder;
    std::string prefix;
    std::shared_ptr<const common_chat_schema_document> document;
    int32_t depth = 0;
    std::map<const common_chat_schema *, std::string> references;

    common_peg_parser build_ref(const common_chat_schema_ref & ref);
    common_peg_parser build_any_of(const common_chat_schema_any_of & any_of, const std::string & name);
    common_peg_parser build_object(const common_chat_schema_object & obj, const std::string & name);
};

// ---- DeepSeek DSML ----

// A copy of the messages with each run of tool results sorted into the order of the
// assistant's preceding tool calls (user messages of the run keep their places).
common_json common_chat_deepseek_reorder_tool_results(const common_chat_render_params & params);
