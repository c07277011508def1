// The BPE session variants: text mixed with DNA (tags, k-mers, automatic detection, grouped
// DNA) and the white-space separated words.
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The cast is unchecked, so the vocabulary must carry a BPE tokenizer. The reference points into
// the vocabulary, which has to outlive the session made from it.
const llm_tokenizer_bpe & bpe_of(const tarn_vocab & v) {
    return static_cast<const llm_tokenizer_bpe &>(*v.pimpl->tokenizer);
}

std::vector<tarn_token> dna(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_hybriddna_session session(v, bpe_of(v));
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

// Runs the ordinary BPE session on the same vocabulary and tokenizer as dna. It supplies the
// expected ids for text parts, so the table checks where the DNA session cuts and not how BPE
// encodes.
std::vector<tarn_token> plain(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_bpe_session session(v, bpe_of(v));
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

// A row's expected output: pieces that are either plain BPE text or DNA ids.
struct part {
    enum {
        text,
        open,
        close,
        oov,
        kmer
    } kind;
    // Read for text and kmer only; the other kinds stand for one fixed token each.
    std::string value;
};

std::vector<tarn_token> expected_ids(const tarn_vocab & v, const std::vector<part> & parts) {
    std::vector<tarn_token> out;
    for (const part & p : parts) {
        switch (p.kind) {
            case part::text: {
                // Each text part is encoded on its own, as the session is expected to do with the
                // text around a region. Splitting one T into two could therefore change the
                // expected ids, because no merge crosses the border between parts.
                const std::vector<tarn_token> t = plain(v, p.value);
                out.insert(out.end(), t.begin(), t.end());
                break;
            }
            case part::open: out.push_back(v.text_to_token("<dna>")); break;
            case part::close: out.push_back(v.text_to_token("</dna>")); break;
            case part::oov: out.push_back(v.text_to_token("<oov>")); break;
            // A k-mer is stored with the marker behind its letters, which keeps it apart from an
            // ordinary token with the same letters.
            case part::kmer: out.push_back(v.text_to_token(p.value + tarn_kmer_marker)); break;
        }
    }
    return out;
}

const part OPEN{part::open, ""};
const part CLOSE{part::close, ""};
const part OOV{part::oov, ""};
part K(const std::string & letters) { return {part::kmer, letters}; }
part T(const std::string & text) { return {part::text, text}; }

struct dna_case {
    const char * name;
    bool auto_tags;
    bool pad_n;
    std::string text;
    std::vector<part> expected;
};

TEST(TokenizerDna, EdgeTable) {
    // Only these k-mers have tokens, and the rows rely on the gaps. "ACG TAC" is cut into "ACG
    // TA", which holds a space, and "C", which pads to CAAAAA; neither is listed, so both give
    // OOV. In the same way "AC<dna>GT" is nine characters of region text and gives two OOV.
    const std::vector<std::string> kmers = {"ACGTAC", "GTACGT", "GTACAA", "GTACNN", "ACGTAA"};
    // Six groups of five make 30 letters, which closed up are cut into five k-mers of six,
    // alternating ACGTAC and GTACGT with no rest to pad.
    const std::string G30 = "ACGTA CGTAC GTACG TACGT ACGTA CGTAC";
    // In the first row the ten letters ACGTACGTAC give ACGTAC and the rest GTAC, padded to GTACAA,
    // or to GTACNN when pad_n is set. The automatic rows sit on both sides of each limit: six
    // plain letters against five, and twelve letters with an ambiguity code against eleven.
    const std::vector<dna_case> cases = {
        {"tags and a padded rest", false, false, "<dna>ACGTACGTAC</dna>", {OPEN, K("ACGTAC"), K("GTACAA"), CLOSE}},
        {"pad with N when ANNNNN is a token",
         false,
         true,
         "<dna>ACGTACGTAC</dna>",
         {OPEN, K("ACGTAC"), K("GTACNN"), CLOSE}},
        {"letters upper-cased", false, false, "<dna>acgtac</dna>", {OPEN, K("ACGTAC"), CLOSE}},
        {"white space trimmed at both ends", false, false, "<dna> ACGTAC \n</dna>", {OPEN, K("ACGTAC"), CLOSE}},
        {"white space inside a k-mer", false, false, "<dna>ACG TAC</dna>", {OPEN, OOV, OOV, CLOSE}},
        {"ambiguity code", false, false, "<dna>ACGNAC</dna>", {OPEN, OOV, CLOSE}},
        {"close before open", false, false, "ACGTAC</dna> text", {K("ACGTAC"), CLOSE, T(" text")}},
        {"text before a close tag is DNA",
         false,
         false,
         "a</dna><dna>ACGTAC</dna>b",
         {OOV, CLOSE, OPEN, K("ACGTAC"), CLOSE, T("b")}},
        {"empty region closed", false, false, "</dna>b", {CLOSE, T("b")}},
        {"unclosed", false, false, "<dna>ACGT", {OPEN, K("ACGTAA")}},
        {"open inside a region", false, false, "<dna>AC<dna>GT</dna>", {OPEN, OOV, OOV, CLOSE}},
        {"text around regions", false, false, "x <dna>ACGTAC</dna> y", {T("x "), OPEN, K("ACGTAC"), CLOSE, T(" y")}},
        {"untagged DNA without auto tags", false, false, "see ACGTAC here", {T("see ACGTAC here")}},
        {"auto: six letters", true, false, "see ACGTAC here", {T("see "), OPEN, K("ACGTAC"), CLOSE, T(" here")}},
        {"auto: five letters stay text", true, false, "ACGTA", {T("ACGTA")}},
        {"auto: twelve ambiguity codes stay text", true, false, "NNNNNNNNNNNN", {T("NNNNNNNNNNNN")}},
        {"auto: one code in twelve letters", true, false, "ACGTACGTACGN", {OPEN, K("ACGTAC"), OOV, CLOSE}},
        {"auto: eleven letters with a code stay text", true, false, "ACGTACGTACN", {T("ACGTACGTACN")}},
        {"auto: six groups closed up",
         true,
         false,
         "x " + G30 + " y",
         {T("x "), OPEN, K("ACGTAC"), K("GTACGT"), K("ACGTAC"), K("GTACGT"), K("ACGTAC"), CLOSE, T(" y")}},
        {"auto: five groups unchanged",
         true,
         false,
         "x ACGTA CGTAC GTACG TACGT ACGTA y",
         {T("x ACGTA CGTAC GTACG TACGT ACGTA y")}},
        {"auto: sixth group followed by a letter", true, false, "x " + G30 + "x", {T("x " + G30 + "x")}},
    };
    for (const dna_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = make_dna_vocab(kmers, c.pad_n);
        // The flag is set on the finished vocabulary, before dna opens its session, so each row
        // needs a vocabulary of its own.
        v->pimpl->dna_auto_tags = c.auto_tags;
        EXPECT_EQ(dna(*v, c.text), expected_ids(*v, c.expected));
    }
}

TEST(TokenizerDna, WithoutOovTheTextIsPlainBpe) {
    // ACGTAA is what ACGT would be padded to, so a region handled as DNA would show in the ids.
    // Instead even the tags must come out as plain text does.
    const auto v = make_dna_vocab({"ACGTAA"}, false, false);
    const std::string text = "<dna>ACGT</dna>";
    EXPECT_EQ(dna(*v, text), plain(*v, text));
}

TEST(TokenizerDna, CompactGroups) {
    struct row {
        std::string in, out;
    };
    // Closing up takes at least six groups and twelve letters. The fifth row has eight groups with
    // 16 letters and keeps its full stop. Lower-case groups stay as they are, and so does a run
    // with another letter directly in front, since only five whole groups are left after it.
    const std::vector<row> rows = {
        {"ACGTA CGTAC GTACG TACGT ACGTA CGTAC", "ACGTACGTACGTACGTACGTACGTACGTAC"},
        {"A\tC G T A C", "A\tC G T A C"},   // six groups but fewer than 12 letters: unchanged
        {"acgta cgtac gtacg tacgt acgta cgtac", "acgta cgtac gtacg tacgt acgta cgtac"},
        {"xACGTA CGTAC GTACG TACGT ACGTA CGTAC", "xACGTA CGTAC GTACG TACGT ACGTA CGTAC"},
        {"AC GT AC GT AC GT AC GT.", "ACGTACGTACGTACGT."},
        {"", ""},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(llm_tokenizer_hybriddna_session::compact_dna_groups(r.in), r.out);
    }
}

std::unique_ptr<tarn_vocab> whitespace_vocab(bool lowercase) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.rec().tokenizer_model = "whitespace";
    b.rec().pre_type = TARN_VOCAB_PRE_TYPE_WHITESPACE;
    b.rec().escape_whitespaces = false;
    b.rec().normalizer_lowercase = lowercase;
    for (const char * t : {"h", "e", "l", "o", "H", "ll", "he", "hell", "hello", "Hello", "World", "world"}) {
        b.add(t);
    }
    // The ranks follow this order, so "hello" is built as ll, he, hell, hello. No merge starts
    // with H, which leaves "Hello" in pieces unless whole words are looked up.
    b.merge("l", "l").merge("h", "e").merge("he", "ll").merge("hell", "o");
    return with_bpe_tokenizer(b.build());
}

std::vector<tarn_token> words(const tarn_vocab & v, const std::string & text) {
    llm_tokenizer_whitespace_session session(v, bpe_of(v));
    std::vector<tarn_token> out;
    session.tokenize(text, out);
    return out;
}

TEST(TokenizerWhitespace, EachWordAlone) {
    const auto lower = whitespace_vocab(true);
    const tarn_vocab & l = *lower;
    // "hello" is built by the merges; "world" only by the whole-word map, so it is spelled out
    // letter by letter where letters are tokens (none of w, r, d is)
    EXPECT_EQ(words(l, "Hello  World"),
              (std::vector<tarn_token>{l.text_to_token("hello"), l.text_to_token("o"), l.text_to_token("l")}));
    // The last character is U+3000, three bytes long: white space beyond ASCII separates words too
    // and gives no token.
    EXPECT_TRUE(words(l, " \t\n\xE3\x80\x80 ").empty());
    EXPECT_TRUE(words(l, "").empty());

    // The same vocabulary is used again with only the flag changed. Now each word is looked up
    // whole, after lower-casing, so "World" is found as world instead of being spelled out.
    lower->pimpl->ignore_merges = true;
    EXPECT_EQ(words(l, "Hello  World"), (std::vector<tarn_token>{l.text_to_token("hello"), l.text_to_token("world")}));

    // Without lower-casing the capitalized tokens are the ones found, although the lower-case
    // words are in the vocabulary as well.
    const auto keep = whitespace_vocab(false);
    keep->pimpl->ignore_merges = true;
    EXPECT_EQ(words(*keep, "Hello\tWorld"),
              (std::vector<tarn_token>{keep->text_to_token("Hello"), keep->text_to_token("World")}));
}

}   // namespace
