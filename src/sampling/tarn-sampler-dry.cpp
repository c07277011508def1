// The dry sampler: penalises the token that would extend a sequence already repeated in the recent
// history, exponentially in the repeat's length; sequence breakers cut repeats short.
#include "tarn-sampler.h"
#include "tarn-sampler-vocab.h"

#include "base/tarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string_view>

// Lowers the logits of tokens that would prolong a repeat, using a history that accept fills and
// apply reads. At construction the vocabulary is rendered to text once, and each distinct breaker
// becomes entries in a map from a head token to the tokens that must follow it. Apply walks the
// history newest first: it finds the latest breaker, measures the repeats on this side of it,
// notes the longest one per continuing token, then subtracts the penalties. Lengths and maxima are
// scratch, rebuilt by an apply that gets past its early exits.
static constexpr size_t dry_max_breaker_len = 40;
static constexpr size_t dry_max_breakers = 64;
static constexpr size_t dry_max_tail_len = 20;

namespace {
// Every token's text, special tokens rendered, in one buffer.
struct vocab_pieces {
    std::string bytes;
    std::vector<size_t> start;   // n_tokens + 1 offsets

    // Needs the closing offset in place: on an empty start the subtraction would wrap around.
    size_t size() const { return start.size() - 1; }
    const char * data(size_t t) const { return bytes.data() + start[t]; }
    size_t len(size_t t) const { return start[t + 1] - start[t]; }
};
}

static vocab_pieces dry_vocab_pieces(const tarn_vocab * vocab) {
    vocab_pieces pieces;
    const int32_t n_tokens = tarn_vocab_n_tokens(vocab);
    pieces.start.reserve((size_t) n_tokens + 1);
    std::vector<char> buf(64);
    for (tarn_token id = 0; id < n_tokens; ++id) {
        int32_t n = tarn_detokenize(vocab, &id, 1, buf.data(), (int32_t) buf.size(), false, true);
        // A negative result carries the size needed, so -100 grows the buffer to 100 bytes and the
        // second call fits. The larger buffer is kept for later tokens.
        if (n < 0) {
            buf.resize((size_t) -n);
            n = tarn_detokenize(vocab, &id, 1, buf.data(), (int32_t) buf.size(), false, true);
        }
        pieces.start.push_back(pieces.bytes.size());
        // A token that still fails adds no bytes but has its offset, so index and token id stay in
        // step.
        pieces.bytes.append(buf.data(), (size_t) std::max(n, 0));
    }
    pieces.start.push_back(pieces.bytes.size());
    return pieces;
}

static std::vector<tarn_token> dry_tokenize(const tarn_vocab * vocab, const std::string & text) {
    std::vector<tarn_token> tokens(text.size() + 8);
    int32_t n =
        tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(), false, false);
    if (n < 0) {
        tokens.resize((size_t) -n);
        n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(), false,
                          false);
    }
    tokens.resize((size_t) std::max(n, 0));
    return tokens;
}

// Adds the token sequences that spell breaker s: tokens containing it (empty tail), and tokens
// ending with a prefix of it followed by the tokenization of the rest.
static void dry_add_breaker(const tarn_vocab * vocab, const vocab_pieces & pieces, const std::string & s,
                            std::unordered_multimap<tarn_token, std::vector<tarn_token>> & tails_out) {
    const size_t L = s.size();
    std::vector<std::vector<tarn_token>> tails(L + 1);
    std::vector<bool> have_tail(L + 1, false);
    for (size_t t = 0; t < pieces.size(); ++t) {
        const char * w = pieces.data(t);
        const size_t wlen = pieces.len(t);
        if (wlen >= L && std::string_view(w, wlen).find(s) != std::string_view::npos) {
            tails_out.emplace((tarn_token) t, std::vector<tarn_token>());
            continue;
        }
        // only the last L - 1 bytes can start a prefix of s that reaches the end of w
        const size_t p0 = wlen >= L ? wlen - (L - 1) : 0;
        for (size_t p = p0; p < wlen; ++p) {
            if (w[p] != s[0] || memcmp(w + p, s.data(), wlen - p) != 0) {
                continue;
            }
            const size_t n = wlen - p;
            // The rest of the breaker depends only on n, so it is tokenized once however many
            // tokens end with that prefix.
            if (!have_tail[n]) {
                tails[n] = dry_tokenize(vocab, s.substr(n));
                if (tails[n].size() > dry_max_tail_len) {
                    tails[n].resize(dry_max_tail_len);
                }
                have_tail[n] = true;
            }
            // Another breaker may already have given this token the same tail.
            bool dup = false;
            auto range = tails_out.equal_range((tarn_token) t);
            for (auto it = range.first; it != range.second && !dup; ++it) {
                dup = it->second == tails[n];
            }
            if (!dup) {
                tails_out.emplace((tarn_token) t, tails[n]);
            }
        }
    }
}

static tarn_sampler_dry * dry_of(const tarn_sampler * smpl) { return (tarn_sampler_dry *) smpl->ctx; }

static const char * dry_name(const tarn_sampler *) { return "dry"; }

// Accept and apply share this test, so no history builds up when no penalty would be computed. A
// base below 1 would make longer repeats cost less, hence the bound.
static bool dry_active(const tarn_sampler_dry * st) {
    return st->dry_multiplier != 0.0f && st->dry_base >= 1.0f && st->dry_penalty_last_n != 0;
}

static void dry_accept(tarn_sampler * smpl, tarn_token token) {
    tarn_sampler_dry * st = dry_of(smpl);
    if (dry_active(st)) {
        st->history.push_back(token);
    }
}

static void dry_apply(tarn_sampler * smpl, tarn_candidate_array * cur_p) {
    tarn_sampler_dry * st = dry_of(smpl);
    if (!dry_active(st)) {
        return;
    }
    const tarn_ring_buffer & h = st->history;
    const int64_t n = std::min<int64_t>(st->dry_penalty_last_n, (int64_t) h.size);
    const int64_t allowed = st->dry_allowed_length;
    // A repeat needs an earlier end point, so it spans at most n - 1 tokens and could not reach
    // the allowed length here.
    if (n <= allowed) {
        return;
    }
    auto r = [&h](int64_t j) { return h.rat((size_t) j); };

    // The last entry stands for the newest token compared with itself; the loops below never write
    // it and it stays 0.
    st->repeat_len.assign((size_t) n, 0);
    st->max_repeat.clear();

    // the most recent breaker limits how far back a repeat may reach
    int64_t rep_limit = n;
    for (int64_t i = 0; i < n; ++i) {
        auto range = st->breaker_tails.equal_range(r(i));
        if (range.first == range.second) {
            continue;
        }
        // Starting at -1 lets an empty tail, of length 0, count as a match.
        int64_t longest = -1;
        for (auto it = range.first; it != range.second; ++it) {
            const std::vector<tarn_token> & tail = it->second;
            const int64_t m = (int64_t) tail.size();
            // The tail lies on the newer side of its head, where only i tokens exist; a longer
            // tail cannot be complete yet.
            if (m <= longest || m > i) {
                continue;
            }
            bool match = true;
            for (int64_t k = 0; k < m && match; ++k) {
                match = tail[k] == r(i - k - 1);
            }
            if (match) {
                longest = m;
            }
        }
        if (longest >= 0) {
            // Counts the tokens after the whole breaker: a head at i = 5 with a matching tail of 2
            // leaves r(2), r(1) and r(0), so the limit is 3.
            rep_limit = i - longest;
            break;
        }
    }
    if (rep_limit < allowed) {
        return;
    }

    // Z-algorithm run backwards: rl[last - k] is the longest run ending k tokens before the newest
    // that equals the run of the same length ending at the newest
    std::vector<int32_t> & rl = st->repeat_len;
    const int64_t last = n - 1;
    // lt and rt bound the stretch known to equal the newest tokens: r(j) == r(j - lt) for j from
    // lt to rt. They keep the uncapped extent, although the stored lengths are capped at
    // rep_limit.
    int64_t lt = 0, rt = 0;
    for (int64_t k = 1; k < n; ++k) {
        if (k > rt) {
            int64_t m = 0;
            // Newest first, A B A B C gives m = 2 at k = 2, so rl[2] becomes 2 and the stretch
            // runs from 2 to 3.
            while (m + k < n && r(m) == r(m + k)) {
                m++;
            }
            rl[last - k] = (int32_t) std::min(m, rep_limit);
            if (m > 0) {
                lt = k;
                rt = k + m - 1;
            }
        } else {
            const int64_t q = k - lt;
            const int64_t right = rt - k + 1;
            // Position k mirrors q inside the known stretch. A shorter run at q ends there too and
            // is copied; if it was short only because of the cap, the true run here is at least as
            // long and the cap applies again.
            if (rl[last - q] < right) {
                rl[last - k] = (int32_t) std::min<int64_t>(rl[last - q], rep_limit);
            } else {
                // The run fills the rest of the stretch, so comparing resumes just past rt. Tokens
                // already matched are not compared again, which keeps the pass linear.
                int64_t j = rt + 1;
                while (j < n && r(j) == r(j - k)) {
                    j++;
                }
                rl[last - k] = (int32_t) std::min(j - k, rep_limit);
                lt = k;
                rt = j - 1;
            }
        }
    }

    for (int64_t i = 0; i + 1 < n; ++i) {
        const int32_t len = rl[i];
        if (len >= allowed) {
            // The token that followed the earlier run, one step newer than its end. In the A B A B
            // C example, i = 2 gives r(5 - 2 - 2) = r(1), which is B. Stopping before the last i
            // keeps this index from reaching -1.
            const tarn_token tok = r(n - 2 - i);
            auto it = st->max_repeat.find(tok);
            if (it == st->max_repeat.end()) {
                st->max_repeat.emplace(tok, len);
            } else if (it->second < len) {
                it->second = len;
            }
        }
    }

    // base^e stays finite in single precision
    int32_t max_exp = 0;
    // A base of 1.75 gives 158. For a base at or just above 1 the value stays 0, which the check
    // below reads as no cap.
    if (st->dry_base > 1.000001f) {
        max_exp = (int32_t) (88.7228391f / logf(st->dry_base));
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        const tarn_token id = cur_p->data[i].id;
        auto it = st->max_repeat.find(id);
        if (it == st->max_repeat.end()) {
            continue;
        }
        // a token that contains a whole breaker is never penalised
        bool is_breaker = false;
        auto range = st->breaker_tails.equal_range(id);
        for (auto b = range.first; b != range.second && !is_breaker; ++b) {
            // An empty tail is the mark left for tokens that contain the breaker whole.
            is_breaker = b->second.empty();
        }
        if (is_breaker) {
            continue;
        }
        // With multiplier 0.5, base 2, allowed length 2 and a repeat of 5, the exponent is 3 and
        // the logit drops by 4. A repeat of exactly the allowed length costs the multiplier
        // itself.
        int64_t e = (int64_t) it->second - allowed;
        if (max_exp > 0 && e > max_exp) {
            e = max_exp;
        }
        const float penalty = (float) ((double) st->dry_multiplier * pow((double) st->dry_base, (double) e));
        cur_p->data[i].logit -= penalty;
    }
    // Logits changed in place, so an earlier order may no longer hold.
    cur_p->sorted = false;
}

// The breaker map stays, as it comes from the configuration and not from the tokens seen.
static void dry_reset(tarn_sampler * smpl) {
    tarn_sampler_dry * st = dry_of(smpl);
    st->history.clear();
    st->repeat_len.clear();
    st->max_repeat.clear();
}

static tarn_sampler * dry_clone(const tarn_sampler * smpl);

static void dry_free(tarn_sampler * smpl) { delete dry_of(smpl); }

// Entries are positional; the six nulls are the backend hooks and copy.
static const tarn_sampler_i dry_i = {
    dry_name, dry_accept, dry_apply, dry_reset, dry_clone, dry_free,
    nullptr,  nullptr,    nullptr,   nullptr,   nullptr,   nullptr,
};

// last_n must not be negative, since the cast would turn it into a huge capacity; init clamps it
// and clone passes on the clamped value.
static tarn_sampler_dry * dry_new_state(float multiplier, float base, int32_t allowed_length, int32_t last_n) {
    tarn_sampler_dry * st = new tarn_sampler_dry();
    st->dry_multiplier = multiplier;
    st->dry_base = base;
    st->dry_allowed_length = allowed_length;
    st->dry_penalty_last_n = last_n;
    // the window comes from a request: history and scratch grow with the tokens actually seen
    st->history = tarn_ring_buffer((size_t) last_n);
    return st;
}

static tarn_sampler * dry_clone(const tarn_sampler * smpl) {
    const tarn_sampler_dry * src = dry_of(smpl);
    tarn_sampler_dry * st =
        dry_new_state(src->dry_multiplier, src->dry_base, src->dry_allowed_length, src->dry_penalty_last_n);
    // Copying the map spares the clone a vocabulary scan, and the state keeps no vocabulary to
    // scan.
    st->breaker_tails = src->breaker_tails;
    st->repeat_len = src->repeat_len;
    st->max_repeat = src->max_repeat;
    st->history = src->history;
    return tarn_sampler_init(&dry_i, st);
}

tarn_sampler * tarn_sampler_init_dry(const tarn_vocab * vocab, float dry_multiplier, float dry_base,
                                     int32_t dry_allowed_length, int32_t dry_penalty_last_n, const char ** seq_breakers,
                                     size_t num_breakers) {
    // A negative window becomes 0 and so switches the sampler off, before the vocabulary is
    // touched.
    const int32_t last_n = std::max(dry_penalty_last_n, 0);
    if (dry_multiplier == 0.0f || dry_base < 1.0f || last_n == 0) {
        return tarn_sampler_init_noop("?dry");
    }
    tarn_sampler_dry * st = dry_new_state(dry_multiplier, dry_base, dry_allowed_length, last_n);

    if (seq_breakers != nullptr && num_breakers > 0) {
        const vocab_pieces pieces = dry_vocab_pieces(vocab);
        std::set<std::string> seen;
        for (size_t i = 0; i < num_breakers; ++i) {
            if (seq_breakers[i] == nullptr || seq_breakers[i][0] == '\0') {
                TARN_LOG_WARN("skipping null or empty DRY sequence breaker at index %zu\n", i);
                continue;
            }
            std::string s = seq_breakers[i];
            if (s.size() > dry_max_breaker_len) {
                TARN_LOG_WARN("truncating DRY sequence breaker to %d characters\n", (int) dry_max_breaker_len);
                s.resize(dry_max_breaker_len);
            }
            // Runs after truncation, so two breakers that share their first 40 bytes count as one.
            if (!seen.insert(s).second) {
                continue;
            }
            // The new breaker is already in the set, so the 65th distinct one ends the loop
            // without being added.
            if (seen.size() > dry_max_breakers) {
                TARN_LOG_WARN("ignoring DRY sequence breaker at index %zu: more than %d distinct breakers\n", i,
                              (int) dry_max_breakers);
                break;
            }
            dry_add_breaker(vocab, pieces, s, st->breaker_tails);
        }
    }
    return tarn_sampler_init(&dry_i, st);
}
