/*
 * Converts between text and tokens, scales embedding vectors and probes how a context's memory
 * handles tail removal. The conversions share one pattern: call the library with a guessed buffer,
 * read a negative result as the size needed, and repeat the call with exactly that size. The
 * context overloads only look up the vocabulary and forward to the vocabulary versions.
 */
#include "common-tokens.h"

#include "common-batch.h"
#include "log.h"
#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <stdexcept>

extern "C" {
// The model library's tokenizer entry (tokens written, or minus the count needed).
int32_t tarn_tokenize(const struct tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool add_special, bool parse_special);
}

std::vector<tarn_token> common_text_to_tokens(const struct tarn_vocab * vocab, const std::string & text,
                                              bool add_special, bool parse_special) {
    // One token per byte plus two for special tokens is a first guess: 5 bytes with add_special
    // give room for 7. The limit check keeps the int32_t casts below from wrapping.
    const size_t capacity = text.size() + (add_special ? 2 : 0);
    if (capacity > (size_t) INT32_MAX) {
        throw std::length_error("text too large to tokenize");
    }
    std::vector<tarn_token> tokens(capacity);
    const int32_t n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                                    add_special, parse_special);
    // Has to be tested before the general negative case, because negating INT32_MIN overflows
    // int32_t.
    if (n == INT32_MIN) {
        throw std::runtime_error(
            "Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // A result of -9 means nine tokens are needed, so the vector is set to nine and the second
    // call must report the same count.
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
    // The floor of 15 bytes lets a few short pieces fit at once; longer lists start with one byte
    // per token and rely on the retry.
    std::string text(std::max<size_t>(15, tokens.size()), '\0');
    int32_t n = tarn_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), text.data(), (int32_t) text.size(),
                                false, special);
    if (n < 0) {
        text.resize((size_t) -n);
        n = tarn_detokenize(vocab, tokens.data(), (int32_t) tokens.size(), text.data(), (int32_t) text.size(), false,
                            special);
        // Only an upper bound is checked here, as the final resize trims the text to whatever
        // length the second call wrote.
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
        piece.resize((size_t) n);
    }
    return piece;
}

static const struct tarn_vocab * context_vocab(const struct tarn_context * ctx) {
    return tarn_model_get_vocab(tarn_get_model(ctx));
}

std::vector<tarn_token> common_text_to_tokens(const struct tarn_context * ctx, const std::string & text,
                                              bool add_special, bool parse_special) {
    return common_text_to_tokens(context_vocab(ctx), text, add_special, parse_special);
}

std::string common_tokens_to_text(const struct tarn_context * ctx, const std::vector<tarn_token> & tokens,
                                  bool special) {
    return common_tokens_to_text(context_vocab(ctx), tokens, special);
}

std::string common_token_to_text(const struct tarn_context * ctx, tarn_token token, bool special) {
    return common_token_to_text(context_vocab(ctx), token, special);
}

void common_embedding_normalize(const float * inp, float * out, int32_t n, int32_t embd_norm) {
    double sum = 0.0;
    switch (embd_norm) {
        case -1: sum = 1.0; break;
        case 0:
            for (int32_t i = 0; i < n; i++) {
                sum = std::max(sum, std::fabs((double) inp[i]));
            }
            // With a largest magnitude of 2.0 the divisor becomes 2 / 32760, the scale 16380, and
            // that element comes out as 32760.
            sum /= 32760.0;
            break;
        case 2:
            for (int32_t i = 0; i < n; i++) {
                sum += (double) (inp[i] * inp[i]);
            }
            sum = std::sqrt(sum);
            break;
        default:
            for (int32_t i = 0; i < n; i++) {
                sum += std::pow(std::fabs((double) inp[i]), (double) embd_norm);
            }
            sum = std::pow(sum, 1.0 / (double) embd_norm);
            break;
    }
    // A zero norm selects a scale of 0 instead of dividing by zero. For -1 the sum was set to 1,
    // so the input is copied unchanged.
    const float scale = sum > 0.0 ? (float) (1.0 / sum) : 0.0f;
    for (int32_t i = 0; i < n; i++) {
        out[i] = inp[i] * scale;
    }
}

int32_t common_context_can_seq_rm(struct tarn_context * ctx) {
    tarn_memory_t mem = tarn_get_memory(ctx);
    if (mem == nullptr) {
        return 0;
    }
    if (tarn_n_rs_seq(ctx) > 0) {
        CMN_TRC("%s", "the context supports bounded partial sequence removal\n");
        return 3;
    }
    tarn_memory_clear(mem, true);

    int32_t result = 0;
    {
        // The batch lives in its own block so that it is destroyed before the memory is cleared
        // again. Two consecutive positions are decoded so that removal from position 1 can be
        // tried on a sequence that holds more than one token.
        common_batch batch(ctx);
        const tarn_pos p = tarn_memory_seq_pos_max(mem, 0);
        batch.add_token(0, p + 1, 0, false);
        batch.add_token(0, p + 2, 0, true);
        std::vector<float> state;
        batch.fill_missing_state(tarn_get_model(ctx), state);
        const int32_t status = tarn_process(ctx, 1, batch.get_sub_batch(0, (int32_t) batch.size()));
        // A failed decode leaves the result at 0, the same answer as for a context without memory.
        if (status != 0) {
            CMN_ERR("tarn_process() failed: %d\n", status);
        } else if (tarn_memory_seq_rm(mem, 0, 1, -1)) {
            result = 1;
        } else {
            CMN_TRC("%s", "the context does not support partial sequence removal\n");
            result = 2;
        }
    }
    tarn_memory_clear(mem, true);
    tarn_synchronize(ctx);
    return result;
}
