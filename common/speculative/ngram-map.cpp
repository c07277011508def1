/*
 * Drafts by finding an earlier occurrence of the latest n tokens in the history and proposing the
 * tokens that followed it. A hash index of positions answers most lookups, and positions not yet
 * indexed are scanned and then entered. Keys and values are stored as positions in the history
 * rather than as tokens, so begin must drop those that a shorter prompt invalidates. The expected
 * order is begin for a prompt, then draft for each sampled token, with send_accepted after a draft
 * to limit later ones by what was accepted.
 */
#include "ngram-map.h"

#include "base/log.h"
#include "nabla.h"

#include <algorithm>
#include <string>

// Different keys can share a slot, so a position found through the hash must still be compared
// token by token.
static uint32_t key_hash(const tarn_token * tokens, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i) {
        h = h * 0x9E3779B1u + (uint32_t) tokens[i];
    }
    return h % COMMON_NGRAM_MAP_INDEX_SIZE;
}

static bool tokens_equal(const tarn_token * a, const tarn_token * b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Zero marks an empty slot, so position 0 is never entered in the index.
static void ensure_index(common_ngram_map & map) {
    if (map.key_map.size() != COMMON_NGRAM_MAP_INDEX_SIZE) {
        map.key_map.assign(COMMON_NGRAM_MAP_INDEX_SIZE, 0);
    }
}

void common_ngram_map_begin(common_ngram_map & map, const std::vector<tarn_token> & prompt) {
    ensure_index(map);
    const size_t P = prompt.size();
    const size_t n = map.size_key;
    const size_t m = map.size_value;
    LOG_DBG("%s: begin, idx_last_draft=%zu, new begin=%zu, #keys=%zu\n", __func__, (size_t) map.idx_last_check, P,
            map.keys.size());

    uint64_t d = map.size_last_begin;
    // With a shorter prompt, positions are kept only where the key and its full value end inside
    // it. For P = 100, n = 4 and m = 8 the cutoff d is 88: position 87 needs tokens 87 to 98 and
    // survives. Otherwise d stays at the previous begin, so only positions from the text after
    // that prompt are dropped.
    if (map.size_last_begin > P) {
        d = P > m + n ? P - m - n : 0;
        LOG_INF("%s: shrink cleanup begin: %zu -> %zu\n", __func__, (size_t) map.size_last_begin, (size_t) d);
    }
    // Cleaning is needed only when the history became shorter than at the last check; a longer one
    // leaves the stored positions in range.
    if (P < map.idx_last_check) {
        size_t n_hashes = 0;
        for (auto & e : map.key_map) {
            if (e != 0 && e >= d) {
                e = 0;
                ++n_hashes;
            }
        }
        // Moves the indexed mark back to just before the cutoff, so that later drafts scan and
        // enter the positions from d on again.
        map.key_map_last_idx = d > 0 ? (uint32_t) (d - 1) : 0;

        const size_t n_keys = map.keys.size();
        size_t n_keys_del = 0;
        size_t n_values_del = 0;
        // Going backwards keeps the indices of keys still to be visited valid across an erase.
        for (int64_t k = (int64_t) n_keys - 1; k >= 0; --k) {
            common_ngram_map_key & key = map.keys[k];
            if (key.key_idx >= d) {
                LOG_DBG("%s: delete key %d at index %zu (>= idx_begin_cleanup=%zu)\n", __func__, (int) k,
                        (size_t) key.key_idx, (size_t) d);
                map.keys.erase(map.keys.begin() + k);
                ++n_keys_del;
                continue;
            }
            if (map.key_only) {
                continue;
            }
            for (int v = COMMON_NGRAM_MAP_VALUES - 1; v >= 0; --v) {
                if (key.values[v].value_idx != 0 && key.values[v].value_idx >= d) {
                    // Closes the gap so that used values stay contiguous: drafting takes the first
                    // slot with index 0 as the end of the list. The value moved into v was already
                    // checked, because v runs downwards.
                    for (int w = v; w < COMMON_NGRAM_MAP_VALUES - 1; ++w) {
                        key.values[w] = key.values[w + 1];
                    }
                    key.values[COMMON_NGRAM_MAP_VALUES - 1].value_idx = 0;
                    key.values[COMMON_NGRAM_MAP_VALUES - 1].value_count = 0;
                    ++n_values_del;
                }
            }
            if (key.values[0].value_idx == 0) {
                LOG_DBG("%s: delete key %d at index %zu (no values left)\n", __func__, (int) k, (size_t) key.key_idx);
                map.keys.erase(map.keys.begin() + k);
                ++n_keys_del;
            }
        }
        LOG_INF("%s: refresh map: idx_last_draft=%zu, new begin=%zu, #keys_checked=%zu, #keys_del=%zu, "
                "#values_del=%zu, #hashes_upd=%zu\n",
                __func__, (size_t) map.idx_last_check, P, n_keys, n_keys_del, n_values_del, n_hashes);
    }
    map.idx_last_check = P;
    map.size_last_begin = P;
}

void common_ngram_map_draft(common_ngram_map & map, const std::vector<tarn_token> & history, tarn_token sampled,
                            std::vector<tarn_token> & draft) {
    // Cleared first, so that send_accepted after a call that drafted nothing changes no value.
    map.last_draft_created = false;
    map.last_draft_key_idx = 0;
    map.last_draft_value_idx = 0;

    const size_t c = history.size();
    const int64_t n = map.size_key;
    const int64_t m = map.size_value;
    if (n == 0 || (int64_t) c < 2 * n + m) {
        return;
    }
    // The index stores positions in 32 bits, so a longer history could not be represented.
    if (c >= 4294967295ULL) {
        NABLA_ABORT("%s: cur_len exceeds UINT32_MAX: %zu", __func__, c);
    }
    if (map.idx_last_check > c) {
        // The history was cut without a begin (e.g. a context shift of the slot): restart from it
        // as a new prompt, which drops what points beyond it, and draft next time.
        common_ngram_map_begin(map, history);
        return;
    }
    map.idx_last_check = c;
    if (map.size_last_begin > c) {
        NABLA_ABORT("%s: map.size_last_begin > cur_len: %zu > %zu", __func__, (size_t) map.size_last_begin, c);
    }
    ensure_index(map);

    const tarn_token * h = history.data();
    // The sampled token is not in the history yet: the key is the last n - 1 history tokens
    // followed by it.
    std::vector<tarn_token> key(h + c - n + 1, h + c);
    key.push_back(sampled);

    const int64_t B = (int64_t) map.size_last_begin;
    const int64_t L = map.key_map_last_idx;
    // With c = 100, n = 4 and m = 8 this is 87: the key covers 87 to 90 and its value 91 to 98.
    const int64_t top = (int64_t) c - m - n - 1;   // highest position whose key has a full value after it
    int64_t match_pos = 0;

    const uint32_t slot = key_hash(key.data(), (size_t) n);
    const int64_t p = map.key_map[slot];
    if (p != 0 && p < top) {
        const bool hit = tokens_equal(h + p, key.data(), (size_t) n);
        LOG_DBG("%s: key hash %x -> idx_key %d: match %d\n", __func__, slot, (int) p, (int) hit);
        if (hit) {
            match_pos = p;
        }
    }
    // Scans the prompt's positions that are not indexed yet, latest first, keeping key and value
    // inside the prompt. With B = 50, n = 4 and m = 8 it starts at 37, and the scan below stops
    // above 50, so neither looks at windows that cross the boundary.
    if (match_pos == 0 && B > n + 1 + m) {
        for (int64_t j = B - m - n - 1; j > L; --j) {
            if (tokens_equal(h + j, key.data(), (size_t) n)) {
                match_pos = j;
                break;
            }
        }
    }
    if (match_pos == 0 && top > B) {
        for (int64_t j = top; j > std::max(B, L); --j) {
            if (tokens_equal(h + j, key.data(), (size_t) n)) {
                match_pos = j;
                break;
            }
        }
    }
    if (match_pos != 0) {
        LOG_DBG("%s: cur_len = %zu, n = %d, m = %d, sz_tkns = %zu, sampled = %d, match_pos = %zu\n", __func__, c,
                (int) n, (int) m, (size_t) n, sampled, (size_t) match_pos);
    }

    // Enter the new positions; an occupied entry keeps the first (highest) position entered.
    auto index_range = [&](int64_t from, int64_t down_to_excl) {
        for (int64_t j = from; j > down_to_excl; --j) {
            uint32_t & e = map.key_map[key_hash(h + j, (size_t) n)];
            if (e == 0) {
                e = (uint32_t) j;
            }
        }
    };
    // Indexing follows the search and also runs without a match, so the positions just scanned
    // need no second linear scan. Within a range the walk goes downwards, which makes the latest
    // occurrence win an empty slot.
    if (B > n + 1 + m) {
        index_range(B - m - n - 1, L);
    }
    index_range(top, std::max(B, L));
    map.key_map_last_idx = (uint32_t) std::max(L, top);

    if (match_pos == 0) {
        return;
    }

    // A key is known only by its position, so its tokens are read back from the history for the
    // comparison.
    size_t k = 0;
    for (; k < map.keys.size(); ++k) {
        if (tokens_equal(h + map.keys[k].key_idx, key.data(), (size_t) n)) {
            break;
        }
    }
    if (k == map.keys.size()) {
        common_ngram_map_key entry;
        entry.key_idx = (uint64_t) match_pos;
        for (auto & v : entry.values) {
            v.value_num = (uint16_t) m;
        }
        map.keys.push_back(entry);
    }
    common_ngram_map_key & entry = map.keys[k];
    // The hit count saturates instead of wrapping in its 16 bits.
    entry.key_num = (uint16_t) std::min<int>(entry.key_num + 1, COMMON_NGRAM_MAP_MAX_COUNT);

    if (map.key_only) {
        // value_num starts at m and is replaced by the accepted length, so after 3 accepted tokens
        // a draft from this key holds at most 3.
        const int64_t count = std::min<int64_t>(entry.values[0].value_num, m);
        for (int64_t i = 0; i < count; ++i) {
            draft.push_back(h[match_pos + n + i]);
        }
        LOG_DBG("%s: key_idx = %zu, key_offset = %zu, key_num = %d, draft.size = %zu\n", __func__,
                (size_t) entry.key_idx, k, (int) entry.key_num, draft.size());
        map.last_draft_created = true;
        map.last_draft_key_idx = k;
        map.last_draft_value_idx = 0;
        return;
    }

    if (entry.key_num < map.min_hits) {
        LOG_DBG("%s: key_offset = %zu, key_num = %d, min_hits = %d, no draft\n", __func__, k, (int) entry.key_num,
                (int) map.min_hits);
        return;
    }

    // Counts which continuations followed the key, resuming at stat_idx so that older history is
    // not searched again on every hit.
    for (int64_t l = (int64_t) entry.stat_idx; l <= match_pos; ++l) {
        if (!tokens_equal(h + l, key.data(), (size_t) n)) {
            continue;
        }
        const tarn_token * cont = h + l + n;
        // An empty slot takes a new continuation, and an equal one raises its count. When all
        // slots hold other continuations, this occurrence is not counted.
        for (auto & v : entry.values) {
            if (v.value_idx == 0) {
                v.value_idx = (uint64_t) (l + n);
                v.value_count = 1;
                v.value_num = (uint16_t) m;
                break;
            }
            if (tokens_equal(h + v.value_idx, cont, (size_t) m)) {
                v.value_count = (uint16_t) std::min<int>(v.value_count + 1, COMMON_NGRAM_MAP_MAX_COUNT);
                break;
            }
        }
    }
    entry.stat_idx = (uint64_t) match_pos;

    int s = 0;
    // The strict comparison makes the lowest slot win a tie.
    for (int v = 1; v < COMMON_NGRAM_MAP_VALUES; ++v) {
        if (entry.values[v].value_count > entry.values[s].value_count) {
            s = v;
        }
    }
    const int max_occur = entry.values[s].value_count;
    int sum_occur = 0;
    for (int v = 0; v < COMMON_NGRAM_MAP_VALUES; ++v) {
        if (v != s) {
            sum_occur += entry.values[v].value_count;
        }
    }
    const auto & vs = entry.values;
    LOG_DBG("%s: key_offset = %zu, max_occur = %d, sum_occur = %d, slot_max = %d [%zu/%d, %zu/%d, %zu/%d, %zu/%d]\n",
            __func__, k, max_occur, sum_occur, s, (size_t) vs[0].value_idx, (int) vs[0].value_count,
            (size_t) vs[1].value_idx, (int) vs[1].value_count, (size_t) vs[2].value_idx, (int) vs[2].value_count,
            (size_t) vs[3].value_idx, (int) vs[3].value_count);
    // Checked here so that the text is not built when debug output is off.
    if (common_log_threshold() >= LOG_LEVEL_DEBUG) {
        for (int v = 0; v < COMMON_NGRAM_MAP_VALUES; ++v) {
            if (vs[v].value_idx == 0) {
                continue;
            }
            std::string text = "[";
            for (int64_t i = 0; i < m; ++i) {
                text += (i > 0 ? ", " : "") + std::to_string(h[vs[v].value_idx + i]);
            }
            text += "]";
            LOG_DBG("%s: value[%d] = %s\n", __func__, v, text.c_str());
        }
    }
    // The leading continuation must occur at least twice as often as all the others together: 4
    // against 2 drafts, 3 against 2 does not.
    if (sum_occur > 0 && max_occur < 2 * sum_occur) {
        return;
    }
    const int64_t count = std::min<int64_t>(entry.values[s].value_num, m);
    for (int64_t i = 0; i < count; ++i) {
        draft.push_back(h[match_pos + n + i]);
    }
    LOG_DBG("%s: key_offset = %zu, slot_max = %d, key_num = %d, draft.size = %zu\n", __func__, k, s,
            (int) entry.key_num, draft.size());
    // Remembers which slot the draft came from, so that send_accepted can store the result there.
    map.last_draft_created = true;
    map.last_draft_key_idx = k;
    map.last_draft_value_idx = (uint16_t) s;
}

void common_ngram_map_send_accepted(common_ngram_map & map, uint16_t n_accepted) {
    if (!map.last_draft_created) {
        return;
    }
    // The remembered index points into map.keys, so the acceptance must be reported before a begin
    // that may erase keys and shift the rest.
    common_ngram_map_value & v = map.keys[map.last_draft_key_idx].values[map.last_draft_value_idx];
    LOG_DBG("common_ngram_map_send_accepted: n_accepted = %d, prev value_num = %d\n", (int) n_accepted,
            (int) v.value_num);
    // This becomes the upper limit on the length of the next draft made from the same slot.
    v.value_num = n_accepted;
}
