// Counts of which token followed each short run of tokens (1 to 4), drafting from them, and the
// lookup-cache file that keeps them between runs.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#define COMMON_NGRAM_MAX_SIZE    4
#define COMMON_NGRAM_STATIC_SIZE 2

struct common_ngram_key {
    tarn_token tokens[COMMON_NGRAM_MAX_SIZE];

    common_ngram_key() {
        for (int i = 0; i < COMMON_NGRAM_MAX_SIZE; ++i) {
            tokens[i] = -1;
        }
    }
    // The n tokens at `input`, the unused slots -1.
    common_ngram_key(const tarn_token * input, int n) {
        for (int i = 0; i < COMMON_NGRAM_MAX_SIZE; ++i) {
            tokens[i] = i < n ? input[i] : -1;
        }
    }
    bool operator==(const common_ngram_key & other) const {
        for (int i = 0; i < COMMON_NGRAM_MAX_SIZE; ++i) {
            if (tokens[i] != other.tokens[i]) {
                return false;
            }
        }
        return true;
    }
};

struct common_ngram_key_hash {
    size_t operator()(const common_ngram_key & key) const {
        uint64_t h = 0;
        for (int i = 0; i < COMMON_NGRAM_MAX_SIZE; ++i) {
            h ^= (uint64_t) (int64_t) key.tokens[i] * 0x9e3779b97f4a7c15ULL;
        }
        return (size_t) h;
    }
};

typedef std::unordered_map<tarn_token, int32_t> common_ngram_token_counts;
typedef std::unordered_map<common_ngram_key, common_ngram_token_counts, common_ngram_key_hash> common_ngram_cache;

// Counts, for n in [size_min, size_max], the n-grams ending just before each of the last n_new
// positions of `tokens`.
void common_ngram_cache_update(common_ngram_cache & cache, int size_min, int size_max,
                               const std::vector<tarn_token> & tokens, int n_new, bool show_progress);

// Extends `draft` (exactly one token on entry) with proposed tokens until it holds n_draft tokens
// or no cache proposes anything. Sizes longer than the working sequence are skipped.
void common_ngram_cache_draft(const std::vector<tarn_token> & tokens, std::vector<tarn_token> & draft, int n_draft,
                              int size_min, int size_max, const common_ngram_cache & cache_context,
                              const common_ngram_cache & cache_dynamic, const common_ngram_cache & cache_static);

// Writes the lookup-cache file atomically (temporary file beside it, renamed) with owner-only
// permissions: it holds n-grams of every conversation seen. Returns false (and logs) on failure.
bool common_ngram_cache_save(const common_ngram_cache & cache, const std::string & filename);

// Reads a lookup-cache file. Throws std::ios_base::failure "Unable to open file <name>" when it
// cannot be opened and std::runtime_error naming the failed condition when it is malformed.
common_ngram_cache common_ngram_cache_load(const std::string & filename);

// Adds every count of `add` into `target`.
void common_ngram_cache_merge(common_ngram_cache & target, const common_ngram_cache & add);
