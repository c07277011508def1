// Records that travel through template application: the output format and reasoning format
// ids, the rendered prompt in segments, grammar triggers and role markers, what a template is
// rendered with, and what an application (or a format handler) returns.
#pragma once

#include "chat.h"
#include "json.h"
#include "peg-parser.h"

#include <cstdint>
#include <string>
#include <vector>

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

    std::string str() const {
        std::string out;
        for (const auto & p : parts) {
            out += p.text;
        }
        return out;
    }
};

struct common_grammar_trigger {
    int32_t type = 0;   // 0 a token, 1 a word; other values are patterns
    std::string value;
    int32_t token = -1;
};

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
