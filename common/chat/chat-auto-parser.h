// The template analysis: for a chat template that no specialized format handles, probe
// renderings that differ in one respect are compared, and the markers of the model's output
// format are read from their differences: turn starts, reasoning and content markers, and how
// tool calls, function names, arguments and call ids are written. The record is filled once when
// the template loads and only read afterwards.
#pragma once

#include "grammar/peg-parser.h"
#include "template-engine/caps.h"

#include <cstdint>
#include <string>
#include <vector>

struct common_chat_template;
struct common_chat_render_params;
struct common_chat_params;
class common_chat_peg_builder;

namespace autoparser {

struct build_context;

enum class reasoning_mode_kind : int32_t {
    NONE = 0,
    TAG_BASED = 1,    // reasoning between markers
    TOOLS_ONLY = 2,   // reasoning rendered only in messages that carry tool calls
};

enum class content_mode_kind : int32_t {
    PLAIN = 0,
    ALWAYS_WRAPPED = 1,
    WRAPPED_WITH_REASONING = 2,   // set only by template workarounds
};

enum class tool_mode_kind : int32_t {
    NONE = 0,
    JSON_NATIVE = 1,       // each call a JSON object
    TAG_WITH_JSON = 2,     // calls in markers, arguments as JSON
    TAG_WITH_TAGGED = 3,   // calls in markers, each argument in markers
};

enum class call_id_position : int32_t {
    NONE = 0,
    PRE_FUNC_NAME = 1,
    BETWEEN_FUNC_AND_ARGS = 2,
    POST_ARGS = 3,
};

// "NONE", "TAG_BASED", ...; "UNKNOWN" for a value outside the list.
const char * reasoning_mode_name(reasoning_mode_kind mode);
const char * content_mode_name(content_mode_kind mode);
const char * tool_mode_name(tool_mode_kind mode);
const char * call_id_position_name(call_id_position pos);

class analyze_base {
public:
    analyze_base() = default;
    explicit analyze_base(const common_chat_template * tmpl) : tmpl(tmpl) {}
    virtual ~analyze_base() = default;
    analyze_base(const analyze_base &) = default;
    analyze_base(analyze_base &&) = default;
    analyze_base & operator=(const analyze_base &) = default;
    analyze_base & operator=(analyze_base &&) = default;

    // This analyzer's share of a request's output parser, made in the context's builder; the
    // base contributes nothing.
    virtual common_peg_parser build(build_context & ctx) const;

protected:
    const common_chat_template * tmpl = nullptr;   // not owned; null in an analyzer never run
};

class analyze_reasoning : public analyze_base {
public:
    analyze_reasoning() = default;
    explicit analyze_reasoning(const common_chat_template * tmpl) : analyze_base(tmpl) {}

    reasoning_mode_kind reasoning_mode = reasoning_mode_kind::NONE;
    std::string reasoning_start;   // may be empty when only the end shows in the output
    std::string reasoning_end;

    // Reasoning text in an assistant turn and the markers around it.
    void compare_reasoning_presence();
    // What switching thinking on or off adds to the generation prompt.
    void compare_thinking_enabled();
    // Whether reasoning is rendered only beside tool calls.
    void compare_reasoning_scope();

    // The optional reasoning block, or eps without reasoning extraction.
    common_peg_parser build(build_context & ctx) const override;
};

class analyze_content : public analyze_base {
public:
    analyze_content() = default;
    // Runs the content analysis.
    analyze_content(const common_chat_template * tmpl, const analyze_reasoning & reasoning);

    content_mode_kind content_mode = content_mode_kind::PLAIN;
    std::string content_start;
    std::string content_end;

    bool is_always_wrapped() const {
        return content_mode == content_mode_kind::ALWAYS_WRAPPED && !content_start.empty() && !content_end.empty();
    }

    // Reasoning, content and the end of input.
    common_peg_parser build(build_context & ctx) const override;
    // The optional wrapped content block; eps when content is not wrapped.
    common_peg_parser build_wrapped_block(build_context & ctx) const;
};

struct autoparser;

class analyze_tools : public analyze_base {
public:
    struct format_fields {
        tool_mode_kind tool_mode = tool_mode_kind::NONE;
        std::string tool_section_start;
        std::string tool_section_end;
        std::string per_call_start;
        std::string per_call_end;
        bool fun_name_is_key = false;
        bool calls_in_array = false;
        bool accepts_type_function = false;   // set only by template workarounds
        std::string function_wrapper_key = "function";
        std::string name_field = "name";   // dotted path when nested
        std::string args_field = "arguments";
        std::string id_field;
        std::string gen_id_field;
        std::vector<std::string> parameter_order;
    };
    struct function_fields {
        std::string func_name_prefix;
        std::string func_name_suffix;
        std::string func_args_separator;
        std::string func_close;
    };
    struct argument_fields {
        std::string args_start;
        std::string args_end;
        std::string arg_name_prefix;
        std::string arg_name_suffix;
        std::string arg_value_prefix;
        std::string arg_value_suffix;
        std::string arg_separator;
        bool per_call_end_after_space = false;   // set only by template workarounds
    };

    analyze_tools() = default;
    // Runs the tool-call analysis; the record gives the capabilities.
    analyze_tools(const common_chat_template * tmpl, const autoparser & record, const analyze_reasoning & reasoning);

    format_fields format;
    function_fields function;
    argument_fields arguments;
    call_id_position call_id_pos = call_id_position::NONE;
    std::string call_id_prefix;
    std::string call_id_suffix;

    // Classifies the call format and fills the format fields.
    void analyze_tool_calls(const analyze_reasoning & reasoning, bool parallel_calls);
    // Section markers that the second of two JSON calls repeats become per-call markers.
    void analyze_json_native_parallel_calls();
    void split_outer_section(const std::string & second);
    // The same for the tag formats, and a per-call end seen once for two calls becomes the section end.
    void check_per_call_markers();
    void extract_function_markers();
    void extract_argument_name_markers();
    void extract_argument_value_markers();
    void extract_argument_separator();
    void extract_args_markers();
    void extract_call_id_markers();

    // Reasoning, content before the calls, the calls of the request's tools and the end of input;
    // the content build (after an error line) when the call format is unknown.
    common_peg_parser build(build_context & ctx) const override;
    common_peg_parser build_json_native(build_context & ctx) const;
    common_peg_parser build_tag_with_json(build_context & ctx) const;
    common_peg_parser build_tag_with_tagged(build_context & ctx) const;
    // One call: opening with the name, call id, arguments and close.
    common_peg_parser build_tool_call(common_chat_peg_builder & b, const std::string & name,
                                      const common_peg_parser & call_id, bool id_expected,
                                      const common_peg_parser & args, const common_peg_parser * lookahead) const;

private:
    void analyze_json_call(const std::string & call_text);
    void analyze_tagged_sections(const std::string & call_text);
};

// The analysis record.
struct autoparser {
    jinja::caps caps;
    std::string user_msg_start;
    std::string assistant_msg_start;
    analyze_reasoning reasoning;
    analyze_content content;
    analyze_tools tools;
    bool analysis_done = false;
    std::vector<std::string> preserved_tokens;   // trimmed, without duplicates
    std::vector<std::string> additional_stops;   // filled only by template workarounds

    std::string detect_assistant_start_marker(const common_chat_template & tmpl) const;
    std::string detect_user_start_marker(const common_chat_template & tmpl) const;
};

// Fills a record in its initial state. Exceptions of the JSON value and the string operations
// end the analysis and pass through; a failed tool-call analysis only leaves the tool mode NONE.
void analyze_template(autoparser & record, const common_chat_template & tmpl);

// Appends the trimmed marker unless it is empty or already there.
void add_preserved_token(autoparser & record, const std::string & marker);

// What every build operation works with.
struct build_context {
    common_chat_peg_builder & builder;
    const common_chat_render_params & inputs;
    common_peg_parser reasoning_parser;   // eps until the reasoning analyzer has built it
    bool extract_reasoning = false;
    const analyze_reasoning * reasoning_analysis = nullptr;
    const analyze_content * content_analysis = nullptr;
};

// The request's prompt, generation prompt, output parser, grammar and triggers from an analysed
// template. Throws std::invalid_argument for a record that was never analysed; renderer, schema
// and grammar errors pass through.
common_chat_params build_parser(const common_chat_template & tmpl, const common_chat_render_params & inputs,
                                const autoparser & analysis);

}   // namespace autoparser
