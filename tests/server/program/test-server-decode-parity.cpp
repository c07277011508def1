// What the served program generates against the model library's own loop in the test process on the
// same model file: for one prompt and seed, the served tokens (plain and streamed, greedy and
// sampled) are the tokens the library decodes with its own sampler chain, so serving adds nothing
// to the decode but the reply. Also with several slots generating at once, where short requests
// end first and leave the long ones on scattered slots (the cache then moves their streams). And
// n streams decoded in one batch answer what each prompt answers alone: the same greedy tokens and
// log-probabilities within rounding.
#include "base/json.h"
#include "engine/slots/server-slot-select.h"
#include "engine/slots/server-slot.h"
#include "server-in-process.h"
#include "server-program-client.h"
#include "server-program-model.h"
#include "server-tiny-models.h"
#include "tarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
struct sampler_deleter {
    void operator()(tarn_sampler * s) const { tarn_sampler_free(s); }
};

// One request's sampling: at temperature 0 the most likely token, else top-k, top-p, min-p and
// temperature in that order and a draw seeded with `seed`.
struct sampling {
    float temperature = 0.0f;
    int32_t top_k = 12;
    float top_p = 0.9f;
    float min_p = 0.02f;
    uint32_t seed = 0;
};

constexpr int32_t k_n_ctx = 256;

// The library's loop: the prompt in one batch, then one token a step, until an end-of-generation
// token (not kept, as the server does not return it) or n_predict tokens.
std::vector<tarn_token> library_decode(const std::string & path, const std::vector<tarn_token> & prompt,
                                       const sampling & s, int32_t n_predict) {
    std::unique_ptr<tarn_model, model_deleter> model(
        tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    if (!model) {
        ADD_FAILURE() << "the library cannot load the model";
        return {};
    }
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = k_n_ctx;
    p.n_threads = 1;
    p.n_threads_batch = 1;
    std::unique_ptr<tarn_context, context_deleter> ctx(tarn_init_from_model(model.get(), p));
    if (!ctx) {
        ADD_FAILURE() << "no library context";
        return {};
    }
    std::unique_ptr<tarn_sampler, sampler_deleter> chain(tarn_sampler_chain_init({true}));
    if (s.temperature > 0.0f) {
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_top_k(s.top_k));
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_top_p(s.top_p, 1));
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_min_p(s.min_p, 1));
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_temp(s.temperature));
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_dist(s.seed));
    } else {
        tarn_sampler_chain_add(chain.get(), tarn_sampler_init_greedy());
    }
    const tarn_vocab * vocab = tarn_model_get_vocab(model.get());
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);

    std::vector<tarn_token> out;
    std::vector<tarn_token> next = prompt;
    tarn_pos n_past = 0;
    std::vector<tarn_token_candidate> cand((size_t) n_vocab);
    while ((int32_t) out.size() < n_predict) {
        tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
        for (size_t i = 0; i < next.size(); i++) {
            const int32_t idx = tarn_batch_ext_add_token(b, 0, next[i]);
            const tarn_pos pos = n_past + (tarn_pos) i;
            tarn_batch_ext_set_pos_multi(b, idx, &pos);
            tarn_batch_ext_set_output(b, idx, i + 1 == next.size());
        }
        const int32_t r = tarn_process(ctx.get(), 1, b);
        tarn_batch_ext_free(b);
        if (r != 0) {
            ADD_FAILURE() << "library decode: " << r;
            return out;
        }
        n_past += (tarn_pos) next.size();
        const float * row = tarn_get_logits_ith(ctx.get(), -1);
        for (int32_t v = 0; v < n_vocab; v++) {
            cand[(size_t) v] = {v, row[v], 0.0f};
        }
        tarn_candidate_array arr = {cand.data(), cand.size(), -1, false};
        tarn_sampler_apply(chain.get(), &arr);
        if (arr.selected < 0 || arr.selected >= (int64_t) arr.size) {
            ADD_FAILURE() << "the library's chain chose nothing";
            return out;
        }
        const tarn_token t = arr.data[arr.selected].id;
        tarn_sampler_accept(chain.get(), t);
        if (tarn_vocab_is_eog(vocab, t)) {
            break;
        }
        out.push_back(t);
        next = {t};
    }
    return out;
}

// The /completion request of a row; on slot id_slot when it is not -1.
std::string request_body(const std::vector<tarn_token> & prompt, const sampling & s, int32_t n_predict, bool stream,
                         int32_t id_slot = -1) {
    common_json j = common_json::object();
    j["id_slot"] = id_slot;
    j["prompt"] = prompt;
    j["n_predict"] = n_predict;
    j["stream"] = stream;
    j["return_tokens"] = true;
    j["cache_prompt"] = false;
    j["temperature"] = s.temperature;
    j["top_k"] = s.top_k;
    j["top_p"] = s.top_p;
    j["min_p"] = s.min_p;
    j["min_keep"] = 1;
    j["seed"] = s.seed;
    j["samplers"] = common_json::array({"top_k", "top_p", "min_p", "temperature"});
    return j.dump();
}

// The generated tokens of a reply: the one object's "tokens", or those of every streamed event
// in order.
std::vector<tarn_token> served_tokens(const std::string & body, bool stream) {
    std::vector<tarn_token> out;
    const auto take = [&](const common_json & j) {
        for (const auto & t : j.value("tokens", common_json::array())) {
            out.push_back(t.get<tarn_token>());
        }
    };
    if (!stream) {
        take(common_json::parse(body));
        return out;
    }
    size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        const size_t end = body.find('\n', pos);
        const std::string event = body.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6);
        pos = end == std::string::npos ? body.size() : end;
        if (event.rfind("{", 0) == 0) {
            take(common_json::parse(event));
        }
    }
    return out;
}

}   // namespace

TEST(ServedDecode, EqualsTheLibrarysLoopForTheSamePromptAndSeed) {
    tarn_test::model_dir dir;
    const std::string model = tarn_test::write_server_program_model(dir);
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model, "--host", "127.0.0.1", "--port", "0", "-c", std::to_string(k_n_ctx),
                                 "-np", "1", "-t", "1", "-tb", "1"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_TRUE(tarn_test::wait_healthy(p, port)) << p.err_text;

    struct row {
        const char * name;
        std::vector<tarn_token> prompt;
        sampling s;
        int32_t n_predict;
        bool stream;
    };
    sampling warm;
    warm.temperature = 0.8f;
    warm.seed = 42;
    sampling hot = warm;
    hot.temperature = 1.5f;
    hot.top_k = 40;
    hot.top_p = 1.0f;
    hot.min_p = 0.0f;
    hot.seed = 7;
    const row rows[] = {
        {"greedy", {72, 101, 108, 108, 111}, sampling{}, 24, false},
        {"greedy, streamed", {72, 101, 108, 108, 111}, sampling{}, 24, true},
        {"sampled with a seed", {72, 101, 108, 108, 111}, warm, 32, false},
        {"sampled with a seed, streamed", {72, 101, 108, 108, 111}, warm, 32, true},
        {"hot sampling, another prompt and seed, streamed", {87, 104, 121, 32, 116, 104, 101}, hot, 48, true},
    };
    bool any_long = false;
    for (const row & r : rows) {
        const std::vector<tarn_token> expected = library_decode(model, r.prompt, r.s, r.n_predict);
        const test_client::reply reply =
            tarn_test::ask_program(port, "POST", "/completion", request_body(r.prompt, r.s, r.n_predict, r.stream));
        ASSERT_EQ(reply.status, 200) << r.name << ": " << reply.body;
        const std::vector<tarn_token> got = served_tokens(reply.body, r.stream);
        EXPECT_EQ(got, expected) << r.name << ": " << got.size() << " served, " << expected.size() << " expected";
        any_long = any_long || expected.size() >= 8;
    }
    // the comparison covers a real run of decode steps, not just an end-of-generation token
    EXPECT_TRUE(any_long);
}

TEST(ServedDecode, StreamsLeftOnScatteredSlotsEqualTheLibrarysLoop) {
    tarn_test::model_dir dir;
    const std::string model = tarn_test::write_server_program_model(dir);
    tarn_test::server_process p(TARN_SERVER_BIN,
                                {"-m", model, "--host", "127.0.0.1", "--port", "0", "-c", std::to_string(4 * k_n_ctx),
                                 "-np", "4", "-t", "1", "-tb", "1"},
                                false);
    ASSERT_TRUE(p.wait_for("listening on", 20000)) << p.err_text;
    const int port = p.port();
    ASSERT_TRUE(tarn_test::wait_healthy(p, port)) << p.err_text;

    // One request of a round, on its own slot; the round's requests are sent at once.
    struct request {
        int32_t slot;
        std::vector<tarn_token> prompt;
        int32_t n_predict;
        bool stream;
    };
    struct round {
        const char * name;
        std::vector<request> requests;
    };
    const std::vector<tarn_token> a = {72, 101, 108, 108, 111};
    const std::vector<tarn_token> b = {87, 104, 121, 32, 116, 104, 101};
    const std::vector<tarn_token> c = {84, 104, 101, 32, 99, 97, 116};
    const std::vector<tarn_token> d = {65, 32, 98, 105, 114, 100};
    const round rounds[] = {
        {"the middle slots end first", {{0, a, 40, true}, {1, b, 4, false}, {2, c, 4, true}, {3, d, 40, false}}},
        {"the outer slots end first", {{0, d, 4, true}, {1, c, 40, true}, {2, b, 40, false}, {3, a, 4, false}}},
        {"every other slot ends first", {{0, b, 4, false}, {1, a, 40, true}, {2, d, 4, true}, {3, c, 40, true}}},
    };
    bool any_long = false;
    for (const round & r : rounds) {
        std::vector<test_client::reply> replies(r.requests.size());
        std::vector<std::thread> senders;
        for (size_t i = 0; i < r.requests.size(); i++) {
            const request & q = r.requests[i];
            senders.emplace_back([&, i, q] {
                replies[i] = tarn_test::ask_program(port, "POST", "/completion",
                                                    request_body(q.prompt, sampling{}, q.n_predict, q.stream, q.slot));
            });
        }
        for (std::thread & t : senders) {
            t.join();
        }
        for (size_t i = 0; i < r.requests.size(); i++) {
            const request & q = r.requests[i];
            ASSERT_EQ(replies[i].status, 200) << r.name << ", slot " << q.slot << ": " << replies[i].body;
            const std::vector<tarn_token> expected = library_decode(model, q.prompt, sampling{}, q.n_predict);
            const std::vector<tarn_token> got = served_tokens(replies[i].body, q.stream);
            EXPECT_EQ(got, expected) << r.name << ", slot " << q.slot << ": " << got.size() << " served, "
                                     << expected.size() << " expected";
            any_long = any_long || (q.n_predict > 4 && expected.size() >= 16);
        }
    }
    // the long streams ran well past the short ones' end
    EXPECT_TRUE(any_long);
}

namespace {

// The library calls of a served model, watched: the most sequences that had an output row in one
// call, and a gate that holds the loop's first call of a round until the round's requests have all
// reached the server, so that their streams decode together rather than one after another.
struct batch_watch : server_slot_ops {
    std::atomic<int> expect{0};         // requests the gate waits for; 0 once open
    std::atomic<int> most_streams{0};   // since the round began

    void begin_round(int n) {
        most_streams = 0;
        expect = n;
    }

    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        const int want = expect.load();
        if (want > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (arrived(ctx) < want && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            expect = 0;
        }
        std::set<int32_t> seqs;
        for (int32_t i = off; i < off + n; i++) {
            const server_batch_entry & e = ctx.batch.entries[(size_t) i];
            if (e.output) {
                seqs.insert(e.seq_id);
            }
        }
        most_streams = std::max(most_streams.load(), (int) seqs.size());
        return server_slot_ops::process(ctx, off, n, any_output);
    }

private:
    // completions on a slot or waiting in the queue (the call runs while the queue's worker looks
    // at new tasks, and declines the ones only the loop may take)
    static int arrived(server_context & ctx) {
        int k = 0;
        for (const server_slot & s : ctx.slots) {
            k += s.is_processing() ? 1 : 0;
        }
        server_queue & q = ctx.task_queue;
        std::lock_guard<std::mutex> lock(q.mutex_tasks);
        for (const auto * d : {&q.queue_tasks, &q.queue_tasks_deferred, &q.queue_tasks_declined}) {
            for (const server_task & t : *d) {
                k += t.type == SERVER_TASK_TYPE_COMPLETION ? 1 : 0;
            }
        }
        return k;
    }
};

// One generated token of a reply: its id, its log-probability and those of the top candidates.
struct scored_token {
    tarn_token id = -1;
    double logprob = 0.0;
    std::vector<std::pair<tarn_token, double>> top;
};

// The OpenAI client's text completion body, greedy, with the top candidates' log-probabilities; no
// prompt reuse, so every request decodes its whole prompt in the step it joins.
std::string openai_completion_body(const std::string & prompt, int32_t max_tokens) {
    common_json j = common_json::object();
    j["model"] = "tiny";
    j["prompt"] = prompt;
    j["max_tokens"] = max_tokens;
    j["temperature"] = 0;
    j["logprobs"] = 3;
    j["cache_prompt"] = false;
    return j.dump();
}

std::vector<scored_token> scored_tokens(const std::string & body) {
    std::vector<scored_token> out;
    const common_json j = common_json::parse(body);
    for (const auto & c : j.at("choices").at(0).at("logprobs").at("content")) {
        scored_token t;
        t.id = c.at("id").get<tarn_token>();
        t.logprob = c.at("logprob").get<double>();
        for (const auto & k : c.at("top_logprobs")) {
            t.top.emplace_back(k.at("id").get<tarn_token>(), k.at("logprob").get<double>());
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Batched products sum in another order than one-column ones, so a stream's log-probabilities may
// differ from its lone decode in the last bits of float (at most 3e-7 seen here, where a sum has 16
// terms); a row of another sequence or position is off by far more than 1e-4.
constexpr double k_logprob_tol = 1e-4;

}   // namespace

TEST(ServedDecode, StreamsDecodedInOneBatchEqualEachPromptDecodedAlone) {
    tarn_test::model_dir dir;
    const std::string model = tarn_test::write_server_program_model(dir);
    auto watch = std::make_shared<batch_watch>();
    common_params params = tarn_test::serving_params(model, 4 * k_n_ctx, 4);
    params.threads_http = 6;   // the four requests of a round are read at once
    tarn_test::server_in_process srv(params, [&](server_context & ctx) {
        ctx.slot_ops = watch;
        // slots released inside the update pass need the reset of their timings to be reused
        if (!ctx.slot_env.reset) {
            ctx.slot_env.reset = [](server_slot & s) { reset(s); };
        }
    });
    ASSERT_TRUE(srv.ok());
    const int port = srv.port();

    // The replies of a round's requests, sent at once; the most streams one library call decoded.
    const auto run_round = [&](const std::vector<std::string> & prompts, int32_t max_tokens, int * most) {
        watch->begin_round((int) prompts.size());
        std::vector<test_client::reply> replies(prompts.size());
        std::vector<std::thread> senders;
        for (size_t i = 0; i < prompts.size(); i++) {
            senders.emplace_back([&, i] {
                replies[i] = tarn_test::ask_program(port, "POST", "/v1/completions",
                                                    openai_completion_body(prompts[i], max_tokens));
            });
        }
        for (std::thread & t : senders) {
            t.join();
        }
        *most = watch->most_streams.load();
        return replies;
    };

    struct row {
        const char * name;
        std::vector<std::string> prompts;   // one stream each, n = their count
        int32_t max_tokens;
    };
    const row rows[] = {
        {"one stream", {"Hello there"}, 24},
        {"two streams", {"Hello there", "Why the sky"}, 24},
        {"three streams of uneven prompts", {"The cat sat on the mat", "A bird", "Why the sky"}, 32},
        {"four streams", {"Hello there", "Why the sky", "The cat sat on the mat", "A bird"}, 32},
    };

    // each prompt decoded alone, by max_tokens
    std::map<std::pair<std::string, int32_t>, std::vector<scored_token>> alone;
    for (const row & r : rows) {
        for (const std::string & p : r.prompts) {
            if (alone.count({p, r.max_tokens}) != 0) {
                continue;
            }
            int most = 0;
            const std::vector<test_client::reply> one = run_round({p}, r.max_tokens, &most);
            ASSERT_EQ(one[0].status, 200) << p << ": " << one[0].body;
            alone[{p, r.max_tokens}] = scored_tokens(one[0].body);
            EXPECT_EQ(most, 1) << p;
        }
    }

    for (const row & r : rows) {
        int most = 0;
        const std::vector<test_client::reply> replies = run_round(r.prompts, r.max_tokens, &most);
        // the streams really shared library calls: one call had an output row for each of them
        EXPECT_EQ(most, (int) r.prompts.size()) << r.name;
        for (size_t i = 0; i < r.prompts.size(); i++) {
            ASSERT_EQ(replies[i].status, 200) << r.name << ", stream " << i << ": " << replies[i].body;
            const std::vector<scored_token> got = scored_tokens(replies[i].body);
            const std::vector<scored_token> & want = alone[{r.prompts[i], r.max_tokens}];
            ASSERT_EQ(got.size(), want.size()) << r.name << ", stream " << i;
            // a real run of decode steps, not just an end-of-generation token
            EXPECT_GE(got.size(), 8u) << r.name << ", stream " << i;
            for (size_t k = 0; k < got.size(); k++) {
                const std::string at =
                    std::string(r.name) + ", stream " + std::to_string(i) + ", token " + std::to_string(k);
                ASSERT_EQ(got[k].id, want[k].id) << at;
                EXPECT_NEAR(got[k].logprob, want[k].logprob, k_logprob_tol) << at;
                ASSERT_EQ(got[k].top.size(), want[k].top.size()) << at;
                for (size_t c = 0; c < got[k].top.size(); c++) {
                    EXPECT_EQ(got[k].top[c].first, want[k].top[c].first) << at << ", candidate " << c;
                    EXPECT_NEAR(got[k].top[c].second, want[k].top[c].second, k_logprob_tol)
                        << at << ", candidate " << c;
                }
            }
        }
    }
}
