// Drafters that need no draft model: they reuse the sequence's own token history.
#pragma once

#include "ngram-cache.h"
#include "ngram-map.h"
#include "speculative.h"

#include <string>

struct common_ngram_simple_config {
    // With the defaults, a lookup matches 11 history tokens plus id_last and drafts at most 48
    // tokens.
    uint16_t size_n = 12;
    uint16_t size_m = 48;
};

// The tokens that followed the latest earlier occurrence of the last n - 1 tokens plus id_last.
std::vector<tarn_token> common_ngram_simple_draft(const common_ngram_simple_config & config,
                                                  const std::vector<tarn_token> & history, tarn_token id_last);

struct common_speculative_impl_ngram_simple : common_speculative_impl {
    uint16_t size_n, size_m, min_hits;
    common_ngram_simple_config config;

    common_speculative_impl_ngram_simple(const common_speculative_params & params, int32_t n_seq);
    // This drafter holds settings but no per-sequence state, so a new prompt needs no preparation.
    void begin(tarn_seq_id, const std::vector<tarn_token> &) override {}
    void draft(std::vector<common_speculative_request> & dparams) override;
};

struct common_speculative_impl_ngram_map_k : common_speculative_impl {
    std::vector<common_ngram_map> config;   // one per sequence

    common_speculative_impl_ngram_map_k(const common_ngram_map & map_config, int32_t n_seq);
    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
    // The front reports every verified draft to all drafters; from_other is true when another
    // drafter made it.
    void accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) override;
};

// Table from n tokens to the next one; collisions overwrite (the latest continuation wins).
struct common_ngram_mod {
    // 4194304 slots of 4 bytes, so each table takes 16 MiB from construction on, however few
    // n-grams it holds.
    static constexpr size_t n_entries = 0x400000;
    uint64_t n;
    // Counts occupied slots, not distinct keys: a colliding or repeated key leaves it unchanged.
    uint64_t used = 0;
    std::vector<int32_t> entries;

    explicit common_ngram_mod(uint16_t n) : n(n), entries(n_entries, -1) {}
    // Hashes exactly n tokens with wrapping 64-bit arithmetic. The size is a power of two, so the
    // modulo keeps the low 22 bits: for n = 2 and tokens {1, 2}, h ends as 0x5851F42D4C957F2F and
    // the slot is 0x157F2F.
    size_t index(const tarn_token * t) const {
        uint64_t h = 0;
        for (uint64_t i = 0; i < n; ++i) {
            h = h * 0x5851F42D4C957F2DULL + (uint64_t) (int64_t) t[i];
        }
        return (size_t) (h % n_entries);
    }
    // The caller must supply n + 1 readable tokens.
    void add(const tarn_token * t) {   // t[0..n]: key and its continuation
        int32_t & e = entries[index(t)];
        // Must run before the store below, while -1 still shows that the slot was empty.
        used += e == -1;
        e = t[n];
    }
    // Returns -1 for an empty slot. Keys are not stored, so a hit may come from another n-gram
    // with the same slot.
    int32_t get(const tarn_token * t) const { return entries[index(t)]; }
    void reset() {
        std::fill(entries.begin(), entries.end(), -1);
        used = 0;
    }
};

struct common_speculative_impl_ngram_mod : common_speculative_impl {
    struct seq_state {
        uint64_t i_last = 0;
        uint64_t n_draft_last = 0;
        int32_t n_low = 0;
    };
    int32_t n_match, n_min;   // the longest draft is the base n_max
    // Held once per drafter and not in seq_state, so a reset drops the entries of all sequences.
    common_ngram_mod mod;
    bool trace;
    std::vector<seq_state> seqs;
    std::vector<tarn_token> work;

    common_speculative_impl_ngram_mod(const common_speculative_params & params, int32_t n_seq);
    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
    void accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) override;
};

struct common_speculative_impl_ngram_cache : common_speculative_impl {
    struct seq_state {
        uint64_t n_processed = 0;
        common_ngram_cache cache_context, cache_dynamic, cache_static;
    };
    std::string path_static, path_dynamic;
    // common_speculative_params_n_max repeats this 8 for the cache type; change both together.
    uint16_t n_draft = 8;
    std::vector<seq_state> seqs;

    common_speculative_impl_ngram_cache(const common_speculative_params & params, int32_t n_seq);
    ~common_speculative_impl_ngram_cache() override;
    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
};
