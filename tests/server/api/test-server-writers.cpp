// Completion results written in every API form (OpenAI chat, native, text completion, embedding
// rows, transcription events, Responses) and the message differences a stream is made of,
// driven by scripted parser outputs.
#include "api/server-result-writers.h"
#include "engine/tasks/server-task-result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns the keys in iteration order, so a comparison with a literal list checks their order as
// well as their presence. The lists used below are not alphabetical, so the tests rely on
// common_json keeping the order of insertion.
std::vector<std::string> keys(const common_json & j) {
    std::vector<std::string> out;
    for (const auto & item : j.items()) {
        out.push_back(item.key());
    }
    return out;
}

// A state at the very start of a stream: its seed message has a role and nothing else, and nothing
// has been sent yet. Partials and the final of one scripted stream must share one such state,
// since diffs are taken against what it remembers.
task_result_state make_state() {
    common_chat_msg_stream proto;
    proto.message.role = "assistant";
    return task_result_state(std::move(proto));
}

// Builds a whole parse, not a delta: each parse handed to the state repeats all the text and calls
// seen so far, and the state works out what is new.
common_chat_message msg(const std::string & reasoning, const std::string & content,
                        const std::vector<common_chat_tool_call> & calls = {}) {
    common_chat_message m;
    m.role = "assistant";
    m.reasoning_content = reasoning;
    m.content = content;
    m.tool_calls = calls;
    return m;
}

// The id comes last and may be left empty, which stands for a parser that has not reported one.
// The state then has to supply an id of its own.
common_chat_tool_call call(const std::string & name, const std::string & args, const std::string & id = "") {
    common_chat_tool_call c;
    c.name = name;
    c.arguments = args;
    c.id = id;
    return c;
}

// One token that is also its only candidate, enough to make the writers put out a probability
// list. A result with a default probability entry gets none, so tests add this one to switch the
// list on.
token_output prob_with_candidates() {
    token_output p;
    p.tok = 7;
    p.prob = 0.5f;
    p.text = "a";
    token_candidate c;
    c.tok = 7;
    c.text = "a";
    c.prob = 0.5f;
    p.candidates.push_back(c);
    return p;
}

// A partial as the slot sends it, updated with a scripted parse.
server_task_result_cmpl_partial scripted_partial(task_result_state & st, const common_chat_message & parsed,
                                                 task_response_type type, int32_t n_decoded) {
    server_task_result_cmpl_partial p;
    p.res_type = type;
    // The count matters to the writers: at 1 the chat form opens with a role chunk, while a later
    // token without new text writes no chunk at all.
    p.n_decoded = n_decoded;
    p.completion_id = "chatcmpl-x";
    p.model = "m";
    // Set by hand because this helper does the work of update() itself, with a parse given by the
    // test instead of text to be parsed.
    p.is_updated = true;
    (void) task_result_state_apply(st, parsed, true, p.message_diffs, false);
    // The writer sees the stream's state only through this copy: the ids, and the flags for what
    // earlier partials have already opened. Without it a later partial would open the stream and
    // its items again.
    task_result_state_copy_to_partial(st, p);
    return p;
}

// The last step of a scripted stream. It uses the same state as the partials before it, so its
// diffs hold only what they did not send, and it takes the state's ids so that the closing events
// name the items already opened.
server_task_result_cmpl_final scripted_final(task_result_state & st, const common_chat_message & parsed,
                                             task_response_type type, bool stream) {
    server_task_result_cmpl_final f;
    f.res_type = type;
    f.stream = stream;
    f.completion_id = "chatcmpl-x";
    f.model = "m";
    f.stop_type = 1;
    f.is_updated = true;
    // The third argument is false because the parse is complete, which also releases whatever was
    // held back. The message is taken from the return value and not from the parse, since the
    // state may have put its own call ids into it.
    f.message = task_result_state_apply(st, parsed, false, f.message_diffs, false);
    f.response_id = st.response_id;
    f.reasoning_item_id = st.reasoning_item_id;
    f.message_item_id = st.message_item_id;
    return f;
}

// The assistant message that a client rebuilds from chat chunk deltas.
struct rebuilt {
    // Both texts grow by appending each delta, so a piece sent twice or left out shows up as a
    // wrong final string.
    std::string reasoning, content;
    // The position in this list is the "index" of the delta, which is the one thing that ties
    // later argument pieces to their call.
    std::vector<common_chat_tool_call> calls;

    // Takes the array of chunks from one result and folds it into the message. Call it once for
    // each result, in stream order.
    void add(const common_json & chunks) {
        for (const auto & c : chunks) {
            // The usage chunk at the end of a stream has an empty choices array, so there is no
            // first choice to read.
            if (c["choices"].empty()) {
                continue;
            }
            const auto & d = c["choices"][0]["delta"];
            reasoning += d.value("reasoning_content", "");
            // Checking that the key exists is not enough: the opening role chunk carries content
            // as null, which cannot be read as a string.
            if (d.contains("content") && d["content"].is_string()) {
                content += d["content"].get<std::string>();
            }
            if (d.contains("tool_calls")) {
                // Reading the first entry is enough, since the chat delta writer puts a single
                // call into each delta.
                const auto & tc = d["tool_calls"][0];
                const size_t i = tc["index"].get<size_t>();
                // A new call shows itself by an index past the end. The list grows to fit, and the
                // entry starts with an empty name and empty arguments ready for appending.
                if (i >= calls.size()) {
                    calls.resize(i + 1);
                }
                // The id is assigned, while name and arguments below are appended: arguments come
                // in pieces, {"ci and then ty":"Oslo"}, and a name that was sent twice would
                // become "nownow" and fail the test.
                if (tc.contains("id")) {
                    calls[i].id = tc["id"].get<std::string>();
                }
                if (tc.contains("function")) {
                    calls[i].name += tc["function"].value("name", "");
                    calls[i].arguments += tc["function"].value("arguments", "");
                }
            }
        }
    }
};

}   // namespace

// ---- diffs ----

TEST(ServerWriters, ChatDeltasRebuildTheWholeMessage) {
    // Each entry extends the one before it. From the fourth to the fifth, for instance, the
    // content gains " is" and a call appears with a name but no arguments, so a single partial has
    // to carry both changes.
    const std::vector<common_chat_message> parses = {
        msg("", ""),   // the parser holds back: nothing yet
        msg("Let me", ""),
        msg("Let me think.", ""),
        msg("Let me think.", "The answer"),
        msg("Let me think.", "The answer is", {call("get_weather", "")}),
        msg("Let me think.", "The answer is", {call("get_weather", "{\"ci")}),
        msg("Let me think.", "The answer is", {call("get_weather", "{\"city\":\"Oslo\"}", "later-id")}),
        msg("Let me think.", "The answer is", {call("get_weather", "{\"city\":\"Oslo\"}"), call("now", "{}", "c2")}),
    };
    task_result_state st = make_state();
    rebuilt r;
    for (size_t i = 0; i < parses.size(); ++i) {
        // Counting starts at 1, so the first partial is taken as the first token although its
        // parse is still empty.
        auto p = scripted_partial(st, parses[i], TASK_RESPONSE_TYPE_OAI_CHAT, (int32_t) i + 1);
        r.add(p.to_json());
    }
    const auto last = msg("Let me think.", "The answer is 42.",
                          {call("get_weather", "{\"city\":\"Oslo\"}"), call("now", "{}", "other")});
    // The final adds text that no partial has seen, " 42.", which must arrive through the final's
    // own chunks. Its parse also gives the first call no id and the second a different one, and
    // neither may replace the ids already sent.
    auto f = scripted_final(st, last, TASK_RESPONSE_TYPE_OAI_CHAT, true);
    r.add(f.to_json());

    EXPECT_EQ(r.reasoning, "Let me think.");
    EXPECT_EQ(r.content, "The answer is 42.");
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].name, "get_weather");
    EXPECT_EQ(r.calls[0].arguments, "{\"city\":\"Oslo\"}");
    EXPECT_EQ(r.calls[1].name, "now");
    EXPECT_EQ(r.calls[1].arguments, "{}");
    // ids fixed for the stream: a call emitted without one got a random id, kept though a later
    // parse shows another; the final message carries the same ids
    ASSERT_EQ(f.message.tool_calls.size(), 2u);
    EXPECT_EQ(r.calls[0].id.size(), 32u);
    EXPECT_EQ(r.calls[0].id, f.message.tool_calls[0].id);
    EXPECT_EQ(r.calls[1].id, "c2");
    EXPECT_EQ(f.message.tool_calls[1].id, "c2");
    // the non-streamed answer of the same final message
    const common_json chat = f.to_json_chat_final();
    // The streamed and the plain form are written from the same result, so a client must end up
    // with the same text, call ids and arguments whichever it asked for.
    const auto & m = chat["choices"][0]["message"];
    EXPECT_EQ(m["content"], r.content);
    EXPECT_EQ(m["reasoning_content"], r.reasoning);
    EXPECT_EQ(m["tool_calls"][0]["id"], r.calls[0].id);
    EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"], r.calls[0].arguments);
}

// What has been sent cannot be taken back. The same parse twice gives one diff and then none, and
// an empty parse after "Hi" neither produces a diff nor clears the message kept in the state.
TEST(ServerWriters, UnchangedParseGivesNoDiffAndKeepsState) {
    task_result_state st = make_state();
    auto p1 = scripted_partial(st, msg("", "Hi"), TASK_RESPONSE_TYPE_OAI_CHAT, 1);
    EXPECT_EQ(p1.message_diffs.size(), 1u);
    auto p2 = scripted_partial(st, msg("", "Hi"), TASK_RESPONSE_TYPE_OAI_CHAT, 2);
    EXPECT_TRUE(p2.message_diffs.empty());
    auto p3 = scripted_partial(st, msg("", ""), TASK_RESPONSE_TYPE_OAI_CHAT, 3);
    EXPECT_TRUE(p3.message_diffs.empty());
    EXPECT_EQ(st.chat_msg.content, "Hi");
    // a partial without output leaves the state untouched, created_sent included
    server_task_result_cmpl_partial none;
    // The type and token count are those of a partial that would normally open a Responses stream.
    // That gives the check on created_sent below its meaning: the flag stays false because of
    // no_output alone.
    none.no_output = true;
    none.res_type = TASK_RESPONSE_TYPE_OAI_RESPONSES;
    none.n_decoded = 1;
    // A new state is needed to show that nothing changes, since the one above has already been
    // through three parses.
    task_result_state fresh = make_state();
    none.update(fresh);
    EXPECT_TRUE(none.is_updated);
    EXPECT_FALSE(fresh.created_sent);
    EXPECT_TRUE(none.message_diffs.empty());
}

TEST(ServerWriters, PartialUpdateParsesItsText) {
    // an unprepared parser reads everything as content
    task_result_state st = make_state();
    // Here update() does the whole job, unlike in the scripted tests. A result's content is only
    // its own piece of text; the state joins the pieces, parses the whole and leaves the
    // difference in message_diffs.
    server_task_result_cmpl_partial p;
    p.content = common_token_text("Hel");
    p.update(st);
    ASSERT_EQ(p.message_diffs.size(), 1u);
    EXPECT_EQ(p.message_diffs[0].content_delta, "Hel");
    server_task_result_cmpl_partial q;
    q.content = common_token_text("lo");
    q.update(st);
    ASSERT_EQ(q.message_diffs.size(), 1u);
    // The text parsed at this point is "Hello", of which "Hel" has gone out, so only "lo" is left
    // as the diff.
    EXPECT_EQ(q.message_diffs[0].content_delta, "lo");
    EXPECT_TRUE(q.message_item_added);   // an earlier partial started the text
    server_task_result_cmpl_final f;
    f.content = common_token_text("!");
    f.update(st);
    // The final brought just "!", so the full text shows that its message is built from everything
    // the state gathered and not from its own content.
    EXPECT_EQ(f.message.content, "Hello!");
    // The final takes the id of the state, so its closing event names the same response as the
    // partials did.
    EXPECT_EQ(f.response_id, st.response_id);
}

// A progress partial can come before the first token, and it marks the stream as opened. The token
// that follows must then go straight to its first item instead of opening the response a second
// time.
TEST(ServerWriters, ResponsesProgressPartialSetsCreatedSent) {
    task_result_state st = make_state();
    server_task_result_cmpl_partial progress;
    progress.res_type = TASK_RESPONSE_TYPE_OAI_RESPONSES;
    progress.is_progress = true;
    progress.update(st);
    EXPECT_FALSE(progress.created_sent);   // the snapshot is taken before
    EXPECT_TRUE(st.created_sent);
    // With a fresh state this same partial would begin with response.created, as the golden stream
    // below does. The flag it copied from the state is what removes the two opening events.
    auto first = scripted_partial(st, msg("", "a"), TASK_RESPONSE_TYPE_OAI_RESPONSES, 1);
    EXPECT_TRUE(first.created_sent);
    EXPECT_EQ(first.to_json()[0]["event"], "response.output_item.added");
}

// The last argument of the apply call turns on the realtime rule: a call that has only a name
// waits, then goes out as an announcement with name and id, followed by its arguments in diffs of
// their own.
TEST(ServerWriters, RealtimeHoldsNamesUntilArguments) {
    task_result_state st = make_state();
    // One list serves all three calls and is not emptied between them, so the sizes checked below
    // are running totals: 0, then 2, then 3.
    std::vector<common_chat_msg_diff> out;
    (void) task_result_state_apply(st, msg("", "", {call("lookup", "", "id1")}), true, out, true);
    EXPECT_TRUE(out.empty());   // named, no arguments yet: held back
    (void) task_result_state_apply(st, msg("", "", {call("lookup", "{\"q\"", "id1")}), true, out, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tool_call_index, 0u);
    EXPECT_EQ(out[0].tool_call_delta.name, "lookup");
    EXPECT_EQ(out[0].tool_call_delta.id, "id1");
    EXPECT_TRUE(out[0].tool_call_delta.arguments.empty());
    // The announcement and the arguments are kept apart even though both became ready in the same
    // parse. The second diff leaves name and id empty so that the call is not announced again.
    EXPECT_EQ(out[1].tool_call_delta.arguments, "{\"q\"");
    EXPECT_TRUE(out[1].tool_call_delta.name.empty());
    EXPECT_TRUE(out[1].tool_call_delta.id.empty());
    // appended: the list grows
    (void) task_result_state_apply(st, msg("", "", {call("lookup", "{\"q\":1}", "id1")}), true, out, true);
    ASSERT_EQ(out.size(), 3u);
    // Only the tail that was not sent: {"q" followed by :1} gives the full {"q":1}.
    EXPECT_EQ(out[2].tool_call_delta.arguments, ":1}");
    EXPECT_TRUE(out[2].tool_call_delta.name.empty());
}

// A call that never gets arguments must still be announced. The final parse, marked by false as
// the third argument, releases "a", held since the first parse, and "b", which turns up only now,
// in the order of their index.
TEST(ServerWriters, RealtimeFinishAnnouncesEveryNamedCall) {
    task_result_state st = make_state();
    std::vector<common_chat_msg_diff> out;
    (void) task_result_state_apply(st, msg("", "", {call("a", "", "ia")}), true, out, true);
    EXPECT_TRUE(out.empty());
    (void) task_result_state_apply(st, msg("", "", {call("a", "", "ia"), call("b", "", "ib")}), false, out, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].tool_call_delta.name, "a");
    EXPECT_EQ(out[0].tool_call_delta.id, "ia");
    EXPECT_EQ(out[1].tool_call_delta.name, "b");
    EXPECT_EQ(out[1].tool_call_delta.id, "ib");
    // The state keeps a record of the announced calls, and both are in it although neither had any
    // arguments.
    EXPECT_EQ(st.announced_tool_calls.size(), 2u);
}

// The opposite of the first realtime test. There a named call stood alone and waited; here the
// same kind of call goes out at once, because the parse also has content to send.
TEST(ServerWriters, RealtimeAnyOtherDiffAnnouncesANamedCall) {
    task_result_state st = make_state();
    std::vector<common_chat_msg_diff> out;
    (void) task_result_state_apply(st, msg("", "x", {call("a", "", "ia")}), true, out, true);
    ASSERT_EQ(out.size(), 2u);   // the content diff carries the pending announcement before it
    EXPECT_EQ(out[0].tool_call_delta.name, "a");
    EXPECT_EQ(out[1].content_delta, "x");
}

// A parse may not lose a call that was already sent, because no delta can express that. Going from
// two calls to one throws, and the error has to reach the caller, whereas a wholly empty parse is
// passed over quietly.
TEST(ServerWriters, DiffErrorsPropagate) {
    task_result_state st = make_state();
    std::vector<common_chat_msg_diff> out;
    (void) task_result_state_apply(st, msg("", "", {call("a", "{}"), call("b", "{}")}), true, out, false);
    EXPECT_THROW(task_result_state_apply(st, msg("", "", {call("a", "{}")}), true, out, false), std::runtime_error);
}

// ---- OpenAI chat ----

TEST(ServerWriters, ChatFinishReasonTable) {
    // The numbers are the raw stop_type values; the native form further down writes 3 as "limit".
    struct row {
        int32_t stop_type;
        bool with_call;
        const char * reason;
    };
    // All four stop types, each with and without a call. A call changes the reason only for 1 and
    // 2; for 0 and 3 it stays "length", so a call that was cut short is not reported as ready to
    // use.
    const row rows[] = {
        {0, false, "length"}, {0, true, "length"},     {1, false, "stop"},   {1, true, "tool_calls"},
        {2, false, "stop"},   {2, true, "tool_calls"}, {3, false, "length"}, {3, true, "length"},
    };
    for (const auto & r : rows) {
        server_task_result_cmpl_final f;
        f.stop_type = r.stop_type;
        // The message is set directly, with no state and no diffs. The streamed final therefore
        // has a single chunk, and that chunk carries the reason.
        f.message = r.with_call ? msg("", "", {call("f", "{}", "i")}) : msg("", "text");
        EXPECT_EQ(f.to_json_chat_final()["choices"][0]["finish_reason"], r.reason) << r.stop_type;
        EXPECT_EQ(f.to_json_chat_stream_final()[0]["choices"][0]["finish_reason"], r.reason);
        // the text completion form has no tool-call reason
        EXPECT_EQ(f.to_json_text_completion()["choices"][0]["finish_reason"],
                  (r.stop_type == 1 || r.stop_type == 2) ? "stop" : "length");
    }
}

// No parsed message is set here, so the writer falls back to the raw text for the content and
// still names the assistant role.
TEST(ServerWriters, ChatFinalObject) {
    server_task_result_cmpl_final f;
    f.content = common_token_text("raw text");
    f.completion_id = "chatcmpl-1";
    // The usage checked below adds 3 and 5 to make 8. The 2 cached tokens are part of the 5 prompt
    // tokens and are not added again.
    f.n_decoded = 3;
    f.n_prompt_tokens = 5;
    f.n_prompt_tokens_cache = 2;
    f.probs_output.push_back(prob_with_candidates());
    const common_json j = f.to_json_chat_final();
    // Neither timings nor verbose output is in the list; both appear only once they are switched
    // on further down.
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"choices", "created", "model", "system_fingerprint", "object", "usage", "id"}));
    EXPECT_EQ(j["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(j["choices"][0]["message"]["content"], "raw text");
    EXPECT_TRUE(j["choices"][0].contains("logprobs"));
    EXPECT_EQ(
        j["usage"].dump(),
        R"({"completion_tokens":3,"prompt_tokens":5,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":2}})");
    // In a stream the partials carry the probabilities token by token, so both final forms leave
    // them out even though probs_output is filled.
    f.stream = true;
    EXPECT_FALSE(f.to_json_chat_final()["choices"][0].contains("logprobs"));
    for (const auto & c : f.to_json_chat_stream_final()) {
        // A chunk with empty choices counts as having no logprobs, which keeps the check from
        // reading a first choice that is not there.
        EXPECT_FALSE(c["choices"].empty() ? false : c["choices"][0].contains("logprobs"));
    }
    f.verbose = true;
    // A start time is what brings the timings in; the key list above was taken with the default
    // value and has none.
    f.timings.t_start = 1;
    const common_json v = f.to_json_chat_final();
    // The verbose part uses the native form's "stop" key, true for a final and false for a
    // partial.
    EXPECT_EQ(v["__verbose"]["stop"], true);
    EXPECT_TRUE(v.contains("timings"));
}

TEST(ServerWriters, ChatStreamFinalChunks) {
    server_task_result_cmpl_final f;
    f.stop_type = 2;
    f.completion_id = "chatcmpl-2";
    // With no diffs left to send, the closing chunk is still written: an empty delta together with
    // the finish reason.
    common_json one = f.to_json_chat_stream_final();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["choices"][0]["delta"].dump(), "{}");
    EXPECT_EQ(one[0]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(keys(one[0]),
              (std::vector<std::string>{"choices", "created", "id", "model", "system_fingerprint", "object"}));
    // Asking for usage adds a chunk after the one with the finish reason. Its choices are empty,
    // and the timings move into it, so a client has to read to the very end to get them.
    f.include_usage = true;
    f.timings.t_start = 5;
    common_json two = f.to_json_chat_stream_final();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[1]["choices"].empty());
    EXPECT_TRUE(two[1].contains("usage"));
    EXPECT_TRUE(two[1].contains("timings"));
    EXPECT_FALSE(two[0].contains("timings"));
    // All chunks of one result share a single creation time. Values taken chunk by chunk could
    // differ when the clock moves on between them.
    EXPECT_EQ(two[0]["created"], two[1]["created"]);
}

TEST(ServerWriters, ChatPartialChunks) {
    server_task_result_cmpl_partial p;
    // Any count past the first token will do: the role chunk is not due, there are no diffs and no
    // probabilities, and so the result is an empty array.
    p.n_decoded = 5;
    EXPECT_TRUE(p.to_json_chat_partial().empty());
    // a token held back by the parser still sends its probabilities, with an empty delta
    p.prob_output = prob_with_candidates();
    common_json held = p.to_json_chat_partial();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["choices"][0]["delta"].dump(), "{}");
    EXPECT_TRUE(held[0]["choices"][0]["finish_reason"].is_null());
    EXPECT_EQ(held[0]["choices"][0]["logprobs"]["content"][0]["id"], 7);

    // two progress partials and the first token: three role chunks
    int role_chunks = 0;
    for (int i = 0; i < 3; ++i) {
        server_task_result_cmpl_partial q;
        q.is_progress = i < 2;
        q.n_decoded = i < 2 ? 0 : 1;
        for (const auto & c : q.to_json_chat_partial()) {
            // Adds 1 for each chunk that names the role. The default "" keeps chunks without a
            // role from counting.
            role_chunks += c["choices"][0]["delta"].value("role", "") == "assistant";
        }
        if (q.is_progress) {
            EXPECT_TRUE(q.to_json_chat_partial()[0].contains("prompt_progress"));
        }
    }
    EXPECT_EQ(role_chunks, 3);

    // A first token with two diffs gives three chunks: the role chunk, then one for each diff in
    // order. The probabilities go on the last one only, so a token that spreads over several
    // chunks is not counted twice.
    server_task_result_cmpl_partial r;
    r.n_decoded = 1;
    r.message_diffs.resize(2);
    r.message_diffs[0].content_delta = "a";
    // Setting an index, even 0, is what makes a diff a tool call. A default diff writes an empty
    // delta, as the table below shows, so the default cannot be read as call 0.
    r.message_diffs[1].tool_call_index = 0;
    r.message_diffs[1].tool_call_delta.id = "x";
    r.message_diffs[1].tool_call_delta.name = "f";
    r.prob_output = prob_with_candidates();
    const common_json chunks = r.to_json_chat_partial();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["choices"][0]["delta"].dump(), R"({"role":"assistant","content":null})");
    EXPECT_EQ(chunks[1]["choices"][0]["delta"].dump(), R"({"content":"a"})");
    EXPECT_EQ(chunks[2]["choices"][0]["delta"].dump(),
              R"({"tool_calls":[{"index":0,"id":"x","type":"function","function":{"name":"f"}}]})");
    EXPECT_FALSE(chunks[1]["choices"][0].contains("logprobs"));
    EXPECT_TRUE(chunks[2]["choices"][0].contains("logprobs"));
    EXPECT_EQ(chunks[0]["created"], chunks[2]["created"]);
}

TEST(ServerWriters, ChatDeltaTable) {
    struct row {
        common_chat_msg_diff d;
        const char * json;
    };
    // The rows start with default diffs, so each one sets only the fields it is about; the first
    // is left empty to show that an empty diff gives an empty object.
    std::vector<row> rows(4);
    rows[0].json = "{}";
    // One diff may hold both texts; they share one delta, with the reasoning first.
    rows[1].d.reasoning_content_delta = "r";
    rows[1].d.content_delta = "c";
    rows[1].json = R"({"reasoning_content":"r","content":"c"})";
    // Every part of a call apart from its index is optional. With neither id, name nor arguments,
    // no "type" and no "function" object are written.
    rows[2].d.tool_call_index = 1;
    rows[2].json = R"({"tool_calls":[{"index":1}]})";
    // A later piece of arguments: the "function" object is there without a name, and "type", which
    // went out with the id in the test above, is left out.
    rows[3].d.tool_call_index = 2;
    rows[3].d.tool_call_delta.arguments = "{}";
    rows[3].json = R"({"tool_calls":[{"index":2,"function":{"arguments":"{}"}}]})";
    for (const auto & r : rows) {
        EXPECT_EQ(chat_delta_json(r.d).dump(), r.json);
    }
}

// ---- native, text completion, embeddings, transcription ----

TEST(ServerWriters, NativeFinal) {
    server_task_result_cmpl_final f;
    f.content = common_token_text("hello");
    f.tokens = {1, 2};
    f.timings.predicted_n = 9;
    f.probs_output.push_back(prob_with_candidates());
    const common_json j = f.to_json_native();
    EXPECT_EQ(keys(j), (std::vector<std::string>{"index", "content", "tokens", "id_slot", "stop", "model",
                                                 "tokens_predicted", "tokens_evaluated", "generation_settings",
                                                 "prompt", "has_new_line", "truncated", "stop_type", "stopping_word",
                                                 "tokens_cached", "timings", "completion_probabilities"}));
    // A field path may reach into a nested object with a slash. The value then sits at the top
    // level under the whole path as its key, and a path that leads nowhere is dropped without an
    // error.
    f.response_fields = {"content", "timings/predicted_n", "no/such"};
    const common_json sel = f.to_json_native();
    EXPECT_EQ(keys(sel), (std::vector<std::string>{"content", "timings/predicted_n"}));
    EXPECT_EQ(sel["timings/predicted_n"], 9);

    // a streamed final: empty content and tokens, no probabilities
    server_task_result_cmpl_final s;
    s.stream = true;
    s.stop_type = 3;
    // Filled on purpose, so that the missing completion_probabilities below is the effect of
    // streaming and not of having nothing to write.
    s.probs_output.push_back(prob_with_candidates());
    const common_json sj = s.to_json_native();
    EXPECT_EQ(sj["content"], "");
    EXPECT_TRUE(sj["tokens"].empty());
    EXPECT_FALSE(sj.contains("completion_probabilities"));
    EXPECT_EQ(sj["stop_type"], "limit");
}

TEST(ServerWriters, NativePartial) {
    server_task_result_cmpl_partial p;
    p.content = common_token_text("x");
    p.tokens = {4};
    // The same family of keys as the final but in another order, with "stop" ahead of "id_slot",
    // and none of the optional parts.
    EXPECT_EQ(keys(p.to_json_native()), (std::vector<std::string>{"index", "content", "tokens", "stop", "id_slot",
                                                                  "tokens_predicted", "tokens_evaluated"}));
    // Three independent switches: the progress flag brings prompt_progress, the start time brings
    // timings, and a filled probability entry brings completion_probabilities as an array of one.
    p.is_progress = true;
    p.timings.t_start = 1;
    p.prob_output = prob_with_candidates();
    const common_json j = p.to_json_native();
    EXPECT_TRUE(j.contains("timings"));
    EXPECT_TRUE(j.contains("prompt_progress"));
    EXPECT_EQ(j["completion_probabilities"].size(), 1u);
}

TEST(ServerWriters, TextCompletion) {
    server_task_result_cmpl_final f;
    f.content = common_token_text("t");
    const common_json j = f.to_json_text_completion();
    EXPECT_EQ(keys(j),
              (std::vector<std::string>{"choices", "created", "model", "system_fingerprint", "object", "usage", "id"}));
    EXPECT_EQ(keys(j["choices"][0]), (std::vector<std::string>{"text", "index", "logprobs", "finish_reason"}));
    // This form keeps the logprobs key and sets it to null when there is nothing to report,
    // whereas the chat form leaves the key out.
    EXPECT_TRUE(j["choices"][0]["logprobs"].is_null());

    // A default partial still writes a complete choice, with both logprobs and finish_reason null.
    // Usage belongs to the final alone.
    server_task_result_cmpl_partial p;
    const common_json pj = p.to_json_text_completion();
    ASSERT_TRUE(pj["choices"][0].contains("logprobs"));
    EXPECT_TRUE(pj["choices"][0]["logprobs"].is_null());
    EXPECT_TRUE(pj["choices"][0]["finish_reason"].is_null());
    EXPECT_FALSE(pj.contains("usage"));
    p.prob_output = prob_with_candidates();
    p.verbose = true;
    p.is_progress = true;
    const common_json pv = p.to_json_text_completion();
    EXPECT_EQ(pv["choices"][0]["logprobs"]["content"].size(), 1u);
    EXPECT_EQ(pv["__verbose"]["stop"], false);
    EXPECT_TRUE(pv.contains("prompt_progress"));
}

TEST(ServerWriters, EmbeddingRows) {
    server_task_result_embd e;
    e.index = 3;
    e.n_tokens = 4;
    // A result with no rows is written as an empty vector and is not an error.
    EXPECT_EQ(e.to_json_oai().dump(), R"({"index":3,"embedding":[],"tokens_evaluated":4})");
    // Two rows tell the forms apart: the first form writes only row one, as a flat vector, while
    // the native form writes every row nested and leaves out the token count. The values are exact
    // in binary, so their text is exact too.
    e.embedding = {{0.5f, 1.0f}, {2.0f}};
    EXPECT_EQ(e.to_json_oai().dump(), R"({"index":3,"embedding":[0.5,1.0],"tokens_evaluated":4})");
    EXPECT_EQ(e.to_json_native().dump(), R"({"index":3,"embedding":[[0.5,1.0],[2.0]]})");
}

TEST(ServerWriters, Transcription) {
    server_task_result_cmpl_final f;
    f.content = common_token_text("raw");
    // Both texts are set to show which one wins: the parsed message is used ahead of the raw
    // content. In the usage, 10 and 4 make 14, and the 6 cached tokens are already inside the 10.
    f.message = msg("", "parsed");
    f.n_prompt_tokens = 10;
    f.n_decoded = 4;
    f.n_prompt_tokens_cache = 6;
    EXPECT_EQ(f.to_json_transcription().dump(),
              R"({"type":"transcript.text.done","text":"parsed","usage":{"type":"tokens","input_tokens":10,)"
              R"("output_tokens":4,"total_tokens":14,"input_tokens_details":{"cached_tokens":6}}})");
    server_task_result_cmpl_partial p;
    // Only content is transcript text. The reasoning diff, and the second diff while it is still
    // empty, produce no event at all.
    p.message_diffs.resize(2);
    p.message_diffs[0].reasoning_content_delta = "hmm";
    EXPECT_TRUE(p.to_json_transcription().empty());
    p.message_diffs[1].content_delta = "word";
    EXPECT_EQ(p.to_json_transcription().dump(), R"([{"type":"transcript.text.delta","delta":"word"}])");
}

// ---- Responses ----

TEST(ServerWriters, ResponsesObject) {
    // There is no parsed message at first, so the raw text becomes the one output item.
    server_task_result_cmpl_final f;
    f.response_id = "resp_1";
    f.content = common_token_text("raw");
    common_json j = f.to_json_responses();
    EXPECT_EQ(keys(j), (std::vector<std::string>{"completed_at", "created_at", "id", "model", "object", "output",
                                                 "status", "usage"}));
    ASSERT_EQ(j["output"].size(), 1u);
    EXPECT_EQ(j["output"][0]["content"][0]["text"], "raw");
    EXPECT_EQ(j["id"], "resp_1");
    // With no text either, the message item disappears; an item with empty text is not written.
    f.content = common_token_text("");
    EXPECT_TRUE(f.to_json_responses()["output"].empty());

    f.message = msg("why", "so", {call("f", "{}", "7")});
    // These ids belong to a stream. The plain object must not take them over and makes its own,
    // while the streamed final in the next test has to reuse them.
    f.reasoning_item_id = "rs_stream";
    f.message_item_id = "msg_stream";
    j = f.to_json_responses();
    ASSERT_EQ(j["output"].size(), 3u);
    EXPECT_EQ(j["output"][0]["type"], "reasoning");
    EXPECT_NE(j["output"][0]["id"], "rs_stream");
    EXPECT_NE(j["output"][1]["id"], "msg_stream");
    // The call's id is used twice with different prefixes: "7" gives the item id fc_7 and the
    // call_id call_7.
    EXPECT_EQ(
        j["output"][2].dump(),
        R"({"id":"fc_7","type":"function_call","status":"completed","arguments":"{}","call_id":"call_7","name":"f"})");
}

// A stream with reasoning, text and a function call against its complete event list.
TEST(ServerWriters, ResponsesStreamGoldenEvents) {
    task_result_state st = make_state();
    // Fixed ids take the place of generated ones so that every event can be compared as text. They
    // have to be set before the first partial, since each partial copies them from the state.
    st.response_id = "resp_R";
    st.reasoning_item_id = "rs_R";
    st.message_item_id = "msg_M";
    std::vector<common_json> events;
    // Each result gives an array of events; this joins them into the one flat list that a client
    // would receive.
    auto add = [&](const common_json & arr) {
        for (const auto & e : arr) {
            events.push_back(e);
        }
    };
    // Gives four events: two that open the response, one that opens the reasoning item, and the
    // delta "Hm".
    add(scripted_partial(st, msg("Hm", ""), TASK_RESPONSE_TYPE_OAI_RESPONSES, 1).to_json());
    // Again four events. The rest of the reasoning, ".", goes out under index 0 before the message
    // item opens as index 1 with its text part and the delta "Ok".
    add(scripted_partial(st, msg("Hm.", "Ok"), TASK_RESPONSE_TYPE_OAI_RESPONSES, 2).to_json());
    // The call opens as item 2 and sends its first arguments in the same partial. The next partial
    // adds a single event, for the tail :1}.
    add(scripted_partial(st, msg("Hm.", "Ok", {call("f", "{\"a\"", "C")}), TASK_RESPONSE_TYPE_OAI_RESPONSES, 3)
            .to_json());
    add(scripted_partial(st, msg("Hm.", "Ok", {call("f", "{\"a\":1}", "C")}), TASK_RESPONSE_TYPE_OAI_RESPONSES, 4)
            .to_json());
    // The parse is the same as the last partial's, so there is no new delta. The six events from
    // here only close the three items and complete the response.
    auto f =
        scripted_final(st, msg("Hm.", "Ok", {call("f", "{\"a\":1}", "C")}), TASK_RESPONSE_TYPE_OAI_RESPONSES, true);
    f.n_prompt_tokens = 3;
    f.n_decoded = 4;
    common_json fin = f.to_json();
    // The size is reduced by one to find the last event, which would wrap around on an empty list.
    ASSERT_FALSE(fin.empty());
    // the clock is not part of the golden text
    fin[fin.size() - 1]["data"]["response"]["created_at"] = 0;
    add(fin);

    // The comparison is on the dumped text, so the order of keys counts. Items are closed in the
    // order they were opened, each under its first output_index, and the completed response
    // repeats the closed items in full.
    const std::vector<std::string> golden = {
        R"({"event":"response.created","data":{"type":"response.created","response":{"id":"resp_R","object":"response","status":"in_progress"}}})",
        R"({"event":"response.in_progress","data":{"type":"response.in_progress","response":{"id":"resp_R","object":"response","status":"in_progress"}}})",
        R"({"event":"response.output_item.added","data":{"type":"response.output_item.added","output_index":0,"item":{"id":"rs_R","summary":[],"type":"reasoning","content":[],"encrypted_content":"","status":"in_progress"}}})",
        R"({"event":"response.reasoning_text.delta","data":{"type":"response.reasoning_text.delta","output_index":0,"content_index":0,"delta":"Hm","item_id":"rs_R"}})",
        R"({"event":"response.reasoning_text.delta","data":{"type":"response.reasoning_text.delta","output_index":0,"content_index":0,"delta":".","item_id":"rs_R"}})",
        R"({"event":"response.output_item.added","data":{"type":"response.output_item.added","output_index":1,"item":{"content":[],"id":"msg_M","role":"assistant","status":"in_progress","type":"message"}}})",
        R"({"event":"response.content_part.added","data":{"type":"response.content_part.added","item_id":"msg_M","output_index":1,"content_index":0,"part":{"type":"output_text","text":""}}})",
        R"({"event":"response.output_text.delta","data":{"type":"response.output_text.delta","item_id":"msg_M","output_index":1,"content_index":0,"delta":"Ok"}})",
        R"({"event":"response.output_item.added","data":{"type":"response.output_item.added","output_index":2,"item":{"id":"fc_C","arguments":"","call_id":"call_C","name":"f","type":"function_call","status":"in_progress"}}})",
        R"({"event":"response.function_call_arguments.delta","data":{"type":"response.function_call_arguments.delta","delta":"{\"a\"","item_id":"fc_C","output_index":2}})",
        R"({"event":"response.function_call_arguments.delta","data":{"type":"response.function_call_arguments.delta","delta":":1}","item_id":"fc_C","output_index":2}})",
        R"({"event":"response.output_item.done","data":{"type":"response.output_item.done","output_index":0,"item":{"id":"rs_R","summary":[],"type":"reasoning","content":[{"text":"Hm.","type":"reasoning_text"}],"encrypted_content":""}}})",
        R"({"event":"response.output_text.done","data":{"type":"response.output_text.done","item_id":"msg_M","output_index":1,"content_index":0,"text":"Ok"}})",
        R"({"event":"response.content_part.done","data":{"type":"response.content_part.done","item_id":"msg_M","output_index":1,"content_index":0,"part":{"type":"output_text","annotations":[],"logprobs":[],"text":"Ok"}}})",
        R"({"event":"response.output_item.done","data":{"type":"response.output_item.done","output_index":1,"item":{"type":"message","status":"completed","id":"msg_M","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"Ok"}],"role":"assistant"}}})",
        R"({"event":"response.output_item.done","data":{"type":"response.output_item.done","output_index":2,"item":{"id":"fc_C","type":"function_call","status":"completed","arguments":"{\"a\":1}","call_id":"call_C","name":"f"}}})",
        R"({"event":"response.completed","data":{"type":"response.completed","response":{"id":"resp_R","object":"response","created_at":0,"status":"completed","model":"m","output":[{"id":"rs_R","summary":[],"type":"reasoning","content":[{"text":"Hm.","type":"reasoning_text"}],"encrypted_content":""},{"type":"message","status":"completed","id":"msg_M","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":"Ok"}],"role":"assistant"},{"id":"fc_C","type":"function_call","status":"completed","arguments":"{\"a\":1}","call_id":"call_C","name":"f"}],"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,"input_tokens_details":{"cached_tokens":0}}}}})",
    };
    // This has to stop the test, because the loop below reads both lists up to the same index.
    ASSERT_EQ(events.size(), golden.size());
    for (size_t i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(events[i].dump(), golden[i]) << "event " << i;
    }
}

// Output indices follow the items that really exist. Without reasoning the message takes 0 and the
// call 1, where the golden stream had 1 and 2.
TEST(ServerWriters, ResponsesIndicesWithoutReasoning) {
    task_result_state st = make_state();
    auto p1 = scripted_partial(st, msg("", "Hi"), TASK_RESPONSE_TYPE_OAI_RESPONSES, 1);
    const common_json e1 = p1.to_json();
    // The first two events open the response, so the third is the one that adds the message item.
    EXPECT_EQ(e1[2]["data"]["output_index"], 0);   // message item without reasoning
    auto p2 = scripted_partial(st, msg("", "Hi", {call("f", "{}", "Z")}), TASK_RESPONSE_TYPE_OAI_RESPONSES, 2);
    const common_json e2 = p2.to_json();
    ASSERT_EQ(e2.size(), 2u);   // one partial opens the call and carries its first arguments
    EXPECT_EQ(e2[0]["event"], "response.output_item.added");
    EXPECT_EQ(e2[0]["data"]["output_index"], 1);
    EXPECT_EQ(e2[1]["event"], "response.function_call_arguments.delta");
    EXPECT_EQ(e2[1]["data"]["item_id"], "fc_Z");
    EXPECT_EQ(e2[1]["data"]["output_index"], 1);

    // a final without any text: only the completion event, with an empty output
    server_task_result_cmpl_final f;
    // Nothing was opened, so nothing is closed: there must be no "done" event for an item the
    // client never saw.
    const common_json only = f.to_json_responses_events();
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0]["event"], "response.completed");
    EXPECT_TRUE(only[0]["data"]["response"]["output"].empty());
}
