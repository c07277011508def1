/*
 * Parses model output into chat messages, whole or chunk by chunk, and computes the deltas between
 * two such messages. Both ways put the generation prompt in front of the output, run the parser,
 * and let a mapper chosen by format write the message. A stream keeps an incremental parse and a
 * description of the content and reasoning already written, so that a new message can extend the
 * old strings instead of rebuilding them. Feeding accepts partial input and may be repeated;
 * finishing happens once, parses everything again as complete input, and allows no feed
 * afterwards.
 */
#include "chat-stream.h"

#include "chat-peg-parser.h"
#include "base/log.h"
#include "nabla.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

// ---- texts with token ids ----

namespace {

// The ids of a record, or -1 per byte when it has none (the other side of a join has ids).
std::vector<int32_t> ids_or_padding(const common_token_text & t) {
    return t.tokens.empty() ? std::vector<int32_t>(t.text.size(), -1) : t.tokens;
}

}   // namespace

// When neither side has ids the result stays without them. As soon as one side has them, the other
// is padded with -1 per byte, so the id list keeps the length of the text: "ab" without ids plus
// "c" with id 5 gives -1, -1, 5.
void common_token_text::append(const common_token_text & other) {
    if (!tokens.empty() || !other.tokens.empty()) {
        if (tokens.empty()) {
            // Has to run before the text grows, because the padding is sized by the old text.
            tokens.assign(text.size(), -1);
        }
        const std::vector<int32_t> more = ids_or_padding(other);
        tokens.insert(tokens.end(), more.begin(), more.end());
    }
    text += other.text;
}

// Follows the same padding rule as append, with the other record's ids and bytes going in at the
// front.
void common_token_text::prepend(const common_token_text & other) {
    if (!tokens.empty() || !other.tokens.empty()) {
        if (tokens.empty()) {
            tokens.assign(text.size(), -1);
        }
        const std::vector<int32_t> front = ids_or_padding(other);
        tokens.insert(tokens.begin(), front.begin(), front.end());
    }
    text.insert(0, other.text);
}

common_token_text common_token_text::substr(size_t pos, size_t len) const {
    common_token_text out;
    out.text = text.substr(pos, len);   // throws std::out_of_range past the end
    if (!tokens.empty()) {
        // The end comes from the extracted text and not from `len`, which may reach past the end:
        // position 3 with length 10 in a 5-byte text takes ids 3 and 4.
        out.tokens.assign(tokens.begin() + (std::ptrdiff_t) pos,
                          tokens.begin() + (std::ptrdiff_t)(pos + out.text.size()));
    }
    return out;
}

void common_token_text::truncate(size_t n) {
    if (n >= text.size()) {
        return;
    }
    // Cuts at a byte offset, which may fall inside a token's piece; the id on the piece's first
    // byte then stays with the shortened text.
    text.resize(n);
    if (!tokens.empty()) {
        tokens.resize(n);
    }
}

// ---- parsing ----

namespace {

// Built on first use and then shared; initialisation of a local static runs once even with several
// threads. The whole input becomes content.
const common_peg_arena & pure_content_arena() {
    static const common_peg_arena arena = [] {
        common_chat_peg_builder b;
        b.set_root(b.seq({b.content(b.until()), b.end()}));
        return b.build();
    }();
    return arena;
}

// The mapper writes straight into `msg`. A null `reuse` makes it write the texts without the piece
// records; otherwise content and reasoning extend what `msg` already holds. It has to be set
// before the walk starts.
void map_message(const common_peg_ast_arena & ast, const common_peg_parse_result & result, common_chat_format format,
                 common_chat_message & msg, common_chat_text_reuse * reuse) {
    auto run = [&](common_chat_peg_mapper && mapper) {
        mapper.reuse = reuse;
        mapper.from_ast(ast, result);
    };
    if (format == COMMON_CHAT_FORMAT_PEG_GEMMA4) {
        run(common_chat_peg_gemma4_mapper(msg));
    } else if (format == COMMON_CHAT_FORMAT_PEG_MINIMAX_M3) {
        run(common_chat_peg_minimax_m3_mapper(msg));
    } else {
        run(common_chat_peg_mapper(msg));
    }
}

// The role is left out of the test, since a mapped message gets "assistant" even when the parse
// found nothing to show.
bool message_is_empty(const common_chat_message & m) {
    return m.content.empty() && m.content_parts.empty() && m.tool_calls.empty() && m.reasoning_content.empty() &&
           m.tool_name.empty() && m.tool_call_id.empty();
}

// Returns a reference to the argument or to the static parser, so the caller's arena must outlive
// its use.
const common_peg_arena & output_parser(const common_peg_arena & arena) {
    if (arena.nodes.empty()) {
        LOG_DBG("No parser definition detected, assuming pure content parser.");
        return pure_content_arena();
    }
    return arena;
}

// The message of one parse of the output (the generation prompt and the output in ctx.input),
// written into `msg`, which is empty or holds the texts that `reuse` describes.
void message_of_parse(const common_peg_parse_context & ctx, const common_peg_parse_result & result, bool is_partial,
                      const common_chat_parser_params & params, common_chat_message & msg,
                      common_chat_text_reuse * reuse) {
    // Needing more input counts as a usable result here, for partial and complete parses alike.
    if (result.success() || result.need_more_input()) {
        msg.role = "assistant";
        map_message(ctx.ast, result, params.format, msg, reuse);
        if (!is_partial) {
            // a reply may end inside a call (its end marker is the end of generation): the
            // arguments are then complete, only still open
            for (common_chat_tool_call & call : msg.tool_calls) {
                common_chat_close_json_text(call.arguments);
            }
        }
        if (params.debug) {
            fprintf(stderr, "\nAST for %s parse:\n%s\n", is_partial ? "partial" : "full", ctx.ast.dump().c_str());
            fflush(stderr);
        }
        if (!is_partial && common_log_threshold() > 4) {
            LOG_DBG("Parsed message: %s\n", common_chat_msgs_to_json({msg}, false).at(0).dump().c_str());
        }
        return;
    }
    // A partial parse that failed after consuming something still yields the message of the part
    // it matched, so a stream can go on. A failure at position 0, or any failure on complete
    // input, goes on to the exception below.
    if (is_partial && result.end > 0) {
        msg.role = "assistant";
        map_message(ctx.ast, result, params.format, msg, reuse);
        if (params.debug) {
            fprintf(stderr, "\nAST for partial parse (fail):\n%s\n", ctx.ast.dump().c_str());
            fflush(stderr);
        }
        return;
    }

    const std::string name = common_chat_format_name(params.format);
    const std::string & text = ctx.input;
    // Clamped because substr throws for a position past the end of the text.
    const size_t end = result.end < text.size() ? result.end : text.size();
    LOG_WRN("%s: unparsed %s output: %s\n", "common_chat_peg_parse", name.c_str(), text.substr(end).c_str());
    LOG_DBG("%s: full %s output triggering error:\n=== BEGIN ===\n%s\n=== END ===\n", "common_chat_peg_parse",
            name.c_str(), text.c_str());
    throw std::runtime_error("The model produced output that does not match the expected " + name + " format");
}

}   // namespace

// Parses from scratch and shares no state with a stream. The prompt is prepended to a copy, so the
// parser sees the reply from its real start and the caller's record stays unchanged.
common_chat_message common_chat_peg_parse(const common_peg_arena & arena, const common_token_text & input,
                                          bool is_partial, const common_chat_parser_params & params) {
    const common_peg_arena & parser = output_parser(arena);

    common_token_text text = input;
    text.prepend(params.generation_prompt);

    int32_t flags = COMMON_PEG_PARSE_FLAG_LENIENT;
    // Without this flag the parser treats the end of the text as a place where more may follow,
    // which is what a partial parse needs.
    if (!is_partial) {
        flags |= COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE;
    }
    if (params.debug) {
        flags |= COMMON_PEG_PARSE_FLAG_DEBUG;
    }
    common_peg_parse_context ctx(text.text, text.tokens, flags);
    const common_peg_parse_result result = parser.parse(ctx);
    common_chat_message msg;
    message_of_parse(ctx, result, is_partial, params, msg, nullptr);
    return msg;
}

// ---- streaming ----

const common_chat_message & common_chat_msg_stream::feed(const common_token_text & chunk) {
    NABLA_ASSERT(!finished && "feed() after finish()");
    accumulated.append(chunk);
    if (parser_params.debug) {
        // Debug mode drops the incremental state, so if debug is switched off later the next feed
        // rebuilds it from the accumulated text.
        stream_parse = common_chat_stream_parse();
        // the trace and the AST dump are those of a parse of the whole output
        common_chat_message parsed = common_chat_peg_parse(parser, accumulated, true, parser_params);
        if (!message_is_empty(parsed)) {
            message = std::move(parsed);
        }
        return message;
    }
    common_chat_stream_parse & st = stream_parse;
    // `covered` counts output bytes without the generation prompt. After 10 covered bytes a 5-byte
    // chunk must give 15 accumulated; any other total means the text was changed elsewhere.
    if (st.parse == nullptr || st.covered + chunk.text.size() != accumulated.text.size()) {
        // a new stream, or the output was changed behind the stream's back
        st.parse = std::make_unique<common_peg_incremental_parse>(COMMON_PEG_PARSE_FLAG_LENIENT);
        // The recorded pieces describe positions in the discarded parse, so the next message must
        // be written without them.
        st.texts_valid = false;
        st.parse->append(parser_params.generation_prompt.text);
        // The accumulated text already includes this chunk, so it is not appended a second time.
        st.parse->append(accumulated.text);
    } else {
        st.parse->append(chunk.text);
    }
    st.covered = accumulated.text.size();
    const common_peg_parse_result result = st.parse->parse(output_parser(parser));

    // The message's content and reasoning are moved into the new message, which extends them
    // when its nodes only grew; otherwise they go back and the new message is written anew.
    common_chat_text_reuse & texts = st.texts;
    common_chat_message parsed;
    bool holds_old = st.texts_valid;
    const size_t old_content = message.content.size();
    const size_t old_reasoning = message.reasoning_content.size();
    if (holds_old) {
        // From here until the texts are given back or replaced, the strings in `message` are
        // moved-from, so every way out of this function has to restore or overwrite them.
        parsed.content = std::move(message.content);
        parsed.reasoning_content = std::move(message.reasoning_content);
    } else {
        // Without valid old texts the mapping starts from empty strings and empty piece lists, so
        // everything is written anew.
        texts = common_chat_text_reuse();
    }
    auto give_back = [&]() {
        if (holds_old) {
            // only appended to: the old texts are their start
            parsed.content.resize(old_content);
            parsed.reasoning_content.resize(old_reasoning);
            message.content = std::move(parsed.content);
            message.reasoning_content = std::move(parsed.reasoning_content);
            // Makes a second call do nothing, and tells the code below that `parsed` no longer
            // carries the old texts.
            holds_old = false;
        }
    };
    auto map = [&]() {
        // Resets the piece lists of this mapping but keeps `last`, against which the mapper
        // compares the nodes.
        texts.content.begin();
        texts.reasoning.begin();
        try {
            message_of_parse(st.parse->context(), result, true, parser_params, parsed, &texts);
        } catch (...) {
            // A caller that catches the exception still finds the previous texts in the message.
            give_back();
            throw;
        }
    };
    auto complete = [&]() {
        return texts.content.complete(parsed.content) && texts.reasoning.complete(parsed.reasoning_content);
    };
    map();
    // The old texts could not simply be extended, for example because a node vanished or moved.
    // They are returned first, so the message is whole again if the second mapping throws, and
    // then the same parse result is mapped into an empty message with no old pieces.
    if (holds_old && !complete()) {
        give_back();
        parsed = common_chat_message();
        texts = common_chat_text_reuse();
        st.texts_valid = false;
        map();
    }
    if (message_is_empty(parsed)) {
        // the message stays: `texts` still describes it when its texts went back
        st.texts_valid = st.texts_valid && holds_old;
        give_back();
        return message;
    }
    // Has to be evaluated before the moves below, because it reads both the current pieces and the
    // parsed strings.
    st.texts_valid = complete();
    // The pieces of this mapping become the starting point for the next feed, matching the strings
    // moved into `message` below.
    texts.content.last = std::move(texts.content.now);
    texts.reasoning.last = std::move(texts.reasoning.now);
    message = std::move(parsed);
    return message;
}

// The closing parse treats the input as complete, so open tool arguments get closed and a mismatch
// throws where a partial parse might have passed. If it yields an empty message, the last streamed
// one stays.
const common_chat_message & common_chat_msg_stream::finish(const common_token_text & chunk) {
    NABLA_ASSERT(!finished && "finish() called twice");
    // Set before parsing, so the stream counts as finished even when the parse throws.
    finished = true;
    stream_parse.parse.reset();
    accumulated.append(chunk);
    common_chat_message parsed = common_chat_peg_parse(parser, accumulated, false, parser_params);
    if (!message_is_empty(parsed)) {
        message = std::move(parsed);
    }
    return message;
}

// ---- differences ----

std::string common_chat_string_diff(const std::string & previous, const std::string & current) {
    if (previous.empty()) {
        return current;
    }
    if (current.size() >= previous.size() && current.compare(0, previous.size(), previous) == 0) {
        return current.substr(previous.size());
    }
    // The text got shorter, as can happen when a later partial parse takes back an ending. Nothing
    // is sent, since sent text cannot be withdrawn: "Hello" to "Hel" gives "". A real mismatch
    // such as "abc" to "abd" throws below.
    if (previous.compare(0, current.size(), current) == 0) {
        return "";
    }
    throw std::runtime_error("Invalid diff: '" + previous + "' not found at start of '" + current + "'");
}

namespace {

std::string call_listing(const std::vector<common_chat_tool_call> & calls) {
    std::string out;
    for (const auto & c : calls) {
        out += "    - name: '" + c.name + "', args: '" + c.arguments + "'\n";
    }
    return out;
}

}   // namespace

// Deltas come in a fixed order: reasoning, content, the last call known before, then the new
// calls. Calls before that last one are taken as settled and are not compared. With 2 previous and
// 4 current calls, index 1 is compared and indexes 2 and 3 are sent whole.
std::vector<common_chat_msg_diff> common_chat_msg_diff_compute(const common_chat_message & previous,
                                                               const common_chat_message & current) {
    std::vector<common_chat_msg_diff> diffs;
    const size_t n_prev = previous.tool_calls.size();
    const size_t n_cur = current.tool_calls.size();
    // At most one delta each for reasoning, content and the last known call, plus one per new
    // call.
    diffs.reserve(3 + (n_cur > n_prev ? n_cur - n_prev : 0));

    if (previous.reasoning_content != current.reasoning_content) {
        common_chat_msg_diff d;
        d.reasoning_content_delta = common_chat_string_diff(previous.reasoning_content, current.reasoning_content);
        diffs.push_back(std::move(d));
    }
    if (previous.content != current.content) {
        common_chat_msg_diff d;
        d.content_delta = common_chat_string_diff(previous.content, current.content);
        diffs.push_back(std::move(d));
    }
    // Calls already reported cannot be taken back, and the index used below would lie past the end
    // of the current list.
    if (n_cur < n_prev) {
        throw std::runtime_error("Invalid diff: now finding less tool calls!\n  Previous (" + std::to_string(n_prev) +
                                 "):\n" + call_listing(previous.tool_calls) + "  Current (" + std::to_string(n_cur) +
                                 "):\n" + call_listing(current.tool_calls) + "  Current msg text content:\n" +
                                 current.content + "\n");
    }
    if (n_prev > 0) {
        const size_t k = n_prev - 1;
        const common_chat_tool_call & p = previous.tool_calls[k];
        const common_chat_tool_call & c = current.tool_calls[k];
        // A streamed name may still grow, so "get" to "get_weather" passes while "get" to "set"
        // throws. An empty name on either side is not treated as a mismatch.
        if (!p.name.empty() && !c.name.empty() && p.name != c.name && c.name.compare(0, p.name.size(), p.name) != 0) {
            LOG_ERR("Tool call mismatch: prev='%s' new='%s'\n", p.name.c_str(), c.name.c_str());
            throw std::runtime_error("Invalid diff: tool call mismatch!");
        }
        const std::string args_delta = common_chat_string_diff(p.arguments, c.arguments);
        const bool renamed = p.id != c.id || p.name != c.name;
        if (!args_delta.empty() || renamed) {
            common_chat_msg_diff d;
            d.tool_call_index = k;
            d.tool_call_delta.arguments = args_delta;
            // Name and id are sent in full, not as the added part, so a receiver has to replace
            // them while it appends the arguments.
            if (renamed) {
                d.tool_call_delta.name = c.name;
                d.tool_call_delta.id = c.id;
            }
            diffs.push_back(std::move(d));
        }
    }
    for (size_t i = n_prev; i < n_cur; ++i) {
        common_chat_msg_diff d;
        d.tool_call_index = i;
        // A new call is copied whole, so its delta holds the name, the id and all arguments parsed
        // so far.
        d.tool_call_delta = current.tool_calls[i];
        diffs.push_back(std::move(d));
    }
    return diffs;
}

// ---- names ----

std::string common_chat_format_name(int32_t format) {
    switch (format) {
        case COMMON_CHAT_FORMAT_CONTENT_ONLY: return "Content-only";
        case COMMON_CHAT_FORMAT_PEG_SIMPLE: return "peg-simple";
        case COMMON_CHAT_FORMAT_PEG_NATIVE: return "peg-native";
        case COMMON_CHAT_FORMAT_PEG_GEMMA4: return "peg-gemma4";
        case COMMON_CHAT_FORMAT_PEG_MINIMAX_M3: return "peg-minimax-m3";
        // An unknown value throws, so a new format needs its case here before the failure message
        // of a parse can name it.
        default: throw std::runtime_error("Unknown chat format");
    }
}

std::string common_reasoning_format_name(int32_t format) {
    switch (format) {
        case COMMON_REASONING_FORMAT_NONE: return "none";
        case COMMON_REASONING_FORMAT_AUTO: return "auto";
        case COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY: return "deepseek-legacy";
        case COMMON_REASONING_FORMAT_DEEPSEEK: return "deepseek";
        default: throw std::runtime_error("Unknown reasoning format");
    }
}

// Looks the name up by trying each value in the range, so the accepted spellings are exactly those
// the function above returns, including case. The values from none to deepseek must stay without
// gaps, because an unnamed one would throw in the middle of the search, and a format added beyond
// deepseek needs the loop's bound moved.
common_reasoning_format common_reasoning_format_from_name(const std::string & name) {
    for (int32_t id = COMMON_REASONING_FORMAT_NONE; id <= COMMON_REASONING_FORMAT_DEEPSEEK; ++id) {
        if (common_reasoning_format_name(id) == name) {
            return (common_reasoning_format) id;
        }
    }
    throw std::runtime_error("Unknown reasoning format: " + name);
}
