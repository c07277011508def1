#pragma once
// Check kit for chat-format handlers: apply a handler to a tiny template, parse replies whole
// and byte by byte, compare with hand-written message JSON, and run a reply through the handler's
// grammar (from its trigger on when lazy). Header-only: the test-support library does not link
// the common library these helpers call into.
#include "chat/chat-apply.h"
#include "chat/chat-format-dispatch.h"
#include "chat/chat-params.h"
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "nbnf-acceptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace chat_format_kit {

// One user turn, generation prompt on, defaults otherwise.
inline common_chat_render_params base_params() {
    common_chat_render_params p;
    p.messages = common_json::parse(R"([{"role": "user", "content": "Hi"}])");
    p.add_generation_prompt = true;
    return p;
}

inline common_json tools_json(const std::string & text) { return common_json::parse(text); }

// The handler's result; fails the test when the handler changed its inputs.
inline common_chat_params apply(const common_chat_template & tmpl, common_chat_format_handler handler,
                                const common_chat_render_params & params) {
    const std::string before = params.messages.dump() + params.tools.dump() + params.json_schema.dump() +
                               params.extra_context.dump() + params.continue_message.content +
                               params.continue_message.reasoning_content;
    common_chat_params out = handler(tmpl, params);
    const std::string after = params.messages.dump() + params.tools.dump() + params.json_schema.dump() +
                              params.extra_context.dump() + params.continue_message.content +
                              params.continue_message.reasoning_content;
    EXPECT_EQ(before, after) << "handler changed its inputs";
    return out;
}

inline common_chat_message parse(const common_chat_params & params, const std::string & output, bool partial) {
    common_chat_parser_params pp;
    pp.format = params.format;
    pp.generation_prompt = common_token_text(params.generation_prompt);
    return common_chat_peg_parse(params.parser, common_token_text(output), partial, pp);
}

// Whether the parser reads the whole reply as a finished one (no more input expected).
inline bool parses_complete(const common_chat_params & params, const std::string & output) {
    const std::string text = params.generation_prompt + output;
    common_peg_parse_context ctx(text, {}, COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE);
    const common_peg_parse_result r = params.parser.parse(ctx);
    return r.success() && r.end == text.size();
}

// The fields the tables compare: reasoning, content and each call's name and argument text.
inline common_json message_json(const common_chat_message & msg) {
    common_json calls = common_json::array();
    for (const auto & c : msg.tool_calls) {
        common_json call = common_json::object();
        call["name"] = c.name;
        call["arguments"] = c.arguments;
        calls.push_back(call);
    }
    common_json out = common_json::object();
    out["reasoning_content"] = msg.reasoning_content;
    out["content"] = msg.content;
    out["tool_calls"] = calls;
    return out;
}

inline bool is_prefix(const std::string & a, const std::string & b) { return b.compare(0, a.size(), a) == 0; }

// Every field of a message, for comparing two messages whole.
inline std::string message_fields(const common_chat_message & m) {
    common_json calls = common_json::array();
    for (const auto & c : m.tool_calls) {
        calls.push_back(common_json::array({c.name, c.arguments, c.id}));
    }
    common_json parts = common_json::array();
    for (const auto & part : m.content_parts) {
        parts.push_back(common_json::array({part.type, part.text, part.name}));
    }
    return common_json::array(
               {m.role, m.content, parts, calls, m.reasoning_content, m.tool_name, m.tool_call_id, m.extras})
        .dump();
}

// What a stream's message is after a parse: the parse's message, or the error it throws; a parse
// that yields an empty message keeps the previous one.
struct stream_outcome {
    std::string message;
    std::string error;
};

inline stream_outcome outcome_of(const std::function<common_chat_message()> & parse_fn,
                                 const common_chat_message & previous) {
    stream_outcome out;
    try {
        const common_chat_message m = parse_fn();
        const bool empty = m.content.empty() && m.content_parts.empty() && m.tool_calls.empty() &&
                           m.reasoning_content.empty() && m.tool_name.empty() && m.tool_call_id.empty();
        out.message = message_fields(empty ? previous : m);
    } catch (const std::exception & e) {
        out.error = e.what();
        out.message = message_fields(previous);
    }
    return out;
}

// Byte lengths of the chunks a reply is streamed in: `size` bytes each, or one UTF-8 character
// each when size is 0.
inline std::vector<size_t> chunk_lengths(const std::string & text, size_t size) {
    std::vector<size_t> out;
    for (size_t at = 0; at < text.size();) {
        size_t n = size;
        if (n == 0) {
            const unsigned char b = (unsigned char) text[at];
            n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        }
        n = std::min(n, text.size() - at);
        out.push_back(n);
        at += n;
    }
    return out;
}

// Streams the reply through a stream record in chunks of 1 and 3 bytes and of one character:
// after every chunk the streamed message (or error) is that of the whole partial parse of the
// output so far, and finish gives that of the whole final parse.
inline void check_incremental(const common_chat_params & params, const std::string & output) {
    common_chat_parser_params pp;
    pp.format = params.format;
    pp.generation_prompt = common_token_text(params.generation_prompt);
    for (const size_t size : {1, 3, 0}) {
        SCOPED_TRACE("chunks of " + (size == 0 ? std::string("one character") : std::to_string(size) + " bytes"));
        common_chat_msg_stream stream;
        stream.parser = params.parser;
        stream.parser_params = pp;
        common_chat_message previous = stream.message;
        size_t at = 0;
        for (const size_t n : chunk_lengths(output, size)) {
            at += n;
            const stream_outcome want = outcome_of(
                [&]() {
                    return common_chat_peg_parse(params.parser, common_token_text(output.substr(0, at)), true, pp);
                },
                previous);
            const stream_outcome got =
                outcome_of([&]() { return stream.feed(common_token_text(output.substr(at - n, n))); }, previous);
            ASSERT_EQ(got.error, want.error) << "after " << at << " bytes";
            ASSERT_EQ(got.message, want.message) << "after " << at << " bytes";
            EXPECT_EQ(message_fields(stream.message), want.message) << "after " << at << " bytes";
            previous = stream.message;
        }
        const stream_outcome want = outcome_of(
            [&]() { return common_chat_peg_parse(params.parser, common_token_text(output), false, pp); }, previous);
        const stream_outcome got = outcome_of([&]() { return stream.finish(common_token_text()); }, previous);
        EXPECT_EQ(got.error, want.error) << "at finish";
        EXPECT_EQ(got.message, want.message) << "at finish";
    }
}

// Every byte prefix parses as partial output, and what it yields is a prefix of the final message.
inline void check_streaming(const common_chat_params & params, const std::string & output) {
    check_incremental(params, output);
    const common_chat_message final_msg = parse(params, output, false);
    for (size_t n = 0; n <= output.size(); ++n) {
        common_chat_message m;
        ASSERT_NO_THROW(m = parse(params, output.substr(0, n), true)) << "prefix of " << n << " bytes";
        EXPECT_TRUE(is_prefix(m.reasoning_content, final_msg.reasoning_content)) << n << ": " << m.reasoning_content;
        EXPECT_TRUE(is_prefix(m.content, final_msg.content)) << n << ": " << m.content;
        ASSERT_LE(m.tool_calls.size(), final_msg.tool_calls.size()) << n;
        for (size_t i = 0; i < m.tool_calls.size(); ++i) {
            if (!m.tool_calls[i].name.empty()) {
                EXPECT_EQ(m.tool_calls[i].name, final_msg.tool_calls[i].name) << n;
            }
            EXPECT_TRUE(is_prefix(m.tool_calls[i].arguments, final_msg.tool_calls[i].arguments))
                << n << ": " << m.tool_calls[i].arguments << " vs " << final_msg.tool_calls[i].arguments;
        }
    }
}

// Where a lazy grammar starts in the output: the earliest end position at which a trigger fires
// decides; a word starts at its first byte, a pattern at its first group (or its match).
inline size_t trigger_start(const common_chat_params & params, const std::string & output) {
    for (size_t e = 1; e <= output.size(); ++e) {
        const std::string prefix = output.substr(0, e);
        for (const auto & t : params.grammar_triggers) {
            if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
                if (prefix.size() >= t.value.size() &&
                    prefix.compare(prefix.size() - t.value.size(), t.value.size(), t.value) == 0) {
                    return e - t.value.size();
                }
                continue;
            }
            std::smatch m;
            if (t.type == COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL) {
                // a full pattern must match all the text so far, as the sampler anchors it
                if (std::regex_match(prefix, m, std::regex(t.value))) {
                    return m.size() > 1 && m[1].matched ? (size_t) m.position(1) : 0;
                }
                continue;
            }
            if (std::regex_search(prefix, m, std::regex(t.value)) &&
                (size_t) (m.position(0) + m.length(0)) == prefix.size()) {
                return m.size() > 1 && m[1].matched ? (size_t) m.position(1) : (size_t) m.position(0);
            }
        }
    }
    return std::string::npos;
}

// Whether the grammar accepts the reply: a lazy grammar the text from the trigger on (all of a
// reply without a trigger), an eager
// one the generation prompt followed by the reply (the prefill is fed to it).
inline bool grammar_accepts(const common_chat_params & params, const std::string & output) {
    tarn_test::nbnf_acceptor acceptor(params.grammar);
    if (params.grammar_lazy) {
        const size_t start = trigger_start(params, output);
        // no trigger: the grammar never starts and the reply is unconstrained
        return start == std::string::npos || acceptor.accepts(output.substr(start));
    }
    return acceptor.accepts(params.generation_prompt + output);
}

// Applies streamed message differences to a message the way a client rebuilds the answer.
inline void apply_diffs(common_chat_message & m, const std::vector<common_chat_msg_diff> & diffs) {
    for (const auto & d : diffs) {
        m.reasoning_content += d.reasoning_content_delta;
        m.content += d.content_delta;
        if (d.tool_call_index == std::string::npos) {
            continue;
        }
        if (d.tool_call_index == m.tool_calls.size()) {
            m.tool_calls.push_back(d.tool_call_delta);
            continue;
        }
        ASSERT_LT(d.tool_call_index, m.tool_calls.size());
        auto & c = m.tool_calls[d.tool_call_index];
        if (!d.tool_call_delta.name.empty()) {
            c.name = d.tool_call_delta.name;
        }
        if (!d.tool_call_delta.id.empty()) {
            c.id = d.tool_call_delta.id;
        }
        c.arguments += d.tool_call_delta.arguments;
    }
}

// One row of a format table: how the inputs differ from base_params(), the raw reply and the
// message written by hand ("" when the reply must not parse as complete).
struct row {
    std::string name;
    std::function<void(common_chat_render_params &)> setup;
    std::string output;
    std::string expected;
};

// Applies, parses whole (compared with the row), streams, and checks the grammar accepts it.
inline void run_row(const common_chat_template & tmpl, common_chat_format_handler handler, const row & r) {
    SCOPED_TRACE(r.name);
    common_chat_render_params p = base_params();
    if (r.setup) {
        r.setup(p);
    }
    const common_chat_params out = apply(tmpl, handler, p);
    if (r.expected.empty()) {
        EXPECT_FALSE(parses_complete(out, r.output));
        check_incremental(out, r.output);
        return;
    }
    common_chat_message msg;
    ASSERT_NO_THROW(msg = parse(out, r.output, false));
    EXPECT_EQ(message_json(msg).dump(), common_json::parse(r.expected).dump());
    check_streaming(out, r.output);
    if (!out.grammar.empty()) {
        EXPECT_TRUE(grammar_accepts(out, r.output)) << out.grammar;
    }
}

}   // namespace chat_format_kit
