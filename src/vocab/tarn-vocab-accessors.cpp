// The face of a loaded vocabulary: sizes, special ids, flags, token records, lookups from text
// and bytes to ids, and the print-out at model load.
#include "base/tarn-impl.h"
#include "tarn-vocab.h"
#include "unicode.h"

#include <stdexcept>

// ---- token records ----

// Ids reach these reads from requests (token lists to detokenize, ids mixed into text), so the
// error says what the model lacks instead of the container's own text.
void tarn_vocab_check_token_id(tarn_token id, size_t n_tokens) {
    // Valid ids run from 0 to n_tokens - 1: with 32000 tokens, 31999 passes while 32000 and -1
    // throw. An empty table refuses every id.
    if (id < 0 || (size_t) id >= n_tokens) {
        throw std::out_of_range(
            tarn_format("the model's vocabulary has no token with id %d (it has %zu tokens)", id, n_tokens));
    }
}

// The check comes first because operator[] tests nothing itself. The reference points into
// id_to_token and holds only until that vector is resized or destroyed.
const tarn_vocab::token_data & tarn_vocab::impl::token_at(tarn_token id) const {
    tarn_vocab_check_token_id(id, id_to_token.size());
    return id_to_token[(size_t) id];
}

// Writable twin for changing a record in place. It touches only id_to_token, so a changed text
// reaches neither token_to_id nor the piece cache by itself.
tarn_vocab::token_data & tarn_vocab::impl::token_at(tarn_token id) {
    tarn_vocab_check_token_id(id, id_to_token.size());
    return id_to_token[(size_t) id];
}

tarn_token_attr tarn_vocab::impl::token_get_attr(tarn_token id) const {
    // Two kinds of misuse end differently here: a vocabulary of type NONE trips the assertion,
    // while a bad id throws std::out_of_range from token_at.
    NABLA_ASSERT(type != TARN_VOCAB_TYPE_NONE);
    return token_at(id).attr;
}

// Range-checked like every other token read: callers that skip the check still cannot read
// outside the table.
bool tarn_vocab::impl::is_control(tarn_token id) const {
    NABLA_ASSERT(type != TARN_VOCAB_TYPE_NONE);
    // Attributes are bits, so this tests one of them and ignores the others a token may carry as
    // well.
    return token_at(id).attr & TARN_TOKEN_ATTR_CONTROL;
}

bool tarn_vocab::impl::is_byte(tarn_token id) const {
    NABLA_ASSERT(type != TARN_VOCAB_TYPE_NONE);
    return token_at(id).attr & TARN_TOKEN_ATTR_BYTE;
}

const tarn_vocab::token_data & tarn_vocab::get_token_data(tarn_token id) const {
    NABLA_ASSERT(pimpl->type != TARN_VOCAB_TYPE_NONE);
    return pimpl->token_at(id);
}

const char * tarn_vocab::token_get_text(tarn_token id) const {
    NABLA_ASSERT(pimpl->type != TARN_VOCAB_TYPE_NONE);
    // The pointer belongs to the token record: callers must not free it, nor keep it after the
    // text changes. As a C string it appears to end at the first zero byte of the text.
    return pimpl->token_at(id).text.c_str();
}

tarn_token_attr tarn_vocab::token_get_attr(tarn_token id) const { return pimpl->token_get_attr(id); }

// These flag tests go through impl::token_get_attr and so inherit its assertion and range check:
// an id outside the table throws instead of giving false.
bool tarn_vocab::is_normal(tarn_token id) const { return pimpl->token_get_attr(id) & TARN_TOKEN_ATTR_NORMAL; }
bool tarn_vocab::is_unknown(tarn_token id) const { return pimpl->token_get_attr(id) & TARN_TOKEN_ATTR_UNKNOWN; }
bool tarn_vocab::is_control(tarn_token id) const { return pimpl->is_control(id); }
bool tarn_vocab::is_byte(tarn_token id) const { return pimpl->is_byte(id); }
bool tarn_vocab::is_user_defined(tarn_token id) const {
    return pimpl->token_get_attr(id) & TARN_TOKEN_ATTR_USER_DEFINED;
}
bool tarn_vocab::is_unused(tarn_token id) const { return pimpl->token_get_attr(id) & TARN_TOKEN_ATTR_UNUSED; }

// Unlike the flag tests, this is a set lookup without a range check, so an id outside the table
// gives false unless the set holds it. The null id is ruled out first and never ends generation.
bool tarn_vocab::is_eog(tarn_token id) const { return id != TARN_TOKEN_NULL && pimpl->special_eog_ids.count(id) > 0; }

const std::string & tarn_vocab::token_get_text_ref(tarn_token id) const {
    const std::vector<std::string> & cache = pimpl->cache_token_to_piece;
    // The check uses the size of the cache, not of id_to_token, because the cache is what gets
    // indexed. While the cache is empty every id throws, and the count in the error message is
    // then the cache's.
    tarn_vocab_check_token_id(id, cache.size());
    return cache[(size_t) id];
}

// ---- sizes, special ids and flags ----

enum tarn_vocab_type tarn_vocab::get_type() const { return pimpl->type; }
enum tarn_vocab_pre_type tarn_vocab::get_pre_type() const { return pimpl->pre_type; }
// The count is the length of the record table, so every id below it passes token_at.
uint32_t tarn_vocab::n_tokens() const { return (uint32_t) pimpl->id_to_token.size(); }
uint32_t tarn_vocab::n_token_types() const { return pimpl->n_token_types; }

std::string tarn_vocab::type_name() const {
    // The switch has no default: a type value without a case leaves it and reaches "unknown"
    // below.
    switch (pimpl->type) {
        case TARN_VOCAB_TYPE_NONE: return "no vocab";
        case TARN_VOCAB_TYPE_SPM: return "SPM";
        case TARN_VOCAB_TYPE_BPE: return "BPE";
        case TARN_VOCAB_TYPE_WPM: return "WPM";
        case TARN_VOCAB_TYPE_UGM: return "UGM";
        case TARN_VOCAB_TYPE_RWKV: return "RWKV";
        case TARN_VOCAB_TYPE_PLAMO2: return "PLaMo2";
        case TARN_VOCAB_TYPE_TEST: return "TEST";
        case TARN_VOCAB_TYPE_PLAMO3: return "PLaMo3";
    }
    return "unknown";
}

// The special ids are handed out as stored and may be TARN_TOKEN_NULL, so callers must test for
// that before using one as an index, as print_info does.
tarn_token tarn_vocab::token_bos() const { return pimpl->special_bos_id; }
tarn_token tarn_vocab::token_eos() const { return pimpl->special_eos_id; }
tarn_token tarn_vocab::token_eot() const { return pimpl->special_eot_id; }
tarn_token tarn_vocab::token_eom() const { return pimpl->special_eom_id; }
tarn_token tarn_vocab::token_unk() const { return pimpl->special_unk_id; }
tarn_token tarn_vocab::token_sep() const { return pimpl->special_sep_id; }
tarn_token tarn_vocab::token_nl() const { return pimpl->linefeed_id; }
tarn_token tarn_vocab::token_pad() const { return pimpl->special_pad_id; }
tarn_token tarn_vocab::token_mask() const { return pimpl->special_mask_id; }
tarn_token tarn_vocab::token_fim_pre() const { return pimpl->special_fim_pre_id; }
tarn_token tarn_vocab::token_fim_suf() const { return pimpl->special_fim_suf_id; }
tarn_token tarn_vocab::token_fim_mid() const { return pimpl->special_fim_mid_id; }
tarn_token tarn_vocab::token_fim_pad() const { return pimpl->special_fim_pad_id; }
tarn_token tarn_vocab::token_fim_rep() const { return pimpl->special_fim_rep_id; }
tarn_token tarn_vocab::token_fim_sep() const { return pimpl->special_fim_sep_id; }

bool tarn_vocab::get_add_space_prefix() const { return pimpl->add_space_prefix; }
bool tarn_vocab::get_add_bos() const { return pimpl->add_bos; }
bool tarn_vocab::get_add_eos() const { return pimpl->add_eos; }
bool tarn_vocab::get_add_sep() const { return pimpl->add_sep; }
bool tarn_vocab::get_clean_spaces() const { return pimpl->clean_spaces; }
bool tarn_vocab::get_escape_whitespaces() const { return pimpl->escape_whitespaces; }

// ---- lookups ----

tarn_token tarn_vocab::text_to_token(const std::string & text) const {
    NABLA_ASSERT(pimpl->type != TARN_VOCAB_TYPE_NONE);
    // The text must match a token byte for byte; nothing is normalized or escaped here. A miss is
    // an ordinary result, not an error: the WPM session probes with ever shorter pieces until one
    // is found.
    const auto it = pimpl->token_to_id.find(text);
    return it != pimpl->token_to_id.end() ? it->second : TARN_TOKEN_NULL;
}

// Looks up the token for one byte in the spelling that the vocabulary type uses. A missing token
// comes back as TARN_TOKEN_NULL, and it is byte_to_token that turns this into an exception.
tarn_token tarn_vocab::impl::find_byte_token(uint8_t ch) const {
    static const char * hex = "0123456789ABCDEF";
    switch (type) {
        case TARN_VOCAB_TYPE_SPM:
        case TARN_VOCAB_TYPE_UGM: {
            // The upper four bits pick the first digit and the lower four the second: byte 0x0A
            // gives "<0x0A>", six characters and the closing zero.
            const char buf[7] = {'<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0};
            const tarn_token id = vocab.text_to_token(buf);
            if (id != TARN_TOKEN_NULL) {
                return id;
            }
            // without byte tokens the byte's own one-byte text stands for it (empty for byte 0)
            const char single[2] = {(char) ch, 0};
            return vocab.text_to_token(single);
        }
        case TARN_VOCAB_TYPE_WPM:
        case TARN_VOCAB_TYPE_BPE: return vocab.text_to_token(unicode_byte_symbol(ch));
        case TARN_VOCAB_TYPE_PLAMO2:
        // Same spelling as for SPM and UGM, with two padded digits (byte 9 gives "<0x09>"), but
        // with no fallback to the one-byte text.
        case TARN_VOCAB_TYPE_PLAMO3: return vocab.text_to_token(tarn_format("<0x%02X>", ch));
        // RWKV, TEST and NONE have no byte spelling here.
        default: return TARN_TOKEN_NULL;
    }
}

tarn_token tarn_vocab::byte_to_token(uint8_t ch) const {
    NABLA_ASSERT(get_type() != TARN_VOCAB_TYPE_NONE);
    // The types listed share one path and either return a real id or throw. RWKV has no case and
    // ends in the abort, so callers must not ask for its byte tokens here.
    switch (get_type()) {
        case TARN_VOCAB_TYPE_SPM:
        case TARN_VOCAB_TYPE_UGM:
        case TARN_VOCAB_TYPE_WPM:
        case TARN_VOCAB_TYPE_BPE:
        case TARN_VOCAB_TYPE_PLAMO2:
        case TARN_VOCAB_TYPE_PLAMO3: {
            const tarn_token id = pimpl->find_byte_token(ch);
            if (id == TARN_TOKEN_NULL) {
                // reaches the client as is when request text holds the byte: name what is missing
                throw std::out_of_range(tarn_format("the model's vocabulary has no token for byte 0x%02X", ch));
            }
            return id;
        }
        // The one type for which the null id is returned instead of an exception, so code that
        // runs on TEST vocabularies has to expect it.
        case TARN_VOCAB_TYPE_TEST: return TARN_TOKEN_NULL;
        default: NABLA_ABORT("fatal error");
    }
}

// ---- print-out ----

void tarn_vocab::print_info() const {
    const impl & v = *pimpl;
    const char * tag = "print_info";
    TARN_LOG_INFO("%s: vocab type            = %s\n", tag, type_name().c_str());
    TARN_LOG_INFO("%s: n_vocab               = %u\n", tag, n_tokens());
    // size() is a size_t, so the cast is needed to match %u.
    TARN_LOG_INFO("%s: n_merges              = %u\n", tag, (uint32_t) v.bpe_ranks.size());

    // One row per special id keeps the test and the format in a single loop; a new special token
    // needs only a row here.
    const struct {
        const char * label;
        tarn_token id;
    } specials[] = {
        {"BOS token", v.special_bos_id},
        {"EOS token", v.special_eos_id},
        {"EOT token", v.special_eot_id},
        {"EOM token", v.special_eom_id},
        {"UNK token", v.special_unk_id},
        {"SEP token", v.special_sep_id},
        {"PAD token", v.special_pad_id},
        {"MASK token", v.special_mask_id},
        {"LF token", v.linefeed_id},
        {"FIM PRE token", v.special_fim_pre_id},
        {"FIM SUF token", v.special_fim_suf_id},
        {"FIM MID token", v.special_fim_mid_id},
        {"FIM PAD token", v.special_fim_pad_id},
        {"FIM REP token", v.special_fim_rep_id},
        {"FIM SEP token", v.special_fim_sep_id},
    };
    for (const auto & special : specials) {
        // Ids the model does not define are left out. The test must come before the lookup,
        // because at() throws for an id outside the table.
        if (special.id != TARN_TOKEN_NULL) {
            // The label is padded to 22 columns so that the equals signs line up with the fixed
            // lines: "BOS token" has 9 characters and gets 13 spaces.
            TARN_LOG_INFO("%s: %-22s= %d '%s'\n", tag, special.label, special.id,
                          v.id_to_token.at(special.id).text.c_str());
        }
    }
    // This set is separate from the table above, so a token such as EOS is printed a second time
    // when the set holds it too.
    for (tarn_token id : v.special_eog_ids) {
        TARN_LOG_INFO("%s: EOG token             = %d '%s'\n", tag, id, v.id_to_token.at(id).text.c_str());
    }
    TARN_LOG_INFO("%s: max token length      = %d\n", tag, v.max_token_length);
}

// ---- flat forms ----

tarn_token tarn_vocab_text_to_token(const struct tarn_vocab * vocab, const std::string & text) {
    // The free functions from here on forward to the members and use the pointer without a test,
    // so vocab must not be null. Assertions and exceptions of the members pass through unchanged.
    return vocab->text_to_token(text);
}

tarn_token tarn_vocab_byte_to_token(const struct tarn_vocab * vocab, uint8_t ch) { return vocab->byte_to_token(ch); }

// Returns a reference into the vocabulary's piece cache, so it must not outlive the vocabulary.
const std::string & tarn_vocab_get_token_text_ref(const struct tarn_vocab * vocab, tarn_token id) {
    return vocab->token_get_text_ref(id);
}

// ---- public C entries ----

int32_t tarn_vocab_n_tokens(const struct tarn_vocab * vocab) { return (int32_t) vocab->n_tokens(); }
// The function and the enum share a name, and the function hides the type, so the type has to be
// written with the word enum.
enum tarn_vocab_type tarn_vocab_type(const struct tarn_vocab * vocab) { return vocab->get_type(); }
enum tarn_vocab_pre_type tarn_vocab_get_pre_type(const struct tarn_vocab * vocab) { return vocab->get_pre_type(); }

// A token the model lacks comes back as TARN_TOKEN_NULL here as well.
tarn_token tarn_vocab_bos(const struct tarn_vocab * vocab) { return vocab->token_bos(); }
tarn_token tarn_vocab_eos(const struct tarn_vocab * vocab) { return vocab->token_eos(); }
tarn_token tarn_vocab_eot(const struct tarn_vocab * vocab) { return vocab->token_eot(); }
tarn_token tarn_vocab_sep(const struct tarn_vocab * vocab) { return vocab->token_sep(); }
tarn_token tarn_vocab_mask(const struct tarn_vocab * vocab) { return vocab->token_mask(); }
tarn_token tarn_vocab_fim_pre(const struct tarn_vocab * vocab) { return vocab->token_fim_pre(); }
tarn_token tarn_vocab_fim_suf(const struct tarn_vocab * vocab) { return vocab->token_fim_suf(); }
tarn_token tarn_vocab_fim_mid(const struct tarn_vocab * vocab) { return vocab->token_fim_mid(); }
tarn_token tarn_vocab_fim_pad(const struct tarn_vocab * vocab) { return vocab->token_fim_pad(); }
tarn_token tarn_vocab_fim_rep(const struct tarn_vocab * vocab) { return vocab->token_fim_rep(); }
tarn_token tarn_vocab_fim_sep(const struct tarn_vocab * vocab) { return vocab->token_fim_sep(); }

bool tarn_vocab_get_add_bos(const struct tarn_vocab * vocab) { return vocab->get_add_bos(); }
bool tarn_vocab_get_add_eos(const struct tarn_vocab * vocab) { return vocab->get_add_eos(); }
bool tarn_vocab_get_add_sep(const struct tarn_vocab * vocab) { return vocab->get_add_sep(); }

// The list stays owned by the vocabulary, so the caller only reads it and must not free it.
const tarn_token * tarn_vocab_get_suppress_tokens(const struct tarn_vocab * vocab, int32_t * n_tokens) {
    const std::vector<tarn_token> & tokens = vocab->pimpl->suppress_tokens;
    // The count is optional. It is also written for an empty list, so a caller gets 0 together
    // with the null pointer.
    if (n_tokens != nullptr) {
        *n_tokens = (int32_t) tokens.size();
    }
    // data() of an empty vector need not be null, so the empty case is spelled out to give callers
    // a pointer they can test.
    return tokens.empty() ? nullptr : tokens.data();
}

// Gives false for an unknown id, whereas the attribute, control and text entries below throw
// std::out_of_range for one.
bool tarn_vocab_is_eog(const struct tarn_vocab * vocab, tarn_token token) { return vocab->is_eog(token); }
enum tarn_token_attr tarn_vocab_get_attr(const struct tarn_vocab * vocab, tarn_token token) {
    return vocab->token_get_attr(token);
}
bool tarn_vocab_is_control(const struct tarn_vocab * vocab, tarn_token token) { return vocab->is_control(token); }
const char * tarn_vocab_get_text(const struct tarn_vocab * vocab, tarn_token token) {
    // The pointer stays owned by the vocabulary and is valid only as long as the token record is.
    return vocab->token_get_text(token);
}
