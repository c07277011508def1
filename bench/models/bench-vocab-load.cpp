// Vocabulary loading and the special-token partition at scale:
// - the partition of 100 KB of text by 1,000 special tokens, against 1,000 memmem scans of it;
// - loading a 256k-token, 250k-merge byte-level BPE vocabulary from metadata, against a bare fill
//   of two hash maps with the same texts and pairs.
#include "tarn-log-capture.h"
#include "vocab-builder.h"
#include "vocab-files.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tarn_test;

namespace {

constexpr int N_SPECIAL = 1000;
constexpr size_t TEXT_SIZE = 100 * 1024;
// 262,144 tokens, which must stay at least 256 above N_MERGES, since big() takes one word past the
// byte symbols for each merge.
constexpr int N_TOKENS = 256 * 1024;
constexpr int N_MERGES = 250 * 1000;

std::string special_text(int i) { return "<|special_" + std::to_string(i) + "|>"; }

// Words and spaces without '<': no special text occurs, so every scan runs to the end.
const std::string & plain_text() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string t;
        while (t.size() < TEXT_SIZE) {
            // A word is one letter repeated 1 to 8 times, such as "ccc". All of it is ASCII, so
            // the resize below can cut anywhere.
            t += std::string(1 + rng() % 8, (char) ('a' + rng() % 26));
            t += ' ';
        }
        t.resize(TEXT_SIZE);
        return t;
    }();
    return text;
}

// A TEST vocabulary (its tokenizer is one hash pass) with 1,000 control tokens, ids 0..999.
std::unique_ptr<tarn_vocab> partition_vocab() {
    // The special tokens go in first to get the low ids, and each id is also entered in
    // cache_special_tokens by hand.
    vocab_builder b(TARN_VOCAB_TYPE_TEST);
    for (int i = 0; i < N_SPECIAL; i++) {
        const tarn_token id = b.add(special_text(i), TARN_TOKEN_ATTR_CONTROL);
        b.rec().cache_special_tokens.push_back(id);
    }
    b.add("x");
    return b.build();
}

void BM_PartitionSpecialTokens(benchmark::State & state) {
    // Vocabulary and text are made before the loop, so only the tokenize call is timed.
    const std::unique_ptr<tarn_vocab> vocab = partition_vocab();
    const std::string & text = plain_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vocab->tokenize(text, false, true));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
}

void BM_PartitionPeerMemmem(benchmark::State & state) {
    std::vector<std::string> specials;
    for (int i = 0; i < N_SPECIAL; i++) {
        specials.push_back(special_text(i));
    }
    const std::string & text = plain_text();
    for (auto _ : state) {
        for (const std::string & s : specials) {
            // memmem is an extension of the C library, not standard C++. Each call looks for one
            // special text over the full length.
            benchmark::DoNotOptimize(memmem(text.data(), text.size(), s.data(), s.size()));
        }
    }
    // Counts the text once per iteration although 1,000 scans read it, so the rate compares
    // directly with that of the partition.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
}

struct big_vocab {
    std::vector<std::string> tokens;
    // In rank order: pairs[i] is merge i of the metadata, and the peer benchmark takes its loop
    // count from here.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<uint8_t> bytes;   // the metadata file
};

// Byte symbols, then words of byte-level symbols; merges of two word parts each.
const big_vocab & big() {
    // Built once, on first use by either loading benchmark and before its timed loop. The fixed
    // seed repeats the same vocabulary.
    static const big_vocab v = [] {
        big_vocab out;
        out.tokens = byte_symbol_texts();
        std::mt19937 rng(11);
        const std::string space = unicode_byte_symbol(' ');
        while ((int) out.tokens.size() < N_TOKENS) {
            // About half the words start with the byte-level symbol for a space; 3 to 8 random
            // letters follow.
            std::string word = rng() % 2 ? space : "";
            for (int n = 3 + (int) (rng() % 6); n > 0; n--) {
                word += (char) ('a' + rng() % 26);
            }
            // The letters contain no digits, so the index at the end alone tells any two words
            // apart.
            word += std::to_string(out.tokens.size());   // unique
            out.tokens.push_back(word);
        }
        std::vector<std::string> merges;
        for (int i = 0; i < N_MERGES; i++) {
            const std::string & word = out.tokens[256 + (size_t) i];
            // The cut lies between 1 and size - 1, so neither part is empty: a word of 8 bytes is
            // cut after byte 1 to 7. As the words differ, no two pairs are equal either.
            const size_t cut = 1 + rng() % (word.size() - 1);
            out.pairs.emplace_back(word.substr(0, cut), word.substr(cut));
            merges.push_back(out.pairs.back().first + " " + out.pairs.back().second);
        }
        nabf_writer w = vocab_writer("gpt2", &out.tokens);
        w.add_arr("tokenizer.nabla.merges", merges);
        w.add_str("tokenizer.nabla.pre", "gpt-2");
        out.bytes = w.bytes();
        return out;
    }();
    return v;
}

void BM_LoadBigVocab(benchmark::State & state) {
    const big_vocab & v = big();
    // The metadata is opened once, outside the loop; reading the file image is not part of the
    // figure.
    metadata_loader m = open_metadata(v.bytes);
    tarn_log_capture quiet;
    for (auto _ : state) {
        // Every iteration loads into a new object, and its destruction at the end of the body is
        // timed too.
        tarn_vocab vocab;
        vocab.load(*m.ml, m.ml->kv);
        benchmark::DoNotOptimize(vocab.n_tokens());
    }
}

struct pair_hash {
    size_t operator()(const std::pair<std::string, std::string> & p) const {
        const size_t h = std::hash<std::string>()(p.first);
        // The standard library has no hash for pairs. Shifting the first hash into the mix makes
        // the order count; a plain XOR would give (a, b) and (b, a) the same value, and 0 for
        // equal halves.
        return h ^ (std::hash<std::string>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

void BM_LoadPeerTwoMaps(benchmark::State & state) {
    const big_vocab & v = big();
    metadata_loader m = open_metadata(v.bytes);
    const int64_t tokens_idx = nabf_find_key(m.meta.get(), "tokenizer.nabla.tokens");
    const int64_t merges_idx = nabf_find_key(m.meta.get(), "tokenizer.nabla.merges");
    for (auto _ : state) {
        std::unordered_map<std::string, int32_t> token_to_id;
        std::unordered_map<std::pair<std::string, std::string>, int32_t, pair_hash> ranks;
        // Reserving up front avoids rehashing while the maps fill, which keeps this a low bar to
        // measure the loader against.
        token_to_id.reserve(v.tokens.size());
        ranks.reserve(v.pairs.size());
        for (size_t i = 0; i < v.tokens.size(); i++) {
            token_to_id.emplace(nabf_get_arr_str(m.meta.get(), tokens_idx, i), (int32_t) i);
        }
        for (size_t i = 0; i < v.pairs.size(); i++) {
            const std::string merge = nabf_get_arr_str(m.meta.get(), merges_idx, i);
            // The first part is never empty, so the separator is at index 1 or later: "ab c12"
            // gives cut 2 and the parts "ab" and "c12".
            const size_t cut = merge.find(' ', 1);
            ranks.emplace(std::make_pair(merge.substr(0, cut), merge.substr(cut + 1)), (int32_t) i);
        }
        benchmark::DoNotOptimize(token_to_id.size() + ranks.size());
    }
}

}   // namespace

BENCHMARK(BM_PartitionSpecialTokens)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PartitionPeerMemmem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadBigVocab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPeerTwoMaps)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
