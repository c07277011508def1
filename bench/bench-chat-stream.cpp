// Streaming output parsing: one feed() of a short chunk re-parses the whole output so far with a
// reasoning + tool-call parser over 50 tools, and with no parser (the plain-content parse of a
// native completion stream), at 1, 8 and 32 KB of accumulated output. The peer is a single UTF-8
// decoding pass (utf8_decode_at) over the same text; the goal is a feed within 20 times that pass.
#include "chat/chat-peg-parser.h"
#include "chat/chat-stream.h"
#include "unicode-utf8.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

common_json fifty_tools() {
    common_json tools = common_json::array();
    for (int i = 0; i < 50; ++i) {
        tools.push_back(common_json::parse(
            R"({"type": "function", "function": {"name": "tool_)" + std::to_string(i) +
            R"(", "description": "d", "parameters": {"type": "object", "properties": {"city": {"type": "string"},)"
            R"( "days": {"type": "integer"}}, "required": ["city"]}}})"));
    }
    return tools;
}

common_peg_arena parser() {
    common_chat_peg_builder b;
    const auto reasoning = b.optional(b.literal("<think>") + b.reasoning(b.until("</think>")) + b.literal("</think>"));
    const auto calls = common_chat_peg_tool_call_json(b, "<tool_call>", "</tool_call>", fifty_tools(), true, false,
                                                      "name", "arguments", false, false, "", "", {}, false);
    b.set_root(b.seq({reasoning, b.content(b.until("<tool_call>")), calls, b.end()}));
    return b.build();
}

// About `size` bytes: half reasoning, then content, then one call; mixed ASCII and UTF-8.
std::string output_of(size_t size) {
    const std::string call =
        "<tool_call>{\"name\": \"tool_42\", \"arguments\": {\"city\": \"Par\xC3\xADs\", \"days\": 3}}"
        "</tool_call>";
    const std::string words = "thinking about the w\xC3\xB6rld \xE2\x80\x94 step ";
    std::string reasoning;
    while (reasoning.size() < size / 2) {
        reasoning += words;
    }
    std::string content;
    while (content.size() + reasoning.size() + call.size() + 15 < size) {
        content += "answer text \xF0\x9F\x98\x80 ";
    }
    return "<think>" + reasoning + "</think>" + content + call;
}

// Feeds the last 16 bytes of the output again and again to a stream that holds the rest; `parsed`
// checks the first feed's message, which the benchmark skips with `why` when it fails.
template <typename Check>
void feed_last_chunk(benchmark::State & state, common_chat_msg_stream & s, const std::string & text, Check parsed,
                     const char * why) {
    const size_t chunk = 16;
    s.message.role = "assistant";
    s.accumulated = common_token_text(text.substr(0, text.size() - chunk));
    const common_token_text last(text.substr(text.size() - chunk));
    if (!parsed(s.feed(last))) {
        state.SkipWithError(why);
        return;
    }
    for (auto _ : state) {
        s.accumulated.truncate(text.size() - chunk);
        benchmark::DoNotOptimize(s.feed(last));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
}

void BM_FeedReparse(benchmark::State & state) {
    const std::string text = output_of((size_t) state.range(0));
    common_chat_msg_stream s;
    s.parser = parser();
    s.parser_params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    feed_last_chunk(
        state, s, text, [](const common_chat_message & m) { return m.tool_calls.size() == 1; },
        "the output does not parse into one call");
}

void BM_FeedReparsePlainContent(benchmark::State & state) {
    const std::string text = output_of((size_t) state.range(0));
    common_chat_msg_stream s;
    feed_last_chunk(
        state, s, text, [&](const common_chat_message & m) { return m.content == text; },
        "the output does not parse into its own text");
}

void BM_Utf8DecodePass(benchmark::State & state) {
    const std::string text = output_of((size_t) state.range(0));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t pos = 0; pos < text.size();) {
            const utf8_decode_result r = utf8_decode_at(text, pos);
            sum += r.codepoint;
            pos += r.length > 0 ? r.length : 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
}

}   // namespace

BENCHMARK(BM_FeedReparse)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);
BENCHMARK(BM_FeedReparsePlainContent)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);
BENCHMARK(BM_Utf8DecodePass)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);

BENCHMARK_MAIN();
