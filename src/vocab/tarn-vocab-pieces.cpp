// Token ids back to text: the piece of one token by the rules of the vocabulary's type, and the
// joined text of a token sequence with its space clean-up.
#include "base/tarn-impl.h"
#include "tarn-vocab.h"
#include "text-replace.h"
#include "unicode-utf8.h"
#include "unicode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale as isxdigit's may.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hexadecimal number in text[first, first + 2), read as far as its characters are digits.
uint8_t hex_byte_at(const std::string & text, size_t first) {
    uint32_t value = 0;
    for (size_t i = first; i < first + 2 && i < text.size() && is_hex_digit(text[i]); i++) {
        const char c = text[i];
        // Setting bit 0x20 folds upper-case letters to lower case. For "<0x4A>" read from offset
        // 3, '4' gives 4, then 'A' gives 4 * 16 + 10 = 74. Text that ends early or has no digit
        // there yields what was read so far, or 0.
        value = value * 16 + (uint32_t) (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return (uint8_t) value;
}

// Copies a piece after skipping at most `lstrip` leading spaces; minus its size when it does not fit.
int32_t copy_piece(const std::string & piece, char * buf, int32_t length, int32_t lstrip) {
    // Sizes are returned as int32_t and also negated, so a larger piece could not be reported.
    if (piece.size() >= (size_t) INT32_MAX) {
        NABLA_ABORT("invalid token size: %zu exceeds int32_t limit", piece.size());
    }
    const char * text = piece.data();
    size_t size = piece.size();
    // Stripping precedes the size test, so both the test and the returned size refer to the
    // stripped text. " the" with lstrip 1 needs 3 bytes, not 4.
    while (lstrip > 0 && size > 0 && *text == ' ') {
        text++;
        size--;
        lstrip--;
    }
    // The buffer is left untouched in this case, and the caller can retry with the size it gets
    // back.
    if (length < (int32_t) size) {
        return -(int32_t) size;
    }
    if (size > 0) {
        memcpy(buf, text, size);
    }
    // Counts bytes only; no terminating zero is written.
    return (int32_t) size;
}

bool is_special_attr(tarn_token_attr attr) { return attr & (TARN_TOKEN_ATTR_UNKNOWN | TARN_TOKEN_ATTR_CONTROL); }

}   // namespace

// ---- text conversions ----

void unescape_whitespace(std::string & text) { string_replace_each(text, "\xE2\x96\x81", " "); }

// Maps each code point back to the single byte it stands for in byte-level vocabularies. A code
// point outside that mapping does not fail the call but leaves a visible marker in the output.
std::string decode_byte_level_text(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (uint32_t cpt : unicode_utf8_to_cpts(text)) {
        try {
            out += (char) unicode_cpt_to_byte(cpt);
        } catch (const std::out_of_range &) {
            // The marker lists the code point's UTF-8 bytes in hex and then the whole token text.
            // U+00AD, for example, contributes "c2ad" after the "0x".
            out += "[UNK_BYTE_0x";
            for (char b : utf8_append_codepoint(cpt)) {
                out += tarn_format("%02x", (uint8_t) b);
            }
            out += text + "]";
        }
    }
    return out;
}

// A small state machine over the bytes: hex_remaining counts digits still expected after "\x", and
// escaping is set right after a backslash. An escape cut off by the end of the text adds nothing.
std::string unescape_rwkv_text(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool escaping = false;
    int hex_remaining = 0;
    uint32_t hex_value = 0;
    for (const char ch : text) {
        const uint8_t c = (uint8_t) ch;
        if (hex_remaining > 0) {
            // only lower-case letters are hexadecimal here: 'A' counts 17, as the token files expect
            const uint32_t digit = c >= 'a' ? (uint32_t) (c - 'a' + 10) : (uint32_t) (c - '0');
            // For "\x41" the digits give 4 and then 4 * 16 + 1 = 65, which is emitted as one byte
            // when the counter reaches 0.
            hex_value = hex_value * 16 + digit;
            if (--hex_remaining == 0) {
                out += (char) (uint8_t) hex_value;
                hex_value = 0;
            }
        } else if (escaping) {
            switch (c) {
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                // Only starts the digit count. The reset of escaping below is safe for it because
                // the hex branch is tested first on the next byte.
                case 'x': hex_remaining = 2; break;
                // An escape without a meaning of its own yields the character itself, so a doubled
                // backslash becomes one.
                default: out += (char) c; break;
            }
            escaping = false;
        } else if (c == '\\') {
            escaping = true;
        } else {
            out += (char) c;
        }
    }
    return out;
}

// ---- pieces ----

uint8_t tarn_vocab::token_to_byte(tarn_token id) const {
    NABLA_ASSERT(get_type() != TARN_VOCAB_TYPE_NONE);
    NABLA_ASSERT(is_byte(id));
    const token_data & data = get_token_data(id);
    switch (get_type()) {
        case TARN_VOCAB_TYPE_SPM:
        case TARN_VOCAB_TYPE_UGM:
        case TARN_VOCAB_TYPE_BPE: {
            // Byte tokens are spelled like "<0x0A>", so the digits begin at offset 3.
            return hex_byte_at(data.text, 3);
        }
        default: NABLA_ABORT("fatal error");
    }
}

// Returns the number of bytes written, 0 for a token that renders as nothing, or minus the size
// needed when buf is too small. The text is not zero-terminated.
int32_t tarn_vocab::token_to_piece(tarn_token token, char * buf, int32_t length, int32_t lstrip, bool special) const {
    const tarn_token_attr attr = token_get_attr(token);
    // Must come before the cache lookup: the cache was made with special tokens shown and would
    // return their text here.
    if (!special && is_special_attr(attr)) {
        return 0;
    }

    // the cache holds the pieces of this function (special on, no lstrip), made at load
    const std::vector<std::string> & cache = pimpl->cache_token_to_piece;
    if (!cache.empty()) {
        // at() throws std::out_of_range for an id beyond the cache instead of reading past it.
        return copy_piece(cache.at(token), buf, length, lstrip);
    }

    const std::string & text = get_token_data(token).text;
    switch (get_type()) {
        case TARN_VOCAB_TYPE_SPM:
        case TARN_VOCAB_TYPE_WPM:
        case TARN_VOCAB_TYPE_UGM:
        case TARN_VOCAB_TYPE_BPE: {
            // Tested before the normal case, so these tokens give their stored text verbatim,
            // without any space or byte decoding.
            if (attr & (TARN_TOKEN_ATTR_UNKNOWN | TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_USER_DEFINED)) {
                return copy_piece(text, buf, length, lstrip);
            }
            if (attr & TARN_TOKEN_ATTR_NORMAL) {
                if (get_type() == TARN_VOCAB_TYPE_BPE) {
                    if (pimpl->pre_type == TARN_VOCAB_PRE_TYPE_SOPRANO) {
                        return copy_piece(text, buf, length, lstrip);
                    }
                    // Without whitespace escaping, a BPE text is in byte-level form and has to be
                    // decoded. With it, control falls through to the replacement of U+2581 by a
                    // space, as for the other types.
                    if (!pimpl->escape_whitespaces) {
                        return copy_piece(decode_byte_level_text(text), buf, length, lstrip);
                    }
                }
                std::string piece = text;
                unescape_whitespace(piece);
                return copy_piece(piece, buf, length, lstrip);
            }
            // Yields the raw byte, which may be just a part of a UTF-8 character; only the joined
            // pieces form valid text.
            if (attr & TARN_TOKEN_ATTR_BYTE) {
                return copy_piece(std::string(1, (char) token_to_byte(token)), buf, length, lstrip);
            }
            // A token with none of the attributes tested above renders as nothing.
            return 0;
        }
        case TARN_VOCAB_TYPE_RWKV: {
            const std::string piece = unescape_rwkv_text(text);
            // Same convention as copy_piece: minus the needed size, and nothing written.
            if (length < (int32_t) piece.size()) {
                return -(int32_t) piece.size();
            }
            if (!piece.empty()) {
                memcpy(buf, piece.data(), piece.size());
            }
            return (int32_t) piece.size();
        }
        case TARN_VOCAB_TYPE_PLAMO2:
        case TARN_VOCAB_TYPE_PLAMO3: {
            // The full shape is verified before the digits are decoded. A byte token spelled in
            // any other way falls through and is copied as text.
            if (is_byte(token) && text.size() == 6 && text.compare(0, 3, "<0x") == 0 && text[5] == '>' &&
                is_hex_digit(text[3]) && is_hex_digit(text[4])) {
                if (length < 1) {
                    return -1;
                }
                buf[0] = (char) hex_byte_at(text, 3);
                return 1;
            }
            return copy_piece(text, buf, length, lstrip);
        }
        // The piece is the id itself in lower-case hex, so token 255 gives "ff".
        case TARN_VOCAB_TYPE_TEST: return copy_piece(tarn_format("%x", token), buf, length, lstrip);
        default: NABLA_ABORT("fatal error");
    }
}

std::string tarn_vocab::token_to_piece(tarn_token token, bool special) const {
    // A first try with 15 bytes serves short pieces in one call. A longer one reports its size,
    // and the second call gets exactly that much room.
    std::string piece(15, '\0');
    const int32_t n_chars = token_to_piece(token, &piece[0], (int32_t) piece.size(), 0, special);
    if (n_chars < 0) {
        piece.resize(-n_chars);
        const int32_t check = token_to_piece(token, &piece[0], (int32_t) piece.size(), 0, special);
        NABLA_ASSERT(check == -n_chars);
    } else {
        piece.resize(n_chars);
    }
    return piece;
}

// ---- detokenization ----

namespace {

// Removes spaces before punctuation and around contractions, in place; returns the new length.
int32_t clean_up_spaces(char * text, int32_t total) {
    // The passes below start at index 1 and read text[0] first, so they need at least one
    // character.
    if (total <= 1) {
        return total;
    }
    // 1. " ?", " !", " .", " ," lose the space
    int32_t w = 1;
    char prev = text[0];
    for (int32_t i = 1; i < total; i++) {
        const char x = text[i];
        // prev is the input character before x, and that space is the last one written, at w - 1.
        // Overwriting it turns "Hi !" into "Hi!". Of two spaces before the mark only the second
        // goes. w never passes i, so working in place does not destroy unread input.
        if (prev == ' ' && (x == '?' || x == '!' || x == '.' || x == ',')) {
            text[w - 1] = x;
        } else {
            text[w++] = x;
        }
        prev = x;
    }
    // Each pass works on the shortened result of the one before, so total has to be updated in
    // between.
    total = w;

    // 2. " ' " loses both spaces
    w = 1;
    prev = text[0];
    for (int32_t i = 1; i < total; i++) {
        const char x = text[i];
        // The apostrophe replaces the space before it, and skipping one index drops the space
        // after it: "a ' b" becomes "a'b".
        if (x == '\'' && i + 1 < total && prev == ' ' && text[i + 1] == ' ') {
            text[w - 1] = x;
            i++;   // the space after it is dropped too
        } else {
            text[w++] = x;
        }
        // Holds the apostrophe even when the space behind it was skipped, so that dropped space
        // cannot count as the one before the next character.
        prev = x;
    }
    total = w;

    // 3. " 's", " 'm", " 're", " 've" lose the space
    w = 1;
    prev = text[0];
    for (int32_t i = 1; i < total; i++) {
        const char x = text[i];
        bool joined = false;
        if (prev == ' ' && x == '\'' && i + 1 < total) {
            const char x1 = text[i + 1];
            // One letter decides for 's and 'm, while 're and 've need a second one, hence the
            // separate bound check below. What follows those letters is not looked at.
            if (x1 == 's' || x1 == 'm') {
                joined = true;
            } else if (i + 2 < total) {
                const char x2 = text[i + 2];
                joined = (x1 == 'r' && x2 == 'e') || (x1 == 'v' && x2 == 'e');
            }
        }
        if (joined) {
            text[w - 1] = x;
        } else {
            text[w++] = x;
        }
        prev = x;
    }
    return w;
}

}   // namespace

// Returns the number of bytes written, or minus the size needed when text_len_max is too small.
// remove_special drops a BOS at the front and an EOS at the end; unparse_special decides whether
// special tokens inside the sequence show their text.
int32_t tarn_vocab::detokenize(const tarn_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                               bool remove_special, bool unparse_special) const {
    const impl & v = *pimpl;
    if (v.type == TARN_VOCAB_TYPE_NONE) {
        return 0;
    }
    const std::unique_ptr<llm_tokenizer> & tokenizer = v.tokenizer;
    NABLA_ASSERT(tokenizer && "Tokenizer not initialized. Call tarn_vocab::init_tokenizer() first.");
    // The full range is kept because tokens and n_tokens are narrowed below, and the second run at
    // the end must start from the original input.
    const tarn_token * const all_tokens = tokens;
    const int32_t n_all_tokens = n_tokens;

    bool remove_space = v.add_space_prefix;
    if (remove_special && v.add_bos && n_tokens > 0 && tokens[0] == v.special_bos_id) {
        remove_space = false;
        tokens++;
        n_tokens--;
    }
    if (remove_special && v.add_eos && n_tokens > 0 && tokens[n_tokens - 1] == v.special_eos_id) {
        n_tokens--;
    }
    // Unlike remove_space, which is spent on the first token whatever it renders as, this flag
    // survives hidden special tokens until a visible piece has been stripped.
    bool strip_first = v.type == TARN_VOCAB_TYPE_BPE && v.prepend_scheme == 1;

    char * const begin = text;
    int32_t avail = text_len_max;
    int32_t total = 0;
    for (int32_t i = 0; i < n_tokens; i++) {
        NABLA_ASSERT(avail >= 0);
        const int32_t n_chars =
            token_to_piece(tokens[i], text, avail, (remove_space || strip_first) ? 1 : 0, unparse_special);
        // a special token that renders as nothing does not use up the strip of the first piece
        if (strip_first && (unparse_special || !is_special_attr(token_get_attr(tokens[i])))) {
            strip_first = false;
        }
        remove_space = false;
        if (n_chars < 0) {
            // After the first piece that does not fit, nothing more may be written, or a shorter
            // later piece would land behind a gap. With room for 5 and pieces of 3, 4 and 1 bytes,
            // the first is written, then -4 and -1 are added up and total ends at 8.
            avail = 0;
            total -= n_chars;
        } else if (n_chars > 0) {
            avail -= n_chars;
            text += n_chars;
            total += n_chars;
        }
    }

    if (total > text_len_max) {
        // Without clean-up the sum is already the exact size needed.
        if (!v.clean_spaces) {
            return -total;
        }
        // The clean-up only shortens the text, so the size needed is known once the whole text
        // is cleaned aside; it may even fit the caller's buffer after all.
        std::string whole((size_t) total, '\0');
        // The buffer holds total bytes, so the inner call cannot run short and the recursion goes
        // one level deep. For "Hi !" and a limit of 3, total is 4, the cleaned text is "Hi!" and
        // it fits after all.
        const int32_t n_clean = detokenize(all_tokens, n_all_tokens, &whole[0], total, remove_special, unparse_special);
        NABLA_ASSERT(n_clean >= 0 && n_clean <= total);
        if (n_clean > text_len_max) {
            return -n_clean;
        }
        memcpy(begin, whole.data(), (size_t) n_clean);
        return n_clean;
    }
    if (v.clean_spaces) {
        // Starts from begin, since text has advanced past the pieces written.
        total = clean_up_spaces(begin, total);
    }
    return total;
}

std::string tarn_vocab::detokenize(const std::vector<tarn_token> & tokens, bool special) const {
    // One byte per token, and at least 15, is just a first guess; a negative result supplies the
    // size for the second call.
    std::string text(std::max<size_t>(15, tokens.size()), '\0');
    int32_t n_chars =
        detokenize(tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(), false, special);
    if (n_chars < 0) {
        text.resize(-n_chars);
        n_chars = detokenize(tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(), false, special);
        // The size reported by the first call is already that of the cleaned text, so the second
        // result fits exactly.
        NABLA_ASSERT(n_chars <= (int32_t) text.size());
    }
    // Cuts off the zero bytes left over when the guess was larger than the text.
    text.resize(n_chars);
    return text;
}

// ---- flat forms and public C entries ----

uint8_t tarn_vocab_token_to_byte(const struct tarn_vocab * vocab, tarn_token id) { return vocab->token_to_byte(id); }

int32_t tarn_vocab_token_to_piece_impl(const struct tarn_vocab * vocab, tarn_token token, char * buf, int32_t length,
                                       int32_t lstrip, bool special) {
    return vocab->token_to_piece(token, buf, length, lstrip, special);
}

int32_t tarn_vocab_detokenize_impl(const struct tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens,
                                   char * text, int32_t text_len_max, bool remove_special, bool unparse_special) {
    return vocab->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
}

std::string tarn_vocab_detokenize_string(const struct tarn_vocab * vocab, const std::vector<tarn_token> & tokens,
                                         bool special) {
    return vocab->detokenize(tokens, special);
}

std::string tarn_vocab_token_to_piece_string(const struct tarn_vocab * vocab, tarn_token token, bool special) {
    return vocab->token_to_piece(token, special);
}

// Public form of the buffer variant with the same results, including minus the needed size on a
// short buffer. vocab is dereferenced directly and must not be null.
int32_t tarn_token_to_piece(const struct tarn_vocab * vocab, tarn_token token, char * buf, int32_t length,
                            int32_t lstrip, bool special) {
    return vocab->token_to_piece(token, buf, length, lstrip, special);
}

// text_len_max is the room in bytes, not counting any terminator, because none is written. A
// caller may pass 0 first to learn the size from the negated result.
int32_t tarn_detokenize(const struct tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens, char * text,
                        int32_t text_len_max, bool remove_special, bool unparse_special) {
    return vocab->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
}
