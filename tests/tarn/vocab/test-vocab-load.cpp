// Loading a vocabulary from model metadata: one file per vocabulary kind loaded end to end through
// the model library, the refusals of bad files with their messages, the special ids the file names
// and the repairs loading makes.
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "vocab/tarn-tokenizers.h"
#include "vocab-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <set>

using namespace tarn_test;

namespace {

// Writes model metadata with nabf_writer, loads it and checks the vocabulary, the warnings or the
// error that comes out. The first test goes through a file and the model library; the others load
// the metadata directly. A tarn_log_capture has to exist before the load whose warnings it should
// collect, so the tests that check warnings create or clear one just before loading. The helpers
// search the captured lines and wrap the C calls that fill caller-owned buffers. Keys are written
// one at a time, so a test can start from a complete fixture or a bare writer and change just what
// it is about.
struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_ptr = std::unique_ptr<tarn_model, model_deleter>;

// Matches a whole line, including the "load: " or "print_info: " prefix and the final newline.
bool has_line(const std::vector<std::string> & lines, const std::string & line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Matches part of a line. It serves where the rest of the line varies, and for showing that no
// line mentions something.
bool has_text(const std::vector<std::string> & lines, const std::string & part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string & l) { return l.find(part) != std::string::npos; });
}

std::vector<tarn_token> tokenize(const tarn_vocab * vocab, const std::string & text, bool add_special,
                                 bool parse_special) {
    // Room for one token per byte of text and four more for added special tokens.
    std::vector<tarn_token> out(text.size() + 4);
    const int32_t n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(),
                                    add_special, parse_special);
    EXPECT_GE(n, 0);
    // A negative result is the size that would have been needed. It is reported above and then cut
    // to 0, because casting it to size_t would ask for an enormous vector.
    out.resize((size_t) std::max(n, 0));
    return out;
}

std::string detokenize(const tarn_vocab * vocab, const std::vector<tarn_token> & tokens, bool remove_special,
                       bool unparse_special) {
    // 256 bytes are ample for the short texts used here; a longer result would come back negative
    // and fail the check below.
    std::string text(256, '\0');
    const int32_t n = tarn_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(),
                                      remove_special, unparse_special);
    EXPECT_GE(n, 0);
    text.resize((size_t) std::max(n, 0));
    return text;
}

// Asks about each id in turn through the public call, so the result does not depend on how the
// vocabulary stores its end tokens.
std::set<tarn_token> eog_set(const tarn_vocab * vocab) {
    std::set<tarn_token> out;
    for (int32_t id = 0; id < tarn_vocab_n_tokens(vocab); id++) {
        if (tarn_vocab_is_eog(vocab, id)) {
            out.insert(id);
        }
    }
    return out;
}

}   // namespace

// ---- end to end ----

TEST(VocabLoad, EveryKindLoadsThroughTheModelLibrary) {
    struct row {
        std::string model;
        std::string type_name;
        int32_t n_vocab;
        tarn_token lf, bos, eos, sep;
        std::set<tarn_token> eog;
        std::string text;   // tokenized without and detokenized without special tokens ("" to skip)
        std::string back;   // what that gives back, when not the text itself
    };
    // The numbers are the token count and then the LF, BOS, EOS and SEP ids, with -1 for an id
    // that is not set, followed by the ids that end generation. Three kinds leave the text empty
    // and skip the round trip: "whitespace", "test" and "none".
    const std::vector<row> rows = {
        {"tarn", "SPM", 264, 13, 1, 2, -1, {2}, "Hello world\n", ""},
        {"gpt2", "BPE", 261, 10, 256, 256, -1, {256}, "Hello world\n", ""},
        {"hybriddna", "BPE", 262, 10, 11, 11, -1, {11}, "Hi there", ""},
        {"whitespace", "BPE", 261, -1, 256, 256, -1, {256}, "", ""},
        {"bert", "WPM", 106, 0, 101, -1, 102, {0}, "hello world", " hello world"},   // word-start markers
        {"t5", "UGM", 13, 2, -1, 1, -1, {1}, "Hello world", ""},
        {"rwkv", "RWKV", 5, 2, -1, -1, -1, {}, "hello world\nab", ""},
        {"plamo2", "PLaMo2", 262, 14, 1, 2, -1, {2}, "Hello world\n", ""},
        {"plamo3", "PLaMo3", 262, 14, 1, 2, -1, {2}, "Hello world\n", ""},
        {"gemma4", "BPE", 18, 12, 2, 1, -1, {1}, "Hello world\n", ""},
        {"test", "TEST", 1000, 10, -1, -1, -1, {}, "", ""},
        {"none", "no vocab", 5, -1, -1, -1, -1, {}, "", ""},
    };
    // Ties the table to the list of fixtures: a new fixture without a row here changes the count
    // and stops the test.
    ASSERT_EQ(rows.size(), vocab_fixture_models().size());
    stand_in_classes classes({tarn_arch_from_string("tarn")});
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.model);
        // A new capture for each row keeps the lines of an earlier kind from satisfying the checks
        // of this one.
        tarn_log_capture log;
        tarn_model_params p = tarn_model_default_params();
        // Only the vocabulary is wanted, so the load is told to leave the weights alone.
        p.vocab_only = true;
        // The model owns the vocabulary read below, and model_ptr frees the model at the end of
        // each round, also when an assertion leaves the test early.
        model_ptr model(tarn_model_load_from_file(dir.write(vocab_fixture(r.model), r.model + ".nabf").c_str(), p));
        // On failure the last log line is shown, as it is the likeliest to hold the reason; the
        // check for an empty log keeps back() valid.
        ASSERT_NE(model, nullptr) << (log.lines().empty() ? "" : log.lines().back());
        const tarn_vocab * vocab = tarn_model_get_vocab(model.get());

        EXPECT_TRUE(has_line(log.lines(), "print_info: vocab type            = " + r.type_name + "\n"));
        EXPECT_TRUE(has_line(log.lines(), "print_info: n_vocab               = " + std::to_string(r.n_vocab) + "\n"));
        // print_info leaves out the line of an unset id. The match stops at the opening quote
        // because the token's text differs between kinds.
        if (r.lf >= 0) {
            EXPECT_TRUE(has_text(log.lines(), "print_info: LF token              = " + std::to_string(r.lf) + " '"));
        }
        EXPECT_EQ(tarn_vocab_n_tokens(vocab), r.n_vocab);
        EXPECT_EQ(vocab->token_nl(), r.lf);
        EXPECT_EQ(tarn_vocab_bos(vocab), r.bos);
        EXPECT_EQ(tarn_vocab_eos(vocab), r.eos);
        EXPECT_EQ(tarn_vocab_sep(vocab), r.sep);
        if (r.model != "none") {
            EXPECT_EQ(eog_set(vocab), r.eog);
        } else {
            // A vocabulary of this kind has a token count and nothing behind it: no tokenizer, no
            // text map and no cached pieces. The 5 in the warning is the count that print_info
            // reports.
            EXPECT_EQ(vocab->pimpl->tokenizer, nullptr);
            EXPECT_TRUE(vocab->pimpl->token_to_id.empty());
            EXPECT_TRUE(vocab->pimpl->cache_token_to_piece.empty());
            EXPECT_TRUE(has_line(log.warnings(), "load: adding 5 dummy tokens\n"));
        }
        if (!r.text.empty()) {
            const std::string back = r.back.empty() ? r.text : r.back;
            // Special tokens are neither added nor parsed, so the ids stand for the text alone and
            // can be turned back into it.
            const std::vector<tarn_token> ids = tokenize(vocab, r.text, false, false);
            EXPECT_FALSE(ids.empty());
            EXPECT_EQ(detokenize(vocab, ids, false, false), back);

            // short buffers: minus the size needed; tokenizing writes nothing then
            std::vector<tarn_token> small(ids.size() - 1, -7);
            EXPECT_EQ(tarn_tokenize(vocab, r.text.data(), (int32_t) r.text.size(), small.data(), (int32_t) small.size(),
                                    false, false),
                      -(int32_t) ids.size());
            // The buffer was filled with -7, which is no valid id, so a single written token would
            // show.
            EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](tarn_token t) { return t == -7; }));
            // One byte too few: "Hello world\n" has 12 bytes, so a buffer of 11 must give -12.
            std::string text(back.size() - 1, '#');
            EXPECT_EQ(
                tarn_detokenize(vocab, ids.data(), (int32_t) ids.size(), &text[0], (int32_t) text.size(), false, false),
                -(int32_t) back.size());
        }
    }
}

TEST(VocabLoad, KindSpecificResults) {
    // TEST: hashes of 5-byte chunks modulo the token count
    std::unique_ptr<tarn_vocab> test = load_vocab(vocab_fixture("test"));
    // Eight bytes make two chunks, "abcde" and "fgh", hence two ids, both below the fixture's 1000
    // tokens. Asking for special tokens adds none here, and a text shorter than five bytes still
    // makes one chunk.
    EXPECT_EQ(test->tokenize("abcdefgh", true, true), (std::vector<tarn_token>{395, 319}));
    EXPECT_EQ(test->tokenize("abc", false, false), (std::vector<tarn_token>{354}));

    // hybrid DNA: k-mer pieces lose the marker and their trailing N padding, unless all N
    std::unique_ptr<tarn_vocab> dna = load_vocab(vocab_fixture("hybriddna"));
    // Id 259 has no padding to lose, 260 is stored as "ACGNNN" plus the marker and becomes "ACG",
    // and 261 consists of N alone and stays whole, since stripping it would leave an empty text.
    EXPECT_STREQ(dna->token_get_text(259), "ACGTAC");
    EXPECT_STREQ(dna->token_get_text(260), "ACG");
    EXPECT_STREQ(dna->token_get_text(261), "NNNNNN");
    EXPECT_EQ(dna->text_to_token("ACGNNN\xEE\x80\x80"), 260);   // the map keeps the stored texts

    // gemma4: its own pre-tokenizer and BOS forced on with a warning
    tarn_log_capture log;
    std::unique_ptr<tarn_vocab> gemma = load_vocab(vocab_fixture("gemma4"));
    EXPECT_EQ(gemma->pimpl->tokenizer_pre, "gemma4");
    EXPECT_EQ(gemma->get_pre_type(), TARN_VOCAB_PRE_TYPE_GEMMA4);
    EXPECT_TRUE(gemma->get_add_bos());
    EXPECT_TRUE(has_line(log.warnings(), "load: override 'tokenizer.nabla.add_bos_token' to 'true' for Gemma4\n"));
    // With the flag already true in the file there is nothing to override, so the warning must not
    // appear.
    nabf_writer with_bos = vocab_fixture("gemma4");
    with_bos.add_bool("tokenizer.nabla.add_bos_token", true);
    // The first load left the warning in the log; without clearing it the check for its absence
    // would fail.
    log.clear();
    load_vocab(with_bos);
    EXPECT_FALSE(has_text(log.warnings(), "for Gemma4"));

    // the file's pre-tokenizer name does not matter to "gemma4"
    nabf_writer named = vocab_fixture("gemma4");
    named.add_str("tokenizer.nabla.pre", "qwen2");
    EXPECT_EQ(load_vocab(named)->pimpl->tokenizer_pre, "gemma4");
}

// ---- refusals ----

TEST(VocabLoad, BadFilesAreRefusedWithTheirMessages) {
    // Four tokens are the yardstick for the rows with short arrays, whose messages read "3 < 4"
    // and "2 < 4".
    const std::vector<std::string> four = {"a", "b", "c", "d"};
    // Puts the given bytes into a UGM file as its character map. The first four bytes are the size
    // of the block that follows, lowest byte first.
    const auto charsmap = [](std::vector<uint8_t> bytes) {
        nabf_writer w = vocab_fixture("t5");
        w.add_arr("tokenizer.nabla.precompiled_charsmap", bytes);
        return w;
    };
    // The file is given as a function so that each row builds its own, in its turn. The message
    // must match to the last character; some of them end in a newline and some do not.
    struct row {
        const char * what;
        std::function<nabf_writer()> file;
        std::string message;
    };
    const std::vector<row> rows = {
        {"no model key", [&] { return vocab_writer("", &four); }, "key not found in model: tokenizer.nabla.model"},
        {"model key of another type",
         [&] {
             // An empty model name makes vocab_writer leave the key out, as the row above shows,
             // so the key can be written here with another type.
             nabf_writer w = vocab_writer("", &four);
             w.add_u32("tokenizer.nabla.model", 3);
             return w;
         },
         "key tokenizer.nabla.model has wrong type u32 but expected type str"},
        {"unknown model", [&] { return vocab_writer("Tarn", &four); }, "unknown tokenizer: 'Tarn'"},
        {"BPE without merges", [&] { return vocab_writer("gpt2", &four); },
         "cannot find tokenizer merges in model file\n"},
        {"gemma4 without merges, even as kimi-k2",
         [&] {
             // The kimi-k2 name excuses a "gpt2" file from having merges, but a "gemma4" file
             // ignores the name and still needs them.
             nabf_writer w = vocab_writer("gemma4", &four);
             w.add_str("tokenizer.nabla.pre", "kimi-k2");
             return w;
         },
         "cannot find tokenizer merges in model file\n"},
        {"merges not texts",
         [&] {
             nabf_writer w = vocab_writer("gpt2", &four);
             w.add_arr("tokenizer.nabla.merges", std::vector<uint32_t>{1});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.merges"},
        {"merges not an array",
         [&] {
             // One text that looks like a merge is not accepted in place of an array of texts.
             nabf_writer w = vocab_writer("gpt2", &four);
             w.add_str("tokenizer.nabla.merges", "a b");
             return w;
         },
         "invalid nabf type for tokenizer.nabla.merges"},
        {"unknown pre-tokenizer",
         [&] {
             // The merges are supplied because a file without them is refused for that reason
             // instead, and the name would never be reported.
             nabf_writer w = vocab_writer("gpt2", &four);
             w.add_arr("tokenizer.nabla.merges", std::vector<std::string>{"a b"});
             w.add_str("tokenizer.nabla.pre", "nope");
             return w;
         },
         "unknown pre-tokenizer type: 'nope'"},
        {"character map of 3 bytes",
         [&] {
             // Three bytes cannot hold the four-byte size, so the map is refused before any size
             // is read.
             return charsmap({1, 0, 0});
         },
         "precompiled_charsmap too small for xcda_blob_size header!"},
        {"character map of 32-bit elements",
         [&] {
             // The two elements would make eight bytes, enough for a size and a block, but the
             // element type is checked and only a byte array will do.
             nabf_writer w = vocab_fixture("t5");
             w.add_arr("tokenizer.nabla.precompiled_charsmap", std::vector<int32_t>{1, 2});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.precompiled_charsmap"},
        {"character map block past its end",
         [&] {
             // The size reads as 4, and 4 bytes of header plus 4 of block make 8, exactly the
             // bytes given. A block that reaches the end of the data is thus refused too:
             // something must follow it.
             return charsmap({4, 0, 0, 0, 1, 2, 3, 4});
         },
         "Index out of array bounds in precompiled charsmap!"},
        {"block size 0xFFFFFFFF",
         [&] {
             // In 32 bits 0xFFFFFFFF + 4 wraps to 3, which is less than the 8 bytes given and
             // would pass for a valid block. The refusal shows that the sum is not cut to 32 bits.
             return charsmap({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
         },
         "Index out of array bounds in precompiled charsmap!"},
        {"block size 0xFFFFFFFC (4 more wraps to 0 in 32 bits)",
         [&] {
             return charsmap({0xFC, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
         },
         "Index out of array bounds in precompiled charsmap!"},
        {"no token list", [&] { return vocab_writer("tarn", nullptr); }, "cannot find tokenizer vocab in model file\n"},
        {"token list of numbers",
         [&] {
             // A token list is present but holds numbers, which gives a different message from a
             // list that is absent.
             nabf_writer w = vocab_writer("tarn", nullptr);
             w.add_arr("tokenizer.nabla.tokens", std::vector<int32_t>{1, 2});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.tokens"},
        {"short scores",
         [&] {
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_arr("tokenizer.nabla.scores", std::vector<float>{1, 2, 3});
             return w;
         },
         "Index out of array bounds for scores (3 < 4)\n"},
        {"scores of bytes",
         [&] {
             // The length is right, so it is the element type that is refused. Scores may be
             // floats or 32-bit integers; the integers are covered further down.
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_arr("tokenizer.nabla.scores", std::vector<uint8_t>{1, 2, 3, 4});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.scores"},
        {"short token types",
         [&] {
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_arr("tokenizer.nabla.token_type", std::vector<int32_t>{1, 1});
             return w;
         },
         "Index out of array bounds for toktypes (2 < 4)\n"},
        {"token types as floats",
         [&] {
             // Floats are fine for scores but not for token types, even when each value is a whole
             // number.
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_arr("tokenizer.nabla.token_type", std::vector<float>{1, 1, 1, 1});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.token_type"},
        {"unknown prepend scheme",
         [&] {
             // The name has to be one of the known schemes; an unknown one is refused instead of
             // falling back to a default.
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_str("tokenizer.nabla.metaspace.prepend_scheme", "sometimes");
             return w;
         },
         "unknown metaspace prepend_scheme: 'sometimes'"},
        {"prepend scheme always on BPE",
         [&] {
             // "always" is a known scheme, so this is refused for the combination with BPE and not
             // for the name.
             nabf_writer w = vocab_fixture("gpt2");
             w.add_str("tokenizer.nabla.metaspace.prepend_scheme", "always");
             return w;
         },
         "metaspace prepend_scheme 'always' is not supported for BPE vocab"},
        {"suppressed tokens of another type",
         [&] {
             // The value would be a valid id, but the list must hold signed 32-bit elements.
             nabf_writer w = vocab_writer("tarn", &four);
             w.add_arr("tokenizer.nabla.suppress_tokens", std::vector<uint32_t>{1});
             return w;
         },
         "invalid nabf type for tokenizer.nabla.suppress_tokens"},
        {"a text twice",
         [&] {
             // The message names the first holder of the text and the repeat, here ids 0 and 2.
             const std::vector<std::string> twice = {"a", "b", "a"};
             return vocab_writer("test", &twice);
         },
         "token text 'a' appears twice in the vocabulary (ids 0 and 2)\n"},
        {"an empty text and its renamed twin",
         [&] {
             // The empty text at id 2 is renamed to "[EMPTY_2]", which id 1 already carries.
             // Duplicates are therefore looked for under the new name, not the stored one.
             const std::vector<std::string> twice = {"a", "[EMPTY_2]", ""};
             return vocab_writer("test", &twice);
         },
         "token text '[EMPTY_2]' appears twice in the vocabulary (ids 1 and 2)\n"},
        {"RWKV without a newline token", [&] { return vocab_writer("rwkv", &four); },
         "RWKV vocabulary has no token for a newline\n"},
        {"TEST without tokens",
         [&] {
             // The list exists but is empty, so it gets past the check for a missing list. This
             // tokenizer takes hashes modulo the token count, which cannot work with 0.
             const std::vector<std::string> none;
             return vocab_writer("test", &none);
         },
         "TEST vocabulary without tokens\n"},
        {"PLaMo without its byte tokens", [&] { return vocab_writer("plamo2", &four); },
         "Byte token for <0x00> is not set"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        tarn_log_capture quiet;
        const nabf_writer w = r.file();
        // A load that succeeds leaves this text in place, so the comparison fails with a readable
        // reason.
        std::string message = "(no error)";
        try {
            load_vocab(w);
        } catch (const std::runtime_error & e) {
            // Refusals are std::runtime_error. A std::out_of_range belongs to another branch of
            // the standard exceptions, is not caught here and fails the test.
            message = e.what();
        }
        EXPECT_EQ(message, r.message);
    }
}

// A model name with "Phi-3" in it makes loading look up a set of special tokens by text. This
// vocabulary lacks "<s>", and the failed lookup surfaces as std::out_of_range, not as the
// std::runtime_error of the refusals above.
TEST(VocabLoad, PhiModelsNeedTheirSpecialTokens) {
    const std::vector<std::string> tokens = {"<unk>", "</s>", "<|endoftext|>", "<|user|>", "\n"};
    // One type per token, 2 for unknown, 3 for control and 1 for normal. A shorter list would be
    // refused first with an error of its own.
    std::vector<int32_t> types = {2, 3, 3, 3, 1};
    nabf_writer w = vocab_writer("test", &tokens);
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_str("general.name", "Phi-3-Mini");
    tarn_log_capture quiet;
    bool out_of_range = false;
    try {
        load_vocab(w);
    } catch (const std::out_of_range &) {
        out_of_range = true;   // "<s>" is missing
    }
    EXPECT_TRUE(out_of_range);
}

// Random metadata of every kind: every load either succeeds or throws; none aborts (the
// sanitizer builds also check that none reads out of bounds).
TEST(VocabLoad, RandomMetadataLoadsOrThrows) {
    // The seed is constant, so each run draws the same numbers and a failing trial can be
    // repeated.
    std::mt19937 rng(1234);
    std::vector<std::string> models = vocab_fixture_models();
    // An unknown name takes the refusal path; the other names are valid kinds.
    models.push_back("bogus");
    // Any key may receive any type of value below, so values of the wrong type come up as often as
    // suitable ones.
    const char * const keys[] = {"tokenizer.nabla.pre",
                                 "tokenizer.nabla.scores",
                                 "tokenizer.nabla.token_type",
                                 "tokenizer.nabla.merges",
                                 "tokenizer.nabla.bos_token_id",
                                 "tokenizer.nabla.eos_token_id",
                                 "tokenizer.nabla.unknown_token_id",
                                 "tokenizer.nabla.padding_token_id",
                                 "tokenizer.nabla.precompiled_charsmap",
                                 "tokenizer.nabla.suppress_tokens",
                                 "tokenizer.nabla.add_bos_token",
                                 "tokenizer.nabla.add_eos_token",
                                 "tokenizer.nabla.add_sep_token",
                                 "tokenizer.nabla.metaspace.prepend_scheme",
                                 "tokenizer.nabla.seperator_token_id",
                                 "general.name",
                                 "tarn.vocab_size"};
    // Holds both a backslash followed by n and a real newline, next to texts that mark the start,
    // the end or a turn.
    const std::vector<std::string> specials = {"<s>",     "</s>",       "<unk>",      "<|endoftext|>", "<|eot_id|>",
                                               "<|end|>", "<|return|>", "<|call|>",   "[PAD]",         "<mask>",
                                               "\\n",     "\n",         "<|channel|>"};
    // Mixes pre-tokenizer names, prepend schemes and model names, so that a text value is
    // sometimes valid for its key and sometimes not.
    const std::vector<std::string> names = {"tarn",  "gpt-2",       "kimi-k2",    "gemma4", "first", "never",  "always",
                                            "phi-3", "Modern-BERT", "whitespace", "qwen2",  "flint", "soprano"};
    int loaded = 0;
    for (int trial = 0; trial < 400; trial++) {
        nabf_writer w = vocab_writer("", nullptr);
        if (rng() % 10 != 0) {
            w.add_str("tokenizer.nabla.model", models[rng() % models.size()]);
        } else {
            w.add_u32("tokenizer.nabla.model", 1);
        }
        std::vector<std::string> tokens;
        // A quarter of the files start with the byte tokens and a quarter with the byte symbols;
        // the kinds that need them could otherwise hardly ever load.
        switch (rng() % 4) {
            case 0: tokens = byte_token_texts(); break;
            case 1: tokens = byte_symbol_texts(); break;
            default: break;
        }
        // Adds up to 39 tokens, a third of them from the special texts. The rest repeat one of
        // five letters 0 to 3 times, so empty texts and duplicates turn up often.
        for (size_t n = rng() % 40; n > 0; n--) {
            tokens.push_back(rng() % 3 == 0 ? specials[rng() % specials.size()]
                                            : std::string(rng() % 4, (char) ('a' + rng() % 5)));
        }
        const size_t n_tokens = tokens.size();
        // One file in eight has no token list at all.
        if (rng() % 8 != 0) {
            w.add_arr("tokenizer.nabla.tokens", tokens);
        }
        for (const char * key : keys) {
            // Each key is written with a chance of one in three, so a file carries about six of
            // the seventeen.
            if (rng() % 3 != 0) {
                continue;
            }
            // Half of the arrays have exactly one element per token; the others have 0 to two more
            // than the token count. Adding 3 also keeps the modulus above zero when there are no
            // tokens.
            const size_t n = rng() % 2 == 0 ? n_tokens : rng() % (n_tokens + 3);
            switch (rng() % 7) {
                // The highest value is the token count plus 2, so ids just past the end are tried
                // as well.
                case 0: w.add_u32(key, (uint32_t) (rng() % (n_tokens + 3))); break;
                case 1: w.add_str(key, names[rng() % names.size()]); break;
                case 2: w.add_bool(key, rng() % 2 == 0); break;
                case 3: {
                    std::vector<int32_t> v(n);
                    for (int32_t & x : v) {
                        // Gives -3 up to the token count plus 6, which covers negative ids and ids
                        // past the end.
                        x = (int32_t) (rng() % (n_tokens + 10)) - 3;
                    }
                    w.add_arr(key, v);
                } break;
                case 4: {
                    // Up to 39 random bytes. Under the character map key the first four act as a
                    // random block size.
                    std::vector<uint8_t> v(rng() % 40);
                    for (uint8_t & x : v) {
                        x = (uint8_t) rng();
                    }
                    w.add_arr(key, v);
                } break;
                case 5: {
                    std::vector<float> v(n);
                    for (float & x : v) {
                        x = (float) (rng() % 100) / 7.0f;
                    }
                    w.add_arr(key, v);
                } break;
                default: {
                    std::vector<std::string> v(rng() % 20);
                    for (std::string & t : v) {
                        // Resembles a merge: up to two equal letters, perhaps a space, and up to
                        // two more. Entries without a space and empty entries occur too.
                        t = std::string(rng() % 3, (char) ('a' + rng() % 5)) + (rng() % 2 ? " " : "") +
                            std::string(rng() % 3, (char) ('a' + rng() % 5));
                    }
                    w.add_arr(key, v);
                } break;
            }
        }
        tarn_log_capture quiet;
        metadata_loader m = open_metadata(w.bytes());
        // Declared outside the try block, so a vocabulary left half filled by a failed load is
        // destroyed like any other.
        tarn_vocab vocab;
        try {
            // Any standard exception counts as a proper refusal. An abort is not an exception and
            // would end the whole test program.
            vocab.load(*m.ml, m.ml->kv);
        } catch (const std::exception &) {
            continue;
        }
        loaded++;
        // A vocabulary of the kind without tokens loads but has no tokenizer to call.
        if (vocab.pimpl->tokenizer) {
            try {
                vocab.tokenize("Hello <s> world\n", true, true);
            } catch (const std::out_of_range &) {
                // a vocabulary without the byte tokens its tokenizer falls back on
            }
        }
    }
    // Guards the test itself: if nearly all 400 files were refused, the code after a successful
    // load would go untested.
    EXPECT_GT(loaded, 5);
}

// ---- special ids and flags from the file ----

TEST(VocabLoad, SpecialIdsFromTheFile) {
    // The ids run from 0 to 49, so 49 is the last valid one and 50 the first that is refused.
    std::vector<std::string> fifty;
    for (int i = 0; i < 50; i++) {
        fifty.push_back("w" + std::to_string(i));
    }
    {
        // WPM defaults beyond 50 tokens are disabled; a value equal to the count is refused; the
        // misspelt separator key is the one read; the cls key never is
        nabf_writer w = vocab_writer("bert", &fifty);
        w.add_u32("tokenizer.nabla.bos_token_id", 50);
        w.add_u32("tokenizer.nabla.seperator_token_id", 5);
        w.add_u32("tokenizer.nabla.separator_token_id", 6);
        w.add_u32("tokenizer.nabla.cls_token_id", 7);
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        // The default 101 is past the end and becomes -1 first; then the file's 50 is refused and
        // the value stays at -1. Both steps log a warning. The padding default 0 is in range and
        // survives.
        EXPECT_EQ(v->token_bos(), -1);
        EXPECT_EQ(v->token_unk(), -1);
        EXPECT_EQ(v->token_sep(), 5);
        EXPECT_EQ(v->token_pad(), 0);
        EXPECT_TRUE(has_line(log.warnings(),
                             "load: default special token 'tokenizer.nabla.bos_token_id' = 101 out of vocab range, "
                             "disabling\n"));
        EXPECT_TRUE(has_line(log.warnings(),
                             "load: bad special token: 'tokenizer.nabla.bos_token_id' = 50, using default id -1\n"));
        EXPECT_TRUE(has_line(log.warnings(),
                             "load: default special token 'tokenizer.nabla.unknown_token_id' = 100 out of vocab "
                             "range, disabling\n"));
        // BOS is switched off with a warning: prompts get the separator only
        EXPECT_FALSE(v->get_add_bos());
        EXPECT_TRUE(has_line(log.warnings(), "load: the vocabulary has no BOS token; prompts will not get one\n"));
        // Even an empty text gets the separator, so id 5 alone is the whole result.
        EXPECT_EQ(v->tokenize("", true, false), (std::vector<tarn_token>{5}));
    }
    {
        // the prefix/suffix/middle keys decide over the fim_* keys
        nabf_writer w = vocab_writer("test", &fifty);
        // The prefix and middle ids are given under both names and the second name wins: 4 over 3
        // and 8 over 6. The suffix has only its fim_* key, so that value, 5, is used.
        w.add_u32("tokenizer.nabla.fim_pre_token_id", 3);
        w.add_u32("tokenizer.nabla.prefix_token_id", 4);
        w.add_u32("tokenizer.nabla.fim_suf_token_id", 5);
        w.add_u32("tokenizer.nabla.fim_mid_token_id", 6);
        w.add_u32("tokenizer.nabla.middle_token_id", 8);
        w.add_u32("tokenizer.nabla.eot_token_id", 9);
        w.add_u32("tokenizer.nabla.padding_token_id", 49);
        tarn_log_capture quiet;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        EXPECT_EQ(v->token_fim_pre(), 4);
        EXPECT_EQ(v->token_fim_suf(), 5);
        EXPECT_EQ(v->token_fim_mid(), 8);
        EXPECT_EQ(v->token_eot(), 9);
        EXPECT_EQ(v->token_pad(), 49);
        EXPECT_TRUE(v->is_eog(9));   // a named end token always ends generation
    }
    {
        // a BPE vocabulary without a newline token keeps its default padding id (-1) as line feed,
        // even when the file names a padding token
        nabf_writer w = vocab_writer("gpt2", &fifty);
        // An empty merge list is accepted, whereas a "gpt2" file without the key is refused.
        w.add_arr("tokenizer.nabla.merges", std::vector<std::string>{});
        w.add_str("tokenizer.nabla.pre", "gpt-2");
        w.add_u32("tokenizer.nabla.padding_token_id", 3);
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        EXPECT_EQ(v->token_nl(), -1);
        EXPECT_EQ(v->token_pad(), 3);
        EXPECT_TRUE(
            has_line(log.warnings(), "load: model vocab missing newline token, using special_pad_id instead\n"));
    }
}

TEST(VocabLoad, MergesTokensAndFlags) {
    // kimi-k2 loads without merges
    {
        // The byte symbols supply a newline token and single-byte tokens, so the absent merges are
        // the one thing out of the ordinary.
        const std::vector<std::string> tokens = byte_symbol_texts();
        nabf_writer w = vocab_writer("gpt2", &tokens);
        w.add_str("tokenizer.nabla.pre", "kimi-k2");
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        EXPECT_TRUE(v->pimpl->bpe_ranks.empty());
        EXPECT_TRUE(
            has_line(log.at_level(NABLA_LOG_LEVEL_INFO), "load: Kimi-K2 tokenizer detected, skipping BPE merges\n"));
    }
    // merges: split at the first space from the second byte on; a repeated pair keeps its first rank
    {
        nabf_writer w = vocab_fixture("gpt2");
        nabf_writer bare = vocab_writer("gpt2", nullptr);
        std::vector<std::string> tokens = byte_symbol_texts();
        bare.add_arr("tokenizer.nabla.tokens", tokens);
        bare.add_str("tokenizer.nabla.pre", "gpt-2");
        // The rank is the position in this list. "  x" has two spaces; the search skips the first
        // byte, so it splits into " " and "x". Entry 3 repeats the empty pair of entry 2, and
        // entry 4 repeats entry 0, so both are dropped. That leaves ranks 0, 1, 2 and 5, with the
        // gap kept.
        bare.add_arr("tokenizer.nabla.merges", std::vector<std::string>{"a b", "  x", "nospace", "", "a b", "c d e"});
        tarn_log_capture quiet;
        std::unique_ptr<tarn_vocab> v = load_vocab(bare);
        const auto & ranks = v->pimpl->bpe_ranks;
        EXPECT_EQ(ranks.at({"a", "b"}), 0);
        EXPECT_EQ(ranks.at({" ", "x"}), 1);
        EXPECT_EQ(ranks.at({"", ""}), 2);   // no space, and the empty text: both empty parts
        EXPECT_EQ(ranks.at({"c", "d e"}), 5);
        EXPECT_EQ(ranks.size(), 4u);
    }
    // empty texts renamed, integer scores, types, flags, normalizer and suppressed tokens
    {
        const std::vector<std::string> tokens = {"a", "b", "", "\n"};
        nabf_writer w = vocab_writer("test", &tokens);
        // Integer scores are converted to floats, so -3 is read back as -3.0.
        w.add_arr("tokenizer.nabla.scores", std::vector<int32_t>{-3, 7, 0, 1});
        w.add_arr("tokenizer.nabla.token_type", std::vector<int32_t>{1, 3, 0, 6});
        w.add_bool("tokenizer.nabla.normalizer.lowercase", false);
        w.add_bool("tokenizer.nabla.add_space_prefix", true);
        w.add_str("tokenizer.nabla.metaspace.prepend_scheme", "first");
        // With four tokens the valid ids are 0 to 3, so -1 and 4 are dropped and the rest keep
        // their order: 3, then 1.
        w.add_arr("tokenizer.nabla.suppress_tokens", std::vector<int32_t>{-1, 3, 4, 1});
        w.add_u32("tokenizer.nabla.token_type_count", 2);
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        EXPECT_STREQ(v->token_get_text(2), "[EMPTY_2]");
        EXPECT_TRUE(has_line(log.warnings(), "load: empty token at index 2\n"));
        EXPECT_EQ(v->get_token_data(0).score, -3.0f);
        EXPECT_EQ(v->get_token_data(1).score, 7.0f);
        EXPECT_EQ(v->token_get_attr(1), TARN_TOKEN_ATTR_CONTROL);
        EXPECT_EQ(v->token_get_attr(2), TARN_TOKEN_ATTR_UNDEFINED);
        EXPECT_EQ(v->token_get_attr(3), TARN_TOKEN_ATTR_BYTE);
        EXPECT_FALSE(v->pimpl->normalizer_lowercase);
        // The file switches off lowercasing alone, and accent stripping is expected to be off with
        // it.
        EXPECT_FALSE(v->pimpl->normalizer_strip_accents);
        EXPECT_TRUE(v->get_add_space_prefix());
        EXPECT_EQ(v->pimpl->prepend_scheme, 1u);
        EXPECT_EQ(v->pimpl->suppress_tokens, (std::vector<tarn_token>{3, 1}));
        EXPECT_EQ(v->n_token_types(), 2u);
        // "[EMPTY_2]" has 9 bytes, so the longest length is measured after the empty text was
        // renamed.
        EXPECT_EQ(v->pimpl->max_token_length, 9);
        EXPECT_EQ(v->pimpl->cache_token_to_piece.size(), 4u);
    }
}

// A token prompts must get while its id is unset is switched off at load, so tokenizing
// never stops the program.
TEST(VocabLoad, AddedTokensWithoutIdsAreSwitchedOff) {
    // The ids are 0 to 2. The BERT defaults of 101 and 102 lie past that and are unset at load,
    // which is what its two warnings come from.
    const std::vector<std::string> three = {"a", "b", "\n"};
    struct row {
        std::string model;
        std::vector<std::pair<std::string, bool>> flags;
        std::vector<std::string> warnings;
    };
    const std::vector<row> rows = {
        // SPM's default BOS 1 exists; EOS 2 too; add_eos on with a too-large id
        {"tarn", {{"tokenizer.nabla.add_eos_token", true}, {"tokenizer.nabla.add_space_prefix", false}}, {}},
        {"test",
         {{"tokenizer.nabla.add_bos_token", true}, {"tokenizer.nabla.add_eos_token", true}},
         {"load: the vocabulary has no BOS token; prompts will not get one\n",
          "load: the vocabulary has no EOS token; prompts will not get one\n"}},
        {"bert",
         {},
         {"load: the vocabulary has no BOS token; prompts will not get one\n",
          "load: the vocabulary has no SEP token; prompts will not get one\n"}},
        {"plamo2",
         {{"tokenizer.nabla.add_sep_token", true}},
         {"load: the vocabulary has no SEP token; prompts will not get one\n"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.model);
        // PLaMo2 refuses a vocabulary without its byte tokens, so this row needs the full fixture
        // and not the three-token list.
        nabf_writer w = r.model == "plamo2" ? vocab_fixture("plamo2") : vocab_writer(r.model, &three);
        for (const auto & f : r.flags) {
            w.add_bool(f.first, f.second);
        }
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(w);
        for (const std::string & line : r.warnings) {
            EXPECT_TRUE(has_line(log.warnings(), line)) << line;
        }
        // Fails only when a row expects no warning and one was logged; rows that do expect
        // warnings are covered by the loop above.
        EXPECT_FALSE(has_text(log.warnings(), "prompts will not get one") && r.warnings.empty());
        // tokenizing with the added tokens runs
        v->tokenize("ab", true, false);
    }
}

// A vocabulary whose tokenizer spells what it has no token for as byte tokens logs one warning at
// load naming the bytes it cannot spell, runs as ranges; it still loads and tokenizes the rest,
// and text holding such a byte is refused with the byte named. Complete vocabularies and those of
// tokenizers without a byte fallback log no such warning.
TEST(VocabLoad, OneWarningListsTheBytesWithoutAToken) {
    // Builds an SPM file from three special tokens, the byte tokens except those listed as
    // missing, and the given words as normal tokens. Texts and types are appended in pairs, as the
    // type list must be no shorter than the token list.
    const auto spm = [](const std::vector<int> & missing_bytes, const std::vector<std::string> & words) {
        std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
        std::vector<int32_t> types = {2, 3, 3};
        const std::vector<std::string> bytes = byte_token_texts();
        for (int b = 0; b < 256; b++) {
            if (std::find(missing_bytes.begin(), missing_bytes.end(), b) == missing_bytes.end()) {
                tokens.push_back(bytes[(size_t) b]);
                types.push_back(6);
            }
        }
        for (const std::string & t : words) {
            tokens.push_back(t);
            types.push_back(1);
        }
        nabf_writer w = vocab_writer("tarn", &tokens);
        w.add_arr("tokenizer.nabla.token_type", types);
        return w;
    };
    std::vector<int> upper_half;
    for (int b = 0x80; b < 256; b++) {
        upper_half.push_back(b);
    }
    // The upper half comes first here, which does no harm: the list is only searched, and the
    // warning is expected in rising order regardless.
    std::vector<int> all_bytes = upper_half;
    for (int b = 0; b < 0x80; b++) {
        all_bytes.push_back(b);
    }
    struct row {
        const char * name;
        nabf_writer w;
        std::string list;        // the bytes the warning names; none logged when empty
        std::string spelled;     // text it still tokenizes ("" to skip)
        std::string unspelled;   // text refused with the first byte of `list` named ("" to skip)
        std::string byte;
    };
    // The word E2 96 81 is U+2581, which SentencePiece writes for a space; having it as a token
    // saves spelling it with bytes that may be missing. In the fourth row "a", "b" and the newline
    // stand for 0x61, 0x62 and 0x0A, which cuts the full range into 0x00-0x09, 0x0B-0x60 and
    // 0x63-0xFF. Single gaps are listed singly, as in "0x0A, 0xE2".
    const std::vector<row> rows = {
        {"SPM, byte tokens up to 0x7F", spm(upper_half, {"\xE2\x96\x81"}), "bytes 0x80-0xFF", "Hello", "caf\xC3\xA9",
         "0xC3"},
        {"SPM, every byte token but 0x0A and 0xE2", spm({0x0A, 0xE2}, {"\xE2\x96\x81"}), "bytes 0x0A, 0xE2", "Hello",
         "a\nb", "0x0A"},
        {"SPM, one byte token missing", spm({0x7E}, {"\xE2\x96\x81"}), "byte 0x7E", "a-b", "a~b", "0x7E"},
        {"SPM without byte tokens, one-byte texts for three bytes", spm(all_bytes, {"\xE2\x96\x81", "a", "b", "\n"}),
         "bytes 0x00-0x09, 0x0B-0x60, 0x63-0xFF", "ab\nba", "abc", "0x63"},
        {"SPM, a one-byte text standing for its missing byte token", spm({0x41}, {"A"}), "", "ABBA", "", ""},
        {"SPM, every byte token", vocab_fixture("tarn"), "", "ab", "", ""},
        // these tokenizers write the unknown token (UGM), or no byte fallback is refused (BPE)
        {"UGM without byte tokens", vocab_fixture("t5"), "", "Hello", "", ""},
        {"BPE without byte tokens", vocab_fixture("gemma4"), "", "Hello", "", ""},
        {"RWKV", vocab_fixture("rwkv"), "", "hello", "", ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v = load_vocab(r.w);
        std::vector<std::string> named;
        for (const std::string & w : log.warnings()) {
            // No warning may carry the container's own exception text; it would tell the user
            // nothing about the model.
            EXPECT_EQ(w.find("unordered_map"), std::string::npos) << w;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for the prefix.
            if (w.rfind("load: the model's vocabulary has no token for", 0) == 0) {
                named.push_back(w);
            }
        }
        if (r.list.empty()) {
            EXPECT_TRUE(named.empty()) << (named.empty() ? "" : named.front());
        } else {
            // The space after "byte" tells one byte from several: "byte 0x7E" matches and takes
            // "it", while "bytes 0x80-0xFF" does not and takes "them".
            const bool one = r.list.rfind("byte ", 0) == 0;
            // Comparing with a one-element list also proves that the warning is logged once and
            // not once per byte.
            EXPECT_EQ(named,
                      (std::vector<std::string>{"load: the model's vocabulary has no token for " + r.list +
                                                "; text holding " + (one ? "it" : "them") + " cannot be tokenized\n"}));
        }
        if (!r.spelled.empty()) {
            EXPECT_FALSE(v->tokenize(r.spelled, false, false).empty());
        }
        if (!r.unspelled.empty()) {
            // The message names the byte where tokenizing stops. For "caf" followed by C3 A9 that
            // is 0xC3, although 0xA9 is missing as well.
            EXPECT_EQ(thrown_by([&] { v->tokenize(r.unspelled, false, false); }),
                      "the model's vocabulary has no token for byte " + r.byte);
            EXPECT_THROW(v->tokenize(r.unspelled, false, false), std::out_of_range);
        }
    }
}
