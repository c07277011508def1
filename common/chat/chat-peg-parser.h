// Chat parsers over the PEG framework: the builder with the tag vocabulary that the mappers
// understand and the helpers chat formats lean on, the tool-call sections derived from a
// request's tool list, the mappers that turn a parse tree of model output into a chat message,
// and the tag capture of small probe parsers.
#pragma once

#include "chat.h"
#include "base/json.h"
#include "grammar/peg-parser.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// ---- helpers usable on any builder ----

// Literal of `text` up to the first occurrence of `stop` (all of it without one, or with an
// empty stop); Epsilon for an empty text.
common_peg_parser common_peg_literal_prefix(common_peg_parser_builder & b, const std::string & text,
                                            const std::string & stop);
// The non-blank middle of `text` as a literal, each surrounding white-space byte optional on its own.
common_peg_parser common_peg_literal_optional_ws(common_peg_parser_builder & b, const std::string & text);
// Each parser exactly once in any order (2 to 6 parsers); otherwise the list order.
common_peg_parser common_peg_any_order(common_peg_parser_builder & b, const std::string & prefix,
                                       const std::vector<common_peg_parser> & parsers);
// Reference to the rule "python-or-json-value": Python and JSON spellings mixed.
common_peg_parser common_peg_python_or_json_value(common_peg_parser_builder & b);

// ---- the chat builder ----

class common_chat_peg_builder : public common_peg_parser_builder {
public:
    using common_peg_parser_builder::until_any;

    common_peg_parser reasoning(const common_peg_parser & p) { return tag("reasoning", p); }
    common_peg_parser content(const common_peg_parser & p) { return tag("content", p); }
    common_peg_parser tool(const common_peg_parser & p) { return tag("tool", p); }
    common_peg_parser tool_open(const common_peg_parser & p) { return atomic(tag("tool-open", p)); }
    common_peg_parser tool_name(const common_peg_parser & p) { return atomic(tag("tool-name", p)); }
    common_peg_parser tool_id(const common_peg_parser & p) { return atomic(tag("tool-id", p)); }
    common_peg_parser tool_args(const common_peg_parser & p) { return tag("tool-args", p); }
    common_peg_parser tool_arg(const common_peg_parser & p) { return tag("tool-arg", p); }
    common_peg_parser tool_arg_open(const common_peg_parser & p) { return atomic(tag("tool-arg-open", p)); }
    common_peg_parser tool_arg_name(const common_peg_parser & p) { return atomic(tag("tool-arg-name", p)); }
    common_peg_parser tool_arg_value(const common_peg_parser & p) { return tag("tool-arg-value", p); }
    common_peg_parser tool_arg_string_value(const common_peg_parser & p) { return tag("tool-arg-string-value", p); }
    common_peg_parser tool_arg_close(const common_peg_parser & p) { return atomic(tag("tool-arg-close", p)); }
    common_peg_parser tool_close(const common_peg_parser & p) { return atomic(tag("tool-close", p)); }

    // One delimiter: parsing runs p, the grammar admits text up to and including the delimiter.
    common_peg_parser until_any(const common_peg_parser & p, const std::string & delimiter) {
        return common_peg_parser_builder::until_any(p, std::vector<std::string>{delimiter});
    }
    common_peg_parser literal_prefix(const std::string & text, const std::string & stop) {
        return common_peg_literal_prefix(*this, text, stop);
    }
    common_peg_parser literal_optional_ws(const std::string & text) {
        return common_peg_literal_optional_ws(*this, text);
    }
    common_peg_parser any_order(const std::string & prefix, const std::vector<common_peg_parser> & parsers) {
        return common_peg_any_order(*this, prefix, parsers);
    }
    common_peg_parser python_or_json_value() { return common_peg_python_or_json_value(*this); }
};

// A small parser built whole, with the parse flags its parses run with (none).
struct common_chat_peg_probe_parser {
    common_peg_arena arena;
    int32_t flags = 0;
};

// Fresh builder, the function's result as root, built. An exception of `fn` passes through.
common_chat_peg_probe_parser common_chat_peg_build_arena(
    const std::function<common_peg_parser(common_peg_parser_builder &)> & fn);

// ---- tool-call sections from a tool list ----

// (prefix, field key) split at the first "."; a key without "." has an empty prefix.
std::pair<std::string, std::string> common_chat_peg_split_key(const std::string & key);

// Choices over the rules "tool-<i>" of all function tools, one per layout of a JSON call object.
common_peg_parser common_chat_peg_tool_call_json_flat(common_chat_peg_builder & b, const common_json & tools,
                                                      const std::string & name_key, const std::string & args_key,
                                                      const std::string & id_key, const std::string & gen_id_key,
                                                      const std::vector<std::string> & key_order, bool with_type);
common_peg_parser common_chat_peg_tool_call_json_name_key(common_chat_peg_builder & b, const common_json & tools,
                                                          const std::string & args_key, const std::string & id_key,
                                                          const std::string & gen_id_key);
common_peg_parser common_chat_peg_tool_call_json_nested(common_chat_peg_builder & b, const common_json & tools,
                                                        const std::string & name_key, const std::string & args_key,
                                                        const std::string & id_key, const std::string & gen_id_key);

// A whole section of JSON call objects between two markers, as the trigger rule "tool-call"
// (optional unless calls are required). Epsilon for an empty tool list.
common_peg_parser common_chat_peg_tool_call_json(common_chat_peg_builder & b, const std::string & section_start,
                                                 const std::string & section_end, const common_json & tools,
                                                 bool parallel, bool required, const std::string & name_key,
                                                 const std::string & args_key, bool in_array, bool name_as_key,
                                                 const std::string & id_key, const std::string & gen_id_key,
                                                 const std::vector<std::string> & key_order, bool with_type);

// A bracketed list of Python-style calls name(arg=value, ...). Epsilon for an empty tool list.
common_peg_parser common_chat_peg_tool_args_from_schema(common_chat_peg_builder & b, const common_json & tools,
                                                        bool parallel, bool python_or_json_values,
                                                        bool allow_undeclared);

// ---- mappers ----

// The text as a JSON string value is written, without the enclosing quotes. Throws
// common_json_error for text that is not valid UTF-8.
std::string json_escape_string_content(const std::string & text);

// Closes what a cut-off arguments text leaves open: a string, then the objects.
void common_chat_close_json_text(std::string & text);

// Outermost descendants of `node` carrying the tag, in input order.
std::vector<common_peg_ast_id> common_peg_ast_collect_by_tag(const common_peg_ast_arena & ast,
                                                             const common_peg_ast_node & node, const std::string & tag);

// The nodes one message field (content or reasoning) was written from, so that the next message
// of a stream, which starts with the previous field's text, appends only the text of what grew.
// The input only grows: a node of the same start and end has the same text, and a node that
// grew at its end has the old text as its text's start.
struct common_chat_text_pieces {
    struct piece {
        size_t start = 0;
        size_t end = 0;
        size_t spans = 0;     // invalid spans in the node
        size_t out_end = 0;   // where its text ends in the field
    };
    std::vector<piece> last;   // the pieces of the text the field holds on entry
    std::vector<piece> now;
    bool diverged = false;   // the nodes differ from `last` other than by growing: field untouched

    // Starts a mapping over the field's previous text (described by `last`).
    void begin() {
        now.clear();
        diverged = false;
    }
    // Appends the node's text (text_utf8) to the field, keeping the previous text where it
    // matches; a mismatch before anything was appended marks the pieces diverged.
    void append(std::string & field, const common_peg_ast_node & node);
    // After the mapping: whether the field was rebuilt as a whole parse writes it.
    bool complete(const std::string & field) const {
        return !diverged && now.size() >= last.size() && field.size() == (now.empty() ? 0 : now.back().out_end);
    }
};

struct common_chat_text_reuse {
    common_chat_text_pieces content;
    common_chat_text_pieces reasoning;
};

// Walks the AST of one parse into a message (content, reasoning, tool calls with JSON arguments).
class common_chat_peg_mapper {
public:
    explicit common_chat_peg_mapper(common_chat_message & msg) : message(msg) {}
    virtual ~common_chat_peg_mapper() = default;

    virtual void from_ast(const common_peg_ast_arena & ast, const common_peg_parse_result & result);
    virtual void map_node(const common_peg_ast_node & node);
    // Python literal spelling rewritten as JSON; JSON text comes out unchanged.
    virtual std::string value_to_json(const std::string & text);

    // When set, content and reasoning extend the message's texts through it.
    common_chat_text_reuse * reuse = nullptr;

protected:
    enum class call_ref : int32_t {
        none,
        pending,
        last
    };

    common_chat_message & message;
    std::optional<common_chat_tool_call> pending_call;
    call_ref current_call = call_ref::none;
    int32_t arg_count = 0;
    bool string_open = false;
    std::string args_buffer;

private:
    common_chat_tool_call * current();
    std::string & call_target();
    void append_pending();
};

class common_chat_peg_gemma4_mapper : public common_chat_peg_mapper {
public:
    using common_chat_peg_mapper::common_chat_peg_mapper;
    void from_ast(const common_peg_ast_arena & ast, const common_peg_parse_result & result) override;
};

class common_chat_peg_minimax_m3_mapper : public common_chat_peg_mapper {
public:
    using common_chat_peg_mapper::common_chat_peg_mapper;
    void from_ast(const common_peg_ast_arena & ast, const common_peg_parse_result & result) override;
};

// ---- tag capture of probe parsers ----

struct common_chat_peg_tag_result {
    common_peg_parse_result result;
    std::map<std::string, std::string> tags;   // tag -> raw text of its last node
};

common_chat_peg_tag_result common_chat_peg_parse_tags(const common_chat_peg_probe_parser & probe,
                                                      const std::string & text, int32_t extra_flags = 0);
// Parses from position 0, 1, ... until one succeeds (or the last byte is reached).
common_chat_peg_tag_result common_chat_peg_parse_tags_anywhere(const common_chat_peg_probe_parser & probe,
                                                               const std::string & text);
