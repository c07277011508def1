// The decision route over a loop that answers every decision task with scripted scores, and a
// scripted decision model: the refusal of ordinary models before the body is read, the tasks a
// request becomes per model kind, score slices in question order, token usage, media refusals.
#include "fake-decision.h"
#include "base/server-common.h"
#include "engine/server-context-meta.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-task-echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Holds the body of refusals as well as answers; both are parsed as JSON.
struct reply {
    int status = 0;
    common_json json;
};

// The test framework builds a new fixture for each test, so the task counter, the recorded calls
// and the tasks seen start empty. The model is declared before the server, and members are
// destroyed in reverse order, so it outlives the server.
class DecisionRoute : public ::testing::Test {
protected:
    fake_decision model;
    task_echo_server srv;
    // Index of the next task to be answered. It runs on across requests of one test, so the scores
    // of a second request do not start at 0 again.
    int n_answered = 0;

    void SetUp() override {
        // task k of the loop scores its labels 100 k + j; it read 5 prompt tokens per label
        srv.answer = [this](const server_task & t) -> server_task_result_ptr {
            auto r = std::make_unique<server_task_result_decision>();
            for (size_t j = 0; j < t.decision.labels.size(); j++) {
                // The score names its source: label 1 of the third task gives 100 * 2 + 1 = 201,
                // so a slice taken from the wrong task or offset shows up in the values. The step
                // of 100 keeps tasks apart while each has at most 100 labels.
                r->scores.push_back((float) (100 * n_answered + (int) j));
            }
            r->n_tokens = 5 * (int32_t) t.decision.labels.size();
            n_answered++;
            return r;
        };
        // Started after the default answer is set, so the loop has something to call. Tests that
        // replace it do so before they post.
        srv.start();
        srv.routes->meta = std::make_unique<server_context_meta>(srv.ctx->chat_options);
        srv.routes->meta->model_name = "judge";
    }

    reply call(const std::string & body) {
        handler_request r({}, {}, body);
        auto res = srv.routes->post_decision(r.req);
        reply out;
        // The status is read before the response is moved into drive_response on the next line.
        out.status = res->status;
        out.json = common_json::parse(drive_response(std::move(res)));
        return out;
    }
    // Takes the server's mutex because the list of seen tasks is shared with the task loop.
    size_t n_tasks() {
        std::lock_guard<std::mutex> lk(srv.m);
        return srv.seen.size();
    }
};

// The scripted model's own question form, with the id inside and the options as a list, instead of
// the object keyed by id that the real parser reads.
common_json question(const std::string & id, const std::string & type, size_t n_options) {
    std::vector<std::string> opts;
    for (size_t i = 0; i < n_options; i++) {
        opts.push_back("o" + std::to_string(i));
    }
    return {{"id", id}, {"type", type}, {"options", opts}};
}

}   // namespace

TEST_F(DecisionRoute, OrdinaryModelRefusedBeforeTheBodyIsRead) {
    srv.ctx->decision_config.type = 0;
    // The first body is no JSON, so reading it before the model check would end in a parse error
    // and not in this 501.
    for (const char * body : {"not json at all", R"({"questions": []})"}) {
        const reply r = call(body);
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.json["error"]["message"], "This model is not a decision model");
        EXPECT_EQ(r.json["error"]["type"], "not_supported_error");
    }
    // Neither the parser nor the queue was reached.
    EXPECT_EQ(model.n_parse, 0);
    EXPECT_EQ(n_tasks(), 0u);
}

TEST_F(DecisionRoute, KindTwoChoiceTakesTwoTasks) {
    srv.ctx->decision_config.type = 2;
    const common_json body = {{"questions", {question("pick", "choice", 3), question("rate", "score", 2)}}};
    const reply r = call(body.dump());
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(n_tasks(), 3u);
    // The choice is asked twice and the score question once, in request order; the numbers at the
    // end are the variants.
    EXPECT_EQ(model.calls, (std::vector<std::string>{"question:pick:0", "question:pick:1", "question:rate:0"}));
    EXPECT_EQ(model.n_share, 1);   // kind 2 shares prompt prefixes
    const common_json & pick = r.json["answers"]["pick"]["slices"];
    ASSERT_EQ(pick.size(), 2u);
    EXPECT_EQ(pick[0], common_json::parse("[0.0, 1.0, 2.0]"));
    // Scores of the second task, hence from 100 on. The scripted model gives this variant two
    // labels, which is why the token sum below is 5 * (3 + 2 + 2) = 35.
    EXPECT_EQ(pick[1], common_json::parse("[100.0, 101.0]"));
    EXPECT_EQ(r.json["answers"]["rate"]["slices"], common_json::parse("[[200.0, 201.0]]"));
    EXPECT_EQ(r.json["usage"]["input_tokens"], 5 * (3 + 2 + 2));
    EXPECT_EQ(r.json["usage"]["output_tokens"], 0);
}

TEST_F(DecisionRoute, KindSixCutsOneTasksScoresInQuestionOrder) {
    srv.ctx->decision_config.type = 6;
    // Option counts of 2, 3 and 4 differ on purpose: the one task has 9 labels scored 0 to 8, and
    // the slices must start at 0, 2 and 5.
    const common_json body = {
        {"questions", {question("a", "choice", 2), question("b", "choice", 3), question("c", "score", 4)}}};
    const reply r = call(body.dump());
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(n_tasks(), 1u);
    EXPECT_EQ(model.calls, (std::vector<std::string>{"build:abc"}));
    EXPECT_EQ(model.n_share, 0);
    EXPECT_EQ(r.json["answers"]["a"]["slices"], common_json::parse("[[0.0, 1.0]]"));
    EXPECT_EQ(r.json["answers"]["b"]["slices"], common_json::parse("[[2.0, 3.0, 4.0]]"));
    EXPECT_EQ(r.json["answers"]["c"]["slices"], common_json::parse("[[5.0, 6.0, 7.0, 8.0]]"));
    EXPECT_EQ(r.json["usage"]["input_tokens"], 5 * 9);   // the one task counted once
    EXPECT_EQ(r.json["usage"]["output_tokens"], 0);
    // keys in their order
    std::vector<std::string> keys;
    for (auto it = r.json.begin(); it != r.json.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "answers", "usage"}));
    EXPECT_EQ(r.json["model"], "judge");
}

TEST_F(DecisionRoute, BatchedResultShorterThanItsOptionsFailsTheRequest) {
    // the loop drops the last score of every task (and, in one row, answers the wrong kind)
    struct row {
        int32_t kind;
        size_t dropped;
    };
    // The five labels of both questions lose one score or all of them: with 9 dropped the loop
    // below does not run at all and the result is empty.
    for (const row & w : {row{6, 1}, row{6, 9}, row{15, 1}}) {
        // Copies the row, since the server keeps the function beyond this pass of the loop.
        srv.answer = [this, w](const server_task & t) -> server_task_result_ptr {
            auto r = std::make_unique<server_task_result_decision>();
            // Adding to j instead of subtracting from the size avoids unsigned wrap-around: 5 - 9
            // would become a huge count.
            for (size_t j = 0; j + w.dropped < t.decision.labels.size(); j++) {
                r->scores.push_back((float) j);
            }
            n_answered++;
            return r;
        };
        srv.ctx->decision_config.type = w.kind;
        const common_json body = {{"questions", {question("a", "choice", 2), question("b", "choice", 3)}}};
        // The mismatch leaves the route as an exception and not as a response, so no status is
        // checked here.
        try {
            call(body.dump());
            ADD_FAILURE() << "kind " << w.kind << ": answered";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "decision result does not match the number of options") << w.kind;
        }
    }
}

TEST_F(DecisionRoute, GroupsOfSixteenQuestions) {
    srv.ctx->decision_config.type = 15;
    common_json qs = common_json::array();
    // Two more than a full group, so the request splits into tasks of 16 and 2 questions.
    for (int i = 0; i < 18; i++) {
        qs.push_back(question("q" + std::to_string(i), "score", 2));
    }
    const reply r = call(common_json{{"questions", qs}}.dump());
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(n_tasks(), 2u);
    // The last question of the first task has its labels at 15 * 2 = 30 and 31. The next question
    // opens the second task, so its scores start again at 100.
    EXPECT_EQ(r.json["answers"]["q15"]["slices"], common_json::parse("[[30.0, 31.0]]"));
    EXPECT_EQ(r.json["answers"]["q16"]["slices"], common_json::parse("[[100.0, 101.0]]"));
    EXPECT_EQ(r.json["usage"]["input_tokens"], 5 * 36);

    // one question with spoken instructions turns grouping off
    qs[3]["spoken"] = true;
    // Cleared so that the count below covers the second request alone; n_tasks() would still
    // include the two earlier tasks.
    model.calls.clear();
    ASSERT_EQ(call(common_json{{"questions", qs}}.dump()).status, 200);
    // Each question is a score with one variant, so 18 questions give 18 separate calls.
    EXPECT_EQ(model.calls.size(), 18u);
}

TEST_F(DecisionRoute, MediaRefusals) {
    const std::string msg =
        "This server does not support image input for decisions. For a model that supports it, start it with "
        "`--mmproj`";
    const common_json body = {{"questions", {question("a", "choice", 2)}}, {"images", {"img"}}};
    struct row {
        int32_t kind;
        bool vision;
        int status;
    };
    // Two conditions have to hold: the first row fails on the model kind although images are
    // allowed, the second on the missing image support. Both get the same message.
    for (const row & rw : std::vector<row>{{2, true, 501}, {1, false, 501}, {1, true, 200}, {6, true, 200}}) {
        srv.ctx->decision_config.type = rw.kind;
        srv.routes->meta->allow_image = rw.vision;
        const reply r = call(body.dump());
        EXPECT_EQ(r.status, rw.status) << rw.kind;
        if (rw.status == 501) {
            EXPECT_EQ(r.json["error"]["message"], msg);
        } else {
            // The scripted model sets this mark, which shows that the images travelled with the
            // request to the answer.
            EXPECT_EQ(r.json["answers"]["a"]["media"], true);
        }
    }
}

TEST_F(DecisionRoute, TaskErrorIsTheAnswer) {
    srv.ctx->decision_config.type = 1;
    // Each task now fails. The route has to hand on the error's own message, and the server error
    // type becomes status 500.
    srv.answer = [](const server_task &) -> server_task_result_ptr {
        auto e = std::make_unique<server_task_result_error>();
        e->error_type = ERROR_TYPE_SERVER;
        e->message = "scoring failed";
        return e;
    };
    const reply r = call(common_json{{"questions", {question("a", "choice", 2)}}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json["error"]["message"], "scoring failed");
}

TEST_F(DecisionRoute, DefaultServicesCheckTheRequestAndItsMedia) {
    // From here the real parser and checks run, so the bodies below use the real request form with
    // questions keyed by id.
    server_decision_services_current() = server_decision_services_default();   // the fake comes back after
    srv.ctx->decision_config.type = DECISION_TYPE_LFM2_D1;
    srv.ctx->decision_config.max_options = 255;
    // Each body is wrong in one way: no state, an unknown type, and images given as a string. The
    // expected message names the field, and for a question also its path.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"questions": {"q": {"type": "noul", "instructions": "i"}}})", "\"state\" must be provided"},
        {R"({"state": "s", "questions": {"q": {"type": "maybe", "instructions": "i"}}})",
         "questions.q: \"type\" must be one of: choice, score, noul"},
        {R"({"state": "s", "images": "x", "questions": {"q": {"type": "noul", "instructions": "i"}}})",
         "\"images\" must be an array"},
    };
    for (const auto & r : rows) {
        handler_request req({}, {}, r.first);
        // These refusals come out of the route as exceptions, so the handler is called directly
        // and no response is driven.
        try {
            srv.routes->post_decision(req.req);
            ADD_FAILURE() << r.first << ": accepted";
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(std::string(e.what()), r.second);
        }
    }
    // The checks come before any task is queued, so a refused request leaves nothing behind in the
    // loop.
    EXPECT_EQ(n_tasks(), 0u);
}
