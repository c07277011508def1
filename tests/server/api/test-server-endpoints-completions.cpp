// The text-generation routes over a loop that answers each task with a scripted result: one task
// per prompt with children, merged or listed answers, streams and their framing, errors of the
// first streamed result, request failures, infill checks, input-token counts and prompt logs.
#include "chat/chat-templates.h"
#include "base/server-common.h"
#include "engine/server-context-meta.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/slots/server-slot-select.h"
#include "server-handler-drive.h"
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "server-task-echo.h"
#include "server-test-client.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace tarn_test;

namespace {

// Drives the completion handlers in two settings. The scripted fixture lets a lambda answer each
// posted task, so its tests see request parsing, task building and reply formatting alone. The
// loaded fixture runs a tiny model with fixed logits on its own loop thread, so generated text can
// be worked out by hand. In both, a helper wraps a body in a request, calls the handler and drains
// the response into a status, a type and a text. Scripted tests share a recorded task list,
// guarded by a mutex, and empty it before counting what a request posts.
sampling_model_spec make_spec(bool with_fim_middle) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    s.add("<|im_start|>", SAMPLING_TOKEN_CONTROL);
    s.add("<|im_end|>", SAMPLING_TOKEN_CONTROL);
    s.add("<|fim_prefix|>", SAMPLING_TOKEN_CONTROL);
    s.add("<|fim_suffix|>", SAMPLING_TOKEN_CONTROL);
    // Leaving this marker out shifts the id of each later token by one, so tests look ids up by
    // text instead of writing them as numbers.
    if (with_fim_middle) {
        s.add("<|fim_middle|>", SAMPLING_TOKEN_CONTROL);
    }
    // With one token per letter, a prompt of plain letters has as many tokens as letters: "abcd"
    // counts 4. The expected prompt counts below rest on this.
    for (char c = 'a'; c <= 'z'; ++c) {
        s.add(std::string(1, c));
    }
    s.add_bytes();
    return s;
}

// What a drained response leaves behind. json() parses the body anew on each call and fits single
// JSON answers only; streamed bodies go through events().
struct reply {
    int status = 0;
    std::string content_type;
    std::string body;
    common_json json() const { return common_json::parse(body); }
};

// Members are destroyed in reverse order, so the model outlives the server that points at it and
// at its vocabulary. The templates go first, which is why TearDown has to clear the server's
// pointer to them.
class CompletionRoutes : public ::testing::Test {
protected:
    server_tiny_model model{make_spec(true)};
    task_echo_server srv;
    common_chat_templates_ptr tmpls;
    // what each completion task's result says: generated tokens grow with the task's index
    std::function<server_task_result_ptr(const server_task &)> final_for = [](const server_task & t) {
        auto f = std::make_unique<server_task_result_cmpl_final>();
        f->content = common_token_text("out" + std::to_string(t.index));
        // The count differs per task, so a sum shows which results were merged: index 0 gives 2,
        // index 1 gives 3, index 2 gives 4.
        f->n_decoded = 2 + (int32_t) t.index;
        f->n_prompt_tokens = (int32_t) server_tokens_size(t.tokens);
        // The response type, model name and completion id come from the task, so the result is
        // formatted for the route that posted it.
        f->res_type = t.params.res_type;
        f->stream = t.params.stream;
        f->model = t.params.model;
        f->completion_id = t.params.completion_id;
        f->generation_settings = t.params;
        return server_task_result_ptr(std::move(f));
    };

    void SetUp() override {
        srv.ctx->vocab = model.vocab();
        srv.ctx->model = model.get();
        tmpls = common_chat_templates_init(nullptr, "chatml");
        // Only a raw pointer is handed over; the fixture keeps ownership of the templates.
        srv.ctx->chat_options.tmpls = tmpls.get();
        srv.ctx->chat_options.use_jinja = true;
        srv.ctx->chat_options.force_pure_content = true;
        // Goes through final_for at each call, so a test can swap the whole answer function and
        // still build its final result with final_for.
        srv.answer = [this](const server_task & t) { return final_for(t); };
        srv.ctx->params_base.n_parallel = 4;   // "n" is bounded by the slots
        srv.start();
        srv.routes->meta = std::make_unique<server_context_meta>(srv.ctx->chat_options);
        srv.routes->meta->model_name = "tiny";
        srv.routes->meta->n_ctx = 512;
    }
    // The templates are freed before the server is, so the pointer is cleared first and nothing
    // dangles while the server shuts down.
    void TearDown() override { srv.ctx->chat_options.tmpls = nullptr; }

    // Runs a handler as a client would, without HTTP. The request object stays alive until the
    // response is fully drained. An exception from the handler passes through to the test.
    reply call(const server_routes::handler_t & h, const std::string & body) {
        handler_request r({}, {}, body);
        auto res = h(r.req);
        reply out;
        // Status and type are copied before the response is moved into drive_response, since the
        // pointer is empty afterwards.
        out.status = res->status;
        out.content_type = res->content_type;
        out.body = drive_response(std::move(res));
        return out;
    }
    // Moving out of the list leaves it empty, so a call whose result is dropped serves as a reset
    // before a test counts tasks. The lock keeps this apart from the loop, which records tasks at
    // the same time.
    std::vector<server_task> take_seen() {
        std::lock_guard<std::mutex> lk(srv.m);
        return std::move(srv.seen);
    }
    size_t n_seen() {
        std::lock_guard<std::mutex> lk(srv.m);
        return srv.seen.size();
    }
    // Callers take element 0, counting on a marker such as <|im_start|> turning into its single
    // control token.
    std::vector<tarn_token> ids(const std::string & text) {
        return tokenize_mixed(model.vocab(), common_json(text), false, true);
    }
};

// "data: {...}" events of a stream, without the closing marker.
std::vector<common_json> events(const std::string & body) {
    std::vector<common_json> out;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        // The opening brace in the prefix keeps "data: [DONE]" out, which is not JSON. Lines
        // starting with "event:" are passed over as well.
        if (line.rfind("data: {", 0) == 0) {
            // Six characters is the length of "data: ", so the parsed text starts at the brace.
            out.push_back(common_json::parse(line.substr(6)));
        }
    }
    return out;
}

// A single prompt with one completion gives a bare object, while several results give an array.
// Clients depend on that difference in shape.
TEST_F(CompletionRoutes, NativeAnswersOneObjectOrAListInPromptOrder) {
    const reply one = call(srv.routes->post_completions, R"({"prompt": "abc"})");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.json().at("content"), "out0");
    EXPECT_EQ(one.json().at("tokens_evaluated"), 3);
    EXPECT_EQ(one.json().at("model"), "tiny");

    // two prompts with two completions each: prompt 1, its child, prompt 2, its child
    const reply four = call(srv.routes->post_completions, R"({"prompt": ["ab", "abcd"], "n": 2})");
    ASSERT_EQ(four.status, 200);
    const common_json arr = four.json();
    ASSERT_TRUE(arr.is_array());
    ASSERT_EQ(arr.size(), 4u);
    // "ab" is 2 tokens and "abcd" is 4. Each child reports its parent's prompt length, so each
    // value appears twice in a row.
    const int evaluated[] = {2, 2, 4, 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(arr[i].at("index"), i);
        EXPECT_EQ(arr[i].at("content"), "out" + std::to_string(i));
        EXPECT_EQ(arr[i].at("tokens_evaluated"), evaluated[i]);
    }
}

// Looks at the posted task itself rather than the reply, because the slot choice, seeds and shared
// id are settled before anything is generated.
TEST_F(CompletionRoutes, TasksCarryTheRequestsSettings) {
    take_seen();
    call(srv.routes->post_chat_completions,
         R"({"messages": [{"role": "user", "content": "ab"}], "n": 3, "seed": 7, "id_slot": 1})");
    std::vector<server_task> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);   // the children travel inside their parent
    const server_task & parent = seen[0];
    EXPECT_EQ(parent.type, SERVER_TASK_TYPE_COMPLETION);
    EXPECT_EQ(parent.id_slot, 1);
    EXPECT_EQ(parent.params.res_type, TASK_RESPONSE_TYPE_OAI_CHAT);
    EXPECT_EQ(parent.params.model, "tiny");
    // A search by rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(parent.params.completion_id.rfind("chatcmpl-", 0), 0u);
    // With "n" at 3 the parent is the first completion and two children make up the rest.
    ASSERT_EQ(parent.child_tasks.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        // The requested slot binds the parent alone; children keep -1, as one slot could not hold
        // all three.
        EXPECT_EQ(parent.child_tasks[k].id_slot, -1);
        EXPECT_EQ(parent.child_tasks[k].params.completion_id, parent.params.completion_id);
        // The request's seed is 7, so the children get 8 and 9. Equal seeds would make the
        // completions copies of each other.
        EXPECT_EQ(parent.child_tasks[k].params.sampling.seed, 8u + k);
    }
    // the rendered chat prompt was tokenised with its special tokens
    const std::vector<tarn_token> & toks = server_tokens_get_text_tokens(parent.tokens);
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks[0], ids("<|im_start|>")[0]);
}

TEST_F(CompletionRoutes, ChatWithThreeCompletionsMergesChoicesAndCountsThePromptOnce) {
    const reply r =
        call(srv.routes->post_chat_completions, R"({"messages": [{"role": "user", "content": "ab"}], "n": 3})");
    ASSERT_EQ(r.status, 200) << r.body;
    const common_json j = r.json();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.at("object"), "chat.completion");
    ASSERT_EQ(j.at("choices").size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(j["choices"][i].at("message").at("content"), "out" + std::to_string(i));
    }
    const int64_t n_prompt = j["usage"].at("prompt_tokens").get<int64_t>();
    EXPECT_GT(n_prompt, 0);
    // Tasks 0, 1 and 2 report 2, 3 and 4 generated tokens, 9 together. The total adds the prompt
    // once, although all three results carry its length.
    EXPECT_EQ(j["usage"].at("completion_tokens"), 2 + 3 + 4);
    EXPECT_EQ(j["usage"].at("total_tokens"), 9 + n_prompt);
}

// Unlike the native route, this one folds the results of separate prompts into a single object, so
// usage has to add up across prompts but not across the children of one prompt.
TEST_F(CompletionRoutes, TextCompletionOfTwoPromptsSumsTheirPromptTokens) {
    const reply r = call(srv.routes->post_completions_oai, R"({"prompt": ["ab", "abcde"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    const common_json j = r.json();
    EXPECT_EQ(j.at("object"), "text_completion");
    ASSERT_EQ(j.at("choices").size(), 2u);
    EXPECT_EQ(j["choices"][0].at("text"), "out0");
    EXPECT_EQ(j["choices"][1].at("text"), "out1");
    EXPECT_EQ(j["usage"].at("prompt_tokens"), 2 + 5);
    EXPECT_EQ(j["usage"].at("completion_tokens"), 2 + 3);
    EXPECT_EQ(j["usage"].at("total_tokens"), 7 + 5);

    // with children the prompt counts once per prompt
    const reply n2 = call(srv.routes->post_completions_oai, R"({"prompt": ["ab", "abcde"], "n": 2})");
    const common_json k = n2.json();
    ASSERT_EQ(k.at("choices").size(), 4u);
    // Adding the prompt length of all four results would give 2 + 2 + 5 + 5 = 14; the right sum is
    // 7.
    EXPECT_EQ(k["usage"].at("prompt_tokens"), 2 + 5);
    // The index runs on across prompts and children, 0 to 3, hence four different generated
    // counts.
    EXPECT_EQ(k["usage"].at("completion_tokens"), 2 + 3 + 4 + 5);
}

TEST_F(CompletionRoutes, StreamsFrameEveryResultAndCloseAsTheirFamilyDoes) {
    // each task sends two partials before its final result
    srv.answer = [this](const server_task & t) -> server_task_result_ptr {
        for (const char * piece : {"x", "y"}) {
            auto p = std::make_unique<server_task_result_cmpl_partial>();
            // Partials go straight into the result queue instead of being returned, so the id that
            // ties them to the waiting request has to be set here.
            p->id = t.id;
            p->index = t.index;
            p->content = common_token_text(piece);
            p->n_decoded = 1;
            p->res_type = t.params.res_type;
            p->model = t.params.model;
            p->completion_id = t.params.completion_id;
            srv.ctx->result_queue.send(std::move(p));
        }
        auto f = final_for(t);
        // The final text is blanked so that only the pieces count; otherwise the joined native
        // stream would read "xyout0" instead of "xy". The cast holds because final_for builds this
        // very type.
        static_cast<server_task_result_cmpl_final &>(*f).content = common_token_text("");
        return f;
    };
    // Holds a pointer to the handler, not a copy, which is valid because the routes live as long
    // as the fixture.
    struct row {
        const server_routes::handler_t * h;
        const char * body;
        bool done_marker;
    };
    const std::vector<row> rows = {
        {&srv.routes->post_completions, R"({"prompt": "ab", "stream": true})", false},
        {&srv.routes->post_completions_oai, R"({"prompt": "ab", "stream": true})", true},
        {&srv.routes->post_chat_completions, R"({"messages": [{"role": "user", "content": "ab"}], "stream": true})",
         true},
    };
    for (const auto & rw : rows) {
        const reply r = call(*rw.h, rw.body);
        EXPECT_EQ(r.status, 200) << rw.body;
        EXPECT_EQ(r.content_type, "text/event-stream");
        // The marker with its two line breaks is 14 characters long. The size check comes first
        // because compare throws when its start lies beyond the end of a short body.
        const bool has_done = r.body.size() >= 14 && r.body.compare(r.body.size() - 14, 14, "data: [DONE]\n\n") == 0;
        EXPECT_EQ(has_done, rw.done_marker) << r.body;
        // Two partials and the final result make at least three events; a family may add some of
        // its own, so the bound is a lower one.
        EXPECT_GE(events(r.body).size(), 3u) << r.body;
    }
    // the native stream's pieces concatenate to the generated text
    std::string text;
    for (const auto & e : events(call(srv.routes->post_completions, R"({"prompt": "ab", "stream": true})").body)) {
        text += e.at("content").get<std::string>();
    }
    EXPECT_EQ(text, "xy");
    // Responses events come as "event:" and "data:" pairs
    const reply resp = call(srv.routes->post_responses_oai, R"({"input": "ab", "stream": true})");
    EXPECT_EQ(resp.status, 200) << resp.body;
    // This family names its events, so a client learns the end from an event and no closing marker
    // is sent.
    EXPECT_EQ(resp.body.rfind("event: ", 0), 0u) << resp.body;
    EXPECT_EQ(resp.body.find("data: [DONE]"), std::string::npos);
}

// The handler has to wait for the first result before it settles the status and content type. Once
// a stream has started with 200, an error could no longer change them.
TEST_F(CompletionRoutes, AFirstStreamedErrorIsAPlainErrorWithItsStatus) {
    srv.answer = [](const server_task &) -> server_task_result_ptr {
        auto e = std::make_unique<server_task_result_error>();
        e->error_type = ERROR_TYPE_UNAVAILABLE;
        e->message = "busy";
        return e;
    };
    // The same error is sent to a streaming and to a plain request, and both must give the same
    // status, type and message.
    for (const char * body : {R"({"prompt": "ab", "stream": true})", R"({"prompt": "ab"})"}) {
        const reply r = call(srv.routes->post_completions, body);
        EXPECT_EQ(r.status, 503) << body;
        EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
        EXPECT_EQ(r.json().at("error").at("message"), "busy");
    }
}

// These requests fail before a task exists, so the count of posted tasks must stay at zero. Some
// failures come back as error replies and others as exceptions, and callers have to handle both.
TEST_F(CompletionRoutes, RequestFailuresAnswerAtOnceAndPostNothing) {
    take_seen();
    struct row {
        const char * body;
        int status;
        const char * message_part;
    };
    // An empty message part is found in any text, so that row checks the status alone.
    const std::vector<row> rows = {
        {R"({"n_predict": 3})", 400, "prompt"},
        {R"({"prompt": []})", 400, ""},
        {R"({"prompt": "ab", "temperature": "hot"})", 400, "temperature"},
        {R"({"prompt": {"x": 1}})", 400, "\"prompt\" elements must be"},
    };
    for (const auto & rw : rows) {
        const reply r = call(srv.routes->post_completions, rw.body);
        EXPECT_EQ(r.status, rw.status) << rw.body;
        EXPECT_NE(r.json().at("error").at("message").get<std::string>().find(rw.message_part), std::string::npos)
            << r.body;
    }
    EXPECT_EQ(n_seen(), 0u);
    // a body that is not JSON, and a chat parse failure, leave for the route wrapper
    handler_request bad({}, {}, "nope");
    // The handler does not catch the parse error itself. Over HTTP the wrapper turns it into a
    // 400, which the loopback test checks with the body "{".
    EXPECT_ANY_THROW(srv.routes->post_completions(bad.req));
    handler_request no_messages({}, {}, R"({"model": "x"})");
    EXPECT_ANY_THROW(srv.routes->post_chat_completions(no_messages.req));
    // transcription needs a projector that takes audio
    const reply audio = call(srv.routes->post_transcriptions_oai, "{}");
    EXPECT_EQ(audio.status, 501);
    EXPECT_EQ(audio.json()["error"]["message"], "The current model does not support audio input.");
    // a model without text output
    srv.routes->meta->has_text_output = false;
    const reply r = call(srv.routes->post_completions, R"({"prompt": "ab"})");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.json()["error"]["message"], "this server does not support chat/completions");
    // and the next request is served
    srv.routes->meta->has_text_output = true;
    EXPECT_EQ(call(srv.routes->post_completions, R"({"prompt": "ab"})").status, 200);
}

TEST_F(CompletionRoutes, InfillChecksItsFieldsAndBuildsAFillInTheMiddlePrompt) {
    struct row {
        const char * body;
        const char * message;
    };
    // Each row has a single mistake, so the exact message shows which check refused it.
    const std::vector<row> rows = {
        {R"({"input_suffix": "b"})", "\"input_prefix\" is required"},
        {R"({"input_prefix": "a"})", "\"input_suffix\" is required"},
        {R"({"prompt": 1, "input_prefix": "a", "input_suffix": "b"})", "\"prompt\" must be a string"},
        {R"({"input_prefix": "a", "input_suffix": "b", "input_extra": {}})",
         "\"input_extra\" must be an array of {\"filename\": string, \"text\": string}"},
        {R"({"input_prefix": "a", "input_suffix": "b", "input_extra": [{"filename": "f"}]})",
         "extra_context chunk must contain a \"text\" field with a string value"},
        {R"({"input_prefix": "a", "input_suffix": "b", "input_extra": [{"text": "t", "filename": 3}]})",
         "extra_context chunk's \"filename\" field must be a string"},
    };
    take_seen();
    for (const auto & rw : rows) {
        const reply r = call(srv.routes->post_infill, rw.body);
        EXPECT_EQ(r.status, 400) << rw.body;
        EXPECT_EQ(r.json()["error"]["message"], rw.message) << rw.body;
    }
    // All the rows are refused before posting; the valid request that follows then accounts for
    // the single task seen.
    EXPECT_EQ(n_seen(), 0u);
    const reply ok = call(srv.routes->post_infill, R"({"input_prefix": "ab", "input_suffix": "cd", "prompt": "e"})");
    EXPECT_EQ(ok.status, 200) << ok.body;
    std::vector<server_task> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, SERVER_TASK_TYPE_INFILL);
    // Only the presence of the three markers is checked, not their order or the text between them.
    const auto & toks = server_tokens_get_text_tokens(seen[0].tokens);
    for (const char * marker : {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"}) {
        EXPECT_NE(std::find(toks.begin(), toks.end(), ids(marker)[0]), toks.end()) << marker;
    }
}

// Builds its own server because the fixture's model has the middle marker. The request itself is
// valid, so the answer is 501 for a missing ability rather than 400 for a bad body.
TEST(CompletionRoutesNoMiddle, InfillOnAModelWithoutTheMiddleTokenIsNotSupported) {
    server_tiny_model model{make_spec(false)};
    task_echo_server srv;
    srv.ctx->vocab = model.vocab();
    srv.start();
    handler_request r({}, {}, R"({"input_prefix": "a", "input_suffix": "b"})");
    auto res = srv.routes->post_infill(r.req);
    EXPECT_EQ(res->status, 501);
    EXPECT_EQ(common_json::parse(drive_response(std::move(res)))["error"]["message"],
              "Infill is not supported by this model: middle token is missing. ");
}

TEST_F(CompletionRoutes, InputTokensCountTheRenderedPromptAndPostNoTask) {
    take_seen();
    const std::string chat = R"({"messages": [{"role": "user", "content": "abc"}]})";
    const reply rendered = call(srv.routes->post_apply_template, chat);
    // The expected count comes from rendering the same chat and tokenising the result, so it stays
    // right if the template's text changes.
    const size_t expected = tokenize_mixed(model.vocab(), rendered.json().at("prompt"), true, true).size();
    const reply c = call(srv.routes->post_chat_input_tokens, chat);
    EXPECT_EQ(c.status, 200);
    // Compares the raw text, which also pins the order of the keys and the absence of spaces.
    EXPECT_EQ(c.body, "{\"input_tokens\":" + std::to_string(expected) + ",\"object\":\"response.input_tokens\"}");
    const reply r = call(srv.routes->post_responses_input_tokens, R"({"input": "abc"})");
    EXPECT_EQ(r.status, 200);
    // A plain input string stands for one user message with the same text, so both routes must
    // reach the same count.
    EXPECT_EQ(r.json().at("input_tokens"), expected);
    EXPECT_EQ(n_seen(), 0u);
    handler_request native({}, {}, chat);
    // This is the chat body that was counted above, so it is the result type alone that gets it
    // refused.
    auto bad = handle_input_tokens(*srv.routes, native.req, TASK_RESPONSE_TYPE_NATIVE);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(common_json::parse(drive_response(std::move(bad)))["error"]["message"], "invalid res_type");
}

TEST_F(CompletionRoutes, PromptLogsLeaveOneFilePerRequest) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("endpoints-prompt-log-" + std::to_string(::getpid()));
    // Files left by an earlier run with the same process id would spoil the exact comparison
    // below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    srv.ctx->params_base.log_prompts_dir = dir.string();
    EXPECT_EQ(call(srv.routes->post_completions, R"({"prompt": "abc"})").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));   // names are milliseconds
    EXPECT_EQ(call(srv.routes->post_completions, R"({"prompt": [1, 2]})").status, 200);
    std::vector<std::string> texts;
    for (const auto & e : std::filesystem::directory_iterator(dir)) {
        EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("[0-9]{12,}\\.txt"))) << e.path();
        std::ifstream in(e.path());
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Directory order is unspecified, so the texts are sorted; "[" comes before "a" in ASCII,
    // which puts the JSON prompt first.
    std::sort(texts.begin(), texts.end());
    // a string prompt is written as it is, any other as indented JSON
    EXPECT_EQ(texts, (std::vector<std::string>{"[\n  1,\n  2\n]", "abc"}));
    // a folder that cannot be written only logs
    srv.ctx->params_base.log_prompts_dir = (dir / "missing" / "deeper").string();
    EXPECT_EQ(call(srv.routes->post_completions, R"({"prompt": "abc"})").status, 200);
    srv.ctx->params_base.log_prompts_dir.clear();
    std::filesystem::remove_all(dir);
}

// ---- end to end: a loaded tiny model served by the real dispatcher and slot-update pass ----

// Letters a..h after three special tokens (and the byte tokens); greedy continues letter t with
// letter 3t + 1 (mod 8) and anything else with "a", so generation never ends by itself.
sampling_model_spec chain_spec() {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<|im_start|>", SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("<|im_end|>", SAMPLING_TOKEN_CONTROL);
    for (const char * t : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        s.add(t);
    }
    s.add_bytes();   // the chat template's line breaks
    // The first argument is the token being scored and the second the one it follows, so the next
    // token depends on the last one alone and not on earlier text.
    s.logit = [](int32_t v, int32_t t) {
        // Letters a to h are tokens 3 to 10. For c, token 5, this gives 3 + (3 * 2 + 1) % 8 = 10,
        // which is h. The letters form two closed loops, a b e f and c h g d, so expected texts
        // can be read off them.
        const int32_t next = t >= 3 && t < 11 ? 3 + (3 * (t - 3) + 1) % 8 : 3;
        return v == next ? 4.0f : 0.0f;
    };
    return s;
}

// Declaration order matters: the routes refer to the context and the context to the model, so they
// are destroyed in that order. The loop thread uses the context and has to be joined before any of
// this goes.
class LoadedServer : public ::testing::Test {
protected:
    server_tiny_model tiny{chain_spec()};
    std::unique_ptr<server_context> ctx = server_context_create();
    std::unique_ptr<server_routes> routes;
    std::thread loop;

    void SetUp() override {
        common_params p = tiny.serving_params(2048, 4);
        p.chat_template = "chatml";
        // The tests for dropped streams watch the slot list and read the metrics, so both are
        // switched on here.
        p.slots = true;
        p.metrics = true;
        routes = std::make_unique<server_routes>(p, *ctx);   // before loading, as start-up does
        {
            tarn_log_capture quiet;
            // A failed load returns from SetUp at once, before the thread starts. TearDown still
            // runs then, which is why it asks whether the thread is joinable.
            ASSERT_TRUE(load_model(*ctx, p));
        }
        routes->meta = std::make_unique<server_context_meta>(server_context_get_meta(*ctx));
        // Slots that end inside the update pass are released without the reset of their
        // timings unless the context's reset hook is set; a reused slot would abort otherwise.
        if (!ctx->slot_env.reset) {
            ctx->slot_env.reset = [](server_slot & s) { reset(s); };
        }
        // Started last, since from here on the loop thread shares the context; the metadata and
        // the reset hook are in place before it can run.
        loop = std::thread([this] { ctx->task_queue.start_loop(-1); });
    }
    void TearDown() override {
        if (loop.joinable()) {
            // The loop has to be told to end before the join, or the join would wait forever. The
            // slots are cleared after it, when no other thread can be using them.
            server_queue_terminate(ctx->task_queue);
            loop.join();
        }
        ctx->slots.clear();
    }

    // The default limit is the largest size_t, so in practice the whole body is read; a small
    // limit stands for a client that stops early.
    reply call(const server_routes::handler_t & h, const std::string & body, size_t max_chunks = (size_t) -1) {
        handler_request r({}, {}, body);
        auto res = h(r.req);
        reply out;
        out.status = res->status;
        out.content_type = res->content_type;
        out.body = drive_response(std::move(res), max_chunks);
        return out;
    }
    // Whether every slot is idle, as the slot list tells.
    bool all_idle() {
        const reply r = call(routes->get_slots, "");
        for (const auto & s : r.json()) {
            if (s.at("is_processing").get<bool>()) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(LoadedServer, GreedyTwiceReusesThePrefixAndTheStreamMatches) {
    const std::string body = R"({"prompt": "abc", "n_predict": 8, "temperature": 0})";
    const reply first = call(routes->post_completions, body);
    ASSERT_EQ(first.status, 200) << first.body;
    const reply second = call(routes->post_completions, body);
    ASSERT_EQ(second.status, 200) << second.body;
    const std::string content = first.json().at("content");
    // From c the chain runs h, g, d, c and round again, so eight tokens give this loop twice.
    EXPECT_EQ(content, "hgdchgdc");
    EXPECT_EQ(second.json().at("content"), content);
    EXPECT_EQ(first.json()["timings"].at("cache_n"), 0);
    // The first request found an empty cache. The second has the same prompt, so part of it is
    // reused, and the equal text shows that reuse does not change the result.
    EXPECT_GT(second.json()["timings"].at("cache_n").get<int>(), 0);

    // No temperature is given here, so the match also relies on the server's default sampling
    // picking the top letter each time.
    const reply stream = call(routes->post_completions, R"({"prompt": "abc", "n_predict": 8, "stream": true})");
    std::string text;
    for (const auto & e : events(stream.body)) {
        text += e.at("content").get<std::string>();
    }
    EXPECT_EQ(text, content);

    const reply chat = call(routes->post_chat_completions,
                            R"({"messages": [{"role": "user", "content": "ab"}], "max_tokens": 4, "stream": true})");
    EXPECT_EQ(chat.status, 200);
    ASSERT_GE(chat.body.size(), 14u);
    EXPECT_EQ(chat.body.substr(chat.body.size() - 14), "data: [DONE]\n\n");
}

TEST_F(LoadedServer, SeveralCompletionsAndPrompts) {
    const reply three = call(routes->post_chat_completions,
                             R"({"messages": [{"role": "user", "content": "ab"}], "max_tokens": 3, "n": 3})");
    ASSERT_EQ(three.status, 200) << three.body;
    const common_json j = three.json();
    ASSERT_EQ(j.at("choices").size(), 3u);
    // The chain never yields the end token, so each of the three completions runs to its limit of
    // 3 tokens.
    EXPECT_EQ(j["usage"].at("completion_tokens"), 9);

    const reply four = call(routes->post_completions, R"({"prompt": ["a", "bc"], "n": 2, "n_predict": 2})");
    ASSERT_EQ(four.status, 200) << four.body;
    const common_json arr = four.json();
    ASSERT_EQ(arr.size(), 4u);
    // After "a" come b and e; after "bc" come h and g. Both completions of a prompt match because
    // the same letter wins each time.
    const char * want[] = {"be", "be", "hg", "hg"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(arr[i].at("index"), i);
        EXPECT_EQ(arr[i].at("content"), want[i]) << i;
    }
}

TEST_F(LoadedServer, InvalidTokensAreRefusedAndServingGoesOn) {
    const int32_t n_vocab = tarn_vocab_n_tokens(tiny.vocab());
    for (const std::string & body :
         {std::string(R"({"prompt": [-1]})"), R"({"prompt": [3, )" + std::to_string(n_vocab) + "]}"}) {
        const reply r = call(routes->post_completions, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.json()["error"]["message"], "Prompt contains invalid tokens") << r.body;
    }
    EXPECT_EQ(call(routes->post_completions, R"({"prompt": "ab", "n_predict": 2})").status, 200);
}

TEST_F(LoadedServer, DroppedStreamFreesItsSlotAndMetricsAnswerMeanwhile) {
    // The chain has no natural end, so a limit of 1900 tokens keeps the slot busy while the
    // metrics are read and the client leaves.
    handler_request r({}, {}, R"({"prompt": "abc", "n_predict": 1900, "stream": true})");
    auto res = routes->post_completions(r.req);
    ASSERT_EQ(res->status, 200);
    // the stream is generating: metrics are answered meanwhile
    const reply during = call(routes->get_metrics, "");
    EXPECT_EQ(during.status, 200);
    EXPECT_NE(during.body.find("tarnkit:requests_processing 1\n"), std::string::npos) << during.body;
    // read a little, then the client goes
    drive_response(std::move(res), 2);
    const auto t0 = std::chrono::steady_clock::now();
    bool idle = false;
    // The slot is released by the loop thread some time after the client has gone, so the state is
    // polled for up to 1.5 seconds. The check comes before the clock, so the last poll still
    // counts.
    while (!(idle = all_idle()) && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(idle);
    // two reads in a row: the second finds the window empty
    call(routes->get_metrics, "");
    const reply second = call(routes->get_metrics, "");
    EXPECT_NE(second.body.find("tarnkit:prompt_tokens_seconds 0\n"), std::string::npos) << second.body;
    EXPECT_NE(second.body.find("tarnkit:predicted_tokens_seconds 0\n"), std::string::npos) << second.body;
}

// Over loopback HTTP through the route table: a chat stream, a refused prompt and the next
// request, and a client that goes away in the middle of its stream.
TEST_F(LoadedServer, OverLoopbackHttp) {
    // Port 0 lets the system choose a free port, so test runs do not clash. Later requests use
    // http.port, which holds the port in use.
    ctx->params_base.port = 0;
    ctx->params_base.threads_http = 4;
    server_http_context http;
    ASSERT_TRUE(http.init(ctx->params_base));
    // The routes are registered and the server marked ready before it starts, so the first request
    // already finds both.
    register_routes(http, *routes);
    http.is_ready = true;
    ASSERT_TRUE(http.start());

    const test_client::reply chat =
        test_client::request(http.port, "POST", "/v1/chat/completions",
                             R"({"messages": [{"role": "user", "content": "ab"}], "max_tokens": 4, "stream": true})");
    EXPECT_EQ(chat.status, 200);
    EXPECT_EQ(chat.headers.at("content-type").rfind("text/event-stream", 0), 0u);
    ASSERT_GE(chat.body.size(), 14u);
    EXPECT_EQ(chat.body.substr(chat.body.size() - 14), "data: [DONE]\n\n");

    const test_client::reply bad = test_client::request(http.port, "POST", "/completion", R"({"prompt": [-1]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(common_json::parse(bad.body)["error"]["message"], "Prompt contains invalid tokens");
    const test_client::reply ok =
        test_client::request(http.port, "POST", "/completion", R"({"prompt": "ab", "n_predict": 2})");
    EXPECT_EQ(ok.status, 200);
    // After b the chain goes to e and then f. The correct text also shows that the refused prompt
    // before it left nothing behind.
    EXPECT_EQ(common_json::parse(ok.body).at("content"), "ef");
    // a body that is not JSON is answered by the route wrapper
    EXPECT_EQ(test_client::request(http.port, "POST", "/completion", "{").status, 400);

    {
        namespace net = test_client::net;
        namespace http_ns = test_client::http;
        net::io_context ioc;
        // A bare socket is used because this client has to close its connection while the answer
        // is still being sent.
        net::ip::tcp::socket sock(ioc);
        sock.connect({net::ip::make_address("127.0.0.1"), (unsigned short) http.port});
        http_ns::request<http_ns::string_body> req{http_ns::verb::post, "/completion", 11};
        req.set(http_ns::field::host, "127.0.0.1");
        req.body() = R"({"prompt": "abc", "n_predict": 1900, "stream": true})";
        // Fills in the content length from the body, so it has to come after the body is set.
        req.prepare_payload();
        http_ns::write(sock, req);
        char buf[256];
        sock.read_some(net::buffer(buf));   // the stream has started
        sock.close();
    }
    const auto t0 = std::chrono::steady_clock::now();
    bool idle = false;
    // The slot list is read over HTTP here, so the same wait also shows that other clients are
    // served while the dropped stream is cleaned up.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1500)) {
        const test_client::reply slots = test_client::request(http.port, "GET", "/slots");
        ASSERT_EQ(slots.status, 200);
        // Starts as true and turns false at the first busy slot, so a single one is enough to go
        // on waiting.
        idle = true;
        for (const auto & s : common_json::parse(slots.body)) {
            idle = idle && !s.at("is_processing").get<bool>();
        }
        if (idle) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(idle);
    // The HTTP side is stopped and joined while the loop is still running; TearDown ends the loop
    // afterwards.
    http.stop();
    http.join();
}

}   // namespace
