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
