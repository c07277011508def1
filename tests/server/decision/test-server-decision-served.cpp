// POST /v1/kairos on a tiny generated "tarn" decoder served in this process by the real start-up,
// dispatcher and slot-update pass, over a loopback listener: each answer's probabilities equal the
// softmax of the label logits of a direct library decode of the same prompt tokens, and slots that
// share a prompt head answer as one slot alone does.
#include "api/server-route-table.h"
#include "api/server-routes.h"
#include "base/common-batch.h"
#include "base/server-common.h"
#include "engine/server-context-meta.h"
#include "engine/decision/server-decision-model.h"
#include "engine/decision/server-decision-request.h"
#include "engine/decision/server-decision-tasks.h"
#include "engine/decision/server-decision-text.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/tasks/server-queue.h"
#include "http/server-http.h"
#include "decision-program-model.h"
#include "server-in-process.h"
#include "server-test-client.h"
#include "server-tiny-models.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// The state stands first and the question after it, so the prompts of one request agree up to the
// end of the state; that common head is what the sharing test needs. The text ends in "A:", so the
// logits at the last prompt position are the ones that score the option labels.
const char * KAIROS = "S: {{ state }}\nQ: {{ instructions }}\n{% for o in options %}{{ o.key }};{% endfor %}A:";

// The static local is built on first use and lives until the process ends, so both tests write
// their models into one directory and the files outlast every server that loads them.
model_dir & dir() {
    static model_dir d;
    return d;
}

// The type is part of the file name, so "lev" gives decision-lev.nabf and "openjev" gets a file of
// its own. A later call for the same type names the same path again.
std::string decision_model_path(const std::string & type) {
    return write_decision_program_model(dir(), type, KAIROS, {}, "decision-" + type + ".nabf");
}

// The model served with its routes on a loopback listener and its main loop on a thread.
class decision_served {
public:
    // The slot count is the one setting that varies between servers of these tests; the rest is
    // fixed in params_of.
    decision_served(const std::string & path, int32_t n_parallel) : srv_(params_of(path, n_parallel)) {}

    // Check this before using port() or ctx(): the tests assert it first, since a server that
    // failed to start has nothing to post to.
    bool ok() const { return srv_.ok(); }
    server_context & ctx() { return srv_.ctx(); }
    int port() const { return srv_.port(); }

private:
    // Static because it runs in the constructor's initializer list, before srv_ exists.
    static common_params params_of(const std::string & path, int32_t n_parallel) {
        common_params p = serving_params(path, 1024, n_parallel);
        p.threads_http = 2;
        p.n_batch = 256;
        p.n_ubatch = 256;
        return p;
    }

    server_in_process srv_;
};

// The last position's logits of the tokens, decoded on a fresh context of the model.
std::vector<float> reference_logits(tarn_model * model, const std::vector<tarn_token> & prompt) {
    tarn_log_capture quiet;
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 1024;
    cp.n_ubatch = 1024;
    // One sequence is enough, as each call decodes a single prompt from an empty context; nothing
    // carries over from an earlier variant.
    cp.n_seq_max = 1;
    tarn_context * lctx = tarn_init_from_model(model, cp);
    common_batch batch(lctx);
    for (size_t i = 0; i < prompt.size(); i++) {
        // Positions count up from 0 in sequence 0, and the logits flag is set on the final token
        // alone: with 5 tokens, i = 4 is the one with i + 1 == 5.
        batch.add_token(prompt[i], (tarn_pos) i, 0, i + 1 == prompt.size());
    }
    // The whole prompt goes in as one sub-batch, so it has to fit the 1024 tokens set above for
    // the context and both batch sizes.
    const bool ok = tarn_process(lctx, 1, batch.get_sub_batch(0, (int32_t) prompt.size())) == 0;
    EXPECT_TRUE(ok);
    const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(model));
    const float * logits = ok ? tarn_get_logits_ith(lctx, -1) : nullptr;
    // The logits are copied into a vector before the context is freed below. A failed decode
    // leaves the vector empty.
    std::vector<float> out = logits ? std::vector<float>(logits, logits + n_vocab) : std::vector<float>();
    tarn_free(lctx);
    return out;
}

// Per question, the probabilities of a direct decode: the softmax (double) of each variant's label
// logits, the reversed variant folded back, averaged.
std::vector<std::vector<double>> reference_probabilities(server_context & ctx, const common_json & body) {
    const decision_model_config & c = ctx.decision_config;
    // The same parser and tokenizer as the engine's build the reference prompts, so the comparison
    // covers batching, slots and scoring, not prompt building.
    const std::vector<decision_question> qs = decision_parse_request(c, body, false);
    const common_json state = body.at("state");
    std::vector<std::vector<double>> out;
    for (const auto & q : qs) {
        const int32_t n_var = decision_variant_count(c, q);
        std::vector<double> p;
        for (int32_t v = 0; v < n_var; v++) {
            server_task t(SERVER_TASK_TYPE_DECISION);
            decision_tokenize_prompt(c, state, qs, q, v, {}, nullptr, nullptr, t);
            const std::vector<float> logits = reference_logits(ctx.model, server_tokens_get_text_tokens(t.tokens));
            const size_t n = t.decision.labels.size();
            // On the first variant this makes n zeros. On the second the size is already n, and
            // resize keeps the sums gathered so far.
            p.resize(n, 0.0);
            // Starting at minus infinity lets the first label set the maximum. Subtracting it
            // keeps each exponent at or below 0, so exp cannot overflow: logits 800 and 799 become
            // exp(0) and exp(-1).
            double m = -INFINITY;
            for (const int32_t l : t.decision.labels) {
                m = std::max(m, (double) logits[(size_t) l]);
            }
            double s = 0.0;
            for (const int32_t l : t.decision.labels) {
                s += std::exp((double) logits[(size_t) l] - m);
            }
            for (size_t i = 0; i < n; i++) {
                // Dividing by n_var here makes the sum over variants an average: 0.6 and 0.4 for
                // one option in two variants add 0.3 and 0.2, giving 0.5.
                const double e = std::exp((double) logits[(size_t) t.decision.labels[i]] - m) / s / n_var;
                // Variant 1 lists the options backwards, so with n = 3 its label 0 belongs to
                // option 2 and its label 2 to option 0.
                p[v == 0 ? i : n - 1 - i] += e;
            }
        }
        // Results follow the order of the parsed questions; the caller pairs them with the answers
        // by position.
        out.push_back(p);
    }
    return out;
}

// Mixes choices of three and two options with a score question, so variants that need folding and
// a question with a single variant are served together. Criteria appear both as null and as a
// text.
common_json request_body() {
    return common_json::parse(R"({
        "state": "the sky is grey and the wind rises",
        "questions": {
            "weather": {"type": "choice", "instructions": "what comes next",
                        "criteria": {"rain": null, "sun": "bright", "snow": null}},
            "mood": {"type": "choice", "instructions": "how does it feel",
                     "criteria": {"calm": null, "tense": null}},
            "level": {"type": "score", "instructions": "how dark", "criteria": ["light", "dim", "dark"]}
        }})");
}

}   // namespace

TEST(DecisionServed, ProbabilitiesAreTheSoftmaxOfADirectDecode) {
    for (const char * type : {"lev", "openjev"}) {
        const std::string path = decision_model_path(type);
        common_json first;
        // One slot has to come first: its answer is kept in first and the pass with two slots is
        // compared with it.
        for (const int32_t np : {1, 2}) {
            decision_served srv(path, np);
            ASSERT_TRUE(srv.ok()) << type;
            const common_json body = request_body();
            const test_client::reply r = test_client::request(srv.port(), "POST", "/v1/kairos", body.dump());
            ASSERT_EQ(r.status, 200) << type << ": " << r.body;
            const common_json a = common_json::parse(r.body);
            // The reference uses the model the server has loaded, but on contexts of its own, so
            // the slots' state has no part in it.
            const std::vector<std::vector<double>> ref = reference_probabilities(srv.ctx(), body);
            size_t qi = 0;
            for (const auto & q : a.at("answers").items()) {
                const common_json & probs = q.value().at("probabilities");
                // Fatal on purpose: the loop below indexes ref[qi][i] and relies on equal sizes.
                ASSERT_EQ(probs.size(), ref[qi].size()) << type << " " << q.key();
                size_t i = 0;
                for (const auto & kv : probs.items()) {
                    EXPECT_NEAR(kv.value().get<double>(), ref[qi][i], 1e-5)
                        << type << " np " << np << " " << q.key() << " " << kv.key();
                    i++;
                }
                qi++;
            }
            EXPECT_GT(a.at("usage").at("input_tokens").get<int64_t>(), 0);
            if (np == 1) {
                first = a;
                continue;
            }
            // two slots sharing a head answer as one slot alone
            for (const auto & q : a.at("answers").items()) {
                for (const auto & kv : q.value().at("probabilities").items()) {
                    EXPECT_NEAR(kv.value().get<double>(),
                                first.at("answers").at(q.key()).at("probabilities").at(kv.key()).get<double>(), 1e-5)
                        << type << " " << q.key();
                }
            }
            // Token usage has to be the same whether or not the slots shared a head.
            EXPECT_EQ(a.at("usage"), first.at("usage")) << type;
        }
    }
}

// Tasks grouped under a shared prompt head answer as the same tasks posted one by one: the heads a
// group's leader decodes once and copies into its children give each child the probabilities and
// usage it has when it decodes its whole prompt itself, on every slot count that groups them.
TEST(DecisionServed, AnswersWithSharedHeadsEqualThoseWithout) {
    const struct {
        const char * what;
        const char * type;
        int32_t n_parallel;
    } rows[] = {
        {"lev, groups of four and two", "lev", 4},
        {"lev, groups of three", "lev", 3},
        {"openjev, groups of four", "openjev", 4},
    };
    // A reference to the services in use, so assigning share_prefixes below changes what the
    // running server calls.
    server_decision_services & svc = server_decision_services_current();
    // A copy of the real function, both for the wrapper to call and to put back afterwards.
    const auto share = svc.share_prefixes;
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        decision_served srv(decision_model_path(r.type), r.n_parallel);
        ASSERT_TRUE(srv.ok());
        const std::string body = request_body().dump();
        int32_t n_groups = 0;
        // The real grouping runs first because it is what marks the parents; counting before it
        // would find none. The lambda holds n_groups and share by reference, so it has to be
        // replaced before they go out of scope.
        svc.share_prefixes = [&](server_context & ctx, std::vector<server_task> & tasks, int32_t n_slots) {
            share(ctx, tasks, n_slots);
            for (const server_task & t : tasks) {
                n_groups += t.is_parent() ? 1 : 0;
            }
        };
        const test_client::reply shared = test_client::request(srv.port(), "POST", "/v1/kairos", body);
        // Doing nothing leaves the tasks ungrouped, so each decodes its whole prompt.
        svc.share_prefixes = [](server_context &, std::vector<server_task> &, int32_t) {};
        const test_client::reply alone = test_client::request(srv.port(), "POST", "/v1/kairos", body);
        // Restored before the fatal assertions, which return from the test at once and would
        // otherwise leave the empty function in place for later rows and tests.
        svc.share_prefixes = share;
        ASSERT_EQ(shared.status, 200) << shared.body;
        ASSERT_EQ(alone.status, 200) << alone.body;
        // Without this check the test would also pass if nothing had been grouped, as both
        // requests would then take the same path.
        EXPECT_GT(n_groups, 0) << "no tasks were grouped";
        const common_json a = common_json::parse(shared.body);
        const common_json b = common_json::parse(alone.body);
        ASSERT_EQ(a.at("answers").size(), b.at("answers").size());
        for (const auto & q : b.at("answers").items()) {
            const common_json & want = q.value().at("probabilities");
            const common_json & got = a.at("answers").at(q.key()).at("probabilities");
            // Equal sizes, together with the lookup of each wanted key below, mean that both
            // answers hold the same options.
            ASSERT_EQ(got.size(), want.size()) << q.key();
            for (const auto & kv : want.items()) {
                EXPECT_NEAR(got.at(kv.key()).get<double>(), kv.value().get<double>(), 1e-6)
                    << q.key() << " " << kv.key();
            }
        }
        EXPECT_EQ(a.at("usage"), b.at("usage"));
    }
}
