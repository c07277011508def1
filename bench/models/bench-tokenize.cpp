// Tokenizer throughput over 1 MB of mixed text (prose, code, CJK, emoji, long white space): MB/s
// and tokens/s per vocabulary type on 1 and 16 threads (the text cut into one chunk per thread),
// the BPE kinds whose expressions run on the regular-expression engine apart, and the E2 split
// against a bare decode-plus-property-lookup pass over the same text.
#include "text-replace.h"
#include "tokenizer-fixtures.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// Stands in for a space inside vocabulary pieces. It is three bytes long, so text that has been
// through escape_spaces is longer than its source.
const std::string MARK = "\xE2\x96\x81";

// Builds the text by appending random snippets until `size` bytes are reached, then trims the end
// to a whole character. The seed fixes the result for a given standard library;
// uniform_int_distribution may draw differently in another one, so figures taken with different
// libraries may not cover the same text.
std::string mixed_text(size_t size, uint32_t seed) {
    // The German line is split into two literals because a hex escape takes in all the hex digits
    // after it: the "be" of "ber" would otherwise be read as part of the escape.
    static const char * const prose[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "In the beginning, the model read every word twice before it answered. ",
        "She said: \"It's 3.14 o'clock, isn't it?\" and laughed. ",
        "Tokenizers turn text into numbers; detokenizers turn them back. ",
        "Der schnelle braune Fuchs springt \xC3\xBC"
        "ber den faulen Hund. ",
        "Le caf\xC3\xA9 co\xC3\xBBte 2,50 \xE2\x82\xAC ce matin-l\xC3\xA0. ",
        "Prices rose 12% in 2023, then fell by 7.5% in Q1 2024. ",
    };
    static const char * const code[] = {
        "int main(int argc, char ** argv) {\n    return argc > 1 ? 0 : 1;\n}\n",
        "for (size_t i = 0; i < n; i++) {\n\tsum += values[i] * weights[i];\n}\n",
        "def tokenize(text):\n    return [vocab[w] for w in text.split()]\n",
        "SELECT id, name FROM users WHERE age >= 18 ORDER BY name;\n",
    };
    static const char * const cjk[] = {
        "\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD\xE3\x80\x82",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7"
        "\xE3\x81\x99\xE3\x80\x82",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x9E\xA5\xEC\x9E\x85\xEB\x8B\x88\xEB\x8B\xA4. ",
    };
    static const char * const emoji[] = {
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x82 ",
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ",
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ",
        "\xF0\x9F\x8C\x8D\xF0\x9F\x9A\x80\xE2\x9C\xA8 ",
    };
    std::mt19937 rng(seed);
    std::string out;
    // The loop can overshoot `size` by almost one snippet; the longest, a white space run, is 200
    // bytes, so the spare 1024 avoids a reallocation.
    out.reserve(size + 1024);
    while (out.size() < size) {
        // Out of ten draws, on average five append prose, two code, and one each CJK, emoji and
        // white space. The shares are of snippets, not of bytes, as the snippets differ in length.
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        if (kind < 5) {
            out += prose[rng() % (sizeof(prose) / sizeof(prose[0]))];
        } else if (kind < 7) {
            out += code[rng() % (sizeof(code) / sizeof(code[0]))];
        } else if (kind < 8) {
            out += cjk[rng() % (sizeof(cjk) / sizeof(cjk[0]))];
        } else if (kind < 9) {
            out += emoji[rng() % (sizeof(emoji) / sizeof(emoji[0]))];
        } else {
            // One run of 16 to 200 white space characters. Index 0 to 7 of ten gives a space, 8
            // and 9 a tab or a newline with equal chance, so about 80% of a run is spaces.
            const int n = std::uniform_int_distribution<int>(16, 200)(rng);
            for (int i = 0; i < n; i++) {
                out += " \t\n"[std::uniform_int_distribution<int>(0, 9)(rng) < 8 ? 0 : 1 + (int) (rng() % 2)];
            }
        }
    }
    // This cut may fall in the middle of a multi-byte character, which the next steps clear away.
    out.resize(size);
    // do not end inside a character
    while (!out.empty() && ((uint8_t) out.back() & 0xC0) == 0x80) {
        out.pop_back();
    }
    // With the continuation bytes gone, a lead byte at the end has nothing left to lead and goes
    // too. A complete last character is dropped the same way: for C3 A9 the loop removes A9 and
    // this removes C3. The text therefore ends up to four bytes short of `size`.
    if (!out.empty() && (uint8_t) out.back() >= 0xC0) {
        out.pop_back();
    }
    return out;
}

// The measured text, 1,048,576 bytes, made on the first call and shared by the benchmarks.
const std::string & bench_text() {
    static const std::string text = mixed_text(1 << 20, 42);
    return text;
}

// 65,536 bytes from another seed, used only to build the vocabularies. It draws on the same
// snippets as the measured text, so the learned pieces do occur there.
const std::string & training_text() {
    static const std::string text = mixed_text(64 << 10, 7);
    return text;
}

// The text cut into `n` chunks at line ends (or anywhere outside a character).
std::vector<std::string> chunks_of(const std::string & text, int n) {
    // The result has exactly `n` entries, which run_threads relies on when it indexes by thread,
    // and joined in order they give back the text. On a short text some entries may be empty.
    std::vector<std::string> out;
    size_t start = 0;
    for (int i = 1; i <= n; i++) {
        // The even cut: 1,048,000 bytes in 16 chunks put the first one at 65,500. The last chunk
        // takes everything that is left, so rounding loses no bytes.
        size_t end = i == n ? text.size() : text.size() * (size_t) i / (size_t) n;
        const size_t nl = text.find('\n', end);
        // A cut moves forward to just after the next newline only if that is less than 4096 bytes
        // away; otherwise one long line could make the chunks, and so the threads' work, very
        // uneven.
        if (i < n && nl != std::string::npos && nl - end < 4096) {
            end = nl + 1;
        }
        // Without a newline nearby the cut may sit inside a character; stepping over continuation
        // bytes leaves that character whole in the earlier chunk.
        while (end < text.size() && ((uint8_t) text[end] & 0xC0) == 0x80) {
            end++;
        }
        // Keeps the unsigned `end - start` below from wrapping around, should a cut ever lie
        // before the previous one.
        end = std::max(end, start);
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

// Each space grows from one byte to the three of MARK; tabs, newlines and other bytes pass through
// unchanged.
std::string escape_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (c == ' ') {
            out += MARK;
        } else {
            out += c;
        }
    }
    return out;
}

using tokenize_fn = std::function<size_t(const std::string &)>;

// Tokenizes one chunk per thread on `threads` threads; reports MB/s of the original text and tokens/s.
void run_threads(benchmark::State & state, const std::string & text, const tokenize_fn & fn) {
    const int threads = (int) state.range(0);
    const std::vector<std::string> chunks = chunks_of(text, threads);
    // One slot per chunk: each thread writes only its own element, so no lock is needed, and the
    // slots are read after the joins.
    std::vector<size_t> counts(chunks.size());
    size_t tokens = 0;
    for (auto _ : state) {
        // Threads are started anew in every iteration, so the cost of creating and joining them is
        // part of the measured time.
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; t++) {
            pool.emplace_back([&, t] { counts[t] = fn(chunks[t]); });
        }
        // The calling thread takes chunk 0, so `threads` counts it as well and a run with 1 starts
        // no other thread.
        counts[0] = fn(chunks[0]);
        for (std::thread & th : pool) {
            th.join();
        }
        for (size_t c : counts) {
            tokens += c;
        }
    }
    // Counts the unescaped text rather than `text`, because the SPM run passes in a longer,
    // escaped copy; this keeps MB/s comparable between vocabulary types.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bench_text().size());
    // The total covers all iterations, and kIsRate divides it by the elapsed time.
    state.counters["tokens/s"] = benchmark::Counter((double) tokens, benchmark::Counter::kIsRate);
}

// ---- vocabularies, built once ----

struct bench_vocabs {
    // Members are destroyed in reverse order, so `plamo`, declared below, goes before the
    // vocabulary it was built from.
    std::unique_ptr<tarn_vocab> bpe_e2, bpe_e17, bpe_e25, spm, wpm, ugm, rwkv, plamo_vocab;
    std::unique_ptr<llm_tokenizer_plamo2> plamo;

    bench_vocabs() {
        const std::string & sample = training_text();
        // The three BPE vocabularies share sample and size argument and differ only in the
        // pre-tokenizer type, so the gap between their figures comes from the split.
        bpe_e2 = make_byte_level_bpe(sample, TARN_VOCAB_PRE_TYPE_GPT_2, 800);
        bpe_e17 = make_byte_level_bpe(sample, TARN_VOCAB_PRE_TYPE_TEKKEN, 800);
        bpe_e25 = make_byte_level_bpe(sample, TARN_VOCAB_PRE_TYPE_GPT_4O, 800);
        spm = make_spm_vocab(sample, 800);

        // the SPM pieces (and scores) serve as pieces of the other types
        std::vector<std::pair<std::string, float>> pieces;
        for (uint32_t id = 0; id < spm->n_tokens(); id++) {
            const tarn_vocab::token_data & d = spm->get_token_data((tarn_token) id);
            if (d.attr & TARN_TOKEN_ATTR_NORMAL) {
                pieces.emplace_back(d.text, d.score);
            }
        }

        vocab_builder wb(TARN_VOCAB_TYPE_WPM);
        wb.rec().special_unk_id = wb.add("[UNK]", TARN_TOKEN_ATTR_UNKNOWN);
        for (const auto & p : pieces) {
            wb.add(p.first);
            // continuation form of a piece without the marker
            if (p.first.compare(0, MARK.size(), MARK) != 0) {
                // A piece "ing" is entered as "ing" and again with MARK in front; a piece that
                // already starts with MARK gets no second form.
                const std::string start = MARK + p.first;
                if (wb.rec().token_to_id.count(start) == 0) {
                    wb.add(start);
                }
            }
        }
        wpm = wb.build();
        // The tokenizer is constructed from the finished vocabulary, so it has to follow build().
        // The UGM and RWKV blocks keep the same order.
        wpm->pimpl->tokenizer.reset(new llm_tokenizer_wpm(*wpm));

        vocab_builder ub(TARN_VOCAB_TYPE_UGM);
        ub.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
        for (const auto & p : pieces) {
            // Unlike the WPM and RWKV entries, these carry the SPM scores along.
            ub.add(p.first, TARN_TOKEN_ATTR_NORMAL, p.second);
        }
        ub.rec().add_space_prefix = true;
        ugm = ub.build();
        ugm->pimpl->tokenizer.reset(new llm_tokenizer_ugm(*ugm, ugm->pimpl->precompiled_charsmap));

        vocab_builder rb(TARN_VOCAB_TYPE_RWKV);
        rb.add("<unk>");
        // One entry for each byte value, written as an escape of four characters (10 becomes
        // \x0a), so that any input byte has a token.
        for (int b = 0; b < 256; b++) {
            char text[8];
            snprintf(text, sizeof(text), "\\x%02x", b);
            rb.add(text);
        }
        for (const auto & p : pieces) {
            std::string text = p.first;
            // The benchmark feeds this vocabulary plain text, in which MARK does not occur, so the
            // pieces must hold real spaces. The plamo pieces below are changed for the same
            // reason.
            string_replace_each(text, MARK, " ");
            std::string escaped;
            for (char c : text) {
                // Going character by character in one pass keeps the backslashes added here from
                // being escaped again.
                escaped += c == '\\' ? std::string("\\\\") : (c == '\n' ? std::string("\\n") : std::string(1, c));
            }
            if (rb.rec().token_to_id.count(escaped) == 0) {
                rb.add(escaped);
            }
        }
        rwkv = rb.build();
        rwkv->pimpl->tokenizer.reset(new llm_tokenizer_rwkv(*rwkv));

        std::vector<std::pair<std::string, float>> plamo_pieces;
        for (const auto & p : pieces) {
            std::string text = p.first;
            string_replace_each(text, MARK, " ");
            plamo_pieces.emplace_back(text, p.second);
        }
        plamo_vocab = make_plamo_vocab(plamo_pieces, false);
        plamo.reset(new llm_tokenizer_plamo2(*plamo_vocab, false));
    }
};

// Built on the first call. The benchmarks call this before their timed loop, so construction is
// not measured.
const bench_vocabs & vocabs() {
    static const bench_vocabs v;
    return v;
}

// The returned function refers to `v` without owning it; the static in vocabs() keeps it alive.
// Each call makes its own session and output, so threads share only const data.
template <typename Session> tokenize_fn bpe_fn(const tarn_vocab & v) {
    return [&v](const std::string & text) {
        Session s(v, static_cast<const llm_tokenizer_bpe &>(*v.pimpl->tokenizer));
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out.size();
    };
}

void BM_bpe_e2(benchmark::State & state) {
    run_threads(state, bench_text(), bpe_fn<llm_tokenizer_bpe_session>(*vocabs().bpe_e2));
}

void BM_bpe_regex_e17(benchmark::State & state) {
    run_threads(state, bench_text(), bpe_fn<llm_tokenizer_bpe_session>(*vocabs().bpe_e17));
}

void BM_bpe_regex_e25(benchmark::State & state) {
    run_threads(state, bench_text(), bpe_fn<llm_tokenizer_bpe_session>(*vocabs().bpe_e25));
}

void BM_spm(benchmark::State & state) {
    // Escaped once, ahead of the timed loop, so the figure covers tokenizing alone.
    static const std::string escaped = escape_spaces(bench_text());
    const tarn_vocab & v = *vocabs().spm;
    run_threads(state, escaped, [&v](const std::string & text) {
        llm_tokenizer_spm_session s(v);
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out.size();
    });
}

void BM_wpm(benchmark::State & state) {
    const tarn_vocab & v = *vocabs().wpm;
    run_threads(state, bench_text(), [&v](const std::string & text) {
        llm_tokenizer_wpm_session s(v);
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out.size();
    });
}

void BM_ugm(benchmark::State & state) {
    const tarn_vocab & v = *vocabs().ugm;
    run_threads(state, bench_text(), [&v](const std::string & text) {
        llm_tokenizer_ugm_session s(v, static_cast<const llm_tokenizer_ugm &>(*v.pimpl->tokenizer));
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out.size();
    });
}

void BM_rwkv(benchmark::State & state) {
    const tarn_vocab & v = *vocabs().rwkv;
    run_threads(state, bench_text(), [&v](const std::string & text) {
        llm_tokenizer_rwkv_session s(v, static_cast<const llm_tokenizer_rwkv &>(*v.pimpl->tokenizer));
        std::vector<tarn_token> out;
        s.tokenize(text, out);
        return out.size();
    });
}

void BM_plamo2(benchmark::State & state) {
    const llm_tokenizer_plamo2 & t = *vocabs().plamo;
    run_threads(state, bench_text(), [&t](const std::string & text) { return t.encode_text(text).size(); });
}

// The E2 split of the whole text on one thread, and the floor it is compared with: decoding the
// text and reading every code point's property word.
void BM_split_e2(benchmark::State & state) {
    const std::vector<std::string> exprs = tarn_pre_tokenizer_set_of(TARN_VOCAB_PRE_TYPE_GPT_2).split_expressions;
    for (auto _ : state) {
        // The benchmark argument, 0 or 1, switches byte encoding of the pieces off or on.
        benchmark::DoNotOptimize(unicode_split_by_regexes(bench_text(), exprs, state.range(0) != 0));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bench_text().size());
}

void BM_decode_props_baseline(benchmark::State & state) {
    for (auto _ : state) {
        uint32_t acc = 0;
        for (uint32_t cpt : unicode_utf8_to_cpts(bench_text())) {
            acc += unicode_cpt_props_of(cpt).bits;
        }
        // Using the sum keeps the compiler from dropping the lookups; its value, which may wrap,
        // has no meaning.
        benchmark::DoNotOptimize(acc);
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bench_text().size());
}

}   // namespace

BENCHMARK(BM_decode_props_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_split_e2)->ArgName("byte_encode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall-clock time is needed here: the CPU time of the calling thread would leave out the other 15
// and overstate the rates.
BENCHMARK(BM_bpe_e2)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bpe_regex_e17)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bpe_regex_e25)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_spm)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_wpm)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ugm)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rwkv)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_plamo2)->ArgName("threads")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
