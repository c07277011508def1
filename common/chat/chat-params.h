// Records that travel through template application: the output format and reasoning format
// ids, the rendered prompt in segments, role markers, a request's chat inputs, what a template is
// rendered with, what an application (or a format handler) returns, texts with their token ids
// and what parsing the output needs besides the parser.
#pragma once

#include "chat.h"
#include "params/common-params.h"
#include "base/json.h"
#include "grammar/peg-parser.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jinja {
struct render_limits;
}

enum common_chat_format : int32_t {
    COMMON_CHAT_FORMAT_CONTENT_ONLY = 0,
    COMMON_CHAT_FORMAT_PEG_SIMPLE = 1,
    COMMON_CHAT_FORMAT_PEG_NATIVE = 2,
    COMMON_CHAT_FORMAT_PEG_GEMMA4 = 3,
    COMMON_CHAT_FORMAT_PEG_MINIMAX_M3 = 4,
};

enum common_reasoning_format : int32_t {
    COMMON_REASONING_FORMAT_NONE = 0,
    COMMON_REASONING_FORMAT_AUTO = 1,
    COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY = 2,
    COMMON_REASONING_FORMAT_DEEPSEEK = 3,
};

// The rendered prompt; `is_input` marks text that came from request values.
struct common_chat_prompt_parts {
    struct segment {
        std::string text;
        bool is_input = false;
    };
    std::vector<segment> parts;

    // Empty text is ignored; text of the same origin as the last segment joins it.
    void append(const std::string & text, bool is_input) {
        if (text.empty()) {
            return;
        }
        if (!parts.empty() && parts.back().is_input == is_input) {
            parts.back().text += text;
        } else {
            parts.push_back({text, is_input});
        }
    }

    // All segment texts in order.
    std::string str() const {
        size_t total = 0;
        for (const auto & p : parts) {
            total += p.text.size();
        }
        std::string out;
        out.reserve(total);
        for (const auto & p : parts) {
            out += p.text;
        }
        return out;
    }

    // Replaces the last occurrence of `needle` in the last template segment that holds it (input
    // segments are never edited); an empty needle appends to the last template segment. Nothing
    // changes when no template segment holds the needle.
    void replace_last(const std::string & needle, const std::string & replacement);
};

// common_grammar_trigger (type 0 a token, 1 a word, other values patterns; value; token or -1)
// is the sampling settings' record, shared with them.

struct common_chat_role_marker {
    int32_t role = 0;   // 1 system, 2 assistant, 3 user, 4 tool
    std::string text;
    std::vector<int32_t> tokens;
};

// What a template is rendered with.
struct common_chat_render_params {
    common_json messages;
    common_json tools;
    common_chat_tool_choice tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
    common_json json_schema;
    bool parallel_tool_calls = true;
    common_reasoning_format reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    std::string grammar;
    bool add_generation_prompt = false;
    common_chat_continue_final continue_final = COMMON_CHAT_CONTINUE_FINAL_NONE;
    common_chat_message continue_message;
    bool enable_thinking = true;
    common_json extra_context;
    bool add_bos = false;
    bool add_eos = false;
    bool is_inference = true;
    // Work budget the render draws on (shared by the template analysis' probe renders); null:
    // the engine's own limits for one render.
    std::shared_ptr<jinja::render_limits> limits;
};

// What an application, a format handler or a parser built from an analysis returns.
struct common_chat_params {
    common_chat_format format = COMMON_CHAT_FORMAT_CONTENT_ONLY;
    common_chat_prompt_parts prompt;
    std::string grammar;
    bool grammar_lazy = false;
    std::string generation_prompt;
    bool supports_thinking = false;
    std::string thinking_start_tag;
    std::vector<std::string> thinking_end_tags;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::vector<std::string> preserved_tokens;
    std::vector<std::string> additional_stops;
    common_peg_arena parser;
    std::vector<common_chat_role_marker> role_markers;
};

// One request's chat inputs, as the server parsed them.
struct common_chat_inputs {
    std::vector<common_chat_message> messages;
    std::string grammar;
    std::string json_schema;   // JSON text of a response schema
    bool add_generation_prompt = true;
    common_chat_continue_final continue_final = COMMON_CHAT_CONTINUE_FINAL_NONE;
    bool use_jinja = true;   // false: the model library's built-in templates
    std::vector<common_chat_tool> tools;
    common_chat_tool_choice tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
    bool parallel_tool_calls = false;
    common_reasoning_format reasoning_format = COMMON_REASONING_FORMAT_NONE;
    bool enable_thinking = true;
    std::map<std::string, std::string> chat_template_kwargs;   // name -> JSON text
    bool force_pure_content = false;
};

// A text with the ids of the tokens it came from: `tokens` is empty or has one entry per byte,
// the id on the first byte of each token's piece and -1 on the others.
struct common_token_text {
    std::string text;
    std::vector<int32_t> tokens;

    common_token_text() = default;
    // The text with -1 for every byte.
    explicit common_token_text(std::string t) : text(std::move(t)), tokens(text.size(), -1) {}

    // Joins another record behind (append) or in front (prepend). When only one side has ids,
    // the other side's bytes get -1, so the result keeps one id per byte.
    void append(const common_token_text & other);
    void prepend(const common_token_text & other);
    // Bytes [pos, pos + len) (len cut at the end) with their ids; pos past the end throws
    // std::out_of_range.
    common_token_text substr(size_t pos, size_t len = std::string::npos) const;
    // Keeps the first n bytes (and ids); nothing changes when n is not below the length.
    void truncate(size_t n);
};

// What parsing model output needs besides the parser arena.
struct common_chat_parser_params {
    common_chat_format format = COMMON_CHAT_FORMAT_CONTENT_ONLY;
    common_token_text generation_prompt;   // parsed as if the model had written it
    bool debug = false;                    // trace the parse and print the AST
};
