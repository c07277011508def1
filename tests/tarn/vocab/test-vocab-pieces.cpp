// Token pieces and detokenization: per-type piece rules, byte tokens, byte-level decoding, RWKV
// escapes, buffer handling, and the joined text with its space clean-up.
#include "abort-capture.h"
#include "vocab/tarn-vocab.h"
#include "vocab/unicode.h"
#include "vocab-builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Vocabulary text spells a space as this marker. It takes three bytes in UTF-8 but becomes one
// byte in a piece, so stored text and piece differ in length: MARK + "abcd" is 7 bytes of text and
// 5 bytes of piece.
const std::string MARK = "\xE2\x96\x81";   // U+2581

// The piece through the buffer entry, with room to spare.
std::string piece(const tarn_vocab & v, tarn_token id, bool special, int32_t lstrip = 0) {
    char buf[256];
    // A negative result means the buffer was too small. EXPECT_GE records that without stopping,
    // so the return below clamps the length to 0 rather than turning a negative count into a huge
    // one. The length is passed explicitly because the call reports a count and the tests do not
    // rely on a terminator.
    const int32_t n = tarn_token_to_piece(&v, id, buf, sizeof(buf), lstrip, special);
    EXPECT_GE(n, 0);
    return std::string(buf, n > 0 ? n : 0);
}

// Same contract as piece(), for a whole token list. Expected texts must stay within 256 bytes, or
// the size check fails and an empty string comes back.
std::string detok(const tarn_vocab & v, const std::vector<tarn_token> & tokens, bool remove_special,
                  bool unparse_special) {
    char buf[256];
    const int32_t n =
        tarn_detokenize(&v, tokens.data(), (int32_t) tokens.size(), buf, sizeof(buf), remove_special, unparse_special);
    EXPECT_GE(n, 0);
    return std::string(buf, n > 0 ? n : 0);
}

struct piece_case {
    tarn_token id;
    bool special;
    // The most leading spaces to drop, counted after markers have become spaces. It is an upper
    // limit: a text with two spaces loses one for 1 and both for 5.
    int32_t lstrip;
    std::string expected;
};

void check_pieces(const tarn_vocab & v, const std::vector<piece_case> & cases) {
    for (const piece_case & c : cases) {
        // The trace names the failing row, since every row reports from the same EXPECT_EQ. That
        // check is non-fatal, so the remaining rows still run after a mismatch.
        SCOPED_TRACE("token " + std::to_string(c.id) + " special " + std::to_string(c.special) + " lstrip " +
                     std::to_string(c.lstrip));
        EXPECT_EQ(piece(v, c.id, c.special, c.lstrip), c.expected);
    }
}

TEST(VocabPieces, SpmWpmUgmRules) {
    // One table serves all three types, so a rule changed for just one of them fails here with
    // that type in the trace.
    for (auto type : {TARN_VOCAB_TYPE_SPM, TARN_VOCAB_TYPE_UGM, TARN_VOCAB_TYPE_WPM}) {
        SCOPED_TRACE((int) type);
        vocab_builder b(type);
        const tarn_token unk = b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
        const tarn_token ctl = b.add("<s>", TARN_TOKEN_ATTR_CONTROL);
        const tarn_token user = b.add(" <user>", TARN_TOKEN_ATTR_USER_DEFINED);
        const tarn_token hello = b.add(MARK + "Hello");
        const tarn_token two = b.add(MARK + MARK + "two");
        const tarn_token unused = b.add("zz", TARN_TOKEN_ATTR_UNUSED);
        const tarn_token undefined = b.add("yy", TARN_TOKEN_ATTR_UNDEFINED);
        const auto v = b.build();
        // Unknown and control tokens show their text only when special is set, while user-defined
        // text shows either way and still obeys lstrip. Unused and undefined tokens give nothing
        // even with special set.
        check_pieces(*v, {
                             {unk, false, 0, ""},
                             {unk, true, 0, "<unk>"},
                             {ctl, false, 0, ""},
                             {ctl, true, 0, "<s>"},
                             {user, false, 0, " <user>"},
                             {user, true, 1, "<user>"},
                             {hello, false, 0, " Hello"},
                             {hello, false, 1, "Hello"},
                             {two, false, 1, " two"},
                             {two, false, 5, "two"},
                             {unused, true, 0, ""},
                             {undefined, true, 0, ""},
                         });
    }
}

TEST(VocabPieces, ByteTokens) {
    for (auto type : {TARN_VOCAB_TYPE_SPM, TARN_VOCAB_TYPE_UGM, TARN_VOCAB_TYPE_BPE}) {
        vocab_builder b(type);
        // The returned id is that of byte 0 and the others follow in byte order, so the token for
        // byte b is first + b.
        const tarn_token first = b.add_byte_tokens();
        const auto v = b.build();
        EXPECT_EQ(piece(*v, first + 0x0A, false), "\n");
        // A lone 0xFF is not valid UTF-8; the piece must be the raw byte and not an encoded
        // character.
        EXPECT_EQ(piece(*v, first + 0xFF, false), "\xFF");
        EXPECT_EQ(tarn_vocab_token_to_byte(v.get(), first + 0x7F), 0x7F);
    }
    {   // a byte token of a WPM vocabulary has no byte
        vocab_builder b(TARN_VOCAB_TYPE_WPM);
        const tarn_token first = b.add_byte_tokens();
        const auto v = b.build();
        const abort_result r = run_expect_abort([&] { piece(*v, first + 1, false); });
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, "fatal error")) << r.err;
    }
    {   // a token without the byte attribute
        vocab_builder b(TARN_VOCAB_TYPE_SPM);
        // The text has the shape of a byte token, but the attribute is the default one. The
        // assertion must therefore go by the attribute and not by the spelling.
        const tarn_token t = b.add("<0x41>");
        const auto v = b.build();
        const abort_result r = run_expect_abort([&] { tarn_vocab_token_to_byte(v.get(), t); });
        EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(is_byte(id)) failed")) << r.err;
    }
}

TEST(VocabPieces, BpeRules) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    // With this off, normal tokens go through byte-level decoding, where "\xC4\xA0" stands for a
    // space. The flag is switched on further down to reach the marker rule.
    b.rec().escape_whitespaces = false;
    const tarn_token hello = b.add("\xC4\xA0hello");   // byte-level " hello"
    // Decoding keeps the "a", then reports the symbol it cannot map: the prefix "[UNK_BYTE_0x",
    // the symbol's bytes in hex "e282ac", the whole token text "a\xE2\x82\xAC" and "]". The "a"
    // right after the hex digits in the expected string is thus the start of that text.
    const tarn_token euro = b.add("a\xE2\x82\xAC");    // U+20AC has no byte
    const tarn_token ctl = b.add("<|c|>", TARN_TOKEN_ATTR_CONTROL);
    // User-defined text is not byte-level decoded, so the two bytes "\xC4\xA0" come out as they
    // are, unlike in the normal token above.
    const tarn_token user = b.add("\xC4\xA0raw", TARN_TOKEN_ATTR_USER_DEFINED);
    const tarn_token marked = b.add(MARK + "x");
    const auto v = b.build();
    check_pieces(*v, {
                         {hello, false, 0, " hello"},
                         {hello, false, 1, "hello"},
                         {euro, false, 0, "a[UNK_BYTE_0xe282aca\xE2\x82\xAC]"},
                         {ctl, false, 0, ""},
                         {ctl, true, 0, "<|c|>"},
                         {user, false, 0, "\xC4\xA0raw"},
                     });
    // with escaped whitespace the marker turns back into a space; soprano keeps the text as it is
    v->pimpl->escape_whitespaces = true;
    EXPECT_EQ(piece(*v, marked, false), " x");
    // The flag stays on, so these two checks show that the pre-type takes precedence over it.
    // Neither the marker nor the byte-level space is converted.
    v->pimpl->pre_type = TARN_VOCAB_PRE_TYPE_SOPRANO;
    EXPECT_EQ(piece(*v, marked, false), MARK + "x");
    EXPECT_EQ(piece(*v, hello, false), "\xC4\xA0hello");
}

TEST(VocabPieces, RwkvEscapes) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\\x41\\n", "A\n"}, {"\\x4A", "\x51"},   // 'A' counts 17: 4 * 16 + 17
        {"\\x4a", "J"},      {"\\t\\r\\q\\\\", "\t\rq\\"},
        {"plain", "plain"},  {"ab\\", "ab"},   // a backslash at the very end emits nothing
        {"ab\\x4", "ab"},                      // too few digits at the end emit nothing
        {" a", " a"},
    };
    vocab_builder b(TARN_VOCAB_TYPE_RWKV);
    for (const auto & row : rows) {
        // Tokens are added in row order to an empty builder, so the row index doubles as the token
        // id in the loop below.
        b.add(row.first);
    }
    const auto v = b.build();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].first);
        // Each row is checked twice, through the conversion function and through the piece call,
        // so a difference between the two shows up.
        EXPECT_EQ(unescape_rwkv_text(rows[i].first), rows[i].second);
        // lstrip does not apply on the uncached RWKV path
        EXPECT_EQ(piece(*v, (tarn_token) i, false, 1), rows[i].second);
    }
}

TEST(VocabPieces, PlamoAndTest) {
    for (auto type : {TARN_VOCAB_TYPE_PLAMO2, TARN_VOCAB_TYPE_PLAMO3}) {
        vocab_builder b(type);
        const tarn_token byte = b.add("<0x41>", TARN_TOKEN_ATTR_BYTE);
        const tarn_token looks_like_byte = b.add("<0x42>");
        const tarn_token bad_digits = b.add("<0xZZ>", TARN_TOKEN_ATTR_BYTE);
        const tarn_token text = b.add(" hi");
        const auto v = b.build();
        // A byte token needs both the attribute and valid hex digits. With either missing, the
        // text is rendered literally. The lstrip of 1 removes the space of " hi" but leaves the
        // byte "A" alone.
        check_pieces(*v, {
                             {byte, false, 1, "A"},
                             {looks_like_byte, false, 0, "<0x42>"},
                             {bad_digits, false, 0, "<0xZZ>"},
                             {text, false, 1, "hi"},
                         });
        char c = '#';
        // With no room at all, the one-byte piece is reported as -1 and the character stays
        // untouched.
        EXPECT_EQ(tarn_token_to_piece(v.get(), byte, &c, 0, 0, false), -1);
        EXPECT_EQ(c, '#');
    }
    vocab_builder b(TARN_VOCAB_TYPE_TEST);
    // 300 tokens make id 255 valid. The piece for this type is the id in hex, not the stored text:
    // 255 gives "ff" where the text is "t255".
    for (int i = 0; i < 300; i++) {
        b.add("t" + std::to_string(i));
    }
    const auto v = b.build();
    EXPECT_EQ(piece(*v, 255, false), "ff");
    EXPECT_EQ(piece(*v, 0, false), "0");
}

TEST(VocabPieces, ShortBufferWritesNothing) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    const tarn_token one = b.add("x");
    const tarn_token five = b.add(MARK + "abcd");
    const auto v = b.build();
    char buf[8];
    // The fill makes a stray write visible. The comparison below covers all 8 bytes after two
    // failed calls, so even a partial copy of the five-byte piece would be caught.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(tarn_token_to_piece(v.get(), one, buf, 0, 0, false), -1);
    EXPECT_EQ(tarn_token_to_piece(v.get(), five, buf, 4, 0, false), -5);
    EXPECT_EQ(std::string(buf, 8), "########");
    // skipped leading spaces do not count
    EXPECT_EQ(tarn_token_to_piece(v.get(), five, buf, 4, 1, false), 4);
    // The four bytes fill the stated length exactly, which leaves no space for a terminator;
    // callers have to use the returned count.
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(VocabPieces, CachedPiecesApplyLstripOnEveryPath) {
    vocab_builder b(TARN_VOCAB_TYPE_RWKV);
    const tarn_token spaced = b.add(" a");
    const tarn_token ctl = b.add("<c>", TARN_TOKEN_ATTR_CONTROL);
    // The cache is filled once both tokens exist and before build() hands out the vocabulary. With
    // it, lstrip works for RWKV too, whereas the uncached path in RwkvEscapes ignores it.
    b.fill_piece_cache();
    const auto v = b.build();
    EXPECT_EQ(v->pimpl->cache_token_to_piece[spaced], " a");
    EXPECT_EQ(piece(*v, spaced, false, 1), "a");
    // The cache does not bypass the special flag: the control token is still silent without it.
    EXPECT_EQ(piece(*v, ctl, false), "");
    EXPECT_EQ(piece(*v, ctl, true), "<c>");
    // Only ids 0 and 1 exist, so 2 is the first id past the end. The exception passes out through
    // the helper, which does not catch it.
    EXPECT_THROW(piece(*v, 2, true), std::out_of_range);
}

TEST(VocabPieces, PieceStringsAroundTheFirstGuess) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    // 15 bytes is what a std::string holds in place in libstdc++, so the pair covers a piece that
    // just fits and one that is a byte longer. Both must come back whole.
    const std::string fifteen(15, 'q');
    const std::string sixteen(16, 'r');
    const tarn_token t15 = b.add(fifteen, TARN_TOKEN_ATTR_USER_DEFINED);
    const tarn_token t16 = b.add(sixteen, TARN_TOKEN_ATTR_USER_DEFINED);
    const tarn_token t0 = b.add("<c>", TARN_TOKEN_ATTR_CONTROL);
    const auto v = b.build();
    EXPECT_EQ(tarn_vocab_token_to_piece_string(v.get(), t15, true), fifteen);
    EXPECT_EQ(tarn_vocab_token_to_piece_string(v.get(), t16, true), sixteen);
    EXPECT_EQ(tarn_vocab_token_to_piece_string(v.get(), t0, false), "");
    EXPECT_EQ(tarn_vocab_token_to_piece_string(v.get(), t0, true), "<c>");
}

TEST(VocabDetokenize, LeadingSpaceAndSpecialTokens) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    const tarn_token bos = b.add("<s>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token eos = b.add("</s>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token hello = b.add(MARK + "Hello");
    const tarn_token world = b.add(MARK + "world");
    // This reference reaches into the builder's record, so the settings are made before build().
    // Later changes in these tests go through v->pimpl instead.
    tarn_vocab::impl & r = b.rec();
    r.special_bos_id = bos;
    r.special_eos_id = eos;
    r.add_space_prefix = true;
    r.add_bos = true;
    r.add_eos = true;
    const auto v = b.build();

    // The first token's leading space is dropped because add_space_prefix is set; the space before
    // "world" belongs to a later token and stays.
    EXPECT_EQ(detok(*v, {hello, world}, false, false), "Hello world");
    // the skipped BOS switches the leading-space rule off
    EXPECT_EQ(detok(*v, {bos, hello, world, eos}, true, false), " Hello world");
    // a BOS that stays uses the rule up, even rendering as nothing
    EXPECT_EQ(detok(*v, {bos, hello, world, eos}, false, false), " Hello world");
    EXPECT_EQ(detok(*v, {bos, hello, world, eos}, false, true), "<s> Hello world</s>");
    // An empty list yields 0 and not an error. The data pointer of an empty vector may be null
    // here.
    EXPECT_EQ(detok(*v, {}, true, true), "");
}

TEST(VocabDetokenize, StripFirstPastSilentControlToken) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    const tarn_token ctl = b.add("<c>", TARN_TOKEN_ATTR_CONTROL);
    const tarn_token hi = b.add("\xC4\xA0hi");
    const tarn_token there = b.add("\xC4\xA0there");
    tarn_vocab::impl & r = b.rec();
    r.escape_whitespaces = false;
    r.prepend_scheme = 1;
    const auto v = b.build();
    // Under scheme 1 the strip waits for the first token that produces text. The control token is
    // silent, so " hi" loses its space. In the next check it renders as "<c>", which uses the
    // strip up, and the space stays.
    EXPECT_EQ(detok(*v, {ctl, hi, there}, false, false), "hi there");
    EXPECT_EQ(detok(*v, {ctl, hi, there}, false, true), "<c> hi there");
    v->pimpl->prepend_scheme = 2;
    // Scheme 2 does not carry the strip past the silent token, so " hi" keeps its space.
    EXPECT_EQ(detok(*v, {ctl, hi, there}, false, false), " hi there");
}

TEST(VocabDetokenize, CleanSpaces) {
    // The space before "?", "!", "." and "," goes, and a lone apostrophe loses the space on both
    // sides. The suffixes 'm, 's, 've and 're are joined to the word, while 't, 'll and 'd are
    // deliberately expected to stay apart.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Hello , world !", "Hello, world!"},
        {"it ' s", "it's"},
        {"I 'm", "I'm"},
        {"we 're here .", "we're here."},
        {"they 've", "they've"},
        {"don 't", "don 't"},
        {"he 'll", "he 'll"},
        {"she 'd", "she 'd"},
        {" ?", "?"},
        {"a", "a"},
    };
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    for (const auto & row : rows) {
        // User-defined text skips byte-level decoding, so its plain spaces reach the clean-up
        // exactly as written in the row.
        b.add(row.first, TARN_TOKEN_ATTR_USER_DEFINED);
    }
    b.rec().clean_spaces = true;
    const auto v = b.build();
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(detok(*v, {(tarn_token) i}, false, false), rows[i].second) << rows[i].first;
    }
    v->pimpl->clean_spaces = false;
    EXPECT_EQ(detok(*v, {0}, false, false), rows[0].first);
}

TEST(VocabDetokenize, BufferShortAtTheSecondOfThreePieces) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    const tarn_token ab = b.add("ab");
    const tarn_token cd = b.add("cd");
    const tarn_token ef = b.add("ef");
    const auto v = b.build();
    const std::vector<tarn_token> tokens = {ab, cd, ef};
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(tarn_detokenize(v.get(), tokens.data(), 3, buf, 3, false, false), -6);
    // "ab" fits, then "cd" needs two bytes with one left, so nothing more is written. The total
    // still counts all three pieces, 2 + 2 + 2, hence -6. The array is larger than the stated 3
    // bytes so that the fourth can be inspected as well.
    EXPECT_EQ(std::string(buf, 4), "ab##");
    EXPECT_EQ(tarn_detokenize(v.get(), tokens.data(), 3, buf, 6, false, false), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

// Whatever the buffer, the answer is the size of the text the call writes when the buffer is large
// enough: minus it when the buffer is smaller, with or without the space clean-up.
TEST(VocabDetokenize, ReportedSizeIsTheSizeThenWritten) {
    const enum tarn_vocab_type types[] = {TARN_VOCAB_TYPE_SPM,  TARN_VOCAB_TYPE_BPE,   TARN_VOCAB_TYPE_WPM,
                                          TARN_VOCAB_TYPE_UGM,  TARN_VOCAB_TYPE_RWKV,  TARN_VOCAB_TYPE_PLAMO2,
                                          TARN_VOCAB_TYPE_TEST, TARN_VOCAB_TYPE_PLAMO3};
    for (const enum tarn_vocab_type type : types) {
        for (const bool clean : {false, true}) {
            for (const bool cached : {false, true}) {
                vocab_builder b(type);
                const tarn_token ctl = b.add("<|eot|>", TARN_TOKEN_ATTR_CONTROL);
                std::vector<tarn_token> words;
                for (const char * text : {" Hello", " ,", " world", " !", " '", " s", " .", " 're"}) {
                    words.push_back(b.add(text, TARN_TOKEN_ATTR_USER_DEFINED));
                }
                tarn_vocab::impl & r = b.rec();
                r.clean_spaces = clean;
                r.add_space_prefix = true;
                r.escape_whitespaces = false;
                if (cached) {
                    b.fill_piece_cache();
                }
                const auto v = b.build();
                std::vector<tarn_token> tokens = words;
                // One control token sits between " world" and " !", the other at the end.
                // Depending on unparse_special they are silent or spelled out, so both the middle
                // and the tail of the text change size.
                tokens.insert(tokens.begin() + 3, ctl);
                tokens.push_back(ctl);
                for (const bool unparse_special : {false, true}) {
                    SCOPED_TRACE("type " + std::to_string((int) type) + " clean " + std::to_string(clean) + " cached " +
                                 std::to_string(cached) + " special " + std::to_string(unparse_special));
                    std::vector<char> big(512);
                    const int32_t n_full = tarn_detokenize(v.get(), tokens.data(), (int32_t) tokens.size(), big.data(),
                                                           (int32_t) big.size(), false, unparse_special);
                    // This has to stop the test: a negative count cast to size_t in the next line
                    // would ask for an enormous string.
                    ASSERT_GT(n_full, 0);
                    const std::string full(big.data(), (size_t) n_full);
                    // Every length is tried: all that are too short, the exact fit, and four with
                    // slack. A size that is only wrong when the text breaks off inside a certain
                    // piece cannot slip through.
                    for (int32_t len = 0; len <= n_full + 4; ++len) {
                        // The vector has one byte more than the call is told about. That last '#'
                        // is the guard checked at the end of the loop, and it also keeps data()
                        // usable for length 0.
                        std::vector<char> buf((size_t) len + 1, '#');
                        const int32_t n = tarn_detokenize(v.get(), tokens.data(), (int32_t) tokens.size(), buf.data(),
                                                          len, false, unparse_special);
                        if (len < n_full) {
                            ASSERT_EQ(n, -n_full) << "buffer " << len;
                        } else {
                            ASSERT_EQ(n, n_full) << "buffer " << len;
                            EXPECT_EQ(std::string(buf.data(), (size_t) n), full);
                        }
                        EXPECT_EQ(buf[(size_t) len], '#') << "written past the buffer of " << len;
                    }
                }
                // The raw words contain " Hello" followed by " ,", so finding no " ," proves the
                // clean-up ran. The TEST type is left out because its pieces are ids and never
                // contain these texts.
                if (clean && type != TARN_VOCAB_TYPE_TEST) {
                    // the clean-up did shorten this text, so the sizes above were not the raw ones
                    EXPECT_EQ(detok(*v, words, false, false).find(" ,"), std::string::npos);
                }
            }
        }
    }
}

TEST(VocabDetokenize, StringsGrowAndNoneGivesNothing) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    const tarn_token word = b.add(MARK + "abcdefgh");
    const auto v = b.build();
    // Each word renders as 9 bytes, so three tokens give 27 bytes and a result sized by the token
    // count would not hold it.
    EXPECT_EQ(v->detokenize({word, word, word}, false), " abcdefgh abcdefgh abcdefgh");
    EXPECT_EQ(tarn_vocab_detokenize_string(v.get(), {word}, false), " abcdefgh");

    vocab_builder none(TARN_VOCAB_TYPE_NONE);
    none.add_unmapped("x");
    const auto n = none.build();
    const tarn_token t = 0;
    char c = '#';
    // A vocabulary of type NONE answers 0, not a negative size, and leaves the buffer alone even
    // though there is room for one byte.
    EXPECT_EQ(tarn_detokenize(n.get(), &t, 1, &c, 1, false, true), 0);
    EXPECT_EQ(c, '#');
}

TEST(VocabDetokenize, WithoutTokenizerIsFatal) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("a");
    // Passing false leaves the tokenizer uninitialized, which is the state the assertion below
    // reports. The message repeats the asserted expression as written, including its quoted text.
    const auto v = b.build(false);
    const abort_result r = run_expect_abort([&] { v->detokenize({0}, false); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(
        r.err,
        "NABLA_ASSERT(tokenizer && \"Tokenizer not initialized. Call tarn_vocab::init_tokenizer() first.\") failed"))
        << r.err;
}

TEST(VocabTextConversions, ReplaceEachAndByteLevel) {
    std::string text = MARK + "a" + MARK + MARK;
    // The replacement works in place and takes each marker separately, including the adjacent pair
    // at the end: 10 bytes shrink to 4.
    unescape_whitespace(text);
    EXPECT_EQ(text, " a  ");
    std::string all;
    for (int byte = 0; byte < 256; byte++) {
        // Symbols for some bytes take more than one byte, such as "\xC4\xA0" for the space, so the
        // joined text is longer than 256 bytes and must decode back to exactly 256.
        all += unicode_byte_symbol((uint8_t) byte);
    }
    const std::string decoded = decode_byte_level_text(all);
    // A shorter result must end the test here, because the loop below indexes all 256 positions.
    ASSERT_EQ(decoded.size(), 256u);
    for (int byte = 0; byte < 256; byte++) {
        // The cast matters where char is signed: 0xFF would otherwise compare as -1 against 255.
        EXPECT_EQ((uint8_t) decoded[byte], byte);
    }
}

}   // namespace
