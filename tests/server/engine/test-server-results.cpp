// The result family: native JSON of every result class, the completion results' writer choice,
// probabilities and progress JSON, the per-task state, and texts with their token ids.
#include "engine/tasks/server-task-result.h"

#include "abort-capture.h"
#include "chat/chat-request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Member names in the order the JSON iterates them, so a comparison against a list checks the
// order of the fields as well as their presence.
std::vector<std::string> keys(const common_json & j) {
    std::vector<std::string> out;
    for (const auto & item : j.items()) {
        out.push_back(item.key());
    }
    return out;
}

// Which writer produced a completion result's JSON, told by the shape each one writes.
std::string writer_of(const common_json & j) {
    // The array test comes first because streamed forms arrive as a list of events or chunks,
    // while the checks further down look up members of an object. Only the first element is
    // examined.
    if (j.is_array()) {
        if (j.empty()) {
            return "empty array";
        }
        const common_json & first = j[0];
        // Both writers of response events use an "event" member, so the first event decides:
        // "response.created" opens a response and marks a partial result, and any other leading
        // event is taken for the final one.
        if (first.contains("event")) {
            return first["event"] == "response.created" ? "partial_responses_events" : "final_responses_events";
        }
        if (first.contains("type")) {
            return "partial_transcription";
        }
        // Partial and final chat chunks share one layout and differ in finish_reason. A missing
        // member and a null one both mean the chat goes on; contains() runs first so that the
        // lookup after it finds something.
        return first["choices"][0].contains("finish_reason") && !first["choices"][0]["finish_reason"].is_null()
                   ? "chat_stream_final"
                   : "chat_partial";
    }
    if (j.contains("type")) {
        return "final_transcription";
    }
    // Both native writers set "stop", so its value and not its presence separates them.
    if (j.contains("stop")) {
        return j["stop"] == true ? "final_native" : "partial_native";
    }
    // The default "" lets an object without this member pass through the comparisons to "?"
    // instead of raising an error.
    const std::string object = j.value("object", "");
    if (object == "chat.completion") {
        return "chat_final";
    }
    if (object == "response") {
        return "final_responses";
    }
    if (object == "text_completion") {
        // Both text completion writers give the same object name; of the two, the final one adds
        // "usage".
        return j.contains("usage") ? "final_text_completion" : "partial_text_completion";
    }
    // No table expects "?", so a result of unknown shape fails its comparison and shows up in the
    // message.
    return "?";
}

}   // namespace

TEST(ServerResults, NativeJsonTable) {
    // A row holds a function and not a finished result, so each result is built inside the loop,
    // under the trace that carries the row's name.
    struct row {
        const char * name;
        std::function<server_task_result_ptr()> make;
        // The comparison is on text, so member order and number formatting count too: a double of
        // 2.0 has to appear as 2.0 and not as 2.
        const char * json;   // compact dump
    };
    const std::vector<row> rows = {
        {"rerank",
         [] {
             auto r = std::make_unique<server_task_result_rerank>();
             r->index = 2;
             // The fractions in this table are exact in binary. A value such as 0.1f would widen
             // to the double 0.10000000149011612 and make the expected text awkward.
             r->score = 0.5f;
             r->n_tokens = 7;
             return r;
         },
         R"({"index":2,"score":0.5,"tokens_evaluated":7})"},
        {"decision",
         [] {
             auto r = std::make_unique<server_task_result_decision>();
             r->index = 1;
             r->scores = {0.25f, 0.75f};
             r->n_tokens = 3;
             return r;
         },
         R"({"index":1,"scores":[0.25,0.75],"tokens_evaluated":3})"},
        {"tts",
         [] {
             auto r = std::make_unique<server_task_result_tts>();
             // The count constructor is needed to get six zero bytes, since a literal would end at
             // the first one. The JSON gives only the length, as n_bytes, and leaves the audio
             // itself out.
             r->audio = std::string(6, '\0');
             r->sample_rate = 24000;
             r->final = true;
             return r;
         },
         R"({"sample_rate":24000,"n_bytes":6,"final":true})"},
        {"error of another kind",
         [] {
             auto r = std::make_unique<server_task_result_error>();
             r->error_type = ERROR_TYPE_INVALID_REQUEST;
             r->message = "bad";
             // Both counts are filled in although the expected JSON lacks them: this shows that
             // the error type, not the presence of values, decides whether they are written.
             r->n_prompt_tokens = 5;
             r->n_ctx = 4;
             return r;
         },
         R"({"code":400,"message":"bad","type":"invalid_request_error"})"},
        {"error of the context-size kind",
         [] {
             auto r = std::make_unique<server_task_result_error>();
             // The same counts as in the row above, 5 prompt tokens against a context of 4, now
             // appear in the JSON because of this type. The code stays 400 for both.
             r->error_type = ERROR_TYPE_EXCEED_CONTEXT_SIZE;
             r->message = "too long";
             r->n_prompt_tokens = 5;
             r->n_ctx = 4;
             return r;
         },
         R"({"code":400,"message":"too long","type":"exceed_context_size_error","n_prompt_tokens":5,"n_ctx":4})"},
        {"metrics", [] { return std::make_unique<server_task_result_metrics>(); }, "null"},
        {"slots",
         [] {
             auto r = std::make_unique<server_task_result_slots>();
             r->slots = common_json::parse(R"([{"id":0},{"id":1}])");
             return r;
         },
         R"([{"id":0},{"id":1}])"},
        {"slot save",
         [] {
             auto r = std::make_unique<server_task_result_slot_save_load>();
             r->id_slot = 1;
             r->filename = "a.bin";
             // This flag picks the member names: n_saved, n_written and save_ms when set,
             // n_restored, n_read and restore_ms when not.
             r->is_save = true;
             r->n_tokens = 10;
             r->n_bytes = 4096;
             r->t_ms = 1.5;
             return r;
         },
         R"({"id_slot":1,"filename":"a.bin","n_saved":10,"n_written":4096,"timings":{"save_ms":1.5}})"},
        {"slot restore",
         [] {
             // is_save keeps its default here, which selects the names for a restore.
             auto r = std::make_unique<server_task_result_slot_save_load>();
             r->id_slot = 0;
             r->filename = "a.bin";
             r->n_tokens = 10;
             r->n_bytes = 4096;
             r->t_ms = 2.0;
             return r;
         },
         R"({"id_slot":0,"filename":"a.bin","n_restored":10,"n_read":4096,"timings":{"restore_ms":2.0}})"},
        {"slot erase",
         [] {
             auto r = std::make_unique<server_task_result_slot_erase>();
             r->id_slot = 3;
             r->n_erased = 42;
             return r;
         },
         R"({"id_slot":3,"n_erased":42})"},
        {"adapters",
         [] {
             auto r = std::make_unique<server_task_result_get_lora>();
             // The id in the JSON is the adapter's place in this list, 0 and then 1. The first
             // adapter has neither an invocation string nor tokens, and both members are left out
             // for it instead of being written empty.
             r->adapters.push_back({"a.nabf", 0.5f, "task", "pre", "", {}});
             r->adapters.push_back({"b.nabf", 1.0f, "", "", "<inv>", {5, 6}});
             return r;
         },
         R"([{"id":0,"path":"a.nabf","scale":0.5,"task_name":"task","prompt_prefix":"pre"},)"
         R"({"id":1,"path":"b.nabf","scale":1.0,"task_name":"","prompt_prefix":"",)"
         R"("alora_invocation_string":"<inv>","alora_invocation_tokens":[5,6]}])"},
        {"apply adapters", [] { return std::make_unique<server_task_result_apply_lora>(); }, R"({"success":true})"},
        {"control without message",
         [] {
             // The message stays empty, and the JSON then omits it rather than writing "".
             auto r = std::make_unique<server_task_result_control>();
             r->success = true;
             return r;
         },
         R"({"success":true})"},
        {"control with message",
         [] {
             // success keeps its default, so a result that is only given a message reports a
             // failure.
             auto r = std::make_unique<server_task_result_control>();
             r->message = "no active completion for this id";
             return r;
         },
         R"({"success":false,"message":"no active completion for this id"})"},
        {"realtime",
         [] {
             auto r = std::make_unique<server_task_result_realtime>();
             // Only the text is written; the token ids that common_token_text stores next to it do
             // not reach the JSON.
             r->text = common_token_text(std::string("hi"));
             // Samples are reduced to their count, n_samples 3, just as the speech result above
             // gives a byte count.
             r->samples = {0.0f, 0.5f, 1.0f};
             r->response_done = true;
             r->n_decoded = 4;
             return r;
         },
         R"({"text":"hi","n_samples":3,"response_done":true,"cancelled":false,"n_decoded":4})"},
        {"router",
         [] {
             auto r = std::make_unique<server_task_result_router>();
             // The payload is the whole output: no ids or wrapper members are added around it.
             r->payload = common_json::parse(R"({"model":"m","event":"loaded"})");
             return r;
         },
         R"({"model":"m","event":"loaded"})"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        auto res = r.make();
        EXPECT_EQ(res->to_json().dump(), r.json);
    }
}

TEST(ServerResults, KindsAndStopMarks) {
    server_task_result_error err;
    EXPECT_TRUE(err.is_error());
    // An error ends a task as well, so both marks hold at once.
    EXPECT_TRUE(err.is_stop());
    server_task_result_cmpl_partial partial;
    EXPECT_FALSE(partial.is_error());
    EXPECT_FALSE(partial.is_stop());
    server_task_result_realtime rt;
    EXPECT_FALSE(rt.is_stop());
    server_task_result_tts tts;
    EXPECT_FALSE(tts.is_stop());
    // For speech the mark follows this field, so one class serves both the chunks on the way and
    // the last one. A final completion result is a stop by its class alone.
    tts.final = true;
    EXPECT_TRUE(tts.is_stop());
    server_task_result_cmpl_final fin;
    EXPECT_TRUE(fin.is_stop());
    // A result that nobody has filled in has -1 for both ids, while index is unsigned and starts
    // at 0.
    EXPECT_EQ(fin.id, -1);
    EXPECT_EQ(fin.id_slot, -1);
    EXPECT_EQ(fin.index, 0u);
}

TEST(ServerResults, RouterCloneCopiesIdsAndPayload) {
    server_task_result_router r;
    r.id = 4;
    r.id_slot = 1;
    r.index = 2;
    r.payload = common_json::parse(R"({"event":"x"})");
    server_task_result_ptr c = r.clone();
    // clone() returns the general result pointer, so the cast checks that the copy kept its class.
    // The ASSERT after it ends the test before a null pointer could be read.
    auto * copy = dynamic_cast<server_task_result_router *>(c.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->id, 4);
    EXPECT_EQ(copy->id_slot, 1);
    EXPECT_EQ(copy->index, 2u);
    EXPECT_EQ(copy->payload.dump(), R"({"event":"x"})");
}

TEST(ServerResults, CloneOfOtherClassesIsFatal) {
    // clone() of this class aborts instead of throwing, so the call goes through run_expect_abort,
    // which hands back the outcome and the error text for the expectations below.
    const auto r = tarn_test::run_expect_abort([] {
        server_task_result_rerank rr;
        (void) rr.clone();
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("not implemented for this task type"), std::string::npos) << r.err;
}

TEST(ServerResults, CompletionResultsChooseTheirWriter) {
    struct row {
        task_response_type type;
        // Given only to the final result. Partial results have one expected writer per type, which
        // is why the two chat rows differ in final_writer but share "chat_partial".
        bool stream;
        const char * final_writer;
        const char * partial_writer;
    };
    const row rows[] = {
        {TASK_RESPONSE_TYPE_NATIVE, false, "final_native", "partial_native"},
        {TASK_RESPONSE_TYPE_NATIVE, true, "final_native", "partial_native"},
        {TASK_RESPONSE_TYPE_OAI_CHAT, false, "chat_final", "chat_partial"},
        {TASK_RESPONSE_TYPE_OAI_CHAT, true, "chat_stream_final", "chat_partial"},
        {TASK_RESPONSE_TYPE_OAI_COMPLETION, true, "final_text_completion", "partial_text_completion"},
        {TASK_RESPONSE_TYPE_OAI_RESPONSES, false, "final_responses", "partial_responses_events"},
        {TASK_RESPONSE_TYPE_OAI_RESPONSES, true, "final_responses_events", "partial_responses_events"},
        {TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION, true, "final_transcription", "partial_transcription"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + (r.stream ? " stream" : ""));
        server_task_result_cmpl_final fin;
        fin.res_type = r.type;
        fin.stream = r.stream;
        // Set by hand in place of a call to update(); without it to_json() aborts, as
        // CompletionMisuseIsFatal shows.
        fin.is_updated = true;
        EXPECT_EQ(writer_of(fin.to_json()), r.final_writer);
        server_task_result_cmpl_partial part;
        part.res_type = r.type;
        part.is_updated = true;
        part.n_decoded = 1;   // the first token: every form writes something
        // One content difference gives the chat form something to write. writer_of reads the first
        // element of a streamed form, and an empty list would come back as "empty array" and fail
        // the row.
        part.message_diffs.resize(1);
        part.message_diffs[0].content_delta = "x";
        EXPECT_EQ(writer_of(part.to_json()), r.partial_writer);
    }

    server_task_result_embd embd;
    // Two rows of one value each make the forms easy to tell apart: the native one is a list of
    // rows, so element 0 is the array [1.0], while the OpenAI one is the first row itself, so
    // element 0 is the number 1.0.
    embd.embedding = {{1.0f}, {2.0f}};
    EXPECT_TRUE(embd.to_json()["embedding"][0].is_array());   // native: every row
    // The same object is written again after this change, so the form is chosen at each to_json()
    // call and not fixed earlier.
    embd.res_type = TASK_RESPONSE_TYPE_OAI_EMBD;
    EXPECT_TRUE(embd.to_json()["embedding"][0].is_number());   // OpenAI: the first row
}

TEST(ServerResults, PartialWithoutOutputIsNull) {
    server_task_result_cmpl_partial part;
    // This flag overrides the response type: the chat form is selected as well, yet null comes
    // out. The result must still be marked as updated.
    part.no_output = true;
    part.res_type = TASK_RESPONSE_TYPE_OAI_CHAT;
    part.is_updated = true;
    EXPECT_TRUE(part.to_json().is_null());
}

TEST(ServerResults, CompletionMisuseIsFatal) {
    struct row {
        const char * name;
        std::function<void()> fn;
        const char * message;
    };
    const row rows[] = {
        {"final before update",
         [] {
             // is_updated is left at its default, and that alone must trigger the abort.
             server_task_result_cmpl_final fin;
             (void) fin.to_json();
         },
         "update() must be called before to_json()"},
        {"partial before update",
         [] {
             server_task_result_cmpl_partial part;
             // With no_output set the JSON would be null, so this row also shows that the update
             // check runs before that shortcut.
             part.no_output = true;
             (void) part.to_json();
         },
         "update() must be called before to_json()"},
        {"final of an invalid type",
         [] {
             server_task_result_cmpl_final fin;
             // Marked as updated so that the run gets past the first check and reaches the choice
             // of writer; otherwise the abort would carry the other message.
             fin.is_updated = true;
             // A real response type, but one for embeddings, for which a final completion has no
             // writer.
             fin.res_type = TASK_RESPONSE_TYPE_OAI_EMBD;
             (void) fin.to_json();
         },
         "Invalid task_response_type"},
        {"partial of an invalid type",
         [] {
             server_task_result_cmpl_partial part;
             part.is_updated = true;
             // The cast puts in a number for which partial results have no writer.
             part.res_type = (task_response_type) 9;
             (void) part.to_json();
         },
         "Invalid task_response_type"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto res = tarn_test::run_expect_abort(r.fn);
        EXPECT_TRUE(res.aborted);
        // The text is checked besides the abort, since a crash for an unrelated reason would
        // satisfy the first expectation alone.
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    }
}

TEST(ServerResults, ProbabilitiesJson) {
    token_output out;
    out.tok = 11;
    // Zero is the edge case for logarithms: log(0) is minus infinity, which JSON cannot express.
    out.prob = 0.0f;
    out.text = "a\xE2";   // ends in the first byte of a three-byte character
    // The sampled token is repeated among the candidates, so the cut text is checked in the nested
    // list as well as at the top.
    out.candidates.push_back({11, "a\xE2", 0.0f});
    out.candidates.push_back({12, "b", 0.5f});

    // The second argument picks the form: false writes logarithms under "logprob" and
    // "top_logprobs", true writes plain probabilities under "prob" and "top_probs".
    const common_json pre = probs_to_json({out}, false);
    ASSERT_EQ(pre.size(), 1u);
    EXPECT_EQ(keys(pre[0]), (std::vector<std::string>{"id", "token", "bytes", "logprob", "top_logprobs"}));
    EXPECT_EQ(pre[0]["id"], 11);
    // The unfinished character is cut from the text, leaving "a", since a JSON string has to be
    // valid UTF-8. Nothing is lost, because "bytes" keeps both: 0x61 is 97 and 0xE2 is 226.
    EXPECT_EQ(pre[0]["token"], "a");
    EXPECT_EQ(pre[0]["bytes"].dump(), "[97,226]");
    // A probability of 0 gives a finite number at about the lowest float value in place of minus
    // infinity.
    EXPECT_DOUBLE_EQ(pre[0]["logprob"].get<double>(), -3.4028235e38);
    ASSERT_EQ(pre[0]["top_logprobs"].size(), 2u);
    // Candidates have the same fields as the token, except for a nested list of their own.
    EXPECT_EQ(keys(pre[0]["top_logprobs"][0]), (std::vector<std::string>{"id", "token", "bytes", "logprob"}));
    EXPECT_EQ(pre[0]["top_logprobs"][0]["token"], "a");
    EXPECT_DOUBLE_EQ(pre[0]["top_logprobs"][1]["logprob"].get<double>(), std::log(0.5));

    const common_json post = probs_to_json({out}, true);
    EXPECT_EQ(keys(post[0]), (std::vector<std::string>{"id", "token", "bytes", "prob", "top_probs"}));
    // No logarithm is taken in this form, so zero is written as it is.
    EXPECT_EQ(post[0]["prob"].get<double>(), 0.0);
    EXPECT_EQ(post[0]["top_probs"][1]["prob"].get<double>(), 0.5);

    // A token without candidates gives an empty array and not null, so a reader can loop over it
    // unconditionally.
    EXPECT_EQ(candidates_to_json(token_output{}, true).dump(), "[]");
    // Bytes have to come out as 0 to 255: where char is signed, 0xFF converted directly to an
    // integer would be -1.
    EXPECT_EQ(text_bytes("\x01\xFF"), (std::vector<int32_t>{1, 255}));
}

TEST(ServerResults, ProgressJson) {
    prompt_progress p;
    // Four different values, so that two swapped members would change the text.
    p.total = 100;
    p.cache = 20;
    p.processed = 60;
    p.time_ms = 1234;
    EXPECT_EQ(p.to_json().dump(), R"({"total":100,"cache":20,"processed":60,"time_ms":1234})");
}

TEST(ServerResults, EmptyChatMessage) {
    struct row {
        const char * name;
        // Changes a single field of a fresh message, so a failing row names the field that was
        // misjudged. A role alone still counts as empty.
        std::function<void(common_chat_message &)> set;
        bool empty;
    };
    const std::vector<row> rows = {
        {"role only", [](common_chat_message & m) { m.role = "assistant"; }, true},
        {"content", [](common_chat_message & m) { m.content = "x"; }, false},
        {"content part",
         [](common_chat_message & m) {
             m.content_parts.push_back({"text", "x", ""});
         },
         false},
        {"tool call",
         [](common_chat_message & m) {
             m.tool_calls.push_back({"f", "{}", "id"});
         },
         false},
        {"reasoning", [](common_chat_message & m) { m.reasoning_content = "x"; }, false},
        {"tool name", [](common_chat_message & m) { m.tool_name = "x"; }, false},
        {"tool call id", [](common_chat_message & m) { m.tool_call_id = "x"; }, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        common_chat_message m;
        r.set(m);
        EXPECT_EQ(chat_msg_is_empty(m), r.empty);
    }
}

TEST(ServerResults, StateIdentifiers) {
    common_chat_msg_stream parser;
    parser.message.role = "assistant";
    parser.message.content = "so far";
    const task_result_state a(parser);
    // Built from the same parser as the first state, so a difference between their ids can only
    // come from the state itself.
    const task_result_state b(parser);
    // A new state starts from the message the parser already holds, not from an empty one.
    EXPECT_EQ(a.chat_msg.role, "assistant");
    EXPECT_EQ(a.chat_msg.content, "so far");
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(a.response_id.rfind("resp_", 0), 0u);
    EXPECT_EQ(a.reasoning_item_id.rfind("rs_", 0), 0u);
    EXPECT_EQ(a.message_item_id.rfind("msg_", 0), 0u);
    // The prefix is followed by 32 characters, so this id has 5 + 32 = 37 in total. The other two
    // differ only in the length of their prefix.
    EXPECT_EQ(a.response_id.size(), 5u + 32u);
    EXPECT_EQ(a.reasoning_item_id.size(), 3u + 32u);
    EXPECT_EQ(a.message_item_id.size(), 4u + 32u);
    EXPECT_NE(a.response_id, b.response_id);
    EXPECT_FALSE(a.reasoning_started || a.text_started || a.created_sent);
    EXPECT_TRUE(a.current_call_id.empty());
}

TEST(ServerResults, TokenTextBytes) {
    common_token_text t(std::string("ab"));
    // tokens runs parallel to the bytes of the text, one entry per byte; -1 marks a byte for which
    // no token id is known.
    EXPECT_EQ(t.tokens, (std::vector<int32_t>{-1, -1}));
    common_token_text_append(t, "xyz", 7);
    EXPECT_EQ(t.text, "abxyz");
    // The id sits on the first byte of the appended piece and the remaining bytes get -1. "xyz"
    // begins at byte 2, so 7 is at index 2 and the lengths stay equal at 5.
    EXPECT_EQ(t.tokens, (std::vector<int32_t>{-1, -1, 7, -1, -1}));
    // An empty piece has no byte that could carry its id, so 9 is dropped and both lengths stay as
    // they were.
    common_token_text_append(t, "", 9);
    EXPECT_EQ(t.text, "abxyz");
    EXPECT_EQ(t.tokens.size(), 5u);
    EXPECT_TRUE(common_token_text(std::string()).tokens.empty());
}
