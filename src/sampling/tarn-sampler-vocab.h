// The vocabulary functions the text-aware samplers (dry, infill) call: the model library's public
// vocabulary entries, declared here with the signatures the vocabulary defines them with.
#pragma once

#include "tarn.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t tarn_vocab_n_tokens(const struct tarn_vocab * vocab);
bool tarn_vocab_is_eog(const struct tarn_vocab * vocab, tarn_token token);
tarn_token tarn_vocab_eos(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_eot(const struct tarn_vocab * vocab);

// Bytes written, or minus the size needed when buf is too small; no terminating zero.
int32_t tarn_token_to_piece(const struct tarn_vocab * vocab, tarn_token token, char * buf, int32_t length,
                            int32_t lstrip, bool special);
// Tokens written, or minus the count needed when tokens is too small.
int32_t tarn_tokenize(const struct tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool add_special, bool parse_special);
// Bytes written, or minus the size needed when text is too small; no terminating zero.
int32_t tarn_detokenize(const struct tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens, char * text,
                        int32_t text_len_max, bool remove_special, bool unparse_special);

#ifdef __cplusplus
}
#endif
