#pragma once
// Shared helpers for the chat parser test programs: build an arena with the chat builder, parse
// a text whole or as streamed output, and map the parse into a message. Header-only: the
// test-support library does not link the common library these helpers call into.
#include "chat/chat-peg-parser.h"

#include <functional>
#include <memory>
#include <string>

namespace chat_peg_test {

inline common_peg_arena build(const std::function<common_peg_parser(common_chat_peg_builder &)> & fn) {
    common_chat_peg_builder b;
    b.set_root(fn(b));
    return b.build();
}

// Whether the whole text matches (the arena's root must end with an End node to mean "whole").
inline bool accepts(const common_peg_arena & arena, const std::string & text) {
    common_peg_parse_context ctx(text);
    const auto r = arena.parse(ctx);
    return r.success() && r.end == text.size();
}

// A parse kept together with the context its AST texts point into.
struct parsed {
    std::unique_ptr<common_peg_parse_context> ctx;
    common_peg_parse_result result;
};

// flags: COMMON_PEG_PARSE_FLAG_LENIENT for output still streaming, plus INPUT_COMPLETE at the end.
inline parsed parse(const common_peg_arena & arena, const std::string & text, int32_t flags) {
    parsed p;
    p.ctx = std::make_unique<common_peg_parse_context>(text, std::vector<int32_t>{}, flags);
    p.result = arena.parse(*p.ctx);
    return p;
}

// The message a mapper of type M makes of the parse (role "assistant").
template <typename M = common_chat_peg_mapper>
common_chat_message map(const common_peg_arena & arena, const std::string & text, bool partial) {
    const int32_t flags = COMMON_PEG_PARSE_FLAG_LENIENT | (partial ? 0 : COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE);
    parsed p = parse(arena, text, flags);
    common_chat_message msg;
    msg.role = "assistant";
    M mapper(msg);
    mapper.from_ast(p.ctx->ast, p.result);
    return msg;
}

}   // namespace chat_peg_test
