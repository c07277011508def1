// Grammar-constrained sampling per token against unconstrained sampling, on the same model, prompt
// and logits, at vocabularies of 32,000 and 152,000 tokens (byte tokens and generated pieces of
// varied lengths, so JSON text can be spelled in many ways). A token is common_sampler_sample
// followed by common_sampler_accept with the default chain and a fixed seed; the constrained
// sampler carries the grammar and generation prompt that a ChatML chat request gets.
// Decoding is left out: the logits are the rows of one batch decoded at start, taken in turn.
//
// Cells: "flat" (a response_format json_schema of an answer enum and a boolean: short replies,
// mostly structure), "nested" (an array of objects with a free string, an integer and an array of
// strings: long replies, mostly string content) and "tool" (one tool with tool_choice "required" on
// a Hermes-style ChatML template: the call's markers, name and arguments). A reply starts over when
// the sampler picks end of generation (the grammar is complete) or reaches MAX_REPLY tokens;
// starting over is not timed.
//
// Two kinds of logits. "random": the toy model's logits know nothing of the grammar, so its choice
// is rejected wherever few tokens fit (in the flat cell on nearly every token), and each rejected
// token pays for the mask and a second pass of the chain: the worst case. "biased": before each
// token (untimed) a grammar-valid token, drawn by an oracle sampler that follows the same reply
// under the same grammar text on a separate rule table, gets its logit raised above the row's
// highest, as a model that has learnt the format would; the unconstrained stream has an oracle of
// its own and raises its tokens alike.
//
// Goal: constrained <= 1.5x unconstrained per token for random logits and <= 1.1x for biased ones,
// at both vocabularies. BM_Ratio runs the two in alternating rounds of ROUND_TOKENS tokens over the
// same logits rows and reports the median ratio, its spread (lowest, highest, quartiles) and the
// absolute per-token times (us_con, us_unc).
//
// Instruction counts: `bench-grammar-sampling --instr <flat|nested|tool> <constrained|unconstrained> N
// [vocab [biased]]` runs N tokens with only the timed calls collected, for
// `valgrind --tool=callgrind --collect-atstart=no`.
#include "chat-family-templates.h"
#include "chat/chat-request.h"
#include "chat/chat-templates.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_ROWS = 64;   // logits rows decoded once and taken in turn
constexpr int32_t MAX_REPLY = 256;
constexpr int32_t ROUND_TOKENS = 256;
constexpr int32_t N_ROUNDS = 31;
constexpr float BIAS_MARGIN = 8.0f;   // above the row's highest logit: chosen nearly always

const char * FLAT_SCHEMA =
    R"({"type":"object","properties":{"answer":{"type":"string","enum":["yes","no"]},"confident":{"type":"boolean"}},)"
    R"("required":["answer","confident"],"additionalProperties":false})";

const char * NESTED_SCHEMA =
    R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"object","properties":)"
    R"({"name":{"type":"string"},"count":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["name","count","tags"],"additionalProperties":false}}},"required":["items"],)"
    R"("additionalProperties":false})";

const char * WEATHER_TOOL = R"([{"type": "function", "function": {"name": "get_weather",
    "description": "The weather in a city", "parameters": {"type": "object", "properties": {"city":
    {"type": "string"}, "days": {"type": "integer", "minimum": 1, "maximum": 9}},
    "required": ["city", "days"]}}}])";

enum class cell {
    FLAT,
    NESTED,
    TOOL
};

// Pieces a tokenizer trained on JSON would hold; "\xE2\x96\x81" is the SPM space.
const char * JSON_PIECES[] = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ":",
    ",",
    "\":",
    "\": \"",
    "\",",
    "\", \"",
    "{\"",
    "\"}",
    "\xE2\x96\x81\"",
    "\xE2\x96\x81{",
    "\xE2\x96\x81[",
    "answer",
    "\"answer\"",
    "confident",
    "yes",
    "no",
    "true",
    "false",
    "null",
    "items",
    "name",
    "count",
    "tags",
    "\xE2\x96\x81",
    "\xE2\x96\x81\xE2\x96\x81",
    "0",
    "1",
    "12",
    "42",
    "100",
    "-",
    "\":\xE2\x96\x81",
    ",\xE2\x96\x81",
    "}]",
    "}]}",
    "<tool_call>",
    "</tool_call>",
    "get_weather",
    "city",
    "days",
    "\"name\"",
    "\"arguments\"",
    "\": {\"",
    "\n",
};

// The vocabulary: specials, ChatML markers, bytes, JSON pieces, then distinct generated pieces of
// 1-10 characters, mostly letters, some digits, punctuation and spaces.
tarn_test::sampling_model_spec vocabulary_spec(int32_t n_vocab) {
    tarn_test::sampling_model_spec s;
    s.add("<unk>", tarn_test::SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", tarn_test::SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("</s>", tarn_test::SAMPLING_TOKEN_CONTROL);
    s.add("<|im_start|>", tarn_test::SAMPLING_TOKEN_CONTROL);
    s.eog_extra.push_back(s.add("<|im_end|>", tarn_test::SAMPLING_TOKEN_CONTROL));
    s.add_bytes();
    std::set<std::string> seen;
    for (const char * p : JSON_PIECES) {
        if (seen.insert(p).second) {
            s.add(p);
        }
    }
    const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
    const std::string other = "ETAOINSHRDLCUMWFGYPBVKJXQZ0123456789{}[]\":,.-_'!?()/";
    uint32_t x = 2463534242u;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while ((int32_t) s.tokens.size() < n_vocab) {
        const uint32_t len = 1 + next() % 10;
        std::string piece;
        if (next() % 3 == 0) {
            piece = "\xE2\x96\x81";   // a word start
        }
        for (uint32_t i = 0; i < len; i++) {
            const uint32_t r = next() % 100;
            if (r < 80) {
                piece += letters[next() % (letters.size() / (1 + next() % 3))];   // frequent letters favoured
            } else if (r < 97) {
                piece += other[next() % other.size()];
            } else {
                piece += "\xE2\x96\x81";
            }
        }
        if (seen.insert(piece).second) {
            s.add(piece);
        }
    }
    s.n_embd = 16;
    return s;
}

struct fixture {
    int32_t n_vocab;
    std::unique_ptr<tarn_test::sampling_model> model;
    tarn_test::toy_context_holder ctx;

    explicit fixture(int32_t n) : n_vocab(n) {
        model = std::make_unique<tarn_test::sampling_model>(vocabulary_spec(n));
        ctx = model->context(N_ROWS);
        std::vector<tarn_token> tokens;
        for (int32_t i = 0; i < N_ROWS; i++) {
            tokens.push_back(300 + 97 * i);
        }
        if (!ctx || tarn_test::sampling_decode(ctx.get(), tokens) != 0) {
            fprintf(stderr, "bench-grammar-sampling: the toy model did not decode\n");
            abort();
        }
    }
};

fixture & shared(int32_t n_vocab) {
    static std::map<int32_t, std::unique_ptr<fixture>> fixtures;
    std::unique_ptr<fixture> & f = fixtures[n_vocab];
    if (!f) {
        f = std::make_unique<fixture>(n_vocab);
    }
    return *f;
}

using sampler_ptr = std::unique_ptr<common_sampler, void (*)(common_sampler *)>;

const std::string & hermes_template() {
    static const std::string source = [] {
        for (const auto & t : chat_family_templates::family_templates()) {
            if (std::string(t.name) == "Hermes tool calls on ChatML") {
                return t.source;
            }
        }
        fprintf(stderr, "bench-grammar-sampling: no Hermes template\n");
        abort();
    }();
    return source;
}

// The sampling settings the server derives from the chat request; without the grammar when not
// constrained.
common_sampling_params request_params(const fixture & f, cell c, bool constrained) {
    common_sampling_params p;
    p.seed = 42;
    if (!constrained) {
        return p;
    }
    common_chat_templates_ptr tmpls =
        common_chat_templates_init(nullptr, c == cell::TOOL ? hermes_template() : "chatml");
    common_chat_inputs inputs;
    common_chat_message m;
    m.role = "user";
    m.content = c == cell::TOOL ? "What is the weather in Paris?" : "Is the sky blue? Reply in JSON.";
    inputs.messages.push_back(m);
    if (c == cell::TOOL) {
        inputs.tools = common_chat_tools_from_json(common_json::parse(WEATHER_TOOL));
        inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    } else {
        inputs.json_schema = c == cell::FLAT ? FLAT_SCHEMA : NESTED_SCHEMA;
    }
    const common_chat_msg_stream rec =
        common_chat_prepare_request(tmpls.get(), f.model->vocab(), inputs, common_chat_prepare_options{});
    rec.apply_to_sampling(p);
    if (p.grammar.text.empty()) {
        fprintf(stderr, "bench-grammar-sampling: the request got no grammar\n");
        abort();
    }
    return p;
}

// One generation stream: a pristine sampler to start replies from and the current one; with
// biased logits also an oracle that follows the reply under the grammar and picks the token to
// raise (its grammar text differs by a trailing line break, so it has rules and verdicts of its own
// and never judges a state for the timed sampler). Both streams have one, so that both are timed
// after the same untimed work has passed through the caches; the oracle follows what the
// constrained stream picked, and its own pick beside the unconstrained one.
struct stream {
    fixture & f;
    bool constrained;
    bool biased;
    sampler_ptr pristine{nullptr, &common_sampler_free};
    sampler_ptr cur{nullptr, &common_sampler_free};
    sampler_ptr oracle_pristine{nullptr, &common_sampler_free};
    sampler_ptr oracle{nullptr, &common_sampler_free};
    int32_t n_reply = 0;
    int64_t n_tokens = 0;

    stream(fixture & fx, cell c, bool constrained, bool biased) : f(fx), constrained(constrained), biased(biased) {
        common_sampling_params p = request_params(f, c, constrained);
        pristine.reset(common_sampler_init(f.model->get(), p));
        if (biased) {
            common_sampling_params o = request_params(f, c, true);
            o.grammar.text += "\n";
            oracle_pristine.reset(common_sampler_init(f.model->get(), o));
        }
        restart();
    }
    void restart() {
        cur.reset(common_sampler_clone(pristine.get()));
        if (oracle_pristine) {
            oracle.reset(common_sampler_clone(oracle_pristine.get()));
        }
        n_reply = 0;
    }
    // The token whose logit a biased row raises.
    tarn_token favoured(int32_t row) { return common_sampler_sample(oracle.get(), f.ctx.get(), row, true); }
};

// The timed work of one token.
__attribute__((noinline)) tarn_token step(common_sampler * s, tarn_context * ctx, int32_t row) {
    const tarn_token id = common_sampler_sample(s, ctx, row, false);
    common_sampler_accept(s, id, true);
    return id;
}

// Runs n tokens of the stream from row `row0` on; returns the nanoseconds spent in step().
int64_t run_tokens(stream & st, int64_t row0, int32_t n, bool count_instructions = false) {
    const tarn_vocab * vocab = st.f.model->vocab();
    int64_t ns = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t row = (int32_t) ((row0 + i) % N_ROWS);
        float * logits = tarn_get_logits_ith(st.f.ctx.get(), row);
        tarn_token raised = -1;
        float kept = 0.0f;
        if (st.biased) {
            raised = st.favoured(row);
            kept = logits[raised];
            logits[raised] = *std::max_element(logits, logits + st.f.n_vocab) + BIAS_MARGIN;
        }
        if (count_instructions) {
            CALLGRIND_TOGGLE_COLLECT;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const tarn_token id = step(st.cur.get(), st.f.ctx.get(), row);
        const auto t1 = std::chrono::steady_clock::now();
        if (count_instructions) {
            CALLGRIND_TOGGLE_COLLECT;
        }
        if (raised >= 0) {
            logits[raised] = kept;
        }
        if (st.oracle) {
            common_sampler_accept(st.oracle.get(), st.constrained ? id : raised, true);
        }
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        st.n_tokens++;
        if (tarn_vocab_is_eog(vocab, id) || ++st.n_reply >= MAX_REPLY) {
            st.restart();
        }
    }
    return ns;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * (double) (v.size() - 1);
    const size_t lo = (size_t) pos;
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - (double) lo);
}

// Alternating rounds: constrained then unconstrained over the same rows, ratio of their times.
void run_ratio(benchmark::State & state, cell c, int32_t n_vocab, bool biased) {
    fixture & f = shared(n_vocab);
    stream con(f, c, true, biased);
    stream unc(f, c, false, biased);
    std::vector<double> ratios;
    double per_token_con = 0.0;
    double per_token_unc = 0.0;
    for (auto _ : state) {
        ratios.clear();
        int64_t sum_con = 0;
        int64_t sum_unc = 0;
        for (int32_t r = 0; r < N_ROUNDS; r++) {
            const int64_t row0 = (int64_t) r * ROUND_TOKENS;
            const int64_t tc = run_tokens(con, row0, ROUND_TOKENS);
            const int64_t tu = run_tokens(unc, row0, ROUND_TOKENS);
            ratios.push_back((double) tc / (double) tu);
            sum_con += tc;
            sum_unc += tu;
        }
        per_token_con = (double) sum_con / (N_ROUNDS * ROUND_TOKENS) * 1e-3;
        per_token_unc = (double) sum_unc / (N_ROUNDS * ROUND_TOKENS) * 1e-3;
    }
    state.counters["ratio_median"] = quantile(ratios, 0.5);
    state.counters["ratio_min"] = quantile(ratios, 0.0);
    state.counters["ratio_q1"] = quantile(ratios, 0.25);
    state.counters["ratio_q3"] = quantile(ratios, 0.75);
    state.counters["ratio_max"] = quantile(ratios, 1.0);
    state.counters["rounds"] = (double) ratios.size();
    state.counters["us_con"] = per_token_con;
    state.counters["us_unc"] = per_token_unc;
}

void BM_Ratio(benchmark::State & state) {
    run_ratio(state, (cell) state.range(0), (int32_t) state.range(1), state.range(2) != 0);
}

}   // namespace

// cell (0 flat, 1 nested, 2 tool) x vocabulary x logits (0 random, 1 biased)
BENCHMARK(BM_Ratio)
    ->ArgNames({"cell", "vocab", "biased"})
    ->ArgsProduct({{0, 1, 2}, {32000, 152000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "--instr") == 0) {
        const cell c = std::strcmp(argv[2], "nested") == 0 ? cell::NESTED
                       : std::strcmp(argv[2], "tool") == 0 ? cell::TOOL
                                                           : cell::FLAT;
        fixture & f = shared(argc >= 6 ? std::atoi(argv[5]) : 32000);
        stream st(f, c, std::strcmp(argv[3], "constrained") == 0, argc == 7 && std::strcmp(argv[6], "biased") == 0);
        run_tokens(st, 0, std::atoi(argv[4]), true);
        printf("%s %s: %lld tokens\n", argv[2], argv[3], (long long) st.n_tokens);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
