// Detokenizing by joining cached pieces over the fields a hand-made vocabulary fills (see vocab-stand-in.h). One entry per
// object: the archive links it only while the model library does not define that entry.
#include "vocab-stand-in.h"

#include "../../src/tarn-sampler-vocab.h"

#include <cstring>

extern "C" {

int32_t tarn_detokenize(const tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens, char * text,
                        int32_t text_len_max, bool /*remove_special*/, bool unparse_special) {
    int32_t total = 0;
    for (int32_t i = 0; i < n_tokens; ++i) {
        const tarn_vocab::impl & v = *vocab->pimpl;
        const bool special = (v.id_to_token.at(tokens[i]).attr & TARN_TOKEN_ATTR_CONTROL) != 0;
        if (special && !unparse_special) {
            continue;
        }
        const std::string & piece = v.cache_token_to_piece.at(tokens[i]);
        if (total + (int32_t) piece.size() <= text_len_max) {
            memcpy(text + total, piece.data(), piece.size());
        }
        total += (int32_t) piece.size();
    }
    return total <= text_len_max ? total : -total;
}
}
