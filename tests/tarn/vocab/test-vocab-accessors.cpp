// The vocabulary's accessors, token properties, lookups from text and bytes, and its print-out.
#include "abort-capture.h"
#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"
#include "vocab/unicode.h"
#include "vocab-builder.h"
#include "vocab-files.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Builds small vocabularies by hand, reads them back through the accessors and checks the answers,
// the errors and the log lines. Apart from the type-name test, each test adds tokens to a
// vocab_builder, which numbers them in the order of adding, may set fields of the implementation
// record through rec(), and then calls build(). Two kinds of failure are kept apart: a lookup that
// misses throws std::out_of_range or gives TARN_TOKEN_NULL, while asking a vocabulary type that
// cannot answer aborts the program. The helper here checks the second kind by running the call
// under run_expect_abort and looking for the message in its report.
void expect_fatal(const std::function<void()> & fn, const std::string & message) {
    const abort_result r = run_expect_abort(fn);
    EXPECT_TRUE(r.aborted) << r.err;
    EXPECT_TRUE(is_fatal_report(r.err, message)) << r.err;
}

// Each special id gets a value of its own, 0 to 10, so an accessor that reads a neighbouring field
// returns a wrong number instead of passing by chance. Fourteen tokens keep all of these ids
// inside the vocabulary.
TEST(VocabAccessors, SizesSpecialIdsAndFlags) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    for (const char * text : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}) {
        b.add(text);
    }
    tarn_vocab::impl & r = b.rec();
    r.pre_type = TARN_VOCAB_PRE_TYPE_QWEN2;
    r.n_token_types = 2;
    r.special_bos_id = 0;
    r.special_eos_id = 1;
    r.special_eot_id = 2;
    r.special_sep_id = 3;
    r.special_mask_id = 4;
    r.special_fim_pre_id = 5;
    r.special_fim_suf_id = 6;
    r.special_fim_mid_id = 7;
    r.special_fim_pad_id = 8;
    r.special_fim_rep_id = 9;
    r.special_fim_sep_id = 10;
    // add_eos is the odd one out, so a getter that mixes it up with either of the other two flags
    // fails.
    r.add_bos = true;
    r.add_eos = false;
    r.add_sep = true;
    const auto vocab = b.build();
    const tarn_vocab * v = vocab.get();

    EXPECT_EQ(tarn_vocab_n_tokens(v), 14);
    EXPECT_EQ(v->n_token_types(), 2u);
    EXPECT_EQ(tarn_vocab_type(v), TARN_VOCAB_TYPE_BPE);
    EXPECT_EQ(tarn_vocab_get_pre_type(v), TARN_VOCAB_PRE_TYPE_QWEN2);
    // The accessors are called in the order in which the fields were set above, so one comparison
    // with 0 to 10 covers them all and a failure prints the whole list.
    const std::vector<tarn_token> ids = {tarn_vocab_bos(v),     tarn_vocab_eos(v),     tarn_vocab_eot(v),
                                         tarn_vocab_sep(v),     tarn_vocab_mask(v),    tarn_vocab_fim_pre(v),
                                         tarn_vocab_fim_suf(v), tarn_vocab_fim_mid(v), tarn_vocab_fim_pad(v),
                                         tarn_vocab_fim_rep(v), tarn_vocab_fim_sep(v)};
    EXPECT_EQ(ids, (std::vector<tarn_token>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(tarn_vocab_get_add_bos(v));
    EXPECT_FALSE(tarn_vocab_get_add_eos(v));
    EXPECT_TRUE(tarn_vocab_get_add_sep(v));
}

TEST(VocabAccessors, SuppressTokens) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.add("a");
    auto vocab = b.build();
    // Starting from -5 proves that the call itself writes the 0; an untouched count would still be
    // -5.
    int32_t n = -5;
    EXPECT_EQ(tarn_vocab_get_suppress_tokens(vocab.get(), &n), nullptr);
    EXPECT_EQ(n, 0);

    // The list is set on the finished vocabulary. Neither 7 nor 9 is an id of this one-token
    // vocabulary, which shows that the accessor hands the list out unfiltered; ids out of range
    // are dropped at load instead.
    vocab->pimpl->suppress_tokens = {7, 9};
    const tarn_token * data = tarn_vocab_get_suppress_tokens(vocab.get(), &n);
    // This has to stop the test on failure, because the next two checks read data[0] and data[1].
    ASSERT_EQ(n, 2);
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(data[1], 9);
    // a null count pointer only returns the data
    EXPECT_EQ(tarn_vocab_get_suppress_tokens(vocab.get(), nullptr), data);
}

TEST(VocabAccessors, TokenProperties) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    const tarn_token normal = b.add("hello");
    const tarn_token control = b.add("<ctl>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token byte = b.add("<0x41>", TARN_TOKEN_ATTR_BYTE);
    // Ending generation is recorded apart from the token's attribute, so the control token has to
    // be marked here as well.
    b.eog(control);
    // tarn_vocab_get_token_text_ref answers from the piece cache, so the cache must be filled once
    // all tokens are added.
    b.fill_piece_cache();
    const auto vocab = b.build();
    const tarn_vocab * v = vocab.get();

    // The null id is a valid question here and is answered with false, so callers may pass a
    // special id that is unset. The attribute accessors throw for an id outside the vocabulary.
    EXPECT_FALSE(tarn_vocab_is_eog(v, TARN_TOKEN_NULL));
    EXPECT_TRUE(tarn_vocab_is_eog(v, control));
    EXPECT_FALSE(tarn_vocab_is_eog(v, normal));
    EXPECT_EQ(tarn_vocab_get_attr(v, byte), TARN_TOKEN_ATTR_BYTE);
    EXPECT_TRUE(tarn_vocab_is_control(v, control));
    EXPECT_FALSE(tarn_vocab_is_control(v, normal));
    EXPECT_TRUE(v->is_byte(byte));
    EXPECT_FALSE(v->is_byte(normal));
    EXPECT_STREQ(tarn_vocab_get_text(v, control), "<ctl>");
    EXPECT_EQ(tarn_vocab_get_token_text_ref(v, control), "<ctl>");
    // Comparing addresses, not texts, proves that the accessor returns a reference into the cache
    // and no copy. The reference is therefore good only while the vocabulary and its cache stay as
    // they are.
    EXPECT_EQ(&tarn_vocab_get_token_text_ref(v, normal), &vocab->pimpl->cache_token_to_piece[normal]);
}

TEST(VocabAccessors, BadIdsThrowOutOfRange) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("a");
    b.add("b", TARN_TOKEN_ATTR_CONTROL);
    // With the cache filled for ids 0 and 1, the exception from tarn_vocab_get_token_text_ref is
    // due to the bad id and not to an empty cache.
    b.fill_piece_cache();
    const auto vocab = b.build();
    const tarn_vocab * v = vocab.get();
    // With two tokens, 2 is the first id past the end, -2 is a negative id and 1000 lies far
    // outside.
    for (tarn_token bad : {2, -2, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tarn_vocab_get_attr(v, bad), std::out_of_range);
        EXPECT_THROW(tarn_vocab_is_control(v, bad), std::out_of_range);
        EXPECT_THROW(v->is_byte(bad), std::out_of_range);
        EXPECT_THROW(tarn_vocab_get_text(v, bad), std::out_of_range);
        EXPECT_THROW(tarn_vocab_get_token_text_ref(v, bad), std::out_of_range);
        EXPECT_THROW(v->get_token_data(bad), std::out_of_range);
    }
}

TEST(VocabAccessors, NoneVocabularyIsFatalForTokenData) {
    vocab_builder b(TARN_VOCAB_TYPE_NONE);
    b.add_unmapped("");
    const auto vocab = b.build();
    const tarn_vocab * v = vocab.get();
    // The expected text holds the asserted expression, and that differs between accessors (type,
    // pimpl->type, get_type()), so each message also shows which assertion stopped the call.
    expect_fatal([&] { tarn_vocab_get_attr(v, 0); }, "NABLA_ASSERT(type != TARN_VOCAB_TYPE_NONE) failed");
    expect_fatal([&] { tarn_vocab_is_control(v, 0); }, "NABLA_ASSERT(type != TARN_VOCAB_TYPE_NONE) failed");
    expect_fatal([&] { tarn_vocab_get_text(v, 0); }, "NABLA_ASSERT(pimpl->type != TARN_VOCAB_TYPE_NONE) failed");
    expect_fatal([&] { tarn_vocab_text_to_token(v, ""); }, "NABLA_ASSERT(pimpl->type != TARN_VOCAB_TYPE_NONE) failed");
    expect_fatal([&] { tarn_vocab_byte_to_token(v, 'a'); }, "NABLA_ASSERT(get_type() != TARN_VOCAB_TYPE_NONE) failed");
    // the piece cache of a NONE vocabulary is empty
    EXPECT_THROW(tarn_vocab_get_token_text_ref(v, 0), std::out_of_range);
}

// A text must match a whole token: "worl" is a prefix of "world" and still gives the null id. A
// miss is a normal result here and does not throw, unlike a miss in the byte lookup.
TEST(VocabAccessors, TextToToken) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.add("hello");
    b.add("world");
    const auto vocab = b.build();
    EXPECT_EQ(tarn_vocab_text_to_token(vocab.get(), "world"), 1);
    EXPECT_EQ(tarn_vocab_text_to_token(vocab.get(), "worl"), TARN_TOKEN_NULL);
    EXPECT_EQ(tarn_vocab_text_to_token(vocab.get(), ""), TARN_TOKEN_NULL);
}

TEST(VocabAccessors, ByteToTokenPerType) {
    {   // SPM and UGM: the byte token, else the one-byte text, else an error
        for (auto type : {TARN_VOCAB_TYPE_SPM, TARN_VOCAB_TYPE_UGM}) {
            // "A" takes id 0 and the byte tokens start at id 1, so byte 0x41 must give 1 + 65 =
            // 66. Getting 0 would mean that the one-byte text was preferred to the byte token.
            vocab_builder with_bytes(type);
            with_bytes.add("A");
            const tarn_token first = with_bytes.add_byte_tokens();
            const auto v1 = with_bytes.build();
            EXPECT_EQ(tarn_vocab_byte_to_token(v1.get(), 0x41), first + 0x41);
            EXPECT_EQ(tarn_vocab_byte_to_token(v1.get(), 0x00), first);

            // Without byte tokens the one-byte text is used: 'A' gives id 1. Byte 0 gives the
            // token with the empty text, id 2, as a text that ends at its first zero byte would.
            // 'B' has neither form and throws.
            vocab_builder plain(type);
            plain.add("x");
            const tarn_token a = plain.add("A");
            const tarn_token empty = plain.add("");
            const auto v2 = plain.build();
            EXPECT_EQ(tarn_vocab_byte_to_token(v2.get(), 'A'), a);
            EXPECT_EQ(tarn_vocab_byte_to_token(v2.get(), 0), empty);
            EXPECT_THROW(tarn_vocab_byte_to_token(v2.get(), 'B'), std::out_of_range);
        }
    }
    {   // BPE and WPM: the byte-level symbol
        for (auto type : {TARN_VOCAB_TYPE_BPE, TARN_VOCAB_TYPE_WPM}) {
            vocab_builder b(type);
            // "<0x20>" is a decoy at id 0: these two types must look for the byte's symbol and
            // find id 1. The symbol of a space is not the space itself, whereas 'a' is its own
            // symbol.
            b.add("<0x20>");
            const tarn_token space = b.add(unicode_byte_symbol(' '));
            const tarn_token a = b.add("a");
            const auto v = b.build();
            EXPECT_EQ(tarn_vocab_byte_to_token(v.get(), ' '), space);
            EXPECT_EQ(tarn_vocab_byte_to_token(v.get(), 'a'), a);
            EXPECT_THROW(tarn_vocab_byte_to_token(v.get(), 'b'), std::out_of_range);
        }
    }
    {   // PLaMo: only "<0xXX>"
        for (auto type : {TARN_VOCAB_TYPE_PLAMO2, TARN_VOCAB_TYPE_PLAMO3}) {
            vocab_builder b(type);
            // The one-byte text "A" is present but does not count for these types, so looking up
            // 'A' throws although SPM would have found it.
            b.add("A");
            const tarn_token byte = b.add("<0xFF>", TARN_TOKEN_ATTR_BYTE);
            const auto v = b.build();
            EXPECT_EQ(tarn_vocab_byte_to_token(v.get(), 0xFF), byte);
            EXPECT_THROW(tarn_vocab_byte_to_token(v.get(), 'A'), std::out_of_range);
        }
    }
    {
        vocab_builder b(TARN_VOCAB_TYPE_TEST);
        // The TEST type gives the null id without searching, even though a matching byte token
        // exists.
        b.add("<0x41>");
        const auto v = b.build();
        EXPECT_EQ(tarn_vocab_byte_to_token(v.get(), 'A'), TARN_TOKEN_NULL);
    }
    {
        vocab_builder b(TARN_VOCAB_TYPE_RWKV);
        // RWKV has no byte lookup at all: the call aborts even with "A" in the vocabulary.
        b.add("A");
        const auto v = b.build();
        expect_fatal([&] { tarn_vocab_byte_to_token(v.get(), 'A'); }, "fatal error");
    }
}

// A lookup that misses says what the model's vocabulary lacks, not the container's own text:
// request text and request ids reach these lookups.
TEST(VocabAccessors, MissesNameWhatTheVocabularyLacks) {
    // One vocabulary and a byte it cannot spell. The tokens are near misses, such as "<0x0a>" for
    // byte 0x0A, where the lower-case digit keeps it from matching.
    struct row {
        const char * name;
        enum tarn_vocab_type type;
        std::vector<std::string> tokens;
        uint8_t byte;
    };
    const std::vector<row> rows = {
        {"SPM without the byte token or the one-byte text", TARN_VOCAB_TYPE_SPM, {"<0x41>", "a"}, 0xE2},
        {"SPM without the byte token of byte 0", TARN_VOCAB_TYPE_SPM, {"<0x01>"}, 0x00},
        {"UGM", TARN_VOCAB_TYPE_UGM, {"<0x41>"}, 0x42},
        {"BPE without the byte-level symbol", TARN_VOCAB_TYPE_BPE, {"<0xC3>", "a"}, 0xC3},
        {"WPM", TARN_VOCAB_TYPE_WPM, {"a"}, 0x7F},
        {"PLaMo2", TARN_VOCAB_TYPE_PLAMO2, {"A"}, 0x41},
        {"PLaMo3", TARN_VOCAB_TYPE_PLAMO3, {"<0x0a>"}, 0x0A},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        vocab_builder b(r.type);
        for (const std::string & t : r.tokens) {
            b.add(t);
        }
        b.fill_piece_cache();
        const auto vocab = b.build();
        const tarn_vocab * v = vocab.get();
        // The longest message is 49 characters plus the terminator, so 64 bytes hold it uncut.
        char expected[64];
        snprintf(expected, sizeof(expected), "the model's vocabulary has no token for byte 0x%02X", r.byte);
        EXPECT_EQ(thrown_by([&] { tarn_vocab_byte_to_token(v, r.byte); }), expected);
        // thrown_by gives the text alone, so the call is repeated to check the exception type that
        // callers catch.
        EXPECT_THROW(tarn_vocab_byte_to_token(v, r.byte), std::out_of_range);

        const std::string n = std::to_string(r.tokens.size());
        // The first id equals the token count, one past the last valid id. For the first row the
        // message ends "id 2 (it has 2 tokens)"; the word "tokens" stays plural for a count of 1
        // as well.
        for (const tarn_token bad : {(tarn_token) r.tokens.size(), -1, 70000}) {
            SCOPED_TRACE(bad);
            const std::string id_message =
                "the model's vocabulary has no token with id " + std::to_string(bad) + " (it has " + n + " tokens)";
            EXPECT_EQ(thrown_by([&] { tarn_vocab_get_attr(v, bad); }), id_message);
            EXPECT_EQ(thrown_by([&] { tarn_vocab_get_text(v, bad); }), id_message);
            EXPECT_EQ(thrown_by([&] { tarn_vocab_get_token_text_ref(v, bad); }), id_message);
            EXPECT_EQ(thrown_by([&] { v->token_to_piece(bad, true); }), id_message);
            // Id 0 is valid and comes first, so the message must name the second id, and no
            // partial text is returned.
            EXPECT_EQ(thrown_by([&] { v->detokenize(std::vector<tarn_token>{0, bad}, false); }), id_message);
            EXPECT_THROW(v->get_token_data(bad), std::out_of_range);
        }
    }
}

TEST(VocabAccessors, TypeNames) {
    // The numbers are spelled out because they belong to the enum's fixed values: TEST sits at 7,
    // between the two PLaMo types. 9 has no name and must give "unknown" without stopping the
    // program.
    const std::vector<std::pair<int, std::string>> names = {
        {0, "no vocab"}, {1, "SPM"},    {2, "BPE"},  {3, "WPM"},    {4, "UGM"},
        {5, "RWKV"},     {6, "PLaMo2"}, {7, "TEST"}, {8, "PLaMo3"}, {9, "unknown"},
    };
    for (const auto & [type, name] : names) {
        tarn_vocab vocab;
        vocab.pimpl->type = (enum tarn_vocab_type) type;
        EXPECT_EQ(vocab.type_name(), name);
    }
}

TEST(VocabPrintInfo, BpeVocabularyLines) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.add("!");
    b.add("hello");
    const tarn_token bos = b.add("<|bos|>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token eos = b.add("<|eos|>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token lf = b.add("\xC4\x8A");
    const tarn_token eot = b.add("<|eot|>", TARN_TOKEN_ATTR_CONTROL);
    // print_info writes only how many merges there are, so any two pairs do.
    b.merge("h", "e").merge("l", "l");
    // Both ids get an EOG line, in rising order. The EOT id itself is not set in the record, so
    // token 5 shows up only there.
    b.eog(eos).eog(eot);
    tarn_vocab::impl & r = b.rec();
    r.special_bos_id = bos;
    r.special_eos_id = eos;
    r.special_unk_id = TARN_TOKEN_NULL;
    r.linefeed_id = lf;
    const auto vocab = b.build();

    tarn_log_capture capture;
    vocab->print_info();
    // The longest texts, such as "<|bos|>", have 7 bytes, hence the last line. The LF line shows
    // the stored symbol, not a real line break, and the unset UNK id gets no line at all.
    const std::vector<std::string> expected = {
        "print_info: vocab type            = BPE\n",         "print_info: n_vocab               = 6\n",
        "print_info: n_merges              = 2\n",           "print_info: BOS token             = 2 '<|bos|>'\n",
        "print_info: EOS token             = 3 '<|eos|>'\n", "print_info: LF token              = 4 '\xC4\x8A'\n",
        "print_info: EOG token             = 3 '<|eos|>'\n", "print_info: EOG token             = 5 '<|eot|>'\n",
        "print_info: max token length      = 7\n",
    };
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_EQ(capture.at_level(NABLA_LOG_LEVEL_INFO).size(), expected.size());
}

TEST(VocabPrintInfo, EverySpecialLineInOrder) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    for (int i = 0; i < 15; i++) {
        b.add("t" + std::to_string(i));
    }
    tarn_vocab::impl & r = b.rec();
    // The order here must match the labels below, because field i gets id i and is looked for on
    // line i of the special tokens.
    tarn_token * fields[] = {&r.special_bos_id,     &r.special_eos_id,     &r.special_eot_id,     &r.special_eom_id,
                             &r.special_unk_id,     &r.special_sep_id,     &r.special_pad_id,     &r.special_mask_id,
                             &r.linefeed_id,        &r.special_fim_pre_id, &r.special_fim_suf_id, &r.special_fim_mid_id,
                             &r.special_fim_pad_id, &r.special_fim_rep_id, &r.special_fim_sep_id};
    for (int i = 0; i < 15; i++) {
        *fields[i] = i;
    }
    const auto vocab = b.build();
    tarn_log_capture capture;
    vocab->print_info();
    const std::vector<std::string> labels = {
        "BOS token             = ", "EOS token             = ", "EOT token             = ", "EOM token             = ",
        "UNK token             = ", "SEP token             = ", "PAD token             = ", "MASK token            = ",
        "LF token              = ", "FIM PRE token         = ", "FIM SUF token         = ", "FIM MID token         = ",
        "FIM PAD token         = ", "FIM REP token         = ", "FIM SEP token         = ",
    };
    // Three heading lines (type, token count, merge count), fifteen special tokens and the closing
    // length make 19 lines. No EOG line appears, since setting the ids directly marks no token as
    // ending generation. The loop below indexes the lines, so a wrong count must stop the test.
    ASSERT_EQ(capture.lines().size(), 3 + labels.size() + 1);
    for (size_t i = 0; i < labels.size(); i++) {
        EXPECT_EQ(capture.lines()[3 + i],
                  "print_info: " + labels[i] + std::to_string(i) + " 't" + std::to_string(i) + "'\n");
    }
    // "t10" to "t14" are the longest texts, with 3 bytes.
    EXPECT_EQ(capture.lines().back(), "print_info: max token length      = 3\n");
}

TEST(VocabPrintInfo, NoneVocabularyLines) {
    vocab_builder b(TARN_VOCAB_TYPE_NONE);
    for (int i = 0; i < 5; i++) {
        b.add_unmapped("");
    }
    tarn_vocab::impl & r = b.rec();
    // An id that is set would add a line of its own, so these are cleared to leave just the four
    // general lines.
    for (tarn_token * id : {&r.special_bos_id, &r.special_eos_id, &r.special_unk_id, &r.linefeed_id}) {
        *id = TARN_TOKEN_NULL;
    }
    const auto vocab = b.build();
    const tarn_vocab * v = vocab.get();
    EXPECT_EQ(tarn_vocab_n_tokens(v), 5);
    EXPECT_EQ(tarn_vocab_bos(v), TARN_TOKEN_NULL);
    EXPECT_EQ(tarn_vocab_eos(v), TARN_TOKEN_NULL);

    tarn_log_capture capture;
    v->print_info();
    const std::vector<std::string> expected = {
        "print_info: vocab type            = no vocab\n",
        "print_info: n_vocab               = 5\n",
        "print_info: n_merges              = 0\n",
        "print_info: max token length      = 0\n",
    };
    EXPECT_EQ(capture.lines(), expected);
}

}   // namespace
