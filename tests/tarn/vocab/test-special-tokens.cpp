// The special-token stage of loading, over crafted vocabularies: special ids found by their texts
// and repaired, unused control tokens, the end-of-generation set, the caches, and the strip
// attributes set by model name.
#include "tarn-log-capture.h"
#include "vocab-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

using namespace tarn_test;

namespace {

// Short names for the attribute bits, so that a row can state a token's exact attributes as a
// combination such as NORMAL | CONTROL.
constexpr uint32_t UNK = TARN_TOKEN_ATTR_UNKNOWN, UNUSED = TARN_TOKEN_ATTR_UNUSED, NORMAL = TARN_TOKEN_ATTR_NORMAL,
                   CONTROL = TARN_TOKEN_ATTR_CONTROL, USER = TARN_TOKEN_ATTR_USER_DEFINED,
                   LSTRIP = TARN_TOKEN_ATTR_LSTRIP, RSTRIP = TARN_TOKEN_ATTR_RSTRIP;

// Describes one small vocabulary. A token's position in the list is its id, and the type codes
// used in the rows are 1 normal, 2 unknown, 3 control and 4 user-defined. The pre field has an
// effect only when model is gpt2.
struct crafted {
    std::string model = "test";   // "gpt2" takes an empty merge list and `pre`
    std::string pre = "gpt-2";
    std::vector<std::pair<std::string, int32_t>> tokens;   // text and type code
    // Adds further metadata, such as a token id or the model name; it may be null when a row needs
    // none.
    std::function<void(nabf_writer &)> keys;
};

std::unique_ptr<tarn_vocab> load_crafted(const crafted & c) {
    std::vector<std::string> texts;
    std::vector<int32_t> types;
    // Texts and types are filled in one loop because they are written as parallel arrays, in which
    // entry i of both describes token i.
    for (const auto & t : c.tokens) {
        texts.push_back(t.first);
        types.push_back(t.second);
    }
    nabf_writer w = vocab_writer(c.model, &texts);
    w.add_arr("tokenizer.nabla.token_type", types);
    if (c.model == "gpt2") {
        w.add_arr("tokenizer.nabla.merges", std::vector<std::string>{});
        w.add_str("tokenizer.nabla.pre", c.pre);
    }
    // Calling an empty std::function throws, so rows with a null callback skip this step. It runs
    // last, after the basic keys are written.
    if (c.keys) {
        c.keys(w);
    }
    return load_vocab(w);
}

// Turns the end-of-generation ids into texts, so rows can name tokens instead of ids. Being a set,
// the result does not depend on the order in which the loader found them.
std::set<std::string> eog_texts(const tarn_vocab & v) {
    std::set<std::string> out;
    for (const tarn_token id : v.pimpl->special_eog_ids) {
        out.insert(v.token_get_text(id));
    }
    return out;
}

}   // namespace

TEST(SpecialTokens, EdgeCases) {
    // Shared by two rows: the gpt-2 row must log this line and the soprano row must not, although
    // both add the EOS token to the set.
    const std::string eos_warning = "load: special_eos_id is not in special_eog_ids - the tokenizer config may be "
                                    "incorrect\n";
    // One vocabulary and what loading it must produce. The eog field is always compared, so
    // leaving it empty asserts that no token ends generation, whereas empty attrs, logged and
    // not_logged lists check nothing.
    struct row {
        const char * what;
        crafted vocab;
        std::set<std::string> eog;
        std::vector<std::pair<std::string, uint32_t>> attrs;   // exact attributes after loading
        // Compared as whole lines, including the trailing newline, while not_logged entries are
        // searched for as parts of lines.
        std::vector<std::string> logged;                       // lines logged at any level
        std::vector<std::string> not_logged;
        std::function<void(const tarn_vocab &)> check;
    };
    // Attributes are exact, which tells two kinds of change apart. A repaired <|eot_id|> is NORMAL
    // | CONTROL, so the control bit was added to what it had; an <|end|> that leaves the set is
    // USER alone, so its control bit is gone. Several rows come in pairs that differ in one
    // condition: <|end|> leaves beside return and call but stays beside return alone, and <|user|>
    // ends generation with flint but not with gpt-2.
    const std::vector<row> rows = {
        {"an unnamed end of turn is found by its text and repaired",
         {"test", "", {{"x", 1}, {"<|eot_id|>", 1}}, nullptr},
         {"<|eot_id|>"},
         {{"<|eot_id|>", NORMAL | CONTROL}},
         {"load: control-looking token:      1 '<|eot_id|>' was not control-type; this is probably a bug in the "
          "model. its type will be overridden\n"},
         {},
         [](const tarn_vocab & v) { EXPECT_EQ(v.token_eot(), 1); }},
        {"the metadata's end of turn stays; both end generation",
         {"test",
          "",
          {{"x", 1}, {"<|eot_id|>", 3}, {"<|im_end|>", 3}},
          [](nabf_writer & w) { w.add_u32("tokenizer.nabla.eot_token_id", 2); }},
         {"<|eot_id|>", "<|im_end|>"},
         {},
         {},
         {"control-looking"},
         [](const tarn_vocab & v) { EXPECT_EQ(v.token_eot(), 2); }},
        {"of several texts of one field the lowest id wins",
         {"test", "", {{"<|im_end|>", 3}, {"<|eot_id|>", 3}, {"<|fim_prefix|>", 1}, {"<PRE>", 3}}, nullptr},
         {"<|im_end|>", "<|eot_id|>"},
         {{"<|fim_prefix|>", NORMAL | CONTROL}},
         {},
         {},
         [](const tarn_vocab & v) {
             // Ids 0 and 1 both carry end-of-turn texts and the lower one is taken, yet both stay
             // in the end-of-generation set.
             EXPECT_EQ(v.token_eot(), 0);
             // Id 2 wins over <PRE> at id 3 even though only <PRE> was marked as control; the
             // winner is then repaired, as the attribute entry shows.
             EXPECT_EQ(v.token_fim_pre(), 2);
         }},
        {"fill-in-the-middle pad, repository and separator end generation",
         {"test", "", {{"<|fim_pad|>", 3}, {"<|repo_name|>", 3}, {"<|file_sep|>", 3}, {"<|fim_middle|>", 3}}, nullptr},
         {"<|fim_pad|>", "<|repo_name|>", "<|file_sep|>"},
         {},
         {},
         {},
         [](const tarn_vocab & v) { EXPECT_EQ(v.token_fim_mid(), 3); }},
        {"unused control tokens",
         {"test", "", {{"[unused5]", 3}, {"unused", 1}, {"<ctl>", 3}}, nullptr},
         {},
         {{"[unused5]", CONTROL | UNUSED}, {"unused", NORMAL}},
         {"load: 1 unused tokens\n", "load: control token:      2 '<ctl>' is not marked as EOG\n"},
         {"load: control token:      0 '[unused5]' is not marked as EOG\n"},
         nullptr},
        {"return, call and end: end leaves",
         {"test", "", {{"<|return|>", 3}, {"<|call|>", 3}, {"<|end|>", 3}}, nullptr},
         {"<|return|>", "<|call|>"},
         {{"<|end|>", USER}},
         {"load: special_eog_ids contains both '<|return|>' and '<|call|>', or '<|calls|>' and '<|flush|>' tokens, "
          "removing '<|end|>' token from EOG list\n"},
         {},
         nullptr},
        {"calls, flush and end: end leaves",
         {"test", "", {{"<|calls|>", 3}, {"<|flush|>", 3}, {"<|end|>", 3}}, nullptr},
         {"<|calls|>", "<|flush|>"},
         {{"<|end|>", USER}},
         {},
         {},
         nullptr},
        {"return and end alone: end stays",
         {"test", "", {{"<|return|>", 3}, {"<|end|>", 3}}, nullptr},
         {"<|return|>", "<|end|>"},
         {{"<|end|>", CONTROL}},
         {},
         {},
         nullptr},
        {"channel becomes user-defined alone and stays special",
         {"test", "", {{"<|channel|>", 3}}, nullptr},
         {},
         {{"<|channel|>", USER}},
         {"load: setting token '<|channel|>' (0) attribute to USER_DEFINED (16), old attributes: 8\n"},
         {},
         [](const tarn_vocab & v) { EXPECT_EQ(v.pimpl->cache_special_tokens, (std::vector<tarn_token>{0})); }},
        {"</s> beside the tool response is normal",
         {"test", "", {{"</s>", 3}, {"<|tool_response>", 3}}, nullptr},
         {"<|tool_response>"},
         {{"</s>", NORMAL}},
         {"load: '</s>' is a normal token here, removing it from EOG list\n"},
         {},
         nullptr},
        {"</s> beside a parameter tag is normal",
         {"test", "", {{"</s>", 3}, {"<rfl:parameter name=\"", 4}}, nullptr},
         {},
         {{"</s>", NORMAL}},
         {},
         {},
         nullptr},
        {"</s> alone ends generation",
         {"test", "", {{"</s>", 3}}, nullptr},
         {"</s>"},
         {{"</s>", CONTROL}},
         {},
         {},
         nullptr},
        {"FLINT: the user turn ends generation",
         {"gpt2", "flint", {{"<|user|>", 3}, {"x", 1}}, nullptr},
         {"<|user|>"},
         {},
         {},
         {},
         nullptr},
        {"other pre-tokenizers: it does not",
         {"gpt2", "gpt-2", {{"<|user|>", 3}, {"x", 1}}, nullptr},
         {},
         {},
         {},
         {},
         nullptr},
        {"an EOS outside the texts is added with a warning",
         {"gpt2",
          "gpt-2",
          {{"a", 1}, {"<my_eos>", 3}},
          [](nabf_writer & w) { w.add_u32("tokenizer.nabla.eos_token_id", 1); }},
         {"<my_eos>"},
         {},
         {eos_warning},
         {},
         nullptr},
        {"SOPRANO adds it silently",
         {"gpt2",
          "soprano",
          {{"a", 1}, {"<my_eos>", 3}},
          [](nabf_writer & w) { w.add_u32("tokenizer.nabla.eos_token_id", 1); }},
         {"<my_eos>"},
         {},
         {},
         {eos_warning},
         nullptr},
        {"phi-3 in any case: right strip on the special tokens",
         {"test",
          "",
          {{"<unk>", 2}, {"<s>", 3}, {"</s>", 3}, {"<|endoftext|>", 3}, {"<|user|>", 3}, {"x", 1}},
          [](nabf_writer & w) { w.add_str("general.name", "My-PHI-3-mini"); }},
         {"</s>", "<|endoftext|>"},
         {{"<unk>", UNK},
          {"<s>", CONTROL},
          {"</s>", CONTROL | RSTRIP},
          {"<|endoftext|>", CONTROL},
          {"<|user|>", CONTROL | RSTRIP},
          {"x", NORMAL}},
         {},
         {},
         nullptr},
        {"longest special text first, ascending ids among equal lengths",
         {"test", "", {{"<abc>", 3}, {"<abcdefg>", 4}, {"x", 1}, {"<xyz>", 2}}, nullptr},
         {},
         {},
         {"load: special tokens cache size = 3\n"},
         {},
         [](const tarn_vocab & v) {
             // <abcdefg> has 9 bytes and comes first; <abc> and <xyz> have 5 each and follow by
             // id; the normal token x is left out. The order matters to tokenizing, where a longer
             // special text has to be carved out before a shorter one that it contains.
             EXPECT_EQ(v.pimpl->cache_special_tokens, (std::vector<tarn_token>{1, 0, 3}));
         }},
        {"jina v2: left strip on the mask",
         {"gpt2", "jina-v2-de", {{"<mask>", 3}, {"x", 1}}, nullptr},
         {},
         {{"<mask>", CONTROL | LSTRIP}},
         {},
         {},
         nullptr},
        {"jina v2 without a mask",
         {"gpt2", "jina-v2-code", {{"x", 1}}, nullptr},
         {},
         {},
         {"load: Mask token is missing in vocab, please reconvert model!\n"},
         {},
         nullptr},
        {"modern-bert: left strip on [MASK]",
         {"test",
          "",
          {{"[MASK]", 3}, {"x", 1}},
          [](nabf_writer & w) { w.add_str("general.name", "modern-bert-base"); }},
         {},
         {{"[MASK]", CONTROL | LSTRIP}},
         {},
         {},
         nullptr},
        {"modern-bert without a mask",
         {"test", "", {{"x", 1}}, [](nabf_writer & w) { w.add_str("general.name", "Modern-BERT"); }},
         {},
         {},
         {"load: Mask token missing in vocab!\n"},   // the name is compared lower-cased
         {},
         nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // Created before loading, because the expected lines are logged while the vocabulary
        // loads, and anew for each row, so that lines from one row can't satisfy another.
        tarn_log_capture log;
        std::unique_ptr<tarn_vocab> v;
        try {
            v = load_crafted(r.vocab);
        } catch (const std::exception & e) {
            // A row that fails to load is reported without ending the test. The continue is needed
            // because v is still null and the checks below dereference it.
            ADD_FAILURE() << e.what();
            continue;
        }
        // The whole set is compared, so an unexpected extra token fails as well as a missing one.
        EXPECT_EQ(eog_texts(*v), r.eog);
        for (const auto & a : r.attrs) {
            // Tokens are looked up by text, so a row doesn't have to repeat ids. The attribute
            // value must match completely, not just contain the named bits.
            EXPECT_EQ((uint32_t) v->token_get_attr(v->text_to_token(a.first)), a.second) << a.first;
        }
        for (const std::string & line : r.logged) {
            EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), line), log.lines().end()) << line;
        }
        for (const std::string & line : r.not_logged) {
            // A fragment is enough here: the entry control-looking rules out that warning for
            // every token, whatever its id or text.
            EXPECT_TRUE(std::none_of(log.lines().begin(), log.lines().end(), [&](const std::string & l) {
                return l.find(line) != std::string::npos;
            })) << line;
        }
        if (r.check) {
            r.check(*v);
        }
        // every token's piece is cached
        EXPECT_EQ(v->pimpl->cache_token_to_piece.size(), v->n_tokens());
    }
}

TEST(SpecialTokens, PieceCacheHoldsThePiecesWithSpecialTokensShown) {
    // Has to exist before load_vocab, since the cache size line checked at the end is logged
    // during loading.
    tarn_log_capture log;
    std::unique_ptr<tarn_vocab> v = load_vocab(vocab_fixture("gpt2"));
    const auto & cache = v->pimpl->cache_token_to_piece;
    // In this fixture ids below 256 follow the byte values, so at(' ') reads id 32, and the
    // special token comes after them. Its text is in the cache although it is special.
    EXPECT_EQ(cache.at(256), "<|endoftext|>");
    EXPECT_EQ(cache.at(' '), " ");   // byte-level symbols decoded
    EXPECT_EQ(cache.at(260), "Hello");
    // Only the bytes of the pieces are counted, not the memory the strings take, and the logged
    // size must be based on the same sum.
    size_t total = 0;
    for (const std::string & p : cache) {
        total += p.size();
    }
    char line[96];
    // Dividing by 1024.0 keeps the fraction, which whole-number division would cut to 0 for a
    // cache this small. Four decimals of a megabyte are steps of about 105 bytes, so the
    // comparison does not notice smaller differences.
    snprintf(line, sizeof(line), "load: token to piece cache size = %.4f MB\n", total / 1024.0 / 1024.0);
    EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), line), log.lines().end());
}
