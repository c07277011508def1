// Many threads tokenizing with one vocabulary of every type get the output of one thread. Built
// also in the ThreadSanitizer build (scripts/test.sh --tsan) to show that the tokenizers only read shared state.
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

using tokenize_fn = std::function<std::vector<tarn_token>(const std::string &)>;

// Eight threads run the same list of runners over the same texts, sharing the vocabularies and
// tokenizers by reference. The session runners make a fresh session and output vector in each
// call, so only the vocabulary and its tokenizer are shared. Everything shared is set up before
// the first thread starts, each thread writes to its own result slot, and the slots are read after
// the joins. The main thread then repeats the work alone and compares.
const std::string CORPUS = "The quick brown fox jumps over the lazy dog. int main() { return 0; }\n\n    x += 1;\n"
                           "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 hello world ACGTACGTAC";

// The returned function keeps a reference to `v`, so the vocabulary must outlive it. The session
// type is a parameter because the DNA session takes the same `llm_tokenizer_bpe` as the plain one.
template <typename Session> tokenize_fn bpe_runner(const tarn_vocab & v) {
    return [&v](const std::string & text) {
        Session s(v, static_cast<const llm_tokenizer_bpe &>(*v.pimpl->tokenizer));
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out;
    };
}

TEST(TokenizerThreads, EightThreadsGiveTheOneThreadOutput) {
    const auto bpe = make_byte_level_bpe(CORPUS, TARN_VOCAB_PRE_TYPE_GPT_2, 40);
    const auto bpe_regex = make_byte_level_bpe(CORPUS, TARN_VOCAB_PRE_TYPE_TEKKEN, 40);
    const auto dna = make_dna_vocab({"ACGTAC", "GTACAA"}, false);
    // Changes to a vocabulary belong here, before the threads start; a write during the run would
    // race with the readers.
    dna->pimpl->dna_auto_tags = true;
    const auto spm = make_spm_vocab(CORPUS, 40);
    const auto wpm = make_wpm_vocab();

    vocab_builder ub(TARN_VOCAB_TYPE_UGM);
    ub.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
    for (const char * t : {"a", "b", "the", "qu", "ick", "o", "e", " ", "\xE4\xB8\xAD"}) {
        // The score is minus the byte length, so "the" gets -3.
        ub.add(t, TARN_TOKEN_ATTR_NORMAL, -(float) strlen(t));
    }
    // The rule turns T into t, so the "The" that opens the corpus can match the piece "the" and
    // the threads also go through the character map.
    ub.rec().precompiled_charsmap = one_rule_charsmap('T', "t");
    const auto ugm = ub.build();
    ugm->pimpl->tokenizer.reset(new llm_tokenizer_ugm(*ugm, ugm->pimpl->precompiled_charsmap));

    vocab_builder rb(TARN_VOCAB_TYPE_RWKV);
    // Texts are in escaped form: "\\n" is the line feed and "\\xe4" a single byte, which is also
    // the first byte of the corpus character U+4E2D.
    for (const char * t : {"<unk>", "a", "ab", "the", "\\n", " ", "qu", "\\xe4"}) {
        rb.add(t);
    }
    const auto rwkv = rb.build();
    rwkv->pimpl->tokenizer.reset(new llm_tokenizer_rwkv(*rwkv));

    const auto plamo_vocab = make_plamo_vocab({{"the", -1}, {"qu", -2}, {"ick", -1.5f}, {"o", -3}, {" ", -1}}, true);
    const llm_tokenizer_plamo2 plamo(*plamo_vocab, true);

    const std::vector<tokenize_fn> runners = {
        bpe_runner<llm_tokenizer_bpe_session>(*bpe),
        bpe_runner<llm_tokenizer_bpe_session>(*bpe_regex),
        bpe_runner<llm_tokenizer_hybriddna_session>(*dna),
        [&](const std::string & text) {
            std::string escaped;
            for (char c : text) {
                escaped += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
            }
            llm_tokenizer_spm_session s(*spm);
            std::vector<tarn_token> out;
            // Empty text gives an empty result without entering the SPM session.
            if (!escaped.empty()) {
                s.tokenize(escaped, out);
            }
            return out;
        },
        [&](const std::string & text) {
            llm_tokenizer_wpm_session s(*wpm);
            std::vector<tarn_token> out;
            s.tokenize(text, out);
            return out;
        },
        [&](const std::string & text) {
            llm_tokenizer_ugm_session s(*ugm, static_cast<const llm_tokenizer_ugm &>(*ugm->pimpl->tokenizer));
            std::vector<tarn_token> out;
            s.tokenize(text, out);
            return out;
        },
        [&](const std::string & text) {
            llm_tokenizer_rwkv_session s(*rwkv, static_cast<const llm_tokenizer_rwkv &>(*rwkv->pimpl->tokenizer));
            std::vector<tarn_token> out;
            s.tokenize(text, out);
            return out;
        },
        [&](const std::string & text) { return plamo.encode_text(text); },
    };

    std::mt19937 rng(5);
    std::vector<std::string> texts = {CORPUS};
    for (int i = 0; i < 24; i++) {
        texts.push_back(random_utf8(rng, 60, {0x2581}));
    }

    const int n_threads = 8;
    // The outer vector gets its full size now and is not resized later, so each thread can append
    // to its own element without a lock.
    std::vector<std::vector<std::vector<tarn_token>>> results(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; t++) {
        // `t` is captured by value because the loop changes it while threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // end.
        threads.emplace_back([&, t] {
            for (const std::string & text : texts) {
                for (const tokenize_fn & run : runners) {
                    // With 25 texts and 8 runners each thread stores 200 results, in text order
                    // and then runner order.
                    results[t].push_back(run(text));
                }
            }
        });
    }
    for (std::thread & th : threads) {
        // Joining also makes each thread's writes visible here, so `results` can be read without
        // further synchronization.
        th.join();
    }

    // This is computed after the threads, so they are the first to tokenize with these objects; a
    // table filled on first use would be filled by several threads at once. The loops must nest as
    // in the threads, since results are compared by position.
    std::vector<std::vector<tarn_token>> reference;
    for (const std::string & text : texts) {
        for (const tokenize_fn & run : runners) {
            reference.push_back(run(text));
        }
    }
    for (int t = 0; t < n_threads; t++) {
        EXPECT_EQ(results[t], reference) << "thread " << t;
    }
}

}   // namespace
