// Token pieces from the piece cache over the fields a hand-made vocabulary fills (see vocab-stand-in.h). One entry per
// object: the archive links it only while the model library does not define that entry.
#include "vocab-stand-in.h"

#include "../../src/tarn-sampler-vocab.h"

#include <cstring>

extern "C" {

int32_t tarn_token_to_piece(const tarn_vocab * vocab, tarn_token token, char * buf, int32_t length, int32_t lstrip,
                            bool special) {
    const tarn_vocab::impl & v = *vocab->pimpl;
    const tarn_token_attr attr = v.id_to_token.at(token).attr;
    if (!special && (attr & (TARN_TOKEN_ATTR_CONTROL | TARN_TOKEN_ATTR_UNKNOWN)) != 0) {
        return 0;
    }
    const std::string & piece = v.cache_token_to_piece.at(token);
    size_t skip = 0;
    while (skip < piece.size() && (int32_t) skip < lstrip && piece[skip] == ' ') {
        skip++;
    }
    const int32_t n = (int32_t) (piece.size() - skip);
    if (length < n) {
        return -n;
    }
    memcpy(buf, piece.data() + skip, (size_t) n);
    return n;
}
}
