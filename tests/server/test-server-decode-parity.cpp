// What the served program generates against the model library's own loop in the test process on the
// same model file: for one prompt and seed, the served tokens (plain and streamed, greedy and
// sampled) are the tokens the library decodes with its own sampler chain, so serving adds nothing
// to the decode but the reply. Also with several slots generating at once, where short requests
// end first and leave the long ones on scattered slots (the cache then moves their streams).
#include "base/json.h"
#include "server-program-client.h"
#include "server-program-model.h"
#include "tarn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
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
