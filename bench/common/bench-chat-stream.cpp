// Streaming output parsing.
//
// BM_StreamedFeed: the per-token cost of a stream, one feed() of a 4-byte chunk to a stream that
// has parsed the rest of the reply chunk by chunk (64-byte feeds up to the length, then 16
// untimed 4-byte feeds, as a stream's last tokens were), at reply lengths 256 B, 8 KB and 32 KB, for
// plain content (no parser), a reasoning format (<think>...</think> then content) and a tool-call
// format (reasoning + content + a JSON call over 50 tools, the reply growing inside a call's string
// argument). The lengths are interleaved inside every iteration (256, 8k, 32k, 256, 8k, ...), and
// next to each the whole re-parse of the same text (what a feed cost before it was incremental).
// Counters: us_<len> per feed, reparse_us_<len>, and ratio_8k = us_8k / us_256 (goal <= 1.2) and
// ratio_32k. Every iteration's setup is untimed (manual time); a short --benchmark_min_time
// (0.02) with --benchmark_repetitions gives the median and spread of the ratios.
//
// BM_FeedReparse*, BM_Utf8DecodePass: the whole re-parse at 1, 8 and 32 KB with the reasoning +
// tool-call parser and with none, and a single UTF-8 decoding pass over the same text as its peer.
#include "chat/chat-peg-parser.h"
#include "chat/chat-stream.h"
#include "unicode-utf8.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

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

common_peg_arena tool_call_parser() {
    common_chat_peg_builder b;
    const auto reasoning = b.optional(b.literal("<think>") + b.reasoning(b.until("</think>")) + b.literal("</think>"));
    const auto calls = common_chat_peg_tool_call_json(b, "<tool_call>", "</tool_call>", fifty_tools(), true, false,
                                                      "name", "arguments", false, false, "", "", {}, false);
    b.set_root(b.seq({reasoning, b.content(b.until("<tool_call>")), calls, b.end()}));
    return b.build();
}

common_peg_arena reasoning_parser() {
    common_chat_peg_builder b;
    const auto reasoning = b.optional(b.literal("<think>") + b.reasoning(b.until("</think>")) + b.literal("</think>"));
    b.set_root(b.seq({reasoning, b.content(b.until()), b.end()}));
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

// Text of `size` bytes from a repeated phrase (ASCII and UTF-8; no marker, quote or backslash).
std::string filler(size_t size) {
    const std::string words = "answer text \xF0\x9F\x98\x80 w\xC3\xB6rld \xE2\x80\x94 ";
    std::string out;
    while (out.size() < size) {
        out += words;
    }
    return out.substr(0, size);
}

enum class stream_format {
    content,
    reasoning,
    tool_call
};

// A reply of `length` bytes in the format, with 160 more bytes after it for the feeds after the setup.
std::string reply_of(stream_format format, size_t length) {
    switch (format) {
        case stream_format::content: return filler(length + 160);
        case stream_format::reasoning: return "<think>" + filler(length / 2) + "</think>" + filler(length / 2 + 160);
        case stream_format::tool_call:
            return "<think>Plan.</think>Checking.<tool_call>{\"name\": \"tool_42\", \"arguments\": {\"city\": \"" +
                   filler(length + 160);
    }
    return "";
}

const size_t FEED = 4;       // bytes of one token's text
const size_t FEEDS = 16;     // timed feeds per setup
const size_t WARM = 16;      // untimed token-sized feeds before them
const size_t SETUP = 64;     // bytes per feed while the stream is brought to the measured length
const size_t REPARSES = 4;   // whole re-parses timed per setup (of the texts of the first feeds)
const size_t LENGTHS[] = {256, 8 << 10, 32 << 10};

struct length_run {
    std::string reply;
    size_t length = 0;
    double feed_seconds = 0;
    double reparse_seconds = 0;
};

// One stream brought to `run.length` bytes, then FEEDS feeds timed; the whole re-parse of the
// same texts timed after them.
void measure(stream_format format, length_run & run) {
    common_chat_msg_stream s;
    if (format == stream_format::tool_call) {
        static const common_peg_arena arena = tool_call_parser();
        s.parser = arena;
    } else if (format == stream_format::reasoning) {
        static const common_peg_arena arena = reasoning_parser();
        s.parser = arena;
    }
    s.parser_params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    for (size_t at = 0; at < run.length; at += SETUP) {
        s.feed(common_token_text(run.reply.substr(at, std::min(SETUP, run.length - at))));
    }
    // the last stretch before the measured length in token-sized feeds, as a stream has it
    for (size_t at = run.length; at < run.length + WARM * FEED; at += FEED) {
        s.feed(common_token_text(run.reply.substr(at, FEED)));
    }
    std::vector<common_token_text> chunks;
    for (size_t k = 0; k < FEEDS; ++k) {
        chunks.emplace_back(run.reply.substr(run.length + (WARM + k) * FEED, FEED));
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto & chunk : chunks) {
        benchmark::DoNotOptimize(s.feed(chunk));
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (size_t k = 1; k <= REPARSES; ++k) {
        benchmark::DoNotOptimize(common_chat_peg_parse(
            s.parser, common_token_text(run.reply.substr(0, run.length + (WARM + k) * FEED)), true, s.parser_params));
    }
    const auto t2 = std::chrono::steady_clock::now();
    run.feed_seconds += std::chrono::duration<double>(t1 - t0).count();
    run.reparse_seconds += std::chrono::duration<double>(t2 - t1).count();
}

void BM_StreamedFeed(benchmark::State & state) {
    const auto format = (stream_format) state.range(0);
    std::vector<length_run> runs;
    for (const size_t length : LENGTHS) {
        length_run r;
        r.length = length;
        r.reply = reply_of(format, length);
        runs.push_back(std::move(r));
    }
    for (auto _ : state) {
        double timed = 0;
        for (auto & r : runs) {
            const double before = r.feed_seconds;
            measure(format, r);
            timed += r.feed_seconds - before;
        }
        state.SetIterationTime(timed);
    }
    const double feeds = (double) state.iterations() * FEEDS;
    const double reparses = (double) state.iterations() * REPARSES;
    const char * names[] = {"256", "8k", "32k"};
    for (size_t i = 0; i < runs.size(); ++i) {
        state.counters[std::string("us_") + names[i]] = runs[i].feed_seconds / feeds * 1e6;
        state.counters[std::string("reparse_us_") + names[i]] = runs[i].reparse_seconds / reparses * 1e6;
    }
    state.counters["ratio_8k"] = runs[1].feed_seconds / runs[0].feed_seconds;
    state.counters["ratio_32k"] = runs[2].feed_seconds / runs[0].feed_seconds;
}

// The whole re-parse of the output on every chunk; `parsed` checks its message, which the
// benchmark skips with `why` when it fails.
template <typename Check>
void reparse_whole(benchmark::State & state, const common_peg_arena & arena, const common_chat_parser_params & params,
                   const std::string & text, Check parsed, const char * why) {
    const common_token_text whole(text);
    if (!parsed(common_chat_peg_parse(arena, whole, true, params))) {
        state.SkipWithError(why);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(common_chat_peg_parse(arena, whole, true, params));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
}

void BM_FeedReparse(benchmark::State & state) {
    const std::string text = output_of((size_t) state.range(0));
    static const common_peg_arena arena = tool_call_parser();
    common_chat_parser_params params;
    params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    reparse_whole(
        state, arena, params, text, [](const common_chat_message & m) { return m.tool_calls.size() == 1; },
        "the output does not parse into one call");
}

void BM_FeedReparsePlainContent(benchmark::State & state) {
    const std::string text = output_of((size_t) state.range(0));
    const common_peg_arena none;
    reparse_whole(
        state, none, common_chat_parser_params(), text,
        [&](const common_chat_message & m) { return m.content == text; },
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

BENCHMARK(BM_StreamedFeed)
    ->ArgName("format")
    ->Arg((int) stream_format::content)
    ->Arg((int) stream_format::reasoning)
    ->Arg((int) stream_format::tool_call)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedReparse)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);
BENCHMARK(BM_FeedReparsePlainContent)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);
BENCHMARK(BM_Utf8DecodePass)->Arg(1 << 10)->Arg(8 << 10)->Arg(32 << 10);

BENCHMARK_MAIN();
