// Text and token conversions through a vocabulary: each grows its output and asks the library a
// second time when the first buffer was too small, so callers never see a partial result.
#pragma once

#include "tarn.h"

#include <string>
#include <vector>

// Token ids of the text. Throws std::runtime_error "Tokenization failed: input text too large,
// tokenization result exceeds int32_t limit".
std::vector<tarn_token> common_text_to_tokens(const struct tarn_vocab * vocab, const std::string & text,
                                              bool add_special, bool parse_special);

// Text of the ids; special tokens rendered as their text when `special` is set.
std::string common_tokens_to_text(const struct tarn_vocab * vocab, const std::vector<tarn_token> & tokens,
                                  bool special);

// The text piece of one token; special tokens rendered as their text when `special` is set.
std::string common_token_to_text(const struct tarn_vocab * vocab, tarn_token token, bool special);

// The same conversions with the vocabulary of the context's model.
std::vector<tarn_token> common_text_to_tokens(const struct tarn_context * ctx, const std::string & text,
                                              bool add_special, bool parse_special);
std::string common_tokens_to_text(const struct tarn_context * ctx, const std::vector<tarn_token> & tokens,
                                  bool special);
std::string common_token_to_text(const struct tarn_context * ctx, tarn_token token, bool special);

// Scales n floats by 1/norm: -1 none, 0 max |x| / 32760 (16-bit integer range), 2 Euclidean,
// any other p the p-norm. A zero vector stays zero; `out` may be `inp`.
void common_embedding_normalize(const float * inp, float * out, int32_t n, int32_t embd_norm);

// How far the context's memory can remove the tail of a sequence: 0 no memory or the probe decode
// failed, 1 from any position, 2 refused, 3 bounded by per-sequence recurrent snapshots. The
// memory is empty afterwards.
int32_t common_context_can_seq_rm(struct tarn_context * ctx);
