// Grammar-constrained sampling per token against unconstrained sampling, on the same model, prompt
// and logits, at a vocabulary of 32,000 tokens (byte tokens and generated pieces of varied lengths,
// so JSON text can be spelled in many ways). A token is common_sampler_sample followed by
// common_sampler_accept with the default chain and a fixed seed; the constrained sampler carries the
// grammar and generation prompt that a ChatML chat request with response_format json_schema gets.
// Decoding is left out: the logits are the rows of one batch decoded at start, taken in turn.
//
// Cells: "flat" (an answer enum and a boolean: short replies, mostly structure) and "nested" (an
// array of objects with a free string, an integer and an array of strings: long replies, mostly
// string content). The toy model's logits know nothing of JSON, so its choice is rejected wherever
// few tokens fit: in the flat cell on every token. A reply starts over when the sampler picks end
// of generation (the grammar is complete) or reaches MAX_REPLY tokens; starting over is not timed.
//
// Goal: constrained <= 1.5x unconstrained per token. BM_Ratio runs the two in alternating rounds of
// ROUND_TOKENS tokens over the same logits rows and reports the median ratio, its spread (lowest,
// highest, quartiles). A token whose unconstrained choice the grammar rejects pays for masking the
// whole vocabulary and a second chain pass; callgrind's call count of that pass tells how many did.
//
// Instruction counts: `bench-grammar-sampling --instr <flat|nested> <constrained|unconstrained> N`
// runs N tokens with only the timed calls collected, for
// `valgrind --tool=callgrind --collect-atstart=no`.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_VOCAB = 32000;
constexpr int32_t N_ROWS = 64;   // logits rows decoded once and taken in turn
constexpr int32_t MAX_REPLY = 256;
constexpr int32_t ROUND_TOKENS = 256;
constexpr int32_t N_ROUNDS = 31;

const char * FLAT_SCHEMA =
    R"({"type":"object","properties":{"answer":{"type":"string","enum":["yes","no"]},"confident":{"type":"boolean"}},)"
    R"("required":["answer","confident"],"additionalProperties":false})";

const char * NESTED_SCHEMA =
    R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"object","properties":)"
    R"({"name":{"type":"string"},"count":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}}},)"
    R"("required":["name","count","tags"],"additionalProperties":false}}},"required":["items"],)"
    R"("additionalProperties":false})";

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
};

// The vocabulary: specials, ChatML markers, bytes, JSON pieces, then distinct generated pieces of
// 1-10 characters, mostly letters, some digits, punctuation and spaces.
tarn_test::sampling_model_spec vocabulary_spec() {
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
    while ((int32_t) s.tokens.size() < N_VOCAB) {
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
    std::unique_ptr<tarn_test::sampling_model> model;
    tarn_test::toy_context_holder ctx;

    fixture() {
        model = std::make_unique<tarn_test::sampling_model>(vocabulary_spec());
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

fixture & shared() {
    static fixture f;
    return f;
}

using sampler_ptr = std::unique_ptr<common_sampler, void (*)(common_sampler *)>;

// The sampling settings the server derives from the chat request; without the schema when not
// constrained.
common_sampling_params request_params(const char * schema, bool constrained) {
    common_sampling_params p;
    p.seed = 42;
    if (!constrained) {
        return p;
    }
    static common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, "chatml");
    common_chat_inputs inputs;
    common_chat_message m;
    m.role = "user";
    m.content = "Is the sky blue? Reply in JSON.";
    inputs.messages.push_back(m);
    inputs.json_schema = schema;
    const common_chat_msg_stream rec =
        common_chat_prepare_request(tmpls.get(), shared().model->vocab(), inputs, common_chat_prepare_options{});
    rec.apply_to_sampling(p);
    if (p.grammar.text.empty()) {
        fprintf(stderr, "bench-grammar-sampling: the request got no grammar\n");
        abort();
    }
    return p;
}

// One generation stream: a pristine sampler to start replies from and the current one.
struct stream {
    sampler_ptr pristine{nullptr, &common_sampler_free};
    sampler_ptr cur{nullptr, &common_sampler_free};
    int32_t n_reply = 0;
    int64_t n_tokens = 0;

    stream(const char * schema, bool constrained) {
        common_sampling_params p = request_params(schema, constrained);
        pristine.reset(common_sampler_init(shared().model->get(), p));
        restart();
    }
    void restart() {
        cur.reset(common_sampler_clone(pristine.get()));
        n_reply = 0;
    }
};

// The timed work of one token.
__attribute__((noinline)) tarn_token step(common_sampler * s, tarn_context * ctx, int32_t row) {
    const tarn_token id = common_sampler_sample(s, ctx, row, false);
    common_sampler_accept(s, id, true);
    return id;
}

// Runs n tokens of the stream from row `row0` on; returns the nanoseconds spent in step().
int64_t run_tokens(stream & st, int64_t row0, int32_t n, bool count_instructions = false) {
    fixture & f = shared();
    const tarn_vocab * vocab = f.model->vocab();
    int64_t ns = 0;
    for (int32_t i = 0; i < n; i++) {
        const int32_t row = (int32_t) ((row0 + i) % N_ROWS);
        if (count_instructions) {
            CALLGRIND_TOGGLE_COLLECT;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const tarn_token id = step(st.cur.get(), f.ctx.get(), row);
        const auto t1 = std::chrono::steady_clock::now();
        if (count_instructions) {
            CALLGRIND_TOGGLE_COLLECT;
        }
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
        st.n_tokens++;
        if (tarn_vocab_is_eog(vocab, id) || ++st.n_reply >= MAX_REPLY) {
            st.restart();
        }
    }
    return ns;
}

void run_single(benchmark::State & state, const char * schema, bool constrained) {
    stream st(schema, constrained);
    int64_t row = 0;
    for (auto _ : state) {
        const int64_t ns = run_tokens(st, row++, 1);
        state.SetIterationTime((double) ns * 1e-9);
    }
    state.counters["tokens/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * (double) (v.size() - 1);
    const size_t lo = (size_t) pos;
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - (double) lo);
}

// Alternating rounds: constrained then unconstrained over the same rows, ratio of their times.
void run_ratio(benchmark::State & state, const char * schema) {
    stream con(schema, true);
    stream unc(schema, false);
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

void BM_Unconstrained_Flat(benchmark::State & state) { run_single(state, FLAT_SCHEMA, false); }
void BM_Constrained_Flat(benchmark::State & state) { run_single(state, FLAT_SCHEMA, true); }
void BM_Unconstrained_Nested(benchmark::State & state) { run_single(state, NESTED_SCHEMA, false); }
void BM_Constrained_Nested(benchmark::State & state) { run_single(state, NESTED_SCHEMA, true); }
void BM_Ratio_Flat(benchmark::State & state) { run_ratio(state, FLAT_SCHEMA); }
void BM_Ratio_Nested(benchmark::State & state) { run_ratio(state, NESTED_SCHEMA); }

}   // namespace

BENCHMARK(BM_Unconstrained_Flat)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Constrained_Flat)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unconstrained_Nested)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Constrained_Nested)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio_Flat)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_Nested)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--instr") == 0) {
        const char * schema = std::strcmp(argv[2], "nested") == 0 ? NESTED_SCHEMA : FLAT_SCHEMA;
        stream st(schema, std::strcmp(argv[3], "constrained") == 0);
        run_tokens(st, 0, std::atoi(argv[4]), true);
        printf("%s %s: %lld tokens\n", argv[2], argv[3], (long long) st.n_tokens);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
