#pragma once
// Builds a vocabulary record directly, without a model file: tokens with their attributes and
// scores, merges, special ids and flags. Header-only: only programs linked with the model library
// (and given its private headers) use it.
#include "vocab/tarn-vocab.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

class vocab_builder {
public:
    explicit vocab_builder(enum tarn_vocab_type type = TARN_VOCAB_TYPE_SPM) : vocab_(new tarn_vocab()) {
        vocab_->pimpl->type = type;
    }

    // Appends a token and returns its id.
    tarn_token add(const std::string & text, tarn_token_attr attr = TARN_TOKEN_ATTR_NORMAL, float score = 0.0f) {
        tarn_vocab::impl & v = rec();
        const tarn_token id = (tarn_token) v.id_to_token.size();
        v.id_to_token.push_back({text, score, attr});
        v.token_to_id[text] = id;
        if ((int32_t) text.size() > v.max_token_length) {
            v.max_token_length = (int32_t) text.size();
        }
        return id;
    }

    // Appends a token without entering its text in the text-to-id map (as loading leaves the
    // dummy tokens of a vocabulary of type NONE).
    tarn_token add_unmapped(const std::string & text, tarn_token_attr attr = TARN_TOKEN_ATTR_NORMAL) {
        tarn_vocab::impl & v = rec();
        v.id_to_token.push_back({text, 0.0f, attr});
        return (tarn_token) v.id_to_token.size() - 1;
    }

    // The 256 byte tokens "<0x00>" .. "<0xFF>"; returns the id of "<0x00>".
    tarn_token add_byte_tokens() {
        tarn_token first = TARN_TOKEN_NULL;
        for (int b = 0; b < 256; b++) {
            char text[8];
            snprintf(text, sizeof(text), "<0x%02X>", b);
            const tarn_token id = add(text, TARN_TOKEN_ATTR_BYTE);
            first = b == 0 ? id : first;
        }
        return first;
    }

    // A BPE merge of two texts; ranks follow the order of the calls.
    vocab_builder & merge(const std::string & left, const std::string & right) {
        tarn_vocab::impl & v = rec();
        const int32_t rank = (int32_t) v.bpe_ranks.size();
        v.bpe_ranks.emplace(std::make_pair(left, right), rank);
        return *this;
    }

    vocab_builder & eog(tarn_token id) {
        rec().special_eog_ids.insert(id);
        return *this;
    }

    // Direct access to the record for special ids and flags.
    tarn_vocab::impl & rec() { return *vocab_->pimpl; }

    // Fills the piece cache the way loading does: every token's piece with special tokens shown.
    vocab_builder & fill_piece_cache() {
        tarn_vocab::impl & v = rec();
        v.cache_token_to_piece.clear();
        std::vector<std::string> pieces;
        for (tarn_token id = 0; id < (tarn_token) v.id_to_token.size(); id++) {
            pieces.push_back(vocab_->token_to_piece(id, true));
        }
        v.cache_token_to_piece = std::move(pieces);
        return *this;
    }

    // Hands the vocabulary over; a vocabulary that is not NONE gets a tokenizer object unless it
    // already has one (detokenizing requires it).
    std::unique_ptr<tarn_vocab> build(bool with_tokenizer = true) {
        tarn_vocab::impl & v = rec();
        if (with_tokenizer && v.type != TARN_VOCAB_TYPE_NONE && !v.tokenizer) {
            v.tokenizer.reset(new llm_tokenizer());
        }
        return std::move(vocab_);
    }

private:
    std::unique_ptr<tarn_vocab> vocab_;
};

}   // namespace tarn_test
