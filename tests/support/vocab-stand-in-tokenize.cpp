// A greedy longest-match tokenizer over the fields a hand-made vocabulary fills (see vocab-stand-in.h). One entry per
// object: the archive links it only while the model library does not define that entry.
#include "vocab-stand-in.h"

#include "../../src/tarn-sampler-vocab.h"

#include <algorithm>
#include <string>
#include <vector>

extern "C" {

int32_t tarn_tokenize(const tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool /*add_special*/, bool /*parse_special*/) {
    const tarn_vocab::impl & v = *vocab->pimpl;
    std::vector<tarn_token> out;
    int32_t pos = 0;
    while (pos < text_len) {
        // longest token text at pos; a byte no token starts with is skipped
        int32_t len = std::min(v.max_token_length, text_len - pos);
        for (; len > 0; --len) {
            auto it = v.token_to_id.find(std::string(text + pos, (size_t) len));
            if (it != v.token_to_id.end() && (v.id_to_token[it->second].attr & TARN_TOKEN_ATTR_CONTROL) == 0) {
                out.push_back(it->second);
                break;
            }
        }
        pos += std::max(len, 1);
    }
    if ((int32_t) out.size() > n_tokens_max) {
        return -(int32_t) out.size();
    }
    std::copy(out.begin(), out.end(), tokens);
    return (int32_t) out.size();
}
}
