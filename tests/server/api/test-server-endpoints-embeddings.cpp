// The embedding and rerank routes over a loop that answers each task with a scripted result: the
// inputs a request becomes, the native and OpenAI forms, base64 rows, the request checks, rerank
// documents and texts with top_n, and result errors.
#include "base/server-common.h"
#include "engine/server-context-meta.h"
#include "engine/tasks/server-dispatch.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-task-echo.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// Every letter and the "|" is a token of its own, so a text of these characters has as many tokens
// as characters. The scripted answers below lean on this: "bc" counts 2 and the rerank prompt
// "a|bbb" counts 5.
sampling_model_spec make_spec() {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    for (char c = 'a'; c <= 'z'; ++c) {
        s.add(std::string(1, c));
    }
    s.add("|");
    return s;
}

// Unlike a raw body, the answer is kept parsed, so a handler used with this type has to answer
// JSON, for errors as well as successes.
struct reply {
    int status = 0;
    common_json json;
};

// Each test gets a fresh fixture, so a test may change the server's modes or swap the scripted
// answer without affecting the others.
class EmbeddingRoutes : public ::testing::Test {
protected:
    // Declared before srv and therefore destroyed after it: the context inside srv is given this
    // model's vocabulary and model pointer. The template gives rerank prompts a length that can be
    // worked out by hand.
    server_tiny_model model{make_spec(), {{"tokenizer.chat_template.rerank", "{query}|{document}"}}};
    task_echo_server srv;

    void SetUp() override {
        srv.ctx->vocab = model.vocab();
        srv.ctx->model = model.get();
        srv.ctx->params_base.embedding = true;
        // Rerank looks at this pooling value, while the OpenAI embedding form looks at the one in
        // routes->meta set further down. They differ on purpose, so that one fixture can serve
        // both kinds of route.
        srv.ctx->params_base.pooling = 4;   // rank
        // an embedding row [number of tokens, first token]; a rerank score of the number of tokens
        srv.answer = [](const server_task & t) -> server_task_result_ptr {
            const auto & toks = server_tokens_get_text_tokens(t.tokens);
            if (t.type == SERVER_TASK_TYPE_RERANK) {
                auto r = std::make_unique<server_task_result_rerank>();
                // The score is the length of the whole prompt, so a longer document ranks higher
                // and the expected order can be read off the request.
                r->score = (float) toks.size();
                r->n_tokens = (int32_t) toks.size();
                return r;
            }
            auto e = std::make_unique<server_task_result_embd>();
            // One row of two numbers, which shows both how the input was split and where it began:
            // "bc" gives 2 and the id of "b". An empty token list gives -1 instead of reading
            // toks[0].
            e->embedding = {{(float) toks.size(), toks.empty() ? -1.0f : (float) toks[0]}};
            e->n_tokens = (int32_t) toks.size();
            // Carried over from the task, so the result is written in the form that the called
            // route chose, native or OpenAI.
            e->res_type = t.params.res_type;
            return e;
        };
        srv.start();
        // The metadata has to be in place before the first call, since the routes take the model
        // name and the pooling type for their answers from it.
        srv.routes->meta = std::make_unique<server_context_meta>(srv.ctx->chat_options);
        srv.routes->meta->model_name = "tiny-embed";
        srv.routes->meta->pooling_type = 1;   // mean
    }

    // Runs one handler in the calling thread and drains its response. The status is read first
    // because drive_response takes ownership of the response.
    reply call(const server_routes::handler_t & h, const std::string & body) {
        handler_request r({}, {}, body);
        auto res = h(r.req);
        reply out;
        out.status = res->status;
        out.json = common_json::parse(drive_response(std::move(res)));
        return out;
    }
    // Hands over the tasks recorded so far and leaves the record empty, so a later call returns
    // only what was posted in between. The returned vector is built while the lock is still held.
    std::vector<server_task> take_seen() {
        std::lock_guard<std::mutex> lk(srv.m);
        return std::move(srv.seen);
    }
    // Gives only the first token's id, so it is meant for texts that are a single token; a text
    // without tokens would index an empty list.
    tarn_token id(const char * text) { return tokenize_mixed(model.vocab(), common_json(text), false, true)[0]; }
};

TEST_F(EmbeddingRoutes, RequestsAndTheirAnswers) {
    struct row {
        // A pointer to the handler, so one table can send the same body to the native and the
        // OpenAI route.
        const server_routes::handler_t * h;
        const char * body;
        int status;
        // A null here on a 200 row means that only the status is compared in the loop; those
        // answers contain vocabulary ids and are checked after it.
        const char * expect;   // the answer's compact JSON, or the error message
    };
    // The ids are looked up rather than written out, so the expected answers hold whatever order
    // make_spec adds its tokens in.
    const std::string a = std::to_string(id("a"));
    const std::string b = std::to_string(id("b"));
    const std::vector<row> rows = {
        // OpenAI list: one row per string, indexes in order
        {&srv.routes->post_embeddings_oai, R"({"input": ["a", "bc"]})", 200, nullptr},
        // token ids are one input
        {&srv.routes->post_embeddings, R"({"input": [3, 4, 5]})", 200, R"([{"index":0,"embedding":[[3.0,3.0]]}])"},
        // "content" answers the native form on every path
        {&srv.routes->post_embeddings_oai, R"({"content": "a"})", 200, nullptr},
        {&srv.routes->post_embeddings_oai, R"({"input": "a", "encoding_format": "int8"})", 400,
         "The format to return the embeddings in. Can be either float or base64"},
        {&srv.routes->post_embeddings, R"({"input": "a", "encoding_format": "int8"})", 400,
         "The format to return the embeddings in. Can be either float or base64"},
        {&srv.routes->post_embeddings_oai, R"({"model": "x"})", 400, "\"input\" or \"content\" must be provided"},
        {&srv.routes->post_embeddings_oai, R"({"input": []})", 400, "\"input\" must not be empty"},
        {&srv.routes->post_embeddings_oai, R"({"input": ["a", ""]})", 400, "Input content cannot be empty"},
    };
    for (const auto & rw : rows) {
        const reply r = call(*rw.h, rw.body);
        EXPECT_EQ(r.status, rw.status) << rw.body;
        if (rw.status != 200) {
            EXPECT_EQ(r.json["error"]["message"], rw.expect) << rw.body;
        } else if (rw.expect != nullptr) {
            EXPECT_EQ(r.json.dump(), rw.expect) << rw.body;
        }
    }
    const reply list = call(srv.routes->post_embeddings_oai, R"({"input": ["a", "bc"]})");
    EXPECT_EQ(list.json.at("object"), "list");
    EXPECT_EQ(list.json.at("model"), "tiny-embed");
    ASSERT_EQ(list.json.at("data").size(), 2u);
    EXPECT_EQ(list.json["data"][0].at("index"), 0);
    EXPECT_EQ(list.json["data"][1].at("index"), 1);
    // "bc" is two tokens beginning with "b". The OpenAI form holds the row itself as a flat array,
    // where the native form below wraps it in an array of rows.
    EXPECT_EQ(list.json["data"][1].at("embedding"), common_json::parse("[2.0, " + b + ".0]"));
    const reply native = call(srv.routes->post_embeddings_oai, R"({"content": "a"})");
    EXPECT_EQ(native.json.dump(), R"([{"index":0,"embedding":[[1.0,)" + a + R"(.0]]}])");
}

TEST_F(EmbeddingRoutes, Base64RowsHoldTheFloatsLittleEndian) {
    const reply r = call(srv.routes->post_embeddings_oai, R"({"input": "abc", "encoding_format": "base64"})");
    ASSERT_EQ(r.status, 200);
    const std::vector<uint8_t> bytes = base64_decode(r.json["data"][0].at("embedding").get<std::string>());
    // Two floats are 8 bytes. This must stop the test on a mismatch, because the memcpy below
    // reads exactly that many.
    ASSERT_EQ(bytes.size(), 2 * sizeof(float));
    float v[2];
    // Copying the bytes avoids reading floats through a byte pointer. It reads them in the host's
    // byte order, so the expected values come out on a little-endian machine.
    std::memcpy(v, bytes.data(), sizeof(v));
    EXPECT_EQ(v[0], 3.0f);
    EXPECT_EQ(v[1], (float) id("a"));
}

TEST_F(EmbeddingRoutes, NormalisationAndResponseTypeReachTheTasks) {
    // Empties the record, so the count below covers only the two calls that follow.
    take_seen();
    call(srv.routes->post_embeddings_oai, R"({"input": ["a", "b"], "embd_normalize": -1})");
    call(srv.routes->post_embeddings, R"({"input": "a"})");
    const std::vector<server_task> seen = take_seen();
    // The list of two strings becomes two tasks and the single string a third, in the order of the
    // calls; the indexes below depend on that order.
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].type, SERVER_TASK_TYPE_EMBEDDING);
        EXPECT_EQ(seen[i].params.embd_normalize, -1);
        EXPECT_EQ(seen[i].params.res_type, TASK_RESPONSE_TYPE_OAI_EMBD);
    }
    EXPECT_EQ(seen[2].params.embd_normalize, 2);   // the server's setting
    EXPECT_EQ(seen[2].params.res_type, TASK_RESPONSE_TYPE_NATIVE);
}

// The modes are switched one at a time on a running server, and each check relies on those set
// before it, so the order of the steps matters.
TEST_F(EmbeddingRoutes, ServerModesDecideWhatIsServed) {
    srv.routes->meta->pooling_type = 0;   // none: only the native form
    EXPECT_EQ(call(srv.routes->post_embeddings_oai, R"({"input": "a"})").json["error"]["message"],
              "Pooling type 'none' is not OAI compatible. Please use a different pooling type");
    EXPECT_EQ(call(srv.routes->post_embeddings, R"({"input": "a", "embd_normalize": -1})").status, 200);
    srv.ctx->params_base.embedding = false;
    for (auto * h : {&srv.routes->post_embeddings, &srv.routes->post_embeddings_oai}) {
        const reply r = call(*h, R"({"input": "a"})");
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.json["error"]["message"], "This server does not support embeddings. Start it with `--embeddings`");
    }
    // Pooling is still the rank type here, so this refusal comes from embedding mode being off.
    // The last step tests the opposite case: embedding on, pooling not rank.
    EXPECT_EQ(call(srv.routes->post_rerank, R"({"query": "a", "documents": ["b"]})").status, 501);
    srv.ctx->params_base.embedding = true;
    srv.ctx->params_base.pooling = 1;
    const reply r = call(srv.routes->post_rerank, R"({"query": "a", "documents": ["b"]})");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.json["error"]["message"], "This server does not support reranking. Start it with `--reranking`");
}

// Worked example: for query "a" the documents "bb", "b", "bbb" make prompts of 4, 3 and 5 tokens.
// The answer is sorted by falling score, while "index" keeps the place in the request, hence 2, 0,
// 1. A document whose text is ["b", "b"] scores 4, the same as "bb".
TEST_F(EmbeddingRoutes, RerankAnswersAndChecks) {
    struct row {
        const char * body;
        int status;
        const char * expect;   // results as compact JSON, or the error message
    };
    // scores are the prompt lengths: "{query}|{document}" of query "a" gives 2 + the document length
    const std::vector<row> rows = {
        {R"({"query": "a", "documents": ["bb", "b", "bbb"]})", 200,
         R"([{"index":2,"relevance_score":5.0},{"index":0,"relevance_score":4.0},{"index":1,"relevance_score":3.0}])"},
        {R"({"query": "a", "texts": ["b", "bb"]})", 200, R"([{"index":1,"score":4.0},{"index":0,"score":3.0}])"},
        {R"({"query": "a", "documents": [{"text": ["b", "b"]}, "b"]})", 200,
         R"([{"index":0,"relevance_score":4.0},{"index":1,"relevance_score":3.0}])"},
        {R"({"query": "a", "documents": ["b", "bb"], "top_n": 1})", 200, R"([{"index":1,"relevance_score":4.0}])"},
        {R"({"query": "a", "documents": ["b"], "top_n": 0})", 200, "[]"},
        {R"({"query": "a", "documents": ["b"], "top_n": -1})", 400, "\"top_n\" must be >= 0"},
        {R"({"documents": ["b"]})", 400, "\"query\" must be provided"},
        {R"({"query": "a"})", 400, "\"documents\" must be a non-empty array of strings or objects"},
        {R"({"query": "a", "documents": []})", 400, "\"documents\" must be a non-empty array of strings or objects"},
        {R"({"query": "a", "documents": "b"})", 400, "\"documents\" must be a non-empty array of strings or objects"},
        {R"({"query": 3, "documents": ["b"]})", 400,
         "rerank input must be a string or an object of the form {\"text\": ..., \"image\": ...}"},
        {R"({"query": "a", "documents": [{"text": "b", "video": "v"}]})", 400,
         "video/fps/max_frames are not supported for rerank input"},
        {R"({"query": "a", "documents": [{"text": ["b", 1]}]})", 400, "\"text\" array elements must be strings"},
        {R"({"query": "a", "documents": [{"text": 1}]})", 400, "\"text\" must be a string or an array of strings"},
        {R"({"query": "a", "documents": [{"image": 1}]})", 400, "\"image\" must be a string or an array of strings"},
        {R"({"query": "a", "documents": [{"image": [1]}]})", 400, "\"image\" array elements must be strings"},
    };
    take_seen();
    // Counts documents, not returned results, because top_n shortens only the answer: a request
    // with two documents and top_n 1 still posts two tasks, and top_n 0 with one document still
    // posts one.
    size_t n_posted = 0;
    for (const auto & rw : rows) {
        const reply r = call(srv.routes->post_rerank, rw.body);
        // Stops at the first wrong status, since the lines below expect the shape that belongs to
        // it; the whole answer is printed to show why.
        ASSERT_EQ(r.status, rw.status) << rw.body << " " << r.json.dump();
        if (rw.status != 200) {
            EXPECT_EQ(r.json["error"]["message"], rw.expect) << rw.body;
            continue;
        }
        const common_json body = common_json::parse(rw.body);
        n_posted += body.contains("documents") ? body["documents"].size() : body["texts"].size();
        // A request with "texts" is answered with a bare array whose entries carry "score"; one
        // with "documents" has its array under "results", with "relevance_score".
        const common_json results = body.contains("texts") ? r.json : r.json.at("results");
        EXPECT_EQ(results.dump(), rw.expect) << rw.body;
    }
    // the refused requests posted nothing
    EXPECT_EQ(take_seen().size(), n_posted);
}

TEST_F(EmbeddingRoutes, AnErrorResultAnswersItsError) {
    // Replaces the fixture's script before this test sends anything, so every task of both routes
    // fails.
    srv.answer = [](const server_task &) -> server_task_result_ptr {
        auto e = std::make_unique<server_task_result_error>();
        e->error_type = ERROR_TYPE_EXCEED_CONTEXT_SIZE;
        e->message = "too long";
        e->n_prompt_tokens = 9;
        e->n_ctx = 4;
        return e;
    };
    for (auto * h : {&srv.routes->post_embeddings, &srv.routes->post_rerank}) {
        // One body fits both routes, as each reads its own fields. It gives each two items, so two
        // failing tasks must still come out as one error answer.
        const reply r = call(*h, R"({"input": ["a", "b"], "query": "a", "documents": ["b", "c"]})");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json["error"]["message"], "too long");
    }
}

// A loaded model in embedding mode (pooling none) served by the real dispatcher and slot-update
// pass: every token's row equals the row the library computes for the same tokens.
TEST(LoadedEmbeddingServer, RowsEqualTheLibrarysOwn) {
    server_tiny_model tiny{make_spec()};
    auto ctx = server_context_create();
    common_params p = tiny.serving_params(256, 2);
    p.embedding = true;
    p.pooling = 0;
    server_routes routes(p, *ctx);
    {
        tarn_log_capture quiet;
        ASSERT_TRUE(load_model(*ctx, p));
    }
    // Taken from the context only after the model is loaded, unlike the hand-filled metadata of
    // the fixture above.
    routes.meta = std::make_unique<server_context_meta>(server_context_get_meta(*ctx));
    // From here until join() no ASSERT may be used: it would return from the test, and destroying
    // a thread that is still joinable ends the process. The status and the answer are therefore
    // stored and checked after the loop has stopped.
    std::thread loop([&] { ctx->task_queue.start_loop(-1); });

    handler_request r({}, {}, R"({"content": "abc"})");
    auto res = routes.post_embeddings(r.req);
    const int status = res->status;
    const common_json j = common_json::parse(drive_response(std::move(res)));
    server_queue_terminate(ctx->task_queue);
    loop.join();
    // Done only after the join, when the loop thread can no longer be using the slots, and while
    // the model is still alive.
    ctx->slots.clear();
    ASSERT_EQ(status, 200) << j.dump();
    const common_json rows = j.at(0).at("embedding");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NE(rows[0], rows[1]);   // one row per token, not one row repeated

    // the same tokens through the library
    const std::vector<tarn_token> toks = tokenize_mixed(tiny.vocab(), common_json("abc"), true, true);
    // The row count from the server and this token count must agree, as the comparison below pairs
    // them by position.
    ASSERT_EQ(toks.size(), 3u);
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = 32;
    cp.n_ubatch = 32;
    cp.n_seq_max = 1;
    cp.n_threads = 1;
    cp.n_threads_batch = 1;
    // Embeddings on and pooling none, matching the server's settings, so this context also yields
    // a row per token.
    cp.embeddings = true;
    cp.pooling_type = 0;
    toy_context_holder lctx;
    {
        tarn_log_capture quiet;
        lctx = toy_context_holder(tarn_init_from_model(tiny.get(), cp));
    }
    ASSERT_TRUE(lctx);
    lctx->memory = std::make_unique<toy_memory>();
    lctx->sched_need_reserve = true;
    tarn_batch_ext * batch = tarn_batch_ext_init(lctx.get());
    for (tarn_token t : toks) {
        const int32_t idx = tarn_batch_ext_add_token(batch, 0, t);
        ASSERT_GE(idx, 0);
        // Each token is marked as an output, because a row is read back for every position, not
        // just the last.
        tarn_batch_ext_set_output(batch, idx, true);
    }
    ASSERT_EQ(tarn_process(lctx.get(), 1, batch), 0);
    const int32_t n_embd = tarn_model_n_embd(tiny.get());
    for (int32_t i = 0; i < 3; ++i) {
        const float * row = tarn_get_embeddings_ith(lctx.get(), i);
        ASSERT_NE(row, nullptr);
        // Checked before the inner loop, which indexes the server's row up to the model's
        // embedding width.
        ASSERT_EQ(rows[i].size(), (size_t) n_embd);
        for (int32_t k = 0; k < n_embd; ++k) {
            // The library's values are taken as they are, without normalisation. The comparison
            // allows a few units in the last place, as the server's numbers have been through JSON
            // text.
            EXPECT_FLOAT_EQ(rows[i][k].get<float>(), row[k]) << i << " " << k;
        }
    }
    tarn_batch_ext_free(batch);
}

}   // namespace
