// One sample of a generation's sampler at a vocabulary of 152,000 tokens, against copying the
// candidate records (V x 12 bytes) in the same run: the default chain alone, the default chain
// with a JSON grammar that only checks the chosen token (the check passes), and the same grammar
// applied to every candidate before the chain; and greedy draws (temperature 0), one straight from
// the logits row and one through the candidate records (an active repeat penalty must see them).
//
// The default chain starts with top-k 40, which takes its candidates straight from the logits row;
// the same chain made to copy the whole row first runs beside it as the figure it replaces.
//
// Goals: default chain <= 40 us per token and <= 10x the copy; check-first grammar <= 1.3x the
// bare chain. The greedy
// draw through the candidates writes the same records as the copy and reads them once more: its
// figure is read against the copy's; the draw from the logits row reads the row once, and is read
// against that one.
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_VOCAB = 152000;

const char * JSON_GRAMMAR = R"(root ::= value
value ::= object | array | string | number | ("true" | "false" | "null")
object ::= "{" ws ( string ws ":" ws value ( ws "," ws string ws ":" ws value )* )? ws "}"
array ::= "[" ws ( value ( ws "," ws value )* )? ws "]"
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}) )* "\""
number ::= "-"? ([0-9] | [1-9] [0-9]{0,15}) ("." [0-9]+)? ([eE] [-+]? [0-9]{1,15})?
ws ::= | " " | "\n" [ \t]{0,20}
)";

// A model whose every token opens a JSON string, so the grammar accepts whatever the chain picks.
struct fixture {
    std::unique_ptr<tarn_test::sampling_model> model;
    tarn_test::toy_context_holder ctx;

    fixture() {
        tarn_test::sampling_model_spec s;
        s.add("<unk>", tarn_test::SAMPLING_TOKEN_UNKNOWN);
        s.add("<s>", tarn_test::SAMPLING_TOKEN_CONTROL);
        s.eos = s.add("</s>", tarn_test::SAMPLING_TOKEN_CONTROL);
        for (int32_t i = (int32_t) s.tokens.size(); i < N_VOCAB; ++i) {
            s.add("\"w" + std::to_string(i));
        }
        s.n_embd = 16;
        model = std::make_unique<tarn_test::sampling_model>(s);
        ctx = model->context(8);
        if (!ctx || tarn_test::sampling_decode(ctx.get(), {5}) != 0) {
            abort();
        }
    }
};

fixture & shared() {
    static fixture f;
    return f;
}

void BM_CopyCandidates(benchmark::State & state) {
    fixture & f = shared();
    const float * logits = tarn_get_logits_ith(f.ctx.get(), 0);
    std::vector<tarn_token_candidate> cands(N_VOCAB);
    for (auto _ : state) {
        for (int32_t i = 0; i < N_VOCAB; ++i) {
            cands[(size_t) i] = {i, logits[i], 0.0f};
        }
        benchmark::DoNotOptimize(cands.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * N_VOCAB * (int64_t) sizeof(tarn_token_candidate));
}

void run_sample(benchmark::State & state, const char * grammar, bool grammar_first, float temp = 0.8f,
                float penalty_repeat = 1.0f, bool whole_row = false) {
    fixture & f = shared();
    common_sampling_params p;
    p.seed = 42;
    p.temp = temp;
    p.penalty_repeat = penalty_repeat;
    if (grammar != nullptr) {
        p.grammar.text = grammar;
    }
    std::unique_ptr<common_sampler, void (*)(common_sampler *)> s(common_sampler_init(f.model->get(), p),
                                                                  &common_sampler_free);
    if (whole_row) {
        s->top_k_member = -1;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(common_sampler_sample(s.get(), f.ctx.get(), 0, grammar_first));
    }
}

void BM_SampleDefaultChain(benchmark::State & state) { run_sample(state, nullptr, false); }
void BM_SampleDefaultChainWholeRow(benchmark::State & state) { run_sample(state, nullptr, false, 0.8f, 1.0f, true); }
void BM_SampleJsonGrammarCheck(benchmark::State & state) { run_sample(state, JSON_GRAMMAR, false); }
void BM_SampleJsonGrammarFirst(benchmark::State & state) { run_sample(state, JSON_GRAMMAR, true); }
// temperature 0: the highest logit of the logits row, nothing copied or sorted
void BM_SampleGreedy(benchmark::State & state) { run_sample(state, nullptr, false, 0.0f); }
// temperature 0 behind a repeat penalty: the candidates are filled and their highest logit taken
void BM_SampleGreedyThroughCandidates(benchmark::State & state) { run_sample(state, nullptr, false, 0.0f, 1.1f); }

}   // namespace

BENCHMARK(BM_CopyCandidates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleDefaultChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleDefaultChainWholeRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleJsonGrammarCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleJsonGrammarFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleGreedy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleGreedyThroughCandidates)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
