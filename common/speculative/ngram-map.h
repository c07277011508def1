// Per-sequence memory of where a key (the last n tokens) occurred in the token history, and of
// the continuations that followed it, for drafting without a draft model.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <vector>

#define COMMON_NGRAM_MAP_VALUES     4
#define COMMON_NGRAM_MAP_MAX_COUNT  16380
#define COMMON_NGRAM_MAP_INDEX_SIZE 262144

struct common_ngram_map_value {
    uint64_t value_idx = 0;     // history position where the continuation starts; 0: free slot
    uint16_t value_count = 0;   // occurrences, saturating
    uint16_t value_num = 0;     // tokens to draft from this slot (shortened by acceptance feedback)
};

struct common_ngram_map_key {
    uint64_t key_idx = 0;    // history position of the occurrence that created the entry
    uint64_t stat_idx = 0;   // history position from which the value statistics continue
    uint16_t key_num = 0;    // draft calls that matched this key, saturating
    common_ngram_map_value values[COMMON_NGRAM_MAP_VALUES];
};

struct common_ngram_map {
    uint16_t size_key = 12;
    uint16_t size_value = 48;
    bool key_only = true;   // false: count up to four continuations and draft a dominant one
    std::vector<common_ngram_map_key> keys;
    uint16_t min_hits = 1;

    uint64_t size_last_begin = 0;
    bool last_draft_created = false;
    uint64_t last_draft_key_idx = 0;
    uint16_t last_draft_value_idx = 0;
    uint64_t idx_last_check = 0;

    std::vector<uint32_t> key_map;   // hashed index of key positions, 0: empty
    uint32_t key_map_last_idx = 0;

    common_ngram_map() = default;
    common_ngram_map(uint16_t size_key, uint16_t size_value, bool key_only, uint16_t min_hits) :
        size_key(size_key), size_value(size_value), key_only(key_only), min_hits(min_hits),
        key_map(COMMON_NGRAM_MAP_INDEX_SIZE, 0) {}
};

// The sequence restarts from this prompt; entries pointing beyond the part of the old history the
// prompt can still share are removed.
void common_ngram_map_begin(common_ngram_map & map, const std::vector<tarn_token> & prompt);

// Appends a draft (possibly nothing) for the key made of the history's last n - 1 tokens and the
// sampled token. A history shorter than the last check (cut without a begin) is treated as a
// begin with that history and gives no draft.
void common_ngram_map_draft(common_ngram_map & map, const std::vector<tarn_token> & history, tarn_token sampled,
                            std::vector<tarn_token> & draft);

// Acceptance feedback for the last draft: later drafts from its slot take n_accepted tokens.
void common_ngram_map_send_accepted(common_ngram_map & map, uint16_t n_accepted);
