// The vocabulary record: defaults, token attributes, type codes and the pre-tokenizer kinds.
#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A freshly constructed vocabulary is read through pimpl before anything is loaded, so each
// expectation pins what construction alone sets. Code that fills the record later overrides these
// values, and whatever it leaves alone keeps them.
TEST(VocabRecord, Defaults) {
    tarn_vocab vocab;
    const tarn_vocab::impl & v = *vocab.pimpl;
    // Addresses are compared, not contents: the record's vocab member must refer to this very
    // object, and a reference to a copy would fail.
    EXPECT_EQ(&v.vocab, &vocab);
    EXPECT_EQ(v.n_token_types, 0u);
    EXPECT_TRUE(v.tokenizer_model.empty());
    EXPECT_TRUE(v.tokenizer_pre.empty());
    EXPECT_EQ(v.type, TARN_VOCAB_TYPE_SPM);
    EXPECT_EQ(v.pre_type, TARN_VOCAB_PRE_TYPE_DEFAULT);
    EXPECT_EQ(v.max_token_length, 0);

    // These four ids hold real numbers from the start, unlike the ids in the loop below. Code
    // cannot take a non-null value here as proof that a model supplied it.
    EXPECT_EQ(v.special_bos_id, 1);
    EXPECT_EQ(v.special_eos_id, 2);
    EXPECT_EQ(v.special_unk_id, 0);
    EXPECT_EQ(v.linefeed_id, 13);
    for (tarn_token id : {v.special_eot_id, v.special_eom_id, v.special_sep_id, v.special_pad_id, v.special_mask_id,
                          v.special_fim_pre_id, v.special_fim_suf_id, v.special_fim_mid_id, v.special_fim_pad_id,
                          v.special_fim_rep_id, v.special_fim_sep_id}) {
        EXPECT_EQ(id, TARN_TOKEN_NULL);
    }

    // Three flags start out true and the ten in the following loop start out false. A new flag
    // belongs in whichever group matches its initial value.
    EXPECT_TRUE(v.escape_whitespaces);
    EXPECT_TRUE(v.normalizer_lowercase);
    EXPECT_TRUE(v.normalizer_strip_accents);
    for (bool flag : {v.add_space_prefix, v.add_bos, v.add_eos, v.add_sep, v.dna_auto_tags, v.ignore_merges,
                      v.clean_spaces, v.remove_extra_whitespaces, v.space_as_suffix, v.normalizer_nfc}) {
        EXPECT_FALSE(flag);
    }
    EXPECT_EQ(v.prepend_scheme, 0u);

    EXPECT_TRUE(v.token_to_id.empty());
    // 1.0 is the standard library's default for unordered containers, so this check and the one on
    // bpe_ranks fail if construction starts tuning either map's load factor.
    EXPECT_FLOAT_EQ(v.token_to_id.max_load_factor(), 1.0f);
    EXPECT_TRUE(v.id_to_token.empty());
    EXPECT_TRUE(v.cache_special_tokens.empty());
    EXPECT_TRUE(v.cache_token_to_piece.empty());
    EXPECT_TRUE(v.bpe_ranks.empty());
    EXPECT_FLOAT_EQ(v.bpe_ranks.max_load_factor(), 1.0f);
    EXPECT_TRUE(v.special_eog_ids.empty());
    EXPECT_TRUE(v.suppress_tokens.empty());
    // The tokenizer is a separate object that does not exist until something installs one, so a
    // new record holds a null pointer here.
    EXPECT_EQ(v.tokenizer, nullptr);
    EXPECT_TRUE(v.precompiled_charsmap.empty());
}

// Enum values are compared as plain integers, so inserting or reordering an enumerator fails here
// even when all the code that uses the names still compiles.
TEST(VocabRecord, EnumValues) {
    EXPECT_EQ((int) TARN_VOCAB_TYPE_NONE, 0);
    EXPECT_EQ((int) TARN_VOCAB_TYPE_PLAMO2, 6);
    EXPECT_EQ((int) TARN_VOCAB_TYPE_PLAMO3, 8);
    // Apart from undefined, which is 0, each value is a single bit, which is what lets attributes
    // be combined with | and cleared one at a time. The listed bits jump from 32 to 128, so
    // position in the list does not give the value.
    const std::pair<tarn_token_attr, int> attrs[] = {
        {TARN_TOKEN_ATTR_UNDEFINED, 0}, {TARN_TOKEN_ATTR_UNKNOWN, 1},  {TARN_TOKEN_ATTR_UNUSED, 2},
        {TARN_TOKEN_ATTR_NORMAL, 4},    {TARN_TOKEN_ATTR_CONTROL, 8},  {TARN_TOKEN_ATTR_USER_DEFINED, 16},
        {TARN_TOKEN_ATTR_BYTE, 32},     {TARN_TOKEN_ATTR_LSTRIP, 128}, {TARN_TOKEN_ATTR_RSTRIP, 256},
    };
    for (const auto & a : attrs) {
        EXPECT_EQ((int) a.first, a.second);
    }
    // Pins the storage width of the enum, since a different underlying type would change the size
    // of anything that embeds it.
    EXPECT_EQ(sizeof(tarn_vocab_pre_type), 4u);
}

TEST(VocabRecord, TokenTypeCodes) {
    // Codes do not follow the order of the attribute bits, so the mapping has to be spelled out.
    // Computing 1 << code would be right for 3 (8) and 4 (16) but wrong for 1, which gives 4, for
    // 2, which gives 1, and for 5, which gives 2. Codes just outside 1 to 6 and both int32_t
    // extremes must come back as undefined instead of throwing.
    const std::pair<int32_t, tarn_token_attr> rows[] = {
        {1, TARN_TOKEN_ATTR_NORMAL},
        {2, TARN_TOKEN_ATTR_UNKNOWN},
        {3, TARN_TOKEN_ATTR_CONTROL},
        {4, TARN_TOKEN_ATTR_USER_DEFINED},
        {5, TARN_TOKEN_ATTR_UNUSED},
        {6, TARN_TOKEN_ATTR_BYTE},
        {0, TARN_TOKEN_ATTR_UNDEFINED},
        {7, TARN_TOKEN_ATTR_UNDEFINED},
        {-1, TARN_TOKEN_ATTR_UNDEFINED},
        {INT32_MIN, TARN_TOKEN_ATTR_UNDEFINED},
        {INT32_MAX, TARN_TOKEN_ATTR_UNDEFINED},
    };
    for (const auto & r : rows) {
        // The streamed code tells which row failed, as the two attributes alone would not.
        EXPECT_EQ(tarn_token_attr_from_type_code(r.first), r.second) << r.first;
    }
}

// The last argument chooses between adding bits (true) and clearing them (false), and bits not
// named in the call must survive. Token 1 starts as 8 | 128 = 136, clearing 8 leaves 128, and
// adding 16 | 256 gives 400.
TEST(VocabRecord, SetTokenAttr) {
    tarn_vocab vocab;
    // Sizing the table by hand gives three entries without loading a model; their attributes start
    // as undefined, which the neighbour checks rely on.
    vocab.pimpl->id_to_token.resize(3);
    vocab.pimpl->id_to_token[1].attr = (tarn_token_attr) (TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_LSTRIP);

    vocab.set_token_attr(1, TARN_TOKEN_ATTR_CONTROL, false);
    EXPECT_EQ(vocab.pimpl->id_to_token[1].attr, TARN_TOKEN_ATTR_LSTRIP);
    vocab.set_token_attr(1, (tarn_token_attr) (TARN_TOKEN_ATTR_USER_DEFINED | TARN_TOKEN_ATTR_RSTRIP), true);
    EXPECT_EQ(vocab.pimpl->id_to_token[1].attr,
              TARN_TOKEN_ATTR_LSTRIP | TARN_TOKEN_ATTR_USER_DEFINED | TARN_TOKEN_ATTR_RSTRIP);
    EXPECT_EQ(vocab.pimpl->id_to_token[0].attr, TARN_TOKEN_ATTR_UNDEFINED);   // neighbours untouched
    EXPECT_EQ(vocab.pimpl->id_to_token[2].attr, TARN_TOKEN_ATTR_UNDEFINED);

    // With three entries, id 3 is the first one past the end. The negative id and the empty
    // vocabulary must fail in the same way: the contract is std::out_of_range, so replacing a
    // checked access with plain indexing would break it.
    EXPECT_THROW(vocab.set_token_attr(3, TARN_TOKEN_ATTR_NORMAL, true), std::out_of_range);
    EXPECT_THROW(vocab.set_token_attr(-1, TARN_TOKEN_ATTR_NORMAL, true), std::out_of_range);
    EXPECT_THROW(tarn_vocab().set_token_attr(0, TARN_TOKEN_ATTR_NORMAL, true), std::out_of_range);
}

// Reports its own destruction by adding one to a counter owned by the test. The counter is held by
// reference, so it must outlive the tokenizer. Marking the destructor override compiles only while
// the base destructor is virtual, which is also what makes deletion through a base pointer reach
// this one.
struct counting_tokenizer : llm_tokenizer {
    explicit counting_tokenizer(int & destroyed) : destroyed(destroyed) {}
    ~counting_tokenizer() override { destroyed += 1; }
    int & destroyed;
};

// The counter is declared outside the inner block, so it is still alive when the vocabulary goes
// away at the closing brace. Exactly 1 is expected: 0 would mean the tokenizer leaked, 2 that it
// was destroyed twice.
TEST(VocabRecord, DestructionDestroysTheTokenizer) {
    int destroyed = 0;
    {
        tarn_vocab vocab;
        // Ownership passes to the record here, so the test must not delete the object itself.
        vocab.pimpl->tokenizer.reset(new counting_tokenizer(destroyed));
    }
    EXPECT_EQ(destroyed, 1);
}

// ---- pre-tokenizer kinds ----

// Flags after the step, described as the settings that apply on top of the BPE baseline.
struct expected_kind {
    // Names share a row only when both kind and settings agree. "lfm2" has the same kind as
    // "tarn3" but also needs no-clean, so it gets a row of its own.
    std::vector<const char *> names;
    tarn_vocab_pre_type kind;
    // Words are separated by single spaces and looked up one by one with has_word. A misspelt word
    // raises no error by itself; it simply counts as absent.
    std::string settings;   // words of: ignore bos no-clean escape sep no-bos-id no-lower
};

// The table is built on the first call and lives until the program ends, so callers may keep
// references to its rows. Adding a name here also means raising the name total in the test below,
// and the kind total too if its kind is new.
const std::vector<expected_kind> & pre_tokenizer_table() {
    static const std::vector<expected_kind> table = {
        {{"default"}, TARN_VOCAB_PRE_TYPE_DEFAULT, ""},
        {{"tarn3", "tarn-v3", "tarn-bpe", "falcon3", "falcon-h1", "midm-2.0", "jina-v5-nano"},
         TARN_VOCAB_PRE_TYPE_TARN3,
         "ignore bos"},
        {{"lfm2"}, TARN_VOCAB_PRE_TYPE_TARN3, "ignore bos no-clean"},
        {{"deepseek-llm"}, TARN_VOCAB_PRE_TYPE_DEEPSEEK_LLM, "no-clean"},
        {{"deepseek-coder"}, TARN_VOCAB_PRE_TYPE_DEEPSEEK_CODER, "no-clean"},
        {{"falcon"}, TARN_VOCAB_PRE_TYPE_FALCON, ""},
        {{"mpt"}, TARN_VOCAB_PRE_TYPE_MPT, ""},
        {{"starcoder"}, TARN_VOCAB_PRE_TYPE_STARCODER, ""},
        {{"gpt-2", "phi-2", "jina-es", "jina-de", "gigachat", "jina-v2-es", "jina-v2-de", "a.x-4.0", "mellum",
          "modern-bert"},
         TARN_VOCAB_PRE_TYPE_GPT_2,
         ""},
        {{"jina-v1-en", "jina-v2-code", "roberta-bpe"}, TARN_VOCAB_PRE_TYPE_GPT_2, "sep"},
        {{"exaone4"}, TARN_VOCAB_PRE_TYPE_GPT_2, "no-clean"},
        {{"refact"}, TARN_VOCAB_PRE_TYPE_REFACT, ""},
        {{"command-r"}, TARN_VOCAB_PRE_TYPE_COMMAND_R, "no-clean"},
        {{"stablelm2"}, TARN_VOCAB_PRE_TYPE_STABLELM2, ""},
        {{"qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "domyn-edge"}, TARN_VOCAB_PRE_TYPE_QWEN2, "no-clean"},
        {{"megrez"}, TARN_VOCAB_PRE_TYPE_QWEN2, ""},
        {{"olmo"}, TARN_VOCAB_PRE_TYPE_OLMO, ""},
        {{"dbrx"}, TARN_VOCAB_PRE_TYPE_DBRX, "no-clean"},
        {{"smaug-bpe"}, TARN_VOCAB_PRE_TYPE_SMAUG_BPE, ""},
        {{"poro-chat"}, TARN_VOCAB_PRE_TYPE_PORO_CHAT, "no-clean"},
        {{"chatglm-bpe"}, TARN_VOCAB_PRE_TYPE_CHATGLM_BPE, "no-bos-id no-clean"},
        {{"glm4", "glm5"}, TARN_VOCAB_PRE_TYPE_CHATGLM_BPE, "no-bos-id ignore no-clean"},
        {{"viking"}, TARN_VOCAB_PRE_TYPE_VIKING, "no-clean"},
        {{"jais"}, TARN_VOCAB_PRE_TYPE_JAIS, ""},
        {{"tekken", "pixtral"}, TARN_VOCAB_PRE_TYPE_TEKKEN, "ignore bos no-clean"},
        {{"smollm"}, TARN_VOCAB_PRE_TYPE_SMOLLM, "no-clean"},
        {{"codeshell"}, TARN_VOCAB_PRE_TYPE_CODESHELL, ""},
        {{"bloom"}, TARN_VOCAB_PRE_TYPE_BLOOM, ""},
        {{"gpt3-finnish"}, TARN_VOCAB_PRE_TYPE_GPT3_FINNISH, ""},
        {{"exaone"}, TARN_VOCAB_PRE_TYPE_EXAONE, ""},
        {{"chameleon"}, TARN_VOCAB_PRE_TYPE_CHAMELEON, "bos no-clean"},
        {{"minerva-7b"}, TARN_VOCAB_PRE_TYPE_MINERVA_7B, ""},
        {{"deepseek-v3"}, TARN_VOCAB_PRE_TYPE_DEEPSEEK_V3, "no-clean"},
        {{"gpt-4o", "tarn4", "kanana2", "talkie"}, TARN_VOCAB_PRE_TYPE_GPT_4O, "no-clean"},
        {{"inkling2"}, TARN_VOCAB_PRE_TYPE_GPT_4O, "no-bos-id no-clean"},
        {{"superbpe"}, TARN_VOCAB_PRE_TYPE_SUPERBPE, "no-clean"},
        {{"trillion"}, TARN_VOCAB_PRE_TYPE_TRILLION, "no-clean"},
        {{"bailingmoe", "bailingmoe2", "llada-moe"}, TARN_VOCAB_PRE_TYPE_BAILINGMOE, "no-clean"},
        {{"seed-coder"}, TARN_VOCAB_PRE_TYPE_SEED_CODER, "no-clean"},
        {{"hunyuan"}, TARN_VOCAB_PRE_TYPE_HUNYUAN, "no-clean"},
        {{"kimi-k2"}, TARN_VOCAB_PRE_TYPE_KIMI_K2, "no-clean"},
        {{"hunyuan-dense"}, TARN_VOCAB_PRE_TYPE_HUNYUAN_DENSE, "no-clean"},
        {{"grok-2"}, TARN_VOCAB_PRE_TYPE_GROK_2, "no-clean"},
        {{"granite-docling"}, TARN_VOCAB_PRE_TYPE_GRANITE_DOCLING, "no-clean"},
        {{"minimax-m2"}, TARN_VOCAB_PRE_TYPE_MINIMAX_M2, "no-clean"},
        {{"afmoe"}, TARN_VOCAB_PRE_TYPE_AFMOE, "no-clean"},
        {{"solar-open"}, TARN_VOCAB_PRE_TYPE_SOLAR_OPEN, "no-clean"},
        {{"youtu"}, TARN_VOCAB_PRE_TYPE_YOUTU, "ignore no-clean"},
        {{"exaone-moe"}, TARN_VOCAB_PRE_TYPE_EXAONE_MOE, ""},
        {{"qwen35"}, TARN_VOCAB_PRE_TYPE_QWEN35, "no-clean"},
        {{"tiny_aya", "cohere2moe"}, TARN_VOCAB_PRE_TYPE_TINY_AYA, "no-clean"},
        {{"joyai-llm"}, TARN_VOCAB_PRE_TYPE_JOYAI_LLM, "no-clean"},
        {{"jais-2"}, TARN_VOCAB_PRE_TYPE_JAIS_2, ""},
        {{"gemma4", "granite-embed-multi-311m"}, TARN_VOCAB_PRE_TYPE_GEMMA4, "escape no-clean"},
        {{"sarvam-moe"}, TARN_VOCAB_PRE_TYPE_SARVAM_MOE, "escape no-clean"},
        {{"minicpm5"}, TARN_VOCAB_PRE_TYPE_MINICPM5, "ignore no-clean"},
        {{"whitespace"}, TARN_VOCAB_PRE_TYPE_WHITESPACE, "no-lower"},
        {{"granite-embed-multi-97m"}, TARN_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M, "ignore no-clean"},
        {{"mellum2"}, TARN_VOCAB_PRE_TYPE_MELLUM2, "no-clean"},
        {{"laguna"}, TARN_VOCAB_PRE_TYPE_LAGUNA, "no-clean"},
        {{"hy_v4"}, TARN_VOCAB_PRE_TYPE_HY_V4, "no-clean"},
        {{"spark2_5"}, TARN_VOCAB_PRE_TYPE_SPARK2_5, "no-clean"},
        {{"ufakzeka"}, TARN_VOCAB_PRE_TYPE_UFAKZEKA, "no-clean"},
        {{"mmbert"}, TARN_VOCAB_PRE_TYPE_MMBERT, "escape"},
        {{"k2-horizon"}, TARN_VOCAB_PRE_TYPE_K2_HORIZON, "no-clean"},
        {{"flint"}, TARN_VOCAB_PRE_TYPE_FLINT, "no-clean"},
        {{"domyn-small"}, TARN_VOCAB_PRE_TYPE_DOMYN_SMALL, "escape"},
        {{"nemotron-3.5-embed"}, TARN_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED, "ignore bos"},
        {{"soprano"}, TARN_VOCAB_PRE_TYPE_SOPRANO, ""},
        {{"tekken-num3"}, TARN_VOCAB_PRE_TYPE_TEKKEN_NUM3, "ignore bos no-clean"},
        {{"zonos3"}, TARN_VOCAB_PRE_TYPE_ZONOS3, "no-clean"},
        {{"inkling"}, TARN_VOCAB_PRE_TYPE_INKLING, "no-clean"},
    };
    return table;
}

// Padding both sides with spaces makes the search match whole words. Without it, "bos" would be
// found inside "no-bos-id", and the chatglm-bpe row would wrongly expect add_bos.
bool has_word(const std::string & settings, const std::string & word) {
    return (" " + settings + " ").find(" " + word + " ") != std::string::npos;
}

// A BPE vocabulary whose flags start from the opposite of the baseline, so every write shows.
std::unique_ptr<tarn_vocab> bpe_vocab(const std::string & pre) {
    std::unique_ptr<tarn_vocab> vocab(new tarn_vocab());
    tarn_vocab::impl & v = *vocab->pimpl;
    v.type = TARN_VOCAB_TYPE_BPE;
    v.tokenizer_pre = pre;
    v.add_space_prefix = true;
    v.escape_whitespaces = true;
    v.clean_spaces = false;
    // 7 differs from both the constructor's 1 and the null token, so the test can tell an id left
    // alone from one that was reset or removed.
    v.special_bos_id = 7;
    return vocab;
}

// Each name is run through apply_bpe_pre_tokenizer, and the resulting flags are compared with the
// words of its row. The name is streamed into every check in the inner loop, because one test
// covers the whole table.
TEST(VocabPreTokenizer, EveryNameGivesItsKindAndFlags) {
    std::set<std::string> names;
    std::set<int> kinds;
    for (const expected_kind & row : pre_tokenizer_table()) {
        for (const char * name : row.names) {
            // insert reports false for a name already in the set, so a name listed in two rows
            // fails here.
            EXPECT_TRUE(names.insert(name).second) << name;
            // A new vocabulary for each name keeps flags written for one name from leaking into
            // the next.
            auto vocab = bpe_vocab(name);
            vocab->pimpl->apply_bpe_pre_tokenizer();
            const tarn_vocab::impl & v = *vocab->pimpl;
            EXPECT_EQ(v.pre_type, row.kind) << name;
            // No settings word exists for this flag, nor for add_eos below: both must end up false
            // whatever the name.
            EXPECT_FALSE(v.add_space_prefix) << name;
            EXPECT_EQ(v.ignore_merges, has_word(row.settings, "ignore")) << name;
            EXPECT_EQ(v.add_bos, has_word(row.settings, "bos")) << name;
            // Words starting with "no-" describe something turned off, hence the negation. The
            // starting value is false, so a row without no-clean passes only if the step really
            // wrote true.
            EXPECT_EQ(v.clean_spaces, !has_word(row.settings, "no-clean")) << name;
            EXPECT_EQ(v.escape_whitespaces, has_word(row.settings, "escape")) << name;
            EXPECT_EQ(v.add_sep, has_word(row.settings, "sep")) << name;
            EXPECT_EQ(v.special_bos_id, has_word(row.settings, "no-bos-id") ? TARN_TOKEN_NULL : 7) << name;
            EXPECT_EQ(v.normalizer_lowercase, !has_word(row.settings, "no-lower")) << name;
            EXPECT_FALSE(v.add_eos) << name;
        }
        kinds.insert(row.kind);
    }
    // The insert check catches repeated names; this total catches names that were dropped.
    EXPECT_EQ(names.size(), 102u);
    // Every value 0..68 but the three unassigned ones is some name's kind.
    EXPECT_EQ(kinds.size(), 66u);
    // The total of 66 is 69 possible values less three, but it would also hold if a different
    // value were missing. Checking the numbers themselves fixes which ones are the gaps.
    for (int unassigned : {16, 33, 34}) {
        EXPECT_EQ(kinds.count(unassigned), 0u);
    }
}

// A missing name is tolerated, unlike an unknown one: the step warns and falls back to the default
// kind.
TEST(VocabPreTokenizer, EmptyNameWarnsAndUsesDefault) {
    auto vocab = bpe_vocab("");
    std::vector<std::string> lines;
    std::vector<int> levels;
    {
        // The capture lasts only for this block. Lines and levels are copied into the outer
        // vectors before it is destroyed, so the expectations run after capturing has ended.
        tarn_test::tarn_log_capture log;
        vocab->pimpl->apply_bpe_pre_tokenizer();
        lines = log.lines();
        levels = log.levels();
    }

    EXPECT_EQ(vocab->pimpl->pre_type, TARN_VOCAB_PRE_TYPE_DEFAULT);
    // Both flags began with the opposite values in bpe_vocab, so the fallback must also apply the
    // baseline flags and not merely set the kind.
    EXPECT_TRUE(vocab->pimpl->clean_spaces);
    EXPECT_FALSE(vocab->pimpl->escape_whitespaces);
    // Whole lines are compared, so the padding spaces, the newline at the end and the order all
    // count.
    const std::vector<std::string> expected = {
        "load: missing pre-tokenizer type, using: 'default'\n", "load:                                             \n",
        "load: ************************************        \n", "load: GENERATION QUALITY WILL BE DEGRADED!        \n",
        "load: CONSIDER REGENERATING THE MODEL             \n", "load: ************************************        \n",
        "load:                                             \n",
    };
    EXPECT_EQ(lines, expected);
    // The parentheses matter: they build one warning level per expected line, seven in all,
    // whereas braces would make a list of two numbers.
    EXPECT_EQ(levels, std::vector<int>(expected.size(), NABLA_LOG_LEVEL_WARN));
}

// The names are near misses as well as plain unknowns. A capital letter or a trailing space must
// be enough to fail, so matching is exact, with no trimming or case folding.
TEST(VocabPreTokenizer, UnknownNamesFail) {
    for (const char * name : {"Tarn3", "GPT-2", "tarn3 ", "unknown"}) {
        auto vocab = bpe_vocab(name);
        try {
            vocab->pimpl->apply_bpe_pre_tokenizer();
            // Reached only when the call returned normally, which would otherwise let the test
            // pass without checking anything.
            ADD_FAILURE() << name;
        } catch (const std::runtime_error & e) {
            // The message quotes the name unchanged, so the trailing space in 'tarn3 ' stays
            // visible to whoever reads the error.
            EXPECT_EQ(std::string(e.what()), std::string("unknown pre-tokenizer type: '") + name + "'");
        }
    }
}

}   // namespace
