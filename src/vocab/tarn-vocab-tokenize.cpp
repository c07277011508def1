// Text to token ids for every vocabulary type: the texts of special tokens are carved out of the
// text first, each remaining fragment goes to a session over the type's tokenizer, and the
// BOS/EOS/SEP tokens the type asks for are added.
#include "base/tarn-impl.h"
#include "tarn-tokenizers.h"
#include "tarn-vocab.h"
#include "text-replace.h"

#include <climits>
#include <cstring>
#include <forward_list>
#include <memory>

namespace {

// Three UTF-8 bytes that stand for a space in token texts. The function-local static is built on
// first use, so other static initializers may call this too, and the returned reference stays
// valid until program exit.
const std::string & whitespace_marker() {
    static const std::string marker = "\xE2\x96\x81";
    return marker;
}

// Says which fields of a text_fragment carry meaning: token for the first kind, offset and length
// for the second.
enum fragment_kind {
    FRAGMENT_TOKEN,
    FRAGMENT_RAW_TEXT,
};

// One element of the partition: a special token, or a window into the caller's text (never copied).
struct text_fragment {
    // A token fragment has an empty window. It still takes the text because the reference member
    // must be bound to something.
    explicit text_fragment(tarn_token _token, const std::string & raw_text) :
        kind(FRAGMENT_TOKEN), token(_token), raw_text(raw_text), offset(0), length(0) {}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"   // both values are checked non-negative first
    // Takes a window that must hold at least one byte, so callers test for an empty remainder
    // before they build a fragment.
    text_fragment(const std::string & raw_text, int64_t _offset, int64_t _length) :
        kind(FRAGMENT_RAW_TEXT), token(TARN_TOKEN_NULL), raw_text(raw_text), offset(_offset), length(_length) {
        NABLA_ASSERT(_offset >= 0);
        NABLA_ASSERT(_length >= 1);
        // The sum is signed and length() is unsigned. After the two checks above the conversion
        // cannot turn a negative number into a huge one.
        NABLA_ASSERT(offset + length <= raw_text.length());
    }
#pragma GCC diagnostic pop

    // Copies the window out, so the caller may escape or prefix the result without touching the
    // source text.
    std::string text() const { return raw_text.substr((size_t) offset, (size_t) length); }

    fragment_kind kind;
    tarn_token token;
    // Refers to the string given to tokenize, which must outlive the fragment list. Fragments of
    // one list share it, so their offsets count from the start of the whole text.
    const std::string & raw_text;
    int64_t offset;
    int64_t length;
};

using fragment_list = std::forward_list<text_fragment>;

// Compares against six ASCII characters directly, which avoids the locale and the trouble isspace
// has with negative char values.
bool is_strip_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Replaces the texts of special tokens by their ids, longest first; fragments made for one token
// are searched again for the later ones.
void partition_special_tokens(const tarn_vocab::impl & v, fragment_list & fragments, bool parse_special) {
    // Order matters: once a token's text is carved out, its bytes are out of reach for later ids,
    // so the earlier entry wins when two texts overlap.
    for (const tarn_token special_id : v.cache_special_tokens) {
        const tarn_vocab::token_data & data = v.id_to_token.at(special_id);
        // Without parse_special the text of control and unknown tokens stays ordinary text. Other
        // cached tokens, such as user-defined ones, are still carved out.
        if (!parse_special && (data.attr & (TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_UNKNOWN))) {
            continue;
        }
        const std::string & text = data.text;

        // A forward_list can erase only the element after a given one, so prev trails one node
        // behind it throughout the loop.
        auto prev = fragments.before_begin();
        for (auto it = fragments.begin(); it != fragments.end();) {
            if (it->kind != FRAGMENT_RAW_TEXT) {
                prev = it++;
                continue;
            }
            const std::string & raw = it->raw_text;
            const int64_t start = it->offset;
            const int64_t end = it->offset + it->length;
            // memmem searches bytes within the window alone, so zero bytes in the text do not end
            // the search and a match cannot run past the fragment.
            const void * found = text.size() <= (size_t) it->length
                                     ? memmem(raw.data() + start, (size_t) it->length, text.data(), text.size())
                                     : nullptr;
            if (found == nullptr) {
                prev = it++;
                continue;
            }
            // The match is turned into an offset in the whole text, as fragments need. In "ab <s>
            // cd" the window is 0 to 9, and "<s>" gives match 3 and match_end 6.
            const int64_t match = (const char *) found - raw.data();
            const int64_t match_end = match + (int64_t) text.size();

            auto pos = it;
            if (match > start) {
                int64_t left_len = match - start;
                // Drops white space in front of the token by shortening the left part. In "ab <s>
                // cd" left_len goes from 3 to 2, leaving "ab".
                if (data.attr & TARN_TOKEN_ATTR_LSTRIP) {
                    while (left_len > 0 && is_strip_space(raw[(size_t) (start + left_len - 1)])) {
                        left_len--;
                    }
                }
                // Stripping may have used up the whole left part, and the fragment constructor
                // refuses a length of zero.
                if (left_len > 0) {
                    pos = fragments.emplace_after(pos, raw, start, left_len);
                }
            }
            // New nodes go in behind the searched one, in text order: left part, token, right
            // part. Without a left part pos is still the searched node.
            pos = fragments.emplace_after(pos, special_id, raw);
            const auto token_node = pos;
            if (match_end < end) {
                int64_t right_offset = match_end;
                // Drops white space after the token by moving the start of the right part. In "ab
                // <s> cd" right_offset goes from 6 to 7, so the right part is "cd" with length 2.
                if (data.attr & TARN_TOKEN_ATTR_RSTRIP) {
                    while (right_offset < end && is_strip_space(raw[(size_t) right_offset])) {
                        right_offset++;
                    }
                }
                if (right_offset < end) {
                    fragments.emplace_after(pos, raw, right_offset, end - right_offset);
                }
            }
            // Erased only after the new nodes are linked, because they were inserted relative to
            // it. The reference raw stays usable, since it names the caller's string and not the
            // node.
            fragments.erase_after(prev);   // the fragment that was searched
            // the left part lies before the first match: only the right part is searched again
            prev = token_node;
            // A right part may hold the same token again, so it is searched next. Without one this
            // is the following old fragment or the end.
            it = std::next(token_node);   // the right part when there is one
        }
    }
}

}   // namespace

// A space grows from one byte to three, so "a b" becomes five bytes long; lengths taken before
// this call no longer hold.
void escape_whitespace(std::string & text) { string_replace_each(text, " ", whitespace_marker()); }

// Only logs and leaves the output as it is. It expects the finished list, with the added BOS first
// and the added EOS last, and so looks at the neighbours of those two positions.
void llm_tokenizer_bpe_session::check_double_bos_eos(const std::vector<tarn_token> & output) const {
    const tarn_vocab::impl & v = *vocab.pimpl;
    // Index 0 is the BOS that was added, so index 1 is the first token from the text. With BOS id
    // 1, the output 1, 1, 15 triggers the warning.
    if (v.add_bos && output.size() >= 2 && output[1] == v.special_bos_id) {
        TARN_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts with "
                      "a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what you "
                      "want?\n",
                      "llm_tokenizer_bpe_session::check_double_bos_eos");
    }
    // The last entry is the added EOS, so the one before it is the last token from the text. The
    // size check also keeps the subtraction from wrapping.
    if (v.add_eos && output.size() >= 2 && output[output.size() - 2] == v.special_eos_id) {
        TARN_LOG_WARN("%s: Added a EOS token to the prompt as specified by the model but the prompt also ends with a "
                      "EOS token. So now the final prompt ends with 2 EOS tokens. Are you sure this is what you "
                      "want?\n",
                      "llm_tokenizer_bpe_session::check_double_bos_eos");
    }
}

std::vector<tarn_token> tarn_vocab::impl::tokenize(const std::string & raw_text, bool add_special,
                                                   bool parse_special) const {
    NABLA_ASSERT(tokenizer && "Tokenizer not initialized. Call tarn_vocab::init_tokenizer() first.");

    std::vector<tarn_token> output;
    fragment_list fragments;
    // Empty text makes no fragment, as a fragment needs a byte. The code below still runs, so the
    // result may hold just the added special tokens.
    if (!raw_text.empty()) {
        fragments.emplace_front(raw_text, 0, (int64_t) raw_text.size());
        partition_special_tokens(*this, fragments, parse_special);
    }

    // Called after the fragments but before EOS is added; otherwise empty text in a vocabulary
    // whose BOS and EOS share an id would set off the warning.
    const auto check_double_bos = [&]() {
        if (add_special && add_bos && output.size() >= 2 && output[1] == special_bos_id) {
            TARN_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts "
                          "with a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is "
                          "what you want?\n",
                          "tarn_vocab::impl::tokenize");
        }
    };
    // The BOS and EOS of the types that add them by their flags. A vocabulary whose id is unset
    // while the flag says to add it is broken: loading switches such flags off.
    const auto add_bos_if_asked = [&]() {
        if (add_special && add_bos) {
            NABLA_ASSERT(special_bos_id != TARN_TOKEN_NULL);
            output.push_back(special_bos_id);
        }
    };
    const auto add_eos_if_asked = [&]() {
        if (add_special && add_eos) {
            NABLA_ASSERT(special_eos_id != TARN_TOKEN_NULL);
            output.push_back(special_eos_id);
        }
    };

    // The vocabulary type must agree with the class of the tokenizer object, because several
    // branches cast to that class and stop when the cast fails.
    switch (type) {
        case TARN_VOCAB_TYPE_SPM: {
            add_bos_if_asked();
            bool is_prev_special = true;   // the text's start counts as following a special token
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    std::string text;
                    // The space is added before escaping, so it becomes a marker as well: "Hi"
                    // turns into the marker followed by "Hi", five bytes in all.
                    if (add_space_prefix && is_prev_special) {
                        text = ' ';
                    }
                    text += fragment.text();
                    escape_whitespace(text);
                    // Every text fragment gets a session of its own, and its ids are appended to
                    // the shared output.
                    llm_tokenizer_spm_session session(vocab);
                    session.tokenize(text, output);
                    is_prev_special = false;
                } else {
                    output.push_back(fragment.token);
                    is_prev_special = true;
                }
            }
            check_double_bos();
            add_eos_if_asked();
        } break;
        case TARN_VOCAB_TYPE_BPE: {
            // The pointer form of dynamic_cast gives null for another class, which the assertion
            // below turns into a stop.
            const auto * bpe = dynamic_cast<const llm_tokenizer_bpe *>(tokenizer.get());
            NABLA_ASSERT(bpe != nullptr);
            std::unique_ptr<llm_tokenizer_bpe_session> session;
            // The model name, not the vocabulary type, picks the session class. The one session
            // then serves all fragments of this call.
            if (tokenizer_model == "hybriddna") {
                session.reset(new llm_tokenizer_hybriddna_session(vocab, *bpe));
            } else if (tokenizer_model == "whitespace") {
                session.reset(new llm_tokenizer_whitespace_session(vocab, *bpe));
            } else {
                session.reset(new llm_tokenizer_bpe_session(vocab, *bpe));
            }
            if (add_special && add_bos) {
                NABLA_ASSERT(vocab.token_bos() != TARN_TOKEN_NULL);
                output.push_back(vocab.token_bos());
            }
            bool is_head = true;
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    std::string text = fragment.text();
                    // Done before the prefix test below: an escaped leading space already is a
                    // marker, so no second one is put in front.
                    if (escape_whitespaces) {
                        escape_whitespace(text);
                    }
                    // Applies to the first fragment alone, so text behind a leading special token
                    // gets no marker. The 3 is the marker's length in bytes; a shorter text simply
                    // compares unequal.
                    if (prepend_scheme == 1 && is_head && text.compare(0, 3, whitespace_marker()) != 0) {
                        text.insert(0, whitespace_marker());
                    }
                    session->tokenize(text, output);
                } else {
                    output.push_back(fragment.token);
                }
                is_head = false;
            }
            if (add_special) {
                if (add_eos) {
                    NABLA_ASSERT(vocab.token_eos() != TARN_TOKEN_NULL);
                    output.push_back(vocab.token_eos());
                }
                // Must follow the EOS step, since the check takes the last entry for the added
                // EOS.
                session->check_double_bos_eos(output);
            }
        } break;
        case TARN_VOCAB_TYPE_WPM: {
            // BOS and SEP whatever the flags say, unless loading switched off a flag whose id is unset
            if (add_special && (special_bos_id != TARN_TOKEN_NULL || add_bos)) {
                // An unset id gets this far only when add_bos is on; with the flag off the
                // condition above skips the block.
                NABLA_ASSERT(special_bos_id != TARN_TOKEN_NULL);
                output.push_back(special_bos_id);
            }
            llm_tokenizer_wpm_session session(vocab);
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(fragment.text(), output);
                } else {
                    output.push_back(fragment.token);
                }
            }
            // Same rule as for BOS: a set id is enough, and an unset id with the flag on is fatal.
            if (add_special && (special_sep_id != TARN_TOKEN_NULL || add_sep)) {
                NABLA_ASSERT(special_sep_id != TARN_TOKEN_NULL);
                output.push_back(special_sep_id);
            }
        } break;
        case TARN_VOCAB_TYPE_UGM: {
            const auto * ugm = dynamic_cast<const llm_tokenizer_ugm *>(tokenizer.get());
            NABLA_ASSERT(ugm != nullptr);
            add_bos_if_asked();
            llm_tokenizer_ugm_session session(vocab, *ugm);
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(fragment.text(), output);
                } else {
                    output.push_back(fragment.token);
                }
            }
            check_double_bos();
            add_eos_if_asked();
        } break;
        // No BOS or EOS is added for this type, so add_special has no effect here.
        case TARN_VOCAB_TYPE_RWKV: {
            const auto * rwkv = dynamic_cast<const llm_tokenizer_rwkv *>(tokenizer.get());
            NABLA_ASSERT(rwkv != nullptr);
            llm_tokenizer_rwkv_session session(vocab, *rwkv);
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    session.tokenize(fragment.text(), output);
                } else {
                    output.push_back(fragment.token);
                }
            }
        } break;
        case TARN_VOCAB_TYPE_PLAMO2:
        case TARN_VOCAB_TYPE_PLAMO3: {
            const auto * plamo = dynamic_cast<const llm_tokenizer_plamo2 *>(tokenizer.get());
            NABLA_ASSERT(plamo != nullptr);
            add_bos_if_asked();
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_RAW_TEXT) {
                    // encode_text returns a list of its own instead of appending, so the ids are
                    // copied onto the output.
                    const std::vector<tarn_token> ids = plamo->encode_text(fragment.text());
                    output.insert(output.end(), ids.begin(), ids.end());
                } else {
                    output.push_back(fragment.token);
                }
            }
            check_double_bos();
            add_eos_if_asked();
        } break;
        case TARN_VOCAB_TYPE_TEST: {
            // loading refuses an empty TEST vocabulary: the modulus below needs a token
            const uint32_t n_vocab = (uint32_t) id_to_token.size();
            NABLA_ASSERT(n_vocab > 0);
            size_t n_out = 0;
            for (const text_fragment & fragment : fragments) {
                // Rounds up to whole chunks of five bytes: 12 bytes give (12 + 4) / 5 = 3 ids. A
                // token fragment counts as one.
                n_out += fragment.kind == FRAGMENT_RAW_TEXT ? ((size_t) fragment.length + 4) / 5 : 1;
            }
            output.reserve(n_out);
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind != FRAGMENT_RAW_TEXT) {
                    output.push_back(fragment.token);
                    continue;
                }
                // Reads the caller's text in place, so the window is not copied.
                const char * text = fragment.raw_text.data() + fragment.offset;
                for (int64_t chunk = 0; chunk < fragment.length; chunk += 5) {
                    // The id is a hash of up to five bytes, reduced to the table size. "ab" gives
                    // 97 * 31 + 98 = 3105, which is id 5 in a vocabulary of 100 tokens. The cast
                    // to uint8_t keeps bytes from 0x80 up positive, and five bytes cannot overflow
                    // 64 bits.
                    uint64_t h = 0;
                    for (int64_t i = chunk; i < fragment.length && i < chunk + 5; i++) {
                        h = h * 31 + (uint8_t) text[i];
                    }
                    output.push_back((tarn_token) (h % n_vocab));
                }
            }
        } break;
        case TARN_VOCAB_TYPE_NONE: NABLA_ABORT("fatal error");
    }
    return output;
}

std::vector<tarn_token> tarn_vocab::tokenize(const std::string & text, bool add_special, bool parse_special) const {
    return pimpl->tokenize(text, add_special, parse_special);
}

int32_t tarn_vocab::tokenize(const char * text, int32_t text_len, tarn_token * tokens, int32_t n_tokens_max,
                             bool add_special, bool parse_special) const {
    // a negative length would turn into a huge copy below
    NABLA_ASSERT(text_len >= 0);
    const std::vector<tarn_token> res =
        pimpl->tokenize(std::string(text, (size_t) text_len), add_special, parse_special);
    // Tested before the casts below, so that the count and its negation fit in int32_t. INT32_MIN
    // cannot be confused with a needed size, as the largest one reported is INT32_MAX - 1.
    if (res.size() >= (size_t) INT32_MAX) {
        TARN_LOG_ERROR("%s: tokenization result size %zu exceeds int32_t limit\n", "tokenize", res.size());
        return INT32_MIN;
    }
    // With 7 ids and room for 4 the result is -7, so a caller can allocate 7 entries and call
    // again.
    if (n_tokens_max < (int32_t) res.size()) {
        return -((int32_t) res.size());
    }
    // With no ids the copy is skipped, so tokens may be null in that case.
    if (!res.empty()) {
        memcpy(tokens, res.data(), res.size() * sizeof(tarn_token));
    }
    return (int32_t) res.size();
}

// Goes straight to the implementation, so the text is not copied and the int32_t limit on the
// count does not apply.
std::vector<tarn_token> tarn_vocab_tokenize_vector(const struct tarn_vocab * vocab, const std::string & raw_text,
                                                   bool add_special, bool parse_special) {
    return vocab->pimpl->tokenize(raw_text, add_special, parse_special);
}

// The length is explicit, so text needs no terminating zero. Return values are those of the member
// function.
int32_t tarn_tokenize(const struct tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool add_special, bool parse_special) {
    return vocab->tokenize(text, text_len, tokens, n_tokens_max, add_special, parse_special);
}
