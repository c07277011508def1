// Grammar masking over a synthetic 128k-token vocabulary: one masking step (one generated token) of a
// JSON-object grammar inside a string, after a key and inside a number, against a baseline in the same
// run that only decodes the UTF-8 text of every candidate.
#include "sampler-test-util.h"
#include "sampling/tarn-grammar.h"
#include "vocab-stand-in.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int N_VOCAB = 128 * 1024;

const char * JSON_GRAMMAR = R"(root ::= object
value ::= object | array | string | number | ("true" | "false" | "null")
object ::= "{" ws ( string ws ":" ws value ( ws "," ws string ws ":" ws value )* )? ws "}"
array ::= "[" ws ( value ( ws "," ws value )* )? ws "]"
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}) )* "\""
number ::= "-"? ([0-9] | [1-9] [0-9]{0,15}) ("." [0-9]+)? ([eE] [-+]? [0-9]{1,15})?
ws ::= | " " | "\n" [ \t]{0,20}
)";

// Token texts shaped like a real vocabulary: words with or without a leading space, digits,
// punctuation runs, JSON fragments, multi-byte characters and a few bare UTF-8 bytes.
std::vector<std::string> synthetic_texts() {
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::vector<std::string> punct = {"{",   "}",   "[",   "]",   "\"", ":",  ",",   ".",
                                            "-",   "_",   "(",   ")",   "\\", "\n", "\t",  "  ",
                                            "\":", "\",", "{\"", "\"}", "},", "],", "://", "\\n"};
    const std::vector<std::string> multi = {"\xC3\xA9", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\xBC"};
    std::vector<std::string> texts;
    texts.reserve(N_VOCAB);
    texts.push_back("</s>");
    for (int i = 0; i < 256; i++) {
        texts.push_back(std::string(1, i == 0 ? ' ' : (char) i));   // single bytes, bare UTF-8 bytes included
    }
    while ((int) texts.size() < N_VOCAB) {
        std::string t;
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {   // word
                if (rng() % 2) {
                    t += ' ';
                }
                const int n = 2 + (int) (rng() % 8);
                for (int k = 0; k < n; k++) {
                    t += letters[rng() % letters.size()];
                }
                break;
            }
            case 3: {   // digits
                const int n = 1 + (int) (rng() % 4);
                for (int k = 0; k < n; k++) {
                    t += (char) ('0' + rng() % 10);
                }
                break;
            }
            case 4:   // punctuation
                t = punct[rng() % punct.size()] + punct[rng() % punct.size()];
                break;
            case 5: {   // word with punctuation
                const int n = 1 + (int) (rng() % 5);
                for (int k = 0; k < n; k++) {
                    t += letters[rng() % letters.size()];
                }
                t += punct[rng() % punct.size()];
                break;
            }
            case 6:   // multi-byte characters
                t = multi[rng() % multi.size()] + (rng() % 2 ? multi[rng() % multi.size()] : std::string());
                break;
            default: {   // a word cut inside a multi-byte character
                t = letters[rng() % letters.size()] + multi[rng() % multi.size()].substr(0, 1);
                break;
            }
        }
        texts.push_back(t);
    }
    return texts;
}

struct setup {
    std::unique_ptr<tarn_vocab> vocab;
    std::vector<std::string> texts;

    setup() {
        tarn_test::stand_in_vocab_spec spec;
        spec.texts = synthetic_texts();
        spec.eog = {0};
        texts = spec.texts;
        vocab = tarn_test::make_stand_in_vocab(spec);
    }
};

const setup & shared_setup() {
    static const setup s;
    return s;
}

// The grammar after the given prefix of generated text.
tarn_grammar * grammar_at(const char * prefix) {
    tarn_grammar * g =
        tarn_grammar_init(shared_setup().vocab.get(), JSON_GRAMMAR, "root", false, nullptr, 0, nullptr, 0);
    tarn_grammar_accept_token(*g, TARN_TOKEN_NULL, prefix);
    return g;
}

void mask_step(benchmark::State & state, const char * prefix) {
    tarn_grammar * g = grammar_at(prefix);
    std::vector<tarn_token_candidate> cands(N_VOCAB);
    size_t kept = 0;
    for (auto _ : state) {
        for (int i = 0; i < N_VOCAB; i++) {
            cands[i] = {i, 0.0f, 0.0f};
        }
        tarn_candidate_array arr = {cands.data(), cands.size(), -1, false};
        tarn_grammar_apply(g, &arr);
        benchmark::DoNotOptimize(cands.data());
    }
    for (const auto & c : cands) {
        kept += c.logit == 0.0f;
    }
    state.counters["kept"] = (double) kept;
    tarn_grammar_free(g);
}

// Baseline: reset the candidates and decode every candidate's text into one reused buffer (a plain
// UTF-8 decoder, the least any masking has to do), nothing else.
void decode_only(benchmark::State & state) {
    const tarn_vocab * vocab = shared_setup().vocab.get();
    std::vector<tarn_token_candidate> cands(N_VOCAB);
    std::vector<uint32_t> cps;
    cps.reserve((size_t) N_VOCAB * 8);
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    for (auto _ : state) {
        for (int i = 0; i < N_VOCAB; i++) {
            cands[i] = {i, 0.0f, 0.0f};
        }
        cps.clear();
        for (int i = 0; i < N_VOCAB; i++) {
            const std::string & text = tarn_vocab_get_token_text_ref(vocab, cands[i].id);
            const char * pos = text.c_str();
            while (*pos != 0) {
                const uint8_t first = (uint8_t) *pos++;
                int n_remain = lookup[first >> 4] - 1;
                if (n_remain < 0) {
                    break;
                }
                uint32_t value = first & ((1u << (7 - n_remain)) - 1);
                for (; *pos != 0 && n_remain > 0; --n_remain) {
                    value = (value << 6) + ((uint8_t) *pos++ & 0x3F);
                }
                cps.push_back(value);
            }
            cps.push_back(0);
        }
        benchmark::DoNotOptimize(cps.data());
    }
}

void BM_decode_baseline(benchmark::State & state) { decode_only(state); }
void BM_mask_in_string(benchmark::State & state) { mask_step(state, "{\"ke"); }
void BM_mask_after_key(benchmark::State & state) { mask_step(state, "{\"key\""); }
void BM_mask_in_number(benchmark::State & state) { mask_step(state, "{\"key\": 12"); }

BENCHMARK(BM_decode_baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mask_in_string)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mask_after_key)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mask_in_number)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
