// The server program under hostile input: eight clients at once send broken, mistyped, oversized
// and deeply nested bodies to every route family, grammars read in too many ways, unknown routes
// and methods, protocol garbage, and hold connections open without finishing their requests;
// every answer is a clean refusal and the server then still serves a normal completion and
// reports itself healthy.
#include "base/json.h"
#include "raw-http-client.h"
#include "server-process.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int BODY_LIMIT_MIB = 4;
constexpr int ANSWER_MS = 60000;   // the longest any one exchange may take (a bound, not a measure)
const std::string LIMIT_MESSAGE = "JSON text is nested more than 256 levels deep";

std::string post(const std::string & target, const std::string & body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string request_line(const std::string & method, const std::string & target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string arrays(int depth, const std::string & inner = "") {
    return std::string((size_t) depth, '[') + inner + std::string((size_t) depth, ']');
}

std::string objects(int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) {
        t += "{\"a\":";
    }
    return t + "1" + std::string((size_t) depth, '}');
}

struct hostile_case {
    std::string name;
    std::string bytes;
    std::set<int> statuses;              // the answers allowed; 0: the server closes without one
    std::vector<std::string> body_has;   // texts the answer's body must hold
};

// Every route family with the member it reads first, so that nested values reach its own parsing.
// Some families answer every request on this model without reading the body (it has no infill
// tokens, no embeddings, no decision head; changing properties takes no values): for them that
// answer is the one to everything.
struct route_family {
    const char * target;
    const char * member;
    int answers_unread;   // that answer's status; 0 when the route reads the body
};
const route_family ROUTES[] = {
    {"/completion", "prompt", 0},
    {"/v1/completions", "prompt", 0},
    {"/v1/chat/completions", "messages", 0},
    {"/v1/responses", "input", 0},
    {"/infill", "input_extra", 501},
    {"/v1/embeddings", "input", 501},
    {"/v1/rerank", "documents", 501},
    {"/tokenize", "content", 0},
    {"/detokenize", "tokens", 0},
    {"/apply-template", "messages", 0},
    {"/v1/chat/completions/input_tokens", "messages", 0},
    {"/v1/responses/input_tokens", "input", 0},
    {"/v1/chat/completions/control", "id", 0},
    {"/v1/streams/lookup", "conversation_ids", 0},
    {"/props", "default_generation_settings", 200},
    {"/lora-adapters", "adapters", 0},
    {"/slots/0?action=save", "filename", 0},
    {"/v1/kairos", "question", 501},
    {"/tts", "input", 0},
};

std::vector<hostile_case> hostile_cases() {
    const std::vector<std::string> json_refusal = {"invalid_request_error"};
    const std::vector<std::string> nesting_refusal = {"invalid_request_error", LIMIT_MESSAGE};
    // what a route may answer a well-formed request it cannot serve (a wrong member, a missing
    // file or feature): a refusal, never a crash or a server error
    const std::set<int> answered = {200, 400, 404, 501, 503};
    std::vector<hostile_case> cases;
    for (const route_family & r : ROUTES) {
        const std::string t = r.target;
        const std::string m = std::string("\"") + r.member + "\":";
        const std::set<int> refused = {r.answers_unread ? r.answers_unread : 400};
        const std::vector<std::string> none;
        const auto refusal = [&](const std::vector<std::string> & texts) { return r.answers_unread ? none : texts; };
        // the whole body at the limit nests 256 levels: the member's value 255
        cases.push_back({t + " member nested at the limit", post(t, "{" + m + arrays(255) + "}"), answered, {}});
        cases.push_back(
            {t + " member nested one over", post(t, "{" + m + arrays(256) + "}"), refused, refusal(nesting_refusal)});
        cases.push_back(
            {t + " member nested 100,000", post(t, "{" + m + arrays(100000) + "}"), refused, refusal(nesting_refusal)});
        cases.push_back({t + " objects nested 100,000", post(t, "{" + m + objects(100000) + "}"), refused,
                         refusal(nesting_refusal)});
        cases.push_back({t + " body of 100,000 arrays", post(t, arrays(100000)), refused, refusal(nesting_refusal)});
        cases.push_back({t + " truncated", post(t, "{" + m + "\"abc"), refused, refusal(json_refusal)});
        cases.push_back(
            {t + " invalid", post(t, "{" + std::string(r.member) + ": 1}"), refused, refusal(json_refusal)});
        cases.push_back({t + " invalid UTF-8", post(t, "{" + m + "\"\xff\xfe\xc3\"}"), refused, refusal(json_refusal)});
        for (const char * not_object : {"[1, 2, 3]", "\"text\"", "42", "null", "true"}) {
            cases.push_back({t + " body " + not_object, post(t, not_object), answered, {}});
        }
        for (const char * wrong : {"5", "true", "{\"x\": null}", "[null, {}, 1.5]"}) {
            cases.push_back({t + " member " + wrong, post(t, "{" + m + wrong + "}"), answered, {}});
        }
    }
    const std::string big_text(3 * 1024 * 1024, 'a');
    const std::set<int> any_clean = {200, 400};
    const std::vector<std::pair<std::string, std::string>> completions = {
        {"huge string prompt", "{\"prompt\": \"" + big_text + "\", \"n_predict\": 1}"},
        {"huge string stop", "{\"prompt\": \"a\", \"n_predict\": 1, \"stop\": [\"" + big_text + "\"]}"},
        // a text key becomes one bias per token of it: 256 KiB are plenty
        {"huge logit_bias key",
         "{\"prompt\": \"a\", \"n_predict\": 1, \"logit_bias\": {\"" + big_text.substr(0, 256 * 1024) + "\": 1}}"},
        {"n_predict 1e999", "{\"prompt\": \"a\", \"n_predict\": 1e999}"},
        {"n_predict -1e308", "{\"prompt\": \"a\", \"n_predict\": -1e308}"},
        {"seed past 64 bits", "{\"prompt\": \"a\", \"n_predict\": 1, \"seed\": 18446744073709551616}"},
        {"n_probs huge", "{\"prompt\": \"a\", \"n_predict\": 1, \"n_probs\": 99999999999}"},
        {"temperature huge", "{\"prompt\": \"a\", \"n_predict\": 1, \"temperature\": 1e308}"},
        {"top_k negative huge", "{\"prompt\": \"a\", \"n_predict\": 1, \"top_k\": -9223372036854775809}"},
        {"token id past the vocabulary", "{\"prompt\": [99999999999], \"n_predict\": 1}"},
        {"negative token id", "{\"prompt\": [-5], \"n_predict\": 1}"},
        {"n_predict a string", "{\"prompt\": \"a\", \"n_predict\": \"x\"}"},
        {"logit_bias a number", "{\"prompt\": \"a\", \"n_predict\": 1, \"logit_bias\": 3}"},
    };
    for (const auto & c : completions) {
        cases.push_back({"/completion " + c.first, post("/completion", c.second), any_clean, {}});
    }
    // Grammars read in ever more ways: one that starts in more ways than the matcher keeps is
    // refused like a grammar that does not parse; one that gets there after three a's (it can end
    // only after four) fails its request while generating as the request's fault, and the slot is
    // freed.
    std::string stars = "root ::=";
    for (int i = 0; i < 5000; i++) {
        stars += " [a]*";
    }
    const auto with_grammar = [](const std::string & grammar) {
        return post("/completion", common_json{{"prompt", "a"}, {"n_predict", 16}, {"grammar", grammar}}.dump());
    };
    cases.push_back({"/completion grammar starting in too many ways",
                     with_grammar(stars),
                     {400},
                     {"invalid_request_error", "failed to parse grammar"}});
    cases.push_back({"/completion grammar reaching too many ways while generating",
                     with_grammar("root ::= [a]" + std::string(20, '+') + " [a] [a] [a] \"b\""),
                     {400},
                     {"invalid_request_error", "more than 4096 parse stacks at once; the grammar is too ambiguous"}});
    // a logit_bias value nested too deep is refused, not skipped; the body around it is one level
    // more, so 255 nested objects reach the limit
    for (const auto & [depth, status] : {std::pair<int, int>{255, 200}, {256, 400}, {100000, 400}}) {
        const std::string body = "{\"prompt\": \"a\", \"n_predict\": 1, \"logit_bias\": " + objects(depth) + "}";
        cases.push_back({"/completion logit_bias value nested " + std::to_string(depth),
                         post("/completion", body),
                         {status},
                         status == 400 ? nesting_refusal : std::vector<std::string>()});
    }
    const std::string over(BODY_LIMIT_MIB * 1024 * 1024 + 1, ' ');
    cases.push_back({"body one byte over the limit", post("/completion", over), {413}, {"larger than"}});
    cases.push_back({"declared body far over the limit",
                     "POST /completion HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
                     {413},
                     {"larger than"}});
    cases.push_back({"unknown route", request_line("GET", "/no/such/route"), {404}, {"not_found_error"}});
    cases.push_back({"unknown POST route", post("/v2/nothing", "{}"), {404}, {}});
    for (const char * method : {"DELETE", "PUT", "PATCH", "BREW", "OPTIONS"}) {
        cases.push_back(
            {std::string("method ") + method, request_line(method, "/completion"), {200, 204, 400, 404, 405}, {}});
    }
    const std::set<int> garbage = {0, 400};
    cases.push_back({"binary garbage", std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16), garbage, {}});
    cases.push_back({"no request line", "\r\n\r\n\r\n", garbage, {}});
    cases.push_back({"bad version", "GET /health HTTP/9.9\r\nHost: x\r\n\r\n", garbage, {}});
    cases.push_back(
        {"header too large", "GET /health HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", garbage, {}});
    cases.push_back(
        {"negative length", "POST /completion HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", garbage, {}});
    cases.push_back({"two lengths",
                     "POST /completion HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
                     garbage,
                     {}});
    cases.push_back({"bad chunk size",
                     "POST /completion HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
                     garbage,
                     {}});
    cases.push_back({"body shorter than declared",
                     "POST /completion HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"prompt\"",
                     garbage,
                     {}});
    return cases;
}

// What one exchange got back.
struct outcome {
    int status = -1;
    std::string text;
};

bool still_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

}   // namespace

TEST(ServerRobustness, HostileClientsGetCleanRefusalsAndTheServerGoesOn) {
    tarn_test::model_dir dir;
    const std::string model = tarn_test::write_server_program_model(dir);
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m",
                                 model,
                                 "--host",
                                 "127.0.0.1",
                                 "--port",
                                 "0",
                                 "-c",
                                 "256",
                                 "-np",
                                 "2",
                                 "-t",
                                 "1",
                                 "--max-body-size",
                                 std::to_string(BODY_LIMIT_MIB),
                                 "-to",
                                 "3",
                                 "--no-warmup",
                                 "--props",
                                 "--slot-save-path",
                                 dir.path("")},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_GT(port, 0);
    const auto healthy = [&] {
        return tarn_test::raw_http_status(tarn_test::raw_http_exchange(port, request_line("GET", "/health"), 2000)) ==
               200;
    };
    for (int i = 0; i < 200 && !healthy(); ++i) {
        p.pump(50);
    }
    ASSERT_TRUE(healthy()) << p.err_text;

    // Slow clients: half a request line, a head without its end, a body that stops half way; they
    // hold their connections while the others are served.
    std::vector<std::unique_ptr<tarn_test::raw_http_conn>> slow;
    for (const std::string & part : {std::string("POST /compl"), std::string("GET /health HTTP/1.1\r\nHost: x\r\n"),
                                     post("/completion", "{\"prompt\": \"a\", \"n_predict\": 1}").substr(0, 120)}) {
        for (int i = 0; i < 2; ++i) {
            slow.push_back(std::make_unique<tarn_test::raw_http_conn>(port));
            ASSERT_GE(slow.back()->fd, 0);
            slow.back()->send(part);
        }
    }

    const std::vector<hostile_case> cases = hostile_cases();
    // Sends the chosen cases over n clients at once; each outcome lands at its case's index.
    const auto exchange = [&](const std::vector<size_t> & which, int n_clients) {
        std::vector<outcome> got(cases.size());
        std::atomic<size_t> next{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < n_clients; ++c) {
            clients.emplace_back([&] {
                for (size_t k = next++; k < which.size(); k = next++) {
                    const std::string text = tarn_test::raw_http_exchange(port, cases[which[k]].bytes, ANSWER_MS);
                    got[which[k]] = {tarn_test::raw_http_status(text), text};
                }
            });
        }
        for (auto & t : clients) {
            t.join();
        }
        return got;
    };
    const auto check = [&](const std::vector<size_t> & which, const std::vector<outcome> & got, const char * clients) {
        ASSERT_TRUE(still_running(p.pid)) << p.err_text.substr(p.err_text.size() > 4000 ? p.err_text.size() - 4000 : 0);
        for (const size_t i : which) {
            const hostile_case & c = cases[i];
            SCOPED_TRACE(c.name + " (" + clients + ")");
            const std::string head = got[i].text.substr(0, 300);
            EXPECT_EQ(c.statuses.count(got[i].status), 1u) << "answered " << got[i].status << ": " << head;
            for (const std::string & text : c.body_has) {
                EXPECT_NE(tarn_test::raw_http_body(got[i].text).find(text), std::string::npos) << text << "\n" << head;
            }
        }
    };

    // the nesting rows one at a time, then every row from eight clients at once
    std::vector<size_t> nesting, all;
    for (size_t i = 0; i < cases.size(); ++i) {
        all.push_back(i);
        if (cases[i].name.find(" nested ") != std::string::npos) {
            nesting.push_back(i);
        }
    }
    ASSERT_FALSE(nesting.empty());
    check(nesting, exchange(nesting, 1), "one client");
    check(all, exchange(all, 8), "eight clients");

    // the slow clients are still connected or were timed out; either way the server serves
    const std::string done = tarn_test::raw_http_exchange(
        port, post("/completion", R"({"prompt": "Hello Hello", "n_predict": 4, "temperature": 0})"), ANSWER_MS);
    ASSERT_EQ(tarn_test::raw_http_status(done), 200) << done.substr(0, 300);
    const common_json answer = common_json::parse(tarn_test::raw_http_body(done));
    EXPECT_TRUE(answer.at("content").is_string());
    EXPECT_GT(answer.value("tokens_predicted", 0), 0);
    EXPECT_TRUE(healthy());
    slow.clear();
    EXPECT_TRUE(still_running(p.pid));
}
