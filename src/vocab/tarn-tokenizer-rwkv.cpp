// RWKV: token texts unescaped into a byte trie; tokenizing takes the longest token at each position.
#include "tarn-tokenizers.h"

llm_tokenizer_rwkv::llm_tokenizer_rwkv(const tarn_vocab & vocab) {
    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const std::string text = unescape_rwkv_text(vocab.get_token_data((tarn_token) id).text);
        trie.insert(text.data(), text.size(), (tarn_token) id);
    }
}

void llm_tokenizer_rwkv_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    const token_trie & trie = tokenizer.trie;
    const uint32_t end = (uint32_t) text.size();
    uint32_t position = 0;
    while (position < end) {
        const uint32_t start = position;
        int32_t node = trie.child(token_trie::root, (uint8_t) text[position++]);

        tarn_token found = TARN_TOKEN_NULL;
        uint32_t found_end = 0;
        while (node >= 0) {
            if (trie.has_value(node)) {
                found = trie.value(node);
                found_end = position;
            }
            if (position == end) {
                break;
            }
            node = trie.child(node, (uint8_t) text[position++]);
        }

        if (found == TARN_TOKEN_NULL) {
            // No token starts with this byte (or none that the text completes): it stands for the
            // unknown token, and the walk goes on at the next byte.
            if (vocab.token_unk() != TARN_TOKEN_NULL) {
                output.push_back(vocab.token_unk());
            } else {
                tarn_tokenizer_warn_missing_unk(vocab, "rwkv");
            }
            position = start + 1;
            continue;
        }
        output.push_back(found);
        position = found_end;
    }
}
