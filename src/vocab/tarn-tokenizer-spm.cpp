// SPM: characters joined pair by pair, the pair forming the highest-scoring token first; what
// stays no token is written as byte tokens.
#include "tarn-tokenizers.h"
#include "unicode.h"

#include <algorithm>

namespace {

// Heap order: higher score first, then the smaller left index.
struct spm_less {
    template <typename C> bool operator()(const C & a, const C & b) const {
        return a.score < b.score || (a.score == b.score && a.left > b.left);
    }
};

}   // namespace

void llm_tokenizer_spm_session::add_candidate(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const symbol & l = symbols[left];
    const std::string joined(l.text, l.n + symbols[right].n);
    const tarn_token id = vocab.text_to_token(joined);
    if (id == TARN_TOKEN_NULL || (uint32_t) id >= vocab.n_tokens()) {
        return;
    }
    work_queue.push_back({left, right, vocab.get_token_data(id).score, joined.size()});
    std::push_heap(work_queue.begin(), work_queue.end(), spm_less());
    // Every joined text is a token, so emitting finds it directly: no record of how it was joined
    // is needed to take it apart again.
}

void llm_tokenizer_spm_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    symbols.clear();
    work_queue.clear();

    size_t offset = 0;
    int32_t index = 0;
    while (offset < text.size()) {
        const size_t len = std::min(unicode_utf8_seq_len((uint8_t) text[offset]), text.size() - offset);
        symbol sym;
        sym.text = text.data() + offset;
        sym.n = len;
        sym.prev = index - 1;
        offset += len;
        sym.next = offset == text.size() ? -1 : index + 1;
        symbols.push_back(sym);
        index++;
    }

    for (int32_t i = 1; i < (int32_t) symbols.size(); i++) {
        add_candidate(i - 1, i);
    }

    while (!work_queue.empty()) {
        std::pop_heap(work_queue.begin(), work_queue.end(), spm_less());
        const candidate top = work_queue.back();
        work_queue.pop_back();

        symbol & left = symbols[top.left];
        symbol & right = symbols[top.right];
        if (left.n == 0 || right.n == 0 || left.n + right.n != top.size) {
            continue;   // stale: one side was joined elsewhere since
        }
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = top.left;
        }
        add_candidate(left.prev, top.left);
        add_candidate(top.left, left.next);
    }

    for (int32_t i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) {
        emit(i, output);
    }
}

void llm_tokenizer_spm_session::emit(int32_t index, std::vector<tarn_token> & output) {
    const symbol & sym = symbols[index];
    const std::string text(sym.text, sym.n);
    const tarn_token id = vocab.text_to_token(text);
    if (id != TARN_TOKEN_NULL) {
        output.push_back(id);
        return;
    }
    for (const char c : text) {
        output.push_back(vocab.byte_to_token((uint8_t) c));
    }
}
