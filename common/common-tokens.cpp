/*
 * Converts between text and token ids by calling the library with a guessed buffer size and
 * reading a negative result as the size it needs. A retry then uses exactly that size, and an
 * assertion checks the second result. The tokenizer entry is declared here by hand with C linkage,
 * so its signature must stay in step with the library's.
 */
#include "common-tokens.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

extern "C" {
// The model library's tokenizer entry (tokens written, or minus the count needed).
int32_t tarn_tokenize(const struct tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool add_special, bool parse_special);
}

std::vector<tarn_token> common_text_to_tokens(const struct tarn_vocab * vocab, const std::string & text,
                                              bool add_special, bool parse_special) {
    // Starts from one token per byte plus two for added special tokens: "hello" with add_special
    // gets room for 7.
    const size_t capacity = text.size() + (add_special ? 2 : 0);
    // Guards the narrowing casts to int32_t in the calls below.
    if (capacity > (size_t) INT32_MAX) {
        throw std::length_error("text too large to tokenize");
    }
    std::vector<tarn_token> tokens(capacity);
    const int32_t n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                                    add_special, parse_special);
    // Must come before the negation below, since -INT32_MIN overflows int32_t.
    if (n == INT32_MIN) {
        throw std::runtime_error(
            "Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    if (n < 0) {
        tokens.resize((size_t) -n);
        const int32_t check = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(),
                                            (int32_t) tokens.size(), add_special, parse_special);
        NABLA_ASSERT(check == -n);
    } else {
        tokens.resize((size_t) n);
    }
    return tokens;
}

std::string common_tokens_to_text(const struct tarn_vocab * vocab, const std::vector<tarn_token> & tokens,
                                  bool special) {
    // Guesses one byte per token but at least 15: 3 tokens get 15 bytes, 40 tokens get 40.
    std::string text(std::max<size_t>(15, tokens.size()), '\0');
    int32_t n = tarn_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), text.data(), (int32_t) text.size(),
                                false, special);
    if (n < 0) {
        text.resize((size_t) -n);
        n = tarn_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), text.data(), (int32_t) text.size(), false,
                            special);
        // Unlike the other two conversions, the retry may write less than announced; the final
        // resize trims the surplus.
        NABLA_ASSERT(n <= (int32_t) text.size());
    }
    text.resize((size_t) n);
    return text;
}

std::string common_token_to_text(const struct tarn_vocab * vocab, tarn_token token, bool special) {
    std::string piece(15, '\0');
    const int32_t n = tarn_token_to_piece(vocab, token, piece.data(), (int32_t) piece.size(), 0, special);
    if (n < 0) {
        piece.resize((size_t) -n);
        const int32_t check = tarn_token_to_piece(vocab, token, piece.data(), (int32_t) piece.size(), 0, special);
        NABLA_ASSERT(check == -n);
    } else {
        // Cuts the unused zero bytes, which would otherwise become part of the returned string.
        piece.resize((size_t) n);
    }
    return piece;
}
