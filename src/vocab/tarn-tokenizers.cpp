// Pieces the tokenizers share: the byte trie and the once-per-vocabulary warning about a missing
// unknown token.
#include "tarn-tokenizers.h"

#include "base/tarn-impl.h"

#include <algorithm>

void tarn_tokenizer_warn_missing_unk(const tarn_vocab & vocab, const char * tokenizer_name) {
    const llm_tokenizer * tokenizer = vocab.pimpl->tokenizer.get();
    // exchange sets the flag and hands back its old value in one step, so of several sessions only
    // the first logs. Without a tokenizer object there is no flag, and each call logs.
    if (tokenizer != nullptr && tokenizer->warned_missing_unk.exchange(true)) {
        return;
    }
    TARN_LOG_WARN("%s: %s: the vocabulary has no unknown token; pieces without a token are left out\n", "tokenize",
                  tokenizer_name);
}

token_trie::token_trie() : nodes(1) { std::fill(std::begin(root_children), std::end(root_children), -1); }

void token_trie::insert(const char * text, size_t len, tarn_token value) {
    int32_t cur = root;
    for (size_t i = 0; i < len; i++) {
        const uint8_t byte = (uint8_t) text[i];
        int32_t next = child(cur, byte);
        if (next < 0) {
            next = (int32_t) nodes.size();
            nodes.emplace_back();   // may move the nodes: index again below
            auto & children = nodes[cur].children;
            // Child indices are never negative, so the pair with -1 sorts just before any entry of
            // the same byte. The insert position therefore keeps the children sorted, as child()
            // needs.
            const auto pos = std::lower_bound(children.begin(), children.end(), std::make_pair(byte, (int32_t) -1));
            children.insert(pos, std::make_pair(byte, next));
            // child() reads the root's children from this array alone, so a new one must be
            // entered here too.
            if (cur == root) {
                root_children[byte] = next;
            }
        }
        cur = next;
    }
    // With len 0 the loop does not run and the value lands on the root.
    nodes[cur].has_value = true;
    nodes[cur].value = value;
}

int32_t token_trie::child(int32_t node, uint8_t byte) const {
    if (node == root) {
        return root_children[byte];
    }
    const auto & children = nodes[node].children;
    // Up to eight children are scanned in turn; longer lists use binary search, which relies on
    // the byte order kept by insert().
    if (children.size() <= 8) {
        for (const auto & c : children) {
            if (c.first == byte) {
                return c.second;
            }
        }
        return -1;
    }
    const auto pos = std::lower_bound(children.begin(), children.end(), std::make_pair(byte, (int32_t) -1));
    return pos != children.end() && pos->first == byte ? pos->second : -1;
}
