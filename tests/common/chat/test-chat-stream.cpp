// Chat output parsing while it streams: texts with token ids and their joins, the pure-content
// fallback, seeded random chunkings whose deltas must rebuild the final message, the diff rows,
// lenient final parses, nesting errors, stream misuse and the format names.
#include "chat/chat-stream.h"

#include "abort-capture.h"
#include "chat-format-kit.h"
#include "chat/chat-peg-parser.h"
#include "common-log-file.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// <think>reasoning</think> content, then JSON calls between <tool_call> markers.
common_peg_arena reasoning_and_tools_parser() {
    common_chat_peg_builder b;
    // The reasoning block is optional as a whole, so output without `<think>` goes straight to the
    // content rule. If the block does open, its text runs up to the first `</think>`, and neither
    // marker becomes part of the reasoning.
    const auto reasoning = b.optional(b.literal("<think>") + b.reasoning(b.until("</think>")) + b.literal("</think>"));
    // The JSON around the name and arguments is matched as literal text, spacing included, so a
    // call with a different key or layout doesn't match. Only the argument value is parsed as
    // JSON. The brace in the closing literal ends the outer object that holds name and arguments,
    // not the arguments themselves.
    const auto call = b.tool(b.seq({b.tool_open(b.literal("<tool_call>")), b.literal("{\"name\": \""),
                                    b.tool_name(b.until("\"")), b.literal("\", \"arguments\": "),
                                    b.tool_args(b.json_value()), b.tool_close(b.literal("}</tool_call>"))}));
    // Content stops at the first `<tool_call>`, and after that only further calls may follow.
    // Because of the end rule, text left over after the last matched call fails the parse instead
    // of being dropped.
    b.set_root(b.seq({reasoning, b.content(b.until("<tool_call>")), b.zero_or_more(call), b.end()}));
    return b.build();
}

common_chat_tool_call call(const std::string & name, const std::string & args, const std::string & id = "") {
    common_chat_tool_call c;
    c.name = name;
    c.arguments = args;
    c.id = id;
    return c;
}

common_chat_message content_msg(const std::string & content) {
    common_chat_message m;
    m.role = "assistant";
    m.content = content;
    return m;
}

// Gives the stream its role up front, so its message already says "assistant" before any chunk has
// produced content. The tests that need a different arena pass it in; an empty one gives the
// pure-content fallback.
common_chat_msg_stream stream_over(const common_peg_arena & arena) {
    common_chat_msg_stream s;
    s.parser = arena;
    s.parser_params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    s.message.role = "assistant";
    return s;
}

}   // namespace

// The rule under test is that ids, when there are any, run parallel to the bytes of the text, with
// -1 at a byte that carries no id. Joins and cuts have to keep both sequences the same length.
TEST(ChatTokenText, JoinsKeepOneIdPerByte) {
    const common_token_text plain("ab");
    EXPECT_EQ(plain.tokens, (std::vector<int32_t>{-1, -1}));

    common_token_text with_ids;
    with_ids.text = "xyz";
    with_ids.tokens = {7, -1, 8};
    common_token_text no_ids;
    no_ids.text = "cd";   // a text set directly has no ids

    common_token_text a = no_ids;
    // The side without ids is padded with one -1 per byte: "cd" becomes {-1, -1} and then {7, -1,
    // 8} follows. Without the padding, id 7 would sit at "c" instead of "x".
    a.append(with_ids);
    EXPECT_EQ(a.text, "cdxyz");
    EXPECT_EQ(a.tokens, (std::vector<int32_t>{-1, -1, 7, -1, 8}));
    common_token_text b = with_ids;
    b.append(no_ids);
    EXPECT_EQ(b.tokens, (std::vector<int32_t>{7, -1, 8, -1, -1}));
    common_token_text c = with_ids;
    c.prepend(no_ids);
    EXPECT_EQ(c.text, "cdxyz");
    EXPECT_EQ(c.tokens, (std::vector<int32_t>{-1, -1, 7, -1, 8}));
    common_token_text d = no_ids;
    d.prepend(with_ids);
    EXPECT_EQ(d.tokens, (std::vector<int32_t>{7, -1, 8, -1, -1}));
    common_token_text e = no_ids;
    // With no ids on either side nothing is padded, and the list stays empty instead of becoming
    // four -1 entries.
    e.append(no_ids);
    EXPECT_EQ(e.text, "cdcd");
    EXPECT_TRUE(e.tokens.empty());

    // the joined record parses; before the padding the id count did not match and parsing aborted
    common_chat_parser_params params;
    // The generation prompt is parsed in front of the output, so "cd" and "xyz" come back as the
    // content "cdxyz".
    params.generation_prompt = no_ids;
    EXPECT_EQ(common_chat_peg_parse(common_peg_arena(), with_ids, false, params).content, "cdxyz");

    // Positions count bytes, and the ids are cut with them: from 1 on, "yz" keeps {-1, 8}. A
    // length past the end is clipped, a start equal to the size gives an empty text, and a start
    // beyond it throws, as with std::string::substr.
    EXPECT_EQ(with_ids.substr(1).text, "yz");
    EXPECT_EQ(with_ids.substr(1).tokens, (std::vector<int32_t>{-1, 8}));
    EXPECT_EQ(with_ids.substr(2, 100).tokens, (std::vector<int32_t>{8}));
    EXPECT_TRUE(with_ids.substr(3).text.empty());
    EXPECT_THROW(with_ids.substr(4), std::out_of_range);
    common_token_text t = with_ids;
    // A length above the current size leaves the text alone; it doesn't pad it.
    t.truncate(5);
    EXPECT_EQ(t.text, "xyz");
    t.truncate(1);
    EXPECT_EQ(t.text, "x");
    EXPECT_EQ(t.tokens, (std::vector<int32_t>{7}));
}

TEST(ChatPegParse, EmptyArenaIsPureContent) {
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    common_chat_parser_params params;
    const common_chat_message m = common_chat_peg_parse(common_peg_arena(), common_token_text("Hello"), false, params);
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.content, "Hello");
    EXPECT_EQ(log.count("No parser definition detected, assuming pure content parser."), 1u);
}

TEST(ChatPegParse, GenerationPromptOpensReasoning) {
    const auto arena = reasoning_and_tools_parser();
    common_chat_parser_params params;
    params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    // The prompt has already opened the reasoning, so the output itself starts inside it. The
    // parser sees "<think>pondering</think>Answer"; without the prompt the optional block wouldn't
    // match, and the content rule would take everything, `</think>` included.
    params.generation_prompt = common_token_text("<think>");
    const auto m = common_chat_peg_parse(arena, common_token_text("pondering</think>Answer"), false, params);
    EXPECT_EQ(m.reasoning_content, "pondering");
    EXPECT_EQ(m.content, "Answer");
}

TEST(ChatPegParse, OutputOutsideTheFormatThrows) {
    common_chat_peg_builder b;
    b.set_root(b.seq({b.literal("A:"), b.content(b.until(";")), b.literal(";"), b.end()}));
    const auto arena = b.build();
    common_chat_parser_params params;
    params.format = COMMON_CHAT_FORMAT_PEG_SIMPLE;
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    try {
        // The very first byte contradicts the literal "A:", so no later output could make this
        // text fit, and it throws even with the third argument true.
        common_chat_peg_parse(arena, common_token_text("B:x"), true, params);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "The model produced output that does not match the expected peg-simple format");
    }
    EXPECT_EQ(log.count("common_chat_peg_parse: unparsed peg-simple output: B:x\n"), 1u);
    // "A:hi;" matches, but the end rule refuses the "junk" after it. The same text without the
    // tail parses to "hi" below.
    EXPECT_THROW(common_chat_peg_parse(arena, common_token_text("A:hi;junk"), false, params), std::runtime_error);
    EXPECT_EQ(common_chat_peg_parse(arena, common_token_text("A:hi;"), false, params).content, "hi");
}

// Holds characters of two and four UTF-8 bytes in the reasoning, the content and the arguments, so
// that cuts at single bytes land inside characters as well as inside markers.
const std::string TWO_CALLS = "<think>Let me think \xC3\xA9 about it</think>Hello w\xC3\xB6rld \xF0\x9F\x98\x80!"
                              "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Par\xC3\xADs\", "
                              "\"days\": [1, 2]}}</tool_call>"
                              "<tool_call>{\"name\": \"get_time\", \"arguments\": {\"tz\": \"UTC\"}}</tool_call>";

// Arguments nested `levels` objects deep.
std::string nested_call(int levels) {
    // For two levels the arguments come out as {"a": {"a": 1}}: the loop opens the objects, and
    // the same number of closing braces follows the 1. One more brace, in the closing text, ends
    // the call object around them.
    std::string args;
    for (int i = 0; i < levels; ++i) {
        args += "{\"a\": ";
    }
    return "<tool_call>{\"name\": \"f\", \"arguments\": " + args + "1" + std::string((size_t) levels, '}') +
           "}</tool_call>";
}

TEST(ChatMsgStream, RandomChunkingsRebuildTheFinalMessage) {
    const std::string output = TWO_CALLS;
    const auto arena = reasoning_and_tools_parser();
    common_chat_parser_params params;
    params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    // One parse of the complete text is the reference for all rounds. Its fields are checked
    // against literal values first, so that the rounds can't agree with a wrong reference.
    const common_chat_message whole = common_chat_peg_parse(arena, common_token_text(output), false, params);
    ASSERT_EQ(whole.reasoning_content, "Let me think \xC3\xA9 about it");
    ASSERT_EQ(whole.content, "Hello w\xC3\xB6rld \xF0\x9F\x98\x80!");
    ASSERT_EQ(whole.tool_calls.size(), 2u);
    EXPECT_EQ(whole.tool_calls[0].name, "get_weather");
    EXPECT_EQ(whole.tool_calls[1].name, "get_time");

    // The seed is fixed so that a failing round can be run again with the same cuts; the trace
    // gives its number.
    std::mt19937 rng(1234);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // random cut points: single bytes (inside characters and markers) up to long runs
        std::set<size_t> cuts;
        // Cuts stay between 1 and size - 1, so no chunk is empty.
        std::uniform_int_distribution<size_t> at(1, output.size() - 1);
        // Round 0 cuts after every byte, and round 1 has no inner cut, so the whole text goes to
        // finish() at once. Later rounds draw 0 to 39 cuts, and the set sorts them and merges
        // duplicates.
        const size_t n_cuts = round < 2 ? (round == 0 ? output.size() - 1 : 0) : (size_t) (rng() % 40);
        if (round == 0) {
            for (size_t i = 1; i < output.size(); ++i) {
                cuts.insert(i);
            }
        }
        for (size_t i = 0; i < n_cuts && round != 0; ++i) {
            cuts.insert(at(rng));
        }
        // The end of the text is always the last cut; the loop below recognises it and calls
        // finish() instead of feed().
        cuts.insert(output.size());

        common_chat_msg_stream s = stream_over(arena);
        common_chat_message previous = s.message;
        // Starts empty and is filled from the diffs alone, so a lost, repeated or misplaced delta
        // shows up in the comparison with the whole parse.
        common_chat_message rebuilt;
        size_t from = 0;
        for (size_t cut : cuts) {
            const common_token_text chunk(output.substr(from, cut - from));
            from = cut;
            const common_chat_message & now = cut == output.size() ? s.finish(chunk) : s.feed(chunk);
            const auto diffs = common_chat_msg_diff_compute(previous, now);
            chat_format_kit::apply_diffs(rebuilt, diffs);
            // A copy is kept because the next chunk changes the stream's message, and the diff
            // needs the state before it.
            previous = now;
        }
        EXPECT_EQ(rebuilt.reasoning_content, whole.reasoning_content);
        EXPECT_EQ(rebuilt.content, whole.content);
        ASSERT_EQ(rebuilt.tool_calls.size(), whole.tool_calls.size());
        for (size_t i = 0; i < whole.tool_calls.size(); ++i) {
            EXPECT_EQ(rebuilt.tool_calls[i].name, whole.tool_calls[i].name);
            EXPECT_EQ(rebuilt.tool_calls[i].arguments, whole.tool_calls[i].arguments);
            EXPECT_EQ(rebuilt.tool_calls[i].id, whole.tool_calls[i].id);
        }
        EXPECT_EQ(s.accumulated.text, output);
    }
}

TEST(ChatMsgStream, FinalParseIsLenientAndDeepNestingFailsTheRequest) {
    const auto arena = reasoning_and_tools_parser();
    common_chat_msg_stream s = stream_over(arena);
    // The output breaks off inside the arguments, with two braces and the closing marker missing.
    // The final parse still reports the call, with its name.
    const auto & m = s.finish(common_token_text("Hi<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 1"));
    EXPECT_EQ(m.content, "Hi");
    ASSERT_EQ(m.tool_calls.size(), 1u);
    EXPECT_EQ(m.tool_calls[0].name, "f");

    const auto nested = nested_call;
    // 65 levels fail and 60 pass, in feed() as well as in finish(). The tests don't pin the exact
    // depth between these two.
    const std::string deep = nested(65);
    common_chat_msg_stream d = stream_over(arena);
    d.feed(common_token_text("ok"));
    EXPECT_ANY_THROW(d.feed(common_token_text(deep)));
    EXPECT_EQ(d.message.content, "ok");   // the previous message stays
    // The chunk is added to the accumulated text before the parse throws, so the text includes the
    // failed chunk while the message is still the one from "ok".
    EXPECT_EQ(d.accumulated.text, "ok" + deep);
    common_chat_msg_stream f = stream_over(arena);
    EXPECT_ANY_THROW(f.finish(common_token_text(deep)));
    common_chat_msg_stream g = stream_over(arena);
    EXPECT_EQ(g.finish(common_token_text(nested(60))).tool_calls.size(), 1u);
}

// Fed in pieces, the stream's message after every piece is that of the whole parse of the output
// so far (or the same error), and finish gives that of the whole final parse.
TEST(ChatMsgStream, StreamedMessagesAreThoseOfWholeParses) {
    common_chat_params params;
    params.parser = reasoning_and_tools_parser();
    params.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    // The rows cover output that parses and output that ends in an error. In the last one, `{"nam`
    // is still a prefix of the expected literal, so the mismatch only appears at the quote that
    // stands where the "e" should be.
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"two calls", TWO_CALLS},
        {"nested past the limit", "ok" + nested_call(65)},
        {"nested to the limit", nested_call(60)},
        {"invalid bytes",
         "<think>a\xFF b</think>c\xE2\x41 d<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>"},
        {"not the format", "Hi<tool_call>{\"nam\": 1}</tool_call>"},
    };
    for (const auto & [name, output] : rows) {
        SCOPED_TRACE(name);
        chat_format_kit::check_incremental(params, output);
    }
}

TEST(ChatMsgStream, EmptyParsesKeepThePreviousMessage) {
    common_chat_msg_stream s = stream_over(reasoning_and_tools_parser());
    s.feed(common_token_text("Hi"));
    // "<tool_" may be the start of a marker, so it is held back from the content. Had it been
    // given out, a later delta could not take it back.
    EXPECT_EQ(s.feed(common_token_text("<tool_")).content, "Hi");
    common_chat_msg_stream e = stream_over(reasoning_and_tools_parser());
    // Here the held-back text is the possible start of `<think>`, and nothing came before it, so
    // the message keeps its initial role and empty content.
    EXPECT_EQ(e.feed(common_token_text("<thi")).role, "assistant");
    EXPECT_EQ(e.message.content, "");
}

TEST(ChatMsgStream, UseAfterFinishIsFatal) {
    // The misuse ends in an abort, so it runs through a helper that reports the abort and the
    // error output to the test.
    const auto feed = tarn_test::run_expect_abort([] {
        common_chat_msg_stream s = stream_over(common_peg_arena());
        s.finish(common_token_text("x"));
        s.feed(common_token_text("y"));
    });
    EXPECT_TRUE(feed.aborted);
    EXPECT_NE(feed.err.find("NABLA_ASSERT(!finished && \"feed() after finish()\") failed"), std::string::npos)
        << feed.err;
    const auto twice = tarn_test::run_expect_abort([] {
        common_chat_msg_stream s = stream_over(common_peg_arena());
        // Even an empty final chunk finishes the stream, so the second call is fatal although no
        // text was ever passed.
        s.finish(common_token_text(""));
        s.finish(common_token_text(""));
    });
    EXPECT_TRUE(twice.aborted);
    EXPECT_NE(twice.err.find("\"finish() called twice\""), std::string::npos) << twice.err;
}

TEST(ChatMsgDiff, StringDiffRows) {
    // The result is what the second string adds to the first. A second string that is merely a
    // shorter prefix of the first gives an empty delta, not an error.
    EXPECT_EQ(common_chat_string_diff("", "abc"), "abc");
    EXPECT_EQ(common_chat_string_diff("Hel", "Hello"), "lo");
    EXPECT_EQ(common_chat_string_diff("Hello", "Hel"), "");
    try {
        // Both share "Hel", but neither is a prefix of the other, so no appended text could turn
        // one into the other and the diff throws.
        common_chat_string_diff("Hello", "Help");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Invalid diff: 'Hello' not found at start of 'Help'");
    }
}

TEST(ChatMsgDiff, ContentRows) {
    auto d = common_chat_msg_diff_compute(content_msg("Hel"), content_msg("Hello"));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].content_delta, "lo");
    // npos marks a diff that belongs to no tool call.
    EXPECT_EQ(d[0].tool_call_index, std::string::npos);
    // shrinking content still gives a diff, with an empty delta
    d = common_chat_msg_diff_compute(content_msg("Hello"), content_msg("Hel"));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].content_delta, "");
    EXPECT_TRUE(common_chat_msg_diff_compute(content_msg("same"), content_msg("same")).empty());

    common_chat_message r1 = content_msg("c");
    r1.reasoning_content = "th";
    common_chat_message r2 = content_msg("co");
    r2.reasoning_content = "think";
    d = common_chat_msg_diff_compute(r1, r2);
    // Reasoning and content changes come as separate diffs, reasoning first: "th" to "think" gives
    // "ink", then "c" to "co" gives "o".
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].reasoning_content_delta, "ink");
    EXPECT_EQ(d[0].content_delta, "");
    EXPECT_EQ(d[1].content_delta, "o");
}

TEST(ChatMsgDiff, ToolCallRows) {
    common_chat_message prev = content_msg("");
    prev.tool_calls = {call("get_weather", "{\"ci", "x")};
    common_chat_message cur = content_msg("");
    cur.tool_calls = {call("get_weather", "{\"city\": \"Paris\"}", "x"), call("get_time", "{}", "y")};
    auto d = common_chat_msg_diff_compute(prev, cur);
    // The call that was already known sends only its missing arguments, with name and id left
    // empty. The new call sends name, arguments and id in full.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].tool_call_index, 0u);
    EXPECT_EQ(d[0].tool_call_delta.arguments, "ty\": \"Paris\"}");
    EXPECT_EQ(d[0].tool_call_delta.name, "");
    EXPECT_EQ(d[0].tool_call_delta.id, "");
    EXPECT_EQ(d[1].tool_call_index, 1u);
    EXPECT_EQ(d[1].tool_call_delta.name, "get_time");
    EXPECT_EQ(d[1].tool_call_delta.arguments, "{}");
    EXPECT_EQ(d[1].tool_call_delta.id, "y");

    // a grown name is accepted and sent whole with the id
    common_chat_message grow_a = content_msg("");
    grow_a.tool_calls = {call("get", "")};
    common_chat_message grow_b = content_msg("");
    grow_b.tool_calls = {call("get_weather", "", "id1")};
    d = common_chat_msg_diff_compute(grow_a, grow_b);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].tool_call_delta.name, "get_weather");
    EXPECT_EQ(d[0].tool_call_delta.id, "id1");
    EXPECT_EQ(d[0].tool_call_delta.arguments, "");

    // another name is a mismatch
    common_chat_message other = content_msg("");
    // "set_weather" doesn't begin with "get_weather", so unlike the grown name above it can't be
    // the same call further along.
    other.tool_calls = {call("set_weather", "")};
    common_chat_message base = content_msg("");
    base.tool_calls = {call("get_weather", "")};
    {
        tarn_test::common_log_file log(LOG_LEVEL_ERROR);
        try {
            common_chat_msg_diff_compute(base, other);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Invalid diff: tool call mismatch!");
        }
        EXPECT_EQ(log.count("Tool call mismatch: prev='get_weather' new='set_weather'\n"), 1u);
    }

    // fewer calls than before
    common_chat_message two = content_msg("");
    two.tool_calls = {call("a", "{1"), call("b", "{2")};
    common_chat_message one = content_msg("txt");
    // The content is set so that the last part of the error text, which quotes the current
    // message, has something to show.
    one.tool_calls = {call("a", "{1")};
    try {
        common_chat_msg_diff_compute(two, one);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "Invalid diff: now finding less tool calls!\n"
                                         "  Previous (2):\n"
                                         "    - name: 'a', args: '{1'\n"
                                         "    - name: 'b', args: '{2'\n"
                                         "  Current (1):\n"
                                         "    - name: 'a', args: '{1'\n"
                                         "  Current msg text content:\n"
                                         "txt\n");
    }
}

TEST(ChatFormatNames, TablesAndErrors) {
    // The position in the table is the numeric format value, so the order matters; 5 is the first
    // value without a name.
    const char * formats[] = {"Content-only", "peg-simple", "peg-native", "peg-gemma4", "peg-minimax-m3"};
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(common_chat_format_name(i), formats[i]);
    }
    EXPECT_THROW(common_chat_format_name(5), std::runtime_error);
    const char * reasoning[] = {"none", "auto", "deepseek-legacy", "deepseek"};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(common_reasoning_format_name(i), reasoning[i]);
        // Each name must lead back to the number it came from.
        EXPECT_EQ(common_reasoning_format_from_name(reasoning[i]), i);
    }
    EXPECT_EQ(common_reasoning_format_from_name("deepseek"), COMMON_REASONING_FORMAT_DEEPSEEK);
    EXPECT_EQ(common_reasoning_format_from_name("deepseek-legacy"), COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY);
    EXPECT_THROW(common_reasoning_format_name(-1), std::runtime_error);
    try {
        // The lookup is case-sensitive: "deepseek" is known, this spelling is not.
        common_reasoning_format_from_name("DeepSeek");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Unknown reasoning format: DeepSeek");
    }
}
