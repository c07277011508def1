// The tokenize entry: special-token texts carved out of the text, the fragments handed to the
// type's tokenizer, and the BOS/EOS/SEP tokens each type adds, over vocabularies loaded from metadata.
#include "abort-capture.h"
#include "tarn-log-capture.h"
#include "vocab-builder.h"
#include "vocab-files.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tarn_test;

namespace {

// SPM without a space prefix: raw text falls back to byte tokens (byte b is id 3 + b), so the
// fragments show. Specials: "<c>" 259 control, "<u>" 260 user-defined, "<c><u>" 261 user-defined,
// "<ls>" 262 user-defined, "<?>" 263 unknown.
std::unique_ptr<tarn_vocab> partition_vocab() {
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    for (const std::string & b : byte_token_texts()) {
        tokens.push_back(b);
        types.push_back(6);
    }
    for (const auto & t :
         std::vector<std::pair<std::string, int32_t>>{{"<c>", 3}, {"<u>", 4}, {"<c><u>", 4}, {"<ls>", 4}, {"<?>", 2}}) {
        tokens.push_back(t.first);
        types.push_back(t.second);
    }
    nabf_writer w = vocab_writer("tarn", &tokens);
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_bool("tokenizer.nabla.add_space_prefix", false);
    tarn_log_capture quiet;
    return load_vocab(w);
}

// The ids of a text and special ids mixed: strings are raw bytes, numbers ids.
struct piece {
    piece(const char * text) : text(text) {}
    piece(tarn_token id) : id(id) {}
    std::string text;
    tarn_token id = -1;
};
std::vector<tarn_token> ids(std::initializer_list<piece> pieces) {
    std::vector<tarn_token> out;
    for (const piece & p : pieces) {
        if (p.id >= 0) {
            out.push_back(p.id);
        }
        for (const char c : p.text) {
            out.push_back(3 + (uint8_t) c);
        }
    }
    return out;
}

std::unique_ptr<tarn_vocab> fixture(const std::string & model,
                                    const std::vector<std::pair<std::string, bool>> & flags = {},
                                    const std::string & prepend_scheme = "") {
    nabf_writer w = vocab_fixture(model);
    for (const auto & f : flags) {
        w.add_bool(f.first, f.second);
    }
    if (!prepend_scheme.empty()) {
        w.add_str("tokenizer.nabla.metaspace.prepend_scheme", prepend_scheme);
    }
    tarn_log_capture quiet;
    return load_vocab(w);
}

}   // namespace

TEST(Tokenize, PartitionOfSpecialTexts) {
    const std::unique_ptr<tarn_vocab> v = partition_vocab();
    v->set_token_attr(262, (tarn_token_attr) (TARN_TOKEN_ATTR_LSTRIP | TARN_TOKEN_ATTR_RSTRIP), true);
    struct row {
        const char * text;
        bool parse_special;
        std::vector<tarn_token> expected;
    };
    const std::vector<row> rows = {
        // control and unknown texts only when parsing special texts; user-defined ones always
        {"a<c>b", true, ids({"a", 259, "b"})},
        {"a<c>b", false, ids({"a<c>b"})},
        {"a<?>b", true, ids({"a", 263, "b"})},
        {"a<?>b", false, ids({"a<?>b"})},
        {"a<u>b", false, ids({"a", 260, "b"})},
        {"<u>", true, ids({260})},
        // the longest text first over the whole text; the shorter ones in what remains
        {"<c><u>", true, ids({261})},
        {"<c><u><u>x<c>", true, ids({261, 260, "x", 259})},
        {"<c><u>", false, ids({261})},
        // no word boundaries; every occurrence
        {"xy<u>z<u><u>", false, ids({"xy", 260, "z", 260, 260})},
        // strip attributes drop the white space beside the token
        {"a \t<ls> \n b", false, ids({"a", 262, "b"})},
        {"a  <u>  b", false,
         ids({"a\xE2\x96\x81\xE2\x96\x81", 260,
              "\xE2\x96\x81\xE2\x96\x81"
              "b"})},   // spaces escaped
        {" <ls> ", false, ids({262})},
        {"", true, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(v->tokenize(r.text, false, r.parse_special), r.expected);
    }
}

TEST(Tokenize, SpacePrefixAndPrependScheme) {
    // SPM: the space prefix starts the text and comes back after each special token
    const std::unique_ptr<tarn_vocab> spm = fixture("tarn");
    EXPECT_EQ(spm->tokenize("a<sep>b", false, false), (std::vector<tarn_token>{263, 259, 260, 262}));
    EXPECT_EQ(spm->tokenize("a", true, false), (std::vector<tarn_token>{1, 263}));

    // BPE with prepend scheme "first": only the head fragment gets the marker, and only once
    const std::unique_ptr<tarn_vocab> plain = fixture("gemma4");
    const std::unique_ptr<tarn_vocab> first = fixture("gemma4", {}, "first");
    const std::vector<tarn_token> marked = plain->tokenize(" Hello", false, false);
    const std::vector<tarn_token> bare = plain->tokenize("Hello", false, false);
    ASSERT_NE(marked, bare);
    EXPECT_EQ(first->tokenize("Hello", false, false), marked);
    EXPECT_EQ(first->tokenize(" Hello", false, false), marked);
    std::vector<tarn_token> special_first = {2};
    special_first.insert(special_first.end(), bare.begin(), bare.end());
    EXPECT_EQ(first->tokenize("<bos>Hello", false, true), special_first);
    std::vector<tarn_token> later = marked;
    later.push_back(2);
    later.insert(later.end(), bare.begin(), bare.end());
    EXPECT_EQ(first->tokenize("Hello<bos>Hello", false, true), later);
}

TEST(Tokenize, AddedTokensPerType) {
    const std::pair<std::string, bool> bos_on = {"tokenizer.nabla.add_bos_token", true};
    const std::pair<std::string, bool> eos_on = {"tokenizer.nabla.add_eos_token", true};
    const std::pair<std::string, bool> bos_off = {"tokenizer.nabla.add_bos_token", false};
    const std::pair<std::string, bool> sep_off = {"tokenizer.nabla.add_sep_token", false};
    struct row {
        std::string model;
        std::vector<std::pair<std::string, bool>> flags;
        std::vector<tarn_token> empty_text;   // tokenize("", add_special)
    };
    const std::vector<row> rows = {
        {"tarn", {}, {1}},   // SPM: BOS by its flag
        {"tarn", {bos_off, eos_on}, {2}},
        {"gpt2", {}, {}},   // BPE: by the flags, none set for gpt-2
        {"gpt2", {bos_on, eos_on}, {256, 256}},
        {"hybriddna", {bos_on}, {11}},
        {"whitespace", {eos_on}, {256}},
        {"gemma4", {}, {2}},        // BOS forced on
        {"bert", {}, {101, 102}},   // WPM: BOS and SEP whatever the flags say
        {"bert", {bos_off, sep_off}, {101, 102}},
        {"t5", {}, {1}},                  // UGM: EOS by its flag
        {"t5", {bos_on}, {1}},            // no BOS id: switched off at load
        {"rwkv", {bos_on, eos_on}, {}},   // RWKV and TEST never add any
        {"test", {bos_on, eos_on}, {}},
        {"plamo2", {}, {}},
        {"plamo3", {bos_on, eos_on}, {1, 2}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.model + " " + std::to_string(r.flags.size()));
        const std::unique_ptr<tarn_vocab> v = fixture(r.model, r.flags);
        EXPECT_EQ(v->tokenize("", true, false), r.empty_text);
        EXPECT_TRUE(v->tokenize("", false, false).empty());
    }
}

TEST(Tokenize, DoubledBosAndEosAreWarnedAbout) {
    const std::string spm_bos =
        "tarn_vocab::impl::tokenize: Added a BOS token to the prompt as specified by the model but the prompt also "
        "starts with a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you "
        "want?\n";
    const std::string bpe_bos = "llm_tokenizer_bpe_session::check_double_bos_eos: Added a BOS token to the prompt as "
                                "specified by the model but the prompt also starts with a BOS token. So now the final "
                                "prompt starts with 2 BOS tokens. Are you sure this is what you want?\n";
    const std::string bpe_eos = "llm_tokenizer_bpe_session::check_double_bos_eos: Added a EOS token to the prompt as "
                                "specified by the model but the prompt also ends with a EOS token. So now the final "
                                "prompt ends with 2 EOS tokens. Are you sure this is what you want?\n";
    const std::unique_ptr<tarn_vocab> spm = fixture("tarn");
    const std::unique_ptr<tarn_vocab> bpe =
        fixture("gpt2", {{"tokenizer.nabla.add_bos_token", true}, {"tokenizer.nabla.add_eos_token", true}});
    const std::unique_ptr<tarn_vocab> bpe_bos_only = fixture("gpt2", {{"tokenizer.nabla.add_bos_token", true}});
    struct row {
        const tarn_vocab * vocab;
        std::string text;
        bool add_special;
        std::vector<std::string> warnings;
    };
    const std::vector<row> rows = {
        {spm.get(), "<s>a", true, {spm_bos}},
        {spm.get(), "<s>a", false, {}},
        {spm.get(), "a<s>", true, {}},
        {bpe.get(), "<|endoftext|>He<|endoftext|>", true, {bpe_bos, bpe_eos}},
        {bpe.get(), "He", true, {}},
        {bpe.get(), "", true, {bpe_bos, bpe_eos}},   // BOS and EOS are one token here
        {bpe_bos_only.get(), "", true, {}},
        {bpe_bos_only.get(), "He<|endoftext|>", true, {}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        tarn_log_capture log;
        r.vocab->tokenize(r.text, r.add_special, true);
        EXPECT_EQ(log.warnings(), r.warnings);
    }
}

TEST(Tokenize, PublicEntryAndFatalChecks) {
    const std::unique_ptr<tarn_vocab> v = partition_vocab();
    const std::string text = "ab<u>";
    tarn_token buf[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
    EXPECT_EQ(tarn_tokenize(v.get(), text.data(), (int32_t) text.size(), buf, 2, false, false), -3);
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(tarn_tokenize(v.get(), text.data(), (int32_t) text.size(), buf, 3, false, false), 3);
    EXPECT_EQ(std::vector<tarn_token>(buf, buf + 4), (std::vector<tarn_token>{3 + 'a', 3 + 'b', 260, -7}));
    EXPECT_EQ(tarn_vocab_tokenize_vector(v.get(), text, false, false), v->tokenize(text, false, false));

    // no tokenizer: a vocabulary of type none
    const std::unique_ptr<tarn_vocab> none = fixture("none");
    abort_result r = run_expect_abort([&] { none->tokenize("a", false, false); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(tokenizer && \"Tokenizer not initialized. Call "
                                       "tarn_vocab::init_tokenizer() first.\") failed"))
        << r.err;

    // a hand-made vocabulary that asks for a BOS it does not have
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("a");
    b.rec().add_bos = true;
    b.rec().special_bos_id = TARN_TOKEN_NULL;
    const std::unique_ptr<tarn_vocab> broken = b.build();
    r = run_expect_abort([&] { broken->tokenize("a", true, false); });
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(special_bos_id != TARN_TOKEN_NULL) failed")) << r.err;

    // a hand-made TEST vocabulary without tokens is refused rather than divided by
    vocab_builder t(TARN_VOCAB_TYPE_TEST);
    const std::unique_ptr<tarn_vocab> empty = t.build();
    r = run_expect_abort([&] { empty->tokenize("a", false, false); });
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(n_vocab > 0) failed")) << r.err;
}
