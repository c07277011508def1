/*
 * Builds tables of which token followed which short key, and proposes draft tokens by looking up
 * the end of the current sequence in three of them. Drafting tries the context table with lax
 * thresholds, then the dynamic table with strict ones, and finally the static table alone; static
 * counts also weight the candidates of the first two. Each drafted token lengthens the working
 * sequence for the next lookup, while the tables stay unchanged. Save and load share one flat
 * binary layout, and load rejects the zero or negative counts on which save asserts.
 */
#include "ngram-cache.h"

#include "base/log.h"
#include "nabla.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

void common_ngram_cache_update(common_ngram_cache & cache, int size_min, int size_max,
                               const std::vector<tarn_token> & tokens, int n_new, bool show_progress) {
    const int64_t t_start_ms = nabla_time_ms();
    const int64_t n_tokens = (int64_t) tokens.size();
    const int64_t n_todo = (int64_t) (size_max - size_min + 1) * n_tokens;
    int64_t n_done = 0;

    for (int64_t n = size_min; n <= size_max; ++n) {
        // A key of n tokens needs n tokens before position i, hence the lower bound n. With 10
        // tokens, n_new = 3 and n = 2, i runs over 7, 8 and 9, and the first key is tokens 5 and 6
        // with token 7 as its follower.
        const int64_t i_start = std::max(n_tokens - (int64_t) n_new, n);
        for (int64_t i = i_start; i < n_tokens; ++i) {
            const common_ngram_key key(tokens.data() + i - n, (int) n);
            const tarn_token next = tokens[i];
            auto it = cache.find(key);
            if (it == cache.end()) {
                cache.emplace(key, common_ngram_token_counts{{next, 1}});
            } else {
                it->second[next] += 1;   // value-initialised to 0 when new
            }
            ++n_done;
            if (show_progress && n_done % 10000000 == 0) {
                const int64_t t_now_ms = nabla_time_ms();
                const int64_t eta_ms = (t_now_ms - t_start_ms) * (n_todo - n_done) / n_done;
                const int64_t eta_min = eta_ms / (60 * 1000);
                const int64_t eta_s = (eta_ms - 60 * 1000 * eta_min) / 1000;
                fprintf(stderr, "%s: %lld/%lld done, ETA: %02lld:%02lld\n", __func__, (long long) n_done,
                        (long long) n_todo, (long long) eta_min, (long long) eta_s);
            }
        }
    }
}

// Minimum sample sizes and percentages by the position of the n-gram size among those tried.
static const int k_min_sample_size_lax[COMMON_NGRAM_MAX_SIZE] = {2, 2, 1, 1};
static const int k_min_percent_lax[COMMON_NGRAM_MAX_SIZE] = {66, 50, 50, 50};
// The strict set wants more evidence than the lax one: at the smallest size a key needs 4 samples
// and a 75 percent share, so 3 of 4 passes and 2 of 4 does not.
static const int k_min_sample_size_strict[COMMON_NGRAM_MAX_SIZE] = {4, 3, 2, 2};
static const int k_min_percent_strict[COMMON_NGRAM_MAX_SIZE] = {75, 66, 66, 66};

// The best token of the longest key that passes the thresholds, or -1.
static tarn_token try_draft(const common_ngram_cache & cache, const std::vector<common_ngram_key> & keys,
                            const std::vector<int> & positions, const int * min_sample_size, const int * min_percent,
                            const common_ngram_token_counts & static_counts) {
    // Keys were added in ascending size, so walking backwards tries the longest context first. A
    // key that is absent or misses a threshold gives way to the next shorter one.
    for (int k = (int) keys.size() - 1; k >= 0; --k) {
        const auto it = cache.find(keys[k]);
        if (it == cache.end()) {
            continue;
        }
        int64_t max_count = 0;
        int64_t max_weight = 0;
        int64_t sum_count = 0;
        tarn_token max_token = -1;
        for (const auto & tc : it->second) {
            const auto st = static_counts.find(tc.first);
            // 64-bit: a count of tens of thousands times 100 times a static count overflows 32 bits
            const int64_t weight = (int64_t) tc.second * (st != static_counts.end() ? 100 * (int64_t) st->second : 1);
            // The weight picks the token, but the thresholds below test its raw count. A token
            // seen 3 times with a static count of 2 weighs 600 and beats one seen 50 times without
            // static support, yet 3 of 53 then fails a 50 percent threshold.
            if (weight > max_weight) {
                max_weight = weight;
                max_count = tc.second;
                max_token = tc.first;
            }
            sum_count += tc.second;
        }
        const int pos = positions[k];
        if (sum_count < min_sample_size[pos]) {
            continue;
        }
        // Cross-multiplied so the share is compared without integer division; a share exactly at
        // the percentage passes.
        if (100 * max_count < (int64_t) min_percent[pos] * sum_count) {
            continue;
        }
        return max_token;
    }
    return -1;
}

void common_ngram_cache_draft(const std::vector<tarn_token> & tokens, std::vector<tarn_token> & draft, int n_draft,
                              int size_min, int size_max, const common_ngram_cache & cache_context,
                              const common_ngram_cache & cache_dynamic, const common_ngram_cache & cache_static) {
    NABLA_ASSERT(draft.size() == 1);
    // The static key reads the last two tokens, so a shorter sequence would make it read before
    // the start.
    if (tokens.size() < 2) {
        return;
    }
    std::vector<tarn_token> seq;
    std::vector<common_ngram_key> keys;
    std::vector<int> positions;
    // Kept static so that static_counts can refer to it across calls instead of copying a map when
    // the static table has no entry.
    static const common_ngram_token_counts empty_counts;

    while ((int) draft.size() < n_draft) {
        seq.assign(tokens.begin(), tokens.end());
        // The token that draft held on entry is left out, so a key can end in it only if `tokens`
        // already does. Tokens drafted in earlier rounds are included, which lets each proposal
        // build on the previous ones.
        seq.insert(seq.end(), draft.begin() + 1, draft.end());
        const size_t len = seq.size();

        const common_ngram_key key_static(seq.data() + len - COMMON_NGRAM_STATIC_SIZE, COMMON_NGRAM_STATIC_SIZE);
        const auto it_static = cache_static.find(key_static);
        const common_ngram_token_counts & static_counts =
            it_static != cache_static.end() ? it_static->second : empty_counts;

        // Sizes longer than the working sequence would read before it: skip them.
        keys.clear();
        positions.clear();
        for (int n = size_min; n <= size_max; ++n) {
            if ((size_t) n > len) {
                continue;
            }
            keys.emplace_back(seq.data() + len - n, n);
            // The position indexes the four-entry threshold tables, so size_max - size_min must be
            // at most 3.
            positions.push_back(n - size_min);
        }

        tarn_token drafted =
            try_draft(cache_context, keys, positions, k_min_sample_size_lax, k_min_percent_lax, static_counts);
        if (drafted == -1) {
            drafted = try_draft(cache_dynamic, keys, positions, k_min_sample_size_strict, k_min_percent_strict,
                                static_counts);
        }
        // Neither table gave a token, so the static followers of the last two tokens decide alone;
        // without any, drafting ends with what it has.
        if (drafted == -1) {
            if (static_counts.empty()) {
                break;
            }
            int64_t max_count = 0;
            int64_t sum_count = 0;
            tarn_token max_token = -1;
            for (const auto & tc : static_counts) {
                if (tc.second > max_count) {
                    max_count = tc.second;
                    max_token = tc.first;
                }
                sum_count += tc.second;
            }
            // Needs at least two samples and half of them for the top token: counts 2 and 2 pass
            // (200 against 200), while 2, 2 and 1 stop the draft (200 against 250).
            if (sum_count < 2 || 100 * max_count < 50 * sum_count) {
                break;
            }
            drafted = max_token;
        }
        LOG_DBG(" - draft candidate: token=%d\n", drafted);
        draft.push_back(drafted);
    }
}

static void put_i32(std::string & out, int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);   // the format is little-endian, as is the host
    out.append(b, 4);
}

// Writes through a private temporary file beside the target (created 0600 by mkstemp) renamed
// over it, so readers see the old or the complete new cache and only the owner can read it.
static bool write_private_atomic(const std::string & path, const std::string & data) {
    // mkstemp overwrites the X characters in place, so it needs a writable copy of the name. The
    // file sits beside the target because rename replaces a file atomically only within one
    // filesystem.
    std::string tmpl = path + ".XXXXXX";
    const int fd = mkstemp(&tmpl[0]);
    if (fd < 0) {
        LOG_ERR("%s: cannot create a temporary file beside %s: %s\n", __func__, path.c_str(), strerror(errno));
        return false;
    }
    // The process umask can strip owner bits at creation, so the mode is set explicitly.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t off = 0;
    // write may store only part of the data; off advances by what was taken and the loop resumes
    // there. An interrupted call is repeated.
    while (ok && off < data.size()) {
        const ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        off += (size_t) w;
    }
    // The data is flushed before the rename, so that a crash cannot leave the target name on a
    // file whose contents never reached the disk.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmpl.c_str(), path.c_str()) == 0;
    // On failure the old target is still in place, and only the temporary file is removed.
    if (!ok) {
        LOG_ERR("%s: failed to write %s: %s\n", __func__, path.c_str(), strerror(errno));
        unlink(tmpl.c_str());
    }
    return ok;
}

// Each record is the four key slots, the number of followers, then a token and count pair per
// follower, all as 32-bit values. A record with one follower takes 16 + 4 + 8 = 28 bytes, the size
// reserved per entry, so longer records make the buffer grow.
bool common_ngram_cache_save(const common_ngram_cache & cache, const std::string & filename) {
    std::string data;
    data.reserve(cache.size() * (sizeof(common_ngram_key) + 3 * sizeof(int32_t)));
    for (const auto & entry : cache) {
        const common_ngram_key & key = entry.first;
        const common_ngram_token_counts & counts = entry.second;
        NABLA_ASSERT(!counts.empty());
        const int32_t ntokens = (int32_t) counts.size();
        NABLA_ASSERT(ntokens > 0);
        for (int i = 0; i < COMMON_NGRAM_MAX_SIZE; ++i) {
            put_i32(data, key.tokens[i]);
        }
        put_i32(data, ntokens);
        for (const auto & tc : counts) {
            const int32_t count = tc.second;
            NABLA_ASSERT(count > 0);
            put_i32(data, tc.first);
            put_i32(data, count);
        }
    }
    return write_private_atomic(filename, data);
}

[[noreturn]] static void reject_file(const std::string & filename, const char * condition) {
    throw std::runtime_error("malformed lookup cache file " + filename + ": " + condition);
}

// The file is read whole and parsed from memory: one read call instead of two per field.
common_ngram_cache common_ngram_cache_load(const std::string & filename) {
    std::ifstream hashmap_file(filename, std::ios::binary);
    if (!hashmap_file) {
        throw std::ios_base::failure("Unable to open file " + filename);
    }
    std::string data;
    hashmap_file.seekg(0, std::ios::end);
    const std::streamoff size = hashmap_file.tellg();
    hashmap_file.seekg(0, std::ios::beg);
    // tellg returns -1 when the position cannot be determined. A size of 0 is accepted and gives
    // an empty cache.
    if (size < 0) {
        reject_file(filename, "hashmap_file.eof()");
    }
    data.resize((size_t) size);
    if (size > 0 && !hashmap_file.read(&data[0], size)) {
        reject_file(filename, "hashmap_file.eof()");   // a read error before the end
    }

    const char * p = data.data();
    const char * const end = p + data.size();
    // Takes the next four bytes and moves p on; a file that ends inside a record is rejected under
    // the given condition text.
    auto take_i32 = [&](const char * condition) {
        if (end - p < 4) {
            reject_file(filename, condition);
        }
        int32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };

    common_ngram_cache cache;
    // Divides by the smallest possible record, so this is an upper bound on the number of keys and
    // avoids rehashing while loading.
    cache.reserve(data.size() / (sizeof(common_ngram_key) + 3 * sizeof(int32_t)));
    // a trailing fragment shorter than a key is ignored
    while (end - p >= (ptrdiff_t) sizeof(common_ngram_key)) {
        common_ngram_key key;
        std::memcpy(key.tokens, p, sizeof(common_ngram_key));
        p += sizeof(common_ngram_key);
        const int32_t ntokens = take_i32("hashmap_file.read(ntokensc, sizeof(int32_t))");
        if (!(ntokens > 0)) {
            reject_file(filename, "ntokens > 0");
        }
        common_ngram_token_counts token_counts;
        // The cap keeps a corrupt follower count from reserving huge memory before any pair is
        // read. A larger genuine count still loads, since the map grows as needed.
        token_counts.reserve((size_t) std::min<int32_t>(ntokens, 1 << 16));
        for (int32_t i = 0; i < ntokens; ++i) {
            const tarn_token token = take_i32("hashmap_file.read(tokenc, sizeof(tarn_token))");
            const int32_t count = take_i32("hashmap_file.read(countc, sizeof(int32_t))");
            if (!(count > 0)) {
                reject_file(filename, "count > 0");
            }
            token_counts.emplace(token, count);   // a token met twice keeps its first count
        }
        cache.emplace(key, std::move(token_counts));   // a key met twice keeps its first counts
    }
    return cache;
}

// A key missing from target is copied whole with its counts; for a shared key the counts are
// summed, and a follower new to target starts from 0.
void common_ngram_cache_merge(common_ngram_cache & target, const common_ngram_cache & add) {
    for (const auto & entry : add) {
        auto it = target.find(entry.first);
        if (it == target.end()) {
            target.emplace(entry.first, entry.second);
            continue;
        }
        for (const auto & tc : entry.second) {
            const int32_t count = tc.second;
            NABLA_ASSERT(count > 0);
            it->second[tc.first] += count;
        }
    }
}
