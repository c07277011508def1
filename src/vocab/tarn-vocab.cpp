/*
 * Sets up the vocabulary record, changes attribute bits of single tokens, and turns a BPE
 * pre-tokenizer name into a kind plus flags. The name comes from tokenizer_pre, which must be
 * filled in before apply_bpe_pre_tokenizer runs. That method first writes a baseline, then lets
 * the matching table row change it, so a flag it sets must be overridden after the call and not
 * before. The results stay in the impl object, where tokenizing later reads flags such as add_bos
 * and escape_whitespaces.
 */
#include "tarn-vocab.h"

#include "base/tarn-impl.h"

#include <stdexcept>

// ---- vocabulary record ----

tarn_vocab::tarn_vocab() : pimpl(new impl(*this)) {}

// Defined here because deleting through unique_ptr needs the complete impl type, and inside the
// class in the header impl is only declared.
tarn_vocab::~tarn_vocab() = default;

// Keeps a reference back to the owner, which cannot be copied, so the two stay paired for life.
// The owner is still under construction at this point: its mutex and grammar store are declared
// after pimpl and do not exist yet, so nothing here may use them.
tarn_vocab::impl::impl(const tarn_vocab & vocab) : vocab(vocab) {
    // Lets a table hold up to one entry per bucket on average before it grows.
    token_to_id.max_load_factor(1.0f);
    bpe_ranks.max_load_factor(1.0f);
}

// Changes the given bits and leaves the token's other bits alone, so repeating a call has no
// further effect on them. The lookup comes first and throws for a bad id, before anything is
// modified. The list cache_special_tokens is not rebuilt: a token already in it is judged by its
// new bits at the next tokenize call.
void tarn_vocab::set_token_attr(tarn_token id, tarn_token_attr attr, bool value) {
    token_data & token = pimpl->token_at(id);
    if (value) {
        // Combining enum values gives an integer, so the result is cast back to the enum type.
        token.attr = (tarn_token_attr) (token.attr | attr);
    } else {
        // The complement keeps every bit except the given ones. Clearing a bit that is not set
        // changes nothing.
        token.attr = (tarn_token_attr) (token.attr & ~attr);
    }
    // The grammar code uses the store under this same mutex, so the reset must hold it as well.
    // The reset gives up this one reference; a copy of the shared pointer held elsewhere keeps the
    // old data alive until it is released.
    std::lock_guard<std::mutex> lock(grammar_store_mutex);
    grammar_store.reset();   // what masking made of the tokens may no longer hold
}

// Codes are consecutive numbers while attributes are bits that can be combined, so a plain cast
// would not do. Code 3, for example, becomes CONTROL, a bit that keeps a token's text from being
// carved out when parse_special is false. Zero and negative codes take the default branch, and
// nothing is thrown.
tarn_token_attr tarn_token_attr_from_type_code(int32_t code) {
    switch (code) {
        case 1: return TARN_TOKEN_ATTR_NORMAL;
        case 2: return TARN_TOKEN_ATTR_UNKNOWN;
        case 3: return TARN_TOKEN_ATTR_CONTROL;
        case 4: return TARN_TOKEN_ATTR_USER_DEFINED;
        case 5: return TARN_TOKEN_ATTR_UNUSED;
        case 6: return TARN_TOKEN_ATTR_BYTE;
        default: return TARN_TOKEN_ATTR_UNDEFINED;
    }
}

// ---- pre-tokenizer kinds ----

namespace {

// Settings a pre-tokenizer name applies on top of the BPE baseline.
enum pre_setting : uint32_t {
    // Each setting has its own bit, so a row can combine several with |. A new setting needs an
    // unused bit and its own test in apply_bpe_pre_tokenizer, or it is silently ignored.
    PRE_IGNORE_MERGES = 1 << 0,   // ignore_merges = true
    PRE_ADD_BOS = 1 << 1,         // add_bos = true
    // Cleaning is on in the baseline, so this bit is needed to turn it off.
    PRE_NO_CLEAN = 1 << 2,        // clean_spaces = false
    // Escaping is off in the BPE baseline, although the field itself starts out true.
    PRE_ESCAPE = 1 << 3,          // escape_whitespaces = true
    PRE_ADD_SEP = 1 << 4,         // add_sep = true
    // Replaces whatever BOS id the vocabulary held before the name was applied.
    PRE_NO_BOS_ID = 1 << 5,       // special_bos_id = -1
    PRE_NO_LOWER = 1 << 6,        // normalizer_lowercase = false
};

// Links one name to a kind. Several names may share a kind and still differ in settings: "gpt-2"
// has none, while "exaone4" has the same kind and turns cleaning off.
struct pre_tokenizer_name {
    // Matched in full and with regard to case. Two rows with the same name would leave the second
    // one unreachable.
    const char * name;
    enum tarn_vocab_pre_type kind;
    // Bits of pre_setting joined with |; zero keeps the baseline unchanged.
    uint32_t settings;
};

// Short forms that keep the table rows on one line. In the row "lfm2", IGN | BOS | NOC is 1 + 2 +
// 4 = 7.
constexpr uint32_t IGN = PRE_IGNORE_MERGES, BOS = PRE_ADD_BOS, NOC = PRE_NO_CLEAN, ESC = PRE_ESCAPE, SEP = PRE_ADD_SEP,
                   NOBOS = PRE_NO_BOS_ID, NOLOW = PRE_NO_LOWER;

// clang-format off
const pre_tokenizer_name pre_tokenizer_names[] = {
    { "default",                  TARN_VOCAB_PRE_TYPE_DEFAULT,                 0 },
    { "tarn3",                    TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "tarn-v3",                  TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "tarn-bpe",                 TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "falcon3",                  TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "falcon-h1",                TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "midm-2.0",                 TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "jina-v5-nano",             TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS },
    { "lfm2",                     TARN_VOCAB_PRE_TYPE_TARN3,                   IGN | BOS | NOC },
    { "deepseek-llm",             TARN_VOCAB_PRE_TYPE_DEEPSEEK_LLM,            NOC },
    { "deepseek-coder",           TARN_VOCAB_PRE_TYPE_DEEPSEEK_CODER,          NOC },
    { "falcon",                   TARN_VOCAB_PRE_TYPE_FALCON,                  0 },
    { "mpt",                      TARN_VOCAB_PRE_TYPE_MPT,                     0 },
    { "starcoder",                TARN_VOCAB_PRE_TYPE_STARCODER,               0 },
    { "gpt-2",                    TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "phi-2",                    TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "jina-es",                  TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "jina-de",                  TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "gigachat",                 TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "jina-v2-es",               TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "jina-v2-de",               TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "a.x-4.0",                  TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "mellum",                   TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "modern-bert",              TARN_VOCAB_PRE_TYPE_GPT_2,                   0 },
    { "jina-v1-en",               TARN_VOCAB_PRE_TYPE_GPT_2,                   SEP },
    { "jina-v2-code",             TARN_VOCAB_PRE_TYPE_GPT_2,                   SEP },
    { "roberta-bpe",              TARN_VOCAB_PRE_TYPE_GPT_2,                   SEP },
    { "exaone4",                  TARN_VOCAB_PRE_TYPE_GPT_2,                   NOC },
    { "refact",                   TARN_VOCAB_PRE_TYPE_REFACT,                  0 },
    { "command-r",                TARN_VOCAB_PRE_TYPE_COMMAND_R,               NOC },
    { "stablelm2",                TARN_VOCAB_PRE_TYPE_STABLELM2,               0 },
    { "qwen2",                    TARN_VOCAB_PRE_TYPE_QWEN2,                   NOC },
    { "deepseek-r1-qwen",         TARN_VOCAB_PRE_TYPE_QWEN2,                   NOC },
    { "kormo",                    TARN_VOCAB_PRE_TYPE_QWEN2,                   NOC },
    { "f2llmv2",                  TARN_VOCAB_PRE_TYPE_QWEN2,                   NOC },
    { "domyn-edge",               TARN_VOCAB_PRE_TYPE_QWEN2,                   NOC },
    { "megrez",                   TARN_VOCAB_PRE_TYPE_QWEN2,                   0 },
    { "olmo",                     TARN_VOCAB_PRE_TYPE_OLMO,                    0 },
    { "dbrx",                     TARN_VOCAB_PRE_TYPE_DBRX,                    NOC },
    { "smaug-bpe",                TARN_VOCAB_PRE_TYPE_SMAUG_BPE,               0 },
    { "poro-chat",                TARN_VOCAB_PRE_TYPE_PORO_CHAT,               NOC },
    { "chatglm-bpe",              TARN_VOCAB_PRE_TYPE_CHATGLM_BPE,             NOBOS | NOC },
    { "glm4",                     TARN_VOCAB_PRE_TYPE_CHATGLM_BPE,             NOBOS | IGN | NOC },
    { "glm5",                     TARN_VOCAB_PRE_TYPE_CHATGLM_BPE,             NOBOS | IGN | NOC },
    { "viking",                   TARN_VOCAB_PRE_TYPE_VIKING,                  NOC },
    { "jais",                     TARN_VOCAB_PRE_TYPE_JAIS,                    0 },
    { "tekken",                   TARN_VOCAB_PRE_TYPE_TEKKEN,                  IGN | BOS | NOC },
    { "pixtral",                  TARN_VOCAB_PRE_TYPE_TEKKEN,                  IGN | BOS | NOC },
    { "smollm",                   TARN_VOCAB_PRE_TYPE_SMOLLM,                  NOC },
    { "codeshell",                TARN_VOCAB_PRE_TYPE_CODESHELL,               0 },
    { "bloom",                    TARN_VOCAB_PRE_TYPE_BLOOM,                   0 },
    { "gpt3-finnish",             TARN_VOCAB_PRE_TYPE_GPT3_FINNISH,            0 },
    { "exaone",                   TARN_VOCAB_PRE_TYPE_EXAONE,                  0 },
    { "chameleon",                TARN_VOCAB_PRE_TYPE_CHAMELEON,               BOS | NOC },
    { "minerva-7b",               TARN_VOCAB_PRE_TYPE_MINERVA_7B,              0 },
    { "deepseek-v3",              TARN_VOCAB_PRE_TYPE_DEEPSEEK_V3,             NOC },
    { "gpt-4o",                   TARN_VOCAB_PRE_TYPE_GPT_4O,                  NOC },
    { "tarn4",                    TARN_VOCAB_PRE_TYPE_GPT_4O,                  NOC },
    { "kanana2",                  TARN_VOCAB_PRE_TYPE_GPT_4O,                  NOC },
    { "talkie",                   TARN_VOCAB_PRE_TYPE_GPT_4O,                  NOC },
    { "inkling2",                 TARN_VOCAB_PRE_TYPE_GPT_4O,                  NOBOS | NOC },
    { "superbpe",                 TARN_VOCAB_PRE_TYPE_SUPERBPE,                NOC },
    { "trillion",                 TARN_VOCAB_PRE_TYPE_TRILLION,                NOC },
    { "bailingmoe",               TARN_VOCAB_PRE_TYPE_BAILINGMOE,              NOC },
    { "bailingmoe2",              TARN_VOCAB_PRE_TYPE_BAILINGMOE,              NOC },
    { "llada-moe",                TARN_VOCAB_PRE_TYPE_BAILINGMOE,              NOC },
    { "seed-coder",               TARN_VOCAB_PRE_TYPE_SEED_CODER,              NOC },
    { "hunyuan",                  TARN_VOCAB_PRE_TYPE_HUNYUAN,                 NOC },
    { "kimi-k2",                  TARN_VOCAB_PRE_TYPE_KIMI_K2,                 NOC },
    { "hunyuan-dense",            TARN_VOCAB_PRE_TYPE_HUNYUAN_DENSE,           NOC },
    { "grok-2",                   TARN_VOCAB_PRE_TYPE_GROK_2,                  NOC },
    { "granite-docling",          TARN_VOCAB_PRE_TYPE_GRANITE_DOCLING,         NOC },
    { "minimax-m2",               TARN_VOCAB_PRE_TYPE_MINIMAX_M2,              NOC },
    { "afmoe",                    TARN_VOCAB_PRE_TYPE_AFMOE,                   NOC },
    { "solar-open",               TARN_VOCAB_PRE_TYPE_SOLAR_OPEN,              NOC },
    { "youtu",                    TARN_VOCAB_PRE_TYPE_YOUTU,                   IGN | NOC },
    { "exaone-moe",               TARN_VOCAB_PRE_TYPE_EXAONE_MOE,              0 },
    { "qwen35",                   TARN_VOCAB_PRE_TYPE_QWEN35,                  NOC },
    { "tiny_aya",                 TARN_VOCAB_PRE_TYPE_TINY_AYA,                NOC },
    { "cohere2moe",               TARN_VOCAB_PRE_TYPE_TINY_AYA,                NOC },
    { "joyai-llm",                TARN_VOCAB_PRE_TYPE_JOYAI_LLM,               NOC },
    { "jais-2",                   TARN_VOCAB_PRE_TYPE_JAIS_2,                  0 },
    { "gemma4",                   TARN_VOCAB_PRE_TYPE_GEMMA4,                  ESC | NOC },
    { "granite-embed-multi-311m", TARN_VOCAB_PRE_TYPE_GEMMA4,                  ESC | NOC },
    { "sarvam-moe",               TARN_VOCAB_PRE_TYPE_SARVAM_MOE,              ESC | NOC },
    { "minicpm5",                 TARN_VOCAB_PRE_TYPE_MINICPM5,                IGN | NOC },
    { "whitespace",               TARN_VOCAB_PRE_TYPE_WHITESPACE,              NOLOW },
    { "granite-embed-multi-97m",  TARN_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M, IGN | NOC },
    { "mellum2",                  TARN_VOCAB_PRE_TYPE_MELLUM2,                 NOC },
    { "laguna",                   TARN_VOCAB_PRE_TYPE_LAGUNA,                  NOC },
    { "hy_v4",                    TARN_VOCAB_PRE_TYPE_HY_V4,                   NOC },
    { "spark2_5",                 TARN_VOCAB_PRE_TYPE_SPARK2_5,                NOC },
    { "ufakzeka",                 TARN_VOCAB_PRE_TYPE_UFAKZEKA,                NOC },
    { "mmbert",                   TARN_VOCAB_PRE_TYPE_MMBERT,                  ESC },
    { "k2-horizon",               TARN_VOCAB_PRE_TYPE_K2_HORIZON,              NOC },
    { "flint",                    TARN_VOCAB_PRE_TYPE_FLINT,                   NOC },
    { "domyn-small",              TARN_VOCAB_PRE_TYPE_DOMYN_SMALL,             ESC },
    { "nemotron-3.5-embed",       TARN_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED,      IGN | BOS },
    { "soprano",                  TARN_VOCAB_PRE_TYPE_SOPRANO,                 0 },
    { "tekken-num3",              TARN_VOCAB_PRE_TYPE_TEKKEN_NUM3,             IGN | BOS | NOC },
    { "zonos3",                   TARN_VOCAB_PRE_TYPE_ZONOS3,                  NOC },
    { "inkling",                  TARN_VOCAB_PRE_TYPE_INKLING,                 NOC },
};
// clang-format on

}   // namespace

// Works in two steps: baseline flags for every BPE vocabulary, then the changes of the row that
// matches the name. Only the three flags assigned first are reset; ignore_merges, add_bos,
// add_sep, special_bos_id and normalizer_lowercase keep their earlier values unless the row has
// the bit for them.
void tarn_vocab::impl::apply_bpe_pre_tokenizer() {
    add_space_prefix = false;
    escape_whitespaces = false;
    clean_spaces = true;

    // A missing name is tolerated with a loud warning, whereas an unknown one is refused at the
    // end. The outcome equals that of the row "default", which has no settings, so the method can
    // return with the baseline in place.
    if (tokenizer_pre.empty()) {
        TARN_LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", "load");
        TARN_LOG_WARN("%s:                                             \n", "load");
        TARN_LOG_WARN("%s: ************************************        \n", "load");
        TARN_LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", "load");
        TARN_LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", "load");
        TARN_LOG_WARN("%s: ************************************        \n", "load");
        TARN_LOG_WARN("%s:                                             \n", "load");
        pre_type = TARN_VOCAB_PRE_TYPE_DEFAULT;
        return;
    }

    // A linear search in which the first match wins. For "tekken" it sets ignore_merges and
    // add_bos, turns clean_spaces off and leaves escape_whitespaces off.
    for (const pre_tokenizer_name & row : pre_tokenizer_names) {
        // One side is a std::string, so this compares characters and not pointers.
        if (tokenizer_pre != row.name) {
            continue;
        }
        pre_type = row.kind;
        // The tests are independent, so their order does not matter. A bit moves its flag in one
        // direction only, and a missing bit does not move it back.
        if (row.settings & PRE_IGNORE_MERGES) {
            ignore_merges = true;
        }
        if (row.settings & PRE_ADD_BOS) {
            add_bos = true;
        }
        if (row.settings & PRE_NO_CLEAN) {
            clean_spaces = false;
        }
        // Makes the BPE branch of tokenize replace spaces by the marker before the text reaches
        // the session, as for "gemma4".
        if (row.settings & PRE_ESCAPE) {
            escape_whitespaces = true;
        }
        if (row.settings & PRE_ADD_SEP) {
            add_sep = true;
        }
        // From here on the id counts as unset. Tokenizing treats an unset BOS id together with
        // add_bos as fatal, and the rows with this bit do not ask for a BOS.
        if (row.settings & PRE_NO_BOS_ID) {
            special_bos_id = TARN_TOKEN_NULL;
        }
        if (row.settings & PRE_NO_LOWER) {
            normalizer_lowercase = false;
        }
        // Returning at the match means that the code after the loop is reached only by names
        // without a row.
        return;
    }
    // "GPT-2" ends up here, for instance, because the table spells it "gpt-2". The three baseline
    // flags have been written by then, while pre_type still has its earlier value.
    throw std::runtime_error(tarn_format("unknown pre-tokenizer type: '%s'", tokenizer_pre.c_str()));
}
