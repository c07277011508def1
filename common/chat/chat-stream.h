// Reading model output back into a chat message: the parse of the whole output (or of what has
// been generated so far) with a request's output parser, the per-request streaming record that
// re-parses on every chunk, the differences between two successive messages that a streamed
// answer is made of, and the names of the output and reasoning formats.
#pragma once

#include "chat-params.h"
#include "chat-peg-parser.h"
#include "grammar/peg-parser.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct common_sampling_params;

// The message the output parses to; is_partial while the output may still grow. An empty arena
// parses everything as content. Throws std::runtime_error "The model produced output that does
// not match the expected <format> format" (and the parser's nesting error).
common_chat_message common_chat_peg_parse(const common_peg_arena & arena, const common_token_text & input,
                                          bool is_partial, const common_chat_parser_params & params);

// The parse of a streamed output kept between feeds. A copy starts empty: its first feed parses
// the output so far anew.
struct common_chat_stream_parse {
    std::unique_ptr<common_peg_incremental_parse> parse;
    size_t covered = 0;             // bytes of the accumulated output that `parse` holds
    common_chat_text_reuse texts;   // what the message's content and reasoning were written from
    bool texts_valid = false;       // whether `texts` describes the stream's message

    common_chat_stream_parse() = default;
    common_chat_stream_parse(const common_chat_stream_parse &) {}
    common_chat_stream_parse(common_chat_stream_parse &&) = default;
    common_chat_stream_parse & operator=(const common_chat_stream_parse & other) {
        if (this != &other) {
            *this = common_chat_stream_parse();
        }
        return *this;
    }
    common_chat_stream_parse & operator=(common_chat_stream_parse &&) = default;
};

// A prepared chat request: what generation needs (prompt, grammar settings, output parser, role
// markers) and the streaming state of its output. One copy per task, used by one thread at a time.
struct common_chat_msg_stream {
    common_chat_prompt_parts prompt;
    std::string grammar;
    bool grammar_lazy = false;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::set<int32_t> preserved_tokens;
    std::vector<std::string> additional_stops;
    std::string generation_prompt;
    std::string thinking_start_tag;
    std::vector<std::string> thinking_end_tags;
    common_chat_parser_params parser_params;
    common_peg_arena parser;
    std::vector<common_chat_role_marker> role_markers;
    common_token_text accumulated;
    common_chat_message message;
    bool prepared = false;
    bool finished = false;
    common_chat_stream_parse stream_parse;

    // Appends the chunk and parses everything as partial output, reusing what the last feed's
    // parse found that the chunk cannot change; a parse that yields nothing keeps the previous
    // message. Fatal after finish(). Parse errors propagate.
    const common_chat_message & feed(const common_token_text & chunk);
    // The last chunk (possibly empty), parsed as complete output. Fatal when called twice.
    const common_chat_message & finish(const common_token_text & chunk);

    // Copies the grammar settings of a prepared record into the task's sampling settings; an
    // unprepared record changes nothing.
    void apply_to_sampling(common_sampling_params & sparams) const;
};

// One streaming difference; tool_call_index is npos when the diff concerns no tool call.
struct common_chat_msg_diff {
    std::string reasoning_content_delta;
    std::string content_delta;
    size_t tool_call_index = std::string::npos;
    common_chat_tool_call tool_call_delta;
};

// The differences from `previous` to `current`. Throws std::runtime_error "Invalid diff: ..." when
// the current message contradicts the previous one.
std::vector<common_chat_msg_diff> common_chat_msg_diff_compute(const common_chat_message & previous,
                                                               const common_chat_message & current);

// What `current` adds to `previous`: "" when it shrank; throws std::runtime_error when `previous`
// is not a prefix of it.
std::string common_chat_string_diff(const std::string & previous, const std::string & current);

// "Content-only", "peg-simple", ...; another id throws std::runtime_error "Unknown chat format".
std::string common_chat_format_name(int32_t format);
// "none", "auto", "deepseek-legacy", "deepseek"; another id throws std::runtime_error.
std::string common_reasoning_format_name(int32_t format);
// Exact, case-sensitive name; another text throws std::runtime_error "Unknown reasoning format: <text>".
common_reasoning_format common_reasoning_format_from_name(const std::string & name);
