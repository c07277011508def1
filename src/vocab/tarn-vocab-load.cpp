// Loading a vocabulary from the metadata of a model file: the type and its default special ids,
// the merges, the token table, the tokenizer object, the line-feed token, the special ids and
// flags the file names, then the special-token stage.
#include "nabf.h"
#include "loader/tarn-arch.h"
#include "loader/tarn-hparams.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model-loader.h"
#include "tarn-tokenizers.h"
#include "tarn-vocab.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

// Being [[noreturn]] lets find_array end on a call to it without a return statement after its
// loop.
[[noreturn]] void throw_invalid_type(const std::string & key) {
    throw std::runtime_error(tarn_format("invalid nabf type for %s", key.c_str()));
}

// The index of an array key, -1 when absent; std::runtime_error when the key is not an array or
// its elements are none of the accepted types.
int64_t find_array(const struct nabf_context * ctx, const std::string & key,
                   std::initializer_list<enum nabf_type> elem_types) {
    // Absence and a wrong type are kept apart: a missing key gives -1, so each caller decides
    // whether the array is optional, while a key of the wrong kind throws whatever the caller
    // would have accepted.
    const int64_t idx = nabf_find_key(ctx, key.c_str());
    if (idx < 0) {
        return -1;
    }
    if (nabf_get_kv_type(ctx, idx) != NABF_TYPE_ARRAY) {
        throw_invalid_type(key);
    }
    // The element type is asked for only once the value is known to be an array. The caller's list
    // must hold just those types that it can read from the raw data afterwards.
    const enum nabf_type elem = nabf_get_arr_type(ctx, idx);
    for (const enum nabf_type t : elem_types) {
        if (elem == t) {
            return idx;
        }
    }
    throw_invalid_type(key);
}

// Element i of a 32-bit array (its data need not be aligned).
template <typename T> T arr_elem(const void * data, size_t i) {
    // There is no bounds check here. Callers either compare the array's length with the token
    // count first or loop up to the array's own length.
    T value;
    memcpy(&value, (const char *) data + i * sizeof(T), sizeof(T));
    return value;
}

// SPM spells what it has no token for as byte tokens, and text holding a byte without one is
// refused; one warning at load names those bytes, runs as ranges ("0x0A, 0x80-0xFF").
void warn_unspellable_bytes(const tarn_vocab::impl & v, const char * tag) {
    bool missing[256];
    int n_missing = 0;
    for (int b = 0; b < 256; b++) {
        // The whole byte range is probed before anything is printed, so the message can join
        // neighbours into runs and choose between singular and plural from n_missing.
        missing[b] = v.find_byte_token((uint8_t) b) == TARN_TOKEN_NULL;
        n_missing += missing[b] ? 1 : 0;
    }
    if (n_missing == 0) {
        return;
    }
    std::string list;
    for (int b = 0; b < 256; b++) {
        if (!missing[b]) {
            continue;
        }
        // Extends the run that starts at b while the next byte is missing too. With 0x0A and 0x80
        // to 0xFF missing, b = 10 gives last = 10 and prints one value, and b = 128 gives last =
        // 255 and prints a range; the bound on last + 1 keeps the lookup inside the array.
        int last = b;
        while (last + 1 < 256 && missing[last + 1]) {
            last++;
        }
        list += list.empty() ? "" : ", ";
        list += last == b ? tarn_format("0x%02X", b) : tarn_format("0x%02X-0x%02X", b, last);
        // Continues behind the run: the loop's own increment then moves to last + 1, so no byte is
        // listed twice.
        b = last;
    }
    TARN_LOG_WARN("%s: the model's vocabulary has no token for %s %s; text holding %s cannot be tokenized\n", tag,
                  n_missing == 1 ? "byte" : "bytes", list.c_str(), n_missing == 1 ? "it" : "them");
}

}   // namespace

void tarn_vocab::load(tarn_model_loader & ml, const llm_kv & kv) { pimpl->load(ml, kv); }

namespace {

// Chooses the tokenizer class for a type. The UGM tokenizer is handed precompiled_charsmap, so
// that member has to be filled before this runs. PLAMO2 and PLAMO3 share one class and differ in
// the flag passed. TARN_VOCAB_TYPE_NONE has no case and aborts, which is why load returns early
// for it.
std::unique_ptr<llm_tokenizer> make_tokenizer(const tarn_vocab & vocab, enum tarn_vocab_type type) {
    TARN_LOG_DEBUG("%s: initializing tokenizer for type %d\n", "init_tokenizer", (int) type);
    switch (type) {
        case TARN_VOCAB_TYPE_SPM: return std::make_unique<llm_tokenizer_spm>(vocab);
        case TARN_VOCAB_TYPE_BPE: return std::make_unique<llm_tokenizer_bpe>(vocab);
        case TARN_VOCAB_TYPE_WPM: return std::make_unique<llm_tokenizer_wpm>(vocab);
        case TARN_VOCAB_TYPE_UGM: return std::make_unique<llm_tokenizer_ugm>(vocab, vocab.pimpl->precompiled_charsmap);
        case TARN_VOCAB_TYPE_RWKV: return std::make_unique<llm_tokenizer_rwkv>(vocab);
        case TARN_VOCAB_TYPE_PLAMO2: return std::make_unique<llm_tokenizer_plamo2>(vocab, false);
        case TARN_VOCAB_TYPE_TEST: return std::make_unique<llm_tokenizer>();
        case TARN_VOCAB_TYPE_PLAMO3: return std::make_unique<llm_tokenizer_plamo2>(vocab, true);
        default: NABLA_ABORT("unsupported vocab type");
    }
}

}   // namespace

// Replaces the tokenizer held by the implementation, and the unique_ptr destroys the previous one.
// load does not come through here but calls make_tokenizer itself once its tables are filled.
void tarn_vocab::init_tokenizer(enum tarn_vocab_type type) { pimpl->tokenizer = make_tokenizer(*this, type); }

// Fills bpe_ranks with one rank per pair of texts, the rank being the merge's position in the
// file. Returns false only when the key is absent, leaving it to load to decide whether that is an
// error; an array of another element type throws from find_array.
bool tarn_vocab::impl::load_merges(const struct nabf_context * ctx, const llm_kv & kv) {
    const std::string key = kv(LLM_KV_TOKENIZER_NABLA_MERGES);
    const int64_t idx = find_array(ctx, key, {NABF_TYPE_STRING});
    if (idx < 0) {
        return false;
    }
    const size_t n_merges = nabf_get_arr_n(ctx, idx);
    bpe_ranks.reserve(n_merges);
    for (size_t i = 0; i < n_merges; i++) {
        // For "a bc" the search finds position 1 and the pair is ("a", "bc"). For two spaces
        // followed by "b" it also finds position 1, so the left text is a single space and the
        // right one is "b".
        const std::string_view word = nabf_get_arr_str(ctx, idx, i);
        // the first space from the second byte on: a pair's left text may itself be a space
        const size_t pos = word.empty() ? std::string_view::npos : word.find(' ', 1);
        std::string left;
        std::string right;
        // Without a separator both texts stay empty. The entry still uses up its index, so the
        // ranks of later merges remain equal to their positions in the file.
        if (pos != std::string_view::npos) {
            left = word.substr(0, pos);
            right = word.substr(pos + 1);
        }
        // emplace keeps an entry that already exists, so a pair listed twice retains its first,
        // lower rank.
        bpe_ranks.emplace(std::make_pair(std::move(left), std::move(right)), (int32_t) i);
    }
    return true;
}

// The order of the steps carries meaning: defaults of the type come first, values from the file
// then override them, and the tokenizer is built only after the token table, merges and character
// map are in place. The line-feed lookup needs that tokenizer. A failure is thrown from the middle
// of the work and leaves the members filled so far as they are, so a vocabulary whose load threw
// must not be used.
void tarn_vocab::impl::load(tarn_model_loader & ml, const llm_kv & kv) {
    const char * tag = "load";
    const struct nabf_context * ctx = ml.meta;

    // 1. model kind, pre-tokenizer name, token types
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_MODEL), tokenizer_model);
    // This name has to be read before the model branches below, since "gemma4" overwrites it and
    // the check for missing merges compares it.
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_PRE), tokenizer_pre, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_TOKEN_TYPE_COUNT), n_token_types, false);

    // 2. the type and its default special ids
    const auto set_defaults = [this](tarn_token bos, tarn_token eos, tarn_token unk, tarn_token sep, tarn_token pad,
                                     tarn_token mask) {
        // The arguments follow the order BOS, EOS, UNK, SEP, PAD, MASK, with -1 for a token the
        // type does not have. These ids are provisional: step 16 disables those outside the token
        // table and lets the file replace them.
        special_bos_id = bos;
        special_eos_id = eos;
        special_unk_id = unk;
        special_sep_id = sep;
        special_pad_id = pad;
        special_mask_id = mask;
    };
    const std::string & model = tokenizer_model;
    // Set by the branches whose type is BPE, for which step 4 then demands merges.
    bool bpe_merges = false;
    if (model == "no_vocab" || model == "none") {
        type = TARN_VOCAB_TYPE_NONE;
        set_defaults(-1, -1, -1, -1, -1, -1);
        linefeed_id = TARN_TOKEN_NULL;
        // 3. dummy tokens so that the model's output size still has its tokens; nothing else is read
        uint32_t n_vocab = 0;
        // Without a size in the file the table simply stays empty; that is not an error for a
        // model that has no vocabulary.
        if (ml.get_key(kv(LLM_KV_VOCAB_SIZE), n_vocab, false)) {
            if (n_vocab > (uint32_t) INT32_MAX) {
                // token ids are 32-bit signed: more tokens could never be addressed
                throw std::runtime_error(tarn_format("vocabulary size %u exceeds the largest token id", n_vocab));
            }
            TARN_LOG_WARN("%s: adding %u dummy tokens\n", tag, n_vocab);
            id_to_token.resize(n_vocab);
        }
        // Leaves before a tokenizer is made. Code that works on this type has to test for it
        // before touching the tokenizer, as detokenize does.
        return;
    } else if (model == "tarn") {
        type = TARN_VOCAB_TYPE_SPM;
        set_defaults(1, 2, 0, -1, -1, -1);
    } else if (model == "bert") {
        type = TARN_VOCAB_TYPE_WPM;
        // Here BOS is 101, UNK 100, SEP 102, PAD 0 and MASK 103; EOS stays unset because this type
        // closes a prompt with SEP.
        set_defaults(101, -1, 100, 102, 0, 103);
        add_sep = true;
    } else if (model == "gpt2" || model == "hybriddna" || model == "whitespace") {
        // The three names share type, defaults and the need for merges. The name still matters
        // later: "hybriddna" gets its token texts trimmed in step 13.
        type = TARN_VOCAB_TYPE_BPE;
        set_defaults(11, 11, -1, -1, -1, -1);
        bpe_merges = true;
    } else if (model == "t5") {
        type = TARN_VOCAB_TYPE_UGM;
        set_defaults(-1, 1, 2, -1, 0, -1);
    } else if (model == "rwkv") {
        type = TARN_VOCAB_TYPE_RWKV;
        set_defaults(-1, -1, -1, -1, -1, -1);
    } else if (model == "test") {
        type = TARN_VOCAB_TYPE_TEST;
        set_defaults(-1, -1, -1, -1, -1, -1);
    } else if (model == "plamo2" || model == "plamo3") {
        type = model == "plamo2" ? TARN_VOCAB_TYPE_PLAMO2 : TARN_VOCAB_TYPE_PLAMO3;
        set_defaults(1, 2, 0, -1, 3, -1);
    } else if (model == "gemma4") {
        type = TARN_VOCAB_TYPE_BPE;
        set_defaults(-1, -1, -1, -1, -1, -1);
        // Replaces whatever pre-tokenizer name the file gave, so this model name alone settles the
        // choice.
        tokenizer_pre = "gemma4";
        bpe_merges = true;
    } else {
        throw std::runtime_error(tarn_format("unknown tokenizer: '%s'", model.c_str()));
    }

    // 4. merges
    if (bpe_merges && !load_merges(ctx, kv)) {
        // The one case in which missing merges are accepted. It is reached only when load_merges
        // found no key, so a file that does carry merges has them loaded under this name as well.
        if (model != "gemma4" && tokenizer_pre == "kimi-k2") {
            TARN_LOG_INFO("%s: Kimi-K2 tokenizer detected, skipping BPE merges\n", tag);
        } else {
            throw std::runtime_error("cannot find tokenizer merges in model file\n");
        }
    }

    // 5. the unigram character map; its header must describe a block inside it
    if (type == TARN_VOCAB_TYPE_UGM) {
        const std::string key = kv(LLM_KV_TOKENIZER_NABLA_PRECOMPILED_CHARSMAP);
        // Both element types are one byte wide and are read as raw bytes, so the sign makes no
        // difference. The key is optional: without it precompiled_charsmap is left as it was.
        const int64_t idx = find_array(ctx, key, {NABF_TYPE_UINT8, NABF_TYPE_INT8});
        if (idx >= 0) {
            const size_t n_bytes = nabf_get_arr_n(ctx, idx);
            const char * data = (const char *) nabf_get_arr_data(ctx, idx);
            precompiled_charsmap.assign(data, data + n_bytes);
            if (n_bytes < 4) {
                throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
            }
            uint32_t xcda_blob_size = 0;
            memcpy(&xcda_blob_size, data, sizeof(xcda_blob_size));
            // The four header bytes and the block must end before the last byte, so at least one
            // byte follows the block. With n_bytes = 10 a block size of 5 passes (9 < 10) and 6 is
            // refused (10 >= 10). In 32 bits a size of 0xFFFFFFFE plus 4 would wrap to 2 and pass.
            if ((uint64_t) xcda_blob_size + 4 >= (uint64_t) n_bytes) {   // 64-bit: a size near 2^32 must not wrap
                throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
            }
        }
    }

    // 6. pre-tokenizer kind and the type's flags
    if (type == TARN_VOCAB_TYPE_BPE) {
        apply_bpe_pre_tokenizer();
    } else {
        pre_type = TARN_VOCAB_PRE_TYPE_DEFAULT;
        // These are only starting values. Steps 7 and 17 read the file's flags afterwards, so
        // moving this switch below them would discard what the file says.
        switch (type) {
            case TARN_VOCAB_TYPE_SPM:
                add_space_prefix = true;
                add_bos = true;
                add_eos = false;
                clean_spaces = false;
                break;
            case TARN_VOCAB_TYPE_WPM:
                add_space_prefix = false;
                add_bos = true;
                add_eos = false;
                add_sep = true;
                clean_spaces = true;
                break;
            case TARN_VOCAB_TYPE_UGM:
                // The space flags are not touched for this type and keep the values they had
                // before.
                add_bos = false;
                add_eos = true;
                break;
            case TARN_VOCAB_TYPE_RWKV:
                add_space_prefix = false;
                add_bos = false;
                add_eos = false;
                clean_spaces = false;
                break;
            // The remaining types, such as PLAMO2 and TEST, keep all their flags as initialized.
            default: break;
        }
    }

    // 7. flags the file may set
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_ADD_SPACE_PREFIX), add_space_prefix, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_REMOVE_EXTRA_WHITESPACES), remove_extra_whitespaces, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_CLEAN_SPACES), clean_spaces, false);

    // 8. the token list
    const std::string tokens_key = kv(LLM_KV_TOKENIZER_NABLA_TOKENS);
    // Unlike the other arrays this one is required, since n_tokens sets the size of the table and
    // the bound for every id checked further down.
    const int64_t token_idx = find_array(ctx, tokens_key, {NABF_TYPE_STRING});
    if (token_idx < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const uint32_t n_tokens = (uint32_t) nabf_get_arr_n(ctx, token_idx);
    if (type == TARN_VOCAB_TYPE_TEST && n_tokens == 0) {
        // its hash is taken modulo the token count
        throw std::runtime_error("TEST vocabulary without tokens\n");
    }

    // 9. scores, as floats or integers
    const std::string scores_key = kv(LLM_KV_TOKENIZER_NABLA_SCORES);
    const int64_t scores_idx = find_array(ctx, scores_key, {NABF_TYPE_FLOAT32, NABF_TYPE_INT32});
    const void * scores = nullptr;
    bool int_scores = false;
    if (scores_idx >= 0) {
        const size_t n = nabf_get_arr_n(ctx, scores_idx);
        // A longer array is accepted and its surplus ignored. A shorter one would make the token
        // loop read past its end.
        if (n < n_tokens) {
            throw std::runtime_error("Index out of array bounds for scores (" + std::to_string(n) + " < " +
                                     std::to_string(n_tokens) + ")\n");
        }
        scores = nabf_get_arr_data(ctx, scores_idx);
        // Both accepted types are four bytes wide, so the element type has to be remembered to
        // interpret the data correctly in the token loop.
        int_scores = nabf_get_arr_type(ctx, scores_idx) == NABF_TYPE_INT32;
    }

    // 10. token types
    const std::string types_key = kv(LLM_KV_TOKENIZER_NABLA_TOKEN_TYPE);
    const int64_t types_idx = find_array(ctx, types_key, {NABF_TYPE_INT32});
    // Stays null when the file has no types, and then every token counts as normal.
    const void * toktypes = nullptr;
    if (types_idx >= 0) {
        const size_t n = nabf_get_arr_n(ctx, types_idx);
        if (n < n_tokens) {
            throw std::runtime_error("Index out of array bounds for toktypes (" + std::to_string(n) + " < " +
                                     std::to_string(n_tokens) + ")\n");
        }
        toktypes = nabf_get_arr_data(ctx, types_idx);
    }

    // 11. the token table
    id_to_token.resize(n_tokens);
    token_to_id.reserve(n_tokens);
    // UINT32_MAX marks that no repeat was seen. Only the first repeat is recorded, because one
    // pair of ids is enough for the error message.
    uint32_t duplicate = UINT32_MAX;
    tarn_token duplicate_of = TARN_TOKEN_NULL;
    for (uint32_t i = 0; i < n_tokens; i++) {
        std::string text = nabf_get_arr_str(ctx, token_idx, i);
        if (text.empty()) {
            TARN_LOG_WARN("%s: empty token at index %u\n", tag, i);
            // Gives the token a text of its own, for example "[EMPTY_7]" at index 7. Several empty
            // tokens would otherwise share one key in token_to_id and be refused as duplicates.
            text = "[EMPTY_" + std::to_string(i) + "]";
        }
        // emplace reports whether the text is new. On a repeat it hands back the existing entry,
        // which is where the earlier id for duplicate_of comes from.
        const auto inserted = token_to_id.emplace(text, (tarn_token) i);
        if (!inserted.second) {
            if (duplicate == UINT32_MAX) {
                duplicate = i;
                duplicate_of = inserted.first->second;
            }
            inserted.first->second = (tarn_token) i;
        }
        // Counted in bytes, and placed before the move below, after which text no longer holds the
        // token.
        max_token_length = std::max(max_token_length, (int32_t) std::min<size_t>(text.size(), INT32_MAX));
        token_data & token = id_to_token[i];
        token.text = std::move(text);
        // A missing score array gives every token 0. Integer scores are converted by value and not
        // reinterpreted as float bits.
        token.score = scores == nullptr ? 0.0f
                      : int_scores      ? (float) arr_elem<int32_t>(scores, i)
                                        : arr_elem<float>(scores, i);
        token.attr = toktypes == nullptr ? TARN_TOKEN_ATTR_NORMAL
                                         : tarn_token_attr_from_type_code(arr_elem<int32_t>(toktypes, i));
    }

    // 12. every text names one token: lookups by text must not miss a token
    if (token_to_id.size() != id_to_token.size()) {
        // The map gains an entry only for a new text, so a smaller map means the loop met a
        // repeat. For "a", "b", "a" the sizes are 2 and 3, duplicate is 2 and duplicate_of is 0.
        throw std::runtime_error(tarn_format("token text '%s' appears twice in the vocabulary (ids %d and %u)\n",
                                             id_to_token[duplicate].text.c_str(), duplicate_of, duplicate));
    }

    // 13. DNA k-mer texts lose the marker and their padding for their pieces
    if (model == "hybriddna") {
        // Only id_to_token is trimmed. token_to_id keeps the full texts with marker and padding,
        // so lookups by text still need them. Trimming follows the duplicate check because
        // different keys may become equal once shortened.
        const auto oov = token_to_id.find("<oov>");
        if (oov != token_to_id.end()) {
            // Tokens up to and including "<oov>" are left alone, even if one of them ends with the
            // marker.
            for (size_t id = (size_t) oov->second + 1; id < id_to_token.size(); id++) {
                std::string & text = id_to_token[id].text;
                const size_t m = tarn_kmer_marker.size();
                // Strictly longer, so a text consisting of the marker alone is not emptied.
                if (text.size() > m && text.compare(text.size() - m, m, tarn_kmer_marker) == 0) {
                    text.resize(text.size() - m);
                    const size_t last = text.find_last_not_of('N');
                    // With the marker gone, "ACGNN" has its last other letter at index 2 and
                    // becomes "ACG". A text of nothing but N has no such letter and is kept whole.
                    if (last != std::string::npos) {
                        text.resize(last + 1);
                    }
                }
            }
        }
    }

    // 14. the tokenizer sees the token table, the merges and the type's default ids and flags
    tokenizer = make_tokenizer(vocab, type);

    // 15. the line-feed token (the padding id here is still the type's default)
    switch (type) {
        // byte_to_token signals a missing newline by throwing, which is turned into a warning
        // here. The fallback is the type's default padding id, and for SPM that is -1.
        case TARN_VOCAB_TYPE_SPM: try { linefeed_id = vocab.byte_to_token('\n');
            } catch (const std::exception & e) {
                TARN_LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.", tag,
                              e.what());
                linefeed_id = special_pad_id;
            }
            break;
        case TARN_VOCAB_TYPE_WPM: linefeed_id = special_pad_id; break;
        case TARN_VOCAB_TYPE_RWKV: {
            // Needs the tokenizer built just above. There is no usable padding id to fall back on
            // for this type, its default being -1, so an empty result is an error.
            const std::vector<tarn_token> ids = tokenize("\n", false, false);
            if (ids.empty()) {
                throw std::runtime_error("RWKV vocabulary has no token for a newline\n");
            }
            linefeed_id = ids[0];
        } break;
        default: {
            const std::vector<tarn_token> ids = tokenize("\n", false, false);
            if (ids.empty()) {
                TARN_LOG_WARN("%s: model vocab missing newline token, using special_pad_id instead\n", tag);
                linefeed_id = special_pad_id;
            } else {
                // If the newline is spelled with several tokens, the first one stands for it.
                linefeed_id = ids[0];
            }
        } break;
    }

    // Other types are not checked, since the warning concerns only the byte fallback of SPM.
    if (type == TARN_VOCAB_TYPE_SPM) {
        warn_unspellable_bytes(*this, tag);
    }

    // 16. special ids the file names; defaults outside the table are disabled first
    const struct {
        tarn_kv_key key;
        // Points at the member to set. Two keys may share a member: the prefix, suffix and middle
        // keys at the end write the same ids as the FIM keys above them, so when both are present
        // and valid the later row wins.
        tarn_token * id;
    } special_keys[] = {
        {LLM_KV_TOKENIZER_NABLA_BOS_TOKEN_ID, &special_bos_id},
        {LLM_KV_TOKENIZER_NABLA_EOS_TOKEN_ID, &special_eos_id},
        {LLM_KV_TOKENIZER_NABLA_EOT_TOKEN_ID, &special_eot_id},
        {LLM_KV_TOKENIZER_NABLA_EOM_TOKEN_ID, &special_eom_id},
        {LLM_KV_TOKENIZER_NABLA_UNKNOWN_TOKEN_ID, &special_unk_id},
        {LLM_KV_TOKENIZER_NABLA_SEPERATOR_TOKEN_ID, &special_sep_id},
        {LLM_KV_TOKENIZER_NABLA_PADDING_TOKEN_ID, &special_pad_id},
        {LLM_KV_TOKENIZER_NABLA_MASK_TOKEN_ID, &special_mask_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_PRE_TOKEN_ID, &special_fim_pre_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_SUF_TOKEN_ID, &special_fim_suf_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_MID_TOKEN_ID, &special_fim_mid_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_PAD_TOKEN_ID, &special_fim_pad_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_REP_TOKEN_ID, &special_fim_rep_id},
        {LLM_KV_TOKENIZER_NABLA_FIM_SEP_TOKEN_ID, &special_fim_sep_id},
        {LLM_KV_TOKENIZER_NABLA_PREFIX_TOKEN_ID, &special_fim_pre_id},
        {LLM_KV_TOKENIZER_NABLA_SUFFIX_TOKEN_ID, &special_fim_suf_id},
        {LLM_KV_TOKENIZER_NABLA_MIDDLE_TOKEN_ID, &special_fim_mid_id},
    };
    for (const auto & row : special_keys) {
        const std::string key = kv(row.key);
        // Runs before the file's value is read, so the id kept after a bad value is itself in
        // range or unset. The default 11 of "gpt2" is dropped this way when the table has only 8
        // tokens.
        if (*row.id >= 0 && (uint32_t) *row.id >= n_tokens) {
            TARN_LOG_WARN("%s: default special token '%s' = %d out of vocab range, disabling\n", tag, key.c_str(),
                          *row.id);
            *row.id = TARN_TOKEN_NULL;
        }
        uint32_t value = 0;
        if (ml.get_key(key, value, false)) {
            if (value < n_tokens) {
                *row.id = (tarn_token) value;
            } else {
                // The bad value is ignored rather than fatal. With 100 tokens, a file value of 100
                // is already out of range and the previous id stays.
                TARN_LOG_WARN("%s: bad special token: '%s' = %u, using default id %d\n", tag, key.c_str(), value,
                              *row.id);
            }
        }
    }

    // 17. which special tokens prompts get
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_ADD_BOS_TOKEN), add_bos, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_ADD_EOS_TOKEN), add_eos, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_ADD_SEP_TOKEN), add_sep, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_DNA_AUTO_TAGS), dna_auto_tags, false);
    // Tested after the file's flag was read, so an explicit false in the file is overridden too.
    if (pre_type == TARN_VOCAB_PRE_TYPE_GEMMA4 && !add_bos) {
        add_bos = true;
        TARN_LOG_WARN("%s: override '%s' to 'true' for Gemma4\n", tag,
                      kv(LLM_KV_TOKENIZER_NABLA_ADD_BOS_TOKEN).c_str());
    }

    // 18. normalizer
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_NORMALIZER_NFC), normalizer_nfc, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_NORMALIZER_LOWERCASE), normalizer_lowercase, false);
    // Accent stripping follows the lowercase setting unless its own key says otherwise. The line
    // must stand between the two reads: earlier it would copy a stale value, later it would
    // overwrite the file's choice.
    normalizer_strip_accents = normalizer_lowercase;
    ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_NORMALIZER_STRIP_ACCENTS), normalizer_strip_accents, false);

    // 19. metaspace prefix scheme
    std::string scheme;
    // Without the key prepend_scheme keeps its initial value. Any other spelling is refused
    // instead of being mapped to a default.
    if (ml.get_key(kv(LLM_KV_TOKENIZER_NABLA_METASPACE_PREPEND_SCHEME), scheme, false)) {
        if (scheme == "never") {
            prepend_scheme = 0;
        } else if (scheme == "first") {
            prepend_scheme = 1;
        } else if (scheme == "always") {
            prepend_scheme = 2;
        } else {
            throw std::runtime_error(tarn_format("unknown metaspace prepend_scheme: '%s'", scheme.c_str()));
        }
        // Only the combination with BPE is refused. Scheme 1 stays allowed there, and detokenize
        // undoes it by stripping one space from the first visible piece.
        if (prepend_scheme == 2 && type == TARN_VOCAB_TYPE_BPE) {
            throw std::runtime_error("metaspace prepend_scheme 'always' is not supported for BPE vocab");
        }
    }

    // 20. tokens the samplers ban; ids outside the table are dropped
    const std::string suppress_key = kv(LLM_KV_TOKENIZER_NABLA_SUPPRESS_TOKENS);
    const int64_t suppress_idx = find_array(ctx, suppress_key, {NABF_TYPE_INT32});
    if (suppress_idx >= 0) {
        const size_t n = nabf_get_arr_n(ctx, suppress_idx);
        const void * data = nabf_get_arr_data(ctx, suppress_idx);
        for (size_t i = 0; i < n; i++) {
            const int32_t id = arr_elem<int32_t>(data, i);
            // Bad ids are skipped without a message. The remaining ones keep the order of the
            // file, repeats included.
            if (id >= 0 && (uint32_t) id < n_tokens) {
                suppress_tokens.push_back(id);
            }
        }
    }

    // 21. special tokens by text, the end-of-generation set and the caches
    load_special_tokens(ml, kv);

    // A token that prompts get although its id is unset would stop every tokenize call: switch
    // such flags off (WPM adds BOS and SEP whatever its flags say, unless switched off here).
    const struct {
        // A pointer, so the loop can clear the member itself, while the id beside it is a copy.
        // The table must therefore be built after the last step that can change an id.
        bool * flag;
        tarn_token id;
        const char * name;
    } added[] = {
        {&add_bos, special_bos_id, "BOS"}, {&add_eos, special_eos_id, "EOS"}, {&add_sep, special_sep_id, "SEP"}};
    for (const auto & a : added) {
        // For WPM the BOS and SEP rows match on an unset id even when their flag is already false;
        // the EOS row still needs its flag to be set.
        if (a.id == TARN_TOKEN_NULL && (*a.flag || (type == TARN_VOCAB_TYPE_WPM && a.flag != &add_eos))) {
            TARN_LOG_WARN("%s: the vocabulary has no %s token; prompts will not get one\n", tag, a.name);
            *a.flag = false;
        }
    }
}
