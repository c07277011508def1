/*
 * Drafts tokens without a model, by looking up what followed the same run of tokens before. The
 * simple drafter searches the history anew on each call, the map drafter holds one map per
 * sequence, the mod drafter has a single table that all sequences fill and read, and the cache
 * drafter consults a context, a dynamic and a static cache. begin prepares a sequence for a new
 * prompt, draft writes its proposal to dp.result, and accept reports the outcome to the map and
 * mod drafters. The prompt in a request does not yet contain id_last, so each drafter adds it or
 * passes it along.
 */
#include "speculative-ngram.h"

#include "base/log.h"
#include "nabla.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ios>

// ---- ngram-simple ----

std::vector<tarn_token> common_ngram_simple_draft(const common_ngram_simple_config & config,
                                                  const std::vector<tarn_token> & history, tarn_token id_last) {
    // The pattern is the last n - 1 history tokens plus id_last, and the draft is what followed
    // its latest earlier occurrence. With n = 2, m = 3 and 10 tokens, the pattern is h[9],
    // id_last; a match at j = 4 covers h[4] and h[5] and yields h[6] to h[8].
    const size_t n = config.size_n;
    const size_t m = config.size_m;
    const size_t c = history.size();
    // The length test also protects the unsigned start c - n - 1 below from wrapping: past this
    // point it is at least m + 1.
    if (n == 0 || c <= n + m + 1) {
        return {};
    }
    const tarn_token * h = history.data();
    std::vector<tarn_token> pattern(h + c - n + 1, h + c);
    pattern.push_back(id_last);
    // latest occurrence first; position 0 is not examined
    const tarn_token first = pattern[0];
    const tarn_token * pat = pattern.data();
    // The highest start leaves exactly one token behind the match, since j + n is then c - 1. When
    // nothing matches, the loop runs out with j = 0.
    size_t j = c - n - 1;
    for (; j >= 1; --j) {
        if (h[j] != first) {
            continue;
        }
        size_t i = 1;
        while (i < n && h[j + i] == pat[i]) {
            ++i;
        }
        if (i == n) {
            break;
        }
    }
    if (j == 0) {
        return {};
    }
    // At most m tokens are taken, and none from beyond the history. Only the latest match counts:
    // if fewer than n tokens follow it, no earlier one is tried. With n = 2, c = 10 and a match at
    // j = 7, only h[9] follows, so there is no draft.
    const size_t length = std::min(c - j - n, m);
    if (length < n) {
        return {};
    }
    LOG_DBG("%s: #tokens = %zu: found matching pattern at pos %zu, length %zu, draft length %zu\n",
            "common_ngram_simple_draft", c, j, n, length);
    return std::vector<tarn_token>(h + j + n, h + j + n + length);
}

common_speculative_impl_ngram_simple::common_speculative_impl_ngram_simple(const common_speculative_params & params,
                                                                           int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, n_seq, params.ngram_simple_size_m),
    size_n((uint16_t) params.ngram_simple_size_n), size_m((uint16_t) params.ngram_simple_size_m),
    min_hits((uint16_t) params.ngram_simple_min_hits) {
    config.size_n = size_n;
    config.size_m = size_m;
    LOG_TRC("%s: adding speculative implementation 'ngram-simple'\n", "common_speculative_impl_ngram_simple");
    LOG_TRC("%s: - size_n=%d, size_m=%d, min_hits=%d\n", "common_speculative_impl_ngram_simple", (int) size_n,
            (int) size_m, (int) min_hits);
}

// Nothing is remembered between calls; each request searches its full prompt again, and a search
// without a match leaves an empty result.
void common_speculative_impl_ngram_simple::draft(std::vector<common_speculative_request> & dparams) {
    for (auto & dp : dparams) {
        if (dp.drafting) {
            *dp.result = common_ngram_simple_draft(config, *dp.prompt, dp.id_last);
        }
    }
}

// ---- ngram-map-k / ngram-map-k4v ----

common_speculative_impl_ngram_map_k::common_speculative_impl_ngram_map_k(const common_ngram_map & map_config,
                                                                         int32_t n_seq) :
    common_speculative_impl(map_config.key_only ? COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K
                                                : COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V,
                            n_seq, map_config.size_value) {
    // Each sequence gets a map of its own, so what one sequence teaches does not show up in the
    // drafts of another.
    for (int32_t i = 0; i < n_seq; ++i) {
        config.emplace_back(map_config.size_key, map_config.size_value, map_config.key_only, map_config.min_hits);
    }
    LOG_TRC("%s: adding speculative implementation '%s'\n", "common_speculative_impl_ngram_map_k",
            common_speculative_type_to_name(type));
    LOG_TRC("%s: - size_key=%d, size_value=%d, key_only=%d, min_hits=%d\n", "common_speculative_impl_ngram_map_k",
            (int) map_config.size_key, (int) map_config.size_value, (int) map_config.key_only,
            (int) map_config.min_hits);
}

void common_speculative_impl_ngram_map_k::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    NABLA_ASSERT(seq_id < (tarn_seq_id) n_seq);
    common_ngram_map_begin(config[seq_id], prompt);
}

void common_speculative_impl_ngram_map_k::draft(std::vector<common_speculative_request> & dparams) {
    // Requests and maps are matched by index; requests beyond n_seq are left untouched.
    for (size_t i = 0; i < dparams.size() && i < (size_t) n_seq; ++i) {
        auto & dp = dparams[i];
        if (dp.drafting) {
            common_ngram_map_draft(config[i], *dp.prompt, dp.id_last, *dp.result);
        }
    }
}

void common_speculative_impl_ngram_map_k::accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) {
    NABLA_ASSERT((seq_id < (tarn_seq_id) config.size()));
    // The acceptance of another drafter's tokens says nothing about this map, so it is not passed
    // on.
    if (!from_other) {
        common_ngram_map_send_accepted(config[seq_id], n_accepted);
    }
}

// ---- ngram-mod ----

common_speculative_impl_ngram_mod::common_speculative_impl_ngram_mod(const common_speculative_params & params,
                                                                     int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_MOD, n_seq, params.ngram_mod_n_max),
    n_match(params.ngram_mod_n_match), n_min(params.ngram_mod_n_min), mod((uint16_t) params.ngram_mod_n_match),
    trace(std::getenv("TARN_TRACE") != nullptr), seqs((size_t) n_seq) {
    // TARN_TRACE counts as set with any value, even an empty one. The table is common to all
    // sequences, while seqs tracks per sequence how far its history has been added.
    const char * fn = "common_speculative_impl_ngram_mod";
    LOG_TRC("%s: adding speculative implementation 'ngram-mod'\n", fn);
    LOG_TRC("%s: - n_match=%d, n_max=%d, n_min=%d\n", fn, n_match, n_max, n_min);
    // Each entry is an int32_t, so 1048576 entries are logged as 4.000 MB.
    LOG_TRC("%s: - mod size=%zu (%.3f MB)\n", fn, mod.entries.size(),
            (double) (mod.entries.size() * sizeof(int32_t)) / (1024.0 * 1024.0));
    if (n_match < 16) {
        LOG_WRN("%s: ngram_mod n_match=%d is too small - poor quality is possible, see: "
                "README.md, section \"Speculative decoding\"\n",
                fn, n_match);
    }
}

// Adds each n-gram of the prompt that has a token after it, as that follower is what a lookup
// returns. 100 tokens with n = 16 add the starts 0 to 83 and set i_last to 84, the first start
// still without a follower. A prompt shorter than n adds nothing and leaves i_last at 0, so draft
// can add it once it has grown.
void common_speculative_impl_ngram_mod::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    seq_state & st = seqs[seq_id];
    st.i_last = 0;
    st.n_draft_last = 0;
    const size_t n = mod.n;
    if (n == 0 || prompt.size() < n) {
        return;
    }
    for (size_t i = 0; i + n < prompt.size(); ++i) {
        mod.add(prompt.data() + i);
    }
    st.i_last = prompt.size() - n;
    const double occupancy = (double) mod.used / (double) mod.entries.size();
    LOG_TRC("%s: ngram_mod occupancy = %zu/%zu (%.2f)\n", "begin", (size_t) mod.used, mod.entries.size(), occupancy);
    // Above a quarter full the whole table is emptied, including what other sequences have added,
    // because the entries are not kept apart by sequence.
    if (occupancy > 0.25) {
        LOG_WRN("%s: ngram_mod occupancy %.2f exceeds threshold (%.2f) - resetting\n", "begin", occupancy, 0.25);
        mod.reset();
    }
}

void common_speculative_impl_ngram_mod::draft(std::vector<common_speculative_request> & dparams) {
    const size_t n = mod.n;
    for (size_t s = 0; s < dparams.size(); ++s) {
        auto & dp = dparams[s];
        if (!dp.drafting) {
            continue;
        }
        seq_state & st = seqs[s];
        // Cleared before the early exits below, so that accept ignores a sequence for which no
        // draft comes about.
        st.n_draft_last = 0;
        const std::vector<tarn_token> & h = *dp.prompt;
        const size_t c = h.size();
        if (n == 0 || c < n || n_max <= 0) {
            continue;
        }
        // New tokens are added in groups rather than on each call. With n = 16 and i_last = 84
        // nothing happens until the history has 117 tokens; then the starts 84 to 100 are added
        // and i_last becomes 101.
        if (st.i_last + 32 < c) {
            for (size_t i = st.i_last; i + n < c; ++i) {
                mod.add(h.data() + i);
            }
            st.i_last = c - n;
        }
        // One buffer serves as lookup key and draft. With n = 16 it holds 15 history tokens,
        // id_last at index 15 and the drafted tokens from index 16 on. Lookup j reads the indices
        // j to j + 15, so later lookups build on tokens drafted just before, and the first unknown
        // n-gram (-1) ends the draft.
        work.assign(n + (size_t) n_max, 0);
        std::copy(h.end() - (ptrdiff_t) (n - 1), h.end(), work.begin());
        work[n - 1] = dp.id_last;
        int32_t j = 0;
        for (; j < n_max; ++j) {
            const int32_t v = mod.get(work.data() + j);
            if (v == -1) {
                break;
            }
            work[n + (size_t) j] = v;
        }
        if (j < n_min) {
            continue;   // too short to be worth verifying
        }
        dp.result->assign(work.begin() + (ptrdiff_t) n, work.begin() + (ptrdiff_t) n + j);
        // Set only when a draft is handed out; accept divides by it and treats 0 as no draft.
        st.n_draft_last = (uint64_t) j;
    }
}

// Judges the last draft by the share that was accepted: of 16 tokens, 3 accepted (0.1875) is low
// and 4 (0.25) is not. The fifth low draft in a row empties the table, on the view that its
// entries no longer fit the text.
void common_speculative_impl_ngram_mod::accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) {
    if (from_other) {
        return;
    }
    seq_state & st = seqs[seq_id];
    if (st.n_draft_last == 0) {
        return;
    }
    const double ratio = (double) n_accepted / (double) st.n_draft_last;
    if (ratio < 0.25) {
        st.n_low++;
        if (st.n_low < 5) {
            return;
        }
        if (trace) {
            LOG_TRC("%s: low acceptance streak (%d) - resetting ngram_mod\n", "accept", st.n_low);
        }
        mod.reset();
        // Starting from 0 again, a later draft call puts this sequence's history back into the
        // emptied table.
        st.i_last = 0;
        st.n_low = 0;
    } else {
        st.n_low = 0;
    }
}

// ---- ngram-cache ----

common_speculative_impl_ngram_cache::common_speculative_impl_ngram_cache(const common_speculative_params & params,
                                                                         int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, n_seq, 8),
    path_static(params.lookup_cache_static), path_dynamic(params.lookup_cache_dynamic), seqs((size_t) n_seq) {
    const char * fn = "common_speculative_impl_ngram_cache";
    LOG_TRC("%s: adding speculative implementation 'ngram-cache'\n", fn);
    LOG_TRC("%s: - n_draft=%d, cache_static=%s, cache_dynamic=%s\n", fn, (int) n_draft,
            path_static.empty() ? "none" : path_static.c_str(), path_dynamic.empty() ? "none" : path_dynamic.c_str());

    // Every sequence is given the same loaded cache. std::ios_base::failure derives from
    // std::exception, so it has to be caught first for an unreadable file to get its own message.
    if (!path_static.empty()) {
        common_ngram_cache loaded;
        try {
            loaded = common_ngram_cache_load(path_static);
        } catch (const std::ios_base::failure &) {
            LOG_ERR("%s: failed to open static lookup cache: %s\n", fn, path_static.c_str());
            NABLA_ABORT("Couldn't read static lookup cache");
        } catch (const std::exception & e) {
            // the static cache is an explicit input: a malformed one stays fatal
            LOG_ERR("%s: %s\n", fn, e.what());
            NABLA_ABORT("Couldn't read static lookup cache");
        }
        for (auto & st : seqs) {
            st.cache_static = loaded;
        }
    }
    if (!path_dynamic.empty()) {
        common_ngram_cache loaded;
        try {
            loaded = common_ngram_cache_load(path_dynamic);
        } catch (const std::ios_base::failure &) {
            std::error_code ec;
            // This overload reports errors through ec instead of throwing. Only a missing file
            // lets the run start empty; one that exists but cannot be opened is fatal, as the
            // destructor would otherwise write to that path.
            const auto status = std::filesystem::status(path_dynamic, ec);   // ec is set for "not found" too
            if (status.type() != std::filesystem::file_type::not_found) {
                LOG_ERR("%s: failed to open dynamic lookup cache: %s\n", fn, path_dynamic.c_str());
                NABLA_ABORT("Couldn't read dynamic lookup cache");
            }
            LOG_WRN("%s: dynamic lookup cache file does not exist: %s, starting with empty cache\n", fn,
                    path_dynamic.c_str());
        } catch (const std::exception & e) {
            // a damaged dynamic cache is only a lost optimisation: start empty, it is rewritten at exit
            LOG_WRN("%s: %s, starting with empty cache\n", fn, e.what());
        }
        for (auto & st : seqs) {
            st.cache_dynamic = loaded;
        }
    }
}

// What all sequences learned is merged into the dynamic cache of sequence 0, which began with the
// same loaded data as the others, and that one is saved. Without a dynamic path the learned
// n-grams are simply dropped.
common_speculative_impl_ngram_cache::~common_speculative_impl_ngram_cache() {
    if (path_dynamic.empty() || seqs.empty()) {
        return;
    }
    for (auto & st : seqs) {
        common_ngram_cache_merge(seqs[0].cache_dynamic, st.cache_context);
    }
    LOG_INF("%s: saving dynamic lookup cache at %s\n", "~common_speculative_impl_ngram_cache", path_dynamic.c_str());
    common_ngram_cache_save(seqs[0].cache_dynamic, path_dynamic);
}

// Only the count goes back to 0, so the next draft call feeds in the whole new prompt;
// cache_context keeps what earlier prompts taught it.
void common_speculative_impl_ngram_cache::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    seqs[seq_id].n_processed = 0;
}

void common_speculative_impl_ngram_cache::draft(std::vector<common_speculative_request> & dparams) {
    std::vector<tarn_token> inp;
    for (size_t s = 0; s < dparams.size(); ++s) {
        auto & dp = dparams[s];
        if (!dp.drafting) {
            continue;
        }
        seq_state & st = seqs[s];
        inp.assign(dp.prompt->begin(), dp.prompt->end());
        inp.push_back(dp.id_last);
        // Only tokens not yet counted are passed as new: after a call with 101 inputs, one with
        // 105 adds the last 4. The comparison also keeps the unsigned subtraction from wrapping
        // when the input is shorter than before.
        if (st.n_processed < inp.size()) {
            common_ngram_cache_update(st.cache_context, 1, 4, inp, (int) (inp.size() - st.n_processed), false);
            st.n_processed = inp.size();
        }
        // The draft grows behind id_last as its seed. The seed is then removed, because the caller
        // already has that token and expects only what comes after it.
        dp.result->assign(1, dp.id_last);
        common_ngram_cache_draft(inp, *dp.result, n_draft, 1, 4, st.cache_context, st.cache_dynamic, st.cache_static);
        dp.result->erase(dp.result->begin());
    }
}
